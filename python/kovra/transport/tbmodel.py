"""Tight-binding models of a transport system: the matrices the model calculator works on.

A `TBModel` is a device (central region plus principal layers of every lead) and its
leads, as dense matrices in a localised basis, energies in eV:

``h``
    Hamiltonian, shape [nspins, npk, nb, nb] (an nb x nb matrix means one spin and one
    k-point; [npk, nb, nb] one spin).
``s``
    Overlap, shape [npk, nb, nb] (or nb x nb: the same at every k-point).
``ll_index``
    Per lead, ``[central indices, layer 1, layer 2, ...]``: the indices of the central
    region, then of the lead's device layers counted outward (the layout of
    `kovra.transport.layer_blocks`). The outermost device layer of lead i is a principal
    layer of that lead: the lead self-energy sits on it and a buffer layer is one more copy.
``leads``
    Per lead a record with ``h00``, ``h01`` ([nspins, npk, m, m] or m x m), ``s00``,
    ``s01`` ([npk, m, m] or m x m) and ``fermi`` (eV). ``h01`` couples one principal
    layer (rows) to the next one outward (columns), the orientation of
    `kovra.transport.tools`; see "Lead orientation" below.

``geometry``
    A `Geometry`: ASE ``Atoms`` (lead 0 towards -z), the owner atom and angular momentum
    l of every orbital, the valence electrons per atom, the length of each lead's
    principal layer along z. Without one, every orbital is an atom of its own on the z
    axis, laid by the model's layers of couplings (`kovra.transport._layers`): every
    principal layer of a lead a plane 2 Angstrom long (lead 0's towards -z, the other
    leads' towards +z), every central orbital between them at its place in layers of
    couplings from either lead, one plane per layer 2 Angstrom apart (a strip's column,
    a site's spin orbitals share a plane). Such positions (``from_layout``) grow with the
    layers, not with the orbitals (as the grid side's grids do); they do not lay the
    bias ramp, the couplings do (`kovra.transport._layers.Ramp`). They are made when
    first read.
``spin_in_orbitals``
    False (the default): a model of one spin is spin-degenerate, and its currents count
    that spin twice. True: the orbitals carry the spin (a spin-orbit model, an orbital
    per spin on every site, one H), its transmission already counts both spins, and
    every current counts it once. The calculator records it with every bias step.

The model holds ``h``, ``s``, every lead's blocks and the layout's index arrays as
read-only views of its own copies: writing into one raises ValueError. A model whose
parts were replaced since its constructor checked them (a lead given another block or
Fermi level, the layout's lists edited) is checked again by
`Transport.set_model`, as the constructor checks it.

Lead orientation
----------------
Every lead counts its principal layers outward from the central region, lead 0 on the
left as well as lead 1 on the right::

    lead 0:  ... [L2] --h01--> [L1] --h01--> [device layers of lead 0 | central | ...
    lead 1:  ... | central | device layers of lead 1] --h01--> [L1] --h01--> [L2] ...

    h01 = H[layer n, layer n+1]: rows in layer n, columns in the layer n+1 one step
    further from the central region; H[layer n+1, layer n] = h01^H points back inward.

For lead 0 that is the block from a layer to its left neighbour, for lead 1 the block
from a layer to its right neighbour. Where the device holds two or more consecutive
layers of a lead (on-site blocks equal to the lead's h00 and s00), the device's own
block between them is checked against h01 and s01, and a coupling given the other way
round is refused ("the coupling looks transposed"). With a single device layer per
lead nothing in the device shows the orientation: a transposed h01 of a lead whose
coupling is not Hermitian then gives a wrong transmission without any error, so hand
such a lead with the rule above (or give the device two layers of it). Two leads with
the same h00 and the same h01, neither symmetric nor Hermitian, get one UserWarning: two
leads of one material have adjoint couplings, so one was most likely given the other's.

Layer order: a layer of a lead is coupled from the layer inward only through some of its
orbitals (the columns of h01 and s01 that are not zero). Where the central region (or a
device layer) couples into the next layer of a lead through other orbitals, reaching no
more of them than the lead's coupling does, that layer's orbitals are most likely listed
in another order than the lead's matrices hold them (or h01 is transposed): one
UserWarning per lead names the layers and orbitals, and says that a molecule bonded there
by design is computed as given. A device that reaches more orbitals (a molecule bonded to
every plane of a layer) is taken as given.

Lead copies: where the coupling reaches every orbital, the device's rows of coupling to a
lead's outermost device layer (over spins and k-points, H and S) are compared with the
rows of h01 (a copy of the lead's layer inward of it) and of h01^H (a copy outward of it).
Rows of h01^H alone (where they differ from h01's) mean a layer listed in another order,
an h01 given inward or two leads in each other's place; rows of both, the outward ones on
orbitals that reach no other lead but through the layer, a layer coupled on both sides,
not the lead's outermost. Either gives one UserWarning per lead; a contact that matches
neither is taken as given.

Real and complex Hermitian matrices are both accepted, and SciPy sparse matrices as the
dense arrays they stand for; the model is real when every matrix is. Bad input raises ValueError naming the fault: non-Hermitian H, S not
positive definite, device lead layers whose size or outermost blocks differ from the
lead's, a lead coupling given in the wrong orientation, a lead not connected to its
next layer (h01 and s01 zero), shapes that do not fit.

`TBModel.from_device(d)` takes any record with the fields ``h``, ``s``, ``ll_index``,
``leads`` (the `Device` of the test models). `TBModel.from_atoms` builds a one-s-orbital
per atom model of an atomic structure with a two-centre rule (`PARAMETERS`); it refuses
a species the parameter table lacks or whose entry lacks a key (naming the table, the
species and the key), atoms in neither of its lists and a layer length shorter than the
layer's extent along z
(the layers would overlap or interleave), naming the atoms, and a layer so short that the
cut-off reaches the layer after next (the model would drop those couplings, and the
Hamiltonian of the same atoms would change with the layer chosen), and a layer that does
not couple to its copy one length on. Where the structure repeats a lead's layer, a
length that is no whole number of its periods (or off one by more than rounding) and
atoms of the period that the layer lacks give a UserWarning naming the length to give.
Every number a message suggests reads back as what it says (bounds rounded the safe way,
lengths with the digits that make them the period).

A perfect lead's Bloch bands give its Fermi level (`lead_fermi_level`), its bulk density
matrix (`bulk_density`, which the calculator puts in the lead containers and the grid
side into the lead calculations) and its lowest band energy (`lead_band_bottom`).
"""
import numbers
from dataclasses import dataclass, field

import numpy as np

from kovra.transport import _checked_parts, _from_atoms
from kovra.transport._checked_parts import is_read_only, read_only
from kovra.transport._lead_checks import check_lead_layers

# The models of atoms and the lead bands are read from here as well as from their own
# modules: this is the import path of everything about the model.
from kovra.transport._from_atoms import PARAMETERS, two_centre  # noqa: F401
from kovra.transport._lead_bands import bulk_density, lead_band_bottom, lead_fermi_level  # noqa: F401

__all__ = ["TBModel", "LeadModel", "Geometry", "PARAMETERS", "two_centre"]

_HERMITIAN_TOL = 1e-9


@dataclass
class LeadModel:
    """One lead: blocks of a principal layer, oriented outward from the device.

    ``h00``, ``h01``: [nspins, npk, m, m]; ``s00``, ``s01``: [npk, m, m]; ``fermi`` in eV.
    ``h01`` has the rows of one principal layer and the columns of the next one further
    from the device, for every lead::

        device ... [layer n] --h01--> [layer n+1] --h01--> [layer n+2] ... (outward)

    so lead 0 (on the left) couples a layer to its left neighbour and lead 1 a layer to
    its right neighbour; the block back inward is h01^H. A lead whose h01 and s01 are
    both zero is not connected to its next layer and is refused.
    """
    h00: np.ndarray
    s00: np.ndarray
    h01: np.ndarray
    s01: np.ndarray
    fermi: float = 0.0

    @property
    def size(self):
        return self.h00.shape[-1]


@dataclass
class Geometry:
    """Where the orbitals of a model sit.

    ``atoms``: ASE Atoms (Angstrom; lead 0 towards -z). ``orbital_indices``: nb x 2
    integer array, the owner atom and l of every device orbital. ``lead_orbital_indices``:
    per lead m x 2, the same for one principal layer of the lead (atoms counted within
    that layer). ``valence``: valence electrons per atom of ``atoms``. ``layer_lengths``:
    per lead, the length of its principal layer along z (Angstrom). ``from_layout``: True
    for the geometry a model makes when none is given (every orbital an atom of its own on
    the z axis, one plane per layer of couplings), whose positions say no more of where
    the orbitals are than the layers do: the bias ramp then follows the couplings
    (`kovra.transport._layers.Ramp`).
    """
    atoms: object
    orbital_indices: np.ndarray
    lead_orbital_indices: list
    valence: np.ndarray
    layer_lengths: list
    from_layout: bool = False

    @property
    def orbital_positions(self):
        """Position (Angstrom) of every device orbital: that of its atom."""
        return np.asarray(self.atoms.positions)[self.orbital_indices[:, 0]]


@dataclass
class _AtomsSource:
    """What `TBModel.from_atoms` was built from, to rebuild it at displaced positions."""
    atoms: object
    pl_atoms: list
    pl_cells: list
    mol_atoms: np.ndarray
    params: dict
    basis_atoms: np.ndarray = field(default=None)


class _Checked:
    """What a model's constructor checked (`TBModel._fingerprint`): a digest of its small
    parts and the arrays it holds."""

    def __init__(self, small, arrays):
        self.small, self.arrays = small, tuple(arrays)

    def same_as(self, other):
        """Whether `other` (the fingerprint taken when the checks ran) holds the same:
        equal small parts, the same arrays, each still read-only down to its memory."""
        return (isinstance(other, _Checked) and self.small == other.small and len(self.arrays) == len(other.arrays)
                and all(a is b for a, b in zip(self.arrays, other.arrays)) and all(map(is_read_only, self.arrays)))


def _sparse_arrays(h_nz, s_nz):
    """The arrays of the model's CSR matrices of nonzeros (H [nspins][npk], S [npk])."""
    return [a for m in [x for row in h_nz for x in row] + list(s_nz) for a in (m.data, m.indices, m.indptr)]


def _is_sparse(a):
    return hasattr(a, "toarray") and hasattr(a, "tocsr")


def _spin_k(a, nb_name, what, spins=True, finite=None):
    """Bring a matrix array to [nspins, npk, n, n] (spins) or [npk, n, n]. A SciPy sparse
    matrix is taken as the dense array it stands for (a lead's blocks; the device's
    matrices keep their nonzeros, `_device_matrix`). `finite`: a test of the array made
    that tells it finite (one of a block checked before) where it holds."""
    if a is None:
        raise ValueError(f"{what}: got None; give the matrix"
                         + {"S": " (np.eye(nb) for an orthogonal basis)", "s00": " (np.eye(m) for an orthogonal basis)",
                            "s01": " (np.zeros((m, m)) for an orthogonal basis)"}.get(what.split()[-1], ""))
    if _is_sparse(a):
        a = a.toarray()
    a = np.asarray(a)
    if a.dtype.kind not in "iufc":
        sparse = a.dtype == object and any(hasattr(x, "toarray") for x in a.ravel())
        raise ValueError(f"{what}: expected a numeric array, got dtype {a.dtype}"
                         + (": it holds sparse matrices; pass each as its .toarray() (a sparse matrix is taken "
                            "alone, for one spin and k-point)" if sparse else ""))
    if a.dtype.kind in "iu":
        a = a.astype(float)
    want = 4 if spins else 3
    if a.ndim < 2 or a.ndim > want or a.shape[-1] != a.shape[-2]:
        raise ValueError(f"{what}: expected square matrices of shape {'[nspins, npk, ' if spins else '[npk, '}"
                         f"{nb_name}, {nb_name}] or fewer leading axes, got {a.shape}")
    while a.ndim < want:
        a = a[None]
    a = np.ascontiguousarray(a)
    if not (finite is not None and finite(a)) and not np.all(np.isfinite(a)):
        raise ValueError(f"{what}: holds entries that are not finite")
    return a


def _spin_setting(value, nspins):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"spin_in_orbitals must be True or False, got {value!r}")
    if value and nspins != 1:
        raise ValueError(f"spin_in_orbitals=True, but H holds {nspins} spins: a model whose orbitals carry the "
                         f"spin has one H (give it as [1, npk, nb, nb] or [npk, nb, nb]); two spins given apart "
                         f"need spin_in_orbitals=False")
    return bool(value)


def _device_matrix(a, what, spins=True):
    """The device's H (`spins`) or S as its nonzeros: [nspins][npk] (or [npk]) lists of
    canonical CSR matrices (sorted indices, no duplicates, no explicit zeros), with the
    dense array [nspins, npk, nb, nb] (or [npk, nb, nb]) when it was given dense, else
    None. A SciPy sparse matrix is one spin and one k-point, read in time of its
    nonzeros; the checks and messages are those of dense input (`_spin_k`)."""
    import scipy.sparse as sp

    if not _is_sparse(a):
        dense = _spin_k(a, "nb", what, spins)
        flat = [sp.csr_array(x) for x in dense.reshape((-1,) + dense.shape[-2:])]
        blocks = [flat[i:i + dense.shape[1]] for i in range(0, len(flat), dense.shape[1])] if spins else flat
        return blocks, dense
    m = sp.csr_array(a)
    if m.dtype.kind not in "iufc":
        raise ValueError(f"{what}: expected a numeric array, got dtype {m.dtype}")
    if m.shape[-1] != m.shape[-2]:
        raise ValueError(f"{what}: expected square matrices of shape {'[nspins, npk, ' if spins else '[npk, '}"
                         f"nb, nb] or fewer leading axes, got {m.shape}")
    m = m.astype(float) if m.dtype.kind in "iu" else m.copy()
    m.sum_duplicates()
    if not np.all(np.isfinite(m.data)):
        raise ValueError(f"{what}: holds entries that are not finite")
    m.eliminate_zeros()
    m.sort_indices()
    return ([[m]] if spins else [m]), None


def _sparse_hermitian(m, what, transposed=None):
    """`_check_hermitian` on the nonzeros of a canonical CSR matrix (`transposed`: the place
    of each entry's transposed one, where its pattern is symmetric)."""
    if transposed is None:
        dev = float(np.abs((m - m.conj().T).data).max(initial=0.0))
    else:
        dev = float(np.abs(m.data - m.data[transposed].conj()).max(initial=0.0))
    scale = max(1.0, float(np.abs(m.data).max(initial=0.0)))
    if dev > _HERMITIAN_TOL * scale:
        raise ValueError(f"{what} is not Hermitian (largest |X - X^H| = {dev:.3g})")


def is_identity(m):
    """Whether the canonical CSR or CSC matrix m is the identity."""
    n = m.shape[0]
    return m.nnz == n and np.array_equal(m.indices, np.arange(n)) and bool(np.all(m.data == 1))


# Overlaps of up to this size, or denser than an eighth, are factorised densely.
_DENSE_OVERLAP = 256


def _sparse_positive(m, what):
    """`_check_positive` on a Hermitian CSR matrix: nothing to do for the identity; an
    elimination in a fill-reducing order with its pivots on the diagonal (positive
    pivots, every one on the diagonal, exactly when the matrix is positive definite)
    where it is sparse, in time of the factor's nonzeros; a dense Cholesky otherwise."""
    n = m.shape[0]
    if is_identity(m):
        return
    if n <= _DENSE_OVERLAP or m.nnz > n * n / 8:
        _check_positive(m.toarray(), what)
        return
    from scipy.sparse.linalg import splu

    try:
        lu = splu(m.tocsc(), permc_spec="MMD_AT_PLUS_A", diag_pivot_thresh=0.0,
                  options=dict(SymmetricMode=True))
    except RuntimeError:  # an exactly zero pivot
        raise ValueError(f"{what} is not positive definite") from None
    pivots = lu.U.diagonal()
    if not (np.array_equal(lu.perm_r, lu.perm_c) and np.all(pivots.real > 0)):
        raise ValueError(f"{what} is not positive definite")


def _check_hermitian(a, what):
    dev = np.abs(a - np.swapaxes(a.conj(), -1, -2)).max(initial=0.0)
    scale = max(1.0, np.abs(a).max(initial=0.0))
    if dev > _HERMITIAN_TOL * scale:
        raise ValueError(f"{what} is not Hermitian (largest |X - X^H| = {dev:.3g})")


def _check_positive(s, what):
    try:
        np.linalg.cholesky(s)
    except np.linalg.LinAlgError:
        raise ValueError(f"{what} is not positive definite") from None


def _check_blocks(h, s, h_name, s_name):
    """Every H block [spin, k] Hermitian; every S block [k] Hermitian and positive definite."""
    for sp in range(h.shape[0]):
        for k in range(h.shape[1]):
            _check_hermitian(h[sp, k], f"{h_name} (spin {sp}, k-point {k})")
    for k in range(s.shape[0]):
        _check_hermitian(s[k], f"{s_name} (k-point {k})")
        _check_positive(s[k], f"{s_name} (k-point {k})")


def _field(obj, name):
    if isinstance(obj, dict):
        return obj[name]
    return getattr(obj, name)


class TBModel:
    """A device and its leads as tight-binding matrices (see the module docstring).

    Attributes: ``h`` [nspins, npk, nb, nb], ``s`` [npk, nb, nb], ``ll_index`` (lists of
    integer arrays), ``leads`` (`LeadModel`), ``geometry`` (`Geometry`), ``nspins``,
    ``npk``, ``nb``, ``dtype`` (float or complex), ``source`` (what `from_atoms` used,
    else None), ``spin_in_orbitals``.

    ``spin_in_orbitals=True`` says that the orbitals carry the spin (a spin-orbit model:
    one H, every site with an orbital per spin), so that a transmission already counts
    both spins; by default a model of one spin is spin-degenerate and its currents count
    that spin twice (`Transport.spin_degeneracy`). A model of two spins has each spin
    apart and cannot also carry it in its orbitals.
    """

    def __init__(self, h, s, ll_index, leads, geometry=None, spin_in_orbitals=False):
        h_nz, h_dense = _device_matrix(h, "H")
        nspins, npk = len(h_nz), len(h_nz[0])
        nb = h_nz[0][0].shape[0]
        self.spin_in_orbitals = _spin_setting(spin_in_orbitals, nspins)
        s_nz, s_dense = _device_matrix(s, "S", spins=False)
        if len(s_nz) == 1 and npk > 1:
            s_nz = s_nz * npk
            s_dense = None if s_dense is None else np.repeat(s_dense, npk, axis=0)
        if len(s_nz) != npk or s_nz[0].shape != (nb, nb):
            shape = s_dense.shape if s_dense is not None else (len(s_nz),) + s_nz[0].shape
            raise ValueError(f"S of shape {shape} does not fit H of shape {(nspins, npk, nb, nb)}")
        # (models of one device share the places of their nonzeros: `_checked_parts`)
        patterns = {id(m): _checked_parts.pattern_of(m) for m in [x for row in h_nz for x in row] + s_nz}
        for sp in range(nspins):
            for k in range(npk):
                m = h_nz[sp][k]
                _sparse_hermitian(m, f"H (spin {sp}, k-point {k})", patterns[id(m)].transposed)
        for k in range(npk):
            if k and s_nz[k] is s_nz[k - 1]:
                continue
            _sparse_hermitian(s_nz[k], f"S (k-point {k})", patterns[id(s_nz[k])].transposed)
            _sparse_positive(s_nz[k], f"S (k-point {k})")
        self._shape = (nspins, npk, nb)
        self.ll_index = self._layout(ll_index, nb)
        if len(leads) != len(self.ll_index):
            raise ValueError(f"{len(leads)} leads but a layout of {len(self.ll_index)} leads")
        self.leads = [self._lead(lead, i, nspins, npk) for i, lead in enumerate(leads)]
        complex_ = any(m.dtype.kind == "c" for m in [x for row in h_nz for x in row] + s_nz) or any(
            np.iscomplexobj(getattr(l, x)) for l in self.leads for x in ("h00", "h01", "s00", "s01"))
        self.dtype = complex if complex_ else float
        # The nonzeros are the model; the dense arrays h and s follow them (read-only).
        self._h_nz = [[m.astype(self.dtype, copy=False) for m in row] for row in h_nz]
        cast = {}
        self._s_nz = [cast.setdefault(id(m), m.astype(self.dtype, copy=False)) for m in s_nz]
        pairs = zip([x for row in h_nz for x in row] + s_nz, [x for row in self._h_nz for x in row] + self._s_nz)
        for given, m in {id(m): (given, m) for given, m in pairs}.values():
            # (data of its own: a pruned matrix's data views the longer one it had; the
            # places those of the models checked before where they are the same)
            m.data = m.data if m.data.base is None else m.data.copy()
            m.indices, m.indptr = patterns[id(given)].indices, patterns[id(given)].indptr
        for a in _sparse_arrays(self._h_nz, self._s_nz):
            a.flags.writeable = False
        self._h_dense = self._frozen(h_dense)
        self._s_dense = self._frozen(s_dense)
        # what the checks read blocks of (`_block`): the dense arrays when given, else the nonzeros
        self._h_blocks = self._h_nz if h_dense is None else self._h_dense
        self._s_blocks = self._s_nz if s_dense is None else self._s_dense
        for lead in self.leads:
            blocks = [getattr(lead, x) for x in ("h00", "s00", "h01", "s01")]
            if not all(a.dtype == self.dtype and is_read_only(a) for a in blocks):
                blocks = [self._frozen(a) for a in blocks]
                _checked_parts.checked_lead(blocks, keep=True)
            lead.h00, lead.s00, lead.h01, lead.s01 = blocks
        check_lead_layers(self)
        # A model without positions lays them by its layers of couplings when first read.
        self._geometry = geometry
        if geometry is not None:
            self._check_geometry()
        self.source = None
        self._checked = self._fingerprint()

    @property
    def geometry(self):
        """The `Geometry` of the model: the one given, else the positions laid by its
        layers of couplings (made when first read)."""
        g = self.__dict__.get("_geometry")
        if g is None:
            g = self.__dict__.get("geometry")  # a model pickled before positions were laid when read
        if g is None:
            g = self._line_geometry()
        self._geometry = g
        return g

    @geometry.setter
    def geometry(self, value):
        self._geometry = value

    def __getstate__(self):
        # the walk of the couplings is made again when needed
        return {k: v for k, v in self.__dict__.items() if k != "_coupling_walk"}

    def _frozen(self, a):
        return None if a is None else read_only(a.astype(self.dtype))

    def __setstate__(self, state):
        # A pickle keeps no flags: what the model held read-only is read-only again.
        self.__dict__.update(state)
        arrays = [self.__dict__.get("_h_dense"), self.__dict__.get("_s_dense")]
        arrays += [getattr(lead, x) for lead in self.leads for x in ("h00", "h01", "s00", "s01")]
        arrays += [idx for layers in self.ll_index for idx in layers]
        arrays += _sparse_arrays(self.__dict__.get("_h_nz", ()), self.__dict__.get("_s_nz", ()))
        for a in arrays:
            if isinstance(a, np.ndarray):
                a.flags.writeable = False

    def _fingerprint(self):
        """What the constructor's checks read, as the model holds it now (`_Checked`): the
        arrays of H, S, every lead's blocks and the layout's index arrays by identity (they
        are read-only: the same array holds the same values while the memory under it stays
        read-only), and a digest of the rest: the layout's lists, every lead's Fermi level,
        a geometry given (its orbital table and counts; one laid by the layers follows from
        them) and the spin setting. Equal fingerprints: the checks would pass again as they
        did."""
        from kovra._digest import digest

        arrays, small = [], []

        def held(a):
            if isinstance(a, np.ndarray):
                arrays.append(a)
                return "array"
            return a

        for blocks in (self._h_blocks, self._s_blocks):
            if isinstance(blocks, np.ndarray):
                held(blocks)
            else:
                for m in (x for row in blocks for x in row) if isinstance(blocks[0], list) else blocks:
                    arrays.extend((m.data, m.indices, m.indptr))
                    small.append(m.shape)
        leads = [[held(_field(lead, x)) if _has(lead, x) else None for x in ("h00", "s00", "h01", "s01", "fermi")]
                 for lead in self.leads]
        g = self.__dict__.get("_geometry")
        geometry = None if g is None or getattr(g, "from_layout", False) else (
            np.asarray(g.orbital_indices), len(g.atoms), len(g.layer_lengths), len(g.lead_orbital_indices))
        layout = [[held(idx) for idx in layers] if isinstance(layers, (list, tuple)) else layers
                  for layers in self.ll_index] if isinstance(self.ll_index, (list, tuple)) else self.ll_index
        return _Checked(digest(small, self._shape, layout, self.spin_in_orbitals, leads, geometry), arrays)

    def _check_again(self):
        """The constructor's checks on what the model holds now, where it changed since
        they last ran (a lead's block or Fermi level replaced, the layout's lists edited,
        another geometry, an array made writeable and written into): ValueError or
        TypeError as the constructor raises them, or else the model holds what the
        constructor makes of its parts. Nothing to do for a model unchanged since."""
        if self._fingerprint().same_as(self.__dict__.get("_checked")):
            return
        # The matrices as they were given: dense, or one sparse matrix of their nonzeros.
        h = self._h_blocks if isinstance(self._h_blocks, np.ndarray) else self._h_nz[0][0]
        s = self._s_blocks if isinstance(self._s_blocks, np.ndarray) else self._s_nz[0]
        fresh = TBModel(h, s, self.ll_index, self.leads, geometry=self.geometry, spin_in_orbitals=self.spin_in_orbitals)
        source = self.source
        self.__dict__.update(fresh.__dict__)
        self.source = source

    def _held_copy(self):
        """A copy for a calculator to hold: its own layout lists, lead records, geometry
        and atoms, the read-only arrays shared. What is changed in this model afterwards
        (a layout list edited, a lead's block replaced, an atom moved) reaches the
        calculator only when it is set again, and is then compared with what it held."""
        import copy
        import dataclasses

        held = copy.copy(self)
        held.ll_index = [list(layers) for layers in self.ll_index]
        held.leads = [dataclasses.replace(lead) if dataclasses.is_dataclass(lead) else copy.copy(lead)
                      for lead in self.leads]
        g = self.__dict__.get("_geometry") or self.__dict__.get("geometry")
        if g is not None:
            held._geometry = dataclasses.replace(g, atoms=g.atoms.copy(), orbital_indices=np.array(g.orbital_indices),
                                                 lead_orbital_indices=[np.array(x) for x in g.lead_orbital_indices],
                                                 valence=np.array(g.valence), layer_lengths=list(g.layer_lengths))
        return held

    @property
    def h(self):
        """H [nspins, npk, nb, nb] as a dense array (read-only; made from the nonzeros
        when first read)."""
        if self._h_dense is None:
            nspins, npk, nb = self._shape
            a = np.zeros((nspins, npk, nb, nb), self.dtype)
            for sp in range(nspins):
                for k in range(npk):
                    self._h_nz[sp][k].toarray(out=a[sp, k])
            self._h_dense = self._frozen(a)
        return self._h_dense

    @property
    def s(self):
        """S [npk, nb, nb] as a dense array (read-only; made from the nonzeros when first
        read)."""
        if self._s_dense is None:
            _, npk, nb = self._shape
            a = np.zeros((npk, nb, nb), self.dtype)
            for k in range(npk):
                self._s_nz[k].toarray(out=a[k])
            self._s_dense = self._frozen(a)
        return self._s_dense

    # ---------------------------------------------------------------- validation
    @staticmethod
    def _layout(ll_index, nb):
        held = _checked_parts.held_layout(ll_index, nb)
        if held is not None:  # (the arrays of a layout checked before, of the same values)
            return held
        if len(ll_index) == 0:
            raise ValueError("the layout has no lead")
        out = []
        for i, layers in enumerate(ll_index):
            if len(layers) < 2:
                raise ValueError(f"lead {i} has no device layer beyond the central region")
            lead = []
            for j, idx in enumerate(layers):
                idx = np.asarray(idx)
                if idx.ndim != 1 or (idx.size and idx.dtype.kind not in "iu"):
                    raise ValueError(f"ll_index[{i}][{j}]: expected a 1-D integer array")
                idx = read_only(idx.astype(np.intp))
                if idx.size and (idx.min() < 0 or idx.max() >= nb):
                    raise ValueError(f"ll_index[{i}][{j}] indexes outside the {nb} basis functions")
                lead.append(idx)
            out.append(lead)
        central = out[0][0]
        for i, lead in enumerate(out):
            if not np.array_equal(lead[0], central):
                raise ValueError(f"ll_index[{i}][0] differs from the central region of lead 0")
        every = np.concatenate([central] + [idx for lead in out for idx in lead[1:]])
        if len(every) != nb or len(np.unique(every)) != nb:
            raise ValueError(f"the layout does not cover the {nb} basis functions exactly once")
        _checked_parts.keep_layout(out, nb)
        return out

    def _lead(self, lead, i, nspins, npk):
        # A block of the same bits as one of a lead checked before is finite: the leads
        # kept whose blocks all equal the ones read so far (`_checked_parts`).
        alike = list(_checked_parts.held_leads())

        def read(name, spins=True):
            slot = ("h00", "s00", "h01", "s01").index(name)

            def finite(a):
                words = _checked_parts.BlockWords(a)
                alike[:] = [held for held in alike if words.equals(held, slot)]
                return bool(alike)

            return _spin_k(_field(lead, name), "m", f"lead {i} {name}", spins, finite if alike else None)

        h00, h01, s00, s01 = read("h00"), read("h01"), read("s00", False), read("s01", False)

        def fit(a, shape):
            if a.shape[:len(shape)] == shape:
                return a
            return np.ascontiguousarray(np.broadcast_to(a, shape + a.shape[len(shape):])) \
                if all(x in (1, y) for x, y in zip(a.shape, shape)) else None

        h00, h01 = fit(h00, (nspins, npk)), fit(h01, (nspins, npk))
        s00, s01 = fit(s00, (npk,)), fit(s01, (npk,))
        m = self.ll_index[i][-1].size
        for name, a in (("h00", h00), ("h01", h01), ("s00", s00), ("s01", s01)):
            if a is None:
                raise ValueError(f"lead {i} {name}: spins or k-points do not fit the device's "
                                 f"{nspins} spins and {npk} k-points")
            if a.shape[-1] != m:
                raise ValueError(f"lead {i} {name} is {a.shape[-1]} x {a.shape[-1]}, but the device's "
                                 f"layers of lead {i} hold {m} orbitals")
        fitted = (h00, s00, h01, s01)
        held = alike[0] if alike and all(a.shape == b.shape for a, b in zip(fitted, alike[0].blocks)) else \
            _checked_parts.checked_lead(fitted)
        blocks = None if held is None else held.blocks
        if blocks is None:
            _check_blocks(h00, s00, f"lead {i} h00", f"lead {i} s00")
            # Without a coupling the lead is no lead: its surface Green's function and
            # self-energy do not exist (the decimation would meet a singular block).
            for sp in range(nspins):
                for k in range(npk):
                    if not np.any(h01[sp, k]) and not np.any(s01[k]):
                        where = "" if nspins * npk == 1 else f" at spin {sp}, k-point {k}"
                        raise ValueError(f"lead {i} is not connected to its next layer{where}: its h01 and s01 "
                                         f"are zero")
            blocks = (h00, s00, h01, s01)
        fermi = _fermi_level(_field(lead, "fermi"), i) if _has(lead, "fermi") else 0.0
        return LeadModel(*blocks, fermi)

    def _check_geometry(self):
        g = self.geometry
        oi = np.asarray(g.orbital_indices)
        if oi.shape != (self.nb, 2):
            raise ValueError(f"geometry: orbital_indices of shape {oi.shape}, expected ({self.nb}, 2)")
        if oi[:, 0].min(initial=0) < 0 or oi[:, 0].max(initial=0) >= len(g.atoms):
            raise ValueError("geometry: orbital_indices name atoms that are not there")
        if len(g.layer_lengths) != len(self.leads) or len(g.lead_orbital_indices) != len(self.leads):
            raise ValueError("geometry: layer_lengths and lead_orbital_indices need one entry per lead")
        g.orbital_indices = oi.astype(np.intp)

    def _line_geometry(self):
        """Every orbital an atom of its own on the z axis, laid by the layers of couplings
        (`_layers.Walk.heights`)."""
        from ase import Atoms

        from kovra.transport import _layers

        central, length = _layers.walk(self).heights()
        z = np.empty(self.nb)
        z[self.ll_index[0][0]] = central
        for j, idx in enumerate(self.ll_index[0][1:]):
            z[idx] = -float(j)
        for layers in self.ll_index[1:]:
            for j, idx in enumerate(layers[1:]):
                z[idx] = length + j
        z *= _layers.LAYER_SPACING
        atoms = Atoms(numbers=np.ones(self.nb, int), positions=np.c_[np.zeros(self.nb), np.zeros(self.nb), z])
        orbital_indices = np.c_[np.arange(self.nb), np.zeros(self.nb, int)]
        leads = [np.c_[np.arange(lead.size), np.zeros(lead.size, int)] for lead in self.leads]
        return Geometry(atoms, orbital_indices, leads, np.ones(self.nb, int),
                        [_layers.LAYER_SPACING] * len(self.leads), from_layout=True)

    # ---------------------------------------------------------------- counts
    @property
    def nspins(self):
        return self._shape[0]

    @property
    def npk(self):
        return self._shape[1]

    @property
    def nb(self):
        return self._shape[2]

    # ---------------------------------------------------------------- constructors
    @classmethod
    def from_device(cls, d, geometry=None, spin_in_orbitals=None):
        """A model of any record with ``h``, ``s``, ``ll_index`` and ``leads`` (taken as they
        are), and ``spin_in_orbitals`` when the record has one and none is given."""
        missing = [name for name in ("h", "s", "ll_index", "leads") if not hasattr(d, name)]
        if missing:
            hint = " (TBModel(**d) builds a model from a dictionary of them)" if isinstance(d, dict) else ""
            raise TypeError(f"expected a TBModel or a record with the fields h, s, ll_index and leads, got "
                            f"{type(d).__name__} without {', '.join(missing)}{hint}")
        if spin_in_orbitals is None:
            spin_in_orbitals = getattr(d, "spin_in_orbitals", False)
        return cls(d.h, d.s, d.ll_index, d.leads, geometry=geometry, spin_in_orbitals=spin_in_orbitals)

    @classmethod
    def from_atoms(cls, atoms, pl_atoms, pl_cells, mol_atoms, params=None):
        """One s orbital per atom, two-centre rule, Gamma only, two leads.

        ``pl_atoms[i]``: the atoms of lead i's principal layer inside the device (lead 0
        towards -z, lead 1 towards +z); ``pl_cells[i]``: that layer's cell, whose third
        entry is its length along z; ``mol_atoms``: the central region. The basis runs
        over pl_atoms[0], mol_atoms, pl_atoms[1], each in the order given. The lead's
        next principal layer outward is its device layer moved by the layer length (-z
        for lead 0, +z for lead 1). Hopping and overlap follow `two_centre` with the
        parameters of `PARAMETERS` (or ``params``, a table of the same form), whatever
        the layer length: only neighbouring layers couple, so a layer so short that the
        cut-off reaches the layer after next is refused (ValueError naming the cut-off,
        the length and the periods a layer needs). No periodic images: along z the
        leads take their place, across it there are none.
        """
        h, s, ll_index, leads, geometry, source = _from_atoms.build(atoms, pl_atoms, pl_cells, mol_atoms, params)
        model = cls(h, s, ll_index, leads, geometry=Geometry(*geometry))
        model.source = _AtomsSource(*source)
        return model

    def displaced(self, atom, axis, delta):
        """The model rebuilt with one atom moved by ``delta`` Angstrom along ``axis``
        (models from atoms only)."""
        if self.source is None:
            raise ValueError("only a model built from atoms can be displaced")
        src = self.source
        atoms = src.atoms.copy()
        atoms.positions[atom, axis] += delta
        return TBModel.from_atoms(atoms, src.pl_atoms, src.pl_cells, src.mol_atoms, src.params)


def _has(obj, name):
    return name in obj if isinstance(obj, dict) else hasattr(obj, name)


def _fermi_level(value, i):
    """Lead i's Fermi level as a float: TypeError naming the lead for what is no real
    number (a complex one, whatever its imaginary part), ValueError for inf and NaN."""
    what = f"lead {i}: its Fermi level (fermi)"
    real = isinstance(value, numbers.Real) or (isinstance(value, np.ndarray) and value.ndim == 0
                                              and value.dtype.kind in "iuf")
    if isinstance(value, (bool, np.bool_)) or not real:
        raise TypeError(f"{what} must be a real number (eV), got {value!r}")
    level = float(value)
    if not np.isfinite(level):
        raise ValueError(f"{what} must be a finite number (eV), got {level}")
    return level
