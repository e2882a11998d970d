import numpy as np
import pytest

import models
from kovra.transport import _selfenergy
from kovra.transport.selfenergy import LeadSelfEnergy
from models import Dense, Slots, lead_slots


def self_energy(lead, **settings):
    se = LeadSelfEnergy(*lead_slots(lead))
    for name, value in settings.items():
        setattr(se, name, value)
    return se


EPS, T = 0.3, -1.2
# Inside and outside the band, its edges, and Bloch phases that are dyadic fractions
# of pi (band centre, pi/4, ...), where plain decimation loses accuracy near the axis.
CHAIN_ENERGIES = np.concatenate([np.linspace(-3.2, 3.8, 15),
                                 EPS + 2 * abs(T) * np.cos(np.pi * np.arange(0, 17) / 16)])


@pytest.mark.parametrize("eta", [1e-2, 1e-4, 1e-6])
@pytest.mark.parametrize("s01", [0.0, 0.15])
def test_chain_self_energy_matches_closed_form(eta, s01):
    se = self_energy(models.chain_lead(EPS, T, s01))
    z = CHAIN_ENERGIES + 1j * eta
    got = np.array([se(e).mat[0, 0] for e in z])
    np.testing.assert_allclose(got, models.chain_self_energy(z, EPS, T, s01), rtol=0, atol=1e-10)
    if s01 == 0:
        band = np.abs(z.real - EPS) < 2 * abs(T)
        assert np.all(got.imag[band] < 0)
        assert np.all(np.abs(got[~band]) < abs(T))


def test_band_centre_near_the_axis_is_repaired_by_newton_steps():
    # Plain decimation is off by ~1e-4 here; the residual check must catch it. Two chains
    # with different hoppings: couplings that are no multiple of the identity go through
    # the decimation (a single chain is solved per mode, below).
    from kovra.transport._selfenergy import lead_self_energy
    lead = models.multichannel_lead((EPS, EPS + 5.0), (T, 0.5 * T))
    z = EPS + 1e-6j
    sigma, counts = lead_self_energy(lead.h00, lead.s00, lead.h01, lead.s01, z, with_report=True)
    assert counts["newton_steps"] > 0
    assert sigma[0, 0] == pytest.approx(models.chain_self_energy(z, EPS, T), abs=1e-12)
    _, counts = lead_self_energy(lead.h00, lead.s00, lead.h01, lead.s01, EPS + 0.77 + 1e-2j, with_report=True)
    assert counts["newton_steps"] == 0 and counts["decimation_steps"] > 0


@pytest.mark.parametrize("s01", [0.0, 0.15], ids=["orthogonal", "overlap"])
@pytest.mark.parametrize("z", [EPS + 1e-6j, EPS + 0.77 + 1e-2j, EPS - 1.999 + 1e-6j, EPS + 3.0, EPS + 0.3 + 0.5j])
def test_scalar_coupling_lead_is_solved_per_mode(z, s01):
    # H01 = t I, S01 = s I, S00 = I: one eigensolve and a closed form per transverse mode,
    # no decimation step; exact at the band centre where decimation needs repairs.
    from kovra.transport._selfenergy import lead_self_energy
    lead = models.chain_lead(EPS, T, s01)
    sigma, counts = lead_self_energy(lead.h00, lead.s00, lead.h01, lead.s01, z, with_report=True)
    assert counts == {"decimation_steps": 0, "newton_steps": 0}
    zs = complex(z.real, max(z.imag, 1e-6))
    if s01 == 0.0:
        assert sigma[0, 0] == pytest.approx(models.chain_self_energy(zs, EPS, T), abs=1e-13)
    else:
        # g_s at Re z + i max(Im z, eta), the coupling factors (t - z s)^2 at z itself
        g = models.chain_self_energy(zs, EPS, T, s01) / (T - zs * s01) ** 2
        assert sigma[0, 0] == pytest.approx((T - z * s01) ** 2 * g, abs=1e-13)


def test_equal_channels_are_solved_per_mode_as_the_sum_of_their_chains():
    # Two chains of equal hopping coupled by an on-site hopping between them: H01 = t I,
    # the modes are the bonding and antibonding chains.
    eps, t, w = 0.2, -1.0, 0.4
    lead = models.Lead(np.array([[eps, w], [w, eps]]), np.eye(2), t * np.eye(2), np.zeros((2, 2)))
    se = self_energy(lead)
    u = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    for e in (-1.5 + 1e-4j, 0.2 + 1e-4j, 2.9 + 1e-3j):
        expected = u @ np.diag([models.chain_self_energy(e, eps + w, t),
                                models.chain_self_energy(e, eps - w, t)]) @ u.T
        np.testing.assert_allclose(se(e).mat, expected, atol=1e-12)


def test_wide_lead_near_the_axis_takes_its_modes_and_gives_every_chain_its_closed_form():
    # 100 chains side by side with different hoppings: no multiple of the identity, an
    # invertible coupling. Close to the real axis the decaying modes (ordered Schur form
    # of the transfer matrix) replace the decimation; further off it the decimation runs.
    from kovra.transport._selfenergy import lead_self_energy
    eps, t = np.linspace(-0.5, 0.5, 100), np.linspace(-1.2, -0.6, 100)
    lead = models.multichannel_lead(eps, t)
    for z, route_is_modes in ((0.3 + 1e-6j, True), (1.05, True), (-0.8 + 1e-3j, False)):
        sigma, counts = lead_self_energy(lead.h00, lead.s00, lead.h01, lead.s01, z, with_report=True)
        assert (counts["decimation_steps"] == 0) == route_is_modes
        zs = complex(z.real, max(z.imag, 1e-6))
        expected = np.diag([models.chain_self_energy(zs, e, tc) for e, tc in zip(eps, t)])
        np.testing.assert_allclose(sigma, expected, atol=1e-10)


@pytest.mark.parametrize("complex_", [False, True], ids=["real", "complex"])
def test_real_lead_self_energy_is_exactly_symmetric(complex_):
    # zS - H - Sigma of a real device is complex symmetric only if Sigma is exactly so;
    # the decimation leaves rounding in it, which is taken out. A complex lead keeps its
    # own (Sigma^T != Sigma).
    lead = models.random_lead(12, seed=4, complex_=complex_)
    sigma = self_energy(lead)(0.3 + 1e-5j).mat
    if complex_:
        assert np.abs(sigma - sigma.T).max() > 1e-3 * np.abs(sigma).max()
    else:
        assert np.array_equal(sigma, sigma.T)


def test_real_energies_are_the_retarded_limit():
    se = self_energy(models.chain_lead(EPS, T))
    e = np.array([EPS, EPS + 1.0, EPS - 2.0, EPS + 3.0])
    got = np.array([se(x).mat[0, 0] for x in e])
    np.testing.assert_allclose(got, models.chain_self_energy(e + 1j * se.eta, EPS, T), atol=1e-10)
    # The limit itself, up to the broadening (away from the band edges).
    np.testing.assert_allclose(got, models.chain_self_energy(e + 1e-14j, EPS, T), atol=1e-5)


def test_multichannel_lead_is_the_sum_of_its_chains():
    eps, t = (0.0, 0.5, -0.4), (-1.0, -0.7, -0.3)
    se = self_energy(models.multichannel_lead(eps, t))
    for e in (-1.5 + 1e-4j, 0.2 + 1e-4j, 0.9 + 1e-3j, 2.4 + 0.5j):
        expected = np.diag([models.chain_self_energy(e, ec, tc) for ec, tc in zip(eps, t)])
        np.testing.assert_allclose(se(e).mat, expected, atol=1e-10)


LEADS = {
    "chain": models.chain_lead(EPS, T),
    "non-orthogonal chain": models.chain_lead(EPS, T, 0.2),
    "two channels": models.multichannel_lead(),
    "random real": models.random_lead(5, seed=3),
    "random complex": models.random_lead(4, seed=4, complex_=True),
    "planes": models.plane_lead(planes=3, width=2, orbitals=2),
}


@pytest.mark.parametrize("name", LEADS)
def test_gamma_is_positive_semidefinite_on_the_real_axis(name):
    se = self_energy(LEADS[name])
    for e in np.linspace(-4, 4, 41):
        sigma = se(e).mat
        gamma = 1j * (sigma - sigma.conj().T)
        lowest = np.linalg.eigvalsh(gamma).min()
        assert lowest > -1e-9 * max(1.0, np.abs(gamma).max()), (e, lowest)


@pytest.mark.parametrize("name", LEADS)
def test_sigma_solves_its_own_surface_equation(name):
    # With the outermost device layer being a principal layer, folding one more layer
    # back onto it reproduces Sigma: Sigma = M01 (M00 - Sigma)^-1 M10, M = zS - H.
    lead = LEADS[name]
    se = self_energy(lead)
    for z in (-1.1 + 1e-3j, 0.4 + 1e-4j, 2.5 + 0.2j, 5.0 + 1e-3j):
        sigma = se(z).mat
        m00, m01 = z * lead.s00 - lead.h00, z * lead.s01 - lead.h01
        m10 = z * lead.s01.conj().T - lead.h01.conj().T
        np.testing.assert_allclose(m01 @ np.linalg.solve(m00 - sigma, m10), sigma, atol=1e-10)


@pytest.mark.parametrize("lead", [models.random_lead(6, seed=8), models.random_lead(5, seed=9, complex_=True),
                                  models.plane_lead(planes=3, width=3, orbitals=2)],
                         ids=["real", "complex", "sparse coupling"])
@pytest.mark.parametrize("bias", [0.0, 0.35])
def test_agrees_with_ase_lead_self_energy(lead, bias):
    ase_selfenergy = pytest.importorskip("ase.transport.selfenergy")
    onsite, coupling = lead.ase_blocks()
    # ASE takes the device coupling as (lead layer rows, device layer columns): H10.
    peer = ase_selfenergy.LeadSelfEnergy(onsite, coupling, coupling, eta=0.0)
    peer.set_bias(bias)
    se = self_energy(lead)
    se.set_bias(bias)
    for e in np.linspace(-3, 3, 13) + 1e-4j:
        np.testing.assert_allclose(se(e).mat, peer.retarded(e), rtol=0, atol=1e-8)


def test_bias_moves_the_lead_levels():
    lead = models.random_lead(3, seed=5)
    shifted, plain = self_energy(lead), self_energy(lead)
    shifted.set_bias(0.4)
    for e in (0.1 + 1e-3j, 1.7 + 0.2j):
        np.testing.assert_allclose(shifted(e).mat, plain(e - 0.4).mat, atol=1e-12)
    with pytest.raises(TypeError):
        shifted.set_bias("0.4")


def test_selectors_pick_spin_and_k_point():
    leads = {(s, k): models.chain_lead(0.1 * s - 0.2 * k, -1.0 + 0.1 * k) for s in range(2) for k in range(3)}
    onsite = Slots([np.eye(1)] * 3, [[leads[s, k].h00 for k in range(3)] for s in range(2)])
    couple = Slots([np.zeros((1, 1))] * 3, [[leads[s, k].h01 for k in range(3)] for s in range(2)])
    se = LeadSelfEnergy(onsite, couple)
    assert (se.s, se.pk) == (0, 0)
    for (s, k), lead in leads.items():
        se.s, se.pk = s, k
        got = se(0.25 + 1e-3j, 7001).mat
        np.testing.assert_allclose(got[0, 0], models.chain_self_energy(0.25 + 1e-3j, lead.h00[0, 0], lead.h01[0, 0]),
                                   atol=1e-10)


def test_each_call_returns_a_fresh_block():
    se = self_energy(models.random_lead(3, seed=2))
    first = se(0.3 + 1e-3j)
    kept = first.mat.copy()
    second = se(-0.8 + 1e-3j, None)
    assert second.mat is not first.mat
    np.testing.assert_array_equal(first.mat, kept)
    copy = first.recover()
    assert copy is not first.mat and copy.dtype == complex
    np.testing.assert_array_equal(copy, first.mat)


@pytest.mark.parametrize("name", ["uniform_chain", "impurity_chain", "nonorthogonal_chain", "multichannel_device"])
@pytest.mark.parametrize("n_layers", [1, 2])
def test_device_transmission_through_the_model_layout(name, n_layers):
    # A dense Caroli route over the device with the decimation's Sigma on each lead's
    # outermost layer: checks the models' orientation against the self-energy's.
    device = models.ALL_DEVICES[name](n_layers=n_layers)
    ses = [self_energy(lead) for lead in device.leads]
    expected = device.answers["transmission"]
    for e in np.linspace(-2.61, 3.09, 20) + 1e-7j:  # no point on a band edge
        t = models.caroli_transmission(device, e, [se(e).mat for se in ses])
        assert t == pytest.approx(expected(e), abs=2e-3), e


def test_nonorthogonal_chain_band_edges():
    device = models.nonorthogonal_chain()
    lo, hi = device.answers["band"]
    se = self_energy(device.leads[0])
    # Gamma vanishes outside the band and not inside.
    for e, open_ in ((lo - 0.05, False), (lo + 0.05, True), (hi - 0.05, True), (hi + 0.05, False)):
        sigma = se(e).mat
        assert (abs(sigma[0, 0].imag) > 1e-3) == open_


@pytest.mark.parametrize("blocks, message", [
    ((np.ones((2, 3)), np.eye(2), np.eye(2), np.eye(2)), "square"),
    ((np.eye(2), np.eye(3), np.eye(2), np.eye(2)), "size"),
    ((np.eye(2), np.eye(2), np.array([[0.1, np.nan], [0, 0]]), np.eye(2)), "NaN"),
    ((np.eye(2), np.eye(2), np.eye(2), np.full((2, 2), np.inf)), "NaN"),
])
def test_bad_blocks_raise_value_error(blocks, message):
    h00, s00, h01, s01 = blocks
    se = LeadSelfEnergy(Slots([s00], [[h00]]), Slots([s01], [[h01]]))
    with pytest.raises(ValueError, match=message):
        se(0.1 + 1e-3j)


def test_bad_energy_raises():
    se = self_energy(models.chain_lead())
    with pytest.raises(ValueError, match="not finite"):
        se(complex(np.nan, 1e-3))
    with pytest.raises(TypeError):
        se("0.1")


def test_decimation_that_does_not_converge_names_the_energy():
    # On the real axis without broadening a propagating mode never decays.
    se = self_energy(models.chain_lead(EPS, T), eta=0.0)
    with pytest.raises(RuntimeError, match=r"0\.7.*eV.*converge"):
        se(0.7)
    se = self_energy(models.random_lead(4), max_iterations=3)
    se.set_bias(0.2)
    with pytest.raises(RuntimeError, match=r"1\.1\+0\.0001j eV \(lead bias 0\.2 eV\)"):
        se(1.1 + 1e-4j)


def test_overflow_inside_the_decimation_is_an_error_not_a_result():
    # Finite blocks whose products overflow: NaN must not pass for a converged result.
    big = np.full((2, 2), 1e300)
    se = LeadSelfEnergy(Slots([np.eye(2)], [[big]]), Slots([np.zeros((2, 2))], [[big]]))
    with pytest.raises(RuntimeError, match="overflow|not finite"):
        se(0.5)


@pytest.mark.parametrize("settings", [dict(eta=np.inf), dict(tolerance=np.inf), dict(tolerance=np.nan)])
def test_settings_must_be_finite(settings):
    with pytest.raises(ValueError, match="finite"):
        self_energy(models.chain_lead(), **settings)(0.1)


def test_blocks_that_hold_no_numbers_raise_numpy_error():
    text = np.array([["a"]], dtype=object)
    with pytest.raises(ValueError, match="complex"):
        _selfenergy.lead_self_energy(text, np.eye(1), -np.eye(1), np.zeros((1, 1)), 0.5)


def test_uncoupled_lead_has_no_self_energy():
    lead = models.chain_lead(0.0, 0.0)
    np.testing.assert_array_equal(self_energy(lead)(0.5).mat, np.zeros((1, 1)))


def test_read_blocks_at_every_call():
    lead = models.chain_lead(EPS, T)
    onsite, couple = lead_slots(lead)
    se = LeadSelfEnergy(onsite, couple)
    before = se(0.2 + 1e-3j).mat
    onsite.H[0][0] = Dense([[EPS + 0.5]])
    after = se(0.2 + 1e-3j).mat
    np.testing.assert_allclose(after[0, 0], models.chain_self_energy(0.2 + 1e-3j, EPS + 0.5, T), atol=1e-10)
    assert not np.allclose(before, after)
