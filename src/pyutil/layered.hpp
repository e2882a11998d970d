#pragma once
/** The blocks of a layered matrix (Tp_Layer_Blocks) read from and written to its Python
 *  state, for modules that reach the containers by attribute lookup only: the central
 *  block `mol_h.mat` and, per lead i, the blocks `diag_h[i][p].mat`, `upc_h[i][p].mat`,
 *  `dwnc_h[i][p].mat` of its real layers p = 0 .. lead_nlayer[i] - 2 (buffer slots are
 *  neither read nor written). */
#include "core/block_tridiagonal.hpp"

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace kovra::py {

/// The real-layer blocks as complex matrices (any real or complex dtype, any strides),
/// with `buffers` the buffer layers too (ex_lead_nlayer). AttributeError for a slot
/// without a block, ValueError for blocks that do not chain.
LayeredMatrix<cdouble> read_layered(pybind11::handle blocks, const std::string& what, bool buffers = false);

/// The same as real matrices where every block is a float64 array (no complex copy of a
/// real matrix), nothing otherwise.
std::optional<LayeredMatrix<double>> read_real_layered(pybind11::handle blocks, const std::string& what,
                                                       bool buffers = false);

/// Whether the layered matrix holds blocks yet (a work matrix made without a matrix
/// has none until a reset creates them).
bool has_blocks(pybind11::handle blocks);

/// Write `m` into the existing arrays of the real-layer blocks (complex, writeable, of
/// the shapes of m; ValueError/TypeError otherwise, before anything is written).
void write_layered(pybind11::handle blocks, const LayeredMatrix<cdouble>& m, const std::string& what);

/// A 2-D numeric array (or anything numpy takes as one) as a complex matrix.
MatrixXc complex_matrix(pybind11::handle a, const std::string& what);

}  // namespace kovra::py
