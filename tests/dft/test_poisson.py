"""The periodic Poisson solver: the closed-form potential of a cosine charge, the
operator returning the charge that was solved for, the same result split over domains,
and refused settings."""
import numpy as np
import pytest

from kovra.dft.grid_descriptor import GridDescriptor
from kovra.dft.poisson import PoissonSolver
from mpirun import run_mpi

L = 12.0


def cosine_error(nn, N):
    """Largest error of the solved potential of rho = cos(2 pi z / L) against 4 pi rho / k^2."""
    gd = GridDescriptor((3, 4, N), (2.0, 3.0, L))
    solver = PoissonSolver(nn=nn)
    solver.set_grid_descriptor(gd)
    rho = np.cos(2 * np.pi * gd.coords(2) / L) * np.ones(tuple(gd.n_c))
    phi = gd.zeros()
    assert solver.solve(phi, rho) == 1
    exact = 4 * np.pi * rho / (2 * np.pi / L) ** 2
    back = gd.zeros()
    solver.operators[0].apply(phi, back)
    assert np.abs(back - rho).max() < 1e-8
    return np.abs(phi - exact).max() / np.abs(exact).max()


@pytest.mark.parametrize("nn", [1, 2, 3, 4])
def test_cosine_charge_error_shrinks_with_the_stencil_order(nn):
    coarse, fine = cosine_error(nn, 12), cosine_error(nn, 24)
    # Error of order h^(2 nn): halving h divides it by about 2^(2 nn).
    assert fine < coarse / 2 ** (2 * nn) * 1.3
    assert coarse < 0.2 / 3 ** (nn - 1)
    if nn > 1:
        assert coarse < cosine_error(nn - 1, 12)


@pytest.mark.parametrize("nn", [1, 2, 3])
def test_operator_gives_back_the_zero_mean_charge(nn):
    gd = GridDescriptor((9, 10, 16), (4.0, 5.0, 6.5))
    rng = np.random.default_rng(5)
    rho = rng.normal(size=(9, 10, 16)) + 0.3        # not neutral: the background takes the mean
    solver = PoissonSolver(nn=nn, relax="GS")
    solver.set_grid_descriptor(gd)
    phi = gd.zeros()
    solver.solve(phi, rho)
    assert abs(phi.mean()) < 1e-12
    back = gd.zeros()
    solver.operators[0].apply(phi, back)
    assert np.abs(back - (rho - rho.mean())).max() < 1e-8
    # The operator is -lap/(4 pi); the 3-point Laplacian of a cosine of wave number
    # 2 pi / (9 h) along x is -(2 - 2 cos(2 pi / 9)) / h^2 times the cosine.
    if nn == 1:
        wave = np.cos(2 * np.pi * np.arange(9) / 9)[:, None, None] * np.ones((9, 10, 16))
        solver.operators[0].apply(wave, back)
        h = 4.0 / 9
        assert np.allclose(back, (2 - 2 * np.cos(2 * np.pi / 9)) / h ** 2 / (4 * np.pi) * wave)


@pytest.mark.parametrize("nn", [0, -1, 1.5, True, "M"])
def test_bad_stencil_reach(nn):
    with pytest.raises(ValueError, match="nn"):
        PoissonSolver(nn=nn)


def test_solver_settings_and_refused_grids():
    solver = PoissonSolver(nn=2, relax="GS")
    assert (solver.nn, solver.relax) == (2, "GS")
    assert PoissonSolver().nn == 3 and PoissonSolver().relax == "J"
    with pytest.raises(RuntimeError, match="set_grid_descriptor"):
        solver.initialize()
    with pytest.raises(ValueError, match="orthorhombic"):
        solver.set_grid_descriptor(GridDescriptor((4, 4, 4), [[2, 0, 0], [1, 2, 0], [0, 0, 2]]))
    with pytest.raises(ValueError, match="periodic"):
        solver.set_grid_descriptor(GridDescriptor((4, 4, 4), (2, 2, 2), (True, True, False)))
    gd = GridDescriptor((4, 4, 4), (2, 2, 2))
    solver.set_grid_descriptor(gd)
    with pytest.raises(ValueError, match="phi"):
        solver.solve(np.zeros((4, 4, 4), complex), gd.zeros())
    with pytest.raises(ValueError, match="rho"):
        solver.solve(gd.zeros(), np.zeros((4, 4, 5)))


@pytest.mark.mpi
@pytest.mark.parametrize("parsize", [(1, 1, 2), (2, 1, 1)])
def test_domain_split_solve_equals_serial(parsize):
    run_mpi(f"""
        import numpy as np
        from kovra.mpi import world, serial_comm
        from kovra.dft.grid_descriptor import GridDescriptor
        from kovra.dft.poisson import PoissonSolver
        rho = np.random.default_rng(2).normal(size=(6, 5, 12))
        results = []
        for comm, parsize in ((serial_comm, None), (world, {parsize})):
            gd = GridDescriptor((6, 5, 12), (3.0, 3.0, 6.0), True, comm, parsize)
            solver = PoissonSolver(nn=2)
            solver.set_grid_descriptor(gd)
            local = gd.zeros()
            gd.distribute(rho if comm.rank == 0 else None, local)
            phi = gd.zeros()
            solver.solve(phi, local)
            back = gd.zeros()
            solver.operators[0].apply(phi, back)
            results.append((gd.collect(phi, broadcast=True), gd.collect(back, broadcast=True)))
        assert np.allclose(results[0][0], results[1][0], atol=1e-13)
        assert np.allclose(results[1][1], rho - rho.mean(), atol=1e-10)
    """, nprocs=2)


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [2, 3])
def test_split_solve_holds_one_whole_grid_on_the_master(nprocs):
    # The parts travel as arrays, one process at a time, and the master solves in place:
    # beyond its inputs it holds the whole grid and one part at the most (the gather of
    # pickled parts, a result grid and a list of every part to scatter held four to
    # five), and the other processes hold nothing of the grid's size. Traced numpy
    # memory, per process.
    out = run_mpi("""
        import tracemalloc
        import numpy as np
        from kovra.mpi import world
        from kovra.dft.grid_descriptor import GridDescriptor
        from kovra.dft.poisson import PoissonSolver
        gd = GridDescriptor((16, 16, 3072), (3.0, 3.0, 300.0), True, world, (1, 1, world.size))
        solver = PoissonSolver(nn=2)
        solver.set_grid_descriptor(gd)
        solver.initialize()
        rho = np.random.default_rng(world.rank).normal(size=tuple(gd.n_c))
        phi = gd.zeros()
        whole = 8 * int(np.prod(gd.N_c))
        tracemalloc.start()
        base = tracemalloc.get_traced_memory()[0]
        solver.solve(phi, rho)
        extra = tracemalloc.get_traced_memory()[1] - base
        tracemalloc.stop()
        print("EXTRA", world.rank, extra / whole, flush=True)
    """, nprocs=nprocs)
    extra = {int(r): float(x) for r, x in (line.split()[1:] for line in out.splitlines() if line.startswith("EXTRA"))}
    assert sorted(extra) == list(range(nprocs))
    assert extra[0] <= 1 + 1 / nprocs + 0.05, extra
    assert max(extra[r] for r in range(1, nprocs)) < 0.05, extra
