// Transmission and densities of states at an energy where bands of a lead touch with their
// modes open on both sides (E - E0 ~ q^n: the zigzag ribbon's edge bands at E0 = 0).
//
// There the self-energy has a branch point: it is analytic in h, h^m = E - E0, not in E,
// and for n >= 3 it grows without bound towards E0, so its value at E0 gives neither T
// nor the DOS. Both are analytic in h too: with Sigma~(h) = Sigma(conj h)^H (Sigma^H on
// the real axis) and G~ the Green's function of Sigma~, T(h) = Tr[Gamma_1 G Gamma_2 G~]
// and DOS(h) = i/2pi diag(G S - (G~ S)) with Gamma = i (Sigma - Sigma~) are the analytic
// continuations of their values on the real axis. T is bounded, so analytic at h = 0,
// and its limit at E0 is its mean over a circle around h = 0: Cauchy's formula, with no
// extrapolation and no step towards E0 closer than the circle. The DOS may diverge there
// (a perfect wire: like |E - E0|^(-(n-1)/n)); the circle gives its Laurent series
// (kovra::CircleSeries, the leads' own series on their circles alike).
//
// The leads give their self-energies on such a circle (LeadSelfEnergy.continued: the
// retarded one followed analytically around E0, turn after turn until it comes back);
// for the circle E0 + rho exp(i phi) walked m times, points per turn, sample j lies at
// phi_j = 2 pi (j + 1/2) / points and its mirror image conj(h_j) is sample m points - 1 -
// j. Radii from 1e-3 down to 1e-14 of the leads' energy scale are tried until two
// successive ones agree and T shows no negative powers of h on them: a larger circle may
// hold other branch points or resonances of the device, a smaller one loses digits (the
// self-energies of bands that touch to a high order, and the DOS's divergent parts).
//
// Next to E0 the leads take their self-energies at E round E0 themselves (the modes at E
// cannot tell the Bloch factors that meet there apart), and every value at E is taken
// there, by the ordinary route, with the accuracy that the self-energies' error and the
// device's Green's function leave (sigma_error: G grows like one over the velocity of the
// modes that meet, and T and the DOS are made of Gamma, which vanishes like it). Next to an
// edge where more than two factors meet (E - E0 ~ k^4, k^6, ...: one side closed, Sigma
// bounded) that leaves too few digits close to E0, and T and the DOS are taken from the same
// circles instead: T's Taylor and the DOS's Laurent series in h (its negative powers down to
// -(m-1): an integrable DOS diverges more slowly than 1/|d|) at h_E = |d|^(1/m) on the ray
// of E's side, arg h = 0 for d > 0 and pi/m for d < 0, the mirror image that makes G~ the
// advanced function taken across that ray. Radii are then 1e-3 of the scale and down by
// factors of 4 to no less than 8 |d|. The device's resonances close to E0 (a disordered
// ribbon's edge states) may leave every such circle too few digits: a third of the samples
// of the smallest tell so before any circle is walked (`hopeful`), and the value at E is
// then the ordinary route's, as it would have been after all of them.
#include "inspector.hpp"

#include "circles.hpp"
#include "kept_samples.hpp"
#include "core/circle_series.hpp"
#include "core/dense_lapack.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace kovra::inspector {

namespace {

using Index = Eigen::Index;

constexpr double pi = 3.141592653589793238462643383279502884;

/// Rows of G's blocks had at sparse samples of one circle (by radius and samples), for its
/// samples when all of them are wanted.
struct ProbedRows {
    double rho = -1.0;
    std::int64_t samples = 0;
    std::map<Eigen::Index, Eigen::RowVectorXcd> rows;
};

/// Whether a block lies at a touching (its `touching`).
bool touching_block(py::handle block) {
    return py::hasattr(block, "touching") && !block.attr("touching").is_none();
}

/// Where the leads' factors meet and where the energy lies: E0 and side from
/// SelfEnergyBlock.branch_point, d = E - E0 from its distance (0 at E0); the side whose
/// functions give the value (at E0 where bands touch, either; at an edge of higher order,
/// the closed one; next to E0, the energy's).
struct Point {
    double e0 = 0.0;
    int side = 1;
    double d = 0.0;
    /// The least common multiple of the turns the leads' blocks name (SelfEnergyBlock.turns,
    /// where their series gave them): a circle round E0 takes at least as many.
    std::int64_t turns = 1;
};

/// The point of the first lead at its E0 (touching), else of the first next to one: two
/// leads whose special energies lie close together each give their own at theirs (the
/// other one's self-energy, next to its own, is continued round this E0 on circles that
/// leave its point out).
Point point_of(py::handle sigma, double energy) {
    std::optional<Point> next;
    std::int64_t turns = 1;
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "turns") || block.attr("turns").is_none()) continue;
        const auto t = py::cast<std::int64_t>(block.attr("turns"));
        if (t >= 1) turns = std::lcm(turns, std::min(t, max_circle_turns + 1));
    }
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "branch_point")) continue;
        py::object bp = block.attr("branch_point");
        if (bp.is_none()) continue;
        Point p{py::cast<double>(bp[py::int_(0)]), py::cast<double>(bp[py::int_(1)]) < 0 ? -1 : 1, 0.0, turns};
        if (touching_block(block)) return p;
        if (next) continue;
        if (py::hasattr(block, "distance") && !block.attr("distance").is_none())
            p.d = py::cast<double>(block.attr("distance"));
        next = p;
    }
    return next ? *next : Point{energy, 1, 0.0, turns};
}

/// The leads' energy scale where they are at or next to an energy where their factors meet
/// (SelfEnergyBlock.touching, energy_scale), 0 elsewhere.
double leads_scale(py::handle sigma) {
    double scale = 0.0;
    for (py::handle block : sigma)
        for (const char* name : {"touching", "energy_scale"}) {
            if (!py::hasattr(block, name)) continue;
            py::object t = block.attr(name);
            if (!t.is_none()) scale = std::max(scale, py::cast<double>(t));
        }
    return scale;
}

/// Whether a block lies next to an edge of higher order (branch_point and `turns` above 2
/// without a pole: Sigma bounded there).
bool beside_edge(py::handle block) {
    if (!py::hasattr(block, "branch_point") || block.attr("branch_point").is_none()) return false;
    if (!py::hasattr(block, "turns") || block.attr("turns").is_none()) return false;
    if (py::hasattr(block, "pole") && !block.attr("pole").is_none()) return false;
    const bool next = py::hasattr(block, "distance") && !block.attr("distance").is_none() &&
                      py::cast<double>(block.attr("distance")) != 0.0;
    return next && py::cast<int>(block.attr("turns")) > 2;
}

void warn(const std::string& text) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

std::string energy_text(double e) {
    std::ostringstream s;
    s.precision(12);
    s << e;
    return s.str();
}

/// A function of h from the circles: its series, its value at the point (the mean at E0,
/// the series at h_E next to it) and that value's error as the series estimates it from
/// its samples' (CircleSeries::at: next to E0 the negative powers magnify it as they do
/// the value).
struct Taken {
    kovra::CircleSeries series;
    Eigen::VectorXcd value;
    Eigen::VectorXd error;
    Eigen::VectorXd negative;  ///< series.negative_size(), asked for per quantity
    Index lowest = 0;          ///< the lowest power taken (negative where f may diverge at E0)
    Eigen::VectorXd spread;    ///< series.spread_error at the point, per quantity
    double radius = 0.0;       ///< r, the circle's radius in h (rho^(1/m))
};

/// The error of quantity p's value (Taken::value) that the samples' own error makes, as
/// CircleSeries::spread_error reads it from the powers below `lowest`: rounding on a small
/// circle round a touching point is far from white (on 8 chains T's powers -20 .. -23 held
/// 5e-8 of it, the powers -1 .. -3 some 1e-9, and the value at |x| = 0.34 was 1.6e-10 off,
/// where the largest of them times sum |x|^k stated 8e-8).
/// Elsewhere (next to an edge of higher order, where the Laurent series at h_E magnifies the
/// samples' rounding by |x|^-(m-1), which no estimate from the samples sees whole) the floor's
/// estimate, scaled down to the level of the powers below `lowest` where that is under it.
double own_error(const Taken& a, Index p, bool spread) {
    if (spread) return a.spread(p);
    const double floor = a.series.floor()(p);
    const Index K = a.series.size();
    double level = 0.0, largest = 0.0;
    for (Index k = 0; k < K; ++k) largest = std::max(largest, std::abs(a.series.coefficient(k)(p)));
    for (Index k = -(K - 1) / 2; k < a.lowest; ++k) level = std::max(level, std::abs(a.series.coefficient(k)(p)));
    level = std::max(level, 64.0 * std::numeric_limits<double>::epsilon() * largest);
    return floor > 0.0 && level < floor ? a.error(p) * (level / floor) : a.error(p);
}

/// T at the sparse samples of a circle (rows, one column per lead pair) and what rounding
/// leaves in them: some eps |A| |G|, A = zS - H - Sigma as large as the leads' self-energies
/// make it (on small circles round E0 they grow like rho^-(m-1)/m), |G| the largest entry
/// of G's blocks there.
struct SparseT {
    MatrixXc t;
    double rounding = 0.0;
};

/// Next to E0 (b.d != 0), whether the circles of `rhos` that `radii` walks may give a value
/// within `bound` (relative). None can where fewer than two of them are walked (a value is
/// that of two successive circles that agree), nor where the smallest of them shows, from a
/// third or a fifth of its samples (`Sparse`), that it cannot state so few: a resonance of
/// the device close to E0 (a disordered ribbon's edge states lie within some 1e-6 .. 1e-3 eV
/// of its touching point) is a pole of T in h, h^m = E - E0, just outside that circle or
/// inside it, and every larger circle lies closer to it or holds it too. The sparse samples
/// hold T's coefficients up to |k| < P/2: from their fall, and from negative powers that
/// stand out of what aliasing puts there, follows the error the whole circle would state
/// at h_E. The circles are given up where that is above 10 times `bound` and the
/// coefficients stand well out of what rounding leaves in the samples (on circles of 1e-12
/// eV round a perfect wire's touching point the samples lose digits that the larger circles
/// keep: those are walked). Measured on disordered ribbons of 3 to 12 chains and perfect
/// wires 1e-14 .. 1e-6 eV from E = 0 (362 cases, 195 of them taken from the circles): no
/// circle that gave the value was given up, the statement foreseen at most 0.5 of `bound`
/// there, and at least 20 times it for 12-chain ribbons at 1e-8 and 1e-10 eV but one.
/// `probe(c, sparse, scale)` gives SparseT (nothing where it cannot); `scale`, the leads'
/// energy scale. (A whole circle costs the device a solve per sample, 96 of them round a
/// 12-chain ribbon's touching point, on each of some six radii; its sparse samples are 32,
/// taken for the circle's own where the walk goes on.)
template <class Probe>
bool hopeful(Circles& circles, const Point& b, double scale, const std::vector<double>& rhos, Probe&& probe,
             double bound) {
    // (the walk ends at the first circle below 64 |d| that takes a third of its samples)
    std::size_t above = 0;
    while (above < rhos.size() && rhos[above] >= 64.0 * std::abs(b.d)) ++above;
    if (rhos.empty()) return false;
    const std::optional<Circle>* c = &circles.at(rhos[above ? above - 1 : 0]);
    if (!*c) return true;
    std::size_t walked = above;
    if ((*c)->per_turn == points_per_turn) {
        walked = rhos.size();
        if (walked > above) c = &circles.at(rhos.back());
    } else if (!above) {
        walked = 0;
    }
    if (walked < 2) return false;
    if (!*c) return true;
    const Circle& circle = **c;
    const std::optional<Sparse> sparse = sparse_samples(circle);
    if (!sparse) return true;
    const std::optional<SparseT> got = probe(circle, *sparse, scale);
    if (!got) return true;
    const kovra::CircleSeries series(got->t);
    const Index P = series.size();
    const Eigen::VectorXcd mean = series.mean();
    // (the largest |a_k| over the lead pairs, relative to max(1, |T|), of the powers k =
    // sign lo .. sign (hi - 1))
    auto most = [&](Index lo, Index hi, Index sign) {
        double out = 0.0;
        for (Index k = lo; k < hi; ++k) {
            const Eigen::VectorXcd a = series.coefficient(sign * k);
            for (Index p = 0; p < a.size(); ++p) out = std::max(out, std::abs(a(p)) / std::max(1.0, std::abs(mean(p))));
        }
        return out;
    };
    // T's positive powers, as some c q^k: q from their fall between the powers [P/8, P/4)
    // and [3P/8, P/2), a quarter of P apart.
    const double low = most(P / 8, P / 4, 1), tail = most(3 * P / 8, P / 2, 1);
    const double q = low > 0.0 ? std::min(1.0, std::pow(tail / low, 4.0 / static_cast<double>(P))) : 1.0;
    const double c0 = tail / std::pow(q, 7.0 * static_cast<double>(P) / 16.0);
    // The whole circle (K = sP samples) states its floor, the powers from K/4 on, scaled down
    // to the level of the powers below the lowest taken (T has no negative powers: theirs
    // are the powers from K/2 on, aliased), unless negative powers of its own stand out: a
    // pole of T inside the circle. Among the sparse samples' negative powers those of the
    // positive ones beyond P/2 are some c q^(P-k); what stands well above that is the pole's.
    const double s = static_cast<double>(sparse->stride);
    const double floor = c0 * std::pow(q, s * static_cast<double>(P) / 4.0);
    const double level = c0 * std::pow(q, s * static_cast<double>(P) / 2.0);
    const double negative = most(1, std::max<Index>(2, P / 8), -1);
    const double inside = negative > 10.0 * c0 * std::pow(q, static_cast<double>(P - P / 8)) ? negative : 0.0;
    // (the error that series states at h_E: that times sum |x|^k)
    const double x = std::pow(std::abs(b.d) / circle.rho, 1.0 / static_cast<double>(circle.turns));
    const double gain = x < 1.0 ? (1.0 - std::pow(x, static_cast<double>(circle.samples))) / (1.0 - x) : HUGE_VAL;
    const double predicted = gain * std::min(floor, std::max(level, inside));
    const double top = std::max(tail, most(3 * P / 8, P / 2, -1));
    return !(predicted > 10.0 * bound && top > 1e3 * got->rounding);
}

/// Try the radii, from the largest: `at` gives the samples' values (rows: samples) on a
/// circle (nothing where it sees that the circle will not do), `discord` how far two
/// successive circles' results are from agreeing (relative; inf where they cannot), `own`
/// the relative error that one result's series estimates for it (Taken::error). The first
/// pair that agrees to 1e-8 gives the result (the smaller circle's); where none does, the
/// pair that comes closest, if within `worst` (1e-4, or the accuracy of the route at the
/// energy itself, which is taken instead where no circle does better), with a warning
/// naming its accuracy (circles small enough to leave out every other singularity may keep
/// fewer digits: the self-energies of bands that touch to a high order lose them, as h^n =
/// E - E0 is small). Next to E0 the accuracy stated is the larger of the pair's discord and
/// the result's own estimate: two circles whose errors happen to nearly cancel in their
/// difference agree better than either is right (next to an edge of higher order every
/// circle's DOS carries its samples' rounding times |x|^-(m-1), the same relative floor at
/// any distance from E0; at E0 the mean keeps the samples' error as it is). At E0 the radii are 1e-3 to 1e-14 of the leads' scale; at E = E0 +
/// d next to it, from 1e-3 of the scale down by factors of 4 to no less than 8 |d| (64 |d|
/// where a third of the samples are taken), the value at h_E from the series from the power
/// `lowest` on (with the negative powers a DOS may have). `known`, an error no circle sees,
/// is stated where it is the larger (`stated`, where the result is given: the accuracy to
/// state, `state_circles`).
template <class At, class Discord, class Own, class Probe>
std::optional<Taken> walk(Circles& circles, const std::vector<double>& rhos, const Point& b, double scale, At&& at,
                          Discord&& discord, Own&& own, Probe&& probe, bool laurent, double worst, double known,
                          double& stated) {
    if (b.d != 0.0) {
        if (!hopeful(circles, b, scale, rhos, probe, std::max({1e-4, worst, known}))) return std::nullopt;
    }
    std::optional<Taken> prev, best;
    double closest = std::min(1e-4, worst);
    for (double rho : rhos) {
        const std::optional<Circle>& c = circles.at(rho);
        if (c && b.d != 0.0 && c->per_turn < points_per_turn && rho < 64.0 * std::abs(b.d)) break;
        auto f = c ? at(*c) : std::nullopt;
        if (!f) {
            prev.reset();
            continue;
        }
        kovra::CircleSeries series = std::move(*f);
        Eigen::VectorXcd value = series.mean();
        Eigen::VectorXd error = series.floor();
        cdouble x = 0.0;
        if (b.d != 0.0) {
            const double m = static_cast<double>(c->turns);
            x = std::pow(std::abs(b.d) / rho, 1.0 / m) * std::polar(1.0, b.d < 0 ? pi / m : 0.0);
            value = series.at(x, laurent ? 1 - c->turns : 0, &error, false, false);
        }
        Eigen::VectorXd negative = series.negative_size();
        const Index lowest = laurent ? 1 - static_cast<Index>(c->turns) : 0;
        Eigen::VectorXd spread = series.spread_error(std::abs(x), lowest);
        Taken taken{std::move(series), std::move(value), std::move(error), std::move(negative), lowest,
                    std::move(spread), std::pow(rho, 1.0 / static_cast<double>(c->turns))};
        if (prev) {
            const double d = discord(*prev, taken);
            if (d <= closest || d <= 1e-8) {
                // (at E0, of two circles that agree, the one whose own error is the smaller: on
                // 8 chains T from 1e-11 eV kept 2e-7 of its samples' error, from 1e-10 eV
                // 8e-13, and the two differed by 4e-9)
                closest = d;
                best = b.d == 0.0 && own(*prev) < own(taken) ? *prev : taken;
            }
            if (d <= 1e-8) break;
        }
        prev = std::move(taken);
    }
    if (best && b.d != 0.0) closest = std::max(closest, own(*best));
    closest = std::max(closest, known);
    // (next to E0 the route at the energy itself is there, stated at `worst` and `known`:
    // circles whose own estimate states worse than both that and 1e-4 give way to it; their
    // Laurent series at h_E close to E0 multiplies the samples' rounding by |x|^-(m-1),
    // which their estimate sees only in part: 1e-14 eV above a disordered chain's K^10
    // bottom, stated 0.06, the DOS was 3e4 times its largest off)
    if (best && b.d != 0.0 && closest > 1e-4 && closest > std::max(worst, known)) return std::nullopt;
    stated = closest;
    return best;
}

/// The warning that a value from the circles round E0 is accurate to `closest` only (none
/// from 1e-8 on).
void state_circles(const char* what, const Point& b, double closest) {
    if (!(closest > 1e-8)) return;
    std::ostringstream text;
    text << what << " at energy " << energy_text(b.e0 + b.d);
    if (b.d == 0.0)
        text << " eV, where bands of a lead touch: its limit there is accurate to about ";
    else
        text << " eV, next to " << energy_text(b.e0)
             << " eV where Bloch factors of a lead meet: taken around that energy, it is accurate to about ";
    text << accuracy_figure(closest) << " only (relative)";
    warn(text.str());
}

/// What the circles give: the value at the point, and the series' result it came from
/// (none where the value is one kept for an energy next to E0).
struct Given {
    Eigen::VectorXcd value;
    std::optional<Taken> taken;
};

/// `walk` over the radii round E0 (from 1e-3 to 1e-14 of the leads' scale at E0, from 1e-3
/// of it down by factors of 4 to 8 |d| next to it), with its statement. Next to E0 its
/// outcome (the value and what it states, or that the circles give way to the route at the
/// energy) is kept with the device's samples (`kept`, `tag` as `outcome_key`): the same
/// energy asked again of an unchanged device reads it, and makes no circle (the walk read
/// some 15 circles' samples and series and summed each at h_E, twice what the route at the
/// energy costs next to a K^12 bottom, and asked each lead for its kept continuations: half
/// as much again).
template <class At, class Discord, class Own, class Probe>
std::optional<Given> radii(py::object self, std::int64_t nlead, const Point& b, double scale, At&& at,
                           Discord&& discord, Own&& own, Probe&& probe, const char* what, bool laurent, double worst,
                           const KeptSamples& kept, py::handle sigma, const py::tuple& tag, double known = 0.0) {
    // (circles of more turns than a device's circle is walked: none is, and the leads'
    // continuations, a walk of their modes per radius, are not asked for)
    if (b.turns > max_circle_turns) return std::nullopt;
    std::vector<double> rhos;
    if (b.d == 0.0) {
        for (int p = 3; p <= 14; ++p) rhos.push_back(scale * std::pow(10.0, -p));
    } else {
        const double closest = 8.0 * std::abs(b.d);
        for (double rho = 1e-3 * scale; rho >= closest; rho /= 4.0) rhos.push_back(rho);
    }
    const py::object key =
        b.d != 0.0 ? outcome_key(sigma, py::make_tuple(b.e0, b.side, b.d, b.turns, scale), worst, known, tag)
                   : py::none();
    if (!key.is_none()) {
        // (one row: whether the circles give a value, the accuracy stated, the value)
        if (const std::optional<MatrixXc> found = kept.find(key.cast<py::tuple>())) {
            if (found->rows() != 1 || found->cols() < 2 || (*found)(0, 0).real() == 0.0) return std::nullopt;
            state_circles(what, b, (*found)(0, 1).real());
            return Given{found->row(0).tail(found->cols() - 2).transpose(), std::nullopt};
        }
    }
    Circles circles(self, nlead, b.e0, b.side, rhos);
    double stated = 0.0;
    std::optional<Taken> best = walk(circles, rhos, b, scale, at, discord, own, probe, laurent, worst, known, stated);
    if (!key.is_none()) {
        const Index n = best ? best->value.size() : 0;
        MatrixXc row(1, 2 + n);
        row(0, 0) = best ? 1.0 : 0.0;
        row(0, 1) = stated;
        if (best) row.rightCols(n) = best->value.transpose();
        kept.keep(key.cast<py::tuple>(), row);
    }
    if (!best) return std::nullopt;
    state_circles(what, b, stated);
    Eigen::VectorXcd value = best->value;
    return Given{std::move(value), std::move(best)};
}

/// Where no circle gives the limit (T varies on scales below 1e-8 eV there: sharp
/// resonances of a wide disordered ribbon's edge states), the mean of `value` on both
/// sides of E0 at 1e-8 of the leads' scale, with a warning. At an edge (`closed_side`, the
/// side where the modes that meet are closed, 0 for bands that touch) the limit is the
/// closed side's: `value` there alone (the open side's DOS diverges towards E0; the mean of
/// the two was half of it, some 5e4 /eV at a perfect K^10 wire's bottom where it is 0).
template <class Value>
py::array_t<double> both_sides(double e0, double scale, Value&& value, const char* method, int closed_side = 0) {
    const double step = 1e-8 * scale;
    std::ostringstream text;
    text.precision(3);
    text << method << " at energy " << energy_text(e0);
    if (closed_side != 0) {
        py::array_t<double> out = value(e0 + closed_side * step);
        text << " eV, on a band edge of a lead where Bloch factors meet: its limit from the side where they are "
                "closed could not be taken (results on circles of radii 1e-3 to 1e-14 of the leads' energy scale "
                "around it disagree); given as its value "
             << step << " eV " << (closed_side < 0 ? "below" : "above")
             << " it, in which there is no digit that can be vouched for";
        warn(text.str());
        return out;
    }
    const py::array_t<double> below = value(e0 - step), above = value(e0 + step);
    py::array_t<double> out(below.size());
    double apart = 0.0;
    for (py::ssize_t i = 0; i < below.size(); ++i) {
        out.mutable_data()[i] = 0.5 * (below.data()[i] + above.data()[i]);
        apart = std::max(apart, std::abs(above.data()[i] - below.data()[i]));
    }
    // Each side approaches the limit like |d|^(1/n), n up to the chains of a ribbon: at
    // 1e-8 of the scale that is some 0.16 of the slope in h, and the mean is no limit.
    text << " eV, where bands of a lead touch: its limit there could not be taken (results on circles of radii 1e-3 "
            "to 1e-14 of the leads' energy scale around it disagree); given as the mean of its values at "
         << step << " eV on either side (which differ by up to " << apart
         << "), in which there is no digit that can be vouched for";
    warn(text.str());
    return out;
}

/// At E0 (d = 0) where every lead's block at its touching lies on the closed side of an
/// edge (SelfEnergyBlock.closed), that side (b.side); 0 where bands touch open on both sides.
int closed_side_at(py::handle sigma, const Point& b) {
    if (b.d != 0.0) return 0;
    bool any = false;
    for (py::handle block : sigma) {
        if (!touching_block(block)) continue;
        if (!(py::hasattr(block, "closed") && py::cast<bool>(block.attr("closed")))) return 0;
        any = true;
    }
    return any ? b.side : 0;
}

/// How far T (column p) of two circles is from agreeing, relative to max(1, |T|): the
/// difference of their values, and the negative powers that T, bounded, cannot have, where
/// both circles show them: a singularity inside both (another lead's point where its factors
/// meet) gives the smaller circle b each power -j as the larger one a has it, times (r_a /
/// r_b)^j, where the samples' error is each circle's own. Counted over the powers -1 ..
/// -K/8, as the value's own error counts them (own_error): on 8 chains 1e-14 eV from E0 the
/// smaller circle's largest negative power, its rounding (5e-8 at -22, some 1e-9 at -1 ..
/// -3), stated 5e-8 where the two values differed by 1.7e-10 and T was 1.6e-10 off.
double t_discord(const Taken& a, const Taken& b, Index p, bool spread) {
    const cdouble ta = a.value(p), tb = b.value(p);
    const double size = std::max({1.0, std::abs(ta), std::abs(tb)});
    if (!spread) return std::max(std::abs(ta - tb), b.negative(p)) / size;
    const Index top = std::max<Index>(1, std::min(a.series.size(), b.series.size()) / 8);
    const double grows = a.radius / b.radius;
    double both = 0.0;
    for (Index j = 1; j <= top; ++j)
        both = std::max(both, std::min(std::abs(b.series.coefficient(-j)(p)),
                                       std::abs(a.series.coefficient(-j)(p)) * std::pow(grows, static_cast<double>(j))));
    return std::max(std::abs(ta - tb), both) / size;
}

/// T's (column p) own estimated error, relative to max(1, |T|) (T is bounded at E0: no
/// negative powers, own_error).
double t_error(const Taken& a, Index p, bool spread) {
    return own_error(a, p, spread) / std::max(1.0, std::abs(a.value(p)));
}

/// Whether the circles lie round a point where a lead's bands touch (at it, or next to it
/// with the lead's series vouched for): their samples' error is read as spread_error reads it.
bool round_touching(py::handle sigma) {
    for (py::handle block : sigma)
        if (touching_block(block)) return true;
    return beside_touching(sigma);
}

/// What names G's blocks of the lead pairs `leads` among the kept samples.
py::tuple pair_blocks(const std::vector<std::pair<std::int64_t, std::int64_t>>& leads) {
    py::list pairs;
    for (const auto& [i1, i2] : leads) pairs.append(py::make_tuple(i1, i2));
    return py::make_tuple("G", py::tuple(pairs));
}

/// Each lead's self-energy at sample j of `c`.
std::vector<MatrixXc> sigma_at(const Circle& c, Index j, std::int64_t nlead) {
    std::vector<MatrixXc> out;
    for (std::int64_t i = 0; i < nlead; ++i)
        out.push_back(load_any(c.block(j, i).attr("mat"), "sigma[" + std::to_string(i) + "].mat"));
    return out;
}

/// G's blocks of the lead pairs `leads` at sample j of `c`, one pair after another, each
/// column by column (`sig`: the leads' self-energies there, for the blocks' shapes).
Eigen::RowVectorXcd pair_row(py::object hsd, const Circle& c, Index j,
                             const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                             const std::vector<MatrixXc>& sig) {
    py::object zj = py::cast(c.z(j));
    const py::list sigma = c.sigma(j);
    py::object inv_mat;
    std::vector<cdouble> row;
    bool first = true;
    for (const auto& [i1, i2] : leads) {
        py::object blk;
        if (first) {
            std::tie(blk, inv_mat) = unpack_two(hsd.attr("abstract_sub_green_matrix")(zj, sigma, i1, i2));
            first = false;
        } else {
            blk = hsd.attr("abstract_sub_green_matrix")(zj, sigma, i1, i2, inv_mat);
        }
        const MatrixXc g = load_any(blk, "Green's function block");
        if (g.rows() != sig[i1].rows() || g.cols() != sig[i2].rows())
            throw std::runtime_error("Green's function block: its shape is not that of the leads' pair");
        row.insert(row.end(), g.data(), g.data() + g.size());
    }
    return Eigen::Map<const Eigen::RowVectorXcd>(row.data(), static_cast<Index>(row.size()));
}

/// T of each lead pair from the self-energies and G's blocks (pair_row) at a sample and at
/// its mirror image: Tr[Gamma_1 G Gamma_2 G~].
Eigen::RowVectorXcd pair_transmissions(const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                                       const std::vector<MatrixXc>& sig, const Eigen::RowVectorXcd& row,
                                       const std::vector<MatrixXc>& sig_b, const Eigen::RowVectorXcd& row_b) {
    Eigen::RowVectorXcd f(static_cast<Index>(leads.size()));
    Index at = 0;
    for (std::size_t p = 0; p < leads.size(); ++p) {
        const auto [i1, i2] = leads[p];
        const Index rows = sig[i1].rows(), cols = sig[i2].rows();
        const Eigen::Map<const MatrixXc> g(row.data() + at, rows, cols), gb(row_b.data() + at, rows, cols);
        at += rows * cols;
        const MatrixXc g1 = cdouble(0, 1) * (sig[i1] - sig_b[i1].adjoint());
        const MatrixXc g2 = cdouble(0, 1) * (sig[i2] - sig_b[i2].adjoint());
        const MatrixXc a = g1 * g, b = g2 * gb.adjoint();
        f(static_cast<Index>(p)) = (a.array() * b.transpose().array()).sum();
    }
    return f;
}

/// T_j of each lead pair at every sample (rows) from G's blocks at the samples. `probed`:
/// rows of G's blocks already had on this circle (`sparse_transmissions`), taken as they are.
MatrixXc transmissions_of_blocks(py::object tp, const Circle& c,
                                const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                                const KeptSamples& kept, const py::tuple& what, const ProbedRows* probed) {
    const std::int64_t nlead = lead_count(tp);
    py::object hsd = tp.attr("hsd");
    const Index K = c.samples, np = static_cast<Index>(leads.size());
    std::vector<std::vector<MatrixXc>> sig(static_cast<std::size_t>(K));
    for (Index j = 0; j < K; ++j) sig[j] = sigma_at(c, j, nlead);
    const bool had = probed && probed->rho == c.rho && probed->samples == c.samples;
    // (rows: samples; each pair's block column by column, one pair after another)
    const MatrixXc blocks = kept.get(c, what, [&] {
        MatrixXc rows;
        for (Index j = 0; j < K; ++j) {
            const auto found = had ? probed->rows.find(j) : decltype(probed->rows.find(j)){};
            const Eigen::RowVectorXcd row =
                had && found != probed->rows.end() ? found->second : pair_row(hsd, c, j, leads, sig[j]);
            if (j == 0) rows.resize(K, row.size());
            rows.row(j) = row;
        }
        return rows;
    });
    MatrixXc f(K, np);
    for (Index j = 0; j < K; ++j) {
        const Index jb = c.mirror(j);
        f.row(j) = pair_transmissions(leads, sig[j], blocks.row(j), sig[jb], blocks.row(jb));
    }
    return f;
}

/// T of each lead pair at the samples `sparse` of `c` (SparseT; `scale`, the leads' energy
/// scale) from G's blocks there: the rows of `whole` (G's blocks at every sample of c, kept
/// by the process) where given, else solved and kept in `probed` for the circle's own
/// (transmissions_of_blocks).
SparseT sparse_transmissions(py::object tp, const Circle& c,
                             const std::vector<std::pair<std::int64_t, std::int64_t>>& leads, const Sparse& sparse,
                             double scale, ProbedRows& probed, const MatrixXc* whole) {
    const std::int64_t nlead = lead_count(tp);
    py::object hsd = tp.attr("hsd");
    probed = ProbedRows{c.rho, c.samples, {}};
    std::map<Index, std::vector<MatrixXc>> sig;
    double sigma_size = scale, g_size = 0.0;
    for (Index a = 0; a < sparse.count(c); ++a) {
        const Index j = sparse.sample(a);
        sig[j] = sigma_at(c, j, nlead);
        const Eigen::RowVectorXcd& row = probed.rows[j] =
            whole ? Eigen::RowVectorXcd(whole->row(j)) : pair_row(hsd, c, j, leads, sig[j]);
        for (const MatrixXc& m : sig[j])
            if (m.size()) sigma_size = std::max(sigma_size, m.cwiseAbs().maxCoeff());
        if (row.size()) g_size = std::max(g_size, row.cwiseAbs().maxCoeff());
    }
    SparseT out;
    out.t.resize(sparse.count(c), static_cast<Index>(leads.size()));
    for (Index a = 0; a < sparse.count(c); ++a) {
        const Index j = sparse.sample(a), jb = c.mirror(j);
        out.t.row(a) = pair_transmissions(leads, sig.at(j), probed.rows.at(j), sig.at(jb), probed.rows.at(jb));
    }
    out.rounding = std::numeric_limits<double>::epsilon() * sigma_size * g_size;
    return out;
}

/// sparse_transmissions, kept by the process by side, samples and scale (it does not depend
/// on the energy asked for, and every later energy next to E0 probes the same circles; each
/// probe cost a quarter of such an energy, and where it gives the circles up, as next to
/// the touching point of a disordered 24-chain ribbon at 1e-9 eV, all of it: 0.1 s where an
/// ordinary energy costs 4 ms), from G's blocks on the whole circle (`what`) where those
/// are kept. Made, `probed` gets the rows.
SparseT kept_sparse_transmissions(py::object tp, const Circle& c,
                                  const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                                  const Sparse& sparse, double scale, ProbedRows& probed, const KeptSamples& kept,
                                  const py::tuple& what) {
    const py::tuple key = py::make_tuple("sparse T", what, c.side, sparse.stride, sparse.first, scale);
    std::optional<MatrixXc> rows = kept.peek(c, key);
    if (!rows) {
        const std::optional<MatrixXc> whole = kept.peek(c, what);
        rows = kept.get(c, key, [&] {
            const SparseT got = sparse_transmissions(tp, c, leads, sparse, scale, probed, whole ? &*whole : nullptr);
            MatrixXc out(got.t.rows() + 1, got.t.cols());
            out.topRows(got.t.rows()) = got.t;
            out.row(got.t.rows()).setConstant(got.rounding);  // (the last row: their rounding)
            return out;
        });
    }
    SparseT out;
    out.t = rows->topRows(rows->rows() - 1);
    out.rounding = (*rows)(rows->rows() - 1, 0).real();
    return out;
}

/// T_j = Tr[Gamma_1 G_j Gamma_2 G~_j] of each lead pair at every sample (rows), kept by
/// side; G's blocks at the samples, which do not depend on the side the mirror is taken
/// across (it pairs them), are kept apart (`kept`, `what`: pair_blocks(leads)).
MatrixXc transmissions(py::object tp, const Circle& c, const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                       const KeptSamples& kept, const py::tuple& what, const ProbedRows* probed = nullptr) {
    return kept.get(c, py::make_tuple("T", what, c.side),
                    [&] { return transmissions_of_blocks(tp, c, leads, kept, what, probed); });
}

/// What the solves that border a block's pole (SelfEnergyBlock.pole with every s > 0) meet
/// of Sigma = Sigma0 + X diag(1/s) Y^H: Sigma0's singular values (largest first), and how
/// far the pole's own directions are known, max over its columns j, l of
/// (s_j s_l)^1/2 |X_j|^T (a |Sigma| + 2 eps |X diag(1/s) Y^H|) |Y_l|, entry by entry
/// (Sigma's error taken relative to each entry, `accuracy` a, and the rounding of forming
/// Sigma0): where that is not small, the bordered system's pole differs from Sigma's by its
/// own size.
struct FinitePart {
    Eigen::VectorXd singular;
    double pole = 0.0;
};

std::optional<FinitePart> finite_part(py::handle block, const MatrixXc& sigma, double accuracy) {
    if (!py::hasattr(block, "pole") || block.attr("pole").is_none()) return std::nullopt;
    py::object pole = block.attr("pole");
    const MatrixXc x = load_any(pole[py::int_(0)], "pole X"), y = load_any(pole[py::int_(1)], "pole Y");
    const auto s = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(pole[py::int_(2)]);
    if (!s || s.ndim() != 1 || x.rows() != sigma.rows() || y.rows() != sigma.rows() || x.cols() != y.cols() ||
        s.shape(0) != x.cols())
        return std::nullopt;
    Eigen::VectorXd inverse(x.cols()), root(x.cols()), s_values(x.cols());
    for (Index j = 0; j < x.cols(); ++j) {
        if (!(s.at(j) > 0.0)) return std::nullopt;
        inverse(j) = 1.0 / s.at(j);
        root(j) = std::sqrt(s.at(j));
        s_values(j) = s.at(j);
    }
    const MatrixXc large = x * inverse.asDiagonal() * y.adjoint();
    const MatrixXc regular = sigma - large;
    if (!regular.allFinite()) return std::nullopt;
    FinitePart out;
    MatrixXc work = regular;  // (overwritten)
    if (work.size() && kovra::singular_values(work, out.singular) != 0) return std::nullopt;
    const Eigen::MatrixXd entries = accuracy * sigma.cwiseAbs() +
                                    2.0 * std::numeric_limits<double>::epsilon() * large.cwiseAbs();
    const Eigen::MatrixXd moved = root.asDiagonal() * (x.cwiseAbs().transpose() * entries * y.cwiseAbs()) *
                                  root.asDiagonal();
    out.pole = moved.size() ? moved.maxCoeff() : 0.0;
    if (std::isnan(out.pole)) out.pole = HUGE_VAL;
    // (a finite part as large as the pole's weakest direction is none: the decomposition of
    // Sigma, to rounding of its largest singular value, did not tell its directions apart)
    const double weakest = x.cols() ? s_values.maxCoeff() : 0.0;
    const double unresolved = out.singular.size() ? out.singular(0) * weakest : 0.0;
    if (!(unresolved <= 0.5)) out.pole = std::max(out.pole, std::isnan(unresolved) ? HUGE_VAL : unresolved);
    return out;
}

}  // namespace

std::optional<SigmaError> sigma_error(py::handle sigma) {
    std::optional<SigmaError> out;
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "branch_point")) continue;
        py::object bp = block.attr("branch_point");
        if (bp.is_none()) continue;
        const MatrixXc m = load_any(block.attr("mat"), "sigma.mat");
        const double size = m.size() ? m.cwiseAbs().maxCoeff() : 0.0;
        double accuracy = 0.0, scale = size;
        if (py::hasattr(block, "accuracy") && !block.attr("accuracy").is_none())
            accuracy = py::cast<double>(block.attr("accuracy"));
        if (py::hasattr(block, "energy_scale") && !block.attr("energy_scale").is_none())
            scale = py::cast<double>(block.attr("energy_scale"));
        if (!out) out.emplace();
        out->e0 = py::cast<double>(bp[py::int_(0)]);
        // (the device's solves round at some tens of rounding steps of the entries they meet)
        const double rounding = std::numeric_limits<double>::epsilon() * std::max(size, scale);
        const double error = std::max(accuracy * size, 32.0 * rounding);
        // Where the solves border Sigma's large directions (Sigma = Sigma0 + X diag(1/s) Y^H,
        // s > 0) they meet Sigma0 alone: an error of Sigma in X's columns or Y's rows moves Y
        // or X by s times it, and what the pole's own size carries (its rounding, the series'
        // negative powers at h_E) stays in its directions. Sigma0 keeps the relative accuracy
        // stated, and the solves' rounding is that of its entries. (Disordered zigzag ribbons
        // of 4 to 7 chains 1e-14 .. 1e-6 eV from where their bands touch, against extended
        // precision: Sigma0 off by 0.05 .. 1 of that, where Sigma's own error was 1e5 .. 1e10
        // times more; the DOS stated 3e-8 .. 1e-6 where it was 1e-11 off.)
        out->error = std::max(out->error, std::isnan(error) ? HUGE_VAL : error);
        if (const auto part = finite_part(block, m, accuracy)) {
            // (Sigma0's error relative to each of its singular values, as the series keeps
            // it; in a direction where Sigma0 is well above the scale G is as small as one
            // over it, as in the pole's, and what an error there makes of G is some of it
            // over that size: counted at ten times the scale. A disordered 8-chain ribbon
            // 1e-10 eV from where its bands touch: |Sigma0| 890 in two directions, 0.14 in
            // the next; counted whole, its error gave the DOS 2e-8 where it was 1e-14 off.)
            const double largest = part->singular.size() ? part->singular(0) : 0.0;
            const double counted = std::min(largest, 10.0 * scale);
            const double finite = std::max(accuracy * counted, 32.0 * std::numeric_limits<double>::epsilon() * scale);
            out->regular = std::max(out->regular, std::isnan(finite) ? HUGE_VAL : finite);
            out->pole = std::max(out->pole, part->pole);
        } else {
            out->unbordered = std::max(out->unbordered, std::isnan(error) ? HUGE_VAL : error);
        }
        const double own = std::isnan(size) ? HUGE_VAL : std::max(size, scale);
        out->second = std::max(out->second, std::min(out->most, own));
        out->most = std::max(out->most, own);
        // (what the layered sweeps lose folding layers like the lead's through its surface
        // Green's function q, |q| its largest entry: each fold forms U q L with couplings of
        // the lead's scale, and keeps some eps |U| |q| |L| of it; measured 1e-10 .. 1e-6 eV
        // off K^8 .. K^12 bottoms, 7e-4 .. 1e-2 of eps |q| scale^2, stated as 1/32 of that.
        // |Sigma| has no part in it: where it grows, as next to where a zigzag ribbon's bands
        // touch, q is large in Sigma's own large directions and the fold keeps U q L to
        // rounding of its size; eps |q| |Sigma|^2 stated 2e-8 .. 2e-7 of the DOS and T of a
        // 7-chain ribbon 2e-4 .. 5e-4 eV from E = 0 where both were right to 2e-14.)
        if (beside_edge(block) && py::hasattr(block, "folding") && !block.attr("folding").is_none()) {
            const double folding = py::cast<double>(block.attr("folding"));
            const double folded = std::numeric_limits<double>::epsilon() * folding * scale * scale / 32.0;
            out->folded = std::max(out->folded, std::isnan(folded) ? HUGE_VAL : folded);
        }
        if (scale > 0.0) out->size = std::max(out->size, 1.0 / scale);
        // (Gamma of a lead on the closed side whose large directions are not bordered: its
        // rounding, in the closed modes' directions, is what G's largest entries meet)
        const bool closed = py::hasattr(block, "closed") && py::cast<bool>(block.attr("closed"));
        if (closed && m.size() && (!py::hasattr(block, "pole") || block.attr("pole").is_none())) {
            const double gamma = (m - m.adjoint()).cwiseAbs().maxCoeff();
            out->gamma = std::max(out->gamma, std::isnan(gamma) ? HUGE_VAL : gamma);
        }
        // (Sigma's large directions in the pole's form, which the solves border: G's large
        // entries are the device's own there, and what is lost is some eps |Sigma|)
        const bool pole = py::hasattr(block, "pole") && !block.attr("pole").is_none();
        out->bordered = out->bordered || pole;
        // Next to an edge where m > 2 factors meet (E - E0 ~ k^m, Sigma bounded) the series in
        // h assumes that they meet exactly; rounding of the lead's blocks (eps of its scale)
        // leaves a term in k^2 beside k^m, which moves the DOS at E by some eps scale k^2 / |d|
        // = eps (|d| / scale)^(2/m - 1) relative, unseen by circles far larger than |d|.
        // (Chains E0 + (1 - cos K)^p with an overlap whose products with E0 round: measured
        // 0.04 to 0.3 of it at 1e-14 .. 1e-12 eV.)
        if (beside_edge(block) && scale > 0.0) {
            const double m = py::cast<double>(block.attr("turns"));
            const double d = std::abs(py::cast<double>(block.attr("distance")));
            out->structure = std::max(out->structure, 2.0 * std::numeric_limits<double>::epsilon() *
                                                          std::pow(d / scale, 2.0 / m - 1.0));
        }
    }
    return out;
}

void state_accuracy(const std::string& method, py::handle energy, const SigmaError& near, double accuracy) {
    if (!(accuracy > 1e-8)) return;
    const double e = py::cast<cdouble>(energy).real();
    std::ostringstream text;
    text.precision(1);
    text << method << " at energy " << energy_text(e) << " eV, next to " << energy_text(near.e0)
         << " eV where Bloch factors of a lead meet (its modes there have no velocity, and the device's Green's "
            "function grows with their slowness): ";
    text << accuracy_clause(accuracy);
    warn(text.str());
}

SpecialRoute special_route(py::handle sigma) {
    SpecialRoute route = SpecialRoute::direct;
    for (py::handle block : sigma) {
        if (touching_block(block)) return SpecialRoute::limit;
        if (beside_edge(block)) route = SpecialRoute::beside;
    }
    return route;
}

namespace {

/// (the smallest singular value of (E0 S - H) on the device's orbitals off every lead's end
/// layer: how far the device is from a state of its own at E0 that no lead reaches; the
/// device's largest entry)
std::pair<double, double> smallest_confined(py::object tp, double e0) {
    py::object hsd = tp.attr("hsd");
    py::object H = hsd.attr("H")[hsd.attr("s")][hsd.attr("pk")], S = hsd.attr("S")[hsd.attr("pk")];
    const MatrixXc h = load_any(H.attr("recover")(), "H"), s = load_any(S.attr("recover")(), "S");
    if (h.rows() != h.cols() || s.rows() != h.rows() || s.cols() != h.cols()) return {HUGE_VAL, 0.0};
    // (the orbitals of every lead's end layer, where the self-energies act)
    std::vector<bool> reached(static_cast<std::size_t>(h.rows()), false);
    py::object ll = H.attr("ll_index"), nl = H.attr("lead_nlayer");
    for (std::int64_t i = 0; i < lead_count(tp); ++i) {
        const auto layers = py::cast<std::int64_t>(nl[py::int_(i)]);
        for (py::handle row : ll[py::int_(i)][py::int_(layers - 1)]) {
            const auto r = py::cast<std::int64_t>(row);
            if (r < 0 || r >= h.rows()) throw py::index_error("device_state_beside: ll_index out of range");
            reached[static_cast<std::size_t>(r)] = true;
        }
    }
    std::vector<Index> inside;
    for (Index r = 0; r < h.rows(); ++r)
        if (!reached[static_cast<std::size_t>(r)]) inside.push_back(r);
    if (inside.empty()) return {HUGE_VAL, 0.0};
    MatrixXc confined(h.rows(), static_cast<Index>(inside.size()));
    for (std::size_t c = 0; c < inside.size(); ++c)
        confined.col(static_cast<Index>(c)) = e0 * s.col(inside[c]) - h.col(inside[c]);
    Eigen::VectorXd sv;
    if (kovra::singular_values(confined, sv) != 0) return {HUGE_VAL, 0.0};
    return {sv.size() ? sv(sv.size() - 1) : HUGE_VAL, h.cwiseAbs().maxCoeff()};
}

}  // namespace

bool beside_touching(py::handle sigma) {
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "branch_point") || block.attr("branch_point").is_none()) continue;
        if (!py::hasattr(block, "pole") || block.attr("pole").is_none()) continue;
        if (!py::hasattr(block, "distance") || block.attr("distance").is_none()) continue;
        if (py::cast<double>(block.attr("distance")) == 0.0) continue;
        // (a series the lead vouches for: where circles hold other singularities of its
        // bands, extrema beside a crossing, it says so and its modes at E are taken)
        const double accuracy = py::hasattr(block, "accuracy") && !block.attr("accuracy").is_none()
                                    ? py::cast<double>(block.attr("accuracy"))
                                    : HUGE_VAL;
        if (accuracy < 1e-6) return true;
    }
    return false;
}

std::optional<py::object> limit_beside_touching(py::object self, py::object tp, py::object s, py::object k,
                                                py::handle energy, py::handle sigma, const char* method) {
    const double e = py::cast<cdouble>(energy).real();
    std::optional<double> e0;
    double spread = 0.0;
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "branch_point") || block.attr("branch_point").is_none()) continue;
        if (!py::hasattr(block, "distance") || block.attr("distance").is_none()) continue;
        if (!py::hasattr(block, "turns") || block.attr("turns").is_none()) return std::nullopt;
        const double d = py::cast<double>(block.attr("distance"));
        if (d == 0.0) continue;
        double scale = 1.0;
        if (py::hasattr(block, "energy_scale") && !block.attr("energy_scale").is_none())
            scale = py::cast<double>(block.attr("energy_scale"));
        const double m = py::cast<double>(block.attr("turns"));
        spread = std::max(spread, std::pow(std::abs(d) / scale, 1.0 / m));
        const double at = py::cast<double>(block.attr("branch_point")[py::int_(0)]);
        if (e0 && *e0 != at) return std::nullopt;
        e0 = at;
    }
    // (the values move from their limits like |d|^(1/n) in units of the scale)
    if (!e0 || *e0 == e || !(spread < std::numeric_limits<double>::epsilon())) return std::nullopt;
    py::object value = self.attr(method)(tp, s, k, py::float_(*e0));
    std::ostringstream text;
    text.precision(1);
    text << method << " at energy " << energy_text(e) << " eV, next to " << energy_text(*e0)
         << " eV where bands of a lead touch, closer than the solve there resolves: given as its limit at "
         << energy_text(*e0) << " eV, from which it differs by some " << spread << " (relative)";
    warn(text.str());
    return value;
}

bool device_state_beside(py::object tp, py::handle sigma) {
    std::optional<double> e0;
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "branch_point") || block.attr("branch_point").is_none()) continue;
        if (!py::hasattr(block, "pole") || block.attr("pole").is_none()) continue;
        if (!py::hasattr(block, "distance") || block.attr("distance").is_none()) continue;
        if (py::cast<double>(block.attr("distance")) == 0.0) continue;
        e0 = py::cast<double>(block.attr("branch_point")[py::int_(0)]);
    }
    if (!e0) return false;
    // (per device and E0: the process keeps it with the device's samples)
    const MatrixXc got = KeptSamples(tp).of(py::make_tuple("confined", *e0), [&] {
        const auto [smallest, largest] = smallest_confined(tp, *e0);
        MatrixXc out(1, 2);
        out << smallest, largest;
        return out;
    });
    return got(0, 0).real() <= 1e-6 * std::max(got(0, 1).real(), leads_scale(sigma));
}

std::optional<py::array_t<double>> transmission_where_factors_meet(
    py::object self, py::object tp, py::object s, py::object k, py::object energy, py::object sigma,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& leads, double worst) {
    const double scale = leads_scale(sigma);
    const Point b = point_of(sigma, py::cast<cdouble>(energy).real());
    const KeptSamples kept(tp);
    const py::tuple what = pair_blocks(leads);
    ProbedRows probed;
    auto at = [&](const Circle& c) -> std::optional<kovra::CircleSeries> {
        MatrixXc t = transmissions(tp, c, leads, kept, what, &probed);
        if (!t.allFinite()) return std::nullopt;
        return kovra::CircleSeries(t);
    };
    auto probe = [&](const Circle& c, const Sparse& sparse, double scale) -> std::optional<SparseT> {
        const SparseT got = kept_sparse_transmissions(tp, c, leads, sparse, scale, probed, kept, what);
        if (!got.t.allFinite()) return std::nullopt;
        return got;
    };
    const bool spread = round_touching(sigma);
    auto discord = [spread](const Taken& a, const Taken& b) {
        double d = 0.0;
        for (Index p = 0; p < a.value.size(); ++p) d = std::max(d, t_discord(a, b, p, spread));
        return d;
    };
    auto own = [spread](const Taken& a) {
        double e = 0.0;
        for (Index p = 0; p < a.value.size(); ++p) e = std::max(e, t_error(a, p, spread));
        return e;
    };
    auto res = radii(self, lead_count(tp), b, scale, at, discord, own, probe, "calculate_transmission", false, worst,
                     kept, sigma, py::make_tuple("T", what));
    if (res) return float_vector(res->value.real());
    if (b.d != 0.0) return std::nullopt;
    // (next to E0 the leads give their self-energies at the energy itself)
    auto value = [&](double e) {
        py::object z = py::float_(e);
        py::object sig = call(self, "calculate_sigma", tp, s, k, z);
        return transmission_at(self, tp, z, sig, leads);
    };
    return both_sides(b.e0, scale, value, "calculate_transmission", closed_side_at(sigma, b));
}

std::optional<py::array_t<double>> dos_where_factors_meet(py::object self, py::object tp, py::object s,
                                                          py::object k, py::object energy, py::object sigma,
                                                          py::object S, double worst, double known) {
    const double scale = leads_scale(sigma);
    const Point b = point_of(sigma, py::cast<cdouble>(energy).real());
    const std::int64_t nlead = lead_count(tp);
    // T between the first two leads comes along: the DOS may diverge at E0, T may not, so
    // T's negative powers show a circle that holds other singularities (resonances of the
    // device on the continued self-energies) where the DOS's cannot.
    const std::vector<std::pair<std::int64_t, std::int64_t>> pair{{0, 1}};
    // (next to where bands touch, too: T is bounded there, and a circle round a resonance
    // gave negative powers that the value at h_E magnified, a DOS of -1e256 at 5e-324 eV)
    const bool touching = beside_touching(sigma);
    const bool spread = round_touching(sigma);
    const KeptSamples kept(tp);
    const py::tuple t_what = pair_blocks(pair);
    const py::str gs_what("diag(G S)");
    ProbedRows probed;
    auto probe = [&](const Circle& c, const Sparse& sparse, double scale) -> std::optional<SparseT> {
        if (nlead < 2) return std::nullopt;
        const SparseT got = kept_sparse_transmissions(tp, c, pair, sparse, scale, probed, kept, t_what);
        if (!got.t.allFinite()) return std::nullopt;
        return got;
    };
    auto at = [&](const Circle& c) -> std::optional<kovra::CircleSeries> {
        const Index K = c.samples;
        MatrixXc t;
        if (nlead >= 2) {
            t = transmissions(tp, c, pair, kept, t_what, &probed);
            if (!t.allFinite()) return std::nullopt;
            // (T's powers below 0 as what they make of its value at the point: some 5e-8 of
            // rounding in the highest of them on 8 chains 1e-14 eV from E0, where T was right
            // to 2e-10, gave every circle up)
            const kovra::CircleSeries m(t);
            const double reach =
                b.d == 0.0 ? 0.0 : std::pow(std::abs(b.d) / c.rho, 1.0 / static_cast<double>(c.turns));
            const double negative = spread ? m.spread_error(reach, 0)(0) : m.negative_size()(0);
            if ((b.d == 0.0 || touching) && negative > 1e-8 * std::max(1.0, std::abs(m.mean()(0))))
                return std::nullopt;
        }
        // (rows: diag(G S) at each sample)
        auto diagonal = [&] {
            return kept.get(c, gs_what, [&] {
                MatrixXc rows;
                for (Index j = 0; j < K; ++j) {
                    py::object gr =
                        call(self, "calculate_green_function_of_k_point", tp, s, k, py::cast(c.z(j)), c.sigma(j));
                    const Eigen::VectorXcd dj = diagonal_of_product(gr, S, "calculate_dos: G·S");
                    if (j == 0) rows.resize(K, dj.size());
                    rows.row(j) = dj.transpose();
                }
                return rows;
            });
        };
        // The series of the DOS (and T) on the circle does not depend on the energy asked
        // for: kept with the samples, its coefficients and their floor (a last row), or no
        // rows where some sample is not finite. (Its transforms were a third of a later
        // energy's DOS next to a K^12 bottom, on some 15 circles.)
        const MatrixXc series = kept.get(c, py::make_tuple("DOS series", gs_what, t_what, c.side), [&] {
            const MatrixXc d = diagonal();
            const Index n = d.cols();
            MatrixXc f(K, n + t.cols());
            for (Index j = 0; j < K; ++j)
                f.row(j).head(n) = cdouble(0, 0.5 / pi) * (d.row(j) - d.row(c.mirror(j)).conjugate());
            if (t.cols()) f.col(n) = t.col(0);
            if (!f.allFinite()) return MatrixXc();
            const kovra::CircleSeries made(f);
            MatrixXc out(K + 1, f.cols());
            out.topRows(K) = made.coefficients();
            out.row(K) = made.floor().transpose().cast<cdouble>();
            return out;
        });
        if (series.rows() == 0) return std::nullopt;
        return kovra::CircleSeries(MatrixXc(series.topRows(K)), Eigen::VectorXd(series.row(K).transpose().real()));
    };
    // An orbital's DOS diverges at E0 where the circles find negative powers of h in it;
    // two radii agree when they find the same ones and the same values elsewhere. (Next to
    // E0 the negative powers are part of the value.)
    const double floor = 1.0 / scale;
    // (negative powers that do not stand out of the samples' own error are that error: on
    // the closed side of an edge where many factors meet, a perfect wire's DOS is zero and
    // its samples some 1e-7, as large as G's rounding there)
    auto diverges = [floor, &b](const Taken& m, Index i) {
        const double negative = m.negative(i);
        return b.d == 0.0 && negative > 1e-6 * std::max(std::abs(m.value(i)), floor) &&
               negative > kovra::CircleSeries::stand_out * m.series.floor()(i);
    };
    // (at an edge of higher order the DOS at E0 is the closed side's, often 0, which the
    // circles' rounding, some eps of their larger samples, must not pass for: agreement to
    // 1e-8 of 1e-3 / scale there. Next to E0 the DOS is stated relative to its own largest,
    // however small: a disordered ribbon's goes like |E - E0|^(1/m) towards a touching point,
    // 1.6e-7 /eV at 1e-30 eV on 4 chains, where 1e-8 of one over the scale let an error of
    // 2.8e-8 of it pass unstated)
    bool closed = b.d == 0.0;
    for (py::handle block : sigma)
        if (touching_block(block) && !(py::hasattr(block, "closed") && py::cast<bool>(block.attr("closed"))))
            closed = false;
    const double small = b.d != 0.0 ? std::numeric_limits<double>::min() : closed ? 1e-3 * floor : floor;
    const Index norb = nlead >= 2 ? -1 : 0;  // the last column is T where there is one
    auto discord = [&](const Taken& x, const Taken& y) {
        double d = norb < 0 ? t_discord(x, y, x.value.size() - 1, spread) : 0.0, size = small, diff = 0.0;
        for (Index i = 0; i < x.value.size() + norb; ++i) {
            if (diverges(x, i) != diverges(y, i)) return std::numeric_limits<double>::infinity();
            if (diverges(y, i)) continue;
            size = std::max({size, std::abs(x.value(i)), std::abs(y.value(i))});
            diff = std::max(diff, std::abs(x.value(i) - y.value(i)));
        }
        return std::max(d, diff / size);
    };
    // (T's column only tells the circles apart: T itself is stated by its own route)
    auto own = [&](const Taken& x) {
        double size = small, error = 0.0;
        for (Index i = 0; i < x.value.size() + norb; ++i) {
            if (diverges(x, i)) continue;
            size = std::max(size, std::abs(x.value(i)));
            error = std::max(error, own_error(x, i, spread));
        }
        return error / size;
    };
    auto res = radii(self, nlead, b, scale, at, discord, own, probe, "calculate_dos", true, worst, kept, sigma,
                     py::make_tuple("DOS", nlead, touching), known);
    if (!res) {
        if (b.d != 0.0) return std::nullopt;
        auto value = [&](double e) {
            py::object z = py::float_(e);
            return call(self, "calculate_dos", tp, s, k, z).cast<py::array_t<double>>();
        };
        return both_sides(b.e0, scale, value, "calculate_dos", closed_side_at(sigma, b));
    }
    Eigen::VectorXd out = res->value.real().head(res->value.size() + norb);
    Index diverging = 0;
    if (res->taken) {  // (at E0: next to it none diverges)
        const Taken& m = *res->taken;
        const Eigen::VectorXcd singular = m.series.negative_sum();
        for (Index i = 0; i < out.size(); ++i) {
            if (diverges(m, i)) {
                out(i) = singular(i).real() >= 0 ? INFINITY : -INFINITY;
                ++diverging;
            }
        }
    }
    if (diverging)
        warn("calculate_dos at energy " + energy_text(b.e0) + " eV, where bands of a lead touch: the DOS of " +
             std::to_string(diverging) + " of " + std::to_string(out.size()) +
             " orbitals diverges there (their states run through the device into the leads with no velocity); "
             "given as inf");
    return float_vector(out);
}

}  // namespace kovra::inspector
