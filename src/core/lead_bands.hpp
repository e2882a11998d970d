#pragma once
/** The bands of a lead at one Bloch factor p = exp(2 pi i k) on the unit circle:
 *  H(k) = H00 + p H01 + (p H01)^H and S(k) alike, their generalized eigenproblem, and
 *  forms of them in double-double (a band's energy and the bands within rounding of an
 *  energy keep their digits where H(k) - E S(k) cancels). */
#include "core/double_double.hpp"
#include "core/types.hpp"

namespace kovra::leads {

/// x00 + p x01 + (p x01)^H.
MatrixXc bloch_matrix(const Eigen::Ref<const MatrixXc>& x00, const Eigen::Ref<const MatrixXc>& x01, cdouble p);

/// The bands at the Bloch factor p (|p| = 1): ascending energies, vectors as columns
/// (orthonormal in S(k)) where `vectors` is given; false where the eigensolver fails.
bool bands_at(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
              const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, cdouble p,
              Eigen::VectorXd& energies, MatrixXc* vectors);

/// As bands_at, by LAPACK (zhegvd: S(k)'s Cholesky factor, divide and conquer): some ten
/// times faster for a few hundred orbitals, for the searches that take many k (a band's
/// critical point); a group of degenerate bands may come in another basis.
bool lapack_bands_at(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                     const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, cdouble p,
                     Eigen::VectorXd& energies, MatrixXc* vectors);

/// The energies of the bands at k = 0 (`sign` 1) or 1/2 (`sign` -1) of a lead whose blocks
/// are real (their imaginary parts are not read): H(k) and S(k) are real there, and LAPACK's
/// real solvers (dsyevd where S(k) is the identity, else dsygvd) give them for a fraction
/// of the complex problem's cost. Ascending; false where the eigensolver fails.
bool real_bands_at(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double sign,
                   Eigen::VectorXd& energies);

/// u^H (x00 + p x01 + (p x01)^H) u = u^H x00 u + 2 Re(p u^H x01 u), the real part (x00
/// Hermitian), in double-double.
dd::DD bloch_form(const MatrixXc& x00, const MatrixXc& x01, cdouble p, const VectorXc& u);

/// Re (`real`) or Im of a^H (x00 + p x01 + (p x01)^H) b in double-double.
dd::DD bloch_bilinear(const MatrixXc& x00, const MatrixXc& x01, cdouble p, const VectorXc& a, const VectorXc& b,
                      bool real);

}  // namespace kovra::leads
