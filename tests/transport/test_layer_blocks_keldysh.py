"""kovra.transport.layer_blocks: lead-column inversions and the Keldysh Green's functions."""
import copy
import types

import numpy as np
import pytest

from kovra.transport.layer_blocks import Tp_Layer_Blocks
from kovra.transport.workspace import Tp_Mat_WS

from layered_cases import (LAYOUTS, chain_device, chain_self_energy, layered, pattern_blocks, pattern_mask,
                           random_dense, rel_err, two_lead_model)


def columns_and_rows(m, route):
    """(columns, rows) of the end layers in the layout of inv_ne; rows None for column-only routes."""
    if route == "inv_ne":
        return m.inv_ne(), None
    if route == "inv_ne2":
        rows, cols = m.inv_ne2()
        return cols, rows
    ws = Tp_Mat_WS(m.ll_index)
    if route == "inv_ne1":
        m.inv_ne1(ws)
        return ws.inv_mat, None
    m.ws = ws
    m.inv_ne21()
    del m.ws
    return ws.inv_matc, ws.inv_matr


@pytest.mark.parametrize("route", ["inv_ne", "inv_ne1", "inv_ne2", "inv_ne21"])
@pytest.mark.parametrize("dtype", [complex, float])
@pytest.mark.parametrize("layout", LAYOUTS, ids=repr)
def test_lead_columns_and_rows_match_dense_inverse(layout, dtype, route):
    m, _ = layered(layout, dtype, seed=7)
    before = m.recover(ex=bool(layout.buffers))
    inverse = np.linalg.inv(m.recover())
    cols, rows = columns_and_rows(m, route)
    L = m.lead_num
    for i, lead in enumerate(m.ll_index):
        end = lead[-1]
        assert rel_err(cols[i][L], inverse[np.ix_(lead[0], end)]) < 1e-10
        if rows is not None:
            assert rel_err(rows[i][L], inverse[np.ix_(end, lead[0])]) < 1e-10
        for k, other in enumerate(m.ll_index):
            for j, layer in enumerate(other[1:]):
                assert rel_err(cols[i][k][j], inverse[np.ix_(layer, end)]) < 1e-10
                if rows is not None:
                    assert rel_err(rows[i][k][j], inverse[np.ix_(end, layer)]) < 1e-10
    assert np.array_equal(m.recover(ex=bool(layout.buffers)), before)


def test_workspace_columns_equal_allocating_ones_and_leak_nothing():
    layout = LAYOUTS[2]
    ws = Tp_Mat_WS(layout.ll_index)
    kept = [a for col in ws.inv_mat for part in col[:-1] for a in part] + [ws.q_mm]
    for seed in (1, 2):
        m, _ = layered(layout, seed=seed)
        m.inv_ne1(ws)
        ref = m.inv_ne()
        for i in range(m.lead_num):
            assert np.array_equal(ws.inv_mat[i][-1], ref[i][-1])
            for k in range(m.lead_num):
                assert all(np.array_equal(a, b) for a, b in zip(ws.inv_mat[i][k], ref[i][k]))
    assert all(a is b for a, b in zip(kept, [a for col in ws.inv_mat for part in col[:-1] for a in part]
                                      + [ws.q_mm]))


def test_results_share_nothing():
    m, _ = layered(LAYOUTS[1])
    rows, cols = m.inv_ne2()
    end = m.lead_nlayer[0] - 2
    cols[0][0][end][:] = 0
    assert rows[0][0][end].any()
    assert not any(np.shares_memory(a, blk) for a in (rows[0][0][end], cols[0][0][0])
                   for _, _, blk in pattern_blocks(m))


# ---- Keldysh Green's functions ----------------------------------------------------------------

def keldysh_dense(inverse, m, keldysh):
    out = np.zeros_like(inverse)
    for lead, k in zip(m.ll_index, keldysh):
        g = inverse[:, lead[-1]]
        out += g @ k @ g.conj().T
    return out


@pytest.mark.parametrize("layout", LAYOUTS, ids=repr)
def test_keldysh_blocks_match_dense_products(layout):
    rng = np.random.default_rng(3)
    m, _ = layered(layout, seed=5)
    inverse = np.linalg.inv(m.recover())
    k_less = [random_dense(len(lead[-1]), complex, rng) for lead in m.ll_index]
    k_great = [random_dense(len(lead[-1]), complex, rng) for lead in m.ll_index]
    mask = pattern_mask(layout)
    ex = bool(layout.buffers)
    ws = Tp_Mat_WS(layout.ll_index)
    m1 = copy.deepcopy(m)
    glesser, ggreater = m.calculate_non_equilibrium_green(k_less, k_great, ex=ex)
    m1.calculate_non_equilibrium_green1(k_less, k_great, ws, ex=ex)
    n = m.ex_nb if ex else m.nb
    for got, ws_got, k in ((glesser, ws.glesser, k_less), (ggreater, ws.ggreater, k_great)):
        assert got.shape == ws_got.shape == (n, n)
        expected = np.where(mask, keldysh_dense(inverse, m, k), 0)
        assert rel_err(got[:m.nb, :m.nb], expected) < 1e-10
        assert not got[m.nb:].any() and not got[:, m.nb:].any()   # buffer rows and columns are zero
        assert np.allclose(ws_got, got, rtol=0, atol=1e-13 * np.abs(got).max())
    assert np.array_equal(m.recover(), np.where(mask, ggreater[:m.nb, :m.nb], 0))


def test_workspace_keldysh_sized_for_buffers_and_free_of_stale_entries():
    layout = LAYOUTS[5]
    ws = Tp_Mat_WS(layout.ll_index)
    assert ws.glesser.shape == (layout.nb,) * 2
    results = []
    for seed in (1, 2):
        m, _ = layered(layout, seed=seed)
        k = [np.eye(len(lead[-1]), dtype=complex) for lead in m.ll_index]
        m.calculate_non_equilibrium_green1(k, k, ws)        # ex defaults to true
        results.append(ws.glesser.copy())
        fresh = Tp_Mat_WS(layout.ll_index)
        m2, _ = layered(layout, seed=seed)
        m2.calculate_non_equilibrium_green1(k, k, fresh)
        assert np.array_equal(ws.glesser, fresh.glesser) and np.array_equal(ws.ggreater, fresh.ggreater)
    assert results[0].shape == (m.ex_nb,) * 2


def test_builder_with_columns_from_rows_and_columns():
    m, _ = layered(LAYOUTS[1])
    k = [np.eye(len(lead[-1]), dtype=complex) for lead in m.ll_index]
    expected = copy.deepcopy(m).calculate_keldysh_green(m.inv_ne(), k, ex=False)
    same = m.calculate_keldysh_green(m.inv_ne2()[1], k, full=False)
    assert same is m and np.array_equal(m.recover(), expected)


# ---- physics ------------------------------------------------------------------------------------

def _gamma(sigma):
    return 1j * (sigma - sigma.conj().T)


def test_optical_theorem_and_keldysh_sum_rules():
    model = two_lead_model(orthogonal=True)
    h, ll, pl = model["h"], model["ll_index"], model["pl"]
    eta, energy = 1e-3, 0.37
    rng = np.random.default_rng(0)
    sigmas = []
    for _ in range(2):
        a = rng.normal(size=(pl, pl)) + 1j * rng.normal(size=(pl, pl))
        sigmas.append(0.1 * (a + a.T) / 2 - 0.5j * (a @ a.conj().T) / pl)   # Im part negative definite
    a = (energy + 1j * eta) * np.eye(len(h)) - h
    m = Tp_Layer_Blocks(complex, ll, a.astype(complex), ex=False)
    m.substract_sigma([types.SimpleNamespace(mat=s) for s in sigmas])
    g = np.linalg.inv(m.recover())
    gammas = [_gamma(s) for s in sigmas]
    f = [0.8, 0.1]
    glesser, ggreater = copy.deepcopy(m).calculate_non_equilibrium_green(
        [fi * gi for fi, gi in zip(f, gammas)], [(1 - fi) * gi for fi, gi in zip(f, gammas)], ex=False)
    mask = pattern_mask(types.SimpleNamespace(nb=len(h), ll_index=ll, buffers=None, ex_index=[]))
    spectral = 1j * (g - g.conj().T) - 2 * eta * g @ g.conj().T
    assert rel_err((glesser + ggreater)[mask], spectral[mask]) < 1e-10
    for x in (glesser, ggreater):
        assert np.allclose(x, x.conj().T, atol=1e-13)
        for idx in [ll[0][0]] + [layer for lead in ll for layer in lead[1:]]:
            assert np.linalg.eigvalsh(x[np.ix_(idx, idx)]).min() > -1e-12
    assert np.abs(ggreater).max() > 0 and np.abs(glesser).max() > 0


def _transmission(m, sigmas):
    m.substract_sigma([types.SimpleNamespace(mat=s) for s in sigmas])
    cols = m.inv_ne()
    g10 = cols[1][0][-1]                 # rows: end layer of lead 0, columns: end layer of lead 1
    return np.trace(_gamma(sigmas[0]) @ g10 @ _gamma(sigmas[1]) @ g10.conj().T).real


def test_uniform_chain_transmits_one_in_band_and_nothing_outside():
    onsite, hopping = 0.3, -1.2
    h, ll = chain_device(onsite, hopping)
    for e in np.linspace(onsite - 3.5, onsite + 3.5, 41):
        z = e + 1e-9j
        sigma = chain_self_energy(z, onsite, hopping)
        m = Tp_Layer_Blocks(complex, ll, (z * np.eye(len(h)) - h).astype(complex), ex=False)
        t = _transmission(m, [np.array([[sigma]]), np.array([[sigma]])])
        inside = abs(e - onsite) < 2 * abs(hopping) - 1e-6
        assert t == pytest.approx(1.0 if inside else 0.0, abs=1e-6)


def test_single_level_gives_breit_wigner():
    level, vl, vr = 0.2, 0.9, 0.5
    h = np.array([[0, vl, 0], [vl, level, vr], [0, vr, 0.0]])
    ll = [[np.array([1]), np.array([0])], [np.array([1]), np.array([2])]]
    for e in np.linspace(-1.5, 1.5, 31):
        z = e + 1e-10j
        # each lead is a uniform chain whose surface is the layer site, hopping equal to its coupling
        sl, sr = chain_self_energy(z, 0.0, vl), chain_self_energy(z, 0.0, vr)
        m = Tp_Layer_Blocks(complex, ll, (z * np.eye(3) - h).astype(complex), ex=False)
        t = _transmission(m, [np.array([[sl]]), np.array([[sr]])])
        gl, gr = -2 * sl.imag, -2 * sr.imag
        breit_wigner = gl * gr / ((e - level - sl.real - sr.real) ** 2 + ((gl + gr) / 2) ** 2)
        assert t == pytest.approx(breit_wigner, rel=1e-9, abs=1e-9)


def test_transmission_and_dos_agree_with_ase():
    transport = pytest.importorskip("ase.transport.calculators")
    model = two_lead_model()
    energies = np.linspace(-2.5, 2.5, 23)
    calc = transport.TransportCalculator(h=model["h"], s=model["s"], h1=model["h1"], s1=model["s1"],
                                         h2=model["h2"], s2=model["s2"], energies=energies, dos=True,
                                         logfile=None)
    t_ase, dos_ase = calc.get_transmission(), calc.get_dos()
    assert t_ase.max() > 0.1 and dos_ase.min() > 0     # a device that conducts somewhere
    pl, eta = model["pl"], calc.input_parameters["eta"]
    h, s, ll = model["h"], model["s"], model["ll_index"]
    for e, t_ref, dos_ref in zip(energies, t_ase, dos_ase):
        sigmas = [calc.selfenergies[0].retarded(e)[:pl, :pl], calc.selfenergies[1].retarded(e)[-pl:, -pl:]]
        z = e + 1j * eta
        m = Tp_Layer_Blocks(complex, ll, (z * s - h).astype(complex), ex=False)
        g = copy.deepcopy(m)
        assert _transmission(m, sigmas) == pytest.approx(t_ref, rel=1e-8, abs=1e-12)
        g.substract_sigma([types.SimpleNamespace(mat=x) for x in sigmas])
        g.inv_eq()
        dos = -np.trace(g.recover() @ s).imag / np.pi
        assert dos == pytest.approx(dos_ref, rel=1e-8)
