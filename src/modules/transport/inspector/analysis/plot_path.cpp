// The plot path's resolution: how far the current that calculate_current sums on the plot
// energies may be from the Landauer integral it stands for.
//
// The current is a trapezoid sum I_h on the plot energies (spacing h) of T times the Fermi
// window F. F is known everywhere; T only where it was taken. The error is estimated only
// where the window is (the intervals whose midpoint's F is at least window_floor of its
// largest), with F integrated to convergence on each interval (Gauss-Legendre on pieces
// narrower than kT) and T by interpolation:
// - the window's own error: the trapezoid sum of F alone against its integral, on the whole
//   path (the same on every process). For T flat across the window this is the current's
//   error; it matters where the window is about as wide as the spacing.
// - T's: I_h against the integral of F times T interpolated through the plot energies and T
//   taken halfway between them (a parabola on each interval). The difference is signed: for
//   T smooth on h, T's curvature and the window's cancel in it as in the integral itself (F
//   vanishes at both ends of the window), so a zero of T in the window at a small bias is no
//   alarm.
// - where the midpoints do not settle it (T halfway departs from the cubic through the four
//   plot energies around it by enough to take the estimate past the threshold: T peaked or
//   S-shaped between the plot energies, meeting the chord at the midpoint by chance), T also
//   at the quarter points, a quartic on each interval, and the error taken as I_h against
//   that integral plus a third of how far the two integrals differ.
// The check judges the whole current. Where this process holds it all (one process in the
// calculator's energy and k-point communicators) it needs no other, and calculate_current
// makes it on its own, without communication. Where the current is split over processes
// it is collective over those communicators, made only when asked for (calculate_current's
// check_whole, and the recording of a bias step): each process estimates the error on its
// own intervals (those that begin at its plot energies, for its spins and k-points), and
// the estimates and the currents are summed over the processes before they are compared,
// so that the verdict and the figure are those of the whole current, whatever the number
// of processes (a share whose current is near zero, the window's edge in it, says nothing
// of the whole: no process judges its share alone). The
// check is silent where T and the window are smooth on the spacing, at the cost of one
// transmission per midpoint of the window, spin and k-point (and at the quarter points
// where the midpoints do not settle it).
#include "inspector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kovra::inspector {

namespace {

/// Estimated error of the current (relative) from which the plot path is said too coarse.
constexpr double coarse_path = 0.05;
/// The window: intervals whose midpoint's Fermi window is at least this of its largest.
constexpr double window_floor = 1e-3;

/// `energies` (a 1-D array) as complex numbers.
std::vector<cdouble> complex_list(py::handle energies) {
    auto a = kovra::py::as_array<cdouble>(kovra::py::to_array(energies));
    return std::vector<cdouble>(a.data(), a.data() + a.size());
}

/// Re [f(E - mu1) - f(E - mu2)] at each energy, by the module's fermidistribution.
std::vector<double> fermi_window(const std::vector<cdouble>& energies, py::handle mu1, py::handle mu2, py::handle kt) {
    py::array_t<cdouble> e(static_cast<py::ssize_t>(energies.size()));
    std::copy(energies.begin(), energies.end(), e.mutable_data());
    py::object fd = name("fermidistribution");
    auto f = kovra::py::as_array<cdouble>(binary(PyNumber_Subtract, fd(binary(PyNumber_Subtract, e, mu1), kt),
                                                 fd(binary(PyNumber_Subtract, e, mu2), kt)));
    std::vector<double> out(energies.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = f.data()[i].real();
    return out;
}

/// What the estimate of one spin found.
struct Estimate {
    double error = 0.0;      ///< of the share of the current, in its units
    bool quartered = false;  ///< T was taken at the quarter points too
};

/// Gauss-Legendre points and weights of order 4 on [0, 1].
constexpr double gauss_x[4] = {0.5 - 0.4305681557970263, 0.5 - 0.1699905217924281, 0.5 + 0.1699905217924281,
                               0.5 + 0.4305681557970263};
constexpr double gauss_w[4] = {0.1739274225687269, 0.3260725774312731, 0.3260725774312731, 0.1739274225687269};
/// The interpolants' points on an interval, as fractions of it.
constexpr double quadratic_at[3] = {0.0, 0.5, 1.0};
constexpr double quartic_at[5] = {0.0, 0.25, 0.5, 0.75, 1.0};

/// The Lagrange polynomial of point i of `at` (count points) at x.
double lagrange(const double* at, int count, int i, double x) {
    double value = 1.0;
    for (int k = 0; k < count; ++k)
        if (k != i) value *= (x - at[k]) / (at[i] - at[k]);
    return value;
}

/// F integrated on one interval of the window, x its fraction of the interval: int F and
/// F against the Lagrange polynomials of the interpolants (all over [0, 1]).
struct Moments {
    double exact = 0.0;
    double quadratic[3] = {};
    double quartic[5] = {};
};

}  // namespace

std::vector<py::object> current_comms(py::handle tp) {
    std::vector<py::object> comms;
    py::object contour = py::getattr(tp, "contour", py::none());
    py::object energy = contour.is_none() ? py::object(py::none()) : py::getattr(contour, "comm", py::none());
    if (!energy.is_none()) comms.push_back(energy);
    py::object kpt = py::getattr(tp, "kpt_comm", py::none());
    if (!kpt.is_none()) comms.push_back(kpt);
    return comms;
}

bool split_current(const std::vector<py::object>& comms) {
    for (const py::object& comm : comms)
        if (integer(py::getattr(comm, "size", py::int_(1)), "the communicator's size") > 1) return true;
    return false;
}

namespace {

void agree(const std::vector<py::object>& comms, const std::exception_ptr& error) {
    if (comms.size() == 2) kovra::py::agree_on_failure({comms[0], comms[1]}, error, "calculate_current");
    else if (comms.size() == 1) kovra::py::agree_on_failure(comms[0], error, "calculate_current");
    else if (error) std::rethrow_exception(error);
}

/// `values` summed over every process of `comms`, in place.
void sum_over(const std::vector<py::object>& comms, std::vector<double>& values) {
    if (comms.empty()) return;
    py::array_t<double> a(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), a.mutable_data());
    for (const py::object& comm : comms) comm.attr("sum")(a);
    std::copy(a.data(), a.data() + values.size(), values.begin());
}

/// Spins are counted as the model counts them (the k-point groups may hold different ones).
constexpr std::size_t max_spins = 2;

/** This process's part of the check, per spin of the model: T's estimate on its own
 * intervals, and what it keeps to take T at the quarter points. */
struct SharePart {
    bool applicable = false;  ///< tc is on the plot path's share
    std::size_t n = 0;        ///< plot energies
    double h = 0.0;
    cdouble step;
    std::vector<cdouble> all, middle;
    std::vector<double> f_all, f_middle;
    std::vector<std::size_t> window, place, own;
    std::vector<Moments> moments;
    double aliasing = 0.0, noise = 0.0;
    // per model spin: signed trapezoid - quadratic integral, the midpoints' departure from
    // their cubics, the intervals without one, the pieces kept for the quarter points
    std::array<double, max_spins> linear{}, departure{}, unsettled{}, trapezoid{}, quadratic{};
    std::array<std::int64_t, max_spins> local{{-1, -1}};  ///< this process's spin of each model spin
    std::array<std::vector<double>, max_spins> t_middle;
};

}  // namespace

void check_plot_path(py::object self, py::object tp, const py::array_t<cdouble>* tc, std::int64_t p,
                     std::pair<std::int64_t, std::int64_t> pair, py::handle mu1, py::handle mu2, py::handle kt,
                     const std::vector<cdouble>& current, std::exception_ptr failed,
                     const std::vector<py::object>& comms) {
    SharePart part;
    std::array<double, max_spins> whole_current{};
    py::object whole = py::getattr(self, "energies", py::none());
    const std::int64_t nspins = integer(tp.attr("my_nspins"), "tp.my_nspins");
    const std::int64_t nk = integer(tp.attr("my_npk"), "tp.my_npk");
    const double npk = static_cast<double>(integer(tp.attr("npk"), "tp.npk"));
    std::vector<cdouble> mine;
    std::size_t offset = 0, nm = 0;
    auto transmission = [&](std::int64_t s, cdouble e) {  // <T>_k of this process's k-points
        double sum = 0.0;
        for (std::int64_t q = 0; q < nk; ++q) {
            py::array_t<double> values(call(self, "calculate_transmission", tp, s, q, e, py::none()));
            if (p >= values.size())
                kovra::py::raise_python(PyExc_IndexError, "calculate_current: calculate_transmission gave " +
                                                              std::to_string(values.size()) + " lead pairs, not " +
                                                              std::to_string(p + 1));
            sum += values.at(p);
        }
        return sum / npk;
    };
    std::map<std::pair<std::int64_t, std::size_t>, double> elsewhere;  // T at plot energies of other shares
    auto t_at = [&](std::int64_t s, std::size_t j) {
        if (j >= offset && j < offset + nm) {
            auto t = tc->unchecked<4>();
            double sum = 0.0;
            for (std::int64_t q = 0; q < nk; ++q) sum += t(s, q, p, static_cast<py::ssize_t>(j - offset)).real();
            return sum / npk;
        }
        auto [at, fresh] = elsewhere.try_emplace({s, j}, 0.0);
        if (fresh) at->second = transmission(s, part.all[j]);
        return at->second;
    };

    // ---- this process's part: T halfway between its plot energies ----------------------
    std::exception_ptr error = failed ? failed : kovra::py::attempt([&] {
        if (nspins > static_cast<std::int64_t>(max_spins)) return;
        // The model's spin of each local one (k-point groups may hold different spins).
        py::object map = py::getattr(tp, "my_ks_map", py::none());
        std::array<std::int64_t, max_spins> model_spin{{0, 1}};
        if (!map.is_none()) {
            auto pairs = kovra::py::as_array<std::int64_t>(kovra::py::to_array(map));
            for (std::int64_t s = 0; s < nspins && pairs.ndim() == 2 && s * nk < pairs.shape(0); ++s)
                model_spin[static_cast<std::size_t>(s)] = pairs.at(s * nk, 0);
        }
        for (std::int64_t s = 0; s < nspins; ++s) {
            const auto g = model_spin[static_cast<std::size_t>(s)];
            if (g < 0 || g >= static_cast<std::int64_t>(max_spins)) return;
            whole_current[static_cast<std::size_t>(g)] += current[static_cast<std::size_t>(s)].real();
            part.local[static_cast<std::size_t>(g)] = s;
        }
        if (whole.is_none()) return;
        part.all = complex_list(whole);
        mine = complex_list(self.attr("my_energies"));
        part.n = part.all.size();
        nm = mine.size();
        const std::size_t n = part.n;
        if (n < 2 || static_cast<std::size_t>(tc->shape(3)) != nm || tc->shape(0) < nspins || tc->shape(1) != nk)
            return;
        offset = nm ? static_cast<std::size_t>(std::find(part.all.begin(), part.all.end(), mine[0]) - part.all.begin())
                    : n;
        if (nm && (offset + nm > n ||
                   !std::equal(mine.begin(), mine.end(), part.all.begin() + static_cast<std::ptrdiff_t>(offset))))
            return;
        part.step = part.all[1] - part.all[0];
        part.h = part.step.real();
        for (std::size_t j = 1; j + 1 < n; ++j)
            if (!(std::abs(part.all[j + 1] - part.all[j] - part.step) <= 1e-9 * std::abs(part.step))) return;
        if (!(part.h > 0.0)) return;
        part.applicable = true;
        const double h = part.h;

        part.middle.resize(n - 1);
        for (std::size_t j = 0; j + 1 < n; ++j) part.middle[j] = 0.5 * (part.all[j] + part.all[j + 1]);
        part.f_middle = fermi_window(part.middle, mu1, mu2, kt);
        part.f_all = fermi_window(part.all, mu1, mu2, kt);
        double largest = 0.0;
        for (double x : part.f_middle) largest = std::max(largest, std::abs(x));
        if (!(largest > 0.0)) return;
        for (std::size_t j = 0; j + 1 < n; ++j)
            if (std::abs(part.f_middle[j]) >= window_floor * largest) part.window.push_back(j);

        // F on each interval of the window, on pieces no wider than half kT (a step at kT = 0)
        const double width_of_f = PyFloat_AsDouble(kt.ptr());
        if (width_of_f == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        const int pieces = width_of_f > 0.0
                               ? static_cast<int>(std::clamp(std::ceil(2.0 * h / width_of_f), 1.0, 256.0))
                               : 256;
        std::vector<cdouble> points;
        points.reserve(part.window.size() * static_cast<std::size_t>(pieces) * 4);
        for (std::size_t j : part.window)
            for (int k = 0; k < pieces; ++k)
                for (double x : gauss_x) points.push_back(part.all[j] + ((k + x) / pieces) * part.step);
        const std::vector<double> f_points = fermi_window(points, mu1, mu2, kt);
        part.moments.resize(part.window.size());
        part.place.assign(n, part.window.size());  // interval j's entry in window
        for (std::size_t i = 0, at = 0; i < part.window.size(); ++i) {
            part.place[part.window[i]] = i;
            Moments& m = part.moments[i];
            for (int k = 0; k < pieces; ++k)
                for (int g = 0; g < 4; ++g, ++at) {
                    const double x = (k + gauss_x[g]) / pieces, fw = f_points[at] * gauss_w[g] / pieces;
                    m.exact += fw;
                    for (int q = 0; q < 3; ++q) m.quadratic[q] += lagrange(quadratic_at, 3, q, x) * fw;
                    for (int q = 0; q < 5; ++q) m.quartic[q] += lagrange(quartic_at, 5, q, x) * fw;
                }
        }
        double summed = 0.0, integral = 0.0, width = 0.0;
        for (std::size_t i = 0; i < part.window.size(); ++i) {
            const std::size_t j = part.window[i];
            summed += 0.5 * h * (part.f_all[j] + part.f_all[j + 1]);
            integral += h * part.moments[i].exact;
            width += h * std::abs(part.f_middle[j]);
        }
        part.aliasing = std::abs(integral) > 0.0 ? std::abs(summed - integral) / std::abs(integral) : 0.0;
        part.noise = 1e-9 * width;  // an error below this is rounding, whatever the current
        for (std::size_t j : part.window)
            if (j >= offset && j < offset + nm) part.own.push_back(j);

        for (std::size_t g = 0; g < max_spins; ++g) {
            const std::int64_t s = part.local[g];
            if (s < 0) continue;
            std::vector<double>& t_middle = part.t_middle[g];
            t_middle.resize(part.own.size());
            for (std::size_t i = 0; i < part.own.size(); ++i) {
                const std::size_t j = part.own[i];
                const Moments& m = part.moments[part.place[j]];
                const double t_left = t_at(s, j), t_right = t_at(s, j + 1);
                t_middle[i] = transmission(s, part.middle[j]);
                part.trapezoid[g] += 0.5 * h * (t_left * part.f_all[j] + t_right * part.f_all[j + 1]);
                part.quadratic[g] +=
                    h * (t_left * m.quadratic[0] + t_middle[i] * m.quadratic[1] + t_right * m.quadratic[2]);
                if (j >= 1 && j + 2 < n) {
                    const double cubic = (9.0 * (t_left + t_right) - t_at(s, j - 1) - t_at(s, j + 2)) / 16.0;
                    part.departure[g] += h * std::abs(part.f_middle[j] * (t_middle[i] - cubic));
                } else {
                    part.unsettled[g] += 1.0;
                }
            }
            part.linear[g] = part.trapezoid[g] - part.quadratic[g];
        }
    });
    agree(comms, error);

    // ---- the whole: summed over the processes, judged alike on every one --------------------
    // [0] processes off the plot path's share, [1 ...] per model spin: the current, T's
    // estimate, the departure, the intervals without a cubic
    std::vector<double> sums(1 + 4 * max_spins, 0.0);
    sums[0] = part.applicable ? 0.0 : 1.0;
    for (std::size_t g = 0; g < max_spins; ++g) {
        sums[1 + 4 * g] = whole_current[g];
        sums[2 + 4 * g] = part.linear[g];
        sums[3 + 4 * g] = part.departure[g];
        sums[4 + 4 * g] = part.unsettled[g];
    }
    sum_over(comms, sums);
    if (sums[0] > 0.0 || part.window.empty()) return;  // a share is not on the plot path, or no window
    std::array<double, max_spins> estimate{}, share{};
    std::array<bool, max_spins> quarter{};
    bool any_quarter = false;
    const std::int64_t model_spins = std::min<std::int64_t>(integer(tp.attr("nspins"), "tp.nspins"), max_spins);
    for (std::size_t g = 0; g < static_cast<std::size_t>(model_spins); ++g) {
        share[g] = std::abs(sums[1 + 4 * g]);
        estimate[g] = std::abs(sums[2 + 4 * g]);
        const double departure = sums[3 + 4 * g];
        const bool settled = sums[4 + 4 * g] == 0.0;
        // Settled: past the threshold already, or what the midpoints leave unknown (about half
        // their departure from the cubics, as much again at the quarter points) cannot take it there.
        quarter[g] = !(estimate[g] > coarse_path * share[g] ||
                       (settled && (estimate[g] + 0.5 * departure <= coarse_path * share[g] || departure <= part.noise)));
        any_quarter = any_quarter || quarter[g];
    }
    if (any_quarter) {
        std::vector<double> quartered(2 * max_spins, 0.0);  // per model spin: I_h - quartic, quadratic - quartic
        error = kovra::py::attempt([&] {
            const double h = part.h;
            for (std::size_t g = 0; g < max_spins; ++g) {
                const std::int64_t s = part.local[g];
                if (!quarter[g] || s < 0) continue;
                double quartic = 0.0;
                for (std::size_t i = 0; i < part.own.size(); ++i) {
                    const std::size_t j = part.own[i];
                    const Moments& m = part.moments[part.place[j]];
                    quartic += h * (t_at(s, j) * m.quartic[0] +
                                    transmission(s, part.all[j] + 0.25 * part.step) * m.quartic[1] +
                                    part.t_middle[g][i] * m.quartic[2] +
                                    transmission(s, part.all[j] + 0.75 * part.step) * m.quartic[3] +
                                    t_at(s, j + 1) * m.quartic[4]);
                }
                quartered[2 * g] = part.trapezoid[g] - quartic;
                quartered[2 * g + 1] = part.quadratic[g] - quartic;
            }
        });
        agree(comms, error);
        sum_over(comms, quartered);
        for (std::size_t g = 0; g < max_spins; ++g)
            if (quarter[g]) estimate[g] = std::abs(quartered[2 * g]) + std::abs(quartered[2 * g + 1]) / 3.0;
    }

    double worst = part.aliasing > coarse_path ? part.aliasing : 0.0;
    std::int64_t worst_spin = -1;
    bool quartered = false;
    for (std::size_t g = 0; g < static_cast<std::size_t>(model_spins); ++g) {
        if (estimate[g] > coarse_path * share[g] && estimate[g] > part.noise) {
            const double relative = share[g] > 0.0 ? estimate[g] / share[g] : std::numeric_limits<double>::infinity();
            if (relative > worst) {
                worst = relative;
                worst_spin = static_cast<std::int64_t>(g);
                quartered = quarter[g];
            }
        }
    }
    if (worst == 0.0) return;
    const std::size_t n = part.n;
    const double h = part.h;
    std::ostringstream text;
    text << "calculate_current: the current of lead pair [" << pair.first << ", " << pair.second << "]";
    if (model_spins > 1 && worst_spin >= 0) text << " (spin " << worst_spin << ")";
    text << " is estimated to be off by ";
    if (std::isfinite(worst)) {
        char percent[32];
        std::snprintf(percent, sizeof percent, "%.0f %%", 100.0 * worst);
        text << percent;
    } else {
        text << "more than itself";
    }
    char spacing[32];
    std::snprintf(spacing, sizeof spacing, "%.3g", h);
    if (worst_spin < 0)
        text << " (the Fermi window summed also halfway between the plot energies)";
    else if (quartered)
        text << " (T taken also halfway and a quarter of the way between the plot energies inside the bias window)";
    else
        text << " (T taken also halfway between the plot energies inside the bias window)";
    text << ": the plot path, " << n << " energies " << spacing << " eV apart, is too coarse for "
         << (worst_spin >= 0 ? "the transmission in the bias window (resonances narrower than its spacing)"
                             : "the Fermi window (about as wide as its spacing at this temperature)")
         << ", and the current is not to be trusted. Give more plot energies, "
            "Transport(..., contour=dict(plot_energy_point_num="
         << 4 * (n - 1) + 1 << ")) (or a narrower plot_energy_range), until this is no longer said";
    if (py::hasattr(tp, "text")) tp.attr("text")("warning:", text.str());
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.str().c_str(), 1) < 0) throw py::error_already_set();
}

}  // namespace kovra::inspector
