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


def main():
    args = parse_args(__doc__)
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    n_mol, n_lead, n_layers, n_e = (50, 50, 20, 200) if not args.quick else (20, 20, 4, 40)
    dev = models.large_molecule_device(n_mol, n_lead, n_layers)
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

    calc = models.ase_transport_calculator(dev, subset, eta)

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
