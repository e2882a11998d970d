"""The analysis at one energy against the transmission and against kwant, and the
contour's spectrum search against one dense eigensolve.

Device: a disordered square strip 40 sites wide and 51 columns long (tests/models
`strip_device`, the outermost column at each end clean) given as one central block
(`one_central_block`), which the container lays out into layers itself; 2040 orbitals.
Per energy (at the calculator's plot energies, 1e-4 eV above the axis), with the model
calculator and its analysis object: the transmission
(calculate_transmission), the density of states (calculate_dos) and the eigen-channels
from lead 0 into lead 1 (get_left_channels); at the real energies themselves the
eigen-channels of every lead pair's scattering amplitudes
(calculate_eigen_transport_channel, from the scattering states of every incoming mode).
Printed: each one's time over T's, and against kwant with MUMPS on the same device site
by site (its `ldos` for the DOS, its scattering matrix for T and the channels); kwant's
rows are skipped when it is not importable. Checked in the same run, 1e-9 eV above the
axis: the DOS against kwant's LDOS and both sets of eigen-transmissions against the
singular values of kwant's t.

Spectrum search: the lowest and highest level of a 3348-orbital disordered ring
(`ring_device`) as the contour's start finds them (Lanczos iterations on the sparse
matrices) against one dense generalized eigensolve (scipy.linalg.eigh).

``--quick``: a strip of 15 columns, a smaller ring. BLAS on one thread unless
OPENBLAS_NUM_THREADS says otherwise; best of the repeats.
"""
import os
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _timing import Table, best_time, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402

from kovra.transport._density import extreme_levels  # noqa: E402
from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.inspector import Transport_Inspector  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402

ETA = 1e-9  # the checks against kwant at real energies: T differs by some 100 x the broadening


def dense_copy(dev):
    dev.h, dev.s = dev.h.toarray(), dev.s.toarray()
    return dev


def main():
    args = parse_args(__doc__.splitlines()[0])
    repeat = args.repeat or (2 if args.quick else 5)
    half = 7 if args.quick else 25
    strip = models.strip_device(40, half, "square", sparse=True, clean_ends=1)
    dev = dense_copy(models.one_central_block(strip))
    energies = [0.31, -1.17]
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}; strip 40 x {2 * half + 1} "
          f"({len(dev.h)} orbitals) as one central block; times per energy, best of {repeat}", flush=True)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)  # the analysis object makes analysis_data/ in the working directory
        try:
            tp = Transport(TBModel.from_device(dev), txt=None)
            ins = Transport_Inspector(tp)
            layers = tp._layers
            print(f"central region laid out by the calculator into {len(layers)} layers", flush=True)

            eta = tp.contour.plot_eta  # timed at the energies the collectors take

            def per_energy(f):
                return lambda: [f(e + 1j * eta) for e in energies]

            transmission = per_energy(lambda z: ins.calculate_transmission(tp, 0, 0, z))
            dos = per_energy(lambda z: ins.calculate_dos(tp, 0, 0, z))
            channels = per_energy(lambda z: ins.get_left_channels(tp, z, 0, 0))

            def eigen_channels():
                return [ins.calculate_eigen_transport_channel(tp, 0, 0, e) for e in energies]

            t_time = best_time(transmission, repeat)
            table = Table("T", repeat=repeat)
            table.compare("DOS (ratio: T / DOS)", dos, transmission)
            table.compare("eigen-channels (ratio: T / channels)", channels, transmission)
            table.compare("eigen-channels of t (T / channels)", eigen_channels, transmission)
            try:
                import kwant
                from kwant.solvers import mumps  # noqa: F401
            except Exception as exc:
                print(f"kwant with MUMPS skipped: {type(exc).__name__}: {exc}")
                kwant = None
            if kwant is not None:
                sys.path.insert(0, str(Path(__file__).resolve().parent))
                from wide_devices import kwant_system

                fsys = kwant_system(strip)
                for e in energies:
                    ldos = kwant.ldos(fsys, e)
                    ours = ins.calculate_dos(tp, 0, 0, e + 1j * ETA)
                    t = kwant.smatrix(fsys, e).submatrix(1, 0)
                    sv = np.sort(np.linalg.svd(t, compute_uv=False) ** 2)[::-1]
                    t_n = ins.get_left_channels(tp, e + 1j * ETA, 0, 0)[0]
                    w = np.sort(ins.calculate_eigen_transport_channel(tp, 0, 0, e)[0][1][0].real)[::-1]
                    print(f"E = {e} eV: max |DOS - kwant's LDOS| {np.abs(ours - ldos).max():.1e} "
                          f"(largest {ldos.max():.3g}); {len(sv)} open channels, max |T_n - kwant's| "
                          f"{np.abs(t_n[:len(sv)] - sv).max():.1e}, T_n beyond them {t_n[len(sv):].max():.1e}; "
                          f"eigen-channels of t: {len(w)}, max |T_n - kwant's| {np.abs(w - sv).max():.1e}",
                          flush=True)
                kw = Table("kwant+MUMPS", repeat=repeat)
                kw.compare("T (kwant smatrix)", transmission,
                           lambda: [kwant.smatrix(fsys, e).transmission(1, 0) for e in energies])
                kw.compare("DOS (kwant ldos)", dos, lambda: [kwant.ldos(fsys, e) for e in energies])
                kw.compare("eigen-channels (kwant smatrix)", channels,
                           lambda: [np.linalg.svd(kwant.smatrix(fsys, e).submatrix(1, 0), compute_uv=False)
                                    for e in energies])
                kw.compare("eigen-channels of t (kwant smatrix)", eigen_channels,
                           lambda: [np.linalg.eigh(smat.conj().T @ smat) for e in energies
                                    for smat in [kwant.smatrix(fsys, e).data]])
            print(f"T per energy: {t_time / len(energies) * 1e3:.2f} ms", flush=True)
        finally:
            os.chdir(here)
    import scipy.linalg as sla

    ring = models.ring_device(*((20, 39, (8, 9)) if args.quick else ()))
    h, s = ring.h.toarray(), ring.s.toarray()
    ours = extreme_levels(h, s)
    dense = sla.eigh(h, s, eigvals_only=True)
    print(f"{ring.name} ({len(h)} orbitals): ends {ours[0]:.12f}, {ours[1]:.12f} eV; dense eigensolve's differ by "
          f"{abs(ours[0] - dense[0]):.1e}, {abs(ours[1] - dense[-1]):.1e}", flush=True)
    Table("dense eigh", repeat=1 if not args.quick else 2).compare(
        "spectrum search (ends of the ring)", lambda: extreme_levels(h, s),
        lambda: sla.eigh(h, s, eigvals_only=True))


if __name__ == "__main__":
    main()
