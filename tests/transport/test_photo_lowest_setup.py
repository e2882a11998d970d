"""kovra.transport.photo_lowest, set-up: module content, parameters, lead self-energies,
energy chains and their distribution, progress lines and the debug helpers."""
import copy
import os
import re
from types import SimpleNamespace

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
from ase.units import Hartree  # noqa: E402

import models  # noqa: E402
from mpirun import run_mpi  # noqa: E402

from kovra.transport import photo_lowest as pl  # noqa: E402

H = Hartree


# ----------------------------------------------------------------------------- doubles

class Log:
    """The calculator's text stream, line writer and timer in one recorder."""

    def __init__(self):
        self.out = []
        self.lines = []
        self.timer_calls = []

    def write(self, s):
        self.out.append(s)

    def text(self, *args):
        self.lines.append(args)

    def start(self, name):
        self.timer_calls.append(("start", name))

    def stop(self, name):
        self.timer_calls.append(("stop", name))

    def get_time(self, name):
        return 0.25


class Comm:
    """A communicator double: rank and size, sums that do nothing."""

    def __init__(self, rank=0, size=1):
        self.rank, self.size = rank, size

    def sum(self, a):
        pass


def calculator(bias=(0.2, -0.2), lead_fermi=(0.0, 0.0), **extra):
    """The attributes set_kwargs reads of a transport calculator, nothing more."""
    log = Log()
    tp = SimpleNamespace(lead_fermi=list(lead_fermi), bias=list(bias), lead_pairs=[[0, 1]], lead_num=len(bias),
                         kpt_comm=Comm(), energy_comm=Comm(), txt=log, text=log.text, timer=log)
    for k, v in extra.items():
        setattr(tp, k, v)
    return tp


def bare_vuzo(**attrs):
    v = object.__new__(pl.Vuzo)
    for k, x in attrs.items():
        setattr(v, k, x)
    return v


def model_calculator(device=None, **kw):
    return models.transport(models.uniform_chain() if device is None else device, **kw)


# ----------------------------------------------------------------------------- loading

def test_module_binds_its_names_in_order():
    names = [k for k in vars(pl) if not k.startswith("__")]
    assert names == ["np", "world", "dry_run", "debug", "LeadSelfEnergy", "dagger", "copy", "Hartree",
                     "matshow", "colorbar", "show", "rshow", "ishow", "delta", "mpisumtest",
                     "fermidistribution", "Vuzo"]
    assert pl.Vuzo.NP_coff == 4.0699999999999995e-15 * Hartree
    assert (pl.Vuzo.c, pl.Vuzo.epsilon_0) == (137.036, 0.07957747)


def test_default_parameters_are_new_objects_every_call():
    v = bare_vuzo()
    a, b = v.set_default_parameters(), v.set_default_parameters()
    assert list(a) == ["light_normalized_vector", "integral_mode", "light_normalized_circular_vector", "phase",
                       "frequencies", "spectrum", "mixer_beta", "se_diff", "gf_diff", "unit_area", "power",
                       "spinpol", "aba", "eta", "sort", "double_gate", "relative_magnetic_susceptibility",
                       "dielectric_constant", "relative_dielectric_constant", "energy_region",
                       "energy_point_density", "lead_fermi"]
    assert a == b and a["dielectric_constant"] == 0.07957747
    assert [type(a[k]) for k in ("integral_mode", "phase", "power", "energy_point_density")] == [int] * 4
    a["spectrum"]["region"].append(9.0)
    a["energy_region"][0] = 7.0
    assert b["spectrum"] == {"mode": "led", "interval": 0.1, "region": [0.5, 3.0]}
    assert b["energy_region"] == [-3.0, 3.0]


# ----------------------------------------------------------------------------- parameters

def led(region_end, bias):
    top = max(region_end, abs(bias[1] - bias[0]))
    nf = int((top - 0.5) / 0.1) + 1
    return np.linspace(0.5, top, nf)


KT_SENTINEL, K_SENTINEL, E_SENTINEL = 0.05, object(), object()

# id, pvt_kwargs (None: the calculator has none), calculator, expected (eV unless noted)
SETTINGS = [
    ("defaults", None, dict(),
     dict(frequencies=led(3.0, (0.2, -0.2)), lead_fermi=[0.2, -0.2], nf=26)),
    ("overrides", {"spinpol": True, "relative_magnetic_susceptibility": 2.0, "eta": 1e-3, "bias": [1, -1],
                   "photon_number": 3, "magnetic_susceptibility": 3.0, "power": 7},
     dict(), dict(spinpol=False, relative_magnetic_susceptibility=2.0, eta=1e-3 / H, magnetic_susceptibility=3.0,
                  power=7, lead_fermi=[0.2, -0.2])),
    ("double gate", {"double_gate": True}, dict(lead_fermi=(0.1, 0.3)), dict(lead_fermi=[0.1, 0.3])),
    ("lead_fermi given", {"lead_fermi": [0.5, -0.5], "double_gate": True}, dict(lead_fermi=(9.0, 9.0)),
     dict(lead_fermi=[0.5, -0.5])),
    # One dictionary serving both calculators: the other's photon energy is passed over.
    ("frequencies 1-D", {"frequencies": [1.0, 2.0], "frequency": 1.5, "spectrum": None}, dict(),
     dict(frequencies=np.array([1.0, 2.0]))),
    ("frequencies 2-D", {"frequencies": [[1.0, 2.0], [3.0, 4.0]], "spectrum": {"mode": "nonsense"}}, dict(),
     dict(frequencies=np.array([1.0, 2.0]))),
    ("pv", {"spectrum": {"mode": "pv", "interval": 0.1, "region": [0.5, 1.2]}}, dict(),
     dict(frequencies=np.linspace(0.5, 1.2, 7), nf=7)),
    ("pv one energy", {"spectrum": {"mode": "pv", "interval": 0.1, "region": [0.7, 0.7]}}, dict(),
     dict(frequencies=np.array([0.7]))),
    ("led wide bias", None, dict(bias=(2.0, -2.0)),
     dict(frequencies=np.linspace(0.5, 4.0, 36), nf=36, lead_fermi=[2.0, -2.0])),
    ("calculator with inspector, occupations, wfs, gd", {}, dict(
        inspector=SimpleNamespace(lead_pairs=[[1, 0]]), occupations=SimpleNamespace(width=KT_SENTINEL),
        wfs=SimpleNamespace(kd=SimpleNamespace(comm=K_SENTINEL)), gd=SimpleNamespace(comm=E_SENTINEL)),
     dict(lead_pairs=[[1, 0]], kt=KT_SENTINEL, kpt_comm=K_SENTINEL, energy_comm=E_SENTINEL)),
]


@pytest.mark.parametrize("kwargs, tp_kw, expected", [c[1:] for c in SETTINGS], ids=[c[0] for c in SETTINGS])
def test_set_kwargs(kwargs, tp_kw, expected):
    tp = calculator(**tp_kw)
    if kwargs is not None:
        tp.pvt_kwargs = kwargs
    before = copy.deepcopy(kwargs)
    v = bare_vuzo()
    v.set_kwargs(tp)

    assert tp.pvt_kwargs == before if kwargs is not None else not hasattr(tp, "pvt_kwargs")
    defaults = v.set_default_parameters()
    merged = dict(defaults, **{k: x for k, x in (kwargs or {}).items() if k in defaults or
                               k == "magnetic_susceptibility"})
    merged.pop("spinpol")
    assert {k: x for k, x in v.parameters.items() if k != "spinpol"} == merged
    assert v.parameters["spinpol"] is False and v.spinpol is False
    assert hasattr(v, "magnetic_susceptibility") == ("magnetic_susceptibility" in (kwargs or {}))
    assert not hasattr(v, "frequency") and "bias" not in v.parameters and "photon_number" not in v.parameters

    fermi = np.array(expected["lead_fermi"] if "lead_fermi" in expected else [0.2, -0.2]) / H
    np.testing.assert_allclose(v.lead_fermi, fermi, rtol=1e-15)
    assert v.fermi_level == pytest.approx(fermi.sum() / 2, abs=1e-16)
    assert (v.min_fermi, v.max_fermi) == (fermi.min(), fermi.max())
    freqs = expected.get("frequencies", led(3.0, tp.bias)) / H
    assert v.frequencies.ndim == 1 and len(v.frequencies) == expected.get("nf", len(freqs))
    np.testing.assert_allclose(v.frequencies, freqs, rtol=1e-15)
    region = np.array([-3.0, 3.0]) / H + v.fermi_level
    assert v.energy_region.dtype == complex and v.original_energy_region is v.energy_region
    np.testing.assert_allclose(v.energy_region, region, rtol=1e-15)
    assert v.eta == pytest.approx(expected.get("eta", 1e-4 / H), rel=1e-15)
    assert v.bias is tp.bias and v.lead_num == 2 and v.maxn_my_energies == 2000
    assert v.lead_pairs == expected.get("lead_pairs", [[0, 1]])
    assert v.lead_pairs is not getattr(getattr(tp, "inspector", tp), "lead_pairs")
    assert v.kt == expected.get("kt", 0.1)
    assert v.kpt_comm is expected.get("kpt_comm", tp.kpt_comm)
    assert v.energy_comm is expected.get("energy_comm", tp.energy_comm)
    assert (v.txt, v.text, v.timer) == (tp.txt, tp.text, tp.timer)
    for key in ("relative_magnetic_susceptibility", "power"):
        if key in expected:
            assert getattr(v, key) == expected[key]


@pytest.mark.parametrize("spectrum, error, message", [
    ({"mode": "Led", "interval": 0.1, "region": [0.5, 3.0]}, RuntimeError, "Unrecognized spectrum mode Led \n "),
    ({"mode": "pv", "interval": 0.1, "region": [0.5, 1.0, 2.0]}, ValueError, None),
    ({"mode": "pv", "interval": 0.1, "region": [2.0, 1.0]}, ValueError, None),
    (None, AssertionError, None),
], ids=["unknown mode", "region of three", "negative count", "no spectrum"])
def test_set_kwargs_refuses_bad_spectra(spectrum, error, message):
    tp = calculator(pvt_kwargs={"spectrum": spectrum})
    with pytest.raises(error) as info:
        bare_vuzo().set_kwargs(tp)
    if message is not None:
        assert str(info.value) == message


# Settings that would give NaN currents (stored as results), a bare IndexError or a
# message naming nothing: refused when the calculator is made, naming the setting.
BAD_SETTINGS = {
    "unit area zero": (dict(unit_area=0.0), ValueError, "unit_area: expected a positive number"),
    "unit area infinite": (dict(unit_area=np.inf), ValueError, "unit_area: expected a finite number"),
    "power NaN": (dict(power=np.nan), ValueError, "power: expected a finite number"),
    "power infinite": (dict(power=np.inf), ValueError, "power: expected a finite number"),
    "power negative": (dict(power=-5), ValueError, "power: expected a number >= 0"),
    "power text": (dict(power="100"), TypeError, "power: expected a real number"),
    "permittivity zero": (dict(relative_dielectric_constant=0.0), ValueError, "relative_dielectric_constant"),
    "permeability negative": (dict(relative_magnetic_susceptibility=-1.0), ValueError,
                              "relative_magnetic_susceptibility"),
    "polarisation NaN": (dict(light_normalized_vector=(0, np.nan, 1)), ValueError,
                         r"light_normalized_vector\[1\]: expected a finite number"),
    "polarisation of two": (dict(light_normalized_vector=(0, 1)), ValueError, "3 components"),
    # (a zero polarisation gave no light-induced current, without a word)
    "polarisation zero": (dict(light_normalized_vector=[0, 0, 0]), ValueError,
                          r"light_normalized_vector: the zero vector is no direction"),
    "circular direction zero": (dict(light_normalized_circular_vector=[0.0, 0.0, 0.0]), ValueError,
                                r"light_normalized_circular_vector: the zero vector"),
    "circular direction infinite": (dict(light_normalized_circular_vector=(np.inf, 0, 0)), ValueError,
                                    r"light_normalized_circular_vector\[0\]"),
    "phase NaN": (dict(phase=np.nan), ValueError, "phase"),
    "photon energies a number": (dict(frequencies=0.5), TypeError, "frequencies: expected a list"),
    "photon energy zero": (dict(frequencies=[1.0, 0.0]), ValueError, r"frequencies\[1\] = 0.0 eV"),
    "photon energy infinite": (dict(frequencies=[np.inf]), ValueError, r"frequencies\[0\] = inf eV"),
    "photon energies text": (dict(frequencies=["1.0"]), TypeError, "frequencies"),
    "point density infinite": (dict(energy_point_density=np.inf), ValueError, "energy_point_density"),
    "eta NaN": (dict(eta=np.nan), ValueError, "eta"),
    "eta negative": (dict(eta=-1e-3), ValueError, "eta"),
    "lead levels too few": (dict(lead_fermi=[0.0]), ValueError, "expected 2 Fermi levels"),
    "lead level NaN": (dict(lead_fermi=[np.nan, 0.0]), ValueError, r"lead_fermi\[0\]"),
    "spectrum interval zero": (dict(spectrum=dict(mode="pv", interval=0.0, region=[0.5, 1.0])),
                               ZeroDivisionError, "interval is zero"),
    "spectrum interval NaN": (dict(spectrum=dict(mode="pv", interval=np.nan, region=[0.5, 1.0])), ValueError,
                              r"spectrum\['interval'\]"),
    "spectrum beyond 64 bits": (dict(spectrum=dict(mode="pv", interval=1e-20, region=[0.5, 1.0])), ValueError,
                                "interval 1e-20 .*64-bit"),
    "spectrum beyond memory": (dict(spectrum=dict(mode="led", interval=1e-13, region=[0.5, 1.0])), MemoryError,
                               "interval 1e-13 .*memory"),
    # A misspelt key would leave its setting at the default without a word.
    "key misspelt": (dict(frequncies=[1.0]), KeyError, r"unknown photon setting 'frequncies' \(did you mean 'freq"),
    "key of no calculator": (dict(Power=5), KeyError, r"'Power' \(did you mean 'power'"),
    "key no text": (dict([(3, "x")]), TypeError, "named by text"),
    "the other calculator's energy alone": (dict(frequency=1.0), KeyError,
                                            "'frequency' is a setting of the self-consistent .*'frequencies'"),
    "the other calculator's density alone": (dict(energy_point_number=8), KeyError, "'energy_point_density'"),
}


@pytest.mark.parametrize("case", BAD_SETTINGS)
def test_bad_settings_are_refused_when_made(case):
    settings, error, match = BAD_SETTINGS[case]
    with pytest.raises(error, match=match):
        bare_vuzo().set_kwargs(calculator(pvt_kwargs=dict(settings)))


# A density or photon energy beyond 64-bit counts hung in the density-doubling loop or
# ended the process (a segmentation fault), and one case returned two chains. Each case
# sets the density (or the photon energy) on a calculator that was made with sound
# settings and calls the evaluation (or a chain builder): all in one child process,
# which prints what every call raised. (mode, bias, density, photon energy in eV)
CHAIN_COUNT_CASES = {
    "mode 0, zero bias, infinite density": (0, [0.0, 0.0], "inf", 0.5),
    "mode 0, bias": (0, [0.5, -0.5], 1e20, 0.5),
    "mode 1, zero bias": (1, [0.0, 0.0], 1e20, 0.5),
    "mode 1, narrow window": (1, [0.1, -0.1], 1e20, 0.5),
    "mode 1, wide window": (1, [1.0, -1.0], 1e20, 0.5),
    "mode 1, beyond memory": (1, [0.1, -0.1], 1e12, 0.5),
    "mode 0 builder, infinite photon energy": (0, [0.5, -0.5], 50, "inf"),
    "mode 1 builder, infinite photon energy": (1, [0.0, 0.0], 50, "inf"),
}


@pytest.mark.mpi
def test_chain_counts_beyond_64_bits_or_memory_are_refused_in_a_child():
    out = run_mpi(f"""
        import os; os.environ["MPLBACKEND"] = "Agg"
        from ase.units import Hartree
        import models
        from kovra.transport import photo_lowest as pl
        for name, (mode, bias, density, w) in {CHAIN_COUNT_CASES!r}.items():
            print("start", name, flush=True)
            tp = models.transport(models.photodiode(), bias=bias)
            tp.pvt_kwargs = dict(light_normalized_vector=(0, 0, 1), frequencies=[0.5], integral_mode=mode)
            v = pl.Vuzo(tp)
            try:
                if w == "inf":
                    v.frequency = float("inf")
                    getattr(v, "get_integral_energy_points%d" % mode)(density)
                else:
                    v.energy_point_density = float(density)
                    v.calculate_current()
                print("result", name, "no error", flush=True)
            except Exception as exc:
                print("result", name, type(exc).__name__, str(exc).replace("\\n", " "), flush=True)
        """, nprocs=1, timeout=300)
    for name in CHAIN_COUNT_CASES:
        line = next((x for x in out.splitlines() if x.startswith(f"result {name} ")), None)
        assert line is not None, f"{name}: the child ended before it answered\n{out}"
        # Counts beyond memory are refused as a MemoryError before anything is allocated.
        error = "MemoryError" if "memory" in name else "ValueError"
        assert line.startswith(f"result {name} {error} "), line
        assert re.search("energy_point_density.*(64-bit|memory|finite)", line), line


@pytest.mark.mpi
def test_chain_count_beyond_the_address_space_limit_is_a_memory_error():
    # 9 GB of chain energies: within this machine's memory, beyond a 2 GB address-space
    # limit (ulimit -v): a MemoryError naming the chains, not a bare std::bad_alloc.
    out = run_mpi("""
        import os, resource; os.environ["MPLBACKEND"] = "Agg"
        import models
        from kovra.transport import photo_lowest as pl
        tp = models.transport(models.photodiode(), bias=[0.1, -0.1])
        tp.pvt_kwargs = dict(light_normalized_vector=(0, 0, 1), frequencies=[0.5], integral_mode=1)
        v = pl.Vuzo(tp)
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        v.energy_point_density = 3e7
        try:
            v.calculate_current()
        except MemoryError as exc:
            print("refused:", exc, flush=True)
        """, nprocs=1, timeout=120)
    assert re.search(r"refused: energy chains at energy_point_density = 30000000.0 .*needs about 9.2\d GB, more than "
                     r"the \d.\d+ GB of memory this process may use", out), out


def test_set_kwargs_on_the_model_calculator_without_optional_attributes():
    tp = model_calculator(bias=[0.1, -0.1], kt=0.2)
    tp.pvt_kwargs = {"energy_point_density": 30}
    full = bare_vuzo()
    full.set_kwargs(tp)
    assert full.kt == tp.occupations.width
    ns = SimpleNamespace(**{k: x for k, x in models.calculator_attributes(tp).items() if k not in ("occupations", "inspector")})
    ns.text = tp.text
    stripped = bare_vuzo()
    stripped.set_kwargs(ns)
    assert stripped.kt == 0.1 and stripped.energy_comm is tp.energy_comm and stripped.kpt_comm is tp.kpt_comm
    np.testing.assert_array_equal(full.frequencies, stripped.frequencies)
    assert full.energy_point_density == 30


# ----------------------------------------------------------------------------- matrices

def test_initialize_matrix_holds_the_calculators_objects(monkeypatch):
    tp = model_calculator(bias=[0.3, -0.2])
    tp.pvt_kwargs = {"light_normalized_vector": [0, 0, 1]}
    monkeypatch.setattr(pl, "LeadSelfEnergy", None)  # building one would fail
    v = pl.Vuzo(tp)
    assert v.selfenergies is tp.selfenergies
    for name in ("hsd", "lead_hsd", "lead_couple_hsd", "PM"):
        assert getattr(v, name) is getattr(tp, name)
    assert v.ll_index is tp.hsd.ll_index
    assert (v.nbscat, v.npk, v.my_npk, v.nspins, v.my_nspins) == (tp.nbmol, 1, 1, 1, 1)


def test_initialize_matrix_builds_biased_lead_self_energies():
    tp = model_calculator(bias=[0.3, -0.2])
    ns = SimpleNamespace(**{k: x for k, x in models.calculator_attributes(tp).items() if k != "selfenergies"})
    ns.text = tp.text
    v = pl.Vuzo(ns)
    assert len(v.selfenergies) == 2 and not hasattr(ns, "selfenergies")
    for i, b in enumerate(ns.bias):
        assert v.selfenergies[i].lead_hsd is ns.lead_hsd[i]
        for e in (0.4 + 1e-3j, -1.5 + 1e-3j, 2.5 + 0.1j):
            np.testing.assert_allclose(v.selfenergies[i](e).mat, [[models.chain_self_energy(e - b)]], rtol=1e-9)


def test_lead_count_differing_from_the_calculator_raises_assertion_error():
    tp = model_calculator()
    v = bare_vuzo()
    v.set_kwargs(tp)
    v.lead_num = 3
    with pytest.raises(AssertionError):
        v.initialize_matrix(tp)


# ----------------------------------------------------------------------------- chains

def chain_vuzo(vb, w, mu=0.0, eta=1e-5):
    """A Vuzo holding what the builders read; vb and w in Hartree."""
    return bare_vuzo(bias=[0.0, vb * H], frequency=w, eta=eta, fermi_level=mu)


def sixths(*numerators):
    return [[n / 24 for n in c] for c in numerators]


def wide(base, nfr, w):
    return [[x + i * w / nfr for x in base] for i in range(nfr)]


F = 0.5
# mode, vb (Ha), w (Ha), density (per eV), expected chains (Ha, relative to mu), weight of every
# position (None: given per chain in the last column)
CHAINS = [
    (1, 0.0, F, 12 / H, [[(2 * k + 1 - 12) / 24, (2 * k + 1) / 24] for k in range(6)], 1 / 12, None),
    (1, 0.25, F, 12 / H, [[-0.625, -0.125, 0.375], [-0.5, 0, 0.5], [-0.375, 0.125, 0.625], [-0.25, 0.25]],
     0.125, None),
    (1, 0.45, F, 12 / H, [[c - F, c, c + F] for c in (-0.225, -0.135, -0.045, 0.045, 0.135, 0.225)], 0.09, None),
    (1, 0.5, F, 12 / H, wide([-0.75, -0.25, 0.25, 0.75], 6, F), 1 / 12, None),
    (1, 1.0, F, 12 / H, wide([-1, -0.5, 0, 0.5, 1], 6, F), 1 / 12, None),
    (1, 1.25, F, 12 / H, wide([-1.25, -0.75, -0.25, 0.25, 0.75, 1.25], 6, F), 1 / 12, None),
    (1, 0.0, F, 1 / H, [[-0.25, 0.25]], 0.5, None),
    (1, 0.25, F, 1 / H, [[-0.625, -0.125, 0.375], [-0.375, 0.125, 0.625]], 0.25, None),
    (1, 1.25, F, 1 / H, [[-1.25, -0.75, -0.25, 0.25, 0.75, 1.25]], 0.5, None),
    # mode 0, in eV: zero bias, density 10, w = 0.5 eV; bias 1 eV
    (0, 0.0, 0.5 / H, 10, [[(x - 0.0) / H, (x + 0.5) / H] for x in (-0.45, -0.35, -0.25, -0.15, -0.05)],
     0.1 / H, None),
    (0, 1.0 / H, 0.5 / H, 10, [[(c - 0.5) / H, c / H, (c + 0.5) / H] for c in np.linspace(-1, 1, 22)], None,
     [[0, (1 if c in (0, 21) else 2) / 21 / H, 0] for c in range(22)]),
]


@pytest.mark.parametrize("mode, vb, w, density, chains, weight, weights", CHAINS)
def test_worked_chain_examples(mode, vb, w, density, chains, weight, weights):
    mu, eta = 0.3, 2e-6
    v = chain_vuzo(vb, w, mu, eta)
    ee, w0, w1 = getattr(v, f"get_integral_energy_points{mode}")(density)
    assert (w0 is w1) == (mode == 0)
    assert len(ee) == len(chains)
    for got, want in zip(ee, chains):
        assert len(got) == len(want)
        np.testing.assert_allclose(np.real(got), np.array(want) + mu, rtol=0, atol=1e-13)
        assert all(np.imag(got) == eta)
    expected = weights if weights is not None else [[weight] * len(c) for c in chains]
    for a, b, want in zip(w0, w1, expected):
        np.testing.assert_allclose(a, want, rtol=1e-12, atol=1e-15)
        assert a == b


def step(x):
    return np.where(np.real(x) > 0, 0.0, 1.0)


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("vb, w", [(0.0, 0.02), (0.004, 0.03), (0.013, 0.011), (0.05, 0.012), (0.024, 0.012),
                                   (0.0, 0.13)])
@pytest.mark.parametrize("density", [7.0, 40.0])
def test_chain_properties(mode, vb, w, density):
    mu, eta = -0.1, 3e-6
    v = chain_vuzo(vb, w, mu, eta)
    try:
        ee, w0, _ = getattr(v, f"get_integral_energy_points{mode}")(density)
    except ZeroDivisionError:
        assert mode == 0 and vb == 0 and density * Hartree * w < 1
        return
    for chain in ee:
        e = np.array(chain)
        assert np.all(e.imag == eta)
        np.testing.assert_allclose(np.diff(e.real), w, rtol=1e-9)
    weights = np.concatenate(w0)
    energies = np.concatenate(ee)
    if vb == 0:
        for column in range(2):
            assert sum(c[column] for c in w0) == pytest.approx(w, rel=1e-12)
    elif mode == 1 and vb >= w:
        grid = np.sort(energies.real)
        nfr = len(ee)
        np.testing.assert_allclose(np.diff(grid), w / nfr, rtol=1e-6)
    # The dark weights integrate the difference of the two leads' step occupations
    # over the bias window, to within one edge weight.
    window = step(energies - (mu + vb / 2)) - step(energies - (mu - vb / 2))
    assert abs(np.dot(weights, window) - vb) <= weights.max() * (1 + 1e-9)


def test_mode0_zero_bias_below_one_point_per_photon_is_a_division_by_zero():
    v = chain_vuzo(0.0, 0.9 / 10 / H)
    with pytest.raises(ZeroDivisionError):
        v.get_integral_energy_points0(10)
    assert len(chain_vuzo(0.0, 0.9 / 10 / H).get_integral_energy_points1(10)[0]) == 1


def test_only_the_bias_difference_of_the_first_two_leads_counts():
    a = bare_vuzo(bias=[0.3, 0.1, 5.0], frequency=0.02, eta=1e-6, fermi_level=0.0)
    b = bare_vuzo(bias=[0.1, 0.3, -9.0], frequency=0.02, eta=1e-6, fermi_level=0.0)
    for mode in (0, 1):
        assert getattr(a, f"get_integral_energy_points{mode}")(20) == getattr(b, f"get_integral_energy_points{mode}")(20)


# ----------------------------------------------------------------------------- distribution

class ScriptedBuilder:
    def __init__(self, counts):
        self.counts = list(counts)
        self.densities = []

    def __call__(self, density):
        self.densities.append(density)
        n = self.counts.pop(0)
        ee = [[complex(i, 1e-6), complex(i + 0.5, 1e-6)] for i in range(n)]
        return ee, [[1.0, 2.0]] * n, [[3.0, 4.0]] * n


@pytest.mark.parametrize("size, counts, blocks, densities", [
    (4, [10], [[0, 1, 2], [3, 4, 5], [6, 7], [8, 9]], [50]),
    (3, [3], [[0], [1], [2]], [50]),
    (3, [2, 4], [[0, 1], [2], [3]], [50, 100]),
    (1, [0, 0, 2], [[0, 1]], [50, 100, 200]),
])
def test_distribution_blocks_and_doubling(size, counts, blocks, densities):
    for rank, block in enumerate(blocks):
        builder = ScriptedBuilder(counts)
        v = bare_vuzo(energy_point_density=50, integral_mode=2, energy_comm=Comm(rank, size))
        v.get_integral_energy_points1 = builder
        v.distribute_energy_points2()
        assert builder.densities == densities and v.energy_point_density == 50
        assert v.my_energy_group_indices.dtype == np.int64
        assert list(v.my_energy_group_indices) == block and v.n_my_energy_group == len(block)
        assert v.n_energy_group == len(v.group_energies)
        np.testing.assert_array_equal(v.my_energies, np.concatenate([v.group_energies[i] for i in block]))
        np.testing.assert_array_equal(v.my_weights0, [1.0, 2.0] * len(block))
        np.testing.assert_array_equal(v.my_weights1, [3.0, 4.0] * len(block))
        np.testing.assert_array_equal(v.sorted_energies, np.sort(np.concatenate(v.group_energies)))


def test_distribution_selects_the_builder_and_keeps_mixed_chain_lengths():
    v = bare_vuzo(energy_point_density=40, integral_mode=0, energy_comm=Comm(), bias=[0.0, 0.0], frequency=0.02,
                  eta=1e-6, fermi_level=0.0)
    v.distribute_energy_points2()
    assert v.group_weights0 is v.group_weights1
    v.integral_mode = -1
    v.bias = [0.0, 0.2]
    v.distribute_energy_points2()
    lengths = [len(c) for c in v.group_energies]
    assert 3 in lengths and 2 in lengths and v.group_weights0 is not v.group_weights1
    assert len(v.my_energies) == sum(lengths) == len(v.sorted_energies)


@pytest.mark.parametrize("density", [0, -5, 0.0])
def test_non_positive_density_raises_before_any_builder_call(density):
    builder = ScriptedBuilder([0])
    v = bare_vuzo(energy_point_density=density, integral_mode=1, energy_comm=Comm(0, 2))
    v.get_integral_energy_points1 = builder
    with pytest.raises(ValueError, match="energy_point_density"):
        v.distribute_energy_points2()
    assert builder.densities == []


@pytest.mark.mpi
def test_every_process_builds_the_same_chains():
    out = run_mpi("""
        import os; os.environ["MPLBACKEND"] = "Agg"
        import numpy as np
        from kovra.mpi import world
        from kovra.transport import photo_lowest as pl
        for mode, bias in ((1, [0.0, 0.0]), (1, [0.3, -0.3]), (0, [0.1, -0.1])):
            v = object.__new__(pl.Vuzo)
            v.energy_point_density, v.integral_mode, v.energy_comm = 2, mode, world
            v.bias, v.frequency, v.eta, v.fermi_level = bias, 0.01, 1e-6, 0.02
            v.distribute_energy_points2()
            assert v.n_energy_group >= 3
            lists = world.allgather_object((v.group_energies, v.group_weights0, v.group_weights1,
                                            v.sorted_energies.tolist()))
            assert all(x == lists[0] for x in lists)
            mine = world.allgather_object(v.my_energies.tolist())
            every = sorted(sum(mine, []), key=lambda z: (z.real, z.imag))
            assert every == v.sorted_energies.tolist()
        print("ok", world.rank)
    """, nprocs=3)
    assert out.count("ok") == 3


@pytest.mark.parametrize("size, owned", [
    (4, {0: (0, 12), 1: (13, 25), 2: (26, 38), 3: (39, 50)}),
    (64, {0: (0, 1), 37: (74, 75), 38: (76, 76), 63: (101, 101)}),
])
def test_groups_on_a_window_of_whole_photon_energies(size, owned):
    mu, eta = 0.05, 1e-6
    for rank, (first, last) in owned.items():
        v = bare_vuzo(frequency=1.0 / H, bias=[-0.25, 0.25], fermi_level=mu, eta=eta,
                      original_energy_point_number=100, energy_comm=Comm(rank, size))
        v.distribute_energy_points()
        assert v.n_group_energies == 2
        assert v.energy_point_number == (102 if size == 4 else 204)
        assert v.n_energy_group == v.energy_point_number // 2
        np.testing.assert_allclose(v.energy_region, np.array([-1.5, 1.5]) / H + mu + 1j * eta, rtol=1e-13)
        np.testing.assert_allclose(v.dE, 3 / H / v.energy_point_number, rtol=1e-12)
        np.testing.assert_allclose(v.group_energies[0], np.array([-1.5, -0.5]) / H + mu + 1j * eta, rtol=1e-13)
        np.testing.assert_allclose(v.group_energies[50] - v.group_energies[0], 50 * v.dE, rtol=1e-10)
        assert list(v.my_energy_group_indices) == list(range(first, last + 1))
        np.testing.assert_array_equal(v.my_energies, v.group_energies[first:last + 1].ravel())
        assert len(v.energies) == v.energy_point_number
        np.testing.assert_array_equal(v.sorted_energies, np.sort(v.group_energies.ravel()))


def test_groups_refuse_an_asymmetric_bias_and_a_window_below_the_photon_energy():
    v = bare_vuzo(frequency=1.0 / H, bias=[-0.5, 0.4], fermi_level=0.0, eta=1e-6,
                  original_energy_point_number=10, energy_comm=Comm())
    with pytest.raises(AssertionError):
        v.distribute_energy_points()
    assert not hasattr(v, "energy_region")
    v.bias, v.frequency = [-1.0, 1.0], -1.5 / H  # a window of 2/3 photon energy
    with pytest.raises(RuntimeError, match="^Energy scale should cover the photon energy$"):
        v.distribute_energy_points()


# ----------------------------------------------------------------------------- lines

def test_header_line_byte_for_byte():
    log = Log()
    v = bare_vuzo(txt=log, frequencies=np.array([0.1, 0.0735]), sorted_energies=np.zeros(1200))
    v.print_iter(0, 1, 1)
    assert log.out == ["---spin 0 kpoint 1 frequency 0.073500 point_num 1200 ---- \n"]
    with pytest.raises((ValueError, TypeError)):
        v.print_iter(0.0, 1, 1)
    assert len(log.out) == 1


@pytest.mark.parametrize("points, bar", [(1, "||\n"), (2, "||\n"), (5, "|---|\n")])
def test_progress_bar(points, bar):
    log = Log()
    v = bare_vuzo(txt=log, text=log.text, timer=log, my_energies=np.zeros(points))
    for n in range(points):
        v.print_iter2(n)
    assert "".join(log.out) == bar
    assert log.timer_calls == [("start", "current_sk"), ("stop", "current_sk")]
    assert log.lines == [("timecost: ", 0.25, "second")]


def test_current_line_of_one_process_leaves_the_arrays():
    log = Log()
    c = np.arange(8, dtype=complex).reshape(1, 2, 2, 2) * (1 + 1j)
    dc = np.arange(8, dtype=float).reshape(1, 2, 2, 2)
    v = bare_vuzo(text=log.text, kpt_comm=Comm(), C=c, DC=dc)
    keep = c.copy(), dc.copy()
    v.print_iter3(0, 1, 0)
    (label1, cl, label2, dcl), = log.lines
    assert (label1, label2) == ("NetCurrent:", "DarkCurrent:")
    np.testing.assert_array_equal(cl, c[0, 1, 0])
    np.testing.assert_array_equal(dcl, dc[0, 1, 0])
    np.testing.assert_array_equal(c, keep[0])
    np.testing.assert_array_equal(dc, keep[1])


@pytest.mark.mpi
def test_current_line_means_and_sum_check_on_two_processes():
    out = run_mpi("""
        import os; os.environ["MPLBACKEND"] = "Agg"
        import numpy as np
        from kovra.mpi import world
        from kovra.transport import photo_lowest as pl
        lines = []
        v = object.__new__(pl.Vuzo)
        v.text = lambda *a: lines.append(a)
        v.kpt_comm = world
        v.C = np.full((1, 1, 1, 2), 1.0 + world.rank * (2 + 2j))
        v.DC = np.full((1, 1, 1, 2), 3.0 * world.rank)
        v.print_iter3(0, 0, 0)
        (_, c, _, dc), = lines
        assert np.allclose(c, 2 + 1j) and np.allclose(dc, 1.5) and dc.dtype == float
        assert np.all(v.C == 1.0 + world.rank * (2 + 2j)) and np.all(v.DC == 3.0 * world.rank)
        pl.mpisumtest([np.array([1.0, -2.0]) * (world.rank + 1), np.array([0.5j, 0])])
    """, nprocs=2)
    lines = sorted(out.split())
    # Each process: |1, -2| (rank + 1) + |0.5j, 0|; both print 9 + 1 = 10.
    assert lines == ["0", "1", "10.0", "10.0"]


def test_debug_displays_and_sum_check(monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(pl, "matshow", lambda a: calls.append(("matshow", np.array(a))))
    monkeypatch.setattr(pl, "colorbar", lambda: calls.append(("colorbar",)))
    monkeypatch.setattr(pl, "show", lambda: calls.append(("show",)))
    m = np.array([[1 + 2j, 3], [4j, 5]])
    pl.rshow(m)
    pl.ishow(np.ones((2, 2)))
    assert [c[0] for c in calls] == ["matshow", "colorbar", "show"] * 2
    np.testing.assert_array_equal(calls[0][1], m.real)
    np.testing.assert_array_equal(calls[3][1], np.zeros((2, 2)))
    pl.mpisumtest([np.array([1j, -2.0])])
    assert capsys.readouterr().out == "0 3.0\n"
    with pytest.raises(IndexError):
        pl.mpisumtest([])
    with pytest.raises(Exception):
        pl.mpisumtest([np.array([1, 2]), np.array([0.5, 1.0])])


# ----------------------------------------------------------------------------- results by name

def test_get_info_hands_out_attributes_and_evaluates_nothing(tmp_path):
    v = bare_vuzo(C=np.zeros(3), hsd=SimpleNamespace(ll_index=[1]))
    assert v.get_info("C") is v.C
    v.get_info("C")[1] = 5
    assert v.C[1] == 5
    assert v.get_info("NP_coff") == pl.Vuzo.NP_coff
    assert v.get_info("hsd.ll_index") is v.hsd.ll_index
    marker = tmp_path / "ran"
    for name in ("__class__.__init__.__globals__", "x); import os", "C[0]", "hsd._x", "missing", "",
                 f"C or open({str(marker)!r}, 'w')", 3):
        with pytest.raises(AttributeError):
            v.get_info(name)
    assert not marker.exists()
