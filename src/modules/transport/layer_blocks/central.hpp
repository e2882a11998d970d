#pragma once
/** Layers inside the central block (core/central_layers.hpp) in the bindings.
 *
 * A layered matrix with an attribute `central_layers` (a list of basis-index arrays that
 * partition the central region, the first at lead 0, the last at the other leads) has
 * its central block solved layer by layer. The container `Tp_Sparse_HSD` chooses them
 * once per layout from its S and H (`central_layers_of_container`) and gives them to
 * its work matrix; a matrix whose central block is not zero outside their pattern is
 * solved densely, as any matrix without them. */
#include "common.hpp"
#include "core/central_layers.hpp"

#include <optional>

namespace kovra::lb {

/// An in-place refill of the array at `data` of a layered matrix or block (its pattern
/// may have changed).
void note_refill(const void* data);
/// How many in-place refills there have been: a plan read from the arrays of layered
/// matrices holds while it is unchanged (and the arrays are the same objects).
long refill_count();

/// While alive, the work matrix's central block is known to be zero outside its
/// layers' pattern (the container formed it): the check of every entry is skipped, and
/// the blocks the container formed (`form_central`) are handed to the first sweep over
/// exactly those arrays instead of being gathered back from them. In its own thread alone.
class TrustedCentral {
public:
    TrustedCentral();
    ~TrustedCentral();
    TrustedCentral(const TrustedCentral&) = delete;
    TrustedCentral& operator=(const TrustedCentral&) = delete;

private:
    bool before_;
};

/// The level blocks and first couplings that `form_central` wrote into the arrays of
/// `r` (its central block and every lead's first couplings), while a TrustedCentral
/// lives; each is taken once.
std::optional<CentralBlocks<cdouble>> take_formed(const LayeredRefs& r);
/// Drop what form_central last wrote (before the work matrix is formed again).
void discard_formed();

/// The work matrix's arrays were written in place outside the layers' pattern: the
/// next `form_central` makes new ones instead of refilling them on the pattern.
void forget_central_arrays(py::handle self);

/// A numpy matrix read as T through its strides (a converted copy when it is not T).
template <class T>
class CentralSource {
public:
    explicit CentralSource(const py::array& a);
    CentralSource(const CentralSource&) = delete;
    CentralSource& operator=(const CentralSource&) = delete;
    const StridedMap<T>& map() const { return map_; }

private:
    using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
    MatrixX<T> copy_;
    StridedMap<T> map_;
};

/// a[rows, cols] = m, in place.
template <class T>
void write_at(const MatrixX<T>& m, py::array& a, const IndexVec& rows, const IndexVec& cols);

/// The (row level, column level) pairs of the levels' pattern.
struct CentralPair {
    std::size_t a, b;
};
std::vector<CentralPair> central_pattern(const Levels& levels);

/// The levels of `self.central_layers` as positions in the central block (ValueError when
/// they do not partition it), or none.
std::optional<Levels> central_levels_of(py::handle self);
/// The levels the block routes use for `self`: its central layers, when its central
/// block is zero outside their pattern (or the container vouches for it).
std::optional<Levels> levels_for(py::handle self, const LayeredRefs& r);

/// The central block's blocks on the levels' pattern, from a split matrix, into target.
template <class T>
void write_central(const LayeredMatrix<T>& e, const Levels& levels, py::array& target);
/// A split matrix's chains back in the original layout (lead 0's own layers; with
/// `spread` the first couplings over every central row or column, zero outside their
/// level, else as they are).
template <class T>
void join_chains(LayeredMatrix<T>& e, const Levels& levels, Index n, bool spread = true);

/// The container's central layers (a list of basis-index arrays, or None): chosen again
/// when its S or H changed since the last choice (or with `again`).
py::object central_layers_of_container(py::handle hsd, bool again = false);
/// The same choice from the pattern of the central block of S and H that the caller
/// gives (CSR `indptr`, `indices` over the central region's positions, both triangles or
/// either), in time of its entries; kept as the container's own choice. The caller
/// vouches that S and H are zero outside that pattern.
py::object central_layers_of_pattern(py::handle hsd, py::handle indptr, py::handle indices);
/// The container's methods of that choice (find_central_layers, _central_layers_of_pattern)
/// on the class `cls` (Tp_Sparse_HSD).
void define_central_layer_methods(py::object& cls);
/// The module function _central_walk (the walk of a central region given by its pattern).
void define_central_walk(py::module_& m);
/// The work matrix's central block zp S - H on the levels' pattern and every lead's
/// first couplings at its level (zero elsewhere, as in S and H); the other blocks are
/// combine_others' (without first couplings). The arrays of the previous call are
/// refilled on the pattern when nothing else wrote into them.
void form_central(py::handle G, py::handle s_mat, py::handle h_mat, py::handle zp, bool init, py::handle layers,
                  const Levels& levels);

}  // namespace kovra::lb
