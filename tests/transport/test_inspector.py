"""kovra.transport.inspector: the analysis object on the model calculator.

References are independent of the analysis route: closed forms of chains, band
counting of a perfect wire, a dense numpy inverse of the assembled device, sum rules,
ASE's transport calculator on the same matrices.
"""
import os
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest

import models
from models import analysis, calculator_sigmas, dense_green, transport
from kovra.transport import inspector
from kovra.transport.inspector import Transport_Inspector, Transport_Plotter
from kovra.transport.tbmodel import TBModel

ETA = 1e-9  # imaginary part of the energies where a closed form is the reference


pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def bloch_channels(lead, e, nk=4096):
    """Open channels of a lead at energy e: half the number of crossings E_n(k) = e
    over the Brillouin zone (sorted bands are continuous in k)."""
    k = 2 * np.pi * np.arange(nk) / nk
    ph = np.exp(1j * k)[:, None, None]
    hk = lead.h00 + lead.h01 * ph + lead.h01.conj().T * ph.conj()
    sk = lead.s00 + lead.s01 * ph + lead.s01.conj().T * ph.conj()
    L = np.linalg.cholesky(sk)
    li = np.linalg.inv(L)
    bands = np.linalg.eigvalsh(li @ hk @ np.swapaxes(li.conj(), -1, -2))
    sign = np.sign(bands - e)
    return int(np.sum(sign != np.roll(sign, 1, axis=0))) // 2


# ----------------------------------------------------------------------------- module and class

def test_module_load_fails_without_an_imported_name():
    code = ("import kovra.transport.tools as t; del t.write\n"
            "try:\n    import kovra.transport.inspector\nexcept ImportError as e:\n    print('ImportError:', e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert "ImportError: cannot import name 'write' from 'kovra.transport.tools'" in out.stdout, out.stderr


def test_tools_names_imported_but_not_provided():
    for name in ("sum_by_unit", "write"):
        with pytest.raises(NotImplementedError, match=name):
            getattr(inspector, name)()


def test_plain_classes_and_binding_order():
    for cls in (Transport_Inspector, Transport_Plotter):
        assert cls.__bases__ == (object,) and cls.__module__ == "kovra.transport.inspector"
    order = [n for n in vars(Transport_Inspector) if not n.startswith("__") or n == "__init__"]
    built = ["__init__", "initialize", "set_default_analysis_parameters",
             "initialize_selfenergy_and_green_function", "reset_selfenergy", "reset_green_function",
             "calculate_green_function_of_k_point", "calculate_keldysh_green_function_of_k_point",
             "calculate_sigma", "get_gamma", "calculate_transmission", "calculate_dos", "calculate_dos1",
             "calculate_charge_distribution", "calculate_current"]
    assert [n for n in order if n in built] == built


def test_pickle_and_copy_round_trip():
    import copy

    tp, ins = analysis(models.impurity_chain(), lead_fermi=[0.1, 0.1])
    z = 0.3 + 1e-4j
    expected = ins.calculate_transmission(tp, 0, 0, z)
    for other in (pickle.loads(pickle.dumps(ins, 2)), copy.deepcopy(ins)):
        assert type(other) is Transport_Inspector and other.__dict__.keys() == ins.__dict__.keys()
        np.testing.assert_array_equal(other.energies, ins.energies)
        other.selfenergies = tp.selfenergies
        np.testing.assert_array_equal(other.calculate_transmission(tp, 0, 0, z), expected)


# ----------------------------------------------------------------------------- set-up

def test_defaults_and_the_whole_plot_grid():
    tp, ins = analysis(models.impurity_chain())
    path = tp.contour.get_plot_path()
    for name in ("energies", "my_energies", "weights", "my_weights", "nids", "my_nids"):
        assert getattr(ins, name) is getattr(path, name)  # the path's arrays, not copies
    assert len(ins.my_energies) == 201 and ins.my_nids[0] == 7001 and ins.my_nids[-1] == 7201
    assert ins.lead_pairs == [[0, 1]] and ins.project_equal_atoms == [[], []]
    assert ins.eig_trans_channel_num == 0 and ins.isolate_atoms is None
    assert ins.project_basis_in_device.size == 0
    assert not hasattr(ins, "my_dos_realspace_nids") and not hasattr(ins, "my_eig_trans_channel_energies")
    assert ins.selfenergies is tp.selfenergies
    assert (ins.n_ele_step, ins.data, ins.overhead_data_saved, ins.restart) == (0, {}, False, False)
    first, second = ins.set_default_analysis_parameters(), ins.set_default_analysis_parameters()
    assert list(first) == ["energies", "lead_pairs", "dos_project_atoms", "project_molecular_levels",
                           "project_equal_atoms", "isolate_atoms", "dos_project_orbital", "trans_project_orbital",
                           "eig_trans_channel_energies", "eig_trans_channel_num", "dos_realspace_energies"]
    assert first["lead_pairs"] is not second["lead_pairs"]
    assert first["project_equal_atoms"][0] is not second["project_equal_atoms"][0]


def test_parameter_merge():
    pairs = [[1, 0]]
    params = {"lead_pairs": pairs, "dos_project_atoms": None, "energies": [1.0],
              "eig_trans_channel_energies": [0.0], "dos_realspace_energies": [-1.0, 0.0, 0.5],
              "project_equal_atoms": [[1, 2], [0]]}
    tp, ins = analysis(models.molecule_device(n_layers=1), lead_fermi=[-2.0, -2.0],
                       analysis_parameters=params)
    assert ins.lead_pairs is pairs
    assert len(ins.energies) == 201  # `energies` has no effect
    eta = tp.contour.plot_eta
    np.testing.assert_array_equal(ins.eig_trans_channel_energies, [-2.0 + eta * 1j])
    np.testing.assert_array_equal(ins.my_dos_realspace_energies, np.array([-3.0, -2.0, -1.5]) + eta * 1j)
    np.testing.assert_array_equal(ins.my_dos_realspace_nids, [0, 1, 2])
    assert ins.project_atoms_in_device == [1, 2] and ins.project_atoms_in_molecule == [0]
    # atoms of the inner region, one orbital per atom of the model: orbitals 1 and 2
    np.testing.assert_array_equal(ins.project_basis_in_device, [1, 2])
    tp.analysis_parameters = {"lead_pairs": None}
    ins.initialize(tp)
    assert ins.lead_pairs is None and ins.eig_trans_channel_energies is None


def test_second_initialize_empties_data_and_keeps_counters():
    tp, ins = analysis(models.impurity_chain())
    ins.data["tc"] = np.ones(3)
    ins.n_bias_step = 4
    ins.initialize(tp)
    assert ins.data == {} and ins.n_bias_step == 4


class RecordingSelfEnergy:
    made = []

    def __init__(self, lead_hsd, lead_couple_hsd):
        self.args = (lead_hsd, lead_couple_hsd)
        self.bias = None
        RecordingSelfEnergy.made.append(self)

    def set_bias(self, bias):
        self.bias = bias


def test_restart_builds_its_own_self_energies(monkeypatch):
    tp = transport(models.impurity_chain(), bias=[0.2, -0.1])
    monkeypatch.setattr(inspector, "LeadSelfEnergy", RecordingSelfEnergy)
    RecordingSelfEnergy.made = []
    calculator_list = tp.selfenergies
    tp.selfenergies = None  # set-up with restart must not read it
    ins = Transport_Inspector(tp, True)
    assert ins.selfenergies == RecordingSelfEnergy.made and len(ins.selfenergies) == 2
    for i, se in enumerate(ins.selfenergies):
        assert se.args == (tp.lead_hsd[i], tp.lead_couple_hsd[i]) and se.bias == tp.bias[i]
    first = ins.selfenergies
    ins.initialize(tp)
    assert ins.selfenergies is not first and len(RecordingSelfEnergy.made) == 4
    tp.selfenergies = calculator_list


def test_restart_self_energies_give_the_calculators_transmission():
    tp = transport(models.molecule_device(n_layers=1), bias=[0.3, -0.2])
    own = Transport_Inspector(tp, restart=True)
    shared = Transport_Inspector(tp)
    assert own.selfenergies is not tp.selfenergies and shared.selfenergies is tp.selfenergies
    for z in (0.1 + 1e-4j, -0.7 + 1e-4j):
        np.testing.assert_allclose(own.calculate_transmission(tp, 0, 0, z),
                                   shared.calculate_transmission(tp, 0, 0, z), rtol=1e-12)


FOREIGN_CALLS = {
    "calculate_transmission": lambda ins, tp: ins.calculate_transmission(tp, 0, 0, 0.3),
    "collect_transmission_and_dos": lambda ins, tp: ins.collect_transmission_and_dos(tp, [0.3]),
    "calculate_current": lambda ins, tp: ins.calculate_current(tp, np.ones((1, 1, 1, len(ins.my_energies)))),
    "initialize": lambda ins, tp: ins.initialize(tp),
}


@pytest.mark.parametrize("method", FOREIGN_CALLS)
def test_another_calculator_is_refused(method):
    # The analysis object of one calculator given another (an earlier tp's object with a
    # new tp): it would join its own calculator's lead self-energies to the other's device.
    tp, ins = analysis(models.impurity_chain())
    other = transport(models.impurity_chain(delta=0.2), bias=[0.1, -0.1])
    before = ins.calculate_transmission(tp, 0, 0, 0.3)
    with pytest.raises(ValueError, match=f"^{method}: tp is not the calculator this analysis object was made for"):
        FOREIGN_CALLS[method](ins, other)
    assert ins.calculate_transmission(tp, 0, 0, 0.3) == before


def test_directories(tmp_path):
    tp = transport(models.impurity_chain())
    (tmp_path / "analysis_data" / "ionic_step_0").mkdir(parents=True)
    keep = tmp_path / "analysis_data" / "ionic_step_0" / "bias_step_0"
    keep.write_bytes(b"kept")
    Transport_Inspector(tp)
    assert keep.read_bytes() == b"kept"
    assert sorted(p.name for p in (tmp_path / "analysis_data").iterdir()) == ["ionic_step_0"]
    # a resumed run continues at its ionic step: its directory must exist
    tp.n_ion_step = 2
    ins = Transport_Inspector(tp)
    assert ins.n_ion_step == 2
    assert sorted(p.name for p in (tmp_path / "analysis_data").iterdir()) == ["ionic_step_0", "ionic_step_2"]


@pytest.mark.parametrize("plain_file", ["analysis_data", "analysis_data/ionic_step_0"])
def test_plain_file_in_place_of_a_directory(tmp_path, plain_file):
    tp = transport(models.impurity_chain())
    (tmp_path / "analysis_data").mkdir(exist_ok=plain_file != "analysis_data")
    if plain_file == "analysis_data":
        (tmp_path / "analysis_data").rmdir()
    (tmp_path / plain_file).write_text("not a directory")
    with pytest.raises(NotADirectoryError, match=plain_file):
        Transport_Inspector(tp)


def test_unwritable_directory_names_the_path(tmp_path):
    if os.geteuid() == 0:
        # root writes anywhere: a missing parent makes mkdir fail instead
        os.symlink(tmp_path / "missing" / "x", tmp_path / "analysis_data")
    else:
        (tmp_path / "analysis_data").mkdir()
        (tmp_path / "analysis_data").chmod(0o500)
    tp = transport(models.impurity_chain())
    with pytest.raises(OSError, match="analysis_data"):
        Transport_Inspector(tp)


# ----------------------------------------------------------------------------- physics on the model calculator

def wire_of_random_lead():
    return models.wire_device(models.random_lead(3, seed=9), n_layers=2)


PHYSICS = {
    # name: (device, energies, reference of T_01)
    "uniform chain": (lambda: models.uniform_chain(n_central=3, n_layers=2), [-2.5, -1.9, 0.0, 1.3, 2.2],
                      models.chain_transmission),
    "single impurity": (lambda: models.impurity_chain(delta=0.7, n_layers=2), [-2.4, -1.7, -0.3, 0.9, 1.95],
                        lambda e: models.impurity_transmission(e, delta=0.7)),
    "two decoupled chains": (lambda: models.multichannel_device(n_layers=2), [-1.8, -0.5, 0.6, 1.5, 2.3],
                             lambda e: models.open_channels(e, (0.0, 0.5), (-1.0, -0.7))),
    "overlap chain": (lambda: models.nonorthogonal_chain(s=0.2, n_layers=2), [-1.9, -1.2, 0.4, 2.5, 3.6, 5.2],
                      None),
    "multi-orbital lead": (wire_of_random_lead, list(np.linspace(-2.2, 2.2, 9)), None),
}


@pytest.mark.parametrize("name", PHYSICS)
def test_transmission_closed_forms(name):
    make, energies, reference = PHYSICS[name]
    device = make()
    if reference is None and "band" in device.answers:
        reference = device.answers["transmission"]
    if reference is None:
        reference = lambda e: bloch_channels(device.leads[1], e)  # noqa: E731
    tp, ins = analysis(device)
    ins.lead_pairs = [[0, 1], [1, 0]]
    for e in energies:
        t = ins.calculate_transmission(tp, 0, 0, e + ETA * 1j)
        assert t.dtype == np.float64 and t.shape == (2,)
        assert t[0] == pytest.approx(float(reference(e)), abs=1e-5), e
        assert t[1] == pytest.approx(t[0], abs=1e-9)  # real models: T_01 = T_10


def test_three_leads_sum_rule():
    # Per lead i: sum_j T_ij = Re Tr[Gamma_i i(G_ii - G_ii^H)] up to 2 eta Tr[Gamma_i (G S G^H)_ii]:
    # what goes out of lead i goes into the leads, none is lost but to the broadening
    # eta of the energy, so the difference falls with eta. (T_ii = Tr[Gamma_i G_ii Gamma_i
    # G_ii^H], no transmission and no pair of lead_pairs, from G's block here.)
    device = models.three_lead_device()
    tp, ins = analysis(device)
    ins.lead_pairs = [[i, j] for i in range(3) for j in range(3) if i != j]
    for e in (-1.1, 0.2, 0.9):
        misfit = []
        for eta in (1e-4, 1e-6):
            z = e + eta * 1j
            t = np.zeros((3, 3))
            t[~np.eye(3, dtype=bool)] = ins.calculate_transmission(tp, 0, 0, z)
            sigma = ins.calculate_sigma(tp, 0, 0, z)
            g = ins.calculate_green_function_of_k_point(tp, 0, 0, z, sigma)
            gamma = ins.get_gamma(tp, sigma)
            for i in range(3):
                outer = device.layer_index(i, device.n_layers)
                gii = g[np.ix_(outer, outer)]
                t[i, i] = np.trace(gamma[i] @ gii @ gamma[i] @ gii.conj().T).real
                misfit.append(np.trace(gamma[i] @ (1j * (gii - gii.conj().T))).real - t[i].sum())
            assert np.all(t >= -1e-12)
            np.testing.assert_allclose(t, t.T, atol=1e-9)  # real model: T_ij = T_ji
        coarse, fine = np.abs(misfit[:3]), np.abs(misfit[3:])
        assert np.all(fine <= 0.02 * coarse + 1e-9) and np.all(fine < 1e-3), (e, misfit)


ROUTE_CASES = {
    "molecule with overlap": lambda: models.molecule_device(n_mol=4, n_lead=3, n_layers=2),
    "laid out by the container, with overlap": models.overlapping_strip,
    "laid out by the container, orthogonal": lambda: models.one_central_block(
        models.strip_device(4, 9, clean_ends=1)),
    "three leads": models.three_lead_device,
    "complex model": lambda: models.build_device(
        "complex leads", np.array([[0.2, 0.3j], [-0.3j, -0.1]]), None,
        [models.random_lead(2, seed=4, complex_=True), models.random_lead(2, seed=5, complex_=True)],
        [np.array([[0.5, 0.1j], [0.2, 0.3]]), np.array([[0.1, 0.4], [0.3j, 0.2]])], n_layers=2),
}


@pytest.mark.parametrize("name", ROUTE_CASES)
@pytest.mark.parametrize("z", [0.35 + 1e-4j, -0.8 + 1e-9j, 0.5 + 0.3j])
def test_block_route_equals_dense_route(name, z):
    device = ROUTE_CASES[name]()
    tp, ins = analysis(device)
    n = len(device.leads)
    ins.lead_pairs = [[i, j] for i in range(n) for j in range(n) if i != j]
    sigmas = calculator_sigmas(tp, z)
    g = dense_green(device, z, sigmas)
    gammas = [1j * (x - x.conj().T) for x in sigmas]
    expected = []
    for i, j in ins.lead_pairs:
        oi, oj = device.layer_index(i, device.n_layers), device.layer_index(j, device.n_layers)
        gij = g[np.ix_(oi, oj)]
        expected.append(np.trace(gammas[i] @ gij @ gammas[j] @ gij.conj().T).real)
    np.testing.assert_allclose(ins.calculate_transmission(tp, 0, 0, z), expected, rtol=1e-10, atol=1e-12)
    dos = ins.calculate_dos(tp, 0, 0, z)
    np.testing.assert_allclose(dos, -np.diag(g @ device.s).imag / np.pi, rtol=1e-10, atol=1e-12)
    dos1 = ins.calculate_dos1(tp, 0, 0, z)
    assert all(d.dtype == np.float64 and d.shape == (len(device.h),) for d in dos1)
    np.testing.assert_array_equal(dos1[0], dos / 2)
    # the occupied and unoccupied parts from G (f Gamma) G^H, lead by lead
    factors = tp.get_fermi_factors(z)
    for part, f in zip(dos1[1:], factors):
        k = np.zeros_like(g)
        for i in range(n):
            outer = device.layer_index(i, device.n_layers)
            k[np.ix_(outer, outer)] += f[i] * gammas[i]
        np.testing.assert_allclose(part, np.diag(g @ k @ g.conj().T @ device.s).real / 4 / np.pi, rtol=1e-9,
                                   atol=1e-12)


ASE_CASES = {
    # name: (device, compare the orbital-projected DOS too (ASE's is (SGS)_ii/S_ii/pi))
    "impurity chain": (lambda: models.impurity_chain(delta=0.4, n_layers=2), True),
    "two decoupled chains": (lambda: models.multichannel_device(n_layers=2), True),
    "orthogonal molecule": (lambda: models.molecule_device(n_mol=4, n_lead=3, overlap=False), True),
    "molecule with overlap": (lambda: models.molecule_device(n_mol=4, n_lead=3), False),
}


@pytest.mark.parametrize("name", ASE_CASES)
def test_ase_transport_calculator_agrees(name):
    pytest.importorskip("ase.transport.calculators")
    make, pdos = ASE_CASES[name]
    device = make()
    tp, ins = analysis(device)
    eta = tp.contour.plot_eta
    energies = np.real(ins.energies[60:141:8])
    orbitals = list(range(len(device.h)))
    calc = models.ase_transport_calculator(device, energies, eta, dos=True, pdos=orbitals)
    t_ase, dos_ase, pdos_ase = calc.get_transmission(), calc.get_dos(), calc.get_pdos()
    for n, (e, nid) in enumerate(zip(ins.energies[60:141:8], ins.nids[60:141:8])):
        t = ins.calculate_transmission(tp, 0, 0, e, nid)
        dos = ins.calculate_dos(tp, 0, 0, e, nid)
        assert t[0] == pytest.approx(t_ase[n], abs=1e-8)
        assert dos.sum() == pytest.approx(dos_ase[n], abs=1e-8 * max(1.0, dos_ase[n]))
        if pdos:
            np.testing.assert_allclose(dos, pdos_ase[:, n], atol=1e-8)


# ----------------------------------------------------------------------------- Keldysh parts and charges

@pytest.mark.parametrize("name", ["single impurity", "molecule"])
def test_occupied_plus_unoccupied_is_the_density_of_states(name):
    device = (models.impurity_chain(delta=0.4, n_layers=2) if name == "single impurity"
              else models.molecule_device(n_mol=4, n_lead=3, n_layers=2))
    tp, ins = analysis(device, bias=[0.3, -0.3], kt=0.05)
    calls = []
    fermi_factors = tp.get_fermi_factors
    tp.get_fermi_factors = lambda e: calls.append(e) or fermi_factors(e)
    for e in (-0.7, -0.1, 0.05, 0.6):
        for eta in (1e-4, 1e-6):
            z = e + eta * 1j
            dos, occ, unocc = ins.calculate_dos1(tp, 0, 0, z)
            np.testing.assert_allclose(occ + unocc, dos, atol=50 * eta)
            if name == "single impurity":
                assert np.all(occ >= -1e-12) and np.all(unocc >= -1e-12)
            else:  # with overlap an orbital's Mulliken share may be negative; Tr(G< S) is not
                assert occ.sum() >= -1e-12 and unocc.sum() >= -1e-12
            assert calls[-1] == z
    assert len(calls) == 8
    # inside the bias window both parts are open; far below it the states are full
    dos, occ, unocc = ins.calculate_dos1(tp, 0, 0, -1.5 + 1e-6j)
    assert np.all(unocc <= 1e-6 * np.maximum(dos, 1e-3))


def spin_model():
    """A chain with a magnetic central site: spin-dependent on-site energy, two k-points
    (a different level of the central site at each)."""
    d = models.impurity_chain(delta=0.3, n_layers=1)
    site = np.diag([0.0, 1.0, 0.0])
    h = np.array([[d.h + sgn * 0.4 * site + 0.1 * k * site for k in range(2)] for sgn in (-1, 1)])
    return TBModel(h, d.s, d.ll_index, d.leads)


def test_charge_distribution_is_the_diagonal_of_d_times_s_for_any_selection():
    tp = transport(spin_model(), kt=0.1)
    ins = Transport_Inspector(tp)
    for s in range(2):
        for q in range(2):
            d = tp.hsd.D[s][q].recover(True)
            sm = tp.hsd.S[q].recover(True)
            ins.reset_selfenergy(tp, 1 - s, 1 - q)
            ins.reset_green_function(tp, 1 - s, 1 - q)
            q_orb = ins.calculate_charge_distribution(tp, s, q)
            assert q_orb.shape == (tp.ex_nb,)
            np.testing.assert_allclose(q_orb, np.diag(d @ sm).real, rtol=1e-12, atol=1e-15)
            assert (tp.hsd.s, tp.hsd.pk) == (1 - s, 1 - q)


def test_uniform_chain_charges_are_the_occupied_zone():
    mu = 0.4
    tp = transport(models.uniform_chain(n_central=3, n_layers=2), kt=0.01, lead_fermi=[mu, mu],
                 contour=dict(eqinttol=1e-6))
    ins = Transport_Inspector(tp)
    q = ins.calculate_charge_distribution(tp, 0, 0)
    np.testing.assert_allclose(q, np.arccos(-mu / 2) / np.pi, atol=1e-4)


# ----------------------------------------------------------------------------- current

def current_set_up(bias, kt, points=201, device=None, **kw):
    device = device or models.impurity_chain(delta=0.5, n_layers=1)
    return analysis(device, bias=list(bias), kt=kt, contour=dict(plot_energy_point_num=points), **kw)


@pytest.mark.parametrize("kt", [0.025, 0.1, 0.2])
@pytest.mark.parametrize("bias", [(0.2, -0.2), (-0.1, 0.4)])
def test_unit_transmission_carries_the_level_difference(kt, bias):
    tp, ins = current_set_up(bias, kt, points=1001)
    tc = np.ones((1, 1, 1, len(ins.my_energies)))
    current = ins.calculate_current(tp, tc)
    assert current.dtype == np.complex128 and current.shape == (2,)
    assert current[0].real == pytest.approx(abs(bias[0] - bias[1]), abs=1e-9)
    assert abs(current[0].imag) < 1e-6 and current[1] == 0
    # the pair's order does not matter, and npk divides
    ins.lead_pairs = [[1, 0]]
    tp.npk = 2
    assert ins.calculate_current(tp, tc)[0] == pytest.approx(current[0] / 2, rel=1e-14)


def test_equal_levels_give_exactly_zero():
    tp, ins = current_set_up((0.0, 0.0), 0.1)
    tc = np.random.default_rng(3).random((1, 1, 1, len(ins.my_energies)))
    assert np.all(ins.calculate_current(tp, tc) == 0)


def test_only_the_selected_pair_enters():
    tp, ins = current_set_up((0.25, -0.25), 0.1)
    ins.lead_pairs = [[0, 1], [1, 0], [0, 1]]
    ne = len(ins.my_energies)
    rng = np.random.default_rng(5)
    tc = rng.random((1, 1, 3, ne))
    other = tc.copy()
    other[:, :, [0, 2]] = rng.random((1, 1, 2, ne))
    assert ins.calculate_current(tp, tc, 1) == pytest.approx(ins.calculate_current(tp, other, 1), rel=1e-15)
    ins.lead_pairs = [[0, 1], [1, 0], [0, 0]]
    with pytest.raises(ValueError, match=r"lead_pairs\[2\] = \[0, 0\] names lead 0 twice"):
        ins.calculate_current(tp, tc, 2)


@pytest.mark.parametrize("device, settings", [
    (models.periodic_device("strip", models.strip_lead(6), 3, disorder=0.0, clean_ends=1), {}),
    (models.ab_ring(), dict(lead_fermi=[-0.1, -0.1])),
    (models.ab_ring(sites=4, flux=0.2, coupling=1.0), {}),
], ids=["metallic strip", "Aharonov-Bohm ring", "flux plaquette"])
def test_the_shares_of_the_plot_path_add_up_to_its_current(device, settings):
    # Two shares of the plot path, split inside the bias window, as two processes hold them:
    # their currents add up to the whole path's. (The check of the path judges the whole
    # current on every process: test_inspector_mpi.py.)
    tp, ins = analysis(device, bias=[0.025, -0.025], kt=0.025, **settings)
    energies, weights = ins.my_energies, ins.my_weights
    tc, _ = ins.collect_transmission_and_dos(tp)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        whole = ins.calculate_current(tp, tc)[0].real
        split = int(np.argmin(np.abs(np.real(energies) - tp.lead_fermi[0]))) + 1
        currents = []
        for share in (slice(0, split), slice(split, None)):
            ins.my_energies, ins.my_weights = energies[share], weights[share]
            currents.append(ins.calculate_current(tp, tc[..., share])[0].real)
    assert sum(currents) == pytest.approx(whole, rel=1e-12)


def test_ase_get_current_on_the_same_transmission_grid():
    pytest.importorskip("ase.transport.calculators")
    from ase.transport.calculators import TransportCalculator
    from ase.units import kB

    v, kt = 0.6, 0.05
    tp, ins = current_set_up((v / 2, -v / 2), kt, points=401)
    tc = np.array([ins.calculate_transmission(tp, 0, 0, e, n) for e, n in zip(ins.my_energies, ins.my_nids)])
    ours = ins.calculate_current(tp, tc.T[None, None])[0].real
    calc = TransportCalculator(h=np.zeros((1, 1)), h1=np.zeros((2, 2)), logfile=None)
    e = np.real(ins.my_energies)

    def ase_current(energies, t):
        return calc.get_current(v, T=kt / kB, E=energies, T_e=t)

    # The trapezoid's error on this grid, from a refinement to half the spacing.
    fine = np.linspace(e[0], e[-1], 2 * len(e) - 1)
    t_fine = np.array([ins.calculate_transmission(tp, 0, 0, x + tp.contour.plot_eta * 1j)[0] for x in fine])
    trapezoid_error = abs(ase_current(e, tc[:, 0]) - ase_current(fine, t_fine)) * 4 / 3
    # Ours takes the Fermi functions at the complex plot energies E + i eta: Re f(x + i eta)
    # = f(x) - eta^2 f''(x) / 2 + ..., the integral of |f''| is 1 / 2kT, there are two
    # levels and T <= 1: at most eta^2 / 2kT apart.
    eta = tp.contour.plot_eta
    tolerance = 2 * trapezoid_error + eta ** 2 / kt
    assert ours > 0.1
    assert ours == pytest.approx(ase_current(e, tc[:, 0]), abs=tolerance)
    assert ours == pytest.approx(ase_current(fine, t_fine), abs=tolerance)


# ----------------------------------------------------------------------------- bad input and call counts

class CountingContainer:
    """tp.hsd, counting the solves for Green's-function columns."""

    def __init__(self, hsd):
        self.__dict__.update(_hsd=hsd, solves=0)

    def __getattr__(self, name):
        return getattr(self._hsd, name)

    def __setattr__(self, name, value):
        setattr(self._hsd, name, value)

    def abstract_sub_green_matrix(self, zp, sigma, l1, l2, inv_mat=None):
        if inv_mat is None:
            self.__dict__["solves"] += 1
        return self._hsd.abstract_sub_green_matrix(zp, sigma, l1, l2, inv_mat)


class CountingSelfEnergy:
    def __init__(self, se):
        self.se, self.calls = se, []

    def __getattr__(self, name):
        return getattr(self.se, name)

    def __setattr__(self, name, value):
        if name in ("s", "pk"):
            setattr(self.se, name, value)
        else:
            object.__setattr__(self, name, value)

    def __call__(self, energy, nid=None):
        self.calls.append((energy, nid))
        return self.se(energy, nid)


def test_one_solve_and_one_self_energy_per_lead_per_call():
    device = models.molecule_device(n_layers=2)
    tp, ins = analysis(device)
    reference = Transport_Inspector(tp)
    reference.lead_pairs = [[0, 1], [1, 0], [1, 0]]
    z = 0.2 + 1e-4j
    expected = reference.calculate_transmission(tp, 0, 0, z)
    hsd = tp.hsd
    tp.hsd = CountingContainer(hsd)
    ins.selfenergies = [CountingSelfEnergy(se) for se in tp.selfenergies]
    ins.lead_pairs = [[0, 1], [1, 0], [1, 0]]
    np.testing.assert_array_equal(ins.calculate_transmission(tp, 0, 0, z, 7042), expected)
    assert tp.hsd.solves == 1
    assert all(se.calls == [(z, 7042)] for se in ins.selfenergies)
    ins.calculate_dos1(tp, 0, 0, z)
    assert all(len(se.calls) == 2 for se in ins.selfenergies)
    # no pairs: the self-energies are evaluated, no Green's function is
    ins.lead_pairs = []
    t = ins.calculate_transmission(tp, 0, 0, z)
    assert t.dtype == np.float64 and t.shape == (0,) and tp.hsd.solves == 1
    assert all(len(se.calls) == 3 for se in ins.selfenergies)
    tp.hsd = hsd


def with_parameters(**params):
    """Set-up again with tp.analysis_parameters as given (past the calculator's own check)."""
    def call(tp, ins):
        tp.analysis_parameters = params
        ins.initialize(tp)
    return call


def with_pairs(pairs):
    def call(tp, ins):
        ins.lead_pairs = pairs
        ins.calculate_transmission(tp, 0, 0, 0.1 + 1e-4j)
    return call


def selecting(s=0, pk=0):
    def call(tp, ins):
        se = tp.selfenergies[0]
        se.s, se.pk = s, pk
        se(0.1 + 1e-4j)
    return call


z = 0.1 + 1e-4j
# (call on an impurity chain and its analysis object, error, message)
BAD_ANALYSIS_INPUT = {
    "parameter misspelt": (with_parameters(lead_pair=[[0, 1]]), KeyError, "'lead_pair'.*'lead_pairs'"),
    "parameters not a mapping": (lambda tp, ins: (setattr(tp, "analysis_parameters", [("lead_pairs", [[0, 1]])]),
                                                  ins.initialize(tp)), TypeError, "analysis_parameters"),
    "parameter key not a name": (lambda tp, ins: (setattr(tp, "analysis_parameters", {3: 1}), ins.initialize(tp)),
                                 KeyError, "unknown parameter 3"),
    "lead index not an integer": (with_parameters(lead_pairs=[[0.0, 1]]), TypeError, "lead_pairs\\[0\\]\\[0\\]"),
    "lead index out of range": (with_parameters(lead_pairs=[[0, 1], [0, 2]]), IndexError, "lead_pairs\\[1\\]: lead 2"),
    "lead pair of three": (with_parameters(lead_pairs=[[0, 1, 0]]), ValueError, "pair"),
    "lead pairs not nested": (with_parameters(lead_pairs=[0, 1]), TypeError, "lead_pairs\\[0\\]"),
    "energy list a number": (with_parameters(dos_realspace_energies=0.0), TypeError, "dos_realspace_energies"),
    "energy list not finite": (with_parameters(eig_trans_channel_energies=[0.0, np.nan]), ValueError,
                               "eig_trans_channel_energies\\[1\\]"),
    "projection atoms not two lists": (with_parameters(project_equal_atoms=[[0]]), ValueError, "project_equal_atoms"),
    "pair of one lead, set later": (with_pairs([[0]]), ValueError, "pair"),
    "pair naming a lead twice": (with_parameters(lead_pairs=[[0, 1], [1, 1]]), ValueError,
                                 r"lead_pairs\[1\] = \[1, 1\] names lead 1 twice"),
    "pair naming a lead twice, set later": (with_pairs([[0, 0]]), ValueError,
                                            r"lead_pairs\[0\] = \[0, 0\] names lead 0 twice"),
    "energies not finite": (with_parameters(energies=[0.0, np.nan]), ValueError, r"^energies\[1\]: expected a finite"),
    "pair out of range, set later": (with_pairs([[0, 1], [0, 5]]), IndexError, "lead 5"),
    "pair not a pair, set later": (with_pairs([5]), TypeError, "lead_pairs\\[0\\]"),
    "pair of floats, set later": (with_pairs([[1.0, 0.0]]), TypeError, "integer"),
    "spin out of range": (lambda tp, ins: ins.calculate_transmission(tp, 1, 0, z), IndexError,
                          "calculate_transmission: spin s = 1"),
    "spin negative": (lambda tp, ins: ins.calculate_dos(tp, -1, 0, z), IndexError, "calculate_dos: spin s = -1"),
    "spin not an integer": (lambda tp, ins: ins.calculate_dos1(tp, 0.0, 0, z), TypeError, "spin s"),
    "k-point out of range": (lambda tp, ins: ins.calculate_charge_distribution(tp, 0, 3), IndexError,
                             "k-point index = 3"),
    "k-point of the channels": (lambda tp, ins: ins.get_left_channels(tp, z, 0, 2), IndexError, "k-point"),
    "k-point of the scattering states": (lambda tp, ins: ins.central_scattering_states(tp, 0.1, 0, 1), IndexError,
                                         "central_scattering_states: k-point"),
    "lead out of range": (lambda tp, ins: ins.lead_k_matrix(tp, 2, 0, 0, 0.1), IndexError, "lead l = 2"),
    "lead spin out of range": (lambda tp, ins: ins.lead_scattering_states(tp, 0.1, 1, 3, 0), IndexError,
                               "lead_scattering_states: spin s = 3"),
    "current pair index": (lambda tp, ins: ins.calculate_current(tp, np.ones((1, 1, 1, 201)), 3), IndexError,
                           "lead_pair_index = 3"),
    "self-energy spin": (selecting(s=2), IndexError, "spin s = 2"),
    "self-energy k-point": (selecting(pk=1.0), TypeError, "k-point pk"),
    "fewer node ids than energies": (lambda tp, ins: ins.collect_transmission_and_dos(tp, [0.1, 0.2, 0.3], [5, 6]),
                                     ValueError, "2 node ids for 3 energies"),
}

# Every entry point that takes an energy, called with one it cannot compute at: below the
# real axis, where the retarded functions are not defined (taken there, a one-channel
# device would transmit 40.65 with a negative DOS), or not finite: ValueError naming the
# argument (a list's entry by its position) before anything is computed.
ENERGY_ENTRIES = {
    "self-energy": lambda tp, ins, e: tp.selfenergies[0](e),
    "calculate_sigma": lambda tp, ins, e: ins.calculate_sigma(tp, 0, 0, e),
    "calculate_transmission": lambda tp, ins, e: ins.calculate_transmission(tp, 0, 0, e),
    "calculate_dos": lambda tp, ins, e: ins.calculate_dos(tp, 0, 0, e),
    "calculate_dos1": lambda tp, ins, e: ins.calculate_dos1(tp, 0, 0, e),
    "get_left_channels": lambda tp, ins, e: ins.get_left_channels(tp, e, 0, 0),
    "collect_transmission_and_dos": lambda tp, ins, e: ins.collect_transmission_and_dos(tp, [0.1, e]),
    "collect_all_dos": lambda tp, ins, e: ins.collect_all_dos(tp, np.array([e])),
    "lead_scattering_states": lambda tp, ins, e: ins.lead_scattering_states(tp, e, 0, 0, 0),
    "central_scattering_states": lambda tp, ins, e: ins.central_scattering_states(tp, e, 0, 0),
    "cal_sstates": lambda tp, ins, e: ins.cal_sstates(tp, [0.1, e], 0, 0),
    "calculate_eigen_transport_channel": lambda tp, ins, e: ins.calculate_eigen_transport_channel(tp, 0, 0, e),
}
# What each names, where it is not "<entry>: energy".
NAMED = {"self-energy": "lead self-energy( of lead 0)?: the energy",
         "calculate_sigma": "lead self-energy( of lead 0)?: the energy",
         "collect_transmission_and_dos": r"collect_transmission_and_dos: energies\[1\] =",
         "collect_all_dos": r"collect_all_dos: energies\[0\] =", "cal_sstates": r"cal_sstates: energies\[1\] =",
         "calculate_eigen_transport_channel": "central_scattering_states: energy"}


@pytest.mark.parametrize("entry", ENERGY_ENTRIES)
@pytest.mark.parametrize("energy, fault", [(0.3 - 1e-3j, r"\(?0\.3-0\.001j\)? lies below the real axis"),
                                           (np.nan, r"nan(\+0j)? is not finite"),
                                           (complex(0.3, np.inf), r"\(?0\.3\+infj\)? is not finite")],
                         ids=["below the axis", "nan", "infinite imaginary part"])
def test_energies_that_cannot_be_computed_at_raise_naming_them(entry, energy, fault):
    tp, ins = analysis(models.impurity_chain())
    with pytest.raises(ValueError, match=f"^{NAMED.get(entry, entry + ': energy')} {fault}"):
        ENERGY_ENTRIES[entry](tp, ins, energy)


class Counted:
    """A core method of the analysis object (calculate_dos, ...) that counts its calls."""

    def __init__(self, method):
        self.method, self.calls = method, 0

    def __call__(self, *args):
        self.calls += 1
        return self.method(*args)


@pytest.mark.parametrize("collector, core, last, pairs, fault", [
    ("collect_transmission_and_dos", ("calculate_dos", "calculate_transmission"), [np.nan], [[0, 1]],
     r"^collect_transmission_and_dos: energies\[4000\] = nan is not finite$"),
    ("collect_all_dos", ("calculate_dos1",), [np.inf], [[0, 1]], r"^collect_all_dos: energies\[4000\] = inf is not "),
    ("collect_transmission_and_dos", ("calculate_dos", "calculate_transmission"), [], [[0, 1], [1, 1]],
     r"^lead_pairs\[1\] = \[1, 1\] names lead 1 twice"),
], ids=["nan last", "inf last", "a pair of one lead"])
def test_a_walk_is_refused_before_its_first_energy(collector, core, last, pairs, fault):
    """A long walk whose last energy (or a lead pair) cannot be computed computes none."""
    tp, ins = analysis(models.impurity_chain())
    counted = {name: Counted(getattr(ins, name)) for name in core}
    for name, method in counted.items():
        setattr(ins, name, method)
    ins.lead_pairs = pairs
    walk = np.concatenate([np.linspace(-1.5, 1.5, 4000), last])
    with pytest.raises(ValueError, match=fault):
        getattr(ins, collector)(tp, walk)
    assert all(method.calls == 0 for method in counted.values())


@pytest.mark.parametrize("case", BAD_ANALYSIS_INPUT)
def test_bad_input(case):
    call, error, match = BAD_ANALYSIS_INPUT[case]
    tp, ins = analysis(models.impurity_chain())
    with pytest.raises(error, match=match):
        call(tp, ins)
    # a refused set-up changes nothing
    assert ins.lead_pairs == [[0, 1]] or case.endswith("set later")


@pytest.mark.parametrize("shape, index, error", [
    ((1, 1, 1, 200), 0, ValueError),   # one energy short
    ((1, 1, 1, 1), 0, ValueError),     # no broadcasting of a single energy
    ((1, 1, 201), 0, ValueError),      # three axes
    ((1, 1, 1, 201), 1, IndexError),   # no second pair
])
def test_bad_current_input(shape, index, error):
    tp, ins = current_set_up((0.1, -0.1), 0.1)
    with pytest.raises(error):
        ins.calculate_current(tp, np.ones(shape), index)


def test_more_spins_than_slots():
    tp, ins = current_set_up((0.1, -0.1), 0.1)
    tp.my_nspins = 3
    with pytest.raises(IndexError):
        ins.calculate_current(tp, np.ones((3, 1, 1, 201)))
