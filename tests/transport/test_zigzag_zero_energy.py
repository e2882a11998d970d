"""Zigzag ribbons next to E = 0, where their edge bands touch (E ~ q^n for n chains): a
lead's self-energy there comes from its series on a circle round E = 0, which the lead's
modes take n turns to come back round. Each turn passes the same energies: the lead's
pencil is solved once per point of the circle, not once per turn and point, and ribbons
wider than 24 chains have their series too. The device's circles round E = 0, all inside
the lead's own, take the leads' self-energies from that series: no lead is walked round
them again.
"""
import warnings

import numpy as np
import pytest

import models
import references
from faults import calls_noted
from kovra.transport import _cache, _round_special, _selfenergy, selfenergy
from kovra.transport._selfenergy import SelfEnergySeries

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def lead_series(lead, mirrored=False):
    """The series round E = 0 of the zigzag `lead` (of its mirror image: the device's left
    lead), on a circle of 1e-3 of its scale as the lead self-energy takes it."""
    h01, s01 = (lead.h01.T.copy(), lead.s01.T.copy()) if mirrored else (lead.h01, lead.s01)
    return SelfEnergySeries(lead.h00, lead.s00, h01, s01, 0.0, 0.0, 0.5, 3e-3)


# chains, the samples per turn of each circle whose pencil is solved: from ten turns on a
# circle of 12 is tried first and converges; a lead of fewer turns follows its modes round
# that one on the reduced problem alone (they come back before the tenth turn, from which
# its samples would be taken: their pencils were solved for nothing, 12 of 36 at 6 chains),
# and walks the circle of 24. Each circle's pencil is solved at its points.
CIRCLES = [(6, [24]), (12, [12]), (26, [12])]


@pytest.mark.parametrize("chains, circles", CIRCLES)
def test_a_leads_circle_solves_its_pencil_once_per_point(chains, circles):
    lead = models.zigzag_lead(chains)
    for mirrored in (False, True):
        series = lead_series(lead, mirrored)
        assert series.turns == chains
        assert series.sample_count == chains * circles[-1]
        # (once per turn and point before: 312 QZ iterations of the pencil at 26 chains)
        assert series.pencil_solves == sum(circles)


def coupled_apart(n=32, seed=3):
    """A random complex lead whose coupling reaches half the orbitals of a layer from a
    quarter of the next: the pencil's coupled part is itself singular."""
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))
    h01 = np.zeros((n, n), complex)
    h01[:n // 2, n // 2:3 * n // 4] = rng.standard_normal((n // 2, n // 4)) + 1j * rng.standard_normal((n // 2, n // 4))
    return models.Lead(0.3 * (a + a.conj().T), np.eye(n), h01, np.zeros((n, n)))


def retarded_by_qz(lead, z):
    """Sigma at z (Im z > 0) from the lead's whole pencil on (psi_j-1, psi_j) by scipy's QZ,
    its factors inside the unit circle taken."""
    linalg = pytest.importorskip("scipy.linalg")
    n = lead.size
    m00, m01 = z * lead.s00 - lead.h00, z * lead.s01 - lead.h01
    m10 = z * lead.s01.conj().T - lead.h01.conj().T
    zero, one = np.zeros((n, n)), np.eye(n)
    a, b = np.block([[zero, one], [-m10, -m00]]), np.block([[one, zero], [zero, m01]])
    _, _, alpha, beta, _, vectors = linalg.ordqz(a, b, sort=lambda al, be: np.abs(al) < np.abs(be), output="complex")
    assert np.count_nonzero(np.abs(alpha) < np.abs(beta)) == n
    return -m01 @ vectors[n:, :n] @ np.linalg.inv(vectors[:n, :n])


# Leads of 32 orbitals whose coupling leaves orbitals out (the factors 0 and infinite ones
# of their pencils are split off before the QZ iteration: zigzag ribbons cut each way, in a
# field, with an overlap; one whose coupled part is itself singular, which is solved
# whole) and one whose coupling leaves none out: (lead, E0, radius).
CONTINUED = [(models.zigzag_lead(16), 0.0, 3e-3), (models.zigzag_lead(16, cut=1), 0.0, 3e-3),
             (models.zigzag_lead(16, cut=-1), 0.0, 3e-3), (models.zigzag_lead(16, flux=0.1), 0.0, 3e-3),
             (models.dressed_zigzag_lead(16, edge=0.1, overlap=0.05), 0.3, 1e-2),
             (coupled_apart(), 0.2, 5e-2), (models.rank_deficient_lead(32, 16), 0.1, 5e-2)]


@pytest.mark.parametrize("lead, e0, radius", CONTINUED)
def test_a_leads_walk_samples_its_retarded_self_energy_as_the_whole_pencil(lead, e0, radius):
    # The samples of the circle's first half (above the axis, on the retarded sheet, where
    # the walk starts; every third from 6 turns on) against scipy's QZ of the whole pencil.
    turns, sigma = _selfenergy.continued(lead.h00, lead.s00, lead.h01, lead.s01, e0, radius, 24)
    every = 3 if turns >= 6 else 1
    for i, j in enumerate(range(every // 2, 12, every)):
        want = retarded_by_qz(lead, e0 + radius * np.exp(2j * np.pi * (j + 0.5) / 24))
        assert np.abs(sigma[i] - want).max() <= 1e-11 * np.abs(want).max(), j


@pytest.mark.parametrize("chains", [12, 26])
def test_self_energy_of_the_series_as_kwant(chains):
    kwant = pytest.importorskip("kwant")
    lead = models.zigzag_lead(chains)
    series = SelfEnergySeries(lead.h00, lead.s00, lead.h01, lead.s01, 0.0, 0.0, 0.5, 3e-3, mirror=True)
    # (the mirror image's, the device's other end, from the same walk: as its own walk's to
    # 1e-14 below, where kwant's lies 3.7e-10 off both 1e-6 eV from E = 0)
    for taken, hopping, near in ((series, lead.h01.T, (1e-4, -1e-4, 1e-6, -1e-6)),
                                 (series.mirror(), lead.h01, (1e-4, -1e-4))):
        for d in near:
            sigma, accuracy = taken.at(d)
            # kwant's hopping goes from a cell to the one before it
            want = kwant.physics.selfenergy(lead.h00 - d * np.eye(lead.size), hopping)
            assert np.abs(sigma - want).max() <= 1e-10 * np.abs(want).max()
            assert accuracy <= 1e-10


# A ribbon's two ends are one lead and its mirror image (H01 and S01 transposed), whose
# equations are the lead's transposed: its modes are those the lead leaves out, and the walk
# round E = 0 gives both series. Zigzag ribbons cut straight across and along another zigzag
# direction, with an overlap; where the mirror's series does not converge on the lead's
# circle (an edge gated by 0.1 eV puts a band's maximum beside E = 0), none is given.
MIRRORED = [(models.zigzag_lead(6), True), (models.zigzag_lead(5, cut=1), True),
            (models.dressed_zigzag_lead(5, overlap=0.1), True),
            (models.dressed_zigzag_lead(4, edge=0.1, overlap=0.05), False)]


@pytest.mark.parametrize("lead, given", MIRRORED)
def test_the_mirror_images_series_from_the_same_walk(lead, given):
    series = SelfEnergySeries(lead.h00, lead.s00, lead.h01, lead.s01, 0.0, 0.0, 0.5, 3e-3, mirror=True)
    mirror = series.mirror()
    assert (mirror is not None) == given
    if mirror is None:
        return
    assert series.mirror() is None  # (handed over once)
    own = lead_series(lead, mirrored=True)
    assert (mirror.turns, mirror.pole, mirror.closed_side) == (own.turns, own.pole, own.closed_side)
    assert mirror.pencil_solves == 0
    for d in (1e-4, -1e-6, 1e-9, -1e-12):
        (sigma, accuracy), (want, stated) = mirror.at(d), own.at(d)
        assert np.abs(sigma - want).max() <= 1e-13 * np.abs(want).max()
        assert accuracy <= 3 * stated
        assert mirror.channels(d) == own.channels(d)
        theirs, ours = mirror.factors(d)[0].ravel(), own.factors(d)[0].ravel()
        assert np.abs(theirs[:, None] - ours[None, :]).min(axis=1).max() <= 1e-12
    # A lead that is its own mirror image (H01 and S01 symmetric) has none.
    h01 = lead.h01 + lead.h01.T
    assert SelfEnergySeries(lead.h00, lead.s00, h01, h01 * 0, 0.0, 0.0, 0.5, 3e-3, mirror=True).mirror() is None


@pytest.fixture
def built_series(monkeypatch):
    """The series the lead self-energies build, in the order built, on an emptied store."""
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    built = []

    def recorded(*args, **kwargs):
        series = SelfEnergySeries(*args, **kwargs)
        built.append(series)
        return series

    monkeypatch.setattr(_round_special._selfenergy, "SelfEnergySeries", recorded)
    return built


def test_a_ribbon_wider_than_24_chains_next_to_zero_energy(built_series, monkeypatch):
    # 26 chains: its leads' modes come back after 26 turns, which went beyond the 24 walked
    # at most: no series, and every circle down to 1e-12 of the scale walked in vain. Each
    # lead's series is built once, one solve of its pencil per point of one circle: the
    # first lead's walk gives the other's, its mirror image.
    kwant = pytest.importorskip("kwant")
    device = models.zigzag_device(26, 2, disorder=1.0, clean_ends=1)
    tp, ins = models.analysis(device)
    system = models.kwant_device(kwant, device)
    for d in (1e-6, -1e-6, 1e-5, -1e-5):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            t = ins.calculate_transmission(tp, 0, 0, d)
        assert t == pytest.approx(kwant.smatrix(system, d).transmission(1, 0), rel=0, abs=1e-10)
    assert [(s.turns, s.pencil_solves) for s in built_series] == [(26, 12)]
    # Closer in, where the route at the energy states worse than 1e-8, a device's circle of 26
    # turns is not walked (its samples would cost more solves than that route): nor are the
    # leads asked for their continuations round it (each a walk of 26 turns per radius, on
    # some 16 radii, all for nothing).
    asked = calls_noted(monkeypatch, [(selfenergy.LeadSelfEnergy, "continued")])
    with pytest.warns(RuntimeWarning, match="accurate to about"):
        ins.calculate_transmission(tp, 0, 0, 1e-10)
    assert asked == []


@pytest.mark.parametrize("chains", [3, 6])
def test_the_series_on_a_smaller_circle_as_extended_precision(chains):
    # The lead's series on a circle inside its own gives Sigma as the walk of its modes round
    # that circle gives it (turns, samples: every third from 6 turns on), where the walk
    # keeps its digits; on smaller circles the walk keeps some eps / rho of them (3e-7 at
    # 1e-9 eV, or loses the factors), the series Sigma's to rounding: on the first half
    # turn, Sigma of the semi-infinite lead at E0 + rho exp(i phi) in extended precision.
    mp = pytest.importorskip("mpmath")
    lead = models.zigzag_lead(chains)
    for mirrored in (False, True):
        series = lead_series(lead, mirrored)
        blocks = [lead.h00, lead.s00, lead.h01.T.copy(), lead.s01.T.copy()] if mirrored else \
            [lead.h00, lead.s00, lead.h01, lead.s01]
        turns, walked = _selfenergy.continued(*blocks, 0.0, 3e-4, 24)
        got = series.on_circle(0.0, 3e-4, 24)
        assert got[0] == turns == chains and len(got[1]) == len(walked)
        np.testing.assert_allclose(np.array(got[1]), np.array(walked), rtol=0, atol=1e-11 * np.abs(walked).max())
        every = 3 if chains >= 6 else 1
        for rho in (1e-6, 1e-8, 1e-10):
            sigma = series.on_circle(0.0, rho, 24)[1]
            for i, j in enumerate(range(every // 2, 12, every)):
                with mp.workdps(40):
                    z = mp.mpf(rho) * mp.expj(2 * mp.pi * (j + mp.mpf(0.5)) / 24)
                    ref = references.boundary_self_energy(mp, models.Lead(*blocks), z)
                    ref = np.array([[complex(ref[a, b]) for b in range(lead.size)] for a in range(lead.size)])
                assert np.abs(sigma[i] - ref).max() <= 1e-12 * np.abs(ref).max(), (mirrored, rho, j)
        # (wider than its own circle, below 1e-10 of the scale, or round a centre too far off
        # E0: none)
        for offset, rho in ((0.0, 1.01 * series.radius), (0.0, 0.99e-10), (1e-9, 1e-9)):
            assert series.on_circle(offset, rho, 24) is None


@pytest.fixture
def walks(monkeypatch):
    """[the radius of each walk of a lead's modes round a circle, that of each circle the
    device asked the leads for], on an emptied store."""
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    return (calls_noted(monkeypatch, [(_selfenergy, "continued")], lambda name, args: args[5]),
            calls_noted(monkeypatch, [(selfenergy.LeadSelfEnergy, "continued")], lambda name, args: args[2]))


@pytest.mark.parametrize("chains", [3, 5])
def test_device_circles_walk_no_lead(walks, chains):
    # T's limit where the edge bands touch is its mean on the device's circles round E = 0,
    # radii 1e-3 down to 1e-14 of the scale: each asked both leads for their self-energies
    # continued round it, and each lead walked its modes round every radius (1.5 s each at
    # 40 chains). The series of each lead, built once, gives them down to 1e-10 of the scale:
    # no walk there. T against extended precision, at 1e-60 eV above the axis (h^n = E: T
    # within some 1e-20 of the limit).
    walked, asked = walks
    device = models.zigzag_device(chains, 2, disorder=1.0, clean_ends=1)
    tp, ins = models.analysis(device)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = ins.calculate_transmission(tp, 0, 0, 0.0)[0]
    assert len([r for r in asked if r >= 1e-10]) >= 4 and all(r < 1e-10 for r in walked)
    (t_ref,), _ = references.zigzag_reference(device, 0.0, dps=90, eta="1e-60")
    assert t == pytest.approx(t_ref, rel=0, abs=1e-10)
