#pragma once
/** Internals shared by the Tp_Layer_Blocks sources and the containers. */
#include "common.hpp"

namespace kovra::lb {

/// Write the block pattern of the layout chosen by `ex` into dst. With zero_buffers the
/// buffer blocks are not read and zeros are written at their positions instead.
void write_pattern(py::handle self, py::array& dst, bool ex, bool zero_buffers);
/// nb, or ex_nb with ex.
Index dense_size(py::handle self, bool ex);
/// A Green's-function result in dense form: the blocks of the central region and the
/// real layers, zero everywhere else, buffer positions included (ex_nb wide with ex).
py::array dense_green(py::handle self, bool ex);
/// Make the workspace's dense results n x n (zeros when they are reallocated).
void fit_workspace(py::handle ws, Index n);
/// G(E_k, E_lead) for every lead k: the blocks at the end layers of the column of one
/// lead's end layer (inv_ne's [lead][k][-1]), for half of inv_ne's work on two leads.
py::list end_layer_column(py::object self, std::size_t lead);

void define_tp_layer_blocks_part1(py::object& cls);
void define_tp_layer_blocks_dotdot(py::object& cls);

}  // namespace kovra::lb
