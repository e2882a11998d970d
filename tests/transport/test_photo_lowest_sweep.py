"""kovra.transport.photo_lowest, the sweep: the chain walk, the current over spins,
k-points and photon energies, parallel invariance and the physics of the result."""
import os
from types import SimpleNamespace

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
from ase.units import Hartree  # noqa: E402

import models  # noqa: E402
from mpirun import run_mpi  # noqa: E402

from kovra.mpi import serial_comm  # noqa: E402
from kovra.transport import photo_lowest as pl  # noqa: E402
from kovra.transport.calculator import Transport  # noqa: E402

H = Hartree


def photo_calculator(device, bias=None, light=True, **pvt):
    """The model calculator of `device` with photon settings; the light coupling kept on
    the molecule (the momentum matrices zero outside the central region)."""
    bias = [0.0] * len(device.leads) if bias is None else list(bias)
    tp = Transport(models.tb_model(device), txt=None, bias=bias)
    if light:
        models.light_on_central_region(tp.PM)
    pvt.setdefault("light_normalized_vector", [0, 0, 1])
    tp.pvt_kwargs = pvt
    return tp


def sweep(tp, cls=pl.Vuzo):
    v = cls(tp)
    v.calculate_current()
    return v


# ----------------------------------------------------------------------------- window

class Recorder(pl.Vuzo):
    """Replaces both per-position methods: records what the walk hands them."""

    def calculate_retarded_greenfunction0_rows_and_cols(self, energy, n, s, k):
        self.log.append(("rows", energy, n))
        return ("rows", energy), ("cols", energy), ("sigma", energy)

    def calculate_current_over_energy(self, j, gi, s, k):
        keys = tuple(sorted(self.grows_dict)), tuple(sorted(self.gcols_dict)), tuple(sorted(self.sigma_dict))
        assert keys[0] == keys[1] == keys[2]
        self.log.append(("eval", gi, j, keys[0]))
        return np.zeros(1), np.zeros(1, complex), np.zeros(1, complex)


def recorder(lengths):
    v = object.__new__(Recorder)
    v.log, v.bar = [], []
    v.group_energies = [[complex(10 * c + p) for p in range(n)] for c, n in enumerate(lengths)]
    v.my_energy_group_indices = np.arange(len(lengths))
    v.lead_pairs, v.lead_fermi, v.ll_index = [[0, 1]], np.zeros(2), [[np.arange(1), np.arange(1, 2)]] * 2
    v.frequency, v.photon_number, v.aba = 0.1, 0.0, True
    v.energy_comm = SimpleNamespace(rank=0, size=1, sum=lambda a: None)
    v.print_iter2 = lambda n: v.log.append(("bar", n))
    return v


# Expected window keys when each position is evaluated (the table of the chain walk).
WINDOWS = {
    1: [(1, (0,))],
    2: [(1, (0, 1)), (2, (0, 1))],
    3: [(1, (0, 1)), (2, (0, 1, 2)), (3, (0, 1, 2))],
    5: [(1, (0, 1)), (2, (0, 1, 2)), (3, (1, 2, 3)), (4, (2, 3, 4)), (5, (2, 3, 4))],
}


@pytest.mark.parametrize("lengths", [[1], [2], [3], [5], [2, 3]])
def test_window_of_the_chain_walk(lengths):
    v = recorder(lengths)
    v.calculate_current_over_sk(0, 0)
    rows = [x for x in v.log if x[0] == "rows"]
    bars = [x[1] for x in v.log if x[0] == "bar"]
    total = sum(lengths)
    assert [n for _, _, n in rows] == list(range(total)) == bars
    assert [e for _, e, _ in rows] == [e for chain in v.group_energies for e in chain]
    evals = [(gi, j, keys) for kind, gi, j, keys in (x for x in v.log if x[0] == "eval")]
    expected = [(c, j, keys) for c, n in enumerate(lengths) for j, keys in WINDOWS[n]]
    assert evals == expected
    # Each position's rows come before its own evaluation and before the marks of later ones.
    assert v.log[0][0] == "rows" and v.log[1] == ("bar", 0)
    for name in ("gcols_dict", "grows_dict", "sigma_dict"):
        assert not hasattr(v, name)


def test_the_compiled_walk_matches_the_walk_through_the_methods():
    tp = photo_calculator(models.photodiode(), bias=[0.15, -0.05], frequencies=[0.35, 0.8], energy_point_density=60,
                          aba=False)

    per_position = ("calculate_retarded_greenfunction0_rows_and_cols", "calculate_current_over_energy")

    class Watched(pl.Vuzo):
        """Counts the lookups of the per-position methods: the compiled walk looks each up
        only to see that it is the class's own, once per photon energy."""
        lookups = 0

        def __getattribute__(self, name):
            if name in per_position:
                type(self).lookups += 1
            return super().__getattribute__(name)

    class Through(pl.Vuzo):
        evaluations = 0

        def calculate_current_over_energy(self, j, gi, s, k):
            type(self).evaluations += 1
            return super().calculate_current_over_energy(j, gi, s, k)

    a = sweep(tp, Watched)
    g_native = tp.hsd.G.recover(True)
    b = sweep(tp, Through)
    assert Watched.lookups <= len(per_position) * 2 < Through.evaluations
    np.testing.assert_allclose(a.C, b.C, rtol=1e-12, atol=0)
    np.testing.assert_allclose(a.DC, b.DC, rtol=1e-12, atol=0)
    np.testing.assert_allclose(g_native, tp.hsd.G.recover(True), rtol=0, atol=1e-12 * np.abs(g_native).max())


# ----------------------------------------------------------------------------- Landauer

def dense_transmission(tp, e, bias):
    h, s = tp.hsd.H[0][0].recover(), tp.hsd.S[0].recover()
    outer = [layers[-1] for layers in tp.hsd.ll_index]
    z = e * H
    sig = [models.chain_self_energy(z - b) for b in bias]
    a = z * s - h
    for o, x in zip(outer, sig):
        a[np.ix_(o, o)] -= x
    g = np.linalg.inv(a)
    gam = [1j * (x - np.conj(x)) for x in sig]
    (o0,), (o1,) = outer
    return 0.5 * np.real(gam[0] * gam[1] * (abs(g[o0, o1]) ** 2 + abs(g[o1, o0]) ** 2))


@pytest.mark.parametrize("device", [models.uniform_chain(n_central=3), models.photodiode()],
                         ids=["chain", "photodiode"])
@pytest.mark.parametrize("bias", [(0.0, 0.0), (0.04, -0.04), (-0.05, 0.02), (0.5, -0.45)],
                         ids=["zero", "small", "small reversed", "wider than the photon"])
def test_dark_current_is_the_landauer_integral(device, bias):
    tp = photo_calculator(device, bias=bias, frequencies=[0.4], energy_point_density=40)
    v = sweep(tp)
    mu = [b / H for b in bias]
    ref = 0.0
    for chain, weights in zip(v.f_group_energies[0], v.group_weights0):
        for e, w in zip(chain, weights):
            # A point on a lead's level (the wide window puts one on each edge, up to
            # rounding) is occupied.
            f = [0.0 if (e - m).real > 1e-12 else 1.0 for m in mu]
            ref += w * dense_transmission(tp, e, bias) * (f[0] - f[1])
    assert v.DC.dtype == float
    if bias == (0.0, 0.0):
        assert v.DC[0, 0, 0, 0] == 0
    else:
        assert v.DC[0, 0, 0, 0] == pytest.approx(H * ref, rel=1e-10)


# ----------------------------------------------------------------------------- physics

class SingleLeadTerms(pl.Vuzo):
    """Records the largest light term of pair 1, (0, 2): with lead 2 coupled to nothing,
    half a single lead's term at one position."""

    def calculate_current_over_energy(self, j, gi, s, k):
        out = super().calculate_current_over_energy(j, gi, s, k)
        self.largest = max(getattr(self, "largest", 0.0), abs(out[1][1]), abs(out[2][1]))
        return out


def test_mirror_symmetric_junction_carries_no_photocurrent():
    kw = dict(frequencies=[0.45, 0.6, 0.75], energy_point_density=100)
    tp = photo_calculator(models.mirror_dimer(third_lead=True), **kw)
    tp.lead_pairs = [[0, 1], [0, 2]]
    v = sweep(tp, SingleLeadTerms)
    single = 2 * v.largest * H
    assert single > 0
    assert np.all(np.abs(v.C[0, 0, :, 0]) <= 1e-10 * single)
    broken = photo_calculator(models.mirror_dimer(shift=0.1, third_lead=True), **kw)
    broken.lead_pairs = tp.lead_pairs
    assert np.all(np.abs(sweep(broken).C[0, 0, :, 0]) > 1e-4 * single)


def molecule_levels(device):
    """The two peaks of the molecule's density of states and their full widths at half
    maximum, from a dense inverse with the closed-form self-energies."""
    e = np.linspace(-1, 1, 20001)
    outer = [layers[-1] for layers in device.ll_index]
    c = device.central_index
    dos = np.empty_like(e)
    for n, x in enumerate(e):
        a = (x + 1e-9j) * device.s - device.h
        for o in outer:
            a[np.ix_(o, o)] -= models.chain_self_energy(x + 1e-9j)
        dos[n] = -np.trace(np.linalg.inv(a)[np.ix_(c, c)]).imag / np.pi
    peaks = [i for i in range(1, len(e) - 1) if dos[i] > dos[i - 1] and dos[i] >= dos[i + 1]]
    widths = []
    for i in peaks:
        above = np.flatnonzero(dos[i:] < dos[i] / 2)[0]
        widths.append(2 * (e[i + above] - e[i]))
    return e[peaks], np.array(widths)


@pytest.mark.parametrize("mirror", [False, True], ids=["photodiode", "mirror image"])
def test_photodiode_photocurrent_is_resonant_and_directed(mirror):
    device = models.photodiode(mirror=mirror)
    (lo, hi), widths = molecule_levels(device)
    gap, width = hi - lo, widths.max()
    omegas = np.r_[gap - 12 * width, gap - 10.5 * width, np.linspace(gap - width, gap + width, 9)]
    v = sweep(photo_calculator(device, frequencies=omegas, energy_point_density=800))
    light = np.real(v.C - v.DC)[0, 0, :, 0]
    sign = -1 if mirror else 1
    peak = np.argmax(sign * light)
    assert abs(omegas[peak] - gap) <= width
    assert sign * light[peak] > 0
    assert np.all(np.abs(light[:2]) < 0.05 * abs(light[peak]))


def test_light_terms_are_linear_in_the_power():
    device = models.photodiode()
    kw = dict(frequencies=[0.55, 0.6], energy_point_density=200)
    one = sweep(photo_calculator(device, power=100, **kw))
    two = sweep(photo_calculator(device, power=200, **kw))
    np.testing.assert_allclose(two.C - two.DC, 2 * (one.C - one.DC), rtol=1e-12)
    np.testing.assert_array_equal(one.DC, two.DC)
    dark = sweep(photo_calculator(device, power=0, **kw))
    np.testing.assert_array_equal(dark.C, dark.DC)


@pytest.mark.parametrize("given, direction", [([0, 0, 2], [0, 0, 1]), ([1, 0, 1], [2**-0.5, 0, 2**-0.5]),
                                              ([0, 3j, 4], [0, 0.6j, 0.8])])
def test_the_polarisation_is_a_direction(given, direction):
    # The light's polarisation is normalised: [0, 0, 2] gave 4 times the light-induced
    # current of [0, 0, 1], and [1, 0, 1] (light at 45 degrees) twice that of the unit
    # vector, without a word.
    device = models.photodiode()
    kw = dict(frequencies=[0.55, 0.6], energy_point_density=200)
    a, b = (sweep(photo_calculator(device, light_normalized_vector=v, **kw)) for v in (given, direction))
    assert np.abs(a.C - a.DC).max() > 0
    np.testing.assert_allclose(a.C, b.C, rtol=1e-12)
    assert a.light_normalized_vector == given  # the setting as it was given


# Narrow bias windows (V below the photon energy 0.7 eV): the chains put the window's
# edges on the leads' Fermi levels, and the edges' partners one photon energy away.
# Neither V x 50 points/eV nor (0.7 - V) x 50 is a whole number, so a bias change of
# 1e-9 V keeps the number of chains.
EDGE_BIASES = [0.41, 0.61]


@pytest.mark.parametrize("bias", EDGE_BIASES)
def test_currents_are_continuous_in_the_bias(bias):
    currents = []
    for v in (bias, bias + 1e-9):
        s = sweep(photo_calculator(models.photodiode(), bias=[v / 2, -v / 2], frequencies=[0.7]))
        currents.append([s.DC[0, 0, 0, 0], np.real(s.C - s.DC)[0, 0, 0, 0]])
    (dark, light), (dark_next, light_next) = currents
    assert dark > 0 and abs(light) > 0
    assert abs(dark_next - dark) < 1e-6 * dark
    assert abs(light_next - light) < 1e-6 * abs(light)


@pytest.mark.parametrize("bias", [0.0] + EDGE_BIASES)
def test_light_induced_currents_into_the_leads_add_to_zero(bias):
    # Lead 2 is coupled to nothing: pair (l, 2) carries half of lead l's current. A
    # strong light keeps the digits of C - DC beside the dark current.
    tp = photo_calculator(models.mirror_dimer(shift=0.1, third_lead=True), bias=[bias / 2, -bias / 2, 0.0],
                          frequencies=[0.63, 0.7], eta=1e-9, power=1e9)
    tp.lead_pairs = [[0, 2], [1, 2]]
    v = sweep(tp)
    light = np.real(v.C - v.DC)[0, 0]  # [photon energy, lead]
    assert np.all(np.abs(light) > 1e-5)
    assert np.all(np.abs(light.sum(axis=1)) <= 1e-6 * np.abs(light).max(axis=1))


def test_integration_modes_converge_to_the_same_currents():
    device = models.photodiode()
    results = {}
    for mode in (0, 1):
        for density in (100, 200, 400):
            v = sweep(photo_calculator(device, bias=[0.12, -0.12], frequencies=[0.6], integral_mode=mode,
                                       energy_point_density=density))
            results[mode, density] = v.C[0, 0, 0, 0], v.DC[0, 0, 0, 0]
    for k in (0, 1):  # net current, dark current
        diff = {d: abs(results[0, d][k] - results[1, d][k]) for d in (100, 200, 400)}
        assert diff[400] <= 0.01 * abs(results[1, 400][k])
        assert diff[400] <= diff[100]


# ----------------------------------------------------------------------------- parallel

@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [2, 3])
def test_currents_do_not_depend_on_the_split(nprocs):
    out = run_mpi("""
        import os; os.environ["MPLBACKEND"] = "Agg"
        import numpy as np
        import models
        from kovra import mpi
        from kovra.transport import photo_lowest as pl
        from kovra.transport.calculator import Transport
        pl.debug = True
        tp = Transport(models.tb_model(models.photodiode()), txt=None, bias=[0.1, -0.1])
        models.light_on_central_region(tp.PM)
        tp.pvt_kwargs = dict(light_normalized_vector=[0, 0, 1], frequencies=[0.3, 0.6], energy_point_density=30,
                             aba=False)
        split = pl.Vuzo(tp)
        assert split.energy_comm.size == mpi.world.size
        split.calculate_current()
        alone = pl.Vuzo(tp)
        alone.energy_comm = alone.kpt_comm = mpi.serial_comm
        alone.calculate_current()
        for name in ("C", "DC", "EC", "EE", "Gamma"):
            a, b = getattr(split, name), getattr(alone, name)
            assert np.allclose(a, b, rtol=1e-12, atol=1e-12 * np.abs(b).max()), name
        assert np.abs(split.EC).max() > 0
        print("same", mpi.world.rank)
    """, nprocs=nprocs)
    assert out.count("same") == nprocs


@pytest.mark.mpi
def test_failures_are_agreed_on_every_process():
    out = run_mpi("""
        import os; os.environ["MPLBACKEND"] = "Agg"
        import models
        from kovra import mpi
        from kovra.transport import photo_lowest as pl
        from kovra.transport.calculator import Transport
        tp = Transport(models.tb_model(models.photodiode()), txt=None)
        tp.pvt_kwargs = dict(light_normalized_vector=[0, 0, 1], frequencies=[0.3], energy_point_density=20)

        class Broken(pl.Vuzo):
            def reset(self, f):
                super().reset(f)
                if mpi.world.rank == 1:
                    self.sigmas[0] = []     # this process's walk fails
        for cls, density in ((Broken, 20), (pl.Vuzo, 5000)):
            tp.pvt_kwargs["energy_point_density"] = density
            pl.debug = density > 1000       # more chain energies than the debug arrays hold
            v = cls(tp)
            try:
                v.calculate_current()
            except Exception as exc:
                print(mpi.world.rank, type(exc).__name__, str(exc)[:60])
            else:
                print(mpi.world.rank, "no error")
    """, nprocs=2, timeout=60)
    lines = sorted(out.strip().splitlines())
    assert len(lines) == 4 and not any("no error" in x for x in lines)
    assert {x.split()[1] for x in lines} == {"IndexError", "ValueError"}
    assert any("failed on process 1" in x for x in lines)


# ----------------------------------------------------------------------------- bookkeeping

class Log:
    def __init__(self):
        self.calls = []


def bookkeeping_vuzo(nspins=2, npk=3, nf=4, pairs=([0, 1],), five=False):
    v = object.__new__(pl.Vuzo)
    log = []
    v.my_nspins, v.my_npk, v.frequencies = nspins, npk, np.arange(1, nf + 1) * 0.01
    v.lead_pairs, v.maxn_my_energies = [list(p) for p in pairs], 7
    v.energy_comm = v.kpt_comm = serial_comm
    v.hsd = SimpleNamespace(s=None, pk=None)
    v.reset_selfenergies = lambda s, k: log.append(("select", s, k, v.hsd.s, v.hsd.pk))

    def reset(f):
        log.append(("reset", f))
        v.group_energies = [[f]]
    v.reset = reset
    v.print_iter = lambda s, k, i: log.append(("header", s, k, i))

    def over_sk(s, k):
        log.append(("walk", s, k))
        n = len(v.lead_pairs)
        r = [np.full(n, s + 10 * k + 1j), np.full(n, 1.0 + s)]
        if five:
            r += [np.full((n, 7), 1 + 2j), np.full((n, 7), 3 + 4j), np.full((n, 7), 5 - 1j)]
        return tuple(r)
    v.calculate_current_over_sk = over_sk
    v.print_iter3 = lambda s, k, i: log.append(("line", s, k, i, v.C[s, k, i].copy()))
    return v, log


def test_sweep_bookkeeping(monkeypatch):
    v, log = bookkeeping_vuzo()
    v.calculate_current()
    assert sum(1 for x in log if x[0] == "reset") == sum(1 for x in log if x[0] == "walk") == 24
    assert [x for x in log if x[0] == "select"] == [("select", s, k, s, k) for s in range(2) for k in range(3)]
    assert v.f_group_energies == [[[f]] for f in v.frequencies]
    assert v.C.shape == v.DC.shape == (2, 3, 4, 1) and v.C.dtype == complex and v.DC.dtype == float
    assert v.C[1, 2, 3, 0] == 21 + 1j and v.DC[1, 0, 0, 0] == 2.0
    assert all(np.all(x[4] == x[1] + 10 * x[2] + 1j) for x in log if x[0] == "line")
    assert not hasattr(v, "EC")
    # debug: five results, the real parts of the last two
    monkeypatch.setattr(pl, "debug", True)
    v, log = bookkeeping_vuzo(nspins=1, npk=1, nf=2, five=True)
    v.calculate_current()
    assert v.EC.shape == (1, 1, 2, 1, 7) and v.EC.dtype == complex and v.EC[0, 0, 1, 0, 3] == 1 + 2j
    assert v.EE.dtype == v.Gamma.dtype == float and v.EE[0, 0, 0, 0, 0] == 3 and v.Gamma[0, 0, 1, 0, 6] == 5
    with pytest.raises(ValueError):
        bookkeeping_vuzo(five=False)[0].calculate_current()


def test_a_long_sweep_writes_progress_lines_between_photon_energies():
    # Photon energies of 2.1 s each: the line comes after the third (past 5 s), none inside one.
    import re
    import time

    v, log = bookkeeping_vuzo(nspins=1, npk=1, nf=3)
    over_sk = v.calculate_current_over_sk
    v.calculate_current_over_sk = lambda s, k: (time.sleep(2.1), over_sk(s, k))[1]
    v.text = lambda *values: log.append(("text",) + values)
    v.calculate_current()
    lines = [x for x in log if x[0] == "text"]
    assert len(lines) == 1 and log[-1] == lines[0]
    m = re.fullmatch(r"photo_lowest: 3/3 photon energies \(of all spins and k-points\), ([.\d]+) s", lines[0][1])
    assert m and float(m[1]) >= 5

@pytest.mark.parametrize("nf, pairs, shape", [(0, ([0, 1],), (2, 3, 0, 1)), (2, (), (2, 3, 2, 0))])
def test_sweep_without_photon_energies_or_lead_pairs(nf, pairs, shape):
    v, log = bookkeeping_vuzo(nf=nf, pairs=pairs)
    v.calculate_current()
    assert v.C.shape == v.DC.shape == shape
    assert sum(1 for x in log if x[0] == "select") == 6
    assert sum(1 for x in log if x[0] == "walk") == 6 * nf


def test_dry_run_stops_at_the_first_photon_energy_with_zero_arrays(monkeypatch):
    tp = photo_calculator(models.photodiode(), frequencies=[0.3, 0.5])
    v = pl.Vuzo(tp)
    monkeypatch.setattr(pl, "dry_run", True)
    called = []
    v.print_iter = lambda *a: called.append(a)
    with pytest.raises(SystemExit):
        v.calculate_current()
    assert called == [] and v.C.shape == (1, 1, 2, 1) and not v.C.any() and not v.DC.any()


def test_time_estimate_selects_spin_0_and_k_point_0(monkeypatch):
    tp = photo_calculator(models.photodiode(), frequencies=[0.3, 0.5], energy_point_density=20)
    tp.build_grid_side()  # its own log line, when first read
    lines = []
    tp.text = lambda *a: lines.append(a)
    v = pl.Vuzo(tp)
    for se in v.selfenergies:
        se.s, se.pk = 5, 7
    monkeypatch.setattr(pl, "debug", True)
    assert v.estimate_timecost_for_oneshot() is None
    assert [(se.s, se.pk) for se in v.selfenergies] == [(0, 0)] * 2
    assert v.frequency == v.frequencies[0]
    assert lines[0][0] == "timecost: " and lines[0][2] == "second" and lines[1][0] == "timecost: "
