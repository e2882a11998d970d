"""One job at a time in a run directory, taken by the first recorded step: a second job
refused naming the holder, a holder that has ended released, whatever stands at
analysis_lock, jobs started together, the newest analysis object of one process, objects
that only compute (holding and blocking nothing), the running job's log, and each step's
check that its object still holds the directory.
"""
import copy
import errno
import gc
import io
import json
import os
import pickle
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import models
from mpirun import run_mpi
from system_calls import SystemCalls, installed
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.tbmodel import TBModel

TESTS = str(Path(__file__).resolve().parents[1])


# ---- one job at a time ------------------------------------------------------------------------

HOLDER = """
import sys, time
import models
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

tp = Transport(TBModel.from_device(models.impurity_chain()), txt="run.log")
tp.sweep([[0.1, -0.1]])  # its first recorded step takes the directory
print("holding", flush=True)
time.sleep(120)
"""

SECOND_JOB = """
import time
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

tp = Transport(TBModel.from_device(models.impurity_chain()), txt="run.log")  # the holder's log's name
tp.initialize_analysis()  # computes only: takes nothing
start = time.perf_counter()
try:
    tp.sweep([[0.2, -0.2]])
    print("rank", world.rank, "took the directory")
except RuntimeError as exc:
    print("rank", world.rank, "refused after", round(time.perf_counter() - start, 2), "s:", exc)
"""


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [2, 3])
def test_a_second_job_in_a_run_directory_refuses_naming_the_first(nprocs, tmp_path, monkeypatch):
    """A job holds its run directory; a second job started there refuses at its first
    recorded step at once on every process, naming the first (host, process id, start time), and leaves the first's log
    (of the same name) byte for byte as it was; once the first is killed, the next job
    releases its hold and records."""
    import socket

    env = dict(os.environ, KOVRA_NO_MPI="1", OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])))
    holder = subprocess.Popen([sys.executable, "-c", HOLDER], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                              text=True, start_new_session=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        log = (tmp_path / "run.log").read_bytes()
        out = run_mpi(SECOND_JOB, nprocs=nprocs, timeout=60, cwd=tmp_path)
        assert (tmp_path / "run.log").read_bytes() == log and b"kovra model transport calculator" in log
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()
    refusals = [x for x in out.splitlines() if " refused after " in x]
    assert len(refusals) == nprocs, out
    for line in refusals:
        assert float(line.split(" refused after ")[1].split()[0]) < 5, line
        assert f"host {socket.gethostname()}, process {holder.pid}, started 20" in line, line
    # The holder was killed: the next job takes the directory and says so.
    monkeypatch.chdir(tmp_path)
    log = io.StringIO()
    tp = Transport(TBModel.from_device(models.impurity_chain()), txt=log)
    tp.initialize_analysis()
    tp.sweep([[0.1, -0.1]])
    assert f"hold by a job that is gone (host {socket.gethostname()}, process {holder.pid}, started" in log.getvalue()
    assert Transport_Plotter().iv(1)[1].shape == (1, 1)


def _start_ticks(pid):
    stat = Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rindex(")") + 2:].split()[19]


def _lock_of(host=None, pid=None, ticks=None, boot=None):
    import socket

    pid = os.getppid() if pid is None else pid
    return (f"host {host or socket.gethostname()}\npid {pid}\nstarted 2024-01-01 00:00:00 +0000\n"
            f"start_ticks {ticks or _start_ticks(pid)}\nboot_id "
            f"{boot or Path('/proc/sys/kernel/random/boot_id').read_text().strip()}\n")


def _gone_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


# lock file found -> refused (the words of the error) or released (the words of the log)
HOLDS = {
    "a live job of this host": (lambda: _lock_of(), "refused", "process {ppid}, started 2024-01-01"),
    "a job of another host": (lambda: _lock_of(host="elsewhere.example"), "refused",
                              "cannot be asked whether it lives: remove {lock} once it has ended"),
    "a process that is gone": (lambda: _lock_of(pid=_gone_pid(), ticks="1"), "released", "hold by a job that is gone"),
    "its id taken by another process": (lambda: _lock_of(ticks="1"), "released", "hold by a job that is gone"),
    "a machine started since": (lambda: _lock_of(boot="another-boot"), "released", "hold by a job that is gone"),
    "half written and old": (lambda: "host ", "released", "unreadable lock file"),
    "this job's own": (lambda: _lock_of(pid=os.getpid()), "taken", ""),
}


@pytest.fixture(params=["kernel lock", "lock file alone"])
def hold_mode(request):
    """The run directory held through the kernel's lock, or (a file system that offers
    none) by the lock file alone."""
    calls = SystemCalls()
    if request.param == "lock file alone":
        calls.lock = lambda path: errno.ENOLCK
    with installed(calls):
        yield request.param


@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="needs /proc to describe processes")
@pytest.mark.parametrize("case", list(HOLDS))
def test_a_hold_is_refused_or_released_by_whom_holds_it(case, hold_mode, in_tmp_path):
    make, outcome, words = HOLDS[case]
    lock = in_tmp_path / "analysis_lock"
    make_text = make()
    lock.write_text(make_text)
    if case == "half written and old":
        os.utime(lock, (time.time() - 60, time.time() - 60))
    words = words.format(ppid=os.getppid(), lock=lock)
    log = io.StringIO()
    tp = Transport(TBModel.from_device(models.impurity_chain()), txt=log)
    if outcome == "refused":
        with pytest.raises(RuntimeError, match="held by another job") as refused:
            tp.sweep([[0.1, -0.1]])
        assert words in str(refused.value) and str(in_tmp_path) in str(refused.value)
        assert not list(in_tmp_path.rglob("bias_step_*")) and lock.read_text() == make_text
        return
    tp.sweep([[0.1, -0.1]])
    assert words in log.getvalue()
    taken = lock.read_text()
    assert f"pid {os.getpid()}\n" in taken
    assert ("offers no lock that the kernel releases" in log.getvalue()) == (hold_mode == "lock file alone")
    # Held while the newest analysis object of this process lives: another calculator's
    # takes the hold over when it records, the lock file unchanged; it goes with the
    # object holding it.
    second = Transport(TBModel.from_device(models.impurity_chain()), txt=None)
    second.sweep([[0.2, -0.2]])
    assert lock.read_text() == taken
    del second
    gc.collect()
    assert not lock.exists() and not [p for p in os.listdir(in_tmp_path) if p.startswith(".analysis_lock")]


# ---- jobs started together ----------------------------------------------------------------------
# One process forks the jobs of a round at once in a new directory; each makes its analysis
# object (of its copy of one calculator), reports, and holds on until every job of the round
# has reported.

RACE = """
import json, os, sys
import models
import kovra.transport.inspector, kovra.transport.io  # loaded once, before the jobs fork
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

TP = Transport(TBModel.from_device(models.impurity_chain()), txt=None, kt=0.05,
               contour=dict(plot_energy_point_num=21))  # each job a forked copy of it


def job(go, report, done):
    try:
        os.read(go, 1)
        TP.sweep([[0.1, -0.1]])  # the first recorded step takes the directory
        outcome = "took"
    except Exception as exc:
        outcome = f"{type(exc).__name__}: {exc}"
    os.write(report, (json.dumps([os.getpid(), outcome]) + "\\n").encode())
    os.read(done, 1)
    os._exit(0)


home = os.getcwd()
for n, jobs in enumerate([int(x) for x in sys.argv[1:]]):
    os.mkdir(f"round_{n}")
    os.chdir(f"round_{n}")
    (go_r, go_w), (report_r, report_w), (done_r, done_w) = os.pipe(), os.pipe(), os.pipe()
    pids = []
    for _ in range(jobs):
        pid = os.fork()
        if pid == 0:
            job(go_r, report_w, done_r)
        pids.append(pid)
    os.write(go_w, b"x" * jobs)
    reports = os.fdopen(report_r)
    outcomes = [json.loads(reports.readline()) for _ in range(jobs)]
    os.write(done_w, b"x" * jobs)
    for pid in pids:
        os.waitpid(pid, 0)
    for fd in (go_r, go_w, report_w, done_r, done_w):
        os.close(fd)
    reports.close()
    print("ROUND", json.dumps(outcomes), flush=True)
    os.chdir(home)
"""


def test_jobs_started_together_in_a_new_directory_leave_one_winner(tmp_path):
    """20 rounds of two jobs and 20 of three started at the same moment in a new directory:
    one takes it every time, and every other one is refused naming that one."""
    import socket

    env = dict(os.environ, KOVRA_NO_MPI="1", OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])))
    proc = subprocess.run([sys.executable, "-c", RACE] + ["2"] * 20 + ["3"] * 20, cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    rounds = [json.loads(x[len("ROUND "):]) for x in proc.stdout.splitlines() if x.startswith("ROUND ")]
    assert [len(r) for r in rounds] == [2] * 20 + [3] * 20
    for outcomes in rounds:
        (winner,) = [pid for pid, outcome in outcomes if outcome == "took"]
        for pid, outcome in outcomes:
            if pid != winner:
                assert outcome.startswith("RuntimeError: analysis: the run directory") and \
                    f"held by another job (host {socket.gethostname()}, process {winner}, started" in outcome, outcomes


# ---- whatever stands at analysis_lock -------------------------------------------------------------

PLACED = """
import gc, json, os, socket, time
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

MODEL = TBModel.from_device(models.impurity_chain())
outside = os.path.abspath("outside")
gone_elsewhere = "host elsewhere.example\\npid 4242\\nstarted 2024-01-01 00:00:00 +0000\\nstart_ticks 7\\n" \\
                 "boot_id another-boot\\nlock kernel\\n"
PLACE = {
    "nothing": lambda: None,
    "a dangling link": lambda: os.symlink("gone", "analysis_lock"),
    "a link to a device": lambda: os.symlink("/dev/zero", "analysis_lock"),
    "a link to a file outside": lambda: os.symlink(outside, "analysis_lock"),
    "a FIFO": lambda: os.mkfifo("analysis_lock"),
    "a directory": lambda: os.mkdir("analysis_lock"),
    "a socket": lambda: socket.socket(socket.AF_UNIX).bind("analysis_lock"),
    "a 3 GB file": lambda: open("analysis_lock", "wb").truncate(3 << 30),
    "a garbled file": lambda: open("analysis_lock", "wb").write(b"\\0\\xff host pid" * 300),
    "an empty file": lambda: open("analysis_lock", "wb").close(),
    "a lock of a job killed on another host": lambda: open("analysis_lock", "w").write(gone_elsewhere),
}
if world.rank == 0:
    with open(outside, "w") as f:
        f.write("outside the run")
for n, (kind, place) in enumerate(PLACE.items()):
    if world.rank == 0:
        os.mkdir(f"kind_{n}")
        os.chdir(f"kind_{n}")
        place()
        os.chdir("..")
    world.barrier()
    os.chdir(f"kind_{n}")
    tp = Transport(MODEL, txt=None, kt=0.05, contour=dict(plot_energy_point_num=21))
    tp.initialize_analysis()
    start = time.perf_counter()
    try:
        tp.sweep([[0.1, -0.1]])  # the first recorded step takes the directory
        outcome = "taken"
        lock = open("analysis_lock").read() if world.rank == 0 else None
    except RuntimeError as exc:
        outcome, lock = str(exc), None
    took = time.perf_counter() - start
    del tp
    gc.collect()
    left = os.path.lexists("analysis_lock") if outcome == "taken" else None
    print("PLACED", json.dumps(dict(kind=kind, rank=world.rank, outcome=outcome, seconds=took, lock=lock, left=left,
                                    outside=open(outside).read())), flush=True)
    os.chdir("..")
    world.barrier()
"""


@pytest.mark.mpi
def test_whatever_stands_at_analysis_lock_is_refused_or_replaced_at_once(tmp_path):
    """A link (dangling, to a device, to a file outside the run), a FIFO, a directory or a
    socket at analysis_lock is refused on every process naming the path and what stands
    there; a huge or garbled file, an empty one and the lock of a job killed on another
    host are replaced. Each within a second of a set-up in a clean directory, on every
    process; nothing outside the run is touched."""
    out = run_mpi(PLACED, nprocs=2, timeout=120, cwd=tmp_path)
    results = [json.loads(x[len("PLACED "):]) for x in out.splitlines() if x.startswith("PLACED ")]
    assert len(results) == 2 * 11, out
    clean = max(r["seconds"] for r in results if r["kind"] == "nothing")
    for r in results:
        assert r["seconds"] < clean + 1.0, r
        assert r["outside"] == "outside the run", r
        kind = r["kind"]
        if kind.startswith(("a dangling", "a link", "a FIFO", "a directory", "a socket")):
            what = "a symbolic link" if "link" in kind else kind
            assert f"analysis_lock is {what}, not a lock file" in r["outcome"], r
            assert str(tmp_path) in r["outcome"], r
        else:
            assert r["outcome"] == "taken" and r["left"] is False, r
            if r["rank"] == 0:
                assert r["lock"].endswith("lock kernel\n") and f"pid " in r["lock"], r


# ---- a holder that has ended ----------------------------------------------------------------------

def test_a_killed_holder_not_yet_collected_is_released(hold_mode, in_tmp_path):
    """A holder killed (SIGKILL) that its parent has not collected yet (a zombie) holds
    nothing: the next job takes the directory and says so."""
    script = HOLDER if hold_mode == "kernel lock" else (
        "import errno\nfrom kovra import _core_testing\n"
        "_core_testing._set_system_hook(lambda call, path: errno.ENOLCK if call == 'lock' else None)\n" + HOLDER)
    env = dict(os.environ, KOVRA_NO_MPI="1", OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])))
    holder = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        os.kill(holder.pid, signal.SIGKILL)
        for _ in range(500):
            if Path(f"/proc/{holder.pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
                break
            time.sleep(0.01)
        log = io.StringIO()
        tp = Transport(TBModel.from_device(models.impurity_chain()), txt=log)
        tp.sweep([[0.1, -0.1]])
        assert Path(f"/proc/{holder.pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    finally:
        holder.kill()
        holder.wait()
    assert f"hold by a job that is gone (host" in log.getvalue() and f"process {holder.pid}," in log.getvalue()


def test_a_lock_file_that_cannot_be_moved_away_is_refused_naming_it(in_tmp_path):
    """Held by the lock file alone: the old, unreadable lock file of a job that ended,
    which this job may not rename (another user's in a sticky directory, a refusal of
    the file server), raises naming it instead of being tried again for ever."""
    lock = in_tmp_path / "analysis_lock"
    lock.write_text("host ")
    os.utime(lock, (time.time() - 60, time.time() - 60))
    calls = SystemCalls()
    calls.lock = lambda path: errno.ENOLCK
    calls.rename = lambda path: errno.EPERM
    tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None)
    with installed(calls), pytest.raises(RuntimeError, match=f"held by the lock file {lock} of a job that has ended, "
                                                             f"which this job cannot remove \\(Operation not "
                                                             f"permitted\\): remove it by hand"):
        tp.sweep([[0.1, -0.1]])
    assert lock.read_text() == "host "


# ---- in one process, the newest analysis object ----------------------------------------------------------

def _calculator(txt=None):
    return Transport(TBModel.from_device(models.impurity_chain()), txt=txt, kt=0.05,
                     contour=dict(plot_energy_point_num=21))


# How scripts, notebooks and test suites keep earlier calculators alive while they make a
# new one: each records the run [0.1, 0.2] V with calculators kept so, and returns them.

def _name_bound_again():  # tp = run(); tp = run(): the first lives while the second is made
    tp = _calculator()
    tp.sweep([[0.1, -0.1], [0.2, -0.2]])
    return [tp]


def _list_of_devices():
    devices = [_calculator() for _ in range(3)]
    for tp in devices:
        tp.initialize_analysis()
    devices[-1].sweep([[0.1, -0.1], [0.2, -0.2]])
    return devices


def _traceback_of_a_cell():  # a cell that raised after initialize_analysis(); its traceback is kept
    def cell():
        tp = _calculator()
        tp.sweep([[0.1, -0.1], [0.2, -0.2]])
        raise NameError("a typo after the sweep")

    try:
        cell()
    except NameError as exc:
        _kept.append(exc)
    return [_kept[-1].__traceback__.tb_next.tb_frame.f_locals["tp"]]


_kept = []


def _two_threads_at_once():
    import threading

    devices, errors = [_calculator(), _calculator()], []
    start = threading.Barrier(2)

    def initialize(tp):
        start.wait()
        try:
            tp.initialize_analysis()
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=initialize, args=(tp,)) for tp in devices]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    # Each records in turn: the one set up last takes the directory from the other if
    # that one recorded first, and then records alone.
    for tp in devices:
        try:
            tp.sweep([[0.05, -0.05]])
        except RuntimeError as exc:
            assert "a newer analysis object of this process took the run directory" in str(exc)
    recorded = []
    for tp in devices:
        try:
            tp.sweep([[0.1, -0.1], [0.2, -0.2]])
            recorded.append(tp)
        except RuntimeError as exc:
            assert "a newer analysis object of this process took the run directory" in str(exc)
    assert len(recorded) == 1
    return devices


KEPT = {"a name bound again": _name_bound_again, "a list of devices": _list_of_devices,
        "the traceback of a cell": _traceback_of_a_cell, "two threads started at once": _two_threads_at_once}


@pytest.mark.parametrize("keep", list(KEPT))
def test_the_newest_analysis_object_of_a_process_takes_the_directory(keep, in_tmp_path):
    """A new calculator's analysis object takes the directory from this process's earlier
    ones, however they are kept: its run moves theirs aside whole and records; an earlier
    one still computes (T, DOS, current), and is refused only when it records again,
    saying why and what to do, with nothing recorded over the newest run."""
    older = KEPT[keep]()
    recorded = Transport_Plotter().iv(2)[1]
    newest = _calculator()
    newest.sweep([[0.3, -0.3]])
    mine = Transport_Plotter().iv(1)[1]
    for tp in older:
        tc, dos = tp.inspector.collect_transmission_and_dos(tp)
        assert np.isfinite(tp.inspector.calculate_current(tp, tc)).all() and np.isfinite(dos).all()
        with pytest.raises(RuntimeError, match="a newer analysis object of this process took the run directory .* "
                                               "Record with the newer object, or call initialize_analysis"):
            tp.sweep([[0.4, -0.4]])
    np.testing.assert_array_equal(Transport_Plotter().iv(1)[1], mine)
    earlier = sorted((x for x in os.listdir("analysis_data") if x != "ionic_step_0"), key=lambda x: int(x[12:]))
    assert earlier[0] == "earlier_run_1" and all(x.startswith("earlier_run_") for x in earlier)
    assert sorted(os.listdir("analysis_data/ionic_step_0")) == ["bias_step_0"]
    os.chdir(f"analysis_data/{earlier[-1]}")
    np.testing.assert_array_equal(Transport_Plotter().iv(2)[1], recorded)


COMPUTING = """
import sys
import models
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

tp = Transport(TBModel.from_device(models.impurity_chain()), txt=None, kt=0.05, contour=dict(plot_energy_point_num=21))
tp.initialize_analysis()
print("T", tp.inspector.calculate_transmission(tp, 0, 0, 0.3)[0], flush=True)
sys.stdin.readline()
tc, dos = tp.inspector.collect_transmission_and_dos(tp)
print("current", tp.inspector.calculate_current(tp, tc)[0].real, flush=True)
"""


def _only_computes(tp):
    """What an analysis object computes without recording: T, DOS, channels, the current,
    lead modes and scattering states."""
    ins = tp.inspector
    assert 0 < ins.calculate_transmission(tp, 0, 0, 0.3)[0] < 1
    assert np.isfinite(ins.calculate_dos(tp, 0, 0, 0.3)).all()
    assert ins.get_left_channels(tp, 0.3, 0, 0)[0][0] > 0
    tc, dos = ins.collect_transmission_and_dos(tp)
    assert np.isfinite(ins.calculate_current(tp, tc)).all()
    assert len(ins.lead_scattering_states(tp, 0.3, 0, 0, 0)[0]) == 2
    assert np.isfinite(ins.central_scattering_states(tp, 0.3, 0, 0)[0][1][0]).all()


def test_an_analysis_object_that_only_computes_takes_nothing(in_tmp_path):
    """A second calculator made to compare T(E) beside a recording one, in this process
    (its analysis object set up after the recording one's, or before) and in another
    process in the same folder, computes without taking, holding or blocking the
    directory: the recording run goes on unrefused and whole, one run that iv reads."""
    env = dict(os.environ, KOVRA_NO_MPI="1", OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])))
    other = subprocess.Popen([sys.executable, "-c", COMPUTING], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert other.stdout.readline().startswith("T 0.")
        before = _calculator()
        before.initialize_analysis()
        recording = _calculator()
        recording.sweep([[0.1, -0.1], [0.2, -0.2]])
        beside = _calculator()
        beside.initialize_analysis()
        for tp in (before, beside):
            _only_computes(tp)
        recording.set_bias([0.3, -0.3])
        recording.run_bias_step()
        other.stdin.write("go on\n")
        other.stdin.flush()
        assert other.stdout.readline().startswith("current ")
    finally:
        other.stdin.close()
        other.wait()
    assert other.returncode == 0
    assert Transport_Plotter().iv(3)[0].tolist() == [0.2, 0.4, 0.6]
    assert sorted(os.listdir("analysis_data")) == ["ionic_step_0"]
    assert _held_by_another_job(in_tmp_path)


FAILED_TEST = """
import models
import pytest
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.tbmodel import TBModel


@pytest.fixture
def tp():
    return Transport(TBModel.from_device(models.impurity_chain()), txt=None, kt=0.05)


def test_one(tp):
    tp.sweep([[0.1, -0.1]])
    assert False, "fails, and pytest keeps its traceback and fixture"


def test_two(tp):
    tp.sweep([[0.2, -0.2], [0.3, -0.3]])
    assert Transport_Plotter().iv(2)[0].tolist() == [0.4, 0.6]
"""


def test_the_fixture_of_a_failed_test_holds_nothing_back(tmp_path):
    """pytest keeps a failed test's traceback, and with it the calculator of its fixture:
    the next test's calculator records in the same directory."""
    (tmp_path / "test_runs.py").write_text(FAILED_TEST)
    env = dict(os.environ, KOVRA_NO_MPI="1", OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist",
                           "test_runs.py"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert "1 failed, 1 passed" in proc.stdout, proc.stdout + proc.stderr
    assert "fails, and pytest keeps" in proc.stdout


# ---- the running job's log ----------------------------------------------------------------------------

MADE_FIRST = """
import sys
import models
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

tp = Transport(TBModel.from_device(models.impurity_chain()), txt="run.log")
print("made", flush=True)
sys.stdin.readline()
tp.sweep([[0.1, -0.1]])
tp.text("a line of the running job")
print("holding", flush=True)
sys.stdin.readline()
"""


def test_a_job_made_before_the_running_one_took_the_directory_leaves_its_log(in_tmp_path):
    """A job with the log name of another, made before that one took the directory:
    neither when it is made nor when it is refused does it empty or write that log."""
    env = dict(os.environ, KOVRA_NO_MPI="1", OPENBLAS_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")])))
    job = subprocess.Popen([sys.executable, "-c", MADE_FIRST], env=env, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    try:
        assert job.stdout.readline() == "made\n"
        header = (in_tmp_path / "run.log").read_bytes()
        second = _calculator(txt="run.log")
        job.stdin.write("go\n")
        job.stdin.flush()
        assert job.stdout.readline() == "holding\n"
        second.initialize_analysis()  # computes only: waits for nothing
        with pytest.raises(RuntimeError, match=f"held by another job \\(host .*, process {job.pid}, started"):
            second.sweep([[0.2, -0.2]])
        second.text("a line of the refused job")
        del second
        gc.collect()
        log = (in_tmp_path / "run.log").read_bytes()
    finally:
        job.stdin.close()
        job.wait()
    assert header.startswith(b"kovra model transport calculator") and log.startswith(header)
    assert log.endswith(b"a line of the running job\n") and log.count(b"kovra model transport") == 1


def test_a_log_is_emptied_only_by_the_calculator_whose_log_it_is(in_tmp_path):
    """In one process: calculators with the log name of another, made before and after that
    one's analysis object took the directory, never empty its log: one that only computes
    adds its lines at the end when it goes, one that records adds them once its object
    takes the directory, and the first one's later lines follow."""
    log = in_tmp_path / "run.log"
    first = _calculator(txt="run.log")
    second = _calculator(txt="run.log")
    first.sweep([[0.1, -0.1]])
    first_log = log.read_text()
    assert first_log.count("kovra model transport calculator") == 1 and "sweep: bias step 0 (1/1)" in first_log
    third = _calculator(txt="run.log")
    third.initialize_analysis()
    _only_computes(third)
    del third
    gc.collect()
    assert log.read_text().startswith(first_log) and log.read_text().count("kovra model transport calculator") == 2
    second.sweep([[0.2, -0.2]])
    first.text("a later line of the first")
    second.text("a later line of the second")
    whole = log.read_text()
    assert whole.startswith(first_log) and "bias [0.2, -0.2] V" in whole[len(first_log):]
    assert whole.count("kovra model transport calculator") == 3
    assert whole.endswith("a later line of the first\na later line of the second\n")


# ---- interrupted while taking the directory ---------------------------------------------------------------

def _opened_since(before, directory):
    """The descriptors opened since `before` (this process's, after gc.collect()) that
    name the run directory or a file in it: what a hold left open. Descriptors other
    tests' threads and garbage open or close meanwhile do not count."""
    now = _open_files()
    top = os.path.realpath(directory)
    return {fd: name for fd, name in now.items()
            if before.get(fd) != name and (name == top or name.startswith(top + os.sep))}


def _open_files():
    """This process's descriptors and what each names."""
    names = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            names[int(fd)] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:  # the descriptor listdir itself read through
            pass
    return names


@pytest.mark.parametrize("hold_mode, call", [("kernel lock", c) for c in ("stat", "open", "create", "lock", "read",
                                                                          "truncate", "write", "fsync")]
                         + [("lock file alone", c) for c in ("create", "write", "link", "unlink")])
def test_an_interrupt_while_taking_the_directory_leaves_no_descriptor(hold_mode, call, in_tmp_path):
    """Ctrl-C at any call of the take (with the kernel's lock, or by the file alone)
    leaves no descriptor open and no hidden file behind; the directory is taken after."""
    def interrupted(path):
        raise KeyboardInterrupt

    tp = _calculator()
    calls = SystemCalls()
    if hold_mode == "lock file alone":
        calls.lock = lambda path: errno.ENOLCK
    tp.initialize_analysis()
    gc.collect()
    descriptors = _open_files()
    setattr(calls, call, interrupted)
    with installed(calls), pytest.raises(KeyboardInterrupt):
        tp.sweep([[0.1, -0.1]])
    assert not _opened_since(descriptors, in_tmp_path)
    assert not [p for p in os.listdir(in_tmp_path) if p.startswith(".")]
    assert not list(in_tmp_path.rglob("bias_step_*"))
    tp.sweep([[0.1, -0.1]])
    assert f"pid {os.getpid()}\n" in (in_tmp_path / "analysis_lock").read_text()


def _held_by_another_job(directory):
    """Whether another process finds `directory` held (a child asks, as a second job would)."""
    env = dict(os.environ, KOVRA_NO_MPI="1")
    return subprocess.run([sys.executable, "-c", "from kovra.transport import _run_directory\n"
                           "print(_run_directory.held_by_another())"], cwd=directory, env=env,
                          capture_output=True, text=True, check=True).stdout.strip() == "True"


class _Interrupted:
    """Ctrl-C at the n-th call of one kind: KeyboardInterrupt raised there, as a signal
    pending then would be."""

    def __init__(self, n):
        self.n, self.made = n, 0

    def __call__(self, path):
        self.made += 1
        if self.made == self.n:
            raise KeyboardInterrupt


@pytest.mark.parametrize("hold_mode, where", [(mode, where) for mode in ("kernel lock", "lock file alone")
                                              for where in ("weakref.ref", "weakref.finalize")]
                         + [("lock file alone", "unlink, once the lock file is in place")])
def test_an_interrupt_where_the_take_runs_python_leaves_no_hold(hold_mode, where, in_tmp_path, monkeypatch):
    """A Ctrl-C pending while the directory is taken is raised where Python runs: in the
    weak reference and finalizer that tie the hold to its object, or (here the test's
    hook) at a system call once the lock file is in place. None leaves a descriptor open
    or the directory held by a process where no object holds it."""
    import weakref

    tp = _calculator()
    calls = SystemCalls()
    if hold_mode == "lock file alone":
        calls.lock = lambda path: errno.ENOLCK
    gc.collect()  # garbage of earlier tests in this worker closes its files now, not below
    descriptors = _open_files()
    with monkeypatch.context() as patched:
        if where.startswith("weakref"):
            made = getattr(weakref, where.split(".")[1])

            def interrupted(*args, **kwargs):
                if type(args[0]).__name__ == "Transport_Inspector":
                    raise KeyboardInterrupt
                return made(*args, **kwargs)

            patched.setattr(weakref, where.split(".")[1], interrupted)
            with installed(calls), pytest.raises(KeyboardInterrupt):
                tp.initialize_analysis()  # where the object is tied to its hold to come
        else:
            tp.initialize_analysis()
            calls.unlink = _Interrupted(2)  # the first removes the empty file the kernel could not lock
            with installed(calls), pytest.raises(KeyboardInterrupt):
                tp.sweep([[0.1, -0.1]])
    gc.collect()
    assert not _opened_since(descriptors, in_tmp_path)
    assert not _held_by_another_job(in_tmp_path)
    tp.initialize_analysis()
    tp.sweep([[0.1, -0.1]])
    assert _held_by_another_job(in_tmp_path)


# ---- each step asks whether its object still holds the directory ------------------------------------------

def _files(top):
    """Every file below `top` with its size and time of change."""
    return {str(p.relative_to(top)): (p.stat().st_size, p.stat().st_mtime_ns)
            for p in Path(top).rglob("*") if p.is_file()}


def test_a_forked_process_records_nothing(in_tmp_path):
    """A worker forked from the job (a pool's) that records with the inherited calculator
    is refused before it writes anything; the job's steps stay as they were, and the job
    records on."""
    tp = _calculator()
    tp.sweep([[0.1, -0.1], [0.2, -0.2]])
    before = _files(in_tmp_path)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            tp.sweep([[0.3, -0.3]])
            outcome = "recorded"
        except BaseException as exc:  # noqa: BLE001 - reported to the parent
            outcome = f"{type(exc).__name__}: {exc}"
        os.write(write, outcome.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as report:
        outcome = report.read()
    os.waitpid(pid, 0)
    assert outcome.startswith(f"RuntimeError: analysis: this process ({pid}) was forked from the job that records in "
                              f"the run directory {in_tmp_path} (process {os.getpid()})"), outcome
    assert _files(in_tmp_path) == before
    tp.set_bias([0.3, -0.3])
    tp.run_bias_step()
    assert Transport_Plotter().iv(3)[0].tolist() == [0.2, 0.4, 0.6]


def test_a_step_after_a_change_of_directory_is_refused(in_tmp_path, tmp_path_factory):
    """After os.chdir an analysis object records nothing into the new working directory
    (another run's, here); back in its own it records on."""
    tp = _calculator()
    tp.sweep([[0.1, -0.1]])
    other = tmp_path_factory.mktemp("another_run")
    os.chdir(other)
    with pytest.raises(RuntimeError, match=f"the working directory is no longer the run directory {in_tmp_path} that "
                                           f"this analysis object records into"):
        tp.sweep([[0.2, -0.2]])
    assert os.listdir(other) == []
    os.chdir(in_tmp_path)
    tp.set_bias([0.3, -0.3])
    tp.run_bias_step()
    assert Transport_Plotter().iv(2)[0].tolist() == [0.2, 0.6]


@pytest.mark.parametrize("how", ["removed", "replaced by another file"])
def test_a_lock_file_removed_under_a_job_stops_its_recording(how, in_tmp_path):
    """The lock file removed (or another job's put in its place) while a job runs: its
    next step says so, and it records nothing more there; its earlier steps stay, and
    what stands at analysis_lock is left alone."""
    tp = _calculator()
    tp.sweep([[0.1, -0.1], [0.2, -0.2]])
    before = _files(in_tmp_path / "analysis_data")
    lock = in_tmp_path / "analysis_lock"
    lock.unlink()
    if how != "removed":
        lock.write_text(_lock_of())
    for _ in range(2):
        with pytest.raises(RuntimeError, match=f"the lock file {lock} of the run directory {in_tmp_path} was {how} "
                                               f"while this job held it: another job may record there now"):
            tp.sweep([[0.3, -0.3]])
    assert _files(in_tmp_path / "analysis_data") == before
    assert lock.exists() == (how != "removed")
    del tp
    gc.collect()
    assert lock.exists() == (how != "removed")


@pytest.mark.parametrize("when", ["while the collectors compute", "once the temporary files are written"])
def test_a_lock_file_replaced_while_a_step_computes_stops_it_before_its_step_file(when, in_tmp_path):
    """The lock file removed while a step computes, and another job's in its place (a job
    started meanwhile would take the directory): the step writes no step file, says why,
    and its object records nothing more; the steps before it stay as they were."""
    tp = _calculator()
    tp.sweep([[0.1, -0.1]])
    before = _files(in_tmp_path / "analysis_data")
    lock = in_tmp_path / "analysis_lock"

    def another_job_takes_the_directory():
        lock.unlink()
        lock.write_text(_lock_of())

    if when == "while the collectors compute":
        profiles = tp.inspector.abstract_d_and_v

        def abstract_d_and_v(tp_):
            another_job_takes_the_directory()
            return profiles(tp_)

        tp.inspector.abstract_d_and_v = abstract_d_and_v
    else:
        hand_over = tp.tio.save_data

        def save_data(*args, **kwargs):
            hand_over(*args, **kwargs)
            another_job_takes_the_directory()

        tp.tio.save_data = save_data
    replaced = (f"the lock file {lock} of the run directory {in_tmp_path} was replaced by another file while this "
                f"job held it: another job may record there now")
    tp.set_bias([0.2, -0.2])
    with pytest.raises(RuntimeError, match=replaced):
        tp.run_bias_step()
    with pytest.raises(RuntimeError, match=replaced):
        tp.sweep([[0.3, -0.3]])
    assert _files(in_tmp_path / "analysis_data") == before
    assert lock.read_text() == _lock_of()


def test_a_run_directory_moved_while_its_job_runs_is_said_to_be_moved(tmp_path, monkeypatch):
    """The run directory renamed under the running job (its lock file with it): the next
    step says that the directory moved, not that the lock file was removed."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "run").mkdir()
    monkeypatch.chdir(tmp_path / "run")
    tp = _calculator()
    tp.sweep([[0.1, -0.1]])
    os.rename(tmp_path / "run", tmp_path / "moved")
    with pytest.raises(RuntimeError, match=f"the run directory {tmp_path / 'run'} was moved or renamed while this "
                                           f"job held it"):
        tp.sweep([[0.2, -0.2]])
    assert os.listdir(tmp_path / "moved" / "analysis_data" / "ionic_step_0") == ["bias_step_0"]


def _deep_copied_calculator(tp):
    return copy.deepcopy(tp)


def _with_copied_inspector(copy_of):
    def swapped(tp):
        tp.inspector = copy_of(tp.inspector)
        return tp
    return swapped


COPIES = {"the calculator deep-copied": _deep_copied_calculator,
          "its analysis object deep-copied": _with_copied_inspector(copy.deepcopy),
          "its analysis object unpickled": _with_copied_inspector(lambda ins: pickle.loads(pickle.dumps(ins, 2)))}


@pytest.mark.parametrize("how", list(COPIES))
def test_a_copy_of_an_analysis_object_records_nothing(how, in_tmp_path):
    """A copy of an analysis object (of its calculator, or the object itself deep-copied or
    unpickled) holds nothing: it is refused when it records, saying to take the directory
    with initialize_analysis(); the original records on, and no step is overwritten."""
    tp = _calculator()
    tp.sweep([[0.1, -0.1]])
    original = tp.inspector
    copied = COPIES[how](tp)
    with pytest.raises(RuntimeError, match="this analysis object holds no run directory, and records nothing: .* "
                                           "Call initialize_analysis\\(\\) on its calculator"):
        copied.sweep([[0.25, -0.25]])
    tp.inspector = original
    tp.set_bias([0.35, -0.35])
    tp.run_bias_step()
    assert Transport_Plotter().iv(2)[0].tolist() == [0.2, 0.7]
    copied.initialize_analysis()
    copied.sweep([[0.45, -0.45]])
    assert Transport_Plotter().iv(1)[0].tolist() == [0.9]
