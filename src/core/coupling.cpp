/*
 * Sorts a coupling block into zero, diagonal, sparse or dense form over its active rows and
 * columns, then forms products with that compressed block alone. analyse_coupling picks the form;
 * compressed_times and times_compressed switch on it, and active_rows_of_product and
 * active_cols_of_product first cut the other factor down to the active indices. add_sandwich
 * builds on the same pair, with shortcuts for full and for diagonal factors, and scatter_add puts
 * its result back at the full indices. Where all_rows or all_cols is set the index list may be
 * empty, so the flag is read before the list.
 */
#include "core/coupling.hpp"

#include "core/gemm.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace kovra {

using Index = Eigen::Index;

namespace {

/// Whether v has no zero entry (the common dense block: no index lists are built).
template <class T>
bool no_zero_entry(const MatrixX<T>& v) {
    const T* p = v.data();
    // An empty matrix passes the loop untouched and counts as having no zero, which is why
    // full_coupling looks at rows * cols itself.
    for (Index k = 0; k < v.size(); ++k)
        if (p[k] == T(0)) return false;
    return true;
}

// Sets shape, flags and form only; the caller adds the entries (dense, view or diag). For an empty
// block the flags stay false, so that nrows() and ncols() read the empty lists and give 0, as
// Form::Zero needs.
template <class T>
Coupling<T> full_coupling(Index rows, Index cols) {
    Coupling<T> c;
    c.rows = rows;
    c.cols = cols;
    // An empty block (a layer without orbitals on one side) has no active row or column.
    const bool empty = rows * cols == 0;
    c.all_rows = c.all_cols = !empty;
    c.form = empty ? Coupling<T>::Form::Zero : Coupling<T>::Form::Dense;
    return c;
}

}  // namespace

template <class T>
Coupling<T> analyse_coupling(MatrixX<T>&& v) {
    // The const overload meets the zero again and so never points view at v: its result owns what
    // it holds and may outlive v.
    if (!no_zero_entry(v)) return analyse_coupling<T>(static_cast<const MatrixX<T>&>(v));
    Coupling<T> c = full_coupling<T>(v.rows(), v.cols());
    c.dense = std::move(v);
    return c;
}

namespace {

/// Whether v is square and diagonal with no zero on its diagonal (a lattice strip's
/// coupling): then no index list or copy is needed.
template <class T>
bool full_diagonal(const MatrixX<T>& v) {
    if (v.rows() != v.cols() || v.rows() == 0) return false;
    // An entry has to be nonzero exactly where i == j, and the first one that breaks this ends the
    // scan: a block with v(1, 0) != 0 is turned away at its second entry at the latest.
    for (Index j = 0; j < v.cols(); ++j)
        for (Index i = 0; i < v.rows(); ++i)
            if ((v(i, j) != T(0)) != (i == j)) return false;
    return true;
}

}  // namespace

// The cases that need no index list are tried first: no zero at all (nothing copied), then a full
// diagonal (only the diagonal copied). Only the rest pays for the lists and the gathered block.
template <class T>
Coupling<T> analyse_coupling(const MatrixX<T>& v) {
    if (no_zero_entry(v)) {
        Coupling<T> c = full_coupling<T>(v.rows(), v.cols());
        c.view = &v;
        return c;
    }
    if (full_diagonal(v)) {
        Coupling<T> c = full_coupling<T>(v.rows(), v.cols());
        c.form = Coupling<T>::Form::Diagonal;
        c.diag = v.diagonal();
        return c;
    }
    // For example, a 4 x 4 block with nonzeros only at (2, 0) and (3, 1) gets active_rows {2, 3}
    // and active_cols {0, 1}; its Vc is 2 x 2 and diagonal although v is not.
    Coupling<T> c;
    c.rows = v.rows();
    c.cols = v.cols();
    // Rows are flagged first and listed afterwards: the scan runs down the columns and may meet a
    // row several times and out of order, while the lists must be sorted and free of repeats.
    std::vector<char> row_on(static_cast<std::size_t>(v.rows()), 0);
    Index nnz = 0;
    for (Index j = 0; j < v.cols(); ++j) {
        bool col_on = false;
        for (Index i = 0; i < v.rows(); ++i)
            if (v(i, j) != T(0)) {
                row_on[static_cast<std::size_t>(i)] = 1;
                col_on = true;
                ++nnz;
            }
        if (col_on) c.active_cols.push_back(j);
    }
    for (Index i = 0; i < v.rows(); ++i)
        if (row_on[static_cast<std::size_t>(i)]) c.active_rows.push_back(i);
    // nrows() still gives the length of the list here, because all_rows is false until this
    // assignment. The lists built here stay filled even where the flags turn true.
    c.all_rows = c.nrows() == v.rows();
    c.all_cols = c.ncols() == v.cols();
    if (nnz == 0) {
        c.form = Coupling<T>::Form::Zero;
        return c;
    }
    const Index r = c.nrows(), k = c.ncols();
    MatrixX<T> vc = gather(v, c.active_rows, c.all_rows, c.active_cols, c.all_cols);
    // Each active row and column holds a nonzero, so a square Vc without off-diagonal entries has
    // no zero in diag either.
    bool diagonal = r == k;
    for (Index j = 0; j < k && diagonal; ++j)
        for (Index i = 0; i < r; ++i)
            if (i != j && vc(i, j) != T(0)) {
                diagonal = false;
                break;
            }
    if (diagonal) {
        c.form = Coupling<T>::Form::Diagonal;
        c.diag = vc.diagonal();
    } else if (static_cast<double>(nnz) <= sparse_fill_limit * static_cast<double>(r) * static_cast<double>(k)) {
        // A tridiagonal block of 30 has 88 nonzeros against a limit of 0.1 * 900 = 90 and is kept
        // as CSR; one of 29 has 85 against 84.1 and stays dense.
        c.form = Coupling<T>::Form::Sparse;
        c.sparse = std::make_unique<Eigen::SparseMatrix<T, Eigen::RowMajor>>(vc.sparseView());
        c.sparse->makeCompressed();
    } else {
        c.form = Coupling<T>::Form::Dense;
        c.dense = std::move(vc);
    }
    return c;
}

template <class T>
MatrixX<T> gather(const MatrixX<T>& m, const IndexList& rows, bool all_rows, const IndexList& cols, bool all_cols) {
    if (all_rows && all_cols) return m;
    if (all_rows) return m(Eigen::all, cols);
    if (all_cols) return m(rows, Eigen::all);
    return m(rows, cols);
}

// Entry s(i, j) lands on d(rows[i], cols[j]). A list whose flag is set is not read, so the empty
// lists of a full coupling are fine here. d must already have its full shape.
template <class T>
void scatter_add(T alpha, const MatrixX<T>& s, const IndexList& rows, bool all_rows, const IndexList& cols,
                 bool all_cols, MatrixX<T>& d) {
    if (all_rows && all_cols)
        d += alpha * s;
    else if (all_rows)
        d(Eigen::all, cols) += alpha * s;
    else if (all_cols)
        d(rows, Eigen::all) += alpha * s;
    else
        d(rows, cols) += alpha * s;
}

// The products are written straight into w (noalias), so w must be a different matrix from y. A
// Zero coupling has no active row and gives a result with 0 rows, not a block of zeros.
template <class T>
void compressed_times(const Coupling<T>& v, const MatrixX<T>& y, MatrixX<T>& w) {
    using Form = typename Coupling<T>::Form;
    switch (v.form) {
        case Form::Zero: w.setZero(0, y.cols()); return;
        case Form::Diagonal: w.noalias() = v.diag.asDiagonal() * y; return;
        case Form::Sparse: w.noalias() = *v.sparse * y; return;
        case Form::Dense: multiply(v.dense_block(), y, w); return;
    }
}

template <class T>
void times_compressed(const MatrixX<T>& y, const Coupling<T>& v, MatrixX<T>& w) {
    using Form = typename Coupling<T>::Form;
    switch (v.form) {
        case Form::Zero: w.setZero(y.rows(), 0); return;
        case Form::Diagonal: w.noalias() = y * v.diag.asDiagonal(); return;
        case Form::Sparse:
            // Column axpys w[:, j] += v_kj y[:, k] (Eigen's dense-times-sparse product runs
            // along rows of y, 5x slower here).
            w.setZero(y.rows(), v.ncols());
            // The outer index k is a row of Vc and so picks column k of y; each stored entry costs
            // one column update, and the columns of w add up, hence the zeroing above.
            for (Index k = 0; k < v.sparse->outerSize(); ++k)
                for (typename Eigen::SparseMatrix<T, Eigen::RowMajor>::InnerIterator it(*v.sparse, k); it; ++it)
                    w.col(it.col()) += it.value() * y.col(k);
            return;
        case Form::Dense: multiply(y, v.dense_block(), w); return;
    }
}

// With every column active x goes through as it is, which saves the copy and is also the only
// valid way where active_cols was left empty.
template <class T>
void active_rows_of_product(const Coupling<T>& v, const MatrixX<T>& x, MatrixX<T>& w) {
    if (v.all_cols) {
        compressed_times(v, x, w);
        return;
    }
    const MatrixX<T> y = x(v.active_cols, Eigen::all);
    compressed_times(v, y, w);
}

// Here the index summed over runs along the rows of V, so all_rows decides whether x has to be cut
// down.
template <class T>
void active_cols_of_product(const MatrixX<T>& x, const Coupling<T>& v, MatrixX<T>& w) {
    if (v.all_rows) {
        times_compressed(x, v, w);
        return;
    }
    const MatrixX<T> y = x(Eigen::all, v.active_rows);
    times_compressed(y, v, w);
}

template <class T>
void add_sandwich(T alpha, const Coupling<T>& u, const MatrixX<T>& q_part, const Coupling<T>& l, MatrixX<T>& d) {
    MatrixX<T> scratch;
    add_sandwich(alpha, u, q_part, l, d, scratch);
}

// U brings the rows of the result and L its columns; the indices summed over are already
// restricted in q_part, so only u's rows and l's columns are mapped back to d. The scratch matrix
// is overwritten on the paths that need it, and its content on return is of no use.
template <class T>
void add_sandwich(T alpha, const Coupling<T>& u, const MatrixX<T>& q_part, const Coupling<T>& l, MatrixX<T>& d,
                  MatrixX<T>& left) {
    if (u.is_zero() || l.is_zero()) return;
    MatrixX<T> both;
    if (u.is_full() && l.is_full()) {
        // The dense case as before: the right-hand pair first, then one gemm into d.
        multiply(q_part, l.dense_block(), left);
        gemm<T>(alpha, u.dense_block(), Op::N, left, Op::N, T(1), d);
        return;
    }
    if (u.form == Coupling<T>::Form::Diagonal && l.form == Coupling<T>::Form::Diagonal) {
        // d[r_u, c_l] += alpha u_k q(k, m) l_m in one pass, no temporaries.
        if (u.all_rows && l.all_cols) {
            const auto uniform = [](const auto& v) { return (v.array() == v(0)).all(); };
            if (u.diag.size() > 0 && l.diag.size() > 0 && uniform(u.diag) && uniform(l.diag)) {
                // t I on both sides (a lattice strip): one scaled sum
                axpy(alpha * u.diag(0) * l.diag(0), q_part, d);
                return;
            }
            for (Index m = 0; m < q_part.cols(); ++m)
                d.col(m).noalias() += (alpha * l.diag(m)) * u.diag.cwiseProduct(q_part.col(m));
            return;
        }
        // Some rows or columns of d stay untouched here, so each entry is sent to its own place;
        // alpha l_m is formed once per column.
        for (Index m = 0; m < q_part.cols(); ++m) {
            const Index col = l.all_cols ? m : l.active_cols[static_cast<std::size_t>(m)];
            const T lm = alpha * l.diag(m);
            for (Index k = 0; k < q_part.rows(); ++k) {
                const Index row = u.all_rows ? k : u.active_rows[static_cast<std::size_t>(k)];
                d(row, col) += u.diag(k) * q_part(k, m) * lm;
            }
        }
        return;
    }
    // The cheaper association, counting a diagonal or sparse factor as free.
    const double cu = u.form == Coupling<T>::Form::Dense ? double(u.nrows()) * double(u.ncols()) : 0.0;
    const double cl = l.form == Coupling<T>::Form::Dense ? double(l.nrows()) * double(l.ncols()) : 0.0;
    // Left, (U q) L; right, U (q L). For a dense U of 10 x 100 and a dense L of 100 x 100 that is
    // 200,000 against 1,100,000 multiplications, so U goes first. A tie also takes U first.
    if (cu * double(l.nrows()) + cl * double(u.nrows()) <= cl * double(u.ncols()) + cu * double(l.ncols())) {
        compressed_times(u, q_part, left);  // |u rows| x |l rows|
        times_compressed(left, l, both);
    } else {
        times_compressed(q_part, l, left);  // |u cols| x |l cols|
        compressed_times(u, left, both);
    }
    scatter_add(alpha, both, u.active_rows, u.all_rows, l.active_cols, l.all_cols, d);
}

namespace {

/// Largest |Re| or |Im| of the entries (the scale of the symmetry test; no hypot).
template <class T>
double component_max(const MatrixX<T>& a) {
    if (a.size() == 0) return 0.0;
    if constexpr (std::is_same_v<T, double>)
        return a.cwiseAbs().maxCoeff();
    else
        return std::max(a.real().cwiseAbs().maxCoeff(), a.imag().cwiseAbs().maxCoeff());
}

// Complex numbers are compared part by part: with a bound of 1, a difference of 0.9 + 0.9i passes
// although its modulus is about 1.27.
template <class T>
bool close(T x, T y, double bound) {
    if constexpr (std::is_same_v<T, double>)
        return std::abs(x - y) <= bound;
    else
        return std::abs(x.real() - y.real()) <= bound && std::abs(x.imag() - y.imag()) <= bound;
}

}  // namespace

// Both tests compare exactly first: the blocks of zS - H are exactly symmetric, and the
// scale (a pass over the block) is found only at the first pair that differs.
template <class T>
bool is_symmetric(const MatrixX<T>& a, double tol) {
    if (a.rows() != a.cols()) return false;
    // A negative bound means that the scale has not been computed yet; an exactly symmetric block
    // never pays for it.
    double bound = -1.0;
    for (Index j = 0; j < a.cols(); ++j)
        for (Index i = 0; i < j; ++i) {
            if (a(i, j) == a(j, i)) continue;
            if (bound < 0) bound = tol * component_max(a);
            if (!close(a(i, j), a(j, i), bound)) return false;
        }
    return true;
}

// Unlike is_symmetric this visits every entry, since a(i, j) and a(j, i) are held against
// different entries of b.
template <class T>
bool is_transpose(const MatrixX<T>& a, const MatrixX<T>& b, double tol) {
    if (a.rows() != b.cols() || a.cols() != b.rows()) return false;
    double bound = -1.0;
    for (Index j = 0; j < a.cols(); ++j)
        for (Index i = 0; i < a.rows(); ++i) {
            if (a(i, j) == b(j, i)) continue;
            if (bound < 0) bound = tol * std::max(component_max(a), component_max(b));
            if (!close(a(i, j), b(j, i), bound)) return false;
        }
    return true;
}

// The templates are defined in this source file, so each scalar type needs its instantiation here,
// matching the extern declarations of the header. A new function or type has to be added to both
// lists.
#define KOVRA_COUPLING_INSTANTIATE(T)                                                                             \
    template Coupling<T> analyse_coupling<T>(const MatrixX<T>&);                                                 \
    template Coupling<T> analyse_coupling<T>(MatrixX<T>&&);                                                      \
    template void active_rows_of_product<T>(const Coupling<T>&, const MatrixX<T>&, MatrixX<T>&);                 \
    template void active_cols_of_product<T>(const MatrixX<T>&, const Coupling<T>&, MatrixX<T>&);                 \
    template void compressed_times<T>(const Coupling<T>&, const MatrixX<T>&, MatrixX<T>&);                       \
    template void times_compressed<T>(const MatrixX<T>&, const Coupling<T>&, MatrixX<T>&);                       \
    template void add_sandwich<T>(T, const Coupling<T>&, const MatrixX<T>&, const Coupling<T>&, MatrixX<T>&);    \
    template void add_sandwich<T>(T, const Coupling<T>&, const MatrixX<T>&, const Coupling<T>&, MatrixX<T>&,     \
                                  MatrixX<T>&);                                                                  \
    template MatrixX<T> gather<T>(const MatrixX<T>&, const IndexList&, bool, const IndexList&, bool);             \
    template void scatter_add<T>(T, const MatrixX<T>&, const IndexList&, bool, const IndexList&, bool,           \
                                 MatrixX<T>&);                                                                   \
    template bool is_symmetric<T>(const MatrixX<T>&, double);                                                    \
    template bool is_transpose<T>(const MatrixX<T>&, const MatrixX<T>&, double);
KOVRA_COUPLING_INSTANTIATE(double)
KOVRA_COUPLING_INSTANTIATE(cdouble)

}  // namespace kovra
