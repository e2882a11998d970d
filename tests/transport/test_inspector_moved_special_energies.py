"""kovra.transport next to special energies that a field or a bias moves.

A magnetic field (Peierls phases on the bonds along a zigzag ribbon) splits the point where
its edge bands touch into bands that cross at E = 0 at several k, an outgoing and an
incoming mode meeting there with velocities of opposite sign, and extrema beside it. Sigma
is analytic at such a crossing, but next to it the modes at E tell the two factors apart
only to some eps over their distance, |E| / |v|.

A bias puts each lead's special energies at their own levels, E0 + b_i: lead i's Sigma at E
is its unbiased one at E - b_i (H + b S), and next to E0 that difference is wanted to more
than the rounding of E - b_i.

References do not share the analysis route: the lead's self-energy from its transfer
matrix or Bloch pencil in extended precision (mpmath, `boundary_self_energy`,
`pencil_self_energy`; the bias subtracted there) and the device's Green's function from a
dense inverse in the same precision.
"""
import warnings

import numpy as np
import pytest

import models
from models import analysis
from references import biased_reference, boundary_self_energy, pencil_self_energy, zigzag_reference
from test_inspector_special_energies import check_next_to, stated_accuracy

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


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



# (chains, flux, energies, T from mpmath (60 digits) there, or None where no value is vouched
# for). The bands cross at E0 = 0 with every channel open, and split extrema lie beside it,
# inside every circle the lead takes round E0: no series, and the modes within some 1e-15 eV
# of it cannot be followed down. 5 and 7 chains, extrema within 1e-13 eV: at E0 the device's
# circles, holding the extrema too, gave the one channel open beyond them, with nothing
# stated (T = 1.0 for 5 and for 7). Sigma is analytic at a crossing: the mean of its values
# at the nearest energies on either side where the modes can be followed gives T within
# 1e-3 (5 chains) and 1.8e-3 (7) of it, relative, stated as no digit. 6 chains, 0.001 flux
# quanta: E0 lies within rounding of 0 (found at -7e-17 .. 7e-16 eV, by the energy asked)
# and the extrema within 1e-12 eV (mpmath: T 6, 3, 1 at 1e-14, 1e-12, 1e-10 eV); the modes
# taken as they were read as a band edge of six closed modes: T -0.49 .. 10.1 for 6 there,
# and a state of the device named in a perfect wire. There what is given lies in range.
CROSSING_AT_E0 = {
    "5 chains, 3e-4": (5, 0.0003, [0.0, 1e-16, -1e-16], 5.0),
    "7 chains, 1e-3": (7, 0.001, [0.0, 5e-16], 7.0),
    "6 chains, 1e-3, within rounding of the crossing": (6, 0.001, [0.0, 1e-16, -1e-16, 5e-16, -1e-15, 1e-15], None),
}


@pytest.mark.parametrize("name", CROSSING_AT_E0)
def test_at_a_crossing_whose_extrema_every_circle_holds(name):
    # No digit is vouched for; T is the crossing's where it can be had, else in range, the
    # DOS finite and not negative, and no state of the device is named.
    chains, flux, energies, t_ref = CROSSING_AT_E0[name]
    tp, ins = analysis(models.ribbon_device(models.zigzag_lead(chains, flux=flux)))
    for e in energies:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)
            dos = ins.calculate_dos(tp, 0, 0, e)
        texts = [str(w.message) for w in caught]
        if t_ref is None:
            assert 0.0 <= t[0] <= chains, (e, t)
        else:
            assert abs(t[0] - t_ref) <= 5e-3 * t_ref, (e, t)
        assert np.isfinite(dos).all() and (dos >= 0).all(), (e, dos)
        assert stated_accuracy(caught) == np.inf, (e, texts)
        assert not [w for w in texts if "couples to no lead" in w], (e, texts)


def test_circles_that_hold_the_extrema_of_a_crossing_state_no_digit():
    # 7 chains, 3e-4 flux quanta: the lead's modes come back round none of its circles down
    # to 1e-12 eV, and the extrema lie within 1e-16 eV of E0 (mpmath: T 7 at E = 0, 1 at
    # 1e-16 eV): the values from the device's circles there (T = 1) have no digit, and the
    # lead now says so where before it left them to the circles, which agreed.
    from kovra.transport.selfenergy import LeadSelfEnergy

    right = models.zigzag_lead(7, flux=0.0003)
    for lead in (right, models.mirrored_lead(right)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            LeadSelfEnergy(*models.lead_slots(lead))(0.0)
        assert stated_accuracy(caught) == np.inf, [str(w.message) for w in caught]

# (lead, overlap or None, disorder, biases, [(lead whose level, distance from it)], the most a
# warning may state). Measured before the bias was subtracted from E in double-double (a
# K^4 bottom with overlap 0.1 at 0.3 + 0.05 eV, which rounds): T 9.7e-7 relative and the
# DOS 1.3e-6 of its largest off 1e-14 eV above lead 0's level, the DOS 3.5e-4 above lead
# 1's, 3e-8 and 3.5e-6 at 1e-12 eV, nothing stated; K^6, overlap 0.05, biases 0.3 and -0.1:
# the DOS 4.3e-6 off 1e-12 eV above lead 1's level, stated 9e-8. After: T within 2e-13, the
# DOS within 8e-11 (K^4) and 5e-8 (K^6, stated 2e-6) of its largest. Below lead 0's K^8
# bottom with lead 1 open the DOS is G Gamma_1 G^H, which carries what the rounding of lead
# 0's blocks leaves beside its edge: 8.7e-8 of the largest 1e-14 eV below it, stated since
# (5e-5; before, nothing). Zigzag ribbons of 3 chains (the leads' touching points at their
# own levels): T within 1e-11 before and after.
BIASED = {
    "K^4 with overlap, +-0.05": (("power", 2, 0.1), 1.0, [0.05, -0.05], [(0, 1e-14), (0, -1e-14), (1, 1e-14),
                                                                     (0, 1e-12), (1, 1e-12)], 1e-8),
    "K^6 with overlap, 0.3 and -0.1": (("power", 3, 0.05), 1.0, [0.3, -0.1], [(0, 1e-14), (1, 1e-12)], 1e-5),
    "K^8 with overlap, 0.17 and -0.23": (("power", 4, 0.1), 1.0, [0.17, -0.23], [(0, -1e-14), (0, 1e-12)], 1e-4),
    "zigzag, 3 chains, 0.013 and -0.021": (("zigzag", 3), 1.0, [0.013, -0.021], [(0, 1e-14), (1, -1e-12),
                                                                                (1, 1e-10)], 1e-4),
}


@pytest.mark.parametrize("name", BIASED)
def test_biased_leads_each_at_their_own_special_energy(name):
    # The device without a geometry: the bias's potential is the layers' ramp between the
    # leads' levels, which the reference takes from the calculator (H + phi S).
    import copy

    kind, disorder, biases, where, claim = BIASED[name]
    if kind[0] == "power":
        lead, e0 = models.power_chain_lead(kind[1], 0.3, kind[2])
        device = models.periodic_device("power chain", lead, 2, disorder=disorder, seed=5, clean_ends=1)
        self_energy = pencil_self_energy
    else:
        e0 = 0.0
        device = models.zigzag_device(kind[1], 2, disorder=disorder, clean_ends=1)
        self_energy = boundary_self_energy
    tp, ins = analysis(device)
    tp.set_bias(biases)
    biased = copy.copy(device)
    biased.h = np.asarray(tp.biased_hamiltonian(0, 0))
    for i, d in where:
        e = e0 + biases[i] + d
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)
            dos = ins.calculate_dos(tp, 0, 0, e)
        t_ref, dos_ref = biased_reference(biased, biases, e, self_energy)
        stated = stated_accuracy(caught)
        assert stated <= claim, (i, d, stated)
        tol = max(1e-8, stated)
        assert np.abs(t - t_ref).max() <= tol * max(1.0, np.abs(t_ref).max()), (i, d, t, t_ref, tol)
        assert np.abs(dos - dos_ref).max() <= tol * np.abs(dos_ref).max(), (i, d, tol)


# The most a ribbon of n chains may claim 1 and 13 rounding steps of 0.3 from its touching
# point (5.6e-17 and 7.2e-16 eV; stated 5e-2 .. 7e-3 on 4 chains, 0.2 .. 2e-2 on 5, no digit
# .. 0.4 on 8, the errors at most 1.5e-5 in T and 5e-14 in the DOS).
STEPS_CLAIMS = {4: 0.1, 5: 0.5, 8: np.inf}


@pytest.mark.parametrize("chains", [4, 5, pytest.param(8, marks=pytest.mark.slow)], ids="{} chains".format)
def test_a_few_rounding_steps_from_a_touching_point(chains):
    # Both leads and the device raised by 0.3 eV (H + 0.3 S): the leads' edge bands touch at
    # 0.3. An energy is that point only where it is 0.3 + 0 written in double precision; 1
    # and 13 rounding steps of 0.3 off it, it lies next to it, at the distance that is there,
    # where T grows like |d|^(1/n) from its limit 0 (13 steps above, 2.2e-7, 0.516 and 0.0089
    # on 4, 5 and 8 chains). Energies within 16 steps were taken as the point: T 0 there, the
    # DOS off by its size, nothing stated or "accurate to about 2e-08". T and the DOS within
    # what the warnings state, against extended precision (stored).
    from stored_references import BIASED_ZIGZAG

    device = models.zigzag_device(chains, 2, disorder=1.0, clean_ends=1)
    tp, ins = analysis(device)
    tp.set_bias([0.3, 0.3])
    assert np.array_equal(np.asarray(tp.biased_hamiltonian(0, 0)), device.h + 0.3 * device.s)
    table = {0.3 + k * np.spacing(0.3): (np.array([t]), np.array(dos)) for k, (t, dos) in BIASED_ZIGZAG[chains].items()}
    check_next_to(ins, tp, list(table), table.__getitem__, lambda e: STEPS_CLAIMS[chains])
