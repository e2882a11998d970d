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
At a band edge of the lead (a propagating mode of zero velocity, within rounding) that
mode is closed: Sigma is the limit from the side where it is closed (finite, Gamma
positive semidefinite, continuous there), with a RuntimeWarning naming the lead, the
energy and the edge. Where bands touch with their modes open on both sides (E - E0 ~
q^n), Sigma has a branch point at E0 and no limit there: the block's ``touching`` says
so, and `LeadSelfEnergy.continued` gives Sigma continued analytically around E0, from
which the transmission and the DOS take their limits; at edges where more than two Bloch
factors meet (E - E0 ~ k^4) they take the closed side's limits likewise. Next to such an
energy (within 1e-6 of the lead's energy scale) the lead finds E0 from its modes (their
Bloch factors cluster round E0's): next to bands that touch, where the modes at E cannot
tell the Bloch factors that meet apart, Sigma is the Laurent series in h of its
continuation on circles around E0 (its estimated accuracy in ``accuracy``, its large
directions as ``pole`` with small s), and the transmission and the DOS are taken at E or
around E0 (``branch_point``); next to band edges, and wherever E0 (known to
rounding of the blocks) leaves them worse than 1e-8, a RuntimeWarning states how
accurate they are (some eps |E0| / |E - E0|, no digit where the modes cannot tell E
from E0). Inside a gap a real pole (an end state of the semi-infinite lead) is reported
as in a band (``pole``). A complex energy is evaluated as it is, by decimation (or from
the modes at that energy where they satisfy the surface equation better); an energy
below the real axis (negative imaginary part) is a ValueError. A result whose relative
residual in that equation is worse than 1e-8 (or than ``tolerance``, if larger) is
returned with a RuntimeWarning. Each warning is given once per lead and energy. A
lead's levels move with its bias: after ``set_bias(b)`` the self-energy at E is that of
the unbiased lead at E - b.
"""
import numbers
import warnings

import numpy as np

from kovra.transport import _selfenergy

__all__ = ["LeadSelfEnergy", "SelfEnergyBlock"]


def _selector(value, count, what):
    """A spin or k-point selector as an index of the lead's `count` blocks."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"lead self-energy: the {what} selector must be an integer, got {value!r}")
    if not 0 <= value < count:
        raise IndexError(f"lead self-energy: {what} = {value} is out of range (the lead holds {count})")
    return int(value)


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

    ``touching`` is None, or where bands of the lead touch with their modes open on both
    sides (E - E0 ~ q^n; Sigma has a branch point at E0), the lead's energy scale (eV):
    ``mat`` is then no limit of Sigma, and the transmission and the DOS are taken from
    `LeadSelfEnergy.continued` on circles of radii down from 1e-3 of that scale. It is
    set likewise next to such a point (within 1e-6 of the scale, where the direct route
    loses digits), and at a band edge where more than two Bloch factors meet (E - E0 ~
    k^4, one side closed).

    ``branch_point`` is None, or with ``touching`` the pair (E0, side): the circles are
    taken around E0 (eV, with the lead's bias), and T and the DOS at the energy from the
    functions of that side (1: above E0, -1: below; at E0 itself, the side whose limit is
    given). Without it E0 is the energy itself, side 1.

    ``accuracy`` is None, or next to where bands of the lead touch the estimated relative
    accuracy of ``mat`` (taken around E0, see `LeadSelfEnergy`): inf where no digit can
    be vouched for.
    """

    pole = None
    edge = None
    touching = None
    branch_point = None
    accuracy = None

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


class _OnCircle:
    """The self-energies of `LeadSelfEnergy.continued`, each computed when first read."""

    def __init__(self, states, make, size):
        self._states, self._make, self._size = states, make, size
        self._done = {}

    def __len__(self):
        return len(self._states)

    def __getitem__(self, j):
        j = range(len(self._states))[j]
        if j not in self._done:
            mat = self._make(*self._states[j])
            self._done[j] = SelfEnergyBlock(mat if mat is not None else np.full((self._size,) * 2, np.nan, complex))
        return self._done[j]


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
        if not isinstance(bias, numbers.Real):
            raise TypeError(f"set_bias: the bias must be a real number, got {bias!r}")
        self.bias = float(bias)

    def __call__(self, energy, nid=None):
        if not isinstance(energy, numbers.Number):
            got = f"an array of shape {energy.shape}" if isinstance(energy, np.ndarray) else repr(energy)
            raise TypeError(f"lead self-energy: the energy must be a number, got {got}: one energy (eV, real or "
                            f"complex) per call; call it once for each energy of a list")
        s = _selector(self.s, len(self.lead_hsd.H), "spin s")
        k = _selector(self.pk, len(self.lead_hsd.S), "k-point pk")
        h00 = self.lead_hsd.H[s][k].recover()
        s00 = self.lead_hsd.S[k].recover()
        h01 = self.lead_couple_hsd.H[s][k].recover()
        s01 = self.lead_couple_hsd.S[k].recover()
        lead = self.name if self.name is not None else f"the lead of {len(h00)} orbitals per principal layer"
        mat, report = _selfenergy.lead_self_energy(h00, s00, h01, s01, complex(energy), self.bias, self.eta,
                                                   self.tolerance, self.max_iterations, True, lead)
        z = complex(energy)
        real = not z.imag > 0 or z.imag < self.eta
        blocks = (h00, s00, h01, s01)
        special = report.get("band_edges") or (real and report.get("bloch_factors") is not None)
        # The lead's energy scale: the radii of the circles around a branch point, the reach
        # of "next to" one (read only at such energies: the rest pay nothing for it).
        scale = max(float(np.abs(h01).max()), float(np.abs(h00).max()), 1e-3) if special else None
        pole = report.get("pole")
        edge = touching = branch = None
        # Where the lead's modes show a band edge or bands that touch close by, that energy
        # E0 is looked for: next to it the direct route loses digits.
        near = None
        if real and report.get("bloch_factors") is not None:
            near = self._branch_point(blocks, z.real - self.bias, report, scale)
        d = None if near is None else z.real - self.bias - near[0]
        if report.get("band_edges"):
            edges = ", ".join(f"{k:.6g}" for k in report["band_edges"])
            text = (f"lead self-energy of {lead} at energy {z:.12g} eV: the energy lies on a band edge of the lead "
                    f"(its modes at k = {edges} have no group velocity); ")
            if self._touching(mat, blocks, z):
                # Sigma has a branch point here (and for n >= 3 no finite value): the
                # transmission and the DOS take their limits from its continuation around
                # it (`continued`), with the lead's energy scale for the circles' radii.
                touching = scale
                if near is not None and near[1] == "touching" and d != 0:
                    # Bands that touch to a low order look alike from further off than
                    # rounding (two chains: E ~ q^2, four factors split like |E - E0|^(1/2),
                    # 1e-6 at 1e-12 eV): there the values at E are taken around E0.
                    branch = (near[0] + self.bias, 1 if d > 0 else -1)
                    text = (f"lead self-energy of {lead} at energy {z:.12g} eV: the energy lies {abs(d):.1e} eV "
                            f"from {near[0] + self.bias:.12g} eV, where bands of the lead touch, closer than its "
                            f"modes tell them apart: the self-energy, the transmission and the DOS are taken around "
                            f"that energy")
                else:
                    text += ("they are open on both sides of it (bands that touch, E ~ q^n): the transmission and "
                             "the DOS are their limits there, taken around it; the other results at this energy "
                             "(eigen-channels, scattering states, Keldysh functions, densities) are not")
            else:
                text += "they count as closed channels, the self-energy is the limit from the side where they are closed"
                closed = self._closed_side(mat, blocks, z)
                if closed is not None and closed[2]:
                    # More than two Bloch factors meet (E - E0 ~ k^4, ...): Sigma changes like
                    # |d|^(1/p) on the closed side, no square root's slope borders the device;
                    # the transmission and the DOS take the closed side's limit around it.
                    touching, branch = scale, (z.real, closed[0])
                    text += (" (an edge of higher order, E - E0 ~ k^p with p > 2: the transmission and the DOS "
                             "are that side's limits, taken around it)")
                elif closed is not None and (pole is None or np.all(pole[2])):
                    # (Where Sigma has a pole there too, the lead ends in a state of its own at
                    # the threshold: the Green's-function solves border it, no slope is needed.)
                    edge = closed[1]
            self._warn_once("edge", z, text)
        elif near is not None and near[1] == "touching":
            # The direct route loses digits as E nears E0 (the open channel's velocity
            # vanishes like |d|^(1 - 1/n), Sigma grows like |d|^(-(n-1)/n)): the transmission
            # and the DOS are taken around E0 at E.
            touching, branch = scale, (near[0] + self.bias, 1 if d > 0 else -1)
        accuracy = None
        if near is not None and near[1] == "touching" and d:
            # The modes at E itself cannot tell the n Bloch factors that meet at E0 apart
            # (they split like |d|^(1/n), rounding moves them by eps |E0 scale| / |d| of that):
            # the wrong ones may be taken as outgoing, and Sigma is then another solution of
            # the surface equation, off by its own size with a residual of rounding (9 chains
            # at 1e-10 eV). Sigma is analytic in h, h^m = E - E0: its Laurent series from the
            # circles around E0, where the modes are well apart, gives it at E instead.
            around = self._taken_around(near[0], d, scale)
            if around is not None:
                mat, accuracy = around
                # Sigma grows like |d|^(-(n-1)/n): the Green's-function solves that take it as
                # it is lose some eps |Sigma|^2 (and would see states of the device in its
                # rounding). Its large directions go in the pole's form, Sigma = Sigma0 + X
                # diag(1/s) Y^H with small s > 0, which they border instead. (The modes at E
                # may take such a Sigma for a pole of their own, s = 0: that is not this one.)
                u, sv, vh = np.linalg.svd(mat)
                large = sv > 1e3 * scale
                pole = (u[:, large], vh[large].conj().T, 1.0 / sv[large]) if large.any() else None
            else:
                accuracy = np.inf
        around_accuracy = accuracy
        if near is not None:
            # E0 is known to rounding of the lead's blocks (exactly where it is 0: the touching
            # point of a chiral lead), and what changes like a power of |d| there to some
            # multiple of that over |d|: measured for the DOS, 0.4 to 0.8 eps / |d| of the
            # bands' scale next to a square-root edge, 45 next to a chain's band bottom E - E0
            # ~ k^4 (the four factors' rounding grows with their number). Within a few rounding
            # steps of E0 the energy is E0.
            e0, kind, order = near
            eps = np.finfo(float).eps
            known = abs(e0) if kind == "touching" else max(scale, abs(e0))
            accuracy = (2 if order <= 2 else 100) * eps * known / abs(d) if abs(d) > 4 * eps * max(scale, abs(e0)) \
                else 0.0
            if kind == "touching" and d:
                around_accuracy = accuracy = max(accuracy, around_accuracy)
            if accuracy and report.get("band_edges") and kind == "edge":
                # the modes took E for E0 itself: the closed side's limit, where a channel opens
                accuracy = max(accuracy, 1.0)
            if accuracy > self._warn_above:
                results = ("the self-energy and the transmission and the DOS taken around it" if kind == "touching"
                           else "the DOS and the other results made from the lead's modes")
                where = "where bands of the lead touch" if kind == "touching" else "on a band edge of the lead"
                how = (f"are accurate to about {accuracy:.0e} (relative) there" if accuracy < 1 else
                       f"have no digit that can be vouched for there (their estimated error is {accuracy:.0e} "
                       f"relative)")
                self._warn_once("near", z, f"lead self-energy of {lead} at energy {z:.12g} eV: the energy lies "
                                           f"{abs(d):.1e} eV from {e0 + self.bias:.12g} eV, {where}, which the "
                                           f"lead's blocks give to rounding only: {results} {how}")
        residual = report["residual"]
        if around_accuracy is not None and np.isfinite(around_accuracy):
            residual = 0.0  # (the modes' result at E is not the one given: accuracy says how good that is)
        if residual > max(self._warn_above, self.tolerance):
            text = (f"lead self-energy of {lead} at energy {z:.12g} eV: the result satisfies the surface equation "
                    f"only to {residual:.1e} relative ({report['route']})")
            if touching is not None:
                text += "; the transmission and the DOS there do not use it (they are taken around the branch point)"
            self._warn_once("inaccurate", z, text)
        block = SelfEnergyBlock(mat, pole, edge)
        if around_accuracy is not None:
            block.accuracy = float(around_accuracy)
        if touching is not None:
            block.touching = touching
        if branch is not None:
            block.branch_point = branch
        return block

    def continued(self, energy, radius, points=24):
        """The self-energy continued analytically around a branch point at the real
        energy E0 = `energy` (where bands of the lead touch: Sigma is analytic in h, h^m =
        E - E0, for some m, not in E).

        Sigma is followed from the retarded one at E0 + i radius along the circle E0 +
        radius exp(i phi), turn after turn, until it comes back to itself: after `turns`
        turns (1 where nothing branches within the circle). Returns (turns, blocks), the
        SelfEnergyBlocks at phi = 2 pi (j + 1/2) / points, j = 0 .. turns points - 1, of
        that continuation (phi counted from the real axis above E0, through E0 - radius
        on the first turn). None where it cannot be followed: the circle meets other
        branch points (a smaller radius may do). The blocks are computed as they are read
        (a sequence); one whose Sigma is not finite there is NaN."""
        s = _selector(self.s, len(self.lead_hsd.H), "spin s")
        k = _selector(self.pk, len(self.lead_hsd.S), "k-point pk")
        h00 = np.asarray(self.lead_hsd.H[s][k].recover(), complex)
        s00 = np.asarray(self.lead_hsd.S[k].recover(), complex)
        h01 = np.asarray(self.lead_couple_hsd.H[s][k].recover(), complex)
        s01 = np.asarray(self.lead_couple_hsd.S[k].recover(), complex)
        n = len(h00)
        e0 = float(np.real(energy)) - self.bias
        # The transmission and the DOS at one energy ask for the same circles: the last few
        # are kept, for these very blocks.
        key = (e0, float(radius), int(points), hash(b"".join(m.tobytes() for m in (h00, s00, h01, s01))))
        cache = self.__dict__.setdefault("_continued", {})
        if key in cache:
            return cache[key]
        result = self._continue(h00, s00, h01, s01, e0, radius, points)
        if len(cache) >= 16:
            cache.pop(next(iter(cache)))
        cache[key] = result
        return result

    @staticmethod
    def _continue(h00, s00, h01, s01, e0, radius, points):
        import scipy.linalg as sla
        from scipy.optimize import linear_sum_assignment

        n = len(h00)
        eye, zero = np.eye(n), np.zeros((n, n))
        second = np.block([[eye, zero], [zero, zero]]).astype(complex)

        def pencil(phi):
            # Modes psi_{j+1} = lambda psi_j of (zS - H) psi = 0, on (psi_{j-1}, psi_j).
            z = e0 + radius * np.exp(1j * phi)
            m00, m01, m10 = z * s00 - h00, z * s01 - h01, z * s01.conj().T - h01.conj().T
            a = np.block([[zero, eye], [-m10, -m00]])
            b = second.copy()
            b[n:, n:] = m01
            return a, b, m01

        def factors(alpha, beta):
            with np.errstate(divide="ignore", invalid="ignore"):
                lam = alpha / beta
            return np.where(np.isfinite(lam), lam, np.inf)

        def eigenvalues(phi):
            a, b, _ = pencil(phi)
            alpha, beta = sla.eigvals(a, b, homogeneous_eigvals=True)
            return factors(alpha, beta)

        # Every finite nonzero Bloch factor is followed, on a logarithmic scale (factors of
        # evanescent modes lie decades apart); those of 0 (decaying at once) are always
        # taken, the infinite ones never.
        def followed(lam):
            return np.flatnonzero((np.abs(lam) > 1e-10) & (np.abs(lam) < 1e10))

        def distance(x, y):
            d = np.log(x[:, None]) - np.log(y[None, :])
            return np.abs(d.real + 1j * np.angle(np.exp(1j * d.imag)))

        def follow(old, lam):
            """Where each of the factors `old` went among `lam` (their positions), or None
            when a step this long leaves that ambiguous."""
            cand = followed(lam)
            if len(cand) != len(old):
                return None
            cost = distance(old, lam[cand])
            rows, cols = linear_sum_assignment(cost)
            apart = distance(old, old)
            apart[apart < 1e-8] = np.inf  # factors that coincide move alike
            if np.any(cost[rows, cols] > 0.25 * apart.min(axis=1)[rows]):
                return None
            out = np.empty(len(old), int)
            out[rows] = cand[cols]
            return out

        start = np.pi / 2
        lam = eigenvalues(start)
        if np.isnan(lam).any():
            return None
        values = lam[followed(lam)]
        values0 = values.copy()
        chosen0 = np.abs(values) < 1.0  # retarded above the axis: decaying outward
        chosen = chosen0.copy()

        def sigma_at(phi, values, chosen):
            a, b, m01 = pencil(phi)

            def inside(alpha, beta):
                lam = factors(alpha, beta)
                keep = np.abs(lam) <= 1e-10
                mid = (np.abs(lam) > 1e-10) & (np.abs(lam) < 1e10)
                if mid.any():
                    keep[mid] = chosen[np.argmin(distance(lam[mid], values), axis=1)]
                return keep

            _, _, alpha, beta, _, zmat = sla.ordqz(a, b, sort=inside, output="complex")
            if inside(alpha, beta).sum() != n:
                return None
            x, y = zmat[:n, :n], zmat[n:, :n]
            try:
                f = np.linalg.solve(x.T, y.T).T
            except np.linalg.LinAlgError:
                return None
            mat = -m01 @ f
            return mat if np.all(np.isfinite(mat)) else None

        step = 2 * np.pi / points
        blocks = {}
        phi = start
        turns = 0
        while True:
            # The next sample or the end of the turn, whichever comes first.
            j = int(np.floor((phi - step / 2) / step + 1e-9)) + 1
            target = min((j + 0.5) * step, start + 2 * np.pi * (turns + 1))
            here, depth = phi, 0
            while here < target - 1e-12:
                nxt = min(target, here + step / 2 ** depth)
                lam = eigenvalues(nxt)
                where = follow(values, lam)
                if where is None:
                    depth += 1
                    if depth > 12:
                        return None
                    continue
                values, here = lam[where], nxt
                depth = max(depth - 1, 0)
            phi = target
            if abs(phi - (j + 0.5) * step) < 1e-12:
                blocks[j] = (phi, values.copy(), chosen.copy())
            if abs(phi - (start + 2 * np.pi * (turns + 1))) < 1e-12:
                turns += 1
                # Back at the start: the same factors chosen as there?
                d = distance(values, values0)
                rows, cols = linear_sum_assignment(d)
                if len(rows) and d[rows, cols].max() > 1e-6:
                    return None
                back = np.empty_like(chosen)
                back[cols] = chosen[rows]
                values, chosen = values0.copy(), back
                if np.array_equal(chosen, chosen0):
                    break
                if turns > 24:
                    return None
        total = turns * points
        states = [blocks.get(j, blocks.get(j + total)) for j in range(total)]
        if any(state is None for state in states):
            return None
        return turns, _OnCircle(states, sigma_at, n)

    def _taken_around(self, e0, d, scale):
        """(Sigma, accuracy) at the lead energy E0 + d next to E0, where bands of the lead
        touch: the Laurent series in h (h^m = E - E0, negative powers down to -(m - 1), as
        Sigma grows like |d|^(-(m-1)/m)) of its continuation on circles around E0 (radii
        from 1e-3 of the lead's scale down by factors of 4, as the transmission's circles,
        to no less than 8 |d|), at h = |d|^(1/m) on the ray of d's side (arg h = 0 above
        E0, pi/m below: the retarded sheet). The circles keep the modes well apart, so the
        samples are accurate to rounding of Sigma's size there, and the series magnifies
        their errors no more than Sigma grows. The value is the smaller of the first two
        successive circles that agree to 1e-11 (or, failing that, of the pair that comes
        closest), accuracy ten times how far apart they are (relative); None where no two
        can be followed."""
        values = []
        best = None
        radius = 1e-3 * scale
        while radius >= 8 * abs(d):
            got = self.continued(e0 + self.bias, radius)
            mat = None if got is None else self._series_at(got, d / radius)
            if mat is None:
                values.clear()
            else:
                values.append(mat)
            if len(values) >= 2:
                a, b = values[-2:]
                apart = float(np.abs(a - b).max() / max(np.abs(b).max(), np.finfo(float).tiny))
                # (the smaller circle's value is nearer the truth than the two are apart, but
                # the samples' rounding is alike on both: ten times that, to be sure)
                if best is None or 10 * apart < best[1]:
                    best = (b, 10 * apart)
                if 10 * apart <= 1e-10:
                    break
            radius /= 4
        return best

    @staticmethod
    def _series_at(continued, ratio, points=24):
        """Sigma at E0 + ratio radius from `continued`'s circle (turns, blocks) of that
        radius (|ratio| < 1): the Laurent series in h of its samples. None where a sample is
        not finite."""
        turns, blocks = continued
        count = len(blocks)
        f = np.array([blocks[j].mat for j in range(count)])
        if not np.all(np.isfinite(f)):
            return None
        theta = 2 * np.pi * (np.arange(count) + 0.5) / (points * turns)
        powers = np.arange(1 - turns, count // 2)
        coefficients = np.tensordot(np.exp(-1j * np.outer(powers, theta)), f, axes=1) / count
        # A negative power is kept where it stands out of the samples' rounding (what is
        # left at the highest frequencies): x^k magnifies that by up to (1 / |ratio|)^(1/m).
        floor = np.abs(coefficients[powers >= count // 4]).max(axis=0)
        negative = powers < 0
        coefficients[negative] = np.where(np.abs(coefficients[negative]) > 1e3 * floor, coefficients[negative], 0)
        x = abs(ratio) ** (1 / turns) * np.exp(1j * np.pi / turns if ratio < 0 else 0j)
        return np.tensordot(x ** powers, coefficients, axes=1)

    def _steps(self, blocks, z, steps):
        """Sigma at z.real + d for each d, with its report."""
        return [_selfenergy.lead_self_energy(*blocks, complex(z.real + d), self.bias, self.eta, self.tolerance,
                                             self.max_iterations, True, "") for d in steps]

    def _touching(self, sigma0, blocks, z):
        """Whether Gamma = i(Sigma - Sigma^H) opens alike on both sides of the band edge
        z.real: its modes are open on both sides (bands that touch), no side is closed."""
        step = 1e-9 * max(1.0, abs(z.real))
        gamma0 = sigma0 - sigma0.conj().T
        size = [np.abs(m - m.conj().T - gamma0).max() for m, _ in self._steps(blocks, z, (-step, step))]
        return 0 < min(size) and min(size) >= 1e-2 * max(size)

    def _closed_side(self, sigma0, blocks, z):
        """(side, D, higher) at the band edge z.real, or None where no side keeps its modes
        closed (edges of both kinds at one energy). Sigma changes like |d|^(1/p) on both
        sides of an edge where p Bloch factors meet, but only where its modes open does
        Gamma = i(Sigma - Sigma^H) (like |d|^(1/p), not d): the closed side (-1 or 1) is the
        one of the smaller change of Gamma. There, for p = 2, Sigma(E0 + d) - Sigma(E0) =
        sqrt|d| D + d C, and two steps give D (`SelfEnergyBlock.edge`) to O(d); `higher`:
        the change grows more slowly than a square root (p > 2: from d to 4d by 4^(1/p)),
        and D is None."""
        def at(d):
            (mat, report), = self._steps(blocks, z, (d,))
            if report.get("band_edges") or report.get("pole") is not None:
                return None
            return mat - sigma0

        step = 1e-9 * max(1.0, abs(z.real))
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
        # 2 for a square root, 4^(1/4) = 1.41 for four factors that meet
        higher = np.abs(far).max() < 1.7 * np.abs(change[side]).max()
        return int(side), None if higher else (2 * change[side] - 0.5 * far) / np.sqrt(step), higher

    def _branch_point(self, blocks, e, report, scale):
        """(E0, kind, order) of a band edge or of bands that touch within 1e-6 of the lead's
        energy scale of the lead energy e, whose modes show one close by (the report of the
        lead's self-energy at e holds their Bloch factors); kind is "touching" (modes open on
        both sides) or "edge", order the number of Bloch factors that meet there; None where
        there is none. The factors of such an energy cluster round lambda0 = exp(2 pi i k0)
        on the unit circle (n of them at distance |e - E0|^(1/n)): their centroid gives k0,
        the bands at k0 E0, which is refined the same way until the lead's modes at E0 show
        the edge (within rounding). Those found are kept per lead."""
        reach = 1e-6 * scale
        key = hash(b"".join(np.ascontiguousarray(m).tobytes() for m in blocks))
        known = self.__dict__.setdefault("_branch_points", {}).setdefault(key, [])
        for e0, kind, order in known:
            if abs(e - e0) <= reach:
                return e0, kind, order
        candidates = self._near_edges(blocks, e, report, reach)
        tried = []
        for e0 in candidates[:3]:
            # Closer to E0 the factors cluster more tightly round lambda0 and their centroid
            # is nearer k0: again from E0's estimate until it stays where it is.
            for _ in range(6):
                (mat0, report), = self._steps(blocks, complex(e0 + self.bias), (0.0,))
                if report.get("bloch_factors") is None:
                    e0 = None
                    break
                better = self._near_edges(blocks, e0, report, reach)
                if not better or abs(better[0] - e0) <= 1e-15 * scale:
                    break
                e0 = better[0]
            if e0 is None or abs(e - e0) > reach or e0 in tried or not report.get("band_edges"):
                continue
            tried.append(e0)
            kind = "touching" if self._touching(mat0, blocks, complex(e0 + self.bias)) else "edge"
            # the number of factors that meet at E0 (rounding leaves them within 1e-5 there)
            lam = np.asarray(report["bloch_factors"])
            order = max(int(np.count_nonzero(np.abs(lam - np.exp(2j * np.pi * k)) < 1e-5))
                        for k in report["band_edges"])
            if len(known) >= 64:
                known.pop(0)
            known.append((e0, kind, order))
            return e0, kind, order
        return None

    @staticmethod
    def _near_edges(blocks, e, report, reach):
        """Energies within `reach` of e where the Bloch factors at e (the self-energy's
        `report`) suggest that modes meet, nearest first. The n factors that meet at lambda0
        = exp(2 pi i k0) lie round it at one distance (roots of (lambda - lambda0)^n ~ E -
        E0): of the factors round the slowest modes' ones, the set whose distances from their
        centroid agree best gives k0, and the bands at k0 E0. A touching point of a chiral lead
        (within 1e-14 of the bands' scale of 0) is 0 itself."""
        import scipy.linalg as sla

        h00, s00, h01, s01 = (np.asarray(m, complex) for m in blocks)
        scale = max(float(np.abs(h00).max()), float(np.abs(h01).max()), 1e-300)
        lam = np.asarray(report["bloch_factors"], complex)
        lam = lam[np.isfinite(lam) & (np.abs(lam) > 0)]
        lam = lam[np.abs(np.log(np.abs(lam))) < 0.5]
        if len(lam) < 2:
            return []
        seeds = report.get("slow_factors")
        if seeds is None or not len(seeds):
            seeds = lam[np.argsort(np.abs(np.log(np.abs(lam))))[:2]]
        phases = []
        for seed in seeds:
            dist = np.abs(lam - seed)
            if np.count_nonzero(dist <= 1e-14) > 1 and all(abs(seed / abs(seed) - q) > 1e-13 for q in phases):
                phases.append(seed / abs(seed))  # a cluster the modes took as one factor already
            apart = dist[dist > 1e-14]
            if not len(apart):
                continue
            best, spread = None, np.inf
            for r in (2.0, 4.0, 8.0, 16.0, 32.0):
                members = lam[dist <= r * apart.min()]
                if len(members) < 2:
                    continue
                centre = members.mean()
                radii = np.abs(members - centre)
                # n factors at distance R meet some R^n of the bands' scale away: no further
                # look where that is far beyond `reach` (most slow modes of a wide lead)
                if not radii.mean() ** len(members) <= 10 * reach / scale:
                    continue
                # (and the factors of a band edge or touching lie round it at much the same
                # distance: 0.14 to 0.17 for the 14 of a zigzag ribbon of 7 chains 1e-6 eV off)
                uneven = (radii.max() - radii.min()) / radii.max() if radii.max() > 0 else np.inf
                if abs(centre) > 0 and uneven < min(spread, 0.5):
                    best, spread = centre / abs(centre), uneven
            if best is not None and all(abs(best - q) > 1e-13 for q in phases):
                phases.append(best)
        found = []
        for p in phases:
            hk = h00 + p * h01 + (p * h01).conj().T
            sk = s00 + p * s01 + (p * s01).conj().T
            try:
                bands = sla.eigh(hk, sk, eigvals_only=True)
            except (np.linalg.LinAlgError, ValueError):
                continue
            for band in bands[np.abs(bands - e) <= reach]:
                band = 0.0 if abs(band) <= 1e-14 * scale else float(band)
                if all(band != x for x in found):
                    found.append(band)
        return sorted(found, key=lambda band: abs(band - e))

    def _warn_once(self, kind, energy, text):
        # One warning per energy and lead (at this lead's bias): the walks call the same
        # lead at one energy several times (transmission, DOS, channels).
        warned = self.__dict__.setdefault("_warned", set())
        key = (kind, energy, self.bias, self.s, self.pk)
        if key in warned:
            return
        if len(warned) > 100000:
            warned.clear()
        warned.add(key)
        warnings.warn(text, RuntimeWarning, stacklevel=3)
