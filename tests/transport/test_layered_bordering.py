"""T and the DOS next to states of the device that no channel reaches, where the leads'
self-energies are taken round a special energy of their own (an armchair ribbon's flat band
at +-|t|, whose states sit in the leads' layers inside the device): from the layered
sweeps, no dense matrix of the device formed. The reference is numpy's dense solve of the
same device with the states bordered out (the extended-precision references of the small
ribbons are in test_inspector_device_states.py).
"""
import warnings

import numpy as np
import pytest

import models
from faults import calls_noted
from kovra.transport import layer_blocks
from kovra.transport.inspector import Transport_Inspector

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def dense_calls(monkeypatch, tp):
    """The names of the dense entry points called from now on: the device's H or S formed
    whole, or its dense Green's function."""
    return calls_noted(monkeypatch, ((type(tp.hsd.H[0][0]), "recover"),
                                     (Transport_Inspector, "calculate_green_function_of_k_point"),
                                     (type(tp.hsd), "calculate_ne_green_function")))


def bordered_reference(tp, ins, e):
    """(T, DOS per orbital) at the real energy e from numpy: B = E S - H - Sigma bordered by
    its directions where B is below 1e-5 and Gamma zero (the states no lead reaches),
    [[B, S R], [R^H S, 0]], whose first block is G without their poles."""
    sigma = ins.calculate_sigma(tp, 0, 0, e)
    H, S = tp.hsd.H[0][0], tp.hsd.S[0]
    h, s = np.asarray(H.recover(), complex), np.asarray(S.recover(), complex)
    n = len(h)
    b, gamma, gammas, ends = e * s - h, np.zeros((n, n), complex), [], []
    for i, block in enumerate(sigma):
        rows = np.asarray(H.ll_index[i][H.lead_nlayer[i] - 1])
        b[np.ix_(rows, rows)] -= block.mat
        gammas.append(1j * (block.mat - block.mat.conj().T))
        gamma[np.ix_(rows, rows)] += gammas[-1]
        ends.append(rows)
    _, sv, vh = np.linalg.svd(np.vstack([b, gamma]), full_matrices=False)
    r = vh[sv <= 1e-5].conj().T
    assert r.shape[1] > 0  # (the case is next to such states)
    sr = s @ r
    g = np.linalg.inv(np.block([[b, sr], [sr.conj().T, np.zeros((r.shape[1], r.shape[1]))]]))[:n, :n]
    dos = np.real(np.diag(g @ gamma @ g.conj().T @ s)) / (2 * np.pi)
    g01 = g[np.ix_(ends[0], ends[1])]
    return np.trace(gammas[0] @ g01 @ gammas[1] @ g01.conj().T).real, dos


@pytest.mark.parametrize("e0", [1.0, -1.0])
def test_next_to_the_flat_band_of_the_leads_no_dense_solve(e0, monkeypatch):
    # A disordered armchair ribbon of 7 lines, 32 cells and two vacancies (474 orbitals):
    # next to +-|t| the leads' layers in the device hold states of the flat band, and the
    # DOS and T took a dense solve of the device bordered by them (450 and 770 ordinary
    # calls). 1e-6 eV off they lie just at 1e-6 of the scale, where the search for them
    # stopped before; 1e-9 eV off the refinement of G V stalls at 2.4e-14 of its size. At
    # +-|t| itself the clean layers' states make a fold's block exactly singular, and the
    # dense analysis took T and the DOS (250 and 350 ordinary calls; a bench's energies
    # moved by 1e-13 eV a run met it, minutes on 5,012 orbitals).
    device = models.disordered_ribbon(models.armchair_lead(7, 3), 32, vacancies=(5, 20))
    tp = models.transport(device)
    ins = Transport_Inspector(tp)
    for d in (1e-6, -1e-9, 1e-12, 0.0):
        t_ref, dos_ref = bordered_reference(tp, ins, e0 + d)
        called = dense_calls(monkeypatch, tp)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            dos = ins.calculate_dos(tp, 0, 0, e0 + d)
            t = ins.calculate_transmission(tp, 0, 0, e0 + d)[0]
        monkeypatch.undo()
        assert called == [], (d, called)
        assert not [w for w in caught if "accurate to" in str(w.message) or "no digit" in str(w.message)], d
        assert abs(t - t_ref) <= 1e-12 * max(1.0, t_ref), (d, t, t_ref)
        assert np.abs(dos - dos_ref).max() <= 1e-11 * np.abs(dos_ref).max(), d


@pytest.mark.parametrize("d", [0.0, 1e-9, -1e-12])
def test_in_a_gap_next_to_a_leads_pole_t_needs_no_solve(d, monkeypatch):
    # A gapped armchair ribbon (7 lines) with a vacancy: each lead ends in a state at E = 0,
    # a pole of its self-energy, and the vacancy's state of the device lies there too. No
    # lead has an open channel, so T is zero, where the solves of G went to a dense
    # analysis of the device for it (some 400 ordinary T on 475 orbitals).
    device = models.disordered_ribbon(models.armchair_lead(7, 0), 8, vacancies=(5,), disorder=0.0)
    tp = models.transport(device)
    ins = Transport_Inspector(tp)
    assert all(block.pole is not None for block in ins.calculate_sigma(tp, 0, 0, d))
    called = dense_calls(monkeypatch, tp)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = ins.calculate_transmission(tp, 0, 0, d)
    assert called == [] and t.tolist() == [0.0]


@pytest.mark.parametrize("changed", [None, "energy", "device"])
def test_the_dos_after_t_at_one_energy_takes_the_states_found(changed):
    # T and then the DOS at one energy next to the flat band look for the same states and
    # solve for the same G0 V: the DOS takes what T found, and makes no solve of its own.
    # At another energy, or on another device of the same layout (other disorder), it
    # makes its own and gives its own device's values.
    lead = models.armchair_lead(7, 3)
    e = 1.0 + 1e-9
    first = models.transport(models.disordered_ribbon(lead, 8, vacancies=(5, 20)))
    tp = models.transport(models.disordered_ribbon(lead, 8, vacancies=(5, 20), seed=18)) \
        if changed == "device" else first
    e_dos = e + 1e-10 if changed == "energy" else e
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ins_first = Transport_Inspector(first)
        ins = ins_first if tp is first else Transport_Inspector(tp)
        ins_first.calculate_transmission(first, 0, 0, e)
        before = layer_blocks._state_solves()
        dos = ins.calculate_dos(tp, 0, 0, e_dos)
        made = layer_blocks._state_solves() - before
        # (the same DOS where nothing was found before it)
        ins.calculate_dos(tp, 0, 0, e_dos + 3e-10)
        alone = ins.calculate_dos(tp, 0, 0, e_dos)
    assert (made == 0) == (changed is None), made
    np.testing.assert_array_equal(dos, alone)
    _, dos_ref = bordered_reference(tp, ins, e_dos)
    assert np.abs(dos - dos_ref).max() <= 1e-11 * np.abs(dos_ref).max()
