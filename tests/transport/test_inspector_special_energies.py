"""kovra.transport.inspector at special energies: band edges of the leads, energies where
their Bloch factors meet (bands that touch, bottoms that go like a power of k) and next to
them, and states of the device where the leads' bands touch (the other states of the device:
test_inspector_device_states.py).

References do not share the analysis route: the leads' bands and Bloch pencils in extended
precision (mpmath; slow ones stored in tests/stored_references.py), closed forms of chains,
a dense numpy inverse, kwant where it is installed. Each value lies within what the
warnings state, and no statement claims more than the case may.
"""
import warnings

import numpy as np
import pytest

import models
from models import analysis, kwant_device
from references import (band_bottom, bloch_ldos, boundary_self_energy, chain_leads_reference, pencil_reference,
                        per_mode_self_energy, zigzag_reference)
from kovra.transport import inspector

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


# ---- band edges of the leads ---------------------------------------------------------------

def zero_velocity_energies(lead):
    """The energies of a real lead's bands at k = 0 and pi, where every band of a real
    (time-reversal symmetric) lead has zero velocity: its edges, exactly to rounding."""
    return np.unique(np.concatenate([np.linalg.eigvalsh(lead.h00 + p * (lead.h01 + lead.h01.T)) for p in (1, -1)]))


EDGE_DEVICES = {
    "square strip 5": lambda: models.strip_device(5, 2, disorder=1.0, clean_ends=1),
    "zigzag ribbon": lambda: models.zigzag_device(4, 2, disorder=1.0, clean_ends=1),
    "armchair ribbon 5, vacancy": lambda: models.ribbon_device(models.armchair_lead(5, 0), 2),
    "armchair ribbon 11, vacancy": lambda: models.ribbon_device(models.armchair_lead(11, 1), 3),
}


@pytest.mark.parametrize("name", EDGE_DEVICES)
def test_band_edges_give_the_closed_side_limit(name):
    # A grid of every subband edge and E = 0 runs through; at each edge T is the limit from
    # the side where the edge's mode is closed: T(E0 + d) = T0 + a sqrt(d) + b d there, so
    # 2 T(d) - T(4d) is T0 to 2 b d (T(d) itself is off by a sqrt(d), the Wigner cusp). The
    # zigzag ribbon's +-|t|, where all its subbands meet at k = pi (a band extremum and a
    # crossing with a velocity in one defective Bloch factor), is such an edge too (limits
    # 1.6722 and 1.7499).
    device = EDGE_DEVICES[name]()
    tp, ins = analysis(device)
    edges = zero_velocity_energies(device.leads[1])
    with pytest.warns(RuntimeWarning, match="band edge"):
        tc, dos = ins.collect_transmission_and_dos(tp, np.r_[edges, 0.0])
    assert np.all(np.isfinite(tc)) and np.all(np.isfinite(dos))
    if name == "zigzag ribbon":
        # E = 0, where the edge states' bands touch (E ~ q^4, open on both sides): T and the
        # DOS vanish on both sides like |E|^(1/4), and are 0 there
        assert tc[0, 0, 0, -1] == pytest.approx(0, abs=1e-10) and dos[0, 0, :, -1].sum() == pytest.approx(0, abs=1e-8)
        assert all(ins.calculate_transmission(tp, 0, 0, d)[0] < 1e-3 for d in (-1e-9, 1e-9))
        # the scattering states' match at +-|t| (it had the same lead modes) agrees
        for e0, t0 in zip(edges, tc[0, 0, 0]):
            if abs(abs(e0) - 1) < 1e-12:
                t = ins.central_scattering_states(tp, e0, 0, 0)[0][1][0]
                assert np.sum(np.abs(t) ** 2) == pytest.approx(t0, abs=1e-9), e0
    opened = 0
    for e0, t0 in zip(edges, tc[0, 0, 0]):
        counts = [ins.lead_scattering_states(tp, e0 + d, 1, 0, 0)[0].size for d in (-1e-6, 1e-6)]
        if counts[0] == counts[1]:
            continue  # no channel opens or closes here (two edges at one energy)
        opened += 1
        side = -1 if counts[0] < counts[1] else 1
        near, far = (ins.calculate_transmission(tp, 0, 0, e0 + side * d)[0] for d in (1e-9, 4e-9))
        assert t0 == pytest.approx(2 * near - far, abs=5e-6), e0
        assert t0 == pytest.approx(near, abs=5e-4), e0
    assert opened >= 4


@pytest.mark.parametrize("lead", [models.strip_lead(5), models.armchair_lead(5, 0), models.armchair_lead(11, 1),
                                  models.zigzag_lead(4)],
                         ids=["square strip 5", "armchair 5", "armchair 11", "zigzag 8"])
def test_perfect_wires_at_every_subband_edge(lead):
    # The edge's standing wave runs through a perfect wire: with the closed-side self-energy
    # the device itself is singular there, and the solves take the limit with the edge's
    # slope. T is the number of channels open on the closed side, the DOS that side's limit:
    # DOS(E0 + d) = D0 + b d + O(d^1.5) there, so 2 DOS(d) - DOS(2d) is D0 to O(d^1.5).
    tp, ins = analysis(models.ribbon_device(lead))
    edges = zero_velocity_energies(lead)
    edges = edges[np.abs(edges) > 1e-12]  # the zigzag ribbon's E = 0: see below
    # (an eigensolver puts a degenerate edge some ten rounding steps off: the edge asked for
    # is the lead's own, rounded)
    ins.reset_selfenergy(tp, 0, 0)
    edges = np.array([e if ins.selfenergies[1](e).branch_point is None else ins.selfenergies[1](e).branch_point[0]
                      for e in edges])
    with pytest.warns(RuntimeWarning, match="band edge"):
        tc, dos = ins.collect_transmission_and_dos(tp, edges)
    for e0, t0, d0 in zip(edges, tc[0, 0, 0], dos[0, 0].sum(axis=0)):
        # off the edge a perfect wire's T is its number of open channels
        counts = {side: round(ins.calculate_transmission(tp, 0, 0, e0 + side * 1e-6)[0]) for side in (-1, 1)}
        side = min(counts, key=counts.get)
        assert t0 == pytest.approx(counts[side], abs=1e-8), e0
        # The flat band of an odd armchair ribbon at |t| (no channel closes there, the DOS
        # is continuous): its compact states make the DOS 1e-8 from it noisy to 1e-2 (the
        # self-energy's rounding amplified by their pole), so its limit is taken from 1e-5.
        d = 1e-5 if lead.size % 4 == 2 and abs(abs(e0) - 1) < 1e-12 else 1e-8
        near, far = (ins.calculate_dos(tp, 0, 0, e0 + side * x).sum() for x in (d, 2 * d))
        assert d0 == pytest.approx(2 * near - far, rel=1e-6), e0


def subbands_meet_id(chains, disorder):
    return f"{chains} chains, " + ("disordered" if disorder else "perfect")


SUBBANDS_MEET_CASES = [(8, 0.0), (8, 1.0)] + [pytest.param(10, d, marks=pytest.mark.slow) for d in (0.0, 1.0)]


@pytest.mark.parametrize("chains, disorder", SUBBANDS_MEET_CASES,
                         ids=[subbands_meet_id(8, 0.0), subbands_meet_id(8, 1.0), subbands_meet_id(10, 0.0),
                              subbands_meet_id(10, 1.0)])
def test_zigzag_ribbons_where_all_their_subbands_meet(chains, disorder):
    # At E = +-|t| every subband of a zigzag ribbon meets at k = pi, and the closed side's
    # Sigma has a pole in the edge's standing wave, whose directions come from a rank-revealing
    # SVD of the series' coefficients (several zero singular values: T 6.63 for 7 was given
    # for the perfect wire of 8 chains, 7.0 for 4.49 disordered, with nothing said). T and
    # the DOS are the closed side's limits, as the extended-precision reference gives them
    # 1e-24 eV off, whatever else the process computed before.
    from stored_references import SUBBANDS_MEET

    device = (models.ribbon_device(models.zigzag_lead(chains)) if disorder == 0 else
              models.zigzag_device(chains, 2, disorder=disorder, clean_ends=1))
    tp, ins = analysis(device)
    for e, (t_ref, dos_ref) in SUBBANDS_MEET[chains, disorder].items():
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # nothing said but the edge: the values are right
            warnings.filterwarnings("ignore", "lead self-energy.*band edge", RuntimeWarning)
            t = ins.calculate_transmission(tp, 0, 0, e)[0]
            dos = ins.calculate_dos(tp, 0, 0, e)
        assert t == pytest.approx(t_ref, abs=1e-9), e
        np.testing.assert_allclose(dos, dos_ref, rtol=1e-8, atol=1e-10, err_msg=str(e))


def touching_point_reference(device, order, r, energies=(0.0,), per_turn=16, substeps=8):
    """T and the DOS per orbital at real energies e next to E = 0 (|e| below r^order) of an
    orthogonal two-lead `device` whose leads' bands touch there, from Cauchy's formula in h
    (h^order = E): each lead's self-energy H01 U diag(lambda) U^-1 from its Bloch factors'
    eigenvectors (numpy), the outgoing ones chosen just above the axis and followed by
    nearest factor around |h| = r; the analytic continuations T(h) = Tr[Gamma_0 G Gamma_1 G~]
    and DOS(h) = i/2pi diag(G - G~), G~ of Sigma^H at the mirror image of h across the ray of
    e's side (conj h for e >= 0, exp(2 pi i/order) conj h below), Gamma = i (Sigma - Sigma~);
    T from its Taylor series at h_e = |e|^(1/order) on that ray, the DOS from its Laurent
    series (negative powers from -(order - 1): its coefficients on the circle that stand out
    of rounding). At e = 0 both are the circle's means."""
    from scipy.linalg import eig
    from scipy.optimize import linear_sum_assignment

    points = per_turn * order
    angles = 2 * np.pi * (np.arange(points * substeps) + substeps / 2) / (points * substeps)
    theta = angles[::substeps]
    n = device.h.shape[0]
    sigma = []
    for lead in device.leads:
        w = lead.size
        rows = device.ll_index[len(sigma)][-1]

        def modes(e):
            a = np.block([[np.zeros((w, w)), np.eye(w)], [-lead.h01.conj().T, e * np.eye(w) - lead.h00]])
            b = np.block([[np.eye(w), np.zeros((w, w))], [np.zeros((w, w)), lead.h01]])
            lam, vec = eig(a, b)
            lam = np.where(np.isfinite(lam), lam, 1e300)
            return np.where(lam == 0, 1e-300, lam), vec[:w]  # (the rank-deficient coupling's zeros)

        lam, _ = modes(1j * r ** order)
        chosen = set(np.flatnonzero(np.abs(lam) < 1))
        on_circle = []
        for step, phi in enumerate(angles):
            new, vec = modes((r * np.exp(1j * phi)) ** order)
            near = np.abs(np.log(np.abs(lam))) < 0.5
            old, cand = np.flatnonzero(near), np.flatnonzero(np.abs(np.log(np.abs(new))) < 0.6)
            i, j = linear_sum_assignment(np.abs(lam[old][:, None] - new[cand][None, :]))
            moved = dict(zip(old[i], cand[j]))
            chosen = {moved.get(c, c) for c in chosen if c in moved} | set(np.flatnonzero(~near & (np.abs(new) < 1)))
            lam = new
            if step % substeps == 0:
                u = vec[:, sorted(chosen)]
                mat = np.zeros((n, n), complex)
                mat[np.ix_(rows, rows)] = lead.h01 @ u @ np.diag(lam[sorted(chosen)]) @ np.linalg.inv(u)
                on_circle.append(mat)
        sigma.append(on_circle)
    green = [np.linalg.inv((r * np.exp(1j * phi)) ** order * np.eye(n) - device.h - sigma[0][k] - sigma[1][k])
             for k, phi in enumerate(theta)]
    t_out, dos_out = [], []
    for e in energies:
        ray = 0.0 if e >= 0 else np.pi / order
        t, dos = [], []
        for k in range(points):
            kb = points - 1 - k if e >= 0 else (per_turn - 1 - k) % points  # the mirror image of h_k
            gamma = [1j * (sig[k] - sig[kb].conj().T) for sig in sigma]
            t.append(np.trace(gamma[0] @ green[k] @ gamma[1] @ green[kb].conj().T))
            dos.append(1j / (2 * np.pi) * (np.diag(green[k]) - np.diag(green[kb]).conj()))
        t, dos = np.array(t), np.array(dos)
        x = abs(e) ** (1 / order) / r * np.exp(1j * ray)

        def series(f, lowest):
            f = f.reshape(points, -1)
            if x == 0:
                return f.mean(axis=0).real
            coefficients = {p: (np.exp(-1j * p * theta)[:, None] * f).mean(axis=0)
                            for p in range(lowest, lowest + points)}
            # the samples' rounding: what is left at the highest frequencies
            floor = np.max([np.abs(coefficients[p]) for p in range(points // 4, points // 2)], axis=0)
            value = 0
            for p, c in coefficients.items():
                if p < 0:
                    c = np.where(np.abs(c) > 1e3 * floor, c, 0)
                value = value + c * x**p
            return value.real

        t_out.append(series(t, 0)[0])
        dos_out.append(series(dos, 1 - order))
    return np.array(t_out), np.array(dos_out)


@pytest.mark.parametrize("chains", [2, 3, 4, 6], ids="{} chains".format)
def test_perfect_zigzag_wires_where_their_edge_bands_touch(chains):
    # E = 0, where the edge states' bands touch (E ~ q^chains): one channel open on both
    # sides whose velocity vanishes there, T = 1 on both sides (not 0) and the DOS of the
    # edge sites diverging like |E|^(1/chains - 1).
    device = models.ribbon_device(models.zigzag_lead(chains))
    tp, ins = analysis(device)
    grid = np.r_[-0.05:0.05:21j, 0.0]
    with pytest.warns(RuntimeWarning, match="diverges there"):
        tc, dos = ins.collect_transmission_and_dos(tp, grid)
    np.testing.assert_allclose(tc[0, 0, 0], 1.0, rtol=0, atol=1e-10)
    # the DOS is inf where it diverges (on the sites the edge states reach at k = pi: there
    # it grows towards E = 0, elsewhere it does not)
    near, far = (ins.calculate_dos(tp, 0, 0, d) for d in (1e-6, 1e-4))
    assert np.array_equal(np.isinf(dos[0, 0, :, -1]), near > 1.5 * far)
    finite = ~np.isinf(dos[0, 0, :, -1])
    np.testing.assert_allclose(dos[0, 0, finite, -1], near[finite], atol=3e-3)


# (chains, the radius of the reference's circle in h, what a warning says, T within, the DOS
# too): on 8 chains the reference's circle keeps T to some 1e-7 only, and T states nothing
# (it is right to 2e-15 of extended precision, test_statements_next_to_a_zigzag_touching_point_
# are_those_of_the_error; its circles' rounding was stated as 3e-7 before)
AT_THE_TOUCHING_POINT = {
    "3 chains": (3, 0.1, "open on both sides", 1e-8, True),
    "5 chains": (5, 0.1, "open on both sides", 1e-8, True),
    "8 chains, known to a few digits": (8, 0.05, None, 1e-6, False),
}


@pytest.mark.parametrize("name", AT_THE_TOUCHING_POINT)
def test_disordered_zigzag_ribbons_where_their_edge_bands_touch(name):
    # A disordered ribbon between perfect ones: T tends to its limit at E = 0 (0.590 on 3
    # chains, 0.5175 on 5) from both sides, like |E|^(1/chains), and is that limit at E = 0
    # itself, as Cauchy's formula on a circle of the lead's Bloch factors gives it, or says
    # how accurate it is.
    chains, radius, said, tol, with_dos = AT_THE_TOUCHING_POINT[name]
    device = models.zigzag_device(chains, 2, disorder=1.0, clean_ends=1)
    tp, ins = analysis(device)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t = ins.calculate_transmission(tp, 0, 0, 0.0)[0]
        dos = ins.calculate_dos(tp, 0, 0, 0.0) if with_dos else None
    texts = [str(w.message) for w in caught]
    if said is None:
        assert not [x for x in texts if x.startswith("calculate_transmission")], texts
    else:
        assert any(said in x for x in texts), texts
    (t_ref,), (dos_ref,) = touching_point_reference(device, chains, radius)
    assert t == pytest.approx(t_ref, abs=tol)
    if with_dos:
        np.testing.assert_allclose(dos, dos_ref, rtol=1e-7, atol=1e-9)
        assert t_ref == pytest.approx({3: 0.5899, 5: 0.5175}[chains], abs=1e-4)


def test_touching_point_without_a_circle_takes_the_two_sides(monkeypatch):
    # Where the self-energies cannot be continued around the touching point (none of the
    # circles will do), T and the DOS are the mean of the two sides 1e-8 eV off, warned
    # as no limit. Where the lead cannot take its own Sigma round it either, it says why,
    # and next to it takes Sigma from its modes there followed down from above: the values
    # are those of the extended-precision reference within what is stated.
    from kovra.transport import _cache, selfenergy

    monkeypatch.setattr(selfenergy.LeadSelfEnergy, "continued", lambda self, *args, **kw: None)
    # (nor those the process keeps from other devices with these leads)
    monkeypatch.setattr(selfenergy.LeadSelfEnergy, "continued_kept", lambda self, *args, **kw: {})
    tp, ins = analysis(models.zigzag_device(3, 2, disorder=1.0, clean_ends=1))
    with pytest.warns(RuntimeWarning, match="could not be taken.*no digit that can be vouched for"):
        t = ins.calculate_transmission(tp, 0, 0, 0.0)
        dos = ins.calculate_dos(tp, 0, 0, 0.0)
    sides = [(ins.calculate_transmission(tp, 0, 0, d), ins.calculate_dos(tp, 0, 0, d)) for d in (-1e-8, 1e-8)]
    np.testing.assert_allclose(t, (sides[0][0] + sides[1][0]) / 2, rtol=1e-12)
    np.testing.assert_allclose(dos, (sides[0][1] + sides[1][1]) / 2, rtol=1e-12)

    def cannot_follow(*args, **kw):
        raise RuntimeError("self-energy series: the chosen modes did not come back round the circle")

    monkeypatch.setattr(selfenergy._selfenergy, "SelfEnergySeries", cannot_follow)
    monkeypatch.setattr(_cache, "CACHE", _cache.Cache())  # (the process has this lead's series)
    del tp, ins  # (one analysis object records in a directory at a time)
    device = models.zigzag_device(3, 2, disorder=1.0, clean_ends=1)
    tp, ins = analysis(device)
    for d in (-1e-8, 1e-8):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, d)
            dos = ins.calculate_dos(tp, 0, 0, d)
        assert any("could not be taken round that energy (the chosen modes did not come back" in str(w.message)
                   for w in caught), d
        t_ref, dos_ref = zigzag_reference(device, d)
        tol = max(1e-8, stated_accuracy(caught))
        assert abs(t[0] - t_ref[0]) <= tol and np.abs(dos - dos_ref).max() <= tol * np.abs(dos_ref).max(), (d, tol)


def test_two_devices_in_two_threads_give_what_each_gives_alone(tmp_path, monkeypatch):
    # The route at and next to an energy where a lead's factors meet is chosen per call,
    # from that call's self-energies alone: two devices walked in two threads at once give
    # what each gives alone (T = 0.0646 at a touching point among them).
    import threading

    lead, e0 = models.power_chain_lead(3, 0.3)
    made = {}
    for name, device in (("ribbon", models.zigzag_device(3, 2, disorder=1.0, clean_ends=1)),
                         ("chain", models.periodic_device("power chain", lead, 2, disorder=1.0, seed=5, clean_ends=1))):
        (tmp_path / name).mkdir()
        monkeypatch.chdir(tmp_path / name)  # (one analysis object records in a directory)
        made[name] = analysis(device)
    energies = {"ribbon": [0.0, -1e-10], "chain": [e0 + 1e-12, e0]}

    def values(name):
        tp, ins = made[name]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [np.r_[ins.calculate_transmission(tp, 0, 0, e), ins.calculate_dos(tp, 0, 0, e)]
                    for e in energies[name]]

    alone = {name: values(name) for name in made}
    got = {name: [] for name in made}
    threads = [threading.Thread(target=lambda n=name: got[n].extend(values(n) for _ in range(2))) for name in made]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name in made:
        assert len(got[name]) == 2
        for run in got[name]:
            np.testing.assert_allclose(run, alone[name], rtol=1e-12, atol=0, err_msg=name)


def test_zigzag_touching_point_limit_as_kwant():
    # kwant itself fails at E = 0 (a singular matrix); next to it, its T approaches ours
    # like |E|^(1/3) from both sides.
    kwant = pytest.importorskip("kwant")
    device = models.zigzag_device(3, 2, disorder=1.0, clean_ends=1)
    tp, ins = analysis(device)
    with pytest.warns(RuntimeWarning, match="open on both sides"):
        t0 = ins.calculate_transmission(tp, 0, 0, 0.0)[0]
    system = kwant_device(kwant, device)
    for side in (-1, 1):
        far, near = (abs(kwant.smatrix(system, side * d).transmission(1, 0) - t0) for d in (1e-5, 1e-8))
        assert near < 0.13 * far  # 1e-3^(1/3) = 0.1


def stated_accuracy(caught):
    """The largest accuracy the warnings `caught` state ("accurate to about X"), inf where one
    says that no digit can be vouched for, or 0."""
    import re

    found = [float(x) for w in caught for x in re.findall(r"accurate to about ([0-9.e+-]+)", str(w.message))]
    found += [np.inf for w in caught if "no digit that can be vouched for" in str(w.message)]
    return max(found, default=0.0)


def check_next_to(ins, tp, energies, reference, claim, scale=1.0, forbidden=("couples to no lead",), exact=None):
    """T and the DOS per orbital at each energy equal `reference(e)` = (T, DOS) to 1e-8, or
    to the accuracy that a warning states (relative to max(1, |T|) and to the largest DOS);
    no warning states an accuracy worse than `claim(e)` (the most the case may claim there:
    inf only where it says that no digit can be vouched for), and none has a text of
    `forbidden`. `exact(e)`, where given, bounds the error whatever is stated."""
    for e in energies:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)
            dos = ins.calculate_dos(tp, 0, 0, e)
        t_ref, dos_ref = reference(e)
        stated = stated_accuracy(caught)
        assert stated <= claim(e), (e, stated, claim(e))
        tol = max(1e-8, stated) if exact is None else min(max(1e-8, stated), exact(e))
        assert np.abs(t - t_ref).max() <= tol * max(1.0, np.abs(t_ref).max()), (e, t, t_ref, tol)
        assert np.abs(dos - dos_ref).max() <= tol * max(np.abs(dos_ref).max(), 1e-3 / scale), (e, tol)
        texts = [str(w.message) for w in caught]
        assert not [w for w in texts if any(f in w for f in forbidden)], (e, texts)


def claims(e0, near, far, closer_than=1e-10):
    """The most a case may claim: `near` closer than `closer_than` to the special energy e0,
    `far` from there on."""
    return lambda e: near if abs(e - e0) < closer_than else far


NEXT_TO = [0.0] + [s * d for d in (1e-14, 1e-12, 1e-10, 1e-8, 1e-6) for s in (1, -1)]


# The most a zigzag ribbon of n chains may claim next to its touching point, closer than
# 1e-10 eV and from there on: the self-energy grows like |E|^(-(n-1)/n) and the device's
# Green's function with it, and what is lost is some eps |Sigma| |G|.
ZIGZAG_CLAIMS = {2: (1e-6, 1e-6), 3: (1e-4, 1e-6), 4: (1e-3, 1e-6), 5: (1e-2, 1e-5), 6: (0.1, 1e-4), 7: (0.1, 1e-4),
                 8: (0.1, 1e-4), 9: (0.1, 1e-4), 10: (0.2, 1e-4), 11: (0.2, 1e-4), 12: (0.2, 1e-4)}


def perfect_zigzag_wire(chains):
    """(tp, ins, reference) of a perfect zigzag wire of `chains`: reference(e) = (T, the DOS
    per orbital) = (1, the wire's own from its bands in extended precision; stored where the
    suite asks for it by default)."""
    from stored_references import PERFECT_ZIGZAG_LDOS

    lead = models.zigzag_lead(chains)
    device = models.ribbon_device(lead)
    tp, ins = analysis(device)
    layers = len(device.h) // lead.size
    stored = PERFECT_ZIGZAG_LDOS.get(chains, {})

    def reference(e):
        return np.ones(1), np.tile(stored[e] if e in stored else bloch_ldos(lead, e), layers)

    return tp, ins, reference


@pytest.mark.parametrize("chains", [2, 3, 5] + [pytest.param(c, marks=pytest.mark.slow)
                                    for c in (4, 6, 7, 8, 9, 10, 11, 12)], ids="{} chains".format)
def test_perfect_zigzag_wires_next_to_where_their_edge_bands_touch(chains):
    # Within 1e-8 eV of E = 0 the open channel's velocity vanishes like |E|^(1 - 1/n) and
    # the self-energy grows like |E|^(-(n-1)/n): the route at the energy itself loses T
    # (wires of 7 to 11 chains) and would see a device state where there is none. There T
    # and the DOS are taken around the touching point: T = 1, the DOS per orbital the
    # perfect wire's own, from its bands in extended precision (it diverges at E = 0 itself).
    tp, ins, reference = perfect_zigzag_wire(chains)
    check_next_to(ins, tp, [e for e in NEXT_TO if e], reference, claims(0.0, *ZIGZAG_CLAIMS[chains]),
                  exact=claims(0.0, np.inf, 1e-6))


@pytest.mark.parametrize("chains, energy", [(4, -2e-14), (5, 5e-14)], ids=["4 chains, -2e-14 eV", "5 chains, 5e-14 eV"])
def test_perfect_zigzag_wires_where_the_smallest_circle_loses_digits(chains, energy):
    # So close to E = 0 that the leads' self-energies on the smallest circle round it (some
    # 64 |E|) reach 1e9 eV: its samples lose to rounding digits that the larger circles keep.
    # A few samples of the smallest circle tell the device's circles to be given up where
    # they fall off too slowly for any circle to keep the digits (a resonance of the device
    # close to E = 0); rounding is no such resonance. T = 1 and the perfect wire's DOS from
    # the circles, nothing stated (taken at the energy itself: T 5e-7 off, stated).
    tp, ins, reference = perfect_zigzag_wire(chains)
    check_next_to(ins, tp, [energy], reference, lambda e: 0.0)


def disordered_zigzag_reference(device, chains, e, **precision):
    """(T, the DOS per orbital) of `models.zigzag_device(chains, 2, disorder=1.0,
    clean_ends=1)`, the `device` given, at e: stored where the suite asks for it by default
    (tests/stored_references.py), else `zigzag_reference` with `precision`."""
    from stored_references import DISORDERED_ZIGZAG

    if e in DISORDERED_ZIGZAG.get(chains, {}):
        t, dos = DISORDERED_ZIGZAG[chains][e]
        return np.array([t]), np.array(dos)
    return zigzag_reference(device, e, **precision)


# (chains, energies, reference): Cauchy's formula on a circle of the lead's Bloch factors
# (numpy, followed by nearest factor, the series at h_E) where its samples keep the digits,
# the dense inverse in extended precision (mpmath) on wider ribbons. From 9 chains on the
# modes at E next to E = 0 cannot give the lead's self-energy
# (test_selfenergy_special_energies.py).
DISORDERED_NEXT_TO = [
    pytest.param(3, NEXT_TO, "circle", id="3 chains"),
    pytest.param(5, NEXT_TO, "circle", id="5 chains"),
    pytest.param(9, [1e-12, -1e-10], "dense", id="9 chains, where the modes at E fail"),
] + [pytest.param(c, [e for e in NEXT_TO if e], "dense", marks=pytest.mark.slow, id=f"{c} chains")
     for c in (6, 8, 10, 12)]


@pytest.mark.parametrize("chains, energies, reference", DISORDERED_NEXT_TO)
def test_disordered_zigzag_ribbons_next_to_where_their_edge_bands_touch(chains, energies, reference):
    # A disordered ribbon between perfect ones: T and the DOS next to E = 0 on both sides
    # (T closes in on its limit like |E|^(1/n)) equal the reference, or say how accurate
    # they are, and no device state that does not exist is named. Taken around E0 the
    # self-energies keep their digits: the DOS at E itself to rounding, T to some eps |Sigma|
    # (or from the device's circles, where they do better).
    device = models.zigzag_device(chains, 2, disorder=1.0, clean_ends=1)
    tp, ins = analysis(device)
    if reference == "circle":
        t_ref, dos_ref = touching_point_reference(device, chains, 0.1, energies)
        table = {e: (t_ref[i:i + 1], dos_ref[i]) for i, e in enumerate(energies)}
        check_next_to(ins, tp, energies, table.__getitem__, claims(0.0, *ZIGZAG_CLAIMS[chains]))
    else:
        check_next_to(ins, tp, energies, lambda e: disordered_zigzag_reference(device, chains, e),
                      claims(0.0, *ZIGZAG_CLAIMS[chains]))


# (the faults' distances by default: 1e-8 eV, where the solve at the energy stated 2e-7 for an
# error of 1e-11 on 6 and 7 chains; the others with --runslow, 8 chains from 1e-10 eV on, where
# 3e-7 .. 2e-5 was stated for errors below 3e-10, and 1e-30 eV, where the DOS was 1.3e3 of its
# largest off under a statement of 0.9; 1e-30 eV on 4 chains, where the DOS, 1.6e-7 /eV at
# most, was 2.8e-8 of its largest off with nothing stated; 8 chains at +-1e-14 eV, where T from
# the circles stated 8e-8 for 3e-10 and the DOS 4e-8 for 6e-14, and at E0, T 3e-7 for 4e-9)
STATEMENT_DISTANCES = [1e-8, -1e-8]


@pytest.mark.parametrize("chains, energies", [
    pytest.param(c, STATEMENT_DISTANCES, id=f"{c} chains, +-1e-8 eV") for c in (4, 5, 6, 7)] + [
    pytest.param(7, [-1e-3, -3e-4, 2e-4], id="7 chains, 1e-3 .. 2e-4 eV"),
    pytest.param(4, [-1e-30, 1e-30], id="4 chains, 1e-30 eV")] + [
    pytest.param(c, [e for e in NEXT_TO if e and e not in STATEMENT_DISTANCES], marks=pytest.mark.slow,
                 id=f"{c} chains, the other distances") for c in (4, 5, 6, 7)] + [
    pytest.param(8, [1e-10, -1e-10, 1e-8, -1e-8, -1e-30, 1e-14, -1e-14, 0.0], marks=pytest.mark.slow,
                 id="8 chains")])
def test_statements_next_to_a_zigzag_touching_point_are_those_of_the_error(chains, energies):
    # A statement of accuracy is within 100x of the error that is there, where double
    # precision resolves it, and never below it: the circles' series of T and the DOS carry
    # their own terms still falling off on a wide circle in the band their floor is read from
    # (T stated 3e-8 .. 2e-7 on 4 and 5 chains, the DOS 2e-5 on 6, where both were right to
    # 1e-10); the solve at the energy stated the error of the whole self-energy, whose large
    # part is its pole's, which the solve borders (2e-7 at 1e-8 eV on 6 and 7 chains, the DOS
    # and T right to 1e-11). T at the energy keeps some eps |Sigma| of its own (5e-6 off 1e-14 eV
    # from E0 on 7 chains): where that is more than 1e-8 it is taken round E0. The layered
    # sweeps' folds through the lead's surface Green's function q were stated as eps |q|
    # |Sigma|^2, growing with Sigma there (2e-8 .. 2e-7 on 7 chains 2e-4 .. 5e-4 eV from E0,
    # walked to from 1e-3 eV, where T and the DOS were right to 2e-14). A finite part of
    # Sigma well above the scale (890 eV at 1e-10 eV on 8 chains) was counted at its size,
    # though G is as small as one over it there (the DOS stated 2e-8, 1e-14 off). Where the
    # pole's directions are not told apart from the rest (1e-30 eV on 8 chains: |Sigma| 1e26,
    # whose rounding is as large as the pole's weakest direction) no digit of the solve can be
    # vouched for: a statement within 100x of an error of order one.
    device = models.zigzag_device(chains, 2, disorder=1.0, clean_ends=1)
    tp, ins = analysis(device)
    for e in energies:
        precision = dict(dps=100, eta="1e-90") if abs(e) < 1e-20 else dict(dps=50, eta="1e-35")
        t_e, dos_e = disordered_zigzag_reference(device, chains, e, **precision)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)[0]
            dos = ins.calculate_dos(tp, 0, 0, e)
        # (each value against its own statement; a lead's statement of its self-energy at e is
        # of that: T and the DOS from the circles do not take it, 0.5 at 1e-30 eV on 4 chains)
        errors = {"calculate_transmission": abs(t - t_e[0]) / max(1.0, abs(t_e[0])),
                  "calculate_dos": np.abs(dos - dos_e).max() / np.abs(dos_e).max()}
        for method, error in errors.items():
            stated = stated_accuracy([w for w in caught if str(w.message).startswith(method)])
            assert error <= max(stated, 1e-8) and min(stated, 1.0) <= 100 * max(error, 1e-10), (e, method, error, stated)


# Energies closer to E0 than double precision resolves the device's solve at them (its
# pivots underflow below some 1e-250 eV), the smallest subnormal included, and closer than
# rounding of the lead's Bloch factors tells them apart (below some 1e-22 eV for 3 chains)
BELOW_ROUNDING = [5e-324, -5e-324, 1e-300, -1e-250, 1e-100, -1e-30]


@pytest.mark.parametrize("chains", [3, 5], ids="{} chains".format)
def test_disordered_zigzag_ribbons_closer_to_where_their_edge_bands_touch_than_rounding(chains):
    # Sigma grows like |E|^(-(n-1)/n) next to E = 0: the solve at 5e-324 .. 1e-250 eV took
    # its pivots for a state of the device (a LinAlgError), and within 1e-22 eV the lead
    # counted n channels for 1 (T was n, with no digit). T and the DOS are taken round E0
    # there, and equal the extended-precision reference: at +-1e-60 eV for the energies closer
    # than that (their values differ by some |E|^(1/n) from it, below 1e-12).
    device = models.zigzag_device(chains, 2, disorder=1.0, clean_ends=1)
    tp, ins = analysis(device)
    refs = {e: disordered_zigzag_reference(device, chains, e, dps=100, eta="1e-90") for e in (1e-60, -1e-60, -1e-30)}

    def reference(e):
        return refs[-1e-30 if e == -1e-30 else (1e-60 if e > 0 else -1e-60)]

    check_next_to(ins, tp, BELOW_ROUNDING, reference, claims(0.0, *ZIGZAG_CLAIMS[chains]))


@pytest.mark.slow
def test_wide_ribbon_closer_to_where_its_edge_bands_touch_than_any_circle_resolves():
    # 8 chains: within 1e-250 eV of E = 0 the solve at the energy fails and no circle gives
    # the DOS; |E|^(1/8) is below 1e-31 there, and the DOS is its limit at E0, said so
    # (with what the limit states). Before, a LinAlgError named a state of the device.
    device = models.zigzag_device(8, 2, disorder=1.0, clean_ends=1)
    tp, ins = analysis(device)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        at_e0 = ins.calculate_dos(tp, 0, 0, 0.0)
    for e in (5e-324, -1e-300):
        with pytest.warns(RuntimeWarning, match="given as its limit at 0 eV"):
            dos = ins.calculate_dos(tp, 0, 0, e)
        np.testing.assert_array_equal(dos, at_e0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert np.isfinite(ins.calculate_transmission(tp, 0, 0, e)).all()


def open_channels(lead, e, points=100001):
    """Channels a real lead has open at the energy e (or at each of an array of them): its
    bands (numpy, on a fine grid of k, found once) crossing e upwards."""
    k = np.linspace(-np.pi, np.pi, points)[:, None, None]
    bands = np.linalg.eigvalsh(lead.h00 + lead.h01 * np.exp(1j * k) + lead.h01.T * np.exp(-1j * k))
    above = bands[..., None] > np.ravel(e)
    return np.sum(~above[:-1] & above[1:], axis=(0, 1)).reshape(np.shape(e))[()]


def test_zigzag_wire_with_one_edge_gated_next_to_where_its_bands_touch():
    # 0.1 eV on the atoms of one edge: the edge band touches E0 = 0 at k = pi and has a
    # maximum 1.47e-6 eV above it, so two channels are open between the two, one below 0.
    # Only circles round E0 that leave the maximum out give T and the DOS there; wider ones
    # agree on the series of the ring outside both points (T = 0 between them).
    chains = 3
    lead = models.zigzag_lead(chains)
    gated = lead.h00 + np.diag([0.1 if i % chains == 0 else 0.0 for i in range(lead.size)])
    lead = models.Lead(gated, lead.s00, lead.h01, lead.s01, lead.fermi)
    device = models.ribbon_device(lead)
    tp, ins = analysis(device)
    layers = len(device.h) // lead.size
    energies = [-1e-8, -1e-12, 1e-12, 1e-10, 1e-8, 3e-8, 1e-7, 1e-6, 1.4e-6]
    counts = dict(zip(energies, open_channels(lead, energies)))
    assert list(counts.values()) == [1, 1, 2, 2, 2, 2, 2, 2, 2]

    def reference(e):
        return np.array([counts[e]], float), np.tile(bloch_ldos(lead, e), layers)

    check_next_to(ins, tp, energies, reference, claims(0.0, 0.2, 1e-3, closer_than=1e-9))


@pytest.mark.parametrize("left_chains, chains", [(4, 4), (4, 5)], ids=["4 and 4 chains", "4 and 5 chains"])
@pytest.mark.parametrize("step", [1e-7, 1.5e-6], ids="{} eV apart".format)
def test_leads_whose_touching_points_lie_close_together_each_take_their_own(left_chains, chains, step):
    # At each lead's touching point the other lead lies next to its own: T and the DOS are
    # taken round the touching lead's point, on circles small enough to leave the other's
    # out. T is the value that the Caroli formula reaches at E + i eta in extended precision
    # within what the warnings state; no DOS is nan. The eigen-channels and the scattering
    # states there (not limits, as the warnings say) are had, none beyond the channels.
    from stored_references import STEP_WIRES

    tp, ins = analysis(models.zigzag_wire_with_a_step(chains, step, left_chains))
    for e in (0.0, step):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)
        # (T by what its own call states: the DOS there says it has no digit)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dos = ins.calculate_dos(tp, 0, 0, e)
            channels = ins.get_left_channels(tp, e, 0, 0)[0]
            k_in = inspector._scattering_states(ins, tp, e, 0, 0)[4]
        t_ref = STEP_WIRES[left_chains, chains, step][e]
        stated = stated_accuracy(caught)
        assert abs(t[0] - t_ref) <= max(1e-8, stated), (e, t, t_ref, stated)
        assert not np.isnan(dos).any(), (e, dos)
        assert np.all((channels >= 0) & (channels <= 1)) and channels.sum() <= min(map(len, k_in)), (e, channels)


@pytest.mark.slow
@pytest.mark.parametrize("chains, cut", [(10, -1), (12, 1), (14, -1), (16, 1)],
                         ids=["10 chains, cut -1", "12 chains, cut +1", "14 chains, cut -1", "16 chains, cut +1"])
def test_perfect_zigzag_wires_cut_along_their_other_zigzag_direction(chains, cut):
    # The leads' Sigma there has poles below the real axis close to E0 = 0 (see the lead's
    # own test). Next to E0 the wire's one channel is open: T, the DOS and the eigen-channels
    # are those of the extended-precision reference within what the warnings state, T and
    # each channel within [0, 1] whatever is stated, and dos1 is half the DOS.
    device = models.ribbon_device(models.zigzag_lead(chains, cut=cut))
    tp, ins = analysis(device)
    for e in (1e-6, -1e-8, 1e-10):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)[0]
            dos = ins.calculate_dos(tp, 0, 0, e)
            channels = ins.get_left_channels(tp, e, 0, 0)[0]
            dos1 = ins.calculate_dos1(tp, 0, 0, e)[0]
        t_ref, dos_ref = zigzag_reference(device, e, self_energy=boundary_self_energy)
        tol = max(1e-8, stated_accuracy(caught))
        assert 0 <= t <= 1 and abs(t - t_ref[0]) <= tol, (e, t, t_ref, tol)
        assert np.all((channels >= 0) & (channels <= 1)) and channels.sum() <= 1, (e, channels)
        assert channels.sum() == pytest.approx(t, abs=tol), (e, channels, t)
        assert np.abs(dos - dos_ref).max() <= tol * np.abs(dos_ref).max(), (e, tol)
        assert np.abs(2 * dos1 - dos).max() <= tol * np.abs(dos).max(), e


@pytest.mark.parametrize("chains, cut", [pytest.param(10, -1, id="10 chains, cut -1")] + [
    pytest.param(12, cut, marks=pytest.mark.slow, id=f"12 chains, cut {cut:+d}") for cut in (-1, 1)])
def test_perfect_wires_cut_along_their_other_zigzag_direction_have_no_device_state(chains, cut):
    # The leads' Sigma there is some 1e11 large next to E0 = 0: the device's directions that
    # reach the leads' end layers are their slow modes, and a dense solve that cannot resolve
    # singular values below 1e-16 of |Gamma| must not border them out as states of the
    # device. A perfect wire has none: no warning names one, and every route gives its one
    # channel (T, the eigen-channels, the scattering states' flux) within what is stated.
    device = models.ribbon_device(models.zigzag_lead(chains, cut=cut))
    tp, ins = analysis(device)
    for e in (1e-12, -1e-12):
        got, stated = every_quantity(ins, tp, e)
        texts = [str(w.message) for w in got.pop("caught")]
        assert not [w for w in texts if "couples to no lead" in w], (e, texts)
        tol = max(1e-5, stated)
        t, vc, k_out, v_out, k_in, v_in = got["states"]
        for value in (got["t"], got["channels"].sum(), got["eigen"].sum(), np.sum(np.abs(t[1][0]) ** 2)):
            assert value == pytest.approx(1.0, abs=tol), (e, value, stated)


@pytest.mark.parametrize("overlap", [0.0, 0.1], ids=["orthogonal", "overlap"])
@pytest.mark.parametrize("disorder", [0.0, 1.0], ids=["perfect", "disordered"])
def test_band_edge_where_four_bloch_factors_meet(overlap, disorder):
    # A chain with next-nearest hopping t2 = -t/4 has E - E0 ~ K^4 at its bottom: four Bloch
    # factors meet at 1, where decimation stops at a residual of 7e-4. At E0
    # T and the DOS are the closed side's limits (0 on the wire), with the band-edge warning;
    # next to it they equal the lead's Bloch pencil in extended precision, or say how
    # accurate they are (E0 is known to rounding of the lead's blocks: some 100 eps / |d|).
    mp = pytest.importorskip("mpmath")
    lead, e0 = models.quartic_chain_lead(-1.0, overlap)
    device = models.periodic_device("quartic chain", lead, 2, disorder=disorder, seed=5, clean_ends=1)
    tp, ins = analysis(device)
    with mp.workdps(100):
        # Below E0 the leads have no open channel: T and the DOS are those of the gap there.
        # (The rounded t2 leaves a curvature of 1e-17 at K = 0: E0 itself is the top of a hat
        # some 1e-34 deep, whose bottom the limit from the closed side passes over.)
        exact = (2 * mp.mpf(lead.h00[0, 1]) + 2 * mp.mpf(lead.h01[0, 0])) / (1 + 2 * mp.mpf(overlap))
        below = exact - mp.mpf("1e-20")

    def reference(e):
        return pencil_reference(device, below if e == e0 else e)

    with pytest.warns(RuntimeWarning, match="band edge of the lead"):
        t, dos = ins.calculate_transmission(tp, 0, 0, e0), ins.calculate_dos(tp, 0, 0, e0)
    np.testing.assert_allclose(t, reference(e0)[0], rtol=0, atol=1e-8)
    np.testing.assert_allclose(dos, reference(e0)[1], rtol=0, atol=1e-8)
    check_next_to(ins, tp, [e0 + d for d in NEXT_TO if d], reference, claims(e0, 1e-6, 1e-6))


# (p, overlap, disorder): the most the case may claim, closer than 1e-10 eV to E0 and from
# there on, with room for another machine's rounding (the statements measured here are at
# most a third of it). Closer than 1e-10 eV the DOS next to a K^6 or K^8 bottom is what the
# lead's rounding leaves (a term in K^2 of some eps of its scale beside K^2p, which the
# series round E0 cannot see: stated 2e-6 and 5e-5 at 1e-14 eV). From there on a K^8 DOS
# keeps the floor of the circles it is taken from: their samples' rounding times
# |x|^-(2p-1), the same relative error at any distance from E0 (stated 5e-7 .. 2e-6, up to
# 2.3e-7 measured beside the leads).
POWER_CHAINS = {
    (1, 0.0, 0.0): (1e-6, 1e-6), (2, 0.0, 0.0): (1e-6, 1e-6), (3, 0.0, 0.0): (1e-5, 1e-6), (4, 0.0, 0.0): (2e-4, 1e-5),
    (3, 0.1, 0.0): (1e-5, 1e-6), (4, 0.1, 0.0): (2e-4, 1e-5),
    (3, 0.0, 1.0): (1e-5, 1e-6), (4, 0.0, 1.0): (2e-4, 1e-5), (3, 0.1, 1.0): (1e-5, 1e-6), (4, 0.1, 1.0): (2e-4, 1e-5),
}


def check_power_chain(p, overlap, disorder, distances, stored=None, claim=None):
    """The chain of `models.power_chain_lead(p, 0.3, overlap)` against the stored references
    (`stored`, by default tests/stored_references.py's POWER_CHAINS) at E0 + each distance,
    no statement above `claim` (by default the case's in POWER_CHAINS)."""
    import stored_references

    stored = stored_references.POWER_CHAINS if stored is None else stored
    lead, e0 = models.power_chain_lead(p, 0.3, overlap)
    device = models.periodic_device("power chain", lead, 2, disorder=disorder, seed=5, clean_ends=1)
    tp, ins = analysis(device)
    # (E0 itself as the blocks give it, written in double precision: 0.3 with rounded
    # products on the diagonal lies 3 to 8 rounding steps above the bottom, in the band)
    table = {e0 + d if d else bottom_in_binary(lead): (np.array([t]), np.array(dos))
             for d, (t, dos) in stored[p, overlap, disorder].items() if d in distances}
    check_next_to(ins, tp, list(table), table.__getitem__,
                  claims(e0, *POWER_CHAINS[p, overlap, disorder]) if claim is None else claim,
                  forbidden=("couples to no lead", "bands of a lead touch"))


def bottom_in_binary(lead):
    """The band bottom of `models.power_chain_lead` as its blocks give it, rounded to double
    precision: the energy that is E0 (the chain's own e0, 0.3, lies a few rounding steps
    above it where the diagonal's sums with it round)."""
    mp = pytest.importorskip("mpmath")
    with mp.workdps(40):
        return float(band_bottom(lead))


def power_chain_id(p, overlap, disorder):
    return f"k^{2 * p}{', overlap' if overlap else ''}{', disordered' if disorder else ''}"


@pytest.mark.parametrize("p, overlap, disorder", list(POWER_CHAINS), ids=[power_chain_id(*c) for c in POWER_CHAINS])
def test_chains_whose_band_bottom_goes_like_a_power_of_k(p, overlap, disorder):
    # E = E0 + (1 - cos K)^p: 2p Bloch factors meet at E0. At E0 T and the DOS are the
    # closed side's limits (below E0 every lead is closed: 0 on a perfect wire), next to it
    # the Bloch pencil's in extended precision (stored), each within what the warnings
    # state (on every orbital, those beside the leads included), which is no more than the
    # case claims; no device state that does not exist is named.
    distances = [0.0] + [s * d for d in (1e-14, 1e-12, 1e-10, 1e-8, 1e-6) for s in (1, -1)]
    check_power_chain(p, overlap, disorder, distances)


@pytest.mark.parametrize("p, disorder", [(4, 0.0), (5, 0.0), (6, 0.0), (5, 1.0), (6, 1.0)],
                         ids=["k^8", "k^10", "k^12", "k^10, disordered", "k^12, disordered"])
def test_further_from_a_band_bottom_of_high_order(p, disorder):
    # The modes at E lose digits further from a bottom the more factors meet there (they lie
    # |d|^(1/2p) apart): from 1e-5 to 1e-3 eV off these bottoms T and the DOS lie within what
    # the warnings state, none above 1e-3.
    from stored_references import POWER_CHAINS_FURTHER

    check_power_chain(p, 0.0, disorder, [1e-5, 1e-4, 1e-3], POWER_CHAINS_FURTHER, lambda e: 1e-3)


@pytest.mark.parametrize("p", [5, 6], ids=["k^10", "k^12"])
def test_an_energy_beside_a_band_bottom_of_high_order_is_not_taken_for_it(p):
    # E0 is known to double-double: only E0 written in double precision is E0 (T the closed
    # side's limit, 0 on a perfect wire). 1e-14 and 4e-14 eV above it the
    # wire's one channel is open: T = 1 within what the warnings state (there they say
    # that no digit can be vouched for); below it none is. Whatever is stated, T and the
    # eigen-channels stay within [0, the open channels] (at E0 those of the open side).
    lead, e0 = models.power_chain_lead(p, 0.3)
    tp, ins = analysis(models.periodic_device("power chain", lead, 2, disorder=0.0, seed=5, clean_ends=1))
    for d, expected, open_channels in ((0.0, 0.0, 1), (1e-14, 1.0, 1), (4e-14, 1.0, 1), (-1e-14, 0.0, 0),
                                       (1e-12, 1.0, 1)):
        e = e0 + d if d else bottom_in_binary(lead)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)[0]
            channels = ins.get_left_channels(tp, e, 0, 0)[0]
        assert abs(t - expected) <= max(1e-5, stated_accuracy(caught)), (d, t, stated_accuracy(caught))
        assert 0 <= t <= open_channels and np.all(channels >= 0) and channels.sum() <= open_channels, (d, t, channels)


@pytest.mark.parametrize("p", [5, 6], ids=["k^10", "k^12"])
def test_below_a_band_bottom_of_high_order_no_device_state_is_named(p):
    # Below the bottom of a perfect wire every channel is closed: T and the DOS are 0, and
    # the small pivots of the device's solves are the leads' slow evanescent modes, no
    # state of the device (there is none to name).
    lead, e0 = models.power_chain_lead(p, 0.3)
    tp, ins = analysis(models.periodic_device("power chain", lead, 2, disorder=0.0, seed=5, clean_ends=1))
    size = tp.hsd.S[0].recover().shape[0]
    check_next_to(ins, tp, [e0 - 1e-4, e0 - 1e-5], lambda e: (np.zeros(1), np.zeros(size)), lambda e: 1e-5)


def every_quantity(ins, tp, e):
    """(values, the accuracy the warnings state): T, the eigen-channels from lead 0, those
    of the scattering amplitudes, the scattering states, cal_sstates and dos1 at e."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = dict(t=ins.calculate_transmission(tp, 0, 0, e)[0], channels=ins.get_left_channels(tp, e, 0, 0)[0],
                   eigen=np.asarray(ins.calculate_eigen_transport_channel(tp, 0, 0, e)[0][1][0]).real,
                   states=inspector._scattering_states(ins, tp, e, 0, 0), dos=ins.calculate_dos(tp, 0, 0, e),
                   dos1=ins.calculate_dos1(tp, 0, 0, e)[0])
        ins.cal_sstates(tp, [e], 0, 0)
    out["caught"] = caught
    return out, stated_accuracy(caught)


@pytest.mark.parametrize("make, e0, claim", [
    (lambda: models.ribbon_device(models.zigzag_lead(3)), 0.0, ZIGZAG_CLAIMS[3]),
    (lambda: models.zigzag_device(9, 2, disorder=1.0, clean_ends=1), 0.0, ZIGZAG_CLAIMS[9]),
    (lambda: models.periodic_device("power chain", models.power_chain_lead(4, 0.3)[0], 2, disorder=1.0, seed=5,
                                    clean_ends=1), 0.3, (5e-2, 1e-5)),
], ids=["perfect zigzag wire, 3 chains", "disordered zigzag ribbon, 9 chains", "disordered chain, K^8"])
def test_every_quantity_next_to_where_bloch_factors_meet(make, e0, claim):
    # Next to a touching point every quantity takes the leads' self-energies round E0 as T
    # and the DOS do (the modes at E, whose pencil is singular to rounding there, would
    # not do): each is what T and the DOS make it, within the accuracy stated (no more
    # than the case may claim): the channels sum to T, none above 1 nor more than the open
    # channels, every incoming mode's flux is 1, dos1 is half the DOS.
    tp, ins = analysis(make())
    for d in (1e-14, -1e-12, 1e-10, -1e-8):
        got, stated = every_quantity(ins, tp, e0 + d)
        assert stated <= claims(0.0, *claim)(d), (d, stated)
        tol = max(1e-8, stated)
        t, vc, k_out, v_out, k_in, v_in = got["states"]
        open_channels = len(k_in[0])
        for what in ("channels", "eigen"):
            values = got[what]
            assert values.max(initial=0) <= 1 and np.sum(values > tol) <= open_channels, (d, what, values)
            assert values.sum() == pytest.approx(got["t"], abs=tol * max(1, got["t"])), (d, what)
        for i in range(2):
            flux = sum(np.sum(np.abs(t[j][i]) ** 2, axis=0) for j in range(2))
            np.testing.assert_allclose(flux, 1, atol=tol, err_msg=f"{d}: lead {i}")
        assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(got["t"], abs=tol * max(1, got["t"]))
        np.testing.assert_allclose(2 * got["dos1"], got["dos"], rtol=0, atol=tol * np.abs(got["dos"]).max())


def test_next_to_a_square_root_band_edge_the_dos_says_how_accurate_it_is():
    # An SSH wire's band edge at 0.4 eV (= 1 - 0.6 exactly): the DOS there grows like
    # |d|^(-1/2), and so does what rounding leaves of it; 1e-14 eV off it the warning says
    # how accurate it is. T stays exact.
    device = models.ssh_device((0.6, 1.0), (0.6, 1.0), (1.0, 0.6, 1.0))
    tp, ins = analysis(device)
    check_next_to(ins, tp, [0.4 + d for d in NEXT_TO if d > 0] + [-0.4 - d for d in NEXT_TO if d > 0],
                  lambda e: chain_leads_reference(device, e, [[0, 1]], dps=80, eta=1e-60, step=1e-40),
                  lambda e: 1e-7 if abs(abs(e) - 0.4) < 1e-10 else 1e-8)


@pytest.fixture
def no_series(monkeypatch):
    """Fails the test where a lead takes a series or circles round one of its special
    energies (next to its ordinary band edges it needs neither)."""
    from kovra.transport import selfenergy

    def refuse(*args, **kw):
        raise AssertionError("no series and no circles round an ordinary band edge")

    monkeypatch.setattr(selfenergy._selfenergy, "SelfEnergySeries", refuse)
    monkeypatch.setattr(selfenergy._selfenergy, "continued", refuse)


# Leads of one chain per transverse mode (H01 = t I, S01 = s I, S00 = I): square strips of
# 3 (levels -sqrt 2, 0, sqrt 2), one with an overlap between neighbouring columns. Their
# only special energies are their modes' band edges, (e_m + 2t) / (1 + 2s) at k = 0 and
# (e_m - 2t) / (1 - 2s) at k = 1/2.
PER_MODE_STRIPS = {"square strip 3": 0.0, "square strip 3 with overlap 0.1": 0.1}


@pytest.mark.parametrize("name", PER_MODE_STRIPS)
def test_strips_next_to_their_subband_edges(no_series, name):
    # Next to a subband edge the modes' closed form with E - E0 in double-double (each
    # mode's level refined there) is exact: no series round the edge, no circles, the cost of
    # an ordinary energy. An energy lies on an edge only where it is that edge written in
    # double precision (there T and the DOS are the closed side's limits); 13 rounding steps
    # off it, the value there (the limit before: T 6e-8 off beside the top of the sqrt 2
    # mode). T, the DOS and the scattering states against extended precision.
    mp = pytest.importorskip("mpmath")
    overlap = PER_MODE_STRIPS[name]
    strip = models.strip_lead(3)
    lead = models.Lead(strip.h00, strip.s00, strip.h01, overlap * np.eye(3), strip.fermi)
    device = models.periodic_device(name, lead, 1, disorder=1.0, seed=5, clean_ends=1)
    tp, ins = analysis(device)
    # (a level's square; 1 for the band's top at k = 1/2, closed above; -1 for its bottom, closed below)
    for level, top in ((0, 1), (2, 1), (2, -1)):
        with mp.workdps(40):
            e0 = (mp.sqrt(level) + 2 * top) / (1 - 2 * top * mp.mpf(overlap))
            closed = e0 + top * mp.mpf("1e-30")  # (the closed side's limit)
            near = [float(e0 + mp.mpf(d)) for d in (1e-14, -1e-14, 1e-12, 1e-10, -1e-10, 1e-8)]
        on = float(e0)  # E0 written in double precision: on the edge
        steps = [on + 13 * side * np.spacing(on) for side in (1, -1)]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t_on, dos_on = ins.calculate_transmission(tp, 0, 0, on), ins.calculate_dos(tp, 0, 0, on)
        assert any("band edge" in str(w.message) for w in caught)
        t_ref, dos_ref = pencil_reference(device, closed, dps=40, eta="1e-34", self_energy=per_mode_self_energy)
        assert t_on == pytest.approx(t_ref, abs=1e-9)
        assert np.abs(dos_on - dos_ref).max() <= 1e-8 * max(dos_ref.max(), 1e-3)
        check_next_to(ins, tp, steps + near,
                      lambda e: pencil_reference(device, e, dps=40, eta="1e-34", self_energy=per_mode_self_energy),
                      lambda e: 1e-6)
        # the scattering states take the lead's modes from its closed form as well
        beside = float(e0 - top * mp.mpf(1e-10))
        t = ins.central_scattering_states(tp, beside, 0, 0)[0][1][0]
        assert np.sum(np.abs(t) ** 2) == pytest.approx(ins.calculate_transmission(tp, 0, 0, beside)[0], abs=1e-8)


@pytest.mark.parametrize("name", models.ORDINARY_EDGES)
def test_wide_leads_next_to_their_ordinary_band_edges(no_series, name):
    # Leads that do not fall apart into a chain per transverse mode (triangular strips,
    # diagonals across, an overlap, armchair and zigzag ribbons) next to an ordinary edge of
    # theirs (one band's quadratic extremum): the modes at the energy with the edge's two
    # factors refined, no series and no circles (those cost some 280 ordinary energies the
    # first one on a triangular strip of 60, where no series could be had at all). T and the
    # DOS against extended precision 1e-14 .. 1e-8 eV off on both sides (stored: E0 with
    # them), nothing stated. At the edge written in double precision, the closed side's
    # limit; beside it the scattering states' |t|^2 sum to T.
    mp = pytest.importorskip("mpmath")
    from stored_references import ORDINARY_EDGE_ROWS
    lead, _, k0 = models.ordinary_edge(name)
    e0, rows = ORDINARY_EDGE_ROWS[name]
    device = models.periodic_device(name, lead, 1, disorder=1.0, seed=5, clean_ends=1)
    tp, ins = analysis(device)
    stored = {e0 + d: (np.array([t]), np.array(dos)) for d, (t, dos) in rows.items()}
    check_next_to(ins, tp, list(stored), stored.__getitem__, lambda e: 1e-8)
    band = models.ORDINARY_EDGES[name][1]
    beside = e0 + (1e-10 if models.band_at(lead, k0 + 1e-3, band) > e0 else -1e-10)  # (the open side)
    t = ins.central_scattering_states(tp, beside, 0, 0)[0][1][0]
    assert np.sum(np.abs(t) ** 2) == pytest.approx(ins.calculate_transmission(tp, 0, 0, beside)[0], abs=1e-10)
    if name == "triangular strip 5, k = 0":
        # (its band 2 at k = 0: E0 = -2, a minimum, to the last digit of an extended-precision
        # eigensolve of H(0))
        with mp.workdps(40):
            levels = mp.eigsy(mp.matrix((lead.h00 + lead.h01 + lead.h01.T).tolist()), eigvals_only=True)
            exact = sorted(levels)[2]
            assert abs(exact - e0) < mp.mpf("1e-30")
            closed = exact - mp.mpf("1e-30")
        with pytest.warns(RuntimeWarning, match="band edge"):
            t_on, dos_on = ins.calculate_transmission(tp, 0, 0, e0), ins.calculate_dos(tp, 0, 0, e0)
        t_ref, dos_ref = pencil_reference(device, closed, dps=40, eta="1e-34")
        assert t_on == pytest.approx(t_ref, abs=1e-9)
        assert np.abs(dos_on - dos_ref).max() <= 1e-8 * max(dos_ref.max(), 1e-3)


@pytest.mark.parametrize("make, band", [(lambda: models.strip_lead(24, "triangular"), 7),
                                        (lambda: models.armchair_lead(8), 11)], ids=["triangular 24", "armchair 16"])
def test_wider_leads_next_to_an_ordinary_edge_as_kwant(no_series, make, band):
    # Wider leads than extended precision takes in a test, next to an ordinary edge of theirs
    # at k = 0 (found from their bands there, no modes at the energy first): T as kwant's
    # scattering matrix gives it 1e-8 .. 1e-6 eV off on both sides (where its modes at E
    # keep some eps over the pair's distance, 1e-4 and more: 1e-11 of T), no series and no
    # circles, and no warning.
    kwant = pytest.importorskip("kwant")
    lead = make()
    e0 = models.band_at(lead, 0.0, band)
    device = models.periodic_device("wide lead", lead, 1, disorder=1.0, seed=5, clean_ends=1)
    tp, ins = analysis(device)
    system = kwant_device(kwant, device)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # (nothing to warn of next to an ordinary edge)
        for d in (1e-8, -1e-8, 1e-6, -1e-6):
            theirs = kwant.smatrix(system, e0 + d).transmission(1, 0)
            assert ins.calculate_transmission(tp, 0, 0, e0 + d)[0] == pytest.approx(theirs, abs=1e-9), d


@pytest.mark.parametrize("chains", [3, 6], ids="{} chains".format)
def test_a_device_state_where_the_leads_bands_touch(chains):
    # Two atoms hanging from one of a perfect zigzag ribbon: their odd combination is a state
    # of the device at E0 = 0, where the leads' edge bands touch, that couples to no lead.
    # Next to E0, G holds its pole beside the leads' slow modes, while T and the DOS (its
    # regular part) are analytic in h through it: each lies within what the warnings state,
    # none of which claims worse than 1e-6.
    from stored_references import HANGING_PAIR as stored

    tp, ins = analysis(models.zigzag_wire_with_a_hanging_pair(chains))
    table = {d: (np.array([t]), np.array(dos)) for d, (t, dos) in stored[chains].items()}
    check_next_to(ins, tp, list(table), table.__getitem__, lambda e: 1e-6, forbidden=())
