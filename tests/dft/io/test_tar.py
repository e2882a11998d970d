"""Tar data files: the exact format, round trips, foreign byte order, safety, MPI."""
import io
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tarfile
from collections import OrderedDict
from pathlib import Path

import numpy as np
import pytest

from kovra.dft.io import FileReference
from kovra.dft.io.tar import Reader, TarFileReference, Writer, itemsizes

EXAMPLE_DESCRIPTION = (
    '<nolv_io version="0.1" endianness="little">\n'
    '  <parameter name="Weight"        value="-1.5"/>\n'
    '  <parameter name="Description"   value="simple"/>\n'
    '  <array name="Values" type="float">\n'
    '    <dimension length="1" name="nrows"/>\n'
    '    <dimension length="2" name="ncols"/>\n'
    '  </array>\n'
    '</nolv_io>\n'
)


def description(path):
    with tarfile.open(path) as tar:
        assert tar.getnames()[-1] == "info.xml"
        return tar.extractfile("info.xml").read().decode("utf-8")


def raw_member(path, name):
    """(data bytes, bytes up to the next 512 boundary) of a member, read from the file."""
    with tarfile.open(path) as tar:
        info = tar.getmember(name)
    with open(path, "rb") as f:
        f.seek(info.offset_data)
        data = f.read(info.size)
        padding = f.read((-info.size) % 512)
    return data, padding


def xmllint_accepts(path):
    xmllint = shutil.which("xmllint")
    if xmllint is None:
        pytest.skip("xmllint (libxml2-utils) is not installed")
    with tarfile.open(path) as tar:
        text = tar.extractfile("info.xml").read()
    proc = subprocess.run([xmllint, "--noout", "-"], input=text, capture_output=True)
    return proc.returncode == 0, proc.stderr.decode()


def write_file(path, dims=(), params=(), arrays=()):
    w = Writer(str(path))
    for name, length in dims:
        w.dimension(name, length)
    for name, value in params:
        w[name] = value
    for name, shape, array in arrays:
        w.add(name, shape, array)
    w.close()
    return path


@pytest.fixture
def example(tmp_path):
    if not np.little_endian:
        pytest.skip("the example description is that of a little-endian machine")
    return write_file(tmp_path / "example.dat", dims=[("nrows", 1), ("ncols", 2)],
                      params=[("Weight", -1.5), ("Description", "simple")],
                      arrays=[("Values", ("nrows", "ncols"), [[0.25, -3.0]])])


# --- the format ------------------------------------------------------------------------

def test_example_description_byte_for_byte(example):
    assert description(example) == EXAMPLE_DESCRIPTION
    with tarfile.open(example) as tar:
        members = tar.getmembers()
    assert [(m.name, m.size, m.mode, m.uid, m.gid, m.isreg()) for m in members] == [
        ("Values", 16, 0o644, 0, 0, True), ("info.xml", len(EXAMPLE_DESCRIPTION), 0o644, 0, 0, True)]
    assert len({m.mtime for m in members}) == 1 and isinstance(members[0].mtime, int)
    data, padding = raw_member(example, "Values")
    assert data == np.array([0.25, -3.0]).tobytes() and padding == bytes(496)


def test_standard_tools_read_the_file(example):
    listing = subprocess.run(["tar", "-tvf", str(example)], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["Values", "info.xml"]
    ok, err = xmllint_accepts(example)
    assert ok, err


@pytest.mark.parametrize("value, text", [
    (2.0, "2.0"), (-1.5, "-1.5"), (1e-05, "1e-05"), (1e16, "1e+16"), (1e15, "1000000000000000.0"),
    (-0.0, "-0.0"), (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "nan"), (np.float64(0.1), "0.1"),
    (3, "3"), (np.int64(7), "7"), (True, "True"), (False, "False"), (None, "None"), ("abc", "abc"),
    ([1, 2], "[1, 2]"), ((0.0, 0.0, 0.0), "(0.0, 0.0, 0.0)"), ([np.float64(1.5), np.int32(2)], "[1.5, 2]"),
    ((np.bool_(True), "x"), "(True, 'x')"),
])
def test_parameter_text_and_round_trip(tmp_path, value, text):
    path = write_file(tmp_path / "p.dat", params=[("p", value)])
    assert f'value="{text}"/>' in description(path)
    got = Reader(str(path))["p"]
    if isinstance(value, float) and math.isnan(value):
        assert isinstance(got, float) and math.isnan(got)
    else:
        expected = [v.item() if isinstance(v, np.generic) else v for v in value] \
            if isinstance(value, (list, tuple)) else value
        assert got == (type(value)(expected) if isinstance(value, (list, tuple)) else expected)
        assert type(got) is type(value) or isinstance(value, np.generic)


def test_parameter_lines_come_first_and_repeat(tmp_path):
    w = Writer(str(tmp_path / "p.dat"))
    w.dimension("n", 1)
    w.add("a", ("n",), [1.0])
    w["x"] = 1.0
    w["x"] = 2
    w["ABCDEFGHIJKLM"] = 1
    w.close()
    lines = description(tmp_path / "p.dat").splitlines()
    assert lines[1:4] == ['  <parameter name="x"             value="1.0"/>',
                          '  <parameter name="x"             value="2"/>',
                          '  <parameter name="ABCDEFGHIJKLM" value="1"/>']
    assert lines[4].startswith("  <array")
    assert Reader(str(tmp_path / "p.dat"))["x"] == 2


def test_empty_file_has_only_its_description(tmp_path):
    path = write_file(tmp_path / "e.dat")
    assert description(path) == f'<nolv_io version="0.1" endianness="{"little" if np.little_endian else "big"}">\n</nolv_io>\n'
    with tarfile.open(path) as tar:
        assert tar.getnames() == ["info.xml"]


@pytest.mark.parametrize("value", [
    'a & b', 'x < y', 'say "hi"', "it's > 3", "line one\nline two\ttabbed\r", "ü €", "&amp; literally",
])
def test_awkward_text_stays_well_formed_and_exact(tmp_path, value):
    path = write_file(tmp_path / "x.dat", dims=[("n&m", 1)], params=[(value, value)],
                      arrays=[(f"arr {value}", ("n&m",), [1.0])])
    ok, err = xmllint_accepts(path)
    assert ok, err
    r = Reader(str(path))
    assert r[value] == value and r.dimension("n&m") == 1
    assert r.get(f"arr {value}").tolist() == [1.0]


def test_non_ascii_description_counts_bytes(tmp_path):
    path = write_file(tmp_path / "u.dat", params=[("unit", "Å")])
    with tarfile.open(path) as tar:
        info = tar.getmember("info.xml")
        assert info.size == len(tar.extractfile(info).read()) == len(description(path).encode())
    assert Reader(str(path))["unit"] == "Å"


def test_text_xml_cannot_hold_is_refused_when_set(tmp_path):
    w = Writer(str(tmp_path / "c.dat"))
    with pytest.raises(ValueError, match="control character"):
        w["bell"] = "ring\x07"
    w.close()
    assert Reader(str(tmp_path / "c.dat")).get_parameters() == {}


@pytest.mark.parametrize("count, data_bytes, padding", [(3, 24, 488), (64, 512, 0), (0, 0, 0)])
def test_member_padding(tmp_path, count, data_bytes, padding):
    path = write_file(tmp_path / "pad.dat", dims=[("n", count)], arrays=[("a", ("n",), np.arange(count, dtype=float))])
    data, pad = raw_member(path, "a")
    assert len(data) == data_bytes and pad == bytes(padding)
    with tarfile.open(path) as tar:
        a, xml = tar.getmembers()
    assert xml.offset == a.offset_data + data_bytes + padding
    assert description(path).count('<dimension length="%d" name="n"/>' % count) == 1


def test_complex_element_layout(tmp_path):
    path = write_file(tmp_path / "c.dat", arrays=[("z", (), 1 + 2j)])
    data, _ = raw_member(path, "z")
    assert data == np.array([1.0, 2.0]).tobytes()


def test_fill_streams_blocks_in_call_order(tmp_path):
    w = Writer(str(tmp_path / "s.dat"))
    w.dimension("n", 3)
    w.add("a", ("n",), dtype=float)
    start = w.tar.offset
    w.fill([7.0], 2)
    w.fill([8.0], 0)
    assert w.tar.offset == start
    w.fill(np.array([9.0], dtype=np.float32))
    assert w.tar.offset == start + 512 and w.n == w.size == 24
    w.close()
    assert Reader(str(tmp_path / "s.dat")).get("a").tolist() == [7.0, 8.0, 9.0]


# --- round trips ---------------------------------------------------------------------

SHAPES = [(), (3,), (2, 3), (2, 1, 3), (2, 3, 1, 2)]


def sample(dtype, shape, rng):
    n = int(np.prod(shape))
    if dtype == np.float64:
        a = rng.standard_normal(n)
    elif dtype == np.complex128:
        a = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    elif dtype == np.int32:
        a = rng.integers(-2**31, 2**31, n).astype(np.int32)
    elif dtype == np.int64:
        a = rng.integers(-2**31, 2**31, n)
    else:
        a = rng.integers(0, 2, n).astype(bool)
    return a.reshape(shape)


@pytest.mark.parametrize("dtype, stored", [(np.float64, "float"), (np.complex128, "complex"),
                                           (np.int32, "int"), (np.int64, "int"), (np.bool_, "int")])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{len(s)}d")
def test_round_trip(tmp_path, dtype, stored, shape):
    rng = np.random.default_rng(7)
    arr = sample(dtype, shape, rng)
    names = [f"d{i}" for i in range(len(shape))]
    path = write_file(tmp_path / "r.dat", dims=list(zip(names, shape)), arrays=[("a", tuple(names), arr)])
    r = Reader(str(path))
    assert r.dtypes["a"] == stored and r.shapes["a"] == list(shape)
    expected = arr.astype(np.int64) if stored == "int" else arr
    got = r.get("a")
    if shape == ():
        assert type(got) is type(expected.item()) and got == expected.item()
    else:
        assert got.dtype == expected.dtype and np.array_equal(got, expected)
        # Leading indices select exactly what numpy's indexing selects.
        for index in [(0,), (shape[0] - 1,), (1,) * len(shape), (0,) * min(2, len(shape))]:
            index = tuple(min(i, n - 1) for i, n in zip(index, shape))
            want = expected[index]
            assert np.array_equal(r.get("a", *index), want)
            if len(index) == len(shape):
                assert not isinstance(r.get("a", *index), np.ndarray)
        if stored != "int":
            ref = r.get_reference("a", [])
            assert isinstance(ref, FileReference) and len(ref) == shape[0]
            assert np.array_equal(ref[:], arr)
            assert all(np.array_equal(ref[k], arr[k]) for k in range(shape[0]))
            if len(shape) > 1:
                sub = r.get_reference("a", [shape[0] - 1])
                assert np.array_equal(sub[:], arr[-1]) and np.array_equal(sub[0], arr[-1][0])
    r.close()


def test_reference_length_cut_and_index_forms(tmp_path):
    arr = np.arange(16.0).reshape(2, 8)
    path = write_file(tmp_path / "l.dat", dims=[("r", 2), ("c", 8)], arrays=[("a", ("r", "c"), arr)])
    r = Reader(str(path))
    for length, want in [(5, arr[:, :5]), (20, arr), (None, arr), (0, arr)]:
        ref = r.get_reference("a", [], length)
        whole, row = ref[:], ref[1]
        assert np.array_equal(whole, want) and np.array_equal(row, want[1])
        assert whole.flags.c_contiguous and row.flags.c_contiguous
    ref = r.get_reference("a", [])
    for index in [slice(0, 100), slice(-2, None), slice(None, None, 1), np.int64(1), True]:
        assert np.array_equal(ref[index], arr if isinstance(index, slice) else arr[int(index)])
    for index in [slice(0, 1), slice(1, None), slice(None, -1), slice(None, None, 2), slice(None, None, -1),
                  (0, 1), (slice(None), 0), [0], 1.0, None, Ellipsis]:
        with pytest.raises(NotImplementedError, match=r"You can only slice a TarReference with \[:\] or \[int\]"):
            ref[index]
    row = r.get_reference("a", [0])
    assert row[3].shape == () and row[3] == 3.0
    with pytest.raises(IndexError):
        r.get_reference("a", [0], 5)[3]
    r.close()
    with pytest.raises((ValueError, OSError)):
        ref[0]


def _rewritten_in_place(path, other):
    """`path` overwritten with the bytes of `other` (of the same size) and its modification
    time put back, as an editor or a copy onto it might leave it."""
    before = path.stat()
    data = other.read_bytes()
    assert len(data) == before.st_size
    with open(path, "r+b") as f:
        f.write(data)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


@pytest.mark.parametrize("read", ["get", "get_reference"])
def test_a_file_rewritten_in_place_after_it_was_opened_is_not_read(tmp_path, read):
    # The other file keeps "b" where this one keeps "a": a read by the listing of this
    # file would return the other's "b" as "a".
    own = write_file(tmp_path / "own.dat", dims=[("n", 4)], arrays=[("a", ("n",), np.arange(4.0)),
                                                                    ("b", ("n",), np.ones(4))])
    other = write_file(tmp_path / "other.dat", dims=[("n", 4)], arrays=[("b", ("n",), -np.ones(4)),
                                                                        ("a", ("n",), np.full(4, 9.0))])
    r = Reader(str(own))
    reference = r.get_reference("a", [])
    _rewritten_in_place(own, other)
    changed = re.escape(f"{str(own)!r} changed after it was opened and checked, so it is not read")
    with pytest.raises(OSError, match=changed):
        r.get("a") if read == "get" else reference[:]
    r.close()


def test_a_file_renamed_over_the_one_open_leaves_its_reads_as_they_were(tmp_path):
    own = write_file(tmp_path / "own.dat", dims=[("n", 4)], arrays=[("a", ("n",), np.arange(4.0))])
    other = write_file(tmp_path / "other.dat", dims=[("n", 4)], arrays=[("a", ("n",), np.full(4, 9.0))])
    r = Reader(str(own))
    reference = r.get_reference("a", [])
    os.replace(other, own)
    assert r.get("a").tolist() == reference[:].tolist() == [0.0, 1.0, 2.0, 3.0]
    r.close()


# --- foreign byte order and files written by hand ----------------------------------------

def hand_written(path, xml, members):
    """An archive of raw members followed by info.xml, as another program would write it."""
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tar:
        for name, data in list(members) + [("info.xml", xml.encode())]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return str(path)


def test_big_endian_file(tmp_path):
    xml = ('<nolv_io version="0.1" endianness="big">\n'
           '  <parameter name="label"               value="big"/>\n'
           '  <array name="f" type="float">\n    <dimension length="2" name="n"/>\n    <dimension length="2" name="m"/>\n  </array>\n'
           '  <array name="z" type="complex">\n    <dimension length="2" name="n"/>\n  </array>\n'
           '  <array name="i" type="int">\n    <dimension length="3" name="k"/>\n  </array>\n'
           '</nolv_io>\n')
    members = [
        ("f", bytes.fromhex("3ff0000000000000" "c000000000000000" "4008000000000000" "3fd0000000000000")),
        ("z", bytes.fromhex("3ff0000000000000" "4000000000000000" "bff8000000000000" "0000000000000000")),
        ("i", bytes.fromhex("00000001" "fffffffe" "7fffffff")),
    ]
    r = Reader(hand_written(tmp_path / "big.dat", xml, members))
    assert r.byteswap == np.little_endian
    assert r.get("f").tolist() == [[1.0, -2.0], [3.0, 0.25]]
    assert r.get("f", 1, 0) == 3.0
    assert r.get("z").tolist() == [1 + 2j, -1.5 + 0j]
    i = r.get("i")
    assert i.dtype == np.int64 and i.tolist() == [1, -2, 2**31 - 1]
    assert r.get_reference("f", [])[1].tolist() == [3.0, 0.25]
    assert r.get_reference("z", [])[:].tolist() == [1 + 2j, -1.5 + 0j]
    assert r["label"] == "big"


def test_reader_tables_follow_the_description(tmp_path):
    xml = ('<nolv_io version="0.1" endianness="little">\n'
           '  <array name="a" type="float">\n    <dimension length="3" name="n"/>\n  </array>\n'
           '  <array name="a" type="complex">\n    <dimension length="2" name="n"/>\n  </array>\n'
           '  <array name="b" type="float">\n    <dimension length="3" name="n"/>\n  </array>\n'
           '</nolv_io>\n')
    r = Reader(hand_written(tmp_path / "t.dat", xml, [("a", np.array([1j, 2]).tobytes()), ("b", bytes(24))]))
    assert r.dtypes == {"a": "complex", "b": "float"} and r.shapes == {"a": [2], "b": [3]}
    assert r.dims == {"n": 3}
    params = r.get_parameters()
    params["new"] = 5
    assert r["new"] == 5


@pytest.mark.parametrize("xml, error", [
    ('<nolv_io version="0.1" endianness="little">\n  <bogus name="x"/>\n</nolv_io>\n', AssertionError),
    ('<nolv_io version="0.1" endianness="little">\n  <parameter name="x" value="1"\n', Exception),
    ('<nolv_io version="0.1">\n</nolv_io>\n', KeyError),
    ('<nolv_io version="0.1" endianness="little">\n  <dimension length="1" name="n"/>\n</nolv_io>\n', AttributeError),
    ('<nolv_io version="0.1" endianness="little">\n  <array name="a" type="float">\n'
     '    <dimension length="x" name="n"/>\n  </array>\n</nolv_io>\n', ValueError),
])
def test_broken_descriptions_are_refused(tmp_path, xml, error):
    with pytest.raises(error):
        Reader(hand_written(tmp_path / "bad.dat", xml, []))



@pytest.mark.parametrize("lengths", [(2**40, 2**40), (2**62,), (2**31, 2**31, 4)])
def test_absurd_described_shapes_raise_without_allocating(tmp_path, lengths):
    # Byte counts and offsets of such shapes leave 64 bits; they must raise, not wrap
    # around to a small count, and a short member is refused before any allocation.
    dims = "".join(f'    <dimension length="{n}" name="d{i}"/>\n' for i, n in enumerate(lengths))
    xml = f'<nolv_io version="0.1" endianness="little">\n  <array name="a" type="float">\n{dims}  </array>\n</nolv_io>\n'
    r = Reader(hand_written(tmp_path / "huge.dat", xml, [("a", bytes(64))]))
    for call in (lambda: r.get("a"), lambda: r.get_reference("a", [])[:], lambda: r.get("a", 2**30 - 1)):
        with pytest.raises((OverflowError, ValueError)):
            call()
    if len(lengths) > 1:
        with pytest.raises(ValueError, match="end early"):
            r.get("a", 1)

def test_archive_without_description(tmp_path):
    path = tmp_path / "nodesc.dat"
    with tarfile.open(path, "w") as tar:
        tar.addfile(tarfile.TarInfo("a"), io.BytesIO(b""))
    with pytest.raises(KeyError):
        Reader(str(path))


def test_short_member_raises(tmp_path):
    xml = ('<nolv_io version="0.1" endianness="little">\n'
           '  <array name="a" type="float">\n    <dimension length="4" name="n"/>\n  </array>\n</nolv_io>\n')
    r = Reader(hand_written(tmp_path / "short.dat", xml, [("a", bytes(16))]))
    assert r.get("a", 1) == 0.0
    with pytest.raises(ValueError):
        r.get("a")
    with pytest.raises(ValueError):
        r.get_reference("a", [])[:]



def test_array_and_dict_parameters_read_back_whole(tmp_path):
    # str() of a numpy array shortens it past 1000 elements ("[0 1 2 ... 2999]").
    values = {"long": np.arange(3000), "grid": np.array([[0.1, np.nan], [-np.inf, 2.0]]),
              "cplx": np.array([1 + 2j, -0.5j]), "table": {"a": np.float64(0.25), "b": [np.int64(3)]}}
    r = Reader(str(write_file(tmp_path / "p.dat", params=values.items())))
    assert r["long"] == list(range(3000))
    grid = np.array(r["grid"])
    assert grid[0, 0] == 0.1 and np.isnan(grid[0, 1]) and grid[1].tolist() == [-np.inf, 2.0]
    assert r["cplx"] == [1 + 2j, -0.5j] and r["table"] == {"a": 0.25, "b": [3]}

def test_parameter_text_up_to_one_mebibyte_reads_back(tmp_path):
    # 1 MiB is the longest value a description holds: the writer refuses one byte more,
    # naming the parameter, rather than write a file its reader refuses.
    numbers = [k / 8 for k in range(100_000)]
    r = Reader(str(write_file(tmp_path / "p.dat", params=[("word", "a" * (1 << 20)), ("numbers", numbers)])))
    assert r["word"] == "a" * (1 << 20) and r["numbers"] == numbers
    r.close()
    w = Writer(str(tmp_path / "q.dat"))
    with pytest.raises(ValueError, match=r"parameter 'word': its value's text of 1048577 bytes is longer than"):
        w["word"] = "a" * ((1 << 20) + 1)
    w.close()


def test_long_dict_and_text_parameters_read_back_and_what_would_not_is_refused(tmp_path):
    # Beyond 64 KiB a reader evaluates only what it reads without Python's parser: dicts
    # and sets of plain values and strings with escapes read back as they were; text it
    # would give back as text (a long list of complex numbers) the writer refuses.
    table = {f"key {k}": [k / 8, f"it's \"{k}\"\\\n\té"] for k in range(4000)}
    members = {(k, "x") for k in range(5000)}
    r = Reader(str(write_file(tmp_path / "p.dat", params=[("table", table), ("members", members)])))
    assert r["table"] == table and r["members"] == members
    r.close()
    w = Writer(str(tmp_path / "q.dat"))
    with pytest.raises(ValueError, match=r"parameter 'waves': its value's text of \d+ bytes is longer than the "
                                         r"65536 bytes a data file's reader evaluates"):
        w["waves"] = [complex(k, 1) for k in range(10_000)]
    w["short waves"] = [1 + 2j, -0.5j]
    w.close()


class _Values:
    """Random parameter values of the kinds a caller writes: numbers of every size and
    kind (NaN, infinities, signed zeros also in complex numbers, integers beyond Python's
    4,300 decimal digits, NumPy's scalars of every type, long doubles among them), text
    that looks like literals (also as NumPy's text), bytes, None, truth values, and lists,
    tuples, dicts, sets (also of NumPy's integers), frozensets, ordered dicts, ranges and
    small arrays of them, a few nested past 100 levels, and at the top objects of no
    literal kind."""

    ALPHABET = "ab'\"\\\n\t\r\x07\x85 é€😀{}[](),:#"
    WORDS = ["1", "-2.5", "None", "True", "[1]", "(1,)", "'q'", '"q"', "nan", "inf", "set()", "1j", "b'x'",
             "it's", "1 +", "x y", "{}", "", " 1", "[", "007", "2**64", "0x1f"]
    PARTS = [0.0, -0.0, 1.5, -2.25, 1e-300, math.nan, math.inf, -math.inf]
    NUMPY = [np.float64, np.float32, np.float16, np.longdouble, np.int8, np.int32, np.int64, np.uint64,
             np.complex64, np.complex128, np.clongdouble]

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def number(self):
        r = self.rng
        special = [math.nan, math.inf, -math.inf, -0.0, 5e-324, 1e300]
        real = lambda: r.choice(special) if r.random() < 0.3 else r.uniform(-1e6, 1e6)  # noqa: E731
        return r.choice([
            lambda: r.randrange(-10**6, 10**6), lambda: r.choice([-1, 1]) * r.randrange(2**62, 2**200),
            lambda: r.choice([-1, 1]) * r.randrange(10**4400, 10**4500),
            real, lambda: complex(real(), real()), lambda: complex(r.choice(self.PARTS), r.choice(self.PARTS)),
            self.numpy_number, lambda: r.choice([True, False, np.bool_(True), None]),
        ])()

    def numpy_number(self):
        r = self.rng
        if r.random() < 0.05:  # beyond a double's digits
            return r.choice([np.longdouble, np.clongdouble])(np.longdouble(1) / 3)
        kind, x = r.choice(self.NUMPY), r.choice([r.uniform(-9, 9), 1.5, -0.0, 0.1, 3])
        return kind(abs(x) if kind is np.uint64 else x)

    def text(self):
        r = self.rng
        text = r.choice(self.WORDS) if r.random() < 0.4 else "".join(r.choice(self.ALPHABET)
                                                                     for _ in range(r.randrange(12)))
        return np.str_(text) if r.random() < 0.2 else text

    def atom(self):
        r = self.rng
        return r.choice([self.number, self.number, self.text, lambda: bytes(r.randrange(256) for _ in range(3))])()

    def key(self):
        r = self.rng
        return r.choice([self.text, lambda: r.randrange(-50, 50), lambda: np.int64(r.randrange(-50, 50)),
                         lambda: (r.randrange(9), self.text()), lambda: r.choice([None, True, 1.5])])()

    def value(self, depth=0):
        r = self.rng
        if depth == 0 and r.random() < 0.02:
            return r.choice([os.path.join, Path("1"), Path("x y"), np.datetime64("2020-01-02")])
        if depth > 3 or r.random() < 0.35:
            return self.atom()
        kind = r.randrange(10)
        items = [self.value(depth + 1) for _ in range(r.randrange(5))]
        if kind == 0:
            return tuple(items)
        if kind in (1, 2):
            return (OrderedDict if r.random() < 0.1 else dict)(zip((self.key() for _ in items), items))
        if kind == 3:
            return (frozenset if r.random() < 0.1 else set)(self.key() for _ in items)
        if kind == 4:
            return np.array([r.uniform(-1, 1) for _ in items] or [0.5])
        if kind == 5 and r.random() < 0.2:
            deep = self.atom()
            for _ in range(r.randrange(95, 110)):
                deep = [deep]
            return deep
        if kind == 6 and r.random() < 0.1:
            return range(r.randrange(5))
        return items


def _plain(value, top=True):
    """What a reader gives back for `value`: NumPy's scalars and arrays as Python's
    numbers, text and lists (a long double as the float of its value), an object of no
    literal kind at the top as its text."""
    if isinstance(value, np.ndarray):
        return _plain(value.tolist(), top)
    if isinstance(value, (np.longdouble, np.clongdouble)):
        return complex(value) if isinstance(value, np.complexfloating) else float(value)
    if isinstance(value, (np.number, np.bool_, np.str_)):
        return value.item()
    if isinstance(value, (list, tuple)):
        return type(value)(_plain(v, False) for v in value)
    if isinstance(value, dict):
        return {_plain(k, False): _plain(v, False) for k, v in value.items()}
    if isinstance(value, set):
        return {_plain(v, False) for v in value}
    if top and not isinstance(value, (int, float, complex, str, bytes, type(None))):
        return str(value)
    return value


def _same(a, b):
    """Equal and of the same types all the way down, NaN as NaN, zeros with their signs,
    dicts in order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (a == b and math.copysign(1, a) == math.copysign(1, b)) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, complex):
        return _same(a.real, b.real) and _same(a.imag, b.imag)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(_same(x, y) and _same(a[x], b[y]) for x, y in zip(a, b))
    return a == b


def test_random_parameter_values_read_back_equal_or_are_refused_when_written(tmp_path):
    # 10,000 values, 50 to a file: each reads back equal (same types, NaN as NaN, zeros
    # with their signs), or the writer refuses it with a ValueError naming the parameter.
    # Among them: text that reads as a number (np.str_("1")), NumPy's text and long
    # doubles inside lists, sets of NumPy's integers, ordered dicts and ranges,
    # complex(1, -0.0), lists nested beyond 100 and integers beyond 4,300 digits.
    values = _Values(74)
    accepted = refused = 0
    for f in range(200):
        path = tmp_path / f"p{f}.dat"
        written = {}
        w = Writer(str(path))
        for k in range(50):
            value = values.value()
            try:
                w[f"p{k}"] = value
            except ValueError as e:
                assert f"parameter 'p{k}'" in str(e) or isinstance(e, UnicodeError), (value, e)
                refused += 1
                continue
            written[f"p{k}"] = value
        w.close()
        got = Reader(str(path)).get_parameters()
        assert list(got) == list(written)
        wrong = [(value, got[name]) for name, value in written.items() if not _same(got[name], _plain(value))]
        assert not wrong, wrong[:3]
        accepted += len(written)
    # Frozensets, ordered dicts, ranges, long doubles beyond a double, sets of NaN,
    # control characters and lists past 100 levels are refused; the rest reads back.
    assert accepted > 4 * refused > 0


@pytest.mark.parametrize("value, back", [
    pytest.param(np.str_("1"), "1", id="numpy text of a number"),
    pytest.param(np.str_("None"), "None", id="numpy text None"),
    pytest.param([np.str_("a"), np.float32(0.5)], ["a", 0.5], id="numpy text in a list"),
    pytest.param({np.int64(1), np.int64(-2)}, {1, -2}, id="set of numpy integers"),
    pytest.param({np.str_("k"): np.bool_(False)}, {"k": False}, id="numpy key and value"),
    pytest.param(np.longdouble(0.5), 0.5, id="long double a double holds"),
    pytest.param([np.clongdouble(1 - 0.5j)], [1 - 0.5j], id="complex long double in a list"),
    pytest.param(complex(1, -0.0), complex(1, -0.0), id="imaginary -0.0"),
    pytest.param(complex(0.0, -1.0), complex(0.0, -1.0), id="real +0.0, imaginary negative"),
    pytest.param((complex(-0.0, 0.0), complex(-0.0, 2.0)), (complex(-0.0, 0.0), complex(-0.0, 2.0)), id="real -0.0"),
    pytest.param(-(7**6000), -(7**6000), id="integer of 5,071 digits"),
    pytest.param([10**4400, {10**4400}], [10**4400, {10**4400}], id="long integers inside"),
    pytest.param(np.uint64(2**64 - 1), 2**64 - 1, id="numpy uint64"),
    pytest.param(Path("None"), "None", id="object whose text is None"),
])
def test_values_a_literal_could_change_read_back_equal(tmp_path, value, back):
    # Text that reads as a number or None stays text; NumPy's scalars inside lists, sets
    # and dicts read back as Python's numbers; signed zeros keep their signs; an integer
    # beyond Python's 4,300 decimal digits reads back whole.
    got = Reader(str(write_file(tmp_path / "p.dat", params=[("p", value)])))["p"]
    assert _same(got, back), (got, back)


@pytest.mark.parametrize("value, words", [
    (np.longdouble("0.1"), "the numpy.longdouble 0.1 has more digits than a Python float holds"),
    ([np.clongdouble(np.longdouble(1) / 3)], "the numpy.clongdouble"),
    (OrderedDict(a=1), "a collections.OrderedDict would read back as a dict, not as one: store dict(value)"),
    (range(3), "a range would read back as a list, not as one: store list(value)"),
    (frozenset({1}), "a frozenset would read back as a set"),
    ([Path("x")], "it holds a pathlib.PosixPath, which a data file keeps only as its text"),
], ids=["long double", "complex long double in a list", "ordered dict", "range", "frozenset", "path in a list"])
def test_values_that_cannot_read_back_are_refused_naming_the_parameter(tmp_path, value, words):
    w = Writer(str(tmp_path / "p.dat"))
    with pytest.raises(ValueError, match=re.escape(f"parameter 'p': {words}")):
        w["p"] = value
    w.close()


def test_long_integers_written_under_a_raised_digit_limit_read_back_in_any_process(tmp_path):
    # A writer that raised Python's limit on decimal digits stores integers beyond the
    # default 4,300 digits in hexadecimal all the same: a process of the default limit
    # reads them back whole.
    values = {"4300 digits": 10**4300 - 1, "4301 digits": -(10**4300), "in a list": [10**5000, 1]}
    before = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        path = write_file(tmp_path / "p.dat", params=list(values.items()))
    finally:
        sys.set_int_max_str_digits(before)
    assert sys.get_int_max_str_digits() == sys.int_info.default_max_str_digits
    assert Reader(str(path)).get_parameters() == values


def test_a_description_with_a_decimal_integer_beyond_4300_digits_is_refused_naming_it(tmp_path):
    xml = ('<nolv_io version="0.1" endianness="little">\n'
           f'  <parameter name="n" value="{"9" * 900_000}"/>\n'
           '</nolv_io>\n')
    path = hand_written(tmp_path / "long.dat", xml, [])
    with pytest.raises(ValueError, match=re.escape(f"{path!r}, member 'info.xml': parameter 'n': a decimal integer "
                                                   "of 900000 digits")):
        Reader(path)


# --- safety ---------------------------------------------------------------------------

def test_stored_text_is_never_run(tmp_path):
    marker = tmp_path / "pwned"
    attack = f"__import__('os').system('touch {marker}')"
    xml = ('<nolv_io version="0.1" endianness="little">\n'
           f'  <parameter name="attack" value="{attack}"/>\n'
           '  <parameter name="builtin" value="print"/>\n'
           '  <parameter name="dunder" value="().__class__.__bases__"/>\n'
           '  <parameter name="mixed" value="[1.0, nan, -inf, (inf, 2)]"/>\n'
           '  <parameter name="div" value="1/0"/>\n'
           '</nolv_io>\n')
    r = Reader(hand_written(tmp_path / "attack.dat", xml, []))
    assert r["attack"] == attack and r["builtin"] == "print" and r["dunder"] == "().__class__.__bases__"
    assert r["div"] == "1/0"
    mixed = r["mixed"]
    assert mixed[0] == 1.0 and math.isnan(mixed[1]) and mixed[2] == -math.inf and mixed[3] == (math.inf, 2)
    assert not marker.exists()


def test_integers_beyond_32_bits_are_refused(tmp_path):
    w = Writer(str(tmp_path / "i.dat"))
    w.dimension("n", 3)
    with pytest.raises(OverflowError, match="2147483648"):
        w.add("a", ("n",), np.array([1, 2**31, 3]))
    w.add("b", ("n",), dtype=int)
    w.fill(np.array([-2**31, 2**31 - 1, 0], dtype=np.int64))
    w.add("c", ("n",), dtype=int)
    with pytest.raises(OverflowError):
        w.fill(np.array([0, np.uint64(2**32), 0], dtype=np.uint64))
    with pytest.raises(OverflowError):
        w.fill(np.array([0.0, np.nan, 1.0]))
    w.fill(np.array([1.9, -1.9, 7.0]))
    w.close()
    r = Reader(str(tmp_path / "i.dat"))
    assert r.get("b").tolist() == [-2**31, 2**31 - 1, 0] and r.get("c").tolist() == [1, -1, 7]


@pytest.mark.parametrize("indices", [(-1,), (4,), (0, 3), (0, -1), (0, 0, 0)])
def test_indices_outside_the_array_raise(tmp_path, indices):
    arr = np.arange(12.0).reshape(4, 3)
    path = write_file(tmp_path / "ix.dat", dims=[("n", 4), ("m", 3)], arrays=[("a", ("n", "m"), arr)])
    r = Reader(str(path))
    with pytest.raises(IndexError):
        r.get("a", *indices)
    with pytest.raises(IndexError):
        r.get_reference("a", list(indices))
    ref = r.get_reference("a", [])
    for k in (-1, 4):
        with pytest.raises(IndexError):
            ref[k]


def test_reader_query_errors(tmp_path):
    path = write_file(tmp_path / "q.dat", dims=[("n", 2)], arrays=[("i", ("n",), [1, 2]), ("f", ("n",), [1.0, 2.0])])
    r = Reader(str(path))
    for call in (lambda: r.get("missing"), lambda: r.dimension("missing"), lambda: r["missing"],
                 lambda: r.get_data_type("missing")):
        with pytest.raises(KeyError):
            call()
    with pytest.raises(AssertionError):
        r.get_reference("i", [])
    with pytest.raises(TypeError):
        r.get("f", 0.5)
    assert r.get("f", 1, foo=3) == 2.0 and r.get("f", np.int64(1)) == 2.0
    fileobj, shape, size, dtype = r.get_file_object("f", [])
    assert fileobj.tell() == 0 and shape == [2] and shape is not r.shapes["f"] and size == 16
    fileobj.seek(2**62)
    with pytest.raises(OverflowError):
        fileobj.seek(2**62, 1)
    assert fileobj.read() == b"" and fileobj.seek(-8, 2) == 8 and fileobj.read(8) == np.float64(2.0).tobytes()
    assert r.get_data_type("i") == (np.dtype(np.int32), "int", 4)
    assert itemsizes == {"int": 4, "float": 8, "complex": 16}


# --- the writer's rules ----------------------------------------------------------------

def test_writer_rules(tmp_path):
    w = Writer(str(tmp_path / "w.dat"))
    w.dimension("n", 3)
    w.dimension("n", 3)
    with pytest.raises(Warning, match="Dimension n changed from 3 to 4"):
        w.dimension("n", 4)
    assert w.dims["n"] == 3
    with pytest.raises(AttributeError):
        w.fill([1.0])
    with pytest.raises(AttributeError):
        w.add("a", ("n",))
    with pytest.raises(KeyError):
        w.add("a", ("n",), np.zeros(3, np.float32))
    with pytest.raises(KeyError):
        w.add("a", ("nope",), dtype=float)
    assert w.xml2 == []
    w.add("a", ("n",), np.zeros(3, np.float32), dtype=float)
    with pytest.raises(AssertionError, match="^a$"):
        w.add("a", ("n",), [1.0, 2.0, 3.0])
    w.add("e", (), 3.5)
    assert w.shape == [] and w.size == 8
    w.add("ints", ("n", "n"), dtype=int)
    w.fill(np.ones((2, 3), dtype=np.int64))
    with pytest.raises(ValueError, match="incomplete"):
        w.add("next", ("n",), dtype=float)
    with pytest.raises(ValueError, match="do not fit"):
        w.fill(np.ones((2, 3), dtype=np.int64))
    with pytest.raises(ValueError, match="incomplete"):
        w.close()
    w.fill(np.ones(3))
    w.add("nested", ("n", "n"), dtype=None, array=[[1, 2, 3]] * 3)
    w.close()
    with pytest.raises(AssertionError, match="info.xml"):
        w.close()
    r = Reader(str(tmp_path / "w.dat"))
    assert r.get("a").dtype == np.float64 and r.get("e") == 3.5 and r.dtypes["nested"] == "int"
    assert r.get("ints").sum() == 9



def test_refused_add_leaves_the_description_well_formed(tmp_path):
    w = Writer(str(tmp_path / "r.dat"))
    w.dimension("big", 2**40)
    w.dimension("n", 2)
    for call, error in [(lambda: w.add("a", ("big", "big"), dtype=float), OverflowError),
                        (lambda: w.add("a", ("big", "big", "big", "big"), dtype=complex), OverflowError),
                        (lambda: w.add(5, ("n",), [1.0, 2.0]), TypeError)]:
        with pytest.raises(error):
            call()
    assert w.xml2 == [] and w.files == {}
    w.add("a", ("n",), [1.0, 2.0])
    w.close()
    r = Reader(str(tmp_path / "r.dat"))
    assert r.shapes == {"a": [2]} and r.get("a").tolist() == [1.0, 2.0]

def test_backup_and_atomic_replacement(tmp_path):
    def new_file(name):
        write_file(name, params=[("tag", os.path.basename(str(name)))])

    path = tmp_path / "out.dat"
    path.write_bytes(b"old contents")
    w = Writer(str(path))
    w["tag"] = "new"
    # While the writer runs the earlier file is untouched and nothing half-written
    # carries the real name.
    assert path.read_bytes() == b"old contents"
    w.close()
    assert (tmp_path / "out.old.dat").read_bytes() == b"old contents"
    assert Reader(str(path))["tag"] == "new"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.dat", "out.old.dat"]

    sub = tmp_path / "out"
    sub.mkdir()
    for name in ("x", "ab", "data"):
        (sub / name).write_text("old")
        new_file(sub / name)
    assert sorted(p.name for p in sub.iterdir()) == [".oldab", ".olddata", ".oldx", "ab", "data", "x"]

    with pytest.raises(IsADirectoryError):
        Writer(str(sub))

    abandoned = Writer(str(tmp_path / "crash.dat"))
    abandoned.dimension("n", 2)
    abandoned.add("a", ("n",), [1.0, 2.0])
    abandoned.tar.fileobj.flush()
    assert not (tmp_path / "crash.dat").exists()


@pytest.mark.parametrize("beside, said", [
    ((), []),
    (("backup",), ["'state.old.dat', the earlier file kept when it was last written"]),
    (("unfinished",), [", a newer file whose writing did not finish or is under way"]),
    (("backup", "unfinished"), ["'state.old.dat', the earlier file", "'.state.dat.", ".incomplete', a newer file"]),
])
def test_a_missing_file_is_named_with_what_stands_beside_it(tmp_path, beside, said):
    # A file missing under its name raised a bare FileNotFoundError, where its backup and
    # the hidden file of a write that did not finish stood beside it.
    path = tmp_path / "state.dat"
    if "backup" in beside:
        write_file(path, params=[("tag", 1)])
        write_file(path, params=[("tag", 2)])
        path.unlink()
    if "unfinished" in beside:
        unfinished = Writer(str(path))
        unfinished.tar.fileobj.flush()
    with pytest.raises(FileNotFoundError) as missing:
        Reader(str(path))
    assert missing.value.filename == str(path) and missing.value.errno == 2
    message = str(missing.value)
    assert message.startswith("[Errno 2] No such file or directory")
    assert all(words in message for words in said) and ("beside it" in message) == bool(beside), message
    if "backup" in beside:
        assert Reader(str(tmp_path / "state.old.dat"))["tag"] == 1


def test_a_rewrite_keeps_the_earlier_file_as_the_backup_and_nothing_else(tmp_path):
    # The earlier file becomes the backup by a second name; the backup before it goes. A
    # backup that is the same file already (linked by hand) stays as it is.
    path = tmp_path / "state.dat"
    for tag in range(3):
        write_file(path, params=[("tag", tag)])
    assert Reader(str(path))["tag"] == 2 and Reader(str(tmp_path / "state.old.dat"))["tag"] == 1
    os.remove(tmp_path / "state.old.dat")
    os.link(path, tmp_path / "state.old.dat")
    write_file(path, params=[("tag", 3)])
    assert Reader(str(path))["tag"] == 3 and Reader(str(tmp_path / "state.old.dat"))["tag"] == 2
    assert sorted(os.listdir(tmp_path)) == ["state.dat", "state.old.dat"]


# --- MPI -------------------------------------------------------------------------------

@pytest.mark.mpi
def test_broadcast_read_under_mpi(tmp_path):
    from mpirun import run_mpi
    path = write_file(tmp_path / "b.dat", dims=[("n", 3)], arrays=[("a", ("n",), [1.0, 2.0, 3.0])])
    out = run_mpi(f"""
        import numpy as np
        from kovra.mpi import world
        from kovra.dft.io.tar import Reader
        r = Reader({str(path)!r})
        if world.rank == 1:
            r.close()   # only the master may touch the file in a broadcast read
        a = r.get("a", broadcast=True)
        assert a.tolist() == [1.0, 2.0, 3.0], a
        assert r.get("a", 2, broadcast=True) == 3.0
        for call in (lambda: r.get("missing", broadcast=True), lambda: r.get("a", 9, broadcast=True)):
            try:
                call()
            except (KeyError, IndexError) as e:
                print("rank", world.rank, "raised", type(e).__name__, flush=True)
            else:
                raise SystemExit("no error on rank %d" % world.rank)
    """, nprocs=2, timeout=60)
    for rank in (0, 1):
        assert f"rank {rank} raised KeyError" in out and f"rank {rank} raised IndexError" in out


def test_module_names():
    import kovra.dft.io.tar as tar
    from kovra.mpi import broadcast, world
    assert tar.mpi_broadcast is broadcast and tar.world is world
    for name in ("numbers", "os", "tarfile", "time", "xml", "np"):
        assert hasattr(tar, name)
    assert tar.intsize == 4 and tar.floatsize == 8 and tar.complexsize == 16
    assert issubclass(TarFileReference, FileReference)
    import xml.sax.handler
    assert issubclass(Reader, xml.sax.handler.ContentHandler)
