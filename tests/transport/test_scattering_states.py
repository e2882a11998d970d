"""Central scattering states (Transport_Inspector.central_scattering_states).

References: closed-form chain transmissions, flux conservation of every incoming mode,
a dense numpy Caroli transmission whose lead self-energies come from SciPy's ordered QZ
form of each lead's pencil (independent of the package's self-energy), the eigenvalues
of Gamma_0^1/2 g Gamma_1 g^H Gamma_0^1/2, and kwant's scattering matrix.
"""
import re
import warnings
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.linalg as sla

import models
from models import analysis
from kovra.transport import inspector
from kovra.transport.inspector import Transport_Inspector


pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def solve(ins, tp, e):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # an exact match warns of nothing
        return ins.central_scattering_states(tp, e, 0, 0)


def pencil_self_energy(lead, z):
    """Sigma = M01 (M00 + M01 F)^-1 M10 (M = zS - H) with F = U2 U1^-1 on the modes that
    decay outward: the first Schur vectors of the pencil of (M10 + l M00 + l^2 M01) phi = 0,
    ordered by SciPy's QZ (any coupling, singular ones included)."""
    n = lead.size
    m00, m01 = z * lead.s00 - lead.h00, z * lead.s01 - lead.h01
    m10 = z * lead.s01.conj().T - lead.h01.conj().T
    a = np.block([[np.zeros((n, n)), np.eye(n)], [-m10, -m00]])
    b = np.block([[np.eye(n), np.zeros((n, n))], [np.zeros((n, n)), m01]])
    *_, z_vec = sla.ordqz(a.astype(complex), b.astype(complex), sort="iuc", output="complex")
    f = np.linalg.solve(z_vec[:n, :n].T, z_vec[n:, :n].T).T
    return m01 @ np.linalg.solve(m00 + m01 @ f, m10)


def dense_caroli(tp, device, e, eta=1e-10):
    """T_10 and the eigenvalues of Gamma_0^1/2 g Gamma_1 g^H Gamma_0^1/2 from a dense
    inverse of the calculator's (biased) H and S with the leads' self-energies at
    E - bias, extrapolated from E + i eta and E + 2i eta to the real axis."""
    ll = tp.hsd.S[0].ll_index
    outer = [np.asarray(ll[i][-1]) for i in range(len(device.leads))]
    h, s = tp.hsd.H[0][0].recover(), tp.hsd.S[0].recover()
    out = []
    for z in (e + 1j * eta, e + 2j * eta):
        sig = [pencil_self_energy(lead, z - b) for lead, b in zip(device.leads, tp.bias)]
        a = z * s - h
        for o, x in zip(outer, sig):
            a[np.ix_(o, o)] -= x
        g = np.linalg.inv(a)[np.ix_(outer[1], outer[0])]
        gam = [1j * (x - x.conj().T) for x in sig]
        w, u = np.linalg.eigh(gam[0])
        root = u @ np.diag(np.sqrt(np.clip(w, 0, None))) @ u.conj().T
        m = root @ g.conj().T @ gam[1] @ g @ root
        out.append((np.trace(gam[1] @ g @ gam[0] @ g.conj().T).real, np.linalg.eigvalsh(m)))
    (t1, w1), (t2, w2) = out
    return 2 * t1 - t2, 2 * w1 - w2


def peierls_chain(phi, eps=0.0, t=-1.0):
    """A uniform chain with hopping t e^{i phi} from each site to the next one on the right."""
    hop = t * np.exp(1j * phi)
    right = models.Lead(np.array([[eps]], complex), np.eye(1), np.array([[hop]]), np.zeros((1, 1)))
    left = models.Lead(np.array([[eps]], complex), np.eye(1), np.array([[np.conj(hop)]]), np.zeros((1, 1)))
    h_c = np.array([[eps, hop], [np.conj(hop), eps]])
    return models.build_device("Peierls chain", h_c, None, [left, right],
                               [np.array([[np.conj(hop)], [0]]), np.array([[0], [hop]])])


def around_molecule(name, lead, n_mol=3, seed=2, mirror=True, **kw):
    """A random molecule between two copies of `lead` (lead 0 its mirror image)."""
    rng = np.random.default_rng(seed)
    a = 0.4 * rng.standard_normal((n_mol, n_mol)) + 0.4j * rng.standard_normal((n_mol, n_mol)) * np.iscomplexobj(
        lead.h01)
    left = models.Lead(lead.h00, lead.s00, lead.h01.conj().T, lead.s01.conj().T) if mirror else lead
    couple = [0.6 * rng.standard_normal((n_mol, lead.size)) for _ in range(2)]
    return models.build_device(name, a + a.conj().T, None, [left, lead], couple, **kw)


def disordered_ladder(t_perp=-0.6, columns=3, seed=1):
    """`columns` rungs of a ladder (legs -1, rungs t_perp) with random on-site energies
    between two clean ladders: above 2 - |t_perp| only the antisymmetric channel is open."""
    lead = models.ladder_lead(t_perp=t_perp)
    h_c = np.kron(np.eye(columns), lead.h00) + np.kron(np.eye(columns, k=1) + np.eye(columns, k=-1), lead.h01)
    h_c += np.diag(np.random.default_rng(seed).uniform(-0.5, 0.5, 2 * columns))
    left, right = np.zeros((2 * columns, 2)), np.zeros((2 * columns, 2))
    left[:2], right[-2:] = lead.h01.T, lead.h01
    return models.build_device("disordered ladder", h_c, None, [lead, lead], [left, right])


def time_reversed_chains(phi=0.7):
    """Two chains with hoppings -e^{+-i phi} (each the other's time reversal) joined at two
    coupled sites: their bands -2 cos(2 pi k -+ phi) cross at k = 0 (E = -2 cos phi) and at
    k = +-1/2 (E = 2 cos phi) with opposite velocities."""
    hop = np.diag([-np.exp(1j * phi), -np.exp(-1j * phi)])
    right = models.Lead(np.zeros((2, 2), complex), np.eye(2), hop, np.zeros((2, 2)))
    left = models.Lead(np.zeros((2, 2), complex), np.eye(2), hop.conj().T, np.zeros((2, 2)))
    return models.build_device("time-reversed chains", np.array([[0.2, 0.3], [0.3, -0.1]], complex), None,
                               [left, right], [hop.conj().T, hop])


def peierls_ribbon_lead(width=3, flux=0.3, t=-1.0, t_perp=-0.5):
    """A ribbon in a magnetic field: the hopping along row y carries the phase flux * y."""
    lead = models.ribbon_lead(width, t=t, t_perp=t_perp)
    return models.Lead(lead.h00.astype(complex), lead.s00, t * np.diag(np.exp(1j * flux * np.arange(width))),
                       lead.s01)


def plane_junction():
    """A molecule between two leads whose principal layers hold two planes, only the facing
    planes coupled: singular couplings (modes of lambda = 0 and infinity)."""
    return around_molecule("plane leads", models.plane_lead(planes=2, width=3, orbitals=1, seed=4), n_mol=2,
                           seed=3)


PHI = 0.7
CROSS = 2 * np.cos(PHI)

# (name, device maker, energies, biases)
DEVICES = [
    ("uniform chain", models.uniform_chain, [-1.5, 0.3, 1.9], None),
    ("impurity chain", lambda: models.impurity_chain(n_layers=2), [-1.2, 0.0, 0.7], None),
    ("two decoupled chains", lambda: models.multichannel_device((0.0, 0.2), (-1.0, -0.8)), [-1.0, 0.3, 1.1, 1.9],
     None),
    ("overlap chain", models.nonorthogonal_chain, [-0.5, 0.2, 1.3], None),
    ("three chains", models.three_chain_device, [-1.0, 0.05, 0.8], None),
    ("three leads", models.three_lead_device, [-1.6, -1.3, -0.9, -0.5], None),
    ("ladder with a closed channel", disordered_ladder, [2.3, 1.8, -2.3, 0.4, -1.0], None),
    ("ribbon junction over its band", models.ribbon_junction, np.linspace(-2.7, 2.7, 28), None),
    ("non-orthogonal multi-orbital leads", lambda: models.molecule_device(n_mol=3, n_lead=4, n_layers=2, seed=7),
     [-2.1, -1.5, -1.1, -0.3, 2.3], None),
    ("leads with Peierls phases", lambda: around_molecule("Peierls ribbons", peierls_ribbon_lead()),
     [-2.2, -1.1, 0.2, 1.4, 2.4], None),
    ("time-reversed chains at their crossings", time_reversed_chains,
     [CROSS, CROSS - 1e-9, -CROSS, -CROSS - 1e-9, 0.3], None),
    ("singular couplings", plane_junction, [-2.1, -1.3, -0.3, 0.1, 0.7], None),
    # (leads of one chain per transverse mode: their modes in closed form)
    ("disordered square strip", lambda: models.periodic_device("square strip 5", models.strip_lead(5), 2,
                                                                disorder=1.0, seed=5, clean_ends=1),
     [-2.9, -1.37, 0.21, 1.9], None),
    ("biased ladder", disordered_ladder, [2.3, 0.9, -1.7], [0.3, -0.2]),
    ("biased molecule", lambda: models.molecule_device(n_mol=3, n_lead=4, n_layers=1, seed=7), [-1.9, -1.3, -0.1, 2.5],
     [-0.25, 0.15]),
]


@pytest.mark.parametrize("name, make, energies, bias", DEVICES, ids=[c[0] for c in DEVICES])
def test_flux_of_every_incoming_mode_and_caroli(name, make, energies, bias):
    device = make()
    tp, ins = analysis(device)
    if bias is not None:
        tp.set_bias(bias)
    nlead = len(device.leads)
    modes = 0
    for e in energies:
        t, vc, k, vl = solve(ins, tp, e)
        assert ins.scattering_residual.dtype == np.float64 and ins.scattering_residual.max(initial=0) < 1e-12
        for i in range(nlead):
            flux = sum(np.sum(np.abs(t[j][i]) ** 2, axis=0) for j in range(nlead))
            np.testing.assert_allclose(flux, 1, atol=1e-9, err_msg=f"lead {i} at E = {e}")
            modes += len(flux)
        caroli, eig = dense_caroli(tp, device, e)
        assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(caroli, abs=1e-9), f"E = {e}"
        # the transmission eigenvalues: those of t10^H t10, and the non-zero ones of the
        # Green's-function route
        ours = np.sort(np.linalg.eigvalsh(t[1][0].conj().T @ t[1][0]))
        np.testing.assert_allclose(ours, np.sort(eig)[len(eig) - len(ours):], atol=1e-8)
        assert np.all(np.sort(eig)[:len(eig) - len(ours)] < 1e-8)
    assert modes > 0


@pytest.mark.parametrize("e", [-1.3, 0.4, 1.7])
def test_closed_forms(e):
    for make, expected in ((models.uniform_chain, 1.0), (models.impurity_chain, models.impurity_transmission(e)),
                           (models.nonorthogonal_chain, 1.0)):
        tp, ins = analysis(make())
        t, vc, k, vl = solve(ins, tp, e)
        assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(expected, abs=1e-7)
        del tp, ins  # one calculator's analysis object at a time in the directory
    tp, ins = analysis(models.uniform_chain())
    t, vc, k, vl = solve(ins, tp, e)
    assert np.abs(t[0][0]).max() < 1e-7 and np.abs(t[1][1]).max() < 1e-7  # no reflection
    assert t.shape == (2, 2, 1, 1) and vc.shape == (2, 2, 1) and k.shape == (2, 1) and vl.shape == (2, 1, 1)
    assert t.dtype == vc.dtype == k.dtype == vl.dtype == complex and np.all(k.imag == 0) and np.all(k.real > 0)


def test_strided_index_arrays():
    tp, ins = analysis(models.impurity_chain(n_layers=2))
    expected = solve(ins, tp, 0.7)[0]
    tp.inner_mol_index = np.repeat(tp.inner_mol_index, 2)[::2]  # a view with a stride of two entries
    np.testing.assert_array_equal(solve(ins, tp, 0.7)[0], expected)


def test_decoupled_chains_have_two_unit_channels():
    tp, ins = analysis(models.multichannel_device((0.0, 0.0), (-1.0, -1.0)))  # degenerate as well
    t, vc, k, vl = solve(ins, tp, 0.4)
    np.testing.assert_allclose(np.linalg.svd(t[1][0], compute_uv=False), [1, 1], atol=1e-7)


# ----------------------------------------------------------------------------- bias

@pytest.mark.parametrize("e, expected", [(2.3, 1.0), (0.2, 1.0), (-1.8, 0.0), (2.6, 0.0)])
def test_rigid_shift_of_a_uniform_chain(e, expected):
    # Both leads (and the device between them) raised by 0.5 eV: the band is [-1.5, 2.5].
    tp, ins = analysis(models.uniform_chain())
    tp.set_bias([0.5, 0.5])
    t, vc, k, vl = solve(ins, tp, e)
    assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(expected, abs=1e-7)


def test_unitarity_under_unequal_biases():
    tp, ins = analysis(models.impurity_chain())
    tp.set_bias([0.3, -0.2])
    for e in (-1.0, 0.1, 1.5):
        t, vc, k, vl = solve(ins, tp, e)
        for i in range(2):
            np.testing.assert_allclose(np.sum(np.abs(t[0][i]) ** 2) + np.sum(np.abs(t[1][i]) ** 2), 1, atol=1e-6)
        assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(ins.calculate_transmission(tp, 0, 0, e + 1e-9j)[0],
                                                             abs=1e-6)


# ----------------------------------------------------------------------------- velocities

def test_mode_crossing_the_zone_boundary():
    # A mode 5e-10 above k = -1/2, its k falling with E: 1e-8 eV higher it has crossed to
    # +1/2 (a velocity from the sorted lists at E and E + 1e-8 would pair it wrongly).
    phi, delta = 0.7, 5e-10
    e = 2 * -1.0 * np.cos(2 * np.pi * (-0.5 + delta) + phi)
    device = peierls_chain(phi)
    tp, ins = analysis(device)
    k_at_e, _ = ins.lead_scattering_states(tp, e, 1, 0, 0)
    k_after, _ = ins.lead_scattering_states(tp, e + 1e-8, 1, 0, 0)
    assert k_at_e.real.min() < -0.5 + 1e-9 and k_after.real.max() > 0.5 - 1e-9  # it does cross
    t, vc, k, vl = solve(ins, tp, e)
    assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(1.0, abs=1e-12)
    assert np.sum(np.abs(t[0][1]) ** 2) == pytest.approx(1.0, abs=1e-12)
    # the outgoing mode of lead 1 moves to the right: E(k) = 2t cos(2 pi k + phi) rises with k there
    assert -2 * np.sin(2 * np.pi * k[1][0].real + phi) * -1.0 > 0


# ----------------------------------------------------------------------------- layout

def test_leads_of_different_sizes_keep_the_indexing():
    # (orbitals, outgoing, incoming modes) = (4, 2, 2) for lead 0 and (3, 1, 1) for lead 1
    # around nc = 5 central orbitals: 2 + 1 right-hand sides, 5 + 2 + 1 unknowns. The
    # closed orbitals have no coupling along the lead and none to the molecule.
    lead0 = models.Lead(np.diag([0.0, 0.1, 5.0, 6.0]), np.eye(4), np.diag([-1.0, -0.9, 0.0, 0.0]), np.zeros((4, 4)))
    lead1 = models.Lead(np.diag([0.0, 5.0, 6.0]), np.eye(3), np.diag([-1.0, 0.0, 0.0]), np.zeros((3, 3)))
    rng = np.random.default_rng(3)
    a = 0.3 * rng.standard_normal((5, 5))
    couple = [0.5 * rng.standard_normal((5, 4)), 0.5 * rng.standard_normal((5, 3))]
    couple[0][:, 2:] = 0
    couple[1][:, 1:] = 0
    device = models.build_device("unequal leads", a + a.T, None, [lead0, lead1], couple)
    tp, ins = analysis(device)
    assert len(tp.inner_mol_index) == 5
    t, vc, k, vl = solve(ins, tp, 0.3)
    assert t.dtype == object and t.shape == (2, 2)
    assert [[t[j][i].shape for i in range(2)] for j in range(2)] == [[(2, 2), (2, 1)], [(1, 2), (1, 1)]]
    assert [x.shape for x in vc] == [(5, 2), (5, 1)] and [x.shape for x in vl] == [(4, 2), (3, 1)]
    assert [x.shape for x in k] == [(2,), (1,)] and ins.scattering_residual.shape == (3,)
    for i in range(2):
        flux = np.sum(np.abs(t[0][i]) ** 2, axis=0) + np.sum(np.abs(t[1][i]) ** 2, axis=0)
        np.testing.assert_allclose(flux, 1, atol=1e-6)
    assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(ins.calculate_transmission(tp, 0, 0, 0.3 + 1e-9j)[0],
                                                         abs=1e-6)


def test_lead_in_a_gap_gives_empty_blocks():
    lead1 = models.chain_lead(3.0, -0.5)  # band [2, 4]
    device = models.build_device("gap", np.array([[0.0]]), None, [models.chain_lead(), lead1],
                                 [np.array([[-0.7]]), np.array([[-0.7]])])
    tp, ins = analysis(device)
    t, vc, k, vl = solve(ins, tp, 0.5)  # lead 1's decaying mode is matched: total reflection
    assert t[1][0].shape == (0, 1) and t[0][1].shape == (1, 0) and t[1][1].shape == (0, 0)
    assert t[0][0].shape == (1, 1) and vc[0].shape == (1, 1) and abs(t[0][0][0, 0]) == pytest.approx(1, abs=1e-12)
    assert vc[1].shape == (1, 0) and vl[1].shape == (1, 0) and k[1].shape == (0,)
    t, vc, k, vl = solve(ins, tp, 5.0)  # no lead open at all
    assert t.shape == (2, 2, 0, 0) and vc.shape == (2, 1, 0) and ins.scattering_residual.shape == (0,)


def test_unequal_incoming_and_outgoing_counts_are_refused():
    # A complex lead whose band crosses -0.5 eV with speeds 1.42 (down) and 2.36 (up):
    # at Im E = 1.2e-7 eV only the faster mode keeps |Im k| = Im E / 2 pi |v| < 1e-8 (in
    # lead 0, the mirror image, the faster one moves inward).
    lead = models.random_lead(3, seed=9, overlap=False, complex_=True)
    tp, ins = analysis(models.wire_device(lead))
    with pytest.raises(ValueError, match=r"lead 0 at E = \(-0.5\+1.2e-07j\): 1 incoming and 0 outgoing"):
        ins.central_scattering_states(tp, -0.5 + 1.2e-7j, 0, 0)


def test_no_scattering_state_is_reported():
    # An impurity of gain 2i sin(theta) in a chain at E = -2 cos(theta) (a spectral
    # singularity: an outgoing wave without incoming one) makes the matching matrix
    # singular with the incoming modes outside its range: the least-squares solution
    # misses and says so. A Hermitian device never does (the table above).
    e = 0.6
    device = models.impurity_chain(delta=2j * np.sin(np.arccos(-e / 2)))
    c = models.device_containers(device)
    tp = SimpleNamespace(hsd=c.hsd, lead_hsd=c.lead_hsd, lead_couple_hsd=c.lead_couple_hsd, bias=[0.0, 0.0],
                         lead_num=2, inner_mol_index=device.central_index, lead_layer_index=device.ll_index)
    ins = Transport_Inspector.__new__(Transport_Inspector)
    with pytest.warns(RuntimeWarning, match=r"at E = 0.6: largest relative residual 0.7"):
        ins.central_scattering_states(tp, e, 0, 0)
    assert ins.scattering_residual.min() > 0.1


def test_isolated_level_at_the_energy_gets_the_minimum_norm_solution():
    # A central orbital coupled to nothing, its level at the energy: a zero column of the
    # matching matrix. The minimum-norm solution leaves it empty.
    h_c = np.array([[0.0, -1.0, 0.0], [-1.0, 0.0, 0.0], [0.0, 0.0, 0.3]])
    left, right = np.array([[-1.0], [0.0], [0.0]]), np.array([[0.0], [-1.0], [0.0]])
    lead = models.chain_lead()
    tp, ins = analysis(models.build_device("isolated level", h_c, None, [lead, lead], [left, right]))
    t, vc, k, vl = solve(ins, tp, 0.3)
    assert np.all(np.isfinite(vc)) and np.abs(vc[:, 2]).max() < 1e-12
    assert np.sum(np.abs(t[1][0]) ** 2) == pytest.approx(1.0, abs=1e-7)


def test_residual_is_replaced_by_every_call():
    tp, ins = analysis(models.multichannel_device((0.0, 0.5), (-1.0, -0.7)))
    solve(ins, tp, 0.1)
    assert ins.scattering_residual.shape == (4,)
    solve(ins, tp, 1.95)  # only the first chain open
    assert ins.scattering_residual.shape == (2,)


# ----------------------------------------------------------------------------- bad input

class WithBias:
    """The calculator as the analysis object reads it, but for its bias: one that the
    calculator itself holds in another type, or refuses (the analysis object's own
    checks of what it reads)."""

    def __init__(self, tp, bias):
        self.__dict__.update(_tp=tp, bias=bias)

    def __getattr__(self, name):
        return getattr(self._tp, name)


@pytest.mark.parametrize("energy_type, bias_type", [
    (np.float32, None), (np.complex64, None), (np.float32, np.float32), (float, np.float32), (np.complex64, np.float32),
])
@pytest.mark.parametrize("bias", [(0.0, 0.0), (0.3, -0.2)], ids=["unbiased", "biased"])
def test_single_precision_energies_and_biases_give_the_double_result(energy_type, bias_type, bias):
    # The same numbers held in float32 or complex64: E - bias and everything after it is
    # formed in double precision, so the result is the one of their double values.
    tp, ins = analysis(models.impurity_chain())
    e32, b32 = np.float32(0.3), np.array(bias, np.float32)
    tp.set_bias([float(b) for b in b32])
    expected = solve(ins, tp, float(e32))
    expected_modes = ins.lead_scattering_states(tp, float(e32), 1, 0, 0)
    expected_t_all = ins.cal_sstates(tp, [float(e32)], 0, 0)[1]
    if bias_type is not None:
        tp = WithBias(tp, b32.astype(bias_type))
    e = energy_type(e32)
    for got, want in zip(solve(ins, tp, e), expected):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(ins.lead_scattering_states(tp, e, 1, 0, 0), expected_modes):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(ins.cal_sstates(tp, np.array([e]), 0, 0)[1], expected_t_all)


ENTRY_POINTS = {
    "lead_scattering_states": lambda ins, tp, e: ins.lead_scattering_states(tp, e, 1, 0, 0),
    "central_scattering_states": lambda ins, tp, e: ins.central_scattering_states(tp, e, 0, 0),
    "cal_sstates": lambda ins, tp, e: ins.cal_sstates(tp, [e], 0, 0),
    "calculate_eigen_transport_channel": lambda ins, tp, e: ins.calculate_eigen_transport_channel(tp, 0, 0, e),
    "calculate_project_transmission": lambda ins, tp, e: ins.calculate_project_transmission(tp, 0, 0, e),
}


def empty_lead_1(tp):
    tp.lead_hsd[1], tp.lead_couple_hsd[1] = models.lead_slots(models.Lead(*[np.zeros((0, 0))] * 4))


GRID = np.linspace(-3, 3, 61)  # holds the band edges +-2 of the chain

# (a method of one energy names it "energy", cal_sstates the entry of its list, "energies[0] =")
BAD_INPUT = [
    ("NaN energy", np.nan, None, r"(energy|energies\[0\] =) nan is not finite"),
    ("infinite energy", -np.inf, None, r"(energy|energies\[0\] =) -inf is not finite"),
    ("NaN bias", 0.3, lambda tp: WithBias(tp, [0.0, np.nan]), r"tp\.bias\[1\] nan is not finite"),
    ("energy below the axis", 0.3 - 1e-3j, None,
     r"(energy|energies\[0\] =) \(0\.3-0\.001j\) lies below the real axis"),
    ("lead of no orbitals", 0.3, empty_lead_1, r"lead 1, its principal layer has no orbitals"),
]


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("case, energy, change, message", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_energies_biases_and_leads_raise_the_same_error_everywhere(case, energy, change, message, entry, capfd):
    tp, ins = analysis(models.uniform_chain())
    ins.isolate_eigen_vectors = ins.isolate_s_mm = np.eye(2)  # the molecule of the projection
    ins.project_basis_in_molecule = ins.project_basis_in_device = np.arange(2)
    if change is not None:
        tp = change(tp) or tp
    capfd.readouterr()
    with pytest.raises(ValueError, match=message):
        ENTRY_POINTS[entry](ins, tp, energy)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_a_complex_bias_names_the_lead(entry):
    tp, ins = analysis(models.uniform_chain())
    ins.isolate_eigen_vectors = ins.isolate_s_mm = np.eye(2)
    ins.project_basis_in_molecule = ins.project_basis_in_device = np.arange(2)
    tp = WithBias(tp, [0.0, np.complex128(0.1)])  # the calculator refuses it
    with pytest.raises(TypeError, match=r": tp\.bias\[1\], lead 1's bias, must be a real number \(eV\)"):
        ENTRY_POINTS[entry](ins, tp, 0.3)


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("energy, k", [(GRID[50], "0.5"), (GRID[10], "0")], ids=["upper", "lower"])
def test_band_edges_close_their_modes_with_a_warning(energy, k, entry):
    # The chain's edges +-2 (as a grid meets them): the mode of zero velocity is closed,
    # as on the side outside the band; a warning names the edge, nothing raises.
    tp, ins = analysis(models.uniform_chain())
    ins.isolate_eigen_vectors = ins.isolate_s_mm = np.eye(2)
    ins.project_basis_in_molecule = ins.project_basis_in_device = np.arange(2)
    with pytest.warns(RuntimeWarning, match=rf"lead \d at E = {re.escape(str(energy))}: the energy lies on a band edge of the lead "
                                            rf"\(its mode at k = {k} without group velocity, counted as closed"):
        ENTRY_POINTS[entry](ins, tp, energy)
    assert ins.lead_scattering_states(tp, energy, 0, 0, 0)[0].shape == (0,)
    assert ins.central_scattering_states(tp, energy, 0, 0)[0].size == 0


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_an_energy_off_the_axis_says_it_is_not_real(entry):
    # A plot-path energy, 1e-4 eV above the axis: no mode of the chain propagates there, so
    # the scattering states would be empty (T = 0 where the Caroli T is 1); cal_sstates
    # takes the real part. Each says the energy is not real, naming the lead where it has one.
    tp, ins = analysis(models.uniform_chain())
    ins.isolate_eigen_vectors = ins.isolate_s_mm = np.eye(2)
    ins.project_basis_in_molecule = ins.project_basis_in_device = np.arange(2)
    if entry == "cal_sstates":
        said = r"cal_sstates: energies\[0\] = \(0\.3\+0\.0001j\) is not real: the scattering states are taken at " \
               r"the real part of every energy \(here 0\.3\)"
    else:
        said = r"lead \d at E = \(0\.3\+0\.0001j\): energy is not real: the lead has 2 propagating modes at its " \
               r"real part and 0 at the energy"
    with pytest.warns(RuntimeWarning, match=said):
        ENTRY_POINTS[entry](ins, tp, 0.3 + 1e-4j)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # Rounding's imaginary parts close no mode, and real energies say nothing
        assert solve(ins, tp, 0.3 + 1e-12j)[0][1][0].size == 1
        ins.cal_sstates(tp, [0.3, 0.5 + 0j], 0, 0)


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"tp.{name} read")


@pytest.mark.parametrize("args", [(0.1, 0), (0.1, 0, 0, 0)])
def test_wrong_argument_count_reads_nothing(args):
    ins = Transport_Inspector.__new__(Transport_Inspector)
    with pytest.raises(TypeError):
        ins.central_scattering_states(Untouchable(), *args)


@pytest.mark.parametrize("s, q", [(2, 0), (0, 3)])
def test_spin_or_k_point_out_of_range(s, q):
    tp, ins = analysis(models.uniform_chain())
    with pytest.raises(IndexError):
        ins.central_scattering_states(tp, 0.1, s, q)


# ----------------------------------------------------------------------------- peer

def kwant_system(device):
    """The two-lead orthogonal `device` in kwant: the central region as one site, each
    lead's device layer as the first cell of its lead."""
    kwant = pytest.importorskip("kwant")
    mol = kwant.lattice.chain(norbs=len(device.central_index), name="m")
    syst = kwant.Builder()
    syst[mol(0)] = device.h_central
    for i, step in enumerate((-1, 1)):
        lead = device.leads[i]
        lat = kwant.lattice.chain(norbs=lead.size, name=f"lead{i}")
        syst[lat(step)] = lead.h00
        syst[mol(0), lat(step)] = device.h_couple[i]
        ld = kwant.Builder(kwant.TranslationalSymmetry((step,)))
        ld[lat(step)] = lead.h00
        ld[lat(2 * step), lat(step)] = lead.h01.conj().T
        syst.attach_lead(ld)
    return syst.finalized()


def velocity(lead, e, k, u):
    """u^H (dH/dtheta - E dS/dtheta) u / u^H S(k) u of a mode vector."""
    p = np.exp(2j * np.pi * k)
    dh = 1j * (p * lead.h01 - np.conj(p) * lead.h01.conj().T)
    ds = 1j * (p * lead.s01 - np.conj(p) * lead.s01.conj().T)
    sk = lead.s00 + p * lead.s01 + np.conj(p) * lead.s01.conj().T
    return (u.conj() @ (dh - e * ds) @ u).real / (u.conj() @ sk @ u).real


def match(ours, theirs):
    """Positions in `theirs` of each (k, v) of `ours` (k compared modulo 1)."""
    ours, theirs = np.asarray(ours), np.asarray(theirs)
    assert ours.shape == theirs.shape
    dk = ours[:, None, 0] - theirs[None, :, 0]
    cost = np.abs(dk - np.round(dk)) + np.abs(ours[:, None, 1] - theirs[None, :, 1])
    perm = np.argmin(cost, axis=1)
    assert sorted(perm) == list(range(len(ours))) and cost[np.arange(len(ours)), perm].max() < 1e-8
    return perm


PEERS = [
    ("ladder with a closed channel", disordered_ladder, [2.3, 1.8, 0.4]),
    ("ribbon junction with closed subbands", models.ribbon_junction, [1.6, 2.4, -0.3]),
    # (1e-6 from a crossing, not closer: see below)
    ("time-reversed chains at their crossings", time_reversed_chains, [CROSS, -CROSS - 1e-6]),
    ("leads with Peierls phases", lambda: around_molecule("Peierls ribbons", peierls_ribbon_lead()), [1.4, -1.1]),
]


@pytest.mark.parametrize("name, make, energies", PEERS, ids=[p[0] for p in PEERS])
def test_modes_velocities_and_amplitudes_as_kwant(name, make, energies):
    kwant = pytest.importorskip("kwant")
    device = make()
    fsyst = kwant_system(device)
    tp, ins = analysis(device)
    closed = 0
    for e in energies:
        smat = kwant.smatrix(fsyst, e)
        t, vc, k_out, v_out, k_in, v_in = inspector._scattering_states(ins, tp, e, 0, 0)
        perms = []
        for i, lead in enumerate(device.leads):
            info = smat.lead_info[i]
            n = len(k_out[i])
            closed += lead.size - n
            theirs = np.c_[np.asarray(info.momenta) / (2 * np.pi), info.velocities]
            ours_in = [(k.real, velocity(lead, e, k.real, u)) for k, u in zip(k_in[i], v_in[i].T)]
            ours_out = [(k.real, velocity(lead, e, k.real, u)) for k, u in zip(k_out[i], v_out[i].T)]
            # wave numbers and velocities: kwant lists the incoming modes first
            perms.append((match(ours_in, theirs[:n]), match(ours_out, theirs[n:])))
        for i in range(2):
            for j in range(2):
                theirs = np.abs(smat.submatrix(j, i)) ** 2
                np.testing.assert_allclose(np.abs(t[j][i]) ** 2, theirs[np.ix_(perms[j][1], perms[i][0])], atol=1e-8,
                                           err_msg=f"t[{j}][{i}] at E = {e}")
    if name != "time-reversed chains at their crossings":
        assert closed > 0


@pytest.mark.parametrize("d", [0.0, -1e-9, 1e-12, 1e-9])
def test_time_reversed_chains_mode_by_mode_next_to_their_crossings(d):
    # At a crossing the right-mover of one chain and the left-mover of the other share
    # their Bloch factor; next to it the two factors lie |d| apart. kwant's modes mix them
    # by some 2e-17 / |d| (its |t_ab|^2 2.2e-8 off at 1e-9 eV, 2.2e-11 at 1e-6). Each mode
    # lies on one chain: |t_ab|^2 = Gamma_a |G_ab|^2 Gamma_b from the chains' closed form.
    device = time_reversed_chains()
    tp, ins = analysis(device)
    for e in (CROSS + d, -CROSS + d):
        g = (e - 1j * np.sqrt(4 - e * e)) / 2  # the surface Green's function of a chain with |t| = 1
        green = models.dense_green(device, e, [np.diag([g, g])] * 2)
        outer = [device.layer_index(i, device.n_layers) for i in range(2)]
        t, vc, k_out, v_out, k_in, v_in = inspector._scattering_states(ins, tp, e, 0, 0)
        chain_in = np.argmax(np.abs(v_in[0]), axis=0)
        chain_out = np.argmax(np.abs(v_out[1]), axis=0)
        expected = 4 * g.imag**2 * np.abs(green[np.ix_(outer[1][chain_out], outer[0][chain_in])]) ** 2
        np.testing.assert_allclose(np.abs(t[1][0]) ** 2, expected, rtol=0, atol=1e-12, err_msg=f"E = {e}")


# ----------------------------------------------------------------------------- end states

# Metallic armchair ribbons (5 and 11 dimer lines) cut at each of the four places of their
# cell, perfect and with a vacancy in the central layer (a site whose removal leaves no
# bound state of the device at E = 0): for most cuts the semi-infinite lead has an end
# state at E = 0, where its self-energy has a pole although the device's Green's function
# has none: a perfect ribbon transmits 1 there, and a walk through E = 0 passes it.
ARMCHAIR = [(lines, cut, vacancy) for lines, site in ((5, 2), (11, 3)) for cut in range(4) for vacancy in (None, site)]


@pytest.mark.parametrize("lines, cut, vacancy", ARMCHAIR)
def test_lead_end_states_give_the_limit(lines, cut, vacancy):
    device = models.ribbon_device(models.armchair_lead(lines, cut), vacancy)
    tp, ins = analysis(device)
    t = solve(ins, tp, 0.0)[0]
    expected = np.sum(np.abs(t[1][0]) ** 2)
    assert ins.calculate_transmission(tp, 0, 0, 0.0)[0] == pytest.approx(expected, abs=1e-8)
    assert ins.get_left_channels(tp, 0.0, 0, 0)[0].sum() == pytest.approx(expected, abs=1e-8)
    if vacancy is None:
        assert expected == pytest.approx(1.0, abs=1e-10)
    # the density of states continuous through the pole (its slope is of order 1)
    dos = [ins.calculate_dos(tp, 0, 0, e).sum() for e in (-1e-7, 0.0, 1e-7)]
    assert dos[1] == pytest.approx(0.5 * (dos[0] + dos[2]), rel=1e-8)


def test_lead_end_states_occur_and_a_walk_passes_them():
    # The table above meets the pole: the self-energy says so for three cuts of 5 lines.
    poles = [cut for cut in range(4) if analysis(models.ribbon_device(models.armchair_lead(5, cut)))[0]
             .selfenergies[1](0.0).pole is not None]
    assert poles == [0, 1, 2]
    # (Not through +-1 = |t|: a flat band, whose compact states are bound states of the
    # device too.)
    tp, ins = analysis(models.ribbon_device(models.armchair_lead(5, 0)))
    tc, dos = ins.collect_transmission_and_dos(tp, np.linspace(-1, 1, 201)[1:-1])
    np.testing.assert_allclose(tc[0, 0, 0], np.round(tc[0, 0, 0]), rtol=0, atol=1e-8)  # a perfect wire
    assert tc[0, 0, 0, 99] == pytest.approx(1.0, abs=1e-12)  # E = 0
    assert np.all(np.isfinite(dos)) and dos.min() > -1e-12


@pytest.mark.parametrize("lines, cut, vacancy", ARMCHAIR)
def test_lead_end_states_as_kwant(lines, cut, vacancy):
    kwant = pytest.importorskip("kwant")
    device = models.ribbon_device(models.armchair_lead(lines, cut), vacancy)
    tp, ins = analysis(device)
    theirs = kwant.smatrix(kwant_system(device), 0.0).transmission(1, 0)
    assert ins.calculate_transmission(tp, 0, 0, 0.0)[0] == pytest.approx(theirs, abs=1e-8)
