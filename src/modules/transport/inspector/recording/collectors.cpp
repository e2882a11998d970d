// The collectors of a bias step: transmission and densities of states on this
// process's plot energies, the real-space density of states, orbital charges and the
// contour's path energies.
//
// Each collector walks this process's spins (outer), k-points and energies and calls
// the analysis core by attribute lookup on the object at every point, so a core
// method replaced on the object (or on its class) is the one called. Results go into
// arrays allocated once and zero-filled: a column the walk does not reach holds 0, never
// stale memory. A core result is checked against its slice before it is copied (a
// 1-D array of exactly the slice's length, ValueError otherwise), so nothing is
// written out of bounds. A walk that lasts writes a progress line on tp's log every few
// seconds (points done of its total, time since it began).
#include "inspector.hpp"
#include "reading/plotter.hpp"
#include "pyutil/progress.hpp"

#include <algorithm>
#include <vector>

namespace kovra::inspector {

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

/// A count read from tp (operator.index; ValueError when negative).
py::ssize_t count(py::handle tp, const char* attr) {
    const std::string what = std::string("tp.") + attr;
    const std::int64_t n = integer(tp.attr(attr), what.c_str());
    if (n < 0) throw py::value_error(what + " must not be negative, got " + std::to_string(n));
    return static_cast<py::ssize_t>(n);
}

/// A new zero-filled float64 array of the given shape.
Doubles zeros(const std::vector<py::ssize_t>& shape) {
    Doubles out(shape);
    std::fill_n(out.mutable_data(), out.size(), 0.0);
    return out;
}

/// `result` as n float64 values (ValueError naming `what` unless it is 1-D of length n).
Doubles values_of(py::handle result, py::ssize_t n, const std::string& what) {
    Doubles a(py::reinterpret_borrow<py::object>(result));
    if (a.ndim() != 1 || a.shape(0) != n)
        throw py::value_error(what + " returned an array of shape " + std::string(py::str(a.attr("shape"))) +
                              " for a slice of " + std::to_string(n) + " values");
    return a;
}

/// Copy n values into column e of a [..., n, ne] block starting at `block`.
void put_column(const Doubles& values, double* block, py::ssize_t n, py::ssize_t ne, py::ssize_t e) {
    const double* v = values.data();
    for (py::ssize_t i = 0; i < n; ++i) block[i * ne + e] = v[i];
}

/// The points of a plot-path walk: the energies and node ids handed to the core.
///
/// Without energies the process's own share of the plot path is walked with its node
/// ids (the shorter list ends the walk). Energies given without node ids are walked
/// whole, each with node id None: the plot path's ids belong to other energies, and a
/// self-energy that keeps its values by node id would answer for those.
struct Walk {
    std::vector<py::object> energies, nids;
    py::ssize_t ne = 0;    // length of the energy axis of the results
    py::ssize_t steps = 0;  // points walked
};

Walk plan_walk(py::handle self, py::handle energies, py::handle nids, const std::string& method) {
    Walk w;
    const bool own_energies = energies.is_none();
    if (own_energies)
        for (py::handle x : self.attr("my_energies")) w.energies.push_back(py::reinterpret_borrow<py::object>(x));
    else
        w.energies = energy_list(energies, method);
    w.ne = static_cast<py::ssize_t>(w.energies.size());
    if (!nids.is_none() || own_energies) {
        py::object n = nids.is_none() ? self.attr("my_nids") : py::reinterpret_borrow<py::object>(nids);
        for (py::handle x : n) w.nids.push_back(py::reinterpret_borrow<py::object>(x));
        // Energies left without a node id would stay zero in the results.
        if (!nids.is_none() && static_cast<py::ssize_t>(w.nids.size()) < w.ne)
            throw py::value_error("got " + std::to_string(w.nids.size()) + " node ids for " + std::to_string(w.ne) +
                                  " energies: give one node id per energy (or none)");
        w.steps = std::min(w.ne, static_cast<py::ssize_t>(w.nids.size()));
    } else {
        w.nids.assign(w.energies.size(), py::none());
        w.steps = w.ne;
    }
    return w;
}

py::tuple collect_transmission_and_dos(py::object self, py::object tp, py::object energies, py::object nids) {
    own_calculator(self, tp, "collect_transmission_and_dos");
    const Walk w = plan_walk(self, energies, nids, "collect_transmission_and_dos");
    const auto nlp = static_cast<py::ssize_t>(lead_pairs(self, tp, "collect_transmission_and_dos").size());
    const py::ssize_t nb = count(tp, "nbmol_inner"), ns = count(tp, "my_nspins"), nk = count(tp, "my_npk");
    Doubles tc = zeros({ns, nk, nlp, w.ne});
    Doubles dos = zeros({ns, nk, nb, w.ne});
    kovra::py::Progress progress(tp, "collect_transmission_and_dos", ns * nk * w.steps, "points");
    for (py::ssize_t s = 0; s < ns; ++s)
        for (py::ssize_t q = 0; q < nk; ++q) {
            double* tc_block = tc.mutable_data(s, q);
            double* dos_block = dos.mutable_data(s, q);
            for (py::ssize_t e = 0; e < w.steps; ++e) {
                py::object d = call(self, "calculate_dos", tp, s, q, w.energies[e], w.nids[e]);
                put_column(values_of(d, nb, "calculate_dos"), dos_block, nb, w.ne, e);
                py::object t = call(self, "calculate_transmission", tp, s, q, w.energies[e], w.nids[e]);
                put_column(values_of(t, nlp, "calculate_transmission"), tc_block, nlp, w.ne, e);
                progress.advance();
            }
        }
    return py::make_tuple(tc, dos);
}

py::tuple collect_all_dos(py::object self, py::object tp, py::object energies, py::object nids) {
    own_calculator(self, tp, "collect_all_dos");
    const Walk w = plan_walk(self, energies, nids, "collect_all_dos");
    const py::ssize_t nb = count(tp, "nbmol_inner"), ns = count(tp, "my_nspins"), nk = count(tp, "my_npk");
    Doubles parts[3] = {zeros({ns, nk, nb, w.ne}), zeros({ns, nk, nb, w.ne}), zeros({ns, nk, nb, w.ne})};
    kovra::py::Progress progress(tp, "collect_all_dos", ns * nk * w.steps, "points");
    for (py::ssize_t s = 0; s < ns; ++s)
        for (py::ssize_t q = 0; q < nk; ++q)
            for (py::ssize_t e = 0; e < w.steps; ++e) {
                auto three = plotter::unpack(call(self, "calculate_dos1", tp, s, q, w.energies[e], w.nids[e]), 3);
                // All three checked before any is written.
                Doubles v[3] = {values_of(three[0], nb, "calculate_dos1"), values_of(three[1], nb, "calculate_dos1"),
                                values_of(three[2], nb, "calculate_dos1")};
                for (int i = 0; i < 3; ++i) put_column(v[i], parts[i].mutable_data(s, q), nb, w.ne, e);
                progress.advance();
            }
    return py::make_tuple(parts[0], parts[1], parts[2]);
}

py::array collect_realspace_dos(py::object self, py::object tp, py::object energies, py::object nids) {
    own_calculator(self, tp, "collect_realspace_dos");
    // Every process walks the whole list: each core call is collective. The grid side
    // first (made together when it is not yet), then the energies, which the grid's
    // domains share: equal on every process, or a ValueError on every process.
    py::object wfs = tp.attr("extended_calc").attr("wfs");
    py::tuple comms = py::make_tuple(wfs.attr("kd").attr("comm"), wfs.attr("gd").attr("comm"));
    if (energies.is_none()) energies = self.attr("dos_realspace_energies");
    kovra::py::check_same(energies, comms, "collect_realspace_dos: the argument energies");
    if (energies.is_none())
        throw py::type_error("collect_realspace_dos: no energies given and dos_realspace_energies is None");
    const std::vector<py::object> walk = energy_list(energies, "collect_realspace_dos");
    py::object block = wfs.attr("gd").attr("zeros")(tp.attr("nspins"), py::arg("global_array") = true);
    std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(walk.size())};
    py::ssize_t block_size = 1;
    for (py::handle n : block.attr("shape")) {
        shape.push_back(static_cast<py::ssize_t>(integer(n, "grid shape")));
        block_size *= shape.back();
    }
    Doubles out = zeros(shape);
    const py::tuple block_shape = py::tuple(block.attr("shape"));
    kovra::py::Progress progress(tp, "collect_realspace_dos", static_cast<long long>(walk.size()), "energies");
    // Every energy is collective: a progress line that fails on one process (the log on
    // the master) must not end its walk before the others'; all learn of it at the end.
    std::exception_ptr unlogged;
    for (std::size_t e = 0; e < walk.size(); ++e) {
        Doubles r(call(self, "calculate_realspace_dos", tp, walk[e]));
        if (!py::tuple(r.attr("shape")).equal(block_shape))
            throw py::value_error("calculate_realspace_dos returned an array of shape " +
                                  std::string(py::str(r.attr("shape"))) + " for a block of shape " +
                                  std::string(py::str(block_shape)));
        std::copy_n(r.data(), block_size, out.mutable_data() + static_cast<py::ssize_t>(e) * block_size);
        if (!unlogged) unlogged = kovra::py::attempt([&] { progress.advance(); });
    }
    kovra::py::agree_on_failure({wfs.attr("kd").attr("comm"), wfs.attr("gd").attr("comm")}, unlogged,
                                "collect_realspace_dos");
    return out;
}

py::array collect_charge(py::object self, py::object tp) {
    own_calculator(self, tp, "collect_charge");
    py::ssize_t nbmol = count(tp, "nbmol");
    for (py::handle n : tp.attr("nblead")) nbmol += static_cast<py::ssize_t>(integer(n, "tp.nblead"));
    const py::ssize_t ns = count(tp, "my_nspins"), nk = count(tp, "my_npk");
    // The plain sum over this process's k-points, in k-point order.
    Doubles charge = zeros({ns, nbmol});
    for (py::ssize_t s = 0; s < ns; ++s)
        for (py::ssize_t q = 0; q < nk; ++q) {
            Doubles c = values_of(call(self, "calculate_charge_distribution", tp, s, q), nbmol,
                                  "calculate_charge_distribution");
            double* row = charge.mutable_data(s);
            for (py::ssize_t b = 0; b < nbmol; ++b) row[b] += c.data()[b];
        }
    return charge;
}

py::dict collect_contour(py::object self, py::object tp) {
    own_calculator(self, tp, "collect_contour");
    py::dict eq, ne, loc;
    const py::ssize_t ns = count(tp, "my_nspins"), nk = count(tp, "my_npk");
    py::object ks_map = tp.attr("my_ks_map");
    py::object array = name("np").attr("array");
    py::object eqpath = tp.attr("eqpathinfo"), nepath = tp.attr("nepathinfo"), locpath = tp.attr("locpathinfo");
    py::ssize_t n = 0;
    for (py::ssize_t s = 0; s < ns; ++s)
        for (py::ssize_t q = 0; q < nk; ++q, ++n) {
            // The two labels of the pass's row, joined without a separator (0 and 12 give "012").
            py::object row = ks_map[py::int_(n)];
            const std::string flag = std::to_string(integer(row[py::int_(0)], "tp.my_ks_map entry")) +
                                     std::to_string(integer(row[py::int_(1)], "tp.my_ks_map entry"));
            eq[py::str(flag)] = array(eqpath[py::int_(s)][py::int_(q)].attr("energy"));
            ne[py::str(flag)] = array(nepath[py::int_(s)][py::int_(q)].attr("energy"));
            if (!py::bool_(tp.attr("ground")))
                loc[py::str(flag)] = array(locpath[py::int_(s)][py::int_(q)].attr("energy"));
        }
    py::dict contour;
    contour["eq"] = eq;
    contour["ne"] = ne;
    contour["loc"] = loc;
    return contour;
}

}  // namespace

void bind_collect_transmission_and_dos(py::object& cls) {
    kovra::py::add_method(cls, "collect_transmission_and_dos", &collect_transmission_and_dos, py::arg("tp"),
                          py::arg("energies") = py::none(), py::arg("nids") = py::none(), R"doc(
(tc, dos) of this process: transmission [my_nspins, my_npk, nlp, ne] (lead pairs in the
order of lead_pairs) and density of states [my_nspins, my_npk, nbmol_inner, ne], float64.

For each local spin s (outer), k-point q and energy position e: dos[s, q, :, e] =
calculate_dos(tp, s, q, E, nid), then tc[s, q, :, e] = calculate_transmission(tp, s, q,
E, nid), both looked up on the object. Without `energies` the walk is this process's
plot energies my_energies with their node ids my_nids (or `nids`), ending at the shorter
list; energies given without node ids are all walked, each with node id None. `energies`
is a number (one energy), a list or a 1-D array (TypeError saying what to pass
otherwise); every energy and lead pair is checked before the first is computed
(ValueError naming energies[n] where it is not finite or lies below the real axis, and
the pair as calculate_transmission does). `nids` given with fewer ids than energies
raises ValueError. Columns the walk does not reach
are 0. A core result that is not a 1-D array of the slice's
length raises ValueError. A walk that lasts writes "collect_transmission_and_dos:
<done>/<total> points, <t> s" on tp's log every 5 s (a point: a spin, k-point and energy).)doc");
}

void bind_collect_all_dos(py::object& cls) {
    kovra::py::add_method(cls, "collect_all_dos", &collect_all_dos, py::arg("tp"), py::arg("energies") = py::none(),
                          py::arg("nids") = py::none(), R"doc(
(all_dos, occupied_dos, unoccupied_dos) of this process, each [my_nspins, my_npk,
nbmol_inner, ne] float64, from one calculate_dos1(tp, s, q, E, nid) per point (exactly
three results, ValueError otherwise). The walk is that of collect_transmission_and_dos,
with its progress lines; the total is half the density of states that collector stores.)doc");
}

void bind_collect_realspace_dos(py::object& cls) {
    kovra::py::add_method(cls, "collect_realspace_dos", &collect_realspace_dos, py::arg("tp"),
                          py::arg("energies") = py::none(), py::arg("nids") = py::none(), R"doc(
Real-space density of states [ne, nspins, N1, N2, N3] float64 (the whole extended grid of
tp.extended_calc.wfs.gd): block e is calculate_realspace_dos(tp, energies[e]).

Collective: every process walks the whole list (a number, a list or a 1-D array, as
collect_transmission_and_dos takes; default dos_realspace_energies, TypeError when that
is None) and ends with the whole array. The energies are shared by the grid's
domains: they must be the same on every process (ValueError on every process otherwise;
unlike the other collectors' energies, they are not split over processes). `nids` is not used. A block of another
shape raises ValueError. A walk that lasts writes "collect_realspace_dos: <done>/<total>
energies, <t> s" on tp's log every 5 s.)doc", kovra::py::collective_call());
}

void bind_collect_charge(py::object& cls) {
    kovra::py::add_method(cls, "collect_charge", &collect_charge, py::arg("tp"), R"doc(
Orbital charges [my_nspins, nbmol + sum(nblead)] float64: per local spin the sum over this
process's k-points of calculate_charge_distribution(tp, s, q) (no weights, no sum over
processes). A distribution of another length raises ValueError.)doc");
}

void bind_collect_contour(py::object& cls) {
    kovra::py::add_method(cls, "collect_contour", &collect_contour, py::arg("tp"), R"doc(
The path energies of this process's (spin, k-point) pairs: {"eq": ..., "ne": ..., "loc":
...}, each a dict from the pair key to np.array(tp.<eq|ne|loc>pathinfo[s][q].energy).
The pair key of pass n (spin outer, k-point inner) joins the decimal labels
tp.my_ks_map[n, 0] and tp.my_ks_map[n, 1] without separator; "loc" stays empty when
tp.ground is true.)doc");
}

}  // namespace kovra::inspector
