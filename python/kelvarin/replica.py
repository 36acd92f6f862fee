"""Replica exchange (parallel tempering) over a copy of an Ising model."""

import ctypes
import math

from ._handle import Handle, nan_to_none, real, u32, u64
from . import _checkpoint, _steer
from ._native import KelvarinError, lib, read_bytes


def _ladder(betas):
    """The betas as reals; the library checks the ladder and says what is wrong with it."""
    betas = [real(b, "inverse temperature") for b in betas]
    u32(len(betas), "number of rungs")
    return betas


def _from_checkpoint(data):
    return ReplicaExchange.load(data)


class ReplicaExchange(Handle):
    """R replicas of an Ising model's graph (copied: the model is not
    changed) on an ascending ladder of inverse temperatures, the rungs.

    Give the ladder as betas, or as count rungs from beta_min to beta_max by a
    constant ratio (the ladder of Ising.anneal). Each round sweeps every
    replica once at its rung's beta, then tries to swap the configurations of
    neighbouring rungs (pairs (0, 1), (2, 3), ... on even rounds, (1, 2), ...
    on odd ones) with the Metropolis rule. Everything read "at rung k" is the
    configuration that holds rung k now. Results repeat bit for bit for the
    same model, ladder, seed and number of rounds."""

    _release = staticmethod(lib.kv_replicas_free)

    def __init__(self, ising, betas=None, *, count=None, beta_min=None, beta_max=None, seed=0):
        seed = u64(seed, "seed")
        geometric = (count, beta_min, beta_max)
        if betas is not None:
            if any(x is not None for x in geometric):
                raise KelvarinError("give either betas or count, beta_min and beta_max, not both")
            betas = _ladder(betas)
            pointer = lib.kv_replicas_new(ising.ptr, (ctypes.c_double * len(betas))(*betas), len(betas), seed)
        else:
            if any(x is None for x in geometric):
                raise KelvarinError("a replica ladder needs betas, or count, beta_min and beta_max")
            count = u32(count, "count")
            beta_min, beta_max = real(beta_min, "beta_min"), real(beta_max, "beta_max")
            pointer = lib.kv_replicas_new_geometric(ising.ptr, count, beta_min, beta_max, seed)
        super().__init__(pointer)

    def save(self, path):
        """Writes the run's whole state to a checkpoint file: model, ladder,
        every replica's spins and random generator, which replica holds which
        rung, swap tallies, round trips, the exchange generator, rounds and
        the best seen. ReplicaExchange.load(path), in this process or another,
        continues the run bit for bit: N rounds, save, load, N rounds equal
        2N rounds. The file is replaced atomically."""
        _checkpoint.save(lib.kv_replicas_save, self.ptr, path)

    @classmethod
    def load(cls, path):
        """The run a checkpoint file (or its bytes) holds; a file that is not
        one, truncated or damaged is refused with the reason."""
        run = cls.__new__(cls)
        Handle.__init__(run, _checkpoint.load(lib.kv_replicas_load, path))
        return run

    def __reduce__(self):
        # Pickled as its checkpoint, so a run can go to another process.
        return (_from_checkpoint, (read_bytes(lib.kv_replicas_save, self.ptr),))

    def __len__(self):
        return lib.kv_replicas_count(self.ptr)

    @property
    def count(self):
        """Number of rungs R."""
        return lib.kv_replicas_count(self.ptr)

    @property
    def n(self):
        """Spins per replica."""
        return lib.kv_replicas_len(self.ptr)

    @property
    def rounds(self):
        return lib.kv_replicas_rounds(self.ptr)

    @property
    def betas(self):
        ptr = self.ptr
        return [lib.kv_replicas_beta(ptr, k) for k in range(self.count)]

    def run(self, rounds=1, record=False, time_limit=None):
        """Runs rounds rounds. Returns the total of rounds so far or, with
        record=True, (energies, magnetizations): one list per round of this
        call, each holding the value at every rung at the end of that round.

        time_limit (seconds) ends the run after the round in progress when it
        passes, as a Ctrl-C does (which raises KeyboardInterrupt instead):
        the state is that of the rounds run, the total says how many, and the
        recordings hold those rounds only."""
        ptr = self.ptr
        rounds = u32(rounds, "rounds")
        if rounds == 0:
            raise KelvarinError("run needs at least one round")
        limit = _steer.seconds(time_limit)
        before = self.rounds
        # A Ctrl-C stops the run after the round in progress (see _steer).
        work = rounds * self.count * self.n
        stop, clear = (lambda: lib.kv_replicas_stop(ptr)), (lambda: lib.kv_replicas_stop_clear(ptr))

        def run(*args):
            with _steer.Deadline(limit, stop, clear):
                return _steer.call(stop, clear, lib.kv_replicas_run, (ptr, rounds) + args, work)

        if not record:
            return run(None, None, 0)
        R = self.count
        size = rounds * R
        energies, magnetizations = (ctypes.c_double * size)(), (ctypes.c_double * size)()
        done = run(energies, magnetizations, size) - before
        return ([energies[r * R:(r + 1) * R] for r in range(done)],
                [magnetizations[r * R:(r + 1) * R] for r in range(done)])

    def _rung(self, k):
        k = u32(k, "rung")
        if k >= self.count:
            raise KelvarinError(f"rung {k} does not exist; the ladder has {self.count}")
        return k

    @property
    def energies(self):
        """Energy at every rung."""
        ptr = self.ptr
        return [lib.kv_replicas_energy(ptr, k) for k in range(self.count)]

    @property
    def magnetizations(self):
        """Mean spin at every rung."""
        ptr = self.ptr
        return [lib.kv_replicas_magnetization(ptr, k) for k in range(self.count)]

    @property
    def labels(self):
        """Which replica (named by its starting rung) holds every rung."""
        ptr = self.ptr
        return [lib.kv_replicas_label(ptr, k) for k in range(self.count)]

    def spins(self, k):
        """The spins at rung k as a list of -1/+1."""
        k = self._rung(k)
        n = self.n
        out = (ctypes.c_int8 * n)()
        if not lib.kv_replicas_spins(self.ptr, k, out, n):
            raise KelvarinError(f"the spins at rung {k} could not be read")
        return list(out)

    @property
    def attempts(self):
        """Swaps tried between rungs k and k + 1, for every k < R - 1."""
        ptr = self.ptr
        return [lib.kv_replicas_attempts(ptr, k) for k in range(self.count - 1)]

    @property
    def accepts(self):
        """Swaps accepted between rungs k and k + 1, for every k < R - 1."""
        ptr = self.ptr
        return [lib.kv_replicas_accepts(ptr, k) for k in range(self.count - 1)]

    @property
    def acceptance(self):
        """Accepted over tried swaps per neighbouring pair; None before any try."""
        ptr = self.ptr
        return [nan_to_none(lib.kv_replicas_acceptance(ptr, k)) for k in range(self.count - 1)]

    @property
    def round_trips(self):
        """Journeys of replicas from the coldest rung to the hottest and back."""
        return lib.kv_replicas_round_trips(self.ptr)

    @property
    def best_energy(self):
        """The lowest energy held at any rung so far."""
        return lib.kv_replicas_best_energy(self.ptr)

    @property
    def best_spins(self):
        n = self.n
        out = (ctypes.c_int8 * n)()
        if not lib.kv_replicas_best_spins(self.ptr, out, n):
            raise KelvarinError("the best spins could not be read")
        return list(out)


def overlap(a, b, k):
    """q = (1/n) sum_i a_i b_i between the spins at rung k of two runs of the
    same model at the same inverse temperature (seed them apart to make the
    runs independent)."""
    k = u32(k, "rung")
    value = lib.kv_replicas_overlap(a.ptr, b.ptr, k)
    if math.isnan(value):
        if k >= a.count or k >= b.count:
            raise KelvarinError(f"rung {k} does not exist in both ladders ({a.count} and {b.count} rungs)")
        if a.n != b.n:
            raise KelvarinError(f"the runs have {a.n} and {b.n} spins; an overlap needs equal models")
        if a.n == 0:
            raise KelvarinError("an overlap needs at least one spin")
        raise KelvarinError(f"rung {k} is at inverse temperature {a.betas[k]!r} in one run and "
                            f"{b.betas[k]!r} in the other")
    return value
