"""What a user meant against what the package gives, in the ways ordinary scripts go
wrong: a setting misspelt or put in the wrong place, a lead copied from the other one,
a geometry whose layers do not match its lead period, atoms left out of the lists."""
import dataclasses
import re
import warnings

import numpy as np
import pytest
from ase import Atoms
from ase.build import graphene_nanoribbon

import models
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import PARAMETERS, LeadModel, TBModel


def quiet(model, **kw):
    return Transport(model, txt=None, **kw)


# ---- the README's device, with its leads as given or with one copied from the other ----------

def readme_device(copy_lead_1=False):
    """The two-level molecule between two chains of two sites per layer (README, "Your
    own device"); with `copy_lead_1` lead 0 gets lead 1's h01 instead of its transpose."""
    t, c = -1.0, -0.3
    h = np.zeros((6, 6))
    for a, b, x in ((0, 1, t), (1, 2, c), (2, 3, -0.4), (3, 4, c), (4, 5, t)):
        h[a, b] = h[b, a] = x
    h01 = np.array([[0, 0], [t, 0]])
    lead1 = LeadModel(h00=h[4:, 4:], s00=np.eye(2), h01=h01, s01=np.zeros((2, 2)))
    lead0 = LeadModel(h00=h[:2, :2], s00=np.eye(2), h01=h01 if copy_lead_1 else h01.T, s01=np.zeros((2, 2)))
    return h, [[[2, 3], [0, 1]], [[2, 3], [4, 5]]], [lead0, lead1]


def readme_transmission(e):
    """T(E) of the README device from a dense Caroli formula: the chain's closed-form
    self-energy on each lead's inner site (t = -1, contacts -0.3, molecule levels +-0.4)."""
    sigma = models.chain_self_energy(e + 0j, 0.0, -1.0)
    h = np.array([[0.0, -0.4], [-0.4, 0.0]])
    s0 = np.diag([0.09 * sigma, 0])
    s1 = np.diag([0, 0.09 * sigma])
    g = np.linalg.inv(e * np.eye(2) - h - s0 - s1)
    gam0, gam1 = 1j * (s0 - s0.conj().T), 1j * (s1 - s1.conj().T)
    return np.trace(gam0 @ g @ gam1 @ g.conj().T).real


def transmission(model, e):
    tp = quiet(model, kt=0.025)
    tp.initialize_analysis()
    return tp.inspector.calculate_transmission(tp, 0, 0, e)[0]


@pytest.mark.parametrize("copied", [False, True])
def test_a_lead_copied_from_the_other_one_warns_once(in_tmp_path, copied):
    h, layout, leads = readme_device(copied)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = transmission(TBModel(h, np.eye(6), layout, leads), 0.4)
    mine = [w for w in caught if "have the same h00" in str(w.message)]
    assert len(mine) == copied
    if copied:
        assert mine[0].filename == __file__
        text = str(mine[0].message)
        assert "leads 0 and 1 have the same h00 and the same h01" in text
        assert "next layer outward" in text and "h01^H" in text
        # The central region reaches lead 0's layer where its copied h01 does not: that
        # names the lead that was given the other one's coupling.
        order = [str(w.message) for w in caught if "couples to orbital" in str(w.message)]
        assert len(order) == 1 and order[0].startswith("lead 0: the central region couples to orbital(s) [1]")
        assert t == pytest.approx(0.415, abs=1e-3)  # what the warnings are about
    else:
        # As meant: the dense Caroli formula with the chain's closed-form self-energy.
        assert t == pytest.approx(readme_transmission(0.4), abs=1e-12)
        assert t == pytest.approx(0.992088, abs=1e-6)


def contact_chain(n_layers, contact=0.0):
    """The README's chain of two sites per layer with `n_layers` layers of each lead in the
    device, the layers nearest to the molecule shifted by `contact` (eV): with a shift they
    are no layers of the lead, and nothing but their couplings shows their order."""
    t, c = -1.0, -0.3
    lead1 = models.Lead(np.array([[0, t], [t, 0]]), np.eye(2), np.array([[0, 0], [t, 0]]), np.zeros((2, 2)))
    lead0 = models.Lead(lead1.h00, np.eye(2), lead1.h01.T, np.zeros((2, 2)))
    d = models.build_device("contact chain", np.array([[0, -0.4], [-0.4, 0]]), None, [lead0, lead1],
                            [np.array([[0, c], [0, 0]]), np.array([[0, 0], [c, 0]])], n_layers=n_layers)
    for layers in d.ll_index:
        d.h[layers[1], layers[1]] += contact
    return d


def reorder(layout, *where):
    """`layout` with the orbitals of the layers (lead, layer) at `where` listed backwards."""
    out = [[np.asarray(x) for x in lead] for lead in layout]
    for i, j in where:
        out[i][j] = out[i][j][::-1]
    return out


@pytest.mark.parametrize("n_layers, contact, where, expected", [
    (1, 0.0, [(1, 1)], [r"lead 1: the central region couples to orbital\(s\) \[4\] of layer 1 \(position\(s\) \[1\] "
                        r"in ll_index\[1\]\[1\] = \[5, 4\]\), but .* only through position\(s\) \[0\]"]),
    (1, 0.0, [(0, 1)], [r"lead 0: the central region couples to orbital\(s\) \[1\] of layer 1 \(position\(s\) \[0\] "
                        r"in ll_index\[0\]\[1\] = \[1, 0\]\), but .* only through position\(s\) \[1\]"]),
    (1, 0.0, [(0, 1), (1, 1)], [r"lead 0: the central region couples", r"lead 1: the central region couples"]),
    (2, 0.2, [(1, 1)], [r"lead 1: the central region couples to orbital\(s\) \[6\] of layer 1"]),
    (2, 0.2, [(1, 2)], [r"lead 1: layer 1 couples to orbital\(s\) \[8\] of layer 2 \(position\(s\) \[1\]"]),
    (2, 0.2, [(1, 1), (1, 2)], [r"lead 1: the central region couples to orbital\(s\) \[6\] of layer 1 .*; "
                                r"layer 1 couples to orbital\(s\) \[8\] of layer 2"]),
    (2, 0.2, [(0, 2)], [r"lead 0: layer 1 couples to orbital\(s\) \[1\] of layer 2"]),
])
def test_each_layer_listed_in_another_order_is_warned_once_per_lead(n_layers, contact, where, expected):
    d = contact_chain(n_layers, contact)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        TBModel(d.h, d.s, d.ll_index, d.leads)  # as meant: nothing to say
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        TBModel(d.h, d.s, reorder(d.ll_index, *where), d.leads)
    texts = [str(w.message) for w in caught]
    assert len(texts) == len(expected), texts
    assert [w.filename for w in caught] == [__file__] * len(caught)
    for text, pattern in zip(texts, expected):
        assert re.match(pattern, text), text
        assert "list each layer's orbitals in the order of the lead's h00 and h01" in text
        assert "Layers and lead orientation" in text


def test_a_layer_in_another_order_is_that_of_another_device(in_tmp_path):
    h, layout, leads = readme_device()
    with pytest.warns(UserWarning, match="lead 1: the central region couples"):
        model = TBModel(h, np.eye(6), reorder(layout, (1, 1)), leads)
    # What the warning is about: 0.415 where the layout as meant gives the Caroli 0.992.
    assert transmission(model, 0.4) == pytest.approx(0.41533, abs=1e-5)
    assert readme_transmission(0.4) == pytest.approx(0.99209, abs=1e-5)


def fix_the_layer(model):
    """The README's layer in another order, fixed in place."""
    model.ll_index[1][1] = [4, 5]


def widen_the_molecule(model):
    """Lead 1's layer taken into the central region and the lead given one orbital a layer,
    in place: a central region of three orbitals."""
    model.ll_index[0][0] = model.ll_index[1][0] = [2, 3, 4]
    model.ll_index[1][1] = [5]
    model.leads[1] = LeadModel(h00=np.zeros((1, 1)), s00=np.eye(1), h01=-np.eye(1), s01=np.zeros((1, 1)))


@pytest.mark.parametrize("change, layout, lead1", [
    (fix_the_layer, [[[2, 3], [0, 1]], [[2, 3], [4, 5]]], None),
    (widen_the_molecule, [[[2, 3, 4], [0, 1]], [[2, 3, 4], [5]]],
     LeadModel(h00=np.zeros((1, 1)), s00=np.eye(1), h01=-np.eye(1), s01=np.zeros((1, 1)))),
], ids=["layer order fixed", "central region widened"])
def test_set_model_after_a_change_in_place_is_a_fresh_calculator(in_tmp_path, change, layout, lead1):
    """A model changed in place and set again gives what a fresh calculator of it gives
    (the layer fixed gave T(0.4) = 0.313 where the Caroli formula and a fresh calculator
    give 0.992; the central region widened raised a bare IndexError): the calculator holds
    copies of what it was given, so the change reaches it when the model is set again, and
    not before."""
    h, wrong, leads = readme_device()
    with pytest.warns(UserWarning, match="lead 1: the central region couples"):
        model = TBModel(h, np.eye(6), reorder(wrong, (1, 1)), leads)
    tp = quiet(model, kt=0.025)
    tp.initialize_analysis()
    change(model)
    assert tp.inspector.calculate_transmission(tp, 0, 0, 0.4)[0] == pytest.approx(0.41533, abs=1e-5)
    tp.set_model(model)
    t = tp.inspector.calculate_transmission(tp, 0, 0, 0.4)[0]
    fresh = transmission(TBModel(h, np.eye(6), layout, leads[:1] + [lead1 or leads[1]]), 0.4)
    assert t == pytest.approx(fresh, rel=1e-12)
    if change is fix_the_layer:
        assert t == pytest.approx(readme_transmission(0.4), abs=1e-10)


def test_two_lead_layers_in_another_order_are_refused_saying_so():
    d = contact_chain(2)
    with pytest.raises(ValueError, match=r"lead 1: the device's block from layer 1 to layer 2 differs from the "
                                         r"lead's h01 by 1: .*listed in the order of the lead's h00 and h01"):
        TBModel(d.h, d.s, reorder(d.ll_index, (1, 1)), d.leads)


def checked(h, s, layout, leads, **kw):
    """What TBModel says of these parts: its warnings' texts and its error, if any."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            TBModel(h, s, layout, leads, **kw)
            error = None
        except (ValueError, TypeError) as exc:
            error = (type(exc), str(exc))
    return [str(w.message) for w in caught], error


def lead_check_cases():
    """(h, s, layout, leads, keywords) of models the leads' checks refuse or warn of."""
    h, layout, leads = readme_device()
    copied = readme_device(copy_lead_1=True)
    two = models.molecule_device(n_layers=2)
    left = two.leads[0]
    cases = {"as meant": (h, np.eye(6), layout, leads, {}),
             "as meant, two layers a lead": (two.h, two.s, two.ll_index, two.leads, {}),
             "a lead copied": (copied[0], np.eye(6), *copied[1:], {}),
             "coupling transposed": (two.h, two.s, two.ll_index, [models.Lead(left.h00, left.s00, left.h01.T,
                                                                             left.s01.T), two.leads[1]], {}),
             "coupling not the device's": (two.h, two.s, two.ll_index, [models.Lead(left.h00, left.s00,
                                                                                   1.5 * left.h01, left.s01),
                                                                       two.leads[1]], {}),
             "outermost layer not the lead's": (h + np.diag(np.r_[0.5, np.zeros(5)]), np.eye(6), layout, leads, {})}
    for n_layers, contact, where in [(1, 0.0, [(1, 1)]), (2, 0.2, [(1, 2)]), (2, 0.2, [(0, 1), (1, 2)]),
                                     (2, 0.0, [(1, 1)])]:
        d = contact_chain(n_layers, contact)
        cases[f"{n_layers} layers, contact {contact}, reordered {where}"] = (d.h, d.s, reorder(d.ll_index, *where),
                                                                             d.leads, {})
    for kind in ("swapped", "inward"):
        d = models.one_central_block(models.rashba_wire())
        given = d.leads[::-1] if kind == "swapped" else [models.Lead(x.h00, x.s00, x.h01.conj().T, x.s01.conj().T)
                                                         for x in d.leads]
        cases[f"Rashba leads {kind}"] = (d.h, d.s, d.ll_index, given, {"spin_in_orbitals": True})
    return cases


@pytest.mark.parametrize("case", list(lead_check_cases()))
def test_the_lead_checks_of_a_sparse_model_are_those_of_the_dense_one(case):
    # A model given as its nonzeros is checked on them, in time of its lead layers' rows:
    # the same warnings and errors, word for word, as the same model given dense.
    import scipy.sparse as sp

    h, s, layout, leads, kw = lead_check_cases()[case]
    dense = checked(h, s, layout, leads, **kw)
    assert checked(sp.csr_array(h), sp.csr_array(s), layout, leads, **kw) == dense
    assert dense != ([], None) or case.startswith("as meant")


def test_the_checks_of_a_model_after_others_are_those_of_a_fresh_process():
    # The process keeps the leads, layouts and patterns of nonzeros of the models it
    # checked, and what the checks found of them: each model of a sweep over these cases
    # (of shared leads, layouts or patterns, values changed in the layers of the leads,
    # in H or in a lead's block) gets the warnings and errors it gets in a fresh process,
    # given sparse or dense.
    import scipy.sparse as sp

    from kovra.transport import _cache

    cases = lead_check_cases()
    h, layout, leads = readme_device()
    hopping = h.copy()
    hopping[4, 5] = hopping[5, 4] = -1.5  # lead 1's outermost layer, on the same nonzeros
    cases["outermost layer's hopping not the lead's"] = (hopping, np.eye(6), layout, leads, {})
    lopsided = h.copy()
    lopsided[2, 3] = -0.5  # (its transposed entry stays -0.4)
    cases["H not Hermitian on its nonzeros"] = (lopsided, np.eye(6), layout, leads, {})
    lopsided = h.copy()
    lopsided[0, 3] = 0.2  # (where H^T has no entry)
    cases["H not Hermitian, an entry alone"] = (lopsided, np.eye(6), layout, leads, {})
    lead = leads[1]
    for name, block in (("h00", "lead on-site block"), ("h01", "lead coupling")):
        bad = getattr(lead, name).astype(float)
        bad[0, 1 if name == "h00" else 0] = np.nan  # (a nonzero of h00, a zero of h01)
        cases[f"{block} not finite"] = (h, np.eye(6), layout, [leads[0], dataclasses.replace(lead, **{name: bad})],
                                        {})
    wider = np.zeros((7, 7))
    wider[:6, :6] = h
    cases["the layout of a smaller device"] = (wider, np.eye(7), layout, leads, {})
    two = models.molecule_device(n_layers=2)
    for name, scale in (("coupling of two lead layers not the lead's", 1.5), ("two lead layers as meant", 1.0)):
        inner, outer = two.ll_index[1][1], two.ll_index[1][2]
        changed = two.h.copy()
        changed[np.ix_(inner, outer)] *= scale
        changed[np.ix_(outer, inner)] *= scale
        cases[name] = (changed, two.s, two.ll_index, two.leads, {})

    def check(case, dense):
        h, s, layout, leads, kw = cases[case]
        return checked(h, s, layout, leads, **kw) if dense else checked(sp.csr_array(h), sp.csr_array(s), layout,
                                                                        leads, **kw)

    fresh = {}
    for case in cases:
        for dense in (False, True):
            _cache.CACHE.clear()
            fresh[case, dense] = check(case, dense)
    _cache.CACHE.clear()
    for case in [c for case in cases for c in ("as meant", case)] + list(cases)[::-1]:
        for dense in (False, True):
            assert check(case, dense) == fresh[case, dense], case
    assert fresh["coupling of two lead layers not the lead's", False][1] is not None
    assert fresh["outermost layer's hopping not the lead's", False][1] is not None


@pytest.mark.parametrize("change", ["none", "last bit of a coupling", "-0.0 for a zero", "complex"])
def test_a_lead_off_a_kept_one_by_a_bit_keeps_its_own_blocks(change):
    # A model takes the blocks of a lead the process checked before where its own are
    # those in every bit; a lead that differs by one bit, a zero's sign or its element
    # type keeps its own (and is checked as a new one).
    from kovra.transport import _cache

    _cache.CACHE.clear()
    h, layout, leads = readme_device()
    kept = TBModel(h, np.eye(6), layout, leads).leads[1]
    blocks = {x: np.array(getattr(leads[1], x), float) for x in ("h00", "s00", "h01", "s01")}
    if change == "last bit of a coupling":
        blocks["h01"][1, 0] = np.nextafter(blocks["h01"][1, 0], 0)
    elif change == "-0.0 for a zero":
        blocks["h00"][0, 0] = -0.0
    elif change == "complex":
        blocks = {x: b.astype(complex) for x, b in blocks.items()}
    model = TBModel(h.astype(blocks["h00"].dtype), np.eye(6), layout, [leads[0], LeadModel(**blocks)])
    for x, given in blocks.items():
        got = getattr(model.leads[1], x)
        assert (got.dtype, got.reshape(given.shape).tobytes()) == (given.dtype, given.tobytes()), x
        assert (got is getattr(kept, x)) == (change == "none"), x


def own_devices():
    """Makers of the models of the package's examples and test devices."""
    def device(make, *args, **kw):
        return lambda: TBModel.from_device(make(*args, **kw))

    return {
        "README": lambda: TBModel(readme_device()[0], np.eye(6), *readme_device()[1:]),
        "uniform chain": device(models.uniform_chain, n_layers=2),
        "impurity chain": device(models.impurity_chain),
        "overlap chain": device(models.nonorthogonal_chain, n_layers=2),
        "three leads": device(models.three_lead_device),
        "ladder": device(models.ladder_device),
        "three chains": device(models.three_chain_device),
        "large molecule": device(models.large_molecule_device, 6, 3, 2),
        "two channels": device(models.multichannel_device),
        "mirror dimer": device(models.mirror_dimer, third_lead=True),
        "triangle": device(models.triangle, third_lead=True),
        "molecule": device(models.molecule_device),
        "ribbon junction": device(models.ribbon_junction),
        "trimer": device(models.trimer_junction),
        "photodiode": device(models.photodiode),
        "square strip": device(models.strip_device, 4, 2, clean_ends=1),
        "zigzag strip": device(models.zigzag_device, 4, 2, clean_ends=1),
        "triangular strip": device(models.strip_device, 4, 2, lattice="triangular", clean_ends=1),
        "armchair ribbon": device(models.ribbon_device, models.armchair_lead(3), vacancy=4),
        "ring, sparse, one central block": device(models.ring_device, 10, 15, (4, 5)),
        "spins and k-points": models.spin_k_model,
        "ribbon from atoms": lambda: TBModel.from_atoms(*ribbon()),
        # the examples' and the benchmarks' devices, and devices as users describe them
        "molecule with overlap (demo)": lambda: models.tb_model(models.molecule_device()),
        "ribbon junction (demo)": lambda: models.tb_model(models.ribbon_junction()),
        "trimer (demo)": lambda: models.tb_model(models.trimer_junction()),
        "wire (demo)": lambda: models.tb_model(models.wire_device(models.ribbon_lead())),
        "strip as one central block (bench)": device(
            lambda: models.one_central_block(models.strip_device(40, 3, "square", sparse=True, clean_ends=1))),
        "ring (bench)": device(models.ring_device, 12, 23, (4, 5)),
        "molecule between wide leads (bench)": device(models.molecule_device, 20, 6, 2, True, 5),
        "strip in a magnetic field": device(models.periodic_device, "flux strip", models.strip_lead(4, flux=0.1), 2,
                                            clean_ends=1),
        "Rashba wire": device(models.rashba_wire),
        "Rashba wire as one central block": device(lambda: models.one_central_block(models.rashba_wire())),
        "zigzag ribbon with a vacancy from atoms": lambda: zigzag_rounded_length()[1](),
        "armchair ribbon with a vacancy from atoms": lambda: TBModel.from_atoms(*ribbon(cells=6, vacancy=True)),
    }


@pytest.mark.parametrize("name", list(own_devices()))
def test_the_package_own_devices_are_not_warned_of(name):
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        own_devices()[name]()


def test_equal_symmetric_or_hermitian_couplings_do_not_warn():
    # A coupling equal to its transpose or its adjoint gives both orientations alike.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        TBModel.from_device(models.molecule_device(n_layers=1))
        d = models.uniform_chain()
        TBModel.from_device(d)
        spin_k = models.spin_k_model(nspins=2, npk=2)
        assert spin_k.nspins == 2


# ---- geometries from atoms ---------------------------------------------------------------------

def ribbon(cells=5, half_length=False, drop=None, vacancy=False):
    """An armchair ribbon two dimers wide along z (period 4.26 Angstrom, atoms at 0, 0.71,
    2.13 and 2.84 within it): the first cell lead 0's layer, the last lead 1's, the rest
    the central region; with `half_length` the layer length is half the period, with
    `vacancy` an atom of the middle removed."""
    cell = graphene_nanoribbon(2, 1, type="armchair", saturated=False, vacuum=5.0)
    period = cell.cell[2, 2]
    atoms = cell.repeat((1, 1, cells))
    if vacancy:
        del atoms[len(atoms) // 2]
    n = len(cell)
    pl = [np.arange(n), np.arange(len(atoms) - n, len(atoms))]
    mol = np.arange(n, len(atoms) - n)
    if drop is not None:
        mol = mol[mol != drop]
    length = period / 2 if half_length else period
    return atoms, pl, [(10.0, 10.0, length)] * 2, mol


def test_a_perfect_ribbon_transmits_its_open_channels(in_tmp_path):
    import scipy.linalg as sla

    atoms, pl, cells, mol = ribbon()
    model = TBModel.from_atoms(atoms, pl, cells, mol)
    lead = model.leads[1]
    # As meant: a perfect ribbon's T is its number of open channels, the crossings of
    # its Bloch bands with E over one period of k, halved.
    k = np.linspace(-np.pi, np.pi, 2001)
    h00, h01, s00, s01 = lead.h00[0, 0], lead.h01[0, 0], lead.s00[0], lead.s01[0]
    bands = np.array([sla.eigh(h00 + h01 * np.exp(1j * q) + h01.T * np.exp(-1j * q),
                               s00 + s01 * np.exp(1j * q) + s01.T * np.exp(-1j * q), eigvals_only=True) for q in k])
    for e in (lead.fermi - 1.3, lead.fermi + 1.7):
        channels = sum(np.count_nonzero(np.diff(np.sign(b - e))) for b in bands.T) // 2
        assert channels >= 1
        assert transmission(model, e) == pytest.approx(channels, abs=1e-6)


@pytest.mark.parametrize("case, match", [
    (dict(half_length=True), r"lead 0's principal layer spans 2\.84 .* length 2\.13 .*atoms \[0, 1, 4, 5\] "
                             r"lie as far out as the next layer.s copies of atoms \[2, 3, 6, 7\]"),
    (dict(drop=13), r"atoms \[13\] are in neither pl_atoms nor mol_atoms"),
])
def test_geometries_that_are_not_what_was_meant_are_refused(case, match):
    atoms, pl, cells, mol = ribbon(**case)
    with pytest.raises(ValueError, match=match):
        TBModel.from_atoms(atoms, pl, cells, mol)
    # through the calculator's keywords as well
    tp = Transport(txt=None, pl_atoms=pl, pl_cells=cells, mol_atoms=mol)
    with pytest.raises(ValueError, match=match):
        atoms.calc = tp


def zigzag_ribbon(cells_per_layer, cells=6):
    """A zigzag ribbon of three chains along z (period 2.46 Angstrom; within the cut-off
    of carbon, 3.5, its third neighbours at 2.84) with one atom of the central region
    moved by 0.15 Angstrom, cut into principal layers of one or two cells."""
    cell = graphene_nanoribbon(3, 1, type="zigzag", saturated=False, vacuum=5.0)
    atoms = cell.repeat((1, 1, cells))
    atoms.positions[len(atoms) // 2, 2] += 0.15
    n = len(cell) * cells_per_layer
    return (atoms, [np.arange(n), np.arange(len(atoms) - n, len(atoms))],
            [(10.0, 10.0, cells_per_layer * cell.cell[2, 2])] * 2, np.arange(n, len(atoms) - n))


def test_a_ribbon_has_one_hamiltonian_whatever_its_layer_length(in_tmp_path):
    one, two = (TBModel.from_atoms(*zigzag_ribbon(c)) for c in (1, 2))
    # The same atoms in the same order: the same matrices, and the two-cell lead is the
    # one-cell lead taken two cells at a time (cells in the order of z: lead 0's outward
    # coupling runs from the second to the first).
    np.testing.assert_array_equal(one.h, two.h)
    np.testing.assert_array_equal(one.s, two.s)
    for i, (a, b) in enumerate(zip(one.leads, two.leads)):
        for x00, x01, y00 in ((a.h00[0, 0], a.h01[0, 0], b.h00[0, 0]), (a.s00[0], a.s01[0], b.s00[0])):
            up = x01 if i == 1 else x01.T
            np.testing.assert_allclose(y00, np.block([[x00, up], [up.T, x00]]), rtol=0, atol=1e-12)
    # As meant: one transmission, not 1 and 3 at 1.6 eV as when the cut-off followed the layer.
    energies = (-0.7, 0.9, 1.6)
    t1 = [transmission(one, e) for e in energies]
    np.testing.assert_allclose(t1, [transmission(two, e) for e in energies], rtol=0, atol=1e-10)
    assert min(abs(t - round(t)) for t in t1) > 1e-3  # the moved atom scatters


def au_chain(spacing, per_layer, n=12):
    """A gold chain of n atoms along z, `per_layer` of them in each lead's layer, the
    middle atom moved by 0.2 Angstrom."""
    z = spacing * np.arange(n)
    z[n // 2] += 0.2
    atoms = Atoms(f"Au{n}", positions=np.c_[np.zeros(n), np.zeros(n), z])
    return (atoms, [np.arange(per_layer), np.arange(n - per_layer, n)], [(10.0, 10.0, spacing * per_layer)] * 2,
            np.arange(per_layer, n - per_layer))


@pytest.mark.parametrize("spacing, times", [(2.4, 2), (1.5, 3)])
def test_a_layer_the_cut_off_reaches_past_is_refused_saying_what_holds_it(in_tmp_path, spacing, times):
    match = (rf"the cut-off 5 Angstrom of Au reaches beyond lead 0's principal layer of length {spacing:g} "
             rf"Angstrom \(pl_cells\[0\]\): atoms \[0\] .* \({2 * spacing:g} Angstrom apart\).*give lead 0 a "
             rf"principal layer {times} times as long \(length {times * spacing:g} in pl_cells\[0\] and the atoms "
             rf"of {times} such layers in pl_atoms\[0\]\), or lower 'cutoff' of Au in params to at most "
             rf"{2 * spacing:g} Angstrom")
    atoms, pl, cells, mol = au_chain(spacing, 1)
    with pytest.raises(ValueError, match=match):
        TBModel.from_atoms(atoms, pl, cells, mol)
    tp = Transport(txt=None, pl_atoms=pl, pl_cells=cells, mol_atoms=mol)
    with pytest.raises(ValueError, match=match):
        atoms.calc = tp
    # As the message says: a layer that long holds every coupling, and a longer one
    # gives the same device.
    a, b = (TBModel.from_atoms(*au_chain(spacing, k)) for k in (times, times + 1))
    np.testing.assert_array_equal(a.h, b.h)
    assert transmission(a, -1.0) == pytest.approx(transmission(b, -1.0), abs=1e-10)


# ---- messages that say what to do ------------------------------------------------------------------

def chain_model():
    return TBModel.from_device(models.impurity_chain())


@pytest.mark.parametrize("call, error, hint", [
    (lambda: quiet(chain_model(), kT=0.1), TypeError, r"'kT' \(did you mean 'kt'\?\)"),
    (lambda: quiet(chain_model(), bais=[0.1, -0.1]), TypeError, r"'bais' \(did you mean 'bias'\?\)"),
    (lambda: quiet(chain_model(), plot_eta=1e-6), TypeError,
     r"'plot_eta' is a setting of the contour.*contour=dict\(plot_eta=\.\.\.\)"),
    (lambda: quiet(chain_model(), plot_eat=1e-6), TypeError, r"did you mean contour=dict\(plot_eta=\.\.\.\)"),
    (lambda: quiet(chain_model(), lead_pairs=[[0, 1]]), TypeError, r"analysis_parameters=dict\(lead_pairs="),
    (lambda: quiet(chain_model(), kt=0), ValueError, r"kt must be a finite number > 0 \(eV; kt=0\.025"),
    (lambda: quiet(chain_model(), kt=-0.1), ValueError, r"kt must be a finite number > 0 \(eV; kt=0\.025"),
    (lambda: quiet(chain_model()).inspector, AttributeError, r"call tp\.initialize_analysis\(\) first"),
    (lambda: TBModel.from_atoms(*ribbon()[:2], 4.26, ribbon()[3]), ValueError,
     r"pl_cells must hold one entry per lead.*\[\(10, 10, 5\.0\)\] \* 2"),
    (lambda: TBModel.from_atoms(*ribbon()[:2], [4.26, 4.26], ribbon()[3]), ValueError,
     r"pl_cells\[0\] must be lead 0's principal-layer cell, three lengths"),
])
def test_error_texts_say_what_to_do(call, error, hint):
    with pytest.raises(error, match=hint):
        call()


# ---- energies and matrices as users pass them ------------------------------------------------

@pytest.fixture
def readme_tp(in_tmp_path):
    h, layout, leads = readme_device()
    tp = quiet(TBModel(h, np.eye(6), layout, leads), kt=0.025)
    tp.initialize_analysis()
    return tp


@pytest.mark.parametrize("energies, expected", [
    (0.4, [0.4]), (np.float64(0.4), [0.4]), (np.array(0.4), [0.4]), ([0.4, 0.9], [0.4, 0.9]),
    (np.array([0.4, 0.9]), [0.4, 0.9]), ((0.4 + 1e-9j,), [0.4]), ([], []),
])
def test_energies_as_a_number_a_list_or_a_1d_array(readme_tp, energies, expected):
    ins = readme_tp.inspector
    tc, dos = ins.collect_transmission_and_dos(readme_tp, energies)
    assert tc.shape == (1, 1, 1, len(expected)) and dos.shape == (1, 1, 6, len(expected))
    # As meant: the energies one by one.
    np.testing.assert_allclose(tc[0, 0, 0], [readme_transmission(e) for e in expected], rtol=0, atol=1e-7)
    assert ins.collect_all_dos(readme_tp, energies)[0].shape == dos.shape
    assert ins.cal_sstates(readme_tp, energies, 0, 0)[1].shape == (len(expected), 2, 2)


@pytest.mark.parametrize("call, hint", [
    (lambda ins, tp: ins.collect_transmission_and_dos(tp, np.array([[0.4, 0.9]])),
     r"collect_transmission_and_dos: energies must be a number, a list of numbers or a 1-D array \(eV\), got a "
     r"2-D array of shape \(1, 2\): pass one row of it, or all of its energies as energies.ravel\(\)"),
    (lambda ins, tp: ins.collect_all_dos(tp, [[0.4], [0.9]]),
     r"collect_all_dos: .*got an entry energies\[0\] that is list \[0.4\]: pass a flat list of energies"),
    (lambda ins, tp: ins.collect_transmission_and_dos(tp, "0.4"), r"a 1-D array \(eV\), got str '0.4'"),
    (lambda ins, tp: ins.cal_sstates(tp, np.ones((2, 2)), 0, 0), r"cal_sstates: energies must be a number"),
    (lambda ins, tp: ins.calculate_transmission(tp, 0, 0, np.array([0.4, 0.9])),
     r"calculate_transmission: energy must be one number \(eV, real or complex\), got a 1-D array of shape "
     r"\(2,\): call it once per energy, or walk a list of energies with collect_transmission_and_dos"),
    (lambda ins, tp: ins.calculate_dos(tp, 0, 0, [0.4]), r"calculate_dos: energy must be one number"),
    (lambda ins, tp: ins.get_left_channels(tp, np.array([0.4]), 0, 0),
     r"get_left_channels: energy must be one number .*: call it once per energy$"),
    (lambda ins, tp: tp.selfenergies[0](np.linspace(0, 1, 400)),
     r"lead self-energy: the energy must be a number, got an array of shape \(400,\): one energy"),
])
def test_energies_that_are_not_what_is_asked_for_say_what_to_pass(readme_tp, call, hint):
    with pytest.raises(TypeError, match=hint):
        call(readme_tp.inspector, readme_tp)


def test_sparse_matrices_are_taken_as_the_dense_arrays_they_stand_for(in_tmp_path):
    import scipy.sparse as sp

    h, layout, leads = readme_device()
    model = TBModel(sp.csr_matrix(h), sp.identity(6, format="csc"), layout,
                    [LeadModel(sp.csr_matrix(x.h00), sp.eye(2), sp.coo_matrix(x.h01), x.s01) for x in leads])
    assert model.dtype is float and isinstance(model.h, np.ndarray)
    np.testing.assert_array_equal(model.h[0, 0], h)
    assert transmission(model, 0.4) == pytest.approx(readme_transmission(0.4), abs=1e-12)
    # The strip devices kept sparse for their length, as they are.
    d = models.strip_device(3, 2, clean_ends=1, sparse=True)
    np.testing.assert_array_equal(TBModel.from_device(d).h[0, 0], d.h.toarray())
    with pytest.raises(ValueError, match=r"H: expected a numeric array, got dtype object: it holds sparse "
                                         r"matrices; pass each as its .toarray\(\)"):
        TBModel([sp.csr_matrix(h)], np.eye(6), layout, leads)


# ---- leads that do not fit the device --------------------------------------------------------

def rashba_leads(kind):
    """(given, meant) of the Rashba wire with one layer of each lead in the device, its
    leads listed in each other's place or both with h01 written inward."""
    d = models.one_central_block(models.rashba_wire())
    leads = {"swapped": d.leads[::-1],
             "inward": [models.Lead(x.h00, x.s00, x.h01.conj().T, x.s01.conj().T) for x in d.leads]}[kind]
    return (lambda: TBModel(d.h, d.s, d.ll_index, leads, spin_in_orbitals=True),
            lambda: TBModel.from_device(d))


def strip_one_column_in(sparse=False):
    """(given, meant) of a disordered strip 4 wide whose lead 0 device layer is chosen one
    column in: the real end column is left in the central region, beyond it (H and S
    dense, or `sparse`, kept as their nonzeros)."""
    strip = models.strip_device(4, 3, clean_ends=2, sparse=sparse)
    end, next_in = strip.ll_index[0][-1], strip.ll_index[0][-2]
    block = models.one_central_block(strip)
    central = np.setdiff1d(np.concatenate([block.ll_index[0][0], end]), next_in)
    return (lambda: TBModel(strip.h, strip.s, [[central, next_in], [central, block.ll_index[1][1]]], strip.leads),
            lambda: TBModel.from_device(block))


def zigzag_period(cells=6, per_layer=1, vacancy=False):
    """A zigzag ribbon of three chains along z (period 2.4595 Angstrom, rows of atoms at 0
    and 1.23 within it), perfect or with a vacancy in the middle: atoms, `per_layer` cells
    at each end as the leads' layers, the rest, the period."""
    cell = graphene_nanoribbon(3, 1, type="zigzag", saturated=False, vacuum=5.0)
    atoms = cell.repeat((1, 1, cells))
    if vacancy:
        del atoms[len(atoms) // 2]
    n = per_layer * len(cell)
    return (atoms, [np.arange(n), np.arange(len(atoms) - n, len(atoms))], np.arange(n, len(atoms) - n),
            cell.cell[2, 2])


def zigzag_missing_row():
    """(given, meant): the lead layers miss the row of atoms at 1.23 Angstrom."""
    atoms, pl, mol, period = zigzag_period()
    z = atoms.positions[:, 2]
    rows = [pl[0][z[pl[0]] < 1.0], pl[1][z[pl[1]] > z.max() - 1.0]]
    rest = np.setdiff1d(np.arange(len(atoms)), np.concatenate(rows))
    return (lambda: TBModel.from_atoms(atoms, rows, [(10, 10, period)] * 2, rest),
            lambda: TBModel.from_atoms(atoms, pl, [(10, 10, period)] * 2, mol))


def zigzag_rounded_length():
    """(given, meant): a ribbon with a vacancy, layers of two cells, their length 4.91902 as
    printed to six digits."""
    atoms, pl, mol, period = zigzag_period(8, 2, vacancy=True)
    return (lambda: TBModel.from_atoms(atoms, pl, [(10, 10, float(f"{2 * period:.6g}"))] * 2, mol),
            lambda: TBModel.from_atoms(atoms, pl, [(10, 10, 2 * period)] * 2, mol))


OUTWARD = (r"lead {i}: orbital\(s\) .* of the central region couple to lead {i}'s outermost device layer "
           r"\(ll_index\[{i}\]\[1\]\) as the lead's next layer outward would \(with the rows of h01\^H, not those of "
           r"h01\): the layer's orbitals are most likely listed in another order .* or the lead's h01 points inward")

MISFITS = {
    "Rashba leads in each other's place": (lambda: rashba_leads("swapped"), [OUTWARD.format(i=i) for i in (0, 1)],
                                           (-1.7, -0.4, 0.3), 2e-3),
    "Rashba leads' h01 inward": (lambda: rashba_leads("inward"), [OUTWARD.format(i=i) for i in (0, 1)],
                                 (-1.7, -0.4, 0.3), 2e-3),
    **{name: (lambda sparse=sparse: strip_one_column_in(sparse), [
        r"lead 0: orbital\(s\) \[0, 1, 2, 3\] of the central region couple to lead 0's outermost device layer "
        r"\(ll_index\[0\]\[1\]\) as the lead's next layer outward would, .* while orbital\(s\) \[8, 9, 10, 11\] "
        r"couple to it as the layer inward of it does: that layer is coupled to the device on both sides, so it "
        r"is not the lead's outermost"], (-0.8, 0.5, 1.9), 2e-3)
       for name, sparse in (("a layer one column in", False), ("a layer one column in, sparse", True))},
    "layers missing a row": (zigzag_missing_row, [
        r"from_atoms: atoms \[1, 2, 5\] lie within one period \(2\.4595121467478056 Angstrom\) of the layer's outer "
        r"end and repeat one period further in, but are not in pl_atoms\[0\] \(it holds 3 of the period's 6 atoms\)",
        r"from_atoms: atoms \[30, 33, 34\] .* not in pl_atoms\[1\]"], (-0.6, 0.3), 0.5),
    "a layer length rounded": (zigzag_rounded_length, [
        r"from_atoms: the structure repeats lead 0's principal layer every 2\.459512146\d* Angstrom along z: 2 "
        r"periods are 4\.919024293\d* Angstrom, not the 4\.91902 of pl_cells\[0\] \(4\.29e-06 Angstrom off\)",
        r"from_atoms: the structure repeats lead 1's principal layer every 2\.459512146"],
        (-0.6, 0.3), 1e-6),
}


@pytest.mark.parametrize("name", list(MISFITS))
def test_leads_that_do_not_fit_the_device_are_warned(in_tmp_path, name):
    makers, warned, energies, off = MISFITS[name]
    given, meant = makers()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = given()
    texts = [str(w.message) for w in caught]
    assert len(texts) == len(warned), texts
    for text, pattern in zip(texts, warned):
        assert re.match(pattern, text), text
        assert "the transmission that of another device" in text or "the transmission is that of another" in text
    # each points at the line that made the model, not into the package
    assert [w.filename for w in caught] == [__file__] * len(caught)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        right = meant()
    # What the warnings are about: T as given is that of another device.
    energies = [right.leads[0].fermi + e for e in energies]
    t_given = np.array([transmission(model, e) for e in energies])
    t_meant = np.array([transmission(right, e) for e in energies])
    assert np.abs(t_given - t_meant).max() > off, (t_given, t_meant)


# ---- messages that say what they took and what to do, their numbers taken as printed ---------

def number_after(text, words):
    """The number printed after `words` in `text`, as the user would type it."""
    return float(re.search(re.escape(words) + r" ([0-9.e+-]+)", text).group(1))


def test_a_cut_off_bound_is_accepted_as_printed(in_tmp_path):
    # A gold chain 1.8791 Angstrom apart, one atom per layer: the layer after next lies
    # 3.758246912 away, within the cut-off of 5; the bound printed (3.75825 to six digits)
    # must not be rounded up past it.
    atoms, pl, cells, mol = au_chain(1.879123456, 1)
    with pytest.raises(ValueError, match="lower 'cutoff' of Au in params to at most") as caught:
        TBModel.from_atoms(atoms, pl, cells, mol)
    bound = number_after(str(caught.value), "to at most")
    assert 0 < 2 * 1.879123456 - bound < 1e-5
    params = {**PARAMETERS, "Au": {**PARAMETERS["Au"], "cutoff": bound}}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = TBModel.from_atoms(atoms, pl, cells, mol, params)
    assert model.leads[0].h01.any()


def test_a_layer_length_is_accepted_as_printed(in_tmp_path):
    given, meant = zigzag_rounded_length()
    with pytest.warns(UserWarning, match="periods are 4.919024293") as caught:
        given()
    length = number_after(str(caught[0].message), "its length")
    atoms, pl, mol, period = zigzag_period(8, 2, vacancy=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        typed = TBModel.from_atoms(atoms, pl, [(10, 10, length)] * 2, mol)
    e = typed.leads[0].fermi + 0.3
    assert transmission(typed, e) == pytest.approx(transmission(meant(), e), abs=1e-9)


@pytest.mark.parametrize("case, match, then", [
    ("the whole structure's cell",
     r"from_atoms: lead 0's principal layer does not couple to its next layer outward, its copy 29\.514145760973\d* "
     r"Angstrom further out \(pl_cells\[0\]\): .* so the lead would conduct nothing; the structure repeats the layer "
     r"2\.459512146\d* Angstrom on: give pl_cells\[0\] the length of one period of the lead along z, 2\.459512146\d* "
     r"\(not the whole structure's cell\)", "along z,"),
    ("a cut-off equal to the layer length",
     r"from_atoms: lead 0's principal layer does not couple to its next layer outward, its copy 2\.4 Angstrom "
     r"further out .* the nearest atoms of the two lie 2\.4 Angstrom apart, not within the cut-off 2\.4 Angstrom of "
     r"Au \(a coupling vanishes at the cut-off itself\), so the lead would conduct nothing; raise 'cutoff' of Au in "
     r"params above 2\.4 Angstrom", None),
])
def test_a_lead_that_conducts_nothing_says_why(in_tmp_path, case, match, then):
    if case == "a cut-off equal to the layer length":
        atoms, pl, cells, mol = au_chain(2.4, 1)
        params = {**PARAMETERS, "Au": {**PARAMETERS["Au"], "cutoff": 2.4}}
    else:
        atoms, pl, mol, period = zigzag_period(12)
        cells, params = [(10, 10, atoms.cell[2, 2])] * 2, None
    with pytest.raises(ValueError, match=match) as caught:
        TBModel.from_atoms(atoms, pl, cells, mol, params)
    if then:
        length = number_after(str(caught.value), then)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            model = TBModel.from_atoms(atoms, pl, [(10, 10, length)] * 2, mol)
        assert transmission(model, model.leads[0].fermi + 0.3) == pytest.approx(1.0, abs=1e-9)


@pytest.mark.parametrize("call, error, match", [
    (lambda d: TBModel(d.h, None, d.ll_index, d.leads), ValueError,
     r"^S: got None; give the matrix \(np\.eye\(nb\) for an orthogonal basis\)$"),
    (lambda d: TBModel(d.h, d.s, d.ll_index, [LeadModel(x.h00, None, x.h01, x.s01) for x in d.leads]), ValueError,
     r"lead 0 s00: got None; give the matrix \(np\.eye\(m\) for an orthogonal basis\)"),
    (lambda d: TBModel(d.h + np.diag(np.r_[0.0, 0.5, np.zeros(len(d.h) - 2)]), d.s, d.ll_index, d.leads), ValueError,
     r"lead 0: the H block of the outermost device layer \(ll_index\[0\]\[1\] = \[0, 1\]\) differs from the lead's "
     r"on-site block h00 by 0\.5, most at orbital 1 of the device \(position 1 of the layer, on site: 0\.5 there, 0 "
     r"in h00\)\. The outermost device layer of a lead is one principal layer of it, the one the lead goes on from: "
     r"list there the orbitals of such a layer in the order of h00 and s00"),
    (lambda d: TBModel(d.h, d.s, [[d.ll_index[0][0], d.ll_index[0][1][::-1]], d.ll_index[1]], d.leads), ValueError,
     r"most at orbital 1 of the device \(position 0 of the layer, on site: 0 there, 0\.3 in h00\)\. Its diagonal holds the lead's "
     r"values in another order: its orbitals are most likely listed in another order than h00 and s00 hold them"),
    (lambda d: TBModel(np.stack([[d.h]] * 2), d.s, d.ll_index, [dict(h00=np.stack([[x.h00]] * 2), h01=np.stack(
        [[x.h01]] * 2), s00=x.s00, s01=x.s01) for x in d.leads], spin_in_orbitals=True), ValueError,
     r"spin_in_orbitals=True, but H holds 2 spins: a model whose orbitals carry the spin has one H"),
    (lambda d: TBModel(d.h, d.s, d.ll_index, d.leads, spin_in_orbitals="yes"), TypeError,
     r"spin_in_orbitals must be True or False, got 'yes'"),
])
def test_model_errors_say_what_was_taken_and_what_to_do(call, error, match):
    # A chain of two sites per layer, the outer site of each layer 0.3 eV up.
    h00, t = np.array([[0.0, -1.0], [-1.0, 0.3]]), np.array([[0.0, 0.0], [-1.0, 0.0]])
    leads = [models.Lead(h00[::-1, ::-1], np.eye(2), t.T, np.zeros((2, 2))), models.Lead(h00, np.eye(2), t, np.zeros((2, 2)))]
    d = models.build_device("two-site layers", np.zeros((1, 1)), None, leads, [np.array([[0.0, -1.0]]),
                                                                              np.array([[-1.0, 0.0]])])
    with pytest.raises(error, match=match):
        call(d)


def test_channels_of_a_device_of_one_lead_say_there_are_none(in_tmp_path):
    d = models.uniform_chain()
    model = TBModel(d.h[1:, 1:], d.s[1:, 1:], [[d.ll_index[1][0] - 1, d.ll_index[1][1] - 1]], d.leads[1:])
    tp = quiet(model)
    tp.initialize_analysis()
    with pytest.raises(IndexError, match=r"get_left_channels: the channels run from lead 0 into lead 1, but the "
                                         r"device has 1 lead: .* give the model a second lead"):
        tp.inspector.get_left_channels(tp, 0.3, 0, 0)


# ---- a plot path too coarse for the current ----------------------------------------------------

@pytest.mark.parametrize("points, window, warned", [(201, [-5.0, 5.0], True), (801, [-1.0, 1.0], False)])
def test_a_plot_path_too_coarse_for_the_current_says_so(in_tmp_path, points, window, warned):
    """Resonances 0.01 eV wide in a bias window of 0.5 V: on plot energies 0.05 eV apart the
    recorded current is 29 % low; on 0.0025 eV it is right, and nothing is said."""
    import io

    from ase.units import _e, _hplanck

    from kovra.transport.inspector import Transport_Plotter

    log = io.StringIO()
    model = TBModel.from_device(models.trimer_junction(coupling=0.15))
    tp = Transport(model, txt=log, kt=0.01, contour=dict(plot_eta=1e-6, plot_energy_range=window,
                                                         plot_energy_point_num=points))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tp.sweep([[0.25, -0.25]])
    said = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    # As meant: the Landauer integral of T on a fine grid of real energies, both spins.
    energies = np.linspace(-0.4, 0.4, 1601)
    tc, _ = tp.inspector.collect_transmission_and_dos(tp, energies)
    f = 1 / (1 + np.exp((energies - 0.25) / 0.01)) - 1 / (1 + np.exp((energies + 0.25) / 0.01))
    meant = 2e6 * _e ** 2 / _hplanck * np.trapezoid(tc[0, 0, 0] * f, energies)
    recorded = Transport_Plotter().iv(1)[1][0, 0]
    if warned:
        assert len(said) == 1 and re.match(
            r"calculate_current: the current of lead pair \[0, 1\] is estimated to be off by \d+ % \(T taken also "
            r"halfway (and a quarter of the way )?between the plot energies inside the bias window\): the plot path, 201 energies 0\.05 eV apart, "
            r"is too coarse .* contour=dict\(plot_energy_point_num=801\)", said[0]), said
        assert "warning: " + said[0] in log.getvalue()
        assert abs(recorded / meant - 1) > 0.1
    else:
        assert said == []
        assert recorded == pytest.approx(meant, rel=1e-3)


def metallic_strip():
    return models.periodic_device("strip", models.strip_lead(6), 3, disorder=0.0, clean_ends=1)


PLOT_PATH_CASES = {
    # smooth T and a Fermi window smooth on the spacing: a sum on every second energy
    # aliased the window (13 % said where the current is 0.15 % off)
    "metallic strip at 0.02 V": (metallic_strip, dict(bias=[0.01, -0.01], kt=0.025), False),
    "strip in a field at 0.1 V": (lambda: models.periodic_device("strip in a field", models.strip_lead(6, flux=0.1),
                                                                 3, disorder=0.5, clean_ends=1),
                                  dict(bias=[0.05, -0.05], kt=0.025), False),
    # a Fermi window about as wide as the spacing: the current 23 % off
    "metallic strip at 0.02 V, kT = 0.01 eV": (metallic_strip, dict(bias=[0.01, -0.01], kt=0.01), True),
    # a resonance narrower than the spacing in the window: the current 56 % off
    "Aharonov-Bohm ring at 0.05 V": (models.ab_ring, dict(bias=[0.025, -0.025], kt=0.025, lead_fermi=[-0.1, -0.1]),
                                     True),
    # T has a zero in the window: T's departures from the chords are large but cancel in
    # the sum (the current 0.1 % off); summed as absolute values they were said 10 %
    "flux plaquette at 0.1 V": (lambda: models.ab_ring(sites=4, flux=0.2, coupling=1.0),
                                dict(bias=[0.05, -0.05], kt=0.025), False),
    # T S-shaped between the plot energies, meeting the chords at the midpoints: the
    # current 10 % off, seen only at the quarter points
    "strongly coupled ring at 0.02 V": (lambda: models.ab_ring(flux=0.1, coupling=1.0),
                                        dict(bias=[0.01, -0.01], kt=0.025), True),
}


@pytest.mark.parametrize("route", ["recorded bias step", "collect_transmission_and_dos + calculate_current"])
@pytest.mark.parametrize("case", PLOT_PATH_CASES)
def test_the_plot_path_is_checked_wherever_the_current_is_integrated(in_tmp_path, case, route):
    make_device, settings, warned = PLOT_PATH_CASES[case]
    tp = Transport(TBModel.from_device(make_device()), txt=None, **settings)
    tp.initialize_analysis()
    ins = tp.inspector
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if route == "recorded bias step":
            tp.sweep([settings["bias"]])
        else:
            tc, _ = ins.collect_transmission_and_dos(tp)
            current = ins.calculate_current(tp, tc)[0].real
    said = [str(w.message) for w in caught if "plot_energy_point_num" in str(w.message)]
    assert len(said) == warned, said
    if route == "recorded bias step":
        return
    # The verdict is the right one: against the Landauer integral on a grid 32 times finer.
    mu, kt = [f + b for f, b in zip(tp.lead_fermi, tp.bias)], settings["kt"]
    energies = np.linspace(min(mu) - 0.3, max(mu) + 0.3, 32 * 12 + 1)
    t, _ = ins.collect_transmission_and_dos(tp, energies + 1j * tp.contour.plot_eta)
    window = 1 / (1 + np.exp((energies - max(mu)) / kt)) - 1 / (1 + np.exp((energies - min(mu)) / kt))
    meant = np.trapezoid(t[0, 0, 0] * window, energies)
    assert (abs(current / meant - 1) > 0.05) if warned else (abs(current / meant - 1) < 0.005)


# ---- a molecule side-coupled to a lead's end cell ---------------------------------------------

def test_a_side_coupled_molecule_is_not_called_wrong(in_tmp_path):
    """A level bonded to the outer site of lead 1's end cell only (the chain itself runs on
    through the inner one): the layer-order warning may not tell it from a layer listed in
    another order, but says that such a coupling by design is computed as given, and it is."""
    h, layout, leads = readme_device()
    h = h.copy()
    h[3, 5] = h[5, 3] = -0.3  # the molecule's second level to b of lead 1's layer instead of a
    h[3, 4] = h[4, 3] = 0.0
    with pytest.warns(UserWarning) as caught:
        model = TBModel(h, np.eye(6), layout, leads)
    text = str(caught[0].message)
    assert len(caught) == 1 and "A molecule bonded there by design (side-coupled to the lead's end cell) is " \
                                "computed as given, and nothing needs doing" in text
    assert "the transmission is that of another device" not in text
    # As given: a dense Caroli formula with the chains' closed-form self-energies on the
    # outermost sites.
    e = 0.4
    sigma = models.chain_self_energy(e + 0j, 0.0, -1.0)
    a = e * np.eye(6) - h.astype(complex)
    a[0, 0] -= sigma
    a[5, 5] -= sigma
    g = np.linalg.inv(a)
    assert transmission(model, e) == pytest.approx((2 * sigma.imag) ** 2 * abs(g[0, 5]) ** 2, abs=1e-12)


# ---- three leads -------------------------------------------------------------------------------

def test_every_pair_of_three_leads_as_the_readme_asks_for_them(in_tmp_path):
    import itertools

    d = models.three_lead_device()
    pairs = [list(p) for p in itertools.combinations(range(3), 2)]
    tp = quiet(TBModel.from_device(d), analysis_parameters=dict(lead_pairs=pairs))
    tp.initialize_analysis()
    assert tp.inspector.lead_pairs == pairs
    e = -0.3 + 0j
    tc, _ = tp.inspector.collect_transmission_and_dos(tp, [e])
    sigmas = models.calculator_sigmas(tp, e)
    np.testing.assert_allclose(tc[0, 0, :, 0], [models.caroli_transmission(d, e, sigmas, p) for p in pairs],
                               rtol=0, atol=1e-12)
    # By default the one pair [0, 1], whatever the number of leads.
    tp = quiet(TBModel.from_device(d))
    tp.initialize_analysis()
    assert tp.inspector.collect_transmission_and_dos(tp, [e])[0].shape[2] == 1


# ---- photon settings ---------------------------------------------------------------------------

def test_a_misspelt_photon_setting_is_refused():
    from ase.units import Hartree

    from kovra.transport import photo_lowest

    tp = quiet(models.tb_model(models.photodiode()), kt=0.025)
    tp.PV = "fc"
    # 'frequency' is the self-consistent calculator's one photon energy: taken over, the
    # lowest-order one would compute its 26 default photon energies instead of the two
    # asked for, so it is refused naming the setting it takes.
    tp.pvt_kwargs = dict(frequency=[0.55, 0.6], light_normalized_vector=(0, 0, 1))
    with pytest.raises(KeyError, match="'frequency' is a setting of the self-consistent photon calculator .*"
                                       "takes it as 'frequencies'"):
        photo_lowest.Vuzo(tp)
    tp.pvt_kwargs["frequencies"] = tp.pvt_kwargs.pop("frequency")
    np.testing.assert_allclose(photo_lowest.Vuzo(tp).frequencies * Hartree, [0.55, 0.6], rtol=1e-14)


# ---- the README's device on grids that meet the leads' band edges ------------------------------

@pytest.mark.parametrize("grid", [np.linspace(-3, 3, 601), np.linspace(-2, 2, 401), np.arange(-3, 3, 0.01),
                                  np.linspace(-2.5, 2.5, 501)], ids=["601", "401", "arange", "501"])
def test_readme_grids_through_the_band_edges(grid, tmp_path, monkeypatch):
    # Each grid meets +-2 eV, the chains' band edges (exactly, or 4e-14 off in arange's
    # rounding), and the walk goes through them. On the edge its mode is closed, with a
    # warning: T = 0 there, the value outside the band; everywhere the closed form.
    monkeypatch.chdir(tmp_path)
    h, layout, leads = readme_device()
    tp = quiet(TBModel(h, np.eye(6), layout, leads), kt=0.025)
    tp.initialize_analysis()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tc, dos = tp.inspector.collect_transmission_and_dos(tp, grid)
    on_edge = np.abs(np.abs(grid) - 2) < 1e-15
    assert on_edge.any() == any("band edge" in str(w.message) for w in caught)
    expected = [readme_transmission(e) if abs(e) < 2 else 0.0 for e in grid]
    np.testing.assert_allclose(tc[0, 0, 0], expected, rtol=0, atol=1e-12)
    assert np.all(tc[0, 0, 0][np.abs(grid) >= 2] == 0)
    assert np.all(np.isfinite(dos))
