#pragma once
/** Tests on the entries of dense matrices that the lead routes share. */
#include "core/types.hpp"

#include <cmath>
#include <limits>

namespace kovra {

/// Largest modulus of the entries; NaN as soon as one entry is NaN (std::max would
/// skip it, and an overflowed decimation would pass for converged).
template <class Derived>
double max_abs(const Eigen::MatrixBase<Derived>& m) {
    // Squared moduli first: no hypot per entry (the couplings' largest modulus is taken
    // at every decimation step).
    double r2 = 0.0;
    for (Eigen::Index j = 0; j < m.cols(); ++j)
        for (Eigen::Index i = 0; i < m.rows(); ++i) {
            const auto v = m(i, j);  // std::norm is abs()^2 in libstdc++: hypot again
            const double a2 = v.real() * v.real() + v.imag() * v.imag();
            if (!(a2 <= r2)) {
                if (std::isnan(a2)) return a2;
                r2 = a2;
            }
        }
    // Squares are exact enough between 1e-280 and the largest double; outside (a square
    // that overflowed, entries so small that their squares lose digits or vanish, an
    // all-zero block) the moduli themselves.
    if (r2 >= 1e-280 && r2 <= std::numeric_limits<double>::max()) return std::sqrt(r2);
    double r = 0.0;
    for (Eigen::Index j = 0; j < m.cols(); ++j)
        for (Eigen::Index i = 0; i < m.rows(); ++i) r = std::max(r, std::abs(m(i, j)));
    return r;
}

/// Whether every entry of m has a zero imaginary part.
inline bool is_real(const Eigen::Ref<const MatrixXc>& m) {
    for (Eigen::Index j = 0; j < m.cols(); ++j)
        for (Eigen::Index i = 0; i < m.rows(); ++i)
            if (m(i, j).imag() != 0.0) return false;
    return true;
}

}  // namespace kovra
