// The dense route of the container's Green's functions (dense_route.hpp): which energies
// take it, and the limit of the Green's function there from the dense work matrix.
#include "dense_route.hpp"

#include "core/dense_lapack.hpp"
#include "core/lu.hpp"

#include <Eigen/LU>

#include <limits>
#include <sstream>

namespace kovra::lb {
namespace {

/// Lead i's pole part where sigma[i] carries one; empty ones elsewhere.
std::vector<Pole> poles_of(py::handle sigma) {
    std::vector<Pole> out(py::len(sigma));
    for (std::size_t i = 0; i < out.size(); ++i) {
        py::object block = sigma[py::int_(i)];
        if (!py::hasattr(block, "pole")) continue;
        py::object pole = block.attr("pole");
        if (pole.is_none()) continue;
        const std::string what = "sigma[" + std::to_string(i) + "].pole";
        if (py::len(pole) != 3) raise_value_error(what + ": expected (X, Y, s)");
        out[i].x = load<cdouble>(as_matrix(pole[py::int_(0)], what + "[0]"), what + "[0]");
        out[i].y = load<cdouble>(as_matrix(pole[py::int_(1)], what + "[1]"), what + "[1]");
        const py::array_t<double, py::array::c_style | py::array::forcecast> s(pole[py::int_(2)]);
        out[i].s = Eigen::Map<const Eigen::VectorXd>(s.data(), static_cast<Index>(s.size()));
        if (out[i].x.rows() != out[i].y.rows() || out[i].x.cols() != out[i].y.cols() ||
            out[i].s.size() != out[i].x.cols())
            raise_value_error(what + ": X, Y and s do not fit one another");
    }
    return out;
}

bool any_pole(const std::vector<Pole>& poles) {
    for (const auto& p : poles)
        if (p.x.cols() > 0) return true;
    return false;
}

/// Lead i's closed-side slope at a band edge where sigma[i] carries one
/// (SelfEnergyBlock.edge: Sigma(E0 + d) = Sigma(E0) + sqrt|d| D on the closed side); empty
/// matrices elsewhere.
std::vector<MatrixX<cdouble>> edges_of(py::handle sigma) {
    std::vector<MatrixX<cdouble>> out(py::len(sigma));
    for (std::size_t i = 0; i < out.size(); ++i) {
        py::object block = sigma[py::int_(i)];
        if (!py::hasattr(block, "edge")) continue;
        py::object edge = block.attr("edge");
        if (edge.is_none()) continue;
        const std::string what = "sigma[" + std::to_string(i) + "].edge";
        out[i] = load<cdouble>(as_matrix(edge, what), what);
    }
    return out;
}

/// Largest |entry| of an array of numbers; a non-numeric one counts as 0.
double largest_entry(const py::array& a) {
    if (a.size() == 0) return 0.0;
    auto scan = [&](auto tag) {
        using T = decltype(tag);
        const py::array_t<T, py::array::forcecast> c(a);
        double m = 0.0;
        const T* p = c.data();
        for (py::ssize_t i = 0; i < c.size(); ++i) {
            const double x = std::abs(p[i]);
            if (std::isnan(x)) return x;
            m = std::max(m, x);
        }
        return m;
    };
    if (py::isinstance<py::array_t<double>>(a)) return scan(double());
    if (py::isinstance<py::array_t<cdouble>>(a)) return scan(cdouble());
    return 0.0;
}

/// Per row of the bordered matrix (m rows, the device's n first), the factor that brings
/// a row of the device whose largest entry exceeds the device's largest coupling (off
/// the diagonal of `plain` = zS - H) down to it: sqrt(coupling / largest), 1 elsewhere
/// (and everywhere for a device without couplings).
Eigen::VectorXd equilibration(const MatrixX<cdouble>& plain, Index m) {
    const Index n = plain.rows();
    Eigen::VectorXd d = Eigen::VectorXd::Ones(m);
    double coupling = 0.0;
    for (Index j = 0; j < n; ++j)
        for (Index i = 0; i < n; ++i)
            if (i != j) coupling = std::max(coupling, std::abs(plain(i, j)));
    if (!(coupling > 0.0)) return d;
    for (Index i = 0; i < n; ++i) {
        const double largest = plain.row(i).cwiseAbs().maxCoeff();
        if (largest > coupling) d(i) = std::sqrt(coupling / largest);
    }
    return d;
}

/// The right singular vectors of [b; gamma] (m x m each), by LAPACK's SVD (zgesdd, zgesvd
/// where it does not converge); `sv` gets the singular values, descending, so that the
/// last columns span the null space to rounding.
MatrixX<cdouble> device_null_space(const MatrixX<cdouble>& b, const MatrixX<cdouble>& gamma, Eigen::VectorXd& sv) {
    const Index m = b.rows();
    MatrixX<cdouble> stacked(2 * m, m);
    stacked << b, gamma;
    MatrixX<cdouble> u, v;
    if (kovra::singular_value_decomposition(stacked, u, sv, v) != 0)
        kovra::py::raise_linalg_error("SVD did not converge: the states of the device at this energy are not known");
    return v;
}

}  // namespace

bool DenseRoute::needed() const {
    if (any_pole(poles)) return true;
    for (const auto& e : edges)
        if (e.size() > 0) return true;
    return false;
}

DenseRoute dense_route(py::handle sigma) { return {poles_of(sigma), edges_of(sigma)}; }

bool close_to_axis(py::handle zp, py::handle sigma) {
    if (!(std::abs(py::cast<cdouble>(zp).imag()) < near_axis)) return false;
    for (py::handle block : sigma)
        if (py::hasattr(block, "continued") && py::cast<bool>(block.attr("continued"))) return false;
    return true;
}

std::vector<Index> indices(py::handle idx, const std::string& what) {
    const IndexVec v = index_vector(idx, what);
    return std::vector<Index>(v.begin(), v.end());
}

bool large_entries(py::handle result) {
    constexpr double bound = 1e10;
    if (py::isinstance<py::list>(result) || py::isinstance<py::tuple>(result)) {
        for (py::handle item : result)
            if (large_entries(item)) return true;
        return false;
    }
    if (!py::isinstance<py::array>(result)) return false;
    return !(largest_entry(py::reinterpret_borrow<py::array>(result)) <= bound);
}

/*  The Green's function (dense, the layout of ll_index) at an energy z close to the real
 *  axis where the layered solves do not give it, from the work matrix A = zS - H - Sigma
 *  as form_matrix left it: at a lead's pole or band edge, or where the layered solve
 *  raised or met a pivot or entry that suggests a state of the device.
 *
 *  A lead's pole (Sigma = sigma0 + X diag(1/s) Y^H) borders A: B = [[A, X], [Y^H, diag(s)]].
 *  Where B is singular the device has a state at z: B r = 0, l^H B = 0. A state that
 *  carries current into a lead is no state: Im(r^H A r) = r^H Gamma r / 2 with
 *  Gamma = i (Sigma - Sigma^H) >= 0, so B r = 0 gives Gamma r = 0. The states are the
 *  directions in which B and Gamma vanish together: the null space of [B; Gamma] to
 *  rounding, 1e-12 of its largest singular value for a state confined to the device, 1e-8
 *  for one that reaches the leads' end layers (the accuracy of the self-energies, and
 *  the standing wave of a band edge met through rounding, left at sqrt(rounding)). A
 *  level weakly coupled to the leads (width w) is no state however sharp: B's smallest
 *  singular value is about w, but Gamma r about sqrt(w |Gamma|), so it is taken as it
 *  is (G ~ 1/w, T and the DOS those of the resonance) down to widths of 1e-16 eV (1e-24
 *  for a level whose amplitude on the end layers is below 1e-6), where double precision
 *  no longer resolves the level's position against its width anyway.
 *
 *  Next to z, B(z + e) = B + e' B1 with G = r l^H / (e' l^H B1 r) + G0 + O(e'): the
 *  regular part G0 is the upper left block of the inverse of B bordered again by B1 r
 *  and l^H B1 (G0 B1 r = 0, l^H B1 G0 = 0 at the next order). Gamma r = 0 makes T the
 *  limit, and G0 the DOS's regular part. Two kinds:
 *  - a state of the device at z: e' = e, B1 = S. For one that reaches no lead's end
 *    layer (a vacancy's or a symmetric molecule's state, the compact states of a flat
 *    band) G0 is G without the state's pole term, exactly; for one that reaches them
 *    through closed channels, B1 = S - Sigma'(z) and S leaves G0's parts along the state
 *    approximate (T stays exact). The state's delta peak in the DOS is left out, with a
 *    warning;
 *  - the standing wave of a band edge that runs through the device (a perfect wire: the
 *    edge's modes are closed, the wave decays into neither lead): on the closed side
 *    e' = sqrt|e| and B1 = -D, D the self-energies' slope there (SelfEnergyBlock.edge):
 *    T and the DOS are the closed-side limits.  */
MatrixX<cdouble> dense_limit(py::object self, py::object zp, py::object sigma, const DenseRoute& route) {
    py::object G = self.attr("G");
    bool on_edge = false;
    for (const auto& e : route.edges) on_edge = on_edge || e.size() > 0;
    const auto& poles = route.poles;
    py::array dense = G.attr("recover")(false);
    const MatrixX<cdouble> a = load<cdouble>(dense, "G");
    const Index n = a.rows();
    const auto nl = lead_nlayer(G);
    py::object ll = G.attr("ll_index");
    Index r = 0;
    for (const auto& p : poles) r += p.x.cols();
    const Index m = n + r;
    MatrixX<cdouble> bordered = MatrixX<cdouble>::Zero(m, m), gamma = MatrixX<cdouble>::Zero(m, m);
    bordered.topLeftCorner(n, n) = a;
    MatrixX<cdouble> plain = a;  // zS - H: the device's own scale, whatever the self-energies' size
    // The rows of every lead's end layer and of the pole's borders: where a state of the
    // device meets the leads.
    std::vector<Index> lead_rows;
    Index col = n;
    for (std::size_t i = 0; i < poles.size(); ++i) {
        const auto rows = indices(ll[py::int_(i)][py::int_(nl[i] - 1)], "ll_index");
        lead_rows.insert(lead_rows.end(), rows.begin(), rows.end());
        {
            const std::string what = "sigma[" + std::to_string(i) + "].mat";
            const MatrixX<cdouble> sig = load<cdouble>(block_array(sigma[py::int_(i)], what), what);
            if (sig.rows() != static_cast<Index>(rows.size()) || sig.cols() != sig.rows())
                raise_value_error(what + ": not square on a layer of " + std::to_string(rows.size()) + " orbitals");
            for (std::size_t a2 = 0; a2 < rows.size(); ++a2)
                for (std::size_t b2 = 0; b2 < rows.size(); ++b2) {
                    const cdouble x = sig(static_cast<Index>(a2), static_cast<Index>(b2));
                    gamma(rows[a2], rows[b2]) +=
                        cdouble(0, 1) * (x - std::conj(sig(static_cast<Index>(b2), static_cast<Index>(a2))));
                    plain(rows[a2], rows[b2]) += x;
                }
        }
        const Pole& p = poles[i];
        if (p.x.cols() == 0) continue;
        if (static_cast<Index>(rows.size()) != p.x.rows())
            raise_value_error("sigma[" + std::to_string(i) + "].pole: X has " + std::to_string(p.x.rows()) +
                              " rows for a layer of " + std::to_string(rows.size()) + " orbitals");
        for (Index c = 0; c < p.x.cols(); ++c) {
            for (std::size_t a2 = 0; a2 < rows.size(); ++a2) {
                bordered(rows[a2], col + c) = p.x(static_cast<Index>(a2), c);
                bordered(col + c, rows[a2]) = std::conj(p.y(static_cast<Index>(a2), c));
            }
            bordered(col + c, col + c) = p.s(c);
            lead_rows.push_back(col + c);
            // sigma holds the parts with s > 0: zS - H - sigma0 takes them back.
            if (p.s(c) > 0.0)
                for (std::size_t a2 = 0; a2 < rows.size(); ++a2)
                    for (std::size_t b2 = 0; b2 < rows.size(); ++b2)
                        bordered(rows[a2], rows[b2]) += p.x(static_cast<Index>(a2), c) *
                                                        std::conj(p.y(static_cast<Index>(b2), c)) / p.s(c);
        }
        col += p.x.cols();
    }
    // An orbital whose own term |z S_ii - H_ii| dwarfs the device's couplings (a site
    // removed by an on-site energy of 1e10 eV) would set every scale below: the
    // well-conditioned test would fail on it and the thresholds of a state would grow
    // with it until every direction passed for one. The analysis works on D B D instead,
    // D = diag(d), each such row and column scaled down to the largest coupling: B's null
    // directions are those of D B D (r = D r'), and G = D G' D.
    const Eigen::VectorXd d = equilibration(plain, m);
    auto scale_both = [&](MatrixX<cdouble>& x) { x = d.asDiagonal() * x * d.asDiagonal(); };
    scale_both(bordered);
    scale_both(gamma);
    plain = d.head(n).asDiagonal() * plain * d.head(n).asDiagonal();
    auto unscaled = [&](const MatrixX<cdouble>& g) {
        return MatrixX<cdouble>(d.head(n).asDiagonal() * g * d.head(n).asDiagonal());
    };
    // Well conditioned (no pivot below 1e-8 of the largest, and the estimate of the
    // reciprocal condition number, within a factor m or so of the true one, above it): no
    // state, and LU's inverse is G. On a band edge the standing wave is looked for
    // whatever the estimate.
    if (!on_edge) {
        MatrixX<cdouble> direct = bordered;
        std::vector<int> ipiv;
        double rcond = 0.0;
        const bool factored = lu_factor(direct, ipiv, rcond) == 0;
        const auto pivots = direct.diagonal().cwiseAbs();
        if (m == 0 || (factored && pivots.minCoeff() > 1e-8 * pivots.maxCoeff() && rcond > 1e-8)) {
            std::vector<cdouble> work;
            lu_invert(direct, ipiv, work);
            return unscaled(direct.topLeftCorner(n, n));
        }
    }
    constexpr double state_threshold = 1e-12, lead_threshold = 1e-8;
    // The states: the right null space of [B; Gamma], the left one of [B^H; Gamma] (the
    // same where nothing borders A: Gamma r = 0 makes A^H r = A r).
    auto null_space = [&](const MatrixX<cdouble>& b, Eigen::VectorXd& sv) {
        return device_null_space(b, gamma, sv);
    };
    Eigen::VectorXd sv;
    const MatrixX<cdouble> v = null_space(bordered, sv);
    // Thresholds against the device's own entries (a self-energy near a threshold may be
    // 1e5 times larger and would let genuine sharp features pass for states), but not
    // below the rounding of the decomposition itself.
    const double scale = plain.cwiseAbs().maxCoeff(), rounding = 1e-14 * (sv.size() > 0 ? sv(0) : 0.0);
    // A band edge that the energy meets through rounding (|d| ~ 1e-16 |E|) leaves the
    // standing wave at sqrt|d| |D r|.
    double slope_size = 0.0;
    for (const auto& e : route.edges)
        if (e.size() > 0) slope_size = std::max(slope_size, e.cwiseAbs().maxCoeff());
    const double reaching = std::max({lead_threshold * scale, 1e-7 * slope_size, rounding});
    auto reaches_leads = [&](const auto& x) {
        double at_leads = 0.0;
        for (Index row : lead_rows) at_leads = std::max(at_leads, std::abs(x(row)));
        return at_leads > 1e-6 * x.cwiseAbs().maxCoeff();
    };
    // Candidates from the smallest singular value up: a state that reaches the leads' end
    // layers to the accuracy of the self-energies (and of a band edge met through
    // rounding), one confined to the device to rounding.
    // Next to an energy where Bloch factors of a lead meet (its block's branch_point, the
    // self-energy taken round it to its stated accuracy) the device's near-singular
    // directions that reach the leads are the slow waves of those modes (the edge's
    // standing wave some |E - E0|^((n-1)/n) away from being one), no state of the device.
    bool beside_factors = false;
    for (py::handle block : sigma)
        beside_factors = beside_factors || (py::hasattr(block, "branch_point") && !block.attr("branch_point").is_none());
    // A small singular value is known to some eps times the largest only (the SVD's
    // absolute accuracy: 2e-4 of a state's 1e-12 here, more than what sets it apart from
    // the threshold where a state lies at the threshold's distance from z). Within that
    // of the threshold a direction confined to the device is judged by its Rayleigh
    // quotient |r^H B r| instead, |z - E_s| (r^H S r) to second order in r's error: the
    // same on every BLAS kernel.
    const double confined = std::max(state_threshold * scale, rounding);
    const double resolution = 64.0 * std::numeric_limits<double>::epsilon() * (sv.size() > 0 ? sv(0) : 0.0);
    auto is_confined_state = [&](Index j) {
        if (sv(j) <= confined - resolution) return true;
        if (sv(j) > confined + resolution) return false;
        const auto r = v.col(j);
        return std::abs(r.dot(bordered * r)) <= confined * r.squaredNorm();
    };
    std::vector<Index> states;
    std::vector<bool> standing;
    for (Index j = m - 1; j >= 0 && sv(j) <= reaching; --j) {
        const bool reaches = reaches_leads(v.col(j));
        if (!reaches && !is_confined_state(j)) continue;
        if (reaches && !on_edge && beside_factors) continue;
        states.push_back(j);
        standing.push_back(reaches && on_edge);
    }
    const Index k = static_cast<Index>(states.size());
    MatrixX<cdouble> full = bordered;
    Index waves = 0;
    if (k > 0) {
        MatrixX<cdouble> left(m, k), right(m, k);
        for (Index j = 0; j < k; ++j) right.col(j) = v.col(states[static_cast<std::size_t>(j)]);
        if (r == 0) {
            left = right;
        } else {
            Eigen::VectorXd svl;
            const MatrixX<cdouble> vl = null_space(bordered.adjoint(), svl);
            left = vl.rightCols(k);
        }
        // The device's slope along a state: S (from the matrix at z + 1, the same
        // self-energies), or on a band edge the self-energies' closed-side slope.
        MatrixX<cdouble> slope = MatrixX<cdouble>::Zero(m, m), overlap = MatrixX<cdouble>::Zero(m, m);
        {
            form_matrix(self, py::cast(py::cast<cdouble>(zp) + 1.0), sigma, true);
            py::array shifted = G.attr("recover")(false);
            overlap.topLeftCorner(n, n) = load<cdouble>(shifted, "G") - a;
            form_matrix(self, zp, sigma, true);
            scale_both(overlap);
        }
        for (std::size_t i = 0; i < route.edges.size(); ++i) {
            if (route.edges[i].size() == 0) continue;
            const auto rows = indices(ll[py::int_(i)][py::int_(nl[i] - 1)], "ll_index");
            if (static_cast<Index>(rows.size()) != route.edges[i].rows() || route.edges[i].rows() != route.edges[i].cols())
                raise_value_error("sigma[" + std::to_string(i) + "].edge: not square on a layer of " +
                                  std::to_string(rows.size()) + " orbitals");
            for (std::size_t a2 = 0; a2 < rows.size(); ++a2)
                for (std::size_t b2 = 0; b2 < rows.size(); ++b2)
                    slope(rows[a2], rows[b2]) = -route.edges[i](static_cast<Index>(a2), static_cast<Index>(b2));
        }
        scale_both(slope);
        full = MatrixX<cdouble>::Zero(m + k, m + k);
        full.topLeftCorner(m, m) = bordered;
        for (Index j = 0; j < k; ++j) {
            const bool wave = standing[static_cast<std::size_t>(j)];
            const MatrixX<cdouble>& a1 = wave ? slope : overlap;
            if (wave) ++waves;
            full.block(0, m + j, m, 1) = a1 * right.col(j);
            full.block(m + j, 0, 1, m) = left.col(j).adjoint() * a1;
        }
        // (Self-energies continued round an energy where a lead's factors meet are off the
        // retarded sheet: G's poles there are resonances of the continuation, no states.)
        bool continued = false;
        for (py::handle block : sigma)
            continued = continued || (py::hasattr(block, "continued") && py::cast<bool>(block.attr("continued")));
        if (waves < k && !continued) {
            const cdouble z = py::cast<cdouble>(zp);
            // Where the states lie: B r = (z - E_s) S r along each, so E_s = z - l^H B r / l^H S r
            // (to second order in the vectors' error). The thresholds above take a state some
            // 1e-12 of the device's scale away (more where the self-energies are large); one
            // that lies further from z than rounding leaves its delta peak there, not at z,
            // and G's part along it, real, adds nothing to the DOS or T at z.
            double offset = 0.0, away = 0.0;
            for (Index j = 0; j < k; ++j) {
                if (standing[static_cast<std::size_t>(j)]) continue;
                const cdouble along = left.col(j).dot(overlap * right.col(j));
                if (std::abs(along) == 0.0) continue;
                const cdouble d = left.col(j).dot(bordered * right.col(j)) / along;
                if (std::abs(d.real()) > std::abs(away)) away = d.real();
                offset = std::max(offset, std::abs(d));
            }
            const double resolved = 64.0 * std::numeric_limits<double>::epsilon() * std::max(scale, std::abs(z));
            std::ostringstream at;
            at.precision(12);
            at << z.real();  // (std::to_string gives 1e-9 as 0.000000)
            std::string text = "Green's function at energy " + at.str() + " eV: ";
            if (offset > resolved) {
                std::ostringstream where, apart;
                where.precision(12);
                where << z.real() - away;
                apart.precision(2);
                apart << std::abs(away);
                text += "a state of the device that couples to no lead's open channel lies at " + where.str() +
                        " eV, " + apart.str() +
                        " eV from this energy (its delta peak is there, not here; its pole is left out of the "
                        "Green's function, and T and the DOS here are without it)";
            } else {
                text += "a state of the device couples to no lead's open channel there (its weight, a delta peak at "
                        "this energy, is not in the DOS; T and the DOS are the limits without it)";
            }
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
        }
    }
    // What is left may still be nearly singular (a sharp resonance): it is solved as it
    // is, to the accuracy double precision allows; only an exact zero pivot is refused.
    Eigen::FullPivLU<MatrixX<cdouble>> lu(full);
    lu.setThreshold(std::numeric_limits<double>::min());
    if (!lu.isInvertible())
        kovra::py::raise_linalg_error(
            "Singular matrix: the device has a state of its own at this energy whose limit is not known");
    const MatrixX<cdouble> inverse = lu.inverse();
    MatrixX<cdouble> g = inverse.topLeftCorner(n, n);
    if (waves > 0) {
        // G0 - G0^H = -i G0 Gamma G0^H holds for the limit from the closed side; the
        // bordered solve fixes G0 but for r (.) l^H, where rounding of the edge may leave an
        // imaginary part that is no state's: the anti-Hermitian part is taken from the
        // right-hand side (the DOS below the lowest band is 0, not 0.7).
        const MatrixX<cdouble> gam = gamma.topLeftCorner(n, n);
        const MatrixX<cdouble> hermitian = 0.5 * (g + g.adjoint());
        g = hermitian - cdouble(0, 0.5) * (g * gam * g.adjoint());
    }
    return unscaled(g);
}

py::array pattern_of_limit(py::handle G, const MatrixX<cdouble>& g, bool ex) {
    const Index n = dense_size(G, ex);
    MatrixX<cdouble> out = MatrixX<cdouble>::Zero(n, n);
    const auto n_real = lead_nlayer(G);
    py::object L = ex ? G.attr("ex_ll_index") : G.attr("ll_index"), LL = G.attr("ll_index");
    auto put = [&](py::handle rows_to, py::handle cols_to, py::handle rows_from, py::handle cols_from) {
        const auto rt = indices(rows_to, "ll_index"), ct = indices(cols_to, "ll_index");
        const auto rf = indices(rows_from, "ll_index"), cf = indices(cols_from, "ll_index");
        for (std::size_t a = 0; a < rt.size(); ++a)
            for (std::size_t b = 0; b < ct.size(); ++b) out(rt[a], ct[b]) = g(rf[a], cf[b]);
    };
    py::object mol = L[py::int_(0)][py::int_(0)], mol_from = LL[py::int_(0)][py::int_(0)];
    put(mol, mol, mol_from, mol_from);
    for (std::size_t i = 0; i < n_real.size(); ++i) {
        py::object lead = L[py::int_(i)], from = LL[py::int_(i)];
        for (std::size_t j = 0; j + 1 < n_real[i]; ++j) {
            py::object in = lead[py::int_(j)], out_l = lead[py::int_(j + 1)];
            py::object in_f = from[py::int_(j)], out_f = from[py::int_(j + 1)];
            put(out_l, out_l, out_f, out_f);
            put(in, out_l, in_f, out_f);
            put(out_l, in, out_f, in_f);
        }
    }
    return fresh<cdouble>(out);
}

py::array sub_block(const MatrixX<cdouble>& g, py::handle rows, py::handle cols) {
    const auto r = indices(rows, "ll_index"), c = indices(cols, "ll_index");
    MatrixX<cdouble> out(static_cast<Index>(r.size()), static_cast<Index>(c.size()));
    for (std::size_t a = 0; a < r.size(); ++a)
        for (std::size_t b = 0; b < c.size(); ++b) out(static_cast<Index>(a), static_cast<Index>(b)) = g(r[a], c[b]);
    return fresh<cdouble>(out);
}

py::list columns_of_limit(py::handle G, const MatrixX<cdouble>& g) {
    const auto nl = lead_nlayer(G);
    py::object ll = G.attr("ll_index");
    py::list out;
    for (std::size_t i = 0; i < nl.size(); ++i) {
        py::object end = ll[py::int_(i)][py::int_(nl[i] - 1)];
        py::list per_lead;
        for (std::size_t l = 0; l < nl.size(); ++l) {
            py::list layers;
            for (std::size_t j = 1; j < nl[l]; ++j) layers.append(sub_block(g, ll[py::int_(l)][py::int_(j)], end));
            per_lead.append(layers);
        }
        per_lead.append(sub_block(g, ll[py::int_(i)][py::int_(0)], end));
        out.append(per_lead);
    }
    return out;
}

py::tuple keldysh_of_limit(py::handle G, const MatrixX<cdouble>& g, const py::list& occ, const py::list& vir,
                           bool ex) {
    const auto nl = lead_nlayer(G);
    py::object ll = G.attr("ll_index");
    py::list out;
    for (const py::list* parts : {&occ, &vir}) {
        MatrixX<cdouble> k = MatrixX<cdouble>::Zero(g.rows(), g.cols());
        for (std::size_t i = 0; i < py::len(*parts); ++i) {
            const auto rows = indices(ll[py::int_(i)][py::int_(nl[i] - 1)], "ll_index");
            const MatrixX<cdouble> m = load<cdouble>(as_matrix((*parts)[py::int_(i)], "broadening"), "broadening");
            for (std::size_t a = 0; a < rows.size(); ++a)
                for (std::size_t b = 0; b < rows.size(); ++b)
                    k(rows[a], rows[b]) += m(static_cast<Index>(a), static_cast<Index>(b));
        }
        out.append(pattern_of_limit(G, g * k * g.adjoint(), ex));
    }
    return py::tuple(out);
}

}  // namespace kovra::lb
