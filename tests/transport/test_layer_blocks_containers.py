"""kovra.transport.layer_blocks: containers and the Green's-function entry points."""
import copy
import pickle
import types

import numpy as np
import pytest

from kovra.transport import layer_blocks as lb
from kovra.transport.layer_blocks import (Banded_Sparse_HSD, Block_HSD, CP_Layer_Blocks, CP_Sparse_HSD,
                                          Tp_Layer_Blocks, Tp_Sparse_HSD, Tp_Sparse_PM)

import models
from layered_cases import (chain_device, chain_self_energy, containers, model_leads, pattern_mask, rel_err,
                           two_lead_model)


def test_module_classes_in_order():
    classes = [n for n, v in vars(lb).items() if isinstance(v, type) and v.__module__ == lb.__name__]
    assert classes == ["Block_HSD", "Block_Matrix", "Tp_Sparse_PM", "Tp_Sparse_HSD", "Tp_Layer_Blocks",
                       "CP_Sparse_HSD", "CP_Layer_Blocks", "Banded_Sparse_HSD"]


# ---- containers -----------------------------------------------------------------------------

def test_slots_and_refills():
    model = two_lead_model()
    ll = model["ll_index"]
    hsd = Tp_Sparse_HSD(complex, 2, 3, ll)
    assert [len(x) for x in hsd.H] == [3, 3] and len(hsd.S) == 3 and (hsd.s, hsd.pk) == (0, 0)
    assert len(hsd.G.diag_h[0]) == hsd.G.lead_nlayer[0] and hsd.ws.gr.shape == (len(model["h"]),) * 2
    hsd.reset(5, 1, model["s"], "S", init=True)          # the spin plays no part for S
    assert isinstance(hsd.S[1], Tp_Layer_Blocks) and hsd.S[1].dtype == np.float64
    with pytest.raises(ValueError, match="flag"):
        hsd.reset(0, 0, model["h"], "s", init=True)
    with pytest.raises(ValueError, match="no matrix"):
        hsd.reset(0, 0, model["h"], "H")
    with pytest.raises(IndexError, match="spin"):
        hsd.reset(2, 0, model["h"], "H", init=True)
    with pytest.raises(AssertionError):
        hsd.reset(0, 1, model["s"] + 0j, "S")           # refill of another element type
    assert Tp_Sparse_HSD(complex, 0, 0, ll).H == [] and Tp_Sparse_HSD(complex, 0, 0, ll).S == []

    pm = Tp_Sparse_PM(complex, 2, ll)
    pm.reset(1, model["h"] + 0j, init=True)
    assert isinstance(pm.Pz[1], Tp_Layer_Blocks) and not pm.Pz[1].extended and pm.Px == [[], []]
    with pytest.raises(AssertionError):
        pm.reset(0, model["h"], "Px", init=True)

    bh = Block_HSD(float, 1, 1)
    a = np.eye(3)
    bh.reset(0, 0, a, "H", init=True)
    held = bh.H[0][0].mat
    bh.reset(0, 0, 2 * a, "H")
    assert bh.H[0][0].mat is held and held[0, 0] == 2 and bh.H[0][0].mat is not a


def test_buffers_attach_in_order_and_survive_refills(monkeypatch):
    model = two_lead_model()
    hsd, lead_hsd, lead_couple_hsd = containers(model["h"], model["s"], model["ll_index"], model_leads(model))
    calls = []
    real = lb.collect_lead_mat

    def recording(*args):
        calls.append(args[2:])
        return real(*args)

    fresh = Tp_Sparse_HSD(float, 2, 2, model["ll_index"])
    for k in range(2):
        fresh.reset(0, k, model["s"], "S", init=True)
        for s in range(2):
            fresh.reset(s, k, model["h"], "H", init=True)
            fresh.reset(s, k, model["h"], "D", init=True)
    two = [Banded_Sparse_HSD("float64", 2, 2) for _ in range(2)]
    couple = [CP_Sparse_HSD("float64", 2, 2) for _ in range(2)]
    for container, source in ((two, lead_hsd), (couple, lead_couple_hsd)):
        for c, src in zip(container, source):
            for k in range(2):
                c.reset(0, k, src.S[0].recover(), "S", init=True)
                for s in range(2):
                    c.reset(s, k, src.H[0][0].recover(), "H", init=True)
                    c.reset(s, k, src.D[0][0].recover(), "D", init=True)
    monkeypatch.setattr(lb, "collect_lead_mat", recording)
    nb = len(model["h"])
    ex_index = [np.arange(nb, nb + 3), np.arange(nb + 3, nb + 6)]
    fresh.append_lead_as_buffer(two, couple, ex_index)
    assert calls == [(0, 0), (0, 0, "H"), (0, 0, "D"), (1, 0, "H"), (1, 0, "D"),
                     (0, 1), (0, 1, "H"), (0, 1, "D"), (1, 1, "H"), (1, 1, "D")]
    assert fresh.H[1][1].ex_nb == nb + 6 and fresh.G.ex_nb == nb
    fresh.reset(1, 1, 2 * model["h"], "H")
    assert fresh.H[1][1].ex_nb == nb + 6
    with pytest.raises(AssertionError):
        Tp_Sparse_HSD(float, 1, 1, model["ll_index"], ex=False).append_lead_as_buffer(two, couple, ex_index)


# ---- Green's functions ---------------------------------------------------------------------

def _dense_setup(model, energy, sigmas, eta):
    h, s, pl = model["h"], model["s"], model["pl"]
    a = (energy + 1j * eta) * s - h
    a[:pl, :pl] -= sigmas[0]
    a[-pl:, -pl:] -= sigmas[1]
    return np.linalg.inv(a)


def _ase_sigmas(model, energy, eta=1e-5):
    se = pytest.importorskip("ase.transport.selfenergy")
    pl, n = model["pl"], len(model["h"])
    lead_h, lead_s = model["h1"], model["s1"]
    out = []
    for side in (0, 1):
        hc, sc = np.zeros((pl, n)), np.zeros((pl, n))
        if side == 0:
            hc[:, :pl], sc[:, :pl] = lead_h[:pl, pl:], lead_s[:pl, pl:]
            lead = se.LeadSelfEnergy((lead_h[:pl, :pl], lead_s[:pl, :pl]), (lead_h[:pl, pl:], lead_s[:pl, pl:]),
                                     (hc, sc), eta)
            out.append(lead.retarded(energy)[:pl, :pl].copy())
        else:
            hc[:, -pl:], sc[:, -pl:] = lead_h[pl:, :pl], lead_s[pl:, :pl]
            lead = se.LeadSelfEnergy((lead_h[pl:, pl:], lead_s[pl:, pl:]), (lead_h[pl:, :pl], lead_s[pl:, :pl]),
                                     (hc, sc), eta)
            out.append(lead.retarded(energy)[-pl:, -pl:].copy())
    return out


def _blocks(sigmas):
    return [types.SimpleNamespace(mat=x) for x in sigmas]


def test_entry_points_against_the_dense_inverse():
    model = two_lead_model()
    hsd, *_ = containers(model["h"], model["s"], model["ll_index"], model_leads(model))
    energy, eta = 0.4, 1e-4
    sigmas = _ase_sigmas(model, energy)
    g = _dense_setup(model, energy, sigmas, eta)
    nb, ll = len(model["h"]), model["ll_index"]
    layout = types.SimpleNamespace(nb=nb, ll_index=ll, buffers=None, ex_index=[])
    mask = pattern_mask(layout)
    zp = energy + 1j * eta

    # the column route works on a container that has done nothing yet
    gr_sub, cols = hsd.abstract_sub_green_matrix(zp, _blocks(sigmas), 0, 1)
    assert rel_err(gr_sub, g[np.ix_(ll[0][-1], ll[1][-1])]) < 1e-10
    assert hsd.abstract_sub_green_matrix(99, None, 1, 0, cols) is cols[0][1][-1]

    full = hsd.calculate_eq_green_function(zp, _blocks(sigmas), ex=False, full=True)
    assert full.shape == (nb, nb) and rel_err(full, g) < 1e-10
    on_pattern = hsd.calculate_eq_green_function(zp, _blocks(sigmas))        # ex defaults to true
    ex_nb = hsd.S[0].ex_nb
    assert on_pattern.shape == (ex_nb, ex_nb)
    assert rel_err(on_pattern[:nb, :nb], np.where(mask, g, 0)) < 1e-10
    assert not on_pattern[nb:].any() and not on_pattern[:, nb:].any()     # no zS - H at the buffers
    hsd.calculate_eq_green_function1(zp, _blocks(sigmas))
    assert np.allclose(hsd.ws.gr, on_pattern, rtol=0, atol=1e-14)

    gammas = [1j * (x - x.conj().T) for x in sigmas]
    f = [0.9, 0.2]
    glesser, ggreater = hsd.calculate_ne_green_function(zp, _blocks(sigmas), f, [1 - x for x in f], ex=False)
    sig_less = np.zeros((nb, nb), complex)
    for lead, fi, gam in zip(ll, f, gammas):
        sig_less[np.ix_(lead[-1], lead[-1])] += fi * gam
    assert rel_err(glesser, np.where(mask, g @ sig_less @ g.conj().T, 0)) < 1e-10
    hsd.calculate_ne_green_function1(zp, _blocks(sigmas), f, [1 - x for x in f])
    assert np.allclose(hsd.ws.glesser[:nb, :nb], glesser, rtol=0, atol=1e-14)
    assert np.allclose(hsd.ws.ggreater[:nb, :nb], ggreater, rtol=0, atol=1e-14)


def test_green_function_at_a_real_energy():
    """A real z formed real arrays in the work matrix's complex-tagged blocks, from which
    the complex self-energies could not be subtracted in place (TypeError)."""
    model = two_lead_model()
    hsd, *_ = containers(model["h"], model["s"], model["ll_index"], model_leads(model))
    sigmas = _blocks(_ase_sigmas(model, 0.4))
    real = hsd.calculate_eq_green_function(0.4, sigmas, ex=False, full=True)
    np.testing.assert_array_equal(real, hsd.calculate_eq_green_function(0.4 + 0j, sigmas, ex=False, full=True))
    assert hsd.G.mol_h.mat.dtype == complex


def test_transmission_and_dos_agree_with_ase():
    transport = pytest.importorskip("ase.transport.calculators")
    model = two_lead_model()
    hsd, *_ = containers(model["h"], model["s"], model["ll_index"], model_leads(model))
    energies = np.linspace(-2.5, 2.5, 17)
    calc = transport.TransportCalculator(h=model["h"], s=model["s"], h1=model["h1"], s1=model["s1"],
                                         h2=model["h2"], s2=model["s2"], energies=energies, dos=True,
                                         logfile=None)
    t_ase, dos_ase = calc.get_transmission(), calc.get_dos()
    s_dense, eta = model["s"], 1e-5
    for e, t_ref, dos_ref in zip(energies, t_ase, dos_ase):
        sigmas = _ase_sigmas(model, e)
        zp = e + 1j * eta
        g, _ = hsd.abstract_sub_green_matrix(zp, _blocks(sigmas), 0, 1)
        gam = [1j * (x - x.conj().T) for x in sigmas]
        t = np.trace(gam[0] @ g @ gam[1] @ g.conj().T).real
        gr = hsd.calculate_eq_green_function(zp, _blocks(sigmas), ex=False)
        dos = -np.trace(gr @ s_dense).imag / np.pi
        assert t == pytest.approx(t_ref, rel=1e-8, abs=1e-12)
        assert dos == pytest.approx(dos_ref, rel=1e-8)


def test_uniform_chain_through_the_container():
    onsite, hopping = -0.2, 1.0
    h, ll = chain_device(onsite, hopping, layers=3)
    lead = (np.array([[onsite]]), np.eye(1), np.array([[hopping]]), np.zeros((1, 1)))
    hsd, *_ = containers(h, np.eye(len(h)), ll, [lead, lead])
    for e in np.linspace(onsite - 3, onsite + 3, 24):          # the band edges are not on the grid
        zp = e + 1e-9j
        sigma = np.array([[chain_self_energy(zp, onsite, hopping)]])
        g, _ = hsd.abstract_sub_green_matrix(zp, _blocks([sigma, sigma]), 0, 1)
        gam = 1j * (sigma - sigma.conj())
        t = (gam @ g @ gam @ g.conj().T).real[0, 0]
        assert t == pytest.approx(1.0 if abs(e - onsite) < 2 * hopping - 1e-6 else 0.0, abs=1e-6)


def test_lead_self_energies_read_the_lead_containers():
    selfenergy = pytest.importorskip("kovra.transport.selfenergy")
    model = two_lead_model()
    hsd, lead_hsd, lead_couple_hsd = containers(model["h"], model["s"], model["ll_index"], model_leads(model))
    leads = [selfenergy.LeadSelfEnergy(a, b) for a, b in zip(lead_hsd, lead_couple_hsd)]
    for e in (-1.1, 0.4, 2.0):
        ours = [lead(e + 1e-5j).mat for lead in leads]
        reference = _ase_sigmas(model, e)
        assert all(rel_err(a, b) < 1e-7 for a, b in zip(ours, reference))
        g, _ = hsd.abstract_sub_green_matrix(e + 1e-5j, [lead(e + 1e-5j) for lead in leads], 0, 1)
        assert np.isfinite(g).all()


def test_bad_selections_and_shapes():
    model = two_lead_model()
    hsd, *_ = containers(model["h"], model["s"], model["ll_index"], model_leads(model))
    sigmas = _blocks(_ase_sigmas(model, 0.1))
    hsd.pk = 1
    with pytest.raises(IndexError, match="k-point"):
        hsd.calculate_eq_green_function(0.1 + 1e-3j, sigmas)
    hsd.pk, hsd.s = 0, -1
    with pytest.raises(IndexError, match="spin"):
        hsd.calculate_eq_green_function(0.1 + 1e-3j, sigmas)
    hsd.s = 0
    with pytest.raises(ValueError, match="shape"):
        hsd.calculate_eq_green_function(0.1 + 1e-3j, _blocks([np.eye(2, dtype=complex)] * 2))
    with pytest.raises(IndexError, match="lead"):
        hsd.abstract_sub_green_matrix(0.1, sigmas, 0, 2)
    with pytest.raises(IndexError):
        hsd.reset(0, 0, np.eye(5), "H", init=True)         # too small for the layout
    bare = Tp_Sparse_HSD(float, 1, 1, model["ll_index"])    # buffer slots, never filled
    bare.reset(0, 0, model["s"], "S", init=True)
    bare.reset(0, 0, model["h"], "H", init=True)
    with pytest.raises(RuntimeError, match="append_lead_as_buffer"):
        bare.calculate_eq_green_function(0.1 + 1e-3j, sigmas)


def test_container_pickles():
    model = two_lead_model()
    hsd, *_ = containers(model["h"], model["s"], model["ll_index"], model_leads(model))
    sigmas = _blocks(_ase_sigmas(model, 0.3))
    expected = hsd.calculate_eq_green_function(0.3 + 1e-4j, sigmas)
    clone = pickle.loads(pickle.dumps(hsd, 2))
    assert type(clone) is Tp_Sparse_HSD and type(clone.ws).__name__ == "Tp_Mat_WS"
    assert np.array_equal(clone.calculate_eq_green_function(0.3 + 1e-4j, sigmas), expected)
    assert clone.S[0].ll_index is clone.ll_index


# ---- coupling corners ------------------------------------------------------------------------

def _corner_matrix(dim, offset, rng):
    m = np.zeros((dim, dim))
    for i in range(dim):
        for j in range(dim):
            if (offset > 0 and j - i >= offset) or (offset < 0 and i - j >= -offset) or offset == 0:
                m[i, j] = rng.normal() + 2
    return m


@pytest.mark.parametrize("offset, flag", [(2, "U"), (-3, "L"), (0, "UL")])
def test_corner_found_and_recovered(offset, flag):
    rng = np.random.default_rng(1)
    m = _corner_matrix(6, offset, rng)
    cp = CP_Layer_Blocks(float, m)
    assert cp.flag in flag and cp.index == (offset, 6) and cp.spar.shape == (6 - abs(offset),) * 2
    assert np.array_equal(cp.recover(), m) and np.array_equal(cp.recover("c"), m.T)
    if offset == 0:
        assert CP_Layer_Blocks(float, m + m.T).flag == "L"      # equal sides: lower-left
    z = CP_Layer_Blocks(complex, m * (1 + 2j))
    assert np.array_equal(z.recover("c"), (m * (1 + 2j)).conj().T) and np.array_equal(z.recover("x"), z.recover())


def test_corner_refuses_to_lose_weight():
    rng = np.random.default_rng(2)
    upper = _corner_matrix(5, 2, rng)
    cp = CP_Layer_Blocks(float, upper)
    leaking = upper.copy()
    leaking[4, 0] = 0.5
    with pytest.raises(ValueError, match="outside the stored corner"):
        cp.reset(leaking)
    assert np.array_equal(cp.recover(), upper)
    with pytest.raises(ValueError, match="corner"):
        CP_Layer_Blocks(float, upper + upper.T)              # weight on both sides: no corner holds it
    container = CP_Sparse_HSD(float, 1, 1)
    container.reset(0, 0, upper, "S", init=True)
    with pytest.raises(ValueError, match="outside"):
        container.reset(0, 0, leaking, "H", init=True)
    assert container.H[0][0] == [] and container.index == (2, 5)
    with pytest.raises(AssertionError):
        container.reset(0, 0, np.eye(4), "H", init=True)     # another order


def test_corner_refuses_what_it_cannot_hold_faithfully():
    upper = _corner_matrix(4, 1, np.random.default_rng(4))
    cp = CP_Layer_Blocks(float, upper)
    not_a_number = upper.copy()
    not_a_number[3, 0] = np.nan                              # outside the corner: would become 0
    with pytest.raises(ValueError, match="outside the stored corner"):
        cp.reset(not_a_number)
    assert np.array_equal(cp.recover(), upper)
    with pytest.raises(ValueError, match="tol"):
        CP_Layer_Blocks(float, upper, tol=np.nan)
    for index in [(5, 4), (-5, 4), (1, -4), (-2**63, 4)]:    # no corner of a 4 x 4 matrix
        cp.index = index
        with pytest.raises(ValueError, match="corner"):
            cp.recover()
        with pytest.raises(ValueError, match="corner"):
            cp.reset(upper)


def test_an_all_zero_first_coupling_fixes_no_corner():
    container = CP_Sparse_HSD(float, 1, 1)
    container.reset(0, 0, np.zeros((4, 4)), "S", init=True)
    assert container.index is None and np.array_equal(container.S[0].recover(), np.zeros((4, 4)))
    lower = _corner_matrix(4, -1, np.random.default_rng(3))
    container.reset(0, 0, lower, "H", init=True)
    assert container.index == (-1, 4) and np.array_equal(container.H[0][0].recover(), lower)
    with pytest.raises(ValueError, match="flag"):
        container.reset(0, 0, lower, "X", init=True)


def test_banded_lead_container():
    lead = Banded_Sparse_HSD("float64", 1, 2)
    a = np.arange(9.0).reshape(3, 3)
    lead.reset(0, 1, a, "H", init=True)
    assert np.array_equal(lead.H[0][1].recover(), a) and lead.S == [[], []]
    lead.reset(0, 1, 2 * a, "H")
    assert np.array_equal(lead.H[0][1].recover(), 2 * a)
    with pytest.raises(AssertionError):
        lead.reset(0, 0, a.astype(complex), "S", init=True)


@pytest.mark.parametrize("name", ["uniform_chain", "nonorthogonal_chain", "multichannel_device"])
def test_model_devices_through_containers_and_lead_self_energies(name):
    pytest.importorskip("kovra.transport.selfenergy")
    models = pytest.importorskip("models")
    device = models.ALL_DEVICES[name]()
    c = models.device_containers(device)          # with one buffer layer per lead
    expected = device.answers.get("transmission")
    for e in np.linspace(-2.6, 2.6, 28):          # no energy on a band edge
        z = e + 1e-7j
        sigma = [lead(z) for lead in c.selfenergies]
        g, _ = c.hsd.abstract_sub_green_matrix(z, sigma, 0, 1)
        gam = [1j * (x.mat - x.mat.conj().T) for x in sigma]
        t = np.trace(gam[0] @ g @ gam[1] @ g.conj().T).real
        if expected is not None:
            assert t == pytest.approx(float(expected(e)), abs=1e-4)
        else:
            assert t == pytest.approx(models.open_channels(e, (0.0, 0.5), (-1.0, -0.7)), abs=1e-4)


@pytest.mark.parametrize("device", [
    models.strip_device(6, 3, "square"),
    models.strip_device(5, 2, "triangular"),
    models.defect_wire(models.strip_lead(5, flux=0.15)),   # complex, not symmetric
    models.three_lead_device(),
    models.three_chain_device(n_layers=2),
], ids=["square strip", "triangular strip", "strip in a field", "three leads", "three chains"])
def test_one_lead_column_is_that_lead_of_all_columns(device):
    # The transmission's shortcut folds only the chains the one column crosses; its
    # blocks are those of every lead's columns, at real and complex energies.
    c = models.device_containers(device)
    nlead = len(c.selfenergies)
    for z in (0.31, 0.7 + 0.05j):
        sigma = [se(z) for se in c.selfenergies]
        _, cols = c.hsd.abstract_sub_green_matrix(z, sigma, 0, 0)
        for l2 in range(nlead):
            column = c.hsd._end_layer_green_column(z, sigma, l2)
            assert len(column) == nlead
            for k in range(nlead):
                np.testing.assert_allclose(column[k], cols[l2][k][-1], rtol=0,
                                           atol=1e-13 * np.abs(cols[l2][k][-1]).max())
    with pytest.raises(IndexError, match="out of range"):
        c.hsd._end_layer_green_column(0.31, sigma, nlead)


def test_one_lead_column_through_a_singular_block():
    # Lead 0's self-energy cancels its end layer exactly (z - eps): the layered solves fold
    # that block first and find it singular, though the device is not; both columns come
    # from the dense solve instead, equal to the dense inverse.
    device = models.uniform_chain(eps=0.3)
    c = models.device_containers(device)
    z = 0.7
    sigma = [types.SimpleNamespace(mat=np.array([[z - 0.3]], complex)), c.selfenergies[1](z)]
    full = c.hsd.calculate_eq_green_function(z, sigma, ex=False, full=True)
    ends = [np.asarray(layers[-1]) for layers in c.hsd.G.ll_index]
    expected = full[np.ix_(ends[1], ends[0])]
    np.testing.assert_allclose(c.hsd.abstract_sub_green_matrix(z, sigma, 0, 1)[0], expected, rtol=1e-12)
    np.testing.assert_allclose(c.hsd._end_layer_green_column(z, sigma, 0)[1], expected, rtol=1e-12)
