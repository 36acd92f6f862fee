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
