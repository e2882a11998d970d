"""The isolated-molecule calculator of the transport model: its levels are those of the
molecule built by the model's two-centre rule, its states S-normalised rows, its
keywords those of a DFT calculator."""
import numpy as np
import pytest
import scipy.linalg
from ase import Atoms
from ase.units import Hartree

from kovra.dft.aseinterface import NOLV
from kovra.dft.mixer import Mixer
from kovra.dft.occupations import FermiDirac
from kovra.dft.poisson import PoissonSolver
from kovra.transport.tbmodel import PARAMETERS, two_centre


def molecule():
    # A bent, uneven Au-C-Au-H molecule: no symmetry that could hide a wrong matrix.
    return Atoms("AuCAuH", positions=[[0, 0, 0], [0.3, 0, 2.1], [0.1, 0.4, 4.6], [0.0, 0.2, 5.6]],
                 cell=[12, 12, 14])


@pytest.mark.parametrize("width", [None, 0.1])
def test_levels_and_states_are_the_two_centre_molecule(width):
    atoms = molecule()
    atoms.pbc = True
    kw = dict(gpts=(16, 16, 16), xc="LDA", basis="sz", kpts=(1, 1, 1), txt=None, nbands=None,
              mixer=Mixer(0.1, 5, weight=100.0), poissonsolver=PoissonSolver(nn=2))
    if width is not None:
        kw["occupations"] = FermiDirac(width)
    atoms.calc = NOLV(**kw)
    energy = atoms.get_potential_energy()
    wfs = atoms.calc.wfs
    symbols = atoms.get_chemical_symbols()
    H, S = two_centre(atoms.positions, atoms.positions, symbols, symbols, PARAMETERS)
    eps = scipy.linalg.eigh(H, S, eigvals_only=True)
    kpt = wfs.kpt_u[0]
    assert np.allclose(kpt.eps_n * Hartree, eps, atol=1e-12)
    assert np.allclose(wfs.S_qMM[0], S)
    C = kpt.C_nM                                    # states as rows
    assert np.allclose(C @ S @ C.T, np.eye(4), atol=1e-12)
    assert np.allclose(C @ H, (kpt.eps_n * Hartree)[:, None] * (C @ S), atol=1e-10)
    assert [s.nao for s in wfs.setups] == [1, 1, 1, 1] and wfs.setups.nao == 4
    electrons = sum(PARAMETERS[x]["valence"] for x in symbols)
    assert 2 * kpt.f_n.sum() == pytest.approx(electrons)
    assert energy == pytest.approx(2 * np.dot(kpt.f_n, eps))
    if width is None:
        assert np.allclose(kpt.f_n, [1, 1, 0, 0])


def test_nbands_keeps_the_lowest_states():
    atoms = molecule()
    atoms.calc = NOLV(nbands=3, txt=None)
    atoms.get_potential_energy()
    kpt = atoms.calc.wfs.kpt_u[0]
    assert kpt.C_nM.shape == (3, 4) and len(kpt.eps_n) == 3


@pytest.mark.parametrize("kw, error, match", [
    (dict(spinpol=True), TypeError, "spinpol"),
    (dict(guess_steps=30), TypeError, "guess_steps"),
    (dict(kpts=(2, 1, 1)), ValueError, "Gamma"),
    (dict(nbands=0), ValueError, "nbands"),
])
def test_refused_keywords(kw, error, match):
    with pytest.raises(error, match=match):
        NOLV(**kw)


def test_unknown_species_and_too_few_bands():
    atoms = Atoms("AuXe", positions=[[0, 0, 0], [0, 0, 2.5]], cell=[8, 8, 8])
    atoms.calc = NOLV(txt=None)
    with pytest.raises(ValueError, match="'Xe'"):
        atoms.get_potential_energy()
    atoms = molecule()
    atoms.calc = NOLV(nbands=1, txt=None)             # 4 electrons need 2 states
    with pytest.raises(ValueError, match="do not fit"):
        atoms.get_potential_energy()


def test_log_names_the_model(tmp_path):
    atoms = molecule()
    atoms.calc = NOLV(txt=str(tmp_path / "isolate_log.txt"))
    atoms.get_potential_energy()
    text = (tmp_path / "isolate_log.txt").read_text()
    assert "tight-binding model (not DFT)" in text and len(text.splitlines()) == 6


def test_the_transport_calculators_dft_keywords_build_it(tmp_path, monkeypatch):
    """The keyword set the analysis hands over: the calculator's nlv_kwargs, changed as
    the isolated-molecule run changes them."""
    from kovra.transport.calculator import Transport

    monkeypatch.chdir(tmp_path)
    tp = Transport(gpts=(32, 32, 96), xc="LDA", basis={"Au": "sz"}, kpts=(1, 1, 1), occupations=FermiDirac(0.1),
                   poissonsolver=PoissonSolver(nn=2, relax="GS"), txt="Au_lcao.txt",
                   mixer=Mixer(0.01, 5, weight=100.0), guess_steps=30, pl_atoms=[[0], [2]],
                   pl_cells=[(8, 8, 2.5)] * 2, pl_kpts=(1, 1, 15), alpha=0.3, analysis_mode=True,
                   analysis_data_list=["tc", "all_dos", "force"], edge_atoms=[[0, 0], [0, 2]], mol_atoms=[1])
    kw = tp.nlv_kwargs.copy()
    kw.update(nbands=None, mixer=Mixer(0.1, 5, weight=100.0), poissonsolver=PoissonSolver(nn=2),
              txt="isolate_" + kw["txt"])
    atoms = molecule()
    atoms.pbc = True
    atoms.calc = NOLV(**kw)
    atoms.get_potential_energy()
    assert (tmp_path / "isolate_Au_lcao.txt").exists()
    assert atoms.calc.wfs.kpt_u[0].C_nM.shape == (4, 4)
