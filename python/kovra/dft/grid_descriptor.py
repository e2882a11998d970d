"""Stand-in for the DFT layer's real-space grid descriptor.

A grid of N1 x N2 x N3 points in a cell, split into P1 x P2 x P3 domains over the
processes of a communicator. Points sit at r = i1 h1 + i2 h2 + i3 h3 (i_c = 0 ... N_c - 1,
h_c = cell_c / N_c), so a periodic axis repeats after N_c points. Arrays on the grid
carry any leading axes (spins, bands) and then the three axes of this process's domain;
the whole-grid form of the same array has the point counts N_c instead.

Domain rank i sits at the domain position
(i // (P2 P3), (i mod P2 P3) // P3, i mod P3); along each axis the first N mod P
domains hold one point more than the others. Lengths are in Bohr.
"""
import numbers

import numpy as np

from kovra.dft.domain import check_point_counts, decompose_domain
from kovra.mpi import raise_if_any, serial_comm

__all__ = ["GridDescriptor"]


def _bounds(N, P):
    """Start of each of the P domains of an axis of N points, and the end: P + 1 numbers."""
    p = np.arange(P + 1)
    return p * (N // P) + np.minimum(p, N % P)


# Tag of the point-to-point messages that carry domain parts, and the most elements one
# message carries (MPI counts are C ints).
_PART_TAG = 7301
_CHUNK = 2**30


def _send(comm, a, dest):
    """A C-contiguous array to rank `dest` of the mpi4py communicator, in chunks."""
    flat = a.reshape(-1)
    for start in range(0, max(flat.size, 1), _CHUNK):
        comm.Send(flat[start:start + _CHUNK], dest=dest, tag=_PART_TAG)


def _receive(comm, a, source):
    """Fill the C-contiguous array `a` from rank `source` (as `_send` sent it)."""
    flat = a.reshape(-1)
    for start in range(0, max(flat.size, 1), _CHUNK):
        comm.Recv(flat[start:start + _CHUNK], source=source, tag=_PART_TAG)


class GridDescriptor:
    """A real-space grid split into domains over a communicator.

    Parameters
    ----------
    N_c : three positive integers
        Grid points along the three cell vectors.
    cell_cv : 3 numbers or 3 x 3 array
        The cell (Bohr): the lengths of an orthorhombic cell, or the cell vectors as rows.
    pbc_c : bool or three bools
        Periodic axes.
    comm : communicator
        The processes over which the domains are spread (one domain per process).
    parsize_c : three positive integers or None
        Domains per axis; None chooses them with `decompose_domain`.

    Attributes: ``N_c``, ``cell_cv``, ``pbc_c``, ``comm``, ``parsize_c``, ``parpos_c``
    (this process's domain position), ``beg_c``, ``end_c``, ``n_c`` (its points: index
    range and count per axis), ``h_cv`` (the grid spacing vectors), ``dv`` (volume per
    point). Every argument error raises ValueError; all processes pass the same
    arguments, so all of them raise.
    """

    def __init__(self, N_c, cell_cv, pbc_c=True, comm=None, parsize_c=None, _bounds_c=None):
        self.N_c = check_point_counts(N_c, "GridDescriptor: N_c")
        cell = np.asarray(cell_cv, dtype=float)
        if cell.shape == (3,):
            cell = np.diag(cell)
        if cell.shape != (3, 3) or not np.all(np.isfinite(cell)):
            raise ValueError(f"GridDescriptor: cell_cv must be 3 lengths or a finite 3 x 3 array, got {cell_cv!r}")
        volume = abs(np.linalg.det(cell))
        if not volume > 0:
            raise ValueError("GridDescriptor: the cell has no volume")
        self.cell_cv = cell
        pbc = np.array(pbc_c, dtype=bool)
        if pbc.shape == ():
            pbc = np.repeat(pbc, 3)
        if pbc.shape != (3,):
            raise ValueError(f"GridDescriptor: pbc_c must be a bool or three bools, got {pbc_c!r}")
        self.pbc_c = pbc
        self.comm = serial_comm if comm is None else comm
        size = self.comm.size
        if parsize_c is None:
            parsize = np.array(decompose_domain(self.N_c, size))
        else:
            parsize = check_point_counts(parsize_c, "GridDescriptor: parsize_c")
            if int(np.prod(parsize)) != size:
                raise ValueError(f"GridDescriptor: parsize_c {tuple(parsize)} has {int(np.prod(parsize))} "
                                 f"domains for a communicator of {size} processes")
            if np.any(parsize > self.N_c):
                raise ValueError(f"GridDescriptor: parsize_c {tuple(parsize)} leaves domains without points "
                                 f"on a grid of {tuple(self.N_c)}")
        self.parsize_c = parsize
        r = self.comm.rank
        P1, P2, P3 = parsize
        self.parpos_c = np.array([r // (P2 * P3), (r % (P2 * P3)) // P3, r % P3])
        if _bounds_c is None:
            _bounds_c = [_bounds(N, P) for N, P in zip(self.N_c, parsize)]
        self._bounds_c = [np.asarray(b) for b in _bounds_c]
        self.beg_c = np.array([b[p] for b, p in zip(self._bounds_c, self.parpos_c)])
        self.end_c = np.array([b[p + 1] for b, p in zip(self._bounds_c, self.parpos_c)])
        self.n_c = self.end_c - self.beg_c
        self.h_cv = self.cell_cv / self.N_c[:, None]
        self.dv = volume / np.prod(self.N_c)
        self.orthogonal = not np.any(self.cell_cv - np.diag(np.diag(self.cell_cv)))

    def __repr__(self):
        def t(a):
            return tuple(a.tolist())
        return (f"GridDescriptor(N_c={t(self.N_c)}, parsize_c={t(self.parsize_c)}, "
                f"domain {t(self.parpos_c)}, pbc_c={t(self.pbc_c)})")

    # Arrays --------------------------------------------------------------------------

    def _shape(self, n, global_array):
        if n is None or n == ():
            lead = ()
        elif isinstance(n, numbers.Integral):
            lead = (int(n),)
        else:
            lead = tuple(int(x) for x in n)
        return lead + tuple(self.N_c if global_array else self.n_c)

    def zeros(self, n=(), dtype=float, global_array=False):
        """A zero array of this domain (or, with ``global_array``, of the whole grid).

        ``n`` adds leading axes: an int for one axis of that length, a tuple for several.
        """
        return np.zeros(self._shape(n, global_array), dtype)

    def empty(self, n=(), dtype=float, global_array=False):
        """As `zeros`, uninitialised."""
        return np.empty(self._shape(n, global_array), dtype)

    def coords(self, c, global_array=False):
        """Positions (Bohr) of the grid points along axis c of an orthorhombic cell."""
        if not self.orthogonal:
            raise ValueError("GridDescriptor.coords: the cell is not orthorhombic")
        start, stop = (0, self.N_c[c]) if global_array else (self.beg_c[c], self.end_c[c])
        return np.arange(start, stop) * self.h_cv[c, c]

    def _domain_slices(self, rank):
        P1, P2, P3 = self.parsize_c
        pos = (rank // (P2 * P3), (rank % (P2 * P3)) // P3, rank % P3)
        return tuple(slice(b[p], b[p + 1]) for b, p in zip(self._bounds_c, pos))

    def _check_local(self, a, what):
        if not isinstance(a, np.ndarray):
            return TypeError(f"GridDescriptor.{what}: expected a numpy array, got {type(a).__name__}")
        if a.ndim < 3 or tuple(a.shape[-3:]) != tuple(self.n_c):
            return ValueError(f"GridDescriptor.{what}: array of shape {a.shape} does not end with this "
                              f"domain's points {tuple(self.n_c)}")
        return None

    # Collectives ---------------------------------------------------------------------

    def collect(self, a, broadcast=False):
        """The whole grid assembled from every process's domain part `a` (collective).

        Returns a new array on rank 0 of the domain communicator (never a view of `a`)
        and None elsewhere; with ``broadcast`` every process gets it. Leading axes are
        kept; the element type is that of the parts. A part that does not fit raises on
        every process.

        Rank 0 holds the whole grid and one part at a time: the parts come as arrays,
        one process after the other, through one buffer. Everything is allocated before
        the first part moves, and a failure there (out of memory on rank 0, say) raises
        on every process instead of leaving the others in their sends.
        """
        error = self._check_local(a, "collect")
        if self.comm.size == 1:
            if error is not None:
                raise error
            return a.copy()
        # What every process needs to know first: each part's leading axes and type, or its fault.
        meta = f"{type(error).__name__}: {error}" if error is not None else (tuple(a.shape[:-3]), a.dtype.str)
        metas = self.comm.allgather_object(meta)
        rank = self.comm.rank
        whole = buffer = sent = None
        try:
            lead, dtype = self._plan(metas)
            if rank == 0 or broadcast:
                whole = np.empty(lead + tuple(self.N_c), dtype)
            if rank == 0:
                buffer = np.empty(max(self._part_bytes(r, metas[r]) for r in range(self.comm.size)), np.uint8)
            elif error is None:
                sent = np.ascontiguousarray(a)
        except BaseException as exc:  # noqa: BLE001 - out of memory and interrupts too: the others must learn of it
            error = error or exc
        raise_if_any(error, self.comm, "GridDescriptor.collect")
        c = self.comm.get_c_object()
        if rank == 0:
            whole[(Ellipsis,) + self._domain_slices(0)] = a
            for r in range(1, self.comm.size):
                part_lead, part_dtype = metas[r]
                n_c = tuple(s.stop - s.start for s in self._domain_slices(r))
                part = buffer[:self._part_bytes(r, metas[r])].view(part_dtype).reshape(part_lead + n_c)
                _receive(c, part, r)
                whole[(Ellipsis,) + self._domain_slices(r)] = part
        else:
            _send(c, sent, 0)
        if broadcast:
            self.comm.broadcast(whole, 0)
        return whole

    def _plan(self, metas):
        """The leading axes and type of the whole grid for the parts described by `metas`
        (the same on every process)."""
        for r, meta in enumerate(metas):
            if isinstance(meta, str):
                raise ValueError(f"GridDescriptor.collect: process {r} failed: {meta}")
        lead = metas[0][0]
        if any(m[0] != lead for m in metas):
            raise ValueError("GridDescriptor.collect: the processes' arrays have different leading axes "
                             f"{[m[0] for m in metas]}")
        return lead, np.result_type(*[np.dtype(m[1]) for m in metas])

    def _part_bytes(self, r, meta):
        """Bytes of process r's part, of the leading axes and type in `meta`."""
        lead, dtype = meta
        n = np.prod(lead, dtype=np.int64) * np.prod([s.stop - s.start for s in self._domain_slices(r)], dtype=np.int64)
        return int(n) * np.dtype(dtype).itemsize

    def distribute(self, whole, local):
        """Write this process's domain part of rank 0's whole-grid array into `local` (collective).

        Only rank 0's `whole` is read (the others may pass None); `local` is filled in
        place. Shapes are checked, and the buffers the parts go through allocated, on
        every process before any data moves; a fault on any process (out of memory on
        rank 0 included) raises on all of them.
        """
        error = self._check_local(local, "distribute")
        if error is None and not local.flags.writeable:
            error = ValueError("GridDescriptor.distribute: the local array is read-only")
        rank = self.comm.rank
        if error is None and rank == 0:
            expected = tuple(local.shape[:-3]) + tuple(self.N_c)
            if not isinstance(whole, np.ndarray):
                error = TypeError(f"GridDescriptor.distribute: expected the whole grid as a numpy array, "
                                  f"got {type(whole).__name__}")
            elif whole.shape != expected:
                error = ValueError(f"GridDescriptor.distribute: whole-grid array of shape {whole.shape}, "
                                   f"expected {expected}")
            elif not np.can_cast(whole.dtype, local.dtype, "same_kind"):
                error = TypeError(f"GridDescriptor.distribute: cannot write {whole.dtype} values into "
                                  f"a {local.dtype} array")
        if self.comm.size == 1:
            raise_if_any(error, self.comm)
            local[...] = whole
            return
        # One part at a time, as an array: rank 0 holds no copy of the whole grid.
        dtype = self.comm.broadcast_object(whole.dtype.str if rank == 0 and error is None else None, 0)
        buffer = part = None
        try:
            if error is None and rank == 0:
                lead = tuple(whole.shape[:-3])
                count = max(int(np.prod(lead + tuple(s.stop - s.start for s in self._domain_slices(r)),
                                        dtype=np.int64)) for r in range(1, self.comm.size))
                buffer = np.empty(count, whole.dtype)
            elif error is None and dtype is not None and not (local.dtype == np.dtype(dtype)
                                                               and local.flags.c_contiguous):
                part = np.empty(local.shape, dtype)
        except BaseException as exc:  # noqa: BLE001 - out of memory and interrupts too: the others must learn of it
            error = exc
        raise_if_any(error, self.comm)
        c = self.comm.get_c_object()
        if rank == 0:
            for r in range(1, self.comm.size):
                cut = whole[(Ellipsis,) + self._domain_slices(r)]
                out = buffer[:cut.size].reshape(cut.shape)
                out[...] = cut
                _send(c, out, r)
            local[...] = whole[(Ellipsis,) + self._domain_slices(0)]
        elif part is None:
            _receive(c, local, 0)
        else:
            _receive(c, part, 0)
            local[...] = part

    def integrate(self, a, global_integral=True):
        """Sum of `a` times the volume per point over the grid (over the last three axes).

        Leading axes are kept. With ``global_integral`` (collective) the domains' parts
        are summed over the communicator.
        """
        a = np.asarray(a)
        result = np.array(a.reshape(a.shape[:-3] + (-1,)).sum(axis=-1) * self.dv)
        if result.ndim == 0:
            result = result[()]
            return self.comm.sum(result) if global_integral else result
        if global_integral:
            self.comm.sum(result)
        return result

    # Related grids -------------------------------------------------------------------

    def refine(self):
        """The grid with twice the points along every axis, same cell and domains.

        Each domain covers the same region of space as on this grid.
        """
        return GridDescriptor(2 * self.N_c, self.cell_cv, self.pbc_c, self.comm, self.parsize_c,
                              _bounds_c=[2 * b for b in self._bounds_c])
