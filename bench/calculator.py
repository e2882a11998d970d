"""Density matrix of the model calculator: the whole update_density() against dense inverses.

Device: a 40-orbital non-orthogonal molecule between two leads of 20 orbitals per
principal layer, 10 device layers of each lead (nb = 440), kT = 0.1 eV, at 0 and 0.5 V.

Ours: `Transport.update_density()` from start to end, the contour refinement included
(every Green's function on the layered matrices' block inversions).

Reference: the same density matrix on the final nodes and weights of that contour (its
sorted nodes, the poles and the near-axis path, self-energies given), each Green's
function by numpy.linalg.inv of the dense nb x nb matrix zS - H - Sigma, and G Gamma G^H
by dense products. It skips the refinement, so the ratio understates the gain.
"""
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "tests")]
from _timing import Table, parse_args  # noqa: E402
import models  # noqa: E402

from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402


def device(n_mol, n_lead, n_layers):
    return models.molecule_device(n_mol=n_mol, n_lead=n_lead, n_layers=n_layers, overlap=True, seed=5)


def dense_density(tp, h, s):
    """The density matrix of tp's last contour by dense inverses (spin 0, k-point 0)."""
    eq, poles, ne = tp._nodes
    outer = [layers[-1] for layers in tp.model.ll_index]
    nb = tp.nbmol

    def green(z, ses):
        a = z * s - h
        for o, se in zip(outer, ses):
            a[np.ix_(o, o)] -= se.mat
        return np.linalg.inv(a)

    x = np.zeros((nb, nb), complex)
    for z, coef, ses in eq + poles:
        x += coef * green(z, ses[0])
    d = 0.5j / np.pi * (x - x.conj().T)
    for z, w, window, ses in ne:
        g = green(z, ses[0])
        for o, se, f in zip(outer, ses[0], window):
            if f:
                gam = 1j * (se.mat - se.mat.conj().T)
                d -= (w * f / (2 * np.pi)) * (g[:, o] @ gam @ g[:, o].conj().T)
    return d


def main():
    args = parse_args(__doc__.splitlines()[0])
    n_mol, n_lead, n_layers = (20, 10, 4) if args.quick else (40, 20, 10)
    repeat = args.repeat or (1 if args.quick else 2)
    dev = device(n_mol, n_lead, n_layers)
    print(f"device: {n_mol}-orbital molecule, leads of {n_lead} orbitals, {n_layers} layers each, "
          f"nb = {len(dev.h)}", flush=True)
    table = Table("dense inverses", repeat=repeat)
    for v in (0.0, 0.5):
        tp = Transport(TBModel.from_device(dev), kt=0.1, bias=[v / 2, -v / 2], txt=None)
        tp.update_density()
        ours = tp.hsd.D[0][0].recover()
        h = tp.biased_hamiltonian(0, 0)
        ref = dense_density(tp, h, dev.s)
        mask = tp._mask
        err = np.abs(ours - ref.real * mask).max()
        nodes = sum(len(x) for x in tp._nodes)
        print(f"  {v} V: {nodes} final nodes, largest difference from the dense route {err:.2e}", flush=True)
        assert err < 1e-8, err
        table.compare(f"update_density, {v} V", tp.update_density, lambda: dense_density(tp, h, dev.s))
    return table


if __name__ == "__main__":
    main()
