"""The density matrix from a layout, a contour and a communicator
(`kovra.transport._density.density_matrix`), without a calculator: against the density
matrix of the device between long finite leads by dense diagonalisation (and, in a bias
window, the lead's share integrated on the real axis), and over processes that share the
contour's nodes against one process holding them all."""
import numpy as np
import pytest

from kovra.mpi import serial_comm
from kovra.transport._density import density_matrix
from kovra.transport._layout import Layout
from kovra.transport.contour import Contour
from kovra.transport.tbmodel import TBModel

from contour_devices import DeviceCalculator, chain_device
from models import molecule_device, spin_k_model
from mpirun import run_mpi


KT = 0.1  # at which 40 further layers of each lead give the open device's density to 1e-6


def layout_and_reference(device, fermi):
    """The layout of `device` (no bias potential: its leads' levels differ by their Fermi
    levels alone) and the dense calculator of the same device and Fermi levels."""
    return Layout(TBModel.from_device(device)), DeviceCalculator(device, KT, fermi, selfenergy="decimation")


@pytest.mark.parametrize("device", [chain_device(), molecule_device(n_layers=1)],
                         ids=["chain with a bound state", "molecule"])
def test_equilibrium_density_matrix_is_that_of_the_device_between_long_leads(device):
    layout, dense = layout_and_reference(device, (0.0, 0.0))
    contour = Contour(KT, [0.0, 0.0], [0.0, 0.0], comm=serial_comm, eqinttol=1e-6, min_energy=-15)
    d = density_matrix(layout, contour, serial_comm).d[0]
    reference = dense.finite_density(0.0, nlead=40)
    on = layout.mask  # the layers with themselves and their neighbours: D is zero elsewhere
    assert np.abs(d - reference)[on].max() < 1e-5 and not d[~on].any()


def test_density_matrix_in_a_bias_window():
    mu = (0.1, -0.1)
    device = chain_device()
    layout, dense = layout_and_reference(device, mu)
    # the near-axis path's eta 1e-5 (its error grows with eta: 1.6e-5 at 1e-4)
    contour = Contour(KT, list(mu), [0.0, 0.0], comm=serial_comm, eqinttol=1e-6, min_energy=-15, eta=1e-5,
                      neintstep=0.005)
    d = density_matrix(layout, contour, serial_comm).d[0]
    # equilibrium at the lower level, plus the higher lead's share of the window; a real
    # model's containers hold the real part
    reference = (dense.finite_density(min(mu), nlead=40) + dense.bias_correction(lead=0)).real
    on = layout.mask
    assert np.abs(d - reference)[on].max() < 2e-5
    assert np.abs(d - dense.finite_density(0.0, nlead=40).real)[on].max() > 1e-2  # the window does change it


def test_a_subset_of_the_pairs_integrates_as_in_the_whole():
    """What a k-point group integrates of its own pairs on a contour refined for them
    alone is what the pairs have on a contour of every pair, to the contour's tolerance (the pairs differ by 0.2)."""
    layout = Layout(spin_k_model(2, 2))
    whole = density_matrix(layout, Contour(0.1, [0.0, 0.0], [0.1, -0.1], comm=serial_comm, min_energy=-12),
                           serial_comm).d
    part = density_matrix(layout, Contour(0.1, [0.0, 0.0], [0.1, -0.1], comm=serial_comm, min_energy=-12),
                          serial_comm, local=layout._local[2:]).d
    assert part.shape == (2,) + whole.shape[1:]
    np.testing.assert_allclose(part, whole[2:], rtol=0, atol=1e-4)


SHARED_NODES = """
import numpy as np
import models
from kovra.mpi import serial_comm, world
from kovra.transport._density import density_matrix
from kovra.transport._layout import Layout
from kovra.transport.contour import Contour

layout = Layout(models.spin_k_model(2, 2))
def contour(comm):
    return Contour(0.1, [0.0, 0.0], [0.1, -0.1], comm=comm, min_energy=-12)
shared = density_matrix(layout, contour(world), world)
alone = density_matrix(layout, contour(serial_comm), serial_comm, share=world)
print(world.rank, np.abs(shared.d - alone.d).max() / np.abs(alone.d).max(),
      all(np.array_equal(a, b) for x, y in zip(shared.records, alone.records) for a, b in zip(x, y)),
      *[len(r[0]) for r in shared.records])
"""


def test_processes_sharing_the_nodes_sum_to_the_density_matrix_of_one():
    """Two processes sharing the contour's nodes give the density matrix of one process
    holding every node (to the order of the sums) and path records that are each one's
    share of the one process's, in rank order."""
    out = run_mpi(SHARED_NODES, nprocs=2, timeout=120)
    rows = [line.split() for line in out.splitlines()]
    assert [r[0] for r in rows] == ["0", "1"], out
    assert all(float(r[1]) < 1e-12 and r[2] == "True" for r in rows), out
    # every path record (eq, ne, loc) has nodes on both processes
    assert all(int(n) > 0 for r in rows for n in r[3:]), out


@pytest.mark.parametrize("given", [True, False])
@pytest.mark.parametrize("chunk", [1, 7, 1 << 20])
def test_the_hermitian_part_on_the_pattern_in_parts_is_the_dense_one(given, chunk):
    # (i/2pi)(X - X^H) on a layered pattern, in place, a part of the pattern at a time, with
    # the transposed positions given or found part by part
    from kovra.transport import _density, _layout

    nb = 9
    ll = [[np.array([3, 4, 5]), np.array([0, 1, 2])], [np.array([3, 4, 5]), np.array([6, 7, 8])]]
    pat, perm = _layout.layered_pattern(ll, None, nb)
    rng = np.random.default_rng(4)
    dense = rng.normal(size=(2, nb, nb)) + 1j * rng.normal(size=(2, nb, nb))
    x = dense.reshape(2, -1)[:, pat].copy()
    got = _density.hermitian_part(x, perm if given else None, pat, nb, chunk)
    expected = (0.5j / np.pi) * (dense - dense.conj().transpose(0, 2, 1))
    assert got is x and np.array_equal(got, expected.reshape(2, -1)[:, pat])
