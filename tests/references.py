"""Extended-precision references shared by the tests: what double precision cannot
resolve next to an energy where a lead's Bloch factors meet, computed from the same
double blocks in mpmath (the blocks are exact numbers; every operation on them keeps 40 to
150 digits), by routes of their own: a perfect wire's bands, a lead's transfer matrix
over a cell, the Bloch pencil's decaying modes, the chain's closed form, the device's
Green's function by a dense inverse. Each skips its test where mpmath is missing."""
import numpy as np
import pytest


def bloch_ldos(lead, e, dps=40, grid=4000):
    """The DOS per orbital of one principal layer of an infinite perfect wire of the
    orthogonal `lead` at real e, in extended precision: over the wave vectors where a band
    crosses e, |u_i|^2 / (2 pi |dE/dk|). Sorted bands are continuous in k: crossings are
    bracketed on a grid (which holds k = 0 and pi), found in double precision, polished as
    roots of det(H(k) - e) in extended precision, where the eigenvector and the velocity
    are taken."""
    mp = pytest.importorskip("mpmath")
    from scipy.optimize import brentq

    n = lead.size

    def bands(k):
        return np.linalg.eigvalsh(lead.h00 + np.exp(1j * k) * lead.h01 + np.exp(-1j * k) * lead.h01.conj().T)

    ks = np.linspace(-np.pi, np.pi, grid, endpoint=False)
    w = np.array([bands(k) for k in ks])
    with mp.workdps(dps):
        h00, h01, energy = mp.matrix(lead.h00.tolist()), mp.matrix(lead.h01.tolist()), mp.mpf(e)

        def bloch(k, derivative=False):
            p = mp.expj(k)
            m = mp.matrix(n, n)
            for i in range(n):
                for j in range(n):
                    m[i, j] = (1j * p * h01[i, j] - 1j * mp.conj(p * h01[j, i]) if derivative
                               else h00[i, j] + p * h01[i, j] + mp.conj(p * h01[j, i]))
            return m

        ldos = [mp.mpf(0)] * n
        for i in range(grid):
            j = (i + 1) % grid
            for b in range(n):
                if not (w[i, b] - e) * (w[j, b] - e) < 0:
                    continue
                k0 = brentq(lambda k: bands(k)[b] - e, ks[i], ks[i] + 2 * np.pi / grid, xtol=1e-18, rtol=1e-15)
                k = mp.findroot(lambda k: mp.re(mp.det(bloch(k) - energy * mp.eye(n))), mp.mpf(k0), verify=False)
                values, vectors = mp.eighe(bloch(k))
                u = vectors[:, min(range(n), key=lambda c: abs(values[c] - energy))]
                v = abs(mp.re((u.H * bloch(k, True) * u)[0, 0]))
                for c in range(n):
                    ldos[c] += abs(u[c]) ** 2 / (2 * mp.pi * v)
        return np.array([float(x) for x in ldos])


def perfect_zigzag_ldos_table(energies, dps=40):
    """`bloch_ldos` of perfect zigzag wires (`models.zigzag_lead(n)`) next to E = 0, where
    their edge bands touch: {n: {e: [DOS per orbital of a layer]}} for each n and its
    energies in `energies` = {n: [e, ...]} (slow, some 0.25 s an energy at five chains: the
    tests keep the table as constants, tests/stored_references.py)."""
    import models

    return {n: {e: [float(x) for x in bloch_ldos(models.zigzag_lead(n), e, dps=dps)] for e in values}
            for n, values in energies.items()}


def column_chain_self_energy(mp, lead, z):
    """Retarded self-energy of a zigzag lead (`models.zigzag_lead`, either orientation) at
    complex z in extended precision. The lead is a chain of columns of atoms joined atom to
    atom by t, within a cell and across cells alike: t psi_{j-1} + (P_j - z) psi_j + t
    psi_{j+1} = 0, P_j the column's own block (the one the device meets, then the other, in
    turn). The transfer matrix over a cell maps (psi_-1, psi_0) to (psi_1, psi_2); its
    decaying modes give Sigma = t psi_0 psi_-1^-1 on the device orbitals the coupling
    reaches (psi_-1 there, psi_0 the lead's first column)."""
    h01 = np.asarray(lead.h01)
    first = np.flatnonzero(np.abs(h01).sum(axis=0))    # the lead's column the device meets
    rows = np.flatnonzero(np.abs(h01).sum(axis=1))     # the device's orbitals that meet it
    other = np.setdiff1d(np.arange(lead.size), first)
    t, n = h01[rows[0], first[0]], len(first)
    assert np.allclose(h01[np.ix_(rows, first)], t * np.eye(n))
    assert np.allclose(lead.h00[np.ix_(first, other)], t * np.eye(n))
    transfer = mp.eye(2 * n)
    for block in (lead.h00[np.ix_(first, first)], lead.h00[np.ix_(other, other)]):
        step = mp.zeros(2 * n, 2 * n)  # (psi_{j-1}, psi_j) -> (psi_j, psi_{j+1})
        for i in range(n):
            step[i, n + i], step[n + i, i] = 1, -1
            for j in range(n):
                step[n + i, n + j] += ((z if i == j else 0) - mp.mpf(block[i, j])) / mp.mpf(t)
        transfer = step * transfer
    lam, vectors = mp.eig(transfer)
    keep = [i for i in range(2 * n) if abs(lam[i]) < 1]
    assert len(keep) == n
    before = mp.matrix([[vectors[r, i] for i in keep] for r in range(n)])
    after = mp.matrix([[vectors[n + r, i] for i in keep] for r in range(n)])
    sigma = mp.mpf(t) * after * mp.inverse(before)
    out = mp.zeros(lead.size, lead.size)
    for a, ra in enumerate(rows):
        for b, rb in enumerate(rows):
            out[ra, rb] = sigma[a, b]
    return out


def self_energy_at(builder, lead, d, dps=60, eta="1e-40"):
    """The lead's self-energy by `builder` (`column_chain_self_energy`,
    `boundary_self_energy`, ...) at d + i eta in `dps` digits, as a complex array."""
    mp = pytest.importorskip("mpmath")
    with mp.workdps(dps):
        ref = builder(mp, lead, mp.mpc(d, mp.mpf(eta)))
        return np.array([[complex(ref[i, j]) for j in range(lead.size)] for i in range(lead.size)])

def boundary_self_energy(mp, lead, z):
    """Retarded self-energy of a lead whose coupling reaches r orbitals R of one principal
    layer from r orbitals L of the next (M01 = z S01 - H01 nonzero on [R, L] alone, of rank
    r: a zigzag ribbon cut either way, with or without a nearest-neighbour overlap) at
    complex z in extended precision. With g = M00^-1 (M00 = z S00 - H00) a layer's
    amplitudes are those its neighbours' boundary orbitals drive: a_j = -g_LR B a_j+1 - g_LL
    C b_j-1 and b_j = -g_RR B a_j+1 - g_RL C b_j-1 (a on L, b on R, B = M01[R, L], C =
    M10[L, R], M10 = z S01^H - H01^H), a transfer matrix of (b_j-1, a_j), whose r decaying
    modes give a_1 = F b_0 and Sigma = -B F on R."""
    n = lead.size
    h01, s01 = np.asarray(lead.h01), np.asarray(lead.s01)
    reach = np.abs(h01) + np.abs(s01)
    rows, cols = np.flatnonzero(reach.sum(axis=1)), np.flatnonzero(reach.sum(axis=0))
    r = len(rows)
    assert len(cols) == r
    m01 = z * mp.matrix(s01.tolist()) - mp.matrix(h01.tolist())
    m10 = z * mp.matrix(s01.conj().T.tolist()) - mp.matrix(h01.conj().T.tolist())
    g = mp.inverse(z * mp.matrix(lead.s00.tolist()) - mp.matrix(lead.h00.tolist()))
    b = mp.matrix([[m01[i, j] for j in cols] for i in rows])
    c = mp.matrix([[m10[j, i] for i in rows] for j in cols])

    def part(p, q):
        return mp.matrix([[g[i, j] for j in q] for i in p])

    y = -mp.inverse(part(cols, rows) * b)  # a_j+1 = y a_j + x b_j-1
    x = y * part(cols, cols) * c
    transfer = mp.zeros(2 * r, 2 * r)
    top_b, top_a = -part(rows, rows) * b * x - part(rows, cols) * c, -part(rows, rows) * b * y
    for i in range(r):
        for j in range(r):
            transfer[i, j], transfer[i, r + j] = top_b[i, j], top_a[i, j]
            transfer[r + i, j], transfer[r + i, r + j] = x[i, j], y[i, j]
    lam, vectors = mp.eig(transfer)
    keep = [i for i in range(2 * r) if abs(lam[i]) < 1]
    assert len(keep) == r
    before = mp.matrix([[vectors[i, k] for k in keep] for i in range(r)])
    after = mp.matrix([[vectors[r + i, k] for k in keep] for i in range(r)])
    sigma = -b * after * mp.inverse(before)
    out = mp.zeros(n, n)
    for a, ra in enumerate(rows):
        for q, rq in enumerate(rows):
            out[ra, rq] = sigma[a, q]
    return out


def zigzag_reference(device, e, dps=60, eta="1e-40", self_energy=None):
    """T and the DOS per orbital (-Im diag(G S) / pi) of a zigzag `device` between two leads
    at e + i eta in extended precision (the leads' Sigma from `self_energy`, by default
    `column_chain_self_energy`, which takes orthogonal leads; `boundary_self_energy` takes
    an overlap too); T from G's block between the orbitals that the leads reach."""
    mp = pytest.importorskip("mpmath")
    with mp.workdps(dps):
        g, gammas, overlap = device_green_mp(mp, device, mp.mpf(e) + mp.mpc(0, mp.mpf(eta)),
                                       self_energy or column_chain_self_energy)
        reach = [[r for r in range(g.rows) if any(gam[r, c] != 0 for c in range(g.rows))] for gam in gammas]
        g01 = mp.matrix([[g[r, c] for c in reach[1]] for r in reach[0]])
        gam = [mp.matrix([[x[r, c] for c in idx] for r in idx]) for x, idx in zip(gammas, reach)]
        product = gam[0] * g01 * gam[1] * g01.H
        t = float(mp.re(sum(product[r, r] for r in range(product.rows))))
        gs = [mp.fsum(g[r, c] * overlap[c, r] for c in range(g.rows) if overlap[c, r]) for r in range(g.rows)]
        return np.array([t]), np.array([float(-mp.im(x) / mp.pi) for x in gs])


def pencil_self_energy(mp, lead, z):
    """Retarded self-energy of a lead with an invertible coupling at complex z in extended
    precision, from its Bloch pencil: the decaying solutions psi_{j+1} = F psi_j of
    M10 psi_{j-1} + M00 psi_j + M01 psi_{j+1} = 0 (M = zS - H), F = U diag(lambda) U^-1 over
    the modes of |lambda| < 1 of the transfer matrix, and Sigma = -M01 F."""
    n = lead.size
    h00, s00 = mp.matrix(lead.h00.tolist()), mp.matrix(lead.s00.tolist())
    h01, s01 = mp.matrix(lead.h01.tolist()), mp.matrix(lead.s01.tolist())
    m00, m01, m10 = z * s00 - h00, z * s01 - h01, z * s01.T - h01.T
    inverse = mp.inverse(m01)
    a, b = -inverse * m10, -inverse * m00
    transfer = mp.zeros(2 * n, 2 * n)
    for i in range(n):
        transfer[i, n + i] = 1
        for j in range(n):
            transfer[n + i, j], transfer[n + i, n + j] = a[i, j], b[i, j]
    lam, vectors = mp.eig(transfer)
    keep = [i for i in range(2 * n) if abs(lam[i]) < 1]
    assert len(keep) == n
    u = mp.matrix([[vectors[r, i] for i in keep] for r in range(n)])
    return -m01 * u * mp.diag([lam[i] for i in keep]) * mp.inverse(u)


def decimated_self_energy(mp, lead, z):
    """Retarded self-energy of any lead at complex z in extended precision, by decimation
    (each step folds every second layer into its neighbours, the couplings falling like
    |lambda|^(2^j) for the slowest decaying factor lambda): steps until the couplings are
    below 10^-(dps) of the blocks, Sigma = M01 g_s M10 (M = zS - H) with g_s of the lead
    beyond its first layer. Fewer than 200 steps for Im z down to 1e-40 of the scale."""
    m00 = z * mp.matrix(lead.s00.tolist()) - mp.matrix(lead.h00.tolist())
    m01 = z * mp.matrix(lead.s01.tolist()) - mp.matrix(lead.h01.tolist())
    m10 = z * mp.matrix(lead.s01.conj().T.tolist()) - mp.matrix(lead.h01.conj().T.tolist())
    surface, bulk, a, b = m00.copy(), m00.copy(), m01.copy(), m10.copy()
    small = mp.mpf(10) ** (-mp.mp.dps)
    for _ in range(400):
        g = mp.inverse(bulk)
        agb, bga = a * g * b, b * g * a
        surface, bulk = surface - agb, bulk - agb - bga
        a, b = a * g * a, b * g * b
        if mp.mnorm(a, 1) < small and mp.mnorm(b, 1) < small:
            break
    return m01 * mp.inverse(surface) * m10


def per_mode_self_energy(mp, lead, z):
    """Retarded self-energy of a lead of one chain per transverse mode (H01 = t I, S01 = s I,
    S00 = I: a square strip) at complex z in extended precision: in the eigenbasis of H00
    (its levels e_m, mpmath's own eigensolve) each mode is a chain, on-site M = z - e_m and
    couplings a = z s - t, whose surface block x = M + a lambda, lambda the root of a
    lambda^2 + M lambda + a = 0 inside the unit circle: Sigma = a^2 U diag(1 / x) U^T (H00
    real symmetric)."""
    n = lead.size
    t, s = mp.mpf(lead.h01[0, 0]), mp.mpf(lead.s01[0, 0])
    assert np.array_equal(lead.h01, float(t) * np.eye(n)) and np.array_equal(lead.s01, float(s) * np.eye(n))
    assert np.array_equal(lead.s00, np.eye(n))
    levels, u = mp.eigsy(mp.matrix(lead.h00.tolist()))
    a = z * s - t
    g = []
    for m in range(n):
        onsite = z - levels[m]
        root = mp.sqrt(onsite**2 - 4 * a**2)
        decaying = min(((-onsite + root) / (2 * a), (-onsite - root) / (2 * a)), key=abs)
        g.append(1 / (onsite + a * decaying))
    return a**2 * u * mp.diag(g) * u.T


def pencil_reference(device, e, dps=100, eta="1e-80", self_energy=pencil_self_energy):
    """T and the DOS per orbital (-Im diag(G S) / pi) of a two-lead `device` whose leads have
    invertible couplings at the real energy e (an mpmath number or a float), at e + i eta in
    extended precision (the leads' Sigma from `self_energy`: their Bloch pencils, or
    `per_mode_self_energy`)."""
    mp = pytest.importorskip("mpmath")
    with mp.workdps(dps):
        g, gammas, overlap = device_green_mp(mp, device, mp.mpf(e) + mp.mpc(0, mp.mpf(eta)), self_energy)
        gs = g * overlap
        return np.array([caroli_mp(mp, g, gammas, 0, 1)]), np.array([float(-mp.im(gs[r, r]) / mp.pi)
                                                                       for r in range(g.rows)])


def surface_green_mp(mp, lead, z):
    """Retarded self-energy of a chain or SSH lead (`models.chain_lead`, `models.ssh_lead`) at
    complex z in extended precision, from the closed form of the semi-infinite chain's
    surface Green's function (the root with Im g < 0; the other one is 1/(t^2 g))."""
    n = lead.size
    sigma = mp.zeros(n, n)
    if n == 1:
        eps, t = mp.mpf(lead.h00[0, 0]), mp.mpf(lead.h01[0, 0])
        root = mp.sqrt((z - eps) ** 2 - 4 * t**2)
        g = min(((z - eps + s * root) / (2 * t**2) for s in (1, -1)), key=lambda g: mp.im(g))
        sigma[0, 0] = t**2 * g
    else:
        # a -v- b -w- a ...: z w^2 g^2 - (z^2 + w^2 - v^2) g + z = 0 for g on the first site
        v, w = mp.mpf(lead.h00[0, 1]), mp.mpf(lead.h01[1, 0])
        b = z**2 + w**2 - v**2
        root = mp.sqrt(b**2 - 4 * z**2 * w**2)
        g = min(((b + s * root) / (2 * z * w**2) for s in (1, -1)), key=lambda g: mp.im(g))
        sigma[1, 1] = w**2 * g
    return sigma


def device_green_mp(mp, device, z, self_energy):
    """(G, Gammas, S) of `device` at complex z in extended precision: G = (zS - H - the leads'
    Sigma)^-1 and each lead's Gamma = i (Sigma - Sigma^H) on the device's orbitals, with
    self_energy(mp, lead, z) each lead's Sigma on its outermost layer."""
    n = device.h.shape[0]
    overlap = mp.matrix(device.s.tolist())
    a = z * overlap - mp.matrix(device.h.tolist())
    gammas = []
    for i, lead in enumerate(device.leads):
        rows = device.ll_index[i][-1]
        sig = self_energy(mp, lead, z)
        gam = mp.zeros(n, n)
        for p, r in enumerate(rows):
            for q, c in enumerate(rows):
                a[r, c] -= sig[p, q]
                gam[r, c] = 1j * (sig[p, q] - mp.conj(sig[q, p]))
        gammas.append(gam)
    return mp.inverse(a), gammas, overlap


def biased_reference(device, biases, e, self_energy, dps=60, eta="1e-45"):
    """T and the DOS per orbital (-Im diag(G S) / pi) of a two-lead `device` whose leads are
    raised by `biases` (H + b S: lead i's Sigma at E is that of its blocks as given at E -
    b_i, the difference taken in extended precision), ``device.h`` the biased device's own
    Hamiltonian, at the real energy e (a float) + i eta; `self_energy` as for
    `device_green_mp`."""
    mp = pytest.importorskip("mpmath")
    shift = {id(lead): b for lead, b in zip(device.leads, biases)}
    with mp.workdps(dps):
        g, gammas, overlap = device_green_mp(mp, device, mp.mpf(e) + mp.mpc(0, mp.mpf(eta)),
                                             lambda mp, lead, z: self_energy(mp, lead, z - mp.mpf(shift[id(lead)])))
        gs = g * overlap
        return np.array([caroli_mp(mp, g, gammas, 0, 1)]), np.array([float(-mp.im(gs[r, r]) / mp.pi)
                                                                       for r in range(g.rows)])


def caroli_mp(mp, g, gammas, i, j):
    """Re Tr[Gamma_i G Gamma_j G^H] as a float."""
    return float(mp.re(sum((gammas[i] * g * gammas[j] * g.H)[r, r] for r in range(g.rows))))


def chain_leads_reference(device, e, pairs, dps=60, eta=1e-45, step=1e-15):
    """T of each lead pair and the DOS per orbital of an orthogonal device between chain and
    SSH leads at real e, in extended precision: the mean of the values at e +- step (the
    regular part: a state of the device exactly at e has its delta peak left out), each at
    Im z = eta."""
    mp = pytest.importorskip("mpmath")
    with mp.workdps(dps):
        n = device.h.shape[0]
        t, dos = np.zeros(len(pairs)), np.zeros(n)
        for side in (-1, 1):
            g, gammas, _ = device_green_mp(mp, device, mp.mpc(e + side * step, eta), surface_green_mp)
            t += np.array([caroli_mp(mp, g, gammas, i, j) for i, j in pairs]) / 2
            dos += np.array([float(-mp.im(g[r, r]) / mp.pi) for r in range(n)]) / 2
        return t, dos


def band_bottom(lead):
    """The band bottom of a one-orbital chain `lead` written with several sites per
    principal layer (`models.power_chain_lead`), from its blocks as they are (exact
    numbers): the row sums of H(K = 0) over those of S(K = 0), an mpmath number."""
    import mpmath as mp

    def row_sum(x00, x01):
        return mp.fsum(mp.mpf(x) for x in np.r_[x00[0], x01[0], x01[:, 0]])

    return row_sum(lead.h00, lead.h01) / row_sum(lead.s00, lead.s01)


def power_chain_table(cases, distances, dps=60, below="1e-20"):
    """T and the DOS per orbital next to the band bottom E0 of the chains E0 + (1 - cos
    K)^p: {(p, s, disorder): {d: (T, [DOS...])}} at E0 + d (E0 = 0.3 rounded, d as float
    sums: the energies the tests ask for); at d = 0 the closed side's limit, taken `below`
    E0 as the blocks give it. The devices are `models.periodic_device` of two layers on each
    side of the central one (seed 5, clean outer layers). Slow (a second or two an energy):
    the tests keep the table as constants (tests/stored_references.py)."""
    import mpmath as mp

    import models

    table = {}
    for p, s, disorder in cases:
        lead, e0 = models.power_chain_lead(p, 0.3, s)
        device = models.periodic_device("power chain", lead, 2, disorder=disorder, seed=5, clean_ends=1)
        rows = {}
        for d in distances:
            if d == 0:  # (below E0 every lead is closed: T is 0, the DOS 0 between bound states)
                with mp.workdps(100):
                    t, dos = pencil_reference(device, band_bottom(lead) - mp.mpf(below), dps=100, eta="1e-80")
            else:
                t, dos = pencil_reference(device, e0 + d, dps=dps, eta="1e-50")
            rows[d] = (float(t[0]), [float(x) for x in dos])
        table[p, s, disorder] = rows
    return table


def ordinary_edge_table(names, distances, dps=40, eta="1e-34"):
    """T and the DOS per orbital next to the ordinary band edges `models.ORDINARY_EDGES[name]`
    of `models.periodic_device`s of their leads (one layer on each side of the central one,
    seed 5, clean outer layers): {name: (E0, {d: (T, [DOS...])})} at E0 + d, with E0 as
    `models.ordinary_edge` gives it in double precision (kept with the table: another
    machine's rounding may move it by a step, and the tests ask for E0 + d with this one).
    The leads' Sigma from their Bloch pencils, by decimation where H01 is singular. Slow (a
    second an energy): the tests keep the table as constants (tests/stored_references.py)."""
    import models

    table = {}
    for name in names:
        lead, e0, _ = models.ordinary_edge(name)
        device = models.periodic_device(name, lead, 1, disorder=1.0, seed=5, clean_ends=1)
        full = np.linalg.matrix_rank(lead.h01) == lead.size
        rows = {}
        for d in distances:
            if full:
                t, dos = pencil_reference(device, e0 + d, dps=dps, eta=eta)
            else:
                t, dos = zigzag_reference(device, e0 + d, dps=dps, eta=eta, self_energy=decimated_self_energy)
            rows[d] = (float(t[0]), [float(x) for x in dos])
        table[name] = (e0, rows)
    return table


def hanging_pair_table(chains, distances, dps=80, eta="1e-60"):
    """T and the DOS per orbital of `models.zigzag_wire_with_a_hanging_pair` next to E = 0,
    where the leads' edge bands touch and the device has a state that couples to no lead:
    {chains: {d: (T, [DOS...])}} (`zigzag_reference`; slow, some four seconds an energy at
    six chains: the tests keep the table as constants, tests/stored_references.py)."""
    import models

    table = {}
    for n in chains:
        device = models.zigzag_wire_with_a_hanging_pair(n)
        rows = {}
        for d in distances:
            t, dos = zigzag_reference(device, d, dps=dps, eta=eta)
            rows[d] = (float(t[0]), [float(x) for x in dos])
        table[n] = rows
    return table


def disordered_zigzag_table(energies, dps=60, eta="1e-40"):
    """T and the DOS per orbital of disordered zigzag ribbons between perfect ones
    (`models.zigzag_device(n, 2, disorder=1.0, clean_ends=1)`) next to E = 0, where the
    leads' edge bands touch: {n: {float(e): (T, [DOS...])}} for each n and its energies
    (floats or decimal strings) in `energies` = {n: [e, ...]} (`zigzag_reference`; slow, some
    10 s an energy at nine chains: the tests keep the table as constants,
    tests/stored_references.py)."""
    import models

    table = {}
    for n, values in energies.items():
        device = models.zigzag_device(n, 2, disorder=1.0, clean_ends=1)
        rows = {}
        for e in values:
            t, dos = zigzag_reference(device, e, dps=dps, eta=eta)
            rows[float(e)] = (float(t[0]), [float(x) for x in dos])
        table[n] = rows
    return table


def other_cut_self_energy_table(cases, distances, dps=60, eta="1e-40"):
    """The self-energy of zigzag leads cut along their other zigzag direction
    (`models.zigzag_lead(chains, cut=cut)`) at d + i eta next to E0 = 0, on the orbitals
    its coupling reaches (the rest is 0): {(chains, cut): {d: (those orbitals, [[Sigma
    between them]])}} (`boundary_self_energy`; slow, some 1.5 s a distance at ten chains:
    the tests keep the table as constants, tests/stored_references.py)."""
    import models

    mp = pytest.importorskip("mpmath")
    table = {}
    for chains, cut in cases:
        lead = models.zigzag_lead(chains, cut=cut)
        rows = np.flatnonzero(np.abs(lead.h01).sum(axis=1) + np.abs(lead.s01).sum(axis=1))
        table[chains, cut] = {}
        for d in distances:
            with mp.workdps(dps):
                sigma = boundary_self_energy(mp, lead, mp.mpf(d) + mp.mpc(0, eta))
                table[chains, cut][d] = ([int(r) for r in rows],
                                         [[complex(sigma[int(i), int(j)]) for j in rows] for i in rows])
    return table


def step_wire_table(cases, dps=120, eta="1e-60"):
    """T of zigzag wires whose leads' touching points lie `step` apart
    (`models.zigzag_wire_with_a_step(chains, step, left_chains)`) at each of them, 0 and
    `step`: {(left_chains, chains, step): {e: T}} for each of `cases` (`zigzag_reference`;
    slow, some 1 s an energy: the tests keep the table as constants,
    tests/stored_references.py)."""
    import models

    table = {}
    for left_chains, chains, step in cases:
        device = models.zigzag_wire_with_a_step(chains, step, left_chains)
        table[left_chains, chains, step] = {e: float(zigzag_reference(device, e, dps=dps, eta=eta)[0][0])
                                            for e in (0.0, step)}
    return table


def dressed_zigzag_table(cases, energies, dps=50, eta="1e-40"):
    """T and the DOS per orbital of a wire of `models.dressed_zigzag_lead(chains, stagger,
    edge, overlap)` (`models.periodic_device` of three layers, the central one with on-site
    disorder uniform in [-disorder/2, disorder/2], seed 5) at each of `energies`:
    {(chains, stagger, edge, overlap, disorder): {e: (T, [DOS...])}} (`zigzag_reference`
    with `boundary_self_energy`; slow, some 2.5 s an energy at six chains: the tests keep
    the table as constants, tests/stored_references.py)."""
    import models

    table = {}
    for chains, stagger, edge, overlap, disorder in cases:
        lead = models.dressed_zigzag_lead(chains, stagger, edge, overlap)
        device = models.periodic_device("dressed zigzag ribbon", lead, 1, disorder=disorder, seed=5, clean_ends=1)
        rows = {}
        for e in energies:
            t, dos = zigzag_reference(device, e, dps=dps, eta=eta, self_energy=boundary_self_energy)
            rows[e] = (float(t[0]), [float(x) for x in dos])
        table[chains, stagger, edge, overlap, disorder] = rows
    return table


def biased_zigzag_table(chains, bias, steps, dps=40, eta="1e-32"):
    """T and the DOS per orbital of disordered zigzag ribbons (`models.zigzag_device(n, 2,
    disorder=1.0, clean_ends=1)`) with both leads and the device raised by `bias` (H + bias
    S), so that the leads' edge bands touch at `bias`, a few rounding steps of it away:
    {n: {k: (T, [DOS...])}} at bias + k np.spacing(bias) for k in `steps` (`biased_reference`
    with `boundary_self_energy`; slow, some 18 s an energy at eight chains: the tests keep
    the table as constants, tests/stored_references.py)."""
    import copy

    import models

    table = {}
    for n in chains:
        device = models.zigzag_device(n, 2, disorder=1.0, clean_ends=1)
        biased = copy.copy(device)
        biased.h = device.h + bias * device.s
        rows = {}
        for k in steps:
            t, dos = biased_reference(biased, [bias, bias], bias + k * np.spacing(bias), boundary_self_energy, dps,
                                      eta)
            rows[k] = (float(t[0]), [float(x) for x in dos])
        table[n] = rows
    return table


def subbands_meet_table(cases, dps=80, eta="1e-60", step="1e-24"):
    """T and the DOS per orbital of zigzag ribbons of `chains` at E = -1 and 1 (t = -1), where
    all their subbands meet at k = pi, for each (chains, disorder) of `cases`: a perfect wire
    (`models.ribbon_device`) for disorder 0, `models.zigzag_device(chains, 2, disorder,
    clean_ends=1)` otherwise. Each value is taken `step` towards E = 0, the side where the
    edge's mode is closed (its limit there to far below double precision):
    {(chains, disorder): {e: (T, [DOS...])}} (`zigzag_reference`; slow, some 10 s an energy
    at ten chains: the tests keep the table as constants, tests/stored_references.py)."""
    import models

    mp = pytest.importorskip("mpmath")
    table = {}
    for chains, disorder in cases:
        device = (models.ribbon_device(models.zigzag_lead(chains)) if disorder == 0 else
                  models.zigzag_device(chains, 2, disorder=disorder, clean_ends=1))
        rows = {}
        for e in (-1.0, 1.0):
            with mp.workdps(dps):
                at = mp.nstr(mp.mpf(e) - mp.sign(e) * mp.mpf(step), dps)
            t, dos = zigzag_reference(device, at, dps=dps, eta=eta)
            rows[e] = (float(t[0]), [float(x) for x in dos])
        table[chains, disorder] = rows
    return table


def pencil_modes(lead, e, dps=40):
    """The propagating modes of `lead` at the real energy e (a float) in extended precision:
    (k, velocity, vectors), by ascending k. The quadratic eigenproblem (A10 + lambda A00 +
    lambda^2 A01) u = 0, A = H - e S, linearised on (u, lambda u) and shifted by a sigma off the
    unit circle (so that a singular coupling's infinite factors become zeros), solved by
    mpmath's eig; the factors on the unit circle (to 1e-20) are the modes: k = arg(lambda) /
    2 pi in (-1/2, 1/2], velocity dE/dtheta = u^H (dH/dtheta - e dS/dtheta) u / u^H S(k) u
    (energy per radian) and u normalised in S(k) (a complex (n, m) array)."""
    mp = pytest.importorskip("mpmath")
    n = lead.size
    with mp.workdps(dps):
        energy = mp.mpf(e)
        h00, s00 = mp.matrix(lead.h00.tolist()), mp.matrix(lead.s00.tolist())
        h01, s01 = mp.matrix(lead.h01.tolist()), mp.matrix(lead.s01.tolist())
        a00, a01 = h00 - energy * s00, h01 - energy * s01
        a10 = a01.H
        a, b = mp.zeros(2 * n, 2 * n), mp.zeros(2 * n, 2 * n)
        for i in range(n):
            a[i, n + i] = b[i, i] = 1
            for j in range(n):
                a[n + i, j], a[n + i, n + j], b[n + i, n + j] = -a10[i, j], -a00[i, j], a01[i, j]
        sigma = mp.mpc("0.31", "0.77")
        mu, vectors = mp.eig(mp.inverse(a - sigma * b) * b)
        modes = []
        for c in range(2 * n):
            if abs(mu[c]) < mp.mpf(10) ** (-25):
                continue
            lam = sigma + 1 / mu[c]
            if abs(abs(lam) - 1) > mp.mpf(10) ** (-20):
                continue
            p = lam / abs(lam)
            u = mp.matrix([vectors[r, c] for r in range(n)])
            sk = s00 + p * s01 + mp.conj(p) * s01.H
            u /= mp.sqrt(mp.re((u.H * sk * u)[0, 0]))
            v = mp.re((u.H * (1j * (p * a01 - mp.conj(p) * a10)) * u)[0, 0])
            k = mp.arg(p) / (2 * mp.pi)
            modes.append((float(k if k > -0.5 else k + 1), float(v), np.array([complex(x) for x in u])))
    modes.sort(key=lambda m: m[0])
    return (np.array([m[0] for m in modes]), np.array([m[1] for m in modes]),
            np.array([m[2] for m in modes]).T.reshape(n, len(modes)))
