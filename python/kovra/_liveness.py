"""Whether a process of this machine has ended: one policy for every file that names the
process that wrote it (the hidden files of atomic writes, a run directory's lock file).

A process is known to have ended when its machine has started since (another boot id),
when no process has its id, when the process of that id is a zombie (it has exited and
only waits for its parent to collect its status: it holds no file and writes nothing
more), or when the process of that id started at another time than the one named (the
id was given again). Otherwise it is taken to live: a process of another machine
cannot be asked, and neither can one whose id this process may not signal where /proc
is missing; callers that meet those decide by what else they know (the file's age).
"""
import os
import socket

__all__ = ["host", "boot_id", "start_ticks", "has_ended"]


def host():
    """This machine's host name."""
    return socket.gethostname()


def read_small(path, limit=1 << 16):
    """The first `limit` bytes of a file as text, "" when it cannot be read (never blocks
    on a FIFO, never follows a link at its last name)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return ""
    try:
        return os.read(fd, limit).decode(errors="replace")
    except OSError:
        return ""
    finally:
        os.close(fd)


def boot_id():
    """This boot of the machine (/proc/sys/kernel/random/boot_id), or None."""
    return read_small("/proc/sys/kernel/random/boot_id").strip() or None


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first), or None."""
    text = read_small(f"/proc/{int(pid)}/stat")
    close = text.rfind(")")  # the command name may hold spaces and parentheses
    return text[close + 1:].split() if close >= 0 else None


def start_ticks(pid):
    """When process `pid` started, in clock ticks after boot (field 22 of /proc/<pid>/stat),
    as a string, or None where the system does not say."""
    fields = _stat_fields(pid)
    return fields[19] if fields is not None and len(fields) > 19 else None


def has_ended(pid, ticks=None, boot=None):
    """Whether process `pid` of this machine is known to have ended (see the module
    docstring). `ticks` and `boot` are its start ticks and the boot id it was described
    with, when known (None, "" or "-" otherwise)."""
    known = lambda value: value not in (None, "", "-")  # noqa: E731
    mine = boot_id()
    if known(boot) and known(mine) and boot != mine:
        return True
    pid = int(pid)
    if pid <= 0:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:  # another user's process: it exists
        pass
    except OSError:
        return False
    fields = _stat_fields(pid)
    if fields is None:
        return False
    if fields and fields[0] in ("Z", "X"):  # exited, not yet collected by its parent
        return True
    return known(ticks) and len(fields) > 19 and fields[19] != ticks
