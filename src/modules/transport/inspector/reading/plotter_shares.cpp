// Transport_Plotter.collect_info: whole arrays rebuilt from the per-process pieces of a
// merged step file.
//
// The recording splits its work the same way for every quantity: the k-point ranks hold
// consecutive runs of the spin-major (spin, k-point) pairs, domain rank d the d-th
// contiguous share of the plot energies and its own block of the real-space grid
// (domain rank i at (i // (P2 P3), (i mod P2 P3) // P3, i mod P3)). The merge stores
// process (k, d)'s array under K_<k>D_<d>_<name>. Energy-resolved pieces are joined
// along their last axis in domain-rank order, the k-point ranks stacked, and the whole
// read row-major under the recorded dimension tuple (no axis moves): k-point rank k's
// block then falls on its run of (spin, k-point) pairs.
#include "plotter.hpp"

#include "inspector.hpp"

#include "pyutil/checks.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/gil.hpp"
#include "pyutil/numpy.hpp"
#include "pyutil/sizes.hpp"
#include "pyutil/stored_arrays.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace kovra::inspector::plotter {

namespace {

std::string key_of(std::int64_t k, std::int64_t d, const std::string& name) {
    return "K_" + std::to_string(k) + "D_" + std::to_string(d) + "_" + name;
}

std::string shape_text(const std::vector<py::ssize_t>& shape) {
    std::string out = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + (shape.size() == 1 ? ",)" : ")");
}

std::vector<py::ssize_t> shape_of(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

struct Piece {
    std::string key;
    py::array array;
};

/// The stored piece under `key` as an array of numbers (KeyError naming a missing key;
/// anything but numbers is refused before NumPy builds it). Copied as bytes below: only
/// plain numbers, never object references.
Piece piece(const py::dict& data, const std::string& key) {
    py::str k(key);
    if (!data.contains(k)) kovra::py::raise_object(PyExc_KeyError, k);
    return {key, kovra::py::stored_numbers(data[k], key)};
}

/// The dimension tuple `key`: exactly `names.size()` non-negative counts.
std::vector<py::ssize_t> dimension(const py::dict& data, const char* key, const std::vector<const char*>& names) {
    py::str k(key);
    if (!data.contains(k)) kovra::py::raise_object(PyExc_KeyError, k);
    py::object value = data[k];
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) expected += (i ? ", " : "") + std::string(names[i]);
    std::vector<py::object> items;
    try {
        items = unpack(value, names.size());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        throw py::value_error(std::string(key) + " must hold " + std::to_string(names.size()) + " values (" +
                              expected + "), got " + std::string(py::repr(value)));
    }
    std::vector<py::ssize_t> out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto n = kovra::py::as_index(items[i], key);
        if (n < 0) throw py::value_error(std::string(key) + ": " + names[i] + " is negative: " + std::string(py::repr(value)));
        out.push_back(static_cast<py::ssize_t>(n));
    }
    return out;
}

enum class Combine { join, first_domain };

/// Pieces of every k-point rank, combined per rank and stacked in rank order.
///
/// join: the domain ranks' pieces along their last axis, in domain-rank order (all axes
///       but the last equal for every piece); result (kpt_size, ..., joined length).
/// first_domain: domain rank 0's piece alone; result (kpt_size,) + its shape.
/// With `shape` given, the stack is read row-major as that shape (its element count
/// must match). Element type: numpy's result type of all the pieces.
py::array gather(const py::dict& data, const std::string& name, const Layout& layout, Combine combine,
                 const std::vector<py::ssize_t>* shape, const char* shape_name) {
    const std::int64_t nk = layout.kpt_size;
    const std::int64_t nd = combine == Combine::join ? layout.domain_size() : 1;
    std::vector<Piece> pieces;
    py::list arrays;
    for (std::int64_t k = 0; k < nk; ++k)
        for (std::int64_t d = 0; d < nd; ++d) {
            pieces.push_back(piece(data, key_of(k, d, name)));
            arrays.append(pieces.back().array);
        }
    auto np = numpy();
    py::dtype dtype = np.attr("result_type")(*arrays);

    // One piece's shape fixes every other: rows (all axes but the last) alike for all,
    // and the joined length alike for every k-point rank.
    const Piece& first = pieces.front();
    std::vector<py::ssize_t> stacked{static_cast<py::ssize_t>(nk)};
    std::vector<py::ssize_t> lengths(pieces.size());
    py::ssize_t rows = 1, joined = 0;
    if (combine == Combine::first_domain) {
        for (const auto& p : pieces)
            if (shape_of(p.array) != shape_of(first.array))
                throw py::value_error(name + ": " + p.key + " has shape " + shape_text(shape_of(p.array)) + " but " +
                                      first.key + " has " + shape_text(shape_of(first.array)) +
                                      "; the k-point ranks' pieces must be alike to be stacked");
        for (auto n : shape_of(first.array)) stacked.push_back(n);
        joined = first.array.size();
        for (auto& l : lengths) l = joined;
    } else {
        if (first.array.ndim() == 0)
            throw py::value_error(name + ": " + first.key + " is a single number; pieces are joined along their last axis");
        const auto lead = std::vector<py::ssize_t>(first.array.shape(), first.array.shape() + first.array.ndim() - 1);
        for (auto n : lead) rows = kovra::py::size_product(rows, n, name + " pieces");
        for (std::int64_t k = 0; k < nk; ++k) {
            py::ssize_t total = 0;
            for (std::int64_t d = 0; d < nd; ++d) {
                const Piece& p = pieces[k * nd + d];
                const auto s = shape_of(p.array);
                if (s.empty() || std::vector<py::ssize_t>(s.begin(), s.end() - 1) != lead)
                    throw py::value_error(name + ": " + p.key + " has shape " + shape_text(s) + " but " + first.key +
                                          " has " + shape_text(shape_of(first.array)) +
                                          "; pieces join along the last axis only");
                lengths[k * nd + d] = s.back();
                total += s.back();
            }
            if (k == 0) joined = total;
            if (total != joined)
                throw py::value_error(name + ": the pieces of k-point rank " + std::to_string(k) + " join to " +
                                      std::to_string(total) + " along the last axis, those of k-point rank 0 to " +
                                      std::to_string(joined) + "; the ranks' arrays must be alike to be stacked");
        }
        for (auto n : lead) stacked.push_back(n);
        stacked.push_back(joined);
        joined = kovra::py::size_product(rows, joined, name + " pieces");
    }
    const std::int64_t count = kovra::py::size_product(nk, joined, name + " pieces");
    double stored_bytes = 0;
    for (const auto& p : pieces) stored_bytes += static_cast<double>(p.array.nbytes());
    std::vector<py::ssize_t> out_shape = stacked;
    if (shape) {
        std::int64_t want = 1;
        for (auto n : *shape) want = kovra::py::size_product(want, n, shape_name);
        if (want != count)
            throw py::value_error(name + ": the pieces hold " + std::to_string(count) + " values, " + shape_name + " " +
                                  shape_text(*shape) + " asks for " + std::to_string(want));
        out_shape = *shape;
    }

    // Pieces a file names several times over take a few bytes each: what they join to,
    // and each piece in the result's type, is checked before it is allocated.
    kovra::py::check_conversion(stored_bytes, static_cast<double>(count) * static_cast<double>(dtype.itemsize()),
                                name + ": the " + std::to_string(count) + " values its pieces join to");
    py::array out(dtype, out_shape);
    const auto item = static_cast<py::ssize_t>(dtype.itemsize());
    std::vector<py::array> sources;  // each piece once in the result's type, C order
    for (const auto& p : pieces) sources.push_back(kovra::py::converted(p.array, dtype, p.key));
    std::vector<const char*> src(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) src[i] = static_cast<const char*>(sources[i].data());
    char* dst = static_cast<char*>(out.mutable_data());
    {
        kovra::py::gil_release nogil;
        if (combine == Combine::first_domain) {
            for (std::int64_t k = 0; k < nk; ++k) std::memcpy(dst + k * joined * item, src[k], joined * item);
        } else {
            // Row r of k-point rank k: the rows r of its domain pieces side by side.
            const py::ssize_t width = joined / std::max<py::ssize_t>(rows, 1);
            for (std::int64_t k = 0; k < nk; ++k)
                for (py::ssize_t r = 0; r < rows; ++r) {
                    char* row = dst + ((k * rows + r) * width) * item;
                    for (std::int64_t d = 0; d < nd; ++d) {
                        const py::ssize_t len = lengths[k * nd + d];
                        std::memcpy(row, src[k * nd + d] + r * len * item, len * item);
                        row += len * item;
                    }
                }
        }
    }
    return out;
}

// ---- transmission, densities of states, photocurrents ----------------------------------

py::object transmission(const py::dict& data, const Layout& layout) {
    const auto dims = dimension(data, "transmission_dimension", {"ns", "npk", "nlp", "ne"});
    return gather(data, "tc", layout, Combine::join, &dims, "transmission_dimension");
}

py::object densities(const py::dict& data, const std::string& name, const Layout& layout) {
    const auto dims = dimension(data, "dos_dimension", {"ns", "npk", "nb", "ne"});
    return gather(data, name, layout, Combine::join, &dims, "dos_dimension");
}

/// The photon calculation's densities of states [ns, npk, nbscat, ne]: PIDOS_dimension
/// counts spins, k-points and grid energies, the pieces [.., .., nbscat, local energies]
/// the orbitals of the scattering region.
py::object photon_densities(const py::dict& data, const std::string& name, const Layout& layout) {
    const auto dims = dimension(data, "PIDOS_dimension", {"ns", "npk", "ne"});
    py::array joined = gather(data, name, layout, Combine::join, nullptr, nullptr);
    if (joined.ndim() < 3)
        throw py::value_error(name + ": pieces of shape " + shape_text(shape_of(joined)) +
                              " have no orbital axis before the energy axis");
    const py::ssize_t nbscat = joined.shape(joined.ndim() - 2);
    const std::vector<py::ssize_t> shape{dims[0], dims[1], nbscat, dims[2]};
    std::int64_t want = 1;
    for (auto n : shape) want = kovra::py::size_product(want, n, "PIDOS shape");
    if (want != joined.size())
        throw py::value_error(name + ": the pieces hold " + std::to_string(joined.size()) +
                              " values, (ns, npk, nbscat, ne) = " + shape_text(shape) + " asks for " +
                              std::to_string(want) + " (PIDOS_dimension " + std::string(py::repr(data["PIDOS_dimension"])) + ")");
    py::tuple t(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
    return joined.attr("reshape")(t);
}

py::object photocurrent(const py::dict& data, const std::string& name, const Layout& layout) {
    return gather(data, name, layout, Combine::first_domain, nullptr, nullptr);
}

py::object energy_resolved_photocurrent(const py::dict& data, const std::string& name, const Layout& layout) {
    const auto dims = dimension(data, "EPIC_dimension", {"ns", "npk", "nf", "nlp", "max_ne"});
    return gather(data, name, layout, Combine::first_domain, &dims, "EPIC_dimension");
}

// ---- current ---------------------------------------------------------------------------

/// Without plot energies in the step: the analysis grid's default, 201 points on
/// -5 ... 5 eV, and kT 0.02 eV.
constexpr double default_kt = 0.02;

py::object current(const py::dict& data, const Layout& layout) {
    auto np = numpy();
    const auto dims = dimension(data, "transmission_dimension", {"ns", "npk", "nlp", "ne"});
    py::object bias = data[py::str("bias")];
    const double bias0 = py::float_(bias[py::int_(0)]), bias1 = py::float_(bias[py::int_(1)]);
    py::array_t<double> energies;
    double kt = default_kt, mu0 = bias0, mu1 = bias1;
    if (data.contains("plot_info")) {
        // Absolute energies of the plot path: windows at the leads' chemical potentials.
        energies = plot_energies(data);
        kt = py::float_(unpack(data["plot_info"], 3)[2]);
        py::object fermi = data[py::str("lead_fermi")];
        mu0 += py::float_(fermi[py::int_(0)]).cast<double>();
        mu1 += py::float_(fermi[py::int_(1)]).cast<double>();
    } else {
        energies = kovra::py::as_array<double>(np.attr("linspace")(-5.0, 5.0, 201));
    }
    const py::ssize_t ne = energies.size();
    if (ne != dims[3])
        throw py::value_error("current: the step's " + std::to_string(ne) + " plot energies" +
                              (data.contains("plot_info") ? "" : " (the default grid, no plot_info)") +
                              " do not match the transmission's " + std::to_string(dims[3]));
    if (ne < 2) throw py::value_error("current: " + std::to_string(ne) + " plot energies give no energy spacing");
    if (dims[2] < 1) throw py::value_error("current: the step has no lead pair");

    py::array t = gather(data, "tc", layout, Combine::join, &dims, "transmission_dimension");
    if (kovra::py::is_complex(t)) throw py::type_error("current: the transmission pieces are complex");
    auto tr = kovra::py::as_array<double>(np.attr("ascontiguousarray")(t, "float64"));
    py::object fermi = name("fermidistribution");
    auto window = kovra::py::as_array<double>(np.attr("ascontiguousarray")(
        np.attr("subtract")(fermi(np.attr("subtract")(energies, mu0), kt),
                            fermi(np.attr("subtract")(energies, mu1), kt)),
        "float64"));
    if (window.size() != ne) throw py::value_error("current: fermidistribution changed the grid's length");

    const double* e = energies.data();
    const double spacing = std::abs(e[ne - 1] - e[0]) / static_cast<double>(ne - 1);
    const py::ssize_t ns = dims[0], npk = dims[1], nlp = dims[2];
    py::array_t<double> out(ns);
    const double* T = tr.data();
    const double* f = window.data();
    double* I = out.mutable_data();
    {
        kovra::py::gil_release nogil;
        // Lead pair 0, as the recording's own current: T[s, q, 0, :].
        for (py::ssize_t s = 0; s < ns; ++s) {
            double sum = 0.0;
            for (py::ssize_t q = 0; q < npk; ++q) {
                const double* row = T + ((s * npk + q) * nlp) * ne;
                for (py::ssize_t i = 0; i < ne; ++i) sum += row[i] * f[i];
            }
            I[s] = npk > 0 ? sum / static_cast<double>(npk) * spacing : 0.0;
        }
    }
    return out;
}

// ---- grid profiles ---------------------------------------------------------------------

/// Domain coordinates of domain rank i: the third runs fastest.
struct Coordinates {
    std::int64_t d1, d2, d3;
};
Coordinates coordinates(const Layout& layout, std::int64_t i) {
    const std::int64_t p23 = layout.parsize[1] * layout.parsize[2];
    return {i / p23, (i % p23) / layout.parsize[2], i % layout.parsize[2]};
}

struct Group {
    std::vector<Piece> pieces;
    std::vector<std::int64_t> ranks;  ///< domain rank of each piece
};

/// The number of grid points a domain's piece stands for along the axes its group is
/// averaged over.
using Weight = std::function<double(std::int64_t rank)>;

/// Element-wise mean of a group's arrays: a plain mean (their sum in ascending domain
/// rank divided by their count; floating point for integer pieces) where `weight` is
/// null or alike for all, else each piece weighted by the grid points it stands for.
/// They must share one shape (checked before any weight is looked up).
py::array mean_of(const std::string& name, const Group& g, const Weight& weight = nullptr) {
    auto np = numpy();
    const Piece& first = g.pieces.front();
    for (std::size_t i = 1; i < g.pieces.size(); ++i) {
        const Piece& p = g.pieces[i];
        if (shape_of(p.array) != shape_of(first.array))
            throw py::value_error(name + ": " + p.key + " has shape " + shape_text(shape_of(p.array)) + " but " +
                                  first.key + " has " + shape_text(shape_of(first.array)) +
                                  "; the pieces averaged together must be alike");
    }
    std::vector<double> w;
    if (weight && g.pieces.size() > 1)
        for (std::int64_t r : g.ranks) w.push_back(weight(r));
    if (w.empty() || std::all_of(w.begin(), w.end(), [&](double x) { return x == w.front(); })) {
        py::object sum = first.array;
        for (std::size_t i = 1; i < g.pieces.size(); ++i) sum = np.attr("add")(sum, g.pieces[i].array);
        return np.attr("true_divide")(sum, static_cast<py::ssize_t>(g.pieces.size()));
    }
    // The domains of an uneven split average over different numbers of grid points: the
    // mean over the whole grid weights each piece by its count.
    py::object sum = np.attr("multiply")(first.array, w.front());
    double total = w.front();
    for (std::size_t i = 1; i < g.pieces.size(); ++i) {
        sum = np.attr("add")(sum, np.attr("multiply")(g.pieces[i].array, w[i]));
        total += w[i];
    }
    return np.attr("true_divide")(sum, total);
}

/// The number of grid points of domain rank i along the first (`axis` 0) or second
/// (`axis` 1) grid axis, read off its stored two-axis map of the same field ("v" or
/// "n"): the map averaged over the other of the two axes keeps this one as its
/// second-last axis.
double grid_points(const py::dict& data, char field, std::int64_t i, int axis) {
    const std::string map = std::string(1, field) + (axis == 0 ? "ty" : "tx");
    const Piece p = piece(data, key_of(0, i, map));
    if (p.array.ndim() < 2)
        throw py::value_error(p.key + " has shape " + shape_text(shape_of(p.array)) + "; expected at least 2 axes");
    return static_cast<double>(p.array.shape(p.array.ndim() - 2));
}

/// The profile pieces of k-point rank 0 (only those are stored), in domain-rank order.
std::vector<Piece> profile_pieces(const py::dict& data, const std::string& name, const Layout& layout,
                                  std::size_t min_ndim) {
    std::vector<Piece> out;
    for (std::int64_t i = 0; i < layout.domain_size(); ++i) {
        out.push_back(piece(data, key_of(0, i, name)));
        // Averaged in floating point.
        kovra::py::check_conversion(static_cast<double>(out.back().array.nbytes()),
                                    8.0 * static_cast<double>(out.back().array.size()), out.back().key);
        if (static_cast<std::size_t>(out.back().array.ndim()) < min_ndim)
            throw py::value_error(name + ": " + out.back().key + " has shape " + shape_text(shape_of(out.back().array)) +
                                  "; expected at least " + std::to_string(min_ndim) + " axes");
    }
    return out;
}

/// The slab means joined along the last axis in slab order (slabs may differ in length).
py::object join_slabs(const std::string& name, const std::vector<py::array>& means) {
    const auto first = shape_of(means.front());
    for (std::size_t c = 1; c < means.size(); ++c) {
        auto s = shape_of(means[c]);
        if (s.size() != first.size() || !std::equal(s.begin(), s.end() - 1, first.begin()))
            throw py::value_error(name + ": the slabs of the third grid axis have shapes " + shape_text(first) +
                                  " and " + shape_text(s) + "; they may differ in the last axis only");
    }
    py::list parts;
    for (const auto& m : means) parts.append(m);
    return numpy().attr("concatenate")(parts, py::arg("axis") = -1);
}

/// "vt", "nt": groups by the third domain coordinate, each piece weighted by the grid
/// points of its domain's cross-section (read off the stored maps of the same field);
/// "vHt", "rho": the same after each piece is averaged over its first two axes, weighted
/// by their extents.
py::object profile_1d(const py::dict& data, const std::string& name, const Layout& layout, bool blocks) {
    auto np = numpy();
    auto pieces = profile_pieces(data, name, layout, blocks ? 3 : 1);
    std::vector<double> extents;
    std::vector<Group> slabs(layout.parsize[2]);
    for (std::int64_t i = 0; i < layout.domain_size(); ++i) {
        Piece p = pieces[i];
        if (blocks) {
            extents.push_back(static_cast<double>(p.array.shape(0)) * static_cast<double>(p.array.shape(1)));
            for (int axis = 0; axis < 2; ++axis)
                p.array = np.attr("true_divide")(np.attr("sum")(p.array, py::arg("axis") = 0), p.array.shape(0));
        }
        Group& slab = slabs[coordinates(layout, i).d3];
        slab.pieces.push_back(p);
        slab.ranks.push_back(i);
    }
    const char field = name[0];
    const Weight weight = [&](std::int64_t i) {
        if (blocks) return extents[i];
        double w = 1.0;
        if (layout.parsize[0] > 1) w *= grid_points(data, field, i, 0);
        if (layout.parsize[1] > 1) w *= grid_points(data, field, i, 1);
        return w;
    };
    std::vector<py::array> means;
    for (const auto& g : slabs) means.push_back(mean_of(name, g, weight));
    return join_slabs(name, means);
}

/// "vty"/"nty" (across = 1: the pieces' second-last axis runs along the first grid axis,
/// the mean is over the second) and "vtx"/"ntx" (across = 2: along the second, mean over
/// the first). Block [a][c] holds the mean of the domains at place a across and c along
/// the third axis; the blocks are laid out as the domains lie in the grid, so the result
/// is the map of the whole grid: [..., N_across, N3].
py::object profile_2d(const py::dict& data, const std::string& name, const Layout& layout, int across) {
    auto np = numpy();
    auto pieces = profile_pieces(data, name, layout, 2);
    const std::int64_t na = layout.parsize[across - 1], nc = layout.parsize[2];
    std::vector<Group> groups(na * nc);
    for (std::int64_t i = 0; i < layout.domain_size(); ++i) {
        const auto x = coordinates(layout, i);
        Group& g = groups[(across == 1 ? x.d1 : x.d2) * nc + x.d3];
        g.pieces.push_back(pieces[i]);
        g.ranks.push_back(i);
    }
    // The mean runs over the other of the first two grid axes: each piece weighted by its
    // domain's extent along that axis.
    const int over = across == 1 ? 1 : 0;
    const Weight weight = [&](std::int64_t i) { return grid_points(data, name[0], i, over); };
    std::vector<py::array> means;
    for (const auto& g : groups) means.push_back(mean_of(name, g, weight));
    // Block rows share their second-last extent, block columns their last, and every
    // block the leading (spin) axes.
    const auto lead = shape_of(means.front());
    auto fail = [&](std::int64_t a, std::int64_t c) {
        throw py::value_error(name + ": the mean of the domains at place " + std::to_string(a) +
                              " across and " + std::to_string(c) + " along the third grid axis has shape " +
                              shape_text(shape_of(means[a * nc + c])) + ", which does not fit the map's row " +
                              std::to_string(a) + " and column " + std::to_string(c) + " (block (0, 0): " +
                              shape_text(lead) + ")");
    };
    py::list rows;
    for (std::int64_t a = 0; a < na; ++a) {
        py::list row;
        for (std::int64_t c = 0; c < nc; ++c) {
            const auto s = shape_of(means[a * nc + c]);
            const auto rowhead = shape_of(means[a * nc]), colhead = shape_of(means[c]);
            if (s.size() != lead.size() || !std::equal(s.begin(), s.end() - 2, lead.begin()) ||
                s[s.size() - 2] != rowhead[rowhead.size() - 2] || s.back() != colhead.back())
                fail(a, c);
            row.append(means[a * nc + c]);
        }
        rows.append(np.attr("concatenate")(row, py::arg("axis") = -1));
    }
    return np.attr("concatenate")(rows, py::arg("axis") = -2);
}

}  // namespace

Layout read_layout(const py::dict& data) {
    Layout out;
    for (const char* key : {"kpt_size", "domain_parsize"})
        if (!data.contains(key)) kovra::py::raise_object(PyExc_KeyError, py::str(key));
    out.kpt_size = kovra::py::as_index(data["kpt_size"], "kpt_size");
    if (out.kpt_size < 1) throw py::value_error("kpt_size is " + std::to_string(out.kpt_size) + "; expected at least 1");
    py::object parsize = data["domain_parsize"];
    std::vector<py::object> p;
    try {
        p = unpack(parsize, 3);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        throw py::value_error("domain_parsize must hold the domain counts of the three grid axes, got " +
                              std::string(py::repr(parsize)));
    }
    for (int i = 0; i < 3; ++i) {
        out.parsize[i] = kovra::py::as_index(p[i], "domain_parsize");
        if (out.parsize[i] < 1)
            throw py::value_error("domain_parsize " + std::string(py::repr(parsize)) + ": every count must be at least 1");
    }
    kovra::py::size_product(kovra::py::size_product(out.parsize[0], out.parsize[1], "domain_parsize"), out.parsize[2],
                            "domain_parsize");
    return out;
}

py::object rebuild(const py::dict& data, const std::string& name, const Layout& layout, bool& handled) {
    handled = true;
    if (name == "vt" || name == "nt") return profile_1d(data, name, layout, false);
    if (name == "vty" || name == "nty") return profile_2d(data, name, layout, 1);
    if (name == "vtx" || name == "ntx") return profile_2d(data, name, layout, 2);
    if (name == "vHt" || name == "rho") return profile_1d(data, name, layout, true);
    if (name == "tc") return transmission(data, layout);
    if (name == "dos" || name == "all_dos" || name == "occupied_dos" || name == "unoccupied_dos")
        return densities(data, name, layout);
    if (name == "PIDOS" || name == "PIODOS" || name == "PIUODOS") return photon_densities(data, name, layout);
    if (name == "PIC" || name == "PIDC") return photocurrent(data, name, layout);
    if (name == "EPIC" || name == "EEP" || name == "EGAMMA") return energy_resolved_photocurrent(data, name, layout);
    // Stored complete by the merge ([ns, nbmol], every k-point summed): as it is.
    if (name == "charge") return data[py::str("charge")];
    if (name == "current") return current(data, layout);
    handled = false;
    return py::none();
}

}  // namespace kovra::inspector::plotter
