"""kovra.transport.layer_blocks: dense blocks, layered matrices, retarded inversion."""
import copy
import pickle
import subprocess
import sys
import types

import numpy as np
import pytest

from kovra.transport import layer_blocks as lb
from kovra.transport.layer_blocks import Block_Matrix, Tp_Layer_Blocks
from kovra.transport.workspace import Tp_Mat_WS

from layered_cases import (LAYOUTS, Layout, buffer_blocks, buffer_state, layered, pattern_blocks,
                           pattern_mask, random_dense, rel_err)


# ---- the module as loaded ------------------------------------------------------------------

def test_module_binds_its_names_in_order():
    names = [n for n in vars(lb) if not n.startswith("__")]
    imports = ["np", "Timer", "unpack", "world", "rank", "gemm", "inverse_general", "get_matrix_index",
               "collect_lead_mat", "dot", "Tp_Mat_WS", "copy", "_kovra"]
    assert names[:len(imports)] == imports
    for cls in (Block_Matrix, Tp_Layer_Blocks):
        assert cls.__bases__ == (object,) and cls.__module__ == "kovra.transport.layer_blocks"
    methods = [n for n in vars(Tp_Layer_Blocks) if callable(vars(Tp_Layer_Blocks)[n]) or n == "__init__"]
    assert methods[:11] == ["__init__", "initialize", "append_ex_mat", "abstract_layer_info", "reset",
                            "reset_from_others", "substract_sigma", "recover", "refill", "test_inv_eq", "inv_eq"]
    assert len(methods) == 23 and methods[-1] == "test_inv_speed"


# ---- Block_Matrix -------------------------------------------------------------------------

def test_block_owns_a_copy_and_updates_in_place():
    a = np.arange(6.0).reshape(2, 3) * (1 + 1j)
    b = Block_Matrix(complex, a)
    assert b.mat is not a and np.array_equal(b.mat, a)
    a[0, 0] = 99
    assert b.mat[0, 0] == 0
    held = b.mat
    b.reset(a)
    assert b.mat is held and held[0, 0] == 99
    b.reset_from_others(b, Block_Matrix(complex, np.ones((2, 3), complex)), 2, 1j)
    assert b.mat is held and np.array_equal(held, 2 * a + 1j)
    b.reset_minus(Block_Matrix(complex, held.copy()))
    assert b.mat is held and not held.any()
    b.reset_plus(types.SimpleNamespace(mat=a))
    assert np.array_equal(held, a)
    b.reform("transpose")
    assert b.mat is held
    b.reform("dagger")
    assert b.mat is not held and np.array_equal(b.mat, a.conj().T)


def test_block_tags_are_checked():
    with pytest.raises(AssertionError):
        Block_Matrix(complex, np.eye(2))
    real = Block_Matrix(float, np.eye(2))
    with pytest.raises(AssertionError):
        real.reset_plus(real)                 # only complex-tagged blocks take sums
    empty = Block_Matrix(complex)
    assert empty.dtype is complex and not hasattr(empty, "mat")
    with pytest.raises(AttributeError):
        empty.reset(np.eye(2, dtype=complex))
    b = Block_Matrix(complex, np.eye(2, dtype=complex))
    with pytest.raises(ValueError, match="shape"):
        b.reset(np.eye(3, dtype=complex))     # no silent broadcasting
    drift = Block_Matrix(complex)            # tagged complex, holding a real array
    drift.mat = np.eye(2)
    with pytest.raises(TypeError):            # never drops imaginary parts silently
        drift.reset_minus(b)
    assert np.array_equal(drift.mat, np.eye(2))


def test_object_arrays_keep_their_references():
    # Copies of arrays of Python objects must own references to the objects: a copy made
    # byte by byte leaves dangling pointers once the source is gone.
    from fractions import Fraction
    values = np.empty((3, 3), object)
    for i in range(3):
        for j in range(3):
            values[i, j] = Fraction(3 * i + j + 1, 7)
    probe = values[1, 2]
    held = sys.getrefcount(probe)
    b = Block_Matrix(object, values)
    assert sys.getrefcount(probe) == held + 1
    ll = [[np.array([0]), np.array([2]), np.array([1])]]   # layer 2 does not touch the centre
    m = Tp_Layer_Blocks(object, ll, values)
    whole = values.tolist()
    pattern = [[v if {i, j} != {0, 1} else 0 for j, v in enumerate(row)] for i, row in enumerate(whole)]
    del values, probe
    assert b.mat.tolist() == whole
    assert m.recover().tolist() == pattern
    assert m.diag_h[0][1].mat[0, 0] == Fraction(5, 7)


def test_block_inverse_and_its_errors():
    a = np.array([[2.0, 1.0], [1.0, 2.0]]) + 0j
    b = Block_Matrix(complex, a)
    assert np.allclose(b.inv(), np.linalg.inv(a)) and np.array_equal(b.mat, a)
    for bad in (np.zeros((2, 2), complex), np.ones((2, 3), complex)):
        with pytest.raises(np.linalg.LinAlgError):
            Block_Matrix(complex, bad).inv()


def test_block_timing_leaves_the_block(capsys):
    b = Block_Matrix(complex, random_dense(6, complex, np.random.default_rng(1)))
    before = b.mat.copy()
    b.test_inv_speed()
    lines = capsys.readouterr().out.splitlines()
    assert [l.split()[0] for l in lines] == ["full_numpy", "full_lapack", "sparse_lapack", "mintime"]
    assert b.inv_method in ("full_numpy", "full_lapack", "sparse_lapack")
    assert np.array_equal(b.mat, before)


# ---- layout, cutting and restoring ---------------------------------------------------------------

def test_counts_of_the_documented_layout():
    ll = [[np.array([0, 1]), np.array([2, 3]), np.array([4, 5])],
          [np.array([0, 1]), np.array([6, 7]), np.array([8, 9])]]
    m = Tp_Layer_Blocks(complex, ll)
    assert (m.lead_num, m.lead_nlayer, m.ex_lead_nlayer, m.nl, m.nb, m.length, m.ex_nb) == \
        (2, [3, 3], [4, 4], 5, 10, 52, 10)
    assert m.ll_index is ll and m.ex_ll_index is not ll and m.mol_index is ll[0][0]
    assert all(len(lst[i]) == 3 for lst in (m.diag_h, m.upc_h, m.dwnc_h) for i in range(2))
    assert Tp_Layer_Blocks(complex, ll, ex=0).ex_lead_nlayer == [3, 3]
    with pytest.raises(AssertionError):
        Tp_Layer_Blocks(complex, [ll[0], [np.array([1, 0]), np.array([6])]])


@pytest.mark.parametrize("layout", LAYOUTS, ids=repr)
@pytest.mark.parametrize("dtype", [complex, float])
def test_cut_and_restore(layout, dtype):
    m, dense = layered(layout, dtype)
    mask = pattern_mask(layout)
    restored = m.recover()
    assert restored.dtype == dtype and restored.shape == (layout.nb,) * 2
    assert np.array_equal(restored, np.where(mask, dense, 0))
    canvas = np.full((layout.nb,) * 2, 7.0, dtype)
    assert m.refill(canvas) is None
    assert np.array_equal(canvas, np.where(mask, dense, 7.0))
    # refilling values keeps every block object and array
    arrays = [blk for _, _, blk in pattern_blocks(m)]
    m.reset(2 * dense)
    assert all(a is b for a, (_, _, b) in zip(arrays, pattern_blocks(m)))
    assert np.array_equal(m.recover(), np.where(mask, 2 * dense, 0))
    if layout.buffers:
        ex = m.recover(ex=True)
        assert ex.shape == (m.ex_nb,) * 2 and m.ex_nb == layout.nb + sum(layout.buffers)
        assert np.array_equal(ex[:layout.nb, :layout.nb], restored * 2)
        assert np.array_equal(ex != 0, pattern_mask(layout, ex=True))


def test_a_second_buffer_attachment_replaces_the_first():
    layout = LAYOUTS[4]
    m, _ = layered(layout)
    first = m.recover(ex=True)
    rng = np.random.default_rng(5)
    blocks = buffer_blocks(layout, complex, rng)
    m.append_ex_mat(*blocks, layout.ex_index)
    assert m.ex_nb == layout.nb + sum(layout.buffers)
    assert [len(l) for l in m.ex_ll_index] == [n + 1 for n in m.lead_nlayer]
    assert all(m.diag_h[i][-1] is blocks[0][i] for i in range(m.lead_num))
    second = m.recover(ex=True)
    assert second.shape == first.shape and not np.array_equal(first, second)
    with pytest.raises(ValueError, match="shape"):
        m.append_ex_mat([Block_Matrix(complex, np.eye(5, dtype=complex))] + blocks[0][1:], *blocks[1:],
                        layout.ex_index)
    with pytest.raises(AssertionError):
        Tp_Layer_Blocks(complex, layout.ll_index, ex=False).append_ex_mat(*blocks, layout.ex_index)


def test_reset_from_others_forms_zs_minus_h():
    layout = LAYOUTS[4]
    rng = np.random.default_rng(3)
    s = random_dense(layout.nb, float, rng)
    h = random_dense(layout.nb, float, rng)
    S = Tp_Layer_Blocks(float, layout.ll_index, s)
    H = Tp_Layer_Blocks(float, layout.ll_index, h)
    S.append_ex_mat(*buffer_blocks(layout, float, rng), layout.ex_index)
    H.append_ex_mat(*buffer_blocks(layout, float, rng), layout.ex_index)
    z = 0.3 + 0.01j
    G = Tp_Layer_Blocks(complex, layout.ll_index)
    G.reset_from_others(S, H, z, -1, init=True)
    assert G.ex_ll_index is S.ex_ll_index and G.ex_nb == S.ex_nb
    assert G.mol_h.dtype is complex and G.diag_h[0][-1].dtype is complex
    assert np.allclose(G.recover(ex=True), z * S.recover(ex=True) - H.recover(ex=True), atol=0, rtol=1e-15)
    block, array = G.diag_h[1][0], G.diag_h[1][0].mat
    G.reset_from_others(S, H, 2.0, -1.0)
    assert G.diag_h[1][0] is block and G.diag_h[1][0].mat is not array
    # Blocks tagged complex hold complex arrays, also from real coefficients and operands:
    # real arrays there refused the self-energies subtracted from them next.
    assert G.mol_h.mat.dtype == complex and G.diag_h[1][0].mat.dtype == complex
    H.ex_ll_index[1][1] = H.ex_ll_index[1][1][::-1]
    with pytest.raises(AssertionError):
        G.reset_from_others(S, H, z, -1)
    with pytest.raises(AttributeError):
        Tp_Layer_Blocks(complex, layout.ll_index).reset_from_others(S, S, 1, 0)


@pytest.mark.parametrize("layout", [LAYOUTS[2], LAYOUTS[4]], ids=repr)
def test_self_energy_touches_only_the_last_real_layer(layout):
    m, _ = layered(layout)
    before, buffers = m.recover(), buffer_state(m)
    rng = np.random.default_rng(2)
    sigma = [types.SimpleNamespace(mat=rng.normal(size=(len(lead[-1]),) * 2) + 1j) for lead in layout.ll_index]
    m.substract_sigma(sigma)
    expected = before.copy()
    for lead, s in zip(layout.ll_index, sigma):
        expected[np.ix_(lead[-1], lead[-1])] -= s.mat
    assert np.array_equal(m.recover(), expected)
    assert all(np.array_equal(a, b) for a, b in zip(buffer_state(m), buffers))
    with pytest.raises(ValueError, match="shape"):
        m.substract_sigma([types.SimpleNamespace(mat=np.eye(1, dtype=complex))] * m.lead_num)
    assert np.array_equal(m.recover(), expected)


# ---- retarded inversion ----------------------------------------------------------------------

def _invert(m, route):
    if route == "inv_eq":
        m.inv_eq()
        return None
    ws = Tp_Mat_WS(m.ll_index)
    if m.dtype is float:
        ws.q_mat = [[q.real.copy() for q in lead] for lead in ws.q_mat]
        ws.inv_h_mm = ws.inv_h_mm.real.copy()
    m.inv_eq1(ws)
    return ws


@pytest.mark.parametrize("route", ["inv_eq", "inv_eq1"])
@pytest.mark.parametrize("dtype", [complex, float])
@pytest.mark.parametrize("layout", LAYOUTS, ids=repr)
def test_retarded_inversion_matches_dense_inverse(layout, dtype, route):
    m, _ = layered(layout, dtype, seed=11)
    inverse = np.linalg.inv(m.recover())
    buffers = buffer_state(m)
    kept = [m.mol_h.mat] + [d.mat for lead in m.diag_h for d in lead[:m.lead_nlayer[0] - 1]]
    old_coupling = m.upc_h[0][0].mat.copy(), m.upc_h[0][0].mat
    ws = _invert(m, route)
    for rows, cols, block in pattern_blocks(m):
        assert block.dtype == np.dtype(dtype)
        assert rel_err(block, inverse[np.ix_(rows, cols)]) < 1e-10
    assert m.mol_h.mat is kept[0]
    assert m.upc_h[0][0].mat is not old_coupling[1] and np.array_equal(old_coupling[1], old_coupling[0])
    assert all(np.array_equal(a, b) for a, b in zip(buffer_state(m), buffers))
    if ws is not None:
        assert np.array_equal(ws.inv_h_mm, m.mol_h.mat) and ws.inv_h_mm is not m.mol_h.mat
        assert ws.tmp_dc.shape == m.dwnc_h[-1][m.lead_nlayer[-1] - 2].mat.shape


@pytest.mark.parametrize("onsite, expected", [
    ([2, 2], {"mol": 2 / 3, "diag": [2 / 3], "coupling": -1 / 3}),
    ([2, 2, 2], {"mol": 3 / 4, "diag": [1, 3 / 4], "coupling": -1 / 2}),
])
def test_closed_forms(onsite, expected):
    n = len(onsite)
    a = np.diag(np.array(onsite, complex)) + np.diag(np.ones(n - 1), 1) + np.diag(np.ones(n - 1), -1)
    m = Tp_Layer_Blocks(complex, [[np.array([k]) for k in range(n)]], a, ex=False)
    m.inv_eq()
    assert np.isclose(m.mol_h.mat[0, 0], expected["mol"])
    assert np.allclose([d.mat[0, 0] for d in m.diag_h[0]], expected["diag"])
    assert np.allclose([b.mat[0, 0] for b in m.upc_h[0] + m.dwnc_h[0]], expected["coupling"])


def test_workspace_reuse_leaks_nothing():
    layout = LAYOUTS[2]
    ws = Tp_Mat_WS(layout.ll_index)
    arrays = [q for lead in ws.q_mat for q in lead] + [ws.inv_h_mm]
    results = []
    for seed in (1, 2):
        m, _ = layered(layout, seed=seed)
        fresh = copy.deepcopy(m)
        m.inv_eq1(ws)
        fresh.inv_eq1(Tp_Mat_WS(layout.ll_index))
        results.append(all(np.array_equal(a, b) for (_, _, a), (_, _, b) in zip(pattern_blocks(m),
                                                                                  pattern_blocks(fresh))))
    assert all(results)
    assert all(a is b for a, b in zip(arrays, [q for lead in ws.q_mat for q in lead] + [ws.inv_h_mm]))


def test_singular_block_raises_linalg_error():
    m, _ = layered(LAYOUTS[1])
    m.diag_h[1][-1].mat[:] = 0
    with pytest.raises(np.linalg.LinAlgError):
        m.inv_eq()


# ---- check and timing ------------------------------------------------------------------------

def test_inversion_check(capsys):
    m, _ = layered(LAYOUTS[4])
    before = m.recover(ex=True)
    m.test_inv_eq()
    assert capsys.readouterr().out == ""
    assert np.array_equal(m.recover(ex=True), before)
    # a matrix whose inverse overflows is reported, not passed: NaN is no success
    m.mol_h.mat[0, 0] = np.nan
    m.test_inv_eq()
    out = capsys.readouterr().out.splitlines()
    assert out and out[0].startswith("warning, mol_diff") and "nan" in out[0]
    assert any(l.startswith("warning, diag_diff 0 0 ") for l in out)


def test_timing_keeps_the_matrix(capsys):
    m, _ = layered(LAYOUTS[1])
    before = m.recover()
    m.test_inv_speed()
    lines = capsys.readouterr().out.splitlines()
    assert [l.split()[0] for l in lines] == ["full_numpy", "full_lapack", "sparse_lapack", "mintime",
                                             "sparse_lapack_ne"]
    assert m.inv_method in ("full_numpy", "full_lapack", "sparse_lapack")
    assert np.array_equal(m.recover(), before)


# ---- layer map -------------------------------------------------------------------------------

def test_layer_map():
    m, _ = layered(Layout("map", 2, [[1, 1, 1], [2, 1]], scramble=False))
    m.abstract_layer_info()
    assert m.neighbour_layers.tolist() == [[1, 4], [0, 2], [1, 3], [2, -1], [0, 5], [4, -1]]
    assert m.basis_to_layer.tolist() == [0, 0, 1, 2, 3, 4, 4, 5]
    one, _ = layered(Layout("single", 1, [[1, 1]], scramble=False))
    one.abstract_layer_info()       # one lead with two layers needs a second column
    assert one.neighbour_layers.tolist() == [[1, -1], [0, 2], [1, -1]]


def test_column_assembly_matches_dense_inverse():
    m, _ = layered(LAYOUTS[2])
    inverse = np.linalg.inv(m.recover())
    full = m.combine_inv_mat(m.inv_ne())
    ends = np.concatenate([lead[-1] for lead in m.ll_index])
    others = np.setdiff1d(np.arange(m.nb), ends)
    assert rel_err(full[:, ends], inverse[:, ends]) < 1e-10 and not full[:, others].any()


def test_lead_columns_of_blocks_that_are_views_of_others():
    # The solves read the blocks that a combination made where they are; a block given
    # as a part or a transpose of such an array must be read as what it shows.
    m, _ = layered(LAYOUTS[1])
    g = copy.deepcopy(m)
    g.reset_from_others(m, m, 0.5 + 0.5j, 0.5 - 0.5j)     # g = m, in new arrays
    whole = np.zeros((6, 6), complex)
    whole[1:4, 2:5] = g.diag_h[1][0].mat
    holder = copy.deepcopy(m)
    holder.reset_from_others(m, m, 0, 1)
    holder.mol_h.mat = whole                                   # a plain array
    holder.reset_from_others(holder, holder, 1, 0)             # ... now a combination's
    g.diag_h[1][0].mat = holder.mol_h.mat[1:4, 2:5]            # a part of it
    g.upc_h[0][1].mat = g.upc_h[0][1].mat.T.copy().T           # column-ordered, not the combination's
    g.dwnc_h[0][0].mat = np.ascontiguousarray(g.dwnc_h[0][0].mat.T).T
    inverse = np.linalg.inv(g.recover())
    full = g.combine_inv_mat(g.inv_ne())
    ends = np.concatenate([lead[-1] for lead in g.ll_index])
    assert rel_err(full[:, ends], inverse[:, ends]) < 1e-10


def test_workspace_makes_its_arrays_when_first_used():
    # a long device's container holds its blocks, not three dense nb x nb matrices, nor
    # the inversions' work arrays of five times its Hamiltonian's blocks before a form of
    # the inversions reads them
    layout = LAYOUTS[4]
    ws = Tp_Mat_WS(layout.ll_index)
    blocks = {"q_mat", "qi_mat", "inv_mat", "inv_matc", "inv_matr", "q_mm", "inv_h_mm"}
    assert not ({"gr", "glesser", "ggreater"} | blocks) & set(vars(ws))
    sizes = [[len(x) for x in lead] for lead in layout.ll_index]
    assert [[q.shape for q in lead] for lead in ws.q_mat] == [[(n, n) for n in s[1:]] for s in sizes]
    assert ws.inv_matr[1][0][-1].shape == (sizes[1][-1], sizes[0][-1]) and ws.q_mm.shape == (sizes[0][0],) * 2
    assert ws.q_mat is ws.q_mat and not ws.q_mat[0][0].any()
    gr = ws.gr
    assert gr.shape == (layout.nb, layout.nb) and not gr.any()
    ws.fit_dense(layout.nb)
    assert ws.gr is gr and ws.ggreater.shape == gr.shape
    ws.fit_dense(layout.nb + 2)
    assert ws.gr is not gr and ws.glesser.shape == (layout.nb + 2, layout.nb + 2)


# ---- stored form -----------------------------------------------------------------------------

def test_pickle_and_deepcopy_round_trips():
    m, _ = layered(LAYOUTS[4])
    m.inv_method = "full_numpy"
    for clone in (pickle.loads(pickle.dumps(m, 2)), copy.deepcopy(m)):
        assert type(clone) is Tp_Layer_Blocks and type(clone.mol_h) is Block_Matrix
        assert np.array_equal(clone.recover(ex=True), m.recover(ex=True)) and clone.inv_method == "full_numpy"
        clone.mol_h.mat[:] = 0
        assert m.mol_h.mat.any()
    assert b"kovra.transport.layer_blocks\nTp_Layer_Blocks" in pickle.dumps(m, 2)


def test_a_plain_python_pickle_loads():
    # The stored matrix sample was written by plain classes of the same path.
    plain = types.ModuleType("plain_blocks")
    sys.modules["plain_blocks"] = plain
    try:
        exec("class Tp_Layer_Blocks: pass\nclass Block_Matrix: pass", plain.__dict__)
        ll = [[np.array([0]), np.array([1])]]
        blocks = {}
        for name, value in (("mol_h", [[2.0]]), ("d", [[2.0]]), ("u", [[1.0]]), ("w", [[1.0]])):
            blocks[name] = plain.Block_Matrix()
            blocks[name].__dict__.update(dtype=complex, mat=np.array(value, complex))
        obj = plain.Tp_Layer_Blocks()
        obj.__dict__.update(lead_num=1, ll_index=ll, ex_ll_index=copy.deepcopy(ll), extended=False,
                            dtype=complex, diag_h=[[blocks["d"]]], upc_h=[[blocks["u"]]],
                            dwnc_h=[[blocks["w"]]], lead_nlayer=[2], ex_lead_nlayer=[2], mol_index=ll[0][0],
                            nl=2, nb=2, length=4, mol_h=blocks["mol_h"], ex_nb=2)
        data = pickle.dumps(obj, 2).replace(b"plain_blocks\n", b"kovra.transport.layer_blocks\n")
    finally:
        del sys.modules["plain_blocks"]
    loaded = pickle.loads(data)
    assert type(loaded) is Tp_Layer_Blocks
    loaded.inv_eq()
    assert np.allclose(loaded.recover(), np.linalg.inv([[2, 1], [1, 2]]))


# ---- bad input -------------------------------------------------------------------------------

def _bad_cases():
    layout = LAYOUTS[1]

    def fresh():
        return layered(layout)[0]

    def wrong_block_shape():
        m = fresh()
        m.upc_h[1][0].mat = np.zeros((2, 2), complex)
        m.inv_eq()

    def non_square():
        m = fresh()
        m.diag_h[0][1].mat = np.zeros((3, 4), complex)
        m.inv_ne()

    def index_out_of_range():
        ll = copy.deepcopy(layout.ll_index)
        m = Tp_Layer_Blocks(complex, ll, random_dense(layout.nb, complex, np.random.default_rng(0)))
        ll[1][2] = np.array([0, 1, 500])
        m.recover()

    def float_index():
        Tp_Layer_Blocks(complex, [[np.array([0.0]), np.array([1.0])]])

    def wrong_tag():
        m = fresh()
        m.reset(np.zeros((layout.nb,) * 2))

    def refill_too_small():
        fresh().refill(np.zeros((3, 3), complex))

    def cut_too_small():
        Tp_Layer_Blocks(complex, layout.ll_index, np.zeros((3, 3), complex))

    def lead_without_layer():
        Tp_Layer_Blocks(complex, [[np.array([0]), np.array([1])], [np.array([0])]],
                        np.eye(2, dtype=complex)).inv_eq()

    def placeholder():
        Tp_Layer_Blocks(complex, layout.ll_index).inv_eq()

    def workspace_of_another_layout():
        m = fresh()
        m.inv_eq1(Tp_Mat_WS(LAYOUTS[2].ll_index))

    def real_workspace():
        m = fresh()
        ws = Tp_Mat_WS(layout.ll_index)
        ws.inv_h_mm = ws.inv_h_mm.real.copy()
        m.inv_eq1(ws)

    def integer_block():                      # would keep the inverse truncated to integers
        m = layered(layout, float)[0]
        m.diag_h[0][2].mat = np.ones((3, 3), int)
        m.inv_eq()

    def integer_workspace():
        m = layered(layout, float)[0]
        ws = Tp_Mat_WS(layout.ll_index)
        ws.inv_h_mm = np.zeros(ws.inv_h_mm.shape, int)
        m.inv_eq1(ws)

    def fewer_layer_counts_than_leads():       # the counts are read per lead
        m = layered(LAYOUTS[4])[0]
        m.lead_num, m.lead_nlayer = 3, [3]
        m.recover(ex=True)

    def layers_beyond_the_layer_count():
        m = fresh()
        m.nl = 2
        m.abstract_layer_info()

    return [(wrong_block_shape, ValueError), (non_square, ValueError), (index_out_of_range, IndexError),
            (float_index, IndexError), (wrong_tag, AssertionError), (refill_too_small, IndexError),
            (cut_too_small, IndexError), (lead_without_layer, IndexError), (placeholder, AttributeError),
            (workspace_of_another_layout, (ValueError, IndexError)), (real_workspace, TypeError),
            (integer_block, TypeError), (integer_workspace, TypeError), (fewer_layer_counts_than_leads, IndexError),
            (layers_beyond_the_layer_count, IndexError)]


@pytest.mark.parametrize("case, error", _bad_cases(), ids=lambda c: getattr(c, "__name__", ""))
def test_bad_input_raises(case, error):
    with pytest.raises(error):
        case()


def test_checks_hold_without_assertions():
    code = ("import numpy as np\nfrom kovra.transport.layer_blocks import Tp_Layer_Blocks\n"
            "m = Tp_Layer_Blocks(complex, [[np.array([0]), np.array([1])]], np.eye(2, dtype=complex))\n"
            "try:\n    m.reset(np.eye(2))\nexcept AssertionError:\n    print('refused')\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "refused"
