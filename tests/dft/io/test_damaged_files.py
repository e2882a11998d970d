"""Damaged data files: the tar, incremental and NetCDF readers refuse them with their own
errors; they never hang, crash or allocate for a size the file cannot hold.

Every damaged file is read in a child process under a 4 GiB address-space limit and a
time limit per file, so that a hang or a crash is seen as such and a huge allocation
fails there instead of swapping this machine.
"""
import bz2
import gzip
import io
import lzma
import json
import os
import random
import re
import select
import struct
import subprocess
import sys
import tarfile
import threading
import zlib

import netCDF4
import numpy as np
import pytest

from kovra.dft.io import _netcdf_file
from kovra.dft.io._netcdf_file import NetCDFFile
from kovra.dft.io.iterarchive import IncrementalWriter
from kovra.dft.io.tar import Reader, Writer

ADDRESS_SPACE = 4 << 30
SECONDS_PER_FILE = 10

# The child reads every file it is sent, touching all that a caller could ask for, and
# answers one JSON line per file.
CHILD = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (%(limit)d, %(limit)d))
import kovra.dft.io._netcdf_file
from kovra.dft.io.iterarchive import IncrementalReader
from kovra.dft.io.netcdf import Reader as NetCDFReader
from kovra.dft.io.tar import Reader as TarReader
from kovra.mpi import world

if %(extra)d:  # at most this many bytes mapped beyond what the modules take
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (size + %(extra)d, size + %(extra)d))

# The HDF5 library's own loops are cut short well within the time limit per file.
kovra.dft.io._netcdf_file._HDF5_OPEN_SECONDS = %(hdf5_seconds)d


def read_tar(path, cls):
    r = cls(path)
    try:
        r.get_parameters()
        for name in list(r.shapes):
            r.get(name)
            if r.get_data_type(name)[1] != "int" and r.shapes[name]:
                ref = r.get_reference(name, [])
                ref[:]
                ref[len(ref) - 1] if len(ref) else None
        for name in list(getattr(r, "partitions", ())):
            for i in range(min(r.dimension("niter"), 3)):
                r.get(name, i)
    finally:
        r.close()


def read_netcdf(path):
    r = NetCDFReader(path, world)
    try:
        for name in r.nc._ds.ncattrs():
            r[name]
        for name in r.nc.dimensions:
            r.dimension(name)
        for name, var in r.nc.variables.items():
            r.get(name)
            if var.shape and not (var.dimensions[-1] == "two" and len(var.shape) == 1):
                ref = r.get_reference(name, ())
                ref[:]
    finally:
        r.close()


def resident(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))


READ = {"tar": lambda p: read_tar(p, TarReader), "iter": lambda p: read_tar(p, IncrementalReader),
        "netcdf": read_netcdf}
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    kind, path, peaks = json.loads(line)
    base = resident("VmRSS")
    try:
        READ[kind](path)
        answer = {"ok": True}
    except BaseException as e:
        answer = {"error": type(e).__module__ + "." + type(e).__qualname__, "message": str(e)[:500]}
    if peaks:  # what the read added to this process's peak, and the peak of the processes it started
        answer["peaks"] = [resident("VmHWM") - base, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024]
    print(json.dumps(answer), flush=True)
"""


class ChildReader:
    """A child process that reads files in turn; one that crashes or overruns is replaced.
    `extra`: the bytes it may map beyond what it holds once its modules are loaded (else
    ADDRESS_SPACE in all); `seconds`: the time it has for each file (its check of an HDF5
    file a third of it)."""

    def __init__(self, extra=0, seconds=SECONDS_PER_FILE):
        self.proc = None
        self.buffer = b""
        self.extra, self.seconds = extra, seconds

    def _start(self):
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", KOVRA_NO_MPI="1")
        code = CHILD % {"limit": ADDRESS_SPACE, "hdf5_seconds": self.seconds // 3, "extra": self.extra}
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env)
        self.buffer = b""
        answer = self._answer(60)
        assert answer == {"ready": True}, answer

    def _answer(self, timeout):
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                self._stop()
                return {"hang": True}
            chunk = os.read(fd, 65536)
            if not chunk:
                code = self.proc.wait()
                self.proc = None
                return {"crash": code}
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def _stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc = None

    def read(self, kind, path, peaks=False):
        """The outcome of reading `path` as `kind`; with `peaks`, also (as "peaks") the bytes
        the read added to the child's peak resident memory and the peak of the processes
        the child started so far."""
        if self.proc is None:
            self._start()
        self.proc.stdin.write((json.dumps([kind, str(path), peaks]) + "\n").encode())
        self.proc.stdin.flush()
        return self._answer(self.seconds)

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()
            self.proc = None


def read_in_children(jobs, workers=2, **limits):
    """Outcomes of reading every (kind, path) of `jobs`, in order, in `workers` children
    (ChildReader's `limits`)."""
    outcomes = [None] * len(jobs)

    def work(first):
        child = ChildReader(**limits)
        try:
            for i in range(first, len(jobs), workers):
                outcomes[i] = child.read(*jobs[i])
        finally:
            child.close()

    threads = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes


@pytest.fixture(scope="module")
def child():
    c = ChildReader()
    yield c
    c.close()


# --- intact files, as the package writes them -------------------------------------------

LONG_NAME = "a_rather_long_array_name_" * 5  # beyond the 100 bytes of a ustar name field


def write_tar(path):
    w = Writer(str(path))
    w.dimension("k", 3)
    w.dimension("n", 4)
    w.dimension("empty", 0)
    w["energy"] = -1.5
    w["label"] = "intact"
    w["kpts"] = [0.0, 0.5]
    w.add("f", ("k", "n"), np.arange(12.0).reshape(3, 4))
    w.add("z", ("n",), np.arange(4) * (1 + 2j))
    w.add("i", ("k",), np.array([1, -2, 3]))
    w.add("s", (), 2.5)
    w.add("e", ("empty", "n"), np.zeros((0, 4)))
    w.add(LONG_NAME, ("k",), [1.0, 2.0, 3.0])
    w.close()
    return path


def write_iter(path):
    w = IncrementalWriter(str(path))
    w.dimension("x", 2)
    w.dimension("y", 3)
    w.add("plain", ("y",), [1.0, 2.0, 3.0])
    for i in range(3):
        w.partition("W", ("x",), [i, i + 0.5])
        w.partition("Z", ("x", "y"), np.full((2, 3), 1j * i))
        w.next()
    w.close()
    return path


def write_netcdf(path, fmt):
    """A data file with parameters, a complex, a record and a scalar variable."""
    rng = np.random.default_rng(3)
    if fmt == "CLASSIC":  # the package's own NetCDF writer
        nc = NetCDFFile(path, "w")
        create_dim, create_var = nc.createDimension, nc.createVariable
    else:
        nc = netCDF4.Dataset(path, "w", format=fmt)
        create_dim = nc.createDimension
        create_var = lambda name, code, dims: nc.createVariable(name, code, dims)  # noqa: E731
    nc.energy = "-1.5"
    nc.label = "intact"
    for name, length in [("t", None), ("k", 3), ("n", 4), ("two", 2)]:
        create_dim(name, length)
    create_var("z", "d", ("k", "n", "two"))[:] = rng.normal(size=(3, 4, 2))
    create_var("r", "d", ("t", "n"))[:] = rng.normal(size=(5, 4))
    create_var("i", "i", ("k",))[:] = [1, 2, 3]
    create_var("s", "d", ()).assignValue(7.25)
    nc.close()
    return path


NETCDF_FORMATS = ["CLASSIC", "NETCDF3_64BIT_OFFSET", "NETCDF3_64BIT_DATA", "NETCDF4"]


@pytest.fixture(scope="module")
def intact(tmp_path_factory):
    d = tmp_path_factory.mktemp("intact")
    files = {"tar": write_tar(d / "plain.dat"), "iter": write_iter(d / "iter.dat")}
    for fmt in NETCDF_FORMATS:
        files[fmt] = write_netcdf(d / f"{fmt}.nc", fmt)
    return files


def kind_of(name):
    return name if name in ("tar", "iter") else "netcdf"


def test_intact_files_read_in_the_child(intact):
    # The harness itself: every intact file reads without error under the limits.
    outcomes = read_in_children([(kind_of(k), p) for k, p in intact.items()])
    assert outcomes == [{"ok": True}] * len(intact)


def repacked(path, fmt, mode="w"):
    """The archive of `path` written again in another header format (or compressed)."""
    out = io.BytesIO()
    with tarfile.open(path) as src, tarfile.open(fileobj=out, mode=mode, format=fmt) as dst:
        for info in src.getmembers():
            dst.addfile(info, src.extractfile(info))
    return out.getvalue()


# A name of 101 characters with a slash: a ustar header splits it into prefix and name,
# GNU puts it in a long-name block, POSIX in an extended header; and a name beyond ASCII.
HEADER_NAMES = ["d" * 40 + "/" + "n" * 60, "énergie_totale"]


@pytest.mark.parametrize("fmt, mode", [(tarfile.PAX_FORMAT, "w"), (tarfile.GNU_FORMAT, "w"),
                                       (tarfile.USTAR_FORMAT, "w"), (tarfile.PAX_FORMAT, "w:gz"),
                                       (tarfile.PAX_FORMAT, "w:bz2"), (tarfile.PAX_FORMAT, "w:xz")],
                         ids=["pax", "gnu", "ustar", "gzip", "bzip2", "xz"])
def test_every_header_form_reads_back(tmp_path, fmt, mode):
    source = tmp_path / "written.dat"
    w = Writer(str(source))
    w.dimension("n", 3)
    w["label"] = "forms"
    for k, name in enumerate(HEADER_NAMES):
        w.add(name, ("n",), np.arange(3.0) + k)
    w.dimension("none", 0)
    w.add("empty", ("none", "n"), np.zeros((0, 3)))
    w.close()
    path = tmp_path / "repacked.dat"
    path.write_bytes(repacked(source, fmt, mode))
    r = Reader(str(path))
    # The reader lists the members itself, as the archive module does for a sound archive.
    listing = lambda members: [(m.name, m.size, m.mtime, m.offset, m.offset_data) for m in members]  # noqa: E731
    with tarfile.open(path) as tar:
        assert listing(r.tar.getmembers()) == listing(tar.getmembers())
    assert r["label"] == "forms"
    for k, name in enumerate(HEADER_NAMES):
        assert r.get(name).tolist() == [k, k + 1.0, k + 2.0]
        assert r.get_reference(name, [])[1].item() == k + 1.0
    assert r.get("empty").shape == (0, 3)
    r.close()


@pytest.mark.parametrize("fmt", [tarfile.PAX_FORMAT, tarfile.GNU_FORMAT], ids=["pax", "gnu"])
def test_member_beyond_8_gib_is_listed_and_read(tmp_path, fmt):
    # Sizes of 8 GiB and more do not fit the octal size field: an extended header (POSIX)
    # or the base-256 form (GNU) carries them. The file is sparse: its data are a hole.
    n = (1 << 30) + 1
    xml = ('<nolv_io version="0.1" endianness="little">\n  <array name="big" type="float">\n'
           f'    <dimension length="{n}" name="n"/>\n  </array>\n  <array name="tail" type="float">\n'
           '  </array>\n</nolv_io>\n').encode()
    path = tmp_path / "big.dat"
    with open(path, "wb") as f:
        big = tarfile.TarInfo("big")
        big.size = 8 * n
        f.write(big.tobuf(fmt))
        data_at = f.tell()
        f.seek(data_at + 8 * n + -(8 * n) % 512)
        for name, data in [("tail", struct.pack("<d", -2.5)), ("info.xml", xml)]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            f.write(info.tobuf(fmt) + data + bytes(-len(data) % 512))
        f.write(bytes(1024))
    if os.stat(path).st_blocks * 512 > 1 << 20:
        pytest.skip("the file system here does not keep holes")
    if not np.little_endian:
        pytest.skip("the description is that of a little-endian machine")
    r = Reader(str(path))
    assert r.shapes["big"] == [n]
    assert r.get("big", n - 1) == 0.0
    assert r.get("tail") == -2.5
    r.close()


# --- damage ------------------------------------------------------------------------------

def tar_headers(data):
    """Offsets of the header blocks of an intact archive (extended headers included)."""
    offsets, offset = [], 0
    while offset + 512 <= len(data) and data[offset:offset + 512] != bytes(512):
        offsets.append(offset)
        size = int(data[offset + 124:offset + 136].rstrip(b"\0 ") or b"0", 8)
        offset += 512 + -(-size // 512) * 512
    return offsets


def with_checksum(header):
    header = bytearray(header)
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    return bytes(header)


def base256(value, width=12):
    raw = (value % (1 << (8 * width))).to_bytes(width, "big")
    return bytes([raw[0] | 0x80]) + raw[1:] if value >= 0 else raw


def set_size_field(data, offset, field):
    data = bytearray(data)
    header = bytearray(data[offset:offset + 512])
    header[124:136] = field
    data[offset:offset + 512] = with_checksum(header)
    return bytes(data)


def rebuilt_with_description(path, xml):
    """The archive of `path` with its description replaced by `xml` (sizes kept right)."""
    out = io.BytesIO()
    with tarfile.open(path) as src, tarfile.open(fileobj=out, mode="w") as dst:
        for info in src.getmembers():
            if info.name == "info.xml":
                info.size = len(xml)
                dst.addfile(info, io.BytesIO(xml))
            else:
                dst.addfile(info, src.extractfile(info))
    return out.getvalue()


def flip(rng, data, lo=0, hi=None):
    data = bytearray(data)
    hi = len(data) if hi is None else min(hi, len(data))
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(lo, hi)
        data[at] = data[at] ^ (1 << rng.randrange(8)) if rng.random() < 0.5 else rng.randrange(256)
    return bytes(data)


def cut(rng, data, boundaries=()):
    points = list(boundaries) + [rng.randrange(len(data))]
    at = rng.choice(points) + rng.choice([-1, 0, 1])
    return data[:max(0, min(at, len(data) - 1))]


ODD_SIZES = [-512, -1024, -1, -(1 << 40), 1 << 33, 1 << 62, (1 << 63) - 1, 511, 10**6]


def damaged_tar(rng, path):
    data = path.read_bytes()
    headers = tar_headers(data)
    xml_at = headers[-1] + 512
    choice = rng.randrange(6)
    if choice == 0:  # byte flips in a header or the description
        at = rng.choice(headers + [xml_at])
        return flip(rng, data, at, at + 512)
    if choice == 1:
        return flip(rng, data)
    if choice == 2:
        return cut(rng, data, headers + [xml_at, len(data) - 10240])
    if choice == 3:  # a size field that passes the checksum
        value = rng.choice(ODD_SIZES + [rng.randrange(-len(data), 2 * len(data))])
        field = base256(value) if value < 0 or value >= 8**11 or rng.random() < 0.3 else b"%011o\0" % value
        return set_size_field(data, rng.choice(headers), field)
    if choice == 4:  # another header type, checksum kept right
        at = rng.choice(headers)
        header = bytearray(data[at:at + 512])
        header[156] = ord(rng.choice("LKxgS5127\0"))
        return data[:at] + with_checksum(header) + data[at + 512:]
    # the description edited: lengths, iteration counts, types, names
    xml = tarfile.open(path).extractfile("info.xml").read().decode()
    for _ in range(rng.randint(1, 3)):
        edit = rng.randrange(4)
        if edit == 0:
            value = rng.choice(["0", "1", "-1", "2147483648", str(1 << 40), str(1 << 62), "1e3", "", "x",
                                str(10**30), str(rng.randrange(1, 9))])
            spots = list(re.finditer(r'length="[^"]*"', xml))
            m = rng.choice(spots)
            xml = xml[:m.start()] + f'length="{value}"' + xml[m.end():]
        elif edit == 1:
            spots = list(re.finditer(r'type="[^"]*"', xml))
            m = rng.choice(spots)
            xml = xml[:m.start()] + f'type="{rng.choice(["int", "float", "complex", "double", ""])}"' + xml[m.end():]
        elif edit == 2:
            names = re.findall(r' name="([^"]*)"', xml)
            m = rng.choice(list(re.finditer(r' name="[^"]*"', xml)))
            xml = xml[:m.start()] + f' name="{rng.choice(names)}"' + xml[m.end():]
        else:  # a block of the description repeated further on
            lines = xml.splitlines(keepends=True)
            i, j = sorted(rng.sample(range(1, len(lines) - 1), 2))
            xml = "".join(lines[:-1] + lines[i:j + 1] + lines[-1:])
    return rebuilt_with_description(path, xml.encode())


SPECIAL_WORDS = [0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x10000]


def damaged_netcdf(rng, path, fmt):
    data = path.read_bytes()
    choice = rng.randrange(4)
    if fmt == "NETCDF4":
        if choice == 0:
            return cut(rng, data)
        if choice == 3:  # an 8-byte word (sizes, addresses) of the first kilobytes
            at = rng.randrange(0, min(len(data), 4096) - 8)
            return data[:at] + struct.pack("<Q", rng.choice([0, 1 << 40, (1 << 64) - 1, rng.getrandbits(64)])) + \
                data[at + 8:]
        return flip(rng, data, 0, 4096 if choice == 1 else None)
    end = min(len(data), 512)  # the header of these small files, and some data
    if choice == 0:
        return cut(rng, data, [4, 8, 12, end // 2, end])
    if choice == 1:
        return flip(rng, data, 0, end)
    if choice == 2:  # the record count
        width = 8 if fmt == "NETCDF3_64BIT_DATA" else 4
        value = rng.choice([0, 1, 4, 6, 1000, (1 << 8 * width) - 1, (1 << 8 * width) - 2, 1 << (8 * width - 1)])
        return data[:4] + value.to_bytes(width, "big") + data[4 + width:]
    # a 4-byte word of the header (counts, lengths, offsets, types)
    at = rng.randrange(4, end - 4, 4)
    return data[:at] + struct.pack(">I", rng.choice(SPECIAL_WORDS + [rng.getrandbits(32)])) + data[at + 4:]


COPIES = {"tar": 90, "iter": 90, "CLASSIC": 30, "NETCDF3_64BIT_OFFSET": 30, "NETCDF3_64BIT_DATA": 30,
          "NETCDF4": 60}
# The errors the readers raise for bad files; anything else (SystemError, MemoryError, a
# hang, a crash) is a fault.
ALLOWED = {"builtins.ValueError", "builtins.OSError", "builtins.KeyError", "builtins.IndexError",
           "builtins.OverflowError", "builtins.AssertionError", "builtins.AttributeError",
           "builtins.RuntimeError", "tarfile.ReadError", "xml.sax._exceptions.SAXParseException"}


def test_seeded_damaged_copies_are_refused_cleanly(intact, tmp_path):
    rng = random.Random(20240611)
    jobs = []
    for name, count in COPIES.items():
        for k in range(count):
            if name in ("tar", "iter"):
                data = damaged_tar(rng, intact[name])
            else:
                data = damaged_netcdf(rng, intact[name], name)
            path = tmp_path / f"{name}-{k:03d}{intact[name].suffix}"
            path.write_bytes(data)
            jobs.append((kind_of(name), path))
    outcomes = read_in_children(jobs)
    faults = []
    for (_, path), outcome in zip(jobs, outcomes):
        if "ok" in outcome:
            continue
        if outcome.get("error") not in ALLOWED:
            faults.append(f"{path.name}: {outcome}")
        elif path.name not in outcome["message"]:
            faults.append(f"{path.name}: the message does not name the file: {outcome}")
    assert not faults, "\n".join(faults)
    # The damage is real: most copies are refused.
    assert sum("error" in o for o in outcomes) > 0.6 * len(outcomes)


# --- the faults found by hand, each with a small fixture -----------------------------------

def refused(outcome, path, error, *words):
    assert outcome.get("error") == error, outcome
    assert path.name in outcome["message"], outcome
    for word in words:
        assert word in outcome["message"], outcome


@pytest.mark.parametrize("kind", ["tar", "iter"])
@pytest.mark.parametrize("target", ["itself", "an earlier header"])
def test_negative_member_size_is_refused_instead_of_listing_for_ever(intact, tmp_path, child, kind, target):
    # The archive module, told that the description member has -512 bytes, reads its
    # header again and again; told a size that leads back to the first header, it lists
    # the archive round and round.
    data = intact[kind].read_bytes()
    headers = tar_headers(data)
    last = headers[-1]
    size = -512 if target == "itself" else -(last + 512 - headers[1])
    path = tmp_path / "negative.dat"
    path.write_bytes(set_size_field(data, last, base256(size)))
    refused(child.read(kind, path), path, "tarfile.ReadError", f"negative size {size}", f"byte {last}")


@pytest.mark.parametrize("kind", ["tar", "iter"])
@pytest.mark.parametrize("type_", [tarfile.GNUTYPE_LONGNAME, tarfile.XHDTYPE])
def test_long_name_block_of_8_gib_is_refused_before_it_is_read(intact, tmp_path, child, kind, type_):
    block = tarfile.TarInfo("././@LongLink")
    block.type = type_
    header = block.tobuf(tarfile.GNU_FORMAT)
    path = tmp_path / "longname.dat"
    path.write_bytes(set_size_field(header, 0, base256(8 << 30)) + intact[kind].read_bytes())
    refused(child.read(kind, path), path, "tarfile.ReadError", "extended header of 8589934592 bytes")


@pytest.mark.parametrize("compress", ["gz", "bz2", "xz"])
def test_compressed_archive_headers_are_checked_before_the_archive_module_reads_one(intact, tmp_path, child,
                                                                                  compress):
    # A compressed archive whose first header is an extended header of 32 MiB (zeros,
    # which compress to almost nothing): the archive module reads its first header itself,
    # the whole size it states into memory, before any check (1.5 MB of gzip took 1.59 GB).
    size = 32 << 20
    block = tarfile.TarInfo("././@PaxHeader")
    block.type = tarfile.XHDTYPE
    header = set_size_field(block.tobuf(tarfile.GNU_FORMAT), 0, base256(size))
    raw = header + bytes(size) + intact["tar"].read_bytes()
    module = {"gz": "gzip", "bz2": "bz2", "xz": "lzma"}[compress]
    path = tmp_path / f"pax.dat.{compress}"
    path.write_bytes(__import__(module).compress(raw))
    refused(child.read("tar", path), path, "tarfile.ReadError", f"extended header of {size} bytes")


def with_record_count(data, fmt, count):
    width = 8 if fmt == "NETCDF3_64BIT_DATA" else 4
    return data[:4] + count.to_bytes(width, "big") + data[4 + width:]


@pytest.mark.parametrize("fmt, count, words", [
    ("NETCDF3_64BIT_DATA", 2**64 - 1, ["streaming"]),     # was SystemError from the library
    ("NETCDF3_64BIT_OFFSET", 2**32 - 1, ["streaming"]),   # was an allocation of 96 GiB
    ("CLASSIC", 2**32 - 1, ["streaming"]),
    ("NETCDF3_64BIT_OFFSET", 2**32 - 2, ["truncated"]),
    ("NETCDF3_64BIT_DATA", 2**40, ["truncated"]),
    ("NETCDF3_64BIT_DATA", 2**63, ["record count"]),
])
def test_record_count_beyond_the_file_is_refused(intact, tmp_path, child, fmt, count, words):
    path = tmp_path / "records.nc"
    path.write_bytes(with_record_count(intact[fmt].read_bytes(), fmt, count))
    refused(child.read("netcdf", path), path, "builtins.OSError", *words)


def test_partition_block_claiming_more_than_its_parts_is_refused(intact, tmp_path, child):
    # The block of W says x has 2e9 entries, a later block says 2: the parts follow the
    # later one, and the whole array must not be allocated from the first (45 GiB).
    xml = tarfile.open(intact["iter"]).extractfile("info.xml").read().decode()
    xml = xml.replace('<dimension length="2" name="x"/>', '<dimension length="2000000000" name="x"/>', 1)
    xml = xml.replace("</nolv_io>", '  <array name="y" type="float">\n    <dimension length="2" name="x"/>\n'
                                    '  </array>\n</nolv_io>')
    path = tmp_path / "redefined.dat"
    path.write_bytes(rebuilt_with_description(intact["iter"], xml.encode()))
    refused(child.read("iter", path), path, "builtins.ValueError", "partition 'W'", "48000000000 bytes")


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


# --- compressed archives and descriptions that cost far more than their bytes -------------

COMPRESS = {"gz": gzip.compress, "bz2": bz2.compress, "xz": lzma.compress}
MIB = 1 << 20


@pytest.fixture(scope="module")
def zeros_16mib():
    """16 MiB of zeros, compressed once by each compressor; streams of one kind joined
    decompress as one (a few hundred bytes for every 16 MiB with bz2)."""
    return {kind: compress(bytes(16 * MIB)) for kind, compress in COMPRESS.items()}


def archive_of_zeros(kind, zeros, pieces, declared, tail):
    """A compressed archive: a member declaring `declared` bytes of which `pieces` x 16 MiB
    of zeros follow, then the archive `tail`."""
    info = tarfile.TarInfo("zeros")
    info.size = declared
    return COMPRESS[kind](info.tobuf(tarfile.GNU_FORMAT)) + zeros[kind] * pieces + COMPRESS[kind](tail)


@pytest.mark.parametrize("kind", ["gz", "bz2", "xz"])
@pytest.mark.parametrize("pieces, declared", [(4, 64 * MIB), (1, 51 * 10**9)], ids=["64 MiB", "51 GB"])
def test_compressed_archive_expanding_past_its_bound_is_refused_before_it_is_decompressed(
        intact, tmp_path, child, zeros_16mib, kind, pieces, declared):
    # The archive may expand to 64 times its compressed bytes (at least 16 MiB): the
    # member reaching further is refused from its header, naming the file, before the
    # stream is decompressed that far (a 1.7 kB bz2 file took 9.4 s, one of 139 kB with
    # 51 GB of zeros minutes).
    path = tmp_path / f"zeros.dat.{kind}"
    path.write_bytes(archive_of_zeros(kind, zeros_16mib, pieces, declared, intact["tar"].read_bytes()))
    refused(child.read("tar", path), path, "tarfile.ReadError", "member 'zeros' reaches byte",
            f"{16 * MIB} bytes read of a compressed file", "decompress it first")


def test_compressed_archive_within_its_bound_reads(tmp_path):
    # 24 MiB of floats, beyond the least bound of 16 MiB: gzip makes a few MiB of them,
    # and 64 times that reads.
    source = tmp_path / "floats.dat"
    values = np.linspace(0.0, 1.0, 3 * MIB)
    w = Writer(str(source))
    w.dimension("n", values.size)
    w.add("x", ("n",), values)
    w.close()
    path = tmp_path / "floats.dat.gz"
    path.write_bytes(gzip.compress(source.read_bytes(), compresslevel=1))
    assert path.stat().st_size * 64 > source.stat().st_size > 16 * MIB
    r = Reader(str(path))
    assert np.array_equal(r.get("x"), values)
    r.close()


def description_with(intact, body):
    xml = tarfile.open(intact["tar"]).extractfile("info.xml").read()
    return rebuilt_with_description(intact["tar"], xml.replace(b"</nolv_io>", body + b"</nolv_io>"))


@pytest.mark.parametrize("body, words", [
    (b'  <parameter name="p" value="' + b"a" * (MIB + 1) + b'"/>\n', "an attribute value of more than 1048576 bytes"),
    (b"<!--" + b"c" * (2 * MIB) + b"-->\n", "markup of more than 2097152 bytes"),
    (b'  <parameter name="p" value="1"/>\n' * (4 * MIB // 34 + 1), "more than the 4 MiB a data file's description"),
], ids=["attribute", "comment", "description"])
@pytest.mark.parametrize("compress", [None, "bz2"])
def test_description_beyond_its_bounds_is_refused_before_it_is_parsed(intact, tmp_path, child, body, words,
                                                                     compress):
    # The parser's time grows faster than the length of one token (a 64 MB attribute of a
    # 477-byte bz2 file did not open in 10 s); a description takes kilobytes.
    data = description_with(intact, body)
    path = tmp_path / ("long.dat" + ("." + compress if compress else ""))
    path.write_bytes(COMPRESS[compress](data) if compress else data)
    refused(child.read("tar", path), path, "builtins.ValueError", "member 'info.xml'", words)


def compressed_copies(rng, intact, zeros, count):
    """Damaged archives, compressed: copies damaged as in damaged_tar, some with bytes of
    the compressed stream changed or cut, some led by a member of zeros declaring up to
    twice what follows."""
    for _ in range(count):
        name = rng.choice(["tar", "iter"])
        kind = rng.choice(list(COMPRESS))
        choice = rng.randrange(4)
        if choice == 3:
            pieces = rng.randrange(1, 3)
            declared = rng.choice([pieces * 16 * MIB, rng.randrange(1, 2 * pieces * 16 * MIB)])
            data = archive_of_zeros(kind, zeros, pieces, declared, intact[name].read_bytes())
        else:
            data = COMPRESS[kind](damaged_tar(rng, intact[name]) if choice < 2 else intact[name].read_bytes())
            if choice == 2:
                data = flip(rng, data) if rng.random() < 0.5 else cut(rng, data)
        assert len(data) <= MIB
        yield name, kind, data


def test_seeded_damaged_compressed_copies_read_or_fail_within_bounds(intact, tmp_path, zeros_16mib):
    # Each read in full (every array, parameter and reference) or refused within 2 s, in a
    # process that may map 256 MiB beyond its modules.
    rng = random.Random(65)
    jobs = []
    for k, (name, kind, data) in enumerate(compressed_copies(rng, intact, zeros_16mib, 300)):
        path = tmp_path / f"{name}-{k:03d}.dat.{kind}"
        path.write_bytes(data)
        jobs.append((name, path))
    outcomes = read_in_children(jobs, extra=256 * MIB, seconds=2)
    faults = [f"{path.name}: {outcome}" for (_, path), outcome in zip(jobs, outcomes)
              if "ok" not in outcome and (outcome.get("error") not in ALLOWED or path.name not in outcome["message"])]
    assert not faults, "\n".join(faults)
    assert sum("error" in o for o in outcomes) > 0.3 * len(outcomes)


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


# --- files that reach beyond their own bytes ------------------------------------------------

def _description(params):
    """A description holding the parameter texts `params` {name: text}."""
    lines = "".join(f'  <parameter name="{name}" value="{text}"/>\n' for name, text in params.items())
    return f'<nolv_io version="0.1" endianness="little">\n{lines}</nolv_io>\n'.encode()


_LAUGHS = (b'<!DOCTYPE nolv_io [<!ENTITY a "aaaaaaaaaa">'
           + b"".join(b"<!ENTITY %c \"%s\">" % (98 + i, b"&%c;" % (97 + i) * 10) for i in range(8)) + b"]>\n")
# Integer keys that share the bucket of an unsalted table of 85229 buckets keyed by the
# hash itself (65,000 keys, 0.96 MB of text): quadratic to count there (9.9 s).
_ONE_BUCKET = "{" + ", ".join(f"{k * 85229}: 0" for k in range(65_000)) + "}"


def _tar_cases(intact):
    """{name: (description or archive bytes, the kind of compression)} of crafted tars."""
    xml = tarfile.open(intact["tar"]).extractfile("info.xml").read()
    laughs = xml.replace(b"<nolv_io", _LAUGHS + b"<nolv_io", 1).replace(
        b"</nolv_io>", b'  <parameter name="x" value="&i;"/>\n</nolv_io>')
    sums = _description({f"p{k}": "1+" * 30_000 + "1" for k in range(60)})
    return {"document type": (laughs, None), "document type, bz2": (laughs, "bz2"),
            "sums for the parser, bz2": (sums, "bz2"),
            "keys of one bucket": (_description({"table": _ONE_BUCKET}), None)}


@pytest.mark.parametrize("case, outcome, words", [
    ("document type", "builtins.ValueError", "declares a document type"),
    ("document type, bz2", "builtins.ValueError", "declares a document type"),
    ("sums for the parser, bz2", "builtins.ValueError", "that need Python's parser"),
    ("keys of one bucket", "ok", None),
])
def test_descriptions_that_expand_or_cost_time_are_refused_or_read_within_bounds(intact, tmp_path, case, outcome,
                                                                                words):
    # A DTD's entities expanded 307 bytes of bz2 to 1.9 GB; 60 texts of sums cost the
    # parser 0.2 s each; integer keys of one bucket took 9.9 s for 0.96 MB. Read in a
    # process that may map 256 MiB beyond its modules, within 2 s.
    description, compress = _tar_cases(intact)[case]
    data = rebuilt_with_description(intact["tar"], description)
    path = tmp_path / ("case.dat" + ("." + compress if compress else ""))
    path.write_bytes(COMPRESS[compress](data) if compress else data)
    answer = read_in_children([("tar", path)], workers=1, extra=256 * MIB, seconds=2)[0]
    if outcome == "ok":
        assert answer == {"ok": True}, answer
    else:
        refused(answer, path, outcome, "member 'info.xml'", words)


@pytest.mark.parametrize("kind", ["gz", "xz"])
def test_compressed_archive_cut_in_its_last_bytes_reads_or_is_refused_naming_it(intact, tmp_path, kind):
    # The end-of-archive marker lies before the padding: a stream cut there lists every
    # member, and the archive module's own first read past the marker raised EOFError
    # naming no file.
    data = COMPRESS[kind](intact["tar"].read_bytes())
    jobs = []
    for cut in range(1, 41):
        path = tmp_path / f"cut{cut}.dat.{kind}"
        path.write_bytes(data[:-cut])
        jobs.append(("tar", path))
    outcomes = read_in_children(jobs)
    wrong = [(path.name, o) for (_, path), o in zip(jobs, outcomes)
             if o != {"ok": True} and (o.get("error") != "tarfile.ReadError" or path.name not in o["message"])]
    assert not wrong, wrong
    assert {"ok": True} in outcomes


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
        # Three values in one deflated chunk of 256 MiB (270 kB): reading them took 513 MB.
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
    # Through Reader.get, external storage, external links and virtual datasets returned
    # another file's bytes (any file the user could read), external storage naming a FIFO
    # hung, two deflate filters inflated 1 GiB from 5 kB, 1,200 nested groups gave a bare
    # RecursionError and a chunk wider than its variable cost 513 MB for 24 bytes. Each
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
    # A variable of variable-length strings raised an AttributeError about itemsize; an
    # attribute of integer keys of one bucket read in quadratic time; attribute texts of
    # sums had no bound in number.
    path = tmp_path / "strings.nc"
    with netCDF4.Dataset(path, "w") as ds:
        ds.createDimension("n", 2)
        ds.createVariable("s", str, ("n",))[:] = np.array(["a", "bc"], dtype=object)
    keys, sums = tmp_path / "keys.nc", tmp_path / "sums.nc"
    for target, attributes in [(keys, {"table": _ONE_BUCKET}), (sums, {f"p{k}": "1+" * 30_000 + "1" for k in range(60)})]:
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
# read, within bounds --------------------------------------------------------------------------

# Modules that the check's child imports (and sitecustomize, which an interpreter imports
# when it starts).
PLANTED = ["secrets", "runpy", "resource", "h5py", "netCDF4", "numpy", "sitecustomize"]


def test_the_check_runs_no_module_planted_in_the_working_directory_or_the_path(tmp_path):
    # The check's child was started as `python -c`, which puts the working directory first
    # on the import path: a secrets.py there ran at every read of an HDF5 file, and the
    # read then returned the right values. Here modules of the names the child imports lie
    # in the working directory and in PYTHONPATH, each leaving a mark when it runs; the
    # reading process has taken both off its own path (its modules are loaded).
    planted = tmp_path / "planted"
    planted.mkdir()
    for directory in (tmp_path, planted):
        for name in PLANTED[:-1] if directory == planted else PLANTED:
            (directory / f"{name}.py").write_text(f"open({str(directory / ('ran-' + name))!r}, 'w').close()\n")
    write_netcdf(tmp_path / "data.nc", "NETCDF4")
    code = f"""
import sys
sys.path[:] = [p for p in sys.path if p not in ("", {str(planted)!r})]
from kovra.dft.io.netcdf import Reader
from kovra.mpi import world
print(Reader("data.nc", world).get("i").tolist())
"""
    env = dict(os.environ, PYTHONPATH=str(planted), OPENBLAS_NUM_THREADS="1", KOVRA_NO_MPI="1")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.stdout == "[1, 2, 3]\n", out.stderr
    assert not sorted(path.name for path in tmp_path.rglob("ran-*"))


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
    # A file that had passed the check was not checked again while its size and
    # modification time stayed: rewritten in place to keep its values in another file,
    # its time put back, the next read returned the other file's bytes.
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
    # The check and the library opened the file by name, one after the other: a file
    # renamed into place between them was read unchecked (4 reads in 10 returned another
    # file's bytes). Here the other file is renamed into place as the first check
    # returns. The classic file checked is the one read; the HDF5 library cannot open a
    # file no name leads to, so the file now under the name is opened anew and checked.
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


def test_a_fifo_in_place_of_a_data_file_is_refused_without_waiting(tmp_path, child):
    # Each reader opened the file by name and waited for a writer for ever.
    fifo = tmp_path / "data.nc"
    os.mkfifo(fifo)
    for kind in ("tar", "iter", "netcdf"):
        refused(child.read(kind, fifo), fifo, "builtins.OSError", "data.nc' is a FIFO, not a regular file")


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


@pytest.mark.parametrize("seconds", [3, pytest.param(_netcdf_file._HDF5_OPEN_SECONDS, marks=pytest.mark.slow)])
def test_a_refused_file_costs_its_time_limit_once_per_process(intact, tmp_path, monkeypatch, seconds):
    # A file that makes the HDF5 library loop cost the whole time limit of the check (60 s
    # of a core) at every read. The refusal is remembered by the file's device, inode,
    # size and modification time; the file written anew is checked and read.
    path = looping_copy(intact, tmp_path / "heap.nc")
    monkeypatch.setattr(_netcdf_file, "_HDF5_OPEN_SECONDS", seconds)
    probe, started = _netcdf_file._probe_in_child, []
    monkeypatch.setattr(_netcdf_file, "_probe_in_child", lambda source: started.append(1) or probe(source))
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
