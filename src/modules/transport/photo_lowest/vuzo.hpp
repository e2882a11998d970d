#pragma once
/** Internals of kovra.transport.photo_lowest shared by its sources.
 *
 * Vuzo's state lives in its instance __dict__; the methods here read it through
 * attribute lookup and call one another the same way, so a subclass or an instance
 * attribute that replaces a method is the one called. */
#include "core/photocurrent.hpp"
#include "core/types.hpp"
#include "pyutil/photon.hpp"
#include "pyutil/pyutil.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace kovra::photo {

namespace py = pybind11;

using kovra::py::photon::Module;

using kovra::py::photon::as_complex;
using kovra::py::photon::as_double;
using kovra::py::photon::raise_assertion;
using kovra::py::photon::raise_value_error;

// ---- evaluation helpers (evaluation.cpp) -------------------------------------------

/// Block sizes of the layout ll_index: the central region and, per lead, its layers.
struct Layout {
    Eigen::Index central = 0;
    std::vector<std::vector<Eigen::Index>> layers;  ///< layers[k][p]: layer p + 1 of lead k
    std::size_t lead_num() const { return layers.size(); }
    Eigen::Index end(std::size_t k) const { return layers[k].back(); }
};
Layout layout_of(py::object self);
/// ValueError unless the layered matrix has the layout's blocks.
void check_layered(const LayeredMatrix<cdouble>& m, const Layout& lay, const std::string& what);
/// The self-energy matrices (`.mat`) of one position, checked against the end layers.
std::vector<MatrixXc> sigma_matrices(py::handle sigma, const Layout& lay, const std::string& what);

/// The light coupling matrix of k-point k times MP, and its adjoint.
struct Coupling {
    LayeredMatrix<cdouble> m, mh;
};
Coupling light_coupling(py::object self, py::handle k, const Layout& lay);
/// ValueError unless a usable polarisation is set (checked before any self-energy).
void check_polarisation(py::object self);
/// The lead pairs as index pairs (ValueError for a pair of another length, IndexError
/// for a lead outside 0 .. lead_num - 1).
std::vector<std::pair<long, long>> lead_pairs(py::object self, std::size_t nlead);
/// The settings of one evaluation that do not depend on the position.
PhotoSettings base_settings(const Module& mod, py::object self, std::size_t nlead);
py::tuple terms_tuple(const PhotoTerms& t);

// ---- class parts, one per source file ---------------------------------------------
void define_setup(const Module& mod, py::object& cls);
void define_chains(const Module& mod, py::object& cls);
void define_lines(const Module& mod, py::object& cls);
void define_evaluation(const Module& mod, py::object& cls);
void define_walk(const Module& mod, py::object& cls);

}  // namespace kovra::photo
