"""The model transport calculator: its layout of the device and the leads, the density
matrix (closed forms of chains, dense diagonalisation, the leads' bulk densities, the
dense block against the central region's own layers) and what it computes only when read.

References are independent of the calculator's route: closed forms of chains, dense
diagonalisation (scipy.linalg.eigh) and dense inverses with the closed-form or the
package's self-energies.
"""
import numpy as np
import pytest
import scipy.linalg as sla

import models
from calculator_cases import TIGHT, spin_model
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel, bulk_density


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
    dense = _density.integrate(tp.layout, tp._nodes, tp.domain_comm, hsd=DenseRoute(tp),
                               pattern=_layout.pattern_of(np.ones_like(on)))[0]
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


@pytest.mark.parametrize("part", [4096, 1, 3])
def test_the_grid_side_names_the_pairs_of_functions_the_density_matrix_leaves_out(monkeypatch, part):
    # A chain of one orbital per layer, 1 Angstrom apart: functions meet over three
    # neighbours, the density matrix holds one. Its orbitals' neighbours found `part` of
    # them at a time.
    import io

    from kovra.transport import grid_side

    monkeypatch.setattr(grid_side, "_PAIRS_PART", part)
    log = io.StringIO()
    dev = models.uniform_chain(n_central=2, n_layers=2)
    dev.positions = models.line_positions(dev)
    tp = make(models.tb_model(dev), txt=log)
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
