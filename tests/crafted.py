"""Objects whose pickles misbehave, for the tests of safe loading and atomic writes."""
import copyreg
import importlib
import io
import os
import pickle
import random
import struct
import time

import numpy as np

try:
    from numpy._core.multiarray import _reconstruct
except ImportError:  # NumPy 1
    from numpy.core.multiarray import _reconstruct


class Call:
    """Pickles to a call of `func(*args)`, whatever func is: a plain unpickler loading it
    would run the call (a crafted file)."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


class FailsHalfway:
    """Pickling it raises ValueError, after whatever came before it was written."""

    def __reduce__(self):
        raise ValueError("cannot pickle this")


class StallsHalfway:
    """Pickling it writes the file `marker` and then sleeps: a writer to be killed while
    its file is half written."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        open(self.marker, "w").close()
        time.sleep(600)
        raise RuntimeError("not killed")


# ---- crafted files: any opcode sequence, any NumPy state -----------------------------------

class Reduce:
    """Pickles as func(*args), then BUILD with `state` when given: how NumPy writes its
    dtypes and arrays, here with whatever values."""

    def __init__(self, func, args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


class Global:
    """A global by its module and name, admitted or not (the GLOBAL opcode alone)."""

    def __init__(self, module, name):
        self.module, self.name = module, name


class BuildOn:
    """`target`, then BUILD with `state` on it: state set on whatever target is."""

    def __init__(self, target, state):
        self.target, self.state = target, state


class _CraftPickler(pickle._Pickler):
    def save(self, obj, save_persistent_id=True):
        if isinstance(obj, Global):
            self.write(b"c" + obj.module.encode() + b"\n" + obj.name.encode() + b"\n")
        elif isinstance(obj, BuildOn):
            self.save(obj.target)
            self.save(obj.state)
            self.write(pickle.BUILD)
        else:
            super().save(obj, save_persistent_id)


def dumps(obj):
    """A protocol-2 pickle of `obj`, its Reduce, Global and BuildOn parts written as given."""
    out = io.BytesIO()
    _CraftPickler(out, 2).dump(obj)
    return out.getvalue()


def dtype(spec, state=None):
    """numpy.dtype(spec, False, True), given `state` as its BUILD."""
    return Reduce(np.dtype, (spec, False, True), state)


def record(fields, itemsize):
    """A record dtype of (name, dtype, offset) fields in an item of `itemsize` bytes."""
    names = tuple(name for name, _, _ in fields)
    return dtype(f"V{itemsize}", (3, "|", None, names, {n: (d, o) for n, d, o in fields}, itemsize, 1, 16))


def array(dt, shape, data):
    """An array as NumPy pickles it: _reconstruct, then BUILD (1, shape, dtype, False, data)."""
    return Reduce(_reconstruct, (np.ndarray, (0,), b"b"), (1, shape, dt, False, data))


def _payloads():
    from ase.atoms import Atoms

    from kovra.transport.layer_blocks import Block_Matrix, Tp_Layer_Blocks

    used = dtype("f8")
    return {
        "object field": array(record([("a", dtype("O8"), 0)], 8), (2,), bytes(16)),
        "field offset past the item": array(record([("a", dtype("f8"), 4096)], 8), (2,), bytes(16)),
        "field across the item's end": array(record([("a", dtype("f8"), 4)], 8), (2,), bytes(16)),
        "zero itemsize": array(dtype("V8", (3, "|", None, None, None, 0, 1, 0)), (10**9,), b""),
        "huge itemsize": array(dtype("V8", (3, "|", None, None, None, 2**40, 1, 0)), (1,), bytes(8)),
        "shape larger than the data": array(dtype("f8"), (10**6,), bytes(16)),
        "dtype changed after use": [array(used, (2,), bytes(16)),
                                    BuildOn(used, (3, "|", None, None, None, 4096, 1, 0))],
        "attribute set on an admitted class": BuildOn(Tp_Layer_Blocks, (None, {"recover": int})),
        "state of an admitted class": BuildOn(Block_Matrix, {"dtype": float}),
        "attribute set on ASE's Atoms": BuildOn(Atoms, (None, {"__len__": int})),
        "attribute set on an admitted function": BuildOn(copyreg._reconstructor, (None, {"__defaults__": (1,)})),
        "attribute set on a module": BuildOn(Global("kovra.transport", "layer_blocks"), (None, {"np": None})),
        "reduce to setattr": Reduce(setattr, (Tp_Layer_Blocks, "recover", int)),
        "reduce to getattr": Reduce(getattr, (Tp_Layer_Blocks, "__init__")),
        "reduce to eval": Reduce(eval, ("open('ran', 'w')",)),
        "reduce to exec": Reduce(exec, ("open('ran', 'w')",)),
        "reduce to os.system": Reduce(os.system, ("touch ran",)),
        "reduce to importlib": Reduce(importlib.import_module, ("antigravity",)),
        "global not admitted": Global("numpy", "load"),
        "payload nested in a record": array(record([("outer", record([("inner", dtype("O8"), 0)], 8), 0)], 8),
                                            (1,), bytes(8)),
        "allocation by a builtin": Reduce(bytes, (10**12,)),
    }


def payload_files(wrap=lambda payload: {"newform": True, "bias": np.zeros(2), "x": [{"y": (payload,)}]}):
    """{case: file bytes}: each crafted payload deep inside a record."""
    return {case: dumps(wrap(payload)) for case, payload in _payloads().items()}


# ---- random pickles with shared references (memo) -------------------------------------------

_P61 = 2**61 - 1  # integers k * (2**61 - 1) all hash to 0
_F8 = (b"cnumpy\ndtype\nX\x02\x00\x00\x00f8\x89\x88\x87R(K\x03X\x01\x00\x00\x00<NNNJ\xff\xff\xff\xff"
       b"J\xff\xff\xff\xffK\x00tb")
_RECONSTRUCT = b"cnumpy._core.multiarray\n_reconstruct\ncnumpy\nndarray\nK\x00\x85C\x01b\x87R"
_OPCODES = b"()tl}d\x8f\x91aesu\x90012\x94hjqrRb\x81.NK\x85\x86\x87"


class _Program:
    """A protocol-4 pickle of one random object, written opcode by opcode: leaves,
    containers, NumPy arrays and element types, with references to what the memo holds
    (each object may be memoized, and any may be referred to again), lists of thousands
    of references to one object, records whose two fields share the record below, and
    dicts and sets of integer keys of one hash."""

    def __init__(self, rng):
        self.rng, self.out, self.memo, self.dtypes = rng, [], 0, []

    def put(self):
        self.out.append(b"\x94")  # MEMOIZE
        self.memo += 1
        return self.memo - 1

    def get(self, index):
        self.out.append(b"h" + bytes([index]) if index < 256 else b"j" + struct.pack("<I", index))

    def leaf(self):
        r = self.rng
        k = r.randrange(9)
        if k == 0:
            self.out.append(b"N")
        elif k == 1:
            self.out.append(b"J" + struct.pack("<i", r.randrange(-2**31, 2**31)))
        elif k == 2:
            v = r.choice([r.randrange(1, 40) * _P61, -r.randrange(1, 40) * _P61, r.randrange(2**70)])
            n = (v.bit_length() + 8) // 8
            self.out.append(b"\x8a" + bytes([n]) + v.to_bytes(n, "little", signed=True))
        elif k == 3:  # floats 1.5 * 2**(61 k) share one hash
            self.out.append(b"G" + struct.pack(">d", r.choice([1.5 * 2.0**(61 * r.randrange(16)), r.random()])))
        elif k == 4:  # text, with lone surrogates
            text = r.choice([b"", b"a", b"abc", b"\xed\xa0\x80", b"a\xed\xb0\x80b"])
            self.out.append(b"\x8c" + bytes([len(text)]) + text)
        elif k == 5:
            data = r.randbytes(r.randrange(9))
            self.out.append(b"C" + bytes([len(data)]) + data)
        elif k == 6:
            self.array()
        else:
            self.out.append(r.choice([b"\x88", b"\x89", b"K\x05", b")"]))

    def record(self):
        """V8 with the fields a and b, both the dtype made last."""
        inner = self.dtypes[-1]
        self.out.append(b"cnumpy\ndtype\nX\x02\x00\x00\x00V8\x89\x88\x87R(K\x03X\x01\x00\x00\x00|N"
                        b"X\x01\x00\x00\x00aX\x01\x00\x00\x00b\x86}(X\x01\x00\x00\x00a")
        self.get(inner)
        self.out.append(b"K\x00\x86X\x01\x00\x00\x00b")
        self.get(inner)
        self.out.append(b"K\x00\x86uK\x08K\x01K\x10tb")
        self.dtypes.append(self.put())

    def dtype(self):
        """f8, a record of the last one, or a reference to one made before."""
        if self.dtypes and self.rng.random() < 0.6:
            self.get(self.rng.choice(self.dtypes))
        elif self.dtypes and self.rng.random() < 0.5:
            self.record()
        else:
            self.out.append(_F8)
            self.dtypes.append(self.put())

    def array(self, n=None):
        n = self.rng.choice([0, 1, 3, 1000, 20000]) if n is None else n
        self.out.append(_RECONSTRUCT + b"(K\x01J" + struct.pack("<i", n) + b"\x85")
        self.dtype()
        self.out.append(b"\x89B" + struct.pack("<I", 8 * n) + bytes(8 * n) + b"tb")

    def obj(self, depth):
        r = self.rng
        k = r.randrange(12) if depth < 4 else 0
        if k <= 2:
            self.leaf()
        elif k <= 4 and self.memo:
            self.get(r.randrange(self.memo))
        elif k == 5 and self.memo:  # a list of many references to one object (often a large array)
            if r.random() < 0.5:
                self.array(r.choice([1000, 20000]))
                self.put()
            index = self.memo - 1 if r.random() < 0.7 else r.randrange(self.memo)
            self.out.append(b"](")
            self.get(index)
            self.out[-1] *= r.choice([2, 10, 1000, 50_000])
            self.out.append(b"e")
        elif k == 6:
            self.out.append(b"(")
            for _ in range(r.randrange(5)):
                self.obj(depth + 1)
            self.out.append(r.choice([b"t", b"l", b"\x91"]))
        elif k == 7:
            self.out.append(b"}(")
            for _ in range(r.choice([1, 3, 20])):
                self.leaf() if r.random() < 0.8 else self.obj(depth + 1)
                self.obj(depth + 1)
            self.out.append(b"u")
        elif k == 8:
            self.out.append(b"\x8f(")
            for _ in range(r.choice([1, 5, 20])):
                self.leaf()
            self.out.append(b"\x90")
        elif k == 9:
            self.out.append(b"(")
            for _ in range(r.randrange(1, 4)):
                self.obj(depth + 1)
            self.out.append(r.choice([b"\x87", b"l"]))
        elif k == 10:  # integer keys of one hash, in a dict or a set
            keys = [b"\x8a\x09" + (r.randrange(1, 80) * _P61).to_bytes(9, "little", signed=True)
                    for _ in range(r.randrange(8, 80))]
            if r.random() < 0.5:
                self.out.append(b"}(" + b"N".join(keys) + b"Nu")
            else:
                self.out.append(b"\x8f(" + b"".join(keys) + b"\x90")
        elif k == 11:  # records of records 3 to 25 deep, each sharing the one below
            if not self.dtypes:
                self.out.append(_F8)
                self.dtypes.append(self.put())
            for _ in range(r.randrange(3, 26)):
                self.record()
            self.out.append(_RECONSTRUCT + b"(K\x01K\x01\x85")
            self.get(self.dtypes[-1])
            self.out.append(b"\x89C\x08" + bytes(8) + b"tb")
        else:
            self.leaf()
        if r.random() < 0.5:
            self.put()

    def bytes(self):
        self.out.append(b"\x80\x04")
        self.obj(0)
        self.out.append(b".")
        return b"".join(self.out)


def _damaged(data, rng):
    """`data` with one to three opcodes changed, put in or cut out."""
    data = bytearray(data)
    for _ in range(rng.randrange(1, 4)):
        at = rng.randrange(len(data) + 1)
        k = rng.randrange(3)
        if k == 0 and data:
            data[min(at, len(data) - 1)] = rng.choice(_OPCODES)
        elif k == 1:
            data[at:at] = bytes([rng.choice(_OPCODES)])
        else:
            del data[at:at + rng.randrange(1, 8)]
    return bytes(data)


def pickle_programs(seed, count):
    """`count` random pickles of at most 1 MB (see _Program), two in three of them damaged."""
    rng = random.Random(seed)
    for n in range(count):
        data = _Program(rng).bytes()
        if len(data) <= 1 << 20:
            yield data if n % 3 == 0 else _damaged(data, rng)


def expand(obj, out=None):
    """What a reader that builds everything of `obj` makes: a list of its leaves, arrays
    copied, each object as often as it is referred to."""
    out = [] if out is None else out
    if isinstance(obj, np.ndarray):
        out.append(obj.copy())
    elif isinstance(obj, dict):
        for key, value in obj.items():
            expand(key, out)
            expand(value, out)
    elif isinstance(obj, (list, tuple, set, frozenset)):
        for value in obj:
            expand(value, out)
    else:
        out.append(obj)
    return out
