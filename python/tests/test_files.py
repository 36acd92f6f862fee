"""QUBO and binary-quadratic-model conversions, and the model files read and
written by kelvarin.read / kelvarin.write and by the tool."""

import enum
import itertools
import json
import os
import pathlib
import subprocess

import numpy
import pytest

import kelvarin
from conftest import ommx_instance, ommx_variable
from kelvarin import Ising, KelvarinError

_DEFAULT = pathlib.Path(__file__).resolve().parents[2] / "build" / "tools" / "kelvarin"
CLI = str(pathlib.Path(os.environ.get("KELVARIN_CLI", str(_DEFAULT))).resolve())
needs_cli = pytest.mark.skipif(not pathlib.Path(CLI).is_file(), reason="the kelvarin tool is not built")


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=120)


def all_x(n):
    return [numpy.array(x) for x in itertools.product((0, 1), repeat=n)]


def energy_of(model, spins):
    model.spins = [int(s) for s in spins]
    return model.energy + model.offset


def columns(model):
    """Biases, couplings and offset, for comparing bit for bit."""
    n, _, h, i, j, J = model._model_columns()
    return n, h.tolist(), list(zip(i.tolist(), j.tolist(), J.tolist())), model.offset


def random_qubo(rng, n):
    """Entries on and off the diagonal, in both triangles, some pairs twice."""
    Q = rng.normal(size=(n, n)) * (rng.random((n, n)) < 0.6)
    return Q


class Vartype(enum.Enum):
    SPIN = 0
    BINARY = 1


class Bqm:
    """The shape of a binary quadratic model, without the library that has it."""

    def __init__(self, linear, quadratic, offset, vartype):
        self.linear, self.quadratic, self.offset, self.vartype = linear, quadratic, offset, vartype


def qubo_forms(Q):
    """The same QUBO as a dict, a dense matrix and SciPy sparse matrices."""
    n = Q.shape[0]
    forms = {"dict": {(i, j): float(Q[i, j]) for i in range(n) for j in range(n) if Q[i, j] != 0},
             "dense": Q}
    try:
        import scipy.sparse
        forms["csr"] = scipy.sparse.csr_matrix(Q)
        forms["coo"] = scipy.sparse.coo_matrix(Q)
    except ImportError:
        pass
    return forms


@pytest.mark.parametrize("seed, n, offset", [(0, 1, 0.0), (1, 3, 1.5), (2, 5, -2.25), (3, 7, 0.1)])
def test_from_qubo_matches_xqx_by_brute_force(seed, n, offset):
    rng = numpy.random.default_rng(seed)
    Q = random_qubo(rng, n)
    for name, form in qubo_forms(Q).items():
        with Ising.from_qubo(form, offset=offset) as model:
            assert model.n == n, name
            for x in all_x(n):
                assert energy_of(model, 2 * x - 1) == pytest.approx(x @ Q @ x + offset, abs=1e-12), (name, x)


def test_forms_of_one_qubo_give_the_same_model_and_a_dict_counts_both_triangles():
    Q = numpy.array([[1.0, 0.5, 0.0], [-2.0, 0.0, 0.25], [0.0, 0.0, -3.0]])
    forms = {name: columns(Ising.from_qubo(form, offset=1.0)) for name, form in qubo_forms(Q).items()}
    assert all(c == forms["dense"] for c in forms.values()), forms
    # (0, 1) and (1, 0) together: 0.5 - 2.0 on one coupling, as x^T Q x has it.
    _, h, J, offset = forms["dense"]
    assert J == [(0, 1, 0.375), (1, 2, -0.0625)]
    assert h == [-0.5 + 0.375, 0.375 - 0.0625, 1.5 - 0.0625] and offset == 1.0 + 0.5 - 0.375 + 0.0625 - 1.5


@pytest.mark.parametrize("vartype", ["SPIN", "BINARY", Vartype.SPIN, Vartype.BINARY])
def test_from_bqm_matches_the_models_own_energy(vartype):
    rng = numpy.random.default_rng(5)
    n = 5
    linear = {v: float(rng.normal()) for v in range(n) if v != 2}
    quadratic = {(u, v): float(rng.normal()) for u, v in itertools.combinations(range(n), 2) if rng.random() < 0.7}
    bqm = Bqm(linear, quadratic, 0.75, vartype)
    spin = getattr(vartype, "name", vartype) == "SPIN"
    with Ising.from_bqm(bqm) as model:
        for x in all_x(n):
            v = 2 * x - 1 if spin else x
            own = (sum(b * v[i] for i, b in linear.items()) + sum(b * v[a] * v[c] for (a, c), b in quadratic.items())
                   + 0.75)
            assert energy_of(model, 2 * x - 1) == pytest.approx(own, abs=1e-12)


def test_a_spin_bqm_keeps_its_biases_exactly_with_the_sign_turned():
    bqm = Bqm({0: 0.1, 1: -0.3}, {(0, 1): 1.0 / 3.0}, 2.0, "SPIN")
    assert columns(Ising.from_bqm(bqm)) == (2, [-0.1, 0.3], [(0, 1, -1.0 / 3.0)], 2.0)


@pytest.mark.parametrize("make, message", [
    (lambda: Ising.from_bqm(Bqm({"a": 1.0}, {}, 0.0, "SPIN")), "'a' is not a spin index"),
    (lambda: Ising.from_bqm(Bqm({0: 1.0}, {}, 0.0, "INTEGER")), "vartype must be SPIN or BINARY"),
    (lambda: Ising.from_bqm(Bqm({0: 1.0}, {(1, 1): 2.0}, 0.0, "SPIN")), "joins a variable to itself"),
    (lambda: Ising.from_bqm(object()), "needs linear, quadratic, offset and vartype"),
    (lambda: Ising.from_qubo({(0, 1): float("nan")}), "QUBO entry (0, 1) is nan"),
    (lambda: Ising.from_qubo(numpy.ones((2, 3))), "must be square"),
    (lambda: Ising.from_qubo({}), "at least one variable"),
    (lambda: Ising.from_qubo({(0, 0): 1e308}, offset=1.7e308), "the constant is inf"),
])
def test_conversions_refuse_what_they_cannot_represent(make, message):
    with pytest.raises(KelvarinError, match=message.replace("(", r"\(").replace(")", r"\)")):
        make()


def test_other_constructors_have_no_offset():
    assert Ising({(0, 1): 1.0}).offset == 0.0
    assert Ising.from_arrays(2, i=[0], j=[1], J=[1.0]).offset == 0.0


# Values that are multiples of 1/4, so that every conversion is exact and a
# round trip through a QUBO file comes back bit for bit.
def dyadic_model(seed, n=6, offset=0.75):
    rng = numpy.random.default_rng(seed)
    i, j = numpy.triu_indices(n, 1)
    keep = rng.random(len(i)) < 0.6
    model = Ising.from_arrays(n, h=rng.integers(-8, 9, n) / 4, i=i[keep], j=j[keep],
                              J=rng.integers(-8, 9, keep.sum()) / 4)
    model.offset = offset
    return model


GSET = "5 6\n1 2 1\n2 3 1\n3 4 -1\n4 5 1\n5 1 2\n1 3 1\n"


@pytest.mark.parametrize("name", ["m.kvp", "m.ommx", "m.qubo", "m.coo", "m.mtx"])
def test_write_then_read_gives_the_same_model(tmp_path, name):
    for seed in range(3):
        model = dyadic_model(seed)
        kelvarin.write(model, tmp_path / name)
        assert columns(kelvarin.read(tmp_path / name)) == columns(model)


@pytest.mark.parametrize("name", ["m.kvp", "m.coo"])
def test_kvp_and_coo_keep_any_value_exactly(tmp_path, name):
    rng = numpy.random.default_rng(8)
    model = Ising.from_arrays(4, h=rng.normal(size=4) / 3, i=[0, 1, 2], j=[1, 2, 3], J=rng.normal(size=3) * 1e-7)
    model.offset = 1.0 / 3.0
    kelvarin.write(model, tmp_path / name)
    assert columns(kelvarin.read(tmp_path / name)) == columns(model)


def test_a_gset_graph_round_trips_and_its_energy_is_minus_the_cut(tmp_path):
    (tmp_path / "g.gset").write_text(GSET)
    model = kelvarin.read(tmp_path / "g.gset")
    edges = [(0, 1, 1), (1, 2, 1), (2, 3, -1), (3, 4, 1), (4, 0, 2), (0, 2, 1)]
    for s in itertools.product((-1, 1), repeat=5):
        cut = sum(w for a, b, w in edges if s[a] != s[b])
        assert kelvarin.cut_value(model, numpy.array(s)) == cut
        assert energy_of(model, s) == -cut
    kelvarin.write(model, tmp_path / "back.rudy")
    assert columns(kelvarin.read(tmp_path / "back.rudy")) == columns(model)
    with pytest.raises(KelvarinError, match="spin 0 has bias 1, and a gset graph has no biases"):
        kelvarin.write(Ising({(0, 1): 1.0}, {0: 1.0}), tmp_path / "no.gset")


def test_each_format_reads_its_own_conventions(tmp_path):
    """Hand-written files with the energy each format defines, checked on every state."""
    cases = [
        ("a.qubo", "c a comment\np qubo 0 3 2 2\n0 0 1.5\n2 2 -1\n0 1 -2\n2 1 3\n",
         lambda x: 1.5 * x[0] - x[2] - 2 * x[0] * x[1] + 3 * x[2] * x[1]),
        ("a.coo", "0 0 1\n0 2 -2.5\n1 1 0.5\n", lambda x: x[0] - 2.5 * x[0] * x[2] + 0.5 * x[1]),
        ("b.coo", "# vartype=SPIN\n0 0 1\n0 2 -2.5\n1 1 0.5\n",
         lambda x: (2 * x[0] - 1) - 2.5 * (2 * x[0] - 1) * (2 * x[2] - 1) + 0.5 * (2 * x[1] - 1)),
        ("a.mtx", "%%MatrixMarket matrix coordinate real symmetric\n% a comment\n3 3 3\n1 1 2\n3 1 -1\n2 2 0.5\n",
         lambda x: 2 * x[0] - 2 * x[0] * x[2] + 0.5 * x[1]),
        ("b.mtx", "%%MatrixMarket matrix coordinate integer general\n3 3 2\n1 3 -1\n3 1 4\n",
         lambda x: 3 * x[0] * x[2]),
        ("c.mtx", "%%MatrixMarket matrix coordinate pattern symmetric\n3 3 2\n2 1\n3 3\n",
         lambda x: 2 * x[0] * x[1] + x[2]),
    ]
    for name, text, energy in cases:
        (tmp_path / name).write_text(text)
        model = kelvarin.read(tmp_path / name)
        assert model.n == 3, name
        for x in all_x(3):
            assert energy_of(model, 2 * x - 1) == pytest.approx(energy(x), abs=1e-12), (name, x)


def test_a_matrixmarket_file_means_what_scipy_reads_from_it(tmp_path):
    scipy_io = pytest.importorskip("scipy.io")
    rng = numpy.random.default_rng(4)
    A = rng.normal(size=(5, 5)) * (rng.random((5, 5)) < 0.5)
    for symmetric in (False, True):
        M = A + A.T if symmetric else A
        scipy_io.mmwrite(str(tmp_path / "s.mtx"), __import__("scipy.sparse").sparse.coo_matrix(M),
                         symmetry="symmetric" if symmetric else "general")
        Q = scipy_io.mmread(str(tmp_path / "s.mtx")).toarray()
        model = kelvarin.read(tmp_path / "s.mtx")
        for x in all_x(5):
            assert energy_of(model, 2 * x - 1) == pytest.approx(x @ Q @ x, abs=1e-12)


BAD_LINES = [
    ("g.gset", "3 2\n1 2 1\n", "1: the header promises 2 edges but the file has 1"),
    ("g.gset", "3 1\n1 2 1\n2 3 1\n", "3: more edges than the 1 the header promises"),
    ("g.gset", "3 1\n1 4 1\n", "2: spin 4 is not one of 1 .. 3"),
    ("g.gset", "3 1\n\n2 2 1\n", "3: edge 2 2 joins a spin to itself"),
    ("g.gset", "3 1\n1 2 x\n", "2: bad weight `x`: expected a decimal number"),
    ("g.gset", "3 1\n1 2 1e999\n", "2: weight `1e999` is not a finite number"),
    ("g.gset", "3 1\n1 2\n", "2: expected an edge `i j w`"),
    ("g.gset", "", "1: empty file: expected the header `n m`"),
    ("g.gset", "0 0\n", "1: 0 spins: a graph needs 1 to 4294967295"),
    ("q.qubo", "0 0 1\n", "1: expected the `p qubo 0 maxnodes nnodes ncouplers` line before any entry"),
    ("q.qubo", "p qubo 0 2 1 0\n0 0 1\n0 1 2\n", "1: the header promises 1 diagonal and 0 off-diagonal entries "
                                                  "but the file has 1 and 1"),
    ("q.qubo", "p qubo 0 2 1 0\n2 2 1\n", "2: variable 2 is not one of 0 .. 1"),
    ("q.qubo", "p qubo 0 2 1 0\np qubo 0 2 1 0\n", "2: a second `p qubo` line"),
    ("q.qubo", "p qubo 0 2 1\n", "1: expected `p qubo 0 maxnodes nnodes ncouplers`"),
    ("q.qubo", "c\np qubo 0 2 1 0\n-1 0 1\n", "3: bad variable `-1`: expected a whole number"),
    ("q.coo", "0 1 2\n# vartype=SPIN\n", "2: the vartype must come before the entries"),
    ("q.coo", "# vartype=DISCRETE\n", "1: unknown vartype `DISCRETE`; expected SPIN or BINARY"),
    ("q.coo", "0 1\n", "1: expected an entry `i j bias`"),
    ("q.coo", "# nothing\n", "1: no entries `i j bias`"),
    ("q.coo", "0 1 1_0\n", "1: bad bias `1_0`: expected a decimal number"),
    ("m.mtx", "3 3 1\n", "1: expected the banner `%%MatrixMarket matrix coordinate FIELD SYMMETRY`"),
    ("m.mtx", "%%MatrixMarket matrix array real general\n", "1: only `%%MatrixMarket matrix coordinate FIELD "
                                                           "SYMMETRY` is read"),
    ("m.mtx", "%%MatrixMarket matrix coordinate complex general\n", "1: field `complex`: only real, integer and "
                                                                    "pattern are read"),
    ("m.mtx", "%%MatrixMarket matrix coordinate real skew-symmetric\n", "1: symmetry `skew-symmetric`: only "
                                                                        "general and symmetric are read"),
    ("m.mtx", "%%MatrixMarket matrix coordinate real general\n2 3 1\n", "2: a 2 x 3 matrix: a QUBO matrix must be "
                                                                         "square"),
    ("m.mtx", "%%MatrixMarket matrix coordinate real symmetric\n2 2 1\n1 2 1\n", "3: entry (1, 2) above the "
                                                                                  "diagonal of a symmetric matrix"),
    ("m.mtx", "%%MatrixMarket matrix coordinate integer general\n2 2 1\n1 2 1.5\n", "3: bad value `1.5`: expected "
                                                                                     "a decimal number"),
    ("m.mtx", "%%MatrixMarket matrix coordinate real general\n2 2 2\n1 2 1\n", "2: the size line promises 2 "
                                                                               "entries but the file has 1"),
    ("m.mtx", "%%MatrixMarket matrix coordinate real general\n2 2 1\n1 3 1\n", "3: index 3 is not one of 1 .. 2"),
]


@pytest.mark.parametrize("name, text, where", BAD_LINES)
def test_a_bad_line_is_refused_with_its_file_and_line(tmp_path, name, text, where):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(KelvarinError) as refused:
        kelvarin.read(path)
    assert str(refused.value) == f"{path}:{where}"


@needs_cli
@pytest.mark.parametrize("name, text, where", BAD_LINES)
def test_the_tool_refuses_the_same_line_with_the_same_words(tmp_path, name, text, where):
    path = tmp_path / name
    path.write_text(text)
    result = run("info", path)
    assert (result.returncode, result.stderr) == (2, f"kelvarin: {path}:{where}\n")


def test_the_format_comes_from_the_extension_or_is_named(tmp_path):
    (tmp_path / "G1").write_text(GSET)
    with pytest.raises(KelvarinError, match="cannot tell the format: the name has no extension"):
        kelvarin.read(tmp_path / "G1")
    with pytest.raises(KelvarinError, match="unknown format 'dimacs'"):
        kelvarin.read(tmp_path / "G1", format="dimacs")
    assert kelvarin.read(tmp_path / "G1", format="gset").n == 5
    # A kvp program with products of three spins has no Ising form.
    (tmp_path / "cubic.kvp").write_text("kvp 1\nspins 3\nfactor 1 0 1 2\n")
    with pytest.raises(KelvarinError, match=r"cubic.kvp:3: a product of 3 spins has no Ising form"):
        kelvarin.read(tmp_path / "cubic.kvp")


# Values whose conversions round, so that only the same additions in the same
# order give the same bits in the tool and in Python.
AWKWARD = {
    "a.gset": "4 5\n1 2 0.1\n2 3 0.7\n3 4 -0.3\n1 3 1e-3\n2 1 0.2\n",
    "a.qubo": "c constant=0.1\np qubo 0 4 3 4\n0 0 0.3\n1 1 -0.7\n3 3 0.1\n0 1 0.1\n1 0 0.2\n1 2 1.3e-5\n2 3 0.6\n",
    "a.coo": "0 0 0.3\n0 1 0.1\n1 0 0.7\n1 1 0.2\n2 3 -0.9\n3 3 0.1\n",
    "b.coo": "# vartype=SPIN\n0 0 0.3\n0 1 0.1\n1 0 0.7\n2 3 -0.9\n",
    "a.mtx": "%%MatrixMarket matrix coordinate real symmetric\n4 4 5\n1 1 0.3\n2 1 0.1\n3 2 0.7\n3 3 -0.2\n4 1 1e-9\n",
}


@needs_cli
@pytest.mark.parametrize("name", sorted(AWKWARD))
def test_the_tool_and_python_read_a_file_to_the_same_bits(tmp_path, name):
    path = tmp_path / name
    path.write_text(AWKWARD[name])
    result = run("convert", path, tmp_path / "tool.kvp")
    assert result.returncode == 0, result.stderr
    assert columns(kelvarin.read(tmp_path / "tool.kvp")) == columns(kelvarin.read(path))
    # And what the tool writes, Python reads back as the same model.
    for out in ("back.qubo", "back.coo", "back.mtx"):
        if name == "a.gset" or out == "back.coo":
            assert run("convert", path, tmp_path / out).returncode == 0
            again = kelvarin.read(tmp_path / out)
            model = kelvarin.read(path)
            for s in itertools.product((-1, 1), repeat=4):
                assert energy_of(again, s) == pytest.approx(energy_of(model, s), abs=1e-12)


@needs_cli
def test_a_gset_graph_is_solved_and_its_cut_confirmed_by_brute_force(tmp_path):
    rng = numpy.random.default_rng(11)
    n = 10
    edges = [(a, b, int(rng.integers(1, 4))) for a, b in itertools.combinations(range(n), 2) if rng.random() < 0.4]
    path = tmp_path / "small.gset"
    path.write_text(f"{n} {len(edges)}\n" + "".join(f"{a + 1} {b + 1} {w}\n" for a, b, w in edges))
    best = max(sum(w for a, b, w in edges if s[a] != s[b]) for s in itertools.product((-1, 1), repeat=n))
    for args in (["--method", "exact"], ["--reads", "8", "--jobs", "2"]):
        answer = json.loads(run("solve", path, "--json", *args).stdout)
        s = answer["spins"]
        assert answer["cut"] == best == sum(w for a, b, w in edges if s[a] != s[b])
        assert answer["energy"] == -best
    text = run("solve", path, "--method", "exact").stdout.splitlines()
    assert f"cut {best}" in text and f"energy {-best}" in text
    # The bounds are on the energy, so on minus the cut; the file's format is told by its extension.
    bounds = json.loads(run("bound", path, "--json").stdout)["bounds"]
    assert all(b["value"] <= -best + 1e-9 for b in bounds)
    path.rename(tmp_path / "small")
    assert json.loads(run("info", tmp_path / "small", "--format", "gset", "--json").stdout)["format"] == "gset"


def test_a_kvp_program_reads_as_the_graph_the_library_makes_of_it(tmp_path):
    program = ("# a comment line\nkvp 1\nname ring\nspins 3\nbias 0 0.5\nfactor 0.25 0\nbias 0 -1 # again\n"
               "factor 1 0 1\nfactor -2 2 1\nfactor 0.5 1 0\ncolor 0 0 2\ncolor 1 1\nstage 0.5 4 1 1\n"
               "observe constant=-0.75\ntarget x\n")
    (tmp_path / "p.kvp").write_text(program)
    # bias lines first, then one-spin factors; pairs summed in order.
    assert columns(kelvarin.read(tmp_path / "p.kvp")) == (3, [-0.25, 0.0, 0.0], [(0, 1, 1.5), (1, 2, -2.0)], -0.75)


# ---------------------------------------------------------------- one problem, one objective, through the tool

CUT = "5 7\n1 2 3\n2 3 1\n3 4 2\n4 5 1\n5 1 2\n1 3 1\n2 4 -1\n"  # a max-cut graph with integer weights
CUT_EDGES = [(0, 1, 3), (1, 2, 1), (2, 3, 2), (3, 4, 1), (4, 0, 2), (0, 2, 1), (1, 3, -1)]


def cut_of(s):
    return sum(w for a, b, w in CUT_EDGES if s[a] != s[b])


@needs_cli
def test_every_format_carries_the_cut_through_the_tool_and_python(tmp_path):
    """The same graph written by the tool in every format: solved by the tool
    and read by Python, each gives the same objective for the same state."""
    source = tmp_path / "g.gset"
    source.write_text(CUT)
    best = max(cut_of(s) for s in itertools.product((-1, 1), repeat=5))
    for fmt in ("gset", "kvp", "ommx", "qubo", "coo", "mtx"):
        path = tmp_path / f"g.{fmt}"
        converted = run("convert", source, path)
        assert converted.returncode == 0, converted.stderr
        assert (converted.stdout, converted.stderr) == (
            "", f"kelvarin: wrote {path} ({fmt}): 5 spins and 7 couplings, constant -4.5, maximised\n")
        answer = json.loads(run("solve", path, "--method", "exact", "--json").stdout)
        assert answer["energy"] == -best, fmt
        # The tool names the objective a maximising file means: a gset graph's cut, else the objective.
        assert answer.get("cut", answer.get("objective")) == (best if fmt in ("gset", "kvp", "ommx") else None), fmt
        model = kelvarin.read(path)
        assert (model.n, model.offset) == (5, -4.5), fmt
        state = numpy.array(answer["spins"])
        sample = (state + 1) // 2 if model.vartype == "BINARY" else state
        assert model.energies([sample]).tolist() == [-best], fmt
        for s in itertools.product((-1, 1), repeat=5):
            s = numpy.array(s)
            assert model.energies([(s + 1) // 2 if model.vartype == "BINARY" else s])[0] == -cut_of(s), fmt
    # kvp carries what the gset file means; the others that hold a sense too.
    assert "observe constant=-4.5\nobserve sense=maximise\n" in (tmp_path / "g.kvp").read_text()
    assert [kelvarin.read(tmp_path / f"g.{f}").sense for f in ("gset", "kvp", "ommx", "qubo")] == \
        ["maximise", "maximise", "maximise", "minimise"]


@needs_cli
def test_bound_and_info_speak_in_the_files_terms(tmp_path):
    source = tmp_path / "g.gset"
    source.write_text(CUT)
    bounds = json.loads(run("bound", source, "--json").stdout)["bounds"]
    assert all(b["cut"] == -b["value"] for b in bounds)
    best = max(cut_of(s) for s in itertools.product((-1, 1), repeat=5))
    assert all(b["cut"] >= best - 1e-9 for b in bounds)
    text = run("bound", source).stdout.splitlines()
    assert all(line.split()[:2] == [b["name"], repr(b["value"]).removesuffix(".0")] and "  cut at most " in line
               for b, line in zip(bounds, text))
    info = json.loads(run("info", source, "--json").stdout)
    assert (info["offset"], info["variables"], info["sense"]) == (-4.5, "spin", "maximise")
    assert (info["degree_min"], info["degree_max"], info["coupling_min"], info["coupling_max"]) == (2, 3, -1.5, 0.5)
    lines = run("info", source).stdout.splitlines()
    assert "sense maximise (the cut, -(energy + offset))" in lines and "couplings -1.5 .. 0.5" in lines


@needs_cli
def test_a_maximising_instance_reports_its_objective(tmp_path):
    # maximise 2 x3 x10 - x3 - x10: both at 0 or both at 1 give 0, the maximum.
    path = tmp_path / "m.ommx"
    path.write_bytes(ommx_instance([ommx_variable(10, 1, "a"), ommx_variable(3, 1, "b")], [3, 3, 10], [10, 3, 10],
                                   [2.0, -1.0, -1.0], sense=2))
    answer = json.loads(run("solve", path, "--method", "exact", "--json").stdout)
    assert (answer["energy"], answer["objective"]) == (0.0, 0.0)
    assert kelvarin.read(path).sense == "maximise"


@needs_cli
def test_certify_takes_format(tmp_path):
    (tmp_path / "ring").write_text(GSET)
    result = run("certify", tmp_path / "ring", "--format", "gset", "--draws", "64", "--json")
    assert result.returncode in (0, 1) and json.loads(result.stdout)["draws"] == 64


@needs_cli
def test_an_unknown_extension_gets_one_message_from_the_tool_and_python(tmp_path):
    path = tmp_path / "G1.txt"
    path.write_text(GSET)
    tool = run("solve", path)
    with pytest.raises(KelvarinError) as python:
        kelvarin.read(path)
    assert tool.returncode == 2 and tool.stderr == f"kelvarin: {python.value.message}\n"
    assert python.value.message == (f"{path}: cannot tell the format from the extension `.txt`; name the format "
                                    "with --format (format= in Python): kvp, ommx, gset (.gset, .rudy), qubo, coo or "
                                    "mtx")
    assert run("solve", path, "--format", "gset", "--method", "exact").returncode == 0


@needs_cli
def test_compressed_files_are_read_with_the_same_limits(tmp_path):
    import gzip
    plain, packed = tmp_path / "g.gset", tmp_path / "g.gset.gz"
    plain.write_text(CUT)
    packed.write_bytes(gzip.compress(CUT[:20].encode()) + gzip.compress(CUT[20:].encode()))  # two members
    answers = [json.loads(run("solve", p, "--method", "exact", "--json").stdout) for p in (plain, packed)]
    assert answers[0]["energy"] == answers[1]["energy"] and answers[0]["cut"] == answers[1]["cut"]
    assert columns(kelvarin.read(packed)) == columns(kelvarin.read(plain))
    # Bytes that would expand without limit, and a damaged stream, are refused; never echoed raw.
    bomb = tmp_path / "bomb.gset.gz"
    bomb.write_bytes(gzip.compress(bytes(32 << 20), compresslevel=9))
    limit = 16 * 2 ** 20 + 128 * bomb.stat().st_size
    damaged = tmp_path / "damaged.gset.gz"
    damaged.write_bytes(gzip.compress(CUT.encode())[:25])
    for path, reason in ((bomb, f"it expands beyond {limit} bytes"), (damaged, "the compressed stream ends early")):
        result = run("info", path)
        assert result.returncode == 2 and result.stderr.startswith(f"kelvarin: cannot read {path}: {reason}")
        with pytest.raises(KelvarinError, match=reason):
            kelvarin.read(path)
    # A name ending in .gz is written compressed, by the tool and by Python.
    assert run("convert", plain, tmp_path / "t.qubo.gz").returncode == 0
    kelvarin.write(kelvarin.read(plain), tmp_path / "p.qubo.gz")
    for name in ("t.qubo.gz", "p.qubo.gz"):
        assert gzip.decompress((tmp_path / name).read_bytes()).startswith(b"p qubo 0 5 ")
        assert columns(kelvarin.read(tmp_path / name))[1:] == columns(kelvarin.read(plain))[1:]
    # A gset file that is gzip bytes under a plain name is read all the same.
    disguised = tmp_path / "d.gset"
    disguised.write_bytes(gzip.compress(CUT.encode()))
    assert json.loads(run("info", disguised, "--json").stdout)["edges"] == 7


@needs_cli
def test_output_through_a_dangling_link_follows_it(tmp_path):
    (tmp_path / "g.gset").write_text(CUT)
    link, target = tmp_path / "out.kvp", tmp_path / "real.kvp"
    link.symlink_to("real.kvp")
    result = run("convert", tmp_path / "g.gset", link)
    assert result.returncode == 0, result.stderr
    assert link.is_symlink() and target.read_text().startswith("kvp 1\n")
    nowhere = tmp_path / "nowhere.kvp"
    nowhere.symlink_to(tmp_path / "missing" / "x.kvp")
    result = run("convert", tmp_path / "g.gset", nowhere)
    assert (result.returncode, result.stderr) == (1, f"kelvarin: cannot write {nowhere}: No such file or directory\n")
    assert nowhere.is_symlink() and not (tmp_path / "missing").exists()


@needs_cli
def test_an_overflowing_gset_file_is_refused_not_aborted(tmp_path):
    path = tmp_path / "big.gset"
    path.write_text("4 3\n1 2 -1.7e308\n2 3 -1.7e308\n3 4 -1.7e308\n")
    result = run("convert", path, tmp_path / "big.kvp")
    assert (result.returncode, result.stderr) == (2, f"kelvarin: {path}: the constant comes to inf, which is not "
                                                     "finite\n")


@needs_cli
def test_an_instance_with_integer_variables_is_described_solved_or_refused_with_a_reason(tmp_path, protoc_encode):
    path = tmp_path / "int.ommx"
    path.write_bytes(protoc_encode(
        'decision_variables { id: 0 kind: 2 bound { lower: 0 upper: 3 } name: "t" }\n'
        'decision_variables { id: 1 kind: 1 bound { lower: 0 upper: 1 } name: "x" }\n'
        "objective { linear { terms { id: 0 coefficient: 1 } terms { id: 1 coefficient: 2 } } }\nsense: 2\n"))
    info = json.loads(run("info", path, "--json").stdout)
    assert info == {"file": str(path), "format": "ommx", "variables": 2, "binary": 1, "integer": 1, "constraints": 0,
                    "sense": "maximise", "objective_terms": 2, "objective_degree": 1}
    answer = json.loads(run("solve", path, "--json").stdout)
    assert (answer["method"], answer["objective"]) == ("model", 5)
    for args in (["bound", path], ["convert", path, tmp_path / "out.qubo"]):
        result = run(*args)
        assert result.returncode == 2 and "has kind 2" in result.stderr
        assert result.stderr.endswith("This command works on spins; `kelvarin solve` reads the instance as a model (it "
                                      "chooses the encodings), and `kelvarin info` describes it.\n")


@pytest.mark.parametrize("make", [
    lambda: Ising.from_bqm(Bqm({10 ** 9: 1.0}, {}, 0.0, "SPIN")),
    lambda: Ising.from_qubo({(0, 10 ** 9): 1.0}),
    lambda: Ising({(0, 10 ** 9): 1.0}),
])
def test_labels_far_above_the_variables_are_refused_before_any_memory(make):
    with pytest.raises(KelvarinError, match=r"would make a model of 1000000001 spins for [12] variables?: relabel the "
                                            r"variables as 0 \.\. n-1 first"):
        make()


def test_a_failed_write_leaves_the_old_file_whole(tmp_path):
    """A disk that fills up (here a file-size limit) ends the write with the
    reason; the old file is untouched and no temporary file is left."""
    import sys
    target = tmp_path / "m.kvp"
    target.write_text("the old content\n")
    script = (f"import resource, kelvarin\n"
              f"m = kelvarin.Ising([(k, k + 1, 0.5) for k in range(2000)])\n"
              f"resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
              f"try:\n    kelvarin.write(m, {str(target)!r})\n"
              f"except kelvarin.KelvarinError as e:\n    print(e)\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env={**os.environ, "PYTHONPATH": str(pathlib.Path(kelvarin.__file__).parents[1])})
    assert (result.stdout, result.stderr) == (f"cannot write {target}: File too large\n", "")
    assert target.read_text() == "the old content\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.kvp"]


def test_python_writes_through_a_dangling_link(tmp_path):
    link = tmp_path / "out.qubo"
    link.symlink_to("real.qubo")
    kelvarin.write(Ising.from_qubo({(0, 1): 2.0}), link)
    assert link.is_symlink() and (tmp_path / "real.qubo").read_text() == "p qubo 0 2 0 1\n0 1 2\n"
    broken = tmp_path / "broken.qubo"
    broken.symlink_to(tmp_path / "missing" / "x.qubo")
    with pytest.raises(KelvarinError, match="cannot write .*broken.qubo: No such file or directory"):
        kelvarin.write(Ising.from_qubo({(0, 1): 2.0}), broken)


def test_a_qubo_or_coo_file_read_and_written_back_is_the_same_file(tmp_path):
    files = {"a.qubo": "c constant=0.1\np qubo 0 4 3 3\n0 0 0.3\n1 1 -0.7\n3 3 0.1\n0 1 0.1\n1 2 0.000013\n2 3 0.6\n",
             "a.coo": "# vartype=BINARY\n# constant=2.5\n0 0 0.3\n1 1 -0.7\n0 1 0.1\n2 3 -0.9\n",
             "b.coo": "# vartype=SPIN\n0 0 0.3\n1 1 -0.7\n0 1 0.1\n2 3 -0.9\n4 4 0\n"}
    for name, text in files.items():
        (tmp_path / name).write_text(text)
        kelvarin.write(kelvarin.read(tmp_path / name), tmp_path / ("back." + name.split(".")[1]))
        assert (tmp_path / ("back." + name.split(".")[1])).read_text() == text, name


# ---------------------------------------------------------------- every pair of formats through convert

SOURCES = {
    "gset": "5 7\n1 2 0.1\n2 3 -0.7\n3 4 2\n4 5 1e-3\n5 1 2\n1 3 0.3\n2 1 0.25\n",
    "kvp": ("kvp 1\nspins 5\nbias 0 0.125\nbias 3 -0.375\nfactor 0.75 0 1\nfactor -1.25 1 2\nfactor 0.5 2 4\n"
            "observe constant=0.3\nobserve sense=maximise\n"),
    "qubo": "c constant=-0.1\np qubo 0 5 2 4\n0 0 0.3\n2 2 -0.7\n0 1 0.1\n1 0 0.2\n1 2 1.3e-5\n2 3 0.6\n",
    "coo": "# vartype=SPIN\n# constant=2.5\n0 0 0.375\n1 1 -0.75\n0 1 0.125\n2 3 -1\n4 4 0\n",
    # Spins with values no 0/1 form holds exactly: h_0 = 0.1 beside J_01 = 0.7
    # would need a linear term 2 (0.7 - 0.1), which no double is.
    "kvp-awkward": "kvp 1\nspins 5\nbias 0 0.1\nfactor 0.7 0 1\nfactor -1.3 1 2\nfactor 0.2 2 4\n",
    "mtx": "%%MatrixMarket matrix coordinate real symmetric\n% constant=1\n5 5 4\n1 1 0.3\n2 1 0.1\n3 2 0.7\n5 1 1e-9\n",
}


@needs_cli
def test_convert_keeps_the_model_between_every_pair_of_formats(tmp_path):
    """Every format to every other: the same spin count and the same objective
    (energy + offset, bit for bit) on random states, refused only where the
    target cannot hold the model (a gset graph: no biases, its own constant)."""
    sources = {}
    for name, text in SOURCES.items():
        sources[name] = tmp_path / f"source-{name}.{name.split('-')[0]}"
        sources[name].write_text(text)
    sources["ommx"] = tmp_path / "source.ommx"
    with Ising.from_qubo({(0, 0): 0.3, (0, 1): -0.7, (1, 2): 0.1, (3, 3): 1.5, (4, 2): -0.05}, offset=0.1) as m:
        m.sense = "maximise"
        kelvarin.write(m, sources["ommx"])
    states = numpy.random.default_rng(3).choice([-1, 1], size=(24, 5)).astype(numpy.int8)
    for source, path in sources.items():
        with kelvarin.read(path) as model:
            expected = model.n, model.energies(states if model.vartype == "SPIN" else (states + 1) // 2)
            holds_gset = source == "gset"
        for target in ("kvp", "ommx", "gset", "qubo", "coo", "mtx"):
            out = tmp_path / f"{source}-to.{target}"
            result = run("convert", path, out)
            if target == "gset" and not holds_gset:
                assert result.returncode == 1 and "a gset graph" in result.stderr, (source, result.stderr)
                assert not out.exists()
                continue
            if source == "kvp-awkward" and target in ("ommx", "qubo", "mtx"):
                assert result.returncode == 1 and "has no exact 0/1 form" in result.stderr, (target, result.stderr)
                assert not out.exists()
                continue
            assert result.returncode == 0, (source, target, result.stderr)
            with kelvarin.read(out) as back:
                rows = states if back.vartype == "SPIN" else (states + 1) // 2
                assert back.n == expected[0], (source, target)
                assert back.energies(rows).tobytes() == expected[1].tobytes(), (source, target)


def test_a_qubo_built_in_python_is_the_model_its_file_reads_as(tmp_path):
    """from_qubo and from_bqm convert as the 0/1 readers do, so a QUBO and
    its file give the same model bit for bit, and the file written back
    holds the QUBO's own values."""
    Q = {(0, 0): 0.3, (1, 1): -0.7, (3, 3): 0.1, (0, 1): 0.1, (1, 0): 0.2, (1, 2): 1.3e-5, (2, 3): 0.6}
    text = "c constant=0.1\np qubo 0 4 3 4\n" + "".join(f"{i} {j} {v!r}\n" for (i, j), v in Q.items())
    (tmp_path / "q.qubo").write_text(text)
    from_file = kelvarin.read(tmp_path / "q.qubo")
    from_dict = Ising.from_qubo(Q, offset=0.1)
    linear = {i: v for (i, j), v in Q.items() if i == j}
    from_bqm = Ising.from_bqm(Bqm(linear, {k: v for k, v in Q.items() if k[0] != k[1]}, 0.1, "BINARY"))
    for model in (from_dict, from_bqm):
        assert columns(model) == columns(from_file) and model.vartype == "BINARY"
    kelvarin.write(from_dict, tmp_path / "back.qubo")
    written = (tmp_path / "back.qubo").read_text()
    assert written.startswith("c constant=0.1\np qubo 0 4 3 3\n0 0 0.3\n1 1 -0.7\n3 3 0.1\n")
