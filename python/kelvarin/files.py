"""Model files: reading them into an Ising model and writing one out.

Formats, told from the extension or given as format=:

  kvp   .kvp    kvp program text; only factors of one or two spins (an Ising
                model has no products of more), stages and colours ignored.
                The annotation `observe constant=C` (what the tool writes
                for a model with a constant) becomes ising.offset.
  ommx  .ommx   an OMMX instance; its constant becomes ising.offset and an
                instance with constraints is refused unless
                drop_constraints=True.
  gset  .gset .rudy
                a max-cut graph: `n m`, then m lines `i j w` (1-based, i != j).
                Edge weight w becomes J_ij = -w/2 (summed over repeated
                edges) and ising.offset = -(sum of w)/2, so that
                energy + offset = -cut for the spins' two sides: the ground
                state is a maximum cut. cut_value gives the cut of spins.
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

A QUBO (qubo, BINARY coo, mtx) becomes an Ising model as Ising.from_qubo
converts it, entry by entry in file order: x = (1 + s) / 2, and
energy + offset is the QUBO's energy. The qubo, coo and mtx writers record a
non-zero offset in a comment, `c constant=C`, `# constant=C` or
`% constant=C`, which their readers take back; other comments are skipped.

Every reader refuses the first bad line as "PATH:LINE: reason" and returns
nothing. Numbers are plain decimal: indices digits only, values
[+-]digits[.digits][e[+-]digits], finite. The tool reads the same formats
with the same mapping, so both give the same biases and couplings bit for bit.
"""

import math
import os
import re
import struct

from ._native import KelvarinError
from .ising import Ising, _checked_model, _qubo_columns

try:
    import numpy
except ImportError:
    numpy = None

EXTENSIONS = {".kvp": "kvp", ".ommx": "ommx", ".gset": "gset", ".rudy": "gset", ".qubo": "qubo", ".coo": "coo",
              ".mtx": "mtx"}
FORMATS = ("kvp", "ommx", "gset", "qubo", "coo", "mtx")

_INDEX = re.compile(rb"[0-9]+\Z")
_INTEGER = re.compile(rb"[+-]?[0-9]+\Z")
_REAL = re.compile(rb"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z")
_U32_MAX = 0xFFFFFFFF


class _Refusal(Exception):
    """A bad line: its number and what is wrong with it."""

    def __init__(self, line, reason):
        super().__init__(reason)
        self.line, self.reason = line, reason


def format_of(path, format=None):
    """The format named, or the one the path's extension stands for."""
    if format is not None:
        if format not in FORMATS:
            raise KelvarinError(f"unknown format {format!r}; use one of {', '.join(FORMATS)}")
        return format
    extension = os.path.splitext(os.fspath(path))[1].lower()
    if extension not in EXTENSIONS:
        raise KelvarinError(f"{os.fspath(path)}: the format cannot be told from the extension "
                            f"{extension or '(none)'!r}; pass format= one of {', '.join(FORMATS)}")
    return EXTENSIONS[extension]


def _lines(data):
    """(number, tokens) of every line that is not blank, numbered from 1."""
    for number, line in enumerate(data.split(b"\n"), 1):
        tokens = line.split()
        if tokens:
            yield number, tokens


def _index(token, number, what):
    if not _INDEX.match(token):
        raise _Refusal(number, f"bad {what} `{_show(token)}`: expected a whole number")
    return int(token)


def _value(token, number, what, pattern=_REAL):
    if not pattern.match(token):
        raise _Refusal(number, f"bad {what} `{_show(token)}`: expected a decimal number")
    value = float(token)
    if not math.isfinite(value):
        raise _Refusal(number, f"{what} `{_show(token)}` is not a finite number")
    return value


def _show(token):
    return token.decode("utf-8", "replace")


def _constant(tokens, number):
    """The value of a `constant=C` annotation in a comment's tokens, or None."""
    for token in tokens:
        if token.startswith(b"constant="):
            return _value(token[len(b"constant="):], number, "constant")
    return None


def _columns(rows):
    """The (i, j, v) rows as int64, int64, float64 columns."""
    if not rows:
        return numpy.zeros(0, numpy.int64), numpy.zeros(0, numpy.int64), numpy.zeros(0, numpy.float64)
    i, j, v = zip(*rows)
    return numpy.array(i, numpy.int64), numpy.array(j, numpy.int64), numpy.array(v, numpy.float64)


def _sequential_sum(start, values):
    """start + values[0] + values[1] + ..., left to right, as C adds them."""
    with numpy.errstate(over="ignore"):
        return float(numpy.cumsum(numpy.concatenate([[start], values]))[-1])


# Each reader returns (n, bias_i, bias_h, i, j, J, offset) of the Ising model.

def _read_gset(data):
    header, rows = None, []
    for number, tokens in _lines(data):
        if header is None:
            if len(tokens) != 2:
                raise _Refusal(number, "expected the header `n m` (spins and edges)")
            n, m = _index(tokens[0], number, "spin count"), _index(tokens[1], number, "edge count")
            if not 1 <= n <= _U32_MAX:
                raise _Refusal(number, f"{n} spins: a graph needs 1 to {_U32_MAX}")
            header = (number, n, m)
            continue
        if len(tokens) != 3:
            raise _Refusal(number, "expected an edge `i j w`")
        if len(rows) == m:
            raise _Refusal(number, f"more edges than the {m} the header promises")
        i, j = _index(tokens[0], number, "spin"), _index(tokens[1], number, "spin")
        w = _value(tokens[2], number, "weight")
        for k in (i, j):
            if not 1 <= k <= n:
                raise _Refusal(number, f"spin {k} is not one of 1 .. {n}")
        if i == j:
            raise _Refusal(number, f"edge {i} {j} joins a spin to itself")
        rows.append((i - 1, j - 1, w))
    if header is None:
        raise _Refusal(1, "empty file: expected the header `n m`")
    number, n, m = header
    if len(rows) != m:
        raise _Refusal(number, f"the header promises {m} edges but the file has {len(rows)}")
    i, j, w = _columns(rows)
    offset = -(_sequential_sum(0.0, w) / 2.0)
    empty = numpy.zeros(0, numpy.uint32)
    return n, empty, numpy.zeros(0), i.astype(numpy.uint32), j.astype(numpy.uint32), -(w / 2.0), offset


def _qubo_model(n, qi, qj, qv, offset):
    bias_i, bias_h, i, j, J, constant = _qubo_columns(qi, qj, qv, offset)
    return n, bias_i, bias_h, i, j, J, constant


def _read_qubo(data):
    header, rows, offset, nodes, couplers = None, [], 0.0, 0, 0
    for number, tokens in _lines(data):
        if tokens[0].startswith(b"c"):
            found = _constant(tokens[1:], number)
            offset = offset if found is None else found
            continue
        if tokens[0] == b"p":
            if header is not None:
                raise _Refusal(number, "a second `p qubo` line")
            if len(tokens) != 6 or tokens[1] != b"qubo":
                raise _Refusal(number, "expected `p qubo 0 maxnodes nnodes ncouplers`")
            n = _index(tokens[3], number, "maxnodes")
            if not 1 <= n <= _U32_MAX:
                raise _Refusal(number, f"{n} variables: a QUBO needs 1 to {_U32_MAX}")
            header = (number, n, _index(tokens[4], number, "nnodes"), _index(tokens[5], number, "ncouplers"))
            continue
        if header is None:
            raise _Refusal(number, "expected the `p qubo 0 maxnodes nnodes ncouplers` line before any entry")
        if len(tokens) != 3:
            raise _Refusal(number, "expected an entry `i j v`")
        i, j = _index(tokens[0], number, "variable"), _index(tokens[1], number, "variable")
        v = _value(tokens[2], number, "value")
        for k in (i, j):
            if k >= header[1]:
                raise _Refusal(number, f"variable {k} is not one of 0 .. {header[1] - 1}")
        if i == j:
            nodes += 1
        else:
            couplers += 1
        rows.append((i, j, v))
    if header is None:
        raise _Refusal(1, "no `p qubo 0 maxnodes nnodes ncouplers` line")
    number, n, want_nodes, want_couplers = header
    if (nodes, couplers) != (want_nodes, want_couplers):
        raise _Refusal(number, f"the header promises {want_nodes} diagonal and {want_couplers} off-diagonal "
                               f"entries but the file has {nodes} and {couplers}")
    return _qubo_model(n, *_columns(rows), offset)


def _read_coo(data):
    vartype, rows, offset = None, [], 0.0
    for number, tokens in _lines(data):
        if tokens[0].startswith(b"#"):
            words = [t for t in [tokens[0][1:]] + tokens[1:] if t]
            for word in words:
                if word.startswith(b"vartype="):
                    if rows:
                        raise _Refusal(number, "the vartype must come before the entries")
                    vartype = word[len(b"vartype="):]
                    if vartype not in (b"SPIN", b"BINARY"):
                        raise _Refusal(number, f"unknown vartype `{_show(vartype)}`; expected SPIN or BINARY")
            found = _constant(words, number)
            offset = offset if found is None else found
            continue
        if len(tokens) != 3:
            raise _Refusal(number, "expected an entry `i j bias`")
        i, j = _index(tokens[0], number, "variable"), _index(tokens[1], number, "variable")
        v = _value(tokens[2], number, "bias")
        for k in (i, j):
            if k >= _U32_MAX:
                raise _Refusal(number, f"variable {k} is beyond the largest index, {_U32_MAX - 1}")
        rows.append((i, j, v))
    if not rows:
        raise _Refusal(1, "no entries `i j bias`")
    qi, qj, qv = _columns(rows)
    n = int(max(qi.max(), qj.max())) + 1
    if vartype != b"SPIN":
        return _qubo_model(n, qi, qj, qv, offset)
    diagonal = qi == qj
    off = ~diagonal
    return (n, qi[diagonal].astype(numpy.uint32), -qv[diagonal], qi[off].astype(numpy.uint32),
            qj[off].astype(numpy.uint32), -qv[off], offset)


def _read_mtx(data):
    header, size, rows, offset = None, None, [], 0.0
    for number, tokens in _lines(data):
        if header is None:
            words = [t.lower() for t in tokens]
            if words[0] != b"%%matrixmarket":
                raise _Refusal(number, "expected the banner `%%MatrixMarket matrix coordinate FIELD SYMMETRY`")
            if len(words) != 5 or words[1] != b"matrix" or words[2] != b"coordinate":
                raise _Refusal(number, "only `%%MatrixMarket matrix coordinate FIELD SYMMETRY` is read")
            if words[3] not in (b"real", b"integer", b"pattern"):
                raise _Refusal(number, f"field `{_show(tokens[3])}`: only real, integer and pattern are read")
            if words[4] not in (b"general", b"symmetric"):
                raise _Refusal(number, f"symmetry `{_show(tokens[4])}`: only general and symmetric are read")
            header = (words[3], words[4] == b"symmetric")
            continue
        if tokens[0].startswith(b"%"):
            found = _constant([t for t in [tokens[0][1:]] + tokens[1:] if t], number)
            offset = offset if found is None else found
            continue
        field, symmetric = header
        if size is None:
            if len(tokens) != 3:
                raise _Refusal(number, "expected the size line `rows columns entries`")
            r, c, nnz = (_index(t, number, what) for t, what in zip(tokens, ("rows", "columns", "entries")))
            if r != c:
                raise _Refusal(number, f"a {r} x {c} matrix: a QUBO matrix must be square")
            if not 1 <= r <= _U32_MAX:
                raise _Refusal(number, f"{r} rows: a QUBO matrix needs 1 to {_U32_MAX}")
            size = (number, r, nnz, 0)
            continue
        width = 2 if field == b"pattern" else 3
        if len(tokens) != width:
            raise _Refusal(number, "expected an entry `i j`" if width == 2 else "expected an entry `i j v`")
        if size[3] == size[2]:
            raise _Refusal(number, f"more entries than the {size[2]} the size line promises")
        i, j = _index(tokens[0], number, "row"), _index(tokens[1], number, "column")
        v = 1.0 if width == 2 else _value(tokens[2], number, "value", _INTEGER if field == b"integer" else _REAL)
        for k in (i, j):
            if not 1 <= k <= size[1]:
                raise _Refusal(number, f"index {k} is not one of 1 .. {size[1]}")
        if symmetric and i < j:
            raise _Refusal(number, f"entry ({i}, {j}) above the diagonal of a symmetric matrix")
        size = (size[0], size[1], size[2], size[3] + 1)
        rows.append((i - 1, j - 1, v))
        if symmetric and i != j:
            rows.append((j - 1, i - 1, v))
    if header is None:
        raise _Refusal(1, "empty file: expected the `%%MatrixMarket` banner")
    if size is None:
        raise _Refusal(1, "no size line `rows columns entries`")
    if size[3] != size[2]:
        raise _Refusal(size[0], f"the size line promises {size[2]} entries but the file has {size[3]}")
    return _qubo_model(size[1], *_columns(rows), offset)


def _read_kvp(data):
    """The pairwise part of the kvp program format: spins, bias and factor
    lines (one or two spins); header, name, color, encode, stage and
    annotations are checked for their directive only. Biases add up first
    and the one-spin factors after them, as the program's graph has it."""
    header, n, biases, singles, rows, offset = False, None, [], [], [], 0.0
    known = {b"name", b"color", b"encode", b"stage", b"observe", b"target", b"price"}
    for number, line in enumerate(data.split(b"\n"), 1):
        tokens = line.split(b"#", 1)[0].split()
        if not tokens:
            continue
        word = tokens[0]
        if word == b"kvp":
            if len(tokens) < 2:
                raise _Refusal(number, "missing kvp version")
            version = _index(tokens[1].removeprefix(b"+"), number, "kvp version")
            if version != 1:
                raise _Refusal(number, f"unsupported format version {version}, expected 1")
            header = True
            continue
        if not header:
            raise _Refusal(number, f"expected `kvp <version>` first, found `{_show(word)}`")
        if word == b"spins":
            if len(tokens) < 2:
                raise _Refusal(number, "missing spins")
            n = _index(tokens[1], number, "spins")
            if n > _U32_MAX:
                raise _Refusal(number, f"{n} spins, but spin indices are u32 so at most {_U32_MAX} can be addressed")
        elif word in (b"bias", b"factor"):
            if n is None:
                raise _Refusal(number, "`spins <n>` must appear before anything that refers to a spin")
            if len(tokens) < 3:
                raise _Refusal(number, f"expected `{'bias i h' if word == b'bias' else 'factor w i [j]'}`")
            if word == b"bias":
                spins, value = [_index(tokens[1], number, "bias index")], _value(tokens[2], number, "bias value")
            else:
                value, spins = _value(tokens[1], number, "factor weight"), [
                    _index(t, number, "variable") for t in tokens[2:]]
            for s in spins:
                if s >= n:
                    raise _Refusal(number, f"spin {s} is out of range for a program of {n} spins")
            if len(spins) > 2:
                raise _Refusal(number, f"a product of {len(spins)} spins has no Ising form; the tool lowers it "
                                       "(kelvarin convert IN OUT.kvp), or build it as a Model")
            if len(spins) == 2 and spins[0] == spins[1]:
                raise _Refusal(number, f"factor repeats spin {spins[0]}")
            if word == b"bias":
                biases.append((spins[0], value))
            elif len(spins) == 1:
                singles.append((spins[0], value))
            else:
                rows.append((spins[0], spins[1], value))
        elif word == b"observe":
            if len(tokens) > 1 and tokens[1].startswith(b"constant="):
                offset = _value(tokens[1][len(b"constant="):], number, "constant")
        elif word not in known:
            raise _Refusal(number, f"unknown directive `{_show(word)}`")
    if not header:
        raise _Refusal(0, "empty or missing `kvp <version>` header")
    if n is None:
        raise _Refusal(0, "missing `spins <n>`")
    if n == 0:
        raise _Refusal(0, "the program has no spins")
    both = biases + singles
    bias_i = numpy.array([b[0] for b in both], numpy.uint32)
    bias_h = numpy.array([b[1] for b in both], numpy.float64)
    i, j, J = _columns(rows)
    return n, bias_i, bias_h, i.astype(numpy.uint32), j.astype(numpy.uint32), J, offset


_READERS = {"gset": _read_gset, "qubo": _read_qubo, "coo": _read_coo, "mtx": _read_mtx, "kvp": _read_kvp}


def read(path, format=None, seed=0, beta=1.0, drop_constraints=False):
    """The Ising model in the file at path (see the module's text for the
    formats and how each maps to spins). Its offset carries the file's
    constant, so energy + offset is the file's own energy. A bad line is
    refused as "PATH:LINE: reason"."""
    if numpy is None:
        raise KelvarinError("reading model files needs NumPy")
    name = os.fspath(path)
    kind = format_of(name, format)
    with open(name, "rb") as f:
        data = f.read()
    if kind == "ommx":
        try:
            model, constant = Ising.from_ommx(data, seed=seed, beta=beta, drop_constraints=drop_constraints)
        except KelvarinError as e:
            raise KelvarinError(f"{name}: {e}") from None
        model.offset = constant
        return model
    try:
        n, bias_i, bias_h, i, j, J, offset = _READERS[kind](data)
    except _Refusal as e:
        where = f"{name}:{e.line}" if e.line else name
        raise KelvarinError(f"{where}: {e.reason}") from None
    return _checked_model(Ising, n, bias_i, numpy.ascontiguousarray(bias_h, numpy.float64), i, j,
                          numpy.ascontiguousarray(J, numpy.float64), offset, seed, beta, name)


def _number(v):
    """The shortest text that reads back as v; integral values without a fraction."""
    v = float(v)
    if v == int(v) and abs(v) < 2.0 ** 53:
        return str(int(v)) if not (v == 0.0 and math.copysign(1.0, v) < 0) else "-0"
    return repr(v)


def _ising_qubo(h, i, j, J, offset):
    """The QUBO of an Ising model under s = 2x - 1: diagonal d (per spin),
    off-diagonal -4 J per coupling, and the constant."""
    d = numpy.zeros(len(h))
    numpy.add.at(d, numpy.stack([i, j], axis=1).ravel(), numpy.repeat(2.0 * J, 2))
    d = d - 2.0 * h
    constant = _sequential_sum(_sequential_sum(float(offset), -J), h)
    return d, -4.0 * J, constant


def _write_ommx(n, h, i, j, J, offset):
    def varint(v):
        out = bytearray()
        while True:
            byte, v = v & 0x7F, v >> 7
            out.append(byte | (0x80 if v else 0))
            if not v:
                return bytes(out)

    def field(number, payload):
        return varint(number << 3 | 2) + varint(len(payload)) + payload

    def f64(number, v):
        return varint(number << 3 | 1) + struct.pack("<d", v)

    d, q, constant = _ising_qubo(h, i, j, J, offset)
    linear = b"".join(field(1, varint(1 << 3) + varint(k) + f64(2, float(d[k]))) for k in numpy.flatnonzero(d))
    if constant != 0.0:
        linear += f64(2, constant)
    quadratic = b""
    if len(J):
        quadratic = (field(1, b"".join(map(varint, i.tolist()))) + field(2, b"".join(map(varint, j.tolist())))
                     + field(3, q.astype("<f8").tobytes()))
    quadratic += field(4, linear)
    bound = f64(1, 0.0) + f64(2, 1.0)
    variables = b"".join(field(2, varint(1 << 3) + varint(k) + varint(2 << 3) + varint(1) + field(3, bound)
                               + field(4, f"s{k}".encode())) for k in range(n))
    return variables + field(3, field(3, quadratic)) + varint(5 << 3) + varint(1)


def _text_qubo(kind, n, h, i, j, J, offset):
    d, q, constant = _ising_qubo(h, i, j, J, offset)
    diagonal = numpy.flatnonzero(d)
    lines = []
    if kind == "qubo":
        if constant != 0.0:
            lines.append(f"c constant={_number(constant)}")
        lines.append(f"p qubo 0 {n} {len(diagonal)} {len(q)}")
        lines += [f"{k} {k} {_number(d[k])}" for k in diagonal.tolist()]
        lines += [f"{a} {b} {_number(v)}" for a, b, v in zip(i.tolist(), j.tolist(), q.tolist())]
    else:
        lines.append("%%MatrixMarket matrix coordinate real general")
        if constant != 0.0:
            lines.append(f"% constant={_number(constant)}")
        lines.append(f"{n} {n} {len(diagonal) + len(q)}")
        lines += [f"{k + 1} {k + 1} {_number(d[k])}" for k in diagonal.tolist()]
        lines += [f"{a + 1} {b + 1} {_number(v)}" for a, b, v in zip(i.tolist(), j.tolist(), q.tolist())]
    return "\n".join(lines) + "\n"


def write(ising, path, format=None):
    """Writes the model to path in the format named or told by the
    extension. kvp and coo (as SPIN) keep every bias, coupling and the
    offset exactly; qubo, mtx and ommx hold the QUBO under x = (1 + s) / 2,
    exact whenever its arithmetic is (e.g. coefficients that are multiples
    of 1/4 of moderate size). gset takes a model without biases and writes
    w = -2 J per coupling; its offset is not written, since reading a gset
    file sets offset = -(sum of w)/2."""
    name = os.fspath(path)
    kind = format_of(name, format)
    n, _, h, i, j, J = ising._model_columns()
    offset = float(ising.offset)
    if kind == "kvp":
        lines = ["kvp 1", f"spins {n}"]
        lines += [f"bias {k} {_number(h[k])}" for k in numpy.flatnonzero(h).tolist()]
        lines += [f"factor {_number(v)} {a} {b}" for a, b, v in zip(i.tolist(), j.tolist(), J.tolist())]
        if offset != 0.0:
            lines.append(f"observe constant={_number(offset)}")
        content = ("\n".join(lines) + "\n").encode()
    elif kind == "coo":
        lines = ["# vartype=SPIN"] + ([f"# constant={_number(offset)}"] if offset != 0.0 else [])
        lines += [f"{k} {k} {_number(-h[k])}" for k in numpy.flatnonzero(h).tolist()]
        lines += [f"{a} {b} {_number(-v)}" for a, b, v in zip(i.tolist(), j.tolist(), J.tolist())]
        content = ("\n".join(lines) + "\n").encode()
    elif kind == "gset":
        k = numpy.flatnonzero(h)
        if len(k):
            raise KelvarinError(f"{name}: spin {int(k[0])} has bias {float(h[k[0]])!r}, and a gset graph has "
                                "no biases; write another format")
        lines = [f"{n} {len(J)}"] + [f"{a + 1} {b + 1} {_number(-2.0 * v)}"
                                     for a, b, v in zip(i.tolist(), j.tolist(), J.tolist())]
        content = ("\n".join(lines) + "\n").encode()
    elif kind == "ommx":
        content = _write_ommx(n, h, i, j, J, offset)
    else:
        content = _text_qubo(kind, n, h, i, j, J, offset).encode()
    with open(name, "wb") as f:
        f.write(content)


def cut_value(ising, spins):
    """The cut of spins on a graph read from a gset file: the sum of -2 J
    (the edge weights w) over the couplings whose two spins differ, added
    in the order the couplings are stored (as the tool adds them). Equal to
    -(energy + offset) of those spins, up to rounding."""
    _, _, _, i, j, J = ising._model_columns()
    s = numpy.asarray(spins)
    if s.shape != (ising.n,):
        raise KelvarinError(f"spins must be {ising.n} values, each -1 or +1")
    cut = s[i] != s[j]
    return _sequential_sum(0.0, -2.0 * J[cut])
