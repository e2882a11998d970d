"""One digest of values: the key of what a process keeps (`kovra.transport._cache`), the
fingerprint of a model (`kovra.transport.tbmodel`), what the processes compare to agree
(`kovra.mpi`) and the settings of a recorded run (the analysis object's).

``digest(*values)`` is 20 bytes, the same in every process and every run for equal
values, and another for values that differ:

- numbers by value, whatever their type, as Python compares them exactly: 1, 1.0,
  1 + 0j, True, ``np.float32(1)``, ``Fraction(1)``, ``Decimal(1)`` alike; 2**60 and
  float(2**60) alike, 2**53 + 1 and float(2**53 + 1) (which is 2**53) not; -0.0 is 0.0,
  and every NaN is one NaN;
- arrays by shape and values: the dtype, byte order and memory layout aside (an integer
  array equals the float array of its values, a complex one with no imaginary part the
  real one, an object array of numbers the array of their values); a list or tuple of
  numbers (or of such lists) is the array of them, an empty one the empty array; an
  array of strings or other objects is the nested list of its items;
- SciPy sparse matrices by shape and nonzeros (an explicit zero is none);
- strings, bytes, None; sequences item by item (a list equals the tuple of its items);
  dicts by their items, sets by their items, in any order;
- other objects by their class and attributes (each object once), or by their repr
  without the addresses that differ between processes.

``digest(*values, bits=True)`` tells apart what differs in any bit: arrays by dtype,
shape and bytes (-0.0 and 0.0, a real array and its complex copy, another byte order
all differ), numbers likewise by type. What must be computed from the same bits on
every process is agreed on with it.
"""
import decimal
import hashlib
import numbers
import re

import numpy as np

__all__ = ["digest"]

# Arrays are made canonical in chunks of this many elements (a bounded copy).
_CHUNK = 1 << 16
# Integers that float64 holds exactly, every one of them: an integer array within them is
# digested as floats without a check of each element.
_EXACT = 2 ** 53
_ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def digest(*values, bits=False):
    """The digest (20 bytes) of `values` (see the module's docstring): equal values give
    equal digests; with `bits`, every bit counts."""
    h = hashlib.blake2b(digest_size=20)
    feed = _Feed(h, bits)
    for value in values:
        feed(value)
    return h.digest()


def _sparse(value):
    if not (hasattr(value, "nnz") and hasattr(value, "tocsr")):
        return False
    import scipy.sparse

    return scipy.sparse.issparse(value)


def _is_number(value):
    """Whether `value` is a number that compares by value with the others (a Decimal
    included; a class that only calls itself a Number is an object like any other)."""
    if isinstance(value, np.generic):
        return value.dtype.kind in "biufc"
    return isinstance(value, (numbers.Complex, decimal.Decimal))


def _plain_numbers(value, depth=0):
    """Whether `value` is a number or a (nested) list or tuple of numbers only: None when
    not, else whether an integer among them lies beyond the integers every double holds
    (numpy would make a float array of such a list, rounding it)."""
    if isinstance(value, (list, tuple)):
        if depth >= 8:
            return None
        wide = False
        for item in value:
            kind = type(item)
            if kind is float or kind is complex:  # (the common case first)
                continue
            item = item > _EXACT or item < -_EXACT if kind is int else _plain_numbers(item, depth + 1)
            if item is None:
                return None
            wide = wide or item
        return wide
    if _is_number(value):
        return isinstance(value, (numbers.Integral, np.integer)) and abs(int(value)) > _EXACT
    return None


class _Feed:
    def __init__(self, h, bits):
        self.h, self.bits, self.seen = h, bits, set()

    def put(self, *parts):
        for part in parts:
            self.h.update(part if isinstance(part, bytes) else str(part).encode())
            self.h.update(b"\0")

    def __call__(self, value):
        if value is None:
            self.put("N")
        elif isinstance(value, str):
            self.put("s", len(value), value)
        elif isinstance(value, (bytes, bytearray, memoryview)):
            value = bytes(value)
            self.put("b", len(value), value)
        elif isinstance(value, np.ndarray):
            self.array(value)
        elif _is_number(value):
            self.number(value)
        elif isinstance(value, (list, tuple)):
            wide = None if self.bits else _plain_numbers(value)
            if wide is not None:
                try:
                    a = np.asarray(value)
                    if wide and a.dtype.kind in "fc":  # each number as it is, not rounded
                        a = np.array(value, dtype=object)
                except (ValueError, TypeError):  # ragged
                    a = None
                if a is not None and a.dtype.kind in "biufcO":
                    self.array(a)
                    return
            self.put("[", len(value))
            for item in value:
                self(item)
            self.put("]")
        elif isinstance(value, dict):
            self.unordered("{", [(digest(k, bits=self.bits), v) for k, v in value.items()])
        elif isinstance(value, (set, frozenset)):
            self.unordered("set", [(digest(k, bits=self.bits), None) for k in value])
        elif _sparse(value):
            self.sparse(value)
        elif isinstance(value, np.dtype):
            self.put("dtype", value.str)
        elif isinstance(value, type):
            self.put("type", value.__module__, value.__qualname__)
        else:
            self.other(value)

    def unordered(self, tag, items):
        """Items (the digest of a key, its value) in the order of their keys' digests."""
        items.sort(key=lambda kv: kv[0])
        self.put(tag, len(items))
        for key, item in items:
            self.put(key)
            self(item)
        self.put("}")

    # ---- numbers and arrays ----------------------------------------------------------
    def number(self, value):
        a = np.asarray(value)
        if self.bits:
            if a.dtype.hasobject:  # an integer beyond 64 bits, a fraction ...
                self.put("N", type(value).__module__, type(value).__qualname__, repr(value))
                return
            self.put("n", type(value).__module__, type(value).__qualname__, a.dtype.str)
            self.put(np.ascontiguousarray(a).tobytes())
            return
        self.array(a)

    def array(self, a):
        kind = a.dtype.kind
        if self.bits:
            if a.dtype.hasobject:
                self.put("A", a.shape)
                for item in a.ravel():
                    self(item)
                return
            a = np.ascontiguousarray(a)
            self.put("a", a.dtype.str, a.shape)
            if a.size:
                self.h.update(a.view(np.uint8).ravel().data)
            return
        if a.size == 0:  # empty, whatever it would have held
            a = np.zeros(a.shape)
        elif kind in "USO" and not (kind == "O" and all(_is_number(x) for x in a.flat)):
            self(a.tolist() if a.ndim else a.item())  # the nested list of its items
            return
        elif kind not in "biufcO":
            a = np.ascontiguousarray(a)
            self.put("a", a.dtype.str, a.shape)
            self.h.update(a.view(np.uint8).ravel().data)
            return
        doubles = _as_doubles(a)
        if doubles is None:  # a value that no double holds: each one exactly
            self.exact(a)
            return
        kind, a = _canonical_kind(doubles)
        self.put("v", kind, a.shape)
        flat = a.reshape(-1) if a.flags.c_contiguous else None
        if flat is None:
            flat = np.ascontiguousarray(a).reshape(-1)
        for start in range(0, flat.size, _CHUNK):
            self.h.update(_canonical_chunk(flat[start:start + _CHUNK], kind).view(np.uint8).data)

    def exact(self, a):
        """An array of numbers, one of which at least no double holds: element by element,
        a double's value as its hexadecimal text, any other as the fraction it is."""
        parts = [(_exact_text(x.real), _exact_text(x.imag)) for x in (a.ravel().tolist() if a.dtype.kind in "iu"
                                                                        else a.flat)]
        complex_ = any(imag != _ZERO for _, imag in parts)
        self.put("x", "c" if complex_ else "r", a.shape)
        for real, imag in parts:
            self.put("nan" if complex_ and "nan" in (real, imag) else f"{real},{imag}" if complex_ else real)

    def sparse(self, value):
        m = value.tocsr()
        if not m.has_canonical_format or (not self.bits and m.nnz and not np.all(m.data)):
            m = m.copy()
            m.sum_duplicates()
            if not self.bits:
                m.eliminate_zeros()
            m.sort_indices()
        self.put("sparse", m.shape)
        self.array(m.indptr)
        self.array(m.indices)
        self.array(m.data)

    # ---- objects -------------------------------------------------------------------
    def other(self, value):
        state = getattr(value, "__dict__", None)
        cls = type(value)
        if isinstance(state, dict):
            if id(value) in self.seen:
                self.put("again")
                return
            self.seen.add(id(value))
            self.put("o", cls.__module__, cls.__qualname__)
            self(state)
            return
        self.put("r", cls.__module__, cls.__qualname__, _ADDRESS.sub("", repr(value)))


def _as_doubles(a):
    """`a` (an array of numbers, not empty) where every value is a double's (NaN a NaN): an
    array of them, float64 or complex128 values to be (`a` itself where its dtype holds
    nothing else); None where some value is none (an integer beyond 2**53 that no double
    holds, a long double's extra digits, a fraction such as 1/3)."""
    kind, size = a.dtype.kind, a.dtype.itemsize
    if kind in "b" or (kind in "iu" and size < 8) or (kind == "f" and size <= 8) or (kind == "c" and size <= 16):
        return a
    if kind in "iu":
        if a.max() <= _EXACT and (kind == "u" or a.min() >= -_EXACT):
            return a
        doubles = a.astype(np.float64)
        top = 2.0 ** (64 if kind == "u" else 63)
        inside = doubles < top  # (a value rounded up to 2**63 or 2**64 fits no integer of the dtype)
        back = np.where(inside, doubles, 0).astype(a.dtype)
        return doubles if np.all(inside & (back == a)) else None
    if kind in "fc":  # long doubles
        doubles = a.astype(np.complex128 if kind == "c" else np.float64)
        return doubles if np.all((doubles == a) | np.isnan(a)) else None
    values = []  # objects, every one a number
    for x in a.flat:
        double = _double(x)
        if double is None:
            return None
        values.append(double)
    return np.array(values, np.complex128 if any(isinstance(v, complex) for v in values) else np.float64
                    ).reshape(a.shape)


def _double(x):
    """The double (a float, or a complex for a number with an imaginary part) whose value
    `x` is, NaN for a NaN; None when no double holds it."""
    real, imag = _real_double(x.real), _real_double(x.imag)
    if real is None or imag is None:
        return None
    return complex(real, imag) if imag else real


def _real_double(x):
    if isinstance(x, (np.integer, np.bool_)):
        x = int(x)  # (numpy compares an integer with a float as the float it rounds to)
    try:
        double = float(x)
    except OverflowError:  # an integer or fraction beyond the doubles' range
        return None
    except (ValueError, ArithmeticError):  # a signalling NaN (Decimal)
        return float("nan")
    if double != double:
        return double
    try:
        return double if double == x else None
    except ArithmeticError:
        return None


# The hexadecimal text of 0.0
_ZERO = (0.0).hex()


def _exact_text(x):
    """A real number's value as text: a double's as its hexadecimal text (-0.0 as 0.0, any
    NaN "nan"), any other as the fraction it is, "p/q" in lowest terms."""
    if isinstance(x, (np.integer, np.bool_)):
        x = int(x)
    double = _real_double(x)
    if double is not None:
        return "nan" if double != double else (double + 0.0).hex()
    p, q = x.as_integer_ratio()
    return f"{p}/{q}"


def _canonical_kind(a):
    """("r", a) for an array of real values (bool, integers float64 holds exactly, floats,
    complex with no imaginary part), ("c", a) for complex values."""
    if a.dtype.kind == "c":
        if np.any(a.imag):
            return "c", a
        return "r", a.real
    return "r", a


def _canonical_chunk(chunk, kind):
    """A chunk of a flat array in its canonical bytes: float64 or complex128 with -0.0 as
    0.0 and one NaN."""
    out = np.array(chunk, np.complex128 if kind == "c" else np.float64)
    out += 0.0  # -0.0 + 0.0 is 0.0 (in each part of a complex number)
    if np.isnan(out.sum()):  # a NaN among them (or infinities of both signs)
        nan = np.isnan(out)
        out[nan] = complex(np.nan, np.nan) if kind == "c" else np.nan
    return out
