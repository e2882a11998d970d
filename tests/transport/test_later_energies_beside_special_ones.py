"""What later energies next to a lead's special energy pay besides the device's solves: the
device's values are read, not digested again, while they stay what they were; a device
written into in place, or given a new model, is digested and solved anew and gives what a
process that kept nothing gives.
"""
import copy
import warnings

import numpy as np
import pytest

import models
from faults import calls_noted
from models import analysis, transport
from kovra.transport import _cache
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.layer_blocks import _values_of
from kovra.transport.tbmodel import TBModel

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def power_chain(p, seed=5):
    lead, e0 = models.power_chain_lead(p, 0.3)
    return models.periodic_device("power chain", lead, 2, disorder=1.0, seed=seed, clean_ends=1), e0


def values(tp, ins, energies):
    """T and the DOS at each energy, one row per energy."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.array([np.r_[ins.calculate_transmission(tp, 0, 0, e), ins.calculate_dos(tp, 0, 0, e)]
                         for e in energies])


def write_in_place(tp):
    """A script's write into the device's central block, the array itself."""
    h = tp.hsd.H[tp.hsd.s][tp.hsd.pk]
    h.mol_h.mat[0, 0] += 0.05


def new_model(tp):
    tp.set_model(TBModel.from_device(power_chain(6, seed=6)[0]))


@pytest.mark.parametrize("change", [None, write_in_place, new_model], ids=["unchanged", "written in place",
                                                                             "a new model"])
def test_the_device_is_digested_again_only_where_it_changed(monkeypatch, tmp_path, change):
    # A K^12 band bottom (6 sites a layer): T and the DOS next to it come from the device's
    # circles, whose samples the process keeps by a digest of every value of the device.
    device, e0 = power_chain(6)
    first, later = e0 + 3e-12, [e0 + 1.5e-12, e0 + 1.5e-10, e0 - 1.5e-8, e0 + 1.5e-6]
    (tmp_path / "kept").mkdir()
    monkeypatch.chdir(tmp_path / "kept")
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    tp, ins = analysis(device)
    name = type(tp.hsd).__qualname__
    digests = calls_noted(monkeypatch, [(_cache, "digest")], lambda _, args: name if args and isinstance(args[0], str) and args[0] == name else None)
    before = values(tp, ins, [first])
    assert digests == [name]
    digests.clear()
    if change is not None:
        change(tp)
    got = values(tp, ins, later + [first])
    assert digests == ([] if change is None else [name])
    # (a process that kept nothing, on the device as it is now)
    (tmp_path / "fresh").mkdir()
    monkeypatch.chdir(tmp_path / "fresh")
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    fresh = values(tp, Transport_Inspector(tp), later + [first])
    np.testing.assert_allclose(got, fresh, rtol=1e-12, atol=0)
    if change is not None:
        assert np.abs(got[-1] - before[0]).max() > 1e-6 * np.abs(before).max()


def test_later_energies_ask_each_lead_once_for_its_kept_circles(monkeypatch, tmp_path):
    # Once an energy next to a K^12 bottom was taken, later ones (either side, 4e-12 .. 1e-6
    # eV off: radii from 1e-3 of the scale down to 8 |d|, all of them walked before) find
    # every lead's continuations kept, asked for at once per lead and call (below the bottom,
    # where no channel is open, not at all), and solve the device on no circle. T and the
    # DOS are those of a process that kept nothing.
    from kovra.transport import selfenergy

    device, e0 = power_chain(6)
    later = [e0 + 4e-12, e0 - 1e-10, e0 + 1e-8, e0 - 1e-6]
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    tp, ins = analysis(device)
    values(tp, ins, [e0 + 3e-12])
    asked = calls_noted(monkeypatch, [(selfenergy.LeadSelfEnergy, "continued"),
                                      (selfenergy.LeadSelfEnergy, "continued_kept")])
    solves = calls_noted(monkeypatch, [(tp.hsd, "abstract_sub_green_matrix"),
                                       (ins, "calculate_green_function_of_k_point")])
    got = []
    for e in later:
        asked.clear()
        got.append(values(tp, ins, [e])[0])
        kept = asked.count("continued_kept")
        assert "continued" not in asked and (0 < kept <= 2 * len(tp.hsd.H[0][0].ll_index) if e > e0 else kept == 0), e
    assert solves.count("abstract_sub_green_matrix") == 0 and solves.count("calculate_green_function_of_k_point") == 0
    (tmp_path / "fresh").mkdir()
    monkeypatch.chdir(tmp_path / "fresh")  # (one analysis object records in a directory)
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    fresh = transport(device)
    np.testing.assert_allclose(got, values(fresh, Transport_Inspector(fresh), later), rtol=1e-12, atol=0)


def stated(tp, ins, energies):
    """`values` and what the analysis stated of them (its warnings, in order)."""
    with warnings.catch_warnings(record=True) as heard:
        warnings.simplefilter("always")
        got = np.array([np.r_[ins.calculate_transmission(tp, 0, 0, e), ins.calculate_dos(tp, 0, 0, e)]
                        for e in energies])
    return got, [str(w.message) for w in heard if str(w.message).startswith("calculate_")]


@pytest.mark.parametrize("p, change, circles", [
    (4, None, True), (6, None, False), (4, write_in_place, True), (6, new_model, False)],
    ids=["k^8", "k^12", "k^8 written in place", "k^12 given a new model"])
def test_an_energy_asked_again_reads_what_the_circles_gave(monkeypatch, tmp_path, p, change, circles):
    # Next to a band bottom of high order the circles' outcome at an energy (their value and
    # what they state, or that they give way to the route at the energy: all of them on the
    # open side of a disordered K^12 chain's bottom) is kept with the device's samples: asked
    # again of an unchanged device, the energy reads it and no circle, and gives the same
    # values and statements, and asks no lead for its circles; a device changed since is
    # walked anew.
    from kovra.transport import _device_circles, selfenergy

    device, e0 = power_chain(p)
    energies = [e0 + s * d for d in (1.5e-12, 1.5e-10, 1.5e-8, 1.5e-6) for s in (1, -1)]
    (tmp_path / "kept").mkdir()
    monkeypatch.chdir(tmp_path / "kept")
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    tp, ins = analysis(device)
    values(tp, ins, [e0 + 3e-12] + energies)  # (the leads' continuations made, then kept)
    first, said = stated(tp, ins, energies)
    assert any("taken around that energy" in text for text in said) == circles
    read = calls_noted(monkeypatch, [(_device_circles.CIRCLES, "get")], lambda _, args: args[0][1][0])
    asked = calls_noted(monkeypatch, [(selfenergy.LeadSelfEnergy, "continued_kept"),
                                      (selfenergy.LeadSelfEnergy, "continued")])
    if change is not None:
        change(tp)
    again, said_again = stated(tp, ins, energies)
    if change is None:
        assert set(read) == {"outcome"} and asked == []
        np.testing.assert_array_equal(again, first)
        assert said_again == said
    else:
        assert len(read) > 2 * len(energies)
    (tmp_path / "fresh").mkdir()
    monkeypatch.chdir(tmp_path / "fresh")
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    fresh, said_fresh = stated(tp, Transport_Inspector(tp), energies)
    np.testing.assert_allclose(again, fresh, rtol=1e-12, atol=0)
    assert said_again == said_fresh


@pytest.mark.parametrize("p", [4, 6], ids=["k^8", "k^12"])
def test_on_the_closed_side_with_no_channel_open_nothing_is_solved(monkeypatch, p):
    # Below a band bottom of high order every lead is closed and its self-energy Hermitian:
    # T and the DOS (of G Gamma G^H there) are exactly zero, as the solves gave them, and
    # no solve of the device gives them (they cost as much as an energy on the open side).
    device, e0 = power_chain(p)
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())
    tp, ins = analysis(device)
    below = [e0 - 1.5e-12, e0 - 1.5e-9, e0 - 1.5e-6]
    above = values(tp, ins, [e0 + 3e-12, e0 - 3e-12])
    solves = calls_noted(monkeypatch, [(tp.hsd, name) for name in (
        "abstract_sub_green_matrix", "_end_layer_green_column", "_green_overlap_diagonal",
        "_keldysh_overlap_diagonal", "_centre_transmission", "_state_transmission", "_spectral_dos")])
    got, said = stated(tp, ins, below)
    assert solves == [] and said == []
    assert got.shape[1] == above.shape[1] and not got.any()


class _Holder:
    def __init__(self, **state):
        self.__dict__.update(state)


_SHARED = _Holder(a=np.ones(2))

# Pairs of values that the string of a device's values must tell apart (bit for bit, by type
# and layout of the containers), and so each from the other's string.
APART = [
    (np.zeros((2, 3)), np.zeros((3, 2))),
    (np.zeros(4), np.zeros(4, np.int64)),
    (np.array([0.0]), np.array([-0.0])),
    (np.arange(6.0).reshape(2, 3), np.arange(6.0).reshape(3, 2).T),
    ([1, 2], (1, 2)),
    ([1], [1.0]),
    ([[1], 2], [[1, 2]]),
    ({"a": 1}, {"b": 1}),
    ("ab", b"ab"),
    (2**70, 2**70 + 1),
    (np.dtype("<f8"), np.dtype(">f8")),
    (np.dtype("M8[s]"), np.dtype("M8[ms]")),
    (np.float64(1.0), 1.0),
    (_Holder(x=1), _Holder(y=1)),
    ([_SHARED, _SHARED], [_SHARED, _Holder(a=np.ones(2))]),
]


@pytest.mark.parametrize("a, b", APART, ids=range(len(APART)))
def test_the_string_of_a_devices_values_tells_them_apart(a, b):
    one, other = _values_of(a, 1 << 20), _values_of(b, 1 << 20)
    assert one[0] != other[0] or one[1] != other[1]
    assert _values_of(copy.deepcopy(a), 1 << 20) == one


@pytest.mark.parametrize("value", [np.array([None]), [object()], [np.zeros(1 << 18)]],
                         ids=["object array", "no __dict__", "beyond the limit"])
def test_what_the_string_cannot_stand_for_gives_none(value):
    assert _values_of(value, 1 << 20) is None
