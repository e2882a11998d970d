"""The radial Kohn–Sham LDA solver that computes data/atomic-reference (tools/atomic_lda)."""
import importlib.util
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
DATA = ROOT / "data" / "atomic-reference"
SOLVER = ROOT / "tools" / "atomic_lda" / "atomic_lda"


def _load_driver():
    spec = importlib.util.spec_from_file_location("atomic_lda_driver", ROOT / "tools" / "atomic_lda" / "make_data.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


driver = _load_driver()
ELEMENTS = {symbol: (z, shells) for z, symbol, shells in driver.read_configurations(DATA / "configurations")}
REFERENCES = sorted(p.name for p in (DATA / "reference").iterdir())


@pytest.fixture(scope="module", autouse=True)
def _solver_built():
    assert SOLVER.is_file(), f"{SOLVER} is missing: `make build` builds it"


def run(*args):
    return subprocess.run([str(SOLVER), "--quiet", *map(str, args)], capture_output=True, text=True)


def test_bare_nucleus_gives_hydrogen_like_levels():
    # Without electron–electron interaction every level is -Z^2 / (2 n^2), whatever l.
    z = 92
    shells = ["1s1", "2p1", "3d1", "4f1", "5s1", "7s1"]
    etot, eps = driver.solve(z, [(s[:2], 1) for s in shells], options=("--bare",))
    for label, value in eps.items():
        n = int(label[0])
        assert value == pytest.approx(-z * z / (2 * n * n), rel=1e-9, abs=0)
    assert etot == pytest.approx(sum(eps.values()), rel=1e-14)


@pytest.mark.parametrize("name", REFERENCES)
def test_reference_values_reproduced(name):
    """Every eigenvalue (and total energy, where given) of the reference files to 1e-5 Ha."""
    ref_etot, ref_eps = driver.read_eigenvalue_file(DATA / "reference" / name)
    z, shells = ELEMENTS[name.lstrip("0123456789")]
    assert z == int(name[:2])
    etot, eps = driver.solve(z, shells)
    assert list(eps) == [label for label, _ in shells]
    assert set(ref_eps) == set(eps)
    diff, label = driver.compare(etot, eps, ref_etot, ref_eps)
    assert diff < driver.TOLERANCE, f"{name}: {label} off by {diff:.2e} Ha"


def test_magnesium_total_energy_is_checked():
    ref_etot, _ = driver.read_eigenvalue_file(DATA / "reference" / "12Mg")
    assert ref_etot == -199.139406


def test_eigenvalue_is_derivative_of_total_energy():
    # Janak: dE/df = eps of the shell whose occupation f changes; here the 3s of
    # magnesium with one electron taken out, so that f can go both ways.
    z, shells = ELEMENTS["Mg"]
    delta = 1e-3

    def energy(occ):
        return driver.solve(z, [(label, occ if label == "3s" else f) for label, f in shells])

    e_plus, _ = energy(1 + delta)
    e_minus, _ = energy(1 - delta)
    _, eps = energy(1)
    assert (e_plus - e_minus) / (2 * delta) == pytest.approx(eps["3s"], abs=2e-6)


@pytest.mark.parametrize("symbol", ["H", "C", "Na", "Cr", "Pd", "Gd"])
def test_data_files_are_the_solver_output(symbol):
    z, shells = ELEMENTS[symbol]
    path = DATA / "LDA" / "neutrals" / driver.file_name(z, symbol)
    assert path.read_text() == driver.eigenvalue_text(z, symbol, shells, *driver.solve(z, shells))


@pytest.mark.slow
def test_every_data_file_is_the_solver_output():
    assert driver.main(["--verify"]) == 0


@pytest.mark.parametrize("args, message", [
    (["12", "1x2"], "angular letter"),
    (["12", "1s3"], "occupation"),
    (["12", "2d1"], "l >= n"),
    (["12", "1s2", "1s1"], "given twice"),
    (["0", "1s1"], "bad value for Z"),
    (["--h", "-1", "1", "1s1"], "bad value for --h"),
    (["--grid", "1", "1s1"], "unknown option"),
])
def test_bad_arguments_are_refused(args, message):
    result = run(*args)
    assert result.returncode == 1
    assert message in result.stderr
    assert result.stdout == ""
