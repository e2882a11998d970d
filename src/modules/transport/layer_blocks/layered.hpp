#pragma once
/** Internals shared by the Tp_Layer_Blocks sources and the containers. */
#include "central.hpp"
#include "common.hpp"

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
/// Make the workspace's dense results n x n (zeros when they are reallocated).
void fit_workspace(py::handle ws, Index n);
/// G(E_k, E_lead) for every lead k: the blocks at the end layers of the column of one
/// lead's end layer (inv_ne's [lead][k][-1]), for half of inv_ne's work on two leads.
py::list end_layer_column(py::object self, std::size_t lead);

/// reset_from_others; without `central` the central block is left as it is, without
/// `first_couplings` every lead's coupling to the central block too.
void combine_others(py::object self, py::object a, py::object b, py::object c1, py::object c2, bool init,
                    bool central, bool first_couplings = true);

void define_tp_layer_blocks_part1(py::object& cls);
void define_tp_layer_blocks_dotdot(py::object& cls);

}  // namespace kovra::lb
