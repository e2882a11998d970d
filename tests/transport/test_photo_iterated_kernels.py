"""kovra.transport.photo_iterated, single-energy kernels: retarded Green's function, lead
and photon Keldysh self-energies, the retarded photon self-energy, the second-order
correction and the expansion route."""
import os
from types import SimpleNamespace

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
from ase.units import Hartree  # noqa: E402

import models  # noqa: E402
from mpirun import run_mpi  # noqa: E402

from kovra.transport import photo_iterated as pi  # noqa: E402
from kovra.transport.calculator import Transport  # noqa: E402

H = Hartree
# Circular light in the x-z plane, the plane of the triangle model (it has no extent along y).
CIRCULAR = {"right": (1 / np.sqrt(2), 0, 1j / np.sqrt(2)), "left": (1 / np.sqrt(2), 0, -1j / np.sqrt(2))}


class Comm:
    def __init__(self, rank=0, size=1):
        self.rank, self.size = rank, size

    def sum(self, a):
        pass


def vuzo(device=None, bias=(0.0, 0.0), kt=0.1, **pvt):
    """A Vuzo on the model calculator of `device` with its lead self-energies selected."""
    device = models.uniform_chain() if device is None else device
    tp = Transport(models.tb_model(device) if hasattr(device, "positions") else models.tb_model(device),
                   txt=None, bias=list(bias), kt=kt)
    tp.pvt_kwargs = dict(pvt)
    tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])
    if not hasattr(tp, "wfs"):  # the model builds its DFT side for two leads only
        tp.wfs = SimpleNamespace(kd=SimpleNamespace(comm=tp.energy_comm))
    v = pi.Vuzo(tp)
    for se in v.selfenergies:
        se.s, se.pk = 0, 0
    return v


def lead_pass(v):
    """The leads' part of the first pass, by the public methods: lead self-energies and Gr."""
    v.lead_selfenergies = [[] for _ in range(v.lead_num)]
    v.retarded_greenfunctions = []
    for i, e in enumerate(v.my_energies):
        for l, se in enumerate(v.selfenergies):
            v.lead_selfenergies[l].append(se(e * H))
        v.retarded_greenfunctions.append(v.calculate_retarded_green_function(e, i, 0, 0))


def dense(v, k=0, s=0):
    return v.hsd.S[k].recover(), v.hsd.H[s][k].recover() / H


def outer(v, l):
    return np.ix_(v.ll_index[l][-1], v.ll_index[l][-1])


def rel(a, b):
    return np.abs(a - b).max() / max(np.abs(b).max(), 1e-300)


# ----------------------------------------------------------------------------- retarded Green's function

def test_retarded_green_function_is_the_dense_inverse_with_lead_blocks_only_on_the_outer_layers():
    v = vuzo(models.molecule_device(), energy_point_number=12)
    lead_pass(v)
    S, Hm = dense(v)
    rng = np.random.default_rng(3)
    for i, e in enumerate(v.my_energies[:4]):
        m = e * S - Hm
        for l in range(2):
            m[outer(v, l)] -= v.lead_selfenergies[l][i].recover() / H
        np.testing.assert_allclose(v.retarded_greenfunctions[i], np.linalg.inv(m), rtol=0,
                                   atol=1e-12 * np.abs(np.linalg.inv(m)).max())
    # The photon term enters only once the flag is set; an empty list is never read.
    v.photon_retarded_selfenergies = []
    np.testing.assert_array_equal(v.calculate_retarded_green_function(v.my_energies[0], 0, 0, 0),
                                  v.retarded_greenfunctions[0])
    sr = 0.01 * (rng.standard_normal((len(v.my_energies), v.nbscat, v.nbscat)) + 0j)
    v.photon_retarded_selfenergies = sr
    v.sc_matrices_initialized = True
    e = v.my_energies[0]
    m = e * S - Hm - sr[0]
    for l in range(2):
        m[outer(v, l)] -= v.lead_selfenergies[l][0].recover() / H
    np.testing.assert_allclose(v.calculate_retarded_green_function(e, 0, 0, 0), np.linalg.inv(m), rtol=1e-11)


@pytest.mark.parametrize("n_mol", [3, 16, 45])  # 11, 24 and 53 orbitals
def test_retarded_green_function_of_a_matrix_that_needs_row_exchanges(n_mol):
    # The photon term makes E S - H - Sigma a well-conditioned matrix with its rows
    # reversed: no diagonal element may serve as pivot.
    v = vuzo(models.molecule_device(n_mol=n_mol), energy_point_number=4)
    lead_pass(v)
    S, Hm = dense(v)
    n, e = v.nbscat, v.my_energies[1]
    base = e * S - Hm
    for l in range(2):
        base[outer(v, l)] -= v.lead_selfenergies[l][1].recover() / H
    rng = np.random.default_rng(5)
    wanted = (rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))) / n + 2 * np.eye(n)
    sr = np.zeros((len(v.my_energies), n, n), complex)
    sr[1] = base - wanted[::-1]
    v.photon_retarded_selfenergies = sr
    v.sc_matrices_initialized = True
    m = base - sr[1]
    got = v.calculate_retarded_green_function(e, 1, 0, 0)
    np.testing.assert_allclose(got, np.linalg.inv(m), rtol=0, atol=1e-12 * np.abs(got).max())


def test_transmission_from_gr_agrees_with_ase_on_a_nonorthogonal_chain():
    device = models.nonorthogonal_chain(n_central=3)
    eta = 1e-5
    v = vuzo(device, energy_point_number=30, eta=eta, energy_region=[-2.0, 2.5])
    lead_pass(v)
    energies = v.my_energies.real * H
    ours = []
    for i in range(len(energies)):
        g = v.retarded_greenfunctions[i]
        gam = [np.zeros_like(g) for _ in range(2)]
        for l in range(2):
            gam[l][outer(v, l)] = v.lead_gamma(v.lead_selfenergies[l][i].recover() / H)
        ours.append(np.trace(gam[0] @ g @ gam[1] @ g.conj().T).real)
    ase = models.ase_transport_calculator(device, energies, eta).get_transmission()
    np.testing.assert_allclose(ours, ase, rtol=0, atol=1e-8)
    assert max(ours) > 0.99


def test_a_singular_matrix_raises_linalg_error():
    v = vuzo(energy_point_number=4)
    lead_pass(v)
    v.lead_selfenergies = [[models.Dense(np.zeros((1, 1)))] * len(v.my_energies) for _ in range(2)]
    # Two equal rows: E S - H is singular at every energy.
    h = np.zeros((v.nbscat, v.nbscat))
    s = np.zeros_like(h)
    s[:, :2] = 1.0
    v.hsd = models.Slots([s], [[h]])
    with pytest.raises(np.linalg.LinAlgError):
        v.calculate_retarded_green_function(0.3, 0, 0, 0)


# ----------------------------------------------------------------------------- lead Keldysh self-energies

def test_lead_keldysh_self_energies():
    v = vuzo(models.molecule_device(), bias=(0.2, -0.3), energy_point_number=12)
    lead_pass(v)
    for i, e in enumerate(v.my_energies[:6]):
        less = v.calculate_twoprobe_keldysh_selfenergy(e, i, 0, 0)
        great = v.calculate_twoprobe_keldysh_selfenergy(e, i, 5, 9, flag="greater")
        np.testing.assert_array_equal(great, v.calculate_twoprobe_keldysh_selfenergy(e, i, 0, 0, flag="Lesser"))
        total = np.zeros_like(less)
        for l in range(2):
            sig = v.lead_selfenergies[l][i].recover() / H
            gam = 1j * (sig - sig.conj().T)
            f = pi.fermidistribution(e - v.lead_fermi[l], v.kt)
            np.testing.assert_allclose(less[outer(v, l)], 1j * f * gam, rtol=1e-13, atol=1e-17)
            np.testing.assert_allclose(great[outer(v, l)], -1j * (1 - f) * gam, rtol=1e-13, atol=1e-17)
            total[outer(v, l)] = gam
        mask = np.ones_like(less, bool)
        for l in range(2):
            mask[outer(v, l)] = False
        assert not less[mask].any() and not great[mask].any()
        np.testing.assert_allclose(great - less, -1j * total, rtol=1e-13, atol=1e-17)
    # Far below every level only the lesser one, far above only the greater one.
    lo, hi = v.my_energies[0] - 50 / H, v.my_energies[0] + 50 / H
    assert np.abs(v.calculate_twoprobe_keldysh_selfenergy(lo, 0, 0, 0, flag="greater")).max() < 1e-200
    assert not v.calculate_twoprobe_keldysh_selfenergy(hi, 0, 0, 0).any()
    gam0 = np.zeros_like(less)
    for l in range(2):
        sig = v.lead_selfenergies[l][0].recover() / H
        gam0[outer(v, l)] = 1j * (sig - sig.conj().T)
    np.testing.assert_allclose(v.calculate_twoprobe_keldysh_selfenergy(lo, 0, 0, 0), 1j * gam0, rtol=1e-14)


@pytest.mark.parametrize("energy,kt,expected", [
    (100.0, 1.0, 1 / (1 + np.exp(100.0))), (100.0 + 1e-12, 1.0, 0.0), (2.01 + 5j, 0.02, 0.0),
    (0.0, 0.3, 0.5), (-1000.0, 1.0, 1.0), (0.1 + 0.2j, 0.5, 1 / (1 + np.exp((0.1 + 0.2j) / 0.5))),
    (np.complex128(-0.3 + 1e-3j), 0.1, 1 / (1 + np.exp((-0.3 + 1e-3j) / 0.1)))])
def test_fermidistribution(energy, kt, expected):
    f = pi.fermidistribution(energy, kt)
    assert f == pytest.approx(expected, rel=1e-15, abs=0)
    if expected == 0.0:
        assert type(f) is float
    else:
        assert isinstance(f, complex) == np.iscomplexobj(energy)


# ----------------------------------------------------------------------------- photon Keldysh self-energies

def photon_bare(nge, vector, aba, mp=0.7, n_photon=3.0, nb=3, seed=5):
    """A Vuzo with two local groups of `nge` energies and random Keldysh Green's functions."""
    rng = np.random.default_rng(seed)

    def herm():
        a = rng.standard_normal((nb, nb)) + 1j * rng.standard_normal((nb, nb))
        return a + a.conj().T

    omega, de = 0.1, 0.1 / 3
    groups = np.array([[0.05 + g * de + e * omega + 1e-4j for e in range(nge)] for g in range(3)])
    pm = SimpleNamespace(Px=[models.Dense(herm())], Py=[models.Dense(herm())], Pz=[models.Dense(herm())])
    gk = [[1j * herm() for _ in range(2 * nge)], [-1j * herm() for _ in range(2 * nge)]]
    v = object.__new__(pi.Vuzo)
    v.__dict__.update(PM=pm, light_normalized_vector=vector, MP=mp, photon_number=n_photon, aba=aba,
                      n_group_energies=nge, group_energies=groups, my_energy_group_indices=np.array([1, 2]),
                      my_energies=groups[[1, 2]].reshape(-1), energy_comm=Comm(), nbscat=nb,
                      photon_keldysh_greenfunctions=gk)
    return v


def reference_photon(v, gei, lesser):
    """The mended orientation: below as M G M^H, above as M^H G M; N absorbs, N + 1 emits."""
    l = np.asarray(v.light_normalized_vector)
    l = l / np.linalg.norm(l)  # a direction
    m = v.MP * (l[0] * v.PM.Px[0].mat + l[1] * v.PM.Py[0].mat + l[2] * v.PM.Pz[0].mat)
    mh = m.conj().T
    nge, n = v.n_group_energies, v.photon_number
    g = v.photon_keldysh_greenfunctions[0 if lesser else 1]
    e = gei % nge
    out = np.zeros((v.nbscat, v.nbscat), complex)
    if e > 0 and (lesser or not v.aba):
        out += (n if lesser else n + 1) * m @ g[gei - 1] @ mh
    if e < nge - 1 and (not lesser or not v.aba):
        out += (n + 1 if lesser else n) * mh @ g[gei + 1] @ m
    return out, m


@pytest.mark.parametrize("nge", [1, 2, 4])
@pytest.mark.parametrize("aba", [True, False])
@pytest.mark.parametrize("vector", [(0, 0, 1), (0.6, 0, 0.8), CIRCULAR["right"], (0.3, 0.5j, -0.2 + 0.1j)],
                         ids=["z", "real", "circular", "elliptical"])
def test_photon_keldysh_self_energy_table(nge, aba, vector):
    v = photon_bare(nge, vector, aba)
    for gei, e in enumerate(v.my_energies):
        for flag, lesser in (("lesser", True), ("greater", False), ("other", False)):
            got = v.calculate_photon_keldysh_selfenergy(e, gei, 7, 0, flag=flag)
            ref, m = reference_photon(v, gei, lesser)
            np.testing.assert_allclose(got, ref, rtol=1e-13, atol=1e-13 * np.abs(ref).max(initial=1))
            if np.isrealobj(np.asarray(vector)):
                # A real polarisation gives Hermitian M: the N M G M form.
                assert np.allclose(m, m.conj().T)
    if nge == 1:
        assert not v.calculate_photon_keldysh_selfenergy(v.my_energies[0], 0, 0, 0).any()


def test_photon_keldysh_self_energy_special_inputs():
    v = photon_bare(3, (0, 0, 1), False)
    e = v.my_energies[4]
    np.testing.assert_allclose(v.calculate_photon_keldysh_selfenergy(e, 4, 0, 0),
                               3.0 * (0.7 * v.PM.Pz[0].mat) @ v.photon_keldysh_greenfunctions[0][3] @ (0.7 * v.PM.Pz[0].mat).conj().T
                               + 4.0 * (0.7 * v.PM.Pz[0].mat).conj().T @ v.photon_keldysh_greenfunctions[0][5] @ (0.7 * v.PM.Pz[0].mat),
                               rtol=1e-13)
    v.MP = 0
    assert not v.calculate_photon_keldysh_selfenergy(e, 4, 0, 0, flag="greater").any()
    with pytest.raises(AssertionError):
        v.calculate_photon_keldysh_selfenergy(e, 3, 0, 0)
    for off in (e + 2e-8, v.group_energies[0, 1]):  # off the grid, another process's group
        with pytest.raises(ValueError, match="no grid energy"):
            v.calculate_photon_keldysh_selfenergy(off, 4, 0, 0)
    # With aba the removed neighbour at a group's end is still fetched.
    v.aba = True
    del v.photon_keldysh_greenfunctions[0][1:]
    with pytest.raises(IndexError):
        v.calculate_photon_keldysh_selfenergy(v.my_energies[0], 0, 0, 0)


def test_find_energy_indices():
    v = photon_bare(3, (0, 0, 1), True)
    v.energy_comm = Comm(rank=2, size=3)
    for gei, e in enumerate(v.my_energies):
        assert v.find_energy_indices(e) == (2, gei // 3, gei % 3)
        assert v.find_energy_indices(e + 0.9e-8) == (2, gei // 3, gei % 3)
        assert v.find_energy_indices(e + 1.5e-8j) is None
    assert v.find_energy_indices(v.group_energies[0, 2]) is None


# ----------------------------------------------------------------------------- retarded photon self-energy

def sr_bare(lower, upper, omega, count, d_of_e, nprocs=1, rank=0, eta=1e-6):
    v = object.__new__(pi.Vuzo)
    v.__dict__.update(energy_region=np.array([lower, upper], complex), frequency=omega, eta=eta,
                      energy_point_number=count, energy_comm=Comm(rank, nprocs))
    v.distribute_energy_points()
    d = [d_of_e(e) for e in v.my_energies]
    v.nbscat = d[0].shape[0]
    v.photon_keldysh_selfenergies = [[np.zeros_like(x) for x in d], d]
    return v


def test_constant_spectral_weight_gives_the_closed_sum():
    rng = np.random.default_rng(1)
    a = rng.standard_normal((3, 3)) + 1j * rng.standard_normal((3, 3))
    x = a - a.conj().T
    v = sr_bare(-0.3, 0.2, 0.1, 20, lambda e: x)
    for e in v.energies[[0, 7, -1]]:
        others = [1 / (e - ep) for ep in v.energies if abs(ep - e) > 1e-12]
        ref = 0.5 * x + 1j * v.dE / (2 * np.pi) * x * np.sum(others)
        np.testing.assert_allclose(v.calculate_photon_retarded_selfenergy(e, 0, 0), ref, rtol=1e-13)


def test_retarded_minus_advanced_is_the_spectral_weight_at_every_grid_energy():
    rng = np.random.default_rng(2)

    def d_of_e(e):
        a = rng.standard_normal((4, 4)) + 1j * rng.standard_normal((4, 4))
        return (a - a.conj().T) * np.exp(-(e.real / 0.1) ** 2)

    v = sr_bare(-0.3, 0.3, 0.12, 50, d_of_e)
    for gei, e in enumerate(v.my_energies):
        sr = v.calculate_photon_retarded_selfenergy(e, 0, 0)
        d = v.photon_keldysh_selfenergies[1][gei]
        assert rel(sr - sr.conj().T, d) < 1e-12


def lorentzian_transform(x, lower, upper, x0, width):
    """PV integral over [lower, upper] of L(x') / (x - x') for the unit-area Lorentzian L."""
    z = x0 + 1j * width
    total = (np.log(upper - z) - np.log(lower - z) + np.log((x - lower) / (upper - x))) / (x - z)
    return total.imag / np.pi


def test_refining_the_grid_moves_sigma_r_to_the_continuum_transform_at_first_order():
    a = np.array([[1.0, 0.3], [0.3, 0.5]])  # Hermitian positive: D = -i L(E) a
    x0, width, lower, upper, omega = 0.02, 0.05, -0.4, 0.4, 0.2
    errors = []
    for count in (100, 200, 400):
        v = sr_bare(lower, upper, omega, count, lambda e: -1j * (width / np.pi) / ((e.real - x0) ** 2 + width ** 2) * a)
        lo, hi = v.energy_region.real
        probe = np.argmin(np.abs(v.energies.real - 0.1))
        e = v.energies[probe]
        weight = (width / np.pi) / ((e.real - x0) ** 2 + width ** 2)
        continuum = (0.5 * weight + 1j / (2 * np.pi) * lorentzian_transform(e.real, lo, hi, x0, width)) * (-1j * a)
        errors.append(np.abs(v.calculate_photon_retarded_selfenergy(e, 0, 0) - continuum).max())
    assert errors[0] > errors[1] > errors[2]
    ratios = [errors[0] / errors[1], errors[1] / errors[2]]
    assert all(1.6 < r < 2.4 for r in ratios), ratios


# ----------------------------------------------------------------------------- whole-pass checks

def one_pass(device, vector=(0, 0, 1), aba=True, power=2e7, eta=1e-7, count=60, **kw):
    """The zeroth-order pass of the expansion route: leads-only G, photon Sigma from them."""
    v = vuzo(device, light_normalized_vector=vector, aba=aba, power=power, eta=eta, energy_point_number=count,
             frequency=0.6, energy_region=[-1.2, 1.2], **kw)
    models.light_on_central_region(v.PM)
    v.photon_keldysh_greenfunctions_expansion(0, 0, order=1)
    return v


def dressed(v):
    """Gr with the retarded photon self-energy and the photon-dressed G<, G> of every energy."""
    v.photon_retarded_selfenergies = np.array(v.photon_retarded_selfenergies)
    v.sc_matrices_initialized = True
    grs, gls, ggs = [], [], []
    for i, e in enumerate(v.my_energies):
        grs.append(v.calculate_retarded_green_function(e, i, 0, 0))
    v.retarded_greenfunctions = grs
    for i, e in enumerate(v.my_energies):
        gls.append(v.calculate_photon_keldysh_green_function(e, i, 0, 0))
        ggs.append(v.calculate_photon_keldysh_green_function(e, i, 0, 0, flag="greater"))
    return grs, gls, ggs


def test_photon_self_energies_of_one_pass_are_causal_and_keep_the_spectral_relation():
    v = one_pass(models.photodiode(), bias=(0.0, 0.0))
    srs = v.photon_retarded_selfenergies
    assert max(np.abs(s).max() for s in srs) > 0
    for s in srs:
        w = np.linalg.eigvalsh(1j * (s - s.conj().T))
        assert w.min() >= -1e-12 * max(w.max(), 1e-300)
    grs, gls, ggs = dressed(v)
    worst = max(rel(gg - gl, gr - gr.conj().T) for gr, gl, gg in zip(grs, gls, ggs))
    assert worst < 1e-5


def test_the_unmended_greater_sign_and_eta_term_fail_the_same_checks():
    """The +i sign on the lead greater self-energy and the 1/(i eta) weight of the
    E' = E term (the forms this module does not use), formed here with numpy from the same pass."""
    v = one_pass(models.photodiode(), bias=(0.0, 0.0))
    de, eta = v.dE, v.eta
    n = len(v.my_energies)
    gr0 = v.retarded_greenfunctions
    # The +i sign: G> = Gr (i (1 - f) Gamma) Ga = -(the mended G>); Sigma> flips with it.
    sk_less = np.array(v.photon_keldysh_selfenergies[0])
    sk_great_plus_i = -np.array(v.photon_keldysh_selfenergies[1])
    d = sk_great_plus_i - sk_less
    e = v.my_energies
    w = 1j * de / (2 * np.pi) / (e[:, None] - e[None, :] + 1j * eta)
    sr_plus_i = np.einsum("ij,jab->iab", w, d)
    smallest = min(np.linalg.eigvalsh(1j * (s - s.conj().T)).min() / np.abs(s).max() for s in sr_plus_i)
    assert smallest < -1e-3
    # Mended sign, 1/(i eta) weight on E' = E: the spectral relation fails by far more than eta.
    d = np.array(v.photon_keldysh_selfenergies[1]) - sk_less
    sr_eta = np.einsum("ij,jab->iab", w, d)
    v.photon_retarded_selfenergies = sr_eta
    grs, gls, ggs = dressed(v)
    worst = max(rel(gg - gl, gr - gr.conj().T) for gr, gl, gg in zip(grs, gls, ggs))
    assert worst > 1e-2
    assert n == len(gr0)


@pytest.mark.parametrize("aba", [True, False])
def test_circular_light_conserves_charge_and_tells_the_helicities_apart(aba):
    results = {}
    for name, vector in list(CIRCULAR.items()) + [("linear", (1.0, 0.0, 0.0))]:
        v = one_pass(models.triangle(), vector=vector, aba=aba, count=45)
        sl, sg = v.photon_keldysh_selfenergies
        gl, gg = v.photon_keldysh_greenfunctions
        nge = v.n_group_energies
        for p in range(len(v.my_energies) // nge):
            terms = [np.trace(sl[i] @ gg[i] - sg[i] @ gl[i]) for i in range(p * nge, (p + 1) * nge)]
            scale = max(max(abs(np.trace(sl[i] @ gg[i])), abs(np.trace(sg[i] @ gl[i])))
                        for i in range(p * nge, (p + 1) * nge))
            assert abs(sum(terms)) <= 1e-12 * scale
        results[name] = (np.array(sl), np.array(sg), v)
    assert rel(results["right"][0], results["left"][0]) > 1e-3
    # A real vector: the N M G M form.
    sl, sg, v = results["linear"]
    m = v.MP * v.PM.Px[0].recover()
    i = 1
    ref = v.photon_number * m @ v.photon_keldysh_greenfunctions[0][i - 1] @ m
    if not aba:
        ref = ref + (v.photon_number + 1) * m @ v.photon_keldysh_greenfunctions[0][i + 1] @ m
    assert rel(sl[i], ref) < 1e-12


# ----------------------------------------------------------------------------- second order

def test_second_order_perturbation_against_a_finite_difference_and_closed_forms():
    v = vuzo(models.molecule_device(), bias=(0.1, -0.1), energy_point_number=8)
    lead_pass(v)
    rng = np.random.default_rng(4)
    n = len(v.my_energies)
    sr = 0.05 * (rng.standard_normal((n, v.nbscat, v.nbscat)) + 1j * rng.standard_normal((n, v.nbscat, v.nbscat)))
    v.photon_retarded_selfenergies = sr
    i, e = 2, v.my_energies[2]
    gr = v.retarded_greenfunctions[i]
    for flag in ("lesser", "greater"):
        sig = v.calculate_twoprobe_keldysh_selfenergy(e, i, 0, 0, flag=flag)
        got = v.second_order_perturbation(e, i, 0, 0, flag=flag)
        errs = []
        for lam in (1e-3, 1e-4, 1e-5, 1e-6):
            gl = np.linalg.inv(np.linalg.inv(gr) - lam * sr[i])
            fd = (gl @ sig @ gl.conj().T - gr @ sig @ gr.conj().T) / lam
            errs.append(np.abs(fd - got).max() / np.abs(got).max())
        for a, b in zip(errs[:3], errs[1:3]):
            assert 5 < a / b < 20, errs
        assert errs[-1] < 1e-4
    # Real energy (real Fermi factors): anti-Hermitian.
    got = v.second_order_perturbation(e.real, i, 0, 0)
    np.testing.assert_allclose(got.conj().T, -got, atol=1e-12 * np.abs(got).max())
    # Sigma_r = c I.
    c = 0.3 - 0.2j
    v.photon_retarded_selfenergies = np.array([c * np.eye(v.nbscat)] * n)
    sig = v.calculate_twoprobe_keldysh_selfenergy(e, i, 0, 0)
    ga = gr.conj().T
    ref = c * gr @ gr @ sig @ ga + np.conj(c) * gr @ sig @ ga @ ga
    np.testing.assert_allclose(v.second_order_perturbation(e, i, 0, 0), ref, rtol=1e-12)


# ----------------------------------------------------------------------------- expansion route

def test_expansion_orders_traces_and_reuse():
    v = vuzo(models.photodiode(), power=1e6, energy_point_number=20, frequency=0.6)
    v.photon_keldysh_greenfunctions_expansion(0, 0, order=1)
    assert v.expansion_calculated is True
    for x in range(2):
        assert all(a is b for a, b in zip(v.expansion_keldysh_greenfunctions[x], v.photon_keldysh_greenfunctions[x]))
        np.testing.assert_allclose(v.expansion_keldysh_greenfunctions_trace[x],
                                   [np.trace(m) for m in v.photon_keldysh_greenfunctions[x]])
    zeroth = [list(v.photon_keldysh_greenfunctions[x]) for x in range(2)]
    v.photon_keldysh_greenfunctions_expansion(0, 0)
    for x, flag in enumerate(("lesser", "greater")):
        for i, e in enumerate(v.my_energies):
            np.testing.assert_allclose(v.photon_keldysh_greenfunctions[x][i], zeroth[x][i], rtol=1e-13)
            corr = v.second_order_perturbation(e, i, 0, 0, flag=flag)
            np.testing.assert_allclose(v.expansion_keldysh_greenfunctions[x][i], zeroth[x][i] + corr, rtol=1e-13)
    # With self-consistent matrices the lists stand as they are.
    v.sc_matrices_initialized = True
    keep = v.photon_keldysh_greenfunctions
    v.photon_keldysh_greenfunctions_expansion(3, 3, order=1)
    assert v.photon_keldysh_greenfunctions is keep and v.expansion_keldysh_greenfunctions[0][0] is keep[0][0]


@pytest.mark.parametrize("count", [20, 130, 700])
def test_the_grid_sweep_gives_the_single_energy_calls_self_energies(count):
    # Up to 640 energies the sweep is a direct sum (a real Toeplitz product; from about 48
    # energies on by halving its order, the grid padded to a multiple of the blocks),
    # beyond an FFT convolution: all give the single call's retarded photon self-energies.
    v = vuzo(models.photodiode(), power=1e6, energy_point_number=count, frequency=0.6)
    v.photon_keldysh_greenfunctions_expansion(0, 0, order=1)
    assert (len(v.energies) > 640) == (count > 640)
    n = len(v.my_energies)
    for i in sorted({0, 1, n // 3, n // 2 + 1, n - 1}):
        sr = v.photon_retarded_selfenergies[i]
        assert np.abs(sr).max() > 0
        np.testing.assert_allclose(sr, v.calculate_photon_retarded_selfenergy(v.my_energies[i], 0, 0), rtol=1e-12,
                                   atol=1e-13 * np.abs(sr).max())


def test_expansion_keeps_one_list_per_lead_for_three_leads():
    v = vuzo(models.triangle(third_lead=True), bias=(0.0, 0.0, 0.0), energy_point_number=10, frequency=0.6)
    v.photon_keldysh_greenfunctions_expansion(0, 0)
    assert len(v.lead_selfenergies) == 3 and all(len(x) == len(v.my_energies) for x in v.lead_selfenergies)


def test_zeroth_order_pass_is_the_same_on_one_two_and_three_processes():
    # Twelve orbitals: the sweep's matrix elements are dealt out over the processes, in
    # chunks of the direct sum (24 energies, 130 by halving) and of the FFT (700 energies).
    code = """
        import numpy as np
        from types import SimpleNamespace
        import models
        from kovra.mpi import world
        from kovra.transport import photo_iterated as pi
        from kovra.transport.calculator import Transport
        for count in (24, 130, 700):
            tp = Transport(models.tb_model(models.molecule_device(n_mol=8, n_lead=2, n_layers=1, seed=3)), txt=None)
            tp.pvt_kwargs = dict(power=1e6, energy_point_number=count, frequency=0.6)
            tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])
            v = pi.Vuzo(tp)
            assert v.energy_comm.size == world.size
            for se in v.selfenergies:
                se.s, se.pk = 0, 0
            v.photon_keldysh_greenfunctions_expansion(0, 0)
            parts = v.energy_comm.gather_object([np.array(v.photon_retarded_selfenergies),
                                                 np.array(v.expansion_keldysh_greenfunctions)], root=0)
            if world.rank == 0:
                sr = np.concatenate([p[0] for p in parts]); ex = np.concatenate([p[1] for p in parts], axis=1)
                np.save("sr%d_%d.npy" % (count, world.size), sr); np.save("ex%d_%d.npy" % (count, world.size), ex)
    """
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        for n in (1, 2, 3):
            run_mpi(code, nprocs=n, cwd=d)
        for count in (24, 130, 700):
            for name in ("sr", "ex"):
                one = np.load(os.path.join(d, "%s%d_1.npy" % (name, count)))
                assert np.abs(one).max() > 0
                for n in (2, 3):
                    np.testing.assert_array_equal(np.load(os.path.join(d, "%s%d_%d.npy" % (name, count, n))), one)
