"""Incremental tar data files: partition members and blocks, reading them back."""
import io
import shutil
import subprocess
import tarfile

import numpy as np
import pytest

from kovra.dft.io.iterarchive import IncrementalReader, IncrementalWriter, _FakeFileObject
from kovra.dft.io.tar import Reader, TarFileReference, Writer


def members(path):
    with tarfile.open(path) as tar:
        return [(m.name, m.size) for m in tar.getmembers()]


def description_lines(path):
    with tarfile.open(path) as tar:
        return tar.extractfile("info.xml").read().decode().splitlines()


def iterations(path, niter, partitions, dims, arrays=()):
    """Write `niter` iterations; partitions: (name, shape names, function of i) in call order."""
    w = IncrementalWriter(str(path))
    for name, length in dims:
        w.dimension(name, length)
    for name, shape, array in arrays:
        w.add(name, shape, array)
    for i in range(niter):
        for name, shape, make in partitions(i) if callable(partitions) else partitions:
            w.partition(name, shape, make(i))
        w.next()
    w.close()
    return str(path)


def block(i, shape=(2, 4)):
    return np.arange(np.prod(shape), dtype=float).reshape(shape) + 100 * i


def test_members_and_partition_block(tmp_path):
    path = iterations(tmp_path / "w.dat", 3, [("W", ("x",), lambda i: [i, i + 0.5, -i])], [("x", 3)],
                      arrays=[("plain", ("x",), [1.0, 2.0, 3.0])])
    assert members(path) == [("plain", 24), ("W/000000.part", 24), ("W/000001.part", 24), ("W/000002.part", 24),
                             ("info.xml", members(path)[-1][1])]
    lines = description_lines(path)
    assert lines[-6:] == ['  </array>',
                          '  <partition name="W" type="float">',
                          '    <dimension length="3" name="niter"/>',
                          '    <dimension length="3" name="x"/>',
                          '  </partition>',
                          '</nolv_io>']
    listing = subprocess.run(["tar", "-tf", path], capture_output=True, text=True, check=True).stdout.split()
    assert listing == [name for name, _ in members(path)]
    if shutil.which("xmllint"):
        with tarfile.open(path) as tar:
            text = tar.extractfile("info.xml").read()
        assert subprocess.run(["xmllint", "--noout", "-"], input=text).returncode == 0


def test_members_follow_the_calls_and_blocks_the_first_declarations(tmp_path):
    def order(i):
        parts = [("A", ("x",), lambda i: [1.0 * i, 0.0]), ("B", ("y",), lambda i: [i])]
        return parts if i == 0 else parts[::-1]

    path = iterations(tmp_path / "ab.dat", 2, order, [("x", 2), ("y", 1)])
    assert [name for name, _ in members(path)] == ["A/000000.part", "B/000000.part", "B/000001.part",
                                                   "A/000001.part", "info.xml"]
    lines = description_lines(path)
    assert [line for line in lines if "<partition" in line] == ['  <partition name="A" type="float">',
                                                                '  <partition name="B" type="int">']
    assert lines.count('    <dimension length="2" name="niter"/>') == 2


@pytest.mark.parametrize("dtype", [np.float64, np.complex128, np.int32])
def test_whole_and_per_iteration_reads_agree(tmp_path, dtype):
    def make(i):
        b = block(i)
        return (b + 1j * b).astype(dtype) if dtype == np.complex128 else b.astype(dtype)

    path = iterations(tmp_path / "n.dat", 3, [("N", ("r", "c"), make)], [("r", 2), ("c", 4)],
                      arrays=[("plain", ("c",), [1.0, 2.0, 3.0, 4.0])])
    r = IncrementalReader(path)
    assert r.partitions == {"N": ("part", "r", "c")} and r.shapes["N"] == [3, 2, 4]
    assert r.dimension("niter") == 3 and r.dimension("part") == 1 and r.has_array("N")
    whole = r.get("N")
    assert whole.shape == (3, 2, 4)
    for i in range(3):
        expected = make(i)
        assert np.array_equal(whole[i], expected) and np.array_equal(r.get("N", i), expected)
        assert np.array_equal(r.get("N", i, 1), expected[1]) and r.get("N", i, 1, 3) == expected[1, 3]
    assert r.has_array("N/000002.part")
    assert r.get("plain").tolist() == [1.0, 2.0, 3.0, 4.0]
    if dtype != np.int32:
        ref = r.get_reference("N", [])
        assert isinstance(ref, TarFileReference) and len(ref) == 3
        assert np.array_equal(ref[:], whole) and all(np.array_equal(ref[i], whole[i]) for i in range(3))
        one = r.get_reference("N", [1], 2)
        assert np.array_equal(one[:], whole[1][:, :2]) and np.array_equal(one[0], whole[1][0, :2])
    else:
        assert whole.dtype == np.int64
        with pytest.raises(AssertionError):
            r.get_reference("N", [])


def test_one_iteration_and_broadcast_read(tmp_path):
    path = iterations(tmp_path / "one.dat", 1, [("N", ("r",), lambda i: [5.0, 6.0])], [("r", 2)])
    r = IncrementalReader(path)
    assert r.get("N", broadcast=True).tolist() == [[5.0, 6.0]]


def test_no_iterations_read_as_empty(tmp_path):
    w = IncrementalWriter(str(tmp_path / "zero.dat"))
    w.dimension("r", 2)
    w.partition("N", ("r",), [1.0, 2.0])
    w.close()
    assert '    <dimension length="0" name="niter"/>' in description_lines(tmp_path / "zero.dat")
    r = IncrementalReader(str(tmp_path / "zero.dat"))
    empty = r.get("N")
    assert empty.shape == (0, 2) and empty.dtype == np.float64
    assert r.get_reference("N", [])[:].shape == (0, 2)
    # The member written without a final next() lies beyond the count, yet is there.
    assert r.get("N", 0).tolist() == [1.0, 2.0]
    with pytest.raises(IndexError):
        r.get("N", 1)


def test_partition_rules(tmp_path):
    w = IncrementalWriter(str(tmp_path / "rules.dat"))
    w.dimension("x", 3)
    w.dimension("y", 2)
    assert w.dims == {"niter": 0, "part": 1, "x": 3, "y": 2}
    with pytest.raises(AssertionError):
        w.partition("W", ("part", "x"), np.zeros((1, 3)))
    with pytest.raises(TypeError):
        w.partition("W", ["x"], np.zeros(3))
    with pytest.raises(KeyError):
        w.partition("W", ("nope",), np.zeros(3))
    assert w.xml3 == [] and w.partitions == {}
    w.partition("W", ("x",), np.zeros(3), units="eV")
    with pytest.raises(AssertionError, match="W/000000.part"):
        w.partition("W", ("x",), np.zeros(3))
    w.next()
    with pytest.raises(AssertionError):
        w.partition("W", ("y",), np.zeros(2))
    w.partition("W", ("x",), dtype=float)
    w.fill(np.ones(3))
    w.next()
    w.dims["niter"] = 1000000
    w.partition("W", ("x",), np.zeros(3))
    w.close()
    names = [name for name, _ in members(tmp_path / "rules.dat")]
    assert names == ["W/000000.part", "W/000001.part", "W/1000000.part", "info.xml"]
    text = "\n".join(description_lines(tmp_path / "rules.dat"))
    assert "eV" not in text and 'length="1000000" name="niter"' in text


class Part(io.BytesIO):
    def __init__(self, data):
        super().__init__(data)
        self.size = len(data)


def stream_of(nparts=3, partsize=16):
    data = bytes(range(nparts * partsize))
    return _FakeFileObject([Part(data[k * partsize:(k + 1) * partsize]) for k in range(nparts)], partsize), data


@pytest.mark.parametrize("start, count", [(32, 16), (10, 12), (0, 48), (5, 0), (47, 1), (15, 18), (0, 16)])
def test_stream_reads(start, count):
    stream, data = stream_of()
    stream.seek(start)
    assert stream.read(count) == data[start:start + count]
    assert stream.tell() == start + count


def test_stream_positions_and_limits():
    stream, data = stream_of()
    for x in range(48):
        stream.seek(x)
        assert stream.tell() == x
    assert stream.read() == data[47:]
    with pytest.raises(IndexError):
        stream.seek(48)
    stream.seek(40)
    with pytest.raises(IndexError):
        stream.read(9)
    with pytest.raises(ValueError):
        stream.seek(-1)
    with pytest.raises(AssertionError):
        _FakeFileObject([Part(bytes(16)), Part(bytes(15))], 16)
    empty = _FakeFileObject([], 16)
    assert empty.tell() == 0 and empty.read(0) == b""
    stream.close()
    assert all(part.closed for part in stream.fileparts)


def test_stream_over_the_archive_modules_own_members(tmp_path):
    # Member file objects of the interpreter's archive module keep their size on the raw
    # stream, not on themselves.
    path = iterations(tmp_path / "ex.dat", 3, [("N", ("r", "c"), block)], [("r", 2), ("c", 4)])
    with tarfile.open(path) as tar:
        parts = [tar.extractfile(f"N/{i:06d}.part") for i in range(3)]
        stream = _FakeFileObject(parts, 64)
        whole = np.frombuffer(stream.read(192), dtype=float).reshape(3, 2, 4)
    assert all(np.array_equal(whole[i], block(i)) for i in range(3))


def test_reader_names_and_failures(tmp_path):
    path = iterations(tmp_path / "names.dat", 2, [("N", ("r",), lambda i: [1.0 * i, 2.0])], [("r", 2)])
    r = IncrementalReader(path)
    assert r.get_data_type("N/000001.part") == r.get_data_type("N") == r.get_data_type("N/anything")
    with pytest.raises(KeyError, match="nothing"):
        r.get_data_type("nothing")
    with pytest.raises(AssertionError):
        r.get_data_type("other/000001.part")
    with pytest.raises(AssertionError):
        r.get_partition_object("nothing")
    for index in (-1, 2):
        with pytest.raises(IndexError):
            r.get("N", index)
    with pytest.raises(IndexError):
        r.get("N", 0, 2)
    with pytest.raises(AssertionError):
        Reader(path)  # a plain reader knows no partition blocks


def test_part_member_of_wrong_size(tmp_path):
    xml = ('<nolv_io version="0.1" endianness="little">\n  <partition name="N" type="float">\n'
           '    <dimension length="2" name="niter"/>\n    <dimension length="2" name="r"/>\n'
           '  </partition>\n</nolv_io>\n')
    path = tmp_path / "bad.dat"
    with tarfile.open(path, "w") as tar:
        for name, data in [("N/000000.part", bytes(16)), ("N/000001.part", bytes(8)), ("info.xml", xml.encode())]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    r = IncrementalReader(str(path))
    assert r.get("N", 0).tolist() == [0.0, 0.0]
    with pytest.raises(AssertionError):
        r.get("N")
    with pytest.raises(ValueError):
        r.get("N", 1)



def test_sizes_beyond_64_bits_raise(tmp_path):
    w = IncrementalWriter(str(tmp_path / "big.dat"))
    w.dimension("big", 2**40)
    with pytest.raises(OverflowError):
        w.partition("B", ("big", "big"), dtype=float)
    assert w.partitions == {} and w.xml3 == [] and w.files == {}
    w.close()
    xml = ('<nolv_io version="0.1" endianness="little">\n  <partition name="N" type="float">\n'
           f'    <dimension length="1" name="niter"/>\n    <dimension length="{2**40}" name="x"/>\n'
           f'    <dimension length="{2**40}" name="y"/>\n  </partition>\n</nolv_io>\n')
    path = tmp_path / "huge.dat"
    with tarfile.open(path, "w") as tar:
        for name, data in [("N/000000.part", bytes(16)), ("info.xml", xml.encode())]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    r = IncrementalReader(str(path))
    for call in (lambda: r.get("N"), lambda: r.get_reference("N", []), lambda: r.get("N", 0)):
        with pytest.raises((OverflowError, ValueError)):
            call()
    assert r.get("N", 0, 0, 1) == 0.0

def test_module_layout():
    import kovra.dft.io.iterarchive as it
    assert it.Writer is Writer and it.Reader is Reader
    assert issubclass(IncrementalWriter, Writer) and issubclass(IncrementalReader, Reader)
    for cls in (IncrementalWriter, IncrementalReader):
        assert (cls._iterkey, cls._partkey, cls._iterpattern) == ("niter", "part", "/%06d.part")
    assert IncrementalWriter.__dict__["next"] is IncrementalWriter.__dict__["__next__"]
