"""The self-energy of one lead at one energy (`SelfEnergyBlock`), and how it states where it
lies next to a special energy of the lead and how far it can be vouched for there."""
import numpy as np

__all__ = ["SelfEnergyBlock"]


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

    ``made`` is the token of the self-energy the process keeps for the lead's blocks, the
    energy and the settings (the same on every copy given of it: `LeadSelfEnergy` gives
    copies): an integer that no other kept self-energy of this process carries (None on a
    block made otherwise).
    """

    pole = None
    closed = False
    continued = False
    circle = None
    made = None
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


def _figure(accuracy):
    """An estimated error as a warning states it: one significant digit, rounded up (a
    statement never claims more than the estimate allows)."""
    if not (np.isfinite(accuracy) and accuracy > 0):
        return f"{accuracy:.0e}"
    unit = 10.0 ** np.floor(np.log10(accuracy))
    return f"{np.ceil(accuracy / unit * (1 - 8 * np.finfo(float).eps)) * unit:.0e}"


def _at_special_energy(d, e0, energy):
    """Whether E - E0 = `d` (double-double) makes the energy as given (`energy`, the bias
    included; `e0` without it) the special energy itself: where it is E0 (+ the bias)
    written in double precision, within half a rounding step of it. A step further off it
    lies next to E0, at the distance that is there (13 rounding steps of 0.3 above a
    touching point of an 8-chain zigzag ribbon T is 0.080 where its limit there is 0; a band
    bottom written as 0.3 with an overlap whose products with it round lies 8 steps of 0.3
    below it)."""
    return abs(d) <= 0.5 * np.spacing(abs(energy))


def _rounded_sum(high, low, bias):
    """high + low + bias rounded once (high + low: a number in double-double): where an
    energy E0 + bias lies, as a double, for a caller that asks there for the point itself."""
    total = high + bias
    back = total - high
    return total + (((high - (total - back)) + (bias - back)) + low)
