/*
 * Solves H v = w S v for Hermitian H and positive definite S with LAPACK. set_metric() factors S =
 * L Lᴴ and keeps L; each solve() then reduces H with it to a standard problem, diagonalises that
 * and transforms the vectors back. One factored metric thus serves many solves, and factored_
 * guards the order of the calls. Overloads for real and complex matrices hide the different
 * routines from the template.
 */
#include "core/hermitian_eigen.hpp"

#include <cblas.h>
#include <lapacke.h>

#include <vector>

namespace kovra {
namespace {

lapack_complex_double* lp(cdouble* p) { return reinterpret_cast<lapack_complex_double*>(p); }

// Only the lower triangle becomes L; the strict upper one keeps entries of S, so later calls must
// go on naming the lower triangle.
lapack_int potrf(MatrixX<double>& a) {
    return LAPACKE_dpotrf(LAPACK_COL_MAJOR, 'L', a.rows(), a.data(), a.outerStride());
}
lapack_int potrf(MatrixX<cdouble>& a) {
    return LAPACKE_zpotrf(LAPACK_COL_MAJOR, 'L', a.rows(), lp(a.data()), a.outerStride());
}

// a := L⁻¹ a L⁻ᴴ (lower triangles).
lapack_int reduce(MatrixX<double>& a, MatrixX<double>& l) {
    return LAPACKE_dsygst(LAPACK_COL_MAJOR, 1, 'L', a.rows(), a.data(), a.outerStride(), l.data(),
                          l.outerStride());
}
lapack_int reduce(MatrixX<cdouble>& a, MatrixX<cdouble>& l) {
    return LAPACKE_zhegst(LAPACK_COL_MAJOR, 1, 'L', a.rows(), lp(a.data()), a.outerStride(), lp(l.data()),
                          l.outerStride());
}

// Standard eigenproblem of the lower triangle of a; eigenvectors end in v.
lapack_int standard_eigen(MatrixX<double>& a, Eigen::VectorXd& w, MatrixX<double>& v) {
    // This routine leaves the eigenvectors in a, so a swap hands them over without a copy. a takes
    // v's old storage, which the next hermitian_part() resizes.
    lapack_int info = LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', a.rows(), a.data(), a.outerStride(), w.data());
    v.swap(a);
    return info;
}
lapack_int standard_eigen(MatrixX<cdouble>& a, Eigen::VectorXd& w, MatrixX<cdouble>& v) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    // The routine writes two support indices per eigenvector. They are not used afterwards, but
    // the space must be there.
    std::vector<lapack_int> support(2 * static_cast<std::size_t>(n));
    lapack_int found = 0;
    v.resize(n, n);
    // With range 'A' all eigenpairs are computed and the four zeros for the bounds are not read.
    // Unlike the real case, the vectors go to a separate matrix, hence the resize of v, and a is
    // destroyed.
    return LAPACKE_zheevr(LAPACK_COL_MAJOR, 'V', 'A', 'L', n, lp(a.data()), a.outerStride(), 0.0, 0.0, 0, 0,
                          0.0, &found, w.data(), lp(v.data()), v.outerStride(), support.data());
}

// v := L⁻ᴴ v, back from the standard problem to the generalised one.
void back_transform(const MatrixX<double>& l, MatrixX<double>& v) {
    // Solves Lᴴ x = v in place instead of forming an inverse. For 1 × 1 matrices S = 4 and H = 8:
    // L = 2, the reduced value is 2 with vector 1, and x = 0.5, so that x · S · x = 1.
    cblas_dtrsm(CblasColMajor, CblasLeft, CblasLower, CblasTrans, CblasNonUnit, v.rows(), v.cols(), 1.0,
                l.data(), l.outerStride(), v.data(), v.outerStride());
}
void back_transform(const MatrixX<cdouble>& l, MatrixX<cdouble>& v) {
    const cdouble one(1.0);
    cblas_ztrsm(CblasColMajor, CblasLeft, CblasLower, CblasConjTrans, CblasNonUnit, v.rows(), v.cols(), &one,
                l.data(), l.outerStride(), v.data(), v.outerStride());
}

// Averages out small asymmetries: off-diagonal entries 1 and 3 both become 2, and a diagonal keeps
// no imaginary part. `out` is untouched when an entry is not finite.
template <class T>
bool hermitian_part(StridedConstRef<T> m, MatrixX<T>& out) {
    if (!m.allFinite()) return false;
    out.resize(m.rows(), m.cols());
    out.noalias() = (m + m.adjoint()) * 0.5;
    return true;
}

}  // namespace

const char* describe(EigenStatus status) {
    switch (status) {
        case EigenStatus::ok: return "ok";
        case EigenStatus::not_finite: return "the matrix has entries that are not finite";
        case EigenStatus::not_positive_definite: return "the overlap matrix is not positive definite";
        case EigenStatus::no_convergence: return "the eigensolver did not converge";
        case EigenStatus::no_metric: return "no overlap matrix was factored";
    }
    return "unknown failure";
}

template <class T>
EigenStatus GeneralizedHermitianSolver<T>::set_metric(StridedConstRef<T> s) {
    eigen_assert(s.rows() == s.cols());
    // Cleared first because l_ is about to be overwritten: after a failure solve() answers
    // no_metric rather than using a half-made factor.
    factored_ = false;
    if (!hermitian_part<T>(s, l_)) return EigenStatus::not_finite;
    // An empty matrix skips the call, as LAPACK refuses a leading dimension of 0.
    if (l_.rows() > 0 && potrf(l_) != 0) return EigenStatus::not_positive_definite;
    factored_ = true;
    return EigenStatus::ok;
}

// no_metric and not_finite leave w and v as they were; a failure in a later step can leave them
// resized or partly overwritten. a_ is scratch space, so h itself is not changed.
template <class T>
EigenStatus GeneralizedHermitianSolver<T>::solve(StridedConstRef<T> h, Eigen::VectorXd& w, MatrixX<T>& v) {
    if (!factored_) return EigenStatus::no_metric;
    eigen_assert(h.rows() == l_.rows() && h.cols() == l_.cols());
    if (!hermitian_part<T>(h, a_)) return EigenStatus::not_finite;
    const Eigen::Index n = a_.rows();
    w.resize(n);
    if (n == 0) {
        v.resize(0, 0);
        return EigenStatus::ok;
    }
    if (reduce(a_, l_) != 0) return EigenStatus::no_convergence;
    if (standard_eigen(a_, w, v) != 0) return EigenStatus::no_convergence;
    back_transform(l_, v);
    return EigenStatus::ok;
}

template class GeneralizedHermitianSolver<double>;
template class GeneralizedHermitianSolver<cdouble>;

}  // namespace kovra
