#pragma once
/** Internals of kovra.transport.photo_lowest shared by its sources.
 *
 * Vuzo's state lives in its instance __dict__; the methods here read it through
 * attribute lookup and call one another the same way, so a subclass or an instance
 * attribute that replaces a method is the one called. */
#include "core/types.hpp"
#include "pyutil/photon.hpp"
#include "pyutil/pyutil.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace kovra::photo {

namespace py = pybind11;

/// The module whose names (Hartree, the switches, np, ...) the methods read at the call:
/// the switches are the module's copies, which a caller may set on the module.
struct Module {
    py::object m;
    double hartree() const { return py::cast<double>(m.attr("Hartree")); }
    bool debug() const { return py::cast<bool>(py::bool_(m.attr("debug"))); }
    bool dry_run() const { return py::cast<bool>(py::bool_(m.attr("dry_run"))); }
    py::object np() const { return m.attr("np"); }
};

[[noreturn]] void raise_value_error(const std::string& msg);
[[noreturn]] void raise_assertion();

/// A Python number as a double (TypeError when it is none).
double as_double(py::handle v, const char* what);
/// A real or complex Python number as a complex double.
cdouble as_complex(py::handle v, const char* what);

// ---- class parts, one per source file ---------------------------------------------
void define_setup(const Module& mod, py::object& cls);
void define_chains(const Module& mod, py::object& cls);
void define_lines(const Module& mod, py::object& cls);

}  // namespace kovra::photo
