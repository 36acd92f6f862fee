"""The tool's drawings, read back as geometry and rendered to PNG."""

import itertools
import json
import math
import os
import pathlib
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

_DEFAULT = pathlib.Path(__file__).resolve().parents[2] / "build" / "tools" / "kelvarin"
CLI = str(pathlib.Path(os.environ.get("KELVARIN_CLI", str(_DEFAULT))).resolve())
pytestmark = pytest.mark.skipif(not pathlib.Path(CLI).is_file(), reason="the kelvarin tool is not built")

SVG = "{http://www.w3.org/2000/svg}"
# Wider than the average glyph of DejaVu Sans, so that two labels counted as
# clear of each other are clear on the page.
CHAR_WIDTH = 0.6


FACTORS = [(1, 0, 1), (-0.75, 1, 2), (0.5, 2, 0), (1.25, 2, 3), (-1, 3, 4), (0.375, 1, 4)]
BIASES = [(0, 0.25), (3, -0.5)]


def frustrated(scale=1.0):
    """Five spins with mixed couplings, every weight multiplied by scale."""
    return ("kvp 1\nspins 5\n" + "".join(f"factor {w * scale!r} {i} {j}\n" for w, i, j in FACTORS)
            + "".join(f"bias {i} {h * scale!r}\n" for i, h in BIASES))


def levels_of_frustrated():
    """The distinct energies of frustrated(1), in units of its scale."""
    return {-sum(w * s[i] * s[j] for w, i, j in FACTORS) - sum(h * s[i] for i, h in BIASES)
            for s in itertools.product((-1, 1), repeat=5)}


def run(*args):
    result = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=60)
    # certify exits 1 when the certificate does not pass; its plot is drawn either way.
    assert result.returncode in ((0, 1) if args[0] == "certify" else (0,)), result.stderr
    return result


@pytest.fixture
def model(tmp_path):
    def write(text, name="model.kvp"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path
    return write


@pytest.fixture
def render(tmp_path):
    """Renders an SVG file to PNG and checks that the PNG has the drawing's size."""
    rsvg = shutil.which("rsvg-convert")
    if rsvg is None:
        pytest.skip("needs rsvg-convert (librsvg2-bin)")

    def render(svg):
        png = tmp_path / (svg.stem + ".png")
        result = subprocess.run([rsvg, str(svg), "-o", str(png)], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0 and result.stderr == "", result.stderr
        data = png.read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        root = ET.parse(svg).getroot()
        width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
        assert (width, height) == (round(float(root.get("width"))), round(float(root.get("height"))))
        return png
    return render


def numbers(text):
    return [float(v) for v in text.split()] if text else []


def text_of(element):
    return "".join(element.itertext())


def text_box(element, default_size):
    """(left, top, right, bottom) of a text element, estimated from its font size and length."""
    size = float(element.get("font-size", default_size))
    x, y = float(element.get("x")), float(element.get("y"))
    width = CHAR_WIDTH * size * len(text_of(element))
    shift = {"start": 0.0, "middle": 0.5, "end": 1.0}[element.get("text-anchor", "start")]
    left, right, top, bottom = x - shift * width, x + (1 - shift) * width, y - 0.8 * size, y + 0.2 * size
    transform = element.get("transform")
    if transform:
        # a y label, turned a quarter to the left about its anchor
        cx, cy = map(float, re.fullmatch(r"rotate\(-90 ([-\d.]+) ([-\d.]+)\)", transform).groups())
        left, right, top, bottom = cx + top - cy, cx + bottom - cy, cy - (right - cx), cy - (left - cx)
    return left, top, right, bottom


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def check_text_is_clear(root):
    """No two text boxes overlap and every one is inside the page."""
    size = float(root.get("font-size"))
    width, height = float(root.get("width")), float(root.get("height"))
    boxes = [(text_of(t), text_box(t, size)) for t in root.iter(SVG + "text")]
    assert boxes
    for name, box in boxes:
        assert 0 <= box[0] and box[2] <= width and 0 <= box[1] and box[3] <= height, (name, box)
    for i, (a, box_a) in enumerate(boxes):
        for b, box_b in boxes[i + 1:]:
            assert not overlap(box_a, box_b), (a, box_a, b, box_b)


def check_round(values):
    """Evenly spaced multiples of a step that is 1, 2 or 5 times a power of ten."""
    assert len(values) >= 2
    step = values[1] - values[0]
    assert step > 0
    mantissa = step / 10 ** math.floor(math.log10(step) + 1e-9)
    assert any(math.isclose(mantissa, m, rel_tol=1e-9) for m in (1, 2, 5)), values
    for k, v in enumerate(values):
        assert math.isclose(v, values[0] + k * step, rel_tol=1e-9, abs_tol=step * 1e-9), values
        assert math.isclose(v / step, round(v / step), abs_tol=1e-6), values
    return step


def scale_of(ticks, axis):
    """The data-to-page map an axis's tick marks and labels define, checked to be affine."""
    marks = [float(line.get("x1" if axis == "x" else "y1")) for line in ticks.iter(SVG + "line")]
    labels = [text_of(t) for t in ticks.iter(SVG + "text")]
    # plain decimals, as many on every label of an axis
    assert all(re.fullmatch(r"-?\d+(\.\d+)?", label) for label in labels), labels
    assert len({len(label.partition(".")[2]) for label in labels}) == 1, labels
    values = [float(label) for label in labels]
    assert len(marks) == len(values)
    check_round(values)
    slope = (marks[-1] - marks[0]) / (values[-1] - values[0])
    for v, m in zip(values, marks):
        assert marks[0] + (v - values[0]) * slope == pytest.approx(m, abs=0.02)
    return values, lambda v: marks[0] + (v - values[0]) * slope


def check_panel(panel):
    """Ticks at round values cover the data, and every mark sits where its ticks say."""
    x_ticks, (x_of) = scale_of(panel.find(SVG + "g[@class='x-ticks']"), "x")
    y_ticks, (y_of) = scale_of(panel.find(SVG + "g[@class='y-ticks']"), "y")
    frame = panel.find(SVG + "rect[@class='frame']")
    left, top = float(frame.get("x")), float(frame.get("y"))
    right, bottom = left + float(frame.get("width")), top + float(frame.get("height"))

    def inside(x, y):
        return left - 0.01 <= x <= right + 0.01 and top - 0.01 <= y <= bottom + 0.01

    series = [e for e in panel.iter() if e.get("class") == "series"]
    assert series
    for s in series:
        xs, ys = numbers(s.get("data-x")), numbers(s.get("data-y"))
        points = [(x, y) for x, y in zip(xs, ys) if math.isfinite(x) and math.isfinite(y)]
        assert points
        assert x_ticks[0] <= min(x for x, _ in points) and max(x for x, _ in points) <= x_ticks[-1]
        assert y_ticks[0] <= min(y for _, y in points) and max(y for _, y in points) <= y_ticks[-1]
        if s.tag == SVG + "polyline":
            drawn = [tuple(map(float, p.split(","))) for p in s.get("points").split()]
            assert drawn == [pytest.approx((x_of(x), y_of(y)), abs=0.02) for x, y in points]
            assert all(inside(x, y) for x, y in drawn)
        elif s.tag == SVG + "g":
            rects = list(s.iter(SVG + "rect"))
            assert len(rects) == len(points)
            for rect, (x, y) in zip(rects, points):
                x0, y0 = float(rect.get("x")), float(rect.get("y"))
                x1, y1 = x0 + float(rect.get("width")), y0 + float(rect.get("height"))
                assert (x0 + x1) / 2 == pytest.approx(x_of(x), abs=0.02)
                assert (y0, y1) == pytest.approx((y_of(y), y_of(0)), abs=0.02)
                assert inside(x0, y0) and inside(x1, y1)
            # bars of one series stand apart
            edges = sorted((float(r.get("x")), float(r.get("x")) + float(r.get("width"))) for r in rects)
            assert all(a[1] < b[0] for a, b in zip(edges, edges[1:]))
    return series


def check_plot(path, render):
    render(path)
    root = ET.parse(path).getroot()
    assert root.tag == SVG + "svg"
    check_text_is_clear(root)
    panels = [g for g in root.iter(SVG + "g") if g.get("class") == "panel"]
    assert panels
    return root, [check_panel(p) for p in panels]


@pytest.mark.parametrize("scale", [1e-3, 1.0, 37.0, 1e4])
def test_trace_has_round_ticks_and_clear_text(model, tmp_path, render, scale):
    path, svg = model(frustrated(scale)), tmp_path / "trace.svg"
    run("solve", path, "--rungs", 12, "--sweeps", 2, "--trace", svg)
    root, [series] = check_plot(svg, render)
    assert [s.get("data-name") for s in series] == ["best energy", "exact ground energy"]


@pytest.mark.parametrize("text, args", [
    ("kvp 1\nspins 1\nbias 0 2\n", ["--rungs", 2]),     # every point on the ground energy: a range of width zero
    (frustrated(), ["--rungs", 3000, "--sweeps", 1]),  # a long trace
])
def test_trace_of_a_flat_and_of_a_long_run(model, tmp_path, render, text, args):
    svg = tmp_path / "trace.svg"
    run("solve", model(text), *args, "--trace", svg)
    check_plot(svg, render)


FRUSTRATED_LEVELS = sorted(levels_of_frustrated())


@pytest.mark.parametrize("text, beta, levels", [
    (frustrated(), 0.5, FRUSTRATED_LEVELS),
    (frustrated(1e-3), 100.0, [e * 1e-3 for e in FRUSTRATED_LEVELS]),  # sums that make one level round apart
    (frustrated(1e4), 1e-4, [e * 1e4 for e in FRUSTRATED_LEVELS]),
    # two levels, both likely: the bars must still stand on zero and fit between the outer ticks
    ("kvp 1\nspins 2\nfactor 0.5 0 1\n", 1.0, [-0.5, 0.5]),
])
def test_certificate_plot_has_round_ticks_clear_text_and_bars(model, tmp_path, render, text, beta, levels):
    svg = tmp_path / "cert.svg"
    cert = json.loads(run("certify", model(text), "--beta", beta, "--draws", 300, "--plot", svg, "--json").stdout)
    root, series = check_plot(svg, render)
    assert [[s.get("data-name") for s in panel] for panel in series] == [
        ["energy"], ["magnetization"], ["exact", "empirical"]]
    assert [s.tag for s in series[2]] == [SVG + "g"] * 2
    exact, empirical = (numbers(s.get("data-y")) for s in series[2])
    assert sum(exact) == pytest.approx(1.0) and sum(empirical) == pytest.approx(1.0)
    # one bar per energy level, however rounding splits the sums that make a level
    assert numbers(series[2][0].get("data-x")) == pytest.approx(levels, rel=1e-9)
    assert numbers(series[2][1].get("data-x")) == numbers(series[2][0].get("data-x"))
    assert cert["tv"] is not None


def test_certificate_plot_of_a_wide_model_has_no_distribution(tmp_path, render):
    lattice, svg = tmp_path / "l.kvp", tmp_path / "l.svg"
    run("gen", "lattice", lattice, "--size", 5)
    run("certify", lattice, "--beta", 0.3, "--draws", 64, "--plot", svg)
    root, series = check_plot(svg, render)
    assert [[s.get("data-name") for s in panel] for panel in series] == [["energy"], ["magnetization"]]


@pytest.mark.parametrize("draws, burn_in, name", [
    (2000, 100, "model.kvp"),
    (16, 0, "model.kvp"),  # too short to trust: the verdict is inconclusive
    (300, 100, "a_directory_with_a_long_name/" * 4 + "a_model_whose_name_is_long_as_well.kvp"),
])
def test_certificate_title_carries_verdict_beta_and_effective_beta(model, tmp_path, render, draws, burn_in, name):
    path, svg = model(frustrated(), name=name), tmp_path / "cert.svg"
    cert = json.loads(run("certify", path, "--beta", 0.5, "--draws", draws, "--burn-in", burn_in, "--plot", svg,
                          "--json").stdout)
    check_plot(svg, render)
    root = ET.parse(svg).getroot()
    verdict = "passed" if cert["passed"] else "inconclusive" if cert["inconclusive"] else "failed"
    words = f"{verdict}, β = 0.5, β_eff = {cert['beta_eff']:.3g}"
    assert root.find(SVG + "title").text == f"Certification of {path}: {words}"
    [heading] = [t for t in root.iter(SVG + "text") if t.get("class") == "heading"]
    # shortened to fit the page, the file's name and the verdict stay in view
    assert text_of(heading).endswith(f"{path.name}: {words}")
    if draws == 16:
        assert not cert["passed"]


def test_certificate_title_spells_an_undefined_effective_beta_as_the_report_does(model, tmp_path, render):
    # Without couplings or biases every energy is 0, and no effective beta can be fitted.
    path, svg = model("kvp 1\nspins 3\n"), tmp_path / "cert.svg"
    report = run("certify", path, "--beta", 0.5, "--draws", 300, "--plot", svg).stdout
    assert "beta_eff NaN" in report
    check_plot(svg, render)
    title = ET.parse(svg).getroot().find(SVG + "title").text
    assert title.endswith(", β = 0.5, β_eff = NaN"), title


def test_long_traces_are_drawn_thin(model, tmp_path):
    path = model(frustrated())
    widths = {}
    for draws in (20, 2000):
        svg = tmp_path / f"cert{draws}.svg"
        run("certify", path, "--draws", draws, "--plot", svg)
        root = ET.parse(svg).getroot()
        widths[draws] = {p.get("data-name"): float(p.get("stroke-width")) for p in root.iter(SVG + "polyline")}
    assert set(widths[2000]) == {"energy", "magnetization"}
    for name in widths[2000]:
        assert widths[2000][name] < 1 < widths[20][name]
