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
    principal layer along z. Without one, every orbital is an atom of its own on a line
    along z, 1 Angstrom apart, in the order lead 0's layers (outermost first), the
    central region, then the other leads' layers (innermost first).
``spin_in_orbitals``
    False (the default): a model of one spin is spin-degenerate, and its currents count
    that spin twice. True: the orbitals carry the spin (a spin-orbit model, an orbital
    per spin on every site, one H), its transmission already counts both spins, and
    every current counts it once. The calculator records it with every bias step.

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
atoms in neither of its lists and a layer length shorter than the layer's extent along z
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
from collections import Counter
from dataclasses import dataclass, field

import numpy as np

from kovra.transport.tools import fermidistribution

__all__ = ["TBModel", "LeadModel", "Geometry", "PARAMETERS", "two_centre"]

# Two-centre parameters per species, one s orbital per atom. Fitted to nothing: they
# give each element a plausible s band, not its electronic structure.
#   onsite   on-site energy (eV)
#   hopping  amplitude of the hopping (eV, negative: bonding): its value at distance r0
#            before the cut-off's shift. The hopping at r < cutoff is
#            hopping * (exp(-(r - r0)/decay) - exp(-(cutoff - r0)/decay)), so at r0 it is
#            hopping * (1 - exp(-(cutoff - r0)/decay)): carbon's -2.7 gives -2.616 at 1.42
#   overlap  amplitude of the overlap, shifted alike
#   r0       reference distance (Angstrom)
#   decay    decay length of hopping and overlap (Angstrom)
#   cutoff   distance from which nothing couples (Angstrom); `TBModel.from_atoms` refuses a
#            principal layer so short that it would reach past the next layer
#   valence  valence electrons of the atom
PARAMETERS = {
    "H": dict(onsite=-2.0, hopping=-3.0, overlap=0.10, r0=0.75, decay=0.5, cutoff=3.0, valence=1),
    "C": dict(onsite=-1.0, hopping=-2.7, overlap=0.10, r0=1.42, decay=0.6, cutoff=3.5, valence=1),
    "Au": dict(onsite=0.0, hopping=-1.2, overlap=0.05, r0=2.88, decay=0.8, cutoff=5.0, valence=1),
    # Sodium's 3s band: r0 is the bulk metal's nearest-neighbour distance; the cut-off lies
    # below twice that, so a chain of neighbours 3.6 Angstrom apart couples only them.
    # Orthogonal: the orbital densities of states -Im diag(G S)/pi take S of the device
    # alone, so with an overlap a device's outermost orbitals would lose their overlap
    # with the lead beyond and a perfect chain would not show one DOS on every orbital.
    "Na": dict(onsite=-2.0, hopping=-1.0, overlap=0.0, r0=3.66, decay=1.0, cutoff=6.0, valence=1),
}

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
    per lead, the length of its principal layer along z (Angstrom).
    """
    atoms: object
    orbital_indices: np.ndarray
    lead_orbital_indices: list
    valence: np.ndarray
    layer_lengths: list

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


def _is_sparse(a):
    return hasattr(a, "toarray") and hasattr(a, "tocsr")


def _spin_k(a, nb_name, what, spins=True):
    """Bring a matrix array to [nspins, npk, n, n] (spins) or [npk, n, n]. A SciPy sparse
    matrix is taken as the dense array it stands for (a lead's blocks; the device's
    matrices keep their nonzeros, `_device_matrix`)."""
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
    if not np.all(np.isfinite(a)):
        raise ValueError(f"{what}: holds entries that are not finite")
    return np.ascontiguousarray(a)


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


def _sparse_hermitian(m, what):
    """`_check_hermitian` on the nonzeros of a CSR matrix."""
    d = m - m.conj().T
    dev = float(np.abs(d.data).max(initial=0.0))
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


def _deviation(a, ref):
    return np.abs(a - ref).max(initial=0.0)


def _block_tol(ref):
    return 1e-8 * max(1.0, np.abs(ref).max(initial=0.0))


def _listing(idx, most=12):
    """Indices as a list, cut after `most` of them."""
    idx = np.asarray(idx).tolist()
    return str(idx) if len(idx) <= most else str(idx[:most])[:-1] + f", ... ({len(idx)} in all)]"


def _row_keys(h_rows, s_rows, tol_h, tol_s):
    """One hashable key per row of a coupling (h_rows [nspins, npk, r, m], s_rows [npk,
    r, m]): the row over every spin and k-point, H in units of tol_h and S of tol_s,
    rounded, so that rows equal within rounding share a key."""
    r = h_rows.shape[2]
    fh = np.moveaxis(h_rows, 2, 0).reshape(r, -1) / tol_h
    fs = np.moveaxis(s_rows, 1, 0).reshape(r, -1) / tol_s
    q = np.rint(np.concatenate([fh.real, fh.imag, fs.real, fs.imag], axis=1)).astype(np.int64)
    return [row.tobytes() for row in q]


def _lead_rows(h01, s01, tol_h, tol_s):
    """The rows of a lead's coupling that are not zero, counted by key (`_row_keys`)."""
    rows = np.flatnonzero((np.abs(h01) > tol_h).any(axis=(0, 1, 3)) | (np.abs(s01) > tol_s).any(axis=(0, 2)))
    return Counter(_row_keys(h01[..., rows, :], s01[:, rows, :], tol_h, tol_s))


def _holds(rows, wanted):
    """Whether the counted rows hold every wanted row as often as it is wanted."""
    return bool(wanted) and all(rows[k] >= n for k, n in wanted.items())


def _onsite_mismatch(i, name, dev, ref, layers):
    """The text of a lead whose outermost device layer is not its principal layer: where
    the blocks differ most, and what to do."""
    worst = np.unravel_index(np.argmax(np.abs(dev - ref)), dev.shape)
    p, q = worst[-2], worst[-1]
    outer = layers[-1]
    where = "" if dev.shape[:-2] in ((), (1,), (1, 1)) else (
        f", spin {worst[0]}, k-point {worst[1]}" if name == "H" else f", k-point {worst[0]}")
    lead_name = "h00" if name == "H" else "s00"
    same = np.allclose(np.sort(np.diagonal(dev, axis1=-2, axis2=-1), axis=-1),
                       np.sort(np.diagonal(ref, axis1=-2, axis2=-1), axis=-1), rtol=0, atol=_block_tol(ref))
    hint = (" Its diagonal holds the lead's values in another order: its orbitals are most likely listed in "
            "another order than h00 and s00 hold them." if same else "")
    at = (f"orbital {outer[p]} of the device (position {p} of the layer{where}, on site" if p == q else
          f"orbitals {outer[p]} and {outer[q]} of the device (positions {p} and {q} of the layer{where}")
    return (f"lead {i}: the {name} block of the outermost device layer (ll_index[{i}][{len(layers) - 1}] = "
            f"{_listing(outer)}) differs from the lead's on-site block {lead_name} by "
            f"{np.abs(dev - ref)[worst]:.3g}, most at {at}: {dev[worst]:.6g} there, {ref[worst]:.6g} in "
            f"{lead_name}).{hint} The "
            f"outermost device layer of a lead is one principal layer of it, the one the lead goes on from: list "
            f"there the orbitals of such a layer in the order of h00 and s00, or give the lead the blocks of the "
            f"layer the device holds (README: \"Layers and lead orientation\")")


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
        for sp in range(nspins):
            for k in range(npk):
                _sparse_hermitian(h_nz[sp][k], f"H (spin {sp}, k-point {k})")
        for k in range(npk):
            if k and s_nz[k] is s_nz[k - 1]:
                continue
            _sparse_hermitian(s_nz[k], f"S (k-point {k})")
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
        self._h_dense = self._frozen(h_dense)
        self._s_dense = self._frozen(s_dense)
        # what the checks read blocks of (`_block`): the dense arrays when given, else the nonzeros
        self._h_blocks = self._h_nz if h_dense is None else self._h_dense
        self._s_blocks = self._s_nz if s_dense is None else self._s_dense
        for lead in self.leads:
            for x in ("h00", "h01", "s00", "s01"):
                setattr(lead, x, getattr(lead, x).astype(self.dtype))
        self._check_lead_layers()
        self.geometry = geometry if geometry is not None else self._line_geometry()
        self._check_geometry()
        self.source = None

    def _frozen(self, a):
        if a is None:
            return None
        a = a.astype(self.dtype)
        a.flags.writeable = False
        return a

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
                idx = idx.astype(np.intp)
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
        return out

    def _lead(self, lead, i, nspins, npk):
        h00 = _spin_k(_field(lead, "h00"), "m", f"lead {i} h00")
        h01 = _spin_k(_field(lead, "h01"), "m", f"lead {i} h01")
        s00 = _spin_k(_field(lead, "s00"), "m", f"lead {i} s00", spins=False)
        s01 = _spin_k(_field(lead, "s01"), "m", f"lead {i} s01", spins=False)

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
        _check_blocks(h00, s00, f"lead {i} h00", f"lead {i} s00")
        # Without a coupling the lead is no lead: its surface Green's function and
        # self-energy do not exist (the decimation would meet a singular block).
        for sp in range(nspins):
            for k in range(npk):
                if not np.any(h01[sp, k]) and not np.any(s01[k]):
                    where = "" if nspins * npk == 1 else f" at spin {sp}, k-point {k}"
                    raise ValueError(f"lead {i} is not connected to its next layer{where}: its h01 and s01 are zero")
        fermi = float(_field(lead, "fermi")) if _has(lead, "fermi") else 0.0
        return LeadModel(h00, s00, h01, s01, fermi)

    def _check_lead_layers(self):
        verified = []
        for i, (layers, lead) in enumerate(zip(self.ll_index, self.leads)):
            for j, idx in enumerate(layers[1:], start=1):
                if idx.size != lead.size:
                    raise ValueError(f"lead {i}: device layer {j} holds {idx.size} orbitals, "
                                     f"the lead's principal layer {lead.size}")
            for name, dev, ref in (("H", self._block(self._h_blocks, layers[-1], layers[-1]), lead.h00),
                                   ("S", self._block(self._s_blocks, layers[-1], layers[-1]), lead.s00)):
                if _deviation(dev, ref) > _block_tol(ref):
                    raise ValueError(_onsite_mismatch(i, name, dev, ref, layers))
            verified.append(self._check_orientation(i, layers, lead))
        self._warn_same_orientation(verified)
        for i, (layers, lead) in enumerate(zip(self.ll_index, self.leads)):
            if not self._warn_layer_order(i, layers, lead):
                self._warn_lead_copies(i, layers, lead)

    def _warn_layer_order(self, i, layers, lead):
        """One warning when the central region (or a device layer) couples into the next
        device layer of lead i through orbitals through which no layer of the lead is
        coupled from the layer inward (the columns of h01 and s01 that are not zero),
        reaching no more orbitals than those: a layer's orbitals listed in another order
        than the lead's matrices hold them, or an h01 of the other orientation. The
        self-energy then sits on orbitals the device does not reach as the lead would,
        and T is that of another device."""
        tol_h, tol_s = _block_tol(lead.h01), _block_tol(lead.s01)
        inward = (np.abs(lead.h01) > tol_h).any(axis=(0, 1, 2)) | (np.abs(lead.s01) > tol_s).any(axis=(0, 1))
        found = []
        for j in range(1, len(layers)):
            inner, outer = layers[j - 1], layers[j]
            reached = ((np.abs(self._block(self._h_blocks, inner, outer)) > tol_h).any(axis=(0, 1, 2))
                       | (np.abs(self._block(self._s_blocks, inner, outer)) > tol_s).any(axis=(0, 1)))
            stray = np.flatnonzero(reached & ~inward)
            # Reaching more orbitals than the lead's coupling does is no order of them:
            # such a device couples so by design (a molecule bonded to every plane).
            if stray.size and np.count_nonzero(reached) <= np.count_nonzero(inward):
                found.append((j, stray))
        if not found:
            return False
        import warnings

        where = "; ".join(
            f"{'the central region' if j == 1 else f'layer {j - 1}'} couples to orbital(s) "
            f"{layers[j][stray].tolist()} of layer {j} (position(s) {stray.tolist()} in ll_index[{i}][{j}] = "
            f"{layers[j].tolist()})" for j, stray in found)
        warnings.warn(
            f"lead {i}: {where}, but a layer of the lead is coupled from the layer inward only through "
            f"position(s) {np.flatnonzero(inward).tolist()} (the columns of h01 and s01 that are not zero). Where "
            f"the layer's orbitals are listed in another order than the lead's h00 and h01 hold them (or h01 points "
            f"inward), list each layer's orbitals in the order of the lead's h00 and h01, the central region "
            f"coupling to layer 1 as the lead's own next layer inward would (README: \"Layers and lead "
            f"orientation\"): as given, that is another device. A molecule bonded there by design (side-coupled "
            f"to the lead's end cell) is computed as given, and nothing needs doing",
            UserWarning, stacklevel=4)
        return True

    def _warn_lead_copies(self, i, layers, lead):
        """One warning when the device orbitals coupled to lead i's outermost device
        layer show, by their coupling to it, that the layer is not where the lead's
        orientation puts it. Each such orbital's row of the coupling (over spins and
        k-points, H and S) is compared with the rows of h01 (a copy of the lead's layer
        inward of it couples so) and of h01^H (a copy outward of it): rows of both, the
        outward ones on orbitals that reach no other lead without passing the layer,
        mean a layer coupled on both sides (the lead's real end left beyond it); rows of
        h01^H alone, where they differ from h01's, a layer listed in another order or an
        h01 given inward. Neither is said of a device whose contact matches neither."""
        outer, inner = layers[-1], layers[-2]
        tol_h, tol_s = _block_tol(lead.h01), _block_tol(lead.s01)
        # H and S are Hermitian: the few rows of the outer layer name the inner orbitals
        # coupled to it, in time of their nonzeros, and give their block.
        inner = inner[self._touches(outer, inner)]
        bh, bs = (np.swapaxes(self._block(x, outer, inner).conj(), -1, -2) for x in (self._h_blocks, self._s_blocks))
        coupled = np.flatnonzero((np.abs(bh) > tol_h).any(axis=(0, 1, 3)) | (np.abs(bs) > tol_s).any(axis=(0, 2)))
        if not coupled.size:
            return
        keys = _row_keys(bh[..., coupled, :], bs[:, coupled, :], tol_h, tol_s)
        rows = Counter(keys)
        inward = _lead_rows(lead.h01, lead.s01, tol_h, tol_s)
        outward = _lead_rows(np.swapaxes(lead.h01.conj(), -1, -2), np.swapaxes(lead.s01.conj(), -1, -2), tol_h, tol_s)
        side = "the central region" if len(layers) == 2 else f"layer {len(layers) - 2}"
        text = None
        if _holds(rows, inward + outward):
            anchored = self._reaches_other_leads(i, inner[coupled], tol_h, tol_s)
            beyond = Counter(k for k, a in zip(keys, anchored) if not a)
            within = Counter(k for k, a in zip(keys, anchored) if a)
            if _holds(beyond, outward) and _holds(within, inward):
                text = (f"orbital(s) {_listing(inner[coupled][~anchored])} of {side} couple to lead {i}'s outermost "
                        f"device layer (ll_index[{i}][{len(layers) - 1}]) as the lead's next layer outward would, "
                        f"and reach no other lead but through it, while orbital(s) "
                        f"{_listing(inner[coupled][anchored])} couple to it as the layer inward of it does: that "
                        f"layer is coupled to the device on both sides, so it is not the lead's outermost (a layer of "
                        f"the lead, most likely its real end, is left beyond it in the device). Make the layer "
                        f"beyond it the outermost device layer of lead {i} (the lead goes on from there alone), "
                        f"the layer now outermost one further in")
        if text is None and inward != outward and _holds(rows, outward) and not _holds(rows, inward):
            text = (f"orbital(s) {_listing(inner[coupled])} of {side} couple to lead {i}'s outermost device layer "
                    f"(ll_index[{i}][{len(layers) - 1}]) as the lead's next layer outward would (with the rows of "
                    f"h01^H, not those of h01): the layer's orbitals are most likely listed in another order than "
                    f"the lead's h00 and h01 hold them, or the lead's h01 points inward. Each lead's h01 has the rows "
                    f"of a layer and the columns of the next one outward (lead 0 towards -z, lead 1 towards +z), so "
                    f"two leads of one material have adjoint couplings, and leads listed in each other's place both "
                    f"get the other orientation (README: \"Layers and lead orientation\")")
        if text is not None:
            import warnings

            warnings.warn(f"lead {i}: {text}; as given, the transmission is that of another device, without any "
                          f"error", UserWarning, stacklevel=4)

    def _touches(self, rows, cols):
        """Which of `cols` hold a stored entry of H or S in `rows` (a superset of those
        coupled to them: what the nonzeros or the dense blocks of those rows show)."""
        hit = np.zeros(self.nb, bool)
        for blocks in (self._h_blocks, self._s_blocks):
            if isinstance(blocks, np.ndarray):
                hit |= (blocks[..., rows, :] != 0).any(axis=tuple(range(blocks.ndim - 2)) + (blocks.ndim - 2,))
                continue
            for m in ([x for row in blocks for x in row] if isinstance(blocks[0], list) else blocks):
                hit[m[rows].indices] = True
        return hit[cols]

    def _reaches_other_leads(self, i, start, tol_h, tol_s):
        """For each orbital of `start`: whether it is connected, by couplings in H or S that
        do not pass lead i's outermost device layer, to the outermost layer of another
        lead (components of the device's pattern without that layer, in time of its
        nonzeros)."""
        import scipy.sparse as sp
        from scipy.sparse.csgraph import connected_components

        def pattern(blocks, tol):
            if isinstance(blocks, np.ndarray):
                return sp.csr_array((np.abs(blocks) > tol).any(axis=tuple(range(blocks.ndim - 2))))
            flat = [m for row in blocks for m in row] if isinstance(blocks[0], list) else list(blocks)
            out = sp.csr_array((self.nb, self.nb), dtype=bool)
            for m in flat:
                out = out + sp.csr_array((np.abs(m.data) > tol, m.indices, m.indptr), shape=m.shape)
            return out

        keep = np.ones(self.nb, bool)
        keep[self.ll_index[i][-1]] = False
        graph = (pattern(self._h_blocks, tol_h) + pattern(self._s_blocks, tol_s))[keep][:, keep]
        labels = np.full(self.nb, -1)
        labels[keep] = connected_components(graph, directed=False)[1]
        others = np.concatenate([layers[-1] for j, layers in enumerate(self.ll_index) if j != i] or [[]]).astype(int)
        return np.isin(labels[start], labels[others])

    def _warn_same_orientation(self, verified):
        """One warning for the leads that have equal h00, s00 and equal couplings h01, s01
        that are neither symmetric nor Hermitian, where the device shows neither's
        orientation: two leads of one material have adjoint couplings (each points
        outward), so one of them was most likely given the other one's. (A coupling equal
        to its adjoint points both ways, and a 1 x 1 one gives either orientation the same
        self-energy; symmetric couplings are left alone.)"""
        pairs = []
        for a in range(len(self.leads)):
            for b in range(a + 1, len(self.leads)):
                la, lb = self.leads[a], self.leads[b]
                if (verified[a] and verified[b]) or la.size != lb.size:
                    continue
                if not all(_deviation(getattr(la, x), getattr(lb, x)) <= _block_tol(getattr(la, x))
                           for x in ("h00", "s00", "h01", "s01")):
                    continue
                if any(_deviation(x, np.swapaxes(x, -1, -2)) > _block_tol(x)
                       and _deviation(x, np.swapaxes(x.conj(), -1, -2)) > _block_tol(x) for x in (la.h01, la.s01)):
                    pairs.append((a, b))
        if pairs:
            import warnings

            text = ", ".join(f"leads {a} and {b}" for a, b in pairs)
            warnings.warn(
                f"{text} have the same h00 and the same h01, and h01 is not symmetric: each lead's h01 couples "
                f"its layer to the next layer outward (lead 0: towards -z, lead 1: towards +z), so two leads of "
                f"one material have transposed couplings (h01 of lead 0 = h01^H of lead 1); check that one "
                f"lead was not given the other one's h01 (a wrong transmission without any error otherwise)",
                UserWarning, stacklevel=4)

    @staticmethod
    def _block(a, rows, cols):
        """a[..., rows, cols] of a dense array, or of the nonzeros ([nspins][npk] or [npk]
        lists of CSR matrices) as the same dense array, in time of the rows' nonzeros."""
        if isinstance(a, np.ndarray):
            return a[..., rows[:, None], cols[None, :]]
        if isinstance(a[0], list):
            return np.array([[m[rows][:, cols].toarray() for m in row] for row in a])
        return np.array([m[rows][:, cols].toarray() for m in a])

    def _is_lead_layer(self, idx, lead):
        return (_deviation(self._block(self._h_blocks, idx, idx), lead.h00) <= _block_tol(lead.h00)
                and _deviation(self._block(self._s_blocks, idx, idx), lead.s00) <= _block_tol(lead.s00))

    def _check_orientation(self, i, layers, lead):
        """Where two consecutive device layers are layers of lead i, the device's block
        between them (rows the inner one) must be the lead's h01 and s01. Returns whether
        the device showed the orientation."""
        checked = False
        for j in range(1, len(layers) - 1):
            inner, outer = layers[j], layers[j + 1]
            if not (self._is_lead_layer(inner, lead) and self._is_lead_layer(outer, lead)):
                continue
            for name, dev, ref in (("h01", self._block(self._h_blocks, inner, outer), lead.h01),
                                   ("s01", self._block(self._s_blocks, inner, outer), lead.s01)):
                dev_ = _deviation(dev, ref)
                if dev_ <= _block_tol(ref):
                    continue
                if _deviation(dev, np.swapaxes(ref.conj(), -1, -2)) <= _block_tol(ref):
                    raise ValueError(
                        f"lead {i}: the device's block from layer {j} to layer {j + 1} is the lead's {name} "
                        f"conjugate-transposed: the coupling looks transposed ({name} has the rows of one "
                        f"principal layer and the columns of the next one outward, for every lead)")
                raise ValueError(f"lead {i}: the device's block from layer {j} to layer {j + 1} differs from "
                                 f"the lead's {name} by {dev_:.3g}: are both layers' orbitals listed in the order "
                                 f"of the lead's h00 and h01 (ll_index[{i}][{j}] = {inner.tolist()}, "
                                 f"ll_index[{i}][{j + 1}] = {outer.tolist()})?")
            checked = True
        return checked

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
        from ase import Atoms

        order = [idx for idx in self.ll_index[0][:0:-1]] + [self.ll_index[0][0]]
        order += [idx for layers in self.ll_index[1:] for idx in layers[1:]]
        z = np.empty(self.nb)
        z[np.concatenate(order)] = np.arange(self.nb, dtype=float)
        atoms = Atoms(numbers=np.ones(self.nb, int), positions=np.c_[np.zeros(self.nb), np.zeros(self.nb), z])
        orbital_indices = np.c_[np.arange(self.nb), np.zeros(self.nb, int)]
        leads = [np.c_[np.arange(lead.size), np.zeros(lead.size, int)] for lead in self.leads]
        return Geometry(atoms, orbital_indices, leads, np.ones(self.nb, int),
                        [float(lead.size) for lead in self.leads])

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
        params = PARAMETERS if params is None else params
        for name, value in (("pl_atoms", pl_atoms), ("pl_cells", pl_cells)):
            if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or len(value) != 2:
                raise ValueError(f"from_atoms: {name} must hold one entry per lead (two), got {value!r}"
                                 + (": pl_cells holds each lead's principal-layer cell, e.g. [(10, 10, 5.0)] * 2"
                                    if name == "pl_cells" else ""))
        groups = [np.asarray(g, dtype=np.intp).ravel() for g in (pl_atoms[0], mol_atoms, pl_atoms[1])]
        every = np.concatenate(groups)
        if len(np.unique(every)) != len(every):
            raise ValueError("from_atoms: an atom is in more than one of pl_atoms and mol_atoms")
        if every.size and (every.min() < -len(atoms) or every.max() >= len(atoms)):
            raise ValueError(f"from_atoms: atom indices outside the {len(atoms)} atoms")
        groups = [g % len(atoms) for g in groups]
        if any(g.size == 0 for g in groups):
            raise ValueError("from_atoms: every lead layer and the molecule need at least one atom")
        # An atom left out would be dropped from the device, and its bonds with it.
        unlisted = np.setdiff1d(np.arange(len(atoms)), np.concatenate(groups))
        if unlisted.size:
            raise ValueError(f"from_atoms: atoms {unlisted.tolist()} are in neither pl_atoms nor mol_atoms; every "
                             f"atom belongs to a lead's principal layer (pl_atoms) or to the central region "
                             f"(mol_atoms)")
        symbols = atoms.get_chemical_symbols()
        for a in np.concatenate(groups):
            if symbols[a] not in params:
                raise ValueError(f"from_atoms: no tight-binding parameters for species {symbols[a]!r}")
        lengths = [_layer_length(c, i) for i, c in enumerate(pl_cells)]
        pos = np.asarray(atoms.positions, float)
        basis_atoms = np.concatenate(groups)
        structure = _Structure(pos, symbols, basis_atoms)
        advice = []
        for i, (g, sign) in enumerate(((groups[0], -1.0), (groups[2], 1.0))):
            _check_layer_period(i, g, sign * pos[g, 2], lengths[i])
            advice.append(structure.check_layer(i, g, sign, lengths[i]))
            _check_layer_reach(i, g, pos, sign, lengths[i], symbols, params, advice[i])
        r = pos[basis_atoms]
        sym = [symbols[a] for a in basis_atoms]
        h, s = two_centre(r, r, sym, sym, params)
        n0, nm = len(groups[0]), len(groups[1])
        ll0 = np.arange(n0)
        central = np.arange(n0, n0 + nm)
        ll1 = np.arange(n0 + nm, len(basis_atoms))
        if np.abs(h[np.ix_(ll0, ll1)]).max(initial=0) > 0 or np.abs(s[np.ix_(ll0, ll1)]).max(initial=0) > 0:
            raise ValueError("from_atoms: the two lead layers couple directly; the molecule must separate them")
        leads = []
        for i, (g, sign) in enumerate(((groups[0], -1.0), (groups[2], 1.0))):
            rl = pos[g]
            sl = [symbols[a] for a in g]
            shift = np.array([0.0, 0.0, sign * lengths[i]])
            h00, s00 = two_centre(rl, rl, sl, sl, params)
            h01, s01 = two_centre(rl, rl + shift, sl, sl, params)
            if not np.any(h01) and not np.any(s01):
                raise ValueError(structure.unconnected(i, g, sign, lengths[i], params, advice[i]))
            # The next layer outward must not reach the molecule or the other lead.
            others = np.concatenate([groups[1], groups[2 - 2 * i]])
            hx, sx = two_centre(pos[others], rl + shift, [symbols[a] for a in others], sl, params)
            if np.abs(hx).max(initial=0) > 0 or np.abs(sx).max(initial=0) > 0:
                near, far = np.nonzero((hx != 0) | (sx != 0))
                raise ValueError(
                    f"from_atoms: lead {i}'s next principal layer outward couples to the molecule or the other "
                    f"lead: atoms {np.unique(others[near]).tolist()} lie within the cut-off of the next layer's "
                    f"copies of atoms {np.unique(g[far]).tolist()}, a coupling the model cannot hold (only "
                    f"neighbouring layers couple); check that lead 0 lies towards -z and the layer length, or "
                    f"put more of the lead into the device between them (pl_atoms[{i}] and the length in "
                    f"pl_cells[{i}] of more periods)")
            electrons = sum(params[x]["valence"] for x in sl)
            leads.append(LeadModel(h00, s00, h01, s01, lead_fermi_level(h00, s00, h01, s01, electrons)))
        for text in advice:
            if text is not None:
                import warnings

                warnings.warn(text, UserWarning, stacklevel=2)
        orbital_indices = np.c_[basis_atoms, np.zeros(len(basis_atoms), int)]
        lead_orb = [np.c_[np.arange(len(g)), np.zeros(len(g), int)] for g in (groups[0], groups[2])]
        valence = np.array([params[x]["valence"] if x in params else 0 for x in symbols])
        geometry = Geometry(atoms, orbital_indices, lead_orb, valence, lengths)
        model = cls(h, s, [[central, ll0], [central, ll1]], leads, geometry=geometry)
        model.source = _AtomsSource(atoms, [groups[0], groups[2]], list(pl_cells), groups[1], params, basis_atoms)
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


def lead_fermi_level(h00, s00, h01, s01, electrons, nk=2048):
    """Zero-temperature Fermi level (eV) of a perfect lead holding ``electrons`` per
    principal layer, two per state (one spin channel of the model per spin), from its
    Bloch bands on a uniform k-grid: midway between the highest occupied and the lowest
    empty level."""
    k = 2 * np.pi * (np.arange(nk) + 0.5) / nk
    ph = np.exp(1j * k)[:, None, None]
    hk = h00[None] + h01[None] * ph + h01.conj().T[None] * ph.conj()
    sk = s00[None] + s01[None] * ph + s01.conj().T[None] * ph.conj()
    L = np.linalg.cholesky(sk)
    Li = np.linalg.inv(L)
    e = np.sort(np.linalg.eigvalsh(Li @ hk @ np.swapaxes(Li.conj(), -1, -2)).ravel())
    n = int(round(0.5 * electrons * nk))
    if n <= 0:
        return float(e[0])
    if n >= e.size:
        return float(e[-1])
    return float(0.5 * (e[n - 1] + e[n]))


def bulk_density(h00, s00, h01, s01, mu, kt, nk=None):
    """Density matrix of a perfect periodic lead from its Bloch bands.

    Returns (d00, d01, emin): the on-site block, the block between a layer (rows) and the
    next one outward (columns), and the lowest band energy. With H(k) = h00 + h01 e^ik +
    h01^H e^-ik (S alike), states c normalised by c^H S(k) c = 1 and D(k) = sum f(e) c c^H,
    D_{0,n} = (1/2pi) int D(k) e^{-ikn} dk, on a uniform k-grid (a periodic integrand:
    the error falls exponentially with the number of points, set from kT and the bandwidth).
    """
    m = h00.shape[0]
    if nk is None:
        nk = _lead_k_count(h00, s00, h01, s01, kt)
    k = 2 * np.pi * (np.arange(nk) + 0.5) / nk
    e, c = _bloch_levels(h00, s00, h01, s01, k)
    f = fermidistribution(e - mu, kt).real
    dk = np.einsum("kan,kn,kbn->kab", c, f, c.conj(), optimize=True)
    d00 = dk.mean(axis=0)
    d01 = (dk * np.exp(-1j * k)[:, None, None]).mean(axis=0)
    if not (np.iscomplexobj(h00) or np.iscomplexobj(h01) or np.iscomplexobj(s00) or np.iscomplexobj(s01)):
        d00, d01 = d00.real, d01.real
    return d00, d01, float(e.min()) if m else 0.0


def _lead_k_count(h00, s00, h01, s01, kt):
    """The number of k-points of `bulk_density`'s grid: from kT and the bandwidth."""
    e_probe = _bloch_levels(h00, s00, h01, s01, np.linspace(0, 2 * np.pi, 64, endpoint=False))[0]
    width = max(float(np.ptp(e_probe)), 1e-3)
    return int(min(40000, max(128, np.ceil(16 * width / kt))))


def lead_band_bottom(h00, s00, h01, s01, kt):
    """The lowest band energy of a perfect lead on `bulk_density`'s k-grid (its third
    result, bit for bit)."""
    if h00.shape[0] == 0:
        return 0.0
    nk = _lead_k_count(h00, s00, h01, s01, kt)
    k = 2 * np.pi * (np.arange(nk) + 0.5) / nk
    return float(_bloch_levels(h00, s00, h01, s01, k)[0].min())


def _bloch_levels(h00, s00, h01, s01, k):
    ph = np.exp(1j * k)[:, None, None]
    hk = h00[None] + h01[None] * ph + h01.conj().T[None] * ph.conj()
    sk = s00[None] + s01[None] * ph + s01.conj().T[None] * ph.conj()
    try:
        L = np.linalg.cholesky(sk)
    except np.linalg.LinAlgError:
        raise ValueError("a lead's Bloch overlap S(k) is not positive definite") from None
    Linv = np.linalg.inv(L)
    a = Linv @ hk @ np.swapaxes(Linv.conj(), -1, -2)
    e, u = np.linalg.eigh(a)
    c = np.swapaxes(Linv.conj(), -1, -2) @ u
    return e, c


def _layer_length(cell, i):
    """The length along z of lead i's principal layer from its cell in pl_cells: three
    lengths (the third along z) or a 3 x 3 cell (its [2, 2] entry)."""
    try:
        c = np.asarray(cell, float)
    except (TypeError, ValueError):
        c = None
    if c is None or c.shape not in ((3,), (3, 3)):
        raise ValueError(f"from_atoms: pl_cells[{i}] must be lead {i}'s principal-layer cell, three lengths "
                         f"(Angstrom, the third along z, e.g. (10, 10, 5.0)) or a 3 x 3 cell, got {cell!r}")
    length = float(c[2] if c.ndim == 1 else c[2, 2])
    if not (np.isfinite(length) and length > 0):
        raise ValueError(f"from_atoms: pl_cells[{i}]: the principal layer's length along z must be a finite "
                         f"number > 0, got {length}")
    return length


def _check_layer_period(i, atoms, outward, length):
    """Lead i's next layer outward is its device layer moved by `length`: every atom of
    that copy must lie further out than every atom of the layer (`outward`, the atoms'
    positions along the lead's outward direction). A length shorter than the layer's
    extent makes the layers overlap or interleave, and the lead a different material."""
    tol = 1e-6
    beyond = atoms[outward >= outward.min() + length - tol]
    if beyond.size:
        near = atoms[outward <= outward.max() - length + tol]
        raise ValueError(
            f"from_atoms: lead {i}'s principal layer spans {np.ptp(outward):.6g} Angstrom along z, not less than "
            f"its length {length:.6g} from pl_cells[{i}]: atoms {beyond.tolist()} lie as far out as the next "
            f"layer's copies of atoms {near.tolist()}, so the layers overlap or interleave; give the length of "
            f"one whole period of the lead along z (and its atoms of one period in pl_atoms[{i}])")


def _check_layer_reach(i, layer, pos, sign, length, symbols, params, advice=None):
    """Only neighbouring principal layers couple: lead i's layer must not reach the
    layer after next (its copy moved by twice `length` outward), or the model would drop
    those couplings and its Hamiltonian would change with the layer chosen. Refuses
    naming the cut-off, the layer length and the number of periods a layer needs."""
    r = pos[layer]
    sym = [symbols[a] for a in layer]

    def reach(m):
        h, s = two_centre(r, r + [0.0, 0.0, sign * m * length], sym, sym, params)
        return (h != 0) | (s != 0)

    coupled = reach(2)
    if not coupled.any():
        return
    # A layer k times as long reaches its neighbour's neighbour when this one reaches
    # k + 1 lengths on: k is the furthest this layer reaches.
    periods = 2
    while reach(periods + 1).any():
        periods += 1
    rows, cols = np.nonzero(coupled)
    d = np.linalg.norm(r[rows] - (r[cols] + [0.0, 0.0, sign * 2 * length]), axis=-1)
    cut = [0.5 * (params[sym[a]]["cutoff"] + params[sym[b]]["cutoff"]) for a, b in zip(rows, cols)]
    species = sorted(set(sym[a] for a in rows) | set(sym[b] for b in cols))
    raise ValueError(
        f"from_atoms: the cut-off {max(cut):.6g} Angstrom of {', '.join(species)} reaches beyond lead {i}'s "
        f"principal layer of length {_exact(length)} Angstrom (pl_cells[{i}]): atoms "
        f"{np.unique(layer[rows]).tolist()} of the layer couple to the layer after next ({d.min():.6g} Angstrom "
        f"apart), which a model of neighbouring layers would drop, so the Hamiltonian would change with the "
        f"layer chosen; give lead {i} a principal layer {periods} times as long (length "
        f"{_exact(periods * length)} in pl_cells[{i}] and the atoms of {periods} such layers in pl_atoms[{i}]), "
        f"or lower 'cutoff' of {', '.join(species)} in params to at most {_at_most(d.min())} Angstrom (a coupling "
        f"vanishes at the cut-off itself)" + ("" if advice is None else f". Besides, {advice[len('from_atoms: '):]}"))


def _exact(x):
    """The shortest text of a float that reads back as the same float (what a user types
    in again gives the very number)."""
    return _typed(x, lambda typed: typed == float(x))


def _at_most(x, digits=6):
    """`x` to `digits` significant digits, rounded down where rounding would go above it,
    as text: typed in again it is not above `x` (the bound holds as printed)."""
    from decimal import ROUND_FLOOR, Decimal

    x = float(x)
    if float(f"{x:.{digits}g}") <= x:
        return f"{x:.{digits}g}"
    exact = Decimal(x)
    return f"{float(exact.quantize(Decimal(1).scaleb(exact.adjusted() - digits + 1), rounding=ROUND_FLOOR)):.{digits}g}"


def _typed(x, holds):
    """The shortest text of `x` (6 to 17 significant digits) whose value `holds` (a
    predicate on the float read back): what a user types in as printed works."""
    x = float(x)
    for digits in range(6, 18):
        text = f"{x:.{digits}g}"
        if holds(float(text)):
            return text
    return repr(x)


class _Structure:
    """The atoms of a model from atoms, to compare a lead's principal layer with the
    structure near it: where the structure repeats the layer along z."""

    # Positions equal to this (Angstrom) are one atom's; a copy of a layer off by more
    # than rounding but this close to atoms is a layer length that misses the period.
    near = 1e-3

    def __init__(self, pos, symbols, atoms):
        from scipy.spatial import cKDTree

        self.pos = pos
        self.symbols = np.asarray(symbols)
        self.atoms = np.asarray(atoms)
        self.trees = {x: (cKDTree(pos[self.atoms[self.symbols[self.atoms] == x]]),
                          self.atoms[self.symbols[self.atoms] == x]) for x in set(self.symbols[self.atoms])}

    def miss(self, layer, shift):
        """How far (Angstrom) the layer's atoms moved by `shift` lie from atoms of their
        species, at most (per atom with `each`)."""
        return self.each(layer, shift).max(initial=0.0)

    def each(self, layer, shift):
        out = np.empty(len(layer))
        for x, (tree, _) in self.trees.items():
            mine = self.symbols[layer] == x
            if mine.any():
                out[mine] = tree.query(self.pos[layer[mine]] + shift)[0]
        return out

    def period(self, layer, sign, length):
        """(the structure's period along z by the lead i's layer, how far off its copies
        lie) or None where it is not established: the translations inward that map every
        atom of the layer onto an atom of its species (candidates: the atoms of the first
        layer atom's species straight inward of it, up to 4 lengths beyond the layer) and
        their differences, the smallest of them; two such translations at least, so that
        one that skips a defect (three periods where one meets it) is not taken for it."""
        a0 = layer[0]
        _, members = self.trees[self.symbols[a0]]
        inward = -sign * (self.pos[members, 2] - self.pos[a0, 2])
        straight = np.linalg.norm(self.pos[members, :2] - self.pos[a0, :2], axis=1) < self.near
        reach = 4 * length + np.ptp(self.pos[layer, 2])
        mapped, off = [], 0.0
        for d in np.unique(inward[straight & (inward > self.near) & (inward <= reach)])[:24]:
            miss = self.miss(layer, np.array([0.0, 0.0, -sign * d]))
            if miss <= self.near:
                mapped.append(float(d))
                off = max(off, miss)
        if len(mapped) < 2:
            return None
        steps = np.diff(np.r_[0.0, mapped])
        return float(steps[steps > self.near].min()), off

    def check_layer(self, i, layer, sign, length):
        """What to say (None: nothing) where the structure near lead i repeats its
        principal layer by another length than the one given, or the layer lacks atoms
        of the period the structure repeats: the lead would be another material than the
        structure's. A length is printed with the digits that make it one."""
        found = self.period(layer, sign, length)
        if found is None:
            return None  # the structure does not repeat the layer: nothing to compare it with
        period, off = found
        # A length that is no whole number of periods makes another material; one off
        # such a number by more than the structure's own rounding, a lead slightly off
        # its period (copies of the layer by the length may meet the central region,
        # which is free to differ, so the period is compared, not the copies).
        periods = max(1, round(length / period))
        texts, used, shown = [], length, _exact(length)
        if abs(length - periods * period) > max(1e-8 * max(1.0, length), 10 * off):
            used = periods * period
            shown = _typed(used, lambda d: abs(d - used) <= max(1e-11 * max(1.0, d), 10 * off))
            each = _typed(period, lambda d: abs(d - period) <= max(1e-11 * max(1.0, d), 10 * off))
            texts.append(f"the structure repeats lead {i}'s principal layer every {each} Angstrom along z: "
                         f"{periods} period{'s are' if periods > 1 else ' is'} {shown} Angstrom, not the "
                         f"{_exact(length)} of pl_cells[{i}] ({abs(length - used):.3g} Angstrom off)")
        # Atoms within one period of the layer's outer end that the structure repeats
        # one period further in: the layer holds only part of its period.
        outward = sign * self.pos[self.atoms, 2]
        end = sign * self.pos[layer, 2].max() if sign > 0 else sign * self.pos[layer, 2].min()
        others = self.atoms[(outward > end - used + self.near) & (outward <= end + self.near)]
        others = np.setdiff1d(others, layer)
        if others.size:
            others = others[self.each(others, np.array([0.0, 0.0, -sign * used])) <= self.near]
        if others.size:
            texts.append(f"atoms {_listing(others)} lie within one period ({shown} Angstrom) of the layer's outer "
                         f"end and repeat one period further in, but are not in pl_atoms[{i}] (it holds "
                         f"{len(layer)} of the period's {len(layer) + len(others)} atoms)")
        if not texts:
            return None
        return (f"from_atoms: {'; '.join(texts)}. Give lead {i} one whole period of the structure: its atoms in "
                f"pl_atoms[{i}] and its length {shown} in pl_cells[{i}] (or a whole number of periods); as given, "
                f"the lead is another material than the structure's and the transmission that of another device")

    def unconnected(self, i, layer, sign, length, params, advice=None):
        """The text of a lead whose layer does not couple to its copy one length outward:
        the nearest pair, the cut-off, and what `check_layer` advised, or else the cut-off
        to raise."""
        r = self.pos[layer]
        d = np.linalg.norm(r[:, None, :] - (r[None, :, :] + [0.0, 0.0, sign * length]), axis=-1)
        a, b = np.unravel_index(np.argmin(d), d.shape)
        sa, sb = self.symbols[layer[a]], self.symbols[layer[b]]
        cut = 0.5 * (params[sa]["cutoff"] + params[sb]["cutoff"])
        species = ", ".join(sorted({sa, sb}))
        text = (f"from_atoms: lead {i}'s principal layer does not couple to its next layer outward, its copy "
                f"{_exact(length)} Angstrom further out (pl_cells[{i}]): the nearest atoms of the two lie "
                f"{d[a, b]:.6g} Angstrom apart, not within the cut-off {cut:.6g} Angstrom of {species} (a coupling "
                f"vanishes at the cut-off itself), so the lead would conduct nothing")
        if advice is not None:
            return text + ". Besides, " + advice[len("from_atoms: "):]
        found = self.period(layer, sign, length)
        if found is not None and found[0] < length - self.near:
            period, off = found
            shown = _typed(period, lambda d: abs(d - period) <= max(1e-11 * max(1.0, d), 10 * off))
            return (text + f"; the structure repeats the layer {shown} Angstrom on: give pl_cells[{i}] the length "
                           f"of one period of the lead along z, {shown} (not the whole structure's cell), with the "
                           f"atoms of one period in pl_atoms[{i}]")
        return (text + f"; raise 'cutoff' of {species} in params above {_exact(d[a, b])} Angstrom, or give "
                       f"pl_cells[{i}] the length of one period of the lead along z (not the whole structure's "
                       f"cell)")


def _has(obj, name):
    return name in obj if isinstance(obj, dict) else hasattr(obj, name)


def two_centre(r1, r2, sym1, sym2, params, cutoff_cap=np.inf):
    """Hopping and overlap between s orbitals at positions r1 (rows) and r2 (columns).

    For two species the pair takes the geometric mean of their hopping and overlap
    amplitudes and the arithmetic mean of r0, decay and cut-off:
    x(r) = x0 (exp(-(r - r0)/decay) - exp(-(rc - r0)/decay)) for r < rc, 0 beyond, so
    matrix elements go to zero continuously at the cut-off rc = min(cutoff, cutoff_cap)
    (forces stay continuous). Coinciding positions of the same atom get the on-site
    energy and overlap 1. Returns (h, s), real arrays.
    """
    r1 = np.asarray(r1, float)
    r2 = np.asarray(r2, float)

    def table(syms, key):
        return np.array([params[x][key] for x in syms], float)

    d = np.linalg.norm(r1[:, None, :] - r2[None, :, :], axis=-1)
    p1 = {k: table(sym1, k) for k in ("onsite", "hopping", "overlap", "r0", "decay", "cutoff")}
    p2 = {k: table(sym2, k) for k in ("onsite", "hopping", "overlap", "r0", "decay", "cutoff")}
    mean = {k: 0.5 * (p1[k][:, None] + p2[k][None, :]) for k in ("r0", "decay", "cutoff")}
    rc = np.minimum(mean["cutoff"], cutoff_cap)
    shape = np.exp(-(d - mean["r0"]) / mean["decay"]) - np.exp(-(rc - mean["r0"]) / mean["decay"])
    on = d < 1e-8
    shape = np.where((d < rc) & ~on, shape, 0.0)
    hop = -np.sqrt(p1["hopping"][:, None] * p2["hopping"][None, :])
    ovl = np.sqrt(p1["overlap"][:, None] * p2["overlap"][None, :])
    h = hop * shape
    s = ovl * shape
    onsite = 0.5 * (p1["onsite"][:, None] + p2["onsite"][None, :])
    h = np.where(on, onsite, h)
    s = np.where(on, 1.0, s)
    return h, s
