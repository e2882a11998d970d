// kovra.transport.photo_iterated: the self-consistent electron–photon calculator Vuzo.
#include "vuzo.hpp"

#include "pyutil/module_body.hpp"

namespace kovra::photoiter {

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

CMatrix to_cmatrix(py::handle obj, const char* what) {
    py::array a = kovra::py::as_array<cdouble>(obj);
    if (a.ndim() != 2) raise_value_error(std::string(what) + ": expected a 2-D matrix, got " +
                                         std::to_string(a.ndim()) + " dimensions");
    return kovra::py::matrix_view<cdouble>(a, what);
}

py::array_t<cdouble> to_numpy_c(const CMatrix& m) { return kovra::py::to_numpy(m); }

}  // namespace kovra::photoiter

KOVRA_MODULE(photo_iterated, m) {
    namespace py = pybind11;
    using namespace kovra::photoiter;
    m.doc() = R"doc(
The self-consistent electron–photon calculator of one bias step.

Vuzo
    Iterates the retarded and Keldysh photon self-energies and the photon-dressed Green's
    functions of the device to self-consistency on an energy grid commensurate with the
    photon energy, per spin and k-point.
rshow(x), ishow(x)
    Show the real or imaginary part of a matrix as a colour map.
delta(x, a=1e-4)
    The Lorentzian a / (pi (x^2 + a^2)).
mpisumtest(x)
    Print, on every process, the sum over all processes of the magnitudes of the arrays x.

Units: the photon settings are given in eV; after set-up every energy is in Hartree.
The Hamiltonian and the lead self-energies stay in eV and are divided by Hartree where
they are used; Green's functions are in 1/Hartree.

The photon number of this module is power * unit_area / frequency * NP_coff (frequency
in Hartree), without the 1/c of kovra.transport.photo_lowest's: at equal power, area and
photon energy it is c = 137.036 times that module's.

Load order: numpy as np, world (kovra.mpi), dry_run (kovra, its value at load), gcd
(kovra.dft.utilities), scipy.io as sio, simps (scipy.integrate; simpson where SciPy no
longer has simps), LeadSelfEnergy, dagger, gather_ndarray_dict, get_matrix_index,
BroydenMixer, pickle, Hartree (ase.units), then the public names of matplotlib's pylab
that the imports before did not bind, then the module's own functions and Vuzo.
)doc";
    auto bind = [&m](const char* name, py::object value) { m.attr(name) = value; };
    bind("np", py::module_::import("numpy"));
    bind("world", py::module_::import("kovra.mpi").attr("world"));
    bind("dry_run", py::module_::import("kovra").attr("dry_run"));
    bind("gcd", py::module_::import("kovra.dft.utilities").attr("gcd"));
    bind("sio", py::module_::import("scipy.io"));
    {
        py::object integrate = py::module_::import("scipy.integrate");
        bind("simps", py::hasattr(integrate, "simps") ? integrate.attr("simps") : integrate.attr("simpson"));
    }
    bind("LeadSelfEnergy", py::module_::import("kovra.transport.selfenergy").attr("LeadSelfEnergy"));
    py::object tools = py::module_::import("kovra.transport.tools");
    for (const char* name : {"dagger", "gather_ndarray_dict", "get_matrix_index"}) bind(name, tools.attr(name));
    bind("BroydenMixer", py::module_::import("kovra.transport.spectral_blend").attr("BroydenMixer"));
    bind("pickle", py::module_::import("pickle"));
    bind("Hartree", py::module_::import("ase.units").attr("Hartree"));
    {
        // The plotting interface's public names; those the imports above bound keep
        // their binding (np stays numpy, gcd the package's).
        py::object pylab = py::module_::import("matplotlib.pylab");
        py::dict own = m.attr("__dict__");
        py::dict names = pylab.attr("__dict__");
        for (auto kv : names) {
            const std::string key = py::str(kv.first);
            if (key.empty() || key[0] == '_' || own.contains(kv.first)) continue;
            own[kv.first] = kv.second;
        }
    }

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

    py::object cls = kovra::py::make_class(m, "Vuzo", py::make_tuple(py::module_::import("builtins").attr("object")),
                                           py::dict(), R"doc(
Self-consistent electron–photon calculator of one bias step.

Vuzo(tp): the photon settings of tp.pvt_kwargs over the defaults (set_kwargs), then the
photon field, the energy grid and the transport calculator's matrices (initialize).
photonic_scf() runs the loop for every local spin and k-point and fills C, DOS, ODOS and
UODOS; get_info(name) hands out any attribute by name.

Class constants (Hartree atomic units): c (speed of light), epsilon_0 (vacuum
permittivity), NP_coff = 4.0699999999999995e-15 * Hartree (photon-number coefficient).
)doc");
    cls.attr("c") = 137.036;
    cls.attr("epsilon_0") = 0.07957747;
    cls.attr("NP_coff") = py::float_(4.0699999999999995e-15) * m.attr("Hartree");

    using kovra::py::add_method;
    add_method(cls, "__init__", &init, py::arg("tp"),
               "Build the calculator from the transport calculator tp: set_kwargs(tp), then initialize(tp).");
    add_method(
        cls, "set_kwargs", [mod](py::object self, py::object tp) { set_kwargs(mod, self, tp); }, py::arg("tp"),
        R"doc(
Lay the accepted keys of tp.pvt_kwargs over the defaults (others, photon_number and
spinpol among them, are dropped), make every entry an attribute and `parameters` the
merged dictionary (unconverted), then derive: lead_fermi (tp.lead_fermi + tp.bias unless
given), lead_pairs (a new list of tp.inspector.lead_pairs), frequency, energy_region
(absolute: shifted by fermi_level), lead_fermi in Hartree, lead_num, fermi_level, kt
(tp.occupations.width), eta in Hartree, kpt_comm (tp.wfs.kd.comm), energy_comm and text.
A calculator lacking any of these attributes fails with AttributeError.)doc");
    add_method(cls, "set_default_parameters", &set_default_parameters,
               "A new dictionary of the 18 default photon settings (energies in eV).");
    add_method(cls, "distribute_energy_points", &distribute_energy_points, R"doc(
Build the photon-commensurate grid: the window cut to N whole photon energies (centred),
M = (energy_point_number // N) * N + N energies lower + m dE, dE = frequency / G, and G =
M // N groups of N energies one photon energy apart (group_energies[g, e] =
energies[e * G + g]); contiguous blocks of groups go to the ranks of energy_comm, the
lower ranks one more. Sets n_group_energies, energy_region (trimmed, + i eta),
energy_point_number, energies, n_energy_group, dE, my_energy_group_indices,
n_my_energy_group, group_energies and my_energies.
RuntimeError("Energy scale should cover the photon energy") when N is 0 (nothing changed);
Warning("Some cpus do not get energy points") when G is below the number of processes.)doc");
    add_method(
        cls, "initialize", [mod](py::object self, py::object tp) { initialize(mod, self, tp); }, py::arg("tp"),
        R"doc(
The photon field, then the grid and the matrices: photon_number = power * unit_area /
frequency * NP_coff; with light I = N c / V / sqrt(mu_r eps_r) and MP = sqrt(1 / (2 omega
eps_0 V)) by the intensity route; without light (power 0) I = MP = 0. Then
distribute_energy_points(); SystemExit in a dry run; initialize_matrix(tp); both state
flags false. ValueError when mu_r * eps_r or unit_area is not positive with light on.)doc");
    add_method(
        cls, "initialize_matrix", [mod](py::object self, py::object tp) { initialize_matrix(mod, self, tp); },
        py::arg("tp"), R"doc(
Hold the calculator's containers (hsd, lead_hsd, lead_couple_hsd, PM) and its lead
self-energies by reference, or build one LeadSelfEnergy per lead biased with tp.bias;
then nbscat (tp.nbmol), npk, my_npk, nspins, my_nspins and ll_index (hsd.ll_index itself).
AssertionError when lead_num differs from tp.lead_num.)doc");
    add_method(cls, "get_info", &kovra::py::photon::get_info, py::arg("name"), R"doc(
The attribute `name` itself (not a copy): a plain name such as "C", or a dotted path of
names. Every part must be an identifier that does not start with '_'; anything else,
and a missing attribute, raises AttributeError. Nothing is evaluated.)doc");
}
