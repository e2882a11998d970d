// Path: one segment of the contour, its node ids, energies and weights.
#include "common.hpp"

#include <cmath>

namespace kovra::contour::bind {

namespace {

// Arguments are converted and checked first, and only then is the instance constructed and filled.
// The attributes keep the caller's own objects; the converted values serve the checks and `num`.
void path_init(py::detail::value_and_holder& v_h, py::object begin, py::object end, py::object index,
               py::object maxdepth, py::object type, py::object kt, py::object int_step) {
    to_complex(begin);  // refuse what is not a number before anything is stored
    to_complex(end);
    const id_t idx = to_id(index);
    // The index becomes the leading decimal digit of every node id. Zero would vanish from the
    // number, and 10 or more would take two digits and shift the positions at which the later
    // digits are read.
    if (idx < 1 || idx > 9) throw py::value_error("path index must be one decimal digit 1..9, got " + std::to_string(idx));
    const int depth = checked_maxdepth(maxdepth);
    py::object self = py::reinterpret_borrow<py::object>(construct_instance<PathState>(v_h));
    self.attr("begin") = begin;
    self.attr("end") = end;
    self.attr("type") = type;
    self.attr("index") = index;
    self.attr("maxdepth") = maxdepth;
    self.attr("nids") = py::list();
    self.attr("energies") = py::list();
    self.attr("functions") = py::list();
    self.attr("ses") = py::list();
    // The factor that puts the path digit in front of a Gaussian id: maxdepth 7 gives 10000000, so
    // path 3 has ids from 30000000 on.
    self.attr("num") = py::int_(pow10(depth));
    self.attr("full_nodes") = py::bool_(false);
    self.attr("kt") = kt;
    self.attr("int_step") = int_step;
    // Called through the attribute, so a Python subclass that overrides `initialize` has its own
    // version run. It comes last because it reads begin, end, type and int_step.
    self.attr("initialize")();
}

// Other path types return at once and get no `ne`. For a linear path the requested `int_step` is
// replaced by the spacing that fits a whole number of intervals.
void path_initialize(py::object self) {
    py::object type = self.attr("type");
    if (!py::isinstance<py::str>(type) || py::cast<std::string>(type) != "linear") return;
    const cdouble span = to_complex(self.attr("end")) - to_complex(self.attr("begin"));
    const double step = py::cast<double>(self.attr("int_step"));
    if (step == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "int_step of a linear path is zero");
        throw py::error_already_set();
    }
    // One more point than intervals: a span of 1 at step 0.02 has 50 intervals and 51 points. The
    // absolute value makes the sign of the step irrelevant.
    const double x = std::ceil(std::abs(span / step)) + 1.0;
    // Six is the least that holds three end-corrected weights on each side. A span of 0.05 at step
    // 0.02 would need 4 points and gets 6, spaced 0.01.
    const double points = 6.0 > x ? 6.0 : x;  // a NaN stays NaN (and is refused below)
    // Checked before the cast below, since converting a NaN, an infinity or a value beyond the
    // integer's range is undefined behaviour.
    if (!std::isfinite(points) || points > 1e15)
        throw py::value_error("a linear path of " + std::string(py::str(py::float_(points))) + " points cannot be built");
    const id_t ne = static_cast<id_t>(points);
    self.attr("ne") = py::int_(ne);
    // Rounding the interval count up can only shrink the spacing: a span of 1 at step 0.03 gets 35
    // points, 1/34 apart.
    self.attr("int_step") = py::float_(std::abs(span) / static_cast<double>(ne - 1));
}

py::array_t<id_t> path_get_flags(py::object self, py::object num, py::object path_flag) {
    const PathInfo p = PathInfo::read(self);
    return id_array(p.flags(to_id(num), kovra::py::truthy(path_flag)));
}

void path_get_full_nids(py::object self) {
    // Set before PathInfo::read, because the PathInfo carries this flag and path_get_weight uses
    // it to choose between numbering from 0 and from 1.
    self.attr("full_nodes") = py::bool_(true);
    // New lists replace the old ones, so a list someone took from the path earlier keeps its
    // contents. `functions` and `ses` are not touched.
    py::list nids, energies;
    self.attr("nids") = nids;
    self.attr("energies") = energies;
    const PathInfo p = PathInfo::read(self);
    switch (p.kind) {
        case PathKind::gaussian: {
            // Every digit string with child digits 1..3 and samples 1..6, in increasing
            // order; sample 7 is the next zone's sample 1 (or the path's end).
            if (gauss_full_count(p.maxdepth) > 10'000'000)
                throw py::value_error("the full node set of a Gaussian path of maxdepth " + std::to_string(p.maxdepth) +
                                      " has " + std::to_string(gauss_full_count(p.maxdepth)) + " nodes; too many");
            const id_t base = p.num * p.index;
            for (id_t local : gauss_full_locals(p.maxdepth)) {
                nids.append(py::int_(base + local));
                energies.append(number(p.energy(gauss_local_digits(local, p.maxdepth)), true));
            }
            return;
        }
        case PathKind::linear: {
            // The digits after the path digit leave room for the largest point number. Path 5 with
            // 51 points has base 500 and holds ids 500 to 550 here, where path_get_new_nids gives
            // 501 to 551.
            const id_t base = p.index * pow10(linear_digits(p.ne));
            for (id_t i = 0; i < p.ne; ++i) {
                nids.append(py::int_(base + i));
                energies.append(number(p.energy(id_digits_vector(i)), true));
            }
            return;
        }
        case PathKind::poles: {
            const id_t g = p.pole_grid();
            const id_t base = p.index * pow10(pole_grid_digits(g, p.poles_num));
            for (id_t q = 0; q < g; ++q) {
                // All poles of one grid line share this real part and differ only in their height
                // on the imaginary axis.
                const double e = linspace_point(p.window_begin, p.window_end, g, q, false).real();
                for (id_t k = 0; k < p.poles_num; ++k) {
                    // The last digit is the pole and the digits before it the grid line: q = 12
                    // and k = 3 add 123 to the base.
                    nids.append(py::int_(base + 10 * q + k));
                    energies.append(number(cdouble(e, pole_height(k + 1, p.kt)), true));
                }
            }
            return;
        }
        case PathKind::unknown:
            break;
    }
    raise_runtime_warning("Wrong path type " + p.type_text);
}

// Only a Gaussian path can be visited below depth 0; linear and pole paths give all their nodes at
// once and assert that depth is 0.
py::list path_get_new_nids(py::object self, py::object zone_obj, py::object depth_obj) {
    const id_t zone = to_id(zone_obj);
    const int depth = py::cast<int>(depth_obj);
    const int maxdepth = py::cast<int>(self.attr("maxdepth"));
    // Keeps the exponent maxdepth - depth at 1 or more, so a digit is left for the sample.
    if (!(depth < maxdepth)) raise_assertion();
    const PathInfo p = PathInfo::read(self);
    std::vector<id_t> out;
    switch (p.kind) {
        case PathKind::gaussian: {
            id_t base;
            // Multiplying by the power of ten fills the unused child digits with zeros: zone 12 at
            // depth 1 with maxdepth 7 has base 12000000 and gives 12000002 to 12000006.
            if (__builtin_mul_overflow(zone, pow10(maxdepth - depth), &base))
                throw std::overflow_error("zone " + std::to_string(zone) + " gives node ids beyond 64 bits");
            // Samples 1 and 7 are the zone's ends, shared with its neighbours or with the path's
            // own ends, which path_get_ends_nids supplies.
            for (int s = 2; s <= 6; ++s) out.push_back(base + s);
            break;
        }
        case PathKind::linear: {
            if (depth != 0) raise_assertion();
            const id_t base = p.index * pow10(linear_digits(p.ne));
            out.reserve(static_cast<std::size_t>(p.ne));
            for (id_t n = 1; n <= p.ne; ++n) out.push_back(base + n);
            break;
        }
        case PathKind::poles: {
            if (depth != 0) raise_assertion();
            const id_t base = id_affine(zone, 100);
            // For path 4 these are 411 to 414 and 421 to 424: the family digit, then the pole
            // counted from 1, unlike the dense grid, where it counts from 0.
            for (int f = 1; f <= 2; ++f)
                for (int k = 1; k <= p.poles_num; ++k) out.push_back(base + 10 * f + k);
            break;
        }
        case PathKind::unknown:
            throw std::runtime_error("Wrong Path Type " + p.type_text);
    }
    return id_list(out);
}

// One append to each of the four lists keeps them parallel, so position i means the same node in
// all of them.
void path_add_node(py::object self, py::object nid, py::object energy, py::object function, py::object se) {
    self.attr("nids").attr("append")(nid);
    self.attr("functions").attr("append")(function);
    self.attr("energies").attr("append")(energy);
    self.attr("ses").attr("append")(se);
}

// Both ids have zero child digits, so they name samples 1 and 7 of the whole path: index 3 with
// maxdepth 7 gives 30000001 and 30000007. An index outside 1, 2, 3 and 6 gives an empty list.
py::list path_get_ends_nids(py::object self) {
    const id_t index = to_id(self.attr("index"));
    const id_t num = to_id(self.attr("num"));
    std::vector<id_t> out;
    if (index == 1 || index == 2 || index == 3 || index == 6) out.push_back(index * num + 1);
    if (index == 3 || index == 6) out.push_back(index * num + 7);
    return id_list(out);
}

// The digits come without the path digit here, whereas path_get_weight expects it in front.
py::object path_get_energy(py::object self, py::object flags) {
    const PathInfo p = PathInfo::read(self);
    return number(p.energy(to_ids(flags)), true);
}

py::object path_get_weight(py::object self, py::object flags_obj) {
    const PathInfo p = PathInfo::read(self);
    switch (p.kind) {
        case PathKind::gaussian: {
            const NodeWeights w = p.gauss_weights(to_ids(flags_obj));
            return py::make_tuple(number(w.lobatto, p.complex_values), number(w.kronrod, p.complex_values));
        }
        case PathKind::linear: {
            const auto flags = to_ids(flags_obj);
            if (flags.empty()) throw py::value_error("a linear node needs its path digit and point digits");
            // Drops the path digit and joins the rest: flags 5, 0, 7 give point 7.
            const id_t n = digits_to_id(std::vector<id_t>(flags.begin() + 1, flags.end()));
            if (p.full_nodes) {
                if (n < 0 || n >= p.ne) throw py::index_error("point " + std::to_string(n) + " outside the path");
                // linear_weight counts points from 1 and the dense set from 0, hence the shift:
                // point 0 takes the first end weight.
                return py::float_(linear_weight(n + 1, p.ne));
            }
            if (n < 0 || n > p.ne) throw py::index_error("point " + std::to_string(n) + " outside the path");
            // Outside the dense set points count from 1 to ne, and a 0 is read as the last point,
            // so 0 and ne give the same weight.
            return py::float_(linear_weight(n == 0 ? p.ne : n, p.ne));
        }
        case PathKind::poles:
            return py::int_(1);
        case PathKind::unknown:
            break;
    }
    // An unknown path type ends here with None, while path_get_new_nids raises for it.
    return py::none();
}

py::int_ path_tonid(py::object /*self*/, py::object flags) { return py::int_(digits_to_id(to_ids(flags))); }

}  // namespace

// The width is the number's own digit count, so no leading zeros appear. path_get_full_nids uses
// this to hand a plain point number to PathInfo::energy, which takes digits.
std::vector<id_t> id_digits_vector(id_t n) {
    const auto d = id_digits(n, decimal_digits(n));
    return std::vector<id_t>(d.begin(), d.end());
}

py::object bind_path(py::module_& m) {
    py::class_<PathState> cls(m, "Path", py::dynamic_attr(), R"doc(
One segment of the complex-energy contour, from `begin` to `end` (eV).

Path(begin, end, index, maxdepth=7, type='Gaussian', kt=0.1, int_step=0.02)

type
    "Gaussian": adaptive 4-point Gauss–Lobatto / 7-point Kronrod zones, split in three
    at the inner Lobatto points while the two estimates disagree;
    "linear": `ne` equally spaced points (spacing about `int_step`) with end-corrected
    weights 3/8, 7/6, 23/24, 1, ..., 1, 23/24, 7/6, 3/8;
    "poles": the poles (2k - 1)·π·kt·i of the Fermi function above `begin` and `end`.
index
    The path digit 1..9, the leading digit of the path's node ids.

The parallel lists `nids`, `energies`, `functions` and `ses` hold the nodes this
process has computed or received (id, energy, Green's-function diagonal, self-energies).

Node ids: "Gaussian" p c1..c(m-1) s (child digits 0..3, sample 1..7); "linear" p n with
n = 1..ne written with as many digits as `ne` has; "poles" p f k (family 1 above
`begin`, 2 above `end`, pole k = 1..4). After `get_full_nids` a "linear" path numbers
its points from 0 and a "poles" path holds the grid p (10·q + k), q the grid line and
k = 0..3 the pole.
)doc");
    // Class constants: pole layout, quadrature tables, dense pole window.
    auto table = [](const double* v, std::size_t n) {
        // The values are copied into an array that owns its memory, so a change made from Python
        // does not reach the C++ tables.
        py::array_t<double> a(static_cast<py::ssize_t>(n));
        std::copy(v, v + n, a.mutable_data());
        return a;
    };
    // Returns an iterator over the three values; py::list then runs through it and builds a new
    // list for the class attribute.
    auto as_list = [](const std::array<double, 3>& v) { return py::make_tuple(v[0], v[1], v[2]).attr("__iter__")(); };
    cls.attr("poles_num") = 4;
    cls.attr("bias_step") = 0.1;
    cls.attr("zone_sample") = table(zone_sample.data(), zone_sample.size());
    cls.attr("zone_length") = table(zone_length.data(), zone_length.size());
    cls.attr("sample") = table(sample_position.data(), sample_position.size());
    cls.attr("zone_weight") = table(zone_length.data(), zone_length.size());
    cls.attr("weights0") = table(lobatto_weight.data(), lobatto_weight.size());
    cls.attr("weights1") = table(kronrod_weight.data(), kronrod_weight.size());
    cls.attr("weights2") = py::list(as_list(linear_head));
    cls.attr("weights3") = py::list(as_list(linear_tail));
    cls.attr("bias_window_begin") = -3;
    cls.attr("bias_window_end") = 3;
    // The new-style constructor tag makes pybind11 pass path_init the value_and_holder of the
    // instance still to be built, in place of a finished self.
    cls.def("__init__", &path_init, py::detail::is_new_style_constructor(), py::arg("begin"), py::arg("end"),
            py::arg("index"), py::arg("maxdepth") = 7, py::arg("type") = "Gaussian", py::arg("kt") = 0.1,
            py::arg("int_step") = 0.02);
    cls.def("initialize", &path_initialize,
            "For a linear path: the number of points `ne` and the spacing `int_step` actually used.");
    cls.def("get_flags", &path_get_flags, py::arg("num"), py::arg("path_flag") = false,
            R"doc(Digits of node id `num`, most significant first, at the path's fixed width (with
the path digit first when `path_flag`). Integer array.)doc");
    cls.def("get_full_nids", &path_get_full_nids,
            "Replace `nids` and `energies` by every node of the path (the dense node set) and set `full_nodes`.");
    cls.def("get_new_nids", &path_get_new_nids, py::arg("zone"), py::arg("depth") = 0,
            "Ids of the nodes computed when zone `zone` of depth `depth` is first visited.");
    cls.def("add_node", &path_add_node, py::arg("nid"), py::arg("energy"), py::arg("function"), py::arg("se"),
            "Append one node to `nids`, `functions`, `energies` and `ses`.");
    cls.def("get_ends_nids", &path_get_ends_nids,
            "Ids of the path's own end nodes (begin of paths 1, 2, 3, 6; end of paths 3, 6).");
    cls.def("get_energy", &path_get_energy, py::arg("flags"),
            "Complex energy of the node whose digits after the path digit are `flags`.");
    cls.def("get_weight", &path_get_weight, py::arg("flags"),
            R"doc(Weight of the node whose digits (path digit first) are `flags`: for "Gaussian"
the pair (Lobatto, Kronrod), for "linear" the bare coefficient (not times the
spacing), for "poles" 1.)doc");
    cls.def("tonid", &path_tonid, py::arg("flags"), "The integer Σ flags[i]·10^(len - 1 - i).");
    add_dict_pickling<PathState>(cls);
    return cls;
}

}  // namespace kovra::contour::bind
