/*
 * Takes any Python iterable apart into exactly n owned references, or raises the TypeError or
 * ValueError that Python's own unpacking would.
 */
#include "pyutil/sequences.hpp"

#include "pyutil/errors.hpp"

#include <string>

namespace kovra::py {

namespace pb = pybind11;

std::vector<pb::object> unpack(pb::handle seq, std::size_t n) {
    PyObject* it = PyObject_GetIter(seq.ptr());
    if (!it) {
        // Cleared first, since the attribute lookup and str below call into Python, which expects
        // no pending error.
        PyErr_Clear();
        raise_python(PyExc_TypeError, "cannot unpack non-iterable " +
                                          std::string(pb::str(pb::type::handle_of(seq).attr("__name__"))) + " object");
    }
    auto iter = pb::reinterpret_steal<pb::object>(it);
    std::vector<pb::object> items;
    // Reads one item past n: for n = 2 it stops at a third, so even an endless iterator is caught.
    while (items.size() <= n) {
        PyObject* next = PyIter_Next(iter.ptr());
        if (!next) {
            // Null means either exhaustion or an exception from the iterator; only the error
            // indicator tells them apart.
            if (PyErr_Occurred()) throw pb::error_already_set();
            break;
        }
        items.push_back(pb::reinterpret_steal<pb::object>(next));
    }
    if (items.size() > n) raise_python(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    if (items.size() < n)
        raise_python(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                           std::to_string(items.size()) + ")");
    return items;
}

}  // namespace kovra::py
