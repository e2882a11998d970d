"""Per energy: the analysis object's get_left_channels (transmission eigen-channels from
lead 0 into lead 1) against ASE's TransportCalculator.get_left_channels on the same
device: a random non-orthogonal molecule between two random leads of 10 orbitals per
principal layer, two principal layers of each lead in the device, nb = 100, 200 and 400
basis functions in all. The ratio is ASE's time per energy over ours.

Then ribbons and strips given as sparse matrices in their principal layers (armchair 150
and 300 orbitals a layer, zigzag 300, a square and a triangular strip of 200, 21 layers;
bench/ribbons.py's devices):
get_left_channels and central_scattering_states over calculate_transmission at real
energies (their cost in transmissions, all with the lead self-energies, each call at an
energy of its own, so that no route reuses the self-energies of the call before) and,
where kwant with MUMPS is importable, the channels over kwant's smatrix plus the singular
values and vectors of its t block, and the states over kwant's wave_function of both leads
(the scattering states on every site);
CPU time of this process, alternated, the best of --repeat; the eigen-transmissions are
checked against kwant's before timing.

``--quick`` runs fewer repetitions, leaves out nb = 400 and takes armchair ribbons of 60 and
120 a layer and a triangular strip of 60. BLAS runs on one thread unless OPENBLAS_NUM_THREADS
says otherwise.
"""
import os
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _timing import Table, best_cpu_times, kwant_with_mumps, parse_args  # noqa: E402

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
            ribbon_rows(args.quick, repeat)
        finally:
            os.chdir(here)


def ribbon_rows(quick, repeat):
    from ribbons import ENERGIES, device

    kwant, why = kwant_with_mumps()
    if kwant is None:
        print(f"kwant with MUMPS not importable ({why}): the kwant column is left out")
    cases = [("armchair", 60), ("armchair", 120), ("triangular", 60)] if quick else [
        ("armchair", 150), ("armchair", 300), ("zigzag", 300), ("square", 200), ("triangular", 200)]
    print(f"\n{'ribbon':<24} {'channels [s]':>13} {'T [s]':>9} {'channels / T':>13} {'states [s]':>11} "
          f"{'states / T':>11} {'kwant [s]':>10} {'channels / kwant':>17} {'kwant wf [s]':>13} "
          f"{'states / kwant wf':>18}", flush=True)
    for kind, width in cases:
        dev = device(kind, width, 20)
        tp = Transport(TBModel.from_device(dev), txt=None)
        ins = Transport_Inspector(tp)
        e = ENERGIES[kind][1]
        # every timed call at an energy of its own (1e-9 eV apart): no route finds the lead
        # self-energies of the energy before kept
        fresh = iter(e + 1e-9 * np.arange(1, 10**6))
        routes = [lambda: ins.get_left_channels(tp, next(fresh), 0, 0),
                  lambda: ins.calculate_transmission(tp, 0, 0, next(fresh)),
                  lambda: ins.central_scattering_states(tp, next(fresh), 0, 0)]
        if kwant:
            from wide_devices import kwant_system

            fsys = kwant_system(dev)

            def theirs(energy=None):
                t = kwant.smatrix(fsys, next(fresh) if energy is None else energy).submatrix(1, 0)
                return np.linalg.svd(t)

            t_n = ins.get_left_channels(tp, e, 0, 0)[0]
            sv = theirs(e)[1] ** 2
            gap = np.abs(t_n[:len(sv)] - sv).max()
            routes.append(theirs)

            def waves():
                psi = kwant.wave_function(fsys, next(fresh))
                return psi(0), psi(1)

            routes.append(waves)
        times = best_cpu_times(routes, repeat)
        line = (f"{kind} {width} x 20{'':<8} {times[0]:13.4f} {times[1]:9.4f} {times[0] / times[1]:13.2f} "
                f"{times[2]:11.4f} {times[2] / times[1]:11.2f}")
        if kwant:
            line += (f" {times[3]:10.4f} {times[0] / times[3]:17.2f} {times[4]:13.4f} {times[2] / times[4]:18.2f}"
                     f"   (T_n against kwant's: {gap:.1e})")
        print(line, flush=True)


if __name__ == "__main__":
    main()
