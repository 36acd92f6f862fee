"""Finding libkelvarin.so and declaring the C functions the package calls."""

import ctypes
import os
import pathlib

_HERE = pathlib.Path(__file__).resolve().parent


class KelvarinError(Exception):
    """A call the library refused. ``message`` is the library's own text when
    it gives one, otherwise a sentence from this package."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


def _candidates():
    # An explicit choice wins; then the copy an installed package carries
    # beside itself; then the build tree of a source checkout (python/ sits
    # next to build/), which an installed package never has.
    chosen = os.environ.get("KELVARIN_LIBRARY")
    if chosen:
        return [pathlib.Path(chosen)]
    found = sorted(_HERE.glob("libkelvarin.so*"))
    for build in ("build", "build-release"):
        found += sorted((_HERE.parent.parent / build).glob("libkelvarin.so*"))
    return found


def _load():
    """The library and the path it was loaded from."""
    tried = _candidates()
    for path in tried:
        if path.is_file():
            try:
                return ctypes.CDLL(str(path)), str(path.resolve())
            except OSError as exc:
                raise ImportError(f"kelvarin: cannot load {path}: {exc}") from None
    if os.environ.get("KELVARIN_LIBRARY"):
        raise ImportError(f"kelvarin: KELVARIN_LIBRARY names {tried[0]}, which does not exist")
    try:
        return ctypes.CDLL("libkelvarin.so.0"), "libkelvarin.so.0"
    except OSError:
        raise ImportError(
            "kelvarin: libkelvarin.so not found; install the package (pip install .), set KELVARIN_LIBRARY "
            "to its path, or build the library in build/") from None


_u8p = ctypes.POINTER(ctypes.c_uint8)
_i8p = ctypes.POINTER(ctypes.c_int8)
_u32, _u64, _i32, _i64, _f64 = (ctypes.c_uint32, ctypes.c_uint64, ctypes.c_int32, ctypes.c_int64,
                                 ctypes.c_double)
_vp = ctypes.c_void_p

# name: (result type, argument types)
_PROTOTYPES = {
    "kv_version": (_u32, []),
    "kv_last_error": (_u32, [_u8p, _u32]),
    "kv_model_certify": (_i32, [_vp, _u32, _u32, _f64]),
    "kv_model_cert_tv": (_f64, [_vp]),
    "kv_model_cert_floor": (_f64, [_vp]),
    "kv_model_cert_beta": (_f64, [_vp]),
    "kv_model_cert_tau": (_f64, [_vp]),
    "kv_model_cert_ess": (_f64, [_vp]),
    "kv_model_cert_findings": (_u32, [_vp]),
    "kv_model_cert_finding": (_u64, [_vp, _u32, _u8p, _u32]),
    "kv_builder_new": (_vp, [_u32]),
    "kv_builder_bias": (_i32, [_vp, _u32, _f64]),
    "kv_builder_couple": (_i32, [_vp, _u32, _u32, _f64]),
    "kv_builder_build": (_vp, [_vp, _u64, _f64]),
    "kv_builder_free": (None, [_vp]),
    "kv_free": (None, [_vp]),
    "kv_len": (_u32, [_vp]),
    "kv_spins": (_i8p, [_vp]),
    "kv_set_spins": (_i32, [_vp, _i8p, _u32]),
    "kv_set_beta": (None, [_vp, _f64]),
    "kv_energy": (_f64, [_vp]),
    "kv_field": (_f64, [_vp, _u32]),
    "kv_magnetization": (_f64, [_vp]),
    "kv_ground_energy": (_f64, [_vp]),
    "kv_sweep": (_u64, [_vp, _u32]),
    "kv_anneal": (_f64, [_vp, _u32, _u32, _f64, _f64]),
    "kv_tabu": (_f64, [_vp, _u32, _u32, _u32]),
    "kv_tabu_iterations": (_u64, [_vp]),
    "kv_popanneal": (_f64, [_vp, _u32, _u32, _u32, _f64]),
    "kv_popanneal_ln_z": (_f64, [_vp]),
    "kv_popanneal_rho": (_f64, [_vp]),
    "kv_exact_ground": (_f64, [_vp, _u32]),
    "kv_exact_ground_state": (_i32, [_vp, _u32, _i8p, _u32]),
    "kv_exact_log_z": (_f64, [_vp, _u32, _f64]),
    "kv_exact_width": (_u64, [_vp]),
    "kv_ledger_updates": (_u64, [_vp]),
    "kv_ledger_joules_z1": (_f64, [_vp]),
    "kv_bound_decoupled": (_f64, [_vp]),
    "kv_bound_forest": (_f64, [_vp, _u32]),
    "kv_bound_odd_cycle": (_f64, [_vp, _u32]),
    "kv_bound_sdp": (_f64, [_vp, _u32, _u64]),
    "kv_branch": (_f64, [_vp, _u64]),
    "kv_branch_nodes": (_u64, [_vp]),
    "kv_branch_proved": (_i32, [_vp]),
    "kv_z1_new": (_vp, [_u32, _u32, _u64, _f64, _f64, _f64]),
    "kv_planted_frustrated": (_vp, [_u32, _u32, _u64, _f64]),
    "kv_planted_wishart": (_vp, [_u32, _u64, _f64, _f64]),
    "kv_ising2d_new": (_vp, [_u32, _u64, _f64, _f64]),
    "kv_onsager": (_f64, [_f64]),
    "kv_ommx_read": (_vp, [_u8p, _u32, _u64, ctypes.POINTER(_f64), _f64]),
    "kv_ommx_error": (_u32, [_u8p, _u32]),
    "kv_ommx_constraints": (_u64, [_u8p, _u64]),
    "kv_certify": (_i32, [_vp, _u32, _u32]),
    "kv_cert_passed": (_i32, [_vp]),
    "kv_cert_findings": (_u32, [_vp]),
    "kv_cert_finding": (_u64, [_vp, _u32, _u8p, _u32]),
    "kv_cert_tv": (_f64, [_vp]),
    "kv_cert_floor": (_f64, [_vp]),
    "kv_cert_beta_eff": (_f64, [_vp]),
    "kv_cert_beta_lo": (_f64, [_vp]),
    "kv_cert_beta_hi": (_f64, [_vp]),
    "kv_cert_tau": (_f64, [_vp]),
    "kv_cert_ess": (_f64, [_vp]),
    "kv_gpu_nbr": (ctypes.POINTER(_u32), [_vp]),
    "kv_gpu_w": (ctypes.POINTER(ctypes.c_float), [_vp]),
    "kv_gpu_h": (ctypes.POINTER(ctypes.c_float), [_vp]),
    "kv_gpu_k": (_u32, [_vp]),
    "kv_gpu_classes": (_u32, [_vp]),
    "kv_gpu_class_len": (_u32, [_vp, _u32]),
    "kv_gpu_class_ptr": (ctypes.POINTER(_u32), [_vp, _u32]),
    "kv_shader": (ctypes.POINTER(ctypes.c_char), []),
    "kv_shader_len": (_u32, []),
    "kv_model_new": (_vp, []),
    "kv_model_free": (None, [_vp]),
    "kv_model_binary": (_u32, [_vp]),
    "kv_model_integer_as": (_u32, [_vp, _i64, _i64, _u32]),
    "kv_model_categorical_as": (_u32, [_vp, _u32, _u32]),
    "kv_model_name": (_i32, [_vp, _u32, _u8p, _u32]),
    "kv_model_var": (_i32, [_vp, _u32]),
    "kv_model_lit": (_i32, [_vp, _u32, _i64]),
    "kv_model_lits": (_u32, [_vp]),
    "kv_model_lits_clear": (_i32, [_vp]),
    "kv_model_error": (_u32, [_vp, _u8p, _u32]),
    "kv_model_fix": (_i32, [_vp, _u32, _i64]),
    "kv_model_equal": (_i32, [_vp, _u32, _u32]),
    "kv_model_not_equal": (_i32, [_vp, _u32, _u32]),
    "kv_model_close": (_i32, [_vp, _u32, _u32]),
    "kv_model_close_soft": (_i32, [_vp, _u32, _u32, _f64]),
    "kv_model_soften_last": (_i32, [_vp, _f64]),
    "kv_model_objective_term": (_i32, [_vp, _i32, _u32, _i64, _f64]),
    "kv_model_objective_pair": (_i32, [_vp, _i32, _u32, _i64, _u32, _i64, _f64]),
    "kv_model_objective_product": (_i32, [_vp, _i32, _f64]),
    "kv_model_penalty": (_f64, [_vp]),
    "kv_model_fixed_penalty": (_i32, [_vp, _f64]),
    "kv_model_linear_value": (_i32, [_vp, _u32, _f64]),
    "kv_model_linear_indicator": (_i32, [_vp, _u32, _i64, _f64]),
    "kv_model_linear_constant": (_i32, [_vp, _f64]),
    "kv_model_linear_clear": (_i32, [_vp]),
    "kv_model_linear_terms": (_u32, [_vp]),
    "kv_model_linear_close": (_i32, [_vp, _u32, _f64]),
    "kv_model_linear_close_soft": (_i32, [_vp, _u32, _f64, _f64]),
    "kv_model_linear_objective": (_i32, [_vp, _i32]),
    "kv_model_objective_value": (_i32, [_vp, _i32, _u32, _f64]),
    "kv_model_compile": (_u32, [_vp]),
    "kv_model_caveats": (_u32, [_vp]),
    "kv_model_caveat": (_u32, [_vp, _u32, _u8p, _u32]),
    "kv_model_ancillas": (_u32, [_vp]),
    "kv_model_kvp": (_u64, [_vp, _u8p, _u32]),
    "kv_model_ommx": (_u64, [_vp, _u8p, _u32]),
    "kv_model_ommx_constant": (_f64, [_vp]),
    "kv_model_ommx_model": (_u64, [_vp, _u8p, _u64]),
    "kv_model_from_ommx": (_vp, [_u8p, _u64]),
    "kv_model_variables": (_u32, [_vp]),
    "kv_model_solve": (_i32, [_vp, _u32]),
    "kv_model_solve_with": (_i32, [_vp, _u32, _u32, _u32, _f64, _f64]),
    "kv_model_value": (_i64, [_vp, _u32]),
    "kv_model_violations": (_u32, [_vp]),
    "kv_model_violation": (_u64, [_vp, _u32, _u8p, _u32]),
    "kv_model_violation_amount": (_f64, [_vp, _u32]),
    "kv_model_violation_is_hard": (_i32, [_vp, _u32]),
    "kv_model_energy": (_f64, [_vp]),
    "kv_model_feasible": (_i32, [_vp]),
    "kv_model_soft_cost": (_f64, [_vp]),
    "kv_model_constraint_name": (_i32, [_vp, _u8p, _u32]),
    "kv_model_constraints": (_u32, [_vp]),
    "kv_model_constraint_factor": (_i32, [_vp, _u32, _f64]),
    "kv_model_constraint_name_of": (_u32, [_vp, _u32, _u8p, _u32]),
    "kv_model_var_name": (_u32, [_vp, _u32, _u8p, _u32]),
    "kv_model_undecoded": (_u32, [_vp]),
    "kv_model_undecoded_var": (_u32, [_vp, _u32]),
    "kv_model_evaluate": (_i32, [_vp, ctypes.POINTER(_i64), _u32]),
    "kv_model_eval_objective": (_f64, [_vp]),
    "kv_model_eval_feasible": (_i32, [_vp]),
    "kv_model_eval_soft_cost": (_f64, [_vp]),
    "kv_model_report_len": (_u32, [_vp, _u32]),
    "kv_model_report_constraint": (_u32, [_vp, _u32, _u32]),
    "kv_model_report_name": (_u32, [_vp, _u32, _u32, _u8p, _u32]),
    "kv_model_report_message": (_u64, [_vp, _u32, _u32, _u8p, _u32]),
    "kv_model_report_amount": (_f64, [_vp, _u32, _u32]),
    "kv_model_report_is_hard": (_i32, [_vp, _u32, _u32]),
    "kv_model_report_cost": (_f64, [_vp, _u32, _u32]),
    "kv_model_beta_range": (_i32, [_vp, ctypes.POINTER(_f64), ctypes.POINTER(_f64)]),
    "kv_model_binary_as": (_u32, [_vp, _u32]),
    "kv_model_set_sense": (_i32, [_vp, _i32]),
    "kv_model_maximises": (_i32, [_vp]),
    "kv_model_ommx_model_as": (_u64, [_vp, _u8p, _u64, _u32]),
    "kv_model_from_ommx_as": (_vp, [_u8p, _u64, _u32]),
    "kv_model_answer_objective": (_f64, [_vp]),
    "kv_model_sim": (_vp, [_vp, _u64, _f64]),
    "kv_model_decode_reads": (_u32, [_vp, _u32, _i8p, _u32, _u32, _u32, ctypes.POINTER(_i64), ctypes.POINTER(_f64),
                                     ctypes.POINTER(_f64), ctypes.POINTER(_i32), ctypes.POINTER(_f64)]),
    "kv_model_constraint_hard": (_i32, [_vp, _u32]),
    "kv_model_notes": (_u32, [_vp]),
    "kv_model_note": (_u32, [_vp, _u32, _u8p, _u32]),
    "kv_model_linear_product": (_i32, [_vp, _u32, _i32, _i64, _u32, _i32, _i64, _f64]),
    "kv_replicas_new": (_vp, [_vp, ctypes.POINTER(_f64), _u32, _u64]),
    "kv_replicas_new_geometric": (_vp, [_vp, _u32, _f64, _f64, _u64]),
    "kv_replicas_free": (None, [_vp]),
    "kv_replicas_run": (_u64, [_vp, _u32, ctypes.POINTER(_f64), ctypes.POINTER(_f64), _u64]),
    "kv_replicas_count": (_u32, [_vp]),
    "kv_replicas_len": (_u32, [_vp]),
    "kv_replicas_rounds": (_u64, [_vp]),
    "kv_replicas_beta": (_f64, [_vp, _u32]),
    "kv_replicas_energy": (_f64, [_vp, _u32]),
    "kv_replicas_magnetization": (_f64, [_vp, _u32]),
    "kv_replicas_label": (_u32, [_vp, _u32]),
    "kv_replicas_spins": (_i32, [_vp, _u32, _i8p, _u32]),
    "kv_replicas_attempts": (_u64, [_vp, _u32]),
    "kv_replicas_accepts": (_u64, [_vp, _u32]),
    "kv_replicas_acceptance": (_f64, [_vp, _u32]),
    "kv_replicas_round_trips": (_u64, [_vp]),
    "kv_replicas_best_energy": (_f64, [_vp]),
    "kv_replicas_best_spins": (_i32, [_vp, _i8p, _u32]),
    "kv_replicas_overlap": (_f64, [_vp, _vp, _u32]),
    "kv_builder_biases": (_i32, [_vp, ctypes.POINTER(_u32), ctypes.POINTER(_f64), _u64]),
    "kv_builder_couplings": (_i32, [_vp, ctypes.POINTER(_u32), ctypes.POINTER(_u32), ctypes.POINTER(_f64), _u64]),
    "kv_anneal_reads": (_u32, [_vp, _u32, ctypes.POINTER(_u64), _u32, _u32, _f64, _f64, _i8p,
                               ctypes.POINTER(_f64)]),
    "kv_tabu_reads": (_u32, [_vp, _u32, ctypes.POINTER(_u64), _u32, _u32, _u32, _i8p, ctypes.POINTER(_f64)]),
    "kv_beta_range": (_i32, [_vp, ctypes.POINTER(_f64), ctypes.POINTER(_f64)]),
    "kv_biases": (_u32, [_vp, ctypes.POINTER(_f64), _u32]),
    "kv_couplings": (_u64, [_vp, ctypes.POINTER(_u32), ctypes.POINTER(_u32), ctypes.POINTER(_f64), _u64]),
    "kv_sweep_record": (_u64, [_vp, _u32, ctypes.POINTER(_f64), ctypes.POINTER(_f64)]),
    "kv_tabu_seeded": (_f64, [_vp, _u32, _u32, _u32, _u64]),
    "kv_popanneal_seeded": (_f64, [_vp, _u32, _u32, _u32, _f64, _u64]),
}


def _bind(library):
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


_library, library_path = _load()
lib = _bind(_library)


def last_error():
    """Why this thread's last failed simulation call failed, or ""."""
    size = lib.kv_last_error(None, 0)
    if size == 0:
        return ""
    buf = (ctypes.c_uint8 * size)()
    copied = lib.kv_last_error(buf, size)
    return bytes(buf[:copied]).decode("utf-8", "replace")
