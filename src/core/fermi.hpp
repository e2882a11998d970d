#pragma once
/** Fermi levels: Fermi–Dirac occupations, electron counts and the Newton search.
 *
 * The search moves a trial level μ by Newton steps on the electron count N(μ), each
 * step cut to at most the smearing width, until |N(μ) − nₑ| ≤ ctol. Two sources of
 * N(μ) exist: eigenvalues (occupation per level, exponent clipped to ±100) and a
 * density of states tabulated on an energy grid (a plain sum over the grid).
 * Energies are in the caller's unit (Hartree for the density object).
 */
#include <Eigen/Core>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::fermi {

/// Occupation f = 1/(1 + eˣ) and its slope f(1 − f) = eˣ/(1 + eˣ)², both free of
/// overflow and of cancellation for any x. The slope is exactly 0 where f rounds to
/// exactly 0 or 1 (beyond about 37 on the occupied side, 745 on the empty side).
struct Occupation {
    double f;
    double slope;
};
Occupation occupation(double x);

/// The bound on the exponent in the eigenvalue route: x is clipped into [−100, 100].
inline constexpr double exponent_clip = 100.0;

/// Σ f and Σ f(1 − f) over n contiguous levels at `level`, with x = (e − level)/width
/// clipped into [−100, 100].
std::pair<double, double> clipped_occupation_sums(const double* levels, Eigen::Index n, double level, double width);

/// An electron count and its derivative with respect to the level.
struct Count {
    double dcdf;     ///< electrons per energy unit
    double charge;   ///< electrons
};

/// Parameters of the Newton search.
struct Search {
    double ne;                 ///< target electron count
    double width;              ///< smearing width: the longest Newton step
    double ctol;               ///< charge tolerance
    double zero_slope_step;    ///< step towards the target when the derivative is exactly 0
    long max_passes = 10000;

    bool misses(double charge) const;
    /// The next trial level from `level`, whose count is `at`.
    double next_level(double level, const Count& at) const;
};

/// The start level proposed from the full spectrum `values` (any order; reordered):
/// the mean of the sorted values at positions count + 1 and count + 2, where `count`
/// is the number of occupied states. When those lie beyond the spectrum, the pair is
/// clamped to the last two positions (the top of the spectrum), so a short spectrum
/// still gives a level between its highest states.
double guess_level(std::vector<double>& values, long count);

/// Outcome of a search on eigenvalues.
struct Result {
    double fermi = 0.0;
    double charge = 0.0;
    long passes = 0;
    bool converged = false;
};

/// Newton search from `start` (whose count is `at_start`). When the start misses the
/// tolerance the first trial level is `guess()`, stepped with the count of the start.
/// `count_at` evaluates a level (it may be collective: every process of a group makes
/// the same calls, as all decisions depend only on its results). Not converged after
/// max_passes passes, or a count that is not finite: converged = false.
Result newton_search(const std::function<Count(double)>& count_at, double start, Count at_start,
                     const std::function<double()>& guess, const Search& search);

/// A density of states on an ascending energy grid: one value per grid energy,
/// counting the states its sample stands for.
struct DosCurve {
    const double* energies;
    const double* dos;
    Eigen::Index n;
};

/// Electron count and derivative of the curve at `level`: Σ f·dos and Σ f(1 − f)·dos/width,
/// unclipped exponent, both times `spin_factor`.
Count dos_count(const DosCurve& curve, double level, double width, double spin_factor);

/// The curve interpolated linearly at `level`; throws std::invalid_argument when the
/// level lies outside the grid.
double dos_at(const DosCurve& curve, double level);

/// Band edges around a level in a gap: the highest grid energy at or below the level
/// at which the curve reaches ctol, and the lowest at or above it. Throws
/// std::runtime_error when the level lies outside the grid or no such sample exists.
std::pair<double, double> gap_edges(const DosCurve& curve, double level, double ctol);

/// First and last grid energies at which the curve reaches ctol; throws
/// std::invalid_argument when it never does.
std::pair<double, double> energy_scale(const DosCurve& curve, double ctol);

/// Progress of a search on a density of states: the level and count of the last
/// completed pass.
struct DosSearchState {
    double fermi;
    double charge;
    long passes = 0;
};

/// Newton search on a density of states from state.fermi. A trial level where the
/// interpolated curve is below ctol moves to the middle of the gap around it when the
/// count there meets the tolerance (an insulator), with that count. Throws
/// std::runtime_error("can not locate fermi level!") after max_passes passes and
/// std::invalid_argument when a trial level leaves the grid; `state` always holds the
/// last completed pass.
void dos_newton_search(const DosCurve& curve, const Search& search, double spin_factor, DosSearchState& state);

/// `format` (three %f: the level, the first and the last grid energy) filled in, e.g.
/// "Fermi level 0.600000 is out of energy window [-0.500000, 0.500000]".
std::string window_message(const char* format, double level, const DosCurve& curve);

}  // namespace kovra::fermi
