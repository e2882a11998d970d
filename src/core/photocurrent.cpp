/*
 * Turns blocks of G^r at one energy E and its neighbours into the dark and light current terms of
 * each lead pair. The entry point photo_terms first forms the broadenings and step occupations,
 * then has keldysh_pair fill G< and G> in the caller's PhotoTerms. The dark term and the partner
 * traces both read those two matrices, so they have to be built first. For a partner, the rows of
 * the leads in use are stacked, multiplied by the coupling, sandwiched around G, and the traces
 * are then read lead by lead.
 */
#include "core/photocurrent.hpp"

#include "core/gemm.hpp"

namespace kovra {

// The result is Hermitian for every square sigma. For a 1 x 1 sigma = 2 - 0.5i the difference is
// -i, and i times that gives 1: the real part drops out.
MatrixXc broadening(const MatrixXc& sigma) { return cdouble(0, 1) * (sigma - sigma.adjoint()); }

LayeredMatrix<cdouble> adjoint(const LayeredMatrix<cdouble>& x) {
    LayeredMatrix<cdouble> h;
    h.mol = x.mol.adjoint();
    // The outer lists are sized here, while the inner ones start empty and grow by push_back in
    // layer order, so the index p stays the same in x and h.
    h.diag.resize(x.lead_num());
    h.upc.resize(x.lead_num());
    h.dwnc.resize(x.lead_num());
    for (std::size_t i = 0; i < x.lead_num(); ++i)
        for (std::size_t p = 0; p < x.layers(i); ++p) {
            h.diag[i].push_back(x.diag[i][p].adjoint());
            // (X^H)[p, p+1] = X[p+1, p]^H and (X^H)[p+1, p] = X[p, p+1]^H.
            h.upc[i].push_back(x.dwnc[i][p].adjoint());
            h.dwnc[i].push_back(x.upc[i][p].adjoint());
        }
    return h;
}

RowBlocks lead_row(const std::vector<std::vector<BlockList<cdouble>>>& row, const BlockList<cdouble>& row_c,
                   std::size_t l) {
    RowBlocks r;
    r.central = row_c[l];
    r.layers = row[l];
    return r;
}

RowBlocks row_times(const RowBlocks& r, const LayeredMatrix<cdouble>& x) {
    RowBlocks out;
    const std::size_t nlead = x.lead_num();
    multiply(r.central, x.mol, out.central);
    // Of each lead, layer 0 alone couples to the central block, so one term per lead completes it.
    // Each lead must have at least one layer.
    for (std::size_t k = 0; k < nlead; ++k)
        gemm<cdouble>(1.0, r.layers[k][0], Op::N, x.dwnc[k][0], Op::N, 1.0, out.central);
    out.layers.resize(nlead);
    for (std::size_t k = 0; k < nlead; ++k) {
        const std::size_t n = x.layers(k);
        out.layers[k].resize(n);
        for (std::size_t p = 0; p < n; ++p) {
            // Layer p gets contributions from its inner neighbour, itself and its outer neighbour;
            // the inner neighbour of layer 0 is the central block. With three layers, p = 0 takes
            // the central block and layers 0 and 1, and p = 2 takes layers 1 and 2.
            const MatrixXc& before = p == 0 ? r.central : r.layers[k][p - 1];
            MatrixXc& a = out.layers[k][p];
            // This product gives the new block its size and first value; the gemm calls below add
            // to it with factor 1, so it has to come first.
            multiply(before, x.upc[k][p], a);
            gemm<cdouble>(1.0, r.layers[k][p], Op::N, x.diag[k][p], Op::N, 1.0, a);
            if (p + 1 < n) gemm<cdouble>(1.0, r.layers[k][p + 1], Op::N, x.dwnc[k][p + 1], Op::N, 1.0, a);
        }
    }
    return out;
}

MatrixXc sandwich(const RowBlocks& a, const LayeredMatrix<cdouble>& g) {
    const RowBlocks t = row_times(a, g);
    MatrixXc s;
    // The factor 0 starts the sum; the layers' products are then added with factor 1. The result
    // is square, with as many rows as a, however large the basis is.
    gemm<cdouble>(1.0, t.central, Op::N, a.central, Op::C, 0.0, s);
    for (std::size_t k = 0; k < t.layers.size(); ++k)
        for (std::size_t p = 0; p < t.layers[k].size(); ++p)
            gemm<cdouble>(1.0, t.layers[k][p], Op::N, a.layers[k][p], Op::C, 1.0, s);
    return s;
}

namespace {

// Tr(a b) as the sum of a_ij b_ji, without forming the product. For a = [[1, 2], [3, 4]] and b =
// [[5, 6], [7, 8]] it is 5 + 14 + 18 + 32 = 69, the trace 19 + 50 of a b.
cdouble trace_product(const MatrixXc& a, const MatrixXc& b) { return (a.array() * b.transpose().array()).sum(); }

/// The rows of every lead in `leads`, stacked: one block row with the rows of lead
/// leads[0] first (so the products below run once for all leads, on taller blocks).
RowBlocks stacked_rows(const std::vector<std::vector<BlockList<cdouble>>>& row, const BlockList<cdouble>& row_c,
                       const std::vector<std::size_t>& leads, std::vector<Eigen::Index>& offsets) {
    RowBlocks r;
    offsets.clear();
    Eigen::Index total = 0;
    // Leads with 3 and 2 rows get offsets 0 and 3 and a total of 5. `leads` must not be empty,
    // since leads[0] is read below.
    for (std::size_t l : leads) offsets.push_back(total), total += row_c[l].rows();
    auto stack = [&](auto get) {
        const Eigen::Index cols = get(leads[0]).cols();
        MatrixXc out(total, cols);
        for (std::size_t q = 0; q < leads.size(); ++q) out.middleRows(offsets[q], get(leads[q]).rows()) = get(leads[q]);
        return out;
    };
    r.central = stack([&](std::size_t l) -> const MatrixXc& { return row_c[l]; });
    // The columns run over the layers of all leads, not just of those stacked: a row of G^r at one
    // lead reaches into the others too.
    const std::size_t nlead = row_c.size();
    r.layers.resize(nlead);
    for (std::size_t k = 0; k < nlead; ++k)
        for (std::size_t p = 0; p < row[leads[0]][k].size(); ++p)
            r.layers[k].push_back(stack([&](std::size_t l) -> const MatrixXc& { return row[l][k][p]; }));
    return r;
}

/// Per lead: Ha Tr(Gamma'_l (R_l X) G (R_l X)^H) at a partner, for G = G< and/or G>.
struct PartnerTraces {
    // All three lists are indexed by lead number, not by position in `used`; leads not in use keep
    // 0.
    std::vector<double> f;
    std::vector<cdouble> lesser, greater;
};

PartnerTraces partner_traces(const PositionView& partner, double partner_energy, const LayeredMatrix<cdouble>& x,
                             const PhotoSettings& set, const PhotoTerms& terms, const std::vector<std::size_t>& used,
                             std::size_t nlead, bool want_lesser, bool want_greater) {
    PartnerTraces t;
    t.f.assign(nlead, 0.0);
    t.lesser.assign(nlead, 0.0);
    t.greater.assign(nlead, 0.0);
    // Without lead pairs there is nothing to stack, and stacked_rows would read leads[0] of an
    // empty list.
    if (used.empty()) return t;
    std::vector<Eigen::Index> off;
    // R X does not depend on G, so one product serves both G< and G>. The call also fills `off`,
    // which the traces below need.
    const RowBlocks a = row_times(stacked_rows(*partner.row, *partner.row_c, used, off), x);
    auto traces = [&](const LayeredMatrix<cdouble>& g, std::vector<cdouble>& out) {
        const MatrixXc s = sandwich(a, g);
        for (std::size_t q = 0; q < used.size(); ++q) {
            const std::size_t l = used[q];
            const Eigen::Index n = (*partner.sigma)[l].rows();
            // The sandwich of stacked rows also holds blocks between different leads; only the
            // diagonal block of lead l enters its trace. Gamma' comes from the partner's own
            // self-energy, while g belongs to E.
            out[l] = set.hartree * trace_product(broadening((*partner.sigma)[l]), s.block(off[q], off[q], n, n));
        }
    };
    for (std::size_t l : used) t.f[l] = step_occupation(partner_energy, set.lead_fermi[l]);
    if (want_lesser) traces(terms.lesser, t.lesser);
    if (want_greater) traces(terms.greater, t.greater);
    return t;
}

/** G< and G> on the layered pattern in one pass over the source leads: with step
 *  occupations every lead's term g Gamma g^H belongs wholly to one of them. Both are
 *  Hermitian, so the lower coupling blocks are the adjoints of the upper ones. */
void keldysh_pair(const std::vector<std::vector<BlockList<cdouble>>>& col, const BlockList<cdouble>& col_c,
                  const std::vector<MatrixXc>& gamma, const std::vector<double>& f, LayeredMatrix<cdouble>& lesser,
                  LayeredMatrix<cdouble>& greater) {
    const std::size_t nlead = col.size();
    for (LayeredMatrix<cdouble>* out : {&lesser, &greater}) {
        // Both matrices get their full shape and zeros here, because a lead adds to just one of
        // them: with every lead occupied G> stays zero, yet later products still find blocks of
        // the right size.
        out->mol.setZero(col_c[0].rows(), col_c[0].rows());
        out->diag.resize(nlead);
        out->upc.resize(nlead);
        out->dwnc.resize(nlead);
        for (std::size_t l = 0; l < nlead; ++l) {
            const std::size_t n = col[0][l].size();
            out->diag[l].resize(n);
            out->upc[l].resize(n);
            out->dwnc[l].resize(n);
            for (std::size_t j = 0; j < n; ++j) {
                const Eigen::Index rows = col[0][l][j].rows();
                const Eigen::Index inner = j == 0 ? col_c[0].rows() : col[0][l][j - 1].rows();
                out->diag[l][j].setZero(rows, rows);
                out->upc[l][j].setZero(inner, rows);
            }
        }
    }
    MatrixXc xc;
    BlockList<cdouble> x;
    for (std::size_t i = 0; i < nlead; ++i) {
        // f is exactly 0 or 1 here, so the term goes in with weight 1 and no factor f or 1 - f. A
        // fractional occupation would be booked wholly to G<.
        LayeredMatrix<cdouble>& out = f[i] != 0 ? lesser : greater;
        const MatrixXc& gc = col_c[i];
        gemm<cdouble>(1.0, gamma[i], Op::N, gc, Op::C, 0.0, xc);
        gemm<cdouble>(1.0, gc, Op::N, xc, Op::N, 1.0, out.mol);
        for (std::size_t l = 0; l < nlead; ++l) {
            const BlockList<cdouble>& g = col[i][l];
            x.resize(g.size());
            // x[j] = Gamma g_j^H is kept because it serves twice: g_j x[j] is the on-site block
            // and g_(j-1) x[j] the coupling to the layer inside.
            for (std::size_t j = 0; j < g.size(); ++j) gemm<cdouble>(1.0, gamma[i], Op::N, g[j], Op::C, 0.0, x[j]);
            for (std::size_t j = 0; j < g.size(); ++j) {
                gemm<cdouble>(1.0, g[j], Op::N, x[j], Op::N, 1.0, out.diag[l][j]);
                gemm<cdouble>(1.0, j == 0 ? gc : g[j - 1], Op::N, x[j], Op::N, 1.0, out.upc[l][j]);
            }
        }
    }
    // The adjoints are taken after the loop over source leads, once the upper blocks hold every
    // lead's term.
    for (LayeredMatrix<cdouble>* out : {&lesser, &greater})
        for (std::size_t l = 0; l < nlead; ++l)
            for (std::size_t j = 0; j < out->upc[l].size(); ++j) out->dwnc[l][j] = out->upc[l][j].adjoint();
}

}  // namespace

void photo_terms(const PositionView& here, const PositionView* lower, const PositionView* upper,
                 const LayeredMatrix<cdouble>& m, const LayeredMatrix<cdouble>& mh, const PhotoSettings& set,
                 PhotoTerms& terms) {
    const std::size_t nlead = here.sigma->size();
    const std::size_t np = set.pairs.size();
    std::vector<MatrixXc> gamma(nlead);
    std::vector<double> f(nlead);
    for (std::size_t l = 0; l < nlead; ++l) {
        f[l] = step_occupation(set.energy.real(), set.lead_fermi[l]);
        gamma[l] = broadening((*here.sigma)[l]);
    }
    keldysh_pair(*here.col, *here.col_c, gamma, f, terms.lesser, terms.greater);

    // assign also clears values of an earlier call, so the same `terms` can be passed again.
    terms.cur0.assign(np, 0.0);
    terms.cur1.assign(np, 0.0);
    terms.cur2.assign(np, 0.0);
    // A lead may occur in several pairs but its partner trace is needed once: pairs (0, 1) and (0,
    // 2) give used = 0, 1, 2.
    std::vector<char> mark(nlead, 0);
    for (const auto& [l1, l2] : set.pairs) mark[l1] = mark[l2] = 1;
    std::vector<std::size_t> used;
    for (std::size_t l = 0; l < nlead; ++l)
        if (mark[l]) used.push_back(l);
    for (std::size_t i = 0; i < np; ++i) {
        const auto [l1, l2] = set.pairs[i];
        // back() is the layer farthest from the central block, the end layer on which the lead's
        // Gamma acts.
        const cdouble less1 = trace_product(gamma[l1], terms.lesser.diag[l1].back());
        const cdouble less2 = trace_product(gamma[l2], terms.lesser.diag[l2].back());
        const cdouble great1 = trace_product(gamma[l1], terms.greater.diag[l1].back());
        const cdouble great2 = trace_product(gamma[l2], terms.greater.diag[l2].back());
        // With f = 1 at l1 and 0 at l2, this line leaves less2 / 2 and the next great1 / 2; each
        // lead contributes through one of its two traces.
        terms.cur0[i] += 0.5 * (less2 * (1 - f[l2]) - less1 * (1 - f[l1])).real();
        terms.cur0[i] += 0.5 * (great1 * f[l1] - great2 * f[l2]).real();
    }
    const double n = set.photon_number;
    if (lower) {
        // Sigma = M^H G(E) M: absorption from the leads at E - w into E (N), and with
        // emission (aba false) from E down into the leads (N + 1).
        const PartnerTraces t = partner_traces(*lower, set.lower_energy.real(), mh, set, terms, used, nlead, !set.aba, true);
        for (std::size_t i = 0; i < np; ++i) {
            const auto [l1, l2] = set.pairs[i];
            if (!set.aba)
                terms.cur1[i] += 0.5 * (n + 1) * (t.lesser[l2] * (1 - t.f[l2]) - t.lesser[l1] * (1 - t.f[l1]));
            // G> at E times the lead's occupation at E - w: an electron needs a filled state below
            // and an empty one here. With N = 0 this part vanishes and only emission remains.
            terms.cur1[i] += 0.5 * n * (t.greater[l1] * t.f[l1] - t.greater[l2] * t.f[l2]);
        }
    }
    if (upper) {
        // Sigma = M G(E) M^H: absorption from E out to the leads at E + w (N), and with
        // emission (aba false) from the leads at E + w down into E (N + 1).
        const PartnerTraces t = partner_traces(*upper, set.upper_energy.real(), m, set, terms, used, nlead, true, !set.aba);
        for (std::size_t i = 0; i < np; ++i) {
            const auto [l1, l2] = set.pairs[i];
            // The mirror case: G< at E times the empty share 1 - f of the lead at E + w.
            terms.cur2[i] += 0.5 * n * (t.lesser[l2] * (1 - t.f[l2]) - t.lesser[l1] * (1 - t.f[l1]));
            if (!set.aba)
                terms.cur2[i] += 0.5 * (n + 1) * (t.greater[l1] * t.f[l1] - t.greater[l2] * t.f[l2]);
        }
    }
    // The weights come last, on finished sums. Where a neighbour is null its term is still the 0
    // set above.
    for (std::size_t i = 0; i < np; ++i) {
        terms.cur0[i] *= set.weight0;
        terms.cur1[i] *= set.weight1;
        terms.cur2[i] *= set.weight1;
    }
}

}  // namespace kovra
