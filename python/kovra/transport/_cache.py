"""What a process keeps of the leads and devices it met, to spare work: one store, one byte
budget.

The lead self-energies keep what a lead's blocks determine (what they learnt of its special
energies, the series round them, the modes followed down to an energy, the circles the
analysis asks for, their last results at an energy; `kovra.transport._lead_store` lists the
keys), the models keep the blocks of the last leads they checked, the places of their
matrices' nonzeros and their layouts, compared bit for bit, and what their checks found of
those (`kovra.transport._checked_parts`), and the analysis keeps a device's samples on
those circles (`kovra.transport._device_circles`). All of it goes in `CACHE`: values by
key, at most ``budget`` bytes of them, the least recently used first to go. A new
calculator or device finds there what an earlier one with the same values paid for: keys
are digests of values (`kovra._digest.digest`), equal for equal values and another for
values that differ, or read-only arrays themselves (`_checked_parts.found_once`).

Kept elsewhere, each with its own bound, and not counted here:
- a calculator's Green's function values at the contour's nodes, for its final sum
  (`kovra.transport._density.ContourGreen`, within the calculator's ``green_cache_bytes``;
  they go with the calculator);
- the transverse modes of the last four leads of one chain per transverse mode (their H00's
  eigensolve, in C++: core/per_mode_lead.cpp), by H00's entries;
- the eigenvectors of the last four layer blocks of real leads carried off the axis (in
  C++: core/layer_pencil.cpp), by the blocks' entries;
- G0 V of the last search for states of a device that no open channel reaches (in C++:
  core/state_projection.cpp: T and the DOS at one energy next to a flat band ask for the
  same), by the bits of zS - H - Sigma and the channels, where it is at most 64 MiB;
- per lead self-energy object, copies of its last blocks per spin and k-point with their
  digest, and the warnings it gave (dropped from its pickle);
- the HDF5 files that passed or failed the file check in this process
  (`kovra.dft.io._netcdf_file`), by device, inode, size and times.

Every entry counts its key, its value and the store's own bookkeeping of it (`footprint`
measures Python objects and arrays; a caller that keeps what it cannot see into, a C++
object, says how large it is). A value larger than the whole budget is not kept.

Safe under threads: the store is changed under its lock only, and what it holds is not
changed after it is put in (a value that grows is put in anew, see `Cache.update`). Values
made outside the lock may be made twice by two threads at once; the later one is kept.
"""
import sys
import threading
from collections import OrderedDict

import numpy as np

from kovra._digest import digest
from kovra._fork import held_across_fork

__all__ = ["CACHE", "Cache", "digest", "footprint"]

# The store's own bytes per entry: the ordered dict's slot and node, the (value, bytes)
# pair and its count (measured with tracemalloc on CPython 3.11: some 160 bytes).
_ENTRY = 256
_MISSING = object()


def footprint(value):
    """Bytes that `value` holds, roughly: arrays by their buffers (and the items of object
    arrays), containers and objects with a ``__dict__`` with what they hold (each object
    once), anything else by ``sys.getsizeof``."""
    return _footprint(value, set())


def _footprint(value, seen):
    if id(value) in seen:
        return 0
    seen.add(id(value))
    size = sys.getsizeof(value)
    if isinstance(value, np.ndarray):
        if not value.flags.owndata:
            size += value.nbytes
        if value.dtype.hasobject:
            size += sum(_footprint(item, seen) for item in value.ravel())
        return size
    if isinstance(value, (tuple, list, set, frozenset)):
        return size + sum(_footprint(item, seen) for item in value)
    if isinstance(value, dict):
        return size + sum(_footprint(k, seen) + _footprint(v, seen) for k, v in value.items())
    state = getattr(value, "__dict__", None)
    if state is not None and not isinstance(value, type):
        size += _footprint(state, seen)
    return size


class Cache:
    """Values by key, at most `budget` bytes of them as counted on entry (see the module's
    docstring), the least recently used first to go.

    ``get(key, default)`` the value kept (now the most recently used), ``put(key, value,
    nbytes)`` keep it, ``kept(key, make, size)`` the value kept or `make()`'s, kept;
    ``update(key, change)`` keep ``change(old)`` in place of the value kept."""

    def __init__(self, budget=256 * 2**20):
        self.budget = budget
        self._entries = OrderedDict()  # key -> (value, bytes)
        self._bytes = 0
        # held across a fork: a forked process finds the store whole and its lock free
        self._lock = held_across_fork(threading.Lock())

    @property
    def nbytes(self):
        """Bytes counted for what is kept."""
        return self._bytes

    def __len__(self):
        return len(self._entries)

    def get(self, key, default=None):
        with self._lock:
            found = self._entries.get(key)
            if found is None:
                return default
            self._entries.move_to_end(key)
            return found[0]

    def put(self, key, value, nbytes=None):
        """Keep `value` under `key` (in place of what was kept there), counted as `nbytes`
        (None: its `footprint`) besides its key and entry, and let the least recently
        used go while more than the budget is kept. Returns `value`."""
        size = self._size(key, value, nbytes)
        with self._lock:
            self._keep(key, value, size)
        return value

    def kept(self, key, make, size=None):
        """The value kept under `key`, or else `make()`'s (made outside the lock, None
        included), kept counted as ``size(value)`` bytes (None: its `footprint`)."""
        found = self.get(key, _MISSING)
        if found is not _MISSING:
            return found
        value = make()
        return self.put(key, value, None if size is None else size(value))

    def update(self, key, change, size=None):
        """Keep ``change(old)`` under `key`, `old` the value kept there (None where none
        is), counted as ``size(value)`` bytes (None: its `footprint`); `change` and `size`
        run under the store's lock (they must be quick, must not use the store, and
        `change` must not change `old`: it makes a new value). Returns the new value."""
        with self._lock:
            found = self._entries.get(key)
            value = change(None if found is None else found[0])
            self._keep(key, value, self._size(key, value, None if size is None else size(value)))
        return value

    def clear(self):
        with self._lock:
            self._entries.clear()
            self._bytes = 0

    @staticmethod
    def _size(key, value, nbytes):
        return _ENTRY + footprint(key) + (footprint(value) if nbytes is None else int(nbytes))

    def _keep(self, key, value, size):
        old = self._entries.pop(key, None)
        if old is not None:
            self._bytes -= old[1]
        if size > self.budget:
            return
        self._entries[key] = (value, size)
        self._bytes += size
        while self._bytes > self.budget:
            self._bytes -= self._entries.popitem(last=False)[1][1]


CACHE = Cache()
