"""The header of a classic-format NetCDF file (CDF-1, CDF-2, CDF-5), checked before the
NetCDF library opens the file: the library trusts its counts (an absurd one can crash
the interpreter) and reads a truncated file's missing bytes as zeros.

`_check_classic_size(source)` parses the header of the file open as `source`
(`kovra.dft.io._source._Source`), checks every count against the bytes that follow it
and every variable's data against the file's length, and says whether the file is of a
classic format at all.
"""
import os
import struct

import numpy as np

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
