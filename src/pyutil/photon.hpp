#pragma once
/** Helpers shared by the two photocurrent modules (kovra.transport.photo_lowest and
 *  kovra.transport.photo_iterated), which must behave alike in their debug displays,
 *  sum check, Lorentzian and result accessor, and which read the transport calculator
 *  with the same fall-back rules. */
#include <pybind11/pybind11.h>

#include <complex>
#include <set>
#include <string>
#include <vector>

namespace kovra::py::photon {

/// The module whose names (Hartree, the switches, np, the plotting names, ...) the
/// methods read at the call: the switches are the module's copies, which a caller may
/// set on the module.
struct Module {
    pybind11::object m;
    double hartree() const { return pybind11::cast<double>(m.attr("Hartree")); }
    bool debug() const { return pybind11::cast<bool>(pybind11::bool_(m.attr("debug"))); }
    bool dry_run() const { return pybind11::cast<bool>(pybind11::bool_(m.attr("dry_run"))); }
    pybind11::object np() const { return m.attr("np"); }
};

/// matshow(getattr(x, part)); colorbar(); show(): the three names are looked up in the
/// module's namespace at the call, so a module whose names were replaced uses those.
void show_part(pybind11::handle module, pybind11::handle x, const char* part);

/// Sum of the magnitudes of the arrays of `x` over the module's `world`; every process
/// prints "<rank> <total>" to standard output. Collective over `world`.
void mpisumtest(pybind11::handle module, pybind11::handle x);

/// a / (pi (x^2 + a^2)): x^2 + a^2 first, times pi, a divided by the product. Numbers
/// are computed in double precision, anything else (arrays) with its own arithmetic.
pybind11::object delta(pybind11::handle x, pybind11::handle a);

/// The attribute `name` of `self`: a plain attribute name, or a dotted path resolved one
/// attribute after the other. Every part must be an identifier that does not start with
/// an underscore; anything else, and a missing attribute, raises AttributeError. No text
/// is evaluated.
pybind11::object get_info(pybind11::handle self, pybind11::handle name);

/// getattr along a path ("wfs.kd.comm"); an AttributeError of any step (the attribute is
/// absent) gives an empty result (a null object). Any other error passes: a value that the
/// calculator fails to make (on every process, as it agrees on failures) is no absence.
pybind11::object try_path(pybind11::handle obj, const std::vector<const char*>& path);

/// Whether a Python error is an Exception (not a KeyboardInterrupt or SystemExit).
bool is_exception(const pybind11::error_already_set& e);

/// ValueError(message); a bare AssertionError, as a plain `assert` raises it.
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_assertion();

/// A Python number as a double (TypeError naming `what` when it is none).
double as_double(pybind11::handle v, const char* what);
/// A real or complex Python number as a complex double (TypeError naming `what`).
std::complex<double> as_complex(pybind11::handle v, const char* what);

/// A new list of the items of `seq` (the items themselves are shared, not copied).
pybind11::object new_list(pybind11::handle seq);

/// The photon calculator that reads the settings: the lowest-order one
/// (kovra.transport.photo_lowest, photon mode "fc") or the self-consistent one
/// (kovra.transport.photo_iterated, "sc").
enum class Calculator { lowest, iterated };

/// The keys of tp.pvt_kwargs that replace or add a setting of `which`.
const std::set<std::string>& accepted_keys(Calculator which);

/// The photon settings: self.set_default_parameters() with the entries of `kwargs`
/// whose keys `which` takes laid over it, each entry made an attribute of `self`, the
/// merged dictionary kept as `self.parameters` and returned. A null `kwargs` is no
/// settings; any other value without items() raises TypeError.
///
/// One dictionary serves both calculators (and the stored-matrix calculator, whose
/// `bias` it carries): a key that only the other calculator takes is passed over, and
/// so are `spinpol` and `photon_number`, which both hold at their defaults. Any other
/// key is a setting neither takes, most likely misspelt: KeyError naming the closest
/// setting (TypeError for a key that is no text). A key of the other calculator whose
/// counterpart here is not given (`frequency` for `frequencies`,
/// `energy_point_number` for `energy_point_density`, and back) raises KeyError too: it
/// would leave this calculator's setting at its default without a word.
pybind11::dict apply_settings(pybind11::handle self, pybind11::handle kwargs, Calculator which);

/// The settings of the light that both calculators take, checked before anything is
/// computed with them: `power` a finite number >= 0; `unit_area`,
/// `relative_magnetic_susceptibility` and `relative_dielectric_constant` finite and
/// positive (others give a NaN or infinite photon number or field amplitude, which would
/// reach every current). TypeError or ValueError naming the setting.
void check_light(pybind11::handle self);

/// A polarisation setting: None, or three finite components (complex ones when
/// `complex_ok`), not all zero (a direction). TypeError or ValueError naming `what`.
void check_vector(pybind11::handle value, const char* what, bool complex_ok);

/// The polarisation of linear (or elliptical) light given as `value` (three numbers,
/// checked as check_vector does), normalised: v / |v|, |v|^2 = sum |v_a|^2. A direction,
/// whatever its length: [0, 0, 2] is [0, 0, 1].
std::vector<std::complex<double>> polarisation_direction(pybind11::handle value, const char* what);

/// Lead Fermi levels given in the settings (eV): None, or one finite level per lead
/// (`nlead` of them).
void check_levels(pybind11::handle levels, pybind11::handle nlead);

/// The module functions rshow, ishow, delta and mpisumtest, defined on `m` in this order
/// (they read the module's names at the call).
void define_module_functions(pybind11::module_& m);

/// The class constants of Vuzo in Hartree atomic units: c, epsilon_0 and NP_coff (the
/// photon-number coefficient 4.07e-15 times the module's Hartree).
void set_class_constants(pybind11::handle cls, pybind11::handle hartree);

}  // namespace kovra::py::photon
