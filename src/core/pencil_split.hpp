#pragma once
/** The modes of a lead's pencil on (psi_j-1, psi_j), A = [[0, 1], [-M10, -M00]],
 *  B = [[1, 0], [0, M01]] (M = zS - H, M10 = zS01^H - H01^H), with the factors that the
 *  coupling's structure fixes split off before the QZ iteration.
 *
 *  Each orbital i that M01 has no row for gives a factor 0 whatever z is (A [e_i; 0] = 0:
 *  M10's column i vanishes with M01's row i), and each orbital j that M01 has no column for
 *  an infinite one (B [0; e_j] = 0); half of a zigzag ribbon's orbitals each. Both sets of
 *  right vectors are unit vectors: with Q_top an orthonormal basis of the images A [0; e_j]
 *  and B [e_i; 0] (one Householder QR) and Q_core its complement, the other factors are
 *  those of the core Q_core^H (A, B) P, P the remaining coordinates (x on the coupled rows,
 *  psi on the coupled columns), and each mode's vector on those coordinates is its core
 *  eigenvector as it stands: no row of the core's vectors is mixed with another (a basis
 *  of the core's right space mixed by a unitary would carry twice the rounding into the
 *  self-energy), only its rows are. A zigzag ribbon's 2n x 2n pencil has a core of n: some
 *  eighth of the QZ iteration's work.
 *
 *  Those coordinates are all the self-energy takes of its modes: with the factors 0's
 *  vectors [e_i; 0] among them, Sigma = -M01 Y X^-1 is -M01_RC Y_C X_R^-1 on the coupled rows
 *  R (and columns C) of a basis of the other modes, zero elsewhere.
 */
#include "core/types.hpp"

#include <vector>

namespace kovra::leads {

/// The core's factors (alpha / beta) and right eigenvectors (columns, unit norm; rows: x on
/// `coupled_rows`, then psi on `coupled_cols`, both ascending, the orbitals that M01 has
/// rows and columns for) of the pencil (a, b) built as above. Returns LAPACK's info of the
/// core's eigensolve, or -1 where the pencil is not so built, no orbital is left out, or the
/// images of the split vectors are not independent: the caller then solves the whole pencil.
int split_pencil_modes(const MatrixXc& a, const MatrixXc& b, const std::vector<Eigen::Index>& coupled_rows,
                       const std::vector<Eigen::Index>& coupled_cols, VectorXc& alpha, VectorXc& beta,
                       MatrixXc& vectors);

}  // namespace kovra::leads
