"""Per plot energy: the analysis object's calculate_transmission + calculate_dos against
ASE's TransportCalculator (transmission and DOS at that energy) and against a dense
numpy route (the same lead self-energies, a dense inverse of zS - H - Sigma, the Caroli
trace and -Im diag(G S) / pi).

Devices (a molecule between two non-orthogonal multi-orbital leads, ``layers`` principal
layers of each lead in the device), held by the model transport calculator:

    2 x 20 layers of 50 orbitals around a 50-orbital molecule   (2050 basis functions)
    2 x 10 layers of 30 orbitals around a 30-orbital molecule   (630)
    2 x 10 layers of 4 orbitals around a 4-orbital molecule     (84)

``--quick`` runs smaller devices. BLAS runs on one thread unless OPENBLAS_NUM_THREADS
says otherwise. The ratio is the reference's time per energy over ours.
"""
import os
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _timing import best_time, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402

from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.inspector import Transport_Inspector  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402


def dense_route(dev, tp, z):
    """T and the per-orbital DOS from a dense inverse of the assembled device."""
    sigma = models.calculator_sigmas(tp, z)
    outer = [dev.layer_index(i, dev.n_layers) for i in range(2)]
    g = models.dense_green(dev, z, sigma)
    g01 = g[np.ix_(outer[0], outer[1])]
    gam = [1j * (x - x.conj().T) for x in sigma]
    t = np.trace(gam[0] @ g01 @ gam[1] @ g01.conj().T).real
    return t, -np.einsum("ij,ji->i", g, dev.s).imag / np.pi


def run_case(dev, repeat):
    tp = Transport(TBModel.from_device(dev), txt=None, kt=0.1)
    ins = Transport_Inspector(tp)
    # An energy where the device transmits (the cost does not depend on it).
    probe = range(len(ins.my_energies) // 4, 3 * len(ins.my_energies) // 4, 10)
    n = max(probe, key=lambda m: ins.calculate_transmission(tp, 0, 0, ins.my_energies[m])[0])
    z, nid = ins.my_energies[n], ins.my_nids[n]
    eta = tp.contour.plot_eta

    def ours():
        return ins.calculate_transmission(tp, 0, 0, z, nid)[0], ins.calculate_dos(tp, 0, 0, z, nid)

    calc = models.ase_transport_calculator(dev, [z.real], eta, dos=True)

    def ase():
        # One energy from scratch: no self-energy kept from the previous call.
        calc.uptodate = False
        for se in getattr(calc, "selfenergies", []):
            se.energy = None
        return calc.get_transmission()[0], calc.get_dos()[0]

    def dense():
        return dense_route(dev, tp, z)

    t, dos = ours()
    t_ase, dos_ase = ase()
    t_dense, dos_dense = dense()
    print(f"{dev.name} ({len(dev.h)} basis functions) at E = {z.real:.3f} eV: |T - T_ASE| = {abs(t - t_ase):.1e}, "
          f"|T - T_dense| = {abs(t - t_dense):.1e}, |DOS - DOS_ASE| = {abs(dos.sum() - dos_ase):.1e}, "
          f"max |dos - dos_dense| = {np.abs(dos - dos_dense).max():.1e}", flush=True)
    times = [best_time(f, repeat) for f in (ours, ase, dense)]
    print(f"  per energy: ours {times[0]:.4g} s, ASE {times[1]:.4g} s, dense numpy {times[2]:.4g} s; "
          f"ratio ASE/ours {times[1] / times[0]:.1f}, dense/ours {times[2] / times[0]:.1f}", flush=True)
    return times


def main():
    args = parse_args(__doc__)
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; time per plot energy of "
          f"calculate_transmission + calculate_dos; ratio = reference / ours")
    cases = [(50, 50, 20), (30, 30, 10), (4, 4, 10)] if not args.quick else [(20, 20, 6), (12, 12, 4), (4, 4, 10)]
    # Set-up makes analysis_data/ in the working directory.
    os.chdir(tempfile.mkdtemp(prefix="kovra-bench-inspector-"))
    rows = []
    for c in cases:
        dev = models.large_molecule_device(*c)
        repeat = args.repeat or (1 if len(dev.h) > 1000 else 3 if len(dev.h) > 300 else 20)
        rows.append((dev.name, len(dev.h), run_case(dev, repeat)))
    print(f"\n{'device':<22} {'basis':>6} {'ours [s]':>10} {'ASE [s]':>10} {'dense [s]':>10} "
          f"{'ASE/ours':>9} {'dense/ours':>11}")
    for name, nb, (o, a, d) in rows:
        print(f"{name:<22} {nb:>6} {o:10.4g} {a:10.4g} {d:10.4g} {a / o:9.1f} {d / o:11.1f}")


if __name__ == "__main__":
    main()
