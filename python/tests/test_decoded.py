"""Many reads of a compiled model, decoded into answers: the sample set, its
aggregation and best read, the ways of running the reads, the time limit,
and the penalty sweep built on it."""

import concurrent.futures
import itertools
import json
import os
import pathlib
import subprocess

import pytest

from kelvarin import DecodedSampleSet, KelvarinError, Model

numpy = pytest.importorskip("numpy")

COST = [[4, 1, 3], [2, 0, 5], [3, 2, 2]]


def assignment(maximise=False):
    """Three workers and three tasks, one task each, and a cost per pair
    (a profit when maximised); the hours of worker 0 are capped by a soft
    constraint."""
    m = Model()
    for w, t in itertools.product(range(3), repeat=2):
        m.binary(f"x{w}{t}")
    for w in range(3):
        m.exactly_one([(f"x{w}{t}", 1) for t in range(3)], name=f"worker {w}")
    for t in range(3):
        m.constrain(m.linear({f"x{w}{t}": 1 for w in range(3)}) == 1, name=f"task {t}")
    m.integer(0, 3, name="hours")
    m.constrain(m["hours"] + m["x00"] <= 2, price=1.5, name="hours")
    cost = m.linear({f"x{w}{t}": COST[w][t] for w, t in itertools.product(range(3), repeat=2)}) - m["hours"]
    if maximise:
        m.maximise(-1 * cost)
    else:
        m.minimise(cost)
    m.compile()
    return m


def same(a, b):
    return all(getattr(a, k).tobytes() == getattr(b, k).tobytes()
               for k in ("values", "amounts", "objectives", "feasible", "soft_costs", "energies", "seeds"))


@pytest.mark.parametrize("maximise", [False, True])
def test_each_read_is_an_answer_judged_as_evaluate_judges_it(maximise):
    m = assignment(maximise)
    reads = m.sample(num_reads=24, rungs=30, sweeps=4, seed=5)
    assert isinstance(reads, DecodedSampleSet) and len(reads) == 24
    assert reads.names == m.names and reads.constraint_names == m.constraint_names
    assert reads.info["sense"] == ("maximise" if maximise else "minimise")
    for read in reads:
        if read.undecoded:
            assert read.objective is None and not read.feasible
            continue
        e = m.evaluate(read.values)
        assert (read.objective, read.feasible, read.soft_cost) == (e.objective, e.feasible, e.soft_cost)
        assert [(v.constraint, v.name, v.amount, v.hard) for v in read.violations] == \
            [(b.constraint, b.name, b.amount, b.hard) for b in e.violations]
    best = min(itertools.permutations(range(3)), key=lambda p: sum(COST[w][p[w]] for w in range(3)))
    first = reads.first
    assert first.feasible and [first.values[f"x{w}{best[w]}"] for w in range(3)] == [1, 1, 1]
    # hours 2 with x00 = 0 is free; the objective counts it
    assert first.objective == (1 if maximise else -1) * -(sum(COST[w][best[w]] for w in range(3)) - 2)
    assert reads.feasible_fraction == reads.feasible.mean()


def test_aggregation_counts_distinct_assignments():
    reads = assignment().sample(num_reads=30, rungs=20, sweeps=2, seed=1)
    groups = reads.aggregate()
    assert int(groups.num_occurrences.sum()) == 30
    assert len({tuple(row) for row in groups.values}) == len(groups)
    # each group is its first read, in the order first seen
    firsts = [next(r for r in range(30) if tuple(reads.values[r]) == tuple(row)) for row in groups.values]
    assert firsts == sorted(firsts) and groups.seeds.tolist() == reads.seeds[firsts].tolist()
    assert groups.feasible_fraction == reads.feasible_fraction
    feasible = reads.feasible_only()
    assert feasible.feasible.all() and len(feasible) == int(reads.feasible.sum())
    json.dumps(reads.to_dict())


def test_threads_and_an_executor_give_the_set_one_thread_gives():
    m = assignment()
    args = dict(num_reads=13, rungs=20, sweeps=3, seed=9)
    one = m.sample(**args)
    assert same(one, m.sample(workers=3, **args))
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        assert same(one, m.sample(workers=2, executor=pool, **args))


def test_a_time_limit_keeps_the_first_reads():
    m = assignment()
    assert len(m.sample(num_reads=8, rungs=10, sweeps=1, seed=2, time_limit=0.0)) == 0
    full = m.sample(num_reads=8, rungs=10, sweeps=1, seed=2)
    kept = m.sample(num_reads=8, rungs=10, sweeps=1, seed=2, time_limit=60.0)
    assert same(full, kept) and kept.info["reads_requested"] == 8
    with pytest.raises(KelvarinError, match="an empty sample set has no first read"):
        _ = m.sample(num_reads=4, time_limit=0.0).first


def test_sampling_needs_a_current_compile():
    m = Model()
    m.binary("a")
    m.objective("a", 1, 1.0)
    with pytest.raises(KelvarinError, match="compile the model before sampling it"):
        m.sample(num_reads=2)
    m.compile()
    m.binary("b")
    with pytest.raises(KelvarinError, match="the model changed since it was compiled"):
        m.sample(num_reads=2)


def knapsack():
    values, weights = [20, 42, 39, 13, 28, 43], [15, 9, 6, 10, 5, 5]
    m = Model()
    for i in range(6):
        m.binary(f"x{i}")
    m.constrain(m.linear({f"x{i}": weights[i] for i in range(6)}) <= 20, name="capacity")
    m.maximise(m.linear({f"x{i}": values[i] for i in range(6)}))
    best = max(sum(v for v, b in zip(values, bits) if b) for bits in itertools.product([0, 1], repeat=6)
               if sum(w for w, b in zip(weights, bits) if b) <= 20)
    return m, best


def test_a_penalty_sweep_reports_each_weight_and_keeps_the_best():
    m, best = knapsack()
    notes = m.compile()
    assert any(text.startswith("the penalty weight P = 86 is ") for text in notes)
    points = m.sweep_penalty([0.5, 20.0, 86.0], num_reads=12, rungs=40, sweeps=4)
    assert [p.penalty for p in points] == [0.5, 20.0, 86.0]
    for p in points:
        assert 0.0 <= p.feasible_fraction <= 1.0
        assert p.best_objective is None or p.best_objective <= best
    # with a penalty far below the objective's gain, answers break the capacity
    assert points[0].feasible_fraction < points[1].feasible_fraction
    reached = [p for p in points if p.best_objective is not None]
    chosen = max(reached, key=lambda p: (p.best_objective, p.feasible_fraction))
    assert m.penalty == chosen.penalty
    assert m.sample(num_reads=2, rungs=10, sweeps=1, seed=0).info["sense"] == "maximise"


_DEFAULT_CLI = pathlib.Path(__file__).resolve().parents[2] / "build" / "tools" / "kelvarin"
CLI = os.environ.get("KELVARIN_CLI") or str(_DEFAULT_CLI)


@pytest.mark.skipif(not pathlib.Path(CLI).is_file(), reason="the kelvarin tool is not built")
def test_the_tool_solves_an_instance_in_reads_as_sample_does(tmp_path):
    m, best = knapsack()
    path = tmp_path / "knapsack.ommx"
    path.write_bytes(m.to_ommx())
    runs = [json.loads(subprocess.run([CLI, "solve", str(path), "--reads", "6", "--seed", "4", "--json", *jobs],
                                      capture_output=True, text=True, check=True).stdout)
            for jobs in ([], ["--jobs", "3"])]
    assert runs[0]["reads"] == runs[1]["reads"] and runs[0]["reads_done"] == 6
    back = Model.from_ommx(path.read_bytes())
    back.compile()
    reads = back.sample(num_reads=6, seed=4)
    assert [r["seed"] for r in runs[0]["reads"]] == reads.seeds.tolist()
    assert [r["energy"] for r in runs[0]["reads"]] == reads.energies.tolist()
    assert [r["objective"] for r in runs[0]["reads"]] == reads.objectives.tolist()
    # maximised, and reported in its own sense
    assert runs[0]["objective"] == best == reads.first.objective
    refused = subprocess.run([CLI, "solve", str(path), "--target", "1"], capture_output=True, text=True)
    assert refused.returncode == 2 and "--target does not apply" in refused.stderr
