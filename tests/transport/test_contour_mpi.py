"""The contour spread over processes: the same nodes, weights and density on 1, 2 and 3
processes, and failures that reach every process instead of leaving some waiting."""
from pathlib import Path

import pytest

from mpirun import run_mpi

HERE = Path(__file__).resolve().parent

# Builds the contour of a simple-pole integrand and of a tight-binding chain on every
# process and prints, on rank 0, everything that must not depend on the process count.
DIGEST = """
import sys
sys.path[:0] = [{here!r}, {tests!r}]
import hashlib
import numpy as np
from kovra.mpi import world
from kovra.transport.contour import Contour
from contour_devices import DeviceCalculator, SimplePoles, chain_device

def digest(c, tp):
    c.get_optimized_contour(tp)
    zones = list(c.converged_zones)
    held = world.allgather_object([sorted(p.nids) for p in c.paths])
    for index in range(len(c.paths)):
        ids = [nid for rank in held for nid in rank[index]]
        assert len(ids) == len(set(ids)), "a node is held twice"
    nids, energies, weights, ses, den = c.sort_contour(tp.nbmol, cal_den=True)
    nodes = sorted(n for part in world.allgather_object(list(zip(nids, map(repr, energies), map(repr, weights))))
                   for n in part)
    calls = world.sum(len(tp.calls) if isinstance(tp.calls, list) else tp.calls)
    return [repr(zones), repr(nodes), hashlib.sha256(den.tobytes()).hexdigest(), str(calls)]

tp = SimplePoles([-3.0, -1.0, 0.2, 2.0])
lines = digest(Contour(0.025, [0.0, 0.0], [0.1, -0.1], eqinttol=1e-6, maxdepth=8), tp)
dev = DeviceCalculator(chain_device(), fermi=(0.05, -0.05))
c = Contour(dev.kt, [0.0, 0.0], [0.05, -0.05], eqinttol=1e-6, min_energy=-15, eta=1e-4, neintstep=0.005)
lines += digest(c, dev)
# The calculator's own density: each process sums its nodes, then the processes add up.
c.get_optimized_contour(dev)
density = dev.contour_density(c)
world.sum(density)
if world.rank == 0:
    print("\\n".join(lines))
    np.save({out!r}, density)
"""


@pytest.fixture(scope="module")
def serial(tmp_path_factory):
    """The digest computed in this process (one process, no mpiexec)."""
    import io
    import contextlib
    import numpy as np

    out = tmp_path_factory.mktemp("serial") / "density.npy"
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        exec(DIGEST.format(here=str(HERE), tests=str(HERE.parent), out=str(out)), {})
    return buffer.getvalue(), np.load(out)


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [1, 2, 3])
def test_same_contour_on_any_number_of_processes(nprocs, serial, tmp_path):
    import numpy as np

    out = tmp_path / "density.npy"
    printed = run_mpi(DIGEST.format(here=str(HERE), tests=str(HERE.parent), out=str(out)), nprocs=nprocs, timeout=180)
    assert printed == serial[0]
    assert np.allclose(np.load(out), serial[1], atol=1e-13, rtol=0)


FAILURES = """
import sys
sys.path[:0] = [{here!r}, {tests!r}]
from kovra.mpi import world
from kovra.transport.contour import Contour
from contour_devices import SimplePoles

class FailingOnOne(SimplePoles):
    def calgfunc(self, energy, calcutype, new):
        if world.rank == 1 and len(self.calls) == 2:
            raise ValueError("no Green's function here")
        return super().calgfunc(energy, calcutype, new)

cases = [
    ("not converged", lambda: Contour(0.025, [0.0], [0.0], maxdepth=2, eqinttol=1e-12), SimplePoles([-0.05, 0.05])),
    ("call-back", lambda: Contour(0.025, [0.0], [0.0], maxdepth=4), FailingOnOne([-1.0])),
]
for name, make, tp in cases:
    try:
        make().get_optimized_contour(tp)
        outcome = "returned"
    except Exception as exc:
        outcome = f"{{type(exc).__name__}}: {{exc}}"
    outcomes = world.gather_object(outcome)
    if world.rank == 0:
        for rank, line in enumerate(outcomes):
            print(f"{{name}} | {{rank}} | {{line}}")
"""


@pytest.mark.mpi
def test_failures_reach_every_process():
    printed = run_mpi(FAILURES.format(here=str(HERE), tests=str(HERE.parent)), nprocs=3, timeout=120).splitlines()
    outcomes = {tuple(line.split(" | ")[:2]): line.split(" | ")[2] for line in printed}
    for rank in "012":
        assert outcomes["not converged", rank] == "RuntimeWarning: Contour not converged!"
    assert outcomes["call-back", "1"] == "ValueError: no Green's function here"
    for rank in "02":
        assert outcomes["call-back", rank] == ("ValueError: the Green's-function call-back failed on process 1: "
                                               "ValueError: no Green's function here")
