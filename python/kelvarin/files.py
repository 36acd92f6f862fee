"""Problem files: reading them into an Ising model and writing one out.

The library reads and writes every format (the tool uses the same reader
and writer, so both give the same model bit for bit). The format is told by
the extension (a final .gz set aside), or by the first bytes of a file
whose name gives none (kvp text or an OMMX instance), or given as format=:

  kvp   .kvp    kvp program text; only factors of one or two spins (an Ising
                model has no products of more). The annotations
                `observe constant=C`, `observe vartype=BINARY` and
                `observe sense=maximise` give ising.offset, ising.vartype and
                ising.sense; the writer adds them when they say something.
  ommx  .ommx   an OMMX instance's binary quadratic objective; ising.sense is
                "maximise" for a maximising one. An instance with
                constraints is refused unless drop_constraints=True.
  gset  .gset .rudy
                a max-cut graph: `n m`, then m lines `i j w` (1-based, i != j).
                Edge weight w becomes J_ij = -w/2 (summed over repeated
                edges) and ising.offset = -(sum of w)/2, so that
                energy + offset = -cut; ising.sense is "maximise" and a
                sample set's objectives are the cuts.
  qubo  .qubo   qbsolv QUBO text: `c` comment lines, one `p qubo 0 maxnodes
                nnodes ncouplers` line, then 0-based `i j v` lines, nnodes
                of them with i == j and ncouplers with i != j; energy
                sum v x_i x_j over the lines.
  coo   .coo    COO text: `i j bias` lines (0-based) and an optional
                `# vartype=SPIN` or `# vartype=BINARY` line before them
                (without one the file is BINARY, a QUBO). SPIN: energy
                sum_{i==j} bias s_i + sum_{i!=j} bias s_i s_j; BINARY: as qubo.
  mtx   .mtx    MatrixMarket coordinate matrix (real, integer or pattern,
                general or symmetric) holding a QUBO matrix Q, energy x^T Q x:
                a symmetric file's entry below the diagonal stands for Q_ij
                and Q_ji both.

A QUBO (qubo, BINARY coo, mtx, ommx) becomes an Ising model under
x = (1 + s) / 2 with ising.vartype "BINARY", so that energy + offset is the
QUBO's energy and sample sets hold 0/1 values. The qubo, coo and mtx files
keep a constant in a comment, `c constant=C`, `# constant=C` or
`% constant=C`. Every writer keeps the spin count, every bias and coupling
and the offset exactly: reading what it wrote gives the same model bit for
bit, and a QUBO file read and written back is the file it was (up to the
order of its lines and pairs summed). A model a format cannot hold is
refused with the reason (a gset graph has no biases and no constant other
than -(sum of w)/2).

A file whose bytes are gzip-compressed is read decompressed, up to 16 MiB
plus 128 times its compressed size. A name ending in .gz is written
compressed. A bad line is refused as "PATH:LINE: reason", quoting at most
60 characters of the input with control characters escaped; a declared size
above 2^20 spins must be backed by one byte of the file per spin.
"""

import ctypes
import gzip
import os
import re
import stat
import tempfile
import zlib

from ._handle import beta_value, u64
from ._native import KelvarinError, lib, read_bytes
from .ising import Ising

try:
    import numpy
except ImportError:
    numpy = None

FORMATS = ("kvp", "ommx", "gset", "qubo", "coo", "mtx")
_READ_DROP_CONSTRAINTS = 1
_LINE = re.compile(r"line ([0-9]+): (.*)\Z", re.S)


def _bytes_pointer(data):
    """A pointer to the bytes of data, without a copy."""
    return ctypes.cast(ctypes.c_char_p(data), ctypes.POINTER(ctypes.c_uint8))


def format_of(path, format=None, head=b""):
    """The format named, or the one the library tells from the path's name
    (a final .gz set aside) and, for a name without a known extension, from
    the file's first bytes (head)."""
    if format is not None:
        if format not in FORMATS:
            raise KelvarinError(f"unknown format {format!r}; use one of {', '.join(FORMATS)}")
        return format
    name = os.fsencode(path)
    try:
        return FORMATS[lib.kv_format_guess(_bytes_pointer(name), len(name), _bytes_pointer(head), len(head))]
    except KelvarinError as e:
        raise KelvarinError(f"{os.fspath(path)}: {e.message}") from None


def gunzip_limit(compressed):
    """How far a compressed file may expand: 16 MiB plus 128 times its size,
    as the tool allows."""
    return (16 << 20) + 128 * compressed


def _gunzip(name, data):
    """The bytes of a gzip stream (one member or several), bounded."""
    limit = gunzip_limit(len(data))
    out, rest = [], data
    size = 0
    try:
        while rest:
            stream = zlib.decompressobj(16 + zlib.MAX_WBITS)
            while True:
                chunk = stream.decompress(rest, 1 << 20)
                rest = stream.unconsumed_tail
                size += len(chunk)
                if size > limit:
                    raise KelvarinError(f"cannot read {name}: it expands beyond {limit} bytes (16 MiB plus 128 times "
                                        "its compressed size); decompress it first if that is intended")
                out.append(chunk)
                if stream.eof or not rest:
                    break
            if not stream.eof:
                raise KelvarinError(f"cannot read {name}: the compressed stream ends early")
            rest = stream.unused_data
    except zlib.error as e:
        raise KelvarinError(f"cannot read {name}: the compressed stream is damaged ({e})") from None
    return b"".join(out)


def _located(name, e):
    found = _LINE.match(e.message)
    return KelvarinError(f"{name}:{found[1]}: {found[2]}" if found else f"{name}: {e.message}")


_CHUNK = 1 << 20


def read(path, format=None, seed=0, beta=1.0, drop_constraints=False):
    """The Ising model in the file at path, read by the library (see the
    module's text for the formats and how each maps to spins), with the
    file's terms: energy + offset is the file's own energy, vartype says
    whether its variables are spins or 0/1, sense whether it maximises. A bad
    line is refused as "PATH:LINE: reason".

    A plain file is fed to the library a megabyte at a time, so that its
    bytes are not all held at once; a compressed one is decompressed first."""
    name = os.fspath(path)
    seed, beta = u64(seed, "seed"), beta_value(beta)
    flags = _READ_DROP_CONSTRAINTS if drop_constraints else 0
    with open(name, "rb") as f:
        head = f.read(_CHUNK)
        info = os.fstat(f.fileno())
        if head[:2] == b"\x1f\x8b" or not stat.S_ISREG(info.st_mode):
            data = head + f.read()
            if data[:2] == b"\x1f\x8b":
                data = _gunzip(name, data)
            kind = format_of(name, format, data[:4096])
            try:
                pointer = lib.kv_read(_bytes_pointer(data), len(data), FORMATS.index(kind), flags, seed, beta)
            except KelvarinError as e:
                raise _located(name, e) from None
            return Ising._adopt(pointer)
        kind = format_of(name, format, head[:4096])
        try:
            reader = lib.kv_reader_new(FORMATS.index(kind), flags, max(info.st_size, len(head)))
            try:
                chunk = head
                while chunk:
                    lib.kv_reader_feed(reader, _bytes_pointer(chunk), len(chunk))
                    chunk = f.read(_CHUNK)
            except BaseException:
                lib.kv_reader_free(reader)
                raise
            pointer = lib.kv_reader_finish(reader, seed, beta)
        except KelvarinError as e:
            raise _located(name, e) from None
    return Ising._adopt(pointer)


def dumps(ising, format):
    """The bytes of the model in format, as the library writes them."""
    if format not in FORMATS:
        raise KelvarinError(f"unknown format {format!r}; use one of {', '.join(FORMATS)}")
    return read_bytes(lib.kv_write, ising.ptr, FORMATS.index(format))


def _target(name):
    """Where a symbolic link at name leads, link by link, whether or not its
    last target exists yet (as the tool follows it); name when it is no link."""
    path = name
    for _ in range(40):
        if not os.path.islink(path):
            return path
        link = os.readlink(path)
        path = link if os.path.isabs(link) else os.path.join(os.path.dirname(path), link)
    raise KelvarinError(f"cannot write {name}: too many levels of symbolic links")


def _replace(name, content):
    """Replaces the file name by content through a temporary file in the
    same directory, written whole, flushed to disk and renamed over it, so
    that name holds either its old content or the new one; a symbolic link
    keeps pointing where it did and its target gets the content."""
    path = _target(name)
    if os.path.exists(path) and not os.path.isfile(path):
        if os.path.isdir(path):
            raise KelvarinError(f"cannot write {name}: it is a directory")
        with open(path, "wb") as f:  # a device or a pipe is written in place
            f.write(content)
        return
    directory = os.path.dirname(path) or "."
    try:
        mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        mask = os.umask(0)
        os.umask(mask)
        mode = 0o666 & ~mask
    try:
        fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(path)[:200] + ".", dir=directory)
    except OSError as e:
        raise KelvarinError(f"cannot write {name}: {e.strerror}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            os.fchmod(f.fileno(), mode)
            f.write(content)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException as e:
        try:
            os.unlink(temp)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise KelvarinError(f"cannot write {name}: {e.strerror or e}") from None
        raise


def write(ising, path, format=None):
    """Writes the model with its terms to path in the format named or told
    by the extension (.gz: compressed). Reading the file back gives the same
    model bit for bit; a model the format cannot hold is refused with the
    reason, and nothing is written. The file is replaced whole or not at
    all: written to a temporary file beside it, checked, flushed and
    renamed."""
    name = os.fspath(path)
    base = os.path.basename(name)
    if base.lower().endswith(".gz"):
        base = base[:-3]
    # A name without an extension gets kvp text, as the tool writes it.
    kind = format_of(name, format) if format is not None or "." in base.lstrip(".") else "kvp"
    try:
        content = dumps(ising, kind)
    except KelvarinError as e:
        raise KelvarinError(f"{name}: {e.message}") from None
    if name.lower().endswith(".gz"):
        content = gzip.compress(content, mtime=0)
    _replace(name, content)


def cut_value(ising, spins):
    """The cut of spins on a graph read from a gset file: the sum of -2 J
    (the edge weights w) over the couplings whose two spins differ, added
    in the order the couplings are stored (as the tool adds them). Equal to
    -(energy + offset) of those spins, up to rounding."""
    if numpy is None:
        raise KelvarinError("cut_value needs NumPy")
    _, _, _, i, j, J = ising._model_columns()
    s = numpy.asarray(spins)
    if s.shape != (ising.n,):
        raise KelvarinError(f"spins must be {ising.n} values, each -1 or +1")
    cut = s[i] != s[j]
    with numpy.errstate(over="ignore"):
        return float(numpy.cumsum(numpy.concatenate([[0.0], -2.0 * J[cut]]))[-1])
