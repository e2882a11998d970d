"""Transport channels: calculate_eigen_transport_channel, get_left_channels, cal_sstates.

References: the analysis core's and a dense numpy Caroli transmission, the singular
values of Gamma_R^1/2 G_RL Gamma_L^1/2 from a dense inverse, ASE's TransportCalculator
on the same matrices, the scattering amplitudes themselves, and the match of the leads'
modes to the central region as one dense least-squares solve.
"""
import numpy as np
import pytest
import scipy.linalg as sla

import models
from models import analysis
from kovra.transport import inspector
from kovra.transport.inspector import Transport_Inspector

ETA = 1e-9  # imaginary part of the energies where the scattering solve is compared
ETA_ASE = 1e-5  # ASE's broadening, and ours beside it


pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def dense_channels(device, tp, z):
    """Squared singular values of Gamma_R^1/2 G_RL Gamma_L^1/2 (descending) and the
    Caroli transmission, from a dense inverse with the calculator's self-energies."""
    sig = models.calculator_sigmas(tp, z)
    outer = [device.layer_index(i, device.n_layers) for i in range(len(device.leads))]
    g = models.dense_green(device, z, sig)[np.ix_(outer[1], outer[0])]
    roots = []
    for x in sig[:2]:
        w, u = np.linalg.eigh(1j * (x - x.conj().T))
        roots.append(u @ np.diag(np.sqrt(np.clip(w, 0, None))) @ u.conj().T)
    sv = np.linalg.svd(roots[1] @ g @ roots[0], compute_uv=False) ** 2
    gam = [r @ r for r in roots]
    return np.sort(sv)[::-1], np.trace(gam[1] @ g @ gam[0] @ g.conj().T).real


ROUTES = [
    ("uniform chain", models.uniform_chain, [-1.5, 0.3, 1.9]),
    ("two decoupled chains", lambda: models.multichannel_device((0.0, 0.2), (-1.0, -0.8)), [-1.0, 0.3, 1.1]),
    ("ladder", models.ladder_device, [-1.4, -0.2, 0.9]),
    ("overlap chain", models.nonorthogonal_chain, [-0.5, 0.2, 1.3]),
]


@pytest.mark.parametrize("name, make, energies", ROUTES, ids=[r[0] for r in ROUTES])
def test_four_routes_to_one_transmission(name, make, energies):
    device = make()
    tp, ins = analysis(device)
    for e in energies:
        z = e + 1j * ETA
        caroli = ins.calculate_transmission(tp, 0, 0, z)[0]
        t_n, v_in = ins.get_left_channels(tp, z, 0, 0)
        sv, dense = dense_channels(device, tp, z)
        assert caroli == pytest.approx(dense, abs=1e-8)
        assert t_n.sum() == pytest.approx(caroli, abs=1e-8)
        weights, velocities, vectors = ins.calculate_eigen_transport_channel(tp, 0, 0, e)
        t, vc, k, vl = ins.central_scattering_states(tp, e, 0, 0)
        assert np.sum(weights[1][0]).real == pytest.approx(caroli, abs=1e-6)
        assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(caroli, abs=1e-6)
        # the channels themselves: those of the dense route, padded with zeros
        assert t_n.shape == (len(device.h),) and t_n.dtype == np.float64 and np.all(np.diff(t_n) <= 0)
        np.testing.assert_allclose(t_n[:len(sv)], sv, atol=1e-8)
        np.testing.assert_allclose(t_n[len(sv):], 0, atol=1e-12)


@pytest.mark.parametrize("make, e", [(models.molecule_device, -1.0), (models.three_lead_device, -1.6),
                                     (lambda: models.multichannel_device((0.0, 0.0), (-1.0, -1.0)), 0.4)])
def test_eigen_transmissions_are_the_dense_singular_values(make, e):
    # evanescent modes, a third (absorbing) lead and degenerate channels: the Green's
    # function route does not care
    device = make()
    tp, ins = analysis(device)
    z = e + 1j * ETA
    t_n, v_in = ins.get_left_channels(tp, z, 0, 0)
    sv, caroli = dense_channels(device, tp, z)
    assert sv.max() > 1e-3
    np.testing.assert_allclose(t_n[:len(sv)], sv, atol=1e-8)
    np.testing.assert_allclose(t_n[len(sv):], 0, atol=1e-12)
    if len(device.leads) == 2:
        assert t_n.sum() == pytest.approx(caroli, abs=1e-8)


def test_degenerate_chains_give_two_unit_channels():
    tp, ins = analysis(models.multichannel_device((0.0, 0.0), (-1.0, -1.0)))
    t_n, v_in = ins.get_left_channels(tp, 0.4 + 1e-9j, 0, 0)
    np.testing.assert_allclose(t_n[:2], 1, atol=1e-8)
    assert np.all(t_n[2:] <= 1e-8)


def loewdin_channels(device, tp, z):
    """The eigen-channels from lead 0 into lead 1 by the dense algorithm: the whole
    inverse G, the transmission matrix in the Loewdin-orthogonalised basis (S^1/2 of the
    whole overlap), Hermitian solvers throughout. (T_n descending, v_in nb x nb.)"""
    sig = models.calculator_sigmas(tp, z)
    g = models.dense_green(device, z, sig)
    nb = len(g)
    s = np.asarray(device.s.toarray() if hasattr(device.s, "toarray") else device.s, complex)
    gam = []
    for i in range(2):
        x = np.zeros((nb, nb), complex)
        outer = device.layer_index(i, device.n_layers)
        x[np.ix_(outer, outer)] = 1j * (sig[i] - sig[i].conj().T)
        gam.append(x)
    w, u = np.linalg.eigh(s)
    s_half, s_ihalf = (u * np.sqrt(w)) @ u.conj().T, (u / np.sqrt(w)) @ u.conj().T
    lam, u_l = np.linalg.eigh(s_half @ g @ gam[0] @ g.conj().T @ s_half)
    ut = u_l * np.sqrt(np.clip(lam, 0, None) / (2 * np.pi))
    tau, c = np.linalg.eigh(2 * np.pi * ut.conj().T @ s_ihalf @ gam[1] @ s_ihalf @ ut)
    order = np.argsort(-np.abs(tau), kind="stable")
    return np.abs(tau)[order], s_ihalf @ ut @ c[:, order]


@pytest.mark.parametrize("make, e", [
    (models.nonorthogonal_chain, 0.2),
    (lambda: models.molecule_device(n_lead=3, seed=4), -0.6),
    (lambda: models.multichannel_device((0.0, 0.0), (-1.0, -1.0)), 0.4),  # two equal channels
    (models.overlapping_strip, 0.7),  # laid out by the container, with overlap
    (lambda: models.one_central_block(models.strip_device(4, 9, clean_ends=1)), -0.9),
    (lambda: models.periodic_device("armchair", models.armchair_lead(12), 3, clean_ends=1), -1.1877),
    (lambda: models.periodic_device("zigzag", models.dressed_zigzag_lead(8, overlap=0.1), 3, clean_ends=1), 0.41),
], ids=["overlap chain", "molecule with overlap", "degenerate chains", "strip with overlap", "orthogonal strip",
        "armchair ribbon", "zigzag ribbon with overlap"])
def test_left_channels_are_those_of_the_dense_algorithm(make, e):
    # Eigen-transmissions to 1e-10; the channel vectors up to a unitary within each group
    # of equal T_n (a phase for a single one): V V^H per group, which fixes the span and
    # the scale of the vectors alike.
    device = make()
    tp, ins = analysis(device)
    z = e + 1j * ETA_ASE
    t_n, v_in = ins.get_left_channels(tp, z, 0, 0)
    t_ref, v_ref = loewdin_channels(device, tp, z)
    assert t_n.shape == (len(device.h),) and v_in.shape == (len(device.h),) * 2
    np.testing.assert_allclose(t_n, t_ref, atol=1e-10)
    open_ = np.flatnonzero(t_ref > 1e-6)
    assert open_.size > 0
    groups = np.split(open_, np.flatnonzero(np.diff(t_ref[open_]) < -1e-6) + 1)
    for group in groups:
        ours, theirs = v_in[:, group], v_ref[:, group]
        np.testing.assert_allclose(ours @ ours.conj().T, theirs @ theirs.conj().T,
                                   atol=1e-9 * np.abs(theirs).max() ** 2)
    # beyond the rank of lead 0's broadening: zero columns
    rank = len(device.layer_index(0, device.n_layers))
    assert not v_in[:, rank:].any() and not t_n[rank:].any()


@pytest.mark.parametrize("lead, e", [(models.armchair_lead(12), -1.1877), (models.zigzag_lead(8), 0.4623),
                                     (models.strip_lead(10, "triangular"), 0.7123)],
                         ids=["armchair", "zigzag", "triangular"])
def test_left_channels_of_ribbons_are_kwants_transmission_eigenvalues(lead, e):
    # the eigenvalues of t^H t of kwant's scattering matrix (its own lead modes) on the
    # same disordered ribbon, its scattering region given whole
    kwant = pytest.importorskip("kwant")
    device = models.periodic_device("ribbon", lead, 4, clean_ends=1)
    tp, ins = analysis(device)
    t_n, v_in = ins.get_left_channels(tp, e, 0, 0)
    t = kwant.smatrix(models.kwant_device(kwant, device), e).submatrix(1, 0)
    theirs = np.sort(np.linalg.svd(t, compute_uv=False) ** 2)[::-1]
    assert theirs[0] > 0.1
    np.testing.assert_allclose(t_n[:len(theirs)], theirs, atol=1e-10)
    np.testing.assert_allclose(t_n[len(theirs):], 0, atol=1e-12)
    # each channel's vector carries its share of lead 0's incoming current into lead 1
    assert t_n.sum() == pytest.approx(ins.calculate_transmission(tp, 0, 0, e)[0], rel=1e-12)


# ----------------------------------------------------------------------------- ASE peer

@pytest.mark.parametrize("make, e", [(models.molecule_device, -1.0), (models.ladder_device, 0.1),
                                     (models.impurity_chain, 0.5)])
def test_left_channels_as_ase(make, e):
    pytest.importorskip("ase.transport.calculators")
    device = make()
    tp, ins = analysis(device)
    t_n, v_in = ins.get_left_channels(tp, e + 1j * ETA_ASE, 0, 0)
    calc = models.ase_transport_calculator(device, [e], ETA_ASE)
    nchan = 2
    t_ase, v_ase = calc.get_left_channels(e, nchan)
    np.testing.assert_allclose(t_n[:nchan], t_ase, atol=1e-8)
    for c in range(nchan):
        if t_ase[c] < 1e-6 or (c + 1 < nchan and abs(t_ase[c] - t_ase[c + 1]) < 1e-6):
            continue  # a closed or degenerate channel has no vector of its own
        ours, theirs = v_in[:, c], v_ase[:, c]
        phase = np.vdot(ours, theirs) / np.vdot(ours, ours)
        assert abs(phase) == pytest.approx(1, abs=1e-6)
        np.testing.assert_allclose(ours * phase, theirs, atol=1e-6 * np.abs(theirs).max())


def test_eigenchannels_over_energies_as_ase():
    pytest.importorskip("ase.transport.calculators")
    device = models.molecule_device(n_lead=3, seed=4)
    tp, ins = analysis(device)
    energies = np.linspace(-2.0, 2.0, 9)
    calc = models.ase_transport_calculator(device, energies, ETA_ASE, eigenchannels=2)
    calc.get_transmission()
    theirs = calc.get_eigenchannels()[::-1]  # ASE keeps the largest last
    ours = np.array([ins.get_left_channels(tp, e + 1j * ETA_ASE, 0, 0)[0][:2] for e in energies]).T
    assert ours.max() > 0.3
    np.testing.assert_allclose(ours, theirs, atol=1e-8)


# ----------------------------------------------------------------------------- eigen-channels of t

def lead_blocks(tp, e, l, s, q):
    """Lead l's h01, s00, s01 and A00, A01 of A = H - E' S at E' = e - bias."""
    z = e - tp.bias[l]
    h00, s00 = tp.lead_hsd[l].H[s][q].recover(), tp.lead_hsd[l].S[q].recover()
    h01, s01 = tp.lead_couple_hsd[l].H[s][q].recover(), tp.lead_couple_hsd[l].S[q].recover()
    return h01, s00, s01, h00 - z * s00, h01 - z * s01


def decaying_basis(tp, e, l, s, q):
    """Lead l at e - bias: an orthonormal basis (d0; d1) of its solutions that decay
    outward (|lambda| < 1 - 1e-6; the propagating ones left out), from SciPy's ordered QZ
    of (A10 + lambda A00 + lambda^2 A01) phi = 0, A = H - E S (any coupling)."""
    z = e - tp.bias[l]
    h01, s00, s01, a00, a01 = lead_blocks(tp, e, l, s, q)
    a10 = (h01 - np.conj(z) * s01).conj().T
    n = len(a00)
    a = np.block([[np.zeros((n, n)), np.eye(n)], [-a10, -a00]]).astype(complex)
    b = np.block([[np.eye(n), np.zeros((n, n))], [np.zeros((n, n)), a01]]).astype(complex)
    inside = lambda alpha, beta: np.abs(alpha) < (1 - 1e-6) * np.abs(beta)  # noqa: E731
    _, _, alpha, beta, _, z_vec = sla.ordqz(a, b, sort=inside, output="complex")
    nd = int(np.count_nonzero(inside(alpha, beta)))
    return z_vec[:n, :nd], z_vec[n:, :nd], a00, a01


def dense_match(ins, tp, e, s=0, q=0):
    """The scattering states by the dense algorithm: the package's propagating modes
    (those central_scattering_states reports, so that the amplitudes compare one by one)
    and a decaying basis of every lead matched to the central region in one least-squares
    solve of H - E S over the extended layout. (t, vc) as central_scattering_states."""
    _, _, k_out, v_out, k_in, v_in = inspector._scattering_states(ins, tp, e, s, q)
    bc = tp.inner_mol_index
    nc = len(bc)
    molhes = tp.hsd.H[s][q].recover(True) - tp.hsd.S[q].recover(True) * e
    cols, rows, blocks = [nc], [nc], []
    for l in range(tp.lead_num):
        d0, d1, a00, a01 = decaying_basis(tp, e, l, s, q)
        lam_out, lam_in = np.exp(2j * np.pi * k_out[l]), np.exp(2j * np.pi * k_in[l])
        o0 = np.c_[v_out[l], d0]
        o1 = np.c_[v_out[l] * lam_out, d1]
        vel = [[velocity(lead_blocks(tp, e, l, s, q), u, kk.real) for u, kk in zip(v.T, ks)]
               for v, ks in ((v_out[l], k_out[l]), (v_in[l], k_in[l]))]
        blocks.append((np.asarray(tp.lead_layer_index[l][-1]), a00, a01, o0, o1, v_in[l], v_in[l] * lam_in, vel))
        rows.append(len(a00))
        cols.append(o0.shape[1])
    n_in = [b[5].shape[1] for b in blocks]
    A = np.zeros((sum(rows), sum(cols)), complex)
    B = np.zeros((sum(rows), sum(n_in)), complex)
    A[:nc, :nc] = molhes[np.ix_(bc, bc)]
    r0, c0, b0 = nc, nc, 0
    for l, (bl, a00, a01, o0, o1, i0, i1, _) in enumerate(blocks):
        hcl = molhes[np.ix_(bc, bl)]
        A[r0:r0 + len(bl), :nc] = molhes[np.ix_(bl, bc)]
        A[r0:r0 + len(bl), c0:c0 + o0.shape[1]] = a00 @ o0 + a01 @ o1
        A[:nc, c0:c0 + o0.shape[1]] = hcl @ o0
        B[:nc, b0:b0 + n_in[l]] = -hcl @ i0
        B[r0:r0 + len(bl), b0:b0 + n_in[l]] = -a00 @ i0 - a01 @ i1
        r0, c0, b0 = r0 + len(bl), c0 + o0.shape[1], b0 + n_in[l]
    x = np.linalg.lstsq(A, B, rcond=np.finfo(float).eps)[0]
    t = [[None] * tp.lead_num for _ in range(tp.lead_num)]
    vc, b0 = [], 0
    for i in range(tp.lead_num):
        vc.append(x[:nc, b0:b0 + n_in[i]])
        c0 = nc
        for j in range(tp.lead_num):
            v_t, v_r = np.array(blocks[j][7][0]), np.array(blocks[i][7][1])
            t[j][i] = x[c0:c0 + len(v_t), b0:b0 + n_in[i]] * np.sqrt(np.abs(v_t[:, None] / v_r[None, :]))
            c0 += blocks[j][3].shape[1]
        b0 += n_in[i]
    return t, vc


def velocity(blocks, u, k):
    """dE/d(2 pi k) of a lead's mode u at wave vector k (blocks: lead_blocks):
    u^H (dH/dk - E' dS/dk) u / u^H S(k) u."""
    h01, s00, s01, _, a01 = blocks
    p = np.exp(2j * np.pi * k)
    d = 1j * (p * a01 - np.conj(p) * a01.conj().T)
    sk = s00 + p * s01 + np.conj(p) * s01.conj().T
    return (np.conj(u) @ d @ u).real / (np.conj(u) @ sk @ u).real



def no_dense_matrices(tp):
    """Make the device's dense matrices unreadable (recover) on every container; undo."""
    slots = [m for row in tp.hsd.H for m in row] + list(tp.hsd.S)

    def refused(*args, **kw):
        raise AssertionError("the dense matrices of the device were read")

    for m in slots:
        m.recover = refused
    return lambda: [vars(m).pop("recover") for m in slots]


MATCHES = [
    ("strip with overlap", models.overlapping_strip, [0.7, -0.4], None),
    ("orthogonal strip", lambda: models.one_central_block(models.strip_device(4, 9, clean_ends=1)), [0.31, -1.17],
     None),
    ("molecule with overlap", lambda: models.molecule_device(n_lead=3, seed=4), [-0.6, 0.9], None),
    ("three leads", models.three_lead_device, [-1.6, -0.9], None),
    ("biased molecule", lambda: models.molecule_device(n_mol=3, n_lead=4, n_layers=1, seed=7), [-1.3, -0.1],
     [-0.25, 0.15]),
    ("spin and k-point", lambda: models.spin_k_model(2, 2), [-0.7, 0.4], None),
]


@pytest.mark.parametrize("name, make, energies, bias", MATCHES, ids=[m[0] for m in MATCHES])
def test_scattering_states_are_those_of_the_dense_match(name, make, energies, bias):
    # From the lead columns of G (the device's dense matrices are never read), the
    # amplitudes and central coefficients of the dense least-squares match, one by one;
    # the container's spin and k-point selection is left as it was.
    model = make()
    tp, ins = analysis(model)
    if bias is not None:
        tp.set_bias(bias)
    pairs = [(s, q) for s in range(len(tp.hsd.H)) for q in range(len(tp.hsd.S))]
    tp.hsd.s, tp.hsd.pk = pairs[-1]
    for e in energies:
        for s, q in pairs:
            restore = no_dense_matrices(tp)
            try:
                t, vc, k, vl = ins.central_scattering_states(tp, e, s, q)
            finally:
                restore()
            assert (tp.hsd.s, tp.hsd.pk) == pairs[-1]
            assert ins.scattering_residual.max(initial=0) < 1e-12
            t_ref, vc_ref = dense_match(ins, tp, e, s, q)
            assert sum(x.size for x in vc) > 0
            for i in range(tp.lead_num):
                np.testing.assert_allclose(vc[i], vc_ref[i], atol=1e-10 * max(1, np.abs(vc_ref[i]).max(initial=0)))
                for j in range(tp.lead_num):
                    np.testing.assert_allclose(t[j][i], t_ref[j][i], atol=1e-10, err_msg=f"t[{j}][{i}] at E = {e}")


def projectors_by_group(w, v, tol=1e-6):
    """V V^H for every group of equal eigenvalues (sorted), with the sorted eigenvalues."""
    order = np.argsort(w.real, kind="stable")
    w, v = w.real[order], v[:, order]
    groups = np.split(np.arange(len(w)), np.flatnonzero(np.diff(w) > tol) + 1) if len(w) else []
    return w, [v[:, g] @ v[:, g].conj().T for g in groups]


@pytest.mark.parametrize("make, e", [
    (models.overlapping_strip, 0.7),
    (lambda: models.one_central_block(models.strip_device(4, 9, clean_ends=1)), -1.17),
    (lambda: models.multichannel_device((0.0, 0.0), (-1.0, -1.0)), 0.4),  # two equal channels
    (lambda: models.molecule_device(n_lead=3, seed=4), -0.6),
], ids=["strip with overlap", "orthogonal strip", "degenerate chains", "molecule with overlap"])
def test_eigen_transport_channels_are_those_of_the_dense_algorithm(make, e):
    # Every pair's eigen-transmissions to 1e-10, its eigenvectors and channel vectors
    # (vc[j] v) up to a unitary within each group of equal eigen-transmissions (V V^H per
    # group: the span and the scale alike).
    tp, ins = analysis(make())
    weights, velocities, vectors = ins.calculate_eigen_transport_channel(tp, 0, 0, e)
    t, vc = dense_match(ins, tp, e)
    for i in range(tp.lead_num):
        for j in range(tp.lead_num):
            w_ref, v_ref = np.linalg.eigh(t[i][j].conj().T @ t[i][j])
            w, p = projectors_by_group(weights[i][j], velocities[i][j])
            _, p_ref = projectors_by_group(w_ref.astype(complex), v_ref)
            np.testing.assert_allclose(w, w_ref, atol=1e-10)
            _, c = projectors_by_group(weights[i][j], vectors[i][j])
            _, c_ref = projectors_by_group(w_ref.astype(complex), vc[j] @ v_ref)
            assert len(p) == len(p_ref)
            for a, b, x, y in zip(p, p_ref, c, c_ref):
                np.testing.assert_allclose(a, b, atol=1e-9)
                np.testing.assert_allclose(x, y, atol=1e-9 * max(1, np.abs(y).max()))


def test_eigen_transport_channel_pairs_and_vectors():
    # Lead 1 is closed at 0.5 eV: its incoming entries are empty, and every [i][j] is
    # still the pair (i, j).
    lead1 = models.chain_lead(3.0, -0.5)
    device = models.build_device("gap", np.array([[0.0, -0.6], [-0.6, 0.2]]), None, [models.chain_lead(), lead1],
                                 [np.array([[-0.7], [0.0]]), np.array([[0.0], [-0.7]])])
    tp, ins = analysis(device)
    weights, velocities, vectors = ins.calculate_eigen_transport_channel(tp, 0, 0, 0.5)
    t, vc, k, vl = ins.central_scattering_states(tp, 0.5, 0, 0)
    assert weights.dtype == object and weights.shape == (2, 2)
    for i in range(2):
        assert weights[i][1].shape == (0,) and velocities[i][1].shape == (0, 0) and vectors[i][1].shape == (2, 0)
        assert weights[i][0].shape == (1,) and weights[i][0].dtype == complex
    assert weights[1][0][0] == 0  # no outgoing mode in lead 1: a zero block


@pytest.mark.parametrize("make, e", [(models.ladder_device, -0.2), (models.three_chain_device, 0.3)])
def test_eigen_transport_channels_decompose_every_pair(make, e):
    tp, ins = analysis(make())
    weights, velocities, vectors = ins.calculate_eigen_transport_channel(tp, 0, 0, e)
    t, vc, k, vl = ins.central_scattering_states(tp, e, 0, 0)
    nlead = tp.lead_num
    assert weights.shape[:2] == (nlead, nlead)
    for i in range(nlead):
        for j in range(nlead):
            z = t[i][j]
            v = velocities[i][j]
            assert np.sum(weights[i][j]).real == pytest.approx(np.sum(np.abs(z) ** 2), abs=1e-12)
            np.testing.assert_allclose(v.conj().T @ v, np.eye(len(v)), atol=1e-12)
            np.testing.assert_allclose(z.conj().T @ z @ v, v * weights[i][j].real, atol=1e-12)
            np.testing.assert_allclose(vectors[i][j], vc[j] @ v, atol=1e-12)


def unequal_leads_device():
    """Lead 0 with two channels, lead 1 with one, around three random sites (seeded)."""
    lead0 = models.multichannel_lead((0.0, 0.1), (-1.0, -0.9))
    lead1 = models.chain_lead()
    rng = np.random.default_rng(3)
    a = 0.3 * rng.standard_normal((3, 3))
    return models.build_device("unequal", a + a.T, None, [lead0, lead1],
                               [0.5 * rng.standard_normal((3, 2)), 0.5 * rng.standard_normal((3, 1))])


def test_eigen_transport_channel_with_leads_of_different_mode_counts():
    # Lead 0 has two incoming modes, lead 1 one: the central vectors of pair (0, 1) are
    # those of lead 1's states.
    tp, ins = analysis(unequal_leads_device())
    weights, velocities, vectors = ins.calculate_eigen_transport_channel(tp, 0, 0, 0.3)
    t, vc, k, vl = ins.central_scattering_states(tp, 0.3, 0, 0)
    assert vectors[0][1].shape == (3, 1) and vectors[1][0].shape == (3, 2)
    np.testing.assert_allclose(vectors[0][1], vc[1] @ velocities[0][1], atol=1e-12)


# ----------------------------------------------------------------------------- mode-resolved

def test_mode_resolved_transmission_sums():
    device = models.ribbon_junction()
    tp, ins = analysis(device)
    energies = [-0.8, 0.1 + 0.2j, 0.9]
    with pytest.warns(RuntimeWarning, match=r"energies\[1\] = \(0\.1\+0\.2j\) is not real"):
        t_lead_all, t_all = ins.cal_sstates(tp, energies, 0, 0)
    assert t_all.shape == (3, 2, 2) and t_all.dtype == np.float64
    assert t_lead_all.shape == (2, 2, 3, 3, 3) and t_lead_all.dtype == np.float64
    for n, e in enumerate(np.real(energies)):
        t, vc, k, vl = ins.central_scattering_states(tp, e, 0, 0)
        for i in range(2):
            for j in range(2):
                assert t_all[n, i, j] == pytest.approx(np.sum(np.abs(t[i][j]) ** 2), abs=1e-12)
                assert t_lead_all[i][j][:, :, n].sum() == pytest.approx(t_all[n, i, j], abs=1e-12)
                assert np.all(t_lead_all[i][j][:, :, n] >= 0)
        assert t_all[n, 1, 0] == pytest.approx(ins.calculate_transmission(tp, 0, 0, e + 1e-9j)[0], abs=1e-6)
        np.testing.assert_allclose(t_all[n, 0, 0] + t_all[n, 1, 0], len(k[0]), atol=1e-6)  # every mode: 1


def test_mode_resolved_transmission_is_phase_free(monkeypatch):
    device = models.ribbon_junction()
    tp, ins = analysis(device)
    energies = [-0.5, 0.4]
    before = ins.cal_sstates(tp, energies, 0, 0)
    solve = inspector._scattering_states
    rng = np.random.default_rng(7)

    def rephased(ins_, tp_, e, s, q):
        # other phases of every mode vector, and the amplitudes that go with them
        t, vc, k, vl, k_in, v_in = solve(ins_, tp_, e, s, q)
        out = [np.exp(2j * np.pi * rng.random(len(x))) for x in k]
        inc = [np.exp(2j * np.pi * rng.random(len(x))) for x in k_in]
        t = np.array([[np.conj(out[i])[:, None] * t[i][j] * inc[j][None, :] for j in range(2)] for i in range(2)])
        vl = np.array([vl[l] * out[l] for l in range(2)])
        v_in = np.array([v_in[l] * inc[l] for l in range(2)])
        return t, vc, k, vl, k_in, v_in

    monkeypatch.setattr(inspector, "_scattering_states", rephased)
    after = ins.cal_sstates(tp, energies, 0, 0)
    np.testing.assert_allclose(after[1], before[1], atol=1e-12)
    np.testing.assert_allclose(after[0], before[0], atol=1e-12)


def fixed_states(t, k_out, v_out, k_in, v_in):
    def states(ins_, tp_, e, s, q):
        obj = lambda xs: np.array(xs + [None], dtype=object)[:-1]  # noqa: E731
        tt = np.empty((1, 1), dtype=object)
        tt[0, 0] = np.asarray(t, complex)
        return (tt, obj([np.zeros((1, np.shape(t)[1]))]), obj([np.asarray(k_out, complex)]),
                obj([np.asarray(v_out, complex)]), obj([np.asarray(k_in, complex)]), obj([np.asarray(v_in, complex)]))
    return states


class OneLead:
    """A calculator double with one lead whose overlap blocks are given."""

    def __init__(self, s00, s01=None):
        s00 = np.asarray(s00, float)
        s01 = np.zeros_like(s00) if s01 is None else np.asarray(s01, float)
        self.lead_hsd, self.lead_couple_hsd = map(list, zip(models.lead_slots(models.Lead(s00, s00, s01, s01))))
        self.lead_num = 1
        self.nblead = [len(s00)]


@pytest.mark.parametrize("v, s00, expected", [
    ((1.0, 1.0, 1.0), [[1.0, 0.0, -0.2], [0.0, 0.5, -0.2], [-0.2, -0.2, 0.3]], np.array([0.8, 0.3, 0.0]) / 1.1),
    ((1.0, 0.2), [[1.0, -0.8], [-0.8, 1.0]], [1.0, 0.0]),
    ((1.0, -1.0), [[1.0, 0.5], [0.5, 1.0]], [0.5, 0.5]),
])
def test_weight_rule(monkeypatch, v, s00, expected):
    # One outgoing and one incoming mode of one lead, |t| = 0.6: the block is
    # 0.36 times the outer product of the two weight vectors.
    tp = OneLead(s00)
    col = np.array(v, complex)[:, None]
    monkeypatch.setattr(inspector, "_scattering_states", fixed_states([[0.6]], [0.1], col, [-0.1], 1j * col))
    ins = Transport_Inspector.__new__(Transport_Inspector)
    t_lead_all, t_all = ins.cal_sstates(tp, [0.0], 0, 0)
    assert t_all[0, 0, 0] == pytest.approx(0.36)
    np.testing.assert_allclose(t_lead_all[0, 0, :, :, 0], 0.36 * np.outer(expected, expected), atol=1e-14)


@pytest.mark.parametrize("t0, expected", [([[1, -1]], 2.0), ([[1, 1j]], 2.0), ([[0.6, 0.0]], 0.36)])
def test_t_all_is_the_transmission_summed_over_modes(monkeypatch, t0, expected):
    # [[1, -1]]: two incoming modes each transmitting 1 (the sum of all elements of
    # t0^H t0 would say 0)
    tp = OneLead(np.eye(2))
    vecs = np.eye(2, dtype=complex)
    monkeypatch.setattr(inspector, "_scattering_states", fixed_states(t0, [0.2], vecs[:, :1], [-0.2, -0.3], vecs))
    ins = Transport_Inspector.__new__(Transport_Inspector)
    t_lead_all, t_all = ins.cal_sstates(tp, [0.0], 0, 0)
    assert t_all[0, 0, 0] == pytest.approx(expected)
    assert t_lead_all[0, 0, :, :, 0].sum() == pytest.approx(expected)


def test_leads_of_different_sizes_give_nested_blocks():
    tp, ins = analysis(unequal_leads_device())
    t_lead_all, t_all = ins.cal_sstates(tp, [0.3, -0.4], 0, 0)
    assert t_lead_all.dtype == object and t_lead_all.shape == (2, 2)
    assert [[t_lead_all[i][j].shape for j in range(2)] for i in range(2)] == [[(2, 2, 2), (2, 1, 2)],
                                                                            [(1, 2, 2), (1, 1, 2)]]
    for i in range(2):
        for j in range(2):
            np.testing.assert_allclose(t_lead_all[i][j].sum(axis=(0, 1)), t_all[:, i, j], atol=1e-12)


def test_no_energies():
    tp, ins = analysis(models.uniform_chain())
    t_lead_all, t_all = ins.cal_sstates(tp, [], 0, 0)
    assert t_all.shape == (0, 2, 2) and t_lead_all.shape == (2, 2, 1, 1, 0)


# ----------------------------------------------------------------------------- bad input

@pytest.mark.parametrize("method, args", [
    ("calculate_eigen_transport_channel", (0, 0)),
    ("get_left_channels", (0.1, 0, 0, 0)),
    ("cal_sstates", ([0.1], 0)),
])
def test_wrong_argument_count(method, args):
    ins = Transport_Inspector.__new__(Transport_Inspector)
    with pytest.raises(TypeError):
        getattr(ins, method)(object(), *args)


def test_left_channels_need_two_leads():
    lead = models.chain_lead()
    device = models.build_device("one lead", np.array([[0.0]]), None, [lead], [np.array([[-1.0]])])
    tp, ins = analysis(device)
    with pytest.raises(IndexError):
        ins.get_left_channels(tp, 0.1 + 1e-6j, 0, 0)


def test_binding_order():
    order = [n for n in vars(Transport_Inspector) if not n.startswith("_")]
    ours = ["calculate_eigen_transport_channel", "get_left_channels", "lead_k_matrix", "lead_scattering_states",
            "central_scattering_states", "cal_sstates"]
    assert [n for n in order if n in ours] == ours
    assert order.index("calculate_dos1") < order.index(ours[0]) < order.index("calculate_charge_distribution")
    assert order.index("cal_sstates") < order.index("calculate_current")


def channels_and_transmission(ins, tp, e):
    """(sum of the eigen-channels' transmissions, T, the warnings given) at the real e."""
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = ins.calculate_transmission(tp, 0, 0, e)[0]
        weights = ins.calculate_eigen_transport_channel(tp, 0, 0, e)[0]
    return np.sum(weights[1][0]).real, t, [str(w.message) for w in caught]


@pytest.mark.parametrize("width, copies", [(w, 1) for w in range(2, 9)] + [(4, 2)],
                         ids=[f"square strip {w}" for w in range(2, 9)] + ["square strip 4 with spin"])
def test_strip_channels_add_up_to_the_transmission_next_to_subband_edges(width, copies):
    # 1e-9 .. 1e-4 eV inside and outside every subband edge (6e-8 short of T 1e-6 eV inside
    # an edge of the strip 4 wide, 4.7e-7 with spin, where its modes were off).
    lead = models.strip_lead(width)
    if copies == 2:
        lead = models.doubled_lead(lead)
    tp, ins = analysis(models.periodic_device(f"strip {width}", lead, 1, disorder=1.0, seed=5, clean_ends=1))
    levels = 2 * np.cos(np.pi * np.arange(1, width + 1) / (width + 1))  # -t times the transverse levels
    for e0 in np.concatenate([levels - 2, levels + 2]):
        for e in e0 + np.array([1e-9, -1e-9, 1e-6, -1e-6, 1e-4, -1e-4]):
            total, t, _ = channels_and_transmission(ins, tp, e)
            assert total == pytest.approx(t, abs=1e-8), e


# Where several bands cross at one point (all of a triangular strip's at k = 1/2, E = 2|t|;
# all of a zigzag ribbon's at k = 1/2, E = +-|t|) their factors lie |E - E0| / |v| apart, closer
# than 1e-8 nanoelectronvolts off: the modes that the self-energy takes must be told apart
# by their crossings, not by how near their bands lie to E at one of them (7 incoming and
# 5 outgoing modes counted on the triangular strip 6 wide, 6.3e-9 eV off, a ValueError; the
# channels 3.81 for T = 4.53).
CROSSINGS = [
    ("triangular strip 3", lambda: models.strip_lead(3, "triangular"), [2.0]),
    ("triangular strip 6", lambda: models.strip_lead(6, "triangular"), [2.0]),
    ("zigzag ribbon of 6 chains", lambda: models.zigzag_lead(6, t=-2.7), [-2.7, 2.7]),
]


@pytest.mark.parametrize("name, make, crossings", CROSSINGS, ids=[c[0] for c in CROSSINGS])
def test_channels_next_to_where_many_bands_cross(name, make, crossings):
    tp, ins = analysis(models.periodic_device(name, make(), 1, disorder=1.0, seed=5, clean_ends=1))
    for e0 in crossings:
        for e in e0 + np.array([1e-9, -1e-9, 4.5e-9, -4.5e-9, 6.3e-9, -6.3e-9, 1e-8, -1e-8]):
            total, t, caught = channels_and_transmission(ins, tp, e)
            t_states = np.sum(np.abs(ins.central_scattering_states(tp, e, 0, 0)[0][1][0]) ** 2)
            stated = [text for text in caught if "accurate to about" in text]
            if stated:  # (the device's Green's function grows with the modes' slowness)
                bound = max(float(text.split("accurate to about ")[1].split()[0]) for text in stated)
                assert abs(total - t) <= bound * t and abs(t_states - t) <= bound * t, e
            else:
                assert total == pytest.approx(t, abs=1e-8) and t_states == pytest.approx(t, abs=1e-8), e
