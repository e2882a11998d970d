"""Density matrix of a tight-binding device: adaptive complex contour against a real-axis grid.

Device: a disordered chain of central sites between two semi-infinite chains (closed-form
lead self-energy), kT = 0.025 eV, Fermi level 0. Its exact equilibrium density matrix
comes from diagonalising the device inside long chains with Fermi occupations.

Ours: the adaptive contour at tolerance 1e-6, then the density from its sorted nodes and
the Fermi-function poles. Every Green's function counts: the refinement's and the ones the
density is assembled from.

Reference: D = -1/π Im Σ_k w_k G(E_k + iη) f(E_k) on a uniform real-axis grid over the
band, for the best η of a scan at each grid size; the smallest grid that reaches the
contour's density-matrix error, or the best the grid reaches with 100× the contour's
evaluations. The ratio of evaluations (and of times) is reference / ours.
"""
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # small dense inverses: one thread each way

import numpy as np  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path[:0] = [os.path.join(here, "..", "tests", "transport"), os.path.join(here, "..", "tests")]
from _timing import best_time, parse_args  # noqa: E402
from contour_devices import DeviceCalculator, chain_device, fermi  # noqa: E402
from models import chain_self_energy  # noqa: E402

from kovra.transport.contour import Contour  # noqa: E402


class CountingDevice(DeviceCalculator):
    """The calculator, counting every Green's function it computes."""

    evaluations = 0

    def green(self, z, ses=None):
        self.evaluations += 1
        return self.dense_green(z, ses)


def adaptive(dev, tol):
    c = Contour(dev.kt, [0.0, 0.0], [0.0, 0.0], eqinttol=tol, min_energy=-10)
    c.get_optimized_contour(dev)
    return dev.contour_density(c)


def real_axis_fast(dev, n, eta, lo, hi):
    """The same sum with all energies at once: only for finding N and eta."""
    energies = np.linspace(lo, hi, n)
    w = np.full(n, (hi - lo) / (n - 1))
    w[[0, -1]] /= 2
    z = energies + 1j * eta
    g_inv = z[:, None, None] * dev.s - dev.h
    for outer, lead in zip(dev.outer, dev.device.leads):
        se = chain_self_energy(z, lead.h00[0, 0], lead.h01[0, 0], lead.s01[0, 0])
        g_inv[:, outer[0], outer[0]] -= se
    g = np.linalg.inv(g_inv)
    x = np.einsum("k,kij->ij", w * fermi(energies, 0.0, dev.kt).real, g)
    return 1j / (2 * np.pi) * (x - x.conj().T)


def real_axis(dev, n, eta, lo, hi):
    energies = np.linspace(lo, hi, n)
    w = np.full(n, (hi - lo) / (n - 1))
    w[[0, -1]] /= 2
    occ = fermi(energies, 0.0, dev.kt).real
    x = np.zeros((dev.n, dev.n), complex)
    for e, wk, f in zip(energies, w, occ):
        x += wk * f * dev.green(e + 1j * eta)
    return 1j / (2 * np.pi) * (x - x.conj().T)


def main():
    args = parse_args(__doc__.splitlines()[0])
    sites = 8 if args.quick else 24
    rng = np.random.default_rng(7)
    dev = CountingDevice(chain_device(s=0.05, onsite=rng.uniform(-0.8, 0.8, sites)))
    exact = dev.finite_density(0.0, nlead=200)
    tol = 1e-6

    repeat = args.repeat or (2 if args.quick else 5)
    dev.evaluations = 0
    density = adaptive(dev, tol)
    n_ours = dev.evaluations
    t_ours = best_time(lambda: adaptive(dev, tol), repeat)
    err_ours = np.abs(density - exact).max()
    print(f"device: {sites} sites, kT = {dev.kt} eV, contour tolerance {tol:g}")
    print(f"{'method':<34} {'G evaluations':>14} {'time [s]':>10} {'max |D - D_exact|':>19}")
    print(f"{'adaptive contour':<34} {n_ours:>14d} {t_ours:>10.3f} {err_ours:>19.3e}", flush=True)

    # Band [-2, 2] of the leads; the grid reaches 40 kT above the Fermi level.
    lo, hi = -2.2, 40 * dev.kt
    etas = [3e-2, 1e-2, 3e-3, 1e-3, 3e-4, 1e-4]
    best = None
    n = max(16, n_ours // 4)
    limit = 100 * n_ours
    while True:
        n = min(n, limit)
        trials = [(np.abs(real_axis_fast(dev, n, eta, lo, hi) - exact).max(), eta) for eta in etas]
        err, eta = min(trials)
        best = (err, eta, n)
        print(f"{'real axis, N = %d, eta = %g' % (n, eta):<34} {n:>14d} {'':>10} {err:>19.3e}", flush=True)
        if err <= err_ours or n >= limit:
            break
        n *= 2
    err, eta, n = best
    t_ref = best_time(lambda: real_axis(dev, n, eta, lo, hi), max(1, repeat // 2))
    # The timed route gives the density the scan measured.
    assert abs(np.abs(real_axis(dev, n, eta, lo, hi) - exact).max() - err) < 1e-3 * err
    reached = "reaches" if err <= err_ours else "best within 100x, does not reach"
    print(f"\nreal axis ({reached} the contour's error): N = {n}, eta = {eta:g}, "
          f"time {t_ref:.3f} s, error {err:.3e}")
    print(f"ratio of evaluations (real axis / contour): {n / n_ours:.1f}")
    print(f"ratio of times       (real axis / contour): {t_ref / t_ours:.1f}")


if __name__ == "__main__":
    main()
