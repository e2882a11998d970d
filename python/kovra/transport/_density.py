"""The model calculator's density matrix: its contour (`ModelContour`, which finds its
start below the spectrum when first read), the integration of the Green's functions on
the contour's nodes into ``hsd.D`` and the path records, with the other processes or by
this process alone (see the calculator's docstring, "Contour and density matrix" and
"What is computed when").

The functions take the calculator ``tp``.
"""
import weakref

import numpy as np

from kovra import mpi
from kovra.transport import _layout, _log, grid_side
from kovra.transport.contour import Contour
from kovra.transport.tbmodel import is_identity, lead_band_bottom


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
    is found when first read: it needs the spectrum of the whole device."""

    @property
    def min_energy(self):
        value = self.__dict__.get("min_energy")
        if value is None:
            tp = _layout.owner(self)
            if tp is None:
                raise RuntimeError("the contour's min_energy was not set and its calculator is gone")
            lowest, margin = spectrum_floor(tp)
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
                floor = spectrum_floor(tp)[0] + self.__dict__["_floor_shift"]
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


def new_contour(tp, comm):
    """The contour of the present bias, its nodes shared over `comm`."""
    levels = [f + b for f, b in zip(tp.lead_fermi, tp.bias)]
    kw = dict(min_energy=None, maxdepth=9, eta=1e-4)
    kw.update(tp._contour_settings)
    contour = ModelContour(tp.kt, list(tp.lead_fermi), list(tp.bias), comm=comm, **kw)
    # min_energy = lowest level + this - margin, found when first read
    contour.__dict__["_floor_shift"] = min(0.0, min(tp.bias), tp.gate + min(tp.bias)) - min(levels)
    contour.__dict__["_calculator"] = weakref.ref(tp)
    # a given min_energy is checked against the spectrum when first read
    contour.__dict__["_check_given"] = kw["min_energy"] is not None
    return contour


def spectrum_floor(tp):
    """(lowest level, margin) of the contour's start below it: the lowest level of the
    device and the lead bands, and max(2 eV, a tenth of the device's spectrum).

    Every process finds the device's levels from the whole model. Inside a collective
    call each process takes the lead bands of its own (spin, k-point) pairs and the
    world's minimum and maximum are taken (so the contours agree); read alone, the
    process takes the bands of every pair itself, without communication. Both give
    the same numbers: each pair's band bottom is the same computation wherever it is
    made."""
    collective = tp._collective()
    if tp._floor is not None:
        return tp._floor
    if not collective and tp._solo_floor is not None:
        return tp._solo_floor
    error, low, high = None, 0.0, 0.0
    try:
        low, high = _local_levels(tp, tp._pairs if collective else
                                  [(s, k) for s in range(tp.model.nspins) for k in range(tp.model.npk)])
    except BaseException as exc:  # noqa: BLE001 - agreed below
        error = exc
    if not collective:
        if error is not None:
            raise error
        tp._solo_floor = (low, max(2.0, 0.1 * high))
        return tp._solo_floor
    mpi.raise_if_any(error, tp.world, "the spectrum of the model")
    lowest = tp.world.min(low)
    spread = tp.world.max(high)
    tp._floor = (lowest, max(2.0, 0.1 * spread))
    return tp._floor


def _local_levels(tp, pairs):
    """(lowest level of the device and of the lead bands of `pairs`, the device's
    spectral width or 1 eV if less)."""
    model = tp.model
    low, high = [], []
    for s in range(model.nspins):
        for k in range(model.npk):
            lowest, highest = extreme_levels(model._h_nz[s][k], model._s_nz[k])
            low.append(lowest)
            high.append(highest)
            progress = getattr(tp, "_progress", None)
            if progress is not None:
                progress.advance(0)
    spread = max(float(max(high) - min(low)), 1.0)
    bands = []
    for lead in model.leads:
        for s, k in pairs:
            bands.append(lead_band_bottom(lead.h00[s, k], lead.s00[k], lead.h01[s, k], lead.s01[k], tp.kt))
            progress = getattr(tp, "_progress", None)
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


def ensure(tp):
    """The density matrix, integrated when none matches the model and bias: with the
    other processes inside a collective call (`update_density`), else by this process
    alone (`update_alone`)."""
    if tp._density_stale and not tp._in_density:
        if not tp._collective():
            if not tp._solo_density:
                update_alone(tp)
        elif tp.world.size > 1 and tp.world.min(int(tp._solo_density)):
            # Every process integrated it alone (a read of each outside the collective
            # calls): kept, as the others' are, with what may have been written into it.
            tp._in_density = True
            try:
                integrated(tp)
            finally:
                tp._in_density = False
        else:
            tp.update_density()
    return grid_side.OWN  # the calculator's own value is read


def update(tp):
    """`update_density`: hsd.D and the path records on the calculator's contour, with the
    other processes."""
    # One line every few seconds from here on: the lead densities and the spectrum's
    # bounds, then the contour's refinement (counted in its Green's functions).
    tp._progress = _log.Progress(tp, "density matrix, contour refinement", None, "energies")
    try:
        _update(tp)
    finally:
        tp._progress = None


def _update(tp):
    _layout.ensure_lead_density(tp)
    # Each k-point group integrates over its own domains (whose failures are agreed on
    # there); a process whose timer failed still takes part. Every process learns of
    # a failure anywhere before the k-point sums below, and of one in them after.
    both = (tp.domain_comm, tp.kpt_comm)
    error = None
    try:
        tp._progress.advance(0)
        tp.timer.start("update density")
    except BaseException as exc:  # noqa: BLE001 - agreed below
        error = exc
    try:
        integrate_density(tp, tp.contour, tp.domain_comm)
    except BaseException as exc:  # noqa: BLE001 - agreed below
        error = error or exc
    mpi.raise_if_any(error, both, "density matrix")
    integrated(tp, "update density")


def update_alone(tp):
    """The density matrix of this process's pairs and its path records, for a read
    outside the collective calls: the same contour refinement and integration on one
    process (a copy of the contour over this process alone walks every node), no
    communication. The nodes, weights and path records are those of the collective
    route bit for bit; the density matrix differs from it only by the order of the
    sums over the nodes (about 1e-15 of its largest element). Nothing the collective
    route decides on changes: the calculator's density stays marked as not integrated
    together (the next collective call integrates it with the others), and the
    magnetic moment of the occupations is left to that call."""
    tp._in_density = tp._solo_active = True
    try:
        _layout.ensure_lead_density(tp)
        integrate_density(tp, new_contour(tp, mpi.serial_comm), mpi.serial_comm)
        tp._solo_density = True
    finally:
        tp._in_density = tp._solo_active = False


def integrated(tp, timed=None):
    """A new density matrix on every process: the magnetic moment of the occupations,
    and the grids to be refilled (collective)."""
    both = (tp.domain_comm, tp.kpt_comm)
    tp._density_stale = False
    tp._solo_density = False
    error = None
    try:
        tp.occupations.magmom = float(np.sum(tp.get_magnetic_moments()))
        grid_side.mark_stale(tp)
        if timed:
            tp.timer.stop(timed)
    except BaseException as exc:  # noqa: BLE001 - agreed below
        error = exc
    mpi.raise_if_any(error, both, "density matrix")


def integrate_by_groups(tp, copy):
    """The density matrix of the one-process `copy` as the k-point groups integrate it:
    each group's pairs on a contour refined for them alone."""
    run = len(tp._pairs)
    every_local, every_pair = copy._local, copy._pairs
    copy._in_density = True
    try:
        _layout.ensure_lead_density(copy)
        for g in range(tp.kpt_comm.size):
            # the copy's pair n is global pair n, as in the groups' runs
            copy._local, copy._pairs = every_local[g * run:(g + 1) * run], every_pair[g * run:(g + 1) * run]
            integrate_density(copy, new_contour(copy, mpi.serial_comm), mpi.serial_comm)
    finally:
        copy._local, copy._pairs = every_local, every_pair
        copy._in_density = False
    integrated(copy)


def integrate_density(tp, c, comm):
    """hsd.D and the path records from the contour `c` whose nodes `comm` shares
    (collective over `comm`)."""
    # The refinement's Green's functions on the pattern, kept for the final nodes
    # (within a memory budget).
    tp._gcache, tp._gcache_room = {}, tp.green_cache_bytes
    try:
        c.get_optimized_contour(tp)
        cache = tp._gcache
    finally:
        tp._gcache = None
    zones = list(c.converged_zones)  # emptied by sort_contour; its order is the node order
    nids, energies, weights, ses = c.sort_contour(tp.nbmol)
    md = c.maxdepth
    levels = c.leadfermi
    lo, hi = min(levels), max(levels)
    eq = []
    # (energy, weight, node id) of this process's nodes, per path record
    zone_nodes, pole_nodes, ne_nodes, loc_nodes = [], [], [], []
    for nid, z, w, se in zip(nids, energies, weights, ses):
        if nid // 10 ** md == 6:
            coef = w * (tp._fermi(z, hi) - tp._fermi(z, lo))
            loc_nodes.append((z, w, nid))
        else:
            coef = w * tp._fermi(z, lo)
            zone_nodes.append((z, w, nid))
        eq.append((complex(z), complex(coef), se))
    # Poles of the Fermi functions (residue -kT): those above mu_min cancel between
    # the equilibrium part and the bias window, those above mu_max remain. The lead
    # self-energies there are this process's own: a failure is agreed on with the
    # integration's.
    poles, ne, failed = [], [], None
    try:
        for nid, z, w in zip(*c.distribute_nodes(3)):
            weight = w + (nid // 10 % 10 == 1)
            if weight != 0:
                poles.append((complex(z), -2j * np.pi * tp.kt * weight,
                              [tp._sigmas(sl, ql, z) for sl, ql in tp._local]))
            pole_nodes.append((z, weight, nid))
        if not tp.ground:
            for nid, z, w in zip(*c.distribute_nodes(4)):
                f = tp._fermi(np.real(z), np.asarray(levels))
                window = (tp._fermi(np.real(z), hi) - f).real
                ne.append((complex(z), float(np.real(w)), window,
                           [tp._sigmas(sl, ql, z) for sl, ql in tp._local]))
                ne_nodes.append((z, w, nid))
    except BaseException as exc:  # noqa: BLE001 - agreed on with the integration's
        failed = exc
    tp._nodes = (eq, poles, ne)
    d = integrate(tp, tp.hsd, tp._nodes, cache, failed, comm)
    del cache
    records = path_records(tp, zones, md, zone_nodes, pole_nodes, ne_nodes, loc_nodes, comm)
    for n, (sl, ql) in enumerate(tp._local):
        tp.hsd.reset(sl, ql, d[n], "D")
    tp.eqpathinfo, tp.nepathinfo, tp.locpathinfo = (
        [[PathInfo(*r) for _ in range(tp.my_npk)] for _ in range(tp.my_nspins)] for r in records)


def path_records(tp, zones, maxdepth, zone_nodes, pole_nodes, ne_nodes, loc_nodes, comm):
    """(energies, weights, node ids) of the path records eq (paths 1-4), ne (5) and loc
    (6): this process's contiguous share, over the domain ranks, of each path's whole
    node list in a one-process run's order, as the plot energies are shared
    (collective over `comm`, which shares the nodes: the domain communicator, or this
    process alone holding every node).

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

    domain = tp.domain_comm

    def share(nodes):
        mine = np.array_split(np.arange(len(nodes)), domain.size)[domain.rank]
        return tuple(list(column) for column in zip(*[nodes[i] for i in mine])) or ([], [], [])

    return share(whole(0, True) + whole(1)), share(whole(2)), share(whole(3, True))


def integrate(tp, hsd, nodes, cache=None, failed=None, comm=None, pattern=None):
    """Density matrices [pair, nb, nb] of `hsd`'s H and S from the node lists
    (summed over `comm`, by default the domain communicator).

    Only the layered pattern is accumulated (the blocks that D holds; `pattern`, else
    the calculator's); `cache` maps an energy to the pattern values of G per pair that
    the refinement already computed there. `failed`, the caller's own failure on this
    process, is agreed on with the integration's.
    """
    comm = tp.domain_comm if comm is None else comm
    eq, poles, ne = nodes
    nb = tp.nbmol
    pat, perm = tp._pattern if pattern is None else pattern
    npair = len(tp._local)
    x = np.zeros((npair, len(pat)), complex)
    error = None
    try:  # one process failing must not leave the others in the sum below
        if failed is not None:
            raise failed
        ws = hsd.ws
        todo = sum(1 for z, _, _ in eq + poles if not (cache and z in cache)) + len(ne)
        # the density-matrix step's second phase: its lines keep the refinement's clock
        progress = _log.Progress(tp, "density matrix, Green's functions", todo, "energies",
                                 after=getattr(tp, "_progress", None))
        for z, coef, ses in eq + poles:
            mpi.interruption_point()
            known = cache.get(z) if cache else None
            if known is None:
                progress.advance()
            for p, (sl, ql) in enumerate(tp._local):
                if known is not None:
                    x[p] += coef * known[p]
                    continue
                hsd.s, hsd.pk = sl, ql
                hsd.calculate_eq_green_function1(z, ses[p], ex=False)
                x[p] += coef * ws.gr.ravel()[pat]
        d = (0.5j / np.pi) * (x - x[:, perm].conj())
        for z, w, window, ses in ne:
            mpi.interruption_point()
            progress.advance()
            for p, (sl, ql) in enumerate(tp._local):
                hsd.s, hsd.pk = sl, ql
                # G (sum_i f_i Gamma_i) G^H from the lead columns of G: one inversion,
                # only the leads whose window is open.
                _, cols = hsd.abstract_sub_green_matrix(z, ses[p], 0, 0)
                kse = []
                for se, f in zip(ses[p], window):
                    m = se.mat
                    kse.append(f * 1j * (m - m.conj().T) if f else np.zeros(m.shape, complex))
                g = hsd.G.calculate_keldysh_green(cols, kse, ex=False, full=True)
                d[p] -= (w / (2 * np.pi)) * g.ravel()[pat]
        out = np.zeros((npair, nb * nb), complex)
        out[:, pat] = d
        out = out.reshape(npair, nb, nb)
    except BaseException as exc:  # noqa: BLE001 - agreed below
        error = exc
    mpi.raise_if_any(error, comm, "density matrix")
    comm.sum(out)
    if tp.model.dtype is float:
        out = np.ascontiguousarray(out.real)
    return out
