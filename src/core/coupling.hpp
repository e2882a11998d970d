#pragma once
/** The structure of a coupling block between two layers, and products that pay only for it.
 *
 * A coupling from one layer to the next touches the orbitals near the interface: its
 * rows and columns outside those are zero, and what remains is often diagonal (lattice
 * strips, -t times the identity) or banded. `analyse_coupling` finds, once per block:
 *
 * - the active rows and columns (those holding a nonzero entry);
 * - the compressed block Vc = V[active rows, active cols], kept as a diagonal, as CSR
 *   when its fill is at most `sparse_fill_limit`, or dense.
 *
 * Products then cost what the structure costs: V X for a diagonal V is O(b^2) instead
 * of O(b^3); U q L with r active rows and columns needs only the r x r part of q. The
 * results are those of the dense products: zero entries contribute exact zeros.
 */
#include "core/types.hpp"

#include <Eigen/SparseCore>

#include <memory>
#include <numeric>
#include <vector>

namespace kovra {

using IndexList = std::vector<Eigen::Index>;

/// Fill (nonzeros over entries of the compressed block) up to which CSR products beat
/// the BLAS gemm. Measured with a C++ micro-benchmark on complex blocks of 30, 100 and
/// 200 (Eigen 3.4, OpenBLAS 0.3.21 zgemm, one thread): CSR times a dense block (Eigen's
/// row-wise product) is 4x faster than gemm at fill 0.02, 1.2x at 0.1, 0.8x at 0.15; a
/// dense block times CSR (column axpys) is 2.2x faster at 0.1 and 1.1x at 0.2. Below
/// 0.1 both win at every size.
inline constexpr double sparse_fill_limit = 0.1;

template <class T>
struct Coupling {
    enum class Form { Zero, Diagonal, Sparse, Dense };
    Eigen::Index rows = 0, cols = 0;
    IndexList active_rows, active_cols;  ///< sorted
    bool all_rows = false, all_cols = false;
    Form form = Form::Zero;
    Eigen::Matrix<T, Eigen::Dynamic, 1> diag;         ///< Diagonal: Vc = diag(diag)
    /// Sparse: Vc (held by pointer: an empty Eigen sparse matrix allocates, and most
    /// couplings are not sparse)
    std::unique_ptr<Eigen::SparseMatrix<T, Eigen::RowMajor>> sparse;
    MatrixX<T> dense;                                 ///< Dense: Vc (or see `view`)
    /// Dense with every row and column active, analysed without a copy: the analysed
    /// block itself, which must outlive the structure.
    const MatrixX<T>* view = nullptr;

    /// The compressed block of a Dense coupling.
    const MatrixX<T>& dense_block() const { return view ? *view : dense; }

    /// Number of active rows and columns. A block without a zero entry has every row and
    /// column active and leaves the index lists empty (all_rows, all_cols).
    Eigen::Index nrows() const { return all_rows ? rows : static_cast<Eigen::Index>(active_rows.size()); }
    Eigen::Index ncols() const { return all_cols ? cols : static_cast<Eigen::Index>(active_cols.size()); }
    bool is_zero() const { return form == Form::Zero; }
    /// The active rows (columns) listed, every one of them where all are active.
    IndexList row_list() const { return all_rows ? every(rows) : active_rows; }
    IndexList col_list() const { return all_cols ? every(cols) : active_cols; }
    /// Dense with every row and column active: plain gemm is the way.
    bool is_full() const { return form == Form::Dense && all_rows && all_cols; }

private:
    static IndexList every(Eigen::Index n) {
        IndexList out(static_cast<std::size_t>(n));
        std::iota(out.begin(), out.end(), Eigen::Index(0));
        return out;
    }
};

/// The structure of v (rows x cols). A block without a zero entry is referred to, not
/// copied: v must then outlive the result.
template <class T>
Coupling<T> analyse_coupling(const MatrixX<T>& v);
/// The same, taking v over as the dense block when it has no zero entry (no copy).
template <class T>
Coupling<T> analyse_coupling(MatrixX<T>&& v);

/// w = Vc x[active cols, :], i.e. the active rows of V x (x has v.cols rows).
template <class T>
void active_rows_of_product(const Coupling<T>& v, const MatrixX<T>& x, MatrixX<T>& w);
/// w = x[:, active rows] Vc, i.e. the active columns of x V (x has v.rows columns).
template <class T>
void active_cols_of_product(const MatrixX<T>& x, const Coupling<T>& v, MatrixX<T>& w);
/// w = Vc y for y already restricted to the active columns (|active cols| rows).
template <class T>
void compressed_times(const Coupling<T>& v, const MatrixX<T>& y, MatrixX<T>& w);
/// w = y Vc for y already restricted to the active rows (|active rows| columns).
template <class T>
void times_compressed(const MatrixX<T>& y, const Coupling<T>& v, MatrixX<T>& w);

/// d += alpha U q L, with q_part = q[u.active_cols, l.active_rows] (the only part of q
/// that enters). d must have the shape of U q L.
template <class T>
void add_sandwich(T alpha, const Coupling<T>& u, const MatrixX<T>& q_part, const Coupling<T>& l, MatrixX<T>& d);
/// The same with a caller's scratch matrix for the intermediate product (reused over a
/// sweep: small blocks feel every allocation).
template <class T>
void add_sandwich(T alpha, const Coupling<T>& u, const MatrixX<T>& q_part, const Coupling<T>& l, MatrixX<T>& d,
                  MatrixX<T>& scratch);

/// m[rows, cols] for index lists; `all_rows`/`all_cols` take the whole range.
template <class T>
MatrixX<T> gather(const MatrixX<T>& m, const IndexList& rows, bool all_rows, const IndexList& cols, bool all_cols);
/// d[rows, cols] += alpha s.
template <class T>
void scatter_add(T alpha, const MatrixX<T>& s, const IndexList& rows, bool all_rows, const IndexList& cols,
                 bool all_cols, MatrixX<T>& d);

/// a == a^T entry by entry: real and imaginary parts within `tol` times the largest
/// |Re| or |Im| of a (false for NaN entries).
template <class T>
bool is_symmetric(const MatrixX<T>& a, double tol);
/// a == b^T, parts within `tol` times the largest |Re| or |Im| of a and b.
template <class T>
bool is_transpose(const MatrixX<T>& a, const MatrixX<T>& b, double tol);

#define KOVRA_COUPLING_EXTERN(T)                                                                                  \
    extern template Coupling<T> analyse_coupling<T>(const MatrixX<T>&);                                          \
    extern template Coupling<T> analyse_coupling<T>(MatrixX<T>&&);                                               \
    extern template void active_rows_of_product<T>(const Coupling<T>&, const MatrixX<T>&, MatrixX<T>&);          \
    extern template void active_cols_of_product<T>(const MatrixX<T>&, const Coupling<T>&, MatrixX<T>&);          \
    extern template void compressed_times<T>(const Coupling<T>&, const MatrixX<T>&, MatrixX<T>&);                \
    extern template void times_compressed<T>(const MatrixX<T>&, const Coupling<T>&, MatrixX<T>&);                \
    extern template void add_sandwich<T>(T, const Coupling<T>&, const MatrixX<T>&, const Coupling<T>&,            \
                                         MatrixX<T>&);                                                           \
    extern template void add_sandwich<T>(T, const Coupling<T>&, const MatrixX<T>&, const Coupling<T>&,            \
                                         MatrixX<T>&, MatrixX<T>&);                                              \
    extern template MatrixX<T> gather<T>(const MatrixX<T>&, const IndexList&, bool, const IndexList&, bool);      \
    extern template void scatter_add<T>(T, const MatrixX<T>&, const IndexList&, bool, const IndexList&, bool,    \
                                        MatrixX<T>&);                                                            \
    extern template bool is_symmetric<T>(const MatrixX<T>&, double);                                             \
    extern template bool is_transpose<T>(const MatrixX<T>&, const MatrixX<T>&, double);
KOVRA_COUPLING_EXTERN(double)
KOVRA_COUPLING_EXTERN(cdouble)
#undef KOVRA_COUPLING_EXTERN

}  // namespace kovra
