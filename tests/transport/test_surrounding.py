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
from kovra.mpi import serial_comm
from kovra.transport.io import Transport_IO
from kovra.transport.surrounding import Side, Surrounding
from kovra.transport.workspace import Surround_WS
from models import HAND_MADE_LEADS, HandMadeLead, periodic_resample, write_hand_made_lead_files
from mpirun import run_mpi
from surround_cases import BNC, DEVICE_H, Box, calculator_double, device_grids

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

    # A missing key: the steps before it keep their results, the boundary stays as it was.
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
    assert len(side.D_asp) == 1 and side.boundary_vHt_g is before

    # A crafted file runs nothing.
    class Crafted:
        def __reduce__(self):
            return (os.mkdir, ("crafted",))

    with open("temperary_data/Lead_0", "wb") as f:
        pickle.dump({"fine_N_c": Crafted()}, f, protocol=2)
    with pytest.raises(pickle.UnpicklingError):
        side.abstract_boundary()
    assert not os.path.exists("crafted")


# ---- Surrounding set-up --------------------------------------------------------------------------

def test_surrounding_set_up(leads, read_log):
    tp = calculator_double(bias=(0.25, -0.5))
    s = Surrounding(tp)
    assert s.lead_num == 2 and s.directions == ["-", "+"] and s.initialized is True
    assert list(s.sides) == list(s.bias_index) == list(s.side_basis_index) == ["-", "+"]
    assert read_log.names == ["Lead_0", "Lead_1"]
    assert [s.sides[d].direction for d in "-+"] == ["-", "+"]
    assert s.bias_index == {"-": 0.25, "+": -0.5}
    assert s.side_basis_index["+"] is tp.lead_index[1]
    assert s.operator is tp.extended_calc.hamiltonian.poisson.operators[0]
    assert isinstance(s.nn, np.ndarray) and list(s.nn) == list(BNC)
    tp.bnc[0] = 99
    assert list(s.nn) == list(BNC)
    # The boundary arrays fit the extended grids of the calculator.
    for i, d in enumerate("-+"):
        assert s.sides[d].boundary_nt_sG.shape == (2, *tp.gd1.N_c[:2], s.nn[i])
        assert s.sides[d].boundary_vHt_g.shape == (*tp.finegd1.N_c[:2], 2 * s.nn[i])
    assert isinstance(s.ws, Surround_WS) and s.ws.name == "Surrounding"
    first = s.ws
    s.allocate_workspace()
    assert s.ws is not first and isinstance(s.ws, Surround_WS)
    for name in ("bias", "nt_sg", "nt_sG"):
        assert not hasattr(s, name)


def test_one_lead_sets_up_and_three_stop_before_any_file(leads, read_log):
    s = Surrounding(calculator_double(lead_num=1, bnc=(4,)))
    assert list(s.sides) == ["-"] and read_log.names == ["Lead_0"]

    read_log.names.clear()
    tp = calculator_double(bias=(0.0, 0.0, 0.0))
    tp.lead_num = 3
    tp.lead_index.append(np.arange(2))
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
    assert "0 raised interpolate_array" in out and "1 raised abstract_boundary failed on process 0" in out, out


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
