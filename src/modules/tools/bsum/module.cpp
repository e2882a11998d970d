// kovra.tools.bsum: k-space matrices from real-space blocks by Bloch sums.
//
// The blocks come from the caller's product-orbital object, through the kernel `mpom`
// (calculate_BSUM1/2) or assembled here from pair-function data with `indfill`
// (calculate_BSUM11/21); the sums over k-points and lattice vectors run in
// src/core/bloch.cpp.
#include "core/bloch.hpp"
#include "pyutil/imports.hpp"
#include "pyutil/module_body.hpp"
#include "pyutil/pyutil.hpp"
#include "pyutil/sizes.hpp"

#include <cmath>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace py = pybind11;
using kovra::cdouble;
using kovra::MatrixXc;
using kovra::MatrixXr;
using kovra::bloch::BlochSum;

namespace {

// Builds the label of one entry for error messages, so that name "po.NNZM" and j = 3 give
// "po.NNZM[3]".
std::string item(const char* name, std::int64_t j) { return std::string(name) + "[" + std::to_string(j) + "]"; }

// Goes through `__index__`, so Python and numpy integers pass while a float raises TypeError
// instead of being truncated. PyNumber_Index returns a new reference, which reinterpret_steal
// takes over; a value beyond 64 bits fails in the cast.
std::int64_t as_int(py::handle obj) {
    PyObject* index = PyNumber_Index(obj.ptr());
    if (!index) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(index).cast<std::int64_t>();
}

// Counts read from the caller's objects pass through here before they size an array or bound a
// loop. Zero is accepted and leads to empty arrays and loops that do not run.
std::int64_t as_size(py::handle obj, const std::string& what) {
    const std::int64_t n = as_int(obj);
    if (n < 0) throw py::value_error(what + " = " + std::to_string(n) + ": negative dimensions are not allowed");
    return n;
}

// numpy's rule for one index along an axis of `size`: negative counts from the end.
std::int64_t wrap_index(std::int64_t i, std::int64_t size, const std::string& what) {
    // With size 5, i = -2 becomes 3 and is accepted, while i = -6 becomes -1 and is refused. The
    // message quotes i as the caller gave it, not the shifted value.
    const std::int64_t w = i < 0 ? i + size : i;
    if (w < 0 || w >= size)
        throw py::index_error(what + ": index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                              std::to_string(size));
    return w;
}

/** An index array as numpy applies it along one axis: integers (0-D or 1-D), or a 1-D
 *  boolean mask whose true entries are the positions. */
class Selection {
public:
    // The constructor sorts the index by kind and converts it, but checks no range: the axis
    // length is known only in positions(). One Selection can therefore be applied to axes of
    // different lengths, as add_pair_function_block does with its nonzero indices.
    Selection(py::handle obj, const std::string& what) : what_(what) {
        auto a = kovra::py::to_array(obj);
        if (a.size() == 0) return;  // an empty list selects nothing, whatever its dtype
        const char kind = a.dtype().kind();
        if (a.ndim() > 1)
            throw py::index_error(what + ": expected a 1-D index array, got " + std::to_string(a.ndim()) +
                                  " dimensions");
        // More than one dimension was refused above, so the test below catches the 0-D boolean,
        // which has no positions to offer.
        if (kind == 'b') {
            if (a.ndim() != 1) throw py::index_error(what + ": a boolean index must be 1-D");
            auto mask = kovra::py::to_array<py::array_t<bool, py::array::c_style | py::array::forcecast>>(a);
            mask_size_ = mask.size();
            // The mask [false, true, true] gives true_at_ = {1, 2} and mask_size_ = 3. The full
            // length is kept beside the positions because positions() has to compare it with the
            // axis.
            for (py::ssize_t p = 0; p < mask.size(); ++p)
                if (mask.data()[p]) true_at_.push_back(p);
        } else if (kind == 'i' || kind == 'u') {
            ints_ = kovra::py::to_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(a);
        } else {
            throw py::index_error(what + ": arrays used as indices must be of integer (or boolean) type, got " +
                                  kovra::py::dtype_name(a));
        }
    }

    /// The selected positions along an axis of `size`.
    std::vector<std::int64_t> positions(std::int64_t size) const {
        // A non-negative mask_size_ marks a mask. Its length must equal the axis length exactly,
        // even when no entry is true, and its positions then need no wrapping.
        if (mask_size_ >= 0) {
            if (mask_size_ != size)
                throw py::index_error(what_ + ": boolean index did not match indexed array along axis 0; size of "
                                      "axis is " + std::to_string(size) + " but size of corresponding boolean "
                                      "axis is " + std::to_string(mask_size_));
            return true_at_;
        }
        // Reached with ints_ null when the index array was empty: no positions result, for
        // whatever axis size, and no length is compared.
        if (!ints_) return {};
        const auto ints = py::reinterpret_borrow<py::array_t<std::int64_t>>(ints_);
        const std::int64_t* raw = ints.data();
        std::vector<std::int64_t> pos(ints.size());
        // The indices {0, -1} on an axis of 6 give {0, 5}. Order and duplicates are kept, because
        // callers pair position i with value i.
        for (std::size_t i = 0; i < pos.size(); ++i) pos[i] = wrap_index(raw[i], size, what_);
        return pos;
    }

private:
    // Kept because positions() reports its errors long after the constructor's argument is gone.
    std::string what_;
    py::object ints_;  // the integer index array, converted once (null for a mask or nothing)
    std::vector<std::int64_t> true_at_;
    // -1 means "not a mask".
    std::int64_t mask_size_ = -1;
};

py::array array_of(py::handle obj, const std::string& what) { return kovra::py::to_array(obj); }

// A real 1-D vector: k-points, lattice vectors and the shift enter plain dot products.
std::vector<double> real_vector(py::handle obj, const std::string& what) {
    auto a = array_of(obj, what);
    // This test has to precede the conversion: forcecast would turn complex input into doubles by
    // dropping the imaginary parts.
    if (kovra::py::is_complex(a)) throw py::type_error(what + ": expected real coordinates");
    if (a.ndim() != 1) throw py::value_error(what + ": expected a 1-D vector, got " + std::to_string(a.ndim()) +
                                             " dimensions");
    auto d = kovra::py::to_array<py::array_t<double, py::array::forcecast>>(a);
    std::vector<double> v(d.shape(0));
    for (py::ssize_t c = 0; c < d.shape(0); ++c) v[c] = d.at(c);
    return v;
}

// The lengths are compared first because the loop runs over a's length and reads b at the same
// indices.
double dot(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
    if (a.size() != b.size())
        throw py::value_error(std::string(what) + ": vectors of " + std::to_string(a.size()) + " and " +
                              std::to_string(b.size()) + " components");
    double s = 0.0;
    for (std::size_t c = 0; c < a.size(); ++c) s += a[c] * b[c];
    return s;
}

// A matrix for a product, as numpy's matmul reads it: a 1-D left operand is one row,
// a 1-D right operand one column.
MatrixXc complex_matrix(py::handle obj, bool left, const std::string& what) {
    auto a = array_of(obj, what);
    auto c = kovra::py::to_array<py::array_t<cdouble, py::array::forcecast>>(a);
    // A vector of 3 entries becomes 1 x 3 on the left and 3 x 1 on the right. With a single row or
    // column the linear index into data() is the same in either storage order, so one copy loop
    // serves both.
    if (c.ndim() == 1) {
        const auto n = c.shape(0);
        MatrixXc m = left ? MatrixXc(1, n) : MatrixXc(n, 1);
        for (py::ssize_t i = 0; i < n; ++i) m.data()[i] = c.at(i);
        return m;
    }
    if (c.ndim() != 2) throw py::value_error(what + ": expected a 1-D or 2-D array");
    // The return type owns its storage, so the result does not depend on the local array c.
    return kovra::py::matrix_view<cdouble>(c, what);
}

// Reads the components of R_j down column j, so a 3 x nR array gives 3 values. The column index is
// checked against the array's own width, because nR comes from a separate attribute of the object.
std::vector<double> lattice_vector(py::handle po, std::int64_t j) {
    auto Rs = array_of(po.attr("Rs"), "Rs");
    if (Rs.ndim() != 2) throw py::value_error("Rs: expected a 2-D array with one lattice vector per column");
    const std::int64_t col = wrap_index(j, Rs.shape(1), "Rs[:, j]");
    if (kovra::py::is_complex(Rs)) throw py::type_error("Rs: expected real lattice vectors");
    auto d = kovra::py::to_array<py::array_t<double, py::array::forcecast>>(Rs);
    auto view = kovra::py::matrix_view<double>(d, "Rs");
    std::vector<double> R(view.rows());
    for (Eigen::Index c = 0; c < view.rows(); ++c) R[c] = view(c, col);
    return R;
}

// A new array_t has uninitialised memory, hence the explicit fill. The kernels `mpom` and
// `indfill` receive such arrays as their output argument.
py::array_t<cdouble> complex_zeros(const std::vector<py::ssize_t>& shape) {
    py::array_t<cdouble> a(shape);
    std::fill_n(a.mutable_data(), a.size(), cdouble(0));
    return a;
}

/** The k-points whose matrices this process computes: rows of BSUM and their vectors. */
struct KRows {
    // Entry r of rows is a row of BSUM; its k-vector occupies kvecs[r * dim] to kvecs[r * dim +
    // dim - 1]. Both lists grow together in k_rows, and dim stays 0 when there are no rows.
    std::vector<std::int64_t> rows;
    std::vector<double> kvecs;
    int dim = 0;
};

// Collects the row numbers first, from the first nq entries of my_qi or as 0 to nk - 1, and then
// copies the vector of each. The numbers from my_qi are wrapped against nk, so with nk = 6 an
// entry -1 means row 5.
KRows k_rows(py::handle ko, std::int64_t nk, bool own_only) {
    KRows kr;
    std::vector<std::int64_t> global;
    if (own_only) {
        const std::int64_t nq = as_size(ko.attr("nq"), "ko.nq");
        py::object my_qi = ko.attr("my_qi");
        for (std::int64_t m = 0; m < nq; ++m)
            global.push_back(wrap_index(as_int(my_qi[py::int_(m)]), nk, "ko.my_qi[" + std::to_string(m) + "]"));
    } else {
        for (std::int64_t ik = 0; ik < nk; ++ik) global.push_back(ik);
    }
    // A process without k-points returns before k_points is read. Its dim of 0 is why the shift
    // lambda in bloch_sum skips the component check when rows is empty.
    if (global.empty()) return kr;
    auto points = array_of(ko.attr("k_points"), "ko.k_points");
    if (points.ndim() != 2) throw py::value_error("ko.k_points: expected one k-vector per row (2-D)");
    if (kovra::py::is_complex(points)) throw py::type_error("ko.k_points: expected real coordinates");
    auto d = kovra::py::to_array<py::array_t<double, py::array::forcecast>>(points);
    auto view = kovra::py::matrix_view<double>(d, "ko.k_points");
    kr.dim = static_cast<int>(view.cols());
    for (std::int64_t g : global) {
        // Checked a second time because k_points may have fewer rows than nk announces.
        const std::int64_t at = wrap_index(g, view.rows(), "ko.k_points");
        kr.rows.push_back(g);
        for (Eigen::Index c = 0; c < view.cols(); ++c) kr.kvecs.push_back(view(at, c));
    }
    return kr;
}

/** Block j of a product-orbital object, its values computed by the kernel `mpom`;
 *  handed to `sum` with its lattice vector. */
void add_product_orbital_block(BlochSum& sum, py::handle mpom, py::handle po, py::handle G, std::int64_t j,
                               std::int64_t N, const std::function<cdouble(const std::vector<double>&)>& shift) {
    // The kernel fills tmp in place with n values; value i then belongs at flat position pos[i] of
    // the N x N block. All calls into Python objects come before the lock is released at the end.
    py::int_ pj(j);
    const std::int64_t n = as_size(po.attr("NNZM")[pj], item("po.NNZM", j));
    auto tmp = complex_zeros({static_cast<py::ssize_t>(n)});
    py::object ps = po.attr("PS1")[pj];
    mpom(ps.attr("pi"), ps.attr("rp"), ps.attr("alphas"), ps.attr("sigmas"), ps.attr("Up"), ps.attr("Cp"),
         po.attr("shell_ms"), po.attr("nshell"), po.attr("nshellpair")[pj], G, tmp);
    const std::vector<double> R = lattice_vector(po, j);
    const auto pos = Selection(po.attr("NNZSeq")[pj], item("po.NNZSeq", j)).positions(N * N);
    // add_block gets a single count for both buffers, so a longer position list would make it read
    // past the end of tmp.
    if (static_cast<std::int64_t>(pos.size()) != n)
        throw py::value_error(item("po.NNZSeq", j) + " selects " + std::to_string(pos.size()) + " positions for " +
                              item("po.NNZM", j) + " = " + std::to_string(n) + " values");
    // Besides the phase, this call checks that R has as many components as the k-vectors, so it
    // must come before add_block.
    const cdouble s = shift(R);
    // From here on only C++ data and the raw buffer of tmp are used. `unlocked` is declared last
    // and so destroyed first, which takes the lock back before tmp and the other Python references
    // are released.
    kovra::py::gil_release unlocked;
    sum.add_block(pos.data(), tmp.data(), pos.size(), R, s);
}

/** What every pair-function block uses: the matrix of calculate_IPKS and the terms per entry. */
struct PairFunctionData {
    MatrixXc ipks;
    std::int64_t mtn;
    // Tells which of the two copies of G below is filled; the other stays empty.
    bool real_G;
    MatrixXr G_real;
    MatrixXc G_complex;
    // The dimensions of G as passed in. The stored matrix is 2-D in either case, so phase_array
    // needs this to give its result the right shape.
    int g_ndim;
};

// Gathers what does not depend on the block index, so that bloch_sum evaluates calculate_IPKS(G)
// once, ahead of its loop over blocks.
PairFunctionData pair_function_data(py::handle po, py::handle G) {
    PairFunctionData d;
    d.ipks = complex_matrix(po.attr("calculate_IPKS")(G), false, "po.calculate_IPKS(G)");
    d.mtn = as_size(po.attr("MTN"), "po.MTN");
    auto g = array_of(G, "G");
    d.g_ndim = g.ndim();
    if (d.g_ndim != 1 && d.g_ndim != 2) throw py::value_error("G: expected a 1-D or 2-D array");
    // G.T is the right operand: a 1-D G is one column, a 2-D G of b rows gives b columns.
    MatrixXc gc = complex_matrix(g, true, "G");
    d.real_G = !kovra::py::is_complex(g);
    if (d.real_G) d.G_real = gc.real();
    else d.G_complex = std::move(gc);
    return d;
}

/** FF = exp(i RPSS[j] G^T), shaped as numpy shapes the product. */
py::array_t<cdouble> phase_array(py::handle rpss_obj, const PairFunctionData& d, const std::string& what) {
    auto rpss = array_of(rpss_obj, what);
    if (rpss.ndim() != 1 && rpss.ndim() != 2) throw py::value_error(what + ": expected a 1-D or 2-D array");
    MatrixXc A = complex_matrix(rpss, true, what);
    // G is stored untransposed, one vector per row, so the inner dimension of RPSS[j] G^T is the
    // column count of both matrices.
    const Eigen::Index cols = d.real_G ? d.G_real.cols() : d.G_complex.cols();
    if (A.cols() != cols)
        throw py::value_error("matmul: " + what + " has " + std::to_string(A.cols()) + " columns and G " +
                              std::to_string(cols));
    const Eigen::Index b = d.real_G ? d.G_real.rows() : d.G_complex.rows();
    std::vector<py::ssize_t> shape;
    // Each 1-D operand loses its axis, as in matmul: RPSS[j] of shape (n, 3) with G of shape (b,
    // 3) gives (n, b), with a 1-D G it gives (n,), and two vectors give a 0-D array of one
    // element.
    if (rpss.ndim() == 2) shape.push_back(A.rows());
    if (d.g_ndim == 2) shape.push_back(b);
    py::array_t<cdouble> FF(shape);
    // The real routine is used when both factors are real; otherwise both are passed as complex, a
    // real G being widened first.
    if (d.real_G && !kovra::py::is_complex(rpss)) kovra::bloch::exp_i_product(MatrixXr(A.real()), d.G_real, FF.mutable_data());
    else kovra::bloch::exp_i_product(A, d.real_G ? MatrixXc(d.G_real.cast<cdouble>()) : d.G_complex, FF.mutable_data());
    return FF;
}

// Copies the values out flattened in row-by-row order, whatever the shape or strides of the
// source.
std::vector<cdouble> complex_values(py::handle obj, const std::string& what) {
    auto a = kovra::py::to_array<py::array_t<cdouble, py::array::c_style | py::array::forcecast>>(array_of(obj, what));
    return std::vector<cdouble>(a.data(), a.data() + a.size());
}

/** Block j assembled from the pair-function data of `po` (the kernel `indfill` gathers
 *  the phases of its entries); handed to `sum` with its lattice vector. */
void add_pair_function_block(BlochSum& sum, py::handle indfill, py::handle po, const PairFunctionData& d,
                             std::int64_t j, std::int64_t N,
                             const std::function<cdouble(const std::vector<double>&)>& shift) {
    // Value i of the block is CPS[i] times the selected entry i of the matrix product times the
    // gathered phase i. These values are then contracted over the MTN terms into nms entries,
    // which spe_indices places in the N x N block.
    py::int_ pj(j);
    const std::int64_t nms = as_size(po.attr("NMs")[pj], item("po.NMs", j));
    py::object pfsind = po.attr("pfs_indices")[pj];
    const Selection nonzero(po.attr("nonzero_indices")[pj], item("po.nonzero_indices", j));
    const Selection seq(po.attr("spe_indices")[pj], item("po.spe_indices", j));
    auto FF = phase_array(po.attr("RPSS")[pj], d, item("po.RPSS", j));
    const auto CP = complex_values(po.attr("CPS")[pj], item("po.CPS", j));

    // Entries of MmPKs[j] IPKS, taken from its column-by-column layout.
    const MatrixXc M = complex_matrix(po.attr("MmPKs")[pj], true, item("po.MmPKs", j));
    if (M.cols() != d.ipks.rows())
        throw py::value_error("matmul: " + item("po.MmPKs", j) + " has " + std::to_string(M.cols()) +
                              " columns and calculate_IPKS(G) " + std::to_string(d.ipks.rows()) + " rows");
    // Positions count down the columns of the product: with M of 4 rows, position 5 is row 1,
    // column 1. Only the selected entries are requested from product_entries, not the whole
    // matrix.
    const auto product_pos = nonzero.positions(M.rows() * d.ipks.cols());
    std::vector<cdouble> PK(product_pos.size());
    kovra::bloch::product_entries(M, d.ipks, product_pos.data(), product_pos.size(), PK.data());

    std::vector<py::ssize_t> pfs_shape;
    {
        // This converted array serves to read the shape; `indfill` below gets the caller's own
        // index object. PFS takes that shape, one phase per index.
        auto shape_of = array_of(pfsind, item("po.pfs_indices", j));
        pfs_shape.assign(shape_of.shape(), shape_of.shape() + shape_of.ndim());
    }
    auto PFS = complex_zeros(pfs_shape);
    indfill(FF, pfsind, py::int_(py::len(pfsind)), PFS);

    const std::size_t n = product_pos.size();
    // The loop below indexes CP, PK and PFS with the same i, so all three must have n entries.
    if (CP.size() != n || static_cast<std::size_t>(PFS.size()) != n)
        throw py::value_error(item("po.CPS", j) + " has " + std::to_string(CP.size()) + " and the filled PFS " +
                              std::to_string(PFS.size()) + " entries for " + std::to_string(n) + " nonzero indices");
    std::vector<cdouble> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = (CP[i] * PK[i]) * PFS.data()[i];
    // The work vector of nms * MTN terms: absurd counts must not wrap around.
    const std::int64_t nwork = kovra::py::size_product(nms, d.mtn, item("po.NMs", j) + " * po.MTN");
    // The same indices are resolved again, now against the work vector. A negative index counts
    // from this vector's end: with nms = 2 and MTN = 3, -1 means 5. A mask must match this length
    // as well as that of the matrix product.
    const auto work_pos = nonzero.positions(nwork);
    const auto stored = kovra::bloch::contract_terms(nms, d.mtn, work_pos.data(), values.data(), n);

    const auto pos = seq.positions(N * N);
    // add_block reads one stored entry per position, so the counts must agree before the buffers
    // are handed over.
    if (static_cast<std::int64_t>(pos.size()) != nms)
        throw py::value_error(item("po.spe_indices", j) + " selects " + std::to_string(pos.size()) +
                              " positions for " + item("po.NMs", j) + " = " + std::to_string(nms) + " entries");
    const std::vector<double> R = lattice_vector(po, j);
    const cdouble s = shift(R);
    // The lock is taken back before FF, PFS and the index arrays held by the two Selections are
    // released, since `unlocked` is the last local declared.
    kovra::py::gil_release unlocked;
    sum.add_block(pos.data(), stored.data(), pos.size(), R, s);
}

// Looks the name up at call time and raises NameError if it is gone, as a Python function would
// for its own globals.
py::object module_global(const py::dict& globals, const char* name) {
    if (!globals.contains(name)) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return globals[name];
}

// Chooses the kernel and the block assembly in bloch_sum; the collective flag is independent of
// it, and the two together give the four public functions.
enum class Blocks { product_orbitals, pair_functions };

// calculate_BSUM1/11 (collective, own k-points) and calculate_BSUM2/21 (shifted by q,
// every k-point, no communication).
py::object bloch_sum(const py::dict& globals, py::object ko, py::object po, py::object q, py::object G,
                     Blocks kind, bool collective) {
    const bool shifted = !collective;
    const std::int64_t nk = as_size(ko.attr("nk"), "ko.nk");
    const std::int64_t N = as_size(po.attr("N"), "po.N");
    py::array BSUM = module_global(globals, "np").attr("zeros")(py::make_tuple(nk, N, N), py::arg("dtype") = "complex");
    // Kept in a lambda so that the collective path can catch what it throws, while the other path
    // lets exceptions go straight to the caller.
    auto run = [&] {
        PairFunctionData pair;
        if (kind == Blocks::pair_functions) pair = pair_function_data(po, G);
        const std::int64_t nR = as_size(po.attr("nR"), "po.nR");
        KRows kr = k_rows(ko, nk, collective);
        // The collective functions pass None for q, so it must not be read there.
        const std::vector<double> qv = shifted ? real_vector(q, "q") : std::vector<double>();
        const std::size_t result_bytes = static_cast<std::size_t>(nk) * N * N * sizeof(cdouble);
        // The sum works directly on the memory of BSUM, which has to outlive it; the array is
        // therefore created outside the lambda.
        BlochSum sum(static_cast<cdouble*>(BSUM.mutable_data()), N, kr.rows, kr.kvecs, kr.dim,
                     BlochSum::default_budget(result_bytes));
        const char* kernel = kind == Blocks::product_orbitals ? "mpom" : "indfill";
        py::object fill = module_global(globals, kernel);
        // The shift phase exp(-i q.R) of each block's transposed term (1 without shift).
        auto shift = [&](const std::vector<double>& R) {
            if (!kr.rows.empty() && static_cast<int>(R.size()) != kr.dim)
                throw py::value_error("k . R: k-points have " + std::to_string(kr.dim) +
                                      " components, the lattice vector " + std::to_string(R.size()));
            if (!shifted) return cdouble(1.0, 0.0);
            const double qr = dot(qv, R, "q . R");
            // For q.R = pi/2 this gives cos = 0 and -sin = -1, that is -i.
            return cdouble(std::cos(qr), -std::sin(qr));
        };
        for (std::int64_t j = 0; j < nR; ++j) {
            if (kind == Blocks::product_orbitals) add_product_orbital_block(sum, fill, po, G, j, N, shift);
            else add_pair_function_block(sum, fill, po, pair, j, N, shift);
        }
        // The blocks are all added by now, and no Python object is needed to complete the sum.
        // finish() must run before BSUM is returned or summed over the communicator.
        kovra::py::gil_release unlocked;
        sum.finish();
    };
    if (!collective) {
        run();
        return std::move(BSUM);
    }
    // Every member of the k-point communicator learns whether any member failed before
    // the sum, so all raise together instead of leaving the others waiting in it.
    std::exception_ptr error;
    try {
        run();
    } catch (...) {
        // Stored rather than rethrown, because this process must still take part in the agreement
        // below.
        error = std::current_exception();
    }
    const py::object comm = ko.attr("kpts_comm");
    kovra::py::agree_on_failure(comm, error, "Bloch sum");
    // Rows this process did not compute are still zero from np.zeros, so the sum fills them from
    // the process that did. A k-point assigned to two processes would be counted twice.
    comm.attr("sum")(BSUM);
    return std::move(BSUM);
}

}  // namespace

KOVRA_MODULE(bsum, m) {
    m.doc() = R"(Complex k-space matrices from real-space blocks by Bloch sums.

For blocks P_j with lattice vectors R_j (column j of ``po.Rs``) every function returns
a new complex array ``BSUM`` of shape (ko.nk, po.N, po.N) with

    BSUM[k] = sum_j  P_j exp(-i k.R_j) + [R_j != 0] P_j^T exp(+i k.R_j) s_j

where k = ko.k_points[k], P_j^T is the plain transpose (not conjugated), s_j = 1, or
exp(-i q.R_j) in the shifted sums, and the phase has no factor 2 pi (k and R come in
units that make k.R the angle). A nonzero R_j thus also stands for -R_j.

calculate_BSUM1(ko, po, G), calculate_BSUM11(ko, po, G)
    Each process computes the k-points ``ko.my_qi[:ko.nq]``; an in-place
    ``ko.kpts_comm.sum(BSUM)`` then gives every process the whole array. Collective:
    if one process fails, every process raises.
calculate_BSUM2(ko, po, q, G), calculate_BSUM21(ko, po, q, G)
    Every k-point on the calling process, with the shift q; no communication.

Blocks of calculate_BSUM1/2 hold ``po.NNZM[j]`` values that ``mpom`` computes from the
record ``po.PS1[j]`` and G, placed at the flat positions ``po.NNZSeq[j]`` (row * N +
column). Blocks of calculate_BSUM11/21 are assembled from the pair-function data of
``po`` (``calculate_IPKS(G)``, ``MTN``, ``NMs``, ``pfs_indices``, ``nonzero_indices``,
``spe_indices``, ``RPSS``, ``CPS``, ``MmPKs``) with ``indfill``. Where an index array
lists a position twice, the value listed last is kept.)";

    // Must be set under this name: bloch_sum finds `np` in the module's dictionary, as it does the
    // two kernels imported next.
    m.attr("np") = py::module_::import("numpy");
    kovra::py::import_from(m, "_kovra", {"mpom", "indfill"});

    // This is the module's own dictionary, not a copy, and the four lambdas share it. Assigning
    // another `mpom` or `indfill` to the module therefore takes effect at the next call.
    py::dict globals = m.attr("__dict__");
    m.def("calculate_BSUM1",
          [globals](py::object ko, py::object po, py::object G) {
              return bloch_sum(globals, ko, po, py::none(), G, Blocks::product_orbitals, true);
          },
          py::arg("ko"), py::arg("po"), py::arg("G"),
          "Bloch sums of the product-orbital blocks over this process's k-points, summed over ko.kpts_comm.", kovra::py::collective_call());
    m.def("calculate_BSUM2",
          [globals](py::object ko, py::object po, py::object q, py::object G) {
              return bloch_sum(globals, ko, po, q, G, Blocks::product_orbitals, false);
          },
          py::arg("ko"), py::arg("po"), py::arg("q"), py::arg("G"),
          "q-shifted Bloch sums of the product-orbital blocks over every k-point (no communication).");
    m.def("calculate_BSUM11",
          [globals](py::object ko, py::object po, py::object G) {
              return bloch_sum(globals, ko, po, py::none(), G, Blocks::pair_functions, true);
          },
          py::arg("ko"), py::arg("po"), py::arg("G"),
          "Bloch sums of the pair-function blocks over this process's k-points, summed over ko.kpts_comm.", kovra::py::collective_call());
    m.def("calculate_BSUM21",
          [globals](py::object ko, py::object po, py::object q, py::object G) {
              return bloch_sum(globals, ko, po, q, G, Blocks::pair_functions, false);
          },
          py::arg("ko"), py::arg("po"), py::arg("q"), py::arg("G"),
          "q-shifted Bloch sums of the pair-function blocks over every k-point (no communication).");
}
