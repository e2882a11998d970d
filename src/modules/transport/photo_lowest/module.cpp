// kovra.transport.photo_lowest: the lowest-order photocurrent calculator Vuzo.
#include "vuzo.hpp"

#include "pyutil/module_body.hpp"

namespace kovra::photo {

void raise_value_error(const std::string& msg) { kovra::py::raise_python(PyExc_ValueError, msg); }
void raise_assertion() { kovra::py::raise_bare(PyExc_AssertionError); }

double as_double(py::handle v, const char* what) {
    if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    try {
        return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(v)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        kovra::py::raise_python(PyExc_TypeError, std::string(what) + ": expected a real number, got " +
                                                     std::string(py::repr(v)));
    }
}

cdouble as_complex(py::handle v, const char* what) {
    if (PyComplex_Check(v.ptr())) return {PyComplex_RealAsDouble(v.ptr()), PyComplex_ImagAsDouble(v.ptr())};
    try {
        return py::cast<cdouble>(v);
    } catch (py::cast_error&) {
        kovra::py::raise_python(PyExc_TypeError, std::string(what) + ": expected a number, got " +
                                                     std::string(py::repr(v)));
    }
}

namespace {

/// 1.0 when the real part of `energy` is at or below 0 (occupied), 0.0 above; kt does
/// not enter (a step, not a Fermi function).
double fermidistribution(py::object energy, py::object kt) {
    const double re = as_double(PyComplex_Check(energy.ptr()) ? py::float_(PyComplex_RealAsDouble(energy.ptr()))
                                                              : energy.attr("real"),
                                "energy");
    return re > 0 ? 0.0 : 1.0;
}

}  // namespace

}  // namespace kovra::photo

KOVRA_MODULE(photo_lowest, m) {
    namespace py = pybind11;
    using namespace kovra::photo;
    m.doc() = R"doc(
The lowest-order photocurrent: the current that light drives through a device between
leads, to lowest order in the electron–photon coupling.

Vuzo
    The photocurrent calculator of one bias step, built from the transport calculator.
rshow(x), ishow(x)
    Show the real or imaginary part of a matrix as a colour map.
delta(x, a=1e-4)
    The Lorentzian a / (pi (x^2 + a^2)).
mpisumtest(x)
    Print, on every process, the sum over all processes of the magnitudes of the arrays x.
fermidistribution(energy, kt)
    The step occupation: 1.0 for Re(energy) <= 0, else 0.0 (kt is not used).

Units: photon settings in eV; after set-up every energy the evaluation uses is in
Hartree, while H, S and the lead self-energies stay in eV.
)doc";
    // Taken from outside, in this order.
    m.attr("np") = py::module_::import("numpy");
    m.attr("world") = py::module_::import("kovra.mpi").attr("world");
    py::object kovra_pkg = py::module_::import("kovra");
    m.attr("dry_run") = kovra_pkg.attr("dry_run");
    m.attr("debug") = kovra_pkg.attr("debug");
    m.attr("LeadSelfEnergy") = py::module_::import("kovra.transport.selfenergy").attr("LeadSelfEnergy");
    m.attr("dagger") = py::module_::import("kovra.transport.tools").attr("dagger");
    m.attr("copy") = py::module_::import("copy");
    m.attr("Hartree") = py::module_::import("ase.units").attr("Hartree");
    py::object pylab = py::module_::import("matplotlib.pylab");
    m.attr("matshow") = pylab.attr("matshow");
    m.attr("colorbar") = pylab.attr("colorbar");
    m.attr("show") = pylab.attr("show");

    const Module mod{m};
    m.def(
        "rshow", [mod](py::object x) { kovra::py::photon::show_part(mod.m, x, "real"); }, py::arg("x"),
        "matshow(x.real), colorbar(), show().");
    m.def(
        "ishow", [mod](py::object x) { kovra::py::photon::show_part(mod.m, x, "imag"); }, py::arg("x"),
        "matshow(x.imag), colorbar(), show().");
    m.def("delta", &kovra::py::photon::delta, py::arg("x"), py::arg("a") = 1e-4,
          "a / (pi (x^2 + a^2)): a Lorentzian of half-width a and unit area.");
    m.def(
        "mpisumtest", [mod](py::object x) { kovra::py::photon::mpisumtest(mod.m, x); }, py::arg("x"),
        "Sum the magnitudes of the arrays x over all processes of world; each prints '<rank> <total>'.");
    m.def("fermidistribution", &fermidistribution, py::arg("energy"), py::arg("kt"),
          "1.0 when Re(energy) <= 0, else 0.0 (kt does not enter).");

    py::object cls = kovra::py::make_class(m, "Vuzo", py::make_tuple(py::module_::import("builtins").attr("object")),
                                           py::dict(), R"doc(
Lowest-order photocurrent calculator of one bias step.

Vuzo(tp): the photon settings of tp.pvt_kwargs over the defaults (set_kwargs), then the
calculator's containers and lead self-energies (initialize). calculate_current() fills C
(complex) and DC (real), indexed [local spin, local k-point, photon energy, lead pair];
get_info(name) hands out any attribute by name.

Class constants (Hartree atomic units): c (speed of light), epsilon_0 (vacuum
permittivity), NP_coff = 4.07e-15 * Hartree (photon-number coefficient).
)doc");
    cls.attr("c") = 137.036;
    cls.attr("epsilon_0") = 0.07957747;
    cls.attr("NP_coff") = py::float_(4.0699999999999995e-15) * m.attr("Hartree");
    define_setup(mod, cls);
    define_chains(mod, cls);
    define_lines(mod, cls);
    define_evaluation(mod, cls);
    define_walk(mod, cls);
}
