"""Layouts and random layered matrices shared by the layer_blocks tests.

A layout is a central region and per lead a chain of layer sizes; the basis positions
are handed out in a scrambled order (index arrays are neither sorted nor contiguous),
and buffer layers, when asked for, get positions after the real ones.
"""
import copy
from dataclasses import dataclass, field

import numpy as np

from kovra.transport.layer_blocks import Block_Matrix, Tp_Layer_Blocks


@dataclass
class Layout:
    name: str
    central: int
    chains: list            # per lead, the sizes of its layers, innermost first
    buffers: list = None    # per lead, the size of its buffer layer (None: no buffers)
    scramble: bool = True
    ll_index: list = field(init=False)
    ex_index: list = field(init=False)
    nb: int = field(init=False)

    def __post_init__(self):
        sizes = [self.central] + [s for chain in self.chains for s in chain]
        self.nb = sum(sizes)
        nbuf = sum(self.buffers) if self.buffers else 0
        order = np.arange(self.nb)
        if self.scramble:
            order = np.random.default_rng(len(self.name)).permutation(self.nb)
        cuts = np.split(order, np.cumsum(sizes)[:-1])
        central = cuts[0]
        self.ll_index, k = [], 1
        for chain in self.chains:
            lead = [central.copy()]
            for _ in chain:
                lead.append(cuts[k])
                k += 1
            self.ll_index.append(lead)
        self.ex_index = []
        if self.buffers:
            extra = np.arange(self.nb, self.nb + nbuf)
            if self.scramble:
                extra = extra[::-1].copy()
            self.ex_index = np.split(extra, np.cumsum(self.buffers)[:-1])

    def __repr__(self):
        return self.name


LAYOUTS = [
    Layout("one lead, one layer", 3, [[4]], scramble=False),
    Layout("two leads", 4, [[3, 3, 3], [3, 3]]),
    Layout("three leads, uneven", 5, [[2, 4, 1], [3], [6, 2]]),
    Layout("blocks of size 1", 1, [[1, 1, 1], [1, 1]]),
    Layout("two leads with buffers", 3, [[2, 3], [4, 4, 2]], buffers=[3, 2]),
    Layout("three leads with buffers", 2, [[2], [1, 3], [2, 2]], buffers=[2, 3, 1]),
]


def random_dense(n, dtype, rng, dominance=4.0):
    """A random matrix whose every principal block is safely invertible."""
    a = rng.normal(size=(n, n))
    if np.dtype(dtype).kind == "c":
        a = a + 1j * rng.normal(size=(n, n))
    a = a + dominance * np.sqrt(n) * np.eye(n)
    return a.astype(dtype)


def pattern_mask(layout, ex=False):
    """Boolean mask of the block pattern, built from the index lists alone."""
    n = layout.nb + (sum(layout.buffers) if ex and layout.buffers else 0)
    mask = np.zeros((n, n), bool)
    c = layout.ll_index[0][0]
    mask[np.ix_(c, c)] = True
    for i, lead in enumerate(layout.ll_index):
        layers = list(lead) + ([layout.ex_index[i]] if ex and layout.buffers else [])
        for a, b in zip(layers[:-1], layers[1:]):
            mask[np.ix_(b, b)] = mask[np.ix_(a, b)] = mask[np.ix_(b, a)] = True
    return mask


def buffer_blocks(layout, dtype, rng):
    """Per lead: a buffer on-site block and the two couplings to the last real layer."""
    diag, upc, dwnc = [], [], []
    for i, lead in enumerate(layout.ll_index):
        m, last = layout.buffers[i], len(lead[-1])
        diag.append(Block_Matrix(dtype, random_dense(m, dtype, rng)))
        upc.append(Block_Matrix(dtype, rng.normal(size=(last, m)).astype(dtype)))
        dwnc.append(Block_Matrix(dtype, rng.normal(size=(m, last)).astype(dtype)))
    return diag, upc, dwnc


def layered(layout, dtype=complex, seed=0):
    """(matrix, dense): a Tp_Layer_Blocks cut from a random dense matrix, with its
    buffer layers attached when the layout has them."""
    rng = np.random.default_rng(seed)
    dense = random_dense(layout.nb, dtype, rng)
    m = Tp_Layer_Blocks(dtype, layout.ll_index, dense, ex=bool(layout.buffers))
    if layout.buffers:
        m.append_ex_mat(*buffer_blocks(layout, dtype, rng), layout.ex_index)
    return m, dense


def pattern_blocks(m):
    """Every block of the real layers as (rows, cols, array)."""
    out = [(m.ll_index[0][0], m.ll_index[0][0], m.mol_h.mat)]
    for i, lead in enumerate(m.ll_index):
        for j in range(len(lead) - 1):
            out.append((lead[j + 1], lead[j + 1], m.diag_h[i][j].mat))
            out.append((lead[j], lead[j + 1], m.upc_h[i][j].mat))
            out.append((lead[j + 1], lead[j], m.dwnc_h[i][j].mat))
    return out


def buffer_state(m):
    """Copies of the buffer blocks (empty for a matrix without them)."""
    if not m.extended:
        return []
    return [copy.deepcopy(lst[i][-1].mat) for lst in (m.diag_h, m.upc_h, m.dwnc_h) for i in range(m.lead_num)]


def rel_err(a, b):
    return np.max(np.abs(a - b)) / max(np.max(np.abs(b)), 1e-300)
