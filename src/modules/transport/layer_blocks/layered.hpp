#pragma once
/** Internals shared by the Tp_Layer_Blocks sources and the containers. */
#include "central.hpp"
#include "common.hpp"

#include <cstdint>
#include <optional>

namespace kovra::lb {

/// Write the block pattern of the layout chosen by `ex` into dst. With zero_buffers the
/// buffer blocks are not read and zeros are written at their positions instead. With
/// `levels` the central block is written on its levels' pattern only, and with
/// `dst_zero` (dst holds zeros) the first couplings at their level only.
void write_pattern(py::handle self, py::array& dst, bool ex, bool zero_buffers, const Levels* levels = nullptr,
                   bool dst_zero = false);
/// nb, or ex_nb with ex.
Index dense_size(py::handle self, bool ex);
/// A Green's-function result in dense form: the blocks of the central region and the
/// real layers, zero everywhere else, buffer positions included (ex_nb wide with ex).
py::array dense_green(py::handle self, bool ex, const Levels* levels = nullptr);
/// One block's positions in a flat pattern (an entry of `pattern_maps`: column order, -1
/// for an entry outside the pattern), read where they lie as int32 or int64 (any other
/// integer array is converted once).
class PatternMap {
public:
    explicit PatternMap(py::handle map);
    Index size() const { return size_; }
    std::int64_t operator[](Index i) const { return narrow_ ? std::int64_t(narrow_[i]) : wide_[i]; }

private:
    py::array held_;
    const std::int32_t* narrow_ = nullptr;
    const std::int64_t* wide_ = nullptr;
    Index size_ = 0;
};

/// The blocks of the central region and the real layers into `out` (one-dimensional,
/// complex) at the positions of `maps` (`_gather_pattern`); with `levels` the central
/// block on their pattern alone; with `factor`, factor times each entry added to `out`.
void gather_pattern(py::handle self, py::handle maps, py::array& out, const Levels* levels,
                    const double* factor = nullptr);
/// The module function _gather_pattern.
void define_gather_pattern(py::module_& m);
/// Make the workspace's dense results n x n (zeros when they are reallocated).
void fit_workspace(py::handle ws, Index n);
/// G(E_k, E_lead) for every lead k: the blocks at the end layers of the column of one
/// lead's end layer (inv_ne's [lead][k][-1]), for half of inv_ne's work on two leads.
py::list end_layer_column(py::object self, std::size_t lead);

/// diag(G S) per orbital (nb entries, complex), G the inverse of the layered work
/// matrix `self` on its pattern (not written back: `self` keeps what it holds) and S the
/// overlap of the same layout; none when an entry of G on the pattern exceeds `bound`
/// (or is not finite). Raises numpy's LinAlgError for a singular block. `off_axis`: the
/// work matrix is taken at a complex energy (retarded_diagonal's products).
std::optional<py::array_t<cdouble>> retarded_overlap_diagonal(py::object self, py::object S, double bound,
                                                              bool off_axis = false);
/// (diag(G< S), diag(G> S)) per orbital, G< = sum_i G_i occ[i] G_i^H and G> likewise
/// with vir, G_i the columns of lead i's end layer.
py::tuple keldysh_overlap_diagonals(py::object self, py::object S, py::object occ, py::object vir);

/// G(., E_lead): the columns of the inverse at one lead's end layer over every basis
/// function of the layout (nb x e, zero at no position: every layer is in the column).
py::array end_layer_whole_column(py::object self, std::size_t lead);

/// The waves that enter the layered work matrix A = zS - H - Sigma (`self`) from some of
/// its leads: per lead l with a source x_l (rows of its end layer E_l, one column per
/// wave), (psi, residual, rhs) with psi = G(., E_l) x_l over the nb basis functions, the
/// column norms of A psi - x_l (x_l placed on E_l) and of A u_l - x_l (u_l, `incoming`,
/// on E_l alone); None for a lead without source. Nothing where an entry of those columns
/// of G exceeds `bound` (or is not finite). Raises numpy's LinAlgError for a singular
/// block.
std::optional<py::list> lead_waves(py::object self, const std::vector<std::optional<py::array>>& sources,
                                   const std::vector<std::optional<py::array>>& incoming, double bound);

/// reset_from_others; without `central` the central block is left as it is, without
/// `first_couplings` every lead's coupling to the central block too.
void combine_others(py::object self, py::object a, py::object b, py::object c1, py::object c2, bool init,
                    bool central, bool first_couplings = true);

/// The overlap S[pk] of the container's selected k-point (a layered matrix).
py::object selected_overlap(py::object self);
/// What the container's first Green's function of the selected spin and k-point would
/// make (Tp_Sparse_HSD._prepare_work_matrix), made now.
void prepare_work_matrix(py::object self);
/// Tp_Sparse_HSD's Green's-function entry points on its class `cls`.
void define_green_entry_points(py::object& cls);

void define_tp_layer_blocks_part1(py::object& cls);
void define_tp_layer_blocks_dotdot(py::object& cls);

}  // namespace kovra::lb
