/*
 * Each call runs on its own local BlockFactor, so no factors outlive it and a second solve with
 * the same matrix factors again.
 */
#include "core/linalg.hpp"

#include "core/block_factor.hpp"

namespace kovra {

template <class T>
bool invert_in_place(MatrixX<T>& a) {
    BlockFactor<T> factor;
    if (!factor.factor(std::move(a), false)) return false;
    factor.take_inverse(a);
    return true;
}

template <class T>
bool solve_in_place(MatrixX<T>& a, MatrixX<T>& b) {
    eigen_assert(a.rows() == a.cols() && b.rows() == a.rows());
    BlockFactor<T> factor;
    // A failed factorisation returns before b is touched, so the caller keeps its right-hand side.
    if (!factor.factor(std::move(a), false)) return false;
    factor.solve(b);
    return true;
}

template bool invert_in_place<double>(MatrixX<double>&);
template bool invert_in_place<cdouble>(MatrixX<cdouble>&);
template bool solve_in_place<double>(MatrixX<double>&, MatrixX<double>&);
template bool solve_in_place<cdouble>(MatrixX<cdouble>&, MatrixX<cdouble>&);

}  // namespace kovra
