/*
 * Places a Fermi level by Newton steps on an electron count, which comes from a callback or from a
 * density of states summed over its grid. Both searches run the same loop: while misses() holds
 * for the count, next_level() proposes a level and the count is taken again there. The curve
 * search also looks for the edges of a gap around a trial level, to settle in its middle. Both
 * sums over states weight them through occupation(). Nothing is kept between calls.
 */
#include "core/fermi.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace kovra::fermi {

// The slope is the one in x, so a caller divides by the width to get it per energy. At x = 40, f
// and slope are both about 4.2e-18; at x = −40, f rounds to 1 and the slope is set to 0. A NaN
// goes into both fields, so that it reaches the sums and the isfinite tests on them.
Occupation occupation(double x) {
    if (std::isnan(x)) return {x, x};
    // e = exp(−|x|) never overflows; f and 1 − f follow without subtraction.
    const double e = std::exp(-std::abs(x));
    const double inv = 1.0 / (1.0 + e);
    const double f = x > 0 ? e * inv : inv;
    // An occupation that rounds to exactly 0 or 1 has no slope (as f − f² has): a level
    // far from every state then sees a flat count, not one of order e^−|x|.
    return {f, (f == 0.0 || f == 1.0) ? 0.0 : e * inv * inv};
}

// Far above the level the clip leaves f at e^−100, not 0, so such levels keep a tiny positive
// slope. The slope sum is not divided by width here.
std::pair<double, double> clipped_occupation_sums(const double* levels, Eigen::Index n, double level, double width) {
    double sum_f = 0.0, sum_slope = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const Occupation o = occupation(std::clamp((levels[i] - level) / width, -exponent_clip, exponent_clip));
        sum_f += o.f;
        sum_slope += o.slope;
    }
    return {sum_f, sum_slope};
}

// A NaN charge compares false and would pass for a hit, which is why both searches test their
// start count with isfinite before the loop condition sees it.
bool Search::misses(double charge) const { return std::abs(charge - ne) > ctol; }

// With ne = 10, charge = 9 and dcdf = 2 the full step is 0.5; a width of 0.1 cuts it to 0.1 and
// keeps its sign. With no slope only the direction is known, hence the fixed step.
double Search::next_level(double level, const Count& at) const {
    if (at.dcdf != 0.0) {
        double df = (ne - at.charge) / at.dcdf;
        if (std::abs(df) > width) df *= width / std::abs(df);
        return level + df;
    }
    return level + zero_slope_step * (ne > at.charge ? 1.0 : -1.0);
}

double guess_level(std::vector<double>& values, long count) {
    const long total = static_cast<long>(values.size());
    if (total == 0) throw std::invalid_argument("cannot guess a Fermi level from an empty spectrum");
    // Positions count from 0. Six values with count = 2 give lo = 3 and hi = 4; four values with
    // count = 3 would start at 4, so lo falls back to 2 and hi is 3. A single value gives lo = hi
    // = 0 and is returned itself.
    long lo = std::max(0L, count + 1);
    if (lo + 1 > total - 1) lo = std::max(0L, total - 2);
    const long hi = std::min(lo + 1, total - 1);
    std::nth_element(values.begin(), values.begin() + lo, values.end());
    const double a = values[lo];
    double b = a;
    // After nth_element nothing behind position lo is smaller than values[lo], so the least of
    // that tail is the next value in sorted order, without a full sort.
    if (hi != lo) b = *std::min_element(values.begin() + hi, values.end());
    return (a + b) / 2;
}

Result newton_search(const std::function<Count(double)>& count_at, double start, Count at_start,
                     const std::function<double()>& guess, const Search& search) {
    Result r;
    Count at = at_start;
    if (!std::isfinite(at.charge) || !std::isfinite(at.dcdf)) return r;
    // guess() is called only on a miss. Its level replaces the start, yet the first step from it
    // still uses the start's charge and slope, as the guess itself is never counted.
    double level = search.misses(at.charge) ? guess() : start;
    long n = 0;
    while (search.misses(at.charge)) {
        level = search.next_level(level, at);
        at = count_at(level);
        ++n;
        // Pass max_passes + 1 is evaluated and then refused whatever its count. A failed result
        // carries the number of passes, but its level and charge stay 0.
        if (n > search.max_passes || !std::isfinite(at.charge) || !std::isfinite(at.dcdf)) {
            r.passes = n;
            return r;
        }
    }
    return {level, at.charge, n, true};
}

Count dos_count(const DosCurve& curve, double level, double width, double spin_factor) {
    double charge = 0.0, slope = 0.0;
    for (Eigen::Index i = 0; i < curve.n; ++i) {
        const Occupation o = occupation((curve.energies[i] - level) / width);
        charge += o.f * curve.dos[i];
        slope += o.slope * curve.dos[i];
    }
    // The derivative comes first in Count. Dividing by width turns the slope in x = (e −
    // level)/width into one per energy unit.
    return {spin_factor * slope / width, spin_factor * charge};
}

// An empty curve prints nan for both bounds. Text beyond 199 characters is cut off.
std::string window_message(const char* format, double level, const DosCurve& curve) {
    const double lo = curve.n ? curve.energies[0] : NAN, hi = curve.n ? curve.energies[curve.n - 1] : NAN;
    char buffer[200];
    std::snprintf(buffer, sizeof buffer, format, level, lo, hi);
    return buffer;
}

namespace {
constexpr const char* out_of_window = "Fermi level %f is out of energy window [%f, %f]";
}  // namespace

double dos_at(const DosCurve& curve, double level) {
    // Written as a negated range test so that a NaN level throws too.
    if (curve.n == 0 || !(level >= curve.energies[0] && level <= curve.energies[curve.n - 1]))
        throw std::invalid_argument(
            window_message("trial Fermi level %f is out of energy window [%f, %f]", level, curve));
    const double* upper = std::lower_bound(curve.energies, curve.energies + curve.n, level);
    // The range test keeps j inside the grid. If the level is not itself a sample, energies[0]
    // lies below it, so j is at least 1 and j − 1 is valid.
    const Eigen::Index j = upper - curve.energies;
    if (curve.energies[j] == level) return curve.dos[j];
    const Eigen::Index i = j - 1;
    const double t = (level - curve.energies[i]) / (curve.energies[j] - curve.energies[i]);
    return curve.dos[i] + t * (curve.dos[j] - curve.dos[i]);
}

namespace {

enum class GapSide { found, outside_grid, none_below, none_above };

// On grid 0, 1, 2, 3 with curve 1, 0, 0, 1 and ctol = 0.5, level 1.5 starts from samples 1 and 2
// and walks outwards to the edges 0 and 3. A level on a sample starts both walks there, so the
// edges coincide if the curve reaches ctol at it. `edges` is written only for `found`.
GapSide find_gap_edges(const DosCurve& curve, double level, double ctol, std::pair<double, double>& edges) {
    // Highest sample at or below the level, lowest at or above it.
    const double* first_above = std::upper_bound(curve.energies, curve.energies + curve.n, level);
    const double* first_not_below = std::lower_bound(curve.energies, curve.energies + curve.n, level);
    Eigen::Index valence = (first_above - curve.energies) - 1;
    Eigen::Index conduction = first_not_below - curve.energies;
    if (valence < 0 || conduction >= curve.n) return GapSide::outside_grid;
    while (curve.dos[valence] < ctol)
        if (--valence < 0) return GapSide::none_below;
    while (curve.dos[conduction] < ctol)
        if (++conduction >= curve.n) return GapSide::none_above;
    edges = {curve.energies[valence], curve.energies[conduction]};
    return GapSide::found;
}

}  // namespace

std::pair<double, double> gap_edges(const DosCurve& curve, double level, double ctol) {
    std::pair<double, double> edges;
    switch (find_gap_edges(curve, level, ctol, edges)) {
        case GapSide::found: return edges;
        case GapSide::outside_grid: throw std::runtime_error(window_message(out_of_window, level, curve));
        case GapSide::none_below:
            throw std::runtime_error(window_message(
                "no states at or below Fermi level %f in energy window [%f, %f]: no gap to find", level, curve));
        case GapSide::none_above:
            throw std::runtime_error(window_message(
                "no states at or above Fermi level %f in energy window [%f, %f]: no gap to find", level, curve));
    }
    return edges;
}

// The downward walk needs no bound of its own: the sample that stopped the upward one stops it at
// the latest.
std::pair<double, double> energy_scale(const DosCurve& curve, double ctol) {
    Eigen::Index lo = 0, hi = curve.n - 1;
    while (lo < curve.n && curve.dos[lo] < ctol) ++lo;
    if (lo == curve.n) {
        char buffer[160];
        std::snprintf(buffer, sizeof buffer, "the density of states stays below ctol = %g on the whole energy grid",
                      ctol);
        throw std::invalid_argument(buffer);
    }
    while (curve.dos[hi] < ctol) --hi;
    return {curve.energies[lo], curve.energies[hi]};
}

// If the start already meets the tolerance, the loop does not run and `state` stays as it came in,
// charge and passes included.
void dos_newton_search(const DosCurve& curve, const Search& search, double spin_factor, DosSearchState& state) {
    Count at = dos_count(curve, state.fermi, search.width, spin_factor);
    if (!std::isfinite(at.charge)) throw std::runtime_error("can not locate fermi level!");
    double level = state.fermi;
    long n = 0;
    while (search.misses(at.charge)) {
        level = search.next_level(level, at);
        ++n;
        at = dos_count(curve, level, search.width, spin_factor);
        if (n > search.max_passes || !std::isfinite(at.charge)) throw std::runtime_error("can not locate fermi level!");
        // In a gap the count is flat, and a level anywhere in it holds the electrons of
        // an insulator: take the middle of the gap when it does. When it does not (the
        // level belongs in a band beyond the gap) or the curve is empty up to an end of
        // the grid, Newton steps go on from the trial level: returning to the middle
        // would undo every step that stays inside a gap wider than two widths.
        std::pair<double, double> edges;
        // dos_at comes first and throws for a level off the grid. Finding no edge on one side is
        // no error here, unlike in gap_edges: the Newton level simply stands.
        if (dos_at(curve, level) < search.ctol &&
            find_gap_edges(curve, level, search.ctol, edges) == GapSide::found) {
            const double middle = (edges.first + edges.second) / 2;
            const Count at_middle = dos_count(curve, middle, search.width, spin_factor);
            if (!search.misses(at_middle.charge)) {
                level = middle;
                at = at_middle;
            }
        }
        // Written only once the pass is complete, so an exception above leaves the previous pass
        // in `state`.
        state = {level, at.charge, n};
    }
}

}  // namespace kovra::fermi
