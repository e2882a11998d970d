"""What the damaged-file tests share: a child process that reads files under an
address-space and a time limit (a hang or a crash is seen as such, a huge allocation
fails there), intact files as the package writes them, ways of damaging a tar archive,
and the errors a reader may raise for a bad file.
"""
import bz2
import gzip
import io
import json
import lzma
import os
import re
import select
import subprocess
import sys
import tarfile
import threading
import time

import netCDF4
import numpy as np

from kovra.dft.io._netcdf_file import NetCDFFile
from kovra.dft.io.iterarchive import IncrementalWriter
from kovra.dft.io.tar import Writer

ADDRESS_SPACE = 4 << 30
SECONDS_PER_FILE = 10
CROWDED_WAIT = 6
MIB = 1 << 20
COMPRESS = {"gz": gzip.compress, "bz2": bz2.compress, "xz": lzma.compress}


# The child reads every file it is sent, touching all that a caller could ask for, and
# answers one JSON line per file.
CHILD = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (%(limit)d, %(limit)d))
import kovra.dft.io._hdf5_checker
from kovra.dft.io.iterarchive import IncrementalReader
from kovra.dft.io.netcdf import Reader as NetCDFReader
from kovra.dft.io.tar import Reader as TarReader
from kovra.mpi import world

if %(extra)d:  # at most this many bytes mapped beyond what the modules take
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (size + %(extra)d, size + %(extra)d))

# The HDF5 library's own loops are cut short well within the time per file.
kovra.dft.io._hdf5_checker._HDF5_OPEN_SECONDS = %(hdf5_seconds)d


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


def _tree_seconds(pid):
    """Processor seconds used so far by process `pid` and its living descendants."""
    tick = os.sysconf("SC_CLK_TCK")
    parents, used = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents[int(entry)] = int(fields[1])
        used[int(entry)] = (int(fields[11]) + int(fields[12])) / tick
    tree, total = {pid}, 0.0
    grown = True  # a child's number may be below its parent's: walk until nothing is added
    while grown:
        grown = False
        for p, q in parents.items():
            if q in tree and p not in tree:
                tree.add(p)
                grown = True
    for p in tree:
        total += used.get(p, 0.0)
    return total


class ChildReader:
    """A child process that reads files in turn; one that crashes or overruns is replaced.
    `extra`: the bytes it may map beyond what it holds once its modules are loaded (else
    ADDRESS_SPACE in all); `seconds`: the time it has for each file (its check of an HDF5
    file a tenth of it in processor time: a crowded machine may give it a part of a core)."""

    def __init__(self, extra=0, seconds=SECONDS_PER_FILE):
        self.proc = None
        self.buffer = b""
        self.extra, self.seconds = extra, seconds

    def _start(self):
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", KOVRA_NO_MPI="1")
        code = CHILD % {"limit": ADDRESS_SPACE, "hdf5_seconds": max(1, self.seconds // 10), "extra": self.extra}
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env)
        self.buffer = b""
        answer = self._answer(60)
        assert answer == {"ready": True}, answer

    def _answer(self, timeout):
        # `timeout` is what the child may take on a machine of its own. On a crowded one it
        # gets a part of a core, so a hang is declared only when it has also had half of
        # that in processor time (with the checker it started), or after CROWDED_WAIT times
        # the wall time whatever it had: a child blocked on nothing must still be caught.
        fd = self.proc.stdout.fileno()
        start, used = time.monotonic(), _tree_seconds(self.proc.pid)
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                waited = time.monotonic() - start
                if _tree_seconds(self.proc.pid) - used < timeout / 2 and waited < CROWDED_WAIT * timeout:
                    continue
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


def kind_of(name):
    return name if name in ("tar", "iter") else "netcdf"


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


# The errors the readers raise for bad files; anything else (SystemError, MemoryError, a
# hang, a crash) is a fault.
ALLOWED = {"builtins.ValueError", "builtins.OSError", "builtins.KeyError", "builtins.IndexError",
           "builtins.OverflowError", "builtins.AssertionError", "builtins.AttributeError",
           "builtins.RuntimeError", "tarfile.ReadError", "xml.sax._exceptions.SAXParseException"}


def refused(outcome, path, error, *words):
    assert outcome.get("error") == error, outcome
    assert path.name in outcome["message"], outcome
    for word in words:
        assert word in outcome["message"], outcome


# Integer keys that share the bucket of an unsalted table of 85229 buckets keyed by the
# hash itself (65,000 keys, 0.96 MB of text): quadratic to count there (9.9 s).
ONE_BUCKET = "{" + ", ".join(f"{k * 85229}: 0" for k in range(65_000)) + "}"
