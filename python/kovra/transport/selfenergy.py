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
(``pole``). A complex energy is evaluated as it is: close to the axis (a real lead whose
layers do not overlap) from the modes at its real part carried up to it, else from the
modes at that energy or by decimation, whichever serves at less cost (docs/lead-self-
energy.md); an energy below the real axis (negative imaginary part) is a ValueError. A result whose relative residual in that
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
import numbers
import warnings

import numpy as np

from kovra.transport import _cache, _selfenergy
from kovra.transport._edge_routes import EdgeRoutes
from kovra.transport._lead_parts import _Blocks, _each_part, _joined, _joined_modes, _split
from kovra.transport._lead_store import (_first_of_pair, _heard_warning, _keep_mirrored, _keep_self_energy,
                                         _kept_result, _key, _mirror_key, _mirror_met, _mirrored, _same)
from kovra.transport._round_special import RoundSpecialEnergy
from kovra.transport._selfenergy_block import SelfEnergyBlock, _at_special_energy
from kovra.transport._special_energies import SpecialEnergies

__all__ = ["LeadSelfEnergy", "SelfEnergyBlock"]


def _selector(value, count, what):
    """A spin or k-point selector as an index of the lead's `count` blocks."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"lead self-energy: the {what} selector must be an integer, got {value!r}")
    if not 0 <= value < count:
        raise IndexError(f"lead self-energy: {what} = {value} is out of range (the lead holds {count})")
    return int(value)


def select(hsd, selfenergies, s, k):
    """Choose the spin `s` and k-point `k` on the container `hsd` (None: none) and on each
    lead self-energy of `selfenergies`: the one way a calculation at (s, k) is prepared
    (the calculator's walks and the analysis object's methods alike)."""
    if hsd is not None:
        hsd.s, hsd.pk = s, k
    for se in selfenergies:
        se.s, se.pk = s, k


class LeadSelfEnergy(EdgeRoutes, RoundSpecialEnergy, SpecialEnergies):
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

        def make():
            if blocks.parts is not None:
                # (parts that no block couples: each its own lead, Sigma block-diagonal)
                return _joined(len(blocks[0]), _each_part(blocks.parts, lambda part: self._self_energy(part, z, lead)))
            return self._self_energy(blocks, z, lead)

        return _kept_result(self, blocks, ("sigma", z), make)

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
        mirror = pair = False
        if not real:
            # A real lead and its mirror image (a ribbon's two ends) are taken off the axis from
            # one analysis, the same end's whichever the process asks first: its own Sigma
            # takes the same route with its mirror's and without (`pair`), the other end's is
            # its mirror's, or where that analysis does not give it, its own.
            accuracy = (z - self.bias, self.eta, self.tolerance, self.max_iterations)
            tried, mat = _mirrored(blocks, accuracy)
            if mat is not None:
                return SelfEnergyBlock(mat)
            pair = _first_of_pair(blocks)
            if pair is not None:
                mirror = _mirror_met(blocks) and pair
                if not pair and not tried:
                    mat = self._by_mirror(blocks, z, accuracy)
                    if mat is not None:
                        return SelfEnergyBlock(mat)
        mat, report = _selfenergy.lead_self_energy(*blocks, z, self.bias, self.eta, self.tolerance,
                                                   self.max_iterations, True, lead, mirror, bool(pair))
        if mirror:
            _keep_mirrored(blocks, accuracy, None if report.get("mirror") is None else report["mirror"][0])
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

    def _by_mirror(self, blocks, z, accuracy):
        """Sigma at the complex z of the lead of these blocks from the analysis of its mirror
        image (whose own Sigma the process keeps), or None where that does not give it."""
        other = _Blocks((blocks[0], blocks[1], blocks[2].T, blocks[3].T))
        other.key = _mirror_key(blocks)
        try:
            theirs, report = _selfenergy.lead_self_energy(*other, z, self.bias, self.eta, self.tolerance,
                                                          self.max_iterations, True, "", True, True)
        except RuntimeError:
            return None
        if report["residual"] <= max(self._warn_above, self.tolerance):
            _keep_self_energy(other.key, accuracy, theirs)
        mine = None if report.get("mirror") is None else report["mirror"][0]
        _keep_self_energy(_key(blocks), accuracy, mine)
        return mine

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

    def propagating_modes(self, energy):
        """The lead's propagating modes at the real energy next to an energy E0 where its
        Bloch factors meet (where the modes at the energy itself cannot tell them apart),
        as the self-energy there takes them: from the series of the factors followed round
        E0, or from the modes at the energy followed down from above it (a lead of one chain
        per transverse mode: from its closed form within 1e-2 of its energy scale of a band
        edge, but on one): a dict of ``k``,
        ``lambda``, ``velocity`` (energy per radian, > 0 outgoing), ``u0`` and ``u1`` (nb x
        m, each mode on two successive principal layers, orthonormal in S(k)), by ascending
        k. None elsewhere (and at E0 itself, but where bands cross there with no series
        round it: those at the energies its Sigma is taken from, `_across`), where the modes
        at the energy are to be taken."""
        blocks = self._blocks()
        z = complex(energy)
        if z.imag > 0 and z.imag >= self.eta:
            return None
        return _kept_result(self, blocks, ("modes", z), lambda: self._joined_propagating_modes(blocks, z))

    def _joined_propagating_modes(self, blocks, z):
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

    def continued_kept(self, energy, radii, points=24):
        """{radius: what `continued` gives there} for those of `radii` whose continuation
        round E0 = `energy` the process keeps, or refuses (None: wider than the circle of the
        lead's own series); radii not in it are to be asked of `continued`. One call for a
        walk over radii: each `continued` finds the lead's blocks and its special energy
        anew, as much as the rest of such a walk costs next to a band bottom of high order."""
        blocks = self._blocks()
        if blocks.parts is not None:
            return {}
        return self._continued_kept(blocks, float(np.real(energy)) - self.bias, radii, points)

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
        _heard_warning(kind, energy, text)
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
