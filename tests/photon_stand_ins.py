"""Stand-ins for the two photon calculators, for tests of the bias-step recording.

They offer what the recording uses of `Vuzo` (construction from tp, calculate_current or
photonic_scf, get_info, frequencies, maxn_my_energies, energies) and give every local
(spin, k-point) pair values made from its global labels, the same on every domain rank
(the real calculators sum over their energy communicator): so a step file written by
any layout reads back to the same whole arrays.

    import photon_stand_ins
    photon_stand_ins.install(monkeypatch.setitem)      # or install() in a script
"""
import sys
import types

import numpy as np

FREQUENCIES = np.array([0.5, 1.0, 1.5])
MAXN = 4
ENERGIES = np.linspace(-1.0, 1.0, 5)


def _labels(tp):
    """[my_nspins, my_npk] of 10 * spin + k-point (global labels)."""
    ks = np.asarray(tp.my_ks_map).reshape(tp.my_nspins, tp.my_npk, 2)
    return 10.0 * ks[..., 0] + ks[..., 1]


class LowestVuzo:
    def __init__(self, tp):
        self.tp = tp
        self.frequencies = FREQUENCIES.copy()
        self.maxn_my_energies = MAXN

    def calculate_current(self):
        lab = _labels(self.tp)[:, :, None, None]
        nlp = len(self.tp.inspector.lead_pairs)
        f = np.arange(len(FREQUENCIES))[None, None, :, None]
        p = np.arange(nlp)[None, None, None, :]
        self.C = (lab + f + 0.1 * p) + 1j * (lab - f)
        self.DC = np.real(self.C) * 0.5
        e = np.arange(MAXN)[None, None, None, None, :]
        self.EC = self.C[..., None] * (1 + e)
        self.EE = np.broadcast_to(e * 0.1, self.EC.shape).copy()
        self.Gamma = np.abs(self.EC)

    def get_info(self, name):
        return getattr(self, name)


class IteratedVuzo:
    def __init__(self, tp):
        self.tp = tp
        self.energies = ENERGIES.copy()

    def photonic_scf(self):
        tp = self.tp
        lab = _labels(tp)
        nlp = len(tp.inspector.lead_pairs)
        share = np.array_split(np.arange(len(ENERGIES)), tp.energy_comm.size)[tp.energy_comm.rank]
        self.C = np.repeat(lab[:, :, None], nlp, axis=2) + 0.5
        self.DOS = lab[:, :, None, None] + ENERGIES[share][None, None, None, :] + np.zeros((1, 1, 2, 1))
        self.ODOS = 0.5 * self.DOS
        self.UODOS = self.DOS - self.ODOS

    def get_info(self, name):
        return getattr(self, name)


def modules():
    lowest = types.ModuleType("kovra.transport.photo_lowest")
    lowest.Vuzo = LowestVuzo
    iterated = types.ModuleType("kovra.transport.photo_iterated")
    iterated.Vuzo = IteratedVuzo
    return {"kovra.transport.photo_lowest": lowest, "kovra.transport.photo_iterated": iterated}


def install(setitem=None):
    """Put the stand-ins into sys.modules (with `setitem(sys.modules, name, module)`,
    e.g. pytest's monkeypatch.setitem, so that they are taken out again)."""
    for name, module in modules().items():
        if setitem is None:
            sys.modules[name] = module
        else:
            setitem(sys.modules, name, module)
