"""The model calculator: set-up with the first transmission, and the density matrix with its grid side.

(a) Set-up. ``Transport(TBModel.from_device(strip))`` and the first T(E) of a disordered
    square strip of width 60 and 23 columns (1380 orbitals, its outermost columns clean
    so that it is properly layered; quick: width 20, 11 columns), against one T(E) of
    the same calculator at another energy. The set-up computes what a transmission
    needs and nothing more (no density matrix, no grid side), in time of the model's
    nonzeros, so the whole costs a small multiple of one T(E): the target is at most 30
    times.

(b) Density matrix. ``update_density()`` from start to end, the contour refinement
    included, and then the grid side refilled from it (the toy basis's densities, the
    Hartree potential), on a 40-orbital non-orthogonal molecule between two leads of 20
    orbitals per principal layer, 10 device layers of each (nb = 440; quick: 20, 10, 4),
    kT = 0.1 eV, at 0 and 0.5 V. Reference: the same density matrix on the final nodes
    and weights of that contour (its sorted nodes, the poles and the near-axis path,
    self-energies given), each Green's function by numpy.linalg.inv of the dense
    nb x nb matrix zS - H - Sigma, and G Gamma G^H by dense products. It skips the
    refinement and the grid side, so the ratio understates the gain. The grid side's
    share of our time is printed beside.

T(E) = Re Tr[Gamma_0 G Gamma_1 G^H] from `Tp_Sparse_HSD.abstract_sub_green_matrix` and the
calculator's lead self-energies. BLAS runs on one thread unless OPENBLAS_NUM_THREADS says
otherwise; times are the best of repeated runs.
"""
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [here, os.path.join(here, "..", "tests")]
from _timing import Table, best_time, parse_args  # noqa: E402
import models  # noqa: E402

from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402

ETA = 1e-5


def transmission(tp, e):
    z = e + 1j * ETA
    sigma = [se(z) for se in tp.selfenergies]
    g, _ = tp.hsd.abstract_sub_green_matrix(z, sigma, 0, 1)
    g0, g1 = (1j * (x.mat - x.mat.conj().T) for x in sigma)
    return np.trace(g0 @ g @ g1 @ g.conj().T).real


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


def set_up(quick, repeat):
    width, half = (20, 5) if quick else (60, 11)
    dev = models.strip_device(width, half, "square", clean_ends=1)
    print(f"(a) {dev.name}: {len(dev.h)} orbitals", flush=True)
    made = []

    def first():
        tp = Transport(TBModel.from_device(dev), txt=None)
        transmission(tp, 0.3)
        made.append(tp)

    t_first = best_time(first, repeat)
    tp = made[-1]
    t_one = best_time(lambda: transmission(tp, 0.4), repeat + 2)
    computed = [name for name in ("gd", "lead_calculators", "PM") if name in vars(tp)]
    computed += ["density matrix"] * (not tp._density_stale)
    print(f"  Transport(...) + first T(E) {t_first:.4g} s, one T(E) {t_one:.4g} s: "
          f"{t_first / t_one:.1f} x one T(E) (target <= 30); made besides: {computed or 'nothing'}", flush=True)
    return t_first / t_one


def density(quick, repeat):
    n_mol, n_lead, n_layers = (20, 10, 4) if quick else (40, 20, 10)
    dev = models.molecule_device(n_mol=n_mol, n_lead=n_lead, n_layers=n_layers, overlap=True, seed=5)
    print(f"(b) {n_mol}-orbital molecule, leads of {n_lead} orbitals, {n_layers} layers each, nb = {len(dev.h)}",
          flush=True)
    table = Table("dense inverses", repeat=repeat)
    for v in (0.0, 0.5):
        tp = Transport(TBModel.from_device(dev), kt=0.1, bias=[v / 2, -v / 2], txt=None)
        tp.update_density()
        ours = tp.hsd.D[0][0].recover()
        h = tp.biased_hamiltonian(0, 0)
        ref = dense_density(tp, h, dev.s)
        err = np.abs(ours - ref.real * tp._mask).max()
        nodes = sum(len(x) for x in tp._nodes)
        print(f"  {v} V: {nodes} final nodes, largest difference from the dense route {err:.2e}", flush=True)
        assert err < 1e-8, err

        def whole():
            tp.update_density()
            return tp.density.nt_sG  # the grid side follows the new density matrix

        table.compare(f"update_density + grid side, {v} V", whole, lambda: dense_density(tp, h, dev.s))
        t0 = time.perf_counter()
        tp.update_density()
        t1 = time.perf_counter()
        tp.density.nt_sG
        t2 = time.perf_counter()
        print(f"  grid side {t2 - t1:.3g} s of {t2 - t0:.3g} s", flush=True)
    return table


def main():
    args = parse_args(__doc__.splitlines()[0])
    repeat = args.repeat or (1 if args.quick else 3)
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    set_up(args.quick, repeat)
    density(args.quick, args.repeat or (1 if args.quick else 2))


if __name__ == "__main__":
    main()
