import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

from kovra.manybody.kobj import Kobj
from kovra.mpi import serial_comm
from kovra.tools import bsum
from mpirun import run_mpi
from product_orbitals import (ProductOrbitals, RecordingComm, chain_blocks, fourier_back,
                              kpoints)

TWO_PI_X = 2 * np.pi * np.array([1.0, 0.0, 0.0])


def run(name, ko, po, G, q=None):
    """Call one of the four sums; the shifted ones get q (zero unless given)."""
    func = getattr(bsum, name)
    if name in ("calculate_BSUM2", "calculate_BSUM21"):
        return func(ko, po, np.zeros(3) if q is None else q, G)
    return func(ko, po, G)


ALL = ["calculate_BSUM1", "calculate_BSUM2", "calculate_BSUM11", "calculate_BSUM21"]


@pytest.fixture
def G():
    return np.random.default_rng(11).standard_normal((2, 3))


def chain_grid(n):
    return Kobj([n, 1, 1], np.eye(3), serial_comm)


# -- closed forms --------------------------------------------------------------------

@pytest.mark.parametrize("name", ALL)
def test_one_orbital_chain_gives_the_cosine_band(name, G):
    eps, t = 0.35, -1.3
    po = ProductOrbitals([(np.zeros(3), np.array([[eps]])), (TWO_PI_X, np.array([[t]]))], G)
    ko = chain_grid(24)
    band = run(name, ko, po, G)
    assert band.shape == (24, 1, 1) and band.dtype == np.complex128
    kx = 2 * np.pi * ko.k_points[:, 0]
    np.testing.assert_allclose(band[:, 0, 0], eps + 2 * t * np.cos(kx), rtol=0, atol=1e-13)


@pytest.mark.parametrize("name", ALL)
def test_two_orbital_chain_gives_the_two_bands(name, G):
    # Orbitals A, B per cell: on-site e_a, e_b, hopping v inside the cell and w from B
    # to the A of the next cell: E = (e_a+e_b)/2 +- sqrt(((e_a-e_b)/2)^2 + |v + w e^{-ik}|^2).
    e_a, e_b, v, w = 0.2, -0.4, 1.0, 0.6
    P0 = np.array([[e_a, v], [v, e_b]])
    P1 = np.array([[0.0, 0.0], [w, 0.0]])
    po = ProductOrbitals([(np.zeros(3), P0), (TWO_PI_X, P1)], G)
    ko = chain_grid(30)
    bsum_k = run(name, ko, po, G)
    np.testing.assert_allclose(bsum_k, np.conj(bsum_k.transpose(0, 2, 1)), atol=1e-14)
    kx = 2 * np.pi * ko.k_points[:, 0]
    gap = np.sqrt(((e_a - e_b) / 2) ** 2 + np.abs(v + w * np.exp(-1j * kx)) ** 2)
    bands = np.stack([(e_a + e_b) / 2 - gap, (e_a + e_b) / 2 + gap], axis=1)
    np.testing.assert_allclose(np.linalg.eigvalsh(bsum_k), bands, rtol=0, atol=1e-13)


@pytest.mark.parametrize("name", ["calculate_BSUM2", "calculate_BSUM21"])
def test_shift_phase_multiplies_only_the_transposed_term(name, G):
    eps, t = 0.5, 0.8 - 0.3j          # a complex hopping: its partner is t, not conj(t)
    po = ProductOrbitals([(np.zeros(3), np.array([[eps]])), (TWO_PI_X, np.array([[t]]))], G)
    ko = chain_grid(10)
    q = np.array([0.17, -0.4, 2.0])
    kx = 2 * np.pi * ko.k_points[:, 0]
    qx = 2 * np.pi * q[0]
    expected = eps + t * np.exp(-1j * kx) + t * np.exp(1j * kx) * np.exp(-1j * qx)
    np.testing.assert_allclose(run(name, ko, po, G, q=q)[:, 0, 0], expected, rtol=0, atol=1e-14)


# -- the blocks come back -------------------------------------------------------------

@pytest.mark.parametrize("name, N, n_cells, fills", [
    *[(name, N, n_cells, fills) for name in ("calculate_BSUM1", "calculate_BSUM11")
      for N, n_cells, fills in [(5, 6, [1.0]),              # small dense blocks
                                (130, 4, [0.04]),           # sparse: scattered entries
                                (130, 4, [0.3]),            # sparse, but matrix products pay
                                (130, 5, [0.8, 0.02])]],    # dense and sparse in one batch
])
def test_blocks_come_back_by_the_inverse_transform(name, N, n_cells, fills, G):
    rng = np.random.default_rng(N + n_cells)
    blocks = chain_blocks(n_cells, N, rng, fill=fills)
    po = ProductOrbitals(blocks, G)
    ko = chain_grid(2 * n_cells + 1)
    got = run(name, ko, po, G)
    scale = max(np.abs(P).max() for _, P in blocks)
    for R, P in blocks:
        # P at R; at -R the plain transpose (not the conjugate) of the same block.
        np.testing.assert_allclose(fourier_back(got, ko.k_points, R), P, rtol=0, atol=1e-13 * scale)
        if R.any():
            np.testing.assert_allclose(fourier_back(got, ko.k_points, -R), P.T, rtol=0, atol=1e-13 * scale)


@pytest.mark.parametrize("fills", [[1.0], [0.02], [0.3], [0.9, 0.05, 0.3]])
def test_splitting_the_blocks_into_batches_changes_nothing(fills):
    # Batches are bounded in memory; a budget of one byte applies every block alone.
    from kovra._core_testing import bloch_sum
    rng = np.random.default_rng(8)
    N, kvecs = 40, rng.standard_normal((6, 2))
    blocks = []
    for j, (R, P) in enumerate(chain_blocks(7, N, rng, fill=fills)):
        pos = np.flatnonzero(P)[::-1]                     # any order
        blocks.append((pos, P.ravel()[pos], [R[0], 0.3 * (j % 2)], np.exp(0.4j * j)))
    one_batch, block_by_block = (np.zeros((6, N, N), complex) for _ in range(2))
    bloch_sum(one_batch, kvecs, blocks, 1 << 30)
    bloch_sum(block_by_block, kvecs, blocks, 1)
    np.testing.assert_allclose(block_by_block, one_batch, rtol=0, atol=1e-13)
    assert np.abs(one_batch).max() > 1


def test_blocks_on_a_two_dimensional_lattice_come_back(G):
    rng = np.random.default_rng(5)
    cells = [(0, 0), (1, 0), (0, 1), (1, -1), (2, 1)]
    blocks = [(2 * np.pi * np.array([a, b, 0.0]), rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4)))
              for a, b in cells]
    po = ProductOrbitals(blocks, G)
    ko = Kobj([6, 5, 1], np.eye(3), serial_comm)
    got = bsum.calculate_BSUM1(ko, po, G)
    for R, P in blocks:
        np.testing.assert_allclose(fourier_back(got, ko.k_points, R), P, atol=1e-13)


# -- the four sums agree ----------------------------------------------------------------

def test_zero_shift_gives_the_unshifted_sums_and_both_block_routes_agree(G):
    rng = np.random.default_rng(2)
    po = ProductOrbitals(chain_blocks(5, 40, rng, fill=0.5), G)
    ko = Kobj([3, 2, 2], np.eye(3), serial_comm)
    one, two = bsum.calculate_BSUM1(ko, po, G), bsum.calculate_BSUM2(ko, po, np.zeros(3), G)
    eleven, twentyone = bsum.calculate_BSUM11(ko, po, G), bsum.calculate_BSUM21(ko, po, np.zeros(3), G)
    np.testing.assert_array_equal(one, two)
    np.testing.assert_array_equal(eleven, twentyone)
    np.testing.assert_allclose(one, eleven, rtol=0, atol=1e-13 * np.abs(one).max())


def test_any_order_of_own_k_points_gives_the_same_rows_and_a_repeated_one_counts_twice(G):
    rng = np.random.default_rng(3)
    po = ProductOrbitals(chain_blocks(3, 60, rng, fill=0.6), G)
    k_points = Kobj([7, 1, 1], np.eye(3), serial_comm).k_points
    reference = bsum.calculate_BSUM1(kpoints(k_points), po, G)
    atol = 1e-14 * np.abs(reference).max()
    shuffled = bsum.calculate_BSUM1(kpoints(k_points, my_qi=[4, 0, 6, 1, 5, 3, 2]), po, G)
    np.testing.assert_allclose(shuffled, reference, rtol=0, atol=atol)
    twice = bsum.calculate_BSUM1(kpoints(k_points, my_qi=[2, 5, 2]), po, G)
    np.testing.assert_allclose(twice[2], 2 * reference[2], rtol=0, atol=atol)
    np.testing.assert_allclose(twice[5], reference[5], rtol=0, atol=atol)
    assert not twice[[0, 1, 3, 4, 6]].any()


# -- placement of the entries ------------------------------------------------------------

def mpom_blocks(N, entries, Rs):
    """A product-orbital object whose block j lists values at flat positions as given
    (no phase in the stand-in mpom: rp = G = 0)."""
    records = [SimpleNamespace(pi=None, rp=np.zeros(1), alphas=None, sigmas=None, Up=None,
                               Cp=np.array([v for _, v in e], dtype=complex)) for e in entries]
    return SimpleNamespace(N=N, nR=len(entries), Rs=np.array(Rs, dtype=float).T,
                           NNZM=[len(e) for e in entries],
                           NNZSeq=[np.array([p for p, _ in e], dtype=int) for e in entries],
                           PS1=records, shell_ms=None, nshell=0, nshellpair=[0] * len(entries))


def test_entries_land_row_major_and_the_partner_at_the_transposed_place():
    N, v = 3, 2.0 - 1.5j
    po = mpom_blocks(N, [[(5, v)]], [[0.7, 0.0]])                   # row 1, column 2
    ko = kpoints([[0.0, 0.0], [1.0, 3.0], [0.25, -2.0]])
    got = bsum.calculate_BSUM1(ko, po, np.zeros(1))
    for k, m in zip(ko.k_points, got):
        f = np.exp(-1j * 0.7 * k[0])
        expected = np.zeros((N, N), complex)
        expected[1, 2] = v * f
        expected[2, 1] = v * np.conj(f)
        np.testing.assert_allclose(m, expected, rtol=1e-15)


@pytest.mark.parametrize("N", [3, 6])      # a block kept dense, and one kept as entries
def test_a_position_listed_twice_keeps_the_value_listed_last(N):
    listed = [(4, 1.0), (1, 2.0), (4, 3.0), (0, 5.0), (0, 0.0), (7, 6.0)]
    po = mpom_blocks(N, [listed], [[0.0]])
    got = bsum.calculate_BSUM1(kpoints([[0.3]]), po, np.zeros(1))
    expected = np.zeros(N * N, complex)
    expected[[p for p, _ in listed]] = [v for _, v in listed]       # numpy's assignment
    np.testing.assert_array_equal(got[0].ravel(), expected)
    assert got[0].flat[4] == 3.0 and got[0].flat[0] == 0.0


@pytest.mark.parametrize("selection", [
    np.array([1, 5, 8]),
    np.array([1, -4, -1], dtype=np.int32),                  # counted from the end, as numpy does
    np.isin(np.arange(9), [1, 5, 8]),                       # a mask of the N*N positions
    [1, 5, 8],
])
def test_positions_may_be_given_as_numpy_index_arrays(selection):
    po = mpom_blocks(3, [[(0, 1.0), (0, 2.0), (0, 3.0)]], [[0.0]])
    po.NNZSeq = [selection]
    got = bsum.calculate_BSUM1(kpoints([[0.0]]), po, np.zeros(1))
    expected = np.zeros(9, complex)
    expected[[1, 5, 8]] = [1.0, 2.0, 3.0]
    np.testing.assert_array_equal(got[0].ravel(), expected)


class PairBlock:
    """One pair-function block written out by hand: calculate_IPKS(G) = I (2 x 2),
    phases exp(i RPSS G^T) = 1 (RPSS = 0), so each term value is CPS[i] times entry
    nonzero_indices[i] of the product MmPKs[0] laid out column by column."""

    def __init__(self, N, MmPK, nonzero, cps, spe, MTN, NMs, R=(0.0,)):
        self.N, self.nR, self.MTN = N, 1, MTN
        self.NMs, self.MmPKs = [NMs], [np.asarray(MmPK, dtype=float)]
        self.nonzero_indices, self.CPS = [np.asarray(nonzero)], [np.asarray(cps, dtype=complex)]
        self.spe_indices, self.Rs = [np.asarray(spe)], np.array([R], dtype=float).T
        self.RPSS = [np.zeros((1, 1))]
        self.pfs_indices = [np.zeros(len(nonzero), dtype=int)]

    def calculate_IPKS(self, G):
        return np.eye(2)


@pytest.mark.parametrize("MmPK", [
    [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]],
    # a product of 40 entries of which 6 are used: only those are computed
    np.vstack([np.array([[1.0, 2.0, 3.0, 10.0, 20.0, 30.0]]).T * [1.0, 0.0], np.ones((14, 2))]),
])
def test_each_stored_entry_sums_its_terms_column_by_column(MmPK):
    # MTN = 2 terms for NMs = 3 entries: entry e = work[e] + work[3 + e], the work
    # vector being the product read column by column.
    po = PairBlock(N=2, MmPK=MmPK, nonzero=np.arange(6), cps=np.ones(6), spe=[3, 0, 2], MTN=2, NMs=3)
    got = bsum.calculate_BSUM11(kpoints([[0.0]]), po, np.zeros((1, 1)))
    np.testing.assert_array_equal(got[0].ravel(), [22.0, 0.0, 33.0, 11.0])


def test_pair_function_indices_listed_twice_keep_the_later_value():
    MmPK = [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]]
    # nonzero index 0 twice (coefficients 7 then 1), entry positions 3 twice (later: entry 2).
    po = PairBlock(N=2, MmPK=MmPK, nonzero=[0, 4, 0], cps=[7.0, 1.0, 1.0], spe=[3, 1, 3], MTN=2, NMs=3)
    got = bsum.calculate_BSUM11(kpoints([[0.0]]), po, np.zeros((1, 1)))
    # work = [1, 0, 0, 0, 20, 0] -> entries [1, 20, 0] at positions [3, 1, 3]
    np.testing.assert_array_equal(got[0].ravel(), [0.0, 20.0, 0.0, 0.0])


# -- calls made on the inputs --------------------------------------------------------------

def test_mpom_is_looked_up_when_called_and_gets_its_eleven_arguments(monkeypatch, G):
    po = ProductOrbitals(chain_blocks(2, 3, np.random.default_rng(0)), G)
    calls = []
    real = bsum.mpom

    def recording(*args):
        calls.append((args, args[-1].copy()))
        return real(*args)
    monkeypatch.setattr(bsum, "mpom", recording)
    bsum.calculate_BSUM2(chain_grid(3), po, np.zeros(3), G)
    assert len(calls) == po.nR
    for j, (args, tmp_in) in enumerate(calls):
        ps = po.PS1[j]
        expected = (ps.pi, ps.rp, ps.alphas, ps.sigmas, ps.Up, ps.Cp, po.shell_ms, po.nshell,
                    po.nshellpair[j], G)
        assert len(args) == 11 and all(a is b for a, b in zip(args, expected))
        assert tmp_in.dtype == np.complex128 and tmp_in.shape == (po.NNZM[j],) and not tmp_in.any()


def test_indfill_is_looked_up_when_called_and_gets_its_four_arguments(monkeypatch, G):
    po = ProductOrbitals(chain_blocks(2, 3, np.random.default_rng(0)), G)
    calls = []
    real = bsum.indfill

    def recording(FF, pfsind, n, PFS):
        calls.append((FF.copy(), pfsind, n, PFS.copy()))
        return real(FF, pfsind, n, PFS)
    monkeypatch.setattr(bsum, "indfill", recording)
    bsum.calculate_BSUM21(chain_grid(3), po, np.zeros(3), G)
    assert len(calls) == po.nR and len(po.ipks_calls) == 1 and po.ipks_calls[0] is G
    for j, (FF, pfsind, n, PFS) in enumerate(calls):
        np.testing.assert_allclose(FF, np.exp(1j * (po.RPSS[j] @ G.T)), rtol=1e-14)
        assert pfsind is po.pfs_indices[j] and n == len(pfsind) and type(n) is int
        assert PFS.dtype == np.complex128 and PFS.shape == pfsind.shape and not PFS.any()


@pytest.mark.parametrize("name", ALL)
def test_no_blocks_or_no_k_points(name, G):
    empty = ProductOrbitals([], G, N=4)
    ko = kpoints(np.zeros((3, 3)))
    got = run(name, ko, empty, G)
    assert got.shape == (3, 4, 4) and not got.any()
    if name in ("calculate_BSUM1", "calculate_BSUM11"):
        assert len(ko.kpts_comm.summed) == 1 and ko.kpts_comm.summed[0] is got
    if name in ("calculate_BSUM11", "calculate_BSUM21"):
        assert len(empty.ipks_calls) == 1

    po = ProductOrbitals(chain_blocks(2, 3, np.random.default_rng(1)), G)
    no_k = kpoints(np.zeros((0, 3)))
    assert run(name, no_k, po, G).shape == (0, 3, 3)


def test_a_process_without_k_points_still_takes_part_in_the_sum(G):
    po = ProductOrbitals(chain_blocks(2, 3, np.random.default_rng(1)), G)
    ko = kpoints(np.zeros((4, 3)), my_qi=[])
    got = bsum.calculate_BSUM1(ko, po, G)
    assert not got.any() and ko.kpts_comm.summed == [got]


def test_a_block_without_values_adds_nothing():
    po = mpom_blocks(2, [[], [(1, 4.0)]], [[0.0], [0.0]])
    got = bsum.calculate_BSUM1(kpoints([[0.0]]), po, np.zeros(1))
    np.testing.assert_array_equal(got[0], [[0, 4], [0, 0]])


# -- failures ------------------------------------------------------------------------------

def broken(po, **changes):
    for name, value in changes.items():
        setattr(po, name, value)
    return po


@pytest.mark.parametrize("case, exc", [
    (lambda po: broken(po, NNZSeq=[np.array([0, 9]), np.array([1])]), IndexError),     # N*N = 9
    (lambda po: broken(po, NNZSeq=[np.array([0]), np.array([1])]), ValueError),        # count
    (lambda po: broken(po, NNZSeq=[np.array([0.0, 1.0]), np.array([1])]), IndexError),  # floats
    (lambda po: broken(po, Rs=np.zeros((2, 2))), ValueError),                          # R vs k
    (lambda po: broken(po, NNZM=[2, -1]), ValueError),
    (lambda po: broken(po, PS1=po.PS1[:1]), IndexError),
])
def test_bad_product_orbital_input_raises(case, exc):
    po = case(mpom_blocks(3, [[(0, 1.0), (4, 2.0)], [(1, 3.0)]], [[0.0, 0, 0], [1.0, 0, 0]]))
    with pytest.raises(exc):
        bsum.calculate_BSUM1(kpoints(np.zeros((2, 3))), po, np.zeros(1))


@pytest.mark.parametrize("change, exc", [
    (dict(MmPKs=[np.ones((3, 3))]), ValueError),           # product does not fit IPKS
    (dict(CPS=[np.ones(5)]), ValueError),                  # one coefficient per index
    (dict(nonzero_indices=[np.array([0, 1, 6])]), IndexError),
    (dict(spe_indices=[np.array([0, 1])]), ValueError),
    (dict(MTN=2**62), OverflowError),                      # NMs * MTN terms leave 64 bits
])
def test_bad_pair_function_input_raises(change, exc):
    po = PairBlock(N=2, MmPK=np.ones((3, 2)), nonzero=[0, 1, 5], cps=np.ones(3), spe=[0, 1, 2], MTN=2, NMs=3)
    broken(po, **change)
    with pytest.raises(exc):
        bsum.calculate_BSUM11(kpoints([[0.0]]), po, np.zeros((1, 1)))


def test_errors_of_the_kernels_and_inputs_reach_the_caller_unchanged(monkeypatch, G):
    po = ProductOrbitals(chain_blocks(2, 3, np.random.default_rng(1)), G)
    problem = KeyError("from the kernel")

    def failing(*args):
        raise problem
    monkeypatch.setattr(bsum, "mpom", failing)
    ko = kpoints(np.zeros((2, 3)))
    with pytest.raises(KeyError) as info:
        bsum.calculate_BSUM1(ko, po, G)
    assert info.value is problem and ko.kpts_comm.summed == []
    with pytest.raises(AttributeError):
        bsum.calculate_BSUM11(ko, SimpleNamespace(N=3, nR=1), G)


@pytest.mark.parametrize("call", [
    lambda ko, po, G: bsum.calculate_BSUM1(ko, po),
    lambda ko, po, G: bsum.calculate_BSUM11(ko, po, G, G),
    lambda ko, po, G: bsum.calculate_BSUM2(ko, po, G),
    lambda ko, po, G: bsum.calculate_BSUM21(ko, po, G=G, Q=np.zeros(3)),
])
def test_wrong_arguments_raise_type_error_before_any_work(call, G):
    po = ProductOrbitals([], G, N=2)
    with pytest.raises(TypeError):
        call(kpoints(np.zeros((1, 3))), po, G)
    assert po.ipks_calls == []


@pytest.mark.parametrize("ko_change, q, exc", [
    (dict(my_qi=[5]), None, IndexError),                          # beyond nk
    (dict(k_points=np.zeros((2, 3), complex)), None, TypeError),
    ({}, np.zeros(2), ValueError),                                # q shorter than R
])
def test_bad_k_points_or_shift_raise(ko_change, q, exc, G):
    po = ProductOrbitals(chain_blocks(2, 2, np.random.default_rng(1)), G)
    ko = kpoints(np.zeros((2, 3)))
    for name, value in ko_change.items():
        setattr(ko, name, value)
    with pytest.raises(exc):
        if q is None:
            bsum.calculate_BSUM1(ko, po, G)
        else:
            bsum.calculate_BSUM2(ko, po, q, G)


# -- loading ---------------------------------------------------------------------------------

def test_module_binds_numpy_and_the_two_kernels():
    import _kovra
    assert bsum.np is np and bsum.mpom is _kovra.mpom and bsum.indfill is _kovra.indfill


def test_loading_without_a_kernel_raises_import_error():
    code = """
        import sys, types
        sys.modules["_kovra"] = types.SimpleNamespace(mpom=print, __file__="fake")
        try:
            import kovra.tools.bsum
        except ImportError as e:
            assert "indfill" in str(e), e
        else:
            raise SystemExit("loaded without indfill")
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


# -- several processes --------------------------------------------------------------------

MPI_SETUP = """
    import numpy as np
    from kovra.mpi import world, serial_comm
    from kovra.manybody.kobj import Kobj
    from kovra.tools import bsum
    from product_orbitals import ProductOrbitals, chain_blocks
    G = np.random.default_rng(11).standard_normal((2, 3))
    rng = np.random.default_rng(4)
    blocks = chain_blocks(4, 24, rng, fill=0.5) + chain_blocks(2, 24, rng, fill=0.05)
    po = ProductOrbitals(blocks, G)
"""


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [2, 3])
def test_results_do_not_depend_on_the_number_of_processes(nprocs):
    run_mpi(MPI_SETUP + """
    q = np.array([0.3, 0.1, -0.2])
    for grid in ([5, 1, 1], [2, 1, 1]):       # 2 k-points: a process may own none
        ko, alone = Kobj(grid, np.eye(3), world), Kobj(grid, np.eye(3), serial_comm)
        for name, args in [("calculate_BSUM1", ()), ("calculate_BSUM11", ()),
                           ("calculate_BSUM2", (q,)), ("calculate_BSUM21", (q,))]:
            func = getattr(bsum, name)
            shared, own = func(ko, po, *args, G), func(alone, po, *args, G)
            scale = np.abs(own).max()
            np.testing.assert_allclose(shared, own, rtol=0, atol=1e-14 * scale, err_msg=name)
            everywhere = shared.copy()
            world.sum(everywhere)
            np.testing.assert_allclose(everywhere, world.size * shared, rtol=1e-15, err_msg=name)
    """, nprocs=nprocs)


@pytest.mark.mpi
def test_a_failure_on_one_process_raises_on_every_process():
    run_mpi(MPI_SETUP + """
    class OnlySum:
        # a communicator whose only collective is the in-place sum
        def __init__(self, comm):
            self.comm, self.rank, self.size = comm, comm.rank, comm.size
        def sum(self, a):
            self.comm.sum(a)

    for comm in (world, OnlySum(world)):
        ko = Kobj([4, 1, 1], np.eye(3), world)
        ko.kpts_comm = comm
        bad = ProductOrbitals(blocks, G)
        if world.rank == 1:
            bad.NNZSeq[2] = bad.NNZSeq[2][:-1]          # one value without a place
        for name in ("calculate_BSUM1", "calculate_BSUM11"):
            if name == "calculate_BSUM11" and world.rank == 1:
                bad.NNZSeq[2] = po.NNZSeq[2]
                bad.spe_indices[3] = np.append(bad.spe_indices[3], 10**9)
            try:
                getattr(bsum, name)(ko, bad, G)
            except ValueError if name == "calculate_BSUM1" else IndexError as e:
                # the others raise the same class, naming the failing process
                assert str(e).startswith("Bloch sum failed on process 1: ") == (world.rank != 1), e
            else:
                raise AssertionError("no process may return when one failed")
    """, nprocs=3, timeout=120)
