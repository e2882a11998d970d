// Tp_Layer_Blocks: a star-shaped block-tridiagonal matrix (central region and one chain
// of layers per lead, with an optional buffer layer at the end of each chain), its
// conversion from and to dense matrices, and its block inversions.
#include "layered.hpp"

#include <algorithm>

namespace kovra::lb {
namespace {

// Builds the block name used in error messages, so slot("upc_h", 1, 0) gives "upc_h[1][0]": lead
// first, then the slot within that lead's chain.
std::string slot(const char* list, std::size_t i, std::size_t p) {
    return std::string(list) + "[" + std::to_string(i) + "][" + std::to_string(p) + "]";
}

// ---- construction -----------------------------------------------------------------

void initialize(py::object self) {
    // Works from lead_num, ll_index and extended alone, so construct must have set those three
    // first. Calling it again replaces the block lists with empty slots, and the blocks held
    // before are dropped from the object.
    py::object ll = self.attr("ll_index");
    const long nlead = py::cast<long>(self.attr("lead_num"));
    const bool extended = truthy(self.attr("extended"));
    py::list diag_h, upc_h, dwnc_h, nlayer, ex_nlayer;
    // The lists are attached while still empty and filled below through the same Python objects,
    // so the appends show in the attributes.
    self.attr("diag_h") = diag_h;
    self.attr("upc_h") = upc_h;
    self.attr("dwnc_h") = dwnc_h;
    self.attr("lead_nlayer") = nlayer;
    self.attr("ex_lead_nlayer") = ex_nlayer;
    // The central indices are taken from layer 0 of lead 0, so at least one lead is needed even
    // when only the central block matters.
    py::object mol_index = ll[py::int_(0)][py::int_(0)];
    const IndexVec mol = index_vector(mol_index, "ll_index[0][0]");
    // nl counts distinct layers, nb basis functions and length stored matrix entries. Each starts
    // from the central region, which all leads share and which must be counted once. With a
    // central size of 4 and one lead of layers 4, 2, 3: nl = 1 + 2 = 3, nb = 4 + 2 + 3 = 9, and
    // length = 16 + (2·4·2 + 4) + (2·2·3 + 9) = 57.
    long nl = 1;
    long nb = static_cast<long>(mol.size());
    long length = nb * nb;
    for (long i = 0; i < nlead; ++i) {
        py::object lead = ll[py::int_(i)];
        diag_h.append(py::list());
        upc_h.append(py::list());
        dwnc_h.append(py::list());
        const long n = static_cast<long>(py::len(lead));
        nlayer.append(n);
        ex_nlayer.append(extended ? n + 1 : n);
        // Layer 0 of every lead must list the central indices in the same order, not just the same
        // set: the first couplings of all leads are cut with these lists and have to line up with
        // the one central block.
        require(index_vector(lead[py::int_(0)], "ll_index[i][0]") == mol);
        nl += n - 1;
        py::list d = diag_h[i], u = upc_h[i], w = dwnc_h[i];
        // Slot j joins layer j to layer j + 1: diag_h[i][j] is the on-site block of the outer
        // layer j + 1, upc_h[i][j] has the inner layer as rows, dwnc_h[i][j] the outer one. A lead
        // of n layers therefore has n - 1 real slots.
        for (long j = 0; j + 1 < n; ++j) {
            d.append(py::list());
            u.append(py::list());
            w.append(py::list());
            const long len1 = static_cast<long>(py::len(lead[py::int_(j)]));
            const long len2 = static_cast<long>(py::len(lead[py::int_(j + 1)]));
            length += 2 * len1 * len2 + len2 * len2;
            nb += len2;
        }
        // One more slot per lead waits for the buffer blocks. It stays an empty list until
        // append_ex_mat fills it, while ex_lead_nlayer already counts the buffer layer.
        if (extended) {
            d.append(py::list());
            u.append(py::list());
            w.append(py::list());
        }
    }
    self.attr("mol_index") = mol_index;
    self.attr("nl") = nl;
    self.attr("nb") = nb;
    self.attr("length") = length;
    self.attr("mol_h") = py::list();
    // No buffer is attached yet, so the extended size starts equal to nb; append_ex_mat raises it.
    self.attr("ex_nb") = nb;
}

void reset(py::object self, py::object mat, py::object init);

// The order of the steps matters: initialize reads lead_num, ll_index and extended, and reset
// reads dtype plus the slots that initialize makes. Without a matrix the layout is complete but
// every slot stays empty.
void construct(py::object self, py::object dtype, py::object ll_index, py::object mat, py::object ex) {
    self.attr("lead_num") = py::len(ll_index);
    self.attr("ll_index") = ll_index;
    // append_ex_mat adds the buffer indices to the inner lists of ex_ll_index in place. A shallow
    // copy would share those lists with ll_index, and the real layout would grow a layer as well.
    self.attr("ex_ll_index") = globals().copy_module.attr("deepcopy")(ll_index);
    self.attr("extended") = ex;
    self.attr("dtype") = dtype;
    initialize(self);
    if (!mat.is_none()) reset(self, mat, py::bool_(true));
}

// ---- buffers ------------------------------------------------------------------------

void append_ex_mat(py::object self, py::object diag_h, py::object upc_h, py::object dwnc_h, py::object ex_index,
                   py::object tp) {
    // Needs the extra slot per lead that initialize adds only for an extended layout; without it
    // the last slot would be a real layer and would be overwritten below.
    require(truthy(self.attr("extended")));
    const long nlead = py::cast<long>(self.attr("lead_num"));
    const auto nl = lead_nlayer(self);
    py::object ll = self.attr("ll_index"), exl = self.attr("ex_ll_index");
    // Check every lead before anything changes.
    std::vector<IndexVec> buffers(nlead);
    for (long i = 0; i < nlead; ++i) {
        const std::string lead = "lead " + std::to_string(i);
        buffers[i] = index_vector(ex_index[py::int_(i)], "ex_index[" + std::to_string(i) + "]");
        const Index m = static_cast<Index>(buffers[i].size());
        // The buffer couples to the outermost real layer alone, so that layer's size fixes the
        // inner dimension of both couplings. With a last layer of 3 and a buffer of 5, the on-site
        // block must be 5×5, the coupling to the buffer 3×5 and the one from it 5×3.
        const Index last = static_cast<Index>(py::len(ll[py::int_(i)][py::int_(nl[i] - 1)]));
        py::object d = diag_h[py::int_(i)], u = upc_h[py::int_(i)], w = dwnc_h[py::int_(i)];
        // Shapes are checked only for objects that already carry a `mat`; others are stored as
        // given, without a check here.
        if (py::hasattr(d, "mat")) check_shape(block_array(d, lead + " buffer block"), m, m, lead + " buffer block");
        if (py::hasattr(u, "mat")) check_shape(block_array(u, lead + " coupling"), last, m, lead + " coupling to the buffer");
        if (py::hasattr(w, "mat")) check_shape(block_array(w, lead + " coupling"), m, last, lead + " coupling from the buffer");
        // The extended index list has either the real layers alone (first call) or those plus one
        // buffer (a later call). Any other length means it no longer describes this layout.
        const std::size_t have = py::len(exl[py::int_(i)]);
        if (have != nl[i] && have != nl[i] + 1)
            raise_value_error("append_ex_mat: ex_ll_index of " + lead + " does not match the layout");
    }
    // A second call replaces the buffers: the extended layout keeps one buffer per lead.
    py::object sd = self.attr("diag_h"), su = self.attr("upc_h"), sw = self.attr("dwnc_h");
    // The sum restarts from the real size nb rather than from the present ex_nb, so a repeated
    // call does not count the old buffers a second time.
    long ex_nb = py::cast<long>(self.attr("nb"));
    for (long i = 0; i < nlead; ++i) {
        // The buffer slot is the last one: a lead of 3 real layers has slots 0 and 1 for real
        // layers and slot 2 for the buffer.
        const long last_slot = static_cast<long>(py::len(sd[py::int_(i)])) - 1;
        sd[py::int_(i)][py::int_(last_slot)] = diag_h[py::int_(i)];
        su[py::int_(i)][py::int_(last_slot)] = upc_h[py::int_(i)];
        sw[py::int_(i)][py::int_(last_slot)] = dwnc_h[py::int_(i)];
        py::object lead_ex = exl[py::int_(i)];
        // On the first call the buffer indices are appended at position nl[i]; afterwards they
        // replace the entry there, which keeps the list at nl[i] + 1 layers.
        if (py::len(lead_ex) == nl[i])
            lead_ex.attr("append")(ex_index[py::int_(i)]);
        else
            lead_ex[py::int_(nl[i])] = ex_index[py::int_(i)];
        ex_nb += static_cast<long>(buffers[i].size());
    }
    self.attr("ex_nb") = ex_nb;
}

// ---- layer map ------------------------------------------------------------------------

void abstract_layer_info(py::object self) {
    // Layers are numbered with 0 for the central region, then outwards along lead 0, then along
    // lead 1 and so on. The same running count n is used for both results, so the two loops over
    // the leads must go in the same order.
    const long nlead = py::cast<long>(self.attr("lead_num"));
    const long nb = py::cast<long>(self.attr("nb"));
    const long nl_total = py::cast<long>(self.attr("nl"));
    const auto nl = lead_nlayer(self);
    py::object ll = self.attr("ll_index");
    py::array_t<int64_t> basis({nb});
    auto b = basis.mutable_unchecked<1>();
    // An index that no layer lists keeps the number 0 and so reads as central.
    for (long i = 0; i < nb; ++i) b(i) = 0;
    auto put = [&](py::handle idx, int64_t layer, const std::string& what) {
        const IndexVec v = index_vector(idx, what);
        check_bounds(v, nb, what);
        for (Index x : v) b(x) = layer;
    };
    put(self.attr("mol_index"), 0, "mol_index");
    // Layer 0 of each lead is skipped because it is the central region, already numbered. Leads of
    // 3 and 2 layers give layers 1 and 2 to lead 0 and layer 3 to lead 1.
    int64_t n = 1;
    for (long i = 0; i < nlead; ++i)
        for (std::size_t j = 1; j < nl[i]; ++j) put(ll[py::int_(i)][py::int_(j)], n++, "ll_index");
    // A single lead whose chain has an outer neighbour needs a second column.
    long ncols = nlead;
    if (nlead == 1 && nl[0] > 2) ncols = 2;
    // Row 0 lists the first layer of each lead. In the other rows column 0 is the neighbour
    // towards the centre and column 1 the one further out, with -1 for none. Leads of 3 and 2
    // layers give the rows [1, 3], [0, 2], [1, -1], [0, -1].
    py::array_t<int64_t> neighbours({nl_total, ncols});
    auto nbr = neighbours.mutable_unchecked<2>();
    for (long r = 0; r < nl_total; ++r)
        for (long c = 0; c < ncols; ++c) nbr(r, c) = -1;
    n = 1;
    for (long i = 0; i < nlead; ++i) {
        if (n < nl_total) nbr(0, i) = n;
        const int64_t first = n;
        for (std::size_t j = 0; j + 1 < nl[i]; ++j) {
            if (n >= nl_total)
                raise_index_error("neighbour_layers: layer " + std::to_string(n) + " beyond the nl = " +
                                  std::to_string(nl_total) + " layers of the layout");
            // The first layer of a lead borders the central region, not layer n - 1, which belongs
            // to the lead before it.
            nbr(n, 0) = n == first ? 0 : n - 1;
            // The outermost layer of the chain has no further neighbour and keeps its -1. This
            // also keeps column 1 from being touched when there is only one column.
            if (j + 2 != nl[i]) nbr(n, 1) = n + 1;
            ++n;
        }
    }
    self.attr("basis_to_layer") = basis;
    self.attr("neighbour_layers") = neighbours;
}

// ---- cutting and restoring --------------------------------------------------------------

struct Placement {
    IndexVec rows, cols;
};

// Runs in two passes: every block is first planned, with its indices, shape and target array
// checked, and only then is data copied. With init new arrays and blocks are made; otherwise the
// arrays of the existing blocks are refilled in place. Buffer slots are left as they are.
void reset(py::object self, py::object mat, py::object init_flag) {
    py::array src = as_matrix(mat, "reset: mat");
    py::object tag = self.attr("dtype");
    // The dtype of the matrix must agree with the tag of the object; a real matrix is not accepted
    // for a complex layout.
    require(equal(src.dtype(), tag));
    const bool init = truthy(init_flag);
    const long nlead = py::cast<long>(self.attr("lead_num"));
    const auto nl = lead_nlayer(self);
    py::object ll = self.attr("ll_index");
    // Index vectors, converted and checked once.
    auto vec = [&](py::handle idx, Index bound, const std::string& what) {
        IndexVec v = index_vector(idx, what);
        check_bounds(v, bound, what);
        return v;
    };
    // Rows and columns are bounded separately, so each index list is converted once against the
    // row count and once against the column count.
    const Index nr = src.shape(0), nc = src.shape(1);
    struct Cut {
        IndexVec rows, cols;
        py::object block;  // existing block (refill) or None
        py::array target;  // array written (existing or new)
    };
    // The order of this list is a contract with the binding step at the end: the central block,
    // then for each lead and slot diag_h, upc_h, dwnc_h. A new kind of block must be added in both
    // places.
    std::vector<Cut> cuts;
    auto plan = [&](IndexVec rows, IndexVec cols, py::object block, const std::string& what) {
        Cut c{std::move(rows), std::move(cols), block, py::array()};
        if (init) {
            // column-ordered, as the layered solves and their combinations read them
            const Index rows = static_cast<Index>(c.rows.size()), cols = static_cast<Index>(c.cols.size());
            const Index item = static_cast<Index>(src.itemsize());
            // The explicit strides make the array column-ordered: a 3×2 block of 16-byte entries
            // steps 16 bytes down a column and 48 to the next one. The maximum with 1 keeps the
            // column stride positive for a block without rows.
            c.target = py::array(src.dtype(), {rows, cols}, {item, item * std::max<Index>(rows, 1)});
        } else {
            // The block's own tag has to match the source, while its array may have another dtype.
            // In that case the cast of an empty array is tried here, so that a cast refused for
            // its dtypes fails before any block has been overwritten.
            require(equal(block.attr("dtype"), src.dtype()));
            c.target = block_array(block, what);
            check_shape(c.target, c.rows.size(), c.cols.size(), what);
            check_writeable(c.target, what);
            if (!c.target.dtype().equal(src.dtype()))
                (void)cast_like(py::array(src.dtype(), {Index(0), Index(0)}), c.target.dtype(), what);
        }
        cuts.push_back(std::move(c));
    };
    const IndexVec mol_r = vec(self.attr("mol_index"), nr, "mol_index");
    const IndexVec mol_c = vec(self.attr("mol_index"), nc, "mol_index");
    plan(mol_r, mol_c, init ? py::object(py::none()) : py::object(self.attr("mol_h")), "mol_h.mat");
    py::object sd = self.attr("diag_h"), su = self.attr("upc_h"), sw = self.attr("dwnc_h");
    for (long i = 0; i < nlead; ++i) {
        py::object lead = ll[py::int_(i)];
        for (std::size_t j = 0; j + 1 < nl[i]; ++j) {
            const std::string where = "ll_index[" + std::to_string(i) + "]";
            IndexVec in_r = vec(lead[py::int_(j)], nr, where), in_c = vec(lead[py::int_(j)], nc, where);
            IndexVec out_r = vec(lead[py::int_(j + 1)], nr, where), out_c = vec(lead[py::int_(j + 1)], nc, where);
            auto blk = [&](py::object list) {
                return init ? py::object(py::none()) : py::object(list[py::int_(i)][py::int_(j)]);
            };
            plan(out_r, out_c, blk(sd), slot("diag_h", i, j) + ".mat");
            plan(in_r, out_c, blk(su), slot("upc_h", i, j) + ".mat");
            plan(out_r, in_c, blk(sw), slot("dwnc_h", i, j) + ".mat");
        }
    }
    // Refilled blocks keep their data address although their contents change, so each address is
    // passed to note_refill before the first write. Arrays made with init are new and are left
    // out.
    if (!init)
        for (const auto& c : cuts) note_refill(c.target.data());
    // Write.
    for (auto& c : cuts) {
        // With equal dtypes the entries go straight from the source into the target. Otherwise
        // they are cut into a temporary of the source dtype first and converted on assignment,
        // which still writes into the existing array.
        if (c.target.dtype().equal(src.dtype())) {
            gather(src, c.rows, c.cols, c.target);
        } else {
            py::array tmp(src.dtype(), {static_cast<Index>(c.rows.size()), static_cast<Index>(c.cols.size())});
            gather(src, c.rows, c.cols, tmp);
            c.target[py::ellipsis()] = cast_like(tmp, c.target.dtype(), "reset");
        }
    }
    if (!init) return;
    // k walks through the cuts in the order they were planned. The blocks are bound only now, so
    // with init an error while planning or copying leaves the old blocks in their slots.
    std::size_t k = 0;
    self.attr("mol_h") = new_block(tag, cuts[k++].target);
    for (long i = 0; i < nlead; ++i)
        for (std::size_t j = 0; j + 1 < nl[i]; ++j) {
            sd[py::int_(i)][py::int_(j)] = new_block(tag, cuts[k++].target);
            su[py::int_(i)][py::int_(j)] = new_block(tag, cuts[k++].target);
            sw[py::int_(i)][py::int_(j)] = new_block(tag, cuts[k++].target);
        }
}

}  // namespace

// Write the block pattern of the layout chosen by `ex` into dst. With zero_buffers the
// buffer blocks are not read and zeros are written at their positions instead.
void write_pattern(py::handle self, py::array& dst, bool ex, bool zero_buffers, const Levels* levels,
                   bool dst_zero) {
    // Collects index lists and converted blocks in `puts` first and scatters them at the end, so
    // most shape and index errors come up before the destination is written. Positions outside the
    // block pattern are not touched and keep what dst holds.
    const long nlead = py::cast<long>(self.attr("lead_num"));
    const auto n_real = lead_nlayer(self);
    const auto n_layers = ex ? lead_nlayer(self, "ex_lead_nlayer") : n_real;
    py::object L = ex ? self.attr("ex_ll_index") : self.attr("ll_index");
    const Index nr = dst.shape(0), nc = dst.shape(1);
    const py::dtype dt = dst.dtype();
    struct Put {
        IndexVec rows, cols;
        py::array block;
        bool zeros;  // write zeros instead of a block
    };
    std::vector<Put> puts;
    std::vector<IndexVec> vecs;
    auto vec = [&](py::handle idx, const std::string& what, bool is_rows) {
        IndexVec v = index_vector(idx, what);
        check_bounds(v, is_rows ? nr : nc, what);
        return v;
    };
    auto plan = [&](const IndexVec& rows, const IndexVec& cols, py::handle block, const std::string& what) {
        // An empty handle, as opposed to a Python None, is the signal for a block of zeros; such a
        // block is neither read nor checked for its shape.
        Put p{rows, cols, py::array(), !block};
        if (block) {
            py::array b = block_array(block, what);
            check_shape(b, rows.size(), cols.size(), what);
            p.block = cast_like(b, dt, what);
        }
        puts.push_back(std::move(p));
    };
    {
        py::object mol = L[py::int_(0)][py::int_(0)];
        const IndexVec rows = vec(mol, "central indices", true), cols = vec(mol, "central indices", false);
        if (!levels) {
            plan(rows, cols, self.attr("mol_h"), "mol_h.mat");
        } else {
            // the central block on its levels' pattern: each pair of levels a block
            py::array m = block_array(self.attr("mol_h"), "mol_h.mat");
            check_shape(m, rows.size(), cols.size(), "mol_h.mat");
            const Index item = static_cast<Index>(sizeof(cdouble));
            // The direct copy steps through memory in whole complex numbers, so both arrays must
            // hold that type and their byte strides must be multiples of its size. Strides of 16
            // and 160 bytes become steps of 1 and 10 entries. Other dtypes or strides take the
            // loop over separate blocks below.
            const bool direct = m.dtype().equal(py::dtype::of<cdouble>()) && dt.equal(py::dtype::of<cdouble>()) &&
                                m.strides(0) % item == 0 && m.strides(1) % item == 0 &&
                                dst.strides(0) % item == 0 && dst.strides(1) % item == 0;
            if (direct) {
                // copied straight from the central block into dst, no block made between
                check_writeable(dst, "mat");
                const cdouble* from = static_cast<const cdouble*>(m.data());
                cdouble* to = static_cast<cdouble*>(dst.mutable_data());
                const Index fr = m.strides(0) / item, fc = m.strides(1) / item;
                const Index tr = dst.strides(0) / item, tc = dst.strides(1) / item;
                // Level entries are positions within the central block. They index the source as
                // they stand, and go through rows and cols to reach the destination: with central
                // indices 10, 11, 12, 13, position 2 is written to row 12. This path writes at
                // once, ahead of the blocks queued in `puts`, hence its own check that dst is
                // writeable.
                for (const auto& [a, b] : central_pattern(*levels))
                    for (Index c : (*levels)[b]) {
                        const cdouble* col = from + c * fc;
                        cdouble* out = to + cols[c] * tc;
                        for (Index r : (*levels)[a]) out[rows[r] * tr] = col[r * fr];
                    }
            }
            // After a direct copy the list of pairs is empty and nothing is queued a second time.
            for (const auto& [a, b] : direct ? std::vector<CentralPair>() : central_pattern(*levels)) {
                const auto& la = (*levels)[a];
                const auto& lb = (*levels)[b];
                py::array part(m.dtype(), {static_cast<Index>(la.size()), static_cast<Index>(lb.size())});
                gather(m, la, lb, part);
                IndexVec r(la.size()), c(lb.size());
                for (std::size_t k = 0; k < la.size(); ++k) r[k] = rows[la[k]];
                for (std::size_t k = 0; k < lb.size(); ++k) c[k] = cols[lb[k]];
                puts.push_back(Put{std::move(r), std::move(c), cast_like(part, dt, "mol_h.mat"), false});
            }
        }
    }
    py::object sd = self.attr("diag_h"), su = self.attr("upc_h"), sw = self.attr("dwnc_h");
    for (long i = 0; i < nlead; ++i) {
        py::object lead = L[py::int_(i)];
        for (std::size_t j = 0; j + 1 < n_layers[i]; ++j) {
            // ex_lead_nlayer counts the buffer layer from the start, but its indices exist only
            // after append_ex_mat. The shorter index list tells the two states apart.
            if (j + 1 >= py::len(lead))
                raise_index_error("the buffer layer of lead " + std::to_string(i) + " has not been attached");
            // With 3 real layers, slots 0 and 1 are real and slot 2, where j + 1 = 3, is the
            // buffer.
            const bool buffer = j + 1 >= n_real[i];
            const std::string where = "layer " + std::to_string(j + 1) + " of lead " + std::to_string(i);
            IndexVec in_r = vec(lead[py::int_(j)], where, true), in_c = vec(lead[py::int_(j)], where, false);
            IndexVec out_r = vec(lead[py::int_(j + 1)], where, true), out_c = vec(lead[py::int_(j + 1)], where, false);
            auto blk = [&](py::object list) -> py::object {
                if (buffer && zero_buffers) return py::object();
                return list[py::int_(i)][py::int_(j)];
            };
            plan(out_r, out_c, blk(sd), slot("diag_h", i, j) + ".mat");
            // Leaving out the other rows is right only when dst already holds zeros there; for any
            // other destination the full couplings are written, zeros included, to replace old
            // values.
            if (levels && dst_zero && j == 0) {
                // a first coupling is zero outside its level's rows (columns): into a
                // matrix of zeros only those are written
                const auto& lv = i == 0 ? levels->front() : levels->back();
                // Lead 0 touches the first level and any other lead the last one. The level's
                // positions pick rows out of the coupling, and the same positions are translated
                // through in_r and in_c for the destination.
                IndexVec lr(lv.size()), lc(lv.size());
                for (std::size_t k = 0; k < lv.size(); ++k) {
                    lr[k] = in_r[static_cast<std::size_t>(lv[k])];
                    lc[k] = in_c[static_cast<std::size_t>(lv[k])];
                }
                py::array u = block_array(blk(su), slot("upc_h", i, j) + ".mat");
                py::array w = block_array(blk(sw), slot("dwnc_h", i, j) + ".mat");
                check_shape(u, in_r.size(), out_c.size(), slot("upc_h", i, j) + ".mat");
                check_shape(w, out_r.size(), in_c.size(), slot("dwnc_h", i, j) + ".mat");
                // Only the central side is cut down: upc_h keeps all its columns and dwnc_h all
                // its rows, since those belong to the lead's first layer.
                py::array ul(u.dtype(), std::vector<Index>{static_cast<Index>(lv.size()), u.shape(1)});
                py::array wl(w.dtype(), std::vector<Index>{w.shape(0), static_cast<Index>(lv.size())});
                IndexVec all_u(static_cast<std::size_t>(u.shape(1))), all_w(static_cast<std::size_t>(w.shape(0)));
                for (std::size_t k = 0; k < all_u.size(); ++k) all_u[k] = static_cast<Index>(k);
                for (std::size_t k = 0; k < all_w.size(); ++k) all_w[k] = static_cast<Index>(k);
                gather(u, IndexVec(lv.begin(), lv.end()), all_u, ul);
                gather(w, all_w, IndexVec(lv.begin(), lv.end()), wl);
                puts.push_back(Put{std::move(lr), out_c, cast_like(ul, dt, "upc_h"), false});
                puts.push_back(Put{out_r, std::move(lc), cast_like(wl, dt, "dwnc_h"), false});
                // Both couplings of this slot are queued already; going on would queue them again
                // in full.
                continue;
            }
            plan(in_r, out_c, blk(su), slot("upc_h", i, j) + ".mat");
            plan(out_r, in_c, blk(sw), slot("dwnc_h", i, j) + ".mat");
        }
    }
    check_writeable(dst, "mat");
    // Blocks are written in the order they were planned, each already in the dtype of dst, so no
    // conversion is left for this loop.
    for (auto& p : puts) {
        if (!p.zeros) {
            scatter(p.block, dst, p.rows, p.cols);
        } else {
            // Made by numpy in the dtype of dst, so that object arrays get proper zeros too. The
            // positions are overwritten, not skipped, since dst may hold old values there.
            py::array zero = globals().np.attr("zeros")(py::make_tuple(p.rows.size(), p.cols.size()), dt);
            scatter(zero, dst, p.rows, p.cols);
        }
    }
}

// The two sizes are equal until append_ex_mat has attached a buffer.
Index dense_size(py::handle self, bool ex) { return py::cast<Index>(self.attr(ex ? "ex_nb" : "nb")); }

// The buffer positions come out as zeros, and the buffer blocks themselves are not read. The new
// array is all zeros, which is what allows dst_zero to be true and the first couplings to be
// written on their level alone.
py::array dense_green(py::handle self, bool ex, const Levels* levels) {
    const Index n = dense_size(self, ex);
    py::array out = kovra::py::zeros<cdouble>(n, n);
    write_pattern(self, out, ex, true, levels, true);
    return out;
}

namespace {

/// The complex entries of block `a` (through its strides, converted once when it is not
/// complex) at out[map[r + c * rows]], skipping -1; only the rows `rows_of` and columns
/// `cols_of` (all when empty).
void gather_block(const py::array& a, const PatternMap& map, Index rows, Index cols, const std::vector<Index>& rows_of,
                  const std::vector<Index>& cols_of, cdouble* out, Index size, const double* factor) {
    // `m` refers to data held by `src`, so `src` has to live as long as the loops below.
    CentralSource<cdouble> src(a);
    const auto& m = src.map();
    auto one = [&](Index r, Index c) {
        // The map is in column order whatever the memory order of the block: entry (1, 2) of a
        // block with 3 rows uses map[1 + 2·3] = map[7]. The upper bound is tested here for every
        // entry that is read, because the positions come from the caller and index a raw pointer.
        const int64_t p = map[r + c * rows];
        if (p >= size) raise_index_error("_gather_pattern: a position " + std::to_string(p) + " beyond the output");
        if (p < 0) return;
        const cdouble v = m(r, c);
        // With a factor, entries that share a position add up; without one, the last entry written
        // there stays. Both loops run column by column, which decides which one is last.
        if (factor)
            out[p] += cdouble(*factor * v.real(), *factor * v.imag());
        else
            out[p] = v;
    };
    const Index nr = rows_of.empty() ? rows : static_cast<Index>(rows_of.size());
    const Index nc = cols_of.empty() ? cols : static_cast<Index>(cols_of.size());
    for (Index y = 0; y < nc; ++y) {
        const Index c = cols_of.empty() ? y : cols_of[static_cast<std::size_t>(y)];
        for (Index x = 0; x < nr; ++x) one(rows_of.empty() ? x : rows_of[static_cast<std::size_t>(x)], c);
    }
}

}  // namespace

PatternMap::PatternMap(py::handle map) {
    py::array a = py::array::ensure(map);
    if (!a) raise_type_error("a pattern map must be an integer array");
    // A row-contiguous int32 array is read in place, without a copy. Anything else is brought to
    // contiguous int64, so exactly one of the two pointers is set and plain indexing works on
    // either.
    if (a.dtype().equal(py::dtype::of<std::int32_t>()) && (a.flags() & py::array::c_style)) {
        narrow_ = static_cast<const std::int32_t*>(a.data());
    } else {
        // Rejects floating-point and boolean maps before the forced cast below, which would
        // otherwise turn a position like 2.7 into 2.
        if (a.dtype().kind() != 'i' && a.dtype().kind() != 'u') raise_type_error("a pattern map must be an integer array");
        a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(a);
        wide_ = static_cast<const std::int64_t*>(a.data());
    }
    // The size is read before `a` is moved from. The stored pointer stays valid after the move
    // because only the reference changes hands; held_ then keeps the array alive for as long as
    // the map is used.
    size_ = a.size();
    held_ = std::move(a);
}

void gather_pattern(py::handle self, py::handle maps, py::array& out, const Levels* levels, const double* factor) {
    // Entries are written through a plain pointer as to[p], which is only right for adjacent
    // complex numbers; a slice with a step would have its skipped elements overwritten.
    if (!(out.dtype().equal(py::dtype::of<cdouble>()) && out.ndim() == 1 && out.strides(0) == sizeof(cdouble)))
        raise_value_error("_gather_pattern: out must be a contiguous one-dimensional complex array");
    check_writeable(out, "out");
    const Index size = out.shape(0);
    cdouble* to = static_cast<cdouble*>(out.mutable_data());
    const long nlead = py::cast<long>(self.attr("lead_num"));
    const auto n_real = lead_nlayer(self);
    py::object L = self.attr("ll_index");
    // k counts the maps used so far. Each block takes the next one, so the order of the calls
    // below is the order the caller must follow. Leads of 3 and 2 layers use 1 + 3·(2 + 1) = 10
    // maps.
    std::size_t k = 0;
    const std::size_t nmaps = py::len(maps);
    auto next = [&](py::handle block, Index rows, Index cols, const std::string& what, const std::vector<Index>& r,
                    const std::vector<Index>& c) {
        if (k >= nmaps) raise_value_error("_gather_pattern: fewer maps than blocks");
        const PatternMap map(maps[py::int_(k++)]);
        // The map always covers the whole block, even when only some rows or columns are read,
        // because its positions are computed from the full number of rows. A 4×2 coupling needs 8
        // entries.
        if (map.size() != rows * cols)
            raise_value_error("_gather_pattern: the map of " + what + " has " + std::to_string(map.size()) +
                              " entries for a block of " + std::to_string(rows * cols));
        py::array a = block_array(block, what);
        check_shape(a, rows, cols, what);
        gather_block(a, map, rows, cols, r, c, to, size, factor);
    };
    const Index nc = static_cast<Index>(py::len(L[py::int_(0)][py::int_(0)]));
    if (!levels) {
        next(self.attr("mol_h"), nc, nc, "mol_h.mat", {}, {});
    } else {
        // the central block on its levels' pattern alone
        if (k >= nmaps) raise_value_error("_gather_pattern: fewer maps than blocks");
        // One map serves the whole central block; the pairs of levels are parts of it and look up
        // their positions with the full row count nc.
        const PatternMap map(maps[py::int_(k++)]);
        if (map.size() != nc * nc) raise_value_error("_gather_pattern: the map of mol_h.mat does not fit it");
        py::array a = block_array(self.attr("mol_h"), "mol_h.mat");
        check_shape(a, nc, nc, "mol_h.mat");
        for (const auto& [x, y] : central_pattern(*levels))
            gather_block(a, map, nc, nc, (*levels)[x], (*levels)[y], to, size, factor);
    }
    py::object sd = self.attr("diag_h"), su = self.attr("upc_h"), sw = self.attr("dwnc_h");
    for (long i = 0; i < nlead; ++i) {
        py::object lead = L[py::int_(i)];
        for (std::size_t j = 0; j + 1 < n_real[static_cast<std::size_t>(i)]; ++j) {
            const Index in = static_cast<Index>(py::len(lead[py::int_(j)]));
            const Index outer = static_cast<Index>(py::len(lead[py::int_(j + 1)]));
            // with levels a first coupling holds only its level's rows (columns)
            std::vector<Index> lv;
            // Left empty, `lv` means all rows or columns, which is the case for every slot beyond
            // the first and whenever no levels are given.
            if (levels && j == 0) {
                const auto& l = i == 0 ? levels->front() : levels->back();
                lv.assign(l.begin(), l.end());
            }
            next(sd[py::int_(i)][py::int_(j)], outer, outer, slot("diag_h", i, j) + ".mat", {}, {});
            // The central side of a first coupling is the rows of upc_h but the columns of dwnc_h,
            // so the level list changes its argument between the two calls.
            next(su[py::int_(i)][py::int_(j)], in, outer, slot("upc_h", i, j) + ".mat", lv, {});
            next(sw[py::int_(i)][py::int_(j)], outer, in, slot("dwnc_h", i, j) + ".mat", {}, lv);
        }
    }
    // A surplus of maps shows only after all blocks have been read, so `out` already holds the
    // gathered entries when this raises.
    if (k != nmaps) raise_value_error("_gather_pattern: more maps than blocks");
}

namespace {

void gather_pattern_method(py::object self, py::object maps, py::object out, py::object factor) {
    // `o` is another reference to the caller's array, not a converted copy, so the entries written
    // through it reach the caller.
    py::array o = py::reinterpret_borrow<py::array>(out);
    if (!py::isinstance<py::array>(out)) raise_value_error("_gather_pattern: out must be a numpy array");
    const std::optional<Levels> levels = central_levels_of(self);
    const double f = factor.is_none() ? 0.0 : py::cast<double>(factor);
    // None and 0.0 differ: None passes no factor and the entries replace those in `out`, while 0.0
    // is a real factor and adds zero times each entry.
    gather_pattern(self, maps, o, levels ? &*levels : nullptr, factor.is_none() ? nullptr : &f);
}

py::array recover(py::object self, py::object ex) {
    const bool e = truthy(ex);
    const Index n = dense_size(self, e);
    // The dtype comes from the tag of the object, not from the block arrays, and write_pattern
    // casts each block to it. With ex true every lead needs its buffer attached, since the buffers
    // are read here rather than replaced by zeros.
    py::dtype dt = dtype_of_tag(self.attr("dtype"));
    py::array out = globals().np.attr("zeros")(py::make_tuple(n, n), dt);  // zeros of any dtype, objects too
    write_pattern(self, out, e, false);
    return out;
}

void refill(py::object self, py::object mat, py::object ex) {
    py::array dst = as_matrix(mat, "refill: mat");
    write_pattern(self, dst, truthy(ex), false);
}

// ---- linear combination ------------------------------------------------------------------

void reset_from_others(py::object self, py::object a, py::object b, py::object c1, py::object c2,
                       py::object init_flag) {
    // The central block is always included when called from Python; leaving it out is possible
    // only for C++ callers of combine_others.
    combine_others(self, a, b, c1, c2, truthy(init_flag), true);
}

}  // namespace

void combine_others(py::object self, py::object a, py::object b, py::object c1, py::object c2, bool init,
                    bool central, bool first_couplings) {
    (void)scalar_kind(c1, "c1");
    (void)scalar_kind(c2, "c2");
    const long nlead = py::cast<long>(self.attr("lead_num"));
    py::object ex_nlayer_a = a.attr("ex_lead_nlayer"), exl_a = a.attr("ex_ll_index"), exl_b = b.attr("ex_ll_index");
    // The number of slots follows the first operand, buffer included. If that operand counts a
    // buffer layer, its buffer blocks must be attached, or there is nothing to combine in the last
    // slot.
    const auto n_layers = lead_nlayer(a, "ex_lead_nlayer");
    if (n_layers.size() < static_cast<std::size_t>(nlead)) raise_index_error("reset_from_others: too few leads");
    py::object sd = self.attr("diag_h"), su = self.attr("upc_h"), sw = self.attr("dwnc_h");
    const py::object lists[3] = {sd, su, sw};
    const char* names[3] = {"diag_h", "upc_h", "dwnc_h"};
    // Check everything, then form every combination, then bind: a failure changes nothing.
    struct Job {
        py::object target;  // block to receive the array (None with init: made below)
        py::array result;
    };
    // Results are collected in the order central block, then lead, slot and the three lists. The
    // binding loops take them back by counting, so both passes must skip the same blocks.
    std::vector<py::array> results;
    // A block tagged complex (every block that init makes) receives a complex array even
    // from real coefficients and operands: the self-energies are subtracted from it in
    // place afterwards, which a real array cannot hold.
    auto combine = [&](py::handle ba, py::handle bb, const std::string& what, bool complex_block) {
        results.push_back(lincomb(c1, block_array(ba, what), c2, block_array(bb, what), what, complex_block));
    };
    // With init the new block will be tagged complex, so the answer is known without looking at
    // the slot, which may still be an empty list.
    auto tagged_complex = [&](py::handle target) {
        return init || tag_is_complex(py::getattr(target, "dtype", py::none()));
    };
    // Without init an existing block receives the result. A slot left as an empty list by
    // initialize has no `mat` and is reported here, before anything is bound.
    auto check_target = [&](py::handle blk, const std::string& what) {
        if (!py::isinstance(blk, globals().block_matrix) && !py::hasattr(blk, "mat"))
            kovra::py::raise_python(PyExc_AttributeError, what + ": the slot holds no block yet");
    };
    if (central) {
        if (!init) check_target(self.attr("mol_h"), "mol_h");
        combine(a.attr("mol_h"), b.attr("mol_h"), "mol_h.mat", tagged_complex(self.attr("mol_h")));
    }
    for (long i = 0; i < nlead; ++i) {
        for (std::size_t j = 0; j + 1 < n_layers[i]; ++j) {
            const std::string where = "ex_ll_index[" + std::to_string(i) + "][" + std::to_string(j) + "]";
            // The operands must agree on the indices of the inner layer of each slot, order
            // included, because blocks are combined entry by entry without any reordering.
            require(index_vector(exl_a[py::int_(i)][py::int_(j)], where) ==
                    index_vector(exl_b[py::int_(i)][py::int_(j)], where));
            for (int t = 0; t < 3; ++t) {
                // Drops only the couplings between the central region and a lead's first layer;
                // the on-site block of that first layer (t = 0) is still combined.
                if (!first_couplings && j == 0 && t > 0) continue;
                py::object target_list = lists[t][py::int_(i)];
                if (j >= py::len(target_list))
                    raise_index_error(std::string(names[t]) + "[" + std::to_string(i) + "]: too few slots");
                if (!init) check_target(target_list[py::int_(j)], slot(names[t], i, j));
                combine(a.attr(names[t])[py::int_(i)][py::int_(j)], b.attr(names[t])[py::int_(i)][py::int_(j)],
                        slot(names[t], i, j) + ".mat", tagged_complex(target_list[py::int_(j)]));
            }
        }
    }
    py::handle ctag = globals().complex_type;
    std::size_t k = 0;
    if (central) {
        if (init) self.attr("mol_h") = new_empty_block(ctag);
        // The block gets a new array instead of having its old one overwritten, so anyone still
        // holding the old array sees no change.
        self.attr("mol_h").attr("mat") = results[k++];
    }
    // These are the first operand's own objects, assigned without a copy, so a later change to
    // them in place is seen from both matrices.
    self.attr("ex_lead_nlayer") = ex_nlayer_a;
    self.attr("ex_ll_index") = exl_a;
    self.attr("ex_nb") = a.attr("ex_nb");
    for (long i = 0; i < nlead; ++i)
        for (std::size_t j = 0; j + 1 < n_layers[i]; ++j)
            for (int t = 0; t < 3; ++t) {
                // Must stay the same condition as in the combining loop: a mismatch would shift k
                // and put every later result into the wrong block.
                if (!first_couplings && j == 0 && t > 0) continue;
                py::object target_list = lists[t][py::int_(i)];
                if (init) target_list[py::int_(j)] = new_empty_block(ctag);
                target_list[py::int_(j)].attr("mat") = results[k++];
            }
}

namespace {

// Changes the on-site arrays in place, so each call subtracts once more; to apply new
// self-energies, the blocks must first be set again by reset or reset_from_others.
void substract_sigma(py::object self, py::object sigma) {
    const long nlead = py::cast<long>(self.attr("lead_num"));
    const auto nl = lead_nlayer(self);
    py::object sd = self.attr("diag_h");
    std::vector<py::array> targets, others;
    for (long i = 0; i < nlead; ++i) {
        if (nl[i] < 2) raise_index_error("lead " + std::to_string(i) + " has no layer beyond the central region");
        // Slot nl[i] - 2 holds the outermost real layer: with 3 layers that is slot 1, and slot 2,
        // if present, belongs to the buffer. nl[i] comes from lead_nlayer, which does not count
        // the buffer.
        py::object blk = sd[py::int_(i)][py::int_(nl[i] - 2)];
        require(tag_is_complex(blk.attr("dtype")));
        py::array t = block_array(blk, slot("diag_h", i, nl[i] - 2) + ".mat");
        py::array s = block_array(sigma[py::int_(i)], "sigma[" + std::to_string(i) + "].mat");
        check_shape(s, t.shape(0), t.shape(1), "sigma[" + std::to_string(i) + "].mat");
        check_writeable(t, slot("diag_h", i, nl[i] - 2) + ".mat");
        // A tag alone is not enough: a block tagged complex may still hold a real array, which
        // could not take a complex self-energy in place.
        if (!can_hold(t, kind_of(s, "sigma")))
            raise_type_error("substract_sigma: the self-energy of lead " + std::to_string(i) + " (dtype " +
                             std::string(py::str(s.dtype())) + ") cannot be subtracted in place from a block of dtype " +
                             std::string(py::str(t.dtype())));
        targets.push_back(t);
        others.push_back(s);
    }
    // Runs only after all leads have passed their checks, so a bad self-energy for the last lead
    // does not leave the first ones already subtracted.
    for (std::size_t i = 0; i < targets.size(); ++i) add_in_place(targets[i], others[i], -1.0, "substract_sigma");
}

py::object dotdot(py::object self, py::object a, py::object b, py::object c) {
    py::handle dot = globals().dot;
    // The grouping changes the cost, not the mathematical result. For 100×100, 100×100 and 100×2
    // the right-hand pair first takes 20,000 + 20,000 multiplications, the left-hand pair first
    // 1,000,000 + 20,000.
    return dot(a, dot(b, c));
}

}  // namespace

void define_tp_layer_blocks_part1(py::object& cls) {
    using kovra::py::add_method;
    // `ex` defaults to true here, so a layout has buffer slots unless told otherwise, while
    // recover and refill default to the real layers alone.
    add_method(cls, "__init__", &construct, py::arg("dtype"), py::arg("ll_index"), py::arg("mat") = py::none(),
               py::arg("ex") = true);
    add_method(cls, "initialize", &initialize, "Build the empty block slots and the counts from ll_index.");
    add_method(cls, "append_ex_mat", &append_ex_mat, py::arg("diag_h"), py::arg("upc_h"), py::arg("dwnc_h"),
               py::arg("ex_index"), py::arg("tp") = py::none(),
               "Attach one buffer layer per lead (blocks stored as given); a second call replaces them.");
    add_method(cls, "abstract_layer_info", &abstract_layer_info,
               "Set basis_to_layer (layer number of every basis index) and neighbour_layers.");
    // The default refills existing blocks, so an object built without a matrix needs init=True on
    // its first reset; its slots hold no arrays to write into yet.
    add_method(cls, "reset", &reset, py::arg("mat"), py::arg("init") = false,
               "Cut the central and real-layer blocks out of the dense matrix `mat`.");
    add_method(cls, "reset_from_others", &reset_from_others, py::arg("tps_mm1"), py::arg("tps_mm2"), py::arg("c1"),
               py::arg("c2"), py::arg("init") = false,
               "Make every block c1·tps_mm1 + c2·tps_mm2 (buffer slots included), as new arrays; with init,\n"
               "new blocks tagged complex. A block tagged complex gets a complex array whatever the\n"
               "coefficients and operands, so that self-energies can be subtracted from it.");
    add_method(cls, "substract_sigma", &substract_sigma, py::arg("sigma"),
               "Subtract sigma[i].mat from the on-site block of lead i's outermost real layer.");
    add_method(cls, "recover", &recover, py::arg("ex") = false,
               "A new dense matrix holding the blocks (with the buffer layers when ex is true).");
    add_method(cls, "refill", &refill, py::arg("mat"), py::arg("ex") = false,
               "Write the blocks into the dense matrix `mat` in place; other entries are left alone.");
}

void define_gather_pattern(py::module_& m) {
    m.def("_gather_pattern", &gather_pattern_method, py::arg("matrix"), py::arg("maps"), py::arg("out"),
          py::arg("factor") = py::none(), R"doc(
The blocks of the layered matrix `matrix` over its central region and real layers (no
buffers) into the positions `maps` gives in the one-dimensional complex array `out`, in
place: one integer array (int32 or int64) per block in the order mol_h, then per lead i and layer j
diag_h[i][j], upc_h[i][j], dwnc_h[i][j], each the position in `out` of every entry of the
block in column order (r + c * rows), -1 for none. With central layers only their
pattern of the central block (and of each first coupling) is read; other positions keep
what `out` holds. What a layered Green's function gives on a pattern without the dense
matrix. With `factor` (a real number) factor times each entry is added to `out` instead.)doc");
}

void define_tp_layer_blocks_dotdot(py::object& cls) {
    kovra::py::add_method(cls, "dotdot", &dotdot, py::arg("mat1"), py::arg("mat2"), py::arg("mat3"),
                          "mat1·(mat2·mat3), the right-hand pair first.");
}

}  // namespace kovra::lb
