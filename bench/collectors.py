"""The plot-path collector of a bias step: collect_transmission_and_dos over the plot
energies against ASE's TransportCalculator (transmission and density of states on the
same energies and matrices) and against the same calculate_dos + calculate_transmission
calls from a Python loop.

Device: the large device of bench/inspector.py, a 50-orbital molecule between two
non-orthogonal leads of 50 orbitals per principal layer, 20 layers of each in the device
(2050 basis functions), one spin, one k-point, 201 plot energies (``--quick``: 20 layers
of 12 orbitals, 41 energies). ASE inverts the whole device at every energy: it is timed
on every 10th plot energy and scaled to the full grid (its cost per energy does not
depend on the energy). BLAS runs on one thread unless OPENBLAS_NUM_THREADS says
otherwise. Ratios are reference / ours.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _timing import best_time, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402

from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.inspector import Transport_Inspector  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402


def main():
    args = parse_args(__doc__)
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    (n_mol, n_lead, n_layers), points = ((50, 50, 20), 201) if not args.quick else ((12, 12, 20), 41)
    # Set-up makes analysis_data/ in the working directory.
    os.chdir(tempfile.mkdtemp(prefix="kovra-bench-collectors-"))
    dev = models.large_molecule_device(n_mol, n_lead, n_layers)
    tp = Transport(TBModel.from_device(dev), txt=None, kt=0.1, contour=dict(plot_energy_point_num=points))
    ins = Transport_Inspector(tp)
    energies, nids = ins.my_energies, ins.my_nids
    eta = tp.contour.plot_eta

    def ours():
        return ins.collect_transmission_and_dos(tp)

    def loop():
        tc = np.zeros((1, 1, 1, len(energies)))
        dos = np.zeros((1, 1, len(dev.h), len(energies)))
        for e, (z, nid) in enumerate(zip(energies, nids)):
            dos[0, 0, :, e] = ins.calculate_dos(tp, 0, 0, z, nid)
            tc[0, 0, :, e] = ins.calculate_transmission(tp, 0, 0, z, nid)
        return tc, dos

    subset = np.real(energies[::10])
    calc = models.ase_transport_calculator(dev, subset, eta, dos=True)

    def ase():
        calc.initialized = calc.uptodate = False
        return calc.get_transmission(), calc.get_dos()

    # ASE's cost is its dense inversions (no warm-up to speak of): its one timed run also
    # gives the values compared.
    start = time.perf_counter()
    t_ase, dos_ase = ase()
    time_ase = (time.perf_counter() - start) * len(energies) / len(subset)
    (tc, dos), (tc_loop, dos_loop) = ours(), loop()
    print(f"device of {len(dev.h)} basis functions, {len(energies)} plot energies; "
          f"collector = loop: {np.array_equal(tc, tc_loop) and np.array_equal(dos, dos_loop)}, "
          f"max |T - T_ASE| = {np.abs(tc[0, 0, 0, ::10] - t_ase).max():.1e}, "
          f"max |DOS - DOS_ASE| = {np.abs(dos[0, 0, :, ::10].sum(axis=0) - dos_ase).max():.1e}", flush=True)
    repeat = args.repeat or (1 if not args.quick else 3)
    t_ours = best_time(ours, repeat)
    t_loop = best_time(loop, repeat)
    print(f"{'route':<44} {'time for the grid [s]':>22} {'ratio ref/ours':>15}")
    print(f"{'collect_transmission_and_dos':<44} {t_ours:22.4g}")
    print(f"{'ASE TransportCalculator (T and DOS, scaled)':<44} {time_ase:22.4g} {time_ase / t_ours:15.1f}")
    print(f"{'calculate_dos + calculate_transmission loop':<44} {t_loop:22.4g} {t_loop / t_ours:15.2f}")


if __name__ == "__main__":
    main()
