"""What the process keeps of a lead, by the digest of its blocks."""
import copy
import itertools
import threading

import numpy as np

from kovra.transport import _cache
from kovra.transport._selfenergy_block import SelfEnergyBlock


# What the process keeps of a lead (`kovra.transport._cache.CACHE`), all by the digest of its
# blocks (H00, S00, H01, S01 at a spin and k-point: all that the lead's special energies and
# series depend on, the bias aside, which moves the energy only):
#   ("lead", key): what it learnt (`_lead_data`): its energy scale, its bands at k = 0 and
#       1/2, the special energies found, the crossings among them;
#   ("series", key, found): the series round a special energy, or why none was had;
#   ("ordinary", key, found): whether that energy is an ordinary edge, and its description;
#   ("edge", key, e, e_low, modes): the self-energy (and the propagating modes) next to one;
#   ("followed", key, e): the self-energy and modes followed down from above at e;
#   ("circles", key, e0, radius, points): a continuation round E0;
#   ("last", key): its last self-energies and propagating modes (`_kept_result`);
#   ("mirror of", key): the digest of its mirror image's blocks (`_mirror_key`);
#   ("first of pair", key): whether its analysis gives its mirror's self-energy too (`_first_of_pair`);
#   ("met", key): that it was asked for a self-energy at a complex energy (`_mirror_met`);
#   ("mirrored", key): its self-energies at complex lead energies found with its mirror
#       image's (`_keep_mirrored`), or that the analysis of the pair did not give it there.
# A new calculator or device with the same leads finds them there: blocks of equal values
# (whatever their dtype or layout) are one lead, blocks of other values another.


def _key(blocks):
    """The digest of a lead's blocks: the one they carry, else worked out."""
    key = getattr(blocks, "key", None)
    return _cache.digest(*blocks) if key is None else key


def _same(kept, blocks):
    """Whether `blocks` equal in every bit (dtype and shape included) `kept`, private
    C-ordered copies of blocks recovered before."""
    for a, b in zip(kept, blocks):
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.nbytes <= 2**16:
            if a.tobytes() != b.tobytes():
                return False
        else:
            # (by words of the element's size: the same bits, an eighth of the comparisons)
            word = np.dtype(f"u{min(a.dtype.itemsize, 8)}") if a.dtype.itemsize in (1, 2, 4, 8, 16) else np.uint8
            if not np.array_equal(a.view(word), np.ascontiguousarray(b).view(word)):
                return False
    return True


def _lead_data(blocks):
    """What the process learnt of the lead of these blocks: a dict of ``scale``, ``zone``
    (None until asked for), ``known`` ((found, within) pairs, the newest last),
    ``crossings`` and ``paired`` (None until asked for, see `_paired_bands`); not to be
    changed (see `_learn`)."""
    data = _cache.CACHE.get(("lead", _key(blocks)))
    if data is not None:
        return data
    h00, h01 = blocks[0], blocks[2]
    return {"scale": max(float(np.abs(h01).max(initial=0)), float(np.abs(h00).max(initial=0)), 1e-3),
            "zone": None, "known": (), "crossings": frozenset(), "paired": None}


def _learn(blocks, zone=None, known=None, crossing=None, paired=None):
    """Keep with the lead of these blocks its `zone` (`_zone_bands`), a special energy
    `known` ((found, within), the 64 newest kept), a `crossing` (found), whether its bands
    are `paired` (`_paired_bands`)."""
    fresh = _lead_data(blocks)

    def change(data):
        data = dict(fresh if data is None else data)
        if paired is not None:
            data["paired"] = paired
        if zone is not None:
            data["zone"] = zone
        if known is not None and all(known[0] != f for f, _ in data["known"]):
            data["known"] = data["known"][-63:] + (known,)
        if crossing is not None:
            data["crossings"] = data["crossings"] | {crossing}
        return data

    _cache.CACHE.update(("lead", _key(blocks)), change)


def _series_bytes(series, size):
    """Bytes a lead's series keeps: the coefficients of its self-energy and of the factors
    on its circle (and the blocks it answers with, some of size x size)."""
    return series.nbytes + 4 * size * size * 16


# A lead's last results at an energy (its self-energy, its propagating modes), kept for the
# transmission, DOS and channels of one energy and for the calculator of the next model with
# the same leads (a disorder realisation, a gate or flux on the device alone): the newest up
# to this many, and to this many bytes (but the newest, whatever its size).
_LAST_COUNT = 8
_LAST_BYTES = 8 * 2**20

# Tokens of the self-energies kept (`SelfEnergyBlock.made`)
_MADE = itertools.count(1)

# The warnings given while results are made, per thread: [list per result being made]
_heard = threading.local()


def _heard_warning(kind, energy, text):
    """Note a warning of a lead's self-energy for every result being made in this thread."""
    for heard in getattr(_heard, "open", ()):
        heard.append((kind, energy, text))


def _kept_result(se, blocks, what, make):
    """`make()`'s result for `what` (a hashable description of the call: its kind and energy)
    of the lead self-energy `se` on these blocks: kept by the process, each call given a copy
    of its own. A result kept for another object of equal blocks and settings (the lead of
    the model set before) is given with the warnings its making gave (through `se`'s own
    `_warn_once`, so once per object and energy); what raised is not kept."""
    settings = (se.bias, se.name, se.eta, se.tolerance, se.max_iterations, se._reach, se._radius,
                se._followed_margin, se._warn_above)
    key = (what, settings)
    entries = _cache.CACHE.get(("last", _key(blocks)), ())
    for k, value, heard, _ in entries:
        if k == key:
            for warning in heard:
                se._warn_once(*warning)
            return copy.deepcopy(value)
    opened = _heard.__dict__.setdefault("open", [])
    heard = []
    opened.append(heard)
    try:
        value = make()
    finally:
        opened.remove(heard)
    if isinstance(value, SelfEnergyBlock):
        value.made = next(_MADE)  # (what the analysis keeps of its circles round E0 is keyed by it)
    copied = copy.deepcopy(value)
    # (each entry with its bytes, counted once: counting every kept one again at each call
    # cost later energies next to a special energy more than their solves)
    kept = (key, copied, tuple(heard), _cache.footprint(copied))

    def change(old):
        newest = [kept] + [entry for entry in (old or ()) if entry[0] != key][:_LAST_COUNT - 1]
        size, out = 0, []
        for entry in newest:
            size += entry[3]
            if out and size > _LAST_BYTES:
                break
            out.append(entry)
        return tuple(out)

    # (its entries counted as each was made: the newest alone is new)
    _cache.CACHE.update(("last", _key(blocks)), change, size=lambda entries: sum(entry[3] for entry in entries))
    return value


# A real lead and its mirror image (the couplings transposed: a ribbon's two ends, each given in
# its own orientation) have the same solutions, counted the other way: the modes carried off the
# axis for one give the other's self-energy at the same lead energy too. Of the pair one lead,
# chosen by their blocks, is the one analysed (`_first_of_pair`), so that either end's self-energy at
# an energy is the same bits whichever the process asked first, and whether it asked the other
# at all; it brings its mirror's along once that was asked off the axis too, and keeps it.
_MIRRORED_COUNT = 8


def _mirror_key(blocks):
    """The digest of the mirror image of the lead of these blocks (H00, S00, H01^T, S01^T);
    None where the lead is not real, or is its own mirror."""
    def make():
        if any(np.iscomplexobj(b) and np.any(b.imag) for b in blocks):
            return None
        h00, s00, h01, s01 = blocks
        if np.array_equal(h01, h01.T) and np.array_equal(s01, s01.T):
            return None
        return _cache.digest(h00, s00, h01.T, s01.T)

    return _cache.CACHE.kept(("mirror of", _key(blocks)), make)


def _first_of_pair(blocks):
    """None where the lead of these blocks has no mirror image (`_mirror_key`), else whether
    it is the one of the pair whose analysis gives both self-energies: the one whose H01 and
    S01 hold more nonzero entries above their diagonal than below (of a triangular strip's two
    ends, the one of upper bidiagonal coupling, whose modes at E take half the other's time:
    the lower one's are taken twice), else the lesser digest. Either way a property of the two
    leads alone, and of the two exactly one is first."""
    mirror = _mirror_key(blocks)
    if mirror is None:
        return None

    def make():
        side = sum(np.count_nonzero(np.triu(b, 1)) - np.count_nonzero(np.tril(b, -1)) for b in blocks[2:])
        return side > 0 if side != 0 else _key(blocks) < mirror

    return _cache.CACHE.kept(("first of pair", _key(blocks)), make)


def _mirror_met(blocks):
    """Note that the lead of these blocks was asked off the axis; whether its mirror image
    was (what that decides is what a call costs, not what it gives)."""
    mirror, key = _mirror_key(blocks), ("met", _key(blocks))
    if _cache.CACHE.get(key) is None:
        _cache.CACHE.put(key, True)
    return mirror is not None and _cache.CACHE.get(("met", mirror)) is not None


def _keep_self_energy(key, settings, sigma):
    """Keep `sigma`, the self-energy of the lead of the digest `key` found with its mirror's,
    for `settings` (see `_mirrored`)."""
    entry = (settings, None if sigma is None else np.array(sigma))

    def change(old):
        return (entry,) + tuple(e for e in (old or ()) if e[0] != settings)[:_MIRRORED_COUNT - 1]

    _cache.CACHE.update(("mirrored", key), change)


def _mirrored(blocks, settings):
    """The self-energy of the lead of these blocks found with its mirror's, for `settings`
    (the lead energy and the accuracy asked for): (True, Sigma), (True, None) where its
    mirror's modes were carried up there and did not give it, (False, None) where nothing is
    known."""
    for k, sigma in _cache.CACHE.get(("mirrored", _key(blocks)), ()):
        if k == settings:
            return True, None if sigma is None else sigma.copy()
    return False, None


def _keep_mirrored(blocks, settings, sigma):
    """Keep `sigma`, the self-energy of the mirror image of the lead of these blocks, for
    `settings` (see `_mirrored`; None: the modes carried up did not give it)."""
    _keep_self_energy(_mirror_key(blocks), settings, sigma)
