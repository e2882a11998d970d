"""The DOS at a real energy from the leads' open channels, (1/2 pi) diag(G Gamma G^H) with G
carried against those channels alone, against a dense inverse's -Im diag(G) / pi and the
route of every orbital's diagonal; where it must not be taken (an overlap, a complex
energy, no open channel), the DOS as before. Next to a state of the device that no channel
reaches the route finds it and takes its direction out of the rounding of G Gamma G^H,
against the same device with the state split off exactly."""
import warnings

import numpy as np
import pytest

import models
from faults import calls_noted
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.tbmodel import TBModel


def ribbon(lead, seed=5):
    return models.periodic_device(lead.__class__.__name__, lead, 3, seed=seed, clean_ends=1)


def analysed(dev):
    tp = models.transport(TBModel.from_device(dev))
    return tp, Transport_Inspector(tp)


def dense_dos(dev, e, mats):
    g = models.dense_green(dev, e, mats)
    return -np.einsum("ij,ji->i", g, np.asarray(dev.s)).imag / np.pi


# (device, real energies): disordered ribbons, a complex Hermitian H (a field), three leads
TAKEN = {
    "armchair": (lambda: ribbon(models.armchair_lead(20)), (0.4123, -1.1877, 2.0123)),
    "zigzag": (lambda: ribbon(models.zigzag_lead(12)), (0.4123, -1.1877, 2.0123)),
    "zigzag in a field": (lambda: ribbon(models.zigzag_lead(12, flux=0.05)), (0.4123, -1.1877)),
    "three leads": (lambda: models.three_lead_device(n_layers=2), (0.31, -0.72)),
}


@pytest.mark.parametrize("name", list(TAKEN))
def test_the_open_channels_give_every_orbitals_dos(name, in_tmp_path):
    make, energies = TAKEN[name]
    dev = make()
    tp, ins = analysed(dev)
    for e in energies:
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # nothing special at these energies
            dos = ins.calculate_dos(tp, 0, 0, e)
        sig = ins.calculate_sigma(tp, 0, 0, e, 0)
        spectral, ratio = tp.hsd._spectral_dos(e, sig)
        assert ratio >= 1e-6
        np.testing.assert_array_equal(dos, spectral)  # the route the DOS took
        want = dense_dos(dev, e, [x.mat for x in sig])
        np.testing.assert_allclose(dos, want, rtol=0, atol=1e-12 * want.max())
        assert dos.sum() == pytest.approx(want.sum(), rel=1e-13)
        # every orbital's diagonal of G, the route taken before
        before = -np.asarray(tp.hsd._green_overlap_diagonal(e, sig)).imag / np.pi
        np.testing.assert_allclose(dos, before, rtol=0, atol=1e-13 * before.max())
        assert dos.sum() == pytest.approx(before.sum(), rel=1e-13)


LEVEL = 0.8123

# (device, energy, what the DOS must say): where the route declines
DECLINED = {
    "an overlap": (lambda: ribbon(models.dressed_zigzag_lead(12, stagger=0.05, overlap=0.1)), 0.4123, None),
    "a complex energy": (lambda: ribbon(models.armchair_lead(20)), 0.4123 + 1e-3j, None),
    "no open channel": (lambda: ribbon(models.armchair_lead(20)), 3.4123, None),
}


@pytest.mark.parametrize("name", list(DECLINED))
def test_where_the_open_channels_do_not_give_the_dos_it_is_as_before(name, in_tmp_path):
    make, e, said = DECLINED[name]
    dev = make()
    tp, ins = analysed(dev)
    sig = ins.calculate_sigma(tp, 0, 0, e, 0)
    got = tp.hsd._spectral_dos(e, sig)
    assert got is None or got[1] < 1e-6
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dos = ins.calculate_dos(tp, 0, 0, e)
    messages = [str(w.message) for w in caught]
    if said is None:
        assert not messages
        want = dense_dos(dev, e, [x.mat for x in sig])
        np.testing.assert_allclose(dos, want, rtol=0, atol=1e-12 * max(np.abs(want).max(), 1e-300))
    else:
        assert any(said in m for m in messages), messages


def wire_with_hanging_pairs(lead, level, pairs, split=False):
    """A perfect wire of `lead` (n_layers 3) whose central cell has a pair of atoms at `level`
    hanging (hopping -1) from each orbital in `pairs`: the odd combination of each pair is a
    state of the device at `level` that couples to no lead. ``split``: each pair replaced by
    its even combination alone (one atom, hopping -sqrt 2), the same device with those
    states split off exactly."""
    n, k = lead.size, len(pairs)
    extra = k if split else 2 * k
    h = np.zeros((n + extra, n + extra))
    h[:n, :n] = lead.h00
    for j, at in enumerate(pairs):
        atoms = [n + j] if split else [n + 2 * j, n + 2 * j + 1]
        for a in atoms:
            h[a, a] = level
            h[at, a] = h[a, at] = -np.sqrt(2) if split else -1.0
    couple = [np.vstack([m, np.zeros((extra, n))]) for m in (lead.h01.T, lead.h01)]
    left = models.Lead(lead.h00, lead.s00, lead.h01.T.copy(), lead.s01.T.copy(), lead.fermi)
    return models.build_device("hanging pairs", h, None, [left, lead], couple, n_layers=3)


def routes_taken(monkeypatch, tp, ins):
    """The names of the routes to G that T and the DOS take, in the order called."""
    return calls_noted(monkeypatch, ((tp.hsd, "_spectral_dos"), (tp.hsd, "_green_overlap_diagonal"),
                                     (tp.hsd, "_keldysh_overlap_diagonal"), (tp.hsd, "calculate_ne_green_function"),
                                     (ins, "calculate_green_function_of_k_point"), (tp.hsd, "_centre_transmission"),
                                     (tp.hsd, "_state_transmission"), (tp.hsd, "_end_layer_green_column"),
                                     (tp.hsd, "abstract_sub_green_matrix")))


@pytest.mark.parametrize("lead, pairs", [
    (models.zigzag_lead(12), [0]),  # (where the solve alone left 3e-6 of the largest DOS at 1e-12 eV)
    (models.armchair_lead(10), [0]),
    (models.armchair_lead(10), [0, 7, 13]),  # (three states at one energy)
], ids=["zigzag", "armchair", "three pairs"])
@pytest.mark.parametrize("d", [1e-6, -1e-9, 1e-11, -1e-12, 1e-14])
def test_next_to_a_state_no_channel_reaches_its_direction_is_taken_out(lead, pairs, d, monkeypatch, in_tmp_path):
    # -Im G there holds the state's pole, and G Gamma G^H keeps some eps / |d| of rounding
    # along it (2e-5 of the largest DOS at 1e-10 eV, 6.8e-6 at 1e-12 eV on 880 orbitals
    # once the direction was taken out but the solve's rounding left in, and a dense
    # analysis of the whole device below 1e-10 eV): now the DOS per orbital is that of the
    # device whose states are split off (the odd combinations, each pair's two atoms half
    # of its even one's DOS) to rounding, from the layered route alone; T that device's
    # (the centre's sweep declines where its folds meet the state: then the sweep against
    # the leads' channels, never a dense analysis).
    level = 0.3
    tp, ins = analysed(wire_with_hanging_pairs(lead, level, pairs))
    reference = wire_with_hanging_pairs(lead, level, pairs, split=True)
    ref_tp, ref_ins = analysed(reference)
    taken = routes_taken(monkeypatch, tp, ins)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dos = ins.calculate_dos(tp, 0, 0, level + d)
        assert taken == ["_spectral_dos"]
        t = ins.calculate_transmission(tp, 0, 0, level + d)
    assert taken[1:] in (["_centre_transmission"], ["_centre_transmission", "_state_transmission"])
    want = ref_ins.calculate_dos(ref_tp, 0, 0, level + d)
    assert t == pytest.approx(ref_ins.calculate_transmission(ref_tp, 0, 0, level + d), rel=0, abs=1e-12)
    n = lead.size
    centre, ref_centre = np.asarray(tp.hsd.G.ll_index[0][0]), np.asarray(ref_tp.hsd.G.ll_index[0][0])
    # (1e-6 eV off the folds' pivots stand clear of the alarm and nothing is taken out:
    # the pole's rounding, eps / |d|, is left, as it was)
    atol = (1e-12 if abs(d) < 1e-6 else 1e-15 / abs(d)) * want.max()
    np.testing.assert_allclose(np.delete(dos, centre[n:]), np.delete(want, ref_centre[n:]), rtol=0, atol=atol)
    np.testing.assert_allclose(dos[centre[n:]], np.repeat(want[ref_centre[n:]] / 2, 2), rtol=0, atol=atol)
    # the state's delta peak is named where it lies within 1e-12 of the scale, and nothing
    # else is said (the DOS is whole)
    messages = [str(w.message) for w in caught]
    assert len(messages) == 2 * (abs(d) <= 1e-12)
    assert all("couples to no lead's open channel" in m for m in messages)
    if abs(d) <= 1e-12:
        sig = ins.calculate_sigma(tp, 0, 0, level + d, 0)
        (offsets, _) = tp.hsd._spectral_dos(level + d, sig, states=True)[2]
        np.testing.assert_allclose(offsets, -d, rtol=1e-3, atol=1e-15)
        assert len(offsets) == len(pairs)


@pytest.mark.parametrize("d", [-1e-9, 1e-12, 0.0])
def test_next_to_a_state_in_a_gap_t_needs_nothing_of_g(d, monkeypatch, in_tmp_path):
    # An atom that nothing reaches at 4.5 eV, above the band of a square strip of 3: no
    # lead has an open channel, and T is zero. Next to the state the centre's sweep met its
    # pivot and T took a dense analysis of the device for that zero.
    level = 4.5
    lead = models.strip_lead(3)
    h = np.zeros((4, 4))
    h[:3, :3], h[3, 3] = lead.h00, level
    couple = [np.vstack([m, np.zeros((1, 3))]) for m in (lead.h01.T, lead.h01)]
    left = models.Lead(lead.h00, lead.s00, lead.h01.T, lead.s01.T, lead.fermi)
    tp, ins = analysed(models.build_device("strip with a lone atom", h, None, [left, lead], couple, n_layers=2))
    taken = routes_taken(monkeypatch, tp, ins)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = ins.calculate_transmission(tp, 0, 0, level + d)
    assert not {"_end_layer_green_column", "abstract_sub_green_matrix"} & set(taken)
    assert abs(t[0]) < 1e-30
