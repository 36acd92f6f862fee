"""A model written as an OMMX instance of its own variables and constraints,
and such an instance read back as a model."""

import itertools

import pytest

from kelvarin import KelvarinError, Model

COST = [[4, 1, 3], [2, 0, 5], [3, 2, 2]]


def assignment_model():
    """Three workers, three tasks, each worker one task and each task one worker."""
    m = Model()
    for i, j in itertools.product(range(3), repeat=2):
        m.binary(f"x{i}{j}")
    for i in range(3):
        m.constrain(m.linear({f"x{i}{j}": 1 for j in range(3)}) == 1)
        m.name_constraint(f"worker {i}")
    for j in range(3):
        m.constrain(m.linear({f"x{i}{j}": 1 for i in range(3)}) == 1)
        m.name_constraint(f"task {j}")
    m.minimise(m.linear({f"x{i}{j}": COST[i][j] for i, j in itertools.product(range(3), repeat=2)}))
    return m


def test_a_round_trip_compiles_to_the_same_program():
    m = Model()
    m.binary("a")
    m.integer(0, 5, name="t")
    m.integer(-3, 20, name="u", encoding="binary")
    m.constrain(m["a"] + m["t"] <= 4)
    m.constrain(2 * m["t"] - m["u"] == 1)
    m.minimise(2 * m["a"] + m["t"] + 2 * m["u"])
    back = Model.from_ommx(m.to_ommx())
    assert back.names == ["a", "t", "u"]
    m.compile()
    back.compile()
    assert back.kvp() == m.kvp()


def test_an_assignment_problem_solves_from_its_instance_to_the_optimum():
    m = Model.from_ommx(assignment_model().to_ommx())
    assert m.constraint_names == ["worker 0", "worker 1", "worker 2", "task 0", "task 1", "task 2"]
    m.compile()
    answer = m.solve(tries=4)
    assert answer.feasible
    best = min(sum(COST[i][p[i]] for i in range(3)) for p in itertools.permutations(range(3)))
    assert sum(COST[i][j] * answer.values[f"x{i}{j}"] for i, j in itertools.product(range(3), repeat=2)) == best


def test_what_has_no_form_is_refused_in_both_directions():
    m = Model()
    m.integer(0, 3, name="t")
    m.binary("b")
    m.fix("b", 1)
    m.soften_last(2.0)
    with pytest.raises(KelvarinError, match="this model has no OMMX form: constraint 0 .* is soft, with a price"):
        m.to_ommx()
    with pytest.raises(KelvarinError, match="not a well-formed|decision variable|instance"):
        Model.from_ommx(b"\xff")


def test_a_colouring_of_categoricals_goes_out_one_hot_and_comes_back_itself():
    edges = [(0, 1), (1, 2), (2, 0), (2, 3)]
    m = Model()
    for v in range(4):
        m.categorical(3, name=f"c{v}")
    for a, b in edges:
        m.not_equal(f"c{a}", f"c{b}")
    m.objective("c3", 2, -1.0)
    back = Model.from_ommx(m.to_ommx())
    assert back.names == m.names
    for values in itertools.product(range(3), repeat=4):
        assignment = dict(zip(m.names, values))
        want, got = m.evaluate(assignment), back.evaluate(assignment)
        assert (got.objective, got.feasible) == (want.objective, want.feasible)
    back.compile()
    answer = back.solve(tries=2)
    assert answer.feasible and answer.values["c3"] == 2


def test_a_refusal_names_the_first_causes_and_counts_the_rest():
    m = Model()
    for v in range(50):
        m.integer(0, 3, name=f"t{v}")
    for v in range(49):
        m.not_equal(f"t{v}", f"t{v + 1}")
    with pytest.raises(KelvarinError) as refused:
        m.to_ommx()
    text = refused.value.message
    assert text.startswith("this model has no OMMX form: constraint 0: not_equal('t0', 't1') over non-binary "
                           "variables; constraint 1: ")
    assert text.endswith("; and 46 more (49 causes in all)") and len(text) < 300
