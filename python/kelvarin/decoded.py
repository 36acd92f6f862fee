"""Many reads of a compiled model, each decoded into an answer of the
model's own variables.

Read r anneals the compiled graph from its own seed (seeds[r], the rule of
the plain sample sets) and is then judged as an answer: its values, how far
each constraint is from holding, its objective in the model's sense, its
feasibility and soft cost. A read depends on its seed alone, so a set is the
same however many threads or processes ran it."""

import concurrent.futures
import ctypes
import math
import time
from collections import namedtuple

from . import sampleset
from ._handle import integer, real, u32
from ._native import KelvarinError, lib

try:
    import numpy
except ImportError:
    numpy = None

NO_VALUE = -(1 << 63)

# One broken constraint of a read: its index, name, how far it is from
# holding, and whether it is hard.
ReadViolation = namedtuple("ReadViolation", "constraint name amount hard")
# One read: values by variable name (None for a variable whose spins spell
# no value), objective in the model's sense (None unless every variable has
# a value), feasibility, soft cost, broken constraints, the variables without
# a value, the compiled energy, the seed and how many reads gave it.
DecodedRead = namedtuple("DecodedRead",
                         "values objective feasible soft_cost violations undecoded energy seed num_occurrences")
# One value of a penalty sweep: the share of feasible reads, and the best
# feasible objective (None when no read was feasible).
PenaltyPoint = namedtuple("PenaltyPoint", "penalty feasible_fraction best_objective caveats")


def _pointer(array, ctype):
    return array.ctypes.data_as(ctypes.POINTER(ctype))


def _deadline_reads(ising, seeds, params, workers, executor, deadline):
    """Runs the reads of seeds in chunks on threads or an executor, starting
    no chunk after the deadline (time.monotonic(), or None). Returns the
    samples and energies of the first reads that ran: a chunk begun always
    finishes, and chunks start in order, so those are always a prefix."""
    count, n = len(seeds), ising.n
    samples = numpy.empty((count, n), dtype=numpy.int8)
    energies = numpy.empty(count, dtype=numpy.float64)
    if count == 0:
        return samples, energies
    # Small chunks when a deadline may cut the reads short, so that little
    # runs past it; otherwise as the plain sample sets chunk.
    parts = workers * 16 if deadline is not None or executor is None else workers
    chunks = sampleset._chunks(count, max(parts, 1))
    done = [False] * len(chunks)

    def local(k):
        if deadline is not None and time.monotonic() > deadline:
            return
        c = chunks[k]
        sampleset._run(ising.ptr, "anneal", seeds[c], params, samples[c], energies[c])
        done[k] = True

    if executor is not None:
        columns = ising._model_columns()
        # A wall-clock deadline, since the executor's workers keep their own clocks.
        wall = None if deadline is None else time.time() + (deadline - time.monotonic())
        futures = [executor.submit(_remote_chunk, columns, seeds[c], params, wall) for c in chunks]
        for k, (c, future) in enumerate(zip(chunks, futures)):
            result = future.result()
            if result is not None:
                samples[c], energies[c] = result
                done[k] = True
    elif workers == 1:
        for k in range(len(chunks)):
            local(k)
    else:
        with concurrent.futures.ThreadPoolExecutor(min(workers, len(chunks))) as pool:
            for future in [pool.submit(local, k) for k in range(len(chunks))]:
                future.result()
    ran = 0
    for k, c in enumerate(chunks):
        if not done[k]:
            break
        ran = c.stop
    return samples[:ran], energies[:ran]


def _remote_chunk(columns, seeds, params, wall_deadline):
    """One executor task: nothing when it starts after the deadline."""
    if wall_deadline is not None and time.time() > wall_deadline:
        return None
    return sampleset._remote_reads(columns, "anneal", seeds, params)


def sample(model, num_reads=10, rungs=0, sweeps=0, beta_range="auto", seed=None, workers=1, executor=None,
           time_limit=None):
    """See Model.sample."""
    from .ising import Ising
    if numpy is None:
        raise KelvarinError("sampling many reads needs NumPy")
    num_reads, rungs, sweeps = u32(num_reads, "num_reads"), u32(rungs, "rungs"), u32(sweeps, "sweeps")
    workers = integer(workers, "workers", 1, 1 << 16)
    rungs, sweeps = rungs or 120, sweeps or 40
    if rungs < 2:
        raise KelvarinError(f"the ladder needs at least 2 rungs, not {rungs}")
    deadline = None
    if time_limit is not None:
        limit = real(time_limit, "time_limit")
        if not limit >= 0:
            raise KelvarinError(f"time_limit must be a number of seconds >= 0, not {time_limit!r}")
        deadline = time.monotonic() + limit
    model._require_compiled("sampling it")
    lo, hi = model._ladder_ends(beta_range, 0.0, 0.0)
    lo, hi = lo or 0.05, hi or 8.0
    if not 0.0 < lo < hi < math.inf:
        raise KelvarinError(f"the ladder needs 0 < beta_min < beta_max, both finite, not ({lo!r}, {hi!r})")
    ptr = model.ptr
    pointer = lib.kv_model_sim(ptr, 0, 1.0)
    if not pointer:
        raise KelvarinError(model.error_text() or "the model is not compiled")
    ising = Ising._adopt(pointer)
    with ising:
        seeds = sampleset.read_seeds(seed, num_reads)
        params = (rungs, sweeps, lo, hi)
        samples, energies = _deadline_reads(ising, seeds, params, workers, executor, deadline)
    seeds = seeds[:len(energies)]
    info = {"rungs": rungs, "sweeps": sweeps, "beta_range": [lo, hi], "sense": model.sense,
            "reads_requested": num_reads}
    return DecodedSampleSet._judge(model, samples, energies, seeds, info)


class DecodedSampleSet:
    """Reads of a compiled model, decoded: per read the values (reads x
    variables, int64, NO_VALUE for a variable without a value), how far each
    constraint is from holding (reads x constraints, float64: 0 holds, NaN
    not judged), the objective in the model's sense (NaN when a variable has
    no value), feasibility, soft cost, the compiled energy and the seed;
    num_occurrences counts identical assignments after aggregate().

    first is the best read: the feasible one of best objective (lowest
    objective plus soft cost when minimising, highest objective minus soft
    cost when maximising), or the read of lowest energy when none is
    feasible; the earliest of equal ones."""

    def __init__(self, names, constraint_names, hard, values, amounts, objectives, feasible, soft_costs, energies,
                 seeds, num_occurrences=None, info=None):
        self.names = list(names)
        self.constraint_names = list(constraint_names)
        self.hard = numpy.asarray(hard, dtype=bool)
        self.values = numpy.asarray(values, dtype=numpy.int64).reshape(len(energies), len(self.names))
        self.amounts = numpy.asarray(amounts, dtype=numpy.float64).reshape(len(energies), len(self.constraint_names))
        self.objectives = numpy.asarray(objectives, dtype=numpy.float64)
        self.feasible = numpy.asarray(feasible, dtype=bool)
        self.soft_costs = numpy.asarray(soft_costs, dtype=numpy.float64)
        self.energies = numpy.asarray(energies, dtype=numpy.float64)
        self.seeds = numpy.asarray(seeds, dtype=numpy.uint64)
        if num_occurrences is None:
            num_occurrences = numpy.ones(len(self.energies), dtype=numpy.int64)
        self.num_occurrences = numpy.asarray(num_occurrences, dtype=numpy.int64)
        self.info = dict(info or {})

    @classmethod
    def _judge(cls, model, samples, energies, seeds, info):
        ptr, reads = model.ptr, len(energies)
        n = samples.shape[1]
        names, constraint_names = model.names, model.constraint_names
        v, c = len(names), len(constraint_names)
        values = numpy.empty((reads, v), dtype=numpy.int64)
        amounts = numpy.empty((reads, c), dtype=numpy.float64)
        objectives = numpy.empty(reads, dtype=numpy.float64)
        feasible = numpy.empty(reads, dtype=numpy.int32)
        soft_costs = numpy.empty(reads, dtype=numpy.float64)
        samples = numpy.ascontiguousarray(samples, dtype=numpy.int8)
        if reads and lib.kv_model_decode_reads(ptr, reads, _pointer(samples, ctypes.c_int8), n, v, c,
                                               _pointer(values, ctypes.c_int64), _pointer(amounts, ctypes.c_double),
                                               _pointer(objectives, ctypes.c_double),
                                               _pointer(feasible, ctypes.c_int32),
                                               _pointer(soft_costs, ctypes.c_double)) != reads:
            raise KelvarinError(model.error_text())
        hard = [lib.kv_model_constraint_hard(ptr, k) == 1 for k in range(c)]
        return cls(names, constraint_names, hard, values, amounts, objectives, feasible, soft_costs, energies, seeds,
                   info=info)

    def __len__(self):
        return len(self.energies)

    def __iter__(self):
        for r in range(len(self)):
            yield self._read(r)

    def __getitem__(self, r):
        if not -len(self) <= r < len(self):
            raise IndexError(f"read {r} of {len(self)}")
        return self._read(r % len(self))

    def _read(self, r):
        row = self.values[r]
        values = {name: (None if x == NO_VALUE else int(x)) for name, x in zip(self.names, row)}
        undecoded = [name for name, x in zip(self.names, row) if x == NO_VALUE]
        violations = [ReadViolation(k, self.constraint_names[k], float(a), bool(self.hard[k]))
                      for k, a in enumerate(self.amounts[r]) if a > 0]
        objective = float(self.objectives[r])
        return DecodedRead(values, None if math.isnan(objective) else objective, bool(self.feasible[r]),
                           float(self.soft_costs[r]), violations, undecoded, float(self.energies[r]),
                           int(self.seeds[r]), int(self.num_occurrences[r]))

    @property
    def maximise(self):
        return self.info.get("sense") == "maximise"

    def _cost(self):
        """What a better read has less of: the objective in minimise form plus the soft cost."""
        sign = -1.0 if self.maximise else 1.0
        return sign * self.objectives + self.soft_costs

    @property
    def first(self):
        """The best read (see the class)."""
        if len(self) == 0:
            raise KelvarinError("an empty sample set has no first read")
        feasible = numpy.flatnonzero(self.feasible)
        if len(feasible):
            cost = self._cost()[feasible]
            return self._read(int(feasible[int(numpy.argmin(cost))]))  # argmin returns the first minimum
        return self._read(int(numpy.argmin(self.energies)))

    @property
    def feasible_fraction(self):
        """The share of reads (counted with their occurrences) that are feasible."""
        total = int(self.num_occurrences.sum())
        return float(self.num_occurrences[self.feasible].sum()) / total if total else 0.0

    def _subset(self, rows):
        return DecodedSampleSet(self.names, self.constraint_names, self.hard, self.values[rows], self.amounts[rows],
                                self.objectives[rows], self.feasible[rows], self.soft_costs[rows],
                                self.energies[rows], self.seeds[rows], self.num_occurrences[rows], self.info)

    def feasible_only(self):
        """The feasible reads, in read order."""
        return self._subset(numpy.flatnonzero(self.feasible))

    def aggregate(self):
        """Distinct assignments in order of first appearance, each with the
        data of its first read and how many reads gave it. Reads with a
        variable without a value are told apart by the values they have."""
        if len(self) == 0:
            return self._subset(slice(0, 0))
        _, first, inverse = numpy.unique(self.values, axis=0, return_index=True, return_inverse=True)
        counts = numpy.bincount(inverse.reshape(-1), weights=self.num_occurrences, minlength=len(first))
        order = numpy.argsort(first, kind="stable")
        rows = first[order]
        subset = self._subset(rows)
        subset.num_occurrences = counts[order].astype(numpy.int64)
        return subset

    def to_dict(self):
        """Plain lists, numbers and strings, ready for json.dumps (NaN for
        values not judged, as json.dumps writes it)."""
        return {"names": self.names, "constraint_names": self.constraint_names, "hard": self.hard.tolist(),
                "values": self.values.tolist(), "amounts": self.amounts.tolist(),
                "objectives": self.objectives.tolist(), "feasible": self.feasible.tolist(),
                "soft_costs": self.soft_costs.tolist(), "energies": self.energies.tolist(),
                "seeds": self.seeds.tolist(), "num_occurrences": self.num_occurrences.tolist(), "info": self.info}

    def __repr__(self):
        feasible = int(self.feasible.sum())
        best = ""
        if feasible:
            best = f", best objective {self.first.objective!r}"
        return f"DecodedSampleSet({len(self)} reads, {feasible} feasible{best})"


def sweep_penalty(model, penalties, num_reads=20, seed=0, **sample_args):
    """See Model.sweep_penalty."""
    points = []
    for p in penalties:
        model.penalty = p
        caveats = model.compile()
        reads = sample(model, num_reads=num_reads, seed=seed, **sample_args)
        best = reads.first if reads.feasible.any() else None
        points.append(PenaltyPoint(float(p), reads.feasible_fraction, None if best is None else best.objective,
                                   caveats))
    return points
