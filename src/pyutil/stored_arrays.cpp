/*
 * Turns objects read from a file into numeric NumPy arrays, with the cost estimated before NumPy
 * allocates. stored_numbers hands back an existing array once its dtype kind passes, and for lists
 * first walks the nesting with count_numbers, so that type errors and the memory check come before
 * asarray. converted does the same for a change of dtype, asking check_conversion before NumPy
 * makes the new array. The NumPy scalar types are looked up once and shared by later calls.
 */
#include "pyutil/stored_arrays.hpp"

#include "pyutil/checks.hpp"
#include "pyutil/errors.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cstdio>

namespace kovra::py {

namespace pb = pybind11;

namespace {

/// NumPy's scalar types of numbers and truth values (numpy.number, numpy.bool_).
const std::pair<pb::object, pb::object>& numpy_scalars() {
    // The store runs the import once even with several threads, and does not destroy the held
    // objects at exit, when the interpreter may already be gone.
    PYBIND11_CONSTINIT static pb::gil_safe_call_once_and_store<std::pair<pb::object, pb::object>> types;
    return types
        .call_once_and_store_result([] {
            auto np = pb::module_::import("numpy");
            return std::make_pair(pb::object(np.attr("number")), pb::object(np.attr("bool_")));
        })
        .get_stored();
}

// Kinds are NumPy's one-letter dtype codes; text ('U', 'S'), objects ('O') and dates ('M', 'm')
// fall outside.
bool numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c'; }

std::string type_of(pb::handle x) { return Py_TYPE(x.ptr())->tp_name; }

/// Lists nest no deeper than NumPy's dimensions.
constexpr int max_depth = 32;

/// The count of the numbers of a (nested) list or tuple, and whether any is complex;
/// TypeError naming `what` for anything that is not a number or such a list.
void count_numbers(pb::handle value, const std::string& what, int depth, std::size_t& count, bool& complex) {
    // The outermost list has depth 0 and its items 1, so numbers inside 32 lists pass and inside
    // 33 raise. The limit also ends the recursion for a list that contains itself.
    if (depth > max_depth)
        raise_python(PyExc_ValueError, what + ": lists nested more than " + std::to_string(max_depth) + " deep");
    PyObject* v = value.ptr();
    if (PyList_Check(v) || PyTuple_Check(v)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        for (Py_ssize_t i = 0; i < n; ++i) count_numbers(PySequence_Fast_GET_ITEM(v, i), what, depth + 1, count, complex);
        return;
    }
    // Python's bool passes as an int subclass; numpy.bool_ is not a numpy.number and needs its own
    // test.
    const auto& scalars = numpy_scalars();
    const bool number = PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v) ||
                        PyObject_IsInstance(v, scalars.first.ptr()) == 1 ||
                        PyObject_IsInstance(v, scalars.second.ptr()) == 1;
    if (!number) {
        // PyObject_IsInstance may return -1 with an exception set; it counts as no match here, and
        // must be cleared before another error is raised.
        PyErr_Clear();
        if (pb::isinstance<pb::array>(value))
            raise_python(PyExc_TypeError, what + ": a list holding arrays, where the package stores one array of "
                                                 "numbers (each a reference that a file may repeat many times over)");
        raise_python(PyExc_TypeError, what + ": a list holding a " + type_of(value) +
                                          ", where the package stores an array of numbers");
    }
    ++count;
    // Once true it stays true, since one complex item makes the whole array complex. The dtype is
    // read only for scalars that are not Python ints or floats, which finds numpy.complex64, no
    // subclass of Python's complex.
    complex = complex || PyComplex_Check(v) ||
              (!PyLong_Check(v) && !PyFloat_Check(v) && pb::dtype::from_args(value.attr("dtype")).kind() == 'c');
}

}  // namespace

pb::array stored_numbers(pb::handle value, const std::string& what) {
    if (pb::isinstance<pb::array>(value)) {
        auto a = pb::reinterpret_borrow<pb::array>(value);
        if (!numeric_kind(a.dtype().kind()))
            raise_python(PyExc_TypeError, what + ": an array of " + std::string(pb::str(a.dtype())) +
                                              ", where the package stores an array of numbers");
        return a;
    }
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        raise_python(PyExc_TypeError, what + ": a " + type_of(value) + ", where the package stores an array of numbers");
    std::size_t count = 0;
    bool complex = false;
    count_numbers(value, what, 0, count, complex);
    // Estimated at 8 bytes a number, or 16 as soon as one is complex: 1000 numbers with a single
    // complex one count as 16000 bytes.
    check_memory(static_cast<double>(count) * (complex ? 16.0 : 8.0), what + ": an array of " + std::to_string(count) +
                                                                           " numbers");
    pb::array out;
    try {
        out = pb::module_::import("numpy").attr("asarray")(value);
    } catch (pb::error_already_set& e) {
        // Only ValueError is reworded; other exceptions, such as a MemoryError, pass through
        // unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        raise_python(PyExc_ValueError, what + ": lists of uneven lengths, where the package stores an array (" +
                                           std::string(pb::str(e.value())) + ")");
    }
    // Items that pass one by one can still make another kind of array: 2**70 is a Python int but
    // gives dtype object, and numpy.timedelta64 counts as a numpy.number but has kind 'm'.
    if (!numeric_kind(out.dtype().kind()))  // integers beyond 64 bits
        raise_python(PyExc_TypeError, what + ": numbers that make an array of " + std::string(pb::str(out.dtype())) +
                                          ", where the package stores an array of numbers");
    return out;
}

void check_conversion(double from_bytes, double to_bytes, const std::string& what) {
    // The floor lets small arrays widen freely: 60,000 booleans to complex128 make 960,000 bytes,
    // under 120,000 + 1,048,576. A million booleans would make 16,000,000, over 3,048,576, and
    // raise.
    if (to_bytes > max_widening * from_bytes + conversion_floor) {
        char text[240];
        std::snprintf(text, sizeof text,
                      ": converting %.3g MB of stored values makes %.3g MB, more than %g times their size: the "
                      "package's files hold arrays that convert at most so",
                      from_bytes / 1e6, to_bytes / 1e6, max_widening);
        raise_python(PyExc_ValueError, what + text);
    }
    check_memory(to_bytes, what);
}

pb::array converted(const pb::array& a, const pb::dtype& dtype, const std::string& what) {
    // The sizes are multiplied as doubles, so a huge product cannot wrap round to a small one.
    check_conversion(static_cast<double>(a.nbytes()), static_cast<double>(a.size()) * static_cast<double>(dtype.itemsize()),
                     what);
    // An array that already has this dtype and C order may come back without a copy, sharing its
    // memory with the argument; a zero-dimensional one comes back with one dimension.
    return pb::module_::import("numpy").attr("ascontiguousarray")(a, dtype);
}

}  // namespace kovra::py
