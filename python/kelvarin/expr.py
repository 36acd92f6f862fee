"""Linear expressions over a model's variables, and the constraints their
comparisons make.

An expression is sum of coef * value(x) + sum of coef * [x = v] + constant,
where value(x) is the number x takes (under any encoding) and [x = v] is 1
when x takes v, else 0 (one-hot and domain-wall variables only). Build one
from ``model[x]``, ``model.indicator(x, v)`` or ``model.linear({...})`` and
numbers with + - * /; compare it with <=, >= or == to get a constraint for
``model.constrain``. Coefficients may be real: an inequality compiles when
some 2^k (k <= 30) makes its coefficients and constant whole numbers."""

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
        if not _number(factor):
            if isinstance(factor, LinearExpr):
                raise KelvarinError("a product of two expressions is not linear")
            return NotImplemented
        factor = float(factor)
        return LinearExpr(self._model, {key: coef * factor for key, coef in self._terms.items()},
                          self._constant * factor)

    __rmul__ = __mul__

    def __truediv__(self, divisor):
        if not _number(divisor):
            return NotImplemented
        return self * (1.0 / float(divisor))

    # ---- comparisons make constraints ----------------------------------

    def _compare(self, other, sense):
        if _number(other):
            return LinearConstraint(self, sense, float(other))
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


class LinearConstraint:
    """expr <= bound, expr == bound or expr >= bound; add it with model.constrain."""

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
