"""kovra.transport.photo_iterated, the self-consistent loop: log and stop, Landauer and
conservation limits, parallel identity, result arrays and file, plots, relation test."""
import os
import pickle
import tempfile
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
# Circular light in the x-z plane of the triangle model.
CIRCULAR = {"right": (1 / np.sqrt(2), 0, 1j / np.sqrt(2)), "left": (1 / np.sqrt(2), 0, -1j / np.sqrt(2))}


class Log:
    def __init__(self):
        self.lines = []

    def __call__(self, *values):
        self.lines.append(" ".join(str(v) for v in values))


def calculator(device, bias=(0.0, 0.0), kt=0.05, **pvt):
    tp = Transport(models.tb_model(device), txt=None, bias=list(bias), kt=kt)
    tp.pvt_kwargs = dict(pvt)
    tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])
    return tp


def vuzo(device=None, bias=(0.0, 0.0), light=True, **pvt):
    device = models.uniform_chain() if device is None else device
    pvt.setdefault("power", 1e5 if light else 0)
    tp = calculator(device, bias, **pvt)
    models.light_on_central_region(tp.PM)
    v = pi.Vuzo(tp)
    v.text = Log()
    return v


def lead_currents(v, k=0):
    """J_l = Hartree sum_E Re(i dE/2 Tr[Gamma_l G< + f_l Gamma_l (Gr - Gr^H)]) per lead, from
    the stored matrices of the last spin and k-point, with numpy."""
    out = np.zeros(v.lead_num)
    for i, e in enumerate(v.my_energies):
        gr, gl = v.retarded_greenfunctions[i], v.photon_keldysh_greenfunctions[0][i]
        for l in range(v.lead_num):
            sig = v.lead_selfenergies[l][i].recover() / H
            gam = np.zeros_like(gr)
            idx = np.ix_(v.ll_index[l][-1], v.ll_index[l][-1])
            gam[idx] = 1j * (sig - sig.conj().T)
            f = pi.fermidistribution(e - v.lead_fermi[l], v.kt)
            out[l] += (0.5j * v.dE * np.trace(gam @ gl + f * gam @ (gr - gr.conj().T))).real
    return out * H


# ----------------------------------------------------------------------------- no light

def test_no_light_two_steps_log_and_landauer_limit():
    bias = (0.1, -0.1)
    v = vuzo(models.uniform_chain(), bias=bias, light=False, eta=1e-7, energy_point_number=120,
             frequency=0.5, energy_region=[-1.0, 1.0])
    v.photonic_scf()
    s, k = v.my_nspins - 1, v.my_npk - 1
    assert v.text.lines[-4:] == [
        "**********Photonic SCF over spin: %d kpoint:%d***************" % (s, k),
        "----step----se_diff----gf_diff----(criteria:-3.0&&&&-1.0)",
        "    0       2.0       -inf", "    1       -inf       -inf"]
    assert len(v.dos) == 2 and len(v.currents) == 2
    # Landauer with an independent dense route: closed-form self-energies of the biased leads.
    Sm, Hm = v.hsd.S[0].recover(), v.hsd.H[0][0].recover()
    ref, dos_ref = 0.0, []
    for i, e in enumerate(v.my_energies):
        g_inv = e * H * Sm - Hm
        gam = []
        for l in range(2):
            sig = models.chain_self_energy(e * H - bias[l])
            idx = np.ix_(v.ll_index[l][-1], v.ll_index[l][-1])
            g_inv[idx] -= sig
            g = np.zeros_like(g_inv)
            g[idx] = 1j * (sig - np.conj(sig))
            gam.append(g)
        g = np.linalg.inv(g_inv) * H  # 1/Hartree
        gam = [x / H for x in gam]
        t12 = np.trace(gam[0] @ g @ gam[1] @ g.conj().T).real
        t21 = np.trace(gam[1] @ g @ gam[0] @ g.conj().T).real
        f = [pi.fermidistribution(e - v.lead_fermi[l], v.kt) for l in range(2)]
        ref += (v.dE * 0.5 * (t12 + t21) * (f[0] - f[1])).real
        # The DOS from a dense inverse with the stored lead self-energies.
        g_inv = e * Sm - Hm / H
        for l in range(2):
            g_inv[np.ix_(v.ll_index[l][-1], v.ll_index[l][-1])] -= v.lead_selfenergies[l][i].recover() / H
        dos_ref.append(-np.diag(np.linalg.inv(g_inv) @ Sm).imag / (2 * np.pi))
    assert v.C[s, k, 0] == pytest.approx(ref * H, rel=1e-5)
    np.testing.assert_allclose(v.DOS[s, k], np.array(dos_ref).T, rtol=1e-10, atol=1e-10 * np.abs(dos_ref).max())
    assert np.all(v.ODOS[s, k] >= -1e-12) and np.all(v.UODOS[s, k] >= -1e-12)
    np.testing.assert_allclose(v.ODOS[s, k] + v.UODOS[s, k], v.DOS[s, k], rtol=0, atol=1e-6 * v.DOS[s, k].max())
    # The records' last row is the final state's orbital sum, ascending in energy (the
    # result arrays run group after group); its current the final C.
    rising = np.argsort(v.my_energies.real)
    np.testing.assert_allclose(v.dos[-1], v.DOS[s, k].sum(axis=0)[rising], rtol=1e-12)
    np.testing.assert_allclose(v.currents[-1], v.C[s, k], rtol=1e-12)


def test_spin_outer_k_point_inner():
    calls = []

    class Spy(pi.Vuzo):
        def photonic_scf_over_sk(self, s, k):
            calls.append(("loop", s, k))

        def save_sk_result(self, s, k):
            calls.append(("save", s, k))

    tp = calculator(models.uniform_chain(), power=0, energy_point_number=8)
    v = Spy(tp)
    v.my_nspins, v.my_npk = 2, 3
    v.photonic_scf()
    assert calls == [(x, s, k) for s in range(2) for k in range(3) for x in ("loop", "save")]
    assert v.C.shape == (2, 3, 1) and v.DOS.shape == (2, 3, v.nbscat, len(v.my_energies))


# ----------------------------------------------------------------------------- light

def mirror_dimer(**kw):
    """The mirror-symmetric dimer with levels wide enough for eta = 1e-7 eV (the
    conservation remainder is of order eta over the level width)."""
    return models.mirror_dimer(coupling=0.2, **kw)


LIGHT_CASES = {
    "photodiode": (models.photodiode, (0.05, -0.05), (0, 0, 1), True),
    "mirror dimer": (mirror_dimer, (0.05, -0.05), (0, 0, 1), True),
}


def converged(make, bias, vector, aba, power=1e5, eta=1e-7, count=60, **kw):
    pvt = dict(light_normalized_vector=vector, aba=aba, power=power, eta=eta, energy_point_number=count,
               frequency=0.6, energy_region=[-1.2, 1.2], se_diff=1e-9, gf_diff=1e-9)
    pvt.update(kw)
    lit = vuzo(make(), bias=bias, **pvt)
    lit.photonic_scf()
    dark = vuzo(make(), bias=bias, **dict(pvt, power=0))
    dark.photonic_scf()
    return lit, dark


def check_conserving(lit, dark):
    dj = lead_currents(lit) - lead_currents(dark)
    assert abs(dj[0]) > 0
    assert abs(dj[0] + dj[1]) <= 1e-4 * abs(dj[0]), dj
    for s in lit.photon_retarded_selfenergies:
        w = np.linalg.eigvalsh(1j * (s - s.conj().T))
        assert w.min() >= -1e-12 * max(w.max(), 1e-300)
    assert np.all(lit.DOS >= 0)
    return dj


@pytest.mark.parametrize("case", list(LIGHT_CASES))
def test_light_converges_conserves_charge_and_keeps_the_spectral_relation(case, capsys):
    make, bias, vector, aba = LIGHT_CASES[case]
    lit, dark = converged(make, bias, vector, aba)
    assert len(lit.dos) < 200 and lit.se_diff == 1e-9
    check_conserving(lit, dark)
    # The photon self-energy is weak against the leads' broadening.
    assert max(np.abs(s).max() for s in lit.photon_retarded_selfenergies) * H < 1e-3  # eV; levels 0.02 eV wide or more
    for gei in (0, len(lit.my_energies) // 2, -1):
        capsys.readouterr()
        lit.spectrum_relation_test(gei)
        relation, hermiticity = map(float, capsys.readouterr().out.split())
        assert relation < 1e-4 * hermiticity


def test_mirror_symmetric_device_carries_no_current_at_zero_bias():
    lit, _ = converged(mirror_dimer, (0.0, 0.0), (0, 0, 1), True)
    # The scale: lead 0's inflow term Hartree sum_E |Re(i dE/2 Tr[Gamma_0 G<])| alone.
    single = 0.0
    for i in range(len(lit.my_energies)):
        sig = lit.lead_selfenergies[0][i].recover() / H
        idx = np.ix_(lit.ll_index[0][-1], lit.ll_index[0][-1])
        gl = lit.photon_keldysh_greenfunctions[0][i]
        single += abs((0.5j * lit.dE * np.trace(1j * (sig - sig.conj().T) @ gl[idx])).real) * H
    assert single > 0
    assert abs(lit.C[-1, -1, 0]) <= 1e-10 * single


def test_circular_light_conserves_charge_and_the_helicities_differ():
    currents = {}
    for name, vector in CIRCULAR.items():
        lit, dark = converged(models.triangle, (0.05, -0.05), vector, True, count=45)
        currents[name] = check_conserving(lit, dark)
    assert abs(currents["right"][0] - currents["left"][0]) > 1e-3 * abs(currents["right"][0])


# ----------------------------------------------------------------------------- parallel, file, failures

PARALLEL = """
    import numpy as np, pickle
    from types import SimpleNamespace
    import models
    from kovra.mpi import world
    from kovra.transport import photo_iterated as pi
    from kovra.transport.calculator import Transport

    class SumOnly:
        # A communicator that offers rank, size and the in-place sum only.
        def __init__(self, comm):
            self.rank, self.size, self._comm = comm.rank, comm.size, comm

        def sum(self, a, root=-1):
            return self._comm.sum(a)

    # 12 orbitals: the transform's 144 matrix elements make three chunks, dealt out
    # over the processes (the fourth gets none).
    device = models.molecule_device(n_mol=8, n_lead=2, n_layers=1, seed=3)
    device.positions = models.line_positions(device)  # the light's dipoles need the orbitals apart
    tp = Transport(models.tb_model(device), txt=None, bias=[0.05, -0.05], kt=0.05)
    tp.pvt_kwargs = dict(power=1e5, energy_point_number=30, frequency=0.6, energy_region=[-1.2, 1.2],
                         se_diff=1e-8, gf_diff=1e-8, eta=1e-6)
    tp.inspector = SimpleNamespace(lead_pairs=[[0, 1], [1, 0]])
    models.light_on_central_region(tp.PM)
    v = pi.Vuzo(tp)
    if SUM_ONLY:
        v.energy_comm = SumOnly(v.energy_comm)
    lines = []
    v.text = lambda *a: lines.append(" ".join(map(str, a)))
    v.photonic_scf()
    # What the plots draw straight after the loop, as matplotlib holds it.
    import matplotlib.pyplot as plt
    drawn = []
    for call in (v.check_occupation, v.check_dos_convergence):
        plt.figure()
        call()
        drawn.append([(line.get_xdata(), line.get_ydata()) for line in plt.gca().get_lines()])
        plt.close()
    extra = dict(ODOS=v.ODOS, UODOS=v.UODOS, x=(v.my_energies - v.fermi_level).real, energies=v.energies,
                 fermi_level=v.fermi_level, drawn=drawn)
    mine = (v.C, v.DOS, [float(e.real) for e in v.my_energies], len(v.dos), lines, extra,
            np.array(v.photon_retarded_selfenergies), np.array(v.photon_keldysh_greenfunctions), np.array(v.currents))
    parts = world.gather_object(mine, root=0)
    if world.rank == 0:
        with open("run%d%s.pickle" % (world.size, "s" if SUM_ONLY else ""), "wb") as f:
            pickle.dump(parts, f)
"""

# (processes, with a communicator that only sums: the whole grid gathered by one sum
# instead of exchanging blocks)
RUNS = [(1, False), (2, False), (3, False), (4, False), (2, True)]


@pytest.fixture(scope="module")
def parallel_runs():
    """PARALLEL's gathered results for every entry of RUNS."""
    with tempfile.TemporaryDirectory() as d:
        runs = {}
        for n, sum_only in RUNS:
            run_mpi(PARALLEL.replace("SUM_ONLY", repr(sum_only)), nprocs=n, cwd=d)
            with open(os.path.join(d, "run%d%s.pickle" % (n, "s" if sum_only else "")), "rb") as f:
                runs[n, sum_only] = pickle.load(f)
    return runs


def test_results_and_steps_are_bitwise_the_same_on_one_to_four_processes(parallel_runs):
    # Light on, twelve orbitals, eight energy groups.
    (c1, dos1, e1, steps1, lines1, _, sr1, gk1, cur1), = parallel_runs[1, False]
    assert steps1 > 3 and np.abs(sr1).max() > 0
    order = np.argsort(e1, kind="stable")
    for (n, sum_only), parts in parallel_runs.items():
        for c, dos, e, steps, lines, _, sr, gk, cur in parts:
            np.testing.assert_array_equal(c, c1)
            np.testing.assert_array_equal(cur, cur1)
            assert steps == steps1
        # Rank 0 alone logs; the lines agree but for step 0's total, 100 per process.
        assert parts[0][4][:2] == lines1[:2] and parts[0][4][3:] == lines1[3:]
        assert parts[0][4][2].split()[1] == "%.4s" % np.log10(100 * n)
        assert all(p[4] == [] for p in parts[1:])
        # Every process holds its own energies; together, in rank order, the whole grid.
        assert sum((p[2] for p in parts), []) == e1
        np.testing.assert_array_equal(np.concatenate([p[1] for p in parts], axis=-1), dos1)
        np.testing.assert_array_equal(np.concatenate([p[6] for p in parts]), sr1)
        np.testing.assert_array_equal(np.concatenate([p[7] for p in parts], axis=1), gk1)
    assert np.all(np.diff(np.array(e1)[order]) > 0)


def test_plots_straight_after_the_loop_draw_every_value_at_its_energy(parallel_runs):
    # The last step's records against the final state's orbital-resolved densities of
    # states (DOS, ODOS, UODOS over my_energies, group after group): each process draws
    # its own energies, rising, each value at its energy.
    whole = None
    for n in (1, 2, 3):
        points = []
        for c, dos, e, steps, lines, extra, *_ in parallel_runs[n, False]:
            occupation, convergence = extra["drawn"]
            order = np.argsort(extra["x"], kind="stable")
            assert len(occupation) == 3 and len(convergence) == steps
            for (x, y), per_orbital in zip(occupation, (dos, extra["ODOS"], extra["UODOS"])):
                np.testing.assert_allclose(x, extra["x"][order], rtol=0, atol=1e-14)
                np.testing.assert_allclose(y, per_orbital[0, 0].sum(axis=0)[order], rtol=1e-12, atol=1e-12)
            assert np.all(np.diff(x) > 0)
            np.testing.assert_array_equal(convergence[-1][1], occupation[0][1])
            points.append(np.array(occupation[0]))
            if n == 1:  # one process: the columns of `energies`
                np.testing.assert_allclose(x, (extra["energies"] - extra["fermi_level"]).real, rtol=0, atol=1e-14)
        joined = np.concatenate(points, axis=1)
        joined = joined[:, np.argsort(joined[0], kind="stable")]
        if whole is None:
            whole = joined
        np.testing.assert_allclose(joined, whole, rtol=1e-12, atol=1e-14)


def test_no_light_first_step_total_is_one_hundred_per_process():
    out = run_mpi("""
        from types import SimpleNamespace
        import models
        from kovra.mpi import world
        from kovra.transport import photo_iterated as pi
        from kovra.transport.calculator import Transport
        tp = Transport(models.tb_model(models.uniform_chain()), txt=None)
        tp.pvt_kwargs = dict(power=0, energy_point_number=12)
        tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])
        v = pi.Vuzo(tp)
        v.text = lambda *a: print(*a)
        v.photonic_scf_over_sk(0, 0)
    """, nprocs=2)
    assert out.splitlines()[2:] == ["    0       2.30       -inf", "    1       -inf       -inf"]


def test_a_loop_ended_by_an_exception_leaves_its_matrices_in_the_lists():
    # The log call-back fails right after the first pass: the lists hold the first
    # pass's matrices (Gr of the leads alone), not the placeholders of the set-up.
    v = vuzo(models.photodiode(), energy_point_number=12, frequency=0.6, energy_region=[-1.2, 1.2])

    def fail(*line):
        if line[0].startswith("----step"):
            raise KeyboardInterrupt

    v.text = fail
    with pytest.raises(KeyboardInterrupt):
        v.photonic_scf_over_sk(0, 0)
    n = len(v.my_energies)
    assert all(len(x) == n for x in (v.retarded_greenfunctions, *v.photon_keldysh_greenfunctions,
                                     *v.photon_keldysh_selfenergies))
    s, h = v.hsd.S[0].recover(), v.hsd.H[0][0].recover() / H
    for i in (0, n - 1):
        a = v.my_energies[i] * s - h
        for l in range(v.lead_num):
            a[np.ix_(v.ll_index[l][-1], v.ll_index[l][-1])] -= v.lead_selfenergies[l][i].recover() / H
        np.testing.assert_allclose(v.retarded_greenfunctions[i], np.linalg.inv(a), rtol=1e-10)


def test_a_loop_that_cannot_converge_stops_at_the_cap_on_every_process():
    out = run_mpi("""
        from types import SimpleNamespace
        import models
        from kovra.mpi import world
        from kovra.transport import photo_iterated as pi
        from kovra.transport.calculator import Transport
        tp = Transport(models.tb_model(models.photodiode()), txt=None)
        tp.pvt_kwargs = dict(power=1e7, energy_point_number=8, frequency=0.6, energy_region=[-1.2, 1.2],
                             se_diff=0, gf_diff=0)
        tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])
        v = pi.Vuzo(tp)
        v.text = lambda *a: None
        try:
            v.photonic_scf_over_sk(0, 0)
        except RuntimeError as e:
            print(world.rank, len(v.dos), str(e).split(":")[1][:35])
    """, nprocs=2, timeout=120)
    lines = out.splitlines()
    assert [line[:6] for line in lines] == ["0 200 ", "1 200 "]
    assert all("no convergence in 200 steps" in line for line in lines)


WORKED = """
    import numpy as np, pickle
    from types import SimpleNamespace
    import models
    from ase.units import Hartree
    from kovra.mpi import world
    from kovra.transport import photo_iterated as pi
    from kovra.transport.calculator import Transport
    tp = Transport(models.tb_model(models.uniform_chain()), txt=None)
    tp.pvt_kwargs = dict(power=0, energy_point_number=10, frequency=0.08 * Hartree,
                         energy_region=[-0.13 * Hartree, 0.12 * Hartree])
    tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])
    v = pi.Vuzo(tp)
    v.text = lambda *a: None
    v.photonic_scf_over_sk(0, 0)
    v.save_file()
    rows = world.gather_object((v.my_energies, np.array(v.dos)), root=0)
    if world.rank == 0:
        with open("rows.pickle", "wb") as f:
            pickle.dump(rows, f)
"""


def test_result_file_written_once_and_read_back_in_energy_order():
    with tempfile.TemporaryDirectory() as d:
        run_mpi(WORKED, nprocs=2, cwd=d)
        assert sorted(os.listdir(d)) == ["photon_scf_data", "rows.pickle"]
        with open(os.path.join(d, "rows.pickle"), "rb") as f:
            rows = pickle.load(f)
        with open(os.path.join(d, "photon_scf_data"), "rb") as f:
            raw = pickle.load(f)
        assert sorted(raw) == sorted(["ER_0_dos", "ER_0_occupied_dos", "ER_0_unoccupied_dos", "ER_1_dos",
                                      "ER_1_occupied_dos", "ER_1_unoccupied_dos", "ncpus", "currents", "energies"])
        assert raw["ncpus"] == 2 and len(raw["currents"]) == 2 and raw["ER_1_dos"].shape == (2, 6)
        tp = calculator(models.uniform_chain(), power=0, energy_point_number=10, frequency=0.08 * H,
                        energy_region=[-0.13 * H, 0.12 * H])
        v = pi.Vuzo(tp)
        cwd = os.getcwd()
        os.chdir(d)
        try:
            v.read_file()
        finally:
            os.chdir(cwd)
        assert list(v.index) == [0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11]
        assert v.dos.shape == (2, 12)
        # Each process's records (its energies, ascending) are the read-back columns of
        # its energies; the file's pieces run group after group.
        for energies, dos in rows:
            mine = np.isin(np.round(v.energies.real, 12), np.round(energies.real, 12))
            assert mine.sum() == 6
            np.testing.assert_array_equal(v.dos[:, mine], dos)
        pieces = np.concatenate([raw["ER_0_dos"], raw["ER_1_dos"]], axis=-1)
        np.testing.assert_array_equal(pieces[:, v.index], v.dos)
        np.testing.assert_allclose(np.diff(v.energies.real), 0.02, rtol=1e-9)
        # Without "currents" (and read under another name).
        del raw["currents"]
        other = os.path.join(d, "other")
        with open(other, "wb") as f:
            pickle.dump(raw, f, protocol=2)
        v.read_file(other)
        assert v.currents == [] and v.dos.shape == (2, 12)


def test_a_result_file_of_another_grid_is_refused(tmp_path):
    grid = dict(power=0, frequency=0.08 * H, energy_region=[-0.13 * H, 0.12 * H])
    writer = vuzo(light=False, energy_point_number=10, **grid)
    writer.photonic_scf_over_sk(0, 0)
    path = str(tmp_path / "result")
    writer.save_file(path)
    # Same count of grid energies, shifted window: the columns would be taken for the
    # reader's own energies.
    shifted = vuzo(light=False, energy_point_number=10, **dict(grid, energy_region=[-0.11 * H, 0.14 * H]))
    with pytest.raises(ValueError, match="another energy grid: its records have 12 energies from -3.40142 to "
                                         "2.58508 eV, this calculator's grid has 12 energies from -2.8572 to"):
        shifted.read_file(path)
    denser = vuzo(light=False, energy_point_number=20, **grid)
    with pytest.raises(ValueError, match="12 energies .* 21 energies"):
        denser.read_file(path)
    # A file without its grid: the count of its columns still tells another grid.
    with open(path, "rb") as f:
        data = pickle.load(f)
    del data["energies"]
    with open(path, "wb") as f:
        pickle.dump(data, f, protocol=2)
    with pytest.raises(ValueError, match="its records have 12 energies, this calculator.s grid has 21"):
        denser.read_file(path)
    writer.read_file(path)
    assert writer.dos.shape == (len(writer.dos), 12)


def test_a_result_file_naming_other_globals_is_refused(tmp_path):
    tp = calculator(models.uniform_chain(), power=0, energy_point_number=8)
    v = pi.Vuzo(tp)
    path = tmp_path / "evil"
    with open(path, "wb") as f:
        pickle.dump({"ncpus": SimpleNamespace()}, f, protocol=2)
    with pytest.raises(pickle.UnpicklingError):
        v.read_file(str(path))


@pytest.mark.parametrize("call,args", [("check_occupation", ()), ("check_occupation", (0,)),
                                       ("check_occupation_diff", ()), ("check_occupation_diff", (2, 1)),
                                       ("check_dos_convergence", ()), ("check_dos_convergence", ("u",)),
                                       ("check_dos_convergence", ("o",)), ("check_dos_convergence", ("all",)),
                                       ("check_dos_convergence", ("Unoccupied",))])
def test_plots(monkeypatch, call, args):
    tp = calculator(models.uniform_chain(), power=0, energy_point_number=8)
    v = pi.Vuzo(tp)
    rng = np.random.default_rng(0)
    n = len(v.energies)
    v.dos, v.occupied_dos, v.unoccupied_dos = (list(rng.random((12, n))) for _ in range(3))
    drawn = []
    for name in ("plot", "xlabel", "ylabel", "legend"):
        monkeypatch.setattr(pi, name, lambda *a, _n=name: drawn.append((_n, a)))
    monkeypatch.setattr(pi, "show", lambda: drawn.append(("show", ())))
    getattr(v, call)(*args)
    assert drawn[-1] == ("show", ())
    labels = [a[0] for n_, a in drawn if n_ == "legend"][0]
    if call == "check_dos_convergence":
        assert labels[-2:] == ["scf_step_10", "scf_step_11"] and len(labels) == 12
        prefix = {"u": "Unoccupied", "o": "Occupied"}.get((args or ("all",))[0][0], "Total")
        assert ("ylabel", (prefix + "DOS(Electron/eV)",)) in drawn
    else:
        assert labels == ["total", "occupied", "unoccupied"]
        ys = [a[1] for n_, a in drawn if n_ == "plot"]
        step, ref = (list(args) + [-1, 0])[:2] if call == "check_occupation_diff" else ((args or (-1,))[0], None)
        expect = np.array(v.dos)[step] - (np.array(v.dos)[ref] if ref is not None else 0)
        np.testing.assert_allclose(ys[0], expect)
    if call != "check_dos_convergence":  # that one fails in the plotting library's length check
        # Without records the plots fail before drawing.
        v.dos = v.occupied_dos = v.unoccupied_dos = []
        drawn.clear()
        with pytest.raises(IndexError):
            getattr(v, call)(*args)
        assert drawn == []


# ----------------------------------------------------------------------------- weak light

def light_current(power, omega, count=1000, eta=1e-7):
    """C of the photodiode at zero bias (cold leads: kT = 5 meV, far below the levels'
    0.3 eV distance from the Fermi level) and the photon number."""
    tp = Transport(models.tb_model(models.photodiode()), txt=None, kt=0.005)
    models.light_on_central_region(tp.PM)
    tp.pvt_kwargs = dict(power=power, frequency=omega, energy_point_number=count, eta=eta, energy_region=[-1.2, 1.2],
                         se_diff=1e-12, gf_diff=1e-9)
    tp.inspector = SimpleNamespace(lead_pairs=[[0, 1]])
    v = pi.Vuzo(tp)
    v.text = lambda *a: None
    v.photonic_scf()
    return v.C[0, 0, 0], v.photon_number


def test_weak_light_is_linear_and_per_photon_hartree_times_the_lowest_order_current():
    from kovra.transport import photo_lowest as pl

    omegas, power = [0.5, 0.6, 0.7], 100
    tp = Transport(models.tb_model(models.photodiode()), txt=None)
    models.light_on_central_region(tp.PM)
    tp.pvt_kwargs = dict(light_normalized_vector=[0, 0, 1], frequencies=omegas, energy_point_density=400, eta=1e-7,
                         power=power)
    low = pl.Vuzo(tp)
    low.calculate_current()
    per_photon_low = np.real(low.C - low.DC)[0, 0, :, 0] / (power * pl.Vuzo.NP_coff / (np.array(omegas) / H * pl.Vuzo.c))
    ratios = []
    for omega, low_value in zip(omegas, per_photon_low):
        c0, _ = light_current(0, omega)
        assert c0 != 0  # eta leaks a little current
        c1, n1 = light_current(power, omega)
        ratios.append((c1 - c0) / n1 / low_value)
    np.testing.assert_allclose(ratios, H, rtol=1e-2)
    # Linear as the power goes to 0: the departure from doubling falls with the power.
    c0, _ = light_current(0, 0.6)
    departure = []
    for p in (1000, 100):
        c1, _ = light_current(p, 0.6)
        c2, _ = light_current(2 * p, 0.6)
        departure.append(abs((c2 - c0) / (c1 - c0) - 2))
    assert 5 < departure[0] / departure[1] < 20, departure
