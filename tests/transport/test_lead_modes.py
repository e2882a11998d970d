"""Lead k-matrices and propagating Bloch modes (Transport_Inspector.lead_k_matrix,
lead_scattering_states).

References: closed-form chain dispersions, the Bloch sums written out in numpy, a
second linearisation of the lead's quadratic eigenproblem solved by SciPy, band
crossings of H(k), S(k) on a fine k grid, and the lead self-energy.
"""
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.linalg as sla

import models
from kovra import _core_testing
from kovra.transport import inspector
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.selfenergy import LeadSelfEnergy


@pytest.fixture
def ins():
    # The lead methods read nothing of the object's own state: no set-up needed.
    return Transport_Inspector.__new__(Transport_Inspector)


def lead_tp(lead, bias=0.0):
    """A calculator double holding `lead` (as lead 1; lead 0 is its mirror image) in the
    package's containers."""
    c = models.device_containers(models.wire_device(lead))
    return SimpleNamespace(lead_hsd=c.lead_hsd, lead_couple_hsd=c.lead_couple_hsd, bias=[bias, bias], lead_num=2)


def bloch(x00, x01, k):
    p = np.exp(2j * np.pi * k)
    return x00 + p * x01 + np.conj(p) * x01.conj().T


def corner_lead():
    """Two atomic planes per principal layer, only facing planes coupled: a singular
    coupling stored as its corner."""
    return models.plane_lead(planes=2, width=2, orbitals=1, seed=4)


LEADS = {
    "chain": models.chain_lead(0.1, -1.0),
    "overlap chain": models.chain_lead(0.0, -1.0, 0.2),
    "two identical chains": models.multichannel_lead((0.0, 0.0), (-1.0, -1.0)),
    "ladder": models.ladder_lead(),
    "multi-orbital non-orthogonal": models.random_lead(4, seed=7),
    "complex Hermitian": models.random_lead(3, seed=9, overlap=True, complex_=True),
    "corner coupling": corner_lead(),
}


def band_crossings(lead, e, nk=8192):
    """Number of (band, k) crossings E_n(k) = e over the Brillouin zone: the number of
    propagating modes."""
    k = np.arange(nk) / nk
    hk = np.array([bloch(lead.h00, lead.h01, x) for x in k])
    sk = np.array([bloch(lead.s00, lead.s01, x) for x in k])
    li = np.linalg.inv(np.linalg.cholesky(sk))
    bands = np.linalg.eigvalsh(li @ hk @ np.swapaxes(li.conj(), -1, -2))
    sign = np.sign(bands - e)
    return int(np.sum(sign != np.roll(sign, 1, axis=0)))


def companion_wave_vectors(lead, e):
    """Unit-modulus eigenvalues of the lead's transfer problem in the second companion
    form, (lambda u; u), as wave vectors."""
    a00, a01 = lead.h00 - e * lead.s00, lead.h01 - e * lead.s01
    a10 = a01.conj().T
    n = len(a00)
    A = np.block([[-a00, -a10], [np.eye(n), np.zeros((n, n))]])
    B = np.block([[a01, np.zeros((n, n))], [np.zeros((n, n)), np.eye(n)]])
    w = sla.eig(A, B, right=False)
    w = w[np.isfinite(w)]
    unit = w[np.abs(np.abs(w) - 1) < 1e-9]
    return np.sort(np.angle(unit) / (2 * np.pi))


def velocity(lead, e, k, u):
    """u^H (dH/dtheta - E dS/dtheta) u / u^H S(k) u: the group velocity of a mode vector."""
    p = np.exp(2j * np.pi * k)
    dh = 1j * (p * lead.h01 - np.conj(p) * lead.h01.conj().T)
    ds = 1j * (p * lead.s01 - np.conj(p) * lead.s01.conj().T)
    return (u.conj() @ (dh - e * ds) @ u).real / (u.conj() @ bloch(lead.s00, lead.s01, k) @ u).real


def check_modes(lead, e, k, v):
    """Every mode solves (H(k) - E S(k)) u = 0 and the groups of equal k are orthonormal
    in S(k)."""
    assert k.dtype == complex and v.dtype == complex and v.shape == (lead.size, len(k))
    assert k.flags.c_contiguous and v.flags.c_contiguous
    assert np.all(k.imag == 0) and np.all(np.diff(k.real) >= 0) and np.all(np.abs(k.real) <= 0.5)
    for kk, u in zip(k.real, v.T):
        r = (bloch(lead.h00, lead.h01, kk) - e * bloch(lead.s00, lead.s01, kk)) @ u
        assert np.linalg.norm(r) <= 1e-10 * np.linalg.norm(u)
    start = 0
    while start < len(k):
        stop = start + 1
        while stop < len(k) and k[stop].real - k[start].real < 1e-8:
            stop += 1
        g = v[:, start:stop]
        np.testing.assert_allclose(g.conj().T @ bloch(lead.s00, lead.s01, k[start].real) @ g,
                                   np.eye(stop - start), atol=1e-10)
        start = stop


# ----------------------------------------------------------------------------- closed forms

@pytest.mark.parametrize("eps, t, s, energies", [
    (0.1, -1.0, 0.0, [0.1, -1.2, 1.9, 2.3, -2.5]),
    (0.0, -1.0, 0.2, [0.0, 0.5, -0.8, 0.9, -2.0]),
])
def test_chain_wave_vectors_in_closed_form(ins, eps, t, s, energies):
    lead = models.chain_lead(eps, t, s)
    tp = lead_tp(lead)
    for e in energies:
        k, v = ins.lead_scattering_states(tp, e, 1, 0, 0)
        c = (e - eps) / (2 * t - 2 * s * e)
        if abs(c) < 1:
            assert len(k) == 2 and np.all(k.imag == 0)
            np.testing.assert_allclose(k.real, [-np.arccos(c) / (2 * np.pi), np.arccos(c) / (2 * np.pi)],
                                       atol=1e-12)
            check_modes(lead, e, k, v)
        else:
            assert k.shape == (0,) and v.shape == (1, 0)


@pytest.mark.parametrize("name", list(LEADS))
def test_modes_solve_the_lead_and_are_orthonormal(ins, name):
    lead = LEADS[name]
    tp = lead_tp(lead)
    grid = np.linspace(-2.6, 2.6, 9) + 0.0123
    found = 0
    for e in grid:
        k, v = ins.lead_scattering_states(tp, e, 1, 0, 0)
        check_modes(lead, e, k, v)
        # the same set as an independent linearisation of the transfer problem ...
        np.testing.assert_allclose(np.sort(k.real), companion_wave_vectors(lead, e), atol=1e-10)
        # ... and as many modes as bands crossing the energy
        assert len(k) == band_crossings(lead, e)
        found += len(k)
    assert found > 0


def test_corner_coupling_is_stored_as_a_corner():
    tp = lead_tp(corner_lead())
    assert tp.lead_couple_hsd[1].H[0][0].index[0] != 0


def test_degenerate_chains_give_one_orthonormal_group_per_wave_vector(ins):
    lead = LEADS["two identical chains"]
    k, v = ins.lead_scattering_states(lead_tp(lead), 0.4, 1, 0, 0)
    assert len(k) == 4
    np.testing.assert_allclose(k[:2].real, k[0].real, atol=1e-12)
    np.testing.assert_allclose(k[2:].real, -k[0].real, atol=1e-12)
    for g in (v[:, :2], v[:, 2:]):
        np.testing.assert_allclose(g.conj().T @ g, np.eye(2), atol=1e-12)


def test_evanescent_mode_at_a_propagating_wave_vector_stays_out_of_its_group(ins):
    # Three decoupled chains at E = 0.3: A and C propagate (k_A < k_C); B (on-site 3,
    # hopping -exp(i phi)) is closed, its evanescent pair at Re k = -phi / 2 pi = k_A.
    # The evanescent pair stays out of A's group, and C's mode is normalised like A's.
    e = 0.3
    k_a = np.arccos(e / -2.0) / (2 * np.pi)
    phi = -2 * np.pi * k_a
    lead = models.Lead(np.diag([0.0, 3.0, 0.0]).astype(complex), np.eye(3),
                       np.diag([-1.0, -np.exp(1j * phi), -0.5]), np.zeros((3, 3)))
    k, v = ins.lead_scattering_states(lead_tp(lead), e, 1, 0, 0)
    np.testing.assert_allclose(k.real, [-np.arccos(-0.3) / (2 * np.pi), -k_a, k_a, np.arccos(-0.3) / (2 * np.pi)],
                               atol=1e-12)
    check_modes(lead, e, k, v)
    # every mode lives on its own chain: no evanescent admixture from chain B
    np.testing.assert_allclose(v[1], 0, atol=1e-12)


def test_gap_gives_empty_modes_without_bloch_sums_or_normalisation(ins, monkeypatch):
    calls = []

    def spy(*args, **kw):
        calls.append(args)
        raise AssertionError("not to be called")

    monkeypatch.setattr(Transport_Inspector, "lead_k_matrix", spy)
    monkeypatch.setattr(inspector, "eig_states_norm", spy)
    lead = LEADS["multi-orbital non-orthogonal"]
    k, v = ins.lead_scattering_states(lead_tp(lead), 40.0, 1, 0, 0)
    assert k.shape == (0,) and k.dtype == complex and v.shape == (lead.size, 0) and v.dtype == complex
    assert calls == []


def test_complex_energy_off_the_axis_gives_no_mode(ins):
    tp = lead_tp(models.chain_lead())
    assert len(ins.lead_scattering_states(tp, 0.3, 1, 0, 0)[0]) == 2
    assert len(ins.lead_scattering_states(tp, 0.3 + 1e-4j, 1, 0, 0)[0]) == 0


# ----------------------------------------------------------------------------- bias

@pytest.mark.parametrize("energy", [-1.7, -0.6, 0.2, 1.15, 1.85, 2.3])  # band edges of E - V: +-1.6, +-2.4
@pytest.mark.parametrize("bias", [0.0, 0.35, -0.5])
def test_biased_lead_modes_agree_with_its_self_energy(ins, energy, bias):
    lead = LEADS["ladder"]
    tp = lead_tp(lead, bias)
    k, v = ins.lead_scattering_states(tp, energy, 1, 0, 0)
    k0, v0 = ins.lead_scattering_states(lead_tp(lead), energy - bias, 1, 0, 0)
    np.testing.assert_allclose(k, k0, atol=1e-12)
    # one open channel per pair of propagating modes: the rank of Gamma
    se = LeadSelfEnergy(tp.lead_hsd[1], tp.lead_couple_hsd[1])
    se.set_bias(bias)
    sigma = se(energy).mat
    gamma = np.linalg.eigvalsh(1j * (sigma - sigma.conj().T))
    # (the self-energy is evaluated at E + i 1e-6: a closed channel keeps Gamma ~ 1e-6)
    assert np.sum(gamma > 1e-3) == len(k) // 2


# ----------------------------------------------------------------------------- lead k-matrix

def test_lead_k_matrix_bloch_sums(ins):
    lead = LEADS["complex Hermitian"]
    tp = lead_tp(lead)
    before = [c.recover() for c in (tp.lead_hsd[1].S[0], tp.lead_couple_hsd[1].S[0], tp.lead_couple_hsd[1].H[0][0])]
    s00, s01, h00, h01 = lead.s00, lead.s01, lead.h00, lead.h01
    np.testing.assert_allclose(ins.lead_k_matrix(tp, 1, None, 0, 0.0), s00 + s01 + s01.conj().T, atol=1e-14)
    np.testing.assert_allclose(ins.lead_k_matrix(tp, 1, 0, 0, 0.5, "H"), h00 - h01 - h01.conj().T, atol=1e-14)
    for hors in ("H", "s", None):
        np.testing.assert_allclose(ins.lead_k_matrix(tp, 1, 0, 0, 0.3, hors), bloch(h00, h01, 0.3), atol=1e-14)
    m = ins.lead_k_matrix(tp, l=1, s=0, pk=0, k_vec=0.3)
    assert m.dtype == complex and m.flags.c_contiguous
    np.testing.assert_allclose(m, m.conj().T, atol=1e-14)
    np.testing.assert_allclose(ins.lead_k_matrix(tp, 1, 0, 0, 1.3), m, atol=1e-13)
    np.testing.assert_array_equal(ins.lead_k_matrix(tp, 1, 0, 0, 0.3), m)
    kc = 0.2 + 0.05j
    p = np.exp(2j * np.pi * kc)
    np.testing.assert_allclose(ins.lead_k_matrix(tp, 1, 0, 0, kc), s00 + p * s01 + np.conj(p) * s01.conj().T,
                               atol=1e-14)
    for b, a in zip(before, (tp.lead_hsd[1].S[0], tp.lead_couple_hsd[1].S[0], tp.lead_couple_hsd[1].H[0][0])):
        np.testing.assert_array_equal(a.recover(), b)


def test_lead_k_matrix_of_real_blocks_and_zero_coupling(ins):
    on, couple = models.lead_slots(models.Lead(np.array([[0.5, 0.1], [0.1, -0.2]]), np.eye(2), np.zeros((2, 2)),
                                               np.zeros((2, 2))))
    tp = SimpleNamespace(lead_hsd=[on], lead_couple_hsd=[couple], bias=[0.0])
    for k in (0.0, 0.25, 0.4 + 0.1j):
        got = ins.lead_k_matrix(tp, 0, 0, 0, k, "H")
        assert got.dtype == complex
        np.testing.assert_array_equal(got, [[0.5, 0.1], [0.1, -0.2]])


# ----------------------------------------------------------------------------- bad input

class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"tp.{name} read")


@pytest.mark.parametrize("method, args", [
    ("lead_scattering_states", (0.1, 0, 0)),
    ("lead_scattering_states", (0.1, 0, 0, 0, 0)),
    ("lead_k_matrix", (0, 0, 0)),
    ("lead_k_matrix", (0, 0, 0, 0.1, "S", 1)),
])
def test_wrong_argument_count_reads_nothing(ins, method, args):
    with pytest.raises(TypeError):
        getattr(ins, method)(Untouchable(), *args)


def test_lead_index_out_of_range(ins):
    tp = lead_tp(models.chain_lead())
    with pytest.raises(IndexError):
        ins.lead_scattering_states(tp, 0.1, 2, 0, 0)
    with pytest.raises(IndexError):
        ins.lead_k_matrix(tp, 5, 0, 0, 0.1)


@pytest.mark.parametrize("block", ["h00", "s01"])
def test_nan_in_a_lead_block_is_refused(ins, block):
    lead = models.random_lead(3, seed=2)
    setattr(lead, block, getattr(lead, block).copy())
    getattr(lead, block)[1, 2] = np.nan
    on, couple = models.lead_slots(lead)
    tp = SimpleNamespace(lead_hsd=[on], lead_couple_hsd=[couple], bias=[0.0])
    with pytest.raises(ValueError, match="not finite"):
        ins.lead_scattering_states(tp, 0.1, 0, 0, 0)


# ----------------------------------------------------------------------------- peer

def time_reversed_chains(phi=0.7):
    """Two chains with hoppings -e^{+-i phi}: their bands cross at k = 0 and k = +-1/2
    with opposite velocities."""
    return models.Lead(np.zeros((2, 2), complex), np.eye(2), np.diag([-np.exp(1j * phi), -np.exp(-1j * phi)]),
                       np.zeros((2, 2)))


def wrapped(k):
    """Wave vectors (units of 2 pi) in (-1/2, 1/2], those within rounding of -1/2 taken as
    +1/2: both sides give the zone boundary to within an ulp of their own."""
    k = np.asarray(k, float) - np.ceil(np.asarray(k, float) - 0.5)
    return np.where(k < -0.5 + 1e-12, k + 1.0, k)


@pytest.mark.parametrize("lead, energies", [
    (LEADS["chain"], [-1.1, 0.3, 1.2]),
    (LEADS["two identical chains"], [-1.1, 0.4]),
    (LEADS["ladder"], [-1.9, 0.3, 2.1]),  # one channel closed at +-1.9, +-2.1
    (models.random_lead(3, seed=9, overlap=False, complex_=True), [-0.5, 0.3, 0.6]),
    (time_reversed_chains(), [2 * np.cos(0.7), -2 * np.cos(0.7), -2 * np.cos(0.7) - 1e-9]),
    # full-rank coupling below 2|t|: the inverse transfer matrix (c = 1/2 fails)
    (models.strip_lead(120, "triangular"), [-2.3, 0.7]),
], ids=["chain", "two identical chains", "ladder", "complex lead", "time-reversed chains", "triangular strip of 120"])
def test_wave_vectors_and_velocities_as_kwant(ins, lead, energies):
    # kwant's hopping h_hop runs from a cell to the next one inward: our h01^H. Within a
    # group of one wave vector each of our modes has a velocity of its own (the velocity
    # of its vector), kwant's set.
    kwant = pytest.importorskip("kwant")
    tp = lead_tp(lead)
    for e in energies:
        k, v = ins.lead_scattering_states(tp, e, 1, 0, 0)
        prop, _ = kwant.physics.modes(lead.h00 - e * lead.s00, lead.h01.conj().T)
        kw = wrapped(np.asarray(prop.momenta) / (2 * np.pi))
        # sorted by k, then by velocity within a group of one k
        ours = sorted((kk, velocity(lead, e, kk, u)) for kk, u in zip(wrapped(k.real), v.T))
        theirs = sorted(zip(kw, prop.velocities), key=lambda x: (round(x[0], 7), x[1]))
        ours = sorted(ours, key=lambda x: (round(x[0], 7), x[1]))
        assert len(ours) == len(theirs) > 0
        np.testing.assert_allclose(ours, theirs, atol=1e-8)


@pytest.mark.parametrize("width", [60, 100])
def test_a_lead_and_its_mirror_image_have_the_same_modes(ins, width):
    # Lead 0 of the double is lead 1 with its coupling transposed (the layers counted the
    # other way): the same modes with k and the velocity reversed. The triangular strip's
    # mirror image lost 20 of its 68 modes at width 60 and all 114 at 100 (the transfer
    # problem's Schur form taken through a stabiliser inside the unit circle).
    lead = models.strip_lead(width, "triangular")
    mirror = models.Lead(lead.h00, lead.s00, lead.h01.T, lead.s01)
    tp = lead_tp(lead)
    for e in (-1.0877, 0.5623):
        k1, v1 = ins.lead_scattering_states(tp, e, 1, 0, 0)
        k0, v0 = ins.lead_scattering_states(tp, e, 0, 0, 0)
        check_modes(lead, e, k1, v1)
        check_modes(mirror, e, k0, v0)
        assert len(k0) == len(k1) > 0
        np.testing.assert_allclose(np.sort(wrapped(-k1.real)), k0.real, atol=1e-10)
        np.testing.assert_allclose(sorted(velocity(mirror, e, kk, u) for kk, u in zip(k0.real, v0.T)),
                                   sorted(-velocity(lead, e, kk, u) for kk, u in zip(k1.real, v1.T)), atol=1e-10)


@pytest.mark.parametrize("above, singular", [(-0.5, False), (-2.0, True)])
def test_stabiliser_inside_the_circle_is_judged_by_its_condition(above, singular):
    # S = c I + (1 - c^2) G_QP of c = 1/2 unit upper bidiagonal: every pivot one, its
    # condition (2 |above|)^n. At -2 it is singular to rounding (the far end of a
    # triangular strip: its modes then did not number the coupled orbitals, and the
    # analysis was paid again); the pivots alone took it.
    n, c = 60, 0.5
    s = np.eye(n) + above * np.eye(n, k=1)
    g = (s - c * np.eye(n)) / (1 - c * c)
    t, condition = _core_testing.transfer_matrix(g.astype(complex), 0, n, c)
    exact = np.linalg.cond(s, 1)
    if singular:
        assert condition > 1e14 and exact > 1e16
    else:
        assert condition < 10
        # T = S^-1 (c G_QP - I), its rows the bottom block's
        np.testing.assert_allclose(t, np.linalg.solve(s, c * g - np.eye(n)), atol=1e-13)


def strip_modes_mp(mp, lead, e):
    """(k, velocity) of the propagating modes of a square strip (H01 = t I, S = I) at the real
    energy e in extended precision, by ascending k: each transverse level e_m (mpmath's own
    eigensolve) is a chain, 2t cos(2 pi k) = e - e_m, velocity dE/d(2 pi k) = -2t sin(2 pi k)."""
    modes = []
    with mp.workdps(40):
        t = mp.mpf(lead.h01[0, 0].real)
        for level in mp.eigsy(mp.matrix(lead.h00.real.tolist()))[0]:
            c = (mp.mpf(e) - level) / (2 * t)
            if abs(c) < 1:
                for q in (mp.acos(c), -mp.acos(c)):
                    modes.append((float(q / (2 * mp.pi)), float(-2 * t * mp.sin(q))))
    return np.array(sorted(modes)).reshape(-1, 2)


STRIPS = {f"square strip {w}": (models.strip_lead(w), 1) for w in range(2, 9)}
STRIPS["square strip 4 with spin"] = (models.doubled_lead(models.strip_lead(4)), 2)


@pytest.mark.usefixtures("in_tmp_path")
@pytest.mark.parametrize("name", STRIPS)
def test_strip_modes_next_to_every_subband_edge(name):
    # 1e-9 .. 1e-4 eV from each subband edge, inside the band and outside: k, the velocity
    # and the vectors of every mode against the closed form in extended precision (the edge
    # mode's k and velocity were 2.3e-5 off 1e-6 eV inside an edge of strips 4 and 5 wide,
    # whose transverse levels differ by |t|, and 1e-9 for the others).
    mp = pytest.importorskip("mpmath")
    lead, copies = STRIPS[name]
    width = lead.size // copies
    single = models.strip_lead(width)
    tp, ins = models.analysis(models.periodic_device(name, lead, 1, disorder=1.0, seed=5, clean_ends=1))
    se = ins.selfenergies[0]
    with mp.workdps(40):
        levels = mp.eigsy(mp.matrix(single.h00.tolist()))[0]
        edges = [level + 2 * sign * mp.mpf(single.h01[0, 0]) for level in levels for sign in (1, -1)]
        energies = [float(e0 + side * mp.mpf(d)) for e0 in edges for d in (1e-9, 1e-7, 1e-6, 1e-5, 1e-4)
                    for side in (1, -1)]
    for e in energies:
        expected = strip_modes_mp(mp, single, e)
        expected = expected[np.lexsort((expected[:, 1], expected[:, 0]))].repeat(copies, axis=0)
        k, vectors = ins.lead_scattering_states(tp, e, 0, 0, 0)
        modes = se.propagating_modes(e)
        got = np.column_stack([modes["k"], modes["velocity"]])
        got = got[np.lexsort((got[:, 1], got[:, 0]))]
        assert len(k) == len(got) == len(expected), e
        np.testing.assert_allclose(np.sort(k.real), expected[:, 0], rtol=1e-10, atol=0, err_msg=f"k at {e!r}")
        np.testing.assert_allclose(got[:, 1], expected[:, 1], rtol=1e-10, atol=0, err_msg=f"velocity at {e!r}")
        for lam, u in zip(modes["lambda"].ravel(), modes["u0"].T):
            a = (lead.h01.conj().T - e * lead.s01.conj().T) + lam * (lead.h00 - e * lead.s00) \
                + lam**2 * (lead.h01 - e * lead.s01)
            assert np.linalg.norm(a @ u) <= 1e-13 * np.linalg.norm(u)
            assert np.vdot(u, bloch(lead.s00, lead.s01, np.angle(lam) / (2 * np.pi)) @ u).real == pytest.approx(1, abs=1e-13)
        np.testing.assert_allclose(vectors, modes["u0"], rtol=0, atol=1e-14)  # (what the analysis takes)


@pytest.mark.parametrize("name", ["square strip 5", "square strip 4 with spin"])
def test_strip_modes_between_the_subband_edges_in_closed_form(ins, name):
    # A strip's modes come from its chains per transverse mode at every energy off an edge,
    # not only next to one: k and the velocity against the closed form in extended
    # precision, the vectors solving the lead and orthonormal in S(k) within each group.
    mp = pytest.importorskip("mpmath")
    lead, copies = STRIPS[name]
    single = models.strip_lead(lead.size // copies)
    tp = lead_tp(lead)
    for e in (-2.9, -1.37, 0.21, 1.9):
        expected = strip_modes_mp(mp, single, e).repeat(copies, axis=0)
        k, v = ins.lead_scattering_states(tp, e, 1, 0, 0)
        check_modes(lead, e, k, v)
        got = sorted((kk, velocity(lead, e, kk, u)) for kk, u in zip(k.real, v.T))
        np.testing.assert_allclose(got, sorted(map(tuple, expected)), rtol=0, atol=1e-12, err_msg=f"E = {e}")


# Leads that do not fall apart into a chain per mode, next to their subband edges: (lead, E0)
# of a band's extremum at k = 0 or inside the zone, of the points where all bands of a strip
# with an overlap cross and where a zigzag ribbon's subbands meet, and of an odd armchair
# ribbon's flat band (its compact states make the lead's equations nearly singular at every
# factor next to it); (lead, k, band) of an extremum at k.
EDGE_MODES = {
    "triangular strip 5, band bottom": lambda: (models.strip_lead(5, "triangular"), 0.0, 0),
    "triangular strip 6, extremum inside the zone": lambda: models.ordinary_edge("triangular strip 6 inside the zone")[:2],
    "zigzag ribbon of 3 chains, k = 0": lambda: models.ordinary_edge("zigzag ribbon of 3 chains, k = 0")[:2],
    "triangular strip 5 with an overlap, its bands crossing": lambda: (models.strip_lead(5, "triangular", overlap=0.1),
                                                                       0.5, 0),
    "zigzag ribbon of 4 chains, where its subbands meet": lambda: (models.zigzag_lead(4), -1.0),
    "armchair ribbon of 3 lines, its flat band": lambda: (models.armchair_lead(3), -1.0),
    "multi-orbital non-orthogonal lead, edge at k = 1/2": lambda: (models.random_lead(3, seed=9), 0.5, 0),
    "complex multi-orbital lead, extremum inside the zone": lambda: complex_lead_extremum(),
}


def complex_lead_extremum():
    """A random complex lead with an overlap (no symmetry keeps its extrema at k = 0 or 1/2)
    and the maximum of its second band, near k = -0.38."""
    lead = models.random_lead(3, seed=5, complex_=True)
    return lead, models.band_extremum(lead, 1, (-0.45, -0.3))[0]


def same_modes(k, v, u, reference, rtol):
    """Propagating modes (k, velocity, vectors) equal the extended-precision reference: k and
    the velocity to `rtol` relative, each vector to `rtol` up to its phase; a group of modes
    within min_err of one another in k (orthonormalised together) spans the reference's."""
    rk, rv, ru = reference
    assert len(k) == len(rk), (k, rk)
    wrap = lambda x: np.abs((x + 0.5) % 1.0 - 0.5)  # noqa: E731
    match = [int(np.argmin(wrap(rk - kk) + (np.sign(rv) != np.sign(vv)))) for kk, vv in zip(k, v)]
    assert sorted(match) == list(range(len(k)))
    for j, i in enumerate(match):
        group = [g for g in range(len(k)) if wrap(k[g] - k[j]) < 1e-8]
        if len(group) == 1:
            assert wrap(k[j] - rk[i]) <= rtol * abs(rk[i]), (k[j], rk[i])
            assert v[j] == pytest.approx(rv[i], rel=rtol)
            overlap = np.vdot(ru[:, i], u[:, j])
            assert np.linalg.norm(u[:, j] - overlap / abs(overlap) * ru[:, i]) <= rtol
        else:
            theirs = ru[:, [match[g] for g in group]]
            np.testing.assert_allclose(np.sort(v[group]), np.sort(rv[[match[g] for g in group]]), rtol=rtol)
            inside = theirs @ np.linalg.lstsq(theirs, u[:, j], rcond=None)[0]
            assert np.linalg.norm(u[:, j] - inside) <= rtol * np.linalg.norm(u[:, j])


@pytest.mark.usefixtures("in_tmp_path")
@pytest.mark.parametrize("name", EDGE_MODES)
def test_modes_next_to_the_subband_edges_of_any_lead(name):
    # 1e-9 .. 1e-4 eV on either side: k, the velocity and every vector against the
    # lead's quadratic eigenproblem in extended precision, to 1e-10. The modes at the energy
    # kept each factor to some eps over its distance from the others: 1e-6 eV from an edge k
    # and the velocity of its band were 3.6e-10 off (3.7e-9 inside the zone of a strip 6
    # wide), the vectors of bands that cross 6.5e-9 off, next to a flat band 1.6e-8. The
    # eigen-channels the modes make add up to T within 1e-8, or within what is stated.
    import re
    import warnings

    from kovra.transport import _selfenergy
    from references import pencil_modes

    made = EDGE_MODES[name]()
    lead = made[0]
    e0 = made[1] if len(made) == 2 else models.band_at(lead, made[1], made[2])
    tp, ins = models.analysis(models.periodic_device(name, lead, 1, disorder=1.0, seed=5, clean_ends=1))
    se = ins.selfenergies[1]  # (lead 1 is `lead` as given, its couplings outward)
    for e in e0 + np.array([1e-9, -1e-9, 1e-7, -1e-7, 1e-6, -1e-6, 1e-5, -1e-5, 1e-4, -1e-4]):
        k, vectors = ins.lead_scattering_states(tp, e, 1, 0, 0)
        modes = se.propagating_modes(e) or _selfenergy.modes(lead.h00, lead.s00, lead.h01, lead.s01, e)
        np.testing.assert_allclose(k.real, modes["k"], rtol=0, atol=1e-15)
        np.testing.assert_allclose(vectors, modes["u0"], rtol=0, atol=1e-14)
        same_modes(modes["k"], modes["velocity"], modes["u0"], pencil_modes(lead, e), 1e-10)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)[0]
            total = np.sum(ins.calculate_eigen_transport_channel(tp, 0, 0, e)[0][1][0]).real
        stated = [float(x) for w in caught for x in re.findall(r"accurate to about ([0-9.e+-]+)", str(w.message))]
        assert abs(total - t) <= max(1e-8, max(stated, default=0.0) * max(1.0, t)), (e, total, t)
