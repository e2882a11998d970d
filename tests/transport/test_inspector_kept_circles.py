"""kovra.transport.inspector next to a lead's special energy: the device's samples on the
circles round it are kept by the process (kovra.transport._device_circles). Later energies
next to it solve the device on no circle and give what a process that kept none gives; a
device changed in any value (another model refilled in place, another bias) is solved anew
and gives what a fresh calculator gives.
"""
import warnings

import numpy as np
import pytest

import models
from models import analysis, transport
from kovra.transport import _cache
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.tbmodel import TBModel

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


@pytest.fixture
def kept(monkeypatch):
    """The process's store (device samples, the leads' series and circles), empty at the
    start of the test."""
    store = _cache.Cache()
    monkeypatch.setattr(_cache, "CACHE", store)
    return store


def counted_solves(monkeypatch, tp, ins):
    """A list that gets the energy of every solve of the device at a complex energy (the
    circles' samples; the solves at the real energy asked for are left out)."""
    solves = []
    for owner, name, at in ((tp.hsd, "abstract_sub_green_matrix", 0), (ins, "calculate_green_function_of_k_point", 3)):
        method = getattr(owner, name)

        def counted(*args, _method=method, _at=at, **kw):
            if complex(args[_at]).imag != 0.0:
                solves.append(args[_at])
            return _method(*args, **kw)

        monkeypatch.setattr(owner, name, counted)
    return solves


def values(tp, ins, energies):
    """T and the DOS at each energy, one row per energy."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.array([np.r_[ins.calculate_transmission(tp, 0, 0, e), ins.calculate_dos(tp, 0, 0, e)]
                         for e in energies])


def power_chain(p, seed=5):
    lead, e0 = models.power_chain_lead(p, 0.3)
    return models.periodic_device("power chain", lead, 2, disorder=1.0, seed=seed, clean_ends=1), e0


K12, K12_E0 = power_chain(6)


@pytest.mark.parametrize("device, first, later", [
    # next to a K^12 bottom: the radii walked from the largest down to 8 |d|, on either side
    (K12, K12_E0 + 3e-12, [K12_E0 - 3e-12, K12_E0 + 1e-10, K12_E0 - 1e-8, K12_E0 + 1e-6]),
    # at the touching point of a zigzag ribbon's edge bands (the limit, asked for again)
    (models.zigzag_device(3, 2, disorder=1.0, clean_ends=1), 0.0, [0.0]),
], ids=["beside a k^12 bottom", "where bands touch"])
def test_later_energies_solve_the_device_on_no_circle(kept, monkeypatch, device, first, later):
    tp, ins = analysis(device)
    values(tp, ins, [first])
    solves = counted_solves(monkeypatch, tp, ins)
    got = values(tp, ins, later)
    assert solves == []
    kept.clear()
    again = values(tp, ins, later)
    assert solves  # (emptied, the store is filled again by solves on the circles)
    np.testing.assert_allclose(got, again, rtol=1e-12, atol=0)


@pytest.mark.parametrize("change", ["another model in place", "a bias"])
def test_a_changed_device_is_solved_anew(kept, tmp_path, monkeypatch, change):
    # Another disorder with the same leads: their continuations on the circles are the
    # process's (the same objects), and only the device's values tell the samples apart.
    # A bias on lead 0 alone: the device's levels ramp, lead 1's bottom stays where it was.
    energy, bias, new = K12_E0 + 3e-12, [0.0, 0.0], K12
    tp, ins = analysis(K12)
    old = values(tp, ins, [energy])
    if change == "another model in place":
        hsd, new = tp.hsd, power_chain(6, seed=6)[0]
        tp.set_model(TBModel.from_device(new))
        assert tp.hsd is hsd  # (refilled in place: the same containers, other values)
    else:
        bias = [0.01, 0.0]
        tp.set_bias(bias)
    got = values(tp, ins, [energy])
    (tmp_path / "fresh").mkdir()
    monkeypatch.chdir(tmp_path / "fresh")  # (one analysis object records in a directory)
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    fresh = transport(new)
    fresh.set_bias(bias)
    expected = values(fresh, Transport_Inspector(fresh), [energy])
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=0)
    assert np.abs(got - old).max() > 1e-6 * np.abs(old).max()  # (the old samples would not do)
