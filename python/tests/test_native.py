"""The binding's prototype table against the header it binds."""

import ctypes
import pathlib
import re

import pytest

from kelvarin import _native

HEADER = pathlib.Path(__file__).resolve().parents[2] / "include" / "kelvarin.h"

_SCALARS = {"uint32_t": ctypes.c_uint32, "uint64_t": ctypes.c_uint64, "int32_t": ctypes.c_int32,
            "int64_t": ctypes.c_int64, "double": ctypes.c_double, "size_t": ctypes.c_size_t, "float": ctypes.c_float,
            "uint8_t": ctypes.c_uint8, "int8_t": ctypes.c_int8, "char": ctypes.c_char}
_HANDLES = {"kv_builder": _native.BuilderPtr, "kv_sim": _native.SimPtr, "kv_model": _native.ModelPtr,
            "kv_replicas": _native.ReplicasPtr, "kv_reader": _native.ReaderPtr}


def _accepted(c_type):
    """The ctypes types that may stand for a C type of the header."""
    c_type = c_type.replace("const ", "").strip()
    stars = c_type.count("*")
    base = c_type.replace("*", "").strip()
    if base in _HANDLES:
        return {_HANDLES[base]}
    if base == "void":
        return {None}
    if stars == 0:
        return {_SCALARS[base]}
    if base == "char":  # a NUL-terminated text, or a byte run with a length
        return {ctypes.c_char_p, ctypes.POINTER(ctypes.c_char)}
    return {ctypes.POINTER(_SCALARS[base])}


def _declarations():
    """name: (result C type, [argument C types]) of every KV_API function."""
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(), flags=re.S)
    found = {}
    for m in re.finditer(r"^KV_API\s+(.*?)\b(kv_\w+)\((.*?)\);", text, flags=re.S | re.M):
        result, name, arguments = m.groups()
        arguments = [] if arguments.strip() == "void" else [
            re.sub(r"\s*\b\w+$", "", a.strip()) for a in arguments.split(",")]
        found[name] = (result.strip(), arguments)
    return found


def test_every_export_is_bound_with_the_header_types():
    declared = _declarations()
    assert len(declared) > 150  # the parse found the header's exports
    table = _native._PROTOTYPES
    assert sorted(set(declared) - set(table)) == [], "exports without a prototype"
    assert sorted(set(table) - set(declared)) == [], "prototypes of no export"
    wrong = []
    for name, (result, arguments) in declared.items():
        restype, argtypes = table[name][0], table[name][1]
        if restype not in _accepted(result):
            wrong.append(f"{name} returns {result}, bound as {restype}")
        if len(argtypes) != len(arguments):
            wrong.append(f"{name} takes {len(arguments)} arguments, bound with {len(argtypes)}")
            continue
        for k, (c_type, bound) in enumerate(zip(arguments, argtypes)):
            if bound not in _accepted(c_type):
                wrong.append(f"{name} argument {k} is {c_type}, bound as {bound}")
    assert wrong == []


def test_each_check_tests_a_failure_value_its_result_can_hold():
    families = {"SIMULATION": _native.SIMULATION, "MODEL": _native.MODEL, "OMMX": _native.OMMX}
    kinds = {"NULL": (_native.BuilderPtr, _native.SimPtr, _native.ModelPtr, _native.ReplicasPtr, _native.ReaderPtr,
                      ctypes.POINTER(ctypes.c_uint8)),
             "NAN": (ctypes.c_double,),
             "ZERO": (ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint64),
             "NO_INDEX": (ctypes.c_uint32,),
             "SHORT": (ctypes.c_uint32,),
             "SHORT_ROWS": (ctypes.c_uint64,)}
    checked = 0
    for name, prototype in _native._PROTOTYPES.items():
        if len(prototype) < 3:
            continue
        checked += 1
        matches = [(f, k) for f, family in families.items() for k in kinds if getattr(family, k) is prototype[2]]
        assert len(matches) == 1, name
        assert prototype[0] in kinds[matches[0][1]], f"{name}: {matches[0][1]} on {prototype[0]}"
    assert checked > 0


def test_a_bound_handle_refuses_another_familys_handle():
    import kelvarin
    with kelvarin.Ising([(0, 1, 1.0)]) as ising, kelvarin.Model() as model:
        with pytest.raises(ctypes.ArgumentError):
            _native.lib.kv_energy(model.ptr)
        assert _native.lib.kv_energy(ising.ptr) == ising.energy


def test_a_refusal_raises_the_librarys_own_text():
    import kelvarin
    with kelvarin.Ising([(0, 1, 1.0), (1, 2, -1.0)]) as ising:
        for call in (lambda: ising.anneal(1, 5, 0.1, 2.0), lambda: ising.exact_ground(max_width=0),
                     lambda: ising.popanneal(4, 1, 2, -1.0), lambda: ising.certify(draws=3)):
            with pytest.raises(kelvarin.KelvarinError) as refused:
                call()
            assert refused.value.message == _native.last_error() != ""
