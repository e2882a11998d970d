"""kovra.transport.inspector and the isolated molecule: its levels from a calculation of
its own (keyword plumbing with recording doubles of the DFT layer's classes, numbers from
the model's isolated-molecule calculator against scipy's generalised eigensolver), and
the transmission of the scattering states projected on its orbitals (states that are
molecular orbitals on the equal atoms, column sums against the transmission).
"""
import types

import numpy as np
import pytest
import scipy.linalg
from ase import Atoms
from ase.units import Hartree

from kovra.transport import inspector
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.tbmodel import PARAMETERS, TBModel, two_centre

# ASE's own deprecation notice for set_calculator, which the analysis calls.
pytestmark = [pytest.mark.filterwarnings("ignore:Please use atoms.calc:FutureWarning"),
              pytest.mark.usefixtures("in_tmp_path")]  # set-up writes analysis_data/ and the molecule's log


def gold_chain():
    """Six gold atoms 2.88 Angstrom apart, two per lead layer, two in the molecule."""
    a = 2.88
    atoms = Atoms("Au6", positions=[[4, 4, a / 2 + a * i] for i in range(6)], cell=[8, 8, 6 * a])
    return TBModel.from_atoms(atoms, [[0, 1], [4, 5]], [(8, 8, 2 * a)] * 2, [2, 3])


def molecule(symbols="AuCAu"):
    """A bent three-atom molecule in a box."""
    pos = [[4.0, 4.0, 3.0], [4.0, 5.1, 4.3], [4.0, 4.2, 5.9]]
    return Atoms(symbols, positions=pos[:len(symbols)], cell=[8.0, 9.0, 9.0])


def model_levels(atoms):
    """The molecule by the model's two-centre rule: H C = S C eps (eV)."""
    r, sym = atoms.positions, atoms.get_chemical_symbols()
    h, s = two_centre(r, r, sym, sym, PARAMETERS)
    eps, c = scipy.linalg.eigh(h, s)
    return h, s, eps, c


def test_binding_order_of_the_molecule_and_grid_methods():
    order = [n for n in vars(Transport_Inspector) if not n.startswith("__")]
    ours = ["calculate_charge_distribution", "calculate_isolate_molecular_levels", "calculate_project_transmission",
            "calculate_realspace_wave_functions", "calculate_realspace_dos", "calculate_current"]
    assert [n for n in order if n in ours] == ours


# ----------------------------------------------------------------------------- recording doubles

class Made:
    """Base of the recording doubles: every construction is kept with its arguments."""
    made = None

    def __init__(self, *args, **kw):
        self.args, self.kw = args, kw
        type(self).made.append(self)


class Mixer(Made):
    made = []


class MixerDif(Made):
    made = []


class PoissonSolver(Made):
    made = []


class NOLV(Made):
    """A molecule calculation whose states are the model's, rows scaled by 2, 3, ... (not
    normalised), nstates of them (all by default)."""
    made = []
    nstates = None

    def get_potential_energy(self, atoms):
        h, s, eps, c = model_levels(atoms)
        n = self.nstates or len(eps)
        kpt = types.SimpleNamespace(C_nM=(c[:, :n] * np.arange(2, n + 2)).T.copy(), eps_n=eps[:n] / Hartree)
        setups = [types.SimpleNamespace(nao=1) for _ in atoms]
        self.wfs = types.SimpleNamespace(setups=setups, kpt_u=[kpt], S_qMM=[s])
        self.levels = (eps, c)
        return 0.0


@pytest.fixture
def doubles(monkeypatch):
    for cls in (Mixer, MixerDif, PoissonSolver, NOLV):
        monkeypatch.setattr(cls, "made", [])
        monkeypatch.setattr(inspector, cls.__name__, cls)
    monkeypatch.setattr(NOLV, "nstates", None)
    return types.SimpleNamespace(Mixer=Mixer, MixerDif=MixerDif, PoissonSolver=PoissonSolver, NOLV=NOLV)


def bare_inspector(atoms, project=(1, 0)):
    """An analysis object with only what the molecule method reads."""
    ins = Transport_Inspector.__new__(Transport_Inspector)
    ins.isolate_atoms = atoms
    ins.project_atoms_in_molecule = list(project)
    return ins


def fake_tp(kwargs, spinpol=False, natoms=3):
    return types.SimpleNamespace(nlv_kwargs=kwargs, spinpol=spinpol, atoms=[None] * natoms)


class KeyedByAtom(dict):
    pass


OCCUPATIONS = object()
OLD_MIXER = object()
OLD_SOLVER = object()

KEYWORD_CASES = {
    # id: (keywords, spinpol, expected "txt" (None: absent), expected mixer class (None: absent))
    "file name, mixer, spin-paired": ({"basis": "sz", "txt": "f.txt", "mixer": OLD_MIXER,
                                       "occupations": OCCUPATIONS}, False, "isolate_f.txt", Mixer),
    "standard output, mixer, spin-polarised": ({"basis": "dzp", "txt": "-", "mixer": OLD_MIXER,
                                                "poissonsolver": OLD_SOLVER, "nbands": 7},
                                               True, "-", MixerDif),
    "neither txt nor mixer, element basis": ({"basis": {"Au": "sz", "C": "dzp"}}, True, None, None),
    "dict subclass with one entry per atom": ({"basis": KeyedByAtom({0: "sz", 1: "sz", 2: "sz"}),
                                               "mixer": OLD_MIXER}, 1, None, MixerDif),
}


@pytest.mark.parametrize("case", list(KEYWORD_CASES))
def test_molecule_keywords(case, doubles):
    kwargs, spinpol, txt, mixer = KEYWORD_CASES[case]
    before = dict(kwargs)
    tp = fake_tp(kwargs, spinpol)
    atoms = molecule()
    ins = bare_inspector(atoms)
    assert ins.calculate_isolate_molecular_levels(tp) is None

    (calc,) = doubles.NOLV.made
    kw = calc.kw
    assert calc.args == ()
    assert tp.nlv_kwargs is kwargs and kwargs == before
    assert all(kwargs[k] is before[k] for k in before)  # the same value objects, unchanged
    assert set(kw) == set(before) | {"nbands", "poissonsolver"}
    assert kw["nbands"] is None
    (solver,) = doubles.PoissonSolver.made
    assert kw["poissonsolver"] is solver and solver.args == () and solver.kw == {"nn": 2}
    made = doubles.Mixer.made + doubles.MixerDif.made
    if mixer is None:
        assert "mixer" not in kw and made == []
    else:
        (m,) = made
        assert type(m) is mixer and kw["mixer"] is m
        assert m.args == (0.1, 5) and type(m.args[0]) is float and type(m.args[1]) is int
        assert m.kw == {"weight": 100.0} and type(m.kw["weight"]) is float
    if txt is None:
        assert "txt" not in kw
    else:
        assert kw["txt"] == txt
    for key in set(before) - {"nbands", "poissonsolver", "mixer", "txt"}:
        assert kw[key] is before[key]

    # the caller's atoms: periodic, with the calculator attached
    assert atoms.pbc.all() and atoms.calc is calc
    wfs = calc.wfs
    assert ins.isolate_eigen_values is wfs.kpt_u[0].eps_n
    assert ins.isolate_s_mm is wfs.S_qMM[0]
    np.testing.assert_array_equal(ins.project_basis_in_molecule, [1, 0])


@pytest.mark.parametrize("kwargs, error, message", [
    ({"basis": {0: "sz", 1: "sz", 2: "dzp"}, "txt": "f.txt"}, Warning,
     "the dict basis is not surpported in isolate atoms"),
    ({"txt": "f.txt"}, KeyError, "basis"),
    ({"basis": "sz", "txt": open}, TypeError, "str"),
], ids=["dict basis per atom", "no basis", "txt not a string"])
def test_molecule_keywords_refused_before_any_calculation(kwargs, error, message, doubles):
    atoms = molecule()
    ins = bare_inspector(atoms)
    with pytest.raises(error) as info:
        ins.calculate_isolate_molecular_levels(fake_tp(kwargs))
    assert message in str(info.value)
    if error is Warning:
        assert type(info.value) is Warning and info.value.args == (message,)
    assert doubles.NOLV.made == [] and atoms.calc is None
    assert atoms.pbc.all()
    assert not any(hasattr(ins, a) for a in ("isolate_eigen_values", "isolate_eigen_vectors", "isolate_s_mm",
                                             "project_basis_in_molecule"))


@pytest.mark.parametrize("nstates", [None, 2], ids=["all states", "fewer states than basis functions"])
def test_stored_orbitals_are_rows_normalised_in_the_overlap(nstates, doubles, monkeypatch):
    """Regression for normalising a square C_nM column by column: the states are rows,
    and each comes back normalised in S (here: the model's states, unscaled), also when
    there are fewer states than basis functions."""
    monkeypatch.setattr(doubles.NOLV, "nstates", nstates)
    atoms = molecule()
    ins = bare_inspector(atoms)
    ins.calculate_isolate_molecular_levels(fake_tp({"basis": "sz"}))
    eps, c = atoms.calc.levels
    n = nstates or len(eps)
    C, S = ins.isolate_eigen_vectors, ins.isolate_s_mm
    assert C.shape == (n, 3)
    np.testing.assert_allclose(C, c[:, :n].T, atol=1e-12)
    np.testing.assert_allclose(C.conj() @ S @ C.T, np.eye(n), atol=1e-12)


def test_molecule_levels_of_the_model_calculator(tmp_path):
    """The whole road through set-up with the model's isolated-molecule calculator: the
    stored levels are the molecule's generalised eigenvalues (Hartree), each stored row a
    state normalised in the stored overlap, and the log goes to isolate_<name>."""
    mol = molecule("AuAuC")
    params = {"isolate_atoms": mol, "project_equal_atoms": [[1, 0], [2, 0]]}
    tp = Transport(gold_chain(), txt="run.txt", analysis_parameters=params)
    before = dict(tp.nlv_kwargs)
    ins = Transport_Inspector(tp)
    assert tp.nlv_kwargs == before
    assert (tmp_path / "isolate_run.txt").exists()
    h, s, eps, _ = model_levels(mol)
    np.testing.assert_allclose(ins.isolate_eigen_values, eps / Hartree, rtol=1e-12, atol=1e-14)
    C = ins.isolate_eigen_vectors
    np.testing.assert_allclose(ins.isolate_s_mm, s, atol=1e-14)
    np.testing.assert_allclose(h @ C.T, s @ C.T * eps, atol=1e-10)
    np.testing.assert_allclose(C.conj() @ s @ C.T, np.eye(3), atol=1e-12)
    np.testing.assert_array_equal(ins.project_basis_in_molecule, [2, 0])
    np.testing.assert_array_equal(ins.project_basis_in_device, [1, 0])
    assert mol.pbc.all() and mol.calc.wfs.S_qMM[0] is ins.isolate_s_mm

    # the default projection sets: no atoms, an empty index array, levels all the same
    tp.analysis_parameters = {"isolate_atoms": molecule("AuAuC")}
    ins.initialize(tp)
    assert ins.project_basis_in_molecule.size == 0 and ins.project_basis_in_molecule.dtype.kind == "i"
    np.testing.assert_allclose(ins.isolate_eigen_values, eps / Hartree, rtol=1e-12, atol=1e-14)


# ----------------------------------------------------------------------------- projected transmission

def random_orbitals(rng, nstates, nbasis):
    """A random overlap and nstates of its S-orthonormal states as rows (complex)."""
    x = rng.normal(size=(nbasis, nbasis))
    S = x @ x.T / nbasis + np.eye(nbasis)
    eps, c = scipy.linalg.eigh(np.diag(rng.normal(size=nbasis)) + 0.3 * x, S)
    phases = np.exp(2j * np.pi * rng.random(nbasis))
    return (c * phases).T[:nstates].copy(), S


class Scattering:
    """central_scattering_states of the analysis object replaced: hands out fixed arrays and
    keeps the arguments of every call."""

    def __init__(self, t, vc):
        self.t, self.vc = t, vc
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return self.t, self.vc, None, None


def projection_inspector(C, S, ind1, ind2, t, vc):
    ins = Transport_Inspector.__new__(Transport_Inspector)
    ins.isolate_eigen_vectors, ins.isolate_s_mm = C, S
    ins.project_basis_in_molecule, ins.project_basis_in_device = np.asarray(ind1), np.asarray(ind2)
    ins.central_scattering_states = Scattering(t, vc)
    return ins


@pytest.mark.parametrize("nstates", [3, 2], ids=["all states", "fewer states than basis functions"])
def test_projection_of_a_molecular_orbital_falls_on_that_orbital(nstates):
    """Incoming states that are, on the equal atoms, molecular orbitals x (up to a factor):
    all their transmission goes to row x; with states as rows, conj(C) S_mol C^T = 1 is what
    makes that so (the shape case: fewer states than basis functions)."""
    rng = np.random.default_rng(11)
    C, S = random_orbitals(rng, nstates, 3)
    nc = 5                                   # basis functions of the device's central region
    ind2 = np.array([4, 0, 2])               # where the molecule's basis functions sit in it
    vc = []
    for picks in ([0, 1], [nstates - 1]):    # lead 0: orbitals 0 and 1; lead 1: the last one
        v = rng.normal(size=(nc, len(picks))) + 1j * rng.normal(size=(nc, len(picks)))
        v[ind2] = (C[picks] * (1.5 - 0.5j)).T
        vc.append(v)
    t = [[rng.normal(size=(2, len(p))) + 1j * rng.normal(size=(2, len(p))) for p in ([0, 1], [0])]
         for _ in range(2)]
    ins = projection_inspector(C, S, [0, 1, 2], ind2, t, vc)
    tp = types.SimpleNamespace(lead_num=2)
    P = ins.calculate_project_transmission(tp, 1, 0, 0.25 + 1e-6j)
    assert ins.central_scattering_states.calls == [(tp, 0.25 + 1e-6j, 1, 0)]  # once, energy first
    assert P.dtype == object and P.shape == (2, 2)            # lead 1 has one incoming mode
    for i in range(2):
        for j, picks in enumerate(([0, 1], [nstates - 1])):
            T = (np.abs(t[i][j]) ** 2).sum(axis=0)
            expected = np.zeros((nstates, len(picks)))
            expected[picks, np.arange(len(picks))] = T
            assert P[i][j].shape == (nstates, len(picks))
            np.testing.assert_allclose(P[i][j], expected, atol=1e-12)


def test_projected_columns_sum_to_the_transmission_of_their_state():
    rng = np.random.default_rng(5)
    C, S = random_orbitals(rng, 4, 4)
    vc = [rng.normal(size=(6, 2)) + 1j * rng.normal(size=(6, 2)) for _ in range(2)]
    t = [[rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2)) for _ in range(2)] for _ in range(2)]
    ins = projection_inspector(C, S, [3, 1, 0], [0, 5, 2], t, vc)
    P = ins.calculate_project_transmission(types.SimpleNamespace(lead_num=2), 0, 0, 0.1)
    assert P.shape == (2, 2, 4, 2) and P.dtype == np.complex128
    assert np.abs(P.imag).max() < 1e-14 and P.real.min() >= 0
    for i in range(2):
        for j in range(2):
            np.testing.assert_allclose(P[i, j].sum(axis=0), (np.abs(t[i][j]) ** 2).sum(axis=0), rtol=1e-12)


def test_lead_without_outgoing_modes_and_states_without_weight():
    """Lead 1 has no outgoing mode (T0 entries of length R), lead 0 no incoming one (K x 0
    entries), and an incoming state of lead 1 has no weight on the equal atoms (NaN with
    numpy's runtime warning, no exception)."""
    rng = np.random.default_rng(2)
    C, S = random_orbitals(rng, 3, 3)
    v1 = rng.normal(size=(4, 2)) + 0j
    v1[[1, 2, 3], 1] = 0.0                                   # state 1 of lead 1: zero on the equal atoms
    vc = [np.zeros((4, 0), complex), v1]
    t = [[np.zeros((2, 0)), rng.normal(size=(2, 2)) + 0j],
         [np.zeros((0, 0)), np.zeros((0, 2))]]
    ins = projection_inspector(C, S, [0, 1, 2], [1, 2, 3], t, vc)
    with pytest.warns(RuntimeWarning, match="invalid value"):
        P = ins.calculate_project_transmission(types.SimpleNamespace(lead_num=2), 0, 0, 0.1)
    assert P.dtype == object and P.shape == (2, 2)
    assert P[0][0].shape == (3, 0)
    assert np.isnan(P[0][1][:, 1]).all() and np.isfinite(P[0][1][:, 0]).all()
    np.testing.assert_allclose(P[0][1][:, 0].sum(), (np.abs(t[0][1][:, 0]) ** 2).sum(), rtol=1e-12)
    for j in range(2):
        assert P[1][j].dtype == np.float64 and P[1][j].shape == (3,) and not P[1][j].any()


@pytest.mark.parametrize("change, error", [
    (dict(ind2=[1, 2]), ValueError),                          # index sets of different lengths
    (dict(ind1=[0, 1, 3]), IndexError),                       # outside the molecule's basis
    (dict(S=np.eye(4)), ValueError),                          # orbitals that do not fit the overlap
], ids=["lengths", "index", "overlap"])
def test_projection_refuses_sets_that_do_not_fit(change, error):
    rng = np.random.default_rng(1)
    C, S = random_orbitals(rng, 3, 3)
    args = dict(C=C, S=S, ind1=[0, 1, 2], ind2=[1, 2, 3])
    args.update(change)
    vc = [rng.normal(size=(4, 1))] * 2
    t = [[np.ones((1, 1))] * 2] * 2
    ins = projection_inspector(args["C"], args["S"], args["ind1"], args["ind2"], t, vc)
    with pytest.raises(error):
        ins.calculate_project_transmission(types.SimpleNamespace(lead_num=2), 0, 0, 0.1)


def test_projection_needs_the_molecule():
    ins = Transport_Inspector.__new__(Transport_Inspector)
    with pytest.raises(AttributeError, match="isolate_eigen_vectors"):
        ins.calculate_project_transmission(types.SimpleNamespace(lead_num=2), 0, 0, 0.1)


def weakly_coupled_dimer(gap=3.6):
    """A C2 molecule between two gold chains, gap Angstrom from each (hopping ~0.1 eV):
    atoms 0, 1 and 4, 5 are the leads' layers, 2, 3 the molecule; the molecule alone in
    a box of its own."""
    a, cc = 2.88, 1.42
    z = [0.0, a, a + gap, a + gap + cc, a + 2 * gap + cc, 2 * a + 2 * gap + cc]
    atoms = Atoms("Au2C2Au2", positions=[[4, 4, x] for x in z])
    model = TBModel.from_atoms(atoms, [[0, 1], [4, 5]], [(8, 8, 2 * a)] * 2, [2, 3])
    alone = Atoms("C2", positions=atoms.positions[2:4], cell=[8, 8, 12])
    return model, alone


def test_projected_transmission_of_the_scattering_states():
    """The scattering solve of a molecule weakly coupled between two chains: every column
    sums to its state's transmission, and at the antibonding level's resonance the
    transmitted state lies on that level."""
    model, alone = weakly_coupled_dimer()
    params = {"isolate_atoms": alone, "project_equal_atoms": [[0, 1], [0, 1]]}
    tp = Transport(model, txt=None, analysis_parameters=params)
    ins = Transport_Inspector(tp)
    levels = ins.isolate_eigen_values * Hartree
    antibonding = int(np.argmax(levels))
    # the resonance near the level (shifted a little by the coupling): largest transmission
    energies = levels[antibonding] + np.linspace(-0.3, 0.3, 121)
    T = [ins.calculate_transmission(tp, 0, 0, e + 1e-9j)[0] for e in energies]
    e_res = energies[int(np.argmax(T))]
    assert max(T) > 0.9
    for e in (e_res, e_res - 0.2, levels[antibonding] + 0.5):
        P = ins.calculate_project_transmission(tp, 0, 0, e)
        t, vc, _, _ = ins.central_scattering_states(tp, e, 0, 0)
        for i in range(2):
            for j in range(2):
                np.testing.assert_allclose(np.asarray(P[i][j]).sum(axis=0).real,
                                           (np.abs(t[i][j]) ** 2).sum(axis=0), rtol=1e-10, atol=1e-12)
    P = ins.calculate_project_transmission(tp, 0, 0, e_res)
    transmitted = np.asarray(P[1][0])[:, 0].real
    assert transmitted[antibonding] / transmitted.sum() > 0.9
