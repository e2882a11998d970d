"""What the process keeps of a lead's special energies (kovra.transport._lead_store) gives
the values a fresh process gives, whichever energies were asked for before: a point where
Bloch factors meet is the same point, taken the same way, however it was first met.

References: the lead's quadratic eigenproblem in extended precision (mpmath), and the same
device asked in a process that kept nothing.
"""
import warnings

import numpy as np
import pytest

import models
from models import analysis
from references import pencil_modes
from test_lead_modes import same_modes
from kovra.transport import _cache

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def fresh_store(monkeypatch):
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())


def asked(lead, e0, distances, before=(), directory="."):
    """T, the DOS and lead 1's propagating modes (k, vectors) at e0 + each distance, from a
    new analysis object of a ribbon of `lead` (set up in `directory`), after T and the DOS
    were asked of another one at each energy of `before`."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if before:
            tp, ins = analysis(models.ribbon_device(lead))
            for e in before:
                ins.calculate_transmission(tp, 0, 0, e), ins.calculate_dos(tp, 0, 0, e)
        tp, ins = analysis(models.ribbon_device(lead))
        out = []
        for d in distances:
            e = e0 + d
            k, vectors = ins.lead_scattering_states(tp, e, 1, 0, 0)
            out.append((ins.calculate_transmission(tp, 0, 0, e)[0], np.ravel(ins.calculate_dos(tp, 0, 0, e)),
                        ins.selfenergies[1].propagating_modes(e)))
    return out


# (lead, E0): a 4-chain zigzag ribbon's subbands meet at -1 eV (k = 1/2), an extremum that
# an energy 1e-6 eV off finds as two bands that cross; a 5-line armchair ribbon's bands meet
# at -2 eV at k = 1/2, where a band edge at k = 0 lies too.
MET_TWICE = {
    "zigzag ribbon of 4 chains": (lambda: models.zigzag_lead(4), -1.0),
    "armchair ribbon of 5 lines": (lambda: models.armchair_lead(5, 0), -2.0),
}


@pytest.mark.parametrize("name", MET_TWICE)
def test_next_to_a_special_energy_met_before_from_further_off(name, monkeypatch, tmp_path):
    # Asked first 1e-6 eV from E0 (T and the DOS on a grid through it, a calculator before
    # this one), the lead found E0 as two bands crossing one rounding step from it: later
    # energies next to it took that point and Sigma from their modes: the zigzag ribbon's
    # 2.6e-7 off the reference 1e-9 eV from it, where a fresh process's are within 1e-10,
    # the armchair ribbon's DOS 1.1e-7 off there with nothing stated (a fresh process takes
    # the edge at k = 0: 5e-12). Now each energy gives what a fresh process gives.
    make, e0 = MET_TWICE[name]
    distances = (1e-9, -1e-9, 1e-8, -1e-8)
    lead = make()
    (tmp_path / "fresh").mkdir(), (tmp_path / "after").mkdir()
    fresh_store(monkeypatch)
    monkeypatch.chdir(tmp_path / "fresh")
    fresh = asked(lead, e0, distances)
    fresh_store(monkeypatch)
    monkeypatch.chdir(tmp_path / "after")
    after = asked(lead, e0, distances, before=[e0 - 1e-6, e0 + 1e-6, e0, np.nextafter(e0, 0.0)])
    for d, (t, dos, modes), (t_ref, dos_ref, modes_ref) in zip(distances, after, fresh):
        assert t == pytest.approx(t_ref, rel=1e-10, abs=1e-12), d
        np.testing.assert_allclose(dos, dos_ref, rtol=1e-10, atol=1e-12 * dos_ref.max(), err_msg=f"DOS at {d}")
        if modes is not None:
            same_modes(modes["k"], modes["velocity"], modes["u0"], pencil_modes(lead, e0 + d), 1e-10)
