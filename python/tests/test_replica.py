import concurrent.futures
import itertools
import math
import pickle

import pytest

from conftest import brute_energy
from kelvarin import Ising, KelvarinError, ReplicaExchange, ReplicaRuns, overlap, replica, replica_runs


def build(model, seed=7):
    n, h, J = model
    return Ising(J, h, n=n, seed=seed)


def trace(run, rounds):
    energies, magnetizations = run.run(rounds, record=True)
    return (energies, magnetizations, run.labels, run.attempts, run.accepts, run.round_trips, run.best_energy,
            run.best_spins, [run.spins(k) for k in range(run.count)])


def test_a_given_ladder_and_the_geometric_one_run_alike(frustrated):
    with build(frustrated) as ising:
        with ReplicaExchange(ising, count=5, beta_min=0.1, beta_max=2.0, seed=4) as geometric:
            betas = geometric.betas
            assert betas[0] == 0.1 and betas[-1] == pytest.approx(2.0)
            assert all(a < b for a, b in zip(betas, betas[1:]))
            with ReplicaExchange(ising, betas, seed=4) as given:
                assert given.betas == betas
                assert trace(given, 40) == trace(geometric, 40)
            with ReplicaExchange(ising, betas, seed=5) as other:
                assert trace(other, 40) != trace(geometric, 40)


def test_the_model_is_copied_and_left_alone(frustrated):
    with build(frustrated) as ising:
        spins, sweeps, updates = ising.spins, ising.sweep(0), ising.ledger_updates
        run = ReplicaExchange(ising, [0.3, 0.9], seed=1)
        run.run(25)
        assert (ising.spins, ising.sweep(0), ising.ledger_updates) == (spins, sweeps, updates)
    assert ising.closed
    assert run.run(5) == 30  # the run keeps its own graph
    run.close()


def test_recorded_rounds_match_the_readers(frustrated):
    n, h, J = frustrated
    with build(frustrated) as ising, ReplicaExchange(ising, [0.2, 0.5, 1.0, 1.8], seed=3) as run:
        assert run.labels == [0, 1, 2, 3] and run.rounds == 0
        assert run.acceptance == [None, None, None]
        assert run.run(3) == 3
        energies, magnetizations = run.run(7, record=True)
        assert len(energies) == len(magnetizations) == 7 and all(len(row) == 4 for row in energies)
        assert energies[-1] == run.energies and magnetizations[-1] == run.magnetizations
        assert run.rounds == 10
        assert sorted(run.labels) == [0, 1, 2, 3]
        for k in range(4):
            spins = run.spins(k)
            assert run.energies[k] == pytest.approx(brute_energy(n, h, J, spins), abs=1e-12)
            assert run.magnetizations[k] == sum(spins) / n
        # Pairs (0, 1) and (2, 3) on the five even rounds, (1, 2) on the five odd ones.
        assert run.attempts == [5, 5, 5]
        assert all(a == (c / t) for a, c, t in zip(run.acceptance, run.accepts, run.attempts))
        assert run.best_energy <= min(min(row) for row in energies)
        assert run.best_energy == pytest.approx(brute_energy(n, h, J, run.best_spins), abs=1e-12)


def test_means_at_every_rung_are_the_boltzmann_means(frustrated):
    n, h, J = frustrated
    betas = [0.3, 0.8, 1.5]
    with build(frustrated) as ising, ReplicaExchange(ising, betas, seed=11) as run:
        run.run(1000)
        energies, _ = run.run(60000, record=True)
    states = list(itertools.product((-1, 1), repeat=n))
    for k, beta in enumerate(betas):
        weights = [math.exp(-beta * brute_energy(n, h, J, s)) for s in states]
        exact = sum(w * brute_energy(n, h, J, s) for w, s in zip(weights, states)) / sum(weights)
        series = [row[k] for row in energies]
        # Batches of consecutive rounds carry the autocorrelation into the error bar.
        size = len(series) // 50
        batches = [sum(series[b * size:(b + 1) * size]) / size for b in range(50)]
        mean = sum(batches) / 50
        se = math.sqrt(sum((m - mean) ** 2 for m in batches) / 49 / 50)
        assert abs(mean - exact) < 5 * se, (k, mean, exact, se)


def test_metropolis_runs_keep_their_rule_through_copies_and_executors(frustrated):
    numpy = pytest.importorskip("numpy")
    with build(frustrated) as model:
        kwargs = dict(count=4, beta_min=0.2, beta_max=2.0, seed=3)
        with ReplicaExchange(model, rule="metropolis", **kwargs) as run, ReplicaExchange(model, **kwargs) as plain:
            assert (run.rule, plain.rule) == ("metropolis", "heat-bath")
            run.run(10)
            plain.run(10)
            assert [run.spins(k) for k in range(4)] != [plain.spins(k) for k in range(4)]
            copy = pickle.loads(pickle.dumps(run))
            assert copy.rule == "metropolis" and trace(copy, 15) == trace(run, 15)
        threads = replica_runs(model, 8, runs=2, rule="metropolis", **kwargs)
        with concurrent.futures.ProcessPoolExecutor(2) as pool:
            remote = replica_runs(model, 8, runs=2, rule="metropolis", executor=pool, **kwargs)
        assert numpy.array_equal(threads.energies, remote.energies)
        assert not numpy.array_equal(threads.energies, replica_runs(model, 8, runs=2, **kwargs).energies)
        with pytest.raises(KelvarinError, match="rule must be"):
            ReplicaExchange(model, rule="glauber", **kwargs)


@pytest.mark.parametrize("kwargs, message", [
    (dict(betas=[]), "at least one inverse temperature"),
    (dict(betas=[0.5, 0.5]), "inverse temperature 1 (0.5) does not exceed"),
    (dict(betas=[0.5, float("nan")]), "inverse temperature 1 is NaN; each must be finite and >= 0"),
    (dict(betas=[-1.0]), "inverse temperature 0 is -1; each must be finite and >= 0"),
    (dict(betas=["hot"]), "must be a real number"),
    (dict(count=1, beta_min=0.1, beta_max=1.0), "count >= 2"),
    (dict(count=4, beta_min=0.0, beta_max=1.0), "0 < beta_min < beta_max"),
    (dict(count=4, beta_min=1.0, beta_max=float("inf")), "0 < beta_min < beta_max"),
    (dict(count=1000, beta_min=1.0, beta_max=1.0 + 1e-15), "round to equal values"),
    (dict(count=4, beta_min=0.1), "needs betas, or count, beta_min and beta_max"),
    (dict(betas=[0.1], count=4, beta_min=0.1, beta_max=1.0), "not both"),
    (dict(betas=[0.1], seed=-1), "seed must lie in"),
])
def test_bad_ladders_are_refused(frustrated, kwargs, message):
    with build(frustrated) as ising:
        with pytest.raises(KelvarinError, match=message.replace("(", r"\(").replace(")", r"\)")):
            ReplicaExchange(ising, **kwargs)


def test_readers_refuse_missing_rungs_and_closed_runs(frustrated):
    with build(frustrated) as ising:
        run = ReplicaExchange(ising, [0.5], seed=1)
        with pytest.raises(KelvarinError, match="rung 1 does not exist"):
            run.spins(1)
        with pytest.raises(KelvarinError, match="at least one round"):
            run.run(0)
        assert run.acceptance == [] and run.round_trips == 0
        with run:
            pass
        with pytest.raises(KelvarinError, match="closed"):
            run.energies


def test_overlap_of_two_runs():
    with Ising.lattice(4, seed=2) as ising:
        a = ReplicaExchange(ising, count=4, beta_min=0.2, beta_max=1.2, seed=10)
        b = ReplicaExchange(ising, count=4, beta_min=0.2, beta_max=1.2, seed=11)
        a.run(30)
        b.run(30)
        for k in range(4):
            assert overlap(a, b, k) == sum(x * y for x, y in zip(a.spins(k), b.spins(k))) / 16
            assert overlap(a, a, k) == 1.0
        with pytest.raises(KelvarinError, match="rung 4 does not exist in both ladders"):
            overlap(a, b, 4)
        with ReplicaExchange(ising, count=4, beta_min=0.3, beta_max=1.2) as other:
            with pytest.raises(KelvarinError, match="rung 0 is at inverse temperature 0.2 in one run and 0.3"):
                overlap(a, other, 0)
    with Ising.lattice(3) as small, ReplicaExchange(small, count=4, beta_min=0.2, beta_max=1.2) as c:
        with pytest.raises(KelvarinError, match="16 and 9 spins"):
            overlap(a, c, 0)


LADDER = dict(count=4, beta_min=0.2, beta_max=1.2)


def same_record(a, b):
    return a.pairs == b.pairs and all(x.tobytes() == y.tobytes() for x, y in zip(a[:3], b[:3]))


@pytest.mark.parametrize("record", [False, True])
def test_runs_on_threads_are_the_runs_in_turn(monkeypatch, record):
    # Threads even for a small model, whose rounds would otherwise run in turn on one.
    monkeypatch.setattr(replica, "_THREADED", 0)
    outcomes = []
    with Ising.lattice(5, seed=2) as ising:
        for workers in (1, 2, 7):
            with ReplicaRuns(ising, runs=3, seed=8, **LADDER) as together:
                first = together.run(20, record=record, workers=workers)
                second = together.run(15, record=record, workers=workers)
                outcomes.append((first, second, [trace(run, 3) for run in together], together.overlaps))
    serial = outcomes[0]
    for other in outcomes[1:]:
        if record:
            assert same_record(other[0], serial[0]) and same_record(other[1], serial[1])
        else:
            assert other[:2] == serial[:2] == (20, 35)
        assert other[2:] == serial[2:]


def test_recordings_are_the_readers_after_every_round():
    n, R, rounds = 25, 4, 12
    with Ising.lattice(5, seed=2) as ising, ReplicaRuns(ising, runs=3, seed=8, **LADDER) as together:
        record = together.run(rounds, record=True)
        assert record.pairs == together.pairs == ((0, 1), (0, 2), (1, 2))
        assert record.energies.shape == record.magnetizations.shape == (rounds, 3, R)
        assert record.overlaps.shape == (rounds, 3, R)
        alone = [ReplicaExchange(ising, seed=s, **LADDER) for s in (8, 9, 10)]
        for t in range(rounds):
            for r, run in enumerate(alone):
                energies, magnetizations = run.run(1, record=True)
                assert list(record.energies[t, r]) == energies[0]
                assert list(record.magnetizations[t, r]) == magnetizations[0]
            for p, (a, b) in enumerate(record.pairs):
                for k in range(R):
                    q = sum(x * y for x, y in zip(alone[a].spins(k), alone[b].spins(k))) / n
                    assert record.overlaps[t, p, k] == q
        assert together.overlaps == [list(row) for row in record.overlaps[-1]]
        assert together.energies == [run.energies for run in alone]
        assert together.rounds == rounds and together.seeds == (8, 9, 10)


def test_one_run_is_a_replica_exchange(frustrated):
    with build(frustrated) as ising, ReplicaRuns(ising, [0.3, 0.9, 1.4], runs=1, seed=5) as single, \
            ReplicaExchange(ising, [0.3, 0.9, 1.4], seed=5) as run:
        record = single.run(30, record=True)
        energies, magnetizations = run.run(30, record=True)
        assert record.energies[:, 0].tolist() == energies
        assert record.magnetizations[:, 0].tolist() == magnetizations
        assert record.pairs == () and record.overlaps.shape == (30, 0, 3)
        assert trace(single[0], 4) == trace(run, 4)


@pytest.mark.parametrize("kwargs, message", [
    (dict(runs=0, **LADDER), "runs must lie in 1..65536"),
    (dict(runs=1.5, **LADDER), "runs must be an integer"),
    (dict(betas=[0.5, 0.5]), "inverse temperature 1 (0.5) does not exceed"),
    (dict(count=4, beta_min=0.1), "needs betas, or count, beta_min and beta_max"),
    (dict(seed=-1, **LADDER), "seed must lie in"),
])
def test_bad_runs_are_refused(kwargs, message):
    with Ising.lattice(3) as ising:
        with pytest.raises(KelvarinError, match=message.replace("(", r"\(").replace(")", r"\)")):
            ReplicaRuns(ising, **kwargs)
        with pytest.raises(KelvarinError, match=message.replace("(", r"\(").replace(")", r"\)")):
            replica_runs(ising, 5, **kwargs)


def test_bad_calls_are_refused():
    with Ising.lattice(3) as ising:
        together = ReplicaRuns(ising, seed=1, **LADDER)
        for kwargs, message in ((dict(rounds=0), "at least one round"), (dict(workers=0), "workers must lie in"),
                                (dict(time_limit=-1), "time_limit must be a number of seconds >= 0")):
            with pytest.raises(KelvarinError, match=message):
                together.run(**kwargs)
        assert together.rounds == 0
        with together:
            pass
        with pytest.raises(KelvarinError, match="closed"):
            together.run(1)


def test_without_numpy_a_record_is_nested_lists(monkeypatch):
    with Ising.lattice(3, seed=4) as ising, ReplicaRuns(ising, runs=3, seed=2, **LADDER) as a, \
            ReplicaRuns(ising, runs=3, seed=2, **LADDER) as b:
        arrays = a.run(6, record=True)
        monkeypatch.setattr(replica, "numpy", None)
        lists = b.run(6, record=True)
    assert lists.energies == arrays.energies.tolist()
    assert lists.magnetizations == arrays.magnetizations.tolist()
    assert lists.overlaps == arrays.overlaps.tolist()


def test_houdayer_runs_two_copies_and_records_their_overlaps(frustrated, tmp_path):
    n, h, J = frustrated
    betas = [0.2, 0.5, 1.0, 1.8]
    with build(frustrated) as ising, ReplicaExchange(ising, betas, seed=3) as plain, \
            ReplicaExchange(ising, betas, seed=3, houdayer=True) as paired:
        assert (plain.copies, paired.copies) == (1, 2)
        assert paired.cluster_beta_min == 1.0  # rung R // 2: the colder half
        assert plain.cluster_beta_min == math.inf and plain.cluster_moves == [0] * 4
        assert paired.copy_spins(0, 2) == plain.spins(2)  # copy 0 starts as the plain run
        record = paired.run(30, record=True)
        assert len(record.energies) == len(record.magnetizations) == len(record.overlaps) == 30
        assert record.energies[-1] == [paired.copy_energies(0), paired.copy_energies(1)]
        assert record.magnetizations[-1] == [paired.copy_magnetizations(0), paired.copy_magnetizations(1)]
        assert record.energies[-1][0] == paired.energies
        assert record.overlaps[-1] == paired.overlaps
        for k in range(4):
            a, b = paired.copy_spins(0, k), paired.copy_spins(1, k)
            assert paired.overlaps[k] == sum(x * y for x, y in zip(a, b)) / n
            assert paired.copy_energies(1)[k] == pytest.approx(brute_energy(n, h, J, b), abs=1e-12)
        moves, sizes = paired.cluster_moves, paired.cluster_sizes
        assert moves[:2] == [0, 0] and sizes[:2] == [None, None]
        assert sum(moves[2:]) > 0
        assert all(s is None or 1 <= s <= n / 2 for s in sizes)
        assert sorted(paired.copy_labels(1)) == [0, 1, 2, 3]
        # The checkpoint carries the second copy and the cluster moves.
        paired.save(tmp_path / "pair.kvs")
        with ReplicaExchange.load(tmp_path / "pair.kvs") as again:
            assert again.run(10, record=True) == paired.run(10, record=True)
            assert again.cluster_moves == paired.cluster_moves
        with pytest.raises(KelvarinError, match="copy 1 does not exist"):
            plain.copy_energies(1)
        with pytest.raises(KelvarinError, match="copy 1 does not exist"):
            plain.overlaps


def test_houdayer_takes_a_geometric_ladder_and_a_threshold(frustrated):
    with build(frustrated) as ising:
        with ReplicaExchange(ising, count=4, beta_min=0.2, beta_max=2.0, seed=5, houdayer=True,
                             cluster_beta_min=0.0) as run:
            assert run.betas[0] == 0.2 and run.cluster_beta_min == 0.0
            run.run(50)
            assert all(m > 0 for m in run.cluster_moves)
        with pytest.raises(KelvarinError, match="houdayer=True"):
            ReplicaExchange(ising, [0.5, 1.0], cluster_beta_min=0.5)
        with pytest.raises(KelvarinError, match="NaN"):
            ReplicaExchange(ising, [0.5, 1.0], houdayer=True, cluster_beta_min=math.nan)
        with pytest.raises(KelvarinError, match="ascend"):
            ReplicaExchange(ising, [1.0, 0.5], houdayer=True)
