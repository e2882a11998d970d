import numpy as np
import pytest

from kovra.transport.tools import (aa1d, aa2d, dagger, dot, eig_states_norm, fermidistribution, find,
                                   gather_ndarray_dict, get_atom_indices, get_matrix_index,
                                   interpolate_array, distribute_atomic_matrices)
from kovra.mpi import serial_comm
from models import periodic_resample
from mpirun import run_mpi


@pytest.fixture
def mat():
    return np.arange(49.0).reshape(7, 7)


@pytest.mark.parametrize("a", [[2, 5], [5, 2], [0], [6, 1, 3], []])
def test_square_block_reads_and_assigns(mat, a):
    a = np.array(a, dtype=int)
    ind = get_matrix_index(a)
    expected = np.array([[mat[r, c] for c in a] for r in a]).reshape(len(a), len(a))
    np.testing.assert_array_equal(mat[ind.T, ind], expected)
    block = -np.arange(len(a) ** 2, dtype=float).reshape(len(a), len(a)) - 1
    mat[ind.T, ind] = block
    for r in range(len(a)):
        for c in range(len(a)):
            assert mat[a[r], a[c]] == block[r, c]
    # Only those positions changed.
    assert np.count_nonzero(mat < 0) == len(a) ** 2


@pytest.mark.parametrize("a, b", [([0], [3, 4]), ([4, 1], [2]), ([3, 0, 6], [6, 5]),
                                  ([], [1, 2]), ([1], [])])
def test_rectangular_block_reads_and_assigns(mat, a, b):
    indr, indc = get_matrix_index(np.array(a, dtype=np.int32), np.array(b, dtype=np.int64))
    got = mat[indr, indc]
    assert got.shape == (len(a), len(b))
    for r in range(len(a)):
        for c in range(len(b)):
            assert got[r, c] == mat[a[r], b[c]]
    before = mat.copy()
    mat[indr, indc] = -1.0
    changed = np.argwhere(mat != before)
    assert sorted(map(tuple, changed)) == sorted((r, c) for r in a for c in b)


@pytest.mark.parametrize("a", [np.array([0.0, 1.0]), np.zeros((2, 2), int)])
def test_index_arrays_refuse_non_index_input(a):
    with pytest.raises((TypeError, ValueError)):
        get_matrix_index(a)


def test_dot_is_complex_and_never_aliases():
    rng = np.random.default_rng(7)
    x = np.eye(3)
    y = rng.standard_normal((3, 3)) + 1j * rng.standard_normal((3, 3))
    r = dot(np.eye(3) - dot(x, y), y)
    assert r.dtype == complex
    np.testing.assert_allclose(r, (np.eye(3) - y) @ y)
    p = dot(x, x)
    assert not np.shares_memory(p, x)
    p += 1
    np.testing.assert_array_equal(x, np.eye(3))


def test_dagger_is_a_new_conjugate_transpose():
    x = np.array([[1 + 2j, 3], [4j, 5]])
    d = dagger(x)
    np.testing.assert_array_equal(d, x.T.conj())
    assert not np.shares_memory(d, x)


@pytest.mark.parametrize("mask, expected", [
    ([False, True, True, False, True], [1, 2, 4]),
    ([False, False], []),
    ([], []),
])
def test_find(mask, expected):
    got = find(np.array(mask, dtype=bool))
    assert got.dtype.kind == "i"
    np.testing.assert_array_equal(got, expected)
    assert len(np.arange(10)[got]) == len(expected)


def test_fermidistribution_values_and_extremes():
    kt = 0.1
    x = np.array([-1e4, -0.3, 0.0, 0.3, 1e4])
    with np.errstate(over="raise"):
        f = fermidistribution(x, kt)
    np.testing.assert_allclose(f, [1.0, 1 / (1 + np.exp(-3)), 0.5, 1 / (1 + np.exp(3)), 0.0], rtol=1e-14)
    # Particle-hole symmetry, also at complex arguments.
    z = np.array([0.2 + 0.05j, -1.5 + 0.3j, 800 + 1j])
    with np.errstate(over="raise"):
        np.testing.assert_allclose(fermidistribution(z, kt) + fermidistribution(-z, kt), 1, atol=1e-14)
    np.testing.assert_allclose(fermidistribution(z[:2], kt), 1 / (1 + np.exp(z[:2] / kt)), rtol=1e-13)
    np.testing.assert_array_equal(fermidistribution(x, 0), [1, 1, 0.5, 0, 0])
    assert fermidistribution(x.reshape(5, 1), kt).shape == (5, 1)
    with pytest.raises(ValueError):
        fermidistribution(x, -0.1)


def _overlap(n, rng):
    a = rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))
    return a @ a.conj().T + n * np.eye(n)


@pytest.mark.parametrize("shape", [(5, 2), (5, 5), (2, 5)])
def test_eig_states_norm_orthonormal_in_overlap(shape):
    rng = np.random.default_rng(7)
    S = _overlap(5, rng)
    C = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    N = eig_states_norm(C, S)
    assert N.shape == C.shape
    states, original = (N, C) if shape[0] == 5 else (N.T, C.T)
    np.testing.assert_allclose(states.conj().T @ S @ states, np.eye(states.shape[1]), atol=1e-12)
    # Same span: the original states are combinations of the new ones.
    coef = np.linalg.lstsq(states, original, rcond=None)[0]
    np.testing.assert_allclose(states @ coef, original, atol=1e-12)
    # Orthonormal states come back unchanged.
    np.testing.assert_allclose(eig_states_norm(N, S), N, atol=1e-12)


def test_eig_states_norm_refuses_dependent_states():
    S = np.eye(3)
    C = np.array([[1.0, 2.0], [0.0, 0.0], [1.0, 2.0]])
    with pytest.raises(np.linalg.LinAlgError):
        eig_states_norm(C, S)
    with pytest.raises(ValueError):
        eig_states_norm(np.ones((4, 2)), S)


class _Setup:
    def __init__(self, nao):
        self.nao = nao


def test_get_atom_indices_in_list_order():
    setups = [_Setup(1), _Setup(4), _Setup(9), _Setup(4)]
    np.testing.assert_array_equal(get_atom_indices([2, 0], setups), [5, 6, 7, 8, 9, 10, 11, 12, 13, 0])
    np.testing.assert_array_equal(get_atom_indices(np.array([3]), [1, 4, 9, 4]), [14, 15, 16, 17])
    empty = get_atom_indices([], setups)
    assert empty.size == 0 and empty.dtype.kind == "i"
    with pytest.raises(IndexError):
        get_atom_indices([4], setups)


def test_gather_serial_returns_a_new_dict_with_the_same_arrays():
    d = {"0_0": np.arange(4), "0_1": np.arange(2)}
    got = gather_ndarray_dict(d, serial_comm)
    assert got == d or list(got) == list(d)
    assert got is not d and got["0_0"] is d["0_0"]
    assert gather_ndarray_dict({}, serial_comm, broadcast=False) == {}


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [2, 3])
def test_gather_union_in_rank_order(nprocs):
    run_mpi("""
        import numpy as np
        from kovra.mpi import world
        from kovra.transport.tools import gather_ndarray_dict
        r = world.rank
        # Rank 1 holds nothing; the others hold r + 1 records, inserted in reverse order.
        d = {} if r == 1 else {f"{r}_{j}": np.array([r, j, 10 * r + j]) for j in reversed(range(r + 1))}
        expected = [f"{q}_{j}" for q in range(world.size) if q != 1 for j in reversed(range(q + 1))]
        got = gather_ndarray_dict(d, world, broadcast=True)
        assert list(got) == expected, (r, list(got))
        for key, value in got.items():
            q, j = map(int, key.split("_"))
            assert value.dtype.kind == "i" and list(value) == [q, j, 10 * q + j]
        root = gather_ndarray_dict(d, world, broadcast=False)
        assert list(root) == (expected if r == 0 else list(d))
        # A key held twice fails on every process instead of losing one entry.
        for broadcast in (True, False):
            try:
                gather_ndarray_dict({"same": np.zeros(1)}, world, broadcast=broadcast)
            except ValueError as exc:
                assert "same" in str(exc)
            else:
                raise AssertionError("duplicate key accepted")
    """, nprocs=nprocs)


def test_collect_lead_mat_gives_one_more_principal_layer_per_lead():
    import models
    from kovra.transport.layer_blocks import Block_Matrix
    from kovra.transport.selfenergy import LeadSelfEnergy
    from kovra.transport.tools import collect_lead_mat

    leads = [models.random_lead(3, seed=1), models.random_lead(2, seed=2, complex_=True)]
    rng = np.random.default_rng(7)
    density = [(rng.standard_normal((l.size, l.size)), rng.standard_normal((l.size, l.size))) for l in leads]
    slots = [models.lead_slots(l, ns=2, npk=2, density=d) for l, d in zip(leads, density)]
    onsite, couple = [s[0] for s in slots], [s[1] for s in slots]
    blocks = {kind: collect_lead_mat(onsite, couple, 1, 1, kind) for kind in ("H", "D")}
    blocks[None] = collect_lead_mat(onsite, couple, 0, 1)
    for i, lead in enumerate(leads):
        for kind, (x00, x01) in {None: (lead.s00, lead.s01), "H": (lead.h00, lead.h01),
                                 "D": density[i]}.items():
            diag_h, upc_h, dwnc_h = blocks[kind]
            assert len(diag_h) == len(upc_h) == len(dwnc_h) == 2
            for got, expected in ((diag_h[i], x00), (upc_h[i], x01), (dwnc_h[i], x01.conj().T)):
                assert isinstance(got, Block_Matrix)
                np.testing.assert_array_equal(got.mat, expected)
                assert got.dtype == got.mat.dtype
            assert not np.shares_memory(diag_h[i].mat, onsite[i].S[1].mat)
        # The buffer layer folded back onto the outermost layer gives the self-energy.
        z = 0.4 + 1e-3j
        s_blocks, h_blocks = blocks[None], blocks["H"]
        m = [z * s_blocks[b][i].mat - h_blocks[b][i].mat for b in range(3)]
        se = LeadSelfEnergy(onsite[i], couple[i])
        se.s, se.pk = 1, 1
        sigma = se(z).mat
        np.testing.assert_allclose(m[1] @ np.linalg.solve(m[0] - sigma, m[2]), sigma, atol=1e-10)


def test_collect_lead_mat_refuses_bad_input():
    import models
    from kovra.transport.tools import collect_lead_mat

    onsite, couple = models.lead_slots(models.chain_lead())
    with pytest.raises(ValueError, match="kind"):
        collect_lead_mat([onsite], [couple], 0, 0, "X")
    with pytest.raises(ValueError, match="coupling containers"):
        collect_lead_mat([onsite, onsite], [couple], 0, 0)
    bad = models.Slots([np.eye(2)], [[np.eye(2)]])
    with pytest.raises(ValueError, match="square shape"):
        collect_lead_mat([bad], [couple], 0, 0, "H")


class _Partition:
    def __init__(self, rank_a):
        self.rank_a = np.array(rank_a)


@pytest.mark.parametrize("M_asp, rank_a, nspins, message", [
    ({0: np.zeros((2, 1)), 2: np.zeros((2, 3))}, [0, 0, 0], 2, "holds the matrices of atoms \\[0, 2\\] but owns"),
    ({0: np.zeros((2, 1)), 1: np.zeros((2, 3))}, [0, 0], 2, "lists 2 atoms, the setups 3"),
    ({0: np.zeros((2, 1)), 1: np.zeros((1, 3)), 2: np.zeros((2, 1))}, [0, 0, 0], 2, "atom 1 has matrices of shape"),
])
def test_collect_atomic_matrices_refuses_what_does_not_fit(M_asp, rank_a, nspins, message):
    from kovra.transport.tools import collect_atomic_matrices
    with pytest.raises(ValueError, match=message):
        collect_atomic_matrices(M_asp, [1, 2, 1], nspins, serial_comm, _Partition(rank_a))


@pytest.mark.mpi
def test_collect_atomic_matrices_in_atom_order():
    run_mpi("""
        import numpy as np
        from kovra.mpi import world
        from kovra.transport.tools import collect_atomic_matrices

        class Partition:
            rank_a = np.array([1, 0, 1, 1, 0])  # atoms spread out of order

        every = [np.full((2, a + 1), float(a)) for a in range(5)]
        mine = {a: every[a] for a in range(5) if Partition.rank_a[a] == world.rank}
        got = collect_atomic_matrices(mine, [None] * 5, 2, world, Partition())
        if world.rank == 0:
            assert [g.tolist() for g in got] == [e.tolist() for e in every]
        else:
            assert got is None
        # One process's bad input raises on both, before anything is sent.
        bad = dict(mine)
        if world.rank == 1:
            bad.pop(3)
        try:
            collect_atomic_matrices(bad, [None] * 5, 2, world, Partition())
        except ValueError as exc:
            assert "owns atoms" in str(exc)
        else:
            raise AssertionError("accepted")
    """, nprocs=2)


# ---- interpolate_array ------------------------------------------------------------------------

class _LeadGrid:
    """What interpolate_array reads of a lead grid: the spacing matrix."""

    def __init__(self, hz):
        self.h_cv = np.diag([0.7, 0.8, hz])


@pytest.mark.parametrize("direction", ["-", "+"])
@pytest.mark.parametrize("n_in, h_in, h, n_out", [
    (8, 0.3, 0.3, 8),      # equal spacings
    (8, 0.3, 0.2, 12),     # finer device grid
    (8, 0.3, 0.6, 4),      # coarser
    (6, 0.25, 0.375, 4),   # not a divisor of either spacing
    (1, 0.5, 0.25, 2),     # a single lead layer
])
def test_interpolate_array_periodic_linear_rule(direction, n_in, h_in, h, n_out):
    rng = np.random.default_rng(5)
    for a in (rng.normal(size=(2, 3, 2, n_in)), rng.normal(size=(3, 2, n_in)) + 1j * rng.normal(size=(3, 2, n_in))):
        got = interpolate_array(a, _LeadGrid(h_in), h, direction)
        assert got.shape == a.shape[:-1] + (n_out,) and got.dtype == np.result_type(a, float)
        np.testing.assert_allclose(got, periodic_resample(a, h_in, h, direction), rtol=0, atol=1e-13)
        if h == h_in:
            # Bit for bit, and a new array.
            assert np.array_equal(got, a) and not np.shares_memory(got, a)
        # A constant field stays that constant.
        assert np.all(interpolate_array(np.full(a.shape, 2.5), _LeadGrid(h_in), h, direction) == 2.5)


def test_interpolate_array_anchors_at_the_device_side():
    # A ramp over 4 layers of 0.4 Bohr, resampled to 0.2: the left lead's last layer and
    # the right lead's first layer are the lead's own layers facing the device.
    ramp = np.arange(4.0)[None, None, :] * np.ones((2, 1, 1))
    left = interpolate_array(ramp, _LeadGrid(0.4), 0.2, "-")[0, 0]
    right = interpolate_array(ramp, _LeadGrid(0.4), 0.2, "+")[0, 0]
    # "-": positions -0.5, 0, 0.5, ... 3 (in layers); -0.5 lies between layer 3 and layer 0 of the next cell.
    np.testing.assert_array_equal(left, [1.5, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0])
    # "+": positions 0, 0.5, ... 3.5; 3.5 lies between layer 3 and the next cell's layer 0.
    np.testing.assert_array_equal(right, [0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 1.5])


@pytest.mark.parametrize("args, match", [
    ((np.zeros((2, 2, 5)), 0.3, 0.4, "-"), r"L = 1\.5.* h = 0\.4"),
    ((np.zeros((2, 2, 5)), 0.3, 0.0, "+"), "positive"),
    ((np.zeros((2, 2, 5)), 0.3, 0.3, "left"), "direction"),
    ((np.zeros((2, 2, 0)), 0.3, 0.3, "-"), "layers"),
])
def test_interpolate_array_refuses(args, match):
    a, h_in, h, direction = args
    with pytest.raises(ValueError, match=match):
        interpolate_array(a, _LeadGrid(h_in), h, direction)


def test_distribute_atomic_matrices_fills_held_atoms_in_place_or_nothing():
    every = [np.full((2, 3), float(a)) for a in range(4)]
    held = {3: np.zeros((2, 3)), 1: np.zeros((2, 3))}
    arrays = dict(held)
    distribute_atomic_matrices(every, held, setups=None)
    assert all(held[a] is arrays[a] and np.all(held[a] == a) for a in (1, 3))
    bad = {0: np.zeros((2, 3)), 2: np.zeros((2, 2))}
    with pytest.raises(ValueError, match="atom 2"):
        distribute_atomic_matrices(every, bad, setups=None)
    assert not np.any(bad[0])


def test_aa1d_aa2d():
    rng = np.random.default_rng(0)
    a = rng.standard_normal((2, 3, 4, 5))
    np.testing.assert_allclose(aa1d(a), a.sum(axis=(1, 2)) / 12)
    np.testing.assert_allclose(aa2d(a, 0), a.sum(axis=1) / 3)
    np.testing.assert_allclose(aa2d(a[0], 1), a[0].sum(axis=1) / 4)
    with pytest.raises(ValueError):
        aa2d(a, 2)
