"""Product-orbital objects for the Bloch-sum tests, built from known real-space blocks.

    po = ProductOrbitals([(R0, P0), (R1, P1), ...], G)

holds both descriptions of the same blocks P_j (N x N) at lattice vectors R_j:

- per-block records for the kernel ``mpom`` (``NNZM``, ``NNZSeq``, ``PS1`` ...): the
  record's ``Cp`` carries the block's nonzero values divided by the phase that the
  stand-in ``mpom`` multiplies in, exp(i rp.G), so the block comes out as P_j only if G
  reaches ``mpom`` unchanged;
- pair-function data for ``indfill`` (``calculate_IPKS``, ``MTN``, ``NMs``, ...): each
  stored entry is split over ``mtn`` terms with weights summing to one, the product
  ``MmPKs[j] @ calculate_IPKS(G)`` holds the terms column by column, and every
  coefficient ``CPS[j][i]`` is the conjugate of the phase that ``indfill`` gathers for it
  from exp(i RPSS[j] G^T), so the block again comes out as P_j.

Positions and term indices are listed in shuffled order, so a solver that assumed
sorted input or mixed up the two index spaces gets the wrong blocks.
"""
from types import SimpleNamespace

import numpy as np


class Record:
    """Per-block record: the six attributes handed to ``mpom``."""

    def __init__(self, Cp, rp):
        self.pi = None
        self.rp = rp
        self.alphas = np.ones(1)
        self.sigmas = np.ones(1)
        self.Up = None
        self.Cp = Cp


class ProductOrbitals:
    def __init__(self, blocks, G, mtn=2, seed=7, N=None):
        rng = np.random.default_rng(seed)
        G = np.asarray(G, dtype=float)
        self.G = G
        self.N = blocks[0][1].shape[0] if N is None else N
        self.nR = len(blocks)
        self.Rs = np.array([R for R, _ in blocks], dtype=float).T if blocks else np.zeros((3, 0))
        self.shell_ms = np.arange(3)
        self.nshell = 3
        self.nshellpair = [j + 1 for j in range(len(blocks))]
        self.NNZM, self.NNZSeq, self.PS1 = [], [], []
        self.MTN = mtn
        self.NMs, self.pfs_indices, self.nonzero_indices, self.spe_indices = [], [], [], []
        self.RPSS, self.CPS, self.MmPKs = [], [], []
        self.ipks_calls = []
        weights = np.arange(1, mtn + 1, dtype=float)
        weights /= weights.sum()
        for R, P in blocks:
            pos = np.flatnonzero(P)
            pos = pos[rng.permutation(len(pos))]
            v = P.ravel()[pos]
            n = len(pos)

            rp = rng.standard_normal(G.size)
            self.NNZM.append(n)
            self.NNZSeq.append(pos)
            self.PS1.append(Record(v * np.exp(-1j * (rp @ G.ravel())), rp))

            # Terms: product[e, t] = v[e] * weights[t]; calculate_IPKS(G) = ipks_scale * I.
            self.NMs.append(n)
            self.spe_indices.append(pos)
            self.MmPKs.append(np.outer(v, weights) / self._ipks_scale(G))
            term_pos = rng.permutation(mtn * n)          # same numbering in both spaces
            self.nonzero_indices.append(term_pos)
            rpss = rng.standard_normal((mtn * n + 1, G.shape[-1]))
            FF = np.exp(1j * (rpss @ G.T))
            pfsind = rng.integers(0, FF.size, size=mtn * n)
            self.RPSS.append(rpss)
            self.pfs_indices.append(pfsind)
            self.CPS.append(np.conj(FF.ravel()[pfsind]))

    @staticmethod
    def _ipks_scale(G):
        return 1.0 + float(np.sum(np.asarray(G) ** 2))

    def calculate_IPKS(self, G):
        self.ipks_calls.append(G)
        return self._ipks_scale(G) * np.eye(self.MTN)


class RecordingComm:
    """A communicator of one process that records its sums."""

    rank, size = 0, 1

    def __init__(self):
        self.summed = []

    def sum(self, a):
        self.summed.append(a)


def kpoints(k_points, my_qi=None, comm=None):
    """A k-point object over explicit k-vectors (all on this process by default)."""
    k_points = np.asarray(k_points, dtype=float)
    my_qi = np.arange(len(k_points)) if my_qi is None else np.asarray(my_qi)
    return SimpleNamespace(nk=len(k_points), k_points=k_points, nq=len(my_qi), my_qi=my_qi,
                           kpts_comm=RecordingComm() if comm is None else comm)


def chain_blocks(n_cells, N, rng, complex_values=True, fill=1.0):
    """Random blocks at R = 2 pi (n, 0, 0) for n = 0 ... n_cells - 1 (for fractional k),
    with a fraction `fill` of nonzero entries (a list of fractions: taken in turn)."""
    fills = np.atleast_1d(fill)
    blocks = []
    for n in range(n_cells):
        P = rng.standard_normal((N, N))
        if complex_values:
            P = P + 1j * rng.standard_normal((N, N))
        if fills[n % len(fills)] < 1.0:
            P = P * (rng.random((N, N)) < fills[n % len(fills)])
        blocks.append((2 * np.pi * np.array([n, 0.0, 0.0]), P))
    return blocks


def fourier_back(bsum, k_points, R):
    """(1/nk) sum_k BSUM[k] exp(+i k.R): the block that the sums put at lattice vector R."""
    phases = np.exp(1j * (k_points @ R))
    return np.tensordot(phases, bsum, axes=(0, 0)) / len(k_points)
