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
from faults import calls_noted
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
    at = {"abstract_sub_green_matrix": 0, "calculate_green_function_of_k_point": 3}  # (the energy's argument)
    return calls_noted(monkeypatch, ((tp.hsd, "abstract_sub_green_matrix"), (ins, "calculate_green_function_of_k_point")),
                       lambda name, args: args[at[name]] if complex(args[at[name]]).imag != 0.0 else None)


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
    # beside it, where a third of the smallest circle's samples give every circle up (the
    # ribbon's edge states lie close to E0): that probe is kept too (each later energy
    # solved it again: 0.1 s where an ordinary energy costs 4 ms on 24 chains)
    (models.zigzag_device(12, 2, disorder=1.0, clean_ends=1), 1e-10, [1.001e-10, 1.002e-10]),
], ids=["beside a k^12 bottom", "where bands touch", "where the circles are given up"])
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


# What a lead computes of itself next to its special energies: what the process keeps of it
# by its blocks (kovra.transport._lead_store), paid for once.
LEAD_WORK = ("SelfEnergySeries", "continued", "followed", "lead_self_energy", "special_energy", "zone_bands",
             "ordinary_edge", "edge_self_energy", "per_mode_edge", "modes")


def counted_lead_work(monkeypatch):
    """A list that gets the name of every piece of lead work done (LEAD_WORK)."""
    from kovra.transport import _selfenergy

    return calls_noted(monkeypatch, [(_selfenergy, name) for name in LEAD_WORK])


def test_an_ensemble_with_the_same_leads_pays_for_them_once(kept, monkeypatch, tmp_path):
    # Disordered 12-chain zigzag ribbons between the same perfect leads, one sample after
    # another, each with its own calculator and analysis object (a study of disorder next
    # to E = 0, where the leads' edge bands touch). The first sample's leads make their
    # series round E = 0 and what they need of their circles; no later one makes any of it
    # again. Each sample's edge states lie within some 1e-6 .. 1e-3 eV of E = 0: no circle
    # round it keeps the digits of T at 1e-8 eV, and the device tells so from a third of
    # its smallest circle's samples (32 solves of the device; walking every circle took
    # 576). T and the DOS of the third sample are bitwise what a process that kept nothing
    # gives.
    energy = 1e-8
    work = counted_lead_work(monkeypatch)
    devices = [models.zigzag_device(12, 2, disorder=1.0, seed=seed, clean_ends=1) for seed in range(1, 6)]
    for i, device in enumerate(devices):
        (tmp_path / str(i)).mkdir()
        monkeypatch.chdir(tmp_path / str(i))  # (one analysis object records in a directory)
        tp, ins = analysis(device)
        work.clear()
        solves = counted_solves(monkeypatch, tp, ins)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t = ins.calculate_transmission(tp, 0, 0, energy)
        if i:
            assert work == []
            assert len(solves) <= 32
        if i == 2:
            third = np.r_[t, values(tp, ins, [energy])[0]]
    (tmp_path / "fresh").mkdir()
    monkeypatch.chdir(tmp_path / "fresh")
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    tp, ins = analysis(devices[2])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = ins.calculate_transmission(tp, 0, 0, energy)
    np.testing.assert_array_equal(np.r_[t, values(tp, ins, [energy])[0]], third)
