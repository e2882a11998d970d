/*
 * Factors a square matrix in place through LAPACKE, then solves with, inverts or estimates the
 * conditioning of the result. Matrix and pivots are a pair: lu_factor fills both, and lu_solve and
 * lu_invert need them unchanged. lu_invert overwrites the factors, so solves must come before it.
 * Calls for double and cdouble are chosen at compile time, and empty matrices return 0 without
 * reaching LAPACK.
 */
#include "core/lu.hpp"

#include <lapacke.h>

#include <type_traits>

namespace kovra {
namespace {

// Pivot vectors are passed to LAPACKE by pointer without conversion, so a build with 64-bit
// lapack_int must stop here.
static_assert(std::is_same_v<lapack_int, int>, "the pivots are kept as int");

lapack_complex_double* lp(cdouble* p) { return reinterpret_cast<lapack_complex_double*>(p); }
// Dropping const serves only the factors in lu_solve, which getrs reads and does not write.
lapack_complex_double* lp(const cdouble* p) { return lp(const_cast<cdouble*>(p)); }

char trans_of(LuOp op, bool complex) {
    if (op == LuOp::plain) return 'N';
    // For real matrices the adjoint is the transpose, so both give 'T'; a complex transpose also
    // gives 'T', without conjugation.
    return op == LuOp::adjoint && complex ? 'C' : 'T';
}

}  // namespace

template <class T>
int lu_factor(MatrixX<T>& a, std::vector<int>& ipiv) {
    eigen_assert(a.rows() == a.cols());
    const lapack_int n = static_cast<lapack_int>(a.rows());
    ipiv.assign(static_cast<std::size_t>(n), 0);
    if (n == 0) return 0;
    if constexpr (std::is_same_v<T, double>)
        return LAPACKE_dgetrf(LAPACK_COL_MAJOR, n, n, a.data(), a.outerStride(), ipiv.data());
    else
        return LAPACKE_zgetrf(LAPACK_COL_MAJOR, n, n, lp(a.data()), a.outerStride(), ipiv.data());
}

template <class T>
int lu_factor(MatrixX<T>& a, std::vector<int>& ipiv, double& rcond) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    // The 0 stands until gecon writes its estimate, so a zero pivot or a NaN returns with rcond 0.
    rcond = n == 0 ? 1.0 : 0.0;
    if (n == 0) return lu_factor(a, ipiv);
    // gecon needs the 1-norm of the original matrix, so it is taken before the factors overwrite
    // a. Rows (1, -2) and (3, 4) have column sums 4 and 6, giving 6.
    const double norm = a.cwiseAbs().colwise().sum().maxCoeff();
    lapack_int info = lu_factor(a, ipiv);
    if (info != 0) return info;
    if constexpr (std::is_same_v<T, double>)
        info = LAPACKE_dgecon(LAPACK_COL_MAJOR, '1', n, a.data(), a.outerStride(), norm, &rcond);
    else
        info = LAPACKE_zgecon(LAPACK_COL_MAJOR, '1', n, lp(a.data()), a.outerStride(), norm, &rcond);
    return info;
}

template <class T>
int lu_solve(const MatrixX<T>& lu, const std::vector<int>& ipiv, MatrixX<T>& b, LuOp op) {
    const lapack_int n = static_cast<lapack_int>(lu.rows()), nrhs = static_cast<lapack_int>(b.cols());
    if (n == 0 || nrhs == 0) return 0;
    const char trans = trans_of(op, !std::is_same_v<T, double>);
    if constexpr (std::is_same_v<T, double>)
        return LAPACKE_dgetrs(LAPACK_COL_MAJOR, trans, n, nrhs, lu.data(), lu.outerStride(), ipiv.data(), b.data(),
                              b.outerStride());
    else
        return LAPACKE_zgetrs(LAPACK_COL_MAJOR, trans, n, nrhs, lp(lu.data()), lu.outerStride(), ipiv.data(),
                              lp(b.data()), b.outerStride());
}

// getri's workspace given outright (checked for NaN by getrf already): the high-level
// interface would check the factors again and allocate its workspace at every call. 64
// columns are the block size LAPACK asks for.
template <class T>
int lu_invert(MatrixX<T>& lu, const std::vector<int>& ipiv, std::vector<T>& work) {
    const lapack_int n = static_cast<lapack_int>(lu.rows());
    if (n == 0) return 0;
    if (work.size() < static_cast<std::size_t>(64 * n)) work.resize(static_cast<std::size_t>(64 * n));
    // The whole buffer is offered, not just 64 n: after a block of 100 it holds 6400 entries, and
    // a later block of 10 reuses them all without resizing.
    const lapack_int lwork = static_cast<lapack_int>(work.size());
    if constexpr (std::is_same_v<T, double>)
        return LAPACKE_dgetri_work(LAPACK_COL_MAJOR, n, lu.data(), lu.outerStride(), ipiv.data(), work.data(), lwork);
    else
        return LAPACKE_zgetri_work(LAPACK_COL_MAJOR, n, lp(lu.data()), lu.outerStride(), ipiv.data(),
                                   lp(work.data()), lwork);
}

#define KOVRA_LU(T)                                                                                                 \
    template int lu_factor<T>(MatrixX<T>&, std::vector<int>&);                                                     \
    template int lu_factor<T>(MatrixX<T>&, std::vector<int>&, double&);                                            \
    template int lu_solve<T>(const MatrixX<T>&, const std::vector<int>&, MatrixX<T>&, LuOp);                       \
    template int lu_invert<T>(MatrixX<T>&, const std::vector<int>&, std::vector<T>&);
KOVRA_LU(double)
KOVRA_LU(cdouble)
#undef KOVRA_LU

}  // namespace kovra
