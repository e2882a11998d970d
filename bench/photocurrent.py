"""Lowest-order photocurrent of one spin, k-point and photon energy
(Vuzo.calculate_current_over_sk: every chain position's rows and columns of G^r, the
dark term and the two light terms) against a plain-numpy dense route of the same
formulas: a dense inverse per chain energy, dense G< and G>, the photon self-energies
M G M^H and M^H G M as dense products, and the sandwiches R Sigma R^H at the partners.
Both routes use the same chains and lead self-energies (evaluated beforehand, outside
the timing), and the bench checks that they agree. BLAS runs on one thread unless
OPENBLAS_NUM_THREADS says otherwise.

(a) a 100-orbital molecule between two leads of 10 layers x 10 orbitals (nb = 300),
    about 100 chain energies; (b) the photodiode model, 400 chain energies (100 with
    --quick, which runs (b) only).
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MPLBACKEND", "Agg")

import sys  # noqa: E402
from pathlib import Path  # noqa: E402
from types import SimpleNamespace  # noqa: E402

import numpy as np  # noqa: E402
from ase.units import Bohr, Hartree  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import models  # noqa: E402
from _timing import Table, parse_args  # noqa: E402

from kovra.mpi import serial_comm  # noqa: E402
from kovra.transport import photo_lowest as pl  # noqa: E402
from kovra.transport.layer_blocks import Tp_Sparse_PM  # noqa: E402


class _Quiet:
    def write(self, s):
        pass

    def start(self, name):
        pass

    def stop(self, name):
        pass

    def get_time(self, name):
        return 0.0


def calculator(device, **pvt):
    """What Vuzo reads of a transport calculator, for a device of the test models with
    momentum matrices P_a = i [H, X_a] of its orbitals on a line."""
    c = models.device_containers(device)
    pm = Tp_Sparse_PM(complex, 1, device.ll_index)
    x = (device.positions if device.positions is not None else models.line_positions(device)) / Bohr
    h = device.h / Hartree
    for a, flag in enumerate(("Px", "Py", "Pz")):
        pm.reset(0, np.ascontiguousarray(1j * h * (x[None, :, a] - x[:, None, a])), flag, init=True)
    quiet = _Quiet()
    return SimpleNamespace(hsd=c.hsd, lead_hsd=c.lead_hsd, lead_couple_hsd=c.lead_couple_hsd, PM=pm,
                           selfenergies=c.selfenergies, lead_fermi=[0.0, 0.0], bias=[0.0, 0.0], lead_pairs=[[0, 1]],
                           lead_num=2, nbmol=len(device.h), npk=1, my_npk=1, nspins=1, my_nspins=1,
                           kpt_comm=serial_comm, energy_comm=serial_comm, txt=quiet, text=lambda *a: None,
                           timer=quiet, pvt_kwargs=pvt)


def prepared(device, photon_ev, points):
    """A Vuzo with the chains and self-energies of one photon energy in place."""
    density = points / 2 / photon_ev  # zero bias: pairs, points / 2 of them
    v = pl.Vuzo(calculator(device, light_normalized_vector=[0, 0, 1], frequencies=[photon_ev],
                           energy_point_density=density))
    v.reset_selfenergies(0, 0)
    v.reset(v.frequencies[0])
    v.print_iter2 = lambda n: None
    return v


def dense_route(v):
    """The same currents by dense numpy linear algebra."""
    hsd = v.hsd
    h, s = hsd.H[0][0].recover(), hsd.S[0].recover()
    m = v.MP * sum(p[0].recover() * c for p, c in zip((v.PM.Px, v.PM.Py, v.PM.Pz), v.light_normalized_vector))
    mh = m.conj().T
    outer = [layers[-1] for layers in v.ll_index]
    pattern = np.zeros(h.shape, bool)
    for layers in v.ll_index:
        for a, b in zip(layers[:-1], layers[1:]):
            for x, y in ((a, a), (a, b), (b, a), (b, b)):
                pattern[np.ix_(x, y)] = True
    mu, w, n_ph = v.lead_fermi, v.frequency, v.photon_number
    occ = lambda x: 0.0 if x > 0 else 1.0  # noqa: E731
    cur = np.zeros(len(v.lead_pairs), complex)
    dark = np.zeros(len(v.lead_pairs))
    pos = 0
    for gi in v.my_energy_group_indices:
        chain = v.group_energies[gi]
        sig = [[b.mat for b in v.sigmas[pos + p]] for p in range(len(chain))]
        pos += len(chain)
        greens, gammas = [], []
        for e, sg in zip(chain, sig):
            a = e * Hartree * s - h
            for o, x in zip(outer, sg):
                a[np.ix_(o, o)] -= x
            greens.append(np.linalg.inv(a))
            gammas.append([1j * (x - x.conj().T) for x in sg])
        for j, e in enumerate(chain):
            g, gam = greens[j], gammas[j]
            f = [occ((e - x).real) for x in mu]
            gl = np.zeros_like(g)
            gg = np.zeros_like(g)
            for o, gm, fl in zip(outer, gam, f):
                col = g[:, o]
                k = col @ gm @ col.conj().T
                gl += fl * k
                gg += (1 - fl) * k
            gl[~pattern] = 0
            gg[~pattern] = 0
            sig_up = m @ gl @ mh * Hartree      # the upper partner takes absorption out of E
            sig_lo = mh @ gg @ m * Hartree      # the lower partner takes absorption into E
            for i, (l1, l2) in enumerate(v.lead_pairs):
                t = lambda x, l: np.trace(gam[l] @ x[np.ix_(outer[l], outer[l])])  # noqa: E731
                d = 0.5 * ((1 - f[l2]) * t(gl, l2) - (1 - f[l1]) * t(gl, l1) + f[l1] * t(gg, l1) - f[l2] * t(gg, l2))
                dark[i] += v.group_weights0[gi][j] * d.real
                c = 0
                for p, sg_, sign in ((j - 1, sig_lo, -1), (j + 1, sig_up, 1)):
                    if not 0 <= p < len(chain):
                        continue
                    fp = [occ((e + sign * w - x).real) for x in mu]
                    tr = [np.trace(gammas[p][l] @ greens[p][outer[l], :] @ sg_ @ greens[p][outer[l], :].conj().T)
                          for l in (l1, l2)]
                    c += 0.5 * n_ph * ((tr[0] * fp[l1] - tr[1] * fp[l2]) if sign < 0
                                       else (tr[1] * (1 - fp[l2]) - tr[0] * (1 - fp[l1])))
                cur[i] += v.group_weights0[gi][j] * d.real + v.group_weights1[gi][j] * c
    return cur * Hartree, dark * Hartree


def main():
    args = parse_args(__doc__.splitlines()[0])
    cases = []
    if not args.quick:
        cases.append(("(a) nb = 300, 100 chain energies", models.large_molecule_device(100, 10, 10), 0.5, 100, 1))
    cases.append((f"(b) photodiode, {100 if args.quick else 400} chain energies", models.photodiode(), 0.6,
                  100 if args.quick else 400, None))
    table = Table("numpy dense", repeat=args.repeat or 5)
    for name, device, photon_ev, points, repeat in cases:
        v = prepared(device, photon_ev, points)
        ours = v.calculate_current_over_sk(0, 0)
        ref = dense_route(v)
        scale = np.abs(ref[0]).max() + np.abs(ref[1]).max()
        err = max(np.abs(ours[0] - ref[0]).max(), np.abs(ours[1] - ref[1]).max()) / scale
        print(f"{name}: {len(v.my_energies)} chain energies, nb = {v.nbscat}, largest difference {err:.1e} "
              "(relative)", flush=True)
        if err > 1e-8:
            raise SystemExit(f"{name}: the routes disagree ({err:.2e})")
        table.compare(name, lambda: v.calculate_current_over_sk(0, 0), lambda: dense_route(v), repeat=repeat)


if __name__ == "__main__":
    main()
