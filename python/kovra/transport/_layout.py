"""The layout of a model (`Layout`): the orbitals of the device and the leads, the
layered matrices that hold H, S and D (`DeviceFill` fills them from the model's
nonzeros), the lead self-energies, the pattern on which Green's functions and density
matrices are computed, and the leads' bulk density matrices. The model calculator owns
one and exposes its attributes under the same names.
"""
import copy
import copyreg
import math
import weakref

import numpy as np
from ase.units import Bohr, Hartree

from kovra import mpi
from kovra.transport import _layers
from kovra.transport._patterns import (  # noqa: F401  (read as _layout.<name> too)
    layered_blocks, layered_csr, layered_pattern, pattern_maps, pattern_of, split_layout, transposed_positions)
from kovra.transport.layer_blocks import Banded_Sparse_HSD, CP_Sparse_HSD, Tp_Sparse_HSD, Tp_Sparse_PM
from kovra.transport.selfenergy import select
from kovra.transport.tbmodel import bulk_density

# A layout given by hand may leave out of its layered blocks elements that couple layers
# which are not neighbours up to this part of the largest coupling of their matrix (the
# decaying tails of a Hamiltonian cut into principal layers): the log says so. Larger
# ones would change T beyond what the tails of such a model are trusted to, and are refused.
LEFT_OUT = 1e-10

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

    def deepcopy(self, memo):
        # Copied with the calculator that owns it (copy.deepcopy(tp)), the container stays
        # filled on demand, by the copy: copying fills nothing. Copied alone, it is a plain
        # `base` with the density as it now is, as its pickle.
        tp = owner(self)
        along = tp is not None and id(tp) in memo
        if not along:
            get(self)
        new = copyreg._reconstructor(type(self) if along else base, object, None)
        memo[id(self)] = new
        state = {k: v for k, v in list(self.__dict__.items()) if k != "_calculator"}
        new.__dict__.update(copy.deepcopy(state, memo))
        if along:
            new.__dict__["_calculator"] = weakref.ref(memo[id(tp)])
        return new

    return type(base.__name__, (base,), {
        "__module__": __name__, "__qualname__": "filled_on_demand." + base.__name__,
        "__doc__": base.__doc__, "D": property(get, put, doc="Density matrices D[s][k] (filled on demand)."),
        "__reduce_ex__": reduce, "__deepcopy__": deepcopy})


def _formed_block_class():
    """A `Block_Matrix` of the device's containers that holds only its entries until its
    ``mat`` is read: (rows, cols, dtype, r, c, values), values None for zeros. Read, it is
    formed as untouched zeros filled at (r, c) and kept; the layered solves on the chains'
    parts read the entries where the block is not formed yet (each block formed for the
    moment it enters, then let go), so that a long device's H, S and D take the memory of
    their nonzeros until a computation reads their dense blocks. Its pickles and copies
    are plain `Block_Matrix` objects with the block formed."""
    from kovra.transport.layer_blocks import Block_Matrix, _untouched_zeros

    def of_entries(entries):
        rows, cols, dtype, r, c, values = entries
        mat = _untouched_zeros(rows, cols, np.dtype(dtype))
        if values is not None:
            mat[r, c] = values
        return mat

    def formed(self):
        d = self.__dict__
        if "mat" not in d:
            d["mat"] = of_entries(d.pop("_entries"))
        return d["mat"]

    def put(self, value):
        self.__dict__.pop("_entries", None)
        self.__dict__["mat"] = value

    def state(self):
        # (a block not formed yet is formed for its pickle or copy alone)
        out = {k: v for k, v in self.__dict__.items() if k != "_entries"}
        if "mat" not in out:
            out["mat"] = of_entries(self.__dict__["_entries"])
        return out

    def reduce(self, protocol):
        return copyreg._reconstructor, (Block_Matrix, object, None), state(self)

    def deepcopy(self, memo):
        new = copyreg._reconstructor(Block_Matrix, object, None)
        memo[id(self)] = new
        new.__dict__.update(copy.deepcopy(state(self), memo))
        return new

    return type("Block_Matrix", (Block_Matrix,), {
        "__module__": __name__, "__qualname__": "FormedWhenRead.Block_Matrix", "__doc__": Block_Matrix.__doc__,
        "mat": property(formed, put, doc="The block's array (formed from its entries when first read)."),
        "__reduce_ex__": reduce, "__deepcopy__": deepcopy})


FormedWhenRead = _formed_block_class()


def formed_blocks(m):
    """How many of the layered matrix m's blocks (real layers) hold their array."""
    return sum("mat" in b.__dict__ for b in layered_blocks(m))


DeviceHSD = filled_on_demand(Tp_Sparse_HSD, "_ensure_density")
LeadHSD = filled_on_demand(Banded_Sparse_HSD, "_ensure_lead_density")
LeadCoupleHSD = filled_on_demand(CP_Sparse_HSD, "_ensure_lead_density")


class DeviceFill:
    """The model's S and H as this process's device containers hold them, in time of the
    nonzeros: in the layout `ll_index` (default the model's; the same orbitals, the
    central region possibly cut into layers of lead 0's chain).

    Per local k-point q: the union pattern of S and every spin's H (CSR, over the device's
    orbitals; the pattern of H(phi) = H + (Phi S + S Phi)/2 at any bias), S and each H
    on it, and where each entry goes in the containers' blocks (the central block, and
    per lead and layer its on-site block and its couplings inward). Entries that join
    layers which are not neighbours have no block (`check` refuses any but rounding)."""

    def __init__(self, model, local_k, ll_index=None, previous=None):
        import scipy.sparse as sp

        self.model = model
        self.ll_index = model.ll_index if ll_index is None else ll_index
        nb = model.nb
        self.layers, self.layer_of, near = self._layer_map(self.ll_index)
        self.position = np.empty(nb, np.int64)
        for idx in self.layers:
            self.position[idx] = np.arange(len(idx))
        # the blocks: (row layer, column layer, slot list name, lead, position)
        self.blocks = [(0, 0, "mol_h", None, None)]
        first = 1
        for i, lead in enumerate(self.ll_index):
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
        # `previous` (the fill of the model the containers hold) lends its pattern where
        # this model's matrices have the same nonzeros' places: only their values are read
        lend = previous is not None and self._same_places(previous)
        for q, k in self.local_k:
            s_nz = model._s_nz[k]
            h_nz = [model._h_nz[sp_][k] for sp_ in range(model.nspins)]
            if lend:
                held = previous.per_q[q]
                size = len(held["indices"])
                self.per_q[q] = dict(held, s=self._placed(s_nz, held["s_at"], size),
                                     h=[self._placed(h, at, size) for h, at in zip(h_nz, held["h_at"])])
                continue
            union = abs(s_nz).astype(bool)
            for h in h_nz:
                union = union + abs(h).astype(bool)
            union = sp.csr_array(union)
            union.sort_indices()
            rows = np.repeat(np.arange(nb, dtype=np.int64), np.diff(union.indptr))
            cols = union.indices.astype(np.int64)
            key = rows * nb + cols

            def place(m):
                r = np.repeat(np.arange(nb, dtype=np.int64), np.diff(m.indptr))
                return np.searchsorted(key, r * nb + m.indices)

            slot = self.slot[self.layer_of[rows], self.layer_of[cols]]
            order = np.argsort(slot, kind="stable")
            bounds = np.searchsorted(slot[order], np.arange(len(self.blocks) + 1))
            scatter = []
            for n in range(len(self.blocks)):
                sel = order[bounds[n]:bounds[n + 1]]
                scatter.append((sel, self.position[rows[sel]], self.position[cols[sel]]))
            s_at, h_at = place(s_nz), [place(h) for h in h_nz]
            self.per_q[q] = dict(indptr=union.indptr, indices=union.indices, rows=rows, cols=cols,
                                 s=self._placed(s_nz, s_at, len(key)),
                                 h=[self._placed(h, at, len(key)) for h, at in zip(h_nz, h_at)],
                                 s_at=s_at, h_at=h_at, scatter=scatter)

    def _placed(self, m, at, size):
        """The nonzeros of m on a pattern of `size` entries, `at` their places in it."""
        out = np.zeros(size, self.model.dtype)
        out[at] = m.data
        return out

    def _same_places(self, other):
        """Whether `other` (a fill) has this one's layout, element type, k-points and the
        places of every nonzero of S and H."""
        a, b = self.model, other.model
        return (a.dtype is b.dtype and self.local_k == other.local_k and _same_layout(self.ll_index, other.ll_index)
                and _same_nonzeros(a, b))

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
        chain from the central region), but for what the blocks may leave out: elements
        outside the layered pattern up to `LEFT_OUT` of the largest coupling of their
        matrix. Above rounding (`_layers.rounding_floor`) what is left out is said: the
        returned note (None when nothing above rounding is left out)."""
        from kovra.transport._checked_parts import found_once

        def outside(m):
            """The places of m's entries outside the layered pattern."""
            _, layer_of, near = cls._layer_map(model.ll_index)
            rows = np.repeat(np.arange(model.nb), np.diff(m.indptr))
            return np.flatnonzero(~near[layer_of[rows], layer_of[m.indices]])

        layout = [idx for layers in model.ll_index for idx in layers]
        notes = []
        for name, mats in (("H", [m for row in model._h_nz for m in row]), ("S", model._s_nz)):
            leak = 0.0
            for m in mats:
                places = found_once("outside the layers", [m.indptr, m.indices] + layout, lambda: outside(m))
                leak = max(leak, float(np.abs(m.data[places]).max(initial=0.0)))
            if not leak:  # (nothing left out)
                continue
            floor = _layers.rounding_floor(mats, overlap=name == "S")
            if leak <= floor:
                continue
            largest = floor / _layers.ROUNDING
            if leak > LEFT_OUT * largest:
                raise ValueError(f"the model's {name} couples layers that are not neighbours (largest element "
                                 f"outside the layered pattern: {leak:.3g}, {leak / largest:.2g} of its largest "
                                 f"coupling, above the {LEFT_OUT:g} the layers may leave out); give the layers "
                                 f"that hold it as one central region, which the calculator orders into layers "
                                 f"of its couplings")
            notes.append(f"{name} by at most {leak:.3g} ({leak / largest:.2g} of its largest coupling)")
        if not notes:
            return None
        return ("layers: the model couples layers that are not neighbours, " + " and ".join(notes) +
                "; the layered blocks leave that out, which moves T and the DOS by about as much relative; "
                "give the layers that hold it as one central region to keep it")

    def same_pattern(self, other):
        """Whether `other` (the fill of the model the containers hold) has this one's
        layout, element type, spins and k-points and patterns, so that its blocks take
        this one's values in place."""
        a, b = self.model, other.model
        if (a.dtype is not b.dtype or a.nb != b.nb or a.nspins != b.nspins or a.npk != b.npk
                or self.local_k != other.local_k):
            return False
        if not (_same_layout(a.ll_index, b.ll_index) and _same_layout(self.ll_index, other.ll_index)):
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
        solves read them, formed (as zeros, untouched memory, filled on the pattern) when
        it is first read (`FormedWhenRead`)."""
        from kovra.transport.layer_blocks import Tp_Layer_Blocks

        tag = np.dtype(self.model.dtype)
        m = Tp_Layer_Blocks(tag, self.ll_index, None, True)
        for n, (a, b, name, i, j) in enumerate(self.blocks):
            blk = FormedWhenRead(tag)
            blk.__dict__["_entries"] = self._entries(q, n, values)
            if name == "mol_h":
                m.mol_h = blk
            else:
                getattr(m, name)[i][j] = blk
        return m

    def _entries(self, q, n, values):
        a, b = self.blocks[n][:2]
        sel, r, c = self.per_q[q]["scatter"][n]
        return (len(self.layers[a]), len(self.layers[b]), np.dtype(self.model.dtype).str, r, c,
                None if values is None else values[sel])

    def write(self, m, q, values):
        """`values` on local k-point q's pattern into the blocks of the layered matrix m
        (made by `layered` for this pattern), in place (as new entries where a block is not
        formed yet)."""
        for n, (a, b, name, i, j) in enumerate(self.blocks):
            blk = m.mol_h if name == "mol_h" else getattr(m, name)[i][j]
            if "mat" in blk.__dict__:
                sel, r, c = self.per_q[q]["scatter"][n]
                blk.mat[r, c] = values[sel]
            else:
                blk.__dict__["_entries"] = self._entries(q, n, values)


def _lend_walk(model, previous):
    """Give `model` the walk of the couplings of the model `previous` (a layout) holds where
    the two have the same layers and the same places of nonzeros in S and H, and every
    nonzero of both lies above rounding (`_layers.coupling_graph`): the same couplings, so
    the same walk (its bias ramp, which reads the values, is the model's own). Returns
    whether every nonzero of `model` lies above rounding (None where not asked)."""
    import copy

    if previous is None or "_coupling_walk" in model.__dict__:
        return None
    other = previous.model
    if not (_same_layout(model.ll_index, other.ll_index) and _same_nonzeros(model, other)):
        return None
    above = _above_rounding(model)
    before = previous.__dict__.get("_above_rounding")
    if above and (before if before is not None else _above_rounding(other)):
        walk = copy.copy(previous._walk)
        walk._model, walk._ramp = model, None
        model.__dict__["_coupling_walk"] = walk
    return above


def _same_nonzeros(model, other):
    """Whether the two models' H and S (every spin and k-point) hold their nonzeros at the
    same places."""
    if (model.nspins, model.npk, model.nb) != (other.nspins, other.npk, other.nb):
        return False
    pairs = list(zip([m for row in model._h_nz for m in row], [m for row in other._h_nz for m in row]))
    pairs += list(zip(model._s_nz, other._s_nz))
    return all(x is y or (np.array_equal(x.indptr, y.indptr) and np.array_equal(x.indices, y.indices))
               for x, y in pairs)


def _above_rounding(model):
    """Whether every nonzero of the model's H and S lies above rounding (`_layers`)."""
    for mats, overlap in (([m for row in model._h_nz for m in row], False), (list(model._s_nz), True)):
        floor = _layers.rounding_floor(mats, overlap)
        if not all(float(np.abs(m.data).min(initial=np.inf)) > floor for m in mats):
            return False
    return True


def _same_layout(mine, theirs):
    """Whether two layouts (per lead, lists of index arrays) list the same orbitals."""
    return len(mine) == len(theirs) and all(
        len(la) == len(lb) and all(x is y or np.array_equal(x, y) for x, y in zip(la, lb)) for la, lb in zip(mine, theirs))


def _same_leads(model, other):
    """Whether the two models' leads hold the same arrays (read-only: the same values)."""
    names = ("h00", "s00", "h01", "s01")
    return len(model.leads) == len(other.leads) and model.dtype is other.dtype and all(
        getattr(a, x) is getattr(b, x) for a, b in zip(model.leads, other.leads) for x in names)


def pair_split(nspins, npk, kpt_comm):
    """(my_nspins, my_npk, pairs): this process's (spin, k-point) pairs, spin-major, in
    equal consecutive runs over the ranks of `kpt_comm` (ValueError when they do not
    divide into whole spins or whole parts of one spin's k-points)."""
    nk = kpt_comm.size
    total = nspins * npk
    if total % nk:
        raise ValueError(f"Transport: {nspins} spins x {npk} k-points do not split into {nk} equal "
                         f"runs over the k-point groups (kpt_parallel)")
    run = total // nk
    if run % npk == 0:
        my_nspins, my_npk = run // npk, npk
    elif npk % run == 0:
        my_nspins, my_npk = 1, run
    else:
        raise ValueError(f"Transport: runs of {run} (spin, k-point) pairs do not form whole spins or "
                         f"whole parts of one spin's {npk} k-points")
    start = kpt_comm.rank * run
    pairs = [divmod(n, npk) for n in range(start, start + run)]
    return my_nspins, my_npk, pairs


class Layout:
    """The layout of a model on this process's (spin, k-point) pairs: its orbitals, the
    containers holding H, S and D, the lead self-energies and the pattern on which the
    Green's functions and the density matrix are computed. Made from the model alone
    (and the communicator of the k-point groups, which splits the pairs); it neither
    communicates nor knows of a calculator.

    ``Layout(model, kpt_comm=serial, bias=None, gate=0.0, previous=None)``: H holds the
    model's Hamiltonian plus the bias potential of `bias` (default zeros) and `gate`
    (`set_bias`); `previous`, the layout of the model the containers held before, lends
    its containers when this model has its layout and pattern (the next value of a flux
    or a gate), which are then refilled in place in time of the nonzeros; its lead
    containers when this model's leads hold the same arrays; its walk of the couplings
    and its fill's pattern when the nonzeros sit at the same places (`_lend_walk`).

    Orbitals (``nb`` device orbitals, the basis of the model)
        nbmol, nbmol_inner: nb, the order of ``hsd.S[k].recover()``. nblead[i]: orbitals
        of one principal layer of lead i. lead_num: number of leads. lead_layer_index:
        ``hsd.ll_index``, per lead [central indices, device layers counted outward], the
        containers' layout: the model's, or with ``_layers`` its central region cut into
        them (see Pattern). lead_index[i] follows the model's layout.
        ex_index[i]: positions of lead i's buffer layer, after the device: ex_nb = nbmol
        + sum(nblead). inner_mol_index: every device orbital but those of each lead's
        outermost device layer (sorted). inner_setups: one `Setup` per atom owning an
        inner orbital (in atom order). orbital_indices: nb x 2 integer array, owner atom
        and angular momentum l of every orbital; lead_orbital_indices[i] the same for one
        principal layer of lead i (atoms counted within the layer). lead_index[i]: device
        orbitals of lead i's layers (all of them, sorted).
    Pairs
        my_nspins, my_npk: the local spins and k-points (`pair_split`); my_ks_map: rows
        [spin, k-point] of the global indices, one per local pair in loop order (spin
        outer); ``_pairs`` the same as tuples, ``_local`` the local indices (sl, ql).
    Containers
        hsd: `Tp_Sparse_HSD` over the local pairs with one buffer layer per lead: H[s][q]
        holds H(phi) = H + (Phi S + S Phi)/2, S[q] the overlap, D[s][q] the density
        matrix; buffers: H00 + bias*S00, S00, and the lead's bulk density matrix.
        lead_hsd[i], lead_couple_hsd[i]: `Banded_Sparse_HSD` / `CP_Sparse_HSD`, the lead's
        on-site blocks and couplings outward (unbiased H; D the bulk density matrix from
        the lead's Bloch bands, `fill_lead_density`). selfenergies[i]: `LeadSelfEnergy` of
        lead i with ``set_bias(bias[i])``: Sigma_i(E - bias[i]).
    Pattern
        ``_layers``: the central region's layers of couplings (`_layers.walk`; None: one
        block), which the containers hold as layers of lead 0's chain (``hsd.ll_index``:
        the last layer is their central region, the others come before lead 0's own
        layers), so that no block is larger than a layer. `pattern` and `mask`: the pairs
        of orbitals on which the Green's functions and the density matrix are computed.
    """

    def __init__(self, model, kpt_comm=mpi.serial_comm, bias=None, gate=0.0, previous=None):
        self.model = model
        self.my_nspins, self.my_npk, self._pairs = pair_split(model.nspins, model.npk, kpt_comm)
        self.my_ks_map = np.array(self._pairs, dtype=int).reshape(-1, 2)
        self._local = [(n // self.my_npk, n % self.my_npk) for n in range(len(self._pairs))]
        self._above_rounding = _lend_walk(model, previous)
        self._set_orbitals(model, previous)
        self._make_containers(model, previous)
        self.set_bias([0.0] * self.lead_num if bias is None else bias, gate)
        if self._same_split:
            # (refilled in place on the same pattern, S the same: the chains' parts are too)
            self.hsd._keep_split_plans()
        # the work matrix's arrays made now, not by the first Green's function
        self.select(*self._local[0])
        self.hsd._prepare_work_matrix()

    def _set_orbitals(self, model, previous=None):
        """The orbitals of the device and the leads, as the analysis reads them (the set-ups
        of `previous`, a layout, where its atoms own as many inner orbitals each)."""
        ll = model.ll_index
        self.lead_num = len(ll)
        self.nbmol = self.nbmol_inner = model.nb
        self.nblead = [lead.size for lead in model.leads]
        self.ex_nb = self.nbmol + sum(self.nblead)
        start, self.ex_index = self.nbmol, []
        for m in self.nblead:
            self.ex_index.append(np.arange(start, start + m))
            start += m
        outer = np.concatenate([layers[-1] for layers in ll])
        keep = np.ones(model.nb, bool)
        keep[outer] = False
        self.inner_mol_index = np.flatnonzero(keep)
        g = model.geometry
        self.orbital_indices = g.orbital_indices.copy()
        self.lead_orbital_indices = [np.asarray(x).copy() for x in g.lead_orbital_indices]
        owners = self.orbital_indices[self.inner_mol_index, 0]
        _, counts = np.unique(owners, return_counts=True)
        held = None if previous is None else previous.__dict__.get("_setup_counts")
        if held is not None and np.array_equal(held, counts):
            self.inner_setups = previous.inner_setups
        else:
            self.inner_setups = [Setup(c) for c in counts]
        self._setup_counts = counts
        self.lead_index = [np.sort(np.concatenate(layers[1:])) for layers in ll]
        self._walk = _layers.walk(model)
        self._layers = self._walk.levels  # the central region's layers (None: one block)
        self._ramp_said = False

    def local_k(self):
        """(local k index, global k-point) of this process, once each."""
        seen = {}
        for n, (sl, ql) in enumerate(self._local):
            seen.setdefault(ql, self._pairs[n][1])
        return sorted(seen.items())

    # ------------------------------------------------------------------ containers
    def _make_containers(self, model, previous):
        """The containers of the device (``hsd``) and of the leads (``lead_hsd``,
        ``lead_couple_hsd``) of `model`, and the lead self-energies on them."""
        self.left_out_note = DeviceFill.check(model)
        fill = DeviceFill(model, self.local_k(), split_layout(model.ll_index, self._layers),
                          None if previous is None else previous._fill)
        dtype = model.dtype
        tag = "float64" if dtype is float else "complex128"
        ns, nq = self.my_nspins, self.my_npk
        # A model of the same layout and pattern (the next flux or gate value) refills the
        # device's containers in place, in time of its nonzeros.
        old = None if previous is None else previous.hsd
        reuse = old is not None and old.ns == ns and old.npk == nq and fill.same_pattern(previous._fill)
        self._same_split = reuse and all(np.array_equal(fill.s_values(q), previous._fill.s_values(q))
                                         for q, _ in self.local_k())
        if reuse:
            # filled anew below: not the old model's density on demand meanwhile
            old.__dict__.pop("_calculator", None)
            self.hsd = old
        else:
            self.hsd = DeviceHSD(dtype, ns, nq, fill.ll_index, ex=True)
        self._fill = fill
        self.lead_layer_index = self.hsd.ll_index
        # Leads of the same blocks (the arrays themselves: read-only, see TBModel) keep their
        # containers, and the device's buffer layers hold them already.
        same_leads = reuse and _same_leads(model, previous.model)
        if same_leads:
            self.lead_hsd, self.lead_couple_hsd = previous.lead_hsd, previous.lead_couple_hsd
        else:
            self.lead_hsd, self.lead_couple_hsd = [], []
            self._lead_containers(model, tag, ns, nq)
        self._device_containers(model, reuse, same_leads, previous)

    def _lead_containers(self, model, tag, ns, nq):
        """The leads' on-site blocks and couplings outward: S, H unbiased, and slots for the
        bulk density."""
        for i, lead in enumerate(model.leads):
            # The whole coupling is its corner: the bulk density couples every pair of
            # orbitals of neighbouring layers even where H and S do not.
            onsite, couple = LeadHSD(tag, ns, nq), LeadCoupleHSD(tag, ns, nq, index=(0, lead.size))
            for ql, k in self.local_k():
                onsite.reset(0, ql, lead.s00[k], "S", init=True)
                couple.reset(0, ql, lead.s01[k], "S", init=True)
            zero = np.zeros((lead.size, lead.size), model.dtype)
            for n, (sl, ql) in enumerate(self._local):
                s, k = self._pairs[n]
                # D: slots for the bulk density (`fill_lead_density`)
                for flag, x00, x01 in (("H", lead.h00[s, k], lead.h01[s, k]), ("D", zero, zero)):
                    onsite.reset(sl, ql, np.asarray(x00, model.dtype), flag, init=True)
                    couple.reset(sl, ql, np.asarray(x01, model.dtype), flag, init=True)
            self.lead_hsd.append(onsite)
            self.lead_couple_hsd.append(couple)

    def _device_containers(self, model, reuse=False, same_leads=False, previous=None):
        """S, H and D of the device from the model's nonzeros: the blocks made as zeros and
        filled on the pattern (`DeviceFill`), or refilled in place when the containers hold
        a model of the same pattern (H then by `set_bias`, which follows); D's blocks zero
        until the density matrix is integrated. The lead self-energies start from what
        those of `previous` hold of their last blocks (kept where the blocks are the same)."""
        from kovra.transport.selfenergy import LeadSelfEnergy

        fill = self._fill
        hsd = self.hsd
        for q, k in self.local_k():
            if reuse:
                if not self._same_split:  # (else S holds these values)
                    fill.write(hsd.S[q], q, fill.s_values(q))
            else:
                hsd.S[q] = fill.layered(q, fill.s_values(q))
        for n, (sl, ql) in enumerate(self._local):
            s, k = self._pairs[n]
            if not reuse:
                hsd.H[sl][ql] = fill.layered(ql, fill.h_values(ql, s))
                hsd.__dict__["D"][sl][ql] = fill.layered(ql, None)
        if not same_leads:
            hsd.append_lead_as_buffer(self.lead_hsd, self.lead_couple_hsd, self.ex_index)
        # the bias whose H00 + bias S00 the buffer layers of H hold, per lead (`set_bias`)
        held = previous.__dict__.get("_buffer_bias") if same_leads else None
        self._buffer_bias = list(held) if held else [None] * len(model.leads)
        hsd.s = hsd.pk = 0
        self.selfenergies = [LeadSelfEnergy(a, b) for a, b in zip(self.lead_hsd, self.lead_couple_hsd)]
        for i, se in enumerate(self.selfenergies):
            se.name = f"lead {i}"
            # (the other leads' containers: a lead whose series round a special energy is
            # taken makes its mirror image's with it where another lead is that)
            se._others = tuple((a, b) for j, (a, b) in enumerate(zip(self.lead_hsd, self.lead_couple_hsd)) if j != i)
            if previous is not None and i < len(previous.selfenergies):
                # (copies of the blocks with their digest, compared bit for bit at each call)
                keys = previous.selfenergies[i].__dict__.get("_keys")
                if keys:
                    se.__dict__["_keys"] = dict(keys)

    def containers(self):
        """Every container whose density matrix is filled on demand: hsd, then each
        lead's on-site and coupling containers."""
        return [self.hsd] + self.lead_hsd + self.lead_couple_hsd

    def fill_lead_density(self, lead_fermi, kt):
        """Each lead's bulk density matrix of this process's pairs, from its Bloch bands at
        its Fermi level lead_fermi[i] and temperature `kt`, into the lead containers and
        the buffer layers of hsd.D (no communication)."""
        model = self.model
        device_d = self.hsd.__dict__["D"]
        for i, lead in enumerate(model.leads):
            onsite, couple = self.lead_hsd[i].__dict__["D"], self.lead_couple_hsd[i].__dict__["D"]
            for n, (sl, ql) in enumerate(self._local):
                mpi.interruption_point()
                s, k = self._pairs[n]
                d00, d01, _ = bulk_density(lead.h00[s, k], lead.s00[k], lead.h01[s, k], lead.s01[k],
                                           lead_fermi[i], kt)
                d00, d01 = np.asarray(d00, model.dtype), np.asarray(d01, model.dtype)
                onsite[sl][ql].reset(d00)
                couple[sl][ql].reset(d01)
                buffer = device_d[sl][ql]
                buffer.diag_h[i][-1].reset(d00.copy())
                buffer.upc_h[i][-1].reset(d01.copy())
                buffer.dwnc_h[i][-1].reset(np.ascontiguousarray(d01.conj().T))

    def spin_moments(self, natoms, npk):
        """Per atom (of `natoms`) the sum over the local pairs of the Mulliken charges
        Re diag(D S) / `npk`, with the sign of the pair's spin (+ for spin 0, - for 1)."""
        owners = self.orbital_indices[:, 0]
        m = np.zeros(natoms)
        for n, (sl, ql) in enumerate(self._local):
            s, k = self._pairs[n]
            # with the buffers, so the outermost layers count their overlap with them;
            # on the blocks alone
            d = layered_csr(self.hsd.D[sl][ql], self.ex_nb)
            sm = layered_csr(self.hsd.S[ql], self.ex_nb)
            n_orb = np.asarray(d.multiply(sm.T).sum(axis=1)).real.ravel()[:self.nbmol]
            m += (1 if s == 0 else -1) * np.bincount(owners, n_orb, natoms) / npk
        return m

    def band_energy(self):
        """The sum over the local pairs of Re Tr[D H] (eV), H with the bias potential."""
        e = 0.0
        for sl, ql in self._local:
            d = layered_csr(self.hsd.D[sl][ql], self.nbmol, ex=False)
            h = layered_csr(self.hsd.H[sl][ql], self.nbmol, ex=False)
            e += float(d.multiply(h.T).sum().real)
        return e

    def momentum_matrices(self):
        """`Tp_Sparse_PM` of the local k-points: P_a = i [H, X_a] in atomic units, X_a the
        diagonal of orbital positions (Bohr), H the spin-averaged model Hamiltonian
        (Hartree) without the bias potential: (P_a)_mn = i H_mn (x_n - x_m)."""
        model = self.model
        pm = Tp_Sparse_PM(complex, self.my_npk, model.ll_index)
        x = model.geometry.orbital_positions / Bohr
        for q, k in self.local_k():
            h = model.h[:, k].mean(axis=0) / Hartree
            for a, flag in enumerate(("Px", "Py", "Pz")):
                p = 1j * h * (x[None, :, a] - x[:, None, a])
                pm.reset(q, np.ascontiguousarray(p, complex), flag, init=True)
        return pm

    # ------------------------------------------------------------------ bias
    def potential(self, bias, gate, model=None):
        """The bias potential phi (eV) on every device orbital of `model` (default the
        layout's): bias[i] on lead i's device layers; on the central region `gate` plus
        a ramp from bias[0] to bias[1] (with more than two leads the mean bias): linear
        along z for a model with a geometry, the potential of its couplings taken as
        conductances for one without (`_layers.Ramp`)."""
        model = self.model if model is None else model
        phi = np.empty(model.nb)
        for i, layers in enumerate(model.ll_index):
            phi[np.concatenate(layers[1:])] = bias[i]
        central = model.ll_index[0][0]
        if len(model.ll_index) == 2 and bias[0] == bias[1]:
            ramp = np.full(len(central), float(bias[0]))
        elif len(model.ll_index) == 2:
            x = _layers.walk(model).ramp.fractions if model.geometry.from_layout else None
            if x is None:  # along z between the leads' device layers
                z = model.geometry.orbital_positions[:, 2]
                z0 = z[np.concatenate(model.ll_index[0][1:])].max()
                z1 = z[np.concatenate(model.ll_index[1][1:])].min()
                x = np.clip((z[central] - z0) / (z1 - z0), 0.0, 1.0) if z1 > z0 else np.full(len(central), 0.5)
            ramp = bias[0] + (bias[1] - bias[0]) * x
        else:
            ramp = np.full(len(central), float(np.mean(bias)))
        phi[central] = gate + ramp
        return phi

    def biased_hamiltonian(self, s, k, bias, gate, model=None):
        """H(phi) = H + (Phi S + S Phi)/2 of spin s and (global) k-point k of `model`
        (default the layout's), dense."""
        model = self.model if model is None else model
        phi = self.potential(bias, gate, model)
        if not phi.any():
            return np.array(model.h[s, k], np.result_type(model.h, model.s))
        return model.h[s, k] + 0.5 * (phi[:, None] + phi[None, :]) * model.s[k]

    def ramp_note(self, bias):
        """What the log says, once per model, of a ramp between two different biases over
        the central region of a model without positions that lies far from the linear
        one (`_layers.Ramp.note`; None when there is nothing to say)."""
        if self._ramp_said or not self.model.geometry.from_layout or len(bias) != 2 or bias[0] == bias[1]:
            return None
        note = self._walk.ramp.note(bias)
        self._ramp_said = note is not None
        return note

    def set_bias(self, bias, gate):
        """H(phi) into the device's containers, H00 + bias S00 (and H01 + bias S01) into
        the buffer layers, the central region's layers, and the self-energies shifted by
        the bias: the levels of lead i go up by bias[i]."""
        model = self.model
        phi = self.potential(bias, gate)
        # (a buffer layer that holds the lead's blocks at this very bias is left as it is)
        held = [(float(b), math.copysign(1.0, b)) for b in bias]
        written = self.__dict__.setdefault("_buffer_bias", [None] * len(bias))
        fresh = [i for i, b in enumerate(held) if written[i] != b]
        for n, (sl, ql) in enumerate(self._local):
            s, k = self._pairs[n]
            hmat = self.hsd.H[sl][ql]
            self._fill.write(hmat, ql, self._fill.h_values(ql, s, phi))
            for i in fresh:
                lead, b = model.leads[i], bias[i]
                hmat.diag_h[i][-1].reset(np.asarray(lead.h00[s, k] + b * lead.s00[k], model.dtype))
                up = np.asarray(lead.h01[s, k] + b * lead.s01[k], model.dtype)
                hmat.upc_h[i][-1].reset(up)
                hmat.dwnc_h[i][-1].reset(np.ascontiguousarray(up.conj().T))
        for i in fresh:
            written[i] = held[i]
        for se, b in zip(self.selfenergies, bias):
            se.set_bias(b)

    def central_layers_text(self):
        """The log's line on the containers' choice for the central region (None: nothing
        to say of a small region solved as one block)."""
        central = self.model.ll_index[0][0]
        layers = self._layers
        if layers is None:
            # smaller ones are one block whatever their structure
            return f"central region: {len(central)} orbitals, solved as one block" if len(central) >= 64 else None
        return (f"central region: {len(central)} orbitals ordered by their couplings into {len(layers)} layers "
                f"of at most {max(len(x) for x in layers)}, solved layer by layer: Green's functions and the "
                f"density matrix hold its blocks on the layers' pattern (each layer with itself and its "
                f"neighbours), zero elsewhere, as a layout given in these layers holds them")

    # ------------------------------------------------------------------ Green's functions
    def select(self, sl, ql):
        """Local pair (sl, ql) chosen on hsd and on every lead self-energy."""
        select(self.hsd, self.selfenergies, sl, ql)

    def sigmas(self, sl, ql, energy):
        """The lead self-energies of local pair (sl, ql) at `energy`."""
        self.select(sl, ql)
        return [se(energy) for se in self.selfenergies]

    @property
    def pattern(self):
        """(flat indices into nb x nb of the pairs on which the Green's functions and the
        density matrix are computed, sorted; the position in it of each one's transposed
        pair): each layer with itself and its neighbours, from the layers, once per
        choice of layers (`layered_pattern`)."""
        pat = self.pattern_flat
        return pat, transposed_positions(pat, self.nbmol)

    @property
    def pattern_flat(self):
        """`pattern`'s flat indices alone, once per choice of layers (the positions of the
        transposed pairs are found when `pattern` is read)."""
        held = self.__dict__.get("_pattern_held")
        if held is None or held[0] is not self._layers:
            held = self._pattern_held = (self._layers, layered_pattern(self.model.ll_index, self._layers, self.nbmol,
                                                                       flat=True))
        return held[1]

    def let_go_of_pattern(self):
        """Drop `pattern` and `pattern_maps` (made again when next read): a long device's
        take about what its H, S and D do, and only the density matrix's integration and
        the dense Green's functions read them."""
        self.__dict__.pop("_pattern_held", None)
        self.__dict__.pop("_maps_held", None)

    def let_go_of_flat_pattern(self):
        """Drop `pattern_flat` (made again when next read) and keep `pattern_maps`, made
        from it first if need be: what the maps alone write onto the pattern needs no more."""
        self.pattern_maps
        self.__dict__.pop("_pattern_held", None)

    def let_go_of_work_matrix(self):
        """Give the container's work matrix ``hsd.G`` the state of a new container's, with
        no blocks (its other attributes kept): it is scratch that every Green's-function
        entry point forms anew, and what the density matrix's last energy left in it, zS - H
        of every layer in complex numbers, would stay beside the step's next phases."""
        hsd = self.hsd
        G = hsd.G
        vars(G).update(vars(type(G)(complex, hsd.ll_index, None, hsd.extended)))

    @property
    def pattern_maps(self):
        """Where each entry of the containers' blocks lies in `pattern` (`pattern_maps`),
        once per choice of layers."""
        held = self.__dict__.get("_maps_held")
        if held is None or held[0] is not self._layers:
            pat = self.pattern_flat
            diagonal = np.searchsorted(pat, np.arange(self.nbmol, dtype=np.int64) * (self.nbmol + 1))
            held = self._maps_held = (self._layers, pattern_maps(self.hsd.ll_index, pat, self.nbmol), diagonal)
        return held[1]

    @property
    def pattern_diagonal(self):
        """The position in `pattern` of every orbital's diagonal entry."""
        self.pattern_maps
        return self._maps_held[2]

    def green_on_pattern(self, energy, sigma):
        """The retarded Green's function of the selected pair at `energy` with the lead
        self-energies `sigma`, on `pattern` (a one-dimensional array): from the layered
        solve without a dense matrix, or where that does not give it (next to special
        energies of the leads) from the dense one of calculate_eq_green_function1."""
        hsd = self.hsd
        out = np.empty(len(self.pattern_flat), complex)
        if hsd._eq_green_on_pattern(energy, sigma, self.pattern_maps, out):
            return out
        hsd.calculate_eq_green_function1(energy, sigma, ex=False)
        return hsd.ws.gr.ravel()[self.pattern_flat]

    def add_green_on_pattern(self, energy, sigma, coef, out):
        """out += coef G (`green_on_pattern`'s G, the sum to rounding NumPy's) without an
        array of the pattern's size, where the layered solve gives G away from the real
        axis; False (out untouched) where `green_on_pattern` is needed instead."""
        return self.hsd._eq_green_on_pattern(energy, sigma, self.pattern_maps, out, coef)

    def keldysh_on_pattern(self, columns, keldysh_se, out, factor=None):
        """sum_i G(., E_i) K_i G(., E_i)^H on `pattern` into `out`, from the lead columns
        `columns` of the selected pair (abstract_sub_green_matrix) and per lead K_i on its
        end layer, without a dense matrix; with `factor` (real), factor times it added to
        `out` instead (no array of the pattern's size besides)."""
        from kovra.transport.layer_blocks import _gather_pattern

        g = self.hsd.G.calculate_keldysh_green(columns, keldysh_se, ex=False, full=False)
        if factor is None:
            out.fill(0.0)
        _gather_pattern(g, self.pattern_maps, out, factor)
        return out

    def write_density(self, sl, ql, values):
        """The density matrix of local pair (sl, ql) from its values on `pattern` into the
        blocks of hsd.D (zeros at positions outside it), in place."""
        m = self.hsd.__dict__["D"][sl][ql]
        real = self.model.dtype is float
        for block, where in zip(layered_blocks(m), self.pattern_maps):
            a = block.mat
            v = np.where(where >= 0, values[np.maximum(where, 0)], 0.0).reshape(a.shape, order="F")
            a[...] = v.real if real else v

    @property
    def mask(self):
        """`pattern` as an nb x nb boolean array."""
        flat = np.zeros(self.nbmol * self.nbmol, bool)
        flat[self.pattern_flat] = True
        return flat.reshape(self.nbmol, self.nbmol)
