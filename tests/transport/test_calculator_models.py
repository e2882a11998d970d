"""Models the calculator is given: central regions of irregular shape solved by their own
layers (against the dense inverse), and models that change under one calculator
(`set_model`: refilled in place, swept as fresh calculators and kwant sweep them).
"""
import re

import numpy as np
import pytest

import models
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

make = models.transport


def _dense(dev):
    import dataclasses

    return dataclasses.replace(dev, h=dev.h.toarray(), s=dev.s.toarray())


def _lead_pair_transmissions(tp, z):
    """T between every pair of leads and diag(G S) at z from the calculator's containers,
    with its self-energies (returned with them)."""
    sigma = [se(z) for se in tp.selfenergies]
    n = len(sigma)
    t = {}
    for a in range(n):
        for b in range(a + 1, n):
            g, _ = tp.hsd.abstract_sub_green_matrix(z, sigma, a, b)
            gam = [1j * (x.mat - x.mat.conj().T) for x in sigma]
            t[a, b] = np.trace(gam[a] @ g @ gam[b] @ g.conj().T).real
    return t, tp.hsd._green_overlap_diagonal(z, sigma), [x.mat for x in sigma]


@pytest.mark.parametrize("make_device", [
    lambda: models.constriction_device(16, 25, 4),
    lambda: models.ring_device(16, 25, (8, 7), flux=0.3),
    lambda: models.t_junction_device(8, 30, 6, 8),
], ids=["point contact", "ring in a field", "T-junction"])
def test_irregular_devices_in_their_own_layers_are_the_dense_inverse(make_device):
    import io

    dev = make_device()
    log = io.StringIO()
    tp = Transport(TBModel.from_device(dev), txt=log)
    assert "solved layer by layer" in log.getvalue() and len(tp._layers) > 10
    ref = _dense(dev)
    for z in (0.31 + 1e-9j, -1.13 + 1e-3j):
        t, diag, sigmas = _lead_pair_transmissions(tp, z)
        g = models.dense_green(ref, z, sigmas)
        np.testing.assert_allclose(diag, np.einsum("ab,ba->a", g, ref.s), rtol=0, atol=1e-11 * np.abs(g).max())
        for pair, value in t.items():
            assert value == pytest.approx(models.caroli_transmission(ref, z, sigmas, pair), abs=1e-10)


def strip_as_one_block(apart=None, value=0.0, removed=None):
    """A disordered strip 4 wide and 33 columns long given as one central block, H with
    every central orbital coupled by `value` (eV) to the one `apart` columns on in its
    row, and the central orbital `removed` = (index, on-site energy) shifted."""
    import dataclasses

    dev = models.one_central_block(models.strip_device(4, 16, clean_ends=1))
    h = np.array(dev.h, copy=True)
    c = dev.central_index
    if apart is not None:
        a, b = c[:-4 * apart], c[4 * apart:]
        h[a, b] += value
        h[b, a] += value
    if removed is not None:
        h[c[removed[0]], c[removed[0]]] += removed[1]
    return dataclasses.replace(dev, h=h)


@pytest.mark.parametrize("make_device", [
    # elements of 9e-11 eV two columns apart (above 1e-13 of the hoppings): couplings,
    # the layers two columns wide (they were below 1e-10 of the largest element and left
    # out: T 3.8e-10 off)
    lambda: strip_as_one_block(2, 9e-11),
    # a row of links at 1e-3 of the hopping three columns apart, beside a site removed by
    # 1e8 eV: the on-site energy sets no scale for what is a coupling (it made the
    # links rounding, left out of the solve)
    lambda: strip_as_one_block(3, -1e-3, removed=(30, 1e8)),
], ids=["tails of 9e-11 eV", "weak links beside a removed site"])
def test_the_layered_solve_leaves_out_no_coupling(make_device):
    dev = make_device()
    tp = Transport(TBModel.from_device(dev), txt=None)
    assert tp._layers is not None
    for z in (0.31 + 1e-9j, -1.13 + 1e-3j, 2.2 + 1e-9j):
        t, diag, sigmas = _lead_pair_transmissions(tp, z)
        g = models.dense_green(dev, z, sigmas)
        np.testing.assert_allclose(diag, np.einsum("ab,ba->a", g, dev.s), rtol=0, atol=1e-12 * np.abs(g).max())
        assert t[0, 1] == pytest.approx(models.caroli_transmission(dev, z, sigmas), abs=1e-13)


def test_a_model_of_the_same_pattern_refills_the_calculator_in_place():
    # A flux sweep: each flux a new model of the same pattern, set on one calculator.
    def model(flux, hole=(8, 7)):
        return TBModel.from_device(models.ring_device(16, 25, hole, flux=flux))

    tp = make(model(0.1), bias=[0.05, -0.05])
    hsd, h_mol, s_mol = tp.hsd, tp.hsd.H[0][0].mol_h.mat, tp.hsd.S[0].mol_h.mat
    layers = tp._layers
    z = 0.47 + 1e-9j
    for flux, hole in ((0.35, (8, 7)), (0.6, (8, 7)), (0.6, (6, 9))):
        tp.set_model(model(flux, hole))
        same = hole == (8, 7)
        assert (tp.hsd is hsd and tp.hsd.H[0][0].mol_h.mat is h_mol and tp.hsd.S[0].mol_h.mat is s_mol) == same
        if same:
            assert all(np.array_equal(a, b) for a, b in zip(tp._layers, layers))
        fresh = make(model(flux, hole), bias=[0.05, -0.05])
        for calc in (tp, fresh):
            calc.set_bias([0.1, -0.05])
        t, diag, _ = _lead_pair_transmissions(tp, z)
        t_fresh, diag_fresh, _ = _lead_pair_transmissions(fresh, z)
        assert t[0, 1] == pytest.approx(t_fresh[0, 1], abs=1e-12)
        np.testing.assert_allclose(diag, diag_fresh, rtol=0, atol=1e-12 * np.abs(diag).max())
        np.testing.assert_allclose(tp.hsd.H[0][0].recover(), fresh.hsd.H[0][0].recover(), rtol=0, atol=1e-14)
    # a calculator never forms the dense matrices of a model given sparse, and a
    # transmission integrates no density matrix
    assert tp.model._h_dense is None and tp.model._s_dense is None
    assert "_nodes" not in vars(tp)


@pytest.mark.parametrize("before, after", [(0.4, 1e-17), (1e-17, 0.4)], ids=["links to rounding", "links from rounding"])
def test_a_model_of_the_same_nonzeros_is_walked_by_its_own_couplings(before, after):
    # Links two columns apart of 0.4 eV make the central region's layers two columns wide;
    # of 1e-17 eV (rounding) they join no layers. A model of the same nonzeros set after the
    # other is layered as a fresh calculator layers it (links left out of coarser layers
    # would be left out of the solve), and solved as one.
    tp = make(strip_as_one_block(2, before))
    tp.set_model(TBModel.from_device(strip_as_one_block(2, after)))
    fresh = make(strip_as_one_block(2, after))
    assert [x.tolist() for x in tp._layers] == [x.tolist() for x in fresh._layers]
    for z in (0.31 + 1e-9j, -1.13 + 1e-3j):
        assert _lead_pair_transmissions(tp, z)[0][0, 1] == pytest.approx(_lead_pair_transmissions(fresh, z)[0][0, 1],
                                                                          abs=1e-13)


# ----------------------------------------------------------------------------- models that change

def strip_in_a_field(flux, width=6):
    """A disordered strip in a uniform field of `flux` quanta per plaquette, its leads in
    the field too (the leads' Peierls phases change with it)."""
    return models.periodic_device("strip in a field", models.strip_lead(width, flux=flux), 2, clean_ends=1)


def gated_leads(gate, width=6):
    """A disordered strip whose leads, and their layers in the device, are raised by `gate`."""
    dev = models.periodic_device("strip with gated leads", models.strip_lead(width), 2, clean_ends=1)
    for layers in dev.ll_index:
        idx = np.concatenate(layers[1:])
        dev.h[idx, idx] += gate
    dev.leads = [models.Lead(x.h00 + gate * np.eye(width), x.s00, x.h01, x.s01, x.fermi) for x in dev.leads]
    return dev


MODEL_SWEEPS = {
    "field with the leads in it": (strip_in_a_field, [0.0, 0.03, 0.07]),
    "lead gate": (gated_leads, [0.0, 0.2, -0.3]),
    "leads of a new size": (lambda width: strip_in_a_field(0.05, width), [6, 4, 7]),
}


@pytest.mark.parametrize("restart", [False, True], ids=["shared self-energies", "own self-energies"])
@pytest.mark.parametrize("case", MODEL_SWEEPS)
def test_a_sweep_by_set_model_is_that_of_fresh_calculators(case, restart, tmp_path, monkeypatch):
    # The analysis object of the first model computes and records every later one: its
    # self-energies, plot path and layout follow set_model.
    import matplotlib

    from kovra.transport.inspector import Transport_Plotter

    make_device, values = MODEL_SWEEPS[case]
    energies = [0.6, -1.3 + 1e-4j]

    def run(directory, devices, bias=(0.0, 0.0)):
        """T at `energies` of each model after set_model, then its recorded bias step, and
        the H its containers hold, the leads' buffer layers with it."""
        (tmp_path / directory).mkdir()
        monkeypatch.chdir(tmp_path / directory)
        tp = make(devices[0], kt=0.1, bias=list(bias))
        tp.initialize_analysis(restart)
        transmissions, held = [], []
        for dev in devices[1:]:
            tp.set_model(TBModel.from_device(dev))
            held.append(tp.hsd.H[0][0].recover(ex=True))
            transmissions.append([tp.inspector.calculate_transmission(tp, 0, 0, e)[0] for e in energies])
            tp.sweep([[0.1, -0.1]])
        # Each model's sweep is a run of its own: those before the last moved aside in turn.
        steps = []
        for n in range(len(devices) - 1):
            last = n == len(devices) - 2
            monkeypatch.chdir(tmp_path / directory / ("" if last else f"analysis_data/earlier_run_{n + 1}"))
            with matplotlib.rc_context():
                p = Transport_Plotter()
            steps.append([p.get_info(name, 0) for name in ("tc", "dos", "current", "charge")] +
                         [p.partial_dos(0, atom_indices=[0, 2]), [p.charge(0, atom_indices=[1])]])
        return transmissions, steps, held

    swept = run("swept", [make_device(v) for v in values])
    for n, v in enumerate(values[1:]):
        # set_model keeps the bias: that of the step before, from the second model on
        fresh = run(f"fresh {n}", [make_device(v)] * 2, (0.1, -0.1) if n else (0.0, 0.0))
        assert swept[0][n] == pytest.approx(fresh[0][0], abs=1e-12)
        np.testing.assert_allclose(swept[2][n], fresh[2][0], rtol=0, atol=1e-14)
        for ours, theirs in zip(swept[1][n], fresh[1][0]):
            np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-12 * max(1.0, np.abs(theirs).max()))
    if case == "leads of a new size":
        # A step file of an earlier version keeps no orbital table (nor did its runs keep to
        # one model): read with the run's, the latest model's, a step of another size is
        # refused, saying why
        import pickle

        monkeypatch.chdir(tmp_path / "swept")
        earlier = tmp_path / "swept" / "analysis_data" / "earlier_run_1" / "analysis_data" / "ionic_step_0"
        data = pickle.loads((earlier / "bias_step_0").read_bytes())
        del data["orbital_indices"]
        path = tmp_path / "swept" / "analysis_data" / "ionic_step_0" / "bias_step_0"
        path.write_bytes(pickle.dumps(data, protocol=2))
        with matplotlib.rc_context():
            p = Transport_Plotter()
        for read in (p.partial_dos, p.charge):
            with pytest.raises(ValueError, match=r": bias step 0 of ionic step 0 has \d+ orbitals, the run's orbital "
                                                 r"table .* the step was recorded on a model of another size"):
                read(0)


@pytest.mark.parametrize("case", MODEL_SWEEPS)
def test_a_sweep_by_set_model_is_kwants(case, in_tmp_path):
    kwant = pytest.importorskip("kwant")
    make_device, values = MODEL_SWEEPS[case]
    tp = make(make_device(values[0]))
    tp.initialize_analysis()
    for v in values[1:]:
        tp.set_model(TBModel.from_device(make_device(v)))
        system = models.kwant_device(kwant, make_device(v))
        for e in (0.6, -1.3):
            t = tp.inspector.calculate_transmission(tp, 0, 0, e)[0]
            assert t == pytest.approx(kwant.smatrix(system, e).transmission(1, 0), abs=1e-12)


def test_set_model_keeps_the_bias_and_gate_for_the_same_leads(in_tmp_path):
    # A field sweep at a fixed bias and gate: each model is solved as a fresh calculator
    # given that bias and gate would solve it (containers, self-energies, potential).
    import io

    tp = make(strip_in_a_field(0.0), kt=0.1)
    tp.set_bias([0.2, -0.1], gate=0.3)
    tp.set_model(TBModel.from_device(strip_in_a_field(0.05)))
    fresh = make(strip_in_a_field(0.05), kt=0.1, bias=[0.2, -0.1], gate=0.3)
    assert (tp.bias, tp.gate) == ([0.2, -0.1], 0.3)
    np.testing.assert_array_equal(tp.potential(), fresh.potential())
    for z in (0.31 + 1e-9j, -1.13 + 1e-3j):
        (t, diag, _), (t_fresh, diag_fresh, _) = _lead_pair_transmissions(tp, z), _lead_pair_transmissions(fresh, z)
        assert t[0, 1] == pytest.approx(t_fresh[0, 1], abs=1e-12)
        np.testing.assert_allclose(diag, diag_fresh, rtol=0, atol=1e-12 * np.abs(diag).max())
    # Leads of another number: the bias cannot stay, and it is said (on the log too)
    log = io.StringIO()
    tp = make(strip_in_a_field(0.0), kt=0.1, txt=log)
    tp.set_bias([0.2, -0.1], gate=0.3)
    said = (r"set_model: the model has 3 leads, the bias \[0\.2, -0\.1\] was for 2: the bias is now \[0\.0, 0\.0, "
            r"0\.0\] \(0 on every lead; set_bias sets another\), the gate stays 0\.3")
    with pytest.warns(RuntimeWarning, match=said):
        tp.set_model(TBModel.from_device(models.three_lead_device()))
    assert (tp.bias, tp.gate) == ([0.0, 0.0, 0.0], 0.3) and re.search(said, log.getvalue())


def zigzag_ribbon(seed, gate=0.0):
    """A disordered zigzag ribbon of 4 chains, 7 layers, realisation `seed`; `gate` raises its
    leads and their layers in the device."""
    dev = models.periodic_device("zigzag ribbon", models.zigzag_lead(4), 3, seed=seed, clean_ends=1)
    if gate:
        for layers in dev.ll_index:
            idx = np.concatenate(layers[1:])
            dev.h[idx, idx] += gate
        dev.leads = [models.Lead(x.h00 + gate * np.eye(x.size), x.s00, x.h01, x.s01, x.fermi) for x in dev.leads]
    return dev


def zigzag_ribbon_with_overlap(seed):
    """`zigzag_ribbon(seed)` whose central layer's orbitals overlap themselves by 1.2: S of
    the same pattern (its diagonal), no longer the identity."""
    dev = zigzag_ribbon(seed)
    c = dev.ll_index[0][0]
    dev.s[c, c] = 1.2
    return dev


# (the model set first, the next one, the lead self-energies the next one computes per energy)
NEXT_MODELS = {
    "another realisation": (lambda: zigzag_ribbon(17), lambda: zigzag_ribbon(18), 0),
    "gated leads": (lambda: zigzag_ribbon(17), lambda: zigzag_ribbon(18, 0.2), 2),
    "S no longer the identity": (lambda: zigzag_ribbon(17), lambda: zigzag_ribbon_with_overlap(18), 0),
}


@pytest.mark.parametrize("case", NEXT_MODELS)
def test_a_new_model_with_the_same_leads_computes_no_lead_self_energy(case, monkeypatch, in_tmp_path):
    # A sweep over disorder: the next model's leads are the last one's (other arrays of the
    # same values), so their self-energies at the energy asked for before are the ones
    # computed then; leads that changed are computed anew. Each model's T, DOS and
    # channels are those of a fresh calculator in a fresh process (what the calculator
    # keeps of the last model's leads and of its layers' parts, S the same or not), which
    # holds as many of the blocks of H and S formed: the next model forms none.
    from kovra.transport import _cache, _selfenergy
    from kovra.transport._layout import formed_blocks
    from kovra.transport.inspector import Transport_Inspector

    calls = []
    solve = _selfenergy.lead_self_energy
    monkeypatch.setattr(_selfenergy, "lead_self_energy", lambda *args: calls.append(args[4]) or solve(*args))
    energies = [0.83, -0.41 + 1e-4j]

    def results(tp):
        ins = Transport_Inspector(tp)
        return [(ins.calculate_transmission(tp, 0, 0, e)[0], ins.calculate_dos(tp, 0, 0, e),
                 ins.get_left_channels(tp, e, 0, 0)[0]) for e in energies]

    first, following, computed = NEXT_MODELS[case]
    tp = make(first())
    results(tp)
    before = len(calls)
    tp.set_model(TBModel.from_device(following()))
    got = results(tp)
    assert len(calls) - before == computed * len(energies)
    _cache.CACHE.clear()
    fresh_tp = make(following())
    for ours, fresh in zip(got, results(fresh_tp)):
        for a, b in zip(ours, fresh):
            np.testing.assert_allclose(a, b, rtol=0, atol=1e-13 * max(1.0, np.abs(b).max()))
    assert [formed_blocks(x.hsd.H[0][0]) + formed_blocks(x.hsd.S[0]) for x in (tp, fresh_tp)] == \
        [formed_blocks(fresh_tp.hsd.H[0][0]) + formed_blocks(fresh_tp.hsd.S[0])] * 2
