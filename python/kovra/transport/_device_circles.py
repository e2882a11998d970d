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
bias or radius is another circle). At most `budget` bytes of samples are kept: the least
recently used go first.
"""
import hashlib
import threading
from collections import OrderedDict

import numpy as np


def _feed(h, value, seen):
    """Feed `value` into the digest `h`: arrays by dtype, shape and bytes, sequences and
    dicts item by item, objects by their attributes (each object once)."""
    if isinstance(value, np.ndarray):
        a = np.ascontiguousarray(value)
        h.update(repr((a.dtype.str, a.shape)).encode())
        if a.dtype.hasobject:
            for item in a.ravel():
                _feed(h, item, seen)
        elif a.size:
            h.update(a.view(np.uint8).ravel().data)
        return
    if isinstance(value, (list, tuple)):
        h.update(f"[{len(value)}".encode())
        for item in value:
            _feed(h, item, seen)
        h.update(b"]")
        return
    if isinstance(value, dict):
        h.update(f"{{{len(value)}".encode())
        for key in sorted(value, key=repr):
            h.update(repr(key).encode())
            _feed(h, value[key], seen)
        h.update(b"}")
        return
    if isinstance(value, np.dtype):
        h.update(value.str.encode())
        return
    state = getattr(value, "__dict__", None)
    if state is not None and not isinstance(value, type):
        if id(value) in seen:
            h.update(b"<again>")
            return
        seen.add(id(value))
        h.update(type(value).__qualname__.encode())
        _feed(h, state, seen)
        return
    h.update(repr(value).encode())


def device_key(hsd):
    """A digest of the device's H and S at the spin and k-point `hsd` has selected (its
    ``s`` and ``pk``), and of the layers the container lays them out in: every value they
    hold, bitwise."""
    h = hashlib.blake2b(digest_size=20)
    seen = set()
    h.update(type(hsd).__qualname__.encode())
    _feed(h, [getattr(hsd, "ll_index", None), getattr(hsd, "extended", None)], seen)
    _feed(h, hsd.H[hsd.s][hsd.pk], seen)
    _feed(h, hsd.S[hsd.pk], seen)
    return h.digest()


class _DeviceCircles:
    """Samples by key (see the module's docstring), the least recently used first to go
    beyond `budget` bytes."""

    def __init__(self, budget=128 * 2**20):
        self.budget = budget
        self._samples = OrderedDict()
        self._bytes = 0
        self._lock = threading.Lock()

    def get(self, key):
        with self._lock:
            found = self._samples.get(key)
            if found is not None:
                self._samples.move_to_end(key)
            return found

    def put(self, key, samples):
        samples = np.array(samples, copy=True)
        samples.flags.writeable = False
        if samples.nbytes > self.budget:
            return
        with self._lock:
            old = self._samples.pop(key, None)
            if old is not None:
                self._bytes -= old.nbytes
            self._samples[key] = samples
            self._bytes += samples.nbytes
            while self._bytes > self.budget:
                self._bytes -= self._samples.popitem(last=False)[1].nbytes

    def clear(self):
        with self._lock:
            self._samples.clear()
            self._bytes = 0

    def __len__(self):
        return len(self._samples)


CIRCLES = _DeviceCircles()
