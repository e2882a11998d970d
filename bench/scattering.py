"""Lead modes and scattering states: ours against kwant's lead modes and against a plain
numpy/scipy implementation of the same match.

First table, the modes of one lead with their velocities (lead_scattering_states: the
ordered Schur form of the transfer matrix, eigenvectors of the propagating modes only,
velocities from their flux) against kwant.physics.modes on the same blocks (its Schur
form, eigenvectors of the propagating modes and the basis of the decaying ones), when
kwant is importable: the square lattice strip of tests/models (`strip_lead`, many
propagating modes) and a dense random lead (`random_lead`, orthogonal, few), 50, 100
and 200 orbitals per principal layer, at E = 0.3 eV.

Second table, per energy: central_scattering_states (every lead's modes with their
decaying basis, the match solved from the device's Green's function at the leads'
outermost layers) against the dense algorithm in numpy/scipy written here: dense H - E S of the extended device, each lead's
transfer matrix ordered by scipy.linalg.schur (decaying basis) and diagonalised by
scipy.linalg.eig (propagating vectors), velocities from the flux form within groups of
one Bloch factor, the matching matrices by fancy indexing and numpy.linalg.lstsq.
Devices (the model transport calculator; a random non-orthogonal molecule between two
random non-orthogonal leads, two principal layers of each lead in the device):

    leads of  8 orbitals per principal layer around a 60-orbital molecule
    leads of 40 orbitals per principal layer around a 60-orbital molecule

kwant's smatrix on the orthogonal variant of each device is printed when kwant is
installed. ``--quick`` runs fewer repetitions and widths. BLAS runs on one thread unless
OPENBLAS_NUM_THREADS says otherwise. A ratio is the reference's time over ours.
"""
import os
import sys
import tempfile
import warnings
from pathlib import Path
from types import SimpleNamespace

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.linalg as sla  # noqa: E402

from _timing import Table, best_time, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402

from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.inspector import Transport_Inspector  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402

TOL = 2 * np.pi * 1e-8  # |ln|lambda|| of a propagating mode


def reference_modes(tp, e, l):
    """Lead l at e - bias: (outgoing propagating and decaying solutions on layers 0 and 1,
    incoming ones, their velocities), by scipy."""
    e = e - tp.bias[l]
    h00 = tp.lead_hsd[l].H[0][0].recover()
    s00 = tp.lead_hsd[l].S[0].recover()
    h01 = tp.lead_couple_hsd[l].H[0][0].recover()
    s01 = tp.lead_couple_hsd[l].S[0].recover()
    a00, a01, a10 = h00 - e * s00, h01 - e * s01, (h01 - np.conj(e) * s01).conj().T
    nb = len(a00)
    # (psi_j; psi_j+1) -> (psi_j-1; psi_j): eigenvalues 1/lambda, the decaying modes outside
    m = np.block([[-np.linalg.solve(a10, a00), -np.linalg.solve(a10, a01)], [np.eye(nb), np.zeros((nb, nb))]])
    _, z, n_dec = sla.schur(m, output="complex", sort=lambda x: np.log(abs(x)) > TOL)
    mu, vec = sla.eig(m)
    prop = np.flatnonzero(np.abs(np.log(np.abs(mu))) < TOL)
    lam, vec = 1 / mu[prop], vec[:, prop]
    k = np.angle(lam) / (2 * np.pi)
    order = np.argsort(k)
    k, lam, vec = k[order], lam[order], vec[:, order]
    vel = np.empty(len(k))
    start = 0
    while start < len(k):  # groups of one Bloch factor: orthonormal in S(k), flux diagonal
        stop = start + 1
        while stop < len(k) and k[stop] - k[start] < 1e-8:
            stop += 1
        x0, x1 = vec[:nb, start:stop], vec[nb:, start:stop]
        flux = 1j * (x0.conj().T @ a01 @ x1 - x1.conj().T @ a10 @ x0)
        gram = x0.conj().T @ s00 @ x0 + x0.conj().T @ s01 @ x1 + x1.conj().T @ s01.conj().T @ x0
        w, rot = sla.eigh((flux + flux.conj().T) / 2, (gram + gram.conj().T) / 2)
        vec[:, start:stop] = vec[:, start:stop] @ rot
        vel[start:stop] = w
        start = stop
    out, inc = np.flatnonzero(vel > 0), np.flatnonzero(vel < 0)[::-1]
    outgoing = np.c_[vec[:, out], z[:, :n_dec]]
    return (outgoing[:nb], outgoing[nb:], vel[out]), (vec[:nb, inc], vec[nb:, inc], vel[inc]), a00, a01


def reference(tp, e):
    """The scattering amplitudes t[j][i] by the plain route."""
    bc = tp.inner_mol_index
    nc = len(bc)
    molhes = tp.hsd.H[0][0].recover(True) - tp.hsd.S[0].recover(True) * e
    out, inc, blocks = [], [], []
    for i in range(tp.lead_num):
        o, n, a00, a01 = reference_modes(tp, e, i)
        out.append(o)
        inc.append(n)
        blocks.append((a00, a01, tp.lead_layer_index[i][-1]))
    nt = [o[0].shape[1] for o in out]
    ni = [x[0].shape[1] for x in inc]
    nbl = [len(b[2]) for b in blocks]
    A = np.zeros((nc + sum(nbl), nc + sum(nt)), complex)
    B = np.zeros((nc + sum(nbl), sum(ni)), complex)
    A[:nc, :nc] = molhes[np.ix_(bc, bc)]
    r0, c0, b0 = nc, nc, 0
    for i, (a00, a01, bl) in enumerate(blocks):
        hcl = molhes[np.ix_(bc, bl)]
        o0, o1, _ = out[i]
        i0, i1, _ = inc[i]
        A[r0:r0 + nbl[i], :nc] = molhes[np.ix_(bl, bc)]
        A[r0:r0 + nbl[i], c0:c0 + nt[i]] = a00 @ o0 + a01 @ o1
        A[:nc, c0:c0 + nt[i]] = hcl @ o0
        B[:nc, b0:b0 + ni[i]] = -hcl @ i0
        B[r0:r0 + nbl[i], b0:b0 + ni[i]] = -(a00 @ i0) - a01 @ i1
        r0, c0, b0 = r0 + nbl[i], c0 + nt[i], b0 + ni[i]
    x = np.linalg.lstsq(A, B, rcond=np.finfo(float).eps)[0]
    t = [[None] * tp.lead_num for _ in range(tp.lead_num)]
    b0 = 0
    for i in range(tp.lead_num):
        c0 = nc
        for j in range(tp.lead_num):
            vt = out[j][2]
            blk = x[c0:c0 + len(vt), b0:b0 + ni[i]]
            t[j][i] = blk * np.sqrt(np.abs(vt[:, None] / inc[i][2][None, :]))
            c0 += nt[j]
        b0 += ni[i]
    return t


def kwant_time(dev, e, repeat):
    try:
        import kwant
    except ImportError:
        return None
    n_l = dev.leads[0].size
    syst = kwant.Builder()
    # The whole device as one site with many orbitals would hide kwant's own work; the
    # orthogonal variant: the molecule as one cell, the leads as translation-invariant chains.
    lat = kwant.lattice.chain(norbs=n_l)
    mol = kwant.lattice.chain(norbs=len(dev.central_index), name="m")
    syst[mol(0)] = dev.h_central
    syst[lat(1)] = dev.leads[1].h00
    syst[lat(-1)] = dev.leads[0].h00
    syst[mol(0), lat(-1)] = dev.h_couple[0]
    syst[mol(0), lat(1)] = dev.h_couple[1]
    for i, (sym, x) in enumerate(((kwant.TranslationalSymmetry((-1,)), -1), (kwant.TranslationalSymmetry((1,)), 1))):
        ld = kwant.Builder(sym)
        ld[lat(x)] = dev.leads[i].h00
        ld[lat(x + (1 if x > 0 else -1)), lat(x)] = dev.leads[i].h01.conj().T
        syst.attach_lead(ld)
    fsyst = syst.finalized()
    return best_time(lambda: kwant.smatrix(fsyst, e), repeat)


def lead_modes_table(widths, repeat):
    try:
        import kwant
    except ImportError:
        print("kwant is not importable: no lead-mode table", flush=True)
        return
    ins = Transport_Inspector.__new__(Transport_Inspector)  # the lead methods need no set-up
    table = Table("kwant.physics.modes", repeat=repeat)
    e = 0.3
    for width in widths:
        for label, lead in (("square strip", models.strip_lead(width)),
                            ("dense random lead", models.random_lead(width, overlap=False, seed=5))):
            on, couple = models.lead_slots(lead)
            tp = SimpleNamespace(lead_hsd=[on], lead_couple_hsd=[couple], bias=[0.0])
            n_modes = len(ins.lead_scattering_states(tp, e, 0, 0, 0)[0])
            table.compare(f"{label} of {width} ({n_modes} modes)", lambda: ins.lead_scattering_states(tp, e, 0, 0, 0),
                          lambda: kwant.physics.modes(lead.h00 - e * lead.s00, lead.h01.conj().T))


def main():
    args = parse_args(__doc__.splitlines()[0])
    repeat = args.repeat or (3 if args.quick else 7)
    lead_modes_table((50, 100) if args.quick else (50, 100, 200), repeat)
    print(flush=True)
    table = Table("numpy/scipy", repeat=repeat)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)  # the analysis object makes analysis_data/ in the working directory
        try:
            for n_lead in (8, 40):
                dev = models.large_molecule_device(60, n_lead, 2)
                tp = Transport(TBModel.from_device(dev), txt=None)
                ins = Transport_Inspector(tp)
                e = 0.1
                with warnings.catch_warnings():
                    warnings.simplefilter("error", RuntimeWarning)  # the match is exact
                    ours = ins.central_scattering_states(tp, e, 0, 0)
                ref = reference(tp, e)
                diff = max(np.abs(np.abs(ours[0][j][i]) ** 2 - np.abs(ref[j][i]) ** 2).max(initial=0)
                           for i in range(2) for j in range(2))
                print(f"{dev.name} ({len(dev.h)} basis functions, {len(ours[2][0])} outgoing modes per lead) "
                      f"at E = {e} eV: largest ||t|^2 - reference| = {diff:.1e}", flush=True)
                table.compare(f"leads of {n_lead}, molecule of 60", lambda: ins.central_scattering_states(tp, e, 0, 0),
                              lambda: reference(tp, e))
                t_kwant = kwant_time(dev, e, repeat)
                if t_kwant is not None:
                    print(f"  kwant.smatrix on the orthogonal variant: {t_kwant:.4g} s", flush=True)
        finally:
            os.chdir(here)


if __name__ == "__main__":
    main()
