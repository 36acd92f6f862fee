import itertools
import math

import pytest

from kelvarin import Ising, KelvarinError, Model
from kelvarin._native import lib
from kelvarin.model import STALE


@pytest.fixture
def model():
    """v0 binary, 't' over -2..2, 'c' with the four values 0..3."""
    with Model() as m:
        m.binary()
        m.integer(-2, 2, name="t")
        m.categorical(4, name="c")
        yield m


def test_declarations_get_indices_and_default_names():
    with Model() as m:
        assert [m.binary(), m.binary(), m.binary()] == [0, 1, 2]
        assert m.names == ["v0", "v1", "v2"]
        assert m.integer(0, 9, encoding="binary") == 3
        assert m.categorical(5, name="colour", encoding="domain-wall") == 4
        assert m.names[4] == "colour" and len(m) == 5
        assert m.index("colour") == 4 and m.index(2) == 2


@pytest.mark.parametrize("call, message", [
    # the library's own messages, word for word
    (lambda m: m.integer(3, 3, encoding=7), "unknown encoding 7; 0 one-hot, 1 binary, 2 domain-wall"),
    (lambda m: m.categorical(3, encoding=3), "unknown encoding 3; 0 one-hot, 1 binary, 2 domain-wall"),
    (lambda m: m.rename(0, "t"), "'t' is already the name of another variable"),
    (lambda m: m.fix(0, 2), "'v0' takes 0 or 1; 2 is not one of them"),
    (lambda m: m.fix("t", 9), "'t' takes the integers -2..=2; 9 is not one of them"),
    (lambda m: m.fix(7, 0), "'fix' names variable 7, which is not declared; 3 exist"),
    (lambda m: m.equal("t", "t"), "'equal' needs two DIFFERENT variables; both arguments are variable 1"),
    (lambda m: m.not_equal(0, 9), "'not_equal' names variable 9, which is not declared; 3 exist"),
    (lambda m: m.at_most(1, [(0, 1)]), "a counting constraint needs at least two literals; 1 were given"),
    (lambda m: m.exactly(3, [(0, 1), ("t", 0)]), "k is 3 and only 2 literals were given, so the constraint cannot be met"),
    (lambda m: m.at_most_one([(0, 1), ("c", 3)], price=0), "a soft constraint needs a positive price, not 0"),
    (lambda m: m.exactly_one([(0, 1), ("c", 3)], price=-1), "a soft constraint needs a positive price, not -1"),
    (lambda m: m.exactly_one([(0, 1), ("c", -1)]), "'c' takes the 4 values 0..3; -1 is not one of them"),
    (lambda m: m.all_different([0, 5]), "no variable 5; 3 declared"),
    (lambda m: m.soften_last(1.0), "there is no constraint to soften yet"),
    (lambda m: m.objective("c", 4, 1.0), "'c' takes the 4 values 0..3; 4 is not one of them"),
    (lambda m: m.objective_product([], 1.0), "an objective term needs at least one literal"),
    (lambda m: m.objective_product([(0, 1)], float("inf")), "an objective coefficient must be a real number, not inf"),
    (lambda m: setattr(m, "penalty", -1.0), "a penalty must be a positive number, not -1"),
    # refusals the library reports without a message
    (lambda m: m.integer(3, 3), "an integer variable needs lo < hi, not 3..3"),
    (lambda m: m.categorical(1), "a categorical variable needs at least 2 values, not 1"),
    (lambda m: m.fix("nobody", 0), "no variable is named 'nobody'"),
    (lambda m: m.objective(4, 0, 1.0), "no variable 4; 3 declared"),
    (lambda m: m.objective(0, 0, float("nan")), "an objective coefficient must be a real number, not nan"),
    (lambda m: m.objective_pair(0, 1, 0, 1, 1.0), "a pair term needs two different variables; both are variable 0"),
    (lambda m: m.objective_pair(0, 1, 3, 1, 1.0), "no variable 3; 3 declared"),
    (lambda m: m.binary(name="t"), "'t' is already the name of another variable"),
    (lambda m: m.exactly(1, [(0,)]), "a literal is (variable, value), not (0,)"),
    (lambda m: m.integer(0, 1, encoding="gray"), "unknown encoding 'gray'; use one of one-hot, binary, domain-wall"),
])
def test_refusals_raise_the_exact_message_and_change_nothing(model, call, message):
    names = model.names
    with pytest.raises(KelvarinError) as caught:
        call(model)
    assert caught.value.message == message
    assert model.names == names
    assert lib.kv_model_lits(model.ptr) == 0  # no stray literal left in the buffer


def test_declaring_under_a_taken_name_matches_the_library_text(model):
    with pytest.raises(KelvarinError) as ours:
        model.binary(name="c")
    with pytest.raises(KelvarinError) as theirs:
        model.rename("t", "c")
    assert ours.value.message == theirs.value.message
    assert len(model) == 3


def test_renaming_and_accepted_constraints(model):
    model.rename(0, "v0")  # a variable may keep its own name
    model.rename("t", "temperature")
    assert model.names == ["v0", "temperature", "c"]
    model.fix("temperature", 1)
    model.equal(0, "c")
    model.not_equal("c", "temperature")
    model.exactly(1, [(0, 1), ("c", 2), ("temperature", -2)])
    model.at_least(1, [(0, 0), ("c", 0)], price=2.5)
    model.at_most(1, [(0, 0), "c"])  # a bare variable stands for its first value
    model.exactly_one([("c", 1), ("c", 2)])
    model.at_most_one([("c", 1), (0, 1)], price=1.0)
    model.all_different(["c", "temperature", 0])
    model.soften_last(3.0)
    assert model.error_text() == ""


def test_penalty_follows_the_objective_until_fixed(model):
    assert model.penalty == 2.0
    model.objective("t", 2, 3.0)
    model.objective_pair(0, 1, "c", 2, -4.0, maximise=True)
    model.objective_product([(0, 1), ("t", -2), ("c", 0)], 0.5)
    assert model.penalty == 8.0
    model.penalty = 1.5
    model.objective("c", 3, 10.0)
    assert model.penalty == 1.5


def _sweep_model(penalty=None, factor=None):
    """Counting, a not-equal, a linear limit and a soft constraint over
    one-hot variables, with the penalty and the first constraint's factor
    set when given."""
    m = Model()
    for name in ("a", "b", "c", "d"):
        m.categorical(4, name=name)
    m.exactly(2, [("a", 1), ("b", 1), ("c", 1), ("d", 1)])
    m.not_equal("a", "b")
    m.at_most(1, [("c", 0), ("d", 0), ("a", 0)], price=0.5)
    m.objective("c", 2, -1.0)
    m.objective_pair("a", 3, "d", 2, 0.75)
    if penalty is not None:
        m.penalty = penalty
    if factor is not None:
        m.penalty_factor(0, factor)
    return m


def test_a_penalty_sweep_compiles_as_fresh_models_do():
    with _sweep_model() as m:
        m.compile()
        for penalty, factor in [(1.0, None), (3.5, 2.0), (3.5, 0.25), (1e6, 1.0), (0.5, 4.0)]:
            m.penalty = penalty
            if factor is not None:
                m.penalty_factor(0, factor)
            # Re-weighed, yet a penalty change still needs compiling before solving.
            with pytest.raises(KelvarinError) as caught:
                m.solve()
            assert caught.value.message == STALE
            caveats = m.compile()
            with _sweep_model(penalty, factor) as fresh:
                assert caveats == fresh.compile()
                assert m.kvp() == fresh.kvp()
            m.solve()


def test_closed_model_refuses_use():
    m = Model()
    m.binary()
    m.close()
    m.close()
    with pytest.raises(KelvarinError, match="this Model has been closed"):
        m.binary()


def test_compile_refusals_and_caveats_carry_the_librarys_texts():
    with Model() as m:
        with pytest.raises(KelvarinError) as caught:
            m.compile()
        assert caught.value.message == "a model with no variables compiles to nothing"
        with pytest.raises(KelvarinError, match="compile the model before solving it"):
            m.solve()
        for _ in range(3):
            m.binary()
        m.all_different([0, 1, 2])
        with pytest.raises(KelvarinError) as caught:
            m.compile()
        assert caught.value.message.startswith("all_different over 3 variables, but between them their domains hold "
                                               "only 2 distinct value(s).")
    with Model() as m:
        x, y, z = m.binary("x"), m.binary("y"), m.binary("z")
        m.at_most(3, [(x, 1), (y, 1), (z, 1)])
        assert m.compile() == ["at_most over 3 literals with k = 3 constrains nothing -- 3 of 3 can always hold -- "
                               "and still pays for a slack variable and its factors. This is usually a k that was "
                               "meant to be smaller."]
        assert m.kvp().startswith("kvp 1\n")
        data, constant = m.ommx()
        ising, offset = Ising.from_ommx(data)
        with ising:
            assert len(ising.spins) > 0
            # The objective already holds the constant: reading it back leaves none over.
            assert abs(offset) < 1e-9
            assert isinstance(constant, float)


def test_ommx_needs_a_compiled_model():
    with Model() as m:
        m.binary()
        with pytest.raises(KelvarinError):
            m.ommx()


def test_solve_returns_a_feasible_colouring_by_name():
    with Model() as m:
        for name in ("a", "b", "c"):
            m.categorical(3, name=name)
        m.all_different(["a", "b", "c"])
        m.fix("a", 2)
        m.objective("b", 0, 1.0)  # prefer b != 0, so b = 1 and c = 0
        assert m.compile() == [] and m.ancillas == 0
        answer = m.solve(tries=2)
        assert answer.feasible and answer.violations == [] and answer.soft_cost == 0.0
        assert answer.values == {"a": 2, "b": 1, "c": 0}
        assert math.isfinite(answer.energy)


def test_solve_reports_broken_hard_and_soft_constraints():
    with Model() as m:
        a, b = m.binary("a"), m.binary("b")
        m.fix(a, 1)
        m.fix(b, 1)
        m.at_most_one([(a, 1), (b, 1)], price=3.0)  # cannot hold with both fixed to 1
        m.penalty = 20.0  # the fixes outweigh the price
        m.compile()
        answer = m.solve(tries=3)
        assert answer.values == {"a": 1, "b": 1} and answer.feasible
        assert len(answer.violations) == 1
        broken = answer.violations[0]
        assert not broken.hard and broken.amount > 0 and broken.message
        assert answer.soft_cost == pytest.approx(3.0 * broken.amount)
    with Model() as m:
        a = m.binary("a")
        m.fix(a, 1)
        m.fix(a, 0)
        m.compile()
        answer = m.solve()
        assert not answer.feasible and any(v.hard for v in answer.violations)


@pytest.mark.parametrize("kwargs", [dict(rungs=1), dict(beta_min=2.0, beta_max=1.0), dict(beta_max=math.inf)])
def test_a_refused_ladder_leaves_the_stored_answer(kwargs):
    with Model() as m:
        m.binary("a")
        m.objective("a", 1, -1.0)
        m.compile()
        first = m.solve()
        with pytest.raises(KelvarinError, match="the ladder needs"):
            m.solve(**kwargs)
        assert lib.kv_model_value(m.ptr, 0) == first.values["a"] == 1


def test_codes_match_the_header():
    import pathlib
    import re

    import kelvarin
    from kelvarin import model as model_module

    header = pathlib.Path(__file__).resolve().parents[2] / "include" / "kelvarin.h"
    if not header.is_file():
        pytest.skip("no source checkout beside the tests")
    text = header.read_text()

    def macro(name):
        value = re.search(rf"^#define {name} (\S+)", text, re.M).group(1)
        return -(1 << 63) if value == "INT64_MIN" else int(value.rstrip("u"), 0)

    for name, code in model_module.ENCODINGS.items():
        assert macro("KV_ENCODING_" + name.upper().replace("-", "_")) == code
    for name, code in model_module._COUNTING.items():
        assert macro("KV_COUNT_" + name.upper()) == code
    assert macro("KV_NO_INDEX") == model_module.NO_INDEX
    assert macro("KV_NO_VALUE") == model_module.NO_VALUE
    version = ".".join(str(macro("KV_VERSION_" + part)) for part in ("MAJOR", "MINOR", "PATCH"))
    assert kelvarin.__version__ == version


def test_certify_tests_the_sampler_on_the_compiled_model():
    with Model() as m:
        a, b, c = m.binary("a"), m.binary("b"), m.categorical(3, name="c")
        m.not_equal("a", "b")
        m.objective("c", 2, -1.0)
        with pytest.raises(KelvarinError, match="compile the model before certifying"):
            m.certify(draws=100)
        m.compile()
        first = m.certify(draws=400, thin=2, beta=0.5)
        # Deterministic in the compiled model and the arguments.
        assert m.certify(draws=400, thin=2, beta=0.5) == first
        assert first.passed == (first.verdict == "passed") == (first.reasons == [])
        assert first.score_z is not None and first.chi2_p is not None
        assert first.tv is not None and first.floor is not None  # small enough for the exact distribution
        assert 0.0 <= first.tv <= 1.0 and first.ess > 0 and first.tau >= 0.5
        assert first.beta_eff == pytest.approx(0.5, rel=0.5)
        assert m.certify(draws=400, thin=2, beta=2.0) != first
        for kwargs, message in (({"draws": 15}, "at least 16 draws"), ({"beta": 0.0}, "finite beta > 0"),
                                ({"beta": math.inf}, "finite beta > 0")):
            with pytest.raises(KelvarinError, match=message):
                m.certify(**kwargs)


def _small_model(encoding):
    """Binaries a, b, c, d and an integer t under every kind of constraint
    and objective term a binary can take part in."""
    m = Model()
    for name in "abcd":
        m.binary(name, encoding=encoding)
    m.integer(0, 3, name="t")
    m.exactly_one([("a", 1), ("b", 1), ("t", 2)])
    m.at_most(1, [("b", 1), ("c", 1), ("d", 0)])
    m.not_equal("c", "d")
    m.equal("a", "c")
    m.all_different(["b", "d"], price=0.5)
    m.constrain(2 * m["a"] + m.indicator("d", 0) + m["t"] <= 3, name="budget")
    m.objective_pair("a", 1, "t", 3, -2.0)
    m.objective_product([("b", 0), ("c", 1), ("d", 0)], 1.5)
    m.minimise(m["t"] - 0.5 * m["b"])
    return m


def _brute_force_best(m):
    names = m.names
    best = None
    for values in itertools.product(*([range(2)] * 4 + [range(4)])):
        e = m.evaluate(dict(zip(names, values)))
        if e.feasible:
            cost = e.objective + e.soft_cost
            best = cost if best is None or cost < best else best
    return best


def test_a_binary_is_one_spin_and_works_wherever_a_one_hot_binary_does():
    answers = {}
    for encoding in ("one-hot", "binary"):
        with _small_model(encoding) as m:
            m.compile()
            spins = lib.kv_model_compile(m.ptr)
            answer = m.solve(tries=4)
            assert answer.feasible and answer.undecoded == []
            answers[encoding] = (spins, answer.objective + answer.soft_cost, _brute_force_best(m))
    assert answers["one-hot"][0] - answers["binary"][0] == 4  # one spin saved per binary
    for spins, reached, best in answers.values():
        assert reached == best


def test_objectives_are_reported_in_the_models_sense():
    with Model() as m:
        m.binary("a")
        m.binary("b")
        assert m.sense == "minimise"
        m.maximise(3 * m["a"] + 2 * m["b"])
        m.minimise(m["b"])  # counts negated in a maximised objective
        m.constrain(m["a"] + m["b"] <= 1)
        assert m.sense == "maximise"
        assert m.evaluate({"a": 1, "b": 0}).objective == 3.0
        assert m.evaluate({"a": 0, "b": 1}).objective == 1.0
        m.compile()
        assert m.solve(tries=2).objective == 3.0
        back = Model.from_ommx(m.to_ommx())
        assert back.sense == "maximise"
        assert back.evaluate({"a": 1, "b": 0}).objective == 3.0


def test_constrain_takes_a_name_and_a_zero_bound_reads_as_zero():
    with Model() as m:
        for name in ("a", "b"):
            m.binary(name)
        m.integer(0, 3, name="u")
        m.constrain(m["a"] + m["b"] <= m["u"], name="capacity")
        m.constrain(m["a"] >= m["b"])
        assert m.constraint_names == ["capacity", "a - b >= 0"]
        e = m.evaluate({"a": 1, "b": 1, "u": 0})
        assert [(b.name, b.message) for b in e.violations] == [
            ("capacity", "a + b - u must be at most 0, and it is 2")]


def test_evaluate_names_a_variable_without_a_value():
    with Model() as m:
        m.binary("a")
        m.integer(0, 3, name="t")
        with pytest.raises(KelvarinError, match=r"^'t' has no value \(None: in an answer"):
            m.evaluate({"a": 1, "t": None})
        with pytest.raises(KelvarinError, match="the value of 'a' must be an integer, not 0.5"):
            m.evaluate({"a": 0.5, "t": 1})
