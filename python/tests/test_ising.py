import itertools
import math

import pytest

from conftest import brute_energy, brute_ground, brute_log_z, ommx_instance, ommx_variable
from kelvarin import Ising, KelvarinError

try:
    import numpy
except ImportError:
    numpy = None


def build(model, seed=7):
    n, h, J = model
    return Ising(J, h, n=n, seed=seed)


def test_energy_and_field_follow_the_definition(frustrated):
    n, h, J = frustrated
    with build(frustrated) as ising:
        for spins in ([1] * n, [-1] * n, [1, -1, 1, -1, -1, 1]):
            ising.spins = spins
            assert ising.spins == spins
            assert ising.energy == pytest.approx(brute_energy(n, h, J, spins), abs=1e-12)
            assert ising.magnetization == pytest.approx(sum(spins) / n)
            for i in range(n):
                expected = h.get(i, 0.0) + sum(w * spins[b if a == i else a] for (a, b), w in J.items() if i in (a, b))
                assert ising.field(i) == pytest.approx(expected, abs=1e-12)


def test_every_input_form_builds_the_same_model(frustrated):
    n, h, J = frustrated
    forms = [
        dict(couplings=J, biases=h),
        dict(couplings=[(i, j, w) for (i, j), w in J.items()], biases=[h.get(i, 0.0) for i in range(n)]),
        dict(couplings=[[i, j, w] for (i, j), w in J.items()], biases=h),  # lists of lists are triples too
        # reversed pairs and a split coupling are summed by the builder
        dict(couplings=[(j, i, w) for (i, j), w in J.items() if (i, j) != (0, 1)] + [(0, 1, 0.5), (1, 0, 0.5)],
             biases=h),
    ]
    if numpy is not None:
        matrix = numpy.zeros((n, n))
        for (i, j), w in J.items():
            matrix[min(i, j), max(i, j)] = matrix[max(i, j), min(i, j)] = w
        forms.append(dict(couplings=matrix, biases=numpy.array([h.get(i, 0.0) for i in range(n)])))
    reference = None
    for form in forms:
        with Ising(n=n, seed=3, **form) as ising:
            seen = (ising.spins, ising.exact_ground(), ising.exact_log_z(0.7))
        if reference is None:
            reference = seen
        assert seen == reference, form


@pytest.mark.parametrize("kwargs, message", [
    (dict(couplings=[(0, 0, 1.0)]), "coupling (0, 0, 1.0) refused"),
    (dict(couplings=[(0, 5, 1.0)], n=3), "coupling (0, 5, 1.0) refused"),
    (dict(biases={4: 1.0}, n=2), "bias 1.0 of spin 4 refused"),
    (dict(couplings=[(0, 1)]), "a coupling is (i, j, J)"),
    (dict(couplings=[[0, 1], [1, 0]]), "a coupling is (i, j, J), not [0, 1]; a coupling matrix must be a NumPy "
                                       "array, since a list of lists is read as (i, j, J)"),
    (dict(couplings=[(0.5, 1, 1.0)]), "spin index must be an integer"),
    (dict(couplings=[(-1, 1, 1.0)]), "spin index must lie in 0..4294967295"),
    (dict(couplings=[(0, 1, "x")]), "coupling must be a real number"),
    (dict(), "an Ising model needs at least one spin"),
    (dict(couplings=[(0, 1, 1.0)], seed=-1), "seed must lie in"),
])
def test_bad_input_is_refused_with_a_clear_message(kwargs, message):
    with pytest.raises(KelvarinError) as caught:
        Ising(**kwargs)
    assert message in caught.value.message


_FINITE = "; biases and couplings must be finite"


@pytest.mark.parametrize("kwargs, message", [
    (dict(biases=[0.0, math.nan]), "bias of spin 1 is nan"),
    (dict(biases={3: -math.inf, 1: math.nan}), "bias of spin 3 is -inf"),  # the first in the order given
    (dict(couplings=[(0, 1, 1.0)], biases=[math.inf, 0.0]), "bias of spin 0 is inf"),
    (dict(couplings={(0, 1): 1.0, (2, 1): math.nan}), "coupling (2, 1) is nan"),
    (dict(couplings=[(0, 1, math.inf), (1, 2, math.nan)]), "coupling (0, 1) is inf"),
    # finite values whose sum for one pair overflows
    (dict(couplings=[(0, 1, 1e308), (1, 0, 1e308)]), "the couplings of pair (0, 1) add up to inf"),
    (dict(couplings={(0, 1): 1.0, (2, 0): -1e308, (0, 2): -1e308}), "the couplings of pair (0, 2) add up to -inf"),
])
def test_non_finite_values_are_named_with_their_spins(kwargs, message):
    with pytest.raises(KelvarinError) as caught:
        Ising(**kwargs)
    assert caught.value.message == message + _FINITE


def square(side, entries, dtype="float64"):
    """A side x side NumPy matrix, zero except for entries {(row, column): value}."""
    matrix = numpy.zeros((side, side), dtype=dtype)
    for (i, j), value in entries.items():
        matrix[i, j] = value
    return matrix


@pytest.mark.skipif(numpy is None, reason="needs NumPy")
@pytest.mark.parametrize("kwargs, message", [
    (lambda: dict(biases=numpy.array([0.0, 0.0, math.nan])), "bias of spin 2 is nan"),
    (lambda: dict(biases={0: numpy.float64(math.inf)}), "bias of spin 0 is inf"),
    (lambda: dict(couplings=square(3, {(0, 2): math.nan})), "coupling (0, 2) is nan"),
    # the lower triangle and the diagonal are read too, not dropped
    (lambda: dict(couplings=square(3, {(2, 0): -math.inf})), "coupling (2, 0) is -inf"),
    (lambda: dict(couplings=square(3, {(0, 1): 1.0, (1, 1): math.inf}, "float32")), "coupling (1, 1) is inf"),
])
def test_non_finite_numpy_values_are_named_with_their_spins(kwargs, message):
    with pytest.raises(KelvarinError) as caught:
        Ising(**kwargs())
    assert caught.value.message == message + _FINITE


@pytest.mark.skipif(numpy is None, reason="needs NumPy")
@pytest.mark.parametrize("side, entries, dtype, n, expected_n, J", [
    (5, {(0, 1): 1.0}, "float64", None, 5, {(0, 1): 1.0}),  # empty rows are spins all the same
    (3, {}, "float64", None, 3, {}),
    (3, {(0, 1): 1.5, (1, 0): 1.5, (1, 2): -2.0, (2, 1): -2.0}, "float64", None, 3, {(0, 1): 1.5, (1, 2): -2.0}),
    (3, {(0, 1): 1.5, (1, 2): -2.0}, "float64", None, 3, {(0, 1): 1.5, (1, 2): -2.0}),
    (3, {(1, 0): 1.5, (2, 1): -2.0}, "float64", None, 3, {(0, 1): 1.5, (1, 2): -2.0}),
    (3, {(0, 2): 3, (2, 0): 3}, "int64", None, 3, {(0, 2): 3.0}),
    (2, {(0, 1): 1.0}, "float64", 4, 4, {(0, 1): 1.0}),  # a larger n adds free spins
])
def test_a_matrix_gives_one_spin_per_row_and_each_pair_once(side, entries, dtype, n, expected_n, J):
    with Ising(square(side, entries, dtype), n=n) as ising:
        assert ising.n == expected_n
        for spins in itertools.product((-1, 1), repeat=expected_n):
            ising.spins = list(spins)
            assert ising.energy == pytest.approx(brute_energy(expected_n, {}, J, spins), abs=1e-12)


_PASS_IT = ": a coupling matrix must be symmetric or hold each pair in one triangle only (e.g. numpy.triu(A, 1))"


@pytest.mark.skipif(numpy is None, reason="needs NumPy")
@pytest.mark.parametrize("matrix, n, message", [
    ([[0, 1], [3, 0]], None, "A[1, 0] = 3.0 but A[0, 1] = 1.0" + _PASS_IT),
    # each triangle alone would be accepted; together they disagree at (0, 1)
    ([[0, 1, 0], [0, 0, 0], [0, 2, 0]], None, "A[1, 0] = 0.0 but A[0, 1] = 1.0" + _PASS_IT),
    ([[0, 0.1 + 0.2], [0.3, 0]], None, "A[1, 0] = 0.3 but A[0, 1] = 0.30000000000000004" + _PASS_IT),
    ([[0, 1], [1, 0.5]], None, "A[1, 1] = 0.5 is on the diagonal, which must be zero: s_1 * s_1 = 1 makes it a "
                               "constant, and a field on spin 1 goes in biases"),
    ([[0, 1, 0], [1, 0, 0], [0, 0, 0]], 2, "n = 2 would drop spins of the 3 x 3 coupling matrix"),
    ([[0, 1, 0], [1, 0, 0]], None, "a coupling matrix must be square, not of shape (2, 3)"),
    ([[[0.0]]], None, "a coupling matrix must be square, not of shape (1, 1, 1)"),
    ([[0, 1j], [1j, 0]], None, "a coupling matrix must hold integers or floats, not complex128"),
    ([[False, True], [True, False]], None, "a coupling matrix must hold integers or floats, not bool"),
])
def test_an_ambiguous_or_malformed_matrix_is_refused(matrix, n, message):
    with pytest.raises(KelvarinError) as caught:
        Ising(numpy.array(matrix), n=n)
    assert caught.value.message == message


@pytest.mark.skipif(numpy is None, reason="needs NumPy")
def test_numpy_shapes_are_checked_and_spins_come_back_as_int8():
    with pytest.raises(KelvarinError, match="must be square"):
        Ising(numpy.zeros((2, 3)))
    with Ising(numpy.array([[0.0, 1.0], [1.0, 0.0]])) as ising:
        ising.spins = numpy.array([1, -1])
        array = ising.spins_array()
        assert array.dtype == numpy.int8 and array.tolist() == [1, -1]
        ising.spins = [-1, 1]
        assert array.tolist() == [1, -1]  # a copy, not a view of the library's buffer
    with Ising.lattice(9, seed=4) as lattice:
        lattice.sweep(3)
        assert lattice.spins_array().tolist() == lattice.spins


@pytest.mark.parametrize("spins", [[1, -1], [1] * 7, [0, 1, 1, 1, 1, 1], [True, 1, 1, 1, 1, 1], [2, 1, 1, 1, 1, 1]])
def test_refused_spins_leave_the_handle_as_it_was(frustrated, spins):
    with build(frustrated) as ising:
        before = ising.spins
        with pytest.raises(KelvarinError, match="spins must be 6 values"):
            ising.spins = spins
        assert ising.spins == before


def test_samplers_reach_the_ground_energy_and_keep_their_books(frustrated):
    n, h, J = frustrated
    ground = brute_ground(n, h, J)
    with build(frustrated) as ising:
        assert ising.sweep(3) == 3
        assert ising.ledger_updates == 3 * n
        best = ising.anneal(30, 20, 0.1, 5.0)
        assert best == pytest.approx(ground, abs=1e-12)
        assert ising.energy == best
        assert ising.ledger_updates == 3 * n + 30 * 20 * n
        assert ising.tabu(200) == pytest.approx(ground, abs=1e-12)
        assert ising.tabu_iterations == 200
        result = ising.popanneal(200, 2, 20, 1.0)
        assert result.energy == pytest.approx(ground, abs=1e-12) and ising.energy == result.energy
        assert result.rho >= 1.0
        assert result.ln_z == pytest.approx(brute_log_z(n, h, J, 1.0), abs=0.2)


def test_the_same_seed_repeats_history(frustrated):
    runs = []
    for _ in range(2):
        with build(frustrated, seed=11) as ising:
            ising.sweep(5)
            runs.append((ising.spins, ising.anneal(5, 2, 0.2, 1.0), ising.spins))
    assert runs[0] == runs[1]


@pytest.mark.parametrize("args, message", [
    ((1, 10, 0.1, 1.0), "an annealing ladder needs at least 2 rungs, not 1"),
    ((5, 0, 0.1, 1.0), "an annealing ladder needs at least 1 sweep per rung"),
    ((5, 10, 0.0, 1.0), "beta_min must be above 0, not 0"),
    ((5, 10, 2.0, 1.0), "beta_min 2 must be below beta_max 1"),
    ((5, 10, math.nan, 1.0), "beta_min must be above 0, not NaN"),
])
def test_refused_annealing_changes_nothing(frustrated, args, message):
    with build(frustrated) as ising:
        before = (ising.spins, ising.ledger_updates)
        with pytest.raises(KelvarinError) as refused:
            ising.anneal(*args)
        assert refused.value.message == message
        assert (ising.spins, ising.ledger_updates) == before


@pytest.mark.parametrize("beta", [-1.0, math.inf, math.nan])
def test_population_annealing_refuses_a_bad_beta(frustrated, beta):
    with build(frustrated) as ising:
        with pytest.raises(KelvarinError, match="needs a finite beta >= 0"):
            ising.popanneal(10, 1, 5, beta)


def test_exact_answers_match_enumeration(frustrated):
    n, h, J = frustrated
    with build(frustrated) as ising:
        ground = ising.exact_ground()
        assert ground == pytest.approx(brute_ground(n, h, J), abs=1e-12)
        state = ising.exact_ground_state()
        assert brute_energy(n, h, J, state) == pytest.approx(ground, abs=1e-12)
        for beta in (0.0, 0.3, 2.0):
            assert ising.exact_log_z(beta) == pytest.approx(brute_log_z(n, h, J, beta), rel=1e-12)
        width = ising.exact_width
        assert width >= 2
        for call in (lambda: ising.exact_ground(width - 1), lambda: ising.exact_ground_state(width - 1),
                     lambda: ising.exact_log_z(1.0, width - 1)):
            with pytest.raises(KelvarinError) as caught:
                call()
            assert caught.value.message == f"elimination width of at least {width} exceeds the limit {width - 1}"


def test_field_of_a_missing_spin_is_refused(frustrated):
    with build(frustrated) as ising:
        with pytest.raises(KelvarinError, match="spin 6 does not exist; the model has 6"):
            ising.field(6)


def test_closed_handles_refuse_use_and_close_only_once(frustrated):
    ising = build(frustrated)
    with ising as same:
        assert same is ising and not ising.closed
    assert ising.closed
    ising.close()
    ising.close()
    for use in (lambda: ising.energy, lambda: ising.sweep(1), lambda: ising.spins, lambda: ising.__enter__()):
        with pytest.raises(KelvarinError, match="this Ising has been closed"):
            use()
    assert build(frustrated).ground_energy is None  # freed when collected


def test_bounds_lie_below_the_ground_and_branch_and_bound_proves_it(frustrated):
    n, h, J = frustrated
    ground = brute_ground(n, h, J)
    with build(frustrated) as ising:
        decoupled = ising.bound_decoupled()
        assert decoupled == pytest.approx(-sum(abs(v) for v in h.values()) - sum(abs(v) for v in J.values()))
        for bound in (decoupled, ising.bound_forest(), ising.bound_odd_cycle(), ising.bound_sdp()):
            assert decoupled - 1e-12 <= bound <= ground + 1e-9
        spins = ising.spins
        result = ising.branch()
        assert result.proved and result.nodes >= 1
        assert result.energy == pytest.approx(ground, abs=1e-12) and ising.energy == result.energy
        ising.spins = spins
        assert not ising.branch(1).proved


@pytest.mark.parametrize("make, n, ground", [
    (lambda: Ising.lattice(4, J=1.0, seed=2), 16, -32.0),
    (lambda: Ising.planted_frustrated(4, 3, seed=5), 16, -6.0),
    (lambda: Ising.planted_wishart(6, 0.5, seed=1), 6, None),
    (lambda: Ising.z1(5, 5, J=1.0, h=0.5), 25, None),
])
def test_generators_build_models_with_their_known_answers(make, n, ground):
    with make() as ising:
        assert ising.n == n
        if ground is not None:
            assert ising.exact_ground() == pytest.approx(ground, abs=1e-9)
        if ising.ground_energy is not None:
            assert ising.exact_ground() == pytest.approx(ising.ground_energy, abs=1e-9)


@pytest.mark.parametrize("make, message", [
    (lambda: Ising.lattice(70000), "an L x L lattice of 4900000000 spins needs more than 32-bit indices"),
    (lambda: Ising.planted_frustrated(2, 1), "an L x L lattice needs 3 <= L <= 65535, not 2"),
    (lambda: Ising.planted_frustrated(4, 0), "no loops were asked for"),
    (lambda: Ising.planted_wishart(2, 0.5), "a Wishart instance needs at least 3 spins, not 2"),
    (lambda: Ising.planted_wishart(5, -1.0), "alpha must be a positive number, not -1"),
    (lambda: Ising.z1(70000, 70000), "a 70000 x 70000 grid"),
])
def test_generators_refuse_impossible_sizes(make, message):
    with pytest.raises(KelvarinError, match=message):
        make()


def test_onsager_and_the_z1_ledger():
    from kelvarin import onsager
    assert onsager(0.3) == 0.0 and onsager(1.0) == pytest.approx((1 - math.sinh(2.0) ** -4) ** 0.125, rel=1e-12)
    with Ising.z1(4, 4) as ising:
        assert ising.joules_z1 == 0.0
        ising.sweep(2)
        assert ising.joules_z1 > 0.0


@pytest.mark.parametrize("sense, sign", [(None, 1.0), (2, -1.0)])
def test_ommx_instances_read_into_an_equivalent_model(sense, sign):
    data = ommx_instance([ommx_variable(10, 1, "a"), ommx_variable(3, 1, "b")], [3], [10], [2.0], sense)
    ising, constant = Ising.from_ommx(data, seed=1)
    with ising:
        assert ising.n == 2
        for s3, s10 in ((-1, -1), (-1, 1), (1, -1), (1, 1)):
            ising.spins = [s3, s10]  # spin 0 is the smaller id
            objective = 2.0 * ((1 + s3) // 2) * ((1 + s10) // 2)
            assert ising.energy + constant == pytest.approx(sign * objective, abs=1e-12)


# minimise -x0 - x1 subject to x0 + x1 - 1 <= 0 (the test schema leaves out a constraint's kind: only the count matters)
_TWO_BINARIES = """
decision_variables { id: 0 kind: 1 bound { lower: 0 upper: 1 } name: "x0" }
decision_variables { id: 1 kind: 1 bound { lower: 0 upper: 1 } name: "x1" }
objective { linear { terms { id: 0 coefficient: -1 } terms { id: 1 coefficient: -1 } } }
"""
_AT_MOST_ONE = "constraints {{ id: {} function {{ constant: -1 linear {{ terms {{ id: 0 coefficient: 1 }} " \
               "terms {{ id: 1 coefficient: 1 }} }} }} }}\n"
_RELAX = ("; an Ising model holds only its objective, so sampling it could return infeasible answers. Express the "
          "problem as a Model to enforce constraints, or pass drop_constraints=True to read the objective alone")


@pytest.mark.parametrize("count, message", [
    (0, None),
    (1, "the OMMX instance has 1 constraint" + _RELAX),
    (2, "the OMMX instance has 2 constraints" + _RELAX),
])
def test_a_constrained_ommx_instance_is_read_only_when_its_constraints_may_be_dropped(protoc_encode, count, message):
    data = protoc_encode(_TWO_BINARIES + "".join(_AT_MOST_ONE.format(k) for k in range(count)))
    readings = [Ising.from_ommx(data, drop_constraints=True)]
    if message is None:
        readings.append(Ising.from_ommx(data))
    else:
        with pytest.raises(KelvarinError) as caught:
            Ising.from_ommx(data)
        assert caught.value.message == message
    for ising, constant in readings:
        with ising:
            # Both at 1: the objective's minimum, which the constraint would forbid.
            assert ising.exact_ground() + constant == pytest.approx(-2.0, abs=1e-12)


def test_a_refused_ommx_instance_carries_the_readers_message():
    with pytest.raises(KelvarinError) as caught:
        Ising.from_ommx(ommx_instance([ommx_variable(7, 3, "y")], [], [], []))
    assert caught.value.message.startswith("decision variable 7 ('y') has kind 3; kelvarin samples spins, so only "
                                           "KIND_BINARY (1) can be read directly.")
    with pytest.raises(KelvarinError) as caught:
        Ising.from_ommx(b"\xff")
    assert caught.value.message  # a wire fault is explained, never empty


def test_certification_reports_its_findings_as_text(frustrated):
    with build(frustrated) as ising:
        ising.set_beta(0.5)
        sweeps = ising.sweep(0)
        cert = ising.certify(400, 2)
        assert ising.sweep(0) > sweeps
        assert cert.passed == (cert.verdict == "passed") == (cert.reasons == [])
        assert all(isinstance(f, str) and f for f in cert.findings + cert.reasons)
        assert cert.score_z is not None and 0.0 <= cert.chi2_p <= 1.0
        assert cert.tv is not None and cert.floor is not None and 0.0 <= cert.tv <= 1.0
        assert cert.beta_lo <= cert.beta_eff <= cert.beta_hi and cert.ess > 0
        with pytest.raises(KelvarinError, match="at least 16 draws, not 15"):
            ising.certify(15)


def test_certification_draws_enough_by_default_and_its_verdict_passes_a_correct_sampler(frustrated):
    with build(frustrated) as ising:
        ising.set_beta(0.5)
        ising.sweep(100)
        before = ising.sweep(0)
        cert = ising.certify()
        assert ising.sweep(0) - before == 20000  # six spins: the most the default takes
        assert (cert.verdict, cert.reasons) == ("passed", [])
        assert abs(cert.score_z) < 3.5 and cert.chi2_p >= 0.001


def test_gpu_layout_reproduces_the_fields_and_the_shader_is_wgsl(frustrated):
    import struct
    from kelvarin import shader
    n, h, J = frustrated
    single = lambda x: struct.unpack("f", struct.pack("f", x))[0]
    with build(frustrated) as ising:
        layout = ising.gpu_layout()
        assert len(layout.nbr) == len(layout.w) == n * layout.k and len(layout.h) == n
        assert layout.h == [single(h.get(i, 0.0)) for i in range(n)]
        assert sorted(i for c in layout.classes for i in c) == list(range(n))
        spins = ising.spins
        for i in range(n):
            row = range(i * layout.k, (i + 1) * layout.k)
            field = layout.h[i] + sum(layout.w[r] * spins[layout.nbr[r]] for r in row)
            assert field == pytest.approx(ising.field(i), abs=1e-6)
        for c in layout.classes:  # a colour class holds no coupled pair
            assert not any((a, b) in J or (b, a) in J for a in c for b in c)
    text = shader()
    assert "@compute" in text and "@workgroup_size(64)" in text


def test_a_nan_beta_is_refused_before_it_reaches_a_handle():
    with Ising([(0, 1, 1.0)], {0: 5.0, 1: 5.0}, seed=3) as pair:
        with pytest.raises(KelvarinError, match="beta is NaN"):
            pair.set_beta(math.nan)
        pair.set_beta(math.inf)  # zero temperature stays allowed: both spins follow their fields up
        pair.sweep(2)
        assert pair.spins == [1, 1]
    for make in (lambda: Ising([(0, 1, 1.0)], beta=math.nan), lambda: Ising.lattice(4, beta=math.nan),
                 lambda: Ising.from_arrays(2, i=[0], j=[1], J=[1.0], beta=math.nan)):
        with pytest.raises(KelvarinError, match="beta is NaN"):
            make()
