"""The density matrix of a layout (`kovra.transport._layout.Layout`) on a contour
(`density_matrix`): the contour's refinement on the layout's Green's functions
(`ContourGreen`), then per local pair

    X = sum over paths 1-3 of w G(z) f(z - mu_min) + over path 6 of w G(z) (f(z - mu_max)
        - f(z - mu_min)) - 2 pi i kT sum over the poles of G
    D = i (X - X^H) / 2 pi - sum_i sum over path 5 of w/2pi G Gamma_i G^H (f_max - f_i)

with G from the containers' block inversions (never a dense inverse), summed over the
communicator that shares the contour's nodes; and the path records of the nodes. Also
the calculator's contour (`ModelContour`, which finds its start below the spectrum when
first read) and the extreme levels of a model (`extreme_levels`, `lowest_levels`).
"""
import numpy as np
import scipy.sparse as sp

from kovra import mpi
from kovra.transport import _layout, _log
from kovra.transport._writable import CONTOUR_WRITES
from kovra.transport.contour import Contour
from kovra.transport.layer_blocks import Tp_Sparse_HSD, _release_freed_memory
from kovra.transport.tbmodel import is_identity, lead_band_bottom
from kovra.transport.tools import fermidistribution


class PathInfo:
    """Energies (``energy``), weights and node ids of one contour path on this process."""

    __module__ = "kovra.transport.calculator"  # its public home, as pickles name it

    def __init__(self, energy, weight=None, nid=None):
        self.energy = np.asarray(energy, complex)
        self.weight = np.asarray(weight if weight is not None else np.zeros(len(self.energy)), complex)
        self.nid = np.asarray(nid if nid is not None else np.zeros(len(self.energy), int))


class ModelContour(Contour):
    """The calculator's contour. Unless given, its ``min_energy`` (the start of the
    equilibrium path below lead 0's level, below every level of the device and the leads)
    is found when first read: it needs the spectrum of the whole device.

    Its settings written once the calculator made it (``tp.contour.plot_eta = 1e-3``) are
    the calculator's: held there, so that the next contour has them as well (a bias set
    makes a new one), and checked as the constructor checks them; ``kt`` is ``tp.kt``, and
    what the contour takes from the calculator's other settings (``fermi``, ``bias`` ...)
    is refused, naming what to write instead (`kovra.transport._writable`)."""

    def __setattr__(self, name, value):
        if name in CONTOUR_WRITES:
            tp = _layout.owner(self)
            if tp is not None:
                tp._write_contour(name, value)
        super().__setattr__(name, value)

    @property
    def min_energy(self):
        value = self.__dict__.get("min_energy")
        if value is None:
            tp = _layout.owner(self)
            if tp is None:
                raise RuntimeError("the contour's min_energy was not set and its calculator is gone")
            lowest, margin = tp._spectrum_floor()
            value = lowest + self.__dict__["_floor_shift"] - margin
            if tp._collective():
                # Read alone it is found again at every read (cheap): only the collective
                # route may keep it, or a later collective read would pass it by on this
                # process alone.
                self.__dict__["min_energy"] = value
        elif self.__dict__.get("_check_given"):
            tp = _layout.owner(self)
            if tp is not None:
                # The contour integrates from min_energy below the lowest lead level: a
                # bottom above the lowest level of the model would leave states out of
                # the density matrix.
                floor = tp._spectrum_floor()[0] + self.__dict__["_floor_shift"]
                if not value < floor:
                    shift = min(tp.lead_fermi[i] + b for i, b in enumerate(tp.bias))
                    raise ValueError(f"contour: min_energy = {value} eV puts the bottom of the contour at "
                                     f"{value + shift:.6g} eV, above the lowest level of the model "
                                     f"({floor + shift:.6g} eV): the density matrix would miss states")
                if tp._collective():
                    self.__dict__["_check_given"] = False
            else:
                self.__dict__["_check_given"] = False
        return value

    @min_energy.setter
    def min_energy(self, value):
        self.__dict__["min_energy"] = value


def spectrum_floor(model, kt, pairs=None, comm=None, progress=None):
    """(lowest level, margin) of the contour's start below it: the lowest level of the
    device and of the lead bands of the (spin, k-point) `pairs` (default every one of the
    model), and max(2 eV, a tenth of the device's spectrum).

    Every process finds the device's levels from the whole model. With `comm` each
    process takes the bands of its own `pairs` and the minimum and maximum over `comm`
    are taken (collective: a failure on one process raises on every process); the
    numbers are those of one process taking every pair, since each pair's band bottom is
    the same computation wherever it is made."""
    if pairs is None:
        pairs = [(s, k) for s in range(model.nspins) for k in range(model.npk)]
    if comm is None:
        low, high = lowest_levels(model, pairs, kt, progress)
        return low, max(2.0, 0.1 * high)
    error, low, high = None, 0.0, 0.0
    try:
        low, high = lowest_levels(model, pairs, kt, progress)
    except BaseException as exc:  # noqa: BLE001 - agreed below
        error = exc
    mpi.raise_if_any(error, comm, "the spectrum of the model")
    lowest = comm.min(low)
    return lowest, max(2.0, 0.1 * comm.max(high))


def lowest_levels(model, pairs, kt, progress=None):
    """(lowest level of the device and of the lead bands of `pairs`, the device's
    spectral width or 1 eV if less): the device's levels from every spin and k-point of
    the model, the leads' band bottoms (`lead_band_bottom`, at temperature `kt`) of the
    (spin, k-point) `pairs`."""
    low, high = [], []
    for s in range(model.nspins):
        for k in range(model.npk):
            lowest, highest = extreme_levels(model._h_nz[s][k], model._s_nz[k])
            low.append(lowest)
            high.append(highest)
            if progress is not None:
                progress.advance(0)
    spread = max(float(max(high) - min(low)), 1.0)
    bands = []
    for lead in model.leads:
        for s, k in pairs:
            bands.append(lead_band_bottom(lead.h00[s, k], lead.s00[k], lead.h01[s, k], lead.s01[k], kt))
            if progress is not None:
                progress.advance(0)
    return float(min(low + bands)), spread


def extreme_levels(h, s):
    """The lowest and highest level of h x = E s x (Hermitian h, positive definite s;
    dense arrays or SciPy sparse matrices).

    A small model is diagonalised whole (both ends from one reduction); a large one, whose
    dense eigensolve takes seconds to minutes, by Lanczos iterations on its sparse
    matrices (both ends to rounding, a fraction of a second for thousands of orbitals),
    with the dense solve only where they do not converge."""
    import scipy.linalg as sla
    import scipy.sparse as sp

    n = h.shape[0]
    if n >= LANCZOS_SIZE:
        import scipy.sparse.linalg as spla

        hs = sp.csr_matrix(h)
        ss = sp.csc_matrix(s)
        if is_identity(ss):
            ss = None
        try:
            ends = [spla.eigsh(hs, k=1, M=ss, which=which, tol=0, return_eigenvectors=False)[0]
                    for which in ("SA", "LA")]
            return float(ends[0]), float(ends[1])
        except (spla.ArpackNoConvergence, spla.ArpackError):
            pass
    dense = [x.toarray() if sp.issparse(x) else x for x in (h, s)]
    levels = sla.eigh(*dense, eigvals_only=True)
    return float(levels[0]), float(levels[-1])


# From this size on the spectrum's ends come from Lanczos iterations (extreme_levels).
LANCZOS_SIZE = 400


class ContourGreen:
    """What the contour's refinement calls (``calgfunc``, ``nbmol``) for a layout: the
    diagonal of the layout's retarded Green's functions on `contour`, over the local
    pairs `local` (default every one of the layout). With `cache_bytes` > 0 the pattern
    values of G at the refinement's energies are kept in ``cache`` (energy -> per pair)
    within that memory, for the final nodes; `progress` counts the energies."""

    def __init__(self, layout, contour, local=None, cache_bytes=0, progress=None):
        self.layout, self.contour, self.progress = layout, contour, progress
        self.local = layout._local if local is None else local
        self.nbmol = layout.nbmol
        self.cache, self.room = ({}, cache_bytes) if cache_bytes > 0 else (None, 0)

    def calgfunc(self, energy, calcutype, flag="new"):
        """([diag matrix], ses): the diagonal of the retarded Green's function at
        ``energy``, times the path's factor ("eqInt": f(z - mu_min); "locInt": f(z - mu_max)
        - f(z - mu_min)), summed over the local pairs, as an nbmol x nbmol diagonal matrix
        (a SciPy sparse one: its diagonal alone is held); ``ses`` holds per local pair the
        list of lead self-energies used."""
        kt, levels = self.contour.kt, self.contour.leadfermi
        lo, hi = min(levels), max(levels)
        if calcutype == "eqInt":
            factor = fermidistribution(np.asarray(energy) - lo, kt)
        elif calcutype == "locInt":
            factor = fermidistribution(np.asarray(energy) - hi, kt) - fermidistribution(np.asarray(energy) - lo, kt)
        else:
            raise ValueError(f"calgfunc: unknown path type {calcutype!r} ('eqInt' or 'locInt')")
        layout = self.layout
        diag = np.zeros(layout.nbmol, complex)
        ses = []
        keep = self.cache is not None and self.room > 0
        values = []
        where = layout.pattern_diagonal
        for sl, ql in self.local:
            sig = layout.sigmas(sl, ql, energy)
            g = layout.green_on_pattern(energy, sig)
            diag += g[where]
            ses.append(sig)
            if keep:
                values.append(g)
        if keep and sum(v.nbytes for v in values) <= self.room:  # within the memory given, never beyond
            self.cache[complex(energy)] = values
            self.room -= sum(v.nbytes for v in values)
        if self.progress is not None:
            self.progress.advance()
        return [sp.diags_array(diag * factor)], ses


class Density:
    """What `density_matrix` gives: ``values``, the density matrices of the local pairs
    integrated, on the layout's pattern [pair, len(pattern)] (`_layout.Layout.write_density`
    puts them in the containers), and ``d`` the same as dense matrices [pair, nb, nb]
    (made when read); ``records``, the (energies, weights, node ids) of the path records
    eq (paths 1-4), ne (5) and loc (6); ``nodes``, the final nodes (eq, poles, ne) as
    `integrate` reads them."""

    def __init__(self, values, records, nodes, layout):
        self.values, self.records, self.nodes = values, records, nodes
        self._layout = layout

    @property
    def d(self):
        nb, pat = self._layout.nbmol, self._layout.pattern_flat
        out = np.zeros((len(self.values), nb * nb), complex)
        out[:, pat] = self.values
        out = out.reshape(-1, nb, nb)
        return np.ascontiguousarray(out.real) if self._layout.model.dtype is float else out


def density_matrix(layout, contour, comm, share=None, local=None, caller=None, green=None, log=None):
    """The density matrices of `layout`'s local pairs (`local`, default every one) on
    `contour`, whose nodes `comm` shares (collective over `comm`): a `Density`.

    The contour is refined first (``contour.get_optimized_contour``) with `caller`'s
    ``calgfunc`` (default `green`, itself by default a `ContourGreen` of the layout
    without cache); the refinement's Green's functions that `green` kept are reused at
    the final nodes. The path records are this process's share over the ranks of
    `share` (default `comm`). `log` (an object with ``text``) takes the progress lines.
    """
    local = layout._local if local is None else local
    share = comm if share is None else share
    green = ContourGreen(layout, contour, local) if green is None else green
    kt = contour.kt
    try:
        contour.get_optimized_contour(green if caller is None else caller)
        cache = green.cache
    finally:
        green.cache = None
    zones = list(contour.converged_zones)  # emptied by sort_contour; its order is the node order
    nids, energies, weights, ses = contour.sort_contour(layout.nbmol)
    md = contour.maxdepth
    levels = contour.leadfermi
    lo, hi = min(levels), max(levels)

    def fermi(z, mu):
        return fermidistribution(np.asarray(z) - mu, kt)

    eq = []
    # (energy, weight, node id) of this process's nodes, per path record
    zone_nodes, pole_nodes, ne_nodes, loc_nodes = [], [], [], []
    for nid, z, w, se in zip(nids, energies, weights, ses):
        if nid // 10 ** md == 6:
            coef = w * (fermi(z, hi) - fermi(z, lo))
            loc_nodes.append((z, w, nid))
        else:
            coef = w * fermi(z, lo)
            zone_nodes.append((z, w, nid))
        eq.append((complex(z), complex(coef), se))
    # Poles of the Fermi functions (residue -kT): those above mu_min cancel between
    # the equilibrium part and the bias window, those above mu_max remain. The lead
    # self-energies there are this process's own: a failure is agreed on with the
    # integration's.
    poles, ne, failed = [], [], None
    try:
        for nid, z, w in zip(*contour.distribute_nodes(3)):
            weight = w + (nid // 10 % 10 == 1)
            if weight != 0:
                poles.append((complex(z), -2j * np.pi * kt * weight,
                              [layout.sigmas(sl, ql, z) for sl, ql in local]))
            pole_nodes.append((z, weight, nid))
        if max(levels) - min(levels) != 0.0:
            for nid, z, w in zip(*contour.distribute_nodes(4)):
                f = fermi(np.real(z), np.asarray(levels))
                window = (fermi(np.real(z), hi) - f).real
                ne.append((complex(z), float(np.real(w)), window,
                           [layout.sigmas(sl, ql, z) for sl, ql in local]))
                ne_nodes.append((z, w, nid))
    except BaseException as exc:  # noqa: BLE001 - agreed on with the integration's
        failed = exc
    nodes = (eq, poles, ne)
    d = integrate(layout, nodes, comm, cache=cache, failed=failed, local=local, log=log,
                  after=getattr(green, "progress", None), compact=True)
    del cache
    layout.let_go_of_work_matrix()
    _release_freed_memory()  # what the solves kept for their next energy, before the next phase
    records = path_records(share, zones, md, zone_nodes, pole_nodes, ne_nodes, loc_nodes, comm)
    return Density(d, records, nodes, layout)


def path_records(share, zones, maxdepth, zone_nodes, pole_nodes, ne_nodes, loc_nodes, comm):
    """(energies, weights, node ids) of the path records eq (paths 1-4), ne (5) and loc
    (6): this process's contiguous share, over the domain ranks, of each path's whole
    node list in a one-process run's order, as the plot energies are shared
    (collective over `comm`, which shares the nodes: the domain communicator, or this
    process alone holding every node; the share is over the ranks of `share`, the
    domain communicator).

    The processes hold the adaptive paths' nodes scattered over the sorted contour,
    so their own nodes are no share that joins in rank order; the whole list is
    gathered and put in the order of the sorted contour (the zones' order in
    `converged_zones`, then the sample) before it is cut.
    """
    position = {}
    for n, z in enumerate(int(z) for z in zones):
        base = z * 10 ** (int(maxdepth) - (len(str(z)) - 1))
        for sample in (1, 3, 5, 7):
            position[base + sample] = (n, sample)
    parts = comm.allgather_object((zone_nodes, pole_nodes, ne_nodes, loc_nodes))

    def whole(k, in_zone_order=False):
        nodes = [node for part in parts for node in part[k]]
        return sorted(nodes, key=lambda node: position[int(node[2])]) if in_zone_order else nodes

    def cut(nodes):
        mine = np.array_split(np.arange(len(nodes)), share.size)[share.rank]
        return tuple(list(column) for column in zip(*[nodes[i] for i in mine])) or ([], [], [])

    return cut(whole(0, True) + whole(1)), cut(whole(2)), cut(whole(3, True))


def integrate(layout, nodes, comm, hsd=None, pattern=None, cache=None, failed=None, local=None, log=None,
              after=None, compact=False):
    """Density matrices [pair, nb, nb] of the local pairs `local` (default every one of
    `layout`) from the node lists `nodes` (eq, poles, ne), with the H and S of `hsd`
    (default the layout's), summed over `comm`; with `compact` (the layout's own
    containers and pattern) their values on the pattern [pair, len(pattern)], computed
    and summed without a dense matrix.

    Only the layered pattern is accumulated (the blocks that D holds; `pattern`, else
    the layout's); `cache` maps an energy to the pattern values of G per pair that the
    refinement already computed there. `failed`, the caller's own failure on this
    process, is agreed on with the integration's. `log` (an object with ``text``) takes
    the progress lines, which keep the clock of `after`, the refinement's.
    """
    own = hsd is None and pattern is None
    if compact and not own:
        raise ValueError("integrate: compact values need the layout's containers and pattern")
    hsd = layout.hsd if hsd is None else hsd
    local = layout._local if local is None else local
    eq, poles, ne = nodes
    nb = layout.nbmol
    # (the layout's transposed positions are found a part at a time, never held whole)
    pat, perm = (layout.pattern_flat, None) if pattern is None else pattern
    npair = len(local)
    x = np.zeros((npair, len(pat)), complex)
    error = None
    try:  # one process failing must not leave the others in the sum below
        if failed is not None:
            raise failed
        ws = hsd.ws
        todo = sum(1 for z, _, _ in eq + poles if not (cache and z in cache)) + len(ne)
        # the density-matrix step's second phase: its lines keep the refinement's clock
        progress = _log.Progress(log, "density matrix, Green's functions", todo, "energies", after=after)
        # a cached energy's values are let go at its last node (their pages for the rest)
        last = {z: n for n, (z, _, _) in enumerate(eq + poles)} if cache else {}
        for n, (z, coef, ses) in enumerate(eq + poles):
            mpi.interruption_point()
            known = (cache.pop(z, None) if last[z] == n else cache.get(z)) if cache else None
            if known is None:
                progress.advance()
            for p, (sl, ql) in enumerate(local):
                if known is not None:
                    x[p] += coef * known[p]
                    continue
                hsd.s, hsd.pk = sl, ql
                if own:
                    if layout.add_green_on_pattern(z, ses[p], coef, x[p]):
                        continue
                    g = layout.green_on_pattern(z, ses[p])
                else:
                    hsd.calculate_eq_green_function1(z, ses[p], ex=False)
                    g = ws.gr.ravel()[pat]
                g *= coef  # (its own array: no other of the pattern's size)
                x[p] += g
                del g
        d = hermitian_part(x, perm, pat, nb)
        del x
        if compact:
            # from here on the values go onto the pattern by its maps alone: the flat
            # pattern, as large as they are, is let go before the lead columns are formed
            pat = None
            layout.let_go_of_flat_pattern()
        for z, w, window, ses in ne:
            mpi.interruption_point()
            progress.advance()
            for p, (sl, ql) in enumerate(local):
                hsd.s, hsd.pk = sl, ql
                # G (sum_i f_i Gamma_i) G^H from the lead columns of G: one inversion,
                # only the leads whose window is open.
                _, cols = hsd.abstract_sub_green_matrix(z, ses[p], 0, 0)
                kse = []
                for se, f in zip(ses[p], window):
                    m = se.mat
                    kse.append(f * 1j * (m - m.conj().T) if f else np.zeros(m.shape, complex))
                if own:  # d - (w / 2pi) g, added entry by entry
                    layout.keldysh_on_pattern(cols, kse, d[p], -(w / (2 * np.pi)))
                    continue
                g = hsd.G.calculate_keldysh_green(cols, kse, ex=False, full=True).ravel()[pat]
                g *= w / (2 * np.pi)
                d[p] -= g
        if compact:
            out = d
        else:
            out = np.zeros((npair, nb * nb), complex)
            out[:, pat] = d
            out = out.reshape(npair, nb, nb)
    except BaseException as exc:  # noqa: BLE001 - agreed below
        error = exc
    mpi.raise_if_any(error, comm, "density matrix")
    comm.sum(out)
    if layout.model.dtype is float and not compact:
        out = np.ascontiguousarray(out.real)
    return out


def hermitian_part(x, perm, pat, nb, chunk=1 << 20):
    """(0.5j / pi) (x - conj(x[:, perm])) in place of `x` (perm an involution: the position of
    each entry's transposed pair; None: found from the flat pattern `pat` over nb x nb), a
    part of the pattern at a time: each pair of entries from both their values, with no
    other array of the pattern's size."""
    factor = 0.5j / np.pi
    for start in range(0, x.shape[1], chunk):
        stop = min(start + chunk, x.shape[1])
        part = perm[start:stop] if perm is not None else _layout.transposed_positions(pat, nb, start, stop)
        first = start + np.flatnonzero(np.arange(start, stop) <= part)
        second = part[first - start]
        a, b = x[:, first], x[:, second]
        x[:, first] = (a - b.conj()) * factor
        x[:, second] = (b - a.conj()) * factor
    return x


def displaced_energy(layout, model, bias, gate, nodes, comm, log=None):
    """sum over the local pairs of Re Tr[D H(phi)] of `model`, a model of the layout's
    pairs and layers (the layout's model with atoms displaced), D integrated on `nodes`
    (summed over `comm`; collective) with containers of its own: S and the biased H,
    no buffer layers, on the model's own pattern (its central layers, when chosen,
    follow its couplings): Tr[D H] reads every entry of H."""
    hsd = Tp_Sparse_HSD(model.dtype, layout.my_nspins, layout.my_npk, model.ll_index, ex=False)
    hs = []
    for q, k in layout.local_k():
        hsd.reset(0, q, model.s[k], "S", init=True)
    for n, (sl, ql) in enumerate(layout._local):
        s, k = layout._pairs[n]
        h = layout.biased_hamiltonian(s, k, bias, gate, model)
        hsd.reset(sl, ql, h, "H", init=True)
        hs.append(h)
    layers = hsd.find_central_layers()
    pattern = _layout.layered_pattern(model.ll_index, None if layers is None else list(layers), model.nb)
    d = integrate(layout, nodes, comm, hsd=hsd, pattern=pattern, log=log)
    return sum(float(np.einsum("ab,ba->", d[p], hs[p]).real) for p in range(len(hs)))
