#pragma once
/** Inversions of small complex matrices without a library call, and sums of moduli.
 *
 * At a few dozen rows LAPACK's getrf and getri spend much of their time outside the
 * arithmetic (argument checks, blocking for large orders): the photon loop inverts one
 * such matrix per energy and step. These kernels work on column-major complex matrices
 * in place, with AVX2 and FMA instructions chosen at run time (the modules are built for
 * the generic architecture); `available()` tells whether the processor has them, and the callers
 * keep their LAPACK route for the other processors and for larger matrices.
 *
 * Every call of the same arguments performs the same operations in the same order, so
 * the results do not depend on what else is computed around them.
 */
#include "core/types.hpp"

namespace kovra::small_dense {

/// Largest order that the callers hand to invert() (beyond it LAPACK is as fast).
inline constexpr Eigen::Index max_order = 48;

/// Whether the processor runs the kernels (AVX2 and FMA).
bool available();

/// In-place inverse of the n x n column-major matrix a (leading dimension lda) by
/// Gauss-Jordan elimination with partial pivoting (the largest |re| + |im| of the
/// column, as LAPACK chooses); `pivots` (n entries) and `column` (2 n) are workspace.
/// False, with a unusable, when a pivot is exactly zero. Only when available().
bool invert(Eigen::Index n, cdouble* a, Eigen::Index lda, Eigen::Index* pivots, cdouble* column);

/// sum_i |a_i - b_i| over n complex numbers (b null: sum_i |a_i|), |z| as
/// sqrt(re^2 + im^2), summed in lanes of two and four numbers. Only when available().
double moduli_sum(Eigen::Index n, const cdouble* a, const cdouble* b);

}  // namespace kovra::small_dense
