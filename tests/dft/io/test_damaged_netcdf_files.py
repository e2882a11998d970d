"""Crafted NetCDF files: record counts beyond the file, files that loop the HDF5 library,
malformed names, variables beyond memory, HDF5 files that reach beyond their own bytes,
and the check of an HDF5 file, which runs the package's code only, with the modules the
reading process found, on the file that is read, once while it is unchanged, within
bounds, and says when it was ended from outside.
"""
import os
import signal
import struct
import subprocess
import sys
import threading
import zlib
from pathlib import Path

import netCDF4
import numpy as np
import pytest

from damaged import MIB, ONE_BUCKET, ChildReader, read_in_children, refused, write_netcdf
from kovra.dft.io import _hdf5_checker, _netcdf_file
from kovra.dft.io._netcdf_file import NetCDFFile


# --- the faults found by hand, each with a small fixture -----------------------------------


def with_record_count(data, fmt, count):
    width = 8 if fmt == "NETCDF3_64BIT_DATA" else 4
    return data[:4] + count.to_bytes(width, "big") + data[4 + width:]


@pytest.mark.parametrize("fmt, count, words", [
    ("NETCDF3_64BIT_DATA", 2**64 - 1, ["streaming"]),     # the library raises SystemError on it
    ("NETCDF3_64BIT_OFFSET", 2**32 - 1, ["streaming"]),   # the library would allocate 96 GiB
    ("CLASSIC", 2**32 - 1, ["streaming"]),
    ("NETCDF3_64BIT_OFFSET", 2**32 - 2, ["truncated"]),
    ("NETCDF3_64BIT_DATA", 2**40, ["truncated"]),
    ("NETCDF3_64BIT_DATA", 2**63, ["record count"]),
])
def test_record_count_beyond_the_file_is_refused(intact, tmp_path, child, fmt, count, words):
    path = tmp_path / "records.nc"
    path.write_bytes(with_record_count(intact[fmt].read_bytes(), fmt, count))
    refused(child.read("netcdf", path), path, "builtins.OSError", *words)


def global_heap_objects(data):
    """(offset, index) of the objects of the first HDF5 global heap collection."""
    at = data.find(b"GCOL")
    size = struct.unpack_from("<Q", data, at + 8)[0]
    objects, p = [], at + 16
    while p + 16 <= at + size:
        index, length = struct.unpack_from("<H", data, p)[0], struct.unpack_from("<Q", data, p + 8)[0]
        objects.append((p, index))
        if index == 0:
            break
        p += 16 + -(-length // 8) * 8
    return objects


def looping_copy(intact, path):
    """A copy of the intact NetCDF-4 file at `path` in which an object of the global heap
    is renumbered 0 (the free space): the HDF5 library goes round one loop for ever while
    it opens the file."""
    data = bytearray(intact["NETCDF4"].read_bytes())
    at = global_heap_objects(data)[-2][0]
    data[at:at + 2] = b"\0\0"
    path.write_bytes(bytes(data))
    return path


def test_hdf5_file_that_loops_the_library_is_refused(intact, tmp_path, child):
    path = looping_copy(intact, tmp_path / "heap.nc")
    outcome = child.read("netcdf", path)
    assert outcome.get("error") in ("builtins.OSError", "builtins.RuntimeError"), outcome
    assert "heap.nc" in outcome["message"] and "damaged" in outcome["message"]


@pytest.mark.parametrize("old, new, words", [
    (b"energy", b"\xffnergy", ["not UTF-8"]),
    # netCDF4 keeps one of two dimensions of a name and trips over a variable of the other
    (b"\x00\x00\x00\x01k\x00\x00\x00", b"\x00\x00\x00\x01n\x00\x00\x00", ["two dimensions named 'n'"]),
], ids=["not-utf8", "twice"])
def test_malformed_names_are_refused(intact, tmp_path, child, old, new, words):
    data = intact["CLASSIC"].read_bytes()
    assert data.count(old) == 1
    path = tmp_path / "names.nc"
    path.write_bytes(data.replace(old, new))
    refused(child.read("netcdf", path), path, "builtins.OSError", *words)


# --- NetCDF variables beyond memory ---------------------------------------------------------

def netcdf_of(path, fmt, shape, fill=None):
    """A file with one float64 variable 'v' of `shape`: never written (chunked in HDF5,
    without fill values in the classic formats), or `fill` written in rows."""
    nc = netCDF4.Dataset(path, "w", format=fmt)
    if fill is None:
        nc.set_fill_off()
    for k, n in enumerate(shape):
        nc.createDimension(f"d{k}", n)
    chunks = {"chunksizes": (1000,) * len(shape)} if fmt == "NETCDF4" and fill is None else {}
    v = nc.createVariable("v", "f8", tuple(f"d{k}" for k in range(len(shape))), **chunks)
    if fill is not None:
        for i in range(0, shape[0], 512):
            v[i:i + 512] = fill
    nc.close()
    return path


@pytest.mark.parametrize("fmt", ["NETCDF4", "NETCDF3_64BIT_OFFSET"])
def test_netcdf_variable_beyond_memory_is_a_memory_error_before_it_is_read(tmp_path, child, fmt):
    # 100,000 x 100,000 doubles: an HDF5 file of a few kilobytes (its chunks never
    # written), a classic one of 80 GB of holes. Both asked numpy for 74.5 GiB.
    path = tmp_path / "huge.nc"
    netcdf_of(path, fmt, (100_000, 100_000))
    if fmt != "NETCDF4":
        with open(path, "r+b") as f:
            f.truncate(max(path.stat().st_size, 8 * 10**10 + 4096))
        if path.stat().st_blocks * 512 > 1 << 20:
            path.unlink()
            pytest.skip("the file system here does not keep holes")
    assert path.stat().st_blocks * 512 < 1 << 20
    refused(child.read("netcdf", path), path, "builtins.MemoryError", "variable 'v' of shape (100000, 100000)",
            "needs about 160 GB, more than the")


@pytest.mark.parametrize("fmt", ["NETCDF4", "CLASSIC"])
def test_sound_netcdf_variable_too_large_for_the_process_is_a_memory_error(tmp_path, fmt):
    # 64 MiB of doubles, read by a process that may map 96 MiB beyond its modules: not
    # "damaged", but memory; with 256 MiB it reads.
    path = tmp_path / "sound.nc"
    if fmt == "CLASSIC":
        nc = NetCDFFile(path, "w")
        nc.createDimension("d0", 8192)
        nc.createDimension("d1", 1024)
        v = nc.createVariable("v", "d", ("d0", "d1"))
        for i in range(0, 8192, 512):
            v[i:i + 512] = 1.0
        nc.close()
    else:
        netcdf_of(path, fmt, (8192, 1024), fill=1.0)
    tight, ample = read_in_children([("netcdf", path)], workers=1, extra=96 * MIB)[0], \
        read_in_children([("netcdf", path)], workers=1, extra=256 * MIB)[0]
    refused(tight, path, "builtins.MemoryError", "variable 'v'", "reading all of it needs about 0.134 GB",
            "of memory this process may use")
    assert ample == {"ok": True}


def _hdf5_cases(tmp_path):
    """{name: (writer of an HDF5 file at a path, the words of its refusal)}: each holds,
    or leads to, what lies outside its own bytes."""
    import h5py
    from h5py import h5d, h5f, h5p, h5s, h5t

    secret = tmp_path / "secret"
    secret.write_bytes(b"another file's bytes" * 4)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with h5py.File(tmp_path / "other.h5", "w") as other:
        other["y"] = np.frombuffer(b"another file's bytes", "u1")

    def external(path, target=secret):
        with h5py.File(path, "w") as f:
            f.create_dataset("x", shape=(16,), dtype="u1", external=[(str(target), 0, 16)])

    def link(path):
        with h5py.File(path, "w") as f:
            f["x"] = np.arange(3.0)
            f["y"] = h5py.ExternalLink(str(tmp_path / "other.h5"), "/y")

    def virtual(path):
        layout = h5py.VirtualLayout(shape=(16,), dtype="u1")
        layout[:] = h5py.VirtualSource(str(tmp_path / "other.h5"), "y", shape=(16,))
        with h5py.File(path, "w") as f:
            f.create_virtual_dataset("x", layout)

    def soft(path):
        with h5py.File(path, "w") as f:
            f["x"] = np.arange(3.0)
            f["s"] = h5py.SoftLink("/x")

    def deflate_twice(path):
        # One chunk of 1 GiB of zeros, deflated twice: 5 kB.
        fid = h5f.create(str(path).encode())
        plist = h5p.create(h5p.DATASET_CREATE)
        plist.set_chunk((1 << 30,))
        plist.set_deflate(9)
        plist.set_deflate(9)
        dataset = h5d.create(fid, b"x", h5t.NATIVE_UINT8, h5s.create_simple((1 << 30,)), dcpl=plist)
        chunk = zlib.compressobj(9)
        once = b"".join(chunk.compress(bytes(1 << 24)) for _ in range(64)) + chunk.flush()
        dataset.write_direct_chunk((0,), zlib.compress(once, 9))
        dataset.close()
        fid.close()

    def scaled(path):
        with h5py.File(path, "w") as f:
            f.create_dataset("x", data=np.arange(100), scaleoffset=0)

    def wide_chunk(path):
        # Three values in one deflated chunk of 256 MiB (270 kB): reading them costs the
        # library 513 MB.
        with h5py.File(path, "w") as f:
            f.create_dataset("v", shape=(3,), maxshape=(None,), dtype="f8", chunks=(1 << 25,), compression="gzip")
            chunk = zlib.compressobj(1)
            data = chunk.compress(np.array([1.0, 2.0, 3.0]).tobytes() + bytes((1 << 20) - 24))
            data += b"".join(chunk.compress(bytes(1 << 20)) for _ in range(255)) + chunk.flush()
            f["v"].id.write_direct_chunk((0,), data)

    def deep(path):
        with netCDF4.Dataset(path, "w") as ds:
            group = ds
            for _ in range(1200):
                group = group.createGroup("g")

    return {
        "external storage": (external, "keeps its values in external files"),
        "external storage of a FIFO": (lambda path: external(path, fifo), "keeps its values in external files"),
        "external link": (link, "leads to another file"),
        "virtual dataset": (virtual, "is virtual"),
        "soft link": (soft, "is a soft link"),
        "deflate twice": (deflate_twice, "passes through one filter twice"),
        "filter not written": (scaled, "passes through the scale-offset filter (HDF5 filter 6)"),
        "chunk wider than its variable": (wide_chunk, "holds 24 bytes in chunks of 268435456 bytes"),
        "groups 1200 deep": (deep, "nest more than 32 deep"),
    }


# The time an HDF5 file's read may take: the reader checks each file in a child of its own,
# which loads h5py (0.3 s at rest, seconds on a machine busy with other tests). The faults
# these reads meet are hangs and expansions beyond the memory the child may map.
HDF5_SECONDS = 10


def test_hdf5_files_reaching_beyond_themselves_are_refused_before_they_are_read(tmp_path):
    # Read as they stand, external storage, external links and virtual datasets give
    # another file's bytes (any file the user can read), external storage naming a FIFO
    # hangs, two deflate filters inflate 1 GiB from 5 kB, 1,200 nested groups exhaust the
    # recursion and a chunk wider than its variable costs 513 MB for 24 bytes. Each is
    # refused naming the file, within HDF5_SECONDS, in a process that may map 256 MiB
    # beyond its modules (1 GiB inflated cannot fit there).
    cases = _hdf5_cases(tmp_path)
    jobs = []
    for k, (write, _) in enumerate(cases.values()):
        path = tmp_path / f"case{k}.nc"
        write(path)
        jobs.append(("netcdf", path))
    outcomes = read_in_children(jobs, extra=256 * MIB, seconds=HDF5_SECONDS)
    for (_, path), (name, (_, words)), outcome in zip(jobs, cases.items(), outcomes):
        assert outcome.get("error") == "builtins.OSError" and path.name in outcome["message"], (name, outcome)
        assert words in outcome["message"] and "another file's bytes" not in outcome["message"], (name, outcome)


def test_netcdf_values_the_package_never_writes_are_refused_naming_the_file(tmp_path):
    # A variable of variable-length strings is refused naming it, an attribute of integer
    # keys of one bucket reads within 2 s, and attribute texts of sums share one bound
    # for the file.
    path = tmp_path / "strings.nc"
    with netCDF4.Dataset(path, "w") as ds:
        ds.createDimension("n", 2)
        ds.createVariable("s", str, ("n",))[:] = np.array(["a", "bc"], dtype=object)
    keys, sums = tmp_path / "keys.nc", tmp_path / "sums.nc"
    for target, attributes in [(keys, {"table": ONE_BUCKET}), (sums, {f"p{k}": "1+" * 30_000 + "1" for k in range(60)})]:
        with netCDF4.Dataset(target, "w", format="NETCDF3_64BIT_OFFSET") as ds:
            ds.setncatts(attributes)
    strings = read_in_children([("netcdf", path)], workers=1, extra=256 * MIB, seconds=HDF5_SECONDS)[0]
    table, many = read_in_children([("netcdf", keys), ("netcdf", sums)], workers=1, extra=256 * MIB, seconds=2)
    refused(strings, path, "builtins.TypeError", "variable 's' holds variable-length values")
    assert table == {"ok": True}, table
    refused(many, sums, "builtins.ValueError", "that need Python's parser", "attribute 'p")


def test_sound_compressed_variable_at_the_edge_of_memory_is_never_called_damaged(tmp_path):
    # 80 MB of doubles in compressed chunks of 8 MiB (0.5 MB of file): a process that may
    # map two to three times that got "the file is damaged" from the HDF5 library's
    # failure to get its chunk cache, or numpy's bare "Unable to allocate". Each read is
    # whole or a MemoryError naming the file.
    path = tmp_path / "edge.nc"
    chunk, n = 1 << 20, 10_000_000
    with netCDF4.Dataset(path, "w", format="NETCDF4") as ds:
        ds.createDimension("n", n)
        ds.createVariable("v", "f8", ("n",), zlib=True, chunksizes=(chunk,))
    import h5py
    ones = zlib.compress(np.ones(chunk).tobytes(), 1)
    with h5py.File(path, "r+") as f:
        for i in range(0, n, chunk):
            f["v"].id.write_direct_chunk((i,), ones)
    outcomes = [read_in_children([("netcdf", path)], workers=1, extra=mb * MIB, seconds=30)[0]
                for mb in (160, 200, 240, 280, 400)]
    for outcome in outcomes:
        if outcome != {"ok": True}:
            refused(outcome, path, "builtins.MemoryError", "of memory this process may use")
    assert outcomes[-1] == {"ok": True} and outcomes[0] != {"ok": True}


# --- HDF5 files: the check runs the package's code only, on the file that is read, once per
# file while it is unchanged, within bounds, with the modules the reading process found ---------

# Modules that the checker imports (and sitecustomize, which an interpreter imports when it
# starts).
PLANTED = ["secrets", "runpy", "resource", "h5py", "netCDF4", "numpy", "sitecustomize"]


def test_the_check_runs_no_module_planted_in_the_working_directory_or_the_path(tmp_path):
    # The checker runs isolated: a child started as `python -c` would put the working
    # directory first on its import path and run a secrets.py there at every read of an
    # HDF5 file, the read still returning the right values. Here modules of the names the
    # checker imports lie in the working directory and in PYTHONPATH, each leaving a mark
    # when it runs; the reading process has taken both off its own path (its modules are
    # loaded), then put the working directory first again, as `python -m` does: the
    # checker, which takes the reading process's path, leaves it out.
    planted = tmp_path / "planted"
    planted.mkdir()
    for directory in (tmp_path, planted):
        for name in PLANTED[:-1] if directory == planted else PLANTED:
            (directory / f"{name}.py").write_text(f"open({str(directory / ('ran-' + name))!r}, 'w').close()\n")
    write_netcdf(tmp_path / "data.nc", "NETCDF4")
    code = f"""
import os, sys
sys.path[:] = [p for p in sys.path if p not in ("", {str(planted)!r})]
import h5py
from kovra.dft.io.netcdf import Reader
from kovra.mpi import world
sys.path.insert(0, os.getcwd())
print(Reader("data.nc", world).get("i").tolist())
"""
    env = dict(os.environ, PYTHONPATH=str(planted), OPENBLAS_NUM_THREADS="1", KOVRA_NO_MPI="1")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.stdout == "[1, 2, 3]\n", out.stderr
    assert not sorted(path.name for path in tmp_path.rglob("ran-*"))


def _site_packages():
    import numpy
    return os.path.dirname(os.path.dirname(numpy.__file__))


@pytest.mark.parametrize("where", ["PYTHONPATH", "user site"])
def test_a_sound_file_reads_with_netcdf4_and_h5py_where_the_reader_found_them(tmp_path, where):
    # netCDF4 and h5py installed through PYTHONPATH (an environment module of a cluster)
    # or in the user's site directory (pip install --user): an isolated checker found
    # neither and refused every NetCDF-4 file ("its layout could not be checked ... No
    # module named 'netCDF4'"). Here the interpreter the virtual environment was made from
    # reads, with this environment's modules reaching it one way or the other.
    base = getattr(sys, "_base_executable", None)
    if not base or sys.prefix == sys.base_prefix:
        pytest.skip("needs the interpreter a virtual environment was made from")
    import kovra
    package = os.path.dirname(os.path.dirname(os.path.abspath(kovra.__file__)))
    found = [_site_packages(), package]
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(OPENBLAS_NUM_THREADS="1", KOVRA_NO_MPI="1")
    if where == "PYTHONPATH":
        env["PYTHONPATH"] = os.pathsep.join(found)
    else:
        user = tmp_path / "user"
        env["PYTHONUSERBASE"] = str(user)
        site = subprocess.run([base, "-c", "import site; print(site.getusersitepackages())"], env=env,
                              capture_output=True, text=True, check=True).stdout.strip()
        os.makedirs(site)
        (Path(site) / "modules.pth").write_text("\n".join(found) + "\n")
    write_netcdf(tmp_path / "data.nc", "NETCDF4")
    code = """
import h5py, netCDF4, sys
from kovra.dft.io._netcdf_file import NetCDFFile
assert not netCDF4.__file__.startswith(sys.prefix), netCDF4.__file__
nc = NetCDFFile("data.nc")
print(nc.variables["i"][:].tolist(), nc.label)
nc.close()
"""
    out = subprocess.run([base, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert out.stdout == "[1, 2, 3] intact\n", out.stderr


def _counted_checks(monkeypatch):
    """The files checked by the checker from now on (one entry per check)."""
    probe, started = _hdf5_checker._probe_in_child, []
    monkeypatch.setattr(_hdf5_checker, "_probe_in_child", lambda source: started.append(1) or probe(source))
    return started


def test_a_file_unchanged_since_its_check_is_not_checked_again(tmp_path, monkeypatch):
    # Every open of an HDF5 file started a checking interpreter (some 300 times netCDF4's
    # own open). A file that passed is now passed again while its device, inode, size,
    # modification and change times stay; a file changed within a few seconds of its check
    # is checked at every open (another file could take its inode within one tick of the
    # clock), here a file of a moment ago as if it were older.
    path = write_netcdf(tmp_path / "data.nc", "NETCDF4")
    started = _counted_checks(monkeypatch)
    # (the file is a moment old however slowly the machine runs the first check)
    monkeypatch.setattr(_hdf5_checker, "_HDF5_SETTLED_SECONDS", 3600.0)
    for _ in range(2):
        NetCDFFile(path).close()
    assert len(started) == 2
    monkeypatch.setattr(_hdf5_checker, "_HDF5_SETTLED_SECONDS", -1.0)
    for _ in range(3):
        NetCDFFile(path).close()
    assert len(started) == 3
    os.chmod(path, 0o600)  # the change time moves: checked again
    NetCDFFile(path).close()
    assert len(started) == 4


@pytest.mark.parametrize("sent", [signal.SIGKILL, signal.SIGTERM], ids=lambda s: s.name)
def test_a_checker_killed_from_outside_is_said_and_not_remembered(tmp_path, monkeypatch, sent):
    # A checker killed from outside (SIGKILL, as the out-of-memory killer does) made a
    # sound file "a damaged HDF5 file", refused for the rest of the process. Here the
    # checker is stopped as the file is sent to it, and then sent the signal.
    path = write_netcdf(tmp_path / "data.nc", "NETCDF4")
    send = _hdf5_checker._Checker.send

    def killed_as_it_is_sent(checker, fd, seconds):
        os.kill(checker.process.pid, signal.SIGSTOP)
        sent_fd = send(checker, fd, seconds)
        os.kill(checker.process.pid, sent)
        os.kill(checker.process.pid, signal.SIGCONT)
        return sent_fd

    monkeypatch.setattr(_hdf5_checker._Checker, "send", killed_as_it_is_sent)
    with pytest.raises(OSError) as killed:
        NetCDFFile(path)
    assert str(killed.value) == (
        f"the check of {str(path)!r} was killed by signal {int(sent)} ({sent.name}), which it did not raise itself "
        "(another process, or the system short of memory, ended it): the file is not read now, and is checked "
        "anew at its next open")
    monkeypatch.undo()
    nc = NetCDFFile(path)
    assert nc.variables["i"][:].tolist() == [1, 2, 3]
    nc.close()


def test_a_check_that_did_not_run_is_not_blamed_on_the_file(tmp_path, monkeypatch):
    # A checker stopped (SIGSTOP, a debugger, a starved node) for its time limit called a
    # sound file damaged, for the rest of the process. The limit is the checker's own
    # processor time now: a check that did not run within the wait is said to be so, and
    # the file is checked anew at its next open.
    path = write_netcdf(tmp_path / "data.nc", "NETCDF4")
    monkeypatch.setattr(_hdf5_checker, "_HDF5_WAIT_SECONDS", 2)
    monkeypatch.setattr(_hdf5_checker, "_HDF5_SETTLED_SECONDS", -1.0)
    send = _hdf5_checker._Checker.send

    def stopped_as_it_is_sent(checker, fd, seconds):
        os.kill(checker.process.pid, signal.SIGSTOP)
        return send(checker, fd, seconds)

    monkeypatch.setattr(_hdf5_checker._Checker, "send", stopped_as_it_is_sent)
    with pytest.raises(OSError, match=r"data\.nc' is not read: its check did not finish: the checking process did "
                                      r"not finish it within \d+ s, in which it ran for 0(\.0\d)? s, short of the 60 s of "
                                      r"processor time it may take \(it was stopped, traced, or starved"):
        NetCDFFile(path)
    monkeypatch.setattr(_hdf5_checker._Checker, "send", send)
    nc = NetCDFFile(path)
    assert nc.variables["i"][:].tolist() == [1, 2, 3]
    nc.close()


def test_a_stopped_checker_holds_only_the_read_it_was_checking(tmp_path, monkeypatch):
    # Another thread's read of a sound file waited, silently, the whole wait of a read
    # whose checker was stopped (one checker, held for every check). Here a's checker is
    # stopped as the file is sent to it; b is read meanwhile, and a once the checker goes on.
    a, b = write_netcdf(tmp_path / "a.nc", "NETCDF4"), write_netcdf(tmp_path / "b.nc", "NETCDF4")
    monkeypatch.setattr(_hdf5_checker, "_HDF5_WAIT_SECONDS", 30)  # (what a's read would wait at most)
    send, stopped = _hdf5_checker._Checker.send, []
    arrived = threading.Event()

    def stopped_for_a(checker, fd, seconds):
        if os.fstat(fd).st_ino == os.stat(a).st_ino:
            os.kill(checker.process.pid, signal.SIGSTOP)
            stopped.append(checker.process.pid)
            arrived.set()
        return send(checker, fd, seconds)

    def values(path):
        nc = NetCDFFile(path)
        try:
            return nc.variables["i"][:].tolist()
        finally:
            nc.close()

    monkeypatch.setattr(_hdf5_checker._Checker, "send", stopped_for_a)
    read_a = {}
    thread = threading.Thread(target=lambda: read_a.update(values=values(a)))
    thread.start()
    try:
        assert arrived.wait(60)
        assert values(b) == [1, 2, 3]
        assert thread.is_alive()  # a's read waits for its checker, which cannot have answered
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        thread.join()
    assert read_a["values"] == [1, 2, 3]


def test_a_refused_file_repaired_in_place_with_its_time_put_back_is_read(tmp_path, monkeypatch):
    # A refusal was remembered by the file's identity, size and modification time: a file
    # mended in place, its modification time put back, stayed refused. Its change time
    # has moved, as for a file that passed.
    monkeypatch.setattr(_hdf5_checker, "_HDF5_SETTLED_SECONDS", -1.0)
    own, other = own_and_other(tmp_path, "HDF5")
    with pytest.raises(OSError, match="other.nc' is not read: its variable '/x' keeps its values in external files"):
        read_x(other)
    before = other.stat()
    other.write_bytes(own.read_bytes())
    os.utime(other, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert (other.stat().st_ino, other.stat().st_size) == (before.st_ino, before.st_size)
    assert read_x(other) == b"the file's bytes"


def own_and_other(tmp_path, fmt):
    """Two files of one size in `fmt`: 'own.nc', whose variable 'x' holds its own 16 bytes,
    and 'other.nc', whose 'x' is another file's bytes (kept there by external storage in
    HDF5; in the classic format the other file's values)."""
    own, other = tmp_path / "own.nc", tmp_path / "other.nc"
    if fmt == "HDF5":
        import h5py
        secret = tmp_path / "secret"
        secret.write_bytes(b"another file's bytes")
        with h5py.File(own, "w") as f:
            f["x"] = np.frombuffer(b"the file's bytes", "u1")
        with h5py.File(other, "w") as f:
            f.create_dataset("x", shape=(16,), dtype="u1", external=[(str(secret), 0, 16)])
    else:
        for path, text in [(own, b"the file's bytes"), (other, b"another file's b")]:
            with netCDF4.Dataset(path, "w", format="NETCDF3_CLASSIC") as ds:
                ds.createDimension("n", 16)
                ds.createVariable("x", "i1", ("n",))[:] = np.frombuffer(text, "i1")
    size = max(own.stat().st_size, other.stat().st_size)
    for path in (own, other):
        os.truncate(path, size)
    return own, other


def read_x(path):
    nc = NetCDFFile(path)
    try:
        return nc.variables["x"][:].tobytes()
    finally:
        nc.close()


def test_a_file_rewritten_in_place_is_checked_again_at_its_next_read(tmp_path):
    # A file that passed the check is checked again at its next read, though its size and
    # modification time stay: rewritten in place to keep its values in another file, its
    # time put back, it is refused.
    own, other = own_and_other(tmp_path, "HDF5")
    assert read_x(own) == b"the file's bytes"
    before = own.stat()
    own.write_bytes(other.read_bytes())
    os.utime(own, ns=(before.st_atime_ns, before.st_mtime_ns))
    assert own.stat().st_ino == before.st_ino and own.stat().st_size == before.st_size
    with pytest.raises(OSError, match="is not read: its variable '/x' keeps its values in external files"):
        read_x(own)


@pytest.mark.parametrize("fmt, check", [("HDF5", "_check_hdf5_opens"), ("CLASSIC", "_check_classic_size")])
def test_a_file_renamed_into_place_right_after_the_check_is_not_the_one_read(tmp_path, monkeypatch, fmt, check):
    # The check and the library read one open file: a file renamed into place between
    # them is not read unchecked. Here the other file is renamed into place as the first
    # check returns. The classic file checked is the one read; the HDF5 library cannot
    # open a file no name leads to, so the file now under the name is opened anew and
    # checked.
    own, other = own_and_other(tmp_path, fmt)
    checked = getattr(_netcdf_file, check)

    def check_then_swap(source):
        outcome = checked(source)
        if other.exists():
            os.replace(other, own)
        return outcome

    monkeypatch.setattr(_netcdf_file, check, check_then_swap)
    if fmt == "HDF5":
        with pytest.raises(OSError, match="own.nc' is not read: its variable '/x' keeps its values in external"):
            read_x(own)
    else:
        assert read_x(own) == b"the file's bytes"
        assert read_x(own) == b"another file's b"


def test_a_file_changed_after_it_was_opened_is_not_read(tmp_path):
    own, other = own_and_other(tmp_path, "HDF5")
    nc = NetCDFFile(own)
    before = own.stat()
    with open(own, "r+b") as f:
        f.write(other.read_bytes())
    os.utime(own, ns=(before.st_atime_ns, before.st_mtime_ns))
    with pytest.raises(OSError, match=r"own\.nc' changed after it was opened and checked, so it is not read"):
        nc.variables["x"][:]
    nc.close()


def many_objects(path, groups=0, variables=0):
    """An HDF5 file of `groups` empty groups and `variables` one-value variables, in the
    most compact layout the library writes (some 160 bytes a group)."""
    import h5py
    with h5py.File(path, "w", libver="latest") as f:
        for k in range(groups):
            f.create_group(f"g{k}")
        for k in range(variables):
            f.create_dataset(f"v{k}", data=np.zeros(1))
    return path


def test_groups_and_variables_cost_an_open_at_most_32_times_the_file_or_128_mib(tmp_path):
    # The NetCDF library keeps 21 to 33 kB for each group and variable of an open file:
    # 10,000 groups in 1.6 MB cost 330 MB to open (205 times the file), in the check's
    # child and again in the reader; 6.9 MB of groups cost 930 MiB and 7 s in each. An
    # open may take 32 times the file's size, at least 128 MiB: 10,000 groups are refused
    # once the check has counted 3,277 of them; 3,000 variables read. The reading process
    # may map 128 MiB beyond its modules and reports what each read added to its peak.
    crowded, sound = many_objects(tmp_path / "groups.nc", groups=10_000), many_objects(tmp_path / "vars.nc",
                                                                                         variables=3_000)
    outcomes = [ChildReader(extra=128 * MIB, seconds=60).read("netcdf", path, peaks=True) for path in (crowded, sound)]
    refused(outcomes[0], crowded, "builtins.OSError", "it holds more than 3276 groups and variables",
            "more than the 128 MiB that opening a file of")
    assert outcomes[1]["ok"], outcomes[1]
    (refused_peak, refused_child), (read_peak, read_child) = outcomes[0]["peaks"], outcomes[1]["peaks"]
    # The check's child, modules and all (some 80 MB), stays within its bound: the open's
    # allowance and 64 MiB.
    assert refused_peak < 16 * MIB and refused_child < 128 * MIB + 64 * MIB + 100 * MIB, outcomes[0]
    assert read_peak < 128 * MIB and read_child < 128 * MIB + 64 * MIB + 100 * MIB, outcomes[1]


@pytest.mark.parametrize("seconds", [3, pytest.param(_hdf5_checker._HDF5_OPEN_SECONDS, marks=pytest.mark.slow)])
def test_a_refused_file_costs_its_time_limit_once_per_process(intact, tmp_path, monkeypatch, seconds):
    # A file that makes the HDF5 library loop cost the whole time limit of the check (60 s
    # of a core) at every read. The refusal is remembered by the file's device, inode,
    # size and modification time; the file written anew is checked and read.
    path = looping_copy(intact, tmp_path / "heap.nc")
    monkeypatch.setattr(_hdf5_checker, "_HDF5_OPEN_SECONDS", seconds)
    started = _counted_checks(monkeypatch)
    messages = set()
    for _ in range(3):
        with pytest.raises(OSError, match="heap.nc' is not read: it is a damaged HDF5 file: the HDF5 library did "
                                          f"not finish opening it within {seconds} s") as refusal:
            NetCDFFile(path)
        messages.add(str(refusal.value))
    assert len(started) == 1 and len(messages) == 1
    path.write_bytes(intact["NETCDF4"].read_bytes())
    NetCDFFile(path).close()
    assert len(started) == 2


def filtered(path, code):
    """An HDF5 file whose variable 'x' passes through the filter `code`, as an optional
    filter (the library writes the file without it). A plugin's number is written in
    place of one no library knows (a plugin found where this process's libraries look
    would check its parameters)."""
    from h5py import h5d, h5f, h5p, h5s, h5t, h5z
    unknown = 40000
    fapl = h5p.create(h5p.FILE_ACCESS)
    fapl.set_libver_bounds(h5f.LIBVER_EARLIEST, h5f.LIBVER_V18)  # headers without checksums
    fid = h5f.create(str(path).encode(), fapl=fapl)
    plist = h5p.create(h5p.DATASET_CREATE)
    plist.set_chunk((4,))
    plist.set_filter(code if code < 256 else unknown, h5z.FLAG_OPTIONAL, ())
    h5d.create(fid, b"x", h5t.NATIVE_DOUBLE, h5s.create_simple((8,)), dcpl=plist).close()
    fid.close()
    if code >= 256:
        # The filter's entry in the pipeline: its number, a name of 0 bytes, the optional
        # flag, no parameters.
        entry = struct.pack("<HHHH", unknown, 0, 1, 0)
        data = path.read_bytes()
        assert data.count(entry) == 1
        path.write_bytes(data.replace(entry, struct.pack("<HHHH", code, 0, 1, 0)))
    return path


@pytest.mark.parametrize("code, named", [(4, "the szip filter (HDF5 filter 4)"),
                                         (307, "the bzip2 filter (HDF5 filter 307)"),
                                         (32001, "the Blosc filter (HDF5 filter 32001)"),
                                         (40000, "the HDF5 filter 40000")])
def test_a_filter_the_package_does_not_read_is_named_in_a_sentence(tmp_path, code, named):
    # The refusal named the filter by its number, in "... passes through the filter 307,
    # where the package's files use deflate, shuffle, fletcher32 only, which the package's
    # data files never do: not read".
    path = filtered(tmp_path / "f.nc", code)
    with pytest.raises(OSError) as refusal:
        NetCDFFile(path)
    assert str(refusal.value) == (f"{str(path)!r} is not read: its variable '/x' passes through {named}, and the "
                                  "package reads no filter but deflate, shuffle and fletcher32")
