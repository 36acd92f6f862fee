"""The kelvarin command-line tool, driven end to end."""

import itertools
import json
import os
import pathlib
import pty
import subprocess
import xml.etree.ElementTree as ET

import pytest

from conftest import ommx_instance, ommx_variable
from kelvarin import Ising

_DEFAULT = pathlib.Path(__file__).resolve().parents[2] / "build" / "tools" / "kelvarin"
CLI = str(pathlib.Path(os.environ.get("KELVARIN_CLI", str(_DEFAULT))).resolve())
pytestmark = pytest.mark.skipif(not pathlib.Path(CLI).is_file(), reason="the kelvarin tool is not built")

RING = "kvp 1\nname ring\nspins 6\n" + "".join(f"factor 1 {i} {(i + 1) % 6}\n" for i in range(6)) + "bias 0 0.25\n"
FRUSTRATED = ("kvp 1\nspins 5\nfactor 1 0 1\nfactor -0.75 1 2\nfactor 0.5 2 0\nfactor 1.25 2 3\nfactor -1 3 4\n"
              "factor 0.375 1 4\nbias 0 0.25\nbias 3 -0.5 # a comment\n")


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=60)


def program_energy(text, spins):
    """Energy of a pairwise or higher-order kvp program from its factor and bias lines."""
    e = 0.0
    for line in text.splitlines():
        words = line.split("#")[0].split()
        if words[:1] == ["bias"]:
            e -= float(words[2]) * spins[int(words[1])]
        elif words[:1] == ["factor"]:
            product = 1
            for s in words[2:]:
                product *= spins[int(s)]
            e -= float(words[1]) * product
    return e


def brute_ground(text, n):
    return min(program_energy(text, s) for s in itertools.product((-1, 1), repeat=n))


@pytest.fixture
def write(tmp_path):
    def write(text, name="model.kvp"):
        path = tmp_path / name
        path.write_bytes(text if isinstance(text, bytes) else text.encode())
        return path
    return write


def test_help_lists_the_commands_and_every_command_has_help():
    top = run("--help")
    assert top.returncode == 0 and all(f"{c} FILE" in top.stdout for c in ("solve", "bound", "info"))
    assert all(c in top.stdout for c in ("gen KIND OUT", "certify FILE", "convert IN OUT"))
    for command, marker in (("solve", "--method M"), ("info", "elimination width"), ("bound", "--max-length N"),
                            ("gen", "--loops N"), ("certify", "--plot OUT.svg"), ("convert", "observe constant=C")):
        result = run(command, "--help")
        assert result.returncode == 0 and marker in result.stdout and result.stderr == ""


@pytest.mark.parametrize("text, message", [
    (b"", "empty or missing `kvp <version>` header"),
    (b"# only a comment\n", "empty or missing `kvp <version>` header"),
    (b"kvp 2\n", ":1: unsupported format version 2, expected 1"),
    (b"spins 4\n", ":1: expected `kvp <version>` first, found `spins`"),
    (b"kvp 1\n", "missing `spins <n>`"),
    (b"kvp 1\nspins 3\n\nbias 3 1\n", ":4: spin 3 is out of range for a program of 3 spins"),
    (b"kvp 1\nspins 3\ncolour 0 1\n", ":3: unknown directive `colour`"),
    (b"kvp 1\nspins 3\nfactor 1 0 x\n", ":3: bad variable `x`"),
    (b"kvp 1\nspins 2\nname \xff\xfe\n", ":3: line is not valid UTF-8"),
    (b"\x89PNG\r\n\x1a\n", ":1: "),
])
def test_broken_files_give_the_readers_message_and_exit_2(write, text, message):
    path = write(text)
    result = run("solve", path)
    assert result.returncode == 2 and result.stdout == ""
    line = result.stderr
    assert line.startswith(f"kelvarin: {path}") and message in line and line.count("\n") == 1
    assert line.endswith(message + "\n") or message.endswith(": ")
    assert run("info", path).stderr == line


@pytest.mark.parametrize("args, message", [
    (["solve"], "solve needs exactly one FILE; see `kelvarin solve --help`"),
    (["solve", "{ring}", "--method", "magic"], "unknown method `magic`; use anneal, tabu, popanneal, exact or branch"),
    (["solve", "{ring}", "--rungs", "x"], "--rungs needs a whole number from 0 to 1048576, not `x`"),
    (["solve", "{ring}", "--rungs", "-3"], "--rungs needs a whole number from 0 to 1048576, not `-3`"),
    (["solve", "{ring}", "--rungs", "1"], "--rungs must be at least 2"),
    (["solve", "{ring}", "--beta-min", "2", "--beta-max", "1"], "the ladder needs 0 < --beta-min < --beta-max"),
    (["solve", "{ring}", "--beta-max", "inf"], "--beta-max needs a finite number, not `inf`"),
    (["solve", "{ring}", "--seed"], "option --seed needs a value"),
    (["solve", "{ring}", "--colour", "1"], "unknown option --colour"),
    (["solve", "{ring}", "--method", "tabu", "--trace", "t.svg"], "--trace is drawn for --method anneal only"),
    (["solve", "{ring}", "--method", "popanneal", "--beta", "-1"], "--beta must not be negative"),
    (["solve", "{missing}"], "cannot read {missing}: No such file or directory"),
    (["info", "{ring}", "extra"], "info needs exactly one FILE; see `kelvarin info --help`"),
])
def test_bad_arguments_end_in_one_line_and_exit_2(write, tmp_path, args, message):
    names = {"ring": write(RING), "missing": tmp_path / "missing.kvp"}
    result = run(*[a.format(**names) for a in args])
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "kelvarin: " + message.format(**names) + "\n"


def test_unknown_command_prints_usage_and_exits_2():
    result = run("frobnicate")
    assert result.returncode == 2 and result.stdout == "" and result.stderr.startswith("usage: kelvarin")


def test_too_wide_for_exact_is_a_refusal_with_exit_1(write):
    result = run("solve", write(RING), "--method", "exact", "--max-width", "1")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith("kelvarin: ") and "width" in result.stderr and result.stderr.count("\n") == 1


@pytest.mark.parametrize("method, extra", [
    ("anneal", ["--rungs", "20", "--sweeps", "8"]),
    ("tabu", ["--iterations", "500"]),
    ("popanneal", ["--population", "100", "--steps", "20"]),
    ("exact", []),
    ("branch", []),
])
def test_every_method_reaches_the_ground_energy(write, method, extra):
    result = run("solve", write(FRUSTRATED), "--method", method, "--seed", 4, "--json", *extra)
    assert result.returncode == 0 and result.stderr == ""
    answer = json.loads(result.stdout)
    assert answer["method"] == method and len(answer["spins"]) == 5
    assert answer["energy"] == pytest.approx(program_energy(FRUSTRATED, answer["spins"]), abs=1e-12)
    assert answer["energy"] == pytest.approx(brute_ground(FRUSTRATED, 5), abs=1e-12)


def test_annealing_repeats_the_librarys_annealer_bit_for_bit(write):
    path = write(FRUSTRATED)
    couplings = [(0, 1, 1.0), (1, 2, -0.75), (2, 0, 0.5), (2, 3, 1.25), (3, 4, -1.0), (1, 4, 0.375)]
    for seed in (0, 9):
        result = run("solve", path, "--seed", seed, "--rungs", 3, "--sweeps", 1, "--beta-min", 0.05,
                     "--beta-max", 0.2, "--json")
        answer = json.loads(result.stdout)
        with Ising(couplings, {0: 0.25, 3: -0.5}, seed=seed) as ising:
            assert answer["energy"] == ising.anneal(3, 1, 0.05, 0.2)
            assert answer["spins"] == ising.spins


def test_text_output_and_the_programs_own_stages(write):
    staged = RING + "stage 0.2 4 1 1\nstage 1 4 1 1\nstage 3 4 1 1\n"
    result = run("solve", write(staged))
    assert result.returncode == 0
    assert result.stdout == "energy -6.25\nspins ++++++\nrungs 3\nupdates 72\n"


def test_higher_order_factors_are_lowered_and_reported_on_the_programs_spins(write):
    cubic = "kvp 1\nspins 4\nfactor -2 0 1 2\nfactor 0.5 2 3\nbias 1 0.125\n"
    path = write(cubic)
    for method in ("anneal", "exact"):
        answer = json.loads(run("solve", path, "--method", method, "--json").stdout)
        assert len(answer["spins"]) == 4 and answer["ancillas"] >= 1
        assert answer["energy"] == pytest.approx(program_energy(cubic, answer["spins"]), abs=1e-12)
        assert answer["energy"] == pytest.approx(brute_ground(cubic, 4), abs=1e-12)
    info = json.loads(run("info", path, "--json").stdout)
    assert (info["spins"], info["max_arity"], info["factors"]) == (4, 3, 2) and info["ancillas"] >= 1


def test_info_describes_the_model(write):
    result = run("info", write(RING), "--json")
    assert json.loads(result.stdout) == {"file": str(write(RING)), "format": "kvp", "name": "ring", "spins": 6, "ancillas": 0,
                                         "edges": 6, "colours": 2, "width": 2, "factors": 6, "max_arity": 2,
                                         "encoded": 0, "stages": 0}
    assert run("info", write(RING)).stdout.splitlines()[:3] == ["format kvp", "name ring", "spins 6"]


def test_trace_is_well_formed_svg_carrying_the_series(write, tmp_path):
    path = write(FRUSTRATED, name="a&b <model>.kvp")
    out = tmp_path / "trace.svg"
    result = run("solve", path, "--rungs", 12, "--sweeps", 2, "--trace", out, "--json")
    energy = json.loads(result.stdout)["energy"]
    root = ET.parse(out).getroot()
    ns = "{http://www.w3.org/2000/svg}"
    assert root.tag == ns + "svg"
    assert root.find(ns + "title").text == f"Annealing {path}"
    series = {p.get("data-name"): p for p in root.iter(ns + "polyline")}
    assert list(series) == ["best energy", "exact ground energy"]
    best = [float(v) for v in series["best energy"].get("data-y").split()]
    assert len(best) == 12 and len(series["best energy"].get("points").split()) == 12
    assert best == sorted(best, reverse=True) and best[-1] == energy
    assert [float(v) for v in series["exact ground energy"].get("data-y").split()] == [brute_ground(FRUSTRATED, 5)] * 2
    texts = [t.text for t in root.iter(ns + "text")]
    assert {"rung", "energy", "best energy", "exact ground energy"} <= set(texts)


def test_trace_to_an_unwritable_place_is_one_line(write, tmp_path):
    result = run("solve", write(RING), "--trace", tmp_path / "no" / "such" / "dir.svg")
    assert result.returncode == 1 and result.stderr.startswith("kelvarin: cannot write ")
    assert result.stderr.count("\n") == 1


def test_progress_goes_to_a_terminal_only(write):
    path = write(RING)
    quiet = run("solve", path, "--rungs", 5)
    assert quiet.returncode == 0 and quiet.stderr == ""
    leader, follower = pty.openpty()
    try:
        process = subprocess.run([CLI, "solve", str(path), "--rungs", "5"], stdout=subprocess.PIPE,
                                 stderr=follower, timeout=60)
        os.close(follower)
        follower = None
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)
    assert process.returncode == 0
    assert b"rung 1/5" in shown and b"rung 5/5  best -6.25" in shown and b"updates/s" in shown
    assert b"updates/s" not in process.stdout


def test_bounds_come_with_their_methods_and_lie_below_the_ground(write):
    result = run("bound", write(FRUSTRATED), "--json")
    assert result.returncode == 0 and result.stderr == ""
    bounds = json.loads(result.stdout)["bounds"]
    assert [b["name"] for b in bounds] == ["decoupled", "forest", "odd_cycle", "sdp"]
    ground = brute_ground(FRUSTRATED, 5)
    assert bounds[0]["value"] == -(1 + 0.75 + 0.5 + 1.25 + 1 + 0.375 + 0.25 + 0.5)
    for b in bounds:
        assert b["method"] and bounds[0]["value"] - 1e-12 <= b["value"] <= ground + 1e-9
    text = run("bound", write(FRUSTRATED)).stdout.splitlines()
    assert [line.split()[0] for line in text] == ["decoupled", "forest", "odd_cycle", "sdp"]
    assert all(f"({b['method']})" in line for b, line in zip(bounds, text))
    cubic = run("bound", write("kvp 1\nspins 3\nfactor 1 0 1 2\n"))
    assert cubic.returncode == 1 and "products of three or more spins" in cubic.stderr


@pytest.mark.parametrize("name", ["pair.ommx", "pair.bin"])  # by name, or by its first bytes
def test_ommx_instances_are_solved_on_their_objective(write, name):
    # minimise 2 x3 x10 - x3: the answer is x3 = 1, x10 = 0 with objective -1
    data = ommx_instance([ommx_variable(10, 1, "a"), ommx_variable(3, 1, "b")], [3, 3], [10, 3], [2.0, -1.0])
    path = write(data, name=name)
    answer = json.loads(run("solve", path, "--method", "exact", "--json").stdout)
    assert (answer["energy"], answer["spins"]) == (-1.0, [1, -1])
    info = json.loads(run("info", path, "--json").stdout)
    assert (info["format"], info["spins"], info["edges"]) == ("ommx", 2, 1)
    bounds = json.loads(run("bound", path, "--json").stdout)["bounds"]
    assert all(b["value"] <= -1.0 + 1e-9 for b in bounds)


@pytest.mark.parametrize("data, message", [
    (ommx_instance([ommx_variable(7, 3, "y")], [], [], []),
     "decision variable 7 ('y') has kind 3; kelvarin samples spins, so only KIND_BINARY (1) can be read directly."),
    (b"\x12\x05\x08", ""),
])
def test_broken_ommx_instances_give_the_readers_message_and_exit_2(write, data, message):
    path = write(data, name="broken.ommx")
    result = run("solve", path)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.startswith(f"kelvarin: {path}: " + message) and result.stderr.count("\n") == 1


@pytest.mark.parametrize("args, spins, ground", [
    (["lattice", "--size", "4"], 16, -32.0),
    (["lattice", "--size", "3", "--coupling", "-1"], 9, None),
    (["planted", "--size", "4", "--loops", "3", "--seed", "5"], 16, -6.0),
    (["wishart", "--spins", "8", "--alpha", "0.5", "--seed", "2"], 8, None),
    (["z1", "--width", "4", "--height", "3", "--bias", "0.5"], 12, None),
])
def test_generated_instances_round_trip_through_both_formats(tmp_path, args, spins, ground):
    kvp, ommx = tmp_path / "g.kvp", tmp_path / "g.ommx"
    for out in (kvp, ommx):
        result = run("gen", args[0], out, *args[1:])
        assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    text = kvp.read_text()
    assert text.startswith("kvp 1\nname " + args[0])
    target = [line.split()[1] for line in text.splitlines() if line.startswith("target ")]
    exact = [json.loads(run("solve", path, "--method", "exact", "--json").stdout) for path in (kvp, ommx)]
    assert len(exact[0]["spins"]) == spins and exact[0]["energy"] == pytest.approx(exact[1]["energy"], abs=1e-9)
    assert bool(target) == (args[0] in ("planted", "wishart"))  # planted instances carry their ground energy
    if target:
        assert float(target[0]) == pytest.approx(exact[0]["energy"], abs=1e-9)
    if isinstance(ground, float):
        assert exact[0]["energy"] == ground
    assert json.loads(run("info", ommx, "--json").stdout)["spins"] == spins


@pytest.mark.parametrize("args, message", [
    (["gen", "lattice"], "gen needs a KIND and an OUT file; see `kelvarin gen --help`"),
    (["gen", "torus", "x.kvp"], "unknown instance kind `torus`; use lattice, planted, wishart or z1"),
    (["gen", "planted", "x.kvp", "--size", "2"], "--size must be at least 3 for planted loops"),
    (["gen", "planted", "x.kvp", "--loops", "0"], "--loops must be at least 1"),
    (["gen", "wishart", "x.kvp", "--alpha", "0"], "--alpha must be positive"),
    (["gen", "z1", "x.kvp", "--width", "0"], "--width and --height must be at least 1, with at most 4294967295 spins"),
    (["gen", "lattice", "x.kvp", "--size", "70000"], "--size needs a whole number from 0 to 65535, not `70000`"),
])
def test_gen_refuses_impossible_instances(tmp_path, args, message):
    result = subprocess.run([CLI, *args], capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", "kelvarin: " + message + "\n")
    assert not (tmp_path / "x.kvp").exists()


SVG = "{http://www.w3.org/2000/svg}"


def series_of(path):
    root = ET.parse(path).getroot()
    assert root.tag == SVG + "svg"
    return {p.get("data-name"): [float(v) for v in p.get("data-y").split()] for p in root.iter(SVG + "polyline")}


def test_certify_reports_findings_and_plots_traces_and_distribution(write, tmp_path):
    path, plot = write(FRUSTRATED), tmp_path / "cert.svg"
    result = run("certify", path, "--beta", 0.5, "--draws", 300, "--plot", plot, "--json")
    assert result.returncode == 0 and result.stderr == ""
    cert = json.loads(result.stdout)
    assert cert["draws"] == 300 and cert["passed"] == (cert["findings"] == [])
    assert cert["beta_lo"] <= cert["beta_eff"] <= cert["beta_hi"] and 0 <= cert["tv"] <= 1
    series = series_of(plot)
    assert list(series) == ["energy", "magnetization", "exact", "empirical"]
    assert len(series["energy"]) == len(series["magnetization"]) == 300
    assert all(-1 <= m <= 1 for m in series["magnetization"])
    assert sum(series["exact"]) == pytest.approx(1.0) and sum(series["empirical"]) == pytest.approx(1.0)
    text = run("certify", path, "--beta", 0.5, "--draws", 300).stdout.splitlines()
    assert text[0] == "passed " + ("yes" if cert["passed"] else "no")
    assert [line[len("finding: "):] for line in text if line.startswith("finding: ")] == cert["findings"]
    # a short chain is too short to trust, and says so in words
    short = json.loads(run("certify", path, "--draws", 16, "--burn-in", 0, "--json").stdout)
    assert not short["passed"] and all(isinstance(f, str) and f for f in short["findings"])


def test_certify_plots_no_distribution_for_large_models(tmp_path):
    lattice, plot = tmp_path / "l.kvp", tmp_path / "l.svg"
    assert run("gen", "lattice", lattice, "--size", 5).returncode == 0
    result = run("certify", lattice, "--beta", 0.3, "--draws", 64, "--plot", plot, "--json")
    assert json.loads(result.stdout)["tv"] is None
    assert list(series_of(plot)) == ["energy", "magnetization"]


def test_convert_round_trips_between_kvp_and_ommx(write, tmp_path):
    original = write(FRUSTRATED)
    ommx, back = tmp_path / "m.ommx", tmp_path / "back.kvp"
    assert run("convert", original, ommx).returncode == 0
    assert run("convert", ommx, back).returncode == 0
    assert "observe constant=" in back.read_text()
    energies = [json.loads(run("solve", f, "--method", "exact", "--json").stdout) for f in (original, ommx, back)]
    assert energies[0] == {**energies[1], "file": str(original)}
    assert energies[2]["spins"] == energies[0]["spins"]
    copy = tmp_path / "copy.kvp"
    assert run("convert", original, copy).returncode == 0 and "factor -0.75 1 2" in copy.read_text()


@pytest.mark.parametrize("args, code, message", [
    (["convert", "{cubic}", "{out}.ommx"], 1, "{cubic}: products of three or more spins have no OMMX form"),
    (["convert", "{cubic}"], 2, "convert needs IN and OUT; see `kelvarin convert --help`"),
    (["certify", "{cubic}"], 1,
     "{cubic}: certification needs a pairwise model; this program has products of three or more spins"),
    (["certify", "{cubic}", "--draws", "15"], 2, "--draws must be at least 16"),
    (["certify"], 2, "certify needs exactly one FILE; see `kelvarin certify --help`"),
])
def test_convert_and_certify_refusals(write, tmp_path, args, code, message):
    names = {"cubic": write("kvp 1\nspins 3\nfactor 1 0 1 2\n"), "out": tmp_path / "out"}
    result = run(*[a.format(**names) for a in args])
    assert (result.returncode, result.stdout, result.stderr) == (code, "", "kelvarin: " + message.format(**names) + "\n")


def test_trace_of_a_wide_model_is_drawn_against_the_best_bound(tmp_path):
    lattice, plot = tmp_path / "wide.kvp", tmp_path / "wide.svg"
    assert run("gen", "lattice", lattice, "--size", 20).returncode == 0
    bounds = json.loads(run("bound", lattice, "--json").stdout)["bounds"]
    assert run("solve", lattice, "--rungs", 4, "--sweeps", 1, "--trace", plot).returncode == 0
    series = series_of(plot)
    assert list(series) == ["best energy", "best lower bound"]
    assert series["best lower bound"][0] == max(b["value"] for b in bounds[:3]) <= min(series["best energy"])


def test_branch_and_bound_says_whether_it_proved_the_answer(write):
    path = write(FRUSTRATED)
    full = json.loads(run("solve", path, "--method", "branch", "--json").stdout)
    cut = json.loads(run("solve", path, "--method", "branch", "--node-limit", 1, "--json").stdout)
    assert full["proved"] is True and cut["proved"] is False and cut["nodes"] <= full["nodes"]
    assert full["energy"] == brute_ground(FRUSTRATED, 5)
