"""Stand-in for the DFT layer's localised basis on a real-space grid: a toy Gaussian basis.

This is not an atomic-orbital basis of any real calculation. Each orbital is a
normalised Gaussian on its atom,

    s:  phi(r) = (2 / (pi w^2))^(3/4) exp(-|r - R|^2 / w^2)
    p:  phi(r) = (2 / (pi w^2))^(3/4) (2 / w) (r - R)_c exp(-|r - R|^2 / w^2),

with one width w per species; an atom's p orbitals are x, y, z in the order they come
(its k-th l = 1 orbital points along axis k mod 3). Transport models put such a basis
on their grids wherever a basis function has to become a grid quantity: densities,
wave functions, real-space densities of states. The matrices of a model stay its
tight-binding ones, so the overlap of the Gaussians on the grid (`overlap()`, called
S_grid) is not the model's overlap matrix.

Along periodic axes a function is its nearest image (`wrap_c`); a model cell leaves
room enough that the images do not overlap, so no Bloch phase enters and the k-point
index handed to the methods is not used. Each function is cut where it falls below
1e-16 of its peak. Grids must be orthorhombic; lengths are in Bohr.
"""
import numbers

import numpy as np
from ase.data import atomic_numbers, covalent_radii

from kovra.units import Bohr

__all__ = ["GaussianBasisFunctions", "Setup", "Setups", "KPoint", "KPointDescriptor",
           "LCAOWaveFunctions", "basis_width"]

# exp(-(r/w)^2) < 1e-16 beyond this many widths.
_CUTOFF = np.sqrt(np.log(1e16))


def _row_groups(F):
    """Group numbers of the rows of F, equal rows alike, and the number of groups. Rows
    are told apart by a random projection and checked: a projection that merges
    different rows leaves every row its own group."""
    key = F @ _PROBE[:F.shape[1]]
    order = np.argsort(key, kind="stable")
    new = np.r_[True, key[order][1:] != key[order][:-1]]
    group = np.empty(len(F), int)
    group[order] = np.cumsum(new) - 1
    first = order[new]
    if len(first) < len(F) and not np.array_equal(F, F[first][group]):
        return np.arange(len(F)), len(F)
    return group, len(first)


def _sum_by(values, group):
    """(sums of the rows of `values` of each group present, a row index of each group)."""
    order = np.argsort(group, kind="stable")
    starts = np.flatnonzero(np.r_[True, np.diff(group[order]) != 0])
    if len(starts) == len(group):
        return values[order], order
    return np.add.reduceat(values[order], starts, axis=0), order[starts]


# Weights of the random projections that tell rows of factors apart (as long as a
# function's support can be).
_PROBE = np.random.default_rng(20240613).random(4096) + 0.5


def basis_width(symbol):
    """Width w (Bohr) of the toy Gaussians of a species: half its covalent radius, at least 1 Bohr."""
    if symbol not in atomic_numbers:
        raise ValueError(f"basis_width: unknown chemical symbol {symbol!r}")
    return max(0.5 * covalent_radii[atomic_numbers[symbol]] / Bohr, 1.0)


class GaussianBasisFunctions:
    """The toy Gaussian basis on one grid.

    Parameters
    ----------
    gd : GridDescriptor (orthorhombic)
    pos_av : (natoms, 3) array
        Atom positions (Bohr) in the grid's frame.
    atom_M, l_M : (nM,) int arrays
        Owner atom and angular momentum (0 or 1) of each orbital.
    width_a : (natoms,) array
        Gaussian width of each atom (Bohr).
    wrap_c : three bools, optional
        Axes along which a function is taken as its nearest periodic image (default:
        the grid's periodic axes). A grid that stands for part of an infinite system,
        such as the transport axis of a device, does not wrap.
    """

    def __init__(self, gd, pos_av, atom_M, l_M, width_a, wrap_c=None):
        if not gd.orthogonal:
            raise ValueError("GaussianBasisFunctions: the grid's cell must be orthorhombic")
        pos_av = np.asarray(pos_av, dtype=float).reshape(-1, 3)
        atom_M = np.asarray(atom_M, dtype=int).reshape(-1)
        l_M = np.asarray(l_M, dtype=int).reshape(-1)
        width_a = np.asarray(width_a, dtype=float).reshape(-1)
        if len(l_M) != len(atom_M):
            raise ValueError(f"GaussianBasisFunctions: {len(atom_M)} owner atoms for {len(l_M)} orbitals")
        if len(width_a) != len(pos_av):
            raise ValueError(f"GaussianBasisFunctions: {len(width_a)} widths for {len(pos_av)} atoms")
        if np.any((atom_M < 0) | (atom_M >= len(pos_av))):
            raise ValueError("GaussianBasisFunctions: an orbital's owner atom is not among the atoms")
        if np.any((l_M < 0) | (l_M > 1)):
            raise ValueError(f"GaussianBasisFunctions: only s and p orbitals (l = 0, 1), got l = {sorted(set(l_M))}")
        if not np.all(np.isfinite(pos_av)) or not np.all(width_a > 0):
            raise ValueError("GaussianBasisFunctions: positions must be finite and widths positive")
        self.gd = gd
        self.pos_av = pos_av
        self.atom_M = atom_M
        self.l_M = l_M
        self.width_a = width_a
        self.wrap_c = gd.pbc_c.copy() if wrap_c is None else np.array(wrap_c, dtype=bool).reshape(3)
        self.Mmax = len(l_M)
        # Axis of each p orbital: the k-th l = 1 orbital of an atom points along k mod 3.
        axis_M = np.full(self.Mmax, -1)
        for a in np.unique(atom_M):
            p = np.nonzero((atom_M == a) & (l_M == 1))[0]
            axis_M[p] = np.arange(len(p)) % 3
        self.axis_M = axis_M
        self._tabulate()

    # What `_tabulate` makes (and `_canonical_segments` from it): let go by `release_tables`,
    # made again when next read.
    _TABLES = ("_seg_M", "_seg_lo", "_seg_len", "_seg_f", "_piece_M", "_piece_seg", "_piece_start", "_piece_lo",
               "_piece_hi", "_canonical")

    def release_tables(self):
        """Let go of the orbitals' tables on the grid (a long device's take about what a few
        of its grids do); the next expansion or projection makes them again, the same."""
        for name in self._TABLES:
            self.__dict__.pop(name, None)

    def __getattr__(self, name):
        if name in GaussianBasisFunctions._TABLES[:-1] and "axis_M" in self.__dict__:
            self._tabulate()
            return self.__dict__[name]
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def _tabulate(self):
        """The 1-D factors of every orbital along every axis on this domain.

        Along each axis an orbital's support (its nearest image within the cut-off on a
        wrapped axis) is one run of points of the whole grid; on this domain it is at most
        two runs (a wrapped run that crosses the cell's end is two). Each run is a
        segment: ``_seg_M`` (orbital), ``_seg_lo``/``_seg_len`` (local points) and its
        values ``_seg_f`` (one row per segment, zero beyond its length and in an extra
        last column). A piece of an orbital is one segment per axis: the orbital on the
        grid is the sum of its pieces, whose boxes are disjoint.
        """
        gd = self.gd
        w_M = self.width_a[self.atom_M]
        norm_M = (2.0 / (np.pi * w_M ** 2)) ** 0.25
        self._seg_M, self._seg_lo, self._seg_len, self._seg_f = [], [], [], []
        for c in range(3):
            N, h, L = int(gd.N_c[c]), float(gd.h_cv[c, c]), float(gd.cell_cv[c, c])
            beg, end = int(gd.beg_c[c]), int(gd.end_c[c])
            p_M = self.pos_av[self.atom_M, c]
            reach = _CUTOFF * w_M
            if self.wrap_c[c]:
                reach = np.minimum(reach, 0.5 * L)
            # Candidate runs of grid indices (unwrapped), one point of slack either side.
            j0 = np.floor((p_M - reach) / h).astype(int) - 1
            j1 = np.ceil((p_M + reach) / h).astype(int) + 1
            span = int((j1 - j0).max(initial=0)) + 1
            j = j0[:, None] + np.arange(span)
            d = self._displacement(c, np.mod(j, N) if self.wrap_c[c] else j, p_M[:, None])
            inside = (j <= j1[:, None]) & (np.abs(d) <= _CUTOFF * w_M[:, None])
            if self.wrap_c[c]:
                inside &= np.abs(d - (j * h - p_M[:, None])) < 0.5 * h  # this image is the nearest
            else:
                inside &= (j >= 0) & (j < N)
            some = inside.any(axis=1)
            first = j0 + inside.argmax(axis=1)
            last = j0 + span - 1 - inside[:, ::-1].argmax(axis=1)
            orbitals = np.flatnonzero(some)
            first, last = first[orbitals], last[orbitals]
            # Whole-grid runs: the part before the cell's end and the part after it.
            shift = np.floor_divide(first, N) * N if self.wrap_c[c] else np.zeros_like(first)
            cut = shift + N - 1
            runs = [(first, np.minimum(last, cut), shift), (cut + 1, last, shift + N)]
            seg_M, seg_lo, seg_hi = [], [], []
            for a, b, s in runs:
                lo = np.maximum(a - s, beg)
                hi = np.minimum(b - s + 1, end)
                keep = hi > lo
                seg_M.append(orbitals[keep])
                seg_lo.append(lo[keep] - beg)
                seg_hi.append(hi[keep] - beg)
            seg_M, seg_lo, seg_hi = (np.concatenate(x) for x in (seg_M, seg_lo, seg_hi))
            order = np.argsort(seg_M, kind="stable")
            seg_M, seg_lo, seg_hi = seg_M[order], seg_lo[order], seg_hi[order]
            length = seg_hi - seg_lo
            width = int(length.max(initial=0))
            t = np.arange(width)
            d = self._displacement(c, beg + seg_lo[:, None] + t, p_M[seg_M][:, None])
            w = w_M[seg_M][:, None]
            f = np.zeros((len(seg_M), width + 1))
            values = norm_M[seg_M][:, None] * np.exp(-(d / w) ** 2)
            along = self.axis_M[seg_M] == c
            values[along] *= 2.0 * d[along] / w[along]
            f[:, :width] = np.where(t < length[:, None], values, 0.0)
            self._seg_M.append(seg_M)
            self._seg_lo.append(seg_lo)
            self._seg_len.append(length)
            self._seg_f.append(f)
        # Pieces: the orbitals with a segment on every axis, each combination of their
        # segments once.
        counts = np.array([np.bincount(s, minlength=self.Mmax) for s in self._seg_M])
        starts = [np.concatenate([[0], np.cumsum(n)[:-1]]) for n in counts]
        per = np.prod(counts, axis=0)
        piece_M = np.repeat(np.arange(self.Mmax), per)
        k = np.arange(len(piece_M)) - np.repeat(np.cumsum(per) - per, per)
        n1, n2 = counts[1][piece_M], counts[2][piece_M]
        self._piece_M = piece_M
        self._piece_seg = np.array([starts[0][piece_M] + k // (n1 * n2), starts[1][piece_M] + (k // n2) % n1,
                                    starts[2][piece_M] + k % n2]).reshape(3, -1)
        self._piece_start = np.concatenate([[0], np.cumsum(per)])
        self._piece_lo = np.array([self._seg_lo[c][self._piece_seg[c]] for c in range(3)]).reshape(3, -1)
        self._piece_hi = self._piece_lo + np.array([self._seg_len[c][self._piece_seg[c]]
                                                    for c in range(3)]).reshape(3, -1)

    def _displacement(self, c, i, p):
        """Displacement along axis c of grid points i (whole-grid indices) from p: the
        nearest image's on a wrapped axis."""
        d = i * self.gd.h_cv[c, c] - p
        if self.wrap_c[c]:
            L = self.gd.cell_cv[c, c]
            d -= L * np.round(d / L)
        return d

    # Points per tile along each axis of the accumulation in `_add`.
    _TILE = (64, 64, 32)

    def _factor(self, c, segs, points):
        """Per term (row) the product of its segments' factors along axis c at the local
        points `points` (one list for every term, or one row of points per term)."""
        out = None
        points = np.atleast_2d(points)
        for s in segs:
            i = points - self._seg_lo[c][s][:, None]
            i = np.where((i >= 0) & (i < self._seg_len[c][s][:, None]), i, self._seg_f[c].shape[1] - 1)
            f = self._seg_f[c][s[:, None], i]
            out = f if out is None else out * f
        return out

    def _box_factors(self, c, segs, lo, hi):
        """Per term its factor along axis c over its own points lo .. hi - 1 (zero-padded
        to the longest), with those points."""
        points = lo[:, None] + np.arange(int((hi - lo).max(initial=0)))
        return self._factor(c, segs, points), points

    def _canonical_segments(self, c):
        """Per segment along axis c an id that segments of the same points and values
        share (the functions of atoms at one place along c, of one width and l), made once."""
        held = self.__dict__.setdefault("_canonical", [None, None, None])
        if held[c] is None:
            key = np.column_stack([self._seg_lo[c], self._seg_len[c], self._seg_f[c]])
            held[c] = np.unique(key, axis=0, return_inverse=True)[1].reshape(-1)
        return held[c]

    def _classes(self, c, segs):
        """(a term of each class, the class of every term): terms whose factors along axis
        c coincide, on the same points, share a class (their segments' canonical ids, an
        unordered pair for a product of two pieces)."""
        canon = self._canonical_segments(c)
        ids = [canon[s] for s in segs]
        key = ids[0] if len(ids) == 1 else np.minimum(*ids) * (int(canon.max(initial=0)) + 1) + np.maximum(*ids)
        _, first, cls = np.unique(key, return_index=True, return_inverse=True)
        return first, cls.reshape(-1)

    def _add_by_profiles(self, grids, weight, segs, lo, hi, tick):
        """The terms whose factors along x and y coincide (on the same points) add up to one
        profile along z. When such classes are few against the terms (a device along z
        whose atoms share x and y), each class fills the grid as X (x) Y (x) profile,
        row by row in the grid's memory order; returns False (nothing done) otherwise.
        Within a class the terms whose factors along z coincide too (the functions of
        atoms at one place) add their weights before their factor is made."""
        n = lo.shape[1]
        if n < 64:
            return False
        fx, cx = self._classes(0, segs[0])
        fy, cy = self._classes(1, segs[1])
        _, first, cls = np.unique(cx * len(fy) + cy, return_index=True, return_inverse=True)
        cls = cls.reshape(-1)
        if 8 * len(first) > n:
            return False
        (x, _), (y, _) = (self._box_factors(c, [s[first] for s in segs[c]], lo[c, first], hi[c, first])
                          for c in (0, 1))
        fz, cz = self._classes(2, segs[2])
        z, points = self._box_factors(2, [s[fz] for s in segs[2]], lo[2, fz], hi[2, fz])
        nz = int(self.gd.n_c[2])
        flat = np.where(points < nz, points, nz)
        # groups: (xy class, z class) pairs, their weights summed
        group, where = np.unique(cls * len(fz) + cz, return_inverse=True)
        where = where.reshape(-1)
        group_cls, group_z = group // len(fz), group % len(fz)
        sums = []
        for w in weight:
            g = np.bincount(where, w.real, minlength=len(group))
            if np.iscomplexobj(w):
                g = g + 1j * np.bincount(where, w.imag, minlength=len(group))
            sums.append(g)
        order = np.argsort(group_cls, kind="stable")
        bounds = np.searchsorted(group_cls[order], np.arange(len(first) + 1))
        for q, t in enumerate(first):
            mine = order[bounds[q]:bounds[q + 1]]
            xs, ys = slice(lo[0, t], hi[0, t]), slice(lo[1, t], hi[1, t])
            xq, yq = x[q, :hi[0, t] - lo[0, t]], y[q, :hi[1, t] - lo[1, t]]
            rows = flat[group_z[mine]].ravel()
            tick(0)
            for grid, g in zip(grids, sums):
                terms = (z[group_z[mine]] * g[mine][:, None]).ravel()
                profile = np.bincount(rows, terms.real, minlength=nz + 1)[:nz]
                if np.iscomplexobj(terms):
                    profile = profile + 1j * np.bincount(rows, terms.imag, minlength=nz + 1)[:nz]
                yz = np.outer(yq, profile).astype(grid.dtype, copy=False)
                for i, xi in enumerate(range(xs.start, xs.stop)):
                    grid[xi, ys, :] += xq[i] * yz
        return True

    def _add(self, grids, weight, pieces, tick=lambda n=1: None):
        """grids[l] += sum_t weight[l, t] prod_c F_c(t), t over terms that are products of
        pieces (``pieces``: one or two index arrays of pieces, one entry per term).

        Each term is separable, so the grid is filled tile by tile: within a tile the
        terms' factors along x, y and z form G[x, y, z] = sum_t X[t, x] Y[t, y] Z[t, z],
        one matrix product after the terms whose x (or y) factors coincide are summed
        (all of them on a device along z), instead of one small product per term.
        """
        if not len(pieces[0]):
            return
        lo = np.max([self._piece_lo[:, p] for p in pieces], axis=0)
        hi = np.min([self._piece_hi[:, p] for p in pieces], axis=0)
        keep = np.all(hi > lo, axis=0)
        if not keep.all():
            lo, hi, weight = lo[:, keep], hi[:, keep], weight[:, keep]
            pieces = [p[keep] for p in pieces]
        if not len(pieces[0]):
            return
        segs = [[self._piece_seg[c][p] for p in pieces] for c in range(3)]
        if self._add_by_profiles(grids, weight, segs, lo, hi, tick):
            return
        n_c = self.gd.n_c
        tile = np.array(self._TILE)[:, None]
        first, last = lo // tile, (hi - 1) // tile
        count = last - first + 1
        ntiles = (n_c + tile[:, 0] - 1) // tile[:, 0]
        per = np.prod(count, axis=0)
        term = np.repeat(np.arange(len(per)), per)
        k = np.arange(len(term)) - np.repeat(np.cumsum(per) - per, per)
        c1, c2 = count[1][term], count[2][term]
        t_c = [first[0][term] + k // (c1 * c2), first[1][term] + (k // c2) % c1, first[2][term] + k % c2]
        tile_id = (t_c[0] * ntiles[1] + t_c[1]) * ntiles[2] + t_c[2]
        order = np.argsort(tile_id, kind="stable")
        term, tile_id = term[order], tile_id[order]
        ids, starts = np.unique(tile_id, return_index=True)
        bounds = np.append(starts, len(term))
        dtype = grids[0].dtype
        for n, t_id in enumerate(ids):
            tick(0)
            ts = term[bounds[n]:bounds[n + 1]]
            t2 = t_id % ntiles[2]
            t1 = (t_id // ntiles[2]) % ntiles[1]
            t0 = t_id // (ntiles[1] * ntiles[2])
            window = []
            for c, tc in enumerate((t0, t1, t2)):
                a = max(tc * self._TILE[c], int(lo[c, ts].min()))
                b = min((tc + 1) * self._TILE[c], int(hi[c, ts].max()), n_c[c])
                window.append(np.arange(a, b))
            X, Y, Z = (self._factor(c, [s[ts] for s in segs[c]], window[c]) for c in range(3))
            # G = sum over the terms' distinct x factors of X (x) sum of Y (x) Z: on a
            # device along z every term of a tile has the same x and y factors.
            gx, nx = _row_groups(X)
            gy, ny = _row_groups(Y)
            if ny < nx:
                X, Y, gx, gy, nx, ny = Y, X, gy, gx, ny, nx
                axes = (1, 0, 2)
            else:
                axes = (0, 1, 2)
            box = tuple(slice(w[0], w[-1] + 1) for w in window)
            for grid, w in zip(grids, weight):
                zw = Z * w[ts][:, None]
                h, rep = _sum_by(zw, gx * ny + gy)
                b, rep_x = _sum_by(Y[rep][:, :, None] * h[:, None, :], gx[rep])
                x = X[rep[rep_x]].T.astype(dtype, copy=False)
                block = x @ b.reshape(len(rep_x), -1).astype(dtype, copy=False)
                block = block.reshape(X.shape[1], Y.shape[1], Z.shape[1])
                grid[box] += block.transpose(axes)

    def _grid_view(self, a, what):
        """`a` as (leading..., n0, n1, n2), sharing its memory (flat point axes allowed)."""
        n_c = tuple(self.gd.n_c)
        if not isinstance(a, np.ndarray):
            raise TypeError(f"{what}: expected a numpy array, got {type(a).__name__}")
        if a.shape[-3:] == n_c and a.ndim >= 3:
            return a
        if a.ndim >= 1 and a.shape[-1] == int(np.prod(n_c)):
            view = a.reshape(a.shape[:-1] + n_c)
            if np.shares_memory(view, a):
                return view
        raise ValueError(f"{what}: array of shape {a.shape} is not a writeable grid of this domain {n_c}")

    def lcao_to_grid(self, C_xM, psi_xG, q=-1):
        """Add sum_M C_xM[..., M] phi_M to psi_xG, in place.

        psi_xG holds this domain's points, as (..., n0, n1, n2) or flattened as
        (..., n0 n1 n2); its leading axes are those of C_xM without the last.
        """
        psi = self._grid_view(psi_xG, "lcao_to_grid")
        C = np.asarray(C_xM)
        if C.shape[-1:] != (self.Mmax,) or C.shape[:-1] != psi.shape[:-3]:
            raise ValueError(f"lcao_to_grid: coefficients of shape {C.shape} for {self.Mmax} orbitals and "
                             f"grids of shape {psi_xG.shape}")
        if np.iscomplexobj(C) and not np.iscomplexobj(psi):
            raise TypeError("lcao_to_grid: complex coefficients need a complex grid")
        lead = psi.shape[:-3]
        grids = [psi[index] for index in np.ndindex(lead)]
        pieces = np.arange(len(self._piece_M))
        weight = C.reshape(-1, self.Mmax)[:, self._piece_M]
        used = np.any(weight != 0, axis=0)
        self._add(grids, weight[:, used], [pieces[used]])

    def construct_density(self, rho_MM, nt_G, q=-1, progress=None):
        """Add sum_{mu nu} rho_MM[mu, nu] phi_mu phi_nu to nt_G (this domain), in place.
        rho_MM: a dense Mmax x Mmax array, or a SciPy sparse matrix (its entries alone are
        read: a large basis's density matrix on the pattern it is known on).

        Into a real grid the real part is added: for a Hermitian rho_MM that is the
        whole density, since the functions are real. `progress`, when given, has its
        ``advance(0)`` called between the parts of the expansion, so that a long one can
        say that it runs.
        """
        tick = progress.advance if progress is not None else (lambda n=1: None)
        nt = self._grid_view(nt_G, "construct_density")
        if nt.ndim != 3:
            raise ValueError(f"construct_density: expected one grid, got shape {nt_G.shape}")
        if hasattr(rho_MM, "tocoo"):  # a SciPy sparse matrix: its entries alone
            chunks = self._sparse_pairs(rho_MM, np.iscomplexobj(nt))
        else:
            rho = np.asarray(rho_MM)
            if rho.shape != (self.Mmax, self.Mmax):
                raise ValueError(f"construct_density: matrix of shape {rho.shape} for {self.Mmax} orbitals")
            if np.iscomplexobj(rho) and not np.iscomplexobj(nt):
                rho = rho.real
            # phi_mu phi_nu is symmetric in the pair: one product per pair, weighted by both entries.
            weight = np.triu(rho + rho.T, 1)
            weight[np.diag_indices(self.Mmax)] = np.diagonal(rho)
            mu, nu = np.nonzero(weight)
            chunks = [(mu, nu, weight[mu, nu])]
        tick(0)
        # The pairs a bounded number of terms at a time: the index arrays of every term of
        # a long device's density matrix at once would take several times its own size.
        start = self._piece_start
        for mu, nu, w in chunks:
            n_mu, n_nu = start[mu + 1] - start[mu], start[nu + 1] - start[nu]
            per = n_mu * n_nu
            ends = np.cumsum(per)
            first = 0
            while first < len(mu):
                last = max(int(np.searchsorted(ends, ends[first] - per[first] + self._TERMS, "right")), first + 1)
                part = slice(first, last)
                pair = np.repeat(np.arange(last - first), per[part])
                k = np.arange(len(pair)) - np.repeat(np.cumsum(per[part]) - per[part], per[part])
                a = start[mu[part]][pair] + k // n_nu[part][pair]
                b = start[nu[part]][pair] + k % n_nu[part][pair]
                self._add([nt], w[part][pair][None], [a, b], tick)
                del pair, k, a, b
                first = last

    # Terms (products of two pieces) expanded at a time by construct_density.
    _TERMS = 1 << 17

    def _sparse_pairs(self, rho_MM, complex_grid):
        """(mu, nu, weight) of the pairs mu <= nu of a sparse rho_MM, as the dense route
        takes them: rho[mu, nu] + rho[nu, mu] off the diagonal, rho[mu, mu] on it; in the
        order of mu, then nu, a block of rows at a time (each about `_TERMS` entries)."""
        import scipy.sparse as sp

        rho = sp.csr_array(rho_MM)
        if rho.shape != (self.Mmax, self.Mmax):
            raise ValueError(f"construct_density: matrix of shape {rho.shape} for {self.Mmax} orbitals")
        if np.iscomplexobj(rho.data) and not complex_grid:
            rho = rho.real
        if not rho.has_canonical_format:
            rho = rho.copy()
            rho.sum_duplicates()
        bounds = np.searchsorted(rho.indptr, np.arange(0, rho.nnz + self._TERMS, self._TERMS))
        rows = np.unique(np.concatenate([bounds, [self.Mmax]]).clip(0, self.Mmax))
        for r0, r1 in zip(rows[:-1], rows[1:]):
            # rows r0 .. r1 - 1 of rho + rho^T on and above the diagonal, the diagonal once
            # (the transposed rows from rho's columns, a part at a time: no transposed copy)
            part = sp.triu(rho[r0:r1] + rho[:, r0:r1].T, k=r0 + 1, format="csr")
            diagonal = sp.diags_array(rho[r0:r1].diagonal(k=r0), offsets=r0, shape=(r1 - r0, self.Mmax))
            part = (part + diagonal).tocoo()
            part.sum_duplicates()  # (row, column) order
            keep = part.data != 0
            yield part.row[keep].astype(np.int64) + r0, part.col[keep].astype(np.int64), part.data[keep]

    def overlap(self):
        """S_grid[mu, nu] = sum over the grid of phi_mu phi_nu dV (collective over the domains)."""
        S = self.gd.dv * np.ones((self.Mmax, self.Mmax))
        for c in range(3):
            f = np.zeros((self.Mmax, int(self.gd.n_c[c]) + 1))
            seg = np.arange(len(self._seg_M[c]))
            t = np.arange(self._seg_f[c].shape[1] - 1)
            inside = t < self._seg_len[c][:, None]
            points = np.where(inside, self._seg_lo[c][:, None] + t, f.shape[1] - 1)
            np.add.at(f, (self._seg_M[c][:, None], points), np.where(inside, self._seg_f[c][seg, :-1], 0.0))
            f = f[:, :-1]
            S *= f @ f.T
        S = np.ascontiguousarray(S)
        self.gd.comm.sum(S)
        return S


class Setup:
    """What the transport layer reads of one atom's set-up in a model: its symbol,
    number of orbitals ``nao``, valence electrons ``Nv`` and Gaussian ``width`` (Bohr)."""

    def __init__(self, symbol, nao, Nv, width=None):
        self.symbol = symbol
        self.nao = int(nao)
        self.Nv = Nv
        self.width = basis_width(symbol) if width is None else float(width)

    def __repr__(self):
        return f"Setup({self.symbol!r}, nao={self.nao}, Nv={self.Nv})"


class Setups(list):
    """The set-ups of a calculation's atoms, in atom order; ``nao`` is their orbital total."""

    @property
    def nao(self):
        return sum(setup.nao for setup in self)


class KPoint:
    """One (spin, k-point) pair of this process: spin ``s``, local k-point index ``q``
    (the index of the calculator's matrices), global index ``k`` and ``weight``."""

    def __init__(self, s, q, k, weight):
        self.s = s
        self.q = q
        self.k = k
        self.weight = weight

    def __repr__(self):
        return f"KPoint(s={self.s}, q={self.q}, k={self.k})"


class KPointDescriptor:
    """The k-points of a calculation and the communicator over which they are spread.

    ``bzk_kc`` (all k-points, fractional), ``ibzk_kc`` (the irreducible ones: the same,
    no symmetry is used), ``ibzk_qc`` (those of this process), ``weight_k``,
    ``nibzkpts``, ``comm``.
    """

    def __init__(self, bzk_kc, comm, my_k):
        self.bzk_kc = np.array(bzk_kc, dtype=float).reshape(-1, 3)
        self.ibzk_kc = self.bzk_kc.copy()
        self.ibzk_qc = self.ibzk_kc[np.asarray(my_k, dtype=int)]
        self.nibzkpts = len(self.ibzk_kc)
        self.weight_k = np.full(self.nibzkpts, 1.0 / self.nibzkpts)
        self.comm = comm


class LCAOWaveFunctions:
    """Wave functions of a model calculation in the toy basis: the grid ``gd``, the basis
    ``basis_functions`` on it, ``setups``, the k-point descriptor ``kd``, this process's
    (spin, k-point) pairs ``kpt_u``, ``nspins`` and ``dtype`` (float for real Gamma-point
    models, complex otherwise)."""

    def __init__(self, gd, basis_functions, setups, kd, kpt_u, nspins, dtype):
        self.gd = gd
        self.basis_functions = basis_functions
        self.setups = setups
        self.kd = kd
        self.kpt_u = kpt_u
        self.nspins = nspins
        self.dtype = dtype
