// The waves that enter the device from its leads (the analysis's scattering states) on the
// chains' parts: one sweep that folds the parts as the transmission does, every lead's
// sources carried in their own columns, zS - H - Sigma formed a layer at a time from S and
// H (no work matrix, no layer formed whole).
#include "split_solves.hpp"

#include "split_problem.hpp"

#include "core/gemm.hpp"
#include "core/streamed_sweeps.hpp"

#include <cmath>
#include <limits>

namespace kovra::lb {
namespace {

/// y += a b.
void add_product(const MatrixXc& a, const MatrixXc& b, MatrixXc& y) {
    kovra::gemm<cdouble>(cdouble(1), a, Op::N, b, Op::N, cdouble(1), y);
}

Eigen::VectorXd column_norms2(const MatrixXc& m) { return m.colwise().squaredNorm().transpose(); }

/// `b`'s rows on each part of a layer split into `parts` (b itself for a layer whole).
std::vector<MatrixXc> on_parts(const MatrixXc& b, const LayerParts& parts) {
    std::vector<MatrixXc> out;
    for (const auto& part : parts) out.push_back(parts.size() == 1 ? b : MatrixXc(b(part, Eigen::all)));
    return out;
}

}  // namespace

std::optional<py::list> split_lead_waves(py::object hsd, py::object zp, py::object sigma,
                                         const std::vector<std::optional<py::array>>& source_arrays,
                                         const std::vector<std::optional<py::array>>& incoming_arrays, double bound) {
    const cdouble z = py::cast<cdouble>(zp);
    std::vector<std::optional<MatrixXc>> sources(source_arrays.size()), incoming(incoming_arrays.size());
    for (std::size_t l = 0; l < sources.size() && l < incoming.size(); ++l) {
        if (!source_arrays[l] || !incoming_arrays[l]) continue;
        sources[l] = load<cdouble>(*source_arrays[l], "sources[" + std::to_string(l) + "]");
        incoming[l] = load<cdouble>(*incoming_arrays[l], "incoming[" + std::to_string(l) + "]");
    }
    SplitProblem pr = problem_of(hsd, sigma);
    const std::size_t nlead = pr.h_refs.layers.size();
    if (sources.size() != nlead || incoming.size() != nlead)
        raise_value_error("lead waves: one source (or None) per lead expected");
    const LayerOrbitals orbitals = layer_orbitals(hsd, pr, "lead waves");
    // lead l's columns are first[l] .. first[l] + its sources' columns of the sweep's m
    std::vector<Index> first(nlead, 0);
    Index m = 0;
    double scale = 1.0;
    for (std::size_t l = 0; l < nlead; ++l) {
        if (!sources[l]) continue;
        const MatrixXc& x = *sources[l];
        const auto e = static_cast<Index>(orbitals.chain[l].empty() ? 0 : orbitals.chain[l].back().size());
        if (orbitals.chain[l].empty()) raise_value_error("lead waves: lead " + std::to_string(l) + " has no layer");
        if (x.rows() != e || !incoming[l] || incoming[l]->rows() != e || incoming[l]->cols() != x.cols())
            raise_value_error("sources[" + std::to_string(l) +
                              "]: the source and the incoming part must have the rows of lead " + std::to_string(l) +
                              "'s end layer (" + std::to_string(e) + ") and one column each");
        first[l] = m;
        m += x.cols();
        if (x.size()) scale = std::max(scale, x.cwiseAbs().maxCoeff());
    }
    struct Waves {
        MatrixXc psi;
        Eigen::VectorXd residual, rhs;
    };
    std::vector<std::optional<Waves>> out(nlead);
    bool within = true;
    solve_released([&] {
        LayeredColumns<cdouble> x;
        Eigen::VectorXd r2, u2;
        double backward = 0.0;
        auto sweep = [&](const ChainSplit& split, FoldRatios& ratios) {
            StreamedBlocks blocks(pr, split, z);
            const LayeredStream<cdouble> a = blocks.stream();
            LayeredColumns<cdouble> rhs;
            rhs.chain.resize(nlead);
            SolveOptions<cdouble> options;
            options.first = first;
            options.columns = m;
            options.ratios = &ratios;
            for (std::size_t l = 0; l < nlead; ++l) {
                if (!sources[l]) continue;
                // the sources on the parts of the end layer (the last ones of the split chain)
                const LayerParts& parts = split.parts[l].back();
                rhs.chain[l].resize(a.layers(l));
                std::vector<MatrixXc> at = on_parts(*sources[l], parts);
                for (std::size_t k = 0; k < parts.size(); ++k)
                    rhs.chain[l][a.layers(l) - parts.size() + k].swap(at[k]);
            }
            x.c.resize(0, 0);
            x.chain.assign(nlead, {});
            for (std::size_t i = 0; i < nlead; ++i) x.chain[i].resize(a.layers(i));
            layered_solve<cdouble>(
                a, rhs,
                [&](std::size_t i, std::size_t p, MatrixXc& v) { (i == nlead ? x.c : x.chain[i][p]).swap(v); },
                options);
            if (!std::isinf(bound)) {
                // (against the sources' scale: the bound is G's)
                const double b2 = bound * bound * scale * scale;
                auto ok = [&](const MatrixXc& v) { return (v.cwiseAbs2().array() <= b2).all(); };
                within = ok(x.c);
                for (const auto& chain : x.chain)
                    for (const auto& v : chain) within = within && ok(v);
                if (!within) return;
            }
            // A psi - x for every wave at once, and the normwise backward error of the
            // columns where a fold met a part close to singular at a cut inside a layer
            LayeredColumns<cdouble> y;
            layered_product(a, x, y);
            Eigen::VectorXd b2 = Eigen::VectorXd::Zero(m), x2 = column_norms2(x.c);
            for (std::size_t l = 0; l < nlead; ++l) {
                for (std::size_t p = 0; p < rhs.chain[l].size(); ++p) {
                    const MatrixXc& b = rhs.chain[l][p];
                    if (!b.rows()) continue;
                    y.chain[l][p].middleCols(first[l], b.cols()) -= b;
                    b2.segment(first[l], b.cols()) += column_norms2(b);
                }
                for (const auto& v : x.chain[l]) x2 += column_norms2(v);
            }
            r2 = column_norms2(y.c);
            for (const auto& chain : y.chain)
                for (const auto& v : chain) r2 += column_norms2(v);
            backward = 0.0;
            if (cut_at_alarm(split, ratios, solve_alarm)) {
                const double big = a.mol.size() ? a.mol.cwiseAbs().maxCoeff() : 0.0;
                for (Index c = 0; c < m; ++c) {
                    const double size = big * std::sqrt(x2[c]) + std::sqrt(b2[c]);
                    backward = std::max(backward, size > 0 ? std::sqrt(r2[c]) / size : 0.0);
                }
            }
            // A u - x: u lives on E_l alone, so only E_l's parts and the part inside them
            // see it (each part's blocks asked for once, in order)
            u2 = Eigen::VectorXd::Zero(m);
            for (std::size_t l = 0; l < nlead; ++l) {
                if (!sources[l]) continue;
                const LayerParts& parts = split.parts[l].back();
                const std::size_t at = a.layers(l) - parts.size();
                const std::vector<MatrixXc> u = on_parts(*incoming[l], parts);
                std::vector<MatrixXc> v(parts.size());
                for (std::size_t k = 0; k < parts.size(); ++k) v[k] = -rhs.chain[l][at + k];
                MatrixXc inside;
                for (std::size_t k = 0; k < parts.size(); ++k) {
                    const LayerBlocks<cdouble> blk = a.source(l, at + k);
                    add_product(*blk.diag, u[k], v[k]);
                    if (k == 0) {
                        inside = MatrixXc::Zero(blk.up->rows(), u[k].cols());
                        add_product(*blk.up, u[k], inside);
                    } else {
                        add_product(*blk.up, u[k], v[k - 1]);
                        add_product(*blk.down, u[k - 1], v[k]);
                    }
                }
                Eigen::VectorXd n2 = column_norms2(inside);
                for (const auto& block : v) n2 += column_norms2(block);
                u2.segment(first[l], n2.size()) = n2;
            }
        };
        // As the lead solve: where the backward error shows that a part close to singular
        // at a cut inside a layer let the carried columns take on rounding, the cuts at
        // such parts are joined and the sweep done again.
        ChainSplit used = solve_adapting(pr, sweep, false);
        if (within && !(backward <= solve_tolerance)) used = solve_adapting(pr, sweep, true);
        if (!within) return;
        // each lead's columns of every block written where its orbitals lie, a block let go
        // once written (the columns are held once, not twice)
        for (std::size_t l = 0; l < nlead; ++l) {
            if (!sources[l]) continue;
            out[l] = Waves{MatrixXc::Zero(orbitals.nb, sources[l]->cols()), r2.segment(first[l], sources[l]->cols()).cwiseSqrt(),
                           u2.segment(first[l], sources[l]->cols()).cwiseSqrt()};
        }
        auto put = [&](MatrixXc& block, const IndexVec& rows, const std::vector<Index>* part) {
            for (std::size_t l = 0; l < nlead; ++l) {
                if (!out[l]) continue;
                MatrixXc& psi = out[l]->psi;
                for (Index c = 0; c < psi.cols(); ++c) {
                    const cdouble* from = block.data() + (first[l] + c) * block.rows();
                    cdouble* to = psi.data() + c * orbitals.nb;
                    for (Index r = 0; r < block.rows(); ++r)
                        to[rows[static_cast<std::size_t>(part ? (*part)[static_cast<std::size_t>(r)] : r)]] = from[r];
                }
            }
            block = MatrixXc();
        };
        put(x.c, orbitals.central, nullptr);
        for (std::size_t i = 0; i < nlead; ++i) {
            std::size_t r = 0;
            for (std::size_t p = 0; p < used.parts[i].size(); ++p) {
                const LayerParts& parts = used.parts[i][p];
                for (const auto& part : parts)
                    put(x.chain[i][r++], orbitals.chain[i][p], parts.size() == 1 ? nullptr : &part);
            }
        }
    });
    if (!within) return std::nullopt;
    auto vec = [](const Eigen::VectorXd& v) {
        py::array_t<double> a(v.size());
        std::copy(v.data(), v.data() + v.size(), a.mutable_data());
        return a;
    };
    py::list result;
    for (auto& w : out) {
        if (w)
            result.append(py::make_tuple(adopt(std::move(w->psi)), vec(w->residual), vec(w->rhs)));
        else
            result.append(py::none());
    }
    return result;
}

}  // namespace kovra::lb
