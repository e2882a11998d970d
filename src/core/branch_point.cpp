#include "core/branch_point.hpp"

#include "core/dense_lapack.hpp"
#include "core/lead_modes.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace kovra::leads {

namespace {

using Index = Eigen::Index;
constexpr double pi = 3.141592653589793238462643383279502884;
constexpr double eps = std::numeric_limits<double>::epsilon();

// ---- double-double arithmetic: the Rayleigh quotient of E0 --------------------------------

/// hi + lo with |lo| <= ulp(hi) / 2.
struct DD {
    double hi = 0.0, lo = 0.0;
};

DD quick_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

DD two_sum(double a, double b) {
    const double s = a + b, bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

DD operator+(DD a, DD b) {
    DD s = two_sum(a.hi, b.hi);
    s.lo += a.lo + b.lo;
    return quick_two_sum(s.hi, s.lo);
}

DD operator-(DD a) { return {-a.hi, -a.lo}; }

DD product(double a, double b) {
    const double p = a * b;
    return {p, std::fma(a, b, -p)};
}

DD operator*(DD a, DD b) {
    DD p = product(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quick_two_sum(p.hi, p.lo);
}

DD operator/(DD a, DD b) {
    const double q1 = a.hi / b.hi;
    DD r = a + -(b * DD{q1, 0.0});
    const double q2 = r.hi / b.hi;
    r = r + -(b * DD{q2, 0.0});
    const double q3 = r.hi / b.hi;
    return quick_two_sum(q1, q2) + DD{q3, 0.0};
}

/// A complex number in double-double parts.
struct CDD {
    DD re, im;
};

CDD operator+(const CDD& a, const CDD& b) { return {a.re + b.re, a.im + b.im}; }

/// conj(a) b, exactly to double-double.
CDD conj_times(cdouble a, const CDD& b) {
    const DD ar{a.real(), 0.0}, ai{a.imag(), 0.0};
    return {ar * b.re + ai * b.im, ar * b.im + -(ai * b.re)};
}

/// (m u)_i in double-double, for each row i.
std::vector<CDD> times(const MatrixXc& m, const VectorXc& u) {
    std::vector<CDD> out(static_cast<std::size_t>(m.rows()));
    for (Index i = 0; i < m.rows(); ++i) {
        CDD acc;
        for (Index j = 0; j < m.cols(); ++j) {
            const cdouble a = m(i, j), b = u(j);
            acc.re = acc.re + product(a.real(), b.real()) + -product(a.imag(), b.imag());
            acc.im = acc.im + product(a.real(), b.imag()) + product(a.imag(), b.real());
        }
        out[static_cast<std::size_t>(i)] = acc;
    }
    return out;
}

/// u^H m u in double-double.
CDD quadratic_form(const MatrixXc& m, const VectorXc& u) {
    const std::vector<CDD> mu = times(m, u);
    CDD acc;
    for (Index i = 0; i < u.size(); ++i) acc = acc + conj_times(u(i), mu[static_cast<std::size_t>(i)]);
    return acc;
}

/// u^H (x00 + p x01 + (p x01)^H) u = u^H x00 u + 2 Re(p u^H x01 u), the real part (x00
/// Hermitian), in double-double.
DD bloch_form(const MatrixXc& x00, const MatrixXc& x01, cdouble p, const VectorXc& u) {
    const CDD a = quadratic_form(x00, u), b = quadratic_form(x01, u);
    const DD pr{p.real(), 0.0}, pi_{p.imag(), 0.0};
    const DD re_pb = pr * b.re + -(pi_ * b.im);
    return a.re + re_pb + re_pb;
}

/// Re or Im of a^H (x00 + p x01 + (p x01)^H) b in double-double.
DD bloch_bilinear(const MatrixXc& x00, const MatrixXc& x01, cdouble p, const VectorXc& a, const VectorXc& b,
                  bool real) {
    // a^H x00 b + p a^H x01 b + conj(p) a^H x01^H b, with a^H x01^H b = conj(b^H x01 a)
    auto form = [](const MatrixXc& m, const VectorXc& left, const VectorXc& right) {
        const std::vector<CDD> mr = times(m, right);
        CDD acc;
        for (Index i = 0; i < left.size(); ++i) acc = acc + conj_times(left(i), mr[static_cast<std::size_t>(i)]);
        return acc;
    };
    const CDD f00 = form(x00, a, b), fab = form(x01, a, b), fba = form(x01, b, a);
    const DD pr{p.real(), 0.0}, pi_{p.imag(), 0.0};
    // p fab + conj(p) conj(fba)
    const DD re = pr * fab.re + -(pi_ * fab.im) + pr * fba.re + -(pi_ * fba.im);
    const DD im = pr * fab.im + pi_ * fab.re + -(pr * fba.im) + -(pi_ * fba.re);
    return real ? f00.re + re : f00.im + im;
}

// ---- the bands at one k --------------------------------------------------------------------

MatrixXc bloch_matrix(const Eigen::Ref<const MatrixXc>& x00, const Eigen::Ref<const MatrixXc>& x01, cdouble p) {
    const MatrixXc scaled = p * x01;
    return x00 + scaled + scaled.adjoint();
}

/// The bands at the Bloch factor p (|p| = 1): ascending energies, vectors as columns.
bool bands_at(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
              const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, cdouble p,
              Eigen::VectorXd& energies, MatrixXc* vectors) {
    MatrixXc hk = bloch_matrix(h00, h01, p), sk = bloch_matrix(s00, s01, p);
    hk = (0.5 * (hk + hk.adjoint())).eval();
    sk = (0.5 * (sk + sk.adjoint())).eval();
    Eigen::GeneralizedSelfAdjointEigenSolver<MatrixXc> eig(
        hk, sk, vectors ? Eigen::ComputeEigenvectors | Eigen::Ax_lBx : Eigen::EigenvaluesOnly | Eigen::Ax_lBx);
    if (eig.info() != Eigen::Success) return false;
    energies = eig.eigenvalues();
    if (vectors) *vectors = eig.eigenvectors();
    return true;
}

/// A band energy next to e and where it was found.
struct Candidate {
    double energy;
    cdouble phase;
};

/** Energies within `reach` of e where the Bloch factors at e suggest that factors meet,
 *  nearest first. The n factors that meet at lambda0 lie round it at one distance (the
 *  roots of (lambda - lambda0)^n ~ E - E0): of the factors round the slow ones, the set
 *  whose distances from their centroid agree best gives lambda0, and the bands there E0. */
std::vector<Candidate> near_band_energies(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                          const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                          double e, const std::vector<cdouble>& factors,
                                          const std::vector<cdouble>& slow, double reach, double scale) {
    std::vector<cdouble> lam;
    for (const cdouble& l : factors) {
        const double r = std::abs(l);
        if (r > 0.0 && std::isfinite(r) && std::abs(std::log(r)) < 0.5) lam.push_back(l);
    }
    if (lam.size() < 2) return {};
    std::vector<cdouble> seeds = slow;
    if (seeds.empty()) {
        std::vector<cdouble> by = lam;
        std::sort(by.begin(), by.end(),
                  [](cdouble a, cdouble b) { return std::abs(std::log(std::abs(a))) < std::abs(std::log(std::abs(b))); });
        seeds.assign(by.begin(), by.begin() + 2);
    }
    std::vector<cdouble> phases;
    auto known = [&](cdouble q) {
        for (const cdouble& p : phases)
            if (std::abs(q - p) <= 1e-13) return true;
        return false;
    };
    for (const cdouble& seed : seeds) {
        if (!(std::abs(seed) > 0.0) || !std::isfinite(std::abs(seed))) continue;
        std::vector<double> dist(lam.size());
        Index coincident = 0;
        double nearest = HUGE_VAL;
        for (std::size_t i = 0; i < lam.size(); ++i) {
            dist[i] = std::abs(lam[i] - seed);
            if (dist[i] <= 1e-14)
                ++coincident;
            else
                nearest = std::min(nearest, dist[i]);
        }
        // a cluster the modes took as one factor already
        if (coincident > 1 && !known(seed / std::abs(seed))) phases.push_back(seed / std::abs(seed));
        if (!std::isfinite(nearest)) continue;
        cdouble best = 0.0;
        double spread = HUGE_VAL;
        for (double r : {2.0, 4.0, 8.0, 16.0, 32.0}) {
            std::vector<cdouble> members;
            for (std::size_t i = 0; i < lam.size(); ++i)
                if (dist[i] <= r * nearest) members.push_back(lam[i]);
            if (members.size() < 2) continue;
            cdouble centre = 0.0;
            for (const cdouble& m : members) centre += m;
            centre /= static_cast<double>(members.size());
            double mean = 0.0, lo = HUGE_VAL, hi = 0.0;
            for (const cdouble& m : members) {
                const double d = std::abs(m - centre);
                mean += d;
                lo = std::min(lo, d);
                hi = std::max(hi, d);
            }
            mean /= static_cast<double>(members.size());
            // n factors at distance R meet some R^n of the bands' scale away: no further look
            // where that is far beyond the reach (most slow modes of a wide lead), and the
            // factors of one meeting lie round it at much the same distance (0.14 to 0.17 for
            // the 14 of a zigzag ribbon of 7 chains 1e-6 eV off)
            if (!(std::pow(mean, static_cast<double>(members.size())) <= 10.0 * reach / scale)) continue;
            const double uneven = hi > 0.0 ? (hi - lo) / hi : HUGE_VAL;
            if (std::abs(centre) > 0.0 && uneven < std::min(spread, 0.5)) {
                best = centre / std::abs(centre);
                spread = uneven;
            }
        }
        if (best != 0.0 && !known(best)) phases.push_back(best);
    }
    std::vector<Candidate> found;
    for (const cdouble& p : phases) {
        Eigen::VectorXd bands;
        if (!bands_at(h00, s00, h01, s01, p, bands, nullptr)) continue;
        for (Index b = 0; b < bands.size(); ++b) {
            if (!(std::abs(bands(b) - e) <= reach)) continue;
            bool seen = false;
            for (const Candidate& c : found) seen = seen || c.energy == bands(b);
            if (!seen) found.push_back({bands(b), p});
        }
    }
    std::sort(found.begin(), found.end(),
              [e](const Candidate& a, const Candidate& b) { return std::abs(a.energy - e) < std::abs(b.energy - e); });
    return found;
}

/// The lead's modes at the real energy e, as the self-energy's solver takes them (with the
/// stabilisers +-1 first where the others fail).
struct ModesAt {
    AnalysisStatus status;
    std::vector<cdouble> factors, slow;
};

ModesAt modes_at(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                 const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double e) {
    ModesAt out;
    for (bool circle_first : {false, true}) {
        ModeAnalysis modes;
        ModeTolerances tolerances;
        tolerances.circle_first = circle_first;
        out.status = modes.analyse(h00, s00, h01, s01, cdouble(e, 0.0), true, tolerances);
        out.factors.clear();
        for (Index i = 0; i < modes.lambda().size(); ++i) {
            const cdouble l = modes.lambda()(i);
            if (std::abs(l) > 0.0 && std::isfinite(std::abs(l))) out.factors.push_back(l);
        }
        out.slow = modes.slowest_factors();
        if (out.status == AnalysisStatus::ok) break;
    }
    return out;
}

}  // namespace

double lead_scale(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& h01) {
    const double a = h00.size() ? h00.cwiseAbs().maxCoeff() : 0.0, b = h01.size() ? h01.cwiseAbs().maxCoeff() : 0.0;
    return std::max({a, b, 1e-3});
}

std::vector<std::pair<double, double>> zone_boundary_bands(const Eigen::Ref<const MatrixXc>& h00,
                                                           const Eigen::Ref<const MatrixXc>& s00,
                                                           const Eigen::Ref<const MatrixXc>& h01,
                                                           const Eigen::Ref<const MatrixXc>& s01) {
    std::vector<std::pair<double, double>> out;
    for (const auto* m : {&h00, &s00, &h01, &s01})
        if (m->size() && m->imag().cwiseAbs().maxCoeff() != 0.0) return out;
    for (const double k : {0.0, 0.5}) {
        Eigen::VectorXd bands;
        if (!bands_at(h00, s00, h01, s01, cdouble(k == 0.0 ? 1.0 : -1.0, 0.0), bands, nullptr)) continue;
        for (Index b = 0; b < bands.size(); ++b) out.emplace_back(bands(b), k);
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

/// E0 in double-double: the Rayleigh quotient of the vector of the band at `phase` nearest
/// `energy`, where that band's velocity vanishes (a critical point; false otherwise).
bool critical_energy(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                     const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double energy,
                     cdouble phase, double scale, SpecialEnergy& out) {
    Eigen::VectorXd bands;
    MatrixXc vectors;
    if (!bands_at(h00, s00, h01, s01, phase, bands, &vectors) || bands.size() == 0) return false;
    Index nearest = 0;
    for (Index b = 1; b < bands.size(); ++b)
        if (std::abs(bands(b) - energy) < std::abs(bands(nearest) - energy)) nearest = b;
    // A band's critical point: its velocity vanishes there. Bands of one energy at k0 (a
    // real lead's bands may cross at k = 0 or 1/2 with opposite velocities, which its real
    // vectors hide) take the velocity operator U^H (H'(k) - E S'(k)) U on their vectors
    // (orthonormal in S(k)): one of its eigenvalues vanishes at a critical point, none
    // where bands merely pass through.
    std::vector<Index> group;
    for (Index b = 0; b < bands.size(); ++b)
        if (std::abs(bands(b) - bands(nearest)) <= 1e-10 * scale) group.push_back(b);
    const MatrixXc u = vectors(Eigen::all, group);
    const cdouble ip = cdouble(0.0, 1.0) * phase;
    const MatrixXc dh = bloch_matrix(MatrixXc::Zero(h00.rows(), h00.cols()), h01, ip);
    const MatrixXc ds = bloch_matrix(MatrixXc::Zero(s00.rows(), s00.cols()), s01, ip);
    MatrixXc velocity = u.adjoint() * (dh - bands(nearest) * ds) * u;
    velocity = (0.5 * (velocity + velocity.adjoint())).eval();
    const Eigen::VectorXd v = Eigen::SelfAdjointEigenSolver<MatrixXc>(velocity, Eigen::EigenvaluesOnly).eigenvalues();
    if (!(v.cwiseAbs().minCoeff() <= 1e-6 * scale)) return false;
    const VectorXc unit = vectors.col(nearest);
    out.e0 = bands(nearest);
    out.e0_low = 0.0;
    out.k0 = std::arg(phase) / (2.0 * pi);
    if (out.k0 <= -0.5) out.k0 += 1.0;
    const DD quotient = bloch_form(MatrixXc(h00), MatrixXc(h01), phase, unit) /
                        bloch_form(MatrixXc(s00), MatrixXc(s01), phase, unit);
    // (kept where it confirms the band's energy: a degenerate vector that mixes bands
    // would not)
    if (std::abs(quotient.hi - out.e0) <= 1e3 * eps * scale) {
        out.e0 = quotient.hi;
        out.e0_low = quotient.lo;
    }
    return true;
}

}  // namespace

std::optional<SpecialEnergy> special_energy_near(const Eigen::Ref<const MatrixXc>& h00,
                                                 const Eigen::Ref<const MatrixXc>& s00,
                                                 const Eigen::Ref<const MatrixXc>& h01,
                                                 const Eigen::Ref<const MatrixXc>& s01, double e,
                                                 const std::vector<cdouble>& factors, const std::vector<cdouble>& slow,
                                                 double reach, const std::vector<std::pair<double, double>>& zone) {
    const double scale = lead_scale(h00, h01);
    SpecialEnergy out;
    // A real lead's bands at k = 0 and 1/2 are critical by symmetry: the nearest one within
    // reach, at its k exactly.
    std::vector<std::pair<double, double>> near;
    for (const auto& [energy, k] : zone)
        if (std::abs(energy - e) <= reach) near.emplace_back(energy, k);
    std::sort(near.begin(), near.end(),
              [e](const auto& a, const auto& b) { return std::abs(a.first - e) < std::abs(b.first - e); });
    for (const auto& [energy, k] : near)
        if (critical_energy(h00, s00, h01, s01, energy, cdouble(k == 0.0 ? 1.0 : -1.0, 0.0), scale, out)) return out;
    const std::vector<Candidate> candidates = near_band_energies(h00, s00, h01, s01, e, factors, slow, reach, scale);
    std::vector<double> tried;
    for (std::size_t c = 0; c < candidates.size() && c < 3; ++c) {
        Candidate at = candidates[c];
        // Closer to E0 the factors cluster more tightly round lambda0 and their centroid is
        // nearer k0: again from E0's estimate until it stays where it is.
        for (int round = 0; round < 6; ++round) {
            const ModesAt modes = modes_at(h00, s00, h01, s01, at.energy);
            const std::vector<Candidate> better =
                near_band_energies(h00, s00, h01, s01, at.energy, modes.factors, modes.slow, reach, scale);
            if (better.empty()) break;
            const bool stays = std::abs(better.front().energy - at.energy) <= 1e-15 * scale;
            at = better.front();
            if (stays) break;
        }
        if (!(std::abs(e - at.energy) <= reach)) continue;
        if (std::find(tried.begin(), tried.end(), at.energy) != tried.end()) continue;
        tried.push_back(at.energy);
        if (critical_energy(h00, s00, h01, s01, at.energy, at.phase, scale, out)) return out;
    }
    return std::nullopt;
}

const char* describe(ContinuationStatus status) {
    switch (status) {
        case ContinuationStatus::ok:
            return "ok";
        case ContinuationStatus::no_modes:
            return "the lead's transfer problem failed on the circle";
        case ContinuationStatus::lost:
            return "a Bloch factor could not be followed round the circle";
        case ContinuationStatus::no_return:
            return "the chosen modes did not come back round the circle";
        case ContinuationStatus::no_sigma:
            return "the chosen modes gave no self-energy on the circle";
        case ContinuationStatus::few_turns:
            return "the chosen modes came back in fewer turns than asked for";
    }
    return "unknown";
}

namespace {

/// Factors followed round the circle: finite and nonzero ones (a factor 0 decays at
/// once and is always taken, an infinite one never).
constexpr double followed_below = 1e10, followed_above = 1e-10;

bool is_followed(cdouble l) {
    const double r = std::abs(l);
    return r > followed_above && r < followed_below;
}

/// Distance of two factors on a logarithmic scale (the factors of evanescent modes lie
/// decades apart), the phase taken modulo 2 pi.
double log_distance(cdouble a, cdouble b) {
    const cdouble d = std::log(a) - std::log(b);
    return std::hypot(d.real(), std::remainder(d.imag(), 2.0 * pi));
}

/// Where each of the factors `old` went among `lam` (positions), or nothing when a step
/// this long leaves that unclear: each to its nearest new factor, none twice, and no
/// farther than a quarter of its distance from the other old ones (factors that coincide
/// move alike and are not told apart). `more`: `lam` may hold other factors besides (the
/// whole pencil's, whose factors of the uncoupled orbitals come out finite but far off).
std::optional<std::vector<Index>> follow(const VectorXc& old, const VectorXc& lam, bool more = false) {
    std::vector<Index> candidates;
    for (Index i = 0; i < lam.size(); ++i)
        if (is_followed(lam(i))) candidates.push_back(i);
    const auto found = static_cast<Index>(candidates.size());
    if (more ? found < old.size() : found != old.size()) return std::nullopt;
    const Index n = old.size();
    std::vector<Index> where(static_cast<std::size_t>(n));
    std::vector<char> taken(candidates.size(), 0);
    for (Index a = 0; a < n; ++a) {
        double apart = HUGE_VAL;
        for (Index b = 0; b < n; ++b) {
            if (b == a) continue;
            const double d = log_distance(old(a), old(b));
            if (d >= 1e-8) apart = std::min(apart, d);
        }
        double best = HUGE_VAL;
        std::size_t at = 0;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
            if (taken[c]) continue;
            const double d = log_distance(old(a), lam(candidates[c]));
            if (d < best) {
                best = d;
                at = c;
            }
        }
        if (!(best <= 0.25 * apart)) return std::nullopt;
        taken[at] = 1;
        where[static_cast<std::size_t>(a)] = candidates[at];
    }
    return where;
}

}  // namespace

namespace {

/** The lead's pencil at a complex energy z, on (psi_j-1, psi_j): A v = lambda B v with
 *  A = [[0, 1], [-M10, -M00]], B = [[1, 0], [0, M01]], M = zS - H, whose generalized Schur
 *  form gives any set of n modes an orthonormal basis (X; Y) of their span, and with it
 *  Sigma = -M01 Y X^-1. (The reduced transfer problem of ModeAnalysis, built for real
 *  energies, keeps two digits fewer at complex ones.) */
class Pencil {
public:
    Pencil(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
           const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01)
        : h00_(h00), s00_(s00), h01_(h01), s01_(s01), n_(h00.rows()) {}

    /// The Bloch factors at z (infinite ones as inf); false where the QZ iteration fails.
    bool factors(cdouble z, VectorXc& lambda, bool keep_form) {
        form(z);
        VectorXc alpha, beta;
        const int info = keep_form ? generalized_schur(s_, t_, z_, alpha, beta)
                                   : generalized_eigenvalues(s_, t_, alpha, beta);
        if (info != 0) return false;
        lambda.resize(alpha.size());
        for (Index i = 0; i < alpha.size(); ++i)
            lambda(i) = beta(i) == 0.0 ? cdouble(HUGE_VAL, 0.0) : alpha(i) / beta(i);
        alpha_ = alpha;
        beta_ = beta;
        return true;
    }

    /// After factors(z, ..., true): Sigma of the n modes that `chosen` flags.
    bool self_energy(const std::vector<int>& chosen, MatrixXc& sigma) {
        MatrixXc s = s_, t = t_, z = z_;
        VectorXc alpha = alpha_, beta = beta_;
        if (reorder_generalized_schur(chosen, s, t, z, alpha, beta) != 0) return false;
        const MatrixXc x = z.topLeftCorner(n_, n_), y = z.bottomLeftCorner(n_, n_);
        Eigen::PartialPivLU<MatrixXc> lu(x.transpose());
        const MatrixXc f = lu.solve(y.transpose()).transpose();  // Y X^-1
        sigma = -m01_ * f;
        return sigma.allFinite();
    }

private:
    void form(cdouble z) {
        const MatrixXc m00 = z * s00_ - h00_;
        m01_ = z * s01_ - h01_;
        const MatrixXc m10 = z * s01_.adjoint() - h01_.adjoint();
        s_ = MatrixXc::Zero(2 * n_, 2 * n_);
        t_ = MatrixXc::Zero(2 * n_, 2 * n_);
        s_.topRightCorner(n_, n_).setIdentity();
        s_.bottomLeftCorner(n_, n_) = -m10;
        s_.bottomRightCorner(n_, n_) = -m00;
        t_.topLeftCorner(n_, n_).setIdentity();
        t_.bottomRightCorner(n_, n_) = m01_;
    }

    const Eigen::Ref<const MatrixXc> h00_, s00_, h01_, s01_;
    const Index n_;
    MatrixXc m01_, s_, t_, z_;
    VectorXc alpha_, beta_;
};

}  // namespace

ContinuationStatus continue_around(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                   const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                   double e0, double radius, int points, int max_turns, Continuation& out,
                                   bool all_samples, int min_turns) {
    out = Continuation();
    const double step = 2.0 * pi / points, start = pi / 2;
    auto z_at = [&](double phi) { return cdouble(e0 + radius * std::cos(phi), radius * std::sin(phi)); };
    // The factors are followed with the reduced transfer problem (a standard eigenproblem of
    // twice the coupled orbitals: cheap, and accurate enough to follow them); the self-energy
    // at the samples comes from the lead's whole pencil (QZ), which keeps every digit. Where
    // every sample's self-energy is wanted, the pencil's own factors are followed there.
    ModeAnalysis modes;
    auto analyse_at = [&](double phi) { return modes.spectrum(h00, s00, h01, s01, z_at(phi)) == AnalysisStatus::ok; };
    if (!analyse_at(start)) return ContinuationStatus::no_modes;
    // At E0 + i rho the retarded self-energy: the modes that decay outward.
    std::vector<Index> position;
    for (Index i = 0; i < modes.lambda().size(); ++i)
        if (is_followed(modes.lambda()(i))) position.push_back(i);
    const Index nf = static_cast<Index>(position.size());
    VectorXc values0(nf);
    std::vector<char> chosen(static_cast<std::size_t>(nf));
    for (Index b = 0; b < nf; ++b) {
        values0(b) = modes.lambda()(position[static_cast<std::size_t>(b)]);
        chosen[static_cast<std::size_t>(b)] = std::abs(values0(b)) < 1.0;
    }
    VectorXc values = values0;
    // The chosen factors' places among values0 after each turn; done when they are the
    // start's.
    auto places = [&](const std::vector<Index>& permutation) {
        std::vector<char> at(static_cast<std::size_t>(nf), 0);
        for (Index b = 0; b < nf; ++b)
            if (chosen[static_cast<std::size_t>(b)]) at[static_cast<std::size_t>(permutation[static_cast<std::size_t>(b)])] = 1;
        return at;
    };
    std::map<long, VectorXc> at_samples;  // the followed factors at each sample, by its number j
    std::map<long, MatrixXc> sigma_at;    // the self-energy there, where taken during the walk
    Pencil pencil(h00, s00, h01, s01);
    const Index n = h00.rows();
    VectorXc lambda;
    // Sigma of the chosen modes after pencil.factors(): `where` gives each followed factor's
    // position among the pencil's; its factors 0 are always taken.
    auto self_energy_at = [&](const std::vector<Index>& where, MatrixXc& sigma) {
        std::vector<int> flags(static_cast<std::size_t>(lambda.size()), 0);
        Index count = 0;
        for (Index a = 0; a < lambda.size(); ++a)
            if (std::abs(lambda(a)) <= followed_above) {
                flags[static_cast<std::size_t>(a)] = 1;
                ++count;
            }
        for (Index b = 0; b < nf; ++b) {
            const auto a = static_cast<std::size_t>(where[static_cast<std::size_t>(b)]);
            if (flags[a]) return false;
            flags[a] = chosen[static_cast<std::size_t>(b)];
            count += chosen[static_cast<std::size_t>(b)];
        }
        return count == n && pencil.self_energy(flags, sigma);
    };
    double phi = start;
    int turns = 0;
    std::vector<Index> identity(static_cast<std::size_t>(nf));
    for (Index b = 0; b < nf; ++b) identity[static_cast<std::size_t>(b)] = b;
    const std::vector<char> start_places = places(identity);
    while (true) {
        const long j = static_cast<long>(std::floor((phi - step / 2) / step + 1e-9)) + 1;
        const double turn_end = start + 2.0 * pi * (turns + 1);
        const double target = std::min((static_cast<double>(j) + 0.5) * step, turn_end);
        double here = phi;
        int depth = 0;
        const bool sample = std::abs(target - (static_cast<double>(j) + 0.5) * step) < 1e-12;
        while (here < target - 1e-12) {
            double next = here + step / std::ldexp(1.0, depth);
            if (next > target - 1e-12) next = target;
            // At a sample whose self-energy is wanted the pencil's factors are solved anyway:
            // they are followed there, and the sample's self-energy taken at once (once the
            // circle has the turns asked for: before, the walk may end without samples).
            if (all_samples && sample && next == target && turns >= min_turns &&
                pencil.factors(z_at(next), lambda, true)) {
                const auto where = follow(values, lambda, true);
                MatrixXc sigma;
                if (where && self_energy_at(*where, sigma)) {
                    for (Index b = 0; b < nf; ++b) values(b) = lambda((*where)[static_cast<std::size_t>(b)]);
                    sigma_at[j] = std::move(sigma);
                    here = next;
                    depth = std::max(depth - 1, 0);
                    continue;
                }
            }
            if (!analyse_at(next)) {
                if (++depth > 12) return ContinuationStatus::no_modes;
                continue;
            }
            const auto where = follow(values, modes.lambda());
            if (!where) {
                if (++depth > 12) return ContinuationStatus::lost;
                continue;
            }
            for (Index b = 0; b < nf; ++b) values(b) = modes.lambda()((*where)[static_cast<std::size_t>(b)]);
            here = next;
            depth = std::max(depth - 1, 0);
        }
        phi = target;
        if (std::abs(phi - (static_cast<double>(j) + 0.5) * step) < 1e-12) at_samples[j] = values;
        if (std::abs(phi - turn_end) < 1e-12) {
            ++turns;
            // Back at the start: which of the start's factors each one is now.
            std::vector<Index> permutation(static_cast<std::size_t>(nf));
            std::vector<char> used(static_cast<std::size_t>(nf), 0);
            for (Index b = 0; b < nf; ++b) {
                Index best = -1;
                double d = HUGE_VAL;
                for (Index a = 0; a < nf; ++a) {
                    if (used[static_cast<std::size_t>(a)]) continue;
                    const double x = std::abs(values(b) - values0(a));
                    if (x < d) {
                        d = x;
                        best = a;
                    }
                }
                if (best < 0 || !(d <= 1e-6 * std::max(1.0, std::abs(values0(best))))) return ContinuationStatus::lost;
                used[static_cast<std::size_t>(best)] = 1;
                permutation[static_cast<std::size_t>(b)] = best;
            }
            if (places(permutation) == start_places) {
                out.branches_closed = permutation == identity;
                break;
            }
            if (turns >= max_turns) return ContinuationStatus::no_return;
        }
    }
    if (turns < min_turns) return ContinuationStatus::few_turns;
    // Every third sample where there are many (from 6 turns on): the series then still
    // converges to rounding on circles well inside its radius of convergence in h, and the
    // set stays closed under conj(h) (sample 3i + 1 and its mirror 3(K/3 - 1 - i) + 1).
    const long total = static_cast<long>(turns) * points;
    const long every = !all_samples && turns >= 6 && points % 3 == 0 ? 3 : 1, kept = total / every;
    out.turns = turns;
    out.points = static_cast<int>(points / every);
    out.radius = radius;
    out.sigma.resize(static_cast<std::size_t>(kept));
    out.factors.resize(kept, nf);
    std::vector<char> have(static_cast<std::size_t>(kept), 0);
    for (const auto& [j, followed] : at_samples) {
        const long i_all = ((j % total) + total) % total;
        if (i_all % every != (every - 1) / 2) continue;
        const long i = i_all / every;
        if (auto taken = sigma_at.find(j); taken != sigma_at.end()) {
            out.sigma[static_cast<std::size_t>(i)] = std::move(taken->second);
            out.factors.row(i) = followed.transpose();
            have[static_cast<std::size_t>(i)] = 1;
            continue;
        }
        if (!pencil.factors(z_at((static_cast<double>(j) + 0.5) * step), lambda, true))
            return ContinuationStatus::no_modes;
        // The followed factors among the pencil's (each to its nearest), the zero ones taken.
        std::vector<int> flags(static_cast<std::size_t>(lambda.size()), 0);
        std::vector<char> used(static_cast<std::size_t>(lambda.size()), 0);
        Index count = 0;
        for (Index a = 0; a < lambda.size(); ++a)
            if (std::abs(lambda(a)) <= followed_above) {
                flags[static_cast<std::size_t>(a)] = used[static_cast<std::size_t>(a)] = 1;
                ++count;
            }
        for (Index b = 0; b < nf; ++b) {
            Index best = -1;
            double d = HUGE_VAL;
            for (Index a = 0; a < lambda.size(); ++a) {
                if (used[static_cast<std::size_t>(a)] || !is_followed(lambda(a))) continue;
                const double x = log_distance(followed(b), lambda(a));
                if (x < d) {
                    d = x;
                    best = a;
                }
            }
            if (best < 0) return ContinuationStatus::lost;
            used[static_cast<std::size_t>(best)] = 1;
            flags[static_cast<std::size_t>(best)] = chosen[static_cast<std::size_t>(b)];
            count += chosen[static_cast<std::size_t>(b)];
        }
        if (count != n) return ContinuationStatus::no_sigma;
        if (!pencil.self_energy(flags, out.sigma[static_cast<std::size_t>(i)])) return ContinuationStatus::no_sigma;
        out.factors.row(i) = followed.transpose();
        have[static_cast<std::size_t>(i)] = 1;
    }
    for (char h : have)
        if (!h) return ContinuationStatus::lost;
    return ContinuationStatus::ok;
}

// ---- the series ------------------------------------------------------------------------------

namespace {

MatrixXc stacked(const std::vector<MatrixXc>& sigma) {
    const Index n = sigma.front().rows();
    MatrixXc out(static_cast<Index>(sigma.size()), n * n);
    for (std::size_t j = 0; j < sigma.size(); ++j)
        out.row(static_cast<Index>(j)) = Eigen::Map<const Eigen::RowVectorXcd>(sigma[j].data(), n * n);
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
    double size[2] = {0.0, 0.0};
    for (int s = 0; s < 2; ++s)
        for (Index k = 1; k < series.size() / 4; ++k) {
            if (k % m == 0) continue;
            const MatrixXc a = on_ray(series, k, n, m, s == 0 ? -1 : 1);
            size[s] = std::max(size[s], (a - a.adjoint()).cwiseAbs().maxCoeff());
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
        if (k % m == 0 && (a - a.adjoint()).cwiseAbs().maxCoeff() > noise) {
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

ContinuationStatus SelfEnergySeries::build(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                           const Eigen::Ref<const MatrixXc>& h01,
                                           const Eigen::Ref<const MatrixXc>& s01, const SpecialEnergy& where,
                                           double radius) {
    where_ = where;
    n_ = static_cast<int>(h00.rows());
    scale_ = lead_scale(h00, h01);
    ContinuationStatus status = ContinuationStatus::lost;
    // Where factors of many bands meet (m = 12 turns on a zigzag ribbon of 12 chains) the
    // full circle takes hundreds of samples, each a solve of the lead's whole pencil: the
    // cost of the series. Its coefficients fall off by (rho / R)^(1/m) per power (R: the
    // distance to the lead's next special energy), and from ten turns on a circle of half
    // the samples per turn is walked first (its floor from the top eighth of the powers, see
    // CircleSeries); where that one does not converge to rounding, the full one is walked.
    // (At fewer turns the full circle is cheap, and the coarse one's statement, some 1.5
    // times the full one's, would cost the device more than the samples it saves.)
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (attempt > 0 && attempt % 2 == 0) radius /= 16.0;
        const bool coarse = attempt % 2 == 0;
        const int points = coarse ? coarse_points_per_turn : points_per_turn;
        status = continue_around(h00, s00, h01, s01, where.e0, radius, points, max_turns, outer_, true,
                                 coarse ? coarse_from_turns : 0);
        if (status != ContinuationStatus::ok) continue;
        auto series = std::make_unique<CircleSeries>(stacked(outer_.sigma), coarse ? 0.375 : 0.25);
        const Index K = series->size();
        // (the largest coefficient: Sigma may vanish at E0, as where the lead's end layer
        // meets only the edge states' nodes)
        double largest = 0.0;
        for (Index k = 0; k < K; ++k) largest = std::max(largest, series->coefficient(k).cwiseAbs().maxCoeff());
        // Converged to rounding, and no pole of higher order than the turns allow.
        bool fine = series->floor().maxCoeff() <= 1e-10 * std::max(largest, 1e-300);
        for (Index k = outer_.turns; k < K / 4 && fine; ++k) {
            const Eigen::VectorXcd a = series->coefficient(-k);
            for (Index i = 0; i < a.size() && fine; ++i)
                fine = !(std::abs(a(i)) > CircleSeries::stand_out * series->floor()(i));
        }
        if (!fine) {
            status = ContinuationStatus::no_return;
            continue;
        }
        radius_ = radius;
        turns_ = outer_.turns;
        sigma_outer_ = std::move(series);
        if (outer_.branches_closed && outer_.factors.cols() > 0)
            factors_ = std::make_unique<CircleSeries>(outer_.factors);
        pole_ = sigma_outer_->has_negative_powers(1 - turns_);
        closed_side_ = closed_side_of(*sigma_outer_, n_, turns_);
        closed_hermitian_ = closed_side_ != 0 && hermitian_on_ray(*sigma_outer_, n_, turns_, closed_side_);
        // (a lead of real symmetric blocks has a complex symmetric self-energy)
        symmetric_ = true;
        for (const auto* m : {&h00, &s00, &h01, &s01})
            symmetric_ = symmetric_ && m->imag().cwiseAbs().maxCoeff() == 0.0;
        symmetric_ = symmetric_ && h00.isApprox(h00.transpose(), 0.0) && s00.isApprox(s00.transpose(), 0.0);
        return ContinuationStatus::ok;
    }
    return status;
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
    // alone, and left out.
    const Index lowest = pole_ && !regular ? 1 - turns_ : 0;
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
    auto basis = [&](const MatrixXc& m_, bool left) {
        Eigen::BDCSVD<MatrixXc> svd(m_, left ? Eigen::ComputeThinU : Eigen::ComputeThinV);
        const auto& sv = svd.singularValues();
        Index rank = 0;
        while (rank < sv.size() && sv(rank) > 1e-8 * sv(0)) ++rank;
        return MatrixXc(left ? svd.matrixU().leftCols(rank) : svd.matrixV().leftCols(rank));
    };
    x = basis(columns, true);
    y = basis(rows, false);
    if (x.cols() != y.cols()) {
        const Index r = std::min(x.cols(), y.cols());
        x = x.leftCols(r).eval();
        y = y.leftCols(r).eval();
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

bool SelfEnergySeries::factors_at(double d_high, double d_low, VectorXc& lambda, VectorXc& dlambda) const {
    if (!factors_) return false;
    const cdouble x = ratio(d_high, d_low, radius_);
    lambda = factors_->at(x, 0);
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

namespace kovra::leads {

bool SelfEnergySeries::propagating_modes(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                                         const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01,
                                         double d_high, double d_low, double e, LeadModes& out) const {
    VectorXc lambda, dlambda;
    if (!factors_at(d_high, d_low, lambda, dlambda)) return false;
    const Index nb = h00.rows();
    out = LeadModes();
    out.d0.resize(nb, 0);
    out.d1.resize(nb, 0);
    // On the unit circle: the series gives the factors to rounding.
    std::vector<Index> on_circle;
    for (Index b = 0; b < lambda.size(); ++b)
        if (std::abs(std::abs(lambda(b)) - 1.0) < 1e-9 && std::isfinite(std::abs(dlambda(b)))) on_circle.push_back(b);
    // Groups of one factor (modes of equal lambda all along: bands that coincide).
    std::vector<std::vector<Index>> groups;
    for (Index b : on_circle) {
        bool placed = false;
        for (auto& g : groups)
            if (std::abs(lambda(g.front()) - lambda(b)) < 1e-8) {
                g.push_back(b);
                placed = true;
                break;
            }
        if (!placed) groups.push_back({b});
    }
    std::vector<double> ks, vs;
    std::vector<cdouble> lams;
    std::vector<VectorXc> vectors;
    for (const auto& g : groups) {
        const cdouble p = lambda(g.front()) / std::abs(lambda(g.front()));
        Eigen::VectorXd bands;
        MatrixXc w;
        if (!bands_at(h00, s00, h01, s01, p, bands, &w)) return false;
        // The bands within reach of rounding of e there (two bands that touch are |d| apart),
        // at least as many as the group: a Rayleigh-Ritz step in double-double on them.
        std::vector<Index> near(static_cast<std::size_t>(bands.size()));
        std::iota(near.begin(), near.end(), Index(0));
        std::sort(near.begin(), near.end(),
                  [&](Index a, Index b) { return std::abs(bands(a) - e) < std::abs(bands(b) - e); });
        std::vector<Index> take;
        for (Index a : near)
            if (static_cast<Index>(take.size()) < static_cast<Index>(g.size()) ||
                std::abs(bands(a) - e) <= 1e-8 * scale_)
                take.push_back(a);
        const MatrixXc v = w(Eigen::all, take);
        const Index r = v.cols();
        // (H(k) - e S(k)) and S(k) on those vectors, in double-double, rounded at the end:
        // their small entries keep their digits.
        MatrixXc m(r, r), n(r, r);
        for (Index a = 0; a < r; ++a)
            for (Index b = 0; b < r; ++b) {
                const DD hr = bloch_bilinear(MatrixXc(h00), MatrixXc(h01), p, v.col(a), v.col(b), true);
                const DD hi = bloch_bilinear(MatrixXc(h00), MatrixXc(h01), p, v.col(a), v.col(b), false);
                const DD sr = bloch_bilinear(MatrixXc(s00), MatrixXc(s01), p, v.col(a), v.col(b), true);
                const DD si = bloch_bilinear(MatrixXc(s00), MatrixXc(s01), p, v.col(a), v.col(b), false);
                const DD de{-e, 0.0};
                m(a, b) = cdouble((hr + de * sr).hi + (hr + de * sr).lo, (hi + de * si).hi + (hi + de * si).lo);
                n(a, b) = cdouble(sr.hi + sr.lo, si.hi + si.lo);
            }
        m = (0.5 * (m + m.adjoint())).eval();
        n = (0.5 * (n + n.adjoint())).eval();
        Eigen::GeneralizedSelfAdjointEigenSolver<MatrixXc> eig(m, n, Eigen::ComputeEigenvectors | Eigen::Ax_lBx);
        if (eig.info() != Eigen::Success) return false;
        // The group's modes: the Ritz vectors nearest e.
        std::vector<Index> order(static_cast<std::size_t>(r));
        std::iota(order.begin(), order.end(), Index(0));
        std::sort(order.begin(), order.end(), [&](Index a, Index b) {
            return std::abs(eig.eigenvalues()(a)) < std::abs(eig.eigenvalues()(b));
        });
        MatrixXc u(nb, static_cast<Index>(g.size()));
        for (std::size_t a = 0; a < g.size(); ++a) u.col(static_cast<Index>(a)) = v * eig.eigenvectors().col(order[a]);
        // velocities: from the series (one mode), or the flux form diagonalised in the group
        Eigen::VectorXd vel(static_cast<Index>(g.size()));
        if (g.size() == 1) {
            vel(0) = (cdouble(0.0, 1.0) * lambda(g.front()) / dlambda(g.front())).real();
        } else {
            const cdouble ip = cdouble(0.0, 1.0) * p;
            const MatrixXc dh = bloch_matrix(MatrixXc::Zero(nb, nb), h01, ip);
            const MatrixXc ds = bloch_matrix(MatrixXc::Zero(nb, nb), s01, ip);
            MatrixXc flux = u.adjoint() * (dh - e * ds) * u;
            flux = (0.5 * (flux + flux.adjoint())).eval();
            MatrixXc gram = u.adjoint() * bloch_matrix(s00, s01, p) * u;
            gram = (0.5 * (gram + gram.adjoint())).eval();
            Eigen::GeneralizedSelfAdjointEigenSolver<MatrixXc> fl(flux, gram, Eigen::ComputeEigenvectors | Eigen::Ax_lBx);
            if (fl.info() != Eigen::Success) return false;
            u = (u * fl.eigenvectors()).eval();
            vel = fl.eigenvalues();
        }
        const MatrixXc sk = bloch_matrix(s00, s01, p);
        double k = std::arg(p) / (2.0 * pi);
        if (k <= -0.5) k += 1.0;
        for (Index a = 0; a < u.cols(); ++a) {
            VectorXc col = u.col(a);
            col /= std::sqrt(std::abs(col.dot(sk * col)));
            vectors.push_back(col);
            ks.push_back(k);
            vs.push_back(vel(a));
            lams.push_back(p);
        }
    }
    const auto m = static_cast<Index>(vectors.size());
    std::vector<Index> order(static_cast<std::size_t>(m));
    std::iota(order.begin(), order.end(), Index(0));
    std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) { return ks[a] < ks[b]; });
    out.k.resize(m);
    out.lambda.resize(m);
    out.velocity.resize(m);
    out.u0.resize(nb, m);
    out.u1.resize(nb, m);
    for (Index a = 0; a < m; ++a) {
        const auto o = static_cast<std::size_t>(order[static_cast<std::size_t>(a)]);
        out.k(a) = ks[o];
        out.lambda(a) = lams[o];
        out.velocity(a) = vs[o];
        out.u0.col(a) = vectors[o];
        out.u1.col(a) = lams[o] * vectors[o];
    }
    return true;
}

}  // namespace kovra::leads
