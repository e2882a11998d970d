#pragma once
// The walks over the circles round a point where a lead's Bloch factors meet: which radii
// are tried and when two successive circles agree (walk, radii), whether the circles can
// give a value at all next to the point (hopeful), what a result states of its accuracy
// (state_circles, own_error, t_discord, t_error), the transmissions over a circle from the
// device's blocks at its samples, and the values on both sides of the point where no circle
// gives the limit. branch_points.cpp takes T and the DOS at and next to such a point
// through them.
#include "inspector.hpp"

#include "circles.hpp"
#include "kept_samples.hpp"
#include "core/circle_series.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace kovra::inspector::detail {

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
bool touching_block(py::handle block);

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
Point point_of(py::handle sigma, double energy);

/// The leads' energy scale where they are at or next to an energy where their factors meet
/// (SelfEnergyBlock.touching, energy_scale), 0 elsewhere.
double leads_scale(py::handle sigma);

/// A RuntimeWarning saying `text` (an error where the caller's filters make it one).
void warn(const std::string& text);

/// An energy as the warnings write it (12 digits).
std::string energy_text(double e);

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
double own_error(const Taken& a, Index p, bool spread);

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
void state_circles(const char* what, const Point& b, double closest);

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
int closed_side_at(py::handle sigma, const Point& b);

/// How far T (column p) of two circles is from agreeing, relative to max(1, |T|): the
/// difference of their values, and the negative powers that T, bounded, cannot have, where
/// both circles show them: a singularity inside both (another lead's point where its factors
/// meet) gives the smaller circle b each power -j as the larger one a has it, times (r_a /
/// r_b)^j, where the samples' error is each circle's own. Counted over the powers -1 ..
/// -K/8, as the value's own error counts them (own_error): on 8 chains 1e-14 eV from E0 the
/// smaller circle's largest negative power, its rounding (5e-8 at -22, some 1e-9 at -1 ..
/// -3), stated 5e-8 where the two values differed by 1.7e-10 and T was 1.6e-10 off.
double t_discord(const Taken& a, const Taken& b, Index p, bool spread);

/// T's (column p) own estimated error, relative to max(1, |T|) (T is bounded at E0: no
/// negative powers, own_error).
double t_error(const Taken& a, Index p, bool spread);

/// Whether the circles lie round a point where a lead's bands touch (at it, or next to it
/// with the lead's series vouched for): their samples' error is read as spread_error reads it.
bool round_touching(py::handle sigma);

/// What names G's blocks of the lead pairs `leads` among the kept samples.
py::tuple pair_blocks(const std::vector<std::pair<std::int64_t, std::int64_t>>& leads);

/// sparse_transmissions, kept by the process by side, samples and scale (it does not depend
/// on the energy asked for, and every later energy next to E0 probes the same circles; each
/// probe cost a quarter of such an energy, and where it gives the circles up, as next to
/// the touching point of a disordered 24-chain ribbon at 1e-9 eV, all of it: 0.1 s where an
/// ordinary energy costs 4 ms), from G's blocks on the whole circle (`what`) where those
/// are kept. Made, `probed` gets the rows.
SparseT kept_sparse_transmissions(py::object tp, const Circle& c,
                                  const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                                  const Sparse& sparse, double scale, ProbedRows& probed, const KeptSamples& kept,
                                  const py::tuple& what);

/// T_j = Tr[Gamma_1 G_j Gamma_2 G~_j] of each lead pair at every sample (rows), kept by
/// side; G's blocks at the samples, which do not depend on the side the mirror is taken
/// across (it pairs them), are kept apart (`kept`, `what`: pair_blocks(leads)).
MatrixXc transmissions(py::object tp, const Circle& c, const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                       const KeptSamples& kept, const py::tuple& what, const ProbedRows* probed = nullptr);

}  // namespace kovra::inspector::detail
