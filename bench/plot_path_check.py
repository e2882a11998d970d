"""What the plot path's resolution check costs: calculate_current (which takes T also
halfway between the plot energies inside the Fermi window, one transmission per such
midpoint, spin and k-point) against collect_transmission_and_dos on the same plot path
(T and the DOS at every plot energy), timed side by side in one run.

Cases: a three-orbital molecule between two leads at 1 V (kT = 0.025 eV; 201 plot
energies over +-5 eV throughout), a disordered strip 20 sites wide and 11 columns long
at 0.02 V and at 1 V, with kT = 0.025 and 0.1 eV (the calculator's default);
``--quick``: a strip 8 wide. The midpoints
lie where the Fermi window is above 1e-3 of its height: the bias window and about 7 kT on
either side. BLAS runs on one thread unless OPENBLAS_NUM_THREADS says otherwise. The
share is the check's time over the collection's.
"""
import gc
import os
import sys
import tempfile
import warnings
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _timing import best_time, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402

from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402


def main():
    args = parse_args(__doc__)
    repeat = args.repeat or (2 if args.quick else 5)
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    os.chdir(tempfile.mkdtemp(prefix="kovra-bench-plot-path-"))
    width = 8 if args.quick else 20
    strip = TBModel.from_device(models.strip_device(width, 5, clean_ends=1))
    molecule = TBModel.from_device(models.molecule_device())
    cases = [("molecule, 1 V, kT 0.025", molecule, [0.5, -0.5], 0.025, {})]
    for bias in (0.02, 1.0):
        for kt in (0.025, 0.1):
            cases.append((f"strip {width} x 11, {bias:g} V, kT {kt:g}", strip, [bias / 2, -bias / 2], kt, {}))
    print(f"{'case':<34} {'collect [s]':>12} {'check [s]':>11} {'midpoints':>10} {'share':>7}", flush=True)
    warnings.simplefilter("ignore", RuntimeWarning)
    for name, model, bias, kt, contour in cases:
        tp = Transport(model, txt=None, kt=kt, bias=bias, contour=contour)
        tp.initialize_analysis()
        ins = tp.inspector
        tc, _ = ins.collect_transmission_and_dos(tp)
        collect = best_time(lambda: ins.collect_transmission_and_dos(tp), repeat)
        check = best_time(lambda: ins.calculate_current(tp, tc), repeat)
        e = np.real(ins.energies)
        middle = 0.5 * (e[1:] + e[:-1])
        mu = sorted(f + b for f, b in zip(tp.lead_fermi, tp.bias))
        window = 1 / (1 + np.exp((middle - mu[1]) / kt)) - 1 / (1 + np.exp((middle - mu[0]) / kt))
        count = int(np.sum(window >= 1e-3 * window.max()))
        print(f"{name:<34} {collect:12.4g} {check:11.4g} {count:>10} {100 * check / collect:6.1f}%", flush=True)
        del tp, ins
        gc.collect()  # the next calculator's analysis object holds the directory


if __name__ == "__main__":
    main()
