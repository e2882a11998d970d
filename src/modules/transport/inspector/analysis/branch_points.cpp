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
#include "circle_walks.hpp"

#include "core/dense_lapack.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace kovra::inspector {

using namespace detail;

namespace {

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
