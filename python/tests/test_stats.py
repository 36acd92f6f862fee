import itertools
import math
import os
import pathlib
import subprocess
import sys
import warnings

import pytest

import kelvarin
from kelvarin import Ising, KelvarinError

numpy = pytest.importorskip("numpy")
from kelvarin import stats  # noqa: E402  (needs NumPy)


def run_python(code):
    """code in a fresh interpreter that finds this kelvarin first."""
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(kelvarin.__file__).resolve().parents[1]))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


@pytest.mark.parametrize("prelude, expected", [
    ("", "function"),
    # Without NumPy the package still imports; stats then refuses by name.
    ("import sys; sys.modules['numpy'] = None\n", "binder needs NumPy"),
])
def test_stats_comes_with_the_package(prelude, expected):
    done = run_python(prelude + "import kelvarin\n"
                      "try:\n    print(type(kelvarin.stats.binder).__name__, kelvarin.stats.binder([1.0]))\n"
                      "except kelvarin.KelvarinError as error:\n    print(error)\n")
    assert done.returncode == 0, done.stderr
    assert expected in done.stdout


def ar1(phi, length, seed):
    rng = numpy.random.default_rng(seed)
    noise = rng.standard_normal(length)
    x = numpy.empty(length)
    x[0] = noise[0] / math.sqrt(1 - phi * phi)  # start in the stationary law
    for k in range(1, length):
        x[k] = phi * x[k - 1] + noise[k]
    return x


def binning_warnings(x):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = stats.binning_error(x)
    assert value == stats.binning_levels(x)[1][-1]  # a warning changes nothing
    return [w for w in caught if issubclass(w.category, stats.NoPlateauWarning)]


# Tried on 500 seeds each: the correlated series rose by 2.77 to 3.29 of the
# last level's errors, the others never above 1.94, against a limit of 2.25.
@pytest.mark.parametrize("phi, length, warns", [
    (0.999, 1 << 14, True),    # tau_int about 1000: the last bins hold 256 draws
    (0.9999, 1 << 13, True),   # tau_int about 10000, beyond the series
    (0.0, 1 << 13, False),     # independent draws
    (0.0, 191 * 64, False),    # 95 bins at the last level, an incomplete one dropped
    (0.9, 1 << 16, False),     # tau_int about 10, bins of 1024 draws
    (0.99, 1 << 16, False),    # tau_int about 100: the bins just reach ten of it
])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_binning_warns_without_a_plateau(phi, length, warns, seed):
    caught = binning_warnings(ar1(phi, length, seed))
    assert len(caught) == (1 if warns else 0)
    if warns:
        assert "no plateau" in str(caught[0].message)
        assert caught[0].filename == __file__  # points at the caller


# Tried on 40 seeds: the critical magnetisation rose by 2.88 or more, the hot
# lattice's series by at most 1.43.
@pytest.mark.parametrize("beta, warns", [(0.44, {"magnetization"}), (0.3, set())])
@pytest.mark.parametrize("seed", [1, 2])
def test_binning_warns_on_a_lattice_too_short_for_its_magnetisation(beta, warns, seed):
    # At beta_c the magnetisation of 16 x 16 spins flips sign over about a
    # thousand sweeps: 2^14 of them reach no plateau.
    with Ising.lattice(16, seed=seed, beta=beta) as lattice:
        lattice.sweep(2000)
        series = lattice.sweep(1 << 14, record=True)
    assert {name for name in series._fields if binning_warnings(getattr(series, name))} == warns


@pytest.mark.parametrize("series", [
    [0.5] * 1000,                       # constant: every level is 0
    numpy.arange(127.0),                # a trend, but one level only: nothing to compare
    [1.0, 2.0],
])
def test_binning_without_a_comparison_does_not_warn(series):
    assert binning_warnings(series) == []


def test_binder_of_known_distributions():
    rng = numpy.random.default_rng(7)
    signs = rng.choice([-1.0, 1.0], 5000)
    assert stats.binder(signs).value == pytest.approx(2 / 3, rel=1e-14)
    assert stats.binder(signs).error < 1e-12
    assert stats.binder([0.3] * 10).value == pytest.approx(2 / 3, rel=1e-14)
    # Uniform on [-1, 1]: <q^2> = 1/3, <q^4> = 1/5, U = 1 - (1/5) / (3/9) = 2/5.
    for q, exact in ((rng.standard_normal(200000), 0.0), (rng.uniform(-1, 1, 200000), 0.4)):
        u = stats.binder(q)
        assert 0 < u.error < 0.01
        assert abs(u.value - exact) < 4 * u.error, (u, exact)


def test_binder_error_is_the_spread_of_independent_runs():
    rng = numpy.random.default_rng(8)
    runs = [stats.binder(rng.standard_normal(2000), blocks=40) for _ in range(300)]
    spread = numpy.std([u.value for u in runs], ddof=1)
    assert numpy.mean([u.error for u in runs]) == pytest.approx(spread, rel=0.15)


def test_jackknife_of_a_mean_is_binning():
    # Reweighting to the sampled beta is a plain mean, whose jackknife error
    # over equal blocks is the binning error at that bin size: blocks longer
    # than the correlation time see it grow by about sqrt(2 tau) = 4.4.
    x = ar1(0.9, 1 << 15, 4)
    flat = numpy.zeros(len(x))
    wide, narrow = stats.reweight(flat, x, 1.0, 1.0, blocks=32), stats.reweight(flat, x, 1.0, 1.0, blocks=1 << 15)
    sizes, errors = stats.binning_levels(x, min_bins=32)
    assert (sizes[0], sizes[-1]) == (1, 1024)
    assert (wide.error, narrow.error) == pytest.approx((errors[-1], errors[0]), rel=1e-9)
    assert wide.value == pytest.approx(narrow.value, rel=1e-12)
    assert wide.error > 3 * narrow.error


@pytest.mark.parametrize("call, message", [
    (lambda: stats.binder([]), "at least one draw"),
    (lambda: stats.binder([1.0, 2.0], blocks=1), "blocks must lie in 2"),
    (lambda: stats.binder([1.0, 2.0], blocks=2.0), "blocks must be an integer"),
    (lambda: stats.binder([[1.0, 2.0]]), "one-dimensional"),
    (lambda: stats.binder([1.0, -math.inf]), "draw 1 is -inf"),
    (lambda: stats.histogram([]), "at least one draw"),
    (lambda: stats.histogram([1.0, math.nan]), "draw 1 is nan"),
    (lambda: stats.histogram([1.0, 2.0], bins=-1), "histogram: "),
    (lambda: stats.reweight([1.0, 2.0], [1.0], 1.0, 2.0), "one observable per energy"),
    (lambda: stats.reweight([1.0], [1.0], 1.0, math.inf), "finite betas"),
    (lambda: stats.reweight([1.0, math.inf], [1.0, 1.0], 1.0, 2.0), "energy 1 is inf"),
    (lambda: stats.reweight([1.0, 2.0], [math.nan, 1.0], 1.0, 2.0), "observable 0 is nan"),
    (lambda: stats.reweight([], [], 1.0, 2.0), "at least one draw"),
])
def test_refusals(call, message):
    with pytest.raises(KelvarinError, match=message):
        call()


@pytest.mark.parametrize("values, expected", [([0.0, 0.0], math.nan), ([2.0], 2 / 3)])
def test_binder_of_degenerate_series(values, expected):
    u = stats.binder(values)
    assert math.isnan(u.error)
    assert math.isnan(u.value) if math.isnan(expected) else u.value == pytest.approx(expected)


@pytest.mark.parametrize("bins, range_", [(7, None), (4, (-1.0, 1.0)), ([-3.0, -0.5, 0.0, 0.25, 3.0], None),
                                          ("auto", None)])
def test_histogram_counts_as_numpy_and_densities_integrate_to_one(bins, range_):
    x = numpy.random.default_rng(9).standard_normal(3000)
    x[:3] = (-1.0, 1.0, 3.0)  # edges: the right edge belongs to the last bin
    h = stats.histogram(x, bins=bins, range=range_)
    counts, edges = numpy.histogram(x, bins=bins, range=range_)
    assert (h.counts == counts).all() and (h.edges == edges).all()
    width = numpy.diff(edges)
    assert h.density == pytest.approx(counts / (counts.sum() * width), rel=1e-12)
    assert (h.density * width).sum() == pytest.approx(1.0, rel=1e-12)
    assert h.error.shape == h.density.shape and (h.error >= 0).all()


def test_histogram_error_of_independent_draws():
    # An independent draw lands in a bin with probability p: the density's
    # error is sqrt(p (1 - p) / N) / width.
    rng = numpy.random.default_rng(10)
    x = rng.choice([0.0, 1.0, 2.0, 3.0], p=[0.1, 0.2, 0.3, 0.4], size=20000)
    h = stats.histogram(x, bins=4, range=(-0.5, 3.5))
    p = h.counts / len(x)
    assert h.error == pytest.approx(numpy.sqrt(p * (1 - p) / len(x)), rel=0.35)  # 64 blocks: about 9% noise
    assert h.density == pytest.approx([0.1, 0.2, 0.3, 0.4], abs=4 * h.error.max())


def test_histogram_outside_its_range():
    h = stats.histogram([-5.0, 0.25, 0.75, 0.75, 9.0], bins=2, range=(0.0, 1.0))
    assert list(h.counts) == [1, 2]
    assert h.density == pytest.approx([2 / 3, 4 / 3])
    empty = stats.histogram([5.0, 6.0], bins=2, range=(0.0, 1.0))
    assert list(empty.counts) == [0, 0] and numpy.isnan(empty.density).all()


# Ten spins with mixed couplings and fields, small enough to enumerate.
TEN_H = {0: 0.3, 3: -0.4, 7: 0.2}
TEN_J = {(k, (k + 1) % 10): (1.0 if k % 3 else -0.7) for k in range(10)} | {(0, 5): 0.6, (2, 7): -0.8, (4, 9): 0.5}


def exact_mean(energies, observable, beta):
    a = -beta * energies
    w = numpy.exp(a - a.max())
    return float((w * observable).sum() / w.sum())


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_reweighting_reaches_the_exact_average_at_another_beta(seed):
    with Ising(TEN_J, TEN_H, n=10, seed=seed, beta=0.5) as model:
        states = numpy.array(list(itertools.product((-1, 1), repeat=10)))
        energies = model.energies(states)
        magnetisation = states.mean(axis=1)
        model.sweep(200)
        e, m = model.sweep(40000, record=True)
    for beta_new in (0.35, 0.5, 0.65):
        for observable, per_state in ((e, energies), (m * m, magnetisation ** 2)):
            r = stats.reweight(e, observable, 0.5, beta_new)
            exact = exact_mean(energies, per_state, beta_new)
            assert 0 < r.error < 0.1
            assert abs(r.value - exact) < 4 * r.error, (beta_new, r, exact)


def test_reweighting_is_stable_far_from_zero_energy():
    rng = numpy.random.default_rng(11)
    e = rng.standard_normal(5000)
    o = rng.standard_normal(5000)
    near = stats.reweight(e, o, 1.0, 3.0)
    # exp(-2 * (E - 1e5)) would overflow; the shift must cancel.
    for shift in (1e5, -1e5):
        far = stats.reweight(e + shift, o, 1.0, 3.0)
        assert far.value == pytest.approx(near.value, rel=1e-9)
        assert far.error == pytest.approx(near.error, rel=1e-6)
    # At the sampled beta every weight is 1: the plain mean and its blocks' error.
    same = stats.reweight(e, o, 1.0, 1.0)
    assert same.value == pytest.approx(o.mean(), rel=1e-12)
    assert same.error == pytest.approx(numpy.std(o, ddof=1) / math.sqrt(len(o)), rel=0.35)
