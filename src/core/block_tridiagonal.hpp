#pragma once
/** Block algorithms on star-shaped block-tridiagonal matrices.
 *
 * A central block C couples to the first layer of every lead chain; layer m of a
 * chain couples only to layers m-1 and m+1 of the same chain. For a matrix
 * A = zS - H - Sigma these give the blocks of the retarded Green's function
 * G = A^-1 without forming A densely:
 *
 * - retarded_inverse: every block of G on the pattern of A (fold each chain inward,
 *   fold the centre, unfold outward);
 * - lead_columns: the blocks of G in the columns (and optionally the rows) of every
 *   lead's end layer;
 * - keldysh_blocks: sum_i G(a, E_i) K_i G(b, E_i)^H on the pattern of A.
 *
 * Cost is linear in the number of layers: one inversion per layer (twice for the
 * column route) and one of the central size (per lead for the column route). The
 * couplings' structure (core/coupling.hpp) is found once per call, in O(block^2) per
 * block, which is less than copying the blocks in: a coupling's zero rows and columns,
 * a diagonal or a sparse coupling then cost nothing or little in the products.
 */
#include "core/types.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra {

/// A block that had to be inverted has an exactly zero pivot.
struct SingularBlock : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class T>
using BlockList = std::vector<MatrixX<T>>;

/** A layered matrix: central block `mol`; per lead i and position p (layer p+1),
 *  the on-site block diag[i][p], the coupling upc[i][p] (rows of layer p, columns of
 *  layer p+1) and dwnc[i][p] (rows of layer p+1, columns of layer p); layer 0 is the
 *  central region. Every chain has at least one layer. */
template <class T>
struct LayeredMatrix {
    MatrixX<T> mol;
    std::vector<BlockList<T>> diag, upc, dwnc;

    std::size_t lead_num() const { return diag.size(); }
    std::size_t layers(std::size_t i) const { return diag[i].size(); }
};

/// Read-only blocks of a layered matrix held elsewhere (the arrays of the caller's own
/// objects, without a copy): `diag[i][p]` and the others give the blocks as references.
template <class T>
struct BlockRefs {
    std::vector<const MatrixX<T>*> blocks;
    const MatrixX<T>& operator[](std::size_t p) const { return *blocks[p]; }
    std::size_t size() const { return blocks.size(); }
};

template <class T>
struct LayeredView {
    const MatrixX<T>& mol;
    std::vector<BlockRefs<T>> diag, upc, dwnc;

    explicit LayeredView(const MatrixX<T>& central) : mol(central) {}
    /// The blocks of `a` itself.
    explicit LayeredView(const LayeredMatrix<T>& a) : mol(a.mol) {
        for (const auto* from : {&a.diag, &a.upc, &a.dwnc}) {
            auto& to = from == &a.diag ? diag : from == &a.upc ? upc : dwnc;
            to.resize(from->size());
            for (std::size_t i = 0; i < from->size(); ++i)
                for (const auto& m : (*from)[i]) to[i].blocks.push_back(&m);
        }
    }
    std::size_t lead_num() const { return diag.size(); }
    std::size_t layers(std::size_t i) const { return diag[i].size(); }
};

/// Working values of the in-place inversion that callers may keep.
template <class T>
struct RetardedWork {
    std::vector<BlockList<T>> q;  ///< q[i][p]: inverse of layer p+1 with the chain beyond it folded in
    MatrixX<T> g00;               ///< the central block of the inverse
};

/// Replace every block of `a` by the block of its inverse at the same position.
/// Throws SingularBlock naming the block; `a` is then partly overwritten (its coupling
/// blocks may be left empty: they are taken over by the solve before being replaced).
template <class T>
void retarded_inverse(LayeredMatrix<T>& a, RetardedWork<T>& work);
/// Per chain and position, the smallest over the largest modulus of the pivots of the
/// folded block there: `inward`, the layer with the chain beyond it (outward) folded in,
/// `outward`, the layer with everything inside it folded in (the lead columns' second
/// pass); 1 where the sweep folds none. How close to singular the part of the device cut
/// off at that layer is, by which the sweep's rounding grows.
struct FoldRatios {
    std::vector<std::vector<double>> inward, outward;
    /// Where the sweep says (layered_solve): the smallest pivot of the central block with
    /// every chain folded in over the block's own largest coupling (its largest entry off
    /// the diagonal; its largest where it has none): how close to singular the whole device
    /// is on its scale, whatever on-site terms dwarf that (1 where not said).
    double centre = 1.0;
    /// Both of the size of `a`'s chains, every entry 1.
    template <class A>
    void reset(const A& a) {
        centre = 1.0;
        inward.assign(a.lead_num(), {});
        outward.assign(a.lead_num(), {});
        for (std::size_t i = 0; i < a.lead_num(); ++i) {
            inward[i].assign(a.layers(i), 1.0);
            outward[i].assign(a.layers(i), 1.0);
        }
    }
};

/// Blocks of the inverse in the columns (and rows) of each lead's end layer E_i.
template <class T>
struct LeadColumns {
    std::vector<BlockList<T>> q;   ///< outer-connected blocks q[k][j] of layer (k, j+1)
    std::vector<BlockList<T>> qi;  ///< inner-connected blocks; qi[i][0] belongs to C
    MatrixX<T> q_mm;               ///< C with every chain folded in
    MatrixX<T> q_mm_tmp;           ///< C with every chain but the last lead's folded in
    MatrixX<T> tmp_diag;           ///< the last lead's end-layer Schur complement
    /// col[i][k][j] = G((k, j+1), E_i), col_c[i] = G(C, E_i); row likewise for G(E_i, .).
    std::vector<std::vector<BlockList<T>>> col, row;
    BlockList<T> col_c, row_c;
};

/// Fill `out` from `a` (unchanged). With `rows` false the row blocks stay empty.
template <class T>
void lead_columns(const LayeredMatrix<T>& a, LeadColumns<T>& out, bool rows);

/// What lead_columns computes besides the columns.
struct ColumnOptions {
    bool rows = false;          ///< the row blocks too
    bool intermediates = true;  ///< q, qi (whole inverses), q_mm, q_mm_tmp and tmp_diag
    /// The leads whose columns (and rows) are formed; empty: every lead. The others'
    /// col[i], row[i] stay empty lists and col_c[i], row_c[i] empty matrices, and a
    /// chain is folded inward only where another lead's column crosses it: one lead's
    /// column of a two-lead device costs half of both.
    std::vector<bool> only;
    /// Where given, the folds' pivot ratios (see FoldRatios; the centre's and the end
    /// layers' last Schur complements, singular with the whole device, are not counted).
    FoldRatios* ratios = nullptr;
};

/** lead_columns with options. Without intermediates, each folded block is factorised
 *  once and solved only for the columns (rows) of its inverse that a coupling touches,
 *  and q, qi, q_mm are left empty; the columns and rows are the same. */
template <class T>
void lead_columns(const LayeredMatrix<T>& a, LeadColumns<T>& out, const ColumnOptions& options);
/// The same on blocks held elsewhere.
template <class T>
void lead_columns(const LayeredView<T>& a, LeadColumns<T>& out, const ColumnOptions& options);

/** Structure of a layered matrix found in one pass over its blocks: whether it is
 *  complex symmetric (every on-site block symmetric and every dwnc the transpose of its
 *  upc, to 16 ulp of the block), as zS - H - Sigma is for real H, S and a lead without
 *  magnetic phases. The sweeps then factorise with Bunch-Kaufman pivoting (one
 *  triangle) and take rows of the inverse as transposed columns. */
template <class T>
bool layered_symmetric(const LayeredMatrix<T>& a);
template <class T>
bool layered_symmetric(const LayeredView<T>& a);

/** Keldysh blocks on the pattern: out.mol, out.diag, out.upc, out.dwnc are set to
 *  sum_i G(a, E_i) K_i G(b, E_i)^H, with col/col_c the column blocks of lead_columns
 *  and k[i] the self-energy of lead i (square, of the size of E_i). `out` must have
 *  the chain lengths of the columns; its blocks are resized. */
template <class T>
void keldysh_blocks(const std::vector<std::vector<BlockList<T>>>& col, const BlockList<T>& col_c,
                    const BlockList<T>& k, LayeredMatrix<T>& out);

extern template void retarded_inverse<double>(LayeredMatrix<double>&, RetardedWork<double>&);
extern template void retarded_inverse<cdouble>(LayeredMatrix<cdouble>&, RetardedWork<cdouble>&);
extern template void lead_columns<double>(const LayeredMatrix<double>&, LeadColumns<double>&, bool);
extern template void lead_columns<cdouble>(const LayeredMatrix<cdouble>&, LeadColumns<cdouble>&, bool);
extern template void lead_columns<double>(const LayeredMatrix<double>&, LeadColumns<double>&, const ColumnOptions&);
extern template void lead_columns<cdouble>(const LayeredMatrix<cdouble>&, LeadColumns<cdouble>&,
                                           const ColumnOptions&);
extern template void lead_columns<double>(const LayeredView<double>&, LeadColumns<double>&, const ColumnOptions&);
extern template void lead_columns<cdouble>(const LayeredView<cdouble>&, LeadColumns<cdouble>&, const ColumnOptions&);
extern template bool layered_symmetric<double>(const LayeredView<double>&);
extern template bool layered_symmetric<cdouble>(const LayeredView<cdouble>&);
extern template bool layered_symmetric<double>(const LayeredMatrix<double>&);
extern template bool layered_symmetric<cdouble>(const LayeredMatrix<cdouble>&);
extern template void keldysh_blocks<double>(const std::vector<std::vector<BlockList<double>>>&,
                                            const BlockList<double>&, const BlockList<double>&,
                                            LayeredMatrix<double>&);
extern template void keldysh_blocks<cdouble>(const std::vector<std::vector<BlockList<cdouble>>>&,
                                             const BlockList<cdouble>&, const BlockList<cdouble>&,
                                             LayeredMatrix<cdouble>&);

}  // namespace kovra
