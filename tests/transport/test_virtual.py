"""The model transport calculator of kovra.transport.virtual: a transport calculator built
from a stored matrix sample and stored lead matrices, for the lowest-order photocurrent."""
import importlib
import os
import pickle
import re
import sys
import types

import numpy as np
import pytest
from ase.utils.timing import Timer

import kovra.mpi
import models
from crafted import Call
from kovra.dft.output import PAWTextOutput
from kovra.dft.wavefunctions.base import EmptyWaveFunctions
from kovra.transport.layer_blocks import (Banded_Sparse_HSD, CP_Sparse_HSD, Tp_Layer_Blocks, Tp_Sparse_HSD,
                                          Tp_Sparse_PM)
from kovra.transport.photo_lowest import Vuzo
from kovra.transport.virtual import Transport

CONTAINERS = ["Tp_Sparse_HSD", "Banded_Sparse_HSD", "Tp_Sparse_PM", "CP_Sparse_HSD"]

DEVICES = {
    "uniform chain": lambda: models.uniform_chain(n_central=3, n_layers=2),
    # Two-orbital non-orthogonal leads with non-symmetric couplings: a swapped array or a
    # transposed coupling changes the self-energy.
    "multi-orbital leads": lambda: models.molecule_device(n_mol=3, n_lead=2, n_layers=2),
}


def keywords(**extra):
    return dict(lead_fermi=[0.0, 0.0], bias=[0.3, -0.2], **extra)


@pytest.fixture(params=list(DEVICES))
def stored(request, tmp_path, monkeypatch):
    """A device whose model files lie in the (temporary) working directory."""
    device = DEVICES[request.param]()
    sample = models.write_model_files(device, tmp_path)
    monkeypatch.chdir(tmp_path)
    return types.SimpleNamespace(device=device, sample=sample, path=tmp_path)


@pytest.fixture
def chain_files(tmp_path, monkeypatch):
    device = models.uniform_chain(n_layers=2)
    models.write_model_files(device, tmp_path)
    monkeypatch.chdir(tmp_path)
    return device


def dense(block):
    return block.recover()


def construct(**kw):
    """(the object, the exception its construction raised or None): what a failed
    constructor leaves behind."""
    tp = Transport.__new__(Transport)
    try:
        tp.__init__(**kw)
    except Exception as exc:        # noqa: BLE001 - the test inspects it
        return tp, exc
    return tp, None


def all_blocks(layered):
    out = [layered.mol_h]
    for name in ("diag_h", "upc_h", "dwnc_h"):
        out += [b for chain in getattr(layered, name) for b in chain]
    return out


# ----------------------------------------------------------------------------- the module

def test_module_binds_its_names_in_order_and_transport_has_two_own_operations():
    virtual = sys.modules["kovra.transport.virtual"]
    names = [n for n in vars(virtual) if not n.startswith("__")]
    assert names == ["pickle", "np", "mpi", "Timer", "PAWTextOutput", "EmptyWaveFunctions", *CONTAINERS,
                     "Transport"]
    assert virtual.mpi is kovra.mpi and virtual.Timer is Timer and virtual.Tp_Sparse_PM is Tp_Sparse_PM
    assert Transport.__bases__ == (PAWTextOutput,)
    own = [n for n, v in vars(Transport).items() if callable(v)]
    assert own == ["__init__", "initialize"]
    assert "not physical" in " ".join(virtual.__doc__.split())
    assert "not physical" in " ".join(Transport.__doc__.split())


@pytest.mark.parametrize("missing", [["Tp_Sparse_HSD"], ["Banded_Sparse_HSD"], ["Tp_Sparse_PM", "CP_Sparse_HSD"],
                                     ["CP_Sparse_HSD"], CONTAINERS])
def test_a_missing_container_class_fails_the_import_and_the_module_is_not_kept(monkeypatch, missing):
    import kovra.transport.layer_blocks as real

    double = types.ModuleType("kovra.transport.layer_blocks")
    for name in CONTAINERS:
        if name not in missing:
            setattr(double, name, getattr(real, name))
    monkeypatch.setitem(sys.modules, "kovra.transport.layer_blocks", double)
    monkeypatch.delitem(sys.modules, "kovra.transport.virtual")
    with pytest.raises(ImportError, match=f"cannot import name '{missing[0]}' from 'kovra.transport.layer_blocks'"):
        importlib.import_module("kovra.transport.virtual")
    assert "kovra.transport.virtual" not in sys.modules
    # A later import starts again from the beginning.
    monkeypatch.setitem(sys.modules, "kovra.transport.layer_blocks", real)
    again = importlib.import_module("kovra.transport.virtual")
    assert again.Transport is not Transport and again.Transport.__bases__ == (PAWTextOutput,)


# ----------------------------------------------------------------------------- a complete model

def test_every_attribute_of_the_model(stored):
    device, sample = stored.device, stored.sample
    tag = object()
    kw = keywords(power=100, eta=1e-4, anything=tag)
    tp = Transport(**kw)

    assert list(vars(tp)) == ["pvt_kwargs", "filename", "wfs", "lead_fermi", "bias", "lead_pairs", "lead_num",
                              "kpt_comm", "energy_comm", "txt", "lead_layer_index", "lead_hsd", "lead_couple_hsd",
                              "nspins", "npk", "my_npk", "my_nspins", "nbmol", "hsd", "PM", "timer"]
    assert tp.pvt_kwargs == kw and tp.pvt_kwargs["anything"] is tag
    assert tp.lead_fermi is kw["lead_fermi"] and tp.bias is kw["bias"]
    assert tp.filename == "vtp.txt"
    assert tp.wfs is EmptyWaveFunctions and EmptyWaveFunctions.world is kovra.mpi.world
    assert tp.lead_pairs == [[0, 1]] and tp.lead_num == 2 and type(tp.lead_num) is int
    assert tp.kpt_comm is not tp.energy_comm
    assert (tp.kpt_comm.size, tp.kpt_comm.rank, tp.energy_comm.size, tp.energy_comm.rank) == (1, 0, 1, 0)
    assert (tp.nspins, tp.npk, tp.my_npk, tp.my_nspins) == (1, 1, 1, 1)
    assert isinstance(tp.timer, Timer)
    # What the photocurrent set-up must find missing, so that it takes its fall-backs.
    for name in ("inspector", "occupations", "gd", "selfenergies"):
        assert not hasattr(tp, name)
    assert not hasattr(tp.wfs, "kd")

    # The sample read is the device's S - iH; nbmol is its size without buffer layers.
    hsd = tp.hsd
    np.testing.assert_array_equal(dense(hsd.S[0]), device.s - 1j * device.h)
    assert tp.nbmol == len(device.h) < hsd.S[0].ex_nb
    assert type(tp.nbmol) is int
    assert tp.lead_layer_index is hsd.S[0].ll_index
    for mine, theirs in zip(tp.lead_layer_index, device.ll_index):
        assert all(np.array_equal(a, b) for a, b in zip(mine, theirs))
    assert not hasattr(hsd, "band_indices")

    assert type(hsd) is Tp_Sparse_HSD and hsd.dtype == "complex128" and hsd.extended
    assert hsd.ll_index is tp.lead_layer_index and (hsd.ns, hsd.npk) == (1, 1)
    pm = tp.PM
    assert type(pm) is Tp_Sparse_PM and pm.dtype is complex and pm.npk == 1
    one = hsd.S[0]
    assert isinstance(one, Tp_Layer_Blocks)
    for other in (hsd.H[0][0], hsd.D[0][0], pm.Px[0], pm.Py[0], pm.Pz[0]):
        assert other is one
    # G: blocks of its own (buffers included) holding -1 x the sample.
    np.testing.assert_array_equal(hsd.G.recover(ex=True), -one.recover(ex=True))
    mats = [b.mat for b in all_blocks(one)]
    for block in all_blocks(hsd.G):
        assert not any(np.shares_memory(block.mat, m) for m in mats)

    for i, lead in enumerate(device.leads):
        onsite, couple = tp.lead_hsd[i], tp.lead_couple_hsd[i]
        assert type(onsite) is Banded_Sparse_HSD and type(couple) is CP_Sparse_HSD
        assert onsite.dtype == couple.dtype == "float64"
        np.testing.assert_array_equal(dense(onsite.S[0]), lead.s00)
        np.testing.assert_array_equal(dense(couple.S[0]), lead.s01)
        for flag in ("H", "D"):
            np.testing.assert_array_equal(dense(getattr(onsite, flag)[0][0]), lead.h00)
            np.testing.assert_array_equal(dense(getattr(couple, flag)[0][0]), lead.h01)

    tp.text("row", np.arange(3), np.eye(2))
    tp.txt.write("end")
    tp.txt.flush()
    assert (stored.path / "vtp.txt").read_text() == "row [0 1 2] [[1. 0.] [0. 1.]]\nend"


def test_lead_self_energies_of_the_photocurrent_set_up_follow_the_stored_leads(stored):
    """The set-up builds the lead self-energies from the containers the files filled,
    each biased: lead i's self-energy at E is that of the stored lead at E - bias[i]."""
    device = stored.device
    tp = Transport(**keywords(light_normalized_vector=(0, 0, 1)))
    pvt = Vuzo(tp)
    assert len(pvt.selfenergies) == 2
    energies = np.array([-2.5, -0.7, 0.0, 0.4, 1.9, 3.1]) + 0.02j
    for i, (se, lead, bias) in enumerate(zip(pvt.selfenergies, device.leads, tp.bias)):
        for e in energies:
            sigma = se(e).recover()
            z = e - bias
            if device.leads[0].size == 1:
                np.testing.assert_allclose(sigma, [[models.chain_self_energy(z)]], rtol=0, atol=1e-10)
            else:
                # Surface Dyson equation of the stored lead: Sigma = M01 (M00 - Sigma)^-1 M10.
                m00, m01 = z * lead.s00 - lead.h00, z * lead.s01 - lead.h01
                m10 = z * lead.s01.conj().T - lead.h01.conj().T
                np.testing.assert_allclose(m01 @ np.linalg.solve(m00 - sigma, m10), sigma,
                                           rtol=0, atol=1e-10)


@pytest.mark.parametrize("leading_axes", [0, 1, 2])
@pytest.mark.parametrize("sequence", [tuple, list])
def test_lead_files_with_leading_axes_as_tuple_or_list_read_as_matrices(tmp_path, monkeypatch, leading_axes,
                                                                        sequence):
    # One orbital per layer: the stored arrays are 1 x 1 (or 1 x 1 x 1 x 1) and must reach
    # the containers as 1 x 1 matrices, never as scalars.
    device = models.uniform_chain(n_layers=1)
    models.write_model_files(device, tmp_path, leading_axes=leading_axes, sequence=sequence)
    monkeypatch.chdir(tmp_path)
    tp = Transport(**keywords())
    for i, lead in enumerate(device.leads):
        for container, matrix in ((tp.lead_hsd[i].S[0], lead.s00), (tp.lead_couple_hsd[i].H[0][0], lead.h01)):
            got = dense(container)
            assert got.shape == (1, 1)
            np.testing.assert_array_equal(got, matrix)


def test_a_sample_with_a_band_index_table_hands_it_to_the_device_container(tmp_path, monkeypatch):
    device = models.uniform_chain()
    sample = models.matrix_sample(models.device_containers(device).hsd)
    sample.band_indices = [np.arange(2)]
    models.write_model_files(device, tmp_path, sample=sample)
    monkeypatch.chdir(tmp_path)
    tp = Transport(**keywords())
    np.testing.assert_array_equal(tp.hsd.band_indices[0], np.arange(2))
    assert tp.hsd.band_indices is tp.hsd.S[0].band_indices


def test_a_matrix_sample_written_by_a_transport_runs_recording(tmp_path, monkeypatch):
    """The sample that the recording writes at the first self-consistent step of a model
    transport run reads, and the photocurrent runs on it with the stored leads."""
    from kovra.transport.calculator import Transport as ModelCalculator

    monkeypatch.chdir(tmp_path)
    device = models.molecule_device(n_mol=3, n_lead=2, n_layers=2)
    run = ModelCalculator(models.tb_model(device), txt=None)
    run.initialize_analysis()
    run.update_density()
    run.inspector.save_ele_step(run)                 # the step of a bias step that writes the sample
    models.write_lead_hs_matrices(device, tmp_path)

    tp = Transport(**keywords(light_normalized_vector=(0, 0, 1), frequencies=[1.0]))
    s, h = run.hsd.S[0], run.hsd.H[0][0]
    np.testing.assert_array_equal(dense(tp.hsd.S[0]), s.recover() - 1j * h.recover())
    np.testing.assert_array_equal(tp.hsd.G.recover(ex=True), 1j * h.recover(ex=True) - s.recover(ex=True))
    assert tp.nbmol == run.nbmol and not hasattr(tp.hsd, "band_indices")
    for mine, theirs in zip(tp.lead_layer_index, run.hsd.ll_index):
        assert all(np.array_equal(a, b) for a, b in zip(mine, theirs))
    pvt = Vuzo(tp)
    pvt.calculate_current()
    assert pvt.C.shape == (1, 1, 1, 1) and np.isfinite(pvt.C).all()


def test_a_second_initialize_reads_every_file_again(chain_files, tmp_path):
    tp = Transport(**keywords())
    first = {n: getattr(tp, n) for n in ("kpt_comm", "energy_comm", "hsd", "PM", "lead_hsd", "timer")}
    # Other files, other keywords: a shifted chain with another sample.
    shifted = models.uniform_chain(eps=0.25, t=-0.8, n_layers=2)
    models.write_model_files(shifted, tmp_path)
    tp.pvt_kwargs["bias"] = [0.0, 0.0]
    tp.initialize()
    for name, before in first.items():
        assert getattr(tp, name) is not before
    assert tp.bias == [0.0, 0.0]
    np.testing.assert_array_equal(dense(tp.hsd.S[0]), shifted.s - 1j * shifted.h)
    np.testing.assert_array_equal(dense(tp.lead_hsd[1].H[0][0]), [[0.25]])
    np.testing.assert_array_equal(dense(tp.lead_couple_hsd[0].D[0][0]), [[-0.8]])
    # A second calculator sets the shared placeholder's world again, to the same world.
    Transport(**keywords())
    assert EmptyWaveFunctions.world is kovra.mpi.world


# ----------------------------------------------------------------------------- failures

BASE = ["pvt_kwargs", "filename", "wfs"]


def _drop(name):
    os.remove(name)


def _store(name, obj):
    with open(name, "wb") as f:
        pickle.dump(obj, f, 2)


def _lead_file(i, obj):
    _store(f"lead_hs_matrix{i}", obj)


def _chain_arrays(dtype=np.float64, n=4):
    return [np.ones((1, 1), dtype) for _ in range(n)]


FAILURES = {
    # case: (file change, keywords, error, message, attributes set when it fails)
    "no matrix sample": (lambda: _drop("matrix_sample"), keywords(), FileNotFoundError, "matrix_sample", BASE),
    "the sample is read first": (lambda: _drop("matrix_sample"), {"bias": [0, 0]}, FileNotFoundError,
                                 "matrix_sample", BASE),
    "no lead_fermi": (None, {"bias": [0, 0]}, KeyError, "lead_fermi", BASE),
    "no bias": (None, {"lead_fermi": [0, 0]}, KeyError, "bias", BASE + ["lead_fermi"]),
    "no file of lead 1": (lambda: _drop("lead_hs_matrix1"), keywords(), FileNotFoundError, "lead_hs_matrix1", None),
    "three arrays": (lambda: _lead_file(1, _chain_arrays(n=3)), keywords(), ValueError, "expected 4 arrays", None),
    "five arrays": (lambda: _lead_file(1, tuple(_chain_arrays(n=5))), keywords(), ValueError, "got 5", None),
    "a dictionary": (lambda: _lead_file(1, dict(enumerate(_chain_arrays()))), keywords(), TypeError,
                     "tuple or list", None),
    "nested lists": (lambda: _lead_file(1, [[[1.0]]] * 4), keywords(), TypeError, "not a numpy array", None),
    "two spins": (lambda: _lead_file(1, [np.ones((2, 1, 1))] * 4), keywords(), ValueError, r"\(2, 1, 1\)", None),
    "a vector": (lambda: _lead_file(1, [np.ones(1)] * 4), keywords(), ValueError, "expected a matrix", None),
    "float32": (lambda: _lead_file(1, _chain_arrays(np.float32)), keywords(), AssertionError, "float32", None),
    "complex": (lambda: _lead_file(1, _chain_arrays(complex)), keywords(), AssertionError, "complex128", None),
    "a sample that is an array": (lambda: _store("matrix_sample", np.eye(2)), keywords(),
                                  TypeError, "Tp_Layer_Blocks", BASE),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_failures_end_construction_and_keep_what_was_set(chain_files, monkeypatch, case):
    change, kw, error, message, attributes = FAILURES[case]
    made = []
    world = kovra.mpi.world
    monkeypatch.setattr(world, "new_communicator", lambda ranks: made.append(ranks) or type(world).new_communicator(
        world, ranks))
    if change:
        change()
    tp, exc = construct(**kw)
    assert isinstance(exc, error) and exc.__class__ is error
    assert re.search(message, str(exc))
    if attributes is not None:
        assert list(vars(tp)) == attributes
        assert made == []                        # no communicator before the keywords are read
    else:
        # A lead file failed: lead 0 is complete, lead 1's containers are there and empty.
        assert made == [[0], [0]]
        assert len(tp.lead_hsd) == len(tp.lead_couple_hsd) == 2
        np.testing.assert_array_equal(dense(tp.lead_hsd[0].S[0]), [[1.0]])
        np.testing.assert_array_equal(dense(tp.lead_couple_hsd[0].D[0][0]), [[-1.0]])
        assert tp.lead_hsd[1].S == [[]] and tp.lead_couple_hsd[1].H == [[[]]]
        assert not hasattr(tp, "hsd")


@pytest.mark.parametrize("name", ["matrix_sample", "lead_hs_matrix0"])
def test_a_crafted_file_raises_and_runs_nothing(chain_files, tmp_path, name):
    marker = str(tmp_path / "ran")
    # unpickled, Call(os.mkdir, marker) would create a directory: the file must run nothing
    payload = Call(os.mkdir, marker) if name == "matrix_sample" else [np.eye(1), Call(os.mkdir, marker), np.eye(1),
                                                                       np.eye(1)]
    with open(name, "wb") as f:
        pickle.dump(payload, f, 2)
    tp, exc = construct(**keywords())
    assert isinstance(exc, pickle.UnpicklingError) and "posix.mkdir" in str(exc) and name in str(exc)
    assert not os.path.exists(marker)
