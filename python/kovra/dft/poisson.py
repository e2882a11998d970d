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

# NumPy's transforms write into a given array from NumPy 2.0 on.
_FFT_INTO = np.lib.NumpyVersion(np.__version__) >= "2.0.0"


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

    def symbol(self, shape):
        """The operator's eigenvalues on the plane waves of a real FFT of `shape` (whole grid)."""
        h_c = np.diag(self.gd.h_cv)
        axes = []
        for c, (N, h) in enumerate(zip(shape, h_c)):
            m = np.arange(N // 2 + 1) if c == 2 else np.arange(N)
            theta = 2 * pi * m / N
            l = self.coefs[0] + 2 * sum(self.coefs[k] * np.cos(k * theta) for k in range(1, self.nn + 1))
            axes.append(self.scale * l / h ** 2)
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
        self._inverse = None

    def __repr__(self):
        return f"PoissonSolver(nn={self.nn}, relax={self.relax!r})"

    def set_grid_descriptor(self, gd):
        """Work on the grid `gd` (orthorhombic, periodic); builds ``operators``."""
        _check_grid(gd)
        self.gd = gd
        self.operators = [FDOperator(gd, -1.0 / (4 * pi), self.nn)]
        self._inverse = None

    def initialize(self):
        """Tabulate the inverse of the operator's Fourier symbol (rank 0 holds it)."""
        if self.gd is None:
            raise RuntimeError("PoissonSolver.initialize: no grid descriptor set (call set_grid_descriptor)")
        if self.gd.comm.rank == 0:
            inverse = self.operators[0].symbol(tuple(self.gd.N_c))
            inverse[0, 0, 0] = np.inf  # the G = 0 term is dropped
            np.reciprocal(inverse, out=inverse)
            self._inverse = inverse
        else:
            self._inverse = False

    def solve(self, phi, rho):
        """Write the Hartree potential of `rho` into `phi` (domain parts; collective).

        The mean of rho is compensated by a uniform background and phi has zero mean.
        Returns the number of iterations, which is 1 for the direct solve.
        """
        if self._inverse is None:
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
        if self.gd.comm.size == 1:
            # the whole grid is here: the potential goes straight into phi
            self._solve_whole(rho, phi)
            return 1
        whole = self.gd.collect(rho)
        result, error = None, None
        try:  # on the master: the others learn of a failure before they wait for its pieces
            if whole is not None:
                result = np.empty(whole.shape)
                self._solve_whole(whole, result)
        except BaseException as exc:  # noqa: BLE001 - agreed below
            error = exc
        raise_if_any(error, self.gd.comm, "PoissonSolver.solve")
        self.gd.distribute(result, phi)
        return 1

    def _solve_whole(self, rho, out):
        """out = the potential of the whole-grid rho. operators[0] = -lap/(4 pi), so
        phi = rho / symbol mode by mode: the real transform along the last axis, then the
        other two and the division slab by slab of the last axis's frequencies (a slab
        stays in cache where the whole transform would stream the grid through memory
        twice more), and back."""
        shape = rho.shape[:2] + (rho.shape[2] // 2 + 1,)
        if not _FFT_INTO:
            q = scipy.fft.rfft(rho, axis=2)
        else:
            if getattr(self, "_work", None) is None or self._work.shape != shape:
                # kept from solve to solve: a fresh array of the grid's size costs its
                # page faults at every solve
                self._work = np.empty(shape, complex)
            q = self._work
            np.fft.rfft(rho, axis=2, out=q)
        n = q.shape[2]
        for k0 in range(0, n, 64):
            k1 = min(n, k0 + 64)
            slab = scipy.fft.fft2(q[:, :, k0:k1], axes=(0, 1))
            slab *= self._inverse[:, :, k0:k1]
            q[:, :, k0:k1] = scipy.fft.ifft2(slab, axes=(0, 1), overwrite_x=True)
        if _FFT_INTO:
            np.fft.irfft(q, n=rho.shape[2], axis=2, out=out)
        else:
            for i in range(rho.shape[0]):
                out[i] = scipy.fft.irfft(q[i], n=rho.shape[2], axis=1)
