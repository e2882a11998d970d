/*
 * Reads the point where Bloch factors meet, and its scale, off the leads' self-energy blocks, and
 * supplies the header's walks with transmissions on each circle and with measures of how far to
 * believe them. For a circle, the self-energies and G's blocks are gathered at the samples first,
 * and then each sample is combined with its mirror image into one trace per lead pair. Sparse
 * samples feed the early decision whether a walk is worth making, and the rows solved for them can
 * be reused when the whole circle is wanted. G's blocks, T and sparse T are kept under separate
 * keys, so a later request can start from whichever of them is there. The error helpers turn two
 * circles' series into one discord and one series into its own relative error.
 */
#include "circle_walks.hpp"

#include <numeric>

namespace kovra::inspector::detail {

bool touching_block(py::handle block) {
    return py::hasattr(block, "touching") && !block.attr("touching").is_none();
}

// Two passes are needed: the second returns as soon as it meets a touching block, while the turns
// must take in every lead, including those after it.
Point point_of(py::handle sigma, double energy) {
    std::optional<Point> next;
    std::int64_t turns = 1;
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "turns") || block.attr("turns").is_none()) continue;
        const auto t = py::cast<std::int64_t>(block.attr("turns"));
        // Turns of 2 and 3 give 6. Values below 1 are skipped, since a zero would make the
        // multiple zero. A value above the limit is cut to max_circle_turns + 1, which still
        // leaves the multiple above the limit, so radii refuses the point, and keeps one huge
        // value out of the product.
        if (t >= 1) turns = std::lcm(turns, std::min(t, max_circle_turns + 1));
    }
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "branch_point")) continue;
        py::object bp = block.attr("branch_point");
        if (bp.is_none()) continue;
        Point p{py::cast<double>(bp[py::int_(0)]), py::cast<double>(bp[py::int_(1)]) < 0 ? -1 : 1, 0.0, turns};
        // A touching block wins even over a nearby point already found in an earlier block, and
        // its d stays 0.
        if (touching_block(block)) return p;
        // Only the first nearby point is kept, but the loop goes on because a later block may be
        // touching.
        if (next) continue;
        if (py::hasattr(block, "distance") && !block.attr("distance").is_none())
            p.d = py::cast<double>(block.attr("distance"));
        next = p;
    }
    // With no branch point among the blocks, the energy itself serves as E0, with d = 0 and side
    // 1.
    return next ? *next : Point{energy, 1, 0.0, turns};
}

double leads_scale(py::handle sigma) {
    double scale = 0.0;
    for (py::handle block : sigma)
        for (const char* name : {"touching", "energy_scale"}) {
            if (!py::hasattr(block, name)) continue;
            py::object t = block.attr(name);
            if (!t.is_none()) scale = std::max(scale, py::cast<double>(t));
        }
    return scale;
}

void warn(const std::string& text) {
    // A negative return means that the warning became a Python exception, which is already set and
    // has to be thrown on rather than left pending.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

std::string energy_text(double e) {
    std::ostringstream s;
    s.precision(12);
    s << e;
    return s.str();
}

double own_error(const Taken& a, Index p, bool spread) {
    if (spread) return a.spread(p);
    const double floor = a.series.floor()(p);
    const Index K = a.series.size();
    double level = 0.0, largest = 0.0;
    for (Index k = 0; k < K; ++k) largest = std::max(largest, std::abs(a.series.coefficient(k)(p)));
    // The division truncates towards zero: K = 8 starts at -3, so with lowest = 0 the powers -3 ..
    // -1 are read, and with lowest = -2 only -3.
    for (Index k = -(K - 1) / 2; k < a.lowest; ++k) level = std::max(level, std::abs(a.series.coefficient(k)(p)));
    // Powers that happen to vanish must not state a perfect result: for a largest coefficient of 1
    // the level stays at 1.4e-14 or more.
    level = std::max(level, 64.0 * std::numeric_limits<double>::epsilon() * largest);
    // The scaling can only lower the error: a floor of 1e-9 with a level of 1e-11 leaves a
    // hundredth of it. A zero floor is never divided by.
    return floor > 0.0 && level < floor ? a.error(p) * (level / floor) : a.error(p);
}

void state_circles(const char* what, const Point& b, double closest) {
    if (!(closest > 1e-8)) return;
    std::ostringstream text;
    text << what << " at energy " << energy_text(b.e0 + b.d);
    if (b.d == 0.0)
        text << " eV, where bands of a lead touch: its limit there is accurate to about ";
    else
        text << " eV, next to " << energy_text(b.e0)
             << " eV where Bloch factors of a lead meet: taken around that energy, it is accurate to about ";
    text << accuracy_figure(closest) << " only (relative)";
    warn(text.str());
}

// One touching block that is not closed is enough for 0, as is having no touching block at all;
// blocks that are not touching have no say.
int closed_side_at(py::handle sigma, const Point& b) {
    if (b.d != 0.0) return 0;
    bool any = false;
    for (py::handle block : sigma) {
        if (!touching_block(block)) continue;
        if (!(py::hasattr(block, "closed") && py::cast<bool>(block.attr("closed")))) return 0;
        any = true;
    }
    return any ? b.side : 0;
}

double t_discord(const Taken& a, const Taken& b, Index p, bool spread) {
    const cdouble ta = a.value(p), tb = b.value(p);
    // Below |T| = 1 the discord is absolute, so a nearly closed channel is not asked for relative
    // digits it cannot have.
    const double size = std::max({1.0, std::abs(ta), std::abs(tb)});
    if (!spread) return std::max(std::abs(ta - tb), b.negative(p)) / size;
    // Of 96 samples the powers -1 .. -12 are compared; the shorter series sets the range, and at
    // least the power -1 is looked at.
    const Index top = std::max<Index>(1, std::min(a.series.size(), b.series.size()) / 8);
    // Walk passes the larger circle as a. Where rho falls by 4 and the circle takes 2 turns, the
    // radius in h halves, so a's power -3 is expected 8 times as large on b. Taking the smaller of
    // that and b's own coefficient drops a power that only one circle shows.
    const double grows = a.radius / b.radius;
    double both = 0.0;
    for (Index j = 1; j <= top; ++j)
        both = std::max(both, std::min(std::abs(b.series.coefficient(-j)(p)),
                                       std::abs(a.series.coefficient(-j)(p)) * std::pow(grows, static_cast<double>(j))));
    return std::max(std::abs(ta - tb), both) / size;
}

double t_error(const Taken& a, Index p, bool spread) {
    return own_error(a, p, spread) / std::max(1.0, std::abs(a.value(p)));
}

bool round_touching(py::handle sigma) {
    for (py::handle block : sigma)
        if (touching_block(block)) return true;
    return beside_touching(sigma);
}

// The order of the pairs is part of the key because the kept rows hold the blocks one after
// another in that order. The leading "G" sets the key apart from the T keys, which contain this
// tuple.
py::tuple pair_blocks(const std::vector<std::pair<std::int64_t, std::int64_t>>& leads) {
    py::list pairs;
    for (const auto& [i1, i2] : leads) pairs.append(py::make_tuple(i1, i2));
    return py::make_tuple("G", py::tuple(pairs));
}

namespace {

/// Each lead's self-energy at sample j of `c`.
std::vector<MatrixXc> sigma_at(const Circle& c, Index j, std::int64_t nlead) {
    std::vector<MatrixXc> out;
    for (std::int64_t i = 0; i < nlead; ++i)
        out.push_back(load_any(c.block(j, i).attr("mat"), "sigma[" + std::to_string(i) + "].mat"));
    return out;
}

/// G's blocks of the lead pairs `leads` at sample j of `c`, one pair after another, each
/// column by column (`sig`: the leads' self-energies there, for the blocks' shapes).
Eigen::RowVectorXcd pair_row(py::object hsd, const Circle& c, Index j,
                             const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                             const std::vector<MatrixXc>& sig) {
    py::object zj = py::cast(c.z(j));
    const py::list sigma = c.sigma(j);
    // Returned with the first pair's block and handed back for the other pairs. It belongs to this
    // z and these self-energies, so it must not outlive the sample.
    py::object inv_mat;
    std::vector<cdouble> row;
    bool first = true;
    for (const auto& [i1, i2] : leads) {
        py::object blk;
        if (first) {
            std::tie(blk, inv_mat) = unpack_two(hsd.attr("abstract_sub_green_matrix")(zj, sigma, i1, i2));
            first = false;
        } else {
            blk = hsd.attr("abstract_sub_green_matrix")(zj, sigma, i1, i2, inv_mat);
        }
        const MatrixXc g = load_any(blk, "Green's function block");
        // pair_transmissions finds each block in the flat row from the self-energies' sizes alone,
        // so a block of another shape would shift every block after it.
        if (g.rows() != sig[i1].rows() || g.cols() != sig[i2].rows())
            throw std::runtime_error("Green's function block: its shape is not that of the leads' pair");
        row.insert(row.end(), g.data(), g.data() + g.size());
    }
    // The map points into the local vector; returning it as a RowVectorXcd copies the entries out
    // before that vector is gone.
    return Eigen::Map<const Eigen::RowVectorXcd>(row.data(), static_cast<Index>(row.size()));
}

/// T of each lead pair from the self-energies and G's blocks (pair_row) at a sample and at
/// its mirror image: Tr[Gamma_1 G Gamma_2 G~].
Eigen::RowVectorXcd pair_transmissions(const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                                       const std::vector<MatrixXc>& sig, const Eigen::RowVectorXcd& row,
                                       const std::vector<MatrixXc>& sig_b, const Eigen::RowVectorXcd& row_b) {
    Eigen::RowVectorXcd f(static_cast<Index>(leads.size()));
    // Offset of the current pair's block: after a 2 x 2 block the next one starts at 4. It must
    // advance by the same sizes that pair_row checked.
    Index at = 0;
    for (std::size_t p = 0; p < leads.size(); ++p) {
        const auto [i1, i2] = leads[p];
        const Index rows = sig[i1].rows(), cols = sig[i2].rows();
        const Eigen::Map<const MatrixXc> g(row.data() + at, rows, cols), gb(row_b.data() + at, rows, cols);
        at += rows * cols;
        // The adjoint is taken from the mirror sample, not from this one. Where a sample is its
        // own mirror image this is the usual i (Sigma - Sigma^+).
        const MatrixXc g1 = cdouble(0, 1) * (sig[i1] - sig_b[i1].adjoint());
        const MatrixXc g2 = cdouble(0, 1) * (sig[i2] - sig_b[i2].adjoint());
        const MatrixXc a = g1 * g, b = g2 * gb.adjoint();
        // The trace of a b is the sum of a_ij b_ji, which needs only the entries of the two
        // factors and not their product.
        f(static_cast<Index>(p)) = (a.array() * b.transpose().array()).sum();
    }
    return f;
}

/// T_j of each lead pair at every sample (rows) from G's blocks at the samples. `probed`:
/// rows of G's blocks already had on this circle (`sparse_transmissions`), taken as they are.
MatrixXc transmissions_of_blocks(py::object tp, const Circle& c,
                                const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                                const KeptSamples& kept, const py::tuple& what, const ProbedRows* probed) {
    const std::int64_t nlead = lead_count(tp);
    py::object hsd = tp.attr("hsd");
    const Index K = c.samples, np = static_cast<Index>(leads.size());
    std::vector<std::vector<MatrixXc>> sig(static_cast<std::size_t>(K));
    // All samples are loaded before any T is formed, since each one also needs the self-energies
    // of its mirror sample, which may come later.
    for (Index j = 0; j < K; ++j) sig[j] = sigma_at(c, j, nlead);
    // Rows are taken over only from the very same circle; a default ProbedRows has rho = -1 and
    // matches no circle of positive radius.
    const bool had = probed && probed->rho == c.rho && probed->samples == c.samples;
    // (rows: samples; each pair's block column by column, one pair after another)
    const MatrixXc blocks = kept.get(c, what, [&] {
        MatrixXc rows;
        for (Index j = 0; j < K; ++j) {
            // Without usable rows the iterator is only a placeholder; `had` is tested first below,
            // so it is never compared or read then.
            const auto found = had ? probed->rows.find(j) : decltype(probed->rows.find(j)){};
            const Eigen::RowVectorXcd row =
                had && found != probed->rows.end() ? found->second : pair_row(hsd, c, j, leads, sig[j]);
            // The width, the sum of all pairs' block sizes, is known only once the first row is
            // there.
            if (j == 0) rows.resize(K, row.size());
            rows.row(j) = row;
        }
        return rows;
    });
    MatrixXc f(K, np);
    for (Index j = 0; j < K; ++j) {
        const Index jb = c.mirror(j);
        f.row(j) = pair_transmissions(leads, sig[j], blocks.row(j), sig[jb], blocks.row(jb));
    }
    return f;
}

/// T of each lead pair at the samples `sparse` of `c` (SparseT; `scale`, the leads' energy
/// scale) from G's blocks there: the rows of `whole` (G's blocks at every sample of c, kept
/// by the process) where given, else solved and kept in `probed` for the circle's own
/// (transmissions_of_blocks).
SparseT sparse_transmissions(py::object tp, const Circle& c,
                             const std::vector<std::pair<std::int64_t, std::int64_t>>& leads, const Sparse& sparse,
                             double scale, ProbedRows& probed, const MatrixXc* whole) {
    const std::int64_t nlead = lead_count(tp);
    py::object hsd = tp.attr("hsd");
    // Rows of a previously probed circle are dropped here, so radius, sample count and rows always
    // belong together.
    probed = ProbedRows{c.rho, c.samples, {}};
    std::map<Index, std::vector<MatrixXc>> sig;
    // Starting from the leads' scale keeps the rounding estimate from shrinking with small
    // self-energies.
    double sigma_size = scale, g_size = 0.0;
    for (Index a = 0; a < sparse.count(c); ++a) {
        const Index j = sparse.sample(a);
        sig[j] = sigma_at(c, j, nlead);
        const Eigen::RowVectorXcd& row = probed.rows[j] =
            whole ? Eigen::RowVectorXcd(whole->row(j)) : pair_row(hsd, c, j, leads, sig[j]);
        for (const MatrixXc& m : sig[j])
            if (m.size()) sigma_size = std::max(sigma_size, m.cwiseAbs().maxCoeff());
        if (row.size()) g_size = std::max(g_size, row.cwiseAbs().maxCoeff());
    }
    SparseT out;
    out.t.resize(sparse.count(c), static_cast<Index>(leads.size()));
    // A second loop, because the mirror sample may come after j. The sparse set has to contain the
    // mirror of each of its samples: `at` throws where one is absent.
    for (Index a = 0; a < sparse.count(c); ++a) {
        const Index j = sparse.sample(a), jb = c.mirror(j);
        out.t.row(a) = pair_transmissions(leads, sig.at(j), probed.rows.at(j), sig.at(jb), probed.rows.at(jb));
    }
    // With self-energies of order 1 and a largest entry of G of 1e3 this is about 2e-13.
    out.rounding = std::numeric_limits<double>::epsilon() * sigma_size * g_size;
    return out;
}

}  // namespace

SparseT kept_sparse_transmissions(py::object tp, const Circle& c,
                                  const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                                  const Sparse& sparse, double scale, ProbedRows& probed, const KeptSamples& kept,
                                  const py::tuple& what) {
    // Stride and first decide which samples the rows stand for, and scale enters the rounding kept
    // with them, so a change in any of these needs its own entry.
    const py::tuple key = py::make_tuple("sparse T", what, c.side, sparse.stride, sparse.first, scale);
    // When the rows are found here, nothing is solved and `probed` stays as the caller passed it.
    std::optional<MatrixXc> rows = kept.peek(c, key);
    if (!rows) {
        // Only a look: G's blocks on the whole circle are used if they are kept, but are not made
        // for the sake of a few samples.
        const std::optional<MatrixXc> whole = kept.peek(c, what);
        rows = kept.get(c, key, [&] {
            const SparseT got = sparse_transmissions(tp, c, leads, sparse, scale, probed, whole ? &*whole : nullptr);
            MatrixXc out(got.t.rows() + 1, got.t.cols());
            out.topRows(got.t.rows()) = got.t;
            out.row(got.t.rows()).setConstant(got.rounding);  // (the last row: their rounding)
            return out;
        });
    }
    SparseT out;
    out.t = rows->topRows(rows->rows() - 1);
    // The rounding fills the whole last row, so the first column is enough to read it back; this
    // needs at least one lead pair.
    out.rounding = (*rows)(rows->rows() - 1, 0).real();
    return out;
}

MatrixXc transmissions(py::object tp, const Circle& c, const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                       const KeptSamples& kept, const py::tuple& what, const ProbedRows* probed) {
    // Two levels of keeping: if T is missing for this side, G's blocks may still be kept from the
    // other side, and then only the traces are formed anew.
    return kept.get(c, py::make_tuple("T", what, c.side),
                    [&] { return transmissions_of_blocks(tp, c, leads, kept, what, probed); });
}

}  // namespace kovra::inspector::detail
