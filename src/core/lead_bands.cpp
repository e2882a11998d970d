/*
 * Combines a lead's blocks into Bloch matrices and solves their generalized eigenproblem by Eigen,
 * by LAPACK's complex driver, or in real arithmetic where p is 1 or -1. The three solvers take
 * Hermitian parts first and work on local copies, so the blocks passed in stay as they are. The
 * two double-double forms never build the Bloch matrix: they combine bilinear forms of the
 * separate blocks with p.
 */
#include "core/lead_bands.hpp"

#include <lapacke.h>

#include <Eigen/Eigenvalues>

namespace kovra::leads {

using dd::CDD;
using dd::DD;

MatrixXc bloch_matrix(const Eigen::Ref<const MatrixXc>& x00, const Eigen::Ref<const MatrixXc>& x01, cdouble p) {
    const MatrixXc scaled = p * x01;
    return x00 + scaled + scaled.adjoint();
}

bool bands_at(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
              const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, cdouble p,
              Eigen::VectorXd& energies, MatrixXc* vectors) {
    MatrixXc hk = bloch_matrix(h00, h01, p), sk = bloch_matrix(s00, s01, p);
    // eval() makes a temporary, since the adjoint reads entries of hk that the assignment would
    // already have overwritten.
    hk = (0.5 * (hk + hk.adjoint())).eval();
    sk = (0.5 * (sk + sk.adjoint())).eval();
    Eigen::GeneralizedSelfAdjointEigenSolver<MatrixXc> eig(
        hk, sk, vectors ? Eigen::ComputeEigenvectors | Eigen::Ax_lBx : Eigen::EigenvaluesOnly | Eigen::Ax_lBx);
    if (eig.info() != Eigen::Success) return false;
    energies = eig.eigenvalues();
    if (vectors) *vectors = eig.eigenvectors();
    return true;
}

bool lapack_bands_at(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                     const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, cdouble p,
                     Eigen::VectorXd& energies, MatrixXc* vectors) {
    MatrixXc hk = bloch_matrix(h00, h01, p), sk = bloch_matrix(s00, s01, p);
    if (!hk.allFinite() || !sk.allFinite()) return false;
    const lapack_int n = static_cast<lapack_int>(hk.rows());
    energies.resize(n);
    // LAPACK wants leading dimensions of at least 1, so an empty problem is answered here, as a
    // success.
    if (n == 0) {
        if (vectors) vectors->resize(0, 0);
        return true;
    }
    // (the lower triangles, of the Hermitian parts as bands_at takes them)
    hk = (0.5 * (hk + hk.adjoint())).eval();
    sk = (0.5 * (sk + sk.adjoint())).eval();
    auto* a = reinterpret_cast<lapack_complex_double*>(hk.data());
    auto* b = reinterpret_cast<lapack_complex_double*>(sk.data());
    // LAPACK works in place: hk comes back holding the eigenvectors if asked for, and sk its
    // Cholesky factor. A nonzero return also covers an S(k) that is not positive definite.
    if (LAPACKE_zhegvd(LAPACK_COL_MAJOR, 1, vectors ? 'V' : 'N', 'L', n, a, n, b, n, energies.data()) != 0)
        return false;
    if (vectors) vectors->swap(hk);
    return true;
}

bool real_bands_at(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double sign,
                   Eigen::VectorXd& energies) {
    using MatrixXr = Eigen::MatrixXd;
    const auto form = [sign](const Eigen::Ref<const MatrixXc>& x00, const Eigen::Ref<const MatrixXc>& x01) {
        const MatrixXr couple = sign * x01.real();
        MatrixXr xk = x00.real() + couple + couple.transpose();
        // The explicit matrix type makes the lambda return values, not an expression that refers
        // to the local xk.
        return MatrixXr(0.5 * (xk + xk.transpose()));
    };
    MatrixXr hk = form(h00, h01), sk = form(s00, s01);
    if (!hk.allFinite() || !sk.allFinite()) return false;
    const lapack_int n = static_cast<lapack_int>(hk.rows());
    energies.resize(n);
    if (n == 0) return true;
    // Zero tolerance: an S(k) off the identity by a single rounding still goes to the generalized
    // solver.
    if (sk.isIdentity(0.0))
        return LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'N', 'L', n, hk.data(), n, energies.data()) == 0;
    return LAPACKE_dsygvd(LAPACK_COL_MAJOR, 1, 'N', 'L', n, hk.data(), n, sk.data(), n, energies.data()) == 0;
}

DD bloch_form(const MatrixXc& x00, const MatrixXc& x01, cdouble p, const VectorXc& u) {
    const CDD a = dd::bilinear_form(x00, u, u), b = dd::bilinear_form(x01, u, u);
    const DD pr{p.real(), 0.0}, pi_{p.imag(), 0.0};
    // Re(p b), added twice below because the conjugate term has the same real part: p = i, b = 2 +
    // 3i and a = 1 give 1 - 3 - 3 = -5.
    const DD re_pb = pr * b.re + -(pi_ * b.im);
    return a.re + re_pb + re_pb;
}

DD bloch_bilinear(const MatrixXc& x00, const MatrixXc& x01, cdouble p, const VectorXc& a, const VectorXc& b,
                  bool real) {
    // a^H x00 b + p a^H x01 b + conj(p) a^H x01^H b, with a^H x01^H b = conj(b^H x01 a)
    const CDD f00 = dd::bilinear_form(x00, a, b), fab = dd::bilinear_form(x01, a, b),
              fba = dd::bilinear_form(x01, b, a);
    const DD pr{p.real(), 0.0}, pi_{p.imag(), 0.0};
    // p fab + conj(p) conj(fba)
    const DD re = pr * fab.re + -(pi_ * fab.im) + pr * fba.re + -(pi_ * fba.im);
    // For p = i, fab = 1 + 2i and fba = 3 + i, the terms are -2 + i and -1 - 3i, so re = -3 and im
    // = -2.
    const DD im = pr * fab.im + pi_ * fab.re + -(pr * fba.im) + -(pi_ * fba.re);
    return real ? f00.re + re : f00.im + im;
}

}  // namespace kovra::leads
