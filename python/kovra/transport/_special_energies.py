"""Where a lead's Bloch factors meet: its bands at k = 0 and 1/2 (its zone's edges), the
special energies found from them and from the lead's modes at an energy, and bands that cross
or come in groups of one energy."""
import numpy as np
import scipy.linalg

from kovra.transport import _selfenergy
from kovra.transport._lead_store import _lead_data, _learn


# The furthest from a band at k = 0 or 1/2 that its series is taken, of the lead's scale
# (`_zone_bands`): a lead energy further from every one of them needs none of their orders.
_ZONE_REACH = 5e-4


def _zone_bands(blocks, scale, reach):
    """The bands of a lead at k = 0 and 1/2 (critical there by symmetry), rows (energy, k,
    within): how far from each its series is taken. The modes at E next to an extremum
    where n factors meet lose digits further from it the larger n is (E - E0 ~ dk^n: their
    factors lie |d|^(1/n) apart; measured on chains E0 + (1 - cos K)^p against the Bloch
    pencil in extended precision, the DOS 1e-4 eV from a K^12 bottom 7e-6 off, 1e-5 eV from
    a K^10 one 5e-5 and from a K^8 one 2e-6): `reach` of the lead's scale for an extremum
    of order up to 4, ten times more for each order above, to no more than half the circle
    the series is taken on (`_ZONE_REACH` of the scale). The orders (`_band_orders`) cost
    eight eigensolves of H(k) at each k and are measured where an energy comes near a band
    of that k: until then `within` is NaN at that k."""
    zone = np.array(_selfenergy.zone_bands(*blocks), float).reshape(-1, 2)
    # (blocks of a complex type keep `reach`, even where their values are real)
    measured = not any(np.iscomplexobj(x) for x in blocks)
    return np.column_stack([zone, np.full(len(zone), np.nan if measured else reach * scale)])


def _band_orders(blocks, zone, k, scale, reach):
    """`zone` (`_zone_bands`) with `within` of its bands at k (0 or 1/2) measured: a band's
    order comes from its energies at dk = pi / 2^j from k (E - E0 ~ dk^n: successive ones
    differ by 2^n), the pair furthest out where it lies within 1e-2 of the scale and both
    stand out of rounding; a band that none shows (as flat as rounding) keeps `reach`."""
    zone = zone.copy()
    rows = np.flatnonzero(zone[:, 1] == k)
    rows = rows[np.argsort(zone[rows, 0])]
    zone[rows, 2] = reach * scale
    h00, s00, h01, s01 = blocks
    rounding = 1e3 * np.finfo(float).eps * scale
    # (S(k) the identity at every k: the standard problem, at some 60 % of the cost)
    unit = not np.any(s01) and np.array_equal(s00, np.eye(len(s00)))
    apart = []
    for j in range(8):
        phase = np.exp(2j * np.pi * k + 1j * np.pi / 2**j)
        h = h00 + phase * h01 + np.conj(phase) * h01.T
        s = None if unit else s00 + phase * s01 + np.conj(phase) * s01.T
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
    zone[rows, 2] = scale * np.minimum(reach * 10.0 ** np.clip(np.rint(order) - 4.0, 0.0, None), _ZONE_REACH)
    return zone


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


def _on_zone_band(blocks, zone, found, reach, scale):
    """(found, on_band): where the crossing `found` ((E0, 0.0, k0) from `_band_crossing`, E0
    where the gap closed to some 1e3 eps) lies within rounding of bands of the lead at k = 0
    or 1/2 (`zone`, see `_zone_bands`), the special energy that the lead's own equations
    give from those bands, on_band True: E0 in double-double and what it is there, as an
    energy next to it that met those bands first has it; else (found, False). (Met first as
    a crossing 1e-6 eV off, just past the bands' reach, a 4-chain zigzag ribbon's subbands
    meeting at -1 eV, k = 1/2, were one rounding step above -1 and taken as bands that
    cross, Sigma from the modes at each energy: the modes 1e-9 eV from it 2.6e-7 off, where
    the series round it is within 1e-10; a 5-line armchair ribbon's -2 eV, an edge at k = 0
    as well, gave a DOS 1e-9 eV above it 1.1e-7 off, unstated, where the edge's route is
    within 5e-12.)"""
    rounding = 1e3 * np.finfo(float).eps * scale
    rows = [tuple(row[:2]) for row in zone if abs(row[0] - found[0]) <= rounding]
    exact = _selfenergy.special_energy(*blocks, found[0], [], [], reach, rows) if rows else None
    return (found, False) if exact is None else (exact, True)


class SpecialEnergies:
    """What `kovra.transport.selfenergy.LeadSelfEnergy` finds of the special energies of a lead
    (a mixin: the lead's reach and series come from the class that takes it)."""

    @staticmethod
    def _lead_data(blocks):
        """What the process learnt of the lead of these blocks (see `_lead_data`)."""
        return _lead_data(blocks)

    def _known_special_energy(self, blocks, e):
        """The special energy within reach of the lead energy e among those the process
        found for this lead (each with its own reach, see `_zone_bands`), or None. Only
        inside the circle its series was taken on is a known one sure to be the nearest
        (that circle holds no other point where Sigma is singular); further out the lead
        looks again (`_special_energy`), as it would have in a fresh process: a band's
        extremum or the bands at k = 0 or 1/2 may lie nearer to e."""
        data = self._lead_data(blocks)
        near = []
        for found, within in data["known"]:
            apart = abs(e - found[0])
            if apart > within:
                continue
            series = (self._kept_series(blocks, found) or (None,))[0]
            if series is None or series.turns == 1 or apart < series.radius:
                near.append(found)
        nearest = min(near, key=lambda found: abs(e - found[0]), default=None)
        # Two found within rounding of one another (an edge at k = 0 and bands meeting at
        # k = 1/2 at one energy): which is nearer is rounding's choice, and the order they
        # were met in would decide. The lead looks again, as a fresh process does.
        rounding = 1e3 * np.finfo(float).eps * data["scale"]
        if any(found != nearest and abs(found[0] - nearest[0]) <= rounding for found in near):
            return None
        return nearest

    def _zone(self, blocks, e):
        """The lead's bands at k = 0 and 1/2 that may lie within their reach of the lead
        energy e (those within twice `_ZONE_REACH` of its scale), with their reach
        (`_zone_bands`): the bands learnt once, each k's orders when an energy first comes
        near one of its bands."""
        data = self._lead_data(blocks)
        scale, zone = data["scale"], data["zone"]
        if zone is None:
            zone = _zone_bands(blocks, scale, self._reach)
            _learn(blocks, zone=zone)
        near = np.abs(zone[:, 0] - e) <= 2 * _ZONE_REACH * scale
        for k in np.unique(zone[near & np.isnan(zone[:, 2]), 1]):
            zone = _band_orders(blocks, zone, k, scale, self._reach)
            _learn(blocks, zone=zone)
        return zone[near]

    def _found_within(self, blocks, zone, e, found):
        """How far from the special energy `found` Sigma is taken round it, or None where the
        lead energy e lies further: an extremum at k = 0 or 1/2 keeps its band's reach, any
        other the lead's."""
        scale = self._lead_data(blocks)["scale"]
        at = zone[(np.abs(zone[:, 0] - found[0]) <= 1e3 * np.finfo(float).eps * scale)
                  & (np.abs(zone[:, 1] - abs(found[2])) < 1e-12)] if len(zone) else zone
        within = max(self._reach * scale, at[:, 2].max(initial=0.0))
        return None if abs(e - found[0]) > within else within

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
        zone = self._zone(blocks, e)
        near = zone[np.abs(zone[:, 0] - e) <= zone[:, 2]]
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
                found, on_band = _on_zone_band(blocks, zone, found, reach, data["scale"])
                if not on_band:
                    _learn(blocks, crossing=found)
        if found is not None:
            within = self._found_within(blocks, zone, e, found)
            if within is None:
                return None
            _learn(blocks, known=(found, within))
        return found

    @staticmethod
    def _paired(blocks, data):
        """Whether the lead's bands come in groups of one energy (`_paired_bands`), learnt
        once."""
        if data["paired"] is None:
            paired = _paired_bands(blocks, data["scale"])
            _learn(blocks, paired=paired)
            return paired
        return data["paired"]
