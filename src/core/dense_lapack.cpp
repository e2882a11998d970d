#include "core/dense_lapack.hpp"

#include <lapacke.h>

#include <algorithm>

namespace kovra {

namespace {
lapack_complex_double* lp(cdouble* p) { return reinterpret_cast<lapack_complex_double*>(p); }
}  // namespace

namespace {

/// QR route of least_squares; false (a, b unchanged) when R is not well conditioned.
bool qr_least_squares(MatrixXc& a, MatrixXc& b) {
    const lapack_int m = static_cast<lapack_int>(a.rows()), n = static_cast<lapack_int>(a.cols());
    const lapack_int nrhs = static_cast<lapack_int>(b.cols());
    MatrixXc qr = a;
    VectorXc tau(n);
    if (LAPACKE_zgeqrf(LAPACK_COL_MAJOR, m, n, lp(qr.data()), qr.outerStride(), lp(tau.data())) != 0) return false;
    double rc = 0.0;
    if (LAPACKE_ztrcon(LAPACK_COL_MAJOR, '1', 'U', 'N', n, lp(qr.data()), qr.outerStride(), &rc) != 0) return false;
    if (!(rc > 1e-10)) return false;
    MatrixXc work = b;
    if (LAPACKE_zunmqr(LAPACK_COL_MAJOR, 'L', 'C', m, nrhs, n, lp(qr.data()), qr.outerStride(), lp(tau.data()),
                       lp(work.data()), work.outerStride()) != 0)
        return false;
    if (LAPACKE_ztrtrs(LAPACK_COL_MAJOR, 'U', 'N', 'N', n, nrhs, lp(qr.data()), qr.outerStride(), lp(work.data()),
                       work.outerStride()) != 0)
        return false;
    b = work.topRows(n);
    return true;
}

}  // namespace

int least_squares(MatrixXc& a, MatrixXc& b, double rcond, int& rank) {
    const lapack_int m = static_cast<lapack_int>(a.rows()), n = static_cast<lapack_int>(a.cols());
    const lapack_int nrhs = static_cast<lapack_int>(b.cols());
    rank = 0;
    if (n == 0 || nrhs == 0 || m == 0) {
        b.setZero(n, nrhs);
        return 0;
    }
    if (m >= n && qr_least_squares(a, b)) {
        rank = static_cast<int>(n);
        return 0;
    }
    // The driver writes the n x nrhs solution into a work array of max(m, n) rows.
    MatrixXc work = MatrixXc::Zero(std::max(m, n), nrhs);
    work.topRows(m) = b;
    Eigen::VectorXd s(std::min(m, n));
    lapack_int r = 0;
    const lapack_int info = LAPACKE_zgelsd(LAPACK_COL_MAJOR, m, n, nrhs, lp(a.data()), a.outerStride(),
                                           lp(work.data()), work.outerStride(), s.data(), rcond, &r);
    rank = static_cast<int>(r);
    b = work.topRows(n);
    return static_cast<int>(info);
}

int hermitian_eigen(MatrixXc& a, Eigen::VectorXd& w) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    w.resize(n);
    if (n == 0) return 0;
    return static_cast<int>(LAPACKE_zheevd(LAPACK_COL_MAJOR, 'V', 'L', n, lp(a.data()), a.outerStride(), w.data()));
}

int singular_values(MatrixXc& a, Eigen::VectorXd& s) {
    const lapack_int m = static_cast<lapack_int>(a.rows()), n = static_cast<lapack_int>(a.cols());
    s.resize(std::min(m, n));
    if (s.size() == 0) return 0;
    return static_cast<int>(LAPACKE_zgesdd(LAPACK_COL_MAJOR, 'N', m, n, lp(a.data()), a.outerStride(), s.data(),
                                           nullptr, 1, nullptr, 1));
}

int eigenvalues(MatrixXc& a, VectorXc& w) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    w.resize(n);
    if (n == 0) return 0;
    cdouble unused = 0.0;
    return static_cast<int>(LAPACKE_zgeev(LAPACK_COL_MAJOR, 'N', 'N', n, lp(a.data()), a.outerStride(),
                                          lp(w.data()), lp(&unused), 1, lp(&unused), 1));
}

int eigenvalues(MatrixXr& a, VectorXc& w) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    w.resize(n);
    if (n == 0) return 0;
    std::vector<double> wr(static_cast<std::size_t>(n)), wi(static_cast<std::size_t>(n));
    double unused = 0.0;
    const lapack_int info = LAPACKE_dgeev(LAPACK_COL_MAJOR, 'N', 'N', n, a.data(), a.outerStride(), wr.data(),
                                          wi.data(), &unused, 1, &unused, 1);
    for (lapack_int j = 0; j < n; ++j) w(j) = cdouble(wr[static_cast<std::size_t>(j)], wi[static_cast<std::size_t>(j)]);
    return static_cast<int>(info);
}

int generalized_eigenvalues(MatrixXc& a, MatrixXc& b, VectorXc& alpha, VectorXc& beta) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    alpha.resize(n);
    beta.resize(n);
    if (n == 0) return 0;
    cdouble unused = 0.0;
    return static_cast<int>(LAPACKE_zggev(LAPACK_COL_MAJOR, 'N', 'N', n, lp(a.data()), a.outerStride(), lp(b.data()),
                                          b.outerStride(), lp(alpha.data()), lp(beta.data()), lp(&unused), 1,
                                          lp(&unused), 1));
}

int generalized_schur(MatrixXc& a, MatrixXc& b, MatrixXc& z, VectorXc& alpha, VectorXc& beta) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    alpha.resize(n);
    beta.resize(n);
    z.resize(n, n);
    if (n == 0) return 0;
    lapack_int sdim = 0;
    cdouble unused = 0.0;
    return static_cast<int>(LAPACKE_zgges(LAPACK_COL_MAJOR, 'N', 'V', 'N', nullptr, n, lp(a.data()), a.outerStride(),
                                          lp(b.data()), b.outerStride(), &sdim, lp(alpha.data()), lp(beta.data()),
                                          lp(&unused), 1, lp(z.data()), z.outerStride()));
}

int reorder_generalized_schur(const std::vector<int>& select, MatrixXc& s, MatrixXc& t, MatrixXc& z,
                              VectorXc& alpha, VectorXc& beta) {
    const lapack_int n = static_cast<lapack_int>(s.rows());
    if (n == 0) return 0;
    std::vector<lapack_logical> flags(select.begin(), select.end());
    lapack_int m = 0;
    double pl = 0.0, pr = 0.0, dif[2] = {0.0, 0.0};
    cdouble unused = 0.0;
    // The workspace given outright (job 0 needs none): LAPACKE's own query path for it
    // hands ztgsen workspaces it never allocated.
    cdouble work = 0.0;
    lapack_int iwork = 0;
    return static_cast<int>(LAPACKE_ztgsen_work(LAPACK_COL_MAJOR, 0, 0, 1, flags.data(), n, lp(s.data()),
                                                s.outerStride(), lp(t.data()), t.outerStride(), lp(alpha.data()),
                                                lp(beta.data()), lp(&unused), 1, lp(z.data()), z.outerStride(), &m,
                                                &pl, &pr, dif, lp(&work), 1, &iwork, 1));
}

}  // namespace kovra
