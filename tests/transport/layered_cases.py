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


# ---- small physical models ---------------------------------------------------------------

def chain_self_energy(z, onsite, hopping):
    """Retarded self-energy of a semi-infinite uniform chain seen from a site coupled to
    its surface by `hopping` (Im <= 0 in the band; the decaying root outside it)."""
    x = (z - onsite) / (2 * hopping)
    root = np.sqrt(x - 1 + 0j) * np.sqrt(x + 1 + 0j)
    sigma = hopping * (x - root)
    other = hopping * (x + root)
    return np.where(np.abs(sigma) <= np.abs(other), sigma, other)


def chain_device(onsite, hopping, layers=2):
    """A uniform chain cut as a central site with `layers` one-site layers per lead."""
    n = 1 + 2 * layers
    h = onsite * np.eye(n) + hopping * (np.eye(n, k=1) + np.eye(n, k=-1))
    # site `layers` is the centre; lead 0 runs to the left, lead 1 to the right
    ll = [[np.array([layers])] + [np.array([layers - j]) for j in range(1, layers + 1)],
          [np.array([layers])] + [np.array([layers + j]) for j in range(1, layers + 1)]]
    return h, ll


def two_lead_model(pl=3, mol=4, seed=4, orthogonal=False):
    """A molecule between two multi-orbital leads, each with two principal layers in the
    device; non-orthogonal unless asked. Returns a dict with the device h, s, the layout
    (lead 0 to the left, lead 1 to the right) and ASE's lead matrices h1, s1, h2, s2."""
    rng = np.random.default_rng(seed)

    def sym(n, scale):
        a = rng.normal(scale=scale, size=(n, n))
        return (a + a.T) / 2

    h00 = sym(pl, 1.0)
    t = rng.normal(scale=0.6, size=(pl, pl))          # coupling of a layer to the next one on its right
    s00 = np.eye(pl) + (0 if orthogonal else sym(pl, 0.05))
    st = np.zeros((pl, pl)) if orthogonal else rng.normal(scale=0.04, size=(pl, pl))
    hm = sym(mol, 1.0)
    sm = np.eye(mol) + (0 if orthogonal else sym(mol, 0.05))
    vl = rng.normal(scale=0.5, size=(pl, mol))        # left layer -> molecule
    vr = rng.normal(scale=0.5, size=(mol, pl))        # molecule -> right layer
    svl = np.zeros_like(vl) if orthogonal else rng.normal(scale=0.03, size=vl.shape)
    svr = np.zeros_like(vr) if orthogonal else rng.normal(scale=0.03, size=vr.shape)
    n = 4 * pl + mol
    L2, L1 = np.arange(0, pl), np.arange(pl, 2 * pl)
    M = np.arange(2 * pl, 2 * pl + mol)
    R1, R2 = np.arange(2 * pl + mol, 3 * pl + mol), np.arange(3 * pl + mol, 4 * pl + mol)
    h, s = np.zeros((n, n)), np.zeros((n, n))
    for blocks, mat in ((h00, h), (s00, s)):
        for idx in (L2, L1, R1, R2):
            mat[np.ix_(idx, idx)] = blocks
    hm_s = [(hm, h), (sm, s)]
    for blk, mat in hm_s:
        mat[np.ix_(M, M)] = blk
    for cpl, mat in ((t, h), (st, s)):
        for left, right in ((L2, L1), (R1, R2)):
            mat[np.ix_(left, right)] = cpl
            mat[np.ix_(right, left)] = cpl.T
    for (a, b), (hv, sv) in (((L1, M), (vl, svl)), ((M, R1), (vr, svr))):
        h[np.ix_(a, b)], h[np.ix_(b, a)] = hv, hv.T
        s[np.ix_(a, b)], s[np.ix_(b, a)] = sv, sv.T
    lead = np.block([[h00, t], [t.T, h00]])
    slead = np.block([[s00, st], [st.T, s00]])
    ll = [[M, L1, L2], [M, R1, R2]]
    return dict(h=h, s=s, ll_index=ll, h1=lead, s1=slead, h2=lead, s2=slead, pl=pl,
                h00=h00, s00=s00, h01=t, s01=st)


def containers(h, s, ll_index, leads, buffers=True):
    """Wrap a device in the package's containers: (hsd, lead_hsd, lead_couple_hsd).

    `leads[i]` = (h00, s00, h01, s01) of lead i in its own orientation (h01: rows of one
    principal layer, columns of the next one outward). With buffers, one more principal
    layer of every lead is attached to S, H and D at positions after the device's.
    """
    from kovra.transport.layer_blocks import Banded_Sparse_HSD, CP_Sparse_HSD, Tp_Sparse_HSD

    hsd = Tp_Sparse_HSD(float, 1, 1, ll_index, ex=buffers)
    hsd.reset(0, 0, np.asarray(s, float), "S", init=True)
    hsd.reset(0, 0, np.asarray(h, float), "H", init=True)
    hsd.reset(0, 0, np.zeros_like(np.asarray(h, float)), "D", init=True)
    lead_hsd, lead_couple_hsd = [], []
    for h00, s00, h01, s01 in leads:
        on, cp = Banded_Sparse_HSD("float64", 1, 1), CP_Sparse_HSD("float64", 1, 1)
        for flag, onsite, coupling in (("S", s00, s01), ("H", h00, h01), ("D", 0 * h00, 0 * h01)):
            on.reset(0, 0, np.asarray(onsite, float), flag, init=True)
            cp.reset(0, 0, np.asarray(coupling, float), flag, init=True)
        lead_hsd.append(on)
        lead_couple_hsd.append(cp)
    if buffers:
        start, ex_index = len(h), []
        for h00, *_ in leads:
            ex_index.append(np.arange(start, start + len(h00)))
            start += len(h00)
        hsd.append_lead_as_buffer(lead_hsd, lead_couple_hsd, ex_index)
    return hsd, lead_hsd, lead_couple_hsd


def model_leads(model):
    """The two leads of two_lead_model in their own orientation (outward couplings)."""
    left = (model["h00"], model["s00"], model["h01"].T, model["s01"].T)
    right = (model["h00"], model["s00"], model["h01"], model["s01"])
    return [left, right]
