#include "core/photon_scf.hpp"

#include "core/gemm.hpp"
#include "core/linalg.hpp"


#include <cmath>

namespace kovra::photon_scf {

cdouble fermi(cdouble x) {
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

bool retarded_green(cdouble energy, const CMatrix& s, const CMatrix& h, const std::vector<std::vector<Index>>& lead_index,
                    const std::vector<const CMatrix*>& lead_sigma, const CMatrix* photon, CMatrix& out) {
    out = energy * s - h;
    for (std::size_t l = 0; l < lead_index.size(); ++l) subtract_block(out, lead_index[l], *lead_sigma[l], 1.0);
    if (photon) out -= *photon;
    // The inverse itself is what the calculator keeps (every product below needs Gr).
    return invert_in_place(out);
}

CMatrix lead_keldysh(cdouble energy, int nb, const std::vector<std::vector<Index>>& lead_index,
                     const std::vector<const CMatrix*>& lead_sigma, const std::vector<double>& mu, double kt,
                     bool lesser) {
    CMatrix kse = CMatrix::Zero(nb, nb);
    const cdouble i(0, 1);
    for (std::size_t l = 0; l < lead_index.size(); ++l) {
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
    gemm(cdouble(1), sigma, Op::N, g, Op::C, cdouble(0), right);
    gemm(cdouble(1), g, Op::N, right, Op::N, cdouble(0), out);
    return out;
}

CMatrix photon_keldysh(const CMatrix& m, const CMatrix& mh, double n_photon, bool aba, bool lesser,
                       const CMatrix* below, const CMatrix* above, int nb) {
    CMatrix out = CMatrix::Zero(nb, nb);
    // Below (E - w) enters as M G M^H, above (E + w) as M^H G M. Lesser: absorption from
    // below (N), emission from above (N + 1); greater: the reverse.
    const double w_below = lesser ? n_photon : n_photon + 1.0;
    const double w_above = lesser ? n_photon + 1.0 : n_photon;
    const bool keep_below = lesser || !aba;
    const bool keep_above = !lesser || !aba;
    CMatrix gm;
    if (below && keep_below) {
        gemm(cdouble(1), *below, Op::N, m, Op::C, cdouble(0), gm);
        gemm(cdouble(w_below), m, Op::N, gm, Op::N, cdouble(1), out);
    }
    if (above && keep_above) {
        gemm(cdouble(1), *above, Op::N, m, Op::N, cdouble(0), gm);
        gemm(cdouble(w_above), m, Op::C, gm, Op::N, cdouble(1), out);
    }
    (void)mh;
    return out;
}

namespace {

/// In-place radix-2 FFT along the rows of `x` (L x E, row-major, L a power of two): every
/// butterfly works on whole rows, so the E matrix elements are transformed together.
void fft_rows(Eigen::Array<cdouble, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>& x, bool inverse) {
    const Index len = x.rows();
    for (Index i = 1, j = 0; i < len; ++i) {
        Index bit = len >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) x.row(i).swap(x.row(j));
    }
    const double sign = inverse ? 1.0 : -1.0;
    Eigen::Array<cdouble, 1, Eigen::Dynamic> t(x.cols());
    for (Index size = 2; size <= len; size <<= 1) {
        const Index half = size / 2;
        std::vector<cdouble> tw(static_cast<std::size_t>(half));
        for (Index k = 0; k < half; ++k) tw[k] = std::polar(1.0, sign * 2.0 * M_PI * static_cast<double>(k) / size);
        for (Index start = 0; start < len; start += size)
            for (Index k = 0; k < half; ++k) {
                t = x.row(start + k + half) * tw[k];
                x.row(start + k + half) = x.row(start + k) - t;
                x.row(start + k) += t;
            }
    }
}

}  // namespace

void retarded_photon_sweep(const std::vector<CMatrix>& d, const std::vector<Index>& want, std::vector<CMatrix>& out) {
    out.clear();
    if (d.empty()) return;
    const Index rows = d[0].rows(), cols = d[0].cols();
    std::vector<cdouble> flat(d.size() * static_cast<std::size_t>(rows * cols));
    for (std::size_t k = 0; k < d.size(); ++k)
        std::copy(d[k].data(), d[k].data() + rows * cols, flat.data() + k * static_cast<std::size_t>(rows * cols));
    retarded_photon_sweep(flat.data(), static_cast<Index>(d.size()), rows, cols, want, out);
}

void retarded_photon_sweep(const cdouble* d, Index m_total, Index rows, Index cols, const std::vector<Index>& want,
                           std::vector<CMatrix>& out) {
    out.clear();
    if (m_total == 0) return;
    const Index ne = rows * cols;
    Index len = 1;
    while (len < 2 * m_total - 1) len *= 2;
    const double two_pi = 2.0 * M_PI;
    using Rows = Eigen::Array<cdouble, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using Row = Eigen::Map<const Eigen::Array<cdouble, 1, Eigen::Dynamic>>;
    // Kernel w[j] = 1/2 at j = 0 (the continuum value of the E' = E term), (i/2pi)/j else,
    // laid out circularly for the linear convolution.
    Rows w(len, 1), x(len, ne);
    w.setZero();
    w(0, 0) = 0.5;
    for (Index j = 1; j < m_total; ++j) {
        w(j, 0) = cdouble(0, 1.0 / (two_pi * static_cast<double>(j)));
        w(len - j, 0) = -w(j, 0);
    }
    fft_rows(w, false);
    for (Index k = 0; k < m_total; ++k) x.row(k) = Row(d + k * ne, ne);
    x.bottomRows(len - m_total).setZero();
    fft_rows(x, false);
    for (Index k = 0; k < len; ++k) x.row(k) *= w(k, 0) / static_cast<double>(len);
    fft_rows(x, true);
    out.assign(want.size(), CMatrix(rows, cols));
    for (std::size_t q = 0; q < want.size(); ++q)
        Eigen::Map<Eigen::Array<cdouble, 1, Eigen::Dynamic>>(out[q].data(), ne) = x.row(want[q]);
}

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

void densities(const CMatrix& gr, const CMatrix& gl, const CMatrix& gg, const CMatrix& s, double* dos, double* odos,
               double* uodos) {
    const Index nb = gr.rows();
    for (Index m = 0; m < nb; ++m) {
        const cdouble dr = gr.row(m) * s.col(m), dl = gl.row(m) * s.col(m), dg = gg.row(m) * s.col(m);
        dos[m] = -dr.imag() / (2 * M_PI);
        odos[m] = dl.imag() / (4 * M_PI);
        uodos[m] = -dg.imag() / (4 * M_PI);
    }
}

cdouble block_trace(const std::vector<Index>& idx, const CMatrix& gamma, const CMatrix& x) {
    cdouble t = 0;
    const Index n = static_cast<Index>(idx.size());
    for (Index a = 0; a < n; ++a)
        for (Index b = 0; b < n; ++b) t += gamma(a, b) * x(idx[b], idx[a]);
    return t;
}

}  // namespace kovra::photon_scf
