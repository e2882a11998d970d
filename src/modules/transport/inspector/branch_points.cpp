// Transmission and densities of states where bands of a lead touch with their modes open
// on both sides (E - E0 ~ q^n: the zigzag ribbon's edge bands at E0 = 0).
//
// There the self-energy has a branch point: it is analytic in h, h^m = E - E0, not in E,
// and for n >= 3 it grows without bound towards E0, so its value at E0 gives neither T
// nor the DOS. Both are analytic in h too: with Sigma~(h) = Sigma(conj h)^H (Sigma^H on
// the real axis) and G~ the Green's function of Sigma~, T(h) = Tr[Gamma_1 G Gamma_2 G~]
// and DOS(h) = i/2pi diag(G S - (G~ S)) with Gamma = i (Sigma - Sigma~) are the analytic
// continuations of their values on the real axis. T is bounded, so analytic at h = 0,
// and its limit at E0 is its mean over a circle around h = 0: Cauchy's formula, with no
// extrapolation and no step towards E0 closer than the circle. The DOS may diverge there
// (a perfect wire: like |E - E0|^(-(n-1)/n)); the circle gives its Laurent series.
//
// The leads give their self-energies on such a circle (LeadSelfEnergy.continued: the
// retarded one followed analytically around E0, turn after turn until it comes back);
// for the circle E0 + rho exp(i phi) walked m times, points per turn, sample j lies at
// phi_j = 2 pi (j + 1/2) / points and its mirror image conj(h_j) is sample m points - 1 -
// j. Radii from 1e-3 down to 1e-14 of the leads' energy scale are tried until two
// successive ones agree and T shows no negative powers of h on them: a larger circle may
// hold other branch points or resonances of the device, a smaller one loses digits (the
// self-energies of bands that touch to a high order, and the DOS's divergent parts).
//
// Next to E0 (E = E0 + d) the leads take their self-energies at E around E0 themselves
// (the modes at E cannot tell the Bloch factors that meet there apart): the DOS at E then
// keeps its digits, and T where |Sigma| is not too large for it. Otherwise (and where the
// solve at E sees a state of the device in Sigma's rounding) the same circles give T and
// the DOS at E inside them (the open channel's velocity vanishes like |d|^(1 - 1/n), the
// self-energy grows like |d|^(-(n-1)/n)): from the Taylor series of T in h and the Laurent
// series of the DOS (its negative powers down to -(m-1): an integrable DOS diverges more
// slowly than 1/|d|) at h_E = |d|^(1/m) on the ray of E's side, arg h = 0 for d > 0 and
// pi/m for d < 0. The mirror image that makes G~ the advanced function is taken across
// that ray: conj(h) for d > 0, exp(2 pi i/m) conj(h) for d < 0 (the two sides are two
// functions of h that agree at h = 0 where both are open). Radii are then 1e-3 of the
// scale and down by factors of 4 to no less than 8 |d|. A band edge of higher order (E - E0 ~ k^4,
// one side closed) takes its closed-side limit at E0 likewise, from the closed side's
// functions: the lead marks both (SelfEnergyBlock.branch_point).
#include "inspector.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <sstream>
#include <vector>

namespace kovra::inspector {

namespace {

using Index = Eigen::Index;

constexpr double pi = 3.141592653589793238462643383279502884;
constexpr int points_per_turn = 24;
int beside_depth = 0;  // > 0 while a value at an energy next to E0 is evaluated (under the GIL)

/// While one lives, the transmission and the DOS are evaluated at the energy itself, not
/// taken around E0 again (the self-energies next to E0 still report the touching bands).
struct Beside {
    Beside() { ++beside_depth; }
    ~Beside() { --beside_depth; }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
};

MatrixXc load_any(py::handle obj, const std::string& what) {
    py::array a = numeric_matrix(obj, what);
    if (kovra::py::is_complex(a)) return kovra::py::matrix_view<cdouble>(a, what);
    return kovra::py::matrix_view<double>(a, what).cast<cdouble>();
}

/// The self-energies of every lead on one circle around the touching point.
struct Circle {
    std::int64_t samples = 0;           ///< turns x points_per_turn, or a third of that
    std::int64_t per_turn = 0;          ///< samples per turn
    std::int64_t turns = 1;
    int side = 1;                       ///< the ray the mirror is taken across: arg h = 0 (1) or pi/turns (-1)
    std::vector<py::list> sigma;        ///< per sample: one block per lead
    std::vector<cdouble> z;             ///< per sample: the energy
    std::vector<double> theta;          ///< per sample: the angle of h
    /// The sample at the mirror image of sample j across the ray of `side`.
    std::int64_t mirror(std::int64_t j) const {
        if (side > 0) return samples - 1 - j;
        return ((per_turn - 1 - j) % samples + samples) % samples;
    }
};

/// Where the circles are taken: around E0, for the side `side` of it, at E = E0 + d.
struct BranchPoint {
    double e0 = 0.0;
    int side = 1;
    double d = 0.0;
};

/// The branch point of the leads' blocks: SelfEnergyBlock.branch_point = (E0, side) of the
/// lead whose E0 lies nearest the energy; where none has one, the energy itself, side 1.
BranchPoint branch_point(py::handle sigma, double energy) {
    BranchPoint b{energy, 1, 0.0};
    double nearest = HUGE_VAL;
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "branch_point")) continue;
        py::object bp = block.attr("branch_point");
        if (bp.is_none()) continue;
        auto [e0, side] = unpack_two(bp);
        const double e = py::cast<double>(e0);
        if (!(std::abs(energy - e) < nearest)) continue;
        nearest = std::abs(energy - e);
        b.e0 = e;
        b.side = py::cast<double>(side) < 0 ? -1 : 1;
        b.d = energy - e;
    }
    if (b.d != 0.0) b.side = b.d < 0 ? -1 : 1;
    return b;
}

std::optional<Circle> circle_at(py::object self, std::int64_t nlead, double e0, double rho, int side) {
    py::object selfenergies = self.attr("selfenergies");
    // Each lead's blocks: a sequence that computes them as they are read.
    std::vector<py::object> blocks;
    std::int64_t turns = 1;
    for (std::int64_t i = 0; i < nlead; ++i) {
        py::object res = selfenergies[py::int_(i)].attr("continued")(e0, rho, points_per_turn);
        if (res.is_none()) return std::nullopt;
        auto [t, b] = unpack_two(res);
        const auto ti = py::cast<std::int64_t>(t);
        if (ti < 1 || static_cast<std::int64_t>(py::len(b)) != ti * points_per_turn) return std::nullopt;
        turns = std::lcm(turns, ti);
        blocks.push_back(b);
    }
    if (turns > 24) return std::nullopt;
    // Every third sample where there are many (from 144, 6 turns, on): the mean over 48 or
    // more still converges to rounding on circles of half the radius of convergence in h,
    // and the set stays closed under conj(h) (sample 3i + 1 and its mirror 3(K/3 - 1 - i) + 1).
    const std::int64_t every = turns >= 6 ? 3 : 1, all = turns * points_per_turn;
    Circle c;
    c.samples = all / every;
    c.per_turn = points_per_turn / every;
    c.turns = turns;
    c.side = side;
    for (std::int64_t i = 0; i < c.samples; ++i) {
        const std::int64_t j = every * i + (every - 1) / 2;
        const double phi = 2.0 * pi * (static_cast<double>(j) + 0.5) / points_per_turn;
        py::list sig;
        for (const auto& seq : blocks) sig.append(seq[py::int_(j % static_cast<std::int64_t>(py::len(seq)))]);
        c.sigma.push_back(sig);
        c.z.push_back(e0 + rho * std::exp(cdouble(0.0, phi)));
        c.theta.push_back(phi / static_cast<double>(turns));
    }
    return c;
}

/// f at h = x r (|x| < 1, r the circle's radius in h) from its samples on the circle, and
/// the size of its negative powers (zero where f is analytic at h = 0): rows are samples,
/// columns the quantities. At x = 0 the value is the mean (Cauchy's formula); elsewhere
/// the series sum_k c_k x^k of its coefficients on the circle, from k = 0 (`lowest` = 0: f
/// analytic) or with the negative powers from k = `lowest` < 0 on.
struct Mean {
    Eigen::VectorXcd value;
    Eigen::VectorXd singular;      ///< per quantity, max over k of |c_-k| rho^(-k/m)
    Eigen::VectorXcd singular_sum; ///< per quantity, the negative powers summed at h on the positive axis
};

Mean circle_value(const Circle& c, const MatrixXc& f, cdouble x = 0.0, Index lowest = 0) {
    const Index K = f.rows();
    Mean out{f.colwise().mean().transpose(), Eigen::VectorXd::Zero(f.cols()), Eigen::VectorXcd::Zero(f.cols())};
    auto coefficient = [&](Index k) {  // c_k r^k
        Eigen::VectorXcd ck = Eigen::VectorXcd::Zero(f.cols());
        for (Index j = 0; j < K; ++j)
            ck += std::exp(cdouble(0.0, -static_cast<double>(k) * c.theta[j])) * f.row(j).transpose();
        return Eigen::VectorXcd(ck / static_cast<double>(K));
    };
    for (Index k = 1; k < K / 2; ++k) {
        const Eigen::VectorXcd ck = coefficient(-k);
        out.singular = out.singular.cwiseMax(ck.cwiseAbs());
        out.singular_sum += ck;
    }
    if (x != 0.0) {
        // A negative power is taken where it stands out of the samples' errors, which are
        // what is left at the highest frequencies (an analytic part's coefficients fall off
        // geometrically): x^k magnifies them by up to rho / |d| (in the DOS of an orbital
        // that does not diverge, all of it would be noise).
        std::vector<Eigen::VectorXcd> c;
        for (Index k = lowest; k < lowest + K; ++k) c.push_back(coefficient(k));
        Eigen::VectorXd floor = Eigen::VectorXd::Zero(f.cols());
        for (Index k = K / 4; k < K / 2; ++k) floor = floor.cwiseMax(c[static_cast<std::size_t>(k - lowest)].cwiseAbs());
        Eigen::VectorXcd value = Eigen::VectorXcd::Zero(f.cols());
        for (Index k = lowest; k < lowest + K; ++k) {
            Eigen::VectorXcd ck = c[static_cast<std::size_t>(k - lowest)];
            if (k < 0)
                for (Index q = 0; q < ck.size(); ++q)
                    if (!(std::abs(ck(q)) > 1e3 * floor(q))) ck(q) = 0.0;
            value += ck * std::pow(x, static_cast<double>(k));
        }
        out.value = value;
    }
    return out;
}

double leads_scale(py::handle sigma) {
    double scale = 0.0;
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "touching")) continue;
        py::object t = block.attr("touching");
        if (t.is_none()) continue;
        scale = std::max(scale, py::cast<double>(t));
    }
    return scale;
}

void warn(const std::string& text) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

std::string energy_text(double e) {
    std::ostringstream s;
    s.precision(12);
    s << e;
    return s.str();
}

/// Try the radii, from the largest: `at` gives the samples' values (rows: samples) on a
/// circle (nothing where it sees that the circle will not do), `discord` how far the
/// results of two successive ones are from agreeing (relative; inf where they cannot).
/// The first pair that agrees to 1e-8 gives the result (the smaller circle's); where none
/// does, the pair that comes closest, if within 1e-4, with a warning naming its accuracy
/// (circles small enough to leave out every other singularity may keep fewer digits: the
/// self-energies of bands that touch to a high order lose them, as h^n = E - E0 is small).
/// At E0 itself the radii are 1e-3 to 1e-14 of the leads' scale; at E = E0 + d next to it,
/// from 1e-3 of the scale down by factors of 4 to no less than 8 |d| (64 |d| where a third of
/// the samples are taken), the value at h_E from the series (`laurent`: with the negative
/// powers a DOS may have).
template <class At, class Discord>
std::optional<Mean> radii(py::object self, std::int64_t nlead, const BranchPoint& b, double scale, At&& at,
                          Discord&& discord, const char* what, bool laurent) {
    std::vector<double> rhos;
    if (b.d == 0.0) {
        for (int p = 3; p <= 14; ++p) rhos.push_back(scale * std::pow(10.0, -p));
    } else {
        // (The same radii at every energy next to E0, and the largest as at E0: the leads
        // keep the circles they were last asked for.) Down to 8 |d| where every sample of the
        // circle is taken (24 a turn: the series converge like 8^-24 there), 64 |d| else.
        const double closest = 8.0 * std::abs(b.d);
        for (double rho = 1e-3 * scale; rho >= closest; rho /= 4.0) rhos.push_back(rho);
    }
    std::optional<Mean> prev, best;
    double closest = 1e-4;
    for (double rho : rhos) {
        auto c = circle_at(self, nlead, b.e0, rho, b.side);
        if (c && b.d != 0.0 && c->per_turn < points_per_turn && rho < 64.0 * std::abs(b.d)) break;
        auto f = c ? at(*c) : std::nullopt;
        if (!f) {
            prev.reset();
            continue;
        }
        cdouble x = 0.0;
        if (b.d != 0.0)
            x = std::pow(std::abs(b.d) / rho, 1.0 / static_cast<double>(c->turns)) *
                std::exp(cdouble(0.0, b.d < 0 ? pi / static_cast<double>(c->turns) : 0.0));
        Mean m = circle_value(*c, *f, x, laurent ? 1 - c->turns : 0);
        if (prev) {
            const double d = discord(*prev, m);
            if (d <= 1e-8) return m;
            if (d <= closest) {
                closest = d;
                best = m;
            }
        }
        prev = m;
    }
    if (best) {
        std::ostringstream text;
        text.precision(1);
        text << what << " at energy " << energy_text(b.e0 + b.d);
        if (b.d == 0.0)
            text << " eV, where bands of a lead touch: its limit there is accurate to about ";
        else
            text << " eV, next to where bands of a lead touch (" << energy_text(b.e0)
                 << " eV): taken around that energy, it is accurate to about ";
        text << closest << " only (relative)";
        warn(text.str());
    }
    return best;
}

/// The leads' own estimate of their self-energies' accuracy (SelfEnergyBlock.accuracy: next
/// to where their bands touch, Sigma at E is taken around E0), the largest; 0 where none
/// gives one.
double leads_accuracy(py::handle sigma) {
    double accuracy = 0.0;
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "accuracy")) continue;
        py::object a = block.attr("accuracy");
        if (a.is_none()) continue;
        const double x = py::cast<double>(a);
        accuracy = std::isnan(x) ? HUGE_VAL : std::max(accuracy, x);
    }
    return accuracy;
}

/// The largest entry of the leads' self-energies.
double sigma_size(py::handle sigma) {
    double size = 0.0;
    for (py::handle block : sigma) {
        const MatrixXc m = load_any(block.attr("mat"), "sigma.mat");
        if (m.size()) size = std::max(size, m.cwiseAbs().maxCoeff());
    }
    return size;
}

/// Next to E0, where no circle gives the value (they hold resonances of the device, or
/// disagree): the Green's function at E itself with the leads' self-energies there (which
/// they take around E0: accurate to rounding of their size), with a warning where the
/// leads say theirs are worse than 1e-8.
/// `method` at E itself (next to E0), or nothing where its Green's-function solve took the
/// device for singular there (a state of the device coupled to no lead): with Sigma as
/// large as next to E0, its rounding can make a sharp feature look like one (the edge
/// sites of a perfect wire, whose DOS grows like |d|^(1/n - 1)), and the circles decide.
std::optional<py::array_t<double>> direct_value(py::object self, py::object tp, py::object s, py::object k,
                                                const BranchPoint& b, py::object nid, const char* method) {
    py::module_ warnings = py::module_::import("warnings");
    py::object catcher = warnings.attr("catch_warnings")(py::arg("record") = true);
    py::list caught = catcher.attr("__enter__")();
    py::object value;
    try {
        warnings.attr("simplefilter")("always");
        Beside beside;
        value = call(self, method, tp, s, k, b.e0 + b.d, nid);
    } catch (...) {
        catcher.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    catcher.attr("__exit__")(py::none(), py::none(), py::none());
    bool state = false;
    for (py::handle w : caught)
        state = state || py::str(w.attr("message")).cast<std::string>().find("couples to no lead") != std::string::npos;
    if (state) return std::nullopt;
    for (py::handle w : caught)
        warnings.attr("warn_explicit")(w.attr("message"), w.attr("category"), w.attr("filename"), w.attr("lineno"));
    return value.cast<py::array_t<double>>();
}

py::array_t<double> direct_route(py::object self, py::object tp, py::object s, py::object k, const BranchPoint& b,
                                 py::handle sigma, py::object nid, const char* method, double accuracy) {
    if (accuracy > 1e-8) {
        std::ostringstream text;
        text.precision(1);
        text << method << " at energy " << energy_text(b.e0 + b.d) << " eV, next to where bands of a lead touch ("
             << energy_text(b.e0) << " eV): its value could not be taken around that energy (results on circles of "
             << "different radii disagree); given by the self-energies at the energy itself, ";
        if (accuracy < 1.0)
            text << "accurate to about " << accuracy << " there (relative)";
        else
            text << "which have no digit that can be vouched for there";
        warn(text.str());
    }
    Beside beside;
    return call(self, method, tp, s, k, b.e0 + b.d, nid);
}

/// Where no circle gives the limit (T varies on scales below 1e-8 eV there: sharp
/// resonances of a wide disordered ribbon's edge states), the mean of `method` on both
/// sides of E0 at 1e-8 of the leads' scale, with a warning.
py::array_t<double> both_sides(py::object self, py::object tp, py::object s, py::object k, double e0, double scale,
                               py::object nid, const char* method) {
    const double step = 1e-8 * scale;
    py::array_t<double> below, above;
    {
        Beside beside;
        below = call(self, method, tp, s, k, e0 - step, nid);
        above = call(self, method, tp, s, k, e0 + step, nid);
    }
    py::array_t<double> out(below.size());
    double apart = 0.0;
    for (py::ssize_t i = 0; i < below.size(); ++i) {
        out.mutable_data()[i] = 0.5 * (below.data()[i] + above.data()[i]);
        apart = std::max(apart, std::abs(above.data()[i] - below.data()[i]));
    }
    // Each side approaches the limit like |d|^(1/n), n up to the chains of a ribbon: at
    // 1e-8 of the scale that is some 0.16 of the slope in h, and the mean is no limit.
    std::ostringstream text;
    text.precision(3);
    text << method << " at energy " << energy_text(e0)
         << " eV, where bands of a lead touch: its limit there could not be taken (results on circles of radii 1e-3 "
            "to 1e-14 of the leads' energy scale around it disagree); given as the mean of its values at "
         << step << " eV on either side (which differ by up to " << apart
         << "), in which there is no digit that can be vouched for";
    warn(text.str());
    return out;
}

/// How far T (column p) of two circles is from agreeing, relative to max(1, |T|): the
/// difference, and on the smaller circle the negative powers that T, bounded, cannot have.
double t_discord(const Mean& a, const Mean& b, Index p) {
    const double size = std::max({1.0, std::abs(a.value(p)), std::abs(b.value(p))});
    return std::max(std::abs(a.value(p) - b.value(p)), b.singular(p)) / size;
}

/// T_j = Tr[Gamma_1 G_j Gamma_2 G~_j] of each lead pair at every sample (rows).
MatrixXc transmissions(py::object tp, const Circle& c, const std::vector<std::pair<std::int64_t, std::int64_t>>& leads) {
    const std::int64_t nlead = lead_count(tp);
    py::object hsd = tp.attr("hsd");
    const Index K = c.samples, np = static_cast<Index>(leads.size());
    std::vector<std::vector<MatrixXc>> g(static_cast<std::size_t>(K)), sig(static_cast<std::size_t>(K));
    for (Index j = 0; j < K; ++j) {
        py::object zj = py::cast(c.z[j]);
        py::object inv_mat;
        bool first = true;
        for (const auto& [i1, i2] : leads) {
            py::object blk;
            if (first) {
                std::tie(blk, inv_mat) = unpack_two(hsd.attr("abstract_sub_green_matrix")(zj, c.sigma[j], i1, i2));
                first = false;
            } else {
                blk = hsd.attr("abstract_sub_green_matrix")(zj, c.sigma[j], i1, i2, inv_mat);
            }
            g[j].push_back(load_any(blk, "Green's function block"));
        }
        for (std::int64_t i = 0; i < nlead; ++i)
            sig[j].push_back(load_any(c.sigma[j][py::int_(i)].attr("mat"), "sigma[" + std::to_string(i) + "].mat"));
    }
    MatrixXc f(K, np);
    for (Index j = 0; j < K; ++j) {
        const Index jb = c.mirror(j);
        for (Index p = 0; p < np; ++p) {
            const auto [i1, i2] = leads[static_cast<std::size_t>(p)];
            const MatrixXc g1 = cdouble(0, 1) * (sig[j][i1] - sig[jb][i1].adjoint());
            const MatrixXc g2 = cdouble(0, 1) * (sig[j][i2] - sig[jb][i2].adjoint());
            const MatrixXc a = g1 * g[j][p], b = g2 * g[jb][p].adjoint();
            f(j, p) = (a.array() * b.transpose().array()).sum();
        }
    }
    return f;
}

}  // namespace

bool bands_touch(py::handle sigma) { return beside_depth == 0 && leads_scale(sigma) > 0.0; }

py::array_t<double> transmission_where_bands_touch(py::object self, py::object tp, py::object s, py::object k,
                                                   py::object energy, py::object nid, py::object sigma,
                                                   const std::vector<std::pair<std::int64_t, std::int64_t>>& leads) {
    const double scale = leads_scale(sigma);
    const BranchPoint b = branch_point(sigma, py::cast<cdouble>(energy).real());
    auto at = [&](const Circle& c) -> std::optional<MatrixXc> {
        MatrixXc t = transmissions(tp, c, leads);
        if (!t.allFinite()) return std::nullopt;
        return t;
    };
    auto discord = [](const Mean& a, const Mean& b) {
        double d = 0.0;
        for (Index p = 0; p < a.value.size(); ++p) d = std::max(d, t_discord(a, b, p));
        return d;
    };
    // Next to E0 the leads take their self-energies at E around it, to rounding of their
    // size, and the Green's function at E itself keeps its digits (the device's own
    // resonances, which the circles must leave out, do not matter). T = Tr[Gamma G Gamma
    // G^H] multiplies Gamma, as large as Sigma, by G's smallest entries, which keep their
    // digits only against G's largest: it loses some eps |Sigma| (measured: 4e-4 to 0.3
    // of that on zigzag ribbons of 6 to 12 chains). Where that is worse than 1e-8 the
    // circles are tried first.
    double direct = 0.0;
    if (b.d != 0.0) {
        direct = std::max(leads_accuracy(sigma), std::numeric_limits<double>::epsilon() * sigma_size(sigma) / scale);
        if (direct <= 1e-8)
            if (auto value = direct_value(self, tp, s, k, b, nid, "calculate_transmission")) return *value;
    }
    auto res = radii(self, lead_count(tp), b, scale, at, discord, "calculate_transmission", false);
    if (!res && b.d != 0.0) return direct_route(self, tp, s, k, b, sigma, nid, "calculate_transmission", direct);
    if (!res) return both_sides(self, tp, s, k, b.e0, scale, nid, "calculate_transmission");
    return float_vector(res->value.real());
}

py::array_t<double> dos_where_bands_touch(py::object self, py::object tp, py::object s, py::object k,
                                          py::object energy, py::object nid, py::object sigma, py::object S) {
    const double scale = leads_scale(sigma);
    const BranchPoint b = branch_point(sigma, py::cast<cdouble>(energy).real());
    const double e0 = b.e0;
    const std::int64_t nlead = lead_count(tp);
    // T between the first two leads comes along: the DOS may diverge at E0, T may not, so
    // T's negative powers show a circle that holds other singularities (resonances of the
    // device on the continued self-energies) where the DOS's cannot.
    const std::vector<std::pair<std::int64_t, std::int64_t>> pair{{0, 1}};
    auto at = [&](const Circle& c) -> std::optional<MatrixXc> {
        const Index K = c.samples;
        MatrixXc t;
        if (nlead >= 2) {
            t = transmissions(tp, c, pair);
            if (!t.allFinite()) return std::nullopt;
            const Mean m = circle_value(c, t);
            if (m.singular(0) > 1e-8 * std::max(1.0, std::abs(m.value(0)))) return std::nullopt;
        }
        std::vector<Eigen::VectorXcd> d(static_cast<std::size_t>(K));
        for (Index j = 0; j < K; ++j) {
            py::object gr = call(self, "calculate_green_function_of_k_point", tp, s, k, py::cast(c.z[j]), c.sigma[j]);
            d[j] = diagonal_of_product(gr, S, "calculate_dos: G·S");
        }
        const Index n = d.empty() ? 0 : d[0].size();
        MatrixXc f(K, n + t.cols());
        for (Index j = 0; j < K; ++j)
            f.row(j).head(n) = (cdouble(0, 0.5 / pi) * (d[j] - d[c.mirror(j)].conjugate())).transpose();
        if (t.cols()) f.col(n) = t.col(0);
        if (!f.allFinite()) return std::nullopt;
        return f;
    };
    // An orbital's DOS diverges at E0 where the circles find negative powers of h in it;
    // two radii agree when they find the same ones and the same values elsewhere. (Next to
    // E0 the negative powers are part of the value.)
    const double floor = 1.0 / scale;
    auto diverges = [floor, &b](const Mean& m, Index i) {
        return b.d == 0.0 && m.singular(i) > 1e-6 * std::max(std::abs(m.value(i)), floor);
    };
    const Index norb = nlead >= 2 ? -1 : 0;  // the last column is T where there is one
    auto discord = [&](const Mean& a, const Mean& b) {
        double d = norb < 0 ? t_discord(a, b, a.value.size() - 1) : 0.0, size = floor, diff = 0.0;
        for (Index i = 0; i < a.value.size() + norb; ++i) {
            if (diverges(a, i) != diverges(b, i)) return std::numeric_limits<double>::infinity();
            if (diverges(b, i)) continue;
            size = std::max({size, std::abs(a.value(i)), std::abs(b.value(i))});
            diff = std::max(diff, std::abs(a.value(i) - b.value(i)));
        }
        return std::max(d, diff / size);
    };
    // Next to E0 the DOS at E itself keeps its digits with the leads' self-energies there
    // (taken around E0): the diagonal of G holds none of T's products with Sigma. (Where
    // the solve sees a state of the device, the circles decide.)
    if (b.d != 0.0 && leads_accuracy(sigma) <= 1e-10)
        if (auto value = direct_value(self, tp, s, k, b, nid, "calculate_dos")) return *value;
    auto res = radii(self, nlead, b, scale, at, discord, "calculate_dos", true);
    if (!res && b.d != 0.0) return direct_route(self, tp, s, k, b, sigma, nid, "calculate_dos", leads_accuracy(sigma));
    if (!res) return both_sides(self, tp, s, k, e0, scale, nid, "calculate_dos");
    const Mean& m = *res;
    Eigen::VectorXd out = m.value.real().head(m.value.size() + norb);
    Index diverging = 0;
    for (Index i = 0; i < out.size(); ++i) {
        if (diverges(m, i)) {
            out(i) = m.singular_sum(i).real() >= 0 ? INFINITY : -INFINITY;
            ++diverging;
        }
    }
    if (diverging)
        warn("calculate_dos at energy " + energy_text(e0) + " eV, where bands of a lead touch: the DOS of " +
             std::to_string(diverging) + " of " + std::to_string(out.size()) +
             " orbitals diverges there (their states run through the device into the leads with no velocity); "
             "given as inf");
    return float_vector(out);
}

}  // namespace kovra::inspector
