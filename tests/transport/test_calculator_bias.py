"""The bias of the model calculator: the leads moved by their biases, the ramp over the
central region (by positions, or by the couplings of a model without them taken as
conductances), and kwant's transmission with the same potentials.
"""
import numpy as np
import pytest

import models
from kovra.transport.tbmodel import TBModel

make = models.transport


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
    # Without a geometry the ramp is the potential of the couplings taken as
    # conductances from lead 0 to lead 1: every orbital of a column (a site's two spin
    # orbitals among them) at one potential, and the numbering of the orbitals changes
    # nothing but rounding.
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
    np.testing.assert_allclose(phi_renumbered, phi, rtol=0, atol=1e-14)
    assert t_renumbered == pytest.approx(t, abs=1e-12)
    central = phi[dev.central_index]
    ramp = [central[column == c] for c in range(column.max() + 1)]
    assert all(np.ptp(r) < 1e-14 for r in ramp)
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


def chain_with(extra, bonds):
    """A chain of 6 sites (0 ... 5) between two chain leads, with `extra` more central
    sites (6, 7, ...) bonded by `bonds` (pairs; "L0" for lead 0's layer)."""
    n = 6 + extra
    h = np.zeros((n, n))
    couple = [np.zeros((n, 1)), np.zeros((n, 1))]
    couple[0][0, 0] = couple[1][5, 0] = -1.0
    for a, b in [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5)] + list(bonds):
        if a == "L0":
            couple[0][b, 0] = -1.0
        else:
            h[a, b] = h[b, a] = -1.0
    lead = models.chain_lead(0.0, -1.0)
    return models.build_device("chain", h, None, [lead, lead], couple)


# Per case the place of every central site between lead 0 (0) and lead 1 (1), from
# Kirchhoff's laws with one unit resistor per bond: the chain L0-0-1-2-3-4-5-L1 alone
# is seven in series.
CHAIN = [1 / 7, 2 / 7, 3 / 7, 4 / 7, 5 / 7, 6 / 7]
DEAD_ENDS = {
    # a side chain of three sites off site 2: each at site 2's potential
    "side chain": (lambda: chain_with(3, [(2, 6), (6, 7), (7, 8)]), CHAIN + [3 / 7] * 3),
    # a triangle hanging from site 3 by one bond, and a site on its far corner
    "dangling ring": (lambda: chain_with(4, [(3, 6), (6, 7), (7, 8), (8, 6), (8, 9)]), CHAIN + [4 / 7] * 4),
    # a site bonded to lead 0's layer alone: lead 0's bias
    "off lead 0's layer": (lambda: chain_with(1, [("L0", 6)]), CHAIN + [0.0]),
    # a second arm of four bonds from site 1 to site 4 carries current beside the three
    # bonds of the chain: 12/7 between them, 40/7 in all, so a current of 7/40
    "second arm": (lambda: chain_with(3, [(1, 6), (6, 7), (7, 8), (8, 4)]),
                   np.array([7, 14, 18, 22, 26, 33, 17, 20, 23]) / 40),
}


@pytest.mark.filterwarnings("ignore:lead 0. orbital.s. .* couple to lead 0's outermost device layer:UserWarning")
@pytest.mark.parametrize("case", DEAD_ENDS)
def test_a_dead_end_lies_at_the_potential_where_it_leaves_the_way(case):
    # The couplings are a network of resistors between the leads: a part that meets the
    # way at one orbital carries no current and lies where it meets it, a second arm
    # shares the current, whatever the numbering.
    make_device, places = DEAD_ENDS[case]
    dev = make_device()
    bias = [0.35, -0.35]
    order = np.random.default_rng(3).permutation(len(dev.ll_index[0][0]))
    phi, phi_renumbered = [make(model, bias=bias).potential()[new] for model, new in
                           [(TBModel.from_device(dev), np.arange(dev.h.shape[0])), renumbered(dev, order)]]
    np.testing.assert_allclose(phi_renumbered, phi, rtol=0, atol=1e-14)
    # (every orbital is tied to the mean bias by 1e-12 of the couplings: 1e-11 here)
    np.testing.assert_allclose(phi[dev.central_index], 0.35 - 0.7 * np.asarray(places), rtol=0, atol=1e-11)


def with_tails(dev, h_tail, s_tail, seed=5):
    """`dev` with a symmetric random tail of at most `h_tail` (eV) on every element of H
    and `s_tail` on every element of S: what an orthogonalisation or another code leaves
    where the couplings are zero."""
    import dataclasses

    rng = np.random.default_rng(seed)
    n = dev.h.shape[0]
    tails = []
    for size in (h_tail, s_tail):
        t = size * (2 * rng.random((n, n)) - 1)
        tails.append(0.5 * (t + t.T))
    h, s = (np.asarray(x.toarray() if hasattr(x, "toarray") else x) for x in (dev.h, dev.s))
    return dataclasses.replace(dev, h=h + tails[0], s=s + tails[1])


def transmission(tp, e):
    sigma = [se(e) for se in tp.selfenergies]
    g, _ = tp.hsd.abstract_sub_green_matrix(e, sigma, 0, 1)
    gamma = [1j * (x.mat - x.mat.conj().T) for x in sigma]
    return np.trace(gamma[0] @ g @ gamma[1] @ g.conj().T).real


TAILS = {
    "chain, tails in H": (lambda: models.uniform_chain(n_central=8), 1e-14, 0.0),
    "non-orthogonal chain, tails in S": (lambda: models.nonorthogonal_chain(n_central=6), 0.0, 1e-14),
    # 68 orbitals: cut into its columns, the tails between columns that are not
    # neighbours left out of the layers' blocks
    "strip as one block, tails in H and S": (
        lambda: models.one_central_block(models.strip_device(4, 9, clean_ends=1)), 1e-14, 1e-14),
}


@pytest.mark.parametrize("case", TAILS)
def test_tails_of_rounding_leave_the_ramp_and_the_transmission_as_they_are(case):
    # Tails of 1e-14 that couple every orbital to every other: the ramp moves by their
    # conductance, 1e-28 against the hoppings' (rounding), the layers count them as no
    # couplings, and T under bias is unchanged.
    make_device, h_tail, s_tail = TAILS[case]
    dev = make_device()
    bias = [0.5, -0.5]
    clean, tailed = (make(d, bias=bias) for d in (dev, with_tails(dev, h_tail, s_tail)))
    np.testing.assert_allclose(tailed.potential(), clean.potential(), rtol=0, atol=1e-14)
    assert tailed.lead_layer_index[0][0].size == clean.lead_layer_index[0][0].size
    for e in (0.1, -0.7, 1.3):
        assert transmission(tailed, e) == pytest.approx(transmission(clean, e), abs=1e-12)
    if case.startswith("chain"):  # nine equal bonds in series
        np.testing.assert_allclose(clean.potential()[dev.central_index], 0.5 - np.arange(1, 9) / 9, rtol=0,
                                   atol=1e-11)


def crowded_chain(n=4, coupling=-0.5):
    """A chain of `n` central sites, every one also coupled to both leads' layers."""
    h = -1.0 * (np.eye(n, k=1) + np.eye(n, k=-1))
    ends = [np.full((n, 1), coupling), np.full((n, 1), coupling)]
    ends[0][0, 0] = ends[1][-1, 0] = -1.0
    lead = models.chain_lead(0.0, -1.0)
    return models.build_device("crowded chain", h, None, [lead, lead], ends)


def chain_of(n=12, tail=0.0, link=None):
    """A chain of `n` central sites (hopping -1 eV) between chain leads, with a
    second-neighbour coupling `tail` (eV) between its central sites, and optionally the
    bond `link` = (site, hopping) from that site to the next replaced."""
    h = -1.0 * (np.eye(n, k=1) + np.eye(n, k=-1)) + tail * (np.eye(n, k=2) + np.eye(n, k=-2))
    if link is not None:
        site, hopping = link
        h[site, site + 1] = h[site + 1, site] = hopping
    ends = [np.zeros((n, 1)), np.zeros((n, 1))]
    ends[0][0, 0] = ends[1][-1, 0] = -1.0
    lead = models.chain_lead(0.0, -1.0)
    return models.build_device("chain", h, None, [lead, lead], ends)


@pytest.mark.parametrize("tail", [1e-9, 1e-6])
def test_couplings_that_small_leave_the_ramp_and_the_transmission_as_they_are(tail):
    # A second-neighbour coupling (what Wannier functions leave to several neighbours)
    # moves the ramp by its conductance against the hoppings', tail^2: it made a staircase
    # of two-site steps 0.096 V off the linear ramp at 1 V, T 0.02 .. 0.04 off.
    bias = [0.5, -0.5]
    clean, tailed = (make(chain_of(tail=t), bias=bias) for t in (0.0, tail))
    central = clean.model.ll_index[0][0]
    np.testing.assert_allclose(clean.potential()[central], 0.5 - np.arange(1, 13) / 13, rtol=0, atol=1e-11)
    np.testing.assert_allclose(tailed.potential(), clean.potential(), rtol=0, atol=10 * tail**2 + 1e-14)
    for e in (0.0, 0.3, -0.7, 1.2):
        assert transmission(tailed, e) == pytest.approx(transmission(clean, e), abs=1e-6)


@pytest.mark.parametrize("onsite", [None, 1e8, 1e15])
def test_a_weak_link_takes_the_drop_whatever_the_on_site_energies(onsite):
    # Bond 5-6 of a 12-site chain at 1e-3 of the hopping: 12 unit resistors and one of
    # 1e6 in series, so the link takes 1e6 / (12 + 1e6) of the bias. An on-site energy,
    # however large (a site removed by 1e15 eV), changes nothing of it: it once made the
    # link no coupling (elements below 1e-10 of the largest, diagonal included, were
    # rounding) and the chain two dead ends at the leads' biases.
    dev = chain_of(link=(5, -1e-3))
    if onsite is not None:
        dev.h[8 + 1, 8 + 1] = onsite  # central site 8 (lead 0's layer is orbital 0)
    tp = make(dev, bias=[0.5, -0.5])
    resistance = 12 + 1e6
    sites = np.arange(12)
    x = np.where(sites <= 5, (sites + 1) / resistance, 1 - (12 - sites) / resistance)
    np.testing.assert_allclose(tp.potential()[tp.model.ll_index[0][0]], 0.5 - x, rtol=0, atol=1e-10)


RAMP_NOTES = {
    # every site coupled to both leads: one layer, whose linear ramp is the mean; the
    # conductances (1 along the chain and to the nearer lead, 1/4 to the farther) give
    # Kirchhoff's [34, 49, 61, 76] / 110 of the way
    "every orbital coupled to both leads": (crowded_chain, "up to 0.0764 V", "0.0764 V (at orbital 1)"),
    # a tunnel barrier of 1e-3 of the hopping takes the drop
    "a weak link": (lambda: chain_of(link=(5, -1e-3)), "up to 0.185 V", "the coupling of orbitals 6 and 7"),
    # second neighbours of 0.3 eV: layers of two sites, the ramp smooth through them
    "second neighbours": (lambda: chain_of(tail=0.3), None, None),
    "tails of 1e-9 eV": (lambda: chain_of(tail=1e-9), None, None),
}


@pytest.mark.parametrize("case", RAMP_NOTES)
def test_a_ramp_far_from_the_linear_one_is_said_in_the_log(case):
    # The log says, once per model, where the ramp of a model without positions lies
    # further than a tenth of the bias from the linear ramp along its layers of couplings
    # (where its positions put the orbitals), and which coupling takes the largest drop;
    # it warns of nothing.
    import io
    import warnings

    from kovra.transport.tbmodel import Geometry

    make_device, far, where = RAMP_NOTES[case]
    dev = make_device()
    log = io.StringIO()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tp = make(dev, bias=[0.3, -0.1], gate=0.05, txt=log)
        tp.set_bias([0.4, -0.4])  # said once per model
        make(dev, txt=log)  # no ramp between two biases: nothing to say
        positions = TBModel.from_device(dev).geometry
        given = Geometry(positions.atoms, positions.orbital_indices, positions.lead_orbital_indices,
                         positions.valence, positions.layer_lengths)
        make(TBModel.from_device(dev, geometry=given), bias=[0.3, -0.1], txt=log)  # its positions lay the ramp
    said = [line for line in log.getvalue().splitlines() if "bias ramp" in line]
    if far is None:
        assert not said
        return
    assert len(said) == 1
    assert far in said[0] and where in said[0] and "geometry=Geometry(" in said[0] and "into H" in said[0]
    if case.startswith("every"):
        phi = tp.potential()[dev.central_index]
        np.testing.assert_allclose(phi, 0.05 + 0.4 - 0.8 * np.array([34, 49, 61, 76]) / 110, rtol=0, atol=1e-11)
