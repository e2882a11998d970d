"""Stand-in for the package's small linear-algebra helpers."""
import numpy as np


def dagger(a):
    """Conjugate transpose of a matrix."""
    return np.conj(np.swapaxes(a, -1, -2))


def dotdot(a, b, c):
    """The matrix product a . b . c."""
    return np.dot(np.dot(a, b), c)
