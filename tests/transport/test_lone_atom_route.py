"""T of a two-lead device next to the level of orbitals that nothing in it couples to (an
atom a vacancy left alone, a pair of such atoms bound to each other only): the sweep
through the centre leaves them out, where their pivot made it take the sweeps that look
for a state (a full DOS sweep and inverse iteration, ten times an ordinary T)."""
import warnings

import numpy as np
import pytest

import models
from faults import calls_noted
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.tbmodel import TBModel

LEVEL = 0.3


def strip_with_extras(extra_h, extra_s=None, hang=0.0, overlap=0.0, width=4):
    """A square strip of `width` (n_layers 2) whose central column holds extra orbitals
    (on-site block `extra_h`, overlap `extra_s`), coupled to the column's first site by
    `hang` only: with hang = 0 nothing reaches them."""
    lead = models.strip_lead(width, overlap=overlap)
    rng = np.random.default_rng(3)
    k = len(extra_h)
    h = np.zeros((width + k, width + k))
    s = np.eye(width + k)
    h[:width, :width] = lead.h00 + np.diag(rng.uniform(-0.5, 0.5, width))
    s[:width, :width] = lead.s00
    h[width:, width:] = extra_h
    if extra_s is not None:
        s[width:, width:] = extra_s
    h[0, width] = h[width, 0] = hang
    h_couple = [np.vstack([m, np.zeros((k, width))]) for m in (lead.h01.T, lead.h01)]
    s_couple = [np.vstack([m, np.zeros((k, width))]) for m in (lead.s01.T, lead.s01)]
    left = models.Lead(lead.h00, lead.s00, lead.h01.T.copy(), lead.s01.T.copy(), lead.fermi)
    return models.build_device("strip with extras", h, s, [left, lead], h_couple, s_couple, n_layers=2)


CASES = {
    # (on-site block, overlap block or None, strip overlap): a level at LEVEL each
    "lone atom": ([[LEVEL]], None, 0.0),
    "lone atom, overlap": ([[1.5 * LEVEL]], [[1.5]], 0.1),
    "pair bound to each other": ([[LEVEL + 0.5, -0.5], [-0.5, LEVEL + 0.5]], None, 0.0),
}


def analysed(device):
    tp = models.transport(TBModel.from_device(device))
    return tp, Transport_Inspector(tp)


def dense_t(device, tp, e, drop=()):
    """T from numpy's dense inverse of the device with the orbitals `drop` taken away."""
    sigmas = models.calculator_sigmas(tp, e)
    keep = np.setdiff1d(np.arange(device.h.shape[0]), drop)
    a = e * np.asarray(device.s, complex) - device.h
    outer = [device.layer_index(i, device.n_layers) for i in range(2)]
    for o, sigma in zip(outer, sigmas):
        a[np.ix_(o, o)] -= sigma
    g = np.zeros_like(a)
    g[np.ix_(keep, keep)] = np.linalg.inv(a[np.ix_(keep, keep)])
    gammas = [1j * (x - x.conj().T) for x in sigmas]
    g01 = g[np.ix_(outer[0], outer[1])]
    return np.real(np.trace(gammas[0] @ g01 @ gammas[1] @ g01.conj().T))


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("d", [1e-12, -1e-10, 0.0, 1e-6])
def test_t_next_to_orbitals_nothing_reaches_takes_the_centre_sweep(case, d, monkeypatch, in_tmp_path):
    # T is that of the device without them (dense numpy), from the one sweep through the
    # centre; within 1e-12 of the scale the warning names their level, as a state's.
    extra_h, extra_s, overlap = CASES[case]
    device = strip_with_extras(np.array(extra_h), None if extra_s is None else np.array(extra_s), overlap=overlap)
    tp, ins = analysed(device)
    taken = calls_noted(monkeypatch, [(tp.hsd, name) for name in (
        "_centre_transmission", "_state_transmission", "_spectral_dos", "_end_layer_green_column",
        "abstract_sub_green_matrix")])
    e = LEVEL + d
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = ins.calculate_transmission(tp, 0, 0, e)[0]
    assert taken == ["_centre_transmission"]
    extras = np.asarray(device.central_index)[4:]
    assert t == pytest.approx(dense_t(device, tp, e, drop=extras), rel=0, abs=1e-12)
    texts = [str(w.message) for w in caught if "couples to no lead" in str(w.message)]
    if abs(d) > 1e-12:
        assert texts == []
    elif d == 0.0:
        assert len(texts) == 1 and "there" in texts[0]
    else:
        assert len(texts) == 1 and f"lies at {LEVEL} eV" in texts[0]


@pytest.mark.parametrize("hang", [1e-3, 1e-14])
def test_an_atom_coupled_however_weakly_is_not_left_out(hang, in_tmp_path):
    # (a resonance of width ~hang^2, or at 1e-14 one below rounding: the atom stays in G,
    # whatever route T then takes; 1e-6 eV off its level the dense inverse is sound)
    device = strip_with_extras(np.array([[LEVEL]]), hang=hang)
    tp, ins = analysed(device)
    e = LEVEL + 1e-6
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = ins.calculate_transmission(tp, 0, 0, e)[0]
    assert t == pytest.approx(dense_t(device, tp, e), rel=0, abs=1e-9)
    if hang == 1e-3:  # (the atom's Fano dip is there: leaving it out would be far off)
        assert abs(dense_t(device, tp, e, drop=np.asarray(device.central_index)[4:]) - t) > 1e-3
