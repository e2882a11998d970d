"""A whole scattering region given as one central block, against the same device laid out in layers.

Devices (tests/models `strip_device`, disordered square strips 40 sites wide, the
outermost column at each end clean): 15, 31 and 61 columns. "Hand-layered": the middle
column is the central region and each lead's chain holds the columns on its side (as
bench/wide_devices.py lays devices out). "One block": every column but the outermost of
each end in the central region (`models.one_central_block`), as a user who follows the
picture of a central region between leads gives it; the container then orders the
central block's orbitals into layers by their couplings (`Tp_Sparse_HSD.find_central_layers`).

Per energy, in the same run on the same matrices: the transmission as the analysis
computes it (both lead self-energies, lead 1's column, T = Re Tr[Gamma_0 G Gamma_1 G^H])
and the density of states (the retarded Green's function on the pattern, nb x nb, then
-Im diag(G S) / pi). T must agree to 1e-12 (checked); the DOS of both layouts to 1e-10
(checked). Ratio = one block / hand-layered (target: within 1.3 at every length).

Against kwant with MUMPS (its scattering matrix, its own lead modes, the same device
site by site) on the 61-column strip given as one block: ratio = kwant / ours (target: at
least 2); skipped when kwant is not importable.

A molecule-sized central block (tests/models `large_molecule_device`, 120 random
orbitals coupled to all others) keeps the dense route: its per-energy time is printed
with the layers' choice and the cost of the choice's check per call.

The DOS per orbital on the central region's layers (`hsd._green_overlap_diagonal`, what
`calculate_dos` reads where the central region is one block): a square strip, a zigzag and
an armchair ribbon of 100 orbitals a layer, 41 layers given as one block, the lead
self-energies formed outside the clock; CPU time on the plot path (E + 1e-4i) over the
same at E and over the spectral DOS at E (`_keldysh_overlap_diagonal`, what `calculate_dos`
takes on the real axis), alternated, least of the repeats.

BLAS on one thread unless OPENBLAS_NUM_THREADS says otherwise; best of the repeats.
"""
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _timing import best_cpu_times, best_time, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402


def routes(dev):
    c = models.device_containers(dev, buffers=False)
    hsd, leads = c.hsd, c.selfenergies
    s = dev.s.toarray() if hasattr(dev.s, "toarray") else np.asarray(dev.s)

    def transmission(energies):
        t = np.empty(len(energies))
        for n, e in enumerate(energies):
            sigma = [lead(e) for lead in leads]
            g = hsd._end_layer_green_column(e, sigma, 1)[0]
            g0, g1 = (1j * (x.mat - x.mat.conj().T) for x in sigma)
            t[n] = np.sum((g0 @ g) * (g1 @ g.conj().T).T).real
        return t

    def dos(energies):
        out = []
        for e in energies:
            sigma = [lead(e + 1e-3j) for lead in leads]
            g = hsd.calculate_eq_green_function(e + 1e-3j, sigma, ex=False)
            out.append(-np.einsum("ab,ba->a", g, s).imag / np.pi)
        return np.array(out)

    return hsd, transmission, dos


def main():
    args = parse_args(__doc__.splitlines()[0])
    repeat = args.repeat or (2 if args.quick else 3)
    lengths = [15, 31] if args.quick else [15, 31, 61]
    energies = np.linspace(-2.9, 2.9, 4 if args.quick else 8) + 0.0123
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; times per energy (best of {repeat})")
    print(f"{'device':<26} {'layers':>14} {'T hand [ms]':>12} {'T one [ms]':>11} {'ratio':>6} "
          f"{'DOS hand [ms]':>14} {'DOS one [ms]':>13} {'ratio':>6}", flush=True)
    one_61 = None
    for n in lengths:
        dev = models.strip_device(40, (n - 1) // 2, "square", sparse=True, clean_ends=1)
        one = models.one_central_block(dev)
        hand_hsd, hand_t, hand_dos = routes(dev)
        one_hsd, one_t, one_dos = routes(one)
        layers = one_hsd.find_central_layers()
        t_hand, t_one = hand_t(energies), one_t(energies)
        if np.abs(t_hand - t_one).max() > 1e-12:
            raise RuntimeError(f"{n} columns: T differs by {np.abs(t_hand - t_one).max():.3g}")
        d_hand, d_one = hand_dos(energies[:2]), one_dos(energies[:2])
        if np.abs(d_hand - d_one).max() > 1e-10 * np.abs(d_hand).max():
            raise RuntimeError(f"{n} columns: DOS differs by {np.abs(d_hand - d_one).max():.3g}")
        times = [best_time(lambda f=f: f(energies), repeat) / len(energies)
                 for f in (hand_t, one_t, hand_dos, one_dos)]
        shape = "dense" if layers is None else f"{len(layers)} x {max(len(x) for x in layers)}"
        print(f"40 x {n:<21} {shape:>14} {times[0] * 1e3:12.3f} {times[1] * 1e3:11.3f} {times[1] / times[0]:6.2f} "
              f"{times[2] * 1e3:14.3f} {times[3] * 1e3:13.3f} {times[3] / times[2]:6.2f}", flush=True)
        if n == 61:
            one_61 = (one, one_t, times[1], t_one)
    try:
        import kwant
        from kwant.solvers import mumps  # noqa: F401
    except Exception as exc:
        print(f"kwant with MUMPS skipped: {type(exc).__name__}: {exc}")
    else:
        if one_61 is not None:
            sys.path.insert(0, str(Path(__file__).resolve().parent))
            from wide_devices import kwant_system

            dev, _, t_ours, t_one = one_61
            fsys = kwant_system(models.strip_device(40, 30, "square", sparse=True, clean_ends=1))
            t_kwant = np.array([kwant.smatrix(fsys, e).transmission(1, 0) for e in energies])
            t_ref = best_time(lambda: [kwant.smatrix(fsys, e).transmission(1, 0) for e in energies],
                              repeat) / len(energies)
            print(f"40 x 61 as one block against kwant with MUMPS: ours {t_ours * 1e3:.3f} ms, kwant "
                  f"{t_ref * 1e3:.3f} ms per energy, ratio kwant / ours {t_ref / t_ours:.2f}; max |T - T_kwant| "
                  f"{np.abs(t_kwant - t_one).max():.1e}", flush=True)
    mol = models.large_molecule_device(120, 8, 2)
    hsd, t_mol, _ = routes(mol)
    e_mol = np.linspace(-0.5, 0.5, 8)
    layers = hsd.find_central_layers()
    t = best_time(lambda: t_mol(e_mol), repeat) / len(e_mol)
    check = best_time(hsd.find_central_layers, 20)
    print(f"molecule of 120 orbitals: {'dense route kept' if layers is None else 'layers ' + str(len(layers))}, "
          f"T {t * 1e3:.3f} ms per energy; the choice's check {check * 1e6:.1f} us per call", flush=True)

    plot_path_dos(args.quick, repeat)


def plot_path_dos(quick, repeat):
    width, half = (40, 5) if quick else (100, 20)
    energies = [-1.0877, 0.5623]
    print(f"\nDOS on the central layers, {width} orbitals a layer, {2 * half + 1} layers as one block, per energy:",
          flush=True)
    for kind, lead in [("square", models.strip_lead(width)), ("zigzag", models.zigzag_lead(width // 2)),
                       ("armchair", models.armchair_lead(width // 2))]:
        c = models.device_containers(models.one_central_block(
            models.periodic_device(kind, lead, half, sparse=True, clean_ends=1)), buffers=False)
        hsd, ones, zeros = c.hsd, [1.0] * len(c.selfenergies), [0.0] * len(c.selfenergies)
        real = [[se(e) for se in c.selfenergies] for e in energies]
        plot = [[se(e + 1e-4j) for se in c.selfenergies] for e in energies]
        times = best_cpu_times([
            lambda: [hsd._green_overlap_diagonal(e + 1e-4j, s) for e, s in zip(energies, plot)],
            lambda: [hsd._green_overlap_diagonal(e, s) for e, s in zip(energies, real)],
            lambda: [hsd._keldysh_overlap_diagonal(e, s, ones, zeros) for e, s in zip(energies, real)]], repeat)
        plot_ms, real_ms, spectral_ms = (t / len(energies) * 1e3 for t in times)
        print(f"  {kind:<9} plot path {plot_ms:8.2f} ms, at E {real_ms:8.2f} ms ({plot_ms / real_ms:.2f}), "
              f"spectral at E {spectral_ms:8.2f} ms ({plot_ms / spectral_ms:.2f})", flush=True)


if __name__ == "__main__":
    main()
