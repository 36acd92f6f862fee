import importlib.util
import itertools
import math
import os
import shutil
import struct
import pathlib
import subprocess
import sys
import sysconfig

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]


def pytest_addoption(parser):
    parser.addoption("--installed", action="store_true",
                     help="test the kelvarin package and command installed for this interpreter, not the source tree's")


def pytest_configure(config):
    if not config.getoption("installed"):
        sys.path.insert(0, str(SOURCE / "python"))
        return
    # The installed copy alone: its own library and its own command.
    for name in ("KELVARIN_LIBRARY", "KELVARIN_CLI"):
        if name in os.environ:
            raise pytest.UsageError(f"--installed tests the package's own files; unset {name}")
    command = shutil.which("kelvarin", path=sysconfig.get_path("scripts"))
    if command is None:
        raise pytest.UsageError(f"--installed: no kelvarin command in {sysconfig.get_path('scripts')}")
    # The CLI tests run the tool bundled in the installed package directly:
    # the command is that same file behind a Python start-up (test_install
    # proves it), which would only slow every call down.
    found = importlib.util.find_spec("kelvarin")
    os.environ["KELVARIN_CLI"] = str(pathlib.Path(found.origin).parent / "bin" / "kelvarin")


def brute_energy(n, h, J, spins):
    """E(s) = -sum h_i s_i - sum J_ij s_i s_j, straight from the definition."""
    e = -sum(h.get(i, 0.0) * spins[i] for i in range(n))
    return e - sum(w * spins[i] * spins[j] for (i, j), w in J.items())


def brute_ground(n, h, J):
    return min(brute_energy(n, h, J, s) for s in itertools.product((-1, 1), repeat=n))


def brute_log_z(n, h, J, beta):
    return math.log(sum(math.exp(-beta * brute_energy(n, h, J, s)) for s in itertools.product((-1, 1), repeat=n)))


@pytest.fixture
def frustrated():
    """Six spins with mixed-sign couplings and biases: a unique answer to check against."""
    h = {0: 0.25, 3: -0.5, 5: 0.125}
    J = {(0, 1): 1.0, (1, 2): -0.75, (2, 0): 0.5, (2, 3): 1.25, (3, 4): -1.0, (4, 5): 0.5, (5, 0): -0.25,
         (1, 4): 0.375}
    return 6, h, J


def _varint(v):
    out = bytearray()
    while True:
        byte, v = v & 0x7F, v >> 7
        out.append(byte | (0x80 if v else 0))
        if not v:
            return bytes(out)


def _field(number, payload):
    """A length-delimited protobuf field."""
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def ommx_variable(id_, kind, name):
    return _field(2, _varint(1 << 3) + _varint(id_) + _varint(2 << 3) + _varint(kind) + _field(4, name.encode()))


def ommx_instance(variables, rows, columns, values, sense=None):
    quadratic = (_field(1, b"".join(map(_varint, rows))) + _field(2, b"".join(map(_varint, columns)))
                 + _field(3, b"".join(struct.pack("<d", v) for v in values)))
    data = b"".join(variables) + _field(3, _field(3, quadratic))
    return data + (_varint(5 << 3) + _varint(sense) if sense is not None else b"")



@pytest.fixture
def protoc_encode():
    """Encodes an ommx.v1.Instance from protobuf text with the system's protoc,
    an encoder independent of the library."""
    protoc = shutil.which("protoc")
    if protoc is None:
        pytest.skip("needs protoc")
    proto_dir = SOURCE / "tests" / "ommx"

    def encode(text):
        return subprocess.run([protoc, "--encode=ommx.v1.Instance", f"-I{proto_dir}", str(proto_dir / "ommx.proto")],
                              input=text.encode(), capture_output=True, check=True).stdout
    return encode
