#pragma once
/** Sublayers of the chains' layers: a layer's orbitals ordered by their couplings.
 *
 * A lead's principal layer often couples to its neighbours through a few of its orbitals
 * only: a honeycomb ribbon's cell through one column of atoms on each side (with zigzag
 * edges half the cell, with armchair edges a quarter). Walked breadth first from the
 * orbitals that couple inward, its orbitals fall into parts that couple only to the part
 * before and the part after, the first holding every orbital coupled inward and the last
 * every orbital coupled outward. The chain of parts is block tridiagonal again, so the
 * sweeps run on it unchanged and cost the sum of the parts' cubes (the armchair cell in
 * four columns: W^3 / 16 instead of W^3). They give the Green's function on the parts'
 * pattern: every diagonal entry and the blocks between neighbouring parts, enough for
 * diag(G S) when the split follows S's couplings too, and the columns of the end layers'
 * last parts, enough for the transmission when those hold the self-energies.
 *
 * A layer whose inward and outward orbitals meet (a square strip's column) stays whole,
 * found from its couplings alone (O(block^2), less than copying the block). The split
 * is read from the exact zeros of the blocks: it is exact, whatever the energy.
 */
#include "core/block_tridiagonal.hpp"
#include "core/layered_diagonal.hpp"

#include <deque>
#include <memory>
#include <vector>

namespace kovra {

/// The parts of one layer: positions in the layer, from the inner side out, each sorted.
using LayerParts = std::vector<std::vector<Eigen::Index>>;

/// A block read where it is held (an Eigen matrix, a numpy array), through its strides.
template <class T>
using BlockMap = Eigen::Map<const MatrixX<T>, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

template <class T>
BlockMap<T> map_of(const MatrixX<T>& m) {
    return BlockMap<T>(m.data(), m.rows(), m.cols(), Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(m.rows(), 1));
}

/// f(r, c) for every nonzero entry of m, in the order of its storage.
template <class T, class F>
void for_nonzeros(const BlockMap<T>& m, F&& f) {
    const T* data = m.data();
    const Eigen::Index inner = m.innerStride(), outer = m.outerStride();
    if (inner <= outer) {
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            for (Eigen::Index r = 0; r < m.rows(); ++r)
                if (data[r * inner + c * outer] != T(0)) f(r, c);
    } else {
        for (Eigen::Index r = 0; r < m.rows(); ++r)
            for (Eigen::Index c = 0; c < m.cols(); ++c)
                if (data[r * inner + c * outer] != T(0)) f(r, c);
    }
}

/// flags[r] set for every row of m that holds a nonzero.
template <class T>
void mark_rows(const BlockMap<T>& m, std::vector<char>& flags) {
    if (m.innerStride() == 1) {
        // (a column at a time, its rows flagged without a branch: the loop the compiler
        // vectorises, where the blocks are column-ordered, as the containers hold them)
        for (Eigen::Index c = 0; c < m.cols(); ++c) {
            const T* col = m.data() + c * m.outerStride();
            for (Eigen::Index r = 0; r < m.rows(); ++r)
                flags[static_cast<std::size_t>(r)] |= static_cast<char>(col[r] != T(0));
        }
        return;
    }
    for_nonzeros(m, [&](Eigen::Index r, Eigen::Index) { flags[static_cast<std::size_t>(r)] = 1; });
}
/// flags[c] set for every column of m that holds a nonzero.
template <class T>
void mark_cols(const BlockMap<T>& m, std::vector<char>& flags) {
    if (m.innerStride() == 1) {
        // (a column flagged already, or at its first nonzero, is read no further)
        for (Eigen::Index c = 0; c < m.cols(); ++c) {
            char& flag = flags[static_cast<std::size_t>(c)];
            const T* col = m.data() + c * m.outerStride();
            for (Eigen::Index r = 0; r < m.rows() && !flag; ++r) flag = static_cast<char>(col[r] != T(0));
        }
        return;
    }
    for_nonzeros(m, [&](Eigen::Index, Eigen::Index c) { flags[static_cast<std::size_t>(c)] = 1; });
}

/// What the split reads of one layer of n orbitals: those that couple inward (`in`) and
/// outward (`out`), and the pairs of its orbitals that couple (`pairs`, n x n by column,
/// both ways; read only where the split needs them: see `whole`).
struct LayerPattern {
    Eigen::Index n = 0;
    std::vector<char> in, out, pairs;
    explicit LayerPattern(Eigen::Index size)
        : n(size), in(static_cast<std::size_t>(size), 0), out(static_cast<std::size_t>(size), 0) {}
    /// Whether an orbital couples both ways (or none inward): the layer stays whole, and its
    /// pairs are not needed (a layer whose pairs were not added stays whole too).
    bool whole() const;
    /// The pairs coupled by the on-site block d (n x n).
    template <class T>
    void add_pairs(const BlockMap<T>& d) {
        if (pairs.empty()) pairs.assign(static_cast<std::size_t>(n * n), 0);
        for_nonzeros(d, [&](Eigen::Index r, Eigen::Index c) {
            pairs[static_cast<std::size_t>(r + c * n)] = pairs[static_cast<std::size_t>(c + r * n)] = 1;
        });
    }
};

/// The parts of one layer: the breadth-first levels from its inward orbitals through its
/// pairs, every level from the first that holds an outward orbital on (and what the walk
/// does not reach) in the last part; parts too small to pay for a block of their own are
/// joined with their neighbours.
LayerParts layer_parts(const LayerPattern& pattern);

/// Where a block of the split layout comes from in the original one.
enum class Place { diag, upc, dwnc };

/** The parts of layer p of a chain of n layers, of `size` orbitals, read from the blocks
 *  of one or more layered matrices: `visit(place, q, f)` calls f(BlockMap) with the
 *  chain's block q of list `place` of each matrix (q = p, and p + 1 for the couplings
 *  outward). `end`, where given and p is the end layer, are positions its last part
 *  must hold (those outside the layer are passed over). */
template <class Visit>
LayerParts split_layer(Eigen::Index size, std::size_t p, std::size_t n, const std::vector<Eigen::Index>* end,
                       Visit&& visit) {
    LayerPattern pattern(size);
    // dwnc[p]: rows of this layer, upc[p]: its columns; the same of layer p + 1 outward
    visit(Place::dwnc, p, [&](const auto& b) { mark_rows(b, pattern.in); });
    visit(Place::upc, p, [&](const auto& b) { mark_cols(b, pattern.in); });
    if (p + 1 < n) {
        visit(Place::upc, p + 1, [&](const auto& b) { mark_rows(b, pattern.out); });
        visit(Place::dwnc, p + 1, [&](const auto& b) { mark_cols(b, pattern.out); });
    }
    if (p + 1 == n && end)
        for (Eigen::Index k : *end)
            if (k >= 0 && k < size) pattern.out[static_cast<std::size_t>(k)] = 1;
    if (!pattern.whole()) visit(Place::diag, p, [&](const auto& b) { pattern.add_pairs(b); });
    return layer_parts(pattern);
}

/// How every chain's layers split: parts[i][p] for layer p + 1 of lead i.
struct ChainSplit {
    std::vector<std::vector<LayerParts>> parts;
    /// Whether some layer has more than one part (otherwise the split changes nothing).
    bool splits() const;
    /// Number of layers of chain i after the split.
    std::size_t layers(std::size_t i) const;
};

/** The split of `a`'s chains by the pattern of its blocks and, where given, of `s` (of
 *  the same layout: then S is zero outside the split pattern too). `ends[i]`, where
 *  given, are positions of lead i's end layer that its last part must hold (the rows and
 *  columns of its self-energy); without, the end layer's last part holds what the walk
 *  from the inner side reaches last. Parts too small to pay for a block of their own
 *  are joined with their neighbours. */
template <class T>
ChainSplit split_chains(const LayeredView<T>& a, const LayeredView<T>* s,
                        const std::vector<std::vector<Eigen::Index>>* ends);

/** Visit the blocks of a layered matrix on `split`, chain by chain from the centre out, in
 *  the order of the split chain: `emit(to, from, i, p, rows, cols)` gives the split chain
 *  i its next block of list `to` (on-site, upc or dwnc), block (i, p) of the original
 *  layout's list `from` restricted to the positions `rows` x `cols` (nullptr: all of
 *  them). Each chain's blocks come layer by layer: upc, dwnc, then diag. */
template <class Emit>
void visit_split(const ChainSplit& split, Emit&& emit) {
    using Part = const std::vector<Eigen::Index>*;
    for (std::size_t i = 0; i < split.parts.size(); ++i) {
        Part before = nullptr;  // the last part of the layer inside (the central block: all)
        for (std::size_t p = 0; p < split.parts[i].size(); ++p) {
            const LayerParts& parts = split.parts[i][p];
            const bool whole = parts.size() == 1;
            const Part first = whole ? nullptr : &parts[0];
            emit(Place::upc, Place::upc, i, p, before, first);
            emit(Place::dwnc, Place::dwnc, i, p, first, before);
            emit(Place::diag, Place::diag, i, p, first, first);
            for (std::size_t k = 1; k < parts.size(); ++k) {
                emit(Place::upc, Place::diag, i, p, &parts[k - 1], &parts[k]);
                emit(Place::dwnc, Place::diag, i, p, &parts[k], &parts[k - 1]);
                emit(Place::diag, Place::diag, i, p, &parts[k], &parts[k]);
            }
            before = whole ? nullptr : &parts.back();
        }
    }
}

/// A layered matrix on a split: the blocks of layers kept whole are the original ones
/// (read where they are), the others are gathered into `owned`.
template <class T>
struct SplitChains {
    std::deque<MatrixX<T>> owned;
    std::unique_ptr<LayeredView<T>> view;
};

/// `a` on the split (same central block).
template <class T>
void split_view(const LayeredView<T>& a, const ChainSplit& split, SplitChains<T>& out);
/// `a` on the split, its blocks moved or gathered into the result.
template <class T>
LayeredMatrix<T> split_matrix(LayeredMatrix<T>&& a, const ChainSplit& split);

/// A diagonal on the split back in the layers of the original layout.
template <class T>
LayeredDiagonal<T> join_diagonal(LayeredDiagonal<T>&& d, const ChainSplit& split);

#define KOVRA_SUBLAYERS_EXTERN(T)                                                                                   \
    extern template ChainSplit split_chains<T>(const LayeredView<T>&, const LayeredView<T>*,                       \
                                               const std::vector<std::vector<Eigen::Index>>*);                     \
    extern template void split_view<T>(const LayeredView<T>&, const ChainSplit&, SplitChains<T>&);                 \
    extern template LayeredMatrix<T> split_matrix<T>(LayeredMatrix<T>&&, const ChainSplit&);                       \
    extern template LayeredDiagonal<T> join_diagonal<T>(LayeredDiagonal<T>&&, const ChainSplit&);
KOVRA_SUBLAYERS_EXTERN(double)
KOVRA_SUBLAYERS_EXTERN(cdouble)
#undef KOVRA_SUBLAYERS_EXTERN

}  // namespace kovra
