"""Ctrl-C during long calls, sent as a real SIGINT to a child process, and
time limits: the call stops at its next step, the handle stays valid, and
sample keeps the reads that ended."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import kelvarin

numpy = pytest.importorskip("numpy")

# A child that builds a glass, says "ready", makes one long call (seconds to
# hours without a stop) and prints what it saw as JSON. The SIGINT handler
# notes when the signal came, then raises KeyboardInterrupt as Python's does.
CHILD = r"""
import json, signal, sys, time
import numpy
import numpy as np
import kelvarin
from kelvarin import Ising, Model, ReplicaExchange, ReplicaRuns

came = []
def note(*args):
    came.append(time.monotonic())
    signal.default_int_handler(*args)
signal.signal(signal.SIGINT, note)

rng = np.random.default_rng(3)
n = 2000
i, j = rng.integers(0, n, 8000), rng.integers(0, n, 8000)
keep = i != j
glass = Ising.from_arrays(n, i=i[keep], j=j[keep], J=rng.choice([-1.0, 1.0], keep.sum()), seed=1)
out = {}
case = sys.argv[1]
if case == "model":
    m = Model()
    for k in range(400):
        m.binary(f"x{k}")
    m.constrain(m.linear({f"x{k}": 1 for k in range(400)}) == 200)
    m.minimise(m.linear({f"x{k}": (k % 7) - 3 for k in range(400)}))
    m.compile()
print("ready", flush=True)
try:
    if case == "anneal":
        glass.anneal(1000, 100000, 0.1, 3.0)
    elif case == "tabu":
        glass.tabu(4000000000)
    elif case == "popanneal":
        glass.popanneal(2000, 10, 1000000, 2.0)
    elif case == "popanneal runs":
        glass.popanneal(2000, 10, 1000000, 2.0, runs=4, workers=2)
    elif case == "sweep":
        glass.sweep(4000000000)
    elif case == "replicas":
        ReplicaExchange(glass, count=8, beta_min=0.2, beta_max=3.0).run(4000000000)
    elif case == "replica runs":
        ReplicaRuns(glass, count=8, beta_min=0.2, beta_max=3.0).run(4000000000, workers=2)
    elif case == "model":
        m.solve(tries=1000, rungs=1000, sweeps=1000)
    elif case == "portfolio":
        glass.solve(time_limit=1e6, workers=2)
    else:
        reads = glass.sample(num_reads=64, num_sweeps=10000, seed=5, workers=int(case[len("sample"):]))
    out["raised"] = False
except KeyboardInterrupt:
    out["raised"] = True
out["after"] = time.monotonic() - came[0] if came else None
if case.startswith("sample") and not out["raised"]:
    out["reads"] = len(reads.energies)
    out["info"] = {k: reads.info.get(k) for k in ("interrupted", "reads_requested")}
    asked = kelvarin.sampleset.read_seeds(5, 64)
    out["seeds_kept"] = set(map(int, reads.seeds)) <= set(map(int, asked))
    out["energies_kept"] = bool(numpy.array_equal(glass.energies(reads.samples), reads.energies))
    if case == "sample1":
        # One thread completes a prefix: the same reads as a set of that many.
        prefix = glass.sample(num_reads=len(reads.energies), num_sweeps=10000, seed=5)
        out["same"] = bool(numpy.array_equal(prefix.samples, reads.samples) and
                           numpy.array_equal(prefix.energies, reads.energies))
# The handle is valid: its energy is that of its spins, and it sweeps on.
out["energy_ok"] = bool(abs(glass.energy - glass.energies([glass.spins])[0]) < 1e-9)
out["continues"] = glass.sweep(1) > 0
if case == "model":
    out["continues"] = m.solve(tries=1, rungs=10, sweeps=1).values["x0"] in (0, 1)
print(json.dumps(out), flush=True)
"""


def run_child(case, delay=1.0):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(kelvarin.__file__).parent.parent), os.environ.get("PYTHONPATH", "")]))
    child = subprocess.Popen([sys.executable, "-c", CHILD, case], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        wall = time.monotonic() - sent
    finally:
        child.kill()
    assert child.returncode == 0, err
    return json.loads(out), wall


@pytest.mark.parametrize("case", ["anneal", "tabu", "popanneal", "popanneal runs", "sweep", "replicas",
                                  "replica runs", "model", "portfolio"])
def test_ctrl_c_stops_a_long_call_at_its_next_step(case):
    seen, wall = run_child(case)
    assert seen["raised"] is True
    # One step is milliseconds here; the bound leaves room for a loaded machine.
    assert seen["after"] < 2.0 and wall < 6.0, (seen, wall)
    assert seen["energy_ok"] and seen["continues"]


@pytest.mark.parametrize("workers", [1, 2])
def test_ctrl_c_during_sample_keeps_the_reads_that_ended(workers):
    seen, wall = run_child(f"sample{workers}", delay=1.5)
    assert seen["raised"] is False
    assert seen["after"] < 2.0, seen
    assert 0 < seen["reads"] < 64
    assert seen["info"] == {"interrupted": True, "reads_requested": 64}
    assert seen["seeds_kept"] and seen["energies_kept"]
    assert seen.get("same", True) is True


def glass(n=1500, edges=6000, seed=3):
    rng = numpy.random.default_rng(seed)
    i, j = rng.integers(0, n, edges), rng.integers(0, n, edges)
    keep = i != j
    return kelvarin.Ising.from_arrays(n, i=i[keep], j=j[keep], J=rng.choice([-1.0, 1.0], int(keep.sum())), seed=1)


@pytest.mark.parametrize("workers", [1, 2])
def test_a_time_limit_stops_the_reads_running_and_keeps_those_that_ended(workers):
    with glass() as model:
        # One read is about 0.1-1 s here; 40 would take far longer than the limit.
        started = time.monotonic()
        reads = model.sample(num_reads=40, num_sweeps=3000, seed=2, workers=workers, time_limit=1.0)
        took = time.monotonic() - started
        assert took < 3.0
        assert reads.info["stopped"] == "time limit" and reads.info["reads_requested"] == 40
        kept = len(reads.energies)
        assert 0 < kept < 40
        # The kept reads are those an unlimited set holds for their seeds.
        asked = kelvarin.sampleset.read_seeds(2, 40).tolist()
        last = max(asked.index(int(s)) for s in reads.seeds)
        whole = model.sample(num_reads=last + 1, num_sweeps=3000, seed=2, workers=2)
        assert "stopped" not in whole.info  # the limit's stop was withdrawn
        rows = {int(s): k for k, s in enumerate(whole.seeds)}
        for k, s in enumerate(reads.seeds):
            assert whole.energies[rows[int(s)]] == reads.energies[k]
            assert (whole.samples[rows[int(s)]] == reads.samples[k]).all()
        with pytest.raises(kelvarin.KelvarinError, match="no read finished within the time limit of 0.2 seconds"):
            model.sample(num_reads=2, num_sweeps=10 ** 7, seed=2, workers=workers, time_limit=0.2)
        for bad in (-1, float("nan"), float("inf")):
            with pytest.raises(kelvarin.KelvarinError, match="time_limit"):
                model.sample(num_reads=2, num_sweeps=10, time_limit=bad)


def test_a_time_limit_ends_replica_exchange_and_model_solving_at_their_next_step():
    with glass(600, 2400) as model:
        exchange = kelvarin.ReplicaExchange(model, count=6, beta_min=0.2, beta_max=3.0, seed=1)
        started = time.monotonic()
        total = exchange.run(4000000000, time_limit=0.5)
        assert time.monotonic() - started < 3.0 and 0 < total < 4000000000
        energies, magnetizations = exchange.run(100000, record=True, time_limit=0.3)
        assert len(energies) == len(magnetizations) == exchange.rounds - total > 0
        assert energies[-1] == exchange.energies  # the last round recorded is the state
        assert exchange.run(3) == exchange.rounds  # the limit's stop was withdrawn
        with kelvarin.ReplicaRuns(model, count=6, beta_min=0.2, beta_max=3.0, seed=1) as together:
            for workers in (1, 2):
                started = time.monotonic()
                total = together.run(4000000000, workers=workers, time_limit=0.5)
                assert time.monotonic() - started < 3.0 and 0 < total < 4000000000
                assert [run.rounds for run in together] == [total] * 2  # the runs stop at the same round
            record = together.run(100000, record=True, workers=2, time_limit=0.3)
            assert len(record.energies) == len(record.overlaps) == together.rounds - total > 0
            assert record.overlaps[-1].tolist() == together.overlaps
            assert together.run(3) == together.rounds  # the limit's stop was withdrawn
    m = kelvarin.Model()
    for k in range(300):
        m.binary(f"x{k}")
    m.constrain(m.linear({f"x{k}": 1 for k in range(300)}) == 150)
    m.minimise(m.linear({f"x{k}": (k % 5) - 2 for k in range(300)}))
    m.compile()
    started = time.monotonic()
    answer = m.solve(tries=1000, rungs=1000, sweeps=1000, time_limit=0.5)
    assert time.monotonic() - started < 3.0 and 1 <= m.tries_run < 1000
    assert set(answer.values.values()) <= {0, 1, None}
    m.solve(tries=2, rungs=10, sweeps=2)
    assert m.tries_run == 2
    with pytest.raises(kelvarin.KelvarinError, match="time_limit must be a number of seconds >= 0"):
        m.solve(time_limit=-1)
