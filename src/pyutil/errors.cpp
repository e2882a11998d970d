/*
 * Raises Python exceptions from C++ by one pattern: set the interpreter's error indicator, then
 * throw error_already_set, which takes the error over and carries it through the C++ frames.
 * set_error_from_current_exception works the other way and leaves the indicator set without
 * throwing. The header's naming_file joins the two, so that raise_naming_file receives a Python
 * error whatever a step threw. All of this touches interpreter state, so the interpreter lock must
 * be held.
 */
#include "pyutil/errors.hpp"

#include <new>

namespace kovra::py {

void raise_python(pybind11::handle exc_type, const std::string& message) {
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw pybind11::error_already_set();
}

// Rethrows the exception in flight to sort it by type, so a call outside a handler would end the
// program. The specific handlers must stay ahead of std::exception, which would otherwise catch
// bad_alloc and pybind11's exceptions too and turn them into RuntimeError.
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
    // -1 is a valid value as well as the error mark, so only a pending error, such as an overflow,
    // tells them apart.
    if (v == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
    return v;
}

void raise_naming_file(pybind11::error_already_set& e, const std::string& file, const std::string& detail) {
    namespace pb = pybind11;
    pb::object value = e.value();
    if (!PyObject_IsInstance(value.ptr(), PyExc_Exception)) throw e;
    pb::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    const std::string message = pb::str(value);
    const std::string prefix = file + ": ";
    const bool starts = message.compare(0, prefix.size(), prefix) == 0;
    if (detail.empty() && message.find(file) != std::string::npos) throw e;
    const std::string where = file + detail;
    pb::object renamed;
    try {
        if (PyObject_IsInstance(value.ptr(), PyExc_OSError) && !value.attr("errno").is_none()) {
            pb::object filename = value.attr("filename");
            pb::object text = value.attr("strerror");
            if (filename.is_none()) filename = pb::str(file);
            else if (!detail.empty()) text = pb::str(std::string(pb::str(text)) + detail);
            renamed = cls(value.attr("errno"), text, filename);
        } else if (PyObject_IsInstance(value.ptr(), PyExc_UnicodeDecodeError) ||
                   PyObject_IsInstance(value.ptr(), PyExc_UnicodeEncodeError)) {
            // The Unicode errors need all five arguments, so the file can only be named by
            // extending the reason.
            renamed = cls(value.attr("encoding"), value.attr("object"), value.attr("start"), value.attr("end"),
                          std::string(pb::str(value.attr("reason"))) + ", in " + where);
        } else {
            // With file "a.dat", detail " (part 2)" and message "a.dat: bad header", rest is "bad
            // header" and the new message "a.dat (part 2): bad header".
            const std::string rest = starts ? message.substr(prefix.size()) : message;
            renamed = cls(rest.empty() ? where : where + ": " + rest);
        }
    } catch (pb::error_already_set&) {
        // A constructor that refuses these arguments must not hide the original error; the empty
        // object selects the fallback below.
        renamed = pb::object();
    }
    if (!renamed || !PyObject_IsInstance(renamed.ptr(), cls.ptr())) {
        // A class of its own making that takes other arguments: named by a note.
        if (pb::hasattr(value, "add_note")) value.attr("add_note")(where);
        throw e;
    }
    PyException_SetCause(renamed.ptr(), value.inc_ref().ptr());   // steals the reference
    PyException_SetContext(renamed.ptr(), value.inc_ref().ptr());  // steals the reference
    // Keeps the traceback pointing to where the error first arose.
    if (e.trace()) PyException_SetTraceback(renamed.ptr(), e.trace().ptr());
    PyErr_SetObject(cls.ptr(), renamed.ptr());
    throw pb::error_already_set();
}

void raise_linalg_error(const std::string& message) {
    auto linalg = pybind11::module_::import("numpy.linalg");
    raise_python(linalg.attr("LinAlgError"), message);
}

}  // namespace kovra::py
