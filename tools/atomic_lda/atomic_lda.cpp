// atomic_lda: self-consistent radial Kohn–Sham LDA for a spherical atom.
//
//   atomic_lda [options] Z SHELL...
//
// Each SHELL is a label and its occupation, e.g. 1s2 3d6 4s2 or 4f0.5 (fractional
// occupations are spread evenly over m, as for every open subshell: the density is
// spherical). The program prints "Etot <value>" and one "<label> <eigenvalue>" line per
// shell, in the order given, in Hartree with ten decimals; progress goes to stderr.
//
// Physics: non-relativistic Kohn–Sham equations in the central-field approximation;
// Slater exchange (non-spin-polarised) and the Vosko–Wilk–Nusair fit of the
// Ceperley–Alder correlation energy, paramagnetic parameters.
//
// Numerics: the radial functions live on a logarithmic grid r = exp(x), x uniform with
// step h. With u(r) = r^{1/2} y(x) the radial equation becomes y'' = g(x) y with
// g = (l + 1/2)^2 + 2 r^2 (V - eps), which Numerov's method integrates with O(h^4)
// global error: outward from the nucleus and inward from where the bound state has
// decayed by exp(-60), matched at the outermost classical turning point. The eigenvalue
// is found by node counting and bisection, then refined with the first-order correction
// from the mismatch of the two solutions (quadratic convergence). The Hartree potential
// comes from sixth-order cumulative integrals of the density. Self-consistency uses
// Pulay (DIIS) mixing of the screening potential r (V_H + V_xc).
//
// Options:
//   --h STEP        grid step in x (default 0.0025)
//   --rmin R        innermost radius times Z (default 1e-6: r_min = 1e-6 / Z bohr)
//   --rmax R        outermost radius in bohr (default 80)
//   --tol T         self-consistency tolerance on r (V_H + V_xc), Hartree bohr (default 1e-11)
//   --bare          no electron–electron interaction (hydrogen-like orbitals)
//   --quiet         no progress output
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

struct Shell {
    std::string label;
    int n = 0;
    int l = 0;
    double occ = 0.0;
    double eps = 0.0;
};

struct Options {
    double h = 0.0025;
    double rmin_z = 1e-6;
    double rmax = 80.0;
    double tol = 1e-11;
    bool bare = false;
    bool quiet = false;
    int max_iter = 400;
};

/** Logarithmic radial grid r_i = r_0 exp(i h). */
struct Grid {
    double h = 0.0;
    std::vector<double> r;
    std::size_t size() const { return r.size(); }
};

Grid make_grid(double rmin, double rmax, double h) {
    Grid g;
    g.h = h;
    const auto n = static_cast<std::size_t>(std::ceil(std::log(rmax / rmin) / h)) + 1;
    g.r.resize(n);
    const double x0 = std::log(rmin);
    for (std::size_t i = 0; i < n; ++i) g.r[i] = std::exp(x0 + static_cast<double>(i) * h);
    return g;
}

// ---------------------------------------------------------------------------------------
// Exchange–correlation: Slater exchange and VWN correlation (paramagnetic), Hartree units.

constexpr double vwn_a = 0.0310907;
constexpr double vwn_x0 = -0.10498;
constexpr double vwn_b = 3.72744;
constexpr double vwn_c = 12.9352;

/// Energy density per electron and potential at density n.
void lda_xc(double n, double& exc, double& vxc) {
    if (!(n > 1e-250)) {
        exc = 0.0;
        vxc = 0.0;
        return;
    }
    const double ex = -0.75 * std::cbrt(3.0 / pi) * std::cbrt(n);
    const double vx = 4.0 / 3.0 * ex;

    const double rs = std::cbrt(3.0 / (4.0 * pi * n));
    const double x = std::sqrt(rs);
    const double b = vwn_b, c = vwn_c, x0 = vwn_x0;
    const double X = x * x + b * x + c;
    const double X0 = x0 * x0 + b * x0 + c;
    const double Q = std::sqrt(4.0 * c - b * b);
    const double at = std::atan(Q / (2.0 * x + b));
    const double ec = vwn_a * (std::log(x * x / X) + 2.0 * b / Q * at -
                               b * x0 / X0 *
                                   (std::log((x - x0) * (x - x0) / X) + 2.0 * (b + 2.0 * x0) / Q * at));
    // d/dx of each term; (2x + b)^2 + Q^2 = 4 X keeps the arctangent derivatives simple.
    const double dec = vwn_a * (2.0 / x - (2.0 * x + b) / X - b / X -
                                b * x0 / X0 * (2.0 / (x - x0) - (2.0 * x + b) / X - (b + 2.0 * x0) / X));
    // v_c = eps_c - (r_s / 3) d eps_c / d r_s, and d/d r_s = (1 / 2x) d/dx.
    const double vc = ec - x / 6.0 * dec;
    exc = ex + ec;
    vxc = vx + vc;
}

// ---------------------------------------------------------------------------------------
// Quadrature on the uniform x grid.

/// Integral of f(x) dx over the whole grid; f vanishes smoothly at both ends, where the
/// trapezoidal rule is exact up to exponentially small terms.
double integrate(const std::vector<double>& f, double h) {
    double s = 0.5 * (f.front() + f.back());
    for (std::size_t i = 1; i + 1 < f.size(); ++i) s += f[i];
    return s * h;
}

/// out[i] = integral of f from x_0 to x_i, sixth order inside, fourth order next to the ends.
void cumulative(const std::vector<double>& f, double h, std::vector<double>& out) {
    const std::size_t n = f.size();
    out.assign(n, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        double step;
        if (i >= 2 && i + 3 < n) {
            step = (11.0 * f[i - 2] - 93.0 * f[i - 1] + 802.0 * f[i] + 802.0 * f[i + 1] - 93.0 * f[i + 2] +
                    11.0 * f[i + 3]) /
                   1440.0;
        } else if (i >= 1 && i + 2 < n) {
            step = (-f[i - 1] + 13.0 * f[i] + 13.0 * f[i + 1] - f[i + 2]) / 24.0;
        } else {
            step = 0.5 * (f[i] + f[i + 1]);
        }
        out[i + 1] = out[i] + step * h;
    }
}

// ---------------------------------------------------------------------------------------
// Radial equation.

enum class ShotResult { ok, too_low, too_high };

struct Shot {
    ShotResult result = ShotResult::ok;
    int nodes = 0;
    double de = 0.0;  ///< first-order eigenvalue correction
};

/**
 * Integrates y'' = g y at energy e, fills y (normalised: sum r^2 y^2 dx = 1) and returns the
 * node count of the outward part and the eigenvalue correction from the mismatch at the
 * matching point.
 */
Shot shoot(const Grid& grid, const std::vector<double>& v, double z, int l, double e, std::vector<double>& y,
           std::vector<double>& f) {
    const std::size_t n = grid.size();
    const double h = grid.h;
    const double h12 = h * h / 12.0;
    const double lh2 = (l + 0.5) * (l + 0.5);
    Shot shot;
    f.resize(n);
    y.assign(n, 0.0);
    std::size_t c = 0;
    bool allowed = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double gi = lh2 + 2.0 * grid.r[i] * grid.r[i] * (v[i] - e);
        f[i] = 1.0 - h12 * gi;
        if (gi < 0.0) {
            c = i;
            allowed = true;
        }
    }
    if (!allowed || c < 3) {
        shot.result = ShotResult::too_low;
        return shot;
    }
    if (c + 4 >= n) {
        shot.result = ShotResult::too_high;
        return shot;
    }
    // Practical infinity: where the WKB decay exponent beyond c reaches 60.
    std::size_t inf = c + 2;
    double decay = 0.0;
    while (inf + 1 < n && decay < 60.0) {
        const double gi = (1.0 - f[inf]) / h12;
        decay += std::sqrt(std::max(gi, 0.0)) * h;
        ++inf;
    }

    // Outward from the nucleus: u ~ r^{l+1} (1 - Z r / (l + 1)).
    for (std::size_t i = 0; i < 2; ++i) {
        const double r = grid.r[i];
        y[i] = std::pow(r, l + 0.5) * (1.0 - z * r / (l + 1.0));
    }
    int nodes = 0;
    for (std::size_t i = 1; i < c; ++i) {
        y[i + 1] = ((12.0 - 10.0 * f[i]) * y[i] - f[i - 1] * y[i - 1]) / f[i + 1];
        if ((y[i + 1] < 0.0) != (y[i] < 0.0)) ++nodes;
        if (std::abs(y[i + 1]) > 1e150) {
            for (std::size_t j = 0; j <= i + 1; ++j) y[j] *= 1e-150;
        }
    }
    const double yc_out = y[c];
    const double y_before = y[c - 1];

    // Inward from the practical infinity.
    {
        const double g_inf = std::max((1.0 - f[inf]) / h12, 0.0);
        y[inf] = 1e-200;
        y[inf - 1] = y[inf] * std::exp(std::sqrt(g_inf) * h);
        for (std::size_t i = inf - 1; i > c; --i) {
            y[i - 1] = ((12.0 - 10.0 * f[i]) * y[i] - f[i + 1] * y[i + 1]) / f[i - 1];
            if (std::abs(y[i - 1]) > 1e150) {
                for (std::size_t j = i - 1; j <= inf; ++j) y[j] *= 1e-150;
            }
        }
        const double scale = yc_out / y[c];
        for (std::size_t i = c; i <= inf; ++i) y[i] *= scale;
        y[c - 1] = y_before;
    }

    double norm = 0.0;
    {
        // trapezoid of r^2 y^2 over the grid (both ends negligible)
        for (std::size_t i = 0; i <= inf; ++i) norm += grid.r[i] * grid.r[i] * y[i] * y[i];
        norm *= h;
    }
    const double inv = 1.0 / std::sqrt(norm);
    for (std::size_t i = 0; i <= inf; ++i) y[i] *= inv;

    const double ycusp = (f[c - 1] * y[c - 1] + f[c + 1] * y[c + 1] + 10.0 * f[c] * y[c]) / 12.0;
    shot.nodes = nodes;
    shot.de = 6.0 * (y[c] - ycusp) * y[c] / h;
    return shot;
}

/// Eigenvalue and normalised function of the bound state (n, l), starting from the guess e.
double solve_state(const Grid& grid, const std::vector<double>& v, double z, int n_principal, int l, double e,
                   std::vector<double>& y, std::vector<double>& work) {
    const int target = n_principal - l - 1;
    double e_lo = 0.0, e_hi = 0.0;
    {
        double vmin = 0.0;
        for (std::size_t i = 0; i < grid.size(); ++i) {
            const double r = grid.r[i];
            vmin = std::min(vmin, v[i] + l * (l + 1) / (2.0 * r * r));
        }
        e_lo = vmin;
        e_hi = std::min(0.0, v.back() + l * (l + 1) / (2.0 * grid.r.back() * grid.r.back()));
    }
    if (!(e > e_lo && e < e_hi)) e = 0.5 * (e_lo + e_hi);
    // Below this the correction is rounding noise of the matching.
    const double tol = 1e-12 * std::max(1.0, std::abs(e));
    double previous_de = HUGE_VAL;
    for (int iter = 0; iter < 500; ++iter) {
        const Shot shot = shoot(grid, v, z, l, e, y, work);
        bool bisect = false;
        if (shot.result == ShotResult::too_low) {
            e_lo = e;
            bisect = true;
        } else if (shot.result == ShotResult::too_high) {
            e_hi = e;
            bisect = true;
        } else if (shot.nodes > target) {
            e_hi = e;
            bisect = true;
        } else if (shot.nodes < target) {
            e_lo = e;
            bisect = true;
        } else {
            if (std::abs(shot.de) < tol) return e + shot.de;
            if (shot.de > 0.0)
                e_lo = e;
            else
                e_hi = e;
            // Newton steps while they converge; bisection where they do not (a barely
            // bound state whose matching point sits near the end of the grid).
            const double next = e + shot.de;
            if (next > e_lo && next < e_hi && std::abs(shot.de) < 0.5 * previous_de)
                e = next;
            else
                bisect = true;
            previous_de = std::abs(shot.de);
        }
        if (bisect) {
            // The lower bound may be very deep (the nuclear potential at r_min): bisect
            // geometrically while the bracket spans orders of magnitude.
            if (e_lo < 0.0 && e_hi < 0.0 && e_lo / e_hi > 10.0)
                e = -std::sqrt(e_lo * e_hi);
            else
                e = 0.5 * (e_lo + e_hi);
        }
        if (e_hi - e_lo < tol) return e;
    }
    throw std::runtime_error("no convergence for state n=" + std::to_string(n_principal) +
                             " l=" + std::to_string(l));
}

// ---------------------------------------------------------------------------------------
// Self-consistency.

/// Thomas–Fermi screened nuclear potential (rational fit of the universal function).
double thomas_fermi(double z, double r) {
    const double b = 0.69395656 * std::cbrt(1.0 / z);  // (9 pi^2 / 128)^{1/3} Z^{-1/3}
    const double x = r / b;
    const double sx = std::sqrt(x);
    const double phi = 1.0 / (1.0 + 0.02747 * sx + 1.243 * x - 0.1486 * x * sx + 0.2302 * x * x +
                              0.007298 * x * x * sx + 0.006944 * x * x * x);
    return -z * phi / r;
}

struct Result {
    double etot = 0.0;
    int iterations = 0;
};

/// Hartree potential of the spherical density n on the grid.
void hartree(const Grid& grid, const std::vector<double>& n, std::vector<double>& vh, std::vector<double>& work1,
             std::vector<double>& work2) {
    const std::size_t m = grid.size();
    std::vector<double> q(m), p(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double r = grid.r[i];
        q[i] = 4.0 * pi * r * r * r * n[i];  // charge inside: d/dx
        p[i] = 4.0 * pi * r * r * n[i];      // potential from outside: d/dx
    }
    cumulative(q, grid.h, work1);
    cumulative(p, grid.h, work2);
    // Below r_0 the density is constant and the enclosed charge grows as r^3.
    const double q0 = q[0] / 3.0;
    const double ptotal = work2.back() + p[0] / 2.0;
    vh.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        vh[i] = (work1[i] + q0) / grid.r[i] + (ptotal - work2[i] - p[0] / 2.0);
    }
}

/// Solves for the eigenvalues of all shells (written into shells) and returns the total energy.
Result scf(double z, std::vector<Shell>& shells, const Options& opt) {
    const Grid grid = make_grid(opt.rmin_z / z, opt.rmax, opt.h);
    const std::size_t m = grid.size();
    std::vector<double> vnuc(m), w_in(m), v(m), n(m), vh(m), vxc(m), exc(m), w_out(m);
    std::vector<double> y, work, c1, c2;
    for (std::size_t i = 0; i < m; ++i) {
        vnuc[i] = -z / grid.r[i];
        // screening part r (V - V_nuc) of the starting potential
        w_in[i] = opt.bare ? 0.0 : grid.r[i] * (thomas_fermi(z, grid.r[i]) - vnuc[i]);
    }
    for (auto& s : shells) {
        if (s.eps == 0.0) s.eps = -0.5 * z * z / (s.n * s.n);
    }

    // Pulay mixing history
    const std::size_t depth = 8;
    const double beta = 0.4;
    std::vector<std::vector<double>> hist_w, hist_r;

    Result result;
    double previous_etot = 0.0;
    for (int iter = 1; iter <= opt.max_iter; ++iter) {
        for (std::size_t i = 0; i < m; ++i) v[i] = vnuc[i] + w_in[i] / grid.r[i];
        std::fill(n.begin(), n.end(), 0.0);
        double band = 0.0;
        for (auto& s : shells) {
            s.eps = solve_state(grid, v, z, s.n, s.l, s.eps, y, work);
            band += s.occ * s.eps;
            for (std::size_t i = 0; i < m; ++i) n[i] += s.occ * y[i] * y[i] / (4.0 * pi * grid.r[i]);
        }
        if (opt.bare) {
            result.etot = band;
            result.iterations = iter;
            return result;
        }
        hartree(grid, n, vh, c1, c2);
        for (std::size_t i = 0; i < m; ++i) lda_xc(n[i], exc[i], vxc[i]);
        double res = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            w_out[i] = grid.r[i] * (vh[i] + vxc[i]);
            res = std::max(res, std::abs(w_out[i] - w_in[i]));
        }
        // Total energy of the input potential's orbitals and the density they make.
        std::vector<double> integrand(m);
        for (std::size_t i = 0; i < m; ++i) {
            const double r = grid.r[i];
            const double vin = w_in[i] / r;  // screening potential that produced the orbitals
            integrand[i] = 4.0 * pi * r * r * r * n[i] * (-vin + 0.5 * vh[i] + exc[i]);
        }
        const double etot = band + integrate(integrand, grid.h);
        if (!opt.quiet) {
            std::fprintf(stderr, "  iteration %3d  Etot %.10f  residual %.3e\n", iter, etot, res);
        }
        result.etot = etot;
        result.iterations = iter;
        if (res < opt.tol && std::abs(etot - previous_etot) < 1e-10 * std::max(1.0, std::abs(etot))) {
            return result;
        }
        previous_etot = etot;

        // Pulay (DIIS) mixing of w = r (V_H + V_xc).
        std::vector<double> resid(m);
        for (std::size_t i = 0; i < m; ++i) resid[i] = w_out[i] - w_in[i];
        hist_w.push_back(w_in);
        hist_r.push_back(resid);
        if (hist_w.size() > depth) {
            hist_w.erase(hist_w.begin());
            hist_r.erase(hist_r.begin());
        }
        const std::size_t k = hist_w.size();
        // Solve [B 1; 1 0] [c; lambda] = [0; 1] with B_ij = <R_i, R_j>.
        std::vector<double> a((k + 1) * (k + 1), 0.0), rhs(k + 1, 0.0);
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t j = 0; j < k; ++j) {
                double s = 0.0;
                for (std::size_t t = 0; t < m; ++t) s += hist_r[i][t] * hist_r[j][t];
                a[i * (k + 1) + j] = s;
            }
            a[i * (k + 1) + k] = 1.0;
            a[k * (k + 1) + i] = 1.0;
        }
        rhs[k] = 1.0;
        // Gaussian elimination with partial pivoting on the small system.
        std::vector<double> coef(k + 1);
        {
            const std::size_t dim = k + 1;
            std::vector<double> mat = a;
            std::vector<double> b = rhs;
            bool singular = false;
            for (std::size_t col = 0; col < dim; ++col) {
                std::size_t piv = col;
                for (std::size_t row = col + 1; row < dim; ++row)
                    if (std::abs(mat[row * dim + col]) > std::abs(mat[piv * dim + col])) piv = row;
                if (std::abs(mat[piv * dim + col]) < 1e-300) {
                    singular = true;
                    break;
                }
                if (piv != col) {
                    for (std::size_t t = 0; t < dim; ++t) std::swap(mat[col * dim + t], mat[piv * dim + t]);
                    std::swap(b[col], b[piv]);
                }
                for (std::size_t row = col + 1; row < dim; ++row) {
                    const double fac = mat[row * dim + col] / mat[col * dim + col];
                    for (std::size_t t = col; t < dim; ++t) mat[row * dim + t] -= fac * mat[col * dim + t];
                    b[row] -= fac * b[col];
                }
            }
            if (!singular) {
                for (std::size_t row = dim; row-- > 0;) {
                    double s = b[row];
                    for (std::size_t t = row + 1; t < dim; ++t) s -= mat[row * dim + t] * coef[t];
                    coef[row] = s / mat[row * dim + row];
                }
            } else {
                // Fall back to plain linear mixing with the newest residual.
                hist_w.erase(hist_w.begin(), hist_w.end() - 1);
                hist_r.erase(hist_r.begin(), hist_r.end() - 1);
                std::fill(coef.begin(), coef.end(), 0.0);
                coef[0] = 1.0;
            }
        }
        const std::size_t used = hist_w.size();
        std::fill(w_in.begin(), w_in.end(), 0.0);
        for (std::size_t j = 0; j < used; ++j) {
            for (std::size_t t = 0; t < m; ++t) w_in[t] += coef[j] * (hist_w[j][t] + beta * hist_r[j][t]);
        }
    }
    throw std::runtime_error("self-consistency not reached in " + std::to_string(opt.max_iter) + " iterations");
}

Shell parse_shell(const char* text) {
    Shell s;
    const std::string t(text);
    if (t.size() < 3 || t[0] < '1' || t[0] > '9') throw std::invalid_argument("bad shell '" + t + "'");
    s.label = t.substr(0, 2);
    s.n = t[0] - '0';
    const char* letters = "spdfg";
    const char* p = std::strchr(letters, t[1]);
    if (!p || t[1] == '\0') throw std::invalid_argument("bad angular letter in '" + t + "'");
    s.l = static_cast<int>(p - letters);
    if (s.l >= s.n) throw std::invalid_argument("l >= n in '" + t + "'");
    char* end = nullptr;
    s.occ = std::strtod(t.c_str() + 2, &end);
    if (*end != '\0' || !(s.occ >= 0.0) || s.occ > 2.0 * (2 * s.l + 1))
        throw std::invalid_argument("bad occupation in '" + t + "'");
    return s;
}

double parse_number(const char* flag, const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v > 0.0)) {
        throw std::invalid_argument(std::string("bad value for ") + flag + ": '" + text + "'");
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options opt;
        std::vector<const char*> positional;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            auto value = [&]() -> const char* {
                if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
                return argv[++i];
            };
            if (a == "--h")
                opt.h = parse_number("--h", value());
            else if (a == "--rmin")
                opt.rmin_z = parse_number("--rmin", value());
            else if (a == "--rmax")
                opt.rmax = parse_number("--rmax", value());
            else if (a == "--tol")
                opt.tol = parse_number("--tol", value());
            else if (a == "--bare")
                opt.bare = true;
            else if (a == "--quiet")
                opt.quiet = true;
            else if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9'))
                throw std::invalid_argument("unknown option " + a);
            else
                positional.push_back(argv[i]);
        }
        if (positional.size() < 2) {
            std::fprintf(stderr, "usage: atomic_lda [--h STEP] [--rmin R] [--rmax R] [--tol T] [--bare] "
                                 "[--quiet] Z SHELL...\n");
            return 2;
        }
        const double z = parse_number("Z", positional[0]);
        std::vector<Shell> shells;
        for (std::size_t i = 1; i < positional.size(); ++i) shells.push_back(parse_shell(positional[i]));
        for (std::size_t i = 0; i < shells.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (shells[i].label == shells[j].label)
                    throw std::invalid_argument("shell " + shells[i].label + " given twice");
        const Result res = scf(z, shells, opt);
        if (!opt.quiet) std::fprintf(stderr, "converged in %d iterations\n", res.iterations);
        std::printf("Etot %.10f\n", res.etot);
        for (const auto& s : shells) std::printf("%s %.10f\n", s.label.c_str(), s.eps);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "atomic_lda: %s\n", e.what());
        return 1;
    }
}
