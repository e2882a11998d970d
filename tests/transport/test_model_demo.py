"""The demonstration module kovra.transport.model_demo: importing it runs the
lowest-order photocurrent on the model transport calculator, in the working directory."""
import importlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from ase.units import Hartree

import models
from mpirun import run_mpi

DEMO = "kovra.transport.model_demo"
SETTINGS = dict(power=100, light_normalized_vector=(0, 0, 1), eta=0.0001, energy_point_density=5,
                lead_fermi=[0, 0], bias=[1, -1])
PHOTON_ENERGIES = np.linspace(0.5, 3.0, 26)                  # the default spectrum, eV

HEADER = re.compile(r"---spin 0 kpoint 0 frequency (\d+\.\d{6}) point_num (\d+) ---- $")
BAR = re.compile(r"\|(-*)\|$")
TIME = re.compile(r"timecost:  \S+ second$")
CURRENTS = re.compile(r"NetCurrent: \[(\S+)\] DarkCurrent: \[(\S+)\]$")


@pytest.fixture
def demo_dir(tmp_path, monkeypatch):
    """A working directory holding the model files of a uniform chain; the demonstration
    not yet loaded."""
    models.write_model_files(models.uniform_chain(n_layers=2), tmp_path)
    monkeypatch.chdir(tmp_path)
    monkeypatch.delitem(sys.modules, DEMO, raising=False)
    yield tmp_path
    sys.modules.pop(DEMO, None)


def run_alone(code, cwd):
    """Run `code` in a fresh interpreter in `cwd` (package switches are read when the
    photocurrent module loads); its standard output."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_the_demonstration_runs_once_and_logs_every_photon_energy(demo_dir):
    demo = importlib.import_module(DEMO)
    from kovra.transport.photo_lowest import Vuzo
    from kovra.transport.selfenergy import LeadSelfEnergy
    from kovra.transport.virtual import Transport

    assert [n for n in vars(demo) if not n.startswith("__")] == ["Transport", "Vuzo", "tp", "pvt"]
    assert demo.Transport is Transport and demo.Vuzo is Vuzo
    assert "format sample" in demo.__doc__ and "not physical" in " ".join(demo.__doc__.split())
    tp, pvt = demo.tp, demo.pvt
    assert tp.pvt_kwargs == SETTINGS and list(tp.pvt_kwargs) == list(SETTINGS)
    assert type(tp.pvt_kwargs["power"]) is int and type(tp.pvt_kwargs["light_normalized_vector"]) is tuple

    # The set-up's fall-backs: the calculator offers no analysis object, occupations, grid
    # or k-point descriptor and no self-energies.
    assert pvt.bias is tp.bias and pvt.bias == [1, -1]
    assert pvt.lead_pairs == [[0, 1]] and pvt.lead_pairs is not tp.lead_pairs
    assert pvt.kt == 0.1
    assert pvt.kpt_comm is tp.kpt_comm and pvt.energy_comm is tp.energy_comm
    assert len(pvt.selfenergies) == 2 and all(type(se) is LeadSelfEnergy for se in pvt.selfenergies)
    assert not hasattr(tp, "selfenergies")
    assert pvt.hsd is tp.hsd and pvt.PM is tp.PM and pvt.txt is tp.txt
    np.testing.assert_allclose(pvt.frequencies * Hartree, PHOTON_ENERGIES, rtol=1e-12)

    assert pvt.C.dtype == complex and pvt.DC.dtype == float
    assert pvt.C.shape == pvt.DC.shape == (1, 1, 26, 1)
    assert np.isfinite(pvt.C).all() and np.isfinite(pvt.DC).all()

    # vtp.txt: per photon energy a header, a closed progress bar of one mark per chain
    # energy, a time line, and the currents stored in C and DC.
    lines = (demo_dir / "vtp.txt").read_text().splitlines()
    assert len(lines) == 4 * 26
    for i in range(26):
        header, bar, time_line, currents = lines[4 * i: 4 * i + 4]
        h = HEADER.match(header)
        assert h and float(h.group(1)) == pytest.approx(PHOTON_ENERGIES[i] / Hartree, abs=5e-7)
        b = BAR.match(bar)
        assert b and len(bar) == int(h.group(2))
        assert TIME.match(time_line)
        c = CURRENTS.match(currents)
        assert c
        assert complex(c.group(1)) == pytest.approx(pvt.C[0, 0, i, 0], rel=1e-7, abs=1e-300)
        assert float(c.group(2)) == pytest.approx(pvt.DC[0, 0, i, 0], rel=1e-7, abs=1e-300)

    # A second import hands back the loaded module and runs nothing.
    (demo_dir / "vtp.txt").unlink()
    assert importlib.import_module(DEMO) is demo and demo.pvt is pvt
    assert not (demo_dir / "vtp.txt").exists()


def test_without_a_matrix_sample_the_import_fails_before_the_photocurrent_calculator(demo_dir, monkeypatch):
    import kovra.transport.photo_lowest as photo_lowest

    made = []
    monkeypatch.setattr(photo_lowest, "Vuzo", lambda tp: made.append(tp))
    (demo_dir / "matrix_sample").unlink()
    with pytest.raises(FileNotFoundError, match="matrix_sample"):
        importlib.import_module(DEMO)
    assert made == [] and DEMO not in sys.modules
    assert not (demo_dir / "vtp.txt").exists()


def test_debug_switch_keeps_the_per_energy_records(demo_dir):
    out = run_alone("""
        import kovra
        kovra.debug = True
        import kovra.transport.model_demo as demo
        p = demo.pvt
        for name in ("EC", "EE", "Gamma"):
            print(name, getattr(p, name).dtype, getattr(p, name).shape)
    """, demo_dir)
    assert out.split("\n")[:3] == ["EC complex128 (1, 1, 26, 1, 2000)", "EE float64 (1, 1, 26, 1, 2000)",
                                   "Gamma float64 (1, 1, 26, 1, 2000)"]


def test_dry_run_switch_stops_the_import_before_any_current(demo_dir):
    out = run_alone("""
        import sys
        import kovra
        kovra.dry_run = True
        from kovra.transport.photo_lowest import Vuzo

        seen = []
        run = Vuzo.calculate_current
        def spy(self):
            seen.append(self)
            return run(self)
        Vuzo.calculate_current = spy
        try:
            import kovra.transport.model_demo
        except SystemExit:
            print("SystemExit", "kovra.transport.model_demo" in sys.modules, seen[0].C.any(), seen[0].DC.any())
    """, demo_dir)
    assert out.strip() == "SystemExit False False False"
    assert "NetCurrent" not in (demo_dir / "vtp.txt").read_text()


@pytest.mark.mpi
def test_on_two_processes_rank_one_refuses_and_rank_zero_completes(tmp_path):
    models.write_model_files(models.uniform_chain(n_layers=2), tmp_path)
    out = run_mpi("""
        from kovra.mpi import world
        try:
            import kovra.transport.model_demo as demo
        except RuntimeError as exc:
            print(world.rank, "refused:", exc)
        else:
            print(world.rank, "completed", demo.pvt.C.shape)
    """, nprocs=2, timeout=120, cwd=tmp_path)
    lines = out.splitlines()
    assert lines[0] == "0 completed (1, 1, 26, 1)"
    assert lines[1].startswith("1 refused: the model transport calculator runs on one process")
    assert "world rank 1 of 2" in lines[1]
    assert (tmp_path / "vtp.txt").read_text().count("NetCurrent") == 26
