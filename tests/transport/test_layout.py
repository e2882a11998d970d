"""The layout of a model (`kovra.transport._layout.Layout`), built from the model alone:
its containers against the model's dense matrices, the bias potential and the lead
self-energies against closed forms, the split of (spin, k-point) pairs over the k-point
groups, and the refill in place of a model of the same pattern."""
from dataclasses import replace
from types import SimpleNamespace

import numpy as np
import pytest

from kovra.transport._layout import Layout, owner, pair_split
from kovra.transport.tbmodel import TBModel

from contour_devices import chain_device
from models import (caroli_transmission, chain_self_energy, molecule_device, one_central_block, spin_k_model,
                    strip_device, transport)


def dense_device(layout, s, q, matrix="H"):
    """H[s][q] (or S[q]) of the layout's device containers with the buffer layers, dense."""
    m = layout.hsd.S[q] if matrix == "S" else layout.hsd.H[s][q]
    return m.recover(True)


@pytest.mark.parametrize("make", [
    lambda: TBModel.from_device(chain_device()),
    lambda: TBModel.from_device(molecule_device(n_layers=2)),
    lambda: spin_k_model(2, 2),
], ids=["chain", "molecule", "spins and k-points"])
def test_a_layout_of_a_model_alone_holds_its_matrices(make):
    model = make()
    layout = Layout(model)
    nb = model.nb
    assert layout.nbmol == nb and layout.ex_nb == nb + sum(lead.size for lead in model.leads)
    assert layout.my_ks_map.tolist() == [[s, k] for s in range(model.nspins) for k in range(model.npk)]
    for n, (sl, ql) in enumerate(layout._local):
        s, k = layout._pairs[n]
        h, sm = dense_device(layout, sl, ql), dense_device(layout, sl, ql, "S")
        np.testing.assert_array_equal(h[:nb, :nb], model.h[s, k])
        np.testing.assert_array_equal(sm[:nb, :nb], model.s[k])
        # each buffer is the lead's next layer outward, coupled to its outermost device layer
        for i, lead in enumerate(model.leads):
            buffer, outer = layout.ex_index[i], model.ll_index[i][-1]
            np.testing.assert_array_equal(h[np.ix_(buffer, buffer)], lead.h00[s, k])
            np.testing.assert_array_equal(h[np.ix_(outer, buffer)], lead.h01[s, k])
            np.testing.assert_array_equal(sm[np.ix_(outer, buffer)], lead.s01[k])
    # no calculator fills it: its density matrix stays as made until one is written
    assert owner(layout.hsd) is None and not layout.hsd.D[0][0].recover(True).any()
    # the pattern covers every coupling of the model
    mask = layout.mask
    for row in model._h_nz:
        for m in row:
            assert mask[m.nonzero()].all()


@pytest.mark.parametrize("width", [np.int32, np.int64])
@pytest.mark.parametrize("make", [
    lambda: Layout(TBModel.from_device(molecule_device(n_layers=2))),
    lambda: transport(TBModel.from_device(one_central_block(strip_device(4, 6, clean_ends=1)))).layout,
], ids=["molecule", "central region by its layers"])
def test_the_pattern_maps_put_the_green_function_on_the_pattern(make, width):
    from kovra.transport.layer_blocks import _gather_pattern

    layout = make()
    hsd, z = layout.hsd, 0.3 + 0.05j
    sigma = layout.sigmas(0, 0, z)
    expected = hsd.calculate_eq_green_function(z, sigma, ex=False, full=True).ravel()[layout.pattern_flat]
    assert all(m.dtype == np.int32 for m in layout.pattern_maps)
    maps = [m.astype(width) for m in layout.pattern_maps]
    solved, gathered = np.empty(len(expected), complex), np.empty(len(expected), complex)
    assert hsd._eq_green_on_pattern(z, sigma, maps, solved)
    hsd.calculate_eq_green_function(z, sigma, ex=False)  # the work matrix holds G's blocks
    _gather_pattern(hsd.G, maps, gathered)
    for got in (solved, gathered):
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-13 * np.abs(expected).max())
    maps[-1][0] = len(expected)  # a position beyond the output
    with pytest.raises(IndexError, match="beyond the output"):
        hsd._eq_green_on_pattern(z, sigma, maps, solved)
    with pytest.raises(IndexError, match="beyond the output"):
        _gather_pattern(hsd.G, maps, gathered)


def test_the_bias_ramps_along_the_layers_and_shifts_the_leads():
    """A chain of five central sites between chain leads: lead i's layer at bias[i], the
    central site j at gate + bias[0] + (bias[1] - bias[0]) (j + 1) / 6 (six equal
    couplings in series between the leads: the linear ramp), and the self-energy of lead
    i at E is the closed-form chain self-energy at E - bias[i]."""
    device = chain_device()
    model = TBModel.from_device(device)
    bias, gate = [0.3, -0.2], 0.05
    layout = Layout(model, bias=bias, gate=gate)
    phi = np.empty(model.nb)
    for i, layers in enumerate(model.ll_index):
        phi[np.concatenate(layers[1:])] = bias[i]
    central = model.ll_index[0][0]
    phi[central] = gate + bias[0] + (bias[1] - bias[0]) * (np.arange(len(central)) + 1) / (len(central) + 1)
    np.testing.assert_allclose(layout.potential(bias, gate), phi, rtol=0, atol=1e-11)
    phi = layout.potential(bias, gate)
    expected = model.h[0, 0] + 0.5 * (phi[:, None] + phi[None, :]) * model.s[0]
    np.testing.assert_allclose(dense_device(layout, 0, 0)[:model.nb, :model.nb], expected, rtol=0, atol=1e-15)
    lead = device.leads[0]
    for e in (-1.3 + 1e-5j, 0.4 + 1e-5j, 2.5 + 1e-5j):
        sigmas = layout.sigmas(0, 0, e)
        for b, se in zip(bias, sigmas):
            closed = chain_self_energy(e - b, lead.h00[0, 0], lead.h01[0, 0], lead.s01[0, 0])
            np.testing.assert_allclose(se.recover(), [[closed]], rtol=0, atol=1e-9)


@pytest.mark.parametrize("nspins, npk, groups, runs", [
    (2, 2, 1, [[(0, 0), (0, 1), (1, 0), (1, 1)]]),
    (2, 2, 2, [[(0, 0), (0, 1)], [(1, 0), (1, 1)]]),           # a spin per group
    (1, 4, 2, [[(0, 0), (0, 1)], [(0, 2), (0, 3)]]),           # half the k-points each
    (2, 2, 4, [[(0, 0)], [(0, 1)], [(1, 0)], [(1, 1)]]),
    (2, 3, 3, "whole spins or whole parts"),                   # runs of 2 straddle a spin
    (1, 3, 2, "do not split into 2 equal runs"),
])
def test_pairs_split_into_equal_runs_over_the_k_point_groups(nspins, npk, groups, runs):
    comms = [SimpleNamespace(rank=r, size=groups) for r in range(groups)]
    if isinstance(runs, str):
        with pytest.raises(ValueError, match=runs):
            pair_split(nspins, npk, comms[0])
        return
    for comm, run in zip(comms, runs):
        my_nspins, my_npk, pairs = pair_split(nspins, npk, comm)
        assert pairs == run and my_nspins * my_npk == len(run)
        assert my_nspins == len({s for s, _ in run}) and my_npk == len({k for _, k in run})


def test_a_model_of_the_same_pattern_refills_the_previous_containers():
    device = molecule_device(n_layers=2)
    first = Layout(TBModel.from_device(device))
    h = np.array(device.h, copy=True)
    central = device.ll_index[0][0]
    h[central, central] += 0.25  # the next gate value: new numbers on the same pattern
    second = TBModel(h, device.s, device.ll_index, device.leads)
    refilled = Layout(second, previous=first)
    assert refilled.hsd is first.hsd
    np.testing.assert_array_equal(dense_device(refilled, 0, 0)[:second.nb, :second.nb], second.h[0, 0])
    # a coupling fewer (in H and S): containers of its own, the lent ones as they were
    h, sm = np.array(device.h, copy=True), np.array(device.s, copy=True)
    a, b = central[0], device.ll_index[1][1][0]
    h[a, b] = h[b, a] = sm[a, b] = sm[b, a] = 0.0
    third = Layout(TBModel(h, sm, device.ll_index, device.leads), previous=refilled)
    assert third.hsd is not refilled.hsd
    np.testing.assert_array_equal(dense_device(third, 0, 0)[:second.nb, :second.nb], h)
    np.testing.assert_array_equal(dense_device(refilled, 0, 0)[:second.nb, :second.nb], second.h[0, 0])


def _outer_leads_coupled(device, coupling):
    """The device's H with the outermost layers of both leads coupled: layers that are
    not neighbours."""
    h = np.array(device.h, copy=True)
    a, b = device.ll_index[0][2][0], device.ll_index[1][2][0]
    h[a, b] = h[b, a] = coupling
    return h


@pytest.mark.parametrize("coupling", [-0.5, 2e-10])
def test_a_model_the_layout_refuses_leaves_the_calculator_as_it_was(coupling):
    """set_model builds the layout before anything of the calculator changes: a model
    coupling two layers that are not neighbours by more than the layers may leave out
    (1e-10 of its largest coupling) is refused, and the calculator keeps its model,
    containers and analysis stamp (they once went to the refused model while the
    containers stayed the old one's)."""
    from kovra.transport.calculator import Transport

    device = molecule_device(n_layers=2)
    tp = Transport(TBModel.from_device(device), txt=None, bias=[0.1, -0.1])
    d = tp.hsd.D[0][0].recover()
    before = tp.model, tp.hsd, tp._analysis_stamp
    with pytest.raises(ValueError, match="couples layers that are not neighbours"):
        tp.set_model(TBModel(_outer_leads_coupled(device, coupling), device.s, device.ll_index, device.leads))
    assert (tp.model, tp.hsd, tp._analysis_stamp) == before
    np.testing.assert_array_equal(tp.potential(), Layout(tp.model).potential([0.1, -0.1], 0.0))
    np.testing.assert_array_equal(tp.hsd.D[0][0].recover(), d)


@pytest.mark.parametrize("coupling", [1e-14, 9e-11])
def test_tails_between_layers_that_are_not_neighbours_are_left_out_and_said(coupling, tmp_path):
    """The decaying tails of a Hamiltonian cut into layers by hand (up to 1e-10 of its
    largest coupling) are left out of the layered blocks, as earlier versions did, and
    the log says so above rounding (1e-13): T moves by about their size, not more."""
    from kovra.transport.calculator import Transport

    device = molecule_device(n_layers=2)
    h = _outer_leads_coupled(device, coupling)
    log = tmp_path / "log.txt"
    tp = Transport(TBModel(h, device.s, device.ll_index, device.leads), txt=str(log))
    said = "couples layers that are not neighbours" in log.read_text()
    assert said == (coupling > 1e-13)
    for z in (-1.0 + 0j, -0.7 + 1e-3j):
        sigmas = [se(z) for se in tp.selfenergies]
        g, _ = tp.hsd.abstract_sub_green_matrix(z, sigmas, 0, 1)
        gamma = [1j * (x.mat - x.mat.conj().T) for x in sigmas]
        t = np.trace(gamma[0] @ g @ gamma[1] @ g.conj().T).real
        reference = caroli_transmission(replace(device, h=h), z, [x.mat for x in sigmas])
        assert abs(t - reference) <= 10 * coupling + 1e-13
