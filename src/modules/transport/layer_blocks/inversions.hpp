#pragma once
/** What the block inversions (inversions.cpp) share with the sweeps that the container's
 *  analysis entry points read (analysis_sweeps.cpp). */
#include "central.hpp"
#include "layered.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kovra::lb {

/// Size of layer m of lead k (m = 0: the central region), from the block shapes.
Index layer_size(const LayeredRefs& r, std::size_t k, std::size_t m);
/// Size of lead i's end layer.
Index end_size(const LayeredRefs& r, std::size_t i);

/// The blocks of the work matrix that its formed central block's sweep reads, as the
/// container formed them (`take_formed`), else none.
template <class T>
std::optional<CentralBlocks<cdouble>> formed_blocks(const LayeredRefs& r) {
    if constexpr (std::is_same_v<T, cdouble>) return take_formed(r);
    return std::nullopt;
}

/// The level blocks of the sweep: the formed ones, or gathered from the central block.
template <class T>
CentralBlocks<T> central_blocks(std::optional<CentralBlocks<cdouble>>& formed, const CentralSource<T>* mol,
                                const Levels& levels) {
    if constexpr (std::is_same_v<T, cdouble>)
        if (formed) return std::move(*formed);
    return gather_central(mol->map(), levels);
}

/// The lead columns (and rows); `intermediates` when a workspace receives q, qi and q_mm.
/// With `only`, the leads asked for; with `levels`, the central block read on their
/// pattern (the columns joined back into the layout unless `join` is false). Instantiated
/// for double and cdouble.
template <class T>
LeadColumns<T> columns(const LayeredRefs& r, bool rows, bool intermediates, std::vector<bool> only = {},
                       const std::optional<Levels>& levels = std::nullopt, bool join = true);

/// Whether every entry of the blocks of g has a modulus of at most `bound` (false for one
/// that is not finite; true for an infinite bound).
template <class T>
bool entries_within(const LayeredMatrix<T>& g, double bound) {
    if (std::isinf(bound)) return true;
    // squares: no hypot per entry; a NaN fails the comparison
    const double b2 = bound * bound;
    auto ok = [&](const MatrixX<T>& m) { return (m.cwiseAbs2().array() <= b2).all(); };
    if (!ok(g.mol)) return false;
    for (const auto* list : {&g.diag, &g.upc, &g.dwnc})
        for (const auto& chain : *list)
            for (const auto& m : chain)
                if (!ok(m)) return false;
    return true;
}

/// The Keldysh self-energies as matrices of T, one per lead, of the end-layer sizes
/// (double and cdouble).
template <class T>
BlockList<T> load_se(const LayeredRefs& r, py::handle se, const std::string& name);
/// Whether any of the Keldysh self-energies is complex.
bool any_complex_se(const LayeredRefs& r, py::handle se, const std::string& name);

}  // namespace kovra::lb
