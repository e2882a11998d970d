#pragma once
/** Dense LAPACK drivers used by the scattering-state and channel analyses. */
#include "core/types.hpp"

namespace kovra {

/// Minimum-norm least-squares solution of a x = b for every column of b at once, as
/// LAPACK's divide-and-conquer SVD driver (zgelsd) gives it: singular values of a not
/// larger than rcond x the largest count as zero. `a` (m x n) is overwritten; `b`
/// (m x nrhs) is replaced by the n x nrhs solution. `rank` receives the effective rank.
/// Returns LAPACK's info (0: success; > 0: the SVD did not converge).
///
/// A tall matrix whose triangular QR factor is well conditioned (estimated reciprocal
/// condition number above 1e-10, far from any cut of rcond >= machine epsilon) has no
/// singular value to cut and a unique least-squares solution: it is taken from the QR
/// factorisation, several times cheaper than the SVD. Every other matrix goes to zgelsd.
int least_squares(MatrixXc& a, MatrixXc& b, double rcond, int& rank);

/// All eigenvalues (ascending) and orthonormal eigenvectors of the Hermitian matrix
/// whose lower triangle `a` holds (zheevd, divide and conquer); `a` is replaced by the
/// eigenvectors. Returns LAPACK's info (0: success).
int hermitian_eigen(MatrixXc& a, Eigen::VectorXd& w);

/// The singular values of `a` (descending; zgesdd without vectors); `a` is overwritten.
/// Returns LAPACK's info (0: success).
int singular_values(MatrixXc& a, Eigen::VectorXd& s);

}  // namespace kovra
