"""Objects whose pickles misbehave, for the tests of safe loading and atomic writes."""
import copyreg
import importlib
import io
import os
import pickle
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
