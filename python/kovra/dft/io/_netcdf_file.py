"""NetCDF files as the data-file modules use them, over netCDF4.

`NetCDFFile(filename, mode="r")` gives the small object model that the ETSF exporter
and the NetCDF data-file reader are written against:

- global attributes are attributes of the file object (text comes back as `str`,
  numbers as a one-dimensional array even when one value is stored);
- `dimensions` maps each dimension name to its length;
- `variables` maps each variable name to a `NetCDFVariable` with `shape`,
  `dimensions` (names), attributes as Python attributes, `getValue()` /
  `assignValue(value)` for scalars and numpy-style indexing and slice assignment;
- `createDimension(name, length)` and `createVariable(name, typecode, dimensions)`
  in mode "w"; `close()`.

Mode "w" writes the classic NetCDF format. The file is built under a temporary name
in the target directory and renamed into place by `close()`, so an existing file of
that name is replaced only by a complete one and an interrupted write leaves nothing
under the real name.

Mode "r" opens any format netCDF4 reads (classic, 64-bit offset, CDF-5, HDF5). The file
is opened once, without waiting (a FIFO or a device is refused, naming it), and the
checks and the C library read that one open file, whatever is renamed into place under
its name meanwhile; a read from a file that was written since it was checked is
refused. For the classic formats the header is parsed and checked against the file
size before the C library opens the file: a corrupted header (an absurd count) can crash
the library, and a truncated file would read as zeros in place of its missing bytes. An
HDF5 file is checked and opened first by the process's checker, a child process, under
a time limit and a limit on the memory it maps, since damage to some of its structures
makes the HDF5 library loop for ever: its layout (through h5py, metadata only) must hold
nothing that reaches beyond the file (external links, external or virtual storage), no
filter but those netCDF4 writes, chunks no larger than their variable (or 64 MiB),
groups nested a few levels, and no more groups and variables than opening a file of its
size may keep (some 40 kB each, within 32 times the file's size or 128 MiB). The checker
starts isolated (no PYTHON* variable heeded, no filter plugin loaded), with this
process's import path but for the working directory and the script's own, loads numpy,
h5py and netCDF4 and then nothing more, and runs the code of `_hdf5_check` only; it is
started at the first check and ends when idle for a minute. A damaged file, or one
holding what the package's files never hold, raises OSError naming the file and the
fault; such a refusal is remembered while the file keeps its identity, size and
modification time. A file that passed is not checked again while it keeps its change
time too. A checker ended by a signal from outside (the out-of-memory killer) fails the
open with OSError saying so, and the file is checked anew at its next open. A variable
of variable-length, compound or enumerated values is refused when it is read
(TypeError).
"""
import atexit
import contextlib
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import netCDF4
import numpy as np

from kovra.dft.io import _hdf5_check
from kovra.dft.io._hdf5_check import (_HDF5_CHILD_SLACK, _HDF5_OBJECT_COST, _descriptor_path, _hdf5_layout,
                                      _open_allowance)

__all__ = ["NetCDFFile", "NetCDFVariable"]

# Element types of the classic format, by numpy type code.
_CLASSIC_CODES = {"b": "i1", "c": "S1", "S": "S1", "h": "i2", "i": "i4", "f": "f4", "d": "f8"}


class NetCDFVariable:
    """One variable of an open `NetCDFFile`."""

    def __init__(self, file, var):
        object.__setattr__(self, "_file", file)
        object.__setattr__(self, "_var", var)

    @property
    def shape(self):
        self._file._check_open()
        return tuple(int(n) for n in self._var.shape)

    @property
    def dimensions(self):
        self._file._check_open()
        return tuple(str(d) for d in self._var.dimensions)

    def typecode(self):
        return self._var.dtype.char

    def __repr__(self):
        return f"<NetCDFVariable {self._var.name!r} {self.dimensions} of {self._file._filename!r}>"

    # Attributes of the variable are Python attributes of this object.
    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._file._check_open()
        if name not in self._var.ncattrs():
            raise AttributeError(
                f"variable {self._var.name!r} of {self._file._filename!r} has no attribute {name!r}")
        return _attribute_value(self._var.getncattr(name))

    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError(f"cannot set {name!r} on a NetCDF variable")
        self._file._check_writable()
        self._var.setncattr(name, _stored_attribute(name, value))

    def getValue(self):
        """The value of a variable without dimensions."""
        self._file._check_open()
        read = self._check_memory(...)
        with self._library_errors(read), self._file._unchanged():
            return self._var[...][()]

    def assignValue(self, value):
        """Set the value of a variable without dimensions."""
        self._file._check_writable()
        self._var.assignValue(self._stored(value))

    def __getitem__(self, index):
        self._file._check_open()
        read = self._check_memory(index)
        with self._library_errors(read), self._file._unchanged():
            return self._var[index]

    def _check_memory(self, index):
        """TypeError naming the file and the variable when it holds values of a kind the
        package's data files never hold (variable-length, compound or enumerated), and
        MemoryError when what `index` selects does not fit the memory this process may
        use, before anything is read: netCDF4 holds the values twice while it reads them,
        and the HDF5 library its chunk cache and a few chunks besides (an HDF5 variable of
        unwritten chunks states any size in a few bytes). Returns the estimate and the
        memory left."""
        var = self._var
        dtype = var.dtype
        if not var._isprimitive or not isinstance(dtype, np.dtype) or dtype.kind not in "biufcS":
            kind = ("variable-length values" if var._isvlen else "compound records" if var._iscompound
                    else "enumerated values" if var._isenum else "values")
            raise TypeError(f"{self._file._filename!r}: variable {var.name!r} holds {kind} "
                            f"({getattr(dtype, '__name__', dtype)}), which the package's data files never hold: "
                            "not read")
        shape = self.shape
        count = _selected(shape, index)
        nbytes = 2 * count * dtype.itemsize + self._chunk_buffers()
        left = _memory_left()
        if left is not None and nbytes > left:
            what = "all of it" if count == int(np.prod(shape, dtype=object)) else f"{count} of its values"
            raise MemoryError(f"{self._file._filename!r}: variable {var.name!r} of shape {shape} "
                              f"({dtype}): reading {what} needs about {nbytes / 1e9:.3g} GB, more than "
                              f"the {left / 1e9:.3g} GB of memory this process may use")
        return nbytes, left

    def _chunk_buffers(self):
        """What the HDF5 library holds besides the values while it reads a variable stored
        in chunks: its chunk cache and a few chunks being decompressed (0 for a variable
        stored whole)."""
        try:
            chunks = self._var.chunking()
            cache = self._var.get_var_chunk_cache()[0] if isinstance(chunks, (list, tuple)) else 0
        except (AttributeError, RuntimeError):
            return 0
        if not isinstance(chunks, (list, tuple)):
            return 0
        return int(cache) + 4 * int(np.prod(chunks, dtype=object)) * self._var.dtype.itemsize

    def _library_errors(self, read):
        return _library_errors(self._file._filename, f"variable {self._var.name!r} could not be read", read)

    def __setitem__(self, index, value):
        self._file._check_writable()
        value = self._stored(value)
        try:
            self._var[index] = value
        except RuntimeError as e:
            # The library's report of a failed write (a full disk: "Operation not allowed
            # in define mode" when the header could not be written) names no file.
            if not str(e).startswith("NetCDF:"):
                raise
            raise RuntimeError(f"{self._file._filename!r}: variable {self._var.name!r} could not be "
                               f"written ({e})") from e

    def _stored(self, value):
        if self._var.dtype != np.dtype("S1"):
            return value
        # Text goes into a character variable one byte per position.
        if isinstance(value, (str, bytes)):
            data = value.encode("utf-8") if isinstance(value, str) else value
            return np.frombuffer(data, dtype="S1")
        # Numbers would be cut to the first character of their text (1.5 -> "1").
        if np.asarray(value).dtype.kind not in "SU":
            raise TypeError(f"variable {self._var.name!r} holds characters; cannot store "
                            f"{type(value).__name__} {value!r} in it")
        return value


# How often a file replaced while it is opened is opened anew.
_OPEN_ATTEMPTS = 3


def _checked_dataset(source):
    """The netCDF4 dataset of the file of `source`, opened for reading once the checks
    passed and while the file is as it was when they began."""
    # The C library trusts the counts of a classic header (a corrupted one can crash the
    # interpreter), so the header is checked before the library sees the file.
    if not _check_classic_size(source):
        _check_hdf5_opens(source)
    source.check_unchanged()
    filename = source.filename
    with _library_errors(filename, "could not be opened"), _malformed(filename), _named(filename, source.path):
        return netCDF4.Dataset(source.path, "r")


class _Table(dict):
    """A name table whose lookup error names the file."""

    def __init__(self, what, filename, items=()):
        super().__init__(items)
        self._what = what
        self._filename = filename

    def __missing__(self, name):
        raise KeyError(f"no {self._what} {name!r} in {self._filename!r}")


class NetCDFFile:
    """A NetCDF file opened for reading ("r") or created for writing ("w")."""

    def __init__(self, filename, mode="r"):
        if mode not in ("r", "w"):
            raise ValueError(f"NetCDF file mode must be 'r' or 'w', not {mode!r}")
        filename = os.fspath(filename)
        self._set("_filename", filename)
        self._set("_mode", mode)
        self._set("_ds", None)
        self._set("_tmpname", None)
        self._set("_source", None)
        if mode == "r":
            self._open_for_reading(filename)
        else:
            self._create(filename)

    def _set(self, name, value):
        object.__setattr__(self, name, value)

    def _open_for_reading(self, filename):
        # One open: the checks and the library read this file, whatever is renamed into
        # place under its name meanwhile, and the library reads it only while it is as it
        # was when checked. The HDF5 library cannot open a file that no name leads to any
        # more: one replaced by another while it is opened is opened anew, a few times.
        for attempt in range(_OPEN_ATTEMPTS):
            source = _Source(filename)
            try:
                ds = _checked_dataset(source)
                break
            except Exception:
                replaced = source.replaced()
                source.close()
                if not replaced:
                    raise
        else:
            raise OSError(f"{filename!r} was replaced by another file while it was being opened, "
                          f"{_OPEN_ATTEMPTS} times over, so it is not read")
        self._set("_source", source)
        try:
            source.check_unchanged()
            with _malformed(filename):
                ds.set_auto_maskandscale(False)
                ds.set_auto_chartostring(False)
                dims = _Table("dimension", filename, ((str(k), len(d)) for k, d in ds.dimensions.items()))
                variables = _Table("variable", filename,
                                   ((str(k), NetCDFVariable(self, v)) for k, v in ds.variables.items()))
                ds.ncattrs()
        except BaseException:
            ds.close()
            self._close_source()
            raise
        self._set("_ds", ds)
        self._set("dimensions", dims)
        self._set("variables", variables)

    def _create(self, filename):
        directory, base = os.path.split(filename)
        if not base:
            raise IsADirectoryError(f"not a file name: {filename!r}")
        # Hidden temporary beside the target, so that the final rename stays on one file system.
        from _kovra import _hidden_name
        tmpname = os.path.join(directory, _hidden_name(base, ".part"))
        ds = netCDF4.Dataset(tmpname, "w", clobber=False, format="NETCDF3_CLASSIC")
        ds.set_auto_maskandscale(False)
        ds.set_auto_chartostring(False)
        self._set("_ds", ds)
        self._set("_tmpname", tmpname)
        self._set("dimensions", _Table("dimension", filename))
        self._set("variables", _Table("variable", filename))

    def __repr__(self):
        state = "closed" if self._ds is None else f"mode {self._mode!r}"
        return f"<NetCDFFile {self._filename!r} ({state})>"

    def _check_open(self):
        if self._ds is None:
            raise ValueError(f"NetCDF file {self._filename!r} is closed")

    def _close_source(self):
        source = self.__dict__.get("_source")
        self._set("_source", None)
        if source is not None:
            source.close()

    @contextlib.contextmanager
    def _unchanged(self):
        """Refuse a read from a file that changed since it was checked, before or while it
        is read (its values may then be another file's)."""
        self._source.check_unchanged()
        yield
        self._source.check_unchanged()

    def _check_writable(self):
        self._check_open()
        if self._mode != "w":
            raise OSError(f"NetCDF file {self._filename!r} is open for reading only")

    # Global attributes are Python attributes of the file object.
    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._check_open()
        if name not in self._ds.ncattrs():
            raise AttributeError(f"{self._filename!r} has no global attribute {name!r}")
        return _attribute_value(self._ds.getncattr(name))

    def __setattr__(self, name, value):
        if name.startswith("_") or name in dir(type(self)) or name in self.__dict__:
            raise AttributeError(f"cannot set {name!r} on a NetCDF file")
        self._check_writable()
        self._ds.setncattr(name, _stored_attribute(name, value))

    def createDimension(self, name, length):
        """Create a dimension of the given length (None: the unlimited dimension)."""
        self._check_writable()
        self._ds.createDimension(name, length)
        self.dimensions[str(name)] = None if length is None else int(length)

    def createVariable(self, name, typecode, dimensions):
        """Declare a variable of element type `typecode` (a numpy type character)."""
        self._check_writable()
        code = typecode.char if isinstance(typecode, np.dtype) else str(typecode)
        if code not in _CLASSIC_CODES:
            raise TypeError(f"variable {name!r}: the classic NetCDF format has no type for "
                            f"type code {code!r} ({np.dtype(code).name if _is_dtype(code) else 'unknown'})")
        dims = tuple(dimensions)
        for dim in dims:
            self.dimensions[dim]  # a clear KeyError before the library's own
        var = NetCDFVariable(self, self._ds.createVariable(name, _CLASSIC_CODES[code], dims))
        self.variables[str(name)] = var
        return var

    def close(self):
        """Close the file; a written file appears under its name now. A second call does nothing."""
        ds, tmpname = self._ds, self._tmpname
        if ds is None:
            return
        self._set("_ds", None)
        if tmpname is None:
            try:
                ds.close()
            finally:
                self._close_source()
            return
        self._set("_tmpname", None)
        try:
            _finish(ds, self._filename)
            os.replace(tmpname, self._filename)
        except OSError as e:
            _remove(tmpname)
            if e.filename is None:  # a write failing part-way (a full disk) names no file
                raise type(e)(e.errno, e.strerror or str(e), self._filename) from e
            raise
        except BaseException:
            _remove(tmpname)
            raise

    def _discard(self):
        """Give up a file being written: nothing appears under its name."""
        ds, tmpname = self._ds, self._tmpname
        self._set("_ds", None)
        self._set("_tmpname", None)
        if ds is not None:
            try:
                _finish(ds, self._filename)
            except Exception:
                pass
        if tmpname is not None:
            _remove(tmpname)

    def __del__(self):
        # A file being written that was never closed is incomplete: drop it.
        try:
            if self.__dict__.get("_tmpname") is not None:
                self._discard()
        except Exception:
            pass

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and self._mode == "w":
            self._discard()
        else:
            self.close()


def _is_dtype(code):
    try:
        np.dtype(code)
    except TypeError:
        return False
    return True


def _finish(ds, filename):
    """Write out and close a dataset being written; a failure raises OSError naming `filename`.

    netCDF4's Dataset marks itself closed only when the library's close succeeds, and
    closes again when it is collected: after a failed close (a full disk) that second
    close crashes the interpreter. So the data are flushed first, where a failure leaves
    the dataset open, and a dataset that cannot be flushed is closed without the check.
    """
    try:
        ds.sync()
    except RuntimeError as e:
        ds._close(False)
        raise OSError(f"{filename!r} could not be written ({e})") from e
    ds.close()


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def _attribute_value(value):
    """A stored attribute as the data-file modules see it: text, or a sequence of numbers."""
    if isinstance(value, bytes):
        return value.decode("utf-8", errors="replace")
    if isinstance(value, (str, list)):
        return value
    return np.atleast_1d(value)


def _stored_attribute(name, value):
    """An attribute value the classic format can hold; wide integers must fit 32 bits."""
    if isinstance(value, (str, bytes)):
        return value
    array = np.asarray(value)
    if array.dtype.kind in "iub" and array.dtype != np.int32:
        if array.size and (array.min() < -2**31 or array.max() >= 2**31):
            raise OverflowError(f"attribute {name!r}: integer out of the range of a NetCDF int")
        array = array.astype(np.int32)
    return array


# --- Size check of classic-format files -------------------------------------------------

_TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 4, 6: 8, 7: 1, 8: 2, 9: 4, 10: 8, 11: 8}
_ABSENT, _DIMENSION, _VARIABLE, _ATTRIBUTE = 0, 10, 11, 12
# The record count of a file whose writer did not know it (streaming): all bits set.
_STREAMING = {1: 0xFFFFFFFF, 2: 0xFFFFFFFF, 5: 0xFFFFFFFFFFFFFFFF}


class _Header:
    """Sequential big-endian reads of a classic NetCDF header."""

    def __init__(self, f, filename, version, filesize):
        self.f = f
        self._filename = filename
        self.filesize = filesize
        self.count_fmt = ">Q" if version == 5 else ">I"  # element counts and lengths
        self.offset_fmt = ">I" if version == 1 else ">Q"  # data offsets

    def _read(self, fmt):
        size = struct.calcsize(fmt)
        data = self.f.read(size)
        if len(data) != size:
            raise OSError(f"{self._filename!r}: truncated NetCDF file (its header is incomplete)")
        return struct.unpack(fmt, data)[0]

    def tag(self):
        return self._read(">I")

    def malformed(self, what):
        return OSError(f"{self._filename!r}: malformed NetCDF header: {what}")

    def count(self, itemsize=1, what="count"):
        """A count of items of `itemsize` bytes that follow in the file."""
        at = self.f.tell()
        n = self._read(self.count_fmt)
        if n * itemsize > self.filesize - self.f.tell():
            raise self.malformed(f"the {what} {n} at byte {at} is more than the file holds")
        return n

    def length(self):
        return self._read(self.count_fmt)

    def offset(self):
        return self._read(self.offset_fmt)

    def skip(self, nbytes):
        nbytes += -nbytes % 4
        self.f.seek(nbytes, os.SEEK_CUR)

    def name(self):
        n = self.count(what="name length")
        try:
            name = self.f.read(n).decode("utf-8")
        except UnicodeDecodeError as e:
            raise self.malformed(f"a name that is not UTF-8 text ({e})") from None
        self.f.seek(-n % 4, os.SEEK_CUR)
        return name

    def unique(self, names, what):
        """Refuse a list of names in which one occurs twice (the library would keep one)."""
        seen = set()
        for name in names:
            if name in seen:
                raise self.malformed(f"two {what} named {name!r}")
            seen.add(name)

    def attributes(self):
        tag, n = self.tag(), self.count(what="attribute count")
        if tag not in (_ABSENT, _ATTRIBUTE):
            raise self.malformed(f"attribute list tag {tag:#x}")
        names = []
        for _ in range(n):
            names.append(self.name())
            nc_type = self.tag()
            if nc_type not in _TYPE_SIZES:
                raise self.malformed(f"attribute type {nc_type}")
            self.skip(self.count(_TYPE_SIZES[nc_type], "attribute length") * _TYPE_SIZES[nc_type])
        self.unique(names, "attributes")


@contextlib.contextmanager
def _library_errors(filename, what, read=None):
    """Name the file in the library's bare reports of damage ("NetCDF: HDF error"); its
    report of memory it could not get is a MemoryError, and so is a failure of a read
    that `read` (its estimated bytes, the memory left then) says took more than half of
    the memory left: the HDF5 library reports the buffers it cannot get as its own
    error."""
    try:
        yield
    except RuntimeError as e:
        if not str(e).startswith("NetCDF:"):
            raise
        if "Memory allocation" in str(e):
            raise MemoryError(f"{filename!r}: {what} ({e}): not enough memory") from e
        if read is not None and read[1] is not None and 2 * read[0] > read[1]:
            raise MemoryError(f"{filename!r}: {what} ({e}): the read needs about {read[0] / 1e9:.3g} GB of the "
                              f"{read[1] / 1e9:.3g} GB of memory this process may use, and the library could not "
                              "get its buffers") from e
        raise RuntimeError(f"{filename!r}: {what} ({e}): the file is damaged") from e


def _selected(shape, index):
    """How many values `index` (integers, slices, an Ellipsis, sequences of integers or
    booleans for single axes) selects of a variable of `shape`; the whole variable's
    count for anything else."""
    whole = int(np.prod(shape, dtype=object))
    items = index if isinstance(index, tuple) else (index,)
    ellipses = [i for i, item in enumerate(items) if item is Ellipsis]
    if len(ellipses) > 1:
        return whole
    if ellipses:
        at = ellipses[0]
        items = items[:at] + (slice(None),) * max(len(shape) - len(items) + 1, 0) + items[at + 1:]
    if len(items) > len(shape):
        return whole
    count = 1
    for n, item in zip(shape, items):
        if isinstance(item, slice):
            count *= len(range(*item.indices(n)))
        elif isinstance(item, (int, np.integer)):
            continue
        else:
            try:
                picked = np.asarray(item)
            except Exception:
                return whole
            if picked.ndim != 1 or picked.dtype.kind not in "biu":
                return whole
            count *= int(np.count_nonzero(picked)) if picked.dtype.kind == "b" else picked.size
    for n in shape[len(items):]:
        count *= n
    return count


def _memory_left():
    """Bytes this process may still take (the package's one count: free memory, a
    container's limit and what the address-space limit leaves beyond what is mapped);
    None when none can be told."""
    from _kovra import _memory_available
    return _memory_available()


@contextlib.contextmanager
def _malformed(filename):
    """Refuse a file that netCDF4 trips over while opening it (it expects sound metadata:
    a damaged one leaves it with a missing variable or a name that is not text)."""
    try:
        yield
    except UnicodeDecodeError as e:
        raise OSError(f"{filename!r}: malformed NetCDF file: a name in it is not UTF-8 text ({e})") from e
    except (AttributeError, KeyError, IndexError, TypeError, ValueError) as e:
        raise OSError(f"{filename!r}: malformed NetCDF file ({type(e).__name__}: {e})") from e


# --- The file being read -------------------------------------------------------------------

class _Source:
    """A data file open for reading, once: the checks of its header and layout and the
    NetCDF library all read it through this one descriptor (the library and the checking
    child by `path`, which opens the same file whatever is renamed into place under its
    name meanwhile). Never waits on a FIFO; refuses what is not a regular file."""

    def __init__(self, filename):
        from _kovra import _open_data_file
        self.filename = filename
        self.file = _open_data_file(filename)
        self.fd = self.file.fileno()
        self.stat = os.fstat(self.fd)
        self.size = self.stat.st_size
        self.path = _descriptor_path(self.fd)
        # What a refusal is remembered by within the process.
        self.key = self.stat.st_dev, self.stat.st_ino, self.size, self.stat.st_mtime_ns

    def check_unchanged(self):
        """OSError when the file is not as it was when it was opened (written, cut or
        touched since): what was checked is no longer what would be read."""
        then, now = self.stat, os.fstat(self.fd)
        # The change time cannot be put back (setting the modification time sets it too);
        # a link made or removed sets it as well, and leaves the bytes as they were (a file
        # renamed into place over this one).
        if (now.st_size, now.st_mtime_ns) != (then.st_size, then.st_mtime_ns) or \
                (now.st_ctime_ns != then.st_ctime_ns and now.st_nlink == then.st_nlink):
            raise OSError(f"{self.filename!r} changed after it was opened and checked, so it is not read: open it "
                          "again once it is written")

    def replaced(self):
        """Whether no name leads to the file any more (another was renamed over it)."""
        return os.fstat(self.fd).st_nlink == 0

    def close(self):
        self.file.close()


@contextlib.contextmanager
def _named(filename, path):
    """The library's errors of an open name the file as the caller named it."""
    try:
        yield
    except OSError as e:
        if e.filename != path:
            raise
        raise type(e)(e.errno, e.strerror, filename) from None


# --- HDF5 files: checked and opened by the checker first ----------------------------------

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
# Opening a sound file takes well under a second; the limit only separates a file that
# makes the library loop from one with a great many variables. The checker's start (an
# interpreter loading numpy, h5py and netCDF4) counts in the first check's time.
_HDF5_OPEN_SECONDS = 60
# The checker, started isolated (-I: neither the working directory nor the script's, nor
# the user's site directory, on its import path; PYTHON* variables ignored), takes the
# import path it is given and runs the _serve of `_hdf5_check`, given by path, on the
# socket it inherits.
_HDF5_CHECKER = ("import json, runpy, sys; sys.path[:] = json.loads(sys.argv[3]) + "
                 "[p for p in sys.path if p not in json.loads(sys.argv[3])]; "
                 "sys.exit(runpy.run_path(sys.argv[1])['_serve'](int(sys.argv[2])))")
# The signals a process raises itself when it fails (a fault of memory, an abort): the
# HDF5 library crashing on the file. Any other signal came from outside.
_CRASH_SIGNALS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT, signal.SIGSYS,
                  signal.SIGTRAP}
# Why each file refused in this process was, by (device, inode, size, mtime): a file that
# makes the library loop costs the time limit once, not at every read.
_hdf5_refused = {}
# The files that passed the check in this process, by (device, inode, size, mtime,
# ctime): their count of groups and variables. The change time cannot be put back: a
# file written since (its modification time put back or not) is checked anew. A file
# last changed within _HDF5_SETTLED_SECONDS of its check is not kept: another file could
# take its inode once it is removed, in the same tick of the file system's clock, with
# its size and times.
_hdf5_checked = {}
_HDF5_SETTLED_SECONDS = 2.0
_HDF5_CHECKED_KEPT = 1 << 16


def _is_hdf5(f, filesize):
    """Whether `f` holds an HDF5 file: its signature at 0, 512, 1024, 2048, ..."""
    offset = 0
    while offset + len(_HDF5_SIGNATURE) <= filesize:
        f.seek(offset)
        if f.read(len(_HDF5_SIGNATURE)) == _HDF5_SIGNATURE:
            return True
        offset = max(512, 2 * offset)
    return False


def _hdf5_refusal(path):
    """What in the HDF5 file `path` the package's data files never hold, as a clause, or
    None (see _hdf5_layout)."""
    return _hdf5_layout(path, os.stat(path).st_size)[0]


def _probe_environment():
    """The checker's environment: no filter plugin is loaded, no thread pool started, and
    no HDF5 file lock taken (it reads the metadata of a file open already: a writer's lock
    is the reader's own open's business)."""
    return dict(os.environ, HDF5_PLUGIN_PRELOAD="::", HDF5_USE_FILE_LOCKING="FALSE", OPENBLAS_NUM_THREADS="1",
                OMP_NUM_THREADS="1")


def _refuse(source, reason, remember=True):
    message = f"{source.filename!r} is not read: {reason}"
    if remember:
        _hdf5_refused[source.key] = message
    raise OSError(message)


def _check_hdf5_opens(source):
    """Raise OSError when the file of `source` is an HDF5 file that holds what the
    package's data files never hold (see _hdf5_layout) or that the HDF5 library loops or
    crashes on, and MemoryError when opening it would take more memory than this process
    may use.

    Some damage (a global heap object of length 0, for one) sends the HDF5 library into an
    endless loop while it opens the file, where nothing in this process could stop it. The
    file is checked and opened first by the checker, a child process, under a time limit
    and a limit on the memory it maps; a refusal is remembered while the file keeps its
    identity, size and modification time, and a pass while it keeps its change time too.
    """
    if not _is_hdf5(source.file, source.size):
        return
    if source.key in _hdf5_refused:
        raise OSError(_hdf5_refused[source.key])
    key = source.key + (source.stat.st_ctime_ns,)
    objects = _hdf5_checked.get(key)
    if objects is None:
        if not sys.executable:  # no interpreter to start: checked here, without the limits
            refusal, objects = _hdf5_layout(source.path, source.size)
            if refusal:
                _refuse(source, refusal)
        else:
            objects = _probe_in_child(source)
        source.check_unchanged()  # what passed is the file as it was opened
        if time.time() - source.stat.st_ctime > _HDF5_SETTLED_SECONDS:
            if len(_hdf5_checked) >= _HDF5_CHECKED_KEPT:
                del _hdf5_checked[next(iter(_hdf5_checked))]
            _hdf5_checked[key] = objects
    needed = objects * _HDF5_OBJECT_COST
    left = _memory_left()
    if left is not None and needed > left:
        raise MemoryError(f"{source.filename!r}: opening it takes about {needed / 1e9:.3g} GB for its {objects} "
                          f"groups and variables, more than the {left / 1e9:.3g} GB of memory this process may use")


def _checker_path():
    """The checker's import path: this process's, where it found numpy, h5py and netCDF4
    (a virtual environment, PYTHONPATH, the user's site directory), but for what the
    working directory or a file's directory may plant there: relative entries, the
    working directory and the directory of the script run."""
    own = set()
    with contextlib.suppress(OSError):
        own.add(os.path.realpath(os.getcwd()))
    script = sys.argv[0] if sys.argv and sys.argv[0] else ""
    if os.path.isfile(script):
        own.add(os.path.dirname(os.path.realpath(script)))
    path = []
    for entry in sys.path:
        if isinstance(entry, str) and os.path.isabs(entry) and os.path.realpath(entry) not in own \
                and entry not in path:
            path.append(entry)
    return path


class _Checker:
    """The checker of this process's HDF5 files: one isolated interpreter, started at the
    first check and kept while checks come (it ends by itself once idle for a minute),
    which checks each file whose descriptor it is sent (`_hdf5_check._serve`). What it
    writes to its standard error goes to a file read when it fails."""

    def __init__(self):
        self.pid = os.getpid()
        self.errors = tempfile.TemporaryFile()
        ours, theirs = socket.socketpair()
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-I", "-c", _HDF5_CHECKER, _hdf5_check.__file__, str(theirs.fileno()),
                 json.dumps(_checker_path())], pass_fds=(theirs.fileno(),), cwd="/", env=_probe_environment(),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.errors)
        except BaseException:
            ours.close()
            self.errors.close()
            raise
        finally:
            theirs.close()
        self.socket = ours
        self.pending = b""
        self.ready = False

    def answer(self, deadline):
        """The checker's next answer (a dict), or None when it ended; TimeoutError after
        `deadline` (time.monotonic())."""
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.socket.settimeout(left)
            try:
                data = self.socket.recv(1 << 16)
            except ConnectionError:
                data = b""
            if not data:
                return None
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def send(self, fd):
        """Send the descriptor `fd` to be checked; False when the checker has ended."""
        try:
            socket.send_fds(self.socket, [b"?"], [fd])
        except (ConnectionError, BrokenPipeError):
            return False
        return True

    def status(self, deadline):
        """How the checker ended (its socket closed): its exit status, or minus the signal
        that ended it; TimeoutError when it is still there at `deadline`."""
        try:
            return self.process.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise TimeoutError from None

    def error_text(self):
        """The last line the checker wrote to its standard error."""
        self.errors.seek(0, os.SEEK_END)
        self.errors.seek(max(0, self.errors.tell() - 4096))
        return self.errors.read().decode("utf-8", "replace").strip().rsplit("\n", 1)[-1][:300]

    def stop(self):
        """End the checker at once, and free what it holds."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.socket.close()
        self.errors.close()


_checker = None
_checker_lock = threading.Lock()


def _forget_checker():
    """In a forked process: the checker is its parent's, which goes on using it (and the
    lock may have been held by another thread of the parent)."""
    global _checker, _checker_lock
    if _checker is not None:
        _checker.process.returncode = 0  # not this process's child: nothing to wait for
        _checker.socket.close()
        _checker.errors.close()
    _checker = None
    _checker_lock = threading.Lock()


def _drop_checker():
    """Stop this process's checker; the next check starts another."""
    global _checker
    checker, _checker = _checker, None
    if checker is not None:
        checker.stop()


def _stop_checker_at_exit():
    """The checker ends once its socket is closed."""
    global _checker
    checker, _checker = _checker, None
    if checker is not None and checker.pid == os.getpid():
        checker.socket.close()
        try:
            checker.process.wait(timeout=1)
        except subprocess.TimeoutExpired:
            checker.stop()
        checker.errors.close()


os.register_at_fork(after_in_child=_forget_checker)
atexit.register(_stop_checker_at_exit)


def _probe_in_child(source):
    """Check and open the file of `source` in the checker; the count of its groups and
    variables, or OSError (the refusal remembered when it concerns the file)."""
    global _checker
    with _checker_lock:
        answers = None
        for _ in range(2):  # a checker that ended while idle as the file was sent: once more
            if _checker is not None and _checker.process.poll() is not None:
                _drop_checker()
            if _checker is None:
                _checker = _Checker()
            try:
                answers = _ask(_checker, source)
            except BaseException:
                _drop_checker()  # whatever interrupts a check stops it: the time limit, a Ctrl-C
                raise
            if answers is not None:
                break
            _drop_checker()
        answers = answers or [{"ended": _hdf5_check._IDLE}]
        layout = next((a["layout"] for a in answers if "layout" in a), None)
        if "opened" in answers[-1]:
            # Opened, or refused by the library with an error that the reader's own open raises.
            return layout
        error = _checker.error_text() if _checker is not None and "ended" in answers[-1] else ""
        _drop_checker()  # a checker that refused a file, or ended, is not asked again
    _refuse_checked(source, answers[-1], layout, error)


def _ask(checker, source):
    """The checker's answers about the file of `source`, the last one final ({"refused":
    why} or {"opened": ...}), or {"ended": status} when the checker ended first; None when
    a checker that ended while idle never took the file. OSError at the time limit: the
    refusal remembered when it is the file's check that took that long, not the
    checker's start."""
    if not checker.ready:
        try:
            if checker.answer(time.monotonic() + _HDF5_OPEN_SECONDS) is None:
                return [{"ended": checker.status(time.monotonic() + _HDF5_OPEN_SECONDS)}]
        except TimeoutError:
            _refuse(source, f"its layout could not be checked: the checking process did not start within "
                            f"{_HDF5_OPEN_SECONDS} s", remember=False)
        checker.ready = True
    deadline = time.monotonic() + _HDF5_OPEN_SECONDS
    answers = []
    try:
        if not checker.send(source.fd):
            status = checker.status(deadline)
            return None if status == _hdf5_check._IDLE else [{"ended": status}]
        while True:
            reply = checker.answer(deadline)
            if reply is None:
                status = checker.status(deadline)
                return None if status == _hdf5_check._IDLE and not answers else answers + [{"ended": status}]
            answers.append(reply)
            if "refused" in reply or "opened" in reply:
                return answers
    except TimeoutError:
        _refuse(source, f"it is a damaged HDF5 file: the HDF5 library did not finish opening it within "
                        f"{_HDF5_OPEN_SECONDS} s")


def _refuse_checked(source, last, layout, error):
    """OSError for a file that the checker refused (`last` its final answer), or that it
    did not finish checking: remembered when the file is at fault (the checker refused it,
    or crashed on it), not when the checker could not check or was ended from outside."""
    if "refused" in last:
        _refuse(source, last["refused"][:1000])
    status = last["ended"]
    if status < 0 and -status in _CRASH_SIGNALS:
        if layout is None:
            _refuse(source, f"it is a damaged HDF5 file: the HDF5 library crashed reading its layout "
                            f"(signal {-status})")
        _refuse(source, f"it is a damaged HDF5 file: the HDF5 library crashed opening it (signal {-status}) within "
                        f"the {(_open_allowance(source.size) + _HDF5_CHILD_SLACK) >> 20} MiB that opening a file of "
                        "its size may take")
    if status < 0:
        raise OSError(f"the check of {source.filename!r} was killed by signal {-status} "
                      f"({signal.Signals(-status).name}), which it did not raise itself (another process, or the "
                      "system short of memory, ended it): the file is not read now, and is checked anew at its next "
                      "open")
    # The checker could not check (its modules missing where it looks): nothing is known
    # of the file.
    _refuse(source, f"its layout could not be checked: the checking process ended with status {status} "
                    f"({error or 'no message'})", remember=False)


def _check_classic_size(source):
    """Raise OSError when a classic-format header is malformed or describes more than the file holds.

    Every count is checked against the bytes that follow it, every variable's data against
    the file's length, so that neither the C library nor a later read allocates for data
    the file cannot hold. Returns whether the file (of `source`) is of a classic format.
    """
    filename, filesize, f = source.filename, source.size, source.file
    f.seek(0)
    magic = f.read(4)
    if len(magic) != 4 or magic[:3] != b"CDF" or magic[3] not in (1, 2, 5):
        return False  # netCDF4 recognises it by other means (or refuses it)
    h = _Header(f, filename, magic[3], filesize)
    numrecs = h.length()
    if numrecs == _STREAMING[magic[3]]:
        # The format lets a reader count the records from the file's length, but the C
        # library takes the marker for the count itself.
        raise OSError(f"{filename!r}: the NetCDF record count is the streaming marker {numrecs:#x} "
                      "(number of records not recorded); such files are not supported")
    if numrecs >= 2**63:
        raise h.malformed(f"record count {numrecs}")

    tag, ndims = h.tag(), h.count(what="dimension count")
    if tag not in (_ABSENT, _DIMENSION):
        raise h.malformed(f"dimension list tag {tag:#x}")
    names, lengths = [], []
    for _ in range(ndims):
        names.append(h.name())
        lengths.append(h.length())
    h.unique(names, "dimensions")
    if lengths.count(0) > 1:
        raise h.malformed("more than one record dimension")
    h.attributes()

    tag, nvars = h.tag(), h.count(what="variable count")
    if tag not in (_ABSENT, _VARIABLE):
        raise h.malformed(f"variable list tag {tag:#x}")
    fixed_end = f.tell()
    records = []  # (begin, bytes per record) of each record variable
    names = []
    for _ in range(nvars):
        names.append(h.name())
        dimids = [h.length() for _ in range(h.count(what="dimension count"))]
        h.attributes()
        nc_type = h.tag()
        h.length()  # vsize: unreliable beyond 4 GiB, recomputed below
        begin = h.offset()
        if nc_type not in _TYPE_SIZES:
            raise h.malformed(f"variable type {nc_type}")
        if any(d >= len(lengths) for d in dimids):
            raise h.malformed(f"dimension id beyond the {len(lengths)} dimensions")
        shape = [lengths[d] for d in dimids]
        is_record = bool(shape) and shape[0] == 0  # only the record dimension has length 0
        nbytes = _TYPE_SIZES[nc_type] * int(np.prod(shape[1:] if is_record else shape, dtype=object))
        if is_record:
            records.append((begin, nbytes))
        else:
            fixed_end = max(fixed_end, begin + nbytes)
    h.unique(names, "variables")

    needed = fixed_end
    if records and numrecs > 0:
        # One record holds every record variable in turn, each padded to 4 bytes,
        # except when a single record variable makes up the whole record.
        recsize = records[0][1] if len(records) == 1 else sum(n + -n % 4 for _, n in records)
        needed = max(needed, max(begin + (numrecs - 1) * recsize + n for begin, n in records))
    if filesize < needed:
        raise OSError(f"{filename!r}: truncated NetCDF file ({filesize} bytes; its header "
                      f"describes {needed})")
    return True
