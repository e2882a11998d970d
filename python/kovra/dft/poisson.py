"""Stand-in for the DFT layer's Poisson solver: a direct periodic solve on a real-space grid.

Hartree atomic units, electrons counted positive: the Hartree potential phi of a
charge density rho solves

    lap phi = -4 pi rho

where lap is the finite-difference Laplacian of the grid (central differences of
order 2 nn along each axis of an orthorhombic, periodic cell). The solver inverts that
very matrix by FFT: its Fourier symbol is

    L(theta) = sum_c (c_0 + 2 sum_{k=1..nn} c_k cos(k theta_c)) / h_c^2,

theta_c = 2 pi m_c / N_c, so applying the operator to the solution gives back rho to
round-off. The symbol vanishes only at theta = 0: the mean of rho is compensated by a
uniform background (the G = 0 term is dropped) and phi is returned with zero mean.
"""
import numbers
from math import factorial, pi

import numpy as np
import scipy.fft

from kovra.mpi import raise_if_any

__all__ = ["PoissonSolver", "FDOperator", "laplace_coefficients"]

def laplace_coefficients(nn):
    """Central-difference weights c_0 ... c_nn of the second derivative, order 2 nn.

    f''(x) ~ (c_0 f(x) + sum_k c_k (f(x + k h) + f(x - k h))) / h^2.
    """
    c = [2.0 * (-1) ** (k + 1) * factorial(nn) ** 2 / (k * k * factorial(nn - k) * factorial(nn + k))
         for k in range(1, nn + 1)]
    return np.array([-2.0 * sum(c)] + c)


def _check_nn(nn):
    if not isinstance(nn, numbers.Integral) or isinstance(nn, bool) or nn < 1:
        raise ValueError(f"PoissonSolver: nn must be an integer of at least 1 (the stencil's reach), got {nn!r}")
    return int(nn)


def _check_grid(gd):
    if not gd.orthogonal:
        raise ValueError("PoissonSolver: the finite-difference Laplacian needs an orthorhombic cell")
    if not np.all(gd.pbc_c):
        raise ValueError("PoissonSolver: the direct solve needs a cell periodic along all three axes")


class FDOperator:
    """scale times the finite-difference Laplacian of order 2 nn on a periodic grid.

    `apply(a, b)` writes scale * lap(a) into b; a and b are this process's domain parts
    (collective over the grid's communicator: the stencil is applied on the whole grid
    on rank 0 and the parts handed back).
    """

    def __init__(self, gd, scale, nn):
        _check_grid(gd)
        self.gd = gd
        self.scale = float(scale)
        self.nn = _check_nn(nn)
        self.coefs = laplace_coefficients(self.nn)

    def _apply_whole(self, a):
        h_c = np.diag(self.gd.h_cv)
        out = (self.coefs[0] * np.sum(1.0 / h_c ** 2)) * a
        for axis, h in zip((-3, -2, -1), h_c):
            for k in range(1, self.nn + 1):
                out += (self.coefs[k] / h ** 2) * (np.roll(a, k, axis) + np.roll(a, -k, axis))
        out *= self.scale
        return out

    def apply(self, a, b):
        """b = scale * lap(a) on this process's domain (in place, collective)."""
        error = None
        if not isinstance(b, np.ndarray) or b.shape != np.shape(a) or not b.flags.writeable:
            error = ValueError(f"FDOperator.apply: output of shape {np.shape(b)} for input of shape "
                               f"{np.shape(a)}; expected a writeable array of the input's shape")
        raise_if_any(error, self.gd.comm)
        whole = self.gd.collect(np.asarray(a))
        result, error = None, None
        try:  # on the master: the others learn of a failure before they wait for its pieces
            result = None if whole is None else self._apply_whole(whole)
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        raise_if_any(error, self.gd.comm, "FDOperator.apply")
        self.gd.distribute(result, b)

    def symbol_axes(self, shape):
        """The operator's eigenvalues on the plane waves of a real FFT of `shape` (whole
        grid) as the sum of one term per axis: three 1-D arrays, the last over the real
        transform's N // 2 + 1 frequencies."""
        h_c = np.diag(self.gd.h_cv)
        axes = []
        for c, (N, h) in enumerate(zip(shape, h_c)):
            m = np.arange(N // 2 + 1) if c == 2 else np.arange(N)
            theta = 2 * pi * m / N
            l = self.coefs[0] + 2 * sum(self.coefs[k] * np.cos(k * theta) for k in range(1, self.nn + 1))
            axes.append(self.scale * l / h ** 2)
        return axes

    def symbol(self, shape):
        """The operator's eigenvalues on the plane waves of a real FFT of `shape` (whole grid)."""
        axes = self.symbol_axes(shape)
        total = np.empty((len(axes[0]), len(axes[1]), len(axes[2])))
        return np.add(axes[0][:, None, None] + axes[1][None, :, None], axes[2][None, None, :], out=total)


class PoissonSolver:
    """Periodic Poisson solver: direct FFT inversion of the finite-difference Laplacian.

    Parameters
    ----------
    nn : int >= 1
        Reach of the stencil: central differences of order 2 nn (nn = 1: 3 points per axis).
    relax : str
        Held as given. The direct periodic solve needs no relaxation scheme; the keyword
        is kept so that calculators configured for an iterative solver take this one.

    After `set_grid_descriptor(gd)`, ``operators[0]`` is the operator with which the
    potential is computed, normalised as minus 1/(4 pi) times the Laplacian:
    ``operators[0].apply(phi, rho)`` gives the charge density rho (electrons positive,
    zero mean) of which phi is the Hartree potential.
    """

    def __init__(self, nn=3, relax="J"):
        self.nn = _check_nn(nn)
        self.relax = relax
        self.gd = None
        self.operators = []
        self._symbol = None

    def __repr__(self):
        return f"PoissonSolver(nn={self.nn}, relax={self.relax!r})"

    def set_grid_descriptor(self, gd):
        """Work on the grid `gd` (orthorhombic, periodic); builds ``operators``."""
        _check_grid(gd)
        self.gd = gd
        self.operators = [FDOperator(gd, -1.0 / (4 * pi), self.nn)]
        self._symbol = None

    def initialize(self):
        """Tabulate the operator's Fourier symbol, one term per axis (rank 0 holds it)."""
        if self.gd is None:
            raise RuntimeError("PoissonSolver.initialize: no grid descriptor set (call set_grid_descriptor)")
        if self.gd.comm.rank == 0:
            self._symbol = self.operators[0].symbol_axes(tuple(self.gd.N_c))
        else:
            self._symbol = False

    def solve(self, phi, rho, progress=None):
        """Write the Hartree potential of `rho` into `phi` (domain parts; collective).

        The mean of rho is compensated by a uniform background and phi has zero mean.
        Returns the number of iterations, which is 1 for the direct solve. `progress`,
        when given, has its ``advance(0)`` called between the parts of the solve (each a
        pass over part of the grid), so that a long solve can say that it runs.
        """
        if self._symbol is None:
            self.initialize()
        n_c = tuple(self.gd.n_c)
        error = None
        if not isinstance(phi, np.ndarray) or phi.shape != n_c or phi.dtype != float:
            error = ValueError(f"PoissonSolver.solve: phi must be a float64 array of this domain's shape {n_c}")
        elif np.shape(rho) != n_c or np.iscomplexobj(rho):
            error = ValueError(f"PoissonSolver.solve: rho must be a real array of this domain's shape {n_c}, "
                               f"got shape {np.shape(rho)}")
        raise_if_any(error, self.gd.comm)
        rho = np.asarray(rho, dtype=float)
        tick = progress.advance if progress is not None else (lambda n=1: None)
        if self.gd.comm.size == 1:
            # the whole grid is here: the potential goes straight into phi
            self._solve_whole(rho, phi, tick)
            return 1
        # rank 0 solves on the whole grid in place: one grid of the whole size there
        whole = self.gd.collect(rho)
        error = None
        try:  # on the master: the others learn of a failure before they wait for its pieces
            if whole is not None:
                self._solve_whole(whole, whole, tick)
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        raise_if_any(error, self.gd.comm, "PoissonSolver.solve")
        self.gd.distribute(whole, phi)
        return 1

    def _solve_whole(self, rho, out, tick):
        """out = the potential of the whole-grid rho (`out` may be rho itself: each plane
        is transformed before it is written). operators[0] = -lap/(4 pi), so
        phi = rho / symbol mode by mode.

        No array of the grid's size is made: the real transform along the last axis goes
        plane by plane (first axis) into `out` itself, packed as N real numbers per line
        (Re q_0, Re q_1, Im q_1, Re q_2, ..., and Re q_{N/2} last for even N: the real
        transform of a real line has no more); then the other two transforms and the
        division, slab by slab of the last axis's frequencies (a slab stays in cache),
        and the inverse transform plane by plane from the packed lines.
        """
        nx, ny, nz = rho.shape
        nq = nz // 2 + 1
        sx, sy, sz = self._symbol
        plane = sx[:, None, None] + sy[None, :, None]
        for i in range(nx):
            _pack(np.fft.rfft(rho[i], axis=-1), out[i], 0, nq, nz)
            tick(0)
        for k0 in range(0, nq, 64):
            k1 = min(nq, k0 + 64)
            slab = np.empty((nx, ny, k1 - k0), complex)
            _unpack(out, slab, k0, k1, nz)
            slab = scipy.fft.fft2(slab, axes=(0, 1), overwrite_x=True)
            symbol = plane + sz[None, None, k0:k1]
            if k0 == 0:
                symbol[0, 0, 0] = np.inf  # the G = 0 term is dropped
            slab /= symbol
            _pack(scipy.fft.ifft2(slab, axes=(0, 1), overwrite_x=True), out, k0, k1, nz)
            tick(0)
        q = np.empty((ny, nq), complex)
        for i in range(nx):
            _unpack(out[i], q, 0, nq, nz)
            out[i] = np.fft.irfft(q, n=nz, axis=-1)
            tick(0)


def _pairs(k0, k1, nz):
    """Of the frequencies k0 .. k1 - 1 of a real transform of length nz: the slices of
    those after 0 in a slab (first .. k1 - k0), of their real parts in a packed line,
    and of those with an imaginary part (all but 0 and, for even nz, nz / 2) in the slab
    and in the line."""
    first = max(k0, 1)
    last_im = min(k1, (nz - 1) // 2 + 1)
    return (slice(first - k0, k1 - k0), slice(2 * first - 1, 2 * k1 - 1, 2),
            slice(first - k0, max(last_im, first) - k0), slice(2 * first, 2 * max(last_im, first), 2))


def _pack(q, line, k0, k1, nz):
    """Frequencies k0 .. k1 - 1 (q's last axis) into the packed lines `line` (last axis
    nz: Re q_0, Re q_1, Im q_1, ..., Re q_{nz/2} for even nz)."""
    slab_re, line_re, slab_im, line_im = _pairs(k0, k1, nz)
    if k0 == 0:
        line[..., 0] = q[..., 0].real
    line[..., line_re] = q[..., slab_re].real
    line[..., line_im] = q[..., slab_im].imag


def _unpack(line, q, k0, k1, nz):
    """The complex frequencies k0 .. k1 - 1 of packed lines into q (last axis k1 - k0)."""
    slab_re, line_re, slab_im, line_im = _pairs(k0, k1, nz)
    q.imag = 0.0
    if k0 == 0:
        q.real[..., 0] = line[..., 0]
    q.real[..., slab_re] = line[..., line_re]
    q.imag[..., slab_im] = line[..., line_im]
