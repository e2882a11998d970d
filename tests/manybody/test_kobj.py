import numpy as np
import pytest

from kovra.manybody.kobj import Kobj
from kovra.mpi import serial_comm
from mpirun import run_mpi


class FakeComm:
    """Rank `rank` of a communicator of `size` processes (only the layout is used)."""

    def __init__(self, rank, size):
        self.rank, self.size = rank, size

    def sum(self, a):
        raise AssertionError("the grid layout makes no collective call")


@pytest.mark.parametrize("N_c", [[5, 4, 6], [1, 1, 1], [2, 3, 1], [4, 4, 4], [7, 1, 2]])
def test_grid_is_the_gamma_centred_monkhorst_pack_grid(N_c):
    from ase.dft.kpoints import monkhorst_pack
    N_c = np.array(N_c)
    ko = Kobj(N_c, np.eye(3), serial_comm)
    # ASE's grid is shifted off Gamma along even directions; shifted back, it must be
    # ours point for point, in the same (C) order.
    gamma_offset = (N_c + 1) % 2 / (2 * N_c)
    assert ko.nk == np.prod(N_c)
    assert ko.k_points.shape == (ko.nk, 3)
    np.testing.assert_allclose(ko.k_points, monkhorst_pack(N_c) + gamma_offset, rtol=0, atol=1e-15)
    assert ko.nq == ko.nk and list(ko.my_qi) == list(range(ko.nk))


@pytest.mark.parametrize("N_c", [[5, 4, 6], [2, 1, 3], [1, 1, 1]])
def test_kq_index_maps_agree_with_a_nearest_point_search(N_c):
    ko = Kobj(N_c, np.zeros((3, 3)), serial_comm)
    k = ko.k_points
    for mode, sign in (("plus", 1), ("minus", -1)):
        target = k[:, None, :] + sign * k[None, :, :]                      # (i, j, c)
        d = target[:, :, None, :] - k[None, None, :, :]                     # (i, j, m, c)
        dist = np.abs(d - np.round(d)).max(axis=-1)
        expected = dist.argmin(axis=-1)
        assert np.all(dist.min(axis=-1) < 1e-12)
        got = np.array([[ko.get_kq_ind(i, j, mode) for j in range(ko.nk)] for i in range(ko.nk)])
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("size", [1, 2, 3, 7, 200])
def test_k_points_are_shared_out_once_and_evenly(size):
    layouts = [Kobj([5, 4, 6], np.zeros((3, 3)), FakeComm(rank, size)) for rank in range(size)]
    owned = np.concatenate([ko.my_qi for ko in layouts])
    np.testing.assert_array_equal(owned, np.arange(120))
    counts = [ko.nq for ko in layouts]
    assert counts == [len(ko.my_qi) for ko in layouts]
    assert max(counts) - min(counts) <= 1


@pytest.mark.parametrize("args, exc", [
    (([5, 4], np.zeros((3, 3)), serial_comm), ValueError),
    (([5, 0, 6], np.zeros((3, 3)), serial_comm), ValueError),
    (([5.5, 4, 6], np.zeros((3, 3)), serial_comm), ValueError),
    (([5, 4, 6], np.zeros(3), serial_comm), ValueError),
    (([5, 4, 6], np.zeros((3, 3)), None), TypeError),
])
def test_bad_construction_raises(args, exc):
    with pytest.raises(exc):
        Kobj(*args)


@pytest.mark.parametrize("i, j, mode, exc", [
    (0, 0, "sum", ValueError),
    (120, 0, "plus", IndexError),
    (0, -1, "minus", IndexError),
    (1.0, 0, "plus", TypeError),
])
def test_bad_kq_query_raises(i, j, mode, exc):
    ko = Kobj([5, 4, 6], np.zeros((3, 3)), serial_comm)
    with pytest.raises(exc):
        ko.get_kq_ind(i, j, mode)


@pytest.mark.mpi
def test_k_points_are_shared_over_world():
    run_mpi("""
        import numpy as np
        from kovra.mpi import world
        from kovra.manybody.kobj import Kobj
        ko = Kobj([5, 4, 6], np.zeros((3, 3)), world)
        assert ko.kpts_comm is world
        owned = np.zeros(ko.nk)
        owned[ko.my_qi] += 1
        world.sum(owned)
        assert np.all(owned == 1), owned
    """, nprocs=3)
