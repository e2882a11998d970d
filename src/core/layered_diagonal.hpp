#pragma once
/** The diagonal of a product X·S of two layered matrices of one layout.
 *
 * X holds the blocks of a Green's function on the layered pattern (retarded_inverse,
 * keldysh_blocks) and S the overlap of the same layout, zero outside the pattern: entry
 * r of diag(X S) runs over the columns of S's row blocks that couple to r's layer, i.e.
 * the layer itself and its two neighbours. Densities of states and charges per orbital
 * need nothing else: O(block^2) per block, no product matrix.
 */
#include "core/block_tridiagonal.hpp"

namespace kovra {

template <class T>
using VectorX = Eigen::Matrix<T, Eigen::Dynamic, 1>;

/// diag(X S) per block of the layout: `mol` on the central block, `chain[i][p]` on
/// layer p+1 of lead i.
template <class T>
struct LayeredDiagonal {
    VectorX<T> mol;
    std::vector<std::vector<VectorX<T>>> chain;
};

/// diag(x s), x and s of the same layout. A coupling block of s that is empty (0 x 0)
/// counts as zero, and so does one of x where s's block is zero. Throws
/// std::invalid_argument when the layouts differ.
template <class T>
LayeredDiagonal<T> diagonal_of_product(const LayeredMatrix<T>& x, const LayeredMatrix<T>& s);

/// Per chain and position, whether the coupling blocks upc[i][p] or dwnc[i][p] of `s` hold
/// a nonzero entry: where diag(x s) needs x's coupling blocks.
template <class T>
std::vector<std::vector<char>> coupled_layers(const LayeredMatrix<T>& s);

extern template std::vector<std::vector<char>> coupled_layers<double>(const LayeredMatrix<double>&);
extern template std::vector<std::vector<char>> coupled_layers<cdouble>(const LayeredMatrix<cdouble>&);
extern template LayeredDiagonal<double> diagonal_of_product<double>(const LayeredMatrix<double>&,
                                                                    const LayeredMatrix<double>&);
extern template LayeredDiagonal<cdouble> diagonal_of_product<cdouble>(const LayeredMatrix<cdouble>&,
                                                                      const LayeredMatrix<cdouble>&);

}  // namespace kovra
