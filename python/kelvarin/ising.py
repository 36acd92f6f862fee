"""Pairwise Ising models on a simulation handle."""

import concurrent.futures
import ctypes
import math
import numbers
import os
import time
from collections import namedtuple

from ._handle import (RULES, U32_MAX, U64_MAX, Handle, beta_value, build_sim, integer, nan_to_none, pointer, real,
                      rule_code, u32, u64)
from . import _checkpoint, _steer
from ._native import KelvarinError, lib, read_bytes, read_text
from .sampleset import _chunks, sample as _sample

try:
    import numpy
except ImportError:  # lists work without it
    numpy = None

PopAnnealResult = namedtuple("PopAnnealResult", "energy ln_z rho")
PortfolioResult = namedtuple("PortfolioResult",
                             "energy spins method task found_at generations tasks_finished stopped seconds")
_METHODS = {1: "anneal", 2: "tabu", 3: "replicas", 4: "popanneal"}
BranchResult = namedtuple("BranchResult", "energy nodes proved")
GpuLayout = namedtuple("GpuLayout", "k nbr w h classes")
Certificate = namedtuple("Certificate",
                         "passed findings tv floor beta_eff beta_lo beta_hi tau ess verdict score_z chi2_p reasons")
VERDICTS = {1: "passed", 2: "failed", 3: "inconclusive"}


def default_draws(n):
    """The draws a certification takes unless told: enough for the verdict to
    tell a beta 10% off on a small model (20000 up to 100 spins), and about
    2,000,000 spin values on a larger one (at least 2000 draws)."""
    return min(max(2000000 // max(n, 1), 2000), 20000)
SweepSeries = namedtuple("SweepSeries", "energy magnetization")
VARTYPES = ("SPIN", "BINARY")
SENSES = ("minimise", "maximise")
PopAnnealRuns = namedtuple("PopAnnealRuns", "energy ln_z ln_z_error rho free_energy free_energy_error ln_z_runs seeds")


def shader():
    """The WGSL compute shader that runs one colour class of a sweep per dispatch."""
    return lib.kv_shader()[:lib.kv_shader_len()].decode("utf-8")


def onsager(beta):
    """Onsager's spontaneous magnetisation of the infinite square lattice."""
    return lib.kv_onsager(real(beta, "beta"))


def _is_array(x):
    return numpy is not None and isinstance(x, numpy.ndarray)


_FINITE = "biases and couplings must be finite"


def _finite_bias(i, h):
    if not math.isfinite(h):
        raise KelvarinError(f"bias of spin {i} is {h!r}; {_FINITE}")
    return h


def _finite_coupling(i, j, J):
    if not math.isfinite(J):
        raise KelvarinError(f"coupling ({i}, {j}) is {J!r}; {_FINITE}")
    return J


def _bias_entries(biases):
    if biases is None:
        return []
    if isinstance(biases, dict):
        entries = [(u32(i, "spin index"), real(h, "bias")) for i, h in biases.items()]
    else:
        if _is_array(biases):
            if biases.ndim != 1:
                raise KelvarinError(f"biases must be one-dimensional, not of shape {biases.shape}")
            biases = biases.tolist()
        entries = [(i, real(h, "bias")) for i, h in enumerate(biases)]
    for i, h in entries:
        _finite_bias(i, h)
    return entries


def _matrix_entries(A):
    """The couplings of a square matrix, each pair once: from a symmetric or a
    triangular matrix, never from one whose two triangles disagree."""
    if A.ndim != 2 or A.shape[0] != A.shape[1]:
        raise KelvarinError(f"a coupling matrix must be square, not of shape {A.shape}")
    if A.dtype.kind not in "iuf":
        raise KelvarinError(f"a coupling matrix must hold integers or floats, not {A.dtype}")
    bad = numpy.argwhere(~numpy.isfinite(A))
    if len(bad):
        i, j = (int(k) for k in bad[0])
        _finite_coupling(i, j, float(A[i, j]))
    diagonal = numpy.flatnonzero(numpy.diagonal(A))
    if len(diagonal):
        i = int(diagonal[0])
        raise KelvarinError(f"A[{i}, {i}] = {float(A[i, i])!r} is on the diagonal, which must be zero: "
                            f"s_{i} * s_{i} = 1 makes it a constant, and a field on spin {i} goes in biases")
    upper, lower = numpy.triu(A, 1), numpy.tril(A, -1).T
    if upper.any() and lower.any() and (upper != lower).any():
        # Whether one triangle or the sum of both was meant cannot be told.
        j, i = (int(k) for k in numpy.argwhere(upper != lower)[0])
        raise KelvarinError(f"A[{i}, {j}] = {float(A[i, j])!r} but A[{j}, {i}] = {float(A[j, i])!r}: a coupling "
                            "matrix must be symmetric or hold each pair in one triangle only (e.g. numpy.triu(A, 1))")
    pairs = upper if upper.any() else lower
    rows, cols = numpy.nonzero(pairs)
    return rows.astype(numpy.uint32), cols.astype(numpy.uint32), pairs[rows, cols].astype(numpy.float64)


def _coupling_entries(couplings):
    """The couplings as (i, j, J) in call order, and the number of spins a
    matrix declares (0 for the other forms). A matrix gives three arrays
    (i, j, J) instead of a list."""
    if couplings is None:
        return [], 0
    if _is_array(couplings):
        return _matrix_entries(couplings), couplings.shape[0]
    if _is_sparse(couplings):
        return _sparse_entries(couplings), couplings.shape[0]
    listed = not isinstance(couplings, dict)
    items = list(couplings) if listed else [(*pair, J) for pair, J in couplings.items()]
    entries = []
    for item in items:
        size = len(item) if hasattr(item, "__len__") else None
        if size != 3:
            hint = ""
            if listed and size == len(items):  # rows of a square matrix
                hint = "; a coupling matrix must be a NumPy array, since a list of lists is read as (i, j, J)"
            raise KelvarinError(f"a coupling is (i, j, J), not {item!r}{hint}")
        i, j, J = item
        i, j, J = u32(i, "spin index"), u32(j, "spin index"), real(J, "coupling")
        entries.append((i, j, _finite_coupling(i, j, J)))
    # The builder sums repeated and reversed pairs in call order from 0.0; a
    # sum of finite values can still overflow, so the same sums are checked here.
    sums = {}
    for i, j, J in entries:
        pair = (min(i, j), max(i, j))
        sums[pair] = total = sums.get(pair, 0.0) + J
        if not math.isfinite(total):
            raise KelvarinError(f"the couplings of pair {pair} add up to {total!r}; {_FINITE}")
    return entries, 0


def _is_sparse(x):
    # Looked up by module so that SciPy is imported only when it is in use.
    if not type(x).__module__.startswith("scipy.sparse"):
        return False
    import scipy.sparse
    return scipy.sparse.issparse(x)


def _sparse_entries(A):
    """_matrix_entries for a SciPy sparse matrix (any format, duplicates
    summed), without making it dense: the same checks, refusals and order."""
    if len(A.shape) != 2 or A.shape[0] != A.shape[1]:
        raise KelvarinError(f"a coupling matrix must be square, not of shape {A.shape}")
    if A.dtype.kind not in "iuf":
        raise KelvarinError(f"a coupling matrix must hold integers or floats, not {A.dtype}")
    A = A.tocsr(copy=True)
    A.sum_duplicates()  # also sorts each row, so the entries come row after row
    A.eliminate_zeros()
    coo = A.tocoo()
    rows, cols, values = coo.row, coo.col, coo.data
    bad = numpy.flatnonzero(~numpy.isfinite(values))
    if len(bad):
        k = bad[0]
        _finite_coupling(int(rows[k]), int(cols[k]), float(values[k]))
    diagonal = numpy.flatnonzero(rows == cols)
    if len(diagonal):
        i = int(rows[diagonal[0]])
        raise KelvarinError(f"A[{i}, {i}] = {float(values[diagonal[0]])!r} is on the diagonal, which must be zero: "
                            f"s_{i} * s_{i} = 1 makes it a constant, and a field on spin {i} goes in biases")
    up, low = rows < cols, rows > cols
    if up.any() and low.any():
        # Each pair keyed by its upper-triangle position (row-major order).
        side = numpy.uint64(A.shape[0])
        up_keys = rows[up].astype(numpy.uint64) * side + cols[up]
        low_keys = cols[low].astype(numpy.uint64) * side + rows[low]
        order = numpy.argsort(low_keys, kind="stable")
        low_keys, low_values = low_keys[order], values[low][order]
        keys = numpy.union1d(up_keys, low_keys)
        upper = numpy.zeros(len(keys), dtype=values.dtype)
        lower = numpy.zeros(len(keys), dtype=values.dtype)
        upper[numpy.searchsorted(keys, up_keys)] = values[up]
        lower[numpy.searchsorted(keys, low_keys)] = low_values
        differ = numpy.flatnonzero(upper != lower)
        if len(differ):
            k = differ[0]
            j, i = divmod(int(keys[k]), A.shape[0])
            raise KelvarinError(f"A[{i}, {j}] = {float(lower[k])!r} but A[{j}, {i}] = {float(upper[k])!r}: a coupling "
                                "matrix must be symmetric or hold each pair in one triangle only (e.g. numpy.triu(A, 1))")
    keep = up if up.any() else low
    return rows[keep].astype(numpy.uint32), cols[keep].astype(numpy.uint32), values[keep].astype(numpy.float64)


def _columns(entries, width):
    """Entries (tuples of width values) as width columns: arrays when NumPy
    is present, else ctypes arrays (uint32 indices, float64 values)."""
    types = [ctypes.c_uint32] * (width - 1) + [ctypes.c_double]
    columns = list(zip(*entries)) if entries else [()] * width
    if numpy is not None:
        dtypes = [numpy.uint32] * (width - 1) + [numpy.float64]
        return [numpy.array(c, dtype=d) for c, d in zip(columns, dtypes)]
    return [(t * len(c))(*c) for c, t in zip(columns, types)]


def _first_index(mask):
    found = numpy.flatnonzero(mask)
    return int(found[0]) if len(found) else None


def _array_column(values, what, kinds, length=None):
    array = numpy.asarray(values)
    if array.ndim != 1:
        raise KelvarinError(f"{what} must be one-dimensional, not of shape {array.shape}")
    if array.dtype.kind not in kinds:
        kind = "integers" if kinds == "iu" else "integers or floats"
        raise KelvarinError(f"{what} must hold {kind}, not {array.dtype}")
    if length is not None and len(array) != length:
        raise KelvarinError(f"{what} has {len(array)} entries, but {length} were expected")
    return array


def _pair_sums_overflow(i, j, J):
    """The first pair whose couplings, summed in order from 0.0, are not
    finite, or None. Large magnitudes alone trigger the exact walk."""
    if len(J) == 0 or float(numpy.max(numpy.abs(J))) * len(J) < 1e307:
        return None
    sums = {}
    for a, b, w in zip(i.tolist(), j.tolist(), J.tolist()):
        pair = (min(a, b), max(a, b))
        sums[pair] = total = sums.get(pair, 0.0) + w
        if not math.isfinite(total):
            return pair, total
    return None


def _vartype_name(vartype):
    """"SPIN" or "BINARY" from a string or an enum member with that name."""
    name = getattr(vartype, "name", vartype)
    if name not in ("SPIN", "BINARY"):
        raise KelvarinError(f"vartype must be SPIN or BINARY, not {vartype!r}")
    return name


def _label(v, what):
    if isinstance(v, bool) or not isinstance(v, (int, numpy.integer)) or not 0 <= int(v) <= U32_MAX - 1:
        raise KelvarinError(f"{what} {v!r} is not a spin index (an integer from 0): relabel the variables as "
                            "0 .. n-1 first")
    return int(v)


# Beyond this many spins a model's size must be backed by its variables, as a
# file's must be backed by its bytes: labels name spins, and a spin costs memory.
FREE_SPINS = 1 << 20


def _spins_for_labels(largest, labels):
    """The spin count of variables labelled up to largest, of which there are
    labels distinct ones: refused when the labels are far above their
    number, which would cost memory in proportion to the largest."""
    n = largest + 1
    if n > FREE_SPINS and n > 2 * labels:
        raise KelvarinError(f"variable label {largest} would make a model of {n} spins for {labels} variable"
                            f"{'s' if labels != 1 else ''}: relabel the variables as 0 .. n-1 first (beyond "
                            f"{FREE_SPINS} spins, labels may be at most twice as many as the variables)")
    return n


def _qubo_entries(Q):
    """Q as index and value columns (qi, qj, qv) in a fixed order, and the
    number of variables a matrix declares (0 for a dict)."""
    if isinstance(Q, dict):
        keys = list(Q)
        for key in keys:
            if not (isinstance(key, tuple) and len(key) == 2):
                raise KelvarinError(f"a QUBO entry is keyed (i, j), not {key!r}")
        qi = numpy.array([_label(k[0], "variable") for k in keys], dtype=numpy.int64)
        qj = numpy.array([_label(k[1], "variable") for k in keys], dtype=numpy.int64)
        qv = numpy.array([real(Q[k], "QUBO entry") for k in keys], dtype=numpy.float64)
        return qi, qj, qv, 0
    if _is_sparse(Q):
        if len(Q.shape) != 2 or Q.shape[0] != Q.shape[1]:
            raise KelvarinError(f"a QUBO matrix must be square, not of shape {Q.shape}")
        A = Q.tocsr(copy=True)
        A.sum_duplicates()  # and sorted: the entries come row after row
        A.eliminate_zeros()
        coo = A.tocoo()
        return coo.row.astype(numpy.int64), coo.col.astype(numpy.int64), coo.data.astype(numpy.float64), Q.shape[0]
    A = numpy.asarray(Q)
    if A.ndim != 2 or A.shape[0] != A.shape[1]:
        raise KelvarinError(f"a QUBO matrix must be square, not of shape {A.shape}")
    if A.dtype.kind not in "iuf":
        raise KelvarinError(f"a QUBO matrix must hold integers or floats, not {A.dtype}")
    rows, cols = numpy.nonzero(A)
    return rows.astype(numpy.int64), cols.astype(numpy.int64), A[rows, cols].astype(numpy.float64), A.shape[0]


def _qubo_model(cls, n, qi, qj, qv, constant, seed, beta, what):
    """The model of the QUBO sum_k qv[k] x_qi[k] x_qj[k] + constant, made by
    the library exactly as it reads a qbsolv file with the same entries in
    the same order (kv_builder_qubo): x = (1 + s) / 2, vartype BINARY."""
    seed, beta = u64(seed, "seed"), beta_value(beta)
    qi, qj = numpy.ascontiguousarray(qi, dtype=numpy.uint32), numpy.ascontiguousarray(qj, dtype=numpy.uint32)
    qv = numpy.ascontiguousarray(qv, dtype=numpy.float64)
    builder = lib.kv_builder_new(n)
    try:
        lib.kv_builder_qubo(builder, pointer(qi, ctypes.c_uint32), pointer(qj, ctypes.c_uint32),
                            pointer(qv, ctypes.c_double), len(qv))
    except KelvarinError as e:
        lib.kv_builder_free(builder)
        raise KelvarinError(f"{what}: {e.message}") from None
    except BaseException:
        lib.kv_builder_free(builder)
        raise
    try:
        model = cls._adopt(lib.kv_builder_build(builder, seed, beta))
    except KelvarinError as e:
        raise KelvarinError(f"{what}: {e.message}") from None
    offset = (constant + model.offset) + 0.0
    if not math.isfinite(offset):
        model.close()
        raise KelvarinError(f"{what}: the constant is {offset!r}; it must be finite")
    lib.kv_set_terms(model.ptr, offset, 1, 0)
    return model


def _checked_model(cls, n, bias_i, bias_h, i, j, J, offset, seed, beta, what):
    """An Ising of spins from columns made here, with its offset; refuses
    sums that are not finite, naming the first."""
    k = _first_index(~numpy.isfinite(bias_h))
    if k is not None:
        raise KelvarinError(f"{what}: a bias term of spin {int(bias_i[k])} is {float(bias_h[k])!r}; {_FINITE}")
    overflow = _pair_sums_overflow(i, j, J)
    if overflow:
        pair, total = overflow
        raise KelvarinError(f"{what}: the couplings of pair {pair} add up to {total!r}; {_FINITE}")
    if len(bias_h) and float(numpy.max(numpy.abs(bias_h))) * len(bias_h) >= 1e307:
        sums = numpy.zeros(n)
        numpy.add.at(sums, bias_i, bias_h)
        k = _first_index(~numpy.isfinite(sums))
        if k is not None:
            raise KelvarinError(f"{what}: the bias terms of spin {k} add up to {float(sums[k])!r}; {_FINITE}")
    if not math.isfinite(offset):
        raise KelvarinError(f"{what}: the constant is {offset!r}; it must be finite")
    model = cls._adopt(build_sim(n, bias_i, bias_h, i, j, J, u64(seed, "seed"), beta_value(beta)))
    model.offset = offset
    return model


def _from_checkpoint(cls, data):
    """Unpickles a handle from its checkpoint bytes."""
    return cls.load(data)


def _popanneal_chunk(ptr, params, seeds):
    """The population annealing runs of seeds in turn on the handle ptr: each
    run's (energy, ln_z or None, rho), and (energy, spins) of the first
    lowest. A stop on the handle ends the chunk."""
    population, sweeps, steps, beta = params
    results, best = [], None
    for seed in seeds:
        e = lib.kv_popanneal_seeded(ptr, population, sweeps, steps, beta, seed)
        if lib.kv_stopped(ptr):
            break
        results.append((e, nan_to_none(lib.kv_popanneal_ln_z(ptr)), lib.kv_popanneal_rho(ptr)))
        if best is None or e < best[0]:
            best = (e, lib.kv_spins(ptr)[:lib.kv_len(ptr)])
    return results, best


def _remote_popanneal(columns, params, seeds):
    """One executor task: rebuilds the model from its columns and runs the
    chunk. Module-level, so that it pickles by name."""
    ptr = build_sim(*columns, 0, 1.0)
    try:
        return _popanneal_chunk(ptr, params, seeds)
    finally:
        lib.kv_free(ptr)


# The random streams of the Edwards-Anderson generator: the library's PCG32
# (src/rng.hpp) under the instance's seed, one stream for the couplings and
# one for the fields, so that either can change without moving the other.
STREAM_EA_COUPLINGS = 0xEA
STREAM_EA_FIELDS = 0xEB
_PCG_MULTIPLIER = 0x5851F42D4C957F2D
_MASK64 = (1 << 64) - 1
# Box-Muller's u1 is floored here, as the library's normals are.
_NORMAL_FLOOR = 1e-15


def _pcg32_uniforms(seed, stream, count):
    """count uniforms in [0, 1) of PCG-XSH-RR 64/32 seeded (seed, stream), the
    same values as the library's Pcg32(seed, stream).next_f64(): each takes
    two 32-bit outputs a, b and is ((a >> 6) * 2^27 + (b >> 5)) * 2^-53. The
    states are laid out by doubling (state k + m = M^m state k + c_m), so the
    work is vectorised and needs no numpy random generator, whose streams
    are not promised to stay the same between versions."""
    inc = (2 * stream + 1) & _MASK64
    state = ((inc + seed) * _PCG_MULTIPLIER + inc) & _MASK64  # from 0: advance, add the seed, advance
    outputs = 2 * count
    states = numpy.array([state], dtype=numpy.uint64)
    multiplier, increment = _PCG_MULTIPLIER, inc  # m steps at once: s -> s * multiplier + increment
    while len(states) < outputs:
        ahead = states * numpy.uint64(multiplier) + numpy.uint64(increment)
        states = numpy.concatenate([states, ahead])
        multiplier, increment = (multiplier * multiplier) & _MASK64, (increment * (multiplier + 1)) & _MASK64
    states = states[:outputs]
    shifted = (((states >> numpy.uint64(18)) ^ states) >> numpy.uint64(27)).astype(numpy.uint32)
    rotation = (states >> numpy.uint64(59)).astype(numpy.uint32)
    words = (shifted >> rotation) | (shifted << ((numpy.uint32(32) - rotation) & numpy.uint32(31)))
    high, low = words[0::2].astype(numpy.uint64), words[1::2].astype(numpy.uint64)
    bits = ((high >> numpy.uint64(6)) << numpy.uint64(27)) + (low >> numpy.uint64(5))
    return bits.astype(numpy.float64) * 1.1102230246251565e-16


def _pcg32_normals(seed, stream, count):
    """count standard normals, each the cosine half of Box-Muller on two
    uniforms of the stream (u1 floored at 1e-15), as the library's
    Pcg32::normal. The log, cos and sqrt are the C library's, one value at a
    time, as the library's own are: numpy's vectorised versions may round
    differently from one CPU to another."""
    u = _pcg32_uniforms(seed, stream, 2 * count).tolist()
    log, cos, sqrt = math.log, math.cos, math.sqrt
    return numpy.array([sqrt(-2.0 * log(max(u1, _NORMAL_FLOOR))) * cos(6.283185307179586 * u2)
                        for u1, u2 in zip(u[0::2], u[1::2])], dtype=numpy.float64)


def lattice_bonds(L, dim=2, periodic=True):
    """The bonds of the L^dim hypercubic lattice, as two NumPy columns (i, j)
    in the order the lattice constructors draw and add them. Site (x, y, z)
    is spin i = x + L*y + L*L*z (for dim 2: row y, column x, the index
    row * L + column of Ising.lattice). Spins are visited in increasing i,
    and each adds its bond along +x, then +y, then (dim 3) +z. Periodic
    bonds wrap around (x + 1) % L; open boundaries leave out the bonds that
    would cross the edge. Periodic L = 2 joins each neighbour pair twice,
    once each way round; both bonds are listed."""
    L, dim = integer(L, "L", 2, 65535), integer(dim, "dim", 2, 3)
    if numpy is None:
        raise KelvarinError("lattice_bonds needs NumPy")
    if L ** dim > U32_MAX:
        raise KelvarinError(f"a lattice of {L}^{dim} spins needs more than 32-bit indices")
    site = numpy.arange(L ** dim, dtype=numpy.int64)
    ends = []
    for axis in range(dim):
        step = L ** axis
        edge = site // step % L == L - 1
        ends.append(numpy.where(edge, site - (L - 1) * step if periodic else -1, site + step))
    j = numpy.stack(ends, axis=1).reshape(-1)
    i = numpy.repeat(site, dim)
    keep = j >= 0
    return i[keep].astype(numpy.uint32), j[keep].astype(numpy.uint32)


class Ising(Handle):
    """An Ising model with energy E(s) = -sum h_i s_i - sum_{i<j} J_ij s_i s_j,
    its current spins and everything computed on it.

    couplings: a dict {(i, j): J}, a list of (i, j, J) triples, a square
    NumPy matrix or a SciPy sparse matrix (any format; duplicate entries are
    summed first, as converting it to a dense matrix would); repeated and
    reversed pairs of a dict or list are summed. Ising.from_arrays takes
    NumPy columns i, j, J without any work per entry in Python.
    A list of lists is always read as triples, never as a matrix (a 3 x 3
    matrix would be ambiguous): pass a matrix as a NumPy array.

    A matrix A declares one spin per row and gives each pair i < j once:
    J_ij = A[i, j] = A[j, i] when A is symmetric, or the one non-zero entry
    of the pair when A is upper or lower triangular. A matrix whose two
    triangles are both non-zero and differ anywhere is refused, naming the
    first entry that disagrees, as is a non-zero diagonal (s_i * s_i = 1
    makes it a constant; fields go in biases).

    biases: a dict {i: h}, a list of values for spins 0, 1, ... or a NumPy
    vector. n defaults to one more than the largest index, and at least the
    side of a matrix; an explicit n may add free spins but not drop any.
    Every bias, coupling and sum of couplings of one pair must be finite;
    the first that is not is named in the refusal."""

    _release = staticmethod(lib.kv_free)

    # The problem's terms, kept in the handle: a file or a conversion
    # (kelvarin.read, from_qubo, from_bqm, from_ommx) sets them.
    @property
    def offset(self):
        """The constant that makes energy + offset the problem's own energy
        (its QUBO's, its file's, minus the cut of a max-cut graph); 0.0 unless
        a file or a conversion set it."""
        return lib.kv_offset(self.ptr)

    @offset.setter
    def offset(self, value):
        lib.kv_set_terms(self.ptr, real(value, "offset"), lib.kv_vartype(self.ptr), lib.kv_sense(self.ptr))

    @property
    def vartype(self):
        """"SPIN", or "BINARY" when the problem's variables are x = (1 + s) / 2:
        its samples are then 0/1 values."""
        return VARTYPES[lib.kv_vartype(self.ptr)]

    @vartype.setter
    def vartype(self, value):
        lib.kv_set_terms(self.ptr, self.offset, VARTYPES.index(_vartype_name(value)), lib.kv_sense(self.ptr))

    @property
    def sense(self):
        """"minimise", or "maximise" when the problem's objective is
        -(energy + offset): the cut of a max-cut graph, a maximising OMMX
        instance's objective."""
        return SENSES[lib.kv_sense(self.ptr)]

    @sense.setter
    def sense(self, value):
        if value not in SENSES:
            raise KelvarinError(f"sense must be 'minimise' or 'maximise', not {value!r}")
        lib.kv_set_terms(self.ptr, self.offset, lib.kv_vartype(self.ptr), SENSES.index(value))

    def energies(self, samples):
        """The energies, in the problem's terms (energy + offset), of an array
        of samples (one per row, each as the problem states its variables:
        -1/+1 spins, or 0/1 values for a BINARY model), as a float64 array;
        each is exactly what the model's energy + offset is for that state."""
        if numpy is None:
            raise KelvarinError("energies needs NumPy")
        rows = numpy.asarray(samples)
        if rows.ndim == 1:
            rows = rows.reshape(1, -1)
        n = self.n
        if rows.ndim != 2 or rows.shape[1] != n:
            raise KelvarinError(f"samples must be rows of {n} values, not of shape {numpy.asarray(samples).shape}")
        binary = self.vartype == "BINARY"
        allowed = (0, 1) if binary else (-1, 1)
        if not numpy.isin(rows, allowed).all():
            raise KelvarinError(f"samples of this model hold {allowed[0]} or {allowed[1]} only")
        spins = numpy.ascontiguousarray(2 * rows - 1 if binary else rows, dtype=numpy.int8)
        out = numpy.empty(len(spins), dtype=numpy.float64)
        lib.kv_energies(self.ptr, spins.ctypes.data_as(ctypes.POINTER(ctypes.c_int8)), len(spins),
                        out.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))
        return out + self.offset

    def __init__(self, couplings=None, biases=None, n=None, seed=0, beta=1.0):
        bias_i, bias_h = _columns(_bias_entries(biases), 2)
        coupling_list, side = _coupling_entries(couplings)
        i, j, J = coupling_list if isinstance(coupling_list, tuple) else _columns(coupling_list, 3)
        seed, beta = u64(seed, "seed"), beta_value(beta)
        if n is None:
            largest = max([int(c.max() if _is_array(c) else max(c)) for c in (bias_i, i, j) if len(c)] + [side - 1])
            labels = len(set(list(bias_i) + list(i) + list(j))) if largest >= FREE_SPINS else 0
            n = max(_spins_for_labels(largest, max(labels, side)), side) if largest >= 0 else 0
        n = u32(n, "n")
        if n < side:
            raise KelvarinError(f"n = {n} would drop spins of the {side} x {side} coupling matrix")
        if n == 0:
            raise KelvarinError("an Ising model needs at least one spin")
        # Everything is checked before the builder exists, and the builder
        # takes all entries or none.
        for k in range(len(bias_i)) if numpy is None else [_first_index(bias_i >= n)]:
            if k is not None and bias_i[k] >= n:
                raise KelvarinError(f"bias {float(bias_h[k])!r} of spin {int(bias_i[k])} refused: "
                                    f"it needs a spin below {n}")
        bad = range(len(J)) if numpy is None else [_first_index((i == j) | (i >= n) | (j >= n))]
        for k in bad:
            if k is not None and (i[k] == j[k] or i[k] >= n or j[k] >= n):
                raise KelvarinError(f"coupling ({int(i[k])}, {int(j[k])}, {float(J[k])!r}) refused: "
                                    f"it needs two different spins below {n}")
        super().__init__(build_sim(n, bias_i, bias_h, i, j, J, seed, beta))

    @classmethod
    def from_arrays(cls, n, h=None, i=None, j=None, J=None, seed=0, beta=1.0):
        """A model of n spins from NumPy arrays (or anything numpy.asarray
        takes): biases h of length n, and couplings J[k] between spins i[k]
        and j[k], repeated and reversed pairs summed as in the constructor.
        The arrays go to the library as they are, with no work per entry in
        Python; the result is the one the constructor gives for the same
        entries in the same order. Every bias, coupling and sum of couplings
        of one pair must be finite, and the first that is not is named."""
        if numpy is None:
            raise KelvarinError("Ising.from_arrays needs NumPy")
        n, seed, beta = u32(n, "n"), u64(seed, "seed"), beta_value(beta)
        if n == 0:
            raise KelvarinError("an Ising model needs at least one spin")
        if h is None:
            bias_i, bias_h = numpy.zeros(0, numpy.uint32), numpy.zeros(0, numpy.float64)
        else:
            bias_h = _array_column(h, "h", "iuf", n)
            k = _first_index(~numpy.isfinite(bias_h))
            if k is not None:
                _finite_bias(k, float(bias_h[k]))
            bias_i, bias_h = numpy.arange(n, dtype=numpy.uint32), numpy.ascontiguousarray(bias_h, dtype=numpy.float64)
        given = [x is not None for x in (i, j, J)]
        if any(given) and not all(given):
            raise KelvarinError("couplings need all three of i, j and J")
        if not any(given):
            i, j, J = numpy.zeros(0, numpy.uint32), numpy.zeros(0, numpy.uint32), numpy.zeros(0, numpy.float64)
        else:
            J = _array_column(J, "J", "iuf")
            i, j = _array_column(i, "i", "iu", len(J)), _array_column(j, "j", "iu", len(J))
            k = _first_index(~numpy.isfinite(J))
            if k is not None:
                _finite_coupling(int(i[k]), int(j[k]), float(J[k]))
            # Compared before narrowing, so that no index wraps into range.
            k = _first_index((i == j) | (i < 0) | (i >= n) | (j < 0) | (j >= n))
            if k is not None:
                raise KelvarinError(f"coupling ({int(i[k])}, {int(j[k])}, {float(J[k])!r}) refused: "
                                    f"it needs two different spins below {n}")
            # No copy when the caller's arrays already have the library's types.
            i, j = numpy.ascontiguousarray(i, dtype=numpy.uint32), numpy.ascontiguousarray(j, dtype=numpy.uint32)
            J = numpy.ascontiguousarray(J, dtype=numpy.float64)
            overflow = _pair_sums_overflow(i, j, J)
            if overflow:
                pair, total = overflow
                raise KelvarinError(f"the couplings of pair {pair} add up to {total!r}; {_FINITE}")
        return cls._adopt(build_sim(n, bias_i, bias_h, i, j, J, seed, beta))

    @classmethod
    def _from_columns(cls, n, bias_i, bias_h, i, j, J, seed=0, beta=1.0):
        """The model of columns taken from another Ising (already checked)."""
        return cls._adopt(build_sim(n, bias_i, bias_h, i, j, J, seed, beta))

    @classmethod
    def from_qubo(cls, Q, offset=0.0, seed=0, beta=1.0):
        """The Ising model of the QUBO x^T Q x + offset over x in {0, 1}^n.

        Q: a dict {(i, j): v}, a square NumPy matrix or a SciPy sparse
        matrix; i == j is the linear term v x_i, and every other entry adds
        v x_i x_j (so Q[i, j] and Q[j, i] both count, as in x^T Q x). n is
        the side of a matrix, or one more than the largest index of a dict.

        The spins are s = 2x - 1, i.e. x = (1 + s) / 2. This library's energy
        is E = -sum h_i s_i - sum_{i<j} J_ij s_i s_j (the common convention
        is E = sum h s + sum J s s, with the opposite signs), so an entry
        v x_i x_j (i != j) adds -v/4 to J_ij, to h_i and to h_j and v/4 to the
        offset, and v x_i adds -v/2 to h_i and v/2 to the offset. The
        library converts the entries in the order every 0/1 reader uses
        (kv_builder_qubo; the same model kelvarin.read makes of a .qubo file
        with these entries), so writing the model as a QUBO file gives these
        values back. Then ising.energy + ising.offset == x^T Q x + offset for
        s = 2x - 1, and ising.vartype is "BINARY": sample sets hold the 0/1
        values x.

        Variables are the integers 0 .. n-1; beyond 2^20 of them the largest
        label may be at most twice the number of variables (relabel first)."""
        if numpy is None:
            raise KelvarinError("Ising.from_qubo needs NumPy")
        offset = real(offset, "offset")
        qi, qj, qv, side = _qubo_entries(Q)
        k = _first_index(~numpy.isfinite(qv))
        if k is not None:
            raise KelvarinError(f"QUBO entry ({int(qi[k])}, {int(qj[k])}) is {float(qv[k])!r}; it must be finite")
        n = side
        if len(qv):
            largest = int(max(qi.max(), qj.max()))
            labels = len(numpy.union1d(qi, qj)) if largest >= FREE_SPINS else 0
            n = max(side, _spins_for_labels(largest, labels))
        if n == 0:
            raise KelvarinError("a QUBO needs at least one variable")
        return _qubo_model(cls, u32(n, "n"), qi, qj, qv, offset, seed, beta, "the QUBO")

    @classmethod
    def from_bqm(cls, bqm, seed=0, beta=1.0):
        """The Ising model of a binary quadratic model: any object with
        linear ({v: bias}), quadratic ({(u, v): bias}), offset and vartype
        ("SPIN" or "BINARY", or an enum member of that name), with the
        variables labelled 0 .. n-1.

        SPIN: the model's energy is sum a_v s_v + sum b_uv s_u s_v + offset;
        this library's is E = -sum h s - sum J s s, so h_v = -a_v, J_uv =
        -b_uv and ising.offset = offset. BINARY: the model is the QUBO of its
        linear and quadratic biases, converted as from_qubo does under
        x = (1 + s) / 2 (the linear entries first, then the quadratic ones).
        Either way ising.energy + ising.offset is the model's own energy of
        the same spins (for BINARY, of x = (1 + s) / 2), and ising.vartype is
        the model's. Beyond 2^20 variables the largest label may be at most
        twice the number of variables (relabel first)."""
        if numpy is None:
            raise KelvarinError("Ising.from_bqm needs NumPy")
        try:
            linear, quadratic, offset, vartype = bqm.linear, bqm.quadratic, bqm.offset, bqm.vartype
        except AttributeError as e:
            raise KelvarinError(f"a binary quadratic model needs linear, quadratic, offset and vartype: {e}") from None
        vartype, offset = _vartype_name(vartype), real(offset, "offset")
        li = numpy.array([_label(v, "variable") for v in linear], dtype=numpy.int64)
        lv = numpy.array([real(linear[v], "linear bias") for v in linear], dtype=numpy.float64)
        pairs = list(quadratic)
        qi = numpy.array([_label(p[0], "variable") for p in pairs], dtype=numpy.int64)
        qj = numpy.array([_label(p[1], "variable") for p in pairs], dtype=numpy.int64)
        qv = numpy.array([real(quadratic[p], "quadratic bias") for p in pairs], dtype=numpy.float64)
        k = _first_index(qi == qj)
        if k is not None:
            raise KelvarinError(f"quadratic bias ({int(qi[k])}, {int(qi[k])}) joins a variable to itself")
        for values, what in ((lv, "linear"), (qv, "quadratic")):
            k = _first_index(~numpy.isfinite(values))
            if k is not None:
                raise KelvarinError(f"a {what} bias is {float(values[k])!r}; it must be finite")
        largest = max([int(c.max()) for c in (li, qi, qj) if len(c)] + [-1])
        if largest < 0:
            raise KelvarinError("the model has no variables")
        labels = len(numpy.union1d(li, numpy.union1d(qi, qj))) if largest >= FREE_SPINS else 0
        n = _spins_for_labels(largest, labels)
        if vartype == "BINARY":
            return _qubo_model(cls, u32(n, "n"), numpy.concatenate([li, qi]), numpy.concatenate([li, qj]),
                               numpy.concatenate([lv, qv]), offset, seed, beta, "the binary quadratic model")
        columns = (li.astype(numpy.uint32), -lv, qi.astype(numpy.uint32), qj.astype(numpy.uint32), -qv, offset)
        return _checked_model(cls, u32(n, "n"), *columns, seed, beta, "the binary quadratic model")

    def _model_columns(self):
        """The model's biases and merged couplings as NumPy columns
        (n, bias_i, bias_h, i, j, J), which can be pickled to another process
        and built there into the same graph bit for bit."""
        if numpy is None:
            raise KelvarinError("reading the model back needs NumPy")
        ptr, n = self.ptr, self.n
        h = numpy.empty(n, dtype=numpy.float64)
        lib.kv_biases(ptr, h.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), n)
        edges = lib.kv_couplings(ptr, None, None, None, 0)
        i, j = numpy.empty(edges, dtype=numpy.uint32), numpy.empty(edges, dtype=numpy.uint32)
        J = numpy.empty(edges, dtype=numpy.float64)
        lib.kv_couplings(ptr, pointer(i, ctypes.c_uint32), pointer(j, ctypes.c_uint32),
                         pointer(J, ctypes.c_double), edges)
        return n, numpy.arange(n, dtype=numpy.uint32), h, i, j, J

    def sample(self, num_reads=10, num_sweeps=1000, beta_range=None, seed=None, method="anneal", workers=1,
               executor=None, on_interrupt="return", time_limit=None, initial_states=None, progress=False,
               on_read=None, target=None, rule=None, multistart=False):
        """num_reads independent reads, returned as a SampleSet.

        Read r starts a fresh chain from its own seed (seeds[r], derived from
        seed; seed=None draws one) with a random start from that seed. With
        method="anneal" it anneals along a geometric ladder of num_sweeps
        rungs of one sweep each, from beta_range[0] to beta_range[1]
        (None: default_beta_range, read from the coefficients), and keeps the
        lowest-energy spins seen and their energy, as Ising.anneal does. With
        method="tabu" it is one tabu search of num_sweeps iterations;
        multistart=True makes it the multistart search of Ising.tabu (not
        with initial_states).

        rule ("heat-bath" or "metropolis"; None: the model's rule) is the
        update rule of the annealing sweeps; the model's own rule is not
        changed (a rule other than it runs the reads on a copy of the model,
        whose stop flag then serves the time limit and a Ctrl-C).

        workers=k runs the reads on k threads; executor= takes any
        concurrent.futures.Executor (a ProcessPoolExecutor, say) and sends it
        the model as arrays with k chunks of the reads. A read depends on its
        seed alone, so the set is the same however it was run. The model's
        spins, sweeps and ledger are not changed.

        A Ctrl-C stops the reads in progress after their current sweep (or
        tabu iteration) and starts no more: the set then holds the reads that
        ran to the end, in seed order, with info["interrupted"] True and
        info["reads_requested"] the number asked for. on_interrupt="raise"
        raises KeyboardInterrupt instead, as does a Ctrl-C before any read
        ended. Tasks an executor has begun run on; those not begun are
        withdrawn.

        time_limit (seconds) stops the reads the same way when it passes: the
        set holds the reads that ended, with info["stopped"] "time limit" and
        info["reads_requested"]; none ended is an error. The overrun is one
        sweep (or iteration) here; an executor's tasks begun run to their end,
        unused. Which reads end depends on the machine. The limit and a
        Ctrl-C use the model's stop flag, so reads of other calls running on
        the same model at that moment stop too.

        initial_states replaces each read's random start, for either method:
        one state for every read, or num_reads states, one per read, in the
        model's terms (-1/+1, or 0/1 for a "BINARY" model). The draws a read
        makes after its start (sweeps, or a tabu search's restarts) stay those
        of its seed, so a read depends on its seed and its start alone, and
        ends no higher than its start.

        progress=True shows the reads as they end with the best energy so far
        (a tqdm bar when tqdm is installed, Debian's python3-tqdm; a line on
        standard error otherwise); on_read(read, energy) is called for each
        read that ends, in the caller's thread, in read order. Neither
        changes a read. Not with an executor.

        target (an energy in the model's terms) stops at the first read whose
        energy is at most it, as the tool's --target does: the set holds
        reads 0 .. that one (info["stopped"] "target"), the same for any
        workers or executor; reads after it that were running are stopped
        (on an executor, left to finish unused)."""
        return _sample(self, num_reads, num_sweeps, beta_range, seed, method, workers, executor, on_interrupt,
                       time_limit, initial_states, progress, on_read, target, rule, multistart)

    @classmethod
    def _adopt(cls, pointer):
        """An Ising owning a handle the library made (it raised already
        when it could not make one)."""
        model = cls.__new__(cls)
        Handle.__init__(model, pointer)
        return model

    def save(self, path):
        """Writes the handle's whole state to a checkpoint file: the model and
        its terms, spins, beta, update rule, seed, sweep total, ledger, the last tabu and
        population-annealing results and a population-annealing run in
        progress. Ising.load(path), in this process or another, gives a
        handle whose later calls return exactly what this one's would. The
        file is replaced atomically: a crash leaves the old file or the new,
        never half of one."""
        _checkpoint.save(lib.kv_save, self.ptr, path)

    @classmethod
    def load(cls, path):
        """The handle a checkpoint file (or its bytes) holds; a file that is
        not one, truncated or damaged is refused with the reason."""
        return cls._adopt(_checkpoint.load(lib.kv_load, path))

    def __reduce__(self):
        # Pickled as its checkpoint, so a handle can go to another process.
        return (_from_checkpoint, (type(self), read_bytes(lib.kv_save, self.ptr)))

    @classmethod
    def from_ommx(cls, data, seed=0, beta=1.0, drop_constraints=False):
        """Reads an OMMX instance (bytes) as kelvarin.read does. Returns
        (model, constant) where energy + constant is the instance's objective
        (negated when it maximises); the model carries the constant as its
        offset, vartype "BINARY" and the instance's sense.

        Only the objective becomes the model, so an instance with constraints
        is refused unless drop_constraints=True asks for its objective alone."""
        data = bytes(data)
        seed, beta = u64(seed, "seed"), beta_value(beta)
        buf = ctypes.cast(ctypes.c_char_p(data), ctypes.POINTER(ctypes.c_uint8))
        # Bytes that do not parse count as U64_MAX; the reader explains them below.
        count = lib.kv_ommx_constraints(buf, len(data))
        if count != U64_MAX and count > 0 and not drop_constraints:
            raise KelvarinError(
                f"the OMMX instance has {count} constraint{'s' if count != 1 else ''}; an Ising model holds only "
                "its objective, so sampling it could return infeasible answers. Express the problem as a Model "
                "to enforce constraints, or pass drop_constraints=True to read the objective alone")
        model = cls._adopt(lib.kv_read(buf, len(data), 1, 1, seed, beta))  # KV_FORMAT_OMMX, objective alone
        return model, model.offset

    @classmethod
    def lattice(cls, L, J=1.0, seed=0, beta=1.0):
        """Periodic L x L square lattice (spin row * L + column), no biases.

        J: one number for every bond, or one coupling per bond as a pair
        (right, down) of L x L arrays (or an array of shape (2, L, L)):
        right[y, x] joins spin x + L*y to its right neighbour
        (x + 1) % L + L*y, down[y, x] joins it to x + L*((y + 1) % L). Bonds
        are added in kelvarin.ising.lattice_bonds(L) order, spin by spin,
        right then down, so equal couplings give exactly the model of that
        scalar J. On L = 2 each pair is joined twice and the two bonds add up
        (2J for a scalar); L < 2 has no bonds."""
        L = u32(L, "L")
        if isinstance(J, numbers.Real):
            return cls._adopt(lib.kv_ising2d_new(L, u64(seed, "seed"), real(J, "J"), beta_value(beta)))
        if numpy is None:
            raise KelvarinError("Ising.lattice with a coupling per bond needs NumPy")
        bonds = numpy.asarray(J)
        if bonds.dtype.kind not in "iuf":
            raise KelvarinError(f"J must be a number or a pair (right, down) of {L} x {L} arrays of numbers, "
                                f"not {J!r}")
        if bonds.shape != (2, L, L):
            raise KelvarinError(f"J must be a number or a pair (right, down) of {L} x {L} arrays of numbers, "
                                f"not an array of shape {bonds.shape}")
        if L < 2:
            return cls.lattice(L, 0.0, seed, beta)
        i, j = lattice_bonds(L, 2, True)
        # lattice_bonds lists each spin's right bond, then its down bond.
        return cls.from_arrays(L * L, None, i, j, bonds.reshape(2, L * L).T.reshape(-1), seed, beta)

    @classmethod
    def edwards_anderson(cls, L, dim=2, couplings="pm1", periodic=True, h=0.0, field_sigma=0.0, seed=0,
                         beta=1.0):
        """An Edwards-Anderson spin glass on the L^dim lattice of
        kelvarin.ising.lattice_bonds (dim 2 or 3, L >= 2, periodic or open):
        spin i = x + L*y + L*L*z, bonds in the order lattice_bonds lists them.

        couplings: "pm1" draws each J = +1 or -1 with equal odds, "gaussian"
        each J from the standard normal law. Biases are h_i = h +
        field_sigma * z_i with z_i standard normals (none drawn when
        field_sigma is 0). Periodic L = 2 joins each pair twice; both bonds
        are drawn and add up, so "pm1" couplings there are -2, 0 or +2 (a
        pair whose bonds cancel stays, with coupling 0).

        The draws are reproducible from seed on any machine and numpy version:
        coupling k (in bond order) takes the k-th uniform u of the library's
        PCG32 stream STREAM_EA_COUPLINGS (0xEA) under seed, J = +1 when
        u < 0.5, or for "gaussian" the k-th pair of uniforms (u1, u2), J =
        sqrt(-2 ln max(u1, 1e-15)) cos(2 pi u2). The fields take pairs the
        same way, spin by spin, from stream STREAM_EA_FIELDS (0xEB), so they
        do not depend on the couplings. The seed also draws the initial
        spins, as for every model."""
        L, dim = integer(L, "L", 2, 65535), integer(dim, "dim", 2, 3)
        if couplings not in ("pm1", "gaussian"):
            raise KelvarinError(f"couplings must be 'pm1' or 'gaussian', not {couplings!r}")
        if not isinstance(periodic, bool):
            raise KelvarinError(f"periodic must be True or False, not {periodic!r}")
        h, field_sigma = real(h, "h"), real(field_sigma, "field_sigma")
        if not math.isfinite(h):
            raise KelvarinError(f"h must be finite, not {h!r}")
        if not (math.isfinite(field_sigma) and field_sigma >= 0.0):
            raise KelvarinError(f"field_sigma must be a finite number >= 0, not {field_sigma!r}")
        seed = u64(seed, "seed")
        if numpy is None:
            raise KelvarinError("Ising.edwards_anderson needs NumPy")
        i, j = lattice_bonds(L, dim, periodic)
        if couplings == "pm1":
            J = numpy.where(_pcg32_uniforms(seed, STREAM_EA_COUPLINGS, len(i)) < 0.5, 1.0, -1.0)
        else:
            J = _pcg32_normals(seed, STREAM_EA_COUPLINGS, len(i))
        n = L ** dim
        fields = numpy.full(n, h)
        if field_sigma > 0.0:
            fields = h + field_sigma * _pcg32_normals(seed, STREAM_EA_FIELDS, n)
        return cls.from_arrays(n, fields, i, j, J, seed, beta)

    @classmethod
    def planted_frustrated(cls, L, loops, seed=0, beta=1.0):
        """Frustrated loops on an L x L lattice with a known ground energy."""
        L, loops = u32(L, "L"), u32(loops, "loops")
        return cls._adopt(lib.kv_planted_frustrated(L, loops, u64(seed, "seed"), beta_value(beta)))

    @classmethod
    def planted_wishart(cls, n, alpha, seed=0, beta=1.0):
        """A Wishart instance of n spins with a known ground energy."""
        n = u32(n, "n")
        alpha = real(alpha, "alpha")
        return cls._adopt(lib.kv_planted_wishart(n, u64(seed, "seed"), alpha, beta_value(beta)))

    @classmethod
    def z1(cls, width, height, J=1.0, h=0.0, seed=0, beta=1.0):
        """The z1 device grid of width x height spins."""
        width, height = u32(width, "width"), u32(height, "height")
        return cls._adopt(lib.kv_z1_new(width, height, u64(seed, "seed"), real(J, "J"), real(h, "h"),
                                        beta_value(beta)))

    def __len__(self):
        return lib.kv_len(self.ptr)

    @property
    def n(self):
        return lib.kv_len(self.ptr)

    @property
    def spins(self):
        """The current spins as a list of -1/+1."""
        return lib.kv_spins(self.ptr)[:self.n]

    @spins.setter
    def spins(self, values):
        n = self.n
        if _is_array(values):
            values = values.tolist()
        values = list(values)
        if len(values) != n or any(isinstance(s, bool) or s not in (-1, 1) for s in values):
            raise KelvarinError(f"spins must be {n} values, each -1 or +1")
        lib.kv_set_spins(self.ptr, (ctypes.c_int8 * n)(*values), n)

    def spins_array(self):
        """The current spins as a NumPy int8 array (a copy)."""
        if numpy is None:
            raise KelvarinError("spins_array needs NumPy")
        n = self.n
        out = numpy.empty(n, dtype=numpy.int8)
        if n:
            ctypes.memmove(out.ctypes.data, lib.kv_spins(self.ptr), n)
        return out

    def set_beta(self, beta):
        """Inverse temperature of the next sweeps."""
        lib.kv_set_beta(self.ptr, beta_value(beta))

    @property
    def rule(self):
        """How sweep, anneal and sample update a spin: "heat-bath" (the
        default) or "metropolis", which flips a spin when u < exp(-beta dE),
        dE the energy change of the flip (always when dE <= 0). Both draw
        one uniform per spin in the same order. Checkpoints keep it."""
        return RULES[lib.kv_rule(self.ptr)]

    @rule.setter
    def rule(self, value):
        lib.kv_set_rule(self.ptr, rule_code(value))

    @property
    def energy(self):
        return lib.kv_energy(self.ptr)

    def field(self, i):
        """h_i + sum_j J_ij s_j for the current spins."""
        i = u32(i, "spin index")
        if i >= self.n:
            raise KelvarinError(f"spin {i} does not exist; the model has {self.n}")
        return lib.kv_field(self.ptr, i)

    @property
    def magnetization(self):
        return lib.kv_magnetization(self.ptr)

    @property
    def ground_energy(self):
        """The known ground energy of a generated instance, or None."""
        return nan_to_none(lib.kv_ground_energy(self.ptr))

    @property
    def ledger_updates(self):
        return lib.kv_ledger_updates(self.ptr)

    @property
    def joules_z1(self):
        """What the ledger's work would cost on the z1 device, in joules."""
        return lib.kv_ledger_joules_z1(self.ptr)

    def _bound(self, value):
        if math.isnan(value):  # refusals raised already, with the library's reason
            raise KelvarinError("the bound has no value for this model")
        return value

    def bound_decoupled(self):
        return self._bound(lib.kv_bound_decoupled(self.ptr))

    def bound_forest(self, iterations=50):
        return self._bound(lib.kv_bound_forest(self.ptr, u32(iterations, "iterations")))

    def bound_odd_cycle(self, max_length=8):
        return self._bound(lib.kv_bound_odd_cycle(self.ptr, u32(max_length, "max_length")))

    def bound_sdp(self, iterations=100, seed=0):
        return self._bound(lib.kv_bound_sdp(self.ptr, u32(iterations, "iterations"), u64(seed, "seed")))

    def branch(self, node_limit=1000000):
        """Branch and bound from the current spins; the spins become the best
        found. Returns (energy, nodes, proved)."""
        e = lib.kv_branch(self.ptr, u64(node_limit, "node_limit"))
        return BranchResult(e, lib.kv_branch_nodes(self.ptr), bool(lib.kv_branch_proved(self.ptr)))

    def gpu_layout(self):
        """The padded neighbour layout the shader reads: row width k, the n * k
        neighbour indices and single-precision weights (padding weight 0.0),
        the n biases and the colour classes, all as lists (copies)."""
        ptr = self.ptr
        n = self.n
        nbr, w, h = lib.kv_gpu_nbr(ptr), lib.kv_gpu_w(ptr), lib.kv_gpu_h(ptr)
        if n > 0 and not (nbr and w and h):
            raise KelvarinError("the GPU layout could not be built (out of memory)")
        k = lib.kv_gpu_k(ptr)
        classes = []
        for c in range(lib.kv_gpu_classes(ptr)):
            size = lib.kv_gpu_class_len(ptr, c)
            classes.append(lib.kv_gpu_class_ptr(ptr, c)[:size] if size else [])
        return GpuLayout(k, nbr[:n * k] if n else [], w[:n * k] if n else [], h[:n] if n else [], classes)

    def certify(self, draws=None, thin=1):
        """Continues the chain for draws draws (None: default_draws), thin
        sweeps apart, and tests them against the Boltzmann distribution at
        the handle's beta.

        passed is the verdict's: verdict is "passed", "failed" or
        "inconclusive", from tests that fail a correct sampler well under 1%
        of the time (score_z, the pseudo-likelihood score at beta in standard
        errors, fails beyond 3.5; chi2_p, the chi-square test of the states
        for at most 20 spins, below 0.001; drift), with reasons saying why.
        findings are the certificate's 95% checks, which a correct sampler
        trips now and then: they inform, the verdict decides."""
        ptr = self.ptr
        draws = default_draws(self.n) if draws is None else u32(draws, "draws")
        lib.kv_certify(ptr, draws, u32(thin, "thin"))
        findings = [read_text(lib.kv_cert_finding, ptr, k) for k in range(lib.kv_cert_findings(ptr))]
        reasons = [read_text(lib.kv_cert_reason, ptr, k) for k in range(lib.kv_cert_reasons(ptr))]
        verdict = VERDICTS[lib.kv_cert_verdict(ptr)]
        return Certificate(verdict == "passed", findings, nan_to_none(lib.kv_cert_tv(ptr)),
                           nan_to_none(lib.kv_cert_floor(ptr)), lib.kv_cert_beta_eff(ptr), lib.kv_cert_beta_lo(ptr),
                           lib.kv_cert_beta_hi(ptr), lib.kv_cert_tau(ptr), lib.kv_cert_ess(ptr), verdict,
                           nan_to_none(lib.kv_cert_score_z(ptr)), nan_to_none(lib.kv_cert_chi2_p(ptr)), reasons)

    def sweep(self, count=1, record=False):
        """Runs count sweeps of the model's rule; returns the total number of
        sweeps so far.

        With record=True the chain is the same, and the result is instead
        (energy, magnetization): two NumPy arrays of count values, the energy
        and the magnetisation after each sweep (needs NumPy)."""
        count = u32(count, "count")
        if not record:
            return self._stoppable(count, lib.kv_sweep, self.ptr, count)
        if numpy is None:
            raise KelvarinError("sweep(record=True) needs NumPy")
        ptr = self.ptr
        energy, magnetization = numpy.empty(count), numpy.empty(count)
        f64p = ctypes.POINTER(ctypes.c_double)
        self._stoppable(count, lib.kv_sweep_record, ptr, count, energy.ctypes.data_as(f64p),
                        magnetization.ctypes.data_as(f64p))
        return SweepSeries(energy, magnetization)

    def _stoppable(self, sweeps, function, *args):
        """function(*args), a run of about sweeps sweeps of the model, which a
        Ctrl-C stops at its next step (see _steer); the handle is then as that
        many steps leave it, and KeyboardInterrupt is raised."""
        ptr = self.ptr
        return _steer.call(lambda: lib.kv_stop(ptr), lambda: lib.kv_stop_clear(ptr), function, args,
                           sweeps * lib.kv_len(ptr))

    def anneal(self, rungs, sweeps, beta_min, beta_max):
        """Anneals along a geometric ladder; the spins become the best seen.
        Returns the best energy."""
        rungs, sweeps = u32(rungs, "rungs"), u32(sweeps, "sweeps")
        beta_min, beta_max = real(beta_min, "beta_min"), real(beta_max, "beta_max")
        return self._stoppable(rungs * sweeps, lib.kv_anneal, self.ptr, rungs, sweeps, beta_min, beta_max)

    def tabu(self, iterations, tenure=0, restart_after=0, seed=None, multistart=False):
        """Tabu search; the spins become the best found. Returns its energy.

        The random start comes from the handle's seed, so repeating a call
        repeats its result; give a seed for an independent run.

        multistart=True restarts a stalled trajectory (restart_after
        iterations without a new best of its own; 0 picks max(1000, 10 n))
        from one of the best distinct states found, perturbed, until the
        iterations are spent (kv_tabu_multistart); it takes its seed, which
        it repeats from, as an argument."""
        args = (self.ptr, u32(iterations, "iterations"), u32(tenure, "tenure"), u32(restart_after, "restart_after"))
        if multistart:
            if seed is None:
                raise KelvarinError("a multistart tabu search needs a seed")
            return self._stoppable(args[1], lib.kv_tabu_multistart, *args, u64(seed, "seed"))
        if seed is None:
            return self._stoppable(args[1], lib.kv_tabu, *args)
        return self._stoppable(args[1], lib.kv_tabu_seeded, *args, u64(seed, "seed"))

    @property
    def tabu_iterations(self):
        return lib.kv_tabu_iterations(self.ptr)

    def popanneal(self, population, sweeps, steps, beta, runs=1, seed=None, workers=1, executor=None):
        """Population annealing from beta 0 to beta; the spins become the best
        seen. Returns (energy, ln_z or None, rho).

        One run is seeded from the handle's seed (repeating the call repeats
        it) or from seed when given. With runs = k > 1 the k runs are
        independent, seeded seed, seed + 1, ..., seed + k - 1 (seed 0 when not
        given; each run is the one popanneal(..., seed=that seed) makes), and
        the result is a PopAnnealRuns: the best energy over the runs, the mean
        ln Z with its standard error (the spread of the runs over sqrt(k)),
        the largest rho, the free energy -ln Z / beta at the final beta with
        its error (None at beta 0), and each run's ln Z and seed. The spins
        become the best of all runs (the first of equal ones).

        The k runs share out over workers threads, each on its own copy of
        the model, or over an executor (concurrent.futures-like, e.g. a
        process pool: workers tasks, each shipping the model's columns and
        running its runs in turn); the result is the one a single thread
        gives, bit for bit. A Ctrl-C stops the runs on threads at their next
        step and raises KeyboardInterrupt, the spins left as they were; on an
        executor it withdraws the tasks not begun (those begun run on,
        unused). Threads and executors need NumPy."""
        population, sweeps, steps = u32(population, "population"), u32(sweeps, "sweeps"), u32(steps, "steps")
        beta = real(beta, "beta")
        runs = integer(runs, "runs", 1, U32_MAX)
        workers = integer(workers, "workers", 1, 1 << 16)
        ptr = self.ptr

        def run(seed):
            work = population * sweeps * steps
            if seed is None:
                e = self._stoppable(work, lib.kv_popanneal, ptr, population, sweeps, steps, beta)
            else:
                e = self._stoppable(work, lib.kv_popanneal_seeded, ptr, population, sweeps, steps, beta, seed)
            return PopAnnealResult(e, nan_to_none(lib.kv_popanneal_ln_z(ptr)), lib.kv_popanneal_rho(ptr))

        if runs == 1:
            return run(None if seed is None else u64(seed, "seed"))
        base = 0 if seed is None else u64(seed, "seed")
        seeds = tuple((base + r) & U64_MAX for r in range(runs))
        if workers == 1 and executor is None:
            results, best = [], None
            for s in seeds:
                result = run(s)
                if best is None or result.energy < best[0]:
                    best = (result.energy, self.spins)
                results.append(result)
        else:
            results, best = self._popanneal_spread((population, sweeps, steps, beta), seeds, workers, executor)
        self.spins = best[1]
        ln_zs = tuple(r.ln_z for r in results)
        mean = error = free = free_error = None
        if None not in ln_zs:  # a model without spins has no estimate
            mean = math.fsum(ln_zs) / runs
            error = math.sqrt(math.fsum((x - mean) ** 2 for x in ln_zs) / (runs - 1) / runs)
            if beta > 0:
                free, free_error = -mean / beta, error / beta
        return PopAnnealRuns(best[0], mean, error, max(r.rho for r in results), free, free_error, ln_zs, seeds)

    def popanneal_begin(self, population, sweeps, steps, beta, seed):
        """Begins the population annealing popanneal(population, sweeps,
        steps, beta, seed=seed) would run, to be run by popanneal_advance in
        parts (and saved between them): its initial population is drawn and
        the spins become its best. Replaces a run in progress."""
        population, sweeps, steps = u32(population, "population"), u32(sweeps, "sweeps"), u32(steps, "steps")
        seed = u64(seed, "seed")
        lib.kv_popanneal_begin(self.ptr, population, sweeps, steps, real(beta, "beta"), seed)

    def popanneal_advance(self, rungs=None):
        """Continues the run popanneal_begin began (or a popanneal a Ctrl-C
        cut short) by rungs rungs, all that are left by default. Returns
        PopAnnealResult of the run so far; popanneal_rungs_left says how many
        remain. Run to its end in any parts, the result and the spins are
        those of the one popanneal call."""
        ptr = self.ptr
        left = lib.kv_popanneal_rungs_left(ptr)
        if left == 0:
            raise KelvarinError("no population annealing run is in progress; begin one with popanneal_begin")
        rungs = left if rungs is None else u32(rungs, "rungs")
        work = min(rungs, left) * lib.kv_len(ptr)
        self._stoppable(work, lib.kv_popanneal_advance, ptr, rungs)
        return PopAnnealResult(self.energy, nan_to_none(lib.kv_popanneal_ln_z(ptr)), lib.kv_popanneal_rho(ptr))

    @property
    def popanneal_rungs_left(self):
        """Rungs of the population-annealing run in progress still to run (0: none)."""
        return lib.kv_popanneal_rungs_left(self.ptr)

    @property
    def popanneal_ln_zs(self):
        """ln Z after each resampling step of the last population annealing:
        entry k - 1 at beta * k / steps (the free energy there is -ln Z over
        that beta)."""
        ptr = self.ptr
        count = lib.kv_popanneal_ln_zs(ptr, None, 0)
        out = (ctypes.c_double * count)()
        lib.kv_popanneal_ln_zs(ptr, out, count)
        return list(out)
    def _popanneal_spread(self, params, seeds, workers, executor):
        """The runs of seeds in contiguous chunks on threads or an executor:
        every run's result and (energy, spins) of the first lowest, as the
        runs in turn on this handle give them."""
        if numpy is None:
            raise KelvarinError("population annealing on workers or an executor needs NumPy")
        columns = self._model_columns()
        chunks = _chunks(len(seeds), workers)
        if executor is not None:
            futures = [executor.submit(_remote_popanneal, columns, params, seeds[c]) for c in chunks]
            parts = _steer.results(futures)
        else:
            handles = []
            try:
                for _ in chunks:
                    handles.append(build_sim(*columns, 0, 1.0))
                with concurrent.futures.ThreadPoolExecutor(len(chunks)) as pool:
                    futures = [pool.submit(_popanneal_chunk, h, params, seeds[c]) for h, c in zip(handles, chunks)]
                    try:
                        parts = [future.result() for future in futures]
                    except BaseException:
                        # A Ctrl-C or a failed chunk stops the others at their next step.
                        for h in handles:
                            lib.kv_stop(h)
                        _steer.finish(futures)
                        raise
            finally:
                for h in handles:
                    lib.kv_free(h)
        results, best = [], None
        for chunk_results, chunk_best in parts:
            results.extend(PopAnnealResult(*r) for r in chunk_results)
            if best is None or chunk_best[0] < best[0]:
                best = chunk_best
        return results, best

    def solve(self, time_limit=None, *, generations=None, target=None, seed=0, workers=None):
        """The best state the library's portfolio of methods finds within a
        budget, as the tool's `solve --time-limit` finds it: generations of
        four tasks (an anneal, a tabu search from the best state of the
        generations before with a few percent of its spins flipped, a
        replica-exchange run, a population annealing; settings read from the
        model, each generation twice the work of the one before) on workers
        threads (default: every core). The spins become the best found.

        It ends when time_limit seconds pass (the tasks running stop between
        two of their steps), after generations generations, or after the
        generation whose best meets target (an energy with the offset, as the
        sample sets report it); at least one of time_limit and generations is
        needed. The best after whole generations is the same for any workers
        and on any machine, and the same as the tool's for the same seed; a
        time limit or a Ctrl-C that cuts a generation short makes it depend on
        the machine (a Ctrl-C raises KeyboardInterrupt, the spins unchanged).

        Returns PortfolioResult(energy, spins, method, task, found_at,
        generations, tasks_finished, stopped, seconds): energy with the
        offset, the method and task that found the best and the seconds
        after the start when that task ended, the generations begun, and
        stopped: None, "target" or "time limit"."""
        limit = _steer.seconds(time_limit)
        if generations is not None:
            generations = integer(generations, "generations", 1, 64)
        if limit is None and generations is None:
            raise KelvarinError("solve needs time_limit or generations to know when to end")
        if target is not None:
            target = real(target, "target")
        seed = u64(seed, "seed")
        workers = (os.cpu_count() or 1) if workers is None else integer(workers, "workers", 1, 1 << 16)
        ptr, n, offset = self.ptr, lib.kv_len(self.ptr), self.offset
        start = time.monotonic()
        state = {"generation": 0, "finished": 0, "best": None, "elite": None}

        def task(t, elite):
            if lib.kv_stopped(ptr):
                return None
            spins, energy = (ctypes.c_int8 * n)(), ctypes.c_double()
            finished = lib.kv_portfolio_task(ptr, seed, t, elite, spins, ctypes.byref(energy))
            return bool(finished), energy.value, spins, time.monotonic() - start

        def work():
            # (energy, task) orders outcomes: the lowest, the earliest on ties.
            pool = concurrent.futures.ThreadPoolExecutor(min(workers, 4)) if workers > 1 else None
            try:
                while generations is None or state["generation"] < generations:
                    if lib.kv_stopped(ptr):
                        break
                    g = state["generation"]
                    elite = state["elite"][2] if state["elite"] else None
                    tasks = range(4 * g, 4 * g + 4)
                    if pool is None:
                        outcomes = [task(t, elite) for t in tasks]
                    else:
                        outcomes = [f.result() for f in [pool.submit(task, t, elite) for t in tasks]]
                    state["generation"] = g + 1
                    whole = True
                    for t, outcome in zip(tasks, outcomes):
                        if outcome is None:
                            whole = False
                            continue
                        finished, energy, spins, ended = outcome
                        whole = whole and finished
                        found = (energy, t, spins, ended)
                        if state["best"] is None or found[:2] < state["best"][:2]:
                            state["best"] = found
                        if finished:
                            state["finished"] += 1
                            if state["elite"] is None or found[:2] < state["elite"][:2]:
                                state["elite"] = found
                    if not whole:
                        break
                    if target is not None and state["best"] and state["best"][0] + offset <= target:
                        return "target"
            finally:
                if pool is not None:
                    pool.shutdown(wait=True)
            return None

        stop, clear = (lambda: lib.kv_stop(ptr)), (lambda: lib.kv_stop_clear(ptr))
        with _steer.Deadline(limit, stop, clear) as deadline:
            # A Ctrl-C stops the tasks running at their next step and raises.
            stopped = _steer.call(stop, clear, work, (), _steer.LONG)
        if stopped is None and deadline.expired:
            stopped = "time limit"
        best = state["best"]
        if best is None:
            raise KelvarinError(f"no portfolio task ended within the time limit of {limit} seconds")
        energy, t, spins, found_at = best
        self.spins = list(spins)
        return PortfolioResult(energy + offset, list(spins), _METHODS[lib.kv_portfolio_method(t)], t, found_at,
                               state["generation"], state["finished"], stopped, time.monotonic() - start)

    @property
    def exact_width(self):
        """Width of the min-fill elimination order (work grows as 2^width)."""
        return lib.kv_exact_width(self.ptr)

    # A model too wide for max_width raises with the library's reason, which
    # names the width found without computing the whole order again.
    def exact_ground(self, max_width=20):
        return lib.kv_exact_ground(self.ptr, u32(max_width, "max_width"))

    def exact_ground_state(self, max_width=20):
        """One ground state as a list of -1/+1 (ties go to -1); the handle's
        spins are not changed."""
        max_width = u32(max_width, "max_width")
        n = self.n
        out = (ctypes.c_int8 * n)()
        lib.kv_exact_ground_state(self.ptr, max_width, out, n)
        return list(out)

    def exact_log_z(self, beta, max_width=20):
        """ln Z at beta (NaN at a NaN beta, which is a value, not a refusal)."""
        return lib.kv_exact_log_z(self.ptr, u32(max_width, "max_width"), real(beta, "beta"))

