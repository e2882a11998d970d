"""The lead self-energy next to energies where its Bloch factors meet: the series round such
an energy, the modes taken from it, and what is said where no series will do.

References do not share the lead's route: the chains' closed forms with their band bottom
in extended precision, the lead's Bloch pencil or its transfer matrix in extended precision
(mpmath), the perfect wire's bands.
"""
import warnings

import numpy as np
import pytest

import models
from references import band_bottom, boundary_self_energy, decimated_self_energy, pencil_self_energy, self_energy_at
from test_inspector_special_energies import stated_accuracy
from kovra.transport.selfenergy import LeadSelfEnergy


@pytest.mark.parametrize("p", [3, 4, 5, 6], ids=["k^6", "k^8", "k^10", "k^12"])
def test_propagating_modes_next_to_a_band_bottom_of_high_order(p):
    # E = E0 + (1 - cos K)^p, p sites per principal layer: above E0 one channel is open,
    # K = +-acos(1 - d^(1/p)), k = p K / 2 pi, velocity u^(p-1) sin K per radian of the
    # layer's phase (u = d^(1/p)). The factors come from their series round E0, which holds
    # the pencil's factors on the circle (to some 1e-11 next to a K^12 bottom: the reduced
    # transfer problem's, 1e-7 off, would leave the open channel off the unit circle).
    # Below E0 none is open.
    mp = pytest.importorskip("mpmath")
    lead, e0 = models.power_chain_lead(p, 0.3)
    se = LeadSelfEnergy(*models.lead_slots(lead))
    with mp.workdps(40):
        bottom = band_bottom(lead)
    for d in (1e-14, 1e-12, 1e-10, 1e-8, 1e-6):
        modes = se.propagating_modes(e0 + d)
        with mp.workdps(40):
            u = (mp.mpf(e0 + d) - bottom) ** (mp.mpf(1) / p)
            wave = mp.acos(1 - u)
            k, v = float(p * wave / (2 * mp.pi)), float(u ** (p - 1) * mp.sin(wave))
        k = (k + 0.5) % 1 - 0.5
        assert modes is not None and len(modes["k"]) == 2, (d, modes)
        order = np.argsort(modes["velocity"])
        np.testing.assert_allclose(modes["k"][order], [-k, k], rtol=0, atol=1e-9, err_msg=str(d))
        np.testing.assert_allclose(modes["velocity"][order], [-v, v], rtol=1e-8, err_msg=str(d))
        np.testing.assert_allclose(np.abs(modes["u0"]) ** 2, 1 / p, rtol=0, atol=1e-9, err_msg=str(d))
        below = se.propagating_modes(e0 - d)
        assert below is not None and len(below["k"]) == 0, (d, below)


# (lead, E0): a K^8 band bottom, a zigzag ribbon's touching point, a square strip's subband
# edge (its closed form per transverse mode)
COUNTED = {
    "k^8": lambda: models.power_chain_lead(4, 0.3),
    "zigzag, 4 chains": lambda: (models.zigzag_lead(4), 0.0),
    "square strip 5": lambda: (models.strip_lead(5), 2.0),
}


@pytest.mark.parametrize("name", COUNTED)
def test_open_channels_counted_as_the_modes_count_them(name):
    # Next to E0 the lead counts its open channels with its self-energy (they bound T)
    # from the factors its series follows, without the modes' vectors (each factor's
    # velocity from its own series), or from its closed form per transverse mode: as many
    # as the outgoing modes it gives, on both sides of E0.
    lead, e0 = COUNTED[name]()
    se = LeadSelfEnergy(*models.lead_slots(lead))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for d in (1e-12, -1e-12, 1e-8, -1e-8):
            block, modes = se(e0 + d), se.propagating_modes(e0 + d)
            assert block.branch_point is not None and modes is not None, d
            assert block.channels == np.count_nonzero(modes["velocity"] > 0), (d, block.channels, modes["velocity"])
            assert 2 * block.channels == len(modes["k"]), d


def refuse_series_and_circles(monkeypatch):
    """Make the series round a special energy and the circles round it raise."""
    from kovra.transport import selfenergy

    def refuse(*args, **kw):
        raise AssertionError("no series and no circles round an ordinary band edge")

    monkeypatch.setattr(selfenergy._selfenergy, "SelfEnergySeries", refuse)
    monkeypatch.setattr(selfenergy._selfenergy, "continued", refuse)


@pytest.mark.parametrize("name", models.ORDINARY_EDGES)
def test_self_energy_next_to_an_ordinary_edge_of_any_lead(monkeypatch, name):
    # One band's quadratic extremum of a lead that does not fall apart into a chain per
    # transverse mode: its two Bloch factors, refined in double-double, take the place of
    # those of the modes at E (which had Sigma up to 1e-7 off 1e-14 eV from such an edge;
    # the series round it, some 280 ordinary energies the first one on a strip of 60, may
    # not be had at all). No series, no circles; Sigma within what it states (rounding) of
    # the lead's pencil in extended precision, 1e-14 .. 1e-8 eV off on both sides; the lead's
    # open channels those of its modes, the edge's two among them going opposite ways.
    mp = pytest.importorskip("mpmath")
    refuse_series_and_circles(monkeypatch)
    lead, e0, k0 = models.ordinary_edge(name)
    builder = pencil_self_energy if np.linalg.matrix_rank(lead.h01) == lead.size else decimated_self_energy
    se = LeadSelfEnergy(*models.lead_slots(lead))
    counts = {}
    for d in (1e-14, -1e-14, 1e-11, -1e-8):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            block, modes = se(e0 + d), se.propagating_modes(e0 + d)
        assert block.turns == 2 and abs(block.branch_point[0] - e0) < 1e-13 and modes is not None, (d, block.turns)
        with mp.workdps(40):
            ref = self_energy_at(builder, lead, e0 + d, dps=40, eta="1e-32")
        err = np.abs(block.mat - ref).max() / np.abs(ref).max()
        assert err <= block.accuracy <= 1e-12, (d, err, block.accuracy)
        assert block.channels == np.count_nonzero(modes["velocity"] > 0) and 2 * block.channels == len(modes["k"]), d
        counts[np.sign(d)] = block.channels
    # (the open side has the edge's mode more: two where a real lead's extremum at k0 has its
    # mirror at -k0)
    pairs = 1 if k0 in (0.0, 0.5) else 2
    assert abs(counts[1] - counts[-1]) == pairs, counts


@pytest.mark.parametrize("chains", [3, 4, 5, 7], ids="{} chains".format)
def test_open_channels_where_rounding_cannot_tell_the_factors_apart(chains):
    # Within some eps^n of the scale from E = 0, where the edge bands of n chains touch, the
    # n Bloch factors that meet there lie closer together and closer to the unit circle than
    # rounding of lambda resolves: n channels were counted for 1 (within 1e-25 eV for 3
    # chains, 1e-60 eV for more). Their moves from E0, which keep their digits, tell the one
    # pair on the circle at any distance, the smallest subnormal included (and no stray
    # floating-point warning of numpy's where a distance is subnormal).
    se = LeadSelfEnergy(*models.lead_slots(models.zigzag_lead(chains)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for d in (1e-25, -1e-25, 1e-60, -1e-100, 1e-200, 5e-324, -5e-324):
            modes = se.propagating_modes(d)
            assert se(d).channels == 1, d
            assert modes is not None and len(modes["k"]) == 2, (d, modes)
    assert not [str(w.message) for w in caught if " encountered in " in str(w.message)]


# Leads whose Bloch factors meet at E = 0 closer than the modes at E tell them apart. Nine
# chains: 1e-10 eV from E = 0 the nine factors that meet there are 0.08 apart, and rounding
# moves them by more than their distance from the unit circle (another solution of the
# surface equation satisfies it to rounding). Three chains in 0.01 flux quanta, whose
# touching point a field splits into bands that cross: six factors on the unit circle at
# 1e-10 eV, in pairs 2.5e-8 apart (|Sigma| 170); taken from the modes at E, Sigma was off by
# 3e-6 .. 1.2e-5 there, with nothing said; a field tells the two ways round apart.
TOUCHING_LEADS = {
    "9 chains": lambda: [models.zigzag_lead(9)],
    "3 chains in 0.01 flux quanta, both ways round": lambda: [models.zigzag_lead(3, flux=0.01),
                                                              models.mirrored_lead(models.zigzag_lead(3, flux=0.01))],
}


@pytest.mark.parametrize("name", TOUCHING_LEADS)
def test_self_energy_next_to_where_the_bands_of_a_lead_touch(name):
    # Taken round E = 0, Sigma equals the lead's transfer matrix in extended precision,
    # within the accuracy it states, which holds to 1e-10 (nothing warned).
    for lead in TOUCHING_LEADS[name]():
        se = LeadSelfEnergy(*models.lead_slots(lead))
        for d in (1e-12, -1e-10, 1e-8):
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                block = se(d)
            ref = self_energy_at(boundary_self_energy, lead, d)
            error = np.abs(block.mat - ref).max() / np.abs(ref).max()
            assert error <= (block.accuracy or 0.0) <= 1e-10, (d, error, block.accuracy)


@pytest.mark.parametrize("chains", [4, pytest.param(8, marks=pytest.mark.slow)], ids="{} chains".format)
def test_a_series_states_the_error_it_has_next_to_where_the_bands_touch(chains):
    # A zigzag ribbon's self-energy goes like h^-(m-1) at one end and like h^-(m-3) at the
    # other (h^m = E - E0): there the powers between, none of Sigma's in any entry, were
    # counted at the samples' error times |x|^k, and Sigma was stated 5e-9 (4 chains) and
    # 2.4e-11 (8 chains) at 1e-14 eV, 7.4 at 1e-60 eV on 8 chains, where it was right to 1.3e-14
    # (the solves next to E0 then stated the DOS 4e-8 for an error of 6e-14). Now within 100
    # times its error, never below, out to 1e-60 eV; and the series is taken where it states
    # less than the modes followed down to E would.
    lead = models.zigzag_lead(chains)
    for end in (lead, models.mirrored_lead(lead)):
        se = LeadSelfEnergy(*models.lead_slots(end))
        for d in (1e-60, -1e-30, 1e-14, -1e-8, 1e-6):
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                block = se(d)
            precision = dict(dps=110, eta="1e-95") if abs(d) < 1e-20 else {}
            ref = self_energy_at(boundary_self_energy, end, d, **precision)
            error = np.abs(block.mat - ref).max() / np.abs(ref).max()
            followed = se._followed_margin * np.finfo(float).eps * block.energy_scale / abs(d)
            assert error <= block.accuracy <= min(100 * error, followed), (d, error, block.accuracy)


@pytest.mark.parametrize("chains, cut", [pytest.param(10, -1, id="10 chains, cut -1")] + [
    pytest.param(c, cut, marks=pytest.mark.slow, id=f"{c} chains, cut {cut:+d}")
    for c, cut in ((10, 1), (12, -1), (12, 1), (14, -1), (14, 1), (16, -1), (16, 1))])
def test_zigzag_ribbons_cut_along_their_other_zigzag_direction(chains, cut):
    # Cut this way the semi-infinite ribbon ends in a zigzag edge of its own, and its Sigma,
    # continued below the real axis, has poles ever closer to the touching point E0 = 0 as
    # the ribbon widens: circles round E0 must pass inside them, where Sigma grows and the
    # samples lose digits. Next to E0 Sigma is that of the transfer matrix in extended
    # precision within what the lead states, whichever way it is taken; where no circle
    # gives a series, the lead says why. One channel is open on either side of E0.
    from stored_references import OTHER_CUT_SIGMA

    lead = models.zigzag_lead(chains, cut=cut)
    se = LeadSelfEnergy(*models.lead_slots(lead))
    stored = OTHER_CUT_SIGMA.get((chains, cut), {})
    for d in (1e-6, -1e-8, 1e-10, -1e-12):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            sigma = se(d).mat
            modes = se.propagating_modes(d)
        if d in stored:
            orbitals, block = stored[d]
            ref = np.zeros_like(sigma)
            ref[np.ix_(orbitals, orbitals)] = block
        else:
            ref = self_energy_at(boundary_self_energy, lead, d)
        texts = [str(w.message) for w in caught]
        assert all("could not be taken round that energy (" in t for t in texts if "could not be taken" in t), texts
        stated = stated_accuracy(caught)
        assert stated <= max(1e-6, 2e-14 / abs(d)), (d, texts)  # (some eps / |d| at most)
        assert np.abs(sigma - ref).max() <= max(1e-8, stated) * np.abs(ref).max(), (d, stated)
        assert modes is not None and sorted(np.sign(modes["velocity"])) == [-1, 1], (d, modes)
