"""kovra.transport.photo_lowest, evaluation at one chain energy: photon field, rows and
columns of G^r, the light coupling and the dark and partner terms, against dense numpy
evaluations of the same formulas."""
import os
from types import SimpleNamespace

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402
import pytest  # noqa: E402
from ase.units import Hartree  # noqa: E402

import models  # noqa: E402

from kovra.transport import photo_lowest as pl  # noqa: E402
from kovra.transport.calculator import Transport  # noqa: E402

H = Hartree
LINEAR_Z = {"light_normalized_vector": [0, 0, 1]}


def vuzo_on(device, bias=None, **pvt):
    bias = [0.0] * len(device.leads) if bias is None else bias
    tp = Transport(models.tb_model(device), txt=None, bias=bias)
    tp.pvt_kwargs = dict(LINEAR_Z, **pvt) if not ({"light_normalized_vector", "light_normalized_circular_vector"}
                                                  & set(pvt)) else pvt
    return pl.Vuzo(tp), tp


def three_lead_device():
    """Leads of different layer sizes (1, 2 and 2 orbitals), two layers each."""
    leads = [models.chain_lead(0.0, -1.0), models.random_lead(2, seed=3, overlap=False),
             models.multichannel_lead((0.1, -0.2), (-0.9, -0.6))]
    rng = np.random.default_rng(5)
    a = 0.3 * rng.standard_normal((3, 3))
    couple = [0.5 * rng.standard_normal((3, lead.size)) for lead in leads]
    return models.build_device("three leads", a + a.T, None, leads, couple, n_layers=2)


# ----------------------------------------------------------------------------- dense reference

def mask(ll_index, nb):
    """The layered pattern: every block of the central region and the layers with its neighbours."""
    m = np.zeros((nb, nb), bool)
    for layers in ll_index:
        for a, b in zip(layers[:-1], layers[1:]):
            for x, y in ((a, a), (a, b), (b, a), (b, b)):
                m[np.ix_(x, y)] = True
    return m


class Dense:
    """The photocurrent formulas on dense matrices: inverses at every energy, G< and G>
    restricted to the layered pattern, photon self-energies M G M^H (upper partner) and
    M^H G M (lower partner), or M G M on both sides with `part_orientation`."""

    def __init__(self, v, tp):
        self.h = tp.hsd.H[0][0].recover()
        self.s = tp.hsd.S[0].recover()
        self.p = [getattr(tp.PM, a)[0].recover() for a in ("Px", "Py", "Pz")]
        self.ll = [list(x) for x in tp.hsd.ll_index]
        self.nb = len(self.h)
        self.outer = [layers[-1] for layers in self.ll]
        self.pattern = mask(self.ll, self.nb)
        self.v = v

    def green(self, e, sigmas):
        a = e * H * self.s - self.h
        for o, sig in zip(self.outer, sigmas):
            a[np.ix_(o, o)] -= sig
        return np.linalg.inv(a)

    def coupling(self, vec):
        return self.v.MP * sum(p * c for p, c in zip(self.p, vec))

    def keldysh(self, g, sigmas, occupied):
        k = np.zeros((self.nb, self.nb), complex)
        for o, sig, f in zip(self.outer, sigmas, occupied):
            k[np.ix_(o, o)] += f * 1j * (sig - sig.conj().T)
        return np.where(self.pattern, g @ k @ g.conj().T, 0)

    def terms(self, chain, j, sigmas, w0, w1, vec, part_orientation=False):
        v, n, w = self.v, self.v.photon_number, self.v.frequency
        mu = v.lead_fermi
        fd = lambda x: 0.0 if np.real(x) > 0 else 1.0  # noqa: E731
        e = chain[j]
        g = self.green(e, sigmas[j])
        f = [fd(e - m) for m in mu]
        less = self.keldysh(g, sigmas[j], f)
        great = self.keldysh(g, sigmas[j], [1 - x for x in f])
        m = self.coupling(vec)
        mh = m if part_orientation else m.conj().T
        gam = [1j * (s - s.conj().T) for s in sigmas[j]]
        o = self.outer
        cur0, cur1, cur2 = [], [], []
        for l1, l2 in v.lead_pairs:
            tr = lambda gm, x, l: np.trace(gm[l] @ x[np.ix_(o[l], o[l])])  # noqa: E731
            cur0.append(0.5 * np.real((1 - f[l2]) * tr(gam, less, l2) - (1 - f[l1]) * tr(gam, less, l1)
                                      + f[l1] * tr(gam, great, l1) - f[l2] * tr(gam, great, l2)))
            c1 = c2 = 0
            for partner, sign in ((j - 1, -1), (j + 1, 1)):
                if not 0 <= partner < len(chain):
                    continue
                gp = self.green(chain[partner], sigmas[partner])
                gp_gam = [1j * (s - s.conj().T) for s in sigmas[partner]]
                fp = [fd(e + sign * w - mm) for mm in mu]
                # Sigma built at E: M G M^H at the upper partner, M^H G M at the lower one.
                left, right = (m, mh) if sign > 0 else (mh, m)

                def s_tr(x, l):
                    r = gp[o[l], :]
                    return np.trace(gp_gam[l] @ r @ (left @ x @ right * H) @ r.conj().T)
                if sign < 0:
                    if not v.aba:
                        c1 += 0.5 * (n + 1) * ((1 - fp[l2]) * s_tr(less, l2) - (1 - fp[l1]) * s_tr(less, l1))
                    c1 += 0.5 * n * (fp[l1] * s_tr(great, l1) - fp[l2] * s_tr(great, l2))
                else:
                    c2 += 0.5 * n * ((1 - fp[l2]) * s_tr(less, l2) - (1 - fp[l1]) * s_tr(less, l1))
                    if not v.aba:
                        c2 += 0.5 * (n + 1) * (fp[l1] * s_tr(great, l1) - fp[l2] * s_tr(great, l2))
            cur1.append(c1)
            cur2.append(c2)
        return np.array(cur0) * w0, np.array(cur1) * w1, np.array(cur2) * w1, great


def lead_sigmas(v, energies):
    """Every lead's self-energy block at every energy (the Vuzo's own objects)."""
    return [[se(e * H) for se in v.selfenergies] for e in energies]


def load_window(v, chain, sigma_blocks, weights=(0.3, 0.7), vary=0.1):
    """One chain (gi = 0) with its rows, columns and self-energies in the window; the
    weights change by `vary` from one position to the next."""
    v.group_energies = [list(chain)]
    v.group_weights0 = [[weights[0] * (1 + vary * i) for i in range(len(chain))]]
    v.group_weights1 = [[weights[1] * (1 - vary * i) for i in range(len(chain))]]
    v.sigmas = sigma_blocks
    v.grows_dict, v.gcols_dict, v.sigma_dict = {}, {}, {}
    for p, e in enumerate(chain):
        rows, cols, sig = v.calculate_retarded_greenfunction0_rows_and_cols(e, p, 0, 0)
        v.grows_dict[p], v.gcols_dict[p], v.sigma_dict[p] = rows, cols, sig


def photon(v, w, n=0.37, mp=1.7):
    v.frequency, v.photon_number, v.MP = w, n, mp


def vec_of(light):
    kind, value, phase = light
    if kind == "linear":
        return np.array(value, complex)
    return np.array(value, complex)  # circular references are given as the literal vector


# ----------------------------------------------------------------------------- photon field

@pytest.mark.parametrize("power, area, eps_r, w, n, intensity, mp", [
    (100, 1.0, 1.0, 0.1, 8.081842809128598e-13, 1.1075034111917467e-10, 7.92665467220739),
    (100, 1.0, 1.0, 0.05, 1.6163685618257197e-12, None, 11.209982541683752),
    (0, 1.0, 1.0, 0.1, 0.0, 0, 7.92665467220739),
    (0.0, 1.0, 1.0, 0.1, 0.0, 0, 7.92665467220739),
    (100, 2.0, 4.0, 0.1, 1.6163685618257197e-12, 5.537517055958733e-11, 5.604991270841876),
])
def test_photon_field(power, area, eps_r, w, n, intensity, mp):
    calls = []
    v = pl.Vuzo.__new__(pl.Vuzo)
    v.light_normalized_vector = [0, 0, 1]
    v.power, v.unit_area, v.relative_magnetic_susceptibility, v.relative_dielectric_constant = power, area, 1.0, eps_r
    v.distribute_energy_points2 = lambda: calls.append("chains") or setattr(v, "my_energies", np.zeros(0))
    v.selfenergies_initialized, v.lead_num, v.selfenergies = False, 0, []
    v.reset(w)
    assert calls == ["chains"] and v.frequency == w and v.sigmas == []
    assert v.photon_number == pytest.approx(n, rel=1e-12, abs=0)
    if intensity is not None:
        assert v.I == pytest.approx(intensity, rel=1e-12, abs=0)
        assert type(v.I) is (int if power == 0 else float)
    assert v.MP == pytest.approx(mp, rel=1e-12)


class RecordingLead:
    def __init__(self, name, log):
        self.name, self.log, self.s, self.pk = name, log, None, None

    def __call__(self, energy):
        self.log.append((self.name, energy))
        return SimpleNamespace(mat=np.array([[energy]]))


def scripted_chains(v, lengths):
    ee = [[complex(10 * c + p, 0.5) for p in range(n)] for c, n in enumerate(lengths)]

    def build(density):
        return ee, [[1.0] * n for n in lengths], [[1.0] * n for n in lengths]
    v.get_integral_energy_points1 = build


def test_sigmas_follow_the_local_positions_and_dry_run_stops_before_them(monkeypatch):
    log = []
    v = pl.Vuzo.__new__(pl.Vuzo)
    v.light_normalized_vector, v.power, v.unit_area = [1, 0, 0], 100, 1.0
    v.relative_magnetic_susceptibility = v.relative_dielectric_constant = 1.0
    v.energy_point_density, v.integral_mode = 50, 1
    v.energy_comm = SimpleNamespace(rank=0, size=1)
    v.lead_num, v.selfenergies = 2, [RecordingLead(0, log), RecordingLead(1, log)]
    scripted_chains(v, [3, 2])
    v.reset_selfenergies(1, 3)
    assert [(se.s, se.pk) for se in v.selfenergies] == [(1, 3)] * 2 and v.selfenergies_initialized is False
    v.reset(0.1)
    energies = [0, 1, 2, 10, 11]
    assert log == [(lead, complex(e, 0.5) * H) for e in energies for lead in (0, 1)]
    assert [[b.mat[0, 0] for b in row] for row in v.sigmas] == [[complex(e, 0.5) * H] * 2 for e in energies]
    log.clear()
    monkeypatch.setattr(pl, "dry_run", True)
    with pytest.raises(SystemExit):
        v.reset(0.2)
    assert log == [] and v.frequency == 0.2 and len(v.my_energies) == 5


@pytest.mark.parametrize("settings", [{}, {"light_normalized_circular_vector": [0, 0, 0]},
                                      {"light_normalized_vector": [1, 0]}])
def test_missing_or_unusable_polarisation_raises_before_any_self_energy(settings):
    log = []
    v = pl.Vuzo.__new__(pl.Vuzo)
    v.light_normalized_vector = settings.get("light_normalized_vector")
    v.light_normalized_circular_vector = settings.get("light_normalized_circular_vector")
    v.phase, v.lead_num, v.selfenergies = 0, 1, [RecordingLead(0, log)]
    with pytest.raises(ValueError, match="light_normalized"):
        v.reset(0.1)
    assert log == []


def test_lead_self_energy_blocks_stay_as_they_were_stored():
    v, tp = vuzo_on(models.photodiode())
    first = v.selfenergies[0](0.1 + 1e-4j)
    kept = first.mat.copy()
    second = v.selfenergies[0](-0.7 + 1e-4j)
    assert second is not first and not np.shares_memory(second.mat, first.mat)
    np.testing.assert_array_equal(first.mat, kept)


# ----------------------------------------------------------------------------- rows and columns

@pytest.mark.parametrize("device", [models.photodiode(), models.uniform_chain(n_layers=1), three_lead_device()],
                         ids=["photodiode", "chain", "three leads"])
def test_rows_equal_the_dense_inverse(device):
    v, tp = vuzo_on(device, bias=[0.1 * i for i in range(len(device.leads))])
    dense = Dense(v, tp)
    e = 0.3 / H + 2e-5j
    v.sigmas = lead_sigmas(v, [e])
    rows, cols, sig = v.calculate_retarded_greenfunction0_rows_and_cols(e, 0, 0, 0)
    assert sig is v.sigmas[0]
    g = dense.green(e, [b.mat for b in sig])
    for l in range(len(device.leads)):
        np.testing.assert_allclose(v.recover_rows(rows, l), g[dense.outer[l], :], rtol=0, atol=1e-10 * abs(g).max())
    # The work matrix now holds the device matrix of this energy.
    a = e * H * dense.s - dense.h
    for o, b in zip(dense.outer, sig):
        a[np.ix_(o, o)] -= b.mat
    np.testing.assert_allclose(tp.hsd.G.recover(), np.where(dense.pattern, a, 0), atol=1e-12)


def test_lead_gamma():
    v = pl.Vuzo.__new__(pl.Vuzo)
    rng = np.random.default_rng(7)
    x = rng.standard_normal((3, 3)) + 1j * rng.standard_normal((3, 3))
    np.testing.assert_array_equal(v.lead_gamma(x + x.conj().T), np.zeros((3, 3)))
    a = rng.standard_normal((3, 3))
    a = a + a.T
    np.testing.assert_allclose(v.lead_gamma(-1j * a), 2 * a, rtol=1e-15)


def test_a_container_never_evaluated_gets_its_work_blocks():
    device = models.photodiode()
    c = models.device_containers(device)
    tp = Transport(models.tb_model(device), txt=None)
    ns = SimpleNamespace(**{k: x for k, x in models.calculator_attributes(tp).items() if k not in ("hsd", "selfenergies")})
    ns.text, ns.hsd, ns.pvt_kwargs = tp.text, c.hsd, LINEAR_Z
    assert not hasattr(c.hsd.G.mol_h, "mat")
    v = pl.Vuzo(ns)
    e = 0.1 / H + 1e-5j
    v.sigmas = lead_sigmas(v, [e])
    rows, cols, _ = v.calculate_retarded_greenfunction0_rows_and_cols(e, 0, 0, 0)
    g = Dense(v, tp).green(e, [b.mat for b in v.sigmas[0]])
    np.testing.assert_allclose(v.recover_rows(rows, 1), g[[3], :], atol=1e-12)


# ----------------------------------------------------------------------------- current terms

CIRC_X = ("circular", (0, -1, 1j), 0.0)  # c = (1, 0, 0), phase 0: (0, -1, i)/sqrt(2) before the scaling
# name: device, bias, chain length, position j, aba, pairs, (setting, reference polarisation vector)
TERMS = {
    "interior, linear z, aba": (models.photodiode, None, 3, 1, True, [[0, 1], [1, 0], [0, 0]],
                                (LINEAR_Z, [0, 0, 1])),
    "first, linear xz, emission": (models.photodiode, (0.2, -0.2), 3, 0, False, [[0, 1], [1, 0]],
                                   ({"light_normalized_vector": [0.6, 0, 0.8]}, [0.6, 0, 0.8])),
    "last, circular x, emission": (models.photodiode, (0.2, -0.2), 3, 2, False, [[0, 1], [1, 1]],
                                   ({"light_normalized_circular_vector": [1, 0, 0]},
                                    np.array([0, -1, 1j]) / np.sqrt(2))),
    "pair first, circular 2x": (models.photodiode, None, 2, 0, True, [[0, 1]],
                                ({"light_normalized_circular_vector": [2, 0, 0]},
                                 np.array([0, -1, 1j]) / np.sqrt(2))),
    "pair last, opposite helicity": (models.photodiode, (0.1, 0.0), 2, 1, False, [[1, 0]],
                                     ({"light_normalized_circular_vector": [1, 0, 0], "phase": np.pi},
                                      np.array([0, -1, -1j]) / np.sqrt(2))),
    "one energy": (models.photodiode, None, 1, 0, False, [[0, 1]], (LINEAR_Z, [0, 0, 1])),
    "light along z": (models.photodiode, None, 3, 1, False, [[0, 1]],
                      ({"light_normalized_circular_vector": [0, 0, 1]}, np.array([1, -1j, 0]) / np.sqrt(2))),
    "three leads, circular y": (three_lead_device, (0.3, -0.1, 0.0), 3, 1, False, [[0, 1], [2, 1], [1, 2], [2, 2]],
                                ({"light_normalized_circular_vector": [0, 1, 0], "phase": 0.7},
                                 (np.array([1, 0, 0]) + 1j * np.exp(0.7j) * np.array([0, 0, 1])) / np.sqrt(2))),
}


@pytest.mark.parametrize("name", list(TERMS))
def test_terms_against_dense_formulas(name):
    make, bias, length, j, aba, pairs, (light, vec) = TERMS[name]
    device = make()
    v, tp = vuzo_on(device, bias=list(bias) if bias else None, aba=aba, **light)
    v.lead_pairs = pairs
    photon(v, 0.35 / H)
    chain = [(-0.3 + 0.35 * p) / H + 3e-5j for p in range(length)]
    blocks = lead_sigmas(v, chain)
    load_window(v, chain, blocks)
    buffers = [blk.mat.copy() for lst in (tp.hsd.G.diag_h, tp.hsd.G.upc_h, tp.hsd.G.dwnc_h)
               for chain_ in lst for blk in chain_[-1:]]
    got = v.calculate_current_over_energy(j + 1, 0, 0, 0)
    ref = Dense(v, tp).terms(chain, j, [[b.mat for b in row] for row in blocks], v.group_weights0[0][j],
                             v.group_weights1[0][j], vec)
    assert got[0].dtype == float and got[1].dtype == got[2].dtype == complex
    scale = max(np.abs(np.concatenate(ref[:3])).max(), 1e-300)
    for a, b in zip(got, ref[:3]):
        np.testing.assert_allclose(a, b, rtol=0, atol=1e-10 * scale)
    if j == 0:
        assert np.all(got[1] == 0)
    if j == length - 1:
        assert np.all(got[2] == 0)
    for i, (l1, l2) in enumerate(pairs):
        if l1 == l2:
            assert got[0][i] == 0 and got[1][i] == 0 and got[2][i] == 0
    # hsd.G keeps the greater function; its buffer slots are untouched.
    np.testing.assert_allclose(tp.hsd.G.recover(), ref[3], atol=1e-12 * np.abs(ref[3]).max())
    after = [blk.mat for lst in (tp.hsd.G.diag_h, tp.hsd.G.upc_h, tp.hsd.G.dwnc_h) for chain_ in lst
             for blk in chain_[-1:]]
    for a, b in zip(buffers, after):
        np.testing.assert_array_equal(a, b)


def test_swapped_pairs_change_sign():
    v, tp = vuzo_on(models.photodiode(), bias=[0.2, -0.1], aba=False,
                    light_normalized_circular_vector=[0, 1, 0], phase=0.3)
    v.lead_pairs = [[0, 1], [1, 0]]
    photon(v, 0.4 / H)
    chain = [(-0.3 + 0.4 * p) / H + 1e-5j for p in range(3)]
    load_window(v, chain, lead_sigmas(v, chain))
    for term in v.calculate_current_over_energy(2, 0, 0, 0):
        np.testing.assert_allclose(term[1], -term[0], rtol=1e-12)


@pytest.mark.parametrize("device", [models.uniform_chain(n_central=3), models.photodiode()],
                         ids=["chain", "photodiode"])
@pytest.mark.parametrize("energy", [-0.25, 0.02, 0.3])
def test_dark_term_is_landauer_with_closed_form_self_energies(device, energy):
    bias = [0.15, -0.15]
    v, tp = vuzo_on(device, bias=bias)
    photon(v, 0.2 / H)
    chain = [energy / H + 1e-4j / H]
    load_window(v, chain, lead_sigmas(v, chain))
    dark = v.calculate_current_over_energy(1, 0, 0, 0)[0][0]
    z = chain[0] * H
    sig = [models.chain_self_energy(z - b) for b in bias]
    dense = Dense(v, tp)
    g = dense.green(chain[0], [np.array([[s]]) for s in sig])
    o0, o1 = dense.outer
    gam = [1j * (s - np.conj(s)) for s in sig]
    t01 = np.real(gam[0] * g[o0, o1][0] * gam[1] * np.conj(g[o0, o1][0]))
    t10 = np.real(gam[1] * g[o1, o0][0] * gam[0] * np.conj(g[o1, o0][0]))
    f = [0.0 if energy - b > 0 else 1.0 for b in bias]
    assert dark == pytest.approx(v.group_weights0[0][0] * 0.5 * (t01 + t10) * (f[0] - f[1]), rel=1e-10, abs=1e-14)


# ----------------------------------------------------------------------------- circular light

def chain_light_currents(v, energies, w):
    """Light-induced terms of pairs [E, E + w] summed over both positions, per lead pair."""
    total = 0
    for e in energies:
        chain = [e, e + w]
        load_window(v, chain, lead_sigmas(v, chain), weights=(1.0, 1.0), vary=0)
        for j in (1, 2):
            _, c1, c2 = v.calculate_current_over_energy(j, 0, 0, 0)
            total = total + c1 + c2
    return total


@pytest.fixture(scope="module")
def triangle_vuzo():
    v, tp = vuzo_on(models.triangle(third_lead=True), light_normalized_circular_vector=[0, 1, 0])
    models.light_on_central_region(tp.PM)
    v.lead_pairs = [[0, 2], [1, 2]]
    photon(v, 0.45 / H, n=1.0, mp=1.0)
    return v, tp


ENERGIES = [(x + 1e-13j) / H for x in (-0.35, -0.28, -0.2, -0.1)]


def test_circular_light_terms_conserve_charge(triangle_vuzo):
    v, tp = triangle_vuzo
    for phase in (0.0, np.pi, 0.4):
        v.phase = phase
        into_0, into_1 = chain_light_currents(v, ENERGIES, v.frequency)
        assert abs(into_0) > 1e-12
        assert abs(into_0 + into_1) <= 1e-10 * max(abs(into_0), abs(into_1))


def test_helicities_differ_and_linear_light_keeps_the_parts_orientation(triangle_vuzo):
    v, tp = triangle_vuzo
    v.phase = 0.0
    plus = chain_light_currents(v, ENERGIES, v.frequency)
    v.phase = np.pi
    minus = chain_light_currents(v, ENERGIES, v.frequency)
    assert np.all(np.abs(plus - minus) > 1e-3 * np.abs(plus))
    dense = Dense(v, tp)
    w = v.frequency
    for axis in ([1, 0, 0], [0, 0, 1]):
        v.light_normalized_vector = axis
        try:
            chain = [ENERGIES[0], ENERGIES[0] + w]
            blocks = lead_sigmas(v, chain)
            load_window(v, chain, blocks)
            for j in (0, 1):
                got = v.calculate_current_over_energy(j + 1, 0, 0, 0)
                ref = dense.terms(chain, j, [[b.mat for b in row] for row in blocks], v.group_weights0[0][j],
                                  v.group_weights1[0][j], axis, part_orientation=True)
                for a, b in zip(got[1:], ref[1:3]):
                    np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12 * np.abs(b).max())
        finally:
            v.light_normalized_vector = None


# ----------------------------------------------------------------------------- bad input

@pytest.fixture
def one_position():
    v, tp = vuzo_on(models.photodiode())
    photon(v, 0.3 / H)
    chain = [0.1 / H + 1e-5j]
    load_window(v, chain, lead_sigmas(v, chain))
    return v


@pytest.mark.parametrize("args, kwargs", [
    ((1, 0, 0), {}), ((1, 0, 0, 0, 0), {}), ((1, 0, 0), {"kk": 0}), ((1, 0, 0, 0), {"k": 0}),
    ((), {"j": 1, "gi": 0, "s": 0}), ((1, 0, 0, 0), {"x": 1}),
], ids=["missing", "surplus", "unknown", "repeated", "keywords missing one", "extra keyword"])
def test_argument_rules(one_position, args, kwargs):
    with pytest.raises(TypeError):
        one_position.calculate_current_over_energy(*args, **kwargs)


def test_keywords_and_bad_pairs(one_position):
    v = one_position
    a = v.calculate_current_over_energy(1, 0, 0, 0)
    b = v.calculate_current_over_energy(k=0, s=5, gi=0, j=1)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    v.lead_pairs = [[0, 1, 1]]
    with pytest.raises(ValueError):
        v.calculate_current_over_energy(1, 0, 0, 0)
    v.lead_pairs = [[0, 2]]
    with pytest.raises(IndexError):
        v.calculate_current_over_energy(1, 0, 0, 0)
    v.lead_pairs = []
    assert [len(x) for x in v.calculate_current_over_energy(1, 0, 0, 0)] == [0, 0, 0]


@pytest.mark.parametrize("x, a, expected", [(0, 1e-4, 1 / (np.pi * 1e-4)), (1e-4, 1e-4, 0.5 / (np.pi * 1e-4)),
                                            (0.3, 0.1, 0.1 / (np.pi * 0.1))])
def test_delta(x, a, expected):
    assert pl.delta(x, a) == pytest.approx(expected, rel=1e-14)
    assert pl.delta(0) == pytest.approx(3183.098861837907, rel=1e-15)


@pytest.mark.parametrize("energy, occupied", [(0, 1.0), (0j, 1.0), (-1e-300, 1.0), (1e-300, 0.0), (2 + 5j, 0.0),
                                              (-3 - 1j, 1.0), (np.float64(0.5), 0.0)])
def test_fermidistribution_is_a_step(energy, occupied):
    assert pl.fermidistribution(energy, 0.1) == occupied
    assert pl.fermidistribution(energy=energy, kt=1e9) == occupied
    with pytest.raises(TypeError):
        pl.fermidistribution(energy)
