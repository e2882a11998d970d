#include "core/ordinary_edge.hpp"

#include "core/block_factor.hpp"
#include "core/dense_lapack.hpp"
#include "core/lead_bands.hpp"
#include "core/pencil_forms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kovra::leads {

namespace {

using Index = Eigen::Index;
using dd::CDD;
using dd::DD;
constexpr double pi = 3.141592653589793238462643383279502884;
constexpr double eps = std::numeric_limits<double>::epsilon();

bool all_real(const Eigen::Ref<const MatrixXc>& m) {
    for (Index j = 0; j < m.cols(); ++j)
        for (Index i = 0; i < m.rows(); ++i)
            if (m(i, j).imag() != 0.0) return false;
    return true;
}

/// A fixed start vector of unit modulus entries with unrelated phases (the same at every
/// call).
VectorXc start_vector(Index n, std::uint64_t seed) {
    VectorXc v(n);
    std::uint64_t state = 0x9e3779b97f4a7c15ULL ^ seed;
    for (Index i = 0; i < n; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        v(i) = std::polar(1.0, 2.0 * pi * static_cast<double>(state >> 11) * 0x1.0p-53);
    }
    return v / v.norm();
}

/// One root refined: its factor (and in double-double), the scalar's other root, the
/// vectors, and what its velocity takes.
struct Root {
    cdouble lambda = 0.0;
    CDD exact, other;
    VectorXc u, y;
    cdouble gamma = 0.0, overlap = 0.0;  ///< y^H A01 u and y^H S(lambda) u
};

/** The root of det P(., E) next to `guess` (see the header). False where P cannot be
 *  factorised near it or the iteration does not settle within `max_steps`. */
bool refine_root(const Pencil& pencil, double e, DD energy, cdouble guess, Root& out) {
    constexpr int max_steps = 12;
    const Index n = pencil.h00.rows();
    cdouble lambda = guess;
    VectorXc u = start_vector(n, 1), y = start_vector(n, 2);
    double last_step = HUGE_VAL;
    for (int step = 0; step < max_steps; ++step) {
        MatrixXc p = pencil.at(lambda, e);
        BlockFactor<cdouble> lu;
        if (lu.factor(MatrixXc(p), false)) {
            // (two steps of inverse iteration: P's other singular values are the bands' gaps)
            for (int pass = 0; pass < 2; ++pass) {
                MatrixXc x = u;
                lu.solve(x);
                MatrixXc z = y.conjugate();
                lu.solve_transposed(z);
                const double nx = x.norm(), nz = z.norm();
                if (!(nx > 0.0 && std::isfinite(nx) && nz > 0.0 && std::isfinite(nz))) return false;
                u = x / nx;
                y = z.conjugate() / nz;
            }
        } else {
            // A pivot exactly zero: P singular in double precision (lambda a root to the last
            // bit, or rounding that cancels exactly, as of blocks of small integers): its null
            // vectors are its singular vectors of the least singular value.
            MatrixXc left, right;
            Eigen::VectorXd s;
            if (singular_value_decomposition(p, left, s, right) != 0) return false;
            u = right.col(n - 1);
            y = left.col(n - 1);
        }
        CDD alpha, beta, gamma;
        pencil.coefficients(y, u, energy, alpha, beta, gamma);
        // gamma lambda^2 + beta lambda + alpha = 0
        const CDD root = dd::sqrt(beta * beta + -(alpha * gamma * DD{4.0, 0.0}));
        const CDD twice = gamma * DD{2.0, 0.0};
        const CDD r1 = (-beta + root) / twice, r2 = (-beta + -root) / twice;
        const bool first = std::abs(dd::rounded(r1) - lambda) <= std::abs(dd::rounded(r2) - lambda);
        out.exact = first ? r1 : r2;
        out.other = first ? r2 : r1;
        const cdouble next = dd::rounded(out.exact);
        if (!std::isfinite(next.real()) || !std::isfinite(next.imag())) return false;
        const double moved = std::abs(next - lambda);
        lambda = next;
        out.gamma = dd::rounded(gamma);
        // (settled where the step is rounding of lambda, or stops shrinking after a few)
        if (moved <= 4.0 * eps * std::abs(lambda) || (step >= 3 && moved >= 0.5 * last_step)) {
            out.lambda = lambda;
            out.u = u;
            out.y = y;
            const VectorXc su = pencil.s00 * u + lambda * (pencil.s01 * u) + (pencil.s01.adjoint() * u) / lambda;
            out.overlap = y.dot(su);
            return true;
        }
        last_step = moved;
    }
    return false;
}

/// The bands at theta: energies and vectors (orthonormal in S(k)).
bool bands(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
           const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double theta,
           Eigen::VectorXd& energies, MatrixXc* vectors) {
    return lapack_bands_at(h00, s00, h01, s01, std::polar(1.0, theta), energies, vectors);
}

/// Position of the band nearest `energy`, or -1 where another lies within `apart` of it.
Index nearest_alone(const Eigen::VectorXd& energies, double energy, double apart) {
    Index best = -1;
    for (Index b = 0; b < energies.size(); ++b)
        if (best < 0 || std::abs(energies(b) - energy) < std::abs(energies(best) - energy)) best = b;
    if (best < 0) return -1;
    for (Index b = 0; b < energies.size(); ++b)
        if (b != best && std::abs(energies(b) - energies(best)) <= apart) return -1;
    return best;
}

}  // namespace

std::optional<OrdinaryEdge> ordinary_edge(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                          const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                          const SpecialEnergy& where) {
    if (h00.rows() == 0) return std::nullopt;
    const double scale = lead_scale(h00, h01);
    const double lone = 1e-4 * scale;
    const bool real = all_real(h00) && all_real(s00) && all_real(h01) && all_real(s01);
    const bool boundary = where.k0 == 0.0 || where.k0 == 0.5;
    double theta = 2.0 * pi * where.k0;
    Eigen::VectorXd energies;
    MatrixXc vectors;
    if (!bands(h00, s00, h01, s01, theta, energies, &vectors)) return std::nullopt;
    Index band = nearest_alone(energies, where.e0, lone);
    if (band < 0 || !(std::abs(energies(band) - where.e0) <= lone)) return std::nullopt;
    // The band's energies 1/4096 and 1/2048 of a turn from k0 on either side: E - E0 ~ c
    // dtheta^2 / 2 grows by four from one to the other.
    const double step = 2.0 * pi / 4096.0;
    auto away = [&](double at, double e0, double& out) {
        Eigen::VectorXd w;
        if (!bands(h00, s00, h01, s01, at, w, nullptr)) return false;
        const Index b = nearest_alone(w, e0, 0.0);
        if (b < 0) return false;
        // (another band beside it would be taken for it: no edge of one band alone)
        for (Index o = 0; o < w.size(); ++o)
            if (o != b && std::abs(w(o) - w(b)) <= 4.0 * std::abs(w(b) - e0)) return false;
        out = w(b) - e0;
        return true;
    };
    double curvature = 0.0;
    auto order_two = [&](double e0) {
        double near[2], far[2];
        for (int s = 0; s < 2; ++s) {
            const double sign = s == 0 ? -1.0 : 1.0;
            if (!away(theta + sign * step, e0, near[s]) || !away(theta + 2.0 * sign * step, e0, far[s])) return false;
        }
        const double rounding = 1e3 * eps * scale;
        for (int s = 0; s < 2; ++s) {
            if (!(std::abs(near[s]) > rounding) || !(near[s] * near[0] > 0.0)) return false;
            const double ratio = far[s] / near[s];
            if (!(ratio > 3.2 && ratio < 4.8)) return false;
        }
        curvature = (near[0] + near[1]) / (step * step);
        return true;
    };
    if (!order_two(where.e0)) return std::nullopt;
    OrdinaryEdge out;
    out.e0 = where.e0;
    out.e0_low = where.e0_low;
    out.k0 = where.k0;
    if (!boundary) {
        // Newton's method on the band's velocity dE/dtheta = u^H (H' - E S') u (u orthonormal
        // in S(k)) with the curvature found: k0 to rounding, and E0 there in double-double.
        VectorXc u = vectors.col(band);
        double e = energies(band);
        for (int round = 0; round < 8; ++round) {
            const cdouble p = std::polar(1.0, theta), ip = cdouble(0.0, 1.0) * p;
            const MatrixXc dh = bloch_matrix(MatrixXc::Zero(h00.rows(), h00.cols()), h01, ip);
            const MatrixXc ds = bloch_matrix(MatrixXc::Zero(s00.rows(), s00.cols()), s01, ip);
            const double velocity = u.dot((dh - e * ds) * u).real();
            const double move = velocity / curvature;
            theta -= move;
            if (!bands(h00, s00, h01, s01, theta, energies, &vectors)) return std::nullopt;
            band = nearest_alone(energies, where.e0, lone);
            if (band < 0) return std::nullopt;
            u = vectors.col(band);
            e = energies(band);
            if (std::abs(move) <= 4.0 * eps) break;
        }
        const cdouble p = std::polar(1.0, theta);
        const DD quotient = bloch_form(MatrixXc(h00), MatrixXc(h01), p, u) / bloch_form(MatrixXc(s00), MatrixXc(s01), p, u);
        if (!(std::abs(quotient.hi - where.e0) <= 1e3 * eps * scale)) return std::nullopt;
        out.e0 = quotient.hi;
        out.e0_low = quotient.lo;
        out.k0 = theta / (2.0 * pi);
        out.k0 -= std::ceil(out.k0 - 0.5);
    }
    const cdouble at = boundary ? cdouble(where.k0 == 0.0 ? 1.0 : -1.0, 0.0) : std::polar(1.0, theta);
    out.at.push_back(at);
    out.curvature.push_back(curvature);
    // (a lead of real blocks has the same extremum at -k0)
    if (real && !boundary) {
        out.at.push_back(std::conj(at));
        out.curvature.push_back(curvature);
    }
    return out;
}

bool refine_edges(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                  const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double e, double e_low,
                  const OrdinaryEdge& edge, double d, double d_low, EdgeRefinement& out, std::string& why) {
    out = EdgeRefinement();
    const Pencil pencil(h00, s00, h01, s01);
    const DD energy = dd::two_sum(e, e_low);
    const double distance = d + d_low;
    for (std::size_t f = 0; f < edge.at.size(); ++f) {
        const cdouble lambda0 = edge.at[f];
        const double c = edge.curvature[f];
        if (distance == 0.0) {
            // E0 itself: the band's vector there, the limit from either side
            Eigen::VectorXd w;
            MatrixXc v;
            if (!bands_at(h00, s00, h01, s01, lambda0, w, &v) || w.size() == 0) {
                why = "the bands at the edge could not be solved";
                return false;
            }
            Index b = 0;
            for (Index i = 1; i < w.size(); ++i)
                if (std::abs(w(i) - edge.e0) < std::abs(w(b) - edge.e0)) b = i;
            EdgeMode m;
            m.lambda = lambda0;
            m.u = v.col(b).normalized();
            m.retarded = true;
            out.modes.push_back(m);
            m.retarded = false;
            out.modes.push_back(m);
            continue;
        }
        // The band's quadratic model about E0: theta - theta0 = +-sqrt(2 d / c).
        const cdouble shift = std::sqrt(cdouble(2.0 * distance / c, 0.0));
        Root roots[2];
        for (int s = 0; s < 2; ++s) {
            const cdouble guess = lambda0 * std::exp(cdouble(0.0, s == 0 ? 1.0 : -1.0) * shift);
            if (!refine_root(pencil, e, energy, guess, roots[s])) {
                why = "the two factors that meet there could not be refined";
                return false;
            }
        }
        const double apart = std::abs(roots[0].lambda - roots[1].lambda);
        if (!(apart > 0.0) || std::abs(dd::rounded(roots[0].exact + -roots[1].exact)) == 0.0) {
            why = "the two factors that meet there came out as one";
            return false;
        }
        EdgeMode m[2];
        for (int s = 0; s < 2; ++s) {
            m[s].lambda = roots[s].lambda;
            m[s].u = roots[s].u;
        }
        const double r0 = std::abs(roots[0].lambda), r1 = std::abs(roots[1].lambda);
        if (std::abs(r0 - r1) > 0.5 * apart) {
            // the side where the band is closed: one decays, one grows
            if ((r0 < 1.0) == (r1 < 1.0)) {
                why = "the two factors that meet there lie on one side of the unit circle";
                return false;
            }
            m[r0 < r1 ? 0 : 1].retarded = true;
        } else {
            // open: dE/dtheta = i gamma (lambda - lambda') / (y^H S(lambda) u)
            for (int s = 0; s < 2; ++s) {
                const cdouble gap = dd::rounded(roots[s].exact + -roots[s].other);
                m[s].velocity = (cdouble(0.0, 1.0) * roots[s].gamma * gap / roots[s].overlap).real();
                m[s].propagating = true;
                m[s].retarded = m[s].velocity > 0.0;
            }
            if (!(m[0].velocity * m[1].velocity < 0.0)) {
                why = "the two factors that meet there do not go opposite ways";
                return false;
            }
        }
        out.modes.push_back(m[0]);
        out.modes.push_back(m[1]);
    }
    return true;
}

}  // namespace kovra::leads
