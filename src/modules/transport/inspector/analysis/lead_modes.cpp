// Lead k-matrices and the Bloch modes of a lead at an energy.
//
// Every call reads the lead's blocks afresh through recover() (each gives a new array)
// and keeps nothing. A lead is described in its own orientation, principal layers
// counted outward from the device: H01, S01 couple one layer (rows) to the next one
// outward (columns). A lead biased by b has its levels raised by b, as its Fermi level
// lead_fermi + b and its self-energy Sigma(E - b) are: its modes at E are those of the
// unbiased blocks at E' = E - b. Energy and bias are taken as complex doubles before
// anything is added to them (a float32 energy keeps no float32 rounding).
#include "inspector.hpp"

#include "core/edge_self_energy.hpp"
#include "core/lead_modes.hpp"
#include "pyutil/layered.hpp"

#include <cmath>
#include <limits>
#include <sstream>

namespace kovra::inspector {

namespace {

/// The lead containers' block of kind "S" (overlap of k-point q) or "H" (Hamiltonian of
/// spin s, k-point q): recover() of `container`.
py::object read_slot(py::handle container, bool overlap, py::handle s, py::handle q) {
    py::object slot = overlap ? container.attr("S")[q] : container.attr("H")[s][q];
    return slot.attr("recover")();
}

MatrixXc complex_block(py::handle obj, const std::string& what, bool& real) {
    py::array a = numeric_matrix(obj, what);
    if (a.shape(0) != a.shape(1))
        throw py::value_error(what + ": expected a square block, got shape (" + std::to_string(a.shape(0)) + ", " +
                              std::to_string(a.shape(1)) + ")");
    if (kovra::py::is_complex(a)) {
        real = false;
        return kovra::py::matrix_view<cdouble>(a, what);
    }
    return kovra::py::matrix_view<double>(a, what).cast<cdouble>();
}

void check_same_order(const MatrixXc& a, const MatrixXc& b, const std::string& what) {
    if (a.rows() != b.rows())
        throw py::value_error(what + ": an on-site block of order " + std::to_string(a.rows()) +
                              " and a coupling block of order " + std::to_string(b.rows()));
}

py::array_t<cdouble> lead_k_matrix(py::object self, py::object tp, py::object l, py::object s, py::object pk,
                                   py::object k_vec, py::object hors) {
    own_calculator(self, tp, "lead_k_matrix");
    const int eq = PyObject_RichCompareBool(hors.ptr(), py::str("S").ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    const bool overlap = eq == 1;
    // The overlap is the same for every spin: s is read for the Hamiltonian only.
    check_lead_spin_k(tp, l, overlap ? py::none() : py::object(s), pk, "lead_k_matrix");
    bool real = true;
    const char* kind = overlap ? "S" : "H";
    const MatrixXc x00 = complex_block(read_slot(tp.attr("lead_hsd")[l], overlap, s, pk),
                                       std::string("lead_k_matrix: ") + kind + "00", real);
    const MatrixXc x01 = complex_block(read_slot(tp.attr("lead_couple_hsd")[l], overlap, s, pk),
                                       std::string("lead_k_matrix: ") + kind + "01", real);
    check_same_order(x00, x01, "lead_k_matrix");
    const cdouble k = as_complex(k_vec, "lead_k_matrix: k_vec");
    return kovra::py::to_numpy(kovra::leads::bloch_sum(x00, x01, k));
}

py::tuple lead_scattering_states(py::object self, py::object tp, py::object energy, py::object l, py::object s,
                                 py::object q) {
    own_calculator(self, tp, "lead_scattering_states");
    const LeadBlocks blocks = read_lead_blocks(tp, l, s, q, "lead_scattering_states");
    const cdouble e = energy_value(energy, "lead_scattering_states: energy");
    const cdouble e_lead = e - lead_bias(tp, l, "lead_scattering_states");
    std::optional<kovra::leads::LeadModes> near = modes_beside(self, tp, l, s, q, e, nullptr);
    const kovra::leads::LeadModes modes =
        near ? *near : lead_modes(blocks, e_lead, false, "lead_scattering_states", l, e);
    py::array_t<cdouble> k(static_cast<py::ssize_t>(modes.k.size()));
    for (Eigen::Index a = 0; a < modes.k.size(); ++a) k.mutable_data()[a] = cdouble(modes.k[a], 0.0);
    return py::make_tuple(k, kovra::py::to_numpy(modes.u0));
}

}  // namespace

cdouble as_complex(py::handle value, const char* what) {
    const Py_complex c = PyComplex_AsCComplex(value.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error(std::string(what) + ": expected a number, got " +
                             std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    }
    return {c.real, c.imag};
}

std::string energy_text(cdouble e) {
    if (e.imag() == 0.0) return std::string(py::str(py::float_(e.real())));
    return std::string(py::str(py::reinterpret_steal<py::object>(PyComplex_FromDoubles(e.real(), e.imag()))));
}

std::string accuracy_figure(double accuracy) {
    std::ostringstream text;
    text.precision(1);
    if (std::isfinite(accuracy) && accuracy > 0.0) {
        const double unit = std::pow(10.0, std::floor(std::log10(accuracy)));
        // (a quotient that rounding puts a hair above a whole digit keeps that digit)
        const double digit = std::ceil(accuracy / unit * (1.0 - 8.0 * std::numeric_limits<double>::epsilon()));
        accuracy = digit * unit;
    }
    text << accuracy;
    return text.str();
}

std::string accuracy_clause(double accuracy) {
    if (accuracy < 1.0) return "accurate to about " + accuracy_figure(accuracy) + " (relative) there";
    return "it has no digit that can be vouched for there (its estimated error is " + accuracy_figure(accuracy) +
           " relative)";
}

namespace {
cdouble finite_value(py::handle value, const char* what) {
    const cdouble e = as_complex(value, what);
    if (!std::isfinite(e.real()) || !std::isfinite(e.imag()))
        throw py::value_error(std::string(what) + " " + energy_text(e) + " is not finite");
    return e;
}
}  // namespace

cdouble energy_value(py::handle energy, const char* what) {
    const cdouble e = finite_value(energy, what);
    check_upper_half_plane(e, what);
    return e;
}

void check_upper_half_plane(cdouble e, const std::string& what) {
    // The retarded functions are defined on and above the real axis only.
    if (e.imag() < 0.0)
        throw py::value_error(what + " " + energy_text(e) +
                              " lies below the real axis (negative imaginary part), where the retarded "
                              "Green's functions are not defined");
}

cdouble lead_bias(py::handle tp, py::handle l, const std::string& caller) {
    const std::string lead = py::str(l);
    const std::string what = caller + ": tp.bias[" + lead + "]";
    py::object bias = tp.attr("bias")[l];
    const cdouble b = finite_value(bias, what.c_str());
    // A lead's levels move by a real bias: an imaginary part would take its modes off the
    // real axis.
    if (PyComplex_Check(bias.ptr()) || py::isinstance(bias, name("np").attr("complexfloating")))
        throw py::type_error(what + ", lead " + lead + "'s bias, must be a real number (eV), got " +
                             std::string(py::repr(bias)));
    return b;
}

LeadBlocks read_lead_blocks(py::handle tp, py::handle l, py::handle s, py::handle q, const std::string& caller) {
    check_lead_spin_k(tp, l, s, q, caller);
    py::object onsite = tp.attr("lead_hsd")[l], couple = tp.attr("lead_couple_hsd")[l];
    const std::string what = caller + ": lead " + std::string(py::str(l)) + ", ";
    LeadBlocks b;
    b.real = true;
    b.h00 = complex_block(read_slot(onsite, false, s, q), what + "H00", b.real);
    b.s00 = complex_block(read_slot(onsite, true, s, q), what + "S00", b.real);
    b.h01 = complex_block(read_slot(couple, false, s, q), what + "H01", b.real);
    b.s01 = complex_block(read_slot(couple, true, s, q), what + "S01", b.real);
    const Eigen::Index nb = b.h00.rows();
    for (const auto* m : {&b.s00, &b.h01, &b.s01})
        if (m->rows() != nb)
            throw py::value_error(what + "blocks of orders " + std::to_string(nb) + " and " +
                                  std::to_string(m->rows()) + " do not form one lead");
    if (nb == 0) throw py::value_error(what + "its principal layer has no orbitals (blocks of order 0)");
    const char* names[] = {"H00", "S00", "H01", "S01"};
    const MatrixXc* mats[] = {&b.h00, &b.s00, &b.h01, &b.s01};
    for (int i = 0; i < 4; ++i)
        if (!mats[i]->allFinite()) throw py::value_error(what + names[i] + " holds entries that are not finite");
    return b;
}

std::optional<kovra::leads::LeadModes> modes_beside(py::object self, py::object tp, py::handle l, py::object s,
                                                    py::object q, cdouble energy, MatrixXc* sigma) {
    if (energy.imag() != 0.0 || !py::hasattr(self, "selfenergies")) return std::nullopt;
    py::object selfenergies = self.attr("selfenergies");
    const auto i = py::cast<std::int64_t>(l);
    if (i < 0 || i >= static_cast<std::int64_t>(py::len(selfenergies))) return std::nullopt;
    py::object se = selfenergies[py::int_(i)];
    if (!py::hasattr(se, "propagating_modes")) return std::nullopt;
    call(self, "reset_selfenergy", tp, s, q);
    py::object found = se.attr("propagating_modes")(energy.real());
    if (found.is_none()) return std::nullopt;
    kovra::leads::LeadModes m;
    auto real_vector = [&](const char* key) {
        auto a = kovra::py::to_array<py::array_t<double, py::array::c_style | py::array::forcecast>>(found[key]);
        return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(a.data(), a.size()));
    };
    m.k = real_vector("k");
    m.velocity = real_vector("velocity");
    m.lambda = kovra::py::complex_matrix(kovra::py::to_array(found["lambda"]), "lambda").col(0);
    m.u0 = kovra::py::complex_matrix(kovra::py::to_array(found["u0"]), "u0");
    m.u1 = kovra::py::complex_matrix(kovra::py::to_array(found["u1"]), "u1");
    m.d0.resize(m.u0.rows(), 0);
    m.d1.resize(m.u0.rows(), 0);
    if (sigma) {
        py::object block = se(energy.real());
        *sigma = kovra::py::complex_matrix(kovra::py::to_array(block.attr("mat")), "sigma.mat");
    }
    return m;
}

std::optional<std::int64_t> open_channels(py::object self, py::object tp, std::int64_t l, py::object s, py::object q,
                                          cdouble energy, py::handle block) {
    auto outgoing = [](const kovra::leads::LeadModes& m) {
        return static_cast<std::int64_t>((m.velocity.array() > 0.0).count());
    };
    const bool special = py::hasattr(block, "branch_point") && !block.attr("branch_point").is_none();
    // (counted by the lead with its self-energy, where it could do so without the modes)
    if (special && py::hasattr(block, "channels") && !block.attr("channels").is_none())
        return py::cast<std::int64_t>(block.attr("channels"));
    if (!special) {
        try {
            const LeadBlocks blocks = read_lead_blocks(tp, py::int_(l), s, q, "open channels");
            const cdouble lead_energy = energy - lead_bias(tp, py::int_(l), "open channels");
            kovra::leads::LeadModes m;
            kovra::leads::ModeStatus status;
            {
                kovra::py::gil_release release;
                status = kovra::leads::lead_modes(blocks.h00, blocks.s00, blocks.h01, blocks.s01, lead_energy,
                                                  blocks.real && lead_energy.imag() == 0.0, false, m);
            }
            if (status != kovra::leads::ModeStatus::ok) return std::nullopt;
            return outgoing(m);
        } catch (py::error_already_set&) {
            return std::nullopt;
        }
    }
    if (auto m = modes_beside(self, tp, py::int_(l), s, q, energy, nullptr)) return outgoing(*m);
    // At E0 itself (a limit of T from either side): the more of the two sides' channels.
    const double e0 = py::cast<double>(block.attr("branch_point")[py::int_(0)]);
    const double scale = py::cast<double>(block.attr("energy_scale"));
    const double step = 1e-9 * scale;
    if (!(std::abs(energy.real() - e0) <= step)) return std::nullopt;
    std::int64_t most = 0;
    for (double side : {-1.0, 1.0}) {
        auto m = modes_beside(self, tp, py::int_(l), s, q, cdouble(e0 + side * step, 0.0), nullptr);
        if (!m) return std::nullopt;
        most = std::max(most, outgoing(*m));
    }
    return most;
}

namespace {

/// A RuntimeWarning where the imaginary part of the lead's energy closes channels that its
/// real part has open: a mode of a complex energy grows or decays from layer to layer, so
/// it is no propagating mode, and the scattering states come out empty or short, which
/// looks like a device that does not conduct.
void warn_if_complex_closes_modes(const LeadBlocks& blocks, cdouble lead_energy,
                                  const kovra::leads::LeadModes& found, const std::string& where) {
    kovra::leads::LeadModes on_axis;
    kovra::leads::ModeStatus status;
    {
        kovra::py::gil_release release;
        status = kovra::leads::lead_modes(blocks.h00, blocks.s00, blocks.h01, blocks.s01, lead_energy.real(),
                                          blocks.real, false, on_axis);
    }
    if (status != kovra::leads::ModeStatus::ok || on_axis.k.size() <= found.k.size()) return;
    std::ostringstream msg;
    msg << where << ": energy is not real: the lead has " << on_axis.k.size() << " propagating mode"
        << (on_axis.k.size() == 1 ? "" : "s") << " at its real part and " << found.k.size()
        << " at the energy (the modes of a complex energy grow or decay from layer to layer), so the "
           "scattering states lack them. Give a real energy (scattering states are those of real energies)";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.str().c_str(), 1) != 0) throw py::error_already_set();
}

}  // namespace

kovra::leads::LeadModes lead_modes(const LeadBlocks& blocks, cdouble lead_energy, bool decaying,
                                   const std::string& caller, py::handle l, cdouble energy) {
    kovra::leads::LeadModes modes;
    kovra::leads::ModeStatus status;
    {
        kovra::py::gil_release release;
        // A lead of one chain per transverse mode (a square strip): its propagating modes in
        // closed form, exact off its band edges (on one, the general solve below names the
        // edge), for the cost of H00's eigensolve, which is kept: a strip of 200 took 89 ms
        // in the Schur form of its transfer problem. It gives no decaying basis.
        if (!decaying && lead_energy.imag() == 0.0) {
            Eigen::MatrixXcd unused;
            kovra::PerModeEdge per_mode;
            if (kovra::per_mode_edge(blocks.h00, blocks.s00, blocks.h01, blocks.s01, lead_energy.real(), 0.0, 0.0, 0.0,
                                     true, unused, per_mode, HUGE_VAL) &&
                per_mode.modes_taken)
                return std::move(per_mode.modes);
        }
        status = kovra::leads::lead_modes(blocks.h00, blocks.s00, blocks.h01, blocks.s01, lead_energy,
                                          blocks.real && lead_energy.imag() == 0.0, decaying, modes);
    }
    std::ostringstream where;
    where << caller << ": lead " << std::string(py::str(l)) << " at E = " << energy_text(energy);
    if (lead_energy != energy) where << " (E - bias = " << energy_text(lead_energy) << ")";
    if (status == kovra::leads::ModeStatus::ok) {
        if (!modes.edge_k.empty()) {
            std::ostringstream msg;
            msg.precision(12);
            msg << where.str() << ": the energy lies on a band edge of the lead (its mode"
                << (modes.edge_k.size() > 1 ? "s" : "") << " at k =";
            for (std::size_t e = 0; e < modes.edge_k.size(); ++e) msg << (e ? ", " : " ") << modes.edge_k[e];
            msg << " without group velocity, counted as closed channels)";
            if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.str().c_str(), 1) != 0) throw py::error_already_set();
        }
        if (lead_energy.imag() != 0.0) warn_if_complex_closes_modes(blocks, lead_energy, modes, where.str());
        return modes;
    }
    kovra::py::raise_linalg_error(where.str() + ": " + kovra::leads::describe(status));
}

void bind_lead_k_matrix(py::object& cls) {
    kovra::py::add_method(cls, "lead_k_matrix", &lead_k_matrix, py::arg("tp"), py::arg("l"), py::arg("s"),
                          py::arg("pk"), py::arg("k_vec"), py::arg("hors") = "S", R"doc(
Bloch sum of lead l's principal-layer blocks along the transport direction:

    M(k) = X00 + p X01 + (p X01)^H,   p = exp(2 pi i k_vec),

X00 the on-site block of one principal layer and X01 the coupling to the next layer
outward, read by recover() from tp.lead_hsd[l] and tp.lead_couple_hsd[l]: the overlaps
S[pk] when `hors` equals "S" (then `s` is not read), else the Hamiltonian H[s][pk].
k_vec is in units of the reciprocal lattice vector of one principal layer (M is
periodic with period 1 and Hermitian for real k_vec; a complex k_vec gives conj(p), not
1/p, in the last term). Returns a new complex nb x nb array; nothing stored changes.)doc");
}

void bind_lead_scattering_states(py::object& cls) {
    kovra::py::add_method(cls, "lead_scattering_states", &lead_scattering_states, py::arg("tp"),
                          py::arg("energy"), py::arg("l"), py::arg("s"), py::arg("q"), R"doc(
Propagating Bloch modes of lead l (spin s, k-point q) at `energy` (eV).

The lead is solved at E' = energy - tp.bias[l] (a lead biased by b has its levels
raised by b, as its self-energy has), energy and bias taken in double precision
whatever their type. Its modes solve (A10 + lambda A00 + lambda^2 A01) u = 0 with
A = H - E' S of its blocks: lambda = exp(2 pi i k) is the factor per principal layer
outward. They come from the ordered Schur form of the lead's transfer matrix (the QZ
form of its pencil when the coupling is singular); the modes with |Im k| < 1e-8 are
kept. Returns (k, Vk): k the m wave vectors (complex, imaginary parts exactly zero,
ascending in (-1/2, 1/2]), Vk (nb x m, complex) the modes on one principal layer. Modes
of one wave vector (within 1e-8, modulo 1) are orthonormal in the overlap S(k)
(lead_k_matrix) and each has a group velocity of its own: they diagonalise the velocity
u^H (dH/dtheta - E' dS/dtheta) u, as a step off the degeneracy separates them. A complex
energy gives no propagating mode unless its imaginary part is negligible (a
RuntimeWarning says so where its real part has more: scattering states need real
energies). An energy in
a gap gives k of shape (0,) and Vk of shape (nb, 0).

At a band edge of the lead (a mode without group velocity, within rounding) the modes
of zero velocity are closed channels: they are left out, and a RuntimeWarning names the
lead, the energy and the edge. A NaN or infinite energy or bias, an energy with a
negative imaginary part, blocks that are not finite and a lead of no orbitals raise
ValueError; a failed eigensolver numpy's LinAlgError.)doc");
}

}  // namespace kovra::inspector
