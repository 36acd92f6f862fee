"""The package as pip installs it: its version, its own library, and the
kelvarin command that runs the tool bundled inside it."""

import importlib.metadata
import os
import shutil
import pathlib
import re
import subprocess
import sysconfig
import sys

import pytest

import kelvarin
from kelvarin import _cli, _native

SOURCE = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = pathlib.Path(kelvarin.__file__).resolve().parent


@pytest.fixture
def installed(request):
    if not request.config.getoption("installed"):
        pytest.skip("tests the installed package (pytest --installed)")


def header_version():
    text = (SOURCE / "include" / "kelvarin.h").read_text()
    return ".".join(re.search(rf"^#define KV_VERSION_{part} (\d+)", text, re.MULTILINE).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


def test_the_version_is_the_headers():
    assert kelvarin.__version__ == header_version()


def test_the_installed_copy_carries_its_own_library(installed):
    assert PACKAGE != SOURCE / "python" / "kelvarin"
    assert pathlib.Path(_native.library_path) == PACKAGE / "libkelvarin.so"
    assert importlib.metadata.version("kelvarin") == header_version()


def test_it_imports_from_anywhere_without_the_environment(installed, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KELVARIN_", "PYTHON"))}
    done = subprocess.run([sys.executable, "-c", "import kelvarin; print(kelvarin.__version__, kelvarin.__file__)"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, check=True)
    version, where = done.stdout.split()
    assert version == header_version() and pathlib.Path(where).resolve().parent == PACKAGE


def test_the_command_is_the_bundled_tool(installed, tmp_path):
    command = shutil.which("kelvarin", path=sysconfig.get_path("scripts"))
    bundled = PACKAGE / "bin" / "kelvarin"
    assert pathlib.Path(os.environ["KELVARIN_CLI"]) == bundled
    assert _cli.tool_path() == bundled
    for argv in (["--version"], ["solve", str(tmp_path / "missing.kvp")], ["nonsense"]):
        through = subprocess.run([command, *argv], capture_output=True, text=True)
        direct = subprocess.run([str(bundled), *argv], capture_output=True, text=True)
        assert (through.returncode, through.stdout, through.stderr) == \
            (direct.returncode, direct.stdout, direct.stderr), argv
    assert subprocess.run([command, "--version"], capture_output=True, text=True).stdout \
        .startswith(f"kelvarin {header_version()} (sweep kernels: ")


ECHO = """#!/bin/sh
for a in "$@"; do printf '[%s]' "$a"; done
exit 7
"""


@pytest.mark.parametrize("argv, printed", [
    ([], ""),
    (["solve", "a b.kvp", "--json"], "[solve][a b.kvp][--json]"),
    (["--beta=0.5", "", "ünï"], "[--beta=0.5][][ünï]"),
])
def test_the_command_passes_every_argument_and_the_exit_status(tmp_path, argv, printed):
    tool = tmp_path / "tool"
    tool.write_text(ECHO)
    tool.chmod(0o755)
    script = f"import sys; from kelvarin import _cli; _cli.tool_path = lambda: {str(tool)!r}; sys.exit(_cli.main())"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE.parent), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", script, *argv], env=env, capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (7, printed)


def test_a_missing_tool_is_named(monkeypatch, capsys):
    monkeypatch.setattr(_cli, "tool_path", lambda: None)
    assert _cli.main() == 127
    assert "the tool is missing" in capsys.readouterr().err
