"""The layers of couplings of a model (`walk`): one breadth-first walk of the couplings
through its central region, which lays the bias ramp and the positions of a model
without positions of its own, and cuts a large central region into the layers that the
containers then hold.

A coupling is an element of H (any spin and k-point) or S (any k-point) above rounding:
larger than `ROUNDING` times the largest element of that matrix (at least 1). The tails
that an orthogonalisation or another code leaves (1e-14 eV where the hoppings are eV)
join no layers; a model whose orbitals all couple to both leads has none between them.
"""
import numpy as np

__all__ = ["ROUNDING", "rounding_floor", "walk", "Walk"]

# Elements below this part of the largest one of their matrix are rounding.
ROUNDING = 1e-10

# The planes of a model without positions (Angstrom): one per layer, so far apart that the
# toy basis's functions of layers that are not neighbours do not meet on the grid.
LAYER_SPACING = 2.0


def rounding_floor(matrices):
    """The size below which an element of these sparse matrices (H or S) is rounding."""
    largest = max((float(np.abs(m.data).max(initial=0.0)) for m in matrices), default=0.0)
    return ROUNDING * max(1.0, largest)


def coupling_graph(model):
    """The couplings of `model`: a symmetric boolean CSR matrix over its orbitals, the
    elements of H and S above rounding."""
    import scipy.sparse as sp

    graph = None
    for mats in ([m for row in model._h_nz for m in row], list({id(m): m for m in model._s_nz}.values())):
        floor = rounding_floor(mats)
        for m in mats:
            # (copies of the model's index arrays: eliminate_zeros works in place)
            big = sp.csr_array((np.abs(m.data) > floor, m.indices.copy(), m.indptr.copy()), shape=m.shape)
            big.eliminate_zeros()
            graph = big if graph is None else graph + big
    graph = (graph + graph.T).astype(bool)
    graph = sp.csr_array(graph)
    graph.sort_indices()
    return graph


class Walk:
    """The walk of a model's couplings (`walk`).

    ``coupled``: the couplings (`coupling_graph`). ``d0``, ``d1``: per central orbital
    the couplings from lead 0's layers, and from lead 1's (with more leads, from any
    other lead's), to it (1 for those that the lead's layer 1 reaches; inf where no way
    leads). ``levels``: the central region's layers (basis indices, lead 0's first) when
    solving layer by layer pays, else None. ``fractions``: for two leads, where each
    central orbital lies between lead 0 (0) and lead 1 (1), counted in layers; None for
    other numbers of leads. ``crowded``: every orbital of a central region of two or
    more couples to both leads: no layer lies between them.
    """

    def __init__(self, model):
        from kovra.transport.layer_blocks import _central_walk

        ll = model.ll_index
        self.coupled = coupled = coupling_graph(model)
        central = ll[0][0]
        self.leads = [np.concatenate(layers[1:]) for layers in ll]
        inner = coupled[central][:, central]
        inner.sort_indices()
        # the central orbitals each lead's layers couple to
        contacts = [np.flatnonzero(coupled[central][:, lead].sum(axis=1)) for lead in self.leads]
        layers, d0, d1 = _central_walk(inner.indptr, inner.indices, contacts)
        self.levels = None if layers is None else [central[p] for p in layers]

        def from_layers(d):
            out = d.astype(float) + 1.0
            out[d < 0] = np.inf
            return out

        self.d0, self.d1 = from_layers(d0), from_layers(d1)
        self.crowded = len(ll) == 2 and len(central) > 1 and bool(np.all((d0 == 0) & (d1 == 0)))
        self.fractions = self._fractions(central) if len(ll) == 2 else None

    def _fractions(self, central):
        """The ramp's place of every central orbital (see `layer_fractions`)."""
        d0, d1 = self.d0, self.d1
        with np.errstate(invalid="ignore"):
            x = d0 / (d0 + d1)
        x[np.isinf(d0) & np.isfinite(d1)] = 1.0
        x[np.isfinite(d0) & np.isinf(d1)] = 0.0
        x[np.isinf(d0) & np.isinf(d1)] = 0.5
        if _may_have_dead_ends(self.coupled, central, self.leads[:2], d0, d1):
            hangs = _dead_ends(self.coupled, central, self.leads)
            ends = np.concatenate([x, [0.0, 1.0, np.nan]])  # ... and the terminals of lead 0, lead 1, the others
            dead = hangs >= 0
            x[dead] = np.where(np.isnan(ends[hangs[dead]]), x[dead], ends[hangs[dead]])
        return x

    def heights(self):
        """(heights of the central orbitals, D): along z, in layers, of a model without
        positions (`LAYER_SPACING` apart): lead 0's layers at 0, -1, ... outward, every
        other lead's at D, D + 1, ..., and each central orbital at its place between them
        (`fractions`; d0 / (d0 + d1) with more leads), D the couplings on the shortest way
        from lead 0's layer 1 to the other leads'."""
        d0, d1 = self.d0, self.d1
        total = d0 + d1
        length = float(total[np.isfinite(total)].min(initial=np.inf))
        if not np.isfinite(length):  # no way between the leads through the central region
            finite = np.concatenate([d0[np.isfinite(d0)], d1[np.isfinite(d1)]])
            length = float(finite.max(initial=0.0)) + 1.0
        x = self.fractions
        if x is None:
            with np.errstate(invalid="ignore"):
                x = d0 / total
            x[np.isinf(d0) & np.isfinite(d1)] = 1.0
            x[np.isfinite(d0) & np.isinf(d1)] = 0.0
            x[np.isinf(d0) & np.isinf(d1)] = 0.5
        return x * length, length


def walk(model):
    """The `Walk` of `model`, made once and kept with the model."""
    held = model.__dict__.get("_coupling_walk")
    if held is None:
        held = model.__dict__["_coupling_walk"] = Walk(model)
    return held


def _may_have_dead_ends(coupled, central, leads, d0, d1):
    """False where no central orbital can be in a dead end: each has a neighbour nearer to
    lead 0 and another one nearer to lead 1 (lead i's layers count as nearer to lead i).
    In a dead end the orbitals next to the one it hangs from have that one as their only
    neighbour nearer to either lead, and orbitals that a lead does not reach have none."""
    inner = coupled[central][:, central].tocoo()
    r, c = inner.row[inner.row != inner.col], inner.col[inner.row != inner.col]
    n = len(central)
    nearer0, nearer1 = d0[c] < d0[r], d1[c] < d1[r]
    count0 = np.bincount(r, weights=nearer0, minlength=n)
    count1 = np.bincount(r, weights=nearer1, minlength=n)
    both = np.bincount(r, weights=nearer0 & nearer1, minlength=n)
    count0 = count0 + (coupled[central][:, leads[0]].sum(axis=1) > 0)
    count1 = count1 + (coupled[central][:, leads[1]].sum(axis=1) > 0)
    fine = (count0 >= 1) & (count1 >= 1) & ~((count0 == 1) & (count1 == 1) & (both == 1))
    return not bool(np.all(fine))


def _dead_ends(coupled, central, leads):
    """For each central orbital, the one it hangs from (a central orbital, or len(central)
    for lead 0's layers, + 1 for lead 1's, + 2 for any other lead's), -1 for those on a
    way between the leads (and those no way reaches).

    The graph of the central orbitals' couplings gets a terminal per lead (0, 1, and one
    for all others, coupled to both), joined to the orbitals coupled to that lead's layers,
    and an edge between terminals 0 and 1. An orbital lies on a way between the leads when
    it is in the biconnected block of that edge; every other one hangs, with everything
    beyond it, from the cut vertex through which its part meets that block. Found by one
    depth-first walk from terminal 0 (Tarjan's low points): a tree edge p -> c with
    low(c) >= disc(p) whose subtree does not hold terminal 1 hangs that subtree from p."""
    import scipy.sparse as sp

    n = len(central)
    inner = sp.csr_array(coupled[central][:, central])
    ta, tb, tc = n, n + 1, n + 2
    rows, cols = [inner.nonzero()[0]], [inner.nonzero()[1]]
    for t, lead in zip((ta, tb), leads[:2]):
        touching = np.flatnonzero(coupled[central][:, lead].sum(axis=1))
        rows += [touching, np.full(len(touching), t)]
        cols += [np.full(len(touching), t), touching]
    others = np.concatenate(leads[2:]) if len(leads) > 2 else np.zeros(0, np.int64)
    touching = np.flatnonzero(coupled[central][:, others].sum(axis=1)) if len(others) else np.zeros(0, np.int64)
    rows += [touching, np.full(len(touching), tc), [ta, tb, ta, tc, tb, tc]]
    cols += [np.full(len(touching), tc), touching, [tb, ta, tc, ta, tc, tb]]
    rows, cols = np.concatenate(rows).astype(np.int64), np.concatenate(cols).astype(np.int64)
    keep = rows != cols
    graph = sp.csr_array((np.ones(int(keep.sum()), bool), (rows[keep], cols[keep])), shape=(n + 3, n + 3))
    graph.sum_duplicates()
    graph.sort_indices()
    indptr, indices = graph.indptr.tolist(), graph.indices.tolist()
    size = n + 3
    disc, low, parent, holds_b = [-1] * size, [0] * size, [-1] * size, [False] * size
    following, end = indptr[:-1], indptr[1:]  # each orbital's next neighbour to look at
    holds_b[tb] = True
    order = [ta]
    disc[ta] = 0
    stack = [ta]
    while stack:
        v = stack[-1]
        i = following[v]
        if i < end[v]:
            following[v] = i + 1
            u = indices[i]
            du = disc[u]
            if du < 0:
                parent[u] = v
                disc[u] = low[u] = len(order)
                order.append(u)
                stack.append(u)
            elif du < low[v] and u != parent[v]:
                low[v] = du
        else:
            stack.pop()
            p = parent[v]
            if p >= 0:
                if low[v] < low[p]:
                    low[p] = low[v]
                if holds_b[v]:
                    holds_b[p] = True
    hangs = [-1] * (n + 3)
    for v in order[1:]:
        p = parent[v]
        if hangs[p] >= 0:
            hangs[v] = hangs[p]
        elif low[v] >= disc[p] and not holds_b[v]:
            hangs[v] = p
    return np.array(hangs[:n], np.int64)
