"""Zigzag ribbons next to E = 0, where their edge bands touch (E ~ q^n for n chains): a
lead's self-energy there comes from its series on a circle round E = 0, which the lead's
modes take n turns to come back round. Each turn passes the same energies: the lead's
pencil is solved once per point of the circle, not once per turn and point, and ribbons
wider than 24 chains have their series too.
"""
import warnings

import numpy as np
import pytest

import models
from kovra.transport import _cache, _round_special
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


@pytest.mark.parametrize("chains", [12, 26])
def test_self_energy_of_the_series_as_kwant(chains):
    kwant = pytest.importorskip("kwant")
    lead = models.zigzag_lead(chains)
    series = lead_series(lead)
    for d in (1e-4, -1e-4, 1e-6, -1e-6):
        sigma, accuracy = series.at(d)
        # kwant's hopping goes from a cell to the one before it
        want = kwant.physics.selfenergy(lead.h00 - d * np.eye(lead.size), lead.h01.T)
        assert np.abs(sigma - want).max() <= 1e-10 * np.abs(want).max()
        assert accuracy <= 1e-10


@pytest.fixture
def built_series(monkeypatch):
    """The series the lead self-energies build, in the order built, on an emptied store."""
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    built = []

    def recorded(*args):
        series = SelfEnergySeries(*args)
        built.append(series)
        return series

    monkeypatch.setattr(_round_special._selfenergy, "SelfEnergySeries", recorded)
    return built


def test_a_ribbon_wider_than_24_chains_next_to_zero_energy(built_series):
    # 26 chains: its leads' modes come back after 26 turns, which went beyond the 24 walked
    # at most: no series, and every circle down to 1e-12 of the scale walked in vain. Each
    # lead's series is built once, one solve of its pencil per point of one circle.
    kwant = pytest.importorskip("kwant")
    device = models.zigzag_device(26, 2, disorder=1.0, clean_ends=1)
    tp, ins = models.analysis(device)
    system = models.kwant_device(kwant, device)
    for d in (1e-6, -1e-6, 1e-5, -1e-5):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            t = ins.calculate_transmission(tp, 0, 0, d)
        assert t == pytest.approx(kwant.smatrix(system, d).transmission(1, 0), rel=0, abs=1e-10)
    assert [(s.turns, s.pencil_solves) for s in built_series] == [(26, 12), (26, 12)]
