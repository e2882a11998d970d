// Vuzo construction: defaults and parameters, the photon field, the photon-commensurate
// energy grid, the transport calculator's matrices and lead self-energies.
#include "vuzo.hpp"

#include "pyutil/checks.hpp"

#include <cmath>
#include <set>

namespace kovra::photoiter {

namespace {

using kovra::py::photon::new_list;

/// Python's floor division of integers (the grid count rule is written with it).
long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

/// The parameters as given (eV), checked before anything is derived from them: NaN or
/// infinite values, or values out of range, would give a NaN field amplitude or
/// self-energy, a grid that cannot be built, or a loop that can never converge.
void check_settings(py::object self, py::object tp) {
    using kovra::py::Bound;
    using kovra::py::real_setting;
    kovra::py::photon::check_light(self);
    real_setting(self.attr("frequency"), "frequency (the photon energy, eV)", Bound::positive);
    real_setting(self.attr("eta"), "eta", Bound::non_negative);
    real_setting(self.attr("mixer_beta"), "mixer_beta", Bound::positive);
    // A tolerance of 0 runs the loop to its cap of steps; one that is NaN or infinite
    // would never be met, or be met at once.
    for (const char* name : {"se_diff", "gf_diff"}) real_setting(self.attr(name), name, Bound::non_negative);
    py::object vector = self.attr("light_normalized_vector");
    if (vector.is_none())
        raise_value_error("light_normalized_vector: the self-consistent calculator needs a polarisation (three "
                          "components)");
    kovra::py::photon::check_vector(vector, "light_normalized_vector", true);
    py::object region = self.attr("energy_region");
    if (py::isinstance<py::str>(region) || !py::hasattr(region, "__len__") || py::len(region) != 2)
        raise_value_error("energy_region: expected two energies (lower and upper end, eV), got " +
                          std::string(py::repr(region)));
    const double lower = real_setting(region[py::int_(0)], "energy_region[0]");
    const double upper = real_setting(region[py::int_(1)], "energy_region[1]");
    if (!(lower < upper))
        raise_value_error("energy_region: expected the lower end of the window below its upper end (eV, about the "
                          "leads' mean Fermi level), got " + std::string(py::repr(region)) +
                          (lower == upper ? ", an empty window" : ", a reversed one"));
    if (kovra::py::as_index(self.attr("energy_point_number"), "energy_point_number") < 0)
        raise_value_error("energy_point_number must not be negative, got " +
                          std::string(py::repr(self.attr("energy_point_number"))));
    py::object levels = self.attr("lead_fermi");
    if (!levels.is_none()) kovra::py::photon::check_levels(levels, tp.attr("lead_num"));
}

}  // namespace

void init(py::object self, py::object tp) {
    // The settings decide the energy grid and the loop that the processes share: a
    // difference (a NaN on one process) raises on every process before anything is built.
    kovra::py::check_same(tp.attr("pvt_kwargs"),
                          py::make_tuple(tp.attr("wfs").attr("kd").attr("comm"), tp.attr("energy_comm")),
                          "tp.pvt_kwargs (the photon settings)");
    self.attr("set_kwargs")(tp);
    self.attr("initialize")(tp);
}

py::dict set_default_parameters(py::object self) {
    py::dict p;
    p["light_normalized_vector"] = py::make_tuple(0, 0, 1);
    p["photon_number"] = 10;
    p["frequency"] = 2.0;
    p["mixer_beta"] = 0.1;
    p["se_diff"] = 1e-3;
    p["gf_diff"] = 1e-1;
    p["unit_area"] = 1.0;
    p["power"] = 100;
    p["spinpol"] = false;
    p["aba"] = true;
    p["eta"] = 1e-4;
    p["sort"] = true;
    p["relative_magnetic_susceptibility"] = 1.0;
    p["dielectric_constant"] = py::float_(1.0) * self.attr("epsilon_0");
    p["relative_dielectric_constant"] = 1.0;
    p["energy_region"] = py::list(py::make_tuple(-3.0, 3.0));
    p["energy_point_number"] = 201;
    p["lead_fermi"] = py::none();
    return p;
}

void set_kwargs(const Module& mod, py::object self, py::object tp) {
    py::object np = mod.np();
    py::object hartree = mod.m.attr("Hartree");
    // 1-5: the accepted configuration keys over the defaults, each an attribute.
    kovra::py::photon::apply_settings(self, tp.attr("pvt_kwargs"), kovra::py::photon::Calculator::iterated);
    check_settings(self, tp);
    // 6: the lead levels with their bias, unless the configuration gives them.
    py::object lead_fermi = self.attr("lead_fermi");
    if (lead_fermi.is_none())
        lead_fermi = np.attr("asarray")(tp.attr("lead_fermi"), "float64") + np.attr("asarray")(tp.attr("bias"), "float64");
    // 7
    self.attr("lead_pairs") = new_list(tp.attr("inspector").attr("lead_pairs"));
    // 8-10: Hartree from here on; new arrays, so parameters keeps the user's values.
    self.attr("frequency") = py::object(self.attr("frequency")) / hartree;
    py::object region = np.attr("array")(self.attr("energy_region"), "complex128") / hartree;
    lead_fermi = np.attr("array")(lead_fermi, "float64") / hartree;
    self.attr("lead_fermi") = lead_fermi;
    // 11-13
    py::object lead_num = tp.attr("lead_num");
    self.attr("lead_num") = lead_num;
    py::object fermi_level = lead_fermi.attr("sum")() / lead_num;
    self.attr("fermi_level") = fermi_level;
    region.attr("__iadd__")(fermi_level);
    self.attr("energy_region") = region;
    // 14-18: no fall-backs; a calculator without these fails with AttributeError.
    self.attr("kt") = tp.attr("occupations").attr("width");
    self.attr("eta") = py::object(self.attr("eta")) / hartree;
    self.attr("kpt_comm") = tp.attr("wfs").attr("kd").attr("comm");
    self.attr("energy_comm") = tp.attr("energy_comm");
    self.attr("text") = tp.attr("text");
}

void initialize(const Module& mod, py::object self, py::object tp) {
    // 1: this photon number has no 1/c (the stored light currents are scaled by it).
    const double power = as_double(self.attr("power"), "power");
    const double area = as_double(self.attr("unit_area"), "unit_area");
    const double omega = as_double(self.attr("frequency"), "frequency");
    const double np_coff = as_double(self.attr("NP_coff"), "NP_coff");
    if (omega == 0.0) kovra::py::raise_python(PyExc_ZeroDivisionError, "float division by zero");
    const double n_photon = ((power * area) / omega) * np_coff;
    self.attr("photon_number") = n_photon;
    const double c = as_double(self.attr("c"), "c");
    const double mu_r = as_double(self.attr("relative_magnetic_susceptibility"), "relative_magnetic_susceptibility");
    const double eps_r = as_double(self.attr("relative_dielectric_constant"), "relative_dielectric_constant");
    if (power != 0.0) {
        // A non-positive medium or area would give an infinite or NaN amplitude that
        // spreads into every photon self-energy.
        if (!(mu_r * eps_r > 0))
            raise_value_error("photon field: relative_magnetic_susceptibility * relative_dielectric_constant must be "
                              "positive, got " + std::to_string(mu_r) + " * " + std::to_string(eps_r));
        if (!(area > 0))
            raise_value_error("photon field: unit_area must be positive when power is not 0, got " +
                              std::to_string(area));
        const double intensity = ((n_photon * c) / area) / std::sqrt(mu_r * eps_r);
        self.attr("I") = intensity;
        const double eps0 = as_double(self.attr("epsilon_0"), "epsilon_0");
        double mp = (std::sqrt(mu_r * eps_r) / ((((2 * n_photon) * omega) * eps0) * c)) * intensity;
        self.attr("MP") = std::pow(mp, 0.5);
    } else {
        self.attr("MP") = 0;
        self.attr("I") = 0;
    }
    self.attr("distribute_energy_points")();
    if (mod.dry_run()) kovra::py::raise_bare(PyExc_SystemExit);
    self.attr("initialize_matrix")(tp);
    self.attr("sc_matrices_initialized") = false;
    self.attr("expansion_calculated") = false;
}

void distribute_energy_points(py::object self) {
    py::object region = self.attr("energy_region");
    const cdouble lower0 = as_complex(region[py::int_(0)], "energy_region"),
                  upper0 = as_complex(region[py::int_(1)], "energy_region");
    const double omega = as_double(self.attr("frequency"), "frequency");
    const double eta = as_double(self.attr("eta"), "eta");
    py::object comm = self.attr("energy_comm");
    const long long size = kovra::py::as_index(comm.attr("size"), "energy_comm.size");
    const long long rank = kovra::py::as_index(comm.attr("rank"), "energy_comm.rank");
    const long long requested = kovra::py::as_index(self.attr("energy_point_number"), "energy_point_number");
    if (!(omega != 0.0)) kovra::py::raise_python(PyExc_ZeroDivisionError, "complex division by zero");

    // 1-4: whole photon energies in the window; nothing changes before this check.
    const cdouble width = upper0 - lower0;
    const double ratio = (width / omega).real();
    if (!std::isfinite(ratio)) raise_value_error("energy grid: the window or photon energy is not finite");
    const long long n = static_cast<long long>(std::trunc(ratio));
    if (n < 0)
        raise_value_error("energy_region: the window's lower end lies above its upper end (a reversed window), got " +
                          std::string(py::repr(region)));
    if (n == 0) kovra::py::raise_python(PyExc_RuntimeError, "Energy scale should cover the photon energy");
    const cdouble spare = width - static_cast<double>(n) * omega;
    // 5-6: the window shrinks to exactly n photon energies, centred on the requested one.
    cdouble lower = lower0 + spare / 2.0, upper = upper0 - spare / 2.0;
    lower += cdouble(0, eta);
    upper += cdouble(0, eta);
    region[py::int_(0)] = py::cast(lower);
    region[py::int_(1)] = py::cast(upper);
    // 7: cut to a multiple of n, then one more n (also when it already was a multiple).
    if (requested < 0)
        raise_value_error("energy_point_number must not be negative, got " + std::to_string(requested));
    const std::string what = "energy_point_number = " + std::to_string(requested);
    if (n > 0)
        kovra::py::count_setting(
            (static_cast<double>(requested) / static_cast<double>(n) + 1) * static_cast<double>(n), what);
    const long long m = floor_div(requested, n) * n + n;
    // The grid, its groups and this process's share, complex each.
    kovra::py::check_memory(48.0 * static_cast<double>(m), what + " (" + std::to_string(m) + " grid energies)");
    self.attr("energy_point_number") = m;
    // 8: m + 1 points from lower to upper inclusive; the first m are the grid.
    const cdouble step = (m > 0) ? (upper - lower) / static_cast<double>(m) : cdouble(0);
    py::array_t<cdouble> energies(static_cast<py::ssize_t>(std::max<long long>(m, 0)));
    for (long long i = 0; i < m; ++i) energies.mutable_at(i) = static_cast<double>(i) * step + lower;
    self.attr("energies") = energies;
    // 9-10
    const long long groups = (m == 0) ? 0 : floor_div(m, n);
    self.attr("n_energy_group") = groups;
    if (groups < size) kovra::py::raise_python(PyExc_Warning, "Some cpus do not get energy points");
    // 11-12
    self.attr("n_group_energies") = n;
    const cdouble dE = (upper - lower) / static_cast<double>(m);
    self.attr("dE") = py::cast(dE);
    // 13: contiguous blocks of groups, the lower ranks one group more.
    const long long base = groups / size, extra = groups % size;
    const long long first = rank * base + std::min(rank, extra);
    const long long count = base + (rank < extra ? 1 : 0);
    py::array_t<long long> mine(static_cast<py::ssize_t>(count));
    for (long long i = 0; i < count; ++i) mine.mutable_at(i) = first + i;
    self.attr("my_energy_group_indices") = mine;
    self.attr("n_my_energy_group") = count;
    // 14: row 0 one photon energy apart, every further row dE above the one before.
    py::array_t<cdouble> group_energies({static_cast<py::ssize_t>(groups), static_cast<py::ssize_t>(n)});
    auto ge = group_energies.mutable_unchecked<2>();
    for (long long e = 0; e < n; ++e) ge(0, e) = lower + static_cast<double>(e) * omega;
    for (long long g = 1; g < groups; ++g)
        for (long long e = 0; e < n; ++e) ge(g, e) = ge(g - 1, e) + dE;
    self.attr("group_energies") = group_energies;
    // 15
    py::array_t<cdouble> my_energies(static_cast<py::ssize_t>(count * n));
    for (long long p = 0; p < count; ++p)
        for (long long e = 0; e < n; ++e) my_energies.mutable_at(p * n + e) = ge(first + p, e);
    self.attr("my_energies") = my_energies;
}

void initialize_matrix(const Module& mod, py::object self, py::object tp) {
    if (!py::object(self.attr("lead_num")).equal(py::object(tp.attr("lead_num")))) raise_assertion();
    for (const char* name : {"hsd", "lead_hsd", "lead_couple_hsd", "PM"}) self.attr(name) = tp.attr(name);
    if (py::hasattr(tp, "selfenergies")) {
        self.attr("selfenergies") = tp.attr("selfenergies");
    } else {
        py::list own;
        self.attr("selfenergies") = own;
        py::object cls = mod.m.attr("LeadSelfEnergy");
        const long long nl = kovra::py::as_index(self.attr("lead_num"), "lead_num");
        py::object lead_hsd = self.attr("lead_hsd"), lead_couple_hsd = self.attr("lead_couple_hsd");
        for (long long i = 0; i < nl; ++i) {
            py::object se = cls(lead_hsd[py::int_(i)], lead_couple_hsd[py::int_(i)]);
            own.append(se);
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
    self.attr("ll_index") = self.attr("hsd").attr("ll_index");
    // The loop holds some 25 nbscat x nbscat matrices per local grid energy: seven of its
    // own (Green's functions and self-energies, the previous step's), the retarded photon
    // self-energy and up to 17 in the mixer's history (its default length of pairs of
    // differences and the current residual). They must fit before the first step.
    const double nb = static_cast<double>(kovra::py::as_index(self.attr("nbscat"), "nbscat"));
    const double local = static_cast<double>(py::len(self.attr("my_energies")));
    kovra::py::check_memory(25 * local * nb * nb * 16,
                            "energy_point_number = " + std::string(py::repr(self.attr("energy_point_number"))) +
                                " (the photon loop's matrices of " + std::to_string(static_cast<long long>(nb)) +
                                " orbitals at every grid energy)");
}

void reset_energy_matrices(py::object self) {
    self.attr("sc_matrices_initialized") = false;
    // One list per lead: the calculator serves any number of leads.
    const long long nl = kovra::py::as_index(self.attr("lead_num"), "lead_num");
    py::list leads;
    for (long long i = 0; i < nl; ++i) leads.append(py::list());
    self.attr("lead_selfenergies") = leads;
    self.attr("retarded_greenfunctions") = py::list();
    for (const char* pair : {"photon_keldysh_greenfunctions", "old_photon_keldysh_greenfunctions",
                             "photon_keldysh_selfenergies"})
        self.attr(pair) = py::list(py::make_tuple(py::list(), py::list()));
    self.attr("photon_retarded_selfenergies") = py::list();
}

}  // namespace kovra::photoiter
