"""Model systems of the calculator tests that several of their files use: a chain with
a magnetic site over spins and k-points, a chain of atoms for `TBModel.from_atoms`, and
the contour tolerance under which densities are compared with closed forms."""
import numpy as np
from ase import Atoms

import models
from kovra.transport.tbmodel import TBModel

TIGHT = dict(eqinttol=1e-6)


def spin_model(split=0.4, npk=2):
    """A chain with a magnetic central site: spin-dependent on-site energy, two k-points
    (a transverse phase on the central hopping)."""
    d = models.impurity_chain(delta=0.3, n_layers=1)
    h = np.array([[d.h + sgn * split * np.diag(np.r_[0, 1, 0]) for _ in range(npk)] for sgn in (-1, 1)])
    for k in range(npk):
        h[:, k] += 0.1 * k * np.diag(np.r_[0, 1, 0])
    return TBModel(h, d.s, d.ll_index, d.leads)


def chain_atoms(n_mol=3, a=2.5, pl=2, sym="Au", wiggle=None):
    """A straight chain along z: pl atoms of lead 0, n_mol molecule atoms, pl of lead 1."""
    n = 2 * pl + n_mol
    z = a * np.arange(n)
    if wiggle is not None:
        z = z + wiggle
    atoms = Atoms(sym + str(n), positions=np.c_[np.zeros(n), np.zeros(n), z], cell=[10, 10, a * n])
    return atoms, [np.arange(pl), np.arange(pl + n_mol, n)], [(10, 10, pl * a)] * 2, np.arange(pl, pl + n_mol)
