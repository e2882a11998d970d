/*
 * Computes dense products and sums, choosing between Eigen's coefficient-wise evaluation and BLAS.
 * gemm() fixes the shapes, settles the empty cases and then picks the route by the number of
 * multiply-adds; real_sided_product() is built on it. The two blas_gemm overloads let the one
 * template serve real and complex scalars.
 */
#include "core/gemm.hpp"

#include <cblas.h>

#include <type_traits>

namespace kovra {
namespace {

CBLAS_TRANSPOSE trans(Op op, bool complex) {
    if (op == Op::N) return CblasNoTrans;
    return complex ? CblasConjTrans : CblasTrans;
}

// The leading dimensions are raised to at least 1 because BLAS rejects 0.
void blas_gemm(double alpha, const MatrixX<double>& a, Op opa, const MatrixX<double>& b, Op opb, double beta,
               MatrixX<double>& c, Eigen::Index k) {
    cblas_dgemm(CblasColMajor, trans(opa, false), trans(opb, false), c.rows(), c.cols(), k, alpha, a.data(),
                std::max<Eigen::Index>(1, a.outerStride()), b.data(), std::max<Eigen::Index>(1, b.outerStride()),
                beta, c.data(), std::max<Eigen::Index>(1, c.outerStride()));
}

void blas_gemm(cdouble alpha, const MatrixX<cdouble>& a, Op opa, const MatrixX<cdouble>& b, Op opb, cdouble beta,
               MatrixX<cdouble>& c, Eigen::Index k) {
    cblas_zgemm(CblasColMajor, trans(opa, true), trans(opb, true), c.rows(), c.cols(), k, &alpha, a.data(),
                std::max<Eigen::Index>(1, a.outerStride()), b.data(), std::max<Eigen::Index>(1, b.outerStride()),
                &beta, c.data(), std::max<Eigen::Index>(1, c.outerStride()));
}

// With beta = 0 the result is assigned, so NaN or unset values in a freshly resized c cannot leak
// in. noalias() writes straight into c, which is why c must not share storage with a factor.
template <class T, class A, class B>
void eigen_gemm(T alpha, const A& a, const B& b, T beta, MatrixX<T>& c) {
    if (beta == T(0)) {
        c.noalias() = alpha * a.lazyProduct(b);
    } else {
        if (beta != T(1)) c *= beta;
        c.noalias() += alpha * a.lazyProduct(b);
    }
}

}  // namespace

template <class T>
void gemm(T alpha, const MatrixX<T>& a, Op opa, const MatrixX<T>& b, Op opb, T beta, MatrixX<T>& c) {
    const Eigen::Index m = opa == Op::N ? a.rows() : a.cols();
    const Eigen::Index k = opa == Op::N ? a.cols() : a.rows();
    const Eigen::Index kb = opb == Op::N ? b.rows() : b.cols();
    const Eigen::Index n = opb == Op::N ? b.cols() : b.rows();
    eigen_assert(k == kb);
    (void)kb;
    if (beta == T(0)) {
        c.resize(m, n);
    } else {
        eigen_assert(c.rows() == m && c.cols() == n);
    }
    if (m == 0 || n == 0) return;
    // An empty inner dimension makes the product zero, so only beta · c remains.
    if (k == 0) {
        if (beta == T(0))
            c.setZero();
        else
            c *= beta;
        return;
    }
    // Taken in double so that the product of three sizes cannot overflow an integer. 12 × 12 × 12
    // = 1728 reaches the crossover and goes to BLAS; 11 × 12 × 12 = 1584 stays with Eigen.
    const double work = double(m) * double(n) * double(k);
    if (work >= blas_gemm_crossover) {
        blas_gemm(alpha, a, opa, b, opb, beta, c, k);
        return;
    }
    if (opa == Op::N && opb == Op::N)
        eigen_gemm(alpha, a, b, beta, c);
    else if (opa == Op::N)
        eigen_gemm(alpha, a, b.adjoint(), beta, c);
    else if (opb == Op::N)
        eigen_gemm(alpha, a.adjoint(), b, beta, c);
    else
        eigen_gemm(alpha, a.adjoint(), b.adjoint(), beta, c);
}

// Runs over both matrices as plain vectors with stride 1, which holds because MatrixX stores its
// columns without gaps.
template <class T>
void axpy(T alpha, const MatrixX<T>& x, MatrixX<T>& y) {
    eigen_assert(x.rows() == y.rows() && x.cols() == y.cols());
    const Eigen::Index n = x.size();
    if (n == 0) return;
    if constexpr (std::is_same_v<T, double>)
        cblas_daxpy(n, alpha, x.data(), 1, y.data(), 1);
    else
        cblas_zaxpy(n, &alpha, x.data(), 1, y.data(), 1);
}

// For real q, Op::C is the plain transpose. k is copied into its two parts before out is resized.
// The resize has to come first, since assigning to out.real() or out.imag() cannot change the
// shape.
void real_sided_product(const MatrixXr& l, const MatrixXc& k, const MatrixXr& q, MatrixXc& out) {
    const MatrixXr kr = k.real(), ki = k.imag();
    MatrixXr lk, part;
    out.resize(l.rows(), q.rows());
    multiply<double>(l, kr, lk);
    gemm<double>(1.0, lk, Op::N, q, Op::C, 0.0, part);
    out.real() = part;
    multiply<double>(l, ki, lk);
    gemm<double>(1.0, lk, Op::N, q, Op::C, 0.0, part);
    out.imag() = part;
}

// The templates are defined in this unit, so other units can link only these scalar types. A
// further one needs its own blas_gemm overload and its own branch in axpy, whose else case calls
// the complex routine.
template void axpy<double>(double, const MatrixX<double>&, MatrixX<double>&);
template void axpy<cdouble>(cdouble, const MatrixX<cdouble>&, MatrixX<cdouble>&);
template void gemm<double>(double, const MatrixX<double>&, Op, const MatrixX<double>&, Op, double, MatrixX<double>&);
template void gemm<cdouble>(cdouble, const MatrixX<cdouble>&, Op, const MatrixX<cdouble>&, Op, cdouble,
                            MatrixX<cdouble>&);

}  // namespace kovra
