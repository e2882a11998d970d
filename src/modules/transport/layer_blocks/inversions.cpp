// Tp_Layer_Blocks: the block inversions (retarded, lead columns and rows), the Keldysh
// builders and the diagnostics, and the binding of the class. The sweeps that the
// container's analysis entry points read are in analysis_sweeps.cpp.
#include "central.hpp"
#include "inversions.hpp"
#include "layered.hpp"

#include <deque>
#include <optional>

namespace kovra::lb {

// The call is made only when ws has a fit_dense attribute; a workspace without one keeps the
// arrays it came with. ne_green_typed calls this before it fetches ws.glesser and ws.ggreater, so
// the arrays it then writes are those the workspace holds after any refit.
void fit_workspace(py::handle ws, Index n) {
    if (py::hasattr(ws, "fit_dense")) ws.attr("fit_dense")(n);
}

// Here m counts from the central region outward, while the block lists count from the first layer,
// hence the m - 1. With a central block of 10 and on-site blocks of 4 and 6 on chain k, m = 0, 1,
// 2 give 10, 4, 6. Callers holding a list position p therefore pass p + 1 for that layer and p for
// its inner neighbour.
Index layer_size(const LayeredRefs& r, std::size_t k, std::size_t m) {
    return m == 0 ? r.mol_arr.shape(0) : r.diag_arr[k][m - 1].shape(0);
}
// r.layers[i] is the number of on-site blocks of chain i, so used as m it names the outermost one.
// For a chain without layers it is 0 and the result falls back to the size of the central region.
Index end_size(const LayeredRefs& r, std::size_t i) { return layer_size(r, i, r.layers[i]); }

namespace {

// Builds the label used in error messages: slot("ws.q_mat", 1, 0) gives "ws.q_mat[1][0]".
std::string slot(const char* list, std::size_t i, std::size_t p) {
    return std::string(list) + "[" + std::to_string(i) + "][" + std::to_string(p) + "]";
}

/// An existing workspace array of the given shape that can receive values of kind k.
py::array ws_array(py::handle obj, Index rows, Index cols, Kind k, const std::string& what) {
    py::array a = as_matrix(obj, what);
    // Callers collect their workspace arrays through here before they solve, so a wrong shape, a
    // read-only array or an unsuitable dtype is reported while the container's blocks and the
    // workspace still hold their earlier values.
    check_shape(a, rows, cols, what);
    check_writeable(a, what);
    if (!can_hold(a, k))
        raise_type_error(what + ": a workspace array of dtype " + std::string(py::str(a.dtype())) +
                         " cannot receive " + (k == Kind::Complex ? "complex" : "real") + " values");
    return a;
}

// Ties the element type a template is instantiated with to the run-time Kind that the array checks
// take. Whatever is not cdouble counts as Real, so a further element type would need its own case
// here.
template <class T>
constexpr Kind kind_v = std::is_same_v<T, cdouble> ? Kind::Complex : Kind::Real;

/// Checks before an in-place inversion: the central and on-site arrays receive values
/// of T and their tags name T's element type.
template <class T>
void check_inplace_targets(const LayeredRefs& r) {
    const py::dtype dt = py::dtype::of<T>();
    auto check = [&](py::handle blk, const py::array& a, const std::string& what) {
        check_writeable(a, what);
        if (!can_hold(a, kind_v<T>))
            raise_type_error(what + ": " + (kind_v<T> == Kind::Complex ? "complex" : "real") +
                             " values into an array of dtype " + std::string(py::str(a.dtype())));
        require(equal(blk.attr("dtype"), dt));
    };
    // Only the central and on-site blocks are tested, because these are the ones written into
    // their existing arrays. The couplings mostly get a new array assigned to mat; the exception
    // is the container's own first couplings, which inv_eq_split fills in place.
    check(r.mol, r.mol_arr, "mol_h.mat");
    for (std::size_t i = 0; i < r.layers.size(); ++i)
        for (std::size_t p = 0; p < r.layers[i]; ++p) check(r.diag[i][p], r.diag_arr[i][p], slot("diag_h", i, p));
}

// ---- retarded inversion --------------------------------------------------------------------

/// The workspace's q_mat arrays, one per lead layer, checked against the layer sizes.
template <class T>
std::vector<std::vector<py::array>> q_mat_targets(const LayeredRefs& r, py::object ws) {
    py::object q_mat = ws.attr("q_mat");
    std::vector<std::vector<py::array>> out(r.layers.size());
    for (std::size_t i = 0; i < r.layers.size(); ++i)
        for (std::size_t p = 0; p < r.layers[i]; ++p) {
            // p is a list position and layer_size counts the central region as 0, so the layer at
            // position p is number p + 1.
            const Index s = layer_size(r, i, p + 1);
            out[i].push_back(ws_array(q_mat[py::int_(i)][py::int_(p)], s, s, kind_v<T>, slot("ws.q_mat", i, p)));
        }
    return out;
}

/// inv_eq with the central block split into its levels: the blocks of the pattern, the
/// central block's on its levels' pattern (entries outside it are left as they are:
/// zero in a matrix that fits the levels).
template <class T>
void inv_eq_split(LayeredRefs& r, py::object ws, const Levels& levels) {
    // Targets are checked first, then the blocks are loaded, then solved, and only then written.
    // Keeping that order means a singular block or a bad workspace array raises before any block
    // has been replaced by its inverse.
    check_inplace_targets<T>(r);
    const std::size_t nlead = r.layers.size(), L = levels.size();
    const Index c = r.mol_arr.shape(0);
    std::vector<std::vector<py::array>> q_targets;
    py::array g00_target;
    MatrixX<T> last_dwnc;
    if (!ws.is_none()) {
        q_targets = q_mat_targets<T>(r, ws);
        g00_target = ws_array(ws.attr("inv_h_mm"), c, c, kind_v<T>, "ws.inv_h_mm");
        // Besides being able to hold T, the workspace array must have exactly the dtype the
        // central block is tagged with; a wider array that could store the values is still
        // refused.
        require(equal(r.mol.attr("dtype"), g00_target.dtype()));
        // The outermost dwnc block of the last lead is copied now because it goes into ws.tmp_dc
        // as it was before the inversion, and by the end of this function the container holds the
        // inverse's block in its place. At least one lead is needed, and at least one layer on the
        // last one, or the index would wrap around.
        last_dwnc = load<T>(r.dwnc_arr[nlead - 1][r.layers[nlead - 1] - 1], "dwnc_h");
    }
    // The container's own blocks (its first couplings zero outside their level's rows)
    // are taken as it formed them; any other matrix's are read from it.
    std::optional<CentralBlocks<cdouble>> formed = formed_blocks<T>(r);
    const bool own_arrays = formed.has_value();
    // With the container's own formed blocks, the first couplings already come along in `formed`,
    // so load_chains is told not to load them and no CentralSource is built. Otherwise both are
    // read from the arrays, and central_blocks gets a pointer to the source instead of null.
    LayeredMatrix<T> chains = load_chains<T>(r, !own_arrays);
    std::optional<CentralSource<T>> mol;
    if (!own_arrays) mol.emplace(r.mol_arr);
    RetardedWork<T> work;
    LayeredMatrix<T> e;
    solve_released([&] {
        // On the split layout the last level takes the place of the central block, and the other L
        // - 1 levels are put at the start of lead 0's chain, ending with level 0 next to lead 0's
        // first real layer. The other leads attach directly to the last level.
        e = split_central(std::move(chains), central_blocks<T>(formed, mol ? &*mol : nullptr, levels), levels);
        retarded_inverse(e, work);
    });
    // These writes, and the coupling writes below, address e on the split layout, so they have to
    // come before join_chains, which brings the chains back to the container's own numbering.
    write_central(e, levels, r.mol_arr);
    if (!ws.is_none()) write_central(e, levels, g00_target);
    if (own_arrays) {
        // the first couplings written at their level's rows (columns) in place
        for (std::size_t i = 0; i < nlead; ++i) {
            // Lead 0 couples to the first level, the others to the last. With L = 3, lead 0's
            // first real coupling therefore sits at position 2 of its split chain, behind two
            // levels, and has the rows of levels[0]; lead 1's sits at position 0 and has the rows
            // of levels[2].
            const auto& lv = i == 0 ? levels[0] : levels[L - 1];
            IndexVec all_cols(r.upc_arr[i][0].shape(1)), all_rows(r.dwnc_arr[i][0].shape(0));
            // Full index lists 0, 1, 2, ... for the layer's side of the coupling: write_at takes a
            // list for both sides, but only the central side is restricted to a level.
            for (std::size_t k = 0; k < all_cols.size(); ++k) all_cols[k] = static_cast<Index>(k);
            for (std::size_t k = 0; k < all_rows.size(); ++k) all_rows[k] = static_cast<Index>(k);
            const std::size_t first = i == 0 ? L - 1 : 0;
            write_at(e.upc[i][first], r.upc_arr[i][0], lv, all_cols);
            write_at(e.dwnc[i][first], r.dwnc_arr[i][0], all_rows, lv);
        }
    }
    // After this, e.diag[i][p] means layer p of lead i for lead 0 as well. The last argument says
    // whether the first couplings are to be widened to all c central rows or columns; that is not
    // needed when they were already written in place above.
    join_chains(e, levels, c, !own_arrays);
    for (std::size_t i = 0; i < nlead; ++i)
        for (std::size_t p = 0; p < r.layers[i]; ++p) {
            store(e.diag[i][p], r.diag_arr[i][p], slot("diag_h", i, p));
            // Position 0 was handled by the write_at calls, and its blocks in e have not been
            // widened to the full central size, so they must not be assigned to mat.
            if (own_arrays && p == 0) continue;
            r.upc[i][p].attr("mat") = fresh(e.upc[i][p]);
            r.dwnc[i][p].attr("mat") = fresh(e.dwnc[i][p]);
        }
    if (!ws.is_none()) {
        for (std::size_t i = 0; i < nlead; ++i) {
            // join_chains works on e and leaves work.q on the split numbering, so the levels are
            // skipped by hand. With L = 3, lead 0's layer positions 0 and 1 are read from
            // work.q[0][2] and work.q[0][3]; the other leads need no shift.
            const std::size_t skip = i == 0 ? L - 1 : 0;  // lead 0's chain begins with the levels
            for (std::size_t p = 0; p < r.layers[i]; ++p)
                store(work.q[i][skip + p], q_targets[i][p], slot("ws.q_mat", i, p));
        }
        ws.attr("tmp_dc") = fresh(last_dwnc);
    }
}

// Entry for one element type: with levels the work goes to inv_eq_split, otherwise the rest of
// this function inverts with the central block taken whole. Both routes leave the inverse's blocks
// in the container and fill the same workspace fields: q_mat, inv_h_mm and tmp_dc.
template <class T>
void inv_eq_typed(LayeredRefs& r, py::object ws, const std::optional<Levels>& levels) {
    if (levels) return inv_eq_split<T>(r, ws, *levels);
    check_inplace_targets<T>(r);
    const std::size_t nlead = r.layers.size();
    std::vector<std::vector<py::array>> q_targets;
    py::array g00_target;
    if (!ws.is_none()) {
        q_targets = q_mat_targets<T>(r, ws);
        const Index c = r.mol_arr.shape(0);
        g00_target = ws_array(ws.attr("inv_h_mm"), c, c, kind_v<T>, "ws.inv_h_mm");
        require(equal(r.mol.attr("dtype"), g00_target.dtype()));
    }
    LayeredMatrix<T> a = load_layered<T>(r);
    // Must be copied before the solve, since retarded_inverse overwrites a with the blocks of the
    // inverse. It is stored as ws.tmp_dc at the end, after the solve has succeeded.
    MatrixX<T> last_dwnc = a.dwnc[nlead - 1][r.layers[nlead - 1] - 1];
    RetardedWork<T> work;
    solve_released([&] { retarded_inverse(a, work); });
    store(a.mol, r.mol_arr, "mol_h.mat");
    for (std::size_t i = 0; i < nlead; ++i)
        for (std::size_t p = 0; p < r.layers[i]; ++p) {
            // On-site values go into the arrays that already exist, which is why their shape,
            // dtype and write access matter beforehand. The couplings are given new arrays
            // instead, so their old dtype plays no part.
            store(a.diag[i][p], r.diag_arr[i][p], slot("diag_h", i, p));
            r.upc[i][p].attr("mat") = fresh(a.upc[i][p]);
            r.dwnc[i][p].attr("mat") = fresh(a.dwnc[i][p]);
        }
    if (!ws.is_none()) {
        for (std::size_t i = 0; i < nlead; ++i)
            for (std::size_t p = 0; p < r.layers[i]; ++p) store(work.q[i][p], q_targets[i][p], slot("ws.q_mat", i, p));
        store(work.g00, g00_target, "ws.inv_h_mm");
        ws.attr("tmp_dc") = fresh(last_dwnc);
    }
}

void inv_eq_any(py::object self, py::object ws) {
    // The matrix's kind decides the element type for the whole inversion, and levels_for decides
    // whether the central block can be split. Both are settled here, before anything is changed,
    // and passed on so that the typed code does not decide again.
    LayeredRefs r = collect_layered(self);
    const std::optional<Levels> levels = levels_for(self, r);
    if (!levels) forget_central_arrays(self);  // the dense route writes the whole central block
    if (r.kind == Kind::Complex)
        inv_eq_typed<cdouble>(r, ws, levels);
    else
        inv_eq_typed<double>(r, ws, levels);
}

void inv_eq(py::object self) { inv_eq_any(self, py::none()); }
void inv_eq1(py::object self, py::object ws) {
    // None is how inv_eq_any is told to keep no working values. Without this test, inv_eq1(None)
    // would run as a plain inv_eq and the caller would find nothing stored.
    if (ws.is_none()) raise_type_error("inv_eq1: a workspace is required");
    inv_eq_any(self, ws);
}

// ---- lead columns and rows ---------------------------------------------------------------

}  // namespace

// Computes the inverse's blocks in the lead end-layer columns, and with `rows` also in the
// matching rows, without changing the matrix. `intermediates` asks for the working inverses and
// turns the level split off; `only` is passed on to select leads. With `join` false, a split solve
// returns its blocks on the split layout, so the caller must expect lead 0's chain to begin with
// levels.
template <class T>
LeadColumns<T> columns(const LayeredRefs& r, bool rows, bool intermediates, std::vector<bool> only,
                       const std::optional<Levels>& levels, bool join) {
    // The blocks are read where they are (the work matrix's arrays are made so); others
    // are loaded.
    std::deque<MatrixX<T>> loaded;
    // Returns a pointer that the view keeps until the solve is over. `loaded` is a deque because
    // push_back on a deque leaves references to earlier elements valid; a vector could reallocate
    // and leave the view with dangling pointers. For the same reason `loaded` has to stay in scope
    // until the function returns.
    auto block = [&](const py::array& arr, const char* what) -> const MatrixX<T>* {
        if (const MatrixX<T>* m = adopted<T>(arr)) return m;
        loaded.push_back(load<T>(arr, what));
        return &loaded.back();
    };
    // With levels (and no intermediates, which hold whole inverses of the central
    // block) the central block is read on their pattern only.
    const bool split = levels && !intermediates;
    // An empty block standing in the view wherever the data come from elsewhere: the central block
    // on the split route, and the first couplings when `formed` supplies them. The view holds
    // pointers, so the placeholder must outlive it, hence static.
    static const MatrixX<T> nothing;
    std::optional<CentralBlocks<cdouble>> formed;
    if (split) formed = formed_blocks<T>(r);
    // the container's first couplings come with its formed blocks
    const bool own_couplings = formed.has_value();
    LayeredView<T> a(split ? nothing : *block(r.mol_arr, "mol_h"));
    for (auto* list : {&a.diag, &a.upc, &a.dwnc}) list->resize(r.layers.size());
    for (std::size_t i = 0; i < r.layers.size(); ++i)
        for (std::size_t p = 0; p < r.layers[i]; ++p) {
            // Later couplings are read from their arrays in either case. Only position 0, the
            // coupling between the central region and the first layer, is replaced by the formed
            // blocks.
            const bool read = !own_couplings || p > 0;
            a.diag[i].blocks.push_back(block(r.diag_arr[i][p], "diag_h"));
            a.upc[i].blocks.push_back(read ? block(r.upc_arr[i][p], "upc_h") : &nothing);
            a.dwnc[i].blocks.push_back(read ? block(r.dwnc_arr[i][p], "dwnc_h") : &nothing);
        }
    LeadColumns<T> out;
    ColumnOptions options;
    options.rows = rows;
    options.intermediates = intermediates;
    options.only = std::move(only);
    if (split) {
        std::optional<CentralSource<T>> mol;
        // The formed blocks take precedence; the central array is wrapped as a source only when
        // there are none. This happens before the solve, so the solve itself works from views and
        // sources prepared in advance.
        if (!formed) mol.emplace(r.mol_arr);
        solve_released([&] {
            SplitView<T> e;
            split_central(a, central_blocks<T>(formed, mol ? &*mol : nullptr, *levels), *levels, e);
            lead_columns(*e.view, out, options);
            // Puts each lead's column blocks back on the container's layout: the levels that
            // opened lead 0's chain are gathered with the last level into one central block. The
            // joined blocks are built in separate lists and then swapped in, because the split
            // ones are still being read. The rows get the same treatment, with the flag for the
            // transposed layout set.
            for (std::size_t i = 0; join && i < out.col.size(); ++i) {
                if (out.col[i].empty() || out.col[i][0].empty()) continue;  // a lead not asked for
                std::vector<BlockList<T>> col;
                MatrixX<T> col_c;
                join_central_columns(out.col[i], out.col_c[i], *levels, false, col, col_c);
                out.col[i].swap(col);
                out.col_c[i].swap(col_c);
                if (!rows) continue;
                join_central_columns(out.row[i], out.row_c[i], *levels, true, col, col_c);
                out.row[i].swap(col);
                out.row_c[i].swap(col_c);
            }
        });
    } else {
        // The plain route: the view already has the container's layout, so the result needs no
        // joining.
        solve_released([&] { lead_columns(a, out, options); });
    }
    return out;
}

namespace {

/// The blocks as the nested lists of inv_ne's result, each array taking its block's
/// storage over.
template <class T>
py::list nested(std::vector<std::vector<BlockList<T>>>&& blocks, BlockList<T>&& central) {
    // Result [i][k][j] is the block of layer j + 1 of chain k in lead i's column, or row. The
    // matrices are moved into the arrays, so both arguments are spent afterwards, which is why
    // they are taken as rvalues.
    py::list out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        py::list per_lead;
        for (auto& chain : blocks[i]) {
            py::list layers;
            for (auto& m : chain) layers.append(adopt(std::move(m)));
            per_lead.append(layers);
        }
        // Appended after the chains, so the central block's index equals the number of leads.
        // combine_inv_mat, load_columns and ws_nested rely on that position.
        per_lead.append(adopt(std::move(central[i])));
        out.append(per_lead);
    }
    return out;
}

/// Workspace arrays for the column (or row) layout: [i][k][j] and [i][L].
std::vector<std::vector<std::vector<py::array>>> ws_nested(const LayeredRefs& r, py::handle field, bool rows,
                                                           Kind k, const std::string& name) {
    const std::size_t nlead = r.layers.size();
    const Index c = r.mol_arr.shape(0);
    std::vector<std::vector<std::vector<py::array>>> out(nlead);
    for (std::size_t i = 0; i < nlead; ++i) {
        // A column block has the layer's rows and the end layer's columns; a row block is the
        // other way round. For a layer of 4 and an end layer of 6, the column array must be 4 x 6
        // and the row array 6 x 4.
        const Index e = end_size(r, i);
        py::object col = field[py::int_(i)];
        out[i].resize(nlead + 1);
        for (std::size_t l = 0; l < nlead; ++l)
            for (std::size_t j = 0; j < r.layers[l]; ++j) {
                const Index s = layer_size(r, l, j + 1);
                const std::string what = name + "[" + std::to_string(i) + "][" + std::to_string(l) + "][" +
                                         std::to_string(j) + "]";
                out[i][l].push_back(ws_array(col[py::int_(l)][py::int_(j)], rows ? e : s, rows ? s : e, k, what));
            }
        // The central block goes in slot nlead as a list of one, which lets store_nested address
        // it as [i][nlead][0].
        out[i][nlead].push_back(ws_array(col[py::int_(nlead)], rows ? e : c, rows ? c : e, k,
                                         name + "[" + std::to_string(i) + "][" + std::to_string(nlead) + "]"));
    }
    return out;
}

// Copies into arrays already checked by ws_nested, using the same [lead][chain][layer] indices.
// The blocks must be on the container's layout; the split layout would give lead 0 more blocks
// than it has targets.
template <class T>
void store_nested(const std::vector<std::vector<BlockList<T>>>& blocks, const BlockList<T>& central,
                  std::vector<std::vector<std::vector<py::array>>>& targets) {
    const std::size_t nlead = blocks.size();
    for (std::size_t i = 0; i < nlead; ++i) {
        for (std::size_t l = 0; l < nlead; ++l)
            for (std::size_t j = 0; j < blocks[i][l].size(); ++j) store(blocks[i][l][j], targets[i][l][j], "ws");
        store(central[i], targets[i][nlead][0], "ws");
    }
}

// The workspace arrays that receive the working inverses of a column solve, gathered and checked
// by ws_intermediates before the solve and filled by store_intermediates after it.
struct WsIntermediates {
    std::vector<std::vector<py::array>> q, qi;
    py::array q_mm;
};

WsIntermediates ws_intermediates(const LayeredRefs& r, py::handle ws, Kind k) {
    WsIntermediates w;
    const std::size_t nlead = r.layers.size();
    const Index c = r.mol_arr.shape(0);
    py::object q_mat = ws.attr("q_mat"), qi_mat = ws.attr("qi_mat");
    w.q.resize(nlead);
    w.qi.resize(nlead);
    for (std::size_t i = 0; i < nlead; ++i)
        for (std::size_t j = 0; j < r.layers[i]; ++j) {
            // q_mat at position j has the size of that layer, whereas qi_mat has the size of its
            // neighbour on the inner side. With a central block of 10 and layers of 4 and 6, the
            // q_mat arrays are 4 x 4 and 6 x 6, and the qi_mat arrays 10 x 10 and 4 x 4.
            const Index s = layer_size(r, i, j + 1), si = j == 0 ? c : layer_size(r, i, j);
            w.q[i].push_back(ws_array(q_mat[py::int_(i)][py::int_(j)], s, s, k, slot("ws.q_mat", i, j)));
            w.qi[i].push_back(ws_array(qi_mat[py::int_(i)][py::int_(j)], si, si, k, slot("ws.qi_mat", i, j)));
        }
    w.q_mm = ws_array(ws.attr("q_mm"), c, c, k, "ws.q_mm");
    return w;
}

template <class T>
void store_intermediates(const LeadColumns<T>& cols, WsIntermediates& w, py::handle ws) {
    for (std::size_t i = 0; i < cols.q.size(); ++i)
        for (std::size_t j = 0; j < cols.q[i].size(); ++j) {
            store(cols.q[i][j], w.q[i][j], slot("ws.q_mat", i, j));
            store(cols.qi[i][j], w.qi[i][j], slot("ws.qi_mat", i, j));
        }
    store(cols.q_mm, w.q_mm, "ws.q_mm");
    // These two are assigned as new arrays, unlike q_mat, qi_mat and q_mm, so the workspace needs
    // no matching array for them beforehand and ws_intermediates does not look for one.
    ws.attr("q_mm_tmp") = fresh(cols.q_mm_tmp);
    ws.attr("tmp_diag_h") = fresh(cols.tmp_diag);
}

py::object inv_ne(py::object self) {
    LayeredRefs r = collect_layered(self);
    const std::optional<Levels> levels = levels_for(self, r);
    if (r.kind == Kind::Complex) {
        auto c = columns<cdouble>(r, false, false, {}, levels);
        return nested(std::move(c.col), std::move(c.col_c));
    }
    auto c = columns<double>(r, false, false, {}, levels);
    return nested(std::move(c.col), std::move(c.col_c));
}

py::object inv_ne2(py::object self) {
    LayeredRefs r = collect_layered(self);
    const std::optional<Levels> levels = levels_for(self, r);
    if (r.kind == Kind::Complex) {
        // One solve yields both directions: with rows = true, lead_columns fills row and row_c
        // next to col and col_c. The rows come first in the tuple.
        auto c = columns<cdouble>(r, true, false, {}, levels);
        return py::make_tuple(nested(std::move(c.row), std::move(c.row_c)), nested(std::move(c.col), std::move(c.col_c)));
    }
    auto c = columns<double>(r, true, false, {}, levels);
    return py::make_tuple(nested(std::move(c.row), std::move(c.row_c)), nested(std::move(c.col), std::move(c.col_c)));
}

template <class T>
LeadColumns<T> inv_ne1_typed(const LayeredRefs& r, py::handle ws) {
    // Both sets of workspace arrays are collected and checked before the solve. No levels are
    // passed, because the intermediates include whole inverses of the central block, and columns
    // would ignore a split anyway.
    WsIntermediates w = ws_intermediates(r, ws, kind_v<T>);
    auto targets = ws_nested(r, ws.attr("inv_mat"), false, kind_v<T>, "ws.inv_mat");
    LeadColumns<T> c = columns<T>(r, false, true);
    store_intermediates(c, w, ws);
    store_nested(c.col, c.col_c, targets);
    return c;
}

void inv_ne1(py::object self, py::object ws) {
    LayeredRefs r = collect_layered(self);
    if (r.kind == Kind::Complex)
        inv_ne1_typed<cdouble>(r, ws);
    else
        inv_ne1_typed<double>(r, ws);
}

template <class T>
void inv_ne21_typed(const LayeredRefs& r, py::handle ws) {
    WsIntermediates w = ws_intermediates(r, ws, kind_v<T>);
    // The flag makes ws_nested expect the row shapes, end layer by layer, for inv_matr; inv_matc
    // has the column shapes. Swapping the two fields would fail the shape check unless the layers
    // have equal sizes.
    auto rows = ws_nested(r, ws.attr("inv_matr"), true, kind_v<T>, "ws.inv_matr");
    auto cols = ws_nested(r, ws.attr("inv_matc"), false, kind_v<T>, "ws.inv_matc");
    LeadColumns<T> c = columns<T>(r, true, true);
    store_intermediates(c, w, ws);
    store_nested(c.row, c.row_c, rows);
    store_nested(c.col, c.col_c, cols);
}

void inv_ne21(py::object self) {
    py::object ws = self.attr("ws");
    LayeredRefs r = collect_layered(self);
    if (r.kind == Kind::Complex)
        inv_ne21_typed<cdouble>(r, ws);
    else
        inv_ne21_typed<double>(r, ws);
}

py::array combine_inv_mat(py::object self, py::object inv_mat) {
    const long nlead = py::cast<long>(self.attr("lead_num"));
    const Index nb = py::cast<Index>(self.attr("nb"));
    const auto nl = lead_nlayer(self);
    py::object ll = self.attr("ll_index");
    // The result is complex even for real blocks, and the entries outside the lead end-layer
    // columns stay zero.
    py::array out = kovra::py::zeros<cdouble>(nb, nb);
    const py::dtype dt = py::dtype::of<cdouble>();
    struct Put {
        IndexVec rows, cols;
        py::array block;
    };
    std::vector<Put> puts;
    // Each index list is tested against nb before it is used to address the output.
    auto vec = [&](py::handle idx, const std::string& what) {
        IndexVec v = index_vector(idx, what);
        check_bounds(v, nb, what);
        return v;
    };
    // Blocks are only queued here, after their shape has been compared with the index lists and
    // their values cast to complex. The writing waits until every block has passed, so a mismatch
    // raises without a half-filled result.
    auto plan = [&](IndexVec rows, IndexVec cols, py::handle block, const std::string& what) {
        py::array b = as_matrix(block, what);
        check_shape(b, rows.size(), cols.size(), what);
        puts.push_back(Put{std::move(rows), std::move(cols), cast_like(b, dt, what)});
    };
    for (long i = 0; i < nlead; ++i) {
        py::object lead = ll[py::int_(i)];
        // nl counts the central region as item 0 of ll_index, so item nl[i] - 1 is the end layer.
        // With nl[i] = 3 the columns come from item 2, the central rows from item 0, and the chain
        // blocks at positions 0 and 1 go to the rows of items 1 and 2.
        IndexVec cols = vec(lead[py::int_(nl[i] - 1)], "ll_index");
        py::object col = inv_mat[py::int_(i)];
        const std::string base = "inv_mat[" + std::to_string(i) + "]";
        plan(vec(lead[py::int_(0)], "ll_index"), cols, col[py::int_(nlead)], base + "[" + std::to_string(nlead) + "]");
        for (long k = 0; k < nlead; ++k)
            for (std::size_t j = 1; j < nl[k]; ++j)
                plan(vec(ll[py::int_(k)][py::int_(j)], "ll_index"), cols, col[py::int_(k)][py::int_(j - 1)],
                     base + "[" + std::to_string(k) + "][" + std::to_string(j - 1) + "]");
    }
    for (auto& p : puts) scatter(p.block, out, p.rows, p.cols);
    return out;
}

// ---- Keldysh builders ----------------------------------------------------------------------

}  // namespace

// Reads one square block per lead, of the size of that lead's end layer, and returns them in lead
// order. This is the order in which keldysh_blocks pairs them with the columns.
template <class T>
BlockList<T> load_se(const LayeredRefs& r, py::handle se, const std::string& name) {
    BlockList<T> out;
    for (std::size_t i = 0; i < r.layers.size(); ++i) {
        const std::string what = name + "[" + std::to_string(i) + "]";
        py::array a = as_matrix(se[py::int_(i)], what);
        check_shape(a, end_size(r, i), end_size(r, i), what);
        out.push_back(load<T>(a, what));
    }
    return out;
}

bool any_complex_se(const LayeredRefs& r, py::handle se, const std::string& name) {
    bool c = false;
    // Once a complex block is found, the remaining ones are no longer looked at. Shapes are left
    // to load_se, which goes through every lead.
    for (std::size_t i = 0; i < r.layers.size(); ++i)
        c = c || kind_of(as_matrix(se[py::int_(i)], name), name) == Kind::Complex;
    return c;
}

namespace {

/// The block arrays of the central region and the real layers, checked to receive T.
template <class T>
void check_keldysh_targets(const LayeredRefs& r) {
    auto check = [&](const py::array& a, const std::string& what) {
        check_writeable(a, what);
        if (!can_hold(a, kind_v<T>))
            raise_type_error(what + ": a block of dtype " + std::string(py::str(a.dtype())) +
                             " cannot receive the Keldysh products");
    };
    // The couplings are tested here too, in contrast to check_inplace_targets, because
    // build_keldysh stores into their existing arrays instead of assigning new ones.
    check(r.mol_arr, "mol_h.mat");
    for (std::size_t i = 0; i < r.layers.size(); ++i)
        for (std::size_t p = 0; p < r.layers[i]; ++p) {
            check(r.diag_arr[i][p], slot("diag_h", i, p));
            check(r.upc_arr[i][p], slot("upc_h", i, p));
            check(r.dwnc_arr[i][p], slot("dwnc_h", i, p));
        }
}

// Forms the products for one set of self-energies k and overwrites the container's blocks with
// them. The columns are only read, so the same ones can serve several calls, as ne_green_typed
// does for the lesser and greater functions.
template <class T>
void build_keldysh(LayeredRefs& r, const std::vector<std::vector<BlockList<T>>>& col, const BlockList<T>& col_c,
                   const BlockList<T>& k, const std::optional<Levels>& levels = std::nullopt) {
    LayeredMatrix<T> out;
    if (levels) {
        // On the split layout: the central block's products on its levels' pattern only.
        const Index c = r.mol_arr.shape(0);
        {
            // The interpreter lock is released for the numerical part alone. The inner scope ends
            // before write_central and store, which touch Python-owned arrays and need the lock
            // again.
            py::gil_scoped_release nogil;
            std::vector<std::vector<BlockList<T>>> scol(col.size());
            BlockList<T> scol_c(col_c.size());
            // The columns arrive on the container's layout, with one whole central block per lead,
            // and are cut into levels first so that the products are formed on the split layout.
            for (std::size_t i = 0; i < col.size(); ++i)
                split_central_columns(col[i], col_c[i], *levels, scol[i], scol_c[i]);
            keldysh_blocks(scol, scol_c, k, out);
        }
        // Has to precede join_chains, since it reads the central values from the split layout. It
        // also means that the store of out.mol below is for the dense route alone.
        write_central(out, *levels, r.mol_arr);
        join_chains(out, *levels, c);
    } else {
        py::gil_scoped_release nogil;
        keldysh_blocks(col, col_c, k, out);
    }
    if (!levels) store(out.mol, r.mol_arr, "mol_h.mat");
    for (std::size_t i = 0; i < r.layers.size(); ++i)
        for (std::size_t p = 0; p < r.layers[i]; ++p) {
            store(out.diag[i][p], r.diag_arr[i][p], slot("diag_h", i, p));
            store(out.upc[i][p], r.upc_arr[i][p], slot("upc_h", i, p));
            store(out.dwnc[i][p], r.dwnc_arr[i][p], slot("dwnc_h", i, p));
        }
}

/// Column blocks given as nested lists (the layout of inv_ne), loaded as T.
template <class T>
void load_columns(const LayeredRefs& r, py::handle inv_mat, std::vector<std::vector<BlockList<T>>>& col,
                  BlockList<T>& col_c) {
    const std::size_t nlead = r.layers.size();
    const Index c = r.mol_arr.shape(0);
    // The outer lists get their size first, so a chain without layers still has an (empty) entry.
    // The central blocks are appended lead by lead, and any earlier content of col_c is dropped.
    col.assign(nlead, std::vector<BlockList<T>>(nlead));
    col_c.clear();
    for (std::size_t i = 0; i < nlead; ++i) {
        const Index e = end_size(r, i);
        py::object ci = inv_mat[py::int_(i)];
        for (std::size_t l = 0; l < nlead; ++l)
            for (std::size_t j = 0; j < r.layers[l]; ++j) {
                const std::string what = "inv_mat[" + std::to_string(i) + "][" + std::to_string(l) + "][" +
                                         std::to_string(j) + "]";
                py::array a = as_matrix(ci[py::int_(l)][py::int_(j)], what);
                check_shape(a, layer_size(r, l, j + 1), e, what);
                col[i][l].push_back(load<T>(a, what));
            }
        const std::string what = "inv_mat[" + std::to_string(i) + "][" + std::to_string(nlead) + "]";
        py::array a = as_matrix(ci[py::int_(nlead)], what);
        check_shape(a, c, e, what);
        col_c.push_back(load<T>(a, what));
    }
}

bool any_complex_columns(const LayeredRefs& r, py::handle inv_mat) {
    const std::size_t nlead = r.layers.size();
    for (std::size_t i = 0; i < nlead; ++i) {
        py::object ci = inv_mat[py::int_(i)];
        // The central block is tried first and the search stops at the first complex block. A
        // single complex block makes the whole computation complex, the real ones being loaded as
        // complex.
        if (kind_of(as_matrix(ci[py::int_(nlead)], "inv_mat"), "inv_mat") == Kind::Complex) return true;
        for (std::size_t l = 0; l < nlead; ++l)
            for (std::size_t j = 0; j < r.layers[l]; ++j)
                if (kind_of(as_matrix(ci[py::int_(l)][py::int_(j)], "inv_mat"), "inv_mat") == Kind::Complex)
                    return true;
    }
    return false;
}

template <class T>
void keldysh_from_lists(LayeredRefs& r, py::handle inv_mat, py::handle se, const std::optional<Levels>& levels) {
    // Targets are checked and all inputs loaded before build_keldysh writes anything, so a
    // malformed column or self-energy raises with the container's blocks still unchanged.
    check_keldysh_targets<T>(r);
    std::vector<std::vector<BlockList<T>>> col;
    BlockList<T> col_c;
    load_columns<T>(r, inv_mat, col, col_c);
    BlockList<T> k = load_se<T>(r, se, "keldysh_se");
    build_keldysh(r, col, col_c, k, levels);
}

/// The Keldysh products from given columns; returns the levels they were formed on.
std::optional<Levels> keldysh_any(py::object self, py::object inv_mat, py::object keldysh_se, bool layered) {
    LayeredRefs r = collect_layered(self);
    // The products read the columns given, not the matrix: they take its central layers'
    // pattern whatever its central block holds.
    const std::optional<Levels> levels = layered ? central_levels_of(self) : std::nullopt;
    if (!levels) forget_central_arrays(self);  // the dense route writes the whole central block
    // The element type follows from the columns and self-energies; the matrix's own kind is not
    // asked, as its values are overwritten and not read. Complex inputs with a container of real
    // arrays are then stopped by check_keldysh_targets.
    if (any_complex_columns(r, inv_mat) || any_complex_se(r, keldysh_se, "keldysh_se"))
        keldysh_from_lists<cdouble>(r, inv_mat, keldysh_se, levels);
    else
        keldysh_from_lists<double>(r, inv_mat, keldysh_se, levels);
    return levels;
}

py::object calculate_keldysh_green(py::object self, py::object inv_mat, py::object keldysh_se, py::object ex,
                                   py::object full) {
    const std::optional<Levels> levels = keldysh_any(self, inv_mat, keldysh_se, true);
    // The levels used for the products are handed on, so that the dense form is built from the
    // same central pattern that was just written.
    if (truthy(full)) return dense_green(self, truthy(ex), levels ? &*levels : nullptr);
    return self;
}

void calculate_keldysh_green1(py::object self, py::object mat, py::object keldysh_se, py::object ws, py::object ex,
                              py::object full) {
    // The destination is looked up before the products are formed, so an unusable mat raises
    // before the container's blocks are overwritten. The result goes through those blocks and is
    // then copied into mat, so self holds the products as well.
    py::array dst = as_matrix(mat, "mat");
    // the workspace's columns come with whole inverses of the central block: dense route
    keldysh_any(self, ws.attr("inv_mat"), keldysh_se, false);
    write_pattern(self, dst, truthy(ex), true);
}

// Both functions are built through the container's own blocks: the columns are solved first, while
// the matrix is still there, then the lesser products overwrite the blocks and are copied out,
// then the greater ones do. Changing that order would lose the matrix or the lesser result.
// Afterwards self holds the greater products.
template <class T>
py::tuple ne_green_typed(py::object self, LayeredRefs& r, py::object se_less, py::object se_great, py::object ws,
                         bool ex, const std::optional<Levels>& levels) {
    check_keldysh_targets<T>(r);
    BlockList<T> k_less = load_se<T>(r, se_less, "se_less");
    BlockList<T> k_great = load_se<T>(r, se_great, "se_great");
    std::optional<WsIntermediates> w;
    std::vector<std::vector<std::vector<py::array>>> targets;
    if (!ws.is_none()) {
        w = ws_intermediates(r, ws, kind_v<T>);
        targets = ws_nested(r, ws.attr("inv_mat"), false, kind_v<T>, "ws.inv_mat");
    }
    // A workspace asks for the intermediates, which goes with the dense route; without one the
    // levels, if present, are used and nothing but the columns is kept.
    LeadColumns<T> c = columns<T>(r, false, !ws.is_none(), {}, levels);
    if (!ws.is_none()) {
        store_intermediates(c, *w, ws);
        store_nested(c.col, c.col_c, targets);
        fit_workspace(ws, dense_size(self, ex));
        py::array glesser = as_matrix(ws.attr("glesser"), "ws.glesser");
        py::array ggreater = as_matrix(ws.attr("ggreater"), "ws.ggreater");
        // No levels are passed, as ne_green_any sets none when there is a workspace; the central
        // products are stored whole.
        build_keldysh(r, c.col, c.col_c, k_less);
        write_pattern(self, glesser, ex, true);
        build_keldysh(r, c.col, c.col_c, k_great);
        write_pattern(self, ggreater, ex, true);
        return py::tuple();
    }
    const Levels* lv = levels ? &*levels : nullptr;
    build_keldysh(r, c.col, c.col_c, k_less, levels);
    // Has to be taken before the next build_keldysh call, which reuses the same blocks for the
    // greater function.
    py::array glesser = dense_green(self, ex, lv);
    build_keldysh(r, c.col, c.col_c, k_great, levels);
    py::array ggreater = dense_green(self, ex, lv);
    return py::make_tuple(glesser, ggreater);
}

py::tuple ne_green_any(py::object self, py::object se_less, py::object se_great, py::object ws, bool ex) {
    LayeredRefs r = collect_layered(self);
    // One element type serves both results: a complex matrix or a complex block in either
    // self-energy makes both complex. With real input throughout, the arrays returned are built
    // from real products.
    const bool complex = r.kind == Kind::Complex || any_complex_se(r, se_less, "se_less") ||
                         any_complex_se(r, se_great, "se_great");
    // the workspace form keeps whole inverses of the central block: dense route
    const std::optional<Levels> levels = ws.is_none() ? levels_for(self, r) : std::nullopt;
    if (!levels) forget_central_arrays(self);
    if (complex) return ne_green_typed<cdouble>(self, r, se_less, se_great, ws, ex, levels);
    return ne_green_typed<double>(self, r, se_less, se_great, ws, ex, levels);
}

py::tuple calculate_non_equilibrium_green(py::object self, py::object se_less, py::object se_great, py::object ex) {
    return ne_green_any(self, se_less, se_great, py::none(), truthy(ex));
}

void calculate_non_equilibrium_green1(py::object self, py::object se_less, py::object se_great, py::object ws,
                                      py::object ex) {
    // None selects the form that returns new arrays, and this function discards the result of
    // ne_green_any, so a missing workspace has to be refused here.
    if (ws.is_none()) raise_type_error("calculate_non_equilibrium_green1: a workspace is required");
    ne_green_any(self, se_less, se_great, ws, truthy(ex));
}

// ---- diagnostics -----------------------------------------------------------------------------

template <class T>
void test_inv_eq_typed(const LayeredRefs& r, double tol) {
    const LayeredMatrix<T> a = load_layered<T>(r);
    // The inversion works in place, so it gets a copy; the products below need the original and
    // the inverse together.
    LayeredMatrix<T> g = a;
    RetardedWork<T> work;
    solve_released([&] { retarded_inverse(g, work); });
    // A difference that is not a number is a failure too: test "not (diff <= tol)".
    auto diff_to_identity = [](const MatrixX<T>& m) {
        double d = 0.0;
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            for (Eigen::Index r = 0; r < m.rows(); ++r) {
                const double v = std::abs(m(r, c) - (r == c ? T(1) : T(0)));
                if (!(v <= d)) d = v;  // keeps a NaN once met
                if (std::isnan(d)) return d;
            }
        return d;
    };
    const std::size_t nlead = a.lead_num();
    // Diagonal block of G·A for the central region: the central product plus, per lead, G(C, layer
    // 1) times A(layer 1, C). Only diagonal blocks are tested because they need no more than the
    // pattern's blocks of G; an off-diagonal one would also need G between second neighbours.
    MatrixX<T> m = g.mol * a.mol;
    for (std::size_t i = 0; i < nlead; ++i) m += g.upc[i][0] * a.dwnc[i][0];
    double diff = diff_to_identity(m);
    if (!(diff <= tol)) py::print("warning, mol_diff", diff);
    for (std::size_t i = 0; i < nlead; ++i) {
        const std::size_t n = a.layers(i);
        for (std::size_t j = 0; j < n; ++j) {
            // For position j the sum runs over the layer itself, its inner neighbour (the central
            // region when j = 0) and its outer neighbour. With two layers, j = 0 has all three
            // terms, while j = 1 is the end of the chain and has no outer one.
            MatrixX<T> d = g.diag[i][j] * a.diag[i][j];
            d += g.dwnc[i][j] * a.upc[i][j];
            if (j + 1 < n) d += g.upc[i][j + 1] * a.dwnc[i][j + 1];
            diff = diff_to_identity(d);
            if (!(diff <= tol)) py::print("warning, diag_diff", i, j, diff);
        }
    }
}

void test_inv_eq(py::object self, double tol) {
    LayeredRefs r = collect_layered(self);
    if (r.kind == Kind::Complex)
        test_inv_eq_typed<cdouble>(r, tol);
    else
        test_inv_eq_typed<double>(r, tol);
}

void test_inv_speed(py::object self) {
    // The dense matrix is formed from self before any inversion runs, so the dense timings see the
    // original values.
    py::object dense = self.attr("recover")();
    // The block inversions run on a copy: timing must not replace the stored matrix by
    // its inverse. inv_ne is timed after inv_eq, on the copy as inv_eq left it.
    py::object work = globals().copy_module.attr("deepcopy")(self);
    // The bound methods belong to the copy, while self is passed separately as the container being
    // compared.
    compare_inversions(self, dense, work.attr("inv_eq"), work.attr("inv_ne"));
}

}  // namespace

// The template is defined in this source file, so other source files can link only to the element
// types instantiated here. A further type, or a changed parameter list, must be repeated in these
// declarations; the same holds for load_se below.
template LeadColumns<double> columns<double>(const LayeredRefs&, bool, bool, std::vector<bool>,
                                             const std::optional<Levels>&, bool);
template LeadColumns<cdouble> columns<cdouble>(const LayeredRefs&, bool, bool, std::vector<bool>,
                                               const std::optional<Levels>&, bool);
template BlockList<double> load_se<double>(const LayeredRefs&, py::handle, const std::string&);
template BlockList<cdouble> load_se<cdouble>(const LayeredRefs&, py::handle, const std::string&);

void define_tp_layer_blocks(py::module_& m) {
    using kovra::py::add_method;
    // The class is made first and its methods are attached one by one, some here and some by the
    // two define_ helpers, which take the same class object.
    py::object cls = kovra::py::make_class(m, "Tp_Layer_Blocks", py::tuple(), py::dict(), R"doc(
A square matrix of a transport system in star-shaped block-tridiagonal form.

Tp_Layer_Blocks(dtype, ll_index, mat=None, ex=True)

ll_index[i] lists the index arrays of lead i: item 0 the central region (the same for
every lead), item j >= 1 layer j of the chain, counted outward. The blocks are held as
Block_Matrix objects: mol_h (central), and per lead i and position j (layer j+1)
diag_h[i][j] (on-site), upc_h[i][j] (rows of layer j, columns of layer j+1) and
dwnc_h[i][j] (rows of layer j+1, columns of layer j). With ex true each chain has one
buffer slot at its end, filled by append_ex_mat.

The inversions (inv_eq, inv_ne, inv_ne2 and their workspace forms) compute blocks of
the inverse, the retarded Green's function of zS - H - Sigma, in O(layers x block^3)
without forming the dense matrix; singular blocks raise numpy.linalg.LinAlgError.
)doc");
    define_tp_layer_blocks_part1(cls);
    add_method(cls, "test_inv_eq", &test_inv_eq, py::arg("tol") = 1e-9,
               "Invert a copy and print a warning for every diagonal block of G·A that misses the identity by "
               "more than tol (or is not finite).");
    add_method(cls, "inv_eq", &inv_eq, "Replace every block of the pattern by the block of the inverse, in place.");
    add_method(cls, "inv_eq1", &inv_eq1, py::arg("ws"),
               "inv_eq keeping its working values (q_mat, inv_h_mm, tmp_dc) in the workspace ws.");
    add_method(cls, "inv_ne", &inv_ne,
               "Blocks of the inverse in the columns of every lead's end layer: inv_mat[i][k][j] = G((k, j+1), E_i), "
               "inv_mat[i][lead_num] = G(C, E_i). The matrix is unchanged.");
    add_method(cls, "inv_ne1", &inv_ne1, py::arg("ws"), "inv_ne into the workspace ws (ws.inv_mat).");
    add_method(cls, "inv_ne2", &inv_ne2, "(inv_matr, inv_matc): the rows G(E_i, .) and columns G(., E_i).");
    add_method(cls, "inv_ne21", &inv_ne21, "inv_ne2 into the workspace attached as self.ws (inv_matr, inv_matc).");
    add_method(cls, "combine_inv_mat", &combine_inv_mat, py::arg("inv_mat"),
               "The column blocks of inv_ne placed in a dense complex nb x nb matrix.");
    define_tp_layer_blocks_dotdot(cls);
    add_method(cls, "calculate_non_equilibrium_green1", &calculate_non_equilibrium_green1, py::arg("se_less"),
               py::arg("se_great"), py::arg("ws"), py::arg("ex") = true,
               "Lesser and greater Green's functions into ws.glesser and ws.ggreater.");
    add_method(cls, "calculate_non_equilibrium_green", &calculate_non_equilibrium_green, py::arg("se_less"),
               py::arg("se_great"), py::arg("ex") = true,
               "(glesser, ggreater) = G (f Gamma) G^H on the block pattern, as new dense arrays.");
    add_method(cls, "calculate_keldysh_green", &calculate_keldysh_green, py::arg("inv_mat"), py::arg("keldysh_se"),
               py::arg("ex") = true, py::arg("full") = true,
               "Overwrite the blocks with sum_i G(a, E_i) K_i G(b, E_i)^H; return the dense form (full) or self.");
    add_method(cls, "calculate_keldysh_green1", &calculate_keldysh_green1, py::arg("mat"), py::arg("keldysh_se"),
               py::arg("ws"), py::arg("ex") = true, py::arg("full") = true,
               "calculate_keldysh_green from ws.inv_mat, written into the dense matrix mat.");
    add_method(cls, "test_inv_speed", &test_inv_speed,
               "Time dense and block inversions (on a copy), print the times and record the fastest in inv_method.");
    // Kept in the shared globals so that C++ code can reach the class without importing it by
    // name. This comes last, when the methods have been attached.
    globals().tp_layer_blocks = cls;
}

}  // namespace kovra::lb
