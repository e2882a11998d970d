"""kovra.transport.inspector next to the special energies of zigzag ribbons with a potential
and an overlap (`models.dressed_zigzag_lead`): a staggered potential, whose gap has an edge
of high order on each side, and a potential on one edge, which leaves a band's maximum
beside the touching point. Each energy takes the special energy nearest to it, whatever
the process was asked before.

References do not share the analysis route: the devices' Green's functions with the leads'
transfer matrices in extended precision (mpmath, `references.zigzag_reference` with
`boundary_self_energy`; the slow ones stored in tests/stored_references.py), the channels
the leads' bands have open (numpy).
"""
import numpy as np
import pytest
import scipy.linalg
from scipy.optimize import minimize_scalar

import models
from models import analysis
from references import boundary_self_energy, zigzag_reference
from test_inspector_special_energies import check_next_to, claims

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def bloch(lead, k):
    """H(k) and S(k) of `lead` at the phase k (radians per principal layer)."""
    p = np.exp(1j * k)
    return (lead.h00 + p * lead.h01 + np.conj(p) * lead.h01.conj().T,
            lead.s00 + p * lead.s01 + np.conj(p) * lead.s01.conj().T)


def open_channels(lead, energies, points=20001):
    """Channels `lead` has open at each of `energies`: its bands, det(H(k) - E S(k)) = 0
    (numpy, on a fine grid of k, as those of S^-1/2 H S^-1/2), crossing each upwards."""
    k = np.linspace(-np.pi, np.pi, points)[:, None, None]
    p = np.exp(1j * k)
    h = lead.h00 + p * lead.h01 + np.conj(p) * lead.h01.conj().T
    w, v = np.linalg.eigh(lead.s00 + p * lead.s01 + np.conj(p) * lead.s01.conj().T)
    root = (v / np.sqrt(w)[:, None, :]) @ v.conj().transpose(0, 2, 1)
    bands = np.linalg.eigvalsh(root @ h @ root)
    counts = []
    for e in energies:
        above = bands > e
        counts.append(int(np.sum(~above[:-1] & above[1:])))
    return counts


def band_maximum(lead, e, k_range):
    """The largest energy of the band nearest e over k in `k_range` (scipy), and its k."""
    def minus(k):
        bands = scipy.linalg.eigh(*bloch(lead, k), eigvals_only=True)
        return -bands[np.argmin(np.abs(bands - e))]

    grid = np.linspace(*k_range, 2001)
    k0 = grid[np.argmin([minus(k) for k in grid])]
    step = grid[1] - grid[0]
    best = minimize_scalar(minus, bounds=(k0 - step, k0 + step), method="bounded", options={"xatol": 1e-13})
    return -best.fun, best.x


def reference_of(device):
    return lambda e: zigzag_reference(device, e, dps=50, eta="1e-40", self_energy=boundary_self_energy)


@pytest.mark.parametrize("overlap", [0.0, 0.1])
def test_staggered_zigzag_wires_each_edge_of_the_gap_takes_its_own(overlap):
    # +-m on the two sublattices of 6 chains: the edge bands' extrema at k = 1/2 lie at +-m,
    # edges of the gap between them, where 12 Bloch factors meet. Their series are taken out
    # to 5e-4 eV of each, further than the 2e-4 between them, but the circle round one
    # holds the other: an energy next to -m asked after one next to +m takes -m's (T and
    # the DOS as a process that met -m first gives them), and below it one channel is open,
    # above it none (the DOS 0).
    from stored_references import STAGGERED_ZIGZAG

    m = 1e-4
    lead = models.dressed_zigzag_lead(6, stagger=m, overlap=overlap)
    device = models.periodic_device("staggered zigzag ribbon", lead, 1, disorder=0.0, seed=5, clean_ends=1)
    tp, ins = analysis(device)
    table = {e: (np.array([t]), np.array(dos)) for e, (t, dos) in STAGGERED_ZIGZAG[6, m, 0.0, overlap, 0.0].items()}
    check_next_to(ins, tp, [m + 1e-10], table.__getitem__, lambda e: 1e-2)
    energies = [-m + 1e-10, -m + 1e-8, -m - 1e-12, -m - 1e-10]
    assert open_channels(lead, energies) == [0, 0, 1, 1]
    check_next_to(ins, tp, energies, table.__getitem__, claims(-m, 0.1, 1e-2))


@pytest.mark.parametrize("overlap", [0.0, 0.1, 0.2])
def test_zigzag_wire_with_one_edge_gated_above_its_bands_maximum(overlap):
    # 0.1 eV on one edge of a 3-chain ribbon: the edge band touches E0 = 0 at k = 1/2 and has
    # a maximum E1 some 1.47e-6 eV above it at k = 0.487 (a square-root edge); above E1 no
    # channel is open and the DOS of the perfect wire is 0. There E1 is the energy's nearest
    # special energy, whether E0 was met before or not, not E0 from 1.47e-6 eV off, whose
    # modes followed down to the energy pass E1.
    lead = models.dressed_zigzag_lead(3, edge=0.1, overlap=overlap)
    e1, k1 = band_maximum(lead, 1e-6, (0.8 * np.pi, 0.999 * np.pi))
    assert 1.4e-6 < e1 < 1.5e-6 and 0.48 < k1 / (2 * np.pi) < 0.495, (e1, k1)
    device = models.periodic_device("zigzag ribbon gated on one edge", lead, 1, disorder=0.0)
    tp, ins = analysis(device)
    energies = [e1 + 1e-12, e1 + 1e-10, 1e-8, e1 + 1e-9, e1 - 1e-10]
    assert open_channels(lead, energies) == [0, 0, 2, 0, 2]
    check_next_to(ins, tp, energies, reference_of(device), lambda e: 1e-2)


# (case of `references.dressed_zigzag_table`, E0): the most each may claim closer than 1e-10
# eV to E0 and from there on (statements measured: 2e-4 and 4e-6 on the perfect ribbon,
# 9e-2 and 4e-3 on the disordered ones; the errors below 3e-10 in T, 3e-8 in the DOS).
DRESSED_NEXT_TO = {
    "staggered, 4 chains, overlap 0.1": ((4, 1e-2, 0.0, 0.1, 0.0), 1e-2, (1e-3, 1e-5)),
    "staggered, 3 chains, overlap 0.1, disordered": ((3, 1e-2, 0.0, 0.1, 1.0), -1e-2, (0.2, 1e-2)),
    "one edge gated, 3 chains, overlap 0.1, disordered": ((3, 0.0, 0.1, 0.1, 1.0), 0.0, (0.2, 1e-2)),
}


@pytest.mark.parametrize("name", list(DRESSED_NEXT_TO))
def test_dressed_zigzag_ribbons_next_to_their_special_energies(name):
    # On both sides of a staggered ribbon's gap edge (12 or 8 factors meet there, or 6) and
    # of a gated ribbon's touching point, with an overlap on every bond: T and the DOS per
    # orbital within what the warnings state, against the extended-precision reference
    # (stored), and no statement beyond what the case may claim.
    from stored_references import DRESSED_ZIGZAG

    (chains, stagger, edge, overlap, disorder), e0, (near, far) = DRESSED_NEXT_TO[name]
    lead = models.dressed_zigzag_lead(chains, stagger, edge, overlap)
    device = models.periodic_device(name, lead, 1, disorder=disorder, seed=5, clean_ends=1)
    tp, ins = analysis(device)
    table = {e: (np.array([t]), np.array(dos))
             for e, (t, dos) in DRESSED_ZIGZAG[chains, stagger, edge, overlap, disorder].items()}
    check_next_to(ins, tp, list(table), table.__getitem__, claims(e0, near, far))


CLOSED_SIDE = {
    "k^6, overlap 0.05": (lambda: models.power_chain_lead(3, 0.3, 0.05), 2, [-1e-14, -1e-12]),
    "staggered, 3 chains": (lambda: (models.dressed_zigzag_lead(3, stagger=1e-4), 1e-4), 1, [-1e-10, -1e-8]),
    "staggered, 3 chains, overlap 0.1": (lambda: (models.dressed_zigzag_lead(3, stagger=1e-4, overlap=0.1), -1e-4), 1,
                                         [1e-10, 1e-8]),
    "staggered, 5 chains, overlap 0.1": (lambda: (models.dressed_zigzag_lead(5, stagger=1e-2, overlap=0.1), -1e-2), 1,
                                         [1e-4, 1e-6]),
}


@pytest.mark.parametrize("name", list(CLOSED_SIDE))
def test_perfect_wires_on_the_closed_side_of_an_edge_of_high_order(name):
    # Beside an edge where many Bloch factors meet (a K^6 band bottom, the edges of a
    # staggered ribbon's gap), on the side where the leads have no open channel, a perfect
    # wire has no state: T and the DOS are 0. Its Green's function there is large (the
    # leads' slow evanescent modes), and -Im G would be its rounding, some eps |G|; the DOS
    # is that of G Gamma G^H, whose Gamma vanishes with the open channels (the leads'
    # Sigma Hermitian where they have none, not to rounding of its size).
    make, half_length, distances = CLOSED_SIDE[name]
    lead, e0 = make()
    device = models.periodic_device(name, lead, half_length, disorder=0.0)
    tp, ins = analysis(device)
    energies = [e0 + d for d in distances]
    assert open_channels(lead, energies) == [0] * len(energies)
    check_next_to(ins, tp, energies, lambda e: (np.zeros(1), np.zeros(len(device.h))), lambda e: 1e-2)


def test_closed_side_of_a_gated_edges_maximum_with_a_channel_open():
    # 0.3 eV on one edge of a perfect 5-chain ribbon: the gated edge's band has its maximum
    # at 0.3 eV (k = 1/2), where two channels close; above it one stays open. There G is as
    # large as the closed modes' slowness makes it (9e6 /eV 1e-14 eV above), and the
    # rounding of the open lead's Gamma in their direction, exactly zero but for it, moves
    # the DOS by |G|^2 times it: 4e-3 .. 4e-7 of its largest 1e-14 .. 1e-10 eV above, where
    # 2e-6 .. 2e-8 was stated (|G| eps, relative to G's largest). Each DOS within what it
    # states now.
    lead = models.dressed_zigzag_lead(5, edge=0.3)
    energies = [0.3 + d for d in (1e-14, 1e-10)]
    assert open_channels(lead, energies) == [1, 1]
    device = models.periodic_device("zigzag ribbon gated on one edge", lead, 1, disorder=0.0, seed=5, clean_ends=1)
    tp, ins = analysis(device)
    check_next_to(ins, tp, energies, reference_of(device), lambda e: 0.1)
