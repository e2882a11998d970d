#include "core/special_energy.hpp"

#include "core/lead_bands.hpp"
#include "core/lead_modes.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovra::leads {

namespace {

using Index = Eigen::Index;
constexpr double pi = 3.141592653589793238462643383279502884;
constexpr double eps = std::numeric_limits<double>::epsilon();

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
        if (!lapack_bands_at(h00, s00, h01, s01, p, bands, nullptr)) continue;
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
        if (!real_bands_at(h00, s00, h01, s01, k == 0.0 ? 1.0 : -1.0, bands)) continue;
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
    const dd::DD quotient = bloch_form(MatrixXc(h00), MatrixXc(h01), phase, unit) /
                        bloch_form(MatrixXc(s00), MatrixXc(s01), phase, unit);
    // (kept where it confirms the band's energy: a degenerate vector that mixes bands
    // would not)
    if (std::abs(quotient.hi - out.e0) <= 1e3 * eps * scale) {
        out.e0 = quotient.hi;
        out.e0_low = quotient.lo;
    }
    return true;
}

/// The critical point of the band nearest `at.energy` at `at.phase` (where slow factors
/// cluster), by the secant method on that band's velocity dE/dtheta = u^H (H' - E S') u (u
/// orthonormal in S(k)): a Hermitian eigensolve of H(k) a step, where the modes at each
/// estimate of E0 cost a solve of the pencil of twice the lead's size. False where the band
/// is not alone there (bands that touch), or the steps do not settle within a few (an
/// extremum of higher order, where the velocity goes like dk^3): the caller takes the modes.
bool band_critical_point(const Eigen::Ref<const MatrixXc>& h00, const Eigen::Ref<const MatrixXc>& s00,
                         const Eigen::Ref<const MatrixXc>& h01, const Eigen::Ref<const MatrixXc>& s01, double scale,
                         Candidate& at) {
    const double lone = 1e-4 * scale;
    double energy = at.energy;
    auto velocity = [&](double theta, double& v, double& band_energy) {
        Eigen::VectorXd bands;
        MatrixXc vectors;
        const cdouble p = std::polar(1.0, theta);
        if (!lapack_bands_at(h00, s00, h01, s01, p, bands, &vectors) || bands.size() == 0) return false;
        Index b = 0;
        for (Index i = 1; i < bands.size(); ++i)
            if (std::abs(bands(i) - energy) < std::abs(bands(b) - energy)) b = i;
        for (Index i = 0; i < bands.size(); ++i)
            if (i != b && std::abs(bands(i) - bands(b)) <= lone) return false;
        const cdouble ip = cdouble(0.0, 1.0) * p;
        const MatrixXc dh = bloch_matrix(MatrixXc::Zero(h00.rows(), h00.cols()), h01, ip);
        const MatrixXc ds = bloch_matrix(MatrixXc::Zero(s00.rows(), s00.cols()), s01, ip);
        const VectorXc u = vectors.col(b);
        v = u.dot((dh - bands(b) * ds) * u).real();
        band_energy = bands(b);
        return std::isfinite(v);
    };
    const double start = std::arg(at.phase);
    double t0 = start, v0 = 0.0, t1 = start + 2.0 * pi * 1e-4, v1 = 0.0;
    if (!velocity(t0, v0, energy) || !velocity(t1, v1, energy)) return false;
    for (int step = 0; step < 12; ++step) {
        if (v1 == v0) break;
        const double move = -v1 * (t1 - t0) / (v1 - v0);
        // (a step that leaves the cluster's neighbourhood found another band's turn)
        if (!(std::abs(t1 + move - start) <= 2.0 * pi * 0.02)) return false;
        t0 = t1;
        v0 = v1;
        t1 += move;
        if (!velocity(t1, v1, energy)) return false;
        if (std::abs(move) <= 1e-13) {
            at.phase = std::polar(1.0, t1);
            at.energy = energy;
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<SpecialEnergy> special_energy_near(const Eigen::Ref<const MatrixXc>& h00,
                                                 const Eigen::Ref<const MatrixXc>& s00,
                                                 const Eigen::Ref<const MatrixXc>& h01,
                                                 const Eigen::Ref<const MatrixXc>& s01, double e,
                                                 const std::vector<cdouble>& factors, const std::vector<cdouble>& slow,
                                                 double reach, const std::vector<std::pair<double, double>>& zone) {
    const double scale = lead_scale(h00, h01);
    // The critical point the modes' slow factors point to within `limit` of e, nearest
    // first (E0 refined from the factors at each estimate until it stays where it is).
    // `beside`: the phase of a point known already (a band at k = 0 or 1/2), whose factors'
    // centroid is not looked at again (its rounds of modes at E0's estimates, some five
    // solves of a wide lead, would find that point itself).
    auto from_factors = [&](double limit, SpecialEnergy& got, std::optional<cdouble> beside = std::nullopt) {
        const std::vector<Candidate> candidates =
            near_band_energies(h00, s00, h01, s01, e, factors, slow, limit, scale);
        std::vector<double> tried;
        for (std::size_t c = 0; c < candidates.size() && c < 3; ++c) {
            Candidate at = candidates[c];
            if (beside && std::abs(at.phase - *beside) <= 1e-6) continue;
            // Closer to E0 the factors cluster more tightly round lambda0 and their centroid
            // is nearer k0: again from E0's estimate until it stays where it is. Where one band
            // alone turns there, its velocity finds k0 for a few eigensolves of H(k).
            const bool turned = band_critical_point(h00, s00, h01, s01, scale, at);
            for (int round = 0; round < (turned ? 0 : 6); ++round) {
                const ModesAt modes = modes_at(h00, s00, h01, s01, at.energy);
                const std::vector<Candidate> better =
                    near_band_energies(h00, s00, h01, s01, at.energy, modes.factors, modes.slow, limit, scale);
                if (better.empty()) break;
                const bool stays = std::abs(better.front().energy - at.energy) <= 1e-15 * scale;
                at = better.front();
                if (stays) break;
            }
            if (!(std::abs(e - at.energy) <= limit)) continue;
            if (std::find(tried.begin(), tried.end(), at.energy) != tried.end()) continue;
            tried.push_back(at.energy);
            if (critical_energy(h00, s00, h01, s01, at.energy, at.phase, scale, got)) return true;
        }
        return false;
    };
    SpecialEnergy out;
    // A real lead's bands at k = 0 and 1/2 are critical by symmetry: the nearest one within
    // reach, at its k exactly, unless the slow factors point to a critical point nearer to
    // e elsewhere in the zone (a band's extremum beside where bands touch at k = 1/2): the
    // series round the farther one holds no circle that reaches e past the nearer one.
    std::vector<std::pair<double, double>> near;
    for (const auto& [energy, k] : zone)
        if (std::abs(energy - e) <= reach) near.emplace_back(energy, k);
    std::sort(near.begin(), near.end(),
              [e](const auto& a, const auto& b) { return std::abs(a.first - e) < std::abs(b.first - e); });
    for (const auto& [energy, k] : near) {
        if (!critical_energy(h00, s00, h01, s01, energy, cdouble(k == 0.0 ? 1.0 : -1.0, 0.0), scale, out)) continue;
        const double apart = std::abs(e - out.e0);
        SpecialEnergy nearer;
        if (apart > 1e3 * eps * scale && from_factors(apart, nearer, cdouble(k == 0.0 ? 1.0 : -1.0, 0.0)) &&
            std::abs(e - nearer.e0) < apart - 1e3 * eps * scale)
            return nearer;
        return out;
    }
    if (from_factors(reach, out)) return out;
    return std::nullopt;
}

}  // namespace kovra::leads
