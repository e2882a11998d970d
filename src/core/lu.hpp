#pragma once
/** LU factorisation with row pivots (LAPACK's getrf) and what its factors give: solves,
 *  the inverse, a condition estimate. Every LAPACK LU of the package goes through here;
 *  BlockFactor (block_factor.hpp) builds the layered sweeps' factorisations on it.
 *
 * A matrix is singular when a pivot is exactly zero, the test LAPACK itself applies.
 */
#include "core/types.hpp"

#include <vector>

namespace kovra {

/// Which of a, a^T and a^H a solve inverts.
enum class LuOp { plain, transpose, adjoint };

/// The LU factors of the square `a` in place, row pivots in `ipiv` (resized to fit).
/// Returns LAPACK's info (0: success; > 0: an exactly zero pivot; < 0: a NaN in `a`).
template <class T>
int lu_factor(MatrixX<T>& a, std::vector<int>& ipiv);

/// The same, and the reciprocal of a's condition number in the 1-norm as gecon estimates
/// it (0 where a pivot is zero).
template <class T>
int lu_factor(MatrixX<T>& a, std::vector<int>& ipiv, double& rcond);

/// b <- op(a)^-1 b from lu_factor's factors of a (getrs). Returns LAPACK's info.
template <class T>
int lu_solve(const MatrixX<T>& lu, const std::vector<int>& ipiv, MatrixX<T>& b, LuOp op = LuOp::plain);

/// lu <- a^-1 from lu_factor's factors of a (getri), in the workspace `work` (grown to fit:
/// a caller that inverts block after block keeps it). Returns LAPACK's info.
template <class T>
int lu_invert(MatrixX<T>& lu, const std::vector<int>& ipiv, std::vector<T>& work);

#define KOVRA_LU_EXTERN(T)                                                                                          \
    extern template int lu_factor<T>(MatrixX<T>&, std::vector<int>&);                                              \
    extern template int lu_factor<T>(MatrixX<T>&, std::vector<int>&, double&);                                     \
    extern template int lu_solve<T>(const MatrixX<T>&, const std::vector<int>&, MatrixX<T>&, LuOp);                \
    extern template int lu_invert<T>(MatrixX<T>&, const std::vector<int>&, std::vector<T>&);
KOVRA_LU_EXTERN(double)
KOVRA_LU_EXTERN(cdouble)
#undef KOVRA_LU_EXTERN

}  // namespace kovra
