"""The k-point grid of the many-body layer and its distribution over processes."""

import operator

import numpy as np

__all__ = ["Kobj"]


class Kobj:
    """A Gamma-centred grid of k-points, shared out over a communicator.

    Kobj(kpts, cell, comm)

    Parameters
    ----------
    kpts : sequence of 3 positive integers
        Grid points along the three reciprocal lattice vectors, e.g. ``[5, 4, 6]``.
    cell : array_like, shape (3, 3)
        The unit cell, one lattice vector per row. Kept as it is given (a zero cell is
        accepted); the grid itself is in fractional coordinates and does not use it.
    comm : communicator
        The processes over which the k-points are shared out (``kovra.mpi.world`` or
        one of its sub-communicators): anything with ``rank``, ``size`` and an in-place
        ``sum(array)``.

    Attributes
    ----------
    N_c : ndarray of int, shape (3,)
        The grid size, ``kpts`` as integers.
    nk : int
        Number of k-points, ``prod(N_c)``.
    k_points : ndarray of float, shape (nk, 3)
        Fractional coordinates (units of the reciprocal lattice vectors) of every grid
        point, indexed by the global k-index. Point ``(n0, n1, n2)`` has index
        ``(n0 * N_c[1] + n1) * N_c[2] + n2`` and coordinates ``n_c / N_c[c]``, where
        each integer ``n_c`` runs over ``-((N_c[c] - 1) // 2) ... N_c[c] // 2``, so that
        Gamma is on the grid and the points lie in the first zone. Each coordinate is
        one division of two integers, hence the correctly rounded fraction.
    cell : ndarray of float, shape (3, 3)
        The cell as given.
    kpts_comm : communicator
        The communicator the k-points are shared over (``comm``). Its ``sum(array)``
        adds an array element by element over the processes, in place.
    nq : int
        Number of k-points of this process (0 when there are more processes than
        k-points).
    my_qi : ndarray of int, shape (nq,)
        Global indices of this process's k-points, increasing. The processes hold
        consecutive ranges in rank order, the first ``nk % size`` one point more than
        the others, so every global index belongs to exactly one process.

    The Bloch phases of the many-body code are ``exp(-i k.R)`` without a factor 2 pi:
    with fractional ``k_points`` the lattice vectors R must then be given in units of
    the lattice vectors times 2 pi.
    """

    def __init__(self, kpts, cell, comm):
        N_c = np.asarray(kpts)
        if N_c.shape != (3,) or N_c.dtype.kind not in "iu":
            raise ValueError(f"Kobj: kpts must be three integer grid sizes, got {kpts!r}")
        N_c = N_c.astype(int)
        if np.any(N_c < 1):
            raise ValueError(f"Kobj: grid sizes must be positive, got {list(N_c)}")
        cell = np.array(cell, dtype=float)
        if cell.shape != (3, 3):
            raise ValueError(f"Kobj: cell must be a 3x3 array, got shape {cell.shape}")
        for attr in ("rank", "size", "sum"):
            if not hasattr(comm, attr):
                raise TypeError(f"Kobj: comm has no attribute {attr!r}; expected a communicator")

        self.N_c = N_c
        self.nk = int(np.prod(N_c))
        self.cell = cell
        self.kpts_comm = comm

        # Integer grid coordinates of every point in index order.
        self._n_kc = np.stack(np.meshgrid(*[np.arange(n) - (n - 1) // 2 for n in N_c],
                                          indexing="ij"), axis=-1).reshape(-1, 3)
        self.k_points = self._n_kc / N_c

        nk, size, rank = self.nk, comm.size, comm.rank
        base, extra = divmod(nk, size)
        start = rank * base + min(rank, extra)
        self.nq = base + (rank < extra)
        self.my_qi = np.arange(start, start + self.nq)

    def get_kq_ind(self, i, j, mode):
        """Index of the grid point k_i + k_j (mode "plus") or k_i - k_j ("minus").

        The point is reduced into the grid by whole reciprocal lattice vectors; the
        map is computed on the integer grid coordinates, so it is exact.
        """
        i, j = self._index(i, "i"), self._index(j, "j")
        if mode == "plus":
            n_c = self._n_kc[i] + self._n_kc[j]
        elif mode == "minus":
            n_c = self._n_kc[i] - self._n_kc[j]
        else:
            raise ValueError(f'get_kq_ind: mode must be "plus" or "minus", got {mode!r}')
        N_c = self.N_c
        # Back into the range -((N - 1) // 2) ... N // 2 of each direction.
        lo = (N_c - 1) // 2
        n_c = (n_c + lo) % N_c
        return int((n_c[0] * N_c[1] + n_c[1]) * N_c[2] + n_c[2])

    def _index(self, i, what):
        try:
            i = operator.index(i)
        except TypeError:
            raise TypeError(f"get_kq_ind: k-point index {what} must be an integer, "
                            f"got {type(i).__name__}") from None
        if not 0 <= i < self.nk:
            raise IndexError(f"get_kq_ind: k-point index {what}={i} outside 0 ... {self.nk - 1}")
        return i

    def __repr__(self):
        return (f"Kobj(N_c={self.N_c.tolist()}, nk={self.nk}, nq={self.nq} on rank "
                f"{self.kpts_comm.rank} of {self.kpts_comm.size})")
