// kovra.transport._selfenergy: the compiled core of the lead self-energy stand-in.
#include "core/branch_point.hpp"
#include "core/edge_self_energy.hpp"
#include "core/mode_polish.hpp"
#include "core/surface_green.hpp"
#include "pyutil/pyutil.hpp"

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>

namespace py = pybind11;

namespace {

using kovra::cdouble;

/// The block as a complex128 array, after the checks every block must pass.
py::array_t<cdouble> lead_block(py::handle obj, const char* name, py::ssize_t n) {
    // Tested before the conversion, so that a block left out is reported under its own name.
    if (obj.is_none()) throw py::value_error(std::string(name) + ": not an array");
    py::array arr = kovra::py::to_array(obj);
    if (arr.ndim() != 2 || arr.shape(0) != arr.shape(1)) {
        std::string shape;
        // Builds the text without a leading comma: for shape (2, 3) the first pass adds "2" and
        // the second ", 3". A one-dimensional array gives a single number.
        for (py::ssize_t d = 0; d < arr.ndim(); ++d) shape += (d ? ", " : "") + std::to_string(arr.shape(d));
        throw py::value_error(std::string(name) + ": expected a square matrix, got shape (" + shape + ")");
    }
    // A negative n switches this check off. The callers pass -1 for h00, whose size then becomes
    // the n that the other three blocks must match.
    if (n >= 0 && arr.shape(0) != n)
        throw py::value_error(std::string(name) + ": size " + std::to_string(arr.shape(0)) +
                              " differs from h00's size " + std::to_string(n));
    auto c = kovra::py::as_array<cdouble>(arr);
    const cdouble* p = c.data();
    // Every entry is tested here, real and imaginary part apart, because one NaN would spread
    // through the matrix products and come out far from the block it came from.
    for (py::ssize_t i = 0; i < c.size(); ++i)
        if (!std::isfinite(p[i].real()) || !std::isfinite(p[i].imag()))
            throw py::value_error(std::string(name) + ": holds a NaN or infinite entry");
    return c;
}

// The sign is written by hand and the imaginary part as its magnitude, so that 0.5 - 0.001i reads
// "0.5-0.001j" and not "0.5+-0.001j". Twelve significant digits are given, so two energies that
// differ further down look alike in a message.
std::string energy_text(cdouble e) {
    std::ostringstream out;
    out.precision(12);
    out << e.real() << (e.imag() < 0 ? "-" : "+") << std::abs(e.imag()) << "j";
    return out.str();
}

// Uses the twelve digits of energy_text, so that a bias and an energy in one message are written
// alike.
std::string number_text(double x) {
    std::ostringstream out;
    out.precision(12);
    out << x;
    return out.str();
}

// Works in three stages: the checks that may raise ValueError, the numerical work without the GIL,
// and the building of Python objects with the GIL held again. It gives the bare matrix, or the
// pair (sigma, dict) when `with_report` is set.
py::object lead_self_energy(py::handle h00, py::handle s00, py::handle h01, py::handle s01, cdouble energy,
                            double bias, double eta, double tolerance, int max_iterations, bool with_report,
                            const std::string& lead, bool mirror, bool pair) {
    // Must come before the test of the sign below: a comparison with NaN is false, so a NaN
    // imaginary part would pass as not being negative.
    if (!std::isfinite(energy.real()) || !std::isfinite(energy.imag()))
        throw py::value_error("lead self-energy: the energy " + energy_text(energy) + " is not finite");
    if (!std::isfinite(bias)) throw py::value_error("lead self-energy: the bias is not finite");
    // The retarded self-energy is defined on and above the real axis only.
    if (energy.imag() < 0.0)
        throw py::value_error("lead self-energy of " + lead + ": the energy " + energy_text(energy) +
                              " lies below the real axis (negative imaginary part), where the retarded "
                              "self-energy is not defined");
    // The negated comparisons refuse NaN along with the values out of range, which `eta < 0` would
    // not. Zero is allowed for eta and for max_iterations, but not for the tolerance.
    if (!(eta >= 0) || !(tolerance > 0) || !std::isfinite(eta) || !std::isfinite(tolerance) || max_iterations < 0)
        throw py::value_error("lead self-energy: need finite eta >= 0 and tolerance > 0, and max_iterations >= 0");
    // h00 is read first because its size is the measure for the others. The four arrays live to
    // the end of the function, and so outlast the matrices made from them below.
    auto a00 = lead_block(h00, "h00", -1);
    const py::ssize_t n = a00.shape(0);
    auto b00 = lead_block(s00, "s00", n);
    auto a01 = lead_block(h01, "h01", n);
    auto b01 = lead_block(s01, "s01", n);

    // Starts from the struct's own defaults; the five fields set here are those the caller can
    // choose.
    kovra::DecimationSettings settings;
    settings.eta = eta;
    settings.tolerance = tolerance;
    settings.max_iterations = max_iterations;
    settings.mirror = mirror;
    settings.pair = pair;
    // The results are declared outside the block below, so that they outlive it and can be turned
    // into Python objects once the GIL is held again.
    kovra::MatrixXc sigma;
    kovra::DecimationReport report;
    {
        auto m_h00 = kovra::py::matrix_view<cdouble>(a00, "h00");
        auto m_s00 = kovra::py::matrix_view<cdouble>(b00, "s00");
        auto m_h01 = kovra::py::matrix_view<cdouble>(a01, "h01");
        auto m_s01 = kovra::py::matrix_view<cdouble>(b01, "s01");
        // Declared after the four matrices, which are made from Python arrays and need the GIL. It
        // holds to the closing brace, and until then nothing may touch a Python object or raise a
        // Python error.
        kovra::py::gil_release nogil;
        // The bias enters here alone: it shifts the real part of the energy and leaves the
        // imaginary part as it is. With energy 0.3 and bias 0.1 the lead is solved at 0.2.
        report = kovra::lead_self_energy(m_h00, m_s00, m_h01, m_s01, energy - bias, settings, sigma);
    }
    // The message gives the caller's energy and the bias apart, not the difference the solver saw,
    // and leaves a zero bias out. A failed solve is a RuntimeError, where bad input is a
    // ValueError.
    if (!report.ok) {
        std::string where = "at energy " + energy_text(energy) + " eV";
        if (bias != 0.0) where += " (lead bias " + number_text(bias) + " eV)";
        kovra::py::raise_python(PyExc_RuntimeError, "lead self-energy of " + lead + " " + where + ": " + report.failure);
    }
    // The plain call stops here and pays nothing for the report's arrays.
    if (!with_report) return kovra::py::to_numpy(sigma);
    py::dict counts;
    counts["decimation_steps"] = report.iterations;
    counts["newton_steps"] = report.newton_steps;
    counts["route"] = kovra::route_name(report.route);
    counts["residual"] = report.residual;
    py::list edges;
    for (double k : report.edge_k) edges.append(k);
    counts["band_edges"] = edges;
    // A matrix without columns is how the report says that there is no pole; Python gets None for
    // it and not three empty arrays.
    if (report.pole.x.cols() > 0)
        counts["pole"] = py::make_tuple(kovra::py::to_numpy(report.pole.x), kovra::py::to_numpy(report.pole.y),
                                        py::array_t<double>(report.pole.s.size(), report.pole.s.data()));
    else
        counts["pole"] = py::none();
    // Gives None for an empty list, so that the caller can test for None and need not look at a
    // length. The numbers are copied into an array of their own, since the report ends with this
    // function.
    auto factors = [](const std::vector<cdouble>& v) -> py::object {
        if (v.empty()) return py::none();
        py::array_t<cdouble> out(static_cast<py::ssize_t>(v.size()));
        std::copy(v.begin(), v.end(), out.mutable_data());
        return out;
    };
    counts["bloch_factors"] = factors(report.bloch_factors);
    // The slow factors are handed on only together with the Bloch factors: when those are empty
    // this entry is None too, whatever the report holds in slow_factors. Code that has found
    // "bloch_factors" to be None need not look at this one.
    counts["slow_factors"] = factors(report.bloch_factors.empty() ? std::vector<cdouble>() : report.slow_factors);
    py::list close;
    // Inside this loop `pair` is the list's entry and hides the flag of the same name, which has
    // been copied into the settings by then.
    for (const auto& pair : report.close_pairs) close.append(py::make_tuple(pair.first, pair.second, pair.apart));
    counts["close_pairs"] = close;
    // As with the pole, no columns means that no mirror self-energy was had. The entry is None
    // then, even if the caller asked for one.
    if (report.mirror.cols() > 0)
        counts["mirror"] = py::make_tuple(kovra::py::to_numpy(report.mirror), report.mirror_residual);
    else
        counts["mirror"] = py::none();
    return py::make_tuple(kovra::py::to_numpy(sigma), counts);
}

/// The four blocks, checked as lead_self_energy checks them, as complex matrices.
struct Blocks {
    // Each member is a plain matrix with storage of its own, so the struct stays valid after the
    // arrays it was read from are gone, and it can be used while the GIL is released.
    kovra::MatrixXc h00, s00, h01, s01;
};

// The common entry of the functions below: it raises ValueError for a bad block, so they can take
// four finite square matrices of one size for granted. It needs the GIL and must therefore be
// called before the release.
Blocks read_blocks(py::handle h00, py::handle s00, py::handle h01, py::handle s01) {
    auto a00 = lead_block(h00, "h00", -1);
    const py::ssize_t n = a00.shape(0);
    // Declarators are initialised from left to right, so when several blocks are bad the error
    // names the first in the order h00, s00, h01, s01.
    auto b00 = lead_block(s00, "s00", n), a01 = lead_block(h01, "h01", n), b01 = lead_block(s01, "s01", n);
    // Filled by position: the order must stay that of the members of Blocks. As all four have one
    // type, the compiler would not notice two that were swapped.
    return {kovra::py::matrix_view<cdouble>(a00, "h00"), kovra::py::matrix_view<cdouble>(b00, "s00"),
            kovra::py::matrix_view<cdouble>(a01, "h01"), kovra::py::matrix_view<cdouble>(b01, "s01")};
}

// The factor lists and the zone arrive as C++ vectors that pybind11 has filled from Python
// sequences, so the search can read them without the GIL.
py::object special_energy(py::handle h00, py::handle s00, py::handle h01, py::handle s01, double energy,
                          const std::vector<cdouble>& factors, const std::vector<cdouble>& slow, double reach,
                          const std::vector<std::pair<double, double>>& zone) {
    const Blocks b = read_blocks(h00, s00, h01, s01);
    // Empty until the search assigns it. Finding nothing is an ordinary result here and becomes
    // None, not an exception.
    std::optional<kovra::leads::SpecialEnergy> found;
    {
        kovra::py::gil_release nogil;
        found = kovra::leads::special_energy_near(b.h00, b.s00, b.h01, b.s01, energy, factors, slow, reach, zone);
    }
    if (!found) return py::none();
    // The two parts of the energy are kept apart because their sum in one double would round the
    // low part away. They go back in this order into SelfEnergySeries and ordinary_edge.
    return py::make_tuple(found->e0, found->e0_low, found->k0);
}

/// Propagating modes as SelfEnergySeries.modes and followed() give them.
py::dict modes_dict(const kovra::leads::LeadModes& m) {
    // Creates Python objects, so it may be called only after the caller's gil_release has gone out
    // of scope.
    py::dict out;
    // No base object is passed, so pybind11 copies the numbers and the array does not depend on
    // `m`. The velocities below are handled the same way.
    out["k"] = py::array_t<double>(m.k.size(), m.k.data());
    out["lambda"] = kovra::py::to_numpy(kovra::MatrixXc(m.lambda));
    out["velocity"] = py::array_t<double>(m.velocity.size(), m.velocity.data());
    out["u0"] = kovra::py::to_numpy(m.u0);
    out["u1"] = kovra::py::to_numpy(m.u1);
    return out;
}

/// The self-energy at a real energy from its modes chosen as the limit from above, and the
/// propagating ones among them: (Sigma, modes or None), or None where they cannot be
/// followed down.
py::object followed(py::handle h00, py::handle s00, py::handle h01, py::handle s01, double energy, double height) {
    // Written as a negated comparison so that a NaN height is refused too. Zero is refused as
    // well, since the modes are chosen above the real axis and followed down from there.
    if (!std::isfinite(energy) || !(height > 0.0) || !std::isfinite(height))
        throw py::value_error("followed self-energy: need a finite energy and a finite height above zero");
    const Blocks b = read_blocks(h00, s00, h01, s01);
    kovra::leads::FollowedDown down;
    kovra::leads::LeadModes m;
    // have_modes starts as false because the step that sets it is skipped when the following down
    // fails.
    bool ok, have_modes = false;
    {
        kovra::py::gil_release nogil;
        // Fills `down` with the self-energy and the factors at the energy itself. The next step
        // takes its factors from there, so the order of the two cannot change.
        ok = kovra::leads::follow_down(b.h00, b.s00, b.h01, b.s01, energy, height, down) ==
             kovra::leads::ContinuationStatus::ok;
        if (ok)
            have_modes = kovra::leads::modes_on_unit_circle(b.h00, b.s00, b.h01, b.s01, down.factors, nullptr, energy,
                                                            kovra::leads::lead_scale(b.h00, b.h01), m);
        // Polishes in place, and only modes that were found. The energy goes in as a double-double
        // whose low part is zero, which means that the double given is taken as exact.
        if (have_modes) kovra::leads::polish_modes(b.h00, b.s00, b.h01, b.s01, kovra::dd::DD{energy, 0.0}, m, 1e-12);
    }
    // Only a failed walk gives None for the whole result. When the walk succeeds but the modes'
    // vectors do not, the self-energy is still returned, with None in the second place.
    if (!ok) return py::none();
    // The dict is wrapped as py::object because both arms of the conditional need a common type; a
    // dict and a None have none of their own.
    return py::make_tuple(kovra::py::to_numpy(down.sigma), have_modes ? py::object(modes_dict(m)) : py::none());
}

/// The propagating modes at a real energy as the lead's equations give them there (the
/// modes' solver, edges counted closed), or None where it fails.
py::object modes_at(py::handle h00, py::handle s00, py::handle h01, py::handle s01, double energy) {
    // The blocks are tested in read_blocks; the energy has to be tested here, before any work is
    // done.
    if (!std::isfinite(energy)) throw py::value_error("lead modes: the energy is not finite");
    const Blocks b = read_blocks(h00, s00, h01, s01);
    // With a tolerance of zero isZero asks for imaginary parts that are exactly zero: a single
    // entry of 1e-18j makes the lead count as complex. All four blocks must pass, as one complex
    // block is enough to make the problem complex.
    const bool real = b.h00.imag().isZero(0.0) && b.s00.imag().isZero(0.0) && b.h01.imag().isZero(0.0) &&
                      b.s01.imag().isZero(0.0);
    kovra::leads::LeadModes m;
    kovra::leads::ModeStatus status;
    {
        kovra::py::gil_release nogil;
        status = kovra::leads::lead_modes(b.h00, b.s00, b.h01, b.s01, cdouble(energy, 0.0), real, false, m);
    }
    // Any status but ok gives None, so the caller learns that the modes failed but not why.
    if (status != kovra::leads::ModeStatus::ok) return py::none();
    return modes_dict(m);
}

/// The lead's self-energy round a special energy (kovra::leads::SelfEnergySeries).
class Series {
public:
    // Takes over a series that is already built; mirror() uses it to wrap the second one. No
    // mirror is set, so calling mirror() on such an object gives None.
    explicit Series(kovra::leads::SelfEnergySeries&& series) : series_(std::move(series)) {}
    // Builds the whole series at once, so that every method afterwards only evaluates it. A
    // failure throws from the constructor, and Python never sees a half-built object.
    Series(py::handle h00, py::handle s00, py::handle h01, py::handle s01, double e0, double e0_low, double k0,
           double radius, bool mirror) {
        const Blocks b = read_blocks(h00, s00, h01, s01);
        if (!(radius > 0.0) || !std::isfinite(radius) || !std::isfinite(e0) || !std::isfinite(e0_low))
            throw py::value_error("self-energy series: need a finite E0 and a finite radius above zero");
        kovra::leads::ContinuationStatus status;
        {
            kovra::py::gil_release nogil;
            // The braces fill the special energy by position: high part, low part, wave vector.
            status = series_.build(b.h00, b.s00, b.h01, b.s01, {e0, e0_low, k0}, radius, mirror);
            // Has to follow build, which makes the mirror's series in the same run. It is taken
            // before the status is known; after a failure it is dropped with the object.
            mirror_ = series_.take_mirror();
        }
        // The series' own refusal is preferred, since it can say more than the status. When it is
        // empty the general description of the status stands in, so the message never ends at the
        // colon.
        if (status != kovra::leads::ContinuationStatus::ok)
            kovra::py::raise_python(PyExc_RuntimeError,
                                    std::string("self-energy series round ") + number_text(e0) + " eV: " +
                                        (series_.refusal().empty() ? std::string(kovra::leads::describe(status))
                                                                   : series_.refusal()));
    }
    // Takes the distance from E0 and not the energy, because the sum can lose it: with E0 = 1 and
    // d = 1e-20, E0 + d is 1 again in double precision, while d itself is kept in full.
    py::tuple at(double d_high, double d_low, bool regular) const {
        // Filled by the call below through a reference; it travels with the matrix so that the
        // caller can judge the value.
        double accuracy = 0.0;
        kovra::MatrixXc sigma;
        {
            kovra::py::gil_release nogil;
            sigma = series_.at(d_high, d_low, accuracy, regular);
        }
        return py::make_tuple(kovra::py::to_numpy(sigma), accuracy);
    }
    py::object factors(double d_high, double d_low) const {
        kovra::VectorXc lambda, dlambda;
        // A false return leaves nothing to report, so the two vectors are used only when it is
        // true.
        if (!series_.factors_at(d_high, d_low, lambda, dlambda)) return py::none();
        // Each vector is made into a matrix of one column before it is converted.
        return py::make_tuple(kovra::py::to_numpy(kovra::MatrixXc(lambda)), kovra::py::to_numpy(kovra::MatrixXc(dlambda)));
    }
    py::array slope(int side) const { return kovra::py::to_numpy(series_.slope(side)); }
    py::tuple pole_directions() const {
        // Left without a size here; the series sets both, and they have no columns where there is
        // no pole.
        kovra::MatrixXc x, y;
        series_.pole_directions(x, y);
        return py::make_tuple(kovra::py::to_numpy(x), kovra::py::to_numpy(y));
    }
    py::object modes(py::handle h00, py::handle s00, py::handle h01, py::handle s01, double d_high, double d_low,
                     double e) const {
        // The caller hands the blocks over once more for each call; they must be those of the lead
        // that the series was built for, as the followed factors belong to that lead alone.
        const Blocks b = read_blocks(h00, s00, h01, s01);
        kovra::leads::LeadModes m;
        bool ok;
        {
            kovra::py::gil_release nogil;
            ok = series_.propagating_modes(b.h00, b.s00, b.h01, b.s01, d_high, d_low, e, m);
        }
        if (!ok) return py::none();
        return modes_dict(m);
    }
    py::object channels(double d_high, double d_low) const {
        // Filled by reference. The two counts are turned into a fixed 64-bit type on return, since
        // Eigen's index type depends on the build.
        Eigen::Index propagating = 0, outgoing = 0;
        bool ok;
        {
            kovra::py::gil_release nogil;
            ok = series_.count_modes(d_high, d_low, propagating, outgoing);
        }
        if (!ok) return py::none();
        return py::make_tuple(static_cast<std::int64_t>(propagating), static_cast<std::int64_t>(outgoing));
    }
    py::list samples() const {
        py::list out;
        // Row j holds sample j, an n x n matrix laid out as n * n numbers, so `all` has one row
        // per sample.
        const kovra::MatrixXc all = series_.samples();
        const Eigen::Index n = series_.size();
        for (Eigen::Index j = 0; j < all.rows(); ++j) {
            // The neighbours in a row need not lie side by side in the matrix's memory, so the row
            // is copied into a vector where they do. The Map below relies on that: for n = 2 it
            // reads four numbers in sequence as a 2 x 2 block.
            const Eigen::RowVectorXcd row = all.row(j);
            // The Map only looks at `row`, which ends with this pass of the loop; the matrix made
            // from it and the array hold copies.
            out.append(kovra::py::to_numpy(kovra::MatrixXc(Eigen::Map<const kovra::MatrixXc>(row.data(), n, n))));
        }
        return out;
    }
    py::object on_circle(double offset, double radius, int points) const {
        std::vector<kovra::MatrixXc> sigma;
        bool ok;
        {
            kovra::py::gil_release nogil;
            // Evaluates the finished series at the points and walks no modes, so the lead's blocks
            // are not needed here, unlike in `continued`.
            ok = series_.on_circle(offset, radius, points, sigma);
        }
        if (!ok) return py::none();
        py::list blocks;
        for (const auto& b : sigma) blocks.append(kovra::py::to_numpy(b));
        // The number of turns is the series' own, so that the result has the same form as that of
        // `continued`.
        return py::make_tuple(series_.turns(), blocks);
    }
    // Read access for the property getters bound below. The reference is good only as long as this
    // object lives.
    const kovra::leads::SelfEnergySeries& series() const { return series_; }
    /// The mirror image's series made with this one (once: None after it was given).
    py::object mirror() {
        if (!mirror_) return py::none();
        // Moving leaves mirror_ null, and that is what makes a second call return None.
        auto taken = std::move(mirror_);
        // The temporary is moved into the new Python object, which owns the series from then on
        // and does not depend on this one. What is left of `taken` is freed on return.
        return py::cast(Series(std::move(*taken)));
    }

private:
    kovra::leads::SelfEnergySeries series_;
    // Null unless the constructor got a mirror series, and null again after mirror() has given it
    // away. The unique_ptr also makes a Series movable but not copyable.
    std::unique_ptr<kovra::leads::SelfEnergySeries> mirror_;
};

/// Next to a band edge of a lead that falls apart into a chain per transverse mode
/// (kovra::per_mode_edge): None where the lead is not of that form; else a dict, "near"
/// False where no edge lies within reach, and with it "sigma", "e0", "distance" (each a
/// (high, low) pair), "e0_error", "k0", "closed_side", "at_edge", "slope" (None off the
/// edge), "accuracy", "channels"; when asked for, "modes" within 1e-2 of the lead's scale
/// of an edge (but on one), near or not.
py::object per_mode_edge(py::handle h00, py::handle s00, py::handle h01, py::handle s01, double energy,
                         double energy_low, double reach, double at_most, bool with_modes) {
    // The negated comparisons refuse NaN and negative values but let zero pass: with at_most = 0
    // nothing short of the edge itself lies within that distance.
    if (!std::isfinite(energy) || !std::isfinite(energy_low) || !(reach >= 0.0) || !(at_most >= 0.0))
        throw py::value_error("per-mode self-energy: need a finite energy and reach, at_most >= 0");
    const Blocks b = read_blocks(h00, s00, h01, s01);
    kovra::MatrixXc sigma;
    kovra::PerModeEdge found;
    bool ok;
    {
        kovra::py::gil_release nogil;
        // The return value says whether the lead has the form needed, and `found.near` whether an
        // edge is within reach. The two must be kept apart, as None and a dict with "near" False
        // tell the caller different things.
        ok = kovra::per_mode_edge(b.h00, b.s00, b.h01, b.s01, energy, energy_low, reach, at_most, with_modes, sigma,
                                  found);
    }
    if (!ok) return py::none();
    py::dict out;
    out["near"] = found.near;
    // Off the edges the dict ends here: "sigma" and the keys after it are absent, not None, so a
    // caller must look at "near" before reading them.
    if (!found.near) {
        // modes_taken, and not the caller's with_modes, decides: modes can be asked for and still
        // not be had here.
        if (found.modes_taken) out["modes"] = modes_dict(found.modes);
        return out;
    }
    out["sigma"] = kovra::py::to_numpy(sigma);
    // High and low part stay separate, as does the distance below, since adding them in one double
    // would lose the digits they were computed for.
    out["e0"] = py::make_tuple(found.e0, found.e0_low);
    out["distance"] = py::make_tuple(found.d, found.d_low);
    out["e0_error"] = found.e0_error;
    out["k0"] = found.k0;
    out["closed_side"] = found.closed_side;
    out["at_edge"] = found.at_edge;
    // A matrix of size zero means that no slope was set. Both arms are wrapped as py::object to
    // give the conditional one type.
    out["slope"] = found.slope.size() ? py::object(kovra::py::to_numpy(found.slope)) : py::object(py::none());
    out["accuracy"] = found.accuracy;
    out["channels"] = static_cast<std::int64_t>(found.channels);
    // On an edge the key is left out even when modes were asked for, so a caller should test for
    // the key or for "at_edge".
    if (with_modes && !found.at_edge) out["modes"] = modes_dict(found.modes);
    return out;
}

/// Whether the band extremum (e0, e0_low, k0) of the lead is an ordinary edge
/// (kovra::leads::ordinary_edge): None, or a dict of "e0" ((high, low), refined inside the
/// zone), "k0", "at" (the factors that meet, both of a mirrored pair) and "curvature".
py::object ordinary_edge(py::handle h00, py::handle s00, py::handle h01, py::handle s01, double e0, double e0_low,
                         double k0) {
    // All three numbers are tested, the wave vector included, since the search starts from this
    // point.
    if (!std::isfinite(e0) || !std::isfinite(e0_low) || !std::isfinite(k0))
        throw py::value_error("ordinary edge: need a finite E0 and k0");
    const Blocks b = read_blocks(h00, s00, h01, s01);
    std::optional<kovra::leads::OrdinaryEdge> found;
    {
        kovra::py::gil_release nogil;
        found = kovra::leads::ordinary_edge(b.h00, b.s00, b.h01, b.s01, {e0, e0_low, k0});
    }
    if (!found) return py::none();
    // The four keys set here are the ones edge_self_energy reads back. A key renamed, or a value
    // given another type, has to be changed in both places.
    py::dict out;
    out["e0"] = py::make_tuple(found->e0, found->e0_low);
    out["k0"] = found->k0;
    // pybind11 turns this vector and the next into Python lists. Entry i of the one belongs to
    // entry i of the other.
    out["at"] = found->at;
    out["curvature"] = found->curvature;
    return out;
}

/// The self-energy next to an ordinary edge (kovra::edge_self_energy), the edge a dict as
/// ordinary_edge gives it: (sigma, dict of "residual", "apart", "amplitude_ratio", "channels", "closed",
/// "slope" (None
/// off the edge), "pole" (None, or (X, Y, s) as lead_self_energy's report) and, when asked
/// for, "modes"), or (None, why).
py::tuple edge_self_energy(py::handle h00, py::handle s00, py::handle h01, py::handle s01, double energy,
                           double energy_low, py::dict edge, double d, double d_low, bool with_modes,
                           bool with_slope) {
    if (!std::isfinite(energy) || !std::isfinite(energy_low) || !std::isfinite(d) || !std::isfinite(d_low))
        throw py::value_error("edge self-energy: need a finite energy and distance");
    const Blocks b = read_blocks(h00, s00, h01, s01);
    kovra::leads::OrdinaryEdge at;
    // Reads back what ordinary_edge wrote. A missing key raises KeyError and a value of the wrong
    // type a cast error; both need the GIL, so the whole edge is read before it is released.
    const auto e0 = edge["e0"].cast<std::pair<double, double>>();
    at.e0 = e0.first;
    at.e0_low = e0.second;
    at.k0 = edge["k0"].cast<double>();
    at.at = edge["at"].cast<std::vector<cdouble>>();
    at.curvature = edge["curvature"].cast<std::vector<double>>();
    // The two lists run in parallel, so different lengths would leave a factor without its
    // curvature. An empty list is refused as well, because there is no edge without factors that
    // meet.
    if (at.at.empty() || at.at.size() != at.curvature.size())
        throw py::value_error("edge self-energy: the edge needs one curvature per factor");
    kovra::MatrixXc sigma;
    kovra::EdgeSelfEnergy found;
    bool ok;
    {
        kovra::py::gil_release nogil;
        // On success fills `sigma` and `found`; on failure only `found.why` is used.
        ok = kovra::edge_self_energy(b.h00, b.s00, b.h01, b.s01, energy, energy_low, at, d, d_low, with_modes, sigma,
                                     found, with_slope);
    }
    // The failure keeps the two-part form, so a caller can unpack the result first and then test
    // the first part for None. The second part is then a text in place of the dict.
    if (!ok) return py::make_tuple(py::none(), found.why);
    py::dict out;
    out["residual"] = found.residual;
    out["apart"] = found.apart;
    out["amplitude_ratio"] = found.amplitude_ratio;
    out["channels"] = static_cast<std::int64_t>(found.channels);
    out["closed"] = found.closed;
    out["slope"] = found.slope.size() ? py::object(kovra::py::to_numpy(found.slope)) : py::object(py::none());
    // The same form as the pole in lead_self_energy's report, so one piece of Python code can read
    // both.
    if (found.pole.x.cols() > 0)
        out["pole"] = py::make_tuple(kovra::py::to_numpy(found.pole.x), kovra::py::to_numpy(found.pole.y),
                                     py::array_t<double>(found.pole.s.size(), found.pole.s.data()));
    else
        out["pole"] = py::none();
    // Tests the rounded sum: d = 1e-20 with d_low = 0 still counts as off the edge, while 1e-3
    // with -1e-3 is on it. There the key "modes" is missing even if asked for.
    if (with_modes && d + d_low != 0.0) out["modes"] = modes_dict(found.modes);
    return py::make_tuple(kovra::py::to_numpy(sigma), out);
}

/// The lead's self-energy on one circle round E0 (the device's circles at E0 itself):
/// (turns, [sigma at phi_j]) or None where it cannot be followed.
py::object continued(py::handle h00, py::handle s00, py::handle h01, py::handle s01, double e0, double radius,
                     int points, int max_turns) {
    const Blocks b = read_blocks(h00, s00, h01, s01);
    kovra::leads::Continuation c;
    kovra::leads::ContinuationStatus status;
    {
        kovra::py::gil_release nogil;
        // `c` gets both the number of turns walked and the matrices. The walk may end before
        // max_turns, so the length of the list is known only afterwards.
        status = kovra::leads::continue_around(b.h00, b.s00, b.h01, b.s01, e0, radius, points, max_turns, c);
    }
    // A failed walk gives None here, while the constructor of Series raises for the same kind of
    // status.
    if (status != kovra::leads::ContinuationStatus::ok) return py::none();
    py::list blocks;
    for (const auto& s : c.sigma) blocks.append(kovra::py::to_numpy(s));
    return py::make_tuple(c.turns, blocks);
}

}  // namespace

PYBIND11_MODULE(_selfenergy, m) {
    m.doc() = "Compiled core of kovra.transport.selfenergy: retarded lead self-energies.";
    // The one source of the default settings: the arguments' defaults below and the three module
    // attributes at the end are read from it, so they cannot drift apart.
    kovra::DecimationSettings defaults;
    // pybind11 turns the default values into Python objects once, at import, and shows them in the
    // signature. The order of the py::arg entries must be that of the C++ parameters, as the names
    // are matched to them by position.
    m.def("lead_self_energy", &lead_self_energy, py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"),
          py::arg("energy"), py::arg("bias") = 0.0, py::arg("eta") = defaults.eta,
          py::arg("tolerance") = defaults.tolerance, py::arg("max_iterations") = defaults.max_iterations,
          py::arg("with_report") = false, py::arg("lead") = "the lead", py::arg("mirror") = false, py::arg("pair") = false,
          R"doc(Retarded self-energy of a semi-infinite lead, shape (n, n), complex.

Sigma(z) = (z S01 - H01) g_s(z) (z S10 - H10) with z = energy - bias, S10 = S01^H,
H10 = H01^H; H01, S01 couple one principal layer (rows) to the next one outward
(columns); g_s is the lead's surface Green's function.

A real energy (Im z < eta, or Im z <= 0) gives the retarded limit at E = Re z: from the
lead's modes at E (outgoing propagating modes by the sign of their group velocity,
decaying evanescent ones by |lambda| < 1), or, for couplings that are multiples of the
identity, a closed form per transverse mode. A complex energy (Im z >= eta) is
evaluated as it is, by decimation until the remaining couplings are below `tolerance`
times the blocks (the modes at z where they satisfy g_s's equation better).

At a band edge of the lead (a real energy where a propagating mode has zero velocity)
that mode is closed: Sigma is the limit from the side where it is closed (finite, and
Gamma positive semidefinite).

Raises ValueError for blocks that are not square, of different sizes or not finite,
and for an energy below the real axis (negative imaginary part); RuntimeError when no
finite result comes out. With `with_report` it returns (sigma, report): the decimation
and Newton steps taken, the route ("per transverse mode", "lead modes", "decimation" or
"none"), the relative residual of the result in g_s's equation, "band_edges", the
wave vectors of the band edges that the energy lies on (empty off them), and "pole":
None, or at a real energy near or on a pole of Sigma (where the semi-infinite lead has a
state of its own: an end state) the triple (X, Y, s), X and Y of shape (n, r), s of
shape (r,), with Sigma = sigma + X diag(1/s) Y^H and sigma the finite part returned
(s = 0: on the pole, Sigma infinite); "bloch_factors": None, or at a real energy whose
modes show a band edge or bands that touch close by (a slow propagating or slowly
decaying mode), or bands that cross close by (two factors on the unit circle within 1e-3
of each other), or where the modes failed, every finite nonzero Bloch factor of the
lead's transfer problem; "slow_factors": with them, those of the slowest propagating mode
and of the most slowly decaying other one (None without them); "mirror": None, or with
`mirror` at a complex energy where the lead's modes (carried up from the real axis, or at
that energy where its couplings reach every orbital) give it,
(Sigma', residual): the self-energy of the lead's mirror image (blocks H00, S00, H01^T,
S01^T of a real lead: a ribbon's other end) at the same energy, and its relative residual,
at most `tolerance`. `pair`: the route `mirror` takes, without the mirror's self-energy (the
lead's own is then the same bits with `mirror` and without).)doc");
    m.def("special_energy", &special_energy, py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"),
          py::arg("energy"), py::arg("factors"), py::arg("slow"), py::arg("reach"),
          py::arg("zone") = std::vector<std::pair<double, double>>(),
          R"doc((E0, E0_low, k0) of an energy where Bloch factors of the lead meet on the unit
circle within `reach` of the lead energy `energy` (a band's extremum of any order, bands
that touch), found from the lead's Bloch factors at `energy` (`factors`, `slow`: the
report's "bloch_factors" and "slow_factors"; `zone`: zone_bands of a real lead, taken first
where one lies within reach); E0 + E0_low is E0 in double-double, k0 the wave vector where
the factors meet. None where there is none.)doc");
    // Bound through a lambda because the library's function takes matrices: the lambda checks and
    // converts the blocks first. The vector of pairs comes out as a list of tuples.
    m.def(
        "zone_bands",
        [](py::handle h00, py::handle s00, py::handle h01, py::handle s01) {
            const Blocks b = read_blocks(h00, s00, h01, s01);
            return kovra::leads::zone_boundary_bands(b.h00, b.s00, b.h01, b.s01);
        },
        py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"),
        "[(energy, k)] of a lead with real blocks at k = 0 and 1/2 (where every band's velocity vanishes), "
        "ascending; [] for a lead with complex blocks.");
    // Only the constructor from blocks is bound. A series made by moving reaches Python through
    // mirror() alone.
    py::class_<Series>(m, "SelfEnergySeries", R"doc(
The lead's self-energy round an energy E0 where its Bloch factors meet: followed round
the circle E0 + rho exp(i phi), rho = `radius`, turn after turn until its modes come back,
and taken as a Laurent series in h, h^turns = E - E0: 24 samples per turn, 12 from 10
turns on where those converge. Where a circle holds another point where the self-energy
is singular (a state of the semi-infinite lead at a complex energy, where its bands
meet), smaller ones down to 1e-12 of the lead's energy scale; where a circle's series
still falls off at its floor, twice the samples per turn (up to 96), then a quarter of
the radius. The first series whose floor is below 1e-10 of its largest coefficient is
taken, else the best below 1e-6 (`floor`). RuntimeError saying why where none will do.
`mirror`: for a lead of real blocks (H00 and S00 symmetric), the series of its mirror image
(H01 and S01 transposed: a ribbon's other end) from the same walk, as `mirror()` gives it.)doc")
        .def(py::init<py::handle, py::handle, py::handle, py::handle, double, double, double, double, bool>(),
             py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"), py::arg("e0"), py::arg("e0_low"),
             py::arg("k0"), py::arg("radius"), py::arg("mirror") = false)
        .def("mirror", &Series::mirror,
             "The series of the lead's mirror image (H01 and S01 transposed) round the same E0, made with this "
             "one where asked for and had (the mirror is another lead, and its series converges on the circle "
             "taken); None otherwise, and after it was taken once.")
        .def("at", &Series::at, py::arg("d_high"), py::arg("d_low") = 0.0, py::arg("regular") = false,
             "(Sigma, accuracy) at E0 + d, d = d_high + d_low: the series' value and its estimated error "
             "relative to its largest entry (d = 0: the limit at E0, inf where Sigma has a pole there). "
             "`regular`: without the negative powers.")
        .def("factors", &Series::factors, py::arg("d_high"), py::arg("d_low") = 0.0,
             "(lambda, dlambda/dE) of the Bloch factors followed round E0, at E0 + d; None where they do "
             "not each come back to themselves.")
        .def("slope", &Series::slope, py::arg("side"),
             "D with Sigma(E0 + d) = Sigma(E0) + |d|^(1/turns) D + ... for d on that side.")
        .def("pole_directions", &Series::pole_directions,
             "(X, Y): orthonormal bases (n x r) of the column and row spaces of Sigma's negative powers at E0 "
             "(no columns where Sigma has no pole there).")
        .def("modes", &Series::modes, py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"),
             py::arg("d_high"), py::arg("d_low"), py::arg("energy"),
             "The propagating modes at E0 + d (energy: that energy in double precision) from the series of the "
             "followed Bloch factors: a dict of k, lambda, velocity (energy per radian), u0, u1 (nb x m, "
             "orthonormal in S(k)), by ascending k; None where the factors do not each come back round E0.")
        .def("channels", &Series::channels, py::arg("d_high"), py::arg("d_low") = 0.0,
             "(propagating, outgoing): the propagating modes at E0 + d that `modes` gives, counted without "
             "their vectors (each followed factor's velocity from its series; the outgoing ones are the open "
             "channels); None where `modes` gives None.")
        .def("on_circle", &Series::on_circle, py::arg("offset"), py::arg("radius"), py::arg("points") = 24,
             "(turns, [Sigma at phi_j]) on the circle E0 + offset + radius exp(i phi), as `continued` walks it, "
             "from the series (no walk of the modes); None where that circle is wider than the series' own or "
             "does not hold E0 well inside.")
        .def("samples", &Series::samples, "Sigma on the circle taken at phi_j = 2 pi (j + 1/2) / points, points the samples per turn (24, or "
             "12 on the coarse circle): turns x points of them.")
        .def_property_readonly("turns", [](const Series& s) { return s.series().turns(); })
        .def_property_readonly("floor", [](const Series& s) { return s.series().floor(); },
                               "The floor of the circle's series relative to its largest coefficient.")
        .def_property_readonly("sample_count",
                               [](const Series& s) { return static_cast<std::int64_t>(s.series().sample_count()); },
                               "The samples of the circle taken (turns x samples per turn).")
        .def_property_readonly("nbytes", [](const Series& s) { return s.series().bytes(); },
                               "Bytes the series keeps (its coefficients; the circle's samples are not kept).")
        .def_property_readonly("pencil_solves", [](const Series& s) { return s.series().pencil_solves(); },
                               "The lead's pencil solved (QZ) on every circle tried: once per point of a circle, "
                               "however many turns pass it.")
        .def_property_readonly("pole", [](const Series& s) { return s.series().pole(); })
        .def_property_readonly("closed_side", [](const Series& s) { return s.series().closed_side(); },
                               "The side of E0 where the modes that meet there are closed (1 above, -1 below), "
                               "0 where they are open on both.")
        .def_property_readonly("radius", [](const Series& s) { return s.series().radius(); })
        .def_property_readonly("e0", [](const Series& s) {
            // The pair has the order of the constructor's e0 and e0_low, so it can be passed on to
            // another call without adding the parts.
            return py::make_tuple(s.series().where().e0, s.series().where().e0_low);
        });
    m.def("followed", &followed, py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"), py::arg("energy"),
          py::arg("height"),
          R"doc((Sigma, modes) at the real `energy` from the lead's modes there chosen as the limit from
above: at energy + i height those that decay outward, each followed down to its Bloch
factor at the energy (next to an energy where factors meet, where their velocities cannot
tell outgoing from incoming). `modes`: the propagating ones as SelfEnergySeries.modes gives
them (None where their vectors cannot be had). None where the factors cannot be followed.)doc");
    // The Python name differs from the C++ one, modes_at. This function solves the lead's
    // equations at the energy, while the method `modes` of SelfEnergySeries works from a series
    // already built.
    m.def("modes", &modes_at, py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"), py::arg("energy"),
          "The propagating modes at the real lead energy `energy` from the lead's equations there (modes of "
          "no velocity counted closed), as SelfEnergySeries.modes gives them; None where they cannot be had.");
    // The energy is split in two from the start and neither part has a default, so a caller with a
    // plain double has to pass 0 for energy_low explicitly.
    m.def("per_mode_edge", &per_mode_edge, py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"),
          py::arg("energy"), py::arg("energy_low"), py::arg("reach"), py::arg("at_most"), py::arg("with_modes") = false,
          R"doc(Next to a band edge of a lead that falls apart into one chain per transverse mode (H01 = t I,
S01 = s I with t, s real, S00 = sigma I): the lead energy E = energy + energy_low (double-double)
and each mode's distance from its edges taken to double-double, the mode's level refined there,
so that Sigma at E is exact to rounding however close E lies to an edge. None where the lead is
not of that form. Else a dict: "near" False where no edge lies within `reach` (eV) of E (nothing
else computed); else "sigma" (n x n), "e0" and "distance" (E - E0) of the nearest edge as (high,
low) pairs, "e0_error" (a bound on E0's error, eV), "k0" (0 or 1/2), "closed_side" (1: its mode
closed above E0, -1 below), "at_edge" (E within `at_most` of an edge: its modes closed, Sigma the
closed side's limit), "slope" (there D, Sigma(E0 + d) = Sigma(E0) + sqrt|d| D + O(d) on the closed
side; else None), "accuracy" (Sigma's estimated error relative to its largest entry), "channels"
(open channels at E; at an edge, the more of its two sides') and, with `with_modes` off an edge,
"modes" (the propagating modes as SelfEnergySeries.modes gives them).)doc");
    m.def("ordinary_edge", &ordinary_edge, py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"),
          py::arg("e0"), py::arg("e0_low"), py::arg("k0"),
          "Whether the band extremum (e0, e0_low, k0) is an ordinary edge (one band's quadratic extremum, two "
          "factors meeting there alone): None, or a dict of 'e0' ((high, low)), 'k0', 'at' (the factors that meet) "
          "and 'curvature' (d^2 E / dtheta^2 there, eV per radian^2).");
    // Modes are left out by default and the slope is computed by default; both are passed to the
    // solver, so switching one off spares the work and not just the entry.
    m.def("edge_self_energy", &edge_self_energy, py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"),
          py::arg("energy"), py::arg("energy_low"), py::arg("edge"), py::arg("d"), py::arg("d_low"),
          py::arg("with_modes") = false, py::arg("with_slope") = true,
          "Sigma at the real lead energy energy + energy_low (double-double) next to the ordinary edge `edge` "
          "(ordinary_edge's dict), d + d_low = E - E0: the modes at E with the edge's two refined in "
          "double-double. (sigma, dict of 'residual', 'apart', 'amplitude_ratio', 'channels', 'closed', 'slope' (at "
          "the edge, with_slope), 'pole' and, when asked for, 'modes'), or (None, why) where it cannot be had.");
    m.def("continued", &continued, py::arg("h00"), py::arg("s00"), py::arg("h01"), py::arg("s01"), py::arg("e0"),
          py::arg("radius"), py::arg("points") = 24,
          py::arg("max_turns") = kovra::leads::SelfEnergySeries::max_turns,
          "(turns, [Sigma at phi_j = 2 pi (j + 1/2) / points, j < turns points]) of the self-energy followed "
          "round E0 + radius exp(i phi) until its modes come back; None where it cannot be followed.");
    // Lets Python code name the defaults without repeating the numbers. These are copies made at
    // import: assigning to them changes no function's default argument.
    m.attr("default_eta") = defaults.eta;
    m.attr("default_tolerance") = defaults.tolerance;
    m.attr("default_max_iterations") = defaults.max_iterations;
}
