import re
import warnings

import numpy as np
import pytest
import scipy.linalg as sla

import models
from kovra import _core_testing
from kovra.transport import _selfenergy
from kovra.transport.selfenergy import LeadSelfEnergy
from models import Dense, Slots, lead_slots


def self_energy(lead, **settings):
    se = LeadSelfEnergy(*lead_slots(lead))
    for name, value in settings.items():
        setattr(se, name, value)
    return se


EPS, T = 0.3, -1.2
CONTINUED = "lead modes continued from the real axis"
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
    # with different hoppings: couplings that are no multiple of the identity (a single
    # chain is solved per mode, below), taken by the decimation alone.
    lead = models.multichannel_lead((EPS, EPS + 5.0), (T, 0.5 * T))
    blocks = (lead.h00, lead.s00, lead.h01, lead.s01)
    z = EPS + 1e-6j
    sigma, counts = _core_testing.off_axis_self_energy(*blocks, z, "decimation")
    assert counts["newton_steps"] > 0
    assert sigma[0, 0] == pytest.approx(models.chain_self_energy(z, EPS, T), abs=1e-12)
    _, counts = _core_testing.off_axis_self_energy(*blocks, EPS + 0.77 + 1e-2j, "decimation")
    assert counts["newton_steps"] == 0 and counts["decimation_steps"] > 0


@pytest.mark.parametrize("s01", [0.0, 0.15], ids=["orthogonal", "overlap"])
@pytest.mark.parametrize("z", [EPS + 1e-6j, EPS + 0.77 + 1e-2j, EPS - 1.999 + 1e-6j, EPS + 3.0, EPS + 0.3 + 0.5j,
                               EPS + 0.3 + 1e-7j, EPS - 0.2])
def test_scalar_coupling_lead_is_solved_per_mode(z, s01):
    # H01 = t I, S01 = s I, S00 = I: one eigensolve and a closed form per transverse mode,
    # no decimation step; exact at the band centre where decimation needs repairs. A
    # complex energy is taken as it is, a real one (Im z < eta) at Re z.
    lead = models.chain_lead(EPS, T, s01)
    sigma, counts = _selfenergy.lead_self_energy(lead.h00, lead.s00, lead.h01, lead.s01, z, with_report=True)
    assert counts["route"] == "per transverse mode" and counts["decimation_steps"] == 0
    zs = z if z.imag >= 1e-6 else complex(z.real, 0.0)
    assert sigma[0, 0] == pytest.approx(models.chain_self_energy(zs + 1e-300j, EPS, T, s01), abs=1e-13)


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
        _, counts = _selfenergy.lead_self_energy(lead.h00, lead.s00, lead.h01, lead.s01, e, with_report=True)
        assert counts["route"] == "per transverse mode"


def test_wide_lead_near_the_axis_takes_its_modes_and_gives_every_chain_its_closed_form():
    # 100 chains side by side with different hoppings: no multiple of the identity, an
    # invertible coupling. On the real axis the modes replace the decimation, close to it
    # the modes at Re z carried up to z; further off it (from 1e-5 on, the coupling reaching
    # every orbital with full rank) the decimation runs.
    eps, t = np.linspace(-0.5, 0.5, 100), np.linspace(-1.2, -0.6, 100)
    lead = models.multichannel_lead(eps, t)
    for z, route in ((0.3 + 2e-6j, CONTINUED), (1.05, "lead modes"), (-0.8 + 1e-3j, "decimation")):
        sigma, counts = _selfenergy.lead_self_energy(lead.h00, lead.s00, lead.h01, lead.s01, z, with_report=True)
        assert counts["route"] == route
        expected = np.diag([models.chain_self_energy(z + 1e-300j, e, tc) for e, tc in zip(eps, t)])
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


@pytest.mark.parametrize("lead", [models.chain_lead(EPS, T), models.multichannel_lead((EPS, EPS + 0.4), (T, 0.7 * T))],
                         ids=["per mode", "modes"])
def test_real_energies_are_the_retarded_limit(lead):
    # The limit E + i0 itself, not E + i eta: below eta the imaginary part is dropped.
    se = self_energy(lead)
    for e in (EPS, EPS + 1.0, EPS - 2.0, EPS + 3.0, EPS + 2.4 - 1e-4):
        for z in (e, e + 0.5e-6j, e - 0.0j):
            got = se(z).mat[0, 0]
            assert got == pytest.approx(models.chain_self_energy(e + 1e-300j, EPS, T), abs=1e-12), z


def test_channels_whose_k_zero_band_energy_is_the_energy():
    # Two chains with hoppings -exp(+-0.7i): at E = -2 cos(0.7) both have a mode at k = 0,
    # where H(0) - E S(0) is a small multiple of the identity, however regular its pivots
    # look against each other. Each channel is a chain of hopping 1.
    lead = models.Lead(np.zeros((2, 2), complex), np.eye(2), -np.diag(np.exp([0.7j, -0.7j])), np.zeros((2, 2)))
    se = self_energy(lead)
    for e in -2 * np.cos(0.7) + np.r_[0.0, 1e-9, -1e-9, 1e-7]:
        np.testing.assert_allclose(se(e).mat, models.chain_self_energy(e + 1e-300j) * np.eye(2), atol=1e-12)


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
    for e in np.linspace(-4, 4, 41) + 0.013:  # off the band edges (-2 eV is one), where Sigma does not exist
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


# Every lead family of the models: real and complex, orthogonal and overlapping, with a spin,
# falling apart into parts, ending in a state of its own, with bands that touch.
OFF_AXIS = {
    "chain": models.chain_lead(EPS, T),
    "chain with an overlap": models.chain_lead(EPS, T, 0.2),
    "two channels": models.multichannel_lead(),
    "ladder": models.ladder_lead(),
    "chain, 3 sites per layer": models.layered_chain_lead(3),
    "sodium chain": models.atom_chain_lead(),
    "planes": models.plane_lead(planes=3, width=2, orbitals=2),
    "rank-deficient coupling": models.rank_deficient_lead(),
    "random real": models.random_lead(5, seed=3),
    "random real, no overlap": models.random_lead(6, seed=5, overlap=False),
    "random complex": models.random_lead(4, seed=4, complex_=True),
    "ribbon": models.ribbon_lead(4),
    "square strip": models.strip_lead(5),
    "triangular strip": models.strip_lead(6, "triangular"),
    "diagonal strip": models.strip_lead(5, "diagonal"),
    "strip in a field": models.strip_lead(5, flux=0.15),
    "strip with an overlap": models.strip_lead(4, overlap=0.1),
    "Rashba strip": models.rashba_lead(2),
    "zigzag ribbon": models.zigzag_lead(4),
    "zigzag ribbon, cut along": models.zigzag_lead(3, cut=1),
    "zigzag ribbon in a field": models.zigzag_lead(3, flux=0.1),
    "zigzag tube": models.zigzag_tube(6),
    "dressed zigzag ribbon": models.dressed_zigzag_lead(3, stagger=0.1, edge=0.05, overlap=0.1),
    "armchair ribbon": models.armchair_lead(5),
    "armchair ribbon of 40": models.armchair_lead(20),
    "zigzag ribbon of 40": models.zigzag_lead(20),
    "triangular strip of 30": models.strip_lead(30, "triangular"),
    "armchair ribbon, cut": models.armchair_lead(5, cut=2),
    "zigzag ribbon, every orbital twice": models.doubled_lead(models.zigzag_lead(3)),
    "SSH chain": models.ssh_lead(0.6, 1.0),
    "SSH chain ending in a state": models.ssh_lead(1.0, 0.6),
    "band bottom E ~ k^4": models.quartic_chain_lead()[0],
    "band bottom E ~ k^6": models.power_chain_lead(3)[0],
}


@pytest.mark.parametrize("name", OFF_AXIS)
def test_off_axis_self_energy_is_the_decimations(name):
    # At E + i eta a real lead whose layers do not overlap takes the modes at E carried up
    # to z; on its band edges and other special energies, and any other lead, the modes at
    # z or the decimation. Whatever the route, Sigma solves its surface equation to
    # rounding and is the decimation's where that converged to rounding (tightened to 1e-14;
    # not at every special energy close to the axis: the armchair ribbon's E = 1 at 1e-6 is
    # 8e-5 off), within some eps times the energy scale over eta: near the axis Sigma moves
    # by that much with the rounding of the lead's blocks (measured 1.7e-10 at 1e-6, 1.5e-12
    # at 1e-4 on the sodium chain, where both are 1e-12 off a 50-digit decimation of the
    # same blocks; 9.7e-12 at 1e-3 on the armchair ribbon, the decimation's error there).
    lead = OFF_AXIS[name]
    blocks = (lead.h00, lead.s00, lead.h01, lead.s01)
    se = self_energy(lead, name=name, tolerance=1e-14)
    thresholds = band_thresholds(lead)
    near = thresholds[:: -(-len(thresholds) // 16)]  # (some 16 of a wide lead's)
    energies = np.unique(np.r_[np.linspace(thresholds[0] - 0.3, thresholds[-1] + 0.3, 9),
                               (near[:, None] + np.r_[0.0, 1e-3, -1e-3]).ravel()])
    routes, taken, compared = [], [], 0
    for eta in (1e-6, 1e-4, 1e-3):
        for e in energies:
            z = complex(e, eta)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # (the decimation's, where it is taken)
                sigma = se(z).mat
            route = _selfenergy.lead_self_energy(*blocks, z, tolerance=1e-14, with_report=True)[1]["route"]
            routes.append(route)
            if eta < 1e-5 and np.abs(thresholds - e).min() > 1e-2:
                taken.append(_selfenergy.lead_self_energy(*blocks, z, with_report=True)[1]["route"])
            if route == "decimation":
                continue
            m00, m01 = z * lead.s00 - lead.h00, z * lead.s01 - lead.h01
            m10 = z * lead.s01.conj().T - lead.h01.conj().T
            scale = max(np.abs(sigma).max(), np.abs(lead.h01).max())
            residual = sigma - m01 @ np.linalg.solve(m00 - sigma, m10)
            assert np.abs(residual).max() < 1e-13 * scale, (route, e, eta)
            expected, counts = _core_testing.off_axis_self_energy(*blocks, z, "decimation", 1e-14)
            if counts["residual"] < 1e-14:
                assert np.abs(sigma - expected).max() < 5e-14 / eta * scale, (route, e, eta)
                compared += 1
    assert compared >= (len(routes) - routes.count("decimation")) // 2
    # The route taken (the default tolerance, 1e-12) away from the band edges at 1e-6 (at 1e-4
    # too, but where the couplings reach every orbital with full rank: the decimation is
    # as cheap there).
    continued = taken.count(CONTINUED) / len(taken)
    if np.isrealobj(lead.h00 + lead.h01) and not np.any(lead.s01) and "per transverse mode" not in taken:
        assert continued > 0.8
    else:
        assert continued == 0.0


def test_both_ends_of_a_full_coupling_next_to_its_band_edges():
    # A lead whose couplings reach every orbital (a triangular strip) asked for its mirror
    # image too takes both from its modes at z, within Im z of its bands' edges as well,
    # where the modes at E do not carry up (their steps stall: a quarter of the plot energies
    # of a strip of 300, which then paid two analyses at E and two decimations).
    lead = models.strip_lead(30, "triangular")
    blocks = (lead.h00, lead.s00, lead.h01, lead.s01)
    mirror = (lead.h00, lead.s00, lead.h01.T, lead.s01.T)
    eta = 1e-4
    for e in band_thresholds(lead)[::12]:
        for z in e + eta * np.array([-0.3, 0.0, 0.3]) + 1j * eta:
            sigma, report = _selfenergy.lead_self_energy(*blocks, z, with_report=True, mirror=True)
            assert report["route"] == "lead modes" and report["mirror"] is not None, z
            for got, b in ((sigma, blocks), (report["mirror"][0], mirror)):
                expected, counts = _core_testing.off_axis_self_energy(*b, z, "decimation", 1e-14)
                scale = max(np.abs(expected).max(), np.abs(lead.h01).max())
                assert np.abs(got - expected).max() < 5e-14 / eta * scale, z


@pytest.mark.parametrize("name", OFF_AXIS)
def test_mirror_image_off_the_axis_is_its_own_decimations(name):
    # A real lead carried up from the real axis (or taken at z) gives the self-energy of its
    # mirror image (the couplings transposed: a ribbon's far end) from its growing and
    # incoming modes: equal to
    # the decimation of the mirror's own blocks to rounding, between the bands and next to
    # their edges.
    lead = OFF_AXIS[name]
    blocks = (lead.h00, lead.s00, lead.h01, lead.s01)
    mirror = (lead.h00, lead.s00, lead.h01.T, lead.s01.T)
    thresholds = band_thresholds(lead)
    near = thresholds[:: -(-len(thresholds) // 8)]
    energies = np.unique(np.r_[np.linspace(thresholds[0] - 0.3, thresholds[-1] + 0.3, 7),
                               (near[:, None] + np.r_[1e-3, -1e-3]).ravel()])
    given = carried = 0
    for eta in (1e-6, 1e-4, 1e-3):
        for e in energies:
            z = complex(e, eta)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                sigma, report = _selfenergy.lead_self_energy(*blocks, z, tolerance=1e-14, with_report=True,
                                                             mirror=True)
            carried += report["route"] == CONTINUED or (report["route"] == "lead modes" and
                                                        np.isrealobj(lead.h00 + lead.h01))
            if report["mirror"] is None:
                continue
            # (carried up from E, or where the couplings reach every orbital the modes at z)
            assert report["route"] in (CONTINUED, "lead modes")
            given += 1
            other, residual = report["mirror"]
            assert residual <= 1e-14
            expected, counts = _core_testing.off_axis_self_energy(*mirror, z, "decimation", 1e-14)
            scale = max(np.abs(expected).max(), np.abs(lead.h01).max())
            if counts["residual"] < 1e-14:
                assert np.abs(other - expected).max() < 5e-14 / eta * scale, (e, eta)
            assert np.array_equal(other, other.T)
    # (given nearly wherever the lead's own modes carry up: not where the growing ones' steps
    # do not settle, next to a band edge)
    assert given >= 0.8 * carried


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


def test_decimation_that_stops_early_is_replaced_by_the_modes():
    # Three decimation steps cannot converge at Im z = 1e-4; the modes at z can.
    lead = models.random_lead(4)
    se = self_energy(lead, max_iterations=3)
    se.set_bias(0.2)
    sigma, counts = _selfenergy.lead_self_energy(lead.h00, lead.s00, lead.h01, lead.s01, 1.1 + 1e-4j, 0.2,
                                                 max_iterations=3, with_report=True)
    assert counts["route"] == "lead modes" and counts["residual"] < 1e-12
    np.testing.assert_allclose(se(1.1 + 1e-4j).mat, self_energy(lead)(0.9 + 1e-4j).mat, atol=1e-10)


def test_overflow_inside_the_decimation_is_an_error_not_a_result():
    # Finite blocks whose products overflow: NaN must not pass for a converged result.
    big = np.full((2, 2), 1e300)
    se = LeadSelfEnergy(Slots([np.eye(2)], [[big]]), Slots([np.zeros((2, 2))], [[big]]))
    se.set_bias(0.2)
    with pytest.raises(RuntimeError, match=r"0\.5\+0j eV \(lead bias 0\.2 eV\).*(overflow|not finite)"):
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


# ----------------------------------------------------------------------------- real energies, lead families

def mode_self_energies(lead, energies, shift=1.7):
    """The reference: retarded self-energies at real energies from the lead's modes.

    (B^H + lambda A + lambda^2 B) u = 0 with A = H00 - E S00, B = H01 - E S01, linearised to
    the pencil of order 2n for (psi_0; psi_1) = (u; lambda u) and shifted
    (mu = 1 / (lambda - shift): lambda = 0 and infinity stay finite). The decaying modes
    (|lambda| < 1, Jordan blocks of lambda = 0 included) span the leading Schur vectors
    (V0; V1) of SciPy's ordered Schur form; the outgoing propagating ones are the
    eigenvectors (numpy, batched over the energies) with positive eigenvalues of the
    velocity operator i(lambda B - conj(lambda) B^H) in the metric S(k) within each
    group of equal lambda. Then psi_1 = F psi_0 on their span and Sigma = B F.
    Returns Sigma (m, n, n) and the number of open channels (m,)."""
    h00, s00, h01, s01 = (np.asarray(x, complex) for x in (lead.h00, lead.s00, lead.h01, lead.s01))
    n = len(h00)
    e = np.asarray(energies, float)[:, None, None]
    a, b = h00 - e * s00, h01 - e * s01
    bh = np.conj(np.swapaxes(b, 1, 2))
    eye, zero = np.broadcast_to(np.eye(n), a.shape), np.zeros(a.shape)
    x, y = np.block([[zero, eye], [-bh, -a]]), np.block([[eye, zero], [zero, b]])
    t = np.linalg.solve(x - shift * y, y)
    mu, vec = np.linalg.eig(t)
    with np.errstate(divide="ignore", invalid="ignore"):
        lam = np.where(mu != 0, shift + 1 / mu, np.inf)
    sigma, channels = np.zeros(a.shape, complex), np.zeros(len(e), int)
    for i in range(len(e)):
        _, z, decaying = sla.schur(t[i], output="complex",
                                   sort=lambda m: m != 0 and abs(shift + 1 / m) < 1 - 1e-7)
        psi0, psi1 = [z[:n, :decaying]], [z[n:, :decaying]]
        on_circle = list(np.flatnonzero(np.abs(np.abs(lam[i]) - 1) <= 1e-7))
        while on_circle:
            group = [j for j in on_circle if abs(lam[i][j] - lam[i][on_circle[0]]) < 1e-7]
            on_circle = [j for j in on_circle if j not in group]
            p = lam[i][group[0]] / abs(lam[i][group[0]])
            ug = vec[i, :n, group].T
            velocity = 1j * ug.conj().T @ (p * b[i] - np.conj(p) * bh[i]) @ ug
            metric = ug.conj().T @ (s00 + p * s01 + np.conj(p) * s01.conj().T) @ ug
            v, c = sla.eigh(velocity, metric)
            assert np.abs(v).min() > 1e-9, "a band edge in the reference"
            psi0.append(ug @ c[:, v > 0])
            psi1.append(p * psi0[-1])
            channels[i] += np.sum(v > 0)
        psi0, psi1 = np.hstack(psi0), np.hstack(psi1)
        assert psi0.shape == (n, n)
        sigma[i] = b[i] @ psi1 @ np.linalg.inv(psi0)
    return sigma, channels


def band_thresholds(lead, nk=1024):
    """The band extrema of the lead (sorted bands on a k grid, each extremum refined by
    the parabola through its neighbours)."""
    k = 2 * np.pi * np.arange(nk) / nk
    p = np.exp(1j * k)[:, None, None]
    hk = lead.h00 + p * lead.h01 + np.conj(p) * lead.h01.conj().T
    sk = lead.s00 + p * lead.s01 + np.conj(p) * lead.s01.conj().T
    li = np.linalg.inv(np.linalg.cholesky(sk))
    bands = np.linalg.eigvalsh(li @ hk @ np.conj(np.swapaxes(li, 1, 2)))
    out = []
    for band in bands.T:
        for j in (np.argmin(band), np.argmax(band)):
            f0, f1, f2 = band[j - 1], band[j], band[(j + 1) % nk]
            curvature = f0 - 2 * f1 + f2
            out.append(f1 - (f2 - f0) ** 2 / (8 * curvature) if curvature else f1)
    return np.unique(np.round(out, 10))


# name: (lead, energies of the failures or of interest, exact band edges)
FAMILIES = {
    "chain, 3 sites per layer": (models.layered_chain_lead(3), [0.0, 1.0], [2.0, -2.0]),
    "sodium chain": (models.atom_chain_lead(), [-2.9655, -1.0345], []),
    "gold chain, 3 atoms per layer": (models.atom_chain_lead("Au", 3, 2.5), [], []),
    "planes, interior orbitals": (models.plane_lead(planes=3, width=2, orbitals=2), [], []),
    "square strip 5": (models.strip_lead(5), [0.0], [1.0, -2.0, 3.0]),
    "square strip 6": (models.strip_lead(6), [0.0], []),
    "strip 5 in a field": (models.strip_lead(5, flux=0.15), [0.0, 0.011], []),
    "strip 6 in a field": (models.strip_lead(6, flux=0.15), [0.0, 0.011], []),
    "zigzag ribbon": (models.zigzag_lead(8, t=-2.7), [2.7e-4, -1e-5], []),
    "non-orthogonal lead": (models.random_lead(4, seed=3), [], []),
    "rank-deficient coupling": (models.rank_deficient_lead(), [], []),
}


# Energies with no finite closed-side limit: bands touching at a point of high order
# (the zigzag ribbon's edge bands at k = pi, E = 0: E ~ q^8, open on both sides), and
# the edge at |t| where every subband meets at k = pi and Sigma grows like 1/sqrt(d).
TOUCHING = {"zigzag ribbon": [0.0, 2.7]}


@pytest.mark.parametrize("name", FAMILIES)
def test_real_energies_from_the_modes(name):
    # Every energy over the bands, near every threshold (1e-4 to 1e-2 eV, flat bands
    # included) and at the family's own: the reference's Sigma to 1e-9 relative, Gamma
    # positive semidefinite, a perfect wire transmitting its open channels, no warning.
    lead, extra, edges = FAMILIES[name]
    thresholds = band_thresholds(lead)
    offsets = np.r_[1e-4, 1e-3, 1e-2]
    energies = np.unique(np.r_[np.linspace(thresholds[0] - 0.5, thresholds[-1] + 0.5, 401), extra, lead.fermi,
                               0.5 * (thresholds[0] + thresholds[-1]),
                               (thresholds[:, None] + np.r_[offsets, -offsets]).ravel()])
    energies = energies[~np.isin(energies, edges + TOUCHING.get(name, []))]
    right, left = self_energy(lead, name=name), self_energy(models.wire_device(lead).leads[0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sigma = np.array([right(e).mat for e in energies])
        sigma_left = np.array([left(e).mat for e in energies])
    expected, channels = mode_self_energies(lead, energies)
    scale = np.maximum(np.abs(expected).max(axis=(1, 2)), np.abs(lead.h01).max())
    error = np.abs(sigma - expected).max(axis=(1, 2)) / scale
    assert error.max() < 1e-9, energies[np.argmax(error)]
    gamma = 1j * (sigma - np.conj(np.swapaxes(sigma, 1, 2)))
    assert np.linalg.eigvalsh(gamma).min(axis=1).min() > -1e-10 * scale.max()
    g = np.linalg.inv(energies[:, None, None] * lead.s00 - lead.h00 - sigma - sigma_left)
    gamma_left = 1j * (sigma_left - np.conj(np.swapaxes(sigma_left, 1, 2)))
    wire = np.real(np.einsum("eab,ebc,ecd,eda->e", gamma_left, g, gamma, np.conj(np.swapaxes(g, 1, 2))))
    np.testing.assert_allclose(wire, channels, rtol=0, atol=1e-8)
    assert channels.max() > 0
    # On an edge: a warning naming it, and the limit from the side where its mode is
    # closed (Sigma = S0 + a sqrt(d) + b d there: 2 S(d) - S(4d) is S0 to 2 b d).
    right.set_bias(0.25)
    for edge in edges:
        with pytest.warns(RuntimeWarning, match=rf"of {name} at energy {edge + 0.25:g}\+0j eV: the energy lies on "
                                                rf"a band edge of the lead \(its modes at k = "):
            at_edge = right(edge + 0.25).mat
        counts = mode_self_energies(lead, np.r_[edge - 1e-6, edge + 1e-6])[1]
        side = -1 if counts[0] < counts[1] else 1
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            # (but the DOS next to the edge, which grows like |d|^(-1/2), is warned of there)
            warnings.filterwarnings("ignore", "lead self-energy .* from .* on a band edge of the lead, which",
                                    RuntimeWarning)
            near, far = (right(edge + 0.25 + side * d).mat for d in (1e-8, 4e-8))
        assert np.abs(at_edge - (2 * near - far)).max() < 1e-6 * scale.max(), edge
        assert np.linalg.eigvalsh(1j * (at_edge - at_edge.conj().T)).min() > -1e-10 * scale.max()


def test_wide_lead_with_many_open_channels():
    # A triangular strip of 60 (25 to 53 open channels), where a stabiliser inside the unit
    # circle can leave Sigma 1e-7 off with unremarkable pivots, and -2.4877 eV lies 0.026
    # eV above a band's minimum without being a band edge: Sigma holds to its equation.
    # (The modes' eigenvectors are themselves that inaccurate here: the reference is
    # Sigma's own equation, Gamma, and a perfect wire's channel count from the bands.)
    lead = models.strip_lead(60, "triangular")
    energies = np.r_[-2.4877, -2.3, 0.5123, 1.7, np.linspace(-2.93, 2.87, 9)]
    right, left = self_energy(lead, name="the triangular strip"), self_energy(models.wire_device(lead).leads[0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sigma = np.array([right(e).mat for e in energies])
        sigma_left = np.array([left(e).mat for e in energies])
    b = lead.h01
    surface = np.linalg.inv(energies[:, None, None] * lead.s00 - lead.h00 - sigma)
    residual = np.abs(b @ surface @ b.conj().T - sigma).max(axis=(1, 2)) / np.abs(sigma).max(axis=(1, 2))
    assert residual.max() < 1e-12, energies[np.argmax(residual)]
    gamma = 1j * (sigma - np.conj(np.swapaxes(sigma, 1, 2)))
    assert np.linalg.eigvalsh(gamma).min() > -1e-12
    k = 2 * np.pi * np.arange(2048) / 2048
    hk = lead.h00 + np.exp(1j * k)[:, None, None] * b + np.exp(-1j * k)[:, None, None] * b.conj().T
    above = np.linalg.eigvalsh(hk)[:, None, :] > energies[None, :, None]
    channels = np.sum(above != np.roll(above, 1, axis=0), axis=(0, 2)) // 2
    g = np.linalg.inv(energies[:, None, None] * lead.s00 - lead.h00 - sigma - sigma_left)
    gamma_left = 1j * (sigma_left - np.conj(np.swapaxes(sigma_left, 1, 2)))
    wire = np.real(np.einsum("eab,ebc,ecd,eda->e", gamma_left, g, gamma, np.conj(np.swapaxes(g, 1, 2))))
    np.testing.assert_allclose(wire, channels, rtol=0, atol=1e-9)
    assert channels.min() > 10


@pytest.mark.parametrize("lead", [
    models.strip_lead(120, "triangular"),
    models.strip_lead(120, "triangular", overlap=0.1),
], ids=["triangular strip of 120", "with overlaps"])
def test_wide_full_rank_couplings_below_the_stabilisers(lead):
    # Couplings of full rank on wide triangular strips, whose stabiliser c = 1/2 fails below
    # 2|t| (S singular to rounding): their modes come from the inverse transfer matrix, the
    # layer amplitudes from a stabiliser of their own. Over the bands and next to band edges
    # there (1e-4 and 1e-7 eV from the band energies at k = 0 and pi, extrema of a real
    # lead's bands): Sigma holds to its own equation, agrees with kwant's (orthogonal lead),
    # Gamma is positive semidefinite and a perfect wire transmits a whole number of
    # channels, without warnings.
    edges = np.concatenate([sla.eigh(lead.h00 + p * (lead.h01 + lead.h01.T), lead.s00 + p * (lead.s01 + lead.s01.T),
                                     eigvals_only=True) for p in (1, -1)])
    near = np.sort(edges[(edges > -3.5) & (edges < 1.8)])[::40]
    energies = np.r_[-3.1, -0.7, 0.4, 1.6, (near[:, None] + np.r_[1e-4, -1e-4, 1e-7, -1e-7]).ravel()]
    right, left = self_energy(lead), self_energy(models.wire_device(lead).leads[0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sigma = np.array([right(e).mat for e in energies])
        sigma_left = np.array([left(e).mat for e in energies])
    a = energies[:, None, None] * lead.s00 - lead.h00
    b = energies[:, None, None] * lead.s01 - lead.h01
    surface = np.linalg.inv(a - sigma)
    scale = np.abs(sigma).max(axis=(1, 2))
    residual = np.abs(b @ surface @ np.conj(np.swapaxes(b, 1, 2)) - sigma).max(axis=(1, 2)) / scale
    assert residual.max() < 1e-12, energies[np.argmax(residual)]
    gamma = 1j * (sigma - np.conj(np.swapaxes(sigma, 1, 2)))
    assert np.linalg.eigvalsh(gamma).min() > -1e-12 * scale.max()
    g = np.linalg.inv(a - sigma - sigma_left)
    gamma_left = 1j * (sigma_left - np.conj(np.swapaxes(sigma_left, 1, 2)))
    wire = np.einsum("eab,eba->e", gamma_left @ g, gamma @ np.conj(np.swapaxes(g, 1, 2))).real
    np.testing.assert_allclose(wire, np.round(wire), rtol=0, atol=1e-8)
    assert wire.min() > 5
    if not lead.s01.any():
        kwant = pytest.importorskip("kwant")
        for e, mine in zip(energies, sigma):
            theirs = kwant.physics.selfenergy(lead.h00 - e * lead.s00, lead.h01.conj().T)
            assert np.abs(mine - theirs).max() < 1e-9 * np.abs(theirs).max(), e


# ----------------------------------------------------------------------------- peer: kwant's transmission

def kwant_wire(kwant, device):
    """kwant's system of a `defect_wire`: one matrix-valued site per principal layer."""
    lead = device.leads[1]
    n, cells = lead.size, len(device.central_index) // lead.size
    lattice = kwant.lattice.chain(norbs=n)
    system = kwant.Builder()
    for x in range(cells):
        block = slice(x * n, (x + 1) * n)
        system[lattice(x)] = device.h_central[block, block]
        if x:
            system[lattice(x), lattice(x - 1)] = device.h_central[block, block.start - n:block.start]
    for direction in (-1, 1):
        half = kwant.Builder(kwant.TranslationalSymmetry((direction,)))
        half[lattice(0)] = lead.h00
        half[lattice(1), lattice(0)] = lead.h01.conj().T
        system.attach_lead(half)
    return system.finalized()


@pytest.mark.parametrize("lead, energies", [
    # within 1e-3 eV of the flat edge band (at 0, a threshold) and 1e-5 from two others
    (models.zigzag_lead(8, t=-2.7), [1e-5, -2e-5, 3e-4, -1e-3, 0.37, -1.3, 2.7 - 1e-5, 2.7 + 1e-5]),
    # a singular on-site block at 0 (odd width) and a subband edge at 0.0107
    (models.strip_lead(5, flux=0.15), [0.0, 0.011, 0.5, -1.2, 2.3]),
    (models.strip_lead(8, flux=0.1), [0.0, 0.011, -0.7, 1.9]),
], ids=["zigzag ribbon", "strip 5 in a field", "strip 8 in a field"])
def test_transmission_at_real_energies_is_kwants(lead, energies):
    # The package's route with its defaults: the lead self-energies and the layered
    # solve for G between the two outermost layers.
    kwant = pytest.importorskip("kwant")
    device = models.defect_wire(lead, cells=3, orbital=1, shift=0.7)
    system = kwant_wire(kwant, device)
    c = models.device_containers(device)
    thresholds = band_thresholds(lead)
    near = thresholds[np.abs(thresholds) < 3][::3]
    for e in np.r_[energies, near + 2e-6, near - 2e-6]:
        sigma = [se(e) for se in c.selfenergies]
        g, _ = c.hsd.abstract_sub_green_matrix(e, sigma, 0, 1)
        gamma = [1j * (x.mat - x.mat.conj().T) for x in sigma]
        t = np.trace(gamma[0] @ g @ gamma[1] @ g.conj().T).real
        assert t == pytest.approx(kwant.smatrix(system, e).transmission(1, 0), abs=1e-6), e


# ----------------------------------------------------------------------------- through the calculator

def test_density_with_a_near_axis_path_100_times_closer():
    # The contour's near-axis path at Im z = 1e-6 (default 1e-4) meets E = 0, where the
    # 3-site layer's on-site block is singular (a decimation that inverts it fails). A perfect
    # wire between two lead levels holds their mean occupation, 1/2 here; the closer
    # path is the more accurate one.
    device = models.wire_device(models.layered_chain_lead(3), n_layers=2)
    error = []
    for eta in (1e-4, 1e-6):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            tp = models.transport(device, kt=0.01, lead_fermi=[0.1, -0.1], contour=dict(eta=eta, eqinttol=1e-6))
        assert tp.contour.eta == eta
        error.append(np.abs(np.diag(tp.hsd.D[0][0].recover()) - 0.5).max())
    assert error[1] < 1e-5 and error[1] < 0.1 * error[0]


# ----------------------------------------------------------------------------- accuracy reports

def test_inaccurate_results_warn_once_per_lead_and_energy(monkeypatch):
    # The compiled route's report decides: a residual above 1e-8 warns for every energy
    # (the nearest other one included), once for an energy already reported, and for
    # another lead.
    residual = {"value": 1e-6}

    def reporting(*args):
        return np.zeros((1, 1), complex), dict(route="decimation", residual=residual["value"],
                                               decimation_steps=0, newton_steps=0, band_edges=[])

    monkeypatch.setattr(_selfenergy, "lead_self_energy", reporting)
    first, second = self_energy(models.chain_lead(), name="lead 0"), self_energy(models.chain_lead())
    for e in (0.3 + 1e-5j, 0.3 + 2e-5j, 0.3000001, 0.35):
        with pytest.warns(RuntimeWarning, match=re.escape(f"lead 0 at energy {complex(e):.12g} eV: ") + ".* 1.0e-06"):
            first(e)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        first(0.35)
        residual["value"] = 1e-9
        first(1.3)
    residual["value"] = 1e-6
    for se, e in ((first, 0.45), (second, 0.3)):
        with pytest.warns(RuntimeWarning, match="principal layer" if se is second else "lead 0"):
            se(e)


# ---- a real pole inside a gap ---------------------------------------------------------------

def ssh_sigma(intra, inter, e):
    """Sigma on the coupled orbital of `models.ssh_lead` at a real energy inside its gap: w^2 g,
    g on the first site of a -v- b -w- a ... solving e w^2 g^2 - (e^2 + w^2 - v^2) g + e = 0
    (the root that stays finite at e = 0 where v > w, and is the pole (w^2 - v^2) / e where v < w)."""
    b = e * e + inter**2 - intra**2
    q = b + np.sign(b) * np.sqrt(b * b - 4 * e * e * inter**2)  # roots q / (2 e w^2) and 2 e / q
    return q / (2 * e) if b > 0 else 2 * e * inter**2 / q


@pytest.mark.parametrize("energy", [0.0, 1e-12, -1e-9, 1e-6, -1e-3])
def test_end_state_inside_a_gap_is_a_pole(energy):
    # An SSH chain whose first bond is the weak one (0.6 against 1.0) ends in a state at E = 0,
    # inside its gap: Sigma ~ (1 - 0.36) / E on its coupled orbital, real. With one coupled
    # orbital its amplitudes cannot be "dependent", and the pole is found all the same (a
    # decimation gives -9.6e5 i at E = 0). Near it Sigma is reported with its pole's part
    # X diag(1/s) Y^H.
    se = LeadSelfEnergy(*lead_slots(models.ssh_lead(0.6, 1.0)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        block = se(energy)
    assert np.all(np.isfinite(block.mat)) and np.abs(block.mat.imag).max() < 1e-12
    # s on the states' scale is |E| / 0.64: within 1e-8 of the pole s = 0 and mat leaves that
    # part out, within 1e-4 the part is reported (mat is Sigma itself), beyond no part
    s_exact = abs(energy) / 0.64
    if s_exact < 1e-8:
        assert block.pole[2][0] == 0 and np.abs(block.mat).max() < 1e-12
    else:
        assert (block.pole is None) == (s_exact > 1e-4)
        assert block.mat[1, 1] == pytest.approx(ssh_sigma(0.6, 1.0, energy), rel=1e-12)
        if block.pole is not None:
            assert block.pole[2][0] == pytest.approx(s_exact, rel=1e-9)
    # the lead cut the other way has no end state: no pole, Sigma -> 0 at E = 0
    trivial = LeadSelfEnergy(*lead_slots(models.ssh_lead(1.0, 0.6)))(energy)
    assert trivial.pole is None
    assert trivial.mat[1, 1] == pytest.approx(ssh_sigma(1.0, 0.6, energy) if energy else 0.0, rel=1e-12, abs=1e-15)


# ---- continued around a real energy --------------------------------------------------------

@pytest.mark.parametrize("eps, s01", [(0.0, 0.0), (0.4, 0.2)])
def test_continued_around_an_energy_in_the_band(eps, s01):
    # Inside the band (0.3 eV) Sigma is analytic: one turn brings it back, above the axis it
    # is the retarded self-energy at the complex energy, below it the continuation of the
    # real axis' value, (z - eps)/2 - i sqrt(tau^2 - ((z - eps)/2)^2) on one branch
    # throughout (tau = t - z s), not the decaying root that the lead takes there.
    lead = models.Lead(np.array([[eps]]), np.eye(1), np.array([[-1.0]]), np.array([[s01]]))
    se = LeadSelfEnergy(*lead_slots(lead))
    turns, blocks = se.continued(0.3, 0.05, points=12)
    assert turns == 1 and len(blocks) == 12
    for j, block in enumerate(blocks):
        z = 0.3 + 0.05 * np.exp(2j * np.pi * (j + 0.5) / 12)
        w, tau = z - eps, -1.0 - z * s01
        closed = w / 2 - 1j * np.sqrt(tau * tau - (w / 2) ** 2)
        assert block.mat[0, 0] == pytest.approx(closed, abs=1e-12), j
        if z.imag > 0:
            assert block.mat[0, 0] == pytest.approx(se(z).mat[0, 0], abs=1e-12)


@pytest.mark.parametrize("chains", [2, 3, 5])
def test_continued_around_touching_bands(chains):
    # The zigzag ribbon's edge bands touch at E = 0 (E ~ q^chains): Sigma comes back to
    # itself after `chains` turns, not before; a circle within the band away from it, after one.
    se = LeadSelfEnergy(*lead_slots(models.zigzag_lead(chains)))
    turns, blocks = se.continued(0.0, 1e-4, points=8)
    assert turns == chains and len(blocks) == 8 * chains
    assert np.all(np.isfinite([b.mat for b in blocks]))
    assert se.continued(0.5, 1e-4, points=8)[0] == 1
    se.set_bias(0.25)  # the levels move with the bias, and the touching point with them
    assert se.continued(0.25, 1e-4, points=8)[0] == chains


def test_a_leads_series_is_paid_once_per_process(monkeypatch):
    # What a lead's special energies cost (its series round E0, the circles the analysis
    # asks for) is kept by the values of its blocks: a second LeadSelfEnergy on equal blocks
    # (a new calculator or device with the same leads) pays nothing, blocks one rounding
    # step apart are another lead, and past the byte budget the least recently used lead
    # goes first.
    from kovra.transport import _cache, selfenergy

    kept = _cache.Cache()
    monkeypatch.setattr(_cache, "CACHE", kept)
    built, series = [], _selfenergy.SelfEnergySeries

    def counted(*args):
        built.append(args[4:6])
        return series(*args)

    monkeypatch.setattr(selfenergy._selfenergy, "SelfEnergySeries", counted)
    lead = models.zigzag_lead(3)
    nudged, third = (models.Lead(lead.h00 + np.diag(np.r_[step, np.zeros(lead.size - 1)]), lead.s00, lead.h01,
                                 lead.s01) for step in (np.spacing(1.0), 2 * np.spacing(1.0)))

    def sigma(lead, e):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return LeadSelfEnergy(*lead_slots(lead))(e).mat

    first = sigma(lead, 1e-9)
    np.testing.assert_array_equal(sigma(lead, 1e-9), first)
    sigma(lead, -2e-9)
    assert len(built) == 1
    sigma(nudged, 1e-9)
    assert len(built) == 2
    # (the circles round E0 inside the series' own come from it, with no walk of the modes)
    monkeypatch.setattr(_selfenergy, "continued", None)
    circles = [LeadSelfEnergy(*lead_slots(lead)).continued(0.0, 1e-4, points=8) for _ in range(2)]
    assert circles[1] is circles[0]
    # (a budget that holds one lead alone: the least recently used makes room)
    kept.clear()
    sigma(third, 1e-9)
    kept.budget = kept.nbytes
    sigma(lead, 1e-9)
    sigma(third, 1e-9)
    assert len(built) == 5


@pytest.mark.parametrize("chains", [6, 12])
def test_series_round_touching_bands_equals_the_modes_inside_its_circle(chains):
    # The series of Sigma round E = 0 (E ~ q^chains) from its circle of radius 1e-3: the
    # full circle of 24 samples a turn at 6 chains, the coarse one of 12 at 12 chains
    # (its error taken from the top eighth of its powers). 1e-4 eV off E0, well inside the
    # circle, the modes still tell the factors apart (1e-4^(1/12) = 0.46, the reference
    # keeps some 1e-12): the reference's Sigma there to 1e-10 of its size, and an accuracy
    # stated near rounding, as on the full circle.
    lead = models.zigzag_lead(chains)
    series = _selfenergy.SelfEnergySeries(lead.h00, lead.s00, lead.h01, lead.s01, 0.0, 0.0, 0.5, 1e-3)
    assert series.turns == chains and series.radius == 1e-3
    assert len(series.samples()) == chains * (12 if chains >= 10 else 24)
    for d in (1e-4, -1e-4, 3e-4):
        sigma, accuracy = series.at(d, 0.0)
        expected = mode_self_energies(lead, np.r_[d])[0][0]
        error = np.abs(sigma - expected).max() / np.abs(expected).max()
        assert error < 1e-10 and accuracy < 1e-12, (d, error, accuracy)


def test_a_pickled_lead_self_energy_loads_by_its_public_name():
    # Pickles name the class where users import it from; what the process learnt of the
    # lead (an older version kept it as "_leads") and the warnings given stay behind.
    import pickle

    se = self_energy(models.strip_lead(4), name="lead 0")
    se.set_bias(0.1)
    before = se(0.7).mat
    se.__dict__["_leads"] = {"stale": 1}
    data = pickle.dumps(se, protocol=2)
    assert b"kovra.transport.selfenergy" in data and b"LeadSelfEnergy" in data
    clone = pickle.loads(data)
    assert type(clone) is LeadSelfEnergy and not {"_leads", "_keys", "_warned"} & set(vars(clone))
    assert (clone.name, clone.bias) == ("lead 0", 0.1)
    np.testing.assert_array_equal(clone(0.7).mat, before)


@pytest.mark.parametrize("overlap", [0.0, 0.1], ids=["orthogonal", "overlap"])
@pytest.mark.parametrize("distance", [-1e-5, -1e-9, 1e-9, 1e-7])
def test_a_uniform_phase_on_the_couplings_is_a_gauge_next_to_an_edge(overlap, distance):
    def lead_blocks(lead):
        return lead.h00, lead.s00, lead.h01, lead.s01

    # H01 and S01 of one phase phi: the strip of real couplings with k moved by -phi / 2 pi.
    # Next to a subband edge both take the closed form per transverse mode: the same Sigma,
    # and the same modes at k - phi / 2 pi with the same velocities.
    phi = 0.7
    strip = models.strip_lead(4)
    real = models.Lead(strip.h00, strip.s00, strip.h01, overlap * np.eye(4))
    turned = models.Lead(real.h00, real.s00, real.h01 * np.exp(1j * phi), real.s01 * np.exp(1j * phi))
    levels = np.linalg.eigvalsh(real.h00)
    edge = (levels[1] + 2 * real.h01[0, 0]) / (1 + 2 * overlap)  # the second mode's edge at k = 0
    energy = edge + distance
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got = {name: self_energy(lead) for name, lead in (("real", real), ("turned", turned))}
        sigma = {name: se(energy) for name, se in got.items()}
        # (further from the edge than a special energy's reach: the modes at the energy)
        modes = {name: se.propagating_modes(energy) or _selfenergy.modes(*lead_blocks(lead), energy)
                 for (name, se), lead in zip(got.items(), (real, turned))}
    if abs(distance) < 1e-6:
        assert sigma["turned"].branch_point is not None and sigma["turned"].accuracy < 1e-13
    scale = np.abs(sigma["real"].mat).max()
    np.testing.assert_allclose(sigma["turned"].mat, sigma["real"].mat, rtol=0, atol=1e-13 * scale)
    k = (modes["real"]["k"] - phi / (2 * np.pi) + 0.5) % 1.0 - 0.5
    order = np.argsort(k)
    np.testing.assert_allclose(modes["turned"]["k"], k[order], rtol=1e-10)
    np.testing.assert_allclose(modes["turned"]["velocity"], modes["real"]["velocity"][order], rtol=1e-10)
    np.testing.assert_allclose(modes["turned"]["u1"], modes["turned"]["u0"] * modes["turned"]["lambda"].T,
                               rtol=0, atol=1e-14)
