"""Tight-binding models of atomic structures: one s orbital per atom, couplings by a
two-centre rule (`two_centre`, `PARAMETERS`), and the checks that the leads' principal
layers given with the atoms are whole periods of a lead that couples only to its
neighbouring layers. `TBModel.from_atoms` makes the model of what `build` returns."""
import numpy as np

from kovra.transport._lead_bands import lead_fermi_level
from kovra.transport._texts import _at_most, _exact, _listing, _typed

# Two-centre parameters per species, one s orbital per atom. Fitted to nothing: they
# give each element a plausible s band, not its electronic structure.
#   onsite   on-site energy (eV)
#   hopping  amplitude of the hopping (eV, negative: bonding): its value at distance r0
#            before the cut-off's shift. The hopping at r < cutoff is
#            hopping * (exp(-(r - r0)/decay) - exp(-(cutoff - r0)/decay)), so at r0 it is
#            hopping * (1 - exp(-(cutoff - r0)/decay)): carbon's -2.7 gives -2.616 at 1.42
#   overlap  amplitude of the overlap, shifted alike
#   r0       reference distance (Angstrom)
#   decay    decay length of hopping and overlap (Angstrom)
#   cutoff   distance from which nothing couples (Angstrom); `TBModel.from_atoms` refuses a
#            principal layer so short that it would reach past the next layer
#   valence  valence electrons of the atom
PARAMETERS = {
    "H": dict(onsite=-2.0, hopping=-3.0, overlap=0.10, r0=0.75, decay=0.5, cutoff=3.0, valence=1),
    "C": dict(onsite=-1.0, hopping=-2.7, overlap=0.10, r0=1.42, decay=0.6, cutoff=3.5, valence=1),
    "Au": dict(onsite=0.0, hopping=-1.2, overlap=0.05, r0=2.88, decay=0.8, cutoff=5.0, valence=1),
    # Sodium's 3s band: r0 is the bulk metal's nearest-neighbour distance; the cut-off lies
    # below twice that, so a chain of neighbours 3.6 Angstrom apart couples only them.
    # Orthogonal: the orbital densities of states -Im diag(G S)/pi take S of the device
    # alone, so with an overlap a device's outermost orbitals would lose their overlap
    # with the lead beyond and a perfect chain would not show one DOS on every orbital.
    "Na": dict(onsite=-2.0, hopping=-1.0, overlap=0.0, r0=3.66, decay=1.0, cutoff=6.0, valence=1),
}


# The keys every species of a parameter table holds.
PARAMETER_KEYS = ("onsite", "hopping", "overlap", "r0", "decay", "cutoff", "valence")


def check_table(params, species, caller, table="params"):
    """Every species of `species` in the parameter table `params` with every key of
    `PARAMETER_KEYS`: ValueError led by `caller` naming the table, the species and what
    its entry lacks, before anything is computed with it."""
    for x in dict.fromkeys(species):
        if x not in params:
            raise ValueError(f"{caller}: no tight-binding parameters for species {x!r} in {table}")
        entry = params[x]
        missing = [k for k in PARAMETER_KEYS if k not in entry] if hasattr(entry, "keys") else list(PARAMETER_KEYS)
        if missing:
            raise ValueError(f"{caller}: the entry of species {x!r} in {table} lacks "
                             f"{', '.join(map(repr, missing))}: each species needs {', '.join(PARAMETER_KEYS)} (as "
                             f"in kovra.transport.tbmodel.PARAMETERS), got {entry!r}")


def build(atoms, pl_atoms, pl_cells, mol_atoms, params=None):
    """What `TBModel.from_atoms` makes a model of: (h, s, ll_index, leads, geometry,
    source), the leads as records of h00, s00, h01, s01 and fermi, the geometry and the
    source as the fields of `Geometry` and of the model's record of its atoms. Refuses
    (ValueError) and warns as `TBModel.from_atoms` says; warnings point at its caller."""
    table = "kovra.transport.tbmodel.PARAMETERS" if params is None else "params"
    params = PARAMETERS if params is None else params
    for name, value in (("pl_atoms", pl_atoms), ("pl_cells", pl_cells)):
        if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or len(value) != 2:
            raise ValueError(f"from_atoms: {name} must hold one entry per lead (two), got {value!r}"
                             + (": pl_cells holds each lead's principal-layer cell, e.g. [(10, 10, 5.0)] * 2"
                                if name == "pl_cells" else ""))
    groups = [np.asarray(g, dtype=np.intp).ravel() for g in (pl_atoms[0], mol_atoms, pl_atoms[1])]
    every = np.concatenate(groups)
    if len(np.unique(every)) != len(every):
        raise ValueError("from_atoms: an atom is in more than one of pl_atoms and mol_atoms")
    if every.size and (every.min() < -len(atoms) or every.max() >= len(atoms)):
        raise ValueError(f"from_atoms: atom indices outside the {len(atoms)} atoms")
    groups = [g % len(atoms) for g in groups]
    if any(g.size == 0 for g in groups):
        raise ValueError("from_atoms: every lead layer and the molecule need at least one atom")
    # An atom left out would be dropped from the device, and its bonds with it.
    unlisted = np.setdiff1d(np.arange(len(atoms)), np.concatenate(groups))
    if unlisted.size:
        raise ValueError(f"from_atoms: atoms {unlisted.tolist()} are in neither pl_atoms nor mol_atoms; every "
                         f"atom belongs to a lead's principal layer (pl_atoms) or to the central region "
                         f"(mol_atoms)")
    symbols = atoms.get_chemical_symbols()
    check_table(params, [symbols[a] for a in np.concatenate(groups)], "from_atoms", table)
    lengths = [_layer_length(c, i) for i, c in enumerate(pl_cells)]
    pos = np.asarray(atoms.positions, float)
    basis_atoms = np.concatenate(groups)
    structure = _Structure(pos, symbols, basis_atoms)
    advice = []
    for i, (g, sign) in enumerate(((groups[0], -1.0), (groups[2], 1.0))):
        _check_layer_period(i, g, sign * pos[g, 2], lengths[i])
        advice.append(structure.check_layer(i, g, sign, lengths[i]))
        _check_layer_reach(i, g, pos, sign, lengths[i], symbols, params, advice[i])
    r = pos[basis_atoms]
    sym = [symbols[a] for a in basis_atoms]
    h, s = two_centre(r, r, sym, sym, params)
    n0, nm = len(groups[0]), len(groups[1])
    ll0 = np.arange(n0)
    central = np.arange(n0, n0 + nm)
    ll1 = np.arange(n0 + nm, len(basis_atoms))
    if np.abs(h[np.ix_(ll0, ll1)]).max(initial=0) > 0 or np.abs(s[np.ix_(ll0, ll1)]).max(initial=0) > 0:
        raise ValueError("from_atoms: the two lead layers couple directly; the molecule must separate them")
    leads = []
    for i, (g, sign) in enumerate(((groups[0], -1.0), (groups[2], 1.0))):
        rl = pos[g]
        sl = [symbols[a] for a in g]
        shift = np.array([0.0, 0.0, sign * lengths[i]])
        h00, s00 = two_centre(rl, rl, sl, sl, params)
        h01, s01 = two_centre(rl, rl + shift, sl, sl, params)
        if not np.any(h01) and not np.any(s01):
            raise ValueError(structure.unconnected(i, g, sign, lengths[i], params, advice[i]))
        # The next layer outward must not reach the molecule or the other lead.
        others = np.concatenate([groups[1], groups[2 - 2 * i]])
        hx, sx = two_centre(pos[others], rl + shift, [symbols[a] for a in others], sl, params)
        if np.abs(hx).max(initial=0) > 0 or np.abs(sx).max(initial=0) > 0:
            near, far = np.nonzero((hx != 0) | (sx != 0))
            raise ValueError(
                f"from_atoms: lead {i}'s next principal layer outward couples to the molecule or the other "
                f"lead: atoms {np.unique(others[near]).tolist()} lie within the cut-off of the next layer's "
                f"copies of atoms {np.unique(g[far]).tolist()}, a coupling the model cannot hold (only "
                f"neighbouring layers couple); check that lead 0 lies towards -z and the layer length, or "
                f"put more of the lead into the device between them (pl_atoms[{i}] and the length in "
                f"pl_cells[{i}] of more periods)")
        electrons = sum(params[x]["valence"] for x in sl)
        leads.append(dict(h00=h00, s00=s00, h01=h01, s01=s01, fermi=lead_fermi_level(h00, s00, h01, s01, electrons)))
    for text in advice:
        if text is not None:
            import warnings

            warnings.warn(text, UserWarning, stacklevel=3)
    orbital_indices = np.c_[basis_atoms, np.zeros(len(basis_atoms), int)]
    lead_orb = [np.c_[np.arange(len(g)), np.zeros(len(g), int)] for g in (groups[0], groups[2])]
    valence = np.array([params[x]["valence"] if x in params else 0 for x in symbols])
    geometry = (atoms, orbital_indices, lead_orb, valence, lengths)
    source = (atoms, [groups[0], groups[2]], list(pl_cells), groups[1], params, basis_atoms)
    return h, s, [[central, ll0], [central, ll1]], leads, geometry, source


def _layer_length(cell, i):
    """The length along z of lead i's principal layer from its cell in pl_cells: three
    lengths (the third along z) or a 3 x 3 cell (its [2, 2] entry)."""
    try:
        c = np.asarray(cell, float)
    except (TypeError, ValueError):
        c = None
    if c is None or c.shape not in ((3,), (3, 3)):
        raise ValueError(f"from_atoms: pl_cells[{i}] must be lead {i}'s principal-layer cell, three lengths "
                         f"(Angstrom, the third along z, e.g. (10, 10, 5.0)) or a 3 x 3 cell, got {cell!r}")
    length = float(c[2] if c.ndim == 1 else c[2, 2])
    if not (np.isfinite(length) and length > 0):
        raise ValueError(f"from_atoms: pl_cells[{i}]: the principal layer's length along z must be a finite "
                         f"number > 0, got {length}")
    return length


def _check_layer_period(i, atoms, outward, length):
    """Lead i's next layer outward is its device layer moved by `length`: every atom of
    that copy must lie further out than every atom of the layer (`outward`, the atoms'
    positions along the lead's outward direction). A length shorter than the layer's
    extent makes the layers overlap or interleave, and the lead a different material."""
    tol = 1e-6
    beyond = atoms[outward >= outward.min() + length - tol]
    if beyond.size:
        near = atoms[outward <= outward.max() - length + tol]
        raise ValueError(
            f"from_atoms: lead {i}'s principal layer spans {np.ptp(outward):.6g} Angstrom along z, not less than "
            f"its length {length:.6g} from pl_cells[{i}]: atoms {beyond.tolist()} lie as far out as the next "
            f"layer's copies of atoms {near.tolist()}, so the layers overlap or interleave; give the length of "
            f"one whole period of the lead along z (and its atoms of one period in pl_atoms[{i}])")


def _check_layer_reach(i, layer, pos, sign, length, symbols, params, advice=None):
    """Only neighbouring principal layers couple: lead i's layer must not reach the
    layer after next (its copy moved by twice `length` outward), or the model would drop
    those couplings and its Hamiltonian would change with the layer chosen. Refuses
    naming the cut-off, the layer length and the number of periods a layer needs."""
    r = pos[layer]
    sym = [symbols[a] for a in layer]

    def reach(m):
        h, s = two_centre(r, r + [0.0, 0.0, sign * m * length], sym, sym, params)
        return (h != 0) | (s != 0)

    coupled = reach(2)
    if not coupled.any():
        return
    # A layer k times as long reaches its neighbour's neighbour when this one reaches
    # k + 1 lengths on: k is the furthest this layer reaches.
    periods = 2
    while reach(periods + 1).any():
        periods += 1
    rows, cols = np.nonzero(coupled)
    d = np.linalg.norm(r[rows] - (r[cols] + [0.0, 0.0, sign * 2 * length]), axis=-1)
    cut = [0.5 * (params[sym[a]]["cutoff"] + params[sym[b]]["cutoff"]) for a, b in zip(rows, cols)]
    species = sorted(set(sym[a] for a in rows) | set(sym[b] for b in cols))
    raise ValueError(
        f"from_atoms: the cut-off {max(cut):.6g} Angstrom of {', '.join(species)} reaches beyond lead {i}'s "
        f"principal layer of length {_exact(length)} Angstrom (pl_cells[{i}]): atoms "
        f"{np.unique(layer[rows]).tolist()} of the layer couple to the layer after next ({d.min():.6g} Angstrom "
        f"apart), which a model of neighbouring layers would drop, so the Hamiltonian would change with the "
        f"layer chosen; give lead {i} a principal layer {periods} times as long (length "
        f"{_exact(periods * length)} in pl_cells[{i}] and the atoms of {periods} such layers in pl_atoms[{i}]), "
        f"or lower 'cutoff' of {', '.join(species)} in params to at most {_at_most(d.min())} Angstrom (a coupling "
        f"vanishes at the cut-off itself)" + ("" if advice is None else f". Besides, {advice[len('from_atoms: '):]}"))


class _Structure:
    """The atoms of a model from atoms, to compare a lead's principal layer with the
    structure near it: where the structure repeats the layer along z."""

    # Positions equal to this (Angstrom) are one atom's; a copy of a layer off by more
    # than rounding but this close to atoms is a layer length that misses the period.
    near = 1e-3

    def __init__(self, pos, symbols, atoms):
        from scipy.spatial import cKDTree

        self.pos = pos
        self.symbols = np.asarray(symbols)
        self.atoms = np.asarray(atoms)
        self.trees = {x: (cKDTree(pos[self.atoms[self.symbols[self.atoms] == x]]),
                          self.atoms[self.symbols[self.atoms] == x]) for x in set(self.symbols[self.atoms])}

    def miss(self, layer, shift):
        """How far (Angstrom) the layer's atoms moved by `shift` lie from atoms of their
        species, at most (per atom with `each`)."""
        return self.each(layer, shift).max(initial=0.0)

    def each(self, layer, shift):
        out = np.empty(len(layer))
        for x, (tree, _) in self.trees.items():
            mine = self.symbols[layer] == x
            if mine.any():
                out[mine] = tree.query(self.pos[layer[mine]] + shift)[0]
        return out

    def period(self, layer, sign, length):
        """(the structure's period along z by the lead i's layer, how far off its copies
        lie) or None where it is not established: the translations inward that map every
        atom of the layer onto an atom of its species (candidates: the atoms of the first
        layer atom's species straight inward of it, up to 4 lengths beyond the layer) and
        their differences, the smallest of them; two such translations at least, so that
        one that skips a defect (three periods where one meets it) is not taken for it."""
        a0 = layer[0]
        _, members = self.trees[self.symbols[a0]]
        inward = -sign * (self.pos[members, 2] - self.pos[a0, 2])
        straight = np.linalg.norm(self.pos[members, :2] - self.pos[a0, :2], axis=1) < self.near
        reach = 4 * length + np.ptp(self.pos[layer, 2])
        mapped, off = [], 0.0
        for d in np.unique(inward[straight & (inward > self.near) & (inward <= reach)])[:24]:
            miss = self.miss(layer, np.array([0.0, 0.0, -sign * d]))
            if miss <= self.near:
                mapped.append(float(d))
                off = max(off, miss)
        if len(mapped) < 2:
            return None
        steps = np.diff(np.r_[0.0, mapped])
        return float(steps[steps > self.near].min()), off

    def check_layer(self, i, layer, sign, length):
        """What to say (None: nothing) where the structure near lead i repeats its
        principal layer by another length than the one given, or the layer lacks atoms
        of the period the structure repeats: the lead would be another material than the
        structure's. A length is printed with the digits that make it one."""
        found = self.period(layer, sign, length)
        if found is None:
            return None  # the structure does not repeat the layer: nothing to compare it with
        period, off = found
        # A length that is no whole number of periods makes another material; one off
        # such a number by more than the structure's own rounding, a lead slightly off
        # its period (copies of the layer by the length may meet the central region,
        # which is free to differ, so the period is compared, not the copies).
        periods = max(1, round(length / period))
        texts, used, shown = [], length, _exact(length)
        if abs(length - periods * period) > max(1e-8 * max(1.0, length), 10 * off):
            used = periods * period
            shown = _typed(used, lambda d: abs(d - used) <= max(1e-11 * max(1.0, d), 10 * off))
            each = _typed(period, lambda d: abs(d - period) <= max(1e-11 * max(1.0, d), 10 * off))
            texts.append(f"the structure repeats lead {i}'s principal layer every {each} Angstrom along z: "
                         f"{periods} period{'s are' if periods > 1 else ' is'} {shown} Angstrom, not the "
                         f"{_exact(length)} of pl_cells[{i}] ({abs(length - used):.3g} Angstrom off)")
        # Atoms within one period of the layer's outer end that the structure repeats
        # one period further in: the layer holds only part of its period.
        outward = sign * self.pos[self.atoms, 2]
        end = sign * self.pos[layer, 2].max() if sign > 0 else sign * self.pos[layer, 2].min()
        others = self.atoms[(outward > end - used + self.near) & (outward <= end + self.near)]
        others = np.setdiff1d(others, layer)
        if others.size:
            others = others[self.each(others, np.array([0.0, 0.0, -sign * used])) <= self.near]
        if others.size:
            texts.append(f"atoms {_listing(others)} lie within one period ({shown} Angstrom) of the layer's outer "
                         f"end and repeat one period further in, but are not in pl_atoms[{i}] (it holds "
                         f"{len(layer)} of the period's {len(layer) + len(others)} atoms)")
        if not texts:
            return None
        return (f"from_atoms: {'; '.join(texts)}. Give lead {i} one whole period of the structure: its atoms in "
                f"pl_atoms[{i}] and its length {shown} in pl_cells[{i}] (or a whole number of periods); as given, "
                f"the lead is another material than the structure's and the transmission that of another device")

    def unconnected(self, i, layer, sign, length, params, advice=None):
        """The text of a lead whose layer does not couple to its copy one length outward:
        the nearest pair, the cut-off, and what `check_layer` advised, or else the cut-off
        to raise."""
        r = self.pos[layer]
        d = np.linalg.norm(r[:, None, :] - (r[None, :, :] + [0.0, 0.0, sign * length]), axis=-1)
        a, b = np.unravel_index(np.argmin(d), d.shape)
        sa, sb = self.symbols[layer[a]], self.symbols[layer[b]]
        cut = 0.5 * (params[sa]["cutoff"] + params[sb]["cutoff"])
        species = ", ".join(sorted({sa, sb}))
        text = (f"from_atoms: lead {i}'s principal layer does not couple to its next layer outward, its copy "
                f"{_exact(length)} Angstrom further out (pl_cells[{i}]): the nearest atoms of the two lie "
                f"{d[a, b]:.6g} Angstrom apart, not within the cut-off {cut:.6g} Angstrom of {species} (a coupling "
                f"vanishes at the cut-off itself), so the lead would conduct nothing")
        if advice is not None:
            return text + ". Besides, " + advice[len("from_atoms: "):]
        found = self.period(layer, sign, length)
        if found is not None and found[0] < length - self.near:
            period, off = found
            shown = _typed(period, lambda d: abs(d - period) <= max(1e-11 * max(1.0, d), 10 * off))
            return (text + f"; the structure repeats the layer {shown} Angstrom on: give pl_cells[{i}] the length "
                           f"of one period of the lead along z, {shown} (not the whole structure's cell), with the "
                           f"atoms of one period in pl_atoms[{i}]")
        return (text + f"; raise 'cutoff' of {species} in params above {_exact(d[a, b])} Angstrom, or give "
                       f"pl_cells[{i}] the length of one period of the lead along z (not the whole structure's "
                       f"cell)")


def two_centre(r1, r2, sym1, sym2, params, cutoff_cap=np.inf):
    """Hopping and overlap between s orbitals at positions r1 (rows) and r2 (columns).

    For two species the pair takes the geometric mean of their hopping and overlap
    amplitudes and the arithmetic mean of r0, decay and cut-off:
    x(r) = x0 (exp(-(r - r0)/decay) - exp(-(rc - r0)/decay)) for r < rc, 0 beyond, so
    matrix elements go to zero continuously at the cut-off rc = min(cutoff, cutoff_cap)
    (forces stay continuous). Coinciding positions of the same atom get the on-site
    energy and overlap 1. Returns (h, s), real arrays.
    """
    r1 = np.asarray(r1, float)
    r2 = np.asarray(r2, float)

    def table(syms, key):
        return np.array([params[x][key] for x in syms], float)

    d = np.linalg.norm(r1[:, None, :] - r2[None, :, :], axis=-1)
    p1 = {k: table(sym1, k) for k in ("onsite", "hopping", "overlap", "r0", "decay", "cutoff")}
    p2 = {k: table(sym2, k) for k in ("onsite", "hopping", "overlap", "r0", "decay", "cutoff")}
    mean = {k: 0.5 * (p1[k][:, None] + p2[k][None, :]) for k in ("r0", "decay", "cutoff")}
    rc = np.minimum(mean["cutoff"], cutoff_cap)
    shape = np.exp(-(d - mean["r0"]) / mean["decay"]) - np.exp(-(rc - mean["r0"]) / mean["decay"])
    on = d < 1e-8
    shape = np.where((d < rc) & ~on, shape, 0.0)
    hop = -np.sqrt(p1["hopping"][:, None] * p2["hopping"][None, :])
    ovl = np.sqrt(p1["overlap"][:, None] * p2["overlap"][None, :])
    h = hop * shape
    s = ovl * shape
    onsite = 0.5 * (p1["onsite"][:, None] + p2["onsite"][None, :])
    h = np.where(on, onsite, h)
    s = np.where(on, 1.0, s)
    return h, s
