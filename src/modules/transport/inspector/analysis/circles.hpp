#pragma once
// The leads' self-energies on the circles round a point where their Bloch factors meet, as
// the analysis walks them (branch_points.cpp): one circle per radius, each lead's
// continuation (LeadSelfEnergy.continued) turn after turn until it comes back.
#include "inspector.hpp"

#include <map>
#include <optional>
#include <vector>

namespace kovra::inspector {

constexpr int points_per_turn = 24;
/// The most turns a device's circle is walked: beyond them (a zigzag ribbon of more than 24
/// chains) its samples, 8 a turn, cost more device solves than the route at the energy.
constexpr std::int64_t max_circle_turns = 24;

/// The self-energies of every lead on one circle around the touching point.
struct Circle {
    std::int64_t samples = 0;           ///< turns x points_per_turn, or a third of that
    std::int64_t per_turn = 0;          ///< samples per turn
    std::int64_t turns = 1;
    std::int64_t every = 1;             ///< the samples taken: every one, or every third, round the turns
    std::vector<py::object> leads;      ///< per lead: its continuation's blocks
    std::vector<std::int64_t> picks;    ///< per sample, per lead: the index of its block among them
    int side = 1;                       ///< the ray the mirror is taken across: arg h = 0 (1) or pi/turns (-1)
    double e0 = 0.0, rho = 0.0;
    py::tuple tokens;                   ///< per lead, its continuation's token (None where one has none)
    /// Lead i's self-energy block at sample j.
    py::object block(std::int64_t j, std::int64_t i) const {
        return leads[static_cast<std::size_t>(i)][py::int_(picks[static_cast<std::size_t>(j) * leads.size() + i])];
    }
    /// Every lead's block at sample j, as the solves take them.
    py::list sigma(std::int64_t j) const {
        py::list out;
        for (std::size_t i = 0; i < leads.size(); ++i) out.append(block(j, static_cast<std::int64_t>(i)));
        return out;
    }
    /// The energy of sample j.
    cdouble z(std::int64_t j) const;
    /// The sample at the mirror image of sample j across the ray of `side` (conj(h) for 1;
    /// exp(2 pi i / m) conj(h) for -1: the two sides are two functions of h, one limit).
    std::int64_t mirror(std::int64_t j) const {
        if (side > 0) return samples - 1 - j;
        return ((per_turn - 1 - j) % samples + samples) % samples;
    }
};

/// Samples of a circle that stand for it where a few of them tell enough: every `stride`-th
/// (stride odd, dividing the samples), from `first`, so chosen that the mirror image of each
/// one (Circle::mirror) is one of them. They lie evenly round the circle in h, half a step
/// off theta = 0 for side 1 and turned by a fraction of a step for -1, which changes the
/// phases of the coefficients of their series and not their sizes.
struct Sparse {
    std::int64_t stride = 1, first = 0;
    std::int64_t count(const Circle& c) const { return c.samples / stride; }
    std::int64_t sample(std::int64_t a) const { return stride * a + first; }
};

/// Sparse samples of `c`, the fewest strides that leave at least 16 of them; none where the
/// circle has fewer than 48 samples or no odd stride divides them.
std::optional<Sparse> sparse_samples(const Circle& c);

/// The circles of one call round E0 on the side `side`, by radius: each made once in the
/// call, from the leads' continuations. Those the process keeps for the radii the call may
/// walk are asked of each lead at once (LeadSelfEnergy.continued_kept): a later energy next
/// to E0 walks some 5 to 15 radii, and asking each lead for each of them cost as much as
/// the rest of the walk.
class Circles {
public:
    Circles(py::object self, std::int64_t nlead, double e0, int side, const std::vector<double>& rhos);
    /// The circle of radius `rho` (nothing where a lead's continuation cannot be followed
    /// there, or the leads' turns are too many).
    const std::optional<Circle>& at(double rho);

private:
    py::object continued(std::int64_t lead, double rho) const;
    std::optional<Circle> make(double rho) const;
    py::object selfenergies_;
    std::int64_t nlead_;
    double e0_;
    int side_;
    std::vector<py::object> kept_;  ///< per lead: {radius: continuation} kept, or None
    std::map<double, std::optional<Circle>> made_;
};

}  // namespace kovra::inspector
