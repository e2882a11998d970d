"""The lead self-energy next to energies where its Bloch factors meet: the series round such
an energy, the modes taken from it, and what is said where no series will do.

References do not share the lead's route: the chains' closed forms with their band bottom
in extended precision, the lead's Bloch pencil or its transfer matrix in extended precision
(mpmath), the perfect wire's bands.
"""
import numpy as np
import pytest

import models
from references import band_bottom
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
