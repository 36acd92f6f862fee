"""Finding libkelvarin.so and declaring the C functions the package calls.

Every export of include/kelvarin.h has its prototype below, in the header's
order and sections (python/tests/test_native.py holds the two together). A
prototype may name the results that mean failure; such a call raises
KelvarinError with the library's own text, read from where the export's family
keeps it (kv_last_error, kv_model_error or kv_ommx_error). That check is the
one place where a failure the library explains becomes an exception; a failure
value the library does not explain is returned for the caller to word."""

import ctypes
import math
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


# Handles are typed, so that passing one family's handle to another's export
# is a TypeError here rather than undefined behaviour in the library.
class BuilderPtr(ctypes.c_void_p):
    """A kv_builder *."""


class SimPtr(ctypes.c_void_p):
    """A kv_sim *."""


class ModelPtr(ctypes.c_void_p):
    """A kv_model *."""


class ReplicasPtr(ctypes.c_void_p):
    """A kv_replicas *."""


class ReaderPtr(ctypes.c_void_p):
    """A kv_reader *."""


_u32, _u64, _i32, _i64, _f64 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_int32, ctypes.c_int64, ctypes.c_double
_size = ctypes.c_size_t
_u8p, _i8p = ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_int8)
_u32p, _u64p, _i64p = ctypes.POINTER(_u32), ctypes.POINTER(_u64), ctypes.POINTER(_i64)
_f64p, _f32p = ctypes.POINTER(_f64), ctypes.POINTER(ctypes.c_float)
_charp = ctypes.POINTER(ctypes.c_char)


def read_bytes(function, *args):
    """What an export copies out under the caller-buffer convention:
    function(*args, dst, cap) returns the full length for a NULL dst, else
    the count copied."""
    size = function(*args, None, 0)
    if size == 0:
        return b""
    argtypes = getattr(function, "argtypes", None)
    if argtypes and argtypes[-1] is _u32 and size > 0xFFFFFFFF:
        raise KelvarinError(f"{function.__name__} has {size} bytes to give, more than it can copy out at once")
    buf = (ctypes.c_uint8 * size)()
    copied = function(*args, buf, size)
    return bytes(buf[:copied])


def read_text(function, *args):
    return read_bytes(function, *args).decode("utf-8", "replace")


class _Family:
    """Where a family's exports explain their failures, and the checks that
    raise with that text. explain(args) is the text for a call's arguments."""

    def __init__(self, explain):
        self.explain = explain
        self.NULL = self._check(lambda result, args: not result)
        self.ZERO = self._check(lambda result, args: result == 0)
        self.NAN = self._check(lambda result, args: math.isnan(result))
        self.NO_INDEX = self._check(lambda result, args: result == 0xFFFFFFFF)
        # The many-read exports: fewer reads done than asked (args[1]).
        self.SHORT = self._check(lambda result, args: result != args[1])
        # Row-wise exports: fewer rows done than given (args[2]).
        self.SHORT_ROWS = self._check(lambda result, args: result != args[2])

    def _check(self, failed):
        def errcheck(result, function, args):
            if failed(result, args):
                text = self.explain(args)
                if text:
                    raise KelvarinError(text)
            return result
        return errcheck


def last_error():
    """Why this thread's last failed simulation-family call failed, or ""."""
    return read_text(lib.kv_last_error)


def model_error(model):
    """The model handle's last error text (kept until a later one replaces it)."""
    return read_text(lib.kv_model_error, model)


def ommx_error():
    """Why this thread's last OMMX read failed, or ""."""
    return read_text(lib.kv_ommx_error)


# The simulation family empties its text when a call starts, so a failure
# value with no text is a legitimate result. A model export's text may be an
# earlier call's, so only the exports that promise a message are checked.
SIMULATION = _Family(lambda args: last_error())
MODEL = _Family(lambda args: model_error(args[0]))
OMMX = _Family(lambda args: ommx_error())

# name: (result type, argument types[, the check of a failure])
_PROTOTYPES = {
    # Version and named codes
    "kv_version": (_u32, []),
    "kv_cpu_path": (ctypes.c_char_p, []),

    # Builder
    "kv_builder_new": (BuilderPtr, [_u32], SIMULATION.NULL),
    "kv_builder_bias": (_i32, [BuilderPtr, _u32, _f64], SIMULATION.ZERO),
    "kv_builder_couple": (_i32, [BuilderPtr, _u32, _u32, _f64], SIMULATION.ZERO),
    "kv_builder_biases": (_i32, [BuilderPtr, _u32p, _f64p, _u64], SIMULATION.ZERO),
    "kv_builder_couplings": (_i32, [BuilderPtr, _u32p, _u32p, _f64p, _u64], SIMULATION.ZERO),
    "kv_builder_qubo": (_i32, [BuilderPtr, _u32p, _u32p, _f64p, _u64], SIMULATION.ZERO),
    "kv_builder_build": (SimPtr, [BuilderPtr, _u64, _f64], SIMULATION.NULL),
    "kv_builder_free": (None, [BuilderPtr]),

    # Simulation handle
    "kv_last_error": (_u32, [_u8p, _u32]),
    "kv_free": (None, [SimPtr]),
    "kv_len": (_u32, [SimPtr]),
    "kv_nodes": (_u32, [SimPtr]),
    "kv_spins": (_i8p, [SimPtr]),
    "kv_set_spins": (_i32, [SimPtr, _i8p, _u32], SIMULATION.ZERO),
    "kv_set_beta": (None, [SimPtr, _f64]),
    "kv_energy": (_f64, [SimPtr]),
    "kv_field": (_f64, [SimPtr, _u32], SIMULATION.NAN),
    "kv_magnetization": (_f64, [SimPtr]),
    "kv_ground_energy": (_f64, [SimPtr]),
    "kv_biases": (_u32, [SimPtr, _f64p, _u32]),
    "kv_couplings": (_u64, [SimPtr, _u32p, _u32p, _f64p, _u64]),
    "kv_scratch": (_u8p, [_u32], SIMULATION.NULL),
    "kv_sweeps": (_u64, [SimPtr]),

    # Stopping a long run
    "kv_stop": (None, [SimPtr]),
    "kv_stop_clear": (None, [SimPtr]),
    "kv_stopped": (_i32, [SimPtr]),

    # Samplers
    "kv_set_rule": (_i32, [SimPtr, _u32], SIMULATION.ZERO),
    "kv_rule": (_u32, [SimPtr]),
    "kv_sweep": (_u64, [SimPtr, _u32]),
    "kv_sweep_record": (_u64, [SimPtr, _u32, _f64p, _f64p]),
    "kv_anneal": (_f64, [SimPtr, _u32, _u32, _f64, _f64], SIMULATION.NAN),
    "kv_tabu": (_f64, [SimPtr, _u32, _u32, _u32], SIMULATION.NAN),
    "kv_tabu_seeded": (_f64, [SimPtr, _u32, _u32, _u32, _u64], SIMULATION.NAN),
    "kv_tabu_multistart": (_f64, [SimPtr, _u32, _u32, _u32, _u64], SIMULATION.NAN),
    "kv_tabu_iterations": (_u64, [SimPtr]),
    "kv_anneal_reads": (_u32, [SimPtr, _u32, _u64p, _u32, _u32, _f64, _f64, _i8p, _f64p], SIMULATION.SHORT),
    "kv_anneal_reads_from": (_u32, [SimPtr, _u32, _u64p, _i8p, _u32, _u32, _u32, _f64, _f64, _i8p, _f64p],
                             SIMULATION.SHORT),
    "kv_tabu_reads": (_u32, [SimPtr, _u32, _u64p, _u32, _u32, _u32, _i8p, _f64p], SIMULATION.SHORT),
    "kv_tabu_reads_from": (_u32, [SimPtr, _u32, _u64p, _i8p, _u32, _u32, _u32, _u32, _i8p, _f64p],
                           SIMULATION.SHORT),
    "kv_tabu_multistart_reads": (_u32, [SimPtr, _u32, _u64p, _u32, _u32, _u32, _i8p, _f64p], SIMULATION.SHORT),
    "kv_read_seeds": (_u64, [_u64, _u64, _u64, _u64p]),
    "kv_beta_range": (_i32, [SimPtr, _f64p, _f64p]),
    "kv_popanneal": (_f64, [SimPtr, _u32, _u32, _u32, _f64], SIMULATION.NAN),
    "kv_popanneal_seeded": (_f64, [SimPtr, _u32, _u32, _u32, _f64, _u64], SIMULATION.NAN),
    "kv_popanneal_ln_z": (_f64, [SimPtr]),
    "kv_popanneal_rho": (_f64, [SimPtr]),
    "kv_popanneal_steps": (_u32, [SimPtr]),
    "kv_popanneal_ln_zs": (_u32, [SimPtr, _f64p, _u32]),
    "kv_popanneal_begin": (_i32, [SimPtr, _u32, _u32, _u32, _f64, _u64], SIMULATION.ZERO),
    "kv_popanneal_advance": (_u32, [SimPtr, _u32], SIMULATION.ZERO),
    "kv_popanneal_rungs_left": (_u32, [SimPtr]),

    # Checkpoints
    "kv_save": (_u64, [SimPtr, _u8p, _u64], SIMULATION.ZERO),
    "kv_load": (SimPtr, [_u8p, _u64], SIMULATION.NULL),

    # Portfolio
    "kv_portfolio_method": (_u32, [_u64]),
    "kv_portfolio_task": (_i32, [SimPtr, _u64, _u64, _i8p, _i8p, _f64p], SIMULATION.ZERO),

    # Exact solvers
    "kv_exact_ground": (_f64, [SimPtr, _u32], SIMULATION.NAN),
    "kv_exact_ground_state": (_i32, [SimPtr, _u32, _i8p, _u32], SIMULATION.ZERO),
    "kv_exact_log_z": (_f64, [SimPtr, _u32, _f64], SIMULATION.NAN),
    "kv_exact_width": (_u64, [SimPtr]),

    # Bounds and branch and bound
    "kv_bound_decoupled": (_f64, [SimPtr], SIMULATION.NAN),
    "kv_bound_forest": (_f64, [SimPtr, _u32], SIMULATION.NAN),
    "kv_bound_odd_cycle": (_f64, [SimPtr, _u32], SIMULATION.NAN),
    "kv_bound_sdp": (_f64, [SimPtr, _u32, _u64], SIMULATION.NAN),
    "kv_branch": (_f64, [SimPtr, _u64], SIMULATION.NAN),
    "kv_branch_nodes": (_u64, [SimPtr]),
    "kv_branch_proved": (_i32, [SimPtr]),

    # Replica exchange
    "kv_replicas_new": (ReplicasPtr, [SimPtr, _f64p, _u32, _u64], SIMULATION.NULL),
    "kv_replicas_new_geometric": (ReplicasPtr, [SimPtr, _u32, _f64, _f64, _u64], SIMULATION.NULL),
    "kv_replicas_new_paired": (ReplicasPtr, [SimPtr, _f64p, _u32, _u64, _f64], SIMULATION.NULL),
    "kv_replicas_free": (None, [ReplicasPtr]),
    "kv_replicas_set_rule": (_i32, [ReplicasPtr, _u32], SIMULATION.ZERO),
    "kv_replicas_rule": (_u32, [ReplicasPtr]),
    "kv_replicas_run": (_u64, [ReplicasPtr, _u32, _f64p, _f64p, _u64], SIMULATION.ZERO),
    "kv_replicas_stop": (None, [ReplicasPtr]),
    "kv_replicas_stop_clear": (None, [ReplicasPtr]),
    "kv_replicas_stopped": (_i32, [ReplicasPtr]),
    "kv_replicas_count": (_u32, [ReplicasPtr]),
    "kv_replicas_len": (_u32, [ReplicasPtr]),
    "kv_replicas_rounds": (_u64, [ReplicasPtr]),
    "kv_replicas_beta": (_f64, [ReplicasPtr, _u32]),
    "kv_replicas_energy": (_f64, [ReplicasPtr, _u32]),
    "kv_replicas_magnetization": (_f64, [ReplicasPtr, _u32]),
    "kv_replicas_label": (_u32, [ReplicasPtr, _u32]),
    "kv_replicas_spins": (_i32, [ReplicasPtr, _u32, _i8p, _u32]),
    "kv_replicas_attempts": (_u64, [ReplicasPtr, _u32]),
    "kv_replicas_accepts": (_u64, [ReplicasPtr, _u32]),
    "kv_replicas_acceptance": (_f64, [ReplicasPtr, _u32]),
    "kv_replicas_round_trips": (_u64, [ReplicasPtr]),
    "kv_replicas_best_energy": (_f64, [ReplicasPtr]),
    "kv_replicas_best_spins": (_i32, [ReplicasPtr, _i8p, _u32]),
    "kv_replicas_overlap": (_f64, [ReplicasPtr, ReplicasPtr, _u32]),
    "kv_replicas_copies": (_u32, [ReplicasPtr]),
    "kv_replicas_copy_energy": (_f64, [ReplicasPtr, _u32, _u32]),
    "kv_replicas_copy_magnetization": (_f64, [ReplicasPtr, _u32, _u32]),
    "kv_replicas_copy_label": (_u32, [ReplicasPtr, _u32, _u32]),
    "kv_replicas_copy_spins": (_i32, [ReplicasPtr, _u32, _u32, _i8p, _u32]),
    "kv_replicas_pair_overlap": (_f64, [ReplicasPtr, _u32]),
    "kv_replicas_cluster_beta_min": (_f64, [ReplicasPtr]),
    "kv_replicas_cluster_moves": (_u64, [ReplicasPtr, _u32]),
    "kv_replicas_cluster_size": (_f64, [ReplicasPtr, _u32]),
    "kv_replicas_save": (_u64, [ReplicasPtr, _u8p, _u64], SIMULATION.ZERO),
    "kv_replicas_load": (ReplicasPtr, [_u8p, _u64], SIMULATION.NULL),

    # Sampler certification
    "kv_certify": (_i32, [SimPtr, _u32, _u32], SIMULATION.ZERO),
    "kv_cert_passed": (_i32, [SimPtr]),
    "kv_cert_findings": (_u32, [SimPtr]),
    "kv_cert_finding": (_size, [SimPtr, _u32, _u8p, _u32]),
    "kv_cert_tv": (_f64, [SimPtr]),
    "kv_cert_floor": (_f64, [SimPtr]),
    "kv_cert_beta_eff": (_f64, [SimPtr]),
    "kv_cert_beta_lo": (_f64, [SimPtr]),
    "kv_cert_beta_hi": (_f64, [SimPtr]),
    "kv_cert_tau": (_f64, [SimPtr]),
    "kv_cert_ess": (_f64, [SimPtr]),
    "kv_cert_verdict": (_u32, [SimPtr]),
    "kv_cert_score_z": (_f64, [SimPtr]),
    "kv_cert_chi2_p": (_f64, [SimPtr]),
    "kv_cert_reasons": (_u32, [SimPtr]),
    "kv_cert_reason": (_u32, [SimPtr, _u32, _u8p, _u32]),

    # Certifying a compiled model
    "kv_model_certify": (_i32, [ModelPtr, _u32, _u32, _f64]),
    "kv_model_cert_tv": (_f64, [ModelPtr]),
    "kv_model_cert_floor": (_f64, [ModelPtr]),
    "kv_model_cert_beta": (_f64, [ModelPtr]),
    "kv_model_cert_tau": (_f64, [ModelPtr]),
    "kv_model_cert_ess": (_f64, [ModelPtr]),
    "kv_model_cert_findings": (_u32, [ModelPtr]),
    "kv_model_cert_finding": (_size, [ModelPtr, _u32, _u8p, _u32]),
    "kv_model_cert_verdict": (_u32, [ModelPtr]),
    "kv_model_cert_score_z": (_f64, [ModelPtr]),
    "kv_model_cert_chi2_p": (_f64, [ModelPtr]),
    "kv_model_cert_reasons": (_u32, [ModelPtr]),
    "kv_model_cert_reason": (_u32, [ModelPtr, _u32, _u8p, _u32]),

    # Modelling
    "kv_model_new": (ModelPtr, []),
    "kv_model_free": (None, [ModelPtr]),
    "kv_model_binary": (_u32, [ModelPtr]),
    "kv_model_binary_as": (_u32, [ModelPtr, _u32], MODEL.NO_INDEX),
    "kv_model_integer": (_u32, [ModelPtr, _i64, _i64]),
    "kv_model_integer_as": (_u32, [ModelPtr, _i64, _i64, _u32], MODEL.NO_INDEX),
    "kv_model_categorical": (_u32, [ModelPtr, _u32]),
    "kv_model_categorical_as": (_u32, [ModelPtr, _u32, _u32], MODEL.NO_INDEX),
    "kv_model_name": (_i32, [ModelPtr, _u32, _u8p, _u32], MODEL.ZERO),
    "kv_model_var": (_i32, [ModelPtr, _u32], MODEL.ZERO),
    "kv_model_lit": (_i32, [ModelPtr, _u32, _i64], MODEL.ZERO),
    "kv_model_lits": (_u32, [ModelPtr]),
    "kv_model_lits_clear": (_i32, [ModelPtr]),
    "kv_model_error": (_u32, [ModelPtr, _u8p, _u32]),
    "kv_model_fix": (_i32, [ModelPtr, _u32, _i64], MODEL.ZERO),
    "kv_model_equal": (_i32, [ModelPtr, _u32, _u32], MODEL.ZERO),
    "kv_model_not_equal": (_i32, [ModelPtr, _u32, _u32], MODEL.ZERO),
    "kv_model_at_least": (_i32, [ModelPtr, _u32, _u32, _i64, _u32, _u32, _u32, _u32]),
    "kv_model_at_most": (_i32, [ModelPtr, _u32, _u32, _i64, _u32, _u32, _u32, _u32]),
    "kv_model_cardinality": (_i32, [ModelPtr, _u32, _u32, _i64, _u32, _u32, _u32, _u32]),
    "kv_model_close": (_i32, [ModelPtr, _u32, _u32], MODEL.ZERO),
    "kv_model_close_soft": (_i32, [ModelPtr, _u32, _u32, _f64], MODEL.ZERO),
    "kv_model_soften_last": (_i32, [ModelPtr, _f64], MODEL.ZERO),
    "kv_model_objective_term": (_i32, [ModelPtr, _i32, _u32, _i64, _f64], MODEL.ZERO),
    "kv_model_objective_pair": (_i32, [ModelPtr, _i32, _u32, _i64, _u32, _i64, _f64], MODEL.ZERO),
    "kv_model_objective_product": (_i32, [ModelPtr, _i32, _f64], MODEL.ZERO),
    "kv_model_penalty": (_f64, [ModelPtr]),
    "kv_model_fixed_penalty": (_i32, [ModelPtr, _f64], MODEL.ZERO),
    "kv_model_set_sense": (_i32, [ModelPtr, _i32], MODEL.ZERO),
    "kv_model_maximises": (_i32, [ModelPtr]),
    "kv_model_linear_value": (_i32, [ModelPtr, _u32, _f64], MODEL.ZERO),
    "kv_model_linear_indicator": (_i32, [ModelPtr, _u32, _i64, _f64], MODEL.ZERO),
    "kv_model_linear_product": (_i32, [ModelPtr, _u32, _i32, _i64, _u32, _i32, _i64, _f64], MODEL.ZERO),
    "kv_model_linear_constant": (_i32, [ModelPtr, _f64], MODEL.ZERO),
    "kv_model_linear_clear": (_i32, [ModelPtr]),
    "kv_model_linear_terms": (_u32, [ModelPtr]),
    "kv_model_linear_close": (_i32, [ModelPtr, _u32, _f64], MODEL.ZERO),
    "kv_model_linear_close_soft": (_i32, [ModelPtr, _u32, _f64, _f64], MODEL.ZERO),
    "kv_model_linear_objective": (_i32, [ModelPtr, _i32], MODEL.ZERO),
    "kv_model_objective_value": (_i32, [ModelPtr, _i32, _u32, _f64], MODEL.ZERO),
    "kv_model_compile": (_u32, [ModelPtr], MODEL.ZERO),
    "kv_model_caveats": (_u32, [ModelPtr]),
    "kv_model_caveat": (_u32, [ModelPtr, _u32, _u8p, _u32]),
    "kv_model_ancillas": (_u32, [ModelPtr]),
    "kv_model_kvp": (_u64, [ModelPtr, _u8p, _u32]),

    # Answers
    "kv_model_solve": (_i32, [ModelPtr, _u32]),
    "kv_model_solve_with": (_i32, [ModelPtr, _u32, _u32, _u32, _f64, _f64]),
    "kv_model_solve_until": (_i32, [ModelPtr, _u32, _u32, _u32, _f64, _f64, _f64]),
    "kv_model_solve_tries": (_u32, [ModelPtr]),
    "kv_model_stop": (None, [ModelPtr]),
    "kv_model_stop_clear": (None, [ModelPtr]),
    "kv_model_stopped": (_i32, [ModelPtr]),
    "kv_model_value": (_i64, [ModelPtr, _u32]),
    "kv_model_violations": (_u32, [ModelPtr]),
    "kv_model_violation": (_u64, [ModelPtr, _u32, _u8p, _u32]),
    "kv_model_violation_amount": (_f64, [ModelPtr, _u32]),
    "kv_model_violation_is_hard": (_i32, [ModelPtr, _u32]),
    "kv_model_energy": (_f64, [ModelPtr]),
    "kv_model_feasible": (_i32, [ModelPtr]),
    "kv_model_soft_cost": (_f64, [ModelPtr]),
    "kv_model_answer_objective": (_f64, [ModelPtr]),
    "kv_model_sim": (SimPtr, [ModelPtr, _u64, _f64]),
    "kv_model_decode_reads": (_u32, [ModelPtr, _u32, _i8p, _u32, _u32, _u32, _i64p, _f64p, _f64p,
                                     ctypes.POINTER(_i32), _f64p]),
    "kv_model_constraint_hard": (_i32, [ModelPtr, _u32]),
    "kv_model_notes": (_u32, [ModelPtr]),
    "kv_model_note": (_u32, [ModelPtr, _u32, _u8p, _u32]),

    # Constraint names, reports and evaluation
    "kv_model_constraint_name": (_i32, [ModelPtr, _u8p, _u32], MODEL.ZERO),
    "kv_model_constraint_factor": (_i32, [ModelPtr, _u32, _f64], MODEL.ZERO),
    "kv_model_constraints": (_u32, [ModelPtr]),
    "kv_model_constraint_name_of": (_u32, [ModelPtr, _u32, _u8p, _u32]),
    "kv_model_var_name": (_u32, [ModelPtr, _u32, _u8p, _u32]),
    "kv_model_variables": (_u32, [ModelPtr]),
    "kv_model_undecoded": (_u32, [ModelPtr]),
    "kv_model_undecoded_var": (_u32, [ModelPtr, _u32]),
    "kv_model_evaluate": (_i32, [ModelPtr, _i64p, _u32], MODEL.ZERO),
    "kv_model_eval_objective": (_f64, [ModelPtr]),
    "kv_model_eval_feasible": (_i32, [ModelPtr]),
    "kv_model_eval_soft_cost": (_f64, [ModelPtr]),
    "kv_model_report_len": (_u32, [ModelPtr, _u32]),
    "kv_model_report_constraint": (_u32, [ModelPtr, _u32, _u32]),
    "kv_model_report_name": (_u32, [ModelPtr, _u32, _u32, _u8p, _u32]),
    "kv_model_report_message": (_u64, [ModelPtr, _u32, _u32, _u8p, _u32]),
    "kv_model_report_amount": (_f64, [ModelPtr, _u32, _u32]),
    "kv_model_report_is_hard": (_i32, [ModelPtr, _u32, _u32]),
    "kv_model_report_cost": (_f64, [ModelPtr, _u32, _u32]),
    "kv_model_beta_range": (_i32, [ModelPtr, _f64p, _f64p]),

    # Interchange
    "kv_ommx_read": (SimPtr, [_u8p, _u32, _u64, _f64p, _f64], OMMX.NULL),
    "kv_ommx_error": (_u32, [_u8p, _u32]),
    "kv_ommx_constraints": (_u64, [_u8p, _u64]),
    "kv_model_ommx": (_u64, [ModelPtr, _u8p, _u32]),
    "kv_model_ommx_constant": (_f64, [ModelPtr]),
    "kv_model_ommx_model": (_u64, [ModelPtr, _u8p, _u64], MODEL.ZERO),
    "kv_model_from_ommx": (ModelPtr, [_u8p, _u64], OMMX.NULL),
    "kv_model_ommx_model_as": (_u64, [ModelPtr, _u8p, _u64, _u32], MODEL.ZERO),
    "kv_model_from_ommx_as": (ModelPtr, [_u8p, _u64, _u32], OMMX.NULL),

    # Problem files
    "kv_read": (SimPtr, [_u8p, _u64, _u32, _u32, _u64, _f64], SIMULATION.NULL),
    "kv_reader_new": (ReaderPtr, [_u32, _u32, _u64], SIMULATION.NULL),
    "kv_reader_feed": (_i32, [ReaderPtr, _u8p, _u64], SIMULATION.ZERO),
    "kv_reader_finish": (SimPtr, [ReaderPtr, _u64, _f64], SIMULATION.NULL),
    "kv_reader_free": (None, [ReaderPtr]),
    "kv_write": (_u64, [SimPtr, _u32, _u8p, _u64], SIMULATION.ZERO),
    "kv_format_guess": (_u32, [_u8p, _u64, _u8p, _u64], SIMULATION.NO_INDEX),
    "kv_offset": (_f64, [SimPtr]),
    "kv_vartype": (_u32, [SimPtr]),
    "kv_sense": (_u32, [SimPtr]),
    "kv_set_terms": (_i32, [SimPtr, _f64, _u32, _u32], SIMULATION.ZERO),
    "kv_energies": (_u64, [SimPtr, _i8p, _u64, _f64p], SIMULATION.SHORT_ROWS),

    # Hardware targets and energy ledger
    "kv_gpu_nbr": (_u32p, [SimPtr]),
    "kv_gpu_w": (_f32p, [SimPtr]),
    "kv_gpu_h": (_f32p, [SimPtr]),
    "kv_gpu_k": (_u32, [SimPtr]),
    "kv_gpu_classes": (_u32, [SimPtr]),
    "kv_gpu_class_len": (_u32, [SimPtr, _u32]),
    "kv_gpu_class_ptr": (_u32p, [SimPtr, _u32]),
    "kv_shader": (_charp, []),
    "kv_shader_len": (_u32, []),
    "kv_z1_new": (SimPtr, [_u32, _u32, _u64, _f64, _f64, _f64], SIMULATION.NULL),
    "kv_ledger_updates": (_u64, [SimPtr]),
    "kv_ledger_joules_z1": (_f64, [SimPtr]),

    # Instance generators
    "kv_planted_frustrated": (SimPtr, [_u32, _u32, _u64, _f64], SIMULATION.NULL),
    "kv_planted_wishart": (SimPtr, [_u32, _u64, _f64, _f64], SIMULATION.NULL),
    "kv_ising2d_new": (SimPtr, [_u32, _u64, _f64, _f64], SIMULATION.NULL),
    "kv_onsager": (_f64, [_f64]),
}


def _bind(library):
    for name, prototype in _PROTOTYPES.items():
        function = getattr(library, name)
        function.restype, function.argtypes = prototype[0], prototype[1]
        if len(prototype) > 2:
            function.errcheck = prototype[2]
    return library


_library, library_path = _load()
lib = _bind(_library)
