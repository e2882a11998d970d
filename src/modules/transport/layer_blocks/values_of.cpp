// The values a device's containers hold, as one string of bytes: what a caller that keeps a
// digest of them compares with the string of its last digest to know, without the digest,
// that nothing changed (a script may write into H's arrays in place, or set a new model).
// Walked in C: the containers of a chain of 30 orbitals hold some 360 objects, whose walk
// in Python cost 0.2 ms, more than an ordinary energy's T of such a device.
#include "values_of.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovra::lb {

namespace {

class Walk {
public:
    explicit Walk(std::size_t limit, std::size_t expected = 0) : limit_(limit) { out.reserve(expected); }

    /// False where `value` holds what the string cannot stand for (an object array, an
    /// object without a __dict__, more than `limit` bytes of arrays).
    bool add(PyObject* value) {
        if (value == Py_None) return tag('N');
        if (PyBool_Check(value)) return tag(value == Py_True ? 't' : 'f');
        if (PyArray_Check_(value)) return array(value);
        PyTypeObject* type = Py_TYPE(value);
        if (PyList_Check(value) || PyTuple_Check(value)) {
            PyObject* items = PySequence_Fast(value, "");
            if (!items) return failed();
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
            bool ok = tag('L') && of_type(type) && number(n);
            for (Py_ssize_t i = 0; ok && i < n; ++i) ok = add(PySequence_Fast_GET_ITEM(items, i));
            Py_DECREF(items);
            return ok;
        }
        if (PyDict_Check(value)) {
            PyObject *k, *v;
            Py_ssize_t at = 0;
            if (!(tag('D') && of_type(type) && number(PyDict_Size(value)))) return false;
            while (PyDict_Next(value, &at, &k, &v))
                if (!add(k) || !add(v)) return false;
            return true;
        }
        if (PyLong_Check(value)) {
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (x == -1 && PyErr_Occurred()) return failed();
            if (overflow) return tag('I') && of_type(type) && text(pybind11::repr(value));
            return tag('i') && of_type(type) && raw(&x, sizeof x);
        }
        if (PyFloat_Check(value)) {
            const double x = PyFloat_AS_DOUBLE(value);
            return tag('r') && of_type(type) && raw(&x, sizeof x);
        }
        if (PyComplex_Check(value)) {
            const Py_complex x = PyComplex_AsCComplex(value);
            return tag('c') && of_type(type) && raw(&x.real, sizeof x.real) && raw(&x.imag, sizeof x.imag);
        }
        if (PyUnicode_Check(value)) {
            Py_ssize_t n = 0;
            const char* s = PyUnicode_AsUTF8AndSize(value, &n);
            if (!s) return failed();
            return tag('s') && of_type(type) && number(n) && raw(s, static_cast<std::size_t>(n));
        }
        if (PyBytes_Check(value))
            return tag('b') && of_type(type) && number(PyBytes_GET_SIZE(value)) &&
                   raw(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
        if (PyType_Check(value)) return tag('y') && of_type(reinterpret_cast<PyTypeObject*>(value));
        if (pybind11::isinstance<pybind11::dtype>(value)) {
            // (the dtype's str names it but for structured ones, which its repr names)
            return tag('d') && element(pybind11::reinterpret_borrow<pybind11::dtype>(value));
        }
        if (PyObject_IsInstance(value, generic()) == 1) {
            pybind11::object a = pybind11::module_::import("numpy").attr("asarray")(pybind11::handle(value));
            return tag('g') && of_type(type) && array(a.ptr());
        }
        // An object: its class and its __dict__, each object once (again: the ordinal of
        // its first sighting, so that which parts are one object is read too).
        static PyObject* const dict_name = PyUnicode_InternFromString("__dict__");
        PyObject* state = PyObject_GetAttr(value, dict_name);
        if (!state) return failed();
        const pybind11::object held = pybind11::reinterpret_steal<pybind11::object>(state);
        if (!PyDict_Check(state)) return false;
        const auto [it, fresh] = seen_.emplace(value, seen_.size());
        if (!fresh) return tag('a') && number(static_cast<Py_ssize_t>(it->second));
        return tag('o') && of_type(type) && add(state);
    }

    std::string out;
    std::vector<PyObject*> types;  ///< borrowed: the classes met, each once

private:
    static bool PyArray_Check_(PyObject* value) { return pybind11::isinstance<pybind11::array>(value); }

    static PyObject* generic() {
        static PyObject* cls = pybind11::object(pybind11::module_::import("numpy").attr("generic")).release().ptr();
        return cls;
    }

    bool failed() {
        PyErr_Clear();
        return false;
    }
    bool tag(char c) {
        out.push_back(c);
        return true;
    }
    bool raw(const void* p, std::size_t n) {
        out.append(static_cast<const char*>(p), n);
        return true;
    }
    bool number(Py_ssize_t n) {
        const auto x = static_cast<std::int64_t>(n);
        return raw(&x, sizeof x);
    }
    bool text(pybind11::handle s) {
        const std::string t = pybind11::str(s);
        return number(static_cast<Py_ssize_t>(t.size())) && raw(t.data(), t.size());
    }
    /// A class by its address, kept alive by the caller with `types` (so that no other
    /// class takes its place while a string naming it is kept).
    bool of_type(PyTypeObject* type) {
        const auto it = type_ids_.find(type);
        std::size_t id = 0;
        if (it == type_ids_.end()) {
            id = types.size();
            type_ids_.emplace(type, id);
            types.push_back(reinterpret_cast<PyObject*>(type));
        } else {
            id = it->second;
        }
        const auto address = reinterpret_cast<std::uintptr_t>(type);
        return raw(&address, sizeof address) && number(static_cast<Py_ssize_t>(id));
    }
    /// An element type by its number, kind, character, byte order and size; by its str too
    /// where those leave it open (dates by their unit), by its repr where it has fields.
    bool element(const pybind11::dtype& d) {
        const char kind = d.kind(), code = d.char_(), order = d.byteorder();
        const char head[3] = {kind, code, order};
        if (!(number(d.num()) && raw(head, 3) && number(d.itemsize()))) return false;
        if (d.has_fields()) return text(pybind11::repr(d));
        if (kind == 'M' || kind == 'm' || kind == 'V') return text(d.attr("str"));
        return true;
    }
    bool array(PyObject* value) {
        pybind11::array a = pybind11::reinterpret_borrow<pybind11::array>(value);
        if (a.dtype().kind() == 'O' || a.dtype().has_fields()) return false;
        bytes_ += static_cast<std::size_t>(a.nbytes());
        if (bytes_ > limit_) return false;
        if (!(tag('A') && element(a.dtype()) && number(a.ndim()))) return false;
        for (Py_ssize_t d = 0; d < a.ndim(); ++d) number(a.shape(d));
        if (!(a.flags() & pybind11::array::c_style))
            a = pybind11::array::ensure(a, pybind11::array::c_style);
        if (!a) return failed();
        return raw(a.data(), static_cast<std::size_t>(a.nbytes()));
    }

    std::size_t limit_, bytes_ = 0;
    std::unordered_map<PyObject*, std::size_t> seen_;
    std::unordered_map<PyTypeObject*, std::size_t> type_ids_;
};

}  // namespace

void define_values_of(pybind11::module_& m) {
    m.def(
        "_values_of",
        [](pybind11::handle value, std::size_t limit) -> pybind11::object {
            // (the string's room: as long as the last one, which a caller asking again of
            // the same containers meets again)
            static thread_local std::size_t last = 0;
            Walk walk(limit, last);
            if (!walk.add(value.ptr())) return pybind11::none();
            last = walk.out.size();
            pybind11::tuple types(walk.types.size());
            for (std::size_t i = 0; i < walk.types.size(); ++i)
                types[i] = pybind11::reinterpret_borrow<pybind11::object>(walk.types[i]);
            return pybind11::make_tuple(pybind11::bytes(walk.out), types);
        },
        pybind11::arg("value"), pybind11::arg("limit"), R"doc(
(bytes, classes): every value `value` holds (numbers, strings, arrays by dtype, shape and
bytes, sequences and dicts item by item, objects by class and __dict__, each object once),
bitwise, as one string of bytes; equal strings (with the same classes, which the tuple keeps
alive) hold equal values. None where it holds an object array, an object without a
__dict__ or more than `limit` bytes of arrays.)doc");
}

}  // namespace kovra::lb
