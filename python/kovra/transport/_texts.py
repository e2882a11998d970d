"""Indices and numbers as the model's messages print them: long lists cut short, and
numbers with the digits that make them read back as what the message says of them."""
import numpy as np


def _listing(idx, most=12):
    """Indices as a list, cut after `most` of them."""
    idx = np.asarray(idx).tolist()
    return str(idx) if len(idx) <= most else str(idx[:most])[:-1] + f", ... ({len(idx)} in all)]"


def _exact(x):
    """The shortest text of a float that reads back as the same float (what a user types
    in again gives the very number)."""
    return _typed(x, lambda typed: typed == float(x))


def _at_most(x, digits=6):
    """`x` to `digits` significant digits, rounded down where rounding would go above it,
    as text: typed in again it is not above `x` (the bound holds as printed)."""
    from decimal import ROUND_FLOOR, Decimal

    x = float(x)
    if float(f"{x:.{digits}g}") <= x:
        return f"{x:.{digits}g}"
    exact = Decimal(x)
    return f"{float(exact.quantize(Decimal(1).scaleb(exact.adjusted() - digits + 1), rounding=ROUND_FLOOR)):.{digits}g}"


def _typed(x, holds):
    """The shortest text of `x` (6 to 17 significant digits) whose value `holds` (a
    predicate on the float read back): what a user types in as printed works."""
    x = float(x)
    for digits in range(6, 18):
        text = f"{x:.{digits}g}"
        if holds(float(text)):
            return text
    return repr(x)
