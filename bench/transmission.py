"""Transmission over an energy grid: our route (Tp_Sparse_HSD.abstract_sub_green_matrix
with LeadSelfEnergy) against ASE's TransportCalculator and against a dense numpy route
(the same self-energies, a dense inverse of zS - H - Sigma at every energy).

Device: a 50-orbital molecule between two non-orthogonal leads of 50 orbitals per
principal layer, 20 layers of each in the device (2050 basis functions), 200 energies.
The references invert the whole device at every energy; they are timed on every 10th
energy and scaled to the full grid (their cost per energy does not depend on the
energy). BLAS runs on one thread unless OPENBLAS_NUM_THREADS says otherwise.
"""
import os
import sys
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _timing import best_time, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402


def device(n_mol, n_lead, n_layers, seed=3):
    rng = np.random.default_rng(seed)
    left = models.random_lead(n_lead, seed=seed + 1)
    right = models.random_lead(n_lead, seed=seed + 2)
    a = rng.standard_normal((n_mol, n_mol)) / np.sqrt(n_mol)
    b = 0.03 * rng.standard_normal((n_mol, n_mol)) / np.sqrt(n_mol)
    couple_h = [0.4 * rng.standard_normal((n_mol, n_lead)) / np.sqrt(n_mol) for _ in range(2)]
    couple_s = [0.02 * rng.standard_normal((n_mol, n_lead)) / np.sqrt(n_mol) for _ in range(2)]
    return models.build_device("bench device", a + a.T, np.eye(n_mol) + b + b.T, [left, right], couple_h,
                               couple_s, n_layers=n_layers)


def ase_leads(dev):
    """ASE's two-layer lead matrices: its coupling runs from a layer to the next one inward."""
    out = []
    for i, lead in enumerate(dev.leads):
        inward_h, inward_s = lead.h01.conj().T, lead.s01.conj().T
        if i == 0:
            h = np.block([[lead.h00, inward_h], [lead.h01, lead.h00]])
            s = np.block([[lead.s00, inward_s], [lead.s01, lead.s00]])
        else:
            h = np.block([[lead.h00, lead.h01], [inward_h, lead.h00]])
            s = np.block([[lead.s00, lead.s01], [inward_s, lead.s00]])
        out.append((h, s))
    return out


def main():
    args = parse_args(__doc__)
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    n_mol, n_lead, n_layers, n_e = (50, 50, 20, 200) if not args.quick else (20, 20, 4, 40)
    dev = device(n_mol, n_lead, n_layers)
    energies = np.linspace(-2.0, 2.0, n_e)
    subset = energies[::10]
    eta = 1e-5
    c = models.device_containers(dev, buffers=False)
    hsd, leads = c.hsd, c.selfenergies
    first, last = dev.ll_index[0][-1], dev.ll_index[1][-1]

    def ours(grid=energies):
        t = np.empty(len(grid))
        for n, e in enumerate(grid):
            z = e + 1j * eta
            sigma = [lead(z) for lead in leads]
            g, _ = hsd.abstract_sub_green_matrix(z, sigma, 0, 1)
            g0, g1 = (1j * (x.mat - x.mat.conj().T) for x in sigma)
            t[n] = np.trace(g0 @ g @ g1 @ g.conj().T).real
        return t

    def dense(grid=subset):
        t = np.empty(len(grid))
        for n, e in enumerate(grid):
            z = e + 1j * eta
            sigma = [lead(z).mat for lead in leads]
            a = z * dev.s - dev.h
            a[np.ix_(first, first)] -= sigma[0]
            a[np.ix_(last, last)] -= sigma[1]
            g = np.linalg.inv(a)[np.ix_(first, last)]
            g0, g1 = (1j * (x - x.conj().T) for x in sigma)
            t[n] = np.trace(g0 @ g @ g1 @ g.conj().T).real
        return t

    from ase.transport.calculators import TransportCalculator
    (h1, s1), (h2, s2) = ase_leads(dev)
    calc = TransportCalculator(h=dev.h, s=dev.s, h1=h1, s1=s1, h2=h2, s2=s2, energies=subset, eta=eta,
                               eta1=eta, eta2=eta, logfile=None)

    def ase():
        calc.initialized = calc.uptodate = False
        return calc.get_transmission()

    t_ours, t_dense, t_ase = ours(subset), dense(), ase()
    print(f"device of {len(dev.h)} basis functions, {n_e} energies; max |T - T_dense| = "
          f"{np.abs(t_ours - t_dense).max():.2e}, max |T - T_ASE| = {np.abs(t_ours - t_ase).max():.2e}")
    repeat = args.repeat or (1 if not args.quick else 3)
    scale = len(energies) / len(subset)
    t_o = best_time(ours, repeat)
    print(f"{'route':<28} {'time for the grid [s]':>22} {'ours faster by':>15}")
    print(f"{'ours':<28} {t_o:22.4g}")
    for name, f in (("ASE TransportCalculator", ase), ("dense numpy inverse", dense)):
        t_ref = best_time(f, repeat) * scale
        print(f"{name:<28} {t_ref:22.4g} {t_ref / t_o:15.1f}", flush=True)


if __name__ == "__main__":
    main()
