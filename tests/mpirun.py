"""Run code under mpiexec from a test and report its failures through pytest.

    from mpirun import run_mpi
    run_mpi('''
        from kovra.mpi import world
        assert world.size == 2
    ''', nprocs=2)

Every rank runs the snippet; a non-zero exit of any rank, or a run longer than
`timeout` seconds (a hang in a collective: mpiexec and every rank are then killed),
fails the calling test with the output of all ranks. Each rank's standard output goes to a file of its own, and the output
returned is those files in rank order, so lines of different ranks never interleave.
"""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

VENV_BIN = Path(sys.executable).parent
MPIEXEC = VENV_BIN / "mpiexec"
TESTS = Path(__file__).resolve().parent


def _environment():
    env = dict(os.environ)
    # One BLAS thread per rank: the ranks share the machine's cores.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), env.get("PYTHONPATH")]))
    env.pop("KOVRA_NO_MPI", None)
    return env


# Sends this rank's standard output to a file of its own before the snippet runs.
_PRELUDE = """\
import os as _os, sys as _sys
_fd = _os.open(_os.path.join(_os.environ["KOVRA_MPI_OUTDIR"], "rank%06d" % int(_os.environ.get("PMI_RANK", "0"))),
               _os.O_WRONLY | _os.O_CREAT | _os.O_TRUNC)
_sys.stdout.flush(); _os.dup2(_fd, 1); _os.close(_fd)
del _os, _sys, _fd
"""


def _run(argv, nprocs, timeout, cwd, outdir=None, check=True):
    if not MPIEXEC.exists():
        pytest.fail(f"mpiexec not found at {MPIEXEC}")
    cmd = [str(MPIEXEC), "-n", str(nprocs)] + argv
    env = _environment()
    if outdir is not None:
        env["KOVRA_MPI_OUTDIR"] = str(outdir)

    def ranks_output(pipe_output):
        if outdir is None:
            return pipe_output or ""
        parts = [f.read_text(errors="replace") for f in sorted(Path(outdir).glob("rank*"))]
        return "".join(parts) + (pipe_output or "")

    # mpiexec and its ranks in a process group of their own: on time-out all of them are
    # killed, not mpiexec alone, so no rank is left running in a collective.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=cwd,
                            start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        stdout, stderr = proc.communicate()
        pytest.fail(f"mpiexec -n {nprocs} did not finish within {timeout} s (hang?)\n{ranks_output(stdout)}\n"
                    f"--- stderr ---\n{stderr}")
    proc = subprocess.CompletedProcess(cmd, proc.returncode, stdout, stderr)
    if not check:
        return subprocess.CompletedProcess(cmd, proc.returncode, ranks_output(stdout), stderr)
    if proc.returncode != 0:
        pytest.fail(f"mpiexec -n {nprocs} exited with {proc.returncode}\n"
                    f"--- stdout ---\n{ranks_output(proc.stdout)}\n--- stderr ---\n{proc.stderr}")
    return ranks_output(proc.stdout)


def run_mpi(code, nprocs=2, timeout=120, cwd=None):
    """Run a Python snippet on `nprocs` processes; return their standard output in rank order."""
    with tempfile.TemporaryDirectory(prefix="kovra-mpi-") as outdir:
        return _run([sys.executable, "-c", _PRELUDE + textwrap.dedent(code)], nprocs, timeout, cwd, outdir)


def run_mpi_ending(code, nprocs=2, timeout=120, cwd=None, mpi4py=False):
    """Run a Python snippet on `nprocs` processes (as ``python -m mpi4py`` with `mpi4py`)
    that may end the job with an error: the job's CompletedProcess, its stdout the ranks'
    standard output in rank order. A run longer than `timeout` still fails the test."""
    with tempfile.TemporaryDirectory(prefix="kovra-mpi-") as outdir:
        argv = [sys.executable] + (["-m", "mpi4py"] if mpi4py else []) + ["-c", _PRELUDE + textwrap.dedent(code)]
        return _run(argv, nprocs, timeout, cwd, outdir, check=False)


def run_mpi_pytest(path, nprocs=2, timeout=300, cwd=None):
    """Run a test module with pytest on every rank (tests inside see world.size == nprocs)."""
    argv = [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", str(path)]
    return _run(argv, nprocs, timeout, cwd)
