"""The portfolio: one answer for the same seed and generations on any number
of threads, in Python and in the tool; budgets and targets end it."""

import json
import os
import pathlib
import subprocess

import pytest

import kelvarin
from kelvarin import Ising, KelvarinError

_DEFAULT = pathlib.Path(__file__).resolve().parents[2] / "build" / "tools" / "kelvarin"
CLI = str(pathlib.Path(os.environ.get("KELVARIN_CLI", str(_DEFAULT))).resolve())


def ring_glass(n=60):
    couplings = {(i, (i + 1) % n): (1.0 if i % 3 else -1.0) for i in range(n)}
    couplings.update({(i, (i * 7 + 5) % n): 0.5 for i in range(n) if (i * 7 + 5) % n != i})
    return Ising(couplings, biases=[0.25 * (i % 2) for i in range(n)], seed=3)


def test_the_same_answer_on_any_number_of_threads_and_in_the_tool(tmp_path):
    model = ring_glass()
    one = model.solve(generations=3, seed=11, workers=1)
    many = ring_glass().solve(generations=3, seed=11, workers=3)
    assert (one.energy, one.spins, one.task, one.method) == (many.energy, many.spins, many.task, many.method)
    assert one.generations == 3 and one.tasks_finished == 12 and one.stopped is None
    assert model.spins == one.spins and model.energy == one.energy
    assert one.method in ("anneal", "tabu", "replicas", "popanneal")
    if not pathlib.Path(CLI).is_file():
        pytest.skip("the kelvarin tool is not built")
    path = tmp_path / "glass.kvp"
    kelvarin.write(model, path)
    done = subprocess.run([CLI, "solve", str(path), "--generations", "3", "--seed", "11", "--jobs", "2", "--json"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    tool = json.loads(done.stdout)
    assert (tool["energy"], tool["spins"], tool["task"], tool["found_by"]) == \
        (one.energy, one.spins, one.task, one.method)


def test_budgets_and_targets_end_it():
    model = ring_glass()
    first = model.solve(generations=1, seed=2)
    # A target the first generation meets ends the run there.
    met = ring_glass().solve(generations=5, seed=2, target=first.energy)
    assert (met.generations, met.stopped, met.energy) == (1, "target", first.energy)
    timed = ring_glass().solve(time_limit=0.3, seed=2)
    assert timed.stopped == "time limit" and timed.seconds < 5
    assert timed.energy == ring_glass().energies([timed.spins])[0]
    for kwargs, says in [({}, "time_limit or generations"), ({"generations": 0}, "generations"),
                         ({"time_limit": -1}, "time_limit"), ({"generations": 1, "workers": 0}, "workers")]:
        with pytest.raises(KelvarinError, match=says):
            model.solve(**kwargs)
