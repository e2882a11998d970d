#pragma once
// Shared pieces of kovra.transport.contour: the C++ view of a Path's attributes, node
// energies and weights from digits, and the collective helpers of the contour.
#include "core/quadrature.hpp"
#include "core/refinement.hpp"
#include "pyutil/pyutil.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovra::contour::bind {

namespace py = pybind11;

// The classes keep their state in the instance __dict__; the C++ part is empty.
struct EnergyNodeState {};
struct PathState {};
struct ContourState {};

/// The instance behind a new-style __init__ (its C++ part is created here).
template <class T>
py::handle construct_instance(py::detail::value_and_holder& v_h) {
    v_h.value_ptr() = new T();
    return py::handle(reinterpret_cast<PyObject*>(v_h.inst));
}

/// __getstate__/__setstate__ over the instance __dict__, so objects pickle (protocol 2),
/// copy, and load pickles written by a plain Python class of the same name. Protocols 0
/// and 1 reduce as 2 does: Python's own route for them calls the nearest built-in base
/// with the instance, which for a pybind11 class ends the interpreter.
template <class T, class Cls>
void add_dict_pickling(Cls& cls) {
    cls.def(py::pickle([](py::object self) { return py::dict(self.attr("__dict__")); },
                       [](py::dict state) { return std::make_pair(T(), state); }));
    cls.def("__reduce_ex__", [](py::handle self, int protocol) {
        return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, std::max(protocol, 2));
    });
}

// --- exceptions the module raises by name ---------------------------------------------
[[noreturn]] void raise_assertion();
[[noreturn]] void raise_unbound_local(const std::string& message);
[[noreturn]] void raise_runtime_warning(const std::string& message);

// --- conversions ----------------------------------------------------------------------
id_t to_id(py::handle obj);
std::vector<id_t> to_ids(py::handle seq);
py::list id_list(const std::vector<id_t>& ids);
py::array_t<id_t> id_array(const std::vector<id_t>& ids);
/// Decimal digits of n >= 0, most significant first.
std::vector<id_t> id_digits_vector(id_t n);
cdouble to_complex(py::handle obj);
/// True for a Python or numpy complex number.
bool is_complex_number(py::handle obj);
/// A Python complex, or float when `as_complex` is false.
py::object number(cdouble value, bool as_complex);

// --- paths ----------------------------------------------------------------------------
enum class PathKind { gaussian, linear, poles, unknown };

/// What the computations read of a Path, taken once from its attributes.
struct PathInfo {
    PathKind kind = PathKind::unknown;
    std::string type_text;
    cdouble begin, end;
    bool complex_values = false;  // begin or end complex
    id_t index = 0;
    int maxdepth = 0;
    id_t num = 0;       // 10^maxdepth (the path's own attribute)
    id_t ne = 0;        // linear paths
    double kt = 0.0;
    bool full_nodes = false;
    int poles_num = 4;
    double bias_step = 0.1, window_begin = -3, window_end = 3;

    static PathInfo read(py::handle path);
    /// Digits of a node id of this path (with the path digit first when `path_flag`).
    int flag_width(bool path_flag) const;
    /// get_flags: the digits, with the size check of Gaussian ids.
    std::vector<id_t> flags(id_t nid, bool path_flag) const;
    /// get_energy of the digits after the path digit.
    cdouble energy(const std::vector<id_t>& flags) const;
    /// Lobatto/Kronrod weights of a Gaussian node from its digits with the path digit.
    NodeWeights gauss_weights(const std::vector<id_t>& flags) const;
    /// Number of points of the dense pole grid.
    id_t pole_grid() const;
};

/// First position of each node id in a path's `nids`.
class NodeIndex {
public:
    explicit NodeIndex(py::handle path);
    /// Position of `nid`, or -1 when this process does not hold it.
    std::ptrdiff_t find(id_t nid) const;

private:
    std::unordered_map<id_t, std::ptrdiff_t> pos_;
};

// --- communicator ---------------------------------------------------------------------
int comm_rank(py::handle comm);
int comm_size(py::handle comm);
/// In-place sum of an array over the communicator.
void comm_sum(py::handle comm, py::array& a);
/// Agreement on the step's failure (kovra::py::agree_on_failure), then the in-place sum
/// of node values: each value has one holder and the others add exact zeros, so every
/// process receives the values themselves.
void sum_node_values(py::handle comm, py::array_t<cdouble>& values, std::exception_ptr error, const std::string& step);

/// maxdepth of a path or contour: 1 .. max_depth_limit (node ids stay within 64 bits).
int checked_maxdepth(py::handle obj);

/// A node value (a Green's-function diagonal) as n complex numbers; raises ValueError
/// on any other shape.
void copy_node_value(py::handle value, std::size_t n, cdouble* out, id_t nid);

// --- the classes ------------------------------------------------------------------------
py::object bind_energy_node(py::module_& m);
py::object bind_path(py::module_& m);
py::object bind_contour(py::module_& m);

}  // namespace kovra::contour::bind
