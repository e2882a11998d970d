#include "pyutil/literal_writer.hpp"

#include "pyutil/literal.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cmath>
#include <optional>

namespace kovra::py {

namespace pb = pybind11;

namespace {

/// The kinds a value is told apart by: NumPy's scalars and arrays, the abstract
/// mappings, sets and sequences, and numbers.
struct Kinds {
    pb::object ndarray, generic, number, bool_, character, complexfloating;
    pb::object mapping, set, sequence, numeric;
};

const Kinds& kinds() {
    PYBIND11_CONSTINIT static pb::gil_safe_call_once_and_store<Kinds> store;
    return store
        .call_once_and_store_result([] {
            auto np = pb::module_::import("numpy");
            auto abc = pb::module_::import("collections.abc");
            return Kinds{np.attr("ndarray"),         np.attr("generic"),   np.attr("number"),
                         np.attr("bool_"),           np.attr("character"), np.attr("complexfloating"),
                         abc.attr("Mapping"),        abc.attr("Set"),      abc.attr("Sequence"),
                         pb::module_::import("numbers").attr("Number")};
        })
        .get_stored();
}

bool is_instance(pb::handle value, const pb::object& type) {
    const int is = PyObject_IsInstance(value.ptr(), type.ptr());
    if (is < 0) throw pb::error_already_set();
    return is == 1;
}

/// "collections.OrderedDict", "numpy.longdouble", "range".
std::string type_name(pb::handle value) {
    pb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    const std::string module = pb::str(type.attr("__module__")), name = pb::str(type.attr("__qualname__"));
    return module == "builtins" ? name : module + "." + name;
}

/// Containers nest no deeper than this in a value the writer walks (a reader evaluates
/// 100 levels: the reading back refuses what lies between).
constexpr int max_walk_depth = 1000;

pb::object plain(pb::handle value, int depth, bool top);

/// An object of no literal kind: its text at the top of a value, refused inside one
/// (the whole value would read back as text).
pb::object no_literal_kind(pb::handle value, bool top) {
    if (top) return pb::str(value);
    throw UnstorableValue("it holds a " + type_name(value) +
                          ", which a data file keeps only as its text, and the whole value would read back as text: "
                          "store that item as its text, or the value as an array");
}

/// `x` (a NumPy floating scalar) as a double, when a double holds it exactly.
std::optional<double> exact_double(pb::handle x) {
    pb::float_ near(pb::module_::import("builtins").attr("float")(x));
    const double d = near.cast<double>();
    if (std::isnan(d)) return d;
    const int equal = PyObject_RichCompareBool(near.ptr(), x.ptr(), Py_EQ);
    if (equal < 0) throw pb::error_already_set();
    return equal ? std::optional<double>(d) : std::nullopt;
}

/// A NumPy scalar as Python's number, truth value or text of the same value.
pb::object numpy_scalar(pb::handle value, int depth, bool top) {
    const Kinds& k = kinds();
    if (!is_instance(value, k.number) && !is_instance(value, k.bool_) && !is_instance(value, k.character))
        return no_literal_kind(value, top);  // a date, a time span, raw bytes of a record
    pb::object item = value.attr("item")();
    if (!is_instance(item, k.generic)) return plain(item, depth, top);
    // A long double has no Python counterpart: a float (or complex) of its value, when
    // one holds it exactly.
    if (is_instance(value, k.complexfloating)) {
        const auto re = exact_double(value.attr("real")), im = exact_double(value.attr("imag"));
        if (re && im) return pb::reinterpret_steal<pb::object>(PyComplex_FromDoubles(*re, *im));
    } else if (const auto d = exact_double(value)) {
        return pb::float_(*d);
    }
    throw UnstorableValue("the " + type_name(value) + " " + std::string(pb::str(value)) +
                          " has more digits than a Python float holds: store float(value), or str(value) to keep "
                          "them");
}

[[noreturn]] void refuse_as(pb::handle value, const std::string& reads_as, const std::string& store) {
    throw UnstorableValue("a " + type_name(value) + " would read back as " + reads_as + ", not as one: store " + store);
}

/// `value` as the plain literal a reader gives back for it (see stored_value).
pb::object plain(pb::handle value, int depth, bool top) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyComplex_CheckExact(v) ||
        PyUnicode_CheckExact(v) || PyBytes_CheckExact(v))
        return pb::reinterpret_borrow<pb::object>(value);
    if (depth > max_walk_depth)
        throw UnstorableValue("lists, tuples, dicts or sets nested more than " + std::to_string(max_walk_depth) +
                              " deep, which a reader does not evaluate: store such values as arrays");
    const Kinds& k = kinds();
    if (is_instance(value, k.ndarray)) return plain(value.attr("tolist")(), depth, top);
    if (is_instance(value, k.generic)) return numpy_scalar(value, depth, top);
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
        pb::list items;
        for (pb::handle item : value) items.append(plain(item, depth + 1, false));
        if (PyList_CheckExact(v)) return std::move(items);
        return pb::tuple(items);
    }
    if (PyDict_CheckExact(v)) {
        pb::dict items;
        for (auto item : pb::reinterpret_borrow<pb::dict>(value))
            items[plain(item.first, depth + 1, false)] = plain(item.second, depth + 1, false);
        return std::move(items);
    }
    if (PySet_CheckExact(v)) {
        pb::set items;
        for (pb::handle item : value) items.add(plain(item, depth + 1, false));
        return std::move(items);
    }
    // Numbers and text of other subtypes (an IntEnum, a subclass of str) as the value of
    // their base type, as NumPy's are.
    PyObject* base = nullptr;
    if (PyLong_Check(v)) base = PyNumber_Long(v);
    else if (PyFloat_Check(v)) base = PyFloat_FromDouble(PyFloat_AsDouble(v));
    else if (PyComplex_Check(v)) base = PyComplex_FromCComplex(PyComplex_AsCComplex(v));
    else if (PyUnicode_Check(v)) base = PyUnicode_FromObject(v);
    else if (PyBytes_Check(v)) base = PyBytes_FromStringAndSize(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
    if (base) return plain(pb::reinterpret_steal<pb::object>(base), depth, top);
    if (PyErr_Occurred()) throw pb::error_already_set();
    // Containers and numbers of other types would come back as another type, or as text.
    if (PyFrozenSet_Check(v)) refuse_as(value, "a set", "set(value)");
    if (PyDict_Check(v) || is_instance(value, k.mapping)) refuse_as(value, "a dict", "dict(value)");
    if (PyAnySet_Check(v) || is_instance(value, k.set)) refuse_as(value, "a set", "set(value)");
    if (PyTuple_Check(v)) refuse_as(value, "a tuple", "tuple(value)");
    if (PyList_Check(v) || PyRange_Check(v) || is_instance(value, k.sequence))
        refuse_as(value, "a list", "list(value)");
    if (is_instance(value, k.numeric))
        refuse_as(value, "a float", "float(value), or str(value) to keep its digits");
    return no_literal_kind(value, top);
}

std::string text_of(PyObject* object) {
    PyObject* text = PyObject_Repr(object);
    if (!text) throw pb::error_already_set();
    return std::string(pb::reinterpret_steal<pb::str>(text));
}

/// The shortest text that reads back to `x` ("inf", "nan", "-0.0", "1e+16").
std::string float_text(double x) {
    char* text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw pb::error_already_set();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

/// Decimal digits up to the max_decimal_digits that every reader converts, hexadecimal
/// beyond (whatever limit this process set on Python's conversions: the file is read by
/// others), and where this process's limit is lower.
std::string integer_text(PyObject* x) {
    const std::size_t bits = pb::handle(x).attr("bit_length")().cast<std::size_t>();
    PyObject* text = bits <= max_decimal_bits ? PyObject_Str(x) : nullptr;
    if (!text && (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_ValueError))) {
        PyErr_Clear();
        text = PyNumber_ToBase(x, 16);
    }
    if (!text) throw pb::error_already_set();
    return std::string(pb::reinterpret_steal<pb::str>(text));
}

/// A complex number's text that reads back with the signs of its zeros. Python's own
/// ("(1-0j)", "-1j", "(-0+1j)") loses them: a sum promotes its real term to a complex
/// number of imaginary part +0.0 (and an imaginary literal has real part +0.0), so
/// 1 - 0j is (1, +0.0), -1j is (-0.0, -1.0), -0 is the integer 0. The real part
/// survives x - yj exactly (x - 0.0 keeps -0.0), the imaginary part 0.0 - y is -y (+0.0
/// for y = 0): so (x-yj) for an imaginary part that is negative or +0.0, and the negation
/// -((-x)-yj) for one that is positive or -0.0.
std::string complex_text(PyObject* z) {
    const Py_complex c = PyComplex_AsCComplex(z);
    const bool imag_negative = std::signbit(c.imag), imag_zero = c.imag == 0.0;
    const bool real_minus_zero = c.real == 0.0 && std::signbit(c.real);
    const bool real_plus_zero = c.real == 0.0 && !real_minus_zero;
    // Python's text reads back exactly but for a signed zero, or a +0.0 real part with a
    // negative imaginary part ("-1j").
    const bool python_text = !real_minus_zero && !(imag_zero && imag_negative) && !(real_plus_zero && imag_negative);
    if (python_text || !std::isfinite(c.imag)) return text_of(z);
    if (imag_negative && !imag_zero) return "(" + float_text(c.real) + "-" + float_text(-c.imag) + "j)";
    if (imag_zero && !imag_negative) return "(" + float_text(c.real) + "-0j)";
    return "-(" + float_text(-c.real) + "-" + (imag_zero ? std::string("0") : float_text(c.imag)) + "j)";
}

/// The literal text of `value` (a plain literal) appended to `out`.
void append_text(std::string& out, pb::handle value) {
    PyObject* v = value.ptr();
    const auto items = [&](char open, char close, bool pairs) {
        out += open;
        bool first = true;
        if (pairs) {
            for (auto item : pb::reinterpret_borrow<pb::dict>(value)) {
                if (!first) out += ", ";
                first = false;
                append_text(out, item.first);
                out += ": ";
                append_text(out, item.second);
            }
        } else {
            for (pb::handle item : value) {
                if (!first) out += ", ";
                first = false;
                append_text(out, item);
            }
        }
        if (open == '(' && PyTuple_GET_SIZE(v) == 1) out += ',';
        out += close;
    };
    if (v == Py_None) out += "None";
    else if (PyBool_Check(v)) out += v == Py_True ? "True" : "False";
    else if (PyLong_CheckExact(v)) out += integer_text(v);
    else if (PyFloat_CheckExact(v)) out += float_text(PyFloat_AS_DOUBLE(v));
    else if (PyComplex_CheckExact(v)) out += complex_text(v);
    else if (PyList_CheckExact(v)) items('[', ']', false);
    else if (PyTuple_CheckExact(v)) items('(', ')', false);
    else if (PyDict_CheckExact(v)) items('{', '}', true);
    else if (PySet_CheckExact(v) && PySet_GET_SIZE(v) == 0) out += "set()";
    else if (PySet_CheckExact(v)) items('{', '}', false);
    else out += text_of(v);  // str, bytes
}

bool same_double(double p, double q) {
    return (p == q && std::signbit(p) == std::signbit(q)) || (std::isnan(p) && std::isnan(q));
}

}  // namespace

StoredValue stored_value(pb::handle value) {
    StoredValue stored{std::string(), plain(value, 0, true)};
    if (!PyUnicode_CheckExact(stored.value.ptr())) {
        append_text(stored.text, stored.value);
        return stored;
    }
    // Text is stored as it is, unless a reader would evaluate that into something else
    // ("1", "None", "[1]", "'quoted'"): then in quotes, which read back as the text.
    stored.text = std::string(pb::str(stored.value));
    pb::object back;
    const auto route = read_plain(stored.text, back);
    if (route == PlainRead::parser || (route == PlainRead::value && !same_value(back, stored.value)))
        stored.text = text_of(stored.value.ptr());
    return stored;
}

bool same_value(pb::handle a, pb::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (Py_TYPE(x) != Py_TYPE(y)) return false;
    if (PyFloat_CheckExact(x)) return same_double(PyFloat_AS_DOUBLE(x), PyFloat_AS_DOUBLE(y));
    if (PyComplex_CheckExact(x)) {
        const Py_complex p = PyComplex_AsCComplex(x), q = PyComplex_AsCComplex(y);
        return same_double(p.real, q.real) && same_double(p.imag, q.imag);
    }
    if (PyList_CheckExact(x) || PyTuple_CheckExact(x)) {
        if (PySequence_Size(x) != PySequence_Size(y)) return false;
        for (Py_ssize_t i = 0, n = PySequence_Size(x); i < n; ++i)
            if (!same_value(PySequence_Fast_GET_ITEM(x, i), PySequence_Fast_GET_ITEM(y, i))) return false;
        return true;
    }
    if (PyDict_CheckExact(x)) {
        // In order: the reader builds the dict in the order of its text.
        if (PyDict_GET_SIZE(x) != PyDict_GET_SIZE(y)) return false;
        Py_ssize_t i = 0, j = 0;
        PyObject *kx, *vx, *ky, *vy;
        while (PyDict_Next(x, &i, &kx, &vx) && PyDict_Next(y, &j, &ky, &vy))
            if (!same_value(kx, ky) || !same_value(vx, vy)) return false;
        return true;
    }
    const int equal = PyObject_RichCompareBool(x, y, Py_EQ);
    if (equal < 0) throw pb::error_already_set();
    return equal == 1;
}

}  // namespace kovra::py
