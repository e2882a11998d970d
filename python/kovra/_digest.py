"""One digest of values: the key of what a process keeps (`kovra.transport._cache`), the
fingerprint of a model (`kovra.transport.tbmodel`), what the processes compare to agree
(`kovra.mpi`) and the settings of a recorded run (the analysis object's).

``digest(*values)`` is 20 bytes, the same in every process and every run for equal
values, and another for values that differ:

- numbers by value, whatever their type: 1, 1.0, 1 + 0j, True, ``np.float32(1)`` alike;
  -0.0 is 0.0, and every NaN is one NaN;
- arrays by shape and values: the dtype, byte order and memory layout aside (an integer
  array equals the float array of its values, a complex one with no imaginary part the
  real one); a list or tuple of numbers (or of such lists) is the array of them;
- SciPy sparse matrices by shape and nonzeros (an explicit zero is none);
- strings, bytes, None; sequences item by item (a list equals the tuple of its items);
  dicts by their items, in any order;
- other objects by their class and attributes (each object once), or by their repr
  without the addresses that differ between processes.

``digest(*values, bits=True)`` tells apart what differs in any bit: arrays by dtype,
shape and bytes (-0.0 and 0.0, a real array and its complex copy, another byte order
all differ), numbers likewise by type. What must be computed from the same bits on
every process is agreed on with it.
"""
import hashlib
import numbers
import re

import numpy as np

__all__ = ["digest"]

# Arrays are made canonical in chunks of this many elements (a bounded copy).
_CHUNK = 1 << 16
# Integers that float64 holds exactly: an integer array within it is digested as floats.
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


def _plain_numbers(value, depth=0):
    """Whether `value` is a number or a (nested) list or tuple of numbers only."""
    if isinstance(value, (numbers.Number, np.generic)) and not isinstance(value, np.void):
        return True
    if isinstance(value, (list, tuple)) and depth < 8:
        return all(_plain_numbers(item, depth + 1) for item in value)
    return False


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
        elif isinstance(value, (numbers.Number, np.generic)) and not isinstance(value, np.void):
            self.number(value)
        elif isinstance(value, (list, tuple)):
            if value and not self.bits and _plain_numbers(value):
                try:
                    a = np.asarray(value)
                except (ValueError, TypeError):  # ragged
                    a = None
                if a is not None and a.dtype.kind in "biufc":
                    self.array(a)
                    return
            self.put("[", len(value))
            for item in value:
                self(item)
            self.put("]")
        elif isinstance(value, dict):
            items = sorted(((digest(k, bits=self.bits), v) for k, v in value.items()), key=lambda kv: kv[0])
            self.put("{", len(items))
            for key, item in items:
                self.put(key)
                self(item)
            self.put("}")
        elif _sparse(value):
            self.sparse(value)
        elif isinstance(value, np.dtype):
            self.put("dtype", value.str)
        elif isinstance(value, type):
            self.put("type", value.__module__, value.__qualname__)
        else:
            self.other(value)

    # ---- numbers and arrays ----------------------------------------------------------
    def number(self, value):
        a = np.asarray(value)
        if a.dtype.hasobject:  # an integer beyond 64 bits, a fraction ...
            self.put("N", type(value).__module__, type(value).__qualname__, repr(value))
            return
        if self.bits:
            self.put("n", type(value).__module__, type(value).__qualname__, a.dtype.str)
            self.put(np.ascontiguousarray(a).tobytes())
            return
        self.array(a)

    def array(self, a):
        if a.dtype.hasobject:
            self.put("A", a.shape)
            for item in a.ravel():
                self(item)
            return
        if self.bits or a.dtype.kind not in "biufc":
            a = np.ascontiguousarray(a)
            self.put("a", a.dtype.str, a.shape)
            if a.size:
                self.h.update(a.view(np.uint8).ravel().data)
            return
        kind, a = _canonical_kind(a)
        self.put("v", kind, a.shape)
        flat = a.reshape(-1) if a.flags.c_contiguous else None
        if flat is None:
            flat = np.ascontiguousarray(a).reshape(-1)
        for start in range(0, flat.size, _CHUNK):
            self.h.update(_canonical_chunk(flat[start:start + _CHUNK], kind).view(np.uint8).data)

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


def _canonical_kind(a):
    """("r", a) for an array of real values (bool, integers float64 holds exactly, floats,
    complex with no imaginary part), ("c", a) for complex values, ("q", a) for integers
    beyond float64 and ("l", a) for long doubles: their bytes then as they are."""
    kind = a.dtype.kind
    if kind == "c":
        if a.dtype.itemsize > 16:
            return "l", a
        if a.size and np.any(a.imag):
            return "c", a
        return "r", a.real
    if kind == "f":
        return ("l", a) if a.dtype.itemsize > 8 else ("r", a)
    if a.size and kind in "iu" and (a.max() > _EXACT or (kind == "i" and a.min() < -_EXACT)):
        return "q", a
    return "r", a


def _canonical_chunk(chunk, kind):
    """A chunk of a flat array in its canonical bytes: float64 or complex128 with -0.0 as
    0.0 and one NaN; integers beyond float64 as int64 (uint64 where they do not fit);
    long doubles as they are."""
    if kind == "q":
        return np.ascontiguousarray(chunk, np.uint64 if chunk.dtype.kind == "u" and chunk.max() > 2**63 - 1
                                    else np.int64)
    if kind == "l":
        return np.ascontiguousarray(chunk)
    out = np.array(chunk, np.complex128 if kind == "c" else np.float64)
    out += 0.0  # -0.0 + 0.0 is 0.0 (in each part of a complex number)
    if np.isnan(out.sum()):  # a NaN among them (or infinities of both signs)
        nan = np.isnan(out)
        out[nan] = complex(np.nan, np.nan) if kind == "c" else np.nan
    return out
