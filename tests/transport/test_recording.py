"""kovra.transport.inspector, the recording: collectors, profiles, the self-consistent
and ionic steps, the overhead file and the matrix sample, on the model calculator.

References are independent of the recording: ASE's transport calculator on each spin's
and k-point's matrices, closed forms of the uniform chain, sum rules of the Keldysh
parts, dense D·S products, fields made by hand on the grids.
"""
import io
import os
import pickle
import re

import numpy as np
import pytest
from ase.units import Hartree

import models
from models import analysis
from kovra import _core_testing as ct
from kovra.transport import inspector
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.layer_blocks import Tp_Layer_Blocks

ETA = 1e-9  # imaginary part of energies where a closed form is the reference


pytestmark = pytest.mark.usefixtures("in_tmp_path")  # analysis set-up writes analysis_data/


def spin_k_devices():
    """The model with 2 spins and 2 k-points of tests/models and its (spin, k) devices."""
    return models.spin_k_model(2, 2), models.spin_k_devices(2, 2)


class Counting:
    """A core method that records its calls and answers with the real one."""

    def __init__(self, ins, name, result=None):
        self.real, self.calls, self.result = getattr(ins, name, None), [], result
        setattr(ins, name, self)

    def __call__(self, *args):
        self.calls.append(args)
        return self.result(*args) if self.result else self.real(*args)


# ----------------------------------------------------------------------------- plot-path collectors

def test_every_spin_and_k_point_slice_equals_ase():
    pytest.importorskip("ase.transport.calculators")
    model, devices = spin_k_devices()
    tp, ins = analysis(model, contour=dict(plot_energy_point_num=41))
    tc, dos = ins.collect_transmission_and_dos(tp)
    assert tc.shape == (2, 2, 1, 41) and dos.shape == (2, 2, len(model.h[0, 0]), 41)
    assert tc.dtype == dos.dtype == np.float64
    energies = np.real(ins.my_energies)
    orbitals = list(range(dos.shape[2]))
    for (s, k), device in devices.items():
        calc = models.ase_transport_calculator(device, energies, tp.contour.plot_eta, dos=True, pdos=orbitals)
        np.testing.assert_allclose(tc[s, k, 0], calc.get_transmission(), atol=1e-8)
        np.testing.assert_allclose(dos[s, k], calc.get_pdos(), atol=1e-8)
    # the four pairs differ, so a swapped spin or k-point axis cannot pass
    flat = tc.reshape(4, -1)
    assert min(np.abs(flat[i] - flat[j]).max() for i in range(4) for j in range(i)) > 1e-2


def test_uniform_chain_transmits_one_inside_its_band_with_the_chain_density_of_states():
    tp, ins = analysis(models.uniform_chain(n_central=3, n_layers=2))
    e = np.array([-2.6, -1.7, -0.4, 0.0, 0.9, 1.8, 2.3])
    tc, dos = ins.collect_transmission_and_dos(tp, e + ETA * 1j)
    inside = np.abs(e) < 2
    np.testing.assert_allclose(tc[0, 0, 0], inside.astype(float), atol=1e-6)
    per_site = np.where(inside, 1 / (np.pi * np.sqrt(np.clip(4 - e ** 2, 1e-30, None))), 0.0)
    np.testing.assert_allclose(dos[0, 0], np.broadcast_to(per_site, dos[0, 0].shape), atol=1e-6)


def test_occupied_and_unoccupied_parts():
    tp, ins = analysis(models.impurity_chain(delta=0.4, n_layers=2), bias=[0.3, -0.3], kt=0.05)
    eta = 1e-6
    z = np.array([-1.2, -0.25, 0.0, 0.2, 0.7]) + eta * 1j
    total, occupied, unoccupied = ins.collect_all_dos(tp, z)
    np.testing.assert_allclose(occupied + unoccupied, total, atol=50 * eta)
    np.testing.assert_array_equal(total, ins.collect_transmission_and_dos(tp, z)[1] / 2)
    del tp, ins  # one calculator's analysis object at a time in the directory
    # equal lead levels: the occupied part is f(E) of the total
    tp, ins = analysis(models.impurity_chain(delta=0.4, n_layers=2), lead_fermi=[0.1, 0.1], kt=0.05)
    total, occupied, _ = ins.collect_all_dos(tp, z)
    f = 1 / (1 + np.exp((z.real - 0.1) / 0.05))
    np.testing.assert_allclose(occupied, total * f, atol=50 * eta)
    assert total.min() > 0.05


def test_energies_without_node_ids_are_all_computed_with_no_node_id():
    # More energies than this process's plot-path share: none may be cut, and none may
    # reach the self-energies tagged with a plot-path node id.
    tp, ins = analysis(models.impurity_chain(), contour=dict(plot_energy_point_num=6))
    z = np.linspace(-1.5, 1.5, 9) + 1e-4j  # 9 > 6
    dos_calls = Counting(ins, "calculate_dos")
    tc, dos = ins.collect_transmission_and_dos(tp, z)
    assert tc.shape == (1, 1, 1, 9) and [c[4] for c in dos_calls.calls] == [None] * 9
    for n, e in enumerate(z):
        np.testing.assert_array_equal(tc[0, 0, :, n], ins.calculate_transmission(tp, 0, 0, e))
    # both lists given: one id per energy; fewer would leave columns silently zero
    tc, dos = ins.collect_transmission_and_dos(tp, z[:3], [7001, 7002, 7003])
    assert [c[4] for c in dos_calls.calls[9:]] == [7001, 7002, 7003] and np.all(tc > 0)
    with pytest.raises(ValueError, match="3 node ids for 9 energies"):
        ins.collect_transmission_and_dos(tp, z, [7001, 7002, 7003])


def test_a_long_walk_writes_progress_lines_on_the_log():
    # A core call of 0.9 s: six energies last 5.4 s, past the 5 s between progress lines.
    import time

    log = io.StringIO()
    tp, ins = analysis(models.impurity_chain(), txt=log)
    Counting(ins, "calculate_transmission", lambda *args: (time.sleep(0.9), np.ones(1))[1])
    tc, _ = ins.collect_transmission_and_dos(tp, np.linspace(-1, 1, 6))
    assert np.all(tc == 1)
    lines = [line for line in log.getvalue().splitlines() if line.startswith("collect_transmission_and_dos:")]
    assert len(lines) == 1
    done, elapsed = re.fullmatch(r"collect_transmission_and_dos: (\d)/6 points, ([.\d]+) s", lines[0]).groups()
    assert int(done) in (5, 6) and float(elapsed) >= 5

def test_two_lead_pairs_in_their_order():
    tp, ins = analysis(models.three_lead_device())
    ins.lead_pairs = [[0, 2], [1, 0]]
    z = [0.3 + 1e-4j, -0.6 + 1e-4j]
    tc, _ = ins.collect_transmission_and_dos(tp, z)
    for n, e in enumerate(z):
        ins.lead_pairs = [[0, 2]]
        first = ins.calculate_transmission(tp, 0, 0, e)[0]
        ins.lead_pairs = [[1, 0]]
        second = ins.calculate_transmission(tp, 0, 0, e)[0]
        ins.lead_pairs = [[0, 2], [1, 0]]
        assert tc[0, 0, :, n].tolist() == [first, second] and first != second


# ----------------------------------------------------------------------------- charges and contour

def test_charge_sums_the_local_k_points():
    model, _ = spin_k_devices()
    tp, ins = analysis(model, bias=[0.2, -0.2])
    charge = ins.collect_charge(tp)
    assert charge.shape == (2, tp.nbmol + sum(tp.nblead))
    for s in range(2):
        per_k = [np.einsum("ab,ba->a", tp.hsd.D[s][q].recover(True), tp.hsd.S[q].recover(True)).real
                 for q in range(2)]
        np.testing.assert_allclose(charge[s], per_k[0] + per_k[1], rtol=1e-13, atol=1e-15)


def test_half_filled_symmetric_chain_holds_half_an_electron_per_orbital():
    tp, ins = analysis(models.uniform_chain(n_central=3, n_layers=2), kt=0.01, lead_fermi=[0.0, 0.0],
                       contour=dict(eqinttol=1e-6))
    np.testing.assert_allclose(ins.collect_charge(tp), 0.5, atol=1e-4)


def test_contour_keys_join_the_labels_and_loc_follows_ground():
    model, _ = spin_k_devices()
    for bias, ground in (([0.0, 0.0], True), ([0.2, -0.2], False)):
        tp, ins = analysis(model, bias=bias)
        assert tp.ground is ground
        tp.my_ks_map = np.array([[0, 12], [0, 3], [1, 0], [10, 1]])
        contour = ins.collect_contour(tp)
        assert list(contour) == ["eq", "ne", "loc"]
        keys = ["012", "03", "10", "101"]
        assert list(contour["eq"]) == keys and list(contour["ne"]) == keys
        assert list(contour["loc"]) == ([] if ground else keys)
        for n, key in enumerate(keys):
            s, q = divmod(n, 2)
            for member, info in (("eq", tp.eqpathinfo), ("ne", tp.nepathinfo), ("loc", tp.locpathinfo)):
                if key in contour[member]:
                    np.testing.assert_array_equal(contour[member][key], np.array(info[s][q].energy))
                    assert contour[member][key].dtype == np.array(info[s][q].energy).dtype
        del tp, ins  # one calculator's analysis object at a time in the directory


# ----------------------------------------------------------------------------- bad input

def test_nothing_to_walk_gives_zero_length_axes_and_no_core_call():
    tp, ins = analysis(models.impurity_chain())
    calls = [Counting(ins, n) for n in ("calculate_dos", "calculate_transmission", "calculate_dos1",
                                         "calculate_charge_distribution")]
    tc, dos = ins.collect_transmission_and_dos(tp, [])
    assert tc.shape == (1, 1, 1, 0) and dos.shape == (1, 1, 3, 0)
    assert all(a.shape == (1, 1, 3, 0) for a in ins.collect_all_dos(tp, []))
    for attr in ("my_nspins", "my_npk"):
        setattr(tp, attr, 0)
        tc, dos = ins.collect_transmission_and_dos(tp)
        assert tc.size == dos.size == 0 and tc.shape[3] == 201
        assert all(a.size == 0 for a in ins.collect_all_dos(tp))
        charge = ins.collect_charge(tp)
        assert charge.shape == (tp.my_nspins, 5) and np.all(charge == 0)
        assert ins.collect_contour(tp) == {"eq": {}, "ne": {}, "loc": {}}
        setattr(tp, attr, 1)
    assert all(c.calls == [] for c in calls)


@pytest.mark.parametrize("method, result", [
    ("calculate_dos", lambda *a: np.zeros(4)),
    ("calculate_dos", lambda *a: np.zeros((1, 3))),
    ("calculate_transmission", lambda *a: np.zeros(2)),
    ("calculate_dos1", lambda *a: (np.zeros(3), np.zeros(3))),
    ("calculate_dos1", lambda *a: (np.zeros(3), np.zeros(3), np.zeros(2))),
    ("calculate_charge_distribution", lambda *a: np.zeros(4)),
])
def test_a_core_result_that_does_not_fit_raises_value_error(method, result):
    tp, ins = analysis(models.impurity_chain())
    Counting(ins, method, result)
    collector = {"calculate_dos1": ins.collect_all_dos, "calculate_charge_distribution": ins.collect_charge}.get(
        method, ins.collect_transmission_and_dos)
    with pytest.raises(ValueError):
        collector(tp)


def test_realspace_collector_walks_the_whole_list():
    tp, ins = analysis(models.impurity_chain(), lead_fermi=[0.0, 0.0],
                       analysis_parameters=dict(dos_realspace_energies=[-0.5, 0.0, 0.25]))
    shape = tp.extended_calc.wfs.gd.zeros(tp.nspins, global_array=True).shape
    block = lambda tp_, e: np.full(shape, e.real) + np.arange(shape[-1])  # noqa: E731
    calls = Counting(ins, "calculate_realspace_dos", block)
    out = ins.collect_realspace_dos(tp)
    assert out.shape == (3,) + shape and out.dtype == np.float64
    assert [c[1] for c in calls.calls] == list(ins.dos_realspace_energies)
    for n, e in enumerate(ins.dos_realspace_energies):
        np.testing.assert_array_equal(out[n], block(tp, e))
    assert ins.collect_realspace_dos(tp, []).shape == (0,) + shape
    calls.result = lambda tp_, e: np.zeros(shape[:-1] + (shape[-1] + 1,))
    with pytest.raises(ValueError, match="shape"):
        ins.collect_realspace_dos(tp)
    ins.dos_realspace_energies = None
    with pytest.raises(TypeError, match="dos_realspace_energies"):
        ins.collect_realspace_dos(tp)


# ----------------------------------------------------------------------------- profiles

def hand_made_fields(tp, shape=(6, 4, 5), fine=(12, 8, 10)):
    """Fields linear along z (the transport axis) with an x-y pattern: aa1d gives the
    line, aa2d over x the line too, aa2d over y the pattern's mean over y."""
    def field(shape, a, b):
        x, y, z = np.meshgrid(*(np.arange(n) for n in shape), indexing="ij")
        return a + b * z + 0.3 * np.cos(2 * np.pi * x / shape[0]) * (1 + y)

    d, h = tp.density, tp.extended_calc.hamiltonian
    d.nt_sG = np.array([field(shape, 1.0 + s, 0.1) for s in range(tp.nspins)])
    h.vt_sG = np.array([field(shape, -2.0 - s, 0.05) for s in range(tp.nspins)])
    d.nt_sg = np.array([field(fine, 3.0 + s, 0.2) for s in range(tp.nspins)])
    h.vt_sg = np.array([field(fine, 4.0 + s, -0.1) for s in range(tp.nspins)])
    h.vbar_g, d.rhot_g, h.vHt_g = field(fine, 0.5, 0.01), field(fine, 0.7, 0.02), field(fine, -0.3, 0.03)
    return field


def test_profiles_of_fields_linear_along_the_transport_axis():
    model, _ = spin_k_devices()
    tp, ins = analysis(model)
    field = hand_made_fields(tp)
    nt, vt, ntx, vtx, nty, vty = ins.abstract_d_and_v(tp)
    z = np.arange(5)
    for s in range(2):  # spin 0 first, not converted
        np.testing.assert_allclose(nt[s], 1.0 + s + 0.1 * z, atol=1e-13)
        np.testing.assert_allclose(vt[s], -2.0 - s + 0.05 * z, atol=1e-13)
        np.testing.assert_allclose(ntx[s], np.broadcast_to(1.0 + s + 0.1 * z, (4, 5)), atol=1e-13)
        np.testing.assert_allclose(vty[s], field((6, 4, 5), -2.0 - s, 0.05).mean(axis=1), atol=1e-13)
    assert ntx.shape == vtx.shape == (2, 4, 5) and nty.shape == vty.shape == (2, 6, 5)


def test_self_consistent_step_entries():
    model, _ = spin_k_devices()
    tp, ins = analysis(model)
    hand_made_fields(tp)
    ins.save_ele_step(tp)
    d = ins.data
    assert list(d) == ["ele_0_" + k for k in ("nt", "vt", "ntg", "vtg", "vbarg", "df", "dd", "rho", "vHt")]
    z, zf = np.arange(5), np.arange(10)
    np.testing.assert_allclose(d["ele_0_nt"], [1.0 + 0.1 * z, 2.0 + 0.1 * z], atol=1e-13)
    np.testing.assert_allclose(d["ele_0_vt"], Hartree * np.array([-2.0 + 0.05 * z, -3.0 + 0.05 * z]), atol=1e-11)
    np.testing.assert_allclose(d["ele_0_vtg"][1], Hartree * (5.0 - 0.1 * zf), atol=1e-11)
    np.testing.assert_allclose(d["ele_0_vbarg"], 0.5 + 0.01 * zf, atol=1e-13)  # Hartree, not converted
    np.testing.assert_allclose(d["ele_0_rho"], 0.7 + 0.02 * zf, atol=1e-13)
    np.testing.assert_allclose(d["ele_0_vHt"], Hartree * (-0.3 + 0.03 * zf), atol=1e-11)
    assert d["ele_0_df"].shape == d["ele_0_dd"].shape == (tp.ex_nb,)
    np.testing.assert_array_equal(d["ele_0_df"], np.diag(tp.hsd.H[0][0].recover(True)))
    np.testing.assert_array_equal(d["ele_0_dd"], np.diag(tp.hsd.D[0][0].recover(True)))
    ins.save_ele_step(tp)
    assert ins.n_ele_step == 2 and len(d) == 18 and "ele_1_vHt" in d


# ----------------------------------------------------------------------------- matrix sample

SAMPLE_ATTRIBUTES = ["lead_num", "ll_index", "ex_ll_index", "extended", "dtype", "diag_h", "upc_h", "dwnc_h",
                     "lead_nlayer", "ex_lead_nlayer", "mol_index", "nl", "nb", "length", "mol_h", "ex_nb"]


def test_matrix_sample_holds_s_minus_i_h_and_is_written_once_by_the_master():
    tp, ins = analysis(models.molecule_device(n_mol=3, n_lead=2, n_layers=2), bias=[0.1, -0.1])
    ins.save_ele_step(tp)
    assert ins.matrix_foot_print is True
    sample = ct.safe_load("matrix_sample")
    assert type(sample) is Tp_Layer_Blocks and list(vars(sample)) == SAMPLE_ATTRIBUTES
    assert sample.dtype is complex and sample.extended is True
    np.testing.assert_array_equal(sample.recover(), tp.hsd.S[0].recover() - 1j * tp.hsd.H[0][0].recover())
    os.remove("matrix_sample")
    ins.save_ele_step(tp)
    assert not os.path.exists("matrix_sample")
    tp.master = False
    other = Transport_Inspector(tp)
    other.save_ele_step(tp)
    assert not os.path.exists("matrix_sample") and other.matrix_foot_print is False


class FailingBlocks(Tp_Layer_Blocks):
    def reset_from_others(self, *args, **kw):
        raise MemoryError("no room for the sample")


def test_failed_sample_keeps_the_earlier_file(monkeypatch, tmp_path):
    tp, ins = analysis(models.impurity_chain())
    with open("matrix_sample", "wb") as f:
        pickle.dump("an earlier run's sample", f, 2)
    before = open("matrix_sample", "rb").read()
    # A context of its own: undoing the whole monkeypatch would also undo the chdir.
    with monkeypatch.context() as patch:
        patch.setattr(inspector, "Tp_Layer_Blocks", FailingBlocks)
        with pytest.raises(MemoryError):
            ins.save_ele_step(tp)
    assert open("matrix_sample", "rb").read() == before and sorted(os.listdir(tmp_path)) == [
        "analysis_data", "analysis_lock", "matrix_sample"]
    assert ins.matrix_foot_print is False and ins.n_ele_step == 0 and ins.data == {}
    ins.save_ele_step(tp)
    assert ins.matrix_foot_print is True and ins.n_ele_step == 1
    assert type(ct.safe_load("matrix_sample")) is Tp_Layer_Blocks


@pytest.mark.parametrize("complex_model", [False, True])
def test_complex_matrices_write_their_sample_without_a_warning(complex_model):
    # A flux or spin-orbit coupling makes H complex: S - iH then mixes S and H, which
    # nothing reads apart, so a sweep's log does not warn of a file the user never asked for.
    device = models.build_device(
        "complex leads", np.array([[0.2, 0.3j], [-0.3j, -0.1]]), None,
        [models.random_lead(2, seed=4, complex_=True), models.random_lead(2, seed=5, complex_=True)],
        [np.array([[0.5, 0.1j], [0.2, 0.3]]), np.array([[0.1, 0.4], [0.3j, 0.2]])], n_layers=2) \
        if complex_model else models.molecule_device(n_layers=2)
    log = io.StringIO()
    tp, ins = analysis(device, txt=log)
    for _ in range(2):
        ins.save_ele_step(tp)
    assert "matrix_sample" not in log.getvalue()
    sample = ct.safe_load("matrix_sample")
    np.testing.assert_array_equal(sample.recover(), tp.hsd.S[0].recover() - 1j * tp.hsd.H[0][0].recover())


# ----------------------------------------------------------------------------- overhead and ionic steps

@pytest.mark.parametrize("non_sc", [False, True])
def test_overhead_file(non_sc):
    tp, ins = analysis(models.impurity_chain(), kt=0.2)
    tp.non_sc = non_sc
    ins.save_overhead_data(tp)
    atoms, basis, contour = ct.safe_load("analysis_overhead", extra=ct.ase_atoms_globals())
    np.testing.assert_array_equal(atoms.positions, tp.atoms.positions)
    assert atoms is not tp.atoms and atoms.get_chemical_symbols() == tp.atoms.get_chemical_symbols()
    assert list(basis) == ["orbital_indices", "lead_orbital_indices", "ll_index", "ex_ll_index"]
    np.testing.assert_array_equal(basis["orbital_indices"], tp.orbital_indices)
    assert len(basis["ex_ll_index"]) == 2 and len(basis["ex_ll_index"][0]) == len(basis["ll_index"][0]) + 1
    assert list(contour) == ["neintmethod", "neintstep", "lead_fermi", "kt"] + ([] if non_sc else ["eqinttol"])
    assert contour["kt"] == pytest.approx(0.2) and contour["kt"] == tp.occupations.width * Hartree
    assert contour["lead_fermi"] == tp.lead_fermi and contour.get("eqinttol", tp.contour.eqinttol) == \
        tp.contour.eqinttol


def test_ionic_steps(tmp_path):
    tp, ins = analysis(models.impurity_chain())
    ins.n_bias_step = 3
    (tmp_path / "analysis_data" / "ionic_step_2").mkdir()
    (tmp_path / "analysis_data" / "ionic_step_2" / "kept").write_text("an earlier run's file")
    for step in range(2):
        tp.atoms.positions[0, 2] = step + 0.5
        ins.save_ion_step(tp)
        assert (ins.n_ion_step, ins.n_bias_step) == (step + 1, 0)
        positions = ct.safe_load(f"analysis_data/ionic_step_{step}/positions")
        assert type(positions) is np.ndarray
        np.testing.assert_array_equal(positions, tp.atoms.positions)
        assert (tmp_path / "analysis_data" / f"ionic_step_{step + 1}").is_dir()
    assert (tmp_path / "analysis_data" / "ionic_step_2" / "kept").read_text() == "an earlier run's file"


@pytest.mark.parametrize("damage", ["current directory missing", "plain file for the next one"])
def test_failed_ionic_step_keeps_the_counters(tmp_path, damage):
    tp, ins = analysis(models.impurity_chain())
    ins.n_bias_step = 2
    if damage == "current directory missing":
        (tmp_path / "analysis_data" / "ionic_step_0").rmdir()
        error = FileNotFoundError
    else:
        (tmp_path / "analysis_data" / "ionic_step_1").write_text("not a directory")
        error = NotADirectoryError
    with pytest.raises(error, match="ionic_step"):
        ins.save_ion_step(tp)
    assert (ins.n_ion_step, ins.n_bias_step) == (0, 2)
