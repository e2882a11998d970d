"""Stand-in for the DFT layer's LAPACK wrappers."""
import numpy as np


def inverse_general(a):
    """Invert the square matrix `a` in place (a general dense inverse) and return it."""
    if not isinstance(a, np.ndarray) or a.ndim != 2 or a.shape[0] != a.shape[1]:
        raise ValueError("inverse_general: expected a square 2-D numpy array")
    a[...] = np.linalg.inv(a)
    return a
