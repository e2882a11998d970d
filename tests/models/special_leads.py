"""Leads with singular points of the self-energy: SSH chains, whose end may hold a state
of its own (a real pole), chains whose band bottom goes as K^4 or K^2p (several Bloch
factors meeting at one energy), and the ordinary band edges of leads that do not fall apart
into a chain per transverse mode."""
import numpy as np

from .from_examples import Lead, build_device, chain_lead
from .lattices import armchair_lead, strip_lead, zigzag_lead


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


def band_at(lead, k, band):
    """Energy of `band` (ascending) of `lead` at the wave vector k (turns), double precision."""
    import scipy.linalg

    p = np.exp(2j * np.pi * k)
    h = lead.h00 + p * lead.h01 + np.conj(p) * lead.h01.conj().T
    s = lead.s00 + p * lead.s01 + np.conj(p) * lead.s01.conj().T
    return float(scipy.linalg.eigh(h, s, eigvals_only=True)[band])


def band_extremum(lead, band, bounds):
    """(E0, k0) of `band`'s extremum at k0 within `bounds` (turns; a minimum where the band
    curves up there), to some 1e-15 eV."""
    from scipy.optimize import minimize_scalar

    middle = 0.5 * (bounds[0] + bounds[1])
    sign = 1.0 if band_at(lead, middle, band) < 0.5 * (band_at(lead, bounds[0], band) +
                                                       band_at(lead, bounds[1], band)) else -1.0
    k0 = minimize_scalar(lambda k: sign * band_at(lead, k, band), bounds=bounds, method="bounded",
                         options={"xatol": 1e-12}).x
    return band_at(lead, k0, band), float(k0)


# Ordinary band edges (one band's quadratic extremum, where two Bloch factors meet and no
# other) of leads that do not fall apart into a chain per transverse mode: (lead, band, where
# its extremum lies: k = 0 or 1/2 by symmetry, or bounds on k inside the zone).
ORDINARY_EDGES = {
    "triangular strip 5, k = 0": (lambda: strip_lead(5, "triangular"), 2, 0.0),
    "triangular strip 6 inside the zone": (lambda: strip_lead(6, "triangular"), 4, (0.35, 0.45)),
    "triangular strip 5 with an overlap": (lambda: strip_lead(5, "triangular", overlap=0.1), 1, 0.0),
    "square strip 5 with diagonals, k = 1/2": (lambda: strip_lead(5, "diagonal"), 3, 0.5),
    "armchair ribbon of 3 lines": (lambda: armchair_lead(3), 2, 0.0),
    "zigzag ribbon of 3 chains, k = 0": (lambda: zigzag_lead(3), 1, 0.0),
}


def ordinary_edge(name):
    """(lead, E0, k0) of the case `name` of ORDINARY_EDGES."""
    make, band, where = ORDINARY_EDGES[name]
    lead = make()
    if isinstance(where, tuple):
        return (lead,) + band_extremum(lead, band, where)
    return lead, band_at(lead, where, band), where
