"""Known answers and reference routes that share nothing with the package's solvers:
closed-form self-energies and transmissions, the self-energy from a lead's modes, dense
Green's functions and Caroli transmissions, the same device in kwant and in ASE, and
the closed-form overlap of the toy basis."""
import numpy as np


def chain_self_energy(z, eps=0.0, t=-1.0, s=0.0):
    """Retarded self-energy of a semi-infinite chain on the site next to it.

    Orthogonal (s = 0): Sigma = (z-eps)/2 - i sqrt(t^2 - ((z-eps)/2)^2), on the branch
    with Im Sigma <= 0 in the band and |Sigma| < |t| (the decaying root) outside it.
    With overlap s the hopping is tau = t - z s and Sigma = (z-eps)/2 - i sqrt(tau^2 -
    ((z-eps)/2)^2), again the root of |Sigma| < |tau| (|Sigma| = |tau| only on the real
    axis in the band, where Im Sigma <= 0 picks it).
    """
    z = np.asarray(z, complex)
    w = z - eps
    tau = t - z * s
    q = np.sqrt(tau * tau - (w / 2) ** 2 + 0j)
    a, b = w / 2 - 1j * q, w / 2 + 1j * q
    # Sigma = tau * lambda with |lambda| < 1 for the decaying solution.
    pick_a = np.abs(a) < np.abs(b)
    tie = np.isclose(np.abs(a), np.abs(b), rtol=1e-12, atol=0)
    pick_a = np.where(tie, a.imag <= b.imag, pick_a)
    return np.where(pick_a, a, b)[()]


def mode_self_energy(lead, z):
    """The lead's self-energy from its modes, independently of the decimation:
    Sigma = M01 (M00 + M01 F)^-1 M10, M = zS - H with the outward couplings M01, M10 and
    F the map psi_j -> psi_j+1 on the modes that decay outward, the solutions of
    (M10 + lambda M00 + lambda^2 M01) phi = 0 with |lambda| < 1. The decaying subspace
    comes from the transfer matrix's Schur form ordered by SciPy (its eigenvectors can be
    too ill-conditioned: 1e-5 off on a triangular strip); for a singular M01 (a coupling
    that joins part of the orbitals, as a zigzag ribbon's) from the ordered QZ form of
    the pencil [[0, I], [-M10, -M00]] - lambda [[I, 0], [0, M01]], in which the modes
    that M01 does not reach sit at infinity."""
    import scipy.linalg as sla

    n = lead.size
    m00 = z * lead.s00 - lead.h00
    m01 = z * lead.s01 - lead.h01
    m10 = z * np.conj(lead.s01).T - np.conj(lead.h01).T
    if np.linalg.matrix_rank(m01) == n:
        a = np.zeros((2 * n, 2 * n), complex)
        a[:n, n:] = np.eye(n)
        a[n:, :n] = -np.linalg.solve(m01, m10)
        a[n:, n:] = -np.linalg.solve(m01, m00)
        _, vec, inside = sla.schur(a, output="complex", sort="iuc", overwrite_a=True, check_finite=False)
    else:
        a = np.zeros((2 * n, 2 * n), complex)
        b = np.zeros((2 * n, 2 * n), complex)
        a[:n, n:] = b[:n, :n] = np.eye(n)
        a[n:, :n], a[n:, n:], b[n:, n:] = -m10, -m00, m01
        aa, bb, alpha, beta, _, vec = sla.ordqz(a, b, sort="iuc", output="complex", check_finite=False)
        inside = int(np.sum(np.abs(alpha) < np.abs(beta)))
    if inside != n:
        raise RuntimeError(f"{inside} modes decay at z = {z}, not {n}")
    # psi_j+1 = F psi_j on the span of [U1; U2]: F = U2 U1^-1
    f = np.linalg.solve(vec[:n, :n].T, vec[n:, :n].T).T
    return m01 @ np.linalg.solve(m00 + m01 @ f, m10)


def chain_transmission(e, eps=0.0, t=-1.0):
    """1 inside the band |E - eps| < 2|t|, 0 outside."""
    return np.where(np.abs(np.real(e) - eps) < 2 * abs(t), 1.0, 0.0)[()]


def impurity_transmission(e, eps=0.0, t=-1.0, delta=0.5):
    """T of a chain with one site shifted by delta: (4t^2 - w^2) / (4t^2 - w^2 + delta^2)."""
    w = np.real(e) - eps
    inside = 4 * t * t - w * w
    return np.where(inside > 0, inside / (inside + delta * delta), 0.0)[()]


def open_channels(e, eps=(0.0,), t=(-1.0,)):
    """Number of decoupled chains whose band |E - eps_c| < 2|t_c| holds E."""
    e = np.real(e)
    return sum(np.where(np.abs(e - ec) < 2 * abs(tc), 1.0, 0.0) for ec, tc in zip(eps, t))[()]


def breit_wigner(e, level=0.0, gamma_left=0.1, gamma_right=0.1):
    """T of one level between wide-band leads: gL gR / ((E - level)^2 + ((gL + gR)/2)^2)."""
    e = np.real(e)
    return gamma_left * gamma_right / ((e - level) ** 2 + 0.25 * (gamma_left + gamma_right) ** 2)


def wide_band_self_energy(gamma, size=1):
    """Energy-independent self-energy -i gamma/2 on a lead layer of `size` orbitals."""
    return -0.5j * gamma * np.eye(size)


def dense_green(device, z, sigmas):
    """G = (zS - H - Sigma)^-1 of the whole device from a dense inverse, ``sigmas[i]``
    on lead i's outermost device layer: the reference route."""
    a = np.asarray(z * device.s - device.h, complex)  # (a real device at a real energy too)
    for i, sigma in enumerate(sigmas):
        outer = device.layer_index(i, device.n_layers)
        a[np.ix_(outer, outer)] -= sigma
    return np.linalg.inv(a)


def calculator_sigmas(tp, z, s=0, k=0):
    """The model calculator's lead self-energy matrices at z for spin s and k-point k."""
    out = []
    for se in tp.selfenergies:
        se.s, se.pk = s, k
        out.append(se(z).mat)
    return out


def caroli_transmission(device, e, sigmas, pair=(0, 1)):
    """Re Tr[Gamma_i G Gamma_j G^H] from a dense inverse: the reference route.

    ``sigmas[i]`` is the self-energy matrix on lead i's outermost device layer."""
    g = dense_green(device, e, sigmas)
    gammas = [1j * (sigma - sigma.conj().T) for sigma in sigmas]
    a, b = pair
    oa, ob = device.layer_index(a, device.n_layers), device.layer_index(b, device.n_layers)
    gab = g[np.ix_(oa, ob)]
    return np.real(np.trace(gammas[a] @ gab @ gammas[b] @ gab.conj().T))


def kwant_device(kwant, device):
    """An orthogonal `device` (any record with a dense ``h``, ``ll_index`` and ``leads``) in
    kwant: its whole matrix as one site, each lead's first cell beside its outermost layer
    (each lead on a lattice of its own)."""
    n = device.h.shape[0]
    mol = kwant.lattice.chain(norbs=n, name="m")
    syst = kwant.Builder()
    syst[mol(0)] = device.h
    for i, lead in enumerate(device.leads):
        step = -1 if i == 0 else 1
        lat = kwant.lattice.chain(norbs=lead.size, name=f"lead{i}")
        syst[lat(step)] = lead.h00
        couple = np.zeros((n, lead.size), np.result_type(device.h, lead.h01))
        couple[device.ll_index[i][-1]] = lead.h01
        syst[mol(0), lat(step)] = couple
        half = kwant.Builder(kwant.TranslationalSymmetry((step,)))
        half[lat(step)] = lead.h00
        half[lat(2 * step), lat(step)] = lead.h01.conj().T
        syst.attach_lead(half)
    return syst.finalized()


def ase_transport_calculator(device, energies, eta, **kw):
    """ASE's TransportCalculator on a two-lead `device`: its scattering region is the
    whole device (lead 0's outermost layer first, lead 1's last), its leads the two
    principal-layer pairs, every broadening `eta`. ASE's lead coupling runs from a
    layer to the next one inward, the adjoint of ``h01``."""
    from ase.transport.calculators import TransportCalculator

    blocks = []
    for i, lead in enumerate(device.leads[:2]):
        inward_h, inward_s = lead.h01.conj().T, lead.s01.conj().T
        if i == 0:
            h = np.block([[lead.h00, inward_h], [lead.h01, lead.h00]])
            s = np.block([[lead.s00, inward_s], [lead.s01, lead.s00]])
        else:
            h = np.block([[lead.h00, lead.h01], [inward_h, lead.h00]])
            s = np.block([[lead.s00, lead.s01], [inward_s, lead.s00]])
        blocks.append((h, s))
    (h1, s1), (h2, s2) = blocks
    return TransportCalculator(h=device.h, s=device.s, h1=h1, s1=s1, h2=h2, s2=s2, energies=energies, eta=eta,
                               eta1=eta, eta2=eta, logfile=None, **kw)


# ----------------------------------------------------------------------------- toy basis

def gaussian_overlap(A, B, wa, wb, pa=-1, pb=-1):
    """Closed-form overlap (infinite space) of two normalised Gaussians of the toy basis
    of `kovra.dft.lcao`, centred at A and B (Bohr) with widths wa and wb: an s function
    (p = -1) or a p function along axis p."""
    A, B = np.asarray(A, float), np.asarray(B, float)
    a, b = 1 / wa ** 2, 1 / wb ** 2
    p = a + b
    P = (a * A + b * B) / p
    total = 1.0
    for c in range(3):
        base = np.sqrt(np.pi / p) * np.exp(-a * b / p * (A[c] - B[c]) ** 2)
        if pa == c and pb == c:
            base *= (P[c] - A[c]) * (P[c] - B[c]) + 1 / (2 * p)
        elif pa == c:
            base *= P[c] - A[c]
        elif pb == c:
            base *= P[c] - B[c]
        total *= base

    def norm(w, l):
        return (2 / (np.pi * w ** 2)) ** 0.75 * (2 / w if l else 1.0)

    return total * norm(wa, pa >= 0) * norm(wb, pb >= 0)
