"""Stand-in for the DFT layer's localised basis on a real-space grid: a toy Gaussian basis.

This is not an atomic-orbital basis of any real calculation. Each orbital is a
normalised Gaussian on its atom,

    s:  phi(r) = (2 / (pi w^2))^(3/4) exp(-|r - R|^2 / w^2)
    p:  phi(r) = (2 / (pi w^2))^(3/4) (2 / w) (r - R)_c exp(-|r - R|^2 / w^2),

with one width w per species; an atom's p orbitals are x, y, z in the order they come
(its k-th l = 1 orbital points along axis k mod 3). Transport models put such a basis
on their grids wherever a basis function has to become a grid quantity: densities,
wave functions, real-space densities of states. The matrices of a model stay its
tight-binding ones, so the overlap of the Gaussians on the grid (`overlap()`, called
S_grid) is not the model's overlap matrix.

Along periodic axes a function is its nearest image (`wrap_c`); a model cell leaves
room enough that the images do not overlap, so no Bloch phase enters and the k-point
index handed to the methods is not used. Each function is cut where it falls below
1e-16 of its peak. Grids must be orthorhombic; lengths are in Bohr.
"""
import numbers

import numpy as np
from ase.data import atomic_numbers, covalent_radii

from kovra.units import Bohr

__all__ = ["GaussianBasisFunctions", "Setup", "Setups", "KPoint", "KPointDescriptor",
           "LCAOWaveFunctions", "basis_width"]

# exp(-(r/w)^2) < 1e-16 beyond this many widths.
_CUTOFF = np.sqrt(np.log(1e16))


def basis_width(symbol):
    """Width w (Bohr) of the toy Gaussians of a species: half its covalent radius, at least 1 Bohr."""
    if symbol not in atomic_numbers:
        raise ValueError(f"basis_width: unknown chemical symbol {symbol!r}")
    return max(0.5 * covalent_radii[atomic_numbers[symbol]] / Bohr, 1.0)


class GaussianBasisFunctions:
    """The toy Gaussian basis on one grid.

    Parameters
    ----------
    gd : GridDescriptor (orthorhombic)
    pos_av : (natoms, 3) array
        Atom positions (Bohr) in the grid's frame.
    atom_M, l_M : (nM,) int arrays
        Owner atom and angular momentum (0 or 1) of each orbital.
    width_a : (natoms,) array
        Gaussian width of each atom (Bohr).
    wrap_c : three bools, optional
        Axes along which a function is taken as its nearest periodic image (default:
        the grid's periodic axes). A grid that stands for part of an infinite system,
        such as the transport axis of a device, does not wrap.
    """

    def __init__(self, gd, pos_av, atom_M, l_M, width_a, wrap_c=None):
        if not gd.orthogonal:
            raise ValueError("GaussianBasisFunctions: the grid's cell must be orthorhombic")
        pos_av = np.asarray(pos_av, dtype=float).reshape(-1, 3)
        atom_M = np.asarray(atom_M, dtype=int).reshape(-1)
        l_M = np.asarray(l_M, dtype=int).reshape(-1)
        width_a = np.asarray(width_a, dtype=float).reshape(-1)
        if len(l_M) != len(atom_M):
            raise ValueError(f"GaussianBasisFunctions: {len(atom_M)} owner atoms for {len(l_M)} orbitals")
        if len(width_a) != len(pos_av):
            raise ValueError(f"GaussianBasisFunctions: {len(width_a)} widths for {len(pos_av)} atoms")
        if np.any((atom_M < 0) | (atom_M >= len(pos_av))):
            raise ValueError("GaussianBasisFunctions: an orbital's owner atom is not among the atoms")
        if np.any((l_M < 0) | (l_M > 1)):
            raise ValueError(f"GaussianBasisFunctions: only s and p orbitals (l = 0, 1), got l = {sorted(set(l_M))}")
        if not np.all(np.isfinite(pos_av)) or not np.all(width_a > 0):
            raise ValueError("GaussianBasisFunctions: positions must be finite and widths positive")
        self.gd = gd
        self.pos_av = pos_av
        self.atom_M = atom_M
        self.l_M = l_M
        self.width_a = width_a
        self.wrap_c = gd.pbc_c.copy() if wrap_c is None else np.array(wrap_c, dtype=bool).reshape(3)
        self.Mmax = len(l_M)
        # Axis of each p orbital: the k-th l = 1 orbital of an atom points along k mod 3.
        axis_M = np.full(self.Mmax, -1)
        for a in np.unique(atom_M):
            p = np.nonzero((atom_M == a) & (l_M == 1))[0]
            axis_M[p] = np.arange(len(p)) % 3
        self.axis_M = axis_M
        self._tabulate()

    def _tabulate(self):
        """1-D factors of every orbital along every local axis, and their support."""
        gd = self.gd
        lengths = np.diag(gd.cell_cv)
        n_c = gd.n_c
        self.f_cMx = []
        lo = np.zeros((self.Mmax, 3), int)
        hi = np.zeros((self.Mmax, 3), int)
        w_M = self.width_a[self.atom_M]
        for c in range(3):
            x = gd.coords(c)
            d = x[None, :] - self.pos_av[self.atom_M, c][:, None]
            if self.wrap_c[c]:
                d -= lengths[c] * np.round(d / lengths[c])
            inside = np.abs(d) <= _CUTOFF * w_M[:, None]
            f = np.where(inside, np.exp(-(d / w_M[:, None]) ** 2), 0.0)
            f *= (2.0 / (np.pi * w_M[:, None] ** 2)) ** 0.25
            p = self.axis_M == c
            f[p] *= 2.0 * d[p] / w_M[p, None]
            self.f_cMx.append(f)
            any_ = inside.any(axis=1)
            lo[:, c] = np.where(any_, inside.argmax(axis=1), 0)
            hi[:, c] = np.where(any_, n_c[c] - inside[:, ::-1].argmax(axis=1), 0)
        self._lo, self._hi = lo, hi
        self._local_M = np.nonzero(np.all(hi > lo, axis=1))[0]

    def _box(self, lo, hi):
        return tuple(slice(a, b) for a, b in zip(lo, hi))

    def _product(self, M, box):
        fx, fy, fz = (self.f_cMx[c][M, box[c]] for c in range(3))
        return fx[:, None, None] * fy[None, :, None] * fz[None, None, :]

    def _grid_view(self, a, what):
        """`a` as (leading..., n0, n1, n2), sharing its memory (flat point axes allowed)."""
        n_c = tuple(self.gd.n_c)
        if not isinstance(a, np.ndarray):
            raise TypeError(f"{what}: expected a numpy array, got {type(a).__name__}")
        if a.shape[-3:] == n_c and a.ndim >= 3:
            return a
        if a.ndim >= 1 and a.shape[-1] == int(np.prod(n_c)):
            view = a.reshape(a.shape[:-1] + n_c)
            if np.shares_memory(view, a):
                return view
        raise ValueError(f"{what}: array of shape {a.shape} is not a writeable grid of this domain {n_c}")

    def lcao_to_grid(self, C_xM, psi_xG, q=-1):
        """Add sum_M C_xM[..., M] phi_M to psi_xG, in place.

        psi_xG holds this domain's points, as (..., n0, n1, n2) or flattened as
        (..., n0 n1 n2); its leading axes are those of C_xM without the last.
        """
        psi = self._grid_view(psi_xG, "lcao_to_grid")
        C = np.asarray(C_xM)
        if C.shape[-1:] != (self.Mmax,) or C.shape[:-1] != psi.shape[:-3]:
            raise ValueError(f"lcao_to_grid: coefficients of shape {C.shape} for {self.Mmax} orbitals and "
                             f"grids of shape {psi_xG.shape}")
        if np.iscomplexobj(C) and not np.iscomplexobj(psi):
            raise TypeError("lcao_to_grid: complex coefficients need a complex grid")
        for M in self._local_M:
            c = C[..., M]
            if not np.any(c):
                continue
            box = self._box(self._lo[M], self._hi[M])
            psi[(Ellipsis,) + box] += c[..., None, None, None] * self._product(M, box)

    def construct_density(self, rho_MM, nt_G, q=-1):
        """Add sum_{mu nu} rho_MM[mu, nu] phi_mu phi_nu to nt_G (this domain), in place.

        Into a real grid the real part is added: for a Hermitian rho_MM that is the
        whole density, since the functions are real.
        """
        nt = self._grid_view(nt_G, "construct_density")
        if nt.ndim != 3:
            raise ValueError(f"construct_density: expected one grid, got shape {nt_G.shape}")
        rho = np.asarray(rho_MM)
        if rho.shape != (self.Mmax, self.Mmax):
            raise ValueError(f"construct_density: matrix of shape {rho.shape} for {self.Mmax} orbitals")
        if np.iscomplexobj(rho) and not np.iscomplexobj(nt):
            rho = rho.real
        # phi_mu phi_nu is symmetric in the pair: one product per pair, weighted by both entries.
        weight = np.triu(rho + rho.T, 1) + np.diag(np.diag(rho))
        local = self._local_M
        lo = np.maximum(self._lo[local][:, None], self._lo[local][None, :])
        hi = np.minimum(self._hi[local][:, None], self._hi[local][None, :])
        touching = np.all(hi > lo, axis=2) & (weight[np.ix_(local, local)] != 0)
        for i, j in zip(*np.nonzero(np.triu(touching))):
            mu, nu = local[i], local[j]
            box = self._box(lo[i, j], hi[i, j])
            nt[box] += weight[mu, nu] * (self._product(mu, box) * self._product(nu, box))

    def overlap(self):
        """S_grid[mu, nu] = sum over the grid of phi_mu phi_nu dV (collective over the domains)."""
        S = self.gd.dv * np.prod([f @ f.T for f in self.f_cMx], axis=0)
        S = np.ascontiguousarray(S)
        self.gd.comm.sum(S)
        return S


class Setup:
    """What the transport layer reads of one atom's set-up in a model: its symbol,
    number of orbitals ``nao``, valence electrons ``Nv`` and Gaussian ``width`` (Bohr)."""

    def __init__(self, symbol, nao, Nv, width=None):
        self.symbol = symbol
        self.nao = int(nao)
        self.Nv = Nv
        self.width = basis_width(symbol) if width is None else float(width)

    def __repr__(self):
        return f"Setup({self.symbol!r}, nao={self.nao}, Nv={self.Nv})"


class Setups(list):
    """The set-ups of a calculation's atoms, in atom order; ``nao`` is their orbital total."""

    @property
    def nao(self):
        return sum(setup.nao for setup in self)


class KPoint:
    """One (spin, k-point) pair of this process: spin ``s``, local k-point index ``q``
    (the index of the calculator's matrices), global index ``k`` and ``weight``."""

    def __init__(self, s, q, k, weight):
        self.s = s
        self.q = q
        self.k = k
        self.weight = weight

    def __repr__(self):
        return f"KPoint(s={self.s}, q={self.q}, k={self.k})"


class KPointDescriptor:
    """The k-points of a calculation and the communicator over which they are spread.

    ``bzk_kc`` (all k-points, fractional), ``ibzk_kc`` (the irreducible ones: the same,
    no symmetry is used), ``ibzk_qc`` (those of this process), ``weight_k``,
    ``nibzkpts``, ``comm``.
    """

    def __init__(self, bzk_kc, comm, my_k):
        self.bzk_kc = np.array(bzk_kc, dtype=float).reshape(-1, 3)
        self.ibzk_kc = self.bzk_kc.copy()
        self.ibzk_qc = self.ibzk_kc[np.asarray(my_k, dtype=int)]
        self.nibzkpts = len(self.ibzk_kc)
        self.weight_k = np.full(self.nibzkpts, 1.0 / self.nibzkpts)
        self.comm = comm


class LCAOWaveFunctions:
    """Wave functions of a model calculation in the toy basis: the grid ``gd``, the basis
    ``basis_functions`` on it, ``setups``, the k-point descriptor ``kd``, this process's
    (spin, k-point) pairs ``kpt_u``, ``nspins`` and ``dtype`` (float for real Gamma-point
    models, complex otherwise)."""

    def __init__(self, gd, basis_functions, setups, kd, kpt_u, nspins, dtype):
        self.gd = gd
        self.basis_functions = basis_functions
        self.setups = setups
        self.kd = kd
        self.kpt_u = kpt_u
        self.nspins = nspins
        self.dtype = dtype
