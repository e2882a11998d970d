// Lead self-energies and Green's functions of one spin and k-point, transmission over
// lead pairs, densities of states, orbital charges and the Landauer current.
//
// These run once per spin, k-point and plot energy of every bias step. The Green's
// functions come from tp.hsd's entry points (block inversions, never a dense inverse
// here); what is computed from them is computed on the arrays as they are: the traces
// from two block products, the diagonals of G·S row by column (O(nb²), S being zero
// outside the layered pattern that G is filled on), and no product matrix is formed.
#include "inspector.hpp"

#include "core/gemm.hpp"
#include "core/layered_diagonal.hpp"
#include "pyutil/layered.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra::inspector {

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;

/// A 2-D numeric array copied into a complex Eigen matrix.
MatrixXc load_complex(py::handle obj, const std::string& what) {
    py::array a = numeric_matrix(obj, what);
    MatrixXc m(a.shape(0), a.shape(1));
    if (kovra::py::is_complex(a))
        m = kovra::py::matrix_view<cdouble>(a, what);
    else
        m = kovra::py::matrix_view<double>(a, what).cast<cdouble>();
    return m;
}

py::array_t<cdouble> complex_vector(const std::vector<cdouble>& v) {
    py::array_t<cdouble> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// ---- self-energies and Green's functions ------------------------------------------------

void initialize_selfenergy_and_green_function(py::object self, py::object tp) {
    own_calculator(self, tp, "initialize_selfenergy_and_green_function");
    // A new list: a list shared with the calculator is left as it is.
    py::list selfenergies;
    self.attr("selfenergies") = selfenergies;
    const std::int64_t n = lead_count(tp);
    py::object make = name("LeadSelfEnergy");
    py::object lead_hsd = tp.attr("lead_hsd"), couple = tp.attr("lead_couple_hsd"), bias = tp.attr("bias");
    for (std::int64_t i = 0; i < n; ++i) {
        py::int_ l(i);
        py::object se = make(lead_hsd[l], couple[l]);
        selfenergies.append(se);
        se.attr("set_bias")(bias[l]);
    }
}

void reset_selfenergy(py::object self, py::object tp, py::object s, py::object k) {
    own_calculator(self, tp, "reset_selfenergy");
    select_spin_k(self, tp, s, k, false, true);
}

void reset_green_function(py::object self, py::object tp, py::object s, py::object k) {
    own_calculator(self, tp, "reset_green_function");
    select_spin_k(self, tp, s, k, true, false);
}

py::list calculate_sigma(py::object self, py::object tp, py::object s, py::object k, py::object energy,
                         py::object nid_flag) {
    own_calculator(self, tp, "calculate_sigma");
    // s and k are not used: the self-energies answer for the selection last made.
    const std::int64_t n = lead_count(tp);
    py::object selfenergies = self.attr("selfenergies");
    py::list sigma;
    for (std::int64_t i = 0; i < n; ++i) sigma.append(selfenergies[py::int_(i)](energy, nid_flag));
    return sigma;
}

py::list get_gamma(py::object self, py::object tp, py::object sigma) {
    own_calculator(self, tp, "get_gamma");
    const std::int64_t n = lead_count(tp);
    py::list gamma;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string what = "sigma[" + std::to_string(i) + "].mat";
        MatrixXc m = load_complex(sigma[py::int_(i)].attr("mat"), what);
        if (m.rows() != m.cols()) throw py::value_error(what + ": expected a square matrix");
        // Gamma = i (Sigma - Sigma^H): Hermitian, >= 0 for a retarded self-energy.
        MatrixXc g = cdouble(0, 1) * (m - m.adjoint());
        gamma.append(kovra::py::to_numpy(g));
    }
    return gamma;
}

py::object green_function(py::object self, py::object tp, py::object s, py::object k, py::object energy,
                          py::object sigma, py::object full) {
    own_calculator(self, tp, "calculate_green_function_of_k_point");
    call(self, "reset_green_function", tp, s, k);
    return tp.attr("hsd").attr("calculate_eq_green_function")(energy, sigma, py::arg("ex") = false,
                                                               py::arg("full") = full);
}

py::tuple keldysh_green_function(py::object self, py::object tp, py::object s, py::object k, py::object energy,
                                 py::object sigma, py::object ffocc, py::object ffvir, py::object full) {
    own_calculator(self, tp, "calculate_keldysh_green_function_of_k_point");
    // `full` has no effect: both come back on the layered pattern.
    call(self, "reset_green_function", tp, s, k);
    auto [glesser, ggreater] = unpack_two(
        tp.attr("hsd").attr("calculate_ne_green_function")(energy, sigma, ffocc, ffvir, py::arg("ex") = false));
    return py::make_tuple(glesser, ggreater);
}

// ---- transmission -------------------------------------------------------------------------

/// Re Tr[Gamma_1 g Gamma_2 g^H] from A = Gamma_1 g and B = Gamma_2 g^H: the trace of A B
/// is the sum of A ∘ B^T, so the n1 x n1 product is never formed.
double caroli(py::handle gamma1, py::handle g, py::handle gamma2) {
    const MatrixXc G1 = load_complex(gamma1, "gamma of the pair's first lead");
    const MatrixXc G2 = load_complex(gamma2, "gamma of the pair's second lead");
    const MatrixXc gr = load_complex(g, "Green's function block of the pair");
    if (G1.cols() != gr.rows() || G2.cols() != gr.cols())
        throw py::value_error("transmission: broadening matrices of " + std::to_string(G1.rows()) + " and " +
                              std::to_string(G2.rows()) + " orbitals do not fit a Green's function block of shape (" +
                              std::to_string(gr.rows()) + ", " + std::to_string(gr.cols()) + ")");
    kovra::py::gil_release release;
    MatrixXc a, b;
    kovra::gemm<cdouble>(1.0, G1, Op::N, gr, Op::N, 0.0, a);
    kovra::gemm<cdouble>(1.0, G2, Op::N, gr, Op::C, 0.0, b);
    return (a.array() * b.transpose().array()).sum().real();
}

/// Positions (an int64 array) in an end layer.
std::vector<Eigen::Index> positions(py::handle obj, Eigen::Index n, const std::string& what) {
    auto a = kovra::py::to_array<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>(obj);
    if (a.ndim() != 1) throw py::value_error(what + ": expected a 1-D array");
    std::vector<Eigen::Index> out(a.data(), a.data() + a.shape(0));
    for (Eigen::Index x : out)
        if (x < 0 || x >= n) throw py::index_error(what + ": a position outside the end layer");
    return out;
}

/// caroli with g = G(E_1[at1], E_2[at2]) on the positions where the broadenings may be
/// nonzero (the rows and columns of each self-energy): the same trace, Gamma vanishing
/// elsewhere.
double caroli_on(py::handle gamma1, py::handle at1, py::handle g, py::handle gamma2, py::handle at2) {
    const MatrixXc G1 = load_complex(gamma1, "gamma of the pair's first lead");
    const MatrixXc G2 = load_complex(gamma2, "gamma of the pair's second lead");
    if (G1.rows() != G1.cols() || G2.rows() != G2.cols())
        throw py::value_error("transmission: the broadening matrices must be square");
    const auto p1 = positions(at1, G1.rows(), "support of the pair's first lead");
    const auto p2 = positions(at2, G2.rows(), "support of the pair's second lead");
    const MatrixXc g1 = G1(p1, p1), g2 = G2(p2, p2);
    const MatrixXc gr = load_complex(g, "Green's function block of the pair");
    if (gr.rows() != static_cast<Eigen::Index>(p1.size()) || gr.cols() != static_cast<Eigen::Index>(p2.size()))
        throw py::value_error("transmission: a Green's function block does not fit the self-energies' supports");
    kovra::py::gil_release release;
    MatrixXc a, b;
    kovra::gemm<cdouble>(1.0, g1, Op::N, gr, Op::N, 0.0, a);
    kovra::gemm<cdouble>(1.0, g2, Op::N, gr, Op::C, 0.0, b);
    return (a.array() * b.transpose().array()).sum().real();
}

}  // namespace

/// Where `method` took out the directions of states of the device that no channel
/// reaches (`offsets`: E_s - E of each), the RuntimeWarning that the solve of G names for
/// such a state within 1e-12 of the device's `scale` of the energy: its delta peak, there or
/// where it lies, is not in the DOS (T holds none of it). Further off nothing is said (the DOS at the energy is
/// whole, and the state's peak plainly elsewhere).
void state_taken_out(const char* method, py::handle energy, const py::list& offsets, double scale) {
    const double e = py::cast<cdouble>(energy).real();
    double nearest = HUGE_VAL;
    for (py::handle x : offsets)
        if (std::abs(py::cast<double>(x)) < std::abs(nearest)) nearest = py::cast<double>(x);
    if (!(std::abs(nearest) <= 1e-12 * scale)) return;
    std::ostringstream text;
    text.precision(12);
    text << method << " at energy " << e << " eV: ";
    if (std::abs(nearest) > 64.0 * std::numeric_limits<double>::epsilon() * std::max(scale, std::abs(e))) {
        std::ostringstream apart;
        apart.precision(2);
        apart << std::abs(nearest);
        text << "a state of the device that couples to no lead's open channel lies at " << e + nearest << " eV, "
             << apart.str() << " eV from this energy (its delta peak is there, not here; T and the DOS here are without it)";
    } else {
        text << "a state of the device couples to no lead's open channel there (its weight, a delta peak at this "
                "energy, is not in the DOS; T and the DOS are the limits without it)";
    }
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.str().c_str(), 1) < 0) throw py::error_already_set();
}


py::array_t<double> transmission_at(py::object self, py::object tp, py::object energy, py::object sigma,
                                    const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                                    double* largest) {
    if (largest) *largest = 0.0;
    py::object hsd = tp.attr("hsd");
    // A two-lead device's one pair: through the central block, one fold per layer and no
    // column of G (None where that route does not apply)
    if (!largest && leads.size() == 1 && leads[0].first != leads[0].second && leads[0].first + leads[0].second == 1 &&
        py::hasattr(hsd, "_centre_transmission")) {
        // (groups of the centre that nothing couples to left out: their levels named, as a
        // state's below)
        py::object t = hsd.attr("_centre_transmission")(energy, sigma, py::make_tuple(leads[0].first, leads[0].second),
                                                        py::arg("states") = true);
        if (!t.is_none()) {
            py::tuple three = t.cast<py::tuple>();
            state_taken_out("calculate_transmission", energy, three[1].cast<py::list>(), py::cast<double>(three[2]));
            Eigen::VectorXd out(1);
            out[0] = py::cast<double>(three[0]);
            return float_vector(out);
        }
        // (declined where its folds met a state of the device: the sweeps against the
        // leads' channels find it and take its direction out, where they can)
        if (py::hasattr(hsd, "_state_transmission")) {
            py::object got = hsd.attr("_state_transmission")(energy, sigma);
            if (!got.is_none()) {
                py::tuple three = got.cast<py::tuple>();
                state_taken_out("calculate_transmission", energy, three[1].cast<py::list>(), py::cast<double>(three[2]));
                const auto all = three[0].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
                Eigen::VectorXd out(1);
                out[0] = all.at(leads[0].first, leads[0].second);
                return float_vector(out);
            }
        }
    }
    py::object gamma = call(self, "get_gamma", tp, sigma);
    std::vector<double> t;
    // Pairs that share their column lead (as the two-lead device's one pair) need that
    // lead's column alone: half of every lead's columns on two leads.
    bool one_column = !leads.empty() && py::hasattr(hsd, "_end_layer_green_column");
    for (const auto& pair : leads) one_column = one_column && pair.second == leads.front().second;
    // Without the largest entry of each block asked for, G between the self-energies'
    // supports alone (Gamma vanishes elsewhere), from the chains' layers split by what
    // they couple through.
    const bool on_support = one_column && !largest;
    py::object column, supports;
    if (on_support)
        std::tie(column, supports) = unpack_two(hsd.attr("_end_layer_green_column")(
            energy, sigma, py::int_(leads.front().second), py::arg("on_support") = true));
    else if (one_column)
        column = hsd.attr("_end_layer_green_column")(energy, sigma, py::int_(leads.front().second));
    py::object inv_mat;
    bool first = true;
    for (const auto& [i1, i2] : leads) {
        py::int_ l1(i1), l2(i2);
        py::object g;
        if (one_column) {
            g = column[l1];
        } else if (first) {
            // One solve for the Green's-function columns at every lead's outermost
            // layer; every later pair picks its block out of the same inv_mat.
            std::tie(g, inv_mat) = unpack_two(hsd.attr("abstract_sub_green_matrix")(energy, sigma, l1, l2));
            first = false;
        } else {
            g = hsd.attr("abstract_sub_green_matrix")(energy, sigma, l1, l2, inv_mat);
        }
        t.push_back(on_support ? caroli_on(gamma[l1], supports[l1], g, gamma[l2], supports[l2])
                               : caroli(gamma[l1], g, gamma[l2]));
        if (largest) {
            const MatrixXc block = load_complex(g, "Green's function block of the pair");
            if (block.size()) *largest = std::max(*largest, block.cwiseAbs().maxCoeff());
        }
    }
    Eigen::VectorXd out = Eigen::Map<Eigen::VectorXd>(t.data(), static_cast<Eigen::Index>(t.size()));
    return float_vector(out);
}

/// The limit at E0 of a route that gives one wherever its point lies at E0 itself; a
/// RuntimeError naming `method` and the energy where it gives none.
py::array_t<double> limit_taken(std::optional<py::array_t<double>> value, const char* method, py::handle energy) {
    if (!value)
        throw std::runtime_error(std::string(method) + " at energy " + energy_text(py::cast<cdouble>(energy)) +
                                 " eV: where bands of a lead touch, its limit could not be taken around that energy");
    return std::move(*value);
}

namespace {

/// T of each lead pair within [0, the channels that both leads have open] at or next to an
/// energy where a lead's Bloch factors meet: there T may carry more error than rounding
/// (stated with it), and the nearest value within its range is no further from T than T
/// itself. Where a lead's channels cannot be had, T is kept at or above 0 alone.
void bound_by_channels(py::object self, py::object tp, py::object s, py::object k, py::object energy,
                       py::object sigma, const std::vector<std::pair<std::int64_t, std::int64_t>>& leads,
                       py::array_t<double>& t) {
    const cdouble e = py::cast<cdouble>(energy);
    std::map<std::int64_t, std::optional<std::int64_t>> channels;
    auto open = [&](std::int64_t l) {
        auto it = channels.find(l);
        if (it == channels.end())
            it = channels.emplace(l, open_channels(self, tp, l, s, k, e, sigma[py::int_(l)])).first;
        return it->second;
    };
    double* out = t.mutable_data();
    for (std::size_t p = 0; p < leads.size() && static_cast<py::ssize_t>(p) < t.size(); ++p) {
        out[p] = std::max(out[p], 0.0);
        const auto a = open(leads[p].first), b = open(leads[p].second);
        if (a && b) out[p] = std::min(out[p], static_cast<double>(std::min(*a, *b)));
    }
}

}  // namespace

/// numpy's LinAlgError.
py::object linalg_error() { return py::module_::import("numpy.linalg").attr("LinAlgError"); }

/// A RuntimeError where next to a point where bands of a lead touch neither the solve at the
/// energy (its pivots beyond double precision: Sigma there grows like |d|^-(n-1)/n) nor the
/// circles round that point give a value.
[[noreturn]] void no_value_beside_touching(const char* method, py::handle energy, const SigmaError& near) {
    throw std::runtime_error(std::string(method) + " at energy " + energy_text(py::cast<cdouble>(energy)) +
                             " eV, next to " + energy_text(cdouble(near.e0)) +
                             " eV where bands of a lead touch: the device's Green's function there is beyond double "
                             "precision, and no circle round that energy gives its value");
}

/// Whether some lead's self-energy is taken round a special energy of its own where it is
/// analytic (its series of one turn: a flat band, bands that cross).
bool analytic_special(py::handle sigma) {
    for (py::handle block : sigma)
        if (py::hasattr(block, "branch_point") && !block.attr("branch_point").is_none() &&
            py::hasattr(block, "turns") && !block.attr("turns").is_none() && py::cast<int>(block.attr("turns")) == 1)
            return true;
    return false;
}

/// Whether every lead's self-energy is known to 1e-10 and none is in the pole's form: the
/// states of the device that no channel reaches are then told from their B's small
/// directions, not from Sigma's error.
bool sigma_resolved(py::handle sigma) {
    for (py::handle block : sigma) {
        if (py::hasattr(block, "pole") && !block.attr("pole").is_none()) return false;
        if (py::hasattr(block, "accuracy") && !block.attr("accuracy").is_none() &&
            !(py::cast<double>(block.attr("accuracy")) <= 1e-10))
            return false;
    }
    return true;
}

namespace {

/// The sweeps against the leads' open channels at a real energy next to a lead's special
/// energy where Sigma is analytic (a flat band, whose states sit in the leads' layers of
/// the device): (T, offsets, scale, size) where they met states of the device that no
/// channel reaches and took them out, size the largest entry of G's end-layer columns
/// without their poles; nothing elsewhere.
std::optional<py::tuple> flat_band_states(py::object tp, py::object energy, py::object sigma) {
    py::object hsd = tp.attr("hsd");
    if (!py::hasattr(hsd, "_state_transmission") || !sigma_resolved(sigma)) return std::nullopt;
    py::object got = hsd.attr("_state_transmission")(energy, sigma, py::arg("green_size") = true);
    if (got.is_none() || py::len(got.cast<py::tuple>()[1]) == 0) return std::nullopt;
    return got.cast<py::tuple>();
}

}  // namespace

bool closed_at_a_pole(py::object self, py::object tp, py::object s, py::object k, py::object energy,
                      py::object sigma) {
    const cdouble e = py::cast<cdouble>(energy);
    if (e.imag() != 0.0) return false;
    bool pole = false;
    for (py::handle block : sigma) pole = pole || (py::hasattr(block, "pole") && !block.attr("pole").is_none());
    if (!pole) return false;
    // A lead with no channel open has a Hermitian self-energy: one whose Gamma stands well
    // out of its rounding (some eps |Sigma| per entry, of the pole's large part too) has a
    // channel open, and the lead's modes need not be counted (a full analysis of them per
    // lead and call, a third of the DOS next to a 40-chain zigzag ribbon's pole)
    for (py::handle block : sigma) {
        const MatrixXc m = load_complex(block.attr("mat"), "sigma.mat");
        if (m.rows() != m.cols() || !m.size()) continue;
        const double rounding = 1e3 * std::numeric_limits<double>::epsilon() * static_cast<double>(m.rows()) *
                                m.cwiseAbs().maxCoeff();
        if ((m - m.adjoint()).cwiseAbs().maxCoeff() > rounding) return false;
    }
    const std::int64_t n = lead_count(tp);
    for (std::int64_t l = 0; l < n; ++l) {
        const auto open = open_channels(self, tp, l, s, k, e, sigma[py::int_(l)]);
        if (!open || *open != 0) return false;
    }
    return true;
}

namespace {

py::array_t<double> calculate_transmission(py::object self, py::object tp, py::object s, py::object k,
                                           py::object energy, py::object nid_flag) {
    own_calculator(self, tp, "calculate_transmission");
    check_spin_k(tp, s, k, "calculate_transmission");
    check_one_energy(energy, "calculate_transmission", "collect_transmission_and_dos(tp, energies)");
    const auto leads = lead_pairs(self, tp, "calculate_transmission");
    select_spin_k(self, tp, s, k);
    py::object sigma = call(self, "calculate_sigma", tp, s, k, energy, nid_flag);
    auto bounded = [&](py::array_t<double> t) {
        bound_by_channels(self, tp, s, k, energy, sigma, leads, t);
        return t;
    };
    const SpecialRoute route = special_route(sigma);
    if (route == SpecialRoute::limit)
        return bounded(limit_taken(transmission_where_factors_meet(self, tp, s, k, energy, sigma, leads),
                                   "calculate_transmission", energy));
    if (no_channel_open(energy, sigma) || closed_at_a_pole(self, tp, s, k, energy, sigma)) {
        py::array_t<double> zero(static_cast<py::ssize_t>(leads.size()));
        std::fill_n(zero.mutable_data(), zero.size(), 0.0);
        return zero;
    }
    const auto near = sigma_error(sigma);
    const bool touching = near && beside_touching(sigma);
    double largest = 0.0;
    // (G as large as a state of the device that no lead reaches makes it, whose pole T does
    // not hold. Next to a lead's special energy where Sigma is analytic, a flat band's,
    // such states may lie inside the device, where the blocks T is made of do not show
    // them: a perfect armchair ribbon of 5 lines 1e-12 eV above +|t| gave T 9.6e-6 below
    // its 2 channels, nothing stated. The leads' channels' sweep finds them and takes their
    // directions out of G V, and G's size on the end layers without them says what Sigma's
    // error makes of T.)
    const bool real = py::cast<cdouble>(energy).imag() == 0.0;
    if (near && route == SpecialRoute::direct && real && analytic_special(sigma))
        if (auto taken = flat_band_states(tp, energy, sigma)) {
            const auto all = (*taken)[0].cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
            py::array_t<double> out(static_cast<py::ssize_t>(leads.size()));
            for (std::size_t p = 0; p < leads.size(); ++p)
                out.mutable_at(static_cast<py::ssize_t>(p)) = all.at(leads[p].first, leads[p].second);
            state_taken_out("calculate_transmission", energy, (*taken)[1].cast<py::list>(), py::cast<double>((*taken)[2]));
            state_accuracy("calculate_transmission", energy, *near,
                           near->transmission_accuracy(py::cast<double>((*taken)[3]), false));
            return bounded(out);
        }
    // (what the solve at the energy warns of speaks of its value: where the circles round
    // E0 give T instead, of nothing given)
    HeldWarnings held(near.has_value());
    std::optional<py::array_t<double>> t;
    std::optional<py::error_already_set> failed;
    try {
        t = transmission_at(self, tp, energy, sigma, leads, near ? &largest : nullptr);
    } catch (py::error_already_set& e) {
        if (!touching || !e.matches(linalg_error())) throw;
        failed = std::move(e);
    }
    held.stop();
    if (!near) {
        held.release();
        return *t;
    }
    // (the end layer's column comes from the layered sweeps, which fold the leads' layers
    // through their slow modes as the DOS's diagonal does: 1e-14 eV above a K^8 bottom with
    // an overlap T was 0.017 .. 0.29 off by the BLAS kernel where the solve alone stated 0.07)
    const double accuracy = failed ? HUGE_VAL : near->transmission_accuracy(largest, true);
    if (accuracy > 1e-8 && (route == SpecialRoute::beside || touching || device_state_beside(tp, sigma)))
        if (auto around = transmission_where_factors_meet(self, tp, s, k, energy, sigma, leads, accuracy))
            return bounded(*around);
    // (elsewhere, where the solve at the energy keeps too few digits: from the system
    // bordered by such states, which states what Sigma's error makes of G without them)
    if (route == SpecialRoute::direct && real && accuracy > 1e-8)
        if (auto beside = beside_states(tp, energy, sigma)) {
            held.stop();
            double block = 0.0;
            py::array_t<double> out(static_cast<py::ssize_t>(leads.size()));
            for (std::size_t p = 0; p < leads.size(); ++p)
                out.mutable_at(static_cast<py::ssize_t>(p)) = beside->transmission(
                    static_cast<std::size_t>(leads[p].first), static_cast<std::size_t>(leads[p].second), &block);
            state_accuracy("calculate_transmission", energy, *near, near->transmission_accuracy(block, false));
            return bounded(out);
        }
    if (failed) {
        if (auto limit = limit_beside_touching(self, tp, s, k, energy, sigma, "calculate_transmission"))
            return limit->cast<py::array_t<double>>();
        no_value_beside_touching("calculate_transmission", energy, *near);
    }
    held.release();
    state_accuracy("calculate_transmission", energy, *near, accuracy);
    return bounded(*t);
}

// ---- charges ---------------------------------------------------------------------------

py::array_t<double> calculate_charge_distribution(py::object self, py::object tp, py::object s, py::object q) {
    own_calculator(self, tp, "calculate_charge_distribution");
    check_spin_k(tp, s, q, "calculate_charge_distribution");
    // With the buffer layers: the outermost layers' charge includes their overlap with them.
    // diag(D S) from the blocks of the layout (D and S vanish outside them), never the
    // dense matrices of a device of many orbitals.
    py::object hsd = tp.attr("hsd");
    py::object d_blocks = hsd.attr("D")[s][q], s_blocks = hsd.attr("S")[q];
    // Real D and S (a real model's) are read as they are: their real products and sums are
    // the complex ones' real parts, bit for bit, at half the memory.
    auto diagonal = [](const auto& d, const auto& o) {
        try {
            return kovra::diagonal_of_product(d, o);
        } catch (const std::invalid_argument& e) {
            throw py::value_error(std::string("calculate_charge_distribution: D and S: ") + e.what());
        }
    };
    LayeredDiagonal<cdouble> ds;
    LayeredDiagonal<double> real;
    bool is_real = false;
    if (auto d = kovra::py::read_real_layered(d_blocks, "calculate_charge_distribution: D", true)) {
        if (auto o = kovra::py::read_real_layered(s_blocks, "calculate_charge_distribution: S", true)) {
            real = diagonal(*d, *o);
            is_real = true;
        }
    }
    if (!is_real)
        ds = diagonal(kovra::py::read_layered(d_blocks, "calculate_charge_distribution: D", true),
                      kovra::py::read_layered(s_blocks, "calculate_charge_distribution: S", true));
    const std::int64_t n = integer(tp.attr("ex_nb"), "tp.ex_nb");
    Eigen::VectorXd out = Eigen::VectorXd::Zero(n);
    py::object L = d_blocks.attr("ex_ll_index");
    auto put = [&](py::handle index, const auto& v, const std::string& what) {
        auto idx = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(index);
        if (!idx || idx.ndim() != 1 || idx.size() != v.size())
            throw py::value_error("calculate_charge_distribution: " + what + " does not fit its block");
        for (py::ssize_t k = 0; k < idx.size(); ++k) {
            const std::int64_t at = idx.data()[k];
            if (at < 0 || at >= n) throw py::index_error("calculate_charge_distribution: " + what + " out of range");
            out[at] = std::real(v[k]);
        }
    };
    auto put_all = [&](const auto& diag) {
        put(L[py::int_(0)][py::int_(0)], diag.mol, "the central indices");
        for (std::size_t i = 0; i < diag.chain.size(); ++i)
            for (std::size_t p = 0; p < diag.chain[i].size(); ++p)
                put(L[py::int_(i)][py::int_(p + 1)], diag.chain[i][p], "ex_ll_index[" + std::to_string(i) + "]");
    };
    if (is_real)
        put_all(real);
    else
        put_all(ds);
    return float_vector(out);
}

// ---- current ------------------------------------------------------------------------------

[[noreturn]] void out_of_bounds(std::int64_t index, int axis, py::ssize_t size) {
    kovra::py::raise_python(PyExc_IndexError, "index " + std::to_string(index) + " is out of bounds for axis " +
                                                  std::to_string(axis) + " with size " + std::to_string(size));
}

/** A collective call of kovra.mpi (its processes agree first on which call it is) while it
 *  lives: calculate_current asked to check the whole current. */
class WholeCurrentCall {
public:
    explicit WholeCurrentCall(py::handle tp) {
        py::module_ mpi = py::module_::import("kovra.mpi");
        py::object world = py::getattr(tp, "world", py::none());
        call_ = mpi.attr("collective_call")("Transport_Inspector.calculate_current",
                                            world.is_none() ? py::object(mpi.attr("world")) : world);
        call_.attr("__enter__")();
    }
    ~WholeCurrentCall() {
        // Never throws: the call's own error, if any, is in flight.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            call_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(type, value, traceback);
    }
    WholeCurrentCall(const WholeCurrentCall&) = delete;
    WholeCurrentCall& operator=(const WholeCurrentCall&) = delete;

private:
    py::object call_;
};

py::array_t<cdouble> current_and_check(py::object self, py::object tp, py::object tc_array,
                                       py::object lead_pair_index, bool whole) {
    std::vector<cdouble> current(2, cdouble(0));
    // This process's part, then the plot path's check: of this process's current where it is
    // the whole, else (asked for) of every process's summed (collective: a failure of one
    // process's part raises on every process there).
    py::array_t<cdouble> tc;
    std::int64_t p = 0;
    std::pair<std::int64_t, std::int64_t> pair;
    py::object ef1, ef2, kt;
    const std::exception_ptr error = kovra::py::attempt([&] {
        own_calculator(self, tp, "calculate_current");
        py::object contour = tp.attr("contour");
        kt = contour.attr("kt");
        py::object fd = name("fermidistribution");
        py::object pairs = self.attr("lead_pairs");
        const auto listed = static_cast<std::int64_t>(py::len(pairs));
        std::int64_t index = integer(lead_pair_index, "calculate_current: lead_pair_index");
        if (index < 0) index += listed;  // counted from the end, as a list index
        if (index < 0 || index >= listed)
            kovra::py::raise_python(PyExc_IndexError, "calculate_current: lead_pair_index = " +
                                                          std::string(py::repr(lead_pair_index)) + " is out of range (" +
                                                          std::to_string(listed) + " lead pairs)");
        pair = lead_pair(pairs[py::int_(index)], static_cast<std::size_t>(index), lead_count(tp));
        py::object leadfermi = contour.attr("leadfermi");
        ef1 = leadfermi[py::int_(pair.first)];
        ef2 = leadfermi[py::int_(pair.second)];
        // The higher Fermi level first: the current of a pair does not depend on its order.
        const int higher = PyObject_RichCompareBool(ef2.ptr(), ef1.ptr(), Py_GT);
        if (higher < 0) throw py::error_already_set();
        if (higher) std::swap(ef1, ef2);

        py::array tc_any = kovra::py::to_array(tc_array);
        if (tc_any.ndim() != 4)
            throw py::value_error("calculate_current: tc_array must have 4 axes [spin, k-point, lead pair, energy], "
                                  "got " + std::to_string(tc_any.ndim()));
        tc = kovra::py::as_array<cdouble>(tc_any);
        const std::int64_t npk = integer(tp.attr("npk"), "tp.npk");
        if (npk <= 0) throw py::value_error("calculate_current: tp.npk must be positive, got " + std::to_string(npk));

        py::object energies = self.attr("my_energies");
        py::object factor = binary(PyNumber_Subtract, fd(binary(PyNumber_Subtract, energies, ef1), kt),
                                   fd(binary(PyNumber_Subtract, energies, ef2), kt));
        auto ff = kovra::py::as_array<cdouble>(factor);
        auto w = kovra::py::as_array<cdouble>(self.attr("my_weights"));
        if (ff.ndim() != 1 || w.ndim() != 1)
            throw py::value_error("calculate_current: my_energies and my_weights must be 1-D");
        const py::ssize_t ne = tc.shape(3);
        if (ff.shape(0) != ne || w.shape(0) != ne)
            throw py::value_error("calculate_current: operands could not be broadcast together: " +
                                  std::to_string(ne) + " energies in tc_array, " + std::to_string(ff.shape(0)) +
                                  " in my_energies, " + std::to_string(w.shape(0)) + " in my_weights");

        const py::ssize_t npairs = tc.shape(2);
        p = integer(lead_pair_index, "lead_pair_index");
        const std::int64_t given = p;
        if (p < 0) p += npairs;
        if (p < 0 || p >= npairs) out_of_bounds(given, 1, npairs);

        const std::int64_t nspins = integer(tp.attr("my_nspins"), "tp.my_nspins");
        auto t = tc.unchecked<4>();
        auto f = ff.unchecked<1>();
        auto wt = w.unchecked<1>();
        for (std::int64_t s = 0; s < nspins; ++s) {
            if (s >= tc.shape(0)) out_of_bounds(s, 0, tc.shape(0));
            if (s >= 2) out_of_bounds(s, 0, 2);
            cdouble sum = 0;
            for (py::ssize_t e = 0; e < ne; ++e) {
                cdouble tk = 0;
                for (py::ssize_t k = 0; k < tc.shape(1); ++k) tk += t(s, k, p, e);
                sum += tk / static_cast<double>(npk) * f(e) * wt(e);
            }
            current[static_cast<std::size_t>(s)] = sum;
        }
    });
    std::vector<py::object> comms = current_comms(tp);
    if (whole) {
        check_plot_path(self, tp, error ? nullptr : &tc, p, pair, ef1, ef2, kt, current, error, comms);
    } else {
        if (error) std::rethrow_exception(error);
        // Checked here where this process holds the whole current; a share alone says
        // nothing of the whole (check_whole asks for the whole's check).
        if (!split_current(comms)) check_plot_path(self, tp, &tc, p, pair, ef1, ef2, kt, current, nullptr, {});
    }
    return complex_vector(current);
}

py::array_t<cdouble> calculate_current(py::object self, py::object tp, py::object tc_array,
                                       py::object lead_pair_index, bool check_whole) {
    if (!check_whole) return current_and_check(self, tp, tc_array, lead_pair_index, false);
    WholeCurrentCall call(tp);
    return current_and_check(self, tp, tc_array, lead_pair_index, true);
}

}  // namespace

void check_whole_current(py::object self, py::object tp, py::object tc) {
    if (split_current(current_comms(tp))) current_and_check(self, tp, tc, py::int_(0), true);
}

void bind_initialize_selfenergy_and_green_function(py::object& cls) {
    kovra::py::add_method(cls, "initialize_selfenergy_and_green_function", &initialize_selfenergy_and_green_function,
                          py::arg("tp"), R"doc(
Build this object's own lead self-energies: selfenergies = a new list of
LeadSelfEnergy(tp.lead_hsd[i], tp.lead_couple_hsd[i]), each with set_bias(tp.bias[i]),
for i < tp.lead_num. The calculator's list is left as it is. Returns None.)doc");
}

void bind_reset_selfenergy(py::object& cls) {
    kovra::py::add_method(cls, "reset_selfenergy", &reset_selfenergy, py::arg("tp"), py::arg("s"), py::arg("k"),
                          "Select spin s and k-point k on every lead self-energy (their `s` and `pk`).");
}

void bind_reset_green_function(py::object& cls) {
    kovra::py::add_method(cls, "reset_green_function", &reset_green_function, py::arg("tp"), py::arg("s"),
                          py::arg("k"), "Select spin s and k-point k on tp.hsd (its `s` and `pk`).");
}

void bind_calculate_green_function_of_k_point(py::object& cls) {
    kovra::py::add_method(cls, "calculate_green_function_of_k_point", &green_function, py::arg("tp"), py::arg("s"),
                          py::arg("k"), py::arg("energy"), py::arg("sigma"), py::arg("full") = false, R"doc(
Retarded Green's function G(E) = (E S - H - Sigma)^-1 of spin s, k-point k, nb x nb
without the buffer layers: tp.hsd.calculate_eq_green_function(energy, sigma, ex=False,
full=full) after selecting s and k on tp.hsd. With full False (block inversion) only
the layered pattern is filled (zeros elsewhere); with full True every element.)doc");
}

void bind_calculate_keldysh_green_function_of_k_point(py::object& cls) {
    kovra::py::add_method(cls, "calculate_keldysh_green_function_of_k_point", &keldysh_green_function, py::arg("tp"),
                          py::arg("s"), py::arg("k"), py::arg("energy"), py::arg("sigma"), py::arg("ffocc"),
                          py::arg("ffvir"), py::arg("full") = false, R"doc(
(glesser, ggreater) of spin s, k-point k: sum over leads i of G_i (f_i Gamma_i) G_i^H with
the occupation (ffocc[i]) or vacancy (ffvir[i]) factors, G_i the columns of G at lead
i's outermost layer, on the layered pattern, nb x nb (tp.hsd.calculate_ne_green_function
with ex=False). `full` has no effect.)doc");
}

void bind_calculate_sigma(py::object& cls) {
    kovra::py::add_method(cls, "calculate_sigma", &calculate_sigma, py::arg("tp"), py::arg("s"), py::arg("k"),
                          py::arg("energy"), py::arg("nid_flag") = py::none(), R"doc(
The self-energy blocks selfenergies[i](energy, nid_flag) of every lead, in lead order.
s and k are not used: the spin and k-point are those last selected (reset_selfenergy).)doc");
}

void bind_get_gamma(py::object& cls) {
    kovra::py::add_method(cls, "get_gamma", &get_gamma, py::arg("tp"), py::arg("sigma"),
                          "Broadening matrices Gamma_i = i (Sigma_i - Sigma_i^H) of sigma[i].mat, i < tp.lead_num "
                          "(new complex arrays).");
}

void bind_calculate_transmission(py::object& cls) {
    kovra::py::add_method(cls, "calculate_transmission", &calculate_transmission, py::arg("tp"), py::arg("s"),
                          py::arg("k"), py::arg("energy"), py::arg("nid_flag") = py::none(), R"doc(
Transmission of every pair [l1, l2] of lead_pairs at `energy` (eV, complex), spin s and
k-point k: T = Re Tr[Gamma_l1 G Gamma_l2 G^H], G the block of the retarded Green's
function between the outermost layers of l1 (rows) and l2 (columns).

The lead self-energies are evaluated once and serve G and the broadenings; one solve
for the Green's-function columns at the leads' outermost layers serves every pair.
Returns a float64 array, one value per pair (shape (0,) for no pairs). A pair of other
than two entries or of one lead twice raises ValueError, a lead index out of range
IndexError, and so does an energy that is not finite or lies below the real axis, before
anything is computed.

At a real energy where bands of a lead touch with their modes open on both sides (the
self-energy's block has `touching` set) T is its limit there, from the self-energies
continued around that energy (the mean of T over circles in h, h^m = E - E0); where no
circle gives it to 1e-4, the mean of T 1e-8 of the leads' scale on either side. Both
with a RuntimeWarning when worse than 1e-8. Next to such an energy (the block's
`branch_point` names it) T is taken from the same circles, its Taylor series in h at
E; at a band edge where more than two Bloch factors meet, the closed side's limit
likewise.)doc");
}

void bind_calculate_charge_distribution(py::object& cls) {
    kovra::py::add_method(cls, "calculate_charge_distribution", &calculate_charge_distribution, py::arg("tp"),
                          py::arg("s"), py::arg("q"), R"doc(
Orbital charges Re diag(D S) of spin s, k-point q, D and S with the buffer layers
(ex_nb entries). Selects nothing and changes nothing.)doc");
}

void bind_calculate_current(py::object& cls) {
    kovra::py::add_method(cls, "calculate_current", &calculate_current, py::arg("tp"), py::arg("tc_array"),
                          py::arg("lead_pair_index") = 0, py::kw_only(), py::arg("check_whole") = false, R"doc(
Landauer current of the pair lead_pairs[lead_pair_index] on this process's plot energies,
per spin: a complex array of 2 entries,

    I[s] = sum_e <T>_k[s, pair, e] (f(E_e - mu_1) - f(E_e - mu_2)) w_e,

<T>_k the sum of tc_array [spin, k-point, lead pair, energy] over its k-points divided by
tp.npk, mu_1 >= mu_2 the pair's two levels of tp.contour.leadfermi (the higher always
first, so the result is >= 0 for T >= 0), f the Fermi function of width tp.contour.kt at
the complex plot energies my_energies, w_e = my_weights. In eV, without e/h or a spin
factor; entries from tp.my_nspins on stay 0. The energy axis of tc_array must match
my_energies (ValueError otherwise).

No communication: any process may call it, alone and as often as it likes. The current is
split over tp.contour.comm and tp.kpt_comm (the processes the plot path's energies and
the k-points are split over); sum what each process returns over them for the whole.

The plot path's resolution is checked on the way, on the whole current only: where this
process holds it all (one process in both communicators), always; where it is split, only
with check_whole=True, which is collective over those communicators (every process calls
it with its share; a failure on one raises on every process). A share alone is never
judged: its error says nothing of the whole's. The recording of a bias step checks the
whole current on any number of processes. The check, where the window is above 1e-3 of its
height, against integrals with F integrated to convergence: the Fermi window's own error
(the trapezoid sum of F alone, on the whole path, the same on every process), and T's
(the signed difference from the integral of F times T interpolated through the plot
energies and T taken also halfway between them, each process between its own plot
energies, by calculate_transmission with node id None, one call per midpoint, spin and
k-point; and, where T there departs from the cubic through the plot energies around it,
at the quarter points too), summed over the processes. Where either is more than 5 % of
the whole current, a RuntimeWarning (on every process of the check) and a line in tp's
log name plot_energy_point_num and a value four times finer: the same verdict and figure
at any number of processes. Nothing is checked where a process's tc_array is not on the
plot path's share (its spins and k-points), and the current returned is the plot path's.)doc");
}

}  // namespace kovra::inspector
