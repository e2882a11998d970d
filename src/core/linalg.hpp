#pragma once
/** Dense inverses and solves with an explicit singularity report: BlockFactor's.
 *
 * Small matrices go through Eigen's own LU (no library call overhead); large ones
 * through LAPACK's getrf/getri or getrs (lu.hpp), where the blocked, threaded kernels
 * pay off. A matrix is singular when a pivot of its LU factorisation is exactly zero,
 * the test LAPACK itself applies.
 */
#include "core/types.hpp"

namespace kovra {

/// Size from which LAPACK is used instead of Eigen's LU.
inline constexpr Eigen::Index lapack_crossover = 16;

/// Replace `a` (square) by its inverse; returns false, leaving `a` unspecified, when singular.
template <class T>
bool invert_in_place(MatrixX<T>& a);

/// Solve a x = b for x, overwriting b; `a` is used up (left empty).
/// Returns false when `a` is singular.
template <class T>
bool solve_in_place(MatrixX<T>& a, MatrixX<T>& b);

extern template bool invert_in_place<double>(MatrixX<double>&);
extern template bool invert_in_place<cdouble>(MatrixX<cdouble>&);
extern template bool solve_in_place<double>(MatrixX<double>&, MatrixX<double>&);
extern template bool solve_in_place<cdouble>(MatrixX<cdouble>&, MatrixX<cdouble>&);

}  // namespace kovra
