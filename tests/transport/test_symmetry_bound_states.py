"""kovra.transport.inspector next to and at bound states in the continuum that a symmetry
keeps off the open channels: a ladder whose central rung differs from the leads' binds a
state in its antibonding channel, closed at that energy, while the bonding channel is
open there and the leg-exchange symmetry keeps the two apart.

References: the device in extended precision (mpmath) with the leads' Bloch pencils (stored
where they take minutes: tests/stored_references.py), and the state's energy in closed form.
"""
import warnings

import mpmath as mp
import numpy as np
import pytest

import models
from kovra.transport import layer_blocks
from models import analysis
from references import pencil_reference
from stored_references import LADDER_TEN_RUNGS

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def bound_state_energy(rung, shift=0.0, t_perp=-0.5):
    """The antibonding chain's bound state below its band: a site at V = shift - rung + t_perp
    from the chain's on-site -t_perp binds at -t_perp - sqrt(V^2 + 4) (V < 0), in extended
    precision."""
    v = mp.mpf(shift) - mp.mpf(rung) + mp.mpf(t_perp)
    assert v < 0
    return -mp.mpf(t_perp) - mp.sqrt(v**2 + 4)


# (rung, shift, rungs, n_layers): the bonding channel scattered (T 0.712) or not (T = 1, the
# state's site shifted to keep its on-site term), the state in the central block or in a
# layer of a longer device, or ten rungs from either end (its amplitude 3e-5 on the end
# layers: the sweep to an end layer met a pivot of some 1e-8 only, above the dense route's
# alarm, and T within rounding of the state's energy was 6.6e-7 off, 3.7e-8 at 1e-15 eV;
# the DOS's sweeps met pivots of 650 |d| in the central block, no fold's below 1e-6 from
# 1.5e-9 eV on, and the DOS kept 3.2e-9 of its largest 1e-8 eV from it, 8e-10 at 1e-7 eV,
# 8e-11 at 1e-6 eV, with nothing said).
BOUND_STATES = {
    "scattered": (0.5, 0.0, 3, 1),
    "perfect bonding channel": (0.5, -1.0, 3, 1),
    "in a layer of five rungs": (0.5, 0.0, 5, 3),
    "ten rungs on either side": (0.5, 0.0, 21, 10),
}


# (references of the ten rungs in extended precision take minutes: stored_references.py)
STORED = {"ten rungs on either side": LADDER_TEN_RUNGS}


def ten_rungs_either_side():
    rung, shift, rungs, n_layers = BOUND_STATES["ten rungs on either side"]
    return models.ladder_with_a_bound_state(rung, shift, rungs=rungs, n_layers=n_layers), bound_state_energy(rung, shift)


@pytest.mark.parametrize("name", BOUND_STATES)
def test_next_to_and_at_a_bound_state_by_symmetry(name):
    # The state's pole in G reaches T and the DOS only through rounding, some eps / |d|
    # along it: T through the centre was 3.5e-8 off 1e-9 eV from it (4e-7 at 1e-10 eV) with
    # nothing said. Now T lies within 1e-10 of the reference at every distance and the DOS
    # per orbital within 1e-14 of its largest (the state's direction taken out, 2e-15 of
    # it measured); at the state's energy (within rounding of it) they are the limits
    # without its delta peak, the warning saying so; from 1e-10 eV on, nothing is said.
    rung, shift, rungs, n_layers = BOUND_STATES[name]
    device = models.ladder_with_a_bound_state(rung, shift, rungs=rungs, n_layers=n_layers)
    e0 = bound_state_energy(rung, shift)
    tp, ins = analysis(device)
    for d in (0.0, 2.2e-16, -2.2e-16, 1e-15, 1e-14, 1e-12, 1e-10, 1e-9, -1e-9, 1e-8, -1e-7, 1e-6):
        e = float(e0 + d)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)[0]
            dos = np.ravel(ins.calculate_dos(tp, 0, 0, e))
        if name in STORED:
            t_ref, dos_ref = STORED[name][d]
            t_ref, dos_ref = [t_ref], np.array(dos_ref)
        else:
            t_ref, dos_ref = pencil_reference(device, e, dps=60, eta="1e-50")
        assert abs(t - t_ref[0]) <= 1e-10, (d, t, t_ref)
        assert np.abs(dos - dos_ref).max() <= 1e-14 * dos_ref.max(), (d, dos, dos_ref)
        texts = [str(w.message) for w in caught]
        if abs(d) <= 1e-14:
            assert texts and all("couples to no lead" in w for w in texts), (d, texts)
        elif abs(d) >= 1e-10:
            assert not texts, (d, texts)
        else:  # (within 1e-12 of the device's scale the warning says where the state lies)
            assert all("couples to no lead" in w for w in texts), (d, texts)


def test_states_are_looked_for_only_where_the_device_is_close_to_one():
    # The search for states no channel reaches makes layered solves of its own. The DOS
    # runs it where the central block, every chain folded in, meets a pivot below 1e-3 of
    # its largest coupling (or any fold one below 1e-6 of the largest pivot): next to the
    # ladder's state, a few solves per energy (it was not run from 1.5e-9 eV on, where the
    # DOS kept 3.2e-9 of its largest). A chain's folds alone meet pivots of 3.6e-5 .. 7e-4
    # at ordinary energies of a long disordered ribbon (parts of it close to states of
    # their own), and a site removed by 1e3 eV makes the central block's other pivots 1e-3
    # of its largest (5 of 41 energies of a strip, judged against that): no solve there.
    device, e0 = ten_rungs_either_side()
    tp, ins = analysis(device)
    armchair = models.disordered_ribbon(models.armchair_lead(7, 3), 32, vacancies=(5, 20))
    ribbon_tp, ribbon_ins = analysis(armchair)
    strip = models.strip_device(12, 4, disorder=1.0, clean_ends=1)
    strip.h[strip.central_index[7], strip.central_index[7]] = 1e3
    strip_tp, strip_ins = analysis(strip)
    cases = [(tp, ins, [float(e0 + d) for d in (1e-6, -1e-7, 1e-8)], True),
             (tp, ins, [-1.2, 0.4, 1.1], False),
             (ribbon_tp, ribbon_ins, [-2.77, -1.12, 0.28, 1.53], False),
             (strip_tp, strip_ins, np.linspace(-3.07, 3.03, 41), False)]
    for tp, ins, energies, near in cases:
        for e in energies:
            before = layer_blocks._state_solves()
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                ins.calculate_dos(tp, 0, 0, float(e))
            solves = layer_blocks._state_solves() - before
            assert (0 < solves <= 8) if near else solves == 0, (e, solves)


def test_next_to_the_leads_pole_no_state_is_looked_for_where_none_is():
    # 1e-4 eV from E = 0 the leads of a 40-chain zigzag ribbon carry a pole in their
    # self-energies just off: pivots of thousands on the end layers, against which the
    # ribbon's large G at its edges (pivots of 2.5e-4) passed for a state of the device, and
    # each first DOS there searched for one (66 ms where an ordinary DOS takes 13 on 4,880
    # orbitals). On the device's own couplings nothing is close to singular: no search, and
    # the DOS is that of a dense solve.
    device = models.zigzag_device(40, 2, disorder=1.0, clean_ends=1)
    tp, ins = analysis(device)
    for e in (1e-4, -1e-4):
        before = layer_blocks._state_solves()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            dos = np.asarray(ins.calculate_dos(tp, 0, 0, e))
        assert layer_blocks._state_solves() == before, e
        sigma = [s.mat for s in ins.calculate_sigma(tp, 0, 0, e)]
        want = -np.diag(models.dense_green(device, complex(e), sigma)).imag / np.pi
        np.testing.assert_allclose(dos, want, rtol=0, atol=1e-10 * want.max())
