"""The self-energy next to and at a special energy of a lead round which it is continued: the
series round it, the modes followed down from above, the continuation on circles."""
import numpy as np

from kovra.transport import _cache, _selfenergy
from kovra.transport._lead_parts import _CIRCLE_TOKENS, _Blocks, _each_part, _joined_circle
from kovra.transport._lead_store import _key, _mirror_key, _series_bytes
from kovra.transport._selfenergy_block import SelfEnergyBlock, _at_special_energy, _figure, _rounded_sum


_MISSING = object()


class _Taken:
    """What the routes round a special energy make of Sigma at one energy: ``mat`` and its
    ``accuracy``, the pole's directions, the edge's slope, ``touching``, the open
    ``channels``, the ``side`` of E0 and whether the modes that meet are ``closed`` there,
    the ``turns`` of the series it came from."""

    mat = accuracy = pole = edge = touching = channels = None
    closed = False

    def __init__(self, side, turns):
        self.side = side
        self.turns = turns


class RoundSpecialEnergy:
    """The routes of `kovra.transport.selfenergy.LeadSelfEnergy` round a special energy (a
    mixin)."""

    @staticmethod
    def _kept_series(blocks, found):
        """(series, why none) kept round the special energy `found` of the lead of these
        blocks, or None where none is kept. (The series of a lead's mirror image is kept by
        E0 alone: the wave vector where the factors meet is the mirror's -k0.)"""
        return (_cache.CACHE.get(("series", _key(blocks), found))
                or _cache.CACHE.get(("mirror series", _key(blocks), found[0], found[1])))

    def _mirror_of(self, blocks):
        """(mirror, canonical, sibling) where this lead has a mirror image of its own kind
        (real blocks, H00 and S00 symmetric) that is another lead (H01 or S01 not symmetric):
        its blocks (H01 and S01 transposed: a ribbon's other end), whether this lead's walk
        round a special energy is the one the pair's series come from (the lesser digest:
        so each lead's series is the same bits whichever of the two a process meets first,
        and whether or not it meets the other), and whether another lead of the device is
        that mirror at this spin and k-point. None otherwise."""
        h00, s00, h01, s01 = blocks
        key = None if blocks.parts is not None else _mirror_key(blocks)
        if key is None or not (np.array_equal(h00, h00.T) and np.array_equal(s00, s00.T)):
            return None
        mirror = _Blocks(np.array(b, order="C") for b in (h00, s00, h01.T, s01.T))
        mirror.key = key
        sibling = False
        for hsd, couple in self.__dict__.get("_others", ()):
            try:
                theirs = (hsd.H[self.s][self.pk].recover(), hsd.S[self.pk].recover(),
                          couple.H[self.s][self.pk].recover(), couple.S[self.pk].recover())
            except (IndexError, TypeError, AttributeError):
                continue
            sibling = sibling or all(a.shape == b.shape and np.array_equal(a, b) for a, b in zip(theirs, mirror))
        return mirror, _key(blocks) < mirror.key, sibling

    def _series(self, blocks, found):
        """The series of Sigma round the special energy `found` (kept by the process), or
        None where no circle lets it be taken (why: `_refusal`). A lead and its mirror image
        (`_mirror_of`) take theirs from one walk, the lesser digest's: that one's series is
        its own, the other's its mirror's (the lead's own walk where that is not had), each
        kept for the lead it is."""
        kept = self._kept_series(blocks, found)
        if kept is not None:
            return kept[0]
        pair = self._mirror_of(blocks)
        radius = self._radius * self._lead_data(blocks)["scale"]
        if pair is not None and not pair[1]:
            mirror = pair[0]
            try:
                walked = _selfenergy.SelfEnergySeries(*mirror, *found, radius, True)
            except RuntimeError:
                walked = None
            theirs = None if walked is None else walked.mirror()
            if walked is not None:
                self._keep_series(("mirror series", mirror.key, found[0], found[1]), (walked, None), len(blocks[0]))
            if theirs is not None:
                self._keep_series(("series", _key(blocks), found), (theirs, None), len(blocks[0]))
                return theirs
        try:
            kept = (_selfenergy.SelfEnergySeries(*blocks, *found, radius, pair is not None and pair[1] and pair[2]),
                    None)
        except RuntimeError as exc:
            kept = (None, str(exc).split(": ", 1)[-1])
        self._keep_series(("series", _key(blocks), found), kept, len(blocks[0]))
        theirs = None if kept[0] is None or pair is None else kept[0].mirror()
        if theirs is not None:
            self._keep_series(("mirror series", pair[0].key, found[0], found[1]), (theirs, None), len(blocks[0]))
        return kept[0]

    @staticmethod
    def _keep_series(key, kept, size):
        """Keep (series, why none) under `key` in the process's store."""
        _cache.CACHE.put(key, kept, _cache.footprint(kept) + (0 if kept[0] is None else _series_bytes(kept[0], size)))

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

    def _around(self, found, blocks, z, lead):
        """The block at the real energy z next to or at the special energy `found`: at E0 the
        limit from the series round it (`_limit_at`), or none that can be had
        (`_without_limit`); next to it Sigma at z from that series or from the modes at z
        followed down from above (`_beside`). None at E0 where nothing branches there (the
        modes at z take the factors apart), next to it where the modes at z are taken
        (`_taken_by_modes`), or where neither will do (the modes at z are taken as they are,
        with a warning that they cannot be vouched for)."""
        # An ordinary band edge takes its own route, no series, no circles; where Sigma has a
        # pole there, where no series is had.
        edge = self._ordinary_edge(blocks, found)
        if edge is not None and not edge["pole"]:
            block = self._edge_block(blocks, edge, z, lead)
            if block is not None:
                return block
        e0 = found[0]
        e, d, d_low = self._from_special_energy(z.real, found)
        data = self._lead_data(blocks)
        series = self._series(blocks, found)
        if series is None and edge is not None and edge["pole"]:
            block = self._edge_block(blocks, edge, z, lead)
            if block is not None:
                return block
        # Where the energy is E0 (+ the bias) written in double precision (E0 known to
        # double-double) it is E0: a user who asks for the band edge gets its limit, and one a
        # rounding step further off the value there.
        at_e0 = _at_special_energy(d, e0, z.real)
        if self._taken_by_modes(data, found, series) or (series is not None and series.turns == 1 and at_e0):
            return None
        where = f"lead self-energy of {lead} at energy {z:.12g} eV"
        refused = "" if series is not None else (f"the self-energy could not be taken round that energy "
                                                 f"({self._refusal(blocks, found, 'no circle round it will do')})")
        taken = _Taken(-1 if d < 0 else 1, None if series is None else series.turns)
        crossing = self._across(blocks, e0) if at_e0 and series is None else None
        if at_e0 and series is None and crossing is None:
            self._without_limit(taken, blocks, found, z, where, refused)
        elif at_e0 and crossing is None:
            self._limit_at(taken, blocks, series, found, z, where)
        elif not self._beside(taken, blocks, series, found, crossing, (e, d, d_low), z, where, refused):
            return None
        if self._paired(blocks, data):
            # (bands in groups of one energy that no reordering of the orbitals takes apart:
            # their Bloch factors come twice or more, and rounding splits them)
            taken.accuracy = float("inf")
            self._warn_once("paired", z, f"{where}: bands of the lead come in pairs of one energy at every wave vector "
                                         f"(a symmetry that no reordering of its orbitals takes apart), whose Bloch "
                                         f"factors rounding splits: next to {e0 + self.bias:.12g} eV, where factors "
                                         f"meet, they cannot be told apart, and the self-energy has no digit that can "
                                         f"be vouched for")
        return self._special_block(taken, blocks, found, e, d + d_low, at_e0)

    def _without_limit(self, taken, blocks, found, z, where, refused):
        """At E0 where no limit of Sigma can be had (no series round it, no crossing): the
        transmission and the DOS are taken around E0 from the leads' continued self-energies
        (which say how far they can be vouched for); on the side where the lead has fewer open
        channels they count as closed."""
        scale = self._lead_data(blocks)["scale"]
        e0 = found[0]
        taken.mat, _ = self._direct(blocks, z)
        taken.touching = scale
        counts = {}
        for s in (-1, 1):
            got = self._followed(blocks, e0 + s * 1e-9 * scale, 1e-9 * scale)
            counts[s] = None if got is None or got[1] is None else len(got[1]["k"])
        if None not in counts.values() and counts[-1] != counts[1]:
            taken.side = min(counts, key=counts.get)
            taken.closed = True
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

    def _limit_at(self, taken, blocks, series, found, z, where):
        """At E0 itself: the limit there from the series round it."""
        scale = self._lead_data(blocks)["scale"]
        taken.mat, taken.accuracy = series.at(0.0, 0.0, series.pole)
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
                taken.pole = (x, y, np.zeros(x.shape[1]))
            elif series.turns <= 2:
                taken.edge = series.slope(series.closed_side)
            else:
                taken.touching = scale
            taken.side = series.closed_side
            taken.closed = True
            text += "they count as closed channels, the self-energy is the limit from the side where they are closed"
        else:
            # Open on both sides (bands that touch, E - E0 ~ q^n): Sigma has no limit where
            # it has a pole, and the device's states may run through it with no velocity;
            # the transmission and the DOS take their limits from Sigma continued round E0,
            # with the lead's energy scale for the circles' radii.
            if series.pole:
                taken.mat, _ = self._direct(blocks, z)
                taken.accuracy = None
            taken.touching = scale
            text += ("they are open on both sides of it (bands that touch, E ~ q^n): the transmission and the DOS "
                     "are their limits there, taken around it; the other results at this energy (eigen-channels, "
                     "scattering states, Keldysh functions, densities) are not")
        self._warn_once("edge", z, text)

    def _beside(self, taken, blocks, series, found, crossing, distance, z, where, refused):
        """Next to E0 (or at E0 of bands that cross, no series round it: `crossing`, see
        `_across`): Sigma at the lead energy e, E - E0 = d + d_low (`distance`: (e, d, d_low)),
        from the series round E0 or the modes followed down (`_next_to`), or the nearest
        energy where they can be followed; False where none of them is had."""
        e, d, d_low = distance
        e0 = found[0]
        scale = self._lead_data(blocks)["scale"]
        nearest = mean = None
        if crossing is not None:
            nearest, mat, modes = crossing
            got = ("followed", mat, float("inf"), modes)
            self._warn_once("near", z, f"{where}: the energy lies where bands of the lead cross, and {refused}: the "
                                       f"self-energy is the mean of those {nearest:.1e} eV on either side of it, "
                                       f"the nearest where the modes can be followed, and has no digit that can "
                                       f"be vouched for at the energy itself")
        else:
            got = self._next_to(blocks, series, e, d, d_low)
        if got is None:
            # Within some rounding steps of the lead's scale from E0 the modes at the
            # energy cannot be followed down to it, and taken as they are they tell none of
            # the factors that meet apart (six modes of no velocity, counted closed, where
            # bands cross with six channels open: T -0.5 .. 10 for 6). Sigma is then taken
            # as the nearest energy where they can be followed gives it (`_beyond_following`):
            # no digit vouched for, but the channels that energy has open.
            beyond = self._beyond_following(blocks, series, e0, d)
            if beyond is None:
                self._warn_once("near", z, f"{where}: the energy lies {abs(d):.1e} eV from {e0 + self.bias:.12g} "
                                           f"eV, where Bloch factors of the lead meet, and "
                                           f"{refused or 'the modes there'} could not be followed down to it: the "
                                           f"self-energy at the energy itself has no digit that can be vouched for")
                return False
            nearest, mat, modes, mean = beyond
            got = ("followed", mat, float("inf"), modes)
            taken_as = (f"the mean of those {abs(nearest):.1e} eV on either side of that energy, where bands of the "
                        f"lead cross," if mean else f"taken {abs(nearest):.1e} eV from that energy,")
            self._warn_once("near", z, f"{where}: the energy lies {abs(d):.1e} eV from {e0 + self.bias:.12g} eV, "
                                       f"where Bloch factors of the lead meet, and {refused or 'the modes there'} "
                                       f"could not be followed down to it: the self-energy is {taken_as} the "
                                       f"nearest where they can, and has no digit that can be vouched for at the "
                                       f"energy itself")
        how, mat, accuracy = got[:3]
        if how == "followed":
            taken.turns = None  # (no series in h at this energy)
        if series is not None and series.closed_side:
            taken.closed = taken.side == series.closed_side
        # Where the lead has no open channel at E, Sigma is Hermitian: its anti-Hermitian
        # part would be rounding, some eps |Sigma|, which Gamma = i (Sigma - Sigma^H) and
        # the DOS of G Gamma G^H on the closed side would carry (1e-10 per orbital in a
        # staggered ribbon's gap, where the wire has no state). The modes are counted
        # from the factors the series has, without their vectors (those of a wide lead's
        # hundred modes cost some 140 ms at 60 orbitals); the outgoing ones bound T.
        if how == "followed":
            modes = got[3]
            counted = None if modes is None else (len(modes["k"]), int(np.count_nonzero(modes["velocity"] > 0)))
        else:
            counted = series.channels(d, d_low)
        if counted is not None and counted[0] == 0:
            mat = 0.5 * (mat + mat.conj().T)
        taken.channels = None if counted is None else counted[1]
        if series is None or series.pole or how == "followed":
            # Sigma grows like |d|^(-(m-1)/m) towards E0 where it has a pole there (and
            # where the semi-infinite lead has states of its own close by): the
            # Green's-function solves that take it as it is lose some eps |Sigma|^2 (and
            # would see states of the device in its rounding). Its large directions go in
            # the pole's form, Sigma = Sigma0 + X diag(1/s) Y^H with small s > 0, which
            # they border instead.
            # (of Sigma's rows and columns that are not zero: the coupled orbitals', a quarter
            # of a zigzag ribbon's block)
            rows, cols = np.flatnonzero(mat.any(axis=1)), np.flatnonzero(mat.any(axis=0))
            if rows.size and cols.size:
                u, sv, vh = np.linalg.svd(mat[np.ix_(rows, cols)])
                large = sv > 1e3 * scale
                if large.any():
                    x, y = (np.zeros((len(mat), np.count_nonzero(large)), complex) for _ in range(2))
                    x[rows], y[cols] = u[:, large], vh[large].conj().T
                    taken.pole = (x, y, 1.0 / sv[large])
        taken.mat, taken.accuracy = mat, accuracy
        if nearest is None and (accuracy > self._warn_above or refused):
            how_good = (f"is accurate to about {_figure(accuracy)} (relative) there" if accuracy < 1 else
                        f"has no digit that can be vouched for there (its estimated error is "
                        f"{_figure(accuracy)} relative)")
            taken_as = ("taken round that energy" if how == "series" else
                        "taken from the modes at the energy followed down from above it")
            self._warn_once("near", z, f"{where}: the energy lies {abs(d):.1e} eV from {e0 + self.bias:.12g} "
                                       f"eV, where Bloch factors of the lead meet{'; ' + refused if refused else ''}"
                                       f"; the self-energy, {taken_as}, {how_good}")
        return True

    def _special_block(self, taken, blocks, found, e, distance, at_e0):
        """The `SelfEnergyBlock` of what the routes round the special energy `found` have
        `taken` at the lead energy e, E - E0 = `distance`."""
        e0, e0_low, _ = found
        block = SelfEnergyBlock(np.ascontiguousarray(taken.mat), taken.pole, taken.edge)
        block.branch_point = (_rounded_sum(e0, e0_low, self.bias), taken.side)
        block.energy_scale = self._lead_data(blocks)["scale"]
        block.turns = taken.turns
        block.distance = float(distance)
        block.closed = taken.closed
        if taken.accuracy is not None:
            block.accuracy = float(taken.accuracy)
        if not at_e0 and taken.pole is None and taken.turns is not None and taken.turns > 2:
            with np.errstate(all="ignore"):
                try:
                    surface = np.linalg.inv(e * blocks[1] - blocks[0] - taken.mat)
                    block.folding = float(np.abs(surface).max())
                except np.linalg.LinAlgError:
                    block.folding = float("inf")
        if taken.touching is not None:
            block.touching = taken.touching
        if taken.channels is not None:
            block.channels = taken.channels
        return block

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

    def _continued_kept(self, blocks, e0, radii, points):
        """`continued_kept` of the lead of these blocks (one part): what `_continued` would
        find kept, without making any of it."""
        widest = None
        found = self._known_special_energy(blocks, e0)
        if found is not None and abs(found[0] - e0) <= 16 * np.spacing(abs(e0)):
            kept = self._kept_series(blocks, found)
            if kept is None:
                return {}  # (`_continued` makes the series first)
            if kept[0] is not None:
                widest = kept[0].radius * (1.0 + 1e-12)
        out, key = {}, _key(blocks)
        for radius in radii:
            if widest is not None and radius > widest:
                out[radius] = None
                continue
            got = _cache.CACHE.get(("circles", key, e0, float(radius), int(points)), _MISSING)
            if got is not _MISSING:
                out[radius] = got
        return out

    def _continued(self, blocks, e0, radius, points):
        """`continued` round the lead energy e0 of the lead of these blocks (one part)."""
        # The transmission and the DOS at one energy ask for the same circles, the energies
        # next to E0 for the same radii from the largest down (some 20), and so does every
        # device with this lead: the process keeps them (`_cache`).
        # A circle wider than the one the lead's own series was taken on may hold another
        # point where Sigma is singular (a band's extremum beside E0): two such circles
        # agree on the series of the ring outside both points, which is not Sigma's
        # inside it. Where the lead has its series round E0, no wider circle is followed.
        series = None
        found = self._known_special_energy(blocks, e0)
        if found is not None and abs(found[0] - e0) <= 16 * np.spacing(abs(e0)):
            series = self._series(blocks, found)
            if series is not None and radius > series.radius * (1.0 + 1e-12):
                return None

        def from_series():
            # Inside its circle the series is Sigma's continuation: where Sigma has a pole at
            # E0 (bands that touch) its values on a smaller circle, down to 1e-10 of the
            # scale, are a Fourier sum of its coefficients, to some eps of Sigma's size (a
            # walk solves the lead's pencil at every point and reorders it at every sample:
            # 1.5 s a radius at 40 chains, 30 MB of samples, and it keeps some eps / rho of
            # them: 3e-7 at 1e-9 eV on 3 chains). Where Sigma is bounded (an edge of higher
            # order) the device's Green's function grows like one over the slow modes'
            # velocity, and takes up what the series, exact to rounding but no solution of
            # the lead's own rounded blocks, leaves: the walk is taken there. The token names
            # the series and the circle (made again, the same circle gives the same values:
            # the device's samples on it stay good).
            if series is None or not series.pole:
                return None
            got = series.on_circle((e0 - found[0]) - found[1], float(radius), int(points))
            if got is None:
                return None
            token = ("series circle", _key(blocks), found, float(radius), int(points))
            return got[0], [SelfEnergyBlock(m) for m in got[1]], token

        def follow():
            got = from_series()
            if got is None:
                got = _selfenergy.continued(*blocks, e0, float(radius), int(points))
                got = None if got is None else (*got, next(_CIRCLE_TOKENS))
            if got is None:
                return None
            turns, sigma, token = got
            sigma = [m if isinstance(m, SelfEnergyBlock) else SelfEnergyBlock(m) for m in sigma]
            for block in sigma:
                block.continued = True
                block.circle = token
            return turns, sigma

        return _cache.CACHE.kept(("circles", _key(blocks), e0, float(radius), int(points)), follow)
