"""Run code under mpiexec from a test and report its failures through pytest.

    from mpirun import run_mpi
    run_mpi('''
        from kovra.mpi import world
        assert world.size == 2
    ''', nprocs=2)

Every rank runs the snippet; a non-zero exit of any rank, or a run longer than
`timeout` seconds (a hang in a collective), fails the calling test with the output
of all ranks.
"""
import os
import subprocess
import sys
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


def _run(argv, nprocs, timeout, cwd):
    if not MPIEXEC.exists():
        pytest.fail(f"mpiexec not found at {MPIEXEC}")
    cmd = [str(MPIEXEC), "-n", str(nprocs)] + argv
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                              env=_environment(), cwd=cwd)
    except subprocess.TimeoutExpired as exc:
        out = (exc.stdout or b"")
        out = out.decode(errors="replace") if isinstance(out, bytes) else out
        pytest.fail(f"mpiexec -n {nprocs} did not finish within {timeout} s (hang?)\n{out}")
    if proc.returncode != 0:
        pytest.fail(f"mpiexec -n {nprocs} exited with {proc.returncode}\n"
                    f"--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}")
    return proc.stdout


def run_mpi(code, nprocs=2, timeout=120, cwd=None):
    """Run a Python snippet on `nprocs` processes; return the combined standard output."""
    return _run([sys.executable, "-c", textwrap.dedent(code)], nprocs, timeout, cwd)


def run_mpi_pytest(path, nprocs=2, timeout=300, cwd=None):
    """Run a test module with pytest on every rank (tests inside see world.size == nprocs)."""
    argv = [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", str(path)]
    return _run(argv, nprocs, timeout, cwd)
