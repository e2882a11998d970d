"""Crafted, damaged and expanding files through every reader of the package's stored files
(step, overhead, temporary and lead files, the model calculator's matrices, the photon
results) and through the safe loader itself: each fails with an exception that names
the file, never a crash, a hang or all the memory, and nothing a file asks for takes
effect."""
import collections
import json
import os
import pickle
import struct

import numpy as np
import pytest

from child import run_child
from crafted import payload_files
from kovra import _core_testing as ct


# ---- crafted and damaged files through the readers -----------------------------------------------

# Each reader of the package's files, set up in its own directory of a run: (name, the file it
# reads there, set-up, the read). The readers hold these files: step files (the plotter), the
# overhead file, temporary files (the merge), lead files (the surroundings, through
# Transport_IO), the matrix sample and lead matrices (the model calculator), the photon
# result file.
READERS = """
import os
from types import SimpleNamespace
import numpy as np
import models
from kovra.mpi import serial_comm
from plotter_steps import write_directly, write_overhead
from surround_cases import DEVICE_H


def plotter():
    write_overhead()
    write_directly((1, (1, 1, 1)))
    from kovra.transport.inspector import Transport_Plotter
    reader = Transport_Plotter()
    return lambda: reader.iv(2)


def overhead():
    write_overhead()
    from kovra.transport.inspector import Transport_Plotter
    return Transport_Plotter


def merge():
    from kovra.transport.io import Transport_IO
    os.makedirs("analysis_data/ionic_step_0")
    tio = Transport_IO(serial_comm, serial_comm)
    return lambda: tio.arrange_analysis_data(0, 0, False)


def lead():
    from kovra.transport.surrounding import Side
    models.write_hand_made_lead_files()
    return lambda: Side("-", serial_comm, serial_comm, DEVICE_H).abstract_boundary()


def model_files():
    from kovra.transport.virtual import Transport
    models.write_model_files(models.uniform_chain(n_layers=2), ".")
    return lambda: Transport(lead_fermi=[0.0, 0.0], bias=[0.3, -0.2])


def photon():
    from kovra.transport import photo_iterated
    from kovra.transport.calculator import Transport
    tp = Transport(models.tb_model(models.uniform_chain()), txt=None, bias=[0.0, 0.0], kt=0.05)
    tp.pvt_kwargs = dict(power=0, energy_point_number=8)
    tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])
    v = photo_iterated.Vuzo(tp)
    return lambda: v.read_file("photon_result")


READERS = [("step file", "analysis_data/ionic_step_0/bias_step_1", plotter),
           ("overhead file", "analysis_overhead", overhead),
           ("temporary file", "temperary_data/KC_0_DC_0AD_bias_0", merge),
           ("lead file", "temperary_data/Lead_0", lead),
           ("matrix sample", "matrix_sample", model_files),
           ("lead matrices", "lead_hs_matrix0", model_files),
           ("photon result file", "photon_result", photon)]


def each_file(files, report):
    # Every reader reads each file of `files` {case: bytes} in place of its own, in a
    # directory of its own; report(reader, file, case, the exception or None).
    top = os.getcwd()
    for reader, path, setup in READERS:
        os.makedirs(reader)
        os.chdir(reader)
        read = setup()
        for case, data in files.items():
            with open(path, "wb") as f:
                f.write(data)
            print("reading", reader, case, flush=True)
            error = None
            try:
                read()
            except Exception as exc:
                error = exc
            report(reader, path, case, error)
        os.chdir(top)
"""


def test_crafted_files_are_refused_by_every_reader(tmp_path):
    out = run_child(READERS + """
import ase.atoms, ase.cell, ase.constraints, copyreg, json
import crafted
from kovra.transport.layer_blocks import Block_Matrix, Tp_Layer_Blocks

admitted = [Tp_Layer_Blocks, Block_Matrix, ase.atoms.Atoms, ase.cell.Cell, ase.constraints.FixAtoms]
before = [dict(vars(cls)) for cls in admitted]
defaults = copyreg._reconstructor.__defaults__
layers = [[np.array([0, 1]), np.array([2, 3])], [np.array([0, 1]), np.array([4, 5])]]
dense = Tp_Layer_Blocks(complex, layers, np.arange(36.0).reshape(6, 6) + 0j).recover()

def report(reader, path, case, exc):
    print(json.dumps([reader, case, path, type(exc).__name__, str(exc)]), flush=True)

each_file(crafted.payload_files(), report)
# Nothing of what the files asked for took effect.
# (Pickling these classes to write the readers' files caches their __slotnames__.)
changed = [(cls.__name__, key) for cls, old in zip(admitted, before) for key in set(vars(cls)) | set(old)
           if vars(cls).get(key) is not old.get(key) and key != "__slotnames__"]
assert not changed, changed
assert copyreg._reconstructor.__defaults__ == defaults
assert not [files for _, _, files in os.walk(".") if "ran" in files]
assert np.array_equal(Tp_Layer_Blocks(complex, layers, np.arange(36.0).reshape(6, 6) + 0j).recover(), dense)
assert np.dtype("f8").itemsize == 8 and np.dtype("f8").byteorder == "="
print("admitted classes unchanged")
""", tmp_path, timeout=240)
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("[")]
    assert len(rows) == 7 * len(payload_files()) and out.rstrip().endswith("admitted classes unchanged")
    wrong = [row for row in rows if row[3] != "UnpicklingError" or row[2] not in row[4]]
    assert not wrong, wrong


def test_a_fifo_in_place_of_any_file_is_refused_without_waiting(tmp_path):
    # A FIFO in place of a file would make a reader that opens it by name wait for a
    # writer for ever: each reader refuses it at once, naming it.
    out = run_child(READERS + """
import json

top = os.getcwd()
for reader, path, setup in READERS:
    os.makedirs(reader)
    os.chdir(reader)
    read = setup()
    os.replace(path, path + ".written") if os.path.exists(path) else None
    os.mkfifo(path)
    try:
        read()
        error = None
    except Exception as exc:
        error = exc
    print(json.dumps([reader, path, type(error).__name__, str(error)]), flush=True)
    os.chdir(top)
""", tmp_path, timeout=120)
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("[")]
    assert len(rows) == 7, out
    wrong = [row for row in rows if row[2] != "OSError" or f"{os.path.basename(row[1])}' is a FIFO" not in row[3]]
    assert not wrong, wrong


FUZZ = """
import json, os, pickletools, resource
import numpy as np
import models
from kovra.mpi import serial_comm
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.io import Transport_IO
from kovra.transport.surrounding import Side
from plotter_steps import write_directly, write_overhead
from surround_cases import DEVICE_H

write_overhead()
write_directly((2, (1, 2, 1)))
models.write_hand_made_lead_files()
plotter, tio = Transport_Plotter(), Transport_IO(serial_comm, serial_comm)
STEP, LEAD = "analysis_data/ionic_step_0/bias_step_0", "temperary_data/Lead_0"
READS = {
    STEP: [lambda name=name: plotter.get_info(name, 0) for name in
           ("tc", "dos", "all_dos", "current", "charge", "vt", "vty", "ntx", "PIC", "bias")] + [lambda: plotter.iv(2)],
    LEAD: [lambda: tio.read_data(filename="Lead_0", option="Lead"),
           lambda: Side("-", serial_comm, serial_comm, DEVICE_H).abstract_boundary()],
}
for reads in READS.values():
    for read in reads:
        read()  # the files as written read cleanly, and everything is imported

# Nothing a damaged file asks for may come near this much memory.
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (size + 2**30, size + 2**30))

# Opcodes whose argument is a length or a number (the shapes and sizes of arrays).
WIDTHS = {"BINUNICODE": 4, "SHORT_BINUNICODE": 1, "BININT": 4, "BININT1": 1, "BININT2": 2, "BINSTRING": 4,
          "SHORT_BINBYTES": 1, "BINBYTES": 4, "LONG_BINPUT": 4, "LONG_BINGET": 4, "BINPUT": 1, "BINGET": 1}


def damaged(data, rng, count):
    ops = list(pickletools.genops(data))
    numbers = [(pos + 1, WIDTHS[op.name]) for op, _, pos in ops if op.name in WIDTHS]
    # The keys and the text of dtypes: a changed letter still loads.
    letters = [pos + 5 + i for op, arg, pos in ops if op.name == "BINUNICODE" and arg.isascii() and len(arg) < 30
               for i in range(len(arg))]
    for i in range(count):
        out = bytearray(data)
        if i % 4 == 0:
            for at in rng.integers(0, len(data), rng.integers(1, 4)):
                out[at] = rng.integers(0, 256)
        elif i % 4 == 1:
            out[letters[rng.integers(len(letters))]] = rng.integers(0x30, 0x7b)
        elif i % 4 == 2:
            del out[rng.integers(0, len(data)):]
        else:
            at, width = numbers[rng.integers(len(numbers))]
            value = int(rng.choice([0, 1, 2**(8 * width) - 1, 2**(8 * width - 1), rng.integers(0, 2**(8 * width))]))
            out[at:at + width] = value.to_bytes(width, "little")
        yield bytes(out)


rng = np.random.default_rng(46)
for path, reads in READS.items():
    with open(path, "rb") as f:
        pristine = f.read()
    for n, data in enumerate(damaged(pristine, rng, COUNT)):
        with open(path, "wb") as f:
            f.write(data)
        print("case", path, n, flush=True)
        for read in reads:
            try:
                read()
            except Exception as exc:
                notes = " ".join(getattr(exc, "__notes__", []))
                print(json.dumps([path, n, type(exc).__name__, str(exc)[:300], path in str(exc) + notes]), flush=True)
print("done")
"""


def test_damaged_step_and_lead_files_fail_cleanly(tmp_path):
    # Bytes and letters changed, cuts, edited lengths and numbers, each read by the plotter's
    # calls, the lead-file reads and the surroundings under an address-space limit.
    out = run_child("COUNT = 400\n" + FUZZ, tmp_path, timeout=150)
    assert out.rstrip().endswith("done")
    errors = [json.loads(line) for line in out.splitlines() if line.startswith("[")]
    assert errors and not [e for e in errors if e[2] in ("MemoryError", "RecursionError") or not e[4]], \
        [e for e in errors if e[2] in ("MemoryError", "RecursionError") or not e[4]][:10]


# ---- crafted files that ask for a crash, a hang or all the memory ---------------------------------

# Every reader path of the package's stored files: (name, the file it reads, its setup from
# READERS, the call). The plotter's step file is read by each of its calls.
CRAFTED = READERS + """
import json, pickle, resource, time
from kovra.transport.inspector import Transport_Plotter

STEP = "analysis_data/ionic_step_0/bias_step_1"


def step_call(call):
    def setup():
        plotter()
        reader = Transport_Plotter()
        return lambda: call(reader)
    return setup


def photon_file():
    read = photon()
    v = read.__closure__[0].cell_contents
    v.photonic_scf_over_sk(0, 0)
    v.save_file("photon_result")
    return read


def lead_read():
    from kovra.transport.io import Transport_IO
    models.write_hand_made_lead_files()
    tio = Transport_IO(serial_comm, serial_comm)
    return lambda: tio.read_data(filename="Lead_0", option="Lead")


PATHS = [("iv", STEP, step_call(lambda r: r.iv(2))),
         ("tc", STEP, step_call(lambda r: r.tc(1))),
         ("get_info", STEP, step_call(lambda r: r.get_info("current", 1))),
         ("dos", STEP, step_call(lambda r: r.dos(1))),
         ("diamond", STEP, step_call(lambda r: r.diamond(1))),
         ("overhead file", "analysis_overhead", overhead),
         ("merge", "temperary_data/KC_0_DC_0AD_bias_0", merge),
         ("lead file read", "temperary_data/Lead_0", lead_read),
         ("lead file", "temperary_data/Lead_0", lead),
         ("matrix sample", "matrix_sample", model_files),
         ("lead matrices", "lead_hs_matrix0", model_files),
         ("photon result file", "photon_result", photon_file)]

# Every read from here on under an address-space limit of 2 GB.
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


def run(cases, extra=None):
    # cases(reader, genuine bytes) -> {case: bytes}; one JSON line per read. With `extra`,
    # the reads may map only that many bytes beyond what the reader holds once set up.
    top = os.getcwd()
    for reader, path, setup in PATHS:
        os.makedirs(reader)
        os.chdir(reader)
        read = setup()
        genuine = open(path, "rb").read() if os.path.exists(path) else None
        if extra:
            with open("/proc/self/status") as f:
                size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
            resource.setrlimit(resource.RLIMIT_AS, (size + extra, 2 << 30))
        for case, data in cases(reader, genuine).items():
            with open(path, "wb") as f:
                f.write(data)
            print("reading", reader, case, flush=True)
            start, error = time.perf_counter(), None
            try:
                read()
            except Exception as exc:
                error = exc
            text = "" if error is None else str(error) + " ".join(getattr(error, "__notes__", []))
            print(json.dumps([reader, case, path, type(error).__name__, text[:400], time.perf_counter() - start]),
                  flush=True)
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        os.chdir(top)
"""


def _nested(depth):
    # None in a tuple in a tuple ... `depth` deep, by hand: TUPLE1 over and over.
    return b"N" + b"\x85" * depth


_DEEP = 200_000
_PROTO = b"\x80\x02"
# A tuple nested 200,000 deep where it is hashed, in every container form a file can make.
NESTED_KEYS = {
    "dict key": _PROTO + b"}" + _nested(_DEEP) + b"Ns.",
    "set item": _PROTO + b"\x8f(" + _nested(_DEEP) + b"\x90.",
    "frozenset": _PROTO + b"(" + _nested(_DEEP) + b"\x91.",
    "OrderedDict key": _PROTO + b"ccollections\nOrderedDict\n)R" + _nested(_DEEP) + b"Ns.",
    "set(list)": _PROTO + b"c__builtin__\nset\n(" + _nested(_DEEP) + b"l\x85R.",
    "frozenset(list)": _PROTO + b"c__builtin__\nfrozenset\n(" + _nested(_DEEP) + b"l\x85R.",
    "list in lists": _PROTO + b"]" * _DEEP + b"a" * (_DEEP - 1) + b".",
}


def _loader_cases():
    import crafted
    wrap = lambda payload: {"newform": True, "bias": np.zeros(2), "x": [{"y": (payload,)}]}  # noqa: E731
    out = dict(NESTED_KEYS)
    out["range"] = crafted.dumps(wrap(crafted.Reduce(range, (2**62,))))
    out["invalid code point"] = crafted.dumps(wrap(crafted.array(crafted.dtype("U1"), (2,), b"a\0\0\0\0\0\x11\0")))
    return out


def test_crafted_loader_files_fail_cleanly_in_every_reader(tmp_path):
    with open(tmp_path / "cases", "wb") as f:
        pickle.dump(_loader_cases(), f)
    code = CRAFTED + "cases = pickle.load(open('cases', 'rb'))\nrun(lambda reader, genuine: cases)\nprint('done')\n"
    out = run_child(code, tmp_path, timeout=300)
    assert out.rstrip().endswith("done")
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("[")]
    assert len(rows) == 12 * len(_loader_cases())
    wrong = [row for row in rows if row[3] != "UnpicklingError" or row[2] not in row[4] or row[5] > 5]
    assert not wrong, wrong


# Genuine files of each reader with a count or field changed: {reader: {case: change}}, each
# change a statement on `d`, the file's object loaded with the plain unpickler.
CHANGED = {
    "photon result file": {
        "ncpus 2**62": "d['ncpus'] = 2**62",
        "ncpus 2": "d['ncpus'] = 2",
        "empty records": "d['ER_0_dos'] = np.zeros((2, 0))",
        "text records": "d['ER_0_dos'] = np.full((2, 9), 'x')",
        "records of another width": "d['ER_0_occupied_dos'] = np.zeros((2, 8))",
    },
    "lead file": {
        "N_c missing": "del d['N_c']",
        "N_c of two": "d['N_c'] = np.array([3, 4])",
        "N_c negative": "d['N_c'] = np.array([3, -4, 6])",
        "N_c zero": "d['N_c'] = np.array([3, 0, 6])",
        "N_c floats": "d['N_c'] = np.array([3.0, 4.0, 6.0])",
        "N_c text": "d['N_c'] = 'abc'",
        "N_c huge": "d['N_c'] = np.array([2**40, 2**40, 2**40])",
        "N_c not the arrays'": "d['N_c'] = np.array([4, 4, 6])",
        "fine layers beyond the grid": "d['fine_N_c'] = np.array([6, 8, 2**40])",
        "nspins huge": "d['nspins'] = 2**62",
        "empty rhot_g": "d['rhot_g'] = np.zeros(0)",
        "rhot_g of text": "d['rhot_g'] = np.full(d['rhot_g'].shape, 'x')",
        "vt_sG of one spin": "d['vt_sG'] = d['vt_sG'][:1]",
        "not a dict": "d = [d]",
    },
    "matrix sample": {
        "nb 2**31": "d.nb = 2**31",
        "nb one more": "d.nb += 1",
        "nb a float": "d.nb = 6.0",
        "nb text": "d.nb = '6'",
        "ex_nb huge": "d.ex_nb = 2**40",
        "length a lie": "d.length = 10**12",
        "lead layer counts": "d.lead_nlayer = [2**40, 3]",
        "index beyond the layers": "d.ll_index[1][2] = np.array([10**15])",
        "empty layer": "d.ll_index[1][1] = np.zeros(0, int)",
        "layer of floats": "d.ll_index[1][1] = np.array([0.5])",
        "layers repeated": "d.ll_index[1] = d.ll_index[1] * 50000",
        "one lead": "d.ll_index = d.ll_index[:1]",
        "block of the wrong shape": "d.diag_h[0][0].mat = np.zeros((3, 3), complex)",
        "block of text": "d.upc_h[1][0].mat = np.full((2, 1), 'x')",
        "block missing": "d.dwnc_h[0] = d.dwnc_h[0][:1]",
        "mol_h a list": "d.mol_h = [[1]]",
        "element type int": "d.dtype = int",
        "no ll_index": "del d.ll_index",
    },
    "lead matrices": {
        "rectangular": "d = [np.zeros((1, 2))] * 4",
        "empty": "d = [np.zeros((0, 0))] * 4",
        "sizes differ": "d = [np.eye(1), np.eye(2), np.eye(1), np.eye(1)]",
    },
}


def test_changed_counts_and_fields_fail_cleanly(tmp_path):
    # Each reader's own file, genuine but for one count or field: a clean error that names
    # the file and says what is wrong, within 5 s, and never numpy's MemoryError; a step's
    # current map of dense_level 2000 (125 GiB) refused before it is allocated.
    code = CRAFTED + f"""
from kovra.transport.layer_blocks import Tp_Layer_Blocks
CHANGED = {CHANGED!r}

def cases(reader, genuine):
    out = {{}}
    for case, change in CHANGED.get(reader, {{}}).items():
        d = pickle.loads(genuine)
        scope = dict(d=d, np=np)
        exec(change, scope)
        out[case] = pickle.dumps(scope["d"], protocol=2)
    return out

run(cases)
os.makedirs("diamond map")
os.chdir("diamond map")
write_overhead()
os.makedirs("analysis_data/ionic_step_0")
with open(STEP, "wb") as f:
    pickle.dump({{"ER_0_tc": np.ones((1, 1, 1, 201))}}, f, protocol=2)
reader = Transport_Plotter()
assert reader.diamond(1).shape == (30, 140)
try:
    reader.diamond(1, dense_level=2000)
except MemoryError as exc:
    print("dense map:", exc, flush=True)
print("done")
"""
    out = run_child(code, tmp_path, timeout=300)
    assert out.rstrip().endswith("done")
    assert "dense map: diamond: the current map of dense_level 2000 (60000 x 280000 values) needs about 134 GB" in out
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("[")]
    assert len(rows) == sum(len(c) for c in CHANGED.values())
    fine = ("TypeError", "ValueError", "KeyError", "IndexError", "UnpicklingError")
    wrong = [row for row in rows if row[3] not in fine or row[2] not in row[4] or row[5] > 5]
    # A count beyond memory is refused as a MemoryError of the package's check, before
    # anything is allocated (its message says so); numpy's own is a fault.
    wrong = [row for row in wrong if not (row[3] == "MemoryError" and "this process may use" in row[4]
                                          and row[2] in row[4])]
    assert not wrong, wrong


# Entries where the package stores an array of numbers, holding what NumPy turns into far
# more than the loader counted: text it pads to the longest string, references to one
# array, booleans it widens 16 times into complex numbers. {readers: {case: change}}.
_PADDED = "['x' * 100_000] + ['a'] * 100_000"
AMPLIFIED = {
    ("iv", "tc", "get_info", "dos", "diamond"): {
        "pieces of padded text": f"d['K_0D_0_tc'] = d['K_0D_0_dos'] = {_PADDED}",
        "pieces of references": "d['K_0D_0_tc'] = d['K_0D_0_dos'] = [np.zeros(4000, bool)] * 60",
        "plot energies of padded text": f"d['plot_info'] = ({_PADDED}, d['plot_info'][1], d['plot_info'][2])",
    },
    ("lead file", "lead file read"): {
        f"{key} of padded text": f"d[{key!r}] = {_PADDED}" for key in ("N_c", "fine_N_c", "pbc_c")},
    ("photon result file",): {
        "energies of references": "d['energies'] = [np.zeros(10**6, bool)] * 60",
        "energies widened": "d['energies'] = np.zeros(4 * 10**6, bool)",
        "energies of padded text": f"d['energies'] = {_PADDED}",
    },
}


def test_entries_numpy_would_amplify_are_refused_before_it_converts_them(tmp_path):
    # A 678 kB step file asked numpy for 149 GiB; 60 references to a 1 MB boolean array
    # became 916 MiB of complex energies. Each refused naming the file (or read, by the
    # readers that do not convert it: the plain read of a lead file, tc and dos, which use
    # no plot energies), within 2 s, in a process that may map 256 MiB beyond what its
    # reader holds.
    code = CRAFTED + f"""
AMPLIFIED = {AMPLIFIED!r}

def cases(reader, genuine):
    out = {{}}
    for readers, changes in AMPLIFIED.items():
        for case, change in changes.items() if reader in readers else ():
            d = pickle.loads(genuine)
            scope = dict(d=d, np=np)
            exec(change, scope)
            out[case] = pickle.dumps(scope["d"], protocol=2)
    return out

run(cases, extra=256 << 20)
print("done")
"""
    out = run_child(code, tmp_path, timeout=300)
    assert out.rstrip().endswith("done")
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("[")]
    assert len(rows) == sum(len(readers) * len(changes) for readers, changes in AMPLIFIED.items())
    unconverted = [row for row in rows if row[0] == "lead file read" or
                   (row[0] in ("tc", "dos") and row[1] == "plot energies of padded text")]
    wrong = [row for row in rows if row[3] not in ("TypeError", "ValueError") or row[2] not in row[4] or row[5] > 2]
    wrong = [row for row in wrong if not (row in unconverted and row[3] == "NoneType")]
    assert not wrong, wrong


# ---- shared references, hashes chosen to collide, text that is not text -------------------------

_P61 = 2**61 - 1  # every integer k * (2**61 - 1) hashes to 0


def _shared_records(crafted, levels):
    # A record of two fields of the record below, `levels` deep: each level refers to
    # the one below twice.
    record = crafted.dtype("f8")
    for _ in range(levels):
        record = crafted.record([("a", record, 0), ("b", record, 0)], 8)
    return record


def _long(k):
    # LONG1: k in little-endian two's complement
    n = (k.bit_length() + 8) // 8
    return b"\x8a" + bytes([n]) + k.to_bytes(n, "little", signed=True)


def _dict_of(keys):
    # A dict of these keys (values 0), written by hand: Python's own dict of keys that
    # collide takes quadratic time to make.
    return _PROTO + b"}(" + b"".join(_long(k) + b"K\x00" for k in keys) + b"u."


def _expanding_cases():
    import crafted
    wrap = lambda payload: {"newform": True, "bias": np.zeros(2), "x": [{"y": (payload,)}]}  # noqa: E731
    lists = [np.ones(1000)]
    for _ in range(24):
        lists = [lists, lists]
    f8 = crafted.dtype("f8")
    return {
        "DUP on an empty stack": b"2",
        "an array referenced 10,000 times": crafted.dumps(wrap([np.ones(10_000)] * 10_000)),
        "lists of shared lists 24 deep": crafted.dumps(wrap(lists)),
        "a record type shared 22 deep": crafted.dumps(wrap(crafted.array(_shared_records(crafted, 22), (1,),
                                                                         bytes(8)))),
        "integer keys of one hash": _dict_of(k * _P61 for k in range(1, 30_000)),
        "a lone surrogate in a byte order": crafted.dumps(wrap(crafted.array(
            crafted.dtype("f8", (3, "\ud800", None, None, None, -1, -1, 0)), (1,), bytes(8)))),
        "a lone surrogate in _reconstruct's code": crafted.dumps(wrap(crafted.Reduce(
            crafted._reconstruct, (np.ndarray, (0,), "\udc80")))),
        "a lone surrogate in a field name": crafted.dumps(wrap(crafted.array(
            crafted.record([("\ud800", f8, 0)], 8), (1,), bytes(8)))),
        "a lone surrogate in a global's name": b"\x80\x04\x8c\x05numpy\x8c\x03\xed\xa0\x80\x93.",
    }


# PUT indices k * 85229: one bucket of a table of 85229 buckets keyed by the index itself
# (80,000 Nones in a list, 1 MB).
_MEMO_OF_ONE_BUCKET = _PROTO + b"(" + b"".join(b"Np%d\n" % (k * 85229) for k in range(80_000)) + b"l."


def test_expanding_colliding_and_garbled_files_fail_cleanly_in_every_reader(tmp_path):
    # Each file refused by every reader under a 2 GB address-space limit within 5 s,
    # naming the file and what is wrong: no crash, no numpy allocation failure, no
    # pybind11 cast text. The memo of one bucket loads (a list of Nones): each reader
    # refuses what it holds, the plain read of a lead file returns it.
    cases = dict(_expanding_cases(), **{"memo indices of one bucket": _MEMO_OF_ONE_BUCKET})
    with open(tmp_path / "cases", "wb") as f:
        pickle.dump(cases, f)
    code = CRAFTED + "cases = pickle.load(open('cases', 'rb'))\nrun(lambda reader, genuine: cases)\nprint('done')\n"
    out = run_child(code, tmp_path, timeout=400)
    assert out.rstrip().endswith("done")
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("[")]
    assert len(rows) == 12 * len(cases)
    fine = ("UnpicklingError", "TypeError", "ValueError", "KeyError", "IndexError")
    memo = [row for row in rows if row[1] == "memo indices of one bucket"]
    wrong = [row for row in rows if row not in memo and row[3] != "UnpicklingError"]
    wrong += [row for row in memo if row[3] not in fine and row[:2] != ["lead file read", row[1]]]
    wrong += [row for row in rows if row[3] != "NoneType" and row[2] not in row[4] or row[5] > 5 or
              "Unable to" in row[4]]
    assert not wrong, wrong
    by_case = {row[1]: row[4] for row in rows if row[0] == "iv"}
    assert "expand to" in by_case["an array referenced 10,000 times"]
    assert "more than 16 different keys of a dict of one hash value" in by_case["integer keys of one hash"]
    assert "holds more than 4096 fields" in by_case["a record type shared 22 deep"]
    assert "lone surrogate" in by_case["a lone surrogate in a field name"]


def _colliding(kind, keys):
    # A file holding `keys` in a container of `kind`, as the standard pickler writes it
    # (or Python 2's OrderedDict, as a list of pairs given to the class).
    import crafted
    if kind == "dict":
        return _dict_of(keys)
    if kind == "OrderedDict":
        return _PROTO + b"ccollections\nOrderedDict\n)R(" + b"".join(_long(k) + b"K\x00" for k in keys) + b"u."
    if kind == "OrderedDict of pairs":
        return crafted.dumps(crafted.Reduce(collections.OrderedDict, ([[k, 0] for k in keys],)))
    items = b"".join(_long(k) for k in keys)
    return {"set": b"\x80\x04\x8f(" + items + b"\x90.",           # ADDITEMS
            "frozenset": b"\x80\x04(" + items + b"\x91.",         # FROZENSET
            "set of a list": _PROTO + b"c__builtin__\nset\n(" + items + b"l\x85R.",
            "frozenset of a list": _PROTO + b"c__builtin__\nfrozenset\n(" + items + b"l\x85R."}[kind]


@pytest.mark.parametrize("kind", ["dict", "OrderedDict", "OrderedDict of pairs", "set", "frozenset", "set of a list",
                                  "frozenset of a list"])
def test_keys_of_one_hash_are_refused_beyond_a_few(kind):
    # Distinct integers k * (2**61 - 1) share the hash 0, and floats 1.5 * 2**(61 k) one
    # hash of their own: 16 of them load (among 40 other keys, and one key given 500
    # times over), a 17th different one is refused.
    others = list(range(40))
    few = others + [k * _P61 for k in range(1, 17)] + [_P61] * 500
    data = _colliding(kind, few)
    assert ct.safe_loads(data) == pickle.loads(data)
    with pytest.raises(pickle.UnpicklingError, match=r"^<bytes>: more than 16 different (keys|items) of a (dict|set) "
                                                     r"of one hash value \(ints chosen to collide"):
        ct.safe_loads(_colliding(kind, few + [17 * _P61]))
    if kind == "dict":
        floats = b"".join(b"G" + struct.pack(">d", 1.5 * 2.0**(61 * k)) + b"K\x00" for k in range(17))
        with pytest.raises(pickle.UnpicklingError, match="floats chosen to collide"):
            ct.safe_loads(_PROTO + b"}(" + b"".join(_long(k) + b"K\x00" for k in others) + floats + b"u.")


def test_shared_references_are_counted_where_they_stand():
    # An array held twice loads; held where a reader would build it 100 times over (8 MB
    # of an 80 kB file), it is refused before anything is built. A container or array
    # changed after it was taken into another would escape the count: refused too.
    a = np.arange(10_000.0)
    twice = {"a": a, "b": [a, (a,)]}
    out = ct.safe_loads(pickle.dumps(twice, protocol=2))
    assert out["a"] is out["b"][0] is out["b"][1][0] and np.array_equal(out["a"], a)
    with pytest.raises(pickle.UnpicklingError, match=r"^<bytes>: its objects expand to \d+ bytes or more where shared "
                                                     r"references are counted again, more than 64 times the \d+ bytes"):
        ct.safe_loads(pickle.dumps({"tc": [a] * 100}, protocol=2))
    # [L], then L.append(None): the list L grows after it went into the outer one.
    with pytest.raises(pickle.UnpicklingError, match="APPEND on a container that already sits inside another"):
        ct.safe_loads(_PROTO + b"]q\x00]h\x00a0Na.")
    # An array put into a list before its state is set.
    array = pickle.dumps(np.zeros(1), protocol=2)
    head, state = array.split(b"Rq\t(", 1)
    late = head + b"Rq\t]q\x63h\ta0(" + state[:-1] + b"0h\x63."
    assert pickle.loads(late)[0].shape == (1,)
    with pytest.raises(pickle.UnpicklingError, match="the state of an array is set before anything uses the array"):
        ct.safe_loads(late)


def test_expansion_beyond_memory_is_a_memory_error(tmp_path):
    # 40 references to one array of 16 MB: within the file's bound (64 times its bytes),
    # beyond what an address-space limit leaves the process.
    path = tmp_path / "shared"
    with open(path, "wb") as f:
        pickle.dump([np.zeros(2 * 10**6)] * 40, f, protocol=2)
    out = run_child(f"""
        import resource
        from kovra import _core_testing as ct
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size + 400 * 2**20, size + 400 * 2**20))
        try:
            ct.safe_load({str(path)!r})
        except MemoryError as e:
            print("MemoryError", e)
    """, tmp_path, timeout=60)
    assert out.startswith(f"MemoryError {path}: its objects need about 0.64 GB where shared references are counted "
                          "again, more than the "), out


def test_record_types_shared_by_their_fields_load_once_checked():
    # 11 levels of a record whose two fields are the record below: 4094 fields in all,
    # NumPy's own type; a 12th level is refused by that count (tested through every
    # reader above).
    import crafted
    data = crafted.dumps(crafted.array(_shared_records(crafted, 11), (2,), bytes(16)))
    out, plain = ct.safe_loads(data), pickle.loads(data)
    assert out.dtype == plain.dtype and out.dtype.itemsize == 8 and out.shape == (2,)
    assert out.dtype.fields["a"][0] is out.dtype.fields["b"][0]


def test_random_pickles_with_shared_references_load_or_fail_within_bounds(tmp_path):
    # Every file of one byte, every opcode alone after PROTO, and 1500 random pickles of
    # up to 1 MB with shared references (seeded): each loaded and built in full by a
    # reader that copies every shared object again, or refused, within 2 s, in a process
    # that may map 256 MB more than at the start. Nothing but a clean error naming the
    # file (here "<bytes>") or a Unicode error of the file's text.
    out = run_child("""
        import json, resource, time
        from crafted import expand, pickle_programs
        from kovra import _core_testing as ct
        files = [bytes([b]) for b in range(256)] + [b"\\x80\\x04" + bytes([b]) + b"." for b in range(256)]
        files += list(pickle_programs(65, 1500))
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size + 2**28, size + 2**28))
        loaded = 0
        for n, data in enumerate(files):
            start = time.perf_counter()
            try:
                expand(ct.safe_loads(data))
                loaded += 1
            except (UnicodeError, MemoryError) as e:
                if isinstance(e, MemoryError) or "<bytes>" not in str(e):
                    print(json.dumps([n, len(data), type(e).__name__, str(e)[:200]]), flush=True)
            except Exception as e:
                if not str(e).startswith("<bytes>: "):
                    print(json.dumps([n, len(data), type(e).__name__, str(e)[:200]]), flush=True)
            if time.perf_counter() - start > 2:
                print(json.dumps([n, len(data), "slow", time.perf_counter() - start]), flush=True)
        print("loaded", loaded, "of", len(files))
    """, tmp_path, timeout=300)
    assert out.startswith("loaded"), out
    assert int(out.split()[1]) > 300, out  # the programs reach past the first opcodes
