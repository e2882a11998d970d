"""The model calculator over several processes: k-point x domain layouts, shares of the
plot path, density matrices equal to the serial run, and layouts that do not divide."""
import json
import re
from pathlib import Path

import numpy as np
import pytest

from mpirun import run_mpi, run_mpi_ending
from calculator_cases import spin_model

from kovra.transport.calculator import Transport

HERE = str(Path(__file__).resolve().parent)

SNIPPET = """
import sys
sys.path.insert(0, {here!r})
import numpy as np
from kovra.mpi import raise_if_any, world
from kovra.transport.calculator import Transport
from calculator_cases import spin_model

ref = np.load({path!r})
tp = Transport(spin_model(), kpt_parallel={kpt}, txt=None, kt=0.05, lead_fermi=[0.1, -0.1],
               contour=dict(eqinttol=1e-7))
error = None
try:  # local checks first: a failure must not leave the other ranks in a collective
    assert tp.kpt_comm.size * tp.domain_comm.size == world.size
    assert tp.energy_comm is tp.domain_comm is tp.contour.comm
    if world.rank == 0:
        assert tp.kpt_comm.rank == 0 and tp.domain_comm.rank == 0 and tp.master
    else:
        assert not tp.master
    # the pairs of this process, spin-major, in equal consecutive runs
    run = 4 // tp.kpt_comm.size
    expected = [divmod(n, 2) for n in range(tp.kpt_comm.rank * run, (tp.kpt_comm.rank + 1) * run)]
    assert tp.my_ks_map.tolist() == [list(p) for p in expected], tp.my_ks_map
    assert tp.my_nspins * tp.my_npk == run
    for n, (s, k) in enumerate(tp.my_ks_map):
        d = tp.hsd.D[n // tp.my_npk][n % tp.my_npk].recover(True)
        np.testing.assert_allclose(d, ref["d"][s, k], atol={atol})
except Exception as exc:
    error = exc
raise_if_any(error, world)
path = tp.contour.get_plot_path()
shares = tp.domain_comm.allgather_object(list(path.my_energies))
np.testing.assert_array_equal(np.concatenate(shares), path.energies)
assert np.allclose(tp.get_magnetic_moments(), ref["m"], atol={atol})
assert abs(tp.guess_total_energy() - float(ref["e"])) < 10 * {atol}
print("ok", world.rank)
"""


@pytest.fixture(scope="module")
def serial(tmp_path_factory):
    tp = Transport(spin_model(), txt=None, kt=0.05, lead_fermi=[0.1, -0.1], contour=dict(eqinttol=1e-7))
    d = np.array([[tp.hsd.D[s][k].recover(True) for k in range(2)] for s in range(2)])
    path = tmp_path_factory.mktemp("serial") / "ref.npz"
    np.savez(path, d=d, m=tp.get_magnetic_moments(), e=tp.guess_total_energy())
    return str(path)


# Domain ranks share the serial contour node for node: the same numbers. K-point groups
# refine a contour each, over their own pairs, so they agree to the contour's tolerance.
@pytest.mark.parametrize("nprocs, kpt, atol", [(2, 1, 1e-10), (2, 2, 1e-6), (3, 1, 1e-10)],
                         ids=["1x2", "2x1", "1x3"])
def test_layouts_match_the_serial_run(serial, nprocs, kpt, atol):
    out = run_mpi(SNIPPET.format(here=HERE, path=serial, kpt=kpt, atol=atol), nprocs=nprocs, timeout=120)
    assert out.count("ok") == nprocs


def test_domain_ranks_do_not_merge_nodes_of_different_paths(tmp_path):
    """At the contour's default tolerance, three domain ranks give the serial density.

    A process's share of the contour once merged coinciding nodes that were neighbours in
    its own share only: a node of path 3 ("eqInt") and one of path 6 ("locInt") lie on the
    same line Im z = dkt, and one process's weight moved between the two integrands
    (3e-3 in this density matrix with three domain ranks; none with one or two)."""
    import models

    tp = Transport(models.spin_k_model(2, 2), bias=[0.2, -0.2], txt=None)
    ref = tmp_path / "d.npy"
    np.save(ref, [[tp.density_matrix(s, q) for q in range(2)] for s in range(2)])
    out = run_mpi(f"""
import numpy as np
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport

tp = Transport(models.spin_k_model(2, 2), bias=[0.2, -0.2], txt=None)
d = np.array([[tp.density_matrix(s, q) for q in range(2)] for s in range(2)])
print(world.rank, np.abs(d - np.load({str(ref)!r})).max())
""", nprocs=3, timeout=60)
    errors = [float(line.split()[1]) for line in out.splitlines()]
    assert len(errors) == 3 and max(errors) < 1e-12, out


def test_layout_that_does_not_divide_raises_everywhere():
    out = run_mpi(f"""
import sys
sys.path.insert(0, {HERE!r})
from kovra.mpi import world
from kovra.transport.calculator import Transport
from calculator_cases import spin_model
import models
from kovra.transport.tbmodel import TBModel

for build, what in ((lambda: Transport(spin_model(), kpt_parallel=2, txt=None), "processes"),
                    (lambda: Transport(TBModel.from_device(models.impurity_chain()), kpt_parallel=3,
                                       txt=None), "equal runs")):
    try:
        build()
    except ValueError as exc:
        assert what in str(exc), exc
        print("raised", world.rank)
    else:
        raise AssertionError("no error")
""", nprocs=3, timeout=60)
    assert out.count("raised") == 6


@pytest.mark.parametrize("model, kpt", [("TBModel.from_device(models.impurity_chain())", 1),
                                        ("models.spin_k_model(1, 2)", 2)], ids=["domains", "k-point groups"])
def test_failure_on_one_process_reaches_every_process(model, kpt):
    """A Green's function failing on one process only: every process raises, none waits
    in the density matrix's sum over the domains, nor (in the other k-point group) in the
    magnetic moments' sum over the k-point groups."""
    out = run_mpi(f"""
import sys
sys.path.insert(0, {HERE!r})
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

tp = Transport({model}, txt=None, kt=0.1, bias=[0.2, -0.2], kpt_parallel={kpt})
if world.rank == 1:
    def broken(*args, **kw):
        raise ValueError("broken near-axis node")
    tp.hsd.abstract_sub_green_matrix = broken
try:
    tp.update_density()
except ValueError as exc:
    assert "broken near-axis node" in str(exc), exc
    print("raised", world.rank)
""", nprocs=2, timeout=60)
    assert out.count("raised") == 2


# ---- what every process must give alike, and what only one process calls -----------------

AGREED_AT_CONSTRUCTION = """
import sys, time
sys.path.insert(0, {here!r})
import numpy as np
import models
from kovra.dft.occupations import FermiDirac
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel
from ase.units import Hartree
from calculator_cases import chain_atoms

last = world.rank == world.size - 1
m = TBModel.from_device(models.impurity_chain())
closed = open("closed.log", "w")
closed.close()

def from_atoms(shift):
    atoms, pl, cells, mol = chain_atoms(n_mol=3, wiggle=np.r_[0, 0, shift, 0, 0, 0, 0])
    tp = Transport(pl_atoms=pl, pl_cells=cells, mol_atoms=mol, txt=None)
    atoms.calc = tp

cases = {{
    "kt": lambda: Transport(m, txt=None, kt=0.2 if last else 0.1),
    "gate": lambda: Transport(m, txt=None, gate=0.05 if last else 0.0),
    "plot path": lambda: Transport(m, txt=None, contour=dict(plot_energy_point_num=7 if last else 6)),
    "lead_fermi": lambda: Transport(m, txt=None, lead_fermi=[0.0, 0.1 if last else 0.0]),
    "bias given on one": lambda: Transport(m, txt=None, **(dict(bias=[0.1, -0.1]) if last else {{}})),
    "analysis_parameters": lambda: Transport(m, txt=None, analysis_parameters=dict(lead_pairs=[[1, 0]] if last
                                                                                  else [[0, 1]])),
    "kpt_parallel": lambda: Transport(m, txt=None, kpt_parallel=world.size if last else 1),
    "unseeded disorder": lambda: Transport(TBModel.from_device(models.impurity_chain(
        delta=np.random.default_rng().random())), txt=None),
    "moved atom": lambda: from_atoms(0.1 if last else 0.0),
    "log in no directory": lambda: Transport(m, txt="no/such/directory/run.log"),
    "log that cannot be written": lambda: Transport(m, txt="/dev/full"),
    "closed log stream": lambda: Transport(m, txt=closed if world.rank == 0 else None),
    "kt as occupations": lambda: Transport(m, txt=None, **(dict(occupations=FermiDirac(0.1)) if last
                                                            else dict(kt=FermiDirac(0.1).width * Hartree))),
    "log on rank 0 only": lambda: Transport(m, txt="run.log" if world.rank == 0 else None),
}}
for name, make in cases.items():
    start = time.perf_counter()
    try:
        make()
        print("rank", world.rank, name, "| returned")
    except Exception as exc:
        print("rank", world.rank, name, "|", type(exc).__name__, round(time.perf_counter() - start, 2), "|", exc)
"""

# case: (class on every process, what each message must name)
AGREED_CASES = {
    "kt": ("ValueError", ["setting kt differs", "process {last} has another value"]),
    "gate": ("ValueError", ["setting gate differs", "process {last} has"]),
    "plot path": ("ValueError", ["setting contour differs", "process {last} has"]),
    "lead_fermi": ("ValueError", ["setting lead_fermi differs", "process {last} has"]),
    "bias given on one": ("ValueError", ["setting bias differs", "process {last} has a value, process 0 none"]),
    "analysis_parameters": ("ValueError", ["setting analysis_parameters differs"]),
    "kpt_parallel": ("ValueError", ["setting kpt_parallel differs"]),
    "unseeded disorder": ("ValueError", ["model's H differs", "{others} another value"]),
    "moved atom": ("ValueError", ["the atoms differs", "process {last} has"]),
    "log in no directory": ("FileNotFoundError", ["no/such/directory/run.log"]),
    "log that cannot be written": ("OSError", ["No space left on device", "/dev/full"]),
    "closed log stream": ("ValueError", ["closed.log", "closed file"]),
    "kt as occupations": ("returned", []),
    "log on rank 0 only": ("returned", []),
}


@pytest.mark.parametrize("nprocs", [2, 3])
def test_what_differs_between_processes_raises_on_every_process(nprocs, tmp_path):
    """Every setting of the calculator, its model (a checksum of the matrices) and the log
    it opens are agreed at construction: a difference, or a log that rank 0 cannot open
    or write, raises on every process, naming the setting or the file and the processes,
    before any process goes on with a calculator that another does not have."""
    out = run_mpi(AGREED_AT_CONSTRUCTION.format(here=HERE), nprocs=nprocs, timeout=120, cwd=tmp_path)
    last = nprocs - 1
    others = "process 1 has" if nprocs == 2 else "processes 1 and 2 have"
    for name, (kind, words) in AGREED_CASES.items():
        for rank in range(nprocs):
            line = next((x for x in out.splitlines() if x.startswith(f"rank {rank} {name} |")), None)
            assert line is not None, (name, rank, out)
            parts = line.split(" | ")
            assert parts[1].split()[0] == kind, line
            if kind != "returned":
                assert float(parts[1].split()[1]) < 30, line
            for word in words:
                word = word.format(last=last, others=others)
                assert word in parts[2], (word, line)
    assert "kovra model transport calculator" in (tmp_path / "run.log").read_text()


READ_BY_USER_CODE = """
import time, warnings
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport

read = []

def read_on_demand(where):
    read.append((where, tp.PM.Pz[0].recover().shape, len(tp.lead_calculators)))

class Log:
    def write(self, text):
        if text.startswith("sweep:"):
            read_on_demand("log")

    def flush(self):
        pass

tp = Transport(models.spin_k_model(1, 1), txt=Log() if world.rank == 0 else None, bias=[0.1, -0.1],
               gpts=(6, 6, 24), contour=dict(plot_energy_point_num=6))
warnings.showwarning = lambda *args, **kwargs: read_on_demand("warning")
tp.initialize_analysis()
calls, calgfunc = [0], tp.calgfunc

def warning_on_the_last_process(*args, **kwargs):
    calls[0] += 1
    if calls[0] == 3 and world.rank == world.size - 1:
        warnings.warn("met on the last process alone")
    return calgfunc(*args, **kwargs)

tp.calgfunc = warning_on_the_last_process
start = time.perf_counter()
tp.sweep([[0.2, -0.2]])
print("rank", world.rank, "swept in", round(time.perf_counter() - start, 1), "s, read", read)
# Read together afterwards: what the user code computed alone joins the collective route.
from kovra.mpi import collective_call
with collective_call():
    tp.PM, tp.lead_calculators
print("rank", world.rank, "read together")
"""


@pytest.mark.parametrize("nprocs", [2, 3])
def test_user_code_called_inside_a_collective_call_reads_without_a_hang(nprocs, tmp_path):
    """The log stream (rank 0's) and a warnings hook (on the process that meets the
    warning) are called inside the sweep on one process: what they read of the calculator
    on demand (the momentum matrices, the lead calculations) that process computes alone,
    as a script's read, instead of waiting for the others in a collective they never
    enter."""
    out = run_mpi(READ_BY_USER_CODE, nprocs=nprocs, timeout=60, cwd=tmp_path)
    lines = out.splitlines()
    assert any(x.startswith("rank 0 swept") and "('log'," in x for x in lines), out
    assert any(x.startswith(f"rank {nprocs - 1} swept") and "('warning'," in x for x in lines), out
    assert sum(x.endswith("read together") for x in lines) == nprocs, out


ROUNDING_APART = """
import hashlib, json, os, pickle
import numpy as np
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.inspector import Transport_Plotter
from kovra.transport.tbmodel import TBModel


def model_of_this_process(relative):
    # What another BLAS thread count gives: the same model to its last bits, a zero that
    # comes out as -0.0 (in H and in a lead's block), and one that comes out as 1e-17 (in
    # H and in S), an entry where process 0's model holds none.
    d = models.impurity_chain(n_layers=2)
    h, h00 = np.array(d.h, float), np.array(d.leads[0].h00, float)
    s = np.eye(len(h)) if d.s is None else np.array(d.s, float)
    if world.rank > 0 and relative:
        rng = np.random.default_rng(world.rank)
        noise = rng.standard_normal(h.shape) * relative * np.abs(h).max()
        h += (noise + noise.T) * (h != 0)
        (i, j), (k, l) = np.argwhere(np.triu(h == 0, 1))[:2]
        h[i, j] = h[j, i] = -0.0
        h[k, l] = h[l, k] = s[k, l] = s[l, k] = 1e-17
        h00[h00 == 0] = -0.0
    leads = [dict(h00=h00, s00=d.leads[0].s00, h01=d.leads[0].h01, s01=d.leads[0].s01, fermi=d.leads[0].fermi),
             d.leads[1]]
    return TBModel(h, s, d.ll_index, leads)


tp = Transport(model_of_this_process({relative}), txt=None, kt=0.05, contour=dict(plot_energy_point_num=21))
tp.sweep([[0.1, -0.1], [0.2, -0.2]])
if world.rank == 0:
    plotter = Transport_Plotter()
    seen = dict(iv=plotter.iv(2)[1], tc=[plotter.tc(n) for n in range(2)], dos=[plotter.dos(n) for n in range(2)])
    seen = {{k: b"".join(np.ascontiguousarray(x).tobytes() for x in (v if isinstance(v, list) else [v]))
            for k, v in seen.items()}}
    for n in range(2):  # every entry of the step files but the run's identity
        step = pickle.load(open(f"analysis_data/ionic_step_0/bias_step_{{n}}", "rb"))
        seen[f"step {{n}}"] = pickle.dumps(sorted((k, v) for k, v in step.items() if k != "run_id"), 2)
    print("RESULT", json.dumps({{k: hashlib.sha256(v).hexdigest() for k, v in seen.items()}}))
try:
    Transport(model_of_this_process(1e-9), txt=None)
    print("rank", world.rank, "took a model 1e-9 apart")
except ValueError as exc:
    print("rank", world.rank, "refused:", exc)
"""


def test_models_apart_by_rounding_give_the_results_of_one_process(tmp_path):
    """Processes whose models differ by rounding (2e-16 of the largest element, -0.0 for
    0.0, 1e-17 where process 0 holds an exact 0.0 in H and S) are taken to agree and
    compute with process 0's: T, the DOS and the current read back bit for bit those of
    one process at 2, 3 and 4 processes, and the step files those of processes with equal
    models; a model 1e-9 apart is still refused, naming H and the processes."""
    def run(nprocs, relative):
        where = tmp_path / f"{nprocs}_{relative}"
        where.mkdir()
        out = run_mpi(ROUNDING_APART.format(relative=relative), nprocs=nprocs, timeout=120, cwd=where)
        (line,) = [x for x in out.splitlines() if x.startswith("RESULT ")]
        return json.loads(line[len("RESULT "):]), out

    alone, _ = run(1, 0)
    equal, _ = run(2, 0)
    for nprocs in (2, 3, 4):
        apart, out = run(nprocs, 2e-16)
        assert {k: apart[k] for k in ("iv", "tc", "dos")} == {k: alone[k] for k in ("iv", "tc", "dos")}, nprocs
        if nprocs == 2:
            assert apart == equal
        others = "process 1 has" if nprocs == 2 else f"processes {', '.join(map(str, range(1, nprocs - 1)))} and " \
                                                     f"{nprocs - 1} have"
        for rank in range(nprocs):
            assert f"rank {rank} refused: set_model: the model's H differs between processes: {others} another " \
                   f"value than process 0 (of {nprocs})" in out, out


CALLS_APART = """
import os, time
import numpy as np
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

last = world.rank == world.size - 1
model = TBModel.from_device(models.impurity_chain())
tp = Transport(model, txt=None, kt=0.05, bias=[0.1, -0.1], contour=dict(plot_energy_point_num=21))
tp.initialize_analysis()
ins = tp.inspector
tc, _ = ins.collect_transmission_and_dos(tp)
share = ins.calculate_current(tp, tc)  # every process its share, together
os.mkdir(f"elsewhere_{world.rank}")

def current_on_rank_0():
    if world.rank == 0:
        return ins.calculate_current(tp, tc)

def current_as_often_as_the_rank():
    for _ in range(world.rank + 1):
        mine = ins.calculate_current(tp, tc)
    return mine

def current_on_rank_0_then_a_barrier():
    mine = ins.calculate_current(tp, tc) if world.rank == 0 else None
    world.barrier()
    return mine

def in_another_directory():
    if last:
        os.chdir(f"elsewhere_{world.rank}")
    try:
        tp.initialize_analysis()
    finally:
        os.chdir(home)

home = os.getcwd()
cases = {
    "current on rank 0": current_on_rank_0,
    "current as often as the rank": current_as_often_as_the_rank,
    "current on rank 0, then a barrier": current_on_rank_0_then_a_barrier,
    "analysis parameters on one": lambda: (tp.set_analysis_parameters(eig_trans_channel_num=2) if last else None,
                                           tp.sweep([[0.2, -0.2]])),
    "model on one": lambda: (tp.set_model(model) if last else None, tp.update_density()),
    "barrier against a sweep": lambda: world.barrier() if world.rank == 0 else tp.sweep([[0.2, -0.2]]),
    "set-up against a barrier": lambda: ins.initialize(tp) if world.rank == 0 else world.barrier(),
    "analysis parameters differing": lambda: tp.set_analysis_parameters(eig_trans_channel_num=2 if last else 1),
    "working directory differing": in_another_directory,
}
for name, run in cases.items():
    start = time.perf_counter()
    try:
        got = run()
        same = "same" if got is None or np.array_equal(got, share) else f"differs: {got} {share}"
        print("rank", world.rank, name, "| returned", same, flush=True)
    except Exception as exc:
        print("rank", world.rank, name, "|", type(exc).__name__, round(time.perf_counter() - start, 2), "|", exc,
              flush=True)
"""

# case: (class on every process, what each message must name)
APART_CASES = {
    "current on rank 0": ("returned", ["same"]),
    "current as often as the rank": ("returned", ["same"]),
    "current on rank 0, then a barrier": ("returned", ["same"]),
    "analysis parameters on one": ("RuntimeError", ["processes are in different calls",
                                                    "process {last} in Transport.set_analysis_parameters",
                                                    "in Transport.sweep"]),
    "model on one": ("RuntimeError", ["process {last} in Transport.set_model", "in Transport.update_density"]),
    "barrier against a sweep": ("RuntimeError", ["process 0 in Communicator.barrier", "in Transport.sweep"]),
    # (a compiled module's call, named by its source where the script has one)
    "set-up against a barrier": ("RuntimeError", ["process 0 in a call of a compiled module",
                                                  "in Communicator.barrier"]),
    "analysis parameters differing": ("ValueError", ["set_analysis_parameters: the analysis parameter "
                                                     "eig_trans_channel_num differs", "process {last} has"]),
    "working directory differing": ("ValueError", ["initialize_analysis: the working directory differs",
                                                   "process {last} has"]),
}


@pytest.mark.parametrize("nprocs", [2, 3])
def test_calls_made_apart_return_or_end_on_every_process_naming_the_call(nprocs, tmp_path):
    """What a script may call on one process alone (the current, however often) makes no
    collective call: it returns the value it returns with every process calling it (it
    waited for ever in its plot path's check). A collective call made on some processes
    while the others are in another of the package's calls, or with another argument or in
    another directory on one, ends on every process, naming the calls, the setting and the
    processes (set_model on one raised unrelated TypeErrors; set_analysis_parameters on one
    and a barrier against a sweep waited for ever; a directory of its own on one process
    left a share file behind and a bare FileNotFoundError at the merge)."""
    out = run_mpi(CALLS_APART, nprocs=nprocs, timeout=90, cwd=tmp_path)
    last = nprocs - 1
    for name, (kind, words) in APART_CASES.items():
        for rank in range(nprocs):
            line = next((x for x in out.splitlines() if x.startswith(f"rank {rank} {name} |")), None)
            assert line is not None, (name, rank, out)
            parts = line.split(" | ")
            assert parts[1].split()[0] == kind, line
            for word in words:
                assert word.format(last=last) in (parts[2] if kind != "returned" else parts[1]), (word, line)
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("elsewhere")) == \
        ["analysis_data", "temperary_data"]
    assert all(not any((tmp_path / f"elsewhere_{r}").iterdir()) for r in range(nprocs))


PROCESS_LEAVES = """
import sys
import models
from kovra.mpi import world
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

case, waits_in = sys.argv[1:3]
last = world.rank == world.size - 1
model = TBModel.from_device(models.impurity_chain())
tp = Transport(model, txt=None, kt=0.05, contour=dict(plot_energy_point_num=21))
tp.initialize_analysis()
if case == "refusal caught":
    # out of step: the last process is refused its sweep, the others their set_model; the
    # others go on to the sweep, the last to the end of its script
    try:
        tp.sweep([[0.1, -0.1]]) if last else tp.set_model(model)
    except RuntimeError as exc:
        print("rank", world.rank, "| refused |", str(exc).split(":")[1], flush=True)
if last:
    if case == "error":
        raise ValueError("no such input file")
    if case == "sys.exit":
        sys.exit(3)
else:
    try:
        tp.sweep([[0.2, -0.2]]) if waits_in == "sweep" else tp.set_model(model)
    except RuntimeError as exc:
        print("rank", world.rank, "| left |", exc, flush=True)
        raise
"""

# (how the last process leaves the script, where the others wait, the processes, with -m mpi4py):
# each (processes, -m mpi4py) twice; what the waiting processes' refusal says the last did
LEAVING_CASES = [
    ("end", "sweep", 2, False, "at its end (or by SystemExit)"),
    ("end", "set_model", 3, True, "at its end (or by SystemExit)"),
    ("error", "set_model", 3, False, "by an uncaught ValueError: no such input file (<string>, line N)"),
    ("error", "sweep", 2, True, "by an uncaught ValueError: no such input file (<string>, line N)"),
    ("sys.exit", "sweep", 3, False, "by sys.exit(3) (<string>, line N)"),
    ("sys.exit", "set_model", 2, True, "by sys.exit(3) (<string>, line N)"),
    ("refusal caught", "sweep", 2, False, "at its end (or by SystemExit)"),
    ("refusal caught", "sweep", 3, True, "at its end (or by SystemExit)"),
]


@pytest.mark.parametrize("case, waits_in, nprocs, mpi4py, how", LEAVING_CASES)
def test_a_process_leaving_the_script_ends_the_call_that_waits_for_it(tmp_path, case, waits_in, nprocs, mpi4py,
                                                                     how):
    """A process that leaves the script (at its end, by an exception of its own code or
    sys.exit, after a refusal it caught left it one call out of step) while the others
    wait in a collective call: every one of them is refused the call, naming the process
    and how it left, and the job ends (they waited for ever, with or without -m mpi4py)."""
    job = run_mpi_ending(PROCESS_LEAVES.replace("sys.argv[1:3]", repr([case, waits_in])), nprocs=nprocs,
                         timeout=90, cwd=tmp_path, mpi4py=mpi4py)
    assert job.returncode != 0, job.stdout
    last, call = nprocs - 1, {"sweep": "Transport.sweep", "set_model": "Transport.set_model"}[waits_in]
    waiting = "process 0 is in" if nprocs == 2 else "processes 0 and 1 are in"
    for rank in range(last):
        line = next((x for x in job.stdout.splitlines() if x.startswith(f"rank {rank} | left |")), None)
        assert line is not None, (job.stdout, job.stderr)
        said = re.escape(f"{call}: process {last} has left the script {how}, while {waiting} {call} (")
        assert re.match(said.replace("line\\ N", r"line\ \d+"), line.split(" | ")[2]), line
        assert "Every process must make the package's collective calls together" in line, line
    if case == "refusal caught":
        refusals = [x for x in job.stdout.splitlines() if "| refused |" in x]
        assert len(refusals) == nprocs and all("the processes are in different calls" in x for x in refusals), \
            job.stdout
