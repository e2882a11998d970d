// Densities of states per orbital: calculate_dos (the retarded Green's function's diagonal
// against S, or the spectral function of the leads' open channels where a state of the
// device that no lead reaches lies close by) and calculate_dos1 (with the occupied and
// unoccupied parts). The diagonals come from the layered sweeps of tp.hsd; the dense
// analysis gives G only where they cannot (a lead's pole or band edge, a state of the
// device met on the axis).
#include "inspector.hpp"

#include "core/layered_diagonal.hpp"
#include "pyutil/layered.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace kovra::inspector {

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;

/// diag(G S) from the layered sweeps of tp.hsd (G's blocks on the pattern, no dense
/// matrix), or None where only the dense route gives G (the container decides) or the
/// container has no such entry point. `near_state`, when given, is set where the sweeps met
/// a pivot below 1e-6 of their largest at a real energy: a state of the device close by.
py::object layered_diagonal(py::object tp, py::object energy, py::object sigma, bool* near_state = nullptr) {
    py::object hsd = tp.attr("hsd");
    if (!py::hasattr(hsd, "_green_overlap_diagonal")) return py::none();
    if (!near_state) return hsd.attr("_green_overlap_diagonal")(energy, sigma);
    py::object got = hsd.attr("_green_overlap_diagonal")(energy, sigma, py::arg("with_pivots") = true);
    if (got.is_none()) return got;
    auto [d, ratio] = unpack_two(got);
    *near_state = py::cast<cdouble>(energy).imag() == 0.0 && py::cast<double>(ratio) < 1e-6;
    return d;
}

Eigen::VectorXcd complex_values(py::handle obj, const std::string& what) {
    auto a = kovra::py::to_array<py::array_t<cdouble, py::array::c_style | py::array::forcecast>>(obj);
    if (a.ndim() != 1) throw py::value_error(what + ": expected a 1-D array");
    return Eigen::Map<const Eigen::VectorXcd>(a.data(), a.shape(0));
}

/// The DOS per orbital at a real energy from the spectral function A = G Gamma G^H (Gamma
/// of every lead), Re diag(A S) / 2 pi: the same as -Im diag(G S) / pi where G has no pole
/// of its own, but next to a state of the device that couples to no lead (a pole of G
/// with a real residue, whose rounding leaves Im G at some eps / |E - E_s|^2) free of it:
/// Gamma annihilates the state. Nothing where the container has no such entry point.
std::optional<Eigen::VectorXd> spectral_dos(py::object self, py::object tp, py::object energy, py::object sigma) {
    py::object hsd = tp.attr("hsd");
    if (!py::hasattr(hsd, "_keldysh_overlap_diagonal")) return std::nullopt;
    const std::int64_t n = lead_count(tp);
    py::list ones, zeros;
    for (std::int64_t i = 0; i < n; ++i) {
        ones.append(1.0);
        zeros.append(0.0);
    }
    py::object both = hsd.attr("_keldysh_overlap_diagonal")(energy, sigma, ones, zeros);
    if (both.is_none()) {
        // the dense route: G Gamma G^H with the dense G
        py::object gl = std::get<0>(unpack_two(
            tp.attr("hsd").attr("calculate_ne_green_function")(energy, sigma, ones, zeros, py::arg("ex") = false)));
        py::object S = hsd.attr("S")[hsd.attr("pk")].attr("recover")();
        return Eigen::VectorXd(diagonal_of_product(gl, S, "calculate_dos: G< S").real() / (2.0 * pi));
    }
    auto [less, greater] = unpack_two(both);
    return Eigen::VectorXd(complex_values(less, "calculate_dos: diag(A S)").real() / (2.0 * pi));
}

/// Next to a state of the device that couples to no lead the spectral DOS keeps, of the
/// state's pole r r^H / (E - E_s) in G, what rounding leaves of its direction: some eps |G|
/// (diag(G S), `gs`, holds the pole) relative to the largest DOS (measured: 2.2e-6 of
/// the largest at 1e-11 eV from benzene's level, the estimate 1.5e-5). A RuntimeWarning
/// states it where it is worse than 1e-8.
void state_beside_state(py::handle energy, const Eigen::VectorXcd& gs, const Eigen::VectorXd& dos) {
    const double largest = dos.size() ? dos.cwiseAbs().maxCoeff() : 0.0;
    // (where no lead has an open channel Gamma is zero, and so is G Gamma G^H: exactly the
    // DOS between the device's own states, nothing of a pole's rounding in it; the small
    // pivots may as well be a lead's slow evanescent modes beside a band edge)
    if (largest == 0.0) return;
    const double g = gs.size() ? gs.cwiseAbs().maxCoeff() : 0.0;
    const double accuracy = std::numeric_limits<double>::epsilon() * g / std::max(largest, 1e-300);
    if (!(accuracy > 1e-8)) return;
    std::ostringstream text;
    text.precision(1);
    text << "calculate_dos at energy " << energy_text(py::cast<cdouble>(energy))
         << " eV, next to a state of the device that couples to no lead (its pole's rounding is left in the "
            "Green's function): ";
    text << accuracy_clause(accuracy);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.str().c_str(), 1) < 0) throw py::error_already_set();
}

/// In a gap next to a lead's end state (a pole of its Sigma) no lead has an open channel:
/// the DOS is zero there but for the device's own states, each a delta peak at its energy;
/// where one lies within 1e-12 of the scale `method` names it. The layered solves of the
/// device bordered by the poles find them (the dense analysis cost some 650 ordinary DOS
/// calls on 476 orbitals). The zeros per orbital, or nothing where that route does not
/// apply (the callers' own routes then decide).
std::optional<Eigen::VectorXd> zero_in_a_gap(py::object self, py::object tp, py::object s, py::object k,
                                             py::object energy, py::object sigma, const char* method) {
    py::object hsd = tp.attr("hsd");
    if (!closed_at_a_pole(self, tp, s, k, energy, sigma) || !py::hasattr(hsd, "_pole_states")) return std::nullopt;
    py::object orbitals = py::getattr(hsd.attr("G"), "nb", py::none());
    py::object found = hsd.attr("_pole_states")(energy, sigma);
    if (found.is_none() || orbitals.is_none()) return std::nullopt;
    py::tuple two = found.cast<py::tuple>();
    state_taken_out(method, energy, two[0].cast<py::list>(), py::cast<double>(two[1]));
    return Eigen::VectorXd(Eigen::VectorXd::Zero(py::cast<Eigen::Index>(orbitals)));
}

/// Whether every lead block next to an energy where its factors meet lies on the side where
/// the modes that meet are closed (SelfEnergyBlock.closed).
bool closed_side(py::handle sigma) {
    bool any = false;
    for (py::handle block : sigma) {
        if (!py::hasattr(block, "branch_point") || block.attr("branch_point").is_none()) continue;
        if (!py::hasattr(block, "closed") || !py::cast<bool>(block.attr("closed"))) return false;
        any = true;
    }
    return any;
}

}  // namespace

bool no_channel_open(py::handle energy, py::handle sigma) {
    if (py::cast<cdouble>(energy).imag() != 0.0 || !closed_side(sigma)) return false;
    for (py::handle block : sigma) {
        if (py::hasattr(block, "pole") && !block.attr("pole").is_none()) return false;
        py::array a = numeric_matrix(block.attr("mat"), "sigma.mat");
        const MatrixXc m = kovra::py::is_complex(a) ? MatrixXc(kovra::py::matrix_view<cdouble>(a, "sigma.mat"))
                                                    : MatrixXc(kovra::py::matrix_view<double>(a, "sigma.mat").cast<cdouble>());
        if (m.rows() != m.cols() || !(m.array() == m.adjoint().array()).all()) return false;
    }
    return true;
}

namespace {

py::array_t<double> calculate_dos(py::object self, py::object tp, py::object s, py::object k, py::object energy,
                                  py::object nid_flag) {
    own_calculator(self, tp, "calculate_dos");
    check_spin_k(tp, s, k, "calculate_dos");
    check_one_energy(energy, "calculate_dos", "collect_transmission_and_dos(tp, energies)");
    select_spin_k(self, tp, s, k);
    py::object sigma = call(self, "calculate_sigma", tp, s, k, energy, nid_flag);
    // (next to such an energy the DOS is taken at it: the diagonal of G holds none of T's
    // products with a large self-energy)
    const SpecialRoute route = special_route(sigma);
    const bool touching = route == SpecialRoute::limit;
    const auto near = touching ? std::nullopt : sigma_error(sigma);
    const bool next_to_touching = near && beside_touching(sigma);
    if (touching) {
        py::object S = tp.attr("hsd").attr("S")[k].attr("recover")();
        return limit_taken(dos_where_factors_meet(self, tp, s, k, energy, sigma, S), "calculate_dos", energy);
    }
    if (auto zero = zero_in_a_gap(self, tp, s, k, energy, sigma, "calculate_dos")) return float_vector(*zero);
    // (on the closed side of a special energy with no channel open, the DOS of G Gamma G^H
    // is exactly zero: below a band bottom of high order its sweeps cost as much as an
    // energy on the open side, and more than two ordinary ones)
    if (no_channel_open(energy, sigma)) {
        py::object orbitals = py::getattr(tp.attr("hsd").attr("G"), "nb", py::none());
        if (!orbitals.is_none()) return float_vector(Eigen::VectorXd::Zero(py::cast<Eigen::Index>(orbitals)));
    }
    // (what the solves at the energy warn of is held until their value is known to be given)
    HeldWarnings held(near.has_value());
    // diag(G S): its largest entry measures what the self-energies' error becomes in the DOS
    // (next to an edge of higher order, the circles round it are tried where that is worse
    // than 1e-8)
    auto dos_of = [&](const Eigen::VectorXcd& d, bool layered) -> py::array_t<double> {
        held.stop();
        if (near) {
            const double gmax = d.size() ? d.cwiseAbs().maxCoeff() : 0.0;
            double accuracy = layered ? near->layered_accuracy(gmax) : near->accuracy(gmax);
            // (relative to G's largest entry; the DOS, its imaginary part, may be far smaller:
            // next to a disordered chain's K^8 edge with overlap, 1/50 of |G|)
            if (!near->bordered) {
                const double dos = d.size() ? d.imag().cwiseAbs().maxCoeff() : 0.0;
                accuracy *= gmax / std::max(dos, pi * near->size);
            }
            if (accuracy > 1e-8 &&
                (route == SpecialRoute::beside || next_to_touching || device_state_beside(tp, sigma))) {
                py::object S = tp.attr("hsd").attr("S")[k].attr("recover")();
                if (auto around =
                        dos_where_factors_meet(self, tp, s, k, energy, sigma, S, accuracy, near->structure))
                    return *around;
            }
            held.release();
            state_accuracy("calculate_dos", energy, *near, std::max(accuracy, near->structure));
        }
        held.release();
        return float_vector(-d.imag() / pi);
    };
    const bool real = py::cast<cdouble>(energy).imag() == 0.0;
    // G Gamma G^H on the closed side with another lead open carries the closed lead's Sigma
    // error, some |G| of it, and what the rounding of its blocks leaves beside an edge of
    // higher order, stated as the other routes state it (with every lead closed it is
    // exactly zero: nothing to state)
    auto state_closed_side = [&](const Eigen::VectorXcd& gs, const Eigen::VectorXd& dos) {
        if (!near || !dos.size() || !(dos.cwiseAbs().maxCoeff() > 0.0)) return;
        const double gmax = gs.size() ? gs.cwiseAbs().maxCoeff() : 0.0;
        state_accuracy("calculate_dos", energy, *near,
                       std::max(near->closed_side_accuracy(gmax, dos.cwiseAbs().maxCoeff()), near->structure));
    };
    // A state of the device that no lead reaches close by, where the layered sweeps did not
    // take it out themselves (next to a lead's special energy where Sigma is analytic, as at
    // an armchair ribbon's flat band; several states of one energy): bordered out of the
    // system, its pole's rounding with it, and what Sigma's error makes of G without it
    // stated
    auto without_states = [&]() -> std::optional<py::array_t<double>> {
        if (!real || route != SpecialRoute::direct || closed_side(sigma)) return std::nullopt;
        auto beside = beside_states(tp, energy, sigma);
        if (!beside) return std::nullopt;
        held.release();
        py::list offsets;
        for (double x : beside->offsets) offsets.append(x);
        state_taken_out("calculate_dos", energy, offsets, beside->scale);
        const Eigen::VectorXd values = beside->dos();
        if (near) {
            const double dos = values.size() ? values.cwiseAbs().maxCoeff() : 0.0, largest = beside->largest();
            const double accuracy = near->accuracy(largest) * largest / std::max(pi * dos, pi * near->size);
            state_accuracy("calculate_dos", energy, *near, std::max(accuracy, near->structure));
        }
        return float_vector(values);
    };
    // Next to a lead's special energy where Sigma is analytic (an armchair ribbon's flat band,
    // whose states sit in the leads' layers of the device): the sweeps against the leads'
    // open channels take the states out themselves, and G's size on the end layers without
    // them says what Sigma's error makes of the DOS
    auto flat_band = [&]() -> std::optional<py::array_t<double>> {
        if (!real || !near || route != SpecialRoute::direct || closed_side(sigma) || !analytic_special(sigma) ||
            !sigma_resolved(sigma) || !py::hasattr(tp.attr("hsd"), "_spectral_dos"))
            return std::nullopt;
        py::object got = tp.attr("hsd").attr("_spectral_dos")(energy, sigma, py::arg("states") = true,
                                                              py::arg("green_size") = true);
        if (got.is_none() || got.cast<py::tuple>()[2].is_none()) return std::nullopt;
        py::tuple found = got.cast<py::tuple>()[2].cast<py::tuple>();
        if (py::len(found[0]) == 0) return std::nullopt;
        held.release();
        state_taken_out("calculate_dos", energy, found[0].cast<py::list>(), py::cast<double>(found[1]));
        auto values = got.cast<py::tuple>()[0].cast<py::array_t<double>>();
        const double largest = py::cast<double>(found[2]);
        double dos = 0.0;
        for (py::ssize_t i = 0; i < values.size(); ++i) dos = std::max(dos, std::abs(values.data()[i]));
        const double accuracy = near->accuracy(largest) * largest / std::max(pi * dos, pi * near->size);
        state_accuracy("calculate_dos", energy, *near, std::max(accuracy, near->structure));
        return values;
    };
    auto at_energy = [&]() -> py::array_t<double> {
        if (auto values = flat_band()) return *values;
        // At a real energy away from the leads' special energies, the spectral function of
        // the leads' open channels: G carried against those channels alone, which is the
        // DOS exactly but where a state of the device that no channel reaches lies close
        // by (its pivots small: the routes below, which say so)
        // by. Where the folds meet a small pivot the sweeps look for such states themselves
        // and take their directions out of G Gamma G^H's rounding (some eps / |E - E_s| of it).
        if (real && !near && !closed_side(sigma) && py::hasattr(tp.attr("hsd"), "_spectral_dos")) {
            py::object got = tp.attr("hsd").attr("_spectral_dos")(energy, sigma, py::arg("states") = true);
            if (!got.is_none()) {
                py::tuple three = got.cast<py::tuple>();
                if (!three[2].is_none()) {
                    py::tuple found = three[2].cast<py::tuple>();
                    state_taken_out("calculate_dos", energy, found[0].cast<py::list>(), py::cast<double>(found[1]));
                    return three[0].cast<py::array_t<double>>();
                }
                if (py::cast<double>(three[1]) >= 1e-6) return three[0].cast<py::array_t<double>>();
            }
        }
        bool near_state = false;
        if (py::object d = layered_diagonal(tp, energy, sigma, &near_state); !d.is_none()) {
            // (next to an energy where a lead's factors meet the small pivots are the slow
            // modes' own, and Gamma vanishes with their velocity: not the spectral route,
            // but on the side where those modes are closed, where their Gamma is zero and
            // -Im G only G's rounding, which grows with them)
            // (states of the device that no lead reaches: bordered out, their poles' rounding
            // with them; where a lead's self-energy is taken round a special energy of its
            // own, what its error makes of G without them is stated)
            if (near_state)
                if (auto beside = without_states()) return *beside;
            if ((near_state && !near) || closed_side(sigma)) {
                held.release();
                if (auto a = spectral_dos(self, tp, energy, sigma)) {
                    const Eigen::VectorXcd gs = complex_values(d, "calculate_dos: diag(G·S)");
                    if (near_state && !near)
                        state_beside_state(energy, gs, *a);
                    else
                        state_closed_side(gs, *a);
                    return float_vector(*a);
                }
            }
            return dos_of(complex_values(d, "calculate_dos: diag(G·S)"), true);
        }
        // the dense route: where the layered sweeps met a state of the device on the axis
        if (auto beside = without_states()) return *beside;
        py::object S = tp.attr("hsd").attr("S")[k].attr("recover")();
        py::object gr = call(self, "calculate_green_function_of_k_point", tp, s, k, energy, sigma);
        const Eigen::VectorXcd gs = diagonal_of_product(gr, S, "calculate_dos: G·S");
        // (as in the layered route: on the side where the modes that meet are closed, G Gamma
        // G^H, whose Gamma vanishes with them, and not -Im G, G's rounding there)
        if (real && (!near || closed_side(sigma))) {
            held.release();
            if (auto a = spectral_dos(self, tp, energy, sigma)) {
                if (!near)
                    state_beside_state(energy, gs, *a);
                else
                    state_closed_side(gs, *a);
                return float_vector(*a);
            }
        }
        return dos_of(gs, false);
    };
    // Within some eps^n of the scale from a point where bands touch (n chains of a zigzag
    // ribbon), Sigma grows like |d|^-(n-1)/n beyond what the solve at the energy resolves
    // (its pivots underflow below some 1e-250 eV for 3 chains: "a state of its own" named
    // in a perfect wire): the circles round that point give the DOS there.
    try {
        return at_energy();
    } catch (py::error_already_set& e) {
        if (!next_to_touching || !e.matches(linalg_error())) throw;
    }
    held.stop();
    py::object S = tp.attr("hsd").attr("S")[k].attr("recover")();
    if (auto around = dos_where_factors_meet(self, tp, s, k, energy, sigma, S, HUGE_VAL, near->structure))
        return *around;
    if (auto limit = limit_beside_touching(self, tp, s, k, energy, sigma, "calculate_dos"))
        return limit->cast<py::array_t<double>>();
    no_value_beside_touching("calculate_dos", energy, *near);
}

py::tuple calculate_dos1(py::object self, py::object tp, py::object s, py::object k, py::object energy,
                         py::object nid_flag) {
    own_calculator(self, tp, "calculate_dos1");
    check_spin_k(tp, s, k, "calculate_dos1");
    check_one_energy(energy, "calculate_dos1", "collect_all_dos(tp, energies)");
    select_spin_k(self, tp, s, k);
    py::object sigma = call(self, "calculate_sigma", tp, s, k, energy, nid_flag);
    auto [ffocc, ffvir] = unpack_two(tp.attr("get_fermi_factors")(energy));
    if (auto zero = zero_in_a_gap(self, tp, s, k, energy, sigma, "calculate_dos1"))
        return py::make_tuple(float_vector(*zero), float_vector(*zero), float_vector(*zero));
    if (special_route(sigma) != SpecialRoute::limit) {
        // the three diagonals from the layered sweeps, where they give them
        py::object d = layered_diagonal(tp, energy, sigma);
        py::object both = d.is_none() ? py::object(py::none())
                                      : tp.attr("hsd").attr("_keldysh_overlap_diagonal")(energy, sigma, ffocc, ffvir);
        if (!both.is_none()) {
            auto [less, greater] = unpack_two(both);
            const Eigen::VectorXcd gs = complex_values(d, "calculate_dos1: diag(G·S)");
            if (const auto near = sigma_error(sigma))
                state_accuracy("calculate_dos1", energy, *near, near->accuracy(gs.size() ? gs.cwiseAbs().maxCoeff() : 0.0));
            Eigen::VectorXd dos = -gs.imag() / 2.0 / pi;
            Eigen::VectorXd occupied = complex_values(less, "calculate_dos1: diag(G<·S)").real() / 4.0 / pi;
            Eigen::VectorXd unoccupied = complex_values(greater, "calculate_dos1: diag(G>·S)").real() / 4.0 / pi;
            return py::make_tuple(float_vector(dos), float_vector(occupied), float_vector(unoccupied));
        }
    }
    py::object gr = call(self, "calculate_green_function_of_k_point", tp, s, k, energy, sigma);
    auto [glesser, ggreater] = unpack_two(
        call(self, "calculate_keldysh_green_function_of_k_point", tp, s, k, energy, sigma, ffocc, ffvir));
    // One overlap serves the three products (recover() gives the same matrix each time).
    py::object S = tp.attr("hsd").attr("S")[k].attr("recover")();
    // Half the DOS of calculate_dos: the Keldysh parts below carry 1/4pi for the same scale.
    const Eigen::VectorXcd gs = diagonal_of_product(gr, S, "calculate_dos1: G·S");
    if (const auto near = sigma_error(sigma))
        state_accuracy("calculate_dos1", energy, *near, near->accuracy(gs.size() ? gs.cwiseAbs().maxCoeff() : 0.0));
    Eigen::VectorXd dos = -gs.imag() / 2.0 / pi;
    Eigen::VectorXd occupied = diagonal_of_product(glesser, S, "calculate_dos1: G<·S").real() / 4.0 / pi;
    Eigen::VectorXd unoccupied = diagonal_of_product(ggreater, S, "calculate_dos1: G>·S").real() / 4.0 / pi;
    return py::make_tuple(float_vector(dos), float_vector(occupied), float_vector(unoccupied));
}

}  // namespace

void bind_calculate_dos(py::object& cls) {
    kovra::py::add_method(cls, "calculate_dos", &calculate_dos, py::arg("tp"), py::arg("s"), py::arg("k"),
                          py::arg("energy"), py::arg("nid_flag") = py::none(), R"doc(
Density of states per orbital (1/eV), -Im diag(G S) / pi, G the retarded Green's function
and S the overlap of k-point k, nb entries without buffer layers. The diagonal comes from
the layered sweeps (tp.hsd._green_overlap_diagonal: G's blocks on the layers' pattern,
those between neighbouring layers where S couples them; no nb x nb matrix); where only
the dense analysis gives G (a lead's pole or band edge, a state of the device met on the
axis) from calculate_green_function_of_k_point and S = tp.hsd.S[k].recover().

Where bands of a lead touch (see calculate_transmission) the DOS is its limit, taken
likewise; an orbital whose DOS diverges there is inf, with a RuntimeWarning. Next to such
an energy it is its Laurent series in h at E (with the negative powers of a DOS that
grows towards E0).)doc");
}

void bind_calculate_dos1(py::object& cls) {
    kovra::py::add_method(cls, "calculate_dos1", &calculate_dos1, py::arg("tp"), py::arg("s"), py::arg("k"),
                          py::arg("energy"), py::arg("nid_flag") = py::none(), R"doc(
(dos, occupied_dos, unoccupied_dos) per orbital: -Im diag(G S) / 2 / pi (half of
calculate_dos), Re diag(G< S) / 4 / pi and Re diag(G> S) / 4 / pi, with the lesser and
greater Green's functions from the occupation factors tp.get_fermi_factors(energy). For
a real model occupied + unoccupied = dos up to the broadening of the energy. The three
diagonals come from the layered sweeps as in calculate_dos (the lesser and greater ones
from the leads' columns of G).)doc");
}

}  // namespace kovra::inspector
