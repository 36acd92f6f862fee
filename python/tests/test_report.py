"""Named constraints, the fuller answer report, evaluation of any assignment,
the refusal to solve a stale compile, and the ladder scaled to the model."""

import ctypes
import math
import random

import pytest

from kelvarin import Ising, KelvarinError, Model
from kelvarin._native import lib
from kelvarin.model import STALE, Breach


def half_decodable():
    """x is pulled to both of its values while the penalty that should stop
    it is tiny, so its block decodes to nothing; y and z are held at 0 and
    break constraints over themselves alone."""
    m = Model()
    # One-hot: a one-spin binary always decodes.
    x, y, z = (m.binary(name, encoding="one-hot") for name in "xyz")
    m.fix(y, 1, name="y on")
    m.equal(x, y)
    m.exactly_one([(y, 1), (z, 1)], price=2.5)
    for var, value, coef in ((x, 0, -10.0), (x, 1, -10.0), (y, 0, -10.0), (y, 1, 10.0), (z, 0, -10.0),
                             (z, 1, 10.0)):
        m.objective(var, value, coef)
    m.penalty = 0.05
    return m


def test_an_infeasible_answer_reports_what_it_breaks():
    with half_decodable() as m:
        m.compile()
        answer = m.solve(tries=2)
        assert not answer.feasible
        # The library's answer queries still check nothing once a variable is lost...
        assert answer.violations == [] and answer.values == {"x": None, "y": 0, "z": 0}
        # ...the report names that variable and still judges y and z.
        assert answer.undecoded == ["x"]
        assert answer.report == [
            Breach(0, "y on", "y must be 1, and it is 0", 1.0, True, 0.0),
            Breach(2, "exactly_one(y = 1, z = 1)", "exactly one of 2 must hold, and 0 do", 1.0, False, 2.5),
        ]


def test_a_decoded_answer_reports_its_violations_by_name():
    with Model() as m:
        a, b = m.binary("a"), m.binary("b")
        m.fix(a, 1)
        m.fix(b, 1)
        m.at_most_one([(a, 1), (b, 1)], price=3.0, name="one machine")
        m.penalty = 20.0
        m.compile()
        answer = m.solve(tries=3)
        assert answer.undecoded == []
        assert answer.report == [Breach(2, "one machine", "at most one of 2 may hold, and 2 do", 1.0, False, 3.0)]
        assert [(v.message, v.amount, v.hard) for v in answer.violations] == \
            [(r.message, r.amount, r.hard) for r in answer.report]


def test_constraint_names():
    with Model() as m:
        x, y = m.binary("x"), m.binary("y")
        t = m.integer(-2, 2, name="t")
        m.not_equal(x, y)
        m.fix(t, -2, name="cold")
        m.at_least(1, [(x, 1), (y, 1), (t, 0)], name="cold")  # a name may repeat
        m.all_different([x, y, t], price=1.0)
        m.name_constraint("spread")
        assert m.constraint_names == ["not_equal(x, y)", "cold", "cold", "spread"]
        m.rename(x, "first")
        assert m.constraint_names[0] == "not_equal(first, y)"
        # A bad name is refused before its constraint is added.
        for bad, message in ((7, "a constraint name must be a str, not 7"),
                             ("\ud800", "a constraint name must be UTF-8")):
            with pytest.raises(KelvarinError) as caught:
                m.fix(y, 0, name=bad)
            assert caught.value.message == message
            assert len(m.constraint_names) == 4
    with Model() as m:
        with pytest.raises(KelvarinError) as caught:
            m.name_constraint("first")
        assert caught.value.message == "there is no constraint to name yet"


def machines():
    """Three tasks on three machines: m1 and m2 apart, at most one task on
    machine 2, a priced wish for m0 = 0, and a maximised term."""
    m = Model()
    for name in ("m0", "m1", "m2"):
        m.categorical(3, name=name)
    m.not_equal("m1", "m2", name="apart")
    m.at_most_one([("m0", 2), ("m1", 2), ("m2", 2)])
    m.fix("m0", 0)
    m.soften_last(4.0)
    m.objective("m0", 1, 3.0)
    m.objective_pair("m1", 0, "m2", 1, -2.0)
    m.objective("m2", 2, 5.0, maximise=True)
    return m


@pytest.mark.parametrize("assignment, objective, feasible, soft_cost, broken", [
    ({"m0": 0, "m1": 0, "m2": 1}, -2.0, True, 0.0, []),
    ({"m0": 1, "m1": 0, "m2": 2}, -2.0, True, 4.0,
     [Breach(2, "fix(m0 = 0)", "m0 must be 0, and it is 1", 1.0, False, 4.0)]),
    ({"m2": 2, "m1": 2, "m0": 2}, -5.0, False, 16.0,
     [Breach(0, "apart", "m1 and m2 must differ, and both are 2", 1.0, True, 0.0),
      Breach(1, "at_most_one(m0 = 2, m1 = 2, m2 = 2)", "at most one of 3 may hold, and 3 do", 2.0, True, 0.0),
      Breach(2, "fix(m0 = 0)", "m0 must be 0, and it is 2", 2.0, False, 16.0)]),
])
def test_evaluate_checks_any_assignment_without_compiling(assignment, objective, feasible, soft_cost, broken):
    with machines() as m:
        got = m.evaluate(assignment)
        # The objective is kept in minimise form: the maximised term counts -5.
        assert got.objective == objective
        assert got.feasible is feasible
        assert got.soft_cost == soft_cost
        assert got.violations == broken


def test_evaluate_refusals():
    with machines() as m:
        for assignment, message in (({"m0": 0, "m1": 0}, "the assignment gives no value to 'm2'"),
                                    ({"m0": 0, "m1": 0, "m2": 0, "m3": 1}, "no variable is named 'm3'"),
                                    ({"m0": 0, "m1": 3, "m2": 0}, "'m1' takes the 3 values 0..2; 3 is not one of them")):
            with pytest.raises(KelvarinError) as caught:
                m.evaluate(assignment)
            assert caught.value.message == message


def test_evaluating_does_not_make_the_compile_stale():
    with machines() as m:
        m.compile()
        m.evaluate({"m0": 0, "m1": 0, "m2": 1})
        assert m.solve().feasible


MUTATIONS = {
    "binary": lambda m: m.binary(),
    "integer": lambda m: m.integer(0, 3),
    "categorical": lambda m: m.categorical(3),
    "rename": lambda m: m.rename("a", "alpha"),
    "fix": lambda m: m.fix("a", 1),
    "equal": lambda m: m.equal("a", "b"),
    "not_equal": lambda m: m.not_equal("a", "b"),
    "exactly": lambda m: m.exactly(1, [("a", 1), ("b", 1)]),
    "at_most": lambda m: m.at_most(1, [("a", 1), ("b", 1)]),
    "at_least": lambda m: m.at_least(1, [("a", 1), ("b", 1)]),
    "exactly_one": lambda m: m.exactly_one([("a", 1), ("b", 1)]),
    "at_most_one": lambda m: m.at_most_one([("a", 1), ("b", 1)]),
    "all_different": lambda m: m.all_different(["a", "b"], price=1.0),
    "soften_last": lambda m: m.soften_last(2.0),
    "name_constraint": lambda m: m.name_constraint("renamed"),
    "objective": lambda m: m.objective("a", 1, 1.0),
    "objective_pair": lambda m: m.objective_pair("a", 1, "b", 1, 1.0),
    "objective_product": lambda m: m.objective_product([("a", 1), ("b", 0)], 1.0),
    "penalty": lambda m: setattr(m, "penalty", 3.0),
    "penalty_factor": lambda m: m.penalty_factor(0, 4.0),
}


@pytest.mark.parametrize("mutate", MUTATIONS.values(), ids=MUTATIONS.keys())
def test_a_model_changed_since_compiling_is_not_solved(mutate):
    with Model() as m:
        m.binary("a"), m.binary("b")
        m.fix("a", 0)
        m.compile()
        m.solve()
        mutate(m)
        with pytest.raises(KelvarinError) as caught:
            m.solve()
        assert caught.value.message == STALE
        m.compile()
        m.solve()


def test_a_model_never_compiled_is_told_to_compile():
    with Model() as m:
        m.binary("a")
        with pytest.raises(KelvarinError) as caught:
            m.solve()
        assert caught.value.message == "compile the model before solving it"
        m.compile()
        m.binary("b")
        with pytest.raises(KelvarinError, match="changed since it was compiled"):
            m.solve()
        # A failed compile leaves nothing to be stale against.
        m.binary("c")
        m.all_different(["a", "b", "c"])  # three binaries cannot all differ
        with pytest.raises(KelvarinError):
            m.compile()
        with pytest.raises(KelvarinError) as caught:
            m.solve()
        assert caught.value.message == "compile the model before solving it"


def _ladder_answer(m, solve):
    """What the library stores after solve(ptr): values, energy."""
    assert solve(m.ptr)
    return [lib.kv_model_value(m.ptr, k) for k in range(len(m))], lib.kv_model_energy(m.ptr)


def test_beta_range_choices_reach_the_library():
    with machines() as m:
        m.compile()
        lo, hi = ctypes.c_double(), ctypes.c_double()
        assert lib.kv_model_beta_range(m.ptr, ctypes.byref(lo), ctypes.byref(hi))
        cases = {
            "auto": lambda p: lib.kv_model_solve_with(p, 3, 0, 0, lo.value, hi.value),
            "default": lambda p: lib.kv_model_solve(p, 3),
            (0.25, 4.0): lambda p: lib.kv_model_solve_with(p, 3, 0, 0, 0.25, 4.0),
        }
        for beta_range, direct in cases.items():
            answer = m.solve(tries=3, beta_range=beta_range)
            values, energy = _ladder_answer(m, direct)
            assert [answer.values[n] for n in m.names] == values and answer.energy == energy
        # beta_min and beta_max keep their meaning (0 or less: the library's end).
        answer = m.solve(tries=3, beta_max=2.0)
        assert _ladder_answer(m, lambda p: lib.kv_model_solve_with(p, 3, 0, 0, 0.05, 2.0)) == \
            ([answer.values[n] for n in m.names], answer.energy)


@pytest.mark.parametrize("kwargs, message", [
    (dict(beta_range="hot"), "beta_range is 'auto', 'default' or a pair (beta_min, beta_max), not 'hot'"),
    (dict(beta_range=(1.0,)), "beta_range is 'auto', 'default' or a pair (beta_min, beta_max), not (1.0,)"),
    (dict(beta_range=(2.0, 1.0)), "beta_range needs 0 < beta_min < beta_max, both finite, not (2.0, 1.0)"),
    (dict(beta_range=(0.0, 1.0)), "beta_range needs 0 < beta_min < beta_max, both finite, not (0.0, 1.0)"),
    (dict(beta_range=(1.0, math.inf)), "beta_range needs 0 < beta_min < beta_max, both finite, not (1.0, inf)"),
    (dict(beta_range="default", beta_min=0.5),
     "give the ladder's ends as beta_range or as beta_min and beta_max, not both"),
])
def test_beta_range_refusals(kwargs, message):
    with machines() as m:
        m.compile()
        with pytest.raises(KelvarinError) as caught:
            m.solve(**kwargs)
        assert caught.value.message == message


def _qubo(seed, n=50, density=0.1):
    """Integer entries in [-100, 100] on about density of the upper triangle."""
    rng = random.Random(seed)
    return {(i, j): v for i in range(n) for j in range(i, n)
            if rng.random() < density and (v := rng.randint(-100, 100)) != 0}


def _qubo_optimum(Q, n):
    """min x'Qx by branch and bound on the Ising form (x = (1 + s) / 2)."""
    h, J, constant = {}, {}, 0.0
    for (i, j), q in Q.items():
        if i == j:
            constant += q / 2
            h[i] = h.get(i, 0.0) - q / 2
        else:
            constant += q / 4
            h[i] = h.get(i, 0.0) - q / 4
            h[j] = h.get(j, 0.0) - q / 4
            J[i, j] = -q / 4
    with Ising(couplings=J, biases=h, n=n) as ising:
        result = ising.branch()
        assert result.proved
        return result.energy + constant


@pytest.mark.parametrize("seed", [0, 3])
def test_the_scaled_ladder_solves_a_qubo_the_fixed_one_does_not(seed):
    # Coefficients of order 100: the fixed ladder starts too cold and freezes
    # early; the range read from the compiled graph does not.
    n = 50
    Q = _qubo(seed, n)
    optimum = _qubo_optimum(Q, n)
    with Model() as m:
        for i in range(n):
            # Two spins per binary under a penalty of order 100 as well.
            m.binary(f"x{i}", encoding="one-hot")
        for (i, j), q in Q.items():
            if i == j:
                m.objective(i, 1, q)
            else:
                m.objective_pair(i, 1, j, 1, q)
        m.compile()
        reached = {}
        for beta_range in ("default", "auto"):
            answer = m.solve(tries=4, beta_range=beta_range)
            assert answer.feasible
            reached[beta_range] = m.evaluate(answer.values).objective / optimum
    assert reached["auto"] >= 0.9
    assert reached["default"] < 0.8


@pytest.mark.parametrize("lighter, value, broken", [(1, 0, "on"), (0, 1, "off")])
def test_a_penalty_factor_weighs_one_hard_constraint(lighter, value, broken):
    # Two fixes that cannot both hold: the one with factor 0.25 (weight 0.5
    # against 2) is the one the answer breaks. (A factor far above 1 would let
    # that fix outweigh the encoding penalty P itself.)
    with Model() as m:
        a = m.binary("a")
        m.fix(a, 0, name="off")
        m.fix(a, 1, name="on")
        m.penalty = 2.0
        m.penalty_factor(lighter, 0.25)
        m.compile()
        answer = m.solve(tries=2)
        assert answer.values == {"a": value}
        assert [b.name for b in answer.report] == [broken]
        with pytest.raises(KelvarinError) as caught:
            m.penalty_factor(2, 2.0)
        assert caught.value.message == "no constraint 2; 2 exist"
