#pragma once
/** Energy chains of the lowest-order photocurrent.
 *
 * The photocurrent couples every energy E to E - w and E + w (w the photon energy), so
 * its integration points are laid as chains: runs of complex energies whose real parts
 * grow by exactly w from one position to the next, every point with the imaginary part
 * eta. Each point carries two weights: one for its dark term, one for its two
 * light-coupled terms. All energies here are in Hartree, densities in points per
 * Hartree; mu is the mean lead Fermi level.
 *
 * Grids are those of numpy.linspace: n points a + k (b - a)/(n - 1), the last one b.
 */
#include "core/types.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kovra {

/// Raised where the chain rule divides by zero (zero bias with fewer than one point per
/// photon energy in the evenly weighted layout).
struct ChainDivisionByZero : std::domain_error {
    using std::domain_error::domain_error;
};

/// Raised where a chain count does not fit 64 bits (an infinite or absurdly large point
/// density or photon energy): the count is never converted to an integer then.
struct ChainCountOverflow : std::length_error {
    using std::length_error::length_error;
};

struct EnergyChains {
    std::vector<std::vector<cdouble>> energies;
    std::vector<std::vector<double>> weights0, weights1;
};

/** Integration mode 0: zero bias (vb == 0) gives int(rho w) pairs [E, E + w] filling
 *  [mu - w, mu + w] with weights w/M; otherwise N = int((vb + 2w) rho) + 2 triples
 *  [E - w, E, E + w] whose centres run over [mu - vb/2 - w, mu + vb/2 + w] with
 *  trapezoid weights on the centre and 0 on the partners. weights1 is left empty: both
 *  weight lists are weights0. */
EnergyChains chains_mode0(double vb, double w, double rho, double eta, double mu);

/** Integration mode 1: the zero window (pairs below and above mu), the narrow window
 *  0 < vb < w (triples over the closed bias window, then pairs below it) and the wide
 *  window vb >= w (ceil(w rho) interleaved chains of ceil(vb/w) + 3 points forming one
 *  uniform grid of spacing w/ceil(w rho)). */
EnergyChains chains_mode1(double vb, double w, double rho, double eta, double mu);

/// The number of chain energies (all chains, every point) that the builder of
/// integration mode 0 (`mode0`) or 1 lays at these inputs, computed in floating point
/// from the same rules, so that a caller can check it before any chain is built: inf or
/// NaN for inputs that are, 0 where mode 0 has no chain.
double chain_points(bool mode0, double vb, double w, double rho);

/// Block `rank` of 0 .. n-1 split into `size` contiguous blocks whose lengths differ by at
/// most one, the longer blocks first (numpy.array_split of arange(n)).
std::vector<std::int64_t> split_block(std::int64_t n, std::int64_t size, std::int64_t rank);

/// numpy.linspace(a, b, n) for n >= 0.
std::vector<double> linspace(double a, double b, std::int64_t n);

}  // namespace kovra
