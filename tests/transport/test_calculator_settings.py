"""Settings written on the calculator as scripts write them, between two sweeps: what is
written is what the next step computes and records (a fresh calculator made with it is
the reference), written whole or changed in place; what cannot be taken is refused
naming it and leaves the setting as it was; kT and the occupations stay one value; and
at 2 and 3 processes a setting written on one process alone is refused on every one."""
import os
import pickle
import re

import numpy as np
import pytest
from ase.units import Hartree

import models
from kovra.dft.occupations import FermiDirac
from kovra.transport.calculator import CONTOUR_KEYWORDS, Transport
from kovra.transport.tbmodel import TBModel
from mpirun import run_mpi

BASE = dict(txt=None, kt=0.05, contour=dict(plot_energy_point_num=41))


def chain():
    return TBModel.from_device(models.impurity_chain(delta=0.5))


def calculator(**settings):
    return Transport(chain(), **{**BASE, **settings})


def newest_step(tp):
    """The step file the calculator's analysis object recorded last, as a dictionary."""
    ins = tp.inspector
    name = "abias_step_" if tp.analysis_mode else "bias_step_"
    with open(f"analysis_data/ionic_step_{ins.n_ion_step}/{name}{ins.n_bias_step - 1}", "rb") as f:
        return pickle.load(f)


def direct_current(tp):
    """The current of the plot path's T without a recorded step, as a script computes it."""
    tc, _ = tp.inspector.collect_transmission_and_dos(tp)
    return tp.inspector.calculate_current(tp, tc)


def assert_same_step(mine, fresh, where=""):
    """Two step files alike, the run's identity aside: arrays and numbers to rounding
    (the grid side's profiles are not repeatable to the last bit)."""
    if isinstance(fresh, dict):
        keys = set(fresh) - {"run_id"}
        assert set(mine) - {"run_id"} == keys, where
        for key in keys:
            assert_same_step(mine[key], fresh[key], f"{where}[{key!r}]")
    elif isinstance(fresh, (list, tuple)):
        assert len(mine) == len(fresh), where
        for i, (a, b) in enumerate(zip(mine, fresh)):
            assert_same_step(a, b, f"{where}[{i}]")
    elif isinstance(fresh, (np.ndarray, float, complex, np.number)) and not isinstance(fresh, bool):
        scale = float(np.max(np.abs(fresh))) if np.size(fresh) else 0.0
        np.testing.assert_allclose(mine, fresh, rtol=1e-10, atol=1e-12 * scale, err_msg=where)
    else:
        assert mine == fresh, where


def in_place_width(tp):
    tp.occupations.width = 0.07 / Hartree


def in_place_pairs(tp):
    tp.analysis_parameters["lead_pairs"] = [[0, 1], [1, 0]]


def at_bias(tp):
    tp.bias = [0.2, -0.2]
    tp.run_bias_step()


WRITES = [
    # (name, the write, the fresh calculator's keywords)
    ("lead_fermi moved alike", lambda tp: setattr(tp, "lead_fermi", [0.1, 0.1]), dict(lead_fermi=[0.1, 0.1])),
    ("lead_fermi of one lead", lambda tp: setattr(tp, "lead_fermi", [0.0, 0.1]), dict(lead_fermi=[0.0, 0.1])),
    ("lead_fermi in place", lambda tp: tp.lead_fermi.__setitem__(0, 0.1), dict(lead_fermi=[0.1, 0.0])),
    ("kt", lambda tp: setattr(tp, "kt", 0.07), dict(kt=0.07)),
    ("occupations", lambda tp: setattr(tp, "occupations", FermiDirac(0.07)), dict(kt=0.07)),
    ("occupations' width in place", in_place_width, dict(kt=0.07)),
    ("the contour's kt", lambda tp: setattr(tp.contour, "kt", 0.07), dict(kt=0.07)),
    ("gate", lambda tp: setattr(tp, "gate", 0.3), dict(gate=0.3)),
    ("plot_energy_point_num", lambda tp: setattr(tp.contour, "plot_energy_point_num", 61),
     dict(contour=dict(plot_energy_point_num=61))),
    ("plot_energy_range", lambda tp: setattr(tp.contour, "plot_energy_range", [-3.0, 3.0]),
     dict(contour=dict(plot_energy_point_num=41, plot_energy_range=[-3.0, 3.0]))),
    ("plot_eta", lambda tp: setattr(tp.contour, "plot_eta", 1e-2), dict(contour=dict(plot_energy_point_num=41, plot_eta=1e-2))),
    ("eta", lambda tp: setattr(tp.contour, "eta", 1e-3), dict(contour=dict(plot_energy_point_num=41, eta=1e-3))),
    ("min_energy", lambda tp: setattr(tp.contour, "min_energy", -8.0),
     dict(contour=dict(plot_energy_point_num=41, min_energy=-8.0))),
    ("analysis_parameters", lambda tp: setattr(tp, "analysis_parameters", dict(lead_pairs=[[0, 1], [1, 0]])),
     dict(analysis_parameters=dict(lead_pairs=[[0, 1], [1, 0]]))),
    ("analysis_parameters in place", in_place_pairs, dict(analysis_parameters=dict(lead_pairs=[[0, 1], [1, 0]]))),
    ("analysis_data_list", lambda tp: setattr(tp, "analysis_data_list", ["tc", "all_dos"]),
     dict(analysis_data_list=["tc", "all_dos"])),
    ("analysis_mode", lambda tp: setattr(tp, "analysis_mode", True), dict(analysis_mode=True)),
    ("bias, then run_bias_step", at_bias, dict(bias=[0.2, -0.2])),
]


@pytest.mark.parametrize("write, fresh", [w[1:] for w in WRITES], ids=[w[0] for w in WRITES])
def test_a_setting_written_between_sweeps_is_what_the_next_step_records(in_tmp_path, write, fresh):
    """A sweep, a write, and the next step: its step file (current, T, DOS, charges, grid
    profiles, the levels, kT and the plot path it records) is a fresh calculator's with
    that setting, and so is the current of the direct route. Both leads' levels moved
    alike recorded the old levels' current (the plot path stayed at the old level), the
    occupations and the contour's settings were not taken, and the contour's were undone
    at the next bias."""
    os.makedirs("written")
    os.chdir("written")
    tp = calculator()
    tp.sweep([[0.1, -0.1]])
    write(tp)
    if write is not at_bias:
        tp.sweep([[0.2, -0.2]])
    mine, mine_direct = newest_step(tp), direct_current(tp)
    os.chdir("..")
    os.makedirs("fresh")
    os.chdir("fresh")
    reference = calculator(**fresh)
    if write is at_bias:
        reference.run_bias_step()
    else:
        reference.sweep([[0.2, -0.2]])
    assert_same_step(mine, newest_step(reference))
    np.testing.assert_allclose(mine_direct, direct_current(reference), rtol=1e-12)


def test_kt_and_the_occupations_are_one_value():
    tp = calculator()
    given = tp.occupations
    tp.kt = 0.07
    assert tp.occupations.width == 0.07 / Hartree and tp.contour.kt == 0.07
    assert given.width == 0.05 / Hartree  # the object it was given is left as it was
    tp.occupations = FermiDirac(0.02)
    assert tp.kt == pytest.approx(0.02, rel=1e-15) and tp.contour.kt == tp.kt
    tp.occupations.width = 0.03 / Hartree
    assert tp.kt == pytest.approx(0.03, rel=1e-15) and tp.contour.kt == tp.kt
    tp.contour.kt = 0.04
    assert tp.kt == 0.04 and tp.occupations.width == 0.04 / Hartree


def test_written_settings_stay_over_set_bias_and_set_model():
    """Written levels and contour settings are the calculator's until written again: a
    bias set makes a new contour with them (a contour's setting was lost there), and a
    model set again keeps them (written levels went back to the model's leads'); None
    gives the model's leads' levels again."""
    tp = calculator()
    tp.contour.plot_eta = 1e-2
    tp.lead_fermi = [0.1, 0.2]
    tp.set_bias([0.1, -0.1])
    tp.set_model(chain())
    assert tp.contour.plot_eta == 1e-2 and tp.lead_fermi == [0.1, 0.2]
    assert tp.contour.leadfermi == [0.2, 0.1]
    tp.lead_fermi = None
    assert tp.lead_fermi == [lead.fermi for lead in chain().leads]


REFUSED = [
    # (name, the write, its error, what the message says)
    ("kt below 0", lambda tp: setattr(tp, "kt", -0.1), ValueError, "kt must be a finite number > 0"),
    ("kt text", lambda tp: setattr(tp, "kt", "0.1"), TypeError, "kt: expected a real number, got '0.1'"),
    ("occupations of no width", lambda tp: setattr(tp, "occupations", object()), TypeError,
     "occupations: expected an occupations object"),
    ("occupations of width 0", lambda tp: setattr(tp, "occupations", FermiDirac(0.0)), ValueError,
     "the occupations' width in eV"),
    ("lead_fermi of one lead", lambda tp: setattr(tp, "lead_fermi", [0.1]), ValueError,
     "lead_fermi: expected 2 values (one per lead), got 1"),
    ("NaN bias", lambda tp: setattr(tp, "bias", [0.1, float("nan")]), ValueError,
     "bias[1] (lead 1): expected a finite number"),
    ("complex gate", lambda tp: setattr(tp, "gate", 0.3j), TypeError, "gate: expected a real number"),
    ("3 plot energies", lambda tp: setattr(tp.contour, "plot_energy_point_num", 3), ValueError,
     "plot_energy_point_num must be at least 6"),
    ("plot range of one end", lambda tp: setattr(tp.contour, "plot_energy_range", [1.0]), ValueError,
     "plot_energy_range: expected two energies"),
    ("the contour's level", lambda tp: setattr(tp.contour, "fermi", 0.3), AttributeError,
     "contour.fermi follows the calculator's settings: write tp.lead_fermi instead"),
    ("the contour", lambda tp: setattr(tp, "contour", None), AttributeError,
     "contour: tp.contour is made from the calculator's settings"),
    ("the model", lambda tp: setattr(tp, "model", chain()), AttributeError,
     "model: a model is set with tp.set_model(model)"),
    ("misspelt analysis parameter", lambda tp: setattr(tp, "analysis_parameters", dict(lead_pair=[[0, 1]])), KeyError,
     "unknown parameter 'lead_pair' (did you mean 'lead_pairs'?)"),
    ("pair of a lead the device lacks", lambda tp: setattr(tp, "analysis_parameters", dict(lead_pairs=[[0, 2]])),
     IndexError, "lead_pairs"),
    ("analysis_mode text", lambda tp: setattr(tp, "analysis_mode", "yes"), TypeError,
     "analysis_mode: expected True or False"),
    ("analysis_data_list text", lambda tp: setattr(tp, "analysis_data_list", "tc"), TypeError,
     "analysis_data_list: expected a list"),
]


@pytest.mark.parametrize("write, error, words", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_write_the_calculator_cannot_take_is_refused_naming_it(in_tmp_path, write, error, words):
    """Refused at the write, naming the setting; the calculator keeps what it held, and its
    next step is the one it would have recorded."""
    tp = calculator()
    tp.sweep([[0.1, -0.1]])
    def held():
        return ({n: getattr(tp, n) for n in ("kt", "lead_fermi", "bias", "gate", "model", "analysis_parameters",
                                              "analysis_mode", "analysis_data_list")},
                {k: getattr(tp.contour, k) for k in CONTOUR_KEYWORDS + ("kt", "fermi")})

    before = held()
    with pytest.raises(error, match=re.escape(words)):
        write(tp)
    assert held() == before
    tp.sweep([[0.1, -0.1]])


@pytest.mark.parametrize("change, name, words, held", [
    (lambda tp: tp.lead_fermi.append(0.0), "lead_fermi", "lead_fermi: expected 2 values (one per lead), got 3",
     [0.0, 0.0]),
    (lambda tp: tp.bias.__setitem__(1, "x"), "bias", "bias[1] (lead 1): expected a real number, got 'x'",
     [0.1, -0.1]),
    (lambda tp: tp.analysis_parameters.update(lead_pairs=[[1, 1]]), "analysis_parameters", "lead_pairs", {}),
], ids=["a third lead level", "a bias of text", "a pair of one lead"])
@pytest.mark.parametrize("use", [lambda tp: tp.sweep([[0.2, -0.2]]), direct_current], ids=["sweep", "direct route"])
def test_a_change_in_place_that_cannot_be_taken_is_refused_and_undone(in_tmp_path, change, name, words, held, use):
    """Found at the next use, a collective call or a call of the analysis object,
    refused naming the setting, and the setting holds its value before the change again;
    the use after that goes on as before."""
    tp = calculator()
    tp.sweep([[0.1, -0.1]])
    change(tp)
    with pytest.raises((TypeError, ValueError), match=re.escape(words) + ".* was changed in place and holds"):
        use(tp)
    assert getattr(tp, name) == held
    use(tp)


def test_the_density_matrix_follows_the_written_levels():
    """The buffer layers of D hold the leads' bulk densities at their levels and kT: a
    written level and kT reach them (they were made once per model)."""
    tp = calculator()
    before = tp.hsd.D[0][0].recover(True).copy()
    tp.lead_fermi = [0.3, 0.3]
    tp.kt = 0.07
    fresh = calculator(lead_fermi=[0.3, 0.3], kt=0.07)
    after = tp.hsd.D[0][0].recover(True)
    np.testing.assert_allclose(after, fresh.hsd.D[0][0].recover(True), atol=1e-13)
    assert not np.allclose(after, before, atol=1e-6)


# ---- several processes ---------------------------------------------------------------------

WRITTEN_ON_ONE = """
import models
from kovra.dft.occupations import FermiDirac
from kovra.mpi import world
from kovra.transport.calculator import CONTOUR_KEYWORDS, Transport
from kovra.transport.tbmodel import TBModel

one = world.size - 1  # the process that writes alone
tp = Transport(TBModel.from_device(models.impurity_chain(delta=0.5)), txt=None, kt=0.05,
               contour=dict(plot_energy_point_num=41))
tp.sweep([[0.1, -0.1]])
eta, depth = tp.contour.plot_eta, tp.contour.maxdepth
writes = {  # the write, and what writes the value back
    "kt": (lambda: setattr(tp, "kt", 0.07), lambda: setattr(tp, "kt", 0.05)),
    "occupations": (lambda: setattr(tp, "occupations", FermiDirac(0.07)), lambda: setattr(tp, "kt", 0.05)),
    "lead_fermi": (lambda: setattr(tp, "lead_fermi", [0.1, 0.1]), lambda: setattr(tp, "lead_fermi", [0.0, 0.0])),
    "lead_fermi in place": (lambda: tp.lead_fermi.__setitem__(1, 0.1), lambda: tp.lead_fermi.__setitem__(1, 0.0)),
    "bias": (lambda: setattr(tp, "bias", [0.3, -0.3]), lambda: setattr(tp, "bias", bias)),
    "gate": (lambda: setattr(tp, "gate", 0.3), lambda: setattr(tp, "gate", 0.0)),
    "contour.plot_eta": (lambda: setattr(tp.contour, "plot_eta", 1e-2), lambda: setattr(tp.contour, "plot_eta", eta)),
    "contour.maxdepth": (lambda: setattr(tp.contour, "maxdepth", 8), lambda: setattr(tp.contour, "maxdepth", depth)),
    "analysis_parameters": (lambda: setattr(tp, "analysis_parameters", dict(lead_pairs=[[1, 0]])),
                            lambda: setattr(tp, "analysis_parameters", {})),
    "analysis_mode": (lambda: setattr(tp, "analysis_mode", True), lambda: setattr(tp, "analysis_mode", False)),
    "analysis_data_list": (lambda: setattr(tp, "analysis_data_list", ["tc", "all_dos"]),
                           lambda: setattr(tp, "analysis_data_list", ["tc"])),
}
calls = {"sweep": lambda: tp.sweep([[0.2, -0.2]]), "update_density": tp.update_density,
         "run_bias_step": tp.run_bias_step}
for i, (name, (write, back)) in enumerate(writes.items()):
    bias = list(tp.bias)
    if world.rank == one:
        write()
    try:
        calls[list(calls)[i % len(calls)]]()
        print("rank", world.rank, name, "returned")
    except ValueError as exc:
        print("rank", world.rank, name, "refused:", exc)
    if world.rank == one:
        back()

# a bias that is no number on one process: named there as the bad value
try:
    tp.sweep([[0.2, -0.2], ["x" if world.rank == one else 0.3, -0.3]])
except (TypeError, ValueError) as exc:
    print("rank", world.rank, "typo", type(exc).__name__, exc)
try:
    tp.set_bias([0.2, -0.2], gate=0.1 if world.rank == one else 0.0)
except ValueError as exc:
    print("rank", world.rank, "gate", exc)
tp.sweep([[0.2, -0.2]])
print("rank", world.rank, "agreed again")
"""

NAMED = {"kt": "kt", "occupations": "kt", "lead_fermi": "lead_fermi", "lead_fermi in place": "lead_fermi",
         "bias": "bias", "gate": "gate", "contour.plot_eta": "contour.plot_eta", "contour.maxdepth": "contour.maxdepth",
         "analysis_parameters": "analysis_parameters['lead_pairs']", "analysis_mode": "analysis_mode",
         "analysis_data_list": "analysis_data_list"}


@pytest.mark.parametrize("nprocs", [2, 3])
def test_a_setting_written_on_one_process_is_refused_on_every_process(nprocs, tmp_path):
    """Each setting written on the last process alone, then a collective call: every
    process refuses it as the call begins, naming the setting and the process (a gate recorded a
    current of neither gate, kT ended the job with MPI's "Message truncated", the levels
    took process 0's); written back there, the calls agree again. A typo in one
    process's bias is that process's bad value, named on every process."""
    out = run_mpi(WRITTEN_ON_ONE, nprocs=nprocs, timeout=180, cwd=tmp_path)
    last = nprocs - 1
    which = f"process {last} has another value than process 0 (of {nprocs})"
    for written, setting in NAMED.items():
        for rank in range(nprocs):
            line = re.search(rf"^rank {rank} {re.escape(written)} refused: (.*)$", out, re.M)
            assert line, (written, rank, out)
            assert re.match(rf"Transport\.\w+: the setting {re.escape(setting)} differs between processes: "
                            rf"process {last} has (another value than process 0|a value, process 0 none) "
                            rf"\(of {nprocs}\)", line.group(1)), line.group(0)
    for rank in range(nprocs):
        typo = re.search(rf"^rank {rank} typo (.*)$", out, re.M).group(1)
        if rank == last:
            assert typo.startswith("TypeError sweep: biases[1] = ['x', -0.3]: bias[0] (lead 0): expected a real "
                                   "number, got 'x'"), typo
        else:
            assert typo.startswith(f"TypeError sweep failed on process {last}: TypeError: sweep: biases[1]"), typo
        assert f"rank {rank} gate set_bias: the argument gate differs between processes: {which}" in out
        assert f"rank {rank} agreed again" in out
