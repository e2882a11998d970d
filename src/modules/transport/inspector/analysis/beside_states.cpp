// The DOS at a real energy next to states of the device that couple to no lead.
//
// Such a state r (B r = (E - E_s) S r, Gamma r = 0, B = E S - H - Sigma) puts a pole
// r r^H / (E - E_s) in G whose residue is real: it adds nothing to the DOS off E_s, and
// Gamma annihilates it in G Gamma G^H. But a solve of B keeps G only to some eps |B| |G|^2
// however it is done, and G is as large as 1 / |E - E_s| along r: rounding of the pole
// leaves some eps |Gamma| |G|^2 in G Gamma G^H (an armchair ribbon of 7 lines whose flat
// band at +-|t| holds states in the leads' layers of the device: the DOS 1.3e-6 of its
// largest off 1e-6 eV from it, 0.4 off 1e-9 eV from it). Bordered by those states,
// [[B, S R], [R^H S, 0]], the system keeps no pole: its first block is G without the
// states' poles, to rounding of its own size, and so is the DOS made of it.
#include "inspector.hpp"

#include "core/dense_lapack.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kovra::inspector {

namespace {

using Index = Eigen::Index;

constexpr double pi = 3.141592653589793238462643383279502884;

MatrixXc complex_matrix(py::handle obj, const std::string& what) {
    auto a = kovra::py::to_array<py::array_t<cdouble, py::array::c_style | py::array::forcecast>>(obj);
    if (a.ndim() != 2) throw py::value_error(what + ": expected a 2-D array");
    return Eigen::Map<const Eigen::Matrix<cdouble, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        a.data(), a.shape(0), a.shape(1));
}

}  // namespace

std::optional<BesideStates> beside_states(py::object tp, py::object energy, py::object sigma) {
    const cdouble z = py::cast<cdouble>(energy);
    if (z.imag() != 0.0) return std::nullopt;
    // (a self-energy in the pole's form: the routes that border it know what their small
    // pivots are; one known to fewer digits than its directions' rounding needs: its small
    // directions are its error's as much as any state's)
    for (py::handle block : sigma) {
        if (py::hasattr(block, "pole") && !block.attr("pole").is_none()) return std::nullopt;
        if (py::hasattr(block, "accuracy") && !block.attr("accuracy").is_none() &&
            !(py::cast<double>(block.attr("accuracy")) <= 1e-10))
            return std::nullopt;
    }
    py::object hsd = tp.attr("hsd");
    py::object H = hsd.attr("H")[hsd.attr("s")][hsd.attr("pk")], S = hsd.attr("S")[hsd.attr("pk")];
    const MatrixXc h = complex_matrix(H.attr("recover")(), "H"), s = complex_matrix(S.attr("recover")(), "S");
    const Index n = h.rows();
    if (n == 0 || h.cols() != n || s.rows() != n || s.cols() != n) return std::nullopt;
    MatrixXc b = z * s - h, gamma = MatrixXc::Zero(n, n);
    // (the device's own scale, its largest coupling: an orbital removed by a large on-site
    // energy sets none of the thresholds)
    double scale = 0.0;
    for (Index j = 0; j < n; ++j)
        for (Index i = 0; i < n; ++i)
            if (i != j) scale = std::max(scale, std::abs(b(i, j)));
    if (!(scale > 0.0)) return std::nullopt;
    py::object ll = H.attr("ll_index"), nl = H.attr("lead_nlayer");
    const std::int64_t nlead = lead_count(tp);
    BesideStates out;
    for (std::int64_t i = 0; i < nlead; ++i) {
        std::vector<Index>& rows = out.rows.emplace_back();
        for (py::handle row : ll[py::int_(i)][py::int_(py::cast<std::int64_t>(nl[py::int_(i)]) - 1)]) {
            const auto r = py::cast<std::int64_t>(row);
            if (r < 0 || r >= n) throw py::index_error("calculate_dos: ll_index out of range");
            rows.push_back(static_cast<Index>(r));
        }
        const std::string what = "sigma[" + std::to_string(i) + "].mat";
        const MatrixXc sig = complex_matrix(sigma[py::int_(i)].attr("mat"), what);
        if (sig.rows() != static_cast<Index>(rows.size()) || sig.cols() != sig.rows())
            throw py::value_error(what + ": not square on a layer of " + std::to_string(rows.size()) + " orbitals");
        out.gammas.push_back(cdouble(0, 1) * (sig - sig.adjoint()));
        for (std::size_t p = 0; p < rows.size(); ++p)
            for (std::size_t q = 0; q < rows.size(); ++q) {
                const Index a = static_cast<Index>(p), c = static_cast<Index>(q);
                b(rows[p], rows[q]) -= sig(a, c);
                gamma(rows[p], rows[q]) += out.gammas.back()(a, c);
            }
    }
    // The directions where B is small and Gamma zero: the right singular vectors of [B; Gamma]
    // (those below 1e-4 of the device's scale are looked at)
    MatrixXc stacked(2 * n, n), u, v;
    stacked << b, gamma;
    Eigen::VectorXd sv;
    if (kovra::singular_value_decomposition(stacked, u, sv, v) != 0) return std::nullopt;
    // They are bordered only where they are states of the device that no lead reaches, to
    // the rounding of vectors that the SVD gives to some eps |B| / gap (the gap to the next
    // singular value, some 1e-3 of the device's scale at least): S R spans B R (B R = S R D),
    // and Gamma R is zero to rounding of Gamma. A level some lead reaches, however weakly, is
    // a resonance and stays in G; so does a near-null direction that is no state (a slow
    // mode of a lead). The widest set of them that passes is taken.
    const double eps = std::numeric_limits<double>::epsilon();
    const double gamma_size = gamma.cwiseAbs().maxCoeff(), b_size = b.cwiseAbs().maxCoeff();
    Index k = 0;
    MatrixXc sr;
    std::vector<double> offsets;
    for (double below : {1e-4, 1e-6, 1e-8, 1e-10}) {
        Index count = 0;
        while (count < n && sv(n - 1 - count) <= below * scale) ++count;
        if (count == 0) break;
        const double gap = count < n ? sv(n - 1 - count) : scale;
        if (count == k || gap < 1e-3 * scale) continue;
        k = count;
        const MatrixXc states = v.rightCols(count);
        const double spread = 64.0 * eps * (1.0 + scale / gap);
        const MatrixXc along = s * states, br = b * states;
        const MatrixXc d = (states.adjoint() * along).fullPivLu().solve(states.adjoint() * br);
        if ((br - along * d).cwiseAbs().maxCoeff() <= spread * std::max(scale, b_size) &&
            (gamma * states).cwiseAbs().maxCoeff() <= spread * std::max(scale, gamma_size)) {
            sr = along;
            // (B r = (E - E_s) S r along each)
            const Eigen::VectorXcd apart = d.eigenvalues();
            for (Index j = 0; j < k; ++j) offsets.push_back(-apart(j).real());
            break;
        }
    }
    if (sr.size() == 0) return std::nullopt;
    MatrixXc full = MatrixXc::Zero(n + k, n + k);
    full.topLeftCorner(n, n) = b;
    full.topRightCorner(n, k) = sr;
    full.bottomLeftCorner(k, n) = sr.adjoint();
    Eigen::FullPivLU<MatrixXc> lu(full);
    if (!lu.isInvertible()) return std::nullopt;
    out.g = MatrixXc(lu.inverse()).topLeftCorner(n, n);
    out.s = s;
    out.gamma = std::move(gamma);
    out.offsets = std::move(offsets);
    out.scale = scale;
    return out;
}

Eigen::VectorXd BesideStates::dos() const {
    // (the spectral function of the leads' channels, as the DOS is taken next to such a state)
    return (g * gamma * g.adjoint() * s).diagonal().real() / (2.0 * pi);
}

double BesideStates::largest() const { return (g * s).diagonal().cwiseAbs().maxCoeff(); }

double BesideStates::transmission(std::size_t i, std::size_t j, double* block) const {
    MatrixXc gij(static_cast<Index>(rows[i].size()), static_cast<Index>(rows[j].size()));
    for (std::size_t p = 0; p < rows[i].size(); ++p)
        for (std::size_t q = 0; q < rows[j].size(); ++q)
            gij(static_cast<Index>(p), static_cast<Index>(q)) = g(rows[i][p], rows[j][q]);
    if (block && gij.size()) *block = std::max(*block, gij.cwiseAbs().maxCoeff());
    return (gammas[i] * gij * gammas[j] * gij.adjoint()).trace().real();
}

}  // namespace kovra::inspector
