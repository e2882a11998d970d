/*
 * Converts Python values into the id and complex types of the contour code and derives digits,
 * energies and weights from a snapshot of a path's attributes. PathInfo::read fills the snapshot
 * according to the path's kind; flags then splits a node id into the number of digits that
 * flag_width gives, and energy and gauss_weights compute from such digits. NodeIndex turns a
 * path's id list into a lookup from id to list position. In sum_node_values the processes agree on
 * failure before they sum, so a process whose own work failed must still make the call. Errors
 * leave as C++ exceptions that pybind11 turns into Python ones.
 */
#include "common.hpp"

#include "pyutil/errors.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kovra::contour::bind {

void raise_assertion() { kovra::py::raise_bare(PyExc_AssertionError); }

// error_already_set picks up the Python error that is pending, so PyErr_SetString has to run
// first. The two functions that set an error by hand both follow this order.
void raise_unbound_local(const std::string& message) {
    PyErr_SetString(PyExc_UnboundLocalError, message.c_str());
    throw py::error_already_set();
}

// The warning class is raised as an exception, not issued through the warnings module, so warning
// filters do not suppress it.
void raise_runtime_warning(const std::string& message) {
    PyErr_SetString(PyExc_RuntimeWarning, message.c_str());
    throw py::error_already_set();
}

id_t to_id(py::handle obj) {
    // A float is refused even when it is integral, such as 3.0. numpy's float64 derives from
    // Python's float and is refused here too.
    if (PyFloat_Check(obj.ptr())) throw py::type_error("node ids and digits must be integers, got a float");
    return py::cast<id_t>(obj);
}

// Integer and boolean arrays are converted in bulk; object arrays and other iterables go item by
// item through to_id. An empty list gives an empty vector, but an empty float array is still
// refused, because its dtype is tested before its length.
std::vector<id_t> to_ids(py::handle seq) {
    if (py::isinstance<py::array>(seq)) {
        auto a = py::reinterpret_borrow<py::array>(seq);
        const char kind = a.dtype().kind();
        if (kind != 'i' && kind != 'u' && kind != 'b' && !(kind == 'O'))
            throw py::type_error("node ids and digits must be integers, got an array of dtype " +
                                 std::string(py::str(a.dtype())));
        if (kind != 'O') {
            auto ints = kovra::py::to_array<py::array_t<id_t, py::array::c_style | py::array::forcecast>>(
                a.reshape({-1}));
            return std::vector<id_t>(ints.data(), ints.data() + ints.size());
        }
    }
    std::vector<id_t> out;
    for (auto item : py::iter(seq)) out.push_back(to_id(item));
    return out;
}

py::list id_list(const std::vector<id_t>& ids) {
    py::list out(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) out[i] = py::int_(ids[i]);
    return out;
}

py::array_t<id_t> id_array(const std::vector<id_t>& ids) {
    py::array_t<id_t> out(static_cast<py::ssize_t>(ids.size()));
    // An empty vector may return a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!ids.empty()) std::memcpy(out.mutable_data(), ids.data(), ids.size() * sizeof(id_t));
    return out;
}

cdouble to_complex(py::handle obj) {
    Py_complex c = PyComplex_AsCComplex(obj.ptr());
    // -1.0 is also a legitimate real part, so the pending error decides whether the conversion
    // failed.
    if (c.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return {c.real, c.imag};
}

bool is_complex_number(py::handle obj) {
    if (PyComplex_Check(obj.ptr())) return true;
    // numpy's complex64 does not derive from Python's complex, so the dtype decides for it. An
    // array with a complex dtype counts as well.
    if (py::hasattr(obj, "dtype")) {
        py::object dt = obj.attr("dtype");
        if (py::hasattr(dt, "kind")) return py::cast<std::string>(dt.attr("kind")) == "c";
    }
    return false;
}

py::object number(cdouble value, bool as_complex) {
    if (as_complex) return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(value.real(), value.imag()));
    return py::float_(value.real());
}

// --- paths ------------------------------------------------------------------------------

PathInfo PathInfo::read(py::handle path) {
    PathInfo p;
    py::object type = path.attr("type");
    p.type_text = py::str(type);
    // A type that is no string, or an unlisted name, leaves the kind unknown without an error
    // here. The error comes when digits or an energy are asked for, with type_text in its message.
    if (py::isinstance<py::str>(type)) {
        if (p.type_text == "Gaussian") p.kind = PathKind::gaussian;
        else if (p.type_text == "linear") p.kind = PathKind::linear;
        else if (p.type_text == "poles") p.kind = PathKind::poles;
    }
    py::object begin = path.attr("begin"), end = path.attr("end");
    p.begin = to_complex(begin);
    p.end = to_complex(end);
    // Taken from the original objects, because p.begin and p.end are complex whatever the caller
    // passed.
    p.complex_values = is_complex_number(begin) || is_complex_number(end);
    // The attributes are the caller's to change (or come from a pickle): what node ids
    // are built from is checked here, so that no id arithmetic can leave 64 bits.
    p.index = to_id(path.attr("index"));
    if (p.index < 1 || p.index > 9)
        throw py::value_error("path index must be one decimal digit 1..9, got " + std::to_string(p.index));
    p.maxdepth = checked_maxdepth(path.attr("maxdepth"));
    p.kt = py::cast<double>(path.attr("kt"));
    p.full_nodes = py::cast<bool>(path.attr("full_nodes"));
    if (p.kind == PathKind::gaussian) {
        p.num = to_id(path.attr("num"));
        if (p.num < 1 || p.num > pow10(max_depth_limit))
            throw py::value_error("num of a Gaussian path must be 10^maxdepth, got " + std::to_string(p.num));
    }
    if (p.kind == PathKind::linear) p.ne = to_id(path.attr("ne"));
    if (p.kind == PathKind::poles) {
        p.poles_num = py::cast<int>(path.attr("poles_num"));
        p.bias_step = py::cast<double>(path.attr("bias_step"));
        p.window_begin = py::cast<double>(path.attr("bias_window_begin"));
        p.window_end = py::cast<double>(path.attr("bias_window_end"));
    }
    return p;
}

id_t PathInfo::pole_grid() const { return pole_grid_count(window_begin, window_end, bias_step); }

// Digits that follow from the kind: a Gaussian path of maxdepth 7 has 7, or 8 with the path digit.
// An unknown kind ends in raise_unbound_local, which does not return, so no value is needed after
// the switch.
int PathInfo::flag_width(bool path_flag) const {
    switch (kind) {
        case PathKind::gaussian:
            return maxdepth + (path_flag ? 1 : 0);
        case PathKind::linear:
            if (ne < 1) throw py::value_error("linear path without points");
            return linear_digits(ne) + (path_flag ? 1 : 0);
        case PathKind::poles:
            // A pole id outside the dense set is path digit, family, pole: pole 2 of family 1 on
            // path 4 is 412. Its width is 3 with either value of path_flag, so the path digit has
            // to be dropped before energy is called.
            if (!full_nodes) return 3;
            return pole_grid_digits(pole_grid(), poles_num) + (path_flag ? 1 : 0);
        case PathKind::unknown:
            break;
    }
    raise_unbound_local("Wrong path type " + type_text + ": node ids of this path have no digit layout");
}

std::vector<id_t> PathInfo::flags(id_t nid, bool path_flag) const {
    if (kind == PathKind::gaussian) {
        // With num = 1000 an id may have three digits, or four once the path digit leads, so the
        // bound becomes 10000. An id at or above the bound raises AssertionError.
        const id_t bound = path_flag ? num * 10 : num;
        if (!(nid < bound)) raise_assertion();
    }
    const auto d = id_digits(nid, flag_width(path_flag));
    return std::vector<id_t>(d.begin(), d.end());
}

cdouble PathInfo::energy(const std::vector<id_t>& flags) const {
    switch (kind) {
        case PathKind::gaussian: {
            if (flags.size() != static_cast<std::size_t>(maxdepth))
                throw py::value_error("a node of a Gaussian path of maxdepth " + std::to_string(maxdepth) +
                                      " has " + std::to_string(maxdepth) + " digits after the path digit, got " +
                                      std::to_string(flags.size()));
            // t is the fraction of the way along the path: 0 gives begin and 1 gives end.
            const double t = gauss_position(flags);
            return t * (end - begin) + begin;
        }
        case PathKind::linear: {
            const id_t n = digits_to_id(flags);
            if (full_nodes) {
                // The dense node set numbers the points from 0.
                if (n < 0 || n >= ne) throw py::index_error("point " + std::to_string(n) + " outside the path");
                const cdouble step = (end - begin) / static_cast<double>(ne - 1);
                return begin + static_cast<double>(n) * step;
            }
            if (n < 0 || n > ne) throw py::index_error("point " + std::to_string(n) + " outside the path");
            // Point 0 stands for the last point.
            return n == 0 ? end : linspace_point(begin, end, ne, n - 1, complex_values);
        }
        case PathKind::poles: {
            if (flags.empty()) throw py::value_error("a pole node needs its digits");
            if (full_nodes) {
                const id_t line = digits_to_id(std::vector<id_t>(flags.begin(), flags.end() - 1));
                const id_t g = pole_grid();
                if (line < 0 || line >= g) throw py::index_error("pole grid line " + std::to_string(line) + " outside 0.." + std::to_string(g - 1));
                // The dense pole set numbers its poles from 0.
                const double e = linspace_point(window_begin, window_end, g, line, false).real();
                return {e, pole_height(flags.back() + 1, kt)};
            }
            if (flags.size() != 2) throw py::value_error("a pole node has two digits after the path digit (family, pole)");
            const id_t f = flags[0];
            if (f != 1 && f != 2) throw py::index_error("pole family " + std::to_string(f) + " outside 1..2");
            // Family 1 stands above begin and family 2 above end; the pole digit counts from 1
            // here, so it goes to pole_height unchanged.
            return (f == 1 ? begin : end) + cdouble(0.0, pole_height(flags[1], kt));
        }
        case PathKind::unknown:
            break;
    }
    raise_unbound_local("Wrong path type " + type_text + ": no energy for its node ids");
}

// Unlike energy, this expects the path digit in front and drops it itself. The complex span end -
// begin goes into the weights.
NodeWeights PathInfo::gauss_weights(const std::vector<id_t>& flags) const {
    if (flags.size() != static_cast<std::size_t>(maxdepth) + 1)
        throw py::value_error("the weight of a Gaussian node needs its path digit and " + std::to_string(maxdepth) +
                              " further digits, got " + std::to_string(flags.size()));
    return kovra::contour::gauss_weights(std::vector<id_t>(flags.begin() + 1, flags.end()), end - begin);
}

// A snapshot of the list: ids appended to nids later are not found, so build a new index after
// storing nodes.
NodeIndex::NodeIndex(py::handle path) {
    py::object nids = path.attr("nids");
    std::ptrdiff_t i = 0;
    for (auto item : py::iter(nids)) {
        pos_.emplace(to_id(item), i);  // keeps the first position of an id
        ++i;
    }
}

std::ptrdiff_t NodeIndex::find(id_t nid) const {
    auto it = pos_.find(nid);
    return it == pos_.end() ? -1 : it->second;
}

// --- communicator ---------------------------------------------------------------------

int comm_rank(py::handle comm) { return py::cast<int>(comm.attr("rank")); }
int comm_size(py::handle comm) { return py::cast<int>(comm.attr("size")); }

void comm_sum(py::handle comm, py::array& a) { comm.attr("sum")(a); }

void sum_node_values(py::handle comm, py::array_t<cdouble>& values, std::exception_ptr error, const std::string& step) {
    kovra::py::agree_on_failure(comm, error, step);
    if (values.size() > 0) {
        // arr refers to the same numpy buffer as values, so the in-place sum reaches the caller's
        // array. Every process must pass the same size, or some would skip the sum that others
        // wait in.
        py::array arr = values;
        comm_sum(comm, arr);
    }
}

int checked_maxdepth(py::handle obj) {
    const std::int64_t m = kovra::py::as_index(obj, "maxdepth");
    if (m < 1 || m > max_depth_limit)
        throw py::value_error("maxdepth must be between 1 and " + std::to_string(max_depth_limit) + ", got " +
                              std::to_string(m));
    return static_cast<int>(m);
}

// A None is a value that the convergence test has released; reading it is an error and not a zero
// diagonal.
void copy_node_value(py::handle value, std::size_t n, cdouble* out, id_t nid) {
    if (value.is_none())
        throw py::value_error("node " + std::to_string(nid) + ": its stored value was released");
    // numpy's own error for a value that holds no numbers (ensure() would clear it)
    py::array_t<cdouble, py::array::forcecast> a(py::reinterpret_borrow<py::object>(value));
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
        throw py::value_error("node " + std::to_string(nid) + ": expected a Green's-function diagonal of " +
                              std::to_string(n) + " entries, got shape " + std::string(py::str(py::tuple(a.attr("shape")))));
    // The array may be a strided view, such as every second entry or a reversed one, so steps are
    // counted in elements and kept signed.
    const auto stride = a.strides(0) / static_cast<py::ssize_t>(sizeof(cdouble));
    const cdouble* src = a.data();
    for (std::size_t i = 0; i < n; ++i) out[i] = src[static_cast<py::ssize_t>(i) * stride];
}

}  // namespace kovra::contour::bind
