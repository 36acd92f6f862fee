import itertools
import math
import os
import pathlib
import subprocess
import sys

import pytest

import kelvarin
from kelvarin import Ising, KelvarinError

numpy = pytest.importorskip("numpy")
from kelvarin.ising import STREAM_EA_COUPLINGS, STREAM_EA_FIELDS, _pcg32_uniforms, lattice_bonds  # noqa: E402


def columns(model):
    n, _, h, i, j, J = model._model_columns()
    return n, h, i, j, J


def couplings_by_pair(model):
    _, _, i, j, J = columns(model)
    return {(int(a), int(b)): float(w) for a, b, w in zip(i, j, J)}


def sites(L, dim):
    """Each spin's coordinates, by the documented numbering i = x + L*y + L*L*z."""
    return {sum(c * L ** axis for axis, c in enumerate(point)): point
            for point in itertools.product(range(L), repeat=dim)}


def neighbour(point, axis, L, periodic):
    step = list(point)
    step[axis] += 1
    if step[axis] == L:
        if not periodic:
            return None
        step[axis] = 0
    return sum(c * L ** a for a, c in enumerate(step))


@pytest.mark.parametrize("seed, n", [(0, 1), (7, 3), (12345, 1600), (2**64 - 1, 257)])
def test_pcg32_is_the_librarys_stream(seed, n):
    # A model's first spins are the library's Pcg32(seed, 0x5EED), +1 when
    # its uniform is below 0.5; the stream laid out in numpy must match them
    # across the doubling steps (1, 2, 4, ... states).
    with Ising(biases=[0.0] * n, seed=seed) as model:
        expected = numpy.where(_pcg32_uniforms(seed, 0x5EED, n) < 0.5, 1, -1)
        assert (model.spins_array() == expected).all()


@pytest.mark.parametrize("L, dim, periodic, spins, bonds, pairs", [
    (4, 2, True, 16, 32, 32),
    (4, 2, False, 16, 24, 24),
    (3, 3, True, 27, 81, 81),
    (3, 3, False, 27, 54, 54),
    (2, 2, False, 4, 4, 4),
    (2, 3, False, 8, 12, 12),
    # Periodic L = 2 joins each pair twice: the bonds add up into one coupling.
    (2, 2, True, 4, 8, 4),
    (2, 3, True, 8, 24, 12),
])
def test_lattice_sizes_and_geometry(L, dim, periodic, spins, bonds, pairs):
    i, j = lattice_bonds(L, dim, periodic)
    assert len(i) == len(j) == bonds
    expected = [(site, neighbour(point, axis, L, periodic)) for site, point in sorted(sites(L, dim).items())
                for axis in range(dim) if neighbour(point, axis, L, periodic) is not None]
    assert list(zip(i.tolist(), j.tolist())) == expected  # spin by spin, +x then +y then +z
    for couplings in ("pm1", "gaussian"):
        model = Ising.edwards_anderson(L, dim, couplings, periodic=periodic, seed=3)
        n, h, ci, cj, J = columns(model)
        assert (n, len(J)) == (spins, pairs)
        assert (h == 0.0).all()
        by_pair = couplings_by_pair(model)
        assert set(by_pair) == {(min(a, b), max(a, b)) for a, b in expected}


def ea_couplings_from_the_documented_recipe(seed, kind, count):
    u = _pcg32_uniforms(seed, STREAM_EA_COUPLINGS, count if kind == "pm1" else 2 * count).tolist()
    if kind == "pm1":
        return [1.0 if x < 0.5 else -1.0 for x in u]
    return [math.sqrt(-2.0 * math.log(max(a, 1e-15))) * math.cos(2 * math.pi * b) for a, b in zip(u[0::2], u[1::2])]


@pytest.mark.parametrize("L, dim, periodic", [(5, 2, True), (3, 3, False), (2, 2, True)])
@pytest.mark.parametrize("kind", ["pm1", "gaussian"])
def test_ea_draws_follow_the_documented_stream(L, dim, periodic, kind):
    seed = 99
    i, j = lattice_bonds(L, dim, periodic)
    drawn = ea_couplings_from_the_documented_recipe(seed, kind, len(i))
    expected = {}
    for a, b, w in zip(i.tolist(), j.tolist(), drawn):
        pair = (min(a, b), max(a, b))
        expected[pair] = expected.get(pair, 0.0) + w
    with Ising.edwards_anderson(L, dim, kind, periodic=periodic, seed=seed) as model:
        got = couplings_by_pair(model)
    assert got.keys() == expected.keys()
    for pair, value in expected.items():
        assert got[pair] == pytest.approx(value, rel=1e-12, abs=1e-15)


def test_ea_fields_follow_the_documented_stream():
    u = _pcg32_uniforms(21, STREAM_EA_FIELDS, 2 * 27).tolist()
    z = [math.sqrt(-2.0 * math.log(max(a, 1e-15))) * math.cos(2 * math.pi * b) for a, b in zip(u[0::2], u[1::2])]
    with Ising.edwards_anderson(3, 3, "pm1", h=0.5, field_sigma=1.5, seed=21) as model:
        assert columns(model)[1] == pytest.approx([0.5 + 1.5 * x for x in z], rel=1e-12)


def test_ea_seeds_repeat_and_differ():
    def snapshot(seed, **kw):
        with Ising.edwards_anderson(6, 3, "gaussian", field_sigma=0.5, seed=seed, **kw) as model:
            n, h, i, j, J = columns(model)
            return h.tolist(), J.tolist(), model.spins
    assert snapshot(5) == snapshot(5)
    first, other = snapshot(5), snapshot(6)
    assert first[0] != other[0] and first[1] != other[1] and first[2] != other[2]
    # The fields come from their own stream: the same whatever the couplings.
    with Ising.edwards_anderson(6, 3, "pm1", field_sigma=0.5, seed=5) as pm1:
        assert columns(pm1)[1].tolist() == first[0]


def test_ea_distributions():
    with Ising.edwards_anderson(20, 3, "pm1", seed=1) as model:
        J = columns(model)[4]
    assert set(J.tolist()) == {-1.0, 1.0}
    assert len(J) == 24000 and abs(J.mean()) < 4 / math.sqrt(len(J))
    with Ising.edwards_anderson(20, 3, "gaussian", h=0.25, field_sigma=2.0, seed=2) as model:
        _, h, _, _, J = columns(model)
    assert abs(J.mean()) < 4 / math.sqrt(len(J))
    assert abs(J.var() - 1.0) < 4 * math.sqrt(2 / len(J))
    assert abs(h.mean() - 0.25) < 4 * 2.0 / math.sqrt(len(h))
    assert abs(h.std() - 2.0) < 4 * 2.0 * math.sqrt(0.5 / len(h))
    with Ising.edwards_anderson(4, 2, "pm1", h=-0.75, seed=2) as uniform:
        assert (columns(uniform)[1] == -0.75).all()


@pytest.mark.parametrize("L, dim, periodic, kind", [(3, 2, True, "pm1"), (3, 3, False, "gaussian"),
                                                    (2, 2, True, "gaussian"), (4, 2, False, "pm1")])
def test_ea_energy_is_the_sum_over_lattice_neighbours(L, dim, periodic, kind):
    # E(s) = -sum h_i s_i - sum over bonds J s_a s_b, the bonds found from
    # the coordinates; on periodic L = 2 a pair's coupling holds both bonds.
    with Ising.edwards_anderson(L, dim, kind, periodic=periodic, h=0.1, field_sigma=0.3, seed=8) as model:
        _, h, _, _, _ = columns(model)
        J = couplings_by_pair(model)
        rng = numpy.random.default_rng(1)
        states = rng.choice([-1, 1], size=(6, L ** dim))
        states[0] = 1
        for s, energy in zip(states, model.energies(states)):
            total = -sum(h[k] * s[k] for k in range(L ** dim))
            seen = set()
            for k, point in sites(L, dim).items():
                for axis in range(dim):
                    other = neighbour(point, axis, L, periodic)
                    pair = (min(k, other), max(k, other)) if other is not None else None
                    if pair is not None and pair not in seen:
                        seen.add(pair)
                        total -= J[pair] * s[k] * s[other]
            assert energy == pytest.approx(total, rel=1e-12, abs=1e-12)
        assert model.energies(states[:1])[0] == pytest.approx(-h.sum() - sum(J.values()), rel=1e-12)


@pytest.mark.parametrize("L", [2, 3, 5])
@pytest.mark.parametrize("J", [1.0, -0.625])
def test_lattice_with_equal_bonds_is_the_scalar_lattice(L, J):
    with Ising.lattice(L, J=J, seed=4, beta=0.7) as scalar, \
            Ising.lattice(L, J=numpy.full((2, L, L), J), seed=4, beta=0.7) as per_bond:
        for a, b in zip(columns(scalar), columns(per_bond)):
            assert numpy.array_equal(a, b)
        assert per_bond.spins == scalar.spins
        scalar.sweep(7)
        per_bond.sweep(7)
        assert per_bond.spins == scalar.spins and per_bond.energy == scalar.energy


@pytest.mark.parametrize("direction, y, x, pair", [
    (0, 0, 0, (0, 1)), (0, 1, 2, (3, 5)),   # right: x + L*y to (x + 1) % L + L*y
    (1, 0, 0, (0, 3)), (1, 2, 1, (1, 7)),   # down: x + L*y to x + L*((y + 1) % L)
])
def test_lattice_bond_arrays_follow_the_numbering(direction, y, x, pair):
    bonds = numpy.zeros((2, 3, 3))
    bonds[direction, y, x] = 1.5
    with Ising.lattice(3, J=(bonds[0], bonds[1])) as model:
        assert {p: w for p, w in couplings_by_pair(model).items() if w} == {pair: 1.5}


def test_ea_two_dimensional_periodic_is_a_lattice_of_its_bonds():
    with Ising.edwards_anderson(4, 2, "gaussian", seed=13, beta=0.9) as ea:
        i, j = lattice_bonds(4)
        J = numpy.array([couplings_by_pair(ea)[(min(a, b), max(a, b))] for a, b in zip(i.tolist(), j.tolist())])
        right, down = J[0::2].reshape(4, 4), J[1::2].reshape(4, 4)
        with Ising.lattice(4, J=(right, down), seed=13, beta=0.9) as lattice:
            for a, b in zip(columns(ea), columns(lattice)):
                assert numpy.array_equal(a, b)


@pytest.mark.parametrize("make, message", [
    (lambda: Ising.edwards_anderson(1), "L must lie in 2"),
    (lambda: Ising.edwards_anderson(4, dim=4), "dim must lie in 2"),
    (lambda: Ising.edwards_anderson(4, couplings="bimodal"), "couplings must be 'pm1' or 'gaussian'"),
    (lambda: Ising.edwards_anderson(4, periodic=1), "periodic must be True or False"),
    (lambda: Ising.edwards_anderson(4, field_sigma=-1.0), "field_sigma must be a finite number >= 0"),
    (lambda: Ising.edwards_anderson(4, h=math.nan), "h must be finite"),
    (lambda: Ising.edwards_anderson(4, seed=-1), "seed"),
    (lambda: Ising.edwards_anderson(2000, dim=3), "32-bit"),
    (lambda: Ising.lattice(3, J=numpy.ones((2, 3, 4))), r"pair \(right, down\) of 3 x 3 arrays"),
    (lambda: Ising.lattice(3, J="strong"), r"pair \(right, down\)"),
    (lambda: Ising.lattice(3, J=numpy.full((2, 3, 3), math.inf)), "finite"),
])
def test_refusals(make, message):
    with pytest.raises(KelvarinError, match=message):
        make()


def test_lattice_without_bonds_ignores_their_values():
    for L in (0, 1):
        with Ising.lattice(L, J=numpy.ones((2, L, L)), seed=2) as per_bond, Ising.lattice(L, seed=2) as scalar:
            assert per_bond.n == scalar.n == L * L
            assert columns(per_bond)[4].size == 0


def test_without_numpy_the_scalar_lattice_still_builds():
    code = ("import sys; sys.modules['numpy'] = None\n"
            "from kelvarin import Ising, KelvarinError\n"
            "print(Ising.lattice(3, J=-1.0).n)\n"
            "for make in (lambda: Ising.edwards_anderson(3), lambda: Ising.lattice(3, J=[[[1.0] * 3] * 3] * 2)):\n"
            "    try:\n        make()\n    except KelvarinError as error:\n        print(error)\n")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(kelvarin.__file__).resolve().parents[1]))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["9", "Ising.edwards_anderson needs NumPy",
                                        "Ising.lattice with a coupling per bond needs NumPy"]
