"""Run code in a fresh interpreter from a test and report its failures through pytest.

    from child import run_child
    out = run_child('''
        from kovra import _core_testing as ct
        print(ct.safe_loads(b"\\x80\\x02N."))
    ''', tmp_path, timeout=60)
"""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent


def run_child(code, cwd, timeout):
    """Run `code` in a fresh interpreter (one BLAS thread, the test helpers importable);
    return its standard output. A crash or a run past `timeout` fails the test with
    whatever the child printed."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", KOVRA_NO_MPI="1",
               PYTHONPATH=os.pathsep.join([str(TESTS), str(TESTS / "transport"), os.environ.get("PYTHONPATH", "")]))
    try:
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired as exc:
        out = exc.stdout.decode(errors="replace") if isinstance(exc.stdout, bytes) else (exc.stdout or "")
        pytest.fail(f"the child did not finish within {timeout} s (hang?); its last lines:\n{out[-3000:]}")
    if proc.returncode != 0:
        pytest.fail(f"the child exited with {proc.returncode}; its last lines:\n{proc.stdout[-3000:]}\n"
                    f"--- stderr ---\n{proc.stderr[-3000:]}")
    return proc.stdout
