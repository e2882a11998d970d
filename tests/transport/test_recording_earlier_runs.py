"""A new run in a directory moves the earlier run aside whole: across file systems, past
links, after a job killed or a change of the file system failing during the move; and
what the move keeps and what it removes.

The file systems are this test's temporary directory (on disk) and the shared-memory
tmpfs /dev/shm beside it; the cases that need both are skipped where /dev/shm is missing
or on the same file system. Every earlier run is checked by reading it back with
Transport_Plotter.iv, against the currents it read when it was the latest run.
"""
import errno
import gc
import json
import os
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import models
from mpirun import run_mpi
from system_calls import SystemCalls, installed, nth
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.tbmodel import TBModel

TESTS = str(Path(__file__).resolve().parents[1])


def _shm_beside(tmp_path):
    """/dev/shm when it is a writable file system other than tmp_path's, else None."""
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK) and shm.stat().st_dev != tmp_path.stat().st_dev:
        return shm
    return None


@pytest.fixture
def elsewhere(tmp_path):
    """A directory on another file system than tmp_path, removed afterwards."""
    import shutil

    shm = _shm_beside(tmp_path)
    if shm is None:
        pytest.skip("needs /dev/shm on a file system of its own beside the test's directory")
    d = tempfile.mkdtemp(prefix="kovra-runs-", dir=shm)
    yield Path(d)
    shutil.rmtree(d, ignore_errors=True)


# ---- the layouts of a run directory ------------------------------------------------------------
# Each makes the directory `run` (the working directory of the runs) with `other`, a directory
# on another file system (or None), and returns what must stay untouched outside it.

LAYOUTS = """
import os

def layout(name, run, other):
    os.makedirs(run)
    untouched = dict()
    if name == "data on another file system":
        os.makedirs(os.path.join(other, "data"))
        os.symlink(os.path.join(other, "data"), os.path.join(run, "analysis_data"))
    elif name == "step directory a link to another file system":
        os.makedirs(os.path.join(run, "analysis_data"))
        os.makedirs(os.path.join(other, "steps"))
        os.symlink(os.path.join(other, "steps"), os.path.join(run, "analysis_data", "ionic_step_0"))
    elif name == "dangling earlier_run_1":
        os.makedirs(os.path.join(run, "analysis_data"))
        os.symlink(os.path.join(other or run, "gone"), os.path.join(run, "analysis_data", "earlier_run_1"))
    elif name == "foreign earlier_run_1 and a linked step file":
        os.makedirs(os.path.join(run, "analysis_data", "ionic_step_0"))
        with open(os.path.join(run, "analysis_data", "earlier_run_1"), "w") as f:
            f.write("not a run")
        target = os.path.join(other or run, "kept")
        with open(target, "wb") as f:
            f.write(b"outside the run")
        os.symlink(target, os.path.join(run, "analysis_data", "ionic_step_0", "positions"))
        untouched[target] = "outside the run"
    return untouched
"""

# The directories where the first two runs of one layout read back: an earlier run moves to
# the first free earlier_run_<k>; a linked step file that the layout leaves is an earlier run
# of its own (it moves, as the link, to earlier_run_2).
EARLIER = {"data on another file system": (1, 2), "step directory a link to another file system": (1, 2),
           "dangling earlier_run_1": (2, 3), "foreign earlier_run_1 and a linked step file": (3, 4),
           "one file system": (1, 2)}

THREE_RUNS = LAYOUTS + """
import gc, json
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.tbmodel import TBModel

def read(where, n, run):
    os.chdir(where)
    try:
        return Transport_Plotter().iv(n)[1].tolist()
    finally:
        os.chdir(run)

for name, (first, second) in {earlier!r}.items():
    run = os.path.abspath(name.replace(" ", "_"))
    untouched = layout(name, run, {other!r}) if world.rank == 0 else None
    world.barrier()
    os.chdir(run)
    currents = []
    for biases in ([[0.1, -0.1], [0.2, -0.2]], [[0.3, -0.3]], [[-0.1, 0.1], [0.05, -0.05]]):
        tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None, kt=0.05,
                       contour=dict(plot_energy_point_num=21))
        tp.initialize_analysis()
        tp.sweep(biases)
        del tp
        gc.collect()
        if world.rank == 0:
            currents.append(Transport_Plotter().iv(len(biases))[1].tolist())
    if world.rank == 0:
        back = [read(f"analysis_data/earlier_run_{{first}}", 2, run),
                read(f"analysis_data/earlier_run_{{second}}", 1, run), Transport_Plotter().iv(2)[1].tolist()]
        kept = {{path: open(path).read() for path in untouched}}
        if untouched:  # the linked step file moved as the link
            kept["link"] = os.readlink("analysis_data/earlier_run_2/analysis_data/ionic_step_0/positions")
            untouched["link"] = list(untouched)[0]
        print("RESULT", json.dumps(dict(layout=name, currents=currents, back=back, kept=kept, untouched=untouched,
                                        left=sorted(os.listdir("analysis_data")))))
    os.chdir("..")
"""


def _result(out):
    (line,) = [x for x in out.splitlines() if x.startswith("RESULT ")]
    return json.loads(line[len("RESULT "):])


def _check_read_back(r):
    for back, recorded in zip(r["back"], r["currents"]):
        np.testing.assert_allclose(back, recorded, rtol=1e-12)
    assert r["kept"] == r["untouched"]
    # no staged copy, no list of originals left
    assert not [n for n in r["left"] if n.startswith(".")], r["left"]


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [2, 3])
def test_every_earlier_run_reads_back_whole(nprocs, tmp_path, elsewhere):
    """Three runs in one directory, in each layout: the first two move aside (across file
    systems where the layout puts the data or a step directory on the other one; past an
    earlier_run_1 that is a dangling link or a plain file; a step file that is a link
    moves as the link, what it points to outside the run untouched) and each reads back
    whole."""
    layouts = {k: v for k, v in EARLIER.items() if k != "one file system"}
    out = run_mpi(THREE_RUNS.format(other=str(elsewhere), earlier=layouts), nprocs=nprocs, timeout=120,
                  cwd=tmp_path)
    results = [json.loads(x[len("RESULT "):]) for x in out.splitlines() if x.startswith("RESULT ")]
    assert [r["layout"] for r in results] == list(layouts), out
    for r in results:
        _check_read_back(r)


# ---- a job killed during the move -----------------------------------------------------------
# Run A records; job B starts a new run (its first file, the positions of its first ionic step)
# and is killed (SIGKILL) before the n-th call of the move that changes the file system (made a
# directory, a link or a file, wrote, renamed, removed), for every n until B's move completes;
# run C then records its first file likewise. A reads back whole in earlier_run_1, and nothing
# of the move is left over. One process forks each B: the runs are the package's, the kill is
# real.

KILLED_MOVE = LAYOUTS + """
import gc, io, json, shutil, signal, sys
import models
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.tbmodel import TBModel

from kovra import _core_testing

MODEL = TBModel.from_device(models.impurity_chain())
CHANGES = ("mkdir", "link", "symlink", "rename", "unlink", "rmdir", "write", "create")


def record(biases, log=None):
    tp = Transport(MODEL, txt=log, kt=0.05, contour=dict(plot_energy_point_num=21))
    tp.initialize_analysis()
    tp.sweep(biases)
    del tp
    gc.collect()


class Moves:
    # Counts the move's changes to the file system while armed (from the step's first change
    # below analysis_data, after its take of the directory, until the log says the move is
    # done) and kills the process before change number `kill_at`.
    def __init__(self, kill_at):
        self.kill_at, self.count, self.armed, self.moving = kill_at, 0, False, False
        _core_testing._set_system_hook(self.change)

    def change(self, call, path):
        if self.armed and call in CHANGES and path is not None and path.startswith("analysis_data"):
            self.moving = True
        if self.armed and self.moving and call in CHANGES:
            self.count += 1
            if self.count == self.kill_at:
                os.kill(os.getpid(), signal.SIGKILL)

    def write(self, text):
        if text.startswith("analysis:") and "moved to" in text:
            self.armed = False

    def flush(self):
        pass


def job_b(kill_at):
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            moves = Moves(kill_at)
            tp = Transport(MODEL, txt=moves, kt=0.05, contour=dict(plot_energy_point_num=21))
            tp.initialize_analysis()
            moves.armed = True
            tp.inspector.save_ion_step(tp)  # its first file (the positions): the move first
            print("CHANGES", moves.count, flush=True)
        except BaseException as exc:
            print("B FAILED", repr(exc), flush=True)
            code = 1
        os._exit(code)
    return os.waitpid(pid, 0)[1]


other, names = sys.argv[1], sys.argv[2:]
home = os.getcwd()
# Run A once; each point gets a copy of its files, laid out as the layout has them.
os.makedirs("a")
os.chdir("a")
record([[0.1, -0.1], [0.2, -0.2]])
a = Transport_Plotter().iv(2)[1]
files = ["analysis_overhead", "matrix_sample"] + ["analysis_data/ionic_step_0/" + n
                                                  for n in os.listdir("analysis_data/ionic_step_0")]
os.chdir(home)
points = [(name, kill_at) for name in names for kill_at in range(1, 1000)]
done = set()
for name, kill_at in points:
    if name in done:
        continue
    run = os.path.join(home, f"{{name.replace(' ', '_')}}_{{kill_at}}")
    layout(name, run, os.path.join(other, f"{{name.replace(' ', '_')}}_{{kill_at}}") if other != "-" else None)
    os.chdir(run)
    os.makedirs("analysis_data/ionic_step_0", exist_ok=True)
    for f in files:
        shutil.copyfile(os.path.join(home, "a", f), f)
    status = job_b(kill_at)
    killed = os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    assert killed or os.WEXITSTATUS(status) == 0, status
    log = io.StringIO()
    tp = Transport(MODEL, txt=log, kt=0.05)
    tp.initialize_analysis()
    tp.inspector.save_ion_step(tp)
    del tp
    gc.collect()
    os.chdir("analysis_data/earlier_run_1")
    a_back = Transport_Plotter().iv(2)[1]
    os.chdir(run)
    result = dict(layout=name, kill_at=kill_at, killed=killed, a=a.tolist(), a_back=a_back.tolist(),
                  left=sorted(os.listdir("analysis_data")), log=[x for x in log.getvalue().splitlines()
                                                              if x.startswith("analysis:")])
    sample = "analysis_data/earlier_run_1/matrix_sample"
    result["sample_kept"] = open(sample, "rb").read() == open(os.path.join(home, "a", "matrix_sample"), "rb").read()
    if not killed:  # B recorded its positions: an earlier run of its own now
        result["b_back"] = os.path.isfile("analysis_data/earlier_run_2/analysis_data/ionic_step_0/positions")
    os.chdir(home)
    print("POINT", json.dumps(result), flush=True)
    if not killed:
        done.add(name)
"""


def test_a_job_killed_during_the_move_splits_no_run(tmp_path):
    """At every point of the move, on one file system, with the data on another one (the
    overhead file copied) and with a step directory that is a link to another one: the
    earlier run stays whole where it was or in earlier_run_1, and the next run completes
    the move (or removes its unfinished copy) before its own."""
    layouts, other, shm = ["one file system"], "-", _shm_beside(tmp_path)
    if shm is not None:
        layouts += ["data on another file system", "step directory a link to another file system"]
        other = tempfile.mkdtemp(prefix="kovra-runs-", dir=shm)
    env = dict(os.environ, KOVRA_NO_MPI="1", OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])))
    try:
        proc = subprocess.run([sys.executable, "-c", KILLED_MOVE.replace("{{", "{").replace("}}", "}"), other]
                              + layouts, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    finally:
        if other != "-":
            import shutil
            shutil.rmtree(other, ignore_errors=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    points = [json.loads(x[len("POINT "):]) for x in proc.stdout.splitlines() if x.startswith("POINT ")]
    for name in layouts:
        mine = [p for p in points if p["layout"] == name]
        assert len(mine) > 5 and mine[-1]["killed"] is False and all(p["killed"] for p in mine[:-1]), proc.stdout
        assert mine[-1]["b_back"]
        # The next run finished both kinds of move left unfinished: a staged copy, a committed move.
        said = " ".join(line for p in mine for line in p["log"])
        assert "left unfinished, removed" in said and "left unfinished is complete" in said, said
        print(name, ":", len(mine) - 1, "points of the move")
    for p in points:
        np.testing.assert_allclose(p["a_back"], p["a"], rtol=1e-12, err_msg=str(p))
        assert p["sample_kept"], p
        # B (a process of its own, forked) held the directory when it died
        assert any("hold by a job that is gone" in line for line in p["log"]), p
        assert p["left"] == (["earlier_run_1", "ionic_step_0", "ionic_step_1"] if p["killed"]
                             else ["earlier_run_1", "earlier_run_2", "ionic_step_0", "ionic_step_1"]), p


@pytest.mark.parametrize("call, n", [("mkdir", 1), ("write", 1), ("rename", 1), ("unlink", 2)],
                         ids=["staging", "list of the originals", "commit", "removing the originals"])
def test_a_move_that_fails_part_way_is_made_again_whole(call, n, in_tmp_path):
    """A change of the move that fails (a full disk, a permission) raises out of the new
    run's step; the earlier run stays whole (where it was, or moved in full), and the step
    made again moves it and records."""
    def record(biases, tp=None):
        tp = tp or Transport(TBModel.from_device(models.impurity_chain()), txt=None, kt=0.05,
                             contour=dict(plot_energy_point_num=21))
        if getattr(tp, "inspector", None) is None:
            tp.initialize_analysis()
        tp.sweep(biases)
        return tp

    record([[0.1, -0.1], [0.2, -0.2]])
    a = Transport_Plotter().iv(2)[1]
    b = Transport(TBModel.from_device(models.impurity_chain()), txt=None, kt=0.05,
                  contour=dict(plot_energy_point_num=21))
    b.initialize_analysis()
    calls = SystemCalls()
    setattr(calls, call, nth(n, errno.ENOSPC))
    with installed(calls), pytest.raises(OSError, match="No space left"):
        b.sweep([[0.3, -0.3]])
    where = "analysis_data/earlier_run_1" if call == "unlink" else "."
    os.chdir(where)
    np.testing.assert_allclose(Transport_Plotter().iv(2)[1], a, rtol=1e-12)
    os.chdir(in_tmp_path)
    assert not [n for n in os.listdir("analysis_data") if n.startswith(".")]
    record([[0.3, -0.3]], b)
    os.chdir("analysis_data/earlier_run_1")
    np.testing.assert_allclose(Transport_Plotter().iv(2)[1], a, rtol=1e-12)
    os.chdir(in_tmp_path)
    assert Transport_Plotter().iv(1)[0].tolist() == [0.6]
    assert sorted(os.listdir("analysis_data")) == ["earlier_run_1", "ionic_step_0"]


KILLED_JOB = """
import gc, json, os, signal
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.tbmodel import TBModel

def calculator():
    return Transport(TBModel.from_device(models.impurity_chain()), txt=None, kt=0.05,
                     contour=dict(plot_energy_point_num=21))

tp = calculator()
tp.initialize_analysis()
tp.sweep([[0.1, -0.1], [0.2, -0.2]])
del tp
gc.collect()
if world.rank == 0:
    json.dump(Transport_Plotter().iv(2)[1].tolist(), open("a.json", "w"))
tp = calculator()
tp.initialize_analysis()
if world.rank == 0:  # killed once the move is committed, before its first original goes
    from kovra import _core_testing

    def killed_at_unlink(call, path):
        if call == "unlink":
            os.kill(os.getpid(), signal.SIGKILL)

    _core_testing._set_system_hook(killed_at_unlink)
tp.inspector.save_ion_step(tp)
"""

NEXT_JOB = """
import json, os
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.tbmodel import TBModel

tp = Transport(TBModel.from_device(models.impurity_chain()), txt="next.log", kt=0.05,
               contour=dict(plot_energy_point_num=21))
tp.initialize_analysis()
tp.sweep([[0.3, -0.3]])
if world.rank == 0:
    c = Transport_Plotter().iv(1)[1].tolist()
    os.chdir("analysis_data/earlier_run_1")
    print("RESULT", json.dumps(dict(a=Transport_Plotter().iv(2)[1].tolist(), c=c)))
"""


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [2, 3])
def test_a_job_killed_during_the_move_is_completed_by_the_next(nprocs, tmp_path):
    """A job of several processes whose rank 0 is killed (SIGKILL) in the middle of the
    move (committed, no original removed yet): the next job releases its hold, finishes
    the move and records; the earlier run reads back whole."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])))
    env.pop("KOVRA_NO_MPI", None)
    job = subprocess.Popen([str(Path(sys.executable).parent / "mpiexec"), "-n", str(nprocs), sys.executable, "-c",
                            KILLED_JOB], cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, start_new_session=True)
    try:
        out = job.communicate(timeout=120)[0]
    except subprocess.TimeoutExpired:
        os.killpg(job.pid, signal.SIGKILL)
        raise
    assert job.returncode != 0 and (tmp_path / "a.json").exists(), out
    assert (tmp_path / "analysis_data" / "earlier_run_1" / ".originals_to_remove").exists()
    r = _result(run_mpi(NEXT_JOB, nprocs=nprocs, timeout=120, cwd=tmp_path))
    np.testing.assert_allclose(r["a"], json.loads((tmp_path / "a.json").read_text()), rtol=1e-12)
    log = (tmp_path / "next.log").read_text()
    assert "hold by a job that is gone" in log and "left unfinished is complete" in log, log
    assert sorted(os.listdir(tmp_path / "analysis_data")) == ["earlier_run_1", "ionic_step_0"]


# ---- what the move keeps and what it removes ------------------------------------------------------------

def _record(biases):
    tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None, kt=0.05,
                   contour=dict(plot_energy_point_num=21))
    tp.sweep(biases)
    del tp
    gc.collect()


def test_the_earlier_run_keeps_its_matrix_sample(in_tmp_path):
    _record([[0.1, -0.1]])
    sample = (in_tmp_path / "matrix_sample").read_bytes()
    _record([[0.2, -0.2]])
    assert (in_tmp_path / "analysis_data" / "earlier_run_1" / "matrix_sample").read_bytes() == sample
    assert (in_tmp_path / "matrix_sample").exists()


def _committed_move():
    """Run A recorded, and run B's move of it committed but no original removed yet."""
    _record([[0.1, -0.1], [0.2, -0.2]])
    calls = SystemCalls()
    calls.unlink = lambda path: errno.EIO
    with installed(calls), pytest.raises(OSError, match="Input/output error"):
        _record([[0.3, -0.3]])
    gc.collect()
    moved = Path("analysis_data/earlier_run_1")
    assert (moved / ".originals_to_remove").exists()
    return moved


def test_completing_a_move_removes_nothing_through_a_link(in_tmp_path, tmp_path_factory):
    """The original step directory replaced by a link to a directory outside the run that
    holds the same bytes: completing the move removes nothing there."""
    moved = _committed_move()
    outside = tmp_path_factory.mktemp("outside")
    step = Path("analysis_data/ionic_step_0")
    for f in step.iterdir():
        (outside / f.name).write_bytes(f.read_bytes())
    kept = sorted(p.name for p in outside.iterdir())
    os.rename(step, "analysis_data/steps_aside")
    os.symlink(outside, step)
    _record([[0.4, -0.4]])
    assert sorted(p.name for p in outside.iterdir()) == kept
    assert not (moved / ".originals_to_remove").exists()


@pytest.mark.parametrize("foreign", ["../outside_file", "/etc/hostname", "analysis_data/ionic_step_0/../../x",
                                     "analysis_data/earlier_run_1/analysis_overhead"])
def test_a_list_of_originals_naming_other_files_is_refused(foreign, in_tmp_path):
    moved = _committed_move()
    listed = moved / ".originals_to_remove"
    before = listed.read_text()
    listed.write_text(before + foreign + "\n")
    originals = sorted(str(p) for p in Path("analysis_data/ionic_step_0").iterdir())
    with pytest.raises(RuntimeError, match=f"names '{foreign}', which is no file of a run in this directory"):
        _record([[0.4, -0.4]])
    assert sorted(str(p) for p in Path("analysis_data/ionic_step_0").iterdir()) == originals
