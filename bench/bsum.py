"""Bloch sums: kovra.tools.bsum.calculate_BSUM1 against a straightforward numpy version.

The numpy version is the textbook loop: per block a dense N x N matrix from the kernel's
values, then per k-point A = P f + P^T conj(f) added into BSUM[k]. Both get the same
blocks from the same kernel (`_kovra.mpom`), on one process. Blocks are dense (every
entry nonzero) or sparse (a given fraction of random entries nonzero).

Prints time and peak memory above the starting point (resident set, reset before each
run) of both; the ratio is numpy time / our time. Both times include the first touch of
the new result array, which the system must zero page by page. BLAS runs on one thread unless
OPENBLAS_NUM_THREADS is set, so that the ratio compares algorithms, not core counts.
"""
import ctypes
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from _timing import Table, parse_args  # noqa: E402
from _kovra import mpom  # noqa: E402
from kovra.manybody.kobj import Kobj  # noqa: E402
from kovra.mpi import serial_comm  # noqa: E402
from kovra.tools.bsum import calculate_BSUM1  # noqa: E402


class Record:
    def __init__(self, Cp, rp):
        self.pi, self.rp, self.alphas, self.sigmas, self.Up, self.Cp = None, rp, None, None, None, Cp


class Blocks:
    """nR blocks of N x N sharing one value array and one position list (each block its
    own phase through rp), at lattice vectors 2 pi n, n on a small 3-D grid."""

    def __init__(self, N, nR, fill, seed=3):
        rng = np.random.default_rng(seed)
        n = N * N if fill >= 1 else int(fill * N * N)
        pos = np.arange(N * N) if fill >= 1 else np.sort(rng.choice(N * N, size=n, replace=False))
        values = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        cells = np.array([(a, b, c) for a in range(-2, 3) for b in range(-2, 3) for c in range(3)])[:nR]
        self.N, self.nR = N, nR
        self.Rs = 2 * np.pi * cells.T.astype(float)
        self.NNZM = [n] * nR
        self.NNZSeq = [pos] * nR
        self.PS1 = [Record(values, np.array([0.1 * j])) for j in range(nR)]
        self.shell_ms, self.nshell, self.nshellpair = None, 0, [0] * nR


def numpy_bsum1(ko, po, G):
    """The sums as the textbook writes them, in numpy."""
    BSUM = np.zeros((ko.nk, po.N, po.N), dtype=complex)
    for j in range(po.nR):
        PG = np.zeros(po.N * po.N, dtype=complex)
        tmp = np.zeros(po.NNZM[j], dtype=complex)
        ps = po.PS1[j]
        mpom(ps.pi, ps.rp, ps.alphas, ps.sigmas, ps.Up, ps.Cp, po.shell_ms, po.nshell,
             po.nshellpair[j], G, tmp)
        R = po.Rs[:, j]
        PG[po.NNZSeq[j]] = tmp
        PG.shape = (po.N, po.N)
        for m in range(ko.nq):
            iq = ko.my_qi[m]
            factor = np.exp(-1j * np.dot(ko.k_points[iq], R))
            A = PG * factor
            if R.any():
                A += PG.T * np.conj(factor)
            BSUM[iq] += A
    ko.kpts_comm.sum(BSUM)
    return BSUM


def _rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


_libc = ctypes.CDLL("libc.so.6")


class PeakMemory:
    """Wraps a callable; records the largest rise of the resident set over its calls.

    Freed heap memory is handed back to the system first (malloc_trim), so that what a
    call allocates shows up as new resident pages."""

    def __init__(self, func):
        self.func, self.peak = func, 0

    def __call__(self):
        _libc.malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")                       # reset the high-water mark to the current set
        before = _rss_kib("VmRSS:")
        out = self.func()
        self.peak = max(self.peak, _rss_kib("VmHWM:") - before)
        return out


def main():
    args = parse_args(__doc__.splitlines()[0])
    if args.quick:
        cases = [("N=300 dense, 27 k, 50 blocks", 300, (3, 3, 3), 50, 1.0),
                 ("N=20 dense, 1000 k, 50 blocks", 20, (10, 10, 10), 50, 1.0)]
    else:
        cases = [("N=1000 dense, 64 k, 50 blocks", 1000, (4, 4, 4), 50, 1.0),
                 ("N=1000 10% filled, 64 k, 50 blocks", 1000, (4, 4, 4), 50, 0.1),
                 ("N=20 dense, 1000 k, 50 blocks", 20, (10, 10, 10), 50, 1.0)]
    G = np.zeros(1)
    print(f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    table = Table("numpy")
    memory = []
    for name, N, grid, nR, fill in cases:
        ko = Kobj(list(grid), np.eye(3), serial_comm)
        po = Blocks(N, nR, fill)
        expected = numpy_bsum1(ko, po, G) if N <= 300 else None
        got = calculate_BSUM1(ko, po, G)
        if expected is not None:
            assert np.allclose(got, expected, rtol=0, atol=1e-10 * np.abs(expected).max())
        del expected, got
        ours = PeakMemory(lambda: calculate_BSUM1(ko, po, G))
        reference = PeakMemory(lambda: numpy_bsum1(ko, po, G))
        big = N * N * ko.nk > 10**7
        table.compare(name, ours, reference, repeat=args.repeat or (2 if big else 5))
        memory.append((name, ours.peak, reference.peak, ko.nk * N * N * 16 / 2**20))
    print()
    print(f"{'case':<40} {'result [MiB]':>13} {'ours peak [MiB]':>16} {'numpy peak [MiB]':>17}")
    for name, ours, ref, result in memory:
        print(f"{name:<40} {result:13.1f} {ours / 1024:16.1f} {ref / 1024:17.1f}")


if __name__ == "__main__":
    main()
