"""kovra.transport.inspector at states of the device that couple to no lead, at sharp
resonances of weakly coupled levels, and at end states of a lead inside its gap.

References do not share the analysis route: closed forms of chains in extended precision
(mpmath), a dense numpy inverse, kwant where it is installed. Each value lies within what
the warnings state.
"""
import warnings

import numpy as np
import pytest

import models
from models import analysis, dense_green, kwant_device
from references import boundary_self_energy, chain_leads_reference, zigzag_reference
from test_inspector_special_energies import stated_accuracy
from kovra.transport import inspector

pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


# ---- a state of the device that couples to no lead, inside the leads' band -----------------

def strip_with_a_lone_atom(level=0.3):
    """A 3-wide strip with an atom at `level` eV that nothing reaches (a vacancy left it alone)."""
    lead = models.strip_lead(3)
    h = np.zeros((4, 4))
    h[:3, :3], h[3, 3] = lead.h00, level
    couple = [np.vstack([m, np.zeros((1, 3))]) for m in (lead.h01.T, lead.h01)]
    left = models.Lead(lead.h00, lead.s00, lead.h01.T, lead.s01.T, lead.fermi)
    return models.build_device("strip with a lone atom", h, None, [left, lead], couple, n_layers=2)


def test_a_device_state_that_couples_to_no_lead():
    # An orbital of the central region that nothing reaches (an atom a vacancy left alone):
    # a state of the device at 0.3 eV inside the band, where G is singular. T is the limit
    # (the state carries no current), the DOS its regular part (the
    # state's delta peak is left out), both analytic through it: the mean of the two sides
    # is the value to O(d^2). One warning names the energy.
    tp, ins = analysis(strip_with_a_lone_atom())
    with pytest.warns(RuntimeWarning, match=r"0\.3.*couples to no lead"):
        tc, dos = ins.collect_transmission_and_dos(tp, np.array([0.0, 0.3]))
    sides = [(ins.calculate_transmission(tp, 0, 0, 0.3 + d)[0], ins.calculate_dos(tp, 0, 0, 0.3 + d).sum())
             for d in (-1e-5, 1e-5)]
    assert tc[0, 0, 0, 1] == pytest.approx(np.mean([s[0] for s in sides]), abs=1e-8)
    assert tc[0, 0, 0, 1] == pytest.approx(ins.central_scattering_states(tp, 0.3, 0, 0)[0][1][0].size and
                                           np.sum(np.abs(ins.central_scattering_states(tp, 0.3, 0, 0)[0][1][0]) ** 2),
                                           abs=1e-8)
    assert dos[0, 0, :, 1].sum() == pytest.approx(np.mean([s[1] for s in sides]), rel=1e-8)


@pytest.mark.parametrize("d, text", [
    (0.0, "couples to no lead's open channel there (its weight, a delta peak at this energy"),
    (1e-12, "couples to no lead's open channel lies at 0.3 eV, 1e-12 eV from this energy (its delta peak is there"),
    (-1e-13, "couples to no lead's open channel lies at 0.3 eV, 1e-13 eV from this energy"),
])
def test_a_device_state_beside_the_energy_is_named_where_it_lies(d, text):
    # The solve at 0.3 eV + d borders out the lone atom's state, some 1e-12 of the device's
    # scale away: a warning says where its delta peak lies (the DOS at the energy misses
    # nothing there), and T is the strip's three channels.
    import re

    tp, ins = analysis(strip_with_a_lone_atom())
    with pytest.warns(RuntimeWarning, match=re.escape(text)):
        t = ins.calculate_transmission(tp, 0, 0, 0.3 + d)
    assert t[0] == pytest.approx(3.0, abs=1e-10)


# Next to E = +-|t|, where armchair ribbons have a flat band (their Bloch factors meet
# there; Sigma is analytic through it), the leads' layers in the device hold states of that
# band that no channel reaches
FLAT_BAND = [1e-6, -2.5e-6, 1e-9, -1e-12, 1e-14]
FLAT_BAND_DEVICES = {
    "perfect, 5 lines": lambda: models.ribbon_device(models.armchair_lead(5, 3)),
    "disordered, 7 lines, two vacancies": lambda: models.disordered_ribbon(models.armchair_lead(7, 3), 2,
                                                                           vacancies=(5, 20)),
}


@pytest.mark.parametrize("name, e0", [("perfect, 5 lines", 1.0), ("disordered, 7 lines, two vacancies", 1.0),
                                      ("disordered, 7 lines, two vacancies", -1.0)])
def test_states_of_the_leads_flat_band_in_the_device(name, e0):
    # G has the states' poles, whose rounding left the DOS some eps |G|^2 off (a disordered
    # 7-line piece: 1.3e-6 of its largest 1e-6 eV away, nothing said), and where the leads
    # take Sigma round +-|t| off by its own size or more, "no digit". Bordered out, T and the
    # DOS are right to rounding, and nothing stated is 100 times the error (mpmath).
    device = FLAT_BAND_DEVICES[name]()
    tp, ins = analysis(device)
    for d in FLAT_BAND:
        t_ref, dos_ref = zigzag_reference(device, e0 + d, dps=60, eta="1e-50", self_energy=boundary_self_energy)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e0 + d)[0]
            dos = ins.calculate_dos(tp, 0, 0, e0 + d)
        error = max(abs(t - t_ref[0]) / max(1.0, t_ref[0]), np.abs(dos - dos_ref).max() / np.abs(dos_ref).max())
        stated = stated_accuracy(caught)
        assert error <= max(stated, 1e-8) and stated <= 100 * max(error, 1e-10), (d, error, stated)


@pytest.mark.parametrize("cut", range(4))
def test_perfect_ribbons_next_to_their_flat_band_transmit_their_channels(cut):
    # Its 2 channels, as next to +|t| the states of the band in the wire carry nothing: the
    # solve at the energy kept their poles' rounding in T where the blocks T is made of do
    # not show them (cut 2: 9.6e-6 below 2 1e-12 eV above, nothing stated).
    tp, ins = analysis(models.ribbon_device(models.armchair_lead(5, cut)))
    for d in (1e-10, -1e-10, 1e-12):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, 1.0 + d)[0]
        assert abs(t - 2.0) <= max(1e-12, 2 * stated_accuracy(caught)), (d, t)


# ---- states of the device and sharp resonances at a real energy ----------------------------

def molecule_between_chains(h_mol, left, right):
    """A molecule between two chains (two layers of each in the device); ``left[i]`` and
    ``right[i]``: the hopping of molecule orbital i to the first site of each chain."""
    lead = models.chain_lead()
    couple = [np.array(c, float).reshape(-1, 1) for c in (left, right)]
    return models.build_device("molecule", np.asarray(h_mol, float), None, [lead, lead], couple, n_layers=2)


def level_reference(h_mol, left, right, e, dtype=float):
    """T and the molecule's DOS at e from its 2 x 2 or 1 x 1 Green's function with the chains'
    self-energies (closed form), in the precision of `dtype`."""
    e = dtype(e)
    g = (e - 1j * np.sqrt(dtype(4) - e * e)) / 2  # the chain's surface function at t = -1
    h = np.asarray(h_mol, dtype)
    a = np.diag(np.full(len(h), e)) - h - g * (np.outer(left, left) + np.outer(right, right)).astype(dtype)
    if len(h) == 1:
        green = 1 / a
    else:  # 2 x 2 by hand: numpy's inverse has no extended precision
        green = np.array([[a[1, 1], -a[0, 1]], [-a[1, 0], a[0, 0]]]) / (a[0, 0] * a[1, 1] - a[0, 1] * a[1, 0])
    gamma = -2 * g.imag
    gl, gr = gamma * np.outer(left, left), gamma * np.outer(right, right)
    t = np.trace(gl @ green @ gr @ green.conj().T).real
    return float(t), float(-np.trace(green).imag / np.pi)


TM = -0.7 * np.sqrt(2)  # a molecular level that the factorisation meets through rounding


@pytest.mark.parametrize("h_mol, c, rel", [
    # one level exactly at the energy: E - level is 0 in floating point, so G is exact
    # however narrow the level (width 2c^2): widths 2e-8 to 2e-20
    ([[0.3]], 1e-4, 1e-12), ([[0.3]], 1e-6, 1e-12), ([[0.3]], 1e-8, 1e-12), ([[0.3]], 1e-10, 1e-12),
    # a bonding level that the factorisation meets through rounding (1e-16 of its
    # entries): the result is as accurate as that allows, about 1e-16 eV / width
    ([[0, TM], [TM, 0]], 1e-4, 1e-7), ([[0, TM], [TM, 0]], 1e-5, 3e-5), ([[0, TM], [TM, 0]], 1e-6, 3e-3),
    ([[0, TM], [TM, 0]], 1e-7, 0.3),
])
def test_weakly_coupled_levels_are_resonances_not_states(h_mol, c, rel):
    # A level coupled to both leads by c has a width ~c^2 and |G| ~ 1/c^2 at its energy:
    # beyond 1e10 from c = 1e-5 on. It is a resonance, however sharp (T and the DOS those
    # of the level, not a state of the device to be left out: a DOS of 1.8e10 at a width
    # of 1.8e-11, whatever size G reaches).
    n = len(h_mol)
    left, right = np.eye(n)[0] * c, np.eye(n)[-1] * c
    e = h_mol[0][0] if n == 1 else TM
    device = molecule_between_chains(h_mol, left, right)
    tp, ins = analysis(device)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no state reported
        tc, dos = ins.collect_transmission_and_dos(tp, np.array([e]))
    t_ref, dos_ref = level_reference(h_mol, left, right, e, np.longdouble)
    assert dos_ref > 1e7
    assert tc[0, 0, 0, 0] == pytest.approx(t_ref, rel=rel, abs=0)
    assert dos[0, 0, device.central_index, 0].sum() == pytest.approx(dos_ref, rel=rel)


TB = -0.7 * np.sqrt(2)  # benzene's hopping: its levels are no floating-point numbers


def para_benzene(leak=0.0):
    """Benzene between two chains at opposite (para) atoms 0 and 3 (contact hopping -0.6).
    Of its levels at +-|TB| the two with nodes on those atoms, (0, 1, 1, 0, -1, -1) / 2 at
    TB and (0, 1, -1, 0, 1, -1) / 2 at -TB, couple to no lead by symmetry: states of the
    device at energies inside the leads' band. ``leak``: lead 0 also reaches atom 1."""
    h = TB * (np.eye(6, k=1) + np.eye(6, k=-1) + np.eye(6, k=5) + np.eye(6, k=-5))
    left, right = np.zeros(6), np.zeros(6)
    left[0], left[1], right[3] = -0.6, leak, -0.6
    return molecule_between_chains(h, left, right)


def green_functions(tp, ins, e):
    """T, the DOS, G< of lead 0 (the inspector's, and calculate_ne_green_function1's in the
    workspace) and the columns of G at the leads' end layers, at e."""
    sigma = ins.calculate_sigma(tp, 0, 0, e)
    tc, dos = ins.collect_transmission_and_dos(tp, np.array([e]))
    glesser, _ = ins.calculate_keldysh_green_function_of_k_point(tp, 0, 0, e, sigma, [1.0, 0.0], [0.0, 1.0])
    tp.hsd.calculate_ne_green_function1(e, sigma, [1.0, 0.0], [0.0, 1.0], ex=False)
    _, cols = tp.hsd.abstract_sub_green_matrix(e, sigma, 0, 1)
    return [tc[0, 0, 0], dos[0, 0, :, 0], glesser, tp.hsd.ws.glesser.copy(), cols[0][-1], cols[1][-1]]


@pytest.mark.parametrize("e", [TB, np.nextafter(TB, 0), np.nextafter(TB, -2), TB * (1 + 1e-14), -TB])
def test_a_state_that_couples_to_no_lead_is_left_out(e):
    # On the state's energy (or within rounding of it) the device's matrix is singular to
    # rounding; the layered solves meet it through a pivot of 1e-16 and no error, and G< and
    # the columns of G came back with O(1) garbage along the state. Every result is the
    # limit: analytic through the energy (the state carries no current and its delta peak
    # is left out of the DOS, with a warning), so the mean of the two sides is the value to
    # O(d^2).
    tp, ins = analysis(para_benzene())
    d = 1e-5
    sides = [green_functions(tp, ins, e + s) for s in (-d, d)]
    with pytest.warns(RuntimeWarning, match="couples to no lead"):
        at = green_functions(tp, ins, e)
    for value, below, above in zip(at, *sides):
        np.testing.assert_allclose(value, (below + above) / 2, atol=1e-8)


@pytest.mark.parametrize("d", [1e-11, -1e-10, 1e-9])
def test_next_to_a_state_that_couples_to_no_lead(d):
    # Next to such a state the pole's real residue leaves -Im G at some eps / d^2 of
    # rounding (some 4e4 /eV at 1e-11 eV where the DOS is 0.2025), so the DOS is the
    # regular part's (of G Gamma G^H, which keeps some eps |G| of the pole's direction, as
    # the warning states), T unchanged: against the chains' closed form in extended
    # precision.
    device = para_benzene()
    tp, ins = analysis(device)
    t_ref, dos_ref = chain_leads_reference(device, TB + d, [[0, 1]], dps=60, eta=1e-45, step=1e-40)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t, dos = ins.calculate_transmission(tp, 0, 0, TB + d), ins.calculate_dos(tp, 0, 0, TB + d)
    np.testing.assert_allclose(t, t_ref, rtol=0, atol=1e-10)
    stated = stated_accuracy(caught)
    assert stated <= 1e-4 * 1e-11 / abs(d)  # (eps |G|, |G| ~ 1/|d|)
    np.testing.assert_allclose(dos, dos_ref, rtol=0, atol=max(1e-9, stated) * np.abs(dos_ref).max())


@pytest.mark.parametrize("leak, rel", [(1e-4, 1e-6), (1e-6, 1e-2)])
def test_the_same_state_weakly_coupled_is_a_resonance(leak, rel):
    # With lead 0 reaching one of the state's atoms by `leak` the state is a resonance of
    # width ~leak^2 / 2 and the DOS at its energy ~1/width: it is computed as it is (to the
    # accuracy double precision gives it, about 1e-16 eV / width), never left out.
    device = para_benzene(leak)
    tp, ins = analysis(device)
    sigma = [s.mat for s in ins.calculate_sigma(tp, 0, 0, TB)]
    dense = -np.imag(np.diag(dense_green(device, complex(TB), sigma))) / np.pi
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _, dos = ins.collect_transmission_and_dos(tp, np.array([TB]))
    assert dense[device.central_index].sum() > 0.1 / leak**2
    np.testing.assert_allclose(dos[0, 0, :, 0], dense, rtol=rel, atol=1e-9 / leak**2)


# ---- a lead's end state inside its gap -------------------------------------------------------

T_SSH, W_SSH = (0.6, 1.0), (1.0, 0.6)  # (intra, inter): the lead ends in a state at E = 0, or not
SSH_FAMILIES = {
    "perfect, leads with end states": lambda: models.ssh_device(T_SSH, T_SSH, (1.0, 0.6, 1.0)),
    "perfect, leads without": lambda: models.ssh_device(W_SSH, W_SSH, (0.6, 1.0, 0.6)),
    "domain wall beside a lead with an end state": lambda: models.ssh_device(W_SSH, T_SSH, (0.6, 1.0, 0.6)),
    "domain wall between leads without": lambda: models.ssh_device(W_SSH, W_SSH, (0.6, 0.6, 1.0, 0.6)),
    "third terminal": models.ssh_three_terminal,
}
NEAR = [0.0] + [s * d for d in (1e-14, 1e-12, 1e-10, 1e-8, 1e-6) for s in (1, -1)]


@pytest.mark.parametrize("name", SSH_FAMILIES)
def test_lead_end_state_inside_its_gap(name):
    # An SSH chain whose first bond is the weak one ends in a state at E = 0, inside its gap:
    # its self-energy is real there with a pole at E = 0 (decimation does not converge to
    # it), and as a third terminal with no open channel it receives nothing. T and the DOS per
    # orbital at E = 0 and next to it equal the closed-form chains in extended precision; a
    # domain wall's own state at E = 0 is left out of the DOS, with its warning.
    device = SSH_FAMILIES[name]()
    tp, ins = analysis(device)
    pairs = [[0, 1], [0, 2], [1, 2]] if len(device.leads) == 3 else [[0, 1]]
    ins.lead_pairs = pairs
    wall = "domain wall" in name
    for e in NEAR:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = ins.calculate_transmission(tp, 0, 0, e)
            dos = ins.calculate_dos(tp, 0, 0, e)
        texts = [str(w.message) for w in caught]
        t_ref, dos_ref = chain_leads_reference(device, e, pairs)
        np.testing.assert_allclose(t, t_ref, rtol=0, atol=1e-8, err_msg=f"T at {e}")
        np.testing.assert_allclose(dos, dos_ref, rtol=1e-8, atol=1e-8, err_msg=f"DOS at {e}")
        assert all("couples to no lead" in w for w in texts), texts
        assert (e == 0 and wall) <= any("couples to no lead" in w for w in texts)
    if len(pairs) == 3:
        assert max(t_ref[1:]) < 1e-30 and t_ref[0] > 0.9


def test_lead_end_state_inside_its_gap_as_kwant():
    kwant = pytest.importorskip("kwant")
    device = models.ssh_three_terminal()
    tp, ins = analysis(device)
    ins.lead_pairs = [[0, 1], [0, 2], [1, 2]]
    system = kwant_device(kwant, device)
    for e in (0.0, 1e-12, -1e-8):
        smatrix = kwant.smatrix(system, e)
        theirs = [smatrix.transmission(j, i) for i, j in ins.lead_pairs]
        np.testing.assert_allclose(ins.calculate_transmission(tp, 0, 0, e), theirs, rtol=0, atol=1e-8)
