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
#include <numeric>
#include <tuple>

namespace kovra::lb {
namespace {

Eigen::VectorXd column_norms2(const MatrixXc& m) { return m.colwise().squaredNorm().transpose(); }

/// `b`'s rows on each part of a layer split into `parts` (b itself for a layer whole).
std::vector<MatrixXc> on_parts(const MatrixXc& b, const LayerParts& parts) {
    std::vector<MatrixXc> out;
    for (const auto& part : parts) out.push_back(parts.size() == 1 ? b : MatrixXc(b(part, Eigen::all)));
    return out;
}

/// The entries of a block (rows and columns within it) times a factor.
struct Entries {
    std::vector<Index> r, c;
    std::vector<cdouble> v;
};

/// A matrix stored by rows: the waves on every orbital, a row an orbital, as the residual
/// reads them entry by entry.
using ByRows = Eigen::Matrix<cdouble, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace

void Source::add_times(cdouble alpha, const std::vector<Index>& rows, const std::vector<Index>& cols, const cdouble* x,
                       cdouble* y, Index m) const {
    Entries e;
    if (re_ || cx_) {
        bool dense = false;
        visit([&](const auto& b) {
            using T = typename std::decay_t<decltype(b)>::Scalar;
            for (Index c = 0; c < b.cols(); ++c)
                for (Index r = 0; r < b.rows(); ++r)
                    if (b(r, c) != T(0)) {
                        e.r.push_back(r);
                        e.c.push_back(c);
                        e.v.push_back(alpha * cdouble(b(r, c)));
                    }
            dense = 10 * static_cast<Index>(e.v.size()) > b.rows() * b.cols();
            if (!dense) return;
            // (a dense block: its product, by columns transposed: (B X)^T = X^T B^T)
            MatrixXc xs(m, b.cols()), w;
            for (Index c = 0; c < b.cols(); ++c)
                xs.col(c) = Eigen::Map<const Eigen::VectorXcd>(x + cols[static_cast<std::size_t>(c)] * m, m);
            kovra::gemm<cdouble>(alpha, xs, Op::N, MatrixXc(b.template cast<cdouble>().conjugate()), Op::C, cdouble(0), w);
            for (Index r = 0; r < b.rows(); ++r)
                Eigen::Map<Eigen::VectorXcd>(y + rows[static_cast<std::size_t>(r)] * m, m) += w.col(r);
        });
        if (dense) return;
    } else if (complex_ ? bool(cv_) : bool(rv_)) {
        const int64_t *r = r_.data(), *c = c_.data();
        const py::ssize_t n = complex_ ? cv_.size() : rv_.size();
        for (py::ssize_t k = 0; k < n; ++k) {
            e.r.push_back(r[k]);
            e.c.push_back(c[k]);
            e.v.push_back(alpha * (complex_ ? cv_.data()[k] : cdouble(rv_.data()[k])));
        }
    }
    for (std::size_t k = 0; k < e.v.size(); ++k)
        Eigen::Map<Eigen::RowVectorXcd>(y + rows[static_cast<std::size_t>(e.r[k])] * m, m) +=
            e.v[k] * Eigen::Map<const Eigen::RowVectorXcd>(x + cols[static_cast<std::size_t>(e.c[k])] * m, m);
}

namespace {

/// y += alpha A x over the blocks of the layered matrix `a` (S or H of the container) on
/// the device's orbitals, x and y of m columns by rows.
void add_layered_times(const Sources& a, const LayerOrbitals& orbitals, cdouble alpha, const cdouble* x, cdouble* y,
                       Index m) {
    a.mol->add_times(alpha, orbitals.central, orbitals.central, x, y, m);
    for (std::size_t i = 0; i < orbitals.chain.size(); ++i)
        for (std::size_t p = 0; p < orbitals.chain[i].size(); ++p) {
            const IndexVec& at = orbitals.chain[i][p];
            const IndexVec& in = p == 0 ? orbitals.central : orbitals.chain[i][p - 1];
            a.diag[i][p].add_times(alpha, at, at, x, y, m);
            a.upc[i][p].add_times(alpha, in, at, x, y, m);
            a.dwnc[i][p].add_times(alpha, at, in, x, y, m);
        }
}

/// y[rows[a], :] -= Sigma(support, support) x[rows[a], :] over the self-energy's support
/// (`rows` its positions among x's rows), x and y of m columns by rows.
void subtract_sigma(const Source& sigma, const std::vector<Index>& support, const std::vector<Index>& rows,
                    const cdouble* x, cdouble* y, Index m) {
    if (support.empty()) return;
    const auto s = static_cast<Index>(support.size());
    MatrixXc block, xs(m, s), w;
    sigma.put(cdouble(1), &support, &support, cdouble(0), block);
    // (by columns, transposed: (Sigma X)^T = X^T Sigma^T)
    for (Index a = 0; a < s; ++a) xs.col(a) = Eigen::Map<const Eigen::VectorXcd>(x + rows[static_cast<std::size_t>(a)] * m, m);
    kovra::gemm<cdouble>(cdouble(1), xs, Op::N, MatrixXc(block.conjugate()), Op::C, cdouble(0), w);
    for (Index a = 0; a < s; ++a) Eigen::Map<Eigen::VectorXcd>(y + rows[static_cast<std::size_t>(a)] * m, m) -= w.col(a);
}

/** The residual of the waves psi (nb x m by rows, every lead's columns from first[l], on the
 *  device's orbitals) of the sources x[l] on each lead's end layer: (zS - H - Sigma) psi - x
 *  from the container's own blocks, read as they are held (a sparse model by its entries:
 *  no block formed, the split's layers not asked for again), and A u - x of each lead's
 *  incoming part u alone (u on its end layer). Column norms squared of both. */
std::pair<Eigen::VectorXd, Eigen::VectorXd> wave_residual(const SplitProblem& pr, const LayerOrbitals& orbitals,
                                                          cdouble z, const Eigen::Map<const ByRows>& psi,
                                                          const std::vector<Index>& first,
                                                          const std::vector<std::optional<MatrixXc>>& x,
                                                          const std::vector<std::optional<MatrixXc>>& u) {
    const Index m = psi.cols();
    const bool unit = pr.plan->s_identity;
    auto end_rows = [&](std::size_t i) {
        std::vector<Index> rows;
        for (Index a : pr.plan->ends[i]) rows.push_back(orbitals.chain[i].back()[static_cast<std::size_t>(a)]);
        return rows;
    };
    ByRows y = unit ? ByRows(z * psi) : ByRows::Zero(psi.rows(), m);
    add_layered_times(*pr.h, orbitals, cdouble(-1), psi.data(), y.data(), m);
    if (!unit) add_layered_times(*pr.s, orbitals, z, psi.data(), y.data(), m);
    for (std::size_t i = 0; i < orbitals.chain.size(); ++i)
        subtract_sigma(*pr.sigma[i], pr.plan->ends[i], end_rows(i), psi.data(), y.data(), m);
    Eigen::VectorXd u2 = Eigen::VectorXd::Zero(m);
    for (std::size_t l = 0; l < x.size(); ++l) {
        if (!x[l]) continue;
        const Index n = x[l]->cols();
        const IndexVec& end = orbitals.chain[l].back();
        for (std::size_t a = 0; a < end.size(); ++a) y.row(end[a]).segment(first[l], n) -= x[l]->row(static_cast<Index>(a));
        // A u - x: u lives on E_l alone, so only E_l's rows and those of the layer inside it
        // see it
        const std::size_t last = orbitals.chain[l].size() - 1;
        const auto inner = static_cast<Index>((last == 0 ? orbitals.central : orbitals.chain[l][last - 1]).size());
        IndexVec on_end(end.size()), on_inner(static_cast<std::size_t>(inner));
        std::iota(on_end.begin(), on_end.end(), Index(0));
        std::iota(on_inner.begin(), on_inner.end(), Index(0));
        const ByRows ur = *u[l];
        ByRows v = unit ? ByRows(z * ur - *x[l]) : ByRows(-*x[l]), w = ByRows::Zero(inner, n);
        pr.h->diag[l][last].add_times(cdouble(-1), on_end, on_end, ur.data(), v.data(), n);
        pr.h->upc[l][last].add_times(cdouble(-1), on_inner, on_end, ur.data(), w.data(), n);
        if (!unit) {
            pr.s->diag[l][last].add_times(z, on_end, on_end, ur.data(), v.data(), n);
            pr.s->upc[l][last].add_times(z, on_inner, on_end, ur.data(), w.data(), n);
        }
        subtract_sigma(*pr.sigma[l], pr.plan->ends[l], pr.plan->ends[l], ur.data(), v.data(), n);
        u2.segment(first[l], n) = v.colwise().squaredNorm().transpose() + w.colwise().squaredNorm().transpose();
    }
    Eigen::RowVectorXd rr = Eigen::RowVectorXd::Zero(m);
    for (Index r = 0; r < y.rows(); ++r) rr += y.row(r).cwiseAbs2();
    return {rr.transpose(), u2};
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
    // Every lead's waves psi (nb x m) by rows (a wave's entries on an orbital together, as
    // the match and the residual read them), held as its transpose by columns; the column
    // norms of A psi - x and of A u - x.
    MatrixXc psi_t;
    Eigen::VectorXd r2, u2;
    bool within = true;
    solve_released([&] {
        LayeredColumns<cdouble> x;
        bool alarm = false;
        double big = 0.0;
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
            // (whether a fold met a part close to singular at a cut inside a layer: the
            // backward error of the columns tells then, against the central block's size)
            alarm = cut_at_alarm(split, ratios, solve_alarm);
            big = alarm && a.mol.size() ? a.mol.cwiseAbs().maxCoeff() : 0.0;
        };
        ChainSplit used = solve_adapting(pr, sweep, false);
        if (!within) return;
        auto put = [&](MatrixXc& block, const IndexVec& rows, const std::vector<Index>* part) {
            for (Index r = 0; r < block.rows(); ++r) {
                cdouble* to = psi_t.data() + rows[static_cast<std::size_t>(part ? (*part)[static_cast<std::size_t>(r)] : r)] * m;
                for (Index c = 0; c < m; ++c) to[c] = block(r, c);
            }
            block = MatrixXc();
        };
        // each lead's waves written where its orbitals lie, a block let go once written
        // (the columns are held once, not twice), and their residuals from them
        auto write = [&] {
            psi_t = MatrixXc::Zero(m, orbitals.nb);
            put(x.c, orbitals.central, nullptr);
            for (std::size_t i = 0; i < nlead; ++i) {
                std::size_t r = 0;
                for (std::size_t p = 0; p < used.parts[i].size(); ++p) {
                    const LayerParts& parts = used.parts[i][p];
                    for (const auto& part : parts)
                        put(x.chain[i][r++], orbitals.chain[i][p], parts.size() == 1 ? nullptr : &part);
                }
            }
            const Eigen::Map<const ByRows> psi(psi_t.data(), orbitals.nb, m);
            std::tie(r2, u2) = wave_residual(pr, orbitals, z, psi, first, sources, incoming);
            double backward = 0.0;
            if (alarm) {
                const Eigen::VectorXd x2 = psi_t.rowwise().squaredNorm();
                Eigen::VectorXd b2 = Eigen::VectorXd::Zero(m);
                for (std::size_t l = 0; l < nlead; ++l)
                    if (sources[l]) b2.segment(first[l], sources[l]->cols()) = column_norms2(*sources[l]);
                for (Index c = 0; c < m; ++c) {
                    const double size = big * std::sqrt(x2[c]) + std::sqrt(b2[c]);
                    backward = std::max(backward, size > 0 ? std::sqrt(r2[c]) / size : 0.0);
                }
            }
            return backward;
        };
        // As the lead solve: where the backward error shows that a part close to singular
        // at a cut inside a layer let the carried columns take on rounding, the cuts at
        // such parts are joined and the sweep done again.
        if (!(write() <= solve_tolerance)) {
            used = solve_adapting(pr, sweep, true);
            if (!within) return;
            write();
        }
    });
    if (!within) return std::nullopt;
    auto vec = [](const Eigen::VectorXd& v) {
        py::array_t<double> a(v.size());
        std::copy(v.data(), v.data() + v.size(), a.mutable_data());
        return a;
    };
    // (psi^T by columns is psi by rows: the array's transpose is psi, each lead's columns a
    // view of it)
    const py::object all = adopt(std::move(psi_t)).attr("T");
    py::list result;
    for (std::size_t l = 0; l < nlead; ++l) {
        if (!sources[l]) {
            result.append(py::none());
            continue;
        }
        const Index n = sources[l]->cols();
        const py::slice columns(first[l], first[l] + n, 1);
        result.append(py::make_tuple(all[py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns)],
                                     vec(r2.segment(first[l], n).cwiseSqrt()), vec(u2.segment(first[l], n).cwiseSqrt())));
    }
    return result;
}

}  // namespace kovra::lb
