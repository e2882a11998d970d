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

/** The spectral function's diagonal at a real energy, (1/2 pi) diag(G Gamma G^H) with
 *  Gamma = sum_i V_i V_i^H (`channels[i]`: V_i on lead i's end layer, e_i x N_i): per
 *  orbital (1/2 pi) sum_c |x_c|^2 over the columns of X = G V, in an orthogonal basis the
 *  DOS (G - G^H = -i G Gamma G^H where zS - H is Hermitian). Each chain folded in from its
 *  end once, V carried inward along its own chain, the centre solved, X carried out along
 *  every chain: one inversion per layer and products against the N = sum_i N_i open
 *  channels, not the layers' own size. The thread's pivot watch sees every fold's pivots
 *  (a state of the device in a chain makes the fold that holds it singular). */
LayeredDiagonal<double> spectral_diagonal(const LayeredView<cdouble>& a, const std::vector<MatrixXc>& channels,
                                          FoldRatios* ratios = nullptr);  // (block_tridiagonal.cpp)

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
