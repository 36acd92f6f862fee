"""Linear expressions over a model's variables, and the constraints their
comparisons make.

An expression is sum of coef * value(x) + sum of coef * [x = v] + constant,
where value(x) is the number x takes (under any encoding) and [x = v] is 1
when x takes v, else 0 (one-hot and domain-wall variables only). Build one
from ``model[x]``, ``model.indicator(x, v)`` or ``model.linear({...})`` and
numbers with + - * /; compare it with <=, >= or == to get a constraint for
``model.constrain``. Coefficients may be real: an inequality compiles when
some 2^k (k <= 30) makes its coefficients and constant whole numbers.

The product of two expressions (``m["x"] * m["y"]``, ``(expr - C)**2``) is a
QuadraticExpr: a sum of products of two values or indicators. Each side is
linear in its variable's spins, so a product compiles to pairs of spins; it
may go into the objective, and into a soft constraint whose square stays
pairwise (a single product of 0/1 values does). A product of three is
refused."""

import math
import numbers

from ._native import KelvarinError

# The header's KV_LINEAR_ codes.
AT_MOST, EQUAL, AT_LEAST = 0, 1, 2
_SENSE_TEXT = {AT_MOST: "<=", EQUAL: "==", AT_LEAST: ">="}


def _number(x):
    return isinstance(x, numbers.Real) and not isinstance(x, bool)


class LinearExpr:
    """A linear expression over one model's variables; immutable."""

    __slots__ = ("_model", "_terms", "_constant")
    __hash__ = None  # == makes a constraint, not a truth value

    def __init__(self, model, terms=(), constant=0.0):
        self._model = model
        # (variable index, None for its value or v for [x = v]) -> coefficient,
        # like terms merged, in order of first appearance.
        self._terms = dict(terms)
        self._constant = float(constant)

    @property
    def model(self):
        return self._model

    @property
    def terms(self):
        """((variable index, None or value), coefficient) pairs."""
        return list(self._terms.items())

    @property
    def constant(self):
        return self._constant

    def value(self, values):
        """The expression at an assignment: a dict from variable name to value."""
        names = self._model.names
        total = self._constant
        for (var, v), coef in self._terms.items():
            x = values[names[var]]
            total += coef * ((1.0 if x == v else 0.0) if v is not None else x)
        return total

    # ---- arithmetic ----------------------------------------------------

    def _same_model(self, other):
        if other._model is not self._model:
            raise KelvarinError("an expression can only combine variables of one model")

    def _combine(self, other, sign):
        if isinstance(other, QuadraticExpr):
            return (other * sign)._combine(self, 1.0)
        if isinstance(other, LinearExpr):
            self._same_model(other)
            terms = dict(self._terms)
            for key, coef in other._terms.items():
                terms[key] = terms.get(key, 0.0) + sign * coef
            return LinearExpr(self._model, terms, self._constant + sign * other._constant)
        if _number(other):
            return LinearExpr(self._model, self._terms, self._constant + sign * float(other))
        return NotImplemented

    def __add__(self, other):
        return self._combine(other, 1.0)

    __radd__ = __add__

    def __sub__(self, other):
        return self._combine(other, -1.0)

    def __rsub__(self, other):
        return (-self)._combine(other, 1.0)

    def __neg__(self):
        return self * -1.0

    def __pos__(self):
        return self

    def __mul__(self, factor):
        if isinstance(factor, LinearExpr):
            self._same_model(factor)
            return _product(self, factor)
        if not _number(factor):
            return NotImplemented
        factor = float(factor)
        return LinearExpr(self._model, {key: coef * factor for key, coef in self._terms.items()},
                          self._constant * factor)

    __rmul__ = __mul__

    def __pow__(self, exponent):
        if exponent != 2 or not _number(exponent):
            raise KelvarinError(f"an expression can be squared (** 2), not raised to {exponent!r}: a higher power is "
                                f"not pairwise")
        return self * self

    def __truediv__(self, divisor):
        if not _number(divisor):
            return NotImplemented
        return self * (1.0 / float(divisor))

    # ---- comparisons make constraints ----------------------------------

    def _compare(self, other, sense):
        if _number(other):
            return LinearConstraint(self, sense, float(other))
        if isinstance(other, QuadraticExpr):
            return (-other)._compare(-self, sense)
        if isinstance(other, LinearExpr):
            self._same_model(other)
            difference = self - other
            # 0.0 - c, not -c: a constant of 0 moves across as a bound of 0, not -0.
            return LinearConstraint(LinearExpr(self._model, difference._terms), sense, 0.0 - difference._constant)
        return NotImplemented

    def __le__(self, other):
        return self._compare(other, AT_MOST)

    def __ge__(self, other):
        return self._compare(other, AT_LEAST)

    def __eq__(self, other):
        return self._compare(other, EQUAL)

    def __ne__(self, other):
        raise KelvarinError("!= is not a linear constraint; use model.not_equal for two variables")

    def __lt__(self, other):
        raise KelvarinError("< is not a constraint a model keeps; use <= with the bound moved by one step")

    __gt__ = __lt__

    def __bool__(self):
        raise KelvarinError("an expression has no truth value; compare it with <=, >= or == to make a constraint")

    def __repr__(self):
        names = self._model.names
        parts = []
        for (var, v), coef in self._terms.items():
            atom = names[var] if v is None else f"[{names[var]} = {v}]"
            parts.append(atom if coef == 1 else f"{coef:g}*{atom}")
        if self._constant or not parts:
            parts.append(f"{self._constant:g}")
        return "LinearExpr(" + " + ".join(parts) + ")"


def _atom_order(atom):
    var, value = atom
    return (var, 0, 0) if value is None else (var, 1, value)


def _product(a, b):
    """a * b of two linear expressions, multiplied out."""
    # A side without a constant adds no linear terms (not terms of 0).
    linear = LinearExpr(a.model, {key: coef * b.constant for key, coef in a._terms.items()} if b.constant else {},
                        a.constant * b.constant)
    if a.constant:
        linear = linear + LinearExpr(a.model, {key: coef * a.constant for key, coef in b._terms.items()})
    products = {}
    for ka, ca in a._terms.items():
        for kb, cb in b._terms.items():
            key = tuple(sorted((ka, kb), key=_atom_order))
            products[key] = products.get(key, 0.0) + ca * cb
    return QuadraticExpr(linear, products)


class QuadraticExpr:
    """Products of two values or indicators of one model's variables, plus a
    linear expression; immutable. Made by multiplying linear expressions."""

    __slots__ = ("_linear", "_products")
    __hash__ = None

    def __init__(self, linear, products=()):
        self._linear = linear
        # ((var, None or v), (var, None or v)) -> coefficient, sides in a fixed order.
        self._products = dict(products)

    @property
    def model(self):
        return self._linear.model

    @property
    def linear(self):
        """The linear part, its constant included."""
        return self._linear

    @property
    def products(self):
        """(((var, None or v), (var, None or v)), coefficient) pairs."""
        return list(self._products.items())

    @property
    def constant(self):
        return self._linear.constant

    def value(self, values):
        """The expression at an assignment: a dict from variable name to value."""
        names = self.model.names

        def side(var, v):
            x = values[names[var]]
            return (1.0 if x == v else 0.0) if v is not None else x

        return self._linear.value(values) + sum(coef * side(*a) * side(*b) for (a, b), coef in self._products.items())

    def _combine(self, other, sign):
        if isinstance(other, QuadraticExpr):
            self._linear._same_model(other._linear)
            products = dict(self._products)
            for key, coef in other._products.items():
                products[key] = products.get(key, 0.0) + sign * coef
            return QuadraticExpr(self._linear._combine(other._linear, sign), products)
        if isinstance(other, LinearExpr) or _number(other):
            return QuadraticExpr(self._linear._combine(other, sign), self._products)
        return NotImplemented

    def __add__(self, other):
        return self._combine(other, 1.0)

    __radd__ = __add__

    def __sub__(self, other):
        return self._combine(other, -1.0)

    def __rsub__(self, other):
        return (-self)._combine(other, 1.0)

    def __neg__(self):
        return self * -1.0

    def __pos__(self):
        return self

    def __mul__(self, factor):
        if isinstance(factor, (LinearExpr, QuadraticExpr)):
            raise KelvarinError("a product of three values is not pairwise; multiply two linear expressions at most")
        if not _number(factor):
            return NotImplemented
        factor = float(factor)
        return QuadraticExpr(self._linear * factor, {key: coef * factor for key, coef in self._products.items()})

    __rmul__ = __mul__

    def __truediv__(self, divisor):
        if not _number(divisor):
            return NotImplemented
        return self * (1.0 / float(divisor))

    def __pow__(self, exponent):
        raise KelvarinError("a product of three values is not pairwise; square a linear expression only")

    def _compare(self, other, sense):
        if _number(other):
            return LinearConstraint(self, sense, float(other))
        if isinstance(other, (LinearExpr, QuadraticExpr)):
            difference = self - other
            rest = QuadraticExpr(LinearExpr(self.model, difference._linear._terms), difference._products)
            return LinearConstraint(rest, sense, 0.0 - difference.constant)
        return NotImplemented

    def __le__(self, other):
        return self._compare(other, AT_MOST)

    def __ge__(self, other):
        return self._compare(other, AT_LEAST)

    def __eq__(self, other):
        return self._compare(other, EQUAL)

    def __ne__(self, other):
        raise KelvarinError("!= is not a constraint a model keeps")

    def __lt__(self, other):
        raise KelvarinError("< is not a constraint a model keeps; use <= with the bound moved by one step")

    __gt__ = __lt__

    def __bool__(self):
        raise KelvarinError("an expression has no truth value; compare it with <=, >= or == to make a constraint")

    def __repr__(self):
        names = self.model.names

        def atom(var, v):
            return names[var] if v is None else f"[{names[var]} = {v}]"

        parts = [f"{coef:g}*{atom(*a)}*{atom(*b)}" for (a, b), coef in self._products.items()]
        return "QuadraticExpr(" + " + ".join(parts + [repr(self._linear)]) + ")"


class LinearConstraint:
    """expr <= bound, expr == bound or expr >= bound; add it with model.constrain.
    expr is a LinearExpr, or a QuadraticExpr for a soft constraint over products."""

    __slots__ = ("expr", "sense", "bound")
    __hash__ = None

    def __init__(self, expr, sense, bound):
        if not math.isfinite(bound):
            raise KelvarinError(f"a linear bound must be a real number, not {bound!r}")
        self.expr, self.sense, self.bound = expr, sense, bound

    def holds(self, values):
        """Whether an assignment (variable name -> value) satisfies it, in doubles."""
        v = self.expr.value(values)
        return v <= self.bound if self.sense == AT_MOST else v >= self.bound if self.sense == AT_LEAST \
            else v == self.bound

    def __bool__(self):
        raise KelvarinError("a constraint has no truth value; add it with model.constrain")

    def __repr__(self):
        return f"LinearConstraint({self.expr!r} {_SENSE_TEXT[self.sense]} {self.bound:g})"
