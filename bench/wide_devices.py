"""Wide and long devices: transmission per energy, self-energies included, against a sparse direct solver.

Devices (tests/models `strip_device`, `zigzag_device`, held as sparse matrices): 2L+1
disordered principal layers between two clean semi-infinite leads of the same material
(on-site energies uniform in [-1/2, 1/2]); the middle layer is the central region, L
layers belong to each lead's chain. Strips of W sites, one orbital per site, hopping -1:
``square`` (the coupling between columns is -1 times the identity) and ``triangular``
(a bidiagonal coupling, next-nearest neighbours across); a honeycomb ribbon with zigzag
edges of 80 atoms per cell (its coupling joins half the orbitals of a cell to the next:
not a multiple of the identity).

Ours, per energy, as the analysis's `calculate_transmission` does it for one lead pair:
both `LeadSelfEnergy` calls, G between the two outermost layers from lead 1's column alone
(`Tp_Sparse_HSD._end_layer_green_column`) and T = Re Tr[Gamma_0 G Gamma_1 G^H].
`abstract_sub_green_matrix` (every lead's columns, which further lead pairs reuse) is
timed beside it.

References, per energy, in the same run:

(a) SciPy, what a sparse direct solver does: each lead's self-energy by mode matching
    (the decaying modes of the lead's transfer matrix from an ordered Schur form,
    `scipy.linalg.schur`, or for a singular coupling the ordered QZ form of the pencil),
    then `scipy.sparse.linalg.splu` of the whole sparse zS - H - Sigma and a solve for
    the columns of the right lead's outermost layer, at E + 1e-5i (its mode matching
    sorts the modes by |lambda|). Before timing, its T with our self-energies is
    compared with ours, and its self-energies with ours at the same complex energies.
(b) The dense ideal of the layered sweep: per layer one W x W inverse and one W x W
    product (numpy), self-energies excluded. Reported as its time over our sweep's (the
    one-column solve alone): the fraction of the dense ideal the sweep reaches. Every
    lead's columns (abstract_sub_green_matrix) are about twice the ideal's work.
(c) A sparse direct solver with MUMPS: kwant's scattering matrix (its own lead modes and
    MUMPS on the sparse system, at the real energy) of the same device, site by site, T
    from lead 0 to lead 1. Only when kwant with MUMPS is importable (for instance kwant
    built against Debian's sequential MUMPS, libmumps-seq-dev); the column is skipped
    otherwise, and the run says so. Before timing its T is compared with ours.

Ours and kwant's are taken at the real energy (the retarded limit, as a transmission at
E asks for it; our lead self-energies then come from the lead's modes at E). Ours is also
taken on the plot path, at E + 1e-4i (the default plot_eta: what the collectors walk
without energies and `calculate_current` integrates; the lead self-energies from the modes
at E carried up to E + 1e-4i, or the modes there): the column plot/real is its time over
ours at E.

Widths: square strips of 10 to 300 sites, triangular strips of 30 to 100, the zigzag
ribbon (energies in the band, 8 to 20 per loop). Lengths: square strips of 30 and 100
sites, 25 to 401 columns, time per column of ours and of kwant (5 energies), its ratio to
the shortest: a cost linear in length keeps it at 1. Times are medians over repeated
runs of each energy loop (the machine is shared); ratios are reference / ours. BLAS runs
on one thread unless OPENBLAS_NUM_THREADS says otherwise.
"""
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from scipy.sparse.linalg import splu  # noqa: E402

from _timing import kwant_with_mumps, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402

ETA = 1e-5
PLOT_ETA = 1e-4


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
        self.h_data = np.asarray(sp.csr_matrix(dev.h)[r, c]).ravel()
        self.s_data = np.asarray(sp.csr_matrix(dev.s)[r, c]).ravel()
        self.outer = [dev.layer_index(i, dev.n_layers) for i in range(2)]
        self.end_rows = [np.repeat(o, len(o)) for o in self.outer]
        self.end_cols = [np.tile(o, len(o)) for o in self.outer]
        n = dev.h.shape[0]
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
        return np.sum((g0 @ g) * (g1 @ g.conj().T).T).real


def kwant_system(dev, onsite=None, extra=()):
    """The device as a finalized kwant system, one site per orbital: site (x, y) is
    orbital y of layer x (layers from left to right as in the device matrix); both leads
    from their principal layers, coupled outward as in the package. `onsite`: the value
    of orbital p's site, onsite(p, H_pp) (a number, or a function of the site and the
    system's parameters); default H_pp. `extra`: orbitals of the central region beyond
    whole layers (atoms hanging from it), each a site of a lattice of their own."""
    import kwant

    width = dev.leads[0].size
    h = sp.csr_matrix(dev.h)
    lat = kwant.lattice.square(norbs=1)
    aside = kwant.lattice.chain(norbs=1, name="extra")
    extra = sorted(extra)
    ranks = np.arange(h.shape[0]) - np.searchsorted(extra, np.arange(h.shape[0]))

    def site(p):
        return aside(extra.index(p)) if p in extra else lat(*divmod(int(ranks[p]), width))

    syst = kwant.Builder()
    for p, v in enumerate(h.diagonal()):
        syst[site(p)] = v if onsite is None else onsite(p, v)
    upper = sp.triu(h, 1).tocoo()
    for p, q, v in zip(upper.row, upper.col, upper.data):
        syst[site(int(q)), site(int(p))] = np.conj(v)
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


def energies_of(dev, n_e):
    """Energies in the leads' band, away from its edges (and, for the zigzag ribbon, from
    its flat band of edge states at E = 0, where kwant's mode solver fails)."""
    if dev.name.startswith("zigzag"):
        k = n_e // 2
        return np.concatenate([-np.linspace(2.6, 0.35, k), np.linspace(0.3, 2.55, n_e - k)])
    # Off the subband edges a closed form puts on round numbers (E = -3 is one of the
    # square strip of width 200: a band edge closes its mode, with a warning, and a
    # perfect stretch's Green's function grows without bound there).
    offset = 0.0123
    return offset + (np.linspace(-3.0, 3.0, n_e) if dev.name.startswith("square") else np.linspace(-2.5, 4.5, n_e))


def our_route(dev):
    """(T of an energy list, one abstract_sub_green_matrix per energy with given self-energies)."""
    c = models.device_containers(dev, buffers=False)
    hsd, leads = c.hsd, c.selfenergies
    # Every call at energies of its own, 1e-9 eV apart: the process keeps a lead's last
    # self-energies, which a second call at the same energy would find; the times are those
    # of a new energy, as the references' (which take their lead modes at every call). The
    # first call, the checks', at the energies themselves.
    shift = iter(range(10**6))

    def transmission(energies):
        t = np.empty(len(energies))  # (real energies, or on the plot path E + i plot_eta)
        energies = np.asarray(energies) + next(shift) * 1e-9
        for n, e in enumerate(energies):
            sigma = [lead(e) for lead in leads]
            g = hsd._end_layer_green_column(e, sigma, 1)[0]
            g0, g1 = (1j * (x.mat - x.mat.conj().T) for x in sigma)
            # Tr[A B] as the sum of A * B^T (two products, as calculate_transmission)
            t[n] = np.sum((g0 @ g) * (g1 @ g.conj().T).T).real
        return t

    def sweep(zs, sigmas):
        for z, sigma in zip(zs, sigmas):
            hsd._end_layer_green_column(z, sigma, 1)

    def all_columns(zs, sigmas):
        for z, sigma in zip(zs, sigmas):
            hsd.abstract_sub_green_matrix(z, sigma, 0, 1)

    return transmission, sweep, all_columns, leads


def run_width_case(dev, n_e, repeat, with_mumps):
    energies = energies_of(dev, n_e)
    zs = energies + 1j * ETA  # the SciPy route's
    ours, sweep, all_columns, leads = our_route(dev)
    sigmas = [[lead(e) for lead in leads] for e in energies]
    width = dev.leads[0].size
    n_layers = 2 * dev.n_layers + 1
    # Checks before timing: the SciPy route with our self-energies gives our T, and its
    # own self-energies are ours.
    t_ours = ours(energies)
    route = SparseRoute(dev)
    t_check = np.array([route.transmission(e, [s.mat for s in sig]) for e, sig in zip(energies, sigmas)])
    se_diff = max(np.abs(models.mode_self_energy(lead, z) - ours_lead(z).mat).max() / np.abs(ours_lead(z).mat).max()
                  for z in zs[::4] for lead, ours_lead in zip(dev.leads, leads))

    def scipy_route():
        return np.array([route.transmission(z, [models.mode_self_energy(lead, z) for lead in dev.leads]) for z in zs])

    rng = np.random.default_rng(1)
    blocks = [rng.standard_normal((width, width)) + 1j * rng.standard_normal((width, width)) + 4 * np.eye(width)
              for _ in range(2)]

    def ideal():
        a, b = blocks
        for _ in zs:
            for _ in range(n_layers):
                np.linalg.inv(a) @ b

    print(f"{dev.name}: {dev.h.shape[0]} orbitals, {n_layers} layers of {width}; T from {t_ours.min():.3f} to "
          f"{t_ours.max():.3f}; max |T - T_splu(our Sigma)| = {np.abs(t_ours - t_check).max():.1e}, "
          f"mode-matching Sigma vs ours (relative) {se_diff:.1e}", flush=True)
    plot = energies + 1j * PLOT_ETA
    routes = [("ours", lambda: ours(energies)), ("plot", lambda: ours(plot)), ("sweep", lambda: sweep(energies, sigmas)),
              ("columns", lambda: all_columns(energies, sigmas)), ("scipy", scipy_route),
              ("ideal", ideal)]
    if with_mumps:
        import kwant

        fsys = kwant_system(dev)

        def mumps_route():
            return np.array([kwant.smatrix(fsys, e).transmission(1, 0) for e in energies])

        diff = np.abs(t_ours - mumps_route()).max()
        print(f"  kwant with MUMPS: max |T - T_kwant| = {diff:.1e} ({diff / t_ours.max():.1e} of the largest T, "
              f"both on the real axis)", flush=True)
        routes.append(("mumps", mumps_route))
    times = {name: median_time(f, repeat) / len(zs) for name, f in routes}
    times["layers"] = n_layers
    return times


def length_sweep(width, columns, n_e, repeat, with_mumps):
    """Per-column time of ours (and kwant's) over device lengths; each length its own
    device (the same disorder seed)."""
    rows = []
    for n in columns:
        dev = models.strip_device(width, (n - 1) // 2, "square", sparse=True)
        energies = energies_of(dev, n_e)
        ours, *_ = our_route(dev)
        t_ours = median_time(lambda: ours(energies), repeat) / len(energies) / n
        t_mumps = None
        if with_mumps:
            import kwant

            fsys = kwant_system(dev)
            t_mumps = median_time(lambda: [kwant.smatrix(fsys, e).transmission(1, 0) for e in energies],
                                  max(1, repeat - 1)) / len(energies) / n
        rows.append((n, t_ours, t_mumps))
        print(f"  width {width}, {n} columns: ours {t_ours * 1e3:.4f} ms per column"
              + (f", kwant {t_mumps * 1e3:.4f} ms per column" if t_mumps else ""), flush=True)
    return rows


def main():
    args = parse_args(__doc__.splitlines()[0],
                      lambda p: p.add_argument("--widths", type=int, nargs="*", default=None,
                                               help="square strip widths (default 10 30 60 100 200 300)"))
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; times per energy (median); "
          f"ratio = reference / ours")
    kwant, why = kwant_with_mumps()
    ok = kwant is not None
    if not ok:
        print(f"(c) MUMPS column skipped: no sparse direct solver with MUMPS is importable ({why})")
    repeat = args.repeat or (1 if args.quick else 3)
    if args.quick:
        devices = [(models.strip_device(30, 15, "square", sparse=True), 5),
                   (models.strip_device(30, 15, "triangular", sparse=True), 5),
                   (models.zigzag_device(10, 10, sparse=True), 5)]
        lengths = [(30, [25, 101])]
    else:
        widths = args.widths or [10, 30, 60, 100, 200, 300]
        # 3000 to 6000 orbitals up to width 100; 61 columns from width 100 on
        half = {10: 60, 30: 50, 60: 40}
        devices = [(models.strip_device(w, half.get(w, 30), "square", sparse=True), 20 if w <= 100 else 8)
                   for w in widths]
        devices += [(models.strip_device(w, half.get(w, 30), "triangular", sparse=True), 20) for w in (30, 60, 100)]
        devices.append((models.zigzag_device(40, 30, sparse=True), 20))
        lengths = [(30, [25, 51, 101, 201, 401]), (100, [25, 51, 101, 201, 401])]
    rows = []
    for dev, n_e in devices:
        wide = dev.leads[0].size >= 200
        t = run_width_case(dev, n_e, 1 if wide and not args.quick else repeat, ok)
        rows.append((dev.name, dev.h.shape[0], t))
        print(f"  ours {t['ours'] * 1e3:.4g} ms (at E + {PLOT_ETA:g}i {t['plot'] * 1e3:.4g} ms; sweep "
              f"{t['sweep'] * 1e3:.4g} ms; every lead's columns "
              f"{t['columns'] * 1e3:.4g} ms), SciPy {t['scipy'] * 1e3:.4g} ms, "
              f"dense ideal {t['ideal'] * 1e3:.4g} ms" + (f", MUMPS {t['mumps'] * 1e3:.4g} ms" if ok else ""),
              flush=True)
    print(f"\n{'device':<28} {'orbitals':>8} {'ours [ms]':>10} {'plot/real':>10} {'SciPy/ours':>11} "
          f"{'MUMPS/ours':>11} {'MUMPS/plot':>11} {'sweep [ms]':>11} {'ideal/sweep':>12} {'ideal/layer [ms]':>17}")
    for name, nb, t in rows:
        mumps = f"{t['mumps'] / t['ours']:11.2f} {t['mumps'] / t['plot']:11.2f}" if ok else f"{'skipped':>11} {'':>11}"
        print(f"{name:<28} {nb:>8} {t['ours'] * 1e3:10.4g} {t['plot'] / t['ours']:10.2f} {t['scipy'] / t['ours']:11.2f} "
              f"{mumps} {t['sweep'] * 1e3:11.4g} {t['ideal'] / t['sweep']:12.2f} {t['ideal'] / t['layers'] * 1e3:17.4g}")
    print("\nlength sweep: time per column, ratio to the shortest device's")
    for width, columns in lengths:
        table = length_sweep(width, columns, 3 if args.quick else 5, repeat, ok)
        base_ours, base_mumps = table[0][1], table[0][2]
        for n, t_ours, t_mumps in table:
            line = f"  width {width:>3}, {n:>4} columns: ours {t_ours / base_ours:5.2f}"
            if t_mumps:
                line += f", kwant {t_mumps / base_mumps:5.2f}, MUMPS/ours {t_mumps / t_ours:5.2f}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
