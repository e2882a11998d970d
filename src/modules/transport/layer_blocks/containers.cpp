// The containers of layered and dense matrices per spin and k-point (Block_HSD,
// Tp_Sparse_PM, Tp_Sparse_HSD), the lead coupling matrices stored as their nonzero corner
// (CP_Layer_Blocks, CP_Sparse_HSD) and the per-lead container of on-site blocks
// (Banded_Sparse_HSD); with the filling of Tp_Sparse_HSD's work matrix G = zp S - H -
// Sigma from the selected spin's and k-point's blocks (form_matrix), which its
// Green's-function entry points (green_entry_points.cpp) solve.
#include "dense_route.hpp"
#include "layered.hpp"
#include "split_solves.hpp"

namespace kovra::lb {
namespace {

// Makes n separate lists rather than one repeated n times, so filling one slot leaves the others
// alone. An empty list marks a slot that holds no matrix yet; slot_matrix tests for exactly that.
py::list empty_slots(long n) {
    py::list out;
    for (long k = 0; k < n; ++k) out.append(py::list());
    return out;
}

// Zero is accepted and gives a container without slots, for which position then refuses every
// index.
long count(py::handle n, const char* what) {
    const long v = py::cast<long>(n);
    if (v < 0) raise_value_error(std::string(what) + " must not be negative");
    return v;
}

/// Slot lists H[s][k], D[s][k] (ns lists of npk empty slots) and S[k].
void make_hsd_slots(py::object self, long ns, long npk) {
    // The lists are attached to self before they are filled. The attributes and these locals refer
    // to the same list objects, so the appends below show up in the container.
    py::list h, s, d;
    self.attr("H") = h;
    self.attr("S") = s;
    self.attr("D") = d;
    self.attr("ns") = ns;
    self.attr("npk") = npk;
    // The selectors start at the first spin and k-point. They are plain attributes, so their range
    // is checked where selected_hs and selected_overlap read them, not when they are set.
    self.attr("s") = 0;
    self.attr("pk") = 0;
    for (long sp = 0; sp < ns; ++sp) {
        h.append(empty_slots(npk));
        d.append(empty_slots(npk));
    }
    for (long k = 0; k < npk; ++k) s.append(py::list());
}

/// A position in a slot list, checked (negative positions are refused too).
long position(py::handle list, py::handle index, const std::string& what) {
    // A Python list would take -1 as its last entry, so a negative selector would silently pick
    // another spin or k-point. With n = 2 only 0 and 1 pass; an empty list refuses every index.
    const long i = py::cast<long>(index);
    const long n = static_cast<long>(py::len(list));
    if (i < 0 || i >= n)
        raise_index_error(what + " " + std::to_string(i) + " is out of range (" + std::to_string(n) + " held)");
    return i;
}

/// The slot list chosen by flag among "S" (S), "H" (H[s]) and "D" (D[s]).
py::object hsd_list(py::object self, py::handle flag, py::handle s) {
    // The overlap has no spin, so for "S" the argument s is neither used nor checked.
    if (equal(flag, py::str("S"))) return self.attr("S");
    const char* name = equal(flag, py::str("H")) ? "H" : equal(flag, py::str("D")) ? "D" : nullptr;
    if (!name) raise_value_error("flag must be 'S', 'H' or 'D', got " + std::string(py::repr(flag)));
    py::object lists = self.attr(name);
    // What comes back is the container's own inner list, not a copy: the reset functions store a
    // matrix by assigning into it.
    return lists[py::int_(position(lists, s, "spin"))];
}

// Expects k to have passed position already. A slot that is still a list has never been filled,
// and the error here is what a refill without init meets.
py::object slot_matrix(py::handle list, long k, const char* what) {
    py::object m = list[py::int_(k)];
    if (py::isinstance<py::list>(m))
        raise_value_error(std::string(what) + ": slot " + std::to_string(k) + " holds no matrix yet (reset with init first)");
    return m;
}

// ---- Block_HSD ---------------------------------------------------------------------------

// Constructor of Block_HSD and Banded_Sparse_HSD: empty S[k], H[s][k], D[s][k] slots.
void hsd_slots_init(py::object self, py::object dtype, py::object ns, py::object npk) {
    // The tag is kept as it was given. The resets compare array dtypes with it through equal, so
    // `complex` and "complex128" both accept a complex128 array.
    self.attr("dtype") = dtype;
    make_hsd_slots(self, count(ns, "ns"), count(npk, "npk"));
}

// With init the slot gets a new Block_Matrix around the array; without it the block already there
// is refilled, so other holders of that block see the new values. The dtype, flag and positions
// are checked first, so a bad argument leaves the slot as it was.
void block_hsd_reset(py::object self, py::object s, py::object pk, py::object mat, py::object flag,
                     py::object init) {
    py::array a = as_matrix(mat, "Block_HSD.reset: mat");
    require(equal(a.dtype(), self.attr("dtype")));
    py::object list = hsd_list(self, flag, s);
    const long k = position(list, pk, "k-point");
    if (truthy(init)) {
        list[py::int_(k)] = globals().block_matrix(a.dtype(), a);
    } else {
        slot_matrix(list, k, "Block_HSD.reset").attr("reset")(a);
    }
}

// ---- Tp_Sparse_PM --------------------------------------------------------------------------

void pm_init(py::object self, py::object dtype, py::object npk, py::object ll_index) {
    // The three components are independent lists over k-points. There is no spin index, since only
    // the k-point selects a momentum matrix.
    self.attr("dtype") = dtype;
    self.attr("ll_index") = ll_index;
    py::list px, py_, pz;
    self.attr("Px") = px;
    self.attr("Py") = py_;
    self.attr("Pz") = pz;
    const long n = count(npk, "npk");
    self.attr("npk") = n;
    self.attr("pk") = 0;
    for (long k = 0; k < n; ++k) {
        px.append(py::list());
        py_.append(py::list());
        pz.append(py::list());
    }
}

// Picks the component list by flag, then stores or refills slot pk. A new matrix takes the
// container's dtype tag, where hsd_reset takes the dtype of the array it is given. The last
// constructor argument, false, stands where hsd_reset passes `extended`: these matrices have no
// buffer layers.
void pm_reset(py::object self, py::object pk, py::object mat, py::object flag, py::object init) {
    const char* name = equal(flag, py::str("Pz"))   ? "Pz"
                       : equal(flag, py::str("Px")) ? "Px"
                       : equal(flag, py::str("Py")) ? "Py"
                                                    : nullptr;
    if (!name) raise_value_error("flag must be 'Pz', 'Px' or 'Py', got " + std::string(py::repr(flag)));
    py::object list = self.attr(name);
    const long k = position(list, pk, "k-point");
    if (truthy(init))
        list[py::int_(k)] = globals().tp_layer_blocks(self.attr("dtype"), self.attr("ll_index"), mat, false);
    else
        slot_matrix(list, k, "Tp_Sparse_PM.reset").attr("reset")(mat);
}

// ---- Tp_Sparse_HSD -------------------------------------------------------------------------

void hsd_init(py::object self, py::object dtype, py::object ns, py::object npk, py::object ll_index,
              py::object ex) {
    self.attr("dtype") = dtype;
    self.attr("ll_index") = ll_index;
    self.attr("extended") = ex;
    make_hsd_slots(self, count(ns, "ns"), count(npk, "npk"));
    // G is complex whatever dtype the container has, because zp and the self-energies are complex
    // in general. It is made without a matrix, so its blocks come into being when it is first
    // formed. It gets the same ll_index and `extended` as S, H and D, which lets their blocks be
    // combined one by one.
    self.attr("G") = globals().tp_layer_blocks(globals().complex_type, ll_index, py::none(), ex);
    self.attr("ws") = globals().tp_mat_ws(ll_index);
}

// A new matrix takes the dtype of the array, not the container's tag, so a real S can stand beside
// a complex H. A refill hands mat on unconverted, and the stored matrix's own reset deals with it.
void hsd_reset(py::object self, py::object s, py::object pk, py::object mat, py::object flag, py::object init) {
    py::object list = hsd_list(self, flag, s);
    const long k = position(list, pk, "k-point");
    if (truthy(init)) {
        py::array a = as_matrix(mat, "Tp_Sparse_HSD.reset: mat");
        list[py::int_(k)] = globals().tp_layer_blocks(a.dtype(), self.attr("ll_index"), a, self.attr("extended"));
    } else {
        slot_matrix(list, k, "Tp_Sparse_HSD.reset").attr("reset")(mat);
    }
}

// Walks all k-points and attaches the lead blocks to S[k], then to H[s][k] and D[s][k] of each
// spin. Every slot must hold a matrix by then, the density slots included, because slot_matrix
// raises on an empty one. On a container made with ex=False the call stops at the assertion.
void append_lead_as_buffer(py::object self, py::object lead_hsd, py::object lead_couple_hsd, py::object ex_index,
                           py::object tp) {
    require(truthy(self.attr("extended")));
    // looked up at call time, so that the module's name is what is called
    py::object collect = globals().module.attr("collect_lead_mat");
    const long ns = py::cast<long>(self.attr("ns")), npk = py::cast<long>(self.attr("npk"));
    py::object S = self.attr("S"), H = self.attr("H"), D = self.attr("D");
    // Shared by the three kinds of matrix. Only the density passes tp on; S and H leave
    // append_ex_mat to its own default for it.
    auto attach = [&](py::object slot_list, long k, py::object blocks, const char* what, bool with_tp) {
        py::object m = slot_matrix(slot_list, k, what);
        if (py::len(blocks) != 3)
            raise_value_error("collect_lead_mat returned " + std::to_string(py::len(blocks)) + " items, not 3");
        // The length was checked first, so the three items can be taken by position, whatever kind
        // of sequence collect_lead_mat returned.
        py::tuple b = py::tuple(blocks);
        if (with_tp)
            m.attr("append_ex_mat")(b[0], b[1], b[2], ex_index, py::arg("tp") = tp);
        else
            m.attr("append_ex_mat")(b[0], b[1], b[2], ex_index);
    };
    for (long k = 0; k < npk; ++k) {
        // The overlap does not depend on spin, so 0 is passed in the spin position.
        attach(S, k, collect(lead_hsd, lead_couple_hsd, 0, k), "S", false);
        for (long sp = 0; sp < ns; ++sp) {
            attach(H[py::int_(sp)], k, collect(lead_hsd, lead_couple_hsd, sp, k, "H"), "H", false);
            attach(D[py::int_(sp)], k, collect(lead_hsd, lead_couple_hsd, sp, k, "D"), "D", true);
        }
    }
}

}  // namespace

// Returns S[pk] and H[s][pk] after checking both selectors, that both slots are filled and, for an
// extended overlap, that each lead has its buffer.
std::pair<py::object, py::object> selected_hs(py::object self) {
    py::object S = self.attr("S"), H = self.attr("H");
    const long k = position(S, self.attr("pk"), "k-point selector pk");
    py::object Hs = H[py::int_(position(H, self.attr("s"), "spin selector s"))];
    // H[s] is a list of its own and can be changed from Python, so pk is checked against its
    // length too and not only against that of S.
    const long kh = position(Hs, self.attr("pk"), "k-point selector pk");
    py::object s_mat = slot_matrix(S, k, "S"), h_mat = slot_matrix(Hs, kh, "H");
    if (truthy(s_mat.attr("extended"))) {
        // A lead with n real layers needs at least n + 1 entries in ex_ll_index, the extra one
        // being its buffer. With 3 real layers a length of 3 raises and a length of 4 passes.
        const auto nl = lead_nlayer(s_mat);
        py::object exl = s_mat.attr("ex_ll_index");
        for (std::size_t i = 0; i < nl.size(); ++i)
            if (py::len(exl[py::int_(i)]) <= nl[i])
                raise_runtime_error("Tp_Sparse_HSD: the lead buffer layers have not been attached "
                                    "(call append_lead_as_buffer, or make the container with ex=False)");
    }
    return {s_mat, h_mat};
}

namespace {

/// G = zp S[pk] - H[s][pk] (F1, F2). With central layers (chosen once per layout,
/// `central_layers_of_container`) the central block is formed on their pattern only
/// (zero elsewhere, as S and H are); they are returned.
std::optional<Levels> form_without_sigma(py::object self, py::object zp, bool init) {
    // The selection comes first, so a missing matrix or buffer raises before G is touched.
    auto [s_mat, h_mat] = selected_hs(self);
    py::object G = self.attr("G");
    // Filling in place needs blocks to fill. When the central block has no `mat`, the caller's
    // init = false is overridden and the blocks are created.
    if (!init && !py::hasattr(G.attr("mol_h"), "mat")) init = true;  // G holds no blocks yet
    discard_formed();
    py::object layers = central_layers_of_container(self);
    std::optional<Levels> levels;
    // The central route needs both the layers and the levels of G. If either is absent, levels
    // stays empty and the whole-matrix route below is taken.
    if (!layers.is_none()) levels = central_levels_of(G);
    if (levels) {
        // H enters with the coefficient -1, giving zp S - H. This call covers the blocks other
        // than the central one, and form_central completes G with that one; both are needed before
        // G can be used.
        combine_others(G, s_mat, h_mat, zp, py::int_(-1), init, false, false);
        form_central(G, s_mat, h_mat, zp, init, layers, *levels);
    } else {
        // The same combination for all blocks at once, the central one being formed in full. The
        // empty levels returned then tell the caller that no central pattern was used.
        G.attr("reset_from_others")(s_mat, h_mat, zp, -1, init);
    }
    return levels;
}

}  // namespace

/// F1-F3: G = zp S[pk] - H[s][pk] - Sigma on the last real layers.
std::optional<Levels> form_matrix(py::object self, py::object zp, py::object sigma, bool init) {
    // The order matters: forming overwrites G, so a Sigma subtracted earlier would be lost. As G
    // is formed anew on each call, repeated calls do not pile up self-energies.
    std::optional<Levels> levels = form_without_sigma(self, zp, init);
    self.attr("G").attr("substract_sigma")(sigma);
    return levels;
}

/// The overlap of the selected k-point (a layered matrix).
py::object selected_overlap(py::object self) {
    // Unlike selected_hs, this asks neither for H nor for attached buffer layers, so it works as
    // soon as the overlap of the selected k-point is stored.
    py::object S = self.attr("S");
    return slot_matrix(S, position(S, self.attr("pk"), "k-point selector pk"), "S");
}

void prepare_work_matrix(py::object self) {
    // the analysis's layered routes read S and H on the chains' parts, not the work matrix:
    // their plan now, and the work matrix when a route first forms it
    if (split_route(self)) return prepare_split(self);
    // With zp = 0 the combination is just -H. The values do not matter, since form_matrix writes
    // them again for the energy in hand; init = true makes the blocks exist, so that later calls
    // can fill them in place.
    form_without_sigma(self, py::cast(cdouble(0)), true);
    discard_formed();
}

namespace {

// ---- CP_Layer_Blocks -----------------------------------------------------------------------

struct Corner {
    // A square of side ldab() touching the upper-right corner of a dim x dim matrix (offset > 0)
    // or the lower-left one (offset < 0). For dim 5, offset 2 covers rows 0-2 and columns 2-4;
    // offset -2 covers rows 2-4 and columns 0-2.
    Index offset, dim;
    // Side of the square. It is dim for offset 0, the whole matrix, and 0 for offset ±dim, the
    // empty corner. It cannot be negative while |offset| <= dim.
    Index ldab() const { return dim - std::abs(offset); }
    Index row0() const { return offset > 0 ? 0 : -offset; }
    Index col0() const { return offset > 0 ? offset : 0; }
};

// The index is read from the Python attribute each time, and callers can set that attribute, so it
// is validated on every use rather than trusted from when it was stored.
Corner corner_of(py::handle self) {
    py::object index = self.attr("index");
    if (index.is_none()) raise_value_error("CP_Layer_Blocks: no corner has been stored (index is None)");
    const Corner c{py::cast<Index>(index[py::int_(0)]), py::cast<Index>(index[py::int_(1)])};
    // |offset| <= dim: the corner lies inside the matrix (and |offset| cannot overflow).
    if (c.dim < 0 || c.offset < -c.dim || c.offset > c.dim)
        raise_value_error("CP_Layer_Blocks: index " + std::string(py::repr(index)) +
                          " is no corner (offset, dim) with |offset| <= dim");
    return c;
}

/// |entries| of a (square) matrix as a real matrix.
MatrixX<double> magnitudes(const py::array& a) {
    // The return type makes Eigen evaluate the absolute values while the loaded temporary is still
    // alive. Returning the bare expression with `auto` would leave it referring to a destroyed
    // matrix.
    if (kind_of(a, "mat") == Kind::Complex) return load<cdouble>(a, "mat").cwiseAbs();
    return load<double>(a, "mat").cwiseAbs();
}

/// Weight of the entries outside the corner, summed directly (no cancellation).
double outside_weight(const MatrixX<double>& w, const Corner& c) {
    const Index l = std::max<Index>(c.ldab(), 0);
    // Subtracting the inside from the total could hide a small remainder. Near 1e8 neighbouring
    // doubles lie about 1.5e-8 apart, more than the 1e-8 that the default tol of 1e-9 allows
    // outside.
    double out = 0;
    for (Index j = 0; j < w.cols(); ++j)
        for (Index i = 0; i < w.rows(); ++i) {
            const bool inside = i >= c.row0() && i < c.row0() + l && j >= c.col0() && j < c.col0() + l;
            if (!inside) out += w(i, j);
        }
    return out;
}

/// The object's `tol`: a number >= 0 (NaN would make every weight test fail).
double tolerance(py::handle self) {
    const double tol = py::cast<double>(self.attr("tol"));
    if (!(tol >= 0)) raise_value_error("CP_Layer_Blocks: tol must be a number >= 0, got " + std::to_string(tol));
    return tol;
}

// Copies the corner into an array of its own with the same dtype, so later changes to the source
// do not reach `spar`. The new array starts uninitialised and gather writes every entry; an empty
// corner gives a 0 x 0 array.
py::array cut(const py::array& a, const Corner& c) {
    const Index l = c.ldab();
    py::array out(a.dtype(), {l, l});
    IndexVec rows(l), cols(l);
    for (Index i = 0; i < l; ++i) {
        rows[i] = c.row0() + i;
        cols[i] = c.col0() + i;
    }
    if (l > 0) gather(a, rows, cols, out);
    return out;
}

py::array square(py::handle mat, const std::string& what) {
    py::array a = as_matrix(mat, what);
    if (a.shape(0) != a.shape(1)) raise_value_error(what + ": a coupling matrix must be square");
    return a;
}

// Sums the magnitudes along each diagonal, takes the heavier side, walks outward to the first
// diagonal with weight and cuts the square that starts there. A 3 x 3 matrix whose one nonzero
// entry is 5 at (0, 2) gives ud = {0, 0, 5}, flag "U", index (2, 3) and a 1 x 1 spar holding 5.
void cp_initialize(py::object self, py::object mat) {
    py::array a = square(mat, "CP_Layer_Blocks.initialize: mat");
    require(equal(self.attr("dtype"), a.dtype()));
    const Index dim = a.shape(1);
    const double tol = tolerance(self);
    const MatrixX<double> w = magnitudes(a);
    // ud[i] is the weight of superdiagonal i and dd[i] that of subdiagonal i. The main diagonal is
    // counted in both as entry 0, so it does not tip the comparison of the two sums.
    std::vector<double> ud(dim, 0.0), dd(dim, 0.0);
    for (Index i = 0; i < dim; ++i)
        for (Index r = 0; r + i < dim; ++r) {
            ud[i] += w(r, r + i);
            dd[i] += w(r + i, r);
        }
    double usum = 0, dsum = 0;
    for (Index i = 0; i < dim; ++i) {
        usum += ud[i];
        dsum += dd[i];
    }
    // A tie goes to the lower side. That includes zero, diagonal and symmetric matrices, and sums
    // that are NaN, since the comparison is then false.
    const bool upper = usum > dsum;
    self.attr("flag") = upper ? "U" : "L";
    const std::vector<double>& weights = upper ? ud : dd;
    if (w.sum() <= 10 * tol) {
        // Nothing to keep: an empty corner, which recovers the zero matrix of the full order.
        const Corner c{upper ? dim : -dim, dim};
        // Offset ±dim gives side 0. A matrix of order 0 also ends here, so the search below can
        // count on dim >= 1.
        self.attr("index") = py::make_tuple(c.offset, c.dim);
        self.attr("spar") = cut(a, c);
        return;
    }
    // The corner starts at the first diagonal (outward from the main one) that carries
    // weight; what it leaves outside must be negligible, or the coupling has weight on
    // both sides of the diagonal and fits no corner.
    Index i = 0;
    while (i < dim - 1 && weights[i] < tol) ++i;
    // The walk stops at dim - 1 at the latest, so at least one entry is kept. The square holds
    // every entry on diagonal i and further out on the chosen side. If the main diagonal already
    // carries weight, i stays 0 and the whole matrix is stored.
    const Corner c{upper ? i : -i, dim};
    // This counts the lighter side as well as the skipped diagonals. Each of those is below tol,
    // but together they may exceed the limit: twelve of 0.9e-9 make 1.08e-8, which is refused at
    // the default tol.
    const double lost = outside_weight(w, c);
    if (!(lost <= 10 * tol))  // a NaN outside the corner is weight too
        raise_value_error("CP_Layer_Blocks: the coupling has weight " + std::to_string(lost) +
                          " outside every upper-right or lower-left corner; it cannot be stored as one");
    // Set only once the check has passed, so a refused matrix leaves an earlier index and spar in
    // place. The two must change together: cp_recover requires spar to have the side that index
    // implies.
    self.attr("index") = py::make_tuple(c.offset, c.dim);
    self.attr("spar") = cut(a, c);
}

// Cuts at the stored index without searching and leaves index and flag alone. A matrix that needs
// less than the corner is fine, its zeros being stored too. An object with an empty corner accepts
// only matrices of negligible weight and needs initialize for anything else.
void cp_reset(py::object self, py::object mat) {
    py::array a = square(mat, "CP_Layer_Blocks.reset: mat");
    const Corner c = corner_of(self);
    require(equal(self.attr("dtype"), a.dtype()) && a.shape(1) == c.dim);
    const double tol = tolerance(self);
    const double lost = outside_weight(magnitudes(a), c);
    if (!(lost <= 10 * tol))  // a NaN outside the corner is weight too
        raise_value_error("CP_Layer_Blocks.reset: the matrix has weight " + std::to_string(lost) +
                          " outside the stored corner " + std::string(py::repr(self.attr("index"))) +
                          ", which would be lost");
    self.attr("spar") = cut(a, c);
}

void cp_init(py::object self, py::object dtype, py::object mat, py::object index, py::object flag, py::object tol) {
    // The attributes are set before the matrix is handled, because cp_initialize and cp_reset read
    // tol, dtype and index from self.
    self.attr("tol") = tol;
    self.attr("index") = index;
    self.attr("dtype") = dtype;
    self.attr("flag") = flag;
    // Without a matrix there is no `spar` yet; a later initialize or reset provides it. With one,
    // a given index is taken as binding, while None starts the search, which also replaces the
    // given flag.
    if (mat.is_none()) return;
    if (index.is_none())
        cp_initialize(self, mat);
    else
        cp_reset(self, mat);
}

py::array cp_recover(py::object self, py::object trans) {
    const Corner c = corner_of(self);
    py::dtype dt = dtype_of_tag(self.attr("dtype"));
    py::array out = globals().np.attr("zeros")(py::make_tuple(c.dim, c.dim), dt);  // zeros of any dtype
    // An empty corner skips spar altogether, and the zeros already in place are the result.
    const Index l = c.ldab();
    if (l > 0) {
        py::array spar = as_matrix(self.attr("spar"), "spar");
        check_shape(spar, l, l, "spar");
        IndexVec rows(l), cols(l);
        for (Index i = 0; i < l; ++i) {
            rows[i] = c.row0() + i;
            cols[i] = c.col0() + i;
        }
        // scatter copies between equal dtypes only, so spar, which can be replaced from Python, is
        // first brought to the dtype of the tag.
        scatter(cast_like(spar, dt, "spar"), out, rows, cols);
    }
    // Any value other than "c" returns the matrix untransposed.
    if (equal(trans, py::str("c"))) {
        py::object t = out.attr("T");
        if (dt.kind() == 'c') t = t.attr("conj")();
        // The transpose is a view with the strides swapped. Laying it out again makes both forms
        // of the result C-ordered.
        return globals().np.attr("ascontiguousarray")(t);
    }
    return out;
}

// ---- CP_Sparse_HSD -------------------------------------------------------------------------

void cp_hsd_init(py::object self, py::object dtype, py::object ns, py::object npk, py::object index) {
    // With index None, the first coupling stored with init that has a nonempty corner fixes it for
    // the container; a given index holds from the start.
    self.attr("index") = index;
    self.attr("dtype") = dtype;
    make_hsd_slots(self, count(ns, "ns"), count(npk, "npk"));
}

// A refill uses the corner of the slot's own matrix, not the container's index. A slot that was
// filled with a zero coupling therefore keeps its empty corner, and a nonzero matrix for it has to
// come with init.
void cp_hsd_reset(py::object self, py::object s, py::object pk, py::object mat, py::object flag, py::object init) {
    py::array a = as_matrix(mat, "CP_Sparse_HSD.reset: mat");
    require(equal(a.dtype(), self.attr("dtype")));
    py::object list = hsd_list(self, flag, s);
    const long k = position(list, pk, "k-point");
    if (!truthy(init)) {
        slot_matrix(list, k, "CP_Sparse_HSD.reset").attr("reset")(a);
        return;
    }
    py::handle cls = globals().cp_layer_blocks;
    py::object index = self.attr("index");
    if (!index.is_none()) {
        // With an index the constructor goes through cp_reset, so a coupling that reaches beyond
        // the shared corner raises. After (3, 5), which covers rows 0-1 and columns 3-4, a matrix
        // with weight at (2, 4) is refused.
        list[py::int_(k)] = cls(self.attr("dtype"), a, index);
        return;
    }
    py::object m = cls(self.attr("dtype"), a);
    list[py::int_(k)] = m;
    // An all-zero coupling fixes no corner: it is stored as an empty one, and the next
    // matrix still searches.
    const Corner c = corner_of(m);
    // An empty corner has side 0. Sharing it would make every later nonzero coupling fail the
    // weight check.
    if (c.ldab() > 0) self.attr("index") = m.attr("index");
}

// ---- Banded_Sparse_HSD ---------------------------------------------------------------------

void banded_reset(py::object self, py::object s, py::object pk, py::object mat, py::object flag,
                  py::object init) {
    // With index (0, n) the corner has side n and starts at row 0 and column 0, so nothing lies
    // outside and the weight check cannot refuse a finite matrix. A refill must keep the order n,
    // which cp_reset asserts.
    py::array a = square(mat, "Banded_Sparse_HSD.reset: mat");
    require(equal(a.dtype(), self.attr("dtype")));
    py::object list = hsd_list(self, flag, s);
    const long k = position(list, pk, "k-point");
    if (truthy(init))
        // the whole matrix is its own corner: offset 0
        list[py::int_(k)] = globals().cp_layer_blocks(self.attr("dtype"), a, py::make_tuple(0, a.shape(0)));
    else
        slot_matrix(list, k, "Banded_Sparse_HSD.reset").attr("reset")(a);
}

}  // namespace

void define_block_hsd(py::module_& m) {
    using kovra::py::add_method;
    py::object cls = kovra::py::make_class(m, "Block_HSD", py::tuple(), py::dict(),
                                           "Dense blocks per spin and k-point: H[s][k], S[k], D[s][k] as Block_Matrix.");
    add_method(cls, "__init__", &hsd_slots_init, py::arg("dtype"), py::arg("ns"), py::arg("npk"));
    // init defaults to false, so the first store into a slot has to pass it as true; otherwise
    // slot_matrix reports that the slot holds no matrix. With the default flag "S", s must still
    // be given although it is not used.
    add_method(cls, "reset", &block_hsd_reset, py::arg("s"), py::arg("pk"), py::arg("mat"), py::arg("flag") = "S",
               py::arg("init") = false, "Store (init) or refill the block of flag 'S', 'H' or 'D'.");
}

void define_tp_sparse_pm(py::module_& m) {
    using kovra::py::add_method;
    py::object cls = kovra::py::make_class(m, "Tp_Sparse_PM", py::tuple(), py::dict(),
                                           "Momentum matrices Px[k], Py[k], Pz[k] as layered matrices without buffers.");
    add_method(cls, "__init__", &pm_init, py::arg("dtype"), py::arg("npk"), py::arg("ll_index"));
    add_method(cls, "reset", &pm_reset, py::arg("pk"), py::arg("mat"), py::arg("flag") = "Pz",
               py::arg("init") = false, "Store (init) or refill the component of flag 'Pz', 'Px' or 'Py'.");
}

void define_tp_sparse_hsd(py::module_& m) {
    using kovra::py::add_method;
    py::object cls = kovra::py::make_class(m, "Tp_Sparse_HSD", py::tuple(), py::dict(), R"doc(
Hamiltonian H[s][k], overlap S[k] and density D[s][k] of the central region as layered
matrices, with the work matrix G, the workspace ws and the selectors s and pk that the
Green's-function entry points read.

The entry points form G = zp S[pk] - H[s][pk] - Sigma (each lead's self-energy
sigma[i].mat on its last real layer) and invert it by blocks. Dense results are nb x nb,
or ex_nb x ex_nb with ex true on a container with buffer layers; their buffer rows and
columns are zero (the inversions give no Green's function there).
)doc");
    add_method(cls, "__init__", &hsd_init, py::arg("dtype"), py::arg("ns"), py::arg("npk"), py::arg("ll_index"),
               py::arg("ex") = true);
    add_method(cls, "reset", &hsd_reset, py::arg("s"), py::arg("pk"), py::arg("mat"), py::arg("flag") = "S",
               py::arg("init") = false, "Store (init) or refill the matrix of flag 'S', 'H' or 'D'.");
    add_method(cls, "append_lead_as_buffer", &append_lead_as_buffer, py::arg("lead_hsd"), py::arg("lead_couple_hsd"),
               py::arg("ex_index"), py::arg("tp") = py::none(),
               "Attach one more principal layer of every lead (collect_lead_mat) to every S, H and D.");
    // Adds the Green's-function methods to this same class; they work on the G, ws, s and pk that
    // hsd_init sets.
    define_green_entry_points(cls);
}

void define_cp_sparse_hsd(py::module_& m) {
    using kovra::py::add_method;
    py::object cls = kovra::py::make_class(m, "CP_Sparse_HSD", py::tuple(), py::dict(),
                                           "Lead coupling matrices H[s][k], S[k], D[s][k] sharing one corner `index`.");
    add_method(cls, "__init__", &cp_hsd_init, py::arg("dtype"), py::arg("ns"), py::arg("npk"),
               py::arg("index") = py::none());
    add_method(cls, "reset", &cp_hsd_reset, py::arg("s"), py::arg("pk"), py::arg("mat"), py::arg("flag") = "S",
               py::arg("init") = false, "Store (init) or refresh one coupling matrix, cut at the shared corner.");
}

void define_cp_layer_blocks(py::module_& m) {
    using kovra::py::add_method;
    py::object cls = kovra::py::make_class(m, "CP_Layer_Blocks", py::tuple(), py::dict(), R"doc(
A coupling matrix stored as its nonzero corner.

index = (offset, dim): offset i > 0, the upper-right corner from superdiagonal i; -i, the
lower-left corner from subdiagonal i; 0, the whole matrix. spar holds the corner. A
matrix whose weight (beyond 10 tol) lies outside the corner raises ValueError instead of
losing it.
)doc");
    add_method(cls, "__init__", &cp_init, py::arg("dtype"), py::arg("mat") = py::none(), py::arg("index") = py::none(),
               py::arg("flag") = py::none(), py::arg("tol") = 1e-9);
    add_method(cls, "initialize", &cp_initialize, py::arg("mat"), "Find the corner of mat and store it.");
    add_method(cls, "reset", &cp_reset, py::arg("mat"), "Store the corner of mat at the stored index.");
    add_method(cls, "recover", &cp_recover, py::arg("trans") = "n",
               "The dense matrix (its conjugate transpose with trans 'c').");
    // Globals holds a borrowed handle, so the module has to keep the class alive. cp_hsd_reset and
    // banded_reset build their matrices through it, which requires this definition to have run
    // before either is called.
    globals().cp_layer_blocks = cls;
}

void define_banded_sparse_hsd(py::module_& m) {
    using kovra::py::add_method;
    py::object cls = kovra::py::make_class(m, "Banded_Sparse_HSD", py::tuple(), py::dict(), R"doc(
The on-site blocks of one lead's principal layer per spin and k-point: S[k], H[s][k],
D[s][k], each answering recover() with its dense matrix.
)doc");
    // Shares its constructor with Block_HSD, since the slot layout is the same; the two differ in
    // what their resets put into the slots.
    add_method(cls, "__init__", &hsd_slots_init, py::arg("dtype"), py::arg("ns"), py::arg("npk"));
    add_method(cls, "reset", &banded_reset, py::arg("s"), py::arg("pk"), py::arg("mat"), py::arg("flag") = "S",
               py::arg("init") = false, "Store (init) or refill the block of flag 'S', 'H' or 'D'.");
}

}  // namespace kovra::lb
