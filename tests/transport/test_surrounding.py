"""Electrode surroundings: the sides read their lead files and keep the resampled boundary
layers; the surroundings are set up from the calculator and move arrays between the
scattering region and the extended grids across the domain decomposition."""
import os
import pickle
import textwrap
from pathlib import Path

import numpy as np
import pytest

import kovra.transport.surrounding as surrounding
from kovra.transport import grid_side
from kovra.mpi import serial_comm
from kovra.transport.io import Transport_IO
from kovra.transport.surrounding import Side, Surrounding
from ase.units import Hartree

from kovra.transport.workspace import Surround_WS
from crafted import Call
from models import HAND_MADE_LEADS, HandMadeLead, periodic_resample, write_hand_made_lead_files
from mpirun import run_mpi
from surround_cases import BNC, DEVICE_H, Box, calculator_double, device_grids, hand_built_surrounding

HERE = Path(__file__).resolve().parent
PATHS = f"import sys; sys.path[:0] = [{str(HERE)!r}]\n"

BOUNDARY = ["boundary_vHt_g", "boundary_vHt_g1", "boundary_vt_sg_line", "boundary_nt_sg", "boundary_rhot_g_line",
            "boundary_vt_sG", "boundary_nt_sG"]


def snippet(code):
    """Code for run_mpi that imports the helpers beside this file."""
    return PATHS + textwrap.dedent(code)


@pytest.fixture
def leads(tmp_path, monkeypatch):
    """The hand-made lead files in a fresh working directory."""
    monkeypatch.chdir(tmp_path)
    return write_hand_made_lead_files()


def stored(i):
    with open(f"temperary_data/Lead_{i}", "rb") as f:
        return pickle.load(f)


def expected_boundary(record, direction, h):
    """The seven boundary arrays by the resampling rule, through numpy's own periodic
    interpolation of the stored arrays (the fine grid has twice the coarse points)."""
    nn = record["fine_N_c"][2]
    hz_fine = record["cell_cv"][2, 2] / record["fine_N_c"][2]
    hz = record["cell_cv"][2, 2] / record["N_c"][2]
    other = "+" if direction == "-" else "-"

    def fine(a, d=direction):
        return periodic_resample(a, hz_fine, h / 2, d)

    return {"boundary_vHt_g": fine(record["vHt_g"][..., :nn]),
            "boundary_vHt_g1": fine(record["vHt_g"][..., :nn], other),
            "boundary_vt_sg_line": fine(record["vt_sg"]).mean(axis=(-3, -2)),
            "boundary_nt_sg": fine(record["nt_sg"][..., :nn]),
            "boundary_rhot_g_line": fine(record["rhot_g"]).mean(axis=(-3, -2)),
            "boundary_vt_sG": periodic_resample(record["vt_sG"][..., :nn // 2], hz, h, direction),
            "boundary_nt_sG": periodic_resample(record["nt_sG"][..., :nn // 2], hz, h, direction)}


class ReadLog:
    """Transport_IO that logs the files it reads, for the module to construct."""

    names = []

    @classmethod
    def make(cls):
        cls.names = []

        class LoggingIO(Transport_IO):
            def read_data(self, bias_step=0, filename=None, option="Analysis"):
                cls.names.append(filename)
                return Transport_IO.read_data(self, bias_step, filename, option)

        return LoggingIO


@pytest.fixture
def read_log(monkeypatch):
    monkeypatch.setattr(surrounding, "Transport_IO", ReadLog.make())
    return ReadLog


# ---- Side ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("direction, index", [("-", 0), ("+", 1)])
def test_side_keeps_its_own_leads_layers_resampled(leads, read_log, direction, index):
    side = Side(direction, serial_comm, serial_comm, DEVICE_H)
    assert (side.direction, side.h_cz) == (direction, DEVICE_H) and side.tio.domain_comm is serial_comm
    side.abstract_boundary()
    assert read_log.names == [f"Lead_{index}"]
    record = stored(index)
    for name, expected in expected_boundary(record, direction, DEVICE_H).items():
        got = getattr(side, name)
        assert got.shape == expected.shape, name
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12, err_msg=name)
    # The boundary region is as wide as the resampled lead cell.
    assert side.boundary_vt_sG.shape == (2, 3, 4, BNC[index])
    assert side.boundary_vHt_g.shape == (6, 8, 2 * BNC[index])
    for key in ("D_asp", "dH_asp"):
        assert len(getattr(side, key)) == 2
        assert all(np.array_equal(g, e) for g, e in zip(getattr(side, key), record[key]))
    # A second reading gives the same values.
    first = {name: getattr(side, name) for name in BOUNDARY}
    side.abstract_boundary()
    for name in BOUNDARY:
        assert np.array_equal(getattr(side, name), first[name])


def test_abstract_boundary1_keeps_the_intermediate_arrays(leads):
    side = Side("+", serial_comm, serial_comm, DEVICE_H)
    side.abstract_boundary1()
    plain = Side("+", serial_comm, serial_comm, DEVICE_H)
    plain.abstract_boundary()
    record = stored(1)
    for name in BOUNDARY:
        assert np.array_equal(getattr(side, name), getattr(plain, name)), name
    for name in ("vHt_g", "vt_sg", "nt_sg", "rhot_g", "vt_sG", "nt_sG"):
        assert np.array_equal(getattr(side, name), record[name])
    assert np.array_equal(side.b_vHt_g0, record["vHt_g"]) and np.array_equal(side.b_vHt_g1, record["vHt_g"])
    assert not np.shares_memory(side.b_vHt_g0, side.b_vHt_g1)
    assert np.array_equal(side.vt_sg1.mean(axis=(-3, -2)), side.boundary_vt_sg_line)
    assert np.array_equal(side.rhot_g1.mean(axis=(-3, -2)), side.boundary_rhot_g_line)
    # The class pickles with its state (protocol 2, as the package's files are).
    back = pickle.loads(pickle.dumps(side, protocol=2))
    assert type(back) is Side and np.array_equal(back.boundary_nt_sG, side.boundary_nt_sG)


def test_odd_fine_layer_count_gives_its_integer_half(leads):
    # A lead cell of 23 coarse layers at the device's spacing (no resampling) whose file
    # says 45 fine layers: 45 fine and 22 coarse boundary layers.
    record = stored(0)
    N = (3, 4, 23)
    record.update(N_c=np.array(N), fine_N_c=np.array([6, 8, 45]),
                  cell_cv=np.diag([2.1, 3.2, 23 * DEVICE_H]))
    rng = np.random.default_rng(2)
    for name in ("vt_sG", "nt_sG"):
        record[name] = rng.random((2,) + N)
    for name in ("vt_sg", "nt_sg"):
        record[name] = rng.random((2, 6, 8, 46))
    for name in ("vHt_g", "rhot_g"):
        record[name] = rng.random((6, 8, 46))
    with open("temperary_data/Lead_0", "wb") as f:
        pickle.dump(record, f, protocol=2)
    side = Side("-", serial_comm, serial_comm, DEVICE_H)
    side.abstract_boundary()
    assert side.boundary_vHt_g.shape[-1] == 45 and side.boundary_nt_sg.shape[-1] == 45
    assert side.boundary_vt_sG.shape[-1] == 22
    np.testing.assert_allclose(side.boundary_vt_sG, record["vt_sG"][..., :22], rtol=0, atol=1e-15)
    np.testing.assert_allclose(side.boundary_vHt_g, record["vHt_g"][..., :45], rtol=0, atol=1e-15)


@pytest.mark.parametrize("setting, parsize, decomposed", [
    (1, (1, 1, 1), True),          # an integer equal to the domain size: only checked
    (None, (1, 1, 1), True),
    ((1, 1, 1), (1, 1, 1), False),  # three counts: used as they are
    (2, None, False),              # an integer that is not the domain size
])
def test_lead_grid_split_follows_parsize_domain(leads, monkeypatch, setting, parsize, decomposed):
    made, calls = [], []
    real_gd, real_decompose = surrounding.GridDescriptor, surrounding.decompose_domain

    def grid(N_c, cell_cv, pbc_c, comm, parsize_c):
        made.append(parsize_c)
        return real_gd(N_c, cell_cv, pbc_c, comm, parsize_c)

    def decompose(N_c, size):
        calls.append((tuple(N_c), size))
        return real_decompose(N_c, size)

    monkeypatch.setattr(surrounding, "parsize_domain", setting)
    monkeypatch.setattr(surrounding, "GridDescriptor", grid)
    monkeypatch.setattr(surrounding, "decompose_domain", decompose)
    side = Side("-", serial_comm, serial_comm, DEVICE_H)
    if parsize is None:
        with pytest.raises(AssertionError) as info:
            side.abstract_boundary()
        assert str(info.value) == ""
        assert sorted(vars(side)) == ["direction", "domain_comm", "h_cz", "kpt_comm", "tio"]
        return
    side.abstract_boundary()
    assert len(made) == 1 and isinstance(made[0], np.ndarray) and tuple(made[0]) == parsize
    assert calls == ([((3, 4, 6), 1)] if decomposed else [])


def test_slice_takes_the_first_layers_whatever_the_direction():
    a3 = np.arange(24.0).reshape(2, 3, 4)
    a4 = np.arange(48.0).reshape(2, 2, 3, 4)
    left, right = (Side.__new__(Side), Side.__new__(Side))
    left.direction, right.direction = "-", "+"
    for a in (a3, a4):
        got = left.slice(3, a)
        assert np.array_equal(got, a[..., :3]) and not np.shares_memory(got, a)
        assert np.array_equal(right.slice(3, a), got)
        empty = left.slice(0, a)
        assert empty.shape == a.shape[:-1] + (0,)
    # A strided view is cut as numpy cuts it.
    view = a4[:, ::-1, :, ::2]
    assert np.array_equal(left.slice(2, view), view[..., :2])
    with pytest.raises(IndexError):
        left.slice(5, a3)
    with pytest.raises(ValueError, match="three axes"):
        left.slice(1, np.zeros((3, 4)))


def test_side_refuses_bad_input(leads, read_log):
    side = Side("left", serial_comm, serial_comm, DEVICE_H)
    with pytest.raises(KeyError):
        side.abstract_boundary()
    assert read_log.names == [] and sorted(vars(side)) == ["direction", "domain_comm", "h_cz", "kpt_comm", "tio"]

    os.remove("temperary_data/Lead_1")
    with pytest.raises(FileNotFoundError):
        Side("+", serial_comm, serial_comm, DEVICE_H).abstract_boundary()

    # A missing key: the record is refused before anything of it is taken.
    side = Side("-", serial_comm, serial_comm, DEVICE_H)
    side.abstract_boundary()
    before = side.boundary_vHt_g
    record = stored(0)
    del record["dH_asp"]
    record["D_asp"] = [np.zeros((2, 1))]
    with open("temperary_data/Lead_0", "wb") as f:
        pickle.dump(record, f, protocol=2)
    with pytest.raises(KeyError, match="dH_asp"):
        side.abstract_boundary()
    assert len(side.D_asp) == 2 and side.boundary_vHt_g is before

    # A crafted file runs nothing.
    with open("temperary_data/Lead_0", "wb") as f:
        pickle.dump({"fine_N_c": Call(os.mkdir, "crafted")}, f, protocol=2)
    with pytest.raises(pickle.UnpicklingError):
        side.abstract_boundary()
    assert not os.path.exists("crafted")


# ---- Surrounding set-up --------------------------------------------------------------------------

@pytest.fixture(params=["double", "model"])
def calculator(request, tmp_path, monkeypatch):
    """A calculator whose lead files are written: the small double with the hand-made
    files, or the model calculator with those of its write_lead_files()."""
    monkeypatch.chdir(tmp_path)
    if request.param == "double":
        write_hand_made_lead_files()
        return calculator_double(bias=(0.25, -0.5))
    tp = model_calculator()
    tp.write_lead_files()
    tp.set_bias([0.25, -0.5])
    return tp


def test_surrounding_set_up(calculator, read_log):
    tp = calculator
    bnc = list(tp.bnc)
    s = Surrounding(tp)
    assert s.lead_num == 2 and s.directions == ["-", "+"] and s.initialized is True
    assert list(s.sides) == list(s.bias_index) == list(s.side_basis_index) == ["-", "+"]
    assert read_log.names == ["Lead_0", "Lead_1"]
    assert [s.sides[d].direction for d in "-+"] == ["-", "+"]
    assert s.bias_index == {"-": 0.25, "+": -0.5}
    assert s.side_basis_index["+"] is tp.lead_index[1]
    assert s.operator is tp.extended_calc.hamiltonian.poisson.operators[0]
    assert isinstance(s.nn, np.ndarray) and list(s.nn) == bnc
    tp.bnc[0] = 99
    assert list(s.nn) == bnc
    # The boundary arrays fit the extended grids of the calculator.
    for i, d in enumerate("-+"):
        assert s.sides[d].boundary_nt_sG.shape == (tp.nspins, *tp.gd1.N_c[:2], s.nn[i])
        assert s.sides[d].boundary_vHt_g.shape == (*tp.finegd1.N_c[:2], 2 * s.nn[i])
    assert isinstance(s.ws, Surround_WS) and s.ws.name == "Surrounding"
    first = s.ws
    s.allocate_workspace()
    assert s.ws is not first and isinstance(s.ws, Surround_WS)
    for name in ("bias", "nt_sg", "nt_sG"):
        assert not hasattr(s, name)


def test_one_lead_sets_up_and_three_stop_before_any_file(calculator, read_log):
    tp = calculator
    tp.lead_num = 1
    s = Surrounding(tp)
    assert list(s.sides) == ["-"] and read_log.names == ["Lead_0"]

    read_log.names.clear()
    if not isinstance(tp, Box):  # the model calculator refuses a third lead's bias: read as a plain holder
        from models import calculator_attributes

        tp = Box(**calculator_attributes(tp))
    tp.lead_num = 3
    tp.bias = list(tp.bias) + [0.0]
    tp.lead_index = list(tp.lead_index) + [np.arange(2)]
    s = Surrounding.__new__(Surrounding)
    with pytest.raises(IndexError):
        s.__init__(tp)
    assert read_log.names == [] and list(s.sides) == ["-", "+"] and not hasattr(s, "initialized")


# ---- capsule and uncapsule -----------------------------------------------------------------------

class WholeGrid:
    """A grid double of one process: the calls capsule and uncapsule may make of a grid."""

    def __init__(self, N_c):
        self.N_c = np.array(N_c)
        self.comm = serial_comm

    def collect(self, a):
        return np.array(a)

    def distribute(self, whole, local):
        local[...] = whole

    def zeros(self, n=(), dtype=float):
        return np.zeros(((n,) if isinstance(n, int) else tuple(n)) + tuple(self.N_c), dtype)


def embedded(ext, inner, nn):
    """The extended array by hand: ext's boundary planes around inner."""
    return np.concatenate([ext[..., :nn[0]], inner, ext[..., ext.shape[-1] - nn[1]:]], axis=-1)


@pytest.mark.parametrize("grids", ["descriptor", "double"])
@pytest.mark.parametrize("widths, fine, spins", [
    ((4, 6), False, True),     # the coarse density, as combine_nt_sG hands it
    ((4, 6), True, False),     # the fine Hartree potential, as combine_vHt_g
    ((6, 1), False, False),
    ((1, 2), True, True),
])
def test_capsule_and_uncapsule_against_arrays_by_hand(grids, widths, fine, spins):
    gd, finegd, gd1, finegd1 = device_grids(bnc=widths)
    if fine:
        gd, gd1 = finegd, finegd1
    nn = np.array(widths) * (2 if fine else 1)
    if grids == "double":
        gd, gd1 = WholeGrid(gd.N_c), WholeGrid(gd1.N_c)
    tp = Box(nspins=2)
    s = Surrounding.__new__(Surrounding)
    s.allocate_workspace()
    rng = np.random.default_rng(4)
    lead = (2,) if spins else ()
    ext = rng.normal(size=lead + tuple(gd1.N_c))
    inner = rng.normal(size=lead + tuple(gd.N_c)).astype(np.float32)
    got = s.capsule(tp, nn, inner, ext, gd1, gd)
    expected = embedded(ext, inner, nn)
    assert got.dtype == np.float64 and np.array_equal(got, expected)
    assert s.ws.local_cap_array is got and np.array_equal(s.ws.in_array, inner)
    kept = got.copy()
    # uncapsule gives back what went in, in the input's element type.
    back = s.uncapsule(tp, nn, got, gd1, gd)
    assert back.dtype == np.float64 and np.array_equal(back, inner)
    cut = s.uncapsule(tp, nn, (got + 1j * got).astype(np.complex64), gd1, gd)
    assert cut.dtype == np.complex64 and np.array_equal(cut, (inner + 1j * inner).astype(np.complex64))
    # Later calls leave an earlier result alone.
    s.capsule(tp, nn, inner + 1, ext, gd1, gd)
    assert np.array_equal(got, kept) and np.array_equal(back, inner)


def test_capsule_refuses_arrays_that_do_not_fit():
    gd, _, gd1, _ = device_grids()
    s = Surrounding.__new__(Surrounding)
    s.allocate_workspace()
    tp = Box(nspins=2)
    ext, inner = gd1.zeros(2), gd.zeros(2)
    with pytest.raises(ValueError, match=r"17 layers along the transport axis, expected 16 = 4 \+ 7 \+ 5"):
        s.capsule(tp, (4, 5), inner, ext, gd1, gd)
    with pytest.raises(ValueError, match=r"17 layers along the transport axis, expected 18"):
        s.uncapsule(tp, (5, 6), ext, gd1, gd)
    with pytest.raises(ValueError, match="at least one layer"):
        s.capsule(tp, (0, 10), inner, ext, gd1, gd)
    with pytest.raises(ValueError, match="3 spins"):
        s.capsule(tp, BNC, gd.zeros(3), gd1.zeros(3), gd1, gd)
    with pytest.raises(TypeError, match="complex128"):
        s.capsule(tp, BNC, inner + 1j, ext, gd1, gd)


# ---- several processes ---------------------------------------------------------------------------

@pytest.mark.mpi
@pytest.mark.parametrize("nprocs, splits", [
    (1, [(1, 1, 1)]),
    (2, [(1, 1, 2), (2, 1, 1)]),
    (3, [(1, 1, 3), (1, 3, 1)]),
    (4, [(1, 2, 2), (2, 2, 1)]),   # four processes oversubscribe a two-core machine
])
def test_embedding_is_the_same_on_every_split(nprocs, splits):
    run_mpi(snippet(f"""
        import numpy as np
        from kovra.mpi import world
        from kovra.transport.surrounding import Surrounding
        from surround_cases import Box, device_grids, local_part
        tp = Box(nspins=2)
        s = Surrounding.__new__(Surrounding)
        s.allocate_workspace()
        for parsize in {splits}:
            grids = device_grids(world, parsize, bnc=(4, 6))
            for fine in (False, True):
                gd, gd1 = grids[1::2] if fine else grids[::2]
                nn = np.array([4, 6]) * (2 if fine else 1)
                for lead in ((2,), ()):
                    rng = np.random.default_rng(9)
                    ext = rng.normal(size=lead + tuple(gd1.N_c))
                    inner = rng.normal(size=lead + tuple(gd.N_c))
                    expected = np.concatenate([ext[..., :nn[0]], inner, ext[..., -nn[1]:]], axis=-1)
                    got = s.capsule(tp, nn, local_part(gd, inner), local_part(gd1, ext), gd1, gd)
                    assert np.array_equal(got, local_part(gd1, expected)), (parsize, fine, lead)
                    back = s.uncapsule(tp, nn, got, gd1, gd)
                    assert np.array_equal(back, local_part(gd, inner)), (parsize, fine, lead)
                    assert (s.ws.uncap_array is None) == (world.rank != 0)
    """), nprocs=nprocs, timeout=90)


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [2, 3])
def test_a_broken_length_rule_raises_on_every_process(nprocs):
    out = run_mpi(snippet("""
        import numpy as np
        from kovra.mpi import world
        from kovra.transport.surrounding import Surrounding
        from surround_cases import Box, device_grids
        gd, _, gd1, _ = device_grids(world, (1, 1, world.size))
        s = Surrounding.__new__(Surrounding)
        s.allocate_workspace()
        tp = Box(nspins=2)
        for name, call in (("capsule", lambda: s.capsule(tp, (4, 5), gd.zeros(2), gd1.zeros(2), gd1, gd)),
                           ("uncapsule", lambda: s.uncapsule(tp, (5, 6), gd1.zeros(), gd1, gd))):
            try:
                call()
            except ValueError as exc:
                print(world.rank, name, "ValueError:", exc)
    """), nprocs=nprocs, timeout=60)
    for name, text in (("capsule", "expected 16 = 4 + 7 + 5"), ("uncapsule", "expected 18 = 5 + 7 + 6")):
        lines = [line for line in out.splitlines() if f" {name} ValueError:" in line]
        assert len(lines) == nprocs and len({line.split(" ", 1)[1] for line in lines}) == 1, out
        assert text in lines[0]


@pytest.mark.mpi
def test_sides_on_several_processes(tmp_path, monkeypatch):
    """Rank 0 of the domain keeps the boundary layers, the others None; the atomic matrices
    everywhere; a lead grid split as parsize_domain says; and a resampling that fails on
    the master raises on every process."""
    monkeypatch.chdir(tmp_path)
    write_hand_made_lead_files()
    (tmp_path / "odd").mkdir()
    monkeypatch.chdir(tmp_path / "odd")
    # 1.7 Bohr is no whole number of the device's 0.3 Bohr layers.
    write_hand_made_lead_files((HAND_MADE_LEADS[0], HandMadeLead(4, 1.7)))
    out = run_mpi(snippet(f"""
        import os
        import pickle
        import numpy as np
        import kovra.transport.surrounding as surrounding
        from kovra.mpi import serial_comm, world
        from kovra.transport.surrounding import Side
        from test_surrounding import BOUNDARY, expected_boundary, stored
        os.chdir({str(tmp_path)!r})
        for setting in (None, 2, (2, 1, 1)):
            surrounding.parsize_domain = setting
            for i, d in enumerate("-+"):
                side = Side(d, serial_comm, world, 0.3)
                side.abstract_boundary()
                record = stored(i)
                for key in ("D_asp", "dH_asp"):
                    assert all(np.array_equal(g, e) for g, e in zip(getattr(side, key), record[key]))
                if world.rank == 0:
                    for name, expected in expected_boundary(record, d, 0.3).items():
                        np.testing.assert_allclose(getattr(side, name), expected, rtol=0, atol=1e-12)
                else:
                    assert all(getattr(side, name) is None for name in BOUNDARY)
        os.chdir("odd")
        side = Side("+", serial_comm, world, 0.3)
        try:
            side.abstract_boundary()
        except ValueError as exc:
            print(world.rank, "raised", exc)
    """), nprocs=2, timeout=90)
    assert "0 raised temperary_data/Lead_1: interpolate_array" in out, out
    assert "1 raised abstract_boundary failed on process 0: ValueError: temperary_data/Lead_1: interpolate_array" in out


# ---- on the model calculator ---------------------------------------------------------------------

def model_calculator():
    """The model calculator on a two-spin chain, with its grid side (toy basis)."""
    from kovra.transport.calculator import Transport
    from test_grid_side import spin_chain

    return Transport(spin_chain(), txt=None)


def test_model_lead_files_fit_the_extended_grids(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tp = model_calculator()
    tp.write_lead_files()
    s = Surrounding(tp)
    assert list(s.nn) == list(tp.bnc)
    for i, d in enumerate("-+"):
        side, record = s.sides[d], stored(i)
        # The model's lead cells have the device's spacing: the layers come through as stored.
        assert side.boundary_vHt_g.shape == (*tp.finegd1.N_c[:2], 2 * tp.bnc[i])
        assert side.boundary_nt_sG.shape == (tp.nspins, *tp.gd1.N_c[:2], tp.bnc[i])
        np.testing.assert_allclose(side.boundary_vt_sG, record["vt_sG"], rtol=0, atol=1e-14)
        np.testing.assert_allclose(side.boundary_nt_sg, record["nt_sg"], rtol=0, atol=1e-14)
    # The device's density goes into the extended grid and comes back out unchanged.
    nt_sG = tp.gd.zeros(tp.nspins) + np.random.default_rng(1).random((tp.nspins, *tp.gd.n_c))
    ext = s.capsule(tp, s.nn, nt_sG, tp.gd1.zeros(tp.nspins), tp.gd1, tp.gd)
    assert np.array_equal(s.uncapsule(tp, s.nn, ext, tp.gd1, tp.gd), nt_sG)


# ---- the bias combination and the per-iteration updates ------------------------------------------

def combination_reference(layers, widths, bias, L, Lc):
    """The extended grids at a bias, joined by hand from the sides' layers: the Hartree
    potential and the extra potential on the fine grid (L layers), the densities on both."""
    s0, s1 = np.asarray(bias, float) / Hartree
    left, right = layers["-"], layers["+"]
    f0, f1 = 2 * widths[0], 2 * widths[1]
    m = min(f0, f1)

    def gap(a, n):
        return np.zeros(a.shape[:-1] + (n,))

    b0, b1 = left["boundary_vHt_g"], right["boundary_vHt_g"]
    return {
        "vHt_g": np.concatenate([b0 + s0, gap(b0, L - f0 - f1), b1 + s1], axis=-1),
        "extra": np.concatenate([gap(b0, f0 - m), s0 + b0[..., -m:] - right["boundary_vHt_g1"][..., -m:],
                                 gap(b0, L - f0 - f1), s1 + b1[..., :m] - left["boundary_vHt_g1"][..., :m],
                                 gap(b0, f1 - m)], axis=-1),
        "nt_sg": np.concatenate([left["boundary_nt_sg"], gap(left["boundary_nt_sg"], L - f0 - f1),
                                 right["boundary_nt_sg"]], axis=-1),
        "nt_sG": np.concatenate([left["boundary_nt_sG"], gap(left["boundary_nt_sG"], Lc - sum(widths)),
                                 right["boundary_nt_sG"]], axis=-1)}


def stencil(v, gd):
    """-1/(4 pi) times the 7-point Laplacian of a periodic whole grid: the normalisation of
    the Poisson solver's operator (it gives the charge of a Hartree potential)."""
    h = np.diag(gd.h_cv)
    return -sum((np.roll(v, 1, c) + np.roll(v, -1, c) - 2 * v) / h[c] ** 2 for c in range(3)) / (4 * np.pi)


def digest(*arrays):
    import hashlib

    return hashlib.sha256(b"".join(np.ascontiguousarray(a).tobytes() for a in arrays)).hexdigest()[:16]


def check_inner_solver(tp, fixed, calls, layers, bias):
    """The inner Poisson solver's initialisations after `calls` combinations."""
    got = tp.inner_poisson.initialize.calls
    if not fixed:
        assert got == [()]
        return
    assert len(got) == calls and all(len(c) == 2 for c in got)
    s0, s1 = np.asarray(bias, float) / Hartree
    for left, right in got:
        if tp.gd.comm.rank == 0:
            assert np.array_equal(left, layers["-"]["boundary_vHt_g"] + s0)
            assert np.array_equal(right, layers["+"]["boundary_vHt_g"] + s1)
        else:
            assert left is None and right is None


def check_combination(comm, parsize, widths, bias, fixed):
    """combine through reset_bias, twice at one bias, against the hand-joined grids;
    returns a digest of the gathered results (on the master; '' elsewhere)."""
    tp = calculator_double(comm, parsize=parsize, bias=bias, fixed=fixed, bnc=widths)
    s, layers = hand_built_surrounding(tp, widths)
    ham = tp.extended_calc.hamiltonian
    extra = []

    def recording(calc, vHt_g):
        extra.append(calc.finegd1.collect(vHt_g))
        return Surrounding.get_extra_density(s, calc, vHt_g)

    s.get_extra_density = recording
    L, Lc = tp.finegd1.N_c[2], tp.gd1.N_c[2]
    ref = combination_reference(layers, widths, bias, L, Lc)
    results = []
    for call in (1, 2):
        s.reset_bias(tp)
        if call == 1:
            vHt_g = ham.vHt_g
        assert ham.vHt_g is vHt_g and s.bias is tp.bias
        assert ham.poisson.initialize.calls == [()]
        check_inner_solver(tp, fixed, call, layers, bias)
        got = {"vHt_g": tp.finegd1.collect(ham.vHt_g), "nt_sg": tp.finegd1.collect(s.nt_sg),
               "nt_sG": tp.gd1.collect(s.nt_sG), "extra": extra[-1], "rhot": tp.finegd.collect(s.extra_rhot_g)}
        if comm.rank == 0:
            for name in ("vHt_g", "nt_sg", "nt_sG", "extra"):
                assert np.array_equal(got[name], ref[name]), (name, widths, bias)
            charge = stencil(ref["extra"], tp.finegd1)[..., 2 * widths[0]:L - 2 * widths[1]]
            np.testing.assert_allclose(got["rhot"], charge, rtol=1e-12, atol=1e-12)
            results.append(digest(*(got[k] for k in sorted(got))))
    assert ham.vt_sg.shape == (2, *tp.finegd1.n_c) and np.array_equal(ham.vt_sG, tp.gd1.zeros(2))
    # The same bias twice: the same grids.
    assert comm.rank != 0 or results[0] == results[1]
    # The calculator's bias changed in place: seen through bias, used only at the next reset_bias.
    tp.bias[1] += 0.7
    assert s.bias[1] == tp.bias[1] and s.bias_index["+"] == bias[1]
    s.refresh_vt_sG(tp)
    vt = tp.gd1.collect(ham.vt_sG)
    if comm.rank == 0:
        assert np.array_equal(vt[..., -widths[1]:], layers["+"]["boundary_vt_sG"] + bias[1] / Hartree)
    return results[0] if comm.rank == 0 else ""


def check_updates(comm, parsize):
    """The per-iteration methods after a combination, and after a new bias; returns a digest."""
    from surround_cases import atoms_held, local_part

    widths, bias = (4, 6), (0.2, -0.1)
    tp = calculator_double(comm, parsize=parsize, bias=bias, bnc=widths)
    s, layers = hand_built_surrounding(tp, widths)
    left, right = layers["-"], layers["+"]
    ham = tp.extended_calc.hamiltonian
    ns, master = tp.nspins, comm.rank == 0
    rng = np.random.default_rng(8)
    inner_v = rng.normal(size=tuple(tp.finegd.N_c))
    inner_n = rng.random((ns, *tp.gd.N_c))
    whole_vt = rng.normal(size=(ns, *tp.gd1.N_c))
    scattering = [rng.normal(size=(ns, 3)) for _ in range(2)]
    out = []
    for bias in ((0.2, -0.1), (-0.3, 0.4)):
        tp.bias[:] = bias
        s.reset_bias(tp)
        s0, s1 = np.array(bias) / Hartree
        for repeat in range(2):
            s.combine_vHt_g(tp, local_part(tp.finegd, inner_v))
            returned = s.combine_nt_sG(tp, local_part(tp.gd, inner_n))
            assert returned is s.nt_sG
            v, n = tp.finegd1.collect(ham.vHt_g), tp.gd1.collect(s.nt_sG)
            if master:
                assert np.array_equal(v, np.concatenate([left["boundary_vHt_g"] + s0, inner_v,
                                                         right["boundary_vHt_g"] + s1], axis=-1))
                assert np.array_equal(n, np.concatenate([left["boundary_nt_sG"], inner_n, right["boundary_nt_sG"]],
                                                        axis=-1))
                out += [v, n]
        vt = ham.vt_sG
        vt[...] = local_part(tp.gd1, whole_vt)
        for repeat in range(2):
            s.refresh_vt_sG(tp)
            assert ham.vt_sG is vt
            got = tp.gd1.collect(vt)
            if master:
                assert np.array_equal(got, np.concatenate([left["boundary_vt_sG"] + s0, whole_vt[..., 4:-6],
                                                           right["boundary_vt_sG"] + s1], axis=-1))
                assert s.ws.vt_sG is not None
                out.append(got)
    # Atomic corrections: the scattering region's, then the '-' side's, then the '+' side's.
    for given, full in ((scattering, scattering + left["dH_asp"] + right["dH_asp"]),
                        ([], left["dH_asp"] + right["dH_asp"])):
        tp.extended_D_asp = atoms_held(comm, ns, natoms=len(full))
        before = list(given)
        s.combine_dH_asp(tp, given)
        assert len(given) == len(before) and all(g is b for g, b in zip(given, before))
        assert sorted(ham.dH_asp) == sorted(tp.extended_D_asp)
        for a, m in ham.dH_asp.items():
            assert np.array_equal(m, full[a])
    if comm.size > 1 and comm.rank == comm.size - 1:
        assert ham.dH_asp == {}
    return digest(*out) if master else ""


CASES = [((4, 4), (0.0, 0.0)), ((4, 4), (0.2, -0.2)), ((6, 4), (0.0, 0.5)), ((6, 4), (-0.3, 0.0)),
         ((4, 6), (0.1, 0.0)), ((4, 6), (0.0, -0.4))]   # equal widths, '+' narrower, '-' narrower


@pytest.mark.parametrize("widths, bias", CASES)
def test_combine_against_grids_joined_by_hand(widths, bias):
    check_combination(serial_comm, None, widths, bias, fixed=False)


@pytest.mark.parametrize("fixed", [False, True])
def test_combine_call_pattern(fixed):
    check_combination(serial_comm, None, (4, 6), (0.2, -0.2), fixed)


def test_per_iteration_updates():
    check_updates(serial_comm, None)


def test_identical_leads_at_zero_bias_give_no_extra_density(leads):
    import shutil

    shutil.copy("temperary_data/Lead_0", "temperary_data/Lead_1")
    tp = calculator_double(bnc=(4, 4))
    s = Surrounding(tp)
    s.reset_bias(tp)
    assert not np.any(s.ws.rhot_g) and not np.any(s.extra_rhot_g)
    # At a bias the two ends differ by their shifts only.
    tp.bias[:] = (0.5, -0.5)
    s.reset_bias(tp)
    assert np.any(s.extra_rhot_g)


@pytest.mark.parametrize("side, name, call", [
    ("-", "boundary_vHt_g", "reset_bias"),
    ("+", "boundary_vHt_g1", "reset_bias"),
    ("+", "boundary_nt_sG", "reset_bias"),
    ("-", "boundary_vt_sG", "refresh_vt_sG"),
])
def test_boundary_layers_of_the_wrong_width_raise(side, name, call):
    tp = calculator_double()
    s, layers = hand_built_surrounding(tp, BNC)
    s.reset_bias(tp)
    vHt = tp.extended_calc.hamiltonian.vHt_g.copy()
    a = getattr(s.sides[side], name)
    setattr(s.sides[side], name, np.concatenate([a, a[..., :1]], axis=-1))
    with pytest.raises(ValueError, match=rf"side '\{side}': {name} has {a.shape[-1] + 1} layers along the "
                                         rf"transport axis, expected {a.shape[-1]}"):
        getattr(s, call)(tp)
    # Nothing was scattered.
    assert np.array_equal(tp.extended_calc.hamiltonian.vHt_g, vHt)


def test_combine_dH_asp_refuses_what_does_not_fit():
    tp = calculator_double()
    s, _ = hand_built_surrounding(tp, BNC)
    with pytest.raises(TypeError, match="list"):
        s.combine_dH_asp(tp, tuple(np.zeros((2, 3)) for _ in range(2)))
    with pytest.raises(IndexError, match="atom 6 beyond the 6 atoms"):
        s.combine_dH_asp(tp, [])          # six corrections for eight atoms


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs, splits", [
    (2, [(1, 1, 2), (2, 1, 1)]),
    (3, [(1, 1, 3), (1, 3, 1)]),
    (4, [(1, 2, 2), (2, 2, 1)]),   # four processes oversubscribe a two-core machine
])
def test_combination_and_updates_are_the_same_on_every_split(nprocs, splits):
    expected = [check_combination(serial_comm, None, w, b, fixed) for (w, b), fixed in ((CASES[3], True),
                                                                                        (CASES[4], False))]
    expected.append(check_updates(serial_comm, None))
    out = run_mpi(snippet(f"""
        from kovra.mpi import world
        from test_surrounding import CASES, check_combination, check_updates
        for parsize in {splits}:
            got = [check_combination(world, parsize, w, b, fixed) for (w, b), fixed in ((CASES[3], True),
                                                                                        (CASES[4], False))]
            got.append(check_updates(world, parsize))
            if world.rank == 0:
                print("digests", parsize, got)
    """), nprocs=nprocs, timeout=120)
    for parsize in splits:
        assert f"digests {parsize} {expected}" in out, out


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs", [2, 3])
def test_a_misfit_boundary_raises_on_every_process(nprocs):
    out = run_mpi(snippet("""
        import numpy as np
        from kovra.mpi import world
        from surround_cases import calculator_double, hand_built_surrounding
        tp = calculator_double(world, parsize=(1, 1, world.size))
        s, _ = hand_built_surrounding(tp, (4, 6))
        s.reset_bias(tp)
        for name, call in (("boundary_nt_sg", s.reset_bias), ("boundary_vt_sG", s.refresh_vt_sG)):
            if world.rank == 0:
                a = getattr(s.sides["+"], name)
                setattr(s.sides["+"], name, a[..., 1:])
            try:
                call(tp)
            except ValueError as exc:
                print(world.rank, name, "ValueError:", exc)
    """), nprocs=nprocs, timeout=60)
    for name in ("boundary_nt_sg", "boundary_vt_sG"):
        lines = [line.split(" ", 1)[1] for line in out.splitlines() if f" {name} ValueError:" in line]
        assert len(lines) == nprocs and len(set(lines)) == 1 and "expected" in lines[0], out


def test_end_to_end_on_the_model_calculator(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tp = model_calculator()
    tp.write_lead_files()
    s = Surrounding(tp)
    ham = tp.extended_calc.hamiltonian
    nn, L = s.nn, tp.gd1.N_c[2]
    records = [stored(0), stored(1)]
    # The combination tests the effective potential for None and rewrites the Hartree
    # potential in place: each read finds the potential the update left, none is formed
    # for it and no update runs, and it is kept as it is.
    vt = ham.vt_sg
    kept = vt.copy()
    held, read, updates = type(ham).vt_sg, [], []
    with monkeypatch.context() as patch:
        patch.setattr(type(ham), "vt_sg", property(lambda h: read.append(held.fget(h)) or read[-1], held.fset))
        patch.setattr(grid_side, "_update", lambda *a, **k: updates.append(a))
        s.reset_bias(tp)
    assert len(read) >= 1 and all(v is vt for v in read) and updates == []
    assert ham.vt_sg is vt and np.array_equal(vt, kept) and not np.array_equal(vt[0], ham.vHt_g)
    for bias in ((0.0, 0.0), (0.2, -0.2), (-0.2, 0.2)):
        tp.set_bias(list(bias))
        s.reset_bias(tp)
        shifts = np.array(bias) / Hartree
        # Boundary layers of the extended potential: the lead files' layers plus the shifts.
        v = ham.vHt_g
        np.testing.assert_array_equal(v[..., :2 * nn[0]], records[0]["vHt_g"] + shifts[0])
        np.testing.assert_array_equal(v[..., v.shape[-1] - 2 * nn[1]:], records[1]["vHt_g"] + shifts[1])
        s.combine_vHt_g(tp, tp.finegd.zeros() + 1.0)
        v = ham.vHt_g
        np.testing.assert_array_equal(v[..., :2 * nn[0]], records[0]["vHt_g"] + shifts[0])
        assert np.all(v[..., 2 * nn[0]:v.shape[-1] - 2 * nn[1]] == 1.0)
        nt = s.combine_nt_sG(tp, tp.gd.zeros(tp.nspins))
        np.testing.assert_array_equal(nt[..., L - nn[1]:], records[1]["nt_sG"])
        s.refresh_vt_sG(tp)
        np.testing.assert_array_equal(ham.vt_sG[..., :nn[0]], records[0]["vt_sG"] + shifts[0])
        np.testing.assert_array_equal(ham.vt_sG[..., L - nn[1]:], records[1]["vt_sG"] + shifts[1])
        # The extended calculation's atoms: the device's, then lead 0's, then lead 1's.
        lead_atoms = records[0]["dH_asp"] + records[1]["dH_asp"]
        first_lead_atom = len(ham.setups) - len(lead_atoms)
        s.combine_dH_asp(tp, [np.full_like(tp.extended_D_asp[a], 7.0) for a in range(first_lead_atom)])
        assert sorted(ham.dH_asp) == sorted(tp.extended_D_asp)
        for a, m in ham.dH_asp.items():
            np.testing.assert_array_equal(m, lead_atoms[a - first_lead_atom] if a >= first_lead_atom else 7.0)


def test_refresh_of_a_complex_potential_keeps_the_inner_layers():
    tp = calculator_double(bias=(0.3, 0.0))
    s, layers = hand_built_surrounding(tp, BNC)
    s.reset_bias(tp)
    ham = tp.extended_calc.hamiltonian
    ham.vt_sG = np.full(ham.vt_sG.shape, 2.0 - 1.5j)
    s.refresh_vt_sG(tp)
    v = ham.vt_sG
    assert v.dtype == complex and np.all(v[..., BNC[0]:-BNC[1]] == 2.0 - 1.5j)
    assert np.array_equal(v[..., :BNC[0]], layers["-"]["boundary_vt_sG"] + 0.3 / Hartree + 0j)
    assert np.array_equal(v[..., -BNC[1]:], layers["+"]["boundary_vt_sG"] + 0j)
