"""The memory of long devices given as sparse matrices: the calculator, a transmission and a
recorded bias step cost what the layers of the model hold, never the square of its
orbitals. Under an address-space limit (`ulimit -v`, RLIMIT_AS) in a child process, and
by what a recorded step reads of the containers.
"""
import pickle

import numpy as np
import pytest

import models
from child import run_child
from kovra.transport._layout import formed_blocks, layered_blocks, layered_csr
from kovra.transport.inspector import Transport_Inspector
from kovra.transport.layer_blocks import Block_Matrix
from kovra.transport.tbmodel import TBModel

# A disordered strip `width` sites wide given as sparse matrices, as one central block
# between one layer of each lead (`block`) and in its own columns (`hand`, the leads'
# chains); the address space in use; the limit.
STRIPS = """
import resource
import numpy as np
import models
from kovra.transport.calculator import Transport
from kovra.transport.tbmodel import TBModel

def strips(width, half_length):
    dev = models.strip_device(width, half_length, clean_ends=1, sparse=True)
    outer = [layers[-1] for layers in dev.ll_index]
    keep = np.ones(dev.h.shape[0], bool)
    keep[np.concatenate(outer)] = False
    central = np.flatnonzero(keep)
    block = TBModel(dev.h, dev.s, [[central, o] for o in outer], dev.leads)
    return block, TBModel(dev.h, dev.s, dev.ll_index, dev.leads)

def address_space():
    with open("/proc/self/status") as f:
        return {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f if line.startswith("Vm")}

def limit(size):
    resource.setrlimit(resource.RLIMIT_AS, (size, size))

def transmission(tp, e):
    sigma = [se(e) for se in tp.selfenergies]
    g, _ = tp.hsd.abstract_sub_green_matrix(e, sigma, 0, 1)
    gamma = [1j * (x.mat - x.mat.conj().T) for x in sigma]
    return float(np.trace(gamma[0] @ g @ gamma[1] @ g.conj().T).real)

# the buffers BLAS and LAPACK keep made before the limit
np.linalg.inv(np.eye(64) + 1j * np.eye(64))
"""


def test_a_strip_of_12000_orbitals_is_made_and_transmits_under_2_gb(tmp_path):
    # 60 x 201 sites: 12,060 orbitals, a central block of 11,940. Each of its dense
    # complex squares would take 2.1 GiB of the 2.
    out = run_child(STRIPS + """
block, hand = strips(60, 100)
limit(2 * 2**30)
values = []
for model in (block, hand):  # at zero bias: the hand layout's leads take no ramp
    tp = Transport(model, txt=None)
    values += [transmission(tp, e) for e in (0.3, -1.1)]
print(len(tp.lead_layer_index[0]), *values)
""", tmp_path, timeout=240)
    count, *t = out.split()[-5:]
    t = np.array(t, float)
    assert int(count) == 101  # the hand layout: its central column and 100 layers of lead 0
    assert np.all(t[:2] > 1) and t[:2] == pytest.approx(t[2:], rel=1e-10)


@pytest.mark.parametrize("whole", [False, True], ids=["in columns", "given whole"])
def test_the_model_blocks_are_formed_when_read_and_transmission_and_dos_read_none(in_tmp_path, whole):
    # H, S and D hold the model's entries until a computation reads a dense block: T and
    # the DOS on the layers' parts form none beyond what choosing the route reads (the
    # central block and each lead's first couplings), D none. Read, the blocks are the
    # model's matrices; pickled, plain Block_Matrix objects, and the blocks stay unformed.
    dense = models.strip_device(70, 3, clean_ends=1)
    sparse = models.strip_device(70, 3, clean_ends=1, sparse=True)
    if whole:
        dense, sparse = models.one_central_block(dense), models.one_central_block(sparse)
    tp = models.transport(TBModel.from_device(sparse))
    ins = Transport_Inspector(tp)
    hsd = tp.hsd
    matrices = [hsd.S[0], hsd.H[0][0], hsd.__dict__["D"][0][0]]
    for e in (0.31, -1.1 + 1e-3j):
        t = ins.calculate_transmission(tp, 0, 0, e)[0]
        mats = [x.mat for x in ins.calculate_sigma(tp, 0, 0, e, 0)]
        assert t == pytest.approx(models.caroli_transmission(dense, e, mats), rel=1e-12)
        ins.calculate_dos(tp, 0, 0, e)
    assert [formed_blocks(m) for m in matrices] == [1 + 2 * 2] * 2 + [0]
    copy = pickle.loads(pickle.dumps(hsd.S[0], 2))
    assert type(copy.mol_h) is Block_Matrix and formed_blocks(hsd.S[0]) == 5
    nb = dense.h.shape[0]
    np.testing.assert_array_equal(layered_csr(copy, nb, ex=False).toarray(), dense.s)
    np.testing.assert_array_equal(layered_csr(hsd.H[0][0], nb, ex=False).toarray(), dense.h)
    assert formed_blocks(hsd.H[0][0]) == len(layered_blocks(hsd.H[0][0]))


class NoDenseForm(Exception):
    pass


def test_a_recorded_step_reads_the_layers_and_makes_no_dense_matrix(in_tmp_path):
    # What the recorded step reads of the containers (H, S, D and the work matrix), it
    # reads from their blocks: no matrix of the square of the orbitals is formed, and the
    # contour's Green's functions come without the workspace's dense results.
    dev = models.one_central_block(models.strip_device(4, 12, clean_ends=1))
    tp = models.transport(TBModel.from_device(dev), bias=[0.1, -0.1], contour=dict(plot_energy_point_num=11))
    assert tp._layers is not None and max(len(x) for x in tp.lead_layer_index[0]) == 4

    def refuse(*args, **kwargs):
        raise NoDenseForm("a dense form of a device matrix")

    hsd = tp.hsd
    matrices = [hsd.S[0], hsd.H[0][0], hsd.__dict__["D"][0][0], hsd.G]
    for m in matrices:
        m.recover = refuse
    tp.sweep([[0.1, -0.1]])
    assert "gr" not in vars(hsd.ws)
    tp.inspector.save_ele_step(tp)  # the recorded diagonals of H and D
    with pytest.raises(NoDenseForm):  # the refusal reaches the caller
        hsd.S[0].recover(True)


def test_the_work_matrix_holds_no_blocks_between_density_matrices(monkeypatch):
    # The density matrix's last energies form the work matrix zS - H - Sigma over every
    # layer; it is scratch, let go after them, and the entry points form it again.
    dev = models.one_central_block(models.strip_device(4, 12, clean_ends=1))
    tp = models.transport(TBModel.from_device(dev), bias=[0.1, -0.1])
    G = tp.hsd.G
    seen = []
    let_go = type(tp.layout).let_go_of_work_matrix
    monkeypatch.setattr(type(tp.layout), "let_go_of_work_matrix",
                        lambda layout: (seen.append(hasattr(G.mol_h, "mat")), let_go(layout))[1])
    tp.update_density()
    assert seen == [True] and tp.hsd.G is G
    assert G.mol_h == [] and all(b == [] for m in (G.diag_h, G.upc_h, G.dwnc_h) for chain in m for b in chain)
    blocks = []
    for calc in (tp, models.transport(TBModel.from_device(dev), bias=[0.1, -0.1])):
        sigma = [se(0.3 + 1e-4j) for se in calc.selfenergies]
        blocks.append(calc.hsd.abstract_sub_green_matrix(0.3 + 1e-4j, sigma, 0, 1)[0])
    np.testing.assert_array_equal(*blocks)


STEP_MEMORY = STRIPS + """
import os, tempfile, time
os.chdir(tempfile.mkdtemp())
block, _ = strips(30, 20)  # 30 x 41 sites: 1,230 orbitals
tp = Transport(block, txt=None)
start = time.perf_counter()
if ROUTE == "direct":
    tp.initialize_analysis()
    tp.set_bias([0.05, -0.05])
    tc, dos = tp.inspector.collect_transmission_and_dos(tp)
    tp.inspector.calculate_current(tp, tc)
else:
    tp.sweep([[0.05, -0.05]])
print(address_space()["VmHWM"], time.perf_counter() - start)
"""


@pytest.mark.slow
def test_a_recorded_step_of_a_long_strip_costs_at_most_two_and_a_half_times_the_direct_route(tmp_path):
    # Peak memory of one recorded sweep step against the direct route to its transmission
    # and current (set_bias, the plot path's T and DOS, calculate_current), each in a
    # fresh process.
    peak = {}
    for route in ("direct", "recorded"):
        out = run_child(STEP_MEMORY.replace("ROUTE", repr(route)), tmp_path, timeout=600)
        peak[route] = int(out.split()[-2])
    assert peak["recorded"] <= 2.5 * peak["direct"]


@pytest.mark.slow
def test_a_recorded_step_of_12000_orbitals_runs_under_2_gb(tmp_path):
    out = run_child(STRIPS + """
import os, tempfile
os.chdir(tempfile.mkdtemp())
block, _ = strips(60, 100)
limit(2 * 2**30)
tp = Transport(block, txt=None)
tp.sweep([[0.05, -0.05]])
print(address_space()["VmPeak"])
""", tmp_path, timeout=1800)
    assert int(out.split()[-1]) < 2 * 2**30
