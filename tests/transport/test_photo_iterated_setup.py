"""kovra.transport.photo_iterated, set-up: module content, parameters, photon field,
the photon-commensurate energy grid and the transport calculator's matrices."""
import math
import os
import pickle
from types import SimpleNamespace

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
import scipy.integrate  # noqa: E402
from ase.units import Hartree  # noqa: E402

import models  # noqa: E402
from mpirun import run_mpi  # noqa: E402

from kovra.transport import photo_iterated as pi  # noqa: E402
from kovra.transport import photo_lowest as pl  # noqa: E402

H = Hartree


class Comm:
    """A communicator double reporting a rank and a size."""

    def __init__(self, rank=0, size=1):
        self.rank, self.size = rank, size

    def sum(self, a):
        pass


def model_calculator(device=None, pvt_kwargs=None, inspector=True, **kw):
    """The model calculator with photon settings and an analysis object's lead pairs."""
    tp = models.transport(models.uniform_chain() if device is None else device, **kw)
    tp.pvt_kwargs = dict(pvt_kwargs or {})
    if inspector:
        tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])
    return tp


def bare(**attrs):
    v = object.__new__(pi.Vuzo)
    for k, x in attrs.items():
        setattr(v, k, x)
    return v


# ----------------------------------------------------------------------------- loading

def test_module_binds_its_imports_then_pylab_then_its_own_names():
    names = [k for k in vars(pi) if not k.startswith("__")]
    assert names[:13] == ["np", "world", "dry_run", "gcd", "sio", "simps", "LeadSelfEnergy", "dagger",
                          "gather_ndarray_dict", "get_matrix_index", "BroydenMixer", "pickle", "Hartree"]
    assert names[-6:] == ["rshow", "ishow", "delta", "mpisumtest", "fermidistribution", "Vuzo"]
    for plotting in ("plot", "xlabel", "ylabel", "legend", "show", "matshow", "colorbar"):
        assert plotting in names
    # The imports keep their binding although pylab exports np and gcd too.
    assert pi.np is np and pi.gcd is math.gcd
    assert pi.simps is getattr(scipy.integrate, "simps", scipy.integrate.simpson)
    assert pi.pickle is pickle and pi.Hartree == Hartree


def test_class_constants():
    assert (pi.Vuzo.c, pi.Vuzo.epsilon_0) == (137.036, 0.07957747)
    assert pi.Vuzo.NP_coff == 4.0699999999999995e-15 * Hartree
    assert pi.Vuzo.NP_coff != 4.07e-15 * Hartree


def test_shared_helpers_behave_as_photo_lowests(monkeypatch, capsys):
    x = np.array([-0.3, 0.0, 2e-4])
    np.testing.assert_array_equal(pi.delta(x), pl.delta(x))
    assert pi.delta(0.5, a=0.1) == pl.delta(0.5, a=0.1)
    calls = []
    for mod in (pi, pl):
        monkeypatch.setattr(mod, "matshow", lambda a: calls.append(np.array(a)))
        monkeypatch.setattr(mod, "colorbar", lambda: calls.append("colorbar"))
        monkeypatch.setattr(mod, "show", lambda: calls.append("show"))
    m = np.array([[1 + 2j, 3 - 1j]])
    pi.ishow(m)
    pl.ishow(m)
    np.testing.assert_array_equal(calls[0], m.imag)
    assert calls[1:3] == calls[4:6] == ["colorbar", "show"]
    pi.mpisumtest([np.array([1.0, -2.0]), np.array([0.5, 0.5])])
    assert capsys.readouterr().out == "0 4.0\n"


def test_get_info_hands_out_the_attribute_and_evaluates_nothing():
    v = bare(C=np.zeros(3))
    assert v.get_info("C") is v.C
    v.get_info("C")[1] = 5.0
    assert v.C[1] == 5.0
    before = dict(vars(v))
    for name in ("missing", "C[0]", "__class__", "setattr(self, 'x', 1)", "C.__class__"):
        with pytest.raises(AttributeError):
            v.get_info(name)
    assert vars(v).keys() == before.keys()


# ----------------------------------------------------------------------------- parameters

DEFAULTS = dict(light_normalized_vector=(0, 0, 1), photon_number=10, frequency=2.0, mixer_beta=0.1, se_diff=1e-3,
                gf_diff=1e-1, unit_area=1.0, power=100, spinpol=False, aba=True, eta=1e-4, sort=True,
                relative_magnetic_susceptibility=1.0, dielectric_constant=0.07957747,
                relative_dielectric_constant=1.0, energy_region=[-3.0, 3.0], energy_point_number=201,
                lead_fermi=None)


def expected(config, tp_fermi, tp_bias):
    """The parameter step worked out from the rules: merged values, then the conversions."""
    merged = dict(DEFAULTS)
    accepted = set(DEFAULTS) - {"photon_number", "spinpol"} | {"magnetic_susceptibility"}
    merged.update({k: v for k, v in config.items() if k in accepted})
    fermi = (np.array(tp_fermi) + np.array(tp_bias) if merged["lead_fermi"] is None
             else np.array(merged["lead_fermi"], float)) / H
    mu = fermi.sum() / len(fermi)
    conv = dict(merged, frequency=merged["frequency"] / H, eta=merged["eta"] / H, lead_fermi=fermi, fermi_level=mu,
                energy_region=np.array(merged["energy_region"], complex) / H + mu)
    return merged, conv


# id, pvt_kwargs, calculator's (lead_fermi, bias)
PARAMETER_CASES = [
    ("empty", {}, ((0.0, 0.0), (0.2, -0.2))),
    ("ignored keys", {"photon_number": 3, "spinpol": True, "spectrum": None, "bias": [1, -1], "power": 5,
                      "eta": 1e-3},
     ((0.1, 0.1), (0.0, 0.0))),
    ("lead_fermi given ignores the bias", {"lead_fermi": [0.5, -0.5]}, ((0.3, 0.3), (1.0, -2.0))),
    ("every accepted key", {"light_normalized_vector": (1, 0, 0), "frequency": 1.5, "unit_area": 2.0,
                            "mixer_beta": 0.3, "se_diff": 1e-5, "gf_diff": 1e-4, "aba": False, "sort": False,
                            "magnetic_susceptibility": 3.0, "dielectric_constant": 0.5,
                            "relative_dielectric_constant": 2.0, "relative_magnetic_susceptibility": 1.5,
                            "energy_region": [-1.0, 2.0], "energy_point_number": 33},
     ((0.0, 0.2), (0.1, -0.1))),
]


@pytest.mark.parametrize("config,calc", [c[1:] for c in PARAMETER_CASES], ids=[c[0] for c in PARAMETER_CASES])
def test_set_kwargs(config, calc):
    kt = 0.05
    tp = SimpleNamespace(pvt_kwargs=dict(config), lead_fermi=list(calc[0]), bias=list(calc[1]),
                         inspector=SimpleNamespace(lead_pairs=[[0, 1], [1, 0]]), lead_num=2,
                         occupations=SimpleNamespace(width=kt), wfs=SimpleNamespace(kd=SimpleNamespace(comm=Comm())),
                         energy_comm=Comm(), text=print)
    snapshot = dict(config)
    merged, conv = expected(config, *calc)
    v = bare()
    v.set_kwargs(tp)
    assert list(v.parameters) == list(merged)
    for key, value in merged.items():
        assert v.parameters[key] == value, key
    for key in ("frequency", "eta", "fermi_level"):
        assert getattr(v, key) == pytest.approx(conv[key], rel=1e-15)
    np.testing.assert_allclose(v.lead_fermi, conv["lead_fermi"], rtol=1e-15)
    assert v.energy_region.dtype == complex
    np.testing.assert_allclose(v.energy_region, conv["energy_region"], rtol=1e-15, atol=1e-17)
    for key in ("photon_number", "spinpol", "power", "aba", "sort", "light_normalized_vector", "mixer_beta",
                "se_diff", "gf_diff", "unit_area", "energy_point_number", "relative_dielectric_constant"):
        assert getattr(v, key) == conv[key]
    assert hasattr(v, "magnetic_susceptibility") == ("magnetic_susceptibility" in config)
    assert not hasattr(v, "spectrum") and not hasattr(v, "bias")
    assert v.lead_pairs == [[0, 1], [1, 0]] and v.lead_pairs is not tp.inspector.lead_pairs
    assert v.lead_pairs[0] is tp.inspector.lead_pairs[0]
    assert (v.kt, v.lead_num, v.kpt_comm, v.energy_comm, v.text) == (kt, 2, tp.wfs.kd.comm, tp.energy_comm, print)
    assert tp.pvt_kwargs == snapshot
    w = bare()
    w.set_kwargs(tp)
    for key in ("lead_fermi", "frequency", "energy_region", "eta"):
        np.testing.assert_array_equal(getattr(w, key), getattr(v, key))


def test_set_kwargs_reads_the_model_calculator_without_fall_backs():
    tp = model_calculator(bias=[0.1, -0.1], kt=0.2)
    v = bare()
    v.set_kwargs(tp)
    assert v.kt == tp.occupations.width and v.energy_comm is tp.energy_comm and v.kpt_comm is tp.wfs.kd.comm
    np.testing.assert_allclose(v.lead_fermi * H, [0.1, -0.1])
    for missing in ("inspector", "energy_comm", "occupations"):
        ns = SimpleNamespace(**{k: x for k, x in models.calculator_attributes(tp).items() if k != missing}, text=tp.text)
        with pytest.raises(AttributeError, match=missing):
            bare().set_kwargs(ns)
    # Before initialize_analysis() the model calculator has no analysis object.
    with pytest.raises(AttributeError, match="inspector"):
        pi.Vuzo(model_calculator(inspector=False))


# ----------------------------------------------------------------------------- photon field

def field(power=100, unit_area=1.0, frequency=2.0, mu_r=1.0, eps_r=1.0):
    return pi.Vuzo(model_calculator(pvt_kwargs=dict(power=power, unit_area=unit_area, frequency=frequency,
                                                    relative_magnetic_susceptibility=mu_r,
                                                    relative_dielectric_constant=eps_r, energy_point_number=8)))


def test_photon_field_defaults():
    v = field()
    n = (100 * 1.0 / (2.0 / H)) * pi.Vuzo.NP_coff
    assert v.photon_number == n
    assert v.I == n * 137.036 / 1.0 / 1.0
    assert v.MP == pytest.approx(math.sqrt(1 / (2 * (2.0 / H) * 0.07957747 * 1.0)), rel=1e-14)
    assert v.sc_matrices_initialized is False and v.expansion_calculated is False


@pytest.mark.parametrize("power", [0, 0.0])
def test_no_light_gives_no_field_but_a_full_set_up(power):
    v = field(power=power)
    assert (v.photon_number, v.I, v.MP) == (0, 0, 0) and type(v.I) is int and type(v.MP) is int
    assert len(v.energies) > 0 and v.nbscat == 4 and len(v.selfenergies) == 2


def test_doubling_the_power_doubles_photons_and_intensity_and_keeps_the_amplitude():
    a, b = field(power=30, unit_area=2.5, frequency=1.2), field(power=60, unit_area=2.5, frequency=1.2)
    assert b.photon_number == pytest.approx(2 * a.photon_number, rel=1e-15)
    assert b.I == pytest.approx(2 * a.I, rel=1e-15)
    assert b.MP == pytest.approx(a.MP, rel=1e-14)


# Settings that would give NaN field amplitudes (failing later inside the mixer, naming
# no setting), a division by zero, a misleading Warning or numpy's allocation error:
# refused when the calculator is made, naming the setting.
BAD_SETTINGS = {
    "unit area zero": (dict(unit_area=0.0), ValueError, "unit_area: expected a positive number"),
    "unit area infinite": (dict(unit_area=np.inf), ValueError, "unit_area: expected a finite number"),
    "power NaN": (dict(power=np.nan), ValueError, "power: expected a finite number"),
    "power infinite": (dict(power=np.inf), ValueError, "power: expected a finite number"),
    "power negative": (dict(power=-5), ValueError, "power: expected a number >= 0"),
    "permeability zero": (dict(relative_magnetic_susceptibility=0.0), ValueError, "relative_magnetic_susceptibility"),
    "permittivity negative": (dict(relative_dielectric_constant=-2.0), ValueError, "relative_dielectric_constant"),
    "both negative": (dict(relative_magnetic_susceptibility=-1.0, relative_dielectric_constant=-1.0), ValueError,
                      "relative_magnetic_susceptibility"),
    "polarisation NaN": (dict(light_normalized_vector=(0, np.nan, 1)), ValueError, r"light_normalized_vector\[1\]"),
    "no polarisation": (dict(light_normalized_vector=None), ValueError, "needs a polarisation"),
    "polarisation zero": (dict(light_normalized_vector=(0, 0j, 0)), ValueError,
                          "light_normalized_vector: the zero vector is no direction"),
    "photon energy zero": (dict(frequency=0.0), ValueError, "frequency .*positive"),
    "photon energy infinite": (dict(frequency=np.inf), ValueError, "frequency .*finite"),
    "photon energy a list": (dict(frequency=[1.0]), TypeError, "frequency"),
    "eta NaN": (dict(eta=np.nan), ValueError, "eta"),
    "window NaN": (dict(energy_region=[np.nan, 2.0]), ValueError, r"energy_region\[0\]"),
    "window of one end": (dict(energy_region=[2.0]), ValueError, "energy_region: expected two energies"),
    # (a reversed window said only "Some cpus do not get energy points", an empty one that
    # the energy scale should cover the photon energy)
    "window reversed": (dict(energy_region=[3.0, -3.0]), ValueError, "energy_region: .*, a reversed one"),
    "window empty": (dict(energy_region=[1.0, 1.0]), ValueError, "energy_region: .*, an empty window"),
    "count negative": (dict(energy_point_number=-5), ValueError, "energy_point_number must not be negative"),
    "count not whole": (dict(energy_point_number=20.5), TypeError, "energy_point_number"),
    "count beyond memory": (dict(energy_point_number=10**12), MemoryError, "energy_point_number = 10+ .*memory"),
    "mixing NaN": (dict(mixer_beta=np.nan), ValueError, "mixer_beta"),
    "tolerance NaN": (dict(se_diff=np.nan), ValueError, "se_diff"),
    "tolerance negative": (dict(gf_diff=-0.1), ValueError, "gf_diff"),
    "tolerance infinite": (dict(se_diff=np.inf), ValueError, "se_diff"),
    "lead levels too few": (dict(lead_fermi=[0.0]), ValueError, "expected 2 Fermi levels"),
    # A misspelt key would leave its setting at the default without a word.
    "key misspelt": (dict(frequncy=1.0), KeyError, r"unknown photon setting 'frequncy' \(did you mean 'frequency'"),
    "key of no calculator": (dict(temperature=300), KeyError, "unknown photon setting 'temperature'"),
    "key no text": (dict([(7, "x")]), TypeError, "named by text"),
    "the other calculator's energies alone": (dict(frequencies=[1.0, 2.0]), KeyError,
                                              "'frequencies' is a setting of the lowest-order .*'frequency'"),
}


@pytest.mark.parametrize("case", BAD_SETTINGS)
def test_bad_settings_are_refused_when_made(case):
    settings, error, match = BAD_SETTINGS[case]
    with pytest.raises(error, match=match):
        pi.Vuzo(model_calculator(pvt_kwargs={"energy_point_number": 8, **settings}))


# ----------------------------------------------------------------------------- grid

def grid(lower, upper, omega, count, eta=1e-3, rank=0, size=1):
    v = bare(energy_region=np.array([lower, upper], complex), frequency=omega, eta=eta,
             energy_point_number=count, energy_comm=Comm(rank, size))
    v.distribute_energy_points()
    return v


WORKED = [-0.125, -0.105, -0.085, -0.065, -0.045, -0.025, -0.005, 0.015, 0.035, 0.055, 0.075, 0.095]


def test_worked_example_on_one_process():
    v = grid(-0.13, 0.12, 0.08, 10, eta=1e-3)
    assert (v.n_group_energies, v.energy_point_number, v.n_energy_group) == (3, 12, 4)
    np.testing.assert_allclose(v.energies, np.array(WORKED) + 1e-3j, atol=1e-15)
    np.testing.assert_allclose(v.energy_region, [-0.125 + 1e-3j, 0.115 + 1e-3j], atol=1e-15)
    assert v.dE == pytest.approx(0.02, rel=1e-13) and isinstance(v.dE, complex)
    np.testing.assert_allclose(v.group_energies.real, [[-0.125, -0.045, 0.035], [-0.105, -0.025, 0.055],
                                                       [-0.085, -0.005, 0.075], [-0.065, 0.015, 0.095]], atol=1e-15)
    assert list(v.my_energy_group_indices) == [0, 1, 2, 3] and v.n_my_energy_group == 4


def test_worked_example_on_two_and_three_processes():
    code = """
        import numpy as np
        from kovra.mpi import world
        from kovra.transport import photo_iterated as pi
        v = object.__new__(pi.Vuzo)
        v.energy_region = np.array([-0.13, 0.12], complex)
        v.frequency, v.eta, v.energy_point_number, v.energy_comm = 0.08, 1e-3, 10, world
        v.distribute_energy_points()
        print(world.rank, [int(g) for g in v.my_energy_group_indices], [round(float(e.real), 6) for e in v.my_energies])
    """
    out2 = run_mpi(code, nprocs=2).splitlines()
    assert out2 == ["0 [0, 1] [-0.125, -0.045, 0.035, -0.105, -0.025, 0.055]",
                    "1 [2, 3] [-0.085, -0.005, 0.075, -0.065, 0.015, 0.095]"]
    out3 = run_mpi(code, nprocs=3).splitlines()
    assert [line.split(" [")[0] + " [" + line.split(" [")[1] for line in out3] == [
        "0 [0, 1]", "1 [2]", "2 [3]"]


def test_fewer_groups_than_processes_is_a_raised_warning():
    with pytest.raises(Warning, match="^Some cpus do not get energy points$"):
        grid(-0.13, 0.12, 0.08, 10, rank=4, size=5)
    with pytest.raises(Warning):
        grid(-0.13, 0.12, 0.08, 0, size=2)  # a count of 0 gives one group


# lower, upper, photon energy, requested count, processes
GRID_CASES = [(-0.13, 0.12, 0.08, 10, 1), (-0.3, 0.41, 0.07, 201, 3), (-1.0, 1.0, 0.5, 200, 2),
              (-1.0, 1.0, 0.5, 8, 2), (0.2, 0.5, 0.3, 5, 2), (-0.11, 0.35, 0.023, 97, 4), (-2.5, 1.7, 0.4, 60, 7)]


@pytest.mark.parametrize("lower,upper,omega,count,nprocs", GRID_CASES)
def test_grid_invariants(lower, upper, omega, count, nprocs):
    eta = 1e-4
    grids = [grid(lower, upper, omega, count, eta=eta, rank=r, size=nprocs) for r in range(nprocs)]
    v = grids[0]
    n, g, m = v.n_group_energies, v.n_energy_group, v.energy_point_number
    assert n == int((upper - lower) / omega) and m == (count // n) * n + n and g == m // n
    assert v.dE == pytest.approx(omega / g, rel=1e-13)
    scale = np.abs(v.energies).max()
    np.testing.assert_allclose(v.group_energies, v.energies.reshape(n, g).T, rtol=0, atol=1e-14 * scale)
    np.testing.assert_allclose(np.diff(v.group_energies, axis=1).real, omega, rtol=1e-12)
    np.testing.assert_allclose(v.energies.imag, eta, rtol=1e-12)
    # The processes' local energies cover the grid once each, group blocks ascending.
    seen = np.concatenate([w.my_energies for w in grids])
    np.testing.assert_array_equal(seen, v.group_energies.reshape(-1))
    blocks = [list(w.my_energy_group_indices) for w in grids]
    assert sum(blocks, []) == list(range(g)) and all(len(b) >= 1 for b in blocks)
    assert [len(b) for b in blocks] == sorted((len(b) for b in blocks), reverse=True)
    # The window keeps its centre; member 0 lies within one photon energy of its lower end.
    assert (v.energy_region.real.sum()) == pytest.approx(lower + upper, abs=1e-12)
    assert np.all(v.group_energies[:, 0].real - v.energy_region[0].real < omega)
    assert np.all(v.energy_region[1].real - v.group_energies[:, -1].real > 0)


def test_a_window_of_whole_photon_energies_keeps_its_ends():
    v = grid(-0.5, 0.75, 0.25, 11, eta=2e-3)
    assert v.n_group_energies == 5
    np.testing.assert_array_equal(v.energy_region, [-0.5 + 2e-3j, 0.75 + 2e-3j])


@pytest.mark.parametrize("count,expected_count", [(12, 16), (13, 16), (8, 12), (0, 4)])
def test_the_count_always_grows_by_one_group_length(count, expected_count):
    assert grid(-0.2, 0.2, 0.1, count).energy_point_number == expected_count


def test_one_energy_per_group():
    v = grid(-0.1, 0.05, 0.1, 7)
    assert v.n_group_energies == 1 and v.n_energy_group == 8 and v.group_energies.shape == (8, 1)
    np.testing.assert_allclose(np.diff(v.energies.real), 0.1 / 8)


def test_a_window_narrower_than_one_photon_energy_changes_nothing():
    v = bare(energy_region=np.array([-0.1, 0.05], complex), frequency=0.2, eta=1e-3, energy_point_number=11,
             energy_comm=Comm())
    region = v.energy_region.copy()
    with pytest.raises(RuntimeError, match="^Energy scale should cover the photon energy$"):
        v.distribute_energy_points()
    np.testing.assert_array_equal(v.energy_region, region)
    assert v.energy_point_number == 11 and not hasattr(v, "energies")


# ----------------------------------------------------------------------------- matrices

def test_matrices_are_the_calculators_own():
    tp = model_calculator(pvt_kwargs=dict(energy_point_number=8), bias=[0.3, -0.2])
    v = pi.Vuzo(tp)
    assert v.selfenergies is tp.selfenergies
    for name in ("hsd", "lead_hsd", "lead_couple_hsd", "PM"):
        assert getattr(v, name) is getattr(tp, name)
    assert v.ll_index is tp.hsd.ll_index and v.nbscat == tp.nbmol
    assert (v.npk, v.my_npk, v.nspins, v.my_nspins) == (tp.npk, tp.my_npk, tp.nspins, tp.my_nspins)


def test_own_lead_self_energies_carry_each_leads_bias():
    tp = model_calculator(pvt_kwargs=dict(energy_point_number=8), bias=[0.3, -0.2])
    ns = SimpleNamespace(**{k: x for k, x in models.calculator_attributes(tp).items() if k != "selfenergies"}, text=tp.text)
    v = pi.Vuzo(ns)
    assert len(v.selfenergies) == 2 and all(isinstance(se, pi.LeadSelfEnergy) for se in v.selfenergies)
    for i, (se, bias) in enumerate(zip(v.selfenergies, (0.3, -0.2))):
        se.s, se.pk = 0, 0
        for e in (-1.1 + 1e-6j, 0.4 + 1e-6j, 2.6 + 1e-6j):
            np.testing.assert_allclose(se(e).recover(), [[models.chain_self_energy(e - bias)]], atol=1e-9)


def test_lead_count_mismatch_fails_the_assertion():
    tp = model_calculator(pvt_kwargs=dict(energy_point_number=8))
    v = bare()
    v.set_kwargs(tp)
    v.lead_num = 3
    with pytest.raises(AssertionError):
        v.initialize_matrix(tp)


def test_a_dry_run_stops_after_the_grid(monkeypatch):
    tp = model_calculator(pvt_kwargs=dict(energy_point_number=8))
    del tp.hsd
    monkeypatch.setattr(pi, "dry_run", True)
    seen = {}
    original = pi.Vuzo.distribute_energy_points

    class Spy(pi.Vuzo):
        def distribute_energy_points(self):
            original(self)
            seen["grid"] = len(self.energies)

        def initialize_matrix(self, tp):
            seen["matrix"] = True

    with pytest.raises(SystemExit):
        Spy(tp)
    assert seen == {"grid": 9}
