"""Lattice devices: strips of the square and triangular lattices (in a field, with Rashba
coupling), rings and irregular lattices given as one central block (point contacts,
T-junctions, cavities), honeycomb ribbons with zigzag and armchair edges."""
import numpy as np

from .from_examples import Device, Lead, build_device


def strip_lead(width, lattice="square", t=-1.0, flux=0.0, overlap=0.0):
    """One column of a lattice strip as a lead principal layer, one orbital per site.

    ``square``: neighbours along the column and straight across (coupling t times the
    identity); ``triangular``: also one diagonal across (a bidiagonal coupling, the
    site of row y reaching rows y and y + 1 of the next column outward); ``diagonal``:
    the square lattice with both diagonals across, next-nearest neighbours t / 3 (a
    tridiagonal coupling). ``flux``: a magnetic field of that many flux quanta per square
    plaquette, in the Landau gauge along the strip: the hopping from row y of one column to
    row y of the next one outward carries the Peierls phase exp(2 pi i flux y) (square
    lattice only). ``overlap``: S = 1 + overlap on every bond, within and between columns."""
    h00 = t * (np.eye(width, k=1) + np.eye(width, k=-1))
    if lattice == "diagonal" and not flux:
        h01 = t * np.eye(width) + t / 3 * (np.eye(width, k=1) + np.eye(width, k=-1))
    elif lattice == "square":
        h01 = t * np.eye(width)
        if flux:
            h01 = h01 * np.exp(2j * np.pi * flux * np.arange(width))[:, None]
            h00 = h00.astype(complex)
    elif lattice == "triangular" and not flux:
        h01 = t * (np.eye(width) + np.eye(width, k=1))
    else:
        raise ValueError(f"no {lattice!r} strip with flux {flux}")
    return Lead(h00, np.eye(width) + overlap * (h00 != 0), h01, overlap * (h01 != 0))


def rashba_lead(width=2, t=-1.0, alpha=0.3, zeeman=0.25):
    """A strip `width` sites wide with Rashba spin-orbit coupling `alpha` and a Zeeman
    field along x, an orbital per spin on every site (site-major: up, down): on site
    zeeman sigma_x, across the column H[y, y + 1] = t - i alpha sigma_z, from one column
    to the next one outward t + i alpha sigma_x.
    Its orbitals carry the spin (TBModel's spin_in_orbitals); complex Hermitian, with
    a coupling that is not."""
    s0, sx, sz = np.eye(2), np.array([[0.0, 1.0], [1.0, 0.0]]), np.diag([1.0, -1.0])
    across = np.kron(np.eye(width, k=1), t * s0 - 1j * alpha * sz)
    h00 = np.kron(np.eye(width), zeeman * sx) + across + across.conj().T
    m = 2 * width
    return Lead(h00, np.eye(m), np.kron(np.eye(width), t * s0 + 1j * alpha * sx), np.zeros((m, m)))


def rashba_wire(width=2, half_length=2, barrier=0.6, **lead):
    """A clean `rashba_lead` wire of 2 half_length + 1 columns whose middle column (the
    central region) is raised by `barrier` eV, both spins alike; ``spin_in_orbitals``
    set on the device record, so that `TBModel.from_device` takes it."""
    d = periodic_device("Rashba wire", rashba_lead(width, **lead), half_length, disorder=0.0)
    c = d.central_index
    d.h[c, c] += barrier
    d.h_central = d.h[np.ix_(c, c)].copy()
    d.spin_in_orbitals = True
    return d


def strip_device(width, half_length, lattice="square", disorder=1.0, seed=17, t=-1.0, clean_ends=0, sparse=False):
    """A disordered strip: 2 half_length + 1 columns of `strip_lead` (on-site energies
    uniform in [-disorder/2, disorder/2]) between two clean semi-infinite strips. The
    middle column is the central region, half_length columns on each side belong to
    the two leads' chains. Lead 0 is the left one: its coupling outward is the
    transpose of the right lead's. The outermost ``clean_ends`` columns at each end
    stay clean, so that a device with one or more is properly layered (its outermost
    layers are the leads' own, as the model calculator asks). With ``sparse`` the
    device's ``h`` and ``s`` are SciPy CSR matrices (for devices too long to hold
    densely); the values are the same."""
    right = strip_lead(width, lattice, t)
    name = f"{lattice} strip {width} x {2 * half_length + 1}"
    return periodic_device(name, right, half_length, disorder, seed, clean_ends, sparse)


def mirrored_lead(right):
    """The mirror image of the lead `right` (its couplings to the next layer taken the
    other way): the same lead attached on the left of a device."""
    return Lead(right.h00, right.s00, right.h01.conj().T.copy(), right.s01.conj().T.copy(), right.fermi)


def _twice(m, side_by_side):
    """`m` with every orbital twice, the copies uncoupled: orbital i's copies at 2i and 2i +
    1, or (``side_by_side``) at i and n + i."""
    m = np.asarray(m)
    return np.kron(np.eye(2), m) if side_by_side else np.kron(m, np.eye(2))


def doubled_lead(lead, side_by_side=False):
    """`lead` with every orbital twice and the copies uncoupled, as a model written in a
    spin basis without spin-orbit coupling gives it (orbital i's copies 2i and 2i + 1, or
    with ``side_by_side`` i and n + i): every band twice."""
    return Lead(*(_twice(m, side_by_side) for m in (lead.h00, lead.s00, lead.h01, lead.s01)), lead.fermi)


def doubled_device(device, side_by_side=False):
    """The dense `device` with every orbital twice, copies uncoupled (see `doubled_lead`):
    its leads doubled, its layers holding both copies of their orbitals."""
    n = len(device.h)

    def twice(index):
        index = np.asarray(index)
        return np.concatenate([index, n + index]) if side_by_side else np.stack([2 * index, 2 * index + 1], 1).ravel()

    return Device(device.name + " (every orbital twice)", _twice(device.h, side_by_side),
                  _twice(device.s, side_by_side), [[twice(i) for i in layers] for layers in device.ll_index],
                  [doubled_lead(lead, side_by_side) for lead in device.leads],
                  _twice(device.h_central, side_by_side), _twice(device.s_central, side_by_side),
                  [_twice(c, side_by_side) for c in device.h_couple], [_twice(c, side_by_side) for c in device.s_couple],
                  device.n_layers, dict(device.answers))


def periodic_device(name, right, half_length, disorder=1.0, seed=17, clean_ends=0, sparse=False):
    """2 half_length + 1 principal layers of the lead `right` in a row, from left to
    right (layer x coupled to x + 1 by ``right.h01``), with on-site energies uniform in
    [-disorder/2, disorder/2] added to every orbital but those of the outermost
    ``clean_ends`` layers at each end; the middle layer is the central region, lead 0 the
    mirror image of `right` on the left. Dense or (``sparse``) CSR ``h`` and ``s``."""
    left = mirrored_lead(right)
    if not sparse:
        dev = build_device(name, right.h00, right.s00, [left, right], [right.h01.conj().T, right.h01],
                           [right.s01.conj().T, right.s01], n_layers=half_length)
    else:
        import scipy.sparse as sp

        n, w = 2 * half_length + 1, right.size

        def chain(x00, x01):
            return (sp.kron(sp.eye(n), x00) + sp.kron(sp.eye(n, k=1), x01)
                    + sp.kron(sp.eye(n, k=-1), x01.conj().T)).tocsr()

        cols = [np.arange(x * w, (x + 1) * w) for x in range(n)]
        ll_index = [[cols[half_length]] + cols[:half_length][::-1], [cols[half_length]] + cols[half_length + 1:]]
        dev = Device(name, chain(right.h00, right.h01), chain(right.s00, right.s01), ll_index, [left, right],
                     right.h00.copy(), right.s00.copy(), [right.h01.conj().T, right.h01],
                     [right.s01.conj().T, right.s01], half_length)
    rng = np.random.default_rng(seed)
    onsite = disorder * (rng.random(dev.h.shape[0]) - 0.5)
    for layers in dev.ll_index:
        for idx in layers[len(layers) - clean_ends:]:
            onsite[idx] = 0.0
    if sparse:
        import scipy.sparse as sp

        dev.h = (dev.h + sp.diags(onsite)).tocsr()
    else:
        dev.h[np.diag_indices_from(dev.h)] += onsite
    dev.h_central = dev.h[dev.central_index][:, dev.central_index]
    dev.h_central = dev.h_central.toarray() if sparse else dev.h_central.copy()
    return dev


def one_central_block(dev):
    """The same device with every layer but each lead's outermost in the central region
    (one block, as a user who puts the whole scattering region there lays it out); the
    leads keep one layer each. H and S are the same matrices (dense or sparse)."""
    ll = dev.ll_index
    outer = [layers[-1] for layers in ll]
    keep = np.ones(dev.h.shape[0], bool)
    for o in outer:
        keep[o] = False
    central = np.flatnonzero(keep)
    layout = [[central, o] for o in outer]
    h_central = dev.h[central][:, central]
    s_central = dev.s[central][:, central]
    if hasattr(h_central, "toarray"):
        h_central, s_central = h_central.toarray(), s_central.toarray()
    return Device(dev.name + " as one central block", dev.h, dev.s, layout, dev.leads, h_central, s_central,
                  [dev.h[central][:, o] for o in outer], [dev.s[central][:, o] for o in outer], 1)


def overlapping_strip(width=4, half_length=9, disorder=1.0):
    """A disordered `strip_device` whose sites overlap their neighbours along and across
    the strip, given as one central block (`one_central_block`): 68 orbitals by default,
    which the container orders into layers itself."""
    plain = strip_lead(width)
    across = np.eye(width, k=1) + np.eye(width, k=-1)
    lead = Lead(plain.h00, np.eye(width) + 0.1 * across, plain.h01, 0.08 * np.eye(width) + 0.02 * across)
    return one_central_block(periodic_device("overlapping strip", lead, half_length, disorder, clean_ends=1))


def ring_device(width=46, length=79, hole=(22, 14), disorder=1.0, seed=17, flux=0.0):
    """A disordered square-lattice ring: a `strip_device` of `length` columns `width`
    sites wide with a rectangular hole of hole[0] rows by hole[1] columns cut from its
    middle, between two clean strips, given as one central block (`one_central_block`);
    3326 orbitals by default, sparse (CSR) ``h`` and ``s``; ``positions`` are the sites'
    (x, y, 0). ``flux``: the flux through
    the hole in flux quanta (an Aharonov-Bohm ring): the hoppings from the middle column
    to the next one in the rows above the hole carry the phase exp(2 pi i flux), so that
    every loop around the hole, and none other, picks it up."""
    dev = strip_device(width, (length - 1) // 2, disorder=disorder, seed=seed, clean_ends=1, sparse=True)
    rows, cols = np.divmod(np.arange(dev.h.shape[0]), width)[::-1]
    cut = ((np.abs(rows - (width - 1) / 2) < hole[0] / 2) & (np.abs(cols - (length - 1) / 2) < hole[1] / 2))
    h = dev.h
    if flux:
        import scipy.sparse as sp

        above = np.flatnonzero((cols == (length - 1) // 2) & (rows < rows[cut].min()))
        phase = sp.csr_matrix((np.full(len(above), np.exp(2j * np.pi * flux) - 1), (above, above + width)),
                              shape=h.shape)
        h = (h + h.multiply(phase) + (h.multiply(phase)).conj().T).tocsr()
    keep = np.flatnonzero(~cut)
    new = np.full(dev.h.shape[0], -1)
    new[keep] = np.arange(keep.size)
    outer = [new[layers[-1]] for layers in dev.ll_index]
    name = f"ring {width} x {length} with a {hole[0]} x {hole[1]} hole" + (f", flux {flux}" if flux else "")
    ring = Device(name, h[keep][:, keep].tocsr(), dev.s[keep][:, keep].tocsr(), [[None, o] for o in outer],
                  dev.leads, None, None, None, None, 1)
    ring = one_central_block(ring)
    ring.positions = np.c_[cols[keep], rows[keep], np.zeros(keep.size)].astype(float)
    return ring


def lattice_device(name, mask, top=None, disorder=1.0, seed=17, t=-1.0):
    """A disordered square lattice of the sites where ``mask[y, x]`` holds, one orbital per
    site (numbered column by column), hopping t between neighbouring sites, on-site
    energies uniform in [-disorder/2, disorder/2], between clean semi-infinite strips:
    lead 0 attached to the sites of the first column and lead 1 to those of the last
    (each a run of rows without gap), and with ``top`` = (x0, x1) lead 2 above columns
    x0 ... x1 - 1 of row 0 (a T-junction; its layer runs along x, outward towards -y). Given as one central block: each lead's
    one device layer is its clean column or row, every other site is in the central
    region. Sparse (CSR) ``h`` and ``s``; ``positions`` are the sites' (x, y, 0)."""
    import scipy.sparse as sp

    mask = np.asarray(mask, bool)
    height, length = mask.shape
    xs, ys = np.nonzero(mask.T)  # column by column, rows upwards within a column
    n = len(xs)
    index = np.full(mask.shape, -1)
    index[ys, xs] = np.arange(n)
    rows, cols = [], []
    for dy, dx in ((1, 0), (0, 1)):
        a, b = index[:height - dy, :length - dx], index[dy:, dx:]
        bond = (a >= 0) & (b >= 0)
        rows.append(a[bond])
        cols.append(b[bond])
    r, c = np.concatenate(rows), np.concatenate(cols)
    h = sp.coo_matrix((np.full(len(r), t), (r, c)), shape=(n, n))
    outer = [np.flatnonzero(xs == 0), np.flatnonzero(xs == length - 1)]
    along = [ys, ys]
    if top is not None:
        outer.append(np.flatnonzero((ys == 0) & (xs >= top[0]) & (xs < top[1])))
        along.append(xs)
    if any(len(o) == 0 or np.any(np.diff(a[o]) != 1) for o, a in zip(outer, along)):
        raise ValueError("lattice_device: a lead's column or row has a gap")
    widths = [len(o) for o in outer]
    onsite = disorder * (np.random.default_rng(seed).random(n) - 0.5)
    onsite[np.concatenate(outer)] = 0.0
    h = (h + h.T + sp.diags(onsite)).tocsr()
    leads = [strip_lead(w, t=t) for w in widths]
    right = leads[1]
    leads[0] = mirrored_lead(leads[1])
    dev = Device(name, h, sp.identity(n, format="csr"), [[None, o] for o in outer], leads, None, None, None, None,
                 1)
    dev = one_central_block(dev)
    dev.positions = np.c_[xs, ys, np.zeros(n)].astype(float)
    return dev


def constriction_device(width, length, neck, **kw):
    """A point contact (`lattice_device`): a strip `width` sites wide narrowing linearly
    from both ends to `neck` sites in the middle of its `length` columns."""
    x, y = np.arange(length), np.arange(width)
    middle = (length - 1) / 2
    half = neck / 2 + (width - neck) / 2 * np.abs(x - middle) / middle
    mask = np.abs(y[:, None] - (width - 1) / 2) < half[None, :] + 1e-9
    return lattice_device(f"constriction {width} -> {neck}, {length} long", mask, **kw)


def pn_strip(width, half_length, step):
    """A p-n junction of a clean square strip (`strip_lead`): lead 0 and its layers in the
    device raised by `step` eV, lead 1 and its layers lowered by as much, the middle column
    between them. Transmission needs a band of both leads: it is zero, exactly, below
    lead 0's band bottom (-2 - 2 cos(pi / (width + 1)) + step) and rises from there."""
    dev = periodic_device(f"p-n strip {width} x {2 * half_length + 1}", strip_lead(width), half_length, disorder=0.0)
    for layers, u in zip(dev.ll_index, (step, -step)):
        idx = np.concatenate(layers[1:])
        dev.h[idx, idx] += u
    dev.leads = [Lead(x.h00 + u * np.eye(width), x.s00, x.h01, x.s01, x.fermi) for x, u in zip(dev.leads, (step, -step))]
    return dev


def t_junction_device(width, length, stub, height, **kw):
    """A T-junction (`lattice_device`): a bar `width` sites wide and `length` long between
    leads 0 and 1, and a stub `stub` wide and `height` high in the middle of its upper
    edge, lead 2 on top of the stub."""
    x0 = (length - stub) // 2
    mask = np.zeros((height + width, length), bool)
    mask[height:] = True
    mask[:height, x0:x0 + stub] = True
    return lattice_device(f"T-junction {width} x {length}, stub {stub} x {height}", mask, top=(x0, x0 + stub), **kw)


def cavity_device(width, length, wide, **kw):
    """A cavity (`lattice_device`): a strip `width` sites wide, `wide` sites wide over the
    middle half of its `length` columns, the leads' rows in its middle."""
    mask = np.zeros((wide, length), bool)
    low = (wide - width) // 2
    mask[low:low + width] = True
    mask[:, length // 4:length - length // 4] = True
    return lattice_device(f"cavity {width} -> {wide}, {length} long", mask, **kw)


def zigzag_lead(chains, t=-1.0, cut=0, flux=0.0):
    """One cell of a honeycomb ribbon with zigzag edges as a lead principal layer: 2
    ``chains`` atoms, one orbital each, nearest neighbours t. The honeycomb drawn as a
    brick wall: atom (x, y), y the zigzag chain, bonded along its chain to x -+ 1 and across
    to (x, y + 1) where x + y is even; the cell is two atoms of each chain long, so the
    pattern repeats. ``cut`` 0: the cell holds x = 0, 1 of every chain (cut straight across
    the ribbon; index x chains + y), and the coupling to the next cell joins x = 1 to the
    next cell's x = 0 only: half the orbitals, not a multiple of the identity. ``cut`` +-1:
    chain y holds x = +-y, +-y + 1 (index 2 y + x -+ y), the cell cut along one of the
    ribbon's two other zigzag directions: the same ribbon, whose semi-infinite lead ends in
    a zigzag edge of its own (-1: every bond across the chains within the cell; +1: all of
    them between cells). ``flux`` (cut 0 only): a magnetic field of that many flux quanta
    per hexagon in the Landau gauge along the ribbon: the bond from atom (x, y) to (x + 1,
    y) carries the Peierls phase exp(i pi flux y), the bonds across none. It splits the
    point where the edge bands touch into bands that cross at E = 0 (at several k) and
    extrema beside it."""
    if flux and cut != 0:
        raise ValueError(f"no zigzag lead of cut {cut} with flux {flux}")
    if cut == 0:
        m = 2 * chains
        h00 = np.zeros((m, m))
        for y in range(chains):
            h00[y, chains + y] = h00[chains + y, y] = t
            for x in (0, 1):
                if (x + y) % 2 == 0 and y + 1 < chains:
                    a, b = x * chains + y, x * chains + y + 1
                    h00[a, b] = h00[b, a] = t
        h01 = np.zeros((m, m))
        h01[chains + np.arange(chains), np.arange(chains)] = t
        if flux:
            phase = np.exp(1j * np.pi * flux * np.arange(chains))
            h00, h01 = h00.astype(complex), h01.astype(complex)
            along = (np.arange(chains), chains + np.arange(chains))  # (0, y) -> (1, y)
            h00[along] *= phase
            h00[along[::-1]] *= phase.conj()
            h01[along[::-1]] *= phase  # (1, y) -> the next cell's (0, y)
        return Lead(h00, np.eye(m), h01, np.zeros((m, m)))
    atoms = [(cut * y + x, y) for y in range(chains) for x in (0, 1)]

    def hopping(shift):  # to the atoms of the cell `shift` cells outward
        out = np.zeros((len(atoms), len(atoms)))
        for i, (xa, ya) in enumerate(atoms):
            for j, (xb, yb) in enumerate(atoms):
                xb += 2 * shift
                along = ya == yb and abs(xa - xb) == 1
                across = xa == xb and abs(ya - yb) == 1 and (xa + min(ya, yb)) % 2 == 0
                out[i, j] = t if along or across else 0.0
        return out

    m = len(atoms)
    return Lead(hopping(0), np.eye(m), hopping(1), np.zeros((m, m)))


def zigzag_tube(chains, t=-1.0):
    """`zigzag_lead` (cut straight across) rolled up: chain ``chains`` - 1 bonded across to
    chain 0 where the pattern carries on (``chains`` even), a tube of ``chains`` / 2
    hexagons round. Its rotations and mirrors pair bands of opposite angular momentum: they
    have one energy at every k (at k = 0 a pair of square-root edges at -sqrt(5) for 8
    chains), and no reordering of the orbitals takes the pair apart."""
    if chains % 2:
        raise ValueError(f"a zigzag tube needs an even number of chains, got {chains}")
    lead = zigzag_lead(chains, t)
    h00 = lead.h00.copy()
    for x in (0, 1):
        if (x + chains - 1) % 2 == 0:
            a, b = x * chains + chains - 1, x * chains
            h00[a, b] = h00[b, a] = t
    return Lead(h00, lead.s00, lead.h01, lead.s01)


def dressed_zigzag_lead(chains, stagger=0.0, edge=0.0, overlap=0.0, t=-1.0):
    """`zigzag_lead` (cut straight across) with on-site energies and an overlap: +``stagger``
    on one sublattice and -``stagger`` on the other (atom (x, y) on A where x + y is even),
    ``edge`` on the atoms of chain 0 (one edge), and ``overlap`` between nearest neighbours
    (S = 1 + overlap on every bond, within and between cells). A staggered potential opens a
    gap of 2 stagger at E = 0 whose edges are the edge bands' extrema at k = 1/2, of the
    ribbon's high order; one gated edge leaves the bands touching at E = 0 with a band's
    maximum beside it (1.47e-6 eV above for 3 chains and edge = 0.1)."""
    lead = zigzag_lead(chains, t)
    n = lead.size
    x, y = np.divmod(np.arange(n), chains)
    onsite = np.where((x + y) % 2 == 0, stagger, -stagger) + np.where(y == 0, edge, 0.0)
    return Lead(lead.h00 + np.diag(onsite), np.eye(n) + overlap * (lead.h00 != 0), lead.h01.copy(),
                overlap * (lead.h01 != 0), lead.fermi)


def zigzag_device(chains, half_length, disorder=1.0, seed=17, clean_ends=0, sparse=False):
    """A disordered zigzag ribbon of 2 ``chains`` atoms per cell (`zigzag_lead`), 2
    half_length + 1 cells between two clean semi-infinite ribbons (see `periodic_device`)."""
    name = f"zigzag ribbon {2 * chains} x {2 * half_length + 1}"
    return periodic_device(name, zigzag_lead(chains), half_length, disorder, seed, clean_ends, sparse)


def wire_with_a_hanging_pair(lead, name, t=-1.0, n_layers=2, level=0.0):
    """A perfect wire of the real orthogonal `lead` whose central cell has two more atoms
    hanging from its first orbital (on-site `level`, hopping t): their odd combination is
    a state of the device at E = level that couples to no lead."""
    n = lead.size
    h = np.zeros((n + 2, n + 2))
    h[:n, :n] = lead.h00
    h[n, n] = h[n + 1, n + 1] = level
    h[0, n] = h[n, 0] = h[0, n + 1] = h[n + 1, 0] = t
    couple = [np.vstack([m, np.zeros((2, n))]) for m in (lead.h01.T, lead.h01)]
    left = Lead(lead.h00, lead.s00, lead.h01.T.copy(), lead.s01.T.copy(), lead.fermi)
    return build_device(f"{name} with a hanging pair", h, None, [left, lead], couple, n_layers=n_layers)


def zigzag_wire_with_a_hanging_pair(chains, t=-1.0):
    """A perfect zigzag ribbon (`zigzag_lead`) whose central cell has two more atoms hanging
    from its first one (on-site 0, hopping t): their odd combination is a state of the
    device at E = 0, where the leads' edge bands touch, that couples to no lead."""
    return wire_with_a_hanging_pair(zigzag_lead(chains, t), f"zigzag ribbon {2 * chains} wide", t)


def zigzag_wire_with_a_step(chains, step, left_chains=None):
    """A perfect zigzag wire of `chains` whose right lead (and its layers in the device)
    lies `step` eV above the left one: the leads' edge bands touch at 0 and at `step`. The
    left lead a ribbon of `left_chains` (the same by default) on the first chains."""
    lead = zigzag_lead(chains)
    narrow = zigzag_lead(left_chains or chains)
    right = Lead(lead.h00 + step * np.eye(lead.size), lead.s00, lead.h01, lead.s01, lead.fermi)
    left = Lead(narrow.h00, narrow.s00, narrow.h01.T.copy(), narrow.s01.T.copy(), narrow.fermi)
    couple = np.zeros((lead.size, narrow.size))  # column 0 of the centre to the left lead's column 1
    couple[:narrow.size // 2, narrow.size // 2:] = narrow.h01.T[:narrow.size // 2, narrow.size // 2:]
    return build_device("zigzag wire with a step", lead.h00, None, [left, right], [couple, lead.h01], n_layers=2)


def armchair_lead(lines, cut=0, t=-1.0):
    """One cell of a honeycomb ribbon with armchair edges, ``lines`` dimer lines wide (2
    ``lines`` atoms, bond length 1, nearest neighbours t), as a lead principal layer. Line
    j lies at y = j sqrt(3)/2 with its atoms at x = 0, 1 (j even) or 1.5, 2.5 (j odd); the
    cell is 3 long. ``cut`` (0 to 3) chooses where the cell begins among those four x: the
    same ribbon cut elsewhere, whose semi-infinite lead ends differently (metallic ribbons,
    5 and 11 lines, have an end state at E = 0 for some cuts). Atoms sorted by x, then y."""
    xs = np.array([0.0, 1.0, 1.5, 2.5])
    atoms = [(x, j * np.sqrt(3) / 2) for j in range(lines) for x in ((0.0, 1.0) if j % 2 == 0 else (1.5, 2.5))]
    atoms = sorted(((x - xs[cut]) % 3.0, y) for x, y in atoms)
    pos = np.array(atoms)

    def hopping(shift):
        d = np.linalg.norm(pos[:, None, :] - (pos[None, :, :] + [shift, 0.0]), axis=2)
        return t * (np.abs(d - 1.0) < 1e-6)

    m = len(pos)
    return Lead(hopping(0.0), np.eye(m), hopping(3.0), np.zeros((m, m)))


def ribbon_device(lead, vacancy=None, n_layers=2):
    """A perfect wire of `lead`: one principal layer as the central region, ``n_layers``
    of each lead beside it; ``vacancy``: that orbital of the central layer removed."""
    keep = np.array([i for i in range(lead.size) if i != vacancy])
    h01 = lead.h01
    left = Lead(lead.h00, lead.s00, h01.conj().T, lead.s01.conj().T, lead.fermi)
    return build_device("ribbon" if vacancy is None else "ribbon with a vacancy", lead.h00[np.ix_(keep, keep)], None,
                        [left, lead], [h01.conj().T[keep], h01[keep]], n_layers=n_layers)


def disordered_ribbon(lead, cells, vacancies=(), disorder=1.0, seed=17, n_layers=1):
    """``cells`` principal layers of the real `lead` in a row as the central region (one
    block), on-site energies uniform in [-disorder/2, disorder/2] on each of its orbitals,
    those of ``vacancies`` (indices in it) removed; ``n_layers`` clean layers of each lead
    beside it, lead 0 the mirror image of `lead` on the left."""
    n = lead.size
    h = np.kron(np.eye(cells), lead.h00) + np.kron(np.eye(cells, k=1), lead.h01) + np.kron(np.eye(cells, k=-1),
                                                                                         lead.h01.T)
    h[np.diag_indices_from(h)] += disorder * (np.random.default_rng(seed).random(len(h)) - 0.5)
    keep = np.setdiff1d(np.arange(len(h)), vacancies)
    couple = [np.zeros((len(h), n)), np.zeros((len(h), n))]
    couple[0][:n], couple[1][-n:] = lead.h01.T, lead.h01
    return build_device(f"disordered ribbon {n} x {cells}, {len(vacancies)} vacancies", h[np.ix_(keep, keep)], None,
                        [mirrored_lead(lead), lead], [c[keep] for c in couple], n_layers=n_layers)
