"""Stand-in for the package's transport helpers: index arrays, small matrix helpers,
Fermi occupations, dictionary gathers and the lead blocks of buffer layers.

Lead orientation
----------------
Every lead is described in its own orientation, its principal layers counted outward
from the central region; lead 0 is the left electrode, lead 1 the right one, and
both follow the same rule. For lead i, ``lead_hsd[i]`` holds the on-site blocks of one
principal layer (``S[k]``, ``H[s][k]``, ``D[s][k]``) and ``lead_couple_hsd[i]`` the
coupling blocks X01 with the rows of one principal layer and the columns of the next
one outward (X10 = X01^H goes back inward). The buffer layer of a device matrix is
one more principal layer of the lead beyond its outermost real layer, so
`collect_lead_mat` returns, per lead, the on-site block X00, the coupling X01 (rows of
the outermost real layer, columns of the buffer) and X10 = X01^H (rows of the buffer,
columns of the outermost real layer). The lead self-energy
(`kovra.transport.selfenergy`) uses the same orientation.
"""
import numbers

import numpy as np

__all__ = ["get_matrix_index", "dot", "dagger", "find", "fermidistribution",
           "eig_states_norm", "get_atom_indices", "gather_ndarray_dict", "collect_atomic_matrices",
           "collect_lead_mat", "aa1d", "aa2d", "interpolate_array", "sum_by_unit", "write",
           "distribute_atomic_matrices"]


def _index_vector(a, what):
    a = np.asarray(a)
    if a.ndim != 1:
        raise ValueError(f"{what}: expected a 1-D array of basis indices, got shape {a.shape}")
    if a.size == 0:
        return a.astype(np.intp)
    if a.dtype.kind not in "iu":
        raise TypeError(f"{what}: expected integer indices, got dtype {a.dtype}")
    return a


def get_matrix_index(a, b=None):
    """Index arrays that address a block of a dense matrix.

    ``get_matrix_index(a)`` returns ``ind``, shape (len(a), len(a)), every row equal to
    `a`: ``mat[ind.T, ind]`` is the block with element (r, c) = mat[a[r], a[c]].
    ``get_matrix_index(a, b)`` returns the pair ``(indr, indc)``, each of shape
    (len(a), len(b)): ``mat[indr, indc]`` is the block with element (r, c) =
    mat[a[r], b[c]]. Both forms read a new array and can be assigned through.
    """
    a = _index_vector(a, "get_matrix_index: a")
    if b is None:
        return np.tile(a, (len(a), 1))
    b = _index_vector(b, "get_matrix_index: b")
    indr = np.repeat(a[:, None], len(b), axis=1)
    indc = np.tile(b, (len(a), 1))
    return indr, indc


def dot(x, y):
    """The matrix product x . y as a new array (complex when either factor is)."""
    return np.dot(x, y)


def dagger(x):
    """The conjugate transpose of a 2-D array, as a new array."""
    return np.conj(np.transpose(x))


def find(mask):
    """Ascending positions of the true entries of a 1-D truth array (integer array)."""
    mask = np.asarray(mask)
    if mask.ndim != 1:
        raise ValueError(f"find: expected a 1-D truth array, got shape {mask.shape}")
    return np.flatnonzero(mask)


def fermidistribution(x, kt):
    """Fermi-Dirac occupation 1 / (1 + exp(x / kt)) of every element of `x`.

    `x` is an energy measured from a Fermi level (eV, complex entries allowed) and `kt`
    the width (eV). Evaluated without overflow for any argument; ``kt = 0`` gives the
    step function (1/2 at x = 0).
    """
    kt = float(kt)
    if not kt >= 0:
        raise ValueError(f"fermidistribution: kt must be >= 0, got {kt}")
    x = np.asarray(x)
    if kt == 0:
        re = x.real
        return np.where(re < 0, 1.0, np.where(re > 0, 0.0, 0.5))[()]
    z = x / kt
    upper = z.real > 0
    # exp of a negative real part only: 1/(1+e^z) = e^-z/(1+e^-z) for Re z > 0.
    e = np.exp(np.where(upper, -z, z))
    return np.where(upper, e / (1 + e), 1 / (1 + e))[()]


def eig_states_norm(C, S):
    """States of `C` made orthonormal in the overlap `S` (same shape, same span).

    The states are the columns of C when C has as many rows as S (C: nb x g, the
    lead-mode form; also for a square C); otherwise, when C has as many columns as S,
    they are its rows (C_nM, n counting states). The result satisfies
    c_a^H S c_b = delta_ab; within a set of states the basis is the Cholesky one, so
    states that already are orthonormal come back unchanged.
    """
    C = np.asarray(C)
    S = np.asarray(S)
    if C.ndim != 2 or S.ndim != 2 or S.shape[0] != S.shape[1]:
        raise ValueError(f"eig_states_norm: expected a 2-D C and a square S, got {C.shape} and {S.shape}")
    nb = S.shape[0]
    if C.shape[0] == nb:
        return _orthonormal_columns(C, S)
    if C.shape[1] == nb:
        return _orthonormal_columns(C.T, S).T
    raise ValueError(f"eig_states_norm: C of shape {C.shape} does not fit S of size {nb}")


def _orthonormal_columns(X, S):
    if X.shape[1] == 0:
        return X.astype(np.result_type(X, S, 1.0))
    overlap = X.conj().T @ S @ X
    overlap = 0.5 * (overlap + overlap.conj().T)
    try:
        L = np.linalg.cholesky(overlap)
        d = np.abs(np.diag(L))
        if d.min() <= 1e-7 * d.max():
            raise np.linalg.LinAlgError
    except np.linalg.LinAlgError:
        raise np.linalg.LinAlgError(
            "eig_states_norm: the states are linearly dependent (or S is not positive definite)") from None
    # X L^-H: solve L Y^H = X^H.
    return np.linalg.solve(L, X.conj().T).conj().T


def get_atom_indices(atoms, setups):
    """Basis-function indices of the listed atoms, atom by atom in the order given.

    `setups` describes the basis, one entry per atom: an object with the number of
    its atomic orbitals as ``nao``, or that number itself. An empty list gives an
    empty integer array.
    """
    try:  # (set-ups that carry nao, as the calculator's do: read without a type test each)
        nao = np.array([s.nao for s in setups], dtype=np.intp)
    except AttributeError:
        nao = np.array([s if isinstance(s, numbers.Integral) else s.nao for s in setups], dtype=np.intp)
    if np.any(nao < 0):
        raise ValueError("get_atom_indices: negative orbital count in setups")
    start = np.concatenate(([0], np.cumsum(nao)))
    indices = []
    for a in atoms:
        if not isinstance(a, numbers.Integral):
            raise TypeError(f"get_atom_indices: atom index {a!r} is not an integer")
        if not -len(nao) <= a < len(nao):
            raise IndexError(f"get_atom_indices: atom {a} outside the {len(nao)} atoms of the setups")
        a = int(a) % len(nao)
        indices.append(np.arange(start[a], start[a + 1], dtype=np.intp))
    if not indices:
        return np.zeros(0, dtype=np.intp)
    return np.concatenate(indices)


def gather_ndarray_dict(d, comm, broadcast=True):
    """Union of the dictionaries of all processes of `comm` (collective).

    Entries keep their keys and values. The union lists the entries of rank 0 first,
    then those of rank 1 and so on, each in its own order, so it is walked in the same
    order on every process. With ``broadcast=True`` every process receives it; with
    False only rank 0 does and the others get a copy of their own dictionary. A key
    that two processes both hold raises ValueError on every process.
    """
    if not isinstance(d, dict):
        raise TypeError(f"gather_ndarray_dict: expected a dict, got {type(d).__name__}")
    if comm.size == 1:
        return dict(d)
    if broadcast:
        parts = comm.allgather_object(d)
        return _merge(parts)
    parts = comm.gather_object(d, root=0)
    error = None
    if comm.rank == 0:
        try:
            merged = _merge(parts)
        except ValueError as exc:
            error = str(exc)
    # Every process learns whether rank 0 refused the union, so none waits alone later.
    error = comm.broadcast_object(error, 0)
    if error is not None:
        raise ValueError(error)
    return merged if comm.rank == 0 else dict(d)


def _merge(parts):
    merged = {}
    owner = {}
    for r, part in enumerate(parts):
        for key, value in part.items():
            if key in merged:
                raise ValueError(f"gather_ndarray_dict: key {key!r} held by ranks {owner[key]} and {r}")
            merged[key] = value
            owner[key] = r
    return merged


def collect_atomic_matrices(M_asp, setups, nspins, comm, atom_partition):
    """The packed atomic matrices of all atoms, on rank 0 of `comm` (collective).

    Per-atom matrices (atomic density matrices, Hamiltonian corrections) are spread
    over the processes of a grid's domain communicator: atom a lives on the process of
    rank ``atom_partition.rank_a[a]`` in `comm`, and that process's `M_asp` maps a to
    its packed matrices, shape (nspins, np_a). `setups` has one entry per atom. Rank 0
    returns the list of every atom's array in atom order; the other processes return
    None. Input that does not fit (an atom owned but missing, held but not owned, an
    array of another spin count) raises ValueError on every process, before anything
    is sent.
    """
    from kovra.mpi import raise_if_any

    error = None
    try:
        rank_a = np.asarray(atom_partition.rank_a)
        natoms = len(setups)
        if rank_a.shape != (natoms,):
            raise ValueError(f"collect_atomic_matrices: atom_partition lists {rank_a.size} atoms, "
                             f"the setups {natoms}")
        owned = [a for a in range(natoms) if rank_a[a] == comm.rank]
        held = sorted(int(a) for a in M_asp)
        if held != owned:
            raise ValueError(f"collect_atomic_matrices: process {comm.rank} holds the matrices of atoms "
                             f"{held} but owns atoms {owned}")
        local = {}
        for a in owned:
            m = np.asarray(M_asp[a])
            if m.ndim != 2 or m.shape[0] != nspins:
                raise ValueError(f"collect_atomic_matrices: atom {a} has matrices of shape {m.shape}, "
                                 f"expected ({nspins}, np)")
            local[a] = m
    except BaseException as exc:  # noqa: BLE001 - every process must learn of it before the gather
        error = exc
    raise_if_any(error, comm)
    parts = comm.gather_object(local, root=0)
    if comm.rank != 0:
        return None
    every = {}
    for part in parts:
        every.update(part)
    return [every[a] for a in range(natoms)]


def collect_lead_mat(lead_hsd, lead_couple_hsd, s, k, kind=None):
    """The buffer-layer blocks of every lead: one more principal layer of each lead.

    Returns ``(diag_h, upc_h, dwnc_h)``, three lists with one `Block_Matrix` per lead:
    the on-site block X00 of lead i, the coupling X01 from its outermost real layer to
    the buffer and X10 = X01^H back (see the module docstring for the orientation).
    `kind` None gives the overlap blocks of k-point `k` (`s` is not used), "H" the
    Hamiltonian and "D" the density-matrix blocks of spin `s` and k-point `k`. Every
    block is a new array.
    """
    from kovra.transport.layer_blocks import Block_Matrix

    if len(lead_hsd) != len(lead_couple_hsd):
        raise ValueError(f"collect_lead_mat: {len(lead_hsd)} lead containers but "
                         f"{len(lead_couple_hsd)} coupling containers")
    diag_h, upc_h, dwnc_h = [], [], []
    for i, (onsite, couple) in enumerate(zip(lead_hsd, lead_couple_hsd)):
        x00 = np.array(_select(onsite, s, k, kind).recover())
        x01 = np.array(_select(couple, s, k, kind).recover())
        if x00.ndim != 2 or x00.shape[0] != x00.shape[1] or x01.shape != x00.shape:
            raise ValueError(f"collect_lead_mat: lead {i} has an on-site block of shape {x00.shape} "
                             f"and a coupling of shape {x01.shape}; both must be the same square shape")
        x10 = np.ascontiguousarray(x01.conj().T)
        diag_h.append(Block_Matrix(x00.dtype, x00))
        upc_h.append(Block_Matrix(x01.dtype, x01))
        dwnc_h.append(Block_Matrix(x10.dtype, x10))
    return diag_h, upc_h, dwnc_h


def _select(container, s, k, kind):
    if kind is None:
        return container.S[k]
    if kind == "H":
        return container.H[s][k]
    if kind == "D":
        return container.D[s][k]
    raise ValueError(f"collect_lead_mat: unknown kind {kind!r} (None, 'H' or 'D')")


def aa1d(a):
    """Profile along the transport axis: the mean over the two grid axes before the last.

    The last three axes of `a` are the grid axes (the last one along the transport
    direction z); leading axes (spins, say) are kept: shape [..., n1, n2, n3] -> [..., n3].
    """
    a = np.asarray(a)
    if a.ndim < 3:
        raise ValueError(f"aa1d: expected an array with three grid axes, got shape {a.shape}")
    return a.mean(axis=(-3, -2))


def aa2d(a, axis=0):
    """Mean over grid axis 0 or 1 (of the last three axes), leading axes kept:
    [..., n1, n2, n3] -> [..., n2, n3] (axis 0) or [..., n1, n3] (axis 1)."""
    a = np.asarray(a)
    if a.ndim < 3:
        raise ValueError(f"aa2d: expected an array with three grid axes, got shape {a.shape}")
    if axis not in (0, 1):
        raise ValueError(f"aa2d: axis must be grid axis 0 or 1, got {axis!r}")
    return a.mean(axis=axis - 3)


def interpolate_array(array, gd, h, direction):
    """A lead array resampled along its last (transport) axis to the spacing `h`.

    The rule: the input's ``n_in`` layers (its last axis) sit at z_j = j h_in, with
    h_in = ``gd.h_cv[2, 2]`` the lead grid's spacing along the transport axis (Bohr),
    and repeat with the period of the lead cell, L = n_in h_in. The result covers one
    period with ``n_out = L / h`` layers of spacing `h` (Bohr), anchored at the end
    that faces the device:

    - "-" (the left lead, whose last layer touches the device): the last output layer
      sits on the last input layer, z'_k = (n_in - 1) h_in - (n_out - 1 - k) h;
    - "+" (the right lead, whose first layer touches the device): the first output
      layer sits on the first input layer, z'_k = k h.

    Each output layer is the linear interpolation between the two input layers around
    z'_k, periodically (the layer after the last one is the first); a layer that falls
    on an input layer (within 1e-9 of the spacing) is that layer's values exactly, so
    equal spacings give back the input. The other axes are untouched. Returns a new
    C-ordered array of the input's kind (float64 or complex128).

    ValueError when L / h is not a whole number to 1e-6 (the message names L and h), for
    a spacing that is not positive, an array without a last axis or another direction.
    """
    a = np.asarray(array)
    if direction not in ("-", "+"):
        raise ValueError(f"interpolate_array: direction must be '-' or '+', got {direction!r}")
    if a.ndim < 1 or a.shape[-1] < 1:
        raise ValueError(f"interpolate_array: expected an array with layers along its last axis, got shape {a.shape}")
    h_in = float(gd.h_cv[2, 2])
    h = float(h)
    if not (np.isfinite(h) and h > 0 and np.isfinite(h_in) and h_in > 0):
        raise ValueError(f"interpolate_array: spacings must be positive, got h = {h} and the lead's {h_in} Bohr")
    n_in = a.shape[-1]
    L = n_in * h_in
    ratio = L / h
    n_out = int(round(ratio))
    if n_out < 1 or abs(ratio - n_out) > 1e-6:
        raise ValueError(f"interpolate_array: the lead cell's length L = {L!r} Bohr is not a whole number of "
                         f"spacings h = {h!r} Bohr (L / h = {ratio!r})")
    k = np.arange(n_out)
    if direction == "+":
        t = k * (h / h_in)
    else:
        t = (n_in - 1) - (n_out - 1 - k) * (h / h_in)
    nearest = np.round(t)
    t = np.where(np.abs(t - nearest) < 1e-9, nearest, t)
    below = np.floor(t)
    w = t - below
    j0 = below.astype(np.intp) % n_in
    j1 = (j0 + 1) % n_in
    dtype = np.result_type(a.dtype, np.float64)
    out = np.empty(a.shape[:-1] + (n_out,), dtype)
    exact = w == 0
    out[..., exact] = a[..., j0[exact]]
    inner = ~exact
    if np.any(inner):
        out[..., inner] = (1 - w[inner]) * a[..., j0[inner]] + w[inner] * a[..., j1[inner]]
    return out


def sum_by_unit(*args, **kwargs):
    """Not provided by this stand-in: the analysis module imports the name, and nothing
    in this tree calls it."""
    raise NotImplementedError("kovra.transport.tools.sum_by_unit is not provided by this stand-in")


def write(*args, **kwargs):
    """Not provided by this stand-in: the analysis module imports the name, and nothing
    in this tree calls it."""
    raise NotImplementedError("kovra.transport.tools.write is not provided by this stand-in")


def distribute_atomic_matrices(all_list, dH_asp, setups):
    """Fill the arrays of the dictionary `dH_asp` in place from the list of every atom's
    matrices: for every atom index a held in `dH_asp`, ``dH_asp[a][...] = all_list[a]``.

    The list is in the atom order of the calculation (for the extended calculation of
    the transport calculator: the scattering region's atoms, then lead 0's, then lead
    1's); `setups` is not needed to find an atom's entry. Every entry is checked before
    any is written: an atom beyond the list raises IndexError, a shape that differs
    ValueError. Returns None.
    """
    pairs = []
    for a, target in dH_asp.items():
        if not 0 <= a < len(all_list):
            raise IndexError(f"distribute_atomic_matrices: atom {a} beyond the {len(all_list)} atoms of the list")
        source = np.asarray(all_list[a])
        if source.shape != np.shape(target):
            raise ValueError(f"distribute_atomic_matrices: atom {a}: matrices of shape {source.shape} for an array "
                             f"of shape {np.shape(target)}")
        pairs.append((target, source))
    for target, source in pairs:
        target[...] = source
