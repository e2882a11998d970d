"""Per energy: the analysis object's get_left_channels (transmission eigen-channels from
lead 0 into lead 1) against ASE's TransportCalculator.get_left_channels on the same
device: a random non-orthogonal molecule between two random leads of 10 orbitals per
principal layer, two principal layers of each lead in the device, nb = 100, 200 and 400
basis functions in all.

``--quick`` runs fewer repetitions and leaves out nb = 400. BLAS runs on one thread
unless OPENBLAS_NUM_THREADS says otherwise. The ratio is ASE's time per energy over ours.
"""
import os
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _timing import Table, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402

from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.inspector import Transport_Inspector  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402

ETA = 1e-5
N_LEAD, N_LAYERS = 10, 2


def main():
    args = parse_args(__doc__.splitlines()[0])
    repeat = args.repeat or (2 if args.quick else 5)
    sizes = (100, 200) if args.quick else (100, 200, 400)
    table = Table("ASE", repeat=repeat)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)  # the analysis object makes analysis_data/ in the working directory
        try:
            for nb in sizes:
                dev = models.large_molecule_device(nb - 2 * N_LAYERS * N_LEAD, N_LEAD, N_LAYERS)
                tp = Transport(TBModel.from_device(dev), txt=None)
                ins = Transport_Inspector(tp)
                e = -0.3
                calc = models.ase_transport_calculator(dev, [e], ETA)
                calc.initialize()
                ours = ins.get_left_channels(tp, e + 1j * ETA, 0, 0)[0][:3]
                theirs = calc.get_left_channels(e, 3)[0]
                print(f"{dev.name} (nb = {len(dev.h)}) at E = {e} eV: leading T_n {np.round(ours, 6)}, "
                      f"largest difference from ASE {np.abs(ours - theirs).max():.1e}", flush=True)
                table.compare(f"nb = {len(dev.h)}", lambda: ins.get_left_channels(tp, e + 1j * ETA, 0, 0),
                              lambda: calc.get_left_channels(e, 3))
        finally:
            os.chdir(here)


if __name__ == "__main__":
    main()
