"""The model calculator's layout and containers: the orbitals of the device and the
leads, the layered matrices that hold H, S and D (`DeviceFill` fills them from the
model's nonzeros), the pattern on which Green's functions and density matrices are
computed, and the leads' bulk density matrices.

The functions take the calculator ``tp`` and set its attributes (see the calculator's
docstring, "Layout" and "Matrices").
"""
import copyreg
import weakref

import numpy as np

from kovra import mpi
from kovra.transport.layer_blocks import Banded_Sparse_HSD, CP_Sparse_HSD, Tp_Sparse_HSD
from kovra.transport.tbmodel import bulk_density


class Setup:
    """What the analysis reads of an atom's set-up: ``nao``, its number of orbitals."""

    __module__ = "kovra.transport.calculator"  # its public home, as pickles name it

    def __init__(self, nao):
        self.nao = int(nao)

    def __repr__(self):
        return f"Setup(nao={self.nao})"


def owner(obj):
    """The calculator that fills `obj` on demand (None once it is gone or for none)."""
    ref = obj.__dict__.get("_calculator")
    return ref() if ref is not None else None


def filled_on_demand(base, fill):
    """`base`, a container of the layered matrices, whose ``D`` the calculator that owns
    it (``_calculator``, a weak reference) fills by its method `fill` when ``D`` is read.
    Its pickles and copies are plain `base` objects with the density as it then is."""

    def get(self):
        tp = owner(self)
        if tp is not None:
            getattr(tp, fill)()
        return self.__dict__["D"]

    def put(self, value):
        self.__dict__["D"] = value

    def reduce(self, protocol):
        get(self)
        state = {k: v for k, v in self.__dict__.items() if k != "_calculator"}
        return copyreg._reconstructor, (base, object, None), state

    return type(base.__name__, (base,), {
        "__module__": __name__, "__qualname__": "filled_on_demand." + base.__name__,
        "__doc__": base.__doc__, "D": property(get, put, doc="Density matrices D[s][k] (filled on demand)."),
        "__reduce_ex__": reduce})


DeviceHSD = filled_on_demand(Tp_Sparse_HSD, "_ensure_density")
LeadHSD = filled_on_demand(Banded_Sparse_HSD, "_ensure_lead_density")
LeadCoupleHSD = filled_on_demand(CP_Sparse_HSD, "_ensure_lead_density")


class DeviceFill:
    """The model's S and H as this process's device containers hold them, in time of the
    nonzeros.

    Per local k-point q: the union pattern of S and every spin's H (CSR, over the device's
    orbitals; the pattern of H(phi) = H + (Phi S + S Phi)/2 at any bias), S and each H
    on it, and where each entry goes in the containers' blocks (the central block, and
    per lead and layer its on-site block and its couplings inward). Entries that join
    layers which are not neighbours have no block (`check` refuses any but rounding)."""

    def __init__(self, model, local_k):
        import scipy.sparse as sp

        self.model = model
        nb = model.nb
        self.layers, self.layer_of, near = self._layer_map(model.ll_index)
        self.position = np.empty(nb, np.int64)
        for idx in self.layers:
            self.position[idx] = np.arange(len(idx))
        # the blocks: (row layer, column layer, slot list name, lead, position)
        self.blocks = [(0, 0, "mol_h", None, None)]
        first = 1
        for i, lead in enumerate(model.ll_index):
            for j in range(1, len(lead)):
                inner = 0 if j == 1 else first + j - 2
                outer = first + j - 1
                for a, b, name in ((outer, outer, "diag_h"), (inner, outer, "upc_h"), (outer, inner, "dwnc_h")):
                    self.blocks.append((a, b, name, i, j - 1))
            first += len(lead) - 1
        self.slot = np.full(near.shape, -1, np.int64)
        for n, (a, b, _, _, _) in enumerate(self.blocks):
            self.slot[a, b] = n
        self.local_k = list(local_k)
        self.per_q = {}
        for q, k in self.local_k:
            s_nz = model._s_nz[k]
            h_nz = [model._h_nz[sp_][k] for sp_ in range(model.nspins)]
            union = abs(s_nz).astype(bool)
            for h in h_nz:
                union = union + abs(h).astype(bool)
            union = sp.csr_array(union)
            union.sort_indices()
            rows = np.repeat(np.arange(nb, dtype=np.int64), np.diff(union.indptr))
            cols = union.indices.astype(np.int64)
            key = rows * nb + cols

            def aligned(m):
                out = np.zeros(len(key), model.dtype)
                r = np.repeat(np.arange(nb, dtype=np.int64), np.diff(m.indptr))
                out[np.searchsorted(key, r * nb + m.indices)] = m.data
                return out

            slot = self.slot[self.layer_of[rows], self.layer_of[cols]]
            order = np.argsort(slot, kind="stable")
            bounds = np.searchsorted(slot[order], np.arange(len(self.blocks) + 1))
            scatter = []
            for n in range(len(self.blocks)):
                sel = order[bounds[n]:bounds[n + 1]]
                scatter.append((sel, self.position[rows[sel]], self.position[cols[sel]]))
            self.per_q[q] = dict(indptr=union.indptr, indices=union.indices, rows=rows, cols=cols,
                                 s=aligned(s_nz), h=[aligned(h) for h in h_nz], scatter=scatter)

    @staticmethod
    def _layer_map(ll):
        """(layers, layer of every orbital, which layers neighbour which): the central
        region is layer 0, then each lead's layers in a chain from it."""
        layers = [ll[0][0]] + [idx for lead in ll for idx in lead[1:]]
        layer_of = np.empty(sum(len(x) for x in layers), np.int64)
        for n, idx in enumerate(layers):
            layer_of[idx] = n
        near = np.eye(len(layers), dtype=bool)
        first = 1
        for lead in ll:
            for j in range(1, len(lead)):
                inner = 0 if j == 1 else first + j - 2
                near[inner, first + j - 1] = near[first + j - 1, inner] = True
            first += len(lead) - 1
        return layers, layer_of, near

    @classmethod
    def check(cls, model):
        """The model's S and H couple only neighbouring layers (each lead's layers in a
        chain from the central region), but for rounding."""
        _, layer_of, near = cls._layer_map(model.ll_index)
        for name, mats in (("H", [m for row in model._h_nz for m in row]), ("S", model._s_nz)):
            leak = largest = 0.0
            for m in mats:
                rows = np.repeat(np.arange(model.nb), np.diff(m.indptr))
                outside = ~near[layer_of[rows], layer_of[m.indices]]
                size = np.abs(m.data)
                largest = max(largest, float(size.max(initial=0.0)))
                leak = max(leak, float(size[outside].max(initial=0.0)))
            if leak > 1e-10 * max(1.0, largest):
                raise ValueError(f"the model's {name} couples layers that are not neighbours "
                                 f"(largest element outside the layered pattern: {leak:.3g})")

    def same_pattern(self, other):
        """Whether `other` (the fill of the model the containers hold) has this one's
        layout, element type, spins and k-points and patterns, so that its blocks take
        this one's values in place."""
        a, b = self.model, other.model
        if (a.dtype is not b.dtype or a.nb != b.nb or a.nspins != b.nspins or a.npk != b.npk
                or self.local_k != other.local_k or len(a.ll_index) != len(b.ll_index)):
            return False
        for la, lb in zip(a.ll_index, b.ll_index):
            if len(la) != len(lb) or not all(np.array_equal(x, y) for x, y in zip(la, lb)):
                return False
        return all(np.array_equal(self.per_q[q]["indptr"], other.per_q[q]["indptr"])
                   and np.array_equal(self.per_q[q]["indices"], other.per_q[q]["indices"]) for q in self.per_q)

    def s_values(self, q):
        return self.per_q[q]["s"]

    def h_values(self, q, spin, phi=None):
        """H of `spin` on local k-point q's pattern, plus (phi_m + phi_n) S_mn / 2 with a
        bias potential `phi` that is not zero."""
        d = self.per_q[q]
        if phi is None or not phi.any():
            return d["h"][spin]
        return d["h"][spin] + 0.5 * (phi[d["rows"]] + phi[d["cols"]]) * d["s"]

    def layered(self, q, values):
        """A new layered matrix of the layout (no buffers yet) holding `values` (None:
        zeros) on local k-point q's pattern: every block column-ordered, as the layered
        solves read them, made as zeros (untouched memory) and filled on the pattern."""
        from kovra.transport.layer_blocks import Block_Matrix, Tp_Layer_Blocks, _untouched_zeros

        tag = np.dtype(self.model.dtype)
        m = Tp_Layer_Blocks(tag, self.model.ll_index, None, True)
        for n, (a, b, name, i, j) in enumerate(self.blocks):
            blk = Block_Matrix(tag)
            blk.mat = _untouched_zeros(len(self.layers[a]), len(self.layers[b]), tag)
            if values is not None:
                sel, r, c = self.per_q[q]["scatter"][n]
                blk.mat[r, c] = values[sel]
            if name == "mol_h":
                m.mol_h = blk
            else:
                getattr(m, name)[i][j] = blk
        return m

    def write(self, m, q, values):
        """`values` on local k-point q's pattern into the blocks of the layered matrix m
        (made by `layered` for this pattern), in place."""
        for n, (a, b, name, i, j) in enumerate(self.blocks):
            sel, r, c = self.per_q[q]["scatter"][n]
            blk = m.mol_h if name == "mol_h" else getattr(m, name)[i][j]
            blk.mat[r, c] = values[sel]

    def central_pattern(self):
        """The pattern of the central block over every local k-point: CSR (indptr,
        indices) over the positions of the central region's orbitals."""
        import scipy.sparse as sp

        n = len(self.layers[0])
        rows, cols = [], []
        for d in self.per_q.values():
            sel, r, c = d["scatter"][0]
            rows.append(r)
            cols.append(c)
        r, c = (np.concatenate(x) if x else np.zeros(0, np.int64) for x in (rows, cols))
        m = sp.csr_array((np.ones(len(r), bool), (r, c)), shape=(n, n))
        m.sum_duplicates()
        return m.indptr, m.indices


def set_layout(tp, model):
    """The orbitals of the device and the leads, as the analysis reads them ("Layout")."""
    ll = model.ll_index
    tp.lead_num = len(ll)
    tp.nbmol = tp.nbmol_inner = model.nb
    tp.nblead = [lead.size for lead in model.leads]
    tp.ex_nb = tp.nbmol + sum(tp.nblead)
    start, tp.ex_index = tp.nbmol, []
    for m in tp.nblead:
        tp.ex_index.append(np.arange(start, start + m))
        start += m
    outer = np.concatenate([layers[-1] for layers in ll])
    keep = np.ones(model.nb, bool)
    keep[outer] = False
    tp.inner_mol_index = np.flatnonzero(keep)
    g = model.geometry
    tp.orbital_indices = g.orbital_indices.copy()
    tp.lead_orbital_indices = [np.asarray(x).copy() for x in g.lead_orbital_indices]
    owners = tp.orbital_indices[tp.inner_mol_index, 0]
    _, counts = np.unique(owners, return_counts=True)
    tp.inner_setups = [Setup(c) for c in counts]
    tp.lead_index = [np.sort(np.concatenate(layers[1:])) for layers in ll]
    tp._layers = None  # the central region's layers (None: one block), with the bias


def layer_fractions(model):
    """Where each orbital of the central region lies between lead 0 and lead 1, counted
    in layers of couplings, for the bias ramp of a model whose positions were not given
    (None for a model with a geometry of its own: its positions lay the ramp).

    The layers grow by couplings (H or S, any spin or k-point) through the central region
    from each lead's device layers: d_i is the number of couplings from lead i's layers to
    the orbital (1 for those that lead i's layer 1 reaches), and the orbital lies at
    d_0 / (d_0 + d_1) of the way from lead 0 to lead 1 (0 or 1 where only one lead reaches
    it, 1/2 where neither does). Every orbital of one layer, a strip's column or a site's
    spin orbitals, lies at one place whatever the orbitals' numbering; a side branch
    stays at the place where it leaves the way between the leads. Cost: a breadth-first
    walk over the model's nonzeros per lead."""
    if not model.geometry.from_layout:
        return None
    import scipy.sparse as sp
    from scipy.sparse.csgraph import dijkstra

    coupled = abs(model._s_nz[0]).astype(bool)
    for m in [x for row in model._h_nz for x in row] + list(model._s_nz[1:]):
        coupled = coupled + abs(m).astype(bool)
    coupled = sp.csr_array(coupled)
    central = model.ll_index[0][0]
    distance = []
    for layers in model.ll_index[:2]:
        lead = np.concatenate(layers[1:])
        nodes = np.concatenate([lead, central])
        graph = coupled[nodes][:, nodes]
        d = dijkstra(graph, directed=False, unweighted=True, indices=np.arange(len(lead)), min_only=True)
        distance.append(d[len(lead):])
    d0, d1 = distance
    with np.errstate(invalid="ignore"):
        x = d0 / (d0 + d1)
    x[np.isinf(d0) & np.isfinite(d1)] = 1.0
    x[np.isfinite(d0) & np.isinf(d1)] = 0.0
    x[np.isinf(d0) & np.isinf(d1)] = 0.5
    return x


def pattern(tp):
    """(flat indices into nb x nb of the pairs on which the Green's functions and the
    density matrix are computed, sorted; the position in it of each one's transposed
    pair): each layer with itself and its neighbours, from the layers, once per
    layout (`layered_pattern`)."""
    held = tp.__dict__.get("_pattern_held")
    key = (id(tp.model), id(tp._layers))
    if held is None or held[0] != key:
        held = tp.__dict__["_pattern_held"] = (key, layered_pattern(
            tp.model.ll_index, tp._layers, tp.nbmol))
    return held[1]


def mask(tp):
    """The pattern of `pattern` as an nb x nb boolean array."""
    flat = np.zeros(tp.nbmol * tp.nbmol, bool)
    flat[pattern(tp)[0]] = True
    return flat.reshape(tp.nbmol, tp.nbmol)


def layered_pattern(ll, layers, nb):
    """The pairs of orbitals on which the Green's functions and the density matrix are
    computed, as `pattern` gives them: each layer with itself and its neighbours, in
    time of the pattern's size. With the central region's `layers` (the containers'
    choice) these stand for the central region: lead 0's first layer meets the first
    of them, every other lead's the last."""
    chains = []
    for i, lead in enumerate(ll):
        central = lead[0] if layers is None else (layers[0] if i == 0 else layers[-1])
        chains.append([central] + list(lead[1:]))
    if layers is not None:
        chains.append(list(layers))
    flat = []
    for chain in chains:
        for a, b in zip(chain[:-1], chain[1:]):
            a, b = np.asarray(a, np.int64), np.asarray(b, np.int64)
            for x, y in ((a, a), (a, b), (b, a), (b, b)):
                flat.append((x[:, None] * nb + y[None, :]).ravel())
    pat = np.unique(np.concatenate(flat)) if flat else np.zeros(0, np.int64)
    # position in `pat` of the transposed entry of each (the pattern is symmetric)
    return pat, np.searchsorted(pat, (pat % nb) * nb + pat // nb)


def pattern_of(mask):
    """`pattern` of a dense nb x nb boolean mask (symmetric)."""
    nb = mask.shape[0]
    pat = np.flatnonzero(mask)
    return pat, np.searchsorted(pat, (pat % nb) * nb + pat // nb)


def log_central_layers(tp, model):
    """The containers' choice for the central region, in the log."""
    central = model.ll_index[0][0]
    layers = tp._layers
    if layers is None:
        if len(central) >= 64:  # smaller ones are one block whatever their structure
            tp.text(f"central region: {len(central)} orbitals, solved as one block")
        return
    tp.text(f"central region: {len(central)} orbitals ordered by their couplings into {len(layers)} layers "
            f"of at most {max(len(x) for x in layers)}, solved layer by layer: Green's functions and the "
            f"density matrix hold its blocks on the layers' pattern (each layer with itself and its "
            f"neighbours), zero elsewhere, as a layout given in these layers holds them")


def make_containers(tp, model):
    """The containers of the device (``hsd``) and of the leads (``lead_hsd``,
    ``lead_couple_hsd``) of `model`, and the lead self-energies on them; their density
    matrices filled when read."""
    DeviceFill.check(model)
    fill = DeviceFill(model, tp._local_k())
    dtype = model.dtype
    tag = "float64" if dtype is float else "complex128"
    ns, nq = tp.my_nspins, tp.my_npk
    old = tp.__dict__.get("_fill")
    # A model of the same layout and pattern (the next flux or gate value) refills the
    # device's containers in place, in time of its nonzeros.
    reuse = (old is not None and "hsd" in tp.__dict__ and tp.hsd.ns == ns and tp.hsd.npk == nq
             and fill.same_pattern(old))
    if reuse:
        # filled anew below: not the old model's density on demand meanwhile
        tp.hsd.__dict__.pop("_calculator", None)
    else:
        tp.hsd = DeviceHSD(dtype, ns, nq, model.ll_index, ex=True)
    tp._fill = fill
    tp.lead_layer_index = tp.hsd.ll_index
    tp.lead_hsd, tp.lead_couple_hsd = [], []
    _lead_containers(tp, model, tag, ns, nq)
    _device_containers(tp, model, dtype, ns, nq, reuse)
    # From here on the density matrices are filled when read.
    for c in [tp.hsd] + tp.lead_hsd + tp.lead_couple_hsd:
        c.__dict__["_calculator"] = weakref.ref(tp)


def _lead_containers(tp, model, tag, ns, nq):
    """The leads' on-site blocks and couplings outward: S, H unbiased, and slots for the
    bulk density."""
    for i, lead in enumerate(model.leads):
        # The whole coupling is its corner: the bulk density couples every pair of
        # orbitals of neighbouring layers even where H and S do not.
        onsite, couple = LeadHSD(tag, ns, nq), LeadCoupleHSD(tag, ns, nq, index=(0, lead.size))
        for ql, k in tp._local_k():
            onsite.reset(0, ql, lead.s00[k], "S", init=True)
            couple.reset(0, ql, lead.s01[k], "S", init=True)
        zero = np.zeros((lead.size, lead.size), model.dtype)
        for n, (sl, ql) in enumerate(tp._local):
            s, k = tp._pairs[n]
            # D: slots for the bulk density (`ensure_lead_density`)
            for flag, x00, x01 in (("H", lead.h00[s, k], lead.h01[s, k]), ("D", zero, zero)):
                onsite.reset(sl, ql, np.asarray(x00, model.dtype), flag, init=True)
                couple.reset(sl, ql, np.asarray(x01, model.dtype), flag, init=True)
        tp.lead_hsd.append(onsite)
        tp.lead_couple_hsd.append(couple)


def _device_containers(tp, model, dtype, ns, nq, reuse=False):
    """S, H (unbiased) and D of the device from the model's nonzeros: the blocks made
    as zeros and filled on the pattern (`DeviceFill`), or refilled in place when the
    containers hold a model of the same pattern; D's blocks zero until the density
    matrix is integrated."""
    from kovra.transport.selfenergy import LeadSelfEnergy

    fill = tp._fill
    hsd = tp.hsd
    for q, k in tp._local_k():
        if reuse:
            fill.write(hsd.S[q], q, fill.s_values(q))
        else:
            hsd.S[q] = fill.layered(q, fill.s_values(q))
    for n, (sl, ql) in enumerate(tp._local):
        s, k = tp._pairs[n]
        if reuse:
            fill.write(hsd.H[sl][ql], ql, fill.h_values(ql, s))
        else:
            hsd.H[sl][ql] = fill.layered(ql, fill.h_values(ql, s))
            hsd.__dict__["D"][sl][ql] = fill.layered(ql, None)
    hsd.append_lead_as_buffer(tp.lead_hsd, tp.lead_couple_hsd, tp.ex_index)
    hsd.s = hsd.pk = 0
    tp.selfenergies = [LeadSelfEnergy(a, b) for a, b in zip(tp.lead_hsd, tp.lead_couple_hsd)]
    for i, se in enumerate(tp.selfenergies):
        se.name = f"lead {i}"


def install_central_layers(tp):
    """The central region's layers from the model's pattern (the containers keep them
    as their choice until S or H are refilled), and the pattern that the Green's
    functions and the density matrix then take."""
    indptr, indices = tp._fill.central_pattern()
    layers = tp.hsd._central_layers_of_pattern(indptr, indices)
    old = tp._layers
    if layers is not None and old is not None and len(old) == len(layers) and all(
            np.array_equal(a, b) for a, b in zip(old, layers)):
        return  # the same layers: the pattern stays
    tp._layers = None if layers is None else list(layers)


def ensure_lead_density(tp):
    """The leads' bulk density matrices into the lead containers and the buffer layers
    of hsd.D, once per model: this process's pairs, no communication (inside a
    collective call agreed on over the world)."""
    tp._agreed_build("lead density", lambda: _fill_lead_density(tp), "lead containers")


def _fill_lead_density(tp):
    """Each lead's bulk density matrix of this process's pairs, from its Bloch bands."""
    model = tp.model
    device_d = tp.hsd.__dict__["D"]
    for i, lead in enumerate(model.leads):
        onsite, couple = tp.lead_hsd[i].__dict__["D"], tp.lead_couple_hsd[i].__dict__["D"]
        for n, (sl, ql) in enumerate(tp._local):
            mpi.interruption_point()
            s, k = tp._pairs[n]
            d00, d01, _ = bulk_density(lead.h00[s, k], lead.s00[k], lead.h01[s, k], lead.s01[k],
                                       tp.lead_fermi[i], tp.kt)
            d00, d01 = np.asarray(d00, model.dtype), np.asarray(d01, model.dtype)
            onsite[sl][ql].reset(d00)
            couple[sl][ql].reset(d01)
            buffer = device_d[sl][ql]
            buffer.diag_h[i][-1].reset(d00.copy())
            buffer.upc_h[i][-1].reset(d01.copy())
            buffer.dwnc_h[i][-1].reset(np.ascontiguousarray(d01.conj().T))
