"""The main job's scripts and the README's own-device script run and write what they promise."""
import ast
import importlib.machinery
import importlib.util
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import models

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"


def test_transmission_example(tmp_path):
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "transmission.py"), "--points", "41",
                          "--photon-points", "21", "--photon-density", "200", "--out", str(tmp_path)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    # The package warns of nothing on the demo's own models (it warned that the molecule,
    # all of whose orbitals couple to both leads, had no positions for the bias ramp).
    assert "Warning" not in out.stderr, out.stderr
    assert "41/41 energies" in out.stdout
    for name in ("transmission.png", "dos.png", "charges.png", "iv.png", "photocurrent.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    data = np.load(tmp_path / "transmission.npz")
    t, channels = data["transmission"], np.minimum(data["channels_lead0"], data["channels_lead1"])
    # perfect wires count whole channels (away from band edges); the junction passes no more
    # (up to the broadenings, which let a bound state of the molecule leak ~1e-4 in a lead's gap)
    assert np.mean(np.abs(channels - np.round(channels)) < 1e-2) > 0.8
    assert t.max() > 0.1 and np.all(t >= -1e-9) and np.all(t <= np.ceil(channels - 1e-6) + 1e-3)
    assert np.all(data["dos"] > 0) and np.all(data["dos_molecule"] > -1e-9)
    # charges per spin lie between empty and full, and the printed electron counts match
    q0, qv = data["charges_0"], data["charges_bias"]
    assert np.all((q0 > 0) & (q0 < 1)) and np.all((qv > 0) & (qv < 1))
    assert f"{q0.sum():.6f} electrons per spin" in out.stdout
    # current-voltage curve: the analysis route's small-bias conductance is the thermally
    # broadened transmission integrated directly; the sweep read back from its step files
    # gives the same curve; linear at small bias, then the two resonances carry more
    iv = np.load(tmp_path / "iv.npz")
    v, i = iv["voltages"], iv["current"]
    np.testing.assert_allclose(v, np.arange(11) * 0.1, atol=1e-12)
    assert i[0] == 0 and np.all(np.diff(i) > 0)
    assert abs(iv["conductance"] - iv["conductance_scipy"]) <= 1e-3 * abs(iv["conductance_scipy"])
    assert i[1] == pytest.approx(0.1 * iv["conductance"], rel=0.05)
    np.testing.assert_allclose(iv["voltages_reader"], v, atol=1e-12)
    assert iv["current_reader"][0] == 0
    np.testing.assert_allclose(iv["current_reader"][1:], i[1:], rtol=1e-3)
    assert iv["reader_difference"] < 1e-3 and f"largest relative difference {iv['reader_difference']:.1e}" in out.stdout
    slope = np.diff(i) / 0.1
    assert slope[4:7].min() > 1.8 * slope[0]  # dI/dV where the levels enter (0.5, 0.7 V) against at 0 V
    assert "V = 1.0 V" in out.stdout and "bias step 10: V = 1.0 V recorded" in out.stdout
    assert sorted(os.listdir(tmp_path / "iv_sweep" / "analysis_data" / "ionic_step_0")) == \
        sorted(f"bias_step_{n}" for n in range(11))
    # current map: zero at zero bias; at the smallest bias the current peaks where the
    # window's centre sits on a level (the apexes of the diagonal edges), and along the
    # column at E_F it rises faster once the levels reach the window's edges
    cmap = np.load(tmp_path / "current_map.npz")
    currents, bias, gate = cmap["current_map"], cmap["bias"], cmap["gate"]
    assert currents.shape == (30, 140) == (len(bias), len(gate)) and not currents[0].any()
    np.testing.assert_allclose(bias, 0.1 * np.arange(30), atol=1e-12)
    row = currents[1]
    peaks = gate[1:-1][(row[1:-1] > row[:-2]) & (row[1:-1] > row[2:])]
    np.testing.assert_allclose(peaks, cmap["levels"], atol=0.05)
    rise = np.diff(currents[:, np.argmin(np.abs(gate - cmap["fermi"]))])
    assert rise[4:7].min() > 1.5 * rise[0]
    # atoms' densities of states: the end atoms alike; the middle atom sits on the node of
    # the antisymmetric orbital (the middle level)
    pdos = np.load(tmp_path / "pdos.npz")
    assert pdos["pdos"].shape == (3, 201)
    np.testing.assert_allclose(pdos["pdos"][0], pdos["pdos"][2], rtol=1e-8)
    at_level = np.argmin(np.abs(pdos["energies"] - pdos["levels"][1]))
    assert pdos["pdos"][1, at_level] < 0.05 * pdos["pdos"][0, at_level]
    for name in ("current_map.png", "pdos.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # photocurrent: one positive resonance at the spacing of the photodiode's two levels
    pc = np.load(tmp_path / "photocurrent.npz")
    light, omega = pc["light_current"], pc["photon_energies"]
    spacing = pc["levels"][1] - pc["levels"][0]
    assert light.max() > 0 and abs(omega[np.argmax(light)] - spacing) <= 0.05
    assert np.all(pc["dark_current"] == 0)
    # transport channels: the eigen-channels add up to the transmission; the modes' own
    # transmissions add up to t_all, which is the Caroli transmission beside it, closed
    # subbands included, both at the same real energies
    ch = np.load(tmp_path / "channels.npz")
    for name in ("eigenchannels.png", "mode_transmission.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    np.testing.assert_allclose(ch["eigen_transmissions"].sum(axis=1), ch["transmission"], atol=1e-6)
    assert ch["eigen_transmissions"][:, 1].max() > 0.1  # more than one channel conducts
    np.testing.assert_allclose(np.nansum(ch["mode_transmission"], axis=1), ch["t_all"], atol=1e-12)
    assert ch["residual"].max() < 1e-10
    np.testing.assert_allclose(ch["t_all"], ch["mode_caroli"], rtol=0, atol=1e-11)
    assert set(ch["open_modes"]) == {1, 2, 3}


def readme_section(title):
    """The README's text under the heading `title`, up to the next heading of its level or above."""
    text = (ROOT / "README.md").read_text()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else None]


def readme_own_device_script():
    section = readme_section("Your own device")
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def run_script(path, cwd, argv_prefix=()):
    env = dict(os.environ, MPLBACKEND="Agg", OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([*argv_prefix, sys.executable, str(path)], capture_output=True, text=True, cwd=cwd,
                         env=env, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "Warning" not in out.stderr, out.stderr
    return out.stdout


@pytest.fixture(scope="module")
def own_device_run(tmp_path_factory):
    """The README's "Your own device" block run as it stands, on one process: its output
    and the matrices it defines."""
    work = tmp_path_factory.mktemp("own_device")
    script = work / "own_device_readme.py"
    script.write_text(readme_own_device_script())
    driver = work / "driver.py"
    driver.write_text("import runpy, numpy as np\n"
                      f"g = runpy.run_path({str(script)!r})\n"
                      "np.savez('defined.npz', h=g['h'], t=g['t'], energies=g['energies'])\n")
    stdout = run_script(driver, work)
    return stdout, dict(np.load(work / "defined.npz")), work


def chain_junction_reference(h, t, e):
    """T and the DOS of orbitals 2, 3 of the README's device from a dense inverse: each lead
    a chain of hopping t going on beyond the device's outermost site (0 to the left, 5 to
    the right), its closed-form self-energy on that site."""
    sigma = models.chain_self_energy(e + 0j, 0.0, t)
    a = e * np.eye(len(h)) - h.astype(complex)
    a[0, 0] -= sigma
    a[-1, -1] -= sigma
    g = np.linalg.inv(a)
    gamma = -2 * sigma.imag
    return gamma ** 2 * abs(g[0, -1]) ** 2, -np.trace(g[2:4, 2:4]).imag / np.pi


def test_readme_own_device_block_is_the_example_and_gives_caroli(own_device_run):
    assert (EXAMPLES / "own_device.py").read_text() == readme_own_device_script()
    stdout, defined, work = own_device_run
    rows = re.findall(r"E = ([-+.\d]+) eV\s+T = ([-.\d]+)\s+DOS = ([-.\d]+) /eV", stdout)
    assert len(rows) == 10
    for e_printed, t, dos in np.array(rows, float):
        e = defined["energies"][np.argmin(abs(defined["energies"] - e_printed))]  # as computed, not as printed
        assert e == pytest.approx(e_printed, abs=5e-5)
        t_ref, dos_ref = chain_junction_reference(defined["h"], float(defined["t"]), e)
        assert t == pytest.approx(t_ref, abs=2e-6), e
        assert dos == pytest.approx(dos_ref, abs=2e-6), e
    # the eigen-transmissions at 0.4 eV add up to T there; the current is a current
    channels = re.search(r"eigen-transmissions at 0.4 eV: \[([^\]]*)\]\s+current at 1 V: ([-.\d]+) uA", stdout)
    t_n = np.array(channels.group(1).split(), float)
    assert t_n.sum() == pytest.approx(chain_junction_reference(defined["h"], float(defined["t"]), 0.4)[0], abs=2e-6)
    assert float(channels.group(2)) > 0
    assert (work / "transmission.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # the sample output the README shows is what the script prints, digit for digit
    shown = re.findall(r"^    (E = .* /eV|eigen-transmissions .* uA)$", readme_section("Your own device"), re.M)
    assert len(shown) >= 4 and all(line in stdout for line in shown), shown


def test_readme_mpi_command_gives_the_serial_result(own_device_run, tmp_path):
    section = readme_section("Running on several processes")
    command = next(line.strip() for line in section.splitlines() if "mpiexec" in line and line.startswith("    "))
    words = shlex.split(command)
    env_words = [w for w in words if re.fullmatch(r"[A-Z_]+=\S*", w)]
    argv = words[len(env_words):]
    assert argv[0] == ".venv/bin/mpiexec" and argv[-1] == "script.py" and argv[1:3] == ["-n", "4"]
    assert argv[4:6] == ["-m", "mpi4py"]
    mpiexec = ROOT / argv[0]
    python = ROOT / argv[3]
    assert python.samefile(sys.executable)
    env = dict(os.environ, MPLBACKEND="Agg", **dict(w.split("=", 1) for w in env_words))
    out = subprocess.run([str(mpiexec), "-n", "2", str(python), "-m", "mpi4py", str(EXAMPLES / "own_device.py")],
                         capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout == own_device_run[0]


def test_examples_import_nothing_from_tests():
    tests = ROOT / "tests"
    path = [str(EXAMPLES)] + [p for p in sys.path if Path(p or ".").resolve() != tests]
    for script in sorted(EXAMPLES.glob("*.py")):
        tree = ast.parse(script.read_text())
        names = {a.name.split(".")[0] for n in ast.walk(tree) if isinstance(n, ast.Import) for a in n.names}
        names |= {n.module.split(".")[0] for n in ast.walk(tree) if isinstance(n, ast.ImportFrom) and n.module}
        for name in names:
            found = importlib.machinery.PathFinder.find_spec(name, path) or importlib.util.find_spec(name)
            assert found is not None, f"{script.name} imports {name}, which is nowhere"
            assert tests not in Path(found.origin or "").resolve().parents, f"{script.name} imports {name} from tests/"
        # nor does it put tests/ on the path
        strings = [n.value for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str)]
        assert not any(re.fullmatch(r"\.*/?tests/?", s) or s == "tests" for s in strings), script.name


def test_make_demo_runs_both_examples():
    out = subprocess.run(["make", "-n", "demo"], capture_output=True, text=True, cwd=ROOT, timeout=60)
    assert out.returncode == 0, out.stderr
    for name in ("examples/own_device.py", "examples/transmission.py"):
        assert name in out.stdout, out.stdout


def readme_subsection(section, title):
    """The README's text under `### title` of a section, up to the next heading."""
    text = readme_section(section)
    start = text.index(f"\n### {title}\n")
    end = text.find("\n#", start + 1)
    return text[start:end if end >= 0 else None]


def test_readme_defaults_are_the_calculators(in_tmp_path):
    from ase.units import kB

    from kovra.transport.calculator import Transport
    from kovra.transport.tbmodel import LeadModel, TBModel

    rows = dict(re.findall(r"^\| (.+?) \| (.+?) \| .+ \|$", readme_subsection("Your own device", "Defaults"), re.M))
    d = models.impurity_chain()
    # leads given without a Fermi level, a calculator given nothing but the model
    leads = [LeadModel(x.h00, x.s00, x.h01, x.s01) for x in d.leads]
    tp = Transport(TBModel(d.h, d.s, d.ll_index, leads), txt=None)
    kt, kelvin = re.fullmatch(r"([\d.]+) eV, about ([\d,]+) K", rows["`kt` of `Transport`"]).groups()
    assert tp.kt == float(kt) and round(tp.kt / kB, -1) == float(kelvin.replace(",", ""))
    assert rows["a lead's `fermi`"] == "0.0 eV" and tp.lead_fermi == [0.0, 0.0]
    assert rows["`bias`, `gate`"] == "0 on every lead, 0" and tp.bias == [0.0, 0.0] and tp.gate == 0.0
    assert rows["spins"] == "a model of one spin stands for two" and tp.spin_degeneracy == 2
    assert rows["lead pairs"] == "[[0, 1]]" and tp.lead_pairs == [[0, 1]]
    n, width, eta = re.fullmatch(r"(\d+) energies, lead 0's Fermi level ± ([\d.]+) eV, \+ ([\d.e-]+) i eV",
                                 rows["the plot path"]).groups()
    path = tp.contour.get_plot_path()
    assert len(path.energies) == int(n)
    np.testing.assert_array_equal(path.energies[[0, -1]], [complex(-float(width), float(eta)),
                                                             complex(float(width), float(eta))])


def test_readme_limits_hold(in_tmp_path):
    """What "What it does not do" says the calculator does not do, it does not."""
    import pickle

    from kovra.transport.tbmodel import TBModel

    limits = readme_section("What it does not do")
    assert "`pickle.dumps(tp)` raises TypeError" in limits
    model = TBModel.from_device(models.impurity_chain(delta=0.5))
    tp = models.transport(model)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError, match="does not pickle"):
            pickle.dumps(tp, protocol)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(model, 2)).h, model.h)
    # matrix_sample: S - iH of the run's model; a model set after a recorded step begins a
    # run of its own, which records its own (the earlier run's moved aside with it)
    assert "matrix_sample` stays the first model's" not in limits
    tp.sweep([[0.0, 0.0]])
    second = TBModel.from_device(models.impurity_chain(delta=-0.7))
    tp.set_model(second)
    tp.sweep([[0.0, 0.0]])
    for path, recorded in (("matrix_sample", second), ("analysis_data/earlier_run_1/matrix_sample", model)):
        with open(path, "rb") as f:
            sample = pickle.load(f).recover()
        np.testing.assert_array_equal(sample, recorded.s[0] - 1j * recorded.h[0, 0])
    # the momentum matrices of a model without positions follow its layers: the central
    # region renumbered is the same device to them, and a strip's column has no dipole
    assert "does not\n  follow the device's shape but its layers of couplings" in limits
    d = models.uniform_chain(n_central=3)
    central = d.ll_index[0][0]
    order = np.arange(len(d.h))
    order[central] = central[[1, 0, 2]]
    a = models.transport(TBModel.from_device(d))
    b = models.transport(TBModel(d.h[np.ix_(order, order)], d.s[np.ix_(order, order)], d.ll_index, d.leads))
    pa, pb = (x.PM.Pz[0].recover() for x in (a, b))
    np.testing.assert_allclose(pb[np.ix_(order, order)], pa, rtol=0, atol=1e-15)
    assert np.abs(pa[np.ix_(central, central)]).max() > 0.1
    strip = models.periodic_device("strip", models.strip_lead(3), 2, clean_ends=1)
    pz = models.transport(TBModel.from_device(strip)).PM.Pz[0].recover()
    column = strip.ll_index[0][0]
    assert not pz[np.ix_(column, column)].any() and np.abs(pz).max() > 0.1
