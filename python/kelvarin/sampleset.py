"""Many independent reads of one model, and the set of samples they give.

Read r is a fresh chain seeded with seeds[r]: a random start drawn from that
seed, then annealing along the ladder (or one tabu search). A read therefore
depends on its seed alone, so a set is identical whichever threads, processes
or machines ran its reads."""

import concurrent.futures
import ctypes
import math
import secrets
import sys
import threading
from collections import namedtuple

from . import _steer
from ._handle import RULES, build_sim, integer, real, rule_code, u32, u64
from ._native import KelvarinError, last_error, lib

try:
    import numpy
except ImportError:
    numpy = None

Read = namedtuple("Read", "sample energy seed num_occurrences")

VARTYPES = ("SPIN", "BINARY")
SENSES = ("minimise", "maximise")

METHODS = ("anneal", "tabu")


def default_beta_range(model):
    """The annealing range (beta_min, beta_max) read from the coefficients:
    beta_min = ln 2 / dE_max, so that the hottest rung accepts the costliest
    possible flip (dE_max = 2 max_i (|h_i| + sum_j |J_ij|)) about half the
    time, and beta_max = ln 100 / dE_min, so that the coldest accepts the
    cheapest (dE_min = 2 times the smallest non-zero |h_i| or |J_ij|) about
    1% of the time. Scaling every coefficient by c divides both by c.

    A model whose coefficients are all zero samples the same at every beta;
    it gets (1.0, 2.0)."""
    lo, hi = ctypes.c_double(), ctypes.c_double()
    if lib.kv_beta_range(model.ptr, ctypes.byref(lo), ctypes.byref(hi)):
        return lo.value, hi.value
    if _all_zero(model):
        return 1.0, 2.0
    raise KelvarinError(f"{last_error()}; pass beta_range=(beta_min, beta_max)")


def _all_zero(model):
    # The bound -sum|h| - sum|J| is 0 exactly when every coefficient is.
    return lib.kv_bound_decoupled(model.ptr) == 0.0


def read_seeds(seed, count):
    """The seeds of count reads, by the library's rule (kv_read_seeds: read r
    gets splitmix64 of seed + (r + 1) * 0x9E3779B97F4A7C15), so nearby seeds
    give unrelated reads and the tool's --reads draws the same ones.
    seed=None draws one from the system."""
    seed = secrets.randbits(64) if seed is None else u64(seed, "seed")
    seeds = numpy.empty(count, dtype=numpy.uint64)
    lib.kv_read_seeds(seed, 0, count, seeds.ctypes.data_as(ctypes.POINTER(ctypes.c_uint64)))
    return seeds


def _run(ptr, method, seeds, params, samples, energies, starts=None):
    """Fills samples and energies (views of the caller's arrays) with the
    reads of seeds on the handle ptr, from starts (int8 spins, one row for
    every read or a row per read) when given; the library call runs
    without the GIL, and a read that cannot run raises with the library's
    reason."""
    reads = len(seeds)
    seeds_p = seeds.ctypes.data_as(ctypes.POINTER(ctypes.c_uint64))
    samples_p = samples.ctypes.data_as(ctypes.POINTER(ctypes.c_int8))
    energies_p = energies.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    starts_p = None if starts is None else starts.ctypes.data_as(ctypes.POINTER(ctypes.c_int8))
    if method == "anneal":
        rungs, sweeps, lo, hi = params
        if starts is not None:
            return lib.kv_anneal_reads_from(ptr, reads, seeds_p, starts_p, len(starts), rungs, sweeps, lo, hi,
                                            samples_p, energies_p)
        return lib.kv_anneal_reads(ptr, reads, seeds_p, rungs, sweeps, lo, hi, samples_p, energies_p)
    iterations, tenure, restart_after, multistart = params
    if multistart:
        return lib.kv_tabu_multistart_reads(ptr, reads, seeds_p, iterations, tenure, restart_after, samples_p,
                                            energies_p)
    if starts is not None:
        return lib.kv_tabu_reads_from(ptr, reads, seeds_p, starts_p, len(starts), iterations, tenure, restart_after,
                                      samples_p, energies_p)
    return lib.kv_tabu_reads(ptr, reads, seeds_p, iterations, tenure, restart_after, samples_p, energies_p)


def _remote_reads(columns, method, seeds, params, starts=None, rule="heat-bath"):
    """One executor task: rebuilds the model from its columns, with the
    update rule of the reads, and runs the reads of seeds. Module-level, so
    that it pickles by name."""
    n, bias_i, bias_h, i, j, J = columns
    ptr = build_sim(n, bias_i, bias_h, i, j, J, 0, 1.0)
    try:
        lib.kv_set_rule(ptr, rule_code(rule))
        samples = numpy.empty((len(seeds), n), dtype=numpy.int8)
        energies = numpy.empty(len(seeds), dtype=numpy.float64)
        _run(ptr, method, seeds, params, samples, energies, starts)
    finally:
        lib.kv_free(ptr)
    return samples, energies


def _chunks(num_reads, parts):
    step = max(1, -(-num_reads // parts))
    return [slice(start, min(start + step, num_reads)) for start in range(0, num_reads, step)]


INTERRUPTS = ("return", "raise")


class _Watch:
    """An account of reads as they end: a bar (tqdm when installed, else one
    line on standard error) and the caller's on_read(read, energy)."""

    def __init__(self, total, progress, on_read):
        self.total, self.on_read = total, on_read
        self.count, self.best = 0, math.inf
        self.bar, self.line = None, False
        if progress:
            try:
                import tqdm
                self.bar = tqdm.tqdm(total=total, unit="read", desc="reads")
            except ImportError:
                self.line = True

    def ended(self, reads, energies, offset):
        for r in reads:
            energy = float(energies[r]) + offset
            self.count += 1
            self.best = min(self.best, energy)
            if self.on_read is not None:
                self.on_read(r, energy)
        if self.bar is not None:
            self.bar.update(len(reads))
            self.bar.set_postfix(best=self.best, refresh=False)
        elif self.line:
            sys.stderr.write(f"\rreads {self.count}/{self.total}  best {self.best!r} ")
            sys.stderr.flush()

    def close(self):
        if self.bar is not None:
            self.bar.close()
        elif self.line and self.count:
            sys.stderr.write("\n")


def _starts(model, states, num_reads):
    """The initial states as int8 spins, one row or one per read, checked."""
    n, binary = model.n, model.vartype == "BINARY"
    try:
        rows = numpy.asarray(states)
    except (TypeError, ValueError) as e:
        raise KelvarinError(f"initial_states must be an array of states: {e}") from None
    if rows.ndim == 1:
        rows = rows.reshape(1, -1)
    if rows.ndim != 2 or rows.shape[1] != n or rows.shape[0] not in (1, num_reads):
        raise KelvarinError(f"initial_states must be one state of {n} values or {num_reads} of them "
                            f"(one per read), not an array of shape {numpy.shape(states)}")
    allowed = (0, 1) if binary else (-1, 1)
    bad = ~numpy.isin(rows, allowed)
    if bad.any():
        r, k = (int(x) for x in numpy.argwhere(bad)[0])
        raise KelvarinError(f"initial state {r} gives variable {k} the value {rows[r, k]!r}; "
                            f"the model's variables take {allowed[0]} or {allowed[1]}")
    spins = rows.astype(numpy.int8)
    if binary:
        spins = (2 * spins - 1).astype(numpy.int8)
    return numpy.ascontiguousarray(spins)


def sample(model, num_reads=10, num_sweeps=1000, beta_range=None, seed=None, method="anneal", workers=1,
           executor=None, on_interrupt="return", time_limit=None, initial_states=None, progress=False,
           on_read=None, target=None, rule=None, multistart=False):
    """See Ising.sample."""
    if numpy is None:
        raise KelvarinError("sampling many reads needs NumPy")
    if on_interrupt not in INTERRUPTS:
        raise KelvarinError(f"on_interrupt is 'return' or 'raise', not {on_interrupt!r}")
    if time_limit is not None:
        time_limit = real(time_limit, "time_limit")
        if not 0.0 <= time_limit < math.inf:
            raise KelvarinError(f"time_limit must be a number of seconds >= 0, not {time_limit!r}")
    num_reads, num_sweeps = u32(num_reads, "num_reads"), u32(num_sweeps, "num_sweeps")
    workers = integer(workers, "workers", 1, 1 << 16)
    if method not in METHODS:
        raise KelvarinError(f"unknown method {method!r}; use {' or '.join(map(repr, METHODS))}")
    if method == "anneal":
        if multistart:
            raise KelvarinError("multistart is a tabu search's, not annealing's")
        if num_sweeps < 2:
            raise KelvarinError(f"annealing needs num_sweeps >= 2 (one sweep per rung), not {num_sweeps}")
        if beta_range is None:
            lo, hi = default_beta_range(model)
        else:
            try:
                lo, hi = beta_range
            except (TypeError, ValueError):
                raise KelvarinError(f"beta_range must be a pair (beta_min, beta_max), not {beta_range!r}") from None
            lo, hi = real(lo, "beta_min"), real(hi, "beta_max")
            if not (0.0 < lo < hi and math.isfinite(hi)):
                raise KelvarinError(f"beta_range needs 0 < beta_min < beta_max, finite, not ({lo!r}, {hi!r})")
        params = (num_sweeps, 1, lo, hi)
        rule = model.rule if rule is None else RULES[rule_code(rule)]
        info = {"method": method, "num_sweeps": num_sweeps, "beta_range": [lo, hi], "rule": rule}
    else:
        if beta_range is not None:
            raise KelvarinError("tabu search takes no beta_range")
        if rule is not None:
            raise KelvarinError("tabu search takes no rule")
        if multistart and initial_states is not None:
            raise KelvarinError("a multistart tabu search takes no initial_states")
        params = (num_sweeps, 0, 0, bool(multistart))
        info = {"method": method, "iterations": num_sweeps}
        if multistart:
            info["multistart"] = True
    if target is not None:
        target = real(target, "target")
        if math.isnan(target):
            raise KelvarinError("target must be an energy, not NaN")
    if on_read is not None and not callable(on_read):
        raise KelvarinError(f"on_read must be callable, not {on_read!r}")
    watch = None
    if (progress or on_read is not None) and executor is None:
        watch = _Watch(num_reads, progress, on_read)
    starts = None
    if initial_states is not None:
        starts = _starts(model, initial_states, num_reads)
        info["initial_states"] = len(starts)

    def starts_of(c):
        # The rows of chunk c's reads: the one shared row, or theirs.
        return starts if starts is None or len(starts) == 1 else starts[c]

    seeds = read_seeds(seed, num_reads)
    n = model.n
    samples = numpy.empty((num_reads, n), dtype=numpy.int8)
    energies = numpy.empty(num_reads, dtype=numpy.float64)
    # Which reads ran to the end: all of them unless a Ctrl-C stopped the set
    # (each read a chunk completed before the stop, see _steer).
    done = numpy.zeros(num_reads, dtype=bool)
    runner = model
    if method == "anneal" and rule != model.rule and executor is None:
        # The reads read the rule from the handle they run on: a copy has
        # the rule asked for, and the model's own is left as it was.
        runner = type(model)._from_columns(*model._model_columns())
        runner.rule = rule
    ptr = runner.ptr
    stop, clear = (lambda: lib.kv_stop(ptr)), (lambda: lib.kv_stop_clear(ptr))
    interrupted = False
    met = None  # the first read whose energy meets the target

    def meets(c, ended):
        if target is None:
            return None
        hits = numpy.flatnonzero(energies[c.start:c.start + ended] + model.offset <= target)
        return c.start + int(hits[0]) if len(hits) else None

    # The time limit stops the reads running here through the handle's stop
    # flag, as a Ctrl-C does.
    timer, expired = None, threading.Event()
    if time_limit is not None and executor is None:
        def expire():
            expired.set()
            stop()
        timer = threading.Timer(time_limit, expire)
        timer.daemon = True
        timer.start()
    # Contiguous chunks of reads; the chunking cannot change a read.
    if executor is not None:
        # One chunk per worker: each chunk ships the model to its worker.
        chunks = _chunks(num_reads, workers)
        columns = model._model_columns()
        remote_rule = rule if method == "anneal" else "heat-bath"
        futures = [executor.submit(_remote_reads, columns, method, seeds[c], params, starts_of(c), remote_rule)
                   for c in chunks]
        try:
            if time_limit is not None:
                concurrent.futures.wait(futures, timeout=time_limit)
                if not all(future.done() for future in futures):
                    expired.set()
            for c, future in zip(chunks, futures):
                if expired.is_set() and not future.done():
                    # A task begun elsewhere cannot be stopped: it runs on, unused.
                    future.cancel()
                    continue
                samples[c], energies[c] = future.result()
                done[c] = True
                met = meets(c, c.stop - c.start)
                if met is not None:
                    # Tasks not begun are withdrawn; those begun run on, unused.
                    for later in futures:
                        later.cancel()
                    break
        except KeyboardInterrupt:
            # Tasks not begun are withdrawn; the executor is the caller's.
            interrupted = True
            for future in futures:
                future.cancel()
    elif (workers == 1 or num_reads < 2) and watch is None and target is None:
        count, interrupted = _steer.run(stop, clear, _run, (ptr, method, seeds, params, samples, energies, starts),
                                        num_reads * num_sweeps * model.n)
        done[:count] = True
    else:
        # Sixteen chunks per thread, taken in turn as threads come free: a thread
        # that the machine slows down then holds up only a small last chunk.
        # Watched reads come in small chunks, for a steady account.
        parts = workers * 16 if watch is None and target is None else max(workers * 16, min(num_reads, 256))
        chunks = _chunks(num_reads, parts)
        pool = concurrent.futures.ThreadPoolExecutor(min(workers, len(chunks)))
        futures = [pool.submit(_run, ptr, method, seeds[c], params, samples[c], energies[c], starts_of(c))
                   for c in chunks]
        try:
            for c, future in zip(chunks, futures):
                ended = future.result()
                if watch is not None:
                    watch.ended(range(c.start, c.start + ended), energies, model.offset)
                met = meets(c, ended)
                if met is not None:
                    # Every read before it has ended (chunks are taken in
                    # order); those after it are not needed.
                    stop()
                    _steer.finish(futures)
                    clear()
                    break
        except KeyboardInterrupt:
            interrupted = True
            stop()
            _steer.finish(futures)
            clear()
        finally:
            pool.shutdown(wait=not interrupted)
        for c, future in zip(chunks, futures):
            if future.done() and not future.cancelled() and future.exception() is None:
                done[c.start:c.start + future.result()] = True
    if watch is not None:
        watch.close()
    if timer is not None:
        timer.cancel()
        timer.join()
        if expired.is_set():
            clear()
    if met is not None:
        done[met + 1:] = False
        info.update(stopped="target", reads_requested=num_reads)
        samples, energies, seeds = samples[:met + 1], energies[:met + 1], seeds[:met + 1]
    elif interrupted:
        if on_interrupt == "raise" or not done.any():
            raise KeyboardInterrupt
        info.update(interrupted=True, reads_requested=num_reads)
        samples, energies, seeds = samples[done], energies[done], seeds[done]
    elif expired.is_set() and not done.all():
        if not done.any():
            raise KelvarinError(f"no read finished within the time limit of {time_limit!r} seconds")
        info.update(stopped="time limit", reads_requested=num_reads)
        samples, energies, seeds = samples[done], energies[done], seeds[done]
    return SampleSet(samples, energies, seeds, info=info, offset=model.offset, vartype=model.vartype,
                     sense=model.sense)


class SampleSet:
    """Reads of one model, in the terms of the problem it states:

    samples      reads x n int8: -1/+1 spins, or 0/1 values x = (1 + s) / 2
                 when vartype is "BINARY" (a QUBO, a 0/1 file)
    energies     float64, each read's energy + offset: the problem's own
                 energy in minimise form (a QUBO's x^T Q x + constant, minus
                 the cut of a max-cut graph)
    objectives   float64, the problem's objective in its own sense: the
                 energies, or for a problem that maximises (sense
                 "maximise": a gset graph, whose objectives are its cuts; a
                 maximising OMMX instance) their negation
    spin_energies  float64, the bare Ising energies of the spins, without
                 the offset
    spins        reads x n int8, the -1/+1 spins whatever the vartype
    seeds        uint64, the seed of each read
    num_occurrences  how many reads gave each row after aggregate(), else 1

    offset, vartype and sense are the model's. first, lowest() and
    aggregate() order by energy, lowest first: for a problem that maximises,
    first is the read of the largest objective.

    SampleSet(samples, spin_energies, seeds, ...) takes -1/+1 spins and bare
    energies; offset, vartype and sense default to a plain spin model."""

    def __init__(self, samples, spin_energies, seeds, num_occurrences=None, info=None, offset=0.0, vartype="SPIN",
                 sense="minimise"):
        self.spins = numpy.asarray(samples, dtype=numpy.int8)
        self.spin_energies = numpy.asarray(spin_energies, dtype=numpy.float64)
        self.seeds = numpy.asarray(seeds, dtype=numpy.uint64)
        if num_occurrences is None:
            num_occurrences = numpy.ones(len(self.spin_energies), dtype=numpy.int64)
        self.num_occurrences = numpy.asarray(num_occurrences, dtype=numpy.int64)
        self.info = dict(info or {})
        if vartype not in VARTYPES:
            raise KelvarinError(f"vartype must be SPIN or BINARY, not {vartype!r}")
        if sense not in SENSES:
            raise KelvarinError(f"sense must be 'minimise' or 'maximise', not {sense!r}")
        self.offset, self.vartype, self.sense = real(offset, "offset"), vartype, sense
        rows = len(self.spin_energies)
        if self.spins.ndim != 2 or len(self.spins) != rows or len(self.seeds) != rows \
                or len(self.num_occurrences) != rows:
            raise KelvarinError("samples, energies, seeds and num_occurrences must have one row per read")

    @property
    def samples(self):
        """The reads in the problem's variables: the spins, or 0/1 values for a BINARY model."""
        if self.vartype == "BINARY":
            return ((self.spins + 1) // 2).astype(numpy.int8)
        return self.spins

    @property
    def energies(self):
        return self.spin_energies + self.offset

    @property
    def objectives(self):
        return -self.energies if self.sense == "maximise" else self.energies

    def __len__(self):
        return len(self.spin_energies)

    def __iter__(self):
        samples, energies = self.samples, self.energies
        for r in range(len(self)):
            yield Read(samples[r], float(energies[r]), int(self.seeds[r]), int(self.num_occurrences[r]))

    def _read(self, r):
        sample = self.spins[r] if self.vartype == "SPIN" else ((self.spins[r] + 1) // 2).astype(numpy.int8)
        return Read(sample, float(self.spin_energies[r] + self.offset), int(self.seeds[r]),
                    int(self.num_occurrences[r]))

    @property
    def first(self):
        """The read of lowest energy, the earliest of equal ones (as the
        tool's --reads picks its best)."""
        if len(self) == 0:
            raise KelvarinError("an empty sample set has no first read")
        return self._read(int(numpy.argmin(self.spin_energies)))  # argmin returns the first minimum

    def _subset(self, rows, num_occurrences=None):
        return SampleSet(self.spins[rows], self.spin_energies[rows], self.seeds[rows],
                         self.num_occurrences[rows] if num_occurrences is None else num_occurrences, self.info,
                         self.offset, self.vartype, self.sense)

    def lowest(self, atol=0.0):
        """The reads within atol of the lowest energy, in read order."""
        if len(self) == 0:
            return self._subset(slice(0, 0))
        energies = self.energies
        return self._subset(numpy.flatnonzero(energies <= energies.min() + real(atol, "atol")))

    def aggregate(self):
        """Distinct samples in order of first appearance, each with the energy
        and seed of its first read and how many reads gave it."""
        if len(self) == 0:
            return self._subset(slice(0, 0))
        _, first, inverse = numpy.unique(self.spins, axis=0, return_index=True, return_inverse=True)
        counts = numpy.bincount(inverse.reshape(-1), weights=self.num_occurrences, minlength=len(first))
        order = numpy.argsort(first, kind="stable")
        return self._subset(first[order], counts[order].astype(numpy.int64))

    def to_dict(self):
        """Plain lists, numbers and strings, ready for json.dumps: the samples
        in the problem's variables, the energies in its terms, and what
        from_dict needs to give the same set back."""
        return {"samples": self.samples.tolist(), "energies": self.energies.tolist(),
                "spin_energies": self.spin_energies.tolist(), "objectives": self.objectives.tolist(),
                "seeds": self.seeds.tolist(), "num_occurrences": self.num_occurrences.tolist(),
                "offset": self.offset, "vartype": self.vartype, "sense": self.sense, "info": self.info}

    @classmethod
    def from_dict(cls, data):
        n = len(data["samples"][0]) if data["samples"] else 0
        samples = numpy.array(data["samples"], dtype=numpy.int8).reshape(len(data["samples"]), n)
        vartype = data.get("vartype", "SPIN")
        if vartype == "BINARY":
            samples = (2 * samples - 1).astype(numpy.int8)
        # A set written before spin energies were kept has them as its energies.
        spin_energies = data.get("spin_energies", data["energies"])
        return cls(samples, spin_energies, numpy.array(data["seeds"], dtype=numpy.uint64),
                   data.get("num_occurrences"), data.get("info"), data.get("offset", 0.0), vartype,
                   data.get("sense", "minimise"))

    def __repr__(self):
        lowest = f", lowest energy {self.energies.min()!r}" if len(self) else ""
        terms = f", {self.vartype}" if self.vartype != "SPIN" else ""
        terms += ", maximised" if self.sense == "maximise" else ""
        return f"SampleSet({len(self)} reads of {self.spins.shape[1]} variables{terms}{lowest})"
