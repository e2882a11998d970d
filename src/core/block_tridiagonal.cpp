#include "core/block_tridiagonal.hpp"

#include "core/block_factor.hpp"
#include "core/coupling.hpp"
#include "core/fold_steps.hpp"
#include "core/gemm.hpp"
#include "core/linalg.hpp"
#include "core/pivot_watch.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace kovra {
namespace {

using sweep::block_name;
using sweep::invert;

/// out <- a · (b · c), the right-hand pair first; tmp is scratch.
template <class T>
void triple(const MatrixX<T>& a, const MatrixX<T>& b, const MatrixX<T>& c, MatrixX<T>& tmp, MatrixX<T>& out) {
    multiply(b, c, tmp);
    multiply(a, tmp, out);
}

/// acc <- acc + s · a · (b · c)
template <class T>
void add_triple(T s, const MatrixX<T>& a, const MatrixX<T>& b, const MatrixX<T>& c, MatrixX<T>& tmp,
                MatrixX<T>& acc) {
    multiply(b, c, tmp);
    gemm<T>(s, a, Op::N, tmp, Op::N, T(1), acc);
}

}  // namespace

template <class T>
void retarded_inverse(LayeredMatrix<T>& a, RetardedWork<T>& work) {
    const std::size_t nlead = a.lead_num();
    MatrixX<T> w, part;
    // The couplings are read through their structure only, and every coupling block is
    // replaced by a block of G in the outward pass: each is taken over, not copied.
    std::vector<std::vector<Coupling<T>>> up(nlead), down(nlead);
    for (std::size_t i = 0; i < nlead; ++i) {
        up[i].reserve(a.layers(i));
        down[i].reserve(a.layers(i));
    }
    for (std::size_t i = 0; i < nlead; ++i)
        for (std::size_t p = 0; p < a.layers(i); ++p) {
            up[i].push_back(analyse_coupling(std::move(a.upc[i][p])));
            down[i].push_back(analyse_coupling(std::move(a.dwnc[i][p])));
        }
    // q[u active cols, l active rows]: q itself when they are all.
    auto q_part = [&](const MatrixX<T>& q, const Coupling<T>& u, const Coupling<T>& l) -> const MatrixX<T>& {
        if (u.all_cols && l.all_rows) return q;
        part = gather(q, u.active_cols, u.all_cols, l.active_rows, l.all_rows);
        return part;
    };
    work.q.assign(nlead, BlockList<T>());
    // Inward: q(p) = (D(p) - U(p+1) q(p+1) L(p+1))^-1, from the end layer in.
    for (std::size_t i = 0; i < nlead; ++i) {
        const std::size_t n = a.layers(i);
        auto& q = work.q[i];
        q.resize(n);
        q[n - 1] = a.diag[i][n - 1];
        invert(q[n - 1], block_name("end-layer block", i, n - 1));
        for (std::size_t p = n - 1; p-- > 0;) {
            add_sandwich(T(-1), up[i][p + 1], q_part(q[p + 1], up[i][p + 1], down[i][p + 1]), down[i][p + 1],
                         a.diag[i][p], w);
            q[p] = a.diag[i][p];
            invert(q[p], block_name("folded block", i, p));
        }
    }
    // Centre: G(C, C) = (M - sum_i U_i(0) q_i(0) L_i(0))^-1, leads in order.
    for (std::size_t i = 0; i < nlead; ++i) {
        add_sandwich(T(-1), up[i][0], q_part(work.q[i][0], up[i][0], down[i][0]), down[i][0], a.mol, w);
    }
    work.g00 = a.mol;
    invert(work.g00, "folded central block");
    a.mol = work.g00;
    // Outward: G(p+1, p) = -q L G(p, p); G(p, p+1) = -G(p, p) U q; G(p+1, p+1) = q (I - L G(p, p+1)).
    // Each product runs over the coupling's active rows or columns only.
    for (std::size_t i = 0; i < nlead; ++i) {
        const std::size_t n = a.layers(i);
        const auto& q = work.q[i];
        for (std::size_t p = 0; p < n; ++p) {
            const MatrixX<T>& g_prev = p == 0 ? work.g00 : a.diag[i][p - 1];
            const Coupling<T>& u = up[i][p];
            const Coupling<T>& l = down[i][p];
            const MatrixX<T>& qp = q[p];
            // Columns of m at the active rows of v (m itself when all are active).
            auto cols_at = [&](const MatrixX<T>& m, const Coupling<T>& v) -> const MatrixX<T>& {
                if (v.all_rows) return m;
                part = m(Eigen::all, v.active_rows);
                return part;
            };
            // G(p+1, p) = -q[:, L rows] (L G(p, p))[L rows]
            active_rows_of_product(l, g_prev, w);
            gemm<T>(T(-1), cols_at(qp, l), Op::N, w, Op::N, T(0), a.dwnc[i][p]);
            // G(p, p+1) = -G(p, p)[:, U rows] (U q)[U rows]
            active_rows_of_product(u, qp, w);
            gemm<T>(T(-1), cols_at(g_prev, u), Op::N, w, Op::N, T(0), a.upc[i][p]);
            // G(p+1, p+1) = q - q[:, L rows] (L G(p, p+1))[L rows]
            active_rows_of_product(l, a.upc[i][p], w);
            a.diag[i][p] = qp;
            gemm<T>(T(-1), cols_at(qp, l), Op::N, w, Op::N, T(1), a.diag[i][p]);
        }
    }
}

template <class T>
bool layered_symmetric(const LayeredMatrix<T>& a) {
    return layered_symmetric(LayeredView<T>(a));
}

template <class T>
bool layered_symmetric(const LayeredView<T>& a) {
    // 16 ulp: the self-energies subtracted at the end layers are symmetric to rounding;
    // reading one triangle then changes the result by what the LU's own rounding does.
    constexpr double tol = 16 * std::numeric_limits<double>::epsilon();
    if (!is_symmetric(a.mol, tol)) return false;
    for (std::size_t i = 0; i < a.lead_num(); ++i)
        for (std::size_t p = 0; p < a.layers(i); ++p)
            if (!is_symmetric(a.diag[i][p], tol) || !is_transpose(a.upc[i][p], a.dwnc[i][p], tol)) return false;
    return true;
}

namespace {

/// The couplings' structure, per lead and position like the blocks.
template <class T>
struct LayeredCouplings {
    std::vector<std::vector<Coupling<T>>> up, down;
};

/// Whether the couplings u and l (= analysed blocks up and down) satisfy down == up^T
/// to `tol`; two full diagonals are compared by their diagonals.
template <class T>
bool coupled_as_transpose(const Coupling<T>& u, const MatrixX<T>& up, const Coupling<T>& l, const MatrixX<T>& down,
                          double tol) {
    using Form = typename Coupling<T>::Form;
    if (u.form == Form::Diagonal && l.form == Form::Diagonal && u.all_rows && u.all_cols && l.all_rows &&
        l.all_cols) {
        if (u.diag == l.diag) return true;
        // rare: diagonals that differ in their last bits
    }
    return is_transpose(up, down, tol);
}

/// The couplings' structure and whether the matrix is complex symmetric (see
/// `layered_symmetric`), in one pass over the layers: each layer's blocks are read
/// together, once.
template <class T>
LayeredCouplings<T> analyse_couplings(const LayeredView<T>& a, bool& symmetric) {
    constexpr double tol = 16 * std::numeric_limits<double>::epsilon();
    symmetric = is_symmetric(a.mol, tol);
    LayeredCouplings<T> c;
    c.up.resize(a.lead_num());
    c.down.resize(a.lead_num());
    for (std::size_t i = 0; i < a.lead_num(); ++i) {
        c.up[i].reserve(a.layers(i));
        c.down[i].reserve(a.layers(i));
        for (std::size_t p = 0; p < a.layers(i); ++p) {
            c.up[i].push_back(analyse_coupling(a.upc[i][p]));
            c.down[i].push_back(analyse_coupling(a.dwnc[i][p]));
            symmetric = symmetric && is_symmetric(a.diag[i][p], tol) &&
                        coupled_as_transpose(c.up[i][p], a.upc[i][p], c.down[i][p], a.dwnc[i][p], tol);
        }
    }
    return c;
}

/// The parts of a folded block's inverse that the sweeps read: the columns `cols` (all
/// when `all_cols`), and without symmetry the rows `rows`. With `whole`, the whole
/// inverse is formed (and kept in *whole).
template <class T>
struct InversePart {
    MatrixX<T> cols;  ///< inverse[:, col index]
    MatrixX<T> rows;  ///< inverse[row index, :] (empty when not asked for)
};

/// Factorise d and take the parts. Throws SingularBlock with `what`.
template <class T>
void invert_parts(MatrixX<T>&& d, bool symmetric, const IndexList& cols, bool all_cols, const IndexList* rows,
                  bool all_rows, MatrixX<T>* whole, InversePart<T>& part, BlockFactor<T>& f, const char* what,
                  std::size_t lead, std::size_t pos, double* ratio = nullptr) {
    const Eigen::Index n = d.rows();
    // After the factorisation, solving for k columns (getrs) costs k/n of 0.30 ms at
    // n = 100, the whole inverse (getri) 0.23 ms (one BLAS thread): up to 3/4 of the
    // columns (rows and columns counted together) the solves are cheaper. The
    // symmetric factorisation pays only for solves: LAPACK's sytri is unblocked and
    // slower than getri from n = 60 on, sytrf takes 2/3 of getrf's time.
    const bool need_rows = rows != nullptr;
    const std::size_t wanted = (all_cols ? static_cast<std::size_t>(n) : cols.size()) +
                               (need_rows ? (all_rows ? static_cast<std::size_t>(n) : rows->size()) : 0);
    const bool invert = whole || 4 * wanted > 3 * static_cast<std::size_t>(n);
    bool factored;
    if (ratio) {
        PivotWatch watch;
        factored = f.factor(std::move(d), symmetric && !invert);
        *ratio = std::min(*ratio, watch.ratio());
    } else {
        factored = f.factor(std::move(d), symmetric && !invert);
    }
    if (!factored) {
        // the name is formed only on failure: the sweeps of small blocks would feel it
        const std::string name = pos == std::size_t(-1) ? std::string(what) + std::to_string(lead)
                                                        : block_name(what, lead, pos);
        throw SingularBlock("Singular matrix: " + name);
    }
    if (invert) {
        MatrixX<T> inv;
        f.take_inverse(inv);
        if (need_rows) part.rows = all_rows ? inv : MatrixX<T>(inv(*rows, Eigen::all));
        if (!all_cols)
            part.cols = inv(Eigen::all, cols);
        else if (whole)
            part.cols = inv;
        if (whole)
            whole->swap(inv);
        else if (all_cols)
            part.cols.swap(inv);
        return;
    }
    f.columns(cols, part.cols);
    if (need_rows) f.rows(*rows, part.rows);
}

/// m[rows, :], or m itself when every row is taken (scratch holds a gathered copy).
template <class T>
const MatrixX<T>& rows_at(const MatrixX<T>& m, const IndexList& rows, bool all, MatrixX<T>& scratch) {
    if (all) return m;
    scratch = m(rows, Eigen::all);
    return scratch;
}

/// out = -q_cols (V x)[active rows]: the next block along a column, with q_cols the
/// columns of the folded inverse at V's active rows.
template <class T>
void column_step(const MatrixX<T>& q_cols, const Coupling<T>& v, const MatrixX<T>& x, MatrixX<T>& w,
                 MatrixX<T>& out) {
    active_rows_of_product(v, x, w);
    gemm<T>(T(-1), q_cols, Op::N, w, Op::N, T(0), out);
}

/// out = -(x V)[:, active cols] q_rows: the next block along a row.
template <class T>
void row_step(const MatrixX<T>& q_rows, const Coupling<T>& v, const MatrixX<T>& x, MatrixX<T>& w, MatrixX<T>& out) {
    active_cols_of_product(x, v, w);
    gemm<T>(T(-1), w, Op::N, q_rows, Op::N, T(0), out);
}

}  // namespace

template <class T>
void lead_columns(const LayeredMatrix<T>& a, LeadColumns<T>& out, bool rows) {
    ColumnOptions options;
    options.rows = rows;
    lead_columns(a, out, options);
}

template <class T>
void lead_columns(const LayeredMatrix<T>& a, LeadColumns<T>& out, const ColumnOptions& options) {
    lead_columns(LayeredView<T>(a), out, options);
}

template <class T>
void lead_columns(const LayeredView<T>& a, LeadColumns<T>& out, const ColumnOptions& options) {
    const std::size_t nlead = a.lead_num();
    const bool rows = options.rows, keep = options.intermediates;
    if (!options.only.empty() && options.only.size() != nlead)
        throw std::invalid_argument("lead_columns: a choice of leads for each of the " + std::to_string(nlead) +
                                    " leads is needed");
    auto wanted = [&](std::size_t i) { return options.only.empty() || options.only[i]; };
    // Chain k is folded inward (pass 1) when a column of another lead crosses it, or
    // when the intermediates keep it.
    std::vector<bool> folded(nlead, keep);
    for (std::size_t i = 0; i < nlead; ++i)
        if (wanted(i))
            for (std::size_t k = 0; k < nlead; ++k) folded[k] = folded[k] || k != i;
    bool sym = false;
    const LayeredCouplings<T> cp = analyse_couplings(a, sym);
    if (options.ratios) options.ratios->reset(a);
    // Rows of a folded inverse are needed only for the row blocks of a matrix that is
    // not symmetric; with symmetry every row block is a transposed column block.
    const bool want_rows = rows && !sym;
    MatrixX<T> w, scratch;
    BlockFactor<T> factor;  // one for every block: its pivot storage is reused
    out.q.assign(nlead, BlockList<T>());
    out.qi.assign(nlead, BlockList<T>());
    // Pass 1: outer-connected blocks q[k][j], from each end layer inward. The sweeps read
    // q[k][j] at the columns of dwnc[k][j]'s active rows (the fold into the layer inside,
    // the columns of the other leads) and, for rows, at the rows of upc[k][j]'s active
    // columns.
    std::vector<std::vector<InversePart<T>>> q(nlead);
    for (std::size_t k = 0; k < nlead; ++k) {
        if (!folded[k]) continue;
        const std::size_t n = a.layers(k);
        q[k].resize(n);
        if (keep) out.q[k].resize(n);
        for (std::size_t j = n; j-- > 0;) {
            MatrixX<T> d = a.diag[k][j];
            if (j + 1 < n) {
                const Coupling<T>& u = cp.up[k][j + 1];
                const Coupling<T>& l = cp.down[k][j + 1];
                const MatrixX<T>& part = rows_at(q[k][j + 1].cols, u.active_cols, u.all_cols, scratch);
                add_sandwich(T(-1), u, part, l, d, w);
            }
            const Coupling<T>& l = cp.down[k][j];
            const Coupling<T>& u = cp.up[k][j];
            invert_parts(std::move(d), sym, l.active_rows, l.all_rows, want_rows ? &u.active_cols : nullptr, u.all_cols,
                         keep ? &out.q[k][j] : nullptr, q[k][j], factor,
                         j + 1 == n ? "end-layer block" : "outer-connected block", k, j,
                         options.ratios ? &options.ratios->inward[k][j] : nullptr);
        }
    }
    // Pass 2: the centre with every chain folded in. Each lead's term is kept, so that
    // the centre with all chains but one is formed by leaving that term out rather
    // than by adding it back (which would cancel digits when it dominates).
    const Eigen::Index c = a.mol.rows();
    BlockList<T> term(nlead);
    for (std::size_t i = 0; i < nlead; ++i) {
        if (!folded[i]) continue;  // its term enters only the centre without chain i
        const Coupling<T>& u = cp.up[i][0];
        const Coupling<T>& l = cp.down[i][0];
        term[i].setZero(c, c);
        const MatrixX<T>& part = rows_at(q[i][0].cols, u.active_cols, u.all_cols, scratch);
        add_sandwich(T(1), u, part, l, term[i], w);
    }
    if (keep) {
        out.q_mm = a.mol;
        for (std::size_t i = 0; i < nlead; ++i) out.q_mm -= term[i];
    } else {
        out.q_mm.resize(0, 0);
    }
    out.col.assign(nlead, std::vector<BlockList<T>>(nlead));
    out.col_c.assign(nlead, MatrixX<T>());
    if (rows) {
        out.row.assign(nlead, std::vector<BlockList<T>>(nlead));
        out.row_c.assign(nlead, MatrixX<T>());
    } else {
        out.row.clear();
        out.row_c.clear();
    }
    // Pass 3: per column lead i, inner-connected blocks qi[j] outward (read at the
    // columns of upc[i][j]'s active rows, and for rows at the rows of dwnc[i][j]'s
    // active columns), then the column (and row) of E_i along lead i inward, the
    // centre, and out along the others.
    for (std::size_t i = 0; i < nlead; ++i) {
        if (!wanted(i)) continue;
        const std::size_t n = a.layers(i);
        std::vector<InversePart<T>> qi(n);
        if (keep) out.qi[i].resize(n);
        out.q_mm_tmp = a.mol;
        for (std::size_t k = 0; k < nlead; ++k)
            if (k != i) out.q_mm_tmp -= term[k];
        for (std::size_t j = 0; j < n; ++j) {
            MatrixX<T> d;
            const char* what;
            std::size_t pos;
            if (j == 0) {
                d = out.q_mm_tmp;
                what = "central block without lead ";
                pos = std::size_t(-1);
            } else {
                d = a.diag[i][j - 1];
                const Coupling<T>& l = cp.down[i][j - 1];
                const Coupling<T>& u = cp.up[i][j - 1];
                const MatrixX<T>& part = rows_at(qi[j - 1].cols, l.active_cols, l.all_cols, scratch);
                add_sandwich(T(-1), l, part, u, d, w);
                what = "inner-connected block";
                pos = j - 1;
            }
            const Coupling<T>& u = cp.up[i][j];
            const Coupling<T>& l = cp.down[i][j];
            invert_parts(std::move(d), sym, u.active_rows, u.all_rows, want_rows ? &l.active_cols : nullptr,
                         l.all_cols, keep ? &out.qi[i][j] : nullptr, qi[j], factor, what, i, pos,
                         options.ratios && j > 0 ? &options.ratios->outward[i][j - 1] : nullptr);
        }
        out.tmp_diag = a.diag[i][n - 1];
        {
            const Coupling<T>& l = cp.down[i][n - 1];
            const Coupling<T>& u = cp.up[i][n - 1];
            const MatrixX<T>& part = rows_at(qi[n - 1].cols, l.active_cols, l.all_cols, scratch);
            add_sandwich(T(-1), l, part, u, out.tmp_diag, w);
        }
        for (std::size_t k = 0; k < nlead; ++k) {
            out.col[i][k].resize(a.layers(k));
            if (rows) out.row[i][k].resize(a.layers(k));
        }
        auto& cii = out.col[i][i];
        {
            MatrixX<T> d = out.tmp_diag;
            if (!factor.factor(std::move(d), false))
                throw SingularBlock("Singular matrix: " + block_name("end-layer Schur complement", i, n - 1));
            factor.take_inverse(cii[n - 1]);
        }
        if (rows) out.row[i][i][n - 1] = cii[n - 1];
        for (std::size_t j = n - 1; j-- > 0;) {
            column_step(qi[j + 1].cols, cp.up[i][j + 1], cii[j + 1], w, cii[j]);
            if (want_rows) row_step(qi[j + 1].rows, cp.down[i][j + 1], out.row[i][i][j + 1], w, out.row[i][i][j]);
        }
        column_step(qi[0].cols, cp.up[i][0], cii[0], w, out.col_c[i]);
        if (want_rows) row_step(qi[0].rows, cp.down[i][0], out.row[i][i][0], w, out.row_c[i]);
        for (std::size_t k = 0; k < nlead; ++k) {
            if (k == i) continue;
            auto& cik = out.col[i][k];
            for (std::size_t j = 0; j < a.layers(k); ++j) {
                const MatrixX<T>& inner = j == 0 ? out.col_c[i] : cik[j - 1];
                column_step(q[k][j].cols, cp.down[k][j], inner, w, cik[j]);
                if (want_rows) {
                    const MatrixX<T>& rinner = j == 0 ? out.row_c[i] : out.row[i][k][j - 1];
                    row_step(q[k][j].rows, cp.up[k][j], rinner, w, out.row[i][k][j]);
                }
            }
        }
        if (rows && sym) {
            // G(E_i, x) = G(x, E_i)^T for a symmetric matrix.
            for (std::size_t k = 0; k < nlead; ++k)
                for (std::size_t j = 0; j < a.layers(k); ++j)
                    if (!(k == i && j + 1 == a.layers(k))) out.row[i][k][j] = out.col[i][k][j].transpose();
            out.row_c[i] = out.col_c[i].transpose();
        }
    }
}

template <class T>
void keldysh_blocks(const std::vector<std::vector<BlockList<T>>>& col, const BlockList<T>& col_c,
                    const BlockList<T>& k, LayeredMatrix<T>& out) {
    const std::size_t nlead = col.size();
    out.mol.setZero(col_c[0].rows(), col_c[0].rows());
    out.diag.resize(nlead);
    out.upc.resize(nlead);
    out.dwnc.resize(nlead);
    for (std::size_t l = 0; l < nlead; ++l) {
        const std::size_t n = col[0][l].size();
        out.diag[l].resize(n);
        out.upc[l].resize(n);
        out.dwnc[l].resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            const Eigen::Index rows = col[0][l][j].rows();
            const Eigen::Index inner = j == 0 ? col_c[0].rows() : col[0][l][j - 1].rows();
            out.diag[l][j].setZero(rows, rows);
            out.upc[l][j].setZero(inner, rows);
            out.dwnc[l][j].setZero(rows, inner);
        }
    }
    // X = K g^H is formed once per block and used by every product it enters:
    // each term below is g_a (K g_b^H), the grouping a (b c). K = f Gamma vanishes outside
    // the orbitals that the lead's coupling touches: only its active rows r and columns
    // c enter, X[r, :] = K[r, c] (g[:, c])^H and g_a X = g_a[:, r] X[r, :].
    MatrixX<T> xc, ga_part, gh;
    BlockList<T> x;
    for (std::size_t i = 0; i < nlead; ++i) {
        const Coupling<T> kc = analyse_coupling(k[i]);
        if (kc.is_zero()) continue;
        auto form_x = [&](const MatrixX<T>& g, MatrixX<T>& out_x) {
            if (kc.is_full()) {
                gemm<T>(T(1), k[i], Op::N, g, Op::C, T(0), out_x);
                return;
            }
            gh = kc.all_cols ? MatrixX<T>(g.adjoint()) : MatrixX<T>(g(Eigen::all, kc.active_cols).adjoint());
            compressed_times(kc, gh, out_x);
        };
        auto rows_of = [&](const MatrixX<T>& g) -> const MatrixX<T>& {
            if (kc.all_rows) return g;
            ga_part = g(Eigen::all, kc.active_rows);
            return ga_part;
        };
        const MatrixX<T>& gc = col_c[i];
        form_x(gc, xc);
        gemm<T>(T(1), rows_of(gc), Op::N, xc, Op::N, T(1), out.mol);
        for (std::size_t l = 0; l < nlead; ++l) {
            const BlockList<T>& g = col[i][l];
            const std::size_t n = g.size();
            x.resize(n);
            for (std::size_t j = 0; j < n; ++j) form_x(g[j], x[j]);
            gemm<T>(T(1), rows_of(g[0]), Op::N, x[0], Op::N, T(1), out.diag[l][0]);
            gemm<T>(T(1), rows_of(g[0]), Op::N, xc, Op::N, T(1), out.dwnc[l][0]);
            gemm<T>(T(1), rows_of(gc), Op::N, x[0], Op::N, T(1), out.upc[l][0]);
            for (std::size_t j = 1; j < n; ++j) {
                gemm<T>(T(1), rows_of(g[j]), Op::N, x[j], Op::N, T(1), out.diag[l][j]);
                gemm<T>(T(1), rows_of(g[j]), Op::N, x[j - 1], Op::N, T(1), out.dwnc[l][j]);
                gemm<T>(T(1), rows_of(g[j - 1]), Op::N, x[j], Op::N, T(1), out.upc[l][j]);
            }
        }
    }
}

template void retarded_inverse<double>(LayeredMatrix<double>&, RetardedWork<double>&);
template void retarded_inverse<cdouble>(LayeredMatrix<cdouble>&, RetardedWork<cdouble>&);
template void lead_columns<double>(const LayeredMatrix<double>&, LeadColumns<double>&, bool);
template void lead_columns<cdouble>(const LayeredMatrix<cdouble>&, LeadColumns<cdouble>&, bool);
template void lead_columns<double>(const LayeredMatrix<double>&, LeadColumns<double>&, const ColumnOptions&);
template void lead_columns<cdouble>(const LayeredMatrix<cdouble>&, LeadColumns<cdouble>&, const ColumnOptions&);
template bool layered_symmetric<double>(const LayeredMatrix<double>&);
template bool layered_symmetric<cdouble>(const LayeredMatrix<cdouble>&);
template bool layered_symmetric<double>(const LayeredView<double>&);
template bool layered_symmetric<cdouble>(const LayeredView<cdouble>&);
template void lead_columns<double>(const LayeredView<double>&, LeadColumns<double>&, const ColumnOptions&);
template void lead_columns<cdouble>(const LayeredView<cdouble>&, LeadColumns<cdouble>&, const ColumnOptions&);
template void keldysh_blocks<double>(const std::vector<std::vector<BlockList<double>>>&, const BlockList<double>&,
                                     const BlockList<double>&, LayeredMatrix<double>&);
template void keldysh_blocks<cdouble>(const std::vector<std::vector<BlockList<cdouble>>>&, const BlockList<cdouble>&,
                                      const BlockList<cdouble>&, LayeredMatrix<cdouble>&);

}  // namespace kovra
