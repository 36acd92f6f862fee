"""Checkpoints: a run saved, loaded in a new process and continued ends
exactly where the uninterrupted run ends; damaged files are refused and an
interrupted save never replaces a good file with a bad one."""

import os
import pathlib
import pickle
import subprocess
import sys

import pytest

import kelvarin
from kelvarin import Ising, KelvarinError
from kelvarin.replica import ReplicaExchange


def glass(seed=3):
    couplings = {}
    for i in range(36):
        couplings[(i, (i + 1) % 36)] = 0.5 + (i % 5) * 0.23
        couplings[(i, (i + 6) % 36)] = -1.0 + (i % 3) * 0.7
    return Ising(couplings, biases=[0.05 * (i % 4) for i in range(36)], seed=seed, beta=0.8)


def in_new_process(code, *args):
    """Runs code with kelvarin importable as here; returns its stdout."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(pathlib.Path(kelvarin.__file__).parent.parent), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


CONTINUE_HANDLE = """
import sys, kelvarin
h = kelvarin.Ising.load(sys.argv[1])
kind = sys.argv[2]
if kind == "sweep":
    h.sweep(40)
elif kind == "popanneal":
    h.popanneal_advance()
h.save(sys.argv[1])
"""


@pytest.mark.parametrize("kind", ["sweep", "popanneal"])
def test_handle_continues_in_a_new_process(tmp_path, kind):
    straight, halted = glass(), glass()
    if kind == "sweep":
        straight.sweep(40)
        straight.sweep(40)
        halted.sweep(40)
    else:
        straight.popanneal(30, 2, 10, 1.5, seed=9)
        halted.popanneal_begin(30, 2, 10, 1.5, seed=9)
        halted.popanneal_advance(4)
        assert halted.popanneal_rungs_left == 7
    path = tmp_path / "run.kvstate"
    halted.save(path)
    in_new_process(CONTINUE_HANDLE, path, kind)
    resumed = Ising.load(path)
    assert resumed.spins == straight.spins
    assert resumed.energy == straight.energy
    assert lib_sweeps(resumed) == lib_sweeps(straight)
    if kind == "popanneal":
        assert resumed.popanneal_rungs_left == 0
        assert resumed.popanneal_ln_zs == straight.popanneal_ln_zs
        assert len(straight.popanneal_ln_zs) == 10


def lib_sweeps(h):
    return kelvarin._native.lib.kv_sweeps(h.ptr)


CONTINUE_REPLICAS = """
import sys
from kelvarin.replica import ReplicaExchange
run = ReplicaExchange.load(sys.argv[1])
energies, _ = run.run(30, record=True)
print(repr(energies))
run.save(sys.argv[1])
"""


def test_replica_exchange_continues_in_a_new_process(tmp_path):
    model = glass()
    betas = [0.2, 0.5, 0.9, 1.4]
    straight, halted = ReplicaExchange(model, betas, seed=5), ReplicaExchange(model, betas, seed=5)
    straight.run(30)
    expected, _ = straight.run(30, record=True)
    halted.run(30)
    path = tmp_path / "replicas.kvstate"
    halted.save(path)
    recorded = eval(in_new_process(CONTINUE_REPLICAS, path))
    assert recorded == expected
    resumed = ReplicaExchange.load(path)
    assert resumed.rounds == 60
    assert (resumed.labels, resumed.accepts, resumed.round_trips, resumed.best_energy, resumed.best_spins) == \
        (straight.labels, straight.accepts, straight.round_trips, straight.best_energy, straight.best_spins)


def test_pickled_handles_carry_their_state():
    model = glass()
    model.sweep(5)
    copy = pickle.loads(pickle.dumps(model))
    assert copy.spins == model.spins
    assert copy.sweep(7) == model.sweep(7) and copy.spins == model.spins
    run = ReplicaExchange(model, [0.3, 1.0], seed=2)
    run.run(4)
    twin = pickle.loads(pickle.dumps(run))
    assert twin.run(6, record=True) == run.run(6, record=True)


def test_damaged_files_are_refused_and_saves_are_atomic(tmp_path):
    model = glass()
    path = tmp_path / "model.kvstate"
    model.save(path)
    good = path.read_bytes()
    cases = [
        (good[:len(good) // 2], "truncated"),
        (good[:-1] + bytes([good[-1] ^ 1]), "checksum"),
        (b"not a checkpoint at all, just text", "not a kelvarin checkpoint"),
        (b"", "not a kelvarin checkpoint"),
    ]
    for data, says in cases:
        bad = tmp_path / "bad.kvstate"
        bad.write_bytes(data)
        with pytest.raises(KelvarinError, match=says) as caught:
            Ising.load(bad)
        assert str(bad) in str(caught.value)
    replicas = tmp_path / "replicas.kvstate"
    ReplicaExchange(model, [1.0], seed=1).save(replicas)
    with pytest.raises(KelvarinError, match="replica-exchange run, not a simulation handle"):
        Ising.load(replicas)
    replicas.unlink()
    with pytest.raises(KelvarinError, match="cannot read the checkpoint"):
        Ising.load(tmp_path / "missing.kvstate")

    # A save that fails part way leaves the old file whole and no stray file.
    class Broken(Exception):
        pass

    def broken_fsync(fd):
        raise Broken()

    model.sweep(3)
    real_fsync = os.fsync
    os.fsync = broken_fsync
    try:
        with pytest.raises(Broken):
            model.save(path)
    finally:
        os.fsync = real_fsync
    assert path.read_bytes() == good
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.kvstate", "model.kvstate"]

