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
checks and the C library read that one open file (`_source`), whatever is renamed into
place under its name meanwhile; a read from a file that was written since it was
checked is refused. For the classic formats the header is parsed and checked against
the file size before the C library opens the file (`_classic_header`): a corrupted
header (an absurd count) can crash the library, and a truncated file would read as
zeros in place of its missing bytes. An HDF5 file is checked and opened first by the
process's checker, a child process, under a limit on its processor time and on the
memory it maps (`_hdf5_checker`, `_hdf5_check`), since damage to some of its structures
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
fault; such a refusal, like a pass, is remembered while the file keeps its identity,
size, modification and change times. A checker ended by a signal from outside (the
out-of-memory killer), or that did not run (stopped, traced, starved of processor
time), fails the open with OSError saying so, and the file is checked anew at its next
open. A variable of variable-length, compound or enumerated values is refused when it
is read (TypeError).

Files may be read and written from several threads at once: every call into the NetCDF
and HDF5 libraries is made holding the one lock of `_library`.
"""
import contextlib
import functools
import os

import netCDF4
import numpy as np

from kovra.dft.io._classic_header import _check_classic_size
from kovra.dft.io._hdf5_checker import _check_hdf5_opens
from kovra.dft.io._library import LIBRARY
from kovra.dft.io._source import _named, _Source
# What this module bound before its parts had modules of their own (the limits and
# times of the HDF5 check are read where they are used: set them on `_hdf5_checker`).
from kovra.dft.io._hdf5_checker import (_Checker, _drop_checker, _hdf5_checked, _hdf5_refusal,  # noqa: F401
                                        _hdf5_refused, _probe_in_child)
from kovra.dft.io._classic_header import _Header  # noqa: F401

__all__ = ["NetCDFFile", "NetCDFVariable"]

# Element types of the classic format, by numpy type code.
_CLASSIC_CODES = {"b": "i1", "c": "S1", "S": "S1", "h": "i2", "i": "i4", "f": "f4", "d": "f8"}


def _locked(method):
    """`method`, run holding the libraries' lock (it calls into netCDF4)."""
    @functools.wraps(method)
    def run(*args, **kwargs):
        with LIBRARY:
            return method(*args, **kwargs)
    return run


class NetCDFVariable:
    """One variable of an open `NetCDFFile`."""

    def __init__(self, file, var):
        object.__setattr__(self, "_file", file)
        object.__setattr__(self, "_var", var)

    @property
    @_locked
    def shape(self):
        self._file._check_open()
        return tuple(int(n) for n in self._var.shape)

    @property
    @_locked
    def dimensions(self):
        self._file._check_open()
        return tuple(str(d) for d in self._var.dimensions)

    @_locked
    def typecode(self):
        return self._var.dtype.char

    @_locked
    def __repr__(self):
        return f"<NetCDFVariable {self._var.name!r} {self.dimensions} of {self._file._filename!r}>"

    # Attributes of the variable are Python attributes of this object.
    @_locked
    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._file._check_open()
        if name not in self._var.ncattrs():
            raise AttributeError(
                f"variable {self._var.name!r} of {self._file._filename!r} has no attribute {name!r}")
        return _attribute_value(self._var.getncattr(name))

    @_locked
    def __setattr__(self, name, value):
        if name.startswith("_"):
            raise AttributeError(f"cannot set {name!r} on a NetCDF variable")
        self._file._check_writable()
        self._var.setncattr(name, _stored_attribute(name, value))

    @_locked
    def getValue(self):
        """The value of a variable without dimensions."""
        self._file._check_open()
        read = self._check_memory(...)
        with self._library_errors(read), self._file._unchanged():
            return self._var[...][()]

    @_locked
    def assignValue(self, value):
        """Set the value of a variable without dimensions."""
        self._file._check_writable()
        self._var.assignValue(self._stored(value))

    @_locked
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

    @_locked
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
    with LIBRARY, _library_errors(filename, "could not be opened"), _malformed(filename), \
            _named(filename, source.path):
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
        with LIBRARY:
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

    @_locked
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
    @_locked
    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._check_open()
        if name not in self._ds.ncattrs():
            raise AttributeError(f"{self._filename!r} has no global attribute {name!r}")
        return _attribute_value(self._ds.getncattr(name))

    @_locked
    def __setattr__(self, name, value):
        if name.startswith("_") or name in dir(type(self)) or name in self.__dict__:
            raise AttributeError(f"cannot set {name!r} on a NetCDF file")
        self._check_writable()
        self._ds.setncattr(name, _stored_attribute(name, value))

    @_locked
    def createDimension(self, name, length):
        """Create a dimension of the given length (None: the unlimited dimension)."""
        self._check_writable()
        self._ds.createDimension(name, length)
        self.dimensions[str(name)] = None if length is None else int(length)

    @_locked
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

    @_locked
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

    @_locked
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
        # A file being written that was never closed is incomplete: drop it. One read is
        # closed here, holding the libraries' lock (netCDF4 would close it unlocked).
        try:
            if self.__dict__.get("_tmpname") is not None:
                self._discard()
            elif self.__dict__.get("_ds") is not None:
                self.close()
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
