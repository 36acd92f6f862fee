"""Constrained discrete problems on a model handle."""

import ctypes
import math
from collections import namedtuple

from ._handle import Handle, i64, real, u32
from . import _steer
from ._native import KelvarinError, lib, read_bytes, read_text
from .expr import LinearConstraint, LinearExpr, QuadraticExpr
from .ising import VERDICTS, default_draws

Violation = namedtuple("Violation", "message amount hard")
# One broken constraint: its index and name, and what is wrong with it.
Breach = namedtuple("Breach", "constraint name message amount hard cost")
# violations keeps the library's answer queries (empty when a variable did not
# decode); undecoded names those variables, and report lists every breach among
# the variables that did decode.
# objective is in the model's sense (None when a variable did not decode).
Answer = namedtuple("Answer", "values feasible energy soft_cost violations undecoded report objective")
Evaluation = namedtuple("Evaluation", "objective feasible soft_cost violations")
ModelCertificate = namedtuple("ModelCertificate",
                              "passed findings tv floor beta_eff tau ess verdict score_z chi2_p reasons")

# The header's KV_ENCODING_, KV_COUNT_, KV_NO_INDEX and KV_NO_VALUE codes (a test reads the header).
ENCODINGS = {"one-hot": 0, "binary": 1, "domain-wall": 2}
NO_INDEX = 0xFFFFFFFF
NO_VALUE = -(1 << 63)
_COUNTING = {"exactly": 0, "at_most": 1, "at_least": 2, "exactly_one": 3, "at_most_one": 4, "all_different": 5}
_REPORT_ANSWER, _REPORT_EVALUATION = 0, 1
# The header's KV_OMMX_ option bits.
_OMMX_SENSE, _OMMX_ONE_HOT, _OMMX_ONE_SPIN = 1, 2, 4
STALE = "the model changed since it was compiled; call compile() again"


def _number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def _encoding(encoding):
    if encoding in ENCODINGS:
        return ENCODINGS[encoding]
    if isinstance(encoding, int) and not isinstance(encoding, bool):
        return u32(encoding, "encoding")  # the library names an unknown code itself
    raise KelvarinError(f"unknown encoding {encoding!r}; use one of {', '.join(ENCODINGS)}")


class Model(Handle):
    """Named discrete variables, constraints and an objective to minimise.

    Variables are referred to by name or by index. A refused call raises
    KelvarinError with the library's message and leaves the model as it was."""

    _release = staticmethod(lib.kv_model_free)

    def __init__(self):
        super().__init__(lib.kv_model_new())
        self._names = []  # by index, mirrored from the library
        # Every change to the model sets _stale; a successful compile() clears
        # it, and solve() refuses a compiled model that no longer matches.
        self._stale = False
        self._compiled = False
        # The first objective term added sets the objective's sense.
        self._has_objective = False

    # ---- errors --------------------------------------------------------

    @staticmethod
    def _text(read):
        """Text under the caller-buffer convention: read(dst, cap) -> count."""
        return read_text(read)

    def error_text(self):
        """The library's last error text."""
        ptr = self.ptr
        return self._text(lambda dst, cap: lib.kv_model_error(ptr, dst, cap))

    def _check(self, ok, fallback=None):
        if not ok:
            raise KelvarinError(self.error_text() if fallback is None else fallback)

    # ---- declarations --------------------------------------------------

    def _declared(self, index, name):
        if index == NO_INDEX:
            raise KelvarinError(self.error_text())
        self._names.append(f"v{index}")
        self._stale = True
        if name is not None:
            self._rename(index, name)
        return index

    def _name_bytes(self, name, own):
        if not isinstance(name, str):
            raise KelvarinError(f"a variable name must be a str, not {name!r}")
        data = name.encode("utf-8", "strict")
        if name in self._names and self._names.index(name) != own:
            # Checked here as well so that declaring under a taken name
            # refuses before the variable exists.
            raise KelvarinError(f"'{name}' is already the name of another variable")
        return data

    def _rename(self, index, name):
        data = self._name_bytes(name, index)
        self._check(lib.kv_model_name(self.ptr, index, (ctypes.c_uint8 * len(data)).from_buffer_copy(data),
                                      len(data)))
        self._names[index] = name
        self._stale = True

    def binary(self, name=None, encoding="binary"):
        """Declares a 0/1 variable; returns its index.

        By default it is one spin (encoding "binary"), with nothing to keep
        valid, and it may appear everywhere: objective terms and products,
        every constraint, linear expressions and their indicators.
        encoding="one-hot" spends two spins under a penalty, as the C
        library's kv_model_binary does."""
        code = _encoding(encoding)
        if name is not None:
            self._name_bytes(name, None)
        return self._declared(lib.kv_model_binary_as(self.ptr, code), name)

    def integer(self, lo, hi, name=None, encoding="one-hot"):
        """Declares a variable over lo..hi, both included; returns its index."""
        lo, hi, code = i64(lo, "lo"), i64(hi, "hi"), _encoding(encoding)
        if name is not None:
            self._name_bytes(name, None)
        if hi <= lo and code <= 2:
            raise KelvarinError(f"an integer variable needs lo < hi, not {lo}..{hi}")
        return self._declared(lib.kv_model_integer_as(self.ptr, lo, hi, code), name)

    def categorical(self, n, name=None, encoding="one-hot"):
        """Declares a variable with the values 0..n-1; returns its index."""
        n, code = u32(n, "n"), _encoding(encoding)
        if name is not None:
            self._name_bytes(name, None)
        if n < 2 and code <= 2:
            raise KelvarinError(f"a categorical variable needs at least 2 values, not {n}")
        return self._declared(lib.kv_model_categorical_as(self.ptr, n, code), name)

    def rename(self, var, name):
        self._rename(self.index(var), name)

    @property
    def names(self):
        """Variable names in index order."""
        return list(self._names)

    def __len__(self):
        return len(self._names)

    def index(self, var):
        """The index of a variable given by name or index."""
        if isinstance(var, str):
            if var not in self._names:
                raise KelvarinError(f"no variable is named '{var}'")
            return self._names.index(var)
        return u32(var, "variable")

    # ---- literals ------------------------------------------------------

    def _push(self, lits):
        """Fills the library's literal buffer; on any failure it is emptied
        again so no stray literal reaches a later constraint."""
        ptr = self.ptr
        lib.kv_model_lits_clear(ptr)
        try:
            for lit in lits:
                if isinstance(lit, (str, int)) and not isinstance(lit, bool):
                    var, value = self.index(lit), None
                else:
                    if len(lit) != 2:
                        raise KelvarinError(f"a literal is (variable, value), not {lit!r}")
                    var, value = self.index(lit[0]), i64(lit[1], "value")
                if value is None or var >= len(self._names):
                    # kv_model_var names an undeclared index in its message.
                    self._check(lib.kv_model_var(ptr, var))
                else:
                    self._check(lib.kv_model_lit(ptr, var, value))
        except BaseException:
            lib.kv_model_lits_clear(ptr)
            raise

    def _count(self, kind, lits, k, price, name):
        lits = list(lits)
        k = u32(k, "k")
        if price is not None:
            price = real(price, "price")
        data = self._constraint_name_bytes(name)
        self._push(lits)
        if price is None:
            self._check(lib.kv_model_close(self.ptr, kind, k))
        else:
            self._check(lib.kv_model_close_soft(self.ptr, kind, k, price))
        self._added(data)

    # ---- constraint names ----------------------------------------------

    @staticmethod
    def _constraint_name_bytes(name):
        """The UTF-8 of a constraint name, checked before the constraint is added."""
        if name is None:
            return None
        if not isinstance(name, str):
            raise KelvarinError(f"a constraint name must be a str, not {name!r}")
        try:
            return name.encode("utf-8", "strict")
        except UnicodeEncodeError:
            raise KelvarinError("a constraint name must be UTF-8") from None

    def _added(self, data):
        """After a constraint was added: the model changed, and it gets its name."""
        self._stale = True
        if data is not None:
            self._check(lib.kv_model_constraint_name(self.ptr, (ctypes.c_uint8 * len(data)).from_buffer_copy(data),
                                                     len(data)))

    def name_constraint(self, name):
        """Names the most recently added constraint. Names need not be unique:
        reports give each constraint's index beside its name."""
        data = self._constraint_name_bytes(name)
        if data is None:
            raise KelvarinError("a constraint name must be a str, not None")
        self._added(data)

    def penalty_factor(self, constraint, factor):
        """Weighs hard constraint number constraint (in the order added) with
        factor times the penalty weight from the next compile() on."""
        self._check(lib.kv_model_constraint_factor(self.ptr, u32(constraint, "constraint"), real(factor, "factor")))
        self._stale = True

    @property
    def constraint_names(self):
        """The name of every constraint in the order they were added: the one
        given, or else a short description such as "fix(x = 2)"."""
        ptr = self.ptr
        return [self._text(lambda dst, cap, k=k: lib.kv_model_constraint_name_of(ptr, k, dst, cap))
                for k in range(lib.kv_model_constraints(ptr))]

    # ---- constraints ---------------------------------------------------

    # Every constraint takes an optional name (see name_constraint).

    def fix(self, var, value, name=None):
        var, value, data = self.index(var), i64(value, "value"), self._constraint_name_bytes(name)
        self._check(lib.kv_model_fix(self.ptr, var, value))
        self._added(data)

    def equal(self, a, b, name=None):
        a, b, data = self.index(a), self.index(b), self._constraint_name_bytes(name)
        self._check(lib.kv_model_equal(self.ptr, a, b))
        self._added(data)

    def not_equal(self, a, b, name=None):
        a, b, data = self.index(a), self.index(b), self._constraint_name_bytes(name)
        self._check(lib.kv_model_not_equal(self.ptr, a, b))
        self._added(data)

    def exactly(self, k, lits, price=None, name=None):
        """Exactly k of the literals (variable, value) hold; soft with a price."""
        self._count(0, lits, k, price, name)

    def at_most(self, k, lits, price=None, name=None):
        self._count(1, lits, k, price, name)

    def at_least(self, k, lits, price=None, name=None):
        self._count(2, lits, k, price, name)

    def exactly_one(self, lits, price=None, name=None):
        self._count(3, lits, 0, price, name)

    def at_most_one(self, lits, price=None, name=None):
        self._count(4, lits, 0, price, name)

    def all_different(self, variables, price=None, name=None):
        """The variables (names or indices) take pairwise different values."""
        self._count(5, list(variables), 0, price, name)

    def soften_last(self, price):
        """Makes the most recent constraint soft with the given price."""
        self._check(lib.kv_model_soften_last(self.ptr, real(price, "price")))
        self._stale = True

    # ---- linear expressions --------------------------------------------

    def _declared_index(self, var):
        index = self.index(var)
        if index >= len(self._names):
            raise KelvarinError(f"no variable {index}; {len(self._names)} declared")
        return index

    def __getitem__(self, var):
        """value(var), the number the variable takes, as a linear expression."""
        return LinearExpr(self, {(self._declared_index(var), None): 1.0})

    __iter__ = None  # m[i] builds expressions; a model is not a sequence to iterate

    def indicator(self, var, value):
        """[var = value], 1 when the variable takes the value, as a linear expression."""
        return LinearExpr(self, {(self._declared_index(var), i64(value, "value")): 1.0})

    def linear(self, coefficients, constant=0.0):
        """sum of coef * value(var) over a dict {var: coef}, plus a constant."""
        terms = {}
        for var, coef in coefficients.items():
            key = (self._declared_index(var), None)
            terms[key] = terms.get(key, 0.0) + real(coef, "coefficient")
        return LinearExpr(self, terms, real(constant, "constant"))

    def _push_linear(self, expr):
        """Fills the library's pending expression (a linear one, or one with
        products); on any failure it is emptied again so that no stray term
        reaches a later call."""
        products = []
        if isinstance(expr, QuadraticExpr):
            expr, products = expr.linear, expr.products
        if not isinstance(expr, LinearExpr):
            raise KelvarinError(f"expected a linear expression of this model, not {expr!r}")
        if expr.model is not self:
            raise KelvarinError("the expression belongs to another model")
        ptr = self.ptr
        lib.kv_model_linear_clear(ptr)
        try:
            for (var, value), coef in expr.terms:
                if value is None:
                    self._check(lib.kv_model_linear_value(ptr, var, coef))
                else:
                    self._check(lib.kv_model_linear_indicator(ptr, var, value, coef))
            for ((a, value_a), (b, value_b)), coef in products:
                self._check(lib.kv_model_linear_product(ptr, a, 0 if value_a is None else 1, value_a or 0, b,
                                                        0 if value_b is None else 1, value_b or 0, coef))
            self._check(lib.kv_model_linear_constant(ptr, expr.constant))
        except BaseException:
            lib.kv_model_linear_clear(ptr)
            raise

    def constrain(self, constraint, price=None, name=None):
        """Adds a linear constraint (a comparison of expressions: <=, >=, ==),
        hard, or soft with a price per unit of violation squared, under an
        optional name. A comparison over products of values must be soft, and
        compiles when the square of its expression stays pairwise (a single
        product of 0/1 values, say "x * y == 0"); the compile names it
        otherwise."""
        if not isinstance(constraint, LinearConstraint):
            raise KelvarinError(f"expected a comparison of linear expressions, not {constraint!r}")
        if price is not None:
            price = real(price, "price")
        data = self._constraint_name_bytes(name)
        self._push_linear(constraint.expr)
        try:
            if price is None:
                self._check(lib.kv_model_linear_close(self.ptr, constraint.sense, constraint.bound))
            else:
                self._check(lib.kv_model_linear_close_soft(self.ptr, constraint.sense, constraint.bound, price))
        finally:
            lib.kv_model_linear_clear(self.ptr)
        self._added(data)

    def _linear_objective(self, expr, maximise):
        if _number(expr):
            raise KelvarinError("a constant objective changes no answer; give an expression over the variables")
        self._push_linear(expr)
        try:
            self._check(lib.kv_model_linear_objective(self.ptr, 1 if maximise else 0))
        finally:
            lib.kv_model_linear_clear(self.ptr)
        self._objective_added(maximise)

    def _objective_added(self, maximise):
        """After an objective term was added: the model changed, and the first
        term sets the sense the objective is reported in."""
        self._stale = True
        if not self._has_objective:
            lib.kv_model_set_sense(self.ptr, 1 if maximise else 0)
            self._has_objective = True

    @property
    def sense(self):
        """"minimise" or "maximise": the sense of the first objective term
        added (or of the instance read). Objectives are reported in it by
        solve, evaluate, sample and the tool, and to_ommx writes it; terms
        added in the other sense count negated."""
        return "maximise" if lib.kv_model_maximises(self.ptr) else "minimise"

    def minimise(self, expr):
        """Adds an expression to the objective: linear, or with products of
        two values or indicators (m["x"] * m["y"], (sum - C)**2, a risk
        x'Sx), which compile to pairs of spins under every encoding."""
        self._linear_objective(expr, False)

    def maximise(self, expr):
        """Adds an expression (as minimise takes it) to the objective, to be
        made as large as possible."""
        self._linear_objective(expr, True)

    # ---- objective -----------------------------------------------------

    def _coef(self, coef):
        coef = real(coef, "coefficient")
        if not math.isfinite(coef):
            raise KelvarinError(f"an objective coefficient must be a real number, not {coef!r}")
        return coef

    def objective(self, var, value, coef, maximise=False):
        """Adds coef * [var = value] to the objective."""
        var, value, coef = self.index(var), i64(value, "value"), self._coef(coef)
        self._check(lib.kv_model_objective_term(self.ptr, 1 if maximise else 0, var, value, coef),
                    None if var < len(self._names) else f"no variable {var}; {len(self._names)} declared")
        self._objective_added(maximise)

    def objective_pair(self, a, value_a, b, value_b, coef, maximise=False):
        """Adds coef * [a = value_a] * [b = value_b] to the objective."""
        a, b = self.index(a), self.index(b)
        value_a, value_b, coef = i64(value_a, "value"), i64(value_b, "value"), self._coef(coef)
        count = len(self._names)
        if a == b:
            raise KelvarinError(f"a pair term needs two different variables; both are variable {a}")
        undeclared = next((v for v in (a, b) if v >= count), None)
        self._check(lib.kv_model_objective_pair(self.ptr, 1 if maximise else 0, a, value_a, b, value_b, coef),
                    None if undeclared is None else f"no variable {undeclared}; {count} declared")
        self._objective_added(maximise)

    def objective_product(self, lits, coef, maximise=False):
        """Adds coef times the product of the literals' indicators."""
        lits = list(lits)
        coef = real(coef, "coefficient")
        self._push(lits)
        self._check(lib.kv_model_objective_product(self.ptr, 1 if maximise else 0, coef))
        self._objective_added(maximise)

    @property
    def penalty(self):
        """The penalty weight of hard constraints."""
        return lib.kv_model_penalty(self.ptr)

    @penalty.setter
    def penalty(self, x):
        """Fixes the penalty weight for good. The next compile() re-weighs the
        last one rather than starting over when nothing but the penalty and
        factors changed, so a sweep of `m.penalty = x; m.compile()` is cheap;
        solve() still refuses the model until it is compiled again."""
        self._check(lib.kv_model_fixed_penalty(self.ptr, real(x, "penalty")))
        self._stale = True

    # ---- compiling and solving -----------------------------------------

    def compile(self):
        """Compiles the model into a pairwise Ising model. Returns the caveats
        and notes (texts about the compiled model worth knowing: a penalty
        weight far above what the objective needs, a reduction with ancillas
        that swamps the model, and so on); raises with the library's message
        when the model cannot be compiled."""
        ptr = self.ptr
        self._compiled = False
        self._spins = lib.kv_model_compile(ptr)
        self._check(self._spins)
        self._compiled, self._stale = True, False
        return ([self._text(lambda dst, cap, k=k: lib.kv_model_caveat(ptr, k, dst, cap))
                 for k in range(lib.kv_model_caveats(ptr))] +
                [self._text(lambda dst, cap, k=k: lib.kv_model_note(ptr, k, dst, cap))
                 for k in range(lib.kv_model_notes(ptr))])

    def _require_compiled(self, doing):
        if not self._compiled:
            raise KelvarinError(f"compile the model before {doing}")
        if self._stale:
            raise KelvarinError(STALE)

    def sample(self, num_reads=10, rungs=0, sweeps=0, beta_range="auto", seed=None, workers=1, executor=None,
               time_limit=None):
        """num_reads independent reads of the compiled model, each decoded
        into an answer: a DecodedSampleSet with, per read, the values by
        variable name, the objective in the model's sense, feasibility, soft
        cost and the broken constraints by index and name, and aggregate()
        over distinct assignments.

        Read r anneals the compiled graph from its own seed (seeds[r],
        derived from seed as the plain sample sets derive theirs; seed=None
        draws one) along a geometric ladder of rungs (default 120) rungs of
        sweeps (default 40) sweeps, with its ends from beta_range as solve
        takes it, and keeps its lowest-energy spins. workers=k runs the reads
        on k threads; executor= takes any concurrent.futures.Executor and
        sends it the compiled graph as arrays. A read depends on its seed
        alone, so the set is the same however it was run.

        time_limit (seconds) stops starting reads once it has passed: the
        reads begun finish, so the set holds the first reads, fewer than
        num_reads when the limit cut them short (info["reads_requested"]
        keeps the number asked for). A read itself is not interrupted.

        Refuses a model changed since its last compile()."""
        from .decoded import sample
        return sample(self, num_reads, rungs, sweeps, beta_range, seed, workers, executor, time_limit)

    def sweep_penalty(self, penalties, num_reads=20, seed=0, **sample_args):
        """For each penalty weight in turn: fixes it (see penalty), compiles
        (a cheap re-weighing after the first) and samples num_reads reads
        (further arguments as sample takes them). Returns one PenaltyPoint per
        weight: the feasible fraction, the best feasible objective in the
        model's sense (None when no read was feasible) and the compile's
        caveats and notes. The model is left compiled with the weight that
        reached the best feasible objective (the highest feasible fraction
        among equals, then the earliest); with none feasible, with the last.
        There is no way back to the automatic weight afterwards."""
        from .decoded import sweep_penalty
        penalties = [real(p, "penalty") for p in penalties]
        if not penalties:
            raise KelvarinError("a penalty sweep needs at least one penalty weight")
        points = sweep_penalty(self, penalties, num_reads, seed, **sample_args)
        sign = -1.0 if self.sense == "maximise" else 1.0
        feasible = [p for p in points if p.best_objective is not None]
        if feasible:
            best = min(feasible, key=lambda p: (sign * p.best_objective, -p.feasible_fraction))
            if best is not points[-1]:
                self.penalty = best.penalty
                self.compile()
        return points

    @property
    def notes(self):
        """The notes of the compiled model alone (compile() returns them
        after the caveats)."""
        ptr = self.ptr
        return [self._text(lambda dst, cap, k=k: lib.kv_model_note(ptr, k, dst, cap))
                for k in range(lib.kv_model_notes(ptr))]

    @property
    def tries_run(self):
        """The tries the last solve ran: all it was asked for, or fewer when a
        time limit or a Ctrl-C stopped it (0 before any solve)."""
        return lib.kv_model_solve_tries(self.ptr)

    @property
    def ancillas(self):
        """Ancilla spins the compiled model needed for products of three or more literals."""
        return lib.kv_model_ancillas(self.ptr)

    def kvp(self):
        """The compiled model as kvp program text."""
        ptr = self.ptr
        size = lib.kv_model_kvp(ptr, None, 0)
        if size == 0:
            raise KelvarinError("the model has not been compiled")
        if size > 0xFFFFFFFF:
            raise KelvarinError("the program text is too long to copy out")
        return self._text(lambda dst, cap: lib.kv_model_kvp(ptr, dst, cap))

    def ommx(self):
        """The compiled graph as a serialised ommx.v1.Instance, and the constant
        its objective contains: returns (bytes, constant)."""
        ptr = self.ptr
        data = read_bytes(lib.kv_model_ommx, ptr)
        if not data:
            raise KelvarinError("the model has not been compiled")
        return data, lib.kv_model_ommx_constant(ptr)

    def to_ommx(self):
        """The model itself as a serialised ommx.v1.Instance: its variables
        (binary, or integer with bounds; a categorical of n values as n
        binaries of its name with the subscripts 0..n-1 and a constraint
        "one_hot(name)" that exactly one is 1), its objective in the model's
        sense and its hard constraints under their names. No compile is
        needed. A model with parts that have no OMMX form (an indicator of an
        integer variable, not_equal or all_different over integers, soft
        constraints) is refused, naming the first few causes and counting
        the rest."""
        ptr = self.ptr
        options = _OMMX_SENSE | _OMMX_ONE_HOT
        size = lib.kv_model_ommx_model_as(ptr, None, 0, options)
        if size == 0:
            raise KelvarinError(self.error_text())
        buf = (ctypes.c_uint8 * size)()
        copied = lib.kv_model_ommx_model_as(ptr, buf, size, options)
        return bytes(buf[:copied])

    @classmethod
    def from_ommx(cls, data):
        """A model of a serialised ommx.v1.Instance with constraints: binary
        variables (one spin each) and integer variables under their names,
        the objective in the instance's sense and linear constraints f = 0
        or f <= 0 as hard linear constraints under their names. A family of
        binaries written one-hot (one name, subscripts 0..n-1, a constraint
        that exactly one is 1), as to_ommx writes a categorical, is read back
        as a categorical. Anything else is refused with where it was found.
        The model is not compiled."""
        data = bytes(data)
        buf = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))
        pointer = lib.kv_model_from_ommx_as(buf, len(data), _OMMX_SENSE | _OMMX_ONE_HOT | _OMMX_ONE_SPIN)
        if not pointer:
            raise KelvarinError(cls._text(lib.kv_ommx_error))
        model = cls.__new__(cls)
        Handle.__init__(model, pointer)
        model._names = [cls._text(lambda dst, cap, v=v: lib.kv_model_var_name(pointer, v, dst, cap))
                        for v in range(lib.kv_model_variables(pointer))]
        model._stale = True
        model._compiled = False
        model._has_objective = True  # the instance's sense holds
        return model

    def certify(self, draws=None, thin=1, beta=1.0):
        """Tests the Gibbs sampler on the compiled model against the Boltzmann
        distribution at beta: a fresh chain (seed 1) after 200 burn-in sweeps,
        draws draws (None: kelvarin.ising.default_draws of the compiled spins)
        thin sweeps apart. Deterministic in the compiled model and the
        arguments. tv and floor are None above 20 spins. passed, verdict,
        score_z, chi2_p and reasons are the verdict's, as Ising.certify
        explains; findings are the certificate's 95% checks."""
        ptr = self.ptr
        if draws is None:
            draws = default_draws(self._spins) if self._compiled else 16
        draws, thin, beta = u32(draws, "draws"), u32(thin, "thin"), real(beta, "beta")
        if draws < 16:
            raise KelvarinError(f"certification needs at least 16 draws, not {draws}")
        if not beta > 0 or math.isinf(beta):
            raise KelvarinError(f"certification needs a finite beta > 0, not {beta!r}")
        if not lib.kv_model_certify(ptr, draws, thin, beta):
            if lib.kv_model_kvp(ptr, None, 0) == 0:
                raise KelvarinError("compile the model before certifying the sampler on it")
            raise KelvarinError(f"certification could not get the memory {draws} draws need")
        findings = [self._text(lambda dst, cap, k=k: lib.kv_model_cert_finding(ptr, k, dst, cap))
                    for k in range(lib.kv_model_cert_findings(ptr))]

        def optional(x):
            return None if math.isnan(x) else x

        reasons = [read_text(lib.kv_model_cert_reason, ptr, k) for k in range(lib.kv_model_cert_reasons(ptr))]
        verdict = VERDICTS[lib.kv_model_cert_verdict(ptr)]
        return ModelCertificate(verdict == "passed", findings, optional(lib.kv_model_cert_tv(ptr)),
                                optional(lib.kv_model_cert_floor(ptr)), lib.kv_model_cert_beta(ptr),
                                lib.kv_model_cert_tau(ptr), lib.kv_model_cert_ess(ptr), verdict,
                                optional(lib.kv_model_cert_score_z(ptr)), optional(lib.kv_model_cert_chi2_p(ptr)),
                                reasons)

    def _report(self, which):
        ptr = self.ptr
        return [Breach(lib.kv_model_report_constraint(ptr, which, k),
                       self._text(lambda dst, cap, k=k: lib.kv_model_report_name(ptr, which, k, dst, cap)),
                       self._text(lambda dst, cap, k=k: lib.kv_model_report_message(ptr, which, k, dst, cap)),
                       lib.kv_model_report_amount(ptr, which, k), bool(lib.kv_model_report_is_hard(ptr, which, k)),
                       lib.kv_model_report_cost(ptr, which, k))
                for k in range(lib.kv_model_report_len(ptr, which))]

    def _ladder_ends(self, beta_range, beta_min, beta_max):
        """The (beta_min, beta_max) handed to the library; 0.0 asks for its default end."""
        if beta_min != 0.0 or beta_max != 0.0:
            if not (isinstance(beta_range, str) and beta_range == "auto"):
                raise KelvarinError("give the ladder's ends as beta_range or as beta_min and beta_max, not both")
            return beta_min, beta_max
        if isinstance(beta_range, str):
            if beta_range == "default":
                return 0.0, 0.0
            if beta_range == "auto":
                lo, hi = ctypes.c_double(), ctypes.c_double()
                if lib.kv_model_beta_range(self.ptr, ctypes.byref(lo), ctypes.byref(hi)):
                    return lo.value, hi.value
                # No coefficient at all (or nothing compiled, which solving reports).
                return 0.0, 0.0
        elif isinstance(beta_range, (tuple, list)) and len(beta_range) == 2:
            lo, hi = real(beta_range[0], "beta_range"), real(beta_range[1], "beta_range")
            if not 0.0 < lo < hi < math.inf:
                raise KelvarinError(f"beta_range needs 0 < beta_min < beta_max, both finite, not ({lo!r}, {hi!r})")
            return lo, hi
        raise KelvarinError(f"beta_range is 'auto', 'default' or a pair (beta_min, beta_max), not {beta_range!r}")

    def solve(self, tries=1, rungs=0, sweeps=0, beta_min=0.0, beta_max=0.0, beta_range="auto", time_limit=None):
        """Anneals the compiled model tries times on a geometric ladder of
        rungs (default 120) rungs of sweeps (default 40) sweeps and returns the
        best answer: values by variable name, feasibility, energy, soft cost,
        the violations, the variables that did not decode and the report.

        beta_range chooses the ladder's ends: "auto" (the default) scales them
        to the compiled graph's coefficients, penalties included (the rule of
        kv_beta_range), which suits models whose coefficients are far from 1;
        "default" is the library's fixed beta 0.05 to 8; a pair (lo, hi) gives
        them. beta_min and beta_max, when given, set the ends as the library
        does (0 or less: its default end) and leave beta_range at "auto".

        time_limit (seconds) stops the solve when it passes, as a Ctrl-C does
        (which raises KeyboardInterrupt instead): the try under way ends
        between sweeps with the best it had seen, no later try starts, and
        the best answer so far is returned (tries_run says how many tries
        ran; try 0 always runs, if only to its random start).

        Refuses a model changed since its last compile()."""
        ptr = self.ptr
        tries, rungs, sweeps = u32(tries, "tries"), u32(rungs, "rungs"), u32(sweeps, "sweeps")
        beta_min, beta_max = real(beta_min, "beta_min"), real(beta_max, "beta_max")
        if self._compiled and self._stale:
            raise KelvarinError(STALE)
        beta_min, beta_max = self._ladder_ends(beta_range, beta_min, beta_max)
        limit = _steer.seconds(time_limit)
        # A Ctrl-C stops the solve after the sweep in progress (see _steer).
        work = max(tries, 1) * (rungs or 120) * (sweeps or 40) * (self._spins if self._compiled else 0)
        stop, clear = (lambda: lib.kv_model_stop(ptr)), (lambda: lib.kv_model_stop_clear(ptr))
        with _steer.Deadline(limit, stop, clear):
            solved = _steer.call(stop, clear, lib.kv_model_solve_with, (ptr, tries, rungs, sweeps, beta_min, beta_max),
                                 work)
        if not solved:
            if lib.kv_model_kvp(ptr, None, 0) == 0:
                raise KelvarinError("compile the model before solving it")
            raise KelvarinError("the ladder needs rungs != 1 and 0 < beta_min < beta_max (after defaults), "
                                "both finite")
        values = {}
        for index, name in enumerate(self._names):
            value = lib.kv_model_value(ptr, index)
            values[name] = None if value == NO_VALUE else value
        violations = [Violation(self._text(lambda dst, cap, k=k: lib.kv_model_violation(ptr, k, dst, cap)),
                                lib.kv_model_violation_amount(ptr, k), bool(lib.kv_model_violation_is_hard(ptr, k)))
                      for k in range(lib.kv_model_violations(ptr))]
        undecoded = [self._names[lib.kv_model_undecoded_var(ptr, k)] for k in range(lib.kv_model_undecoded(ptr))]
        objective = lib.kv_model_answer_objective(ptr)
        return Answer(values, bool(lib.kv_model_feasible(ptr)), lib.kv_model_energy(ptr), lib.kv_model_soft_cost(ptr),
                      violations, undecoded, self._report(_REPORT_ANSWER), None if math.isnan(objective) else objective)

    def evaluate(self, assignment):
        """Checks a complete assignment {variable name: value} against every
        constraint of the model as it stands; no compile is needed. Returns the
        objective, feasibility, soft cost and the broken constraints (Breach).
        The objective is in the model's sense (see sense): a maximised
        model's objective is the value of what was maximised."""
        given = dict(assignment)
        values = []
        for name in self._names:
            if name not in given:
                raise KelvarinError(f"the assignment gives no value to '{name}'")
            value = given.pop(name)
            if value is None:
                raise KelvarinError(f"'{name}' has no value (None: in an answer, its spins spelled no value of its "
                                    f"domain), so the assignment cannot be evaluated")
            values.append(i64(value, f"the value of '{name}'"))
        if given:
            raise KelvarinError(f"no variable is named '{next(iter(given))}'")
        ptr = self.ptr
        array = (ctypes.c_int64 * len(values))(*values)
        self._check(lib.kv_model_evaluate(ptr, array, len(values)))
        objective = lib.kv_model_eval_objective(ptr)
        if lib.kv_model_maximises(ptr):
            objective = -objective
        return Evaluation(objective, bool(lib.kv_model_eval_feasible(ptr)), lib.kv_model_eval_soft_cost(ptr),
                          self._report(_REPORT_EVALUATION))
