"""Devices of irregular shape as users give them: layers, transmission, DOS and channels, build and a flux sweep, against kwant.

Devices (tests/models, disordered square lattices between clean strips, each given as
one central block as a user who draws its shape gives it): point contacts 30 -> 6 wide
(45 columns, 822 orbitals) and 60 -> 6 wide (90 columns, 3000), an Aharonov-Bohm ring of
3154 orbitals (46 x 79 with a 32 x 15 hole, a flux through it), a T-junction (bar 30 x
120, stub 30 x 40, three leads, 4800) and a cavity (30 -> 90 wide, 90 long, 6900).

(a) Layers: the container's choice (`Tp_Sparse_HSD.find_central_layers`) against the
    columns a user would cut by hand (two leads only) and against a bandwidth-minimising
    order (SciPy's reverse Cuthill-McKee of the central block: blocks of its bandwidth,
    its sum of cubes an estimate that knows nothing of where the leads attach). Printed:
    layers, the largest, and the sum of the cubes of the layer sizes (the sweep's cost)
    over the hand layering's and over the estimate's.
(b) T per energy on the layers (both self-energies, lead 1's column, Re Tr[G0 G G1 G^H],
    as bench/central_region.py): one central block against the same matrices laid out by
    hand in columns (target: within 1.3), and T per orbital of the point contacts against
    a uniform strip 60 x 82 of 4920 orbitals as one block (target: within 1.3).
(c) The analysis at real energies (the model calculator, `Transport_Inspector`): T, the
    DOS of every orbital and the eigen-channels from lead 0 into lead 1
    (calculate_transmission, calculate_dos, get_left_channels) of the point contacts,
    against kwant with MUMPS on the same device site by site (smatrix, ldos, the singular
    values of t; target for the DOS and the channels: at least 2x faster). The DOS and the
    eigen-transmissions are compared with kwant's first.
(d) The ring: building it, TBModel(h, s, ...) + Transport(model) from its sparse matrices,
    against kwant's Builder filled from the same matrices and finalize (target: at most
    3x); its first T after the build against the next ones; a sweep of its flux over 41
    values, ours a new model per flux set on one calculator (`tp.set_model`) and T at one
    energy, kwant's system built once with the flux as a parameter, smatrix per flux
    (target: at most 3x); T of every flux equal to kwant's (checked).

BLAS on one thread unless OPENBLAS_NUM_THREADS says otherwise; best of the repeats;
ratio = reference / ours (above 1: ours faster). kwant's rows are left out without kwant.
``--quick``: smaller devices, 5 fluxes.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

from _timing import Table, best_time, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402

from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.inspector import Transport_Inspector  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402

ENERGIES = [0.3123, -1.1777]


def devices(quick):
    if quick:
        return {"point contact 20 -> 4": models.constriction_device(20, 31, 4),
                "ring": models.ring_device(20, 39, (8, 9), flux=0.1),
                "T-junction": models.t_junction_device(12, 40, 10, 12),
                "cavity": models.cavity_device(10, 30, 40)}
    return {"point contact 30 -> 6": models.constriction_device(30, 45, 6),
            "point contact 60 -> 6": models.constriction_device(60, 90, 6),
            "ring": models.ring_device(46, 79, (32, 15), flux=0.1),
            "T-junction": models.t_junction_device(30, 120, 30, 40),
            "cavity": models.cavity_device(30, 90, 90)}


def by_columns(dev):
    """The same device laid out by hand: the middle column the central region, each
    lead's chain the columns on its side (the outermost its own layer). Two leads."""
    x = dev.positions[:, 0].astype(int)
    columns = [np.flatnonzero(x == c) for c in range(x.max() + 1)]
    middle = len(columns) // 2
    layout = [[columns[middle]] + columns[:middle][::-1], [columns[middle]] + columns[middle + 1:]]
    return models.Device(dev.name + " in columns", dev.h, dev.s, layout, dev.leads, None, None, None, None,
                         middle)


def column_route(dev):
    """T per energy list on the container's layers (as bench/central_region.py)."""
    c = models.device_containers(dev, buffers=False)
    hsd, leads = c.hsd, c.selfenergies

    def transmission(energies):
        out = []
        for e in energies:
            sigma = [lead(e) for lead in leads]
            g = hsd._end_layer_green_column(e, sigma, 1)[0]
            g0, g1 = (1j * (x.mat - x.mat.conj().T) for x in sigma[:2])
            out.append(np.sum((g0 @ g) * (g1 @ g.conj().T).T).real)
        return np.array(out)

    return hsd, transmission


def cubes(sizes):
    return float(np.sum(np.asarray(sizes, float) ** 3))


def layers_table(devs, repeat):
    print("(a) layers of the central block and (b) T per energy on them", flush=True)
    print(f"{'device':<24} {'orbitals':>8} {'layers':>6} {'largest':>7} {'by hand':>7} {'RCM bw':>6} "
          f"{'cost/hand':>9} {'cost/RCM':>8} {'T one [ms]':>10} {'T hand [ms]':>11} {'ratio':>6}", flush=True)
    per_orbital = {}
    for name, dev in devs.items():
        from scipy.sparse.csgraph import reverse_cuthill_mckee

        hsd, ours = column_route(dev)
        layers = hsd.find_central_layers()
        sizes = [len(x) for x in layers]
        central = dev.central_index
        block = sp.csr_matrix(dev.h[central][:, central])
        order = reverse_cuthill_mckee(block, symmetric_mode=True)
        b = sp.coo_matrix(block[order][:, order])
        bandwidth = int(np.abs(b.row - b.col).max())
        rcm = cubes([bandwidth] * (len(central) // bandwidth) + [len(central) % bandwidth])
        t_one = best_time(lambda: ours(ENERGIES), repeat) / len(ENERGIES)
        per_orbital[name] = t_one / dev.h.shape[0]
        hand = t_hand = None
        if len(dev.leads) == 2:
            x = dev.positions[central, 0].astype(int)
            hand = np.bincount(x)[np.unique(x)]
            hand_hsd, hand_route = column_route(by_columns(dev))
            assert np.allclose(ours(ENERGIES), hand_route(ENERGIES), rtol=0, atol=1e-10)
            t_hand = best_time(lambda: hand_route(ENERGIES), repeat) / len(ENERGIES)
        print(f"{name:<24} {len(central):8d} {len(layers):6d} {max(sizes):7d} "
              f"{'' if hand is None else hand.max():>7} {bandwidth:6d} "
              f"{'' if hand is None else f'{cubes(sizes) / cubes(hand):.2f}':>9} {cubes(sizes) / rcm:8.2f} "
              f"{t_one * 1e3:10.2f} {'' if t_hand is None else f'{t_hand * 1e3:.2f}':>11} "
              f"{'' if t_hand is None else f'{t_one / t_hand:.2f}':>6}", flush=True)
    return per_orbital


def strip_per_orbital(quick, repeat):
    width, length = (20, 32) if quick else (60, 82)
    dev = models.lattice_device(f"strip {width} x {length}", np.ones((width, length), bool))
    _, ours = column_route(dev)
    return best_time(lambda: ours(ENERGIES), repeat) / len(ENERGIES) / dev.h.shape[0], dev.name


def fluxed(hopping):
    """A kwant value function: the hopping times the flux's phase exp(-2 pi i phi)."""
    return lambda site_a, site_b, phi: hopping * np.exp(-2j * np.pi * phi)


def kwant_system(dev, flux_bonds=None):
    """The device as a finalized kwant system, site (x, y) for each orbital at
    dev.positions, leads from their principal layers attached outward (lead 0 towards
    -x, lead 1 towards +x, lead 2 towards -y). `flux_bonds`: {(p, q): hopping} of H[p, q]
    (p < q) that carry the flux exp(2 pi i phi) as a parameter `phi`."""
    import kwant

    lat = kwant.lattice.square(norbs=1)
    xy = dev.positions[:, :2].astype(int)
    sites = [lat(int(x), int(y)) for x, y in xy]
    h = sp.csr_matrix(dev.h)
    syst = kwant.Builder()
    for p, v in enumerate(h.diagonal()):
        syst[sites[p]] = v.real
    upper = sp.triu(h, 1).tocoo()
    for p, q, v in zip(upper.row, upper.col, upper.data):
        if flux_bonds and (p, q) in flux_bonds:
            syst[sites[q], sites[p]] = fluxed(np.conj(flux_bonds[p, q]))
        else:
            syst[sites[q], sites[p]] = np.conj(v)
    for i, (lead, step) in enumerate(zip(dev.leads, ((-1, 0), (1, 0), (0, -1)))):
        cell = kwant.Builder(kwant.TranslationalSymmetry(step))
        layer = dev.ll_index[i][-1]
        where = [tuple(map(int, xy[o])) for o in layer]
        for a in range(lead.size):
            cell[lat(*where[a])] = lead.h00[a, a].real
        for a, b in zip(*np.nonzero(np.triu(lead.h00, 1))):
            cell[lat(*where[b]), lat(*where[a])] = np.conj(lead.h00[a, b])
        for a, b in zip(*np.nonzero(lead.h01)):  # H[(layer, a), (next outward, b)] = h01[a, b]
            cell[lat(*where[a]), lat(where[b][0] + step[0], where[b][1] + step[1])] = lead.h01[a, b]
        syst.attach_lead(cell)
    return syst.finalized()


def against_kwant(devs, repeat, kwant):
    print("(c) the analysis at real energies against kwant with MUMPS", flush=True)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)  # the analysis object makes analysis_data/ in the working directory
        try:
            for name, dev in devs.items():
                if not name.startswith("point contact"):
                    continue
                tp = Transport(TBModel.from_device(dev), txt=None)
                ins = Transport_Inspector(tp)
                fsys = kwant_system(dev)
                for e in ENERGIES:
                    ldos = kwant.ldos(fsys, e)
                    ours = ins.calculate_dos(tp, 0, 0, e)
                    t = kwant.smatrix(fsys, e).submatrix(1, 0)
                    sv = np.sort(np.linalg.svd(t, compute_uv=False) ** 2)[::-1]
                    t_n = ins.get_left_channels(tp, e, 0, 0)[0]
                    print(f"  {name}, E = {e} eV: max |DOS - kwant's LDOS| {np.abs(ours - ldos).max():.1e} "
                          f"(largest {ldos.max():.3g}); {len(sv)} open channels, max |T_n - kwant's| "
                          f"{np.abs(t_n[:len(sv)] - sv).max():.1e}", flush=True)
                table = Table("kwant+MUMPS", repeat=repeat)
                table.compare(f"{name}: T", lambda: [ins.calculate_transmission(tp, 0, 0, e) for e in ENERGIES],
                              lambda: [kwant.smatrix(fsys, e).transmission(1, 0) for e in ENERGIES])
                table.compare(f"{name}: DOS", lambda: [ins.calculate_dos(tp, 0, 0, e) for e in ENERGIES],
                              lambda: [kwant.ldos(fsys, e) for e in ENERGIES])
                table.compare(f"{name}: channels", lambda: [ins.get_left_channels(tp, e, 0, 0) for e in ENERGIES],
                              lambda: [np.linalg.svd(kwant.smatrix(fsys, e).submatrix(1, 0), compute_uv=False)
                                       for e in ENERGIES])
        finally:
            os.chdir(here)


def ring_rows(quick, repeat, kwant):
    args = (20, 39, (8, 9)) if quick else (46, 79, (32, 15))
    base = models.ring_device(*args)
    fluxed = models.ring_device(*args, flux=0.25)
    h0 = sp.csr_matrix(base.h).astype(complex)
    changed = sp.triu(abs(sp.csr_matrix(fluxed.h) - h0) > 1e-12, 1).tocoo()
    flux_bonds = {(int(p), int(q)): h0[p, q] for p, q in zip(changed.row, changed.col)}
    fwd = sp.csr_matrix((np.ones(len(changed.row)), (changed.row, changed.col)), shape=h0.shape)

    def h_of(phi):
        phase = fwd.multiply(h0) * (np.exp(2j * np.pi * phi) - 1)
        return (h0 + phase + phase.conj().T).tocsr()

    n = base.h.shape[0]
    print(f"(d) {base.name}, {n} orbitals, in a field", flush=True)
    here = os.getcwd()
    fluxes = np.linspace(0, 1, 5 if quick else 41)
    energy = ENERGIES[0]
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            h = h_of(0.1)

            def build():
                return Transport(TBModel(h, base.s, base.ll_index, base.leads), txt=None)

            table = Table("kwant+MUMPS" if kwant else "T", repeat=repeat)
            if kwant:
                table.compare("build (TBModel + Transport)", build, lambda: kwant_system(base, flux_bonds))
            firsts, nexts = [], []
            for _ in range(repeat):
                tp = build()
                ins = Transport_Inspector(tp)
                t0 = time.perf_counter()
                ins.calculate_transmission(tp, 0, 0, energy)
                firsts.append(time.perf_counter() - t0)
                nexts.append(best_time(lambda: ins.calculate_transmission(tp, 0, 0, energy + 0.01), 3))
            build_time = best_time(build, repeat)
            print(f"  build {build_time:.4g} s = {build_time / min(nexts):.1f} T; first T {min(firsts) * 1e3:.2f} ms, "
                  f"next ones {min(nexts) * 1e3:.2f} ms: first / next {min(firsts) / min(nexts):.2f}", flush=True)

            def sweep():
                out = []
                for phi in fluxes:
                    tp.set_model(TBModel(h_of(phi), base.s, base.ll_index, base.leads))
                    out.append(np.ravel(ins.calculate_transmission(tp, 0, 0, energy))[0].real)
                return np.array(out)

            ours = sweep()
            if kwant:
                fsys = kwant_system(base, flux_bonds)

                def kwant_sweep():
                    return np.array([kwant.smatrix(fsys, energy, params=dict(phi=phi)).transmission(1, 0)
                                     for phi in fluxes])

                theirs = kwant_sweep()
                print(f"  T over {len(fluxes)} fluxes {ours.min():.4f} ... {ours.max():.4f}; max |T - kwant's| "
                      f"{np.abs(ours - theirs).max():.1e}", flush=True)
                assert np.abs(ours - theirs).max() < 1e-8
                table.compare(f"flux sweep of {len(fluxes)} values", sweep, kwant_sweep, repeat=max(1, repeat // 2))
            else:
                print(f"  flux sweep of {len(fluxes)} values {best_time(sweep, 1):.4g} s", flush=True)
        finally:
            os.chdir(here)


def main():
    args = parse_args(__doc__.splitlines()[0])
    repeat = args.repeat or (2 if args.quick else 3)
    try:
        import kwant
        from kwant.solvers import mumps  # noqa: F401
    except Exception as exc:  # ImportError, or kwant built without MUMPS
        print(f"kwant with MUMPS skipped: {type(exc).__name__}: {exc}")
        kwant = None
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; best of {repeat}", flush=True)
    devs = devices(args.quick)
    per_orbital = layers_table(devs, repeat)
    strip, strip_name = strip_per_orbital(args.quick, repeat)
    for name, t in per_orbital.items():
        if name.startswith("point contact"):
            print(f"  T per orbital, {name} / {strip_name}: {t / strip:.2f}", flush=True)
    if kwant:
        against_kwant(devs, repeat, kwant)
    ring_rows(args.quick, repeat, kwant)


if __name__ == "__main__":
    main()
