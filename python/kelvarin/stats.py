"""Error bars for time series: the integrated autocorrelation time and the
standard error of a mean from correlated draws (binning), and estimates that
are not plain means, each with a jackknife error over consecutive blocks of
draws: the Binder cumulant, histograms and single-histogram reweighting to
another beta.

These take any one-dimensional sequence of numbers, e.g. the energies and
magnetisations that ``Ising.sweep(count, record=True)`` returns. They need
NumPy."""

import math
import warnings
from collections import namedtuple

from ._handle import U32_MAX, integer, real
from ._native import KelvarinError

try:
    import numpy
except ImportError:
    numpy = None


def _series(series, what):
    if numpy is None:
        raise KelvarinError(f"{what} needs NumPy")
    x = numpy.asarray(series, dtype=numpy.float64)
    if x.ndim != 1:
        raise KelvarinError(f"{what} needs a one-dimensional series, not one of shape {x.shape}")
    return x


def _sum_in_order(values):
    # A running sum adds left to right, as the library's loops do; numpy.sum
    # adds pairwise and would round differently.
    return float(numpy.add.accumulate(values)[-1]) if len(values) else 0.0


def tau_int(series):
    """Integrated autocorrelation time of a series, by the definition the
    library's sampler certificate uses (its ``tau`` is the larger of this
    value for the energy and for the magnetisation series of the draws):
    0.5 plus the normalised autocorrelations at lags 1, 2, ... up to len / 4,
    stopping at the first lag t >= 5 tau (never below 0.5).

    Returns NaN for fewer than 16 values and +inf for a constant series
    (a frozen chain)."""
    x = _series(series, "tau_int")
    L = len(x)
    if L < 16:
        return math.nan
    if (x == x[0]).all():
        return math.inf
    c = (-0.0 + _sum_in_order(x)) / L
    d = x - c
    var = _sum_in_order(d * d) / L
    if not var > 0.0:
        return math.inf
    tau = 0.5
    for t in range(1, L // 4 + 1):
        tau = tau + _sum_in_order(d[t:] * d[:L - t]) / ((L - t) * var)
        window = 0.5 if tau < 0.5 else tau  # a NaN tau stays NaN
        if t >= 5.0 * window:
            return window
    return 0.5 if tau < 0.5 else tau


def binning_levels(series, min_bins=64):
    """The standard error of the mean at bin sizes 1, 2, 4, ...: at each level
    the series is cut into consecutive bins of that size (an incomplete last
    bin is dropped) and the error is the standard deviation of the bin means
    over the square root of their number. Levels stop before fewer than
    min_bins bins (at least 2) would remain.

    Returns (sizes, errors) as two NumPy arrays; both are empty for fewer than
    two values. Correlated draws make the error grow with the bin size until
    the bins are longer than the correlation time, where it levels off."""
    x = _series(series, "binning_levels")
    min_bins = max(int(min_bins), 2)
    sizes, errors = [], []
    size = 1
    while len(x) >= min_bins or (not sizes and len(x) >= 2):
        errors.append(float(numpy.std(x, ddof=1) / math.sqrt(len(x))))
        sizes.append(size)
        half = len(x) // 2
        x = 0.5 * (x[0:2 * half:2] + x[1:2 * half:2])
        size *= 2
    return numpy.array(sizes, dtype=numpy.int64), numpy.array(errors)


class NoPlateauWarning(UserWarning):
    """binning_error's levels were still growing at the last bin size, so the
    error it returns is too small: the series is not much longer than its
    correlation time."""


# How far, in the last level's own standard errors, the last level may rise
# above the one before and still count as a plateau. Seeded AR(1) series
# whose last bins span ten or more correlation times never rose past 1.94 in
# thousands of draws; series correlated over their whole length, where each
# level is sqrt(2) above the last, rise by 2.77 or more at 64 bins (more with
# more bins).
PLATEAU_Z = 2.25


def binning_error(series, min_bins=64):
    """Standard error of the mean of a correlated series by binning: the error
    at the largest bin size that still leaves min_bins bins (see
    binning_levels). For a series shorter than 2 * min_bins this is the plain
    error of independent draws, which underestimates a correlated one.

    The last two levels count as a plateau when the last error e, from B bins,
    exceeds the one before by at most PLATEAU_Z (2.25) times its own
    statistical error e / sqrt(2 (B - 1)), the standard error of a standard
    deviation from B values. Without a plateau the bins are not yet longer
    than the correlation time, the value returned underestimates the error,
    and a NoPlateauWarning says so (the value is the same either way). A
    single level, a constant series or a non-finite error gives no warning:
    there is nothing to compare.

    Returns NaN for fewer than two values."""
    x = _series(series, "binning_error")
    sizes, errors = binning_levels(x, min_bins)
    if len(errors) >= 2:
        last, before = float(errors[-1]), float(errors[-2])
        bins = len(x) // int(sizes[-1])
        rise = (last - before) / (last / math.sqrt(2 * (bins - 1))) if last > 0 else 0.0
        if math.isfinite(rise) and rise > PLATEAU_Z:
            warnings.warn(f"binning reached no plateau: the error grew from {before:.3g} to {last:.3g} "
                          f"at the last bin size {int(sizes[-1])}, {rise:.1f} times its "
                          f"own uncertainty, so {last:.3g} underestimates it; the series needs to be many times "
                          "longer than its correlation time", NoPlateauWarning, stacklevel=2)
    return float(errors[-1]) if len(errors) else math.nan


Estimate = namedtuple("Estimate", "value error")
Histogram = namedtuple("Histogram", "counts edges density error")


def _draws(series, what, name="draw"):
    """A non-empty series of finite draws, refused by name otherwise."""
    x = _series(series, what)
    if len(x) == 0:
        raise KelvarinError(f"{what} needs at least one draw")
    bad = numpy.flatnonzero(~numpy.isfinite(x))
    if len(bad):
        raise KelvarinError(f"{what} needs finite values; {name} {int(bad[0])} is {float(x[bad[0]])!r}")
    return x


def _blocks(count, blocks):
    """Where count draws are cut into min(blocks, count) consecutive blocks of
    sizes differing by at most one: the block of each draw."""
    blocks = integer(blocks, "blocks", 2, U32_MAX)
    used = min(blocks, count)
    return (numpy.arange(count, dtype=numpy.int64) * used) // count, used


def _jackknife(estimate, means, block_sums, block_counts):
    """estimate at the means of all draws, and its jackknife error: the spread
    of estimate over the means with one block left out, times sqrt(B - 1)."""
    value = estimate(means)
    if len(block_counts) < 2:
        return value, numpy.full(numpy.shape(value), math.nan)[()]
    total, count = block_sums.sum(axis=0), block_counts.sum()
    left = (total - block_sums) / (count - block_counts)[:, None]
    return value, _spread(estimate(left))


def _spread(leave_one_out):
    b = len(leave_one_out)
    centre = leave_one_out.mean(axis=0)
    with numpy.errstate(invalid="ignore"):
        return numpy.sqrt((b - 1) / b * ((leave_one_out - centre) ** 2).sum(axis=0))[()]


def _block_sums(columns, block, used):
    """Sums of each column over each block: an array of shape (used, k)."""
    sums = numpy.zeros((used, len(columns)))
    for c, column in enumerate(columns):
        numpy.add.at(sums[:, c], block, column)
    return sums


def binder(q, blocks=64):
    """Binder cumulant U = 1 - <q^4> / (3 <q^2>^2) of the draws q (an overlap
    or a magnetisation per spin, one per sweep or read), with its jackknife
    error over blocks: the series is cut into `blocks` consecutive blocks of
    (near) equal length, and the error is the jackknife spread of U with one
    block left out. Blocks must be longer than the correlation time of q for
    the error to hold (see binning_error).

    U is 2/3 for q = +-1 (an ordered phase) and 0 for a Gaussian q (a
    disordered one). Returns Estimate(value, error): NaN when every q is 0,
    and an error of NaN for a single draw."""
    x = _draws(q, "binder")
    block, used = _blocks(len(x), blocks)
    x2 = x * x
    sums = _block_sums((x2, x2 * x2), block, used)
    counts = numpy.bincount(block, minlength=used).astype(numpy.float64)

    def cumulant(means):
        m2, m4 = means[..., 0], means[..., 1]
        with numpy.errstate(invalid="ignore", divide="ignore"):
            return 1.0 - m4 / (3.0 * m2 * m2)

    value, error = _jackknife(cumulant, sums.sum(axis=0) / len(x), sums, counts)
    return Estimate(float(value), float(error))


def histogram(values, bins=10, range=None, blocks=64):
    """Histogram of draws (energies, overlaps, ...) with numpy.histogram's
    bins and range (an int, a sequence of edges or a rule such as "auto",
    applied to all values). Returns Histogram(counts, edges, density, error):
    the counts per bin, the len(counts) + 1 edges, the probability density
    counts / (in-range draws * bin width), which integrates to 1 over the
    range as numpy's density=True does, and its jackknife error per bin over
    blocks (consecutive blocks of near-equal length, each left out in turn;
    see binder). Draws outside the range are not counted."""
    x = _draws(values, "histogram")
    try:
        counts, edges = numpy.histogram(x, bins=bins, range=range)
    except (ValueError, TypeError) as error:
        raise KelvarinError(f"histogram: {error}") from None
    block, used = _blocks(len(x), blocks)
    width = numpy.diff(edges)
    # Each draw's bin as numpy.histogram places it (the last bin holds its
    # right edge), -1 outside the range.
    where = numpy.searchsorted(edges, x, side="right") - 1
    where[x == edges[-1]] = len(counts) - 1
    inside = (where >= 0) & (where < len(counts))
    per_block = numpy.zeros((used, len(counts)))
    numpy.add.at(per_block, (block[inside], where[inside]), 1.0)

    def density(fractions):
        with numpy.errstate(invalid="ignore", divide="ignore"):
            return fractions / (fractions.sum(axis=-1, keepdims=True) * width)

    block_counts = numpy.bincount(block, minlength=used).astype(numpy.float64)
    value, error = _jackknife(density, per_block.sum(axis=0) / len(x), per_block, block_counts)
    return Histogram(counts, edges, value, numpy.asarray(error, dtype=numpy.float64))


def reweight(energies, observable, beta, beta_new, blocks=64):
    """<O> at beta_new from draws at beta (single-histogram reweighting): the
    draws' mean of O weighted by exp(-(beta_new - beta) E), with E each
    draw's energy in the model's terms (E(s) = -sum h s - sum J s s, the
    Boltzmann weight being exp(-beta E)). The weights are summed as
    exp(a - max a) with a = -(beta_new - beta) E, per block and rescaled to a
    common maximum when blocks are combined, so no weight overflows however
    far beta_new lies. Reweighting only holds while beta_new's typical
    energies are well sampled at beta.

    Returns Estimate(value, error), the error being the jackknife spread over
    blocks (consecutive blocks of near-equal length, each left out in turn;
    see binder), which also carries the weights' own noise."""
    e, o = _draws(energies, "reweight", "energy"), _draws(observable, "reweight", "observable")
    if len(e) != len(o):
        raise KelvarinError(f"reweight needs one observable per energy, not {len(o)} for {len(e)}")
    beta, beta_new = real(beta, "beta"), real(beta_new, "beta_new")
    if not (math.isfinite(beta) and math.isfinite(beta_new)):
        raise KelvarinError(f"reweight needs finite betas, not {beta!r} and {beta_new!r}")
    a = -(beta_new - beta) * e
    block, used = _blocks(len(e), blocks)
    peaks = numpy.full(used, -math.inf)
    numpy.maximum.at(peaks, block, a)
    w = numpy.exp(a - peaks[block])
    sums = _block_sums((w, w * o), block, used)

    def weighted_mean(keep):
        # The blocks where keep is True, brought to their common peak.
        top = numpy.max(peaks[keep])
        total = (sums[keep] * numpy.exp(peaks[keep] - top)[:, None]).sum(axis=0)
        return total[1] / total[0]

    value = weighted_mean(numpy.ones(used, dtype=bool))
    if used < 2:
        return Estimate(float(value), math.nan)
    # Leaving out any block but the one holding the largest weight keeps that
    # weight, 1 in units of the common peak, so the difference of sums loses
    # at most a few ulps of the total; that block's own leave-out is summed
    # afresh at the peak of the rest.
    scaled = sums * numpy.exp(peaks - peaks.max())[:, None]
    rest = scaled.sum(axis=0) - scaled
    left = rest[:, 1] / rest[:, 0]
    first = int(numpy.argmax(peaks))
    left[first] = weighted_mean(numpy.arange(used) != first)
    return Estimate(float(value), float(_spread(left)))
