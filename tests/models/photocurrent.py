"""Models of the light-induced currents, with orbital ``positions`` for the momentum
matrices: a mirror-symmetric dimer, a triangle threaded by a flux and an Aharonov-Bohm
ring."""
import numpy as np

from .from_examples import build_device, chain_lead, line_positions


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
