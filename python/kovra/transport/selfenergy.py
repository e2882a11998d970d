"""Stand-in for the lead self-energies: the retarded self-energy of a semi-infinite lead.

A lead is described in its own orientation, principal layers counted outward from the
device; lead 0 is the left electrode, lead 1 the right one, and both follow the same
rule (the orientation of `kovra.transport.tools`):

- ``lead_hsd.S[k]``, ``lead_hsd.H[s][k]``: on-site blocks S00, H00 of one principal layer;
- ``lead_couple_hsd.S[k]``, ``lead_couple_hsd.H[s][k]``: couplings S01, H01 with the rows
  of one layer and the columns of the next one outward; S10 = S01^H and H10 = H01^H
  couple back inward.

Each is read through ``recover()`` (a dense square array) at every call, for the spin
``s`` and k-point ``pk`` selected on the object. The device's outermost real layer is
one such principal layer, so with M(z) = zS - H the self-energy on that layer is

    Sigma(z) = M01(z) g_s(z) M10(z),

g_s the surface Green's function of the rest of the lead (the next layer outward and
beyond). The buffer layers that `kovra.transport.tools.collect_lead_mat` appends are
those next layers: on-site X00, coupling X01 from the outermost real layer outward and
X10 back. Retarded means Im Sigma <= 0 in a band of an orthogonal lead, and decaying
solutions outside it: Gamma = i(Sigma - Sigma^H) is positive semidefinite on the real
axis (at complex energies of a non-orthogonal lead it need not be).

The self-energy comes from C++ (`kovra.transport._selfenergy`). A real energy (Im z
below ``eta``, 1e-6 eV by default, or not positive) gives the retarded limit E + i0 at
E = Re z itself, from the lead's modes at E: propagating modes are outgoing by the sign
of their group velocity, evanescent ones decay outward (|lambda| < 1); a lead whose
couplings are multiples of the identity is solved in closed form per transverse mode.

Special energies. Where Bloch factors of the lead meet on the unit circle at a real
energy E0 (a band's extremum of any order, E - E0 ~ (k - k0)^n; bands that touch; such
points moved or split by potentials), Sigma has a branch point: it is analytic in h,
h^m = E - E0, and the modes at E next to E0 cannot tell the factors that meet apart. So
it is next to bands that cross (an outgoing and an incoming mode meeting with velocities
of opposite sign: a touching point split by a magnetic field), where Sigma is analytic
(m = 1) and the two factors lie |E - E0| / |v| apart.
Within 1e-6 of the lead's energy scale of such an energy (E0 found from the lead's own
equations: the bands' critical values, to double-double precision) Sigma is the Laurent
series in h of its continuation round E0 on circles where the modes lie well apart
(`kovra.transport._selfenergy.SelfEnergySeries`), with its estimated error
(``accuracy``), whatever the distance from E0 (rounding of the lead's blocks does not
move the circles' samples). At E0 itself (E0 + the bias written in double precision) it
is the limit there: continuous where Sigma has no pole at E0 (a band edge: the limit from either side,
the closed side's slope in ``edge``; bands that touch without a pole), and where it has
one (bands that touch with the modes open on both sides, E - E0 ~ q^n, n >= 3) the block
says so (``touching``): the transmission and the DOS take their limits from Sigma
continued round E0 (`continued`). Both with a RuntimeWarning naming the energy. Inside a
gap a real pole (an end state of the semi-infinite lead) is reported as in a band
(``pole``). A complex energy is evaluated as it is, by decimation (or from the modes at
that energy where they satisfy the surface equation better); an energy below the real
axis (negative imaginary part) is a ValueError. A result whose relative residual in that
equation (or whose estimated error next to a special energy) is worse than 1e-8 (or than
``tolerance``, if larger) is returned with a RuntimeWarning. Each warning is given once
per lead and energy. A lead's levels move with its bias: after ``set_bias(b)`` the
self-energy at E is that of the unbiased lead at E - b (next to a special energy with E - b
- E0 in double-double, the bias subtracted exactly).

A lead whose orbitals fall apart into parts that no block couples (every orbital twice, a
spin without spin-orbit coupling) is taken part by part, each a lead of its own: taken as
one, copies of a part have every Bloch factor twice, which rounding splits into pairs that
read as factors that meet and cannot be followed one by one round a special energy.
"""
import itertools
import numbers
import warnings

import numpy as np
import scipy.linalg
import scipy.sparse
import scipy.sparse.csgraph

from kovra.transport import _cache, _selfenergy

__all__ = ["LeadSelfEnergy", "SelfEnergyBlock"]


def _selector(value, count, what):
    """A spin or k-point selector as an index of the lead's `count` blocks."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"lead self-energy: the {what} selector must be an integer, got {value!r}")
    if not 0 <= value < count:
        raise IndexError(f"lead self-energy: {what} = {value} is out of range (the lead holds {count})")
    return int(value)


def _figure(accuracy):
    """An estimated error as a warning states it: one significant digit, rounded up (a
    statement never claims more than the estimate allows)."""
    if not (np.isfinite(accuracy) and accuracy > 0):
        return f"{accuracy:.0e}"
    unit = 10.0 ** np.floor(np.log10(accuracy))
    return f"{np.ceil(accuracy / unit * (1 - 8 * np.finfo(float).eps)) * unit:.0e}"


class _Blocks(tuple):
    """A lead's (H00, S00, H01, S01) at a spin and k-point, with ``key``: the digest of their
    values that the process keeps what they determine under (`_lead_data`), and ``parts``:
    None, or where no block couples some of its orbitals to the others, the lead's parts
    (`_split`)."""

    key = None
    parts = None


def _split(blocks):
    """The parts of a lead that no block couples to one another (the connected parts of the
    pattern of H00, S00, H01 and S01, both ways: a lead whose orbitals carry a spin the blocks
    never turn, every orbital twice), as ((index, part), ...) with `index` the part's
    orbitals, ascending, and `part` its blocks (`_Blocks`, keyed), or None for orbitals that
    couple to no other layer (their self-energy is zero); None where the lead is one part
    (or has none that couples to the next layer).

    Sigma is block-diagonal in the parts, and each one's is its own lead's: exact, the
    blocks' entries as they are. Taken as one lead, copies of a part have every Bloch factor
    twice, which rounding splits (by some 1e-7 next to where a zigzag ribbon's bands touch):
    the pairs read as factors that meet, and the factors cannot be followed round a special
    energy one by one."""
    n = len(blocks[0])
    if n < 2 or any(b.ndim != 2 or b.shape != (n, n) or not np.all(np.isfinite(b)) for b in blocks):
        return None
    couples = (blocks[2] != 0) | (blocks[3] != 0)
    pattern = (blocks[0] != 0) | (blocks[1] != 0) | couples
    count, labels = scipy.sparse.csgraph.connected_components(scipy.sparse.csr_matrix(pattern | pattern.T),
                                                              directed=False)
    if count == 1:
        return None
    parts = []
    outward = couples.any(axis=1) | couples.any(axis=0)
    for c in range(count):
        index = np.flatnonzero(labels == c)
        part = None
        if outward[index].any():
            part = _Blocks(np.ascontiguousarray(b[np.ix_(index, index)]) for b in blocks)
            part.key = _cache.digest(*part)
        parts.append((index, part))
    if all(part is None for _, part in parts):
        return None
    return tuple(parts)


def _each_part(parts, compute):
    """[(index, compute(part) or None for an uncoupled part)] over a lead's `parts`
    (`_split`), each distinct part computed once (copies of one part have one key)."""
    done = {}
    out = []
    for index, part in parts:
        if part is not None and part.key not in done:
            done[part.key] = compute(part)
        out.append((index, None if part is None else done[part.key]))
    return out


def _joined(n, pieces):
    """The `SelfEnergyBlock` of a lead of `n` orbitals per layer from those of its parts
    (`pieces`: [(index, block or None for an uncoupled part)]): Sigma, the pole's directions
    and the edge's slope block-diagonal; the special energy the one nearest the energy
    among the parts' (where bands touch, that one), with the accuracy of the whole relative
    to its largest entry, the open channels summed (None where a part that couples has not
    counted its own)."""
    mat = np.zeros((n, n), complex)
    for index, block in pieces:
        if block is not None:
            mat[np.ix_(index, index)] = block.mat
    blocks = [(index, block) for index, block in pieces if block is not None]
    poles = [(index, block.pole) for index, block in blocks if block.pole is not None]
    pole = None
    if poles:
        rank = sum(len(p[2]) for _, p in poles)
        x, y, at = np.zeros((n, rank), complex), np.zeros((n, rank), complex), 0
        for index, (px, py, _) in poles:
            x[index, at:at + px.shape[1]], y[index, at:at + px.shape[1]] = px, py
            at += px.shape[1]
        pole = (x, y, np.concatenate([np.asarray(p[2], float) for _, p in poles]))
    edge = None
    if any(block.edge is not None for _, block in blocks):
        edge = np.zeros((n, n), complex)
        for index, block in blocks:
            if block.edge is not None:
                edge[np.ix_(index, index)] = block.edge
    out = SelfEnergyBlock(mat, pole, edge)
    special = [block for _, block in blocks if block.branch_point is not None]
    if special:
        touching = [block for block in special if block.touching is not None]
        chosen = touching[0] if touching else min(special, key=lambda b: abs(b.distance or 0.0))
        there = [block for block in special if block.branch_point[0] == chosen.branch_point[0]]
        out.branch_point = chosen.branch_point
        out.distance = chosen.distance
        out.energy_scale = max(block.energy_scale for block in special)
        turns = [block.turns for block in there if block.turns is not None]
        out.turns = max(turns) if turns else None
        out.closed = all(block.closed for block in there)
        largest = np.abs(mat).max(initial=0.0)
        accurate = [(block.accuracy, np.abs(block.mat).max(initial=0.0)) for block in special
                    if block.accuracy is not None]
        if accurate:
            with np.errstate(all="ignore"):
                errors = [a * (size / largest if largest > 0 else 1.0) if np.isfinite(a) else np.inf
                          for a, size in accurate]
            out.accuracy = float(max(errors))
        folding = [block.folding for block in special if block.folding is not None]
        if folding:
            out.folding = float(max(folding))
        if touching:
            out.touching = max(block.touching for block in touching)
        if all(block.channels is not None for _, block in blocks):
            out.channels = int(sum(block.channels for _, block in blocks))
    return out


def _key(blocks):
    """The digest of a lead's blocks: the one they carry, else worked out."""
    key = getattr(blocks, "key", None)
    return _cache.digest(*blocks) if key is None else key


def _same(kept, blocks):
    """Whether `blocks` equal in every bit (dtype and shape included) `kept`, private
    C-ordered copies of blocks recovered before."""
    for a, b in zip(kept, blocks):
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.nbytes <= 2**16:
            if a.tobytes() != b.tobytes():
                return False
        elif not np.array_equal(a.view(np.uint8), np.ascontiguousarray(b).view(np.uint8)):
            return False
    return True


# What the process keeps of a lead (`kovra.transport._cache.CACHE`), all by the digest of its
# blocks (H00, S00, H01, S01 at a spin and k-point: all that the lead's special energies and
# series depend on, the bias aside, which moves the energy only):
#   ("lead", key): what it learnt (`_lead_data`): its energy scale, its bands at k = 0 and
#       1/2, the special energies found, the crossings among them;
#   ("series", key, found): the series round a special energy, or why none was had;
#   ("ordinary", key, found): whether that energy is an ordinary edge, and its description;
#   ("edge", key, e, e_low, modes): the self-energy (and the propagating modes) next to one;
#   ("followed", key, e): the self-energy and modes followed down from above at e;
#   ("circles", key, e0, radius, points): a continuation round E0.
# A new calculator or device with the same leads finds them there; blocks that differ in
# any bit are another lead.


def _lead_data(blocks):
    """What the process learnt of the lead of these blocks: a dict of ``scale``, ``zone``
    (None until asked for), ``known`` ((found, within) pairs, the newest last),
    ``crossings`` and ``paired`` (None until asked for, see `_paired_bands`); not to be
    changed (see `_learn`)."""
    data = _cache.CACHE.get(("lead", _key(blocks)))
    if data is not None:
        return data
    h00, h01 = blocks[0], blocks[2]
    return {"scale": max(float(np.abs(h01).max(initial=0)), float(np.abs(h00).max(initial=0)), 1e-3),
            "zone": None, "known": (), "crossings": frozenset(), "paired": None}


def _learn(blocks, zone=None, known=None, crossing=None, paired=None):
    """Keep with the lead of these blocks its `zone` (`_zone_bands`), a special energy
    `known` ((found, within), the 64 newest kept), a `crossing` (found), whether its bands
    are `paired` (`_paired_bands`)."""
    fresh = _lead_data(blocks)

    def change(data):
        data = dict(fresh if data is None else data)
        if paired is not None:
            data["paired"] = paired
        if zone is not None:
            data["zone"] = zone
        if known is not None and all(known[0] != f for f, _ in data["known"]):
            data["known"] = data["known"][-63:] + (known,)
        if crossing is not None:
            data["crossings"] = data["crossings"] | {crossing}
        return data

    _cache.CACHE.update(("lead", _key(blocks)), change)


# Tokens of the continuations `LeadSelfEnergy.continued` makes (each one once per process:
# what the analysis keeps of a device's samples on a circle names the leads' by them).
_CIRCLE_TOKENS = itertools.count(1)


def _series_bytes(series, size):
    """Bytes a lead's series keeps, roughly: its samples, their coefficients and the
    factors on the circle (its samples of size x size complex blocks, thrice)."""
    return 3 * series.sample_count * size * size * 16


def _zone_bands(blocks, scale, reach):
    """The bands of a lead at k = 0 and 1/2 (critical there by symmetry), rows (energy, k,
    within): how far from each its series is taken. The modes at E next to an extremum
    where n factors meet lose digits further from it the larger n is (E - E0 ~ dk^n: their
    factors lie |d|^(1/n) apart; measured on chains E0 + (1 - cos K)^p against the Bloch
    pencil in extended precision, the DOS 1e-4 eV from a K^12 bottom 7e-6 off, 1e-5 eV from
    a K^10 one 5e-5 and from a K^8 one 2e-6): `reach` of the lead's scale for an extremum
    of order up to 4, ten times more for each order above, to no more than half the circle
    the series is taken on (5e-4 of the scale). A band's order comes from its energies at
    dk = pi / 2^j from k (E - E0 ~ dk^n: successive ones differ by 2^n), the pair furthest
    out where it lies within 1e-2 of the scale and both stand out of rounding; a band that
    none shows (as flat as rounding) keeps `reach`."""
    zone = np.array(_selfenergy.zone_bands(*blocks), float).reshape(-1, 2)
    out = np.column_stack([zone, np.full(len(zone), reach * scale)])
    h00, s00, h01, s01 = blocks
    if not len(zone) or np.iscomplexobj(h00) or np.iscomplexobj(h01) or np.iscomplexobj(s00) or np.iscomplexobj(s01):
        return out
    rounding = 1e3 * np.finfo(float).eps * scale
    for k in (0.0, 0.5):
        rows = np.flatnonzero(zone[:, 1] == k)
        if not len(rows):
            continue
        rows = rows[np.argsort(zone[rows, 0])]
        apart = []
        for j in range(8):
            phase = np.exp(2j * np.pi * k + 1j * np.pi / 2**j)
            h = h00 + phase * h01 + np.conj(phase) * h01.T
            s = s00 + phase * s01 + np.conj(phase) * s01.T
            try:
                bands = scipy.linalg.eigh(h, s, eigvals_only=True)
            except (np.linalg.LinAlgError, ValueError):
                break
            if len(bands) != len(rows):
                break
            apart.append(np.abs(np.sort(bands) - zone[rows, 0]))
        order = np.zeros(len(rows))
        for far, near in zip(apart, apart[1:]):  # (dk, dk / 2), from dk = pi inwards
            fits = (order == 0) & (far <= 1e-2 * scale) & (far > rounding) & (near > rounding)
            order[fits] = np.log2(far[fits] / near[fits])
        out[rows, 2] = scale * np.minimum(reach * 10.0 ** np.clip(np.rint(order) - 4.0, 0.0, None), 5e-4)
    return out


def _paired_bands(blocks, scale):
    """Whether bands of the lead come in groups of one energy at every wave vector: at two
    that no symmetry of a lattice singles out, some of its bands lie within rounding of one
    another. Such a lead (one part, see `_split`: a symmetry that no reordering of its
    orbitals takes apart, as a tube's rotations, or the Kramers pairs of a lead with
    spin-orbit coupling and inversion) has every Bloch factor of those bands twice or more:
    rounding splits them (by some 1e-7 next to where bands meet), they read as factors that
    meet, and they cannot be followed one by one round a special energy."""
    h00, s00, h01, s01 = blocks
    n = len(h00)
    close = 64 * np.finfo(float).eps * scale * max(n, 1)
    for k in (0.1234567, 0.3716049):
        p = np.exp(2j * np.pi * k)
        h, s = h00 + p * h01 + np.conj(p) * h01.conj().T, s00 + p * s01 + np.conj(p) * s01.conj().T
        try:
            bands = scipy.linalg.eigh(0.5 * (h + h.conj().T), 0.5 * (s + s.conj().T), eigvals_only=True)
        except (np.linalg.LinAlgError, ValueError):
            return False
        if not np.any(np.diff(bands) <= close):
            return False
    return True


def _at_special_energy(d, e0, energy):
    """Whether E - E0 = `d` (double-double) makes the energy as given (`energy`, the bias
    included; `e0` without it) the special energy itself: where it is E0 (+ the bias)
    written in double precision, within half a rounding step of it. A step further off it
    lies next to E0, at the distance that is there (13 rounding steps of 0.3 above a
    touching point of an 8-chain zigzag ribbon T is 0.080 where its limit there is 0; a band
    bottom written as 0.3 with an overlap whose products with it round lies 8 steps of 0.3
    below it)."""
    return abs(d) <= 0.5 * np.spacing(abs(energy))


def _scalar_block(m):
    """Whether the square block `m` is a multiple of the identity (every entry off the
    diagonal zero, the diagonal one value)."""
    diagonal = np.diagonal(m)
    return bool(np.all(diagonal == diagonal[:1])) and np.count_nonzero(m) == np.count_nonzero(diagonal)


def _rounded_sum(high, low, bias):
    """high + low + bias rounded once (high + low: a number in double-double): where an
    energy E0 + bias lies, as a double, for a caller that asks there for the point itself."""
    total = high + bias
    back = total - high
    return total + (((high - (total - back)) + (bias - back)) + low)


def _band_crossing(blocks, e, pairs, reach, scale):
    """(E0, 0.0, k0) of a crossing of two bands within `reach` of the lead energy e, where
    the lead's outgoing and incoming modes meet on the unit circle with velocities of
    opposite sign (their factors at e lie about |e - E0| / |v| apart: the modes at e tell
    the two apart only to some eps over that), or None. `pairs`: the factors (lambda_1,
    lambda_2) of such modes at e that lie close together (the report's "close_pairs" whose
    bands meet within ten times the reach in their linear model). For each: the velocities
    of the two bands nearest e midway between them (the velocity operator on their vectors,
    which a crossing close by mixes), and steps on the gap between those two bands (|v1 -
    v2| |k - k0| near k0) to where it closes; it must close to rounding (an avoided crossing
    is a pair of extrema: no crossing)."""
    h00, s00, h01, s01 = blocks

    def pair(k, energy):  # the two bands nearest energy at k: (energies, velocities dE/dk, k in turns)
        p = np.exp(2j * np.pi * k)
        h = h00 + p * h01 + np.conj(p) * h01.conj().T
        s = s00 + p * s01 + np.conj(p) * s01.conj().T
        w, u = scipy.linalg.eigh(0.5 * (h + h.conj().T), 0.5 * (s + s.conj().T))
        near = np.sort(np.argsort(np.abs(w - energy))[:2])
        if len(near) < 2:
            return None, None
        dh = 2j * np.pi * (p * h01 - np.conj(p) * h01.conj().T)
        ds = 2j * np.pi * (p * s01 - np.conj(p) * s01.conj().T)
        v = u[:, near]
        return w[near], np.linalg.eigvalsh(v.conj().T @ (dh - w[near].mean() * ds) @ v)

    closes = 1e3 * np.finfo(float).eps * scale
    for first, second in pairs:
        k0 = np.angle(first) / (2 * np.pi) + np.angle(second / first) / (4 * np.pi)
        w, v = pair(k0, e)
        if w is None or not v[0] * v[1] < 0:
            continue  # (two outgoing or two incoming modes: Sigma takes their span alike)
        spread = v[1] - v[0]
        for _ in range(8):
            if w[1] - w[0] <= closes:
                break
            step = (w[1] - w[0]) / spread
            k0, w = min(((k0 + s * step, pair(k0 + s * step, w.mean())[0]) for s in (-1.0, 1.0)),
                        key=lambda x: x[1][1] - x[1][0])
        e0 = float(w.mean())
        if w[1] - w[0] <= closes and abs(e - e0) <= reach:
            k0 = (k0 + 0.5) % 1.0 - 0.5
            return (e0, 0.0, float(k0 if k0 > -0.5 else k0 + 1.0))
    return None


def _joined_circle(n, got, points):
    """(turns, blocks) of a lead of `n` orbitals per layer in parts from the parts'
    continuations `got` ([(index, (turns, blocks))], `points` samples per turn, or every
    third of them): as many turns as all of them come back after, or None beyond 24."""
    turns = int(np.lcm.reduce([result[0] for _, result in got]))
    every = max(result[0] * points // len(result[1]) for _, result in got)
    if turns > 24 or (turns * points) % every:
        return None
    token = next(_CIRCLE_TOKENS)
    out = []
    for j in range(every // 2, turns * points, every):  # (every `every`-th sample, as the parts keep them)
        mat = np.zeros((n, n), complex)
        for index, (part_turns, samples) in got:
            whole = part_turns * points
            kept = whole // len(samples)
            at = j % whole
            if at % kept != kept // 2:
                return None
            mat[np.ix_(index, index)] = samples[at // kept].mat
        block = SelfEnergyBlock(mat)
        block.continued = True
        block.circle = token
        out.append(block)
    return turns, out


def _joined_modes(n, pieces):
    """The propagating modes of a lead of `n` orbitals per layer in parts from its parts'
    (`pieces`: [(index, modes dict)]), the vectors on the parts' orbitals, by ascending k."""
    k = np.concatenate([np.asarray(m["k"], float) for _, m in pieces])
    order = np.argsort(k, kind="stable")
    count = len(k)
    u0, u1, at = np.zeros((n, count), complex), np.zeros((n, count), complex), 0
    for index, m in pieces:
        width = len(m["k"])
        u0[index, at:at + width], u1[index, at:at + width] = m["u0"], m["u1"]
        at += width
    lam = np.concatenate([np.asarray(m["lambda"], complex).reshape(-1) for _, m in pieces])
    velocity = np.concatenate([np.asarray(m["velocity"], float) for _, m in pieces])
    return {"k": k[order], "lambda": lam[order].reshape(-1, 1), "velocity": velocity[order],
            "u0": np.ascontiguousarray(u0[:, order]), "u1": np.ascontiguousarray(u1[:, order])}


def select(hsd, selfenergies, s, k):
    """Choose the spin `s` and k-point `k` on the container `hsd` (None: none) and on each
    lead self-energy of `selfenergies`: the one way a calculation at (s, k) is prepared
    (the calculator's walks and the analysis object's methods alike)."""
    if hsd is not None:
        hsd.s, hsd.pk = s, k
    for se in selfenergies:
        se.s, se.pk = s, k


class SelfEnergyBlock:
    """The self-energy of one lead at one energy: ``mat``, a dense complex (n, n) array.

    ``pole`` is None, or at a real energy near or on a pole of Sigma (where the
    semi-infinite lead has a state of its own: an end state; the device's Green's
    function has none) the triple (X, Y, s): X, Y of shape (n, r), s of shape (r,), with
    Sigma = Sigma0 + X diag(1/s) Y^H. ``mat`` is Sigma itself, but on the pole (s = 0,
    where Sigma is infinite) it leaves that part out. The package's Green's-function
    solves take the pole into account (a bordered system instead of the infinite or huge
    Sigma); ``i (mat - mat^H)`` serves as Gamma.


    ``edge`` is None, or at a band edge of the lead where its modes of zero velocity are
    closed on one side, the (n, n) array D with Sigma(E0 + d) = Sigma(E0) + sqrt(|d|) D
    + O(d) for d on that side: the direction in which those modes enter the self-energy.
    Where the device itself is singular at E0 (a perfect wire: the edge's standing wave
    runs through it), the Green's-function solves take the limit from that side with it.

    ``touching`` is None, or at an energy where bands of the lead touch and Sigma has a
    pole (E - E0 ~ q^n with the modes open on both sides, n >= 3: Sigma grows without
    bound towards E0), the lead's energy scale (eV): ``mat`` is then no limit of Sigma,
    and the transmission and the DOS are taken from `LeadSelfEnergy.continued` on
    circles of radii down from 1e-3 of that scale.

    ``branch_point`` is None, or at and next to an energy E0 where Bloch factors of the
    lead meet (within 1e-6 of its energy scale), the pair (E0, side): E0 in eV with the
    lead's bias, side 1 where the energy lies above it (or on it), -1 below.

    ``accuracy`` is None, or there the estimated error of ``mat`` relative to its
    largest entry (taken from the series round E0, see `LeadSelfEnergy`): inf where no
    digit can be vouched for. With it, ``energy_scale`` (eV) is the lead's energy scale,
    ``turns`` the m of h^m = E - E0 (the turns round E0 after which Sigma comes back), and
    ``distance`` E - E0 (eV, to extended precision: E0 is known to some eps^2).

    ``closed`` is True there where the energy lies on the side of E0 where the modes that
    meet are closed (their part of Gamma vanishes).

    ``folding`` is None, or next to (not at) an edge where more than two factors meet,
    the largest entry (1/eV) of the lead's surface Green's function (E S00 - H00 -
    Sigma)^-1 there: as large as the lead's slow evanescent modes make it, it measures
    what the layered sweeps lose folding layers like the lead's into the next.

    ``channels`` is None, or next to E0 (at E0, of an edge of a lead that falls apart into
    a chain per transverse mode) the lead's open channels at the energy as its self-energy
    takes its modes (outgoing propagating modes; at an edge, the more of its two sides'),
    counted without the modes' vectors.

    ``continued`` is True on the blocks of `LeadSelfEnergy.continued` (off the retarded
    sheet: the device's Green's function may have poles there that are no states), and
    ``circle`` there the continuation's token: an integer that no other continuation of
    this process carries (None elsewhere).
    """

    pole = None
    closed = False
    continued = False
    circle = None
    edge = None
    touching = None
    branch_point = None
    accuracy = None
    energy_scale = None
    turns = None
    distance = None
    folding = None
    channels = None

    def __init__(self, mat, pole=None, edge=None):
        self.mat = mat
        if pole is not None:
            self.pole = pole
        if edge is not None:
            self.edge = edge

    def recover(self):
        """The self-energy as a new dense array."""
        return self.mat.copy()

    def __repr__(self):
        return f"<SelfEnergyBlock {self.mat.shape[0]}x{self.mat.shape[1]}>"


class LeadSelfEnergy:
    """Retarded self-energy of one semi-infinite lead.

    Parameters
    ----------
    lead_hsd
        The lead's on-site container: ``S[k]`` and ``H[s][k]`` with ``recover()``.
    lead_couple_hsd
        The lead's coupling container, same indexing: couplings from one principal
        layer to the next one outward.

    Attributes
    ----------
    s, pk : int
        Spin and k-point that the next call evaluates (0 and 0 at construction).
    bias : float
        The lead's bias in eV (see `set_bias`).
    eta : float
        Imaginary part (eV) below which an energy counts as real: the retarded limit at
        its real part is taken.
    tolerance : float
        Relative accuracy of the decimation at complex energies.
    max_iterations : int
        Bound on the decimation steps.
    name : str or None
        How messages name the lead ("lead 0", ...); None names it by its size.

    Calling ``se(energy)`` or ``se(energy, nid)`` (energy in eV, complex allowed; the node
    id is not used) returns a new `SelfEnergyBlock`. Blocks that are not square, of
    different sizes or not finite raise ValueError, and so does an energy below the real
    axis; a computation that gives no finite result raises RuntimeError naming the
    energy.
    """

    eta = _selfenergy.default_eta
    tolerance = _selfenergy.default_tolerance
    max_iterations = _selfenergy.default_max_iterations
    name = None
    # Results worse than this (relative residual) are reported, once per energy.
    _warn_above = 1e-8

    def __init__(self, lead_hsd, lead_couple_hsd):
        self.lead_hsd = lead_hsd
        self.lead_couple_hsd = lead_couple_hsd
        self.s = 0
        self.pk = 0
        self.bias = 0.0

    def set_bias(self, bias):
        """Shift the lead's levels by `bias` (eV)."""
        if isinstance(bias, bool) or not isinstance(bias, numbers.Real):
            lead = self.name if self.name is not None else "the lead"
            raise TypeError(f"set_bias of {lead}'s self-energy: the bias must be a real number (eV), got {bias!r}")
        self.bias = float(bias)

    # Within this many of the lead's energy scale of an energy where its Bloch factors
    # meet, Sigma comes from the series round it: from there on the modes at E lose digits
    # (their factors lie |E - E0|^(1/n) apart, rounding moves them by some eps over
    # |E - E0|^((n-1)/n)).
    _reach = 1e-6
    # The first circle round E0: radius this many of the energy scale (smaller ones where
    # it holds other points where Sigma is singular, see _selfenergy.SelfEnergySeries).
    _radius = 1e-3
    # The modes at E followed down from above E give Sigma to some eps scale / |E - E0|
    # (their factors, |d|^(1/n) apart, move by rounding some eps scale / (n |d|) of that);
    # stated with this margin (measured up to 1.7 eps scale / |d| on zigzag ribbons of 16
    # chains: room for another machine's rounding).
    _followed_margin = 10.0

    def __call__(self, energy, nid=None):
        if not isinstance(energy, numbers.Number):
            got = f"an array of shape {energy.shape}" if isinstance(energy, np.ndarray) else repr(energy)
            raise TypeError(f"lead self-energy: the energy must be a number, got {got}: one energy (eV, real or "
                            f"complex) per call; call it once for each energy of a list")
        blocks = self._blocks()
        lead = self._lead_name(blocks)
        z = complex(energy)
        if blocks.parts is not None:
            # (parts that no block couples: each its own lead, Sigma block-diagonal)
            return _joined(len(blocks[0]), _each_part(blocks.parts, lambda part: self._self_energy(part, z, lead)))
        return self._self_energy(blocks, z, lead)

    def _self_energy(self, blocks, z, lead):
        """The `SelfEnergyBlock` at the energy z of the lead of these blocks (one part)."""
        real = not z.imag > 0 or z.imag < self.eta
        # Next to a special energy the lead has met, Sigma is taken round it at once (the
        # modes at the energy itself, which may cost a decimation there, are not needed).
        known = per_mode = None
        if real and z.imag >= 0 and np.isfinite(z.real) and np.isfinite(self.bias):
            # A lead of one chain per transverse mode has no special energies but its modes'
            # band edges, and next to them its closed form is exact (`_per_mode`).
            per_mode = self._per_mode(blocks, z.real)
            if per_mode is not None and per_mode["near"]:
                return self._per_mode_block(per_mode, blocks, z, lead)
            if per_mode is None:
                known = self._known_special_energy(blocks, z.real - self.bias)
            if known is not None:
                block = self._around(known, blocks, z, lead)
                if block is not None:
                    return block
            elif per_mode is None:
                block = self._next_to_zone_edge(blocks, z, lead)
                if block is not None:
                    return block
        mat, report = _selfenergy.lead_self_energy(*blocks, z, self.bias, self.eta, self.tolerance,
                                                   self.max_iterations, True, lead)
        if real and known is None and per_mode is None:
            found = self._special_energy(blocks, z.real - self.bias, report)
            if found is not None:
                block = self._around(found, blocks, z, lead)
                if block is not None:
                    return block
        edge = None
        if report.get("band_edges"):
            edges = ", ".join(f"{k:.6g}" for k in report["band_edges"])
            self._warn_once("edge", z, f"lead self-energy of {lead} at energy {z:.12g} eV: the energy lies on a band "
                                       f"edge of the lead (its modes at k = {edges} have no group velocity); they "
                                       f"count as closed channels, the self-energy is the limit from the side "
                                       f"where they are closed")
            # (Where Sigma has a pole there too, the lead ends in a state of its own at the
            # threshold: the Green's-function solves border it, no slope is needed.)
            pole = report.get("pole")
            if pole is None or np.all(pole[2]):
                edge = self._closed_slope(mat, blocks, z)
        self._check_residual(z, lead, report)
        return SelfEnergyBlock(mat, report.get("pole"), edge)

    def _closed_slope(self, sigma0, blocks, e):
        """D at the band edge e (where the modes at e see one but Sigma does not branch
        there: the flat band of an odd armchair ribbon, with its compact states, at an energy
        where other modes close), or None where no side keeps its modes closed: Sigma changes
        like sqrt|d| on both sides, but only where its modes open does Gamma = i(Sigma -
        Sigma^H); on the closed side Sigma(E0 + d) - Sigma(E0) = sqrt|d| D + d C, and two steps
        give D to O(d)."""
        step = 1e-9 * max(1.0, abs(e.real))

        def at(d):
            mat, report = self._direct(blocks, complex(e.real + d))
            if report.get("band_edges") or report.get("pole") is not None:
                return None
            return mat - sigma0

        change = {}
        for side in (-1.0, 1.0):
            diff = at(side * step)
            if diff is None:
                return None
            change[side] = diff
        size = {side: np.abs(d - d.conj().T).max() for side, d in change.items()}
        side = min(size, key=size.get)
        if not size[side] < 1e-2 * size[-side]:
            return None
        far = at(side * 4 * step)
        if far is None:
            return None
        return (2 * change[side] - 0.5 * far) / np.sqrt(step)

    def _blocks(self):
        s = _selector(self.s, len(self.lead_hsd.H), "spin s")
        k = _selector(self.pk, len(self.lead_hsd.S), "k-point pk")
        blocks = _Blocks((self.lead_hsd.H[s][k].recover(), self.lead_hsd.S[k].recover(),
                          self.lead_couple_hsd.H[s][k].recover(), self.lead_couple_hsd.S[k].recover()))
        # The key of the blocks (their digest: a third of a millisecond for 100 orbitals, about
        # as much as a self-energy in closed form) is worked out where they changed since this
        # spin and k-point were last asked for: comparing them with copies of those (copies:
        # a container may give its own array, and refill it in place) costs a fifteenth of it.
        keys = self.__dict__.setdefault("_keys", {})
        last = keys.get((s, k))
        if last is not None and _same(last, blocks):
            blocks.key = last.key
        else:
            blocks.key = _cache.digest(*blocks)
            last = _Blocks(np.array(b, order="C") for b in blocks)
            last.key = blocks.key
            last.parts = _split(last)
            keys[(s, k)] = last
        blocks.parts = last.parts
        return blocks

    def _lead_name(self, blocks):
        return self.name if self.name is not None else f"the lead of {len(blocks[0])} orbitals per principal layer"

    def _check_residual(self, z, lead, report, note=""):
        residual = report["residual"]
        if residual > max(self._warn_above, self.tolerance):
            self._warn_once("inaccurate", z, f"lead self-energy of {lead} at energy {z:.12g} eV: the result satisfies "
                                             f"the surface equation only to {residual:.1e} relative "
                                             f"({report['route']}){note}")

    # ---- special energies ------------------------------------------------------------------

    def _per_mode(self, blocks, energy, with_modes=False):
        """Next to a band edge of a lead that falls apart into a chain per transverse mode
        (H01 = t I, S01 = s I, S00 = sigma I: a square strip, a chain): the dict of
        `_selfenergy.per_mode_edge` at the real `energy` (the bias subtracted exactly),
        "near" False further than the lead's reach from every edge; None for a lead of
        another form. Each mode's distance from its edge is taken to double-double there, so
        its closed form gives Sigma to rounding at any distance, for the cost of an ordinary
        energy: no series round the edge, no circles. The energy lies on an edge where it is
        that edge written in double precision (within half a rounding step of it); a step
        further off it gets the value at the distance that is there."""
        if not all(map(_scalar_block, blocks[1:])):
            return None  # (what the compiled check would find, without copying the blocks)
        e, e_low = self._lead_energy(energy)
        h00, h01 = blocks[0], blocks[2]
        scale = max(float(np.abs(h01).max(initial=0)), float(np.abs(h00).max(initial=0)), 1e-3)
        return _selfenergy.per_mode_edge(*blocks, e, e_low, self._reach * scale, 0.5 * np.spacing(abs(energy)),
                                         with_modes)

    def _per_mode_block(self, got, blocks, z, lead):
        """The block of `_per_mode`'s dict `got` next to (or on) an edge at the real z."""
        h00, h01 = blocks[0], blocks[2]
        scale = max(float(np.abs(h01).max(initial=0)), float(np.abs(h00).max(initial=0)), 1e-3)
        d, d_low = got["distance"]
        mat, edge = got["sigma"], None
        where = f"lead self-energy of {lead} at energy {z:.12g} eV"
        if got["at_edge"]:
            self._warn_once("edge", z, f"{where}: the energy lies on a band edge of the lead (its modes at k = "
                                       f"{got['k0']:.6g} have no group velocity); they count as closed channels, the "
                                       f"self-energy is the limit from the side where they are closed")
            side, closed, distance, edge = got["closed_side"], True, 0.0, got["slope"]
        else:
            side = -1 if d < 0 else 1
            closed, distance = side == got["closed_side"], float(d + d_low)
            if got["accuracy"] > self._warn_above:
                self._warn_once("near", z, f"{where}: the energy lies {abs(d):.1e} eV from {got['e0'][0] + self.bias:.12g}"
                                           f" eV, a band edge of the lead; the self-energy, taken per transverse mode, "
                                           f"is accurate to about {_figure(got['accuracy'])} (relative) there")
        if got["channels"] == 0:
            # (no open channel: Sigma Hermitian, Gamma zero, as at any special energy)
            mat = 0.5 * (mat + mat.conj().T)
        block = SelfEnergyBlock(np.ascontiguousarray(mat), None, edge)
        block.branch_point = (_rounded_sum(*got["e0"], self.bias), side)
        block.energy_scale = scale
        block.turns = 2
        block.distance = distance
        block.closed = closed
        block.accuracy = float(got["accuracy"])
        block.channels = int(got["channels"])
        return block

    @staticmethod
    def _lead_data(blocks):
        """What the process learnt of the lead of these blocks (see `_lead_data`)."""
        return _lead_data(blocks)

    @staticmethod
    def _kept_series(blocks, found):
        """(series, why none) kept round the special energy `found` of the lead of these
        blocks, or None where none is kept."""
        return _cache.CACHE.get(("series", _key(blocks), found))

    def _known_special_energy(self, blocks, e):
        """The special energy within reach of the lead energy e among those the process
        found for this lead (each with its own reach, see `_zone_bands`), or None. Only
        inside the circle its series was taken on is a known one sure to be the nearest
        (that circle holds no other point where Sigma is singular); further out the lead
        looks again (`_special_energy`), as it would have in a fresh process: a band's
        extremum or the bands at k = 0 or 1/2 may lie nearer to e."""
        near = []
        for found, within in self._lead_data(blocks)["known"]:
            apart = abs(e - found[0])
            if apart > within:
                continue
            series = (self._kept_series(blocks, found) or (None,))[0]
            if series is None or series.turns == 1 or apart < series.radius:
                near.append(found)
        return min(near, key=lambda found: abs(e - found[0]), default=None)

    def _zone(self, blocks):
        """The lead's bands at k = 0 and 1/2 with their reach (`_zone_bands`), learnt once."""
        data = self._lead_data(blocks)
        zone = data["zone"]
        if zone is None:
            zone = _zone_bands(blocks, data["scale"], self._reach)
            _learn(blocks, zone=zone)
        return zone

    def _found_within(self, blocks, zone, e, found):
        """How far from the special energy `found` Sigma is taken round it, or None where the
        lead energy e lies further: an extremum at k = 0 or 1/2 keeps its band's reach, any
        other the lead's."""
        scale = self._lead_data(blocks)["scale"]
        at = zone[(np.abs(zone[:, 0] - found[0]) <= 1e3 * np.finfo(float).eps * scale)
                  & (np.abs(zone[:, 1] - abs(found[2])) < 1e-12)] if len(zone) else zone
        within = max(self._reach * scale, at[:, 2].max(initial=0.0))
        return None if abs(e - found[0]) > within else within

    def _next_to_zone_edge(self, blocks, z, lead):
        """The block at the real z next to a band of the lead at k = 0 or 1/2 (critical there
        by symmetry) where that band's extremum is an ordinary edge, Sigma without a pole
        there (`_ordinary_edge`); else None. Such an edge is found from the lead's bands there,
        learnt once, so the modes at z (an ordinary energy's cost) are not asked for first:
        its own route takes them, with the edge's two factors refined."""
        zone = self._zone(blocks)
        e = z.real - self.bias
        near = zone[np.abs(zone[:, 0] - e) <= zone[:, 2]] if len(zone) else zone
        if not len(near):
            return None
        reach = self._reach * self._lead_data(blocks)["scale"]
        found = _selfenergy.special_energy(*blocks, e, [], [], max(reach, near[:, 2].max()),
                                           [tuple(x) for x in near[:, :2]])
        within = None if found is None else self._found_within(blocks, zone, e, found)
        if within is None:
            return None
        edge = self._ordinary_edge(blocks, found)
        if edge is None or edge["pole"]:
            return None
        block = self._edge_block(blocks, edge, z, lead)
        if block is not None:
            _learn(blocks, known=(found, within))
        return block

    def _special_energy(self, blocks, e, report):
        """(E0, E0_low, k0) of the special energy within reach of the lead energy e, or None.
        The lead's modes at e point to it (a slow mode, a band edge), or, for a lead with
        real blocks, its bands at k = 0 and 1/2 (critical by symmetry) lie within reach."""
        if len(blocks[0]) == 0 or not np.any(blocks[2]) and not np.any(blocks[3]):
            return None
        found = self._known_special_energy(blocks, e)
        if found is not None:
            return found
        data = self._lead_data(blocks)
        reach = self._reach * data["scale"]
        zone = self._zone(blocks)
        near = zone[np.abs(zone[:, 0] - e) <= zone[:, 2]] if len(zone) else zone
        factors, slow = report.get("bloch_factors"), report.get("slow_factors")
        if not len(near) and factors is None and not report.get("band_edges"):
            return None
        within = max(reach, near[:, 2].max(initial=0.0))
        found = _selfenergy.special_energy(*blocks, e, [] if factors is None else list(factors),
                                           [] if slow is None else list(slow), within,
                                           [tuple(x) for x in near[:, :2]])
        # (the pairs of modes of opposite velocity whose factors lie close together: those
        # whose bands meet within ten times the reach, in their linear model)
        pairs = [p[:2] for p in report.get("close_pairs", ()) if p[2] <= 10 * reach]
        if found is None and pairs:
            found = _band_crossing(blocks, e, pairs, reach, data["scale"])
            if found is not None:
                _learn(blocks, crossing=found)
        if found is not None:
            within = self._found_within(blocks, zone, e, found)
            if within is None:
                return None
            _learn(blocks, known=(found, within))
        return found

    def _series(self, blocks, found):
        """The series of Sigma round the special energy `found` (kept by the process), or
        None where no circle lets it be taken (why: `_refusal`)."""
        kept = self._kept_series(blocks, found)
        if kept is not None:
            return kept[0]
        try:
            kept = (_selfenergy.SelfEnergySeries(*blocks, *found, self._radius * self._lead_data(blocks)["scale"]),
                    None)
        except RuntimeError as exc:
            kept = (None, str(exc).split(": ", 1)[-1])
        size = _cache.footprint(kept) + (0 if kept[0] is None else _series_bytes(kept[0], len(blocks[0])))
        _cache.CACHE.put(("series", _key(blocks), found), kept, size)
        return kept[0]

    def _refusal(self, blocks, found, default):
        """Why no series round the special energy `found` was had (`default` where that is
        not known)."""
        return (self._kept_series(blocks, found) or (None, None))[1] or default

    def _followed(self, blocks, e, d):
        """(Sigma, modes) at the lead energy e, d = e - E0, from the modes at e followed down
        from e + i |d| (kept by the process: the transmission, the DOS and the channels ask for
        the same energy), or None where they cannot be followed."""
        return _cache.CACHE.kept(("followed", _key(blocks), float(e)),
                                 lambda: _selfenergy.followed(*blocks, e, abs(d)))

    @staticmethod
    def _taken_by_modes(data, found, series):
        """Whether Sigma next to the special energy `found` is taken from the modes at the
        energy: where nothing branches at E0 (a series of one turn) and Sigma has a pole
        there (an end state of the lead where its bands cross: a metallic armchair ribbon's
        at E = 0, whose residue, not the crossing, makes Sigma large), and next to bands that
        cross where no series of one turn without a pole is had. (Next to a crossing the
        modes at E tell an outgoing factor from the incoming one beside it only to some eps
        over their distance, |d| / |v|: Sigma is taken round E0 as round any other special
        energy. At E0 itself the caller takes the modes there, which part the two by their
        velocities.)"""
        if series is not None and series.turns == 1 and series.pole:
            return True
        return found in data["crossings"] and (series is None or series.turns != 1)

    def _next_to(self, blocks, series, e, d, d_low):
        """How Sigma is taken at the lead energy e next to (not at) a special energy, E - E0
        = d + d_low (`_from_special_energy`): ("series", Sigma, accuracy) from the series round
        it, where it reaches e (inside its circle) and its estimated error is below that of
        the modes at e followed down from above; else ("followed", Sigma, accuracy, modes) from
        those; None where neither can be had."""
        # (inf where d is subnormal: the modes followed down there carry no digit)
        with np.errstate(over="ignore"):
            followed_accuracy = self._followed_margin * np.finfo(float).eps * self._lead_data(blocks)["scale"] / abs(d)
        taken = None
        if series is not None and abs(d) < series.radius:
            mat, accuracy = series.at(d, d_low)
            if accuracy <= followed_accuracy:
                return "series", mat, accuracy
            taken = ("series", mat, accuracy)
        got = self._followed(blocks, e, d)
        if got is None:
            return taken
        return "followed", got[0], followed_accuracy, got[1]

    def _nearest_followed(self, blocks, e0, d):
        """(d', Sigma, modes) from the modes followed down at the lead energy E0 + d', the
        nearest to E0 on the side of d (|d'| = |d| times a power of 8, below 1e-12 of the
        lead's scale) where they can be followed, or None. (Where the modes at E cannot be
        followed down to it, within some rounding steps of the scale from E0.)"""
        side = -1.0 if d < 0 else 1.0
        scale = self._lead_data(blocks)["scale"]
        step = abs(d) or np.finfo(float).eps * scale
        while step < 1e-12 * scale:
            step *= 8.0
            got = self._followed(blocks, e0 + side * step, step)
            if got is not None and got[1] is not None:
                return side * step, got[0], got[1]
        return None

    def _across(self, blocks, e0):
        """(d', Sigma, modes) at E0 itself where bands cross there and no series round it is
        had (extrema of the bands lie so close beside E0 that every circle the lead or the
        device takes round it holds them too, and gives the values beyond them: T = 1 for
        the 5 channels a 5-chain zigzag ribbon in a field of 3e-4 flux quanta has at E = 0).
        Sigma is analytic at a crossing: the mean of Sigma at the nearest energies on either
        side where the modes can be followed, E0 -+ d' (`_nearest_followed`), where both
        have the same channels open and agree to a tenth; else None (a touching point,
        where Sigma has a pole at E0 and no limit: T and the DOS are taken round it)."""
        eps = np.finfo(float).eps * self._lead_data(blocks)["scale"]
        below, above = (self._nearest_followed(blocks, e0, s * eps) for s in (-1.0, 1.0))
        if below is None or above is None or len(below[2]["k"]) != len(above[2]["k"]):
            return None
        apart = np.abs(above[1] - below[1]).max()
        if not apart <= 0.1 * max(np.abs(above[1]).max(), np.abs(below[1]).max()):
            return None
        return max(above[0], -below[0]), 0.5 * (above[1] + below[1]), above[2]

    def _beyond_following(self, blocks, series, e0, d):
        """(d', Sigma, modes, mean) where the modes at the lead energy E0 + d cannot be followed
        down to it: next to bands that cross with no series round E0, within half the
        distance of the nearest energies where they can be followed on either side, their
        mean (`_across`, mean True: Sigma is analytic there, and that mean is its value at
        E0 to second order); else those at the nearest energy on the side of d
        (`_nearest_followed`). None where neither is had."""
        if series is None:
            crossing = self._across(blocks, e0)
            if crossing is not None and abs(d) <= 0.5 * crossing[0]:
                return crossing + (True,)
        got = self._nearest_followed(blocks, e0, d)
        return None if got is None else got + (False,)

    @staticmethod
    def _paired(blocks, data):
        """Whether the lead's bands come in groups of one energy (`_paired_bands`), learnt
        once."""
        if data["paired"] is None:
            paired = _paired_bands(blocks, data["scale"])
            _learn(blocks, paired=paired)
            return paired
        return data["paired"]

    def _lead_energy(self, energy):
        """(e, e_low): the lead energy `energy` - bias in double-double (e rounded, e + e_low
        exact)."""
        e = energy - self.bias
        back = e - energy
        return e, (energy - (e - back)) - (self.bias + back)

    def _from_special_energy(self, energy, found):
        """(e, d, d_low): the lead energy e = `energy` - bias (rounded) and E - E0 = d +
        d_low in double-double, the bias subtracted exactly: next to E0 a bias whose sum
        with E0 rounds (0.3 + 0.05 eV) would move d by a rounding step of the energy, some
        3e-17 eV, 0.3 % of d 1e-14 eV from E0 (and T by a quarter of that at a K^4 edge)."""
        e0, e0_low, _ = found
        e, e_low = self._lead_energy(energy)
        # e - e0 is exact (the two lie within a factor of two)
        d_high = e - e0
        rest = e_low - e0_low
        d = d_high + rest
        return e, d, (d_high - d) + rest

    def _ordinary_edge(self, blocks, found):
        """The description of the special energy `found` where it is an ordinary band edge
        (one band's quadratic extremum, two Bloch factors meeting there alone:
        `_selfenergy.ordinary_edge`), with "pole" whether Sigma has a pole there; else None.
        Decided once per lead and edge.

        Sigma has a pole at such an edge where the lead's states there meet its coupled
        orbitals in dependent amplitudes (a zigzag ribbon's bands' extrema inside the zone,
        where the modes at k0 and -k0 do): it grows like |d|^-1/2 towards E0, and the modes at
        E, refined, give its large part to some eps over its small singular values s ~ |d|^1/2
        (1e-10 of it 1e-12 eV off), where the series round E0 keeps rounding: that edge
        takes the series, and the modes where no series is had."""
        def decide():
            edge = _selfenergy.ordinary_edge(*blocks, *found)
            if edge is None:
                return None
            # (at E0 itself a pole shows as dependent amplitudes to rounding)
            mat, info = _selfenergy.edge_self_energy(*blocks, *edge["e0"], edge, 0.0, 0.0, with_slope=False)
            edge["pole"] = mat is None or info["pole"] is not None
            return edge

        return _cache.CACHE.kept(("ordinary", _key(blocks), found), decide)

    def _next_to_edge(self, blocks, edge, energy, with_modes=False):
        """(sigma, dict) of `_selfenergy.edge_self_energy` at the real `energy` next to the
        ordinary `edge`, or (None, why), with d = E - E0 (double-double, the bias subtracted
        exactly; 0 where the energy is E0 written in double precision): (got, d, d_low). Kept
        by the process: the transmission, the DOS and the channels ask for the same energy."""
        e, e_low = self._lead_energy(energy)
        e0, e0_low = edge["e0"]
        d_high = e - e0
        rest = e_low - e0_low
        d = d_high + rest
        d_low = (d_high - d) + rest
        if _at_special_energy(d, e0, energy):
            d = d_low = 0.0

        def solve():
            return _selfenergy.edge_self_energy(*blocks, e, e_low, edge, d, d_low, with_modes)

        got = _cache.CACHE.kept(("edge", _key(blocks), e, e_low, with_modes), solve)
        return got, d, d_low

    # An ordinary edge's self-energy states this many rounding steps, and as many over the
    # least distance of the factors it is made of from the others (but for the edge's two,
    # refined): what its modes at E keep (measured 3 to 25 eps on strips of 5 with and
    # without overlaps, armchair and zigzag ribbons, 6 to 8 eps over that distance on
    # triangular strips of 6 and 12, up to 1.1e-13 next to where their bands crowd at k = 1/2).
    _edge_rounding = 32.0

    def _edge_block(self, blocks, edge, z, lead):
        """The block at the real z next to (or on) the ordinary `edge` (`_ordinary_edge`):
        the modes at z with the edge's two factors refined in double-double, exact to rounding
        however close to it; None where they could not be had (the caller takes the route
        round a special energy)."""
        (mat, info), d, d_low = self._next_to_edge(blocks, edge, z.real)
        if mat is None:
            return None
        scale = self._lead_data(blocks)["scale"]
        e0, e0_low = edge["e0"]
        where = f"lead self-energy of {lead} at energy {z:.12g} eV"
        pole = info["pole"]
        at_edge = d == 0.0 and d_low == 0.0
        # (a minimum's band is closed below it, a maximum's above)
        closed_side = -1 if edge["curvature"][0] > 0 else 1
        eps = np.finfo(float).eps
        # Sigma keeps some eps of its size but where it grows like |d|^-1/2 (a pole at E0: the
        # lead's states at the edge meet its coupled orbitals in dependent amplitudes), where
        # its large directions X diag(1/s) Y^H carry eps over their smallest s.
        accuracy = max(self._edge_rounding * eps * max(1.0, 1.0 / max(info["apart"], 1e-300)), info["residual"])
        if pole is not None and len(pole[2]) and np.min(pole[2]) > 0:
            accuracy = max(accuracy, self._edge_rounding * eps / float(np.min(pole[2])))
        if at_edge:
            k0 = edge["k0"]
            self._warn_once("edge", z, f"{where}: the energy lies on a band edge of the lead (its modes at k = "
                                       f"{k0:.6g} have no group velocity); they count as closed channels, the "
                                       f"self-energy is the limit from the side where they are closed")
            side, closed, distance = closed_side, True, 0.0
        else:
            side = -1 if d < 0 else 1
            closed, distance = bool(info["closed"]), float(d + d_low)
            if accuracy > self._warn_above:
                self._warn_once("near", z, f"{where}: the energy lies {abs(d):.1e} eV from {e0 + self.bias:.12g} eV, a "
                                           f"band edge of the lead; the self-energy, its modes there with the edge's "
                                           f"two refined, is accurate to about {_figure(accuracy)} (relative) there")
        if info["channels"] == 0 and pole is None:
            # (no open channel: Sigma Hermitian, Gamma zero, as at any special energy)
            mat = 0.5 * (mat + mat.conj().T)
        block = SelfEnergyBlock(np.ascontiguousarray(mat), pole, info["slope"] if at_edge else None)
        block.branch_point = (_rounded_sum(e0, e0_low, self.bias), side)
        block.energy_scale = scale
        block.turns = 2
        block.distance = distance
        block.closed = closed
        block.accuracy = float(accuracy)
        block.channels = int(info["channels"])
        return block

    def _around(self, found, blocks, z, lead):
        """The block at the real energy z next to or at the special energy `found`: at E0 the
        limit from the series round it; next to it Sigma at z from that series or from the
        modes at z followed down from above (`_next_to`). None at E0 where nothing branches
        there (the modes at z take the factors apart), next to it where the modes at z are
        taken (`_taken_by_modes`), or where neither will do (the modes at z are taken as
        they are, with a warning that they cannot be vouched for)."""
        # An ordinary band edge takes its own route, no series, no circles; where Sigma has a
        # pole there, where no series is had.
        edge = self._ordinary_edge(blocks, found)
        if edge is not None and not edge["pole"]:
            block = self._edge_block(blocks, edge, z, lead)
            if block is not None:
                return block
        e0, e0_low, _ = found
        e, d, d_low = self._from_special_energy(z.real, found)
        data = self._lead_data(blocks)
        scale = data["scale"]
        series = self._series(blocks, found)
        if series is None and edge is not None and edge["pole"]:
            block = self._edge_block(blocks, edge, z, lead)
            if block is not None:
                return block
        where = f"lead self-energy of {lead} at energy {z:.12g} eV"
        if self._taken_by_modes(data, found, series) or (series is not None and series.turns == 1
                                                          and _at_special_energy(d, e0, z.real)):
            return None
        refused = "" if series is not None else (f"the self-energy could not be taken round that energy "
                                                 f"({self._refusal(blocks, found, 'no circle round it will do')})")
        # Where the energy is E0 (+ the bias) written in double precision (E0 known to
        # double-double) it is E0: a user who asks for the band edge gets its limit, and one a
        # rounding step further off the value there.
        at_e0 = _at_special_energy(d, e0, z.real)
        edge = touching = pole = channels = None
        side = -1 if d < 0 else 1
        closed = False
        turns = None if series is None else series.turns
        crossing = self._across(blocks, e0) if at_e0 and series is None else None
        if at_e0 and series is None and crossing is None:
            # No limit of Sigma can be had: the transmission and the DOS are taken around E0
            # from the leads' continued self-energies (which say how far they can be
            # vouched for); on the side where the lead has fewer open channels they count
            # as closed.
            mat, _ = self._direct(blocks, z)
            accuracy = None
            touching = scale
            counts = {}
            for s in (-1, 1):
                got = self._followed(blocks, e0 + s * 1e-9 * scale, 1e-9 * scale)
                counts[s] = None if got is None or got[1] is None else len(got[1]["k"])
            if None not in counts.values() and counts[-1] != counts[1]:
                side = min(counts, key=counts.get)
                closed = True
            # Where the lead's modes came back round none of its circles, down to the
            # smallest, each of them holds other points where its factors meet (the extrema
            # beside bands that cross, split from a touching point by a field): the device's
            # circles, no smaller, give the values beyond those points (T = 1 where 7
            # channels are open at E0), and nothing of them can be vouched for.
            inside = "did not come back" in self._refusal(blocks, found, "")
            self._warn_once("edge", z, f"{where}: the energy lies where Bloch factors of the lead meet (its modes at "
                                       f"k = {found[2]:.6g} have no group velocity), and {refused}: the self-energy "
                                       f"there has no limit that can be vouched for; the transmission and the DOS are "
                                       f"taken around it" + (
                                           ", on circles that hold other points where they meet, and have no digit "
                                           "that can be vouched for" if inside else "") +
                                       ", the other results at this energy (eigen-channels, scattering states, "
                                       "Keldysh functions, densities) are not limits")
        elif at_e0 and crossing is None:
            # The energy is E0: the limit there.
            mat, accuracy = series.at(0.0, 0.0, series.pole)
            text = (f"{where}: the energy lies on a band edge of the lead (its modes at k = {found[2]:.6g} have no "
                    f"group velocity); ")
            if series.closed_side:
                # Where the device itself is singular at E0 (a perfect wire: the edge's
                # standing wave runs through it) the Green's-function solves take the closed
                # side's limit with Sigma's slope there, its square-root term. Where Sigma has
                # a pole at E0 too (the lead ends in a state of its own at the threshold) its
                # regular part is given, and the pole's directions, which the solves border:
                # no slope is needed. Where more than two factors meet (E - E0 ~ k^4, ...) Sigma
                # changes like |d|^(1/m) and the device's closed waves take terms of several
                # orders: the transmission and the DOS are the closed side's limits from its
                # continuation round E0.
                if series.pole:
                    x, y = series.pole_directions()
                    pole = (x, y, np.zeros(x.shape[1]))
                elif series.turns <= 2:
                    edge = series.slope(series.closed_side)
                else:
                    touching = scale
                side = series.closed_side
                closed = True
                text += "they count as closed channels, the self-energy is the limit from the side where they are closed"
            else:
                # Open on both sides (bands that touch, E - E0 ~ q^n): Sigma has no limit where
                # it has a pole, and the device's states may run through it with no velocity;
                # the transmission and the DOS take their limits from Sigma continued round E0,
                # with the lead's energy scale for the circles' radii.
                if series.pole:
                    mat, _ = self._direct(blocks, z)
                    accuracy = None
                touching = scale
                text += ("they are open on both sides of it (bands that touch, E ~ q^n): the transmission and the DOS "
                         "are their limits there, taken around it; the other results at this energy (eigen-channels, "
                         "scattering states, Keldysh functions, densities) are not")
            self._warn_once("edge", z, text)
        else:
            nearest = mean = None
            if crossing is not None:
                # (at E0 of bands that cross, no series round it: see `_across`)
                nearest, mat, modes = crossing
                taken = ("followed", mat, float("inf"), modes)
                self._warn_once("near", z, f"{where}: the energy lies where bands of the lead cross, and {refused}: the "
                                           f"self-energy is the mean of those {nearest:.1e} eV on either side of it, "
                                           f"the nearest where the modes can be followed, and has no digit that can "
                                           f"be vouched for at the energy itself")
            else:
                taken = self._next_to(blocks, series, e, d, d_low)
            if taken is None:
                # Within some rounding steps of the lead's scale from E0 the modes at the
                # energy cannot be followed down to it, and taken as they are they tell none of
                # the factors that meet apart (six modes of no velocity, counted closed, where
                # bands cross with six channels open: T -0.5 .. 10 for 6). Sigma is then taken
                # as the nearest energy where they can be followed gives it (`_beyond_following`):
                # no digit vouched for, but the channels that energy has open.
                got = self._beyond_following(blocks, series, e0, d)
                if got is not None:
                    nearest, mat, modes, mean = got
                    taken = ("followed", mat, float("inf"), modes)
                if taken is None:
                    self._warn_once("near", z, f"{where}: the energy lies {abs(d):.1e} eV from {e0 + self.bias:.12g} "
                                               f"eV, where Bloch factors of the lead meet, and "
                                               f"{refused or 'the modes there'} could not be followed down to it: the "
                                               f"self-energy at the energy itself has no digit that can be vouched for")
                    return None
                taken_as = (f"the mean of those {abs(nearest):.1e} eV on either side of that energy, where bands of the "
                            f"lead cross," if mean else f"taken {abs(nearest):.1e} eV from that energy,")
                self._warn_once("near", z, f"{where}: the energy lies {abs(d):.1e} eV from {e0 + self.bias:.12g} eV, "
                                           f"where Bloch factors of the lead meet, and {refused or 'the modes there'} "
                                           f"could not be followed down to it: the self-energy is {taken_as} the "
                                           f"nearest where they can, and has no digit that can be vouched for at the "
                                           f"energy itself")
            how, mat, accuracy = taken[:3]
            if how == "followed":
                turns = None  # (no series in h at this energy)
            if series is not None and series.closed_side:
                closed = side == series.closed_side
            # Where the lead has no open channel at E, Sigma is Hermitian: its anti-Hermitian
            # part would be rounding, some eps |Sigma|, which Gamma = i (Sigma - Sigma^H) and
            # the DOS of G Gamma G^H on the closed side would carry (1e-10 per orbital in a
            # staggered ribbon's gap, where the wire has no state). The modes are counted
            # from the factors the series has, without their vectors (those of a wide lead's
            # hundred modes cost some 140 ms at 60 orbitals); the outgoing ones bound T.
            if how == "followed":
                modes = taken[3]
                counted = None if modes is None else (len(modes["k"]), int(np.count_nonzero(modes["velocity"] > 0)))
            else:
                counted = series.channels(d, d_low)
            if counted is not None and counted[0] == 0:
                mat = 0.5 * (mat + mat.conj().T)
            channels = None if counted is None else counted[1]
            if series is None or series.pole or how == "followed":
                # Sigma grows like |d|^(-(m-1)/m) towards E0 where it has a pole there (and
                # where the semi-infinite lead has states of its own close by): the
                # Green's-function solves that take it as it is lose some eps |Sigma|^2 (and
                # would see states of the device in its rounding). Its large directions go in
                # the pole's form, Sigma = Sigma0 + X diag(1/s) Y^H with small s > 0, which
                # they border instead.
                u, sv, vh = np.linalg.svd(mat)
                large = sv > 1e3 * scale
                if large.any():
                    pole = (u[:, large], vh[large].conj().T, 1.0 / sv[large])
            if nearest is None and (accuracy > self._warn_above or refused):
                how_good = (f"accurate to about {_figure(accuracy)} (relative) there" if accuracy < 1 else
                            f"has no digit that can be vouched for there (its estimated error is "
                            f"{_figure(accuracy)} relative)")
                taken_as = ("taken round that energy" if how == "series" else
                            "taken from the modes at the energy followed down from above it")
                self._warn_once("near", z, f"{where}: the energy lies {abs(d):.1e} eV from {e0 + self.bias:.12g} "
                                           f"eV, where Bloch factors of the lead meet{'; ' + refused if refused else ''}"
                                           f"; the self-energy, {taken_as}, is {how_good}")
        if self._paired(blocks, data):
            # (bands in groups of one energy that no reordering of the orbitals takes apart:
            # their Bloch factors come twice or more, and rounding splits them)
            accuracy = float("inf")
            self._warn_once("paired", z, f"{where}: bands of the lead come in pairs of one energy at every wave vector "
                                         f"(a symmetry that no reordering of its orbitals takes apart), whose Bloch "
                                         f"factors rounding splits: next to {e0 + self.bias:.12g} eV, where factors "
                                         f"meet, they cannot be told apart, and the self-energy has no digit that can "
                                         f"be vouched for")
        block = SelfEnergyBlock(np.ascontiguousarray(mat), pole, edge)
        block.branch_point = (_rounded_sum(e0, e0_low, self.bias), side)
        block.energy_scale = scale
        block.turns = turns
        block.distance = float(d + d_low)
        block.closed = closed
        if accuracy is not None:
            block.accuracy = float(accuracy)
        if not at_e0 and pole is None and turns is not None and turns > 2:
            with np.errstate(all="ignore"):
                try:
                    surface = np.linalg.inv(e * blocks[1] - blocks[0] - mat)
                    block.folding = float(np.abs(surface).max())
                except np.linalg.LinAlgError:
                    block.folding = float("inf")
        if touching is not None:
            block.touching = touching
        if channels is not None:
            block.channels = channels
        return block

    def propagating_modes(self, energy):
        """The lead's propagating modes at the real energy next to an energy E0 where its
        Bloch factors meet (where the modes at the energy itself cannot tell them apart),
        as the self-energy there takes them: from the series of the factors followed round
        E0, or from the modes at the energy followed down from above it (next to a band edge
        of a lead of one chain per transverse mode, from its closed form): a dict of ``k``,
        ``lambda``, ``velocity`` (energy per radian, > 0 outgoing), ``u0`` and ``u1`` (nb x
        m, each mode on two successive principal layers, orthonormal in S(k)), by ascending
        k. None elsewhere (and at E0 itself, but where bands cross there with no series
        round it: those at the energies its Sigma is taken from, `_across`), where the modes
        at the energy are to be taken."""
        blocks = self._blocks()
        z = complex(energy)
        if z.imag > 0 and z.imag >= self.eta:
            return None
        if blocks.parts is None:
            return self._propagating_modes(blocks, z)
        pieces = _each_part(blocks.parts, lambda part: self._propagating_modes(part, z))
        if all(modes is None for _, modes in pieces):
            return None
        # (a part whose modes at the energy are to be taken: those, from its own equations)
        e = z.real - self.bias
        pieces = [(index, _selfenergy.modes(*part, e) if modes is None and part is not None else modes)
                  for (index, modes), (_, part) in zip(pieces, blocks.parts)]
        if any(modes is None and part is not None for (_, modes), (_, part) in zip(pieces, blocks.parts)):
            return None
        return _joined_modes(len(blocks[0]), [(index, modes) for index, modes in pieces if modes is not None])

    def _propagating_modes(self, blocks, z):
        """`propagating_modes` at the real z of the lead of these blocks (one part)."""
        per_mode = self._per_mode(blocks, z.real, with_modes=True)
        if per_mode is not None:
            return per_mode.get("modes")
        e = z.real - self.bias
        found = self._known_special_energy(blocks, e)
        if found is None:
            mat, report = self._direct(blocks, complex(z.real))
            found = self._special_energy(blocks, e, report)
        if found is None:
            return None
        edge = self._ordinary_edge(blocks, found)
        if edge is not None and (not edge["pole"] or self._series(blocks, found) is None):
            (mat, info), d, d_low = self._next_to_edge(blocks, edge, z.real, with_modes=True)
            if mat is not None:
                return None if d == 0.0 and d_low == 0.0 else info["modes"]
        e, d, d_low = self._from_special_energy(z.real, found)
        series = self._series(blocks, found)
        if _at_special_energy(d, found[0], z.real):
            crossing = self._across(blocks, found[0]) if series is None else None
            return None if crossing is None else crossing[2]
        if self._taken_by_modes(self._lead_data(blocks), found, series):
            return None
        taken = self._next_to(blocks, series, e, d, d_low)
        if taken is None:
            got = self._beyond_following(blocks, series, found[0], d)
            return None if got is None else got[2]
        if taken[0] == "followed":
            return taken[3]
        return series.modes(*blocks, d, d_low, e)

    def _direct(self, blocks, z):
        return _selfenergy.lead_self_energy(*blocks, z, self.bias, self.eta, self.tolerance, self.max_iterations,
                                            True, "")

    def continued(self, energy, radius, points=24):
        """The self-energy continued analytically round the real energy E0 = `energy`
        (where Bloch factors of the lead meet: Sigma is analytic in h, h^m = E - E0, for
        some m, not in E).

        Sigma is followed from the retarded one at E0 + i radius along the circle E0 +
        radius exp(i phi), turn after turn, until its modes come back to those it started
        from: after `turns` turns (1 where nothing branches within the circle). Returns
        (turns, blocks), the SelfEnergyBlocks at phi = 2 pi (j + 1/2) / points, j = 0 ..
        turns points - 1, of that continuation (phi counted from the real axis above E0,
        through E0 - radius on the first turn). None where it cannot be followed: the
        circle meets other branch points (a smaller radius may do)."""
        blocks = self._blocks()
        e0 = float(np.real(energy)) - self.bias
        if blocks.parts is not None:
            return self._joined_continued(blocks, e0, radius, points)
        return self._continued(blocks, e0, radius, points)

    def _joined_continued(self, blocks, e0, radius, points):
        """`continued` of a lead in parts (`_split`): each part's, over as many turns as all of
        them come back after (a part that comes back after fewer is repeated), or None where
        one cannot be followed. Kept by the parts' continuations (their tokens): the same
        ones give the same joined continuation, with one token."""
        pieces = _each_part(blocks.parts, lambda part: self._continued(part, e0, radius, points))
        got = [(index, result) for index, result in pieces if result is not None]
        if any(result is None for (_, result), (_, part) in zip(pieces, blocks.parts) if part is not None):
            return None
        tokens = tuple(result[1][0].circle for _, result in got)
        return _cache.CACHE.kept(("circles", _key(blocks), tokens), lambda: _joined_circle(len(blocks[0]), got, points))

    def _continued(self, blocks, e0, radius, points):
        """`continued` round the lead energy e0 of the lead of these blocks (one part)."""
        # The transmission and the DOS at one energy ask for the same circles, the energies
        # next to E0 for the same radii from the largest down (some 20), and so does every
        # device with this lead: the process keeps them (`_cache`).
        # A circle wider than the one the lead's own series was taken on may hold another
        # point where Sigma is singular (a band's extremum beside E0): two such circles
        # agree on the series of the ring outside both points, which is not Sigma's
        # inside it. Where the lead has its series round E0, no wider circle is followed.
        found = self._known_special_energy(blocks, e0)
        if found is not None and abs(found[0] - e0) <= 16 * np.spacing(abs(e0)):
            series = self._series(blocks, found)
            if series is not None and radius > series.radius * (1.0 + 1e-12):
                return None

        def follow():
            got = _selfenergy.continued(*blocks, e0, float(radius), int(points))
            result = None if got is None else (got[0], [SelfEnergyBlock(m) for m in got[1]])
            token = next(_CIRCLE_TOKENS)
            for block in [] if result is None else result[1]:
                block.continued = True
                block.circle = token
            return result

        return _cache.CACHE.kept(("circles", _key(blocks), e0, float(radius), int(points)), follow)

    def __getstate__(self):
        # The warnings given are worked out again; what the lead learnt of its blocks is the
        # process's (`_cache`), not the pickle's (one of an older version may hold it as
        # "_leads"), and so are the keys of its last blocks.
        state = dict(self.__dict__)
        state.pop("_leads", None)
        state.pop("_keys", None)
        state.pop("_warned", None)
        return state

    def _warn_once(self, kind, energy, text):
        # One warning per energy and lead (at this lead's bias): the walks call the same
        # lead at one energy several times (transmission, DOS, channels).
        warned = self.__dict__.setdefault("_warned", set())
        # (its text too, by its hash: the parts of a lead that no block couples speak each for
        # itself)
        key = (kind, energy, self.bias, self.s, self.pk, hash(text))
        if key in warned:
            return
        if len(warned) > 100000:
            warned.clear()
        warned.add(key)
        warnings.warn(text, RuntimeWarning, stacklevel=3)
