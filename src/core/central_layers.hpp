#pragma once
/** Layers inside a large, sparse central block.
 *
 * A user who puts a whole scattering region into the central block gives it as one
 * dense block: its Green's function would cost n^3 however sparse the block is. Its
 * orbitals are ordered instead into levels by their couplings (a level structure, as
 * block-tridiagonal partitioners make): every coupling of the block joins a level to
 * itself or to a neighbouring level, lead 0 couples to the first level only and every
 * other lead to the last only. Of the many such structures, one with levels of even
 * size: a level grown from lead 0 alone closes with whatever its front has not met,
 * which past a point contact's neck or a ring's hole is a lump of the device. The block is block-tridiagonal in
 * that order, and the layered matrix with it is again a star: the last level is the
 * central block and the others lengthen lead 0's chain (split_central). The sweeps
 * then cost what the levels cost, and give the blocks of the Green's function on the
 * levels' pattern (each level with itself and its neighbours) exactly as the dense
 * route gives them; entries of the central block outside that pattern are not
 * computed (as between the layers of a device laid out by hand).
 */
#include "core/block_tridiagonal.hpp"

#include <deque>
#include <limits>
#include <memory>
#include <vector>

namespace kovra {

using Levels = std::vector<std::vector<Eigen::Index>>;

/** Levels of a central block of n orbitals from its couplings (adjacency[o]: the orbitals
 *  o couples to, both ways) and the orbitals each lead couples to (contacts[i]); level 0
 *  holds lead 0's, the last level every other lead's. Between the levels grown from lead
 *  0 and those grown back from the other leads, the cheapest of the fronts meeting at
 *  one level and of their weighted means, evened out orbital by orbital; each level in
 *  increasing order. */
Levels central_levels(const std::vector<std::vector<Eigen::Index>>& adjacency,
                      const std::vector<std::vector<Eigen::Index>>& contacts);

/** What one breadth-first walk of a central block gives: its levels (as
 *  `central_levels`) and the distances, in couplings, of every orbital from lead 0's
 *  contacts (d0) and from the other leads' (d1); an orbital that no walk reaches has
 *  `unreached_distance`. */
struct CentralWalk {
    Levels levels;
    std::vector<Eigen::Index> d0, d1;
};
constexpr Eigen::Index unreached_distance = std::numeric_limits<Eigen::Index>::max();
CentralWalk walk_central(const std::vector<std::vector<Eigen::Index>>& adjacency,
                         const std::vector<std::vector<Eigen::Index>>& contacts);

/// Whether the sweep over `levels` beats the dense inverse of the n x n block by a clear
/// margin (the sum of the levels' cubes against n^3; a molecule-sized or densely
/// coupled block keeps the dense route).
bool layering_pays(const Levels& levels, Eigen::Index n);

/// Level of every orbital of the central block.
std::vector<Eigen::Index> level_of(const Levels& levels, Eigen::Index n);

/// A central block held elsewhere (a numpy array), read through its strides.
template <class T>
using StridedMap = Eigen::Map<const MatrixX<T>, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

/// m[rows, cols] (a level's rows run consecutively in memory: read as such).
template <class T>
MatrixX<T> gather(const StridedMap<T>& m, const std::vector<Eigen::Index>& rows, const std::vector<Eigen::Index>& cols);

/// Whether the entries of `mol` outside the levels' pattern are all exactly zero.
template <class T>
bool fits_levels(const StridedMap<T>& mol, const Levels& levels);

/** The blocks of a central block that its levels' sweep reads: each level's own block,
 *  the couplings of neighbouring levels both ways, and optionally each lead's first
 *  coupling restricted to the level it couples to. */
template <class T>
struct CentralBlocks {
    BlockList<T> diag;   ///< diag[k] = mol(level k, level k)
    BlockList<T> above;  ///< above[k] = mol(level k, level k+1)
    BlockList<T> below;  ///< below[k] = mol(level k+1, level k)
    /// up[i] = upc[i][0](rows of lead i's level, :), down[i] = dwnc[i][0](:, its columns)
    /// (lead 0's level is the first, every other lead's the last); empty: read from the
    /// layered matrix.
    BlockList<T> up, down;
};

/// The level blocks of `mol` (up and down are left empty).
template <class T>
CentralBlocks<T> gather_central(const StridedMap<T>& mol, const Levels& levels);

/** The layered matrix `a` with its central block split into `levels`: central block =
 *  the last level; lead 0's chain = levels L-2 ... 0, then its own layers; lead i's
 *  first coupling restricted to the central rows (columns) of its level. Blocks of `a`
 *  and of `c` are moved in (the central block of `a` is not read, nor its first
 *  couplings when `c` holds them). */
template <class T>
LayeredMatrix<T> split_central(LayeredMatrix<T>&& a, CentralBlocks<T>&& c, const Levels& levels);

/// The same as a view: lead blocks read where they are, the level blocks held by `owned`.
template <class T>
struct SplitView {
    std::deque<MatrixX<T>> owned;
    std::unique_ptr<LayeredView<T>> view;
};
template <class T>
void split_central(const LayeredView<T>& a, CentralBlocks<T>&& c, const Levels& levels, SplitView<T>& out);

/// Columns (or, with `transposed`, rows) in the original layout from those of the split
/// one: central rows of lead `lead`'s column from the levels (out: n x e), and lead 0's
/// own layers from the end of its lengthened chain.
template <class T>
void join_central_columns(const std::vector<BlockList<T>>& col, const MatrixX<T>& col_c, const Levels& levels,
                          bool transposed, std::vector<BlockList<T>>& out_col, MatrixX<T>& out_c);

/// The reverse: a column in the original layout (col_c n x e, chains) as one of the split.
template <class T>
void split_central_columns(const std::vector<BlockList<T>>& col, const MatrixX<T>& col_c, const Levels& levels,
                           std::vector<BlockList<T>>& out_col, MatrixX<T>& out_c);

}  // namespace kovra
