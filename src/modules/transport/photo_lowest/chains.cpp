// Energy chains of one photon energy and their distribution over the energy
// communicator.
#include "vuzo.hpp"

#include "core/photon_chains.hpp"
#include "pyutil/checks.hpp"

#include <algorithm>
#include <cmath>

namespace kovra::photo {

namespace {

using kovra::py::unpack;

// Inputs of the chain formulas in Hartree units: vb is the width of the bias window without its
// sign, rho counts points per Hartree, and w, eta and mu are taken as the instance holds them.
struct ChainInputs {
    double vb, w, rho, eta, mu;
};

/// Bytes one chain energy costs while its photon energy is evaluated: the chain lists'
/// Python numbers, this process's arrays and the sorted list (its lead self-energies
/// are counted by reset, which knows their size).
constexpr double chain_energy_bytes = 256.0;

// Reads and checks the inputs for both builders; mode0 only selects the formula that estimates the
// number of energies. Bad settings are reported here, before a chain exists, so the builders pass
// the result straight on to the chain formulas.
ChainInputs chain_inputs(const Module& mod, py::object self, py::handle density, bool mode0) {
    using kovra::py::Bound;
    const double hartree = mod.hartree();
    const double d = as_double(density, "density");
    // The comparison is negated so that a NaN density fails as well. An infinite density passes
    // this line and is left to the count check below.
    if (!(d > 0)) raise_value_error("energy chains: the point density must be positive, got " + std::string(py::repr(density)));
    py::object bias = self.attr("bias");
    ChainInputs in;
    // Bias entries are divided by the Hartree energy while the density is multiplied by it, which
    // keeps rho times an energy a pure number. At about 27.2 eV per Hartree, a bias of [0.5, -0.5]
    // gives vb near 0.037 and a density of 2 per eV gives rho near 54.
    in.vb = std::abs(as_double(bias[py::int_(1)], "bias") - as_double(bias[py::int_(0)], "bias")) / hartree;
    in.w = as_double(self.attr("frequency"), "frequency");
    if (!(in.w > 0)) raise_value_error("energy chains: the photon energy must be positive, got " + std::to_string(in.w));
    in.rho = d * hartree;
    in.eta = as_double(self.attr("eta"), "eta");
    in.mu = as_double(self.attr("fermi_level"), "fermi_level");
    // The counts below must fit an int64 and memory before any chain is built: an
    // infinite or huge density (or photon energy) would otherwise overflow them.
    const std::string what = "energy chains at energy_point_density = " + std::string(py::repr(density)) +
                             " per eV and the photon energy " + std::string(py::repr(py::float_(in.w * hartree))) +
                             " eV";
    const std::int64_t n = kovra::py::count_setting(kovra::chain_points(mode0, in.vb, in.w, in.rho), what);
    // The product is formed in double, so a large count cannot overflow it. One million chain
    // energies are booked as 256 MB.
    kovra::py::check_memory(static_cast<double>(n) * chain_energy_bytes,
                            what + " (" + std::to_string(n) + " chain energies)");
    return in;
}

// Nested Python lists instead of a two-dimensional array, because the chains of one set may differ
// in length, as when mode 1 puts triples and pairs together.
py::list chain_list(const std::vector<std::vector<cdouble>>& chains) {
    py::list out;
    for (const auto& c : chains) {
        py::list l;
        for (const cdouble& e : c) l.append(py::cast(e));
        out.append(l);
    }
    return out;
}

// Keeps the nesting of chain_list, so the same pair of indices picks an energy and its weight.
py::list weight_list(const std::vector<std::vector<double>>& weights) {
    py::list out;
    for (const auto& c : weights) {
        py::list l;
        for (double w : c) l.append(py::float_(w));
        out.append(l);
    }
    return out;
}

py::tuple points0(const Module& mod, py::object self, py::object density) {
    ChainInputs in = chain_inputs(mod, self, density, true);
    EnergyChains ch;
    try {
        ch = chains_mode0(in.vb, in.w, in.rho, in.eta, in.mu);
    } catch (const ChainDivisionByZero& e) {
        // The C++ exception is raised again as the Python one that the method documents, so that
        // callers can catch it by its usual type.
        kovra::py::raise_python(PyExc_ZeroDivisionError, e.what());
    }
    // One weight list serves the dark and the light-coupled terms.
    py::list ww = weight_list(ch.weights0);
    // Both weight slots hold the same Python list object: changing one in place changes the other
    // too.
    return py::make_tuple(chain_list(ch.energies), ww, ww);
}

py::tuple points1(const Module& mod, py::object self, py::object density) {
    ChainInputs in = chain_inputs(mod, self, density, false);
    EnergyChains ch = chains_mode1(in.vb, in.w, in.rho, in.eta, in.mu);
    return py::make_tuple(chain_list(ch.energies), weight_list(ch.weights0), weight_list(ch.weights1));
}

// Orders by real part and, where these are equal, by imaginary part. std::complex has no operator<
// of its own, so the sorts below need this function. Points of one chain set share the imaginary
// part eta, which makes this an order by energy.
bool less_complex(const cdouble& a, const cdouble& b) {
    return a.real() < b.real() || (a.real() == b.real() && a.imag() < b.imag());
}

// Copies the values into a new array that numpy owns, so the result outlives the vector it was
// made from.
template <class T>
py::array_t<T> to_array1(const std::vector<T>& v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// Reads frequency, bias, eta and fermi_level through the builder, so these must be set first;
// reset stores the new frequency before it calls this method. The attributes are written at the
// end, which means that an error while building or converting leaves the previous distribution in
// place.
void distribute_energy_points2(const Module& mod, py::object self) {
    py::object density = self.attr("energy_point_density");
    if (!(as_double(density, "energy_point_density") > 0))
        raise_value_error("energy_point_density must be positive, got " + std::string(py::repr(density)) +
                          " (the chains would never outnumber the processes)");
    kovra::py::real_setting(density, "energy_point_density", kovra::py::Bound::positive);
    py::object comm = self.attr("energy_comm");
    const long long size = py::cast<long long>(comm.attr("size"));
    // The comparison is Python's, so 0.0 and False also select mode 0; other values take the mode
    // 1 builder. The builder is looked up on the instance, and a replacement set there is the one
    // that runs.
    const bool mode0 = py::object(self.attr("integral_mode")).equal(py::int_(0));
    py::object builder = self.attr(mode0 ? "get_integral_energy_points0" : "get_integral_energy_points1");
    auto triple = unpack(builder(density), 3);
    // Gives each process at least one chain. With unbiased mode 0, rho w = 3.4 and 8 processes,
    // the passes yield 3, 6 and 13 chains, and the third is kept. The doubled density is a local
    // object, so energy_point_density keeps its value for the next photon energy.
    while (static_cast<long long>(py::len(triple[0])) < size) {
        density = density * py::int_(2);
        triple = unpack(builder(density), 3);
    }
    const long long n = static_cast<long long>(py::len(triple[0]));
    const long long rank = py::cast<long long>(comm.attr("rank"));
    const std::vector<std::int64_t> mine = kovra::split_block(n, size, rank);

    std::vector<cdouble> my_e, all_e;
    std::vector<double> my_w0, my_w1;
    // The local points are laid end to end, chain after chain. A point's place in my_energies is
    // therefore the length of the local chains before its own plus its position in the chain, and
    // the same index serves my_weights0 and my_weights1.
    for (std::int64_t i : mine) {
        py::object e = triple[0][py::int_(i)], w0 = triple[1][py::int_(i)], w1 = triple[2][py::int_(i)];
        for (py::handle x : e) my_e.push_back(as_complex(x, "chain energy"));
        for (py::handle x : w0) my_w0.push_back(as_double(x, "chain weight"));
        for (py::handle x : w1) my_w1.push_back(as_double(x, "chain weight"));
    }
    // Runs over all chains, not just the local block, because sorted_energies has to agree between
    // processes. Energies that occur in several chains stay in the list as duplicates.
    for (py::handle chain : triple[0])
        for (py::handle x : chain) all_e.push_back(as_complex(x, "chain energy"));
    std::sort(all_e.begin(), all_e.end(), less_complex);

    self.attr("n_energy_group") = py::int_(n);
    self.attr("my_energy_group_indices") = to_array1<std::int64_t>(mine);
    self.attr("n_my_energy_group") = py::int_(mine.size());
    self.attr("group_energies") = triple[0];
    self.attr("group_weights0") = triple[1];
    self.attr("group_weights1") = triple[2];
    self.attr("my_energies") = to_array1<cdouble>(my_e);
    self.attr("my_weights0") = to_array1<double>(my_w0);
    self.attr("my_weights1") = to_array1<double>(my_w1);
    self.attr("sorted_energies") = to_array1<cdouble>(all_e);
}

// The stand-alone group builder on a window of whole photon energies (symmetric bias).
void distribute_energy_points(const Module& mod, py::object self) {
    // Writes several of the attributes that distribute_energy_points2 also sets, so the later of
    // the two calls determines them. This one sets no weights.
    const double hartree = mod.hartree();
    const double w = as_double(self.attr("frequency"), "frequency");
    py::object bias = self.attr("bias");
    const double bmax = as_double(py::module_::import("builtins").attr("max")(bias), "bias");
    const double elim = w + bmax / hartree;
    // The two bias values must cancel to within 1e-4 in their own unit. The negated test also
    // turns a NaN bias into an AssertionError.
    if (!(std::abs(as_double(bias[py::int_(0)], "bias") + as_double(bias[py::int_(1)], "bias")) < 1e-4))
        raise_assertion();
    const double mu = as_double(self.attr("fermi_level"), "fermi_level");
    const double eta = as_double(self.attr("eta"), "eta");
    py::array_t<cdouble> es(2);
    // Rewrites the two entries of es in place. Since energy_region refers to this same array, the
    // second use of put below updates the attribute without another assignment.
    auto put = [&](cdouble a, cdouble b) {
        es.mutable_at(0) = a;
        es.mutable_at(1) = b;
    };
    put(cdouble(-elim, 0.0) + mu, cdouble(elim, 0.0) + mu);
    self.attr("energy_region") = es;
    cdouble e0 = es.at(0), e1 = es.at(1);
    // The small addition keeps a ratio that rounding left just under a whole number from being cut
    // to the number below. With w = 0.1 and no bias the window is 0.2 wide, per is 2.0001 and nper
    // becomes 2.
    const double per = ((e1 - e0) / w).real() + 0.0001;
    // A zero photon energy ends up here, because the division then gives no finite ratio.
    if (!std::isfinite(per))
        raise_value_error("distribute_energy_points: the photon energy " + std::to_string(w) + " and the bias " +
                          std::string(py::repr(bias)) + " give no window of whole photon energies");
    const long long nper = kovra::py::count_setting(std::trunc(per), "distribute_energy_points: photon energies "
                                                                     "in the window");
    if (nper == 0) kovra::py::raise_python(PyExc_RuntimeError, "Energy scale should cover the photon energy");
    const cdouble tiny_shift = (e1 - e0) - static_cast<double>(nper) * w;
    e0 += tiny_shift / 2.0 - w / 2;
    e1 -= tiny_shift / 2.0 - w / 2;
    // Both ends get the same imaginary part, so it cancels in e1 - e0 and the step between groups
    // stays real.
    e0 += cdouble(0.0, eta);
    e1 += cdouble(0.0, eta);
    put(e0, e1);
    const long long requested =
        kovra::py::as_index(self.attr("original_energy_point_number"), "original_energy_point_number");
    // A negative count would leave no group to double, and the loop below would not end.
    if (requested < 0)
        raise_value_error("original_energy_point_number must not be negative, got " + std::to_string(requested));
    // Rounds down to whole groups and adds one, so the result exceeds the request and there is at
    // least one group. For nper = 3, a request of 100 gives 33 * 3 + 3 = 102, and a request of 0
    // gives 3.
    long long npoints = (requested / nper) * nper + nper;
    // numpy.linspace(e0, e1, npoints + 1) without its last point.
    auto energies = [&](long long count) {
        std::vector<cdouble> v(count);
        const cdouble step = (e1 - e0) / static_cast<double>(count);
        for (long long k = 0; k < count; ++k) v[k] = static_cast<double>(k) * step + e0;
        return v;
    };
    const long long size = py::cast<long long>(self.attr("energy_comm").attr("size"));
    long long ngroup = npoints / nper;
    // npoints stays a multiple of nper, so doubling it doubles the number of groups exactly: 34
    // groups for 40 processes become 68.
    while (ngroup < size) {
        npoints *= 2;
        ngroup = npoints / nper;
    }
    const cdouble de = (e1 - e0) / static_cast<double>(npoints);
    const long long rank = py::cast<long long>(self.attr("energy_comm").attr("rank"));
    const auto mine = kovra::split_block(ngroup, size, rank);

    py::array_t<cdouble> groups({static_cast<py::ssize_t>(ngroup), static_cast<py::ssize_t>(nper)});
    auto g = groups.mutable_unchecked<2>();
    // Row 0 must be complete before the next loop, which derives each row from the one above it by
    // adding de. Within a row, neighbouring points are one photon energy apart.
    for (long long k = 0; k < nper; ++k) g(0, k) = e0 + static_cast<double>(k) * w;
    for (long long r = 1; r < ngroup; ++r)
        for (long long k = 0; k < nper; ++k) g(r, k) = g(r - 1, k) + de;
    std::vector<cdouble> my_e, all_e;
    for (std::int64_t r : mine)
        for (long long k = 0; k < nper; ++k) my_e.push_back(g(r, k));
    for (long long r = 0; r < ngroup; ++r)
        for (long long k = 0; k < nper; ++k) all_e.push_back(g(r, k));
    std::stable_sort(all_e.begin(), all_e.end(), less_complex);

    self.attr("energy_point_number") = py::int_(npoints);
    // The lambda runs after the doubling, so this grid has the final npoints entries.
    self.attr("energies") = to_array1<cdouble>(energies(npoints));
    self.attr("n_energy_group") = py::int_(ngroup);
    self.attr("n_group_energies") = py::int_(nper);
    self.attr("dE") = py::cast(de);
    self.attr("my_energy_group_indices") = to_array1<std::int64_t>(mine);
    self.attr("n_my_energy_group") = py::int_(mine.size());
    self.attr("group_energies") = groups;
    self.attr("my_energies") = to_array1<cdouble>(my_e);
    self.attr("sorted_energies") = to_array1<cdouble>(all_e);
}

}  // namespace

// The lambdas hold their own copy of mod, because the bound methods outlive this call and the
// reference it was given.
void define_chains(const Module& mod, py::object& cls) {
    using kovra::py::add_method;
    add_method(
        cls, "get_integral_energy_points0",
        [mod](py::object self, py::object density) { return points0(mod, self, density); }, py::arg("density"),
        R"doc(
Chains of integration mode 0 at `density` points per eV: (EE, WW, WW), one weight list
given twice. Zero bias: int(rho w) pairs [E, E + w] with weights w/M (rho w below 1
raises ZeroDivisionError); otherwise triples [E - w, E, E + w] whose centres cover the
bias window widened by w on each side, weights [0, dE, 0] (dE/2 in the end chains).
Energies in Hartree, imaginary part eta. ValueError for a non-positive density or
photon energy.)doc");
    add_method(
        cls, "get_integral_energy_points1",
        [mod](py::object self, py::object density) { return points1(mod, self, density); }, py::arg("density"),
        R"doc(
Chains of integration mode 1 at `density` points per eV: (EE, WW0, WW1), two equal
weight lists. Zero window: pairs [E, E + w] around the Fermi level; narrow window
(0 < Vb < w): triples over the closed bias window at full weight, then pairs below it;
wide window (Vb >= w): interleaved chains of ceil(Vb/w) + 3 points forming one uniform
grid. ValueError for a non-positive density or photon energy.)doc");
    add_method(
        cls, "distribute_energy_points2", [mod](py::object self) { distribute_energy_points2(mod, self); },
        R"doc(
Build the chains of the current photon energy with the builder of integral_mode,
doubling the density (in this call only) until there are at least as many chains as
processes of energy_comm, and keep this process's contiguous block of chains:
n_energy_group, my_energy_group_indices, n_my_energy_group, group_energies,
group_weights0, group_weights1, my_energies, my_weights0, my_weights1 and
sorted_energies (every chain's points, sorted, the same on every process). ValueError,
before any chain is built, for a non-positive energy_point_density.)doc");
    add_method(
        cls, "distribute_energy_points", [mod](py::object self) { distribute_energy_points(mod, self); },
        R"doc(
Groups of points one photon energy apart on a window of whole photon energies around
the Fermi level (symmetric bias only: AssertionError otherwise), at least
original_energy_point_number points, shared out over energy_comm. Sets energy_region,
energy_point_number, energies, n_energy_group, n_group_energies, dE,
my_energy_group_indices, n_my_energy_group, group_energies, my_energies and
sorted_energies. RuntimeError when the window is narrower than one photon energy.)doc");
}

}  // namespace kovra::photo
