"""The cost of an energy next to a lead's special energy against an ordinary energy of the
same device.

Devices: disordered zigzag ribbons of 6 and 12 chains (tests/models.py `zigzag_device`,
two disordered layers on each side of the central one, the outermost clean), whose edge
bands touch at E = 0 (E ~ q^n: the leads' self-energies there are taken from their
series on circles round it, and T and the DOS from the device's circles where the
direct route would keep too few digits); a disordered chain whose band bottom goes like
K^8 (`power_chain_lead(4)`, E0 = 0.3 eV).

Per device, with a fresh analysis object per timed run (so that the leads' series and
circles round E0 are made within it, as a user's first energies there make them): T and
the DOS at eight energies 1e-12 .. 1e-6 eV on both sides of E0, and (row "... channels")
get_left_channels there, each against the same at eight ordinary energies of the device's
bands; rows "further": the same on one analysis object that has taken an energy next to
E0 already (the leads keep their series round it: the first energy there pays for them).
Printed ratio: ordinary / next to E0 (below 1: the energies next to E0 cost more; the aim
is no less than 0.1).

``--quick``: the 6-chain ribbon and the chain only. BLAS on one thread unless
OPENBLAS_NUM_THREADS says otherwise; best of the repeats.
"""
import os
import sys
import tempfile
import warnings
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from _timing import Table, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402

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
        tp = models.transport(device)
        ins = Transport_Inspector(tp)
        at(tp, ins, energies, what)
        del ins

    return run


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
                # Once an energy next to E0 was taken (the leads' series round it are kept):
                tp = models.transport(device)
                ins = Transport_Inspector(tp)
                at(tp, ins, [special + 3e-12], "T")
                further = [special + 1.5 * d for d in NEXT_TO]
                table.compare(f"{name}: T, DOS, further", lambda: at(tp, ins, further, "T"),
                              lambda: at(tp, ins, ordinary, "T"))
                table.compare(f"{name}: channels, further", lambda: at(tp, ins, further, "channels"),
                              lambda: at(tp, ins, ordinary, "channels"))
                del ins
        finally:
            os.chdir(here)


if __name__ == "__main__":
    main()
