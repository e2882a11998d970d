/*
 * Wraps LAPACK and CBLAS routines for column-major Eigen matrices: least squares, Hermitian and
 * general eigenvalues, singular values, Schur forms with their reordering and eigenvectors, and a
 * triangular Sylvester solver. The routines size their outputs and mostly pass LAPACK's info back,
 * 0 meaning success; many of them overwrite their input matrices. The Schur routines work as a
 * chain: schur gives t, z and w, reorder_schur moves chosen eigenvalues to the front and updates
 * all three, and schur_eigenvectors turns positions in w into vectors of the original matrix.
 * Drivers ending in _work take their workspace from here, the others allocate their own.
 */
#include "core/dense_lapack.hpp"

#include "core/gemm.hpp"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <vector>

namespace kovra {

namespace {
// Both types hold a real and an imaginary double side by side, so only the pointer's type changes
// and nothing is copied.
lapack_complex_double* lp(cdouble* p) { return reinterpret_cast<lapack_complex_double*>(p); }
}  // namespace

namespace {

/// QR route of least_squares; false (a, b unchanged) when R is not well conditioned.
bool qr_least_squares(MatrixXc& a, MatrixXc& b) {
    // Needs at least as many rows as columns. Everything is done on copies, so that after a false
    // the caller can start over with a and b as they were.
    const lapack_int m = static_cast<lapack_int>(a.rows()), n = static_cast<lapack_int>(a.cols());
    const lapack_int nrhs = static_cast<lapack_int>(b.cols());
    MatrixXc qr = a;
    VectorXc tau(n);
    if (LAPACKE_zgeqrf(LAPACK_COL_MAJOR, m, n, lp(qr.data()), qr.outerStride(), lp(tau.data())) != 0) return false;
    // The reciprocal condition number of R in the 1-norm: near 1 is well conditioned, 0 is
    // singular. The test is written as !(rc > ...) so that a NaN is turned away too.
    double rc = 0.0;
    if (LAPACKE_ztrcon(LAPACK_COL_MAJOR, '1', 'U', 'N', n, lp(qr.data()), qr.outerStride(), &rc) != 0) return false;
    if (!(rc > 1e-10)) return false;
    MatrixXc work = b;
    // With a = Q R the solution is that of R x = (Q^H b), first n rows: this call applies Q^H, the
    // next one solves the triangle in place.
    if (LAPACKE_zunmqr(LAPACK_COL_MAJOR, 'L', 'C', m, nrhs, n, lp(qr.data()), qr.outerStride(), lp(tau.data()),
                       lp(work.data()), work.outerStride()) != 0)
        return false;
    if (LAPACKE_ztrtrs(LAPACK_COL_MAJOR, 'U', 'N', 'N', n, nrhs, lp(qr.data()), qr.outerStride(), lp(work.data()),
                       work.outerStride()) != 0)
        return false;
    // The rows below the first n hold only the residual's components and are dropped, so b shrinks
    // from m to n rows.
    b = work.topRows(n);
    return true;
}

}  // namespace

// Tall or square systems try the QR route first, which leaves a as it was, reports full rank and
// does not consult rcond. Wide or badly conditioned ones go to the SVD driver, which overwrites a,
// treats singular values up to rcond times the largest as zero and gives the solution of least
// norm.
int least_squares(MatrixXc& a, MatrixXc& b, double rcond, int& rank) {
    const lapack_int m = static_cast<lapack_int>(a.rows()), n = static_cast<lapack_int>(a.cols());
    const lapack_int nrhs = static_cast<lapack_int>(b.cols());
    rank = 0;
    // With no equations, no unknowns or no right-hand sides the answer is zero, but b still has to
    // take the solution's shape of n x nrhs.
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
    // For m = 3 and n = 5, b fills the first 3 of 5 rows, and all 5 hold the solution afterwards.
    work.topRows(m) = b;
    Eigen::VectorXd s(std::min(m, n));
    lapack_int r = 0;
    const lapack_int info = LAPACKE_zgelsd(LAPACK_COL_MAJOR, m, n, nrhs, lp(a.data()), a.outerStride(),
                                           lp(work.data()), work.outerStride(), s.data(), rcond, &r);
    rank = static_cast<int>(r);
    b = work.topRows(n);
    return static_cast<int>(info);
}

// Only the lower triangle of a is read. On success a holds the orthonormal eigenvectors as
// columns, in the order of w, which ascends.
int hermitian_eigen(MatrixXc& a, Eigen::VectorXd& w) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    w.resize(n);
    if (n == 0) return 0;
    return static_cast<int>(LAPACKE_zheevd(LAPACK_COL_MAJOR, 'V', 'L', n, lp(a.data()), a.outerStride(), w.data()));
}

// Cholesky factorisation with pivoting, so that a is about W W^H with as many columns in W as the
// rank found. It stops once the largest remaining pivot is no more than tol; a negative tol
// selects LAPACK's own default.
int semidefinite_factor(MatrixXc& a, double tol, MatrixXc& w) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    if (n == 0) {
        w.resize(0, 0);
        return 0;
    }
    std::vector<lapack_int> piv(static_cast<std::size_t>(n));
    lapack_int rank = 0;
    const lapack_int info = LAPACKE_zpstrf(LAPACK_COL_MAJOR, 'L', n, lp(a.data()), a.outerStride(), piv.data(), &rank, tol);
    // Only a negative info ends the work here. A positive one says that the factorisation stopped
    // before full rank, and the columns found so far still make up W; the caller gets that value
    // back.
    if (info < 0) return static_cast<int>(info);
    // P^T a P = L L^H: W = P L, L's first r columns (its lower triangle)
    w = MatrixXc::Zero(n, rank);
    // The pivots count from 1: with piv = (3, 1, 2), row 0 of L becomes row 2 of W. The inner loop
    // starts at c because above its diagonal a still holds entries that are not part of L.
    for (lapack_int c = 0; c < rank; ++c)
        for (lapack_int j = c; j < n; ++j) w(piv[static_cast<std::size_t>(j)] - 1, c) = a(j, c);
    return static_cast<int>(info);
}

// Job 'N' asks for no vectors, so the null pointers are never read; their leading dimensions still
// have to be at least 1. The values come in descending order and a is destroyed.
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
    // The driver leaves the superdiagonal of an unconverged bidiagonal form here. It is not used
    // afterwards, but the array must exist, with at least one element.
    std::vector<double> superb(static_cast<std::size_t>(std::max<lapack_int>(1, std::min(m, n))));
    return LAPACKE_zgesvd(LAPACK_COL_MAJOR, job, job, m, n, lp(a), lda, s, lp(u), ldu, lp(vt), ldvt, superb.data());
}
lapack_int gesvd(char job, lapack_int m, lapack_int n, double* a, lapack_int lda, double* s, double* u,
                 lapack_int ldu, double* vt, lapack_int ldvt) {
    std::vector<double> superb(static_cast<std::size_t>(std::max<lapack_int>(1, std::min(m, n))));
    return LAPACKE_dgesvd(LAPACK_COL_MAJOR, job, job, m, n, a, lda, s, u, ldu, vt, ldvt, superb.data());
}

// Gives a = U diag(s) V^H. For a 2 x 5 matrix the thin form has U of 2 x 2 and V of 5 x 2; with
// full, V is 5 x 5 and s still has 2 entries.
template <class T>
int svd_of(MatrixX<T>& a, MatrixX<T>& u, Eigen::VectorXd& s, MatrixX<T>& v, bool full) {
    const lapack_int m = static_cast<lapack_int>(a.rows()), n = static_cast<lapack_int>(a.cols());
    const lapack_int k = std::min(m, n);
    s.resize(k);
    u.resize(m, full ? m : k);
    MatrixX<T> vt(full ? n : k, n);
    v.resize(n, vt.rows());
    // Without rows or columns there is nothing to decompose, but a full U or V still has to be
    // unitary, hence the identity.
    if (k == 0) {
        u.setIdentity();
        v.setIdentity();
        return 0;
    }
    const char job = full ? 'A' : 'S';
    // The first driver destroys a, so the copy is what the second attempt starts from.
    const MatrixX<T> copy = a;
    lapack_int info = gesdd(job, m, n, a.data(), a.outerStride(), s.data(), u.data(), u.outerStride(), vt.data(),
                            std::max<lapack_int>(1, vt.outerStride()));
    // A positive info means that divide and conquer did not converge; the QR iteration of gesvd is
    // another algorithm and gets a try. A negative info, an argument refused, would only come back
    // again and is passed on.
    if (info > 0) {
        a = copy;
        info = gesvd(job, m, n, a.data(), a.outerStride(), s.data(), u.data(), u.outerStride(), vt.data(),
                     std::max<lapack_int>(1, vt.outerStride()));
    }
    // LAPACK returns V^H, with the right singular vectors as conjugated rows; callers get them as
    // columns of V.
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

// Job 'N' twice asks for no eigenvectors, so one dummy element stands in for both arrays. a is
// overwritten.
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
    // The real driver gives real and imaginary parts in separate arrays. A conjugate pair sits in
    // neighbouring places, the member with positive imaginary part first.
    for (lapack_int j = 0; j < n; ++j) w(j) = cdouble(wr[static_cast<std::size_t>(j)], wi[static_cast<std::size_t>(j)]);
    return static_cast<int>(info);
}

// Solves a x = lambda b x with lambda = alpha / beta. The quotient is left to the caller because
// beta is 0 for an infinite eigenvalue. The right eigenvectors are computed only where vectors is
// given; a and b are overwritten.
int generalized_eigenvalues(MatrixXc& a, MatrixXc& b, VectorXc& alpha, VectorXc& beta, MatrixXc* vectors) {
    const lapack_int n = static_cast<lapack_int>(a.rows());
    alpha.resize(n);
    beta.resize(n);
    if (vectors) vectors->resize(n, n);
    if (n == 0) return 0;
    cdouble unused = 0.0;
    return static_cast<int>(LAPACKE_zggev(LAPACK_COL_MAJOR, 'N', vectors ? 'V' : 'N', n, lp(a.data()), a.outerStride(),
                                          lp(b.data()), b.outerStride(), lp(alpha.data()), lp(beta.data()),
                                          lp(&unused), 1, vectors ? lp(vectors->data()) : lp(&unused),
                                          vectors ? vectors->outerStride() : 1));
}

// Afterwards a and b hold the upper triangular S and T of a = Q S Z^H, b = Q T Z^H. Q is not
// computed, and with sort 'N' the eigenvalues come in no chosen order; reorder_generalized_schur
// can arrange them.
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

// Moves the eigenvalues whose flag is nonzero to the top left of s and t and updates z with them,
// so that the leading columns of z span their right deflating subspace. select needs one entry per
// eigenvalue; alpha and beta follow the new order. A return of 1 means that the swap was too
// ill-conditioned, and the pair may be only partly reordered.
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

// The original matrix is Z T Z^T with T quasi-triangular: real eigenvalues stand on its diagonal,
// a conjugate pair takes a 2 x 2 block. t is replaced by T.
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

// In complex arithmetic T is truly triangular and w is its diagonal, so there are no 2 x 2 blocks
// to look after.
int schur(MatrixXc& t, MatrixXc& z, VectorXc& w) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    z.resize(n, n);
    w.resize(n);
    lapack_int sdim = 0;
    return LAPACKE_zgees(LAPACK_COL_MAJOR, 'V', 'N', nullptr, n, lp(t.data()), t.outerStride(), &sdim, lp(w.data()),
                         lp(z.data()), z.outerStride());
}

// A conjugate pair moves as a whole: flagging one member takes both, and m counts both. The first
// m columns of z then span the invariant subspace of the chosen eigenvalues.
int reorder_schur(const std::vector<int>& select, MatrixXr& t, MatrixXr& z, VectorXc& w, int& m) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    std::vector<double> wr(static_cast<std::size_t>(n)), wi(static_cast<std::size_t>(n));
    // Job 'N' leaves the condition estimates s and sep uncomputed; they only fill the argument
    // list.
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

// Same as the real version, except that each eigenvalue moves on its own and w is written by
// LAPACK directly.
int reorder_schur(const std::vector<int>& select, MatrixXc& t, MatrixXc& z, VectorXc& w, int& m) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    double s = 0.0, sep = 0.0;
    std::vector<cdouble> work(static_cast<std::size_t>(std::max<lapack_int>(n, 1)));
    return LAPACKE_ztrsen_work(LAPACK_COL_MAJOR, 'N', 'V', select.data(), n, lp(t.data()), t.outerStride(),
                               lp(z.data()), z.outerStride(), lp(w.data()), &m, &s, &sep, lp(work.data()),
                               static_cast<lapack_int>(work.size()));
}

namespace {

/// dtrevc's eigenvectors of the eigenvalues at `positions` of the real quasi-triangular t:
/// real columns of vr, a conjugate pair as two (real and imaginary part of the vector of its
/// first member, whose imaginary part is positive, computed once for both); `first_column`
/// gives each position's first column (-1 where not asked for).
lapack_int real_triangular_vectors(const MatrixXr& t, const VectorXc& w, const std::vector<Eigen::Index>& positions,
                                   MatrixXr& vr, std::vector<Eigen::Index>& first_column) {
    const lapack_int n = static_cast<lapack_int>(t.rows());
    std::vector<lapack_logical> select(static_cast<std::size_t>(n), 0);
    for (Eigen::Index p : positions) select[static_cast<std::size_t>(p)] = 1;
    first_column.assign(static_cast<std::size_t>(n), -1);
    // Repeats dtrevc's packing of the columns. For w = (1, 2+3i, 2-3i, 4) and positions {2, 3} the
    // pair gets columns 0 and 1 and the last eigenvalue column 2: first_column is (-1, 0, 0, 2).
    // This is done before the call, which may change select for pairs.
    lapack_int columns = 0;
    for (lapack_int j = 0; j < n; ++j) {
        const auto J = static_cast<std::size_t>(j);
        if (w(j).imag() > 0.0 && j + 1 < n) {
            if (select[J] || select[J + 1]) {
                first_column[J] = first_column[J + 1] = columns;
                columns += 2;
            }
            // Steps over the second member of the pair, which the loop would otherwise count as an
            // eigenvalue of its own.
            ++j;
        } else if (select[J]) {
            first_column[J] = columns++;
        }
    }
    vr.resize(n, columns);
    if (columns == 0) return 0;
    // The _work drivers: the plain ones check the output array for NaN before LAPACK
    // fills it, and fail on whatever the fresh memory holds. (dtrevc does not write t.)
    std::vector<double> work(3 * static_cast<std::size_t>(n));
    lapack_int used = 0;
    double unused = 0.0;
    return LAPACKE_dtrevc_work(LAPACK_COL_MAJOR, 'R', 'S', select.data(), n, const_cast<double*>(t.data()),
                               t.outerStride(), &unused, 1, vr.data(), vr.outerStride(), columns, &used, work.data());
}

/// Column a of x: the complex vector of positions[a] from the real columns of v.
void complex_vectors(const MatrixXr& v, const VectorXc& w, const std::vector<Eigen::Index>& positions,
                     const std::vector<Eigen::Index>& first_column, MatrixXc& x) {
    x.resize(v.rows(), static_cast<Eigen::Index>(positions.size()));
    for (std::size_t a = 0; a < positions.size(); ++a) {
        const Eigen::Index p = positions[a];
        const Eigen::Index col = first_column[static_cast<std::size_t>(p)];
        if (w(p).imag() == 0.0) {
            x.col(static_cast<Eigen::Index>(a)) = v.col(col).cast<cdouble>();
        } else {
            // The vector of the conjugate eigenvalue is the conjugate vector, so both members
            // share the two real columns: v0 + i v1 for the first, v0 - i v1 for the second.
            const double sign = w(p).imag() > 0.0 ? 1.0 : -1.0;
            for (Eigen::Index r = 0; r < v.rows(); ++r)
                x(r, static_cast<Eigen::Index>(a)) = cdouble(v(r, col), sign * v(r, col + 1));
        }
    }
}

}  // namespace

// The vectors are those of t itself, in its Schur basis; schur_eigenvectors also takes them back
// through z.
int triangular_eigenvectors(const MatrixXr& t, const VectorXc& w, const std::vector<Eigen::Index>& positions,
                            MatrixXc& y) {
    MatrixXr vr;
    std::vector<Eigen::Index> first_column;
    const lapack_int info = real_triangular_vectors(t, w, positions, vr, first_column);
    if (info != 0) return info;
    complex_vectors(vr, w, positions, first_column, y);
    return 0;
}

int schur_eigenvectors(const MatrixXr& t, const MatrixXr& z, const VectorXc& w,
                              const std::vector<Eigen::Index>& positions, MatrixXc& x) {
    MatrixXr vr, back;
    std::vector<Eigen::Index> first_column;
    const lapack_int info = real_triangular_vectors(t, w, positions, vr, first_column);
    if (info != 0) return info;
    // Multiplying by z while the vectors are still real columns keeps the product in real
    // arithmetic, and a pair costs two columns even if both members are asked for.
    if (vr.cols() > 0) multiply<double>(z, vr, back);
    else back.resize(t.rows(), 0);
    complex_vectors(back, w, positions, first_column, x);
    return 0;
}

// ztrevc packs the vectors in the order of the eigenvalues in t, so positions has to ascend
// without repeats for column a to belong to positions[a].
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
    // y holds the vectors of t; z takes them to the basis of the original matrix.
    if (info == 0) multiply<cdouble>(z, y, x);
    return info;
}

namespace {

/// A column-major view of a block: data, rows, columns, leading dimension.
struct Block {
    // A view owns nothing: sub-blocks point into the same storage, so what is written through them
    // lands in the whole matrix. With ld = 100, sub(32, 10, ...) starts at element 1032.
    cdouble* p;
    Eigen::Index rows, cols, ld;
    Block sub(Eigen::Index r, Eigen::Index c, Eigen::Index nr, Eigen::Index nc) const {
        return {p + r + c * ld, nr, nc, ld};
    }
};

/// c <- c + alpha a b.
void add_product(cdouble alpha, const Block& a, const Block& b, const Block& c) {
    const cdouble one(1.0);
    cblas_zgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(c.rows), static_cast<int>(c.cols),
                static_cast<int>(a.cols), &alpha, a.p, static_cast<int>(a.ld), b.p, static_cast<int>(b.ld), &one, c.p,
                static_cast<int>(c.ld));
}

// Both sides of a block are at most this long when it reaches ztrsyl; above it the work goes into
// matrix products.
constexpr Eigen::Index sylvester_block = 32;

// Solves a x - x b = c for upper triangular a and b and leaves x in c. The longer side is halved
// until both fit: 100 x 40 goes to 50 x 40, 25 x 40 and then 25 x 20. After a false c is partly
// overwritten.
bool sylvester(const Block& a, const Block& b, const Block& c) {
    if (c.rows == 0 || c.cols == 0) return true;
    if (c.rows > sylvester_block && c.rows >= c.cols) {
        // a = [a11 a12; 0 a22]: a22 x2 - x2 b = c2, then a11 x1 - x1 b = c1 - a12 x2.
        const Eigen::Index h = c.rows / 2;
        const Block c1 = c.sub(0, 0, h, c.cols), c2 = c.sub(h, 0, c.rows - h, c.cols);
        if (!sylvester(a.sub(h, h, a.rows - h, a.rows - h), b, c2)) return false;
        add_product(-1.0, a.sub(0, h, h, a.rows - h), c2, c1);
        return sylvester(a.sub(0, 0, h, h), b, c1);
    }
    if (c.cols > sylvester_block) {
        // b = [b11 b12; 0 b22]: a x1 - x1 b11 = c1, then a x2 - x2 b22 = c2 + x1 b12.
        const Eigen::Index h = c.cols / 2;
        const Block c1 = c.sub(0, 0, c.rows, h), c2 = c.sub(0, h, c.rows, c.cols - h);
        if (!sylvester(a, b.sub(0, 0, h, h), c1)) return false;
        add_product(1.0, c1, b.sub(0, h, h, b.cols - h), c2);
        return sylvester(a, b.sub(h, h, b.cols - h, b.cols - h), c2);
    }
    double scale = 1.0;
    // The -1 is the sign in front of x b.
    const lapack_int info = LAPACKE_ztrsyl_work(LAPACK_COL_MAJOR, 'N', 'N', -1, static_cast<lapack_int>(c.rows),
                                                static_cast<lapack_int>(c.cols), lp(a.p), static_cast<lapack_int>(a.ld),
                                                lp(b.p), static_cast<lapack_int>(b.ld), lp(c.p),
                                                static_cast<lapack_int>(c.ld), &scale);
    // A scale below 1 means that LAPACK shrank the right-hand side to avoid overflow, which the
    // other blocks would know nothing of; info 1 means that a and b share nearly equal eigenvalues
    // and were perturbed. Both count as failure.
    return info == 0 && scale == 1.0;
}

}  // namespace

bool triangular_sylvester(const MatrixXc& a, const MatrixXc& b, MatrixXc& c) {
    eigen_assert(a.rows() == c.rows() && b.rows() == c.cols());
    // (ztrsyl does not write a and b)
    const Block va{const_cast<cdouble*>(a.data()), a.rows(), a.cols(), std::max<Eigen::Index>(1, a.outerStride())};
    // An empty matrix has stride 0, while BLAS and LAPACK want a leading dimension of at least 1.
    // An empty c counts as solved.
    const Block vb{const_cast<cdouble*>(b.data()), b.rows(), b.cols(), std::max<Eigen::Index>(1, b.outerStride())};
    return sylvester(va, vb, {c.data(), c.rows(), c.cols(), std::max<Eigen::Index>(1, c.outerStride())});
}

}  // namespace kovra
