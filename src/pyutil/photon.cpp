/*
 * Shared helpers for the photon calculators: they merge and check the settings a caller passes,
 * validate light and lead values, and put a few display and numeric functions on a module. In
 * apply_settings the object's own defaults come first, check_keys then refuses unknown names, and
 * accepted entries are laid over the defaults and written onto the object as attributes.
 * check_light reads those attributes, not the dictionary, so they must be set before it runs.
 * polarisation_direction leans on check_vector to exclude a zero length before it divides.
 * Rejected input leaves as a Python exception whose text names the setting concerned.
 */
#include "pyutil/photon.hpp"

#include "pyutil/checks.hpp"
#include "pyutil/errors.hpp"

#include <pybind11/complex.h>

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
    // The total takes shape and dtype from the first array, so x needs at least one item and the
    // others must broadcast to that shape.
    py::object y = np.attr("zeros")(first.attr("shape"), first.attr("dtype"));
    // In place, under numpy's casting rule: magnitudes into an integer y raise.
    for (py::handle ele : x) y.attr("__iadd__")(np.attr("abs")(ele));
    py::object world = module.attr("world");
    // The return value is dropped and y is read afterwards, so this counts on world.sum reducing
    // in place.
    world.attr("sum")(y);
    // For complex arrays y is complex with a zero imaginary part; the second abs turns the total
    // into a real number for printing.
    py::module_::import("builtins").attr("print")(world.attr("rank"), np.attr("sum")(np.attr("abs")(y)));
}

py::object delta(py::handle x, py::handle a) {
    // bool is a subclass of int in Python and is kept out here, so it takes the generic path
    // below. numpy.float64 is a subclass of float and takes the fast one.
    auto is_real_number = [](py::handle v) {
        return PyFloat_Check(v.ptr()) || (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()));
    };
    if (is_real_number(x) && is_real_number(a)) {
        const double xv = py::cast<double>(x), av = py::cast<double>(a);
        // Zero when x and a are both 0, but also when their squares underflow, as for 1e-200. C++
        // would then return inf or nan silently, so the error Python's own division gives is
        // raised by hand. With x = 0 and a = 1e-4 the result is 1 / (pi * 1e-4), about 3183.1.
        const double denominator = M_PI * (xv * xv + av * av);
        if (denominator == 0.0) raise_python(PyExc_ZeroDivisionError, "float division by zero");
        return py::float_(av / denominator);
    }
    py::object pi = py::module_::import("math").attr("pi");
    py::object xo = py::reinterpret_borrow<py::object>(x), ao = py::reinterpret_borrow<py::object>(a);
    return ao / (pi * (xo * xo + ao * ao));
}

namespace {
// The empty test must come before s[0] is read; empty parts come from names such as "a..b" or "".
// Refusing a leading underscore keeps private and special attributes such as __class__ out of
// reach.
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
    // The whole path is checked before the first lookup, so a bad last part is refused without
    // running a property of an earlier one.
    for (py::handle p : parts)
        if (!plain_identifier(py::reinterpret_borrow<py::str>(p)))
            raise_python(PyExc_AttributeError,
                         "get_info: " + std::string(py::repr(name)) +
                             " is no attribute name (a name or a dotted path of names that do not start with '_')");
    py::object obj = py::reinterpret_borrow<py::object>(self);
    for (py::handle p : parts) obj = obj.attr(p);
    return obj;
}

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object try_path(py::handle obj, const std::vector<const char*>& path) {
    try {
        py::object cur = py::reinterpret_borrow<py::object>(obj);
        // An empty path returns obj itself. Callers must test the result for null before using it.
        for (const char* name : path) cur = cur.attr(name);
        return cur;
    } catch (py::error_already_set& e) {
        // An AttributeError raised inside a property looks the same as a missing attribute and
        // also gives the null object.
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::object();
    }
}

void raise_value_error(const std::string& message) { raise_python(PyExc_ValueError, message); }

void raise_assertion() { raise_bare(PyExc_AssertionError); }

double as_double(py::handle v, const char* what) {
    if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    try {
        return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(v)));
    } catch (py::error_already_set& e) {
        // Only the TypeError of a failed conversion is reworded with the setting's name. Others
        // pass unchanged, for example the OverflowError of an integer too large for a double.
        if (!e.matches(PyExc_TypeError)) throw;
        raise_python(PyExc_TypeError, std::string(what) + ": expected a real number, got " + std::string(py::repr(v)));
    }
}

std::complex<double> as_complex(py::handle v, const char* what) {
    if (PyComplex_Check(v.ptr())) return {PyComplex_RealAsDouble(v.ptr()), PyComplex_ImagAsDouble(v.ptr())};
    try {
        // pybind11 clears the Python error of a failed conversion and throws its own cast_error,
        // which is why this catches a different type than as_double does.
        return py::cast<std::complex<double>>(v);
    } catch (py::cast_error&) {
        raise_python(PyExc_TypeError, std::string(what) + ": expected a number, got " + std::string(py::repr(v)));
    }
}

py::object new_list(py::handle seq) {
    PyObject* list = PySequence_List(seq.ptr());
    if (!list) throw py::error_already_set();
    // PySequence_List hands over a new reference, so it is stolen; borrowing it would leak the
    // list.
    return py::reinterpret_steal<py::object>(list);
}

// Both check_keys and apply_settings read these sets, so a name added here is at once allowed and
// turned into an attribute. The sets are static, which keeps the returned reference valid after
// the call.
const std::set<std::string>& accepted_keys(Calculator which) {
    // spinpol and photon_number are not among them: they keep their defaults.
    static const std::set<std::string> lowest = {
        "light_normalized_vector", "light_normalized_circular_vector", "phase", "power", "frequencies",
        "unit_area", "mixer_beta", "integral_mode", "se_diff", "gf_diff", "aba", "eta", "sort", "spectrum",
        "double_gate", "magnetic_susceptibility", "dielectric_constant", "relative_dielectric_constant",
        "relative_magnetic_susceptibility", "energy_region", "energy_point_density", "lead_fermi"};
    static const std::set<std::string> iterated = {
        "light_normalized_vector", "power", "frequency", "unit_area", "mixer_beta", "se_diff", "gf_diff", "aba",
        "eta", "sort", "magnetic_susceptibility", "dielectric_constant", "relative_dielectric_constant",
        "relative_magnetic_susceptibility", "energy_region", "energy_point_number", "lead_fermi"};
    return which == Calculator::lowest ? lowest : iterated;
}

namespace {

const char* calculator_name(Calculator which) {
    return which == Calculator::lowest ? "the lowest-order photon calculator (photon mode 'fc')"
                                       : "the self-consistent photon calculator (photon mode 'sc')";
}

/// Keys of one dictionary that neither calculator reads but that are no mistake.
bool passed_over(const std::string& key) {
    return key == "spinpol" || key == "photon_number" || key == "bias";
}

/// A key of the other calculator whose setting `which` takes under another name.
const char* counterpart(Calculator which, const std::string& key) {
    // A null result means that the other calculator's key has no equivalent here, as with "phase"
    // for the iterated one; check_keys then skips it without complaint.
    if (which == Calculator::lowest) {
        if (key == "frequency") return "frequencies";
        if (key == "energy_point_number") return "energy_point_density";
    } else {
        if (key == "frequencies") return "frequency";
        if (key == "energy_point_density") return "energy_point_number";
    }
    return nullptr;
}

/// Every key of `kwargs` is one of the photon settings (see apply_settings).
void check_keys(py::handle kwargs, Calculator which) {
    const Calculator other = which == Calculator::lowest ? Calculator::iterated : Calculator::lowest;
    const auto& own = accepted_keys(which);
    const auto& theirs = accepted_keys(other);
    for (py::handle key : kwargs.attr("keys")()) {
        if (!py::isinstance<py::str>(key))
            raise_python(PyExc_TypeError, "pvt_kwargs: photon settings are named by text, got the key " +
                                              std::string(py::repr(key)));
        const std::string name = py::str(key);
        if (own.count(name) || passed_over(name)) continue;
        if (theirs.count(name)) {
            const char* mine = counterpart(which, name);
            // For the lowest-order calculator, {"frequency": 2.0} alone raises, while the same
            // dictionary with "frequencies" added passes and "frequency" is ignored.
            if (mine && !kwargs.attr("__contains__")(mine).cast<bool>())
                raise_python(PyExc_KeyError, "pvt_kwargs: " + std::string(py::repr(key)) + " is a setting of " +
                                                 calculator_name(other) + "; " + calculator_name(which) +
                                                 " takes it as '" + mine + "', which is not given (did you mean '" +
                                                 mine + "'?)");
            continue;
        }
        std::vector<std::string> names(own.begin(), own.end());
        std::string hint = did_you_mean(name, names);
        // Suggestions come from this calculator's own names first. The names of both are tried
        // only when that finds nothing, so a misspelt key of the other calculator can still get a
        // hint.
        if (hint.empty()) {
            std::vector<std::string> every(names);
            every.insert(every.end(), theirs.begin(), theirs.end());
            hint = did_you_mean(name, every);
        }
        raise_python(PyExc_KeyError, "pvt_kwargs: unknown photon setting " + std::string(py::repr(key)) + hint +
                                         "; " + calculator_name(which) + " takes " + name_list(names));
    }
}

}  // namespace

py::dict apply_settings(py::handle self, py::handle kwargs, Calculator which) {
    const auto& accepted = accepted_keys(which);
    // When the method returns a dict, merged is that same object and not a copy. It has to be a
    // fresh one on each call, or the overrides written below would carry over into later calls.
    py::dict merged = self.attr("set_default_parameters")();
    // This tests for a null handle only. Python's None is not null, so it goes on to the items()
    // test and raises TypeError.
    if (kwargs) {
        if (!py::hasattr(kwargs, "items"))
            throw py::type_error("pvt_kwargs: expected a dictionary of photon settings, got " +
                                 std::string(py::str(py::type::handle_of(kwargs).attr("__name__"))));
        // Runs before any entry is merged or set, so a refused dictionary leaves no part of its
        // settings on self.
        check_keys(kwargs, which);
        for (py::handle item : kwargs.attr("items")()) {
            py::object key = item[py::int_(0)];
            // Keys that reach this skip have passed check_keys: they belong to the other
            // calculator or are among those passed_over names.
            if (!accepted.count(std::string(py::str(key)))) continue;
            merged[key] = item[py::int_(1)];
        }
    }
    // Goes over the merged dictionary, not kwargs, so settings left at their defaults become
    // attributes too.
    for (auto kv : merged) py::setattr(self, kv.first, kv.second);
    self.attr("parameters") = merged;
    return merged;
}

void check_light(py::handle self) {
    using kovra::py::Bound;
    real_setting(self.attr("power"), "power", Bound::non_negative);
    real_setting(self.attr("unit_area"), "unit_area", Bound::positive);
    real_setting(self.attr("relative_magnetic_susceptibility"), "relative_magnetic_susceptibility", Bound::positive);
    real_setting(self.attr("relative_dielectric_constant"), "relative_dielectric_constant", Bound::positive);
}

void check_vector(py::handle value, const char* what, bool complex_ok) {
    if (value.is_none()) return;
    const std::string name(what);
    // A string such as "xyz" also has length 3, so strings are excluded before the length is
    // looked at.
    if (py::isinstance<py::str>(value) || !py::hasattr(value, "__len__") || py::len(value) != 3)
        raise_python(PyExc_ValueError, name + ": expected 3 components, got " + std::string(py::repr(value)));
    bool zero = true;
    for (std::size_t a = 0; a < 3; ++a) {
        py::object x = value[py::int_(a)];
        const std::string part = name + "[" + std::to_string(a) + "]";
        if (complex_ok) {
            // Without this test True would convert to 1 and pass as a component.
            if (PyBool_Check(x.ptr()) || py::isinstance<py::str>(x))
                raise_python(PyExc_TypeError, part + ": expected a number, got " + std::string(py::repr(x)));
            const std::complex<double> c = as_complex(x, part.c_str());
            // NaN compares unequal to 0 and would get past the zero test below, so both parts are
            // tested for finiteness first.
            if (!std::isfinite(c.real()) || !std::isfinite(c.imag()))
                raise_python(PyExc_ValueError, part + ": expected a finite number, got " + std::string(py::repr(x)));
            zero = zero && c == 0.0;
        } else {
            zero = zero && real_setting(x, part) == 0.0;
        }
    }
    if (zero)
        raise_python(PyExc_ValueError, name + ": the zero vector is no direction (the polarisation of the light, "
                                              "normalised to length 1), got " + std::string(py::repr(value)));
}

// The value must not be None here: check_vector lets None pass as "not set", but the loop below
// has to iterate over it.
std::vector<std::complex<double>> polarisation_direction(py::handle value, const char* what) {
    check_vector(value, what, true);
    std::vector<std::complex<double>> v;
    double norm = 0.0;
    for (py::handle x : value) {
        v.push_back(as_complex(x, what));
        // hypot builds the length step by step without squaring, so components like 1e200 do not
        // overflow. For (3, 4i, 0) norm goes 3, 5, 5 and the result is (0.6, 0.8i, 0). Dividing by
        // a real number keeps the relative phases, which define elliptical light.
        norm = std::hypot(norm, std::abs(v.back()));
    }
    for (auto& x : v) x /= norm;
    return v;
}

void check_levels(py::handle levels, py::handle nlead) {
    if (levels.is_none()) return;
    if (py::isinstance<py::str>(levels) || !py::hasattr(levels, "__len__"))
        raise_python(PyExc_TypeError, "lead_fermi: expected one Fermi level per lead (eV), got " +
                                          std::string(py::repr(levels)));
    // Read only once levels are given, so nlead is not looked at when levels is None.
    const auto n = static_cast<std::size_t>(as_index(nlead, "lead_num"));
    if (py::len(levels) != n)
        raise_python(PyExc_ValueError, "lead_fermi: expected " + std::to_string(n) + " Fermi levels (one per lead), got " +
                                           std::to_string(py::len(levels)));
    for (std::size_t i = 0; i < n; ++i) real_setting(levels[py::int_(i)], "lead_fermi[" + std::to_string(i) + "]");
}

void define_module_functions(py::module_& m) {
    // The lambdas outlive this call, so each captures an owning reference to the module by value;
    // a captured reference to m would dangle.
    py::object mod = m;
    m.def(
        "rshow", [mod](py::object x) { show_part(mod, x, "real"); }, py::arg("x"), "matshow(x.real), colorbar(), show().");
    m.def(
        "ishow", [mod](py::object x) { show_part(mod, x, "imag"); }, py::arg("x"), "matshow(x.imag), colorbar(), show().");
    m.def("delta", &delta, py::arg("x"), py::arg("a") = 1e-4,
          "a / (pi (x^2 + a^2)): a Lorentzian of half-width a and unit area.");
    m.def(
        "mpisumtest", [mod](py::object x) { mpisumtest(mod, x); }, py::arg("x"),
        "Sum the magnitudes of the arrays x over all processes of world; each prints '<rank> <total>'.");
}

void set_class_constants(py::handle cls, py::handle hartree) {
    cls.attr("c") = 137.036;
    cls.attr("epsilon_0") = 0.07957747;
    // The product is fixed when this runs; changing the module's Hartree later does not alter it.
    // A Hartree of 27.2 gives about 1.107e-13.
    cls.attr("NP_coff") = py::float_(4.0699999999999995e-15) * py::reinterpret_borrow<py::object>(hartree);
}

}  // namespace kovra::py::photon
