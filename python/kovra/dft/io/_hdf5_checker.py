"""The check of an HDF5 file before the NetCDF library opens it in this process.

Some damage (a global heap object of length 0, for one) sends the HDF5 library into an
endless loop while it opens the file, where nothing in this process could stop it. So
the file is checked and opened first by a checker of the process, a child process (the
code it runs is `_hdf5_check`), under a limit on the processor time it takes and on
the memory it maps. Threads that check files at once use a checker each: one that is
stopped or slow holds the read it checks, and no other. The limit is the checker's own processor time, counted by the
system: a checker that did not run (stopped, traced by a debugger, starved on a crowded
node) has not used it, and a check that it did not finish within `_HDF5_WAIT_SECONDS`
is not blamed on the file.

What is known of a file is remembered within the process while the file keeps its
identity, size, modification and change times: a refusal (a file that makes the library
loop costs the limit once, not at every read) and a pass (its count of groups and
variables). A file last changed within `_HDF5_SETTLED_SECONDS` of its check is not
remembered: another file could take its inode once it is removed, in the same tick of
the file system's clock, with its size and times. A check that could not be made (the
checker ended from outside, did not start, or did not run) is not remembered either.
"""
import atexit
import contextlib
import json
import math
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from kovra._fork import held_across_fork
from kovra.dft.io import _hdf5_check
from kovra.dft.io._hdf5_check import _HDF5_CHILD_SLACK, _HDF5_OBJECT_COST, _hdf5_layout, _open_allowance
from kovra.dft.io._library import LIBRARY

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
# Opening a sound file takes well under a second of processor time; the limit only
# separates a file that makes the library loop from one with a great many variables.
_HDF5_OPEN_SECONDS = 60
# How long a reader waits for the checker, by the clock on the wall: for its start (an
# interpreter loading numpy, h5py and netCDF4), or for one file's check. A checker that
# ran all this time would have used its processor time long before.
_HDF5_WAIT_SECONDS = 300
# The checker, started isolated (-I: neither the working directory nor the script's, nor
# the user's site directory, on its import path; PYTHON* variables ignored), takes the
# import path it is given and runs the _serve of `_hdf5_check`, given by path, on the
# socket it inherits.
_HDF5_CHECKER = ("import json, runpy, sys; sys.path[:] = json.loads(sys.argv[3]) + "
                 "[p for p in sys.path if p not in json.loads(sys.argv[3])]; "
                 "sys.exit(runpy.run_path(sys.argv[1])['_serve'](int(sys.argv[2])))")
# The signals a process raises itself when it fails (a fault of memory, an abort): the
# HDF5 library crashing on the file. Any other signal came from outside, but for the
# system's signal that the checker used up its processor time (SIGXCPU).
_CRASH_SIGNALS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT, signal.SIGSYS,
                  signal.SIGTRAP}
# Why each file refused in this process was, and the files that passed the check with
# their count of groups and variables, each by `_Source.key`.
_hdf5_refused = {}
_hdf5_checked = {}
_HDF5_SETTLED_SECONDS = 2.0
_HDF5_CHECKED_KEPT = 1 << 16
_memories = held_across_fork(threading.Lock())


def _remember(memory, source, value):
    """Keep `value` for the file of `source` in `memory` (the oldest entry going beyond
    _HDF5_CHECKED_KEPT), unless the file changed too recently to be told apart."""
    if time.time() - source.stat.st_ctime <= _HDF5_SETTLED_SECONDS:
        return
    with _memories:
        if len(memory) >= _HDF5_CHECKED_KEPT:
            del memory[next(iter(memory))]
        memory[source.key] = value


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
    with LIBRARY:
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
        _remember(_hdf5_refused, source, message)
    raise OSError(message)


def _check_hdf5_opens(source):
    """Raise OSError when the file of `source` is an HDF5 file that holds what the
    package's data files never hold (see _hdf5_layout) or that the HDF5 library loops or
    crashes on, and MemoryError when opening it would take more memory than this process
    may use. The file is checked by the checker (see the module's docstring) unless what
    is known of it is remembered."""
    if not _is_hdf5(source.file, source.size):
        return
    refused = _hdf5_refused.get(source.key)
    if refused is not None:
        raise OSError(refused)
    objects = _hdf5_checked.get(source.key)
    if objects is None:
        if not sys.executable:  # no interpreter to start: checked here, without the limits
            with LIBRARY:
                refusal, objects = _hdf5_layout(source.path, source.size)
            if refusal:
                _refuse(source, refusal)
        else:
            objects = _probe_in_child(source)
        source.check_unchanged()  # what passed is the file as it was opened
        _remember(_hdf5_checked, source, objects)
    needed = objects * _HDF5_OBJECT_COST
    from _kovra import _memory_available
    left = _memory_available()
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


def _processor_seconds(pid):
    """The processor time (user and system) that process `pid` has used, or None where
    the system does not say."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


class _Checker:
    """A checker of this process's HDF5 files: an isolated interpreter, started when a
    check finds none idle and kept while checks come (it ends by itself once idle for a
    minute), which checks each file whose descriptor it is sent (`_hdf5_check._serve`).
    What it writes to its standard error goes to a file read when it fails."""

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
        `deadline` (time.monotonic()), unless the answer had come by then."""
        while b"\n" not in self.pending:
            # At the deadline, what came already is still taken (a reader stopped with its
            # checker, at a terminal, finds the answer there once both go on).
            self.socket.settimeout(max(0.0, deadline - time.monotonic()))
            try:
                data = self.socket.recv(1 << 16)
            except (TimeoutError, BlockingIOError):
                raise TimeoutError from None
            except ConnectionError:
                data = b""
            if not data:
                return None
            self.pending += data
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def send(self, fd, seconds):
        """Send the descriptor `fd` to be checked within `seconds` of processor time; False
        when the checker has ended."""
        try:
            socket.send_fds(self.socket, [str(math.ceil(seconds)).encode()], [fd])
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


# The checkers of this process that wait for a file; one that is checking a file is held
# by the thread that asked, alone, so that a checker stopped or slow (a debugger, a
# starved node) holds that read only: threads that check files at once use a checker
# each. The lock guards the list, never a check.
_idle = []
_idle_lock = held_across_fork(threading.Lock())


def _take_checker():
    """An idle checker of this process, or a new one."""
    while True:
        with _idle_lock:
            checker = _idle.pop() if _idle else None
        if checker is None:
            return _Checker()
        if checker.process.poll() is None:
            return checker
        checker.stop()  # ended while idle


def _give_back(checker):
    """`checker`, which answered for its file, waits for the next one."""
    with _idle_lock:
        if checker.pid == os.getpid():
            _idle.append(checker)
            return
    checker.stop()


def _forget_checker():
    """In a forked process (one thread, the list whole: see held_across_fork): the
    checkers are its parent's, which goes on using them."""
    for checker in _idle:
        checker.process.returncode = 0  # not this process's child: nothing to wait for
        checker.socket.close()
        checker.errors.close()
    _idle.clear()


def _drop_checker():
    """Stop this process's idle checkers; the next check starts another."""
    with _idle_lock:
        checkers = list(_idle)
        _idle.clear()
    for checker in checkers:
        checker.stop()


def _stop_checker_at_exit():
    """A checker ends once its socket is closed."""
    with _idle_lock:
        checkers = [c for c in _idle if c.pid == os.getpid()]
        _idle.clear()
    for checker in checkers:
        checker.socket.close()
    for checker in checkers:
        try:
            checker.process.wait(timeout=1)
        except subprocess.TimeoutExpired:
            checker.stop()
        checker.errors.close()


os.register_at_fork(after_in_child=_forget_checker)
atexit.register(_stop_checker_at_exit)


def _probe_in_child(source):
    """Check and open the file of `source` in a checker; the count of its groups and
    variables, or OSError (the refusal remembered when it concerns the file)."""
    checker, answers = None, None
    try:
        for _ in range(2):  # a checker that ended while idle as the file was sent: once more
            if checker is not None:
                checker.stop()
            checker = _take_checker()
            answers = _ask(checker, source)
            if answers is not None:
                break
        answers = answers or [{"ended": _hdf5_check._IDLE}]
        layout = next((a["layout"] for a in answers if "layout" in a), None)
        if "opened" in answers[-1]:
            # Opened, or refused by the library with an error that the reader's own open raises.
            kept, checker = checker, None
            _give_back(kept)
            return layout
        error = checker.error_text() if "ended" in answers[-1] else ""
    finally:
        # Whatever interrupts a check (the time limit, a Ctrl-C) stops its checker; one that
        # refused a file, or ended, is not asked again.
        if checker is not None:
            checker.stop()
    _refuse_checked(source, answers[-1], layout, error)


def _ask(checker, source):
    """The checker's answers about the file of `source`, the last one final ({"refused":
    why} or {"opened": ...}), or {"ended": status} when the checker ended first (its
    processor time used up included); None when a checker that ended while idle never took
    the file. OSError, not remembered, when the checker did not start or did not finish
    within _HDF5_WAIT_SECONDS on the wall clock."""
    if not checker.ready:
        try:
            if checker.answer(time.monotonic() + _HDF5_WAIT_SECONDS) is None:
                return [{"ended": checker.status(time.monotonic() + _HDF5_WAIT_SECONDS)}]
        except TimeoutError:
            _refuse(source, f"its layout could not be checked: the checking process did not start within "
                            f"{_HDF5_WAIT_SECONDS} s", remember=False)
        checker.ready = True
    started = time.monotonic()
    deadline = started + _HDF5_WAIT_SECONDS
    ran_before = _processor_seconds(checker.process.pid)
    answers = []
    try:
        if not checker.send(source.fd, _HDF5_OPEN_SECONDS):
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
        ran = _processor_seconds(checker.process.pid)
        ran = "" if ran is None or ran_before is None else f", in which it ran for {ran - ran_before:.3g} s,"
        _refuse(source, f"its check did not finish: the checking process did not finish it within "
                        f"{time.monotonic() - started:.0f} s{ran} short of the {_HDF5_OPEN_SECONDS} s of processor "
                        "time it may take (it was stopped, traced, or starved of processor time); the file is checked "
                        "anew at its next open", remember=False)


def _refuse_checked(source, last, layout, error):
    """OSError for a file that the checker refused (`last` its final answer), or that it
    did not finish checking: remembered when the file is at fault (the checker refused it,
    crashed on it or spent its processor time on it), not when the checker could not
    check or was ended from outside."""
    if "refused" in last:
        _refuse(source, last["refused"][:1000])
    status = last["ended"]
    if status == -signal.SIGXCPU:
        _refuse(source, f"it is a damaged HDF5 file: the HDF5 library did not finish opening it within "
                        f"{_HDF5_OPEN_SECONDS} s of processor time")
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
