"""The DOS in a lead's gap next to its end state (a pole of its self-energy) where a state of
the device lies close by: no lead has an open channel, so the DOS is zero but for the
device's own states, and where one lies within 1e-12 of the scale its warning names it.
Those states come from layered solves of the device bordered by the poles, no dense matrix
of it formed. The reference for where they lie is numpy's SVD of the same bordered system.
"""
import warnings

import numpy as np
import pytest

import models
from faults import calls_noted
from kovra.transport.inspector import Transport_Inspector

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def gapped_ribbon(vacancies):
    # A gapped armchair ribbon of 7 lines: each lead ends in a state at E = 0 inside its gap.
    # A vacancy leaves a state of the device at E = 0, and the orbital cut off by it (kept
    # in the layers, as kwant keeps them) is one more.
    return models.disordered_ribbon(models.armchair_lead(7, 0), 8, vacancies=vacancies, disorder=0.0)


def dense_calls(monkeypatch, tp):
    """The names of the dense entry points called from now on."""
    return calls_noted(monkeypatch, ((type(tp.hsd.H[0][0]), "recover"),
                                     (Transport_Inspector, "calculate_green_function_of_k_point"),
                                     (type(tp.hsd), "calculate_ne_green_function")))


def bordered_states(tp, ins, e):
    """E_s - e of each state of M = [[e - H - sigma0, X], [Y^H, diag(s)]] (sigma0 the leads'
    self-energies without their poles' parts) within 1e-10 of the device's largest coupling
    of being singular, from numpy's SVD: M R = P R D along them (P the device's orbitals)."""
    H = tp.hsd.H[0][0]
    h = np.asarray(H.recover(), complex)
    n = len(h)
    b, xs, ys, ss = e * np.eye(n) - h, [], [], []
    for i, block in enumerate(ins.calculate_sigma(tp, 0, 0, e)):
        rows = np.asarray(H.ll_index[i][H.lead_nlayer[i] - 1])
        x, y, s = (np.asarray(a) for a in block.pole)
        sigma0 = np.array(block.mat, complex)
        for c in np.nonzero(s > 0)[0]:
            sigma0 -= np.outer(x[:, c], y[:, c].conj()) / s[c]
        b[np.ix_(rows, rows)] -= sigma0
        for part, to in ((x, xs), (y, ys)):
            to.append(np.zeros((n, len(s)), complex))
            to[-1][rows] = part
        ss.append(s)
    x, y, s = np.hstack(xs), np.hstack(ys), np.concatenate(ss)
    m = np.block([[b, x], [y.conj().T, np.diag(s)]])
    scale = np.abs(h - np.diag(np.diag(h))).max()
    _, sv, vh = np.linalg.svd(m)
    r = vh[sv <= 1e-10 * scale].conj().T
    if r.shape[1] == 0:
        return np.zeros(0), scale
    pr = r.copy()
    pr[n:] = 0.0
    d = np.linalg.lstsq(pr, m @ r, rcond=None)[0]
    return np.sort(-np.linalg.eigvals(d).real), scale


CASES = [
    # (vacancies, energy): the two states at E = 0, at it, within 1e-12 and further off
    ((5,), 0.0), ((5,), 3e-13), ((5,), -1e-14), ((5,), 2e-12), ((5,), -1e-9), ((5,), 1e-6), ((5,), -1e-4),
    # (no vacancy: no state of the device at all)
    ((), 0.0), ((), 1e-12), ((), -1e-8),
]


@pytest.mark.parametrize("vacancies, e", CASES)
def test_next_to_a_leads_pole_in_its_gap_the_dos_is_zero_and_names_the_states(vacancies, e, monkeypatch):
    # The DOS took the dense analysis of the device here, some 650 ordinary DOS calls on
    # 476 orbitals (calculate_dos1 430), for a value that is exactly zero and the warning's
    # state.
    tp = models.transport(gapped_ribbon(vacancies))
    ins = Transport_Inspector(tp)
    assert all(block.pole is not None for block in ins.calculate_sigma(tp, 0, 0, e))
    offsets, scale = bordered_states(tp, ins, e)
    assert (len(offsets) > 0) == (bool(vacancies) and abs(e) < 1e-10)
    searched = calls_noted(monkeypatch, ((tp.hsd, "_pole_states"),))
    called = dense_calls(monkeypatch, tp)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dos = ins.calculate_dos(tp, 0, 0, e)
    monkeypatch.undo()
    assert called == [] and searched == ["_pole_states"]
    assert dos.tolist() == [0.0] * len(dos)
    # the states found where numpy's SVD puts them
    found, their_scale = tp.hsd._pole_states(e, ins.calculate_sigma(tp, 0, 0, e))
    assert their_scale == pytest.approx(scale, rel=1e-12)
    np.testing.assert_allclose(sorted(found), offsets, rtol=1e-5, atol=1e-15 * scale)
    texts = [str(w.message) for w in caught]
    # (with the occupied and unoccupied parts: zeros likewise, the same warning)
    called = dense_calls(monkeypatch, tp)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        parts = ins.calculate_dos1(tp, 0, 0, e)
    monkeypatch.undo()
    assert called == [] and all(part.tolist() == [0.0] * len(dos) for part in parts)
    assert [str(w.message).replace("calculate_dos1", "calculate_dos") for w in caught] == texts
    near = [x for x in offsets if abs(x) <= 1e-12 * scale * (1 - 1e-6)]
    if not near:
        assert texts == [], texts
        return
    assert len(texts) == 1 and "couples to no lead's open channel" in texts[0], texts
    nearest = min(near, key=abs)
    if abs(nearest) > 64 * np.finfo(float).eps * scale:  # (closer: "there", at the energy)
        named = float(texts[0].split(" lies at ")[1].split(" eV")[0])
        assert named == pytest.approx(e + nearest, abs=1e-6 * abs(nearest))
    else:
        assert "there" in texts[0]


def test_next_to_a_leads_pole_in_its_gap_as_kwant():
    kwant = pytest.importorskip("kwant")
    device = gapped_ribbon((5,))
    tp = models.transport(device)
    ins = Transport_Inspector(tp)
    system = models.kwant_device(kwant, device)
    for e in (1e-9, -1e-6):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ours = ins.calculate_dos(tp, 0, 0, e)
        assert ours.tolist() == [0.0] * len(ours)
        assert np.abs(kwant.ldos(system, e)).max() < 1e-12
