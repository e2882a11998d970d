"""Tight-binding model junctions of the examples: plain numpy data, with what is known of them.

- `Lead`: the blocks of one semi-infinite lead in its own orientation, principal layers
  counted outward from the device: on-site ``h00``, ``s00`` and the couplings ``h01``,
  ``s01`` from one layer (rows) to the next one outward (columns); its Fermi level.
- `Device`: the dense Hamiltonian ``h`` and overlap ``s`` of the central region plus
  ``n_layers`` principal layers of every lead, the layout ``ll_index`` (per lead: the
  central indices, then the indices of its layers counted outward), the ``leads`` and
  the central-region blocks (``h_central``, ``s_central``, per lead the coupling
  ``h_couple[i]``, ``s_couple[i]`` from the central region to the lead's first layer).

The global basis runs from left to right: lead 0's layers (outermost first), the
central region, lead 1's layers (innermost first), further leads after that. The
device's outermost layer of lead i is a principal layer of that lead, so the lead's
self-energy (from ``leads[i]``) sits on it, and a buffer layer is one more copy.

`tb_model` turns a `Device` into the model calculator's `kovra.transport.tbmodel.TBModel`
(with the orbital ``positions`` of the photocurrent models, which the momentum matrices
need). The test suite and the benchmarks use these models too (through tests/models).
"""
from dataclasses import dataclass, field

import numpy as np


@dataclass
class Lead:
    """One semi-infinite lead, blocks oriented outward from the device."""
    h00: np.ndarray
    s00: np.ndarray
    h01: np.ndarray
    s01: np.ndarray
    fermi: float = 0.0

    @property
    def size(self):
        return self.h00.shape[0]

    def ase_blocks(self):
        """((h_ii, s_ii), (h_ij, s_ij)) as ASE's lead self-energy takes them.

        ASE's coupling h_ij has the rows of a layer and the columns of the next one
        inward, the adjoint of ``h01``.
        """
        return (self.h00, self.s00), (self.h01.conj().T, self.s01.conj().T)


@dataclass
class Device:
    """A central region with ``n_layers`` principal layers of each lead."""
    name: str
    h: np.ndarray
    s: np.ndarray
    ll_index: list
    leads: list
    h_central: np.ndarray
    s_central: np.ndarray
    h_couple: list
    s_couple: list
    n_layers: int
    answers: dict = field(default_factory=dict)
    positions: np.ndarray = None  # Angstrom, one row per basis function (None: the calculator's line)

    @property
    def central_index(self):
        return self.ll_index[0][0]

    def layer_index(self, i, j):
        """Basis indices of lead i's layer j (1 = next to the central region)."""
        return self.ll_index[i][j]


def build_device(name, h_central, s_central, leads, h_couple, s_couple=None, n_layers=1, answers=None):
    """Assemble the dense device from the central region, the leads and the couplings.

    ``h_couple[i]`` (and ``s_couple[i]``, zero when omitted) couples the central region
    (rows) to the first layer of lead i (columns).
    """
    if n_layers < 1:
        raise ValueError("a device holds at least one principal layer of every lead")
    h_central = np.asarray(h_central)
    s_central = np.eye(len(h_central)) if s_central is None else np.asarray(s_central)
    if s_couple is None:
        s_couple = [np.zeros_like(c, dtype=float) for c in h_couple]
    nc = len(h_central)
    sizes = [lead.size for lead in leads]
    # Global positions: lead 0 (outermost first), centre, the other leads (innermost first).
    layers = [[None] * (n_layers + 1) for _ in leads]
    pos = 0
    if leads:
        for j in range(n_layers, 0, -1):
            layers[0][j] = np.arange(pos, pos + sizes[0])
            pos += sizes[0]
    central = np.arange(pos, pos + nc)
    pos += nc
    for i in range(1, len(leads)):
        for j in range(1, n_layers + 1):
            layers[i][j] = np.arange(pos, pos + sizes[i])
            pos += sizes[i]
    dtype = np.result_type(h_central, s_central, *[l.h00 for l in leads], *[l.h01 for l in leads],
                           *[l.s01 for l in leads], *h_couple, *s_couple)
    h = np.zeros((pos, pos), dtype)
    s = np.zeros((pos, pos), dtype)
    h[np.ix_(central, central)] = h_central
    s[np.ix_(central, central)] = s_central
    for i, lead in enumerate(leads):
        first = layers[i][1]
        for m, c in ((h, h_couple[i]), (s, s_couple[i])):
            m[np.ix_(central, first)] = c
            m[np.ix_(first, central)] = np.conj(np.transpose(c))
        for j in range(1, n_layers + 1):
            a = layers[i][j]
            h[np.ix_(a, a)] = lead.h00
            s[np.ix_(a, a)] = lead.s00
            if j < n_layers:
                b = layers[i][j + 1]
                for m, c in ((h, lead.h01), (s, lead.s01)):
                    m[np.ix_(a, b)] = c
                    m[np.ix_(b, a)] = c.conj().T
        layers[i][0] = central
    return Device(name, h, s, layers, list(leads), h_central, s_central, list(h_couple), list(s_couple),
                  n_layers, dict(answers or {}))


# ----------------------------------------------------------------------------- leads

def chain_lead(eps=0.0, t=-1.0, s=0.0, fermi=0.0):
    """One orbital per layer: on-site eps, hopping t, nearest-neighbour overlap s."""
    return Lead(np.array([[eps]], float), np.eye(1), np.array([[t]], float), np.array([[s]], float), fermi)


def ribbon_lead(width=3, eps=0.0, t=-1.0, t_perp=-0.5, fermi=0.0):
    """A ribbon `width` orbitals wide: hopping t along it, t_perp across. Its bands
    eps + 2 t_perp cos(q pi / (width + 1)) + 2t cos k, q = 1 ... width, are all open where
    every |E - eps - 2 t_perp cos(q pi / (width + 1))| < 2|t| (no evanescent mode there)."""
    across = t_perp * (np.eye(width, k=1) + np.eye(width, k=-1))
    return Lead(eps * np.eye(width) + across, np.eye(width), t * np.eye(width), np.zeros((width, width)), fermi)


def random_lead(n, seed=7, overlap=True, complex_=False, fermi=0.0):
    """A multi-orbital lead with dense couplings: Hermitian h00, positive definite
    s00 and, with ``overlap``, nonzero s01 small enough for a positive definite chain.
    Matrix elements are O(1/sqrt(n)) so the bands stay O(1) eV wide."""
    rng = np.random.default_rng(seed)

    def rand(scale):
        m = rng.standard_normal((n, n))
        if complex_:
            m = m + 1j * rng.standard_normal((n, n))
        return scale * m

    a = rand(1 / np.sqrt(n))
    h00 = a + a.conj().T
    h01 = rand(1 / np.sqrt(n))
    if overlap:
        b = rand(0.1 / np.sqrt(n))
        s00 = np.eye(n) + b + b.conj().T
        s01 = rand(0.05 / np.sqrt(n))
    else:
        s00 = np.eye(n)
        s01 = np.zeros((n, n))
    return Lead(h00, s00, h01, s01, fermi)


# ----------------------------------------------------------------------------- devices

def molecule_device(n_mol=3, n_lead=2, n_layers=2, overlap=True, seed=11):
    """A multi-orbital molecule between two multi-orbital leads (non-orthogonal when
    ``overlap``). No closed form: compare with a peer or a dense route."""
    rng = np.random.default_rng(seed)
    left = random_lead(n_lead, seed=seed + 1, overlap=overlap)
    right = random_lead(n_lead, seed=seed + 2, overlap=overlap)
    a = 0.5 * rng.standard_normal((n_mol, n_mol))
    h_c = a + a.T
    s_c = np.eye(n_mol)
    couple_h = [0.4 * rng.standard_normal((n_mol, n_lead)) for _ in range(2)]
    couple_s = [0.04 * rng.standard_normal((n_mol, n_lead)) if overlap else np.zeros((n_mol, n_lead))
                for _ in range(2)]
    if overlap:
        b = 0.03 * rng.standard_normal((n_mol, n_mol))
        s_c = s_c + b + b.T
    return build_device("molecule between two leads", h_c, s_c, [left, right], couple_h, couple_s, n_layers=n_layers)


def ribbon_junction(width=3, n_mol=4, seed=13, n_layers=1):
    """A molecule of n_mol orbitals between two ribbon leads (`ribbon_lead`): several
    channels per lead, all propagating in a window around the leads' band centre
    (|E| < 1.29 eV for the default ribbon)."""
    lead = ribbon_lead(width)
    rng = np.random.default_rng(seed)
    a = 0.4 * rng.standard_normal((n_mol, n_mol))
    couple = [0.6 * rng.standard_normal((n_mol, width)) for _ in range(2)]
    return build_device("molecule between two ribbons", a + a.T, None, [lead, lead], couple, n_layers=n_layers)


def trimer_junction(levels=(-0.25, 0.35, 1.8), coupling=0.62, t_lead=-4.0, gap=3.0, n_layers=1):
    """A three-atom molecule weakly coupled between two wide-band chain leads: the
    textbook resonant-tunnelling junction.

    The molecule is a symmetric chain of three atoms (one orbital each) whose orbital
    energies are ``levels`` (sorted): on-site a on the end atoms, b on the middle one,
    hopping t between neighbours, so that the antisymmetric orbital (1, 0, -1)/sqrt(2)
    sits at a = levels[1] and the symmetric pair at (a + b)/2 -+ sqrt(((a - b)/2)^2 +
    2 t^2). Neighbouring orbitals have opposite parity, so their resonances add without
    a transmission zero between them. The end atoms couple to the end sites of chain
    leads of hopping ``t_lead`` (band +-2|t_lead|, 16 eV for the default: far wider than
    any bias or gate window) by ``coupling``: each end atom's broadening is about
    2 coupling^2 / |t_lead|, and an orbital's resonance is that times twice its weight
    on an end atom wide (FWHM 0.15, 0.21 and 0.05 eV for the defaults), narrow against
    the level spacings. Fermi level 0, between the first two levels by default.

    Orbital positions on the z axis: the leads' sites 1 Angstrom apart, the molecule's
    atoms 1 Angstrom apart in the middle of a tunnel gap of ``gap`` Angstrom on each
    side, so that the model calculator's linear bias ramp drops mostly across the two
    weak contacts (the symmetric molecule's levels move only in second order)."""
    lo, mid, hi = sorted(float(x) for x in levels)
    a, b = mid, lo + hi - mid
    half_split = (hi - lo) / 2
    t = -np.sqrt((half_split ** 2 - ((a - b) / 2) ** 2) / 2)
    h_c = np.array([[a, t, 0.0], [t, b, t], [0.0, t, a]])
    lead = chain_lead(0.0, t_lead)
    left = np.array([[coupling], [0.0], [0.0]])
    right = np.array([[0.0], [0.0], [coupling]])
    d = build_device("three-atom molecule between wide-band chains", h_c, None, [lead, lead], [left, right],
                     n_layers=n_layers, answers={"levels": (lo, mid, hi)})
    pos = line_positions(d)
    shift = np.zeros(len(d.h))
    shift[d.central_index] = gap - 1.0
    for j in range(1, n_layers + 1):
        shift[d.layer_index(1, j)] = 2 * (gap - 1.0)
    pos[:, 2] += shift
    d.positions = pos
    return d


def wire_device(lead, n_layers=1):
    """A perfect wire of one lead's material: a central principal layer between two
    copies of the lead (the left one mirrored). T(E) counts the lead's open channels."""
    left = Lead(lead.h00, lead.s00, lead.h01.conj().T, lead.s01.conj().T, lead.fermi)
    return build_device("perfect wire", lead.h00, lead.s00, [left, lead],
                        [lead.h01.conj().T, lead.h01], [lead.s01.conj().T, lead.s01], n_layers=n_layers)


# ----------------------------------------------------------------------------- photocurrent models

def line_positions(device, spacing=1.0):
    """Every basis function on the z axis in the order lead 0 (outermost first), the
    central region, the other leads (innermost first), `spacing` Angstrom apart."""
    order = [idx for idx in device.ll_index[0][:0:-1]] + [device.ll_index[0][0]]
    order += [idx for layers in device.ll_index[1:] for idx in layers[1:]]
    z = np.empty(len(device.h))
    z[np.concatenate(order)] = spacing * np.arange(len(device.h), dtype=float)
    return np.c_[np.zeros_like(z), np.zeros_like(z), z]


def stacked_positions(device, spacing=1.0):
    """Lead layers as planes across z, the central region along z between them: the
    orbitals of each principal layer of a lead side by side along x in one plane, the
    planes `spacing` Angstrom apart (the layer length `tb_model` gives), and the central
    region's orbitals on the z axis `spacing` apart, lead 0 towards -z. The positions a
    bias ramp needs where every central orbital couples to both leads (no layer of
    couplings lies between them)."""
    pos = np.zeros((len(device.h), 3))
    central = device.central_index
    pos[central, 2] = spacing * np.arange(len(central))
    for i, layers in enumerate(device.ll_index[:2]):
        for j, idx in enumerate(layers[1:], start=1):
            pos[idx, 0] = spacing * (np.arange(len(idx)) - (len(idx) - 1) / 2)
            pos[idx, 2] = -spacing * j if i == 0 else spacing * (len(central) - 1 + j)
    return pos


def photodiode(eps_a=-0.3, eps_b=0.3, t_ab=0.05, coupling=0.1, t=-1.0, n_layers=1, mirror=False):
    """Two sites A and B between chain leads: A (level eps_a, below the Fermi level 0)
    coupled to lead 0's layer only, B (eps_b, above it) to lead 1's only, a weak A-B
    hopping. Light bridges A and B at a photon energy near eps_b - eps_a and drives
    electrons from lead 0 to lead 1. `mirror` exchanges the two levels (the mirror image).
    Sites on the z axis 1 Angstrom apart; level width about 2 coupling^2/|t|."""
    if mirror:
        eps_a, eps_b = eps_b, eps_a
    lead = chain_lead(0.0, t)
    h_c = np.array([[eps_a, t_ab], [t_ab, eps_b]])
    left = np.array([[coupling], [0.0]])
    right = np.array([[0.0], [coupling]])
    d = build_device("photodiode" + (" (mirror image)" if mirror else ""), h_c, None, [lead, lead], [left, right],
                     n_layers=n_layers, answers={"levels": (eps_a, eps_b)})
    d.positions = line_positions(d)
    return d


# ----------------------------------------------------------------------------- the model calculator

def tb_model(device):
    """`TBModel.from_device` with the device's orbital positions (one atom per orbital)."""
    from ase import Atoms

    from kovra.transport.tbmodel import Geometry, TBModel

    if device.positions is None:
        return TBModel.from_device(device)
    n = len(device.h)
    geometry = Geometry(Atoms("H%d" % n, positions=device.positions), np.c_[np.arange(n), np.zeros(n, int)],
                        [np.c_[np.arange(lead.size), np.zeros(lead.size, int)] for lead in device.leads],
                        np.ones(n, int), [1.0] * len(device.leads))
    return TBModel.from_device(device, geometry=geometry)


def light_on_central_region(pm):
    """Zero the momentum matrices of `tp.PM` outside the central block: the light couples
    the molecule's states only (a model choice of the photocurrent tests)."""
    for name in ("Px", "Py", "Pz"):
        for blocks in getattr(pm, name):
            for lists in (blocks.diag_h, blocks.upc_h, blocks.dwnc_h):
                for chain in lists:
                    for block in chain:
                        block.mat[...] = 0
