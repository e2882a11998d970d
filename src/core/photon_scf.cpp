/*
 * Builds and combines the dense matrices of a Keldysh calculation. For one energy, retarded_green
 * inverts the system matrix with its lead and photon terms, lead_keldysh and photon_keldysh give
 * the lesser or greater self-energies, and sandwich turns these into Green's functions for the
 * densities and traces. HilbertSweep works across energies instead, turning rows of self-energy
 * differences into the retarded photon term. Its constructor picks one of three routes by grid
 * size and fills the tables, which apply then only reads.
 */
#include "core/photon_scf.hpp"

#include "core/gemm.hpp"
#include "core/small_dense.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>

namespace kovra::photon_scf {

cdouble fermi(cdouble x) {
    // The exponential overflows near Re x = 709 and the complex quotient could then become NaN; at
    // 100 the result is already about 4e-44. Large negative x needs no test, as the exponential
    // fades to 0 and the result to 1.
    if (x.real() > 100) return 0.0;
    return 1.0 / (1.0 + std::exp(x));
}

void subtract_block(CMatrix& a, const std::vector<Index>& idx, const CMatrix& block, double scale) {
    const Index n = static_cast<Index>(idx.size());
    for (Index c = 0; c < n; ++c)
        for (Index r = 0; r < n; ++r) a(idx[r], idx[c]) -= scale * block(r, c);
}

void add_block(CMatrix& a, const std::vector<Index>& idx, const CMatrix& block, cdouble factor) {
    const Index n = static_cast<Index>(idx.size());
    for (Index c = 0; c < n; ++c)
        for (Index r = 0; r < n; ++r) a(idx[r], idx[c]) += factor * block(r, c);
}

CMatrix gamma(const CMatrix& sigma) { return cdouble(0, 1) * (sigma - sigma.adjoint()); }

bool Inverse::operator()(CMatrix& a) {
    const Index n = a.rows();
    if (n == 0) return true;
    // Non-finite input is refused before any factorisation, with a left as it was. A later failure
    // comes after a was worked on or moved from, so its content must not be used.
    if (!a.allFinite()) return false;
    if (n <= small_dense::max_order && small_dense::available()) {
        pivots_.resize(static_cast<std::size_t>(n));
        column_.resize(static_cast<std::size_t>(2 * n));
        return small_dense::invert(n, a.data(), n, pivots_.data(), column_.data());
    }
    if (!factor_.factor(std::move(a), false)) return false;
    factor_.take_inverse(a);
    return true;
}

// Makes a workspace for this call alone; a loop over energies saves the allocations by passing its
// own Inverse to the overload below.
bool retarded_green(cdouble energy, const CMatrix& s, const CMatrix& h, const std::vector<std::vector<Index>>& lead_index,
                    const std::vector<const CMatrix*>& lead_sigma, const cdouble* photon, CMatrix& out) {
    Inverse inverse;
    return retarded_green(energy, s, h, lead_index, lead_sigma, photon, out, inverse);
}

bool retarded_green(cdouble energy, const CMatrix& s, const CMatrix& h, const std::vector<std::vector<Index>>& lead_index,
                    const std::vector<const CMatrix*>& lead_sigma, const cdouble* photon, CMatrix& out,
                    Inverse& inverse) {
    out = energy * s - h;
    for (std::size_t l = 0; l < lead_index.size(); ++l) subtract_block(out, lead_index[l], *lead_sigma[l], 1.0);
    using RowMajor = Eigen::Matrix<cdouble, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    // The photon array holds element (r, c) at r * nb + c while CMatrix stores columns; without
    // the row-major map the transpose would be subtracted.
    if (photon) out -= Eigen::Map<const RowMajor>(photon, out.rows(), out.cols());
    // The inverse itself is what the calculator keeps (every product below needs Gr).
    return inverse(out);
}

CMatrix lead_keldysh(cdouble energy, int nb, const std::vector<std::vector<Index>>& lead_index,
                     const std::vector<const CMatrix*>& lead_sigma, const std::vector<double>& mu, double kt,
                     bool lesser) {
    CMatrix kse = CMatrix::Zero(nb, nb);
    const cdouble i(0, 1);
    for (std::size_t l = 0; l < lead_index.size(); ++l) {
        // The energy is complex, so f can carry an imaginary part from it. With f = 0.25 and Gamma
        // = 1 the lesser term is 0.25i and the greater -0.75i, which differ by -i.
        const cdouble f = fermi((energy - mu[l]) / kt);
        // Sigma> carries -i: Sigma> - Sigma< = -i Gamma, the sign that conserves charge.
        const cdouble factor = lesser ? i * f : -i * (1.0 - f);
        add_block(kse, lead_index[l], gamma(*lead_sigma[l]), factor);
    }
    return kse;
}

// The products go through kovra::gemm: OpenBLAS's kernels for all but the smallest
// matrices (the modules are built for the generic architecture).
CMatrix sandwich(const CMatrix& g, const CMatrix& sigma) {
    CMatrix right, out;
    sandwich(g, sigma, right, out);
    return out;
}

// Forms scratch = Sigma G^H first, then G scratch. Both targets are overwritten, and out must be a
// different matrix from g and scratch, which are read while it is written.
void sandwich(const CMatrix& g, const CMatrix& sigma, CMatrix& scratch, CMatrix& out) {
    gemm(cdouble(1), sigma, Op::N, g, Op::C, cdouble(0), scratch);
    gemm(cdouble(1), g, Op::N, scratch, Op::N, cdouble(0), out);
}

CMatrix photon_keldysh(const CMatrix& m, double n_photon, bool aba, bool lesser, const CMatrix* below,
                       const CMatrix* above, int nb) {
    CMatrix gm, out = CMatrix::Zero(nb, nb);
    photon_keldysh(m, n_photon, aba, lesser, below, above, gm, out);
    return out;
}

// Of the two weights, aba keeps the one equal to n_photon: the term from below for lesser, from
// above for greater. With n_photon = 0.1 the lesser weights are 0.1 below and 1.1 above, and aba
// leaves only the 0.1.
void photon_keldysh(const CMatrix& m, double n_photon, bool aba, bool lesser, const CMatrix* below,
                    const CMatrix* above, CMatrix& gm, CMatrix& out) {
    // Below (E - w) enters as M G M^H, above (E + w) as M^H G M. Lesser: absorption from
    // below (N), emission from above (N + 1); greater: the reverse. The first term is
    // written, the second added.
    const double w_below = lesser ? n_photon : n_photon + 1.0;
    const double w_above = lesser ? n_photon + 1.0 : n_photon;
    const bool keep_below = lesser || !aba;
    const bool keep_above = !lesser || !aba;
    bool written = false;
    if (below && keep_below) {
        gemm(cdouble(1), *below, Op::N, m, Op::C, cdouble(0), gm);
        gemm(cdouble(w_below), m, Op::N, gm, Op::N, cdouble(0), out);
        written = true;
    }
    if (above && keep_above) {
        gemm(cdouble(1), *above, Op::N, m, Op::N, cdouble(0), gm);
        // The factor on the old out is 1 only after the first term was written; otherwise it is 0,
        // so what a reused out held from an earlier call is dropped.
        gemm(cdouble(w_above), m, Op::C, gm, Op::N, cdouble(written ? 1 : 0), out);
        written = true;
    }
    // With no term to contribute, out still has to be sized and cleared, or the caller would read
    // the previous result.
    if (!written) out.setZero(m.rows(), m.cols());
}

namespace {

// Products written out: the same operations for every element, whatever the compiler
// makes of the loop around them.
inline cdouble times(cdouble a, cdouble b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
/// a * conj(b)
inline cdouble times_conj(cdouble a, cdouble b) {
    return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}

/// Forward transform (exp(-2 pi i ...)) of the rows of x (len rows, `width` columns,
/// rows `stride` apart), decimation in frequency: natural order in, bit-reversed out.
/// Rows from `filled` on are taken as zero (and need not be); filled <= len / 2 spares
/// the first stage's additions.
void forward(cdouble* x, Index len, Index filled, Index width, Index stride, const std::vector<cdouble>& tw) {
    if (len < 2) return;
    Index half = len / 2;
    // With the second half of the rows zero, the butterfly u + v, (u - v) t reduces to u, u t: the
    // first half stays as it is and only the twiddled copy is written.
    if (filled <= half) {
        for (Index k = 0; k < half; ++k) {
            cdouble* a = x + k * stride;
            cdouble* b = a + half * stride;
            if (k < filled) {
                const cdouble t = tw[k];
                for (Index c = 0; c < width; ++c) b[c] = times(a[c], t);
            } else {
                // These rows may hold the previous chunk's remains, so both halves are cleared.
                for (Index c = 0; c < width; ++c) a[c] = b[c] = cdouble(0);
            }
        }
        half /= 2;
    }
    for (; half >= 1; half /= 2) {
        // tw holds the roots for the full length, so shorter blocks stride through it: for len = 8
        // the steps are 1, 2, 4 as half goes 4, 2, 1.
        const Index step = len / (2 * half);
        for (Index base = 0; base < len; base += 2 * half)
            for (Index k = 0; k < half; ++k) {
                const cdouble t = tw[k * step];
                cdouble* a = x + (base + k) * stride;
                cdouble* b = a + half * stride;
                for (Index c = 0; c < width; ++c) {
                    const cdouble u = a[c], v = b[c];
                    a[c] = u + v;
                    b[c] = times(u - v, t);
                }
            }
    }
}

/// Inverse transform without the 1/len (exp(+2 pi i ...)), decimation in time:
/// bit-reversed order in, natural out; only the first `wanted` rows (<= len / 2) of the
/// result are formed in the last stage.
void inverse(cdouble* x, Index len, Index wanted, Index width, Index stride, const std::vector<cdouble>& tw) {
    for (Index half = 1; half < len; half *= 2) {
        const Index step = len / (2 * half);
        // The last stage would put the second half of the result into b, which the convolution
        // does not need. Those rows keep intermediate values, and forward overwrites them for the
        // next chunk.
        const bool last = 2 * half == len;
        for (Index base = 0; base < len; base += 2 * half)
            for (Index k = 0; k < (last ? std::min(half, wanted) : half); ++k) {
                const cdouble t = tw[k * step];
                cdouble* a = x + (base + k) * stride;
                cdouble* b = a + half * stride;
                for (Index c = 0; c < width; ++c) {
                    const cdouble u = a[c], v = times_conj(b[c], t);
                    a[c] = u + v;
                    if (!last) b[c] = u - v;
                }
            }
    }
}

}  // namespace

namespace {

/// Generator of a Toeplitz block: value at offset j = r - q, -(order - 1) <= j < order,
/// stored at j + order - 1.
double at_offset(const std::vector<double>& g, Index order, Index j) {
    return g[static_cast<std::size_t>(j + order - 1)];
}

}  // namespace

// Splits the generator depth first into T0, T1 - T0 and T-1 - T0 and appends a dense matrix at the
// last level, 3^levels_ in all. toeplitz_product takes the leaves by a running counter, so the
// order of the three calls must be the same in both.
void HilbertSweep::build_leaves(const std::vector<double>& g, Index order, int level) {
    if (level == levels_) {
        std::vector<double> dense(static_cast<std::size_t>(order * order));
        for (Index r = 0; r < order; ++r)
            for (Index q = 0; q < order; ++q) dense[static_cast<std::size_t>(r * order + q)] = at_offset(g, order, r - q);
        leaves_.push_back(std::move(dense));
        return;
    }
    const Index h = order / 2;
    std::vector<double> t0(static_cast<std::size_t>(2 * h - 1)), t1(t0.size()), tm1(t0.size());
    for (Index j = -(h - 1); j < h; ++j) {
        const auto k = static_cast<std::size_t>(j + h - 1);
        t0[k] = at_offset(g, order, j);
        // In the upper right block the column lies h further on, hence offset j - h; the lower
        // left has j + h. For order 4, j = -1 .. 1 reads offsets -3 .. -1 and 1 .. 3, just inside
        // the generator.
        t1[k] = at_offset(g, order, j - h) - t0[k];
        tm1[k] = at_offset(g, order, j + h) - t0[k];
    }
    build_leaves(t0, h, level + 1);
    build_leaves(t1, h, level + 1);
    build_leaves(tm1, h, level + 1);
}

// This level uses order * width doubles of work and hands on the rest; the need halves with each
// level, so 2 * order * width is enough. y must not overlap x, whose first half is read after the
// first half of y is written.
void HilbertSweep::toeplitz_product(const double* x, double* y, Index order, Index width, int level,
                                    std::size_t& leaf, double* work) const {
    // x, y: `order` rows of `width` doubles, contiguous.
    if (level == levels_) {
        const auto n = static_cast<blasint>(order);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, static_cast<blasint>(width), n, 1.0,
                    leaves_[leaf++].data(), n, x, static_cast<blasint>(width), 0.0, y, static_cast<blasint>(width));
        return;
    }
    const Index h = order / 2, half = h * width;
    double* sum = work;
    double* common = work + half;
    double* deeper = work + 2 * half;
    for (Index e = 0; e < half; ++e) sum[e] = x[e] + x[half + e];
    toeplitz_product(sum, common, h, width, level + 1, leaf, deeper);        // T0 (X1 + X2)
    toeplitz_product(x + half, y, h, width, level + 1, leaf, deeper);        // (T1 - T0) X2
    toeplitz_product(x, y + half, h, width, level + 1, leaf, deeper);        // (T-1 - T0) X1
    for (Index e = 0; e < half; ++e) y[e] += common[e], y[half + e] += common[e];
}

HilbertSweep::HilbertSweep(const std::vector<Index>& order) : m_(static_cast<Index>(order.size())), order_(order) {
    // A further halving is taken while the rounded-up block still has leaf_order rows. For m_ =
    // 101 the blocks would be 51, 26, 13, so levels_ stops at 2; below 47 energies there is no
    // halving and one dense matrix serves.
    if (m_ <= direct_limit) {
        while (((m_ + (Index(1) << (levels_ + 1)) - 1) >> (levels_ + 1)) >= leaf_order) ++levels_;
        if (levels_ > 0) {
            // Rounding the block up keeps the order even at each halving, as order / 2 in the
            // recursion requires: 101 energies give blocks of 26 and padded_ = 104.
            const Index block = (m_ + (Index(1) << levels_) - 1) >> levels_;
            padded_ = block << levels_;
            std::vector<double> g(static_cast<std::size_t>(2 * padded_ - 1));
            for (Index j = -(padded_ - 1); j < padded_; ++j)
                g[static_cast<std::size_t>(j + padded_ - 1)] = j == 0 ? 0.0 : 1.0 / (2.0 * M_PI * static_cast<double>(j));
            build_leaves(g, padded_, 0);
            return;
        }
        // Here order_ is applied to both matrix indices, so apply can multiply the caller's rows
        // where they stand, without sorting them into grid order.
        toeplitz_.resize(static_cast<std::size_t>(m_ * m_));
        for (Index r = 0; r < m_; ++r)
            for (Index q = 0; q < m_; ++q) {
                const Index j = order_[r] - order_[q];
                toeplitz_[static_cast<std::size_t>(r * m_ + q)] =
                    j == 0 ? 0.0 : 1.0 / (2.0 * M_PI * static_cast<double>(j));
            }
        return;
    }
    while (len_ < 2 * m_ - 1) len_ *= 2;
    twiddle_.resize(static_cast<std::size_t>(len_ / 2));
    for (Index k = 0; k < len_ / 2; ++k)
        twiddle_[static_cast<std::size_t>(k)] =
            std::polar(1.0, -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(len_));
    // w(0) = 1/2 (the continuum value of the E' = E term), w(j) = (i / 2 pi) / j, laid
    // out circularly for the linear convolution.
    kernel_.assign(static_cast<std::size_t>(len_), cdouble(0));
    kernel_[0] = 0.5;
    for (Index j = 1; j < m_; ++j) {
        kernel_[static_cast<std::size_t>(j)] = cdouble(0, 1.0 / (2.0 * M_PI * static_cast<double>(j)));
        // Negative offsets wrap to the end of the circle, with opposite sign because 1 / j is odd.
        // For 641 energies len_ is 2048: positive offsets end at 640 and negative ones start at
        // 1408, so they cannot collide.
        kernel_[static_cast<std::size_t>(len_ - j)] = -kernel_[static_cast<std::size_t>(j)];
    }
    forward(kernel_.data(), len_, len_, 1, 1, twiddle_);
    // Neither transform divides by the length; doing it once here spares apply a scaling per
    // chunk.
    for (auto& k : kernel_) k /= static_cast<double>(len_);
}

void HilbertSweep::apply(cdouble* data, Index ld, Index ncols) const {
    if (m_ == 0 || ncols == 0) return;
    const Index step = chunk();
    if (m_ <= direct_limit && levels_ > 0) {
        // The chunk in grid order (rows past the grid zero), K X by halving, then back.
        std::vector<Index> row(static_cast<std::size_t>(m_));
        // The entry for a grid energy is where its row starts in data. order_ has to be a
        // permutation of 0 .. m_ - 1: a repeated energy would leave another entry at 0, pointing
        // to row 0.
        for (Index r = 0; r < m_; ++r) row[static_cast<std::size_t>(order_[r])] = r * ld;
        const Index w2 = 2 * step;
        std::vector<double> x(static_cast<std::size_t>(padded_ * w2), 0.0), y(x.size()), work(2 * x.size());
        for (Index first = 0; first < ncols; first += step) {
            const Index width = std::min(step, ncols - first), wd = 2 * width;
            // Rows are packed at the current wd, so in a narrower last chunk the padding falls
            // where the previous chunk had data; clearing it once before the loop would not be
            // enough.
            std::fill(x.data() + m_ * wd, x.data() + padded_ * wd, 0.0);
            for (Index m = 0; m < m_; ++m) {
                const double* d = reinterpret_cast<const double*>(data + row[static_cast<std::size_t>(m)] + first);
                std::copy_n(d, wd, x.data() + m * wd);
            }
            std::size_t leaf = 0;
            toeplitz_product(x.data(), y.data(), padded_, wd, 0, leaf, work.data());
            for (Index m = 0; m < m_; ++m) {
                cdouble* d = data + row[static_cast<std::size_t>(m)] + first;
                const double* k = y.data() + m * wd;
                // K is real, so the factor i crosses the parts over: D = 2 + 4i with K D = 0.1 +
                // 0.3i gives (1 - 0.3) + (2 + 0.1)i = 0.7 + 2.1i.
                for (Index c = 0; c < width; ++c)
                    d[c] = cdouble(0.5 * d[c].real() - k[2 * c + 1], 0.5 * d[c].imag() + k[2 * c]);
            }
        }
        return;
    }
    if (m_ <= direct_limit) {
        // K D on the chunk's real and imaginary parts (a row-major M x 2 width view).
        std::vector<double> kd(static_cast<std::size_t>(m_ * 2 * step));
        for (Index first = 0; first < ncols; first += step) {
            const Index width = std::min(step, ncols - first);
            const auto rows = static_cast<blasint>(m_);
            // Each output row needs all input rows, so the product goes to kd before data is
            // overwritten. The strides count doubles, hence 2 * ld.
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, static_cast<blasint>(2 * width), rows, 1.0,
                        toeplitz_.data(), rows, reinterpret_cast<const double*>(data + first),
                        static_cast<blasint>(2 * ld), 0.0, kd.data(), static_cast<blasint>(2 * step));
            for (Index r = 0; r < m_; ++r) {
                cdouble* d = data + r * ld + first;
                const double* k = kd.data() + r * 2 * step;
                for (Index c = 0; c < width; ++c)
                    d[c] = cdouble(0.5 * d[c].real() - k[2 * c + 1], 0.5 * d[c].imag() + k[2 * c]);
            }
        }
        return;
    }
    std::vector<Index> row(static_cast<std::size_t>(m_));
    for (Index r = 0; r < m_; ++r) row[static_cast<std::size_t>(order_[r])] = r * ld;
    std::vector<cdouble> work(static_cast<std::size_t>(len_ * step));
    cdouble* x = work.data();
    for (Index first = 0; first < ncols; first += step) {
        const Index width = std::min(step, ncols - first);
        for (Index m = 0; m < m_; ++m) std::copy_n(data + row[m] + first, width, x + m * step);
        // On this route m_ is at most len_ / 2, so the transform takes its short first stage and
        // ignores what the rows past m_ hold.
        forward(x, len_, m_, width, step, twiddle_);
        for (Index k = 0; k < len_; ++k) {
            const cdouble w = kernel_[static_cast<std::size_t>(k)];
            cdouble* r = x + k * step;
            for (Index c = 0; c < width; ++c) r[c] = times(r[c], w);
        }
        inverse(x, len_, m_, width, step, twiddle_);
        for (Index m = 0; m < m_; ++m) std::copy_n(x + m * step, width, data + row[m] + first);
    }
}

// Forms Gr Sigma_ph Gr once for both terms. The second term is multiplied out in full; taking it
// as minus the adjoint of the first would require an anti-Hermitian sigma0.
CMatrix second_order(const CMatrix& gr, const CMatrix& sigma0, const CMatrix& sigma_ph) {
    CMatrix a, grg, b, gk;
    gemm(cdouble(1), gr, Op::N, sigma_ph, Op::N, cdouble(0), a);
    gemm(cdouble(1), a, Op::N, gr, Op::N, cdouble(0), grg);
    gemm(cdouble(1), grg, Op::N, sigma0, Op::N, cdouble(0), b);
    gemm(cdouble(1), b, Op::N, gr, Op::C, cdouble(0), gk);
    gemm(cdouble(1), gr, Op::N, sigma0, Op::N, cdouble(0), a);
    gemm(cdouble(1), a, Op::N, grg, Op::C, cdouble(1), gk);
    return gk;
}

}  // namespace kovra::photon_scf

namespace kovra::photon_scf {

void densities(const CMatrix& gr, const CMatrix& gl, const CMatrix& gg, const CMatrix& st, double* dos, double* odos,
               double* uodos) {
    // Im diag(G S)_m = sum_k Im(G(m, k) S(k, m)), column k of G against column k of S^T.
    const Index nb = gr.rows();
    std::fill_n(dos, nb, 0.0);
    std::fill_n(odos, nb, 0.0);
    std::fill_n(uodos, nb, 0.0);
    for (Index k = 0; k < nb; ++k) {
        const cdouble* r = gr.data() + k * nb;
        const cdouble* l = gl.data() + k * nb;
        const cdouble* g = gg.data() + k * nb;
        const cdouble* t = st.data() + k * nb;
        for (Index m = 0; m < nb; ++m) {
            const double tr = t[m].real(), ti = t[m].imag();
            dos[m] += r[m].real() * ti + r[m].imag() * tr;
            odos[m] += l[m].real() * ti + l[m].imag() * tr;
            uodos[m] += g[m].real() * ti + g[m].imag() * tr;
        }
    }
    for (Index m = 0; m < nb; ++m) {
        // For one orbital with S = 1, Im Gr = -pi, Im G< = pi / 2 and Im G> = -3 pi / 2 the
        // results are 0.5, 0.125 and 0.375, so the last two add up to the first.
        dos[m] *= -1.0 / (2 * M_PI);
        odos[m] *= 1.0 / (4 * M_PI);
        uodos[m] *= -1.0 / (4 * M_PI);
    }
}

// gamma is indexed within the block but x by full orbital numbers, with the pair reversed because
// the trace sums gamma(a, b) x(b, a).
cdouble block_trace(const std::vector<Index>& idx, const CMatrix& gamma, const CMatrix& x) {
    cdouble t = 0;
    const Index n = static_cast<Index>(idx.size());
    for (Index a = 0; a < n; ++a)
        for (Index b = 0; b < n; ++b) t += gamma(a, b) * x(idx[b], idx[a]);
    return t;
}

// Takes the adjoint's element (b, a) as conj(g(a, b)) inside the sum, so no second matrix is
// built. One orbital with gamma = 2 and g = -0.5i gives 2 (-0.5i - 0.5i) = -2i.
cdouble block_trace_spectral(const std::vector<Index>& idx, const CMatrix& gamma, const CMatrix& g) {
    cdouble t = 0;
    const Index n = static_cast<Index>(idx.size());
    for (Index a = 0; a < n; ++a)
        for (Index b = 0; b < n; ++b) t += gamma(a, b) * (g(idx[b], idx[a]) - std::conj(g(idx[a], idx[b])));
    return t;
}

}  // namespace kovra::photon_scf
