#pragma once
/** Dense matrix products routed by size.
 *
 * Small products run through Eigen's coefficient-based kernels (no library call, no
 * thread start-up); large ones through the BLAS gemm, whose blocked and threaded
 * kernels win once a product holds enough work. The crossovers come from
 * bench/kernels.py.
 */
#include "core/types.hpp"

namespace kovra {

/// How a factor enters a product: as it stands or as its conjugate transpose.
enum class Op { N, C };

/// Number of multiply-adds (m·n·k) from which the BLAS gemm is called.
inline constexpr double blas_gemm_crossover = 48.0 * 48.0 * 48.0;

/// c <- alpha · op(a) · op(b) + beta · c. With beta == 0, c is resized and its old
/// values are not read. `c` must not share storage with `a` or `b`.
template <class T>
void gemm(T alpha, const MatrixX<T>& a, Op opa, const MatrixX<T>& b, Op opb, T beta, MatrixX<T>& c);

/// c <- a · b (c resized).
template <class T>
inline void multiply(const MatrixX<T>& a, const MatrixX<T>& b, MatrixX<T>& c) {
    gemm<T>(T(1), a, Op::N, b, Op::N, T(0), c);
}

extern template void gemm<double>(double, const MatrixX<double>&, Op, const MatrixX<double>&, Op, double,
                                  MatrixX<double>&);
extern template void gemm<cdouble>(cdouble, const MatrixX<cdouble>&, Op, const MatrixX<cdouble>&, Op, cdouble,
                                   MatrixX<cdouble>&);

}  // namespace kovra
