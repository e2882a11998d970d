"""The cost of an energy next to a lead's special energy against an ordinary energy of the
same device.

Devices: disordered zigzag ribbons of 6 and 12 chains (tests/models `zigzag_device`,
two disordered layers on each side of the central one, the outermost clean), whose edge
bands touch at E = 0 (E ~ q^n: the leads' self-energies there are taken from their
series on circles round it, and T and the DOS from the device's circles where the
direct route would keep too few digits); a disordered chain whose band bottom goes like
K^8 (`power_chain_lead(4)`, E0 = 0.3 eV).

Per device, with a fresh analysis object per timed run and the process's stores of lead
series and device samples emptied (so that the leads' series and circles round E0 and the
device's samples on them are made within it, as the first device with these leads makes
them): T and the DOS at eight energies 1e-12 .. 1e-6 eV on both sides of E0, and (row
"... channels") get_left_channels there, each against the same at eight ordinary energies
of the device's bands; rows "further": the same on one analysis object that has taken an
energy next to E0 already (the process keeps the leads' series round it and the device's
samples on its circles: the first energy there pays for them).
Printed ratio: ordinary / next to E0 (below 1: the energies next to E0 cost more; the aim
is no less than 0.1). Rows "further" also for chains whose bottom goes like K^10 and K^12
(`power_chain_lead(5)`, `(6)`).

Row "ensemble": disordered ribbons of the same perfect leads, one sample after another
(seeds 1, 2, 3), each with its own calculator and analysis object, as a study of disorder
next to E = 0 makes them: the third sample's first T at 1e-10 eV against its first T at an
ordinary energy (the leads' series and circles round E = 0 are the process's after the
first sample; the aim: at most 20 ordinary T, a ratio of 0.05 or more).

Rows "key": what a lead self-energy pays at every call to find what the process keeps of
its lead (`kovra.transport._cache`, by a digest of its blocks): the blocks compared with
those of its last call ("same blocks") against its self-energy at an ordinary energy, and
their digest, paid where they changed ("new blocks": a lead-gate sweep, an ensemble of
leads), against a new lead's first self-energy. Lattice strips of 8 and 100 orbitals (the
square one is solved per transverse mode, the cheapest self-energy of its size; the
triangular one by decimation). Printed ratio: self-energy / key (the aim: 10 or more).

``--quick``: the 6-chain ribbon, the K^8 chain and an ensemble of 6 chains only. BLAS on one thread unless
OPENBLAS_NUM_THREADS says otherwise; best of the repeats.
"""
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from _timing import Table, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import numpy as np  # noqa: E402

import models  # noqa: E402
from kovra.transport import selfenergy  # noqa: E402
from kovra.transport._cache import CACHE, digest  # noqa: E402
from kovra.transport.inspector import Transport_Inspector  # noqa: E402

NEXT_TO = [s * d for d in (1e-12, 1e-10, 1e-8, 1e-6) for s in (1, -1)]


def at(tp, ins, energies, what):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for e in energies:
            if what == "channels":
                ins.get_left_channels(tp, e, 0, 0)
            else:
                ins.calculate_transmission(tp, 0, 0, e)
                ins.calculate_dos(tp, 0, 0, e)


def sweep(device, energies, what):
    """A callable: a fresh analysis object of `device`, then `what` at each energy."""

    def run():
        CACHE.clear()  # (as the first device with these leads pays: the process keeps them)
        tp = models.transport(device)
        ins = Transport_Inspector(tp)
        at(tp, ins, energies, what)
        del ins

    return run


def further_rows(table, name, device, special, ordinary, kinds):
    """Rows "further": once an energy next to E0 was taken (the leads' series round it are
    kept), `kinds` ("T": T and the DOS, "channels") at other energies next to E0."""
    tp = models.transport(device)
    ins = Transport_Inspector(tp)
    at(tp, ins, [special + 3e-12], "T")
    further = [special + 1.5 * d for d in NEXT_TO]
    for what in kinds:
        label = "T, DOS" if what == "T" else what
        table.compare(f"{name}: {label}, further", lambda: at(tp, ins, further, what),
                      lambda: at(tp, ins, ordinary, what))
    del ins


def ensemble_row(table, chains, energy, ordinary):
    """The ensemble's row: first T at `energy` and at `ordinary` on the third sample."""
    times = []
    CACHE.clear()
    for seed in (1, 2, 3):
        device = models.zigzag_device(chains, 2, disorder=1.0, seed=seed, clean_ends=1)
        took = []
        for e in (energy, ordinary):
            tp = models.transport(device)
            ins = Transport_Inspector(tp)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t0 = time.perf_counter()
                ins.calculate_transmission(tp, 0, 0, e)
                took.append(time.perf_counter() - t0)
            del ins, tp
        times.append(took)
    ours, reference = times[-1]
    name = f"ensemble, {chains} chains: third sample"
    table.rows.append((name, ours, reference, reference / ours))
    print(f"{name:<40} {ours:12.4g} {reference:18.4g} {reference / ours:8.2f}  (first sample: "
          f"{times[0][0]:.3g} s)", flush=True)


def key_rows(repeat):
    """Rows "key": the key of a lead's blocks against the self-energy it guards."""
    table = Table("self-energy", repeat=max(repeat, 5))
    for name, lead in (("square strip of 8", models.strip_lead(8)), ("square strip of 100", models.strip_lead(100)),
                       ("triangular strip of 100", models.strip_lead(100, "triangular"))):
        se = selfenergy.LeadSelfEnergy(*models.lead_slots(lead))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            se(0.123)
            blocks, kept = se._blocks(), se._keys[(0, 0)]
            table.compare(f"key, {name}: same blocks", lambda: selfenergy._same(kept, blocks), lambda: se(0.123))
            gates = iter(range(1, 10**6))

            def new_lead():
                gated = models.Lead(lead.h00 + 1e-3 * next(gates) * np.eye(lead.size), lead.s00, lead.h01, lead.s01)
                selfenergy.LeadSelfEnergy(*models.lead_slots(gated))(0.123)

            table.compare(f"key, {name}: new blocks", lambda: digest(*blocks), new_lead)


def main():
    args = parse_args(__doc__.splitlines()[0])
    repeat = args.repeat or (1 if args.quick else 3)
    lead, e0 = models.power_chain_lead(4, 0.3)
    cases = [("zigzag ribbon, 6 chains", models.zigzag_device(6, 2, disorder=1.0, clean_ends=1), 0.0,
              [0.37 + 0.05 * i for i in range(8)])]
    if not args.quick:
        cases.append(("zigzag ribbon, 12 chains", models.zigzag_device(12, 2, disorder=1.0, clean_ends=1), 0.0,
                      [0.37 + 0.05 * i for i in range(8)]))
    cases.append(("chain with E - E0 ~ K^8", models.periodic_device("power chain", lead, 2, disorder=1.0, seed=5,
                                                                    clean_ends=1), e0,
                  [e0 + 0.5 + 0.2 * i for i in range(8)]))
    # (bottoms of higher order: the later energies alone)
    later = []
    for p in () if args.quick else (5, 6):
        high, e0_high = models.power_chain_lead(p, 0.3)
        later.append((f"chain with E - E0 ~ K^{2 * p}",
                      models.periodic_device("power chain", high, 2, disorder=1.0, seed=5, clean_ends=1), e0_high,
                      [e0_high + 0.5 + 0.2 * i for i in range(8)]))
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; eight energies per row, a fresh analysis "
          f"object per run; best of {repeat}", flush=True)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)  # the analysis object makes analysis_data/ in the working directory
        try:
            table = Table("ordinary", repeat=repeat)
            for name, device, special, ordinary in cases:
                near = [special + d for d in NEXT_TO]
                table.compare(f"{name}: T, DOS", sweep(device, near, "T"), sweep(device, ordinary, "T"))
                table.compare(f"{name}: channels", sweep(device, near, "channels"),
                              sweep(device, ordinary, "channels"))
                further_rows(table, name, device, special, ordinary, ("T", "channels"))
            for name, device, special, ordinary in later:
                further_rows(table, name, device, special, ordinary, ("T",))
            ensemble_row(table, 6 if args.quick else 12, 1e-10, 0.37)
            key_rows(repeat)
        finally:
            os.chdir(here)


if __name__ == "__main__":
    main()
