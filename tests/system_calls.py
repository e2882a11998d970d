"""Doubles for the package's calls to the system for files.

The run directory (its hold, the move of an earlier run), the atomic writer of the
package's files and the tar data file's writer call the system through one layer, which
calls a hook of the test's before each call. `SystemCalls` is such a hook: one
method per call ("open", "create" for an open that may create, "lock", "link",
"rename", "unlink", "mkdir", "write", "list", ...), each called with the call's path
(None for a call on an open descriptor) before the call is made. A method returns None
to let the call be made, or an errno to fail it with (without making it); it may also
raise (KeyboardInterrupt, as Ctrl-C would) or end the process. Replace the methods of
an instance, and put it in front of the calls with `installed`::

    calls = SystemCalls()
    calls.lock = lambda path: errno.ENOLCK  # a file system without locks
    with installed(calls):
        tp.initialize_analysis()
"""
import contextlib

from kovra import _core_testing

CALLS = ("open", "create", "read", "write", "fsync", "truncate", "stat", "link", "symlink", "rename", "unlink",
         "rmdir", "mkdir", "readlink", "list", "utime", "lock")


class SystemCalls:
    """A hook whose methods, one per call, let every call be made until replaced."""

    def __call__(self, call, path):
        return getattr(self, call)(path)


def _made(path):
    return None


for _call in CALLS:
    setattr(SystemCalls, _call, staticmethod(_made))


@contextlib.contextmanager
def installed(calls):
    """`calls` in front of the package's calls to the system while the block runs."""
    _core_testing._set_system_hook(calls)
    try:
        yield calls
    finally:
        _core_testing._set_system_hook(None)


def nth(n, error):
    """A double that fails the n-th call made through it with `error`."""
    made = [0]

    def double(path):
        made[0] += 1
        return error if made[0] == n else None
    return double
