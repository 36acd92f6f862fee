"""Replica exchange (parallel tempering) over a copy of an Ising model, and
independent runs of it side by side."""

import concurrent.futures
import ctypes
import math
import threading
from collections import namedtuple

from ._handle import RULES, U64_MAX, Handle, integer, nan_to_none, real, rule_code, u32, u64
from . import _checkpoint, _steer
from .ising import Ising
from ._native import KelvarinError, lib, read_bytes

try:
    import numpy
except ImportError:  # recordings come as nested lists without it
    numpy = None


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
    same model, ladder, seed, rule and number of rounds.

    rule is how the sweeps update a spin: "heat-bath" or "metropolis" (see
    Ising.rule); the swaps are the same either way.

    houdayer=True runs two independent copies of the ladder (copy 0 is the
    run one would get without it) and after each round makes one
    isoenergetic cluster move between the copies at every rung whose beta is
    at least cluster_beta_min: a cluster of sites where the two differ,
    grown along the couplings from a random one of them, is swapped between
    them, which keeps their total energy. It is skipped where the copies
    are equal or differ in more than half the sites. The default
    cluster_beta_min is the beta of rung R // 2, so that the colder half of
    the ladder has the moves: at hot rungs the differing sites of sparse
    graphs in three or more dimensions percolate and the move does little.
    It helps most on sparse graphs (2D and 3D lattices, random graphs of low
    degree). Readers without a copy read copy 0, but for round_trips (both
    copies) and best_energy / best_spins (over both copies)."""

    _release = staticmethod(lib.kv_replicas_free)

    def __init__(self, ising, betas=None, *, count=None, beta_min=None, beta_max=None, seed=0, rule="heat-bath",
                 houdayer=False, cluster_beta_min=None):
        seed = u64(seed, "seed")
        code = rule_code(rule)
        geometric = (count, beta_min, beta_max)
        if cluster_beta_min is not None and not houdayer:
            raise KelvarinError("cluster_beta_min applies to houdayer=True runs only")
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
        if houdayer:
            # The plain run checked the ladder (and made a geometric one): the paired run takes its rungs.
            try:
                ladder = [lib.kv_replicas_beta(pointer, k) for k in range(lib.kv_replicas_count(pointer))]
            finally:
                lib.kv_replicas_free(pointer)
            threshold = ladder[len(ladder) // 2] if cluster_beta_min is None else real(cluster_beta_min,
                                                                                       "cluster_beta_min")
            pointer = lib.kv_replicas_new_paired(ising.ptr, (ctypes.c_double * len(ladder))(*ladder), len(ladder),
                                                 seed, threshold)
        super().__init__(pointer)
        lib.kv_replicas_set_rule(pointer, code)

    @property
    def rule(self):
        """"heat-bath" or "metropolis": how the sweeps update a spin."""
        return RULES[lib.kv_replicas_rule(self.ptr)]

    def save(self, path):
        """Writes the run's whole state to a checkpoint file: model, ladder,
        update rule, every replica's spins and random generator, which replica holds which
        rung, swap tallies, round trips, the exchange generator, rounds and
        the best seen (with houdayer=True the second copy's too, and the
        cluster moves' generator and tallies). ReplicaExchange.load(path), in this process or another,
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
        call, each holding the value at every rung at the end of that round;
        for a houdayer=True run a PairRecord (energies, magnetizations,
        overlaps), each round's energies and magnetizations a list per copy,
        its overlaps the copies' q at every rung.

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
        if self.copies == 2:
            return self._record_pair(rounds, limit, stop, clear, work)
        size = rounds * R
        energies, magnetizations = (ctypes.c_double * size)(), (ctypes.c_double * size)()
        done = run(energies, magnetizations, size) - before
        return ([energies[r * R:(r + 1) * R] for r in range(done)],
                [magnetizations[r * R:(r + 1) * R] for r in range(done)])

    def _record_pair(self, rounds, limit, stop, clear, work):
        """run(record=True) of a paired run: one round per library call, so
        that the second copy and the overlaps are read after every round."""
        ptr, R = self.ptr, self.count
        row = ctypes.c_double * R
        energies, magnetizations, overlaps = [], [], []

        def steps():
            e, m = row(), row()
            for _ in range(rounds):
                before = lib.kv_replicas_rounds(ptr)
                if lib.kv_replicas_run(ptr, 1, e, m, R) == before:
                    break  # stopped
                energies.append([e[:], [lib.kv_replicas_copy_energy(ptr, 1, k) for k in range(R)]])
                magnetizations.append([m[:], [lib.kv_replicas_copy_magnetization(ptr, 1, k) for k in range(R)]])
                overlaps.append([lib.kv_replicas_pair_overlap(ptr, k) for k in range(R)])
            return len(energies)

        with _steer.Deadline(limit, stop, clear):
            _steer.call(stop, clear, steps, (), work)
        return PairRecord(energies, magnetizations, overlaps)

    @property
    def copies(self):
        """2 for a houdayer=True run, else 1."""
        return lib.kv_replicas_copies(self.ptr)

    def _copy(self, c):
        c = u32(c, "copy")
        if c >= self.copies:
            raise KelvarinError(f"copy {c} does not exist; the run has {self.copies}")
        return c

    def copy_energies(self, c):
        """Energy at every rung of copy c (0 or 1)."""
        c, ptr = self._copy(c), self.ptr
        return [lib.kv_replicas_copy_energy(ptr, c, k) for k in range(self.count)]

    def copy_magnetizations(self, c):
        """Mean spin at every rung of copy c."""
        c, ptr = self._copy(c), self.ptr
        return [lib.kv_replicas_copy_magnetization(ptr, c, k) for k in range(self.count)]

    def copy_labels(self, c):
        """Which replica of copy c holds every rung."""
        c, ptr = self._copy(c), self.ptr
        return [lib.kv_replicas_copy_label(ptr, c, k) for k in range(self.count)]

    def copy_spins(self, c, k):
        """The spins at rung k of copy c as a list of -1/+1."""
        c, k = self._copy(c), self._rung(k)
        n = self.n
        out = (ctypes.c_int8 * n)()
        if not lib.kv_replicas_copy_spins(self.ptr, c, k, out, n):
            raise KelvarinError(f"the spins at rung {k} of copy {c} could not be read")
        return list(out)

    @property
    def overlaps(self):
        """q = (1/n) sum_i a_i b_i of the two copies at every rung (None where
        there are no spins); a houdayer=True run only."""
        self._copy(1)
        ptr = self.ptr
        return [nan_to_none(lib.kv_replicas_pair_overlap(ptr, k)) for k in range(self.count)]

    @property
    def cluster_beta_min(self):
        """The beta from which cluster moves are made; inf without them."""
        return lib.kv_replicas_cluster_beta_min(self.ptr)

    @property
    def cluster_moves(self):
        """Cluster moves made at every rung."""
        ptr = self.ptr
        return [lib.kv_replicas_cluster_moves(ptr, k) for k in range(self.count)]

    @property
    def cluster_sizes(self):
        """Mean sites swapped by the cluster moves at every rung; None before any."""
        ptr = self.ptr
        return [nan_to_none(lib.kv_replicas_cluster_size(ptr, k)) for k in range(self.count)]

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


ReplicaRecord = namedtuple("ReplicaRecord", "energies magnetizations overlaps pairs")

# run(record=True) of a houdayer=True run: energies and magnetizations are
# rounds x 2 x R (copy 0, then copy 1), overlaps rounds x R, the two copies'
# q at every rung after every round.
PairRecord = namedtuple("PairRecord", "energies magnetizations overlaps")

# Spin updates a run makes between two looks at a stop request (a Ctrl-C or a
# time limit): milliseconds of work, so that a stop comes soon.
_STEP = 1 << 20

# Below this many spin updates per run and step, handing the runs to threads
# costs more than it gains: they step in turn on one thread.
_THREADED = 1 << 14


class ReplicaRuns:
    """runs independent replica-exchange runs of one Ising model on one
    ladder: run r is the ReplicaExchange(ising, betas, count=count,
    beta_min=beta_min, beta_max=beta_max, seed=seed + r, rule=rule) one would make alone
    (the seed wraps at 2^64). They advance together, so that every run has
    run the same rounds, and the overlap q = (1/n) sum_i a_i b_i of two runs
    at a rung (see overlap) compares configurations of equal age.

    runs[r] is run r, a ReplicaExchange with all its readers; pairs lists the
    pairs of runs (a, b), a < b, in the order of the overlaps: (0, 1) alone
    for two runs. close() or a with-block frees every run."""

    def __init__(self, ising, betas=None, *, runs=2, count=None, beta_min=None, beta_max=None, seed=0,
                 rule="heat-bath"):
        runs = integer(runs, "runs", 1, 1 << 16)
        seed = u64(seed, "seed")
        if betas is not None:
            betas = _ladder(betas)  # once: betas may be an iterator
        self.seeds = tuple((seed + r) & U64_MAX for r in range(runs))
        self._runs = []
        try:
            for s in self.seeds:
                self._runs.append(ReplicaExchange(ising, betas, count=count, beta_min=beta_min, beta_max=beta_max,
                                                  seed=s, rule=rule))
        except BaseException:
            self.close()
            raise

    def close(self):
        for run in self._runs:
            run.close()

    @property
    def closed(self):
        return any(run.closed for run in self._runs)

    def __enter__(self):
        self._ptrs()  # refuse a closed set at the door
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __len__(self):
        return len(self._runs)

    def __getitem__(self, r):
        return self._runs[r]

    def __iter__(self):
        return iter(self._runs)

    @property
    def pairs(self):
        """The pairs of runs (a, b), a < b, in the order of the overlaps."""
        return _pairs(len(self._runs))

    @property
    def runs(self):
        """The runs, as a tuple of ReplicaExchange."""
        return tuple(self._runs)

    def _ptrs(self):
        return [run.ptr for run in self._runs]

    @property
    def count(self):
        """Number of rungs R of every run."""
        return self._runs[0].count

    @property
    def n(self):
        return self._runs[0].n

    @property
    def betas(self):
        return self._runs[0].betas

    @property
    def rounds(self):
        """Rounds every run has run."""
        return self._runs[0].rounds

    @property
    def energies(self):
        """Energy at every rung, one list per run."""
        return [run.energies for run in self._runs]

    @property
    def magnetizations(self):
        """Mean spin at every rung, one list per run."""
        return [run.magnetizations for run in self._runs]

    @property
    def overlaps(self):
        """q at every rung now, one list per pair of runs (in pairs order)."""
        return [[overlap(self._runs[a], self._runs[b], k) for k in range(self.count)] for a, b in self.pairs]

    def run(self, rounds=1, record=False, workers=1, time_limit=None):
        """Runs rounds rounds of every run, on workers threads (the runs of
        a large enough model are shared out among them; the results are
        those of the runs in turn, bit for bit). Returns the total of rounds
        so far or, with record=True, a ReplicaRecord of this call's rounds:

        energies, magnetizations  rounds x runs x R: each run's value at
                    every rung at the end of every round
        overlaps    rounds x len(pairs) x R: q of every pair of runs at every
                    rung at the end of every round, as overlap gives it
        pairs       the pairs (a, b) of the overlaps

        NumPy float64 arrays when NumPy is present, else nested lists. For
        two runs, overlaps[:, 0, k] is the series of q at rung k.

        time_limit (seconds) ends the call after the round in progress when
        it passes, as a Ctrl-C does (which raises KeyboardInterrupt instead):
        every run has then run the same rounds, the total says how many, and
        the recording holds those rounds only. Without record a stop is
        looked for every million or so spin updates of each run."""
        ptrs = self._ptrs()
        rounds = u32(rounds, "rounds")
        if rounds == 0:
            raise KelvarinError("run needs at least one round")
        workers = integer(workers, "workers", 1, 1 << 16)
        limit = _steer.seconds(time_limit)
        R, n = self.count, self.n
        # The overlaps need every round's configurations: recorded runs step one round at a time.
        step = 1 if record else max(1, min(rounds, _STEP // max(R * n, 1)))
        threaded = workers > 1 and len(ptrs) > 1 and step * R * n >= _THREADED
        stopping = threading.Event()
        if record:
            # Each run's rounds x R energies and magnetizations, and rounds x
            # pairs x R overlaps, flat; a round's values go to its row.
            pairs = self.pairs
            handle_pairs = [(ptrs[a], ptrs[b]) for a, b in pairs]
            row, width = ctypes.c_double * R, len(pairs) * R
            series = [((ctypes.c_double * (rounds * R))(), (ctypes.c_double * (rounds * R))()) for _ in ptrs]
            overlaps = (ctypes.c_double * (rounds * width))()

        def advance(r, s, done):
            if record:
                offset = done * R * ctypes.sizeof(ctypes.c_double)
                energies, magnetizations = (row.from_buffer(values, offset) for values in series[r])
                lib.kv_replicas_run(ptrs[r], s, energies, magnetizations, R)
            else:
                lib.kv_replicas_run(ptrs[r], s, None, None, 0)

        def work():
            # Runs whole steps of every run until done or asked to stop, so
            # that the runs never differ in rounds.
            done = 0
            pool = concurrent.futures.ThreadPoolExecutor(min(workers, len(ptrs))) if threaded else None
            try:
                while done < rounds and not stopping.is_set():
                    s = min(step, rounds - done)
                    if pool is None:
                        for r in range(len(ptrs)):
                            advance(r, s, done)
                    else:
                        for future in [pool.submit(advance, r, s, done) for r in range(len(ptrs))]:
                            future.result()
                    if record:
                        overlaps[done * width:(done + 1) * width] = [
                            lib.kv_replicas_overlap(a, b, k) for a, b in handle_pairs for k in range(R)]
                    done += s
            finally:
                if pool is not None:
                    pool.shutdown(wait=True)
            return done

        with _steer.Deadline(limit, stopping.set, stopping.clear):
            done = _steer.call(stopping.set, stopping.clear, work, (), rounds * R * n * len(ptrs))
        if not record:
            return self.rounds
        return ReplicaRecord(*_recording(series, overlaps, done, len(pairs), R), pairs)


def _pairs(runs):
    return tuple((a, b) for a in range(runs) for b in range(a + 1, runs))


def _recording(series, overlaps, rounds, pairs, R):
    """The first rounds rows of the runs' flat series and of the flat
    overlaps as rounds x runs x R and rounds x pairs x R arrays (nested lists
    without NumPy)."""
    if numpy is not None:
        def rows(values, width):
            return numpy.frombuffer(values, count=rounds * width).reshape(rounds, width // R, R)

        def by_run(k):
            return numpy.concatenate([rows(run[k], R) for run in series], axis=1)
        return by_run(0), by_run(1), rows(overlaps, pairs * R).copy()
    def by_run(k):
        return [[run[k][t * R:(t + 1) * R] for run in series] for t in range(rounds)]
    return by_run(0), by_run(1), [[overlaps[(t * pairs + p) * R:(t * pairs + p + 1) * R] for p in range(pairs)]
                                  for t in range(rounds)]


def replica_runs(ising, rounds, betas=None, *, runs=2, count=None, beta_min=None, beta_max=None, seed=0,
                 workers=1, executor=None, rule="heat-bath"):
    """The ReplicaRecord of rounds rounds of fresh runs: what
    ReplicaRuns(ising, betas, runs=runs, ..., seed=seed).run(rounds,
    record=True, workers=workers) returns, made in one call.

    With executor (concurrent.futures-like, e.g. a process pool), each run is
    one task, which builds its run from the model's columns and sends back
    its series and every round's configurations, packed eight spins to a
    byte (rounds x R x n / 8 bytes a run); the overlaps are taken from those
    here, as overlap takes them, so the record is the same bit for bit. A
    Ctrl-C withdraws the tasks not begun (those begun run on, unused) and
    raises KeyboardInterrupt. workers is for threads: on an executor each
    run is its own task. Executors need NumPy."""
    if executor is None:
        with ReplicaRuns(ising, betas, runs=runs, count=count, beta_min=beta_min, beta_max=beta_max,
                         seed=seed, rule=rule) as together:
            return together.run(rounds, record=True, workers=workers)
    if numpy is None:
        raise KelvarinError("replica runs on an executor need NumPy")
    rounds = u32(rounds, "rounds")
    if rounds == 0:
        raise KelvarinError("run needs at least one round")
    runs, seed = integer(runs, "runs", 1, 1 << 16), u64(seed, "seed")
    if betas is not None:
        betas = _ladder(betas)
    ladder = (betas, count, beta_min, beta_max)
    # Run 0 built here refuses a bad ladder with the library's reason before any task is sent.
    with ReplicaExchange(ising, betas, count=count, beta_min=beta_min, beta_max=beta_max, seed=seed,
                         rule=rule) as first:
        R, n = first.count, first.n
    columns = ising._model_columns()
    seeds = [(seed + r) & U64_MAX for r in range(runs)]
    futures = [executor.submit(_remote_run, columns, ladder, s, rounds, rule) for s in seeds]
    parts = _steer.results(futures)
    pairs = _pairs(runs)
    # Bits that differ between two packed configurations: n - 2 * differing is sum_i a_i b_i.
    ones = numpy.array([bin(byte).count("1") for byte in range(256)], dtype=numpy.uint8)
    overlaps = numpy.empty((rounds, len(pairs), R))
    for p, (a, b) in enumerate(pairs):
        differing = ones[parts[a][2] ^ parts[b][2]].sum(axis=2, dtype=numpy.int64)
        overlaps[:, p, :] = (n - 2 * differing) / n
    energies = numpy.stack([part[0] for part in parts], axis=1)
    magnetizations = numpy.stack([part[1] for part in parts], axis=1)
    return ReplicaRecord(energies, magnetizations, overlaps, pairs)


def _remote_run(columns, ladder, seed, rounds, rule="heat-bath"):
    """One executor task: run seed of replica_runs, rebuilt from the model's
    columns; returns its energies and magnetizations (rounds x R) and the
    configurations at every rung after every round, packed (rounds x R x
    n / 8 bytes, spin +1 a set bit). Module-level, so that it pickles by name."""
    betas, count, beta_min, beta_max = ladder
    with Ising._from_columns(*columns) as model, \
            ReplicaExchange(model, betas, count=count, beta_min=beta_min, beta_max=beta_max, seed=seed,
                            rule=rule) as run:
        ptr, R, n = run.ptr, run.count, run.n
        energies, magnetizations = numpy.empty((rounds, R)), numpy.empty((rounds, R))
        packed = numpy.empty((rounds, R, (n + 7) // 8), dtype=numpy.uint8)
        f64p = ctypes.POINTER(ctypes.c_double)
        spins = numpy.empty(n, dtype=numpy.int8)
        spins_p = spins.ctypes.data_as(ctypes.POINTER(ctypes.c_int8))
        for t in range(rounds):
            lib.kv_replicas_run(ptr, 1, energies[t].ctypes.data_as(f64p), magnetizations[t].ctypes.data_as(f64p), R)
            for k in range(R):
                lib.kv_replicas_spins(ptr, k, spins_p, n)
                packed[t, k] = numpy.packbits(spins > 0)
    return energies, magnetizations, packed
