"""kovra.transport at a touching point of a zigzag ribbon's edge bands split by a magnetic
flux: the field (Peierls phases on the bonds along the ribbon) turns the point where n
Bloch factors meet into bands that cross at E = 0 at several k, an outgoing and an
incoming mode meeting there with velocities of opposite sign, and extrema beside it.
Sigma is analytic at such a crossing, but next to it the modes at E tell the two factors
apart only to some eps over their distance, |E| / |v|.

References do not share the analysis route: the lead's self-energy from its transfer
matrix in extended precision (mpmath, `boundary_self_energy`) and the device's Green's
function from a dense inverse in the same precision (`zigzag_reference`).
"""
import warnings

import numpy as np
import pytest

import models
from models import analysis
from references import boundary_self_energy, zigzag_reference

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def stated_accuracy(caught):
    """The largest accuracy the warnings `caught` state ("accurate to about X"), inf where one
    says that no digit can be vouched for, or 0."""
    import re

    found = [float(x) for w in caught for x in re.findall(r"accurate to about ([0-9.e+-]+)", str(w.message))]
    found += [np.inf for w in caught if "no digit that can be vouched for" in str(w.message)]
    return max(found, default=0.0)


def test_lead_self_energy_next_to_bands_that_cross():
    # 3 chains, 0.01 flux quanta: six factors on the unit circle at 1e-10 eV, in pairs
    # 2.5e-8 apart (|Sigma| 170). Taken from the modes at E, Sigma was off by 3e-6 .. 1.2e-5
    # there, with nothing said; taken round the crossing, to its stated accuracy.
    mp = pytest.importorskip("mpmath")
    from kovra.transport.selfenergy import LeadSelfEnergy

    right = models.zigzag_lead(3, flux=0.01)
    left = models.Lead(right.h00, right.s00, right.h01.conj().T.copy(), right.s01.T.copy(), right.fermi)
    for lead in (right, left):
        se = LeadSelfEnergy(*models.lead_slots(lead))
        for d in (1e-12, -1e-10, 1e-8):
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                block = se(d)
            with mp.workdps(60):
                ref = boundary_self_energy(mp, lead, mp.mpc(d, mp.mpf("1e-40")))
                ref = np.array([[complex(ref[i, j]) for j in range(lead.size)] for i in range(lead.size)])
            error = np.abs(block.mat - ref).max() / np.abs(ref).max()
            assert error <= max(block.accuracy or 0.0, 1e-10), (d, error, block.accuracy)


# (chains, flux, disorder, energies, the most a warning may state, what T and the DOS must
# meet whatever is stated). Measured before Sigma was taken round the crossing: 3 chains,
# 0.01 flux: the DOS 2.9e-6 off at +-1e-10 eV, 1.9e-8 at +-1e-8, nothing stated (T of the
# disordered ribbon 1.2e-6 off at -1e-10 eV); 4
# chains, 0.001 flux (extrema 8.8e-10 and 1.6e-9 eV beside E = 0): T 1.5e-3 and the DOS
# 3.6e-2 off at +-1e-14 eV, 6.8e-8 and 2.2e-4 at +-1e-12, nothing stated. After: T within
# 2e-12, the DOS within 6e-13 (3 chains) and 5e-8 of its largest (4 chains, which states
# that no digit can be vouched for within 1e-10 eV).
SPLIT = {
    "perfect, 3 chains, 0.01": (3, 0.01, 0.0, [1e-12, -1e-10, 1e-10, -1e-8], 1e-6, None),
    "disordered, 3 chains, 0.01": (3, 0.01, 1.0, [1e-14, -1e-10, 1e-8], 1e-6, None),
    "perfect, 4 chains, 0.001": (4, 0.001, 0.0, [1e-14, -1e-12, 1e-10], np.inf, 1e-6),
}


@pytest.mark.parametrize("name", SPLIT)
def test_next_to_a_touching_point_split_by_a_flux(name):
    chains, flux, disorder, energies, claim, exact = SPLIT[name]
    lead = models.zigzag_lead(chains, flux=flux)
    if disorder:
        device = models.periodic_device("zigzag ribbon in a field", lead, 2, disorder=disorder, seed=5, clean_ends=1)
    else:
        device = models.ribbon_device(lead)
    tp, ins = analysis(device)
    for e in energies:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)
            dos = ins.calculate_dos(tp, 0, 0, e)
        t_ref, dos_ref = zigzag_reference(device, e, self_energy=boundary_self_energy)
        stated = stated_accuracy(caught)
        assert stated <= claim, (e, stated)
        tol = max(1e-8, stated) if exact is None else min(max(1e-8, stated), exact)
        assert np.abs(t - t_ref).max() <= tol * max(1.0, np.abs(t_ref).max()), (e, t, t_ref, tol)
        if np.isfinite(tol):
            assert np.abs(dos - dos_ref).max() <= tol * np.abs(dos_ref).max(), (e, tol)
