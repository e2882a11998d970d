#pragma once
/** The diagonal of the product of two dense matrices, diag(a b), in O(n m) without the
 *  product: densities of states and charges per orbital (diag(G S), diag(D S)) need no
 *  more. The matrices are read through their element strides, real or complex alike. */
#include "core/types.hpp"

#include <cstddef>

namespace kovra {

/// out[i] = sum_j a(i, j) b(j, i) for a (n x m) and b (m x n): a(i, j) at a[i a_row + j
/// a_col], b(j, i) at b[j b_row + i b_col] (strides in elements, any sign); out holds n
/// entries. TA and TB are double or cdouble, in any of the four pairs.
template <class TA, class TB>
void dense_diagonal_of_product(const TA* a, std::ptrdiff_t a_row, std::ptrdiff_t a_col, const TB* b,
                               std::ptrdiff_t b_row, std::ptrdiff_t b_col, std::ptrdiff_t n, std::ptrdiff_t m,
                               cdouble* out);

extern template void dense_diagonal_of_product<double, double>(const double*, std::ptrdiff_t, std::ptrdiff_t,
                                                               const double*, std::ptrdiff_t, std::ptrdiff_t,
                                                               std::ptrdiff_t, std::ptrdiff_t, cdouble*);
extern template void dense_diagonal_of_product<double, cdouble>(const double*, std::ptrdiff_t, std::ptrdiff_t,
                                                                const cdouble*, std::ptrdiff_t, std::ptrdiff_t,
                                                                std::ptrdiff_t, std::ptrdiff_t, cdouble*);
extern template void dense_diagonal_of_product<cdouble, double>(const cdouble*, std::ptrdiff_t, std::ptrdiff_t,
                                                                const double*, std::ptrdiff_t, std::ptrdiff_t,
                                                                std::ptrdiff_t, std::ptrdiff_t, cdouble*);
extern template void dense_diagonal_of_product<cdouble, cdouble>(const cdouble*, std::ptrdiff_t, std::ptrdiff_t,
                                                                 const cdouble*, std::ptrdiff_t, std::ptrdiff_t,
                                                                 std::ptrdiff_t, std::ptrdiff_t, cdouble*);

}  // namespace kovra
