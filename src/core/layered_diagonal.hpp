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

/// out += diag(a b) for a (m x n) and b (n x m); an empty b adds nothing, and so does an
/// empty a (a block of X not formed) where b is zero. Throws std::invalid_argument naming
/// `what` where the blocks do not fit.
template <class T>
void add_diagonal(const MatrixX<T>& a, const MatrixX<T>& b, VectorX<T>& out, const char* what);

/// diag(x s), x and s of the same layout. A coupling block of s that is empty (0 x 0)
/// counts as zero, and so does one of x where s's block is zero. Throws
/// std::invalid_argument when the layouts differ.
template <class T>
LayeredDiagonal<T> diagonal_of_product(const LayeredMatrix<T>& x, const LayeredMatrix<T>& s);

/// Per chain and position, whether the coupling blocks upc[i][p] or dwnc[i][p] of `s` hold
/// a nonzero entry: where diag(x s) needs x's coupling blocks.
template <class T>
std::vector<std::vector<char>> coupled_layers(const LayeredMatrix<T>& s);

extern template void add_diagonal<double>(const MatrixX<double>&, const MatrixX<double>&, VectorX<double>&,
                                          const char*);
extern template void add_diagonal<cdouble>(const MatrixX<cdouble>&, const MatrixX<cdouble>&, VectorX<cdouble>&,
                                           const char*);
extern template std::vector<std::vector<char>> coupled_layers<double>(const LayeredMatrix<double>&);
extern template std::vector<std::vector<char>> coupled_layers<cdouble>(const LayeredMatrix<cdouble>&);
extern template LayeredDiagonal<double> diagonal_of_product<double>(const LayeredMatrix<double>&,
                                                                    const LayeredMatrix<double>&);
extern template LayeredDiagonal<cdouble> diagonal_of_product<cdouble>(const LayeredMatrix<cdouble>&,
                                                                      const LayeredMatrix<cdouble>&);

}  // namespace kovra
