"""Lead self-energies: ours (decimation in C++, or one eigensolve per call for couplings
that are multiples of the identity) against ASE's LeadSelfEnergy, then against mode
matching.

Both evaluate the same lead at the same complex energies (E + 1e-4j, ASE with eta=0),
one energy per call, as the transport layer calls them. BLAS runs on one thread in
both unless OPENBLAS_NUM_THREADS is set: parallelism over energies is MPI's, and the
shared machine makes threaded timings meaningless.

Second table, the crossover between the decimation and a mode-based solution: lattice
strips (tests/models.py `strip_lead`) and a dense random lead of growing width against
the self-energy from the lead's decaying modes (`models.mode_self_energy`: the ordered
Schur form of the 2b x 2b transfer matrix, LAPACK through SciPy). At Im z = 1e-4 ours
decimates; at Im z = 1e-6 (rows marked so) ours takes the modes itself from block 100
on (the compiled route). The square strip's coupling is -1 times the identity, which
ours solves per transverse mode; the same strip with an off-diagonal coupling of 1e-300
(no longer a multiple of the identity, physically the same lead) shows what the
decimation costs.
"""
import os
import sys
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import numpy as np  # noqa: E402
from ase.transport.selfenergy import LeadSelfEnergy as AseLeadSelfEnergy  # noqa: E402

import models  # noqa: E402
from _timing import Table, best_time, parse_args  # noqa: E402
from kovra.transport.selfenergy import LeadSelfEnergy  # noqa: E402


def main():
    args = parse_args(__doc__.splitlines()[0])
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
