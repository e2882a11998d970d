"""The run directory of a recording job: one job at a time, an earlier run moved aside
whole, and the identity of every run.

The analysis object (`kovra.transport.inspector.Transport_Inspector`) calls these on
world rank 0. They only ask the operating system, through the `os` module, whose
functions are looked up at every call (a test may stand a failing double in for any).

One job at a time
-----------------
Two jobs recording in one directory overwrite each other's step files, and two analysis
objects of one process (a notebook cell run again) each other's steps. An analysis
object takes the directory before anything is made in it, and holds it while it and its
calculator live, through the file "analysis_lock" there: it opens the file without following a link and without blocking
(a FIFO or a device never holds it up) and takes the lock of that open file description
(fcntl's F_OFD_SETLK, else flock), which the kernel holds for the job and releases when
the job ends, however it ends. The file also holds the job's host, process id and start
time, for the message of a job refused there; it is removed when the hold ends. Another
analysis object of the same calculator (``tp.initialize_analysis()`` again) shares the
hold; an object of another calculator in the same process is refused like another job,
once the garbage of earlier calculators has been collected.

A link, a directory, a FIFO, a device or a socket standing at analysis_lock is refused
naming the path; a garbled or huge file found unlocked is replaced (only its first 4 KiB
are read). A lock file of a job that held the directory by the file alone (an earlier
version, or a file system without such locks) is honoured as that job held it: its
holder is refused while it lives and released once it has ended (`kovra._liveness`); a
holder of another host cannot be asked, so the job refuses, naming the file to remove.

Where the file system offers no such lock (ENOLCK, EOPNOTSUPP ...) the log says so once
and the directory is held by the file alone: written under a name of its own, then given
the lock's name by a hard link, which fails when the name exists (without hard links,
created with O_EXCL); a holder that has ended is released by renaming its file away and
checking it before it is removed, so that of two jobs releasing it at once one takes it.
Every wait is bounded: a refusal or a release comes within a second.

An earlier run moved aside
--------------------------
A new run moves the files an earlier run left in the run directory (its step and
positions files under analysis_data/ionic_step_<i>/, analysis_overhead and
matrix_sample) to analysis_data/earlier_run_<k>/, laid out as a run directory of its
own, before it writes anything, in a move that no failure or kill splits:

1. stage: each file gets a second name under analysis_data/.earlier_run_<k>.staged/, a
   hard link, or where none can be made (another file system, one without links) a copy,
   forced to disk and read back against the original. A symbolic link is made again as
   a link to what it points to, never followed: a step directory that is a link moves as
   that link. The list of the originals goes with them (".originals_to_remove").
2. commit: the staged directory takes the name earlier_run_<k>, one rename.
3. remove each original that is still the same file as its moved name (the same file,
   or the same bytes), then the list.

Before 2 the earlier run is whole where it was, from 2 on whole in earlier_run_<k>: a
job killed at any point leaves it whole in one place, and the next run finishes the move
before its own (it removes a staged directory left before 2, and after 2 the originals
that the list still names). Removal never follows a link below analysis_data (the
directories on the way are opened with O_NOFOLLOW), and a list that names anything but a
run's own files is refused before anything is removed. Entries named earlier_run_<k>
that this did not make are left alone and their number is skipped.

Which run a step file belongs to
--------------------------------
Every recording run has an identity ("run_id", on world rank 0). A run that starts at
ionic step 0, bias step 0 is new: it gets a new identity and moves an earlier run aside.
A run resumed at a later step continues the identity of the step file before it.
"""
import errno
import fcntl
import gc
import os
import re
import shutil
import stat
import struct
import time
import uuid
import weakref

from kovra import _liveness

__all__ = ["hold_run_directory", "held_by_another", "move_earlier_run", "begin_run"]

LOCK_NAME = "analysis_lock"
# A lock file is a few short lines: no more is read of whatever stands there.
_READ_LIMIT = 4096
# Attempts to take the lock file while other jobs replace or release it.
_ATTEMPTS = 50
# How long a job waits for a holder to finish writing its lines, or for the lock file of a
# job without kernel locks to be complete (seconds).
_WRITING_WAIT = 0.5
# A lock file without kernel lock that stays incomplete longer than this was left by a job
# killed while writing it.
_INCOMPLETE_AGE = 10.0
# Errors of a file system that offers no lock of an open file description.
_NO_KERNEL_LOCK = {errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EINVAL, errno.ENOSYS}


# ---- the job as its lock file describes it ----------------------------------------------------

class _Holder:
    """host, pid, started, start_ticks and boot_id of a job, and whether the kernel holds
    its lock (`kernel`)."""

    KEYS = {"host": "host", "pid": "pid", "started": "started", "start_ticks": "ticks", "boot_id": "boot",
            "lock": "lock"}

    def __init__(self, host="", pid="", started="", ticks="", boot="", lock=""):
        self.host, self.pid, self.started, self.ticks, self.boot, self.lock = host, pid, started, ticks, boot, lock

    @property
    def kernel(self):
        return self.lock == "kernel"

    def text(self):
        lines = [f"host {self.host}", f"pid {self.pid}", f"started {self.started}", f"start_ticks {self.ticks}",
                 f"boot_id {self.boot}"]
        if self.lock:
            lines.append(f"lock {self.lock}")
        return "".join(line + "\n" for line in lines)

    def description(self):
        return f"host {self.host}, process {self.pid}, started {self.started}"

    @classmethod
    def parse(cls, text):
        """The holder a lock file names, and whether the file is a whole lock file."""
        h = cls()
        for line in text.splitlines():
            key, _, value = line.partition(" ")
            if key in cls.KEYS and value:
                setattr(h, cls.KEYS[key], value)
        complete = bool(h.host and h.boot and h.pid.isdigit() and len(h.pid) < 10)
        return h, complete


_this_job = {}


def _me():
    """This process (described again in a process forked from it)."""
    pid = os.getpid()
    if pid not in _this_job:
        ticks = _liveness.start_ticks(pid)
        start = time.time()
        try:
            lines = _liveness.read_small("/proc/stat", 1 << 20).splitlines()
            boot_time = next(int(line.split()[1]) for line in lines if line.startswith("btime "))
            if ticks is not None:
                start = boot_time + int(ticks) / max(1, os.sysconf("SC_CLK_TCK"))
        except (OSError, StopIteration, ValueError):
            pass
        _this_job.clear()
        _this_job[pid] = _Holder(_liveness.host(), str(pid), time.strftime("%Y-%m-%d %H:%M:%S %z",
                                                                           time.localtime(start)),
                                 ticks or "-", _liveness.boot_id() or "-")
    return _this_job[pid]


def _is_me(h):
    me = _me()
    return (h.host, h.pid, h.ticks, h.boot) == (me.host, me.pid, me.ticks, me.boot)


def _has_ended(h):
    """Whether the holder is known to have ended (never for another host's)."""
    return h.host == _me().host and _liveness.has_ended(int(h.pid), h.ticks, h.boot)


# ---- what stands at analysis_lock ----------------------------------------------------------------

_KINDS = ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
          (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"))


def _not_a_lock_file(path, what, directory):
    return RuntimeError(f"analysis: {path} is {what}, not a lock file: the run directory {directory} cannot be "
                        f"held through it. Remove it, or run this job in another directory")


def _open_lock(path, directory, flags):
    """The lock file opened with `flags` (plus O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC): a
    regular file, else RuntimeError naming the path and what stands there."""
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, 0o644)
    except OSError as exc:
        try:
            mode = os.lstat(path).st_mode
        except OSError:
            mode = None
        what = next((name for test, name in _KINDS if mode is not None and test(mode)), None)
        if what is not None:
            raise _not_a_lock_file(path, what, directory) from None
        if exc.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
            raise RuntimeError(f"analysis: the lock file {path} of the run directory {directory} cannot be opened "
                               f"({exc.strerror}): it is another user's, or the directory is read-only. Run this "
                               f"job in another directory") from None
        raise
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise _not_a_lock_file(path, next((n for t, n in _KINDS if t(mode)), "no regular file"), directory)
    return fd


def _read_lock(fd):
    return os.pread(fd, _READ_LIMIT, 0).decode(errors="replace")


def _same_file(path, fd):
    """Whether `path` (not followed) is still the file open as `fd`."""
    try:
        a, b = os.stat(path, follow_symlinks=False), os.fstat(fd)
    except OSError:
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _held(directory, path, holder, by_file):
    """The refusal of a directory held by `holder` (None: a holder that has not named itself)."""
    who = holder.description() if holder is not None else f"its lock file {path} does not name it yet"
    text = (f"analysis: the run directory {directory} is held by another job ({who}): two jobs recording in one "
            f"directory overwrite each other's steps. Run this job in another directory, or after that one has "
            f"ended")
    if by_file and holder is not None and holder.host != _me().host:
        text += f"; a job of another host cannot be asked whether it lives: remove {path} once it has ended."
    else:
        text += "."
    return RuntimeError(text)


def _gone_said(holder):
    return f"analysis: the run directory's hold by a job that is gone ({holder.description()}) released"


def _unreadable_said(path):
    return f"analysis: the unreadable lock file {path} of a job that is gone removed"


# ---- the kernel's lock ----------------------------------------------------------------------------

def _kernel_lock(fd):
    """Take the write lock of the open file description `fd` without waiting: True when
    taken, False when another open file description holds it; OSError when the file
    system offers none (an errno of _NO_KERNEL_LOCK) or fails otherwise."""
    if hasattr(fcntl, "F_OFD_SETLK"):
        # struct flock: l_type, l_whence, l_start, l_len (0: the whole file), l_pid (0 for
        # these locks), padded to its size.
        request = struct.pack("@hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        try:
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, request)
        except OSError as exc:
            if exc.errno in (errno.EAGAIN, errno.EACCES):
                return False
            raise
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    return True


# ---- the holds of this process --------------------------------------------------------------------

class _Hold:
    """This process's hold of one run directory: its lock file (`fd` open and locked, or
    None when held by the file alone), the calculator whose analysis objects share it and
    how many of them live. It ends when the last of them goes, or the calculator."""

    def __init__(self, key, path, fd, calculator):
        self.key, self.path, self.fd = key, path, fd
        self.pid = os.getpid()
        self.objects = 0
        self.ended = False
        try:
            self.calculator = weakref.ref(calculator, lambda _: _end(self))
        except TypeError:  # an object without weak references: compared by identity
            self.calculator = lambda c=id(calculator): c
            self.by_id = True

    def belongs_to(self, tp):
        if getattr(self, "by_id", False):
            return self.calculator() == id(tp)
        return tp is not None and self.calculator() is tp

    def join(self, analysis):
        self.objects += 1
        weakref.finalize(analysis, _release, self)


_holds = {}


def _release(hold):
    """An analysis object of the hold has gone."""
    hold.objects -= 1
    if hold.objects <= 0:
        _end(hold)


def _end(hold):
    if hold.ended or hold.pid != os.getpid():  # a forked process: the hold is its parent's
        return
    hold.ended = True
    if _holds.get(hold.key) is hold:
        del _holds[hold.key]
    if hold.fd is None:
        try:
            if _is_me(_Holder.parse(_liveness.read_small(hold.path, _READ_LIMIT))[0]):
                os.unlink(hold.path)
        except OSError:
            pass
        return
    try:
        if _same_file(hold.path, hold.fd):
            os.unlink(hold.path)  # while locked: a job that opened it meanwhile opens it again
    except OSError:
        pass
    finally:
        os.close(hold.fd)


def _forget_holds_after_fork():
    """A forked process holds nothing: its copies of the lock files' descriptors go (the
    parent's hold stays, the kernel's lock belonging to the open file description)."""
    for hold in _holds.values():
        if hold.fd is not None:
            try:
                os.close(hold.fd)
            except OSError:
                pass
    _holds.clear()


os.register_at_fork(after_in_child=_forget_holds_after_fork)

_said_no_kernel_lock = set()


def hold_run_directory(analysis, tp=None):
    """Hold the working directory for the analysis object `analysis` of the calculator `tp`
    while both live (see the module docstring). Returns the lines for the log ("" for
    none); RuntimeError naming the holder (or what stands at analysis_lock) when it
    cannot be held. Once it is held, ``tp._run_directory_held()`` is called when the
    calculator has it (the calculator opens its log then)."""
    directory = os.getcwd()
    info = os.stat(directory)
    key = (info.st_dev, info.st_ino)
    hold = _holds.get(key)
    if hold is not None and not hold.belongs_to(tp):
        gc.collect()  # analysis objects of calculators that are only garbage let go
        hold = _holds.get(key)
    if hold is not None:
        if not hold.belongs_to(tp):
            raise RuntimeError(
                f"analysis: the run directory {directory} is held by another analysis object of this process "
                f"({_me().description()}), made by another calculator: two analysis objects recording in one "
                f"directory overwrite each other's steps. Record with one calculator at a time here (del the other "
                f"one first), or in another directory.")
        hold.join(analysis)
        said = ""
    else:
        path = os.path.join(directory, LOCK_NAME)
        fd, said = _take(directory, path)
        hold = _Hold(key, path, fd, tp)
        _holds[key] = hold
        hold.join(analysis)
    held = getattr(tp, "_run_directory_held", None)
    if callable(held):
        held()
    return said


def _take(directory, path):
    """Take the lock file: (its locked descriptor, or None when held by the file alone;
    the lines for the log)."""
    deadline = time.monotonic() + _WRITING_WAIT
    replaced = 0
    while replaced < _ATTEMPTS:
        try:
            fd, created = _open_lock(path, directory, os.O_RDWR), False
        except FileNotFoundError:
            try:
                fd, created = _open_lock(path, directory, os.O_RDWR | os.O_CREAT | os.O_EXCL), True
            except FileExistsError:
                replaced += 1
                continue
        try:
            taken = _kernel_lock(fd)
        except OSError as exc:
            if created and exc.errno in _NO_KERNEL_LOCK and _same_file(path, fd):
                os.unlink(path)  # empty: the hold by the file alone makes it whole at once
            os.close(fd)
            if exc.errno not in _NO_KERNEL_LOCK:
                raise
            said = _take_by_file(directory, path)
            if directory not in _said_no_kernel_lock:
                _said_no_kernel_lock.add(directory)
                note = (f"analysis: the file system of {directory} offers no lock that the kernel releases for a "
                        f"job that ends ({exc.strerror}): the run directory is held by its lock file alone, "
                        f"which a job killed on another host leaves behind")
                said = note + ("\n" + said if said else "")
            return None, said
        if not taken:
            holder, complete = _Holder.parse(_read_lock(fd))
            os.close(fd)
            if not complete and time.monotonic() < deadline:
                time.sleep(0.01)  # its holder is writing its lines
                continue
            raise _held(directory, path, holder if complete else None, by_file=False)
        if not _same_file(path, fd):  # removed or replaced since it was opened
            os.close(fd)
            replaced += 1
            continue
        try:
            said = _found_unlocked(directory, path, fd)
            me = _me()
            text = _Holder(me.host, me.pid, me.started, me.ticks, me.boot, "kernel").text().encode()
            os.ftruncate(fd, 0)
            os.pwrite(fd, text, 0)
            os.fsync(fd)
        except BaseException:
            os.close(fd)
            raise
        return fd, said
    raise RuntimeError(f"analysis: cannot take the run directory {directory}: its lock file {path} was removed or "
                       f"replaced {_ATTEMPTS} times while this job tried")


def _found_unlocked(directory, path, fd):
    """What the lock file that this job has just locked says of an earlier holder: the
    line for the log, or RuntimeError when that holder held it by the file alone and
    lives."""
    text = _read_lock(fd)
    holder, complete = _Holder.parse(text)
    if complete:
        if _is_me(holder):
            return ""
        if holder.kernel or _has_ended(holder):
            return _gone_said(holder)
        raise _held(directory, path, holder, by_file=True)
    if text.strip("\0 \n"):
        return _unreadable_said(path)
    return ""


def held_by_another():
    """Whether the working directory is held now, by another job or by an analysis object
    of this process (for a calculator deciding whether to write its log there; nothing is
    taken or changed)."""
    try:
        directory = os.getcwd()
        info = os.stat(directory)
    except OSError:
        return False
    if (info.st_dev, info.st_ino) in _holds:
        return True
    try:
        fd = os.open(os.path.join(directory, LOCK_NAME), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        if hasattr(fcntl, "F_OFD_GETLK"):
            try:
                answer = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, struct.pack("@hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0,
                                                                        0))
                if struct.unpack("@hhqqi4x", answer)[0] != fcntl.F_UNLCK:
                    return True
            except OSError:
                pass
        holder, complete = _Holder.parse(_read_lock(fd))
        return complete and not holder.kernel and not _is_me(holder) and not _has_ended(holder)
    finally:
        os.close(fd)


# ---- the hold by the file alone -------------------------------------------------------------------

def _suffix():
    return f"{os.getpid():x}-{uuid.uuid4().hex[:8]}"


def _create_lock_file(path, directory):
    """Create the lock file naming this job; False when one exists."""
    text = _me().text().encode()
    mine = os.path.join(directory, f".{LOCK_NAME}.{_suffix()}")
    fd = os.open(mine, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    try:
        os.write(fd, text)
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(mine)
        raise
    os.close(fd)
    try:
        os.link(mine, path)
        linked, link_error = True, None
    except OSError as exc:
        linked, link_error = False, exc
        try:  # over NFS a link may report failure after it was made: the count of names decides
            linked = os.stat(mine).st_nlink == 2
        except OSError:
            pass
    finally:
        os.unlink(mine)
    if linked:
        return True
    if link_error.errno == errno.EEXIST:
        return False
    # A file system without hard links: the lock file is created exclusively, then written.
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    except FileExistsError:
        return False
    try:
        os.write(fd, text)
    except BaseException:
        os.close(fd)
        os.unlink(path)
        raise
    os.close(fd)
    return True


def _release_ended(path, directory, text):
    """Remove the lock file of a holder that has ended, if it still is that holder's
    (another job may have released it and taken the directory meanwhile). RuntimeError
    when it cannot be moved away (another user's file in a shared directory, a refusal
    of the file server)."""
    aside = os.path.join(directory, f".{LOCK_NAME}.gone.{_suffix()}")
    try:
        os.rename(path, aside)
    except FileNotFoundError:
        return  # released by another job already
    except OSError as exc:
        raise RuntimeError(f"analysis: the run directory {directory} is held by the lock file {path} of a job that "
                           f"has ended, which this job cannot remove ({exc.strerror}): remove it by hand") from None
    try:
        fd = _open_lock(aside, directory, os.O_RDONLY)
        try:
            same = _read_lock(fd) == text
        finally:
            os.close(fd)
    except (OSError, RuntimeError):
        same = False
    if not same:
        # Another job's live lock: back under its name, unless a third job took the name.
        try:
            os.link(aside, path)
        except OSError:
            pass
    os.unlink(aside)


def _take_by_file(directory, path):
    """The hold by the lock file alone (no kernel lock): the lines for the log."""
    said = ""
    deadline = time.monotonic() + _WRITING_WAIT
    for _ in range(_ATTEMPTS):
        if _create_lock_file(path, directory):
            return said
        try:
            fd = _open_lock(path, directory, os.O_RDONLY)
        except FileNotFoundError:
            continue  # released meanwhile
        try:
            text, age = _read_lock(fd), time.time() - os.fstat(fd).st_mtime
        finally:
            os.close(fd)
        holder, complete = _Holder.parse(text)
        if not complete:
            if age <= _INCOMPLETE_AGE:
                if time.monotonic() < deadline:
                    time.sleep(0.02)  # being written
                    continue
                raise RuntimeError(f"analysis: the run directory {directory} is held: its lock file {path} "
                                   f"cannot be read")
            _release_ended(path, directory, text)
            said = _unreadable_said(path)
            continue
        if _is_me(holder):
            return said
        if not _has_ended(holder):
            raise _held(directory, path, holder, by_file=True)
        _release_ended(path, directory, text)
        said = _gone_said(holder)
    raise RuntimeError(f"analysis: cannot take the run directory {directory}: its lock file {path} was made again "
                       f"{_ATTEMPTS} times while this job tried")


# ---- an earlier run moved aside ---------------------------------------------------------------------

DATA = "analysis_data"
OVERHEAD = "analysis_overhead"
SAMPLE = "matrix_sample"
ORIGINALS = ".originals_to_remove"
_CHUNK = 1 << 20
_IONIC_STEP = re.compile(r"ionic_step_[0-9]+")
_RUN_FILE = re.compile(r"a?bias_step_[0-9]+|positions")
_STEP_DIRECTORY = re.compile(r"analysis_data/ionic_step_[0-9]+")
# The paths that a list of originals may name: nothing but a run's own files.
_RUN_PATH = re.compile(r"analysis_data/ionic_step_[0-9]+(/(a?bias_step_[0-9]+|positions))?|analysis_overhead|"
                       r"matrix_sample")


def _kind(path, dir_fd=None):
    """What `path` is, its last name not followed: missing, file, directory, link or other."""
    try:
        mode = os.stat(path, dir_fd=dir_fd, follow_symlinks=False).st_mode
    except (FileNotFoundError, NotADirectoryError):
        return "missing"
    if stat.S_ISLNK(mode):
        return "link"
    if stat.S_ISREG(mode):
        return "file"
    if stat.S_ISDIR(mode):
        return "directory"
    return "other"


def _listing(directory):
    """The names in a directory (through a link to one), sorted; none when it cannot be listed."""
    try:
        return sorted(os.listdir(directory))
    except OSError:
        return []


def _parent(path):
    return os.path.dirname(path) or "."


def _originals():
    """The files of an earlier run in the run directory as (path, kind), step files first;
    none when it left no step or positions file."""
    found = []
    for name in _listing(DATA):
        if not _IONIC_STEP.fullmatch(name):
            continue
        step = os.path.join(DATA, name)
        kind = _kind(step)
        holds = False
        for file in _listing(step):
            if not _RUN_FILE.fullmatch(file):
                continue
            file_kind = _kind(os.path.join(step, file))
            if file_kind not in ("file", "link"):
                continue
            holds = True
            if kind == "directory":
                found.append((os.path.join(step, file), file_kind))
        if kind == "link" and holds:  # a step directory that is a link goes as the link
            found.append((step, "link"))
    if found:
        for top in (OVERHEAD, SAMPLE):
            kind = _kind(top)
            if kind in ("file", "link"):
                found.append((top, kind))
    return found


def _absolute_target(target, path):
    """A link's target `target` as an absolute path when it is given relative to the
    directory of the link `path` (so that the link made again elsewhere points there)."""
    return target if os.path.isabs(target) else os.path.join(os.path.dirname(os.path.abspath(path)), target)


def _write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def _sync_directory(path):
    """Force a directory's entries to disk where the file system allows it."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _same_bytes(a, b, a_dir_fd=None):
    """Whether two regular files hold the same bytes (neither followed where it is a link)."""
    x = os.open(a, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=a_dir_fd)
    try:
        y = os.open(b, os.O_RDONLY | os.O_NOFOLLOW)
        try:
            if os.fstat(x).st_size != os.fstat(y).st_size:
                return False
            while True:
                p, q = os.read(x, _CHUNK), os.read(y, _CHUNK)
                if p != q:
                    return False
                if not p:
                    return True
        finally:
            os.close(y)
    finally:
        os.close(x)


def _copy_verified(source, copy):
    """A copy of the regular file `source` as the new file `copy` (its permissions and
    times), forced to disk and read back: OSError (EIO) when it does not hold the same bytes."""
    src = os.open(source, os.O_RDONLY | os.O_NOFOLLOW)
    try:
        info = os.fstat(src)
        out = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL, info.st_mode & 0o7777)
        try:
            while True:
                data = os.read(src, _CHUNK)
                if not data:
                    break
                _write_all(out, data)
            os.fsync(out)
        finally:
            os.close(out)
        os.utime(copy, ns=(info.st_atime_ns, info.st_mtime_ns))
    finally:
        os.close(src)
    if not _same_bytes(source, copy):
        raise OSError(errno.EIO, f"the copy of {source} does not hold the same bytes as the original", copy)


def _stage(original, kind, staged):
    """Give the original a second name `staged`: a hard link, else a verified copy; a
    link is made again as a link."""
    os.makedirs(_parent(staged), exist_ok=True)
    if kind == "link":
        os.symlink(_absolute_target(os.readlink(original), original), staged)
        return
    try:
        os.link(original, staged, follow_symlinks=False)
        return
    except OSError:
        pass
    _copy_verified(original, staged)


class _Below:
    """The directory holding a path of the run, opened without following a link below
    analysis_data (which the run may have as a link of its own), and the path's last
    name: `dir_fd` (None for the run directory) and `name`. OSError when a directory on
    the way is a link or missing."""

    def __init__(self, path):
        *directories, self.name = path.split("/")
        self.dir_fd = None
        try:
            for i, d in enumerate(directories):
                flags = os.O_RDONLY | os.O_DIRECTORY | (os.O_NOFOLLOW if i else 0)
                fd = os.open(d, flags, dir_fd=self.dir_fd)
                self.close()
                self.dir_fd = fd
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.dir_fd is not None:
            os.close(self.dir_fd)
            self.dir_fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _still_the_moved(path, moved):
    """Whether the original at `path` is still what was moved to `moved`: the same link
    target, or the same file (one file under two names, or the same bytes)."""
    try:
        below = _Below(path)
    except OSError:
        return False  # a directory on the way became a link, or is gone
    with below:
        kind = _kind(below.name, below.dir_fd)
        if kind != _kind(moved):
            return False
        if kind == "link":
            target = os.readlink(below.name, dir_fd=below.dir_fd)
            return _absolute_target(target, path) == os.readlink(moved)
        if kind != "file":
            return False
        if os.path.samestat(os.stat(below.name, dir_fd=below.dir_fd, follow_symlinks=False), os.lstat(moved)):
            return True
        return _same_bytes(below.name, moved, below.dir_fd)


def _remove_originals(target):
    """Step 3 of a committed move to `target`: remove the originals that its list names and
    that are still the moved files, then the list. A step directory that went as a link
    is made again as a directory (the new run records there)."""
    listed = os.path.join(target, ORIGINALS)
    with open(listed, encoding="utf-8", errors="replace") as f:
        paths = f.read().splitlines()
    foreign = next((p for p in paths if not _RUN_PATH.fullmatch(p)), None)
    if foreign is not None:
        raise RuntimeError(f"analysis: the list of an earlier run's files {listed} names {foreign!r}, which is no "
                           f"file of a run in this directory: the move to {target}/ is left as it is. This package "
                           f"lists only a run's own files there: check the list, and remove it once the earlier "
                           f"run's files are where you want them")
    changed = set()
    for path in paths:
        if not _still_the_moved(path, os.path.join(target, path)):
            continue
        with _Below(path) as below:
            os.unlink(below.name, dir_fd=below.dir_fd)
        changed.add(_parent(path))
    for path in paths:
        if _STEP_DIRECTORY.fullmatch(path) and _kind(path) == "missing":
            os.mkdir(path)
    for d in sorted(changed):
        _sync_directory(d)
    os.unlink(listed)


def _run_number(name, staged):
    """The number of an entry "earlier_run_<k>" or ".earlier_run_<k>.staged", or 0."""
    m = re.fullmatch(r"\.earlier_run_([0-9]{1,9})\.staged" if staged else r"earlier_run_([0-9]{1,9})", name)
    return int(m.group(1)) if m else 0


def _finish_earlier_moves():
    """Finish what a job that ended during a move left: a staged directory goes (the
    originals are whole), the originals of a committed move are removed. Returns the
    log lines."""
    said = []
    for name in _listing(DATA):
        path = os.path.join(DATA, name)
        if _run_number(name, True) and _kind(path) == "directory":
            shutil.rmtree(path)
            said.append(f"analysis: {path}/, a copy of an earlier run that a job left unfinished, removed (the run "
                        f"is whole where it was)")
        elif _run_number(name, False) and _kind(path) == "directory" and \
                _kind(os.path.join(path, ORIGINALS)) == "file":
            _remove_originals(path)
            said.append(f"analysis: the move of an earlier run to {path}/ that a job left unfinished is complete")
    return said


def _free_target():
    """analysis_data/earlier_run_<k> and its staged name for the first k where both are free."""
    k = 1
    while True:
        target = os.path.join(DATA, f"earlier_run_{k}")
        staged = os.path.join(DATA, f".earlier_run_{k}.staged")
        if _kind(target) == "missing" and _kind(staged) == "missing":
            return target, staged
        k += 1


def move_earlier_run(analysis):
    """On world rank 0, once per new run before its first file: finish a move that a job
    ended during, then move an earlier run's files aside (see the module docstring).
    Returns the log lines, or "" when nothing moved. An object made otherwise than by
    the constructor (without ``earlier_run_moved``) moves nothing."""
    if getattr(analysis, "earlier_run_moved", True):
        return ""
    said = _finish_earlier_moves()
    found = _originals()
    if found:
        target, staged = _free_target()
        try:
            os.mkdir(staged)
            for path, kind in found:
                _stage(path, kind, os.path.join(staged, path))
            fd = os.open(os.path.join(staged, ORIGINALS), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            try:
                _write_all(fd, "".join(path + "\n" for path, _ in found).encode())
                os.fsync(fd)
            finally:
                os.close(fd)
            # The staged names on disk before the commit makes the originals removable.
            directories = {staged}
            for path, _ in found:
                d = _parent(os.path.join(staged, path))
                while len(d) > len(staged):
                    directories.add(d)
                    d = _parent(d)
            for d in sorted(directories):
                _sync_directory(d)
            os.rename(staged, target)
        except BaseException:
            # Nothing is moved: the staged copy goes, the originals stay as they are.
            try:
                if _kind(staged) == "directory":
                    shutil.rmtree(staged)
            except OSError:
                pass
            raise
        _sync_directory(DATA)
        _remove_originals(target)
        said.append(f"analysis: {len(found)} file(s) of an earlier run in this directory moved to {target}/ (a "
                    f"Transport_Plotter() opened there reads them); this run records anew")
    analysis.earlier_run_moved = True
    return "\n".join(said)


# ---- which run a step file belongs to ---------------------------------------------------------------

def _previous_step_file(ion, bias, analysis_mode):
    """The step file recorded last before bias step `bias` of ionic step `ion` (the step
    before it, or the last of the ionic step before), or None."""
    prefix = "abias_step_" if analysis_mode else "bias_step_"
    if bias > 0:
        path = f"{DATA}/ionic_step_{ion}/{prefix}{bias - 1}"
        return path if os.path.exists(path) else None
    if ion == 0:
        return None
    directory = f"{DATA}/ionic_step_{ion - 1}"
    steps = [int(m.group(1)) for m in (re.fullmatch(re.escape(prefix) + r"([0-9]+)", n)
                                       for n in (_listing(directory) if os.path.isdir(directory) else [])) if m]
    return f"{directory}/{prefix}{max(steps)}" if steps else None


def begin_run(analysis, rank, ion, bias, analysis_mode, stored_identity):
    """Set ``run_id`` and ``earlier_run_moved`` of a new analysis object at ionic step
    `ion`, bias step `bias` (world rank 0 holds the identity, None elsewhere): a run that
    starts at 0, 0 gets a new identity (32 hexadecimal digits from the system's
    randomness) and will move an earlier run's files aside; a resumed run continues the
    identity of the step file before its first step, read by `stored_identity(path)`
    ("" when that file holds none), or gets a new one."""
    analysis.run_id = None
    analysis.earlier_run_moved = True
    if rank != 0:
        return
    identity = ""
    if ion != 0 or bias != 0:
        previous = _previous_step_file(ion, bias, analysis_mode)
        if previous is not None:
            identity = stored_identity(previous)
    else:
        analysis.earlier_run_moved = False
    analysis.run_id = identity or uuid.uuid4().hex
