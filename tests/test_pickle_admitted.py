"""Safe pickle loading, the shared C++ helper every reader of the package's files uses
(reached through the test-only module): what it admits loads as plain pickle loads it,
at every protocol and in NumPy 1's spelling; crafted globals and their neighbours are
refused before anything runs or is imported; ASE's atoms load only with the extension
that admits them."""
import collections
import os
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

from crafted import Call
from kovra import _core_testing as ct
from kovra.transport.layer_blocks import Block_Matrix, Tp_Layer_Blocks


def _layered():
    c = np.array([0, 1])
    m = Tp_Layer_Blocks(complex, [[c, np.array([2, 3])], [c, np.array([4, 5])]])
    m.mol_h = Block_Matrix(complex, np.arange(4, dtype=complex).reshape(2, 2))
    return m


def _admitted_values():
    rng = np.random.default_rng(7)
    return {
        "float": rng.random((3, 2)), "complex": rng.random(4) + 1j * rng.random(4),
        "fortran": np.asfortranarray(rng.random((2, 3))), "ints": np.arange(5, dtype=np.int16),
        "bools": np.array([True, False]), "strings": np.array(["ab", "c"]), "zero_d": np.array(0),
        # no data: protocol 2 writes the empty bytes as a call of bytes()
        "empty": (np.zeros(0), np.zeros((2, 0), complex), b""),
        "scalars": (np.float64(1.5), np.int32(-3), np.complex128(1 - 2j), np.bool_(True)),
        "dtypes": (np.dtype("c16"), np.dtype([("a", "<f8"), ("b", "i4", (2,))])),
        # byte order, nested and aligned records, raw bytes: element types rebuilt from their parts
        "byte_order": (np.dtype(">i4"), np.dtype(">U2")),
        "records": np.arange(2 * 24, dtype=np.uint8).view(np.dtype([("a", ">f8"), ("b", [("c", "<i2"), ("d", "S3")])],
                                                                  align=True)),
        "raw": (np.frombuffer(b"abcdefghij", "V5"), np.array([b"ab", b"c"])),
        "plain": (1, 2.5, 3 + 4j, True, None, "text", b"bytes", bytearray(b"ba"), [1], {"k": 1}),
        "sets": ({1, 2}, frozenset({"a"})), "slice": slice(1, 9, 2),
        "types": (complex, float, int, bool), "ordered": collections.OrderedDict(b=1, a=2),
        "blocks": [_layered(), Block_Matrix(complex, np.eye(2, dtype=complex))],
    }


def _same(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape and \
            all(_same(x, y) for x, y in zip(a.ravel().tolist(), b.ravel().tolist()))
    if isinstance(a, (Tp_Layer_Blocks, Block_Matrix)):
        return type(a) is type(b) and _same(vars(a), vars(b))
    if isinstance(a, dict):
        return type(a) is type(b) and list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("protocol", [0, 1, 2, 3, 4])
def test_admitted_objects_load_as_plain_pickle_loads_them(protocol):
    values = _admitted_values()
    data = pickle.dumps(values, protocol=protocol)
    assert _same(ct.safe_loads(data), pickle.loads(data))
    assert _same(ct.safe_loads(data), values)


def test_numpy_1_spelling_loads():
    # Files written under NumPy 1 name its internals numpy.core.multiarray.
    data = pickle.dumps({"a": np.arange(3.0), "s": np.float64(2.0)}, protocol=2)
    old = data.replace(b"numpy._core.multiarray", b"numpy.core.multiarray")
    assert old != data
    out = ct.safe_loads(old)
    assert np.array_equal(out["a"], np.arange(3.0)) and out["s"] == 2.0


def _hand_written_eval(code, protocol):
    # builtins.eval(code) spelled by hand: GLOBAL at protocol 2, STACK_GLOBAL at 4.
    text = code.encode()
    if protocol == 2:
        return b"\x80\x02c__builtin__\neval\nX" + len(text).to_bytes(4, "little") + text + b"\x85R."
    return (b"\x80\x04\x8c\x08builtins\x94\x8c\x04eval\x94\x93\x94X" + len(text).to_bytes(4, "little") + text +
            b"\x85R.")


@pytest.mark.parametrize("make, refused", [
    (lambda marker: pickle.dumps(Call(os.system, f"touch {marker}"), protocol=2), "'posix.system'"),
    (lambda marker: pickle.dumps({"a": np.zeros(2), "x": [Call(os.system, f"touch {marker}")]}, protocol=4),
     "'posix.system'"),
    (lambda marker: _hand_written_eval(f"open({str(marker)!r}, 'w')", 2), "'__builtin__.eval' ('builtins.eval')"),
    (lambda marker: _hand_written_eval(f"open({str(marker)!r}, 'w')", 4), "'builtins.eval'"),
    (lambda marker: pickle.dumps(Call(subprocess.call, ["touch", str(marker)]), protocol=2),
     "'commands.call' ('subprocess.call')"),
    (lambda marker: pickle.dumps(Call(np.save, str(marker), np.zeros(1)), protocol=2), "'numpy.save'"),
])
def test_crafted_files_are_refused_before_running(tmp_path, make, refused):
    marker = tmp_path / "marker"
    path = tmp_path / "crafted"
    path.write_bytes(make(marker))
    with pytest.raises(pickle.UnpicklingError, match=rf"^{path}: refusing to load the global {re.escape(refused)}:"):
        ct.safe_load(path)
    assert not marker.exists() and not (marker.parent / (marker.name + ".npy")).exists()


@pytest.mark.parametrize("module, name", [
    # Neighbours of admitted names: another name of an admitted module, a way to reach
    # any attribute, and Python 2 names that map onto something not admitted.
    ("builtins", "getattr"), ("__builtin__", "__import__"), ("builtins", "str.format"),
    ("numpy", "load"), ("numpy._core.multiarray", "_reconstruct.__globals__"), ("copyreg", "__newobj__"),
    ("kovra.transport.layer_blocks", "np"), ("collections", "namedtuple"), ("__builtin__", "apply"),
    ("os", "system"), ("nt", "system"),
])
def test_neighbours_of_admitted_globals_are_refused(module, name):
    with pytest.raises(pickle.UnpicklingError, match="refusing to load"):
        ct.safe_loads(b"\x80\x02c" + module.encode() + b"\n" + name.encode() + b"\n.")


def test_refused_module_is_never_imported():
    data = b"\x80\x02cantigravity\nfly\n)R."
    assert "antigravity" not in sys.modules
    with pytest.raises(pickle.UnpicklingError, match="<bytes>: .*'antigravity.fly'"):
        ct.safe_loads(data)
    assert "antigravity" not in sys.modules


def test_ase_atoms_load_only_with_the_extension():
    ase_build = pytest.importorskip("ase.build")
    from ase.constraints import FixAtoms, FixBondLength

    atoms = ase_build.molecule("H2O")
    atoms.set_constraint([FixAtoms(indices=[0]), FixBondLength(1, 2)])
    data = pickle.dumps(atoms.copy(), protocol=2)
    with pytest.raises(pickle.UnpicklingError, match="ase.atoms.Atoms"):
        ct.safe_loads(data)
    out = ct.safe_loads(data, extra=ct.ase_atoms_globals())
    assert out == atoms and np.array_equal(out.cell, atoms.cell)
    assert [type(c) for c in out.constraints] == [FixAtoms, type(FixBondLength(1, 2))]
    # The extension admits the listed classes only, not their modules.
    crafted = b"\x80\x02case.io\nwrite\n)R."
    with pytest.raises(pickle.UnpicklingError, match="ase.io.write"):
        ct.safe_loads(crafted, extra=ct.ase_atoms_globals())
