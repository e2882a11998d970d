"""The model calculator over several processes: k-point x domain layouts, shares of the
plot path, density matrices equal to the serial run, and layouts that do not divide."""
from pathlib import Path

import numpy as np
import pytest

from mpirun import run_mpi
from test_calculator import spin_model

from kovra.transport.calculator import Transport

HERE = str(Path(__file__).resolve().parent)

SNIPPET = """
import sys
sys.path.insert(0, {here!r})
import numpy as np
from kovra.mpi import raise_if_any, world
from kovra.transport.calculator import Transport
from test_calculator import spin_model

ref = np.load({path!r})
tp = Transport(spin_model(), kpt_parallel={kpt}, txt=None, kt=0.05, lead_fermi=[0.1, -0.1],
               contour=dict(eqinttol=1e-7))
error = None
try:  # local checks first: a failure must not leave the other ranks in a collective
    assert tp.kpt_comm.size * tp.domain_comm.size == world.size
    assert tp.energy_comm is tp.domain_comm is tp.contour.comm
    if world.rank == 0:
        assert tp.kpt_comm.rank == 0 and tp.domain_comm.rank == 0 and tp.master
    else:
        assert not tp.master
    # the pairs of this process, spin-major, in equal consecutive runs
    run = 4 // tp.kpt_comm.size
    expected = [divmod(n, 2) for n in range(tp.kpt_comm.rank * run, (tp.kpt_comm.rank + 1) * run)]
    assert tp.my_ks_map.tolist() == [list(p) for p in expected], tp.my_ks_map
    assert tp.my_nspins * tp.my_npk == run
    for n, (s, k) in enumerate(tp.my_ks_map):
        d = tp.hsd.D[n // tp.my_npk][n % tp.my_npk].recover(True)
        np.testing.assert_allclose(d, ref["d"][s, k], atol={atol})
except Exception as exc:
    error = exc
raise_if_any(error, world)
path = tp.contour.get_plot_path()
shares = tp.domain_comm.allgather_object(list(path.my_energies))
np.testing.assert_array_equal(np.concatenate(shares), path.energies)
assert np.allclose(tp.get_magnetic_moments(), ref["m"], atol={atol})
assert abs(tp.guess_total_energy() - float(ref["e"])) < 10 * {atol}
print("ok", world.rank)
"""


@pytest.fixture(scope="module")
def serial(tmp_path_factory):
    tp = Transport(spin_model(), txt=None, kt=0.05, lead_fermi=[0.1, -0.1], contour=dict(eqinttol=1e-7))
    d = np.array([[tp.hsd.D[s][k].recover(True) for k in range(2)] for s in range(2)])
    path = tmp_path_factory.mktemp("serial") / "ref.npz"
    np.savez(path, d=d, m=tp.get_magnetic_moments(), e=tp.guess_total_energy())
    return str(path)


# Domain ranks share the serial contour node for node: the same numbers. K-point groups
# refine a contour each, over their own pairs, so they agree to the contour's tolerance.
@pytest.mark.parametrize("nprocs, kpt, atol", [(2, 1, 1e-10), (2, 2, 1e-6), (3, 1, 1e-10)],
                         ids=["1x2", "2x1", "1x3"])
def test_layouts_match_the_serial_run(serial, nprocs, kpt, atol):
    out = run_mpi(SNIPPET.format(here=HERE, path=serial, kpt=kpt, atol=atol), nprocs=nprocs, timeout=120)
    assert out.count("ok") == nprocs


def test_domain_ranks_do_not_merge_nodes_of_different_paths(tmp_path):
    """At the contour's default tolerance, three domain ranks give the serial density.

    A process's share of the contour once merged coinciding nodes that were neighbours in
    its own share only: a node of path 3 ("eqInt") and one of path 6 ("locInt") lie on the
    same line Im z = dkt, and one process's weight moved between the two integrands
    (3e-3 in this density matrix with three domain ranks; none with one or two)."""
    import models

    tp = Transport(models.spin_k_model(2, 2), bias=[0.2, -0.2], txt=None)
    ref = tmp_path / "d.npy"
    np.save(ref, [[tp.density_matrix(s, q) for q in range(2)] for s in range(2)])
    out = run_mpi(f"""
import numpy as np
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport

tp = Transport(models.spin_k_model(2, 2), bias=[0.2, -0.2], txt=None)
d = np.array([[tp.density_matrix(s, q) for q in range(2)] for s in range(2)])
print(world.rank, np.abs(d - np.load({str(ref)!r})).max())
""", nprocs=3, timeout=60)
    errors = [float(line.split()[1]) for line in out.splitlines()]
    assert len(errors) == 3 and max(errors) < 1e-12, out


def test_layout_that_does_not_divide_raises_everywhere():
    out = run_mpi(f"""
import sys
sys.path.insert(0, {HERE!r})
from kovra.mpi import world
from kovra.transport.calculator import Transport
from test_calculator import spin_model
import models
from kovra.transport.tbmodel import TBModel

for build, what in ((lambda: Transport(spin_model(), kpt_parallel=2, txt=None), "processes"),
                    (lambda: Transport(TBModel.from_device(models.impurity_chain()), kpt_parallel=3,
                                       txt=None), "equal runs")):
    try:
        build()
    except ValueError as exc:
        assert what in str(exc), exc
        print("raised", world.rank)
    else:
        raise AssertionError("no error")
""", nprocs=3, timeout=60)
    assert out.count("raised") == 6


@pytest.mark.parametrize("model, kpt", [("TBModel.from_device(models.impurity_chain())", 1),
                                        ("models.spin_k_model(1, 2)", 2)], ids=["domains", "k-point groups"])
def test_failure_on_one_process_reaches_every_process(model, kpt):
    """A Green's function failing on one process only: every process raises, none waits
    in the density matrix's sum over the domains, nor (in the other k-point group) in the
    magnetic moments' sum over the k-point groups."""
    out = run_mpi(f"""
import sys
sys.path.insert(0, {HERE!r})
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

tp = Transport({model}, txt=None, kt=0.1, bias=[0.2, -0.2], kpt_parallel={kpt})
if world.rank == 1:
    def broken(*args, **kw):
        raise ValueError("broken near-axis node")
    tp.hsd.abstract_sub_green_matrix = broken
try:
    tp.update_density()
except ValueError as exc:
    assert "broken near-axis node" in str(exc), exc
    print("raised", world.rank)
""", nprocs=2, timeout=60)
    assert out.count("raised") == 2
