"""Runs as notebooks and scripts make them: a run read back after a rerun, two spins, a
resumed run, sweeps in a set_model loop, a cell run again, a sweep made in parts, and
changes of what a recorded step depends on, each giving its own curve."""
import os
import re
import warnings

import numpy as np
import pytest

import models
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel
from test_ordinary_use import quiet, transmission


# ---- reruns and spins ------------------------------------------------------------------------

def sweep(biases, nspins=1):
    """A sweep of the impurity chain (its one spin given twice for `nspins` 2) in the
    working directory; returns the log and each step's current in microamperes as the
    analysis object integrates it (both spins)."""
    import io

    from ase.units import _e, _hplanck

    m = TBModel.from_device(models.impurity_chain())
    if nspins == 2:
        twice = [dict(h00=np.concatenate([x.h00] * 2), h01=np.concatenate([x.h01] * 2), s00=x.s00, s01=x.s01,
                      fermi=x.fermi) for x in m.leads]
        m = TBModel(np.concatenate([m.h] * 2), m.s, m.ll_index, twice)
    log = io.StringIO()
    tp = Transport(m, txt=log, kt=0.05)
    tp.initialize_analysis()
    tp.sweep(biases)
    currents = []
    for b in biases:
        tp.set_bias(b)
        tc, _ = tp.inspector.collect_transmission_and_dos(tp)
        per_spin = tp.inspector.calculate_current(tp, tc).real.sum()
        currents.append(per_spin * 1e6 * _e ** 2 / _hplanck * (2 if nspins == 1 else 1))
    logged = [float(x) for x in re.findall(r"current ([-0-9.e+]+) uA", log.getvalue())]
    return log.getvalue(), np.array(currents), np.array(logged)


def test_a_rerun_reads_back_as_the_new_run_alone(in_tmp_path):
    from kovra.transport.inspector import Transport_Plotter

    long = [[0.1 * x, -0.1 * x] for x in range(4)]
    short = [[-0.05 * x, 0.05 * x] for x in (1, 2)]
    _, first, _ = sweep(long)
    log, second, logged = sweep(short)
    assert "6 file(s) of an earlier run in this directory moved to analysis_data/earlier_run_1/" in log
    volts, current = Transport_Plotter().iv(2)
    # As meant: the new run alone, in ascending order of the voltage, its current signed
    # (electrons from lead 1 to lead 0 at a negative bias difference), its size the log's.
    np.testing.assert_allclose(volts, [-0.2, -0.1], rtol=1e-14)
    np.testing.assert_allclose(current[:, 0], -second[::-1], rtol=1e-9)
    np.testing.assert_allclose(second, logged, rtol=1e-5)
    with pytest.raises(FileNotFoundError, match="bias_step_2"):
        Transport_Plotter().iv(4)
    # Nothing of the earlier run is lost: it reads back whole where it was moved.
    os.chdir("analysis_data/earlier_run_1")
    np.testing.assert_allclose(Transport_Plotter().iv(4)[1][:, 0], first, rtol=1e-9)


def test_a_run_of_two_spins_gives_the_current_of_one(in_tmp_path):
    from kovra.transport.inspector import Transport_Plotter

    biases = [[0.1, -0.1], [-0.2, 0.2]]
    os.mkdir("one")
    os.chdir("one")
    _, one, _ = sweep(biases)
    maps = [Transport_Plotter().diamond(0)]
    os.chdir("..")
    os.mkdir("two")
    os.chdir("two")
    _, two, logged = sweep(biases, nspins=2)
    volts, current = Transport_Plotter().iv(2)
    # As meant: a spin-degenerate model run with two spins carries the current of one
    # run with a single spin, each spin half of it.
    assert current.shape == (2, 2)
    np.testing.assert_allclose(volts, [-0.4, 0.2], rtol=1e-14)  # (ascending: the second step first)
    np.testing.assert_allclose(np.abs(current.sum(axis=1)), two[::-1], rtol=1e-9)
    np.testing.assert_allclose(two, one, rtol=1e-12)
    np.testing.assert_allclose(two, logged, rtol=1e-5)
    np.testing.assert_allclose(current[:, 0], current[:, 1], rtol=1e-14)
    maps.append(Transport_Plotter().diamond(0))
    np.testing.assert_allclose(maps[1], maps[0], rtol=1e-12, atol=1e-12)
    with pytest.raises(ValueError, match="spinpol=False, but the run recorded 2 spins"):
        Transport_Plotter().iv(2, False)


def rashba_kwant(kwant, width=2, half_length=2, barrier=0.6, t=-1.0, alpha=0.3, zeeman=0.25):
    """`models.rashba_wire` built in kwant from its parameters (kwant's H[a, b] = the
    hopping from b to a), its two leads along the strip."""
    s0, sx, sz = np.eye(2), np.array([[0, 1], [1, 0]]), np.diag([1, -1])
    lat = kwant.lattice.square(norbs=2)

    def fill(builder, columns, onsite, forward):
        for z in columns:
            for y in range(width):
                builder[lat(z, y)] = onsite(z) * s0 + zeeman * sx
        for z in columns:
            for y in range(width):
                if z in forward:
                    builder[lat(z, y), lat(z + 1, y)] = t * s0 + 1j * alpha * sx
                if y + 1 < width:
                    builder[lat(z, y), lat(z, y + 1)] = t * s0 - 1j * alpha * sz

    wire = kwant.Builder()
    n = 2 * half_length + 1
    fill(wire, range(n), lambda z: barrier if z == half_length else 0.0, range(n - 1))
    lead = kwant.Builder(kwant.TranslationalSymmetry((-1, 0)))
    fill(lead, [0], lambda z: 0.0, [0])
    wire.attach_lead(lead)
    wire.attach_lead(lead.reversed())
    return wire.finalized()


def test_a_spin_orbit_wire_counts_its_current_once(tmp_path, monkeypatch):
    """A model whose orbitals carry the spin: its T counts both spins, and the sweep's
    log, iv, diamond and the README's route count its current once (they doubled it)."""
    import io

    from ase.units import _e, _hplanck

    from kovra.transport.inspector import Transport_Plotter

    kwant = pytest.importorskip("kwant")
    uA = 1e6 * _e ** 2 / _hplanck
    biases = [[0.05, -0.05], [0.2, -0.2]]
    maps = {}
    for once in (True, False):
        (tmp_path / str(once)).mkdir()
        monkeypatch.chdir(tmp_path / str(once))
        log = io.StringIO()
        tp = Transport(TBModel.from_device(models.rashba_wire(), spin_in_orbitals=once), txt=log, kt=0.025,
                       contour=dict(plot_eta=1e-6))
        assert tp.spin_degeneracy == (1 if once else 2)
        tp.sweep(biases if once else biases[:1])
        maps[once] = Transport_Plotter().diamond(0)
        if not once:
            break
        volts, current = Transport_Plotter().iv(2)
        logged = np.array([float(x) for x in re.findall(r"current ([-0-9.e+]+) uA", log.getvalue())])
        # Its T is kwant's, both spins in it (the model's spin once).
        wire = rashba_kwant(kwant)
        tp.set_bias([0, 0])
        for e in (-1.7, -0.4, 0.3):
            t = tp.inspector.calculate_transmission(tp, 0, 0, e)[0]
            assert t == pytest.approx(kwant.smatrix(wire, e).transmission(1, 0), abs=1e-12)
            assert 1.2 < t < 4
        # As meant: the Landauer integral of T counted once, on a fine grid of real energies.
        energies = np.linspace(-0.4, 0.4, 321)
        for n, bias in enumerate(biases):
            tp.set_bias(bias)
            tc, _ = tp.inspector.collect_transmission_and_dos(tp, energies)
            window = 1 / (1 + np.exp((energies - bias[0]) / 0.025)) - 1 / (1 + np.exp((energies - bias[1]) / 0.025))
            landauer = uA * np.trapezoid(tc[0, 0, 0] * window, energies)
            assert volts[n] == pytest.approx(bias[0] - bias[1])
            assert current[n, 0] == pytest.approx(landauer, rel=2e-4)
            assert logged[n] == pytest.approx(landauer, rel=2e-4)
            tc_path, _ = tp.inspector.collect_transmission_and_dos(tp)
            readme = tp.inspector.calculate_current(tp, tc_path).real.sum() * tp.spin_degeneracy * uA
            assert readme == pytest.approx(logged[n], rel=1e-5)
        with pytest.raises(ValueError, match=r"iv: spinpol=False, but the run's orbitals carry the spin"):
            Transport_Plotter().iv(2, False)
        np.testing.assert_allclose(Transport_Plotter().iv(2, True)[1], current, rtol=1e-15)
    # The same step read without the flag (the default model) doubles the map.
    np.testing.assert_allclose(maps[False], 2 * maps[True], rtol=1e-12, atol=1e-12)


def test_a_resumed_run_continues_its_steps(in_tmp_path):
    from kovra.transport.inspector import Transport_Plotter

    sweep([[0.05, -0.05], [0.1, -0.1]])
    tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None, kt=0.05)
    tp.n_bias_step = 2  # resuming at step 2: the steps before stay, of the same run
    tp.initialize_analysis()
    tp.sweep([[0.15, -0.15]])
    assert not os.path.exists("analysis_data/earlier_run_1")
    np.testing.assert_allclose(Transport_Plotter().iv(3)[0], [0.1, 0.2, 0.3], rtol=1e-14)


# ---- sweeps as notebooks and scripts run them: one sweep, one curve --------------------------------

def chain(delta=0.5):
    return TBModel.from_device(models.impurity_chain(delta=delta))


def small_path(model, txt=None):
    return Transport(model, txt=txt, kt=0.05, contour=dict(plot_energy_point_num=41))


def fresh_curve(model, biases, where):
    """iv of `biases` as a fresh calculator of `model` records them in the directory `where`."""
    from kovra.transport.inspector import Transport_Plotter

    home = os.getcwd()
    os.makedirs(where)
    os.chdir(where)
    try:
        small_path(model).sweep(biases)
        return Transport_Plotter().iv(len(biases))
    finally:
        os.chdir(home)


def recorded_files():
    """Every file below the working directory's analysis_data with its bytes."""
    from pathlib import Path

    return {str(p): p.read_bytes() for p in Path("analysis_data").rglob("*") if p.is_file()}


def test_each_sweep_of_a_set_model_loop_reads_back_as_its_own_curve(in_tmp_path):
    """The README's sweep of a parameter of the device, tp.set_model per value with a sweep
    and Transport_Plotter().iv(len(b)) each time: each gives the curve that a fresh
    calculator of that model records (it gave the first model's for every later one), the
    run of the value before moved aside whole and said in the log."""
    import io

    from kovra.transport.inspector import Transport_Plotter

    b = [[0.0, 0.0], [0.1, -0.1], [0.2, -0.2]]
    log = io.StringIO()
    tp = small_path(chain(0.5), txt=log)
    curves = []
    for delta in (0.5, 1.5):
        tp.set_model(chain(delta))
        tp.sweep(b)
        curves.append(Transport_Plotter().iv(len(b)))
    for delta, (volts, current) in zip((0.5, 1.5), curves):
        fresh_volts, fresh_current = fresh_curve(chain(delta), b, f"fresh_{delta}")
        np.testing.assert_array_equal(volts, fresh_volts)
        np.testing.assert_allclose(current, fresh_current, rtol=1e-12)
    assert abs(curves[1][1][2, 0] / curves[0][1][2, 0] - 1) > 0.1
    assert "analysis: a new run begins at bias step 0 (the model (set_model) changed" in log.getvalue()
    os.chdir("analysis_data/earlier_run_1")
    np.testing.assert_array_equal(Transport_Plotter().iv(3)[1], curves[0][1])


def test_a_sweep_cell_run_again_reads_back_as_its_own_curve(in_tmp_path):
    """A notebook cell with a sweep, run again with other biases (from 0 V again): iv reads
    the new sweep (it read the first one's steps), the first moved aside whole; asked for
    more steps than the run has, iv says how many it has."""
    from kovra.transport.inspector import Transport_Plotter

    first_biases, second_biases = [[0.0, 0.0], [0.1, -0.1], [0.2, -0.2]], [[0.0, 0.0], [0.3, -0.3]]
    tp = small_path(chain())
    tp.sweep(first_biases)
    first = Transport_Plotter().iv(3)
    tp.sweep(second_biases)
    volts, current = Transport_Plotter().iv(2)
    fresh_volts, fresh_current = fresh_curve(chain(), second_biases, "fresh")
    np.testing.assert_array_equal(volts, [0.0, 0.6])
    np.testing.assert_allclose(current, fresh_current, rtol=1e-12)
    with pytest.raises(FileNotFoundError, match=r"iv: 3 bias steps asked for, but the run in this directory has 2 "
                                                r"\(.*bias_step_0 to .*bias_step_1\): ask for at most 2, iv\(2\); 1 "
                                                r"earlier run\(s\) in analysis_data/earlier_run_<k>/"):
        Transport_Plotter().iv(3)
    os.chdir("analysis_data/earlier_run_1")
    np.testing.assert_array_equal(Transport_Plotter().iv(3)[1], first[1])


def test_a_bias_within_rounding_of_a_recorded_one_is_that_bias(in_tmp_path):
    """A cell run again with its bias written as a sum (0.1 + 0.05, the last bit off 0.15):
    it records that bias again, so a new run begins (it went on with the run, and iv
    listed 0.3 V twice)."""
    import io

    from kovra.transport.inspector import Transport_Plotter

    log = io.StringIO()
    tp = small_path(chain(), txt=log)
    tp.sweep([[0.15, -0.15], [0.25, -0.25]])
    assert 0.1 + 0.05 != 0.15
    tp.sweep([[0.1 + 0.05, -(0.1 + 0.05)]])
    assert "records the bias [0.15000000000000002, -0.15000000000000002] V again, which the run recorded at bias " \
           "step 0" in log.getvalue()
    np.testing.assert_allclose(Transport_Plotter().iv(1)[0], [0.3], rtol=1e-14)
    with pytest.raises(FileNotFoundError, match="the run in this directory has 1"):
        Transport_Plotter().iv(2)


def test_a_sweep_made_in_parts_is_one_run_and_iv_says_what_it_reads(in_tmp_path):
    """A sweep made a bias at a time (as the demo records its curve, a line printed after
    each) goes on with one run, which iv reads whole; iv asked for fewer steps than the run
    has says which it reads."""
    from kovra.transport.inspector import Transport_Plotter

    tp = small_path(chain())
    biases = [[0.0, 0.0], [0.1, -0.1], [0.2, -0.2], [0.3, -0.3]]
    for bias in biases:
        tp.sweep([bias])
    volts, current = Transport_Plotter().iv(4)
    np.testing.assert_array_equal(volts, [0.0, 0.2, 0.4, 0.6])
    np.testing.assert_allclose(current, fresh_curve(chain(), biases, "fresh")[1], rtol=1e-12)
    assert sorted(os.listdir("analysis_data")) == ["ionic_step_0"]
    with pytest.warns(RuntimeWarning, match=r"iv: reads the first 2 bias steps \(.*bias_step_0 to .*bias_step_1\) "
                                            r"of the 4 that the run in this directory has: iv\(4\) reads them all"):
        Transport_Plotter().iv(2)


def test_a_run_extended_with_lower_biases_reads_back_in_ascending_order(in_tmp_path):
    """A run recorded from 0.6 V down to a zero bias given as -0.0 (a cell edited a bias at a
    time): iv gives the voltages in ascending order, each with its own current (it gave
    them in recording order), and the zero bias is 0 in iv and in the log (it was "-0")."""
    import io

    from kovra.transport.inspector import Transport_Plotter

    log = io.StringIO()
    tp = small_path(chain(), txt=log)
    for bias in ([0.3, -0.3], [0.1, -0.1], [-0.0, 0.0], [0.2, -0.2]):
        tp.sweep([bias])
    volts, current = Transport_Plotter().iv(4)
    np.testing.assert_array_equal(volts, [0.0, 0.2, 0.4, 0.6])
    assert not np.signbit(volts[0])
    ascending = [[0.0, 0.0], [0.1, -0.1], [0.2, -0.2], [0.3, -0.3]]
    np.testing.assert_allclose(current, fresh_curve(chain(), ascending, "fresh")[1], rtol=1e-12)
    lines = [x for x in log.getvalue().splitlines() if x.startswith("sweep:")]
    assert "bias [0, 0] V" in lines[2] and not re.search(r"-0(?![.\d])", "\n".join(lines)), lines


def change_path(tp):
    """Another plot path, written into the calculator's contour."""
    tp.contour.plot_energy_point_num = 31


@pytest.mark.parametrize("change, changed", [
    (lambda tp: tp.set_bias([0.0, 0.0], gate=0.0), "gate"),
    (lambda tp: setattr(tp, "kt", 0.025), "kT"),
    (lambda tp: setattr(tp, "lead_fermi", [0.05, 0.05]), "lead_fermi, the plot path"),
    (change_path, "the contour's settings, the plot path"),
    (lambda tp: tp.set_model(chain()), None),
], ids=["the gate back", "kT", "the lead Fermi levels", "the plot path", "the same model set again"])
def test_a_change_of_what_the_steps_depend_on_begins_a_new_run(in_tmp_path, change, changed):
    """A run recorded at a gate of 0.3 V, then a change of something its steps depend on,
    however made, and a sweep of a new bias: the new bias begins a new run, said in the log
    naming what changed, the earlier run moved aside whole (the gate set back went on with
    the run: iv(4) read three steps at 0.3 V and one at 0 V as one curve). A model of the
    same values set again changes nothing: the run goes on."""
    import io

    from kovra.transport.inspector import Transport_Plotter

    log = io.StringIO()
    tp = small_path(chain(), txt=log)
    tp.set_bias([0.0, 0.0], gate=0.3)
    first = [[0.0, 0.0], [0.1, -0.1], [0.2, -0.2]]
    tp.sweep(first)
    change(tp)
    tp.sweep([[0.3, -0.3]])
    if changed is None:
        assert "a new run begins" not in log.getvalue()
        np.testing.assert_allclose(Transport_Plotter().iv(4)[0], [0.0, 0.2, 0.4, 0.6], rtol=1e-14)
        return
    assert f"analysis: a new run begins at bias step 0 ({changed} changed since the run's last step" in log.getvalue()
    volts, current = Transport_Plotter().iv(1)
    np.testing.assert_allclose(volts, [0.6], rtol=1e-14)
    with pytest.raises(FileNotFoundError, match=r"iv: 2 bias steps asked for, but the run in this directory has 1"):
        Transport_Plotter().iv(2)
    if changed == "gate":  # recorded at the gate it was set back to: a fresh calculator's step
        np.testing.assert_allclose(current, fresh_curve(chain(), [[0.3, -0.3]], "fresh")[1], rtol=1e-12)
    os.chdir("analysis_data/earlier_run_1")
    np.testing.assert_allclose(Transport_Plotter().iv(3)[0], [0.0, 0.2, 0.4], rtol=1e-14)


@pytest.mark.parametrize("typo, error, words", [
    ([0.2, "-0.2x"], TypeError, "sweep: biases[2] = [0.2, '-0.2x']: bias[1] (lead 1): expected a real number"),
    ([0.2, -0.2, 0.0], ValueError, "sweep: biases[2] = [0.2, -0.2, 0.0]: bias: expected 2 values (one per lead)"),
    (0.2, ValueError, "sweep: biases[2] = 0.2: bias: expected one value per lead (2), got a single number"),
    ([0.2, float("nan")], ValueError, "sweep: biases[2] = [0.2, nan]: bias[1] (lead 1)"),
], ids=["text", "three values", "a number", "nan"])
def test_a_typo_in_a_sweep_records_nothing(in_tmp_path, typo, error, words):
    """A typo in the third bias of a sweep: raised before the first step, naming the entry,
    with nothing recorded or moved (it recorded two steps, and the corrected cell went on
    after them: V = [0, 0.2, 0])."""
    from kovra.transport.inspector import Transport_Plotter

    tp = small_path(chain())
    tp.sweep([[0.0, 0.0]])  # the cell before: its run stays as it is
    before = recorded_files()
    with pytest.raises(error, match=re.escape(words)) as refused:
        tp.sweep([[0.0, 0.0], [0.1, -0.1], typo])
    assert "nothing was recorded" in str(refused.value)
    assert recorded_files() == before and tp.bias == [0.0, 0.0]
    tp.sweep([[0.0, 0.0], [0.1, -0.1], [0.2, -0.2]])
    assert Transport_Plotter().iv(3)[0].tolist() == [0.0, 0.2, 0.4]


def test_a_resumed_run_never_writes_over_a_recorded_step(in_tmp_path):
    """A restart whose n_bias_step names a step that exists is refused, saying where the
    run may go on, and leaves every file as it was (it overwrote the step, and iv joined
    the two jobs' steps: V = [0, 1.0, 0.4]); resumed there, the run goes on."""
    from kovra.transport.inspector import Transport_Plotter

    small_path(chain()).sweep([[0.0, 0.0], [0.5, -0.5], [1.0, -1.0]])
    before = recorded_files()
    tp = small_path(chain())
    tp.n_bias_step = 1
    tp.initialize_analysis()
    with pytest.raises(RuntimeError, match=r"analysis: bias step 1 of ionic step 0 is recorded already "
                                           r"\(analysis_data/ionic_step_0/bias_step_1\): a recorded step is never "
                                           r"written over, .* tp.n_bias_step = 3 before"):
        tp.sweep([[0.2, -0.2]])
    assert recorded_files() == before
    tp = small_path(chain())
    tp.n_bias_step = 3
    tp.initialize_analysis()
    tp.sweep([[0.2, -0.2]])
    assert Transport_Plotter().iv(4)[0].tolist() == [0.0, 0.4, 1.0, 2.0]  # (ascending)


def test_after_a_sweep_the_calculator_stays_at_its_last_bias(in_tmp_path):
    """A transmission computed after a sweep is that of the sweep's last bias, until the
    bias is set back."""
    model = TBModel.from_device(models.impurity_chain())

    def transmission(tp, e=0.4):
        return tp.inspector.calculate_transmission(tp, 0, 0, e + 1e-4j)[0]

    tp = quiet(model, kt=0.05)
    tp.initialize_analysis()
    before = transmission(tp)
    tp.sweep([[0.1, -0.1], [0.3, -0.3]])
    assert tp.bias == [0.3, -0.3]
    after = transmission(tp)
    assert abs(after - before) > 1e-3
    tp.set_bias([0.0, 0.0])
    assert transmission(tp) == pytest.approx(before, rel=1e-12)
    tp.set_bias([0.3, -0.3])
    assert transmission(tp) == pytest.approx(after, rel=1e-12)
