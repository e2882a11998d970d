"""The NetCDF file object under the data-file modules: classic-format checks, writing by rename."""
import gc
import os
import struct
import subprocess
import sys

import netCDF4
import numpy as np
import pytest
from scipy.io import netcdf_file

from child import run_child
from kovra.dft.io._netcdf_file import NetCDFFile


def _name(text):
    data = text.encode()
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def handmade_classic_file():
    """CDF-1 bytes: dimension n = 2, global text attribute title = "abc", double v(n) = [1.5, -2]."""
    header = b"CDF\x01" + struct.pack(">I", 0)
    header += struct.pack(">II", 0x0A, 1) + _name("n") + struct.pack(">I", 2)
    header += struct.pack(">II", 0x0C, 1) + _name("title") + struct.pack(">II", 2, 3) + b"abc\0"
    var = struct.pack(">II", 0x0B, 1) + _name("v") + struct.pack(">II", 1, 0) + struct.pack(">II", 0, 0)
    var += struct.pack(">II", 6, 16)
    begin = len(header) + len(var) + 4
    return header + var + struct.pack(">I", begin) + struct.pack(">2d", 1.5, -2.0)


def test_handmade_bytes(tmp_path):
    path = tmp_path / "hand.nc"
    path.write_bytes(handmade_classic_file())
    nc = NetCDFFile(path)
    assert nc.title == "abc" and nc.dimensions == {"n": 2}
    v = nc.variables["v"]
    assert v.dimensions == ("n",) and v.shape == (2,)
    assert list(v[:]) == [1.5, -2.0] and v[1] == -2.0
    nc.close()
    path.write_bytes(handmade_classic_file()[:-1])
    with pytest.raises(OSError, match=r"hand\.nc.*truncated"):
        NetCDFFile(path)



# Counts of a handmade header (dimensions at byte 12, global attributes at 32, variables
# at 64) set far beyond the file; the C library crashes on some such counts when it opens
# the file itself, so the header must be refused first.
@pytest.mark.parametrize("offset, count", [(12, 0x7FFFFFFF), (12, 0x9F000004), (32, 0x80000000),
                                           (64, 0xB2000001)])
def test_absurd_header_counts_are_refused_before_the_library_opens(tmp_path, offset, count):
    data = bytearray(handmade_classic_file())
    data[offset:offset + 4] = struct.pack(">I", count)
    path = tmp_path / "counts.nc"
    path.write_bytes(bytes(data))
    with pytest.raises(OSError, match=r"counts\.nc.*malformed"):
        NetCDFFile(path)

def netcdf4_file(path, fmt, nrec_vars):
    with netCDF4.Dataset(path, "w", format=fmt) as ds:
        ds.createDimension("t", None)
        ds.createDimension("n", 3)
        ds.title = "records"
        ds.createVariable("fixed", "i2", ("n",))[:] = [1, 2, 3]
        ds.createVariable("scalar", "f8", ())[...] = 2.5
        if nrec_vars > 1:
            ds.createVariable("rec_b", "i1", ("t", "n"))[:] = np.arange(15).reshape(5, 3)
        ds.createVariable("rec_d", "f8", ("t",))[:] = np.arange(5.0)


def scipy_file(path, version, nrec_vars):
    with netcdf_file(path, "w", version=version) as f:
        f.title = b"records"
        f.createDimension("t", None)
        f.createDimension("n", 3)
        f.createVariable("fixed", "h", ("n",))[:] = [1, 2, 3]
        # (no scalar: scipy places its data among the records when a file has both)
        if nrec_vars > 1:
            f.createVariable("rec_b", "b", ("t", "n"))[:] = np.arange(15).reshape(5, 3)
        f.createVariable("rec_d", "d", ("t",))[:] = np.arange(5.0)


@pytest.mark.parametrize("nrec_vars", [1, 2])
@pytest.mark.parametrize("write", [
    lambda p, n: netcdf4_file(p, "NETCDF3_CLASSIC", n),
    lambda p, n: netcdf4_file(p, "NETCDF3_64BIT_OFFSET", n),
    lambda p, n: netcdf4_file(p, "NETCDF3_64BIT_DATA", n),
    lambda p, n: scipy_file(p, 1, n),
    lambda p, n: scipy_file(p, 2, n),
], ids=["classic", "64bit-offset", "cdf5", "scipy-v1", "scipy-v2"])
def test_size_check_accepts_whole_files_and_refuses_cut_ones(tmp_path, write, nrec_vars):
    path = tmp_path / "f.nc"
    write(path, nrec_vars)
    nc = NetCDFFile(path)
    assert nc.title == "records" and nc.dimensions["t"] == 5
    assert list(nc.variables["rec_d"][:]) == [0, 1, 2, 3, 4]
    assert list(nc.variables["fixed"][:]) == [1, 2, 3]
    if "scalar" in nc.variables:
        assert nc.variables["scalar"].getValue() == 2.5
    if nrec_vars > 1:
        assert nc.variables["rec_b"][4].tolist() == [12, 13, 14]
    nc.close()
    data = path.read_bytes()
    path.write_bytes(data[:-4])  # at most 3 bytes of padding end a file: this cuts data
    with pytest.raises(OSError, match="truncated"):
        NetCDFFile(path)
    path.write_bytes(data[:40])
    with pytest.raises(OSError):
        NetCDFFile(path)


def test_no_records_and_hdf5_files_open(tmp_path):
    netcdf4_path = tmp_path / "h5.nc"
    with netCDF4.Dataset(netcdf4_path, "w", format="NETCDF4") as ds:
        ds.createDimension("n", 2)
        ds.createVariable("v", "f8", ("n",))[:] = [1.0, 2.0]
    empty = tmp_path / "empty.nc"
    with netCDF4.Dataset(empty, "w", format="NETCDF3_CLASSIC") as ds:
        ds.createDimension("t", None)
        ds.createVariable("r", "f8", ("t",))
    assert list(NetCDFFile(netcdf4_path).variables["v"][:]) == [1.0, 2.0]
    assert NetCDFFile(empty).variables["r"].shape == (0,)


@pytest.mark.parametrize("first", ["h5py", "netCDF4"])
def test_h5py_and_netcdf4_share_a_process_and_agree_on_netcdf4_files(tmp_path, first):
    # The layout check opens HDF5 files with h5py in the process where netCDF4 opens them
    # next; each wheel brings its own HDF5 library. In either import order, both read the
    # values of a compressed, chunked file of groups that netCDF4 wrote, and the check
    # finds nothing to refuse in it.
    code = f"""
import importlib, sys
importlib.import_module({first!r})
import h5py, netCDF4, numpy as np
from kovra.dft.io._netcdf_file import NetCDFFile, _hdf5_refusal
values = np.arange(24.0).reshape(2, 3, 4)
with netCDF4.Dataset(sys.argv[1], "w", format="NETCDF4") as ds:
    ds.title = "both"
    for name, n in [("t", None), ("k", 3), ("n", 4)]:
        ds.createDimension(name, n)
    ds.createVariable("v", "f8", ("t", "k", "n"), zlib=True, shuffle=True, fletcher32=True)[:] = values
    ds.createGroup("g").createGroup("h").createVariable("w", "i4", ("k",))[:] = [1, 2, 3]
with h5py.File(sys.argv[1], "r") as f:
    assert np.array_equal(f["v"][...], values) and list(f["g/h/w"][...]) == [1, 2, 3]
assert _hdf5_refusal(sys.argv[1]) is None
nc = NetCDFFile(sys.argv[1])
assert np.array_equal(nc.variables["v"][:], values) and nc.title == "both"
nc.close()
print("agree", h5py.version.hdf5_version, netCDF4.__hdf5libversion__)
"""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", KOVRA_NO_MPI="1")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "both.nc")], capture_output=True, text=True,
                         timeout=120, env=env)
    assert out.stdout.startswith("agree"), out.stdout + out.stderr


def test_attributes_as_the_reader_expects(tmp_path):
    path = tmp_path / "a.nc"
    with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
        ds.text = "3.5"
        ds.one = np.int32(2)
        ds.two = np.array([2.0, 3.0])
        ds.createDimension("n", 1)
        v = ds.createVariable("v", "f8", ("n",))
        v.units = "eV"
    nc = NetCDFFile(path)
    assert nc.text == "3.5" and isinstance(nc.text, str)
    assert list(nc.one) == [2] and list(nc.two) == [2.0, 3.0]
    assert nc.variables["v"].units == "eV"
    with pytest.raises(AttributeError, match=r"a\.nc.*missing"):
        nc.missing
    with pytest.raises(KeyError, match=r"a\.nc"):
        nc.variables["w"]
    with pytest.raises(OSError, match="reading only"):
        nc.title = "x"
    nc.close()
    nc.close()
    with pytest.raises(ValueError, match="closed"):
        nc.variables["v"][:]


# --- writing ---------------------------------------------------------------------------

def test_written_file_appears_at_close(tmp_path):
    path = tmp_path / "w.nc"
    nc = NetCDFFile(path, "w")
    nc.createDimension("n", 2)
    nc.createVariable("v", "d", ("n",))[:] = [1.0, 2.0]
    (part,) = os.listdir(tmp_path)
    assert part.startswith(".w.nc.") and not path.exists()
    nc.close()
    assert os.listdir(tmp_path) == ["w.nc"]
    with netCDF4.Dataset(path) as ds:
        assert ds.data_model == "NETCDF3_CLASSIC" and list(ds["v"][:]) == [1.0, 2.0]


def test_unfinished_files_leave_nothing(tmp_path):
    (tmp_path / "kept.nc").write_bytes(b"earlier")
    with pytest.raises(RuntimeError):
        with NetCDFFile(tmp_path / "kept.nc", "w") as nc:
            nc.createDimension("n", 2)
            raise RuntimeError("interrupted")
    nc = NetCDFFile(tmp_path / "dropped.nc", "w")
    del nc
    gc.collect()
    assert os.listdir(tmp_path) == ["kept.nc"]
    assert (tmp_path / "kept.nc").read_bytes() == b"earlier"


def test_writer_refuses_what_classic_files_cannot_hold(tmp_path):
    nc = NetCDFFile(tmp_path / "r.nc", "w")
    nc.createDimension("n", 2)
    with pytest.raises(TypeError, match="int64"):
        nc.createVariable("v", "l", ())
    with pytest.raises(OverflowError):
        nc.big = 2**40
    with pytest.raises(KeyError, match="m"):
        nc.createVariable("w", "d", ("m",))
    nc.count = 2**31 - 1
    nc.close()
    assert NetCDFFile(tmp_path / "r.nc").count[0] == 2**31 - 1
    with pytest.raises(ValueError, match="mode"):
        NetCDFFile(tmp_path / "r.nc", "a")


def test_threads_reading_files_at_once_each_get_their_own_values(tmp_path):
    # NetCDFFile read from several threads crashed the interpreter, called sound files
    # damaged or gave one file's values for another's (the NetCDF and HDF5 libraries
    # are not safe under threads). Eight threads read 100 files each, of the classic and
    # the HDF5 format, each file's values its own; three runs, in a child interpreter (a
    # crash ends it, not the tests).
    out = run_child(f"""
        import os, random
        import netCDF4
        import numpy as np
        from kovra.dft.io import _hdf5_checker
        from kovra.dft.io._netcdf_file import NetCDFFile
        from threads import run_threads

        _hdf5_checker._HDF5_SETTLED_SECONDS = -1.0  # (files of a moment ago are kept as passed)
        directory = {str(tmp_path)!r}
        paths = []
        for i in range(100):
            path = os.path.join(directory, f"{{i}}.nc")
            with netCDF4.Dataset(path, "w", format="NETCDF4" if i % 2 else "NETCDF3_64BIT_OFFSET") as ds:
                ds.label = f"file {{i}}"
                ds.createDimension("n", 200 + i)
                ds.createVariable("v", "f8", ("n",))[:] = i + np.arange(200 + i) / 1000
            paths.append(path)

        def read_all(seed):
            order = list(range(100))
            random.Random(seed).shuffle(order)
            for i in order:
                nc = NetCDFFile(paths[i])
                try:
                    values, label = nc.variables["v"][:], nc.label
                    shape = nc.variables["v"].shape
                finally:
                    nc.close()
                if label != f"file {{i}}" or shape != (200 + i,) or not np.array_equal(values, i + np.arange(200 + i) / 1000):
                    raise AssertionError(f"{{paths[i]}} read as {{label!r}} of shape {{shape}}")

        for run in range(3):
            failures = run_threads(read_all)
            print(run, "; ".join(f"{{type(e).__name__}}: {{e}}" for e in failures[:3]) or "right")
    """, tmp_path, timeout=600)
    assert out.splitlines() == ["0 right", "1 right", "2 right"], out
