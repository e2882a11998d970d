#include "pyutil/photon.hpp"

#include "pyutil/errors.hpp"

#include <cmath>

namespace kovra::py::photon {

namespace py = pybind11;

void show_part(py::handle module, py::handle x, const char* part) {
    module.attr("matshow")(x.attr(part));
    module.attr("colorbar")();
    module.attr("show")();
}

void mpisumtest(py::handle module, py::handle x) {
    py::object np = module.attr("np");
    py::object first = x[py::int_(0)];
    py::object y = np.attr("zeros")(first.attr("shape"), first.attr("dtype"));
    // In place, under numpy's casting rule: magnitudes into an integer y raise.
    for (py::handle ele : x) y.attr("__iadd__")(np.attr("abs")(ele));
    py::object world = module.attr("world");
    world.attr("sum")(y);
    py::module_::import("builtins").attr("print")(world.attr("rank"), np.attr("sum")(np.attr("abs")(y)));
}

py::object delta(py::handle x, py::handle a) {
    auto is_real_number = [](py::handle v) {
        return PyFloat_Check(v.ptr()) || (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()));
    };
    if (is_real_number(x) && is_real_number(a)) {
        const double xv = py::cast<double>(x), av = py::cast<double>(a);
        const double denominator = M_PI * (xv * xv + av * av);
        if (denominator == 0.0) raise_python(PyExc_ZeroDivisionError, "float division by zero");
        return py::float_(av / denominator);
    }
    py::object pi = py::module_::import("math").attr("pi");
    py::object xo = py::reinterpret_borrow<py::object>(x), ao = py::reinterpret_borrow<py::object>(a);
    return ao / (pi * (xo * xo + ao * ao));
}

namespace {
bool plain_identifier(const py::str& part) {
    const std::string s = part;
    if (s.empty() || s[0] == '_') return false;
    return py::cast<bool>(part.attr("isidentifier")());
}
}  // namespace

py::object get_info(py::handle self, py::handle name) {
    if (!py::isinstance<py::str>(name))
        raise_python(PyExc_AttributeError, "get_info: the name must be a string, got " +
                                               std::string(py::str(py::type::of(name).attr("__name__"))));
    py::list parts = py::reinterpret_borrow<py::str>(name).attr("split")(".");
    for (py::handle p : parts)
        if (!plain_identifier(py::reinterpret_borrow<py::str>(p)))
            raise_python(PyExc_AttributeError,
                         "get_info: " + std::string(py::repr(name)) +
                             " is no attribute name (a name or a dotted path of names that do not start with '_')");
    py::object obj = py::reinterpret_borrow<py::object>(self);
    for (py::handle p : parts) obj = obj.attr(p);
    return obj;
}

std::vector<py::object> unpack(py::handle obj, std::size_t n) {
    std::vector<py::object> items;
    py::iterator it = py::iter(obj);
    for (; it != py::iterator::sentinel(); ++it) {
        if (items.size() == n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (items.size() < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(items.size()) + ")");
    return items;
}

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object try_path(py::handle obj, const std::vector<const char*>& path) {
    try {
        py::object cur = py::reinterpret_borrow<py::object>(obj);
        for (const char* name : path) cur = cur.attr(name);
        return cur;
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return py::object();
    }
}

}  // namespace kovra::py::photon
