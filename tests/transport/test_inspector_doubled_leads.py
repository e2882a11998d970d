"""Leads whose orbitals fall apart into parts that no block couples: every orbital twice (a
model written in a spin basis without spin-orbit coupling), a spin split by a field, next
to the special energies of their parts (touching points, band edges of any order).

Taken as one lead, copies of a part have every Bloch factor twice, which rounding splits
(by some 1e-7 next to where a zigzag ribbon's bands touch): the pairs read as factors that
meet, a special energy is found where there is none (at the energy asked), and the factors
cannot be followed round the true one. Each part is its own lead: a doubled lead's
self-energy is its lead's twice, and a doubled device's T twice the undoubled one's, its
DOS per orbital the same. References: the undoubled lead by the same code in a fresh process
(itself checked against extended precision elsewhere), the extended-precision references
stored for the undoubled devices, the perfect wire's bands.
"""
import warnings

import numpy as np
import pytest

import models
from models import analysis
from references import bloch_ldos, column_chain_self_energy, self_energy_at
from test_inspector_special_energies import (NEXT_TO, ZIGZAG_CLAIMS, bottom_in_binary, check_next_to, claims,
                                             open_channels, stated_accuracy)
from kovra.transport import _cache
from kovra.transport.selfenergy import LeadSelfEnergy

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def fresh(monkeypatch):
    """A store of its own, as a process that met no lead before has it."""
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())


def copies(n, side_by_side):
    """The orbitals of each copy of an `n`-orbital lead doubled (`models.doubled_lead`)."""
    return [np.arange(n) + c * n for c in (0, 1)] if side_by_side else [2 * np.arange(n) + c for c in (0, 1)]


def self_energy(lead, e):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        se = LeadSelfEnergy(*models.lead_slots(lead))
        return se(e), se.propagating_modes(e), caught


# (lead, E0): a zigzag ribbon's touching point, with an overlap, a K^8 band bottom, a square
# strip's subband edge (its closed form per transverse mode), an ordinary band bottom
LEADS = {
    "zigzag, 3 chains": lambda: (models.zigzag_lead(3), 0.0),
    "zigzag, 6 chains": lambda: (models.zigzag_lead(6), 0.0),
    "zigzag, 4 chains, overlap 0.1": lambda: (models.dressed_zigzag_lead(4, overlap=0.1), 0.0),
    "k^8": lambda: (models.power_chain_lead(4, 0.3)[0], bottom_in_binary(models.power_chain_lead(4, 0.3)[0])),
    "square strip 3": lambda: (models.strip_lead(3), 2.0),
    "zigzag, 3 chains, band bottom": lambda: (models.zigzag_lead(3), bottom_of(models.zigzag_lead(3))),
}


def bottom_of(lead):
    """The lowest band's bottom, at k = 0 (a square-root edge), rounded."""
    return float(np.linalg.eigvalsh(lead.h00 + lead.h01 + lead.h01.T).min())
NEAR = [0.0, 1e-14, -1e-12, 1e-12, -1e-10, 1e-8]


@pytest.mark.parametrize("side_by_side", [False, True], ids=["interleaved", "side by side"])
@pytest.mark.parametrize("name", [pytest.param(n, marks=pytest.mark.slow) if "6 chains" in n else n for n in LEADS])
def test_a_doubled_lead_is_its_lead_twice(monkeypatch, name, side_by_side):
    # At E0 and next to it, each energy the first the process meets: the doubled lead's
    # self-energy is its lead's on each copy and nothing between them, at the same special
    # energy (none found where there is none: 1e-12 eV above a 3-chain ribbon's touching
    # point one was found at the energy itself, and T was 0 for 2), as accurate, with twice
    # its open channels and propagating modes. The zigzag ribbon's against its column chain
    # in extended precision too.
    lead, e0 = LEADS[name]()
    two = models.doubled_lead(lead, side_by_side)
    parts = copies(lead.size, side_by_side)
    between = np.ix_(parts[0], parts[1])
    for d in NEAR:
        fresh(monkeypatch)
        one, modes, caught = self_energy(lead, e0 + d)
        fresh(monkeypatch)
        both, both_modes, both_caught = self_energy(two, e0 + d)
        assert both.branch_point == one.branch_point and both.turns == one.turns, (d, both.branch_point, one.branch_point)
        assert both.accuracy == one.accuracy and stated_accuracy(both_caught) == stated_accuracy(caught), d
        size = np.abs(one.mat).max()
        for part in parts:
            assert np.abs(both.mat[np.ix_(part, part)] - one.mat).max() <= max(one.accuracy or 0.0, 1e-13) * size, d
        assert not np.any(both.mat[between]) and not np.any(both.mat[between[::-1]]), d
        assert (both.channels, both.touching, both.closed) == (None if one.channels is None else 2 * one.channels,
                                                                one.touching, one.closed), d
        assert (both_modes is None) == (modes is None), d
        if modes is not None:
            np.testing.assert_array_equal(both_modes["k"], np.repeat(modes["k"], 2), err_msg=str(d))
            np.testing.assert_allclose(np.sort(both_modes["velocity"]), np.sort(np.repeat(modes["velocity"], 2)),
                                       rtol=1e-12, atol=0, err_msg=str(d))
        if name.startswith("zigzag") and "overlap" not in name and d:
            ref = self_energy_at(column_chain_self_energy, lead, e0 + d)
            for part in parts:
                error = np.abs(both.mat[np.ix_(part, part)] - ref).max() / np.abs(ref).max()
                assert error <= max(both.accuracy, 1e-10), (d, error, both.accuracy)


def zeeman_lead(lead, field):
    """`lead` (orthogonal) twice, one copy raised by `field`, the other lowered (a spin split
    by a field along its axis, without spin-orbit coupling), interleaved."""
    up, down = np.diag([1.0, 0.0]), np.diag([0.0, 1.0])
    shift = field * np.eye(lead.size)
    return models.Lead(np.kron(lead.h00 + shift, up) + np.kron(lead.h00 - shift, down), np.kron(lead.s00, np.eye(2)),
                       np.kron(lead.h01, np.eye(2)), np.kron(lead.s01, np.eye(2)), lead.fermi)


def test_a_lead_split_by_a_field_takes_each_spin_at_its_own_special_energy(monkeypatch):
    # A 4-chain ribbon's spins raised and lowered by 1e-3 eV: their touching points at +-1e-3
    # eV. Next to +1e-3 the raised spin is taken round its point, the lowered one 2e-3 eV
    # from its own as at any energy: each spin's self-energy is the ribbon's at E -+ 1e-3
    # (its bias), the special energy the raised one's, the propagating modes the two spins'
    # together (one spin's from its series, the other's from its own equations at the
    # energy: they count the open channels), and the continuation round +1e-3 each spin's own, over as
    # many turns as the one that branches there takes.
    field = 1e-3
    lead = models.zigzag_lead(4)
    split = zeeman_lead(lead, field)
    spins = copies(lead.size, False)
    for d in (1e-14, -1e-12, 1e-10):
        fresh(monkeypatch)
        got, modes, _ = self_energy(split, field + d)
        ref, ref_modes = [], []
        for sign in (1, -1):
            se = LeadSelfEnergy(*models.lead_slots(lead))
            se.set_bias(sign * field)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                ref.append(se(field + d))
                ref_modes.append(se.propagating_modes(field + d))
        assert got.branch_point[1] == ref[0].branch_point[1] == (1 if d > 0 else -1), (d, got.branch_point)
        assert abs(got.branch_point[0] - field) <= np.spacing(field) and ref[1].branch_point is None, d
        for spin, r in zip(spins, ref):
            error = np.abs(got.mat[np.ix_(spin, spin)] - r.mat).max() / np.abs(r.mat).max()
            assert error <= max(ref[0].accuracy, 1e-12), (d, error)
        assert ref_modes[1] is None, d  # (an ordinary energy of the lowered spin)
        lowered = open_channels(lead, field + d + field, points=20001)  # (the lowered spin's, from its bands)
        assert len(modes["k"]) == len(ref_modes[0]["k"]) + 2 * lowered, (d, len(modes["k"]))
        assert np.count_nonzero(modes["velocity"] > 0) == ref[0].channels + lowered, d
        assert got.channels is None, d  # (the lowered spin counts none of its own: the modes count them)
    se = LeadSelfEnergy(*models.lead_slots(split))
    turns, blocks = se.continued(field, 1e-6)
    own = LeadSelfEnergy(*models.lead_slots(lead))
    own.set_bias(field)
    up_turns, up = own.continued(field, 1e-6)
    own.set_bias(-field)
    down_turns, down = own.continued(field, 1e-6)
    assert (turns, up_turns, down_turns) == (4, 4, 1)
    for j, block in enumerate(blocks):  # (the same circles, the levels written in the blocks or as a bias)
        for spin, own_blocks in ((spins[0], up[j]), (spins[1], down[j % len(down)])):
            np.testing.assert_allclose(block.mat[np.ix_(spin, spin)], own_blocks.mat, rtol=0,
                                       atol=1e-9 * np.abs(own_blocks.mat).max(), err_msg=str(j))
    assert se.continued(field, 1e-6)[1][0].circle == blocks[0].circle  # (kept: the device's samples on it too)


def doubled_reference(reference):
    """A device's reference (e -> (T, DOS per orbital)) for the device doubled (interleaved):
    T twice, each orbital's DOS on both its copies."""

    def twice(e):
        t, dos = reference(e)
        return 2 * np.asarray(t), np.repeat(np.asarray(dos), 2)

    return twice


def perfect_zigzag(chains):
    lead = models.zigzag_lead(chains)
    device = models.ribbon_device(lead)
    layers = len(device.h) // lead.size
    return (device, lambda e: (np.ones(1), np.tile(bloch_ldos(lead, e), layers)), claims(0.0, *ZIGZAG_CLAIMS[chains]),
            lambda d: d)


def k8(disorder, overlap=0.0):
    # (E0 as the blocks give it, rounded: 0.3 lies a few rounding steps above it)
    import stored_references
    from test_inspector_special_energies import POWER_CHAINS

    lead, e0 = models.power_chain_lead(4, 0.3, overlap)
    bottom = bottom_in_binary(lead)

    def at(d):
        return e0 + d if d else bottom

    rows = {at(d): (np.array([t]), np.array(dos)) for d, (t, dos) in stored_references.POWER_CHAINS[4, overlap, disorder].items()}
    device = models.periodic_device("k^8 chain", lead, 2, disorder=disorder, seed=5, clean_ends=1)
    return device, rows.__getitem__, claims(e0, *POWER_CHAINS[4, overlap, disorder]), at


def at_a_raised_touching_point(chains):
    # (both leads and the device raised by 0.3 eV; distances in rounding steps of 0.3)
    from stored_references import BIASED_ZIGZAG
    from test_inspector_moved_special_energies import STEPS_CLAIMS

    def at(steps):
        return 0.3 + steps * np.spacing(0.3)

    device = models.zigzag_device(chains, 2, disorder=1.0, clean_ends=1)
    rows = {at(k): (np.array([t]), np.array(dos)) for k, (t, dos) in BIASED_ZIGZAG[chains].items()}
    return device, rows.__getitem__, lambda e: STEPS_CLAIMS[chains], at


def gated_with_overlap():
    from stored_references import DRESSED_ZIGZAG

    lead = models.dressed_zigzag_lead(3, 0.0, 0.1, 0.1)
    rows = {e: (np.array([t]), np.array(dos)) for e, (t, dos) in DRESSED_ZIGZAG[3, 0.0, 0.1, 0.1, 1.0].items()}
    device = models.periodic_device("gated", lead, 1, disorder=1.0, seed=5, clean_ends=1)
    return device, rows.__getitem__, claims(0.0, 0.2, 1e-2), lambda d: d


def strip_at_its_edge():
    # (the top of the band of the level 0 mode of a 3-wide square strip: 2 eV, closed above)
    from references import pencil_reference, per_mode_self_energy

    device = models.strip_device(3, 1, disorder=1.0, seed=5, clean_ends=1)
    return (device, lambda e: pencil_reference(device, e, dps=40, eta="1e-34", self_energy=per_mode_self_energy),
            lambda e: 1e-6, lambda d: 2.0 + d * np.spacing(2.0) if abs(d) >= 1 else 2.0 + d)


# name: (device, reference, claims and where each distance from E0 lies; the bias of both
# leads), distances from E0 (cheap, and with --runslow)
DEVICES = {
    "perfect zigzag, 3 chains": (lambda: perfect_zigzag(3), 0.0, [1e-12, -1e-12], [e for e in NEXT_TO if e]),
    "perfect zigzag, 6 chains": (lambda: perfect_zigzag(6), 0.0, [], [e for e in NEXT_TO if e]),
    "k^8, disordered": (lambda: k8(1.0), 0.0, [1e-8], NEXT_TO),
    "k^8, overlap 0.1": (lambda: k8(0.0, 0.1), 0.0, [], NEXT_TO),
    "disordered zigzag, 5 chains, raised by 0.3 eV (rounding steps)": (lambda: at_a_raised_touching_point(5), 0.3, [1],
                                                                       [-13, -1, 1, 13]),
    "square strip 3, a subband edge (and 13 rounding steps off)": (strip_at_its_edge, 0.0, [-1e-14],
                                                                    [13, -13, 1e-14, -1e-14, 1e-10, -1e-8]),
    "one edge gated, 3 chains, overlap 0.1, disordered": (gated_with_overlap, 0.0, [-1e-10],
                                                          [s * d for d in (1e-12, 1e-10, 1e-8, 1e-6) for s in (1, -1)]),
}


def device_cases():
    for name, (_, _, cheap, every) in DEVICES.items():
        if cheap:
            yield pytest.param(name, cheap, id=name)
        yield pytest.param(name, every, id=name + ", every distance", marks=pytest.mark.slow)


@pytest.mark.parametrize("name, energies", list(device_cases()))
def test_doubled_devices_next_to_special_energies(monkeypatch, name, energies):
    # Each device doubled, next to its leads' special energies, each energy the first the
    # process meets: T twice the undoubled device's reference, the DOS per orbital on both
    # copies the same, each within what the warnings state and no more than the undoubled
    # case may claim; no device state that does not exist named. (Before, the doubled leads
    # found a special energy at the energy itself: T 0 for 2 on a perfect 3-chain ribbon
    # 1e-12 eV from its touching point.)
    make, bias, _, _ = DEVICES[name]
    device, reference, claim, at = make()
    doubled = models.doubled_device(device)
    doubled.spin_in_orbitals = True  # (as a model written in a spin basis says of itself)
    tp, ins = analysis(doubled)
    assert tp.spin_degeneracy == 1
    if bias:
        tp.set_bias([bias, bias])
    for d in energies:
        fresh(monkeypatch)
        check_next_to(ins, tp, [at(d)], doubled_reference(reference), claim)


@pytest.mark.parametrize("chains, energies", [(6, [1e-10, -1e-10])] + [
    pytest.param(c, [s * d for d in (1e-14, 1e-12, 1e-10, 1e-8) for s in (1, -1)], marks=pytest.mark.slow)
    for c in (3, 4, 5, 6, 7, 8)])
def test_doubled_disordered_ribbons_as_their_undoubled_ones(monkeypatch, chains, energies):
    # A disordered zigzag ribbon and its leads biased apart (+-0.05 eV: each lead's touching
    # point at its own level), doubled: T, the DOS per orbital and the eigen-channels those
    # of the undoubled ribbon by the same code (each energy the first the process meets),
    # within what the two state; the leads' special energies the same. (Before: T 0 for
    # 3.4e-3, unstated, 1e-10 eV from the touching point of 6 chains.)
    device = models.zigzag_device(chains, 2, disorder=1.0, clean_ends=1)
    two = models.doubled_device(device)
    for bias in (0.0, 0.05):
        for e in energies:
            got = []
            for d in (device, two):
                fresh(monkeypatch)
                tp, ins = analysis(d)
                tp.set_bias([bias, -bias])
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    t = ins.calculate_transmission(tp, 0, 0, bias + e)[0]
                    dos = ins.calculate_dos(tp, 0, 0, bias + e)
                    channels = np.sort(ins.get_left_channels(tp, bias + e, 0, 0)[0])
                    points = [se(bias + e).branch_point for se in ins.selfenergies]
                got.append((t, dos, channels, points, stated_accuracy(caught), [str(w.message) for w in caught]))
            (t, dos, channels, points, stated, texts), (t2, dos2, channels2, points2, stated2, _) = got
            tol = max(1e-8, stated + stated2)
            assert points2 == points, (bias, e, points, points2)
            assert abs(t2 - 2 * t) <= 2 * tol * max(1.0, t), (bias, e, t, t2, tol)
            assert np.abs(dos2.reshape(-1, 2) - dos[:, None]).max() <= tol * max(np.abs(dos).max(), 1e-3), (bias, e)
            assert abs(channels2.sum() - 2 * channels.sum()) <= 2 * tol * max(1.0, t), (bias, e)
            assert not [w for w in texts if "couples to no lead" in w], (bias, e)


@pytest.mark.parametrize("e0, distances", [(-np.sqrt(5.0), [1e-12, 1e-14]), (-1.0, [-1e-14, -1e-12])])
def test_bands_paired_by_a_symmetry_no_reordering_takes_apart_are_said_to_be(e0, distances):
    # A zigzag tube of 8 chains: bands of opposite angular momentum have one energy at every
    # k (a pair of square-root edges at -sqrt(5), at k = 0; at -1, k = 1/2, the bands meet
    # many at once), and no reordering of its orbitals takes them apart, so each of their
    # Bloch factors comes twice and rounding splits the pairs. Next to such an energy the
    # lead says that its self-energy has no digit that can be vouched for, and T and the
    # DOS say so. Before: T 3 for 5 1e-12 eV above -sqrt(5) "accurate to about 2e-4", 7749
    # for 7 1e-14 eV below -1 "8e-8". At an ordinary energy T is the open channels, with
    # nothing said.
    lead = models.zigzag_tube(8)
    tp, ins = analysis(models.ribbon_device(lead))
    for e in [e0 + d for d in distances] + [-0.5]:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)[0]
            ins.calculate_dos(tp, 0, 0, e)
        texts = [str(w.message) for w in caught]
        if e == -0.5:
            assert not texts and abs(t - open_channels(lead, e, points=20001)) <= 1e-8, (t, texts)
            continue
        assert stated_accuracy(caught) == np.inf, (e, texts)
        assert any("pairs of one energy at every wave vector" in w for w in texts), (e, texts)
        assert [w for w in texts if w.startswith("calculate_transmission") and "no digit" in w], (e, texts)
