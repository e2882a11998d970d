// kovra.dft.io.netcdf: reader of the package's NetCDF data files.
#include "pyutil/checks.hpp"
#include "pyutil/module_body.hpp"
#include "pyutil/pyutil.hpp"

#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using cdouble = std::complex<double>;

// Looks the attribute up on the Python module at each call, so the class used is the one bound
// there at that moment, and the order in which the module body creates its classes does not matter
// to callers.
py::object module_attr(const char* name) { return py::module_::import("kovra.dft.io.netcdf").attr(name); }

/// Names a stored parameter text may use besides literals.
py::dict parameter_names() {
    auto np = py::module_::import("numpy");
    py::dict names;
    // Keys carry the prefix, such as "np.pi", so a stored text has to spell the constant that way
    // to match.
    for (const char* constant : {"pi", "e", "inf", "nan"}) names[py::str(std::string("np.") + constant)] = np.attr(constant);
    return names;
}

/// Whether a variable keeps complex numbers as a trailing axis "two" (real, imaginary).
bool is_complex_variable(const py::object& var) {
    // The variable needs at least one dimension, since index -1 of an empty tuple raises
    // IndexError. reader_get therefore returns scalar variables before asking.
    return var.attr("dimensions").attr("__getitem__")(-1).equal(py::str("two"));
}

/// The complex array whose real and imaginary parts are x[..., 0] and x[..., 1].
py::array_t<cdouble> combine(const py::object& x, const py::object& var) {
    // Only numbers make the parts of a complex number (a damaged header can turn the
    // variable into characters).
    const py::dtype stored(py::module_::import("numpy").attr("asarray")(x).attr("dtype"));
    const char kind = stored.kind();
    // Checked on the stored type before the cast below, because forcecast would turn digit strings
    // into numbers and drop the imaginary part of complex input.
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')
        throw py::value_error("variable " + std::string(py::repr(var)) + " holds " + std::string(py::str(stored)) +
                              " values, not the parts of complex numbers");
    // Integers, booleans and narrower floats become doubles here, and c_style guarantees the
    // contiguous layout that the memcpy relies on.
    py::array_t<double, py::array::c_style | py::array::forcecast> parts(x);
    // Indices that reach into the trailing axis end up here: for a (5, 2) variable, indices (1, 0)
    // leave a single number with ndim 0, which is refused.
    if (parts.ndim() == 0 || parts.shape(parts.ndim() - 1) != 2)
        throw py::value_error("variable " + std::string(py::repr(var)) +
                              ": the values read do not end in a (real, imaginary) axis of length 2");
    // Drops the last axis: parts of shape (3, 4, 2) give a result of shape (3, 4), and shape (2,)
    // gives a zero-dimensional array.
    std::vector<py::ssize_t> shape(parts.shape(), parts.shape() + parts.ndim() - 1);
    py::array_t<cdouble> result(shape);
    // A C-ordered (..., 2) array of doubles has the memory layout of std::complex<double>.
    static_assert(sizeof(cdouble) == 2 * sizeof(double), "complex is two doubles");
    // With shape (3, 4) this is 12 * 16 = 192 bytes, the same as the 24 doubles in parts.
    const auto bytes = static_cast<size_t>(result.size()) * sizeof(cdouble);
    if (bytes) {
        // The copy works on raw buffers that the local arrays keep alive, so other Python threads
        // may run during a large one.
        py::gil_scoped_release release;
        std::memcpy(static_cast<void*>(result.mutable_data()), parts.data(), bytes);
    }
    return result;
}

// --- Reader ------------------------------------------------------------------------------

void reader_init(py::object self, py::object filename, py::object comm) {
    self.attr("nc") = module_attr("NetCDFFile")(filename);
}

py::object reader_dimension(py::object self, py::object name) {
    return self.attr("nc").attr("dimensions")[name];
}

py::object reader_getitem(py::object self, py::object name, const py::dict& names) {
    py::object value = py::getattr(self.attr("nc"), name);
    if (!py::isinstance<py::str>(value)) return value[py::int_(0)];
    // What the texts of one file send to Python's parser is bounded together; a text
    // looked up again is not counted again.
    py::dict parsed = py::getattr(self, "_parsed_text", py::dict());
    self.attr("_parsed_text") = parsed;
    // Leaves out the entry of name itself. With 30 recorded for one text and 50 for another,
    // looking up the second again starts from 30, not 80.
    std::size_t others = 0;
    for (auto item : parsed)
        if (!item.first.equal(name)) others += item.second.cast<std::size_t>();
    const std::string file = py::repr(py::str(self.attr("nc").attr("_filename")));
    return kovra::py::naming_file(file, [&] {
        kovra::py::ParserAllowance allowance(others);
        py::object out = kovra::py::literal_or_text(value.cast<std::string>(), names, &allowance);
        // Stores this text's own share, so used() of 80 with others at 30 records 50. The
        // assignment replaces an earlier entry, and if parsing throws, the record stays as it was.
        parsed[name] = allowance.used() - others;
        return out;
    }, ", attribute " + std::string(py::repr(name)));
}

bool reader_has_array(py::object self, py::object name) {
    return self.attr("nc").attr("variables").attr("__contains__")(name).cast<bool>();
}

py::object reader_get(py::object self, py::object name, py::args indices) {
    py::object var = self.attr("nc").attr("variables")[name];
    // Must come before is_complex_variable, which reads the last dimension name and would raise
    // for a variable without dimensions.
    if (py::tuple(var.attr("shape")).size() == 0) return var.attr("getValue")();
    py::object x = var.attr("__getitem__")(indices);
    if (is_complex_variable(var)) return combine(x, var);
    return x;
}

py::object reader_get_reference(py::object self, py::object name, py::object indices) {
    // The name is resolved now, so an unknown variable fails here and not at the first read
    // through the reference.
    return module_attr("NetCDFReference")(self.attr("nc").attr("variables")[name], indices);
}

void reader_close(py::object self) { self.attr("nc").attr("close")(); }

// --- NetCDFReference ---------------------------------------------------------------------

void reference_init(py::object self, py::object var, py::object indices) {
    self.attr("var") = var;
    self.attr("indices") = indices;
    const bool cmplx = is_complex_variable(var);
    self.attr("cmplx") = py::bool_(cmplx);
    const auto n = static_cast<py::ssize_t>(py::len(indices));
    py::object stop = cmplx ? py::object(py::int_(-1)) : py::object(py::none());
    // Each leading index counts as one axis removed. For shape (3, 4, 5, 2) and two indices, a
    // complex variable gives slice(2, -1), hence (5,); a real variable of shape (3, 4, 5) gives
    // slice(2, None), also (5,).
    self.attr("shape") = py::tuple(var.attr("shape").attr("__getitem__")(
        py::module_::import("builtins").attr("slice")(n, stop)));
}

// When the indices use up all the axes, shape is empty and this raises IndexError.
py::object reference_len(py::object self) { return self.attr("shape").attr("__getitem__")(0); }

py::object reference_getitem(py::object self, py::object index) {
    // A bare integer or slice is wrapped so that the addition below joins two tuples.
    if (!py::isinstance<py::tuple>(index)) index = py::make_tuple(index);
    // Stored indices (1, 2) and index (0,) become (1, 2, 0), applied in one read. The stored
    // indices must be a tuple, as a list plus a tuple raises TypeError.
    PyObject* full = PyNumber_Add(self.attr("indices").ptr(), index.ptr());
    if (!full) throw py::error_already_set();
    py::object var = self.attr("var");
    // PyNumber_Add returned a new reference; stealing it hands ownership to the object, which
    // releases it.
    py::object x = var.attr("__getitem__")(py::reinterpret_steal<py::object>(full));
    if (self.attr("cmplx").cast<bool>()) return combine(x, var);
    return x;
}

}  // namespace

KOVRA_MODULE(netcdf, m) {
    m.doc() = R"doc(Reader of the package's NetCDF data files.

Parameters are the file's global attributes (text holding a literal is evaluated, other
text comes back as it is; a numeric attribute gives its first value), arrays are its
variables. A variable whose last dimension is named "two" holds complex numbers, real
parts at index 0 and imaginary parts at index 1 of that axis.
)doc";
    m.attr("np") = py::module_::import("numpy");
    // reader_init finds the file class under this name through module_attr, so the two must agree.
    m.attr("NetCDFFile") = py::module_::import("kovra.dft.io._netcdf_file").attr("NetCDFFile");

    py::object reader = kovra::py::make_class(m, "Reader", py::tuple(), py::dict(), R"doc(
Reader of a NetCDF data file.

Parameters
----------
filename : str
    The data file.
comm : communicator
    Required for the common reader interface, not used: every process that creates a
    reader opens and reads the file by itself.
)doc");
    kovra::py::add_method(reader, "__init__", &reader_init, py::arg("filename"), py::arg("comm"));
    kovra::py::add_method(reader, "dimension", &reader_dimension, py::arg("name"), "The length of dimension `name`.");
    // The names dict is built once, when the module loads, and shared by all readers, so lookups
    // must leave it unchanged.
    kovra::py::add_method(
        reader, "__getitem__",
        [names = parameter_names()](py::object self, py::object name) { return reader_getitem(self, name, names); },
        py::arg("name"), R"doc(
The parameter `name`: a global attribute. Text holding a literal (a number, None, True,
a list, a quoted string; np.pi, np.e, np.inf, np.nan) gives its value, any other text
comes back as it is; a numeric attribute gives its first value. Stored text is never
executed.
)doc");
    kovra::py::add_method(reader, "has_array", &reader_has_array, py::arg("name"),
                          "Whether the file has the variable `name`.");
    kovra::py::add_method(reader, "get", &reader_get, py::arg("name"), R"doc(
The variable `name`, or its part at the leading `indices` (integers or slices).

A variable without dimensions gives its value (indices are ignored); a complex
variable (last dimension "two") gives a new complex array without that axis.
)doc");
    kovra::py::add_method(reader, "get_reference", &reader_get_reference, py::arg("name"), py::arg("indices"),
                          "A `NetCDFReference` to the variable `name` below the tuple of leading `indices`.");
    kovra::py::add_method(reader, "close", &reader_close, "Close the file.");

    // reader_get_reference looks this class up by name when called, so a rename has to be made in
    // both places.
    py::object reference = kovra::py::make_class(m, "NetCDFReference", py::tuple(), py::dict(), R"doc(
Lazy reference to a variable of an open NetCDF data file below leading indices.

Nothing is read until the reference is indexed. ``shape`` is the variable's shape
without the leading indices (and without the "two" axis of a complex variable).
)doc");
    kovra::py::add_method(reference, "__init__", &reference_init, py::arg("var"), py::arg("indices"));
    kovra::py::add_method(reference, "__len__", &reference_len);
    kovra::py::add_method(reference, "__getitem__", &reference_getitem, py::arg("index"));
}
