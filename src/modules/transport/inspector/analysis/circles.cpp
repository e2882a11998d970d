#include "circles.hpp"

#include <cmath>
#include <numeric>

namespace kovra::inspector {

namespace {
constexpr double pi = 3.141592653589793238462643383279502884;
}  // namespace

std::optional<Sparse> sparse_samples(const Circle& c) {
    if (c.samples < 48) return std::nullopt;
    for (std::int64_t s = 3; c.samples / s >= 16; s += 2) {
        if (c.samples % s) continue;
        // (the mirror of j = s a + f is K - 1 - j, or per_turn - 1 - j mod K: of the same
        // residue mod s where 2 f = K - 1, or per_turn - 1, mod s)
        const std::int64_t target = ((c.side > 0 ? c.samples : c.per_turn) - 1) % s;
        for (std::int64_t f = 0; f < s; ++f)
            if ((2 * f) % s == target) return Sparse{s, f};
    }
    return std::nullopt;
}


cdouble Circle::z(std::int64_t i) const {
    const std::int64_t j = every * i + (every - 1) / 2;  // of all the samples round the turns
    const double phi = 2.0 * pi * (static_cast<double>(j) + 0.5) / points_per_turn;
    return e0 + rho * std::exp(cdouble(0.0, phi));
}

Circles::Circles(py::object self, std::int64_t nlead, double e0, int side, const std::vector<double>& rhos)
    : selfenergies_(self.attr("selfenergies")), nlead_(nlead), e0_(e0), side_(side) {
    py::list radii;
    for (double rho : rhos) radii.append(rho);
    for (std::int64_t i = 0; i < nlead_; ++i) {
        py::object se = selfenergies_[py::int_(i)];
        kept_.push_back(py::hasattr(se, "continued_kept") ? se.attr("continued_kept")(e0_, radii, points_per_turn)
                                                          : py::none());
    }
}

py::object Circles::continued(std::int64_t lead, double rho) const {
    const py::object& kept = kept_[static_cast<std::size_t>(lead)];
    if (!kept.is_none()) {
        py::object found = kept.attr("get")(rho, py::ellipsis());
        if (!found.is(py::ellipsis())) return found;
    }
    return selfenergies_[py::int_(lead)].attr("continued")(e0_, rho, points_per_turn);
}

const std::optional<Circle>& Circles::at(double rho) {
    const auto it = made_.find(rho);
    if (it != made_.end()) return it->second;
    return made_.emplace(rho, make(rho)).first->second;
}

std::optional<Circle> Circles::make(double rho) const {
    // Each lead's blocks on the circle, turn after turn until they come back; from 6 turns
    // on every third sample (j = 3i + 1: the set stays closed under conj(h)).
    std::vector<py::object> blocks;
    std::vector<std::int64_t> lead_turns;
    std::int64_t turns = 1;
    py::tuple tokens(nlead_);
    for (std::int64_t i = 0; i < nlead_; ++i) {
        py::object res = continued(i, rho);
        if (res.is_none()) return std::nullopt;
        auto [t, b] = unpack_two(res);
        const auto ti = py::cast<std::int64_t>(t);
        const auto len = static_cast<std::int64_t>(py::len(b));
        if (ti < 1 || (len != ti * points_per_turn && 3 * len != ti * points_per_turn)) return std::nullopt;
        turns = std::lcm(turns, ti);
        blocks.push_back(b);
        lead_turns.push_back(ti);
        py::object first = b[py::int_(0)];
        tokens[static_cast<std::size_t>(i)] = py::getattr(first, "circle", py::none());
    }
    if (turns > max_circle_turns) return std::nullopt;
    const std::int64_t every = turns >= 6 ? 3 : 1, all = turns * points_per_turn;
    Circle c;
    c.samples = all / every;
    c.per_turn = points_per_turn / every;
    c.turns = turns;
    c.side = side_;
    c.e0 = e0_;
    c.rho = rho;
    c.tokens = tokens;
    c.every = every;
    c.leads = blocks;
    c.picks.reserve(static_cast<std::size_t>(c.samples) * blocks.size());
    for (std::int64_t i = 0; i < c.samples; ++i) {
        const std::int64_t j = every * i + (every - 1) / 2;  // of all the samples round the turns
        for (std::size_t l = 0; l < blocks.size(); ++l) {
            const auto len = static_cast<std::int64_t>(py::len(blocks[l]));
            const std::int64_t lead_all = lead_turns[l] * points_per_turn, lead_every = lead_all / len;
            const std::int64_t jl = j % lead_all;
            if (jl % lead_every != (lead_every - 1) / 2) return std::nullopt;  // (a lead's samples miss it)
            c.picks.push_back(jl / lead_every);
        }
    }
    return c;
}

}  // namespace kovra::inspector
