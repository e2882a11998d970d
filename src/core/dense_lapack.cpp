#include "core/dense_lapack.hpp"

#include "core/gemm.hpp"

#include <lapacke.h>

#include <algorithm>
#include <type_traits>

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

namespace {

template <class T>
int lu_factor_of(MatrixX<T>& a, std::vector<int>& ipiv, double& rcond) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    ipiv.assign(static_cast<std::size_t>(n), 0);
    rcond = 0.0;
    if (n == 0) {
        rcond = 1.0;
        return 0;
    }
    static_assert(sizeof(lapack_int) == sizeof(int), "LAPACK's integers are int");
    const double norm = a.cwiseAbs().colwise().sum().maxCoeff();
    lapack_int info = 0;
    if constexpr (std::is_same_v<T, double>) {
        info = LAPACKE_dgetrf(LAPACK_COL_MAJOR, n, n, a.data(), a.outerStride(), ipiv.data());
        if (info == 0) info = LAPACKE_dgecon(LAPACK_COL_MAJOR, '1', n, a.data(), a.outerStride(), norm, &rcond);
    } else {
        info = LAPACKE_zgetrf(LAPACK_COL_MAJOR, n, n, lp(a.data()), a.outerStride(), ipiv.data());
        if (info == 0) info = LAPACKE_zgecon(LAPACK_COL_MAJOR, '1', n, lp(a.data()), a.outerStride(), norm, &rcond);
    }
    if (info > 0) rcond = 0.0;
    return static_cast<int>(info);
}

template <class T>
int lu_solve_of(const MatrixX<T>& lu, const std::vector<int>& ipiv, MatrixX<T>& b, bool adjoint) {
    const lapack_int n = static_cast<lapack_int>(lu.rows()), nrhs = static_cast<lapack_int>(b.cols());
    if (n == 0 || nrhs == 0) return 0;
    if constexpr (std::is_same_v<T, double>)
        return static_cast<int>(LAPACKE_dgetrs(LAPACK_COL_MAJOR, adjoint ? 'T' : 'N', n, nrhs, lu.data(),
                                               lu.outerStride(), ipiv.data(), b.data(), b.outerStride()));
    else
        return static_cast<int>(LAPACKE_zgetrs(LAPACK_COL_MAJOR, adjoint ? 'C' : 'N', n, nrhs,
                                               lp(const_cast<cdouble*>(lu.data())), lu.outerStride(), ipiv.data(),
                                               lp(b.data()), b.outerStride()));
}

}  // namespace

int lu_factor(MatrixXr& a, std::vector<int>& ipiv, double& rcond) { return lu_factor_of(a, ipiv, rcond); }
int lu_factor(MatrixXc& a, std::vector<int>& ipiv, double& rcond) { return lu_factor_of(a, ipiv, rcond); }
int lu_solve(const MatrixXr& lu, const std::vector<int>& ipiv, MatrixXr& b, bool adjoint) {
    return lu_solve_of(lu, ipiv, b, adjoint);
}
int lu_solve(const MatrixXc& lu, const std::vector<int>& ipiv, MatrixXc& b, bool adjoint) {
    return lu_solve_of(lu, ipiv, b, adjoint);
}

int singular_values(MatrixXc& a, Eigen::VectorXd& s) {
    const lapack_int m = static_cast<lapack_int>(a.rows()), n = static_cast<lapack_int>(a.cols());
    s.resize(std::min(m, n));
    if (s.size() == 0) return 0;
    return static_cast<int>(LAPACKE_zgesdd(LAPACK_COL_MAJOR, 'N', m, n, lp(a.data()), a.outerStride(), s.data(),
                                           nullptr, 1, nullptr, 1));
}

namespace {

/// The LAPACK drivers of one scalar type for singular_value_decomposition.
lapack_int gesdd(char job, lapack_int m, lapack_int n, cdouble* a, lapack_int lda, double* s, cdouble* u,
                 lapack_int ldu, cdouble* vt, lapack_int ldvt) {
    return LAPACKE_zgesdd(LAPACK_COL_MAJOR, job, m, n, lp(a), lda, s, lp(u), ldu, lp(vt), ldvt);
}
lapack_int gesdd(char job, lapack_int m, lapack_int n, double* a, lapack_int lda, double* s, double* u,
                 lapack_int ldu, double* vt, lapack_int ldvt) {
    return LAPACKE_dgesdd(LAPACK_COL_MAJOR, job, m, n, a, lda, s, u, ldu, vt, ldvt);
}
lapack_int gesvd(char job, lapack_int m, lapack_int n, cdouble* a, lapack_int lda, double* s, cdouble* u,
                 lapack_int ldu, cdouble* vt, lapack_int ldvt) {
    std::vector<double> superb(static_cast<std::size_t>(std::max<lapack_int>(1, std::min(m, n))));
    return LAPACKE_zgesvd(LAPACK_COL_MAJOR, job, job, m, n, lp(a), lda, s, lp(u), ldu, lp(vt), ldvt, superb.data());
}
lapack_int gesvd(char job, lapack_int m, lapack_int n, double* a, lapack_int lda, double* s, double* u,
                 lapack_int ldu, double* vt, lapack_int ldvt) {
    std::vector<double> superb(static_cast<std::size_t>(std::max<lapack_int>(1, std::min(m, n))));
    return LAPACKE_dgesvd(LAPACK_COL_MAJOR, job, job, m, n, a, lda, s, u, ldu, vt, ldvt, superb.data());
}

template <class T>
int svd_of(MatrixX<T>& a, MatrixX<T>& u, Eigen::VectorXd& s, MatrixX<T>& v, bool full) {
    const lapack_int m = static_cast<lapack_int>(a.rows()), n = static_cast<lapack_int>(a.cols());
    const lapack_int k = std::min(m, n);
    s.resize(k);
    u.resize(m, full ? m : k);
    MatrixX<T> vt(full ? n : k, n);
    v.resize(n, vt.rows());
    if (k == 0) {
        u.setIdentity();
        v.setIdentity();
        return 0;
    }
    const char job = full ? 'A' : 'S';
    const MatrixX<T> copy = a;
    lapack_int info = gesdd(job, m, n, a.data(), a.outerStride(), s.data(), u.data(), u.outerStride(), vt.data(),
                            std::max<lapack_int>(1, vt.outerStride()));
    if (info > 0) {
        a = copy;
        info = gesvd(job, m, n, a.data(), a.outerStride(), s.data(), u.data(), u.outerStride(), vt.data(),
                     std::max<lapack_int>(1, vt.outerStride()));
    }
    v = vt.adjoint();
    return static_cast<int>(info);
}

}  // namespace

int singular_value_decomposition(MatrixXc& a, MatrixXc& u, Eigen::VectorXd& s, MatrixXc& v, bool full) {
    return svd_of(a, u, s, v, full);
}

int singular_value_decomposition(MatrixXr& a, MatrixXr& u, Eigen::VectorXd& s, MatrixXr& v, bool full) {
    return svd_of(a, u, s, v, full);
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

int schur(MatrixXr& t, MatrixXr& z, VectorXc& w) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    std::vector<double> wr(static_cast<std::size_t>(n)), wi(static_cast<std::size_t>(n));
    z.resize(n, n);
    lapack_int sdim = 0;
    const lapack_int info = LAPACKE_dgees(LAPACK_COL_MAJOR, 'V', 'N', nullptr, n, t.data(), t.outerStride(), &sdim,
                                          wr.data(), wi.data(), z.data(), z.outerStride());
    w.resize(n);
    for (lapack_int j = 0; j < n; ++j)
        w(j) = cdouble(wr[static_cast<std::size_t>(j)], wi[static_cast<std::size_t>(j)]);
    return info;
}

int schur(MatrixXc& t, MatrixXc& z, VectorXc& w) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    z.resize(n, n);
    w.resize(n);
    lapack_int sdim = 0;
    return LAPACKE_zgees(LAPACK_COL_MAJOR, 'V', 'N', nullptr, n, lp(t.data()), t.outerStride(), &sdim, lp(w.data()),
                         lp(z.data()), z.outerStride());
}

int reorder_schur(const std::vector<int>& select, MatrixXr& t, MatrixXr& z, VectorXc& w, int& m) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    std::vector<double> wr(static_cast<std::size_t>(n)), wi(static_cast<std::size_t>(n));
    double s = 0.0, sep = 0.0;
    // The workspace given outright: LAPACKE's own query path for job 'N' passes dtrsen an
    // integer workspace it never allocated.
    std::vector<double> work(static_cast<std::size_t>(std::max<lapack_int>(n, 1)));
    lapack_int iwork = 0;
    const lapack_int info = LAPACKE_dtrsen_work(LAPACK_COL_MAJOR, 'N', 'V', select.data(), n, t.data(),
                                                t.outerStride(), z.data(), z.outerStride(), wr.data(), wi.data(), &m,
                                                &s, &sep, work.data(), static_cast<lapack_int>(work.size()), &iwork, 1);
    for (lapack_int j = 0; j < n; ++j)
        w(j) = cdouble(wr[static_cast<std::size_t>(j)], wi[static_cast<std::size_t>(j)]);
    return info;
}

int reorder_schur(const std::vector<int>& select, MatrixXc& t, MatrixXc& z, VectorXc& w, int& m) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    double s = 0.0, sep = 0.0;
    std::vector<cdouble> work(static_cast<std::size_t>(std::max<lapack_int>(n, 1)));
    return LAPACKE_ztrsen_work(LAPACK_COL_MAJOR, 'N', 'V', select.data(), n, lp(t.data()), t.outerStride(),
                               lp(z.data()), z.outerStride(), lp(w.data()), &m, &s, &sep, lp(work.data()),
                               static_cast<lapack_int>(work.size()));
}

int schur_eigenvectors(const MatrixXr& t, const MatrixXr& z, const VectorXc& w,
                              const std::vector<Eigen::Index>& positions, MatrixXc& x) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    std::vector<lapack_logical> select(static_cast<std::size_t>(n), 0);
    for (Eigen::Index p : positions) select[static_cast<std::size_t>(p)] = 1;
    // A conjugate pair comes as two real columns (real and imaginary part of the vector
    // of its first member, whose imaginary part is positive), computed once for both.
    std::vector<Eigen::Index> first_column(static_cast<std::size_t>(n), -1);
    lapack_int columns = 0;
    for (lapack_int j = 0; j < n; ++j) {
        const auto J = static_cast<std::size_t>(j);
        if (w(j).imag() > 0.0 && j + 1 < n) {
            if (select[J] || select[J + 1]) {
                first_column[J] = first_column[J + 1] = columns;
                columns += 2;
            }
            ++j;
        } else if (select[J]) {
            first_column[J] = columns++;
        }
    }
    x.resize(n, static_cast<Eigen::Index>(positions.size()));
    if (columns == 0) return 0;
    // The _work drivers: the plain ones check the output array for NaN before LAPACK
    // fills it, and fail on whatever the fresh memory holds.
    MatrixXr vr(n, columns);
    std::vector<double> work(3 * static_cast<std::size_t>(n));
    lapack_int used = 0;
    double unused = 0.0;
    const lapack_int info =
        LAPACKE_dtrevc_work(LAPACK_COL_MAJOR, 'R', 'S', select.data(), n, t.data(), t.outerStride(), &unused, 1,
                            vr.data(), vr.outerStride(), columns, &used, work.data());
    if (info != 0) return info;
    MatrixXr back;
    multiply<double>(z, vr, back);
    for (std::size_t a = 0; a < positions.size(); ++a) {
        const Eigen::Index p = positions[a];
        const Eigen::Index col = first_column[static_cast<std::size_t>(p)];
        if (w(p).imag() == 0.0) {
            x.col(static_cast<Eigen::Index>(a)) = back.col(col).cast<cdouble>();
        } else {
            const double sign = w(p).imag() > 0.0 ? 1.0 : -1.0;
            for (Eigen::Index r = 0; r < n; ++r) x(r, static_cast<Eigen::Index>(a)) = cdouble(back(r, col), sign * back(r, col + 1));
        }
    }
    return 0;
}

int schur_eigenvectors(const MatrixXc& t, const MatrixXc& z, const VectorXc&,
                              const std::vector<Eigen::Index>& positions, MatrixXc& x) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    std::vector<lapack_logical> select(static_cast<std::size_t>(n), 0);
    for (Eigen::Index p : positions) select[static_cast<std::size_t>(p)] = 1;
    const lapack_int columns = static_cast<lapack_int>(positions.size());
    x.resize(n, columns);
    if (columns == 0) return 0;
    MatrixXc copy = t;  // ztrevc scales the diagonal of t in place and restores it
    MatrixXc y(n, columns);
    std::vector<cdouble> work(2 * static_cast<std::size_t>(n));
    std::vector<double> rwork(static_cast<std::size_t>(n));
    lapack_int used = 0;
    cdouble unused = 0.0;
    const lapack_int info =
        LAPACKE_ztrevc_work(LAPACK_COL_MAJOR, 'R', 'S', select.data(), n, lp(copy.data()), copy.outerStride(),
                            lp(&unused), 1, lp(y.data()), y.outerStride(), columns, &used, lp(work.data()),
                            rwork.data());
    if (info == 0) multiply<cdouble>(z, y, x);
    return info;
}

}  // namespace kovra
