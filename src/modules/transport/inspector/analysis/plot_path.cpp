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
// A process checks its own intervals (those that begin at its plot energies) against its
// share of the current. Where one share ends inside the window and the next begins, each
// sum has an error of its own there that the other's cancels (for T linear there: T times
// the window's own error up to that point, and T' times its first moment's); both take out
// the same amount, from F alone and T and T' at that plot energy, so the shares' estimates
// add up to the whole path's. The check is silent where T and the window
// are smooth on the spacing, at the cost of one transmission per midpoint of the window,
// spin and k-point (and at the quarter points where the midpoints do not settle it).
#include "inspector.hpp"

#include <algorithm>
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

/// F integrated on one interval of the window, x its fraction of the interval: int F,
/// int x F, and F against the Lagrange polynomials of the interpolants (all over [0, 1]).
struct Moments {
    double exact = 0.0;
    double first = 0.0;
    double quadratic[3] = {};
    double quartic[5] = {};
};

}  // namespace

void check_plot_path(py::object self, py::object tp, const py::array_t<cdouble>& tc, std::int64_t p,
                     std::pair<std::int64_t, std::int64_t> pair, py::handle mu1, py::handle mu2, py::handle kt,
                     const std::vector<cdouble>& current) {
    py::object whole = py::getattr(self, "energies", py::none());
    if (whole.is_none()) return;
    const std::vector<cdouble> all = complex_list(whole), mine = complex_list(self.attr("my_energies"));
    const std::size_t n = all.size(), nm = mine.size();
    const std::int64_t nspins = integer(tp.attr("my_nspins"), "tp.my_nspins");
    const std::int64_t nk = integer(tp.attr("my_npk"), "tp.my_npk");
    if (n < 2 || nm == 0 || static_cast<std::size_t>(tc.shape(3)) != nm || tc.shape(0) < nspins ||
        tc.shape(1) != nk)
        return;
    const auto offset = static_cast<std::size_t>(std::find(all.begin(), all.end(), mine[0]) - all.begin());
    if (offset + nm > n || !std::equal(mine.begin(), mine.end(), all.begin() + static_cast<std::ptrdiff_t>(offset)))
        return;
    const cdouble step = all[1] - all[0];
    const double h = step.real();
    for (std::size_t j = 1; j + 1 < n; ++j)
        if (!(std::abs(all[j + 1] - all[j] - step) <= 1e-9 * std::abs(step))) return;
    if (!(h > 0.0)) return;

    std::vector<cdouble> middle(n - 1);
    for (std::size_t j = 0; j + 1 < n; ++j) middle[j] = 0.5 * (all[j] + all[j + 1]);
    const std::vector<double> f_middle = fermi_window(middle, mu1, mu2, kt), f_all = fermi_window(all, mu1, mu2, kt);
    double largest = 0.0;
    for (double x : f_middle) largest = std::max(largest, std::abs(x));
    if (!(largest > 0.0)) return;
    std::vector<std::size_t> window;  // over the whole path
    for (std::size_t j = 0; j + 1 < n; ++j)
        if (std::abs(f_middle[j]) >= window_floor * largest) window.push_back(j);

    // F on each interval of the window, on pieces no wider than half kT (a step at kT = 0)
    const double width_of_f = PyFloat_AsDouble(kt.ptr());
    if (width_of_f == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const int pieces = width_of_f > 0.0 ? static_cast<int>(std::clamp(std::ceil(2.0 * h / width_of_f), 1.0, 256.0))
                                        : 256;
    std::vector<cdouble> points;
    points.reserve(window.size() * static_cast<std::size_t>(pieces) * 4);
    for (std::size_t j : window)
        for (int k = 0; k < pieces; ++k)
            for (double x : gauss_x) points.push_back(all[j] + ((k + x) / pieces) * step);
    const std::vector<double> f_points = fermi_window(points, mu1, mu2, kt);
    std::vector<Moments> moments(window.size());
    std::vector<std::size_t> place(n, window.size());  // interval j's entry in window
    for (std::size_t i = 0, at = 0; i < window.size(); ++i) {
        place[window[i]] = i;
        Moments& m = moments[i];
        for (int k = 0; k < pieces; ++k)
            for (int g = 0; g < 4; ++g, ++at) {
                const double x = (k + gauss_x[g]) / pieces, fw = f_points[at] * gauss_w[g] / pieces;
                m.exact += fw;
                m.first += x * fw;
                for (int q = 0; q < 3; ++q) m.quadratic[q] += lagrange(quadratic_at, 3, q, x) * fw;
                for (int q = 0; q < 5; ++q) m.quartic[q] += lagrange(quartic_at, 5, q, x) * fw;
            }
    }
    // The window's own error up to plot energy b, of F and of its first moment about b (the
    // trapezoid sum less the integral): what a share ending at b takes for T linear there.
    auto own_error = [&](std::size_t b) {
        double g = 0.0, moment = 0.0;
        for (std::size_t i = 0; i < window.size() && window[i] < b; ++i) {
            const std::size_t j = window[i];
            const double left = static_cast<double>(j) - static_cast<double>(b);
            g += h * (0.5 * (f_all[j] + f_all[j + 1]) - moments[i].exact);
            moment += h * h * (0.5 * (left * f_all[j] + (left + 1.0) * f_all[j + 1]) -
                               (left * moments[i].exact + moments[i].first));
        }
        return std::pair<double, double>{g, moment};
    };
    double summed = 0.0, integral = 0.0, width = 0.0;
    for (std::size_t i = 0; i < window.size(); ++i) {
        const std::size_t j = window[i];
        summed += 0.5 * h * (f_all[j] + f_all[j + 1]);
        integral += h * moments[i].exact;
        width += h * std::abs(f_middle[j]);
    }
    const double aliasing = std::abs(integral) > 0.0 ? std::abs(summed - integral) / std::abs(integral) : 0.0;
    const double noise = 1e-9 * width;  // an error below this is rounding, whatever the current

    // T's: this process's intervals, those that begin at its energies
    std::vector<std::size_t> own;
    for (std::size_t j : window)
        if (j >= offset && j < offset + nm) own.push_back(j);
    auto t = tc.unchecked<4>();
    const double npk = static_cast<double>(integer(tp.attr("npk"), "tp.npk"));
    auto transmission = [&](std::int64_t s, cdouble e) {  // <T>_k as the current takes it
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
    auto estimate = [&](std::int64_t s) {
        std::map<std::size_t, double> elsewhere;  // T at plot energies of other shares
        auto t_at = [&](std::size_t j) {
            if (j >= offset && j < offset + nm) {
                double sum = 0.0;
                for (std::int64_t q = 0; q < nk; ++q)
                    sum += t(s, q, p, static_cast<py::ssize_t>(j - offset)).real();
                return sum / npk;
            }
            auto [at, fresh] = elsewhere.try_emplace(j, 0.0);
            if (fresh) at->second = transmission(s, all[j]);
            return at->second;
        };
        // What a share's intervals ending at b take from the window's own error there, with T
        // linear about b (the same on both sides of b, so that the shares' estimates add up)
        auto end_at = [&](std::size_t b) {
            const auto [g, moment] = own_error(b);
            if (g == 0.0 && moment == 0.0) return 0.0;
            const double slope = b >= 1 && b + 1 < n ? (t_at(b + 1) - t_at(b - 1)) / (2.0 * h)
                                 : b + 1 < n         ? (t_at(b + 1) - t_at(b)) / h
                                                     : (t_at(b) - t_at(b - 1)) / h;
            return t_at(b) * g + slope * moment;
        };
        double trapezoid = 0.0, quadratic = 0.0, departure = 0.0, ends = 0.0;
        bool settled = true;  // every midpoint was compared with its cubic
        std::vector<double> t_middle(own.size());
        for (std::size_t i = 0; i < own.size(); ++i) {
            const std::size_t j = own[i];
            const Moments& m = moments[place[j]];
            const double t_left = t_at(j), t_right = t_at(j + 1);
            t_middle[i] = transmission(s, middle[j]);
            trapezoid += 0.5 * h * (t_left * f_all[j] + t_right * f_all[j + 1]);
            quadratic += h * (t_left * m.quadratic[0] + t_middle[i] * m.quadratic[1] + t_right * m.quadratic[2]);
            if (j >= 1 && j + 2 < n) {
                const double cubic = (9.0 * (t_left + t_right) - t_at(j - 1) - t_at(j + 2)) / 16.0;
                departure += h * std::abs(f_middle[j] * (t_middle[i] - cubic));
            } else {
                settled = false;
            }
            // where another share's intervals of the window go on
            if (j == offset && j > 0 && place[j - 1] < window.size()) ends += end_at(j);
            if (j + 1 == offset + nm && j + 1 < n - 1 && place[j + 1] < window.size()) ends -= end_at(j + 1);
        }
        Estimate found{std::abs(trapezoid - quadratic + ends), false};
        const double share = std::abs(current[static_cast<std::size_t>(s)].real());
        // Settled: past the threshold already, or what the midpoints leave unknown (about half
        // their departure from the cubics, as much again at the quarter points) cannot take it there.
        if (found.error > coarse_path * share ||
            (settled && (found.error + 0.5 * departure <= coarse_path * share || departure <= noise)))
            return found;
        double quartic = 0.0;
        for (std::size_t i = 0; i < own.size(); ++i) {
            const std::size_t j = own[i];
            const Moments& m = moments[place[j]];
            quartic += h * (t_at(j) * m.quartic[0] + transmission(s, all[j] + 0.25 * step) * m.quartic[1] +
                            t_middle[i] * m.quartic[2] + transmission(s, all[j] + 0.75 * step) * m.quartic[3] +
                            t_at(j + 1) * m.quartic[4]);
        }
        return Estimate{std::abs(trapezoid - quartic + ends) + std::abs(quadratic - quartic) / 3.0, true};
    };

    double worst = aliasing > coarse_path ? aliasing : 0.0;
    std::int64_t worst_spin = -1;
    bool quartered = false;
    for (std::int64_t s = 0; s < nspins && !own.empty(); ++s) {
        const Estimate found = estimate(s);
        const double share = std::abs(current[static_cast<std::size_t>(s)].real());
        if (found.error > coarse_path * share && found.error > noise) {
            const double relative = share > 0.0 ? found.error / share : std::numeric_limits<double>::infinity();
            if (relative > worst) {
                worst = relative;
                worst_spin = s;
                quartered = found.quartered;
            }
        }
    }
    if (worst == 0.0) return;
    std::ostringstream text;
    text << "calculate_current: the current of lead pair [" << pair.first << ", " << pair.second << "]";
    if (nspins > 1 && worst_spin >= 0) text << " (spin " << worst_spin << ")";
    if (nm < n && worst_spin >= 0) text << " on this process's share of the plot path";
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
