"""The toy Gaussian basis on a grid: its grid overlap against closed-form Gaussian
integrals, densities and wave functions integrating to the traces that S_grid predicts,
nearest-image wrapping, and the same grids when the domains are split over processes."""
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

from kovra.dft.grid_descriptor import GridDescriptor
from kovra.dft.lcao import GaussianBasisFunctions, basis_width
from models import gaussian_overlap
from mpirun import run_mpi

HERE = Path(__file__).resolve().parent


# Three atoms of a small molecule along z: an s atom, an s+p atom, an s atom off axis.
POS = np.array([[6.5, 6.5, 6.0], [6.5, 6.5, 8.6], [6.9, 6.1, 11.0]])
ATOM_M = [0, 1, 1, 1, 1, 2]
L_M = [0, 0, 1, 1, 1, 0]
WIDTH = [1.3, 1.6, 1.1]
AXIS_M = [-1, -1, 0, 1, 2, -1]


def molecule_basis(N=(52, 52, 68), comm=None, parsize=None):
    gd = GridDescriptor(N, (13.0, 13.0, 17.0), True, comm, parsize)
    return GaussianBasisFunctions(gd, POS, ATOM_M, L_M, WIDTH)


@pytest.fixture(scope="module")
def basis():
    return molecule_basis()


def test_grid_overlap_is_the_closed_form_and_positive_definite(basis):
    S = basis.overlap()
    n = len(L_M)
    exact = np.array([[gaussian_overlap(POS[ATOM_M[i]], POS[ATOM_M[j]], WIDTH[ATOM_M[i]], WIDTH[ATOM_M[j]],
                                        AXIS_M[i], AXIS_M[j]) for j in range(n)] for i in range(n)])
    assert np.allclose(np.diag(exact), 1.0)
    assert np.abs(S - exact).max() < 1e-8          # h = 0.25 Bohr against widths above 1 Bohr
    assert np.array_equal(S, S.T)
    assert np.linalg.eigvalsh(S).min() > 0.05
    # The orbitals really overlap: the p_z of atom 1 with the s orbitals on either side.
    assert abs(S[0, 4]) > 0.1 and abs(S[4, 5]) > 0.05


@pytest.mark.parametrize("kind", ["real", "complex into complex", "complex into real"])
def test_density_integrates_to_trace_with_grid_overlap(basis, kind):
    rng = np.random.default_rng(11)
    n = basis.Mmax
    M = rng.normal(size=(n, n))
    if kind != "real":
        M = M + 1j * rng.normal(size=(n, n))
    S = basis.overlap()
    nt = basis.gd.zeros(dtype=complex if kind == "complex into complex" else float)
    nt += 0.25                                         # construct_density adds to what is there
    basis.construct_density(M, nt, 0)
    integral = basis.gd.integrate(nt) - 0.25 * 13 * 13 * 17
    expected = np.trace(M @ S)
    assert integral == pytest.approx(expected.real if kind == "complex into real" else expected, abs=1e-10)


def test_density_of_one_orbital_is_its_square(basis):
    M = np.zeros((basis.Mmax, basis.Mmax))
    M[2, 2] = 1.0                                      # p_x of atom 1
    nt = basis.gd.zeros()
    basis.construct_density(M, nt)
    C = np.zeros((1, basis.Mmax))
    C[0, 2] = 1.0
    psi = basis.gd.zeros(1)
    basis.lcao_to_grid(C, psi)
    assert np.allclose(nt, psi[0] ** 2, atol=1e-14)
    # A p_x orbital is odd in x about its atom and vanishes on the plane through it.
    x = basis.gd.coords(0)
    i = np.argmin(abs(x - POS[1, 0]))
    assert np.abs(psi[0, i]).max() < 1e-14 and psi[0].max() == pytest.approx(-psi[0].min())


@pytest.mark.parametrize("dtype", [float, complex])
def test_wave_function_norms_follow_grid_overlap(basis, dtype):
    rng = np.random.default_rng(4)
    C = rng.normal(size=(3, basis.Mmax)).astype(dtype)
    if dtype is complex:
        C += 1j * rng.normal(size=C.shape)
    S = basis.overlap()
    # One grid per state, flattened to rows the way the real-space wave functions pass them.
    psi = basis.gd.zeros(3, dtype=dtype).reshape(3, -1)
    basis.lcao_to_grid(C, psi, 0)
    norms = basis.gd.integrate(np.abs(psi.reshape((3,) + tuple(basis.gd.n_c))) ** 2)
    assert np.allclose(norms, np.einsum("nm,mk,nk->n", C.conj(), S, C).real, atol=1e-10)


def test_wrapping_keeps_a_boundary_orbital_whole():
    gd = GridDescriptor((24, 24, 24), (8.0, 8.0, 8.0))
    pos = [[4.0, 4.0, 0.2]]                            # on the periodic face z = 0
    wrapped = GaussianBasisFunctions(gd, pos, [0], [0], [1.2])
    cut = GaussianBasisFunctions(gd, pos, [0], [0], [1.2], wrap_c=(True, True, False))
    assert wrapped.overlap()[0, 0] == pytest.approx(1.0, abs=1e-6)
    assert 0.5 < cut.overlap()[0, 0] < 0.8             # the part beyond z = 0 is not on the grid


def functions_on_the_grid(basis, cutoff=np.sqrt(np.log(1e16))):
    """Every orbital of `basis` at every point of its (one-domain) grid, straight from its
    formula: one Gaussian factor per axis, the nearest image on wrapped axes, nothing
    beyond `cutoff` widths."""
    gd = basis.gd
    phi = np.ones((basis.Mmax,) + tuple(gd.N_c))
    for M in range(basis.Mmax):
        a = basis.atom_M[M]
        w = basis.width_a[a]
        for c in range(3):
            d = gd.coords(c) - basis.pos_av[a, c]
            if basis.wrap_c[c]:
                L = gd.cell_cv[c, c]
                d -= L * np.round(d / L)
            f = np.where(np.abs(d) <= cutoff * w, (2 / (np.pi * w ** 2)) ** 0.25 * np.exp(-(d / w) ** 2), 0.0)
            if basis.axis_M[M] == c:
                f *= 2 * d / w
            shape = [1, 1, 1]
            shape[c] = -1
            phi[M] *= f.reshape(shape)
    return phi


def test_density_and_wave_functions_are_the_orbitals_formula():
    # Atoms sharing x and y (their factors along x and y coincide), one whose tails wrap
    # across the cell's end along z and x, one wider than half the cell across.
    gd = GridDescriptor((20, 18, 44), (5.0, 4.5, 11.0))
    pos = [[2.5, 2.2, 1.0], [2.5, 2.2, 3.5], [0.4, 2.2, 10.6], [2.5, 2.2, 6.0], [2.0, 1.0, 8.0]]
    basis = GaussianBasisFunctions(gd, pos, [0, 1, 1, 1, 1, 2, 3, 4], [0, 0, 1, 1, 1, 0, 0, 1],
                                   [1.1, 1.3, 1.0, 1.2, 1.8], wrap_c=(True, True, True))
    phi = functions_on_the_grid(basis)
    rng = np.random.default_rng(3)
    n = basis.Mmax
    rho = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    rho[0, 6] = rho[6, 0] = 0.0                      # pairs without weight are left out
    nt = gd.zeros(dtype=complex)
    basis.construct_density(rho, nt)
    assert np.abs(nt - np.einsum("mn,mxyz,nxyz->xyz", rho, phi, phi)).max() < 1e-12
    C = rng.normal(size=(2, 3, n))
    psi = gd.zeros((2, 3))
    basis.lcao_to_grid(C, psi)
    assert np.abs(psi - np.einsum("abm,mxyz->abxyz", C, phi)).max() < 1e-12
    S = basis.overlap()
    assert np.abs(S - gd.dv * np.einsum("mxyz,nxyz->mn", phi, phi)).max() < 1e-12


def test_a_chain_along_z_is_filled_as_the_orbitals_formula():
    # 70 atoms on one line along z (one class of x and y factors for every pair), two
    # of them with p orbitals, the chain's ends wrapping across the cell's end
    gd = GridDescriptor((14, 12, 180), (4.0, 3.6, 72.0))
    natoms = 70
    pos = np.column_stack([np.full(natoms, 2.0), np.full(natoms, 1.8), 0.3 + np.arange(natoms) * 1.02])
    atom_M = list(range(natoms)) + [5, 5, 5, 40]
    l_M = [0] * natoms + [1, 1, 1, 1]
    basis = GaussianBasisFunctions(gd, pos, atom_M, l_M, [1.1] * natoms)
    phi = functions_on_the_grid(basis)
    rng = np.random.default_rng(5)
    n = basis.Mmax
    rho = rng.normal(size=(n, n))
    nt = gd.zeros()
    basis.construct_density(rho, nt)
    assert np.abs(nt - np.einsum("mn,mxyz,nxyz->xyz", rho, phi, phi)).max() < 1e-12
    C = rng.normal(size=(2, n)) + 1j * rng.normal(size=(2, n))
    psi = gd.zeros(2, dtype=complex)
    basis.lcao_to_grid(C, psi)
    assert np.abs(psi - np.einsum("am,mxyz->axyz", C, phi)).max() < 1e-12


@pytest.mark.parametrize("form", ["dense", "sparse", "sparse with duplicates"])
@pytest.mark.parametrize("terms", [5, 1 << 19])
def test_a_banded_density_matrix_in_parts_is_the_orbitals_formula(monkeypatch, form, terms):
    # a chain's density matrix on its neighbours only (as a long device's is held), complex
    # into a real grid; `terms` per part of the expansion: many parts of rows and of pairs
    # against one
    monkeypatch.setattr(GaussianBasisFunctions, "_TERMS", terms)
    gd = GridDescriptor((12, 12, 120), (3.6, 3.6, 40.0))
    natoms = 36
    pos = np.column_stack([np.full(natoms, 1.8), np.full(natoms, 1.8), 0.5 + np.arange(natoms) * 1.1])
    atom_M = list(range(natoms)) + [7, 7, 7]
    basis = GaussianBasisFunctions(gd, pos, atom_M, [0] * natoms + [1, 1, 1], [1.0] * natoms)
    phi = functions_on_the_grid(basis)
    n = basis.Mmax
    rng = np.random.default_rng(9)
    rho = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    near = np.abs(np.subtract.outer(np.array(atom_M), np.array(atom_M))) <= 2
    rho = np.where(near, rho, 0.0)
    rho[3, 4] = -rho[4, 3]                           # a pair whose weights cancel
    if form == "dense":
        given = rho
    else:
        r, c = np.nonzero(rho)
        v = rho[r, c]
        if form == "sparse with duplicates":
            r, c, v = np.concatenate([r, r]), np.concatenate([c, c]), np.concatenate([0.25 * v, 0.75 * v])
        given = sp.coo_array((v, (r, c)), shape=(n, n))
    nt = gd.zeros()
    basis.construct_density(given, nt)
    assert np.abs(nt - np.einsum("mn,mxyz,nxyz->xyz", rho.real, phi, phi)).max() < 1e-12


@pytest.mark.parametrize("args, match", [
    (dict(l_M=[0, 2]), "only s and p"),
    (dict(atom_M=[0, 3]), "owner atom"),
    (dict(width_a=[1.0, 0.0]), "widths positive"),
    (dict(width_a=[1.0]), "1 widths for 2 atoms"),
])
def test_bad_basis_input(args, match):
    gd = GridDescriptor((8, 8, 8), (4.0, 4.0, 4.0))
    kw = dict(pos_av=[[1, 1, 1], [2, 2, 2]], atom_M=[0, 1], l_M=[0, 0], width_a=[1.0, 1.0])
    kw.update(args)
    with pytest.raises(ValueError, match=match):
        GaussianBasisFunctions(gd, **kw)


def test_bad_grid_arguments(basis):
    with pytest.raises(ValueError, match="coefficients"):
        basis.lcao_to_grid(np.zeros((1, basis.Mmax + 1)), basis.gd.zeros(1))
    with pytest.raises(TypeError, match="complex"):
        basis.lcao_to_grid(np.ones((1, basis.Mmax), complex), basis.gd.zeros(1))
    with pytest.raises(ValueError, match="not a writeable grid"):
        basis.construct_density(np.eye(basis.Mmax), np.zeros((3, 3, 3)))
    with pytest.raises(ValueError, match="orthorhombic"):
        GaussianBasisFunctions(GridDescriptor((4, 4, 4), [[2, 0, 0], [1, 2, 0], [0, 0, 2]]),
                               [[0, 0, 0]], [0], [0], [1.0])


def test_species_widths():
    assert basis_width("Na") == pytest.approx(0.5 * 1.66 / 0.52917721, rel=1e-3)
    assert basis_width("H") == 1.0
    with pytest.raises(ValueError, match="Xx"):
        basis_width("Xx")


@pytest.mark.mpi
@pytest.mark.parametrize("parsize", [(1, 1, 2), (2, 1, 1)])
def test_split_domains_give_the_serial_grids(parsize):
    run_mpi(f"""
        import sys
        sys.path.insert(0, {str(HERE)!r})
        import numpy as np
        from kovra.mpi import world, serial_comm
        from test_lcao import molecule_basis
        rng = np.random.default_rng(9)
        M = rng.normal(size=(6, 6))
        C = rng.normal(size=(2, 6))
        out = []
        for comm, parsize in ((serial_comm, None), (world, {parsize})):
            bf = molecule_basis((26, 26, 34), comm, parsize)
            nt = bf.gd.zeros()
            bf.construct_density(M, nt)
            psi = bf.gd.zeros(2)
            bf.lcao_to_grid(C, psi)
            out.append((bf.overlap(), bf.gd.collect(nt, broadcast=True), bf.gd.collect(psi, broadcast=True)))
        for serial, split in zip(*out):
            assert np.allclose(serial, split, atol=1e-13)
    """, nprocs=2)


def test_tables_let_go_are_made_again_the_same():
    # the orbitals' tables released between uses (as the grid side does between steps)
    basis = molecule_basis()
    rng = np.random.default_rng(2)
    rho = rng.normal(size=(basis.Mmax, basis.Mmax))
    C = rng.normal(size=(2, basis.Mmax))
    first, psi_first = basis.gd.zeros(), basis.gd.zeros(2)
    basis.construct_density(rho, first)
    basis.lcao_to_grid(C, psi_first)
    basis.release_tables()
    assert "_seg_f" not in vars(basis) and "_piece_lo" not in vars(basis)
    again, psi_again = basis.gd.zeros(), basis.gd.zeros(2)
    basis.construct_density(rho, again)
    basis.lcao_to_grid(C, psi_again)
    assert np.array_equal(first, again) and np.array_equal(psi_first, psi_again)
    with pytest.raises(AttributeError):
        basis.no_such_table
