"""Tight-binding model systems for tests and benchmarks, with known answers.

Every model is plain numpy data. `Lead`, `Device` and `build_device` (the layout of a
device and its leads, see their docstrings), and the models the examples run
(`chain_lead`, `ribbon_lead`, `random_lead`, `molecule_device`, `ribbon_junction`,
`trimer_junction`, `wire_device`, `photodiode`, `line_positions`, `tb_model`,
`light_on_central_region`), live in examples/models.py, so that the examples need
nothing from the test suite; they are imported here and used as this module's own.

Photocurrent models (`photodiode`, `mirror_dimer`, `triangle`, with `uniform_chain`) carry
orbital ``positions`` for the momentum matrices; `tb_model` serves any device to the
model calculator with them.

Known answers: `chain_self_energy` (any energy, orthogonal or with overlap),
`chain_transmission`, `impurity_transmission`, `open_channels`, `breit_wigner`.
"""
import importlib.util
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np


def _load_example_models():
    """Load examples/models.py as the module ``example_models`` (the examples import it
    as ``models``, which is this module's name)."""
    name = "example_models"
    if name not in sys.modules:
        path = Path(__file__).resolve().parent.parent / "examples" / "models.py"
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module  # before it runs: its dataclasses look their module up
        spec.loader.exec_module(module)


_load_example_models()
from example_models import (Device, Lead, build_device, chain_lead, light_on_central_region,  # noqa: E402
                            line_positions, molecule_device, photodiode, random_lead, ribbon_junction,
                            ribbon_lead, tb_model, trimer_junction, wire_device)


# ----------------------------------------------------------------------------- leads

def multichannel_lead(eps=(0.0, 0.5), t=(-1.0, -0.7), fermi=0.0):
    """Decoupled chains side by side: one channel per chain (band eps_c +- 2|t_c|)."""
    return Lead(np.diag(np.asarray(eps, float)), np.eye(len(eps)), np.diag(np.asarray(t, float)),
                np.zeros((len(eps), len(eps))), fermi)


def ladder_lead(eps=0.0, t=-1.0, t_perp=-0.4, fermi=0.0):
    """Two chains joined by rungs t_perp: bands eps -+ t_perp + 2t cos k, both open for
    |E - eps| < 2|t| - |t_perp|, one for 2|t| - |t_perp| < |E - eps| < 2|t| + |t_perp|."""
    return Lead(np.array([[eps, t_perp], [t_perp, eps]]), np.eye(2), t * np.eye(2), np.zeros((2, 2)), fermi)


def layered_chain_lead(sites=3, eps=0.0, t=-1.0):
    """A chain stored with `sites` sites per principal layer: the last site of a layer
    couples to the first of the next (a coupling of rank one), the band is still
    eps +- 2|t| with one channel, folded `sites` times."""
    h00 = eps * np.eye(sites) + t * (np.eye(sites, k=1) + np.eye(sites, k=-1))
    h01 = np.zeros((sites, sites))
    h01[-1, 0] = t
    return Lead(h00, np.eye(sites), h01, np.zeros((sites, sites)))


def atom_chain_lead(symbol="Na", sites=4, spacing=3.6):
    """A straight chain of one species, `sites` atoms `spacing` Angstrom apart per
    principal layer, one s orbital each, with the two-centre parameters of
    `kovra.transport.tbmodel` (as `TBModel.from_atoms` builds a lead), its Fermi level
    that of one valence electron per atom. The defaults are the lead of the sample run's
    sodium chain (orthogonal); ("Au", 3, 2.5) is a non-orthogonal one."""
    from kovra.transport.tbmodel import PARAMETERS, lead_fermi_level, two_centre

    r = np.c_[np.zeros(sites), np.zeros(sites), spacing * np.arange(sites)]
    symbols = [symbol] * sites
    length = spacing * sites
    h00, s00 = two_centre(r, r, symbols, symbols, PARAMETERS, length)
    h01, s01 = two_centre(r, r + [0.0, 0.0, length], symbols, symbols, PARAMETERS, length)
    fermi = lead_fermi_level(h00, s00, h01, s01, sites * PARAMETERS[symbol]["valence"])
    return Lead(h00, s00, h01, s01, fermi)


def rank_deficient_lead(n=4, rank=2, seed=5):
    """A lead whose dense coupling has rank `rank` < n (no zero row or column to drop):
    H01 = -U diag(1 ... 0.6) V^T with random orthonormal U, V (n x rank)."""
    rng = np.random.default_rng(seed)
    u, _ = np.linalg.qr(rng.standard_normal((n, rank)))
    v, _ = np.linalg.qr(rng.standard_normal((n, rank)))
    a = 0.3 * rng.standard_normal((n, n))
    return Lead(a + a.T, np.eye(n), -u @ np.diag(np.linspace(1.0, 0.6, rank)) @ v.T, np.zeros((n, n)))


def plane_lead(planes=4, width=5, orbitals=2, seed=7, fermi=0.0):
    """A wire whose principal layer holds several atomic planes: only the facing planes
    of neighbouring layers couple, so most rows and columns of h01, s01 are zero.
    Block size planes x width x orbitals, non-orthogonal."""
    rng = np.random.default_rng(seed)
    m = width * orbitals

    def herm(scale):
        a = scale * rng.standard_normal((m, m))
        return a + a.T

    onsite, hop = herm(0.3), 0.5 * rng.standard_normal((m, m)) / np.sqrt(m)
    s_on, s_hop = np.eye(m) + herm(0.02 / np.sqrt(m)), 0.05 * rng.standard_normal((m, m)) / np.sqrt(m)
    n = planes * m
    h00, s00 = np.zeros((n, n)), np.zeros((n, n))
    h01, s01 = np.zeros((n, n)), np.zeros((n, n))
    for p in range(planes):
        sl = slice(p * m, (p + 1) * m)
        h00[sl, sl], s00[sl, sl] = onsite, s_on
        if p + 1 < planes:
            nx = slice((p + 1) * m, (p + 2) * m)
            h00[sl, nx], h00[nx, sl] = hop, hop.T
            s00[sl, nx], s00[nx, sl] = s_hop, s_hop.T
    # Last plane of a layer to the first plane of the next one outward.
    h01[(planes - 1) * m:, :m] = hop
    s01[(planes - 1) * m:, :m] = s_hop
    return Lead(h00, s00, h01, s01, fermi)


# ----------------------------------------------------------------------------- devices

def uniform_chain(eps=0.0, t=-1.0, n_central=2, n_layers=1):
    """A perfect chain: T(E) = 1 for |E - eps| < 2|t|, 0 outside."""
    lead = chain_lead(eps, t)
    h_c = eps * np.eye(n_central) + t * (np.eye(n_central, k=1) + np.eye(n_central, k=-1))
    left = np.zeros((n_central, 1))
    left[0, 0] = t
    right = np.zeros((n_central, 1))
    right[-1, 0] = t
    return build_device("uniform chain", h_c, None, [lead, lead], [left, right], n_layers=n_layers,
                        answers={"transmission": lambda e: chain_transmission(e, eps, t)})


def impurity_chain(eps=0.0, t=-1.0, delta=0.5, n_layers=1):
    """A chain whose one central site is shifted by delta."""
    lead = chain_lead(eps, t)
    h_c = np.array([[eps + delta]])
    return build_device("chain with an impurity", h_c, None, [lead, lead], [np.array([[t]]), np.array([[t]])],
                        n_layers=n_layers,
                        answers={"transmission": lambda e: impurity_transmission(e, eps, t, delta)})


def nonorthogonal_chain(eps=0.0, t=-1.0, s=0.2, n_central=2, n_layers=1):
    """A chain with nearest-neighbour overlap s (|s| < 1/2): E(k) = (eps + 2t cos k) /
    (1 + 2s cos k); one channel, T = 1 inside that band."""
    lead = chain_lead(eps, t, s)
    off = np.eye(n_central, k=1) + np.eye(n_central, k=-1)
    h_c = eps * np.eye(n_central) + t * off
    s_c = np.eye(n_central) + s * off
    ends = []
    for site in (0, n_central - 1):
        c = np.zeros((n_central, 1))
        c[site, 0] = 1.0
        ends.append(c)
    lo, hi = sorted(((eps + 2 * t) / (1 + 2 * s), (eps - 2 * t) / (1 - 2 * s)))
    return build_device("non-orthogonal chain", h_c, s_c, [lead, lead], [t * ends[0], t * ends[1]],
                        [s * ends[0], s * ends[1]], n_layers=n_layers,
                        answers={"transmission": lambda e: np.where((lo < np.real(e)) & (np.real(e) < hi), 1.0, 0.0),
                                 "band": (lo, hi)})


def three_lead_device(n_layers=2, seed=5):
    """A three-orbital molecule between three leads: two chains (one shifted) and a
    two-orbital random lead. No closed form."""
    leads = [chain_lead(0.0, -1.0), random_lead(2, seed=3, overlap=False), chain_lead(0.2, -0.8)]
    rng = np.random.default_rng(seed)
    a = 0.3 * rng.standard_normal((3, 3))
    couple = [0.5 * rng.standard_normal((3, lead.size)) for lead in leads]
    return build_device("three leads", a + a.T, None, leads, couple, n_layers=n_layers)


def ladder_device(eps=0.0, t=-1.0, t_perp=-0.4, delta=0.6, n_layers=1):
    """Two rungs of a ladder between two ladder leads, one site of the first rung
    shifted by delta: both channels scatter and mix. No closed form."""
    lead = ladder_lead(eps, t, t_perp)
    h_c = np.kron(np.eye(2), lead.h00) + np.kron(np.eye(2, k=1) + np.eye(2, k=-1), lead.h01)
    h_c[0, 0] += delta
    left = np.zeros((4, 2))
    left[:2] = lead.h01.T
    right = np.zeros((4, 2))
    right[2:] = lead.h01
    return build_device("ladder", h_c, None, [lead, lead], [left, right], n_layers=n_layers)


def three_chain_device(n_layers=1, seed=5):
    """Three different chains meeting at a two-orbital molecule: one channel per lead,
    different velocities, every lead mode propagating for |E| < 1.5."""
    leads = [chain_lead(0.0, -1.0), chain_lead(0.1, -0.9), chain_lead(-0.1, -1.1)]
    rng = np.random.default_rng(seed)
    a = 0.4 * rng.standard_normal((2, 2))
    couple = [np.array([[-0.8], [0.3]]), np.array([[0.2], [-0.7]]), np.array([[-0.5], [-0.5]])]
    return build_device("three chains", a + a.T, None, leads, couple, n_layers=n_layers)


def large_molecule_device(n_mol, n_lead, n_layers, seed=3):
    """A random non-orthogonal molecule of n_mol orbitals between two random leads of
    n_lead orbitals per principal layer, matrix elements scaled by 1/sqrt(n) so the
    spectrum stays O(1) eV wide at any size (the benchmarks' devices)."""
    rng = np.random.default_rng(seed)
    left = random_lead(n_lead, seed=seed + 1)
    right = random_lead(n_lead, seed=seed + 2)
    a = rng.standard_normal((n_mol, n_mol)) / np.sqrt(n_mol)
    b = 0.03 * rng.standard_normal((n_mol, n_mol)) / np.sqrt(n_mol)
    couple_h = [0.4 * rng.standard_normal((n_mol, n_lead)) / np.sqrt(n_mol) for _ in range(2)]
    couple_s = [0.02 * rng.standard_normal((n_mol, n_lead)) / np.sqrt(n_mol) for _ in range(2)]
    return build_device(f"{n_mol} + 2 x {n_layers} x {n_lead}", a + a.T, np.eye(n_mol) + b + b.T, [left, right],
                        couple_h, couple_s, n_layers=n_layers)


def multichannel_device(eps=(0.0, 0.5), t=(-1.0, -0.7), n_layers=1):
    """Two decoupled perfect chains: T(E) = the number of open channels."""
    lead = multichannel_lead(eps, t)
    h_c = lead.h00.copy()
    return build_device("two channels", h_c, None, [lead, lead], [lead.h01, lead.h01.T], n_layers=n_layers,
                        answers={"transmission": lambda e: open_channels(e, eps, t)})


# ----------------------------------------------------------------------------- photocurrent models


def mirror_dimer(eps=0.0, t_ab=-0.3, coupling=0.1, t=-1.0, n_layers=1, shift=0.0, third_lead=False):
    """A left-right mirror-symmetric molecule: two equal sites (levels eps +- t_ab),
    each coupled to its own lead; `shift` moves the first site's level, breaking the
    symmetry. With `third_lead` a third chain lead is attached to nothing (a pair
    current with it is half a single lead's current)."""
    lead = chain_lead(0.0, t)
    h_c = np.array([[eps + shift, t_ab], [t_ab, eps]])
    couple = [np.array([[coupling], [0.0]]), np.array([[0.0], [coupling]])] + [np.zeros((2, 1))] * third_lead
    d = build_device("mirror-symmetric dimer", h_c, None, [lead] * (2 + third_lead), couple, n_layers=n_layers)
    d.positions = line_positions(d)
    return d


def triangle(eps=(-0.3, 0.05, 0.3), t_loop=-0.2, flux=np.pi / 5, coupling=0.15, t=-1.0, third_lead=False):
    """Three sites on a triangle in the x-z plane between two chain leads along z: site 0
    coupled to lead 0, site 2 to lead 1, site 1 the apex off the axis. The hoppings
    around the loop 0 -> 1 -> 2 -> 0 carry the phase flux/3 each (a magnetic flux:
    time reversal is broken). With `third_lead` a third chain lead is attached to
    nothing: a pair current with it is half a single lead's current."""
    lead = chain_lead(0.0, t)
    hop = t_loop * np.exp(1j * flux / 3)
    h_c = np.diag(np.asarray(eps, complex))
    for a, b in ((0, 1), (1, 2), (2, 0)):
        h_c[a, b] += hop
        h_c[b, a] += np.conj(hop)
    leads = [lead, lead] + ([lead] if third_lead else [])
    couple = [np.array([[coupling], [0], [0]], complex), np.array([[0], [0], [coupling]], complex)]
    if third_lead:
        couple.append(np.zeros((3, 1), complex))
    d = build_device("triangle with a flux", h_c, None, leads, couple)
    pos = np.zeros((len(d.h), 3))
    (l0,), (l1,) = d.ll_index[0][1], d.ll_index[1][1]
    site = d.central_index
    pos[l0] = (0, 0, 0.0)
    pos[site[0]] = (0, 0, 1.0)
    pos[site[1]] = (np.sqrt(0.75), 0, 1.5)
    pos[site[2]] = (0, 0, 2.0)
    pos[l1] = (0, 0, 3.0)
    if third_lead:
        pos[d.ll_index[2][1]] = (5.0, 0, 1.5)
    d.positions = pos
    return d


def ab_ring(sites=12, flux=0.1, coupling=0.25, t=-1.0):
    """A one-dimensional Aharonov-Bohm ring: `sites` sites on a loop with hopping t, the flux
    through it (in flux quanta) the phase of one bond, between two chains attached by
    `coupling` to opposite sites. Its levels 2t cos(2 pi (m + flux) / sites) (+-0.1047 eV
    by default) become resonances far narrower than the plot path's default spacing."""
    h = np.zeros((sites, sites), complex)
    for a in range(sites):
        b = (a + 1) % sites
        hop = t * (np.exp(2j * np.pi * flux) if b == 0 else 1.0)
        h[a, b] += hop
        h[b, a] += np.conj(hop)
    couple = [np.zeros((sites, 1)), np.zeros((sites, 1))]
    couple[0][0, 0] = couple[1][sites // 2, 0] = coupling
    lead = chain_lead(0.0, t)
    return build_device("Aharonov-Bohm ring", h, None, [lead, lead], couple)


def transport(device, **kw):
    """The model calculator of a `Device` (or a `TBModel`), without a log unless ``txt``
    is given."""
    from kovra.transport.calculator import Transport
    from kovra.transport.tbmodel import TBModel

    kw.setdefault("txt", None)
    return Transport(device if isinstance(device, TBModel) else TBModel.from_device(device), **kw)


def calculator_attributes(tp):
    """Every attribute of the model calculator `tp`, those it makes when first read
    included (made now): the calculator as a plain dictionary, for stand-ins built
    from it with some attributes left out."""
    from kovra.transport import calculator

    out = dict(vars(tp))
    for name, attr in vars(calculator.Transport).items():
        if isinstance(attr, calculator._OnDemand) and hasattr(tp, name):
            out[name] = getattr(tp, name)
    return out


def analysis(device, restart=False, **kw):
    """`transport(device, **kw)` and its analysis object (which makes analysis_data/ in
    the working directory)."""
    from kovra.transport.inspector import Transport_Inspector

    tp = transport(device, **kw)
    return tp, Transport_Inspector(tp, restart)


def spin_k_devices(nspins=2, npk=2):
    """A two-orbital molecule between chains whose on-site levels are split by spin and
    whose couplings to the leads depend on the k-point: one `Device` per (spin, k-point)
    in a dict, every pair transmitting differently."""
    devices = {}
    for s in range(nspins):
        split = 0.25 * (2 * s - 1) if nspins == 2 else 0.0
        for k in range(npk):
            c = -0.6 + 0.25 * k / max(npk - 1, 1)
            h = np.array([[-0.3 + split, -0.4], [-0.4, 0.5 + split]])
            couple = [np.array([[c], [0.3 * c]]), np.array([[0.5 * c], [c]])]
            devices[s, k] = build_device(f"spin {s}, k-point {k}", h, None, [chain_lead(), chain_lead()], couple)
    return devices


def spin_k_model(nspins=2, npk=2):
    """The `TBModel` of `spin_k_devices` (leads the same at every spin and k-point)."""
    from kovra.transport.tbmodel import TBModel

    devices = spin_k_devices(nspins, npk)
    d0 = devices[0, 0]
    h = np.array([[devices[s, k].h for k in range(npk)] for s in range(nspins)])
    return TBModel(h, d0.s, d0.ll_index, d0.leads)


# ----------------------------------------------------------------------------- known answers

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
    a = z * device.s - device.h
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


# ----------------------------------------------------------------------------- protocol doubles

class Dense:
    """A stored dense block answering ``recover()`` with a fresh copy."""

    def __init__(self, mat):
        self.mat = np.array(mat)

    def recover(self):
        return self.mat.copy()


class Slots:
    """``S[k]``, ``H[s][k]``, ``D[s][k]`` of `Dense` blocks: the reading protocol of the
    lead containers, without the containers."""

    def __init__(self, s_k, h_sk, d_sk=None):
        self.S = [Dense(m) for m in s_k]
        self.H = [[Dense(m) for m in per_k] for per_k in h_sk]
        if d_sk is not None:
            self.D = [[Dense(m) for m in per_k] for per_k in d_sk]


def lead_slots(lead, ns=1, npk=1, density=None):
    """(on-site, coupling) protocol doubles of one lead, the same blocks at every spin
    and k-point; ``density`` = (d00, d01) adds density-matrix blocks."""
    onsite = Slots([lead.s00] * npk, [[lead.h00] * npk] * ns,
                   None if density is None else [[density[0]] * npk] * ns)
    couple = Slots([lead.s01] * npk, [[lead.h01] * npk] * ns,
                   None if density is None else [[density[1]] * npk] * ns)
    return onsite, couple


ALL_DEVICES = {
    "uniform_chain": uniform_chain,
    "impurity_chain": impurity_chain,
    "nonorthogonal_chain": nonorthogonal_chain,
    "molecule_device": molecule_device,
    "multichannel_device": multichannel_device,
    "three_lead_device": three_lead_device,
}


# ----------------------------------------------------------------------------- package containers

@dataclass
class Containers:
    """A device in the package's containers: ``hsd`` (`Tp_Sparse_HSD`), per lead the
    on-site container (`Banded_Sparse_HSD`), the coupling container (`CP_Sparse_HSD`)
    and the lead self-energy (`LeadSelfEnergy` over those two)."""
    hsd: object
    lead_hsd: list
    lead_couple_hsd: list
    selfenergies: list


def device_containers(device, buffers=True):
    """Wrap `device` in the package's containers, in one call.

    H, S and a zero density matrix of one spin and one k-point go into a
    `Tp_Sparse_HSD` laid out by ``device.ll_index``; with ``buffers`` one more principal
    layer of every lead is attached to them, at basis positions after the device's.
    The lead self-energies read the lead containers. A device with sparse ``h`` and
    ``s`` gets H and S only, block by block, and a work matrix ready for
    abstract_sub_green_matrix.
    """
    from kovra.transport.layer_blocks import Banded_Sparse_HSD, CP_Sparse_HSD, Tp_Sparse_HSD
    from kovra.transport.selfenergy import LeadSelfEnergy

    import scipy.sparse as sp

    real = all(np.isrealobj(m) for m in (device.h, device.s))
    dtype = float if real else complex
    tag = "float64" if real else "complex128"
    hsd = Tp_Sparse_HSD(dtype, 1, 1, device.ll_index, ex=buffers)
    if sp.issparse(device.h):
        # Block by block: a long device is not held densely (no density matrix then).
        if buffers:
            raise ValueError("device_containers: buffer layers need a dense device")
        hsd.S[0] = layered_blocks(dtype, device.ll_index, device.s)
        hsd.H[0][0] = layered_blocks(dtype, device.ll_index, device.h)
        # the work matrix's blocks, which abstract_sub_green_matrix refills
        hsd.G.reset_from_others(hsd.S[0], hsd.H[0][0], 0, -1, init=True)
    else:
        hsd.reset(0, 0, np.asarray(device.s, dtype), "S", init=True)
        hsd.reset(0, 0, np.asarray(device.h, dtype), "H", init=True)
        hsd.reset(0, 0, np.zeros_like(device.h, dtype), "D", init=True)
    lead_hsd, lead_couple_hsd = [], []
    for lead in device.leads:
        onsite, couple = Banded_Sparse_HSD(tag, 1, 1), CP_Sparse_HSD(tag, 1, 1)
        for flag, x00, x01 in (("S", lead.s00, lead.s01), ("H", lead.h00, lead.h01),
                               ("D", np.zeros_like(lead.h00), np.zeros_like(lead.h01))):
            onsite.reset(0, 0, np.asarray(x00, dtype), flag, init=True)
            couple.reset(0, 0, np.asarray(x01, dtype), flag, init=True)
        lead_hsd.append(onsite)
        lead_couple_hsd.append(couple)
    if buffers:
        start, ex_index = len(device.h), []
        for lead in device.leads:
            ex_index.append(np.arange(start, start + lead.size))
            start += lead.size
        hsd.append_lead_as_buffer(lead_hsd, lead_couple_hsd, ex_index)
    selfenergies = [LeadSelfEnergy(a, b) for a, b in zip(lead_hsd, lead_couple_hsd)]
    return Containers(hsd, lead_hsd, lead_couple_hsd, selfenergies)


def layered_blocks(dtype, ll_index, m):
    """A `Tp_Layer_Blocks` of the layout ``ll_index`` (no buffer layers) holding the blocks
    of the SciPy sparse matrix `m`, cut block by block."""
    from kovra.transport.layer_blocks import Block_Matrix, Tp_Layer_Blocks

    m = m.tocsr()

    def block(rows, cols):
        # column-ordered, as the containers cut their blocks
        b = Block_Matrix(dtype)
        b.mat = np.asfortranarray(m[rows][:, cols].toarray(), dtype)
        return b

    out = Tp_Layer_Blocks(dtype, ll_index, ex=False)
    out.mol_h = block(ll_index[0][0], ll_index[0][0])
    for i, layers in enumerate(ll_index):
        for j in range(1, len(layers)):
            out.diag_h[i][j - 1] = block(layers[j], layers[j])
            out.upc_h[i][j - 1] = block(layers[j - 1], layers[j])
            out.dwnc_h[i][j - 1] = block(layers[j], layers[j - 1])
    return out


def defect_wire(lead, cells=3, orbital=0, shift=0.5):
    """A perfect wire of `lead` with `cells` principal layers as the central region, the
    middle one's `orbital` shifted by `shift` (an on-site defect); lead 0 is the mirror
    image of lead 1."""
    n = lead.size
    h = (np.kron(np.eye(cells), lead.h00) + np.kron(np.eye(cells, k=1), lead.h01)
         + np.kron(np.eye(cells, k=-1), lead.h01.conj().T))
    s = (np.kron(np.eye(cells), lead.s00) + np.kron(np.eye(cells, k=1), lead.s01)
         + np.kron(np.eye(cells, k=-1), lead.s01.conj().T))
    middle = (cells // 2) * n + orbital
    h[middle, middle] += shift
    left = Lead(lead.h00, lead.s00, lead.h01.conj().T, lead.s01.conj().T, lead.fermi)
    couple_h = [np.zeros((cells * n, n), h.dtype) for _ in range(2)]
    couple_s = [np.zeros((cells * n, n), s.dtype) for _ in range(2)]
    couple_h[0][:n], couple_s[0][:n] = lead.h01.conj().T, lead.s01.conj().T
    couple_h[1][-n:], couple_s[1][-n:] = lead.h01, lead.s01
    return build_device("wire with a defect", h, s, [left, lead], couple_h, couple_s)


def strip_lead(width, lattice="square", t=-1.0, flux=0.0):
    """One column of a lattice strip as a lead principal layer, one orbital per site.

    ``square``: neighbours along the column and straight across (coupling t times the
    identity); ``triangular``: also one diagonal across (a bidiagonal coupling, the
    site of row y reaching rows y and y + 1 of the next column outward). ``flux``: a
    magnetic field of that many flux quanta per square plaquette, in the Landau gauge
    along the strip: the hopping from row y of one column to row y of the next one
    outward carries the Peierls phase exp(2 pi i flux y) (square lattice only)."""
    h00 = t * (np.eye(width, k=1) + np.eye(width, k=-1))
    if lattice == "square":
        h01 = t * np.eye(width)
        if flux:
            h01 = h01 * np.exp(2j * np.pi * flux * np.arange(width))[:, None]
            h00 = h00.astype(complex)
    elif lattice == "triangular" and not flux:
        h01 = t * (np.eye(width) + np.eye(width, k=1))
    else:
        raise ValueError(f"no {lattice!r} strip with flux {flux}")
    return Lead(h00, np.eye(width), h01, np.zeros((width, width)))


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


def periodic_device(name, right, half_length, disorder=1.0, seed=17, clean_ends=0, sparse=False):
    """2 half_length + 1 principal layers of the lead `right` in a row, from left to
    right (layer x coupled to x + 1 by ``right.h01``), with on-site energies uniform in
    [-disorder/2, disorder/2] added to every orbital but those of the outermost
    ``clean_ends`` layers at each end; the middle layer is the central region, lead 0 the
    mirror image of `right` on the left. Dense or (``sparse``) CSR ``h`` and ``s``."""
    left = Lead(right.h00, right.s00, right.h01.conj().T.copy(), right.s01.conj().T.copy(), right.fermi)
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
    leads[0] = Lead(right.h00, right.s00, right.h01.conj().T.copy(), right.s01.conj().T.copy(), right.fermi)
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


def zigzag_lead(chains, t=-1.0):
    """One cell of a honeycomb ribbon with zigzag edges as a lead principal layer: 2
    ``chains`` atoms, one orbital each, nearest neighbours t. The honeycomb drawn as a
    brick wall: atom (x, y), x = 0, 1 the column within the cell and y the zigzag chain,
    bonded along its chain to x -+ 1 and across to (x, y + 1) where x + y is even (the
    cell is two columns long, so the pattern repeats); index x chains + y. The coupling
    to the next cell joins column 1 to the next cell's column 0 only: half the orbitals,
    not a multiple of the identity."""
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
    return Lead(h00, np.eye(m), h01, np.zeros((m, m)))


def zigzag_device(chains, half_length, disorder=1.0, seed=17, clean_ends=0, sparse=False):
    """A disordered zigzag ribbon of 2 ``chains`` atoms per cell (`zigzag_lead`), 2
    half_length + 1 cells between two clean semi-infinite ribbons (see `periodic_device`)."""
    name = f"zigzag ribbon {2 * chains} x {2 * half_length + 1}"
    return periodic_device(name, zigzag_lead(chains), half_length, disorder, seed, clean_ends, sparse)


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



def ssh_lead(intra, inter):
    """An SSH chain as a lead: cells of two sites a, b bonded by ``intra``, b bonded to the
    next cell's a (outward) by ``inter``. Its bands are |intra - inter| <= |E| <= |intra +
    inter|; the semi-infinite chain beyond the device begins with an intra bond, and where
    that is the weak one (|intra| < |inter|) it ends in a state of its own at E = 0, inside
    the gap: the self-energy has a real pole there, Sigma = (inter^2 - intra^2) / E on b."""
    return Lead(np.array([[0.0, intra], [intra, 0.0]]), np.eye(2), np.array([[0.0, 0.0], [inter, 0.0]]),
                np.zeros((2, 2)))


def ssh_device(left, right, bonds, n_layers=2):
    """A chain of sites between two SSH leads (``left`` and ``right``: (intra, inter) of
    `ssh_lead`): ``bonds[0]`` joins the left lead's first site to central site 0, bonds[1:-1]
    the central sites in turn, ``bonds[-1]`` the last central site to the right lead's first
    site. Two equal weak bonds in a row make a domain wall (a state at E = 0, inside the
    gap)."""
    m = len(bonds) - 1
    h = np.diag(np.asarray(bonds[1:-1], float), 1)
    couple = [np.zeros((m, 2)), np.zeros((m, 2))]
    couple[0][0, 0], couple[1][-1, 0] = bonds[0], bonds[-1]
    return build_device("SSH chain", h + h.T, None, [ssh_lead(*left), ssh_lead(*right)], couple, n_layers=n_layers)


def ssh_three_terminal(ssh=(0.6, 1.0), n_layers=2):
    """Two sites between two metallic chains (one shifted) and, as the third terminal, an
    SSH lead (`ssh_lead`): at |E| below its gap it has no open channel."""
    leads = [chain_lead(0.0, -1.0), chain_lead(0.1, -0.9), ssh_lead(*ssh)]
    couple = [np.array([[-0.8], [0.3]]), np.array([[0.2], [-0.7]]), np.array([[-0.5, 0.0], [-0.5, 0.0]])]
    return build_device("SSH third terminal", np.array([[0.1, -0.3], [-0.3, -0.2]]), None, leads, couple,
                        n_layers=n_layers)


def quartic_chain_lead(t=-1.0, s=0.0):
    """A chain with next-nearest neighbours, two sites per principal layer: hopping t and
    overlap s between neighbours, t2 between next-nearest ones, chosen so that the band's
    curvature vanishes at K = 0: E(K) = (2 t cos K + 2 t2 cos 2K) / (1 + 2 s cos K) has
    E - E0 ~ K^4 at its bottom E0 = (2 t + 2 t2) / (1 + 2 s) (t2 = -t/4 for s = 0): four
    Bloch factors meet at 1 there. Returns (lead, E0)."""
    t2 = -t / (4 + 6 * s)
    lead = Lead(np.array([[0.0, t], [t, 0.0]]), np.array([[1.0, s], [s, 1.0]]), np.array([[t2, 0.0], [t, t2]]),
                np.array([[0.0, 0.0], [s, 0.0]]))
    return lead, (2 * t + 2 * t2) / (1 + 2 * s)

def power_chain_lead(p, e0=0.3, s=0.0):
    """A chain whose band is E(K) = e0 + (1 - cos K)^p / (1 + 2 s cos K): hoppings to the
    p nearest neighbours (the coefficients of (1 - cos K)^p, dyadic and so exact), overlap
    s between neighbours, p sites per principal layer. At its bottom E - e0 ~ K^(2p): 2p
    Bloch factors meet at 1 (an ordinary square-root edge for p = 1); its top 2^p / (1 -
    2 s) + e0 at K = pi is a square-root edge. Returns (lead, e0)."""
    c = np.array([1.0])
    for _ in range(p):
        c = np.convolve(c, [-0.5, 1.0, -0.5])  # (1 - cos K) = -e^-iK / 2 + 1 - e^iK / 2
    hop = c[p:]  # hop[m]: to the m-th neighbour, m = 0 .. p
    n = np.arange(p)
    lag = n[None, :] - n[:, None]
    h00 = np.where(np.abs(lag) <= p, hop[np.minimum(np.abs(lag), p)], 0.0) + e0 * np.eye(p)
    h01 = np.where((p + lag >= 0) & (p + lag <= p), hop[np.clip(p + lag, 0, p)], 0.0)
    s00 = np.eye(p) + s * (np.abs(lag) == 1)
    s01 = s * (p + lag == 1).astype(float)
    h00 = h00 + e0 * (s00 - np.eye(p))
    h01 = h01 + e0 * s01
    return Lead(h00, s00, h01, s01), e0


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


# ----------------------------------------------------------------------------- hand-made lead files

@dataclass
class HandMadeLead:
    """One electrode's lead cell for hand-made lead files: ``n_layers`` coarse layers of
    the transverse grid ``transverse`` (cell ``cell_xy``, Bohr) over ``length`` Bohr along
    z, ``nspins`` spins, and atoms with ``nao`` orbitals each."""
    n_layers: int
    length: float
    transverse: tuple = (3, 4)
    cell_xy: tuple = (2.1, 3.2)
    nspins: int = 2
    nao: tuple = (1, 4)
    fermi: float = -1.25

    @property
    def h(self):
        """Coarse spacing along z (Bohr)."""
        return self.length / self.n_layers


# Per field: an offset that keeps the fields apart (and the densities positive).
_FIELD_OFFSETS = {"vHt_g": 0.0, "vt_sg": 0.4, "nt_sg": 1.5, "rhot_g": 0.9, "vt_sG": 0.4, "nt_sG": 1.5}


def hand_made_field(name, lead_index, spin, x, y, z, lead):
    """An analytic field of a hand-made lead at points (x, y, z) (Bohr): smooth, periodic
    over the lead cell, different per field, per lead and per spin (z enters through its
    first and second harmonics, so any shift or mirror along z shows)."""
    Lx, Ly = lead.cell_xy
    phase = 2 * np.pi * z / lead.length
    return (_FIELD_OFFSETS[name] - 0.2 + 0.7 * lead_index + 0.05 * spin
            + (0.5 + 0.25 * lead_index) * np.cos(phase + 0.3 + 1.1 * lead_index)
            + (0.15 + 0.1 * spin) * np.sin(2 * phase + 0.2 * lead_index)
            + 0.1 * np.cos(2 * np.pi * x / Lx) + 0.07 * (1 + spin) * np.sin(2 * np.pi * y / Ly))


def hand_made_atomic_matrices(lead_index, lead, kind):
    """One distinct packed matrix per atom, (nspins, nao (nao + 1) / 2): kind 0 for D_asp,
    1 for dH_asp."""
    out = []
    for a, nao in enumerate(lead.nao):
        npack = nao * (nao + 1) // 2
        out.append(1000.0 * lead_index + 100.0 * a + 10.0 * np.arange(lead.nspins)[:, None] + kind
                   + 0.01 * np.arange(npack)[None, :])
    return out


class _Holder:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class HandMadeLeadCalculation:
    """What the lead-file writer (`Transport_IO.collect_lead_data`) reads of a lead's own
    calculation, for one process: its grids and the analytic fields on them."""

    def __init__(self, lead_index, lead):
        from kovra.dft.grid_descriptor import GridDescriptor
        from kovra.mpi import serial_comm

        N_c = (*lead.transverse, lead.n_layers)
        self.gd = GridDescriptor(N_c, (*lead.cell_xy, lead.length), True, serial_comm)
        self.finegd = self.gd.refine()
        ns = lead.nspins

        def field(name, gd, per_spin):
            x, y, z = np.meshgrid(*(gd.coords(c, global_array=True) for c in range(3)), indexing="ij")
            if per_spin:
                return np.array([hand_made_field(name, lead_index, s, x, y, z, lead) for s in range(ns)])
            return hand_made_field(name, lead_index, 0, x, y, z, lead)

        setups = [_Holder(nao=n) for n in lead.nao]
        part = _Holder(rank_a=np.zeros(len(lead.nao), int))
        D_asp = dict(enumerate(hand_made_atomic_matrices(lead_index, lead, 0)))
        dH_asp = dict(enumerate(hand_made_atomic_matrices(lead_index, lead, 1)))
        kd = _Holder(bzk_kc=np.zeros((1, 3)), ibzk_kc=np.zeros((1, 3)), ibzk_qc=np.zeros((1, 3)))
        self.wfs = _Holder(kd=kd, setups=_Holder(nao=sum(lead.nao)), nspins=ns)
        self.density = _Holder(nt_sG=field("nt_sG", self.gd, True), nt_sg=field("nt_sg", self.finegd, True),
                               rhot_g=field("rhot_g", self.finegd, False), D_asp=D_asp, setups=setups, nspins=ns,
                               gd=self.gd, atom_partition=part)
        self.hamiltonian = _Holder(vt_sG=field("vt_sG", self.gd, True), vt_sg=field("vt_sg", self.finegd, True),
                                   vHt_g=field("vHt_g", self.finegd, False), dH_asp=dH_asp, setups=setups,
                                   nspins=ns, gd=self.gd, atom_partition=part)
        self.fermi = lead.fermi

    def get_fermi_level(self):
        return self.fermi


# Two leads whose spacings differ from each other and from a device spacing of 0.3 Bohr:
# lead 0 has 6 layers of 0.2 Bohr (4 device layers), lead 1 4 layers of 0.45 Bohr (6).
HAND_MADE_LEADS = (HandMadeLead(6, 1.2), HandMadeLead(4, 1.8, fermi=-1.0))


def write_hand_made_lead_files(leads=HAND_MADE_LEADS):
    """Write temperary_data/Lead_0, Lead_1, ... in the working directory, one per lead, as
    the package writes lead files (`Transport_IO.save_data(option='Lead')`); test fixtures
    only, for a process that runs alone (the world of one process). Returns the leads."""
    from kovra.mpi import serial_comm
    from kovra.transport.io import Transport_IO

    tio = Transport_IO(serial_comm, serial_comm)
    for i, lead in enumerate(leads):
        tio.save_data(HandMadeLeadCalculation(i, lead), filename=f"Lead_{i}", option="Lead")
    return leads


def periodic_resample(a, h_in, h, direction):
    """Reference resampling along the last axis, independent of `interpolate_array`:
    numpy's periodic linear interpolation (period n_in h_in) at n_out = n_in h_in / h
    points of spacing h, the last one on the last input layer for "-", the first on the
    first for "+"."""
    a = np.asarray(a)
    n_in = a.shape[-1]
    L = n_in * h_in
    n_out = int(round(L / h))
    z = np.arange(n_in) * h_in
    z_out = np.arange(n_out) * h if direction == "+" else z[-1] - (n_out - 1 - np.arange(n_out)) * h
    lines = a.reshape(-1, n_in)
    out = np.array([np.interp(z_out, z, line.real, period=L) for line in lines])
    if np.iscomplexobj(a):
        out = out + 1j * np.array([np.interp(z_out, z, line.imag, period=L) for line in lines])
    return out.reshape(a.shape[:-1] + (n_out,))


# ----------------------------------------------------------------------------- stored model files

def write_lead_hs_matrices(device, directory=".", leading_axes=0, sequence=tuple):
    """Write ``lead_hs_matrix0`` and ``lead_hs_matrix1`` into `directory`: per lead of
    `device`, the four float64 arrays (S00, S01, H00, H01) in the lead's own orientation
    (couplings from one principal layer to the next one outward, as `LeadSelfEnergy`
    reads them), each with `leading_axes` extra leading axes of length 1 (spin, k-point),
    stored as a `sequence` (tuple or list), pickle protocol 2. Nothing in the package
    writes these files; the model calculator `kovra.transport.virtual` reads them."""
    import os
    import pickle

    for i, lead in enumerate(device.leads[:2]):
        arrays = [np.asarray(m, np.float64).reshape((1,) * leading_axes + np.shape(m))
                  for m in (lead.s00, lead.s01, lead.h00, lead.h01)]
        with open(os.path.join(directory, f"lead_hs_matrix{i}"), "wb") as f:
            pickle.dump(sequence(arrays), f, 2)


def matrix_sample(hsd):
    """What a transport run's recording stores as its matrix sample: a complex
    `Tp_Layer_Blocks` on ``hsd.ll_index`` (extended) holding 1 x S[0] - 1j x H[0][0]."""
    from kovra.transport.layer_blocks import Tp_Layer_Blocks

    sample = Tp_Layer_Blocks(complex, hsd.ll_index)
    sample.reset_from_others(hsd.S[0], hsd.H[0][0], 1, -1j, init=True)
    return sample


def write_model_files(device, directory=".", sample=None, **lead_file_options):
    """The three files of the model calculator in `directory`: ``matrix_sample``
    (`matrix_sample` of the device's containers with buffer layers, unless `sample` is
    given; pickle protocol 2) and the lead files of `write_lead_hs_matrices`. Returns
    the sample written."""
    import os
    import pickle

    if sample is None:
        sample = matrix_sample(device_containers(device).hsd)
    with open(os.path.join(directory, "matrix_sample"), "wb") as f:
        pickle.dump(sample, f, 2)
    write_lead_hs_matrices(device, directory, **lead_file_options)
    return sample
