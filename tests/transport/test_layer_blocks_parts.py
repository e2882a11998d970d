"""The DOS and T of devices whose layers couple through some of their orbitals only
(honeycomb ribbons): the analysis splits each lead layer into parts by its couplings and
solves on the parts (G's on-site blocks from both sides, T through the central block, or
the columns between the self-energies' supports). The results must not depend on that:
each is checked against a dense numpy inverse of the same matrix and against the work
matrix's route on whole layers (calculate_eq_green_function, abstract_sub_green_matrix).
"""
import warnings

import numpy as np
import pytest

import models
from models.answers import caroli_transmission
from kovra import _core_testing as ct
from kovra.transport import inspector
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.tbmodel import TBModel


def boundaries(lead):
    """The orbitals of a lead layer coupled to the layer before and after."""
    v = np.abs(lead.h01) + np.abs(lead.s01)
    return np.flatnonzero(v.sum(0)), np.flatnonzero(v.sum(1))


# (lead, the sizes of its parts: None where only their properties are checked)
SPLITS = [
    ("armchair 80", models.armchair_lead(40), [20, 20, 20, 20]),  # four columns of atoms
    ("zigzag 40", models.zigzag_lead(20), [20, 20]),  # two columns
    ("square strip", models.strip_lead(30), [30]),  # every site couples both ways
    ("triangular strip", models.strip_lead(30, "triangular"), [30]),
    ("armchair 20", models.armchair_lead(10), None),  # columns of 5: joined into fewer blocks
    ("zigzag with overlap", models.dressed_zigzag_lead(10, overlap=0.1), None),
    ("zigzag cut along its edge", models.zigzag_lead(8, cut=1), None),
]


@pytest.mark.parametrize("name, lead, sizes", SPLITS, ids=[s[0] for s in SPLITS])
def test_a_layer_splits_into_parts_that_couple_only_to_their_neighbours(name, lead, sizes):
    inward, outward = boundaries(lead)
    pattern = (np.abs(lead.h00) + np.abs(lead.s00)) != 0
    parts = ct.layer_parts(pattern.astype(float), inward, outward)
    if sizes is not None:
        assert [len(p) for p in parts] == sizes
    assert sorted(np.concatenate(parts)) == list(range(lead.size))
    where = np.empty(lead.size, int)
    for k, p in enumerate(parts):
        where[p] = k
    r, c = np.nonzero(pattern)
    assert np.all(np.abs(where[r] - where[c]) <= 1)
    assert np.all(where[inward] == 0) and np.all(where[outward] == len(parts) - 1)


def ribbon(lead, half_length=3, seed=5):
    return models.periodic_device(lead.__class__.__name__, lead, half_length, seed=seed, clean_ends=1)


DEVICES = {
    "armchair": lambda: ribbon(models.armchair_lead(20)),
    "zigzag": lambda: ribbon(models.zigzag_lead(12)),
    "zigzag in a field": lambda: ribbon(models.zigzag_lead(12, flux=0.05)),
    "zigzag with overlap": lambda: ribbon(models.dressed_zigzag_lead(12, stagger=0.05, overlap=0.1)),
    # chains long enough that the columns carried in are kept at some layers alone and
    # formed again on the way out
    "long armchair": lambda: ribbon(models.armchair_lead(4), half_length=18),
}
ENERGIES = [0.4123, -1.1877, 2.0123, 0.3 + 0.01j, -0.9 + 1e-4j]


@pytest.fixture(scope="module", params=list(DEVICES))
def analysed(request, tmp_path_factory):
    import os

    here = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("parts"))
    try:
        dev = DEVICES[request.param]()
        tp = models.transport(TBModel.from_device(dev))
        yield dev, tp, Transport_Inspector(tp)
    finally:
        os.chdir(here)


@pytest.mark.parametrize("e", ENERGIES, ids=str)
def test_dos_and_transmission_on_the_parts_are_the_dense_inverse_and_the_whole_layers(analysed, e):
    dev, tp, ins = analysed
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # none of these energies is next to anything special
        dos = ins.calculate_dos(tp, 0, 0, e)
        t = ins.calculate_transmission(tp, 0, 0, e)[0]
    sig = ins.calculate_sigma(tp, 0, 0, e, 0)
    mats = [x.mat for x in sig]
    g = models.dense_green(dev, e, mats)
    dense = -np.einsum("ij,ji->i", g, dev.s).imag / np.pi
    np.testing.assert_allclose(dos, dense, rtol=0, atol=1e-12 * np.abs(dense).max())
    assert t == pytest.approx(models.caroli_transmission(dev, e, mats), rel=1e-12, abs=1e-14)
    # either way through the centre (at a complex energy the chains absorb: the folds carry
    # the end layers' rows and columns, and the two ways differ in a field)
    for pair in [(0, 1), (1, 0)]:
        assert tp.hsd._centre_transmission(e, sig, pair) == pytest.approx(
            models.caroli_transmission(dev, e, mats, pair), rel=1e-12, abs=1e-14)
    # the work matrix's route on whole layers, as the analysis took it before the parts
    hsd = tp.hsd
    whole = hsd.calculate_eq_green_function(e, sig, ex=False)
    s = hsd.S[0].recover()
    before = -np.einsum("ij,ji->i", whole, s).imag / np.pi
    assert dos.sum() == pytest.approx(before.sum(), rel=1e-13)
    ends, _ = hsd.abstract_sub_green_matrix(e, sig, 0, 1)
    gamma = [1j * (m - m.conj().T) for m in mats]
    assert t == pytest.approx(np.trace(gamma[0] @ ends @ gamma[1] @ ends.conj().T).real, rel=1e-13, abs=1e-14)


def test_a_column_between_supports_is_the_end_layers_block_there(analysed):
    # the columns route of complex energies and of lead pairs that are not a two-lead
    # device's one pair: G between the rows and columns of each self-energy
    dev, tp, ins = analysed
    e = 0.37 + 0.02j
    sig = ins.calculate_sigma(tp, 0, 0, e, 0)
    blocks, supports = tp.hsd._end_layer_green_column(e, sig, 1, on_support=True)
    whole = tp.hsd._end_layer_green_column(e, sig, 1)
    for k in range(2):
        rows = np.flatnonzero(np.abs(sig[k].mat).sum(0) + np.abs(sig[k].mat).sum(1))
        np.testing.assert_array_equal(supports[k], rows)
        np.testing.assert_allclose(blocks[k], whole[k][np.ix_(rows, supports[1])], rtol=0,
                                   atol=1e-12 * np.abs(whole[k]).max())


@pytest.mark.parametrize("e", [0.4123, -1.1877, 0.3 + 0.01j, -0.9 + 1e-4j], ids=str)
def test_a_lead_solve_is_the_dense_inverse_times_its_columns(analysed, e):
    # G(., E_l) b for a few columns b, carried through the parts by one sweep (the
    # eigen-channels' route): the dense inverse's columns at lead l's end layer times b
    dev, tp, ins = analysed
    sig = ins.calculate_sigma(tp, 0, 0, e, 0)
    g = models.dense_green(dev, e, [x.mat for x in sig])
    rng = np.random.default_rng(3)
    for lead in range(2):
        outer = dev.layer_index(lead, dev.n_layers)
        b = rng.standard_normal((len(outer), 5)) + 1j * rng.standard_normal((len(outer), 5))
        want = g[:, outer] @ b
        got = tp.hsd._lead_solve(e, sig, lead, b)
        assert got.shape == want.shape and got.dtype == complex
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())
        assert tp.hsd._lead_solve(e, sig, lead, b[:, :0]).shape == (len(dev.h), 0)
    with pytest.raises(ValueError, match="rows"):
        tp.hsd._lead_solve(e, sig, 0, np.ones((3, 1)))
    with pytest.raises(IndexError):
        tp.hsd._lead_solve(e, sig, 2, b)


def dense_waves(dev, e, mats, sources, incoming):
    """(psi = G(., E_l) x, |A u - x|) of each lead's waves from the dense work matrix A =
    eS - H - Sigma, x and u on lead l's end layer E_l."""
    a = np.asarray(e * dev.s - dev.h, complex)
    for i, m in enumerate(mats):
        outer = dev.layer_index(i, dev.n_layers)
        a[np.ix_(outer, outer)] -= m
    g = np.linalg.inv(a)
    out = []
    for lead, (x, u) in enumerate(zip(sources, incoming)):
        outer = dev.layer_index(lead, dev.n_layers)
        r = a[:, outer] @ u
        r[outer] -= x
        out.append((g[:, outer] @ x, np.linalg.norm(r, axis=0)))
    return out


@pytest.mark.parametrize("e", [0.4123, -1.1877, 0.3 + 0.01j], ids=str)
def test_scattering_states_on_the_parts_are_the_dense_inverse(analysed, e):
    # The waves of both leads carried through the parts by one sweep, each lead's in its own
    # columns: psi = G(., E_l) x as the dense inverse gives it, with A psi - x at rounding
    # and |A u - x| (the match's right-hand side) as the dense A gives it. The scattering
    # states made from them at a real energy conserve every incoming mode's flux and give T.
    dev, tp, ins = analysed
    sig = ins.calculate_sigma(tp, 0, 0, e, 0)
    mats = [x.mat for x in sig]
    rng = np.random.default_rng(11)
    shape = [(len(dev.layer_index(lead, dev.n_layers)), 3 + lead) for lead in range(2)]
    sources, incoming = ([rng.standard_normal(n) + 1j * rng.standard_normal(n) for n in shape] for _ in range(2))
    want = dense_waves(dev, e, mats, sources, incoming)
    got = tp.hsd._lead_waves(e, sig, sources, incoming)
    for (psi, residual, rhs), (psi_want, rhs_want) in zip(got, want):
        np.testing.assert_allclose(psi, psi_want, rtol=0, atol=1e-12 * np.abs(psi_want).max())
        assert np.all(residual < 1e-12 * np.abs(psi_want).max())
        np.testing.assert_allclose(rhs, rhs_want, rtol=1e-12)
    only_1 = tp.hsd._lead_waves(e, sig, [None, sources[1]], [None, incoming[1]])
    assert only_1[0] is None
    np.testing.assert_allclose(only_1[1][0], want[1][0], rtol=0, atol=1e-12 * np.abs(want[1][0]).max())
    if e.imag:
        return
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t, vc, k, vl, k_in, v_in = inspector._scattering_states(ins, tp, e, 0, 0)
    # Lead 1 is lead 0's mirror image (its couplings transposed): its modes, taken from lead
    # 0's, are those of its own equations, outgoing (v > 0) and incoming as its own flux says.
    h00, s00, h01, s01 = (x.recover() for x in (tp.lead_hsd[1].H[0][0], tp.lead_hsd[1].S[0],
                                                 tp.lead_couple_hsd[1].H[0][0], tp.lead_couple_hsd[1].S[0]))
    own_k, own_u = ins.lead_scattering_states(tp, e, 1, 0, 0)
    np.testing.assert_allclose(np.sort(np.r_[k[1].real, k_in[1].real]), own_k.real, rtol=0, atol=1e-10)
    for kk, u, sign in [(x, y, 1) for x, y in zip(k[1].real, vl[1].T)] + [(x, y, -1) for x, y in zip(k_in[1].real, v_in[1].T)]:
        p = np.exp(2j * np.pi * kk)
        a = (h01 - e * s01) * p
        flux = -2 * (u.conj() @ a @ u).imag  # the current i (u^H A01 p u - c.c.)
        assert sign * flux > 0
        alike = own_u[:, np.abs(own_k.real - kk) < 1e-8]
        assert np.linalg.norm(u - alike @ np.linalg.lstsq(alike, u, rcond=None)[0]) < 1e-10 * np.linalg.norm(u)
    assert ins.scattering_residual.max(initial=0) < 1e-12
    for i in range(2):
        flux = sum(np.sum(np.abs(t[j][i]) ** 2, axis=0) for j in range(2))
        np.testing.assert_allclose(flux, 1, atol=1e-10)
    assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(caroli_transmission(dev, e, mats), rel=1e-10)


def test_lead_channels_written_into_the_callers_matrix(analysed):
    # The channels' columns G(., E_0) W C written straight into a matrix the caller gives
    # (get_left_channels' result), times a factor, the rest of it untouched: the same
    # columns as the route's own array, and W's span of the dense inverse's columns
    dev, tp, ins = analysed
    e = 0.4123
    sig = ins.calculate_sigma(tp, 0, 0, e, 0)
    gam = [1j * (x.mat - x.mat.conj().T) for x in sig]
    val, vec = np.linalg.eigh(gam[0])
    w = vec[:, val > 1e-12] * np.sqrt(val[val > 1e-12])
    tau, cols = tp.hsd._lead_channels(e, sig, 0, w, 1, gam[1])
    g = models.dense_green(dev, e, [x.mat for x in sig])
    want = g[:, dev.layer_index(0, dev.n_layers)] @ w
    np.testing.assert_allclose(cols, want @ np.linalg.lstsq(want, cols, rcond=None)[0], rtol=0,
                               atol=1e-12 * np.abs(want).max())
    nb, r = len(dev.h), w.shape[1]
    out = np.full((nb, r + 2), 7.0 + 1j, order="F")
    tau_out, written = tp.hsd._lead_channels(e, sig, 0, w, 1, gam[1], out=out, factor=0.25)
    np.testing.assert_array_equal(tau_out, tau)
    assert written.shape == (nb, r) and np.shares_memory(written, out)
    np.testing.assert_allclose(out[:, :r], 0.25 * cols, rtol=1e-14, atol=0)
    assert np.all(out[:, r:] == 7.0 + 1j)
    for bad in (np.zeros((nb, r + 1), complex), np.zeros((nb - 1, r), complex, order="F"),
                np.zeros((nb, r - 1), complex, order="F"), np.zeros((nb, r), order="F")):
        with pytest.raises(ValueError, match="column-ordered complex matrix"):
            tp.hsd._lead_channels(e, sig, 0, w, 1, gam[1], out=bad)
    locked = np.zeros((nb, r), complex, order="F")
    locked.flags.writeable = False
    with pytest.raises(ValueError):
        tp.hsd._lead_channels(e, sig, 0, w, 1, gam[1], out=locked)


def test_three_leads_transmit_as_the_dense_inverse(in_tmp_path):
    dev = models.three_lead_device(n_layers=2)
    tp = models.transport(TBModel.from_device(dev), analysis_parameters=dict(lead_pairs=[[0, 1], [2, 1]]))
    ins = Transport_Inspector(tp)
    for e in (0.31, -0.72 + 0.01j):
        mats = [x.mat for x in ins.calculate_sigma(tp, 0, 0, e, 0)]
        want = [models.caroli_transmission(dev, e, mats, pair) for pair in ((0, 1), (2, 1))]
        np.testing.assert_allclose(ins.calculate_transmission(tp, 0, 0, e), want, rtol=1e-12, atol=1e-14)
        g = models.dense_green(dev, e, mats)
        outer = dev.layer_index(2, dev.n_layers)
        np.testing.assert_allclose(tp.hsd._lead_solve(e, ins.calculate_sigma(tp, 0, 0, e, 0), 2, np.eye(len(outer))),
                                   g[:, outer], rtol=0, atol=1e-12 * np.abs(g).max())


def test_a_state_that_couples_to_no_channel_is_taken_out_of_the_dos(in_tmp_path):
    # The odd combination of two atoms hanging from an armchair ribbon's central cell is a
    # state of the device at their level, inside the band, that no lead's channel reaches:
    # next to it the DOS is the spectral function's with the state's direction taken out of
    # its rounding (1e-9 eV off it kept some 1e-7 of the largest, with a warning), nothing
    # said at either distance (1e-5 eV off the folds stand clear of the alarm: the pole's
    # rounding, some eps / 1e-5 eV, is left as it was).
    level = 0.8123
    dev = models.wire_with_a_hanging_pair(models.armchair_lead(20), "armchair ribbon 40 wide", level=level)
    tp = models.transport(TBModel.from_device(dev))
    ins = Transport_Inspector(tp)
    for e in (level + 1e-9, level + 1e-5):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            dos = ins.calculate_dos(tp, 0, 0, e)
            t = ins.calculate_transmission(tp, 0, 0, e)[0]
        mats = [x.mat for x in ins.calculate_sigma(tp, 0, 0, e, 0)]
        np.testing.assert_allclose(dos, spectral_without_the_pair(dev, e, mats), rtol=0, atol=1e-11 * dos.max())
        assert t == pytest.approx(models.caroli_transmission(dev, e, mats), abs=1e-9)


def spectral_without_the_pair(dev, e, mats):
    """(1/2 pi) diag(G Gamma G^H) from a dense inverse without the hanging pair's odd
    combination (which Gamma annihilates: its pole would leave eps |G|^2 in the product):
    in the basis of the pair's even and odd combinations the odd one is coupled to
    nothing, and each atom of the pair holds half the even one's share."""
    h = np.asarray(dev.h, float)
    a, b = dev.central_index[-2:]  # the pair: the central block's last two orbitals
    assert h[a, a] == h[b, b] != 0 and np.count_nonzero(h[a]) == np.count_nonzero(h[b]) == 2
    u = np.eye(len(h))
    u[np.ix_([a, b], [a, b])] = np.array([[1.0, 1.0], [1.0, -1.0]]) / np.sqrt(2)  # columns: even, odd
    gamma = np.zeros(h.shape, complex)
    big = np.asarray(e * dev.s - h, complex)
    for i, m in enumerate(mats):
        outer = dev.layer_index(i, dev.n_layers)
        big[np.ix_(outer, outer)] -= m
        gamma[np.ix_(outer, outer)] += 1j * (m - m.conj().T)
    rotated, gamma = u.T @ big @ u, u.T @ gamma @ u
    keep = np.arange(len(h)) != b
    assert np.abs(rotated[b, keep]).max() < 1e-15  # the odd combination couples to nothing
    g = np.linalg.inv(rotated[np.ix_(keep, keep)])
    share = np.zeros(len(h))
    share[keep] = np.einsum("ij,jk,ik->i", g, gamma[np.ix_(keep, keep)], g.conj()).real / (2 * np.pi)
    share[a] /= 2
    share[b] = share[a]
    return share


def ribbon_with_a_level_at_a_cut(e, link):
    """A zigzag ribbon (parts of 12 orbitals) whose first layer on lead 0's side is
    coupled to the next one out by `link` times the lead's hopping, and whose part that
    couples out there has one on-site energy set so that the part alone has a level at e:
    the fold from lead 0 meets that part all but singular (pivots some link^2 apart) at
    the cut inside the layer, while the device as a whole stays well conditioned."""
    dev = ribbon(models.zigzag_lead(12))
    layer, beyond = (np.asarray(dev.ll_index[0][x]) for x in (1, 2))
    part = layer[np.abs(dev.h[np.ix_(layer, beyond)]).sum(1) != 0]
    dev.h[np.ix_(layer, beyond)] *= link
    dev.h[np.ix_(beyond, layer)] *= link
    a = e * dev.s[np.ix_(part, part)] - dev.h[np.ix_(part, part)]
    dev.h[part[3], part[3]] += 1 / np.linalg.inv(a)[3, 3].real
    return dev


def test_a_lead_solve_across_a_cut_at_a_part_close_to_singular_is_the_dense_inverse(in_tmp_path):
    # Carried through such a part unjoined, the columns of G(., E_0) lost digits in
    # proportion (2e-8 of the largest for a link of 3e-3) and their backward error shows it:
    # the solve must take the parts joined there. The eigen-channels from lead 0 on the
    # same device, and the T they add up to, must keep their digits as well.
    e = 0.4123
    dev = ribbon_with_a_level_at_a_cut(e, 3e-3)
    tp = models.transport(TBModel.from_device(dev))
    ins = Transport_Inspector(tp)
    sig = ins.calculate_sigma(tp, 0, 0, e, 0)
    mats = [x.mat for x in sig]
    big = np.asarray(e * dev.s - dev.h, complex)
    for i, m in enumerate(mats):
        outer = dev.layer_index(i, dev.n_layers)
        big[np.ix_(outer, outer)] -= m
    assert np.linalg.cond(big) < 1e3  # the dense inverse is good to some 1e-13
    g = np.linalg.inv(big)
    rng = np.random.default_rng(3)
    for lead in range(2):
        outer = dev.layer_index(lead, dev.n_layers)
        b = rng.standard_normal((len(outer), 3)) + 1j * rng.standard_normal((len(outer), 3))
        want = g[:, outer] @ b
        np.testing.assert_allclose(tp.hsd._lead_solve(e, sig, lead, b), want, rtol=0,
                                   atol=1e-10 * np.abs(want).max())
    gam = [1j * (m - m.conj().T) for m in mats]
    val, vec = np.linalg.eigh(gam[0])
    w = vec[:, val > 1e-12] * np.sqrt(val[val > 1e-12])
    tau, cols = tp.hsd._lead_channels(e, sig, 0, w, 1, gam[1])
    # the scattering states' waves, every lead's columns in one sweep
    sources = [rng.standard_normal((len(dev.layer_index(lead, dev.n_layers)), 2)) + 0j for lead in range(2)]
    for (psi, residual, _), (want, _) in zip(tp.hsd._lead_waves(e, sig, sources, sources),
                                             dense_waves(dev, e, mats, sources, sources)):
        np.testing.assert_allclose(psi, want, rtol=0, atol=1e-10 * np.abs(want).max())
        assert np.all(residual < 1e-12 * np.abs(want).max())
    gw = g[:, dev.layer_index(0, dev.n_layers)] @ w
    at_1 = gw[dev.layer_index(1, dev.n_layers)]
    want_tau = np.linalg.eigvalsh(at_1.conj().T @ gam[1] @ at_1)[::-1]
    np.testing.assert_allclose(tau, want_tau, rtol=0, atol=1e-10 * want_tau.max())
    np.testing.assert_allclose(cols, gw @ np.linalg.lstsq(gw, cols, rcond=None)[0], rtol=0,
                               atol=1e-10 * np.abs(gw).max())
    assert tau.sum() == pytest.approx(models.caroli_transmission(dev, e, mats), rel=1e-10)


@pytest.mark.parametrize("link", [3e-2, 3e-3, 1e-3])
def test_t_through_the_centre_across_a_cut_at_a_part_close_to_singular(in_tmp_path, link):
    # The broadening carried through such a part unjoined lost digits as the link fell
    # (3e-11 relative at 3e-2, 6e-7 at 3e-3, 6e-5 at 1e-3) with nothing said: the cuts
    # there are joined. (Below some 1e-4 the pivot watch joined them already.)
    e = 0.4123
    dev = ribbon_with_a_level_at_a_cut(e, link)
    tp = models.transport(TBModel.from_device(dev))
    ins = Transport_Inspector(tp)
    mats = [x.mat for x in ins.calculate_sigma(tp, 0, 0, e, 0)]
    want = caroli_transmission(dev, e, mats)
    t = float(np.ravel(ins.calculate_transmission(tp, 0, 0, e))[0])
    assert t == pytest.approx(want, rel=1e-11, abs=0)


@pytest.mark.parametrize("lead", [0, 1])
@pytest.mark.parametrize("kind, make", [("zigzag", lambda: models.zigzag_lead(12)),
                                        ("armchair", lambda: models.armchair_lead(20)),
                                        ("square", lambda: models.strip_lead(8)),
                                        ("zigzag with overlap", lambda: models.dressed_zigzag_lead(12, overlap=0.1))],
                         ids=lambda x: x if isinstance(x, str) else "")
def test_dos_off_the_axis_next_to_a_fold_close_to_singular(kind, make, lead, in_tmp_path):
    # An orbital of a chain's second layer reached from the first layer alone, at the level
    # e0: the fold of the layers beyond the first is singular but for the 1e-6 above the
    # axis, the device is not (the orbital hangs on the rest). Off the axis G's on-site blocks
    # may come from the layer inside by products, which there cancel terms 1e12 times G: that
    # chain's come from both sides, the other chain's (its folds far from singular) still by
    # products, G's coupling blocks too where the overlap reads them.
    e0 = 0.4123
    dev = models.periodic_device(kind, make(), 3, seed=5, clean_ends=1)
    outer, inner = dev.layer_index(lead, 2), dev.layer_index(lead, 1)
    hanging, anchor = outer[len(outer) // 2], inner[len(inner) // 2]
    h, s = dev.h.copy(), dev.s.copy()
    h[hanging, :] = h[:, hanging] = s[hanging, :] = s[:, hanging] = 0.0
    h[hanging, hanging], s[hanging, hanging] = e0, 1.0
    h[hanging, anchor] = h[anchor, hanging] = 1.0
    dev.h, dev.s = h, s
    tp = models.transport(TBModel.from_device(dev))
    ins = Transport_Inspector(tp)
    for z in [e0 + 1e-6j, e0 + 1e-4j]:
        dos = ins.calculate_dos(tp, 0, 0, z)
        g = models.dense_green(dev, z, [x.mat for x in ins.calculate_sigma(tp, 0, 0, z, 0)])
        dense = -np.einsum("ij,ji->i", g, dev.s).imag / np.pi
        np.testing.assert_allclose(dos, dense, rtol=0, atol=1e-12 * np.abs(dense).max())
