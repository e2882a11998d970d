"""Central scattering states (Transport_Inspector.central_scattering_states).

References: closed-form chain transmissions, unitarity of the scattering states, the
analysis core's Caroli transmission and a dense numpy Caroli formula, the eigenvalues
of Gamma_0^1/2 g Gamma_1 g^H Gamma_0^1/2, Hellmann-Feynman group velocities.
"""
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import models
from models import analysis
from kovra.transport import inspector
from kovra.transport.inspector import Transport_Inspector


pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def solve(ins, tp, e):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # an exact match warns of nothing
        return ins.central_scattering_states(tp, e, 0, 0)


def dense_caroli(device, tp, e):
    """T_10 and Gamma_0^1/2 g Gamma_1 g^H Gamma_0^1/2 from a dense inverse."""
    sig = models.calculator_sigmas(tp, e)
    outer = [device.layer_index(i, device.n_layers) for i in range(len(device.leads))]
    g = models.dense_green(device, e, sig)[np.ix_(outer[1], outer[0])]
    gam = [1j * (x - x.conj().T) for x in sig]
    w, u = np.linalg.eigh(gam[0])
    root = u @ np.diag(np.sqrt(np.clip(w, 0, None))) @ u.conj().T
    m = root @ g.conj().T @ gam[1] @ g @ root
    return np.trace(gam[1] @ g @ gam[0] @ g.conj().T).real, np.linalg.eigvalsh(m)


def peierls_chain(phi, eps=0.0, t=-1.0):
    """A uniform chain with hopping t e^{i phi} from each site to the next one on the right."""
    hop = t * np.exp(1j * phi)
    right = models.Lead(np.array([[eps]], complex), np.eye(1), np.array([[hop]]), np.zeros((1, 1)))
    left = models.Lead(np.array([[eps]], complex), np.eye(1), np.array([[np.conj(hop)]]), np.zeros((1, 1)))
    h_c = np.array([[eps, hop], [np.conj(hop), eps]])
    return models.build_device("Peierls chain", h_c, None, [left, right],
                               [np.array([[np.conj(hop)], [0]]), np.array([[0], [hop]])])


# Systems whose leads have no evanescent mode at the energies: the match is exact.
EXACT = [
    ("uniform chain", models.uniform_chain, [-1.5, 0.3, 1.9]),
    ("impurity chain", models.impurity_chain, [-1.2, 0.0, 0.7]),
    ("two decoupled chains", lambda n_layers: models.multichannel_device((0.0, 0.2), (-1.0, -0.8), n_layers),
     [-1.0, 0.3, 1.1]),
    ("ladder", models.ladder_device, [-1.4, -0.2, 0.9]),
    ("overlap chain", models.nonorthogonal_chain, [-0.5, 0.2, 1.3]),
    ("three chains", models.three_chain_device, [-1.0, 0.05, 0.8]),
]


@pytest.mark.parametrize("n_layers", [1, 2])
@pytest.mark.parametrize("name, make, energies", EXACT, ids=[c[0] for c in EXACT])
def test_unitary_and_equal_to_caroli(name, make, energies, n_layers):
    device = make(n_layers=n_layers)
    tp, ins = analysis(device)
    nlead = len(device.leads)
    for e in energies:
        t, vc, k, vl = solve(ins, tp, e)
        assert ins.scattering_residual.dtype == np.float64 and ins.scattering_residual.max() < 1e-10
        for i in range(nlead):
            nin = len(ins.scattering_residual) if nlead == 1 else np.shape(t[0][i])[1]
            flux = sum(np.sum(np.abs(t[j][i]) ** 2, axis=0) for j in range(nlead))
            np.testing.assert_allclose(flux, np.ones(nin), atol=1e-6)
        t10 = np.sum(np.abs(t[1][0]) ** 2)
        z = e + 1e-9j
        caroli, eig = dense_caroli(device, tp, z)
        assert t10 == pytest.approx(ins.calculate_transmission(tp, 0, 0, z)[0], abs=1e-6)
        assert t10 == pytest.approx(caroli, abs=1e-6)
        # the transmission eigenvalues: those of t10^H t10, and the non-zero ones of the
        # Green's-function route
        ours = np.sort(np.linalg.eigvalsh(t[1][0].conj().T @ t[1][0]))
        np.testing.assert_allclose(ours, np.sort(eig)[len(eig) - len(ours):], atol=1e-6)
        assert np.all(np.sort(eig)[:len(eig) - len(ours)] < 1e-6)


@pytest.mark.parametrize("e", [-1.3, 0.4, 1.7])
def test_closed_forms(e):
    for make, expected in ((models.uniform_chain, 1.0), (models.impurity_chain, models.impurity_transmission(e)),
                           (models.nonorthogonal_chain, 1.0)):
        tp, ins = analysis(make())
        t, vc, k, vl = solve(ins, tp, e)
        assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(expected, abs=1e-7)
    tp, ins = analysis(models.uniform_chain())
    t, vc, k, vl = solve(ins, tp, e)
    assert np.abs(t[0][0]).max() < 1e-7 and np.abs(t[1][1]).max() < 1e-7  # no reflection
    assert t.shape == (2, 2, 1, 1) and vc.shape == (2, 2, 1) and k.shape == (2, 1) and vl.shape == (2, 1, 1)
    assert t.dtype == vc.dtype == k.dtype == vl.dtype == complex and np.all(k.imag == 0) and np.all(k.real > 0)


def test_strided_index_arrays():
    tp, ins = analysis(models.impurity_chain(n_layers=2))
    expected = solve(ins, tp, 0.7)[0]
    tp.inner_mol_index = np.repeat(tp.inner_mol_index, 2)[::2]  # a view with a stride of two entries
    np.testing.assert_array_equal(solve(ins, tp, 0.7)[0], expected)


def test_decoupled_chains_have_two_unit_channels():
    tp, ins = analysis(models.multichannel_device((0.0, 0.0), (-1.0, -1.0)))  # degenerate as well
    t, vc, k, vl = solve(ins, tp, 0.4)
    np.testing.assert_allclose(np.linalg.svd(t[1][0], compute_uv=False), [1, 1], atol=1e-7)


# ----------------------------------------------------------------------------- bias

@pytest.mark.parametrize("e, expected", [(2.3, 1.0), (0.2, 1.0), (-1.8, 0.0), (2.6, 0.0)])
def test_rigid_shift_of_a_uniform_chain(e, expected):
    # Both leads (and the device between them) raised by 0.5 eV: the band is [-1.5, 2.5].
    tp, ins = analysis(models.uniform_chain())
    tp.set_bias([0.5, 0.5])
    t, vc, k, vl = solve(ins, tp, e)
    assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(expected, abs=1e-7)


def test_unitarity_under_unequal_biases():
    tp, ins = analysis(models.impurity_chain())
    tp.set_bias([0.3, -0.2])
    for e in (-1.0, 0.1, 1.5):
        t, vc, k, vl = solve(ins, tp, e)
        for i in range(2):
            np.testing.assert_allclose(np.sum(np.abs(t[0][i]) ** 2) + np.sum(np.abs(t[1][i]) ** 2), 1, atol=1e-6)
        assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(ins.calculate_transmission(tp, 0, 0, e + 1e-9j)[0],
                                                             abs=1e-6)


# ----------------------------------------------------------------------------- velocities

@pytest.mark.parametrize("lead, energies", [
    (models.ladder_lead(), [-1.2, 0.5, 1.9]),
    (models.random_lead(4, seed=7), [-0.7, 0.1, 0.9]),
    (models.random_lead(3, seed=9, complex_=True), [-0.5, 0.4]),
])
def test_finite_difference_velocities_are_hellmann_feynman(lead, energies):
    # The velocities of the scattering solve: the modes of lead_scattering_states at E
    # and E + 1e-8, against u^H (dH/dtheta - E dS/dtheta) u / u^H S(k) u.
    ins = Transport_Inspector.__new__(Transport_Inspector)
    c = models.device_containers(models.wire_device(lead))
    tp = SimpleNamespace(lead_hsd=c.lead_hsd, lead_couple_hsd=c.lead_couple_hsd, bias=[0.0, 0.0])
    checked = 0
    for e in energies:
        k1, u = ins.lead_scattering_states(tp, e, 1, 0, 0)
        k2, _ = ins.lead_scattering_states(tp, e + 1e-8, 1, 0, 0)
        assert len(k1) == len(k2)
        for kk, kk2, v in zip(k1.real, k2.real, u.T):
            p = np.exp(2j * np.pi * kk)
            dh = 1j * (p * lead.h01 - np.conj(p) * lead.h01.conj().T)
            ds = 1j * (p * lead.s01 - np.conj(p) * lead.s01.conj().T)
            sk = lead.s00 + p * lead.s01 + np.conj(p) * lead.s01.conj().T
            hf = (v.conj() @ (dh - e * ds) @ v).real / (v.conj() @ sk @ v).real
            fd = 1e-8 / (kk2 - kk) / 2 / np.pi
            assert fd == pytest.approx(hf, rel=1e-5)
            checked += 1
    assert checked >= 4


def test_mode_crossing_the_zone_boundary_keeps_its_velocity():
    # A mode sits 5e-10 above k = -1/2, its k falling with E: it crosses to +1/2 within
    # the velocity step, and the sorted lists at E and E + 1e-8 are rotated.
    phi, delta = 0.7, 5e-10
    e = 2 * -1.0 * np.cos(2 * np.pi * (-0.5 + delta) + phi)
    device = peierls_chain(phi)
    tp, ins = analysis(device)
    k_at_e, _ = ins.lead_scattering_states(tp, e, 1, 0, 0)
    k_after, _ = ins.lead_scattering_states(tp, e + 1e-8, 1, 0, 0)
    assert k_at_e.real.min() < -0.5 + 1e-9 and k_after.real.max() > 0.5 - 1e-9  # it does cross
    t, vc, k, vl = solve(ins, tp, e)
    assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(1.0, abs=1e-6)
    assert np.sum(np.abs(t[0][1]) ** 2) == pytest.approx(1.0, abs=1e-6)
    # the outgoing mode of lead 1 moves to the right: E(k) = 2t cos(2 pi k + phi) rises with k there
    assert -2 * np.sin(2 * np.pi * k[1][0].real + phi) * -1.0 > 0


# ----------------------------------------------------------------------------- layout

def test_leads_of_different_sizes_keep_the_indexing():
    # (orbitals, outgoing, incoming modes) = (4, 2, 2) for lead 0 and (3, 1, 1) for lead 1
    # around nc = 5 central orbitals: 2 + 1 right-hand sides, 5 + 2 + 1 unknowns. The
    # closed orbitals have no coupling along the lead and none to the molecule.
    lead0 = models.Lead(np.diag([0.0, 0.1, 5.0, 6.0]), np.eye(4), np.diag([-1.0, -0.9, 0.0, 0.0]), np.zeros((4, 4)))
    lead1 = models.Lead(np.diag([0.0, 5.0, 6.0]), np.eye(3), np.diag([-1.0, 0.0, 0.0]), np.zeros((3, 3)))
    rng = np.random.default_rng(3)
    a = 0.3 * rng.standard_normal((5, 5))
    couple = [0.5 * rng.standard_normal((5, 4)), 0.5 * rng.standard_normal((5, 3))]
    couple[0][:, 2:] = 0
    couple[1][:, 1:] = 0
    device = models.build_device("unequal leads", a + a.T, None, [lead0, lead1], couple)
    tp, ins = analysis(device)
    assert len(tp.inner_mol_index) == 5
    t, vc, k, vl = solve(ins, tp, 0.3)
    assert t.dtype == object and t.shape == (2, 2)
    assert [[t[j][i].shape for i in range(2)] for j in range(2)] == [[(2, 2), (2, 1)], [(1, 2), (1, 1)]]
    assert [x.shape for x in vc] == [(5, 2), (5, 1)] and [x.shape for x in vl] == [(4, 2), (3, 1)]
    assert [x.shape for x in k] == [(2,), (1,)] and ins.scattering_residual.shape == (3,)
    for i in range(2):
        flux = np.sum(np.abs(t[0][i]) ** 2, axis=0) + np.sum(np.abs(t[1][i]) ** 2, axis=0)
        np.testing.assert_allclose(flux, 1, atol=1e-6)
    assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(ins.calculate_transmission(tp, 0, 0, 0.3 + 1e-9j)[0],
                                                         abs=1e-6)


def test_lead_in_a_gap_gives_empty_blocks():
    lead1 = models.chain_lead(3.0, -0.5)  # band [2, 4]
    device = models.build_device("gap", np.array([[0.0]]), None, [models.chain_lead(), lead1],
                                 [np.array([[-0.7]]), np.array([[-0.7]])])
    tp, ins = analysis(device)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # lead 1's evanescent modes are not matched
        t, vc, k, vl = ins.central_scattering_states(tp, 0.5, 0, 0)
    assert t[1][0].shape == (0, 1) and t[0][1].shape == (1, 0) and t[1][1].shape == (0, 0)
    assert t[0][0].shape == (1, 1) and vc[0].shape == (1, 1)
    assert vc[1].shape == (1, 0) and vl[1].shape == (1, 0) and k[1].shape == (0,)
    t, vc, k, vl = solve(ins, tp, 5.0)  # no lead open at all
    assert t.shape == (2, 2, 0, 0) and vc.shape == (2, 1, 0) and ins.scattering_residual.shape == (0,)


def test_unequal_incoming_and_outgoing_counts_are_refused():
    # A complex lead whose band crosses -0.5 eV with speeds 1.42 (down) and 2.36 (up):
    # at Im E = 1.2e-7 eV only the faster mode keeps |Im k| = Im E / 2 pi |v| < 1e-8 (in
    # lead 0, the mirror image, the faster one moves inward).
    lead = models.random_lead(3, seed=9, overlap=False, complex_=True)
    tp, ins = analysis(models.wire_device(lead))
    with pytest.raises(ValueError, match=r"lead 0 at E = \(-0.5\+1.2e-07j\): 1 incoming and 0 outgoing"):
        ins.central_scattering_states(tp, -0.5 + 1.2e-7j, 0, 0)


def test_poor_match_is_reported():
    # A multi-orbital lead has evanescent modes at its outermost layer: the match of
    # propagating modes alone is inexact, and says so.
    tp, ins = analysis(models.molecule_device(n_mol=3, n_lead=3, n_layers=1, seed=11))
    energies = np.linspace(-1.5, 1.5, 13)
    worst = 0.0
    for e in energies:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            ins.central_scattering_states(tp, e, 0, 0)
        r = ins.scattering_residual
        if r.size and r.max() > 1e-6:
            assert any(issubclass(w.category, RuntimeWarning) and f"E = {e}" in str(w.message) for w in caught)
        worst = max(worst, r.max(initial=0.0))
    assert worst > 1e-3


def test_device_layer_unlike_its_lead_is_reported():
    # Two decoupled chains, the second closed at 1.95 eV; lead 1's blocks as handed over
    # mix the chains, its device layer does not: its closed orbital needs evanescent modes.
    tp, ins = analysis(models.multichannel_device((0.0, 0.5), (-1.0, -0.7)))
    solve(ins, tp, 1.95)
    mixed = models.Lead(np.array([[0.0, 0.3], [0.3, 0.5]]), np.eye(2), np.diag([-1.0, -0.7]), np.zeros((2, 2)))
    tp.lead_hsd[1], tp.lead_couple_hsd[1] = models.lead_slots(mixed)
    with pytest.warns(RuntimeWarning, match="largest relative residual"):
        ins.central_scattering_states(tp, 1.95, 0, 0)
    assert ins.scattering_residual.max() > 1e-3


def test_isolated_level_at_the_energy_gets_the_minimum_norm_solution():
    # A central orbital coupled to nothing, its level at the energy: a zero column of the
    # matching matrix. The minimum-norm solution leaves it empty.
    h_c = np.array([[0.0, -1.0, 0.0], [-1.0, 0.0, 0.0], [0.0, 0.0, 0.3]])
    left, right = np.array([[-1.0], [0.0], [0.0]]), np.array([[0.0], [-1.0], [0.0]])
    lead = models.chain_lead()
    tp, ins = analysis(models.build_device("isolated level", h_c, None, [lead, lead], [left, right]))
    t, vc, k, vl = solve(ins, tp, 0.3)
    assert np.all(np.isfinite(vc)) and np.abs(vc[:, 2]).max() < 1e-12
    assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(1.0, abs=1e-7)


def test_residual_is_replaced_by_every_call():
    tp, ins = analysis(models.multichannel_device((0.0, 0.5), (-1.0, -0.7)))
    solve(ins, tp, 0.1)
    assert ins.scattering_residual.shape == (4,)
    solve(ins, tp, 1.95)  # only the first chain open
    assert ins.scattering_residual.shape == (2,)


# ----------------------------------------------------------------------------- bad input

class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"tp.{name} read")


@pytest.mark.parametrize("args", [(0.1, 0), (0.1, 0, 0, 0)])
def test_wrong_argument_count_reads_nothing(args):
    ins = Transport_Inspector.__new__(Transport_Inspector)
    with pytest.raises(TypeError):
        ins.central_scattering_states(Untouchable(), *args)


@pytest.mark.parametrize("s, q", [(2, 0), (0, 3)])
def test_spin_or_k_point_out_of_range(s, q):
    tp, ins = analysis(models.uniform_chain())
    with pytest.raises(IndexError):
        ins.central_scattering_states(tp, 0.1, s, q)


# ----------------------------------------------------------------------------- peer

def test_same_transmissions_as_kwant():
    kwant = pytest.importorskip("kwant")
    device = models.ladder_device()
    tp, ins = analysis(device)
    lead = device.leads[0]
    syst = kwant.Builder()
    lat = kwant.lattice.chain(norbs=2)
    for x in range(2):
        syst[lat(x)] = device.h[np.ix_(device.central_index[2 * x:2 * x + 2], device.central_index[2 * x:2 * x + 2])]
    syst[lat(1), lat(0)] = lead.h01
    for sym in (kwant.TranslationalSymmetry((-1,)), kwant.TranslationalSymmetry((1,))):
        ld = kwant.Builder(sym)
        ld[lat(0)] = lead.h00
        ld[lat(1), lat(0)] = lead.h01
        syst.attach_lead(ld)
    fsyst = syst.finalized()
    # The flux normalisation takes the group velocities from the modes at E and E + 1e-8 eV:
    # a forward difference, good to some 1e-8 relative (2e-8 in T at -1 eV), while kwant's
    # velocities are exact.
    for e in (-1.0, 0.3):
        smat = kwant.smatrix(fsyst, e)
        t, vc, k, vl = solve(ins, tp, e)
        assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(smat.transmission(1, 0), abs=1e-7)
        np.testing.assert_allclose(np.linalg.svd(t[1][0], compute_uv=False),
                                   np.linalg.svd(smat.submatrix(1, 0), compute_uv=False), atol=1e-7)
