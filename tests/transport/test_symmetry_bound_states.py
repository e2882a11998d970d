"""kovra.transport.inspector next to and at bound states in the continuum that a symmetry
keeps off the open channels: a ladder whose central rung differs from the leads' binds a
state in its antibonding channel, closed at that energy, while the bonding channel is
open there and the leg-exchange symmetry keeps the two apart.

References: the device in extended precision (mpmath) with the leads' Bloch pencils, and
the state's energy in closed form.
"""
import warnings

import mpmath as mp
import numpy as np
import pytest

import models
from models import analysis
from references import pencil_reference

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def ladder_with_a_bound_state(rung, shift=0.0, t_perp=-0.5, rungs=3, n_layers=1):
    """`rungs` rungs of a ladder (legs -1, rungs t_perp) between two such leads, the middle
    rung `rung` with both its sites at `shift`. Its antibonding channel (on-site -t_perp)
    sees shift - rung there, its bonding one (on-site t_perp) shift + rung; symmetric in
    the legs, so the two never mix."""
    lead = models.ladder_lead(0.0, -1.0, t_perp)
    h = np.kron(np.eye(rungs), lead.h00) + np.kron(np.eye(rungs, k=1) + np.eye(rungs, k=-1), lead.h01)
    m = 2 * (rungs // 2)
    h[m, m + 1] = h[m + 1, m] = rung
    h[m, m] = h[m + 1, m + 1] = shift
    left, right = np.zeros((2 * rungs, 2)), np.zeros((2 * rungs, 2))
    left[:2], right[-2:] = lead.h01.T, lead.h01
    return models.build_device("ladder with a bound state", h, None, [lead, lead], [left, right],
                               n_layers=n_layers)


def bound_state_energy(rung, shift=0.0, t_perp=-0.5):
    """The antibonding chain's bound state below its band: a site at V = shift - rung + t_perp
    from the chain's on-site -t_perp binds at -t_perp - sqrt(V^2 + 4) (V < 0), in extended
    precision."""
    v = mp.mpf(shift) - mp.mpf(rung) + mp.mpf(t_perp)
    assert v < 0
    return -mp.mpf(t_perp) - mp.sqrt(v**2 + 4)


# (rung, shift, rungs, n_layers, the DOS's tolerance relative to its largest): the bonding
# channel scattered (T 0.712) or not (T = 1, the state's site shifted to keep its on-site
# term), the state in the central block or in a layer of a longer device, or ten rungs from
# either end (its amplitude 3e-5 on the end layers: the sweep to an end layer met a pivot of
# some 1e-8 only, above the dense route's alarm, and T within rounding of the state's energy
# was 6.6e-7 off, 3.7e-8 at 1e-15 eV). There the DOS's sweeps meet no pivot that tells of
# the state either, and 1e-8 eV from it it keeps 3.2e-9 of its largest (open).
BOUND_STATES = {
    "scattered": (0.5, 0.0, 3, 1, 2e-10),
    "perfect bonding channel": (0.5, -1.0, 3, 1, 2e-10),
    "in a layer of five rungs": (0.5, 0.0, 5, 3, 2e-10),
    "ten rungs on either side": (0.5, 0.0, 21, 10, 5e-9),
}


@pytest.mark.parametrize("name", BOUND_STATES)
def test_next_to_and_at_a_bound_state_by_symmetry(name):
    # The state's pole in G reaches T and the DOS only through rounding, some eps / |d|
    # along it: T through the centre was 3.5e-8 off 1e-9 eV from it (4e-7 at 1e-10 eV) with
    # nothing said. Now T lies within 1e-10 of the reference at every distance and the DOS
    # per orbital within the case's tolerance; at the state's energy (within rounding of it)
    # they are the limits without its delta peak, the warning saying so; from 1e-10 eV on,
    # nothing is said.
    rung, shift, rungs, n_layers, dos_tolerance = BOUND_STATES[name]
    device = ladder_with_a_bound_state(rung, shift, rungs=rungs, n_layers=n_layers)
    e0 = bound_state_energy(rung, shift)
    tp, ins = analysis(device)
    for d in (0.0, 2.2e-16, -2.2e-16, 1e-15, 1e-14, 1e-12, 1e-10, 1e-9, -1e-9, 1e-8, -1e-7, 1e-6):
        e = float(e0 + d)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)[0]
            dos = np.ravel(ins.calculate_dos(tp, 0, 0, e))
        t_ref, dos_ref = pencil_reference(device, e, dps=60, eta="1e-50")
        assert abs(t - t_ref[0]) <= 1e-10, (d, t, t_ref)
        assert np.abs(dos - dos_ref).max() <= dos_tolerance * dos_ref.max(), (d, dos, dos_ref)
        texts = [str(w.message) for w in caught]
        if abs(d) <= 1e-14:
            assert texts and all("couples to no lead" in w for w in texts), (d, texts)
        elif abs(d) >= 1e-10:
            assert not texts, (d, texts)
        else:  # (within 1e-12 of the device's scale the warning says where the state lies)
            assert all("couples to no lead" in w for w in texts), (d, texts)
