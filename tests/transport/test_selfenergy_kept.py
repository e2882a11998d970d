"""What a process keeps of the leads it meets (kovra.transport._cache): within the store's
one budget however many leads come and go, what any thread finds there is what a fresh
process computes, and a lead whose values changed in any bit is another lead."""
import gc
import os
import warnings

import numpy as np
import pytest

import models
from child import run_child
from kovra import _core_testing
from kovra.transport import _cache, _selfenergy
from kovra.transport.selfenergy import LeadSelfEnergy
from models import lead_slots
from threads import run_threads


@pytest.fixture
def kept(monkeypatch):
    """The process's store, empty at the start of the test."""
    store = _cache.Cache()
    monkeypatch.setattr(_cache, "CACHE", store)
    return store


def resident_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        pytest.skip("the resident memory of the process is not known here")


def gated(lead, gate):
    """`lead` with its on-site levels moved by `gate`."""
    return models.Lead(lead.h00 + gate * np.eye(lead.size), lead.s00, lead.h01, lead.s01)


def sigma(lead, e):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return LeadSelfEnergy(*lead_slots(lead))(e).mat


# A strip in a field (complex blocks: the bands are not searched at k = 0 and 1/2, which
# keeps a lead met at an ordinary energy cheap) and a chain (its band bottom at -2).
STRIP, CHAIN = models.strip_lead(4, flux=0.1), models.strip_lead(1)
CONTINUED = "lead modes continued from the real axis"


def test_two_thousand_leads_stay_within_the_budget(tmp_path):
    # A lead-gate sweep: 2,000 leads, each met at an ordinary energy (what it learnt is all
    # it keeps), every 20th also on a circle round an energy (its continuation) and a
    # chain next to its band bottom (its series and what it learnt of it), each
    # self-energy object dropped at once. The store never counts more than its budget, is
    # full at the end (it counts what each lead keeps), and the process grows by no more
    # than that budget (each lead kept some 4 kB whatever it counted: 8 MB after 2,000).
    # (In a fresh process: a test worker's resident size also moves with what earlier
    # tests left to the allocator.)
    out = run_child('''
        import gc
        from kovra.transport import _cache
        from kovra.transport.selfenergy import LeadSelfEnergy
        from models import lead_slots
        from test_selfenergy_kept import CHAIN, STRIP, gated, resident_bytes, sigma

        kept = _cache.CACHE = _cache.Cache()
        kept.budget = 2**20
        over = 0
        for i in range(2000):
            gate = 1e-3 * i
            sigma(gated(STRIP, gate), 0.3)
            if i % 20 == 0:
                LeadSelfEnergy(*lead_slots(gated(STRIP, gate + 5.0))).continued(0.3, 1e-3, points=8)
                sigma(gated(CHAIN, gate + 10.0), gate + 8.0 + 1e-9)
            over = max(over, kept.nbytes - kept.budget)
            if i == 199:
                gc.collect()
                start = resident_bytes()
        gc.collect()
        print(over, kept.nbytes, kept.budget, resident_bytes() - start)
    ''', tmp_path, timeout=300)
    over, nbytes, budget, grown = map(int, out.split())
    assert over <= 0
    assert nbytes > 0.9 * budget
    assert grown < 2 * budget


def test_threads_find_what_a_fresh_process_computes(kept):
    # Four threads ask three leads (two of them ribbons of 3 chains on equal blocks) for
    # Sigma next to and away from their special energies, each in its own order: they
    # share the store, each value is what a fresh process gives, and the store counts
    # what one thread asking for them all keeps (each made once, or made again and kept
    # in its place: not counted again; up to a few hundred bytes apart where two threads
    # learnt the same special energy of a lead as two objects).
    leads = [models.zigzag_lead(3), models.zigzag_lead(3), gated(CHAIN, 0.25)]
    energies = [(0, 1e-9), (0, -3e-8), (0, 0.4), (1, 2e-9), (2, -1.75 + 1e-10), (2, -1.75 - 1e-7), (2, 0.1)]
    expected = []
    for i, e in energies:
        kept.clear()
        expected.append(sigma(leads[i], e))
    kept.clear()
    for i, e in energies:
        sigma(leads[i], e)
    alone = kept.nbytes
    kept.clear()
    got = {}

    def ask(seed):
        order = np.random.default_rng(seed).permutation(len(energies) * 3) % len(energies)
        got[seed] = [(j, sigma(leads[energies[j][0]], energies[j][1])) for j in order]

    assert run_threads(ask, count=4) == []
    for answers in got.values():
        for j, mat in answers:
            np.testing.assert_allclose(mat, expected[j], rtol=1e-12, atol=1e-12 * np.abs(expected[j]).max())
    assert abs(kept.nbytes - alone) <= 1000, (kept.nbytes, alone)


@pytest.mark.parametrize("change", ["refilled in place", "its own array refilled", "another k-point"])
def test_a_lead_changed_in_one_bit_is_another_lead(kept, monkeypatch, change):
    # The same self-energy object, its blocks changed by one rounding step (set_model
    # refills the containers in place, one of them may give its own array; another k-point
    # holds other blocks): it does not take the series of the lead it held before, and
    # gives what a fresh object gives.
    lead = models.zigzag_lead(3)
    nudged = models.Lead(lead.h00 + np.diag(np.r_[np.spacing(1.0), np.zeros(lead.size - 1)]), lead.s00, lead.h01,
                         lead.s01)
    onsite, couple = lead_slots(lead, npk=2)
    onsite.H[0][1].mat = nudged.h00.copy()
    if change == "its own array refilled":
        h00 = onsite.H[0][0]
        h00.recover = lambda: h00.mat
    se = LeadSelfEnergy(onsite, couple)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        se(1e-9)
        if change == "another k-point":
            se.pk = 1
        else:
            onsite.H[0][0].mat[...] = nudged.h00
        built, series = [], _selfenergy.SelfEnergySeries
        monkeypatch.setattr(_selfenergy, "SelfEnergySeries", lambda *args: built.append(args) or series(*args))
        got = se(1e-9).mat
    assert len(built) == 1
    kept.clear()
    np.testing.assert_array_equal(got, sigma(nudged, 1e-9))


def zone_rows(lead):
    """The lead's bands at k = 0 and 1/2 (energy, k) as the store learns them, and its scale."""
    se = LeadSelfEnergy(*lead_slots(lead))
    blocks = se._blocks()
    scale = se._lead_data(blocks)["scale"]
    return np.array(_selfenergy.zone_bands(*blocks), float).reshape(-1, 2), scale


@pytest.mark.parametrize("lead", [models.zigzag_lead(4), models.armchair_lead(3), models.strip_lead(5, overlap=0.1),
                                  models.power_chain_lead(3)[0]], ids=["zigzag", "armchair", "overlap strip", "K^6 chain"])
def test_the_zone_bands_orders_are_measured_where_an_energy_needs_them(kept, lead):
    # The order of a band at k = 0 or 1/2 (eight eigensolves of H(k) per k, the most of a
    # wide lead's first energy) sets how far from it the series is taken. An energy far from
    # every such band measures none; one next to a band measures that band's k, and gets
    # bit for bit the self-energy of a process that measured every band first.
    from kovra.transport._lead_store import _learn
    from kovra.transport._special_energies import _band_orders, _zone_bands

    zone, scale = zone_rows(lead)
    gaps = np.diff(zone[:, 0])
    far = zone[np.argmax(gaps), 0] + 0.5 * gaps.max()
    sigma(lead, far)
    se = LeadSelfEnergy(*lead_slots(lead))
    learnt = se._lead_data(se._blocks())["zone"]
    assert np.isnan(learnt[:, 2]).all()
    edge = zone[np.argmin(zone[:, 0])]  # the band bottom: an extremum whatever the lead
    for d in (1e-9, 3e-5, 3e-4):
        e = edge[0] + d * scale
        kept.clear()
        lazy = sigma(lead, e)
        learnt = se._lead_data(se._blocks())["zone"]
        assert not np.isnan(learnt[learnt[:, 1] == edge[1], 2]).any()
        kept.clear()
        blocks = se._blocks()
        whole = _zone_bands(blocks, scale, se._reach)
        for k in (0.0, 0.5):
            whole = _band_orders(blocks, whole, k, scale, se._reach)
        _learn(blocks, zone=whole)
        np.testing.assert_array_equal(lazy, sigma(lead, e))


def test_a_kept_self_energy_warns_as_the_one_made(kept, monkeypatch):
    # A self-energy kept for one object is given to another of the same blocks (the lead of
    # the next model) without being made again, with the warning its making gave, once per
    # object; a copy of its own each time.
    calls = []
    solve = _selfenergy.per_mode_edge
    monkeypatch.setattr(_selfenergy, "per_mode_edge", lambda *args: calls.append(1) or solve(*args))
    edge = "the energy lies on a band edge of the lead"
    first = LeadSelfEnergy(*lead_slots(CHAIN))
    with pytest.warns(RuntimeWarning, match=edge):
        made = first(-2.0)
    assert len(calls) == 1
    second = LeadSelfEnergy(*lead_slots(CHAIN))
    for warned in (True, False):
        with warnings.catch_warnings(record=True) as heard:
            warnings.simplefilter("always")
            got = second(-2.0)
        assert [edge in str(w.message) for w in heard] == ([True] if warned else [])
        np.testing.assert_array_equal(got.mat, made.mat)
        assert got.mat is not made.mat and np.array_equal(got.edge, made.edge)
        got.mat[...] = 0.0
    assert len(calls) == 1


def on_site_overlap(lead, seed=3):
    """`lead` with a symmetric positive definite S00 other than the identity (S01 stays 0)."""
    a = 0.05 * np.random.default_rng(seed).normal(size=(lead.size, lead.size))
    return models.Lead(lead.h00, np.eye(lead.size) + (a + a.T) / 2, lead.h01, lead.s01)


@pytest.mark.parametrize("lead", [models.armchair_lead(5), on_site_overlap(models.zigzag_lead(4))],
                         ids=["armchair ribbon", "zigzag ribbon with an on-site overlap"])
def test_leads_carried_off_the_axis_in_turn_each_take_their_own_layer_block(kept, lead):
    # Off the axis a real lead's layer block A'(z) is taken from its eigenvectors in the
    # metric S00, kept in C++ for the last few blocks by their entries: six leads of other
    # levels met in turn, twice round (more than are kept), each give the decimation's
    # Sigma; a lead whose level moved by 1e-12 is another block: met right after that lead,
    # it gives bit for bit what it gives when its own block is made anew.
    blocks = [(gated(lead, 0.07 * i).h00, lead.s00, lead.h01, lead.s01) for i in range(6)]
    z = 0.61 + 1e-4j

    def continued(b):
        sigma, counts = _core_testing.off_axis_self_energy(*b, z, "continued", 1e-14)
        assert counts["route"] == CONTINUED
        return sigma

    for b in blocks + blocks:
        expected = _core_testing.off_axis_self_energy(*b, z, "decimation", 1e-14)[0]
        scale = max(np.abs(expected).max(), np.abs(lead.h01).max())
        assert np.abs(continued(b) - expected).max() < 5e-14 / z.imag * scale
    nudged = (blocks[0][0] + np.diag(np.r_[1e-12, np.zeros(lead.size - 1)]),) + blocks[0][1:]
    continued(blocks[0])
    after_first = continued(nudged)
    for b in blocks[1:5]:
        continued(b)
    np.testing.assert_array_equal(after_first, continued(nudged))


def transposed(lead):
    return models.Lead(lead.h00, lead.s00, lead.h01.T, lead.s01.T)


@pytest.mark.parametrize("lead", [models.zigzag_lead(4), transposed(models.strip_lead(60, "triangular"))],
                         ids=["zigzag ribbon", "triangular strip"])
def test_a_ribbons_two_ends_off_the_axis_come_from_one_analysis(kept, monkeypatch, lead):
    # A ribbon's two ends, each in its own orientation (the couplings transposed): at each
    # new energy, whichever end is asked first, one analysis of one and the same end (of the
    # triangular strip, the one of upper bidiagonal coupling) gives both Sigmas, each equal
    # to its own decimation; at another lead energy (a bias on the far end) each lead energy
    # takes an analysis of its own.
    mirror = transposed(lead)
    near, far = LeadSelfEnergy(*lead_slots(lead)), LeadSelfEnergy(*lead_slots(mirror))
    solve, solved = _selfenergy.lead_self_energy, []
    monkeypatch.setattr(_selfenergy, "lead_self_energy", lambda *a, **k: solved.append(a[2]) or solve(*a, **k))
    analysed = []
    for z, bias, solves, first in ((0.61 + 1e-4j, 0.0, 1, "near"), (-0.83 + 1e-4j, 0.0, 1, "near"),
                                   (0.23 + 5e-4j, 0.0, 1, "far"), (0.47 + 1e-4j, 0.2, 2, "near"),
                                   (-0.31 + 1e-4j, 0.2, 2, "far"), (1.13 + 1e-4j, 0.0, 1, "far")):
        far.set_bias(bias)
        del solved[:]
        got = {}
        ends = [("near", near, lead), ("far", far, mirror)]
        for name, se, blocks in ends if first == "near" else ends[::-1]:
            got[name] = se(z).mat
            expected = _core_testing.off_axis_self_energy(blocks.h00, blocks.s00, blocks.h01, blocks.s01,
                                                          z - se.bias, "decimation", 1e-14)[0]
            scale = max(np.abs(expected).max(), np.abs(lead.h01).max())
            assert np.abs(got[name] - expected).max() < 5e-14 / z.imag * scale, (name, z)
        assert len(solved) == solves, z
        analysed += solved
    assert all(np.array_equal(h01, analysed[0]) for h01 in analysed)
    if np.count_nonzero(np.triu(lead.h01, 1)) == 0:
        np.testing.assert_array_equal(analysed[0], mirror.h01)


# Leads with a mirror image (a ribbon's two ends), the bias on the far end, and the energies
# each end is asked at (the far end at the near end's lead energies where it is biased).
PAIRS = {
    "zigzag ribbon": (models.zigzag_lead(6), 0.0),
    "armchair ribbon": (models.armchair_lead(5), 0.0),
    "triangular strip": (models.strip_lead(20, "triangular"), 0.0),
    "zigzag ribbon, far end biased": (models.zigzag_lead(6), 0.3),
}
OFF_AXIS = (-0.43 + 1e-4j, 0.61 + 1e-4j, 1.37 + 1e-3j, -1.9 + 1e-5j)


def asked_in_turn(lead, bias, order):
    """{(end, z): Sigma} of a ribbon's two ends ("near": `lead`, "far": its mirror image at
    `bias`), each asked once at each z of `order` ((end, z) pairs), in that order."""
    ends = {"near": LeadSelfEnergy(*lead_slots(lead)), "far": LeadSelfEnergy(*lead_slots(transposed(lead)))}
    ends["far"].set_bias(bias)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return {(end, z): ends[end](z).mat for end, z in order}


@pytest.mark.parametrize("name", PAIRS)
def test_either_end_off_the_axis_is_the_same_bits_in_any_order(kept, name):
    # Each end's Sigma at z asked in a process that kept nothing equals, bit for bit, the
    # one asked after its mirror image, after other energies, in several orders: which end
    # a process met first does not choose which analysis gives it.
    lead, bias = PAIRS[name]
    asked = [(end, z + (bias if end == "far" else 0.0)) for z in OFF_AXIS for end in ("near", "far")]
    fresh = {}
    for key in asked:
        kept.clear()
        fresh.update(asked_in_turn(lead, bias, [key]))
    before = [(end, z + (bias if end == "far" else 0.0)) for z in (0.05 + 1e-4j, 2.2 + 1e-4j)
              for end in ("far", "near")]
    orders = {"near end first": asked, "far end first": [key for pair in zip(asked[1::2], asked[::2]) for key in pair],
              "energies reversed": asked[::-1], "far end's energies first": sorted(asked, key=lambda key: key[0]),
              "after other energies": before + asked[::-1]}
    for order_name, order in orders.items():
        kept.clear()
        got = asked_in_turn(lead, bias, order)
        for key in asked:
            assert np.array_equal(got[key], fresh[key]), (order_name, key, np.abs(got[key] - fresh[key]).max())
