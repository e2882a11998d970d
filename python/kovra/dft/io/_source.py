"""A data file open for reading, once, as the NetCDF reader takes it: the checks of its
header and layout and the NetCDF library all read the one open file, whatever is renamed
into place under its name meanwhile, and a read is refused once the file changed since
it was checked.
"""
import contextlib
import os

from kovra.dft.io._hdf5_check import _descriptor_path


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
        # What the outcome of its check is remembered by within the process: its identity,
        # size, modification and change times (the change time cannot be put back: a file
        # written since has another key, its modification time put back or not).
        self.key = (self.stat.st_dev, self.stat.st_ino, self.size, self.stat.st_mtime_ns, self.stat.st_ctime_ns)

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
