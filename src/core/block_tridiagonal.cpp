#include "core/block_tridiagonal.hpp"

#include "core/gemm.hpp"
#include "core/linalg.hpp"

namespace kovra {
namespace {

std::string block_name(const char* what, std::size_t i, std::size_t p) {
    return std::string(what) + " of lead " + std::to_string(i) + ", layer " + std::to_string(p + 1);
}

template <class T>
void invert(MatrixX<T>& m, const std::string& what) {
    if (!invert_in_place(m)) throw SingularBlock("Singular matrix: " + what);
}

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
    MatrixX<T> tmp, prod;
    work.q.assign(nlead, BlockList<T>());
    // Inward: q(p) = (D(p) - U(p+1) q(p+1) L(p+1))^-1, from the end layer in.
    for (std::size_t i = 0; i < nlead; ++i) {
        const std::size_t n = a.layers(i);
        auto& q = work.q[i];
        q.resize(n);
        q[n - 1] = a.diag[i][n - 1];
        invert(q[n - 1], block_name("end-layer block", i, n - 1));
        for (std::size_t p = n - 1; p-- > 0;) {
            add_triple<T>(T(-1), a.upc[i][p + 1], q[p + 1], a.dwnc[i][p + 1], tmp, a.diag[i][p]);
            q[p] = a.diag[i][p];
            invert(q[p], block_name("folded block", i, p));
        }
    }
    // Centre: G(C, C) = (M - sum_i U_i(0) q_i(0) L_i(0))^-1, leads in order.
    for (std::size_t i = 0; i < nlead; ++i)
        add_triple<T>(T(-1), a.upc[i][0], work.q[i][0], a.dwnc[i][0], tmp, a.mol);
    work.g00 = a.mol;
    invert(work.g00, "folded central block");
    a.mol = work.g00;
    // Outward: G(p+1, p) = -q L G(p, p); G(p, p+1) = -G(p, p) U q; G(p+1, p+1) = q (I - L G(p, p+1)).
    MatrixX<T> l_old, onsite;
    for (std::size_t i = 0; i < nlead; ++i) {
        const std::size_t n = a.layers(i);
        const auto& q = work.q[i];
        for (std::size_t p = 0; p < n; ++p) {
            const MatrixX<T>& g_prev = p == 0 ? work.g00 : a.diag[i][p - 1];
            l_old.swap(a.dwnc[i][p]);
            multiply(l_old, g_prev, tmp);
            gemm<T>(T(-1), q[p], Op::N, tmp, Op::N, T(0), a.dwnc[i][p]);
            multiply(a.upc[i][p], q[p], tmp);
            gemm<T>(T(-1), g_prev, Op::N, tmp, Op::N, T(0), prod);
            a.upc[i][p].swap(prod);
            // I - L_old G(p, p+1), then q times it
            onsite = MatrixX<T>::Identity(l_old.rows(), l_old.rows());
            gemm<T>(T(-1), l_old, Op::N, a.upc[i][p], Op::N, T(1), onsite);
            multiply(q[p], onsite, a.diag[i][p]);
        }
    }
}

template <class T>
void lead_columns(const LayeredMatrix<T>& a, LeadColumns<T>& out, bool rows) {
    const std::size_t nlead = a.lead_num();
    MatrixX<T> tmp;
    out.q.assign(nlead, BlockList<T>());
    out.qi.assign(nlead, BlockList<T>());
    // Pass 1: outer-connected blocks, from each end layer inward.
    for (std::size_t i = 0; i < nlead; ++i) {
        const std::size_t n = a.layers(i);
        auto& q = out.q[i];
        q.resize(n);
        q[n - 1] = a.diag[i][n - 1];
        invert(q[n - 1], block_name("end-layer block", i, n - 1));
        for (std::size_t j = n - 1; j-- > 0;) {
            out.tmp_diag = a.diag[i][j];
            add_triple<T>(T(-1), a.upc[i][j + 1], q[j + 1], a.dwnc[i][j + 1], tmp, out.tmp_diag);
            q[j] = out.tmp_diag;
            invert(q[j], block_name("outer-connected block", i, j));
        }
    }
    // Pass 2: the centre with every chain folded in. Each lead's term is kept, so that
    // the centre with all chains but one is formed by leaving that term out rather
    // than by adding it back (which would cancel digits when it dominates).
    BlockList<T> term(nlead);
    out.q_mm = a.mol;
    for (std::size_t i = 0; i < nlead; ++i) {
        triple(a.upc[i][0], out.q[i][0], a.dwnc[i][0], tmp, term[i]);
        out.q_mm -= term[i];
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
    // Pass 3: per column lead i, inner-connected blocks outward, then the column
    // (and row) of E_i along lead i inward, the centre, and out along the others.
    for (std::size_t i = 0; i < nlead; ++i) {
        const std::size_t n = a.layers(i);
        auto& qi = out.qi[i];
        qi.resize(n);
        out.q_mm_tmp = a.mol;
        for (std::size_t k = 0; k < nlead; ++k)
            if (k != i) out.q_mm_tmp -= term[k];
        qi[0] = out.q_mm_tmp;
        invert(qi[0], "central block without lead " + std::to_string(i));
        for (std::size_t j = 1; j < n; ++j) {
            out.tmp_diag = a.diag[i][j - 1];
            add_triple<T>(T(-1), a.dwnc[i][j - 1], qi[j - 1], a.upc[i][j - 1], tmp, out.tmp_diag);
            qi[j] = out.tmp_diag;
            invert(qi[j], block_name("inner-connected block", i, j - 1));
        }
        out.tmp_diag = a.diag[i][n - 1];
        add_triple<T>(T(-1), a.dwnc[i][n - 1], qi[n - 1], a.upc[i][n - 1], tmp, out.tmp_diag);
        for (std::size_t k = 0; k < nlead; ++k) {
            out.col[i][k].resize(a.layers(k));
            if (rows) out.row[i][k].resize(a.layers(k));
        }
        auto& cii = out.col[i][i];
        cii[n - 1] = out.tmp_diag;
        invert(cii[n - 1], block_name("end-layer Schur complement", i, n - 1));
        if (rows) out.row[i][i][n - 1] = cii[n - 1];
        for (std::size_t j = n - 1; j-- > 0;) {
            multiply(a.upc[i][j + 1], cii[j + 1], tmp);
            gemm<T>(T(-1), qi[j + 1], Op::N, tmp, Op::N, T(0), cii[j]);
            if (rows) {
                auto& rii = out.row[i][i];
                multiply(a.dwnc[i][j + 1], qi[j + 1], tmp);
                gemm<T>(T(-1), rii[j + 1], Op::N, tmp, Op::N, T(0), rii[j]);
            }
        }
        multiply(a.upc[i][0], cii[0], tmp);
        gemm<T>(T(-1), qi[0], Op::N, tmp, Op::N, T(0), out.col_c[i]);
        if (rows) {
            multiply(a.dwnc[i][0], qi[0], tmp);
            gemm<T>(T(-1), out.row[i][i][0], Op::N, tmp, Op::N, T(0), out.row_c[i]);
        }
        for (std::size_t k = 0; k < nlead; ++k) {
            if (k == i) continue;
            auto& cik = out.col[i][k];
            for (std::size_t j = 0; j < a.layers(k); ++j) {
                const MatrixX<T>& inner = j == 0 ? out.col_c[i] : cik[j - 1];
                multiply(a.dwnc[k][j], inner, tmp);
                gemm<T>(T(-1), out.q[k][j], Op::N, tmp, Op::N, T(0), cik[j]);
                if (rows) {
                    auto& rik = out.row[i][k];
                    const MatrixX<T>& rinner = j == 0 ? out.row_c[i] : rik[j - 1];
                    multiply(a.upc[k][j], out.q[k][j], tmp);
                    gemm<T>(T(-1), rinner, Op::N, tmp, Op::N, T(0), rik[j]);
                }
            }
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
    // each term below is g_a (K g_b^H), the grouping a (b c).
    MatrixX<T> xc;
    BlockList<T> x;
    for (std::size_t i = 0; i < nlead; ++i) {
        const MatrixX<T>& gc = col_c[i];
        gemm<T>(T(1), k[i], Op::N, gc, Op::C, T(0), xc);
        gemm<T>(T(1), gc, Op::N, xc, Op::N, T(1), out.mol);
        for (std::size_t l = 0; l < nlead; ++l) {
            const BlockList<T>& g = col[i][l];
            const std::size_t n = g.size();
            x.resize(n);
            for (std::size_t j = 0; j < n; ++j) gemm<T>(T(1), k[i], Op::N, g[j], Op::C, T(0), x[j]);
            gemm<T>(T(1), g[0], Op::N, x[0], Op::N, T(1), out.diag[l][0]);
            gemm<T>(T(1), g[0], Op::N, xc, Op::N, T(1), out.dwnc[l][0]);
            gemm<T>(T(1), gc, Op::N, x[0], Op::N, T(1), out.upc[l][0]);
            for (std::size_t j = 1; j < n; ++j) {
                gemm<T>(T(1), g[j], Op::N, x[j], Op::N, T(1), out.diag[l][j]);
                gemm<T>(T(1), g[j], Op::N, x[j - 1], Op::N, T(1), out.dwnc[l][j]);
                gemm<T>(T(1), g[j - 1], Op::N, x[j], Op::N, T(1), out.upc[l][j]);
            }
        }
    }
}

template void retarded_inverse<double>(LayeredMatrix<double>&, RetardedWork<double>&);
template void retarded_inverse<cdouble>(LayeredMatrix<cdouble>&, RetardedWork<cdouble>&);
template void lead_columns<double>(const LayeredMatrix<double>&, LeadColumns<double>&, bool);
template void lead_columns<cdouble>(const LayeredMatrix<cdouble>&, LeadColumns<cdouble>&, bool);
template void keldysh_blocks<double>(const std::vector<std::vector<BlockList<double>>>&, const BlockList<double>&,
                                     const BlockList<double>&, LayeredMatrix<double>&);
template void keldysh_blocks<cdouble>(const std::vector<std::vector<BlockList<cdouble>>>&, const BlockList<cdouble>&,
                                      const BlockList<cdouble>&, LayeredMatrix<cdouble>&);

}  // namespace kovra
