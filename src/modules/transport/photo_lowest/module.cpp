// kovra.transport.photo_lowest: the lowest-order photocurrent calculator Vuzo.
#include "vuzo.hpp"

#include "pyutil/imports.hpp"
#include "pyutil/module_body.hpp"

namespace kovra::photo {

namespace {

/// 1.0 when the real part of `energy` is at or below 0 (occupied), 0.0 above; kt does
/// not enter (a step, not a Fermi function).
double fermidistribution(py::object energy, py::object kt) {
    // A Python complex, or a subclass of it, is read through the C API; other numbers, such as
    // int, float or NumPy scalars, go through their real attribute.
    const double re = as_double(PyComplex_Check(energy.ptr()) ? py::float_(PyComplex_RealAsDouble(energy.ptr()))
                                                              : energy.attr("real"),
                                "energy");
    // Only a value strictly above 0 is empty, so a NaN reaching this comparison would return 1.0.
    return re > 0 ? 0.0 : 1.0;
}

}  // namespace

}  // namespace kovra::photo

// The body runs once at import and fills the module step by step: outside names first, then the
// functions, then the class with its constants and methods. An exception in any step makes the
// import fail.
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
    using kovra::py::import_from;
    // These names become module attributes, and some are read back later: initialize_matrix looks
    // up LeadSelfEnergy and set_kwargs looks up Hartree on each call, so rebinding them here
    // affects calculators built afterwards.
    m.attr("np") = py::module_::import("numpy");
    import_from(m, "kovra.mpi", {"world"});
    import_from(m, "kovra", {"dry_run", "debug"});
    import_from(m, "kovra.transport.selfenergy", {"LeadSelfEnergy"});
    import_from(m, "kovra.transport.tools", {"dagger"});
    m.attr("copy") = py::module_::import("copy");
    import_from(m, "ase.units", {"Hartree"});
    import_from(m, "matplotlib.pylab", {"matshow", "colorbar", "show"});

    // This local ends with the module body, so methods that need it later must hold their own
    // copy, as the lambdas in define_setup do.
    const Module mod{m};
    kovra::py::photon::define_module_functions(m);
    m.def("fermidistribution", &fermidistribution, py::arg("energy"), py::arg("kt"),
          "1.0 when Re(energy) <= 0, else 0.0 (kt does not enter).");

    // The class starts with object as its base and an empty dictionary; the define_ functions
    // below add the methods to it.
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
    // Hartree must already be imported here. The constants must exist before the first instance,
    // because set_default_parameters reads epsilon_0 through self.
    kovra::py::photon::set_class_constants(cls, m.attr("Hartree"));
    define_setup(mod, cls);
    define_chains(mod, cls);
    define_lines(mod, cls);
    define_evaluation(mod, cls);
    define_walk(mod, cls);
}
