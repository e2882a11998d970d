#pragma once
/** Dense matrix products routed by size.
 *
 * Small products run through Eigen's coefficient-based kernels (no library call, no
 * thread start-up); the others through the BLAS gemm, whose kernels are chosen for the
 * processor at run time (the modules are built for the generic architecture, so
 * Eigen's own blocked product is slower than OpenBLAS from a few dozen elements on).
 * The crossover was chosen by timing the block inversion (bench/inversion.py cases
 * with blocks of 4 to 100): from 12^3 multiply-adds on, BLAS wins.
 */
#include "core/types.hpp"

namespace kovra {

/// How a factor enters a product: as it stands or as its conjugate transpose.
enum class Op { N, C };

/// Number of multiply-adds (m·n·k) from which the BLAS gemm is called.
inline constexpr double blas_gemm_crossover = 12.0 * 12.0 * 12.0;

/// c <- alpha · op(a) · op(b) + beta · c. With beta == 0, c is resized and its old
/// values are not read. `c` must not share storage with `a` or `b`.
template <class T>
void gemm(T alpha, const MatrixX<T>& a, Op opa, const MatrixX<T>& b, Op opb, T beta, MatrixX<T>& c);

/// c <- a · b (c resized).
template <class T>
inline void multiply(const MatrixX<T>& a, const MatrixX<T>& b, MatrixX<T>& c) {
    gemm<T>(T(1), a, Op::N, b, Op::N, T(0), c);
}

/// y <- y + alpha x over matrices of the same shape (BLAS axpy on their storage: with a
/// complex alpha, the compiler's loop for the generic architecture reloads alpha through
/// memory at every element).
template <class T>
void axpy(T alpha, const MatrixX<T>& x, MatrixX<T>& y);

/// out <- l · k · q^T for real l and q and a complex k, by real products of k's two parts
/// (half the work of the complex product); out resized.
void real_sided_product(const MatrixXr& l, const MatrixXc& k, const MatrixXr& q, MatrixXc& out);

extern template void axpy<double>(double, const MatrixX<double>&, MatrixX<double>&);
extern template void axpy<cdouble>(cdouble, const MatrixX<cdouble>&, MatrixX<cdouble>&);

extern template void gemm<double>(double, const MatrixX<double>&, Op, const MatrixX<double>&, Op, double,
                                  MatrixX<double>&);
extern template void gemm<cdouble>(cdouble, const MatrixX<cdouble>&, Op, const MatrixX<cdouble>&, Op, cdouble,
                                   MatrixX<cdouble>&);

}  // namespace kovra
