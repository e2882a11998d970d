"""The layout check of an HDF5 file, run by `_netcdf_file` in its checker, a child
process: what the package's data files never hold (`_hdf5_layout`), then the open by the
NetCDF library under a limit on the memory mapped (`_check_file`).

The checker is started isolated (``python -I``: neither the working directory nor the
user's site directory on its import path, no PYTHON* variable heeded), is given the
import path of the process that starts it (but for the working directory and a script's
own) and runs this file, given by path, with nothing of the package imported: it needs
only the standard library, numpy, h5py and netCDF4, loaded once when it starts. Then it
loads nothing more, and checks one file after another as the descriptors arrive over
its socket (`_serve`), until that process closes the socket or leaves it idle.
"""
import json
import math
import os
import resource
import signal
import socket
import sys

import netCDF4
import numpy as np

# A checker that no file reached for this long ends (exit status _IDLE): an idle process of
# some 80 MB for every process of a job that once read an HDF5 file would add up.
_IDLE_SECONDS = 60
_IDLE = 4
# The filters netCDF4 writes (zlib, shuffle, fletcher32), by their HDF5 filter id, each
# at most once in a variable's pipeline: any other (or one twice, which multiplies what
# a chunk inflates to) is refused before a value is read.
_HDF5_FILTERS = {1: "deflate", 2: "shuffle", 3: "fletcher32"}
# The names of the HDF5 library's other filters and of the registered plugins most often
# met, for the refusal.
_HDF5_FILTER_NAMES = {4: "szip", 5: "n-bit", 6: "scale-offset", 305: "LZO", 307: "bzip2", 32000: "LZF",
                      32001: "Blosc", 32004: "LZ4", 32008: "bitshuffle", 32013: "zfp", 32015: "Zstandard",
                      32017: "SZ", 32024: "SZ3", 32026: "Blosc2"}
# How deeply groups may nest: the NetCDF library walks them recursively.
_HDF5_MAX_DEPTH = 32
# What the NetCDF library keeps for each group and variable of an open file (a dimension
# is a variable in HDF5): 21 to 33 kB measured, whatever the file stores of it.
_HDF5_OBJECT_COST = 40 << 10
# What opening an HDF5 file may take: this many times its size, and at least the floor
# (some 3,200 groups and variables). netCDF4 writes a group in some 250 bytes, a
# variable in 500; HDF5's most compact layout takes 160 bytes for a group.
_HDF5_OPEN_FACTOR = 32
_HDF5_OPEN_FLOOR = 128 << 20
# The child may map this much beyond the open's allowance: the HDF5 library's metadata
# cache and h5py's objects.
_HDF5_CHILD_SLACK = 64 << 20
# A chunk holds at most its variable's declared values, or this many bytes (the NetCDF
# library's own chunks take at most 4 MiB): reading one value reads its whole chunk.
_HDF5_CHUNK_FLOOR = 64 << 20


def _open_allowance(filesize):
    """The bytes that opening an HDF5 file of `filesize` bytes may take."""
    return max(_HDF5_OPEN_FACTOR * filesize, _HDF5_OPEN_FLOOR)


def _descriptor_path(fd):
    """A path that opens the file open as `fd` itself, whatever stands under its name now."""
    return f"/proc/self/fd/{fd}" if os.path.isdir("/proc/self/fd") else f"/dev/fd/{fd}"


def _filter_name(code, stored):
    """A filter as a refusal names it: its name and number."""
    name = _HDF5_FILTER_NAMES.get(code)
    if name is None:
        stored = stored.decode("utf-8", "replace").strip()[:40] if stored else ""
        return f"a filter the file calls {stored!r} (HDF5 filter {code})" if stored else f"the HDF5 filter {code}"
    return f"the {name} filter (HDF5 filter {code})"


def _hdf5_layout(path, filesize):
    """What in the HDF5 file `path` (of `filesize` bytes) the package's data files never
    hold, as a clause (None for nothing), and the count of its groups and variables: a
    link to another file (external), a soft or user-defined link, an object reached by two
    links, groups nested beyond _HDF5_MAX_DEPTH, more groups and variables than opening a
    file of its size may keep (_open_allowance), a variable whose values lie in other files
    (external storage, a virtual layout), pass through a filter netCDF4 does not write or
    come in chunks larger than the variable. Only the file's metadata is read, through
    h5py; one group is open at a time."""
    import h5py
    from h5py import h5d, h5l, h5o

    allowance = _open_allowance(filesize)
    most = allowance // _HDF5_OBJECT_COST
    objects = 0
    with h5py.File(path, "r") as f:
        root = f["/"].id
        seen = {h5o.get_info(root).addr}
        todo = [(b"", "", 1)]  # groups still to list: their path from the root
        while todo:
            inside, where, depth = todo.pop()
            group = h5o.open(root, inside) if inside else root
            for name in group:
                at = f"{where}/{name.decode('utf-8', 'replace')}"
                kind = group.links.get_info(name).type
                if kind == h5l.TYPE_EXTERNAL:
                    return f"its link {at!r} leads to another file", objects
                if kind != h5l.TYPE_HARD:
                    return f"its link {at!r} is a {'soft' if kind == h5l.TYPE_SOFT else 'user-defined'} link", objects
                info = h5o.get_info(group, name)
                if info.addr in seen:
                    return f"its object {at!r} is reached by a second link", objects
                seen.add(info.addr)
                objects += 1
                if objects > most:
                    return (f"it holds more than {most} groups and variables, and the NetCDF library keeps some "
                            f"{_HDF5_OBJECT_COST >> 10} kB for each while the file is open: more than the "
                            f"{allowance >> 20} MiB that opening a file of {filesize} bytes may take"), objects
                if info.type == h5o.TYPE_GROUP:
                    if depth >= _HDF5_MAX_DEPTH:
                        return f"its groups nest more than {_HDF5_MAX_DEPTH} deep (at {at!r})", objects
                    todo.append((inside + b"/" + name, at, depth + 1))
                elif info.type == h5o.TYPE_DATASET:
                    refusal = _dataset_refusal(h5o.open(group, name), at, h5d)
                    if refusal:
                        return refusal, objects
    return None, objects


def _dataset_refusal(dataset, at, h5d):
    """What the HDF5 dataset `dataset` (at `at`) holds that the package's files never do,
    as a clause, or None."""
    plist = dataset.get_create_plist()
    layout = plist.get_layout()
    if layout == h5d.VIRTUAL:
        return f"its variable {at!r} is virtual (its values lie in other files)"
    if plist.get_external_count():
        return f"its variable {at!r} keeps its values in external files"
    filters = [plist.get_filter(i) for i in range(plist.get_nfilters())]
    for code, _, _, stored in filters:
        if code not in _HDF5_FILTERS:
            return (f"its variable {at!r} passes through {_filter_name(code, stored)}, and the package reads "
                    "no filter but deflate, shuffle and fletcher32")
    if len({code for code, *_ in filters}) < len(filters):
        return f"its variable {at!r} passes through one filter twice"
    if layout == h5d.CHUNKED:
        itemsize = dataset.get_type().get_size()
        chunk = int(np.prod(plist.get_chunk(), dtype=object)) * itemsize
        declared = int(np.prod(dataset.shape, dtype=object)) * itemsize
        if chunk > max(declared, _HDF5_CHUNK_FLOOR):
            return (f"its variable {at!r} holds {declared} bytes in chunks of {chunk} bytes, and a read of one "
                    "value reads its whole chunk")
    return None


def _limit_address_space(extra):
    """Let this process map at most `extra` bytes beyond what it maps now (never more than
    its limit allows already)."""
    import resource
    try:
        with open("/proc/self/status") as f:
            mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    except (OSError, StopIteration, ValueError, IndexError):
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = mapped + extra
    for bound in (soft, hard):
        if bound != resource.RLIM_INFINITY:
            limit = min(limit, bound)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))


def _limit_processor_time(seconds):
    """Let this process run for at most `seconds` more of processor time (never more than
    its limit allows already): the system ends it then with SIGXCPU."""
    used = resource.getrusage(resource.RUSAGE_SELF)
    soft, hard = resource.getrlimit(resource.RLIMIT_CPU)
    limit = math.ceil(used.ru_utime + used.ru_stime + seconds)  # (whole seconds only)
    for bound in (soft, hard):
        if bound != resource.RLIM_INFINITY:
            limit = min(limit, bound)
    resource.setrlimit(resource.RLIMIT_CPU, (limit, hard))


def _check_file(fd, answer, seconds):
    """Check the HDF5 file open as `fd`, then open it with netCDF4, mapping no more than
    opening a file of its size may take and running for at most `seconds` of processor
    time; `answer` takes each answer for the parent: {"refused": why} for a file not to
    be read, else {"layout": count of groups and variables} once the layout passed and
    {"opened": whether the library opened it}."""
    path = _descriptor_path(fd)
    size = os.fstat(fd).st_size
    allowance = _open_allowance(size)
    _limit_address_space(allowance + _HDF5_CHILD_SLACK)
    _limit_processor_time(seconds)
    try:
        refusal, objects = _hdf5_layout(path, size)
    except MemoryError:
        refusal = (f"its layout takes more than the {(allowance + _HDF5_CHILD_SLACK) >> 20} MiB to check that a "
                   f"file of {size} bytes may take")
    except Exception as e:  # the checks need the whole layout
        refusal = f"it is a damaged HDF5 file (its layout could not be read: {type(e).__name__}: {e})"
    if refusal:
        answer({"refused": refusal})
        return
    answer({"layout": objects})
    try:
        netCDF4.Dataset(path, "r").close()
    except (MemoryError, OSError) as e:
        if not isinstance(e, MemoryError) and "Memory allocation" not in str(e):
            # The library refuses the file with an error: the reading process will too.
            answer({"opened": False})
            return
        answer({"refused": f"the NetCDF library takes more than the {(allowance + _HDF5_CHILD_SLACK) >> 20} MiB to "
                           f"open it that a file of {size} bytes may take"})
        return
    answer({"opened": True})


def _serve(sock_fd):
    """The checker's life: check each file whose descriptor arrives over the socket
    `sock_fd` with the processor time it may take (seconds, as text), each under its own
    limits on the memory mapped and the processor time; end when the parent closes the
    socket (status 0) or sends nothing for _IDLE_SECONDS (status _IDLE)."""
    import h5py  # noqa: F401  (loaded before any limit: what the modules map is not the file's)
    from h5py import h5d, h5l, h5o  # noqa: F401
    # Ctrl-C at the terminal reaches this process too: the parent stops it if need be.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A crash on a damaged file, or the processor time used up, leaves no core file.
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    # Everything is loaded: nothing more is, from anywhere.
    sys.path[:] = []
    sys.path_importer_cache.clear()
    limits = {kind: resource.getrlimit(kind) for kind in (resource.RLIMIT_AS, resource.RLIMIT_CPU)}
    sock = socket.socket(fileno=sock_fd)

    def answer(message):
        sock.sendall(json.dumps(message).encode() + b"\n")

    answer({"ready": True})
    sock.settimeout(_IDLE_SECONDS)
    while True:
        try:
            request, fds, _, _ = socket.recv_fds(sock, 16, 1, socket.MSG_CMSG_CLOEXEC)
        except TimeoutError:
            return _IDLE
        except ConnectionError:
            return 0
        if not request:
            return 0
        sock.settimeout(None)
        try:
            _check_file(fds[0], answer, int(request))
        finally:
            for fd in fds:
                os.close(fd)
            for kind, limit in limits.items():
                resource.setrlimit(kind, limit)
        sock.settimeout(_IDLE_SECONDS)
