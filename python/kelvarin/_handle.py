"""Ownership of one library handle, and checked conversion of arguments."""

import ctypes
import math
import numbers

from ._native import KelvarinError, lib

try:
    import numpy
except ImportError:  # lists work without it
    numpy = None

U32_MAX = 0xFFFFFFFF
U64_MAX = 0xFFFFFFFFFFFFFFFF
I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1


class Handle:
    """Owns one pointer and releases it exactly once: on close(), at the end
    of a with block, or when the object is collected."""

    _release = None  # the library's free function for this handle type

    def __init__(self, pointer):
        if not pointer:
            raise KelvarinError("the library could not create the handle")
        self._ptr = pointer

    @property
    def ptr(self):
        if self._ptr is None:
            raise KelvarinError(f"this {type(self).__name__} has been closed")
        return self._ptr

    @property
    def closed(self):
        return self._ptr is None

    def close(self):
        pointer, self._ptr = getattr(self, "_ptr", None), None
        if pointer is not None:
            type(self)._release(pointer)

    def __enter__(self):
        self.ptr  # refuse a closed handle at the door
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        self.close()


def integer(value, what, lo, hi):
    """value as a Python int in lo..hi; bool and non-integral numbers refused."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise KelvarinError(f"{what} must be an integer, not {value!r}")
    value = int(value)
    if not lo <= value <= hi:
        raise KelvarinError(f"{what} must lie in {lo}..{hi}, not {value}")
    return value


def u32(value, what):
    return integer(value, what, 0, U32_MAX)


def u64(value, what):
    return integer(value, what, 0, U64_MAX)


def i64(value, what):
    return integer(value, what, I64_MIN, I64_MAX)


def real(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise KelvarinError(f"{what} must be a real number, not {value!r}")
    return float(value)


def beta_value(value, what="beta"):
    """A beta the handle keeps: any real but NaN, which would set every spin
    to -1 on the next sweep (the library stores beta without a range test)."""
    beta = real(value, what)
    if math.isnan(beta):
        raise KelvarinError(f"{what} is NaN; a sweep at beta NaN would set every spin to -1")
    return beta


RULES = ("heat-bath", "metropolis")  # by KV_RULE_ code


def rule_code(name):
    """The KV_RULE_ code of an update rule's name."""
    if name not in RULES:
        raise KelvarinError(f"rule must be 'heat-bath' or 'metropolis', not {name!r}")
    return RULES.index(name)


def nan_to_none(x):
    return None if math.isnan(x) else x


def pointer(column, ctype):
    """A NumPy column or a ctypes array as a pointer to its first element."""
    if numpy is not None and isinstance(column, numpy.ndarray):
        return column.ctypes.data_as(ctypes.POINTER(ctype))
    return column  # a ctypes array passes as a pointer to its first element


def build_sim(n, bias_i, bias_h, i, j, J, seed, beta):
    """A simulation handle (SimPtr) of n spins from bias and coupling
    columns that were checked already, added in column order. A refusal
    raises with the library's reason and frees the builder."""
    builder = lib.kv_builder_new(n)
    try:
        lib.kv_builder_biases(builder, pointer(bias_i, ctypes.c_uint32), pointer(bias_h, ctypes.c_double),
                              len(bias_h))
        lib.kv_builder_couplings(builder, pointer(i, ctypes.c_uint32), pointer(j, ctypes.c_uint32),
                                 pointer(J, ctypes.c_double), len(J))
    except BaseException:
        lib.kv_builder_free(builder)
        raise
    return lib.kv_builder_build(builder, seed, beta)
