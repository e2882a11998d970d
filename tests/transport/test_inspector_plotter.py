"""Transport_Plotter, the reader of a run's analysis files: set-up, step-file access in
both forms, the whole arrays rebuilt from per-process pieces for every process layout,
the current against independent integrals, safe loading and bad input."""
import os
import pickle
import textwrap
from pathlib import Path

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.special import expit

from crafted import Call
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.tools import aa1d, aa2d
from mpirun import run_mpi
from plotter_steps import (BIAS, LEAD_FERMI, NE, make_run, merge_with_transport_io, write_directly,
                           write_overhead)
from step_records import KT

HERE = Path(__file__).resolve().parent


@pytest.fixture
def rundir(tmp_path, monkeypatch):
    """An empty run directory with an overhead file; matplotlib's rcParams restored after."""
    import matplotlib

    monkeypatch.chdir(tmp_path)
    os.makedirs("analysis_data/ionic_step_0")
    write_overhead()
    with matplotlib.rc_context():
        yield tmp_path


def write_step(data, bias_step=0, ion_step=0, prefix="bias_step_"):
    os.makedirs(f"analysis_data/ionic_step_{ion_step}", exist_ok=True)
    with open(f"analysis_data/ionic_step_{ion_step}/{prefix}{bias_step}", "wb") as f:
        pickle.dump(data, f, protocol=2)


def one_process_step(tc, dos=None, **extra):
    """A merged step file of one process holding the whole arrays [ns, npk, n, ne]."""
    tc = np.asarray(tc)
    data = {"newform": True, "kpt_size": 1, "domain_parsize": np.array([1, 1, 1]),
            "transmission_dimension": tc.shape, "K_0D_0_tc": tc, "bias": BIAS, "lead_fermi": LEAD_FERMI}
    if dos is not None:
        data.update(dos_dimension=np.shape(dos), K_0D_0_dos=np.asarray(dos))
    data.update(extra)
    return data


# ---- set-up and stored files ------------------------------------------------------------------

def test_construction_reads_overhead_sets_style_and_labels(rundir):
    import matplotlib

    atoms, basis, contour = write_overhead()
    p = Transport_Plotter(mode=1)
    assert (p.mode, p.ion_step, p.bias_step, p.ele_step, p.my_options) == (1, 0, 0, 0, False)
    # A copy of ASE's Atoms with a constraint loads through the safe unpickler.
    assert p.atoms == atoms and p.atoms.constraints[0].index.tolist() == [0]
    assert set(p.basis) == set(basis) and np.array_equal(p.basis["orbital_indices"], basis["orbital_indices"])
    assert p.contour.keys() == contour.keys() and p.contour["kt"] == 0.1
    assert p.xlabels == {"tc": "Energy(eV)", "dos": "Energy(eV)", "nt": "Transport Axis", "vt": "Transport Axis"}
    assert p.ylabels == {"tc": "Transmission Coefficient", "dos": "Density of States(Electron/eV)",
                         "nt": "Electron Density", "vt": "Effective Potential"}
    rc = matplotlib.rcParams
    assert [rc[k] for k in ("xtick.labelsize", "ytick.labelsize", "legend.fontsize", "axes.titlesize",
                            "axes.labelsize", "font.size")] == [18] * 6
    assert rc["figure.subplot.left"] == 0.15


@pytest.mark.parametrize("items", [2, 4])
def test_overhead_of_other_than_three_items_is_refused(rundir, items):
    write_overhead(extra=tuple(range(items)))
    with pytest.raises(ValueError, match="unpack"):
        Transport_Plotter()


@pytest.mark.parametrize("earlier, here", [
    ((), ""),
    ((1, 10, 2), "; here: analysis_data/earlier_run_1, analysis_data/earlier_run_2, analysis_data/earlier_run_10"),
])
def test_a_plotter_where_no_run_is_says_what_it_looked_for_and_where(rundir, earlier, here):
    # It raised a bare "No such file or directory: 'analysis_overhead'", where a later
    # run had moved this one aside to analysis_data/earlier_run_<k>/.
    os.remove("analysis_overhead")
    for k in earlier:
        os.makedirs(f"analysis_data/earlier_run_{k}")
    with pytest.raises(FileNotFoundError) as missing:
        Transport_Plotter()
    assert missing.value.filename == str(rundir / "analysis_overhead")
    assert missing.value.strerror == (
        "No such file or directory: no run to read here. Transport_Plotter() reads the run recorded in the directory "
        'it is made in: its "analysis_overhead" and its steps under "analysis_data/" (analysis_data/ionic_step_<i>/'
        f'bias_step_<j>), and there is no "analysis_overhead" in {rundir}. A run moved aside by a later one is read '
        f"in its own directory, analysis_data/earlier_run_<k>/ (make the plotter there){here}")


def test_mode_chooses_the_step_files_and_positions_follow_the_ionic_step(rundir):
    write_step({"bias": np.array([0.1, -0.1])}, bias_step=5, ion_step=2, prefix="abias_step_")
    for i in (0, 2):
        with open(f"analysis_data/ionic_step_{i}/positions", "wb") as f:
            pickle.dump(np.full((3, 3), float(i)), f, protocol=2)
    p = Transport_Plotter(1)
    assert p.get_info("bias", 5, 2).tolist() == [0.1, -0.1]  # old form: as stored
    assert p.get_positions(2)[0, 0] == 2.0 and p.get_positions()[0, 0] == 0.0
    p.mode = 0
    with pytest.raises(FileNotFoundError, match="analysis_data/ionic_step_2/bias_step_5"):
        p.get_info("bias", 5, 2)


# ---- old form ------------------------------------------------------------------------------

@pytest.mark.parametrize("stored, name, expected", [
    # the walk over the energy pieces stops at the first missing index
    ({"ER_0_tc": [[1.0, 2.0]], "ER_1_tc": [[3.0]], "ER_3_tc": [[9.0]]}, "tc", [[1.0, 2.0, 3.0]]),
    ({"ER_0_dos": [[1.0, 2.0]]}, "dos", [[1.0, 2.0]]),
    ({"newform": False, "ER_0_tc": [[1.0]], "ER_1_tc": [[2.0]]}, "tc", [[1.0, 2.0]]),
    ({"newform": False, "charge": [[0.5, 0.25]]}, "charge", [[0.5, 0.25]]),
])
def test_old_form(rundir, stored, name, expected):
    write_step({k: np.asarray(v) if isinstance(v, list) else v for k, v in stored.items()})
    assert Transport_Plotter().get_info(name, 0).tolist() == expected


# ---- arrays and their reductions ---------------------------------------------------------

def test_reductions_give_the_table_of_shapes_and_take_means(rundir):
    ns, npk, nlp, nb, ne = 2, 3, 2, 4, 5
    rng = np.random.default_rng(3)
    tc, dos = rng.random((ns, npk, nlp, ne)), rng.random((ns, npk, nb, ne))
    write_step(one_process_step(tc, dos))
    p = Transport_Plotter()
    for got, expected in [(p.tc(0), tc[0, :, 0].mean(0)), (p.tc(0, lp=None), tc[0].mean(0)),
                          (p.tc(0, s=None), tc[:, :, 0].mean((0, 1))), (p.tc(0, k=2), tc[0, 2, 0]),
                          (p.tc(0, 0, 1), tc[0, :, 1].mean(0)),
                          (p.dos_array(0), dos[0].mean(0)), (p.dos_array(0, s=None, k=0), dos[:, 0].mean(0)),
                          (p.dos(0), dos[0].mean(0).sum(0)), (p.dos(0, s=0, k=0), dos[0, 0].sum(0)),
                          (p.process(dos), dos[0].mean(0))]:
        assert got.shape == expected.shape
        np.testing.assert_allclose(got, expected, rtol=1e-14)

    # Means, not sums: spins at 1.0 and 3.0 give 2.0, k-points at 0.0 and 1.0 give 0.5.
    tc = np.ones((2, 2, 1, 3)) * np.array([1.0, 3.0])[:, None, None, None]
    dos = np.ones((2, 2, 1, 3)) * np.array([0.0, 1.0])[None, :, None, None]
    write_step(one_process_step(tc, dos), bias_step=1)
    assert p.tc(1, s=None, k=0).tolist() == [2.0] * 3 and p.dos_array(1).tolist() == [[0.5] * 3]
    assert p.process(np.array([[[1]], [[2]]]), s=None).dtype == float


# The reader's arguments, refused naming the argument. An atom the run does not have is
# refused too, where partial_dos and charge would otherwise add nothing, without a word.
BAD_READER_INPUT = {
    "spin beyond its axis": (lambda p: p.tc(0, s=5), IndexError, r"s \(spin\) = 5 is out of range"),
    "lead pair beyond its axis": (lambda p: p.tc(0, lp=3), IndexError, r"lp \(lead pair\) = 3"),
    "k-point beyond its axis": (lambda p: p.dos_array(0, k=4), IndexError, r"k \(k-point\) = 4"),
    "spin not an integer": (lambda p: p.dos(0, s=0.5), TypeError, r"s \(spin\) must be an integer"),
    "bias step not an integer": (lambda p: p.tc(1.5), TypeError, "bias_step must be an integer"),
    "bias step not written": (lambda p: p.tc(4), FileNotFoundError, "analysis_data/ionic_step_0/bias_step_4"),
    "negative step count": (lambda p: p.iv(-1), ValueError, "nsteps must not be negative"),
    "atom beyond the run": (lambda p: p.partial_dos(0, atom_indices=[0, 3]), IndexError, "atom 3 .*3 atoms"),
    "negative atom": (lambda p: p.charge(0, atom_indices=[-1]), IndexError, "atom -1"),
    "atom not an integer": (lambda p: p.partial_dos(0, atom_indices=[1.0]), TypeError, "atom_indices"),
}


@pytest.mark.parametrize("case", BAD_READER_INPUT)
def test_bad_input(rundir, case):
    call, error, match = BAD_READER_INPUT[case]
    write_step(one_process_step(np.ones((2, 2, 2, 3)), np.ones((2, 2, 3, 3)), charge=np.ones((2, 3))))
    with pytest.raises(error, match=match):
        call(Transport_Plotter())


# ---- the whole arrays, whatever process layout recorded them ------------------------------------

LAYOUTS = {
    # kpt ranks x domain_parsize: how each directory is made
    (1, (1, 1, 1)): "merge",
    (1, (1, 1, 2)): "mpi2",
    (2, (1, 1, 1)): "mpi2",
    (2, (1, 1, 2)): "direct",
    (1, (2, 1, 2)): "direct",
    (1, (1, 2, 2)): "direct",
    (1, (2, 2, 1)): "direct",
    (3, (1, 1, 1)): "mpi3",
    (1, (1, 1, 3)): "mpi3",  # 11 plot energies in shares of 4, 4, 3; grid slabs of 4, 3, 3 points
    # Uneven splits across the transport axis (5 x 7 points: 3 + 2 along x, 4 + 3 and
    # 3 + 2 + 2 along y): the domains' profiles average over different numbers of points.
    (1, (2, 1, 1)): "mpi2",
    (1, (1, 3, 1)): "mpi3",
    (1, (1, 2, 1)): "direct",
    (1, (3, 1, 1)): "direct",
}


def layout_dir(layout):
    return "k%d_d%d%d%d" % ((layout[0],) + layout[1])


@pytest.fixture(scope="module")
def layouts(tmp_path_factory):
    """One run directory per layout, holding bias steps 0 and 1 and an overhead file."""
    top = tmp_path_factory.mktemp("layouts")
    here = os.getcwd()
    try:
        for layout, how in LAYOUTS.items():
            os.makedirs(top / layout_dir(layout))
            os.chdir(top / layout_dir(layout))
            write_overhead()
            if how == "direct":
                write_directly(layout)
            elif how == "merge":
                merge_with_transport_io(layout)
    finally:
        os.chdir(here)
    for nprocs in (2, 3):
        chosen = [layout for layout, how in LAYOUTS.items() if how == f"mpi{nprocs}"]
        run_mpi(f"import sys; sys.path[:0] = [{str(HERE)!r}]\n" + textwrap.dedent(f"""
            import os
            from plotter_steps import merge_with_transport_io
            for layout, name in {[(layout, layout_dir(layout)) for layout in chosen]!r}:
                os.chdir({str(top)!r} + "/" + name)
                merge_with_transport_io(layout)
        """), nprocs=nprocs, cwd=top)
    return top


def current_of(run):
    """Per spin: the integral of lead pair 0's k-mean transmission times f_0 - f_1 over the plot energies."""
    e = run.energies.real
    mu = LEAD_FERMI + BIAS
    window = expit(-(e - mu[0]) / KT) - expit(-(e - mu[1]) / KT)
    return (run.arrays["tc"][:, :, 0].mean(1) * window).sum(-1) * (e[-1] - e[0]) / (len(e) - 1)


def whole(run, name):
    """What the reader must give back for `name` at bias step 0 (1 for the sc names)."""
    if name in run.arrays:
        return run.arrays[name]
    if name in ("PIC", "PIDC"):
        return run.fc[name]
    if name == "PIC_sc":
        return run.sc_current
    if name in run.diagnostics:
        return run.diagnostics[name]
    field = run.vt if name.startswith("v") else run.nt
    if name in ("vt", "nt"):
        return aa1d(field)
    if name in ("vtx", "ntx"):
        return aa2d(field, 0)
    if name in ("vty", "nty"):
        return aa2d(field, 1)
    if name == "charge":
        return run.charge()
    if name == "current":
        return current_of(run)
    raise AssertionError(name)


NAMES = ["tc", "dos", "all_dos", "occupied_dos", "unoccupied_dos", "PIC", "PIDC", "EPIC", "EEP", "EGAMMA",
         "PIC_sc", "PIDOS", "PIODOS", "PIUODOS", "vt", "vtx", "vty", "nt", "ntx", "nty", "charge", "current"]


@pytest.mark.mpi
@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("layout", list(LAYOUTS), ids=[layout_dir(x) for x in LAYOUTS])
def test_whole_arrays_do_not_depend_on_the_process_layout(layouts, monkeypatch, layout, name):
    import matplotlib

    monkeypatch.chdir(layouts / layout_dir(layout))
    with matplotlib.rc_context():
        p = Transport_Plotter()
    run = make_run(layout)
    step = 1 if name in ("PIC_sc", "PIDOS", "PIODOS", "PIUODOS") else 0
    got = p.get_info(name.replace("_sc", ""), step)
    expected = whole(run, name)
    if name.startswith("PIC") or name == "PIDC":
        # The stack of k-point ranks, one domain rank's photocurrent each (not their sum).
        assert got.shape[0] == layout[0]
        got = got.reshape(p.get_info("PIC_dimension", step))
    assert got.shape == expected.shape and got.dtype == expected.dtype
    if name in ("vt", "vtx", "vty", "nt", "ntx", "nty", "charge", "current"):
        np.testing.assert_allclose(got, expected, rtol=1e-13, atol=1e-15)
    else:
        assert np.array_equal(got, expected)


@pytest.mark.parametrize("name", ["vHt", "rho"])
def test_grid_blocks_of_an_uneven_split_give_the_mean_of_the_whole_grid(rundir, name):
    # Blocks of 3 + 2 points along x and 4 + 3 along y, two slabs along z (5 + 4).
    field = np.random.default_rng(3).random((5, 7, 9))
    parsize = (2, 2, 2)
    data = {"newform": True, "kpt_size": 1, "domain_parsize": parsize}
    for i in range(8):
        d1, d2, d3 = i // 4, (i % 4) // 2, i % 2
        data[f"K_0D_{i}_{name}"] = field[(slice(0, 3), slice(3, 5))[d1], (slice(0, 4), slice(4, 7))[d2],
                                         (slice(0, 5), slice(5, 9))[d3]]
    write_step(data)
    np.testing.assert_allclose(Transport_Plotter().get_info(name, 0), field.mean(axis=(0, 1)), rtol=1e-13)


# ---- the current against independent integrals ------------------------------------------

def current_step(t, fermi0, bias, kt=0.02, points=2001, lead_fermi=None, plot_info=True):
    """One process's step of transmission t(E) (callable, or a list of them for several
    lead pairs) on `points` plot energies on fermi0 -5 ... fermi0 +5 eV."""
    e = fermi0 + np.linspace(-5.0, 5.0, points)
    pairs = t if isinstance(t, list) else [t]
    tc = np.array([[[f(e) * np.ones_like(e) for f in pairs]]])
    extra = {"plot_info": (e + 1e-4j, e + 1e-4j, kt)} if plot_info else {}
    data = one_process_step(tc, **extra)
    data.update(bias=np.array(bias, float),
                lead_fermi=np.array([fermi0, fermi0] if lead_fermi is None else lead_fermi, float))
    return data


def landauer(t, mu0, mu1, kt, lo, hi):
    """The integral of t(E) (f(E - mu0) - f(E - mu1)) dE by adaptive quadrature."""
    value, _ = quad(lambda e: t(e) * (expit(-(e - mu0) / kt) - expit(-(e - mu1) / kt)), lo, hi,
                    points=sorted({mu0, mu1}), limit=400, epsabs=1e-12, epsrel=1e-12)
    return value


def lorentzian(centre, width):
    return lambda e: width ** 2 / ((e - centre) ** 2 + width ** 2)


ONE = lambda e: 1.0  # noqa: E731


@pytest.mark.parametrize("fermi0", [0.0, 1.0])
@pytest.mark.parametrize("case", ["ideal", "lorentzian kT 0.02", "lorentzian kT 0.1", "equal biases",
                                  "swapped biases", "two lead pairs"])
def test_current_against_independent_integrals(rundir, fermi0, case):
    v = 0.4
    if case == "ideal":
        # T = 1 across the window: the current is the bias difference (eV x transmission).
        for v in (0.1, 0.4, 1.0):
            write_step(current_step(ONE, fermi0, [v / 2, -v / 2]))
            np.testing.assert_allclose(Transport_Plotter().get_info("current", 0), [v], rtol=0, atol=1e-6)
        return
    if case.startswith("lorentzian"):
        kt = float(case.split()[-1])
        t = lorentzian(fermi0 + 0.05, kt)  # a resonance as wide as kT, inside the window
        write_step(current_step(t, fermi0, [v / 2, -v / 2], kt=kt))
        expected = landauer(t, fermi0 + v / 2, fermi0 - v / 2, kt, fermi0 - 5, fermi0 + 5)
        np.testing.assert_allclose(Transport_Plotter().get_info("current", 0), [expected], rtol=0, atol=1e-4)
        return
    t = lorentzian(fermi0 + 0.1, 0.05)
    if case == "equal biases":
        write_step(current_step(t, fermi0, [0.2, 0.2]))
        assert Transport_Plotter().get_info("current", 0).tolist() == [0.0]
    elif case == "swapped biases":
        write_step(current_step(t, fermi0, [v / 2, -v / 2]), bias_step=0)
        write_step(current_step(t, fermi0, [-v / 2, v / 2]), bias_step=1)
        p = Transport_Plotter()
        forward, backward = p.get_info("current", 0), p.get_info("current", 1)
        assert forward[0] > 0.05 and backward[0] == pytest.approx(-forward[0], rel=1e-12)
    else:
        # The current of lead pair 0 whatever the others carry.
        write_step(current_step([t, ONE], fermi0, [v / 2, -v / 2]), bias_step=0)
        write_step(current_step(t, fermi0, [v / 2, -v / 2]), bias_step=1)
        p = Transport_Plotter()
        assert p.get_info("current", 0).tolist() == p.get_info("current", 1).tolist()


def test_current_without_plot_energies_uses_the_default_grid(rundir):
    # 201 points on -5 ... 5 eV, 0.05 eV apart, kT 0.02, windows at the bare biases.
    write_step(current_step(ONE, 0.0, [0.1, -0.1], points=201, lead_fermi=[3.0, 3.0], plot_info=False))
    np.testing.assert_allclose(Transport_Plotter().get_info("current", 0), [0.2], rtol=1e-6)


def test_current_needs_the_transmission_on_the_plot_energies(rundir):
    data = current_step(ONE, 0.0, [0.1, -0.1], points=101, plot_info=False)
    write_step(data)
    with pytest.raises(ValueError, match="101"):
        Transport_Plotter().get_info("current", 0)


# ---- safety and bad input ---------------------------------------------------------------

@pytest.mark.parametrize("func", [os.system, eval])
@pytest.mark.parametrize("where", ["step", "positions", "overhead"])
def test_crafted_files_run_nothing(rundir, func, where):
    payload = "touch ran" if func is os.system else "open('ran', 'w').close()"
    crafted = {"newform": True, "bias": Call(func, payload)}
    path = {"step": "analysis_data/ionic_step_0/bias_step_0", "positions": "analysis_data/ionic_step_0/positions",
            "overhead": "analysis_overhead"}[where]
    with open(path, "wb") as f:
        pickle.dump(crafted if where != "overhead" else (crafted, {}, {}), f, protocol=2)
    with pytest.raises(pickle.UnpicklingError):
        p = Transport_Plotter()
        p.get_positions() if where == "positions" else p.get_info("bias", 0)
    assert not os.path.exists("ran")


def _pieces(shapes, **extra):
    """A merged step of one k-point rank and len(shapes) domain ranks of "tc" pieces."""
    data = {"newform": True, "kpt_size": 1, "domain_parsize": (1, 1, len(shapes)),
            "transmission_dimension": (1, 1, 2, sum(s[-1] for s in shapes))}
    data.update({f"K_0D_{d}_tc": np.ones(s) for d, s in enumerate(shapes)})
    data.update(extra)
    return data


def _without(data, key):
    return {k: v for k, v in data.items() if k != key}


@pytest.mark.parametrize("data, name, error, match", [
    (_pieces([(1, 1, 2, 3)], kpt_size=2), "tc", KeyError, "K_1D_0_tc"),
    (_without(_pieces([(1, 1, 2, 3), (1, 1, 2, 2)]), "K_0D_1_tc"), "tc", KeyError, "K_0D_1_tc"),
    (_pieces([(1, 1, 2, 3), (1, 1, 3, 2)]), "tc", ValueError, "K_0D_1_tc"),
    (_pieces([(1, 1, 2, 3)], transmission_dimension=(1, 2, 3)), "tc", ValueError, "transmission_dimension"),
    (_pieces([(1, 1, 2, 3)], transmission_dimension=(1, 2, 2, 3)), "tc", ValueError, "12"),
    (_pieces([(1, 1, 2, 3)], domain_parsize=(1, 1)), "tc", ValueError, "domain_parsize"),
    (_without(_pieces([(1, 1, 2, 3)]), "kpt_size"), "bias", KeyError, "kpt_size"),
    (_pieces([(1, 3), (1, 3)], K_0D_0_vty=np.ones((1, 2, 3)), K_0D_1_vty=np.ones((1, 3, 3)),
             domain_parsize=(1, 2, 1)), "vty", ValueError, "alike"),
    (_pieces([(1, 3)], K_0D_0_vHt=np.ones((2, 3))), "vHt", ValueError, "axes"),
])
def test_pieces_that_are_missing_or_do_not_fit(rundir, data, name, error, match):
    write_step(data)
    with pytest.raises(error, match=match):
        Transport_Plotter().get_info(name, 0)


def test_missing_step_file_is_named(rundir):
    with pytest.raises(FileNotFoundError, match="analysis_data/ionic_step_3/bias_step_7"):
        Transport_Plotter().tc(7, 3)


# ---- current-voltage and Fowler-Nordheim curves ------------------------------------------------

# 2 e^2 / h in microamperes per volt, from the exact SI values of e and h (CODATA 2018;
# ASE's CODATA 2014 constants give the same to 3e-10).
G0 = 2 * 1.602176634e-19 ** 2 / 6.62607015e-34 * 1e6


def sweep_steps(transmissions, biases, fermi0=0.0, ion_step=0):
    """Bias steps 0, 1, ... with constant transmissions on 2001 plot energies over ±5 eV."""
    for b, (t, bias) in enumerate(zip(transmissions, biases)):
        write_step(current_step(lambda e, t=t: t, fermi0, bias), bias_step=b, ion_step=ion_step)


def test_iv_of_an_ideal_conductor_is_the_conductance_quantum(rundir):
    v = np.arange(6) / 10
    sweep_steps([1.0] * 6, [[x / 2, -x / 2] for x in v], fermi0=1.0)
    sweep_steps([1.0] * 6, [[-x / 2, x / 2] for x in v], fermi0=1.0, ion_step=1)  # never read
    p = Transport_Plotter()
    volts, current = p.iv(6)
    np.testing.assert_allclose(volts, v, atol=1e-15)
    assert current.shape == (6, 1) and current[0, 0] == 0.0
    np.testing.assert_allclose(current[:, 0], G0 * v, rtol=1e-9, atol=0)
    # One recorded spin: doubled, and a spinpol that says otherwise is refused.
    assert np.array_equal(p.iv(6, False)[1], current)
    with pytest.raises(ValueError, match="spinpol=True, but the run recorded 1 spin"):
        p.iv(6, True)
    # Reversed biases reverse the current, in ascending order of the voltage.
    sweep_steps([1.0] * 6, [[-x / 2, x / 2] for x in v], fermi0=1.0)
    reversed_volts, reversed_current = p.iv(6)
    np.testing.assert_allclose(reversed_volts, -v[::-1], atol=1e-15)
    np.testing.assert_allclose(reversed_current, -current[::-1], rtol=1e-12)
    empty = p.iv(0)
    assert [a.shape for a in empty] == [(0,), (0,)]
    with pytest.raises(FileNotFoundError, match="analysis_data/ionic_step_0/bias_step_6"):
        p.iv(7)


def test_iv_bias_difference_of_leads_0_and_1(rundir):
    sweep_steps([1.0] * 4, [[x, -x] for x in (0.0, 0.1, 0.2, 0.3)])
    np.testing.assert_allclose(Transport_Plotter().iv(4)[0], [0.0, 0.2, 0.4, 0.6], atol=1e-15)


def test_fowler_nordheim_points_of_a_tunnelling_current_lie_on_a_line(rundir):
    a, b = 2e-5, 1.5
    v = np.array([0.0, 0.25, 0.4, 0.6, 0.8, 1.0])
    per_channel = G0 / 2 * 1e-6  # amperes per eV of current, one spin
    with np.errstate(divide="ignore"):
        t = np.where(v > 0, a * v * np.exp(-b / np.where(v > 0, v, 1)) / per_channel, 0.0)
    sweep_steps(t, [[x / 2, -x / 2] for x in v])
    p = Transport_Plotter()
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a zero bias is no error and no warning
        x, y = p.tvs(len(v))
        x2, y2 = p.tvs(len(v), False)
    assert not np.isfinite(x[0]) and not np.isfinite(y[0, 0])
    np.testing.assert_allclose(x[1:], 1 / v[1:], rtol=1e-14)
    # A run of one spin: the stored channel counts for both, in tvs as in iv.
    slope, intercept = np.polyfit(x[1:], y[1:, 0], 1)
    assert slope == pytest.approx(-b, abs=1e-6) and intercept == pytest.approx(np.log(2 * a), abs=1e-6)
    assert np.array_equal(y2, y, equal_nan=True) and np.array_equal(x2, x, equal_nan=True)


@pytest.mark.parametrize("runs, match", [
    ((None, None, None), None),  # step files that name no run join
    (("a", "a", "a"), None),
    (("a", "a", "b"), r"ionic_step_0/bias_step_0 to analysis_data/ionic_step_0/bias_step_1 of run a; "
                      r"analysis_data/ionic_step_0/bias_step_2 of run b"),
    ((None, "b", "b"), r"bias_step_0 recorded without a run identity; .*bias_step_1 to .*bias_step_2 of run b"),
])
def test_steps_of_two_runs_are_not_joined(rundir, runs, match):
    for b, run in enumerate(runs):
        step = current_step(lambda e: 1.0, 0.0, [0.05 * b, -0.05 * b])
        if run is not None:
            step["run_id"] = run
        write_step(step, bias_step=b)
    p = Transport_Plotter()
    for call in (p.iv, p.tvs):
        if match is None:
            assert len(call(3)[0]) == 3
        else:
            with pytest.raises(ValueError, match="different runs: .*" + match):
                call(3)


@pytest.mark.parametrize("run", [np.array(["a", "b"]), float("nan"), 7])
def test_a_run_id_that_is_not_text_is_refused_naming_its_file(rundir, run):
    # An array's truth value is ambiguous, and a NaN is unequal to itself: three steps of
    # one run would read as three runs.
    for b in range(3):
        step = current_step(lambda e: 1.0, 0.0, [0.05 * b, -0.05 * b])
        step["run_id"] = run
        write_step(step, bias_step=b)
    with pytest.raises(TypeError, match=r"ionic_step_0/bias_step_0: run_id: .* is text, got a "):
        Transport_Plotter().iv(3)


def test_a_run_id_holding_a_lone_surrogate_is_refused_naming_its_file(rundir):
    # Such text cannot go into the message that tells the runs apart (it would raise
    # UnicodeEncodeError naming no file): it is refused naming its file.
    for b, run in enumerate(["a", "a", "b\ud800"]):
        step = current_step(lambda e: 1.0, 0.0, [0.05 * b, -0.05 * b])
        step["run_id"] = run
        write_step(step, bias_step=b)
    with pytest.raises(ValueError, match=r"ionic_step_0/bias_step_2: run_id: .* lone surrogate"):
        Transport_Plotter().iv(3)


def test_a_run_of_two_spins_is_summed_not_doubled(rundir):
    v = np.array([0.0, 0.2, 0.4])
    for b, x in enumerate(v):
        one = current_step(lambda e: 0.5, 0.0, [x / 2, -x / 2])
        two = dict(one, K_0D_0_tc=np.array([[[np.full(2001, 0.5)]], [[np.full(2001, 0.25)]]]),
                   transmission_dimension=(2, 1, 1, 2001))
        write_step(two, bias_step=b)
        write_step(one, bias_step=b, ion_step=1)
    p = Transport_Plotter()
    volts, current = p.iv(3)
    # Per spin G0/2 T V, each spin as it is: the whole current is their sum.
    np.testing.assert_allclose(current, np.outer(v, [0.5, 0.25]) * G0 / 2, rtol=1e-9, atol=1e-12)
    assert np.array_equal(p.iv(3, True)[1], current)
    with pytest.raises(ValueError, match="spinpol=False, but the run recorded 2 spins"):
        p.iv(3, False)
    np.testing.assert_allclose(p.tvs(3)[1][1:], np.log(current[1:] * 1e-6 / v[1:, None] ** 2), rtol=1e-12)
    # The current map sums the two spins; a run of one spin doubles its one.
    write_step(dict(two, K_0D_0_tc=np.full((2, 1, 1, 201), 0.5), transmission_dimension=(2, 1, 1, 201),
                    plot_info=(np.linspace(-5, 5, 201) + 1e-4j,) * 2 + (0.02,)), bias_step=5)
    write_step(dict(one, K_0D_0_tc=np.full((1, 1, 1, 201), 0.5), transmission_dimension=(1, 1, 1, 201),
                    plot_info=(np.linspace(-5, 5, 201) + 1e-4j,) * 2 + (0.02,)), bias_step=6)
    np.testing.assert_allclose(p.diamond(5), p.diamond(6), rtol=1e-15)


def test_a_step_that_does_not_say_its_spins_keeps_the_defaults(rundir):
    # The old form: no dimensions; iv doubles unless told, tvs does not.
    write_step({"bias": np.array([0.1, -0.1]), "current": np.array([1.0])})
    p = Transport_Plotter()
    assert p.iv(1)[1][0, 0] == pytest.approx(G0, rel=1e-9)
    assert p.iv(1, True)[1][0, 0] == pytest.approx(G0 / 2, rel=1e-9)
    assert p.tvs(1)[1][0, 0] == pytest.approx(np.log(G0 / 2 * 1e-6 / 0.04), rel=1e-9)


# ---- densities of states and charges of chosen orbitals ----------------------------------------

# atom 0: s, p, a second p shell; atom 1: s, d; atom 2: p, s.
TABLE = np.array([[0, 0], [0, 1], [0, 1], [0, 1], [0, 1], [0, 1], [0, 1],
                  [1, 0], [1, 2], [1, 2], [1, 2], [1, 2], [1, 2],
                  [2, 1], [2, 1], [2, 1], [2, 0]])
P_X = [3, 6, 15]  # the third component of each p shell
D_Z2R2 = 10       # the third component of atom 1's d shell


@pytest.fixture
def orbitals(rundir):
    """A step whose every orbital has its own density of states and charge; atom 3 of the
    run carries no orbital of the table."""
    from ase import Atoms

    write_overhead(atoms=Atoms("H4", positions=[[0, 0, z] for z in range(4)]), orbital_indices=TABLE)
    rng = np.random.default_rng(11)
    dos = rng.random((2, 2, len(TABLE), 7))
    charge = rng.random((2, len(TABLE) + 4))
    charge[:, len(TABLE):] = 1e6  # the leads' orbitals: must never count
    write_step(one_process_step(np.ones((2, 2, 1, 7)), dos, charge=charge))
    return Transport_Plotter(), dos[0].mean(0), charge


def test_sums_over_letters_and_over_atoms_give_the_totals(orbitals):
    p, dos, charge = orbitals
    total = p.partial_dos(0)
    np.testing.assert_allclose(total, dos.sum(0), rtol=1e-14)
    for by in ([dict(orbital_type=x) for x in "SPDF"], [dict(atom_indices=[a]) for a in range(3)]):
        np.testing.assert_allclose(sum(p.partial_dos(0, **sel) for sel in by), total, rtol=1e-14)
        assert sum(p.charge(0, s=1, **sel) for sel in by) == pytest.approx(charge[1, :len(TABLE)].sum(), rel=1e-14)
    assert p.charge(0) == pytest.approx(charge[0, :len(TABLE)].sum(), rel=1e-14)


def test_direction_counts_components_shell_by_shell(orbitals):
    # A second p shell on the same atom (double zeta) has its own y, z, x.
    p, dos, charge = orbitals
    np.testing.assert_allclose(p.partial_dos(0, orbital_type="P", direction="x"), dos[P_X].sum(0), rtol=1e-14)
    np.testing.assert_allclose(sum(p.partial_dos(0, orbital_type="P", direction=d) for d in "xyz"),
                               p.partial_dos(0, orbital_type="P"), rtol=1e-14)
    assert p.charge(0, orbital_type="P", direction="x") == pytest.approx(charge[0, P_X].sum(), rel=1e-14)
    np.testing.assert_allclose(p.partial_dos(0, orbital_type="D", direction="z2r2"), dos[D_Z2R2], rtol=1e-14)
    # p shells have three components: "xz" and "x2y2" select none of them.
    assert not p.partial_dos(0, orbital_type="P", direction="xz").any()


def test_atom_lists(orbitals):
    p, dos, charge = orbitals
    assert p.partial_dos(0, atom_indices=[]).tolist() == [0.0] * 7 and p.charge(0, atom_indices=[]) == 0.0
    np.testing.assert_allclose(p.partial_dos(0, atom_indices=[2, 2, 3]), 2 * dos[13:].sum(0), rtol=1e-14)
    assert p.charge(0, s=1, atom_indices=[1, 1], orbital_type="S") == pytest.approx(2 * charge[1, 7])


def test_charges_of_a_step_of_the_model_are_the_mulliken_charges(rundir):
    # The model's density matrix at a bias, its charges stored through the analysis
    # object and the merge; the reader sums the central orbitals of the orbital table.
    import models
    from kovra.transport.calculator import Transport
    from kovra.transport.tbmodel import TBModel
    from step_records import Recorder, Whole, record

    tp = Transport(TBModel.from_device(models.molecule_device(n_mol=3, n_lead=2)), txt=None, kt=0.1,
                   bias=[0.2, -0.2])
    tp.initialize_analysis()
    tp.update_density()
    assert tp.npk == 1
    rec = record(Whole(tp.nspins, 1, 5, nb=tp.nbmol), (1, 1), 0, 0, {"tc"})
    rec["charge"] = np.array([tp.inspector.calculate_charge_distribution(tp, s, 0) for s in range(tp.nspins)])
    tp.tio.save_data(Recorder(rec), bias_step=0)
    tp.tio.arrange_analysis_data(0, 0, False)
    write_overhead(atoms=tp.atoms, orbital_indices=tp.orbital_indices)
    p = Transport_Plotter()
    atoms = sorted(set(tp.orbital_indices[:, 0]))
    for s in range(tp.nspins):
        mulliken = np.diag(tp.hsd.D[s][0].recover(True) @ tp.hsd.S[0].recover(True)).real[:tp.nbmol]
        assert p.charge(0, s=s) == pytest.approx(mulliken.sum(), rel=1e-12)
        assert sum(p.charge(0, s=s, atom_indices=[a]) for a in atoms) == pytest.approx(mulliken.sum(), rel=1e-12)


@pytest.mark.parametrize("selection, key", [
    (dict(orbital_type="p"), "p"),
    (dict(orbital_type="G"), "G"),
    (dict(orbital_type="P", direction="w"), "w"),
    (dict(direction="x"), "None"),
    (dict(orbital_type="Q", direction="x"), "Q"),
])
def test_unknown_letters_and_directions(orbitals, selection, key):
    p = orbitals[0]
    for call in (p.partial_dos, p.charge):
        with pytest.raises(KeyError, match=key):
            call(0, **selection)


# ---- current map over bias and gate ----------------------------------------------------------

def map_step(t, plot_info=True, fermi0=0.3, spacing=0.05):
    """One step whose transmission is t (201 values) on the plot path fermi0 - 5 ... fermi0 + 5 eV."""
    t = np.asarray(t, float)
    e = fermi0 + spacing * (np.arange(len(t)) - (len(t) - 1) / 2)
    extra = {"plot_info": (e + 1e-4j, e + 1e-4j, 0.02)} if plot_info else {}
    write_step(one_process_step(t[None, None, None], **extra))


@pytest.mark.parametrize("dense_level", [1, 2])
def test_map_of_an_ideal_conductor(rundir, dense_level):
    map_step(np.ones(201))
    p = Transport_Plotter()
    currents = p.diamond(0, dense_level=dense_level)
    assert currents.shape == (30 * dense_level, 140 * dense_level)
    # Row j: a window of 2j grid steps of 10 / (201 dl - 1) eV, i.e. that bias in volts.
    bias = 2 * np.arange(30 * dense_level) * 10 / (201 * dense_level - 1)
    np.testing.assert_allclose(currents, np.repeat((G0 * bias)[:, None], 140 * dense_level, axis=1), rtol=2e-4)
    assert not currents[0].any()
    assert np.array_equal(p.diamond(0, dense_level=dense_level, spinpol=False), currents)
    with pytest.raises(ValueError, match="spinpol=True, but the run recorded 1 spin"):
        p.diamond(0, dense_level=dense_level, spinpol=True)


@pytest.mark.parametrize("plot_info", [True, False])
def test_map_window_of_every_entry(rundir, plot_info):
    m = 97
    t = np.zeros(201)
    t[m] = 1.0
    map_step(t, plot_info=plot_info)
    currents = Transport_Plotter().diamond(0)
    j, i = np.indices((30, 140))
    inside = (i + 30 - j <= m) & (m < i + 30 + j)
    assert np.array_equal(currents > 0, inside)
    np.testing.assert_allclose(currents[inside], G0 * 0.05, rtol=2e-4)


@pytest.mark.parametrize("step, dense_level, error", [
    (dict(t=np.ones(201)), 0, ZeroDivisionError),
    (dict(t=np.ones(201)), -1, ValueError),
    (dict(t=np.ones(101)), 1, ValueError),
    (dict(t=np.ones(101), plot_info=False), 1, ValueError),
    (dict(t=np.ones(201), spacing=0.04), 1, ValueError),
])
def test_map_refuses(rundir, step, dense_level, error):
    map_step(**step)
    with pytest.raises(error):
        Transport_Plotter().diamond(0, dense_level=dense_level)
