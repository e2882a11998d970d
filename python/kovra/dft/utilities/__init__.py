"""Stand-in for the DFT layer's small array utilities."""
import numpy as np


def unpack(M):
    """Unpack a packed symmetric matrix (upper triangle, row by row) to a full matrix."""
    M = np.asarray(M)
    if M.ndim != 1:
        raise ValueError("unpack: expected a 1-D packed array")
    n = int((np.sqrt(8 * len(M) + 1) - 1) / 2 + 0.5)
    if n * (n + 1) // 2 != len(M):
        raise ValueError(f"unpack: length {len(M)} is not a triangular number")
    out = np.zeros((n, n), M.dtype)
    rows, cols = np.triu_indices(n)
    out[rows, cols] = M
    out[cols, rows] = M.conj() if np.iscomplexobj(M) else M
    return out


from math import gcd  # noqa: E402  (the DFT layer's utilities re-export it)


def h2gpts(h, cell, idiv):
    """Grid-point counts for a grid spacing of about ``h`` in ``cell``.

    Per axis the smallest multiple of ``idiv`` not below the length of the cell vector
    divided by ``h``, so the spacing never exceeds ``h``. ``cell``: 3 x 3 (rows are the
    cell vectors, e.g. ``atoms.get_cell()``). Returns an integer array of 3 counts.
    A quotient within 1e-9 (relative) above a multiple counts as that multiple: lengths
    given in decimals (6.4 / 0.2 = 32.00000000000001) do not cost a whole extra block.
    """
    import numbers

    if (not isinstance(h, numbers.Real) or isinstance(h, bool) or not np.isfinite(h) or h <= 0):
        raise ValueError(f"h2gpts: the grid spacing must be a positive number, got {h!r}")
    if not isinstance(idiv, numbers.Integral) or isinstance(idiv, bool) or idiv < 1:
        raise ValueError(f"h2gpts: idiv must be a positive integer, got {idiv!r}")
    cell = np.asarray(cell, dtype=float)
    if cell.shape != (3, 3) or not np.all(np.isfinite(cell)):
        raise ValueError(f"h2gpts: expected a finite 3 x 3 cell, got shape {cell.shape}")
    lengths = np.linalg.norm(cell, axis=1)
    if np.any(lengths == 0):
        raise ValueError(f"h2gpts: a cell vector of length zero has no grid (cell lengths {lengths.tolist()})")
    blocks = lengths / (h * idiv)
    n = np.ceil(blocks * (1 - 1e-9)).astype(int)
    return np.maximum(n, 1) * int(idiv)
