"""Per energy: central_scattering_states (lead modes at E and E + 1e-8, the matching
system and one least-squares solve) against a plain numpy/scipy implementation of the
same algorithm written here: dense H - E S of the extended device, scipy.linalg.eig on
each lead's 2nb pencil (twice per lead), the tools' eig_states_norm for groups of equal
wave vector, the matching matrices by fancy indexing and numpy.linalg.lstsq.

Devices (the model transport calculator; a random non-orthogonal molecule between two
random non-orthogonal leads, two principal layers of each lead in the device):

    leads of  8 orbitals per principal layer around a 60-orbital molecule
    leads of 40 orbitals per principal layer around a 60-orbital molecule

``--quick`` runs fewer repetitions. BLAS runs on one thread unless OPENBLAS_NUM_THREADS
says otherwise. The ratio is the reference's time per energy over ours. kwant's smatrix
on the orthogonal variant of each device is printed when kwant is installed.
"""
import os
import sys
import tempfile
import warnings
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.linalg as sla  # noqa: E402

from _timing import Table, best_time, parse_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402

from kovra.transport.calculator import Transport  # noqa: E402
from kovra.transport.inspector import Transport_Inspector  # noqa: E402
from kovra.transport.tbmodel import TBModel  # noqa: E402
from kovra.transport.tools import eig_states_norm  # noqa: E402

MIN_ERR = 1e-8


def reference_modes(tp, e, l):
    """Propagating modes of lead l at e - bias: the pencil by scipy.linalg.eig."""
    e = e - tp.bias[l]
    h00 = tp.lead_hsd[l].H[0][0].recover()
    s00 = tp.lead_hsd[l].S[0].recover()
    h01 = tp.lead_couple_hsd[l].H[0][0].recover()
    s01 = tp.lead_couple_hsd[l].S[0].recover()
    a00, a01 = h00 - e * s00, h01 - e * s01
    nb = len(a00)
    A = np.zeros((2 * nb, 2 * nb), a00.dtype)
    B = np.zeros((2 * nb, 2 * nb), a00.dtype)
    A[:nb, nb:] = np.eye(nb)
    A[nb:, :nb] = a01.conj().T
    A[nb:, nb:] = a00
    B[:nb, :nb] = np.eye(nb)
    B[nb:, nb:] = -a01
    d, v = sla.eig(A, B)
    order = np.argsort(np.abs(d))
    d, v = d[order], v[:, order]
    keep = np.abs(d) >= 0
    d, v = d[keep], v[:, keep]
    cut = int(np.sum(np.abs(d) > 100))
    d, v = d[cut:len(d) - cut], v[:, cut:len(d) - cut]
    k = np.log(d) * -1j / 2 / np.pi
    vk = v[:nb]
    pro = np.flatnonzero(np.abs(k.imag) < MIN_ERR)
    srt = np.argsort(k[pro].real)
    k, vk = k[pro][srt].real + 0j, vk[:, pro][:, srt]
    j = 0
    while j < len(k):
        same = np.flatnonzero(np.abs(k.real - k[j].real) < MIN_ERR)
        p = np.exp(2j * np.pi * k[j])
        sk = s00 + p * s01 + np.conj(p) * s01.conj().T
        vk[:, same] = eig_states_norm(vk[:, same], sk)
        j += len(same)
    return k, vk, a00, a01


def reference(tp, e):
    """The scattering amplitudes t[j][i] by the plain route."""
    bc = tp.inner_mol_index
    nc = len(bc)
    molhes = tp.hsd.H[0][0].recover(True) - tp.hsd.S[0].recover(True) * e
    out, inc, blocks = [], [], []
    for i in range(tp.lead_num):
        k, vk, a00, a01 = reference_modes(tp, e, i)
        k2 = reference_modes(tp, e + 1e-8, i)[0]
        v = 1e-8 / (k2 - k) / 2 / np.pi
        left = np.flatnonzero(v.real < 0)[::-1]
        right = np.flatnonzero(v.real > 0)
        out.append((vk[:, right], np.exp(2j * np.pi * k[right]), v[right]))
        inc.append((vk[:, left], np.exp(2j * np.pi * k[left]), v[left]))
        blocks.append((a00, a01, tp.lead_layer_index[i][-1]))
    nt = [o[0].shape[1] for o in out]
    ni = [x[0].shape[1] for x in inc]
    nbl = [len(b[2]) for b in blocks]
    A = np.zeros((len(molhes), nc + sum(nt)), complex)
    B = np.zeros((len(molhes), sum(ni)), complex)
    A[:nc, :nc] = molhes[np.ix_(bc, bc)]
    r0, c0, b0 = nc, nc, 0
    for i, (a00, a01, bl) in enumerate(blocks):
        hcl = molhes[np.ix_(bc, bl)]
        vt, lt, _ = out[i]
        vr, lr, _ = inc[i]
        A[r0:r0 + nbl[i], :nc] = molhes[np.ix_(bl, bc)]
        A[r0:r0 + nbl[i], c0:c0 + nt[i]] = a00 @ vt + (a01 @ vt) * lt
        A[:nc, c0:c0 + nt[i]] = hcl @ vt
        B[:nc, b0:b0 + ni[i]] = -hcl @ vr
        B[r0:r0 + nbl[i], b0:b0 + ni[i]] = -(a00 @ vr) - (a01 @ vr) * lr
        r0, c0, b0 = r0 + nbl[i], c0 + nt[i], b0 + ni[i]
    x = np.linalg.lstsq(A, B, rcond=np.finfo(float).eps)[0]
    t = [[None] * tp.lead_num for _ in range(tp.lead_num)]
    b0 = 0
    for i in range(tp.lead_num):
        c0 = nc
        for j in range(tp.lead_num):
            blk = x[c0:c0 + nt[j], b0:b0 + ni[i]]
            t[j][i] = blk * np.sqrt(np.abs(out[j][2][:, None] / inc[i][2][None, :]))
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
    lat = kwant.lattice.general([(1.0,)], norbs=None)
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


def main():
    args = parse_args(__doc__.splitlines()[0])
    repeat = args.repeat or (3 if args.quick else 7)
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
                    warnings.simplefilter("ignore", RuntimeWarning)  # evanescent modes: an inexact match
                    ours = ins.central_scattering_states(tp, e, 0, 0)
                    ref = reference(tp, e)
                    diff = max(abs(np.sum(np.abs(ours[0][j][i]) ** 2) - np.sum(np.abs(ref[j][i]) ** 2))
                               for i in range(2) for j in range(2))
                    print(f"{dev.name} ({len(dev.h)} basis functions, {len(ours[2][0])} outgoing modes per lead) "
                          f"at E = {e} eV: largest |sum |t|^2 - reference| = {diff:.1e}", flush=True)
                    table.compare(f"leads of {n_lead}, molecule of 60", lambda: ins.central_scattering_states(tp, e, 0, 0),
                                  lambda: reference(tp, e))
                t_kwant = kwant_time(dev, e, repeat)
                if t_kwant is not None:
                    print(f"  kwant.smatrix on the orthogonal variant: {t_kwant:.4g} s", flush=True)
        finally:
            os.chdir(here)


if __name__ == "__main__":
    main()
