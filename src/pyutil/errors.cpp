#include "pyutil/errors.hpp"

#include <new>

namespace kovra::py {

void raise_python(pybind11::handle exc_type, const std::string& message) {
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw pybind11::error_already_set();
}

void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (pybind11::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void raise_bare(pybind11::handle exc_type) {
    PyErr_SetNone(exc_type.ptr());
    throw pybind11::error_already_set();
}

void raise_object(pybind11::handle exc_type, pybind11::handle value) {
    const int own = PyExceptionInstance_Check(value.ptr()) ? PyObject_IsInstance(value.ptr(), exc_type.ptr()) : 0;
    if (own < 0) throw pybind11::error_already_set();
    if (own) {
        // raised as it is, under its own class (a subclass of exc_type, perhaps)
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
    } else {
        // PyErr_SetObject takes a tuple for the argument list and None for none at all:
        // one argument always goes in a tuple of its own.
        PyObject* args = PyTuple_Pack(1, value.ptr());
        if (!args) throw pybind11::error_already_set();
        PyErr_SetObject(exc_type.ptr(), args);
        Py_DECREF(args);
    }
    throw pybind11::error_already_set();
}

std::int64_t as_index(pybind11::handle value, const char* what) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        raise_python(PyExc_TypeError,
                     std::string(what) + " must be an integer, not " +
                         std::string(pybind11::str(pybind11::type::handle_of(value).attr("__name__"))));
    }
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
    return v;
}

void raise_linalg_error(const std::string& message) {
    auto linalg = pybind11::module_::import("numpy.linalg");
    raise_python(linalg.attr("LinAlgError"), message);
}

}  // namespace kovra::py
