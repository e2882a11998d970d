#pragma once
/** Density matrices from occupied eigenvectors, and the charge they hold. */
#include "core/hermitian_eigen.hpp"
#include "core/types.hpp"

namespace kovra {

/// out := V · diag(f) · Vᴴ, written as a C-ordered (row-major) N×N array, with the
/// occupations f ≥ 0. Computed as a rank-N Hermitian update (half a matrix product);
/// the result is exactly Hermitian.
void occupied_density(StridedConstRef<cdouble> v, const Eigen::VectorXd& f, cdouble* out);
/// The same for real eigenvectors (a quarter of the complex cost).
void occupied_density(StridedConstRef<double> v, const Eigen::VectorXd& f, cdouble* out);

/// Re Tr(D · S), without forming the product.
template <class TD, class TS>
double real_trace_of_product(StridedConstRef<TD> d, StridedConstRef<TS> s);

extern template double real_trace_of_product<double, double>(StridedConstRef<double>, StridedConstRef<double>);
extern template double real_trace_of_product<double, cdouble>(StridedConstRef<double>, StridedConstRef<cdouble>);
extern template double real_trace_of_product<cdouble, double>(StridedConstRef<cdouble>, StridedConstRef<double>);
extern template double real_trace_of_product<cdouble, cdouble>(StridedConstRef<cdouble>,
                                                               StridedConstRef<cdouble>);

}  // namespace kovra
