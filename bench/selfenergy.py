"""Lead self-energies: ours (decimation in C++) against ASE's LeadSelfEnergy.

Both evaluate the same lead at the same complex energies (E + 1e-4j, ASE with eta=0),
one energy per call, as the transport layer calls them. BLAS runs on one thread in
both unless OPENBLAS_NUM_THREADS is set: parallelism over energies is MPI's, and the
shared machine makes threaded timings meaningless.
"""
import os
import sys
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import numpy as np  # noqa: E402
from ase.transport.selfenergy import LeadSelfEnergy as AseLeadSelfEnergy  # noqa: E402

import models  # noqa: E402
from _timing import Table, parse_args  # noqa: E402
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


if __name__ == "__main__":
    main()
