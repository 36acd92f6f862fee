import concurrent.futures
import itertools
import json
import math
import pickle
import sys

import pytest

from kelvarin import Ising, KelvarinError, SampleSet, default_beta_range

numpy = pytest.importorskip("numpy")
try:
    import scipy.sparse
except ImportError:
    scipy = None

needs_scipy = pytest.mark.skipif(scipy is None, reason="needs SciPy")


def random_entries(n, m, seed):
    """Couplings with repeated and reversed pairs, so summing order matters."""
    rng = numpy.random.default_rng(seed)
    i = rng.integers(0, n, m)
    j = (i + rng.integers(1, n, m)) % n
    return rng.normal(size=n) * 0.5, i, j, rng.normal(size=m) * 2.0 ** rng.integers(-10, 10, m)


def same_model(a, b, trials=40, seed=0):
    """Energies and fields agree bit for bit on random configurations."""
    rng = numpy.random.default_rng(seed)
    assert a.n == b.n
    for _ in range(trials):
        spins = rng.choice([-1, 1], a.n).tolist()
        a.spins = b.spins = spins
        if a.energy.hex() != b.energy.hex():
            return False
        if any(a.field(k).hex() != b.field(k).hex() for k in range(a.n)):
            return False
    return True


def same_set(a, b):
    return (a.samples.tobytes() == b.samples.tobytes() and a.energies.tobytes() == b.energies.tobytes()
            and a.seeds.tobytes() == b.seeds.tobytes())


def test_from_arrays_builds_what_the_constructor_builds():
    h, i, j, J = random_entries(30, 200, 1)
    triples = list(zip(i.tolist(), j.tolist(), J.tolist()))
    with Ising(triples, h.tolist(), n=30, seed=4) as listed, \
            Ising.from_arrays(30, h, i, j, J, seed=4) as arrays, \
            Ising.from_arrays(30, h.tolist(), i.astype(numpy.uint64), j.astype(numpy.int16), J.tolist(),
                              seed=4) as other_dtypes:
        assert listed.spins == arrays.spins == other_dtypes.spins
        assert same_model(listed, arrays) and same_model(arrays, other_dtypes)
        kwargs = dict(num_reads=3, num_sweeps=20, seed=2)
        assert same_set(listed.sample(**kwargs), arrays.sample(**kwargs))


def test_from_arrays_without_biases_or_couplings():
    with Ising.from_arrays(3, i=[0], j=[2], J=[1.5]) as couplings_only:
        couplings_only.spins = [1, -1, 1]
        assert couplings_only.energy == -1.5
    with Ising.from_arrays(2, h=[0.5, -1]) as biases_only:
        biases_only.spins = [1, 1]
        assert biases_only.energy == 0.5


@pytest.mark.parametrize("kwargs, message", [
    (dict(n=0), "an Ising model needs at least one spin"),
    (dict(n=3, h=[0.0, math.nan, 0.0]), "bias of spin 1 is nan; biases and couplings must be finite"),
    (dict(n=3, h=[0.0, 1.0]), "h has 2 entries, but 3 were expected"),
    (dict(n=2, h=[[0.0, 1.0]]), "h must be one-dimensional, not of shape (1, 2)"),
    (dict(n=2, h=[True, False]), "h must hold integers or floats, not bool"),
    (dict(n=3, i=[0], j=[1]), "couplings need all three of i, j and J"),
    (dict(n=3, i=[0, 1], j=[1], J=[1.0, 2.0]), "j has 1 entries, but 2 were expected"),
    (dict(n=3, i=[0.0], j=[1], J=[1.0]), "i must hold integers, not float64"),
    (dict(n=3, i=[0], j=[1], J=["x"]), "J must hold integers or floats, not <U1"),
    (dict(n=3, i=[0, 1], j=[1, 2], J=[1.0, -math.inf]), "coupling (1, 2) is -inf; biases and couplings must be finite"),
    (dict(n=3, i=[0, 2], j=[1, 2], J=[1.0, 1.0]), "coupling (2, 2, 1.0) refused: it needs two different spins below 3"),
    (dict(n=3, i=[0, 1], j=[1, 3], J=[1.0, 2.0]), "coupling (1, 3, 2.0) refused"),
    # indices are compared before they are narrowed to 32 bits, so none wraps into range
    (dict(n=3, i=[-1], j=[1], J=[1.0]), "coupling (-1, 1, 1.0) refused"),
    (dict(n=3, i=numpy.array([1 << 32], dtype=numpy.uint64), j=[1], J=[1.0]), "coupling (4294967296, 1, 1.0) refused"),
    (dict(n=3, i=[0, 1], j=[1, 0], J=[1e308, 1e308]), "the couplings of pair (0, 1) add up to inf"),
    (dict(n=3, i=[0, 2], j=[1, 0], J=[1.0, -1e308], h=None), None),  # large but not overflowing: accepted
])
def test_from_arrays_refuses_bad_entries_by_name(kwargs, message):
    if message is None:
        Ising.from_arrays(**kwargs).close()
        return
    with pytest.raises(KelvarinError) as caught:
        Ising.from_arrays(**kwargs)
    assert message in caught.value.message


def test_from_arrays_keeps_nothing_of_the_callers_arrays():
    h, i, j, J = random_entries(10, 30, 2)
    i, j = i.astype(numpy.uint32), j.astype(numpy.uint32)  # the types that go to the library uncopied
    with Ising.from_arrays(10, h, i, j, J) as model, Ising.from_arrays(10, h.copy(), i.copy(), j.copy(),
                                                                        J.copy()) as twin:
        for array in (h, i, j, J):
            array[:] = 0
        # The executor path rebuilds the model from the library's copy; later writes must not leak in.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            assert same_set(model.sample(num_reads=4, num_sweeps=10, seed=1, executor=pool, workers=2),
                            twin.sample(num_reads=4, num_sweeps=10, seed=1))


def symmetric(n, seed):
    rng = numpy.random.default_rng(seed)
    A = numpy.triu(rng.normal(size=(n, n)) * (rng.random((n, n)) < 0.3), 1)
    return A + A.T


@needs_scipy
@pytest.mark.parametrize("form", ["coo", "csr", "csc"])
@pytest.mark.parametrize("shape", ["symmetric", "upper", "lower"])
def test_sparse_matrices_build_what_dense_ones_build(form, shape):
    A = symmetric(12, 5)
    A = {"symmetric": A, "upper": numpy.triu(A), "lower": numpy.tril(A)}[shape]
    with Ising(A, seed=1) as dense, Ising(getattr(scipy.sparse, f"{form}_matrix")(A), seed=1) as sparse:
        assert dense.n == sparse.n == 12
        assert same_model(dense, sparse)


@needs_scipy
def test_sparse_duplicates_are_summed_like_a_dense_matrix():
    rows, cols, values = [0, 0, 1, 1, 2], [1, 1, 0, 0, 0], [0.5, 0.25, 0.5, 0.25, 0.0]
    sparse = scipy.sparse.coo_matrix((values, (rows, cols)), shape=(4, 4))
    with Ising(sparse) as from_sparse, Ising(sparse.toarray()) as from_dense:
        assert from_sparse.n == 4
        assert same_model(from_sparse, from_dense)


@needs_scipy
@pytest.mark.parametrize("matrix", [
    [[0, 1], [3, 0]],
    [[0, 1, 0], [0, 0, 0], [0, 2, 0]],
    [[0, 0.1 + 0.2], [0.3, 0]],
    [[0, 1], [1, 0.5]],
    [[0, 1, 0], [1, 0, 0]],
    [[0, 1j], [1j, 0]],
    [[0, math.nan], [0, 0]],
    [[0, 0, 0], [0, 0, 0], [-math.inf, 0, 0]],
    [[0, 2, 5], [2, 0, 0], [4, 0, 0]],
])
def test_a_sparse_matrix_is_refused_with_the_dense_message(matrix):
    messages = []
    for form in (numpy.array(matrix), scipy.sparse.csr_matrix(numpy.array(matrix))):
        with pytest.raises(KelvarinError) as caught:
            Ising(form)
        messages.append(caught.value.message)
    assert messages[0] == messages[1]


def frustrated_model(seed=7):
    h, i, j, J = random_entries(24, 70, 3)
    return Ising.from_arrays(24, h, i, j, J, seed=seed)


@pytest.mark.parametrize("method, kwargs", [
    ("anneal", dict(num_sweeps=30)),
    ("anneal", dict(num_sweeps=2, beta_range=(0.5, 3.0))),
    ("tabu", dict(num_sweeps=40)),
    ("tabu", dict(num_sweeps=400, multistart=True)),
])
def test_each_read_is_a_fresh_chain_from_its_seed(method, kwargs):
    with frustrated_model() as model:
        lo, hi = kwargs.get("beta_range") or default_beta_range(model)
        columns = model._model_columns()
        reads = model.sample(num_reads=5, seed=11, method=method, **kwargs)
        for r in range(5):
            with Ising._from_columns(*columns, seed=int(reads.seeds[r])) as fresh:
                if method == "anneal":
                    energy = fresh.anneal(kwargs["num_sweeps"], 1, lo, hi)
                elif kwargs.get("multistart"):
                    energy = fresh.tabu(kwargs["num_sweeps"], seed=int(reads.seeds[r]), multistart=True)
                else:
                    energy = fresh.tabu(kwargs["num_sweeps"])
                assert reads.energies[r].hex() == energy.hex()  # the best seen, as anneal and tabu return
                assert reads.samples[r].tolist() == fresh.spins


def test_the_set_is_the_same_whoever_runs_it():
    with frustrated_model() as model:
        kwargs = dict(num_reads=13, num_sweeps=25, seed=5)
        alone = model.sample(**kwargs)
        assert same_set(alone, model.sample(workers=4, **kwargs))
        assert same_set(alone, model.sample(workers=40, **kwargs))  # more workers than reads
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            assert same_set(alone, model.sample(workers=3, executor=pool, **kwargs))
        with concurrent.futures.ProcessPoolExecutor(2) as pool:
            assert same_set(alone, model.sample(workers=2, executor=pool, **kwargs))
            tabu = dict(kwargs, method="tabu")
            assert same_set(model.sample(**tabu), model.sample(workers=3, executor=pool, **tabu))


def test_metropolis_reads_are_metropolis_chains_whoever_runs_them():
    with frustrated_model() as model:
        kwargs = dict(num_reads=7, num_sweeps=20, seed=4, beta_range=(0.0002, 0.003))  # hot: the rules differ
        alone = model.sample(rule="metropolis", **kwargs)
        assert alone.info["rule"] == "metropolis" and model.rule == "heat-bath"
        assert not same_set(alone, model.sample(**kwargs))
        for r in range(7):
            with Ising._from_columns(*model._model_columns(), seed=int(alone.seeds[r])) as fresh:
                fresh.rule = "metropolis"
                assert alone.energies[r].hex() == fresh.anneal(20, 1, 0.0002, 0.003).hex()
                assert alone.samples[r].tolist() == fresh.spins
        assert same_set(alone, model.sample(rule="metropolis", workers=3, **kwargs))
        with concurrent.futures.ProcessPoolExecutor(2) as pool:
            assert same_set(alone, model.sample(rule="metropolis", workers=2, executor=pool, **kwargs))
        # Without rule=, the model's own.
        model.rule = "metropolis"
        assert same_set(alone, model.sample(**kwargs))
        assert model.sample(rule="heat-bath", **kwargs).info["rule"] == "heat-bath"
        assert model.rule == "metropolis"
        with pickle.loads(pickle.dumps(model)) as copy:  # through its checkpoint
            assert copy.rule == "metropolis" and same_set(alone, copy.sample(**kwargs))


@pytest.mark.parametrize("kwargs, message", [
    (dict(rule="glauber"), "rule must be 'heat-bath' or 'metropolis'"),
    (dict(rule="metropolis", method="tabu"), "tabu search takes no rule"),
])
def test_bad_rules_are_refused(kwargs, message):
    with frustrated_model() as model:
        with pytest.raises(KelvarinError, match=message):
            model.sample(num_reads=2, num_sweeps=4, **kwargs)
        with pytest.raises(KelvarinError, match="rule must be"):
            model.rule = "glauber"
        assert model.rule == "heat-bath"


def test_reads_depend_on_the_seed_alone():
    with frustrated_model() as model:
        many = model.sample(num_reads=12, num_sweeps=20, seed=9)
        few = model.sample(num_reads=5, num_sweeps=20, seed=9)
        assert same_set(few, SampleSet(many.samples[:5], many.energies[:5], many.seeds[:5]))
        assert len(set(many.seeds.tolist())) == 12
        # Neighbouring seeds share no read seeds.
        assert not set(model.sample(num_reads=12, num_sweeps=2, seed=10).seeds.tolist()) & set(many.seeds.tolist())
        unseeded = [model.sample(num_reads=2, num_sweeps=2).seeds.tolist() for _ in range(2)]
        assert unseeded[0] != unseeded[1]


def test_sampling_leaves_the_model_as_it_was():
    with frustrated_model() as model:
        model.sweep(3)
        before = (model.spins, model.ledger_updates, model.sweep(0))
        model.sample(num_reads=3, num_sweeps=10, seed=1, workers=2)
        model.sample(num_reads=3, num_sweeps=10, seed=1, method="tabu")
        assert (model.spins, model.ledger_updates, model.sweep(0)) == before


@pytest.mark.parametrize("make", [
    lambda: Ising.lattice(6, seed=2),
    lambda: Ising.planted_wishart(10, 0.5, seed=3),
    lambda: Ising.z1(4, 3, J=-1.0, h=0.5, seed=1),
    # a pair that sums to 0.0 stays an edge, so the colouring is kept
    lambda: Ising([(0, 1, 0.5), (1, 0, -0.5), (1, 2, 1e-300), (3, 2, 1.0)], [0.0, 0.25]),
])
def test_any_model_travels_to_an_executor_bit_for_bit(make):
    with make() as model:
        kwargs = dict(num_reads=6, num_sweeps=30, seed=1)
        alone = model.sample(**kwargs)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            assert same_set(alone, model.sample(workers=2, executor=pool, **kwargs))
        with Ising._from_columns(*model._model_columns(), seed=7) as again, make() as original:
            assert same_model(again, original)


def test_the_lattice_ground_state_is_found():
    with Ising.lattice(6, seed=2) as lattice:
        assert lattice.sample(num_reads=4, num_sweeps=200, seed=1, workers=2).first.energy == -72.0


def test_default_beta_range_follows_the_flip_costs_and_scales():
    # Spin 1 carries |1| + |-3| = 4, so the costliest flip is 8; the cheapest term is h_0 = 0.5.
    with Ising({(0, 1): 1.0, (1, 2): -3.0}, {0: 0.5}) as model:
        assert default_beta_range(model) == (math.log(2) / 8, math.log(100) / 1)
    h, i, j, J = random_entries(20, 60, 4)
    with Ising.from_arrays(20, h, i, j, J) as base:
        lo, hi = default_beta_range(base)
        for c in (4.0, 0.25, 3.0):
            with Ising.from_arrays(20, h * c, i, j, J * c) as scaled:
                slo, shi = default_beta_range(scaled)
                if c in (4.0, 0.25):
                    assert (slo, shi) == (lo / c, hi / c)
                else:
                    assert slo == pytest.approx(lo / c, rel=1e-12) and shi == pytest.approx(hi / c, rel=1e-12)
    with Ising(n=3) as flat:
        assert default_beta_range(flat) == (1.0, 2.0)
        assert flat.sample(num_reads=2, num_sweeps=4, seed=0).energies.tolist() == [0.0, 0.0]
    # A flip costs 2e308, beyond a double; the model itself, its energies within 1e308, is finite.
    with Ising([(0, 1, 1e308)]) as overflowing, pytest.raises(KelvarinError, match="beta_range="):
        default_beta_range(overflowing)
    # Biases and couplings whose energies overflow make no model at all.
    with pytest.raises(KelvarinError, match="add up in magnitude to inf, so some energies are not finite"):
        Ising([(0, 1, 1e308)], [1e308, 0.0])


@pytest.mark.parametrize("kwargs, message", [
    (dict(method="gibbs"), "unknown method 'gibbs'; use 'anneal' or 'tabu'"),
    (dict(num_sweeps=1), "annealing needs num_sweeps >= 2"),
    (dict(beta_range=(2.0, 1.0)), "beta_range needs 0 < beta_min < beta_max"),
    (dict(beta_range=(0.0, 1.0)), "beta_range needs 0 < beta_min < beta_max"),
    (dict(beta_range=(0.1, math.inf)), "beta_range needs 0 < beta_min < beta_max"),
    (dict(beta_range=3.0), "beta_range must be a pair"),
    (dict(method="tabu", beta_range=(0.1, 1.0)), "tabu search takes no beta_range"),
    (dict(multistart=True), "multistart is a tabu search's"),
    (dict(method="tabu", multistart=True, initial_states=[1, 1]), "takes no initial_states"),
    (dict(workers=0), "workers must lie in"),
    (dict(num_reads=-1), "num_reads must lie in"),
    (dict(seed=-1), "seed must lie in"),
])
def test_bad_sampling_arguments_are_refused(kwargs, message):
    with Ising([(0, 1, 1.0)]) as model, pytest.raises(KelvarinError) as caught:
        model.sample(**kwargs)
    assert message in caught.value.message


def test_no_reads_is_an_empty_set():
    with Ising([(0, 1, 1.0)]) as model:
        empty = model.sample(num_reads=0)
    assert len(empty) == 0 and empty.samples.shape == (0, 2)
    assert len(empty.aggregate()) == len(empty.lowest()) == 0
    with pytest.raises(KelvarinError, match="no first read"):
        empty.first


@pytest.fixture
def handmade():
    samples = [[1, -1, 1], [-1, -1, 1], [1, -1, 1], [-1, 1, -1], [-1, -1, 1]]
    return SampleSet(numpy.array(samples), [-2.0, -3.0, -2.0, -3.0, -3.0], [10, 11, 12, 13, 14])


def test_first_lowest_and_iteration(handmade):
    assert len(handmade) == 5
    first = handmade.first
    assert (first.sample.tolist(), first.energy, first.seed) == ([-1, -1, 1], -3.0, 11)  # earliest of the ties
    assert handmade.lowest().seeds.tolist() == [11, 13, 14]
    assert handmade.lowest(atol=1.0).seeds.tolist() == [10, 11, 12, 13, 14]
    assert [(r.energy, r.seed, r.num_occurrences) for r in handmade] == [
        (-2.0, 10, 1), (-3.0, 11, 1), (-2.0, 12, 1), (-3.0, 13, 1), (-3.0, 14, 1)]


def test_aggregate_counts_distinct_samples_in_order_of_appearance(handmade):
    distinct = handmade.aggregate()
    assert distinct.samples.tolist() == [[1, -1, 1], [-1, -1, 1], [-1, 1, -1]]
    assert distinct.num_occurrences.tolist() == [2, 2, 1]
    assert distinct.seeds.tolist() == [10, 11, 13]
    assert distinct.energies.tolist() == [-2.0, -3.0, -3.0]
    # Aggregating again adds the counts, not the rows.
    assert distinct.aggregate().num_occurrences.tolist() == [2, 2, 1]


def test_a_sample_set_goes_through_json_unchanged():
    with frustrated_model() as model:
        reads = model.sample(num_reads=4, num_sweeps=10, seed=(1 << 64) - 1)
    data = json.loads(json.dumps(reads.to_dict()))
    assert data["info"]["method"] == "anneal" and data["info"]["num_sweeps"] == 10
    back = SampleSet.from_dict(data)
    assert same_set(back, reads) and back.num_occurrences.tolist() == [1] * 4
    assert back.seeds.dtype == numpy.uint64 and all(s >= 0 for s in data["seeds"])


def test_mismatched_rows_are_refused():
    with pytest.raises(KelvarinError, match="one row per read"):
        SampleSet(numpy.ones((2, 3)), [0.0], [1, 2])


def test_the_brute_force_ground_state_is_among_the_reads(frustrated):
    n, h, J = frustrated
    with Ising(J, h, n=n) as model:
        reads = model.sample(num_reads=8, num_sweeps=200, seed=3)
        best = min(itertools.product((-1, 1), repeat=n),
                   key=lambda s: -sum(h.get(k, 0.0) * s[k] for k in range(n))
                   - sum(w * s[a] * s[b] for (a, b), w in J.items()))
        assert reads.first.energy == pytest.approx(model.exact_ground(), abs=1e-12)
        model.spins = list(best)
        assert reads.first.energy == pytest.approx(model.energy, abs=1e-12)


# ---------------------------------------------------------------- the problem's own terms

CUT_EDGES = [(0, 1, 3), (1, 2, 1), (2, 3, 2), (3, 4, 1), (4, 0, 2), (0, 2, 1), (1, 3, -1)]


def test_a_max_cut_sample_set_gives_cuts_as_its_objectives(tmp_path):
    import kelvarin
    path = tmp_path / "g.gset"
    path.write_text(f"5 {len(CUT_EDGES)}\n" + "".join(f"{a + 1} {b + 1} {w}\n" for a, b, w in CUT_EDGES))
    with kelvarin.read(path) as model:
        assert (model.vartype, model.sense) == ("SPIN", "maximise")
        reads = model.sample(num_reads=12, num_sweeps=40, seed=2)
        offset = model.offset
    cuts = [sum(w for a, b, w in CUT_EDGES if s[a] != s[b]) for s in reads.samples.tolist()]
    assert reads.objectives.tolist() == cuts and reads.energies.tolist() == [-c for c in cuts]
    assert (reads.spin_energies + offset).tolist() == reads.energies.tolist() and reads.offset == offset
    assert reads.first.energy == -max(cuts) and reads.sense == "maximise"
    assert reads.aggregate().objectives.max() == max(cuts)


def test_a_qubo_sample_set_holds_0_1_values_and_the_qubos_energies():
    Q = {(0, 0): 1.5, (0, 1): -2.0, (2, 1): 3.0, (2, 2): -1.0}

    def qubo(x):
        return 0.5 + sum(v * x[i] * x[j] for (i, j), v in Q.items())

    with Ising.from_qubo(Q, offset=0.5) as model:
        assert (model.n, model.vartype, model.sense) == (3, "BINARY", "minimise")
        reads = model.sample(num_reads=8, num_sweeps=20, seed=1)
        everything = numpy.array(list(itertools.product((0, 1), repeat=3)))
        assert model.energies(everything).tolist() == [qubo(x) for x in everything]
        assert model.energies(reads.samples).tolist() == reads.energies.tolist()
        for rows, message in (([[0, 2, 1]], "hold 0 or 1 only"), ([[-1, 1, 1]], "hold 0 or 1 only"),
                              ([[0, 1]], "rows of 3 values")):
            with pytest.raises(KelvarinError, match=message):
                model.energies(rows)
    assert set(numpy.unique(reads.samples).tolist()) <= {0, 1} and reads.samples.dtype == numpy.int8
    assert (reads.spins == 2 * reads.samples - 1).all()
    assert reads.energies.tolist() == [qubo(x) for x in reads.samples.tolist()]
    assert reads.first.sample.tolist() in reads.samples.tolist() and reads.first.energy == reads.energies.min()
    back = SampleSet.from_dict(json.loads(json.dumps(reads.to_dict())))
    assert (back.vartype, back.offset) == ("BINARY", reads.offset) and same_set(back, reads)
    assert reads.aggregate().vartype == "BINARY"
    with Ising([(0, 1, 1.0)]) as plain:
        assert plain.energies([[1, -1], [1, 1]]).tolist() == [1.0, -1.0]
        with pytest.raises(KelvarinError, match="hold -1 or 1 only"):
            plain.energies([[0, 1]])


@pytest.mark.parametrize("method", ["anneal", "tabu"])
def test_initial_states_replace_the_random_starts(method):
    with frustrated_model() as model:
        kwargs = dict(num_reads=6, num_sweeps=15, seed=4, method=method)
        cold = model.sample(**kwargs)
        # Each read from its own start: never above it, the same on threads and processes.
        warm = model.sample(initial_states=cold.samples, **kwargs)
        assert (warm.energies <= cold.energies).all() and warm.info["initial_states"] == 6
        assert same_set(warm, model.sample(initial_states=cold.samples, workers=3, **kwargs))
        with concurrent.futures.ProcessPoolExecutor(2) as pool:
            assert same_set(warm, model.sample(initial_states=cold.samples, workers=2, executor=pool, **kwargs))
        # One state for every read is that state given to each, and every read
        # ends at or below it, where the random starts did not.
        best = int(numpy.argmin(cold.energies))
        one = model.sample(initial_states=cold.samples[best], **kwargs)
        assert same_set(one, model.sample(initial_states=numpy.tile(cold.samples[best], (6, 1)), **kwargs))
        assert cold.energies.max() > cold.energies[best] and (one.energies <= cold.energies[best]).all()
        n = model.n
        for states, message in (([1] * (n - 1), "one state of"), (numpy.ones((2, n)), "one state of"),
                                ([0] * n, "gives variable 0 the value 0; the model's variables take -1 or 1")):
            with pytest.raises(KelvarinError, match=message):
                model.sample(initial_states=states, **kwargs)
    # A 0/1 model takes 0/1 states.
    with Ising.from_qubo({(0, 0): 1.0, (0, 1): -2.0, (1, 1): 1.0}) as qubo:
        reads = qubo.sample(num_reads=3, num_sweeps=4, seed=1, method=method, initial_states=[1, 1])
        assert (reads.energies <= 0.0).all()
        with pytest.raises(KelvarinError, match="take 0 or 1"):
            qubo.sample(num_reads=3, num_sweeps=4, seed=1, method=method, initial_states=[-1, 1])


@pytest.mark.parametrize("tqdm", ["installed", "missing"])
def test_progress_and_on_read_account_for_every_read_and_change_none(capsys, monkeypatch, tqdm):
    if tqdm == "missing":
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm then fails
    else:
        pytest.importorskip("tqdm")
    with frustrated_model() as model:
        kwargs = dict(num_reads=40, num_sweeps=10, seed=3)
        plain = model.sample(**kwargs)
        seen = []
        for workers in (1, 3):
            seen.clear()
            watched = model.sample(workers=workers, progress=True, on_read=lambda r, e: seen.append((r, e)), **kwargs)
            assert same_set(watched, plain)
            assert seen == [(r, float(e)) for r, e in enumerate(plain.energies)]
        shown = capsys.readouterr().err
        assert "40/40" in shown  # the bar, or the plain line, reached the end
        if tqdm == "missing":
            assert f"reads 40/40  best {min(plain.energies)!r}" in shown
        with pytest.raises(KelvarinError, match="on_read must be callable"):
            model.sample(on_read=3, **kwargs)


def test_a_target_keeps_the_reads_up_to_the_first_that_meets_it():
    with frustrated_model() as model:
        kwargs = dict(num_reads=40, num_sweeps=4, seed=5)
        full = model.sample(**kwargs)
        target = float(sorted(full.energies)[3])  # first met some way in, and met again later
        first = next(r for r, e in enumerate(full.energies) if e <= target)
        assert 0 < first < 39
        want = SampleSet(full.samples[:first + 1], full.energies[:first + 1] - model.offset, full.seeds[:first + 1])
        runs = [model.sample(target=target, workers=workers, **kwargs) for workers in (1, 3)]
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            runs.append(model.sample(target=target, workers=4, executor=pool, **kwargs))
        for stopped in runs:
            assert same_set(stopped, want)
            assert (stopped.info["stopped"], stopped.info["reads_requested"]) == ("target", 40)
        assert "stopped" not in model.sample(target=min(full.energies) - 1, **kwargs).info
        with pytest.raises(KelvarinError, match="target must be"):
            model.sample(target=float("nan"), **kwargs)
