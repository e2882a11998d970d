// The analysis's solves for columns on the leads' end layers, on the chains' parts: G(., E_l) b
// for the columns b of one lead's end layer or of every lead's, and the eigen-channels from
// the same sweep (the broadening's columns mixed where the lead's chain is carried). The work
// matrix is formed on the parts' pattern straight from S and H (split_solves.cpp, split_problem.hpp).
#include "split_solves.hpp"

#include "split_problem.hpp"

#include "core/dense_lapack.hpp"
#include "core/gemm.hpp"
#include "pyutil/errors.hpp"

#include <cmath>
#include <functional>
#include <numeric>

namespace kovra::lb {
namespace {

/// The normwise backward error |a x s - b s| / (max|C| |x s| + |b s|) of the solution x of
/// a x = b along a fixed combination s of its columns (phases spread round the circle: no
/// column cancels another), which a solve that lost digits shows as well as all columns
/// would, for the cost of one column (C the central block, whose largest entry stands for
/// A's: scanning every block costs as much as the solve's products). b's blocks of no
/// rows are zero.
double backward_error(const LayeredStream<cdouble>& a, const LayeredColumns<cdouble>& x,
                      const LayeredColumns<cdouble>& b) {
    const Index m = x.c.cols();
    Eigen::VectorXcd mix(m);
    for (Index j = 0; j < m; ++j) mix[j] = std::polar(1.0, 2.399963229728653 * static_cast<double>(j));
    auto along = [&](const LayeredColumns<cdouble>& v) {
        LayeredColumns<cdouble> out;
        out.c = v.c.rows() ? MatrixXc(v.c * mix) : MatrixXc();
        out.chain.resize(v.chain.size());
        for (std::size_t i = 0; i < v.chain.size(); ++i)
            for (const auto& block : v.chain[i])
                out.chain[i].push_back(block.rows() ? MatrixXc(block * mix) : MatrixXc());
        return out;
    };
    const LayeredColumns<cdouble> xs = along(x), bs = along(b);
    LayeredColumns<cdouble> y;
    layered_product(a, xs, y);
    double r2 = 0.0, x2 = xs.c.squaredNorm(), b2 = 0.0, big2 = a.mol.size() ? a.mol.cwiseAbs2().maxCoeff() : 0.0;
    if (bs.c.rows()) {
        y.c -= bs.c;
        b2 += bs.c.squaredNorm();
    }
    r2 += y.c.squaredNorm();
    for (std::size_t i = 0; i < y.chain.size(); ++i)
        for (std::size_t p = 0; p < y.chain[i].size(); ++p) {
            if (i < bs.chain.size() && p < bs.chain[i].size() && bs.chain[i][p].rows()) {
                y.chain[i][p] -= bs.chain[i][p];
                b2 += bs.chain[i][p].squaredNorm();
            }
            r2 += y.chain[i][p].squaredNorm();
            x2 += xs.chain[i][p].squaredNorm();
        }
    const double scale = std::sqrt(big2 * x2) + std::sqrt(b2);
    return scale > 0 ? std::sqrt(r2) / scale : 0.0;
}

/// What the columns G(., E_l) b are mixed by: C from G(E_l, E_l) b and Sigma_in at the
/// end layer's own solve (`at_end`, end_solve's mix), where the energy is real, the
/// device has two leads and H and S are Hermitian (Sigma_in's broadening is then the other
/// lead's); else C from x on the centre and the other chains (`deferred`, layered_solve's
/// deferred chain).
struct LeadMix {
    std::function<MatrixXc(const MatrixXc&, const MatrixXc&)> at_end;
    std::function<MatrixXc(const LayeredColumns<cdouble>&, const ChainSplit&)> deferred;
};

/// What split_lead_solve, split_ends_solve and split_lead_channels share: x = G(., E_i) b_i
/// for every lead i with columns b_i (`bs[i]`, null where none; the leads' columns side by
/// side in their order), mixed by what `mix` makes of it where given (b on lead `lead`
/// alone), on the nb orbitals: written into `into` where given (an empty matrix returned),
/// else into a new matrix.
std::optional<MatrixXc> lead_solve_on_split(py::object hsd, py::object zp, py::object sigma, std::size_t lead,
                                            const std::vector<const MatrixXc*>& bs, double bound, const LeadMix* mix,
                                            const ColumnsInto* into = nullptr) {
    const cdouble z = py::cast<cdouble>(zp);
    SplitProblem pr = problem_of(hsd, sigma);
    const std::size_t nlead = pr.h_refs.layers.size();
    require(lead < nlead && bs.size() == nlead);  // the container checked it
    const LayerOrbitals orbitals = layer_orbitals(hsd, pr, "lead solve");
    std::vector<Index> offset(nlead, 0);
    Index columns = 0;
    for (std::size_t i = 0; i < nlead; ++i) {
        if (!bs[i]) continue;
        const IndexVec& end = orbitals.chain[i].back();
        if (bs[i]->rows() != static_cast<Index>(end.size()))
            raise_value_error("lead solve: " + std::to_string(bs[i]->rows()) + " rows for lead " + std::to_string(i) +
                              "'s end layer of " + std::to_string(end.size()) + " orbitals");
        offset[i] = columns;
        columns += bs[i]->cols();
    }
    const bool end_route = mix && mix->at_end && z.imag() == 0.0 && nlead == 2 && hermitian_h(pr) && hermitian_s(pr);
    MatrixXc out;
    bool within = true;
    solve_released([&] {
        LayeredColumns<cdouble> x;
        double backward = 0.0;
        auto sweep = [&](const ChainSplit& split, FoldRatios& ratios) {
            backward = 0.0;
            StreamedBlocks blocks(pr, split, z);
            const LayeredStream<cdouble> a = blocks.stream();
            // each b on the parts of its end layer (the last ones of the split chain), in
            // its own columns
            LayeredColumns<cdouble> rhs;
            rhs.chain.resize(nlead);
            bool beyond_last = false;  // b has a nonzero row outside the last part
            for (std::size_t i = 0; i < nlead; ++i) {
                if (!bs[i]) continue;
                const MatrixXc& b = *bs[i];
                const bool alone = b.cols() == columns;
                rhs.chain[i].resize(a.layers(i));
                const LayerParts& parts = split.parts[i].back();
                const std::size_t at = a.layers(i) - parts.size();
                for (std::size_t k = 0; k < parts.size(); ++k) {
                    MatrixXc& block = rhs.chain[i][at + k];
                    if (parts.size() == 1 && alone) {
                        block = b;
                        continue;
                    }
                    block.setZero(static_cast<Index>(parts[k].size()), columns);
                    for (std::size_t r = 0; r < parts[k].size(); ++r)
                        block.row(static_cast<Index>(r)).segment(offset[i], b.cols()) =
                            b.row(parts.size() == 1 ? static_cast<Index>(r) : parts[k][r]);
                    beyond_last = beyond_last || (k + 1 < parts.size() && !block.isZero(0.0));
                }
            }
            MatrixXc c;
            if (end_route && !beyond_last) {
                x.c.resize(0, 0);
                x.chain.assign(nlead, {});
                for (std::size_t i = 0; i < nlead; ++i) x.chain[i].resize(a.layers(i));
                end_solve<cdouble>(
                    a, lead, rhs.chain[lead].back(),
                    [&](const MatrixXc& gb, const MatrixXc& sigma_in) { return c = mix->at_end(gb, sigma_in); },
                    [&](std::size_t i, std::size_t p, MatrixXc& v) { (i == nlead ? x.c : x.chain[i][p]).swap(v); },
                    &ratios);
            } else if (mix) {
                layered_solve<cdouble>(a, rhs, x, &ratios, lead, [&](const LayeredColumns<cdouble>& part) {
                    return c = mix->deferred(part, split);
                });
            } else {
                layered_solve(a, rhs, x, &ratios);
            }
            if (cut_at_alarm(split, ratios, solve_alarm)) {
                if (mix)
                    for (auto& block : rhs.chain[lead])
                        if (block.rows()) block = (block * c).eval();
                backward = backward_error(a, x, rhs);
            }
        };
        // A part close to singular at this energy (a fold's pivots spread at a cut
        // inside a layer) may let the carried columns take on rounding: where the
        // normwise backward error of the solution, |A x - b| / (|A| |x| + |b|), shows
        // it, the cuts at such parts are joined and the sweep done again.
        Adapting adapting;
        ChainSplit used = solve_adapting(pr, sweep, false, &adapting);
        if (!(backward <= solve_tolerance)) used = solve_adapting(pr, sweep, true, &adapting);
        // x's blocks written once, each where its orbitals lie, into the caller's matrix or
        // a new one (zero where no block lies)
        const Index m = x.c.cols();
        cdouble* to = nullptr;
        Index ld = orbitals.nb;
        double factor = 1.0;
        if (into) {
            if (into->rows != orbitals.nb || into->cols < m)
                throw std::invalid_argument("lead solve: the matrix to write into does not fit the columns");
            to = into->data;
            ld = into->ld;
            factor = into->factor;
        } else {
            out.setZero(orbitals.nb, m);
            to = out.data();
        }
        std::vector<Index> at;
        auto put = [&](const MatrixXc& block, const IndexVec& rows, const std::vector<Index>* part) {
            at.resize(static_cast<std::size_t>(block.rows()));
            for (Index r = 0; r < block.rows(); ++r)
                at[static_cast<std::size_t>(r)] = rows[static_cast<std::size_t>(part ? (*part)[static_cast<std::size_t>(r)] : r)];
            for (Index c = 0; c < block.cols(); ++c) {
                cdouble* col = to + c * ld;
                const cdouble* from = block.data() + c * block.rows();
                if (factor == 1.0)
                    for (Index r = 0; r < block.rows(); ++r) col[at[static_cast<std::size_t>(r)]] = from[r];
                else
                    for (Index r = 0; r < block.rows(); ++r) col[at[static_cast<std::size_t>(r)]] = factor * from[r];
            }
        };
        put(x.c, orbitals.central, nullptr);
        for (std::size_t i = 0; i < x.chain.size(); ++i) {
            std::size_t r = 0;
            for (std::size_t p = 0; p < used.parts[i].size(); ++p) {
                const LayerParts& parts = used.parts[i][p];
                for (const auto& part : parts)
                    put(x.chain[i][r++], orbitals.chain[i][p], parts.size() == 1 ? nullptr : &part);
            }
        }
        if (!std::isinf(bound)) {
            const double b2 = bound * std::abs(factor) * bound * std::abs(factor);
            for (Index c = 0; c < m && within; ++c)
                within = (Eigen::Map<const Eigen::VectorXcd>(to + c * ld, orbitals.nb).cwiseAbs2().array() <= b2).all();
        }
    });
    if (!within) return std::nullopt;
    return out;
}

}  // namespace

std::optional<py::array> split_lead_solve(py::object hsd, py::object zp, py::object sigma, std::size_t lead,
                                          const MatrixXc& b, double bound) {
    std::vector<const MatrixXc*> bs(py::len(hsd.attr("ll_index")), nullptr);
    require(lead < bs.size());  // the container checked it
    bs[lead] = &b;
    auto x = lead_solve_on_split(hsd, zp, sigma, lead, bs, bound, nullptr);
    if (!x) return std::nullopt;
    return adopt(std::move(*x));
}

std::optional<py::array> split_ends_solve(py::object hsd, py::object zp, py::object sigma,
                                          const std::vector<MatrixXc>& b, double bound) {
    std::vector<const MatrixXc*> bs;
    std::size_t first = b.size();
    for (std::size_t i = 0; i < b.size(); ++i) {
        bs.push_back(b[i].cols() ? &b[i] : nullptr);
        if (b[i].cols() && first == b.size()) first = i;
    }
    if (first == b.size()) raise_value_error("lead solve: no columns on any lead's end layer");
    auto x = lead_solve_on_split(hsd, zp, sigma, first, bs, bound, nullptr);
    if (!x) return std::nullopt;
    return adopt(std::move(*x));
}

std::optional<std::pair<Eigen::VectorXd, py::object>> split_lead_channels(py::object hsd, py::object zp,
                                                                          py::object sigma, std::size_t lead,
                                                                          const MatrixXc& b, std::size_t to,
                                                                          const MatrixXc& gamma_to, double bound,
                                                                          const ColumnsInto* into) {
    const std::size_t nlead = py::len(hsd.attr("ll_index"));
    if (to >= nlead || to == lead) raise_index_error("lead channels: no lead " + std::to_string(to) + " to go into");
    Eigen::VectorXd tau;
    bool solved = true;
    // C: M's orthonormal eigenvectors by descending eigenvalue (tau), M = g^H gamma g
    auto channels_of = [&](const MatrixXc& g, const MatrixXc& gamma) -> MatrixXc {
        MatrixXc gg, m;
        kovra::gemm<cdouble>(cdouble(1), gamma, Op::N, g, Op::N, cdouble(0), gg);
        kovra::gemm<cdouble>(cdouble(1), g, Op::C, gg, Op::N, cdouble(0), m);
        m = (0.5 * (m + m.adjoint())).eval();
        Eigen::VectorXd w;
        solved = m.size() == 0 || kovra::hermitian_eigen(m, w) == 0;
        if (!solved) return MatrixXc::Identity(b.cols(), b.cols());
        std::vector<Index> order(static_cast<std::size_t>(w.size()));
        std::iota(order.begin(), order.end(), Index(0));
        std::stable_sort(order.begin(), order.end(), [&](Index i, Index j) { return w[i] > w[j]; });
        MatrixXc c(m.rows(), m.cols());
        tau.resize(w.size());
        for (Index k = 0; k < w.size(); ++k) {
            tau[k] = w[order[static_cast<std::size_t>(k)]];
            c.col(k) = m.col(order[static_cast<std::size_t>(k)]);
        }
        return c;
    };
    LeadMix mix;
    // At a real energy: G(E_to, E_l) b's flux into lead `to`, (G b)^H Gamma_to (G b), is
    // G(E_l, E_l) b's into the rest of the device, whose broadening there is Gamma_to
    // carried through the layers between.
    mix.at_end = [&](const MatrixXc& gb, const MatrixXc& sigma_in) {
        return channels_of(gb, cdouble(0, 1) * (sigma_in - sigma_in.adjoint()));
    };
    mix.deferred = [&](const LayeredColumns<cdouble>& x, const ChainSplit& split) -> MatrixXc {
        // G(E_to, E_l) b from the end layer's parts, in the layer's order
        const LayerParts& parts = split.parts[to].back();
        const std::size_t first = x.chain[to].size() - parts.size();
        Index n = 0;
        for (const auto& part : parts) n += static_cast<Index>(part.size());
        if (gamma_to.rows() != n || gamma_to.cols() != n) throw std::invalid_argument("the broadening does not fit");
        MatrixXc g(n, b.cols());
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const MatrixXc& block = x.chain[to][first + k];
            for (Index r = 0; r < block.rows(); ++r)
                g.row(parts.size() == 1 ? r : parts[k][static_cast<std::size_t>(r)]) = block.row(r);
        }
        return channels_of(g, gamma_to);
    };
    std::vector<const MatrixXc*> bs(nlead, nullptr);
    bs[lead] = &b;
    auto x = lead_solve_on_split(hsd, zp, sigma, lead, bs, bound, &mix, into);
    if (!solved) kovra::py::raise_linalg_error("lead channels: the Hermitian eigensolver did not converge");
    if (!x) return std::nullopt;
    return std::pair(std::move(tau), into ? py::object(py::none()) : py::object(adopt(std::move(*x))));
}

}  // namespace kovra::lb
