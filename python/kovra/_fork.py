"""Locks that a forked process can take.

A process forked while another of its threads holds a lock inherits the lock held, by a
thread that does not exist in the child: the child's first use waits for ever (a worker
of a process pool computing its first self-energy, say). Each lock given to
`held_across_fork` is taken before the process forks, by the forking thread (waiting, if
need be, until the thread that holds it is done: the package holds its locks for short
changes and single calls of a library only), and let go after the fork in the parent
and in the child alike. So what a lock guards is whole in the child, and the child may
take the lock at once. Locks are taken in the order they were given, and let go in the
other order.
"""
import os
import threading
import weakref

__all__ = ["held_across_fork"]

_locks = []  # weak references to the locks, in the order given
_guard = threading.Lock()  # of the list; held across a fork too


def held_across_fork(lock):
    """Take `lock` (a threading.Lock or RLock) before every fork of this process and let
    it go after, in parent and child. Returns `lock`."""
    with _guard:
        _locks[:] = [ref for ref in _locks if ref() is not None]
        _locks.append(weakref.ref(lock))
    return lock


_taken = []  # the locks taken for the fork under way


def _before_fork():
    _guard.acquire()
    for lock in [lock for lock in (ref() for ref in _locks) if lock is not None]:
        lock.acquire()
        _taken.append(lock)


def _after_fork():
    while _taken:
        _taken.pop().release()
    _guard.release()


os.register_at_fork(before=_before_fork, after_in_parent=_after_fork, after_in_child=_after_fork)
