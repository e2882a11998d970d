"""The patterns of a layered layout: the pairs of orbitals on which Green's functions and
density matrices are computed (`layered_pattern`), the maps from a layered matrix's blocks
to them (`pattern_maps`), and a layered matrix gathered as SciPy CSR (`layered_csr`).
"""
import numpy as np


def layered_csr(m, n, ex=True):
    """The layered matrix `m` (a container's H, S or D of one pair) as a SciPy CSR matrix
    over its `n` orbitals (with the buffer layers when `ex`): its blocks alone, nonzero
    entries only, in time of their size. The entries are gathered into arrays made once
    at their count (32-bit indices where they fit): a long device's D takes a few times
    its own size on the way, not ten."""
    import scipy.sparse as sp

    ll = m.ex_ll_index if ex else m.ll_index
    blocks = []

    def put(block, r, c):
        r, c = np.asarray(r, np.int64), np.asarray(c, np.int64)
        a = np.asarray(block.mat)
        if a.shape != (len(r), len(c)):
            raise ValueError(f"layered_csr: a block of shape {a.shape} for layers of {len(r)} and {len(c)} orbitals")
        blocks.append((a, r, c))

    central = ll[0][0]
    put(m.mol_h, central, central)
    for i, lead in enumerate(ll):
        for j in range(1, len(lead)):
            inner, outer = lead[j - 1], lead[j]
            put(m.diag_h[i][j - 1], outer, outer)
            put(m.upc_h[i][j - 1], inner, outer)
            put(m.dwnc_h[i][j - 1], outer, inner)
    counts = [np.count_nonzero(a) for a, _, _ in blocks]
    total = int(sum(counts))
    index = np.int32 if max(n, total) < 2 ** 31 else np.int64
    rows, cols = np.empty(total, index), np.empty(total, index)
    values = np.empty(total, np.result_type(*[a.dtype for a, _, _ in blocks]) if blocks else float)
    at = 0
    for (a, r, c), k in zip(blocks, counts):
        i, j = np.nonzero(a)
        rows[at:at + k], cols[at:at + k], values[at:at + k] = r[i], c[j], a[i, j]
        at += k
    del blocks
    out = sp.csr_array((values, (rows, cols)), shape=(n, n))
    del rows, cols, values
    out.sum_duplicates()
    return out


def split_layout(ll, levels):
    """The layout `ll` with its central region cut into `levels` (None: `ll` itself): the
    last level is the central region, the others lengthen lead 0's chain (level L-2 next
    to the central region, level 0 next to lead 0's own layers); every other lead keeps
    its layers, coupled to the last level."""
    if levels is None:
        return ll
    central = np.asarray(levels[-1])
    return ([[central] + [np.asarray(x) for x in levels[-2::-1]] + list(ll[0][1:])]
            + [[central] + list(layers[1:]) for layers in ll[1:]])


def layered_pattern(ll, layers, nb, flat=False):
    """The pairs of orbitals on which the Green's functions and the density matrix are
    computed, as `pattern` gives them: each layer with itself and its neighbours, in
    time of the pattern's size (with `flat`, the first alone). With the central region's `layers` (the containers'
    choice) these stand for the central region: lead 0's first layer meets the first
    of them, every other lead's the last."""
    chains = []
    for i, lead in enumerate(ll):
        central = lead[0] if layers is None else (layers[0] if i == 0 else layers[-1])
        chains.append([central] + list(lead[1:]))
    if layers is not None:
        chains.append(list(layers))
    # each block once (a layer that ends one pair and begins the next, or begins several,
    # with itself once), sorted in place: the pattern's size twice on the way, not five times
    pieces, seen = [], set()
    for chain in chains:
        for a, b in zip(chain[:-1], chain[1:]):
            a, b = np.asarray(a, np.int64), np.asarray(b, np.int64)
            for x, y in ((a, a), (a, b), (b, a), (b, b)):
                key = (x.tobytes(), y.tobytes())
                if key not in seen:
                    seen.add(key)
                    pieces.append((x[:, None] * nb + y[None, :]).ravel())
    del seen
    pat = np.concatenate(pieces) if pieces else np.zeros(0, np.int64)
    del pieces
    pat.sort()
    if len(pat) > 1 and not np.all(pat[1:] != pat[:-1]):  # layers that share orbitals
        pat = np.unique(pat)
    return pat if flat else (pat, transposed_positions(pat, nb))


def transposed_positions(pat, nb, start=0, stop=None):
    """The position in the sorted flat pattern `pat` (indices into nb x nb, symmetric) of
    the transposed pair of each of its entries start .. stop - 1 (default: all)."""
    part = pat[start:stop]
    return np.searchsorted(pat, (part % nb) * nb + part // nb)


def layered_blocks(m):
    """The blocks of the layered matrix `m` over its central region and real layers, in
    the order of `pattern_maps`: mol_h, then per lead and layer diag_h, upc_h, dwnc_h."""
    out = [m.mol_h]
    for i, lead in enumerate(m.ll_index):
        for j in range(len(lead) - 1):
            out += [m.diag_h[i][j], m.upc_h[i][j], m.dwnc_h[i][j]]
    return out


def pattern_maps(ll, pat, nb):
    """Per block of a layered matrix of layout `ll` (`layered_blocks`) the position in the
    sorted flat pattern `pat` (indices into nb x nb) of each of its entries in column
    order, -1 for an entry outside it: what the layered Green's functions are gathered by
    (Tp_Layer_Blocks._gather_pattern) and the density matrix is written back by. 32-bit
    while the pattern has fewer than 2^31 entries: the flat indices need 64 bits from
    46,341 orbitals on, the positions only where one complex array of the pattern would
    take 32 GiB."""
    index = np.int32 if len(pat) < 2 ** 31 else np.int64

    def block(rows, cols):
        rows, cols = np.asarray(rows, np.int64), np.asarray(cols, np.int64)
        flat = (rows[:, None] * nb + cols[None, :]).ravel(order="F")
        pos = np.searchsorted(pat, flat)
        inside = pos < len(pat)
        inside[inside] = pat[pos[inside]] == flat[inside]
        return np.where(inside, pos, -1).astype(index)

    central = ll[0][0]
    maps = [block(central, central)]
    for lead in ll:
        for j in range(1, len(lead)):
            inner, outer = lead[j - 1], lead[j]
            maps += [block(outer, outer), block(inner, outer), block(outer, inner)]
    return maps


def pattern_of(mask):
    """`pattern` of a dense nb x nb boolean mask (symmetric)."""
    nb = mask.shape[0]
    pat = np.flatnonzero(mask)
    return pat, np.searchsorted(pat, (pat % nb) * nb + pat // nb)
