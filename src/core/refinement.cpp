/*
 * Does the zone arithmetic of adaptive refinement: it shares items out over ranks, derives node
 * ids from zone ids, and estimates a zone's error. A zone id times a power of ten leaves room for
 * the unused levels and the sample digit. zone_weights supplies the weights that zone_error
 * applies to a zone's seven rows of values. The functions keep no state.
 */
#include "core/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace kovra::contour {

Range split_range(std::size_t n, int size, int rank) {
    if (size < 1) throw std::invalid_argument("communicator size must be at least 1");
    if (rank < 0 || rank >= size) throw std::invalid_argument("rank outside the communicator");
    const auto s = static_cast<std::size_t>(size);
    const auto r = static_cast<std::size_t>(rank);
    const std::size_t base = n / s, extra = n % s;
    // The ranks before this one hold min(r, extra) of the longer pieces. For n = 10 and size = 4,
    // base = 2 and extra = 2, so rank 2 gets [6, 8). With fewer items than ranks, the last ranks
    // get empty ranges.
    const std::size_t begin = r * base + std::min(r, extra);
    return {begin, begin + base + (r < extra ? 1 : 0)};
}

id_t zone_node(id_t zone, int depth, int maxdepth, int s) {
    if (depth < 0 || depth >= maxdepth)
        throw std::out_of_range("zone depth " + std::to_string(depth) + " outside 0.." +
                                std::to_string(maxdepth - 1));
    return id_affine(zone, pow10(maxdepth - depth), s);
}

std::array<HandOver, 2> zone_hand_overs(id_t zone, int depth, int maxdepth) {
    if (depth < 1) throw std::out_of_range("a hand-over needs a zone of depth at least 1");
    const id_t order = pow10(maxdepth - depth);
    const id_t m = zone % 10;
    const id_t path_index = zone / pow10(depth) - 1;
    // Clearing the last digit gives the parent's id base. Zone 123 of depth 2 with maxdepth 4 has
    // order = 100, m = 3 and parent_base = 12000, so nodes 12301 and 12307 take the values of
    // 12005 and 12007.
    const id_t parent_base = id_affine(zone - m, order);
    return {HandOver{id_affine(zone, order, 1), parent_base + 2 * m - 1, path_index},
            HandOver{id_affine(zone, order, 7), parent_base + 2 * m + 1, path_index}};
}

std::array<NodeWeights, 7> zone_weights(id_t zone, int depth, int maxdepth, cdouble span) {
    if (depth < 0 || depth >= maxdepth)
        throw std::out_of_range("zone depth " + std::to_string(depth) + " outside 0.." +
                                std::to_string(maxdepth - 1));
    // Digits of the zone after its path digit, then zeros for the unused levels.
    std::vector<id_t> flags(static_cast<std::size_t>(maxdepth), 0);
    const auto child = id_digits(zone, depth + 1);
    for (int j = 1; j <= depth; ++j) flags[static_cast<std::size_t>(j - 1)] = child[static_cast<std::size_t>(j)];
    std::array<NodeWeights, 7> out{};
    for (int s = 1; s <= 7; ++s) {
        flags.back() = s;
        out[static_cast<std::size_t>(s - 1)] = gauss_weights(flags, span);
    }
    return out;
}

double zone_error(const cdouble* values, std::size_t n, const std::array<NodeWeights, 7>& w) {
    double err = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        cdouble lobatto = 0.0, kronrod = 0.0;
        for (std::size_t s = 0; s < 7; ++s) {
            const cdouble f = values[s * n + i];
            lobatto += f * w[s].lobatto;
            kronrod += f * w[s].kronrod;
        }
        const double e = std::abs(lobatto - kronrod);
        // std::max would drop a NaN, because comparing with it is false, and the zone would then
        // look converged; returning at once keeps the failure visible.
        if (!std::isfinite(e)) return std::numeric_limits<double>::quiet_NaN();
        err = std::max(err, e);
    }
    return err;
}

std::vector<std::pair<std::size_t, std::size_t>> coinciding_neighbours(const std::vector<id_t>& nids,
                                                                       const std::vector<cdouble>& energies,
                                                                       double tol) {
    if (nids.size() != energies.size()) throw std::invalid_argument("ids and energies differ in length");
    std::vector<std::size_t> order(nids.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return nids[a] < nids[b]; });
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        const std::size_t i = order[k], j = order[k + 1];
        // Each node is compared with its predecessor in id order, not with the start of the run,
        // so a chain of close nodes can span more than tol. The pairs hold positions in the input
        // vectors, not ids.
        if (std::abs(energies[i] - energies[j]) < tol) pairs.emplace_back(i, j);
    }
    return pairs;
}

}  // namespace kovra::contour
