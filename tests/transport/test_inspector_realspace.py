"""kovra.transport.inspector on the grid: the real-space density of states and real-space
wave functions, on the model calculator's toy Gaussian basis.

References: a dense numpy route for the extended chain (its Green's function with the
closed-form chain self-energy on the buffer sites), the grid overlap of the basis
functions (the integral of an expansion is fixed by it), and the serial run for the
runs under mpiexec.
"""
import json
from pathlib import Path

import numpy as np
import pytest
from ase import Atoms
from ase.units import Bohr

import models
from models import analysis
from mpirun import run_mpi
from kovra.transport.tbmodel import Geometry, TBModel

HERE = Path(__file__).resolve().parent
SPACING = 4.0  # Angstrom between the chain's sites: the toy Gaussians (1 bohr) do not touch


pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def separated_chain(t=-1.0, s=0.0, phase=0.0, spin_shift=None, k_shift=None, n_central=2):
    """A one-orbital chain whose sites lie SPACING apart along z (H atoms, 1 bohr Gaussians).

    Hopping t·e^(i phase) (a gauge phase: the same spectrum as the real chain), overlap s
    between neighbours. spin_shift / k_shift: on-site energies added per spin / k-point,
    device and leads alike, so that pair (spin a, k-point b) is the plain chain at
    energy E - spin_shift[a] - k_shift[b].
    """
    hop = t * np.exp(1j * phase) if phase else t
    lead = models.Lead(np.array([[0.0]]), np.eye(1), np.array([[hop]]), np.array([[s]]), 0.0)
    off_up = np.eye(n_central, k=1)
    h_c = hop * off_up + np.conj(hop) * off_up.T
    s_c = np.eye(n_central) + s * (off_up + off_up.T)
    ends = []
    for site in (0, n_central - 1):
        c = np.zeros((n_central, 1))
        c[site, 0] = 1.0
        ends.append(c)
    # Lead 0's layer is the first site (to the left), lead 1's the last: the central
    # region couples to lead 0 through the conjugate of the chain's forward hopping.
    d = models.build_device("separated chain", h_c, s_c, [lead, lead], [np.conj(hop) * ends[0], hop * ends[1]],
                            [s * ends[0], s * ends[1]])
    nb = len(d.h)
    spin_shift = [0.0] if spin_shift is None else spin_shift
    k_shift = [0.0] if k_shift is None else k_shift
    shifts = np.add.outer(spin_shift, k_shift)
    h = d.h[None, None] + shifts[:, :, None, None] * d.s[None, None]
    leads = [dict(h00=lead.h00[None, None] + shifts[:, :, None, None], h01=lead.h01, s00=lead.s00,
                  s01=lead.s01, fermi=0.0) for lead in d.leads]
    atoms = Atoms("H%d" % nb, positions=[[0.0, 0.0, SPACING * i] for i in range(nb)])
    geometry = Geometry(atoms, np.c_[np.arange(nb), np.zeros(nb, int)], [np.array([[0, 0]])] * 2,
                        np.ones(nb, int), [SPACING, SPACING])
    return TBModel(h, d.s, d.ll_index, leads, geometry=geometry)


def dense_chain_dos(z, n, t=-1.0, s=0.0):
    """-Im Tr(G S)/pi of the n-site chain between two semi-infinite chains: the dense
    inverse of z S - H - Sigma, Sigma the closed-form self-energy on the two end sites."""
    off = np.eye(n, k=1) + np.eye(n, k=-1)
    a = z * (np.eye(n) + s * off) - t * off
    sigma = models.chain_self_energy(z, 0.0, t, s)
    a[0, 0] -= sigma
    a[-1, -1] -= sigma
    return -np.trace(np.linalg.solve(a, np.eye(n) + s * off)).imag / np.pi


def integral(grid, gd):
    return grid.reshape(len(grid), -1).sum(axis=1) * gd.dv


def gold_chain():
    """Six gold atoms 2.88 Angstrom apart: a non-orthogonal model whose Gaussians overlap."""
    a = 2.88
    atoms = Atoms("Au6", positions=[[4, 4, a / 2 + a * i] for i in range(6)], cell=[8, 8, 6 * a])
    return TBModel.from_atoms(atoms, [[0, 1], [4, 5]], [(8, 8, 2 * a)] * 2, [2, 3])


class Recorder:
    """Wraps a basis's construct_density and keeps the matrices handed to it."""

    def __init__(self, basis):
        self.inner = basis.construct_density
        self.matrices = []

    def __call__(self, matrix, grid, q=-1):
        self.matrices.append(np.array(matrix))
        self.inner(matrix, grid, q)


# ----------------------------------------------------------------------------- real-space DOS

@pytest.mark.parametrize("model, t, s", [
    (lambda: separated_chain(), -1.0, 0.0),
    (lambda: separated_chain(phase=0.7), -1.0, 0.0),   # complex wave functions
    (lambda: separated_chain(t=-0.8, s=0.15), -0.8, 0.15),
], ids=["real", "complex", "overlap"])
def test_realspace_dos_integrates_to_the_dense_density_of_states(model, t, s):
    tp, ins = analysis(model())
    wfs = tp.extended_calc.wfs
    assert wfs.dtype is (complex if np.iscomplexobj(tp.model.h) else float)
    s_grid = wfs.basis_functions.overlap()
    assert np.abs(s_grid - np.eye(len(s_grid))).max() < 1e-8
    n = tp.ex_nb
    for z in (0.3 + 1e-3j, -1.7 + 1e-3j, 2.5 + 0.05j):
        grid = ins.calculate_realspace_dos(tp, z)
        assert grid.shape == (1,) + tuple(tp.gd1.N_c) and grid.dtype == np.float64
        np.testing.assert_allclose(-integral(grid, tp.gd1) / np.pi, [dense_chain_dos(z, n, t, s)], rtol=1e-7)
        if s == 0.0:
            # orthogonal and apart: the grid is sum_mu -Im G_mu,mu phi_mu^2 / pi, nowhere negative
            assert (-grid / np.pi).min() > -1e-9 * np.abs(grid).max()


def test_realspace_dos_at_a_plain_float_energy():
    # E·S - H at a real E is formed as complex arrays, from which the lead self-energies
    # are subtracted: the same grid as at E + 0j.
    tp, ins = analysis(TBModel.from_device(models.molecule_device(n_layers=1)))
    np.testing.assert_array_equal(ins.calculate_realspace_dos(tp, 0.2), ins.calculate_realspace_dos(tp, 0.2 + 0j))


def test_realspace_dos_hands_the_imaginary_part_of_g_s_to_the_grid():
    """A Gamma-point (real) model with overlap, orbitals 1 Angstrom apart on a line (their
    Gaussians overlap): the real matrix on the grid is Im(G·S), which carries the density
    of states, and its expansion integrates to Tr(M S_grid), S_grid the grid overlap."""
    tp, ins = analysis(TBModel.from_device(models.molecule_device(n_layers=1)))
    wfs = tp.extended_calc.wfs
    assert wfs.dtype is float
    recorder = Recorder(wfs.basis_functions)
    wfs.basis_functions.construct_density = recorder
    z = 0.2 + 1e-3j
    grid = ins.calculate_realspace_dos(tp, z)
    (m,) = recorder.matrices
    assert m.dtype == np.float64 and m.shape == (tp.ex_nb, tp.ex_nb)
    s_grid = wfs.basis_functions.overlap()
    assert np.abs(s_grid - np.eye(tp.ex_nb)).max() > 0.1
    np.testing.assert_allclose(integral(grid, tp.gd1), [np.trace(m @ s_grid)], rtol=1e-10)
    # G·S from a dense inverse of the matrix the method leaves in tp.hsd.G (E·S - H - Sigma
    # of the last k-point object, not inverted)
    s_ex = tp.hsd.S[0].recover(True)
    g = np.linalg.inv(tp.hsd.G.recover(True))
    np.testing.assert_allclose(m, (g @ s_ex).imag, atol=1e-12)


def test_each_spin_and_k_point_adds_into_its_own_slice():
    spin_shift, k_shift = [0.0, 0.3], [0.0, -0.2]
    tp, ins = analysis(separated_chain(spin_shift=spin_shift, k_shift=k_shift))
    assert (tp.nspins, tp.npk) == (2, 2)
    z = 0.4 + 1e-3j
    grid = ins.calculate_realspace_dos(tp, z)
    assert grid.shape == (2,) + tuple(tp.gd1.N_c)
    # no weight: the two k-points of a spin add as they are
    expected = [sum(dense_chain_dos(z - a - b, tp.ex_nb) for b in k_shift) for a in spin_shift]
    np.testing.assert_allclose(-integral(grid, tp.gd1) / np.pi, expected, rtol=1e-7)
    # selected afterwards: the last pair, on the lead self-energies and on tp.hsd
    assert (tp.hsd.s, tp.hsd.pk) == (1, 1)
    assert all((se.s, se.pk) == (1, 1) for se in ins.selfenergies)


def test_realspace_dos_of_a_process_without_k_points_is_zero():
    tp, ins = analysis(separated_chain())
    tp.extended_calc.wfs.kpt_u = []
    grid = ins.calculate_realspace_dos(tp, 0.1 + 1e-3j)
    assert grid.shape == (1,) + tuple(tp.gd1.N_c) and not grid.any()


class ZeroSelfEnergy:
    s = pk = 0

    def __call__(self, energy, nid_flag=None):
        return type("Sigma", (), {"mat": np.zeros((1, 1), complex)})()


def test_singular_extended_matrix_raises_linalg_error():
    # Five sites with zero on-site energy and no self-energy: E = 0 is an eigenvalue.
    tp, ins = analysis(TBModel.from_device(models.uniform_chain(n_central=1)))
    ins.selfenergies = [ZeroSelfEnergy(), ZeroSelfEnergy()]
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        ins.calculate_realspace_dos(tp, 0j)


# ----------------------------------------------------------------------------- wave functions

@pytest.mark.parametrize("phase", [0.0, 0.7], ids=["real", "complex"])
def test_wave_functions_carry_the_grid_norm(phase):
    """∫|psi|² dV over the grid (Angstrom³) = c^H S_grid c, S_grid the basis functions'
    overlap on the grid; a zero column gives a zero grid."""
    tp, ins = analysis(gold_chain() if not phase else separated_chain(phase=phase))
    nb = tp.nbmol
    rng = np.random.default_rng(7)
    c = rng.normal(size=(nb, 3))
    if phase:
        c = c + 1j * rng.normal(size=(nb, 3))
    c[:, 1] = 0.0
    psi = ins.calculate_realspace_wave_functions(tp, c, 0)
    assert psi.shape == (3,) + tuple(tp.gd.N_c)
    assert psi.dtype == np.dtype(tp.wfs.dtype)
    s_grid = tp.wfs.basis_functions.overlap()
    norms = (np.abs(psi) ** 2).reshape(3, -1).sum(axis=1) * tp.gd.dv * Bohr ** 3
    np.testing.assert_allclose(norms, np.einsum("mi,mn,ni->i", c.conj(), s_grid, c).real, rtol=1e-10)
    assert not psi[1].any()


def test_real_wave_functions_take_the_real_part_of_a_copy():
    tp, ins = analysis(gold_chain())
    rng = np.random.default_rng(3)
    c = rng.normal(size=(tp.nbmol, 2)) + 1j * rng.normal(size=(tp.nbmol, 2))
    before = c.copy()
    psi = ins.calculate_realspace_wave_functions(tp, c, 0)
    np.testing.assert_array_equal(c, before)
    assert psi.dtype == np.float64
    np.testing.assert_array_equal(psi, ins.calculate_realspace_wave_functions(tp, c.real.copy(), 0))


def test_complex_wave_functions_of_real_coefficients_are_complex():
    tp, ins = analysis(separated_chain(phase=0.7))
    psi = ins.calculate_realspace_wave_functions(tp, np.eye(tp.nbmol)[:, :1], 0)
    assert psi.shape == (1,) + tuple(tp.gd.N_c) and psi.dtype == np.complex128
    # one basis function: a normalised Gaussian
    assert (np.abs(psi) ** 2).sum() * tp.gd.dv * Bohr ** 3 == pytest.approx(1.0, rel=1e-8)


@pytest.mark.parametrize("c", [np.zeros((4, 0)), np.zeros((4, 1, 1)), np.zeros(4)], ids=["empty", "3-D", "1-D"])
def test_wave_functions_of_no_columns_or_wrong_rank_make_no_grid(c, monkeypatch):
    tp, ins = analysis(separated_chain())

    def refuse(*args, **kw):
        raise AssertionError("no grid may be made or collected")

    monkeypatch.setattr(tp.gd, "zeros", refuse)
    monkeypatch.setattr(tp.gd, "collect", refuse)
    if c.ndim == 2:
        out = ins.calculate_realspace_wave_functions(tp, c, 0)
        assert isinstance(out, np.ndarray) and out.size == 0
    else:
        with pytest.raises(ValueError, match="2-D"):
            ins.calculate_realspace_wave_functions(tp, c, 0)


@pytest.mark.parametrize("method, args", [
    ("calculate_realspace_dos", (0.1j,) * 1),
    ("calculate_realspace_wave_functions", (np.zeros((4, 1)),)),
    ("calculate_isolate_molecular_levels", ()),
    ("calculate_project_transmission", (0, 0, 0.1)),
])
def test_wrong_argument_counts_raise_type_error(method, args):
    tp, ins = analysis(separated_chain())
    with pytest.raises(TypeError):
        getattr(ins, method)(tp, *args, 0, 0)
    if args:
        with pytest.raises(TypeError):
            getattr(ins, method)(tp)
    else:
        with pytest.raises(TypeError):
            getattr(ins, method)()


# ----------------------------------------------------------------------------- under mpiexec

MPI_RUN = """
import json, sys
sys.path.insert(0, HERE)
import numpy as np
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Inspector
from test_inspector_realspace import separated_chain, gold_chain

out = {}
z = 0.4 + 1e-3j
for kpt_parallel in (1, 2):
    tp = Transport(separated_chain(spin_shift=[0.0, 0.3], k_shift=[0.0, -0.2]), txt=None,
                   kpt_parallel=kpt_parallel)
    ins = Transport_Inspector(tp)
    grid = ins.calculate_realspace_dos(tp, z)
    np.save(f"dos_{kpt_parallel}_{world.rank}.npy", grid)
    if kpt_parallel == 2:
        # rank 1 holds no k-point object now: it still takes part in the sum and the collection
        if world.rank == 1:
            tp.extended_calc.wfs.kpt_u = []
        np.save(f"dos_empty_{world.rank}.npy", ins.calculate_realspace_dos(tp, z))
    out[kpt_parallel] = [tp.kpt_comm.size, tp.domain_comm.size, tp.my_nspins]
tp = Transport(gold_chain(), txt=None)
ins = Transport_Inspector(tp)
c = np.random.default_rng(5).normal(size=(tp.nbmol, 2))
psi = ins.calculate_realspace_wave_functions(tp, c, 0)
if world.rank == 0:
    np.save("psi.npy", psi)
else:
    assert psi is None
if world.rank == 0:
    print("RESULT", json.dumps(out))
"""


@pytest.mark.mpi
def test_realspace_grids_under_mpiexec_equal_the_serial_ones(tmp_path):
    out = run_mpi(f"HERE = {str(HERE)!r}\n" + MPI_RUN, nprocs=2, cwd=tmp_path)
    layouts = json.loads(out.split("RESULT", 1)[1].strip().splitlines()[0])
    assert layouts == {"1": [1, 2, 2], "2": [2, 1, 1]}  # 1 x 2 (grid split), 2 x 1 (spins split)
    z = 0.4 + 1e-3j
    tp, ins = analysis(separated_chain(spin_shift=[0.0, 0.3], k_shift=[0.0, -0.2]))
    serial = ins.calculate_realspace_dos(tp, z)
    for kpt_parallel in (1, 2):
        for rank in (0, 1):
            np.testing.assert_allclose(np.load(tmp_path / f"dos_{kpt_parallel}_{rank}.npy"), serial,
                                       rtol=1e-10, atol=1e-14 * np.abs(serial).max())
    # rank 0 held spin 0 with both k-points; rank 1 nothing
    only_spin0 = serial.copy()
    only_spin0[1] = 0.0
    for rank in (0, 1):
        np.testing.assert_allclose(np.load(tmp_path / f"dos_empty_{rank}.npy"), only_spin0,
                                   rtol=1e-10, atol=1e-14 * np.abs(serial).max())
    del tp, ins  # one calculator's analysis object at a time in the directory
    tp, ins = analysis(gold_chain())
    c = np.random.default_rng(5).normal(size=(tp.nbmol, 2))
    np.testing.assert_allclose(np.load(tmp_path / "psi.npy"), ins.calculate_realspace_wave_functions(tp, c, 0),
                               rtol=1e-12, atol=1e-14)
