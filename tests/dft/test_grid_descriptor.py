"""Grid descriptors split into P1 x P2 x P3 domains: the domains tile the grid, refine keeps
them in place, collect and distribute move whole grids, and bad layouts are refused on
every process."""
import numpy as np
import pytest

from kovra.dft.domain import decompose_domain
from kovra.dft.grid_descriptor import GridDescriptor
from mpirun import run_mpi


class FakeComm:
    """rank and size only: enough to lay out the domains without processes."""

    def __init__(self, rank, size):
        self.rank, self.size = rank, size


@pytest.mark.parametrize("N_c, size, parsize", [
    ((10, 10, 100), 1, (1, 1, 1)),
    ((10, 10, 100), 4, (1, 1, 4)),      # a long device is cut across its length
    ((6, 6, 6), 8, (2, 2, 2)),
    ((40, 3, 3), 6, (6, 1, 1)),
    ((2, 3, 5), 30, (2, 3, 5)),         # the only split that keeps a point per domain
])
def test_decompose_domain_table(N_c, size, parsize):
    assert decompose_domain(N_c, size) == parsize


@pytest.mark.parametrize("N_c, size", [((3, 3, 3), 5), ((4, 4, 4), 0), ((4, 4), 2), ((4, 4, 4), 2.0)])
def test_decompose_domain_refuses(N_c, size):
    with pytest.raises(ValueError):
        decompose_domain(N_c, size)


@pytest.mark.parametrize("N_c, parsize", [((7, 5, 11), (2, 1, 3)), ((4, 9, 9), (1, 3, 3)), ((5, 5, 5), (1, 1, 1))])
def test_domains_tile_the_grid_in_rank_order(N_c, parsize):
    size = int(np.prod(parsize))
    count = np.zeros(N_c, int)
    for rank in range(size):
        gd = GridDescriptor(N_c, (1.0, 2.0, 3.0), True, FakeComm(rank, size), parsize)
        P1, P2, P3 = parsize
        assert tuple(gd.parpos_c) == (rank // (P2 * P3), (rank % (P2 * P3)) // P3, rank % P3)
        assert np.all(gd.n_c == gd.end_c - gd.beg_c) and np.all(gd.n_c >= 1)
        box = tuple(slice(b, e) for b, e in zip(gd.beg_c, gd.end_c))
        count[box] += 1
        fine = gd.refine()
        # The fine grid's domain covers the same region of space.
        assert np.all(fine.N_c == 2 * gd.N_c) and np.all(fine.beg_c == 2 * gd.beg_c)
        assert np.all(fine.n_c == 2 * gd.n_c) and np.allclose(fine.h_cv, gd.h_cv / 2)
        assert fine.comm is gd.comm and np.all(fine.parsize_c == gd.parsize_c)
        assert gd.zeros().shape == tuple(gd.n_c)
        assert gd.zeros(2, dtype=complex).dtype == complex
        assert gd.empty((2, 3)).shape == (2, 3) + tuple(gd.n_c)
        assert gd.zeros(2, global_array=True).shape == (2,) + N_c
    assert np.all(count == 1)


def test_spacing_and_volume():
    gd = GridDescriptor((10, 20, 40), np.diag([5.0, 6.0, 8.0]))
    assert np.allclose(gd.h_cv, np.diag([0.5, 0.3, 0.2]))
    assert gd.dv == pytest.approx(0.5 * 0.3 * 0.2)
    assert gd.integrate(gd.zeros() + 1.0) == pytest.approx(240.0)
    assert np.allclose(gd.integrate(gd.zeros(2) + [[[[1.0]]], [[[2.0]]]]), [240.0, 480.0])
    assert np.allclose(gd.coords(2), np.arange(40) * 0.2)


@pytest.mark.parametrize("N_c, parsize, size, match", [
    ((8, 8, 8), (1, 1, 2), 4, "2 domains for a communicator of 4"),
    ((8, 8, 8), (2, 2, 2), 2, "8 domains"),
    ((8, 8, 2), (1, 1, 4), 4, "without points"),
    ((8, 8, 0), None, 1, "three positive integers"),
    ((8, 8, 2.5), None, 1, "three positive integers"),
    ((8, 8), None, 1, "three positive integers"),
    ((8, 8, True), None, 1, "three positive integers"),
    ((8, 8, 8), (1, 1, 0), 1, "parsize_c"),
])
def test_bad_layouts_raise_value_error(N_c, parsize, size, match):
    with pytest.raises(ValueError, match=match):
        GridDescriptor(N_c, (1, 1, 1), True, FakeComm(0, size), parsize)


@pytest.mark.parametrize("cell", [(1, 1), np.zeros((3, 3)), [[1, 0, 0], [0, np.nan, 0], [0, 0, 1]]])
def test_bad_cells_raise_value_error(cell):
    with pytest.raises(ValueError, match="cell"):
        GridDescriptor((4, 4, 4), cell)


def test_serial_collect_returns_a_copy_and_distribute_refuses_misfits():
    gd = GridDescriptor((3, 4, 5), (1, 1, 1))
    a = np.arange(60.0).reshape(3, 4, 5)
    whole = gd.collect(a)
    whole[0, 0, 0] = -1
    assert a[0, 0, 0] == 0
    local = gd.zeros()
    gd.distribute(a, local)
    assert np.array_equal(local, a)
    with pytest.raises(ValueError, match="whole-grid array of shape"):
        gd.distribute(np.zeros((3, 4, 6)), local)
    with pytest.raises(TypeError, match="complex128"):
        gd.distribute(a + 1j, local)
    with pytest.raises(ValueError, match="domain's points"):
        gd.collect(np.zeros((3, 4)))


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs, parsize", [(2, (1, 1, 2)), (2, (2, 1, 1)), (3, (1, 3, 1))])
def test_distribute_then_collect_is_the_identity_on_processes(nprocs, parsize):
    run_mpi(f"""
        import numpy as np
        from kovra.mpi import world
        from kovra.dft.grid_descriptor import GridDescriptor
        gd = GridDescriptor((5, 6, 7), (2.0, 3.0, 4.0), True, world, {parsize})
        rng = np.random.default_rng(3)
        whole = rng.normal(size=(2, 5, 6, 7)) + 1j * rng.normal(size=(2, 5, 6, 7))
        local = gd.zeros(2, dtype=complex)
        gd.distribute(whole if world.rank == 0 else None, local)
        box = tuple(slice(b, e) for b, e in zip(gd.beg_c, gd.end_c))
        assert np.array_equal(local, whole[(Ellipsis,) + box])
        back = gd.collect(local)
        assert (back is None) == (world.rank != 0)
        if world.rank == 0:
            assert np.array_equal(back, whole)
        assert np.array_equal(gd.collect(local, broadcast=True), whole)
        fine = gd.refine()
        f = fine.zeros()
        fine.distribute(np.arange(10 * 12 * 14.0).reshape(10, 12, 14) if world.rank == 0 else None, f)
        assert np.array_equal(fine.collect(f, broadcast=True), np.arange(10 * 12 * 14.0).reshape(10, 12, 14))
        assert abs(gd.integrate(local[0].real) - whole[0].real.sum() * gd.dv) < 1e-12
    """, nprocs=nprocs)


# Domains per axis for each process count: splits along x, y, z and mixed ones.
SPLITS = {1: [(1, 1, 1)],
          2: [(2, 1, 1), (1, 2, 1), (1, 1, 2)],
          3: [(3, 1, 1), (1, 3, 1), (1, 1, 3)],
          4: [(2, 2, 1), (1, 2, 2), (2, 1, 2), (4, 1, 1), (1, 1, 4)]}


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", sorted(SPLITS))
def test_collect_and_distribute_against_blocks_cut_by_numpy(nprocs):
    # Four processes oversubscribe a two-core machine, which mpich allows.
    run_mpi(f"""
        import numpy as np
        from kovra.mpi import world
        from kovra.dft.grid_descriptor import GridDescriptor
        N_c = (5, 6, 7)
        rng = np.random.default_rng(11)
        for parsize in {SPLITS[nprocs]}:
            gd = GridDescriptor(N_c, (2.0, 3.0, 4.0), True, world, parsize)
            P1, P2, P3 = parsize
            pos = (world.rank // (P2 * P3), (world.rank % (P2 * P3)) // P3, world.rank % P3)
            for lead in ((), (2,)):
                for dtype in (float, complex):
                    whole = rng.normal(size=lead + N_c).astype(dtype)
                    if dtype is complex:
                        whole += 1j * rng.normal(size=whole.shape)
                    # The reference block: numpy's own cut of every axis into P nearly equal parts.
                    block = whole
                    for axis, (P, p) in enumerate(zip(parsize, pos)):
                        block = np.array_split(block, P, axis=len(lead) + axis)[p]
                    local = np.ascontiguousarray(block)
                    got = gd.collect(local)
                    if world.rank == 0:
                        assert got.dtype == whole.dtype and np.array_equal(got, whole), (parsize, lead, dtype)
                        assert not np.shares_memory(got, local)
                    else:
                        assert got is None
                    back = gd.zeros(lead, dtype=dtype)
                    gd.distribute(got, back)
                    assert np.array_equal(back, local), (parsize, lead, dtype)
    """, nprocs=nprocs, timeout=60)


@pytest.mark.mpi
def test_faults_raise_on_every_process():
    out = run_mpi("""
        import numpy as np
        from kovra.mpi import world
        from kovra.dft.grid_descriptor import GridDescriptor
        raised = []
        try:
            GridDescriptor((4, 4, 4), (1, 1, 1), True, world, (1, 1, 3))
        except ValueError as e:
            raised.append("parsize")
        gd = GridDescriptor((4, 4, 4), (1, 1, 1), True, world, (1, 1, 2))
        # A local array of the wrong shape on rank 1 only.
        local = gd.zeros() if world.rank == 0 else np.zeros((4, 4, 3))
        # Leading axes that differ between the processes: only rank 0 sees it.
        lead = gd.zeros(2) if world.rank == 0 else gd.zeros(3)
        for call in (lambda: gd.distribute(gd.zeros(global_array=True) if world.rank == 0 else None, local),
                     lambda: gd.collect(local, broadcast=True), lambda: gd.collect(local),
                     lambda: gd.collect(lead)):
            try:
                call()
            except (ValueError, RuntimeError):
                raised.append("shape")
        # A whole grid of the wrong shape on rank 0.
        try:
            gd.distribute(np.zeros((4, 4, 5)) if world.rank == 0 else None, gd.zeros())
        except (ValueError, RuntimeError):
            raised.append("whole")
        # Rank 0 runs out of memory assembling the whole grid: the others learn of it.
        import kovra.dft.grid_descriptor as module
        real_np = module.np
        class NoMemory:
            def __getattr__(self, name):
                return getattr(real_np, name)
            def empty(self, *args, **kwargs):
                raise MemoryError("no room for the whole grid")
        module.np = NoMemory() if world.rank == 0 else real_np
        for broadcast in (False, True):
            try:
                gd.collect(gd.zeros(), broadcast=broadcast)
            except MemoryError as e:
                raised.append("memory" if "no room" in str(e) else str(e))
        module.np = real_np
        print(world.rank, raised)
    """, nprocs=2)
    for rank in (0, 1):
        assert f"{rank} ['parsize', 'shape', 'shape', 'shape', 'shape', 'whole', 'memory', 'memory']" in out


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [2, 3])
def test_rank_0_without_room_for_a_part_raises_on_every_process(nprocs):
    """Rank 0 has room for the whole grid but none for one part beside it: collect and
    distribute raise MemoryError on every process before any part moves (none left in a
    send or receive), and the grid moves whole afterwards."""
    out = run_mpi("""
        import numpy as np
        import kovra.dft.grid_descriptor as module
        from kovra.mpi import world
        gd = module.GridDescriptor((6, 4, 5), (1, 1, 1), True, world)
        whole_shape = (2,) + tuple(gd.N_c)
        real_np = module.np

        class RoomForTheWholeOnly:
            def __getattr__(self, name):
                return getattr(real_np, name)

            def empty(self, shape, dtype=float):
                if tuple(real_np.atleast_1d(shape)) != whole_shape:
                    raise MemoryError("no room for a part")
                return real_np.empty(shape, dtype)

            def ascontiguousarray(self, a, *args, **kwargs):
                raise MemoryError("no room for a part")

        whole = np.arange(np.prod(whole_shape), dtype=float).reshape(whole_shape)
        local = gd.zeros(2)
        calls = {"collect": lambda: gd.collect(local), "collect, broadcast": lambda: gd.collect(local, broadcast=True),
                 "distribute": lambda: gd.distribute(whole if world.rank == 0 else None, local)}
        module.np = RoomForTheWholeOnly() if world.rank == 0 else real_np
        raised = []
        for name, call in calls.items():
            try:
                call()
                raised.append(name + ": returned")
            except MemoryError as e:
                raised.append(name + (": raised" if "no room for a part" in str(e) else ": " + str(e)))
        module.np = real_np
        gd.distribute(whole if world.rank == 0 else None, local)
        print(world.rank, raised, np.array_equal(gd.collect(local, broadcast=True), whole))
    """, nprocs=nprocs, timeout=60)
    for rank in range(nprocs):
        assert f"{rank} ['collect: raised', 'collect, broadcast: raised', 'distribute: raised'] True" in out, out
