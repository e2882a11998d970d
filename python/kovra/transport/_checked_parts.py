"""What the process keeps of the models it checked (`kovra.transport.tbmodel`): the blocks of
their leads, the patterns of their matrices' nonzeros and their layouts, each as read-only
arrays. A new model whose part equals a kept one in every bit takes the kept arrays, so that
the models of one device (disorder realisations, gates, fields) share them: a lead of the
same bits is not checked again, and what is found once per pattern or layout (the
transposed places of a pattern, `_lead_checks`' scans, the calculator's fill) is found once.

All of it lives in the process's store (`kovra.transport._cache.CACHE`), a few of each kind,
the most recent first; so does what is found once for read-only arrays (`found_once`).
The models' arrays are read-only views of their own memory (`read_only`, `is_read_only`).
"""
import numpy as np

from kovra.transport import _cache

# How many of each kind are kept.
_KEPT = 4


def _newest_first(tag, value, kept):
    _cache.CACHE.put((tag,), (value,) + tuple(x for x in kept if x is not value)[:_KEPT - 1])


def read_only(a):
    """A read-only view of the array `a`, which must be a copy of its own: `a` is made
    read-only too, so that writing into the view raises ValueError, and so does making
    it writeable again."""
    a.flags.writeable = False
    return a.view()


def is_read_only(a):
    """Whether the array `a` and every array whose memory it views are read-only."""
    while isinstance(a, np.ndarray):
        if a.flags.writeable:
            return False
        a = a.base
    return True


def found_once(tag, objects, make):
    """`make()`, made once for these objects while the store keeps it: arrays read-only
    down to their memory (the same objects, the same values: a model's lead blocks,
    layers and patterns), else made each time."""
    if not all(map(is_read_only, objects)):
        return make()
    key = (tag,) + tuple(id(x) for x in objects)
    found = _cache.CACHE.get(key)
    if found is not None and all(a is b for a, b in zip(found[0], objects)):
        return found[1]
    value = make()
    _cache.CACHE.put(key, (tuple(objects), value))
    return value


# ---------------------------------------------------------------- lead blocks

def _words(a):
    """The contiguous array `a` as unsigned words of its element's size (of 8 bytes for
    complex elements): equal words, equal bits."""
    size = a.dtype.itemsize
    return a.reshape(-1).view({1: np.uint8, 2: np.uint16, 4: np.uint32}.get(size, np.uint64)
                              if size in (1, 2, 4, 8, 16) else np.uint8)


class HeldLead:
    """A lead's blocks (h00, s00, h01, s01), read-only and checked, each with its most
    common word (its zeros: 0.0, or -0.0 where the block was made by negation) and the
    places and values of its other words: a block equals one of them in every bit when it
    has as many other words, and those at these places (`BlockWords.equals`)."""

    def __init__(self, blocks):
        self.blocks = tuple(blocks)
        self.words = []
        for b in self.blocks:
            w = _words(b)
            values, counts = np.unique(w[:4096], return_counts=True)
            common = values[np.argmax(counts)] if w.size else w.dtype.type(0)
            at = np.flatnonzero(w != common)
            self.words.append((common, at, w[at]))


class BlockWords:
    """A block given for a lead, read for the comparison with the kept ones (`equals`)."""

    def __init__(self, a):
        self.a = a
        self.words = _words(np.ascontiguousarray(a))
        self.other = {}

    def equals(self, held, slot):
        """Whether the block equals in every bit (dtype and shape too) block `slot` of the
        `HeldLead` `held`."""
        b = held.blocks[slot]
        if b.dtype != self.a.dtype or b.shape != self.a.shape:
            return False
        common, at, values = held.words[slot]
        count = self.other.get(common)
        if count is None:
            count = self.other[common] = int(np.count_nonzero(self.words != common))
        return count == at.size and np.array_equal(self.words[at], values)


def held_leads():
    """The leads kept, the most recent first (`HeldLead`)."""
    return _cache.CACHE.get(("checked leads",), ())


def checked_lead(blocks, keep=False):
    """The `HeldLead` of a lead checked before whose blocks (h00, s00, h01, s01) equal
    these in every bit, or None; `keep`: keep these (read-only, checked) among them."""
    kept = held_leads()
    if keep:
        held = HeldLead(blocks)
        _newest_first("checked leads", held, kept)
        return held
    given = None
    for held in kept:
        given = given or [BlockWords(b) for b in blocks]
        # (the couplings first: the leads of one device differ there most often)
        if all(given[n].equals(held, n) for n in (2, 3, 0, 1)):
            return held
    return None


# ---------------------------------------------------------------- patterns

class Pattern:
    """The places of a square CSR matrix's nonzeros (canonical: sorted, no duplicates),
    read-only: ``indptr``, ``indices``, and ``transposed``, the place of each entry's
    transposed one (None where the pattern is not symmetric)."""

    def __init__(self, indptr, indices):
        self.indptr, self.indices = (read_only(np.array(a)) for a in (indptr, indices))
        n = len(indptr) - 1
        rows = np.repeat(np.arange(n, dtype=np.int64), np.diff(self.indptr))
        cols = self.indices.astype(np.int64)
        key, flipped = rows * n + cols, cols * n + rows
        places = np.minimum(np.searchsorted(key, flipped), max(len(key) - 1, 0))
        self.transposed = places if np.array_equal(key[places], flipped) else None


def pattern_of(m):
    """The `Pattern` of the canonical CSR matrix m: one kept, where one of the same places
    is, else a new one (kept)."""
    kept = _cache.CACHE.get(("checked patterns",), ())
    for held in kept:
        if (held.indptr.shape == m.indptr.shape and held.indices.shape == m.indices.shape
                and held.indices.dtype == m.indices.dtype and held.indptr.dtype == m.indptr.dtype
                and np.array_equal(held.indptr, m.indptr) and np.array_equal(held.indices, m.indices)):
            if held is not kept[0]:
                _newest_first("checked patterns", held, kept)
            return held
    held = Pattern(m.indptr, m.indices)
    _newest_first("checked patterns", held, kept)
    return held


# ---------------------------------------------------------------- layouts

def held_layout(ll_index, nb):
    """The read-only index arrays (as new lists) of a layout checked before for `nb`
    orbitals whose arrays equal those of `ll_index` (per lead, 1-D integer arrays), or
    None (where they do not, or where `ll_index` is no such layout: it is then checked)."""
    kept = _cache.CACHE.get(("checked layouts",), ())
    if not kept:
        return None
    try:
        if not len(ll_index) or any(len(layers) < 2 for layers in ll_index):
            return None
        given = [[np.asarray(idx) for idx in layers] for layers in ll_index]
    except (TypeError, ValueError):
        return None
    if not all(idx.ndim == 1 and idx.dtype.kind in "iu" for layers in given for idx in layers):
        return None
    for held_nb, held in kept:
        if held_nb == nb and len(held) == len(given) and all(
                len(a) == len(b) and all(x.shape == y.shape and np.array_equal(x, y) for x, y in zip(a, b))
                for a, b in zip(held, given)):
            return [list(layers) for layers in held]
    return None


def keep_layout(layout, nb):
    """Keep the checked `layout` (per lead, read-only index arrays) of `nb` orbitals."""
    kept = _cache.CACHE.get(("checked layouts",), ())
    _newest_first("checked layouts", (nb, tuple(tuple(layers) for layers in layout)), kept)
