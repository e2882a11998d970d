"""What a process keeps of a device's samples on the circles round a lead's special energy.

Next to an energy E0 where Bloch factors of a lead meet, the analysis takes T and the DOS
from circles E0 + rho exp(i phi) (`kovra.transport.inspector`): at each sample it solves the
device with the leads' self-energies continued round E0. Those samples depend on the
device, the leads' continued self-energies, E0, rho and the side the mirror is taken
across, not on the energy asked for: every later energy next to E0 walks the same radii
(from the largest down) and finds them here.

The key holds all that determines a sample: a digest of every value of the device's H and
S at the selected spin and k-point (`device_key`: the blocks, the lead buffers and the
layout of the layers, bitwise; set_model and set_bias refill them, and so change it), what
was sampled (T of which lead pairs, or diag(G S)), E0, rho, the side and, per lead, the
token of the circle its self-energy gave (`LeadSelfEnergy.continued` marks the blocks of
each continuation it makes with a token never given again in the process: another lead,
bias or radius is another circle). The samples are kept in the process's store
(`kovra.transport._cache.CACHE`), within its one budget with all else it keeps, and with
them a mark of each circle some device was solved on ("sampled circle", by the circle
alone): before it walks the circles, the analysis asks a few samples of the smallest
whether any circle can give the value (a disordered ribbon's resonances next to E0 leave
none enough digits), and takes those from the store where this device's are kept; where no
device was solved on that circle, it needs no digest of the device to know that none are.
"""
import weakref

import numpy as np

from kovra.transport import _cache
from kovra.transport._patterns import layered_blocks
from kovra.transport.layer_blocks import _values_of

# The last key of each container, with the string of the values it was made from (devices
# of up to _COPIED bytes of values): every later energy next to E0 asks for the key, and its
# digest (some 35 ms on a chain of 30 orbitals, whose ordinary T costs 0.1 .. 0.2 ms) is then
# a comparison of that string with the values' now (`layer_blocks._values_of`, walked in C:
# 15 us there, where a walk in Python cost 0.2 ms, more than the ordinary T).
_KNOWN = weakref.WeakKeyDictionary()
_COPIED = 1 << 22


def device_key(hsd):
    """A digest of the device's H and S at the spin and k-point `hsd` has selected (its
    ``s`` and ``pk``), and of the layers the container lays them out in: every value they
    hold, bitwise. Where those values are the ones of the container's last key, that key."""
    # (a block not formed yet holds its entries where a formed one holds its array: the
    # same values, walked otherwise; a key taken before some solve read the block whole
    # would not be found after it. Formed here, once, as such a solve forms them.)
    for m in (hsd.H[hsd.s][hsd.pk], hsd.S[hsd.pk]):
        for block in layered_blocks(m) if hasattr(m, "ll_index") else ():
            if "_entries" in getattr(block, "__dict__", ()):
                block.mat
    parts = (type(hsd).__qualname__, [getattr(hsd, "ll_index", None), getattr(hsd, "extended", None)],
             hsd.H[hsd.s][hsd.pk], hsd.S[hsd.pk])
    values = _values_of(parts, _COPIED)
    try:
        kept = _KNOWN.get(hsd)
    except TypeError:  # (a container that takes no weak reference)
        return _cache.digest(*parts)
    if values is not None and kept is not None and kept[0] == values:
        return kept[1]
    key = _cache.digest(*parts)
    if values is not None:
        _KNOWN[hsd] = (values, key)
    else:
        _KNOWN.pop(hsd, None)
    return key


class _DeviceCircles:
    """Samples by key (see the module's docstring) in the process's store, and which circles
    some device was solved on (by the circle alone: whether a device's samples on it may be
    kept is then known without the digest of the device)."""

    def get(self, key):
        return _cache.CACHE.get(("device samples", key))

    def put(self, key, samples, circle=None):
        """Keep `samples` under `key`; `circle` (E0, rho, samples, the leads' tokens), where
        they are samples on one."""
        samples = np.array(samples, copy=True)
        samples.flags.writeable = False
        _cache.CACHE.put(("device samples", key), samples)
        if circle is not None:
            _cache.CACHE.put(("sampled circle", circle), True)

    def sampled(self, circle):
        """Whether some device's samples on `circle` may be kept (False: none are)."""
        return _cache.CACHE.get(("sampled circle", circle)) is not None


CIRCLES = _DeviceCircles()
