"""The model transport calculator: layout, density matrix, call-backs, bias, moments,
forces, momentum matrices, keyword construction and bad input.

References are independent of the calculator's route: closed forms of chains, dense
diagonalisation (scipy.linalg.eigh) and dense inverses with the closed-form or the
package's self-energies.
"""
import numpy as np
import pytest
import scipy.linalg as sla
from ase import Atoms
from ase.units import Bohr, Hartree

import models
from kovra.dft.mixer import Mixer
from kovra.dft.poisson import PoissonSolver
from kovra.transport import tbmodel
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import LeadModel, TBModel, bulk_density

TIGHT = dict(eqinttol=1e-6)


def fermi(e, mu, kt):
    return 0.5 * (1 - np.tanh(0.5 * (np.asarray(e) - mu) / kt))


make = models.transport


def three_lead_device():
    leads = [models.chain_lead(0.0, -1.0), models.random_lead(2, seed=3, overlap=False),
             models.chain_lead(0.2, -0.8)]
    rng = np.random.default_rng(5)
    a = 0.3 * rng.standard_normal((3, 3))
    couple = [0.5 * rng.standard_normal((3, lead.size)) for lead in leads]
    return models.build_device("three leads", a + a.T, None, leads, couple, n_layers=2)


def spin_model(split=0.4, npk=2):
    """A chain with a magnetic central site: spin-dependent on-site energy, two k-points
    (a transverse phase on the central hopping)."""
    d = models.impurity_chain(delta=0.3, n_layers=1)
    h = np.array([[d.h + sgn * split * np.diag(np.r_[0, 1, 0]) for _ in range(npk)] for sgn in (-1, 1)])
    for k in range(npk):
        h[:, k] += 0.1 * k * np.diag(np.r_[0, 1, 0])
    return TBModel(h, d.s, d.ll_index, d.leads)


LAYOUT_CASES = {
    "chain, 1 layer": lambda: models.uniform_chain(n_central=2, n_layers=1),
    "chain, 2 layers": lambda: models.uniform_chain(n_central=3, n_layers=2),
    "molecule, 1 layer": lambda: models.molecule_device(n_layers=1),
    "molecule, 2 layers": lambda: models.molecule_device(n_layers=2),
    "three leads": three_lead_device,
}


@pytest.mark.parametrize("name", LAYOUT_CASES)
def test_layout(name):
    device = LAYOUT_CASES[name]()
    nlead = len(device.leads)
    bias = list(np.linspace(-0.2, 0.3, nlead))
    tp = make(device, bias=bias, kt=0.05)
    nb = len(device.h)
    assert tp.nbmol == tp.nbmol_inner == nb == tp.hsd.S[0].recover().shape[0]
    assert tp.lead_num == nlead and tp.nblead == [lead.size for lead in device.leads]
    assert tp.ex_nb == nb + sum(tp.nblead) == tp.hsd.H[0][0].recover(True).shape[0]
    assert tp.lead_layer_index is tp.hsd.ll_index
    h_ex = tp.hsd.H[0][0].recover(True)
    s_ex = tp.hsd.S[0].recover(True)
    for i, lead in enumerate(device.leads):
        buf = np.ix_(tp.ex_index[i], tp.ex_index[i])
        np.testing.assert_allclose(h_ex[buf], lead.h00 + bias[i] * lead.s00, atol=1e-12)
        np.testing.assert_allclose(s_ex[buf], lead.s00, atol=1e-12)
        outer = device.layer_index(i, device.n_layers)
        np.testing.assert_allclose(h_ex[np.ix_(outer, tp.ex_index[i])], lead.h01 + bias[i] * lead.s01, atol=1e-12)
        # the lead's device layers carry its bias
        layer = device.layer_index(i, 1)
        np.testing.assert_allclose(h_ex[np.ix_(layer, layer)], lead.h00 + bias[i] * lead.s00, atol=1e-12)
    outer = np.concatenate([device.layer_index(i, device.n_layers) for i in range(nlead)])
    assert len(np.intersect1d(tp.inner_mol_index, outer)) == 0
    np.testing.assert_array_equal(np.sort(np.r_[tp.inner_mol_index, outer]), np.arange(nb))
    assert sum(s.nao for s in tp.inner_setups) == len(tp.inner_mol_index)
    assert tp.orbital_indices.shape == (nb, 2) and len(tp.atoms) == nb


def test_spin_major_pairs():
    tp = Transport(spin_model(npk=3), txt=None, kt=0.1)
    assert (tp.nspins, tp.npk, tp.my_nspins, tp.my_npk) == (2, 3, 2, 3)
    np.testing.assert_array_equal(tp.my_ks_map, [[0, 0], [0, 1], [0, 2], [1, 0], [1, 1], [1, 2]])
    assert tp.spinpol and len(tp.eqpathinfo) == 2 and len(tp.eqpathinfo[1]) == 3


# ----------------------------------------------------------------------------- density matrix

def test_decoupled_molecule_is_filled_by_its_levels():
    """A molecule not coupled to its leads: D = sum f(e_n) c_n c_n^H of its own levels."""
    rng = np.random.default_rng(3)
    a = rng.standard_normal((4, 4))
    h_c = 0.6 * (a + a.T)
    b = 0.05 * rng.standard_normal((4, 4))
    s_c = np.eye(4) + b + b.T
    lead = models.chain_lead(0.0, -1.0)
    d = models.build_device("decoupled", h_c, s_c, [lead, lead], [np.zeros((4, 1))] * 2)
    kt, mu = 0.05, 0.1
    tp = make(d, kt=kt, lead_fermi=[mu, mu], contour=TIGHT)
    e, c = sla.eigh(h_c, s_c)
    ref = (c * fermi(e, mu, kt)) @ c.T
    central = d.central_index
    np.testing.assert_allclose(tp.hsd.D[0][0].recover()[np.ix_(central, central)], ref, atol=1e-5)
    assert tp.ground


@pytest.mark.parametrize("levels", [(0.5, 0.5), (0.7, 0.3), (-0.2, 0.6)])
def test_uniform_chain_site_occupation(levels):
    """Perfect chain: every site holds arccos((eps - mu)/2|t|)/pi; with two lead levels
    on flat bands (no potential drop), the mean of the two."""
    d = models.uniform_chain(n_central=3, n_layers=2)
    tp = make(d, kt=0.01, lead_fermi=list(levels), contour=TIGHT)
    occ = [np.arccos(-mu / 2) / np.pi for mu in levels]
    dmat = tp.hsd.D[0][0].recover(True)
    np.testing.assert_allclose(np.diag(dmat)[:tp.nbmol], np.mean(occ), atol=1e-4)
    # the buffers hold each lead's own bulk occupation
    for i in range(2):
        np.testing.assert_allclose(np.diag(dmat)[tp.ex_index[i]], occ[i], atol=1e-4)
    assert tp.ground == (levels[0] == levels[1])


def test_overlap_chain_mulliken_charge_is_occupied_zone_fraction():
    eps, t, s, mu = 0.0, -1.0, 0.2, 0.3
    d = models.nonorthogonal_chain(eps, t, s, n_central=3, n_layers=2)
    tp = make(d, kt=0.005, lead_fermi=[mu, mu], contour=TIGHT)
    kf = np.arccos((mu - eps) / (2 * t - 2 * s * mu))
    # with the buffers: the outermost layers' charge includes their overlap with them
    q = np.einsum("ab,ba->a", tp.hsd.D[0][0].recover(True), tp.hsd.S[0].recover(True))
    np.testing.assert_allclose(q[:tp.nbmol], kf / np.pi, atol=1e-4)


@pytest.mark.parametrize("lead", [models.chain_lead(0.1, -1.0, 0.15), models.random_lead(3, seed=4)],
                         ids=["chain", "multi-orbital"])
def test_ideal_device_outer_layer_is_bulk(lead):
    """A perfect wire of the lead's material: its outermost layers hold the bulk density
    matrix that the Bloch bands give (on-site and coupling blocks)."""
    d = models.wire_device(lead, n_layers=2)
    tp = make(d, kt=0.05, lead_fermi=[0.2, 0.2], contour=TIGHT)
    dmat = tp.hsd.D[0][0].recover()
    d00, d01, _ = bulk_density(lead.h00, lead.s00, lead.h01, lead.s01, 0.2, 0.05)
    outer, inner = d.layer_index(1, 2), d.layer_index(1, 1)
    np.testing.assert_allclose(dmat[np.ix_(outer, outer)], d00, atol=2e-5)
    np.testing.assert_allclose(dmat[np.ix_(inner, outer)], d01, atol=2e-5)
    # the bulk blocks are the ones the buffers took
    np.testing.assert_allclose(tp.lead_hsd[1].D[0][0].recover(), d00, atol=1e-12)


def test_bulk_density_of_a_chain_has_the_closed_form():
    """Orthogonal chain at low temperature: d00 = k_F/pi, d01 = sin(k_F)/pi."""
    lead = models.chain_lead(0.0, -1.0)
    mu = 0.4
    d00, d01, emin = bulk_density(lead.h00, lead.s00, lead.h01, lead.s01, mu, 1e-3)
    kf = np.arccos(-mu / 2)
    assert d00[0, 0] == pytest.approx(kf / np.pi, abs=1e-5)
    assert d01[0, 0] == pytest.approx(np.sin(kf) / np.pi, abs=1e-5)
    assert emin == pytest.approx(-2.0, abs=1e-4)


# ----------------------------------------------------------------------------- call-backs

def dense_green(device, z, bias=(0.0, 0.0), tp=None):
    """G(z) of the device by a dense inverse, closed-form chain self-energies shifted by
    the bias, H with the bias potential that `tp` uses."""
    h = tp.biased_hamiltonian(0, 0) if tp is not None else device.h
    g_inv = z * device.s - h
    for i, lead in enumerate(device.leads):
        o = device.layer_index(i, device.n_layers)
        sig = models.chain_self_energy(z - bias[i], lead.h00[0, 0], lead.h01[0, 0], lead.s01[0, 0])
        g_inv[np.ix_(o, o)] -= sig
    return np.linalg.inv(g_inv)


def test_calgfunc_is_the_dense_diagonal_times_the_path_factor():
    d = models.impurity_chain(delta=0.4, n_layers=2)
    tp = make(d, kt=0.05, lead_fermi=[0.1, 0.3])
    z = 0.2 + 0.3j
    (g,), ses = tp.calgfunc(z, "eqInt", "new")
    ref = np.diag(np.diag(dense_green(d, z)))
    f = 1 / (1 + np.exp((z - 0.1) / 0.05))
    np.testing.assert_allclose(g, ref * f, atol=1e-10)
    (g6,), _ = tp.calgfunc(z, "locInt", "new")
    f = 1 / (1 + np.exp((z - 0.3) / 0.05)) - 1 / (1 + np.exp((z - 0.1) / 0.05))
    np.testing.assert_allclose(g6, ref * f, atol=1e-10)
    assert len(ses) == 1 and len(ses[0]) == 2
    with pytest.raises(ValueError, match="path type"):
        tp.calgfunc(z, "neInt", "new")


def test_calgfunc_sums_over_local_pairs():
    model = spin_model()
    tp = Transport(model, txt=None, kt=0.1)
    z = -0.3 + 0.2j
    (g,), ses = tp.calgfunc(z, "eqInt", "new")
    assert len(ses) == 4
    total = np.zeros(model.nb, complex)
    for s in range(2):
        for k in range(2):
            g_inv = z * model.s[k] - model.h[s, k]
            for i, lead in enumerate(model.leads):
                o = model.ll_index[i][-1]
                g_inv[np.ix_(o, o)] -= models.chain_self_energy(z, 0.0, -1.0)
            total += np.diag(np.linalg.inv(g_inv))
    np.testing.assert_allclose(np.diag(g), total * tp._fermi(z, 0.0), atol=1e-10)


def test_fermi_factors():
    d = models.uniform_chain()
    tp = make(d, kt=0.02, lead_fermi=[0.1, -0.2], bias=[0.1, 0.0])
    for i, mu in enumerate((0.2, -0.2)):
        occ, vir = tp.get_fermi_factors(mu + 0.5j)
        assert occ[i] == pytest.approx(0.5) and vir[i] == pytest.approx(0.5)
    with np.errstate(over="raise"):
        occ, vir = tp.get_fermi_factors(1e4 * 0.02 + 0.2)
        assert occ == [0.0, 0.0] and vir == [1.0, 1.0]
        occ, _ = tp.get_fermi_factors(-1e4 * 0.02)
        assert occ == [1.0, 1.0]
    assert all(isinstance(x, float) for x in occ)


def test_equal_bias_shifts_the_chain_rigidly():
    """One bias V on both leads: G at E with V equals G at E - V without it, so the band
    of T = 1 moves up by V."""
    d = models.uniform_chain(n_central=3, n_layers=2)
    v = 0.37
    tp0 = make(d, kt=0.05)
    tpv = make(d, kt=0.05, bias=[v, v])
    for e in (0.3 + 1e-3j, 1.9 + 1e-3j, -2.1 + 0.2j):
        gv = tpv.hsd.calculate_eq_green_function(e, [se(e) for se in tpv.selfenergies], ex=False)
        g0 = tp0.hsd.calculate_eq_green_function(e - v, [se(e - v) for se in tp0.selfenergies], ex=False)
        np.testing.assert_allclose(gv, g0, atol=1e-10)
    for e, t_ref in ((-1.55, 1.0), (2.3, 1.0), (-1.7, 0.0), (2.45, 0.0)):
        z = e + 1e-6j
        sig = [se(z) for se in tpv.selfenergies]
        g01, _ = tpv.hsd.abstract_sub_green_matrix(z, sig, 0, 1)
        gam = [1j * (s.mat - s.mat.conj().T) for s in sig]
        t = np.trace(gam[0] @ g01 @ gam[1] @ g01.conj().T).real
        assert t == pytest.approx(t_ref, abs=1e-4)


def test_bias_ramp_and_set_bias_refills_in_place():
    d = models.uniform_chain(n_central=3, n_layers=1)
    tp = make(d, kt=0.05)
    h_slot = tp.hsd.H[0][0].mol_h.mat
    tp.set_bias([0.4, -0.4], gate=0.1)
    assert tp.hsd.H[0][0].mol_h.mat is h_slot
    phi = tp.potential()
    central = d.central_index
    np.testing.assert_allclose(phi[central], 0.1 + np.array([0.2, 0.0, -0.2]), atol=1e-12)
    np.testing.assert_allclose(tp.hsd.H[0][0].recover(), d.h + np.diag(phi), atol=1e-12)
    assert tp.contour.leadfermi == [0.4, -0.4]
    assert tp.selfenergies[0].bias == 0.4 and tp.selfenergies[1].bias == -0.4
    with pytest.raises(ValueError, match="one per lead"):
        tp.set_bias([0.1])


def renumbered(dev, order):
    """The model of `dev` with its central region's orbitals numbered in the order `order`
    (positions in ll_index[0][0]) and listed in the layout by their new numbers, as a user
    numbering them so would list them; H and S permuted alike. Also the new number of
    every orbital."""
    central = dev.ll_index[0][0]
    old = np.arange(dev.h.shape[0])
    old[central] = central[order]
    new = np.argsort(old)
    h, s = dev.h[np.ix_(old, old)], dev.s[np.ix_(old, old)]
    layout = [[np.sort(new[layers[0]])] + [new[idx] for idx in layers[1:]] for layers in dev.ll_index]
    return TBModel(h, s, layout, dev.leads, spin_in_orbitals=getattr(dev, "spin_in_orbitals", False)), new


def kwant_like_zigzag(chains=3, half_length=4):
    """A clean zigzag ribbon given as one central block whose orbitals are numbered as a
    honeycomb lattice in kwant is, sublattice a first; and the atomic column of each."""
    dev = models.one_central_block(models.zigzag_device(chains, half_length, disorder=0.0, clean_ends=1))
    cell, within = np.divmod(np.arange(len(dev.central_index)), 2 * chains)
    x, y = np.divmod(within, chains)
    order = np.lexsort(((x + y) % 2 == 1, ))  # sublattice a ((x + y) even) first, stable
    return dev, order, 2 * cell + x


def strip_columns(width, half_length):
    dev = models.one_central_block(models.strip_device(width, half_length, disorder=0.5, clean_ends=1))
    n = len(dev.central_index)
    return dev, np.random.default_rng(7).permutation(n), np.arange(n) // width


def rashba_columns():
    dev = models.one_central_block(models.rashba_wire(width=2, half_length=3))
    dev.spin_in_orbitals = True
    n = len(dev.central_index)
    return dev, np.random.default_rng(8).permutation(n), np.arange(n) // 4


RAMP_CASES = {
    "square strip 4 x 7": lambda: strip_columns(4, 3),
    "zigzag ribbon numbered as kwant numbers it": kwant_like_zigzag,
    "Rashba wire, the spin in the orbitals": rashba_columns,
}


@pytest.mark.parametrize("case", RAMP_CASES)
def test_the_ramp_of_a_model_without_positions_follows_its_layers(case, tmp_path, monkeypatch):
    # Without a geometry the ramp is laid by the layers of couplings from lead 0 to lead
    # 1: every orbital of a column (a site's two spin orbitals among them) at one
    # potential, and the numbering of the orbitals changes nothing.
    from kovra.transport.inspector import Transport_Inspector

    dev, order, column = RAMP_CASES[case]()
    bias, energies = [0.1, -0.1], [0.0, 0.35, -0.8]
    results = []
    for n, (model, new) in enumerate([(TBModel.from_device(dev), np.arange(dev.h.shape[0])), renumbered(dev, order)]):
        (tmp_path / str(n)).mkdir()
        monkeypatch.chdir(tmp_path / str(n))
        tp = make(model, bias=bias)
        ins = Transport_Inspector(tp)
        phi = tp.potential()[new]  # by the first numbering
        results.append((phi, [ins.calculate_transmission(tp, 0, 0, e)[0] for e in energies]))
    (phi, t), (phi_renumbered, t_renumbered) = results
    np.testing.assert_array_equal(phi_renumbered, phi)
    assert t_renumbered == pytest.approx(t, abs=1e-12)
    central = phi[dev.central_index]
    ramp = [central[column == c] for c in range(column.max() + 1)]
    assert all(np.ptp(r) == 0 for r in ramp)
    steps = np.diff([r[0] for r in ramp])
    assert np.all(steps < 0) and central.min() > bias[1] and central.max() < bias[0]


def test_a_layered_ramp_gives_kwants_transmission_with_the_same_potentials():
    # kwant given the same on-site potentials and leads shifted by their biases.
    kwant = pytest.importorskip("kwant")
    from types import SimpleNamespace

    dev, order, _ = kwant_like_zigzag()
    bias = [0.15, -0.05]
    tp = make(renumbered(dev, order)[0], bias=bias)
    model = tp.model
    leads = [models.Lead(x.h00[0, 0] + b * x.s00[0], x.s00[0], x.h01[0, 0] + b * x.s01[0], x.s01[0])
             for x, b in zip(model.leads, bias)]
    system = models.kwant_device(kwant, SimpleNamespace(h=tp.biased_hamiltonian(0, 0), ll_index=model.ll_index,
                                                        leads=leads))
    for e in (0.0, 0.2, -0.45, 1.1):
        sigma = [se(e) for se in tp.selfenergies]
        g, _ = tp.hsd.abstract_sub_green_matrix(e, sigma, 0, 1)
        gamma = [1j * (x.mat - x.mat.conj().T) for x in sigma]
        ours = np.trace(gamma[0] @ g @ gamma[1] @ g.conj().T).real
        assert ours == pytest.approx(kwant.smatrix(system, e).transmission(1, 0), abs=1e-12)


# ----------------------------------------------------------------------------- moments, energy, forces, momentum

def test_magnetic_moments_sum_to_magmom():
    tp = Transport(spin_model(split=0.5), txt=None, kt=0.05)
    m = tp.get_magnetic_moments()
    assert m.shape == (len(tp.atoms),)
    assert abs(m).max() > 1e-3
    assert tp.occupations.magmom == pytest.approx(m.sum())
    # the magnetic site carries most of it
    assert np.argmax(np.abs(m)) == tp.model.ll_index[0][0][0]
    tp1 = make(models.impurity_chain(), kt=0.05)
    assert not tp1.get_magnetic_moments().any()


def test_total_energy_is_trace_of_dh():
    d = models.molecule_device(n_layers=1)
    tp = make(d, kt=0.05)
    dm = tp.hsd.D[0][0].recover()
    assert tp.guess_total_energy() == pytest.approx(np.trace(dm @ d.h).real)


class DenseRoute:
    """The container entry points that the density matrix calls, by numpy's inverse of the
    whole device: the route of one dense central block."""

    def __init__(self, tp):
        self.s_mat, self.h_mat = tp.hsd.S[0].recover(), tp.hsd.H[0][0].recover()
        self.ends = [layers[-1] for layers in tp.model.ll_index]
        self.ws, self.G, self.s, self.pk = self, self, 0, 0

    def _green(self, z, sigma):
        a = z * self.s_mat - self.h_mat
        for end, se in zip(self.ends, sigma):
            a[np.ix_(end, end)] -= se.mat
        return np.linalg.inv(a)

    def calculate_eq_green_function1(self, z, sigma, ex):
        self.gr = self._green(z, sigma)

    def abstract_sub_green_matrix(self, z, sigma, l1, l2):
        return None, self._green(z, sigma)

    def calculate_keldysh_green(self, g, k, ex, full):
        return sum(g[:, end] @ ki @ g[:, end].conj().T for end, ki in zip(self.ends, k))


@pytest.mark.parametrize("bias", [[0.0, 0.0], [0.2, -0.2]])
def test_a_central_region_solved_by_its_layers_holds_the_dense_density_matrix_on_their_pattern(bias):
    import io

    from kovra.transport import _density, _layout

    dev = models.strip_device(8, 5, "square", clean_ends=1)
    log = io.StringIO()
    tp = Transport(TBModel.from_device(models.one_central_block(dev)), txt=log, bias=bias)
    assert "solved layer by layer" in log.getvalue()
    d = tp.hsd.D[0][0].recover()
    on = tp._mask
    dense = _density.integrate(tp, DenseRoute(tp), tp._nodes, pattern=_layout.pattern_of(np.ones_like(on)))[0]
    np.testing.assert_allclose(d[on], dense[on], rtol=0, atol=1e-12 * np.abs(dense).max())
    # outside the layers' pattern the dense block has entries that D does not hold
    assert not d[~on].any() and np.abs(dense[~on]).max() > 1e-3
    # what reads the density matrix reads its pattern: charges, moments, the energy, and
    # on the grid every pair of functions that meet (the log names none outside)
    s, h = tp.hsd.S[0].recover(), tp.hsd.H[0][0].recover()
    np.testing.assert_allclose(np.diag(d @ s), np.diag(dense @ s), rtol=0, atol=1e-12)
    assert tp.guess_total_energy() == pytest.approx(np.trace(dense @ h), rel=1e-12)
    tp.density.nt_sg
    assert "meet on the grid" not in log.getvalue()
    if bias[0] == 0:  # the same device laid out by hand in these layers (its bias ramp differs)
        hand = Transport(TBModel.from_device(dev), txt=None)
        np.testing.assert_allclose(d, hand.hsd.D[0][0].recover(), rtol=0, atol=1e-12)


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

    def run(directory, devices):
        """T at `energies` of each model after set_model, then its recorded bias step."""
        (tmp_path / directory).mkdir()
        monkeypatch.chdir(tmp_path / directory)
        tp = make(devices[0], kt=0.1)
        tp.initialize_analysis(restart)
        transmissions = []
        for dev in devices[1:]:
            tp.set_model(TBModel.from_device(dev))
            transmissions.append([tp.inspector.calculate_transmission(tp, 0, 0, e)[0] for e in energies])
            tp.sweep([[0.1, -0.1]])
        with matplotlib.rc_context():
            p = Transport_Plotter()
        steps = [[p.get_info(name, n) for name in ("tc", "dos", "current", "charge")] for n in range(len(devices) - 1)]
        return transmissions, steps

    swept = run("swept", [make_device(v) for v in values])
    for n, v in enumerate(values[1:]):
        fresh = run(f"fresh {n}", [make_device(v)] * 2)
        assert swept[0][n] == pytest.approx(fresh[0][0], abs=1e-12)
        for ours, theirs in zip(swept[1][n], fresh[1][0]):
            np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-12 * max(1.0, np.abs(theirs).max()))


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


def test_the_grid_side_names_the_pairs_of_functions_the_density_matrix_leaves_out():
    # A chain of one orbital per layer, 1 Angstrom apart on the toy line: functions meet
    # over three neighbours, the density matrix holds one.
    import io

    log = io.StringIO()
    tp = make(models.uniform_chain(n_central=2, n_layers=2), txt=log)
    tp.density.nt_sg
    basis, nb = tp._grid.fine_basis, tp.nbmol
    phi = tp.finegd1.zeros(nb)
    basis.lcao_to_grid(np.eye(basis.Mmax)[:nb], phi)
    phi = np.abs(phi.reshape(nb, -1))
    meet = np.array([[np.max(phi[a] * phi[b]) / (phi[a].max() * phi[b].max()) > 1e-12 for b in range(nb)]
                     for a in range(nb)])
    count = int((meet & ~tp._mask).sum()) // 2
    assert count > 0
    assert f"grid side: {count} pairs of device orbitals whose functions meet on the grid" in log.getvalue()


def test_forces_vanish_for_a_model_without_positions():
    tp = make(models.molecule_device(n_layers=1), kt=0.05)
    f = tp.calculate_force()
    assert f.shape == (len(tp.atoms), 3) and not f.any()


def chain_atoms(n_mol=3, a=2.5, pl=2, sym="Au", wiggle=None):
    """A straight chain along z: pl atoms of lead 0, n_mol molecule atoms, pl of lead 1."""
    n = 2 * pl + n_mol
    z = a * np.arange(n)
    if wiggle is not None:
        z = z + wiggle
    atoms = Atoms(sym + str(n), positions=np.c_[np.zeros(n), np.zeros(n), z], cell=[10, 10, a * n])
    return atoms, [np.arange(pl), np.arange(pl + n_mol, n)], [(10, 10, pl * a)] * 2, np.arange(pl, pl + n_mol)


def test_forces_are_mirror_antisymmetric():
    # a mirror-symmetric molecule, compressed towards its centre
    atoms, pl, cells, mol = chain_atoms(n_mol=3, wiggle=np.r_[0, 0, 0.2, 0, -0.2, 0, 0])
    tp = Transport(pl_atoms=pl, pl_cells=cells, mol_atoms=mol, kt=0.1, txt=None)
    atoms.calc = tp
    f = tp.calculate_force()
    assert np.abs(f[mol, 2]).max() > 1e-4
    np.testing.assert_allclose(f[mol[0]], -f[mol[-1]] * [-1, -1, 1], atol=1e-7)
    assert abs(f[mol[1], 2]) < 1e-7
    assert not f[pl[0]].any() and not f[pl[1]].any()
    # a central difference of the energy with re-integrated densities agrees
    e = []
    for sign in (1, -1):
        moved = atoms.copy()
        moved.positions[mol[0], 2] += sign * 1e-3
        t2 = Transport(pl_atoms=pl, pl_cells=cells, mol_atoms=mol, kt=0.1, txt=None, contour=TIGHT)
        moved.calc = t2
        e.append(t2.guess_total_energy())
    f_ref = -(e[0] - e[1]) / 2e-3 * Bohr / Hartree
    assert f[mol[0], 2] == pytest.approx(f_ref, rel=2e-2, abs=1e-5)


def test_momentum_matrices():
    t, a = -1.0, 2.0
    d = models.uniform_chain(t=t, n_central=4, n_layers=2)
    geometry = TBModel.from_device(d).geometry
    geometry.atoms.positions[:, 2] *= a
    tp = Transport(TBModel.from_device(d, geometry=geometry), txt=None, kt=0.1)
    for flag in ("Px", "Py", "Pz"):
        p = getattr(tp.PM, flag)[0].recover()
        np.testing.assert_allclose(p, p.conj().T, atol=1e-14)
    pz = tp.PM.Pz[0].recover()
    # a Bloch vector along the chain's line: <P_z> = dE/dk in atomic units
    z = geometry.orbital_positions[:, 2] / Bohr
    order = np.argsort(z)
    sites = order[1:-1]  # keep away from the ends of the finite device
    for ka in (0.3, 1.1, 2.5):
        k = ka / (a / Bohr)
        c = np.zeros(len(z), complex)
        c[sites] = np.exp(1j * k * z[sites])
        inner = order[2:-2]
        # one term per bond between two sites of the vector: the bulk expectation per site
        value = (c.conj() @ pz @ c).real / (len(sites) - 1)
        de_dk = -2 * (t / Hartree) * (a / Bohr) * np.sin(ka)
        assert value == pytest.approx(de_dk, rel=1e-10)
        assert len(inner) > 0


# ----------------------------------------------------------------------------- keyword construction

SAMPLE_KEYWORDS = dict(
    gpts=(32, 32, 224), xc="LDA", basis={"Au": "sz"}, kpts=(1, 1, 1), guess_steps=30, pl_kpts=(1, 1, 15), alpha=0.3, analysis_mode=True,
    analysis_data_list=["tc", "all_dos", "force"], edge_atoms=[[0, 1], [0, 6]])


class Width:
    def __init__(self, width):
        self.width = width


def keyword_calculator(tmp_path, **extra):
    atoms, pl, cells, mol = chain_atoms()
    kw = dict(SAMPLE_KEYWORDS, occupations=Width(0.1 / Hartree), txt=str(tmp_path / "log.txt"),
              pl_atoms=pl, pl_cells=cells, mol_atoms=mol, poissonsolver=PoissonSolver(nn=2, relax="GS"),
              mixer=Mixer(0.01, 5, weight=100.0))
    kw.update(extra)
    return atoms, Transport(**kw), (pl, cells, mol)


def test_keyword_construction(tmp_path):
    atoms, tp, (pl, cells, mol) = keyword_calculator(tmp_path)
    assert tp.kt == pytest.approx(0.1)
    assert not hasattr(tp, "hsd")
    with pytest.raises(RuntimeError, match="no atoms set"):
        tp.update_density()
    with pytest.raises(RuntimeError, match="no atoms set"):
        tp.analysis(1)
    with pytest.warns(FutureWarning):
        atoms.set_calculator(tp)  # the older hook still hands the atoms over
    ref = TBModel.from_atoms(atoms, pl, cells, mol)
    np.testing.assert_allclose(tp.hsd.H[0][0].recover(), ref.h[0, 0])
    np.testing.assert_allclose(tp.hsd.S[0].recover(), ref.s[0])
    assert tp.atoms is atoms and tp.analysis_mode and tp.analysis_data_list == ["tc", "all_dos", "force"]
    assert tp.nlv_kwargs["xc"] == "LDA" and tp.nlv_kwargs["txt"] == str(tmp_path / "log.txt")
    assert "basis" in tp.nlv_kwargs
    log = (tmp_path / "log.txt").read_text()
    assert log.startswith("kovra model transport calculator: tight-binding model, not DFT\n")
    ignored = next(line for line in log.splitlines() if line.startswith("keywords the model ignores"))
    for word in ("xc", "mixer", "guess_steps", "alpha", "edge_atoms", "basis"):
        assert word in ignored
    assert "kpts" not in ignored  # Gamma only: nothing beyond it was asked for
    assert "replaced by the decimation" in log
    assert "fitted to nothing" in log
    # the lead level is the half-filled s band's centre for one valence electron per atom
    assert tp.lead_fermi == [pytest.approx(0.0, abs=1e-6)] * 2


def test_unknown_keyword_is_named():
    with pytest.raises(TypeError, match="'spam'"):
        Transport(spam=1, txt=None)


def test_missing_species_is_named():
    atoms, pl, cells, mol = chain_atoms(sym="Na")
    atoms[3].symbol = "Xe"
    with pytest.raises(ValueError, match="'Na'|'Xe'"):
        TBModel.from_atoms(atoms, pl, cells, mol)


def test_extended_parameter_table(monkeypatch):
    monkeypatch.setitem(tbmodel.PARAMETERS, "Na", dict(onsite=-1.0, hopping=-1.0, overlap=0.0, r0=3.6,
                                                       decay=1.0, cutoff=5.0, valence=1))
    atoms, pl, cells, mol = chain_atoms(a=3.6, sym="Na")
    model = TBModel.from_atoms(atoms, pl, cells, mol)
    # nearest neighbours at r0 hop by -1 eV less the value at the cut-off
    expected = -(1.0 - np.exp(-(5.0 - 3.6)))
    assert model.h[0, 0, 0, 1] == pytest.approx(expected)
    assert model.leads[1].h01[0, 0, 1, 0] == pytest.approx(expected)


class CountingInspector:
    made = 0

    def __init__(self, tp, restart=False):
        type(self).made += 1
        self.calls = []
        self.n_bias_step, self.n_ele_step, self.data = 0, 0, {}  # what a sweep's log line reads

    def initialize(self, tp):
        self.calls.append("initialize")

    def save_ele_step(self, tp):
        self.calls.append("ele")

    def save_bias_step(self, tp):
        self.calls.append("bias")


def test_analysis_makes_the_inspector_once(monkeypatch, tmp_path):
    import sys
    import types

    monkeypatch.chdir(tmp_path)  # the exchange-file object makes temperary_data/ here
    fake = types.ModuleType("kovra.transport.inspector")
    fake.Transport_Inspector = CountingInspector
    monkeypatch.setitem(sys.modules, "kovra.transport.inspector", fake)
    CountingInspector.made = 0
    tp = make(models.impurity_chain(), kt=0.1)
    tp.analysis(2)
    assert CountingInspector.made == 1
    assert tp.inspector.calls == ["ele", "bias", "ele", "bias"]
    tp.set_analysis_parameters(dos_realspace_energies=[0])
    assert tp.analysis_parameters == {"dos_realspace_energies": [0]}
    assert tp.inspector.calls[-1] == "initialize"
    tp.sweep([[0.1, -0.1], [0.2, -0.2]])
    assert tp.bias == [0.2, -0.2] and tp.inspector.calls.count("bias") == 4


def test_restarted_analysis_records_the_sweep_of_a_fresh_one(tmp_path, monkeypatch):
    # restart=True gives the analysis object lead self-energies of its own, made at the
    # bias of the moment: set_bias must move them with the calculator's.
    import matplotlib

    from kovra.transport.inspector import Transport_Plotter

    recorded = {}
    for restart in (False, True):
        run = tmp_path / ("restarted" if restart else "fresh")
        run.mkdir()
        monkeypatch.chdir(run)
        tp = make(models.impurity_chain(), kt=0.1)
        tp.initialize_analysis(restart)
        assert (tp.inspector.selfenergies is tp.selfenergies) is not restart
        tp.sweep([[0.3, -0.3], [0.6, -0.6]])
        with matplotlib.rc_context():
            p = Transport_Plotter()
        recorded[restart] = [(p.tc(n), p.get_info("current", n)) for n in range(2)]
    for (t_fresh, i_fresh), (t_restart, i_restart) in zip(recorded[False], recorded[True]):
        np.testing.assert_allclose(t_restart, t_fresh, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(i_restart, i_fresh, rtol=1e-12)
    assert recorded[False][1][1][0] > 1.5 * recorded[False][0][1][0] > 0


# ----------------------------------------------------------------------------- on demand

@pytest.fixture
def costly_steps(monkeypatch):
    """Counts of the calculator's costly steps: the leads' bulk densities, the contour
    density and the grid side's build and update."""
    from kovra.transport import _layout, grid_side

    calls = dict.fromkeys(("bulk density", "density", "grid build", "grid update"), 0)

    def counting(name, func):
        def call(*args, **kw):
            calls[name] += 1
            return func(*args, **kw)
        return call

    for owner, attr, name in ((_layout, "bulk_density", "bulk density"), (Transport, "update_density", "density"),
                              (grid_side, "build", "grid build"), (grid_side, "update", "grid update")):
        monkeypatch.setattr(owner, attr, counting(name, getattr(owner, attr)))
    return calls


def test_a_fresh_calculator_computes_what_is_read(costly_steps, in_tmp_path):
    import pickle

    from kovra.transport.layer_blocks import Tp_Sparse_HSD

    tp, ins = models.analysis(models.molecule_device(n_layers=2), bias=[0.2, -0.2])
    calls = costly_steps
    z = 0.1 + 1e-4j
    tc = np.zeros((1, 1, 1, len(ins.my_energies)))
    for n, e in enumerate(ins.my_energies):
        tc[0, 0, :, n] = ins.calculate_transmission(tp, 0, 0, e)
    ins.calculate_dos(tp, 0, 0, z)
    assert ins.calculate_current(tp, tc)[0].real > 0
    assert set(calls.values()) == {0} and "gd" not in vars(tp)

    # The density matrix, with the bulk densities of both leads in its buffer layers.
    d = tp.hsd.D[0][0].recover(True)
    assert calls == {"bulk density": 2, "density": 1, "grid build": 0, "grid update": 0}
    for i, lead in enumerate(tp.model.leads):
        d00, d01, _ = bulk_density(lead.h00[0, 0], lead.s00[0], lead.h01[0, 0], lead.s01[0], tp.lead_fermi[i], tp.kt)
        outer, buffer = tp.model.ll_index[i][-1], tp.ex_index[i]
        np.testing.assert_allclose(d[np.ix_(buffer, buffer)], d00, atol=1e-14)
        np.testing.assert_allclose(d[np.ix_(outer, buffer)], d01, atol=1e-14)
        np.testing.assert_allclose(tp.lead_hsd[i].D[0][0].recover(), d00, atol=1e-14)
    copy = pickle.loads(pickle.dumps(tp.hsd, 2))
    assert type(copy) is Tp_Sparse_HSD and np.array_equal(copy.D[0][0].recover(True), d)

    # The grid side when its fields are read, from the latest density matrix.
    ham = tp.extended_calc.hamiltonian
    assert calls["grid build"] == 1 and calls["grid update"] == 0
    vt = ham.vt_sG.copy()
    tp.density.nt_sG
    assert calls["grid update"] == 1
    tp.set_bias([0.1, -0.1])
    assert calls["density"] == 1
    assert not np.array_equal(ham.vt_sG, vt)        # a new density matrix first
    assert calls == {"bulk density": 2, "density": 2, "grid build": 1, "grid update": 2}


@pytest.mark.parametrize("bias, gate", [([0.3, -0.2], 0.1), ([0.5, 0.4], -0.3)])
def test_contour_starts_below_the_spectrum_when_first_read(bias, gate):
    tp = make(models.uniform_chain(n_central=3, n_layers=2), bias=bias, gate=gate)
    assert tp.contour.__dict__["min_energy"] is None
    # Levels and bands of the chain within [-2, 2]: lowest -2, margin 2 eV below.
    lowest = -2.0 + min(0.0, min(bias), gate + min(bias))
    assert tp.contour.min_energy + min(bias) == pytest.approx(lowest - 2.0, abs=1e-4)
    tp.set_bias([0.0, 0.0], gate=0.0)
    assert tp.contour.min_energy == pytest.approx(-4.0, abs=1e-4)


@pytest.mark.parametrize("make", [
    lambda: models.overlapping_strip(10, 20),  # overlap between neighbours
    lambda: models.periodic_device("strip in a field", models.strip_lead(12, flux=0.05), 17),  # complex H
], ids=["overlap", "complex"])
def test_spectrum_ends_of_a_large_model_are_those_of_the_dense_eigensolve(make):
    # Large models find the ends by Lanczos iterations instead of one dense eigensolve.
    from kovra.transport import _density

    dev = make()
    h, s = (np.asarray(x.toarray() if hasattr(x, "toarray") else x) for x in (dev.h, dev.s))
    assert len(h) >= _density.LANCZOS_SIZE
    levels = sla.eigh(h, s, eigvals_only=True)
    np.testing.assert_allclose(_density.extreme_levels(h, s), levels[[0, -1]], rtol=0, atol=1e-10)


# ----------------------------------------------------------------------------- bad input

def bad_models():
    d = models.molecule_device(n_layers=1)
    h_bad = d.h.copy()
    h_bad[0, 5] += 0.3
    s_bad = d.s.copy()
    s_bad[3, 3] = -1.0
    short = models.Lead(d.leads[1].h00[:1, :1], d.leads[1].s00[:1, :1], d.leads[1].h01[:1, :1],
                        d.leads[1].s01[:1, :1])
    shifted = models.Lead(d.leads[0].h00 + 0.1, d.leads[0].s00, d.leads[0].h01, d.leads[0].s01)
    lead = d.leads[0]
    unconnected = models.Lead(lead.h00, lead.s00, 0 * lead.h01, 0 * lead.s01)
    # Two device layers of each lead: the device's own block between them shows which
    # way the lead's coupling must point (rows the inner layer, columns the outer one).
    two = models.molecule_device(n_layers=2)
    left = two.leads[0]
    transposed = models.Lead(left.h00, left.s00, left.h01.T, left.s01.T)
    stronger = models.Lead(left.h00, left.s00, 1.5 * left.h01, left.s01)
    tp = lambda **kw: make(d, **kw)  # noqa: E731
    return {
        "not Hermitian": (lambda: TBModel(h_bad, d.s, d.ll_index, d.leads), ValueError, "Hermitian"),
        "S not positive definite": (lambda: TBModel(d.h, s_bad, d.ll_index, d.leads), ValueError,
                                    "positive definite"),
        "lead block size": (lambda: TBModel(d.h, d.s, d.ll_index, [d.leads[0], short]), ValueError, "lead 1"),
        "lead block content": (lambda: TBModel(d.h, d.s, d.ll_index, [shifted, d.leads[1]]), ValueError, "lead 0"),
        "lead coupling zero": (lambda: TBModel(d.h, d.s, d.ll_index, [unconnected, d.leads[1]]), ValueError,
                               "lead 0 is not connected to its next layer"),
        "lead coupling transposed": (lambda: TBModel(two.h, two.s, two.ll_index, [transposed, two.leads[1]]),
                                     ValueError, "lead 0: .* looks transposed"),
        "lead coupling not the device's": (lambda: TBModel(two.h, two.s, two.ll_index, [stronger, two.leads[1]]),
                                           ValueError, "lead 0: the device's block from layer 1 to layer 2 differs"),
        "model a dict": (lambda: make({"h": d.h, "s": d.s}), TypeError, "ll_index, leads.*TBModel\\(\\*\\*d\\)"),
        "bias list length": (lambda: tp(bias=[0.1, 0.2, 0.3]), ValueError, "bias"),
        "bias not finite": (lambda: tp(bias=[np.nan, 0.0]), ValueError, "bias\\[0\\].*nan"),
        "bias text": (lambda: tp(bias="0.1"), TypeError, "bias"),
        "lead_fermi not finite": (lambda: tp(lead_fermi=[0.0, np.inf]), ValueError, "lead_fermi\\[1\\]"),
        # complex numbers where real ones are needed: the argument and the lead named
        "lead Fermi level complex": (lambda: TBModel(d.h, d.s, d.ll_index, [LeadModel(
            lead.h00, lead.s00, lead.h01, lead.s01, fermi=0.1 + 0.2j), d.leads[1]]), TypeError,
            r"^lead 0: its Fermi level \(fermi\) must be a real number \(eV\), got \(0\.1\+0\.2j\)"),
        "lead_fermi complex": (lambda: tp(lead_fermi=[0.0, np.complex128(0.1)]), TypeError,
                               r"^lead_fermi\[1\] \(lead 1\): expected a real number"),
        "bias complex": (lambda: tp().set_bias([0.1 + 0.05j, -0.1]), TypeError,
                         r"^bias\[0\] \(lead 0\): expected a real number, got \(0\.1\+0\.05j\)"),
        "lead self-energy's bias complex": (lambda: tp().selfenergies[1].set_bias(0.1j), TypeError,
                                            r"^set_bias of lead 1's self-energy: the bias must be a real number"),
        "gate not finite": (lambda: tp(gate=np.nan), ValueError, "gate"),
        "kt": (lambda: tp(kt=0.0), ValueError, "kt"),
        "kt text": (lambda: tp(kt="0.1"), TypeError, "kt"),
        "contour key misspelt": (lambda: tp(contour=dict(maxdeph=5)), KeyError, "'maxdeph'.*'maxdepth'"),
        "contour not a dict": (lambda: tp(contour=5), TypeError, "contour"),
        "contour above the lowest level": (lambda: tp(contour=dict(min_energy=-0.5)).update_density(), ValueError,
                                           "min_energy = -0.5 .* miss states"),
        "contour setting out of range": (lambda: tp(contour=dict(eta=-0.01)), ValueError, "eta"),
        "analysis parameter misspelt": (lambda: tp(analysis_parameters=dict(lead_pair=[[0, 1]])), KeyError,
                                        "'lead_pair'.*'lead_pairs'"),
        "analysis keyword misspelt": (lambda: tp().set_analysis_parameters(dos_realspace_energy=[0.0]),
                                      TypeError, "'dos_realspace_energy'.*'dos_realspace_energies'"),
        "no model": (lambda: Transport(txt=None).set_bias([0.1, -0.1]), RuntimeError,
                     "no atoms set: give the calculator a model"),
    }


def _overlap_faults():
    """Overlaps of a ring of 344 orbitals with neighbours overlapping within the central
    region (S = 1 + 0.1 A there), each as (S, what TBModel must say or None)."""
    import scipy.sparse as sp

    dev = models.ring_device(16, 25, (8, 7))
    n, central = dev.h.shape[0], dev.central_index
    a = sp.lil_matrix((n, n))
    a[np.ix_(central, central)] = (dev.h[central][:, central] != 0).astype(float)
    a.setdiag(0)
    s = (sp.identity(n) + 0.1 * a).tolil()
    lowest = sla.eigvalsh(s.toarray()).min()
    o = central[7]
    cases = {"positive definite": s}
    x = s.copy()
    x[o, o] = -1.0
    cases["indefinite"] = x
    x = s.copy()
    x[o, :] = 0.0
    x[:, o] = 0.0
    cases["singular"] = x
    x = s.copy()
    x[o, o] = 0.0
    cases["zero on the diagonal"] = x
    for name, shift in (("just below zero", 1e-9), ("just above zero", -1e-9)):
        x = s.copy()
        x[np.ix_(central, central)] -= (lowest + shift) * sp.identity(len(central))
        cases[name] = x
    x = s.copy().astype(complex)
    x[o, o + 1] += 0.05j
    cases["not Hermitian"] = x
    x = s.copy()
    x[o, o] = np.nan
    cases["not finite"] = x
    return dev, cases


@pytest.mark.parametrize("case", ["positive definite", "indefinite", "singular", "zero on the diagonal",
                                  "just below zero", "just above zero", "not Hermitian", "not finite"])
def test_a_large_sparse_overlap_is_checked_on_its_nonzeros_as_a_dense_one(case):
    dev, cases = _overlap_faults()
    s = cases[case].tocsr()
    outcomes = []
    for given in (s, s.toarray()):
        try:
            TBModel(dev.h, given, dev.ll_index, dev.leads)
            outcomes.append(None)
        except ValueError as exc:
            outcomes.append(str(exc))
    assert outcomes[0] == outcomes[1]
    dense = s.toarray()
    if np.isfinite(dense).all() and np.abs(dense - dense.conj().T).max() == 0:
        # against the eigenvalues: refused exactly when one is not above zero; an exactly
        # singular S has a zero eigenvalue that eigvalsh returns as +-rounding of |S|
        lowest = sla.eigvalsh(dense).min()
        positive = lowest > 1e-12 * np.abs(dense).max() * len(dense)
        assert outcomes[0] == (None if positive else "S (k-point 0) is not positive definite")
    else:
        assert outcomes[0] is not None


@pytest.mark.parametrize("case", bad_models())
def test_bad_input(case):
    build, error, match = bad_models()[case]
    with pytest.raises(error, match=match):
        build()


def test_misspelt_analysis_keyword_leaves_the_parameters_alone():
    tp = make(models.impurity_chain(), analysis_parameters=dict(lead_pairs=[[1, 0]]))
    with pytest.raises(TypeError):
        tp.set_analysis_parameters(lead_pairs=[[0, 1]], dos_realspace_energy=[0.0])
    assert tp.analysis_parameters == {"lead_pairs": [[1, 0]]}


def test_aa1d_aa2d():
    from kovra.transport.tools import aa1d, aa2d

    rng = np.random.default_rng(0)
    a = rng.standard_normal((2, 3, 4, 5))
    np.testing.assert_allclose(aa1d(a), a.sum(axis=(1, 2)) / 12)
    np.testing.assert_allclose(aa2d(a, 0), a.sum(axis=1) / 3)
    np.testing.assert_allclose(aa2d(a[0], 1), a[0].sum(axis=1) / 4)
    with pytest.raises(ValueError):
        aa2d(a, 2)
