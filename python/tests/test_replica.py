import itertools
import math

import pytest

from conftest import brute_energy
from kelvarin import Ising, KelvarinError, ReplicaExchange, overlap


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
