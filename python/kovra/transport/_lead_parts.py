"""A lead whose orbitals fall apart into parts that no block couples: the parts split off, each
taken as a lead of its own, and their results joined into the whole lead's."""
import itertools

import numpy as np
import scipy.sparse
import scipy.sparse.csgraph

from kovra.transport import _cache
from kovra.transport._selfenergy_block import SelfEnergyBlock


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


# Tokens of the continuations `LeadSelfEnergy.continued` makes (each one once per process:
# what the analysis keeps of a device's samples on a circle names the leads' by them).
_CIRCLE_TOKENS = itertools.count(1)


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
