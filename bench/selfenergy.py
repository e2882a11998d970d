"""Lead self-energies: ours against kwant's and sisl's at real energies, against kwant's
lead modes on wide triangular strips, against ASE's LeadSelfEnergy at complex ones, then
against mode matching.

First table, real energies (the retarded limit, as transmission at an energy asks for
it): lattice strips (tests/models `strip_lead`: the square strip, whose coupling is
-1 times the identity, solved per transverse mode, and the same strip with an
off-diagonal coupling of 1e-300, physically the same lead but no multiple of the
identity) and dense random leads (orthogonal) of width 20 to 300. kwant's
`kwant.physics.selfenergy` (its lead modes) and sisl's `RecursiveSI.self_energy` (its
default broadening, 1e-4 eV) on the same lead, when importable; each row says the route
ours took and the largest difference from kwant's result (relative).

Second table, triangular strips of 200 and 300 orbitals a layer (60 with --quick) at real
energies over their bands against kwant's `InfiniteSystem.modes(energy)` of the same lead
(kwant's own route to its leads' modes and self-energies): CPU time of this process (one
BLAS thread), alternated, least of 3; the ratio is ours / kwant's (below 1: ours is the
faster). Below 2|t| their stabiliser c = 1/2 fails and ours takes the inverse transfer
matrix; the largest difference of the self-energies is against kwant's
`kwant.physics.selfenergy`.

Third table, complex energies (E + 1e-4j, ASE with eta=0), one energy per call, as the
transport layer calls them. BLAS runs on one thread in all of them unless
OPENBLAS_NUM_THREADS is set: parallelism over energies is MPI's, and the shared machine
makes threaded timings meaningless.

Fourth table, near the real axis: lattice strips and a dense random lead of growing width
against the self-energy from the lead's decaying modes at the same complex energy
(`models.mode_self_energy`: the ordered Schur form of the 2b x 2b transfer matrix, LAPACK
through SciPy). At Im z = 1e-4 and 1e-6 (rows marked so) ours carries the modes at Re z up
to z (a real lead whose layers do not overlap; the square strip is solved per transverse
mode, the dense random lead, whose layers overlap, decimated).

Fifth table, the plot path's cost: one lead's self-energy at E + 1e-4i (the plot path's
plot_eta) over its cost at E, for the leads of bench/ribbons.py (triangular strips, armchair
and zigzag ribbons, a Rashba strip) of 100, 200 and 300 orbitals a layer (40 and 80 with
--quick), four energies in their bands: ours as it chooses, and, for comparison, each
route alone (`kovra._core_testing.off_axis_self_energy`): the modes at E carried up to z
(real leads), the modes at z, the decimation. CPU time, one BLAS thread, alternated, least
of 3 (1 with --quick).
"""
import os
import sys
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import numpy as np  # noqa: E402
from ase.transport.selfenergy import LeadSelfEnergy as AseLeadSelfEnergy  # noqa: E402

import models  # noqa: E402
from _timing import Table, best_cpu_times, best_time, parse_args  # noqa: E402
from kovra import _core_testing  # noqa: E402
from kovra.transport import _selfenergy  # noqa: E402
from kovra.transport.selfenergy import LeadSelfEnergy  # noqa: E402


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        return None


def sisl_self_energy(sisl, lead):
    """sisl's recursive self-energy of `lead` (orthogonal): a Hamiltonian of one principal
    layer with its neighbours along the first lattice vector, semi-infinite towards +A
    (layers counted outward as ours)."""
    import scipy.sparse as sp

    n = lead.size
    geometry = sisl.Geometry(np.c_[np.zeros(n), np.arange(n), np.zeros(n)], atoms=sisl.Atom(1, R=1.5),
                             lattice=sisl.Lattice([1.0, n + 10.0, 10.0], nsc=[3, 1, 1]))
    h = np.zeros((n, 3 * n), np.result_type(lead.h00, lead.h01))
    for cell, block in (((0, 0, 0), lead.h00), ((1, 0, 0), lead.h01), ((-1, 0, 0), lead.h01.conj().T)):
        i = geometry.sc_index(cell)
        h[:, i * n:(i + 1) * n] = block
    return sisl.physics.RecursiveSI(sisl.Hamiltonian.fromsp(geometry, sp.csr_matrix(h)), "+A")


def real_axis_table(args):
    kwant, sisl = optional("kwant"), optional("sisl")
    peers = [name for name, mod in (("kwant", kwant), ("sisl", sisl)) if mod is not None]
    if not peers:
        print("real energies: neither kwant nor sisl is importable; table skipped")
        return
    print(f"real energies, ours against {' and '.join(peers)}; ratio = theirs / ours")
    print(f"{'case':<34} {'ours [s]':>10}" + "".join(f" {p + ' [s]':>10} {'ratio':>7}" for p in peers)
          + f"  {'route':<20} {'vs kwant':>8}", flush=True)
    widths = [20, 50] if args.quick else [20, 50, 100, 200, 300]
    energies = np.linspace(-2.5, 2.5, 2 if args.quick else 5) + 0.0123
    repeat = args.repeat or (1 if args.quick else 3)
    for w in widths:
        square = models.strip_lead(w)
        general = models.Lead(square.h00, square.s00, square.h01.copy(), square.s01)
        general.h01[0, -1] = 1e-300
        for label, lead in (("square strip, identity", square), ("square strip, general", general),
                            ("dense random", models.random_lead(w, seed=1, overlap=False))):
            ours = LeadSelfEnergy(*models.lead_slots(lead))
            t_ours = best_time(lambda: [ours(e) for e in energies], repeat) / len(energies)
            row = f"{label + f', width {w}':<34} {t_ours:10.4g}"
            if kwant:
                hop = lead.h01.conj().T  # kwant's hopping runs from a layer to the next one inward
                t = best_time(lambda: [kwant.physics.selfenergy(lead.h00 - e * np.eye(w), hop) for e in energies],
                              repeat) / len(energies)
                row += f" {t:10.4g} {t / t_ours:7.2f}"
            if sisl:
                peer = sisl_self_energy(sisl, lead)
                t = best_time(lambda: [peer.self_energy(e) for e in energies], repeat) / len(energies)
                row += f" {t:10.4g} {t / t_ours:7.2f}"
            e = energies[0]
            _, report = _selfenergy.lead_self_energy(lead.h00, lead.s00, lead.h01, lead.s01, e, with_report=True)
            row += f"  {report['route']:<20}"
            if kwant:
                mine, theirs = ours(e).mat, kwant.physics.selfenergy(lead.h00 - e * np.eye(w), lead.h01.conj().T)
                row += f" {np.abs(mine - theirs).max() / np.abs(theirs).max():8.1e}"
            print(row, flush=True)
    print()


def kwant_infinite_system(kwant, lead):
    """kwant's lead of `lead` (orthogonal): one matrix-valued site per principal layer."""
    lattice = kwant.lattice.chain(norbs=lead.size)
    builder = kwant.Builder(kwant.TranslationalSymmetry((1,)))
    builder[lattice(0)] = lead.h00
    builder[lattice(1), lattice(0)] = lead.h01.conj().T
    return builder.finalized()


def triangular_modes_table(args):
    kwant = optional("kwant")
    if kwant is None:
        print("triangular strips against kwant's modes(): kwant is not importable; table skipped")
        return
    print("triangular strips at real energies, ours against kwant's InfiniteSystem.modes(); "
          "CPU time, alternated, least of 3; ratio = ours / kwant's")
    print(f"{'case':<40} {'ours [s]':>10} {'kwant [s]':>10} {'ours/kwant':>10} {'vs kwant':>9}", flush=True)
    energies = np.linspace(-5.6, 2.7, 3 if args.quick else 6) + 0.0123
    for width in [60] if args.quick else [200, 300]:
        lead = models.strip_lead(width, "triangular")
        ours = LeadSelfEnergy(*models.lead_slots(lead))
        system = kwant_infinite_system(kwant, lead)
        t_ours, t_kwant = best_cpu_times([lambda: [ours(e) for e in energies],
                                          lambda: [system.modes(e) for e in energies]], args.repeat or 3)
        worst = max(np.abs(ours(e).mat - (theirs := kwant.physics.selfenergy(lead.h00 - e * np.eye(width),
                                                                             lead.h01.conj().T))).max()
                    / np.abs(theirs).max() for e in energies)
        print(f"{f'triangular strip, {width} a layer':<40} {t_ours / len(energies):10.4g} "
              f"{t_kwant / len(energies):10.4g} {t_ours / t_kwant:10.2f} {worst:9.1e}", flush=True)
    print()


PLOT_LEADS = {"triangular": lambda w: models.strip_lead(w, "triangular"),
              "armchair": lambda w: models.armchair_lead(w // 2),
              "zigzag": lambda w: models.zigzag_lead(w // 2),
              "rashba": lambda w: models.rashba_lead(w // 2)}


def plot_path_table(args):
    energies = [-2.0877, -0.9377, 0.4623, 1.6123]
    repeat = args.repeat or (1 if args.quick else 3)
    print(f"\none lead's self-energy at E + 1e-4i over at E (CPU time per energy, least of {repeat}); routes alone: "
          f"modes at E carried up to z, modes at z, decimation")
    print(f"{'lead':<16} {'at E [ms]':>10} {'ours':>6} {'route':<40} {'carried':>8} {'at z':>6} {'decim.':>7}", flush=True)
    for kind, make in PLOT_LEADS.items():
        for width in ([40, 80] if args.quick else [100, 200, 300]):
            lead = make(width)
            blocks = (lead.h00, lead.s00, lead.h01, lead.s01)

            def alone(route):
                def run():
                    for e in energies:
                        try:
                            _core_testing.off_axis_self_energy(*blocks, e + 1e-4j, route)
                        except RuntimeError:
                            return False
                    return True
                return run

            funcs = [lambda: [_selfenergy.lead_self_energy(*blocks, e) for e in energies],
                     lambda: [_selfenergy.lead_self_energy(*blocks, e + 1e-4j) for e in energies],
                     alone("continued"), alone("modes"), alone("decimation")]
            served = [True, True] + [f() for f in funcs[2:]]
            times = best_cpu_times([f for f, ok in zip(funcs, served) if ok], repeat)
            it = iter(times)
            t = [next(it) if ok else float("nan") for ok in served]
            route = _selfenergy.lead_self_energy(*blocks, energies[0] + 1e-4j, with_report=True)[1]["route"]
            cells = " ".join(f"{x / t[0]:{w}.2f}" for x, w in zip(t[2:], (8, 6, 7)))
            print(f"{kind + ' ' + str(width):<16} {t[0] / len(energies) * 1e3:10.2f} {t[1] / t[0]:6.2f} {route:<40} "
                  f"{cells}", flush=True)


def main():
    args = parse_args(__doc__.splitlines()[0])
    plot_path_table(args)
    real_axis_table(args)
    triangular_modes_table(args)
    n_energies = 20 if args.quick else 200
    energies = np.linspace(-3.0, 3.0, n_energies) + 1e-4j
    cases = [("dense coupling", models.random_lead(4, seed=1)),
             ("dense coupling", models.random_lead(20, seed=1)),
             ("dense coupling", models.random_lead(100, seed=1)),
             ("facing planes", models.plane_lead(planes=2, width=5, orbitals=2)),
             ("facing planes", models.plane_lead(planes=4, width=5, orbitals=5))]
    if args.quick:
        cases = cases[:2] + cases[3:4]
    table = Table("ASE", repeat=args.repeat or (1 if args.quick else 3))
    for label, lead in cases:
        ours = LeadSelfEnergy(*models.lead_slots(lead))
        onsite, coupling = lead.ase_blocks()
        peer = AseLeadSelfEnergy(onsite, coupling, coupling, eta=0.0)

        def run_ours():
            for e in energies:
                ours(e)

        def run_ase():
            for e in energies:
                peer.energy = None  # no reuse of the previous call
                peer.retarded(e)

        worst = max(np.abs(ours(e).mat - peer.retarded(e)).max() for e in energies[::10])
        table.compare(f"{label}, block {lead.size}, {n_energies} energies", run_ours, run_ase)
        print(f"{'':<40} largest difference from ASE {worst:.1e}", flush=True)
    print()
    widths = [30] if args.quick else [30, 60, 100, 200]
    cases = [(f"{lattice} strip", models.strip_lead(w, lattice)) for w in widths
             for lattice in ("square", "triangular")]
    if not args.quick:
        cases.append(("dense coupling", models.random_lead(100, seed=1)))
        cases += [("triangular strip at 1e-6", models.strip_lead(w, "triangular")) for w in (100, 200)]
    modes = Table("mode matching", repeat=args.repeat or 1)
    for label, lead in cases:
        mode_energies = (energies[:: 4 if args.quick else 20].real + (1e-6j if "1e-6" in label else 1e-4j))
        ours = LeadSelfEnergy(*models.lead_slots(lead))

        def run_ours():
            for e in mode_energies:
                ours(e)

        def run_modes():
            for e in mode_energies:
                models.mode_self_energy(lead, e)

        worst = max(np.abs(ours(e).mat - models.mode_self_energy(lead, e)).max() / np.abs(ours(e).mat).max()
                    for e in mode_energies)
        modes.compare(f"{label}, block {lead.size}, {len(mode_energies)} energies", run_ours, run_modes)
        note = f"largest relative difference {worst:.1e}"
        if label == "square strip":
            h01 = lead.h01.copy()
            h01[0, -1] = 1e-300
            decimated = LeadSelfEnergy(*models.lead_slots(models.Lead(lead.h00, lead.s00, h01, lead.s01)))

            def run_decimation():
                for e in mode_energies:
                    decimated(e)

            t_dec = best_time(run_decimation, args.repeat or 1)
            t_ours = modes.rows[-1][1]
            note += f"; decimation of the same strip {t_dec:.4g} s, per mode {t_dec / t_ours:.1f}x faster"
        print(f"{'':<40} {note}", flush=True)


if __name__ == "__main__":
    main()
