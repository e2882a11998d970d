/*
 * Builds density matrices from eigenvectors and occupations, and takes the real trace of a matrix
 * product. Both density overloads scale the columns by the square roots of the occupations, let
 * BLAS fill one triangle and mirror it. The trace works entry by entry and shares no state with
 * them.
 */
#include "core/density_matrix.hpp"

#include <cblas.h>

#include <cmath>

namespace kovra {

// f needs one entry per column of v, and a negative one becomes NaN in the square root. out must
// have room for n * n entries; its old contents don't matter, as beta is 0.
void occupied_density(StridedConstRef<cdouble> v, const Eigen::VectorXd& f, cdouble* out) {
    const Eigen::Index n = v.rows();
    if (n == 0) return;
    // The C-ordered output read column-major is Dᵀ = conj(D) = conj(W) conj(W)ᴴ with
    // W = V·diag(√f): one herk into the output's lower triangle, then the mirror.
    MatrixXc w = v.conjugate() * f.cwiseSqrt().asDiagonal();
    const int ni = static_cast<int>(n), ki = static_cast<int>(v.cols());
    // For v = (1, i)/√2 and f = 2, conj(W) = (1, -i), so out[1] = -i, which is D(0, 1) read by
    // rows.
    cblas_zherk(CblasColMajor, CblasLower, CblasNoTrans, ni, ki, 1.0, w.data(), ni, 0.0, out, ni);
    Eigen::Map<MatrixXc> d(out, n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        d(j, j) = cdouble(d(j, j).real(), 0.0);
        for (Eigen::Index i = j + 1; i < n; ++i) d(j, i) = std::conj(d(i, j));
    }
}

void occupied_density(StridedConstRef<double> v, const Eigen::VectorXd& f, cdouble* out) {
    const Eigen::Index n = v.rows();
    if (n == 0) return;
    MatrixXr w = v * f.cwiseSqrt().asDiagonal();
    MatrixXr d(n, n);
    const int ni = static_cast<int>(n), ki = static_cast<int>(v.cols());
    // A real D is symmetric, so neither conjugation nor storage order matters here. Only the lower
    // triangle of d is set, hence i >= j below.
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, ni, ki, 1.0, w.data(), ni, 0.0, d.data(), ni);
    Eigen::Map<MatrixXc> o(out, n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j; i < n; ++i) o(i, j) = o(j, i) = cdouble(d(i, j), 0.0);
}

namespace {
inline double real_product(double a, double b) { return a * b; }
// With one real factor, the other's imaginary part can't reach the real part of the product.
inline double real_product(cdouble a, double b) { return a.real() * b; }
inline double real_product(double a, cdouble b) { return a * b.real(); }
inline double real_product(cdouble a, cdouble b) { return a.real() * b.real() - a.imag() * b.imag(); }
}  // namespace

template <class TD, class TS>
double real_trace_of_product(StridedConstRef<TD> d, StridedConstRef<TS> s) {
    // Σ_ij D_ij S_ji
    double total = 0.0;
    for (Eigen::Index i = 0; i < d.rows(); ++i)
        for (Eigen::Index j = 0; j < d.cols(); ++j) total += real_product(d(i, j), s(j, i));
    return total;
}

// The template body is visible only here, so a new scalar pair needs an instantiation here and its
// extern declaration in the header.
template double real_trace_of_product<double, double>(StridedConstRef<double>, StridedConstRef<double>);
template double real_trace_of_product<double, cdouble>(StridedConstRef<double>, StridedConstRef<cdouble>);
template double real_trace_of_product<cdouble, double>(StridedConstRef<cdouble>, StridedConstRef<double>);
template double real_trace_of_product<cdouble, cdouble>(StridedConstRef<cdouble>, StridedConstRef<cdouble>);

}  // namespace kovra
