// Vuzo construction: defaults, parameters from the transport calculator, matrices and
// lead self-energies, the result accessor.
#include "vuzo.hpp"

#include "core/photon_chains.hpp"
#include "pyutil/checks.hpp"

#include <cmath>
#include <set>

namespace kovra::photo {

namespace {

using kovra::py::photon::try_path;
using kovra::py::unpack;

using kovra::py::photon::new_list;

// Builds a calculator's starting state from the transport calculator tp. Construction first
// compares the settings across processes, then set_kwargs merges and checks them in eV and stores
// the derived energies in Hartree, and finally initialize hands over to initialize_matrix for
// matrices and self-energies. That order is required, since initialize_matrix compares the
// lead_num that set_kwargs stored. The steps share their results as attributes of self and call
// one another by attribute name, so an override in a subclass takes effect. Photon energies come
// from an explicit frequencies list or, without one, from the spectrum settings.
py::dict set_default_parameters(py::object self) {
    py::dict p;
    p["light_normalized_vector"] = py::none();
    p["integral_mode"] = 1;
    p["light_normalized_circular_vector"] = py::none();
    p["phase"] = 0;
    // None selects the spectrum below; a given list takes precedence and the spectrum is then not
    // read.
    p["frequencies"] = py::none();
    py::dict spectrum;
    spectrum["mode"] = "led";
    spectrum["interval"] = 0.1;
    spectrum["region"] = py::list(py::make_tuple(0.5, 3.0));
    p["spectrum"] = spectrum;
    p["mixer_beta"] = 0.1;
    p["se_diff"] = 1e-3;
    p["gf_diff"] = 1e-1;
    p["unit_area"] = 1.0;
    p["power"] = 100;
    p["spinpol"] = false;
    p["aba"] = true;
    p["eta"] = 1e-4;
    p["sort"] = true;
    p["double_gate"] = false;
    p["relative_magnetic_susceptibility"] = 1.0;
    // Read through self, so the class constant has to be set before this method is called.
    p["dielectric_constant"] = py::float_(1.0) * self.attr("epsilon_0");
    p["relative_dielectric_constant"] = 1.0;
    p["energy_region"] = py::list(py::make_tuple(-3.0, 3.0));
    p["energy_point_density"] = 50;
    // None asks set_kwargs to derive the levels from tp; levels given by the user are taken as
    // they are, with no bias added.
    p["lead_fermi"] = py::none();
    return p;
}

/// The photon energies (eV) of the spectrum settings: nf = int((top - start) / interval) + 1
/// evenly spaced values from start to top, both included (no tolerance: a quotient that
/// evaluates just below a whole number loses the last step).
std::vector<double> spectrum_energies(py::handle start, py::handle top, py::handle interval) {
    using kovra::py::real_setting;
    const double a = real_setting(start, "spectrum['region'][0]"), b = real_setting(top, "spectrum's upper end");
    const double step = real_setting(interval, "spectrum['interval']");
    // Tested explicitly because floating-point division in C++ would yield infinity or NaN instead
    // of raising.
    if (step == 0.0) kovra::py::raise_python(PyExc_ZeroDivisionError, "spectrum: the interval is zero");
    // Truncation goes toward zero, as int() does in Python: 0.5 to 3.0 in steps of 0.1 gives 25
    // and so 26 energies. A quotient between -1 and 0 becomes zero and still yields one energy,
    // while -1 or less is refused below. A negative interval is accepted when the top lies below
    // the start.
    const double quotient = std::trunc((b - a) / step);
    if (quotient < 0)
        raise_value_error("spectrum: the region and interval give a negative number of photon energies (" +
                          std::string(py::repr(py::float_(quotient + 1))) + ")");
    // int((top - start) / interval) + 1 of Python, on a count that fits 64 bits and memory
    // (a result array entry per photon energy, spin and k-point follows).
    const std::string what = "spectrum: interval " + std::string(py::repr(interval)) + " over the region from " +
                             std::string(py::repr(start)) + " to " + std::string(py::repr(top)) + " eV";
    const std::int64_t nf = kovra::py::count_setting(quotient + 1, what);
    // Checked before linspace allocates, so an oversized request ends in an error that names the
    // settings.
    kovra::py::check_memory(static_cast<double>(nf) * 64.0, what + " (" + std::to_string(nf) + " photon energies)");
    // Both ends are kept, so the real spacing can differ from the interval: 0.5 to 3.0 with 0.4
    // gives 6.25, truncated to 6, hence 7 energies spaced 2.5 / 6 = 0.417 apart.
    return kovra::linspace(a, b, nf);
}

/// The photon energies given as `frequencies` (eV): a list (or an array of them, whose
/// first row is taken) of positive finite numbers.
void check_frequencies(py::object np, py::object freqs) {
    py::object a = np.attr("asarray")(freqs);
    const std::string kind = py::str(a.attr("dtype").attr("kind"));
    const int ndim = py::cast<int>(a.attr("ndim"));
    // Only integer, unsigned and float arrays pass; booleans, complex numbers, text and objects
    // are refused, and so is a bare number, which has no dimension. An empty list becomes a float
    // array and passes with nothing to check.
    if (ndim == 0 || kind.find_first_of("iuf") != 0)
        throw py::type_error("frequencies: expected a list of photon energies (eV), got " + std::string(py::repr(freqs)));
    if (ndim > 2)
        raise_value_error("frequencies: expected a list of photon energies (eV), got an array of " +
                          std::to_string(ndim) + " dimensions");
    // Must pick the same row as set_kwargs, which also keeps row 0 of a two-dimensional array; the
    // other rows are neither checked nor used.
    py::object row = ndim == 2 ? py::object(a[py::int_(0)]) : a;
    const auto n = py::len(row);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = py::cast<double>(row[py::int_(i)]);
        // Written as a negated conjunction so that NaN is refused along with infinities, zero and
        // negative values.
        if (!(std::isfinite(w) && w > 0))
            raise_value_error("frequencies[" + std::to_string(i) + "] = " + std::string(py::repr(py::float_(w))) +
                              " eV: photon energies must be positive and finite");
    }
}

/// The settings the evaluation computes with, as given (eV), checked before anything is
/// derived from them: NaN or infinite values, or values out of range, would give NaN
/// currents or chain counts beyond 64 bits.
void check_settings(py::object self, py::object tp) {
    using kovra::py::Bound;
    using kovra::py::real_setting;
    kovra::py::photon::check_light(self);
    real_setting(self.attr("eta"), "eta", Bound::non_negative);
    real_setting(self.attr("energy_point_density"), "energy_point_density", Bound::positive);
    real_setting(self.attr("phase"), "phase");
    kovra::py::photon::check_vector(self.attr("light_normalized_vector"), "light_normalized_vector", true);
    kovra::py::photon::check_vector(self.attr("light_normalized_circular_vector"), "light_normalized_circular_vector",
                                    false);
    py::object levels = self.attr("lead_fermi");
    // None is left for set_kwargs to fill. The lead count comes from tp because self.lead_num is
    // not assigned until later.
    if (!levels.is_none()) kovra::py::photon::check_levels(levels, tp.attr("lead_num"));
}

py::array frequencies_from_spectrum(const Module& mod, py::object self, py::object spectrum) {
    // Reached only when frequencies is None too, so there would be no source of photon energies
    // left.
    if (spectrum.is_none()) raise_assertion();
    auto region = unpack(spectrum[py::str("region")], 2);
    py::object interval = spectrum[py::str("interval")];
    py::object mode = spectrum[py::str("mode")];
    std::vector<double> ev;
    // The type test comes first, so an object that merely prints as "pv" is refused as an unknown
    // mode. In this mode the region is used exactly as given.
    if (py::isinstance<py::str>(mode) && std::string(py::str(mode)) == "pv") {
        ev = spectrum_energies(region[0], region[1], interval);
    } else if (py::isinstance<py::str>(mode) && std::string(py::str(mode)) == "led") {
        // Reads self.bias, which set_kwargs must have assigned already, and needs at least two
        // entries; further leads do not affect the range.
        py::object bias = self.attr("bias");
        py::object voltage = py::module_::import("builtins").attr("abs")(bias[py::int_(1)] - bias[py::int_(0)]);
        // The upper end grows to the voltage between leads 0 and 1 if that is larger: biases 2 and
        // -2 raise a top of 3.0 to 4.0, while 0.5 and -0.5 leave it at 3.0.
        py::object top = py::module_::import("builtins").attr("max")(region[1], voltage);
        ev = spectrum_energies(region[0], top, interval);
    } else {
        kovra::py::raise_python(PyExc_RuntimeError, "Unrecognized spectrum mode " + std::string(py::str(mode)) + " \n ");
    }
    const double hartree = mod.hartree();
    py::array_t<double> out(static_cast<py::ssize_t>(ev.size()));
    // The values are in eV up to this point; the division gives the Hartree values that the
    // frequencies attribute holds.
    for (std::size_t i = 0; i < ev.size(); ++i) out.mutable_at(i) = ev[i] / hartree;
    return std::move(out);
}

// The order of the steps matters: settings are checked while still in eV, the lead levels are
// completed before they are converted, and the bias is stored before a spectrum may need it.
// Calling it again starts from newly applied settings, so energies are not divided by Hartree
// twice.
void set_kwargs(const Module& mod, py::object self, py::object tp) {
    py::object np = mod.np();
    py::object hartree = mod.m.attr("Hartree");

    // 1-2: the defaults with the accepted keywords laid over them, each an attribute.
    py::object kwargs = try_path(tp, {"pvt_kwargs"});
    // A missing or None pvt_kwargs is passed on as an empty object. This leniency about a missing
    // attribute matters only for direct calls, since __init__ reads tp.pvt_kwargs unconditionally.
    kovra::py::photon::apply_settings(self, kwargs && !kwargs.is_none() ? kwargs : py::object(), kovra::py::photon::Calculator::lowest);
    check_settings(self, tp);

    // 3: lead Fermi levels (eV); double_gate false puts the lead's bias on its level.
    if (self.attr("lead_fermi").is_none()) {
        // np.array copies, so tp.lead_fermi stays untouched. With levels of -5 and -5 eV and
        // biases of 1 and -1, the result is -4 and -6 eV; with double_gate true it remains -5 and
        // -5.
        py::object fermi = np.attr("array")(tp.attr("lead_fermi"), "float64");
        if (!py::cast<bool>(py::bool_(self.attr("double_gate"))))
            fermi = fermi + np.attr("array")(tp.attr("bias"), "float64");
        self.attr("lead_fermi") = fermi;
    }
    // 4: a new list of the analysis object's lead pairs, else the calculator's.
    py::object pairs;
    // Any failure on the first path, whether the inspector, its lead_pairs or the copying, leads
    // to the calculator's own pairs.
    try {
        pairs = new_list(tp.attr("inspector").attr("lead_pairs"));
    } catch (py::error_already_set& e) {
        // Python errors that is_exception does not accept are passed on instead of triggering the
        // fallback.
        if (!kovra::py::photon::is_exception(e)) throw;
        pairs = new_list(tp.attr("lead_pairs"));
    }
    self.attr("lead_pairs") = pairs;
    // 5-6
    self.attr("bias") = tp.attr("bias");
    // self.bias has to be set by now, because the "led" spectrum computes its upper end from it.
    py::object freqs = self.attr("frequencies");
    if (!freqs.is_none()) {
        check_frequencies(np, freqs);
        // The division creates a new float array, so integer input works and the user's list is
        // not changed.
        py::object f = np.attr("array")(freqs) / hartree;
        if (py::cast<int>(f.attr("ndim")) == 2) f = f[py::int_(0)];
        self.attr("frequencies") = f;
    } else {
        self.attr("frequencies") = frequencies_from_spectrum(mod, self, self.attr("spectrum"));
    }
    // 7: window and reference level in Hartree.
    py::object region = np.attr("array")(self.attr("energy_region"), "complex128") / hartree;
    self.attr("energy_region") = region;
    // self.lead_fermi is in eV until here, whether given or derived; the minimum, maximum and mean
    // below are taken after conversion.
    py::object fermi = np.attr("array")(self.attr("lead_fermi"), "float64") / hartree;
    self.attr("lead_fermi") = fermi;
    self.attr("min_fermi") = fermi.attr("min")();
    self.attr("max_fermi") = fermi.attr("max")();
    py::object lead_num = tp.attr("lead_num");
    self.attr("lead_num") = lead_num;
    // This is the mean level as long as there is one level per lead: -4 and -6 eV give -5 eV, held
    // in Hartree.
    py::object fermi_level = fermi.attr("sum")() / lead_num;
    self.attr("fermi_level") = fermi_level;
    // The shift is made in place on the array already stored as energy_region, turning a window
    // relative to the mean level into an absolute one: -3 to 3 eV around -5 eV becomes -8 to -2
    // eV, about -0.294 to -0.073 Hartree. original_energy_region then refers to the same array, so
    // an in-place change through either attribute shows in both.
    region.attr("__iadd__")(fermi_level);
    self.attr("original_energy_region") = region;
    // 8-10
    py::object width = try_path(tp, {"occupations", "width"});
    // The condition tests whether the path was found, not whether the value is non-zero, so a
    // width of 0 is kept and 0.1 applies only when there is none.
    self.attr("kt") = width ? width : py::float_(0.1);
    self.attr("eta") = py::object(self.attr("eta")) / hartree;
    // The same lookup and fallback as in __init__; keep the two alike, so that the settings are
    // compared over the communicators that are stored here.
    py::object kpt_comm = try_path(tp, {"wfs", "kd", "comm"});
    self.attr("kpt_comm") = kpt_comm ? kpt_comm : tp.attr("kpt_comm");
    py::object energy_comm = try_path(tp, {"gd", "comm"});
    self.attr("energy_comm") = energy_comm ? energy_comm : tp.attr("energy_comm");
    self.attr("txt") = tp.attr("txt");
    self.attr("text") = tp.attr("text");
    self.attr("timer") = tp.attr("timer");
    self.attr("maxn_my_energies") = 2000;
}

void initialize_matrix(const Module& mod, py::object self, py::object tp) {
    // Needs set_kwargs to have run. The lead count also bounds the loop below, which indexes the
    // lead matrices and tp.bias.
    if (!py::object(self.attr("lead_num")).equal(py::object(tp.attr("lead_num")))) raise_assertion();
    for (const char* name : {"hsd", "lead_hsd", "lead_couple_hsd", "PM"}) self.attr(name) = tp.attr(name);
    py::object ses = try_path(tp, {"selfenergies"});
    // Existing self-energies are taken without a set_bias call, so they must already carry the
    // bias of this step.
    if (ses) {
        self.attr("selfenergies") = ses;
    } else {
        py::list own;
        // The list is attached before it is filled and is the same object as own; if building a
        // lead fails, the attribute holds just the leads finished so far.
        self.attr("selfenergies") = own;
        py::object cls = mod.m.attr("LeadSelfEnergy");
        const long n = py::cast<long>(self.attr("lead_num"));
        py::object lead_hsd = self.attr("lead_hsd"), lead_couple_hsd = self.attr("lead_couple_hsd");
        for (long i = 0; i < n; ++i) {
            py::object se = cls(lead_hsd[py::int_(i)], lead_couple_hsd[py::int_(i)]);
            own.append(se);
            // A self-energy built here gets its own lead's bias, so tp.bias needs an entry for
            // each lead.
            se.attr("set_bias")(tp.attr("bias")[py::int_(i)]);
        }
    }
    self.attr("nbscat") = tp.attr("nbmol");
    py::object npk = tp.attr("npk"), my_npk = tp.attr("my_npk"), nspins = tp.attr("nspins"),
               my_nspins = tp.attr("my_nspins");
    self.attr("npk") = npk;
    self.attr("my_npk") = my_npk;
    self.attr("nspins") = nspins;
    self.attr("my_nspins") = my_nspins;
    // Read from self.hsd, so it has to follow the loop that stores the containers.
    self.attr("ll_index") = self.attr("hsd").attr("ll_index");
}

}  // namespace

void define_setup(const Module& mod, py::object& cls) {
    using kovra::py::add_method;
    add_method(
        cls, "__init__",
        [](py::object self, py::object tp) {
            // The settings decide the chains and energies that the processes share: a
            // difference (a NaN on one process) raises on every process before anything
            // is built.
            py::object kpt_comm = try_path(tp, {"wfs", "kd", "comm"}), energy_comm = try_path(tp, {"gd", "comm"});
            // self has no communicators yet, so they are looked up on tp. Both groups are covered,
            // and every process of each must reach this call.
            kovra::py::check_same(tp.attr("pvt_kwargs"),
                                  py::make_tuple(kpt_comm ? kpt_comm : tp.attr("kpt_comm"),
                                                 energy_comm ? energy_comm : tp.attr("energy_comm")),
                                  "tp.pvt_kwargs (the photon settings)");
            self.attr("set_kwargs")(tp);
            self.attr("initialize")(tp);
        },
        py::arg("tp"), "Build the calculator from the transport calculator tp: set_kwargs(tp), then initialize(tp).", kovra::py::collective_call());
    // mod is captured by value because the method outlives the reference passed to define_setup.
    add_method(
        cls, "set_kwargs", [mod](py::object self, py::object tp) { set_kwargs(mod, self, tp); }, py::arg("tp"),
        R"doc(
Take the photon settings of tp.pvt_kwargs over the defaults and derive what the
evaluation needs: every setting an attribute (and `parameters` the merged dictionary),
then lead_fermi, lead_pairs, bias, frequencies, energy_region, min_fermi, max_fermi,
lead_num, fermi_level, original_energy_region, kt, eta, kpt_comm, energy_comm, txt,
text, timer and maxn_my_energies. Energies leave in Hartree; tp is not changed. One
dictionary serves both photon calculators: keys of the self-consistent one, bias (the
stored-matrix calculator's), spinpol and photon_number are passed over, but the
self-consistent one's frequency or energy_point_number without frequencies or
energy_point_density raises KeyError (the setting here would keep its default), and so
does any other key, naming the closest setting (TypeError for a key that is no text).)doc");
    // The number in this text counts the keys set in set_default_parameters and has to change with
    // them.
    add_method(cls, "set_default_parameters", &set_default_parameters,
               "A new dictionary of the 22 default photon settings (energies in eV).");
    add_method(
        cls, "initialize", [](py::object self, py::object tp) { self.attr("initialize_matrix")(tp); }, py::arg("tp"),
        "initialize_matrix(tp).");
    add_method(
        cls, "initialize_matrix", [mod](py::object self, py::object tp) { initialize_matrix(mod, self, tp); },
        py::arg("tp"), R"doc(
Hold the calculator's containers (hsd, lead_hsd, lead_couple_hsd, PM) and its lead
self-energies by reference, or build one LeadSelfEnergy per lead biased with tp.bias;
then nbscat, npk, my_npk, nspins, my_nspins and ll_index. AssertionError when lead_num
differs from tp.lead_num.)doc");
    add_method(cls, "get_info", &kovra::py::photon::get_info, py::arg("name"), R"doc(
The attribute `name` itself (not a copy): a plain name such as "C", or a dotted path of
names. Every part must be an identifier that does not start with '_'; anything else,
and a missing attribute, raises AttributeError. Nothing is evaluated.)doc");
}

}  // namespace kovra::photo
