#pragma once
// Shared pieces of kovra.transport.io: the exchange-file object's helpers.
#include <pybind11/pybind11.h>

#include "pyutil/agree.hpp"

#include <exception>
#include <string>

namespace kovra::io {

namespace py = pybind11;

using kovra::py::attempt;

/// `value` as a decimal integer without leading zeros (TypeError naming `what` otherwise).
std::string decimal(py::handle value, const char* what);

/// comm.rank and comm.size as integers.
long long comm_rank(py::handle comm);
long long comm_size(py::handle comm);

/// Python's `a + b` (str concatenation for paths, as the file names are formed).
py::object concat(py::handle a, py::handle b);

/// This process's temporary file of `bias_step`: dir_name + "/" + the name table's
/// KC_<k>_DC_<d>AD entry (the communicators' ranks of the moment) + "_bias_<b>".
py::object temporary_path(py::handle self, py::handle bias_step);

/// The merge of one bias step's temporary files into its step file.
void arrange_analysis_data(py::module_ module, py::object self, py::object n_bias_step, py::object n_ion_step,
                           py::object analysis_mode);

/// True for the names of temporary files, KC_<i>_DC_<j>AD_bias_<n> with decimal i, j, n.
bool is_temporary_name(const std::string& name);

}  // namespace kovra::io
