"""Making the model calculator: from the keywords of a DFT run (atoms, parameter tables),
its analysis object, and the input it refuses, each naming what is wrong.
"""
import numpy as np
import pytest
import scipy.linalg as sla
from ase.units import Hartree

import models
from calculator_cases import chain_atoms
from kovra.dft.mixer import Mixer
from kovra.dft.poisson import PoissonSolver
from kovra.transport import tbmodel
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import PARAMETERS, LeadModel, TBModel

make = models.transport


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


# ----------------------------------------------------------------------------- a model changed after its checks

def model_arrays(model):
    """Every array a model holds for the calculator: H, S, the leads' blocks, the layout."""
    arrays = {"h": model.h, "s": model.s}
    for i, lead in enumerate(model.leads):
        arrays.update({f"lead {i} {x}": getattr(lead, x) for x in ("h00", "h01", "s00", "s01")})
    for i, layers in enumerate(model.ll_index):
        arrays.update({f"ll_index[{i}][{j}]": idx for j, idx in enumerate(layers)})
    return arrays


@pytest.mark.parametrize("how", ["made", "unpickled"])
def test_a_models_arrays_are_read_only(how):
    import pickle

    model = TBModel.from_device(models.molecule_device(n_layers=2))
    if how == "unpickled":
        model = pickle.loads(pickle.dumps(model, 2))
    for name, a in model_arrays(model).items():
        with pytest.raises(ValueError, match="read-only"):
            a[...] = 0
        if how == "made":  # views of read-only arrays the model owns: no flag to set back
            with pytest.raises(ValueError, match="WRITEABLE"):
                a.flags.writeable = True


def _reverse_last_layer(model, i):
    model.ll_index[i][-1] = model.ll_index[i][-1][::-1].copy()


# (change to a model after its constructor checked it, error, message as the constructor's)
CHANGED_MODELS = {
    "lead block replaced": (lambda m: setattr(m.leads[0], "h00", m.leads[0].h00 + 0.1), ValueError,
                            r"lead 0: the H block of the outermost device layer .* differs from the lead's on-site"),
    "lead coupling transposed": (lambda m: setattr(m.leads[0], "h01", np.swapaxes(m.leads[0].h01, -1, -2).copy()),
                                 ValueError, "lead 0: .* looks transposed"),
    "lead coupling removed": (lambda m: (setattr(m.leads[1], "h01", 0 * m.leads[1].h01),
                                         setattr(m.leads[1], "s01", 0 * m.leads[1].s01)), ValueError,
                              "lead 1 is not connected to its next layer"),
    "lead Fermi level complex": (lambda m: setattr(m.leads[1], "fermi", 0.1 + 0.2j), TypeError,
                                 r"^lead 1: its Fermi level \(fermi\) must be a real number"),
    "layer listed in another order": (lambda m: _reverse_last_layer(m, 1), ValueError,
                                      r"lead 1: the H block of the outermost device layer \(ll_index\[1\]\[2\]"),
    "lead dropped": (lambda m: m.leads.pop(), ValueError, "1 leads but a layout of 2 leads"),
    "central region resized alone": (lambda m: m.ll_index[0].__setitem__(0, m.ll_index[0][0][:-1]), ValueError,
                                     r"ll_index\[1\]\[0\] differs from the central region of lead 0"),
}


@pytest.mark.parametrize("case", CHANGED_MODELS)
def test_set_model_checks_a_model_changed_since_its_constructor(case, monkeypatch):
    change, error, match = CHANGED_MODELS[case]
    device = models.molecule_device(n_layers=2)
    model = TBModel.from_device(device)
    tp = make(model)
    change(model)
    with pytest.raises(error, match=match) as refused:
        tp.set_model(model)
    # the constructor's own message for the same parts
    with pytest.raises(error) as made:
        TBModel(model.h, model.s, model.ll_index, model.leads)
    assert str(refused.value) == str(made.value)


def test_set_model_takes_a_model_changed_within_the_checks_as_made_anew(monkeypatch):
    device = models.molecule_device(n_layers=2)
    model = TBModel.from_device(device)
    checks = []
    monkeypatch.setattr(tbmodel, "check_lead_layers", lambda m, run=tbmodel.check_lead_layers: (checks.append(m),
                                                                                               run(m)))
    tp = make(model)
    tp.set_model(model)
    assert checks == []  # unchanged since its constructor checked it
    model.leads[0].fermi = model.leads[1].fermi = 0.2
    model.leads[1].h00 = np.array(model.leads[1].h00)  # equal, and writeable
    tp.set_model(model)
    assert len(checks) == 1 and tp.lead_fermi == [0.2, 0.2]
    assert not model.leads[1].h00.flags.writeable
    tp.set_model(model)
    assert len(checks) == 1


@pytest.mark.parametrize("table, species, fault", [
    (lambda: {"Na": {k: v for k, v in PARAMETERS["Na"].items() if k != "valence"}}, "Na",
     r"the entry of species 'Na' in params lacks 'valence': each species needs onsite, hopping, overlap, r0, "
     r"decay, cutoff, valence"),
    (lambda: {"Na": {k: v for k, v in PARAMETERS["Na"].items() if k not in ("r0", "cutoff")}}, "Na",
     r"the entry of species 'Na' in params lacks 'r0', 'cutoff'"),
    (lambda: {"Na": [-2.0, -1.0]}, "Na", r"the entry of species 'Na' in params lacks 'onsite', .*got \[-2\.0, -1\.0\]"),
    (lambda: {"C": PARAMETERS["C"]}, "Na", r"no tight-binding parameters for species 'Na' in params"),
])
def test_a_parameter_table_without_a_key_is_named(table, species, fault):
    atoms, pl, cells, mol = chain_atoms(sym=species)
    with pytest.raises(ValueError, match=f"^from_atoms: {fault}"):
        TBModel.from_atoms(atoms, pl, cells, mol, table())


# ----------------------------------------------------------------------------- copies

def test_a_deep_copy_computes_nothing_and_then_what_the_original_does(in_tmp_path):
    """copy.deepcopy of a fresh calculator used to integrate the density matrix of the
    original while copying it, and failed half-way ("dictionary changed size")."""
    import copy

    tp = make(models.impurity_chain(delta=0.5))
    before = set(tp.__dict__)
    clone = copy.deepcopy(tp)
    assert set(tp.__dict__) == before
    assert clone.hsd is not tp.hsd and clone.hsd.__dict__["_calculator"]() is clone
    clone.contour.plot_eta = 1e-2  # the copy's setting (it was written into the original's)
    assert tp.contour.plot_eta == 1e-4 and clone.contour.plot_eta == 1e-2
    clone.contour.plot_eta = 1e-4
    tp.set_bias([0.2, -0.2])
    clone.set_bias([0.2, -0.2])
    for s, k in [(0, 0)]:
        np.testing.assert_allclose(clone.hsd.D[s][k].recover(), tp.hsd.D[s][k].recover(), atol=1e-12)
    alone = copy.deepcopy(tp.hsd)  # a container alone: a plain one, with the density as it is
    np.testing.assert_array_equal(alone.D[0][0].recover(), tp.hsd.D[0][0].recover())
