"""The model calculator's log: the master's stream or file, the progress lines of its long
loops, and errors of the log that name it.

The log file named by ``txt`` is never written over another calculator's or job's
(`LogFile`); every write runs as user code (`kovra._agreement.user_code`), so that a
stream of the user's may read what the calculator computes on demand.
"""
import contextlib
import fcntl
import functools
import os
import stat
import sys
import time
import weakref

from kovra._agreement import user_code

# Seconds between two progress lines of one loop (as the compiled modules' progress line).
PROGRESS_INTERVAL = 5.0


class Progress:
    """The progress line of the compiled modules' long loops, for the calculator's own:
    "<what>: <done>/<total> <unit>, <elapsed> s" on the log once `PROGRESS_INTERVAL`
    seconds have passed since the loop began or since its last line (without a total,
    "<what>: <done> <unit>, <elapsed> s"). A loop that continues the work of another
    (`after`: its phase before) keeps that one's clock: its first line comes 5 s after the
    other's last, and its elapsed time counts from the other's start. Without a log
    (`tp` None) it counts and writes nothing."""

    def __init__(self, tp, what, total, unit, after=None):
        self.tp, self.what, self.total, self.unit = tp, what, total, unit
        self.done = 0
        self.start = self.last = time.perf_counter()
        if after is not None:
            self.start, self.last = after.start, after.last

    def advance(self, n=1):
        self.done += n
        now = time.perf_counter()
        if self.tp is None or now - self.last < PROGRESS_INTERVAL:
            return
        self.last = now
        count = f"{self.done}/{self.total}" if self.total is not None else f"{self.done}"
        self.tp.text(f"{self.what}: {count} {self.unit}, {now - self.start:.1f} s")


class NullStream:
    """The log of a process that writes none (every rank but the master, or ``txt=None``)."""

    def write(self, text):
        pass

    def flush(self):
        pass


class Log:
    """The master's log: the stream given, or the file opened, written as user code
    (`kovra._agreement.user_code`: a stream of the user's may read what the calculator computes
    on demand, which this process then computes alone instead of waiting for the others
    in the collective call that writes). A write or flush that fails raises naming the
    log. Anything else is the stream's own."""

    def __init__(self, stream, name):
        self.__dict__.update(stream=stream, name=name)

    def write(self, text):
        return self._call("write", text)

    def flush(self):
        return self._call("flush")

    def _call(self, method, *args):
        with user_code():
            try:
                return getattr(self.stream, method)(*args)
            except Exception as exc:
                raise naming_log(exc, self.name) from exc

    def __getattr__(self, name):
        return getattr(self.__dict__["stream"], name)


class LogFile:
    """The master's log file named by ``txt``, never written over another's: not while
    another job holds the run directory, and not while another calculator (of this
    process or of another) writes the same file.

    It is opened (created when missing, its content untouched) when the calculator is
    made, so that a name that cannot be opened fails then. The lines written while the
    calculator and its analysis object are made and set up (`waiting`) wait here; at the
    end of each such call the file is emptied and they are written, from then on as they
    come, unless the working directory is held by another job (`free` is false) or
    another calculator writes the file; a line written outside those calls (a density
    matrix, say, in a run without analysis) opens it unless another calculator writes
    it. Lines that wait are written once this calculator's analysis object takes the run
    directory at its first recorded step (`open` with ``held``: the newest analysis
    object of a process takes it from the process's earlier ones, and its calculator's
    lines then follow those of an earlier calculator of this process that writes the
    file: a log is emptied only by the calculator whose log it is), or once the file is
    free. A calculator writing the file holds the kernel's lock of it (flock) until it
    stops, which other processes ask; the calculators of this process that write a file
    are known here. So a job refused in a directory that another job holds, or made there
    before that job took it, leaves that job's log of the same name as it was: once its
    analysis object could not take the directory (`withhold`), the lines wait for a hold
    and are dropped when none comes. Lines still waiting when
    the calculator goes (or the interpreter ends) are written then: added at the end of
    a file that another calculator of this process writes, dropped with a RuntimeWarning
    where another job writes it. A device or a pipe (/dev/stdout, /dev/full) is written
    at once."""

    def __init__(self, name, free):
        self.name, self._free = name, free
        # Appended to: calculators of one process that write one file add their lines at its end.
        self._fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o666)
        # The construction is the first call whose lines wait (`done_waiting` ends it).
        self._file, self._lines, self._waiting, self._withheld = None, [], 1, False
        try:
            info = os.fstat(self._fd)
            self._regular = stat.S_ISREG(info.st_mode)
            self._key = (info.st_dev, info.st_ino)
            if not self._regular:
                self.open()
        except BaseException:
            self.close()
            raise

    def _others_here(self):
        """The other log files of this process that write this file."""
        return [w for w in (ref() for ref in _WRITING.get(self._key, ())) if w is not None and w is not self]

    def _lock(self):
        """Take the kernel's lock of the file: false when another process's calculator
        holds it (a file system without such locks has nothing to ask)."""
        try:
            fcntl.flock(self.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        except OSError:
            pass
        return True

    def open(self, held=False, directory_free=False):
        """Empty the file and write the lines that wait, from now on as they come, unless
        another calculator writes the file, or (`directory_free`) another job holds the
        working directory: then they wait on. ``held``: this calculator's analysis
        object has just taken the run directory, so that its lines are written although
        an earlier calculator of this process writes the file: after that one's, which
        are never emptied (a log is emptied only by the calculator whose log it is)."""
        if held:
            self._withheld = False
        if self._file is not None or self.closed:
            return
        if self._regular:
            if directory_free and not self._free():
                return
            others = self._others_here()
            if others and not held:
                return
            if not others:
                if not self._lock():
                    return
                os.ftruncate(self._fd, 0)
            _WRITING.setdefault(self._key, []).append(weakref.ref(self))
        self._file, self._fd = os.fdopen(self._fd, "w"), None
        lines, self._lines = self._lines, []
        for text in lines:
            self._file.write(text)
        self._file.flush()

    def write(self, text):
        if self._file is None and not self._waiting and not self._withheld:
            self.open()
        if self._file is None:
            self._lines.append(text)
        else:
            self._file.write(text)

    def flush(self):
        if self._file is not None:
            self._file.flush()

    @contextlib.contextmanager
    def waiting(self):
        """Lines written inside wait (unless the file is open already)."""
        self._waiting += 1
        try:
            yield
        finally:
            self.done_waiting()

    def done_waiting(self):
        self._waiting -= 1
        if not self._waiting and self._file is None and not self._withheld:
            self.open(directory_free=True)

    def withhold(self):
        """The analysis object could not take the run directory (or could not be made):
        the lines wait for a hold."""
        if self._file is None:
            self._withheld = True

    def finish(self):
        """The calculator has gone: write what waits (unless withheld) and close."""
        if self._file is None and self._lines and not self._withheld and not self.closed:
            self.open()
            if self._file is None and self._others_here():
                with os.fdopen(self._fd, "w") as end:  # added at the end of the file
                    self._fd = None
                    end.writelines(self._lines)
            elif self._file is None:
                import warnings

                warnings.warn(f"the log {self.name}: another job writes this file, so the {len(self._lines)} "
                              f"line(s) of this calculator were not written there", RuntimeWarning)
            self._lines = []
        self.close()

    def close(self, quiet=False):
        """Close the file (`quiet`: a failure to write what is buffered is not raised, as
        when the calculator could not be made)."""
        file, fd, self._file, self._fd = self._file, self._fd, None, None
        try:
            if file is not None:
                file.close()
            elif fd is not None:
                os.close(fd)
        except OSError:
            if not quiet:
                raise
        finally:
            if file is not None and self._regular:
                self._stop_writing()

    def _stop_writing(self):
        """This calculator no longer writes the file: another of this process that does
        takes the kernel's lock, released with the file."""
        writers = [ref for ref in _WRITING.get(self._key, ()) if ref() is not None and ref() is not self]
        if writers:
            _WRITING[self._key] = writers
            writers[0]()._lock()
        else:
            _WRITING.pop(self._key, None)

    @property
    def closed(self):
        return self._file is None and self._fd is None

    def fileno(self):
        return self._file.fileno() if self._file is not None else self._fd


# The log files that calculators of this process write, by the file's (st_dev, st_ino):
# weak references to the LogFile objects writing each.
_WRITING = {}


def log_waits(method):
    """The log's lines wait while `method` runs (see `LogFile`)."""
    @functools.wraps(method)
    def call(self, *args, **kwargs):
        log = self.__dict__.get("_log_file")
        with log.waiting() if log is not None else contextlib.nullcontext():
            return method(self, *args, **kwargs)
    return call


def naming_log(exc, name):
    """`exc` of the log `name` as an error of its class that names it."""
    if isinstance(exc, OSError) and exc.errno is not None and exc.filename is None:
        return type(exc)(exc.errno, exc.strerror, name)
    if isinstance(exc, OSError) and exc.filename is not None:
        return exc
    try:
        return type(exc)(f"the log {name}: {exc}")
    except Exception:  # a class that takes no single message
        exc.add_note(f"(writing the log {name})")
        return exc



def open_log(txt, master):
    """(the log stream, the log file or None) of the setting ``txt``: a file name, "-" for
    standard output, a writable stream, or None (nothing); on any process but the master,
    nothing."""
    if not (txt is None or isinstance(txt, str) or hasattr(txt, "write")):
        raise TypeError(f"Transport: txt must be a file name, '-', a stream or None, got {txt!r}")
    if not master or txt is None:
        return NullStream(), None
    if txt == "-":
        return Log(sys.stdout, "<standard output>"), None
    if isinstance(txt, str):
        from kovra.transport import _run_directory

        log_file = LogFile(txt, lambda: not _run_directory.held_by_another())
        return Log(log_file, txt), log_file
    return Log(txt, str(getattr(txt, "name", None) or repr(txt))), None
