"""Text output of a calculator (stand-in for the package's DFT layer).

`PAWTextOutput` is the base class that gives a calculator its log. It adds nothing
else: no ``inspector``, ``occupations``, ``gd`` or ``selfenergies``, attributes whose
absence the lowest-order photocurrent set-up takes as "use the fall-back".
"""
import weakref

import numpy as np

from kovra import mpi

__all__ = ["PAWTextOutput"]


class _Discard:
    """The log of a process other than world rank 0: everything is dropped."""

    def write(self, s):
        return len(s)

    def flush(self):
        pass

    def close(self):
        pass


# The streams set_txt opened: a second set_txt closes its own file, never one a caller set.
_opened = weakref.WeakSet()


def _one_line(value):
    if isinstance(value, np.ndarray):
        # numpy breaks long or multi-dimensional arrays over lines, each continuation
        # starting with a blank; a log line keeps them on one.
        return str(value).replace("\n", "")
    return str(value)


class PAWTextOutput:
    """Base class of a calculator that writes a text log.

    ``set_txt(filename)`` opens the log: the file ``filename`` (written anew) on world
    rank 0, a stream that discards everything on every other process. Afterwards

    txt
        the stream; ``txt.write(s)`` writes the string unchanged. The file is line
        buffered, so every finished line is on disk.
    text(*values)
        writes the values (numpy arrays included, each on the same line) separated by
        single blanks, then a newline.

    A second ``set_txt`` closes the log the first one opened (a stream assigned to
    ``txt`` by the caller is left open).
    """

    def set_txt(self, filename):
        old = self.__dict__.get("txt")
        if old is not None and old in _opened:
            old.close()
        txt = open(filename, "w", buffering=1) if mpi.world.rank == 0 else _Discard()
        _opened.add(txt)
        self.txt = txt

    def text(self, *values):
        self.txt.write(" ".join(_one_line(v) for v in values) + "\n")
