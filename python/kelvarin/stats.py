"""Error bars for time series: the integrated autocorrelation time and the
standard error of a mean from correlated draws (binning).

These take any one-dimensional sequence of numbers, e.g. the energies and
magnetisations that ``Ising.sweep(count, record=True)`` returns. They need
NumPy."""

import math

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


def binning_error(series, min_bins=64):
    """Standard error of the mean of a correlated series by binning: the error
    at the largest bin size that still leaves min_bins bins (see
    binning_levels). For a series shorter than 2 * min_bins this is the plain
    error of independent draws, which underestimates a correlated one.

    Returns NaN for fewer than two values."""
    _, errors = binning_levels(series, min_bins)
    return float(errors[-1]) if len(errors) else math.nan
