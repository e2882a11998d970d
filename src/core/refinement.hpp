#pragma once
/** Bookkeeping of the adaptive contour refinement.
 *
 * Zones: a zone of depth d is the integer of its path digit p followed by d child
 * digits 1..3; its children are 10z + 1, 10z + 2, 10z + 3 and its seven nodes have the
 * ids z·10^(maxdepth - d) + s, s = 1..7. Child m of a parent spans the parent's samples
 * 2m - 1 .. 2m + 1, so the ends of every child are Lobatto nodes of its parent and are
 * never computed twice.
 *
 * Decisions that every process must take alike (accept or split a zone) are taken here
 * from node values that reached every process unchanged: each node value has one
 * holder, the others contribute exact zeros to the reduction, and the Lobatto and
 * Kronrod sums are then formed in the same order everywhere. So decisions do not
 * depend on the number of processes nor on the reduction order of the MPI library.
 */
#include "core/quadrature.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace kovra::contour {

/// Items [begin, end) of n items kept by `rank` when they are cut into `size`
/// contiguous pieces, the first n mod size pieces one longer (numpy.array_split).
struct Range {
    std::size_t begin;
    std::size_t end;
    std::size_t size() const { return end - begin; }
};
Range split_range(std::size_t n, int size, int rank);

/// Depth of a zone: its number of decimal digits minus one.
inline int zone_depth(id_t zone) { return decimal_digits(zone) - 1; }
/// Path digit of a zone of the given depth (zone div 10^depth).
inline id_t zone_path_digit(id_t zone, int depth) { return zone / pow10(depth); }
/// Id of sample s of zone `zone` of depth `depth`.
id_t zone_node(id_t zone, int depth, int maxdepth, int s);

/// One hand-over: a child zone's end node takes the values of a parent node.
struct HandOver {
    id_t child;
    id_t parent;
    id_t path_index;
};
/// The start and end hand-overs of a zone of depth `depth` >= 1 (the new zone's samples 1
/// and 7 lie on the parent's samples 2m - 1 and 2m + 1, m = zone mod 10).
std::array<HandOver, 2> zone_hand_overs(id_t zone, int depth, int maxdepth);

/// Weights of the seven samples of a zone (Lobatto, Kronrod), from its digits.
std::array<NodeWeights, 7> zone_weights(id_t zone, int depth, int maxdepth, cdouble span);

/// Largest modulus of (Lobatto - Kronrod) over the n entries of a zone whose seven
/// node values are the rows of `values` (7 × n, row-major; absent nodes are zeros).
/// The sums run over the samples in order 1..7, so equal input gives equal output.
/// Returns NaN when a sum is not finite.
double zone_error(const cdouble* values, std::size_t n, const std::array<NodeWeights, 7>& w);

/// Coinciding neighbours in id order: the consecutive pairs (i, j) of the stable id
/// order whose energies differ by less than `tol` in modulus, in the order visited.
/// Adding the weight of i to j pair by pair and then dropping every i leaves a run of
/// coinciding nodes as one node, the one with the largest id, carrying all their weight.
std::vector<std::pair<std::size_t, std::size_t>> coinciding_neighbours(const std::vector<id_t>& nids,
                                                                       const std::vector<cdouble>& energies,
                                                                       double tol);

}  // namespace kovra::contour
