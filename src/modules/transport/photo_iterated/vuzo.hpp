#pragma once
/** Internals of kovra.transport.photo_iterated shared by its sources.
 *
 * Vuzo's state lives in its instance __dict__. Methods read it by attribute lookup, and
 * the public methods call one another the same way, so an instance attribute or a
 * subclass method that replaces one is the one called. The self-consistent loop runs its
 * per-energy sweeps in C++ on the same formulas as the single-energy methods. */
#include "core/types.hpp"
#include "pyutil/photon.hpp"
#include "pyutil/pyutil.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kovra::photoiter {

namespace py = pybind11;
using kovra::cdouble;
using CMatrix = kovra::MatrixX<cdouble>;

using kovra::py::photon::Module;

using kovra::py::photon::as_complex;
using kovra::py::photon::as_double;
using kovra::py::photon::raise_assertion;
using kovra::py::photon::raise_value_error;

/// A dense complex matrix of any array-like (one conversion, no Python loop).
CMatrix to_cmatrix(py::handle obj, const char* what);
/// A new C-ordered complex128 numpy matrix holding `m`.
py::array_t<cdouble> to_numpy_c(const CMatrix& m);

// ---- the energy-resolved matrices of one spin and k-point -------------------------
/// Fresh per-energy lists: the flag false, one list of lead self-energies per lead,
/// empty Gr, [lesser, greater] pairs of empty lists, an empty retarded photon list.
void reset_energy_matrices(py::object self);

// ---- methods, one function per method; module.cpp binds them in class order -------
void init(py::object self, py::object tp);
void set_kwargs(const Module& mod, py::object self, py::object tp);
py::dict set_default_parameters(py::object self);
void distribute_energy_points(py::object self);
void initialize(const Module& mod, py::object self, py::object tp);
void initialize_matrix(const Module& mod, py::object self, py::object tp);

}  // namespace kovra::photoiter
