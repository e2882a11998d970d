"""Coupling structures through the layered solves: every product that meets a coupling
(the retarded sweep, the lead columns and rows, the Keldysh products, the lead
self-energy) pays only for the coupling's nonzero part. The results must not depend on
that: each structure is checked against a dense numpy inverse of the same matrix.

Structures (one coupling block between neighbouring layers, size b):

- diagonal, minus the identity (lattice strips), banded (next-nearest neighbours),
  zero rows and columns (facing planes), dense, a permutation (sparse with every row and
  column active), complex with magnetic (Peierls) phases, and all zero;
- on real symmetric devices (zS - H - Sigma complex symmetric, the symmetric route) and
  on complex ones, orthogonal and non-orthogonal.
"""
import copy
import pickle

import numpy as np
import pytest

import models
from threads import run_threads
from kovra.transport.layer_blocks import Tp_Layer_Blocks, Tp_Sparse_HSD
from kovra.transport.selfenergy import LeadSelfEnergy
from kovra.transport.workspace import Tp_Mat_WS

RTOL = 1e-12


def coupling(kind, b, rng):
    """A b x b coupling block of the named structure (real unless 'magnetic')."""
    if kind == "diagonal":
        return np.diag(rng.uniform(0.5, 1.5, b))
    if kind == "minus identity":
        return -np.eye(b)
    if kind == "banded":
        return sum(rng.uniform(0.2, 1.0) * np.eye(b, k=k) for k in (-2, -1, 0, 1, 2))
    if kind == "facing planes":
        v = np.zeros((b, b))
        p = max(1, b // 5)  # few enough that rows and columns are solved for, not inverted
        v[b - p:, :p] = rng.normal(size=(p, p))
        return v
    if kind == "dense":
        return rng.normal(size=(b, b)) / np.sqrt(b)
    if kind == "permutation":
        return np.eye(b)[rng.permutation(b)] * rng.uniform(0.5, 1.5, b)
    if kind == "magnetic":
        v = sum(np.eye(b, k=k) for k in (-1, 0, 1)).astype(complex)
        phase = np.exp(1j * rng.uniform(0, 2 * np.pi, size=(b, b)))
        return v * phase
    if kind == "magnetic facing planes":
        v = coupling("facing planes", b, rng).astype(complex)
        return v * np.exp(1j * rng.uniform(0, 2 * np.pi, size=(b, b)))
    if kind == "zero":
        return np.zeros((b, b))
    raise ValueError(kind)


STRUCTURES = ["diagonal", "minus identity", "banded", "facing planes", "dense", "permutation", "magnetic",
              "magnetic facing planes", "zero"]


def hermitian(b, rng, complex_):
    a = rng.normal(size=(b, b)) + (1j * rng.normal(size=(b, b)) if complex_ else 0)
    return (a + a.conj().T) / 2


def device(kind, overlap, b=10, chains=(3, 2, 3), seed=0):
    """A star of len(chains) lead chains around a central block: H, S, the layout and a
    complex energy z. Every coupling between layers has the structure `kind`; the lead
    with the longest chain has a different size at its end, so that the blocks are not
    all square of one size. With `overlap`, S couples the layers with the same structure."""
    rng = np.random.default_rng(seed)
    complex_ = kind.startswith("magnetic")
    sizes = [b] + [b for c in chains for _ in range(c)]
    nb = sum(sizes)
    order = rng.permutation(nb)
    cuts = np.split(order, np.cumsum(sizes)[:-1])
    ll, k = [], 1
    for c in chains:
        ll.append([cuts[0]] + cuts[k:k + c])
        k += c
    h = np.zeros((nb, nb), complex if complex_ else float)
    s = np.zeros((nb, nb))
    for idx in cuts:
        h[np.ix_(idx, idx)] = hermitian(b, rng, complex_)
        s[np.ix_(idx, idx)] = np.eye(b) + (0.02 * hermitian(b, rng, False) if overlap else 0)
    for lead in ll:
        for a, c in zip(lead[:-1], lead[1:]):
            v = coupling(kind, b, rng)
            h[np.ix_(a, c)] = v
            h[np.ix_(c, a)] = v.conj().T
            if overlap:
                w = 0.05 * (v != 0) * rng.normal(size=v.shape)
                s[np.ix_(a, c)] = w
                s[np.ix_(c, a)] = w.T
    return h, s, ll, 0.3 + 0.05j


def work_matrix(h, s, ll, z, sigma_kind):
    """zS - H with a self-energy on every lead's end layer: complex symmetric for a
    real device ('symmetric'), or a general complex one."""
    rng = np.random.default_rng(3)
    a = z * s - h
    for lead in ll:
        e = lead[-1]
        x = 0.3 * (rng.normal(size=(len(e), len(e))) + 1j * rng.normal(size=(len(e), len(e))))
        sig = (x + x.T) / 2 if sigma_kind == "symmetric" else x
        a[np.ix_(e, e)] -= sig
    return a


def layered(a, ll):
    return Tp_Layer_Blocks(complex, ll, a.astype(complex), ex=False)


def assert_close(got, want, what):
    """Equal to RTOL relative to the largest entry of `want`."""
    assert got.shape == want.shape, what
    if want.size == 0:
        return
    scale = max(np.abs(want).max(), 1e-300)
    err = np.abs(got - want).max() / scale
    assert err <= RTOL, f"{what}: relative difference {err:.1e}"


def assert_blocks_match(m, dense, ll):
    """Every block the layered matrix m holds equals its place in the dense matrix."""
    assert_close(m.mol_h.mat, dense[np.ix_(ll[0][0], ll[0][0])], "central block")
    for i, lead in enumerate(ll):
        for p, (inner, outer) in enumerate(zip(lead[:-1], lead[1:])):
            assert_close(m.diag_h[i][p].mat, dense[np.ix_(outer, outer)], f"diag {i} {p}")
            assert_close(m.upc_h[i][p].mat, dense[np.ix_(inner, outer)], f"upc {i} {p}")
            assert_close(m.dwnc_h[i][p].mat, dense[np.ix_(outer, inner)], f"dwnc {i} {p}")


# A real device with symmetric self-energies is complex symmetric (the symmetric route);
# a general self-energy or magnetic phases make it a general complex matrix.
# Blocks of 10 go through Eigen's small LU; blocks of 18 through LAPACK (getrf/getrs,
# sytrf/sytrs for the symmetric solves, the transposed solves for rows).
CASES = [(kind, overlap, sigma, 10) for kind in STRUCTURES for overlap in (False, True)
         for sigma in (("general",) if kind.startswith("magnetic") else ("symmetric", "general"))]
CASES += [(kind, True, sigma, 18) for kind in ("facing planes", "diagonal", "dense", "permutation")
          for sigma in ("symmetric", "general")]
CASES += [("magnetic facing planes", True, "general", 18)]


@pytest.fixture(params=CASES, ids=[f"{k}{', overlap' if o else ''}, {g} sigma, block {b}" for k, o, g, b in CASES])
def case(request):
    kind, overlap, sigma_kind, b = request.param
    # fewer layers for the larger blocks: the dense reference stays below 100 orbitals
    h, s, ll, z = device(kind, overlap, b=b, chains=(3, 2, 3) if b < 16 else (2, 1, 1))
    a = work_matrix(h, s, ll, z, sigma_kind)
    return a, ll, np.linalg.inv(a)


def test_retarded_sweep_matches_dense_inverse(case):
    a, ll, g = case
    m = layered(a, ll)
    m.inv_eq()
    assert_blocks_match(m, g, ll)


def test_lead_columns_and_rows_match_dense_inverse(case):
    a, ll, g = case
    m = layered(a, ll)
    rows, cols = m.inv_ne2()
    only_cols = m.inv_ne()
    # the workspace route keeps every folded block's whole inverse: no partial solves
    ws = Tp_Mat_WS(ll)
    m.inv_ne1(ws)
    for i, lead in enumerate(ll):
        end = lead[-1]
        for k, other in enumerate(ll):
            for j, layer in enumerate(other[1:]):
                assert_close(cols[i][k][j], g[np.ix_(layer, end)], f"column {i} {k} {j}")
                assert_close(only_cols[i][k][j], cols[i][k][j], f"inv_ne {i} {k} {j}")
                assert_close(ws.inv_mat[i][k][j], cols[i][k][j], f"inv_ne1 {i} {k} {j}")
                assert_close(rows[i][k][j], g[np.ix_(end, layer)], f"row {i} {k} {j}")
        assert_close(cols[i][-1], g[np.ix_(ll[0][0], end)], f"central column {i}")
        assert_close(rows[i][-1], g[np.ix_(end, ll[0][0])], f"central row {i}")


def test_keldysh_products_match_dense(case):
    # K_i = f_i Gamma_i with Gamma_i = i (X - X^H) of an X that lives on the coupling's
    # active orbitals of the end layer (zero rows and columns elsewhere, or none at all
    # for the last lead).
    a, ll, g = case
    rng = np.random.default_rng(5)
    m = layered(a, ll)
    cols = m.inv_ne()
    keldysh = []
    for i, lead in enumerate(ll):
        e = len(lead[-1])
        x = rng.normal(size=(e, e)) + 1j * rng.normal(size=(e, e))
        if i == 0:
            keep = np.zeros(e, bool)
            keep[: e // 3] = True
            x = x * np.outer(keep, keep)
        if i == len(ll) - 1:
            x = np.zeros((e, e))
        keldysh.append((0.5 + i) * 1j * (x - x.conj().T))
    dense = np.zeros_like(g)
    for i, lead in enumerate(ll):
        gi = g[:, lead[-1]]
        dense += gi @ keldysh[i] @ gi.conj().T
    m.calculate_keldysh_green(cols, keldysh, ex=False, full=False)
    assert_blocks_match(m, dense, ll)


@pytest.mark.parametrize("symmetric", [True, False], ids=["symmetric", "general"])
def test_layer_without_orbitals_cuts_its_chain(symmetric):
    # A layer of size 0 between two layers: its couplings are 2 x 0 and 0 x 2 blocks with
    # no active row or column; the chain beyond it is decoupled (an empty coupling is no
    # full one, and its product reads nothing past its storage).
    rng = np.random.default_rng(9)
    ll = [[np.arange(0, 3), np.arange(3, 5), np.arange(5, 5), np.arange(5, 7)],
          [np.arange(0, 3), np.arange(7, 9), np.arange(9, 12)]]
    a = rng.normal(size=(12, 12)) + 1j * rng.normal(size=(12, 12)) + 6 * np.eye(12)
    if symmetric:
        a = a + a.T
    m = layered(a, ll)
    a = m.recover()  # the block pattern alone
    g = np.linalg.inv(a)
    rows, cols = m.inv_ne2()
    for i, lead in enumerate(ll):
        for k, other in enumerate(ll):
            for j, layer in enumerate(other[1:]):
                assert_close(cols[i][k][j], g[np.ix_(layer, lead[-1])], f"column {i} {k} {j}")
                assert_close(rows[i][k][j], g[np.ix_(lead[-1], layer)], f"row {i} {k} {j}")
    m.inv_eq()
    for i, lead in enumerate(ll):
        for p, (inner, outer) in enumerate(zip(lead[:-1], lead[1:])):
            assert_close(m.diag_h[i][p].mat, g[np.ix_(outer, outer)], f"diag {i} {p}")
            assert_close(m.upc_h[i][p].mat, g[np.ix_(inner, outer)], f"upc {i} {p}")


@pytest.mark.parametrize("before, after", [("minus identity", "dense"), ("dense", "facing planes"),
                                           ("facing planes", "zero"), ("banded", "magnetic")])
def test_refilled_container_takes_the_new_structure(before, after):
    # The structure is derived from the blocks at every solve: a matrix refilled in place
    # (reset with init=False) with couplings of another structure is solved with those,
    # and the containers carry no new state for it.
    h1, s1, ll, z = device(before, False)
    h2, s2, _, _ = device(after, True)
    a1, a2 = (work_matrix(h, s, ll, z, "general") for h, s in ((h1, s1), (h2, s2)))
    m = layered(a1, ll)
    keys = set(vars(m))
    m.inv_ne()
    m.reset(a2.astype(complex), init=False)
    cols = m.inv_ne()
    g = np.linalg.inv(a2)
    for i, lead in enumerate(ll):
        for k, other in enumerate(ll):
            for j, layer in enumerate(other[1:]):
                assert_close(cols[i][k][j], g[np.ix_(layer, lead[-1])], f"column {i} {k} {j}")
    assert set(vars(m)) == keys

    # The same through the container's entry point: S and H refilled in place.
    hsd = Tp_Sparse_HSD(complex, 1, 1, ll, ex=False)
    for flag, x in (("S", s1), ("H", h1)):
        hsd.reset(0, 0, x.astype(complex), flag, init=True)
    hsd.reset(0, 0, np.zeros_like(h1, complex), "D", init=True)
    sigma = [Sigma(np.zeros((len(lead[-1]),) * 2, complex)) for lead in ll]
    hsd.abstract_sub_green_matrix(z, sigma, 0, 1)
    for flag, x in (("S", s2), ("H", h2)):
        hsd.reset(0, 0, x.astype(complex), flag, init=False)
    g01, _ = hsd.abstract_sub_green_matrix(z, sigma, 0, 1)
    assert_close(g01, np.linalg.inv(z * s2 - h2)[np.ix_(ll[0][-1], ll[1][-1])], "G(E_0, E_1)")


class Sigma:
    def __init__(self, mat):
        self.mat = mat


@pytest.mark.parametrize("kind", ["minus identity", "diagonal", "banded", "facing planes", "dense", "magnetic",
                                  "magnetic facing planes", "zero"])
@pytest.mark.parametrize("overlap", [False, True], ids=["orthogonal", "overlap"])
def test_self_energy_of_each_coupling_structure(kind, overlap):
    # Sigma = M01 (M00 - Sigma)^-1 M10 (the surface block X = M00 - Sigma of the lead
    # beyond) to 1e-12, Im Tr Sigma <= 0, and where M01 is invertible the same Sigma from
    # the lead's decaying modes.
    rng = np.random.default_rng(11)
    b = 12
    h01 = coupling(kind, b, rng)
    h00 = hermitian(b, rng, kind.startswith("magnetic")) + 0.5 * (np.eye(b, k=1) + np.eye(b, k=-1))
    s00, s01 = np.eye(b), np.zeros((b, b))
    if overlap:
        s00 = s00 + 0.02 * hermitian(b, rng, False)
        s01 = 0.05 * (h01 != 0) * rng.normal(size=h01.shape)
    lead = models.Lead(h00, s00, h01, s01)
    z = 0.4 + 1e-3j
    sigma = LeadSelfEnergy(*models.lead_slots(lead))(z).mat
    if kind == "zero":
        assert not sigma.any()
        return
    m00, m01 = z * s00 - h00, z * s01 - h01
    m10 = z * s01.conj().T - h01.conj().T
    # the decimation holds its own residual to 1e-12; evaluating it anew adds rounding
    residual = np.abs(m01 @ np.linalg.solve(m00 - sigma, m10) - sigma).max()
    assert residual <= 1e-11 * np.abs(sigma).max()
    assert np.trace(sigma).imag <= 0
    if kind == "minus identity":
        # solved per transverse mode; the decimation of the same lead (an off-diagonal
        # coupling of 1e-300 makes it no multiple of the identity) agrees
        h01_off = h01.copy()
        h01_off[0, -1] = 1e-300
        decimated = LeadSelfEnergy(*models.lead_slots(models.Lead(h00, s00, h01_off, s01)))(z).mat
        assert_close(sigma, decimated, "per mode against decimation")
    if not kind.endswith("facing planes"):  # a singular M01: no transfer matrix
        want = models.mode_self_energy(lead, z)
        assert np.abs(sigma - want).max() <= 1e-10 * np.abs(want).max()


# ---- a large central block solved by its own layers ---------------------------------------

def _one_block(name):
    if name == "square":
        dev = models.strip_device(12, 4, "square", clean_ends=1)
    elif name == "triangular":
        dev = models.strip_device(10, 5, "triangular", clean_ends=1)
    else:  # a magnetic phase on one bond: complex, not symmetric
        dev = models.strip_device(10, 4, "square", clean_ends=1)
        dev.h = dev.h.astype(complex)
        dev.h[40, 50] *= np.exp(0.7j)
        dev.h[50, 40] = np.conj(dev.h[40, 50])
    return models.one_central_block(dev)


def _dense_green(dev, z, sigma):
    a = (z * dev.s - dev.h).astype(complex)
    for i, se in enumerate(sigma):
        o = dev.ll_index[i][-1]
        a[np.ix_(o, o)] -= se.mat
    return np.linalg.inv(a)


def _levels_mask(dev, layers):
    """The pattern the central layers keep: each layer with itself and its neighbours, the
    leads' layers with the layer they couple to."""
    level = np.full(dev.h.shape[0], -10)
    for k, layer in enumerate(layers):
        level[layer] = k
    level[dev.ll_index[0][-1]] = -1
    level[dev.ll_index[1][-1]] = len(layers)
    return np.abs(level[:, None] - level[None, :]) <= 1


@pytest.mark.parametrize("name", ["square", "triangular", "phases"])
@pytest.mark.parametrize("z", [0.31, 0.3 + 1e-3j])
def test_a_large_sparse_central_block_is_solved_by_its_layers_as_numpy_inverts_it(name, z):
    dev = _one_block(name)
    c = models.device_containers(dev, buffers=False)
    hsd = c.hsd
    layers = hsd.find_central_layers()
    assert layers is not None and len(layers) >= 5
    # the layers partition the central region and each couples only to its neighbours
    assert np.array_equal(np.sort(np.concatenate(layers)), np.sort(dev.central_index))
    mask = _levels_mask(dev, layers)
    outside = ~mask
    assert not np.any(dev.h[outside]) and not np.any(dev.s[outside])
    sigma = [se(z) for se in c.selfenergies]
    g = _dense_green(dev, z, sigma)
    scale = np.abs(g).max()
    gr = hsd.calculate_eq_green_function(z, sigma, ex=False)
    np.testing.assert_allclose(gr[mask], g[mask], rtol=0, atol=1e-12 * scale)
    assert not np.any(gr[outside])
    hsd.calculate_eq_green_function1(z, sigma, ex=False)
    np.testing.assert_allclose(hsd.ws.gr[mask], g[mask], rtol=0, atol=1e-12 * scale)
    # every lead's columns, over every row of the central region
    _, inv_mat = hsd.abstract_sub_green_matrix(z, sigma, 0, 1)
    ends = np.concatenate([layer[-1] for layer in dev.ll_index])
    np.testing.assert_allclose(hsd.G.combine_inv_mat(inv_mat)[:, ends], g[:, ends], rtol=0, atol=1e-12 * scale)
    column = hsd._end_layer_green_column(z, sigma, 1)
    np.testing.assert_allclose(column[0], g[np.ix_(dev.ll_index[0][-1], dev.ll_index[1][-1])], rtol=0,
                               atol=1e-12 * scale)
    # lesser and greater Green's functions on the pattern
    gamma = [1j * (se.mat - se.mat.conj().T) for se in sigma]
    occ, vir = [0.3, 0.9], [0.7, 0.1]
    less, great = hsd.calculate_ne_green_function(z, sigma, occ, vir, ex=False)
    for got, f in ((less, occ), (great, vir)):
        ref = sum(fi * g[:, layer[-1]] @ gi @ g[:, layer[-1]].conj().T
                  for fi, gi, layer in zip(f, gamma, dev.ll_index))
        np.testing.assert_allclose(got[mask], ref[mask], rtol=0, atol=1e-12 * np.abs(ref).max())
        assert not np.any(got[outside])
    # the rows and columns of a work matrix formed by others (its central block checked)
    hsd.G.reset_from_others(hsd.S[0], hsd.H[0][0], z, -1, init=True)
    hsd.G.substract_sigma(sigma)
    rows, cols = hsd.G.inv_ne2()
    np.testing.assert_allclose(hsd.G.combine_inv_mat(cols)[:, ends], g[:, ends], rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(rows[0][2], g[np.ix_(dev.ll_index[0][-1], dev.central_index)], rtol=0,
                               atol=1e-12 * scale)



ONE_BLOCK_DOS = {"square": lambda: _one_block("square"), "phases": lambda: _one_block("phases"),
                 "overlapping strip": lambda: models.overlapping_strip()}


@pytest.mark.parametrize("name", ONE_BLOCK_DOS)
@pytest.mark.parametrize("z", [0.31, 0.3 + 1e-4j, -1.7 + 0.02j], ids=str)
def test_diagonal_of_g_s_on_the_central_layers_is_numpys(name, z):
    # diag(G S) through the work matrix on the central region's layers: off the axis each
    # layer's G(p, p) comes from the one inside by products, on it from both sides; with an
    # overlap G's coupling blocks enter as well
    dev = ONE_BLOCK_DOS[name]()
    c = models.device_containers(dev, buffers=False)
    assert c.hsd.find_central_layers() is not None
    sigma = [se(z) for se in c.selfenergies]
    g = _dense_green(dev, z, sigma)
    want = np.einsum("ij,ji->i", g, np.asarray(dev.s))
    got = c.hsd._green_overlap_diagonal(z, sigma)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())

# Irregular devices given as one central block, and the largest layer each may have: a
# point contact and an Aharonov-Bohm ring their widest column (the layers by hand); a
# short, wide cavity its widest column (40) and an eighth; a T-junction, whose shortest
# path from lead 0 to lead 2 allows 26 layers for its 566 orbitals, 1.4 times their
# mean. Layers grown from one lead alone would leave the closing layer what the front
# had not met: 56, 50, 120 and 78 orbitals.
IRREGULAR = {
    "point contact": (lambda: models.constriction_device(20, 31, 4), 18),
    "ring": (lambda: models.ring_device(20, 31, (10, 7), flux=0.2), 20),
    "cavity": (lambda: models.cavity_device(10, 30, 40), 45),
    "T-junction": (lambda: models.t_junction_device(12, 40, 10, 12), 30),
}


@pytest.mark.parametrize("name", IRREGULAR)
def test_irregular_devices_are_cut_into_balanced_layers(name):
    make, largest = IRREGULAR[name]
    dev = make()
    hsd = models.device_containers(dev, buffers=False).hsd
    layers = hsd.find_central_layers()
    assert layers is not None
    central = dev.central_index
    assert np.array_equal(np.sort(np.concatenate(layers)), np.sort(central))
    level = np.full(dev.h.shape[0], -1)
    for k, layer in enumerate(layers):
        level[layer] = k
    # only neighbouring layers couple; lead 0 reaches the first layer, the others the last
    h = dev.h.tocoo()
    inside = (level[h.row] >= 0) & (level[h.col] >= 0)
    assert np.abs(level[h.row] - level[h.col])[inside].max() <= 1
    for i, layers_i in enumerate(dev.ll_index):
        reached = np.unique(h.row[np.isin(h.col, layers_i[-1]) & np.isin(h.row, central)])
        assert set(level[reached]) == {0 if i == 0 else len(layers) - 1}
    assert max(len(x) for x in layers) <= largest
    # the same choice from the pattern the model calculator hands over
    csr = dev.h[central][:, central].tocsr()
    again = hsd._central_layers_of_pattern(csr.indptr, csr.indices)
    assert len(again) == len(layers) and all(np.array_equal(a, b) for a, b in zip(again, layers))


def test_a_pattern_that_does_not_fit_the_central_region_is_refused():
    dev = _one_block("square")
    hsd = models.device_containers(dev, buffers=False).hsd
    n = len(dev.central_index)
    with pytest.raises(ValueError, match=f"indptr of 10 entries for a central region of {n} orbitals"):
        hsd._central_layers_of_pattern(np.zeros(10, int), np.zeros(0, int))
    with pytest.raises(ValueError, match=f"index {n} outside the {n} orbitals"):
        hsd._central_layers_of_pattern(np.r_[0, np.ones(n, int)], np.array([n]))


def _work_matrix_outside_its_layers(z):
    """A container whose work matrix, formed on its central layers, was then given a
    coupling between the two ends of the central region by hand; with a function that
    checks the columns of the leads' end layers in G's inverse (`inv_ne`) against numpy's
    of the matrix it now holds."""
    dev = _one_block("square")
    c = models.device_containers(dev, buffers=False)
    hsd = c.hsd
    sigma = [se(z) for se in c.selfenergies]
    assert hsd.find_central_layers() is not None
    hsd.abstract_sub_green_matrix(z, sigma, 0, 1)
    a, b = 0, len(dev.central_index) - 1
    hsd.G.mol_h.mat[a, b] = hsd.G.mol_h.mat[b, a] = -0.3
    h = dev.h.copy()
    ca, cb = dev.central_index[a], dev.central_index[b]
    h[ca, cb] = h[cb, ca] = 0.3
    g = _dense_green(models.Device("", h, dev.s, dev.ll_index, dev.leads, None, None, None, None, 1), z, sigma)
    ends = np.concatenate([layer[-1] for layer in dev.ll_index])

    def check(cols):
        np.testing.assert_allclose(hsd.G.combine_inv_mat(cols)[:, ends], g[:, ends], rtol=0,
                                   atol=1e-12 * np.abs(g).max())

    return hsd, check


def test_a_central_block_that_does_not_fit_its_layers_is_solved_densely():
    hsd, check = _work_matrix_outside_its_layers(0.2 + 1e-3j)
    check(hsd.G.inv_ne())


def test_entry_points_in_threads_leave_no_work_matrix_vouched_for():
    # While an entry point solves its container's work matrix it vouches that the central
    # block is zero outside the layers' pattern, and says so no longer when it returns.
    # Entry points in two threads (the sweeps release the GIL) that ended crosswise once
    # left that word given for good: every later plain solve in the process took a work
    # matrix written outside the pattern on the pattern, the coupling lost, silently.
    z = 0.2 + 1e-3j
    hsd, check = _work_matrix_outside_its_layers(z)
    busy = [models.device_containers(_one_block("square"), buffers=False) for _ in range(4)]
    sigmas = [[se(z) for se in c.selfenergies] for c in busy]
    assert all(c.hsd.find_central_layers() is not None for c in busy)

    def work(i):
        for _ in range(200):  # (with one word for all threads, 12 runs of 12 left it given)
            busy[i].hsd.abstract_sub_green_matrix(z, sigmas[i], 0, 1)

    assert not run_threads(work, len(busy))
    check(hsd.G.inv_ne())


def test_a_block_factorised_in_a_thread_is_read_within_its_memory():
    # The symmetric factorisation of a large block hands a BLAS kernel strided rows of its
    # workspace, and OpenBLAS's reads up to a stride past their end: in a thread, whose
    # heap may end there, 100 solves of this 84-orbital central block crashed the
    # interpreter (3 runs of 3).
    hsd, check = _work_matrix_outside_its_layers(0.2 + 1e-3j)
    solved = []

    def work(i):
        solved.extend(hsd.G.inv_ne() for _ in range(100))

    assert not run_threads(work, 1)
    check(solved[-1])


def test_a_work_matrix_written_whole_by_a_dense_route_is_formed_anew():
    # The container refills its work matrix's central block on the layers' pattern only,
    # trusting the zeros elsewhere. The workspace route writes the whole block (G< and G>
    # outside the pattern too); the next entry point must not keep those values, which a
    # solve of the work matrix by others reads.
    dev = _one_block("square")
    c = models.device_containers(dev, buffers=False)
    hsd, z = c.hsd, 0.25 + 1e-3j
    sigma = [se(z) for se in c.selfenergies]
    assert hsd.find_central_layers() is not None
    hsd.calculate_ne_green_function1(z, sigma, [0.4, 0.8], [0.6, 0.2], ex=False)
    hsd._end_layer_green_column(z, sigma, 1)
    cols = hsd.G.inv_ne()
    g = _dense_green(dev, z, sigma)
    ends = np.concatenate([layer[-1] for layer in dev.ll_index])
    np.testing.assert_allclose(hsd.G.combine_inv_mat(cols)[:, ends], g[:, ends], rtol=0,
                               atol=1e-12 * np.abs(g).max())


def test_the_choice_follows_the_matrices_the_container_holds():
    # a molecule-sized block coupled throughout keeps the dense route
    mol = models.large_molecule_device(80, 4, 1)
    assert models.device_containers(mol, buffers=False).hsd.find_central_layers() is None
    dev = _one_block("square")
    c = models.device_containers(dev, buffers=False)
    hsd, z = c.hsd, 0.4 + 1e-3j
    sigma = [se(z) for se in c.selfenergies]
    first = hsd.find_central_layers()
    assert first is not None and hsd.G.central_layers is first and hsd.find_central_layers() is first
    # H refilled with a coupling across the whole central region: chosen again, and right
    h = dev.h.copy()
    ca, cb = dev.central_index[0], dev.central_index[-1]
    h[ca, cb] = h[cb, ca] = -0.2
    hsd.reset(0, 0, h, "H")
    gr, _ = hsd.abstract_sub_green_matrix(z, sigma, 0, 1)
    assert hsd.central_layers is not first
    g = _dense_green(models.Device("", h, dev.s, dev.ll_index, dev.leads, None, None, None, None, 1), z, sigma)
    np.testing.assert_allclose(gr, g[np.ix_(dev.ll_index[0][-1], dev.ll_index[1][-1])], rtol=0,
                               atol=1e-12 * np.abs(g).max())


def test_a_copy_of_a_container_reads_its_plans_from_its_own_arrays():
    # The plans (central layers, the chains' parts) are held with the arrays they were
    # read from: a copy or a pickle carries none of them, and a copy refilled on another
    # pattern neither uses the original's nor spoils them.
    dev = _one_block("square")
    c = models.device_containers(dev, buffers=False)
    hsd, z = c.hsd, 0.4 + 1e-3j
    sigma = [se(z) for se in c.selfenergies]
    first = hsd.find_central_layers()
    assert first is not None
    copied = copy.deepcopy(hsd)
    assert pickle.loads(pickle.dumps(hsd, 2)).find_central_layers() is not None
    h = dev.h.copy()
    ca, cb = dev.central_index[0], dev.central_index[-1]
    h[ca, cb] = h[cb, ca] = -0.2
    copied.reset(0, 0, h, "H")
    g = _dense_green(models.Device("", h, dev.s, dev.ll_index, dev.leads, None, None, None, None, 1), z, sigma)
    gr, _ = copied.abstract_sub_green_matrix(z, sigma, 0, 1)
    np.testing.assert_allclose(gr, g[np.ix_(dev.ll_index[0][-1], dev.ll_index[1][-1])], rtol=0,
                               atol=1e-12 * np.abs(g).max())
    assert hsd.find_central_layers() is first
    g = _dense_green(dev, z, sigma)
    gr, _ = hsd.abstract_sub_green_matrix(z, sigma, 0, 1)
    np.testing.assert_allclose(gr, g[np.ix_(dev.ll_index[0][-1], dev.ll_index[1][-1])], rtol=0,
                               atol=1e-12 * np.abs(g).max())
