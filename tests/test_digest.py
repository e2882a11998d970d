"""Equal values, equal digests; other values, other digests: as Python compares numbers
exactly, whatever the type that holds them."""
import os
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from kovra._digest import digest

BIG = 2**53  # the last of the integers that every double below it holds

# (one, other, equal): `equal` as Python's exact comparison (or numpy's, element by
# element, where it does not round) says.
CASES = [
    # integers and doubles at and beyond 2**53
    (BIG, float(BIG), True),
    (BIG + 1, float(BIG + 1), False),  # float(2**53 + 1) is 2**53
    (BIG + 2, float(BIG + 2), True),
    (2**60, float(2**60), True),
    (2**70, float(2**70), True),  # beyond 64 bits
    (2**70 + 1, float(2**70), False),
    (np.int64(BIG + 1), BIG + 1, True),
    (np.int64(BIG + 1), np.float64(BIG), False),  # (numpy alone calls these equal, rounding)
    (np.array([BIG + 1, 3]), np.array([BIG + 1, 3], np.uint64), True),
    (np.array([BIG + 1, 3]), [BIG + 1, 3.0], True),  # a list of an int and a float, not rounded
    (np.array([2**64 - 1], np.uint64), [float(2**64 - 1)], False),
    (np.array([-2**63]), [-2.0**63], True),
    ([2**63, -1], [float(2**63), -1.0], True),
    ([np.uint64(2**64 - 1), -1], [2**64 - 1, -1], True),
    # numpy scalars, bool, complex
    (True, 1, True),
    (np.bool_(True), 1.0, True),
    (1 + 0j, 1, True),
    (complex(1, 2), np.complex64(1 + 2j), True),
    (np.float32(0.5), 0.5, True),
    (np.float32(0.1), 0.1, False),
    (-0.0, 0, True),
    (np.nan, -np.nan, True),
    # other numbers: exact fractions and decimals, long doubles
    (Fraction(1, 2), 0.5, True),
    (Decimal("0.1"), Fraction(1, 10), True),
    (Decimal("0.1"), 0.1, False),
    (Decimal("1e400"), 10**400, True),
    (Decimal("Infinity"), float("inf"), True),
    (Decimal("NaN"), float("nan"), True),
    (np.longdouble(0.5), 0.5, True),
    (np.longdouble(BIG + 1), BIG + 1, True),
    (np.longdouble(1) / 3, 1 / 3, False),
    (np.clongdouble(1 + 2j), 1 + 2j, True),
    (np.array([Fraction(1, 3), 1], dtype=object), [Fraction(2, 6), 1.0], True),
    (np.array([1 + 2j, 2**70], dtype=object), [complex(1, 2), float(2**70)], True),
    (np.array([1 + 2j, 2**70 + 1], dtype=object), [complex(1, 2), float(2**70)], False),
    # empty and nested sequences
    ([], np.array([]), True),
    ((), [], True),
    ([], np.array([], "U3"), True),
    ([], np.zeros((0, 3)), False),
    ([[], []], np.zeros((2, 0)), True),
    ([1, [2, 3]], (1.0, (2, 3.0)), True),
    ([2**70, 1], np.array([2**70, 1], dtype=object), True),
    ([[1, "a"], [2, 3]], np.array([[1, "a"], [2, 3]], dtype=object), True),
    ([np.zeros(2), np.ones(3)], np.array([np.zeros(2), np.ones(3)], dtype=object), True),
    # strings, sets, None
    (np.array(["a"], "U1"), np.array(["a"], "U5"), True),
    (["a", "b"], np.array(["a", "b"]), True),
    (np.array("abc"), "abc", True),
    ("1", 1, False),
    (b"a", "a", False),
    ({1, 2}, frozenset({2.0, 1}), True),
    ({1, 2}, [1, 2], False),
    (np.array(None), None, True),
]


@pytest.mark.parametrize("one, other, equal", CASES, ids=[f"{a!r:.30} {'==' if e else '!='} {b!r:.30}"
                                                          for a, b, e in CASES])
def test_equal_values_have_equal_digests_whatever_their_type(one, other, equal):
    assert (digest(one) == digest(other)) == equal
    assert (digest([one, "x"]) == digest([other, "x"])) == equal  # inside a sequence too
    assert (digest({"k": one}) == digest({"k": other})) == equal


def test_a_set_of_strings_has_one_digest_in_every_process():
    # A set's order (and repr) follows the strings' hashes, which each process seeds anew.
    code = ("import sys; sys.path.insert(0, sys.argv[1]); from kovra._digest import digest; "
            "print(digest({'kt', 'gate', 'bias', 'eta', 'energies'}, {('a', 1), ('b', 2)}).hex())")
    path = os.path.dirname(os.path.dirname(digest.__code__.co_filename))
    seen = {subprocess.run([sys.executable, "-c", code, path], env=dict(os.environ, PYTHONHASHSEED=str(seed)),
                           capture_output=True, text=True, check=True).stdout for seed in (1, 2, 3)}
    assert len(seen) == 1, seen
