"""Pairwise Ising models on a simulation handle."""

import ctypes
import math
from collections import namedtuple

from ._handle import Handle, nan_to_none, real, u32, u64
from ._native import KelvarinError, lib

try:
    import numpy
except ImportError:  # lists work without it
    numpy = None

PopAnnealResult = namedtuple("PopAnnealResult", "energy ln_z rho")


def _is_array(x):
    return numpy is not None and isinstance(x, numpy.ndarray)


def _bias_entries(biases):
    if biases is None:
        return []
    if isinstance(biases, dict):
        return [(u32(i, "spin index"), real(h, "bias")) for i, h in biases.items()]
    if _is_array(biases):
        if biases.ndim != 1:
            raise KelvarinError(f"biases must be one-dimensional, not of shape {biases.shape}")
        biases = biases.tolist()
    return [(i, real(h, "bias")) for i, h in enumerate(biases)]


def _coupling_entries(couplings):
    if couplings is None:
        return []
    if isinstance(couplings, dict):
        items = [(*pair, J) for pair, J in couplings.items()]
    elif _is_array(couplings):
        if couplings.ndim != 2 or couplings.shape[0] != couplings.shape[1]:
            raise KelvarinError(f"a coupling matrix must be square, not of shape {couplings.shape}")
        # Read above the diagonal only, so a symmetric matrix counts each pair once.
        rows, cols = numpy.nonzero(numpy.triu(couplings, 1))
        items = [(int(i), int(j), float(couplings[i, j])) for i, j in zip(rows, cols)]
    else:
        items = list(couplings)
    entries = []
    for item in items:
        if len(item) != 3:
            raise KelvarinError(f"a coupling is (i, j, J), not {item!r}")
        i, j, J = item
        entries.append((u32(i, "spin index"), u32(j, "spin index"), real(J, "coupling")))
    return entries


class Ising(Handle):
    """An Ising model with energy E(s) = -sum h_i s_i - sum_{i<j} J_ij s_i s_j,
    its current spins and everything computed on it.

    couplings: a dict {(i, j): J}, a list of (i, j, J) or a square NumPy
    matrix (read above the diagonal); biases: a dict {i: h}, a list of n
    values or a NumPy vector. n defaults to one more than the largest index."""

    _release = staticmethod(lib.kv_free)

    def __init__(self, couplings=None, biases=None, n=None, seed=0, beta=1.0):
        bias_list = _bias_entries(biases)
        coupling_list = _coupling_entries(couplings)
        seed, beta = u64(seed, "seed"), real(beta, "beta")
        if n is None:
            indices = [i for i, _ in bias_list] + [k for i, j, _ in coupling_list for k in (i, j)]
            n = max(indices) + 1 if indices else 0
        n = u32(n, "n")
        if n == 0:
            raise KelvarinError("an Ising model needs at least one spin")
        # Everything is converted before the builder exists, so a bad entry
        # leaves nothing behind but the freed builder.
        builder = lib.kv_builder_new(n)
        if not builder:
            raise KelvarinError("the library could not create a builder")
        try:
            for i, h in bias_list:
                if not lib.kv_builder_bias(builder, i, h):
                    raise KelvarinError(f"bias {h!r} of spin {i} refused: it must be finite, on a spin below {n}")
            for i, j, J in coupling_list:
                if not lib.kv_builder_couple(builder, i, j, J):
                    raise KelvarinError(
                        f"coupling ({i}, {j}, {J!r}) refused: it needs two different spins below {n} and a finite J")
        except BaseException:
            lib.kv_builder_free(builder)
            raise
        super().__init__(lib.kv_builder_build(builder, seed, beta))

    @classmethod
    def _adopt(cls, pointer):
        model = cls.__new__(cls)
        Handle.__init__(model, pointer)
        return model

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
        if not lib.kv_set_spins(self.ptr, (ctypes.c_int8 * n)(*values), n):
            raise KelvarinError("the library refused the spins")

    def spins_array(self):
        """The current spins as a NumPy int8 array (a copy)."""
        if numpy is None:
            raise KelvarinError("spins_array needs NumPy")
        return numpy.array(self.spins, dtype=numpy.int8)

    def set_beta(self, beta):
        """Inverse temperature of the next sweeps."""
        lib.kv_set_beta(self.ptr, real(beta, "beta"))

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

    def sweep(self, count=1):
        """Runs count Gibbs sweeps; returns the total number of sweeps so far."""
        return lib.kv_sweep(self.ptr, u32(count, "count"))

    def anneal(self, rungs, sweeps, beta_min, beta_max):
        """Anneals along a geometric ladder; the spins become the best seen.
        Returns the best energy."""
        rungs, sweeps = u32(rungs, "rungs"), u32(sweeps, "sweeps")
        beta_min, beta_max = real(beta_min, "beta_min"), real(beta_max, "beta_max")
        e = lib.kv_anneal(self.ptr, rungs, sweeps, beta_min, beta_max)
        if math.isnan(e):
            raise KelvarinError("annealing needs rungs >= 2, sweeps >= 1 and 0 < beta_min < beta_max")
        return e

    def tabu(self, iterations, tenure=0, restart_after=0):
        """Tabu search; the spins become the best found. Returns its energy."""
        e = lib.kv_tabu(self.ptr, u32(iterations, "iterations"), u32(tenure, "tenure"),
                        u32(restart_after, "restart_after"))
        if math.isnan(e):
            raise KelvarinError("tabu search ran out of memory")
        return e

    @property
    def tabu_iterations(self):
        return lib.kv_tabu_iterations(self.ptr)

    def popanneal(self, population, sweeps, steps, beta):
        """Population annealing from beta 0 to beta; the spins become the best
        seen. Returns (energy, ln_z or None, rho)."""
        population, sweeps, steps = u32(population, "population"), u32(sweeps, "sweeps"), u32(steps, "steps")
        beta = real(beta, "beta")
        e = lib.kv_popanneal(self.ptr, population, sweeps, steps, beta)
        if math.isnan(e):
            if not math.isfinite(beta) or beta < 0:
                raise KelvarinError(f"population annealing needs a finite beta >= 0, not {beta!r}")
            raise KelvarinError("population annealing ran out of memory")
        return PopAnnealResult(e, nan_to_none(lib.kv_popanneal_ln_z(self.ptr)), lib.kv_popanneal_rho(self.ptr))

    @property
    def exact_width(self):
        """Width of the min-fill elimination order (work grows as 2^width)."""
        return lib.kv_exact_width(self.ptr)

    def _too_wide(self, max_width):
        width = self.exact_width
        if width > max_width:
            return KelvarinError(f"the elimination order has width {width}, above max_width {max_width}")
        return KelvarinError(f"the elimination tables of width {width} could not be allocated")

    def exact_ground(self, max_width=20):
        max_width = u32(max_width, "max_width")
        e = lib.kv_exact_ground(self.ptr, max_width)
        if math.isnan(e):
            raise self._too_wide(max_width)
        return e

    def exact_ground_state(self, max_width=20):
        """One ground state as a list of -1/+1 (ties go to -1); the handle's
        spins are not changed."""
        max_width = u32(max_width, "max_width")
        n = self.n
        out = (ctypes.c_int8 * n)()
        if not lib.kv_exact_ground_state(self.ptr, max_width, out, n):
            raise self._too_wide(max_width)
        return list(out)

    def exact_log_z(self, beta, max_width=20):
        max_width = u32(max_width, "max_width")
        value = lib.kv_exact_log_z(self.ptr, max_width, real(beta, "beta"))
        if math.isnan(value) and self.exact_width > max_width:
            raise self._too_wide(max_width)
        return value

