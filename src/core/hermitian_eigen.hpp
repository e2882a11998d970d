#pragma once
/** Generalised Hermitian-definite eigenproblems H v = λ S v.
 *
 * The metric S is factored once (Cholesky, S = L Lᴴ) and then serves any number of
 * Hamiltonians, e.g. both spin channels of one k-point. Only the Hermitian parts
 * (A + Aᴴ)/2 of the given matrices take part. Complex problems are reduced to the
 * standard form L⁻¹ H L⁻ᴴ and solved by LAPACK's MRRR driver (heevr), real ones by
 * the divide-and-conquer driver (syevd): the faster of the LAPACK routes for each
 * scalar type at the sizes we meet (bench/density.py).
 */
#include "core/types.hpp"

#include <Eigen/Core>

namespace kovra {

/// A read-only matrix with arbitrary (non-negative) strides, e.g. a numpy slice.
template <class T>
using StridedConstRef =
    Eigen::Ref<const MatrixX<T>, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

enum class EigenStatus {
    ok,
    not_finite,              ///< an entry of the matrix is NaN or infinite
    not_positive_definite,   ///< the metric has no Cholesky factor
    no_convergence,          ///< LAPACK's eigensolver did not converge
    no_metric,               ///< solve() before a successful set_metric()
};

/// Text for an EigenStatus other than ok.
const char* describe(EigenStatus status);

template <class T>
class GeneralizedHermitianSolver {
public:
    /// Factor the Hermitian part of `s`.
    EigenStatus set_metric(StridedConstRef<T> s);

    /// All eigenpairs of the Hermitian part of `h` in the current metric: `w` ascending,
    /// column j of `v` the eigenvector of w[j], normalised so that vᴴ S v = I.
    EigenStatus solve(StridedConstRef<T> h, Eigen::VectorXd& w, MatrixX<T>& v);

    Eigen::Index size() const { return l_.rows(); }

private:
    MatrixX<T> l_;     // Cholesky factor of the metric (lower triangle)
    MatrixX<T> a_;     // work: the reduced standard problem
    bool factored_ = false;
};

extern template class GeneralizedHermitianSolver<double>;
extern template class GeneralizedHermitianSolver<cdouble>;

}  // namespace kovra
