import math
import warnings

import pytest

from kelvarin import Ising, KelvarinError

numpy = pytest.importorskip("numpy")
from kelvarin import stats  # noqa: E402  (needs NumPy)


def frustrated_model(frustrated, seed=11, beta=0.8):
    n, h, J = frustrated
    return Ising(J, h, n=n, seed=seed, beta=beta)


MAKERS = {
    "lattice": lambda seed: Ising.lattice(5, J=1.0, seed=seed, beta=0.45),
    "real weights": lambda seed: Ising({(0, 1): 0.9, (1, 2): -1.25, (2, 0): 0.5, (2, 3): 1.5, (3, 4): -0.3},
                                       {0: 0.25, 3: -0.75}, seed=seed, beta=0.8),
    "one spin": lambda seed: Ising(biases=[0.4], seed=seed, beta=2.0),
}


@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_recording_leaves_the_chain_of_plain_sweeps(kind):
    make = MAKERS[kind]
    with make(5) as plain, make(5) as recorded:
        for count in (3, 0, 7):
            total = plain.sweep(count)
            energy, magnetization = recorded.sweep(count, record=True)
            assert energy.dtype == magnetization.dtype == numpy.float64
            assert len(energy) == len(magnetization) == count
            assert recorded.spins == plain.spins
            assert recorded.sweep(0) == total
            assert recorded.ledger_updates == plain.ledger_updates
            if count:
                assert energy[-1] == recorded.energy and magnetization[-1] == recorded.magnetization


@pytest.mark.parametrize("kind", sorted(MAKERS))
def test_recording_reads_every_sweep(kind):
    # A fresh handle swept t + 1 times in one call holds what the recording
    # call held after its sweep t.
    make = MAKERS[kind]
    with make(9) as chain:
        chain.sweep(2)
        energy, magnetization = chain.sweep(10, record=True)
    for t in range(10):
        with make(9) as prefix:
            prefix.sweep(2)
            prefix.sweep(t + 1)
            assert (energy[t], magnetization[t]) == (prefix.energy, prefix.magnetization)


def test_recording_needs_a_count_it_can_take():
    with Ising.lattice(3) as ising:
        with pytest.raises(KelvarinError, match="count"):
            ising.sweep(-1, record=True)
        assert ising.sweep(0) == 0


def test_tau_int_is_the_certificates_definition():
    # kv_certify with thin 1 continues the chain exactly as one recording call
    # does, and its tau is the larger of the two series' values.
    for seed, beta in ((3, 0.3), (4, 0.42)):
        with Ising.lattice(6, seed=seed, beta=beta) as a, Ising.lattice(6, seed=seed, beta=beta) as b:
            a.sweep(50)
            b.sweep(50)
            certificate = a.certify(draws=3000, thin=1)
            energy, magnetization = b.sweep(3000, record=True)
            assert a.spins == b.spins
            tau = max(stats.tau_int(energy), stats.tau_int(magnetization))
            assert math.isfinite(tau) and tau > 0.5
            assert tau == certificate.tau


@pytest.mark.parametrize("series, expected", [
    ([0.25] * 40, math.inf),                 # a frozen chain
    ([1.0 / 3.0] * 15 + [0.5], 0.5),         # one jump: no correlation left at lag 1
    ([1.0, -1.0] * 7, math.nan),             # 14 values are too few
    ([1.0, -1.0] * 7 + [1.0], math.nan),     # so are 15
    ([1.0, -1.0] * 20, 0.5),                 # rho_t = (-1)^t: the window closes at lag 3 on 0.5
    # a trend: the window never closes before the last lag, 16 / 4
    (list(range(16)), 0.5 + 0.8666666666666667 + 0.7176470588235294 + 0.5529411764705883 + 0.37254901960784315),
])
def test_tau_int_edge_cases(series, expected):
    value = stats.tau_int(series)
    if math.isnan(expected):
        assert math.isnan(value)
    else:
        assert value == pytest.approx(expected, rel=1e-12)


def ar1(phi, length, seed):
    rng = numpy.random.default_rng(seed)
    noise = rng.standard_normal(length)
    x = numpy.empty(length)
    x[0] = noise[0] / math.sqrt(1 - phi * phi)  # start in the stationary law
    for k in range(1, length):
        x[k] = phi * x[k - 1] + noise[k]
    return x


@pytest.mark.parametrize("phi", [0.0, 0.5, 0.9])
def test_tau_int_and_binning_on_autoregressive_series(phi):
    # AR(1): tau_int = (1 + phi) / (2 (1 - phi)); the variance of the mean of
    # L draws tends to 1 / ((1 - phi)^2 L) for unit innovations.
    L = 1 << 16
    x = ar1(phi, L, seed=int(phi * 10) + 1)
    assert stats.tau_int(x) == pytest.approx((1 + phi) / (2 * (1 - phi)), rel=0.15)
    assert stats.binning_error(x) == pytest.approx(1 / ((1 - phi) * math.sqrt(L)), rel=0.3)
    # The naive error of independent draws is too small by sqrt(2 tau).
    naive = numpy.std(x, ddof=1) / math.sqrt(L)
    assert stats.binning_levels(x)[1][0] == pytest.approx(naive, rel=1e-12)
    if phi == 0.9:
        assert stats.binning_error(x) > 3 * naive


def test_binning_levels_average_consecutive_bins():
    x = numpy.random.default_rng(5).standard_normal(1000)
    sizes, errors = stats.binning_levels(x, min_bins=10)
    assert list(sizes) == [1, 2, 4, 8, 16, 32, 64]  # 1000 // 64 = 15 bins; 128 would leave 7
    for size, error in zip(sizes, errors):
        bins = 1000 // size
        means = x[:bins * size].reshape(bins, size).mean(axis=1)
        assert error == pytest.approx(numpy.std(means, ddof=1) / math.sqrt(bins), rel=1e-12)
    assert stats.binning_error(x, min_bins=10) == errors[-1]


@pytest.mark.parametrize("series, levels", [([], 0), ([3.0], 0), ([1.0, 2.0], 1), (list(range(100)), 1),
                                            (list(range(128)), 2)])
def test_binning_of_short_series(series, levels):
    sizes, errors = stats.binning_levels(series)
    assert len(sizes) == len(errors) == levels
    if levels == 0:
        assert math.isnan(stats.binning_error(series))
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", stats.NoPlateauWarning)  # a steady rise never levels off
            assert stats.binning_error(series) == errors[-1]


def test_stats_refuse_a_table():
    with pytest.raises(KelvarinError, match="one-dimensional"):
        stats.tau_int(numpy.zeros((20, 2)))
    with pytest.raises(KelvarinError, match="one-dimensional"):
        stats.binning_error([[1.0, 2.0]])


def test_tabu_seed(frustrated):
    with frustrated_model(frustrated) as plain, frustrated_model(frustrated) as seeded:
        e = plain.tabu(60, tenure=2)
        assert seeded.tabu(60, tenure=2, seed=11) == e  # the handle's own seed
        assert seeded.spins == plain.spins
        runs = {}
        for seed in (0, 1, 2, 3):
            runs[seed] = (seeded.tabu(5, tenure=1, seed=seed), seeded.spins)
            assert seeded.tabu_iterations == 5
        # A seed repeats its run; different seeds start from different spins.
        for seed, (energy, spins) in runs.items():
            assert (seeded.tabu(5, tenure=1, seed=seed), seeded.spins) == (energy, spins)
        assert len({tuple(spins) for _, spins in runs.values()}) > 1
        with pytest.raises(KelvarinError, match="seed"):
            seeded.tabu(5, seed=-1)


def test_multistart_tabu_repeats_from_its_seed(frustrated):
    with frustrated_model(frustrated) as a, frustrated_model(frustrated) as b:
        e = a.tabu(400, tenure=1, restart_after=20, seed=3, multistart=True)
        assert b.tabu(400, tenure=1, restart_after=20, seed=3, multistart=True) == e
        assert a.spins == b.spins and a.tabu_iterations == 400
        assert e <= a.tabu(400, tenure=1, seed=3)  # the same first trajectory, then restarts
        with pytest.raises(KelvarinError, match="needs a seed"):
            a.tabu(10, multistart=True)


def test_popanneal_one_run_keeps_its_meaning():
    with Ising.lattice(4, seed=21, beta=0.5) as a, Ising.lattice(4, seed=21, beta=0.5) as b:
        assert b.popanneal(20, 1, 6, 0.7, seed=21) == a.popanneal(20, 1, 6, 0.7)
        assert b.popanneal(20, 1, 6, 0.7, runs=1) == a.popanneal(20, 1, 6, 0.7)
        assert b.spins == a.spins
        other = b.popanneal(20, 1, 6, 0.7, seed=22)
        assert other.ln_z != a.popanneal(20, 1, 6, 0.7).ln_z


def test_popanneal_runs_are_the_seeded_single_runs():
    with Ising.lattice(4, seed=2) as ising:
        result = ising.popanneal(30, 1, 8, 0.6, runs=4, seed=100)
        assert result.seeds == (100, 101, 102, 103)
        assert ising.energy == result.energy
        best_spins = ising.spins
        singles = [ising.popanneal(30, 1, 8, 0.6, seed=s) for s in result.seeds]
        assert result.ln_z_runs == tuple(r.ln_z for r in singles)
        assert result.energy == min(r.energy for r in singles)
        assert result.rho == max(r.rho for r in singles)
        assert result.ln_z == pytest.approx(numpy.mean(result.ln_z_runs), rel=1e-15)
        assert result.ln_z_error == pytest.approx(numpy.std(result.ln_z_runs, ddof=1) / 2, rel=1e-12)
        assert result.free_energy == pytest.approx(-result.ln_z / 0.6, rel=1e-15)
        assert result.free_energy_error == pytest.approx(result.ln_z_error / 0.6, rel=1e-15)
        ising.popanneal(30, 1, 8, 0.6, runs=4, seed=100)
        assert ising.spins == best_spins
        # No seed: runs 0, 1, ...; the seed wraps at 2^64.
        assert ising.popanneal(30, 1, 8, 0.6, runs=2).seeds == (0, 1)
        assert ising.popanneal(30, 1, 8, 0.6, runs=2, seed=2**64 - 1).seeds == (2**64 - 1, 0)


def test_popanneal_runs_at_beta_zero_and_bad_arguments():
    with Ising.lattice(3) as ising:
        result = ising.popanneal(10, 1, 3, 0.0, runs=3)
        assert result.ln_z == pytest.approx(9 * math.log(2), rel=1e-15)
        assert result.ln_z_error == 0.0
        assert result.free_energy is None and result.free_energy_error is None
        for runs in (0, -1, 1.5, True):
            with pytest.raises(KelvarinError, match="runs"):
                ising.popanneal(10, 1, 3, 0.5, runs=runs)
        for beta in (-0.5, math.inf, math.nan):
            for workers in (1, 2):
                with pytest.raises(KelvarinError, match="finite beta"):
                    ising.popanneal(10, 1, 3, beta, runs=3, workers=workers)
        for workers, message in ((0, "workers must lie in"), (1.5, "workers must be an integer"),
                                 (True, "workers must be an integer")):
            with pytest.raises(KelvarinError, match=message):
                ising.popanneal(10, 1, 3, 0.5, runs=3, workers=workers)


def test_popanneal_runs_on_threads_are_the_runs_in_turn():
    with Ising.lattice(6, seed=3) as alone, Ising.lattice(6, seed=3) as spread:
        serial = alone.popanneal(60, 1, 12, 0.7, runs=5, seed=9)
        for workers in (2, 9):  # more workers than runs
            spread.spins = [1] * 36
            assert spread.popanneal(60, 1, 12, 0.7, runs=5, seed=9, workers=workers) == serial
            assert spread.spins == alone.spins
        # The handle goes on as the one the runs ran on.
        assert spread.sweep(3) == alone.sweep(3) and spread.spins == alone.spins


@pytest.mark.parametrize("beta", [0.3, 0.44, 0.6])
def test_popanneal_error_bar_covers_the_exact_ln_z(beta):
    with Ising.lattice(6, seed=1) as ising:
        exact = ising.exact_log_z(beta)
        result = ising.popanneal(200, 2, 24, beta, runs=10, seed=7)
        assert 0 < result.ln_z_error < 0.1
        assert abs(result.ln_z - exact) < 4 * result.ln_z_error, (result.ln_z, exact, result.ln_z_error)
        assert result.free_energy == pytest.approx(-exact / beta, abs=4 * result.free_energy_error)
