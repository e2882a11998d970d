"""kovra.transport.inspector, the bias-step recording under mpiexec: a run writes the same
step files at any process count, and a failure on one process raises on every process
with no step file written.

The run: the model of tests/models with spins and k-points that each layout divides,
three bias points (tp.run_bias_step(): save_ele_step and save_bias_step), an ionic step,
one more bias point; "tc", "all_dos" and "force" listed, one real-space energy, photon
mode "fc" with the stand-in photon module. Every file is compared with the one-process
run's through the reader.
"""
import os
import pickle
from pathlib import Path

import numpy as np
import pytest

from mpirun import run_mpi
from kovra import _core_testing as ct
from kovra.transport.inspector import Transport_Plotter

pytestmark = pytest.mark.mpi

RUN = """
import numpy as np
import models
import photon_stand_ins
from kovra.mpi import world
from kovra.transport.calculator import Transport

photon_stand_ins.install()
tp = Transport(models.spin_k_model({ns}, {npk}), txt=None, kpt_parallel={kpt}, gpts={gpts},
               analysis_data_list=["tc", "all_dos", "force"], analysis_parameters=dict(dos_realspace_energies=[0.1]),
               contour=dict(plot_energy_point_num=20, eqinttol=1e-6))
tp.PV = "fc"
tp.initialize_analysis()
for bias in ([0.0, 0.0], [0.2, -0.2], [0.4, -0.4]):
    tp.set_bias(bias)
    tp.run_bias_step()
tp.inspector.save_ion_step(tp)
tp.set_bias([0.1, -0.1])
tp.run_bias_step()
if world.rank == 0:
    print("parsize", *tp.gd.parsize_c, "kpt", tp.kpt_comm.size)
"""

Z_SPLIT, X_SPLIT = (6, 6, 24), (16, 4, 8)  # grids that two and three domains split along z, resp. x
STEPS = [(0, 0), (1, 0), (2, 0), (0, 1)]   # (bias step, ionic step) of the run
READER = ("tc", "dos", "all_dos", "occupied_dos", "unoccupied_dos", "current", "charge", "vt", "nt", "vtx", "ntx",
          "vty", "nty", "PIC", "PIDC")
LAYOUTS = {
    # name: (processes, k-point groups, spins, k-points, grid, expected domain split)
    "2 k-point ranks": (2, 2, 2, 2, Z_SPLIT, (1, 1, 1)),
    "2 domains along z": (2, 1, 2, 2, Z_SPLIT, (1, 1, 2)),
    "2 domains along x": (2, 1, 2, 2, X_SPLIT, (2, 1, 1)),
    "3 domains, 7 + 7 + 6 energies": (3, 1, 2, 2, Z_SPLIT, (1, 1, 3)),
    "3 k-point ranks": (3, 3, 1, 3, Z_SPLIT, (1, 1, 1)),
}


def run(directory, nprocs, kpt, ns, npk, gpts):
    directory.mkdir(parents=True, exist_ok=True)
    out = run_mpi(RUN.format(ns=ns, npk=npk, kpt=kpt, gpts=gpts), nprocs=nprocs, timeout=300, cwd=directory)
    return out


@pytest.fixture(scope="module")
def references(tmp_path_factory):
    """One-process runs, made once per model and grid."""
    made = {}

    def get(ns, npk, gpts):
        key = (ns, npk, gpts)
        if key not in made:
            d = tmp_path_factory.mktemp("one_process")
            run(d, 1, 1, ns, npk, gpts)
            made[key] = d
        return made[key]

    return get


def read(directory, fn):
    here = os.getcwd()
    os.chdir(directory)
    try:
        return fn()
    finally:
        os.chdir(here)


def quantities(directory):
    """Per step: the reader's whole arrays, the step file's whole-system entries."""
    def collect():
        p = Transport_Plotter()
        out = {}
        for b, i in STEPS:
            data = p.get_data(b, i)
            q = {name: p.get_info(name, b, i) for name in READER}
            q["PIC"] = np.reshape(q["PIC"], data["PIC_dimension"])
            q["PIDC"] = np.reshape(q["PIDC"], data["PIC_dimension"])
            system = {k: v for k, v in data.items() if not k.startswith("K_")}
            out[b, i] = q, system
        overhead = pickle.load(open("analysis_overhead", "rb"))
        positions = ct.safe_load("analysis_data/ionic_step_0/positions")
        sample = ct.safe_load("matrix_sample").recover()
        return out, overhead, positions, sample, os.listdir("temperary_data")
    return read(directory, collect)


# Quantities that follow from the density matrix. The calculator refines its contour on
# each k-point rank's own (spin, k-point) pairs, so with several k-point ranks the
# density matrix (and what follows from it) agrees with one process's to the contour's
# tolerance only; with domain ranks alone it agrees to rounding.
FROM_DENSITY = ("charge", "nt", "vt", "ntx", "vtx", "nty", "vty", "magmom", "local_magmom")


def same(a, b, what, tol=1e-12):
    if isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b), what
        for k in a:
            same(a[k], b[k], f"{what}[{k!r}]", tol)
    elif isinstance(a, (list, tuple)) and not isinstance(a, np.ndarray):
        assert type(a) is type(b) and len(a) == len(b), what
        for n, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{what}[{n}]", tol)
    elif isinstance(a, (np.ndarray, np.generic, float, complex)) and np.asarray(a).dtype.kind in "fc":
        np.testing.assert_allclose(b, a, rtol=tol, atol=tol, err_msg=what)
        assert np.shape(a) == np.shape(b), what
    elif isinstance(a, np.ndarray):
        np.testing.assert_array_equal(b, a, err_msg=what)
    else:
        assert type(a) is type(b) and a == b, what


@pytest.mark.parametrize("layout", LAYOUTS)
def test_step_files_are_the_same_at_any_process_count(tmp_path, references, layout):
    nprocs, kpt, ns, npk, gpts, split = LAYOUTS[layout]
    reference = references(ns, npk, gpts)
    out = run(tmp_path / "run", nprocs, kpt, ns, npk, gpts)
    assert f"parsize {split[0]} {split[1]} {split[2]} kpt {kpt}" in out
    ours, theirs = quantities(tmp_path / "run"), quantities(reference)
    steps, overhead, positions, sample, temporary = ours
    assert temporary == [] and theirs[4] == []
    first_run, first_run_ref = steps[STEPS[0]][1]["run_id"], theirs[0][STEPS[0]][1]["run_id"]
    for step in STEPS:
        q, system = steps[step]
        q_ref, system_ref = theirs[0][step]
        for name in READER:
            tol = 1e-6 if kpt > 1 and name in FROM_DENSITY else 1e-12
            same(q_ref[name], q[name], f"{name} of step {step}", tol)
        assert system["kpt_size"] == kpt and list(system["domain_parsize"]) == list(split)
        assert system.pop("newform") is True
        # Each run its own identity, every step of a run (ionic steps too) the same.
        identity, identity_ref = system.pop("run_id"), system_ref.pop("run_id")
        assert identity == first_run and identity_ref == first_run_ref and len(identity) == 32
        assert identity != identity_ref
        info, info_ref = system.pop("plot_info"), system_ref.pop("plot_info")
        same((info_ref[0], info_ref[2]), (info[0], info[2]), "plot_info")
        for key in ("kpt_size", "domain_parsize", "newform"):
            system_ref.pop(key)
            system.pop(key, None)
        contour, contour_ref = system.pop("contour"), system_ref.pop("contour")
        if kpt > 1:
            # each k-point rank's own refinement: the same members and pairs
            assert {m: sorted(c) for m, c in contour.items()} == {m: sorted(c) for m, c in contour_ref.items()}
        else:
            # the domain ranks' shares of every path, joined: the whole paths in order
            same(contour_ref, contour, "contour")
        for key in FROM_DENSITY:
            if key in system:
                same(system_ref.pop(key), system.pop(key), f"{key} of step {step}", 1e-6 if kpt > 1 else 1e-12)
        same(system_ref, system, f"whole-system entries of step {step}")
    same(theirs[1][1], overhead[1], "overhead basis")
    same(theirs[1][2], overhead[2], "overhead contour")
    same(theirs[1][0].positions, overhead[0].positions, "overhead atoms")
    same(theirs[2], positions, "positions")
    same(theirs[3], sample, "matrix sample")


FAILURES = """
import os
import numpy as np
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None, contour=dict(plot_energy_point_num=20))

def attempt(case, prepare):
    tp.initialize_analysis()
    ins = tp.inspector
    tp.special_datas = []
    prepare(ins)
    try:
        ins.save_bias_step(tp)
    except Exception as e:
        print(case, "rank", world.rank, type(e).__name__, ins.n_bias_step,
              sorted(os.listdir("analysis_data/ionic_step_0")) if os.path.isdir("analysis_data/ionic_step_0") else "-")
    else:
        print(case, "rank", world.rank, "no error")

def condition(ins):
    tp.special_datas = [("world.rank == 0 or 1 / 0", "1", "x")]

def collector(ins):
    if world.rank == 1:
        def broken(tp):
            raise MemoryError("no room on rank 1")
        ins.collect_transmission_and_dos = broken

def directory(ins):
    world.barrier()
    if world.rank == 0:
        os.rmdir("analysis_data/ionic_step_0")
    world.barrier()

attempt("condition", condition)
attempt("collector", collector)
attempt("directory", directory)
"""


def test_a_failure_on_one_process_raises_on_every_process(tmp_path):
    lines = run_mpi(FAILURES, nprocs=2, timeout=120, cwd=tmp_path).strip().split("\n")
    assert sorted(lines) == sorted([
        "condition rank 0 ZeroDivisionError 0 []", "condition rank 1 ZeroDivisionError 0 []",
        "collector rank 0 MemoryError 0 []", "collector rank 1 MemoryError 0 []",
        "directory rank 0 FileNotFoundError 0 -", "directory rank 1 FileNotFoundError 0 -",
    ])
    assert not list(Path(tmp_path).rglob("*bias_step_*"))


# A bias step in photon mode, then the photon calculator run directly on the same
# calculator: its results, gathered on rank 0, go to the file "direct".
PHOTON_STEP = """
import pickle
import numpy as np
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.{module} import Vuzo

tp = Transport(models.tb_model(models.{model}), txt=None, {settings}, contour=dict(plot_energy_point_num=20))
models.light_on_central_region(tp.PM)
tp.pvt_kwargs = dict({pvt_kwargs})
tp.PV = {pv!r}
tp.initialize_analysis()
tp.inspector.save_bias_step(tp)
direct = Vuzo(tp)
direct.{run}()
pieces = world.gather_object(({results}), root=0)
if world.rank == 0:
    with open("direct", "wb") as f:
        pickle.dump(pieces, f)
"""

PHOTOCURRENT = PHOTON_STEP.format(
    module="photo_lowest", model="photodiode()", settings="bias=[0.15, -0.05]", pv="fc", run="calculate_current",
    pvt_kwargs="light_normalized_vector=[0, 0, 1], frequencies=[0.35, 0.8], energy_point_density=60",
    results="tp.kpt_comm.rank, direct.C, direct.DC")


@pytest.mark.parametrize("nprocs", [1, 2])
def test_lowest_order_photocurrent_of_a_bias_step_reads_back_as_the_calculators(tmp_path, monkeypatch, nprocs):
    # The real photo_lowest calculator in photon mode "fc": the step file's "PIC" and
    # "PIDC", read back through the reader, are what the calculator run directly gives.
    run_mpi(PHOTOCURRENT, nprocs=nprocs, timeout=300, cwd=tmp_path)
    monkeypatch.chdir(tmp_path)
    with open("direct", "rb") as f:
        direct = pickle.load(f)
    p = Transport_Plotter()
    data = p.get_data(0, 0)
    assert data["PIC_dimension"] == (1, 1, 2, 1) and data["EPIC_dimension"] == (1, 1, 2, 1, 2000)
    c = np.reshape(p.get_info("PIC", 0), data["PIC_dimension"])
    dc = np.reshape(p.get_info("PIDC", 0), data["PIC_dimension"])
    for _, C, DC in direct:  # every domain rank holds the whole sums
        np.testing.assert_allclose(c, C, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(dc, DC, rtol=1e-12, atol=1e-15)
    assert np.abs(c).max() > 0


PHOTON_SCF = PHOTON_STEP.format(
    module="photo_iterated", model="uniform_chain()", settings="bias=[0.1, -0.1], kt=0.05", pv="sc",
    run="photonic_scf", pvt_kwargs="power=1e5, energy_point_number=60, frequency=0.5, energy_region=[-1.0, 1.0]",
    results="tp.kpt_comm.rank, tp.domain_comm.rank, direct.C, direct.DOS, direct.ODOS, direct.UODOS, "
            "len(direct.energies)")


@pytest.mark.parametrize("nprocs", [1, 2])
def test_self_consistent_photon_results_of_a_bias_step_read_back_as_the_calculators(tmp_path, monkeypatch, nprocs):
    # The real photo_iterated calculator in photon mode "sc": "PIC" and the three photon
    # densities of states, read back through the reader, are the calculator's own results
    # (the densities joined over the domain ranks' energies in rank order).
    run_mpi(PHOTON_SCF, nprocs=nprocs, timeout=300, cwd=tmp_path)
    monkeypatch.chdir(tmp_path)
    with open("direct", "rb") as f:
        direct = sorted(pickle.load(f), key=lambda x: x[:2])
    p = Transport_Plotter()
    data = p.get_data(0, 0)
    assert data["PIC_dimension"] == (1, 1, 1) and data["PIDOS_dimension"] == (1, 1, direct[0][6])
    np.testing.assert_allclose(np.reshape(p.get_info("PIC", 0), data["PIC_dimension"]), direct[0][2],
                               rtol=1e-12, atol=1e-15)
    for n, name in enumerate(("PIDOS", "PIODOS", "PIUODOS")):
        whole = np.concatenate([d[3 + n] for d in direct], axis=-1)
        np.testing.assert_allclose(p.get_info(name, 0), whole, rtol=1e-12, atol=1e-15, err_msg=name)
        assert whole.shape[-1] == direct[0][6]
    assert np.abs(direct[0][3]).max() > 0
