#pragma once
/** Layered sweeps that ask for each layer's blocks as they reach it.
 *
 * A long device holds its matrices sparse: what a sweep forms of zS - H - Sigma is one
 * layer's blocks at a time, asked of a LayerSource and let go once used. A sweep then
 * holds what it carries from one layer to the next and what its second pass reads of each
 * layer (the columns of a fold that a coupling or the right-hand side touches; the fold
 * itself where the diagonal of G needs it), never every layer's blocks; the second pass
 * asks for the blocks again. A LayeredView gives its blocks as such a stream (`stream_of`).
 *
 * - central_transmission: T of two leads at a real energy through the centre, two
 *   layers' blocks held;
 * - layered_solve: x = a^-1 b for a few columns b, handed to a sink layer by layer (the
 *   DOS from the leads' channels keeps only their rows' norms: spectral_diagonal);
 * - end_solve: the columns b of one lead's end layer solved there, the device folded
 *   towards it, and carried back once (the eigen-channels at a real energy);
 * - retarded_diagonal: the blocks of G on the layers' pattern, handed to a sink.
 */
#include "core/block_tridiagonal.hpp"
#include "core/layered_diagonal.hpp"

#include <functional>
#include <vector>

namespace kovra {

/// One layer's blocks as a streamed sweep asks for them: its on-site block and its
/// couplings to the layer inside it (up: rows inside, columns of this layer; down: the
/// reverse). They must stay valid until the source is asked for the layer after next.
template <class T>
struct LayerBlocks {
    const MatrixX<T>* diag = nullptr;
    const MatrixX<T>* up = nullptr;
    const MatrixX<T>* down = nullptr;
};
/// The blocks of layer p + 1 of chain i.
template <class T>
using LayerSource = std::function<LayerBlocks<T>(std::size_t i, std::size_t p)>;

/// A layered matrix whose chains' blocks are asked for: the central block `mol` and
/// `lengths[i]` layers on chain i, each asked of `source` (any number of times, in any
/// order).
template <class T>
struct LayeredStream {
    const MatrixX<T>& mol;
    std::vector<std::size_t> lengths;
    LayerSource<T> source;

    std::size_t lead_num() const { return lengths.size(); }
    std::size_t layers(std::size_t i) const { return lengths[i]; }
};

/// The blocks of `a` as a stream, read where they are (`a` must outlive it).
template <class T>
LayeredStream<T> stream_of(const LayeredView<T>& a);

/** What central_transmission left out of the centre: groups of its orbitals that nothing
 *  else of the device couples to (their rows and columns of the folded centre zero outside
 *  the group, exactly) and no lead reaches. G is block diagonal over them, and T is the
 *  same without them; their on-site block alone is singular at the group's own levels,
 *  whose pivots would otherwise read as a state met by the solve (a lone atom 1e-12 eV
 *  from its level). `scale`: the largest coupling the sweep met (off the diagonal). */
struct CentreApart {
    std::vector<std::vector<Eigen::Index>> groups;
    double scale = 0.0;
};

/** The transmission of a device of two leads at a real energy through its central block:
 *  Tr[Gamma_0 G(C, C) Gamma_1 G(C, C)^H] with Sigma_i each chain folded into the centre
 *  (its lead's self-energy included) and Gamma_i = i (Sigma_i - Sigma_i^H). Equal to the
 *  leads' Caroli formula where zS - H is Hermitian (a real energy): the broadening of each
 *  side is its lead's, carried through the layers between. One fold per layer and one
 *  inversion of the centre, each chain folded from its end inward and its blocks let go
 *  once folded: two layers' blocks and one fold held. The thread's pivot watch sees a
 *  fold's pivots only where they spread beyond 1e-8 (the centre's always). With `apart`,
 *  groups of the centre that nothing couples to are left out of its inversion (and named
 *  there); without, the centre is inverted whole. */
double central_transmission(const LayeredStream<cdouble>& a, FoldRatios* ratios = nullptr,
                            CentreApart* apart = nullptr);
double central_transmission(const LayeredView<cdouble>& a, FoldRatios* ratios = nullptr);

/// Columns on the blocks of a layered matrix's layout: `c` on the central block,
/// chain[i][p] on layer p + 1 of lead i.
template <class T>
struct LayeredColumns {
    MatrixX<T> c;
    std::vector<BlockList<T>> chain;
};

/// y = a x on the layout's blocks (a block of x of no rows, or a chain without blocks:
/// zero there).
template <class T>
void layered_product(const LayeredStream<T>& a, const LayeredColumns<T>& x, LayeredColumns<T>& y);
template <class T>
void layered_product(const LayeredView<T>& a, const LayeredColumns<T>& x, LayeredColumns<T>& y);

/// Where a streamed solve hands x on: put(i, p, x) for layer p + 1 of chain i, and for the
/// centre i = the number of leads, p = 0; each block once, x free to be moved from.
template <class T>
using ColumnSink = std::function<void(std::size_t i, std::size_t p, MatrixX<T>& x)>;

/// How layered_solve runs besides its right-hand side.
template <class T>
struct SolveOptions {
    /// The solve's number of columns m where `first` is given (else those of b).
    Eigen::Index columns = -1;
    /// Per chain, the first of the m columns that its blocks of b hold (they hold columns
    /// first[i] .. first[i] + cols, zero elsewhere); empty: b's blocks hold all m.
    std::vector<Eigen::Index> first;
    /// With `mix`, chain `deferred` is solved last: the sink has had x on the centre and on
    /// every other chain when mix() is called, and x C (C = mix(), m x k) is what the
    /// deferred chain hands on (what its inward pass carried mixed on the rows that hold
    /// it; the caller mixes what its sink kept).
    std::size_t deferred = std::size_t(-1);
    std::function<MatrixX<T>()> mix;
    /// The thread's pivot watch sees every fold's pivots (a state of the device in a chain
    /// makes the fold that holds it singular); else as central_transmission.
    bool report = false;
    FoldRatios* ratios = nullptr;  ///< where given, the folds' pivot ratios
};

/** x = a^-1 b for a few columns b given on the layout's blocks (a block of no rows in `b`,
 *  or a chain without blocks: zero there): every chain folded in from its end as
 *  central_transmission folds it, its part of b carried along (on the rows that hold it),
 *  the centre solved, then the solution carried out along every chain. The folds cost
 *  what the transmission's do; b's columns cost products of a fold's columns by them, so
 *  that G(., E_l) W for the few columns W of a lead's broadening costs about one
 *  transmission, not lead l's whole column. Held between the passes: of each fold the
 *  columns that the way out reads (at the rows its inner coupling or the carried columns
 *  touch) and the carried columns. */
template <class T>
void layered_solve(const LayeredStream<T>& a, const LayeredColumns<T>& b, const ColumnSink<T>& sink,
                   const SolveOptions<T>& options);

/// What layered_solve's deferred chain is solved for: given x on the centre and every
/// other chain, the matrix C (m x k) of the columns wanted, x C.
template <class T>
using ColumnMix = std::function<MatrixX<T>(const LayeredColumns<T>&)>;

/// layered_solve into x on the layout's blocks; with `mix`, chain `deferred` (where b lies:
/// its end layer's columns) solved last and the result x C throughout.
template <class T>
void layered_solve(const LayeredStream<T>& a, const LayeredColumns<T>& b, LayeredColumns<T>& x,
                   FoldRatios* ratios = nullptr, std::size_t deferred = std::size_t(-1),
                   const ColumnMix<T>& mix = ColumnMix<T>());

/// What end_solve's columns are mixed by: given G(E, E) b at the pivot E (the end layer's
/// rows) and Sigma_in, what the rest of the device adds to E's block (zS - H - Sigma there
/// is (G(E, E))^-1 + Sigma_in), the matrix C (m x k).
template <class T>
using EndMix = std::function<MatrixX<T>(const MatrixX<T>& gb, const MatrixX<T>& sigma_in)>;

/** x = a^-1 b C for columns b on the last layer E of chain `lead` (zero on every other
 *  block): every other chain folded in from its end, the centre, and chain `lead` folded
 *  outward from the centre to E, where b is solved without being carried through any
 *  layer; C = mix(G(E, E) b, Sigma_in) and x = G(., E) b C carried back from E through
 *  every layer with the products of a fold's columns at its coupling's active rows alone.
 *  Where zS - H is Hermitian but for the leads' self-energies (a real energy) and the
 *  device has two leads, i (Sigma_in - Sigma_in^H) is the other lead's broadening carried
 *  to E: (G(., E) b)^H Gamma_other (G(., E) b) on the other lead's end layer is
 *  (G(E, E) b)^H i (Sigma_in - Sigma_in^H) G(E, E) b, and the eigen-channels come before
 *  the pass that forms x. Held between the passes: the folds' columns at their couplings'
 *  active rows. The thread's pivot watch sees the pivots of E's block with the device
 *  folded in, and a fold's as central_transmission; `ratios` the folds' pivot ratios
 *  (chain `lead`'s outward, the others' inward). x is handed to `sink`. */
template <class T>
void end_solve(const LayeredStream<T>& a, std::size_t lead, const MatrixX<T>& b, const EndMix<T>& mix,
               const ColumnSink<T>& sink, FoldRatios* ratios = nullptr);

/** The spectral function's diagonal at a real energy, (1/2 pi) diag(G Gamma G^H) with
 *  Gamma = sum_i V_i V_i^H (`channels[i]`: V_i on lead i's end layer, e_i x N_i): per
 *  orbital (1/2 pi) sum_c |x_c|^2 over the columns of X = G V (layered_solve, each lead's
 *  columns carried inward along its own chain alone), in an orthogonal basis the DOS
 *  (G - G^H = -i G Gamma G^H where zS - H is Hermitian). One inversion per layer and
 *  products against the N = sum_i N_i open channels, not the layers' own size; of X only
 *  the block of the layer at hand is held. The thread's pivot watch sees every fold's
 *  pivots (a state of the device in a chain makes the fold that holds it singular). */
LayeredDiagonal<double> spectral_diagonal(const LayeredStream<cdouble>& a, const std::vector<MatrixXc>& channels,
                                          FoldRatios* ratios = nullptr);

/// What retarded_diagonal hands on as it forms G: `centre(G(C, C))` first, then per chain
/// from the centre out `layer(i, p, G(p, p), G(p, in), G(in, p))` with `in` the layer
/// inside (the centre for p = 0), the last two empty where not asked for. Each block once,
/// free to be moved from. A sink that reads only the diagonal of G(p, p) and asks for no
/// coupling block may give `diagonal(i, p, diag G(p, p))`, which the products route then
/// calls instead of `layer` (forming less of each block); the other routes call `layer`.
template <class T>
struct GreenSink {
    std::function<void(MatrixX<T>&)> centre;
    std::function<void(std::size_t, std::size_t, MatrixX<T>&, MatrixX<T>&, MatrixX<T>&)> layer;
    std::function<void(std::size_t, std::size_t, const Eigen::Matrix<T, Eigen::Dynamic, 1>&)> diagonal;
};

/// Pivot ratios of every fold from which `products` lets G(p, p) come from the layer
/// inside by products (see retarded_diagonal).
inline constexpr double products_pivots = 1e-2;

/** The on-site blocks of G = a^-1, each from both sides: G(p, p) = (A(p, p) - Sigma_in(p)
 *  - Sigma_out(p))^-1 with the chain inside p and the chain beyond it folded in; the
 *  central block from every chain. Three inversions per layer, what the outward sweep of
 *  retarded_inverse costs with its two products, but the rounding grows with how close to
 *  singular the folds are, not with its square (G(p+1, p+1) = q + q L G(p, p) U q there
 *  cancels terms of |q|^2 |G|). Coupling blocks of G where `couplings[i][p]` is set
 *  (G(p, in) = -G(p, p) A(p, in) q_in and its mirror, q_in the fold of everything inside),
 *  handed to the sink with the on-site block. Held between the passes: every layer's
 *  block with the chain beyond it folded in. `ratios`, where given, the folds' pivot
 *  ratios. The thread's pivot watch sees the pivots of the on-site blocks of G and of the
 *  centre, and a fold's only where they spread beyond 1e-8 (a part of the device cut off
 *  that is singular to rounding). Throws SingularBlock as retarded_inverse.
 *  With `products` (for a caller off the real axis, where no pivot is watched) and every
 *  fold's pivot ratio at least products_pivots, G(p, p) = q + q A(p, in) G(in, in)
 *  A(in, p) q instead, q the fold of p and everything beyond it: one inversion per layer
 *  and two products where the way out took two inversions, the rounding bounded by the
 *  folds' conditioning, which the ratios hold within 1e2; the way out then sees no pivot
 *  and leaves `ratios->outward` at 1. A chain where a fold's pivots spread further takes its
 *  way out from both sides as above, its folds formed again from the inverses kept (no
 *  second sweep in); the other chains keep their products. */
template <class T>
void retarded_diagonal(const LayeredStream<T>& a, const GreenSink<T>& sink,
                       const std::vector<std::vector<char>>& couplings, FoldRatios* ratios = nullptr,
                       bool products = false);
/// The same into `g`, in a's layout (coupling blocks of G where asked for, others empty).
template <class T>
void retarded_diagonal(const LayeredView<T>& a, LayeredMatrix<T>& g, const std::vector<std::vector<char>>& couplings,
                       FoldRatios* ratios = nullptr, bool products = false);

#define KOVRA_STREAMED_SWEEPS_EXTERN(T)                                                                             \
    extern template LayeredStream<T> stream_of<T>(const LayeredView<T>&);                                           \
    extern template void layered_product<T>(const LayeredStream<T>&, const LayeredColumns<T>&, LayeredColumns<T>&); \
    extern template void layered_product<T>(const LayeredView<T>&, const LayeredColumns<T>&, LayeredColumns<T>&);   \
    extern template void layered_solve<T>(const LayeredStream<T>&, const LayeredColumns<T>&, const ColumnSink<T>&,  \
                                          const SolveOptions<T>&);                                                  \
    extern template void layered_solve<T>(const LayeredStream<T>&, const LayeredColumns<T>&, LayeredColumns<T>&,    \
                                          FoldRatios*, std::size_t, const ColumnMix<T>&);                           \
    extern template void end_solve<T>(const LayeredStream<T>&, std::size_t, const MatrixX<T>&, const EndMix<T>&,    \
                                      const ColumnSink<T>&, FoldRatios*);                                           \
    extern template void retarded_diagonal<T>(const LayeredStream<T>&, const GreenSink<T>&,                         \
                                              const std::vector<std::vector<char>>&, FoldRatios*, bool);            \
    extern template void retarded_diagonal<T>(const LayeredView<T>&, LayeredMatrix<T>&,                             \
                                              const std::vector<std::vector<char>>&, FoldRatios*, bool);
KOVRA_STREAMED_SWEEPS_EXTERN(double)
KOVRA_STREAMED_SWEEPS_EXTERN(cdouble)
#undef KOVRA_STREAMED_SWEEPS_EXTERN

}  // namespace kovra
