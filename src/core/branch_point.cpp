#include "core/branch_point.hpp"

#include "core/dense_lapack.hpp"

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

namespace kovra::leads {

namespace {

using Index = Eigen::Index;
constexpr double pi = 3.141592653589793238462643383279502884;
constexpr double eps = std::numeric_limits<double>::epsilon();

MatrixXc stacked(const std::vector<MatrixXc>& sigma) {
    const Index n = sigma.front().rows();
    const auto rows = static_cast<Index>(sigma.size()), cols = n * n;
    MatrixXc out(rows, cols);
    // (by blocks of columns: a row of the column-major result strides over all of it)
    constexpr Index block = 64;
    for (Index c0 = 0; c0 < cols; c0 += block) {
        const Index width = std::min(block, cols - c0);
        for (Index j = 0; j < rows; ++j) {
            const cdouble* from = sigma[static_cast<std::size_t>(j)].data() + c0;
            for (Index c = 0; c < width; ++c) out(j, c0 + c) = from[c];
        }
    }
    return out;
}

/// The coefficient a_k of the ray of `side` (a_k exp(i k theta), theta = 0 above E0,
/// pi / m below) as an n x n matrix.
MatrixXc on_ray(const CircleSeries& series, Index k, int n, int m, int side) {
    const double theta = side < 0 ? pi / m : 0.0;
    const Eigen::VectorXcd a = series.coefficient(k) * std::polar(1.0, static_cast<double>(k) * theta);
    return Eigen::Map<const MatrixXc>(a.data(), n, n);
}

/// The closed side of the modes that meet at E0 (see SelfEnergySeries::closed_side): the
/// ray along which the terms of powers that are no multiple of m are Hermitian to the
/// samples' rounding while along the other they are not.
int closed_side_of(const CircleSeries& series, int n, int m) {
    if (m < 2) return 0;
    const double floor = series.floor().maxCoeff();
    // (per coefficient, both rays: |p a_ij - conj(p a_ji)|, p its phase on the ray)
    double size[2] = {0.0, 0.0};
    for (Index k = 1; k < series.size() / 4; ++k) {
        if (k % m == 0) continue;
        const Eigen::VectorXcd c = series.coefficient(k);
        const Eigen::Map<const MatrixXc> a(c.data(), n, n);
        for (int s = 0; s < 2; ++s) {
            const cdouble p = std::polar(1.0, static_cast<double>(k) * (s == 0 ? pi / m : 0.0));
            double most = 0.0;
            for (Index j = 0; j < n; ++j)
                for (Index i = 0; i <= j; ++i) most = std::max(most, std::norm(p * a(i, j) - std::conj(p * a(j, i))));
            size[s] = std::max(size[s], std::sqrt(most));
        }
    }
    const double noise = 100.0 * std::max(floor, eps * series.coefficient(0).cwiseAbs().maxCoeff());
    if (size[0] <= noise && size[1] > 1e3 * noise) return -1;
    if (size[1] <= noise && size[0] > 1e3 * noise) return 1;
    return 0;
}

/// Make the terms of powers that are no multiple of m Hermitian along the ray of `side`,
/// and those that are where they are so to rounding (no other mode of the lead is open
/// there: Gamma vanishes on that side altogether, and true is returned).
bool hermitian_on_ray(CircleSeries& series, int n, int m, int side) {
    const double theta = side < 0 ? pi / m : 0.0;
    const double noise = 100.0 * series.floor().maxCoeff();
    bool all = true;
    for (Index k = -(series.size() / 2); k < (series.size() + 1) / 2; ++k) {
        const MatrixXc a = on_ray(series, k, n, m, side);
        if (k % m == 0 && std::sqrt((a - a.adjoint()).cwiseAbs2().maxCoeff()) > noise) {
            all = false;
            continue;
        }
        const MatrixXc h = 0.5 * (a + a.adjoint());
        const Eigen::VectorXcd back =
            Eigen::Map<const Eigen::VectorXcd>(h.data(), static_cast<Index>(n) * n) *
            std::polar(1.0, -static_cast<double>(k) * theta);
        series.set_coefficient(k, back);
    }
    return all;
}

}  // namespace

namespace {

/// One circle round E0: its walk and the series of its samples.
struct Circle {
    ContinuationStatus status = ContinuationStatus::lost;
    double radius = 0.0;
    bool coarse = false;
    Continuation walk;
    std::unique_ptr<CircleSeries> series;
    double floor = HUGE_VAL;  ///< the series' floor over its largest coefficient
    bool inside = false;      ///< negative powers beyond the turns: another singularity within
    bool falling = false;     ///< coefficients still falling off towards the floor's band
    Continuation mirror;      ///< the walk's samples of the lead's mirror image, where asked for
};

/// Whether a lead has a mirror image of its own kind (real blocks, H00 and S00 symmetric)
/// that differs from it (H01 or S01 not symmetric).
bool mirrors_itself_not(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                        const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01) {
    for (const auto* m : {&h00, &s00, &h01, &s01})
        if (m->size() && m->imag().cwiseAbs().maxCoeff() != 0.0) return false;
    if (h00 != h00.transpose() || s00 != s00.transpose()) return false;
    return h01 != h01.transpose() || s01 != s01.transpose();
}

/// The circle's floor, whether it holds another singularity, whether its series still falls.
void judge(Circle& c, double tail) {
    const CircleSeries& series = *c.series;
    const Index K = series.size(), band = static_cast<Index>(std::ceil(tail * static_cast<double>(K)));
    // (the largest coefficient: Sigma may vanish at E0, as where the lead's end layer
    // meets only the edge states' nodes)
    // (moduli from the coefficients as kept: a phase changes none of them)
    const MatrixXc& a = series.coefficients();
    const double largest = std::sqrt(a.cwiseAbs2().maxCoeff());
    c.floor = series.floor().maxCoeff() / std::max(largest, 1e-300);
    // A pole of higher order than the turns allow: another point where Sigma is singular
    // lies within the circle (its Laurent series there holds that point's negative powers):
    // a_-k, turns <= k < K/4, in rows K - k.
    if (K / 4 > c.walk.turns) {
        const Eigen::ArrayXd top =
            a.middleRows(K - (K / 4 - 1), K / 4 - c.walk.turns).cwiseAbs2().colwise().maxCoeff().transpose().array();
        c.inside = (top > (CircleSeries::stand_out * series.floor()).array().square()).any();
    }
    // Truncation or rounding: the coefficients just below the floor's band still well above
    // it are the series' own, falling off towards the nearest other singularity outside.
    // (a_k and a_-k, band/2 <= k < band: rows k and K - k)
    double below = 0.0;
    const Index from = std::max<Index>(band / 2, 1);
    if (band > from) {
        below = std::max(a.middleRows(from, band - from).cwiseAbs2().maxCoeff(),
                         a.middleRows(K - band + 1, band - from).cwiseAbs2().maxCoeff());
    }
    if (band / 2 == 0) below = std::max(below, a.row(0).cwiseAbs2().maxCoeff());
    below = std::sqrt(below);
    c.falling = below > 30.0 * series.floor().maxCoeff();
}

Circle walk_circle(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double e0,
                   double radius, int points, int max_turns, bool coarse, int min_turns, bool mirror) {
    Circle c;
    c.radius = radius;
    c.coarse = coarse;
    c.status = continue_around(h00, s00, h01, s01, e0, radius, points, max_turns, c.walk, true, min_turns,
                               mirror ? &c.mirror : nullptr);
    if (c.status != ContinuationStatus::ok) return c;
    const double tail = coarse ? 0.375 : 0.25;
    c.series = std::make_unique<CircleSeries>(stacked(c.walk.sigma), tail);
    judge(c, tail);
    return c;
}

}  // namespace

ContinuationStatus SelfEnergySeries::build(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                           const Eigen::Ref<const MatrixXc>& h01,
                                           const Eigen::Ref<const MatrixXc>& s01, const SpecialEnergy& where,
                                           double radius, bool with_mirror) {
    mirror_.reset();
    with_mirror = with_mirror && mirrors_itself_not(h00, s00, h01, s01);
    where_ = where;
    n_ = static_cast<int>(h00.rows());
    scale_ = lead_scale(h00, h01);
    refusal_.clear();
    pencil_solves_ = 0;
    // Where factors of many bands meet (m = 12 turns on a zigzag ribbon of 12 chains) the
    // full circle takes hundreds of samples, each a solve of the lead's whole pencil: the
    // cost of the series. Its coefficients fall off by (rho / R)^(1/m) per power (R: the
    // distance to the nearest other point where Sigma is singular), and from ten turns on a
    // circle of half the samples per turn is walked first (its floor from the top eighth of
    // the powers, see CircleSeries); where that one does not converge to rounding, the full
    // one is walked. (At fewer turns the full circle is cheap, and the coarse one's
    // statement, some 1.5 times the full one's, would cost the device more than the samples
    // it saves.) Once the modes came back in fewer than coarse_from_turns turns, the
    // circles are walked in full at once.
    //
    // A circle that holds another singularity (a branch point of the lead's bands, or a pole
    // of Sigma: a state of the semi-infinite lead at a complex energy, as the end of a
    // zigzag ribbon cut along its other zigzag direction has, ever closer to E0 as the
    // ribbon widens: 1.5e-6, 1.3e-8, 1e-10 of the scale for 10, 12, 14 chains) gives no
    // series of Sigma round E0: a smaller one is walked. Inside the nearest such point
    // the coefficients fall off by rho / R per turn of powers, and rounding of the samples
    // grows as the circle shrinks (Sigma grows towards E0 where bands touch): a circle whose
    // series is still falling at its floor's band is walked with twice the samples per turn
    // (up to max_points_per_turn), then a quarter of the radius; one whose floor is its
    // samples' rounding is the best there is. The best such circle is taken where none
    // converges to 1e-10 (its error stated with every value), none whose floor is above
    // 1e-6.
    ContinuationStatus status = ContinuationStatus::lost;
    std::optional<Circle> best;
    bool coarse_left = true;
    int points = points_per_turn, lost_in_a_row = 0;
    double singular_down_to = 0.0;  // the smallest circle found to hold another singularity
    const double smallest = 1e-12 * scale_;
    for (double rho = radius; rho >= smallest;) {
        std::optional<Circle> full;
        if (coarse_left && points == points_per_turn) {
            Circle c = walk_circle(h00, s00, h01, s01, where.e0, rho, coarse_points_per_turn, max_turns, true,
                                   coarse_from_turns, with_mirror);
            pencil_solves_ += c.walk.pencil_solves;
            if (c.status == ContinuationStatus::few_turns) coarse_left = false;
            if (c.status == ContinuationStatus::ok) {
                if (!c.inside && c.floor <= converged) return take_both(std::move(c.walk), std::move(c.series), c.radius, c.floor, c.coarse, std::move(c.mirror), h00, s00, h01, s01);
                // (a singularity inside, or close to the circle: the full one sees it too)
                if (c.inside || (!c.falling && c.floor > usable)) {
                    status = ContinuationStatus::no_return;
                    singular_down_to = rho;
                    rho /= 8.0;
                    continue;
                }
            }
        }
        Circle c = walk_circle(h00, s00, h01, s01, where.e0, rho, points, max_turns, false, 0, with_mirror);
        pencil_solves_ += c.walk.pencil_solves;
        if (c.status != ContinuationStatus::ok) {
            status = c.status;
            // (a walk that loses its factors on two circles in a row: smaller ones, where
            // rounding moves the factors more, will not do better)
            if (++lost_in_a_row >= 2 && best) break;
            rho /= 8.0;
            continue;
        }
        lost_in_a_row = 0;
        if (c.inside) {
            status = ContinuationStatus::no_return;
            singular_down_to = rho;
            rho /= 8.0;
            continue;
        }
        if (c.floor <= converged) return take_both(std::move(c.walk), std::move(c.series), c.radius, c.floor, c.coarse, std::move(c.mirror), h00, s00, h01, s01);
        const bool falling = c.falling, rounding = !c.falling && c.floor <= usable;
        if (!best || c.floor < best->floor) best = std::move(c);
        if (rounding) break;
        if (!falling) {
            // (no series at all: the circle passes close to another singularity)
            status = ContinuationStatus::not_converged;
            singular_down_to = rho;
            rho /= 8.0;
        } else if (points < max_points_per_turn) {
            points *= 2;
        } else {
            rho /= 4.0;
        }
    }
    if (best && best->floor <= usable) return take_both(std::move(best->walk), std::move(best->series), best->radius, best->floor, best->coarse, std::move(best->mirror), h00, s00, h01, s01);
    std::ostringstream text;
    text.precision(1);
    if (best)
        text << "no circle round it gives its series to better than " << best->floor
             << " of its size (another point where the self-energy is singular lies close to it, and circles "
                "inside that point keep no more digits)";
    else if (singular_down_to > 0.0 && status != ContinuationStatus::no_return)
        text << "every circle round it down to " << singular_down_to
             << " eV holds or passes another point where the self-energy is singular (a state of the semi-infinite "
                "lead at a complex energy, or where its bands meet), and on smaller ones "
             << describe(status);
    else
        text << describe(status) << " (on circles of radii " << radius << " down to " << smallest << " eV)";
    refusal_ = text.str();
    return best ? ContinuationStatus::not_converged : status;
}

ContinuationStatus SelfEnergySeries::take_both(Continuation&& walk, std::unique_ptr<CircleSeries> series,
                                               double radius, double floor, bool coarse, Continuation&& mirror,
                                               const Eigen::Ref<const MatrixXc>& h00,
                                               const Eigen::Ref<const MatrixXc>& s00,
                                               const Eigen::Ref<const MatrixXc>& h01,
                                               const Eigen::Ref<const MatrixXc>& s01) {
    // The mirror image's series from the same circle where it converges there (no
    // singularity inside, its floor below `converged`): its own walk would take no better
    // one. (Where it does not, that walk may do better on other circles than this one.)
    if (mirror.turns > 0 && !mirror.sigma.empty()) {
        const double tail = coarse ? 0.375 : 0.25;
        Circle m;
        m.radius = radius;
        m.coarse = coarse;
        m.walk = std::move(mirror);
        m.series = std::make_unique<CircleSeries>(stacked(m.walk.sigma), tail);
        judge(m, tail);
        if (!m.inside && m.floor <= converged) {
            const MatrixXc h10 = h01.transpose(), s10 = s01.transpose();
            mirror_ = std::make_unique<SelfEnergySeries>();
            mirror_->where_ = where_;
            mirror_->n_ = n_;
            mirror_->scale_ = lead_scale(h00, h10);
            mirror_->take(std::move(m.walk), std::move(m.series), m.radius, m.floor, h00, s00, h10, s10);
        }
    }
    return take(std::move(walk), std::move(series), radius, floor, h00, s00, h01, s01);
}

ContinuationStatus SelfEnergySeries::take(Continuation&& walk, std::unique_ptr<CircleSeries> series, double radius,
                                          double floor, const Eigen::Ref<const MatrixXc>& h00,
                                          const Eigen::Ref<const MatrixXc>& s00, const Eigen::Ref<const MatrixXc>& h01,
                                          const Eigen::Ref<const MatrixXc>& s01) {
    outer_ = std::move(walk);
    radius_ = radius;
    turns_ = outer_.turns;
    floor_ = floor;
    sigma_outer_ = std::move(series);
    if (outer_.branches_closed && outer_.factors.cols() > 0) factors_ = std::make_unique<CircleSeries>(outer_.factors);
    // (the series holds what the samples told: a lead of 80 orbitals kept 150 MB of them
    // on the 480 samples of its 40 turns, twice over)
    std::vector<MatrixXc>().swap(outer_.sigma);
    outer_.factors.resize(0, 0);
    pole_ = sigma_outer_->has_negative_powers(1 - turns_);
    order_ = 0;
    for (int k = 1 - turns_; k < 0 && order_ == 0; ++k)
        if ((sigma_outer_->coefficient(k).cwiseAbs().array() > CircleSeries::stand_out * sigma_outer_->floor().array()).any())
            order_ = k;
    closed_side_ = closed_side_of(*sigma_outer_, n_, turns_);
    closed_hermitian_ = closed_side_ != 0 && hermitian_on_ray(*sigma_outer_, n_, turns_, closed_side_);
    // (a lead of real symmetric blocks has a complex symmetric self-energy)
    symmetric_ = true;
    for (const auto* m : {&h00, &s00, &h01, &s01})
        symmetric_ = symmetric_ && m->imag().cwiseAbs().maxCoeff() == 0.0;
    symmetric_ = symmetric_ && h00.isApprox(h00.transpose(), 0.0) && s00.isApprox(s00.transpose(), 0.0);
    return ContinuationStatus::ok;
}

cdouble SelfEnergySeries::ratio(double d_high, double d_low, double rho) const {
    const double d = d_high + d_low;
    if (d == 0.0) return 0.0;
    const double m = static_cast<double>(turns_);
    // h^m = d on the retarded sheet: arg h = 0 above E0, pi/m below
    return std::pow(std::abs(d) / rho, 1.0 / m) * std::polar(1.0, d < 0 ? pi / m : 0.0);
}

MatrixXc SelfEnergySeries::at(double d_high, double d_low, double& accuracy, bool regular) const {
    // Without a pole Sigma is analytic at h = 0: its negative powers are the samples' error
    // alone, and left out. With one, so are those below its order, in every entry: their
    // error, magnified by |x|^k, is none of Sigma's. (One lead of a disordered 8-chain ribbon
    // goes like h^-5, m = 8: counting h^-7 and h^-6 at the floor stated 2.4e-11 at 1e-14 eV
    // from E0, 7.4 at 1e-60 eV, where it was 1.3e-14 off at both, against extended precision.)
    const Index lowest = pole_ && !regular ? order_ : 0;
    Eigen::VectorXd error;
    const Eigen::VectorXcd outer = sigma_outer_->at(ratio(d_high, d_low, radius_), lowest, &error);
    double size = 0.0;
    const double err = error.maxCoeff();
    for (Index i = 0; i < outer.size(); ++i) size = std::max(size, std::abs(outer(i)));
    // (where rounding of the lead's blocks and of the energy puts each sample is part of
    // the samples' errors, which the floor holds)
    accuracy = size > 0.0 ? err / size : (err > 0.0 ? HUGE_VAL : 0.0);
    MatrixXc out(n_, n_);
    Eigen::Map<Eigen::VectorXcd>(out.data(), static_cast<Index>(n_) * n_) = outer;
    // Exactly so where it is so: Hermitian on the closed side of a lead with no other open
    // mode there, complex symmetric for a lead of real symmetric blocks (real where both).
    const double d = d_high + d_low;
    if (closed_hermitian_ && (d == 0.0 || (d < 0) == (closed_side_ < 0))) out = (0.5 * (out + out.adjoint())).eval();
    if (symmetric_) out = (0.5 * (out + out.transpose())).eval();
    return out;
}

bool SelfEnergySeries::on_circle(double offset, double rho, int points, std::vector<MatrixXc>& out) const {
    out.clear();
    // (Below 1e-10 of the scale the device's circles give values closer to E0 than any that
    // the walk resolved, their statements no better founded: at 1e-30 eV from the touching
    // point of an 8-chain ribbon the DOS 1e-4 off, stated 3e-5. There the walk decides, as
    // before: it keeps some eps / rho of Sigma, and the circles that need more give way.)
    if (!sigma_outer_ || !(rho >= 1e-10 * scale_) || rho > radius_ * (1.0 + 1e-12) ||
        !(std::abs(offset) <= 0.25 * rho) || points < 1)
        return false;
    const CircleSeries& series = *sigma_outer_;
    const Index K = series.size(), q = series.quantities();
    const Index lowest = pole_ ? 1 - turns_ : 0;
    const long total = static_cast<long>(turns_) * points;
    const long every = turns_ >= 6 && points % 3 == 0 ? 3 : 1;
    const double m = static_cast<double>(turns_);
    auto block = [&](const Eigen::VectorXcd& v) {
        MatrixXc b = Eigen::Map<const MatrixXc>(v.data(), n_, n_);
        if (symmetric_) b = (0.5 * (b + b.transpose())).eval();
        return b;
    };
    if (offset != 0.0) {
        // (h^m = offset + rho exp(i phi): the principal root of the offset's part keeps h on
        // the sheet of rho^(1/m) exp(i phi / m), |offset| < rho)
        for (long j = every / 2; j < total; j += every) {
            const double phi = 2.0 * pi * (static_cast<double>(j) + 0.5) / points;
            const cdouble h = std::pow(rho, 1.0 / m) * std::polar(1.0, phi / m) *
                              std::pow(1.0 + offset / rho * std::polar(1.0, -phi), 1.0 / m);
            out.push_back(block(series.at(h / std::pow(radius_, 1.0 / m), lowest)));
        }
        return true;
    }
    // On a circle of radius s = (rho / R)^(1/m) in x = h / r the samples are a discrete
    // Fourier sum of the coefficients: x_j = s exp(i theta_j), theta_j = 2 pi (j + 1/2) / N
    // (N = m points), f_j = sum_k a_k s^k exp(i pi k / N) exp(2 pi i k j / N). Of the samples
    // j = e i + o (every e-th, from o) it is a sum of length N / e: the powers gathered k mod
    // N / e, each with exp(2 pi i k o / N) besides. The negative powers that do not stand out
    // of the floor are left out, as the value at a point (CircleSeries::at) leaves them.
    const double s_ratio = std::pow(rho / radius_, 1.0 / m);
    const Index N = static_cast<Index>(total), L = N / every, o = every / 2;
    MatrixXc bins = MatrixXc::Zero(q, L);
    for (Index k = lowest; k < lowest + K; ++k) {
        Eigen::VectorXcd c = series.coefficient(k);
        if (k < 0)
            for (Index i = 0; i < q; ++i)
                if (!(std::abs(c(i)) > CircleSeries::stand_out * series.floor()(i))) c(i) = 0.0;
        const double kd = static_cast<double>(k);
        const cdouble w = std::pow(s_ratio, kd) * std::polar(1.0, pi * kd * static_cast<double>(1 + 2 * o) /
                                                                  static_cast<double>(N));
        bins.col(((k % L) + L) % L) += c * w;
    }
    Eigen::FFT<double> fft;
    Eigen::VectorXcd in(L), back(L);
    MatrixXc values(q, L);
    for (Index i = 0; i < q; ++i) {
        in = bins.row(i).transpose();
        fft.inv(back, in);
        values.row(i) = back.transpose() * static_cast<double>(L);
    }
    for (Index j = 0; j < L; ++j) out.push_back(block(values.col(j)));
    return true;
}

void SelfEnergySeries::pole_directions(MatrixXc& x, MatrixXc& y) const {
    x.resize(n_, 0);
    y.resize(n_, 0);
    if (!pole_) return;
    const Index m = turns_ - 1;
    MatrixXc columns(n_, n_ * m), rows(n_ * m, n_);
    for (Index k = 1; k <= m; ++k) {
        Eigen::VectorXcd a = sigma_outer_->coefficient(-k);
        for (Index i = 0; i < a.size(); ++i)
            if (!(std::abs(a(i)) > CircleSeries::stand_out * sigma_outer_->floor()(i))) a(i) = 0.0;
        const Eigen::Map<const MatrixXc> ak(a.data(), n_, n_);
        columns.middleCols((k - 1) * n_, n_) = ak;
        rows.middleRows((k - 1) * n_, n_) = ak;
    }
    auto basis = [&](MatrixXc m_, bool left) {
        MatrixXc u, v;
        Eigen::VectorXd sv;
        if (singular_value_decomposition(m_, u, sv, v) != 0) return MatrixXc(n_, 0);
        Index rank = 0;
        while (rank < sv.size() && sv(rank) > 1e-8 * sv(0)) ++rank;
        return MatrixXc(left ? u.leftCols(rank) : v.leftCols(rank));
    };
    x = basis(columns, true);
    y = basis(rows, false);
    if (x.cols() != y.cols()) {
        const Index r = std::min(x.cols(), y.cols());
        x.conservativeResize(Eigen::NoChange, r);
        y.conservativeResize(Eigen::NoChange, r);
    }
}

MatrixXc SelfEnergySeries::slope(int side) const {
    const double m = static_cast<double>(turns_);
    const Eigen::VectorXcd a1 = sigma_outer_->coefficient(1) *
                                (std::polar(1.0, side < 0 ? pi / m : 0.0) / std::pow(radius_, 1.0 / m));
    MatrixXc out(n_, n_);
    Eigen::Map<Eigen::VectorXcd>(out.data(), static_cast<Index>(n_) * n_) = a1;
    if (symmetric_) out = (0.5 * (out + out.transpose())).eval();
    return out;
}

bool SelfEnergySeries::factors_at(double d_high, double d_low, VectorXc& lambda, VectorXc& dlambda, VectorXc* moved,
                                  Eigen::VectorXd* moved_error) const {
    if (!factors_) return false;
    const cdouble x = ratio(d_high, d_low, radius_);
    lambda = factors_->at(x, 0);
    if (moved) {
        Eigen::VectorXd error;
        *moved = factors_->at(x, 1, &error);
        if (moved_error) *moved_error = error;
    }
    // dlambda/dE = dlambda/dx dx/dE, x^m = d / rho: dx/dE = x / (m d)
    const double d = d_high + d_low;
    if (d == 0.0) {
        dlambda = VectorXc::Constant(lambda.size(), cdouble(HUGE_VAL, 0.0));
        return true;
    }
    dlambda = factors_->at(x, 0, nullptr, true) * (x / (static_cast<double>(turns_) * d));
    return true;
}

}  // namespace kovra::leads
