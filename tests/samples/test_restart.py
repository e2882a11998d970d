"""The sodium-chain sample run: importing kovra.samples.restart runs it.

One import in a fresh directory, with a recording subclass of the calculator in place of
kovra.transport.calculator.Transport, serves the checks of what the module passes on and
of what the run leaves on disk.
"""
import importlib
import os
import sys
import types
import warnings

import numpy as np
import pytest
from ase.units import Hartree

import kovra.transport.calculator as calculator_module
from kovra.dft.mixer import Mixer
from kovra.dft.occupations import FermiDirac
from kovra.dft.poisson import PoissonSolver

NAME = "kovra.samples.restart"
KEYWORDS = ["gpts", "xc", "basis", "kpts", "occupations", "poissonsolver", "txt", "mixer", "guess_steps",
            "pl_atoms", "pl_cells", "pl_kpts", "alpha", "analysis_mode", "analysis_data_list", "edge_atoms",
            "mol_atoms"]


def recording(base, calls):
    """A subclass of `base` that appends every call the sample makes on it to `calls`."""

    class Recording(base):
        def __init__(self, *args, **kwargs):
            calls.append(("Transport", args, dict(kwargs)))
            super().__init__(*args, **kwargs)

        def set_atoms(self, atoms):
            calls.append(("set_atoms", (atoms.positions.copy(),), {}))
            super().set_atoms(atoms)

        def set_analysis_parameters(self, *args, **kwargs):
            calls.append(("set_analysis_parameters", args, dict(kwargs)))
            super().set_analysis_parameters(*args, **kwargs)

        def analysis(self, *args, **kwargs):
            calls.append(("analysis", args, dict(kwargs)))
            super().analysis(*args, **kwargs)

    return Recording


def import_sample(monkeypatch, transport):
    """Import the sample afresh with `transport` as the calculator class."""
    monkeypatch.setattr(calculator_module, "Transport", transport)
    monkeypatch.delitem(sys.modules, NAME, raising=False)
    return importlib.import_module(NAME)


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """The sample, imported once in an empty directory: (module, calls, directory, warnings)."""
    where = tmp_path_factory.mktemp("restart")
    calls = []
    with pytest.MonkeyPatch.context() as mp, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        mp.chdir(where)
        module = import_sample(mp, recording(calculator_module.Transport, calls))
        # still loaded: a second import in the same process runs nothing
        again = importlib.import_module(NAME)
        assert again is module
        mp.delitem(sys.modules, NAME)
    return module, calls, where, caught


def test_calls_in_order_and_once(sample):
    module, calls, _, _ = sample
    assert [c[0] for c in calls] == ["Transport", "set_atoms", "set_analysis_parameters", "analysis"]
    assert calls[2][1:] == ((), {"dos_realspace_energies": [0]})
    assert calls[3][1:] == ((1,), {})
    assert module.atoms.calc is module.t


def test_transport_receives_the_seventeen_keywords(sample):
    module, calls, _, _ = sample
    _, args, kw = calls[0]
    assert args == () and list(kw) == KEYWORDS
    assert kw["gpts"].tolist() == [48, 48, 224] and kw["gpts"] is module.gpts
    assert kw["xc"] == "LDA" and kw["txt"] == "Na_lcao.txt"
    assert kw["basis"] == {"Na": module.basis} and kw["basis"]["Na"] is module.basis
    b = module.basis
    assert (b.symbol, b.zeta, b.polarization, b.energysplit) == ("Na", 1, 1, 0.3)
    assert kw["kpts"] == (1, 1, 1) and kw["pl_kpts"] == (1, 1, 15)
    assert type(kw["occupations"]) is FermiDirac and kw["occupations"].width == 0.1 / Hartree
    solver = kw["poissonsolver"]
    assert type(solver) is PoissonSolver and (solver.nn, solver.relax) == (2, "GS")
    mixer = kw["mixer"]
    assert type(mixer) is Mixer and (mixer.beta, mixer.nmaxold, mixer.weight) == (0.01, 5, 100.0)
    assert type(kw["guess_steps"]) is int and kw["guess_steps"] == 30 and kw["alpha"] == 0.3
    assert kw["analysis_mode"] is True
    assert kw["analysis_data_list"] == ["tc", "all_dos", "force"]
    assert kw["edge_atoms"] == [[0, 3], [0, 11]]
    pl_atoms, pl_cells = kw["pl_atoms"], kw["pl_cells"]
    assert pl_atoms[0] is module.pl_atoms1 and pl_atoms[1] is module.pl_atoms2
    assert module.pl_atoms1.tolist() == [0, 1, 2, 3] and module.pl_atoms2.tolist() == [8, 9, 10, 11]
    assert kw["mol_atoms"].tolist() == [4, 5, 6, 7]
    assert pl_cells[0] is module.pl_cell1 and pl_cells[1] is module.pl_cell1 and module.pl_cell2 is module.pl_cell1
    assert module.pl_cell1 == (7.0, 7.0, 14.4)


def test_module_names_in_order(sample):
    module = sample[0]
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == ["np", "Atoms", "FermiDirac", "Mixer", "Transport", "BasisMaker", "PoissonSolver", "a", "L",
                     "basis", "atoms", "pl_atoms1", "pl_atoms2", "pl_cell1", "pl_cell2", "h2gpts", "gpts", "t"]
    assert (module.a, module.L) == (3.6, 7.0)
    assert not any(isinstance(v, (types.FunctionType, type)) and getattr(v, "__module__", None) == NAME
                   for v in vars(module).values())


def test_chain_is_centred_in_its_periodic_cell(sample):
    module, calls, _, _ = sample
    expected = np.c_[np.full(12, 3.5), np.full(12, 3.5), 1.8 + 3.6 * np.arange(12)]
    np.testing.assert_allclose(calls[1][1][0], expected, rtol=0, atol=1e-12)   # what set_atoms saw
    np.testing.assert_allclose(module.atoms.positions, expected, rtol=0, atol=1e-12)
    np.testing.assert_allclose(module.atoms.cell[:], np.diag([7.0, 7.0, 43.2]), rtol=0, atol=0)
    assert module.atoms.pbc.tolist() == [True, True, True]
    assert module.atoms.get_chemical_symbols() == ["Na"] * 12


def test_calculator_uses_the_sample_objects(sample):
    module, calls, _, _ = sample
    t, kw = module.t, calls[0][2]
    # the extended calculation solves with the sample's solver, not a copy of its settings
    assert t.extended_calc.hamiltonian.poisson is kw["poissonsolver"]
    assert t.occupations is kw["occupations"] and t.kt == pytest.approx(0.1, rel=1e-12)
    assert tuple(t.gd.N_c) == (48, 48, 224)
    assert set(t.nlv_kwargs) >= {"basis", "txt"} and t.nlv_kwargs["basis"] is kw["basis"]
    assert t.analysis_data_list == ["tc", "all_dos", "force"] and t.analysis_mode is True
    # a chain of 4 + 4 + 4 sodium s orbitals: one principal layer of 4 atoms per lead
    assert (t.nbmol, t.nblead) == (12, [4, 4])
    np.testing.assert_array_equal(t.orbital_indices[:, 0], np.r_[0:4, 4:8, 8:12])


def test_log_says_model_and_names_what_it_does_not_use(sample):
    where = sample[2]
    log = (where / "Na_lcao.txt").read_text()
    assert log.startswith("kovra model transport calculator: tight-binding model, not DFT\n")
    ignored = next(line for line in log.splitlines() if line.startswith("keywords the model ignores"))
    for word in ("xc", "mixer", "guess_steps", "alpha", "edge_atoms", "basis"):
        assert word in ignored
    assert "szp" in log and "one s-type orbital per atom, whatever was requested" in log
    assert "kpts (1, 1, 1) and pl_kpts (1, 1, 15) not used" in log
    assert "Na onsite=" in log and "fitted to nothing" in log


def test_attaching_runs_set_calculator_while_ase_has_it(sample):
    from ase import Atoms

    assert hasattr(Atoms, "set_calculator")    # ASE 3.29 still has it, deprecated
    future = [w for w in sample[3] if issubclass(w.category, FutureWarning) and "atoms.calc" in str(w.message)]
    assert len(future) == 1


class Fake:
    """Stands in for the calculator: keeps what it is given, computes nothing."""

    def __init__(self, **kw):
        self.kw, self.atoms, self.calls = kw, None, []

    def set_atoms(self, atoms):
        self.atoms = atoms

    def set_analysis_parameters(self, **kw):
        self.calls.append(("set_analysis_parameters", kw))

    def analysis(self, n):
        self.calls.append(("analysis", n))


def test_attaching_assigns_calc_without_set_calculator(monkeypatch, tmp_path):
    import ase

    class NewAtoms(ase.Atoms):
        @property
        def set_calculator(self):
            raise AttributeError("set_calculator")

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(ase, "Atoms", NewAtoms)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", FutureWarning)
            module = import_sample(monkeypatch, Fake)
    finally:
        sys.modules.pop(NAME, None)
    assert type(module.atoms) is NewAtoms and module.atoms.calc is module.t and module.t.atoms is module.atoms
    assert module.t.calls == [("set_analysis_parameters", {"dos_realspace_energies": [0]}), ("analysis", 1)]
    assert list(tmp_path.iterdir()) == []      # the module itself writes nothing


class Unknown(calculator_module.Transport):
    def __init__(self, **kw):
        super().__init__(bogus=1, **kw)


class FailingAnalysis(calculator_module.Transport):
    def analysis(self, n):
        raise RuntimeError("analysis broke")


@pytest.mark.filterwarnings("ignore:Please use atoms.calc:FutureWarning")
@pytest.mark.parametrize("transport, error, match, log_written", [
    (Unknown, TypeError, "'bogus'", False),
    (FailingAnalysis, RuntimeError, "analysis broke", True),
])
def test_failure_ends_the_import_and_the_module_is_not_kept(monkeypatch, tmp_path, transport, error, match,
                                                           log_written):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=match):
        import_sample(monkeypatch, transport)
    assert NAME not in sys.modules
    # what the steps before the failure did stays done
    assert (tmp_path / "Na_lcao.txt").exists() == log_written


# ---------------------------------------------------------------- what the run leaves on disk
def lead_right_movers(lead, energies, nk=4096):
    """Right-moving Bloch states of a perfect lead at each energy, from a k-scan of the bands
    of its principal-layer matrices, and the band edges (every band's extremes).

    Around the zone a band crosses E upwards as often as downwards; each upward crossing
    is a state of positive group velocity."""
    import scipy.linalg

    h00, h01, s00, s01 = lead.h00[0, 0], lead.h01[0, 0], lead.s00[0], lead.s01[0]
    k = 2 * np.pi * np.arange(nk) / nk
    bands = np.array([scipy.linalg.eigh(h00 + h01 * np.exp(1j * q) + h01.conj().T * np.exp(-1j * q),
                                        s00 + s01 * np.exp(1j * q) + s01.conj().T * np.exp(-1j * q),
                                        eigvals_only=True) for q in k])
    above = bands[:, :, None] > np.asarray(energies)[None, None, :]
    upward = ~above & np.roll(above, -1, axis=0)
    return upward.sum(axis=(0, 1)), np.r_[bands.min(axis=0), bands.max(axis=0)]


@pytest.fixture
def plotter(sample, monkeypatch):
    from kovra.transport.inspector import Transport_Plotter

    monkeypatch.chdir(sample[2])
    return Transport_Plotter(mode=1)


def test_run_leaves_the_overhead_the_step_file_and_the_model_log(sample):
    where = sample[2]
    assert (where / "analysis_overhead").is_file()
    assert (where / "analysis_data" / "ionic_step_0" / "abias_step_0").is_file()
    assert "tight-binding model, not DFT" in (where / "Na_lcao.txt").read_text()


def test_transmission_counts_the_leads_right_moving_states(sample, plotter):
    t = sample[0].t
    energies = np.asarray(plotter.get_info("plot_info", 0)[0])
    np.testing.assert_array_equal(energies, t.contour.get_plot_path().energies)
    transmission = plotter.tc(0)
    for lead in t.model.leads:
        count, edges = lead_right_movers(lead, energies.real)
        far = np.abs(energies.real[:, None] - edges[None, :]).min(axis=1) > 0.05
        assert set(count[far]) == {0, 1}      # the plot path reaches inside and outside the band
        # eta = 1e-4 eV of the plot path lowers T of the 12-atom chain by about 1e-3
        np.testing.assert_allclose(transmission[far], count[far], rtol=0, atol=1e-2)


@pytest.mark.parametrize("name", ["dos", "all_dos"])
def test_every_orbital_of_the_perfect_chain_has_the_same_dos(plotter, name):
    # (The occupied and unoccupied parts come from G Gamma G^H, which misses the plot
    # path's eta term 2 eta G S G^H, so they vary along the device by about 1e-3.)
    dos = plotter.get_info(name, 0)
    assert dos.shape == (1, 1, 12, 201)
    np.testing.assert_allclose(dos[0, 0], np.broadcast_to(dos[0, 0, :1], (12, 201)), rtol=1e-6, atol=0)
    assert dos.max() > 0.1                    # the band is there


def test_step_record_of_an_analysis_run(plotter):
    data = plotter.get_data(0, 0)
    assert data["force"] is None              # analysis mode computes no forces
    rs = plotter.get_info("realspace_dos", 0)
    # one energy, one spin, the extended grid: 224 device planes and 75 buffer planes a side
    assert rs.shape == (1, 1, 48, 48, 224 + 75 + 75)
    assert np.all(np.isfinite(rs)) and np.any(rs != 0)


@pytest.mark.mpi
def test_two_processes_leave_the_serial_step_file(sample, plotter, tmp_path, monkeypatch):
    from mpirun import run_mpi

    from kovra.transport.inspector import Transport_Plotter

    run_mpi("""
        import warnings
        warnings.simplefilter("ignore", FutureWarning)
        import kovra.samples.restart as sample
        t = sample.t
        assert (t.kpt_comm.size, t.domain_comm.size) == (1, 2)
    """, nprocs=2, cwd=tmp_path, timeout=300)
    monkeypatch.chdir(tmp_path)
    reader = Transport_Plotter(mode=1)
    names = ("tc", "dos", "all_dos", "occupied_dos", "unoccupied_dos", "realspace_dos")
    parallel = {name: reader.get_info(name, 0) for name in names}
    monkeypatch.chdir(sample[2])
    for name in names:
        np.testing.assert_allclose(parallel[name], plotter.get_info(name, 0), rtol=1e-10, atol=1e-14, err_msg=name)
