import itertools
import math

import pytest

from kelvarin import KelvarinError, Model
from kelvarin._native import lib
from kelvarin.expr import LinearConstraint, LinearExpr, QuadraticExpr


@pytest.fixture
def model():
    """'t' over -2..2 one-hot, 'u' over 0..3 binary-encoded, 'w' over 0..4 domain-wall."""
    with Model() as m:
        m.integer(-2, 2, name="t")
        m.integer(0, 3, name="u", encoding="binary")
        m.integer(0, 4, name="w", encoding="domain-wall")
        yield m


DOMAINS = {"t": range(-2, 3), "u": range(0, 4), "w": range(0, 5)}


def assignments(domains=DOMAINS):
    names = list(domains)
    for values in itertools.product(*(domains[n] for n in names)):
        yield dict(zip(names, values))


def test_arithmetic_builds_the_expression_it_reads_as(model):
    t, u, w = model["t"], model["u"], model["w"]
    cases = [
        (3 * t + u - 2 * w + 1, lambda a: 3 * a["t"] + a["u"] - 2 * a["w"] + 1),
        (t - (u - w) * 0.5 - 4, lambda a: a["t"] - (a["u"] - a["w"]) * 0.5 - 4),
        (10 - t - t + w / 4, lambda a: 10 - 2 * a["t"] + a["w"] / 4),
        (-(t + 2 * model.indicator("w", 3)), lambda a: -(a["t"] + 2 * (a["w"] == 3))),
        (model.linear({"t": 3, "u": 1}, constant=-1) + model.indicator("t", 0),
         lambda a: 3 * a["t"] + a["u"] - 1 + (a["t"] == 0)),
        (+model.linear({0: 2.5, "w": -1}), lambda a: 2.5 * a["t"] - a["w"]),
    ]
    for expr, direct in cases:
        assert isinstance(expr, LinearExpr)
        for a in assignments():
            assert expr.value(a) == pytest.approx(direct(a))
    # Like terms merge: t appears once in 10 - t - t.
    assert [key for key, _ in (10 - t - t).terms] == [(0, None)]


def test_comparisons_make_constraints(model):
    t, u = model["t"], model["u"]
    c = 3 * t + u + 1 <= 5
    assert isinstance(c, LinearConstraint) and c.bound == 5 and c.expr.constant == 1
    moved = 3 * t >= u - 2  # both sides: the constant moves to the bound
    assert moved.expr.constant == 0 and moved.bound == -2
    for a in assignments():
        assert moved.holds(a) == (3 * a["t"] >= a["u"] - 2)
        assert (t == u).holds(a) == (a["t"] == a["u"])
        assert (4 >= t + u).holds(a) == (a["t"] + a["u"] <= 4)


@pytest.mark.parametrize("call, message", [
    (lambda m: m["t"] != 1, "!= is not a linear constraint; use model.not_equal for two variables"),
    (lambda m: m["t"] < 1, "< is not a constraint a model keeps; use <= with the bound moved by one step"),
    (lambda m: bool(m["t"] <= 1), "a constraint has no truth value; add it with model.constrain"),
    (lambda m: m["t"] * m["u"] * m["w"], "a product of three values is not pairwise; multiply two linear expressions "
                                          "at most"),
    (lambda m: m["t"] ** 3, "an expression can be squared (** 2), not raised to 3: a higher power is not pairwise"),
    (lambda m: (m["t"] * m["u"]) ** 2, "a product of three values is not pairwise; square a linear expression only"),
    (lambda m: m.constrain(m["t"] * m["u"] <= 1), "the constraint t*u <= 1 multiplies values, and a hard constraint "
     "over products is not compiled: its penalty, the square of its expression, holds terms of three and four spins "
     "that a pairwise model has no place for. Make it soft with a price (it compiles when its square stays pairwise, "
     "as a single product of 0/1 values does), or state it over linear expressions"),
    (lambda m: m["z"], "no variable is named 'z'"),
    (lambda m: m[7], "no variable 7; 3 declared"),
    (lambda m: m.constrain(m["t"] + 1), "expected a comparison of linear expressions, not LinearExpr(t + 1)"),
    (lambda m: m["t"] <= math.inf, "a linear bound must be a real number, not inf"),
    (lambda m: m.minimise(3), "a constant objective changes no answer; give an expression over the variables"),
])
def test_misuse_is_refused(model, call, message):
    with pytest.raises(KelvarinError) as e:
        call(model)
    assert e.value.message == message


def test_the_library_refusals_come_through_and_leave_nothing_pending(model):
    with pytest.raises(KelvarinError) as e:
        model.constrain(model["t"] + model.indicator("u", 2) <= 1)
    assert e.value.message.startswith("'u' is Binary-encoded, so [u = 2] is a product of its digits")
    assert lib.kv_model_linear_terms(model.ptr) == 0
    with pytest.raises(KelvarinError) as e:
        model.constrain(model["t"] <= 1, price=0)
    assert e.value.message == "a soft constraint needs a positive price, not 0"
    assert lib.kv_model_linear_terms(model.ptr) == 0
    with Model() as other:
        other.binary(name="t")
        with pytest.raises(KelvarinError) as e:
            model.constrain(model["t"] + other["t"] <= 1)
        assert e.value.message == "an expression can only combine variables of one model"

    model.constrain(model["t"] + model["w"] >= 7)
    with pytest.raises(KelvarinError) as e:
        model.compile()
    assert e.value.message.startswith("the linear constraint t + w >= 7 can never hold: its expression takes values "
                                      "from -2 to 6.")


def test_changes_mark_the_model_stale(model):
    model._stale = False
    model.constrain(model["t"] <= 1)
    assert model._stale
    model._stale = False
    model.maximise(model["u"])
    assert model._stale


def test_a_model_is_not_iterable(model):
    with pytest.raises(TypeError):
        list(model)


def brute_best(objective, hard, soft=(), domains=DOMAINS):
    """The least objective + soft cost over assignments meeting every hard
    constraint; soft is a list of (constraint, price)."""
    def shortfall(c, a):
        v = c.expr.value(a)
        return max(0.0, v - c.bound) if c.sense == 0 else max(0.0, c.bound - v) if c.sense == 2 else abs(v - c.bound)

    best = math.inf
    for a in assignments(domains):
        if all(c.holds(a) for c in hard):
            best = min(best, objective(a) + sum(p * shortfall(c, a) ** 2 for c, p in soft))
    return best


def test_solving_reaches_the_brute_force_optimum_under_every_encoding(model):
    t, u, w = model["t"], model["u"], model["w"]
    hard = [3 * t + u - 2 * w + 1 <= 5, t + u + w >= 3, u - w == -1]
    for c in hard:
        model.constrain(c)
    model.maximise(2 * t + u + model.indicator("w", 2) * 1.5)
    caveats = model.compile()
    assert any("binary digits" in c for c in caveats)  # some slack range is not 2^k - 1
    # Penalties of 16 times squared sums reach the hundreds: the default ladder
    # (beta up to 8) freezes them at once, so the ladder is scaled down.
    answer = model.solve(tries=8, beta_min=0.001, beta_max=1.0)
    assert answer.feasible and answer.violations == []
    a = answer.values
    assert all(c.holds(a) for c in hard)
    best = brute_best(lambda a: -(2 * a["t"] + a["u"] + 1.5 * (a["w"] == 2)), hard)
    assert -(2 * a["t"] + a["u"] + 1.5 * (a["w"] == 2)) == best


def test_a_knapsack_and_a_soft_budget():
    items = {"a": (4, 3), "b": (3, 2), "c": (5, 4), "d": (2, 1), "e": (6, 5)}  # value, weight
    with Model() as m:
        for name in items:
            m.binary(name=name)
        weight = sum(wt * m[n] for n, (_, wt) in items.items())
        m.constrain(weight <= 8)
        m.maximise(sum(v * m[n] for n, (v, _) in items.items()))
        # Preferably no more than two items, at 1.5 per item over squared.
        count = m.linear({n: 1 for n in items})
        m.constrain(count <= 2, price=1.5)
        m.compile()
        answer = m.solve(tries=8)

    domains = {n: range(2) for n in items}
    hard = [weight <= 8]
    soft = [(count <= 2, 1.5)]
    best = brute_best(lambda a: -sum(v * a[n] for n, (v, _) in items.items()), hard, soft, domains)
    a = answer.values
    assert answer.feasible
    got = -sum(v * a[n] for n, (v, _) in items.items()) + answer.soft_cost
    assert got == best
    over = max(0, sum(a.values()) - 2)
    assert answer.soft_cost == 1.5 * over ** 2
    assert len(answer.violations) == (1 if over else 0)
    if over:
        v = answer.violations[0]
        assert v.message.startswith("a + b + c + d + e must be at most 2, and it is ") and v.amount == over


def test_evaluate_counts_linear_objective_terms_and_checks_linear_constraints():
    # Brute force over every assignment: the objective of value and indicator
    # terms, and the verdict of a linear constraint, straight from their definition.
    with Model() as m:
        m.integer(-1, 2, name="t")
        m.binary("b")
        m.minimise(3 * m["t"] - 2 * m["b"] + m.indicator("t", 2) + 0.5)
        m.constrain(m["t"] + 2 * m["b"] <= 2)
        for t in range(-1, 3):
            for b in (0, 1):
                got = m.evaluate({"t": t, "b": b})
                assert got.objective == 3 * t - 2 * b + (t == 2) + 0.5
                assert got.feasible is (t + 2 * b <= 2)


def test_products_build_the_expression_they_read_as(model):
    t, u, w = model["t"], model["u"], model["w"]
    cases = [
        (t * u, lambda a: a["t"] * a["u"]),
        ((t + u - 1) ** 2, lambda a: (a["t"] + a["u"] - 1) ** 2),
        (2 * model.indicator("w", 3) * (u - 2 * t) + w - 3,
         lambda a: 2 * (a["w"] == 3) * (a["u"] - 2 * a["t"]) + a["w"] - 3),
        (5 - (t - w) * (t + w) / 2, lambda a: 5 - (a["t"] ** 2 - a["w"] ** 2) / 2),
    ]
    for expr, direct in cases:
        assert isinstance(expr, QuadraticExpr)
        for a in assignments():
            assert expr.value(a) == pytest.approx(direct(a))
    # like products merge whatever the order of their sides
    assert len((t * u + u * t).products) == 1 and (t * u + u * t).products[0][1] == 2.0
    c = t * u >= w - 1
    assert c.bound == -1 and c.expr.constant == 0.0


def test_a_quadratic_objective_reaches_the_brute_force_optimum_under_every_encoding(model):
    t, u, w = model["t"], model["u"], model["w"]
    model.minimise((t - u) ** 2 + t * w - 3 * model.indicator("w", 3) * u)
    model.constrain(t + w <= 4)
    model.compile()
    assert model.ancillas == 0
    best = min(model.evaluate(a).objective for a in assignments() if a["t"] + a["w"] <= 4)
    answer = model.solve(tries=4)
    assert answer.feasible and answer.objective == best


def test_a_soft_constraint_over_a_product_of_binaries():
    with Model() as m:
        m.binary("x")
        m.binary("y")
        m.constrain(m["x"] * m["y"] == 0, price=5.0, name="not both")
        m.maximise(m["x"] + m["y"] + 0.5 * m["x"])
        m.compile()
        answer = m.solve(tries=2)
        assert answer.values == {"x": 1, "y": 0} and answer.objective == 1.5
        assert [(b.name, b.message) for b in m.evaluate({"x": 1, "y": 1}).violations] == [
            ("not both", "x*y must equal 0, and it is 1")]
