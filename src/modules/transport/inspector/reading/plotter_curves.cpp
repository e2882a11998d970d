// Transport_Plotter: the current-voltage curve of a bias sweep, its Fowler-Nordheim
// form and the current map over bias and gate.
//
// Currents are stored as transmission integrated over energy (eV); e^2/h = 38.7405 uA/V
// (from ase.units' e and h) turns that into microamperes per spin channel, doubled for a
// run of one spin whose orbitals carry no spin.
#include "plotter.hpp"

#include "pyutil/checks.hpp"
#include "pyutil/classes.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/gil.hpp"
#include "pyutil/numpy.hpp"
#include "pyutil/stored_arrays.hpp"

#include <cerrno>
#include <cmath>
#include <vector>

namespace kovra::inspector {

namespace {

using namespace plotter;

/// numpy's floating-point warnings off for the life of the object: a zero bias gives
/// infinite Fowler-Nordheim coordinates by design, not an error.
class QuietFloatingPoint {
public:
    QuietFloatingPoint() : state_(numpy().attr("errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore")) {
        state_.attr("__enter__")();
    }
    ~QuietFloatingPoint() {
        try {
            state_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (...) {
        }
    }
    QuietFloatingPoint(const QuietFloatingPoint&) = delete;
    QuietFloatingPoint& operator=(const QuietFloatingPoint&) = delete;

private:
    py::object state_;
};

/// "bias_step_0 to bias_step_4" (or one name) for a run of consecutive steps' files.
std::string step_range(py::handle self, std::int64_t first, std::int64_t last) {
    const std::string a = step_path(self, py::int_(first), py::int_(0));
    if (first == last) return a;
    return a + " to " + a.substr(0, a.rfind('_') + 1) + std::to_string(last);
}

/// The bias steps 0 ... n - 1 of ionic step 0 must be of one run: ValueError naming
/// their files by run otherwise. Files that carry no identity form a run of their own.
void check_one_run(py::handle self, const std::vector<RunRecord>& runs, const char* method) {
    std::vector<std::int64_t> starts;
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (i == 0 || !runs[i].id.equal(runs[i - 1].id)) starts.push_back(static_cast<std::int64_t>(i));
    bool one = true;
    for (std::size_t i = 1; i < runs.size(); ++i) one = one && runs[i].id.equal(runs[0].id);
    if (one) return;
    std::string parts;
    for (std::size_t r = 0; r < starts.size(); ++r) {
        const std::int64_t first = starts[r];
        const std::int64_t last = r + 1 < starts.size() ? starts[r + 1] - 1 : static_cast<std::int64_t>(runs.size()) - 1;
        const py::object& id = runs[static_cast<std::size_t>(first)].id;
        parts += std::string(parts.empty() ? "" : "; ") + step_range(self, first, last) +
                 (id.is_none() ? " recorded without a run identity" : " of run " + std::string(py::str(id)));
    }
    throw py::value_error(std::string(method) + ": the bias steps asked for belong to different runs: " + parts +
                          "; ask for the steps of one run (a new run moves the files of an earlier one to "
                          "analysis_data/earlier_run_<k>/ before it records)");
}

/// FileNotFoundError naming the first of the bias steps 0 ... n - 1 of ionic step 0 that
/// has no file, and how many steps the run there has (and the earlier runs moved aside).
void check_steps_exist(py::handle self, std::int64_t n, const char* method) {
    py::object exists = py::module_::import("os").attr("path").attr("lexists");
    std::int64_t there = 0;
    while (there < n && py::bool_(exists(step_path(self, py::int_(there), py::int_(0))))) ++there;
    if (there == n) {
        // More steps than asked for: said, so that a curve of the first steps of a run is not
        // taken for the run's (a sweep made again with new biases goes on with the run).
        if (n == 0 || !py::bool_(exists(step_path(self, py::int_(n), py::int_(0))))) return;
        std::int64_t all = n + 1;
        while (py::bool_(exists(step_path(self, py::int_(all), py::int_(0))))) ++all;
        const std::string text = std::string(method) + ": reads the first " + std::to_string(n) + " bias steps (" +
                                 step_range(self, 0, n - 1) + ") of the " + std::to_string(all) +
                                 " that the run in this directory has: " + method + "(" + std::to_string(all) +
                                 ") reads them all";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
        return;
    }
    const std::string missing = step_path(self, py::int_(there), py::int_(0));
    std::string text = std::string(method) + ": " + std::to_string(n) + " bias steps asked for, but the run in this "
                       "directory has " + (there == 0 ? std::string("none") : std::to_string(there) + " (" +
                       step_range(self, 0, there - 1) + ")");
    if (there > 0) text += ": ask for at most " + std::to_string(there) + ", " + method + "(" + std::to_string(there) + ")";
    std::int64_t earlier = 0;
    py::object listdir = py::module_::import("os").attr("listdir");
    try {
        for (py::handle entry : listdir("analysis_data")) {
            const std::string entry_name = py::str(entry);
            if (entry_name.rfind("earlier_run_", 0) == 0) ++earlier;
        }
    } catch (py::error_already_set&) {
    }
    if (earlier > 0)
        text += "; " + std::to_string(earlier) + " earlier run(s) in analysis_data/earlier_run_<k>/ (each new run, a "
                "sweep that records a bias of the run again, or a step after set_model, moves the run before it "
                "there), read by a "
                "Transport_Plotter() opened in that directory";
    py::object error = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(ENOENT, text, missing);
    kovra::py::raise_object(py::type::handle_of(error), error);
}

/// (V, I) of iv, with `unknown_default` the doubling of a run that does not say its
/// number of spins (iv's: doubled; tvs's: not).
py::tuple current_voltage(py::object self, py::object nsteps, py::object spinpol, bool unknown_default,
                          const char* method) {
    auto np = numpy();
    const auto n = kovra::py::as_index(nsteps, "nsteps");
    if (n < 0)
        kovra::py::raise_python(PyExc_ValueError, std::string(method) + ": nsteps must not be negative, got " +
                                                      std::to_string(n));
    check_steps_exist(self, n, method);
    py::list biases, currents;
    py::object first_shape;
    std::vector<RunRecord> runs;
    for (std::int64_t i = 0; i < n; ++i) {
        // Each step file read once; nothing is cached. What fails with the step's values
        // names its file.
        kovra::py::naming_file(step_path(self, py::int_(i), py::int_(0)), [&] {
            py::dict data = step_map(self.attr("get_data")(i, 0));
            runs.push_back(run_of(data));
            py::array b = kovra::py::stored_numbers(info_of(self, data, py::str("bias")), "bias");
            biases.append(b[py::int_(0)] - b[py::int_(1)]);
            py::object current = kovra::py::stored_numbers(info_of(self, data, py::str("current")), "current");
            if (i == 0) first_shape = current.attr("shape");
            else if (!py::object(current.attr("shape")).equal(first_shape))
                throw py::value_error("iv: a current of shape " + std::string(py::str(current.attr("shape"))) +
                                      ", where step 0 has " + std::string(py::str(first_shape)));
            currents.append(current);
        });
    }
    check_one_run(self, runs, method);
    py::object v = np.attr("array")(biases, py::arg("dtype") = "float64");
    py::object stacked = n > 0 ? np.attr("stack")(currents) : np.attr("array")(currents, py::arg("dtype") = "float64");
    py::object current = np.attr("multiply")(stacked, microampere_per_ev());
    // One stored spin channel stands for both in a run of one spin whose orbitals carry
    // no spin; each step says so of itself.
    if (n > 0) {
        py::list factors, per_step;
        for (const RunRecord& run : runs) factors.append(doubled(spinpol, run, unknown_default, method) ? 2.0 : 1.0);
        per_step.append(py::int_(-1));
        for (py::ssize_t a = 1; a < py::len(stacked.attr("shape")); ++a) per_step.append(py::int_(1));
        current = np.attr("multiply")(current, np.attr("array")(factors).attr("reshape")(py::tuple(per_step)));
        // In ascending order of the voltage, each with its current (a run recorded with
        // lower biases after higher ones is one curve); steps of one voltage in their order.
        py::object order = np.attr("argsort")(v, py::arg("kind") = "stable");
        v = np.attr("add")(v.attr("__getitem__")(order), 0.0);  // (and -0.0 as 0)
        current = current.attr("__getitem__")(order);
    }
    return py::make_tuple(v, current);
}

py::tuple iv(py::object self, py::object nsteps, py::object spinpol) {
    return current_voltage(self, nsteps, spinpol, true, "iv");
}

py::tuple tvs(py::object self, py::object nsteps, py::object spinpol) {
    auto np = numpy();
    auto vi = unpack(current_voltage(self, nsteps, spinpol, false, "tvs"), 2);
    py::object v = np.attr("asarray")(vi[0]);
    py::object current = np.attr("multiply")(vi[1], 1e-6);  // amperes
    QuietFloatingPoint quiet;
    // Step i's current divided by V_i^2 whatever the current's further axes.
    py::tuple per_step(py::len(current.attr("shape")));
    per_step[0] = py::int_(-1);
    for (std::size_t a = 1; a < per_step.size(); ++a) per_step[a] = py::int_(1);
    py::object v2 = np.attr("square")(v.attr("reshape")(per_step));
    py::object y = np.attr("log")(np.attr("true_divide")(np.attr("abs")(current), v2));
    py::object x = np.attr("true_divide")(1.0, v);
    return py::make_tuple(x, y);
}

// ---- current map -------------------------------------------------------------------------

/// The map's energy grid: 201 points 0.05 eV apart (the default plot path, 10 eV wide).
constexpr py::ssize_t map_points = 201;
constexpr double map_spacing = 0.05;

py::array_t<double> diamond(py::object self, py::object bias_step, py::object ionic_step, py::object dense_level,
                            py::object spinpol) {
    auto np = numpy();
    py::array_t<double> tc;
    double lo = -5.0, hi = 5.0;
    bool twice = true;
    // What the step's values make fail names its file.
    kovra::py::naming_file(step_path(self, bias_step, ionic_step), [&] {
        py::dict data = step_map(self.attr("get_data")(bias_step, ionic_step));
        py::array_t<double> grid = plot_energies(data);
        // Lead pair 0, the mean over k-points: spin 0 of a run of one spin (doubled for
        // both channels), the sum of both spins of a run of two.
        const RunRecord run = run_of(data);
        const std::int64_t nspins = run.nspins;
        twice = doubled(spinpol, run, true, "diamond");
        py::object all = info_of(self, data, py::str("tc"));
        py::object tc_obj = np.attr("asarray")(self.attr("process")(all, 0, py::none(), 0));
        if (nspins == 2) tc_obj = np.attr("add")(tc_obj, self.attr("process")(all, 1, py::none(), 0));
        py::array tc_any = tc_obj;
        if (tc_any.ndim() != 1)
            throw py::value_error("diamond: the transmission of one lead pair and spin is 1-D, got shape " +
                                  std::string(py::str(tc_obj.attr("shape"))));
        if (kovra::py::is_complex(tc_any)) throw py::type_error("diamond: the transmission is complex");
        tc = np.attr("ascontiguousarray")(tc_any, "float64");

        // The window arithmetic counts grid steps: the grid must be the one it was made for.
        if (grid.size() > 0) {
            const double* e = grid.data();
            bool even = grid.size() == map_points;
            for (py::ssize_t i = 1; even && i < grid.size(); ++i)
                even = std::abs(e[i] - e[i - 1] - map_spacing) < 1e-6;
            if (!even)
                throw py::value_error("diamond: the map needs the transmission on 201 plot energies 0.05 eV apart; "
                                      "the step's plot path has " + std::to_string(grid.size()) + " energies from " +
                                      std::to_string(e[0]) + " to " + std::to_string(e[grid.size() - 1]) + " eV");
            lo = e[0];
            hi = e[grid.size() - 1];
        }
        if (tc.size() != map_points)
            throw py::value_error("diamond: the map needs the transmission on 201 plot energies 0.05 eV apart; the "
                                  "step's transmission has " + std::to_string(tc.size()) + " entries");
    });

    const auto dl = kovra::py::as_index(dense_level, "dense_level");
    if (dl == 0) kovra::py::raise_python(PyExc_ZeroDivisionError, "float division by zero");
    if (dl < 0) throw py::value_error("diamond: dense_level must be a positive integer, got " + std::to_string(dl));
    if (dl > (std::int64_t(1) << 20)) throw py::value_error("diamond: dense_level " + std::to_string(dl) + " is absurd");
    const py::ssize_t points = map_points * dl;
    // The map, its prefix sums and the resampled transmission, before any of them is made.
    const double map_bytes = 30.0 * 140.0 * 8.0 * static_cast<double>(dl) * static_cast<double>(dl);
    kovra::py::check_memory(map_bytes + 48.0 * static_cast<double>(points),
                            "diamond: the current map of dense_level " + std::to_string(dl) + " (" +
                                std::to_string(30 * dl) + " x " + std::to_string(140 * dl) + " values)");
    if (dl > 1) {
        // An interpolating cubic spline through the stored points, on dl times as many.
        py::object interpolate = py::module_::import("scipy.interpolate");
        py::object ee = np.attr("linspace")(lo, hi, map_points);
        py::object fine = np.attr("linspace")(lo, hi, points);
        py::object tck = interpolate.attr("splrep")(ee, tc, py::arg("s") = 0);
        tc = np.attr("ascontiguousarray")(interpolate.attr("splev")(fine, tck, py::arg("der") = 0), "float64");
    }
    // The step of the window sums is the spacing of the grid summed over.
    const double de = (hi - lo) / static_cast<double>(points - 1);
    const py::ssize_t nb = 30 * dl, ng = 140 * dl;
    double factor = de * microampere_per_ev();
    if (twice) factor *= 2.0;

    py::array_t<double> currents({nb, ng});
    const double* t = tc.data();
    double* out = currents.mutable_data();
    {
        kovra::py::gil_release nogil;
        // Row j, column i: the 2j points i + nb - j ... i + nb + j - 1, by prefix sums.
        std::vector<long double> prefix(points + 1, 0.0L);
        for (py::ssize_t m = 0; m < points; ++m) prefix[m + 1] = prefix[m] + t[m];
        for (py::ssize_t j = 0; j < nb; ++j)
            for (py::ssize_t i = 0; i < ng; ++i)
                out[j * ng + i] = static_cast<double>(prefix[i + nb + j] - prefix[i + nb - j]) * factor;
    }
    return currents;
}

}  // namespace

namespace plotter {

void bind_curves(py::object& cls) {
    using kovra::py::add_method;
    add_method(cls, "iv", &iv, py::arg("nsteps") = 16, py::arg("spinpol") = py::none(), R"doc(
Current-voltage curve of bias steps 0 ... nsteps - 1 of ionic step 0 (16 by default:
give the number of steps of your sweep).

Returns (V, I) in ascending order of V (steps of one voltage in their order): V the
steps' bias[0] - bias[1] (V), I each one's current (get_info("current", i) of that
step i: one value per recorded spin) in microamperes, x e^2/h
(38.7405 uA/V from ase.units' _e and _hplanck) per spin channel. A run of one spin
(the step file's transmission_dimension says how many) carries both channels in its
one column: it is doubled, I[i, 0] the whole current, unless the step says that the
model's orbitals carry the spin ("spin_in_orbitals": its transmission counts both
spins, counted once). A run of two spins keeps each
spin's own current, not doubled: I[i].sum() is the whole current. Its size is the
current of the step's line in the log of sweep; its sign is positive where electrons
flow from lead 0 to lead 1 (bias[0] > bias[1] with equal Fermi levels: the electric
current then flows from lead 1 to lead 0). `spinpol` None (the default) takes the run's count;
True or False must agree with it (ValueError otherwise; spin in the orbitals agrees
with True only), and decide only for files that do not say (True: not doubled; None
there means doubled).

The steps must be of one run: steps of two runs (a shorter run over the step files of
a longer one, from before runs moved earlier files aside) raise ValueError naming
their files by run. iv(0) gives two empty arrays; a missing step file raises
FileNotFoundError naming it. Each step file is read once.)doc");
    add_method(cls, "tvs", &tvs, py::arg("nsteps") = 16, py::arg("spinpol") = py::none(), R"doc(
Fowler-Nordheim coordinates of the same steps: (X, Y) = (1 / V, ln(|I| / V^2)) with V
and I as iv(nsteps, spinpol) gives them (ascending V), I in amperes (per recorded spin,
as iv). For files that
do not say their number of spins, spinpol None means not doubled. A zero bias gives
non-finite entries, not an error.)doc");
    add_method(cls, "diamond", &diamond, py::arg("bias_step"), py::arg("ionic_step") = 0, py::arg("dense_level") = 1,
               py::arg("spinpol") = py::none(), R"doc(
Current map over bias and gate from one step's transmission (lead pair 0, mean over
k-points; spin 0 doubled for a run of one spin, not where its orbitals carry the spin,
the two spins summed for a run of two),
used as a rigid function of energy. `spinpol` as in iv: None takes the run's number of
spins, True or False must agree with it; for a file that does not say, spin 0 is used,
doubled unless `spinpol`.

The transmission must lie on 201 plot energies 0.05 eV apart (the default plot path):
with the step's plot energies ("plot_info") those are checked, without them the
transmission must have 201 entries; anything else raises ValueError. With
`dense_level` dl > 1 it is first resampled on 201 dl points over the same range by an
interpolating cubic spline (scipy.interpolate.splrep/splev).

Returns currents [30 dl, 140 dl] in microamperes: entry [j, i] is the transmission
summed over the 2j grid points i + 30 dl - j ... i + 30 dl + j - 1 times the grid
spacing de = 10 eV / (201 dl - 1), x e^2/h (uA/V), x 2 for one spin channel standing
for both.
Row j is the bias of 2 j de volts (row 0 is zero), column i the window centred between
grid points i + 30 dl - 1 and i + 30 dl (the gate). dense_level 0 raises
ZeroDivisionError, a negative one ValueError.)doc");
}

}  // namespace plotter
}  // namespace kovra::inspector
