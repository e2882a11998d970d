"""NetCDF data-file reader: parameters, dimensions, real and complex arrays, references."""
import math

import netCDF4
import numpy as np
import pytest
from scipy.io import netcdf_file

from kovra.dft.io.netcdf import NetCDFReference, Reader
from kovra.mpi import world

rng = np.random.default_rng(7)
Z = rng.normal(size=(4, 6, 2))       # complex (k, n, two)
ZF = rng.normal(size=(4, 2)).astype(np.float32)
R = rng.normal(size=(4, 6))
I = np.arange(4, dtype=np.int32) - 2
C = np.array([1.5, -0.25])           # a complex number with no other axis
NOT_LAST = rng.normal(size=(2, 4))   # "two" first: an ordinary real array

PARAMETERS = {
    "p_float": "3.5", "p_none": "None", "p_pi": "np.pi", "p_word": "abc", "p_blank": "1 2",
    "p_list": "[1, 2.5, 'x', (True, None)]", "p_quoted": "'text'", "p_nan": "[1.0, nan]",
    "p_div": "1/0", "p_call": "__import__('os').system('echo pwned')", "p_attr": "np.__class__",
}


def write_netcdf4(path):
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        for name, text in PARAMETERS.items():
            ds.setncattr(name, text)
        ds.p_ints = np.array([2, 3], np.int32)
        ds.p_real = 0.5
        for name, size in [("k", 4), ("n", 6), ("two", 2)]:
            ds.createDimension(name, size)
        for name, dims, data in _variables():
            ds.createVariable(name, data.dtype, dims)[...] = data


def write_scipy(path):
    with netcdf_file(path, "w") as f:
        for name, text in PARAMETERS.items():
            setattr(f, name, text.encode())
        f.p_ints = np.array([2, 3], np.int32)
        f.p_real = 0.5
        for name, size in [("k", 4), ("n", 6), ("two", 2)]:
            f.createDimension(name, size)
        for name, dims, data in _variables():
            f.createVariable(name, data.dtype, dims)[...] = data


def _variables():
    return [("z", ("k", "n", "two"), Z), ("zf", ("k", "two"), ZF), ("r", ("k", "n"), R), ("i", ("k",), I),
            ("s", (), np.array(7.25)), ("c", ("two",), C), ("not_last", ("two", "k"), NOT_LAST)]


@pytest.fixture(params=[write_netcdf4, write_scipy], ids=["netCDF4", "scipy"])
def path(request, tmp_path):
    p = tmp_path / "data.nc"
    request.param(p)
    return p


@pytest.fixture
def reader(path):
    r = Reader(path, world)
    yield r
    r.close()


def test_dimensions_and_real_arrays(reader):
    assert [reader.dimension(d) for d in ("k", "n", "two")] == [4, 6, 2]
    assert reader.has_array("r") and not reader.has_array("absent")
    assert np.array_equal(reader.get("r"), R)
    assert reader.get("r", 1, 2) == R[1, 2]
    assert np.array_equal(reader.get("r", -1), R[-1])
    assert np.array_equal(reader.get("r", slice(1, 3), np.int64(4)), R[1:3, 4])
    assert reader.get("i").dtype == np.int32 and np.array_equal(reader.get("i"), I)
    assert np.array_equal(reader.get("not_last"), NOT_LAST)
    assert reader.get("s") == 7.25 and reader.get("s", 3) == 7.25


def test_complex_arrays(reader):
    z = Z[..., 0] + 1j * Z[..., 1]
    whole = reader.get("z")
    assert whole.dtype == np.complex128 and np.array_equal(whole, z)
    assert np.array_equal(reader.get("z", 1), z[1]) and reader.get("z", 1).shape == (6,)
    assert reader.get("z", 1, 2) == z[1, 2] and reader.get("z", 1, 2).shape == ()
    assert reader.get("z") is not whole
    zf = reader.get("zf")
    assert zf.dtype == np.complex128 and np.array_equal(zf, ZF[:, 0] + 1j * ZF[:, 1].astype(float))
    c = reader.get("c")
    assert isinstance(c, np.ndarray) and c.shape == () and c == 1.5 - 0.25j


def test_references(reader):
    z = Z[..., 0] + 1j * Z[..., 1]
    ref = reader.get_reference("z", (1,))
    assert isinstance(ref, NetCDFReference) and ref.cmplx
    assert ref.shape == (6,) and len(ref) == 6 and ref.indices == (1,)
    assert np.array_equal(ref[:], reader.get("z", 1))
    assert ref[2].shape == () and ref[2] == z[1, 2]
    assert np.array_equal(ref[1:5:2], z[1, 1:5:2])
    whole = reader.get_reference("r", ())
    assert len(whole) == 4 and not whole.cmplx and whole[1, 2] == R[1, 2]
    assert np.array_equal(whole[:], R)
    point = reader.get_reference("z", (1, 2))
    assert point.shape == () and point[()] == z[1, 2]
    with pytest.raises(IndexError):
        len(point)
    assert reader.get_reference("not_last", ()).shape == (2, 4)


class RecordingVariable:
    """A variable object that records what is read of it."""

    shape = (3, 5, 2)
    dimensions = ("a", "b", "two")

    def __init__(self):
        self.reads = []

    def __getitem__(self, index):
        self.reads.append(index)
        return np.ones((5, 2))[index[1:]] if len(index) > 1 else np.ones((5, 2))


def test_a_reference_reads_only_when_indexed_and_passes_every_index_form():
    var = RecordingVariable()
    ref = NetCDFReference(var, (2,))
    assert ref.shape == (5,) and len(ref) == 5 and var.reads == []
    ref[1:4:2]
    ref[1, ...]
    assert var.reads == [(2, slice(1, 4, 2)), (2, 1, Ellipsis)]


@pytest.mark.parametrize("name, value", [
    ("p_float", 3.5), ("p_none", None), ("p_pi", math.pi), ("p_word", "abc"), ("p_blank", "1 2"),
    ("p_list", [1, 2.5, "x", (True, None)]), ("p_quoted", "text"), ("p_ints", 2), ("p_real", 0.5),
    # Stored text is parsed, never run: what is not a literal comes back as text.
    ("p_div", "1/0"), ("p_call", "__import__('os').system('echo pwned')"), ("p_attr", "np.__class__"),
])
def test_parameters(reader, capfd, name, value):
    assert reader[name] == value  # a text never equals the value it spells
    assert reader[name] == value  # every lookup evaluates again
    assert "pwned" not in capfd.readouterr().out


def test_a_decimal_integer_beyond_4300_digits_is_refused_naming_it(tmp_path):
    path = tmp_path / "long.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as ds:
        ds.setncattr("n", "9" * 4301)
    r = Reader(path, world)
    with pytest.raises(ValueError, match=f"{str(path)!r}, attribute 'n': a decimal integer of 4301 digits"):
        r["n"]
    r.close()


def test_nan_parameter(reader):
    first, second = reader["p_nan"]
    assert first == 1.0 and math.isnan(second)


def test_lists_are_new_objects_each_time(reader):
    assert reader["p_list"] is not reader["p_list"]


def test_interface_errors(reader, path):
    with pytest.raises(KeyError, match="data.nc"):
        reader.get("absent")
    with pytest.raises(KeyError, match="absent"):
        reader.get_reference("absent", ())
    with pytest.raises(KeyError, match="data.nc"):
        reader.dimension("absent")
    with pytest.raises(AttributeError, match="absent"):
        reader["absent"]
    with pytest.raises(TypeError):
        Reader(path)
    with pytest.raises(TypeError):
        Reader(path, world, 1)
    with pytest.raises(TypeError):
        reader.get("r", broadcast=True)
    with pytest.raises(TypeError):
        reader.get_reference("r", (1,), 4)
    with pytest.raises(IndexError):
        reader.get_reference("s", ())
    with pytest.raises(TypeError):
        reader.get_reference("r", 1)
    listed = reader.get_reference("r", [1])
    with pytest.raises(TypeError):
        listed[0]


def test_keywords_and_close(path):
    reader = Reader(filename=path, comm=None)
    kept = reader.get(name="r")
    reader.close()
    assert np.array_equal(kept, R)  # arrays read are the caller's own
    with pytest.raises(ValueError, match="closed"):
        reader.get("r")
    reader.close()


def test_bad_files(tmp_path):
    good = tmp_path / "good.nc"
    write_netcdf4(good)
    cut = tmp_path / "cut.nc"
    cut.write_bytes(good.read_bytes()[:-100])
    with pytest.raises(OSError, match="cut.nc.*truncated"):
        Reader(cut, world)
    junk = tmp_path / "junk.nc"
    junk.write_text("not a NetCDF file\n" * 10)
    with pytest.raises(OSError, match="junk.nc"):
        Reader(junk, world)
    with pytest.raises(FileNotFoundError, match="missing.nc"):
        Reader(tmp_path / "missing.nc", world)


def test_hdf5_files_are_read_too(tmp_path):
    path = tmp_path / "h5.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
        ds.p = "[1, 2]"
        ds.createDimension("k", 4)
        ds.createDimension("two", 2)
        ds.createVariable("zf", "f4", ("k", "two"))[:] = ZF
    reader = Reader(path, world)
    assert reader["p"] == [1, 2]
    assert np.array_equal(reader.get("zf", 3), ZF[3, 0] + 1j * np.float64(ZF[3, 1]))
    reader.close()
