#include "core/block_factor.hpp"

#include "core/linalg.hpp"
#include "core/lu.hpp"
#include "core/pivot_watch.hpp"

#include <Eigen/LU>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace kovra {
namespace {

static_assert(std::is_same_v<lapack_int, int>, "BlockFactor keeps its pivots as int");

using Index = Eigen::Index;

lapack_complex_double* lp(cdouble* p) { return reinterpret_cast<lapack_complex_double*>(p); }

lapack_int sytrf_work(MatrixX<double>& a, int* ipiv, double* work, lapack_int lwork) {
    return LAPACKE_dsytrf_work(LAPACK_COL_MAJOR, 'U', a.rows(), a.data(), a.outerStride(), ipiv, work, lwork);
}
lapack_int sytrf_work(MatrixX<cdouble>& a, int* ipiv, cdouble* work, lapack_int lwork) {
    return LAPACKE_zsytrf_work(LAPACK_COL_MAJOR, 'U', a.rows(), lp(a.data()), a.outerStride(), ipiv, lp(work), lwork);
}
/// sytrf with a workspace of ours, two of its columns (and a little) longer than LAPACK
/// asks for: OpenBLAS 0.3.21's gemv kernels read up to a stride past the last element of
/// the strided rows of it that the blocked factorisation hands them (valgrind: 1.3 kB past
/// the end of LAPACKE's workspace, allocated to the byte, at n = 84). Past an allocation
/// at the end of a thread's heap lies unmapped memory: the factorisation crashed the
/// interpreter in threads. What is read there is not used.
template <class T>
lapack_int sytrf(MatrixX<T>& a, int* ipiv) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    T query = T(0);
    if (const lapack_int info = sytrf_work(a, ipiv, &query, -1); info != 0) return info;
    const lapack_int lwork = std::max<lapack_int>(1, static_cast<lapack_int>(std::real(query)));
    Eigen::Matrix<T, Eigen::Dynamic, 1> work(Index(lwork) + 2 * Index(std::max<lapack_int>(n, 1)) + 64);  // (not cleared)
    return sytrf_work(a, ipiv, work.data(), lwork);
}
lapack_int sytrs(const MatrixX<double>& a, const int* ipiv, MatrixX<double>& b) {
    return LAPACKE_dsytrs(LAPACK_COL_MAJOR, 'U', a.rows(), b.cols(), a.data(), a.outerStride(), ipiv, b.data(),
                          b.outerStride());
}
lapack_int sytrs(const MatrixX<cdouble>& a, const int* ipiv, MatrixX<cdouble>& b) {
    return LAPACKE_zsytrs(LAPACK_COL_MAJOR, 'U', a.rows(), b.cols(), lp(const_cast<cdouble*>(a.data())),
                          a.outerStride(), ipiv, lp(b.data()), b.outerStride());
}
lapack_int sytri(MatrixX<double>& a, const int* ipiv) {
    return LAPACKE_dsytri(LAPACK_COL_MAJOR, 'U', a.rows(), a.data(), a.outerStride(), ipiv);
}
lapack_int sytri(MatrixX<cdouble>& a, const int* ipiv) {
    return LAPACKE_zsytri(LAPACK_COL_MAJOR, 'U', a.rows(), lp(a.data()), a.outerStride(), ipiv);
}

template <class T>
MatrixX<T> unit_columns(Index n, const std::vector<Index>& cols) {
    MatrixX<T> e = MatrixX<T>::Zero(n, static_cast<Index>(cols.size()));
    for (std::size_t k = 0; k < cols.size(); ++k) e(cols[k], static_cast<Index>(k)) = T(1);
    return e;
}

}  // namespace

template <class T>
bool BlockFactor<T>::factor(MatrixX<T>&& a, bool symmetric) {
    eigen_assert(a.rows() == a.cols());
    lu_ = std::move(a);
    const Index n = lu_.rows();
    small_ = n < lapack_crossover;
    symmetric_ = symmetric && !small_;
    ipiv_.assign(static_cast<std::size_t>(n), 0);
    if (n == 0) return true;
    if (small_) {
        Eigen::PartialPivLU<MatrixX<T>> lu(lu_);
        lu_ = lu.matrixLU();
        for (Index i = 0; i < n; ++i)
            if (lu_(i, i) == T(0)) return false;
        PivotWatch::note_lu(lu_);
        // Keep the permutation as the row each position came from, applied on solving.
        const auto& p = lu.permutationP().indices();
        for (Index i = 0; i < n; ++i) ipiv_[static_cast<std::size_t>(i)] = p(i);
        return true;
    }
    // sytrf reports an exactly singular D as info > 0 (its factorisation completes).
    if (symmetric_) {
        if (sytrf(lu_, ipiv_.data()) != 0) return false;
        PivotWatch::note_bunch_kaufman(lu_, ipiv_.data());
        return true;
    }
    if (lu_factor(lu_, ipiv_) != 0) return false;
    PivotWatch::note_lu(lu_);
    return true;
}

namespace {

/// Solve with Eigen's small LU kept as (LU, P): a = P^-1 L U.
template <class T>
void small_solve(const MatrixX<T>& lu, const std::vector<int>& perm, bool transpose, MatrixX<T>& b) {
    const Index n = lu.rows();
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> p(n);
    for (Index i = 0; i < n; ++i) p.indices()(i) = perm[static_cast<std::size_t>(i)];
    if (!transpose) {
        b = p * b;
        lu.template triangularView<Eigen::UnitLower>().solveInPlace(b);
        lu.template triangularView<Eigen::Upper>().solveInPlace(b);
    } else {
        // a^T = U^T L^T P^-T
        lu.template triangularView<Eigen::Upper>().transpose().solveInPlace(b);
        lu.template triangularView<Eigen::UnitLower>().transpose().solveInPlace(b);
        b = p.transpose() * b;
    }
}

}  // namespace

template <class T>
void BlockFactor<T>::solve_with(MatrixX<T>& b, bool transposed) const {
    if (lu_.rows() == 0 || b.cols() == 0) return;
    if (small_)
        small_solve(lu_, ipiv_, transposed, b);
    else if (symmetric_)
        sytrs(lu_, ipiv_.data(), b);
    else
        lu_solve(lu_, ipiv_, b, transposed ? LuOp::transpose : LuOp::plain);
}

template <class T>
void BlockFactor<T>::solve(MatrixX<T>& b) const {
    solve_with(b, false);
}

template <class T>
void BlockFactor<T>::columns(const std::vector<Index>& cols, MatrixX<T>& x) const {
    x = unit_columns<T>(lu_.rows(), cols);
    solve(x);
}

template <class T>
void BlockFactor<T>::rows(const std::vector<Index>& rows, MatrixX<T>& x) const {
    MatrixX<T> y = unit_columns<T>(lu_.rows(), rows);
    solve_with(y, true);
    x = y.transpose();
}

template <class T>
void BlockFactor<T>::inverse(MatrixX<T>& x) const {
    const Index n = lu_.rows();
    if (small_ || n == 0) {
        x = MatrixX<T>::Identity(n, n);
        solve(x);
        return;
    }
    x = lu_;
    if (symmetric_) {
        sytri(x, ipiv_.data());
        x.template triangularView<Eigen::StrictlyLower>() = x.transpose().eval();
    } else {
        lu_invert(x, ipiv_, work_);
    }
}

template <class T>
void BlockFactor<T>::take_inverse(MatrixX<T>& x) {
    if (small_ || symmetric_ || lu_.rows() == 0) {
        inverse(x);
        return;
    }
    x.swap(lu_);
    lu_invert(x, ipiv_, work_);
    lu_.resize(0, 0);
}

template <class T>
double BlockFactor<T>::pivot_ratio() const {
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (Index i = 0; i < lu_.rows(); ++i) {
        const double a = std::abs(lu_(i, i));
        lo = std::min(lo, a);
        hi = std::max(hi, a);
    }
    return lo > 0 ? hi / lo : std::numeric_limits<double>::infinity();
}

template <class T>
double BlockFactor<T>::smallest_pivot() const {
    double lo = std::numeric_limits<double>::infinity();
    for (Index i = 0; i < lu_.rows(); ++i) lo = std::min(lo, std::abs(lu_(i, i)));
    return lo;
}

template class BlockFactor<double>;
template class BlockFactor<cdouble>;

}  // namespace kovra
