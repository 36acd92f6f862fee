import itertools
import math
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))


def brute_energy(n, h, J, spins):
    """E(s) = -sum h_i s_i - sum J_ij s_i s_j, straight from the definition."""
    e = -sum(h.get(i, 0.0) * spins[i] for i in range(n))
    return e - sum(w * spins[i] * spins[j] for (i, j), w in J.items())


def brute_ground(n, h, J):
    return min(brute_energy(n, h, J, s) for s in itertools.product((-1, 1), repeat=n))


def brute_log_z(n, h, J, beta):
    return math.log(sum(math.exp(-beta * brute_energy(n, h, J, s)) for s in itertools.product((-1, 1), repeat=n)))


@pytest.fixture
def frustrated():
    """Six spins with mixed-sign couplings and biases: a unique answer to check against."""
    h = {0: 0.25, 3: -0.5, 5: 0.125}
    J = {(0, 1): 1.0, (1, 2): -0.75, (2, 0): 0.5, (2, 3): 1.25, (3, 4): -1.0, (4, 5): 0.5, (5, 0): -0.25,
         (1, 4): 0.375}
    return 6, h, J
