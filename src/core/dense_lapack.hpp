#pragma once
/** Dense LAPACK drivers used by the scattering-state and channel analyses. */
#include "core/types.hpp"

#include <vector>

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

/// W (n x r) with W W^H = a but for what lies below `tol`, of a Hermitian positive
/// semidefinite `a` (its lower triangle read): the Cholesky factorisation with complete
/// pivoting (zpstrf), stopped where the largest pivot left is at most `tol` (r the rank
/// found there; what is left has no diagonal entry above it). Some n^2 r work, where an
/// eigendecomposition takes some 10 n^3. `a` is overwritten. Returns LAPACK's info (0 or
/// 1: success, 1 where r < n).
int semidefinite_factor(MatrixXc& a, double tol, MatrixXc& w);

/// The singular values of `a` (descending; zgesdd without vectors); `a` is overwritten.
/// Returns LAPACK's info (0: success).
int singular_values(MatrixXc& a, Eigen::VectorXd& s);

/// The singular value decomposition a = U diag(s) V^H (s descending): zgesdd or dgesdd,
/// their QR-iteration driver (?gesvd) where divide and conquer does not converge. Thin U
/// (m x k) and V (n x k), k = min(m, n); with `full` square U (m x m) and V (n x n). `a`
/// is overwritten. Returns LAPACK's info (0: success).
///
/// (Eigen 3.4.0's own divide-and-conquer SVD is used nowhere: on some matrices with
/// several zero singular values its vectors are wrong, a rank-1 term of a lead's
/// self-energy of 16 orbitals given back as U diag(s) V^H 47 off for a largest singular
/// value of 40.)
int singular_value_decomposition(MatrixXc& a, MatrixXc& u, Eigen::VectorXd& s, MatrixXc& v, bool full = false);
int singular_value_decomposition(MatrixXr& a, MatrixXr& u, Eigen::VectorXd& s, MatrixXr& v, bool full = false);

/// The eigenvalues of `a` (zgeev, or dgeev for a real matrix, no vectors); `a` is
/// overwritten. Returns LAPACK's info (0: success).
int eigenvalues(MatrixXc& a, VectorXc& w);
int eigenvalues(MatrixXr& a, VectorXc& w);

/// The generalized eigenvalues alpha / beta of the pencil (a, b) (zggev), and where
/// `vectors` is given its right eigenvectors (columns, as zggev scales them); `a` and `b`
/// are overwritten. Returns LAPACK's info (0: success).
int generalized_eigenvalues(MatrixXc& a, MatrixXc& b, VectorXc& alpha, VectorXc& beta, MatrixXc* vectors = nullptr);

/// The generalized Schur form of (a, b) (zgges): a = Q S Z^H, b = Q T Z^H with S, T upper
/// triangular; `a` and `b` are replaced by S and T, `z` gets Z (the right Schur vectors),
/// alpha and beta the eigenvalues in their order. Returns LAPACK's info.
int generalized_schur(MatrixXc& a, MatrixXc& b, MatrixXc& z, VectorXc& alpha, VectorXc& beta);

/// Reorder that form (ztgsen) so that the eigenvalues `select` flags come first; s, t, z
/// and alpha, beta updated in place (the left vectors are not kept). Returns LAPACK's info.
int reorder_generalized_schur(const std::vector<int>& select, MatrixXc& s, MatrixXc& t, MatrixXc& z,
                              VectorXc& alpha, VectorXc& beta);

/// The Schur form t = z^H a z of `a` (given in t; dgees/zgees, real quasi-triangular for
/// a real matrix), the eigenvalues w in its order. Returns LAPACK's info.
int schur(MatrixXr& t, MatrixXr& z, VectorXc& w);
int schur(MatrixXc& t, MatrixXc& z, VectorXc& w);

/// Reorder that form (dtrsen/ztrsen) so that the eigenvalues `select` flags come first
/// (`m` of them); t, z and w updated in place. Returns LAPACK's info.
int reorder_schur(const std::vector<int>& select, MatrixXr& t, MatrixXr& z, VectorXc& w, int& m);
int reorder_schur(const std::vector<int>& select, MatrixXc& t, MatrixXc& z, VectorXc& w, int& m);

/// Eigenvectors (complex columns of x) of the eigenvalues at `positions` of the matrix
/// whose Schur form is (t, z) (dtrevc/ztrevc): those of the triangular t, carried back by
/// z (a real form in real arithmetic). Returns LAPACK's info.
int schur_eigenvectors(const MatrixXr& t, const MatrixXr& z, const VectorXc& w,
                       const std::vector<Eigen::Index>& positions, MatrixXc& x);
int schur_eigenvectors(const MatrixXc& t, const MatrixXc& z, const VectorXc& w,
                       const std::vector<Eigen::Index>& positions, MatrixXc& x);

/// The same eigenvectors of the real quasi-triangular t itself (dtrevc, not carried back):
/// column a is the eigenvector of the eigenvalue w(positions[a]), nonzero at and above its
/// position only (at and above the second position of a 2 x 2 block). Returns LAPACK's info.
int triangular_eigenvectors(const MatrixXr& t, const VectorXc& w, const std::vector<Eigen::Index>& positions,
                            MatrixXc& y);

/// X with a X - X b = c for upper triangular a (m x m) and b (n x n), in place of c (m x n):
/// recursive halving down to blocks of 32, which LAPACK's ztrsyl solves, the rest matrix
/// products (level 3 where ztrsyl alone is level 2: half its time at m = n = 150, a third at
/// 300).
/// False where an eigenvalue of a meets one of b (ztrsyl's scale below one: c would need
/// rescaling, X is near singular).
bool triangular_sylvester(const MatrixXc& a, const MatrixXc& b, MatrixXc& c);

}  // namespace kovra
