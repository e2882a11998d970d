"""The exchange-file object: name table, temporary files, the step-file merge over the
k-point and domain communicators, lead files, safe loading, atomic writes, and
failures on one process that must end the step on every process."""
import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import kovra.transport.io as io_module
from crafted import Call, FailsHalfway
from kovra.dft.grid_descriptor import GridDescriptor
from kovra.mpi import serial_comm
from kovra.transport.io import Transport_IO
from mpirun import run_mpi
from step_records import Recorder, Whole, merge_runs, record

HERE = Path(__file__).resolve().parent
PATHS = f"import sys; sys.path[:0] = [{str(HERE)!r}]\n"


def snippet(code):
    """Code for run_mpi that imports the helpers beside this file."""
    return PATHS + textwrap.dedent(code)


class StandInComm:
    """A process's view of a communicator: rank, size and the collectives a single
    process can answer for (every other process succeeded)."""

    def __init__(self, rank, size):
        self.rank, self.size = rank, size

    def barrier(self):
        pass

    def allgather_object(self, obj):
        return [obj] * self.size


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def _files(top="temperary_data"):
    return sorted(os.path.relpath(os.path.join(r, f), top) for r, _, fs in os.walk(top) for f in fs)


# ---- the object and its files -----------------------------------------------------------------

@pytest.mark.parametrize("kpt, domain, world_rank, names, own", [
    ((0, 1), (0, 1), 0, ["Lead", "KC_0_DC_0AD"], "KC_0_DC_0AD_bias_4"),
    ((1, 2), (2, 3), 5, ["Lead", "KC_0_DC_0AD", "KC_0_DC_1AD", "KC_0_DC_2AD", "KC_1_DC_0AD", "KC_1_DC_1AD",
                         "KC_1_DC_2AD"], "KC_1_DC_2AD_bias_4"),
])
def test_name_table_and_own_temporary_file(workdir, monkeypatch, kpt, domain, world_rank, names, own):
    world = StandInComm(world_rank, kpt[1] * domain[1])
    monkeypatch.setattr(io_module, "world", world)
    os.mkdir("temperary_data")  # made by world rank 0, which this process need not be
    tio = Transport_IO(StandInComm(*kpt), StandInComm(*domain))
    assert list(tio.filenames) == names and all(tio.filenames[n] == n for n in names)
    assert tio.default_temperary_filenames() == tio.filenames and tio.default_temperary_filenames() is not tio.filenames
    assert tio.dir_name == "temperary_data"
    rec = Recorder({"a": np.arange(3)})
    tio.save_data(rec, bias_step=4, filename="ignored")
    tio.save_data(Recorder({"b": 1}), bias_step=np.int64(4))  # the same step again: replaced
    assert _files() == [own]
    assert tio.read_data(bias_step=4, filename="ignored") == {"b": 1}


def test_second_object_keeps_directory_and_files_and_unknown_options_touch_nothing(workdir):
    tio = Transport_IO(serial_comm, serial_comm)
    tio.save_data(Recorder({"x": 1}), bias_step=0)
    (workdir / "temperary_data" / "Lead_1").write_bytes(pickle.dumps({"lead": 1}, protocol=2))
    Transport_IO(serial_comm, serial_comm)
    assert _files() == ["KC_0_DC_0AD_bias_0", "Lead_1"]
    for option in ("lead", "analysis", None):
        with pytest.raises(NotImplementedError):
            tio.save_data(Recorder({"x": 2}), filename="Lead_1", option=option)
        with pytest.raises(NotImplementedError):
            tio.read_data(filename="does_not_exist", option=option)
    assert tio.read_data(filename="Lead_1", option="Lead") == {"lead": 1}
    assert tio.read_data(bias_step=0) == {"x": 1}
    with pytest.raises(FileNotFoundError):
        tio.read_data(bias_step=1)


def test_communicators_must_tile_the_world(workdir, monkeypatch):
    monkeypatch.setattr(io_module, "world", StandInComm(0, 4))
    with pytest.raises(AssertionError):
        Transport_IO(StandInComm(0, 2), StandInComm(0, 3))
    with pytest.raises(ValueError, match="world rank 0 must be rank 0"):
        Transport_IO(StandInComm(0, 2), StandInComm(1, 2))
    assert not os.path.exists("temperary_data")


# ---- the merge --------------------------------------------------------------------------------

def test_merge_on_one_process(workdir):
    assert len(merge_runs((1, 1), (2, 6, 7))) == 3


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs, layouts", [
    (2, [(1, 2), (2, 1)]),
    (3, [(1, 3), (3, 1)]),  # 7 plot energies over 3 domain ranks: shares of 3, 2, 2
    (4, [(2, 2)]),
])
def test_merge_layouts(tmp_path, nprocs, layouts):
    out = run_mpi(snippet(f"""
        import os
        from kovra.mpi import world
        from step_records import merge_runs
        for layout in {layouts!r}:
            if world.rank == 0:
                os.makedirs("x".join(map(str, layout)))
            world.barrier()
            os.chdir("x".join(map(str, layout)))
            # ns = 1 where 3 k-point ranks must hold rectangular shares of the pairs
            checked = merge_runs(layout, (1 if layout[0] == 3 else 2, 6, 7))
            if world.rank == 0:
                print(layout, len(checked))
            os.chdir("..")
    """), nprocs=nprocs, cwd=tmp_path)
    assert out.split("\n")[:len(layouts)] == [f"{layout} 3" for layout in layouts]


def test_merge_without_tc_keeps_the_rest(workdir):
    # A run whose analysis list lacks "tc": no KeyError at its first bias step.
    os.makedirs("analysis_data/ionic_step_2")
    tio = Transport_IO(serial_comm, serial_comm)
    data = record(Whole(1, 2, 5), (1, 1), 0, 0, {"force"})
    tio.save_data(Recorder(data), bias_step=3)
    tio.arrange_analysis_data(3, 2, 0)
    with open("analysis_data/ionic_step_2/bias_step_3", "rb") as f:
        step = pickle.load(f)
    assert "K_0D_0_tc" not in step and "plot_info" not in step
    assert np.array_equal(step["force"], data["force"]) and step["newform"] is True


def test_files_load_with_plain_pickle_in_a_process_without_kovra(workdir):
    os.makedirs("analysis_data/ionic_step_0")
    tio = Transport_IO(serial_comm, serial_comm)
    data = record(Whole(2, 2, 5), (1, 1), 0, 0, {"tc", "all_dos", "contour", "plot_info"})
    # A temporary file pickled by plain Python at its default protocol reads back.
    with open("temperary_data/KC_0_DC_0AD_bias_0", "wb") as f:
        pickle.dump(data, f)
    assert set(tio.read_data(bias_step=0)) == set(data)
    tio.arrange_analysis_data(0, 0, False)
    tio.save_data(Recorder(data), bias_step=1)
    tio.save_data(_LeadDouble(serial_comm), filename="Lead_0", option="Lead")
    check = """
import pickle, sys
for name in sys.argv[1:]:
    with open(name, "rb") as f:
        head = f.read(2)
        f.seek(0)
        value = pickle.load(f)
    assert head == b"\\x80\\x02" and isinstance(value, dict), name
assert not any(m == "kovra" or m.startswith("kovra.") for m in sys.modules)
print("read", len(sys.argv) - 1)
"""
    files = ["analysis_data/ionic_step_0/bias_step_0", "temperary_data/KC_0_DC_0AD_bias_1", "temperary_data/Lead_0"]
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([sys.executable, "-c", check, *files], capture_output=True, text=True, env=env)
    assert out.returncode == 0 and out.stdout.strip() == "read 3", out.stderr


# ---- lead files -------------------------------------------------------------------------------

class _Box:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def _grid(N_c, comm):
    """A grid split along its first axis over the processes of `comm`."""
    return GridDescriptor(N_c, [4.0, 3.0, 3.0], pbc_c=(True, True, False), comm=comm, parsize_c=(comm.size, 1, 1))


def _local(gd, whole):
    """This process's domain part of a whole-grid array."""
    return np.ascontiguousarray(whole[(..., *(slice(b, e) for b, e in zip(gd.beg_c, gd.end_c)))])


def lead_wholes(ns=2):
    """The whole grids and atomic matrices of the lead double (seeded)."""
    rng = np.random.default_rng(3)
    w = {"vt_sG": rng.random((ns, 4, 3, 3)), "nt_sG": rng.random((ns, 4, 3, 3)),
         "vt_sg": rng.random((ns, 8, 6, 6)), "nt_sg": rng.random((ns, 8, 6, 6)),
         "vHt_g": rng.random((8, 6, 6)), "rhot_g": rng.random((8, 6, 6))}
    nao = [1, 4, 1]
    w["D_asp"] = [rng.random((ns, n * (n + 1) // 2)) for n in nao]
    w["dH_asp"] = [rng.random((ns, n * (n + 1) // 2)) for n in nao]
    return w, nao


class _LeadDouble:
    """A lead calculation's DFT calculator as the lead file reads it, its grids split
    over the processes of `comm` (the DFT layer's grid descriptor) and its atoms spread
    over them."""

    def __init__(self, comm, ns=2):
        w, nao = lead_wholes(ns)
        gd, finegd = _grid((4, 3, 3), comm), _grid((8, 6, 6), comm)
        rank_a = np.arange(len(nao)) % comm.size
        part = _Box(rank_a=rank_a)
        setups = [_Box(nao=n) for n in nao]
        mine = lambda arrays: {a: arrays[a] for a in range(len(nao)) if rank_a[a] == comm.rank}
        kd = _Box(bzk_kc=np.zeros((3, 3)), ibzk_kc=np.zeros((2, 3)), ibzk_qc=np.zeros((2, 3)))
        self.wfs = _Box(kd=kd, setups=_Box(nao=sum(nao)), nspins=ns)
        self.gd, self.finegd = gd, finegd
        self.density = _Box(nt_sG=_local(gd, w["nt_sG"]), nt_sg=_local(finegd, w["nt_sg"]),
                            rhot_g=_local(finegd, w["rhot_g"]), D_asp=mine(w["D_asp"]), setups=setups, nspins=ns,
                            gd=gd, atom_partition=part)
        self.hamiltonian = _Box(vt_sG=_local(gd, w["vt_sG"]), vt_sg=_local(finegd, w["vt_sg"]),
                                vHt_g=_local(finegd, w["vHt_g"]), dH_asp=mine(w["dH_asp"]), setups=setups,
                                nspins=ns, gd=gd, atom_partition=part)

    def get_fermi_level(self):
        return -1.25


LEAD_KEYS = ["bzk_kc", "ibzk_kc", "ibzk_qc", "cell_cv", "parsize_c", "pbc_c", "N_c", "nao", "fine_N_c", "nspins",
             "fermi", "vt_sG", "nt_sG", "vt_sg", "nt_sg", "vHt_g", "rhot_g", "D_asp", "dH_asp"]


def check_lead_record(got, nprocs):
    w, nao = lead_wholes()
    assert list(got) == LEAD_KEYS
    for key in ("vt_sG", "nt_sG", "vt_sg", "nt_sg", "vHt_g", "rhot_g"):
        assert np.array_equal(got[key], w[key]), key
    for key in ("D_asp", "dH_asp"):
        assert isinstance(got[key], list) and all(np.array_equal(g, e) for g, e in zip(got[key], w[key])), key
    assert list(got["parsize_c"]) == [nprocs, 1, 1] and list(got["fine_N_c"]) == [8, 6, 6]
    assert got["nao"] == sum(nao) and got["fermi"] == -1.25 and got["nspins"] == 2


def test_lead_file_default_name_and_replacement(workdir):
    tio = Transport_IO(serial_comm, serial_comm)
    tio.save_data(_LeadDouble(serial_comm, ns=1), option="Lead")
    tio.save_data(_LeadDouble(serial_comm), option="Lead")
    assert _files() == ["Lead"]
    check_lead_record(tio.read_data(option="Lead"), 1)


@pytest.mark.mpi
def test_lead_file_from_domain_split_grids(tmp_path):
    out = run_mpi(snippet("""
        import os
        import numpy as np
        from kovra.mpi import world
        from kovra.transport.io import Transport_IO
        from step_records import Recorder, grid_comms, merge_runs
        from test_io import _LeadDouble, check_lead_record
        kpt_comm, domain_comm = grid_comms(1, 2)
        tio = Transport_IO(kpt_comm, domain_comm)
        record = tio.collect_lead_data(_LeadDouble(domain_comm))
        if world.rank != 0:
            assert record["vt_sG"] is None and record["D_asp"] is None  # whole on world rank 0 only
        tio.save_data(_LeadDouble(domain_comm), filename="Lead_1", option="Lead")
        reader = Transport_IO(kpt_comm, domain_comm)  # meets the writer at its construction
        check_lead_record(reader.read_data(filename="Lead_1", option="Lead"), 2)
        merge_runs((1, 2), (2, 6, 7))  # a merge keeps the lead file
        check_lead_record(reader.read_data(filename="Lead_1", option="Lead"), 2)
        print("rank", world.rank, "read")
    """), nprocs=2, cwd=tmp_path)
    assert out.split() == ["rank", "0", "read", "rank", "1", "read"]


# ---- safety and atomic writes -----------------------------------------------------------------

@pytest.mark.parametrize("func", [os.system, eval])
def test_crafted_temporary_and_lead_files_run_nothing(workdir, func):
    os.makedirs("analysis_data/ionic_step_0")
    tio = Transport_IO(serial_comm, serial_comm)
    code = "touch marker" if func is os.system else "open('marker', 'w')"
    crafted = pickle.dumps({"kpt_rank": 0, "x": Call(func, code)}, protocol=2)
    for name in ("KC_0_DC_0AD_bias_0", "Lead_1"):
        (workdir / "temperary_data" / name).write_bytes(crafted)
    with pytest.raises(pickle.UnpicklingError, match="temperary_data/Lead_1: refusing"):
        tio.read_data(filename="Lead_1", option="Lead")
    with pytest.raises(pickle.UnpicklingError, match="temperary_data/KC_0_DC_0AD_bias_0: refusing"):
        tio.read_data(bias_step=0)
    with pytest.raises(pickle.UnpicklingError):
        tio.arrange_analysis_data(0, 0, False)
    assert not os.path.exists("marker") and os.listdir("analysis_data/ionic_step_0") == []


def test_failed_writes_keep_the_earlier_files(workdir, monkeypatch):
    os.makedirs("analysis_data/ionic_step_0")
    tio = Transport_IO(serial_comm, serial_comm)
    good = record(Whole(1, 1, 3), (1, 1), 0, 0, {"tc"})
    # Temporary file: the earlier one stays, whole.
    tio.save_data(Recorder(good), bias_step=0)
    bad = dict(good, tc=np.zeros(10**6), gate=FailsHalfway())
    with pytest.raises(ValueError, match="cannot pickle this"):
        tio.save_data(Recorder(bad), bias_step=0)
    assert _files() == ["KC_0_DC_0AD_bias_0"] and np.array_equal(tio.read_data()["tc"], good["tc"])
    # Lead file: none appears.
    lead = _LeadDouble(serial_comm)
    lead.get_fermi_level = lambda: FailsHalfway()
    with pytest.raises(ValueError, match="cannot pickle this"):
        tio.save_data(lead, filename="Lead_0", option="Lead")
    assert _files() == ["KC_0_DC_0AD_bias_0"]
    # Step file: the earlier one stays, and the temporary file is kept for another try.
    tio.arrange_analysis_data(0, 0, False)
    earlier = Path("analysis_data/ionic_step_0/bias_step_0").read_bytes()
    tio.save_data(Recorder(good), bias_step=0)
    spoiled = lambda d, comm, broadcast=True: dict(d, spoiled=FailsHalfway())
    monkeypatch.setattr(io_module, "gather_ndarray_dict", spoiled)
    with pytest.raises(ValueError, match="cannot pickle this"):
        tio.arrange_analysis_data(0, 0, False)
    assert Path("analysis_data/ionic_step_0/bias_step_0").read_bytes() == earlier
    assert os.listdir("analysis_data/ionic_step_0") == ["bias_step_0"] and _files() == ["KC_0_DC_0AD_bias_0"]


# ---- a failure on one process ends the step on every process -----------------------------------

FAILURES = PATHS + """
import os, pickle
import numpy as np
from kovra.mpi import serial_comm, world
import kovra.transport.io as io_module
from kovra.transport.io import Transport_IO
from step_records import Recorder, Whole, grid_comms, record
from test_io import _LeadDouble

BAD = {bad}
kpt_comm, domain_comm = grid_comms(1, world.size)
k, d = kpt_comm.rank, domain_comm.rank

def tio():
    return Transport_IO(kpt_comm, domain_comm)

def merge(change=None, ion_step=0):
    t = tio()
    data = record(Whole(1, 2, 5), (1, world.size), k, d, {{"tc", "plot_info"}})
    if world.rank == BAD and change:
        change(data)
    t.save_data(Recorder(data), bias_step=0)
    if world.rank == BAD and change is remove_own:
        os.remove(f"temperary_data/KC_{{k}}_DC_{{d}}AD_bias_0")
    t.arrange_analysis_data(0, ion_step, False)

def remove_own(data):
    pass

def refuse_mkdir(*args):
    raise PermissionError(13, "Permission denied", "temperary_data")

def shifted_energies(data):
    every, mine, kt = data["plot_info"]
    data["plot_info"] = (every, mine + 0.5, kt)

class Crafted:
    def __reduce__(self):
        return (os.system, ("touch marker",))

def lead_without_density():
    lead = _LeadDouble(domain_comm)
    if world.rank == BAD:
        del lead.density
    return lead

# (case, failing process, step, its error class, text every process's error holds);
# directory creation and file writing fail on world rank 0, where they happen.
CASES = [
    ("mkdir", 0, lambda: (setattr(os, "mkdir", refuse_mkdir) if world.rank == 0 else None, tio()),
     PermissionError, "temperary_data"),
    ("tiling", BAD, lambda: Transport_IO(serial_comm, serial_comm) if world.rank == BAD else
     Transport_IO(serial_comm, world), AssertionError, ""),
    ("missing temporary file", BAD, lambda: merge(remove_own), FileNotFoundError, "KC_"),
    ("rank assertion", BAD, lambda: merge(lambda data: data.update(kpt_rank=7)), AssertionError, ""),
    ("missing key", BAD, lambda: merge(lambda data: data.pop("gate")), KeyError, "gate"),
    ("plot energies", BAD, lambda: merge(shifted_energies), ValueError, "plot energies that are not share"),
    ("crafted record", BAD, lambda: merge(lambda data: data.update(x=Crafted())), pickle.UnpicklingError,
     "posix.system"),
    ("ionic step directory", 0, lambda: merge(ion_step=3), FileNotFoundError, "analysis_data/ionic_step_3"),
    ("lead write", 0, lambda: tio().save_data(_LeadDouble(domain_comm), filename="nowhere/Lead_0", option="Lead"),
     FileNotFoundError, "temperary_data/nowhere"),
    ("lead attribute", BAD, lambda: tio().save_data(lead_without_density(), filename="Lead_0", option="Lead"),
     AttributeError, "density"),
]
mkdir = os.mkdir
for case, who, run, own, text in CASES:
    if world.rank == 0:
        os.makedirs(case + "/analysis_data/ionic_step_0")
    world.barrier()
    os.chdir(case)
    try:
        run()
    except Exception as exc:
        if world.rank == who:
            assert type(exc) is own and text in str(exc), (case, exc)
        else:
            # the failing class where it is built in, so `except` takes one branch everywhere
            shared = own if own.__module__ == "builtins" else RuntimeError
            assert type(exc) is shared and f"process {{who}}" in str(exc) and text in str(exc), (case, repr(exc))
        print(case, "raised", type(exc).__name__)
    else:
        raise AssertionError(case + ": nothing raised")
    finally:
        os.mkdir = mkdir
        os.chdir("..")
    assert not os.path.exists(case + "/marker")
"""


@pytest.mark.mpi
@pytest.mark.parametrize("nprocs, bad", [(2, 0), (2, 1), (3, 2)])
def test_failure_on_one_process_raises_everywhere(tmp_path, nprocs, bad):
    out = run_mpi(FAILURES.format(bad=bad), nprocs=nprocs, cwd=tmp_path, timeout=120)
    assert out.count(" raised ") == 10 * nprocs


# ---- the calculator's exchange files ----------------------------------------------------------

def test_calculator_makes_its_exchange_files_before_the_analysis_object(workdir, monkeypatch):
    import types

    import models
    from kovra.transport.calculator import Transport
    from kovra.transport.tbmodel import TBModel

    seen = []
    recording = types.ModuleType("kovra.transport.inspector")  # the analysis object writes through tp.tio
    recording.Transport_Inspector = lambda tp, restart: seen.append(tp.tio)
    monkeypatch.setitem(sys.modules, "kovra.transport.inspector", recording)
    tp = Transport(TBModel.from_device(models.uniform_chain(n_central=2, n_layers=1)), txt=None)
    assert tp.tio is None and not os.path.exists("temperary_data")
    tp.initialize_analysis()
    tio = tp.tio
    assert seen == [tio] and (tio.kpt_comm, tio.domain_comm) == (tp.kpt_comm, tp.domain_comm)
    assert os.path.isdir("temperary_data")
    tp.initialize_analysis(restart=True)
    assert tp.tio is tio
