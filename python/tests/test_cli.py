"""The kelvarin command-line tool, driven end to end."""

import itertools
import json
import os
import pathlib
import pty
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import time
import xml.etree.ElementTree as ET

import numpy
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
    (["solve", "{ring}", "--method", "magic"], "unknown method `magic`; use anneal, tabu, popanneal, exact, branch or portfolio"),
    (["solve", "{ring}", "--method", "portfolio"],
     "the portfolio needs --time-limit S or --generations G to know when to end"),
    (["solve", "{ring}", "--generations", "2", "--rungs", "4"],
     "--rungs does not apply to --method portfolio; it goes with --method anneal"),
    (["solve", "{ring}", "--rungs", "x"], "--rungs needs a whole number from 2 to 1048576, not `x`"),
    (["solve", "{ring}", "--rungs", "-3"], "--rungs needs a whole number from 2 to 1048576, not `-3`"),
    (["solve", "{ring}", "--rungs", "1"], "--rungs needs a whole number from 2 to 1048576, not `1`"),
    (["solve", "{ring}", "--beta-min", "2", "--beta-max", "1"], "the ladder needs 0 < --beta-min < --beta-max"),
    (["solve", "{ring}", "--beta-max", "inf"], "--beta-max needs a finite number, not `inf`"),
    (["solve", "{ring}", "--seed"], "option --seed needs a value"),
    (["solve", "{ring}", "--colour", "1"], "unknown option --colour"),
    (["solve", "{ring}", "--method", "tabu", "--trace", "t.svg"],
     "--trace does not apply to --method tabu; it goes with --method anneal"),
    # an option the method does not read is refused, never ignored
    (["solve", "{ring}", "--method", "anneal", "--multistart"],
     "--multistart does not apply to --method anneal; it goes with --method tabu"),
    (["solve", "{ring}", "--method", "tabu", "--rungs", "10"],
     "--rungs does not apply to --method tabu; it goes with --method anneal"),
    (["solve", "{ring}", "--method", "exact", "--seed", "3"],
     "--seed does not apply to --method exact; it goes with --method anneal, --method popanneal, --method portfolio, --method tabu"),
    (["solve", "{ring}", "--sweeps", "3", "--method", "branch"],
     "--sweeps does not apply to --method branch; it goes with --method anneal, --method popanneal"),
    (["solve", "{ring}", "--method", "popanneal", "--rule", "metropolis"],
     "--rule does not apply to --method popanneal; it goes with --method anneal"),
    (["solve", "{ring}", "--rule", "glauber"], "--rule is heat-bath or metropolis, not `glauber`"),
    # the drawings are SVG, whatever the name asks for
    (["solve", "{ring}", "--trace", "out.png"], "--trace writes SVG; give it a .svg name, not `out.png`"),
    (["solve", "{ring}", "--trace", "a.b/out.PDF"], "--trace writes SVG; give it a .svg name, not `a.b/out.PDF`"),
    (["certify", "{ring}", "--plot", "cert.png"], "--plot writes SVG; give it a .svg name, not `cert.png`"),
    (["solve", "{ring}", "--method", "popanneal", "--beta", "-1"], "--beta must not be negative"),
    (["solve", "{missing}"], "cannot read {missing}: No such file or directory"),
    (["info", "{ring}", "extra"], "info needs exactly one FILE; see `kelvarin info --help`"),
    (["info", "{ring}", "--format", "dimacs"], "unknown format `dimacs`; use kvp, ommx, gset, qubo, coo or mtx"),
    (["convert", "{ring}", "out", "--to", "xml"], "unknown format `xml`; use kvp, ommx, gset, qubo, coo or mtx"),
    (["solve", "{ring}", "--jobs", "2"], "--jobs does not apply without --reads"),
    (["solve", "{ring}", "--target", "-1"], "--target does not apply without --reads"),
    (["solve", "{ring}", "--reads", "4", "--method", "exact"],
     "--reads does not apply to --method exact; it goes with --method anneal, --method tabu"),
    (["solve", "{ring}", "--reads", "4", "--trace", "t.svg"],
     "--trace does not apply with --reads: the trace draws a single run"),
    # zero and negative counts get the same message, naming the range
    (["solve", "{ring}", "--reads", "0"], "--reads needs a whole number from 1 to 4294967295, not `0`"),
    (["solve", "{ring}", "--reads", "-5"], "--reads needs a whole number from 1 to 4294967295, not `-5`"),
    (["solve", "{ring}", "--reads", "2", "--jobs", "0"], "--jobs needs a whole number from 1 to 4096, not `0`"),
    (["solve", "{ring}", "--reads", "2", "--time-limit", "-1"], "--time-limit must not be negative"),
    (["solve", "{ring}", "--initial", "s.txt"], "--initial does not apply without --reads"),
    (["solve", "{ring}", "--method", "popanneal", "--initial", "s.txt"],
     "--initial does not apply to --method popanneal; it goes with --method anneal, --method tabu"),
    (["solve", "{ring}", "--reads", "2", "--initial", "{missing}"], "cannot read {missing}: No such file or directory"),
])
def test_bad_arguments_end_in_one_line_and_exit_2(write, tmp_path, args, message):
    names = {"ring": write(RING), "missing": tmp_path / "missing.kvp"}
    result = run(*[a.format(**names) for a in args])
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "kelvarin: " + message.format(**names) + "\n"


def test_unknown_command_is_named_and_no_command_prints_usage():
    result = run("frobnicate")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "kelvarin: unknown command `frobnicate`; see `kelvarin --help`\n"
    bare = run()
    assert bare.returncode == 2 and bare.stdout == "" and bare.stderr.startswith("usage: kelvarin")


def test_version_is_the_library_version_and_names_the_kernels_path():
    import kelvarin
    result = run("--version")
    assert (result.returncode, result.stdout, result.stderr) == \
        (0, f"kelvarin {kelvarin.__version__} (sweep kernels: {kelvarin.cpu_path()})\n", "")
    assert kelvarin.cpu_path() in ("scalar", "avx2", "avx512")
    forced = subprocess.run([CLI, "--version"], capture_output=True, text=True,
                            env={**os.environ, "KELVARIN_CPU": "scalar"})
    assert forced.stdout == f"kelvarin {kelvarin.__version__} (sweep kernels: scalar)\n"


@pytest.mark.parametrize("name", ["trace.svg", "TRACE.SVG", "trace", "dir.v2/trace"])
def test_a_drawing_named_as_svg_or_without_extension_is_written(write, tmp_path, name):
    out = tmp_path / name
    out.parent.mkdir(exist_ok=True)
    result = run("solve", write(RING), "--rungs", 3, "--sweeps", 1, "--trace", out)
    assert result.returncode == 0 and ET.parse(out).getroot().tag == "{http://www.w3.org/2000/svg}svg"


def test_too_wide_for_exact_is_a_refusal_with_exit_1(write):
    result = run("solve", write(RING), "--method", "exact", "--max-width", "1")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith("kelvarin: ") and "width" in result.stderr and result.stderr.count("\n") == 1


@pytest.mark.parametrize("method, extra", [
    ("anneal", ["--rungs", "20", "--sweeps", "8", "--seed", "4"]),
    ("tabu", ["--iterations", "500", "--seed", "4"]),
    ("tabu", ["--iterations", "500", "--seed", "4", "--multistart"]),
    ("popanneal", ["--population", "100", "--steps", "20", "--seed", "4"]),
    ("exact", []),
    ("branch", []),
])
def test_every_method_reaches_the_ground_energy(write, method, extra):
    result = run("solve", write(FRUSTRATED), "--method", method, "--json", *extra)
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
    *lines, seconds = result.stdout.splitlines()
    assert lines == ["energy -6.25", "spins ++++++", "rungs 3", "updates 72"]
    assert seconds.startswith("seconds ") and 0 <= float(seconds.split()[1]) < 60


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


def test_info_counts_the_width_up_to_64(tmp_path):
    """A complete graph on 66 spins has width 65: reported as above the count, not searched to the end."""
    complete = tmp_path / "k66.gset"
    pairs = [(a, b) for a in range(1, 67) for b in range(a + 1, 67)]
    complete.write_text(f"66 {len(pairs)}\n" + "".join(f"{a} {b} 1\n" for a, b in pairs))
    info = json.loads(run("info", complete, "--json").stdout)
    assert (info["width"], info["width_above"], info["edges"]) == (None, 64, len(pairs))
    assert "width above 64" in run("info", complete).stdout.splitlines()
    smaller = tmp_path / "k65.gset"
    pairs = [(a, b) for a in range(1, 66) for b in range(a + 1, 66)]
    smaller.write_text(f"65 {len(pairs)}\n" + "".join(f"{a} {b} 1\n" for a, b in pairs))
    assert json.loads(run("info", smaller, "--json").stdout)["width"] == 64


def test_info_describes_the_model(write):
    result = run("info", write(RING), "--json")
    assert json.loads(result.stdout) == {"file": str(write(RING)), "format": "kvp", "name": "ring", "spins": 6, "ancillas": 0,
                                         "edges": 6, "colours": 2, "width": 2, "factors": 6, "max_arity": 2,
                                         "encoded": 0, "stages": 0, "offset": 0, "variables": "spin",
                                         "sense": "minimise", "degree_min": 2, "degree_max": 2, "bias_min": 0,
                                         "bias_max": 0.25, "coupling_min": 1, "coupling_max": 1, "finite": True}
    text = run("info", write(RING)).stdout.splitlines()
    assert text[:3] == ["format kvp", "name ring", "spins 6"] and text[-1] == "finite yes"
    assert text[-7:-1] == ["offset 0", "variables spin", "sense minimise", "degree 2 .. 2", "biases 0 .. 0.25",
                           "couplings 1 .. 1"]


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


@pytest.mark.parametrize("args, first", [(["solve", "{ring}", "--trace"], "energy -6.25"),
                                         (["certify", "{ring}", "--draws", "32", "--plot"], "passed ")])
def test_a_drawing_to_an_unwritable_place_is_one_line_and_keeps_the_result(write, tmp_path, args, first):
    drawing = tmp_path / "no" / "such" / "dir.svg"
    result = run(*[a.format(ring=write(RING)) for a in args], drawing)
    assert result.returncode == 1 and result.stderr == f"kelvarin: cannot write {drawing}: No such file or directory\n"
    assert result.stdout.startswith(first)


def run_on_terminal(*args):
    """Runs the tool with stderr on a terminal; the process and what the terminal showed."""
    leader, follower = pty.openpty()
    try:
        process = subprocess.run([CLI, *map(str, args)], stdout=subprocess.PIPE, stderr=follower, timeout=60)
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
    return process, shown


def test_progress_goes_to_a_terminal_only(write):
    path = write(RING)
    quiet = run("solve", path, "--rungs", 5)
    assert quiet.returncode == 0 and quiet.stderr == ""
    process, shown = run_on_terminal("solve", path, "--rungs", "5")
    assert process.returncode == 0
    assert b"rung 1/5" in shown and b"rung 5/5  best -6.25" in shown and b"updates/s" in shown
    assert b"updates/s" not in process.stdout
    # Many reads: the reads ended and the best of them, on two threads too.
    assert run("solve", path, "--reads", 50, "--jobs", 2).stderr == ""
    process, shown = run_on_terminal("solve", path, "--reads", "50", "--jobs", "2")
    assert process.returncode == 0 and b"read 1/50" in shown and b"read 50/50  best -6.25" in shown


def weighted_chain(n, seed=0):
    """A gset chain of n spins with weights of both signs: over a megabyte from about 80000 spins."""
    rng = random.Random(seed)
    return f"{n} {n - 1}\n" + "".join(f"{i} {i + 1} {rng.choice((-3, -1, 2, 5))}\n" for i in range(1, n))


@pytest.mark.parametrize("name", ["chain.gset", "chain.qubo", "chain.coo", "chain.mtx"])
def test_a_file_read_in_pieces_is_the_file_read_whole(write, tmp_path, name):
    import gzip
    gset = write(weighted_chain(160000), "source.gset")
    path = tmp_path / name
    if name != "chain.gset":
        assert run("convert", gset, path).returncode == 0
    else:
        path = gset
    assert path.stat().st_size > 2 << 20  # three pieces or more
    packed = tmp_path / (name + ".gz")
    packed.write_bytes(gzip.compress(path.read_bytes(), compresslevel=1))
    fmt = name.split(".")[1]
    commands = (["info", "--json"], ["solve", "--json", "--rungs", 3, "--sweeps", 1, "--seed", 4])

    def answers(source, *extra, stdin=None):
        out = []
        for command in commands:
            result = subprocess.run([CLI, command[0], str(source), *extra, *map(str, command[1:])], stdin=stdin,
                                    capture_output=True, text=True, timeout=60)
            assert result.returncode == 0 and result.stderr == "", result.stderr
            answer = json.loads(result.stdout)
            answer.pop("file"), answer.pop("seconds", None)
            out.append(answer)
        return out

    # Streamed from a file; whole from a pipe and from a compressed file.
    streamed = answers(path)
    with open(path, "rb") as pipe:
        assert streamed == answers("/dev/stdin", "--format", fmt, stdin=pipe)
    assert streamed == answers(packed)
    # A refusal well past the first piece, then more lines: the same line and reason.
    text = path.read_text().splitlines(keepends=True)
    broken = write("".join(text[:-1000] + ["7 oops 1\n"] + text[-1000:]), "broken." + fmt)
    refused = run("info", broken)
    with open(broken, "rb") as pipe:
        whole = subprocess.run([CLI, "info", "/dev/stdin", "--format", fmt], stdin=pipe, capture_output=True,
                               text=True, timeout=60)
    assert refused.returncode == whole.returncode == 2 and refused.stdout == whole.stdout == ""
    assert refused.stderr == whole.stderr.replace("/dev/stdin", str(broken)) and f":{len(text) - 999}:" in refused.stderr


def test_reading_a_large_file_shows_its_bytes_on_a_terminal_only(write):
    path = write(weighted_chain(200000), "chain.gset")
    size = path.stat().st_size / 1e6
    assert run("info", path).stderr == ""
    process, shown = run_on_terminal("info", path)
    assert process.returncode == 0 and process.stdout.startswith(b"format gset\n")
    assert re.search(rb"\rread \d+\.\d/%.1f MB " % size, shown) and (b"read %.1f/%.1f MB" % (size, size)) in shown
    # A small file is read before a line would be seen.
    assert run_on_terminal("info", write(RING))[1] == b""


def test_a_signal_while_reading_ends_the_tool_at_once(write):
    path = write(weighted_chain(1500000), "long.gset")
    leader, follower = pty.openpty()
    try:
        process = subprocess.Popen([CLI, "info", str(path)], stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        follower = None
        shown = b""
        while b"read " not in shown:  # the reading is under way
            shown += os.read(leader, 4096)
        process.send_signal(signal.SIGINT)
        out, _ = process.communicate(timeout=60)
        try:
            while True:
                chunk = os.read(leader, 4096)
                if not chunk:
                    break
                shown += chunk
        except OSError:
            pass
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)
    assert process.returncode == 130 and out == b""
    assert shown.endswith(b" MB \r\nkelvarin: interrupted by SIGINT while reading %s\r\n" % str(path).encode())


def test_certify_progress_shows_the_best_energy_so_far(write, tmp_path):
    path, plot = write(FRUSTRATED), tmp_path / "cert.svg"
    process, shown = run_on_terminal("certify", path, "--beta", "0.5", "--draws", "600", "--plot", plot)
    assert process.returncode in (0, 1)
    energies = series_of(plot)["energy"]
    lines = [line.strip() for line in shown.decode().replace("\r", "\n").splitlines() if line.startswith("draw ")]
    # Every 256 draws, redrawn at most ten times a second: the first and the last always.
    steps = [line.split()[1] for line in lines]
    assert steps[0] == "256/600" and steps[-1] == "600/600" and set(steps) <= {"256/600", "512/600", "600/600"}
    for line in lines:
        done = int(line.split()[1].split("/")[0])
        assert float(line.split()[3]) == pytest.approx(min(energies[:done]))
    # the last draw is not the best one here, so the two cannot be confused
    assert min(energies) < energies[-1]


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


@pytest.mark.parametrize("text", ["\n" + RING, "\n\n# a ring\n" + RING, " \n\t" + RING])
def test_kvp_text_of_no_known_extension_opening_with_blank_lines_reads_as_kvp(write, text):
    # A newline is also an OMMX field tag; the text past it decides.
    path = write(text, name="ring")
    info = json.loads(run("info", path, "--json").stdout)
    assert (info["format"], info["spins"], info["edges"]) == ("kvp", 6, 6)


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
    for out, kind in ((kvp, "kvp"), (ommx, "ommx")):
        result = run("gen", args[0], out, *args[1:])
        assert (result.returncode, result.stdout) == (0, "")
        # one line says what was written
        assert result.stderr.startswith(f"kelvarin: wrote {out} ({kind}): {args[0]} instance of {spins} spins and ")
        assert result.stderr.count("\n") == 1
        assert ("ground energy" in result.stderr) == (args[0] in ("planted", "wishart"))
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
    (["gen", "planted", "x.kvp", "--size", "2"], "--size needs a whole number from 3 to 65535, not `2`"),
    (["gen", "planted", "x.kvp", "--loops", "0"], "--loops needs a whole number from 1 to 4294967295, not `0`"),
    (["gen", "lattice", "x.kvp", "--loops", "3"], "--loops does not apply to lattice instances; it goes with planted"),
    (["gen", "z1", "x.kvp", "--seed", "3"], "--seed does not apply to z1 instances; it goes with planted, wishart"),
    (["gen", "wishart", "x.kvp", "--alpha", "0"], "--alpha must be positive"),
    (["gen", "z1", "x.kvp", "--width", "0"], "--width and --height must be at least 1, with at most 4294967295 spins"),
    (["gen", "lattice", "x.kvp", "--size", "70000"], "--size needs a whole number from 1 to 65535, not `70000`"),
])
def test_gen_refuses_impossible_instances(tmp_path, args, message):
    result = subprocess.run([CLI, *args], capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", "kelvarin: " + message + "\n")
    assert not (tmp_path / "x.kvp").exists()


SVG = "{http://www.w3.org/2000/svg}"


def series_of(path):
    root = ET.parse(path).getroot()
    assert root.tag == SVG + "svg"
    return {p.get("data-name"): [float(v) for v in p.get("data-y").split()] for p in root.iter()
            if p.get("class") == "series"}


def test_certify_reports_findings_and_plots_traces_and_distribution(write, tmp_path):
    path, plot = write(FRUSTRATED), tmp_path / "cert.svg"
    result = run("certify", path, "--beta", 0.5, "--draws", 300, "--plot", plot, "--json")
    cert = json.loads(result.stdout)
    assert result.returncode == (0 if cert["passed"] else 1) and result.stderr == ""
    assert cert["draws"] == 300 and cert["passed"] == (cert["reasons"] == [])
    assert cert["beta_lo"] <= cert["beta_eff"] <= cert["beta_hi"] and 0 <= cert["tv"] <= 1
    assert isinstance(cert["score_z"], float) and 0 <= cert["chi2_p"] <= 1
    series = series_of(plot)
    assert list(series) == ["energy", "magnetization", "exact", "empirical"]
    assert len(series["energy"]) == len(series["magnetization"]) == 300
    assert all(-1 <= m <= 1 for m in series["magnetization"])
    assert sum(series["exact"]) == pytest.approx(1.0) and sum(series["empirical"]) == pytest.approx(1.0)
    text = run("certify", path, "--beta", 0.5, "--draws", 300).stdout.splitlines()
    assert text[0] == "passed " + ("yes" if cert["passed"] else "inconclusive" if cert["inconclusive"] else "no")
    assert [line[len("check: "):] for line in text if line.startswith("check: ")] == cert["findings"]
    assert [line[len("reason: "):] for line in text if line.startswith("reason: ")] == cert["reasons"]
    # a short chain is too short to trust, and says so in words
    short = json.loads(run("certify", path, "--draws", 16, "--burn-in", 0, "--json").stdout)
    assert not short["passed"] and all(isinstance(f, str) and f for f in short["findings"] + short["reasons"])
    assert short["reasons"]


# Twenty free spins are drawn independently: every test passes, but 2^20
# states are far too many to compare with 64 draws. A stiff ring at beta 3
# hardly moves: a correct sampler, but too slow to tell from 200 draws. The
# three spins of the README pass at the defaults where the certificate's 95%
# check alone flags them (seed 0).
FREE = "kvp 1\nspins 20\n" + "".join(f"bias {i} {0.1 * (i % 4) - 0.15}\n" for i in range(20))
STIFF = "kvp 1\nspins 6\n" + "".join(f"factor 2 {i} {(i + 1) % 6}\n" for i in range(6))
TINY = "kvp 1\nspins 3\nfactor 1 0 1\nfactor -1 1 2\nbias 0 0.5\n"


@pytest.mark.parametrize("model, args, verdict, code, reason", [
    (FREE, ["--draws", "64"], "inconclusive", 1, "64 draws are too few to compare with the exact distribution"),
    (STIFF, ["--beta", "3", "--draws", "200"], "inconclusive", 1, "draws are correlated"),
    (RING, ["--beta", "0.2", "--draws", "2000", "--thin", "4"], "yes", 0, None),
    (TINY, ["--beta", "0.5"], "yes", 0, None),
])
def test_certify_exit_code_and_verdict(write, model, args, verdict, code, reason):
    path = write(model)
    text = run("certify", path, *args)
    assert (text.returncode, text.stderr) == (code, "")
    assert text.stdout.splitlines()[0] == f"passed {verdict}"
    result = run("certify", path, *args, "--json")
    cert = json.loads(result.stdout)
    assert result.returncode == code
    assert (cert["passed"], cert["inconclusive"]) == (verdict == "yes", verdict == "inconclusive")
    assert (cert["reasons"] == []) == (verdict == "yes")
    if reason:
        assert cert["reasons"][0].startswith(reason)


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
    assert "observe vartype=BINARY" in back.read_text()  # the instance's variables are 0/1
    energies = [json.loads(run("solve", f, "--method", "exact", "--json").stdout) for f in (original, ommx, back)]
    for answer in energies:
        del answer["seconds"]
    assert energies[0] == {**energies[1], "file": str(original)}
    assert energies[2]["spins"] == energies[0]["spins"]
    copy = tmp_path / "copy.kvp"
    assert run("convert", original, copy).returncode == 0 and "factor -0.75 1 2" in copy.read_text()


@pytest.mark.parametrize("source, text", [
    ("g.gset", "4 5\n1 2 1\n2 3 2\n3 4 1\n4 1 1\n1 3 -1\n"),  # energy -cut: an offset of -(sum w)/2
    ("q.qubo", "p qubo 0 3 3 2\n0 0 1.5\n1 1 -2\n2 2 0.5\n0 1 3\n1 2 -1\n"),
])
def test_converting_to_ommx_keeps_the_offset(tmp_path, source, text):
    original, ommx = tmp_path / source, tmp_path / "c.ommx"
    original.write_text(text)
    assert run("convert", original, ommx).returncode == 0
    energies = [json.loads(run("solve", f, "--method", "exact", "--json").stdout)["energy"] for f in (original, ommx)]
    assert energies[0] == energies[1] != 0.0


@pytest.mark.parametrize("args, code, message", [
    (["convert", "{cubic}", "{out}.ommx"], 1, "{cubic}: products of three or more spins have no OMMX form"),
    (["convert", "{cubic}"], 2, "convert needs IN and OUT; see `kelvarin convert --help`"),
    (["certify", "{cubic}"], 1,
     "{cubic}: certification needs a pairwise model; this program has products of three or more spins"),
    (["certify", "{cubic}", "--draws", "15"], 2, "--draws needs a whole number from 16 to 16777216, not `15`"),
    (["certify"], 2, "certify needs exactly one FILE; see `kelvarin certify --help`"),
])
def test_convert_and_certify_refusals(write, tmp_path, args, code, message):
    names = {"cubic": write("kvp 1\nspins 3\nfactor 1 0 1 2\n"), "out": tmp_path / "out"}
    result = run(*[a.format(**names) for a in args])
    assert (result.returncode, result.stdout, result.stderr) == (code, "", "kelvarin: " + message.format(**names) + "\n")


def random_cut(n, edges, seed):
    """Antiferromagnetic couplings on a random graph: frustrated, and too wide to solve exactly."""
    rng = random.Random(seed)
    pairs = set()
    while len(pairs) < edges:
        i, j = rng.randrange(n), rng.randrange(n)
        if i != j:
            pairs.add((min(i, j), max(i, j)))
    return f"kvp 1\nspins {n}\n" + "".join(f"factor -1 {i} {j}\n" for i, j in sorted(pairs))


@pytest.mark.parametrize("model, name", [
    ("lattice", "decoupled"),  # an unfrustrated lattice: every bound is the ground energy, the first is kept
    ("cut", "SDP"),            # frustrated: the semidefinite bound is far above the others
])
def test_trace_of_a_wide_model_is_drawn_against_the_best_bound(write, tmp_path, model, name):
    path, plot = tmp_path / "wide.kvp", tmp_path / "wide.svg"
    if model == "lattice":
        assert run("gen", "lattice", path, "--size", 20).returncode == 0
    else:
        write(random_cut(120, 600, 1), name="wide.kvp")
    bounds = json.loads(run("bound", path, "--json").stdout)["bounds"]
    assert run("solve", path, "--rungs", 4, "--sweeps", 1, "--trace", plot).returncode == 0
    series = series_of(plot)
    assert list(series) == ["best energy", f"lower bound ({name})"]
    best = max(b["value"] for b in bounds)
    assert series[f"lower bound ({name})"][0] == best <= min(series["best energy"])
    if model == "cut":
        assert best > max(b["value"] for b in bounds[:3]) + 50


def test_branch_and_bound_says_whether_it_proved_the_answer(write):
    path = write(FRUSTRATED)
    full = json.loads(run("solve", path, "--method", "branch", "--json").stdout)
    cut = json.loads(run("solve", path, "--method", "branch", "--node-limit", 1, "--json").stdout)
    assert full["proved"] is True and cut["proved"] is False and cut["nodes"] <= full["nodes"]
    assert full["energy"] == brute_ground(FRUSTRATED, 5)


# ---------------------------------------------------------------- models no solver should get

NOT_FINITE = "; only info and conversion to kvp take a model that is not finite"


@pytest.mark.parametrize("text, where", [
    ("kvp 1\nspins 2\nfactor 1 0 1\nbias 0 nan\n", ":4: bias NaN on spin 0 is not finite"),
    ("kvp 1\n# note\nspins 3\n\n  bias 2 -inf # why\nbias 1 nan\n", ":5: bias -inf on spin 2 is not finite"),
    ("kvp 1\nspins 2\nbias 1 1e308\nbias 0 1\nbias 1 1e308\n", ":5: the biases of spin 1 add up to inf here"),
    ("kvp 1\nspins 2\nbias 0 -1e308\nfactor -1e308 0\n", ":4: the biases of spin 0 add up to -inf here"),
    ("kvp 1\nspins 3\nfactor 1e308 2 0\nfactor 1 0 1\nfactor 1e308 0 2\n",
     ":5: the couplings of spins 0 and 2 add up to inf here"),
    ("kvp 1\nspins 4\nfactor -2 0 1 2\nbias 3 inf\n", ":4: bias inf on spin 3 is not finite"),
])
def test_models_that_are_not_finite_are_refused_before_any_run(write, tmp_path, text, where):
    path = write(text)
    message = f"kelvarin: {path}{where}{NOT_FINITE}\n"
    out = tmp_path / "out"
    for args in (["solve", path, "--json", "--trace", f"{out}.svg"], ["solve", path, "--method", "exact"],
                 ["bound", path], ["certify", path, "--plot", f"{out}.svg"], ["convert", path, f"{out}.ommx"]):
        result = run(*args)
        assert (result.returncode, result.stdout, result.stderr) == (2, "", message), args
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.kvp"]


def test_info_and_kvp_text_still_take_models_that_are_not_finite(write, tmp_path):
    path = write("kvp 1\nname odd\nspins 2\nfactor 1 0 1\nbias 0 nan\nbias 1 -inf\n")
    copy = tmp_path / "copy.kvp"
    assert run("convert", path, copy).returncode == 0
    assert "bias 0 NaN\nbias 1 -inf\n" in copy.read_text()
    for source in (path, copy):
        result = run("info", source)
        assert result.returncode == 0 and result.stderr == ""
        assert result.stdout.splitlines()[-1] == f"finite no: {source}:{5 if source == path else 4}: bias NaN on spin 0 is not finite"
        info = json.loads(run("info", source, "--json").stdout)
        assert (info["spins"], info["finite"]) == (2, False) and info["non_finite"].endswith("bias NaN on spin 0 is not finite")


# ---------------------------------------------------------------- OMMX instances with constraints

OMMX_PROTO = pathlib.Path(__file__).resolve().parents[2] / "tests" / "ommx"


def protoc_instance(text):
    if shutil.which("protoc") is None:
        pytest.skip("protoc is not installed")
    return subprocess.run(["protoc", "--encode=ommx.v1.Instance", "-I", str(OMMX_PROTO), str(OMMX_PROTO / "ommx.proto")],
                          input=text.encode(), capture_output=True, check=True, timeout=60).stdout


# min -x0 - x1 subject to x0 + x1 <= 1: without its constraint the answer would be x = [1, 1]
PICK_ONE = """
decision_variables { id: 0 kind: 1 name: "x0" }
decision_variables { id: 1 kind: 1 name: "x1" }
objective { linear { terms { id: 0 coefficient: -1 } terms { id: 1 coefficient: -1 } } }
constraints { id: 0 equality: 2 name: "one" function { constant: -1 linear { terms { id: 0 coefficient: 1 } terms { id: 1 coefficient: 1 } } } }
"""


def test_solve_reads_a_constrained_instance_as_a_model(write):
    ommx = write(protoc_instance(PICK_ONE), name="pick.ommx")
    answer = json.loads(run("solve", ommx, "--json", "--reads", "2").stdout)
    assert (answer["method"], answer["objective"], answer["feasible"]) == ("model", -1, True)
    assert sorted(answer["values"].values()) == [0, 1] and answer["violations"] == []
    text = run("solve", ommx).stdout.splitlines()
    assert text[1:3] == ["objective -1", "feasible yes"]
    refused = run("solve", ommx, "--method", "exact")
    assert refused.returncode == 2 and "--method does not apply" in refused.stderr
    broken = write(protoc_instance(PICK_ONE + 'constraints { id: 4 function { constant: 1 } }'), name="odd.ommx")
    refused = run("solve", broken)
    assert (refused.returncode, refused.stderr) == (
        2, f"kelvarin: {broken}: constraint 1 (id 4) has equality 0; only 1 (f = 0) and 2 (f <= 0) are read\n")
    dropped = json.loads(run("solve", ommx, "--method", "exact", "--json", "--drop-constraints").stdout)
    assert (dropped["energy"], dropped["spins"]) == (-2.0, [1, 1])


@pytest.mark.parametrize("args", [
    ["bound", "{ommx}"],
    ["certify", "{ommx}"], ["convert", "{ommx}", "{out}.kvp"], ["convert", "{ommx}", "{out}.ommx"],
])
@pytest.mark.parametrize("constraints, words", [(1, "1 constraint"), (3, "3 constraints")])
def test_constrained_instances_are_refused_unless_the_constraints_are_dropped(write, tmp_path, args, constraints, words):
    extra = "".join(f"constraints {{ id: {k} function {{ constant: 1 }} }}\n" for k in range(1, constraints))
    names = {"ommx": write(protoc_instance(PICK_ONE + extra), name="pick.ommx"), "out": tmp_path / "out"}
    command = [a.format(**names) for a in args]
    refused = run(*command)
    it = "it" if constraints == 1 else "them"
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr == (f"kelvarin: {names['ommx']}: the instance has {words}, and kelvarin reads only the "
                              f"objective; pass --drop-constraints to go on without {it}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pick.ommx"]
    dropped = run(*command, "--drop-constraints")
    assert dropped.returncode == 0
    assert dropped.stderr.startswith("kelvarin: wrote ") if args[0] == "convert" else dropped.stderr == ""
    if args[0] == "convert":
        out = pathlib.Path(command[2])
        assert json.loads(run("info", out, "--json").stdout)["spins"] == 2


def test_info_reports_the_constraints_and_refuses_nothing(write):
    path = write(protoc_instance(PICK_ONE), name="pick.ommx")
    result = run("info", path)
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.splitlines()[-2:] == ["constraints 1", "finite yes"]
    info = json.loads(run("info", path, "--json").stdout)
    assert (info["format"], info["spins"], info["constraints"], info["finite"]) == ("ommx", 2, 1, True)
    free = write(protoc_instance(PICK_ONE.split("constraints")[0]), name="free.ommx")
    assert json.loads(run("info", free, "--json").stdout)["constraints"] == 0
    assert json.loads(run("solve", free, "--method", "exact", "--json").stdout)["spins"] == [1, 1]


def test_a_constraints_field_that_cannot_be_counted_is_bad_input(write):
    # field 4 as a number: the objective reads, but whether constraints are lost cannot be told
    path = write(protoc_instance(PICK_ONE.split("constraints")[0]) + b"\x20\x01", name="odd.ommx")
    for args in (["info", path], ["solve", path, "--drop-constraints"]):
        result = run(*args)
        assert (result.returncode, result.stdout) == (2, "")
        assert result.stderr == f"kelvarin: {path}: the instance's constraints (field 4) cannot be read\n"


def test_drop_constraints_is_not_an_option_of_gen(tmp_path):
    result = run("gen", "lattice", tmp_path / "g.kvp", "--drop-constraints")
    assert (result.returncode, result.stderr) == (2, "kelvarin: unknown option --drop-constraints\n")


# ---------------------------------------------------------------- failures of the system around the tool

def test_a_directory_as_input_is_one_line_and_exit_2(tmp_path):
    folder = tmp_path / "d.kvp"
    folder.mkdir()
    for args in (["info", folder], ["solve", folder, "--json"], ["bound", folder], ["certify", folder],
                 ["convert", folder, tmp_path / "o.kvp"]):
        result = run(*args)
        assert (result.returncode, result.stdout, result.stderr) == (2, "", f"kelvarin: cannot read {folder}: Is a directory\n")


def test_a_directory_as_output_is_one_line_and_exit_1(write, tmp_path):
    folder = tmp_path / "out.kvp"
    folder.mkdir()
    for args in (["gen", "lattice", folder], ["convert", write(RING), folder]):
        result = run(*args)
        assert (result.returncode, result.stderr) == (1, f"kelvarin: cannot write {folder}: Is a directory\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.kvp", "out.kvp"]


@pytest.mark.parametrize("args", [
    ["solve", "{ring}"], ["solve", "{ring}", "--json"], ["info", "{ring}"], ["info", "{ring}", "--json"],
    ["bound", "{ring}"], ["certify", "{ring}", "--draws", "32"], ["solve", "--help"], ["--help"],
])
def test_output_that_cannot_be_written_is_a_failure(write, args):
    command = [CLI, *[a.format(ring=write(RING)) for a in args]]
    if pathlib.Path("/dev/full").exists():
        with open("/dev/full", "w") as full:
            result = subprocess.run(command, stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
        assert (result.returncode, result.stderr) == (1, "kelvarin: cannot write standard output: No space left on device\n")
    closed = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60,
                            preexec_fn=lambda: os.close(1))
    assert (closed.returncode, closed.stderr) == (1, "kelvarin: cannot write standard output: Bad file descriptor\n")


def test_a_closed_standard_output_does_not_take_over_an_output_file(tmp_path):
    # With descriptor 1 free, the output file would get it and printed text could land in it.
    expected, out = tmp_path / "a.kvp", tmp_path / "b.kvp"
    assert run("gen", "planted", expected, "--size", 5).returncode == 0
    result = subprocess.run([CLI, "gen", "planted", str(out), "--size", "5"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, timeout=60, preexec_fn=lambda: os.close(1))
    assert (result.returncode, result.stderr) == (0, f"kelvarin: wrote {out} (kvp): planted instance of 25 spins and "
                                                     "21 couplings, ground energy -12\n")
    assert out.read_bytes() == expected.read_bytes()
    converted = subprocess.run([CLI, "convert", str(expected), str(tmp_path / "c.ommx")], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, timeout=60, preexec_fn=lambda: os.close(1))
    # Said on stderr as gen says it, so a closed stdout fails nothing.
    assert (converted.returncode, converted.stderr) == (
        0, f"kelvarin: wrote {tmp_path / 'c.ommx'} (ommx): 25 spins and 21 couplings\n")
    assert json.loads(run("info", tmp_path / "c.ommx", "--json").stdout)["spins"] == 25


def test_output_files_are_replaced_whole_or_not_at_all(write, tmp_path):
    target = tmp_path / "big.kvp"
    target.write_text("the old content\n")
    target.chmod(0o640)

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    for args in (["gen", "lattice", target, "--size", 40], ["convert", write(random_cut(200, 1000, 3)), target]):
        result = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=60, preexec_fn=limited)
        assert (result.returncode, result.stderr) == (1, f"kelvarin: cannot write {target}: File too large\n")
        assert target.read_text() == "the old content\n"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["big.kvp", "model.kvp"]
    # once written, the file keeps the target's mode; a new file gets the usual one, not a private temporary's
    assert run("gen", "lattice", target, "--size", 4).returncode == 0
    assert target.read_text().startswith("kvp 1\nname lattice-4\n") and stat.S_IMODE(target.stat().st_mode) == 0o640
    fresh = tmp_path / "fresh.ommx"
    assert run("gen", "lattice", fresh, "--size", 4).returncode == 0
    mask = os.umask(0)
    os.umask(mask)
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~mask


def test_a_link_as_output_keeps_pointing_at_the_file_it_names(tmp_path):
    (tmp_path / "runs").mkdir()
    real, link = tmp_path / "runs" / "today.kvp", tmp_path / "current.kvp"
    real.write_text("old\n")
    link.symlink_to(real)
    assert run("gen", "lattice", link, "--size", 3).returncode == 0
    assert link.is_symlink() and real.read_text().startswith("kvp 1\nname lattice-3\n")
    assert sorted(p.name for p in (tmp_path / "runs").iterdir()) == ["today.kvp"]


def test_a_stop_while_writing_leaves_no_partial_file(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "huge.kvp"
    process = subprocess.Popen([CLI, "gen", "lattice", str(target), "--size", "600"], stderr=subprocess.PIPE, text=True)
    try:
        # Stop it as soon as anything appears in the folder: the file being written.
        deadline = time.monotonic() + 120
        while not any(folder.iterdir()) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert (process.returncode, err) == (143, "kelvarin: interrupted by SIGTERM\n")
    assert list(folder.iterdir()) == []


def stop_once_annealing(command, sig):
    """Runs the tool with a terminal for stderr, so that its progress shows when the first rung is done,
    then sends sig. Gives the process, its stdout, what the terminal showed, and the seconds to stop."""
    leader, follower = pty.openpty()
    process = subprocess.Popen([CLI, *map(str, command)], stdout=subprocess.PIPE, stderr=follower)
    os.close(follower)
    shown = b""
    try:
        deadline = time.monotonic() + 60
        while b"rung 1/" not in shown and time.monotonic() < deadline:
            shown += os.read(leader, 4096)
        sent = time.monotonic()
        process.send_signal(sig)
        out, _ = process.communicate(timeout=30)
        took = time.monotonic() - sent
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        process.kill()
        os.close(leader)
    return process, out.decode(), shown.decode(), took


@pytest.mark.parametrize("sig, code, name", [(signal.SIGINT, 130, "SIGINT"), (signal.SIGTERM, 143, "SIGTERM")])
def test_a_stopped_anneal_reports_what_it_found(tmp_path, sig, code, name):
    lattice, plot = tmp_path / "l.kvp", tmp_path / "trace.svg"
    assert run("gen", "planted", lattice, "--size", 48, "--seed", 3).returncode == 0
    text = lattice.read_text()
    process, out, shown, took = stop_once_annealing(
        ["solve", lattice, "--rungs", 1000000, "--json", "--trace", plot], sig)
    assert process.returncode == code and took < 5
    answer = json.loads(out)
    rungs = answer["rungs"]
    assert answer["interrupted"] is True and 1 <= rungs < 1000000
    # the progress line is ended before the message, which has a line of its own
    assert shown.endswith(f"\r\nkelvarin: interrupted by {name} after {rungs} of 1000000 rungs; "
                          "the best found so far is reported\r\n")
    assert answer["energy"] == pytest.approx(program_energy(text, answer["spins"]), abs=1e-9)
    root = ET.parse(plot).getroot()
    assert root.find(SVG + "title").text == f"Annealing {lattice} (interrupted after {rungs} of 1000000 rungs)"
    best = series_of(plot)["best energy"]
    assert len(best) == rungs and best[-1] == answer["energy"]


def test_a_stopped_anneal_in_text_says_so(write):
    process, out, shown, _ = stop_once_annealing(["solve", write(random_cut(2000, 8000, 5)), "--rungs", 1000000],
                                                 signal.SIGINT)
    lines = out.splitlines()
    assert process.returncode == 130 and "kelvarin: interrupted by SIGINT after " in shown
    assert [line.split()[0] for line in lines] == ["energy", "spins", "rungs", "updates", "interrupted", "seconds"]
    assert lines[-2] == "interrupted true" and len(lines[1].split()[1]) == 2000


def without_seconds(result):
    answer = json.loads(result.stdout)
    assert answer.pop("seconds") >= 0
    return answer


def weak_model(n=40, seed=3):
    """Gaussian couplings on a dense graph: a short anneal lands on many different energies."""
    rng = random.Random(seed)
    J = {(i, j): rng.gauss(0, 1) for i in range(n) for j in range(i + 1, n) if rng.random() < 0.3}
    h = {i: rng.gauss(0, 0.5) for i in range(n)}
    text = f"kvp 1\nspins {n}\n" + "".join(f"bias {i} {v!r}\n" for i, v in h.items())
    return text + "".join(f"factor {v!r} {i} {j}\n" for (i, j), v in J.items()), J, h


@pytest.mark.parametrize("method, extra, python", [
    ("anneal", ["--rungs", "6", "--sweeps", "1"], {"num_sweeps": 6}),
    ("anneal", ["--rungs", "6", "--sweeps", "1", "--rule", "metropolis"], {"num_sweeps": 6, "rule": "metropolis"}),
    ("tabu", ["--iterations", "30"], {"num_sweeps": 30, "method": "tabu"}),
])
def test_reads_are_those_of_a_python_sample_set_whatever_the_jobs(write, method, extra, python):
    text, J, h = weak_model()
    path = write(text)
    answers = [without_seconds(run("solve", path, "--method", method, "--reads", 12, "--jobs", jobs, "--seed", 5,
                                   "--json", *extra)) for jobs in (1, 2, 5)]
    assert answers[0] == answers[1] == answers[2]
    answer = answers[0]
    assert (answer["reads_done"], answer["reads_requested"]) == (12, 12) and "stopped" not in answer
    with Ising(J, h) as model:
        sample_set = model.sample(num_reads=12, seed=5, **python)
    assert [r["seed"] for r in answer["reads"]] == sample_set.seeds.tolist()
    assert [r["energy"] for r in answer["reads"]] == sample_set.energies.tolist()
    assert len(set(sample_set.energies.tolist())) > 1  # else order and ties would go untested
    best = sample_set.first
    assert (answer["energy"], answer["spins"], answer["seed"]) == (best.energy, best.sample.tolist(), best.seed)
    assert answer["best_read"] == int(numpy.argmin(sample_set.energies))


def spin_word(state):
    return "".join("+" if v > 0 else "-" for v in state)


@pytest.mark.parametrize("method, extra, python", [
    ("anneal", ["--rungs", "6", "--sweeps", "1"], {"num_sweeps": 6}),
    ("tabu", ["--iterations", "30"], {"num_sweeps": 30, "method": "tabu"}),
])
def test_reads_from_initial_states_are_those_of_a_python_sample_set(write, method, extra, python):
    text, J, h = weak_model()
    path = write(text)
    rng = random.Random(1)
    states = [[rng.choice((-1, 1)) for _ in range(40)] for _ in range(12)]
    # One state per read, in each form a line may take, among comments and blank lines.
    lines = (["# the starts", ""] + [" ".join(map(str, s)) for s in states[:5]] + ["  " + ", ".join(map(str, s))
             for s in states[5:9]] + [spin_word(states[9]), "spins " + spin_word(states[10]), "\t# one more",
                                      ",".join(f"{v:+d}" for v in states[11]) + "\r"])
    each = write("\n".join(lines), "each.txt")
    shared = write(spin_word(states[3]) + "\n", "shared.txt")
    for starts, initial_states in ((each, states), (shared, states[3])):
        answers = [without_seconds(run("solve", path, "--method", method, "--reads", 12, "--jobs", jobs, "--seed", 5,
                                       "--json", "--initial", starts, *extra)) for jobs in (1, 3, 1)]
        assert answers[0] == answers[1] == answers[2]  # the same seeds and starts, the same output
        answer = answers[0]
        with Ising(J, h) as model:
            sample_set = model.sample(num_reads=12, seed=5, initial_states=initial_states, **python)
            start_energies = model.energies(numpy.broadcast_to(initial_states, (12, 40)))
        assert [r["seed"] for r in answer["reads"]] == sample_set.seeds.tolist()
        assert [r["energy"] for r in answer["reads"]] == sample_set.energies.tolist()
        best = sample_set.first
        assert (answer["energy"], answer["spins"]) == (best.energy, best.sample.tolist())
        energies = numpy.array([r["energy"] for r in answer["reads"]])
        assert (energies <= start_energies).all()  # never above the start
        # Not the reads of their random starts.
        plain = without_seconds(run("solve", path, "--method", method, "--reads", 12, "--seed", 5, "--json", *extra))
        assert plain["reads"] != answer["reads"]


def test_initial_states_of_a_0_1_model_are_0_1_or_spins(write):
    path = write("0 1 -2\n1 2 1\n0 0 1\n2 2 0.5\n", "q.coo")
    # x = (1, 0, 1) is the spins + - +.
    answers = {form: without_seconds(run("solve", path, "--reads", 3, "--rungs", 2, "--sweeps", 1, "--json",
                                         "--initial", write(form + "\n", "s.txt"))) for form in ("1 0 1", "+-+")}
    assert answers["1 0 1"] == answers["+-+"]
    refused = run("solve", path, "--reads", 3, "--initial", write("1 -1 1\n", "s.txt"))
    assert (refused.returncode, refused.stderr) == (2, f"kelvarin: {refused.args[-1]}:1: variable 1 is `-1`; the "
                                                       f"variables of {path} take 0 or 1\n")


@pytest.mark.parametrize("text, reads, where, message", [
    ("1 1 -1\n", 2, ":1", "the state has 3 values; {model} has 6 variables"),
    ("# ok\n\n1 1 -1 1 -1 2\n", 2, ":3", "variable 5 is `2`; the variables of {model} take -1 or +1"),
    ("1 1 -1 1 -1 0\n", 2, ":1", "variable 5 is `0`; the variables of {model} take -1 or +1"),
    ("1,1,-1,,1,-1\n", 2, ":1", "variable 3 is empty; the variables of {model} take -1 or +1"),
    ("1 1 -1 1 -1 1,\n", 2, ":1", "the state has 7 values; {model} has 6 variables"),
    ("++-+\n", 2, ":1", "the state has 4 spins; {model} has 6"),
    ("++++++\n------\n", 3, "", "2 states for 3 reads; --initial takes one state for every read or one per read"),
    ("++++++\n\n------\n", 1, ":3",
     "a state beyond the 1 read asked for; --initial takes one state for every read or one per read"),
    ("# nothing\n\n", 2, "", "no state; --initial takes one state for every read or one per read"),
])
def test_initial_states_that_do_not_fit_are_refused_by_file_and_line(write, text, reads, where, message):
    model, starts = write(RING), write(text, "starts.txt")
    for method in ("anneal", "tabu"):
        result = run("solve", model, "--method", method, "--reads", reads, "--initial", starts)
        assert (result.returncode, result.stdout) == (2, "")
        assert result.stderr == f"kelvarin: {starts}{where}: " + message.format(model=model) + "\n"


def test_initial_states_cannot_start_a_program_with_ancillas(write):
    model = write("kvp 1\nspins 3\nfactor 1 0 1 2\n")
    result = run("solve", model, "--reads", 2, "--initial", write("+++\n", "s.txt"))
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (f"kelvarin: {model}: --initial cannot start it: lowering its products of three or more "
                             "spins adds ancilla spins, which a state does not give\n")


def test_a_target_reports_the_reads_up_to_the_first_that_meets_it(write):
    path = write(weak_model()[0])
    full = without_seconds(run("solve", path, "--reads", 40, "--rungs", 4, "--sweeps", 1, "--json"))
    energies = [r["energy"] for r in full["reads"]]
    # A target first met some way in, and met again later.
    target = sorted(energies)[3]
    first = next(r for r, e in enumerate(energies) if e <= target)
    assert 0 < first < 39
    stopped = [without_seconds(run("solve", path, "--reads", 40, "--rungs", 4, "--sweeps", 1, "--json", "--jobs",
                                   jobs, "--target", repr(target))) for jobs in (1, 3)]
    assert stopped[0] == stopped[1]
    assert stopped[0]["reads"] == full["reads"][:first + 1]
    assert (stopped[0]["reads_done"], stopped[0]["stopped"], stopped[0]["energy"]) == (first + 1, "target", target)
    text = run("solve", path, "--reads", 40, "--rungs", 4, "--sweeps", 1, "--target", repr(target)).stdout
    assert f"reads {first + 1} of 40\nstopped target\n" in text


def test_a_time_limit_alone_runs_the_portfolio_to_it(write):
    path = write(random_cut(300, 900, 4))
    started = time.monotonic()
    result = run("solve", path, "--time-limit", 0.5, "--json")
    assert result.returncode == 0, result.stderr
    assert time.monotonic() - started < 5
    out = json.loads(result.stdout)
    assert out["method"] == "portfolio" and out["stopped"] == "time limit"
    assert out["found_by"] in ("anneal", "tabu", "replicas", "popanneal") and out["found_at"] <= out["seconds"]
    assert len(out["spins"]) == 300 and out["generations"] >= 1


def test_a_time_limit_keeps_the_reads_that_ended(write):
    path = write(random_cut(3000, 9000, 2))
    args = ["--reads", 200, "--rungs", 40, "--sweeps", 4, "--json", "--jobs", 2]
    limited = without_seconds(run("solve", path, *args, "--time-limit", 0.3))
    done = limited["reads_done"]
    assert 0 < done < 200 and limited["stopped"] == "time limit"
    kept = [r["read"] for r in limited["reads"]]
    assert kept == sorted(set(kept)) and len(kept) == done
    # Each read is what it would be in a run without a limit.
    full = without_seconds(run("solve", path, "--reads", kept[-1] + 1, *args[2:]))
    assert [full["reads"][r] for r in kept] == limited["reads"]
    nothing = run("solve", path, "--reads", 3, "--time-limit", 0)
    assert (nothing.returncode, nothing.stderr) == (1, "kelvarin: no read finished within the time limit of 0 seconds\n")


@pytest.mark.parametrize("method", [["--rungs", 1000000], ["--method", "tabu", "--iterations", 4000000000]])
def test_a_time_limit_stops_the_reads_running(write, method):
    # Each read would take minutes: the limit cuts them, between two steps.
    path = write(random_cut(2000, 8000, 3))
    started = time.monotonic()
    result = run("solve", path, "--reads", 4, "--jobs", 2, "--time-limit", 0.5, *method)
    assert time.monotonic() - started < 5
    assert (result.returncode, result.stderr) == (1, "kelvarin: no read finished within the time limit of 0.5 "
                                                     "seconds\n")


def test_the_default_ladder_follows_the_coefficients(write):
    from kelvarin import default_beta_range
    text, J, h = weak_model(12, 8)
    answers = []
    for scale in (1, 8):
        scaled = {k: v * scale for k, v in J.items()}, {k: v * scale for k, v in h.items()}
        path = write(f"kvp 1\nspins 12\n" + "".join(f"bias {i} {v!r}\n" for i, v in scaled[1].items())
                     + "".join(f"factor {v!r} {i} {j}\n" for (i, j), v in scaled[0].items()), f"s{scale}.kvp")
        answer = without_seconds(run("solve", path, "--seed", 3, "--json"))
        with Ising(*scaled, seed=3) as model:
            lo, hi = default_beta_range(model)
            assert answer["energy"] == model.anneal(32, 16, lo, hi) and answer["spins"] == model.spins
        answers.append(answer)
    # Scaling by a power of two scales every beta * energy change exactly: the same walk.
    assert answers[0]["spins"] == answers[1]["spins"] and answers[1]["energy"] == 8 * answers[0]["energy"]


def test_a_signal_stops_the_reads_and_keeps_those_done(write):
    path = write(random_cut(500, 1500, 4))
    process = subprocess.Popen([CLI, "solve", str(path), "--reads", "1000000", "--jobs", "2", "--json"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(2)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    answer = json.loads(out)
    done = answer["reads_done"]
    assert process.returncode == 130 and answer["stopped"] == "signal" and 0 < done < 1000000
    assert err == f"kelvarin: interrupted by SIGINT after {done} of 1000000 reads; the best found so far is reported\n"
    kept = [r["read"] for r in answer["reads"]]
    assert kept == sorted(set(kept)) and len(kept) == done
    assert answer["energy"] == min(r["energy"] for r in answer["reads"])


@pytest.mark.parametrize("method, unit", [
    (["--method", "tabu", "--iterations", 4000000000], "iterations"),
    (["--method", "popanneal", "--population", 300, "--steps", 1000000, "--sweeps", 10], "steps"),
    (["--method", "tabu", "--reads", 4, "--jobs", 2, "--iterations", 4000000000], "reads"),
])
def test_a_signal_stops_every_long_method_at_its_next_step(write, method, unit):
    text = random_cut(2000, 8000, 4)
    process = subprocess.Popen([CLI, "solve", str(write(text)), "--json", *map(str, method)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(1.5)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        process.kill()
    assert process.returncode == 130 and took < 2, (err, took)
    answer = json.loads(out)
    if unit == "reads":
        # Each read would take minutes, so none ended: nothing to report, and it says so.
        assert (answer["reads_done"], answer["stopped"]) == (0, "signal")
        assert err == "kelvarin: interrupted by SIGINT before any of 4 reads ended; there is nothing to report\n"
        return
    assert answer["interrupted"] is True
    assert answer["energy"] == pytest.approx(program_energy(text, answer["spins"]), abs=1e-9)
    done = answer["iterations"] if unit == "iterations" else None
    assert re.fullmatch(rf"kelvarin: interrupted by SIGINT after (\d+) of \d+ {unit}; the best found so far is "
                        r"reported\n", err), err
    if done is not None:
        assert err.startswith(f"kelvarin: interrupted by SIGINT after {done} of 4000000000 iterations")
