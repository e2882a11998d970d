"""Shared C++ helpers, reached through the test-only module."""
import math
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

from kovra import _core_testing as ct


@pytest.mark.parametrize("value", [None, ("a", 1), (), "name", 3])
def test_raised_error_has_the_value_as_its_one_argument(value):
    # PyErr_SetObject alone made KeyError(None) a KeyError() and spread a tuple key
    # into several arguments.
    with pytest.raises(KeyError) as raised:
        ct.raise_object(KeyError, value)
    assert raised.value.args == (value,)


def test_raised_error_instance_of_the_class_is_raised_as_it_is():
    error = FileNotFoundError(2, "No such file or directory", "x")
    with pytest.raises(FileNotFoundError) as raised:
        ct.raise_object(OSError, error)
    assert raised.value is error
    with pytest.raises(RuntimeError) as raised:
        ct.raise_object(RuntimeError, error)
    assert raised.value.args == (error,)


@pytest.mark.parametrize("text, value", [
    ("1", 1), ("-2.5", -2.5), ("1+2j", 1 + 2j), ("'a&b'", "a&b"), ("(1, [2, 3])", (1, [2, 3])),
    ("{'k': (1.0, None)}", {"k": (1.0, None)}), (" True", True), ("[inf, -inf]", [math.inf, -math.inf]),
    ("[set(), 1j]", [set(), 1j]), ("{'a': set(), 'b': 18446744073709551616}", {"a": set(), "b": 2**64}),
    ("[-0x1F, 0XfF, 0x_10]", [-31, 255, 16]),
])
def test_literals_are_evaluated(text, value):
    assert ct.literal_or_text(text) == value


def test_integers_beyond_the_decimal_digits_python_converts_are_read_in_hexadecimal():
    # Python converts at most 4,300 decimal digits to an integer: the writer stores larger
    # integers in hexadecimal, whose conversion is linear and has no such limit.
    assert ct.literal_or_text("[0x" + "f" * 4000 + "]") == [16**4000 - 1]
    assert ct.literal_or_text("-0x1" + "0" * 100_000) == -(16**100_000)


@pytest.fixture(params=[None, 0, 1000], ids=["default limit", "limit raised", "limit lowered"])
def digit_limit(request):
    """Python's limit on decimal digits as the reading process set it (None: the default)."""
    before = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(sys.int_info.default_max_str_digits if request.param is None else request.param)
    yield
    sys.set_int_max_str_digits(before)


def test_decimal_integers_are_read_up_to_4300_digits_and_refused_beyond(digit_limit):
    # Decimal to binary takes time growing with the square of the digits: beyond Python's
    # default 4,300 digits such text is refused, whatever limit the reader set (raised,
    # 900,000 digits took 35 s); up to them it is read, whatever lower limit it set.
    nines = 10**4300 - 1
    assert ct.literal_or_text("-" + "9" * 4300) == -nines
    assert ct.literal_or_text("[" + "9" * 2000 + ", 1]") == [10**2000 - 1, 1]
    for text, digits in [("9" * 4301, 4301), ("[1, " + "9" * 900_000 + "]", 900_000),
                         ("9" * 4301 + "+1j", 4301), ("1_" + "0" * 4301, 4302)]:
        with pytest.raises(ValueError, match=f"a decimal integer of {digits} digits: a data file's reader converts "
                                             f"decimal integers of at most 4300 digits"):
            ct.literal_or_text(text)
    # Digits that are no integer's stay what they are.
    assert ct.literal_or_text("'" + "9" * 5000 + "'") == "9" * 5000
    assert ct.literal_or_text("0." + "9" * 5000) == 1.0


@pytest.mark.parametrize("text", [
    "__import__('os').system('echo pwned')", "open('/etc/passwd')", "().__class__", "x", "1 +",
    "[1] * 10**9", "lambda: 0", "[" * 300 + "]" * 300, "0xg", "0x",
    "1" + "+1" * 100000,
])
def test_anything_else_stays_text(text, capfd):
    assert ct.literal_or_text(text) == text
    assert "pwned" not in capfd.readouterr().out


@pytest.mark.parametrize("text, value", [
    ("'\\d'", "\\d"), ("b'\\q'", b"\\q"), ("['\\w', 1j]", ["\\w", 1j]),
])
def test_reading_stored_text_warns_of_nothing(text, value):
    # The parser warns of an invalid escape sequence (DeprecationWarning, SyntaxWarning
    # from Python 3.12): the text's concern, which no read may print on the user's
    # terminal.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert ct.literal_or_text(text) == value
    assert not caught, [str(w.message) for w in caught]


def test_long_literals_of_numbers_and_text_are_read_in_little_memory():
    # 1 MiB of text each: Python's parser takes 4 s and 500 MB for the list of 500,000
    # numbers, and gives up under an address-space limit; these are read directly.
    code = """
import resource
from kovra import _core_testing as ct
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (size + 2**27, size + 2**27))
numbers = ct.literal_or_text("[" + "1, " * 349_525 + "]")
words = ct.literal_or_text("(" + "'ab', " * 174_762 + ")")
nested = ct.literal_or_text(" [" + "[0.5, -1e-3], " * 74_898 + "]")
print(numbers == [1] * 349_525, words == ("ab",) * 174_762, nested == [[0.5, -1e-3]] * 74_898)
"""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", KOVRA_NO_MPI="1")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.stdout.split() == ["True"] * 3, out.stdout + out.stderr


def test_literals_read_without_the_parser_are_those_it_reads():
    # Python's own repr and parser as the reference: nested lists, tuples, dicts and sets
    # of numbers, None, booleans and strings with quotes, escapes, control characters
    # and text beyond the basic plane, each read back equal (and of the same types).
    import ast
    import random
    rng = random.Random(5)
    alphabet = "ab'\"\\\n\t\r\x00\x07\x7f\x85é€😀 {}[](),:"

    def text():
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(8)))

    def atom():
        return rng.choice([lambda: rng.randrange(-10**17, 10**17), lambda: rng.uniform(-1e3, 1e3), lambda: None,
                           lambda: True, text, lambda: float(rng.choice([1e-300, -2.5e300, 0.0]))])()

    def value(depth=0):
        if depth > 3 or rng.random() < 0.4:
            return atom()
        kind = rng.randrange(4)
        items = [value(depth + 1) for _ in range(rng.randrange(4))]
        if kind == 0:
            return items
        if kind == 1:
            return tuple(items)
        keys = [rng.choice([text(), rng.randrange(100), (1, text())]) for _ in items]
        return dict(zip(keys, items)) if kind == 2 else set(keys)

    def same(a, b):  # equal and of the same types all the way down (1 == 1.0 == True)
        if type(a) is not type(b):
            return False
        if isinstance(a, (list, tuple)):
            return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
        if isinstance(a, dict):
            return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
        return a == b

    for _ in range(2000):
        v = value()
        got = ct.literal_or_text(repr(v))
        assert same(got, ast.literal_eval(repr(v))) and same(got, v), repr(v)


def test_long_dicts_read_without_the_parser_unless_their_keys_collide():
    # A dict of 1 MiB reads in time linear in its text; integer keys chosen to share one
    # hash value (quadratic to build) are not built: the text stays text.
    table = {f"k{k}": (k, f"v\\{k}") for k in range(30_000)}
    assert ct.literal_or_text(repr(table)) == table
    colliding = repr({k * (2**61 - 1): 0 for k in range(1, 20_000)})
    assert ct.literal_or_text(colliding) == colliding
    assert ct.literal_or_text(repr({k: k for k in range(20_000)})) == {k: k for k in range(20_000)}


def test_nan_and_extra_names():
    assert math.isnan(ct.literal_or_text("nan"))
    assert ct.literal_eval("pi * 1" if False else "pi", {"pi": 3.0}) == 3.0
    with pytest.raises(ValueError):
        ct.literal_eval("pi")


@pytest.mark.parametrize("text, value", [
    ("np.pi", 3.0), ("[np.pi, -np.e]", [3.0, -2.0]), ("a.b.c + 1", 5.0),
    ("np", None), ("np.pi.real", None), ("np.__class__", None), ("np.pi()", None), ("x.np.pi", None),
])
def test_dotted_names_admit_only_the_whole_chain(text, value):
    names = {"np.pi": 3.0, "np.e": 2.0, "a.b.c": 4.0}
    if value is None:
        with pytest.raises(ValueError):
            ct.literal_eval(text, names)
    else:
        assert ct.literal_eval(text, names) == value


@pytest.mark.parametrize("order", ["C", "F"])
def test_views_follow_memory_order_and_strides(order):
    a = np.asarray(np.arange(12.0).reshape(3, 4), order=order)
    assert ct.view_sum(a) == a.sum()
    assert ct.view_sum(a[:, ::2]) == a[:, ::2].sum()
    assert ct.view_sum(a.T * 1j) == a.sum() * 1j
    b = a.copy(order=order)
    ct.scale_in_place(b[::2], 2.0)
    assert np.array_equal(b[::2], 2 * a[::2]) and np.array_equal(b[1], a[1])


def test_views_refuse_what_they_cannot_use():
    with pytest.raises(TypeError, match="float64"):
        ct.view_sum(np.zeros((2, 2), np.float32))
    with pytest.raises(ValueError, match="2-D"):
        ct.view_sum(np.zeros(3))
    ro = np.zeros((2, 2))
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        ct.scale_in_place(ro, 2.0)
    with pytest.raises(ValueError, match="strides"):
        ct.view_sum(np.zeros((3, 3))[::-1])


@pytest.mark.parametrize("n", [1, 7, 100])
def test_inverse_both_routes(n):
    rng = np.random.default_rng(7)
    a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    assert np.allclose(ct.invert(a) @ a, np.eye(n), atol=1e-10)
    with pytest.raises(np.linalg.LinAlgError):
        ct.invert(np.zeros((n, n), complex))
