#pragma once
// Shared pieces of kovra.transport.surrounding: the electrode sides and the
// surroundings of the scattering region.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pyutil/agree.hpp"

#include <exception>
#include <string>

namespace kovra::surrounding {

namespace py = pybind11;

using kovra::py::attempt;

/// The master of `comm` (rank 0) shares the outcome of a step that it alone performed
/// (`error`, null when it succeeded; ignored elsewhere) through one broadcast; when it
/// failed every process raises: the master its own exception, the others the same
/// message as ValueError or TypeError (RuntimeError for any other kind).
void settle_master_step(py::handle comm, bool master, const std::exception_ptr& error);

/// ValueError / TypeError raised as a C++ exception that becomes that Python error.
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);

/// `obj` as a numpy array (no copy); TypeError naming `what` otherwise.
py::array require_array(py::handle obj, const std::string& what);

/// comm.rank == 0.
bool is_master(py::handle comm);

/// The two boundary widths nn[0], nn[1] (integers of at least 1; ValueError otherwise).
std::pair<py::ssize_t, py::ssize_t> widths(py::handle nn, const char* what);

// Side -------------------------------------------------------------------------------------
void side_init(py::module_ module, py::object self, py::object direction, py::object kpt_comm,
               py::object domain_comm, py::object h);
void side_abstract_boundary(py::module_ module, py::object self, bool keep);
py::array side_slice(py::object self, py::object nn, py::object in_array);

// Surrounding: set-up and embedding -------------------------------------------------------
void surrounding_init(py::object self, py::object tp);
void surrounding_initialize(py::module_ module, py::object self, py::object tp);
void surrounding_allocate_workspace(py::module_ module, py::object self);
void surrounding_calculate_sides(py::object self);
py::object surrounding_capsule(py::object self, py::object tp, py::object nn, py::object loc_in_array,
                               py::object in_cap_array, py::object gd, py::object gd0);
py::object surrounding_uncapsule(py::object self, py::object tp, py::object nn, py::object in_array, py::object gd,
                                 py::object gd0);

// Surrounding: bias combination and per-iteration updates -----------------------------------
void surrounding_reset_bias(py::object self, py::object tp);
void surrounding_combine(py::module_ module, py::object self, py::object tp);
void surrounding_get_extra_density(py::object self, py::object tp, py::object vHt_g);
void surrounding_combine_vHt_g(py::object self, py::object tp, py::object vHt_g);
py::object surrounding_combine_nt_sG(py::object self, py::object tp, py::object nt_sG);
void surrounding_combine_dH_asp(py::module_ module, py::object self, py::object tp, py::object dH_asp);
void surrounding_refresh_vt_sG(py::module_ module, py::object self, py::object tp);

}  // namespace kovra::surrounding
