"""Density object: diagonalisation + Fermi search against scipy on the same input.

Ours: Density.update_fermi_level (generalised eigenproblem per k-point, Newton search
on the electron count) and Density.update (the same plus the density matrices).
Reference: scipy.linalg.eigh(H, S) per k-point, then scipy.optimize.brentq on the
same electron count written with numpy (and, for the update, V diag(f) V^H and the
change against the reference matrix with numpy). BLAS runs on one thread on both sides.

LAPACK route for complex problems (measured on this machine, N = 500, one thread):
zhegvd 0.143 s, zhegv 0.457 s, zhegvx 0.483 s, Cholesky + zhegst + zheevr + ztrsm
0.096 s, Eigen's GeneralizedSelfAdjointEigenSolver 0.754 s; real problems: dsygvd
0.037 s, the same with dsyevr 0.039 s, Eigen 0.159 s. We use heevr for complex and
the divide-and-conquer driver for real matrices.
"""
import os

# Two OpenBLAS builds share this process (ours and scipy's wheel); with a thread pool
# each they fight over the cores, so both run on one thread unless told otherwise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402
import scipy.optimize  # noqa: E402

from _timing import Table, parse_args  # noqa: E402
from kovra.manybody.density import Density  # noqa: E402
from kovra.manybody.kobj import Kobj  # noqa: E402
from kovra.mpi import serial_comm  # noqa: E402


def problem(n, nk, complex_matrices, seed=7):
    rng = np.random.default_rng(seed)
    shape = (1, nk, n, n)
    h = rng.normal(size=shape) + (1j * rng.normal(size=shape) if complex_matrices else 0)
    h = (h + np.swapaxes(h, -1, -2).conj()) / (2 * np.sqrt(n))
    s = 0.02 * (rng.normal(size=shape[1:]) + (1j * rng.normal(size=shape[1:]) if complex_matrices else 0))
    s = (s + np.swapaxes(s, -1, -2).conj()) / 2 + np.eye(n)
    return s, h


def brentq_fermi(e, ne, width):
    nk = e.shape[1]

    def count(mu):
        return 2 * np.sum(1 / (1 + np.exp(np.clip((e - mu) / width, -100, 100)))) / nk - ne

    return scipy.optimize.brentq(count, e.min() - 1, e.max() + 1, xtol=1e-12)


def reference(s, h, ne, width, with_density, d0=None):
    nk, n = s.shape[0], s.shape[-1]
    pairs = [scipy.linalg.eigh(h[0, k], s[k]) for k in range(nk)]
    fermi = brentq_fermi(np.array([[w for w, _ in pairs]]), ne, width)
    if with_density:
        d = np.empty((1, nk, n, n), complex)
        for k, (w, v) in enumerate(pairs):
            f = 1 / (1 + np.exp(np.clip((w - fermi) / width, -100, 100)))
            d[0, k] = (v * f) @ v.conj().T
        return fermi, d, d - d0
    return fermi


def main():
    args = parse_args(__doc__.splitlines()[0])
    cases = [(100, 4)] if args.quick else [(500, 16), (200, 64)]
    table = Table("scipy eigh+brentq", repeat=args.repeat or (5 if args.quick else 3))
    width = 0.01
    for n, nk in cases:
        for complex_matrices in (True, False):
            s, h = problem(n, nk, complex_matrices)
            ne = 0.8 * n
            d = np.zeros((1, nk, n, n), complex)
            obj = Density(d, d.copy(), d.copy(), Kobj([1, 1, nk], np.eye(3), serial_comm), 0.0, ne, width)
            kind = "complex" if complex_matrices else "real"

            def ours_fermi():
                obj.fermi = 0.0
                obj.update_fermi_level(s, h)

            def ours_update():
                obj.fermi = 0.0
                obj.update(s, h)

            table.compare(f"fermi N={n} nk={nk} {kind}", ours_fermi,
                          lambda: reference(s, h, ne, width, False))
            table.compare(f"update N={n} nk={nk} {kind}", ours_update,
                          lambda: reference(s, h, ne, width, True, obj.d0_skmm))
            ours_fermi()
            assert abs(obj.fermi - reference(s, h, ne, width, False)) < 1e-3
            if complex_matrices:
                w, _ = obj.diagonalize(s, h)

                def ours_search():
                    obj.fermi = 0.0
                    obj.find_fermi_level(w)

                table.compare(f"search only N={n} nk={nk}", ours_search, lambda: brentq_fermi(w, ne, width))


if __name__ == "__main__":
    main()
