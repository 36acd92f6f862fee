#!/usr/bin/env python3
"""Reads per second of Ising.sample with workers=1 against workers=k on a
random sparse graph, and of `kelvarin solve --reads R --jobs 1` against
`--jobs k` on the same graph written as a gset file, with the process's CPU
time beside the wall time and the load average before and after, since a
shared machine can take cores away from the run.

    python3 bench/sample_workers.py [--spins 2000] [--reads 64] [--sweeps 1000] [--workers 2] [--repeat 3]
                                    [--cli build/tools/kelvarin]

Uses the installed package, or the source tree's with KELVARIN_LIBRARY set;
the tool from --cli, else KELVARIN_CLI, else `kelvarin` on the PATH (the
tool's part is left out when there is none)."""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy

try:
    import kelvarin
except ImportError:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
    import kelvarin
from kelvarin import sampleset

# When each chunk's library call ran: calls that hold the interpreter lock
# cannot overlap, so the overlap tells a lock from a shortage of cores.
calls = []


def _recorded(run):
    def recorded(*args):
        start = time.perf_counter()
        ended = run(*args)
        calls.append((start, time.perf_counter()))
        return ended
    return recorded


sampleset._run = _recorded(sampleset._run)


def overlap(intervals):
    """The share of the calls' span during which at least two ran at once."""
    events = sorted([(s, 1) for s, _ in intervals] + [(e, -1) for _, e in intervals])
    running, last, both = 0, None, 0.0
    for when, step in events:
        if running >= 2:
            both += when - last
        running, last = running + step, when
    span = max(e for _, e in intervals) - min(s for s, _ in intervals)
    return both / span if span > 0 else 0.0


def random_arrays(n, degree, seed):
    """About n * degree / 2 couplings of +-1 between random pairs, and small biases."""
    rng = numpy.random.default_rng(seed)
    m = n * degree // 2
    i = rng.integers(0, n, m)
    j = (i + rng.integers(1, n, m)) % n
    return rng.normal(size=n) * 0.1, i, j, rng.choice([-1.0, 1.0], m)


def random_graph(n, degree, seed):
    h, i, j, J = random_arrays(n, degree, seed)
    return kelvarin.Ising.from_arrays(n, h=h, i=i, j=j, J=J)


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def tool_ratio(cli, args):
    """kelvarin solve --reads on the graph's couplings (a gset file has no
    biases) with --jobs 1 and --jobs k, alternated; the best wall time of each."""
    _, i, j, J = random_arrays(args.spins, args.degree, seed=7)
    with tempfile.TemporaryDirectory() as work:
        path = pathlib.Path(work) / "graph.gset"
        with open(path, "w") as out:
            out.write(f"{args.spins} {len(i)}\n")
            for a, b, w in zip(i, j, J):
                out.write(f"{a + 1} {b + 1} {int(w)}\n")
        # A gset edge of weight w is the coupling -w / 2: the same graph up to sign and scale.
        command = [cli, "solve", str(path), "--reads", str(args.reads), "--rungs", str(args.sweeps), "--sweeps", "1"]
        best, outputs = {}, {}
        for _ in range(args.repeat):
            for jobs in (1, args.workers):
                before = os.times()
                wall = time.perf_counter()
                done = subprocess.run(command + ["--jobs", str(jobs)], capture_output=True, text=True)
                wall = time.perf_counter() - wall
                after = os.times()
                cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
                if done.returncode != 0:
                    sys.exit(f"{' '.join(command)} failed: {done.stderr.strip()}")
                # Everything but the line with the seconds must agree.
                outputs.setdefault(jobs, [l for l in done.stdout.splitlines() if "second" not in l])
                print(f"  --jobs {jobs}: wall {wall:7.3f} s  cpu {cpu:7.3f} s  ({load()})")
                if jobs not in best or wall < best[jobs][0]:
                    best[jobs] = (wall, cpu)
        if outputs[1] != outputs[args.workers]:
            sys.exit(f"--jobs {args.workers} reported another answer than --jobs 1")
        (wall1, cpu1), (wallk, cpuk) = best[1], best[args.workers]
        print(f"best of {args.repeat}: speed-up {wall1 / wallk:.2f}x with --jobs {args.workers} "
              f"(cpu {cpu1:.3f} s against {cpuk:.3f} s)")


def timed(model, workers, options):
    calls.clear()
    wall, cpu = time.perf_counter(), time.process_time()
    reads = model.sample(workers=workers, **options)
    return reads, time.perf_counter() - wall, time.process_time() - cpu, overlap(calls)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spins", type=int, default=2000)
    parser.add_argument("--degree", type=int, default=6)
    parser.add_argument("--reads", type=int, default=64)
    parser.add_argument("--sweeps", type=int, default=1000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cli", default=os.environ.get("KELVARIN_CLI") or shutil.which("kelvarin"))
    args = parser.parse_args()
    print(f"{os.cpu_count()} processors; {load()}")
    options = dict(num_reads=args.reads, num_sweeps=args.sweeps, seed=1)
    with random_graph(args.spins, args.degree, seed=7) as model:
        print(f"{args.spins} spins, {args.reads} reads x {args.sweeps} sweeps, kelvarin {kelvarin.__version__}")
        best = {}
        reference = None
        # Alternated, so that a change in the machine's load falls on both.
        for _ in range(args.repeat):
            for workers in (1, args.workers):
                reads, wall, cpu, together = timed(model, workers, options)
                if reference is None:
                    reference = reads
                elif not (reads.samples.tobytes() == reference.samples.tobytes()
                          and reads.energies.tobytes() == reference.energies.tobytes()):
                    sys.exit(f"workers={workers} gave another set of reads")
                print(f"  workers={workers}: {args.reads / wall:8.2f} reads/s  wall {wall:7.3f} s  cpu {cpu:7.3f} s"
                      f"  calls overlapping {100 * together:5.1f}% of the time  ({load()})")
                if workers not in best or wall < best[workers][0]:
                    best[workers] = (wall, cpu)
        (wall1, cpu1), (wallk, cpuk) = best[1], best[args.workers]
        print(f"best of {args.repeat}: speed-up {wall1 / wallk:.2f}x with workers={args.workers} "
              f"(cpu {cpu1:.3f} s against {cpuk:.3f} s)")
    if args.cli:
        print(f"kelvarin solve --reads {args.reads} --rungs {args.sweeps} --sweeps 1, {args.spins} spins")
        tool_ratio(args.cli, args)
    print(load())


if __name__ == "__main__":
    main()
