"""kovra.transport.inspector, the bias-step recording: the step record's keys for every
combination of switches, the counters and the log, the user's extra entries, and the
step files read back through the reader.

The photon calculators are stand-ins here (tests/photon_stand_ins.py, put into
sys.modules): the switch table checks what is stored, not the photocurrent.
"""
import io
import os
import re
import sys

import numpy as np
import pytest

import models
import photon_stand_ins
from kovra.transport import inspector
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.tbmodel import TBModel

PHOTON_MODULES = ("kovra.transport.photo_lowest", "kovra.transport.photo_iterated")


pytestmark = pytest.mark.usefixtures("in_tmp_path")  # a bias step writes its files here


@pytest.fixture
def no_photon_modules(monkeypatch):
    for name in PHOTON_MODULES:
        monkeypatch.delitem(sys.modules, name, raising=False)


@pytest.fixture
def stand_ins(monkeypatch):
    photon_stand_ins.install(monkeypatch.setitem)


class Exchange:
    """tp.tio, keeping a copy of every record handed over (read back from its temporary
    file before the merge deletes it) and of every merge's arguments."""

    def __init__(self, tio):
        self.__dict__.update(tio=tio, records=[], merges=[])

    def __getattr__(self, name):
        return getattr(self.tio, name)

    def save_data(self, obj, **kw):
        self.tio.save_data(obj, **kw)
        self.records.append(self.tio.read_data(bias_step=kw["bias_step"], option="Analysis"))

    def arrange_analysis_data(self, *args):
        self.merges.append(args)
        self.tio.arrange_analysis_data(*args)


def calculator(device=None, points=21, plot_eta=None, **kw):
    kw.setdefault("txt", None)
    device = models.impurity_chain() if device is None else device
    model = device if isinstance(device, TBModel) else TBModel.from_device(device)
    contour = dict(plot_energy_point_num=points) if plot_eta is None else dict(plot_energy_point_num=points,
                                                                                 plot_eta=plot_eta)
    tp = Transport(model, contour=contour, **kw)
    tp.initialize_analysis()
    tp.tio = Exchange(tp.tio)
    return tp


def record_keys(listing, non_sc, analysis_mode, pv, debug, realspace):
    """The bias-step keys of the record, in order, from the tables of the step record."""
    keys = []
    if "tc" in listing:
        keys += ["tc", "dos", "current"]
    if "all_dos" in listing:
        keys += ["all_dos", "occupied_dos", "unoccupied_dos"]
    if realspace:
        keys += ["realspace_dos"]
    keys += ["nt", "vt", "ntx", "vtx", "nty", "vty", "lead_fermi", "lead_pairs", "bias", "gate", "charge", "magmom",
             "local_magmom", "contour", "force", "kpt_rank", "kpt_size", "domain_rank", "domain_parpos",
             "domain_parsize", "run_id", "orbital_indices", "transmission_dimension", "dos_dimension", "plot_info"]
    if non_sc:
        keys += ["total_energy"]
    if pv == "fc":
        keys += ["PIC", "PIDC", "PIC_dimension", "EPIC_dimension"] + (["EPIC", "EEP", "EGAMMA"] if debug else [])
    elif pv == "sc":
        keys += ["PIC", "PIDOS", "PIODOS", "PIUODOS", "PIC_dimension", "PIDOS_dimension"]
    return keys


def step_file_keys(record):
    """The keys the merge writes for a one-process record."""
    p = "K_0D_0_"
    keys = {p + "parpos"} | {p + x for x in ("vt", "vtx", "vty", "nt", "ntx", "nty")}
    keys |= {p + x for x in ("tc", "dos", "current") if x in record}
    keys |= {p + x for x in ("all_dos", "occupied_dos", "unoccupied_dos") if "all_dos" in record}
    keys |= {p + x for x in ("PIC", "PIDC", "EPIC", "EEP", "EGAMMA", "PIDOS", "PIODOS", "PIUODOS") if x in record}
    keys |= {"lead_fermi", "bias", "gate", "charge", "magmom", "local_magmom", "contour", "force", "newform",
             "domain_parsize", "kpt_size", "transmission_dimension", "dos_dimension", "plot_info", "run_id",
             "orbital_indices"}
    keys |= {x for x in ("realspace_dos", "PIC_dimension", "EPIC_dimension", "PIDOS_dimension") if x in record}
    return keys


SWITCHES = [
    # analysis_data_list, non_sc, analysis_mode, PV, debug, dos_realspace_energies
    ([], False, False, None, False, False),
    (["tc"], False, False, None, False, True),
    (["tc", "all_dos", "force"], False, False, "fc", False, False),
    (["tc", "all_dos", "force"], False, False, "fc", True, True),
    (["tc", "all_dos", "force"], True, False, "sc", False, False),
    (["tc", "all_dos", "force"], False, True, None, True, True),
    (["tc"], True, True, "sc", True, False),
    ([], False, True, "fc", False, False),
]


@pytest.mark.parametrize("listing, non_sc, analysis_mode, pv, debug, realspace", SWITCHES)
def test_switches_give_the_record_and_the_step_file(monkeypatch, stand_ins, listing, non_sc, analysis_mode, pv,
                                                     debug, realspace, tmp_path):
    params = dict(dos_realspace_energies=[-0.2, 0.3]) if realspace else {}
    tp = calculator(analysis_data_list=listing, analysis_mode=analysis_mode, analysis_parameters=params)
    tp.non_sc, tp.PV, tp.F_av = non_sc, pv, "stale forces"
    monkeypatch.setattr(inspector, "debug", debug)
    ins = tp.inspector
    forces, contours = [], []
    force = tp.calculate_force
    tp.calculate_force = lambda: forces.append(1) or force()
    collect_contour = ins.collect_contour
    ins.collect_contour = lambda tp_: contours.append(1) or collect_contour(tp_)
    ins.save_bias_step(tp)

    record = tp.tio.records[0]
    expected = record_keys(listing, non_sc, analysis_mode, pv, debug, realspace)
    assert list(record) == expected
    name = ("abias_step_0" if analysis_mode else "bias_step_0")
    assert tp.tio.merges == [(0, 0, analysis_mode)]
    stored = Transport_Plotter(mode=int(analysis_mode)).get_data(0, 0)
    assert set(stored) == step_file_keys(record) and os.listdir(tmp_path / "analysis_data/ionic_step_0") == [name]
    assert os.listdir(tmp_path / "temperary_data") == []

    self_consistent = not non_sc and not analysis_mode
    assert len(contours) == int(self_consistent) and (record["contour"] is None) is not self_consistent
    assert len(forces) == int(self_consistent and "force" in listing)
    assert tp.F_av == (None if self_consistent else "stale forces")
    if "force" in listing and self_consistent:
        assert record["force"].shape == (len(tp.atoms), 3)
    else:
        assert record["force"] is None
    if "tc" in listing:
        assert record["tc"].shape == (1, 1, 1, 21) and record["dos"].shape == (1, 1, tp.nbmol_inner, 21)
        if non_sc:
            assert record["current"].shape == () and record["current"].dtype.kind == "i" and record["current"] == 0
        else:
            np.testing.assert_array_equal(record["current"], ins.calculate_current(tp, record["tc"]))
    if realspace:
        assert record["realspace_dos"].shape[:2] == (2, tp.nspins)
    if pv == "fc":
        assert record["PIC_dimension"] == (1, 1, 3, 1) and record["EPIC_dimension"] == (1, 1, 3, 1, 4)
    if pv == "sc":
        assert record["PIC_dimension"] == (1, 1, 1) and record["PIDOS_dimension"] == (1, 1, 5)
    assert record["transmission_dimension"] == (1, 1, 1, 21) and record["dos_dimension"] == (1, 1, 3, 21)
    assert record["lead_pairs"].tolist() == [[0, 1]] and record["plot_info"][2] == tp.contour.kt
    assert (ins.data, ins.n_ele_step, ins.n_bias_step) == ({}, 0, 1)


def test_no_photon_module_is_loaded_without_photon_mode(no_photon_modules):
    tp = calculator(analysis_data_list=["tc", "all_dos", "force"])
    tp.run_bias_step()
    assert not any(name in sys.modules for name in PHOTON_MODULES)


def test_unknown_photon_mode_stops_after_the_total_energy(stand_ins):
    tp = calculator()
    tp.non_sc, tp.PV = True, "FC"
    ins = tp.inspector
    ins.n_ele_step = 3
    with pytest.raises(RuntimeError, match="^Unknown PV type$"):
        ins.save_bias_step(tp)
    assert "total_energy" in ins.data and "PIC" not in ins.data
    assert tp.tio.records == [] and tp.tio.merges == [] and not os.path.exists("analysis_data/ionic_step_0/bias_step_0")
    assert (ins.n_bias_step, ins.n_ele_step) == (0, 3)


def test_log_counters_and_the_overhead_file_at_the_first_step_only():
    log = io.StringIO()
    tp = calculator(txt=log)
    ins = tp.inspector
    written = []
    save = ins.save_overhead_data
    ins.save_overhead_data = lambda tp_: written.append(1) or save(tp_)
    for step in range(2):
        tp.run_bias_step()
        assert (ins.data, ins.n_ele_step, ins.n_bias_step) == ({}, 0, step + 1)
    lines = [x for x in log.getvalue().splitlines() if x.startswith("-----")]
    assert lines == ["----- saving bias step 0 ------", "----- saving bias step 1 ------"]
    assert written == [1] and ins.overhead_data_saved is True and os.path.exists("analysis_overhead")
    assert sorted(os.listdir("analysis_data/ionic_step_0")) == ["bias_step_0", "bias_step_1"]
    # the self-consistent entries went into the record handed over, not into the step file
    assert "ele_0_vt" in tp.tio.records[1] and "ele_0_vt" not in Transport_Plotter().get_data(1, 0)


# ----------------------------------------------------------------------------- read back

def test_uniform_chain_read_back_through_the_reader():
    # 60 points: a grid of 61 would hit the band edges at +-2 eV, where the lead
    # self-energy of a (nearly) real energy does not exist.
    tp = calculator(models.uniform_chain(n_central=3, n_layers=2), points=60, plot_eta=1e-9)
    tp.run_bias_step()
    p = Transport_Plotter()
    e = np.real(tp.inspector.energies)
    t, dos = p.tc(0), p.dos_array(0)
    inside, outside = np.abs(e) < 1.9, np.abs(e) > 2.1
    assert inside.sum() > 20 and outside.sum() > 10
    np.testing.assert_allclose(t[inside], 1.0, atol=1e-6)
    np.testing.assert_allclose(t[outside], 0.0, atol=1e-6)
    per_site = 1 / (np.pi * np.sqrt(4 - e[inside] ** 2))
    np.testing.assert_allclose(dos[:, inside], np.broadcast_to(per_site, dos[:, inside].shape), rtol=1e-3)


@pytest.mark.parametrize("v", [0.2, 0.5])
def test_reader_current_equals_the_recorded_current(v):
    # Two routes: the reader integrates the stored transmission over the run's plot
    # energies; the recording's calculate_current used the plot path's weights.
    tp = calculator(models.impurity_chain(delta=0.4), points=201, kt=0.05)
    tp.set_bias([v / 2, -v / 2])
    tp.run_bias_step()
    p = Transport_Plotter()
    data = p.get_data(0, 0)
    pieces = sum(np.real(x[0]) for k, x in data.items() if k.endswith("_current"))
    reader = np.ravel(p.get_info("current", 0))[0]
    assert pieces > 0.1 * v and reader == pytest.approx(pieces, abs=1e-4)


def test_ideal_chain_swept_end_to_end_carries_the_conductance_quantum():
    # The bias window (at most -+0.25 eV) lies well inside the overlap of the two leads'
    # shifted bands, where the chain transmits one channel: I = G0 V, both spins.
    g0 = 2 * 1.602176634e-19 ** 2 / 6.62607015e-34 * 1e6  # uA/V
    v = np.arange(6) / 10
    tp = calculator(models.uniform_chain(n_central=3), points=201, kt=0.05)
    tp.sweep([[x / 2, -x / 2] for x in v])
    volts, current = Transport_Plotter().iv(len(v))
    np.testing.assert_allclose(volts, v, atol=1e-15)
    assert current.shape == (len(v), 1) and current[0, 0] == 0.0
    np.testing.assert_allclose(current[1:, 0], g0 * v[1:], rtol=1e-3)



def test_sweep_writes_a_line_per_bias_step_with_its_current():
    # Three biases, three lines: the step's number, bias, current (the recorded one, as the
    # reader reads it back), its one self-consistent step and its time.
    log = io.StringIO()
    v = [0.1, 0.2, 0.3]
    tp = calculator(models.uniform_chain(n_central=3), points=201, kt=0.05, txt=log)
    tp.sweep([[x / 2, -x / 2] for x in v])
    lines = [line for line in log.getvalue().splitlines() if line.startswith("sweep:")]
    assert len(lines) == 3
    _, current = Transport_Plotter().iv(len(v))
    pattern = (r"sweep: bias step (\d+) \((\d)/3\): bias \[([-.\d]+), ([-.\d]+)\] V, "
               r"current ([-.\de+]+) uA, 1 iteration, [.\d]+ s")
    for n, (line, x, i) in enumerate(zip(lines, v, current[:, 0])):
        m = re.fullmatch(pattern, line)
        assert m, line
        assert (int(m[1]), int(m[2])) == (n, n + 1)
        assert (float(m[3]), float(m[4])) == pytest.approx((x / 2, -x / 2), abs=1e-12)
        assert float(m[5]) == pytest.approx(i, rel=1e-5)
    # after the step's own log lines, never before them
    assert log.getvalue().index("----- saving bias step 2 ------") < log.getvalue().index(lines[2])

# ----------------------------------------------------------------------------- extra entries

def test_expressions_see_the_recording_and_the_module():
    tp = calculator()
    tp.special_datas = [
        ("True", "(self is tp.inspector, float(np.sum(tc)), ns, npk, nlp, ne, nb, nf, Hartree, len(ks_map))", "seen"),
        ("self.n_bias_step == 1", "'second step'", "late"),
        ("name == 'names' and obj.startswith('sorted')",
         "sorted({'tc', 'nt', 'plot_path', 'realspace_dos', 'Vuzo', 'condition'} & set(dir()))", "names"),
    ]
    tp.run_bias_step()
    first = tp.tio.records[0]
    from ase.units import Hartree

    assert first["seen"] == (True, float(np.sum(first["tc"])), 1, 1, 1, 21, 3, 0, Hartree, 1)
    assert "late" not in first and first["names"] == ["condition", "nt", "plot_path", "tc"]
    tp.run_bias_step()
    assert tp.tio.records[1]["late"] == "second step"


def test_realspace_dos_is_not_among_the_names():
    tp = calculator(analysis_parameters=dict(dos_realspace_energies=[0.0]))
    tp.special_datas = [("True", "realspace_dos", "x")]
    with pytest.raises(NameError, match="realspace_dos"):
        tp.inspector.save_bias_step(tp)


def test_an_extra_tc_replaces_the_transmission_in_the_step_file():
    tp = calculator()
    tp.special_datas = [("True", "np.full_like(tc, 7.0)", "tc")]
    tp.run_bias_step()
    assert np.all(Transport_Plotter().get_info("tc", 0) == 7.0)


def test_an_entry_of_two_elements_raises_after_the_earlier_ones():
    tp = calculator()
    tp.special_datas = [("True", "1", "first"), ("True", "2")]
    ins = tp.inspector
    with pytest.raises(ValueError, match="expected 3"):
        ins.save_bias_step(tp)
    assert ins.data["first"] == 1 and tp.tio.records == [] and ins.n_bias_step == 0


@pytest.mark.parametrize("expression", ["tp", "lambda: 0", "[1, {'a': self}]", "np.array([None], dtype=object)",
                                        "np.ma.masked_array([1.0])"])
def test_a_value_that_is_not_plain_data_is_refused_naming_the_key(expression):
    tp = calculator()
    tp.special_datas = [("True", "{'fine': (1, 2.5, 'x', None, np.arange(2), np.float64(1))}", "plain"),
                        ("True", expression, "not_data")]
    with pytest.raises(TypeError, match="'not_data'"):
        tp.inspector.save_bias_step(tp)
    assert "plain" in tp.inspector.data and tp.tio.records == []


def test_an_expression_cannot_rebind_the_module_names(monkeypatch):
    monkeypatch.setattr(inspector, "debug", False)
    tp = calculator()
    tp.special_datas = [("globals().update(debug=True, np=None) or True", "debug", "seen")]
    tp.run_bias_step()
    # each evaluation starts from a fresh copy: the value saw the module's own debug
    assert tp.tio.records[0]["seen"] is False
    assert inspector.debug is False and inspector.np is np
