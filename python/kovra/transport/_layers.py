"""The layers of couplings of a model (`walk`): one breadth-first walk of the couplings
through its central region, which lays the positions of a model without positions of
its own and cuts a large central region into the layers that the containers then hold;
and the bias ramp of such a model (`Walk.ramp`), the potential of its couplings taken
as conductances.

A coupling is an element of H (any spin and k-point) off the diagonal, or of S (any
k-point), above rounding: larger than `ROUNDING` times the largest such element of H
(of S: the largest element, its diagonal of about 1 included). On-site energies, of any
size, set no scale. The tails that an orthogonalisation or another code leaves (1e-14
eV where the hoppings are eV) join no layers; what they would add to the layered solve
is below what double precision resolves of the couplings.
"""
import numpy as np

__all__ = ["ROUNDING", "rounding_floor", "walk", "Walk", "Ramp"]

# Elements below this part of the largest coupling of their matrix are rounding.
ROUNDING = 1e-13

# Every orbital is tied to the mean bias by this part of the largest conductance of the
# ramp (`Walk.ramp`): a part of the central region that nothing joins to the leads takes
# the mean bias, one joined by couplings of 1e-6 of the largest or more takes the
# potential of where it is joined; a uniform chain of L layers deviates from the linear
# ramp by about this times L^2 / 8 of the bias.
RAMP_TIE = 1e-12

# The log speaks of a ramp further than this part of the bias from the linear one.
RAMP_NOTE = 0.1

# The planes of a model without positions (Angstrom): one per layer, so far apart that the
# toy basis's functions of layers that are not neighbours do not meet on the grid.
LAYER_SPACING = 2.0


def largest_coupling(matrices, diagonal=False):
    """The largest element of these sparse matrices off their diagonal (with `diagonal`,
    on it too)."""
    largest = 0.0
    for m in matrices:
        a = np.abs(m.data)
        if not diagonal:
            rows = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
            a = a[rows != m.indices]
        largest = max(largest, float(a.max(initial=0.0)))
    return largest


def rounding_floor(matrices, overlap=False):
    """The size below which an element of these sparse matrices (H, or S with `overlap`)
    is rounding: `ROUNDING` times the largest coupling (of S, its largest element)."""
    return ROUNDING * largest_coupling(matrices, diagonal=overlap)


def _distinct(matrices):
    return list({id(m): m for m in matrices}.values())


def coupling_graph(model):
    """The couplings of `model`: a symmetric boolean CSR matrix over its orbitals, the
    elements of H and S above rounding."""
    import scipy.sparse as sp

    graph = None
    for mats, overlap in (([m for row in model._h_nz for m in row], False), (_distinct(model._s_nz), True)):
        floor = rounding_floor(mats, overlap)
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
    central orbital lies between lead 0 (0) and lead 1 (1), counted in layers (the
    positions of a model without them); None for other numbers of leads. ``ramp``: the
    bias ramp (`Ramp`, made when first read).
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
        self.fractions = self._fractions(central) if len(ll) == 2 else None
        self._model = model
        self._ramp = None

    @property
    def ramp(self):
        """The bias ramp of the model's central region (`Ramp`; None for other than two
        leads)."""
        if self._ramp is None and self.fractions is not None:
            self._ramp = Ramp(self._model, self.fractions)
        return self._ramp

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


class Ramp:
    """The bias ramp of a model without positions between two leads: the potential of its
    couplings taken as conductances, |H_ij - E_F S_ij|^2 between orbitals i and j (the
    mean over spins and k-points; E_F the leads' mean Fermi level), with lead 0's device
    layers at 0 and lead 1's at 1. What a chain of equal couplings gets is the linear
    ramp, a strip's columns each one potential; a weak coupling (a tunnel barrier, a
    contact) takes the drop in proportion to its resistance, and a dead end (a part that
    meets the rest at one orbital) lies at the potential where it meets it. It is
    continuous in H and S, and a coupling c changes it by about |c|^2 against the others.
    Every orbital is also tied to 1/2 by `RAMP_TIE` of the largest conductance, so that a
    part that nothing joins to the leads takes the mean.

    ``fractions``: per central orbital (in the order of ``ll_index[0][0]``) its place
    between lead 0 (0) and lead 1 (1). ``linear``: the linear ramp along the layers of
    couplings, where the model's positions put its orbitals (`Walk.fractions`); `note`
    says, for the log, where the ramp lies far from it.
    """

    def __init__(self, model, linear):
        import scipy.sparse as sp

        self._model, self.linear = model, linear
        ll = model.ll_index
        self.central = ll[0][0]
        self.leads = [np.concatenate(layers[1:]) for layers in ll]
        fermi = float(np.mean([lead.fermi for lead in model.leads]))
        weight = None
        count = 0
        for row in model._h_nz:
            for h, s in zip(row, model._s_nz):
                a = h - fermi * s if fermi != 0.0 else h
                w = sp.csr_array(abs(a).power(2))
                weight = w if weight is None else weight + w
                count += 1
        weight = sp.csr_array(weight / count)
        weight.setdiag(0.0)
        weight.eliminate_zeros()
        self.weight = sp.csr_array(0.5 * (weight + weight.T))  # H is Hermitian: to rounding already
        self.fractions = self._solve(self.weight)

    def _solve(self, weight):
        """The potential of conductances `weight` (symmetric, nb x nb) on the central
        orbitals, lead 0's layers at 0 and lead 1's at 1, every orbital tied to 1/2."""
        import scipy.sparse as sp
        from scipy.sparse.linalg import splu

        central = self.central
        n = len(central)
        largest = float(weight.data.max(initial=0.0))
        if largest == 0.0:
            return np.full(n, 0.5)
        tie = RAMP_TIE * largest
        rows = weight[central]
        inner = rows[:, central]
        to_lead1 = np.asarray(rows[:, self.leads[1]].sum(axis=1)).ravel()
        degree = np.asarray(rows.sum(axis=1)).ravel()
        laplacian = sp.diags(degree + tie) - inner
        x = splu(sp.csc_array(laplacian), permc_spec="MMD_AT_PLUS_A").solve(to_lead1 + 0.5 * tie)
        return np.clip(x, 0.0, 1.0)

    def note(self, bias):
        """What the log says of the ramp between `bias` (of the two leads) where it lies
        further than `RAMP_NOTE` of the bias from the linear one (None elsewhere): how
        far, and the coupling that takes the largest drop."""
        import scipy.sparse as sp

        span = float(bias[1] - bias[0])
        if span == 0.0 or len(self.central) == 0:
            return None
        apart = np.abs(self.fractions - self.linear)
        if not apart.max() > RAMP_NOTE:
            return None
        x = np.full(self._model.nb, np.nan)
        x[self.leads[0]], x[self.leads[1]] = 0.0, 1.0
        x[self.central] = self.fractions
        w = sp.coo_array(self.weight)
        keep = np.isfinite(x[w.row]) & np.isfinite(x[w.col]) & (w.row < w.col)
        r, c = w.row[keep], w.col[keep]
        drop = np.abs(x[r] - x[c])
        at = int(np.argmax(drop))
        i, j = int(r[at]), int(c[at])
        orbital = int(self.central[np.argmax(apart)])
        return (f"bias ramp: the central region's potential follows its couplings, each a conductance "
                f"|H_ij - E_F S_ij|^2 between the leads' levels, and lies up to {apart.max() * abs(span):.3g} V "
                f"(at orbital {orbital}) from the linear ramp along its layers of couplings; the largest drop, "
                f"{drop[at] * abs(span):.3g} of {abs(span):.3g} V, lies across the coupling of orbitals {i} and {j} "
                f"(conductance {w.data[keep][at]:.3g} eV^2 against the largest, {self.weight.data.max():.3g}); give "
                f"the orbitals' positions, TBModel(h, s, ll_index, leads, geometry=Geometry(...)) with "
                f"kovra.transport.tbmodel.Geometry, for a ramp along z between the leads, or put the potential you "
                f"want on the central region into H (as H + (Phi S + S Phi) / 2)")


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
