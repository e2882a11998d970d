"""kovra.transport.inspector, the recording under mpiexec: each process's pieces of the
collectors joined in rank order are the one-process arrays, the real-space collector
leaves one whole array everywhere, a failure on world rank 0 reaches every process, and a
process that changed directory alone stops the step everywhere."""
import os
import pickle

import numpy as np
import pytest

import models
from mpirun import run_mpi
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Inspector

pytestmark = pytest.mark.mpi

POINTS = 20  # plot energies: 10 + 10 over two domain ranks, 7 + 7 + 6 over three

PIECES = """
import os
import pickle
import numpy as np
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Inspector

tp = Transport(models.spin_k_model({ns}, {npk}), txt=None, kpt_parallel={kpt}, bias=[0.2, -0.2],
               contour=dict(plot_energy_point_num={points}, eqinttol=1e-6))
ins = Transport_Inspector(tp)
piece = dict(k=tp.kpt_comm.rank, d=tp.domain_comm.rank, pairs=tp.my_ks_map.tolist())
piece["tc"], piece["dos"] = ins.collect_transmission_and_dos(tp)
piece["all"] = ins.collect_all_dos(tp)
piece["charge"] = ins.collect_charge(tp)
pieces = world.gather_object(piece, root=0)
if world.rank == 0:
    with open("pieces", "wb") as f:
        pickle.dump(pieces, f)
"""


def serial_arrays(ns, npk):
    tp = Transport(models.spin_k_model(ns, npk), txt=None, bias=[0.2, -0.2],
                   contour=dict(plot_energy_point_num=POINTS, eqinttol=1e-6))
    ins = Transport_Inspector(tp)
    tc, dos = ins.collect_transmission_and_dos(tp)
    per_pair = np.array([[ins.calculate_charge_distribution(tp, s, q) for q in range(npk)] for s in range(ns)])
    return dict(tc=tc, dos=dos, all=ins.collect_all_dos(tp), charge=per_pair)


def joined(pieces, get, kpt_size):
    """Per k-point rank the domain pieces along energy in rank order; the k-point ranks'
    (spin, k-point) pairs back in spin-major order."""
    rows = []
    for k in range(kpt_size):
        mine = sorted((p for p in pieces if p["k"] == k), key=lambda p: p["d"])
        part = np.concatenate([get(p) for p in mine], axis=-1)
        rows.append((mine[0]["pairs"], part))
    return rows


@pytest.mark.parametrize("nprocs, kpt, ns, npk", [
    (2, 1, 2, 2),   # energies over two domain ranks
    (2, 2, 2, 2),   # one spin per k-point rank
    (3, 1, 2, 2),   # 7 + 7 + 6 energies
    (3, 3, 1, 3),   # one k-point per k-point rank
])
def test_pieces_joined_in_rank_order_are_the_one_process_arrays(tmp_path, monkeypatch, nprocs, kpt, ns, npk):
    run_mpi(PIECES.format(ns=ns, npk=npk, kpt=kpt, points=POINTS), nprocs=nprocs, cwd=tmp_path)
    with open(tmp_path / "pieces", "rb") as f:
        pieces = pickle.load(f)
    monkeypatch.chdir(tmp_path)
    whole = serial_arrays(ns, npk)
    shares = [len(p["tc"][0, 0, 0]) if p["tc"].size else None for p in pieces if p["k"] == 0]
    if kpt == 1:
        assert shares == [len(x) for x in np.array_split(np.arange(POINTS), nprocs)]
    getters = {"tc": lambda p: p["tc"], "dos": lambda p: p["dos"], "all_dos": lambda p: p["all"][0],
               "occupied_dos": lambda p: p["all"][1], "unoccupied_dos": lambda p: p["all"][2]}
    references = {"tc": whole["tc"], "dos": whole["dos"], "all_dos": whole["all"][0],
                  "occupied_dos": whole["all"][1], "unoccupied_dos": whole["all"][2]}
    for name, get in getters.items():
        for pairs, part in joined(pieces, get, kpt):
            s_list = sorted({s for s, _ in pairs})
            k_list = sorted({q for _, q in pairs})
            expected = references[name][np.ix_(s_list, k_list)]
            np.testing.assert_array_equal(part, expected, err_msg=name)
    # charges: per spin of the process, the sum over its own k-points. (The density
    # matrix itself depends on the layout within the contour's tolerance, hence the
    # tight tolerance: at the default 1e-4 three domain ranks give charges 3e-3 off.)
    for p in pieces:
        s_list = sorted({s for s, _ in p["pairs"]})
        k_list = sorted({q for _, q in p["pairs"]})
        expected = whole["charge"][np.ix_(s_list, k_list)].sum(axis=1)
        np.testing.assert_allclose(p["charge"], expected, atol=1e-6)


REALSPACE = """
import numpy as np
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Inspector

from kovra.transport.tbmodel import TBModel

tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None, lead_fermi=[0.0, 0.0],
               analysis_parameters=dict(dos_realspace_energies=[-0.4, 0.0, 0.3]))
ins = Transport_Inspector(tp)
gd = tp.extended_calc.wfs.gd
calls = []

def stand_in(tp, energy):
    # Collective like the real one: each domain fills its part, the whole grid is
    # collected and broadcast; a process walking other energies would mismatch.
    calls.append(complex(energy))
    local = gd.zeros(tp.nspins)
    local[:] = energy.real + world.rank
    whole = gd.collect(local, broadcast=True)
    return whole

ins.calculate_realspace_dos = stand_in
out = ins.collect_realspace_dos(tp)
every = world.allgather_object(out)
assert all(np.array_equal(x, every[0]) for x in every), "the processes hold different arrays"
assert out.shape[0] == 3 and calls == [complex(e) for e in ins.dos_realspace_energies]
print("rank", world.rank, "shape", out.shape, "distinct", len(np.unique(out[0])))
"""


def test_realspace_collector_leaves_one_whole_array_on_every_process(tmp_path):
    lines = run_mpi(REALSPACE, nprocs=2, cwd=tmp_path).strip().split("\n")
    assert len(lines) == 2 and lines[0].split(" shape ")[1] == lines[1].split(" shape ")[1]
    assert lines[0].endswith("distinct 2")  # the pieces of both domains are in it


ION_STEP = """
import os
from kovra.mpi import world
import models
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.tbmodel import TBModel

tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None)
ins = Transport_Inspector(tp)
ins.n_bias_step = 4
if world.rank == 0:
    os.rmdir("analysis_data/ionic_step_0")   # rank 0 cannot write the positions
world.barrier()
try:
    ins.save_ion_step(tp)
except OSError as e:
    print("rank", world.rank, type(e).__name__, ins.n_ion_step, ins.n_bias_step)
else:
    print("rank", world.rank, "no error")
"""


def test_ionic_step_failing_on_world_rank_0_raises_on_every_process(tmp_path):
    lines = run_mpi(ION_STEP, nprocs=2, timeout=60, cwd=tmp_path).strip().split("\n")
    assert lines == ["rank 0 FileNotFoundError 0 4", "rank 1 FileNotFoundError 0 4"]


CHANGED_DIRECTORY = """
import os
from kovra.mpi import world
import models
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

os.chdir("run")
tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None, kt=0.05,
               contour=dict(plot_energy_point_num=21))
tp.sweep([[0.1, -0.1]])
if world.rank == {rank}:
    os.chdir("../other")
try:
    tp.sweep([[0.2, -0.2]])
    print("rank", world.rank, "recorded")
except RuntimeError as e:
    print("rank", world.rank, "refused:", e)
"""


@pytest.mark.parametrize("nprocs, rank", [(2, 1), (3, 2)])
def test_a_process_that_changed_directory_alone_stops_the_step_on_every_process(tmp_path, nprocs, rank):
    """One process of the job changes into another run's directory: the step is refused on
    every process before any writes, so that process writes no temporary file there (over
    the other run's of that name); the job's earlier step stays."""
    (tmp_path / "run").mkdir()
    theirs = tmp_path / "other" / "temperary_data" / f"KC_0_DC_{rank}AD_bias_1"
    theirs.parent.mkdir(parents=True)
    theirs.write_bytes(b"the other run's")
    lines = run_mpi(CHANGED_DIRECTORY.replace("{rank}", str(rank)), nprocs=nprocs, timeout=120,
                    cwd=tmp_path).strip().split("\n")
    assert len(lines) == nprocs and all(" refused: " in line for line in lines), lines
    assert f"the working directory is no longer the run directory {tmp_path / 'run'}" in lines[rank]
    assert f"failed on process {rank}" in lines[0]
    assert theirs.read_bytes() == b"the other run's" and os.listdir(tmp_path / "other") == ["temperary_data"]
    assert os.listdir(tmp_path / "run" / "analysis_data" / "ionic_step_0") == ["bias_step_0"]


FORKED_WORKER = """
import os, select, time
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.tbmodel import TBModel

tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None, kt=0.05,
               contour=dict(plot_energy_point_num=21))
tp.sweep([[0.1, -0.1]])
if world.rank in {forking}:  # a pool's worker of this process records with the calculator
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        start = time.perf_counter()
        try:
            {call}
            text = "recorded"
        except BaseException as exc:  # noqa: BLE001 - reported to the parent
            text = f"{{type(exc).__name__}} after {{time.perf_counter() - start:.2f}} s: {{exc}}"
        os.write(write, text.encode())
        os._exit(0)
    os.close(write)
    ready, _, _ = select.select([read], [], [], 30)
    print("rank", world.rank, "worker:", os.read(read, 1 << 16).decode() if ready else "no answer in 30 s", flush=True)
    if not ready:
        os.kill(pid, 9)
    os.waitpid(pid, 0)
world.barrier()
tp.set_bias([0.3, -0.3])
tp.run_bias_step()
if world.rank == 0:
    print("run", Transport_Plotter().iv(2)[0].tolist())
"""


@pytest.mark.parametrize("forking, call", [("{0}", "tp.sweep([[0.2, -0.2]])"), ("{0}", "tp.run_bias_step()"),
                                           ("{0}", "tp.initialize_analysis()"), ("{0, 1}", "tp.sweep([[0.2, -0.2]])")],
                         ids=["sweep on world rank 0", "run_bias_step on world rank 0",
                              "initialize_analysis on world rank 0", "sweep on every process"])
def test_a_forked_worker_of_a_job_is_refused_at_once(tmp_path, forking, call):
    """A worker forked from a process of a 2-process job that records (or makes an analysis
    object) is refused at once, before any collective call (it waited for the job's other
    processes for ever in the sweep's agreement on the biases); the job records on, one run."""
    out = run_mpi(FORKED_WORKER.format(forking=forking, call=call), nprocs=2, timeout=120, cwd=tmp_path)
    workers = [line for line in out.splitlines() if " worker: " in line]
    assert len(workers) == len(eval(forking)), out
    for line in workers:
        refusal = line.split(" worker: ")[1]
        assert refusal.startswith("RuntimeError after "), line
        assert float(refusal.split()[2]) < 5, line
        assert "was forked from process" in refusal and "of a job of 2 processes: it records nothing" in refusal, line
    assert "run [0.2, 0.6]" in out, out
