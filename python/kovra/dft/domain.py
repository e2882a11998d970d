"""Stand-in for the DFT layer's domain decomposition of real-space grids."""
import itertools
import numbers

import numpy as np

__all__ = ["decompose_domain", "check_point_counts"]


def check_point_counts(N_c, what="N_c"):
    """The three grid-point counts as an int array; ValueError unless three positive integers."""
    try:
        values = list(N_c)
    except TypeError:
        raise ValueError(f"{what}: expected three positive integers, got {N_c!r}") from None
    if len(values) != 3 or not all(isinstance(n, numbers.Integral) and not isinstance(n, bool)
                                   and n > 0 for n in values):
        raise ValueError(f"{what}: expected three positive integers, got {N_c!r}")
    return np.array([int(n) for n in values], dtype=int)


def decompose_domain(N_c, size):
    """Split a grid of N_c points over `size` processes: (P1, P2, P3) with P1*P2*P3 = size.

    Each axis is split into at most as many domains as it has points. Among the splits
    that fit, the one whose domains have the smallest surface (the halo a stencil needs)
    is taken; ties go to the split found first with the first axis split least. A size
    that no split fits (a prime factor larger than every point count, say) raises
    ValueError.
    """
    N_c = check_point_counts(N_c)
    if not isinstance(size, numbers.Integral) or isinstance(size, bool) or size < 1:
        raise ValueError(f"decompose_domain: size must be a positive integer, got {size!r}")
    size = int(size)
    best = None
    for p0, p1 in itertools.product(range(1, size + 1), repeat=2):
        if size % (p0 * p1):
            continue
        parsize = np.array([p0, p1, size // (p0 * p1)])
        if np.any(parsize > N_c):
            continue
        n = N_c / parsize
        surface = n[0] * n[1] + n[1] * n[2] + n[0] * n[2]
        if best is None or surface < best[0] - 1e-9 * surface:
            best = (surface, parsize)
    if best is None:
        raise ValueError(f"decompose_domain: {size} processes do not split a grid of {tuple(N_c)} points "
                         "(every axis must keep at least one point per domain)")
    return tuple(int(p) for p in best[1])
