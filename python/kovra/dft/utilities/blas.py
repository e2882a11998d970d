"""Stand-in for the DFT layer's BLAS wrappers (in-place updates of numpy arrays)."""
import numpy as np


def _check_target(y, what):
    if not isinstance(y, np.ndarray) or not y.flags.writeable:
        raise ValueError(f"{what}: the target must be a writeable numpy array")


def axpy(a, x, y):
    """y += a * x, in place."""
    _check_target(y, "axpy")
    x = np.asarray(x)
    if x.shape != y.shape:
        raise ValueError(f"axpy: shapes {x.shape} and {y.shape} differ")
    y += a * x


def gemm(alpha, a, b, beta, c, transa="n"):
    """c <- alpha * b . op(a) + beta * c, in place, with op(a) = a, a^T ('t') or a^H ('c')."""
    _check_target(c, "gemm")
    op = {"n": lambda m: m, "t": lambda m: m.T, "c": lambda m: m.T.conj()}[transa]
    c *= beta
    c += alpha * np.dot(b, op(a))
