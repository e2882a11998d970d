"""The grid side of the model transport calculator: grids, toy-basis wave functions,
densities and potentials, and one lead calculation per lead.

Nothing here is DFT. The model's density matrix is expanded on real-space grids in the
toy Gaussian basis of `kovra.dft.lcao` (one Gaussian per orbital on its atom), and the
Hartree potential is that density's; every transport number still comes from the
tight-binding matrices. What the transport modules read of this side:

Grids (cell periodic, device along z, vacuum across it; lengths in Bohr)
    ``gd``, ``finegd``: the scattering region (the device: central region and the
    leads' device layers), coarse and fine (twice the points). ``gd1``, ``finegd1``: the
    extended region, ``bnc[i]`` coarse planes added at lead i's end (lead 0 at z = 0):
    lead i's principal-layer length in coarse spacings, rounded to whole planes. Point
    counts from the ``gpts`` keyword when given, else from a spacing of about
    `GRID_SPACING` (along z commensurate with lead 0's layer). Every grid's ``comm`` is
    the calculator's domain communicator.
Wave functions
    ``wfs``: the nb device orbitals on ``gd``; ``extended_calc.wfs``: the ex_nb orbitals
    of the extended basis (device, then each lead's buffer layer: one principal layer
    beyond the device) on ``gd1``. ``kd.comm`` is the calculator's ``kpt_comm``;
    ``kpt_u`` holds this process's (spin, k-point) pairs with the local indices ``s``,
    ``q`` of the calculator's matrices; ``dtype`` is the model's.
Density (``density``; every array on the extended grids, refilled in place)
    ``nt_sG`` (``gd1``), ``nt_sg`` (``finegd1``): per spin the density matrix with its
    buffers, k-averaged, expanded in the toy basis, two electrons per state for one
    spin; ``rhot_g``: their spin sum minus each atom's valence charge as a normalised
    Gaussian (electrons counted positive), so it integrates to the electrons on the
    grid minus the valence electrons. The electrons on the grid are
    sum Tr(D S_grid): the toy basis's overlap S_grid is not the model's S.
Hamiltonian (``extended_calc.hamiltonian``, Hartree)
    ``vHt_g``: the Hartree potential of ``rhot_g`` from ``poisson`` (the ``poissonsolver``
    keyword's solver, else ``PoissonSolver()``), a direct periodic solve on ``finegd1``;
    ``vt_sg``, ``vt_sG``: that plus the bias potential phi along z (phi of the model on
    its orbitals, linear between them), None until the first update; ``vbar_g``: zero;
    ``dH_asp``: per atom of this domain the packed on-site block of H (k-averaged) per
    spin. ``tp.extended_D_asp``: the same of D. Atoms of the extended calculation: the
    device's (in atom order), then lead 0's buffer atoms, then lead 1's.
``inner_poisson``, ``fixed``
    A solver on ``finegd`` whose ``initialize(left, right)`` holds boundary potentials;
    the model calculator is never ``fixed``.
``lead_calculators[i]``
    `LeadCalculator`: lead i's principal layer as a periodic cell of its own, with the
    grids, densities and potentials of its bulk density matrix, for the lead files.

`build` makes the grids, the basis functions and the holders (collective),
`build_lead_calculators` the lead calculations, `update` refills the density and
Hamiltonian from the density matrix (collective); a surroundings object attached as
``tp.surround`` gets ``reset_bias(tp)`` before each such update. The calculator makes
them when their attributes are read: after `mark_stale` (a new density matrix) the
next read of a density or potential field (`refresh`) updates them first.
"""
import inspect
import weakref

import numpy as np
from scipy import sparse

from kovra.dft.domain import check_point_counts, decompose_domain
from kovra.dft.grid_descriptor import GridDescriptor
from kovra.dft.lcao import (GaussianBasisFunctions, KPoint, KPointDescriptor, LCAOWaveFunctions, Setup,
                            Setups, basis_width)
from kovra.dft.poisson import PoissonSolver
from kovra.mpi import collective_call, interruption_point, raise_if_any, serial_comm
from kovra.transport._layout import layered_csr
from kovra.transport.layer_blocks import _release_freed_memory
from kovra.transport.tbmodel import bulk_density
from kovra.units import Bohr, Hartree

__all__ = ["build", "build_lead_calculators", "update", "refresh", "mark_stale", "check_settings",
           "write_lead_files", "LeadCalculator", "InnerPoissonSolver", "GRID_SPACING"]

# Target grid spacing (Angstrom) when no gpts are given.
GRID_SPACING = 0.25


class Record:
    """A plain holder of attributes."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


# Returned by the calculator's `_grid_field` when the holder's own value is the answer.
OWN = object()


def _follows_density(name, holder):
    """A field refilled from the latest density matrix before it is read or written (a
    value written stays until the density matrix changes). Read outside the collective
    calls while out of date, the calculator hands out the value that this process computes
    alone instead (its `_grid_field`), and the holder's own stays as it is."""
    def owner(self):
        ref = self.__dict__.get("_calculator")
        return ref() if ref is not None else None

    def get(self):
        tp = owner(self)
        if tp is not None:
            value = tp._grid_field(name, holder) if hasattr(tp, "_grid_field") else refresh(tp)
            if value is not None and value is not OWN:
                return value
        return self.__dict__[name]

    def put(self, value):
        tp = owner(self)
        if tp is not None and (not hasattr(tp, "_collective") or tp._collective()):
            refresh(tp)
        self.__dict__[name] = value

    return property(get, put)


class _Refreshed(Record):
    """A holder of the extended calculation whose grids follow the calculator's density
    matrix: reading one of them after a new density matrix refills them first."""

    def __init__(self, tp, **kw):
        super().__init__(**kw)
        self.__dict__["_calculator"] = weakref.ref(tp)

    def __getstate__(self):
        return {k: v for k, v in self.__dict__.items() if k != "_calculator"}


class GridDensity(_Refreshed):
    """The extended density (``nt_sG``, ``nt_sg``, ``rhot_g``, ``D_asp``) and its grids."""
    nt_sG, nt_sg, rhot_g, D_asp = (_follows_density(n, "density") for n in ("nt_sG", "nt_sg", "rhot_g", "D_asp"))


class GridHamiltonian(_Refreshed):
    """The extended Hamiltonian (``vHt_g``, ``vt_sG``, ``vt_sg``, ``dH_asp``), its solver and grids."""
    vHt_g, vt_sG, vt_sg, dH_asp = (_follows_density(n, "hamiltonian") for n in ("vHt_g", "vt_sG", "vt_sg", "dH_asp"))


class AtomPartition:
    """Which domain rank holds each atom (``rank_a``): the one whose grid points contain
    its position; ``my_indices`` are this process's atoms."""

    def __init__(self, gd, pos_av):
        rank_a = np.zeros(len(pos_av), int)
        P = gd.parsize_c
        for c in range(3):
            h = gd.h_cv[c, c]
            i = np.floor(np.asarray(pos_av)[:, c] / h + 0.5).astype(int)
            i = np.mod(i, gd.N_c[c]) if gd.pbc_c[c] else np.clip(i, 0, gd.N_c[c] - 1)
            p = np.searchsorted(gd._bounds_c[c], i, side="right") - 1
            rank_a = rank_a * P[c] + p
        self.comm = gd.comm
        self.rank_a = rank_a
        self.my_indices = np.flatnonzero(rank_a == gd.comm.rank)


class InnerPoissonSolver(PoissonSolver):
    """Poisson solver of the scattering region. `initialize(left, right)` holds the
    whole-grid boundary potentials of a calculation with fixed boundaries (None on the
    processes that are not the domain master); the model calculator is never fixed, so
    they are held and no solve with them is offered."""

    def initialize(self, left=None, right=None):
        PoissonSolver.initialize(self)
        self.left_boundary, self.right_boundary = left, right

    def solve(self, phi, rho):
        if getattr(self, "left_boundary", None) is not None or getattr(self, "right_boundary", None) is not None:
            raise NotImplementedError("InnerPoissonSolver: a solve with fixed boundary potentials is not part "
                                      "of the model")
        return PoissonSolver.solve(self, phi, rho)


class _OnSiteBlocks:
    """Packed on-site blocks (upper triangle row by row, the form `unpack` reads) of a
    matrix per atom and spin, summed over (spin, k-point) pairs."""

    # Entries of a sparse matrix looked at a time by `add`.
    _PART = 1 << 20

    def __init__(self, atom_M, natoms, nspins, dtype):
        atom_M = np.asarray(atom_M)
        count = np.bincount(atom_M, minlength=natoms)
        self.offsets = np.concatenate([[0], np.cumsum(count * (count + 1) // 2)])
        self.data = np.zeros((nspins, self.offsets[-1]), dtype)
        # each orbital's atom, its place among the atom's orbitals and their number
        order = np.argsort(atom_M, kind="stable")
        self.local = np.empty(len(atom_M), np.int64)
        self.local[order] = np.arange(len(atom_M)) - np.repeat(np.cumsum(count) - count, count)
        self.atom, self.count = atom_M, count

    def add(self, s, matrix, weight):
        """`matrix` (dense, or SciPy sparse: its entries alone) times `weight` into spin s."""
        if hasattr(matrix, "tocoo"):
            m = matrix.tocoo()
            # the entries on an atom's block, a part at a time: a long device's matrix has
            # many more entries than its atoms' blocks, and 64-bit indices of all of them at
            # once would take several times its size
            parts = [(m.row[:0], m.col[:0], m.data[:0])]
            for first in range(0, m.nnz, self._PART):
                r, c = m.row[first:first + self._PART], m.col[first:first + self._PART]
                keep = np.flatnonzero(self.atom[r] == self.atom[c])
                keep = keep[self.local[r[keep]] <= self.local[c[keep]]]
                parts.append((r[keep], c[keep], m.data[first:first + self._PART][keep]))
            del m
            r, c, v = (np.concatenate(x) for x in zip(*parts))
        else:
            r, c = self._dense_pairs()
            v = np.asarray(matrix)[r, c]
        a, i, j = self.atom[r], self.local[r], self.local[c]
        n = self.count[a]
        where = self.offsets[a] + i * n - i * (i - 1) // 2 + (j - i)
        np.add.at(self.data[s], where, weight * v)

    def _dense_pairs(self):
        """(rows, columns) of every on-site pair i <= j of the orbitals, made once."""
        held = self.__dict__.get("_pairs")
        if held is None:
            orbitals = np.argsort(self.atom, kind="stable")
            starts = np.cumsum(self.count) - self.count
            rows, cols = [], []
            for a in np.flatnonzero(self.count):
                M = orbitals[starts[a]:starts[a] + self.count[a]]
                i, j = np.triu_indices(len(M))
                rows.append(M[i])
                cols.append(M[j])
            held = self._pairs = (np.concatenate(rows), np.concatenate(cols)) if rows else \
                (np.zeros(0, np.int64), np.zeros(0, np.int64))
        return held

    def of(self, atoms):
        """{atom: (nspins, np) array} of the given atoms."""
        return {int(a): self.data[:, self.offsets[a]:self.offsets[a + 1]].copy() for a in atoms}


def _kpoints(tp):
    """The k-point descriptor and this process's (spin, k-point) pairs. The model's
    k-points carry no coordinates (transverse images do not overlap, so no Bloch phase
    enters the grids): ``bzk_kc`` holds one row of zeros per k-point."""
    kd = KPointDescriptor(np.zeros((tp.npk, 3)), tp.kpt_comm, tp.my_ks_map[:, 1])
    kpt_u = [KPoint(n // tp.my_npk, n % tp.my_npk, int(k), 1.0 / tp.npk) for n, (s, k) in enumerate(tp.my_ks_map)]
    return kd, kpt_u


def _frame(tp):
    """Device frame: z0, device length, layer lengths (Angstrom), transverse cell and shift."""
    g = tp.model.geometry
    z = g.orbital_positions[:, 2]
    ll = tp.model.ll_index
    lengths = [float(x) for x in g.layer_lengths]
    c0 = z[ll[0][-1]]
    c1 = z[ll[1][-1]]
    z0 = 0.5 * (c0.min() + c0.max()) - 0.5 * lengths[0]
    z1 = 0.5 * (c1.min() + c1.max()) + 0.5 * lengths[1]
    if not z1 > z0:
        raise ValueError("grid side: lead 1's outermost layer does not lie beyond lead 0's along z")
    cell = np.asarray(g.atoms.cell)
    pos = np.asarray(g.atoms.positions, float)
    widths = [basis_width(x) * Bohr for x in g.atoms.get_chemical_symbols()]
    if (not np.any(cell - np.diag(np.diag(cell)))) and np.all(np.diag(cell)[:2] > 0):
        transverse = np.diag(cell)[:2].copy()
        shift = np.zeros(2)
    else:
        # No cell across the device: vacuum so that no Gaussian reaches its image.
        vacuum = 6.1 * max(widths)
        lo, hi = pos[:, :2].min(axis=0), pos[:, :2].max(axis=0)
        transverse = hi - lo + 2 * vacuum
        shift = vacuum - lo
    return z0, z1 - z0, lengths, transverse, shift


def _point_counts(tp, Lz, lengths, transverse):
    gpts = getattr(tp, "gpts", None)
    if gpts is not None:
        N_c = check_point_counts(gpts, "gpts")
    else:
        n_layer = max(1, int(round(lengths[0] / GRID_SPACING)))
        hz = lengths[0] / n_layer
        N_c = np.array([max(1, int(round(t / GRID_SPACING))) for t in transverse]
                       + [max(1, int(round(Lz / hz)))])
    hz = Lz / N_c[2]
    bnc = [int(round(L / hz)) for L in lengths]
    if min(bnc) < 1:
        raise ValueError(f"grid side: a principal layer shorter than half a grid spacing ({hz:.3g} Angstrom)")
    return N_c, hz, bnc


def build(tp):
    """Make the grids, basis functions and holders of the grid side of `tp` (collective
    over its communicators); returns the record of what `update` needs, also kept as
    ``tp._grid``. Needs the model, its layout and containers; models with other than two
    leads get no grid side (None)."""
    model = tp.model
    if tp.lead_num != 2:
        tp.text("grid side: only for two leads; this model has", tp.lead_num)
        return None
    g = model.geometry
    z0, Lz, lengths, transverse, shift = _frame(tp)
    N_c, hz, bnc = _point_counts(tp, Lz, lengths, transverse)
    tp.bnc = bnc
    _state_size(tp, N_c, bnc)
    comm = tp.domain_comm
    cell = np.array([transverse[0], transverse[1], Lz]) / Bohr
    parsize = decompose_domain(N_c, comm.size)
    tp.gd = GridDescriptor(N_c, cell, True, comm, parsize)
    tp.finegd = tp.gd.refine()
    N1 = N_c + [0, 0, sum(bnc)]
    cell1 = cell + [0, 0, sum(bnc) * hz / Bohr]
    tp.gd1 = GridDescriptor(N1, cell1, True, comm, parsize)
    tp.finegd1 = tp.gd1.refine()
    tp.fixed = False

    # Atoms and orbitals (positions in Bohr, each grid's own frame).
    symbols = g.atoms.get_chemical_symbols()
    pos = np.asarray(g.atoms.positions, float).copy()
    pos[:, :2] += shift
    pos[:, 2] -= z0
    owner = g.orbital_indices[:, 0]
    dev_atoms = np.unique(owner)
    index = {a: i for i, a in enumerate(dev_atoms)}
    dev_pos = pos[dev_atoms] / Bohr
    dev_atom_M = np.array([index[a] for a in owner])
    dev_l = g.orbital_indices[:, 1]
    ext_pos, ext_sym, ext_val = [dev_pos], [symbols[a] for a in dev_atoms], list(g.valence[dev_atoms])
    ext_atom_M, ext_l = [dev_atom_M], [dev_l]
    leads = []
    natoms = len(dev_atoms)
    for i, sign in ((0, -1.0), (1, 1.0)):
        lo = np.asarray(g.lead_orbital_indices[i])
        outer = model.ll_index[i][-1]
        layer_atoms = np.unique(lo[:, 0])
        # The device atom owning the first orbital of each layer atom stands for it.
        rep = np.array([owner[outer[np.flatnonzero(lo[:, 0] == a)[0]]] for a in layer_atoms])
        layer_pos = pos[rep] / Bohr
        atom_M = np.searchsorted(layer_atoms, lo[:, 0])
        ext_pos.append(layer_pos + [0, 0, sign * lengths[i] / Bohr])
        ext_sym += [symbols[a] for a in rep]
        ext_val += list(g.valence[rep])
        ext_atom_M.append(atom_M + natoms)
        ext_l.append(lo[:, 1])
        natoms += len(layer_atoms)
        # The lead cell: the outermost device layer's slab, [z0, z0 + L0) for lead 0,
        # [z1 - L1, z1) for lead 1.
        start = 0.0 if i == 0 else Lz - lengths[1]
        leads.append((layer_pos - [0, 0, start / Bohr], [symbols[a] for a in rep], g.valence[rep], atom_M,
                      lo[:, 1]))
    ext_pos = np.concatenate(ext_pos)
    ext_pos_grid = ext_pos + [0, 0, bnc[0] * hz / Bohr]
    ext_atom_M = np.concatenate(ext_atom_M)
    ext_l = np.concatenate(ext_l)
    ext_width = np.array([basis_width(x) for x in ext_sym])
    dev_width = ext_width[:len(dev_atoms)]
    # Nearest images along every axis: the tails of the outermost orbitals come back at
    # the other end of the periodic cell, so every function is whole on the grid.
    wrap = (True, True, True)

    kd, kpt_u = _kpoints(tp)
    dev_setups = Setups(Setup(ext_sym[a], np.sum(dev_atom_M == a), ext_val[a], dev_width[a])
                        for a in range(len(dev_atoms)))
    ext_setups = Setups(Setup(ext_sym[a], np.sum(ext_atom_M == a), ext_val[a], ext_width[a])
                        for a in range(natoms))
    tp.wfs = LCAOWaveFunctions(tp.gd, GaussianBasisFunctions(tp.gd, dev_pos, dev_atom_M, dev_l, dev_width, wrap),
                               dev_setups, kd, kpt_u, tp.nspins, model.dtype)
    ext_wfs = LCAOWaveFunctions(tp.gd1, GaussianBasisFunctions(tp.gd1, ext_pos_grid, ext_atom_M, ext_l,
                                                               ext_width, wrap),
                                ext_setups, kd, kpt_u, tp.nspins, model.dtype)
    partition = AtomPartition(tp.gd1, ext_pos_grid)
    fine_basis = GaussianBasisFunctions(tp.finegd1, ext_pos_grid, ext_atom_M, ext_l, ext_width, wrap)
    ions = GaussianBasisFunctions(tp.finegd1, ext_pos_grid, np.arange(natoms), np.zeros(natoms, int),
                                  ext_width, wrap)

    poisson = tp.poissonsolver if getattr(tp, "poissonsolver", None) is not None else PoissonSolver()
    poisson.set_grid_descriptor(tp.finegd1)
    ham = GridHamiltonian(tp, vHt_g=None, vt_sG=None, vt_sg=None, vbar_g=tp.finegd1.zeros(), dH_asp={},
                          nspins=tp.nspins, setups=ext_setups, gd=tp.gd1, finegd=tp.finegd1, poisson=poisson,
                          atom_partition=partition)
    tp.density = GridDensity(tp, nt_sG=None, nt_sg=None, rhot_g=None, D_asp={}, nspins=tp.nspins,
                             setups=ext_setups, gd=tp.gd1, finegd=tp.finegd1, atom_partition=partition)
    tp.extended_calc = Record(hamiltonian=ham, density=tp.density, wfs=ext_wfs, gd=tp.gd1, finegd=tp.finegd1)
    tp.extended_D_asp = {}
    tp.inner_poisson = InnerPoissonSolver(nn=poisson.nn, relax=poisson.relax)
    tp.inner_poisson.set_grid_descriptor(tp.finegd)

    # What `update` needs: the fine basis, the ions' Gaussians and charges (the ion
    # density is added into rhot_g at each update: no grid of it is kept), phi's
    # abscissae; and what the lead calculations need.
    orb_z = ext_pos_grid[ext_atom_M, 2]
    tp._grid = Record(fine_basis=fine_basis, ions=ions, valence=np.asarray(ext_val, float), orbital_z=orb_z,
                      atom_M=ext_atom_M, natoms=natoms, stale=True, updating=False,
                      leads=[(i, bnc[i], transverse, lengths[i], *leads[i], poisson.nn) for i in range(2)])
    tp.text(f"grid side (toy Gaussian basis, not DFT): device grid {tuple(N_c.tolist())}, extended "
            f"{tuple(N1.tolist())}, bnc = {bnc}, spacing {hz:.4f} Angstrom along z")
    layout = getattr(tp, "layout", None)
    made = layout is not None and "_pattern_held" not in vars(layout)
    count, largest = _pairs_off_pattern(tp, fine_basis, tp.nbmol)
    if made:
        layout.let_go_of_pattern()  # made for the check alone
    # The tables of the orbitals on the grids are made again when used (the update's at
    # each update): between steps only the densities and potentials are held.
    for basis in (tp.wfs.basis_functions, ext_wfs.basis_functions, fine_basis, ions):
        basis.release_tables()
    _release_freed_memory()  # what the tables and the check freed, before the grids are filled
    if count:
        pairs = "1 pair" if count == 1 else f"{count} pairs"
        tp.text(f"grid side: {pairs} of device orbitals whose functions meet on the grid (their product up to "
                f"{largest:.1g} of its peak) hold no density-matrix entry, their layers not being neighbours: "
                f"the densities leave their products out")
    return tp._grid


# A pair of functions meets on the grid when their product reaches this part of its peak.
_MEET = 1e-12


def _pairs_off_pattern(tp, basis, nb):
    """The pairs of the first `nb` orbitals of `basis` (the device's) whose functions meet
    on the grid while the density matrix holds no entry for them (the calculator's
    layered pattern, ``tp.layout.pattern_flat``), and the largest product of two such functions over
    its peak: exp(-R^2 / (w_a^2 + w_b^2)) for atoms R apart (nearest images on the
    wrapped axes) of Gaussian widths w_a, w_b. The pairs near enough to meet are found
    by a tree of the positions, in time of their number."""
    from scipy.spatial import cKDTree

    layout = getattr(tp, "layout", None)
    pat = getattr(layout, "pattern_flat", None) if layout is not None else None
    if pat is None or len(pat) == nb * nb:
        return 0, 0.0
    pos = basis.pos_av[basis.atom_M[:nb]]
    w2 = basis.width_a[basis.atom_M[:nb]] ** 2
    if not nb:
        return 0, 0.0
    reach = float(np.sqrt(-np.log(_MEET) * 2 * w2.max()))
    length = np.diag(basis.gd.cell_cv)
    # the tree's box: the cell along the wrapped axes, room enough for no image elsewhere
    box, shifted = np.empty(3), pos.copy()
    for c in range(3):
        if basis.wrap_c[c]:
            box[c] = length[c]
            shifted[:, c] = np.mod(pos[:, c], length[c])
            shifted[shifted[:, c] >= length[c], c] = 0.0
        else:
            lo = pos[:, c].min()
            box[c] = pos[:, c].max() - lo + 2 * reach + 1.0
            shifted[:, c] = pos[:, c] - lo + reach
    tree = cKDTree(shifted, boxsize=box)
    count, largest = 0, 0.0
    # the orbitals a part at a time, each with its neighbours after it: the pairs of a long
    # device at once would take several times its pattern
    for start in range(0, nb, _PAIRS_PART):
        near = tree.query_ball_point(shifted[start:start + _PAIRS_PART], reach)
        sizes = np.fromiter((len(x) for x in near), np.int64, len(near))
        j = np.fromiter((k for x in near for k in x), np.int64, int(sizes.sum()))
        i = np.repeat(np.arange(start, start + len(near), dtype=np.int64), sizes)
        del near
        i, j = i[j > i], j[j > i]
        d = pos[i] - pos[j]
        for c in range(3):
            if basis.wrap_c[c]:
                d[:, c] -= length[c] * np.round(d[:, c] / length[c])
        product = np.exp(-np.einsum("ab,ab->a", d, d) / (w2[i] + w2[j]))
        flat = i * nb + j
        held = np.searchsorted(pat, flat)
        held = (held < len(pat)) & (pat[np.minimum(held, len(pat) - 1)] == flat)
        off = (product > _MEET) & ~held
        count += int(off.sum())
        largest = max(largest, float(product.max(where=off, initial=0.0)))
    return count, largest


# Orbitals whose neighbours _pairs_off_pattern takes at a time.
_PAIRS_PART = 4096


def _state_size(tp, N_c, bnc):
    """The grids' size and what their arrays hold, stated before any is made."""
    coarse = int(np.prod(N_c + [0, 0, sum(bnc)]))
    fine = 8 * coarse
    ns = tp.nspins
    # held from step to step, what the step records read: fine nt_sg and vt_sg per spin,
    # rhot_g, vHt_g (vbar_g is zero and never written: no memory); coarse nt_sG, vt_sG.
    # The update and the Poisson solve make no further grid of this size.
    fine_arrays = 2 * ns + 2
    coarse_arrays = 2 * ns
    total = 8 * (fine * fine_arrays + coarse * coarse_arrays)
    tp.text(f"grid side: {coarse} coarse and {fine} fine points on the extended grids, about "
            f"{total / 2 ** 30:.2f} GiB in densities and potentials ({ns} spin(s))")


def build_lead_calculators(tp):
    """Make ``tp.lead_calculators`` from the leads' bulk density matrices (this process's
    own work: no communication); `build` first."""
    tp.lead_calculators = [LeadCalculator(tp, *lead) for lead in tp._grid.leads]


def _lead_pairs(tp, i):
    """(spin, k-point, d00, d01, h00) of lead i for every (spin, k-point) pair of the model:
    the calculator's bulk density matrices where it holds the pair, else the same
    computation made here."""
    model = tp.model
    lead = model.leads[i]
    mine = {(int(s), int(k)): (sl, ql) for sl, ql, s, k in
            ((n // tp.my_npk, n % tp.my_npk, s, k) for n, (s, k) in enumerate(tp.my_ks_map))}
    for s in range(model.nspins):
        for k in range(model.npk):
            if (s, k) in mine:
                sl, ql = mine[s, k]
                yield (s, k, tp.lead_hsd[i].D[sl][ql].recover(), tp.lead_couple_hsd[i].D[sl][ql].recover(),
                       tp.lead_hsd[i].H[sl][ql].recover())
            else:
                d00, d01, _ = bulk_density(lead.h00[s, k], lead.s00[k], lead.h01[s, k], lead.s01[k],
                                           tp.lead_fermi[i], tp.kt)
                yield s, k, np.asarray(d00, model.dtype), np.asarray(d01, model.dtype), \
                    np.asarray(lead.h00[s, k], model.dtype)


def _phi_of_z(tp, z_G):
    """The bias potential (Hartree) at heights z_G of the extended grid: phi of the model's
    orbitals (device: `tp.potential()`, buffers: the lead's bias), linear in between."""
    phi = np.concatenate([tp.potential()] + [np.full(len(ex), b) for ex, b in zip(tp.ex_index, tp.bias)])
    z = tp._grid.orbital_z
    zs, inverse = np.unique(z, return_inverse=True)
    phis = np.bincount(inverse, phi) / np.bincount(inverse)
    return np.interp(z_G, zs, phis) / Hartree


def _pairs(tp):
    return [(n // tp.my_npk, n % tp.my_npk, int(s)) for n, (s, k) in enumerate(tp.my_ks_map)]


def _refilled(a, shape, zero=True):
    """`a` when it is a writeable float array of `shape` (zeroed with `zero`), else a new
    one: a grid is refilled in place from update to update (a fresh array of a whole
    grid costs its page faults every time)."""
    if isinstance(a, np.ndarray) and a.shape == shape and a.dtype == float and a.flags.writeable \
            and a.flags.c_contiguous:
        if zero:
            a.fill(0.0)
        return a
    return np.zeros(shape)


def mark_stale(tp):
    """The density matrix changed: the next read of a density or potential refills them."""
    state = getattr(tp, "_grid", None)
    if state:
        state.stale = True


def own_part(tp, value):
    """This process's part of `value`, a value of the grid side computed whole by a
    calculator of one process: its domain of a grid, its atoms of blocks packed per atom
    (a dict); anything else as it is."""
    if isinstance(value, dict):  # packed blocks per atom: this domain's atoms
        mine = tp.extended_calc.hamiltonian.atom_partition.my_indices
        return {int(a): value[int(a)].copy() for a in mine}
    if isinstance(value, np.ndarray) and tp._grid:
        gd = tp.finegd1 if tuple(value.shape[-3:]) == tuple(tp.finegd1.N_c) else tp.gd1
        cut = gd._domain_slices(gd.comm.rank)
        return value[(Ellipsis,) + cut].copy()
    return value


def refresh(tp):
    """`update` when the density matrix changed since the last one (collective)."""
    state = getattr(tp, "_grid", None)
    if state and state.stale and not state.updating:
        update(tp)


@collective_call()
def update(tp):
    """Refill the extended density and Hamiltonian from the density matrix (collective;
    builds the grid side first when there is none).

    A surroundings object attached as ``tp.surround`` gets its ``reset_bias(tp)`` first,
    so that its first combination finds the Hamiltonian's grids unallocated.
    """
    if getattr(tp, "gd1", None) is None:
        return
    state = tp._grid
    state.updating = True
    try:
        _update(tp)
        state.stale = False
    finally:
        state.updating = False
        # what the expansion freed, given back before the step's next phase
        _release_freed_memory()


def _update(tp):
    ensure = getattr(tp, "_ensure_density", None)
    if ensure is not None:
        ensure()
    # Between two agreements only this process's own work, and collective calls that every
    # process enters (a failure they raise on one process alone, after their exchanges, is
    # that process's failure here): a failure of any kind is agreed on before the next
    # collective, over the k-point groups and the domains, which together link every process.
    both = (tp.kpt_comm, tp.finegd1.comm)
    ns = tp.nspins
    density = tp.density
    fine = (ns,) + tuple(tp.finegd1.n_c)
    pairs = _pairs(tp)
    # a line every few seconds: the expansion of each (spin, k-point) pair, the charge,
    # the Hartree potential, the potentials
    line = getattr(tp, "_progress_line", None)
    progress = line("grid side, densities and potentials", len(pairs) + 3, "steps") if line else None
    advance = progress.advance if progress is not None else (lambda n=1: None)
    ham = tp.extended_calc.hamiltonian
    error = None
    try:  # this process's pairs
        surround = getattr(tp, "surround", None)
        if surround is not None:
            surround.reset_bias(tp)
        degeneracy = 2.0 / ns
        nt_sg = _refilled(density.__dict__.get("nt_sg"), fine)
        D_sp = _OnSiteBlocks(tp._grid.atom_M, tp._grid.natoms, ns, tp.model.dtype)
        H_sp = _OnSiteBlocks(tp._grid.atom_M, tp._grid.natoms, ns, tp.model.dtype)
        w = 1.0 / tp.npk
        for sl, ql, s in pairs:
            interruption_point()
            # D and H on their blocks (with the buffers): what the layers hold, never the
            # square of the orbitals
            D = layered_csr(tp.hsd.D[sl][ql], tp.ex_nb)
            tp._grid.fine_basis.construct_density(degeneracy * w * D, nt_sg[s], progress=progress)
            D_sp.add(s, D, w)
            H_sp.add(s, layered_csr(tp.hsd.H[sl][ql], tp.ex_nb), w / Hartree)
            del D
            _release_freed_memory()  # the expansion's parts, before the next pair's
            advance()
    except BaseException as exc:  # noqa: BLE001 - agreed below
        error = exc
    raise_if_any(error, both, "the extended density")
    for a in (nt_sg, D_sp.data, H_sp.data):
        tp.kpt_comm.sum(a)
    error = None
    try:
        # The coarse density is the fine one at its points: fine point 2i of a domain is
        # its coarse point i, where the same functions take the same values.
        nt_sG = _refilled(density.__dict__.get("nt_sG"), (ns,) + tuple(tp.gd1.n_c), zero=False)
        nt_sG[:] = nt_sg[:, ::2, ::2, ::2]
        rhot_g = _refilled(density.__dict__.get("rhot_g"), fine[1:], zero=False)
        np.sum(nt_sg, axis=0, out=rhot_g)
        # minus each atom's valence charge as its normalised Gaussian, added in place (no
        # grid of the ion density is kept)
        tp._grid.ions.construct_density(sparse.diags_array(-tp._grid.valence), rhot_g, progress=progress)
        advance()
        density.nt_sG, density.nt_sg, density.rhot_g = nt_sG, nt_sg, rhot_g
        mine = ham.atom_partition.my_indices
        tp.extended_D_asp = density.D_asp = D_sp.of(mine)
        # the solver's set-up is each process's own (the master tabulates); vt_sg is set
        # by an earlier update or the surroundings' first combination
        if ham.vt_sg is None:
            if ham.vHt_g is None:
                ham.vHt_g = tp.finegd1.zeros()
            ham.vt_sG = tp.gd1.zeros(ns)
            ham.poisson.initialize()
    except BaseException as exc:  # noqa: BLE001 - agreed below
        error = exc
    raise_if_any(error, both, "the extended Poisson solver")
    error = None
    try:
        if "progress" in inspect.signature(ham.poisson.solve).parameters:
            ham.poisson.solve(ham.vHt_g, rhot_g, progress=progress)
        else:  # a solver of the user's own
            ham.poisson.solve(ham.vHt_g, rhot_g)
        advance()
        phi_g = _phi_of_z(tp, tp.finegd1.coords(2))
        phi_G = _phi_of_z(tp, tp.gd1.coords(2))
        # made after the solve (the first update's peak is the solve's)
        ham.vt_sg = vt_sg = _refilled(ham.vt_sg, fine, zero=False)
        for s in range(ns):
            np.add(ham.vHt_g, phi_g, out=vt_sg[s])
            # Fine point 2i of a domain is its coarse point i.
            np.add(ham.vHt_g[::2, ::2, ::2], phi_G, out=ham.vt_sG[s])
        ham.dH_asp = H_sp.of(mine)
        advance()
    except BaseException as exc:  # noqa: BLE001 - agreed below
        error = exc
    raise_if_any(error, both, "the extended Hamiltonian")
    tp._grid.fine_basis.release_tables()
    tp._grid.ions.release_tables()


class LeadCalculator:
    """Lead i's principal layer as a periodic calculation of its own (the lead data the
    lead files carry; a model, not DFT).

    ``gd`` (the layer's cell: the device's cross-section and the layer length along z,
    ``bnc[i]`` coarse planes) and ``finegd`` over the domain communicator; ``wfs``
    (``kd`` with ``bzk_kc``, ``ibzk_kc``, ``ibzk_qc``, ``comm`` = ``kpt_comm``; the layer's
    toy basis; ``setups`` with ``nao``; ``nspins``); ``density`` and ``hamiltonian`` with the
    grids of the lead's bulk density matrix (the infinite lead's density in one cell:
    the layer's orbitals and their neighbours' in both directions), its Hartree potential
    (no bias: the lead at rest), the packed on-site blocks ``D_asp`` and ``dH_asp`` per
    atom of this domain, ``setups``, ``nspins``, ``gd``, ``atom_partition``;
    `get_fermi_level()`: the lead's equilibrium level (eV).
    """

    def __init__(self, tp, i, nplanes, transverse, length, pos, symbols, valence, atom_M, l_M, nn):
        # No communication: the lead's cell is small, so every process makes the whole of
        # it from the bulk density of every (spin, k-point) pair of the model, solves its
        # Poisson equation and keeps its own domain's part. A read by one process alone is
        # then what the others hold.
        self.index = i
        comm = tp.domain_comm
        N_c = np.array([tp.gd.N_c[0], tp.gd.N_c[1], nplanes])
        cell = np.array([transverse[0], transverse[1], length]) / Bohr
        self.gd = GridDescriptor(N_c, cell, True, comm, decompose_domain(N_c, comm.size))
        self.finegd = self.gd.refine()
        whole = GridDescriptor(N_c, cell, True, serial_comm)
        whole_fine = whole.refine()
        self.fermi = float(tp.lead_fermi[i])
        ns = tp.nspins
        natoms = len(pos)
        width = np.array([basis_width(x) for x in symbols])
        setups = Setups(Setup(symbols[a], np.sum(atom_M == a), valence[a], width[a]) for a in range(natoms))
        kd, kpt_u = _kpoints(tp)
        wrap = (True, True, False)
        home = GaussianBasisFunctions(self.gd, pos, atom_M, l_M, width, wrap)
        self.wfs = LCAOWaveFunctions(self.gd, home, setups, kd, kpt_u, ns, tp.model.dtype)
        self.atoms_pos = pos
        partition = AtomPartition(self.gd, pos)

        # The layer's orbitals in this cell and in as many cells either way as their
        # Gaussians reach: orbitals of other cells, and their couplings to their
        # neighbours, reach into this one through their tails.
        reach = int(np.ceil(6.1 * width.max() / cell[2])) + 1
        copies = np.arange(-reach, reach + 1)
        big_pos = np.concatenate([pos + [0, 0, c * cell[2]] for c in copies])
        big_atom_M = np.concatenate([atom_M + n * natoms for n in range(len(copies))])
        big_l = np.tile(l_M, len(copies))
        big_width = np.tile(width, len(copies))
        m = len(l_M)
        ncopy = len(copies)
        coarse = GaussianBasisFunctions(whole, big_pos, big_atom_M, big_l, big_width, wrap)
        fine = GaussianBasisFunctions(whole_fine, big_pos, big_atom_M, big_l, big_width, wrap)
        ions = GaussianBasisFunctions(whole_fine, big_pos, np.arange(ncopy * natoms), np.zeros(ncopy * natoms, int),
                                      big_width, wrap)
        nt_sG = whole.zeros(ns)
        nt_sg = whole_fine.zeros(ns)
        D_sp = _OnSiteBlocks(atom_M, natoms, ns, tp.model.dtype)
        H_sp = _OnSiteBlocks(atom_M, natoms, ns, tp.model.dtype)
        degeneracy = 2.0 / ns
        for s, k, d00, d01, h00 in _lead_pairs(tp, i):
            interruption_point()
            # Block-tridiagonal density matrix of the five cells: D00 on the diagonal, D01
            # from a layer to the next one outward; outward is -z for lead 0.
            up, down = (d01.conj().T, d01) if i == 0 else (d01, d01.conj().T)
            big = np.zeros((ncopy * m, ncopy * m), np.result_type(d00, d01))
            for n in range(ncopy):
                big[n * m:(n + 1) * m, n * m:(n + 1) * m] = d00
                if n + 1 < ncopy:
                    big[n * m:(n + 1) * m, (n + 1) * m:(n + 2) * m] = up
                    big[(n + 1) * m:(n + 2) * m, n * m:(n + 1) * m] = down
            w = degeneracy / tp.npk
            coarse.construct_density(w * big, nt_sG[s])
            fine.construct_density(w * big, nt_sg[s])
            D_sp.add(s, d00, 1.0 / tp.npk)
            H_sp.add(s, h00, 1.0 / (Hartree * tp.npk))
        ion_density = whole_fine.zeros()
        ions.construct_density(np.diag(np.tile(np.asarray(valence, float), ncopy)), ion_density)
        rhot_g = nt_sg.sum(axis=0) - ion_density
        solver = PoissonSolver(nn=nn)
        solver.set_grid_descriptor(whole_fine)
        vHt_g = whole_fine.zeros()
        solver.solve(vHt_g, rhot_g)
        coarse_part = self.gd._domain_slices(comm.rank)
        fine_part = self.finegd._domain_slices(comm.rank)

        def part(a, cut):
            return np.ascontiguousarray(a[(Ellipsis,) + cut])

        poisson = PoissonSolver(nn=nn)
        poisson.set_grid_descriptor(self.finegd)
        vHt_g = part(vHt_g, fine_part)
        self.density = Record(nt_sG=part(nt_sG, coarse_part), nt_sg=part(nt_sg, fine_part),
                              rhot_g=part(rhot_g, fine_part), D_asp=D_sp.of(partition.my_indices), setups=setups,
                              nspins=ns, gd=self.gd, finegd=self.finegd, atom_partition=partition)
        self.hamiltonian = Record(vt_sG=np.repeat(vHt_g[None, ::2, ::2, ::2], ns, axis=0),
                                  vt_sg=np.repeat(vHt_g[None], ns, axis=0), vHt_g=vHt_g,
                                  vbar_g=self.finegd.zeros(), dH_asp=H_sp.of(partition.my_indices), setups=setups,
                                  nspins=ns, gd=self.gd, finegd=self.finegd, poisson=poisson,
                                  atom_partition=partition)

    def get_fermi_level(self):
        """The lead's equilibrium Fermi level (eV)."""
        return self.fermi


def check_settings(gpts, poissonsolver):
    """Refuse grid keywords the grid side cannot use (ValueError / TypeError)."""
    if gpts is not None:
        check_point_counts(gpts, "gpts")
    if poissonsolver is not None and not all(hasattr(poissonsolver, x)
                                             for x in ("set_grid_descriptor", "initialize", "solve")):
        raise TypeError(f"poissonsolver: expected a Poisson solver such as kovra.dft.poisson.PoissonSolver, "
                        f"got {type(poissonsolver).__name__}")


@collective_call()
def write_lead_files(tp):
    """Write the lead files ``temperary_data/Lead_0`` and ``Lead_1`` of the lead
    calculations (collective over the world): each through
    ``Transport_IO.save_data(calc, filename="Lead_<i>", option="Lead")``, with the
    calculator's ``tio`` when it has one."""
    calcs = getattr(tp, "lead_calculators", None)
    if not calcs:
        raise ValueError("write_lead_files: the calculator has no lead calculations (no grid side)")
    tio = getattr(tp, "tio", None)
    if tio is None:
        from kovra.transport.io import Transport_IO

        tio = Transport_IO(tp.kpt_comm, tp.domain_comm)
    for i, calc in enumerate(calcs):
        tio.save_data(calc, filename=f"Lead_{i}", option="Lead")
