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
