#pragma once
/** Complex products and inversions of small matrices without a library call.
 *
 * At a few dozen rows a BLAS call spends most of its time outside the arithmetic
 * (argument checks, packing, edge kernels): the photon loop runs thousands of such
 * products per step. These kernels work on column-major complex matrices in place, with
 * AVX2 and FMA instructions chosen at run time (the modules are built for the generic
 * architecture); `available()` tells whether the processor has them, and the callers
 * keep their BLAS/LAPACK route for the other processors and for larger matrices.
 *
 * Every call of the same arguments performs the same operations in the same order, so
 * the results do not depend on what else is computed around them.
 */
#include "core/types.hpp"

namespace kovra::small_dense {

/// Largest order that the callers hand to these kernels (beyond it BLAS is as fast).
inline constexpr Eigen::Index max_order = 48;

/// Whether the processor runs the kernels (AVX2 and FMA).
bool available();

/// c <- alpha a b (+ c when `accumulate`), a m x k, b k x n, c m x n, column-major with
/// leading dimensions lda, ldb, ldc; c must not overlap a or b. Only when available().
void gemm(Eigen::Index m, Eigen::Index n, Eigen::Index k, cdouble alpha, const cdouble* a, Eigen::Index lda,
          const cdouble* b, Eigen::Index ldb, bool accumulate, cdouble* c, Eigen::Index ldc);

/// In-place inverse of the n x n column-major matrix a (leading dimension lda) by
/// Gauss-Jordan elimination with partial pivoting (the largest |re| + |im| of the
/// column, as LAPACK chooses); `pivots` (n entries) and `column` (2 n) are workspace. False, with a
/// unusable, when a pivot is exactly zero. Only when available().
bool invert(Eigen::Index n, cdouble* a, Eigen::Index lda, Eigen::Index* pivots, cdouble* column);

/// sum_i |a_i - b_i| over n complex numbers (b null: sum_i |a_i|), |z| as
/// sqrt(re^2 + im^2), summed in lanes of two and four numbers. Only when available().
double moduli_sum(Eigen::Index n, const cdouble* a, const cdouble* b);

}  // namespace kovra::small_dense
