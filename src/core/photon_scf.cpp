#include "core/photon_scf.hpp"

#include "core/linalg.hpp"

#include <unsupported/Eigen/FFT>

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

CMatrix sandwich(const CMatrix& g, const CMatrix& sigma) {
    CMatrix right = sigma * g.adjoint();
    return g * right;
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
    if (below && keep_below) {
        CMatrix gm = (*below) * mh;
        out.noalias() += w_below * (m * gm);
    }
    if (above && keep_above) {
        CMatrix gm = (*above) * m;
        out.noalias() += w_above * (mh * gm);
    }
    return out;
}

void retarded_photon_sweep(const std::vector<CMatrix>& d, const std::vector<Index>& want, std::vector<CMatrix>& out) {
    const Index m_total = static_cast<Index>(d.size());
    out.clear();
    if (m_total == 0) return;
    const Index rows = d[0].rows(), cols = d[0].cols(), ne = rows * cols;
    Index len = 1;
    while (len < 2 * m_total - 1) len *= 2;
    const double two_pi = 2.0 * M_PI;
    // Kernel w[j] = 1/2 at j = 0 (the continuum value of the E' = E term), (i/2pi)/j else,
    // laid out circularly for the linear convolution.
    std::vector<cdouble> w(len, 0.0), wf;
    w[0] = 0.5;
    for (Index j = 1; j < m_total; ++j) {
        w[j] = cdouble(0, 1.0 / (two_pi * static_cast<double>(j)));
        w[len - j] = -w[j];
    }
    Eigen::FFT<double> fft;
    fft.fwd(wf, w);
    std::vector<cdouble> col(len), colf, conv;
    std::vector<CMatrix> full(want.size(), CMatrix(rows, cols));
    for (Index e = 0; e < ne; ++e) {
        const Index r = e % rows, c = e / rows;
        std::fill(col.begin(), col.end(), cdouble(0));
        for (Index k = 0; k < m_total; ++k) col[k] = d[k](r, c);
        fft.fwd(colf, col);
        for (Index k = 0; k < len; ++k) colf[k] *= wf[k];
        fft.inv(conv, colf);
        for (std::size_t q = 0; q < want.size(); ++q) full[q](r, c) = conv[want[q]];
    }
    out = std::move(full);
}

CMatrix second_order(const CMatrix& gr, const CMatrix& sigma0, const CMatrix& sigma_ph) {
    CMatrix grg = (gr * sigma_ph) * gr;
    CMatrix gk = ((grg * sigma0) * gr.adjoint());
    gk.noalias() += (gr * sigma0) * grg.adjoint();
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
