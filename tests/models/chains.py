"""Leads and small devices of a few orbitals: chains (uniform, with an impurity, with
overlap), ladders, several channels side by side, a molecule between three leads and a
wire with a defect. Most have a closed form among their ``answers``."""
import numpy as np

from .answers import chain_transmission, impurity_transmission, open_channels
from .from_examples import Lead, build_device, chain_lead, molecule_device, random_lead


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


def ladder_with_a_bound_state(rung, shift=0.0, t_perp=-0.5, rungs=3, n_layers=1):
    """`rungs` rungs of a ladder (legs -1, rungs t_perp) between two such leads, the middle
    rung `rung` with both its sites at `shift`. Its antibonding channel (on-site -t_perp)
    sees shift - rung there, its bonding one (on-site t_perp) shift + rung; symmetric in
    the legs, so the two never mix. For V = shift - rung + t_perp < 0 the antibonding
    channel binds a state at -t_perp - sqrt(V^2 + 4), below its band (rung 0.5: at
    0.5 - sqrt(5), inside the bonding channel's band t_perp +- 2)."""
    lead = ladder_lead(0.0, -1.0, t_perp)
    h = np.kron(np.eye(rungs), lead.h00) + np.kron(np.eye(rungs, k=1) + np.eye(rungs, k=-1), lead.h01)
    m = 2 * (rungs // 2)
    h[m, m + 1] = h[m + 1, m] = rung
    h[m, m] = h[m + 1, m + 1] = shift
    left, right = np.zeros((2 * rungs, 2)), np.zeros((2 * rungs, 2))
    left[:2], right[-2:] = lead.h01.T, lead.h01
    return build_device("ladder with a bound state", h, None, [lead, lead], [left, right],
                        n_layers=n_layers)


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


ALL_DEVICES = {
    "uniform_chain": uniform_chain,
    "impurity_chain": impurity_chain,
    "nonorthogonal_chain": nonorthogonal_chain,
    "molecule_device": molecule_device,
    "multichannel_device": multichannel_device,
    "three_lead_device": three_lead_device,
}
