"""The self-energy next to a band edge that takes no series round it: a lead of one chain per
transverse mode in its closed form, and an ordinary edge (one band's quadratic extremum) from
the modes at the energy with the edge's two factors refined."""
import numpy as np

from kovra.transport import _cache, _selfenergy
from kovra.transport._lead_store import _key, _learn
from kovra.transport._selfenergy_block import SelfEnergyBlock, _at_special_energy, _figure, _rounded_sum


def _scalar_block(m):
    """Whether the square block `m` is a multiple of the identity (every entry off the
    diagonal zero, the diagonal one value)."""
    diagonal = np.diagonal(m)
    return bool(np.all(diagonal == diagonal[:1])) and np.count_nonzero(m) == np.count_nonzero(diagonal)


class EdgeRoutes:
    """The routes of `kovra.transport.selfenergy.LeadSelfEnergy` next to band edges (a mixin)."""

    def _per_mode(self, blocks, energy, with_modes=False):
        """Next to a band edge of a lead that falls apart into a chain per transverse mode
        (H01 = t I, S01 = s I, S00 = sigma I: a square strip, a chain): the dict of
        `_selfenergy.per_mode_edge` at the real `energy` (the bias subtracted exactly),
        "near" False further than the lead's reach from every edge; None for a lead of
        another form. Each mode's distance from its edge is taken to double-double there, so
        its closed form gives Sigma to rounding at any distance, for the cost of an ordinary
        energy: no series round the edge, no circles. The energy lies on an edge where it is
        that edge written in double precision (within half a rounding step of it); a step
        further off it gets the value at the distance that is there. `with_modes`: "modes",
        the propagating modes from the closed form within 1e-2 of the lead's scale of an edge
        (but on one), near it or not."""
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

    def _next_to_zone_edge(self, blocks, z, lead):
        """The block at the real z next to a band of the lead at k = 0 or 1/2 (critical there
        by symmetry) where that band's extremum is an ordinary edge, Sigma without a pole
        there (`_ordinary_edge`); else None. Such an edge is found from the lead's bands there,
        learnt once, so the modes at z (an ordinary energy's cost) are not asked for first:
        its own route takes them, with the edge's two factors refined."""
        e = z.real - self.bias
        zone = self._zone(blocks, e)
        near = zone[np.abs(zone[:, 0] - e) <= zone[:, 2]]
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
