"""Wide devices: transmission per energy on disordered lattice strips, self-energies included.

Devices (tests/models.py `strip_device`): 2L+1 disordered columns of a strip of W sites
(one orbital per site, hopping -1, on-site energies uniform in [-1/2, 1/2]) between two
clean semi-infinite strips; the middle column is the central region, L columns belong to
each lead's chain. Lattices: ``square`` (the coupling between columns is -1 times the
identity) and ``triangular`` (a bidiagonal coupling). 20 energies in the band.

Ours, per energy: both `LeadSelfEnergy` calls, `Tp_Sparse_HSD.abstract_sub_green_matrix`
(G between the two outermost layers, with the column blocks of both leads), and
T = Re Tr[Gamma_0 G Gamma_1 G^H].

References, per energy, in the same run:

(a) SciPy, what a sparse direct solver does: each lead's self-energy by mode matching
    (the W decaying modes of the lead's 2W x 2W transfer matrix, from its Schur form
    ordered by `scipy.linalg.schur`: the couplings here are invertible, and Schur
    vectors are accurate where eigenvectors of `scipy.linalg.eig` are not), then `scipy.sparse.linalg.splu` of the whole sparse
    zS - H - Sigma and a solve for the W columns of the right lead's outermost layer.
    Before timing, the route is checked against ours: the same T with the package's own
    self-energies, and its self-energies against the package's.
(b) The dense ideal of the layered sweep: per layer, one W x W inverse and one W x W
    product (numpy), self-energies excluded. Reported as its time over our sweep's
    (abstract_sub_green_matrix alone), which computes the columns of both leads.
(c) A sparse direct solver with MUMPS: kwant's scattering matrix (its own lead modes and
    MUMPS on the sparse system, at the real energy) of the same strip, site by site, T from
    lead 0 to lead 1. Only when kwant with MUMPS is importable (for instance kwant built
    against Debian's sequential MUMPS, libmumps-seq-dev); the column is skipped otherwise,
    and the run says so. Before timing its T is compared with ours (ours is at E + i eta).

Times are medians over repeated runs of the 20-energy loop (the machine is shared); the
ratio is reference / ours. BLAS runs on one thread unless OPENBLAS_NUM_THREADS says
otherwise.
"""
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from scipy.sparse.linalg import splu  # noqa: E402

from _timing import parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402

ETA = 1e-5


def median_time(func, repeat):
    func()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        func()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


class SparseRoute:
    """zS - H - Sigma as a sparse matrix per energy, factorised by SuperLU."""

    def __init__(self, dev):
        self.dev = dev
        h, s = sp.coo_matrix(dev.h), sp.coo_matrix(dev.s)
        pattern = sp.coo_matrix((np.ones(h.nnz + s.nnz), (np.r_[h.row, s.row], np.r_[h.col, s.col])),
                                shape=h.shape).tocsr()
        pattern.sum_duplicates()
        r, c = pattern.nonzero()
        self.rows, self.cols = r, c
        self.h_data, self.s_data = np.asarray(dev.h[r, c]).ravel(), np.asarray(dev.s[r, c]).ravel()
        self.outer = [dev.layer_index(i, dev.n_layers) for i in range(2)]
        self.end_rows = [np.repeat(o, len(o)) for o in self.outer]
        self.end_cols = [np.tile(o, len(o)) for o in self.outer]
        n = len(dev.h)
        self.rhs = np.zeros((n, len(self.outer[1])), complex)
        self.rhs[self.outer[1], np.arange(len(self.outer[1]))] = 1.0

    def transmission(self, z, sigma):
        data = np.concatenate([z * self.s_data - self.h_data, -sigma[0].ravel(), -sigma[1].ravel()])
        rows = np.concatenate([self.rows, *self.end_rows])
        cols = np.concatenate([self.cols, *self.end_cols])
        a = sp.csc_matrix((data, (rows, cols)), shape=self.dev.h.shape)
        x = splu(a).solve(self.rhs)
        g = x[self.outer[0]]
        g0, g1 = (1j * (s - s.conj().T) for s in sigma)
        return np.trace(g0 @ g @ g1 @ g.conj().T).real


def mumps_available():
    try:
        import kwant  # noqa: F401
        from kwant.solvers import mumps  # noqa: F401
    except Exception as exc:  # ImportError, or kwant built without MUMPS
        return False, f"{type(exc).__name__}: {exc}"
    return True, ""


def kwant_system(dev):
    """The strip as a finalized kwant system, one site per orbital: site (x, y) is row y of
    column x (columns from left to right as in the device matrix); both leads from their
    principal layers, coupled outward as in the package."""
    import kwant

    width = dev.leads[0].size
    lat = kwant.lattice.square(norbs=1)
    syst = kwant.Builder()
    for p in range(len(dev.h)):
        syst[lat(*divmod(p, width))] = dev.h[p, p]
    for p, q in zip(*np.nonzero(np.triu(dev.h, 1))):
        syst[lat(*divmod(int(q), width)), lat(*divmod(int(p), width))] = dev.h[q, p]
    for lead, step in zip(dev.leads, (-1, 1)):
        cell = kwant.Builder(kwant.TranslationalSymmetry((step, 0)))
        for y in range(width):
            cell[lat(0, y)] = lead.h00[y, y]
        for y, z in zip(*np.nonzero(np.triu(lead.h00, 1))):
            cell[lat(0, int(z)), lat(0, int(y))] = lead.h00[z, y]
        for y, z in zip(*np.nonzero(lead.h01)):  # H[(0, y), (step, z)] = h01[y, z]: outward
            cell[lat(0, int(y)), lat(step, int(z))] = lead.h01[y, z]
        syst.attach_lead(cell)
    return syst.finalized()


def run_case(lattice, width, half, n_e, repeat, with_mumps):
    dev = models.strip_device(width, half, lattice)
    energies = np.linspace(-3.0, 3.0, n_e) if lattice == "square" else np.linspace(-2.5, 4.5, n_e)
    zs = energies + 1j * ETA
    c = models.device_containers(dev, buffers=False)
    hsd, leads = c.hsd, c.selfenergies
    route = SparseRoute(dev)

    def ours():
        t = np.empty(len(zs))
        for n, z in enumerate(zs):
            sigma = [lead(z) for lead in leads]
            g, _ = hsd.abstract_sub_green_matrix(z, sigma, 0, 1)
            g0, g1 = (1j * (x.mat - x.mat.conj().T) for x in sigma)
            t[n] = np.trace(g0 @ g @ g1 @ g.conj().T).real
        return t

    sigmas = [[lead(z) for lead in leads] for z in zs]

    def ours_sweep():
        for z, sigma in zip(zs, sigmas):
            hsd.abstract_sub_green_matrix(z, sigma, 0, 1)

    def scipy_route():
        return np.array([route.transmission(z, [models.mode_self_energy(lead, z) for lead in dev.leads]) for z in zs])

    rng = np.random.default_rng(1)
    blocks = [rng.standard_normal((width, width)) + 1j * rng.standard_normal((width, width)) + 4 * np.eye(width)
              for _ in range(2)]
    n_layers = 2 * half + 1

    def ideal():
        a, b = blocks
        for _ in zs:
            for _ in range(n_layers):
                np.linalg.inv(a) @ b

    # Checks before timing: the SciPy route with our self-energies gives our T, and its
    # own self-energies are ours.
    t_ours = ours()
    t_check = np.array([route.transmission(z, [s.mat for s in sig]) for z, sig in zip(zs, sigmas)])
    se_diff = max(np.abs(models.mode_self_energy(lead, z) - s.mat).max() / np.abs(s.mat).max()
                  for z, sig in list(zip(zs, sigmas))[::5] for lead, s in zip(dev.leads, sig))
    t_ref = scipy_route()
    print(f"{dev.name}: {len(dev.h)} orbitals, {n_layers} layers of {width}; T from {t_ours.min():.3f} to "
          f"{t_ours.max():.3f}; max |T - T_splu(our Sigma)| = {np.abs(t_ours - t_check).max():.1e}, "
          f"max |T - T_scipy| = {np.abs(t_ours - t_ref).max():.1e}, "
          f"mode-matching Sigma vs ours (relative) {se_diff:.1e}", flush=True)
    routes = [("ours", ours), ("sweep", ours_sweep), ("scipy", scipy_route), ("ideal", ideal)]
    if with_mumps:
        import kwant

        fsys = kwant_system(dev)

        def mumps_route():
            return np.array([kwant.smatrix(fsys, e).transmission(1, 0) for e in energies])

        t_mumps = mumps_route()
        diff = np.abs(t_ours - t_mumps).max()
        print(f"  kwant with MUMPS: max |T - T_kwant| = {diff:.1e} ({diff / t_ours.max():.1e} of the largest T; "
              f"kwant on the real axis, ours at E + {ETA:g}i: the difference shrinks with eta)", flush=True)
        routes.append(("mumps", mumps_route))
    times = {name: median_time(f, repeat) for name, f in routes}
    return dev, times


def main():
    args = parse_args(__doc__.splitlines()[0],
                      lambda p: p.add_argument("--widths", type=int, nargs="*", default=None,
                                               help="strip widths (default 30 60 100; 200 reported too)"))
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; times per 20-energy loop (median); "
          f"ratio = reference / ours")
    ok, why = mumps_available()
    if not ok:
        print(f"(c) MUMPS column skipped: no sparse direct solver with MUMPS is importable ({why})")
    n_e = 20
    if args.quick:
        cases = [("square", 30, 15), ("triangular", 30, 15)]
        n_e = 5
    else:
        widths = args.widths or [30, 60, 100, 200]
        # 3000 to 6000 orbitals up to width 100; 61 columns from width 100 on
        half = {30: 50, 60: 40, 100: 30}
        cases = [(lat, w, half.get(w, 30)) for w in widths for lat in ("square", "triangular")]
    repeat = args.repeat or (1 if args.quick else 3)
    rows = []
    for lattice, width, half in cases:
        dev, t = run_case(lattice, width, half, n_e, repeat if width < 200 else 1, ok)
        rows.append((dev.name, len(dev.h), t))
        print(f"  ours {t['ours']:.4g} s (sweep {t['sweep']:.4g} s), SciPy {t['scipy']:.4g} s, "
              f"dense ideal {t['ideal']:.4g} s" + (f", MUMPS {t['mumps']:.4g} s" if ok else ""), flush=True)
    print(f"\n{'device':<28} {'orbitals':>8} {'ours [s]':>9} {'SciPy [s]':>10} {'SciPy/ours':>11} "
          f"{'sweep [s]':>10} {'ideal [s]':>10} {'ideal/sweep':>12} {'MUMPS/ours':>11}")
    for name, nb, t in rows:
        print(f"{name:<28} {nb:>8} {t['ours']:9.4g} {t['scipy']:10.4g} {t['scipy'] / t['ours']:11.2f} "
              f"{t['sweep']:10.4g} {t['ideal']:10.4g} {t['ideal'] / t['sweep']:12.2f} "
              f"{t['mumps'] / t['ours'] if ok else 'skipped':>11{'.2f' if ok else ''}}")


if __name__ == "__main__":
    main()
