// Contour: layout of the density-matrix contour, adaptive refinement over the processes
// of a communicator, the sorted node list, the plot path and the dense contour.
#include "common.hpp"

#include "pyutil/checks.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace kovra::contour::bind {

namespace {

constexpr double pi = 3.141592653589793;
/// Bytes of node values reduced in one collective (larger passes go in batches).
constexpr std::size_t reduction_bytes = std::size_t{32} << 20;

py::module_ this_module() { return py::module_::import("kovra.transport.contour"); }

// Adds through Python's number protocol, so the result has the type Python gives it: two ints stay
// an int, and a numpy scalar keeps its numpy type. The stored attributes therefore look the way
// Python arithmetic would have left them.
py::object py_add(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object py_mul(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object py_complex(double re, double im) { return number(cdouble(re, im), true); }

/// Path `pi` of the contour, with a readable error for a zone outside the layout.
py::object path_at(py::handle paths, id_t pi) {
    // pi counts from 0 while path digits count from 1, so path 6 is index 5. A negative index is
    // refused here, although Python's own indexing would have counted it from the end.
    const auto n = static_cast<id_t>(py::len(paths));
    if (pi < 0 || pi >= n)
        throw py::index_error("path index " + std::to_string(pi) + " outside the contour's " + std::to_string(n) +
                              " paths");
    return paths[py::int_(pi)];
}

/// The Gaussian paths that zones lie on, each read once: its attributes and the
/// positions of the nodes this process holds.
class ZonePaths {
public:
    // Holds a borrowed reference, so the caller must keep the list alive. The cached node
    // positions are a snapshot as well: an instance must not be used across a step that appends
    // nodes to these paths.
    explicit ZonePaths(py::handle paths) : paths_(paths) {}

    struct Entry {
        py::object path;
        PathInfo info;
        NodeIndex nodes;
    };

    /// The path of zone `zone` (depth `depth`); TypeError unless it is Gaussian.
    const Entry& of_zone(id_t zone, int depth) {
        // A zone id is the path digit followed by one digit for each level of splitting. Zone 213
        // at depth 2 has path digit 2 and gives index 1. The depth must match the number of extra
        // digits, or the wrong path is looked up.
        const id_t pi = zone_path_digit(zone, depth) - 1;
        auto it = cache_.find(pi);
        if (it == cache_.end()) {
            py::object path = path_at(paths_, pi);
            // Inserting into a std::map does not move its other entries, so the reference returned
            // for one zone stays valid while later zones add their paths.
            it = cache_.emplace(pi, Entry{path, PathInfo::read(path), NodeIndex(path)}).first;
        }
        if (it->second.info.kind != PathKind::gaussian)
            throw py::type_error("zone " + std::to_string(zone) + " lies on a path of type " +
                                 it->second.info.type_text + "; only Gaussian paths have zones");
        return it->second;
    }

private:
    py::handle paths_;
    std::map<id_t, Entry> cache_;
};

/// Zones per collective when each carries `per_zone` node values of n entries.
std::size_t zones_per_batch(std::size_t per_zone, std::size_t n) {
    // Example: 7 samples of 1000 complex entries take 112,000 bytes a zone, so 32 MiB hold 299
    // zones. A zone larger than the limit still gets a batch of its own, and n = 0 counts as 1 so
    // that nothing is divided by zero. The result depends on the sizes alone, so every process
    // cuts the same batches.
    return std::max<std::size_t>(1, reduction_bytes / (per_zone * std::max<std::size_t>(n, 1) * sizeof(cdouble)));
}

/// The basis size of the node values: not negative, and small enough that the sizes of
/// the reduction buffers (a few times nbmol complex numbers per zone) cannot overflow.
std::size_t checked_nbmol(py::handle obj) {
    const auto n = py::cast<py::ssize_t>(obj);
    if (n < 0) throw py::value_error("nbmol must not be negative");
    // At the limit of 2^40 entries, seven samples of 16 bytes each need less than 2^47 bytes per
    // zone, so the products formed from nbmol stay far inside 64 bits.
    if (n > (py::ssize_t{1} << 40)) throw py::value_error("nbmol " + std::to_string(n) + " is not a basis size");
    return static_cast<std::size_t>(n);
}

// A new numpy array made this way has undefined contents. The zeros matter: a process that does
// not hold a node leaves its entries untouched, and the sum over processes is right only if those
// entries add nothing.
py::array_t<cdouble> zero_values(std::size_t n) {
    py::array_t<cdouble> values(static_cast<py::ssize_t>(n));
    std::fill_n(values.mutable_data(), n, cdouble(0.0));
    return values;
}

// --- constructor ---------------------------------------------------------------------

const std::vector<std::string>& contour_parameters() {
    // The same names, in the same order, as the arguments bound to __init__ below. Keep the two
    // lists together when a setting is added, since this one feeds the message for a call that
    // does not fit the signature.
    static const std::vector<std::string> names = {
        "kt",  "fermi",      "bias",       "maxdepth", "comm",     "neint",          "plot_eta",
        "neintstep", "eqinttol", "eta", "min_energy", "plot_energy_range", "plot_energy_point_num"};
    return names;
}

/// The bytes a node costs its lists (id, energy, weight as Python objects): what a
/// setting may ask of memory.
constexpr double node_bytes = 128.0;

/// min_energy, the bottom of the contour below the lowest lead level: a finite negative
/// number.
double contour_bottom(py::handle min_energy) {
    // min_energy is an ordinary attribute that can change after construction or be supplied late
    // by a subclass, so both contour builders call this again before they lay out paths.
    const double value = kovra::py::real_setting(min_energy, "min_energy");
    if (!(value < 0))
        throw py::value_error("min_energy: the bottom of the contour lies min_energy below the lowest lead level, "
                              "so it must be negative, got " + std::string(py::repr(min_energy)));
    return value;
}

/// The settings that the paths are built from, checked before anything is stored: a
/// setting that is no finite number, or one outside its range, would otherwise give NaN
/// nodes, a contour on the wrong side of the real axis, a refinement that can never
/// converge (or converges at once) or more nodes than memory holds.
void check_contour_settings(py::handle kt, py::handle fermi, py::handle bias, std::size_t nlead, py::handle plot_eta,
                            py::handle neintstep, py::handle eqinttol, py::handle eta, py::handle min_energy,
                            py::handle plot_energy_range) {
    using kovra::py::Bound;
    using kovra::py::real_setting;
    const double kt_value = real_setting(kt, "kt", Bound::positive);
    double lo = 0, hi = 0;
    for (std::size_t i = 0; i < nlead; ++i) {
        const std::string n = "[" + std::to_string(i) + "] (lead " + std::to_string(i) + ")";
        const double level =
            real_setting(fermi[py::int_(i)], "fermi" + n) + real_setting(bias[py::int_(i)], "bias" + n);
        // The first lead sets both ends. Starting from the zeros above would stretch the window to
        // include 0: levels 5.0 and 5.5 must give a width of 0.5, not 5.5.
        lo = i ? std::min(lo, level) : level;
        hi = i ? std::max(hi, level) : level;
    }
    real_setting(plot_eta, "plot_eta (the plot path lies above the real axis)", Bound::non_negative);
    real_setting(eta, "eta (the non-equilibrium path lies above the real axis)", Bound::non_negative);
    const double step = real_setting(neintstep, "neintstep", Bound::positive);
    real_setting(eqinttol, "eqinttol", Bound::positive);
    // None: a subclass supplies it when it is read (checked there, by contour_bottom).
    if (!min_energy.is_none()) contour_bottom(min_energy);
    // A string of two characters also has length 2, so strings are excluded by name. The test for
    // __len__ comes before py::len, which would raise its own error for an object without a
    // length.
    if (py::isinstance<py::str>(plot_energy_range) || !py::hasattr(plot_energy_range, "__len__") ||
        py::len(plot_energy_range) != 2)
        throw py::value_error("plot_energy_range: expected two energies (lower and upper end, eV), got " +
                              std::string(py::repr(plot_energy_range)));
    const double lower = real_setting(plot_energy_range[py::int_(0)], "plot_energy_range[0]");
    const double upper = real_setting(plot_energy_range[py::int_(1)], "plot_energy_range[1]");
    // A reversed range walks the plot path backwards: the current integrated on it
    // changes sign, and an empty one integrates to nothing.
    if (!(lower < upper))
        throw py::value_error("plot_energy_range: the lower end " + std::string(py::repr(py::float_(lower))) +
                              " must be below the upper end " + std::string(py::repr(py::float_(upper))) +
                              " (eV, relative to lead 0's Fermi level)");
    // The linear non-equilibrium path spans the bias window widened by 8 kT on each side.
    const double nodes = (hi - lo + 16 * kt_value) / step + 1;
    // Example: a window of 0.5, kt = 0.025 and a step of 0.02 give (0.5 + 0.4) / 0.02 + 1 = 46
    // points, counted as 46 * 128 = 5888 bytes. A tiny step makes this number huge, and it is
    // refused here before a list is built.
    kovra::py::check_memory(kovra::py::count_setting(nodes, "neintstep") * node_bytes,
                            "neintstep = " + std::string(py::repr(neintstep)) + " (" +
                                std::string(py::repr(py::float_(nodes))) + " points on the bias window)");
}

// Runs all checks on the settings before the C++ part is created, so a refused call stores no
// attribute. The settings are kept as the Python objects that were passed; later steps convert
// them again when they read them, because a caller or a subclass can replace them in between.
void contour_init(py::detail::value_and_holder& v_h, py::object kt, py::object fermi, py::object bias,
                  py::object maxdepth, py::object comm, py::object neint, py::object plot_eta, py::object neintstep,
                  py::object eqinttol, py::object eta, py::object min_energy, py::object plot_energy_range,
                  py::object plot_energy_point_num) {
    // The number of leads comes from bias. A longer fermi is accepted and its extra entries are
    // not read; a shorter one is an error.
    const auto nlead = py::len(bias);
    if (nlead == 0) throw py::value_error("bias: one bias shift per lead is needed, got none");
    if (py::len(fermi) < nlead)
        throw py::index_error("fermi: " + std::to_string(py::len(fermi)) + " Fermi levels for " +
                              std::to_string(nlead) + " leads");
    const int depth = checked_maxdepth(maxdepth);
    check_contour_settings(kt, fermi, bias, nlead, plot_eta, neintstep, eqinttol, eta, min_energy, plot_energy_range);

    py::object self = py::reinterpret_borrow<py::object>(construct_instance<ContourState>(v_h));
    self.attr("kt") = kt;
    self.attr("nkt") = py_mul(py::int_(8), kt);
    // The Fermi function has its poles at odd multiples of pi kT above the Fermi level. A line at
    // 8 pi kT runs midway between the fourth (7 pi kT) and the fifth (9 pi kT), as far from either
    // as it can be. For kt = 0.025 the height is about 0.628.
    self.attr("dkt") = py_mul(py::float_(8 * pi), kt);
    // Keeps lead 0's level alone, without its bias. The plot path measures its energy range from
    // this value, while the optimized contour uses minfermi and maxfermi, which include the bias.
    self.attr("fermi") = fermi[py::int_(0)];
    self.attr("bias") = bias;
    self.attr("neint") = neint;
    py::list leadfermi;
    for (std::size_t i = 0; i < nlead; ++i) leadfermi.append(py_add(fermi[py::int_(i)], bias[py::int_(i)]));
    self.attr("leadfermi") = leadfermi;
    auto builtins = py::module_::import("builtins");
    self.attr("minfermi") = builtins.attr("min")(leadfermi);
    self.attr("maxfermi") = builtins.attr("max")(leadfermi);
    self.attr("plot_eta") = plot_eta;
    self.attr("eta") = eta;
    self.attr("dtype") = builtins.attr("complex");
    self.attr("comm") = comm.is_none() ? this_module().attr("world") : comm;
    self.attr("maxdepth") = maxdepth;
    // One power of ten less than the num of a Gaussian path: maxdepth 7 stores 1000000 here.
    self.attr("num") = py::int_(pow10(depth - 1));
    // Filled by check_convergence during refinement, read by sort_contour and emptied there once
    // its result is complete.
    self.attr("converged_zones") = py::list();
    self.attr("total_sum") = 0;
    self.attr("plot_path") = py::none();
    self.attr("neintstep") = neintstep;
    self.attr("eqinttol") = eqinttol;
    self.attr("min_energy") = min_energy;
    // This copy is the tolerance that check_convergence reads. Changing eqinttol on a finished
    // object therefore does not alter the refinement; eq_err has to be changed.
    self.attr("eq_err") = eqinttol;
    self.attr("plot_energy_range") = plot_energy_range;
    self.attr("plot_energy_point_num") = plot_energy_point_num;
}

// --- dense contour ---------------------------------------------------------------------

void contour_get_dense_contour(py::object self) {
    // Path is looked up in the module at each call, not bound once, so a replacement installed
    // under that name is the one used.
    py::object Path = this_module().attr("Path");
    py::object kt = self.attr("kt"), maxdepth = self.attr("maxdepth");
    py::object min_energy = self.attr("min_energy");
    const double emin = contour_bottom(min_energy);
    const double eta = py::cast<double>(self.attr("eta"));
    py::list paths;
    // Stores the list while it is still empty; the appends below fill the same list object, so no
    // second assignment follows.
    self.attr("paths") = paths;
    auto make = [&](py::object begin, py::object end, int index, py::object depth, const char* type) {
        paths.append(Path(begin, end, index, depth, type, kt));
    };
    // Apart from min_energy, eta, kt and maxdepth the geometry is fixed: it does not follow the
    // Fermi levels or the bias. The first path starts at the object stored in min_energy itself,
    // while later corners use its value as a double.
    make(min_energy, py_complex(emin, 20.0), 1, py::int_(1), "Gaussian");
    make(py_complex(emin, 20.0), py_complex(-4.0, pi), 2, py::int_(3), "Gaussian");
    make(py_complex(-4.0, pi), py_complex(4.0, pi), 3, maxdepth, "linear");
    make(py::float_(-3.0), py::float_(3.0), 4, maxdepth, "poles");
    make(py_complex(-5.0, eta), py_complex(5.0, eta), 5, maxdepth, "linear");
    for (auto path : paths) path.attr("get_full_nids")();
}

// --- owner search --------------------------------------------------------------------

/// One collective for many node searches: the rank holding each (path index, id), or
/// -1 when no process or several hold it. Equal on every process.
std::vector<int> find_holders(py::handle comm, py::handle paths, const std::vector<std::pair<id_t, id_t>>& entries) {
    const int size = comm_size(comm), rank = comm_rank(comm);
    const std::size_t n = entries.size();
    // Two slots per entry: how many processes hold the node, and the sum of their ranks.
    py::array_t<id_t> buf(static_cast<py::ssize_t>(2 * n));
    id_t* b = buf.mutable_data();
    std::fill_n(b, 2 * n, id_t{0});
    std::exception_ptr error;
    try {
        std::map<id_t, NodeIndex> index;
        for (std::size_t e = 0; e < n; ++e) {
            const id_t pi = entries[e].first;
            auto it = index.find(pi);
            if (it == index.end()) it = index.emplace(pi, NodeIndex(path_at(paths, pi))).first;
            if (it->second.find(entries[e].second) >= 0) {
                // After the sum a count of 1 means that the second slot is the holder's rank. A
                // node held by rank 0 alone gives (1, 0) and owner 0; one held by ranks 2 and 3
                // gives (2, 5), where 5 means nothing, so the owner is -1.
                b[2 * e] = 1;
                b[2 * e + 1] = rank;
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    // A bad path index makes one process throw inside the loop. All of them learn of it here,
    // before the sum, which needs every process to take part. The entries must also be listed in
    // the same order everywhere, since the sum pairs them by position.
    kovra::py::agree_on_failure(comm, error, "locating contour nodes");
    if (size > 1 && n > 0) {
        py::array arr = buf;
        comm_sum(comm, arr);
    }
    std::vector<int> owners(n);
    for (std::size_t e = 0; e < n; ++e) owners[e] = b[2 * e] == 1 ? static_cast<int>(b[2 * e + 1]) : -1;
    return owners;
}

/// On the holder of `source` in path `source_pi`: append its energy, value and
/// self-energies to path `target_pi` under id `target`.
void copy_node(py::handle paths, id_t source_pi, id_t source, id_t target_pi, id_t target) {
    py::object src = path_at(paths, source_pi);
    // Indexes the path anew for each copy, because copies made earlier in the same pass add nodes
    // to these paths. A missing source means that the caller ran this on a process other than the
    // holder.
    const std::ptrdiff_t i = NodeIndex(src).find(source);
    if (i < 0) throw std::logic_error("node " + std::to_string(source) + " is not held here");
    py::int_ pos(i);
    path_at(paths, target_pi)
        .attr("add_node")(py::int_(target), src.attr("energies")[pos], src.attr("functions")[pos],
                          src.attr("ses")[pos]);
}

// The callers build their search lists from the merged dict on every process, hence the broadcast.
// Keys must differ between processes, since a dict keeps one value per key; joint and transfer put
// the rank into theirs for this reason.
py::object gather_dict(py::dict d, py::handle comm) {
    return this_module().attr("gather_ndarray_dict")(d, comm, py::arg("broadcast") = true);
}

// --- refinement steps ------------------------------------------------------------------

py::tuple contour_collect(py::object self, py::object zones_obj, py::object depth_obj) {
    const std::vector<id_t> zones = to_ids(zones_obj);
    const int depth = py::cast<int>(depth_obj);
    py::object paths = self.attr("paths");
    py::list nids, path_indices;
    for (id_t z : zones) {
        // Strips the depth digits to leave the path digit: zone 213 at depth 2 gives 2, hence
        // index 1.
        const id_t pi = z / pow10(depth) - 1;
        py::object path = path_at(paths, pi);
        auto add = [&](py::handle ids) {
            for (auto id : ids) {
                nids.append(id);
                path_indices.append(py::int_(pi));
            }
        };
        add(path.attr("get_new_nids")(py::int_(z), py::int_(depth)));
        // End nodes are requested in the first pass alone. Zones of later passes get theirs from
        // their parents through transfer, so asking again would evaluate the same energies twice.
        if (depth == 0) add(path.attr("get_ends_nids")());
    }
    return py::make_tuple(nids, path_indices);
}

py::tuple contour_distribute(py::object self, py::object nids_obj, py::object pis_obj) {
    const std::vector<id_t> nids = to_ids(nids_obj), pis = to_ids(pis_obj);
    py::object comm = self.attr("comm");
    const int size = comm_size(comm), rank = comm_rank(comm);
    // Both lists are cut by the same rule, so lists of equal length give equal ranges and entry k
    // of one share still belongs to entry k of the other.
    const Range a = split_range(nids.size(), size, rank), b = split_range(pis.size(), size, rank);
    return py::make_tuple(id_array(std::vector<id_t>(nids.begin() + a.begin, nids.begin() + a.end)),
                          id_array(std::vector<id_t>(pis.begin() + b.begin, pis.begin() + b.end)));
}

void contour_calculate(py::object self, py::object tp, py::object loc_nids_obj, py::object pis_obj) {
    const std::vector<id_t> nids = to_ids(loc_nids_obj), pis = to_ids(pis_obj);
    py::object paths = self.attr("paths");
    py::object calcutype = self.attr("calcutype");
    py::object calgfunc = tp.attr("calgfunc");
    py::object np = py::module_::import("numpy");
    std::map<id_t, PathInfo> info;
    // If the two lists differ in length, the surplus of the longer one is ignored.
    const std::size_t n = std::min(nids.size(), pis.size());
    for (std::size_t k = 0; k < n; ++k) {
        const id_t pi = pis[k];
        // The pole path (4) and the path above the real axis (5) are left to the caller.
        if (pi != 0 && pi != 1 && pi != 2 && pi != 5) continue;
        py::object path = path_at(paths, pi);
        auto it = info.find(pi);
        if (it == info.end()) it = info.emplace(pi, PathInfo::read(path)).first;
        // The id is split with its path digit, which energy does not take, so the first digit is
        // cut off in the next step. An id too large for the path raises AssertionError here,
        // before the call-back runs.
        const auto flags = it->second.flags(nids[k], true);
        const cdouble z = it->second.energy(std::vector<id_t>(flags.begin() + 1, flags.end()));
        // One Python complex number serves both as the argument of the call-back and as the stored
        // energy, so the list holds exactly the energy that was evaluated.
        py::object energy = number(z, true);
        py::object result = calgfunc(energy, calcutype[py::int_(pi)], "new");
        // The result may be any iterable. Reading stops at the third item, which is enough to tell
        // a pair from something longer and also ends on a generator that never finishes.
        std::vector<py::object> items;
        for (auto item : py::iter(result)) {
            items.push_back(py::reinterpret_borrow<py::object>(item));
            if (items.size() > 2) break;
        }
        if (items.size() != 2)
            throw py::value_error("calgfunc must return the pair (green_function, se); got " +
                                  std::string(items.size() > 2 ? "more than two" : std::to_string(items.size())) +
                                  " items");
        py::object g = items[0][py::int_(0)];
        // A SciPy sparse matrix (a diagonal one holds its diagonal alone) gives its
        // diagonal itself; anything else is read as an array.
        const bool sparse = py::hasattr(g, "tocsr") && py::hasattr(g, "diagonal") && py::hasattr(g, "ndim");
        py::object gm = sparse ? g : py::object(np.attr("asarray")(g));
        if (py::cast<int>(gm.attr("ndim")) != 2)
            throw py::value_error("calgfunc: item 0 of the Green's function must be a matrix");
        // np.array makes a copy. np.diagonal alone returns a view, and storing a view would keep
        // the whole matrix in memory for every node.
        py::object diagonal = np.attr("array")(sparse ? gm.attr("diagonal")() : np.attr("diagonal")(gm),
                                               py::arg("dtype") = py::module_::import("builtins").attr("complex"));
        // The four lists are parallel: position k in each describes the same node. They are
        // extended after every check on this node has passed, so a call-back that fails leaves
        // them at equal length and the nodes before it intact.
        path.attr("functions").attr("append")(diagonal);
        path.attr("energies").attr("append")(energy);
        path.attr("ses").attr("append")(items[1]);
        path.attr("nids").attr("append")(py::int_(nids[k]));
    }
}

void contour_joint(py::object self, py::object zones_obj) {
    const std::vector<id_t> zones = to_ids(zones_obj);
    py::object comm = self.attr("comm"), paths = self.attr("paths");
    const int size = comm_size(comm), rank = comm_rank(comm);
    const int maxdepth = checked_maxdepth(self.attr("maxdepth"));
    const id_t order = pow10(maxdepth);
    const Range share = split_range(zones.size(), size, rank);
    py::dict records;
    int count = 0;
    std::exception_ptr error;
    try {
        for (std::size_t k = share.begin; k < share.end; ++k) {
            const id_t zone = zones[k];
            // Of the six starting zones this leaves 1 and 2, the two whose path ends where the
            // next one begins. Path 3 has no successor in the chain, 4 and 5 are not refined, and
            // 6 stands alone.
            if (zone == 3 || zone == 4 || zone == 5 || zone == 6) continue;
            // With maxdepth 7, zone 1 gives nid 10000007, the last sample of path 1, and link_nid
            // 20000001, the first sample of path 2. The record is then target id, source id,
            // target path index 0 and source path index 1.
            const id_t nid = id_affine(zone, order, 7);
            const id_t link_nid = id_affine(nid, 1, order - 6);
            // The rank in the key keeps records of different processes apart when the dicts are
            // merged; the counter separates those of one process.
            records[py::str(std::to_string(rank) + "_" + std::to_string(count++))] =
                id_array({nid, link_nid, zone - 1, link_nid / order - 1});
        }
    } catch (...) {
        error = std::current_exception();
    }
    // A zone that gives no node id fails on its own process only: all of them learn of
    // it before the gather, so none is left waiting there.
    kovra::py::agree_on_failure(comm, error, "joint");
    py::dict all = gather_dict(records, comm);
    std::vector<std::array<id_t, 4>> links;
    for (auto item : all) {
        const auto r = to_ids(item.second);
        if (r.size() != 4) throw py::value_error("joint: a link record has four entries");
        links.push_back({r[0], r[1], r[2], r[3]});
    }
    std::vector<std::pair<id_t, id_t>> wanted;
    // The search is for the source node: its path index first, then its id.
    for (const auto& l : links) wanted.emplace_back(l[3], l[1]);
    const std::vector<int> owners = find_holders(comm, paths, wanted);
    for (std::size_t e = 0; e < links.size(); ++e) {
        // The owners are equal on every process, so a source with no holder, or with several,
        // raises on all of them together and none goes on to the next collective.
        if (owners[e] < 0) raise_assertion();
        // The copy is stored on the process that already holds the source, so no node value
        // travels between processes.
        if (owners[e] == rank) copy_node(paths, links[e][3], links[e][1], links[e][2], links[e][0]);
    }
}

// Gives freshly split zones the end samples that their parents already have, so these are not
// evaluated again. depth is that of the new zones, one more than their parents'. Each process
// works out the hand-overs for its share, all gather the full list, and the holder of each parent
// node makes the copy.
void contour_transfer(py::object self, py::object zones_obj, py::object depth_obj) {
    const std::vector<id_t> zones = to_ids(zones_obj);
    const int depth = py::cast<int>(depth_obj);
    const int maxdepth = checked_maxdepth(self.attr("maxdepth"));
    // A zone of depth maxdepth has no digit left for its samples: nothing to hand over
    // (its ids would coincide with ids already stored). Every process skips alike.
    if (depth >= maxdepth) return;
    py::object comm = self.attr("comm"), paths = self.attr("paths");
    const int size = comm_size(comm), rank = comm_rank(comm);
    constexpr id_t stride = 100000;  // keys of process r: (r + 1)·stride + n
    // Allows two entries per zone, so that a process cannot run into the keys of the next one:
    // 49,999 zones in a share pass, 50,000 do not. Each process tests rank 0's share and not its
    // own, so all reach the same verdict without having to agree on it.
    if (2 * split_range(zones.size(), size, 0).size() > static_cast<std::size_t>(stride - 1))
        throw std::runtime_error("transfer: too many zones for one pass (" + std::to_string(zones.size()) + ")");
    const Range share = split_range(zones.size(), size, rank);
    py::dict entries;
    id_t count = 0;
    std::exception_ptr error;
    try {
        for (std::size_t k = share.begin; k < share.end; ++k) {
            for (const HandOver& h : zone_hand_overs(zones[k], depth, maxdepth))
                entries[py::str(std::to_string((rank + 1) * stride + count++))] =
                    id_array({h.child, h.parent, h.path_index});
        }
    } catch (...) {
        error = std::current_exception();
    }
    kovra::py::agree_on_failure(comm, error, "transfer");
    py::dict all = gather_dict(entries, comm);
    std::vector<std::pair<id_t, std::array<id_t, 3>>> keyed;
    for (auto item : all) {
        const auto r = to_ids(item.second);
        if (r.size() != 3) throw py::value_error("transfer: a hand-over entry has three entries");
        // Keys are strings in the dict and numbers here. The fourth entry of rank 2 has key 3 *
        // 100000 + 3 = 300003.
        keyed.push_back({std::stoll(py::cast<std::string>(item.first)), {r[0], r[1], r[2]}});
    }
    // Sorting by number puts the entries in order of rank and then of creation, whatever order the
    // merged dict had. find_holders needs the same list in the same order on every process.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<id_t, id_t>> wanted;
    for (const auto& k : keyed) wanted.emplace_back(k.second[2], k.second[1]);
    const std::vector<int> owners = find_holders(comm, paths, wanted);
    for (std::size_t e = 0; e < keyed.size(); ++e) {
        if (owners[e] < 0) raise_assertion();
        const auto& h = keyed[e].second;
        // Source and target lie on the same path here, unlike in joint, so h[2] is passed for
        // both.
        if (owners[e] == rank) copy_node(paths, h[2], h[1], h[2], h[0]);
    }
}

py::int_ contour_get_rank(py::object self, py::object pi_obj, py::object nid_obj) {
    py::object comm = self.attr("comm");
    const int size = comm_size(comm), rank = comm_rank(comm);
    // One slot per process, and each writes its own alone, so the summed array shows which ranks
    // hold the node.
    py::array_t<id_t> info(size);
    std::fill_n(info.mutable_data(), size, id_t{0});
    std::exception_ptr error;
    try {
        if (NodeIndex(path_at(self.attr("paths"), to_id(pi_obj))).find(to_id(nid_obj)) >= 0) info.mutable_data()[rank] = 1;
    } catch (...) {
        error = std::current_exception();
    }
    kovra::py::agree_on_failure(comm, error, "get_rank");
    py::array arr = info;
    comm_sum(comm, arr);
    id_t total = 0;
    for (int r = 0; r < size; ++r) total += info.data()[r];
    // No holder and several holders are refused alike. The total is the same everywhere, so every
    // process raises or none does. With a single 1 in the array, the position of its largest entry
    // is the rank.
    if (total != 1) raise_assertion();
    return py::int_(std::max_element(info.data(), info.data() + size) - info.data());
}

// --- convergence test ------------------------------------------------------------------

struct TestedZone {
    std::size_t position;  // in `zones`
    id_t zone;
    id_t path_index;
    cdouble span;
    double error = 0.0;
    // Held nodes (sample index, position in the path's lists), in sample order.
    std::vector<std::pair<int, std::ptrdiff_t>> held;
};

// Sums the sample values of each tested zone over the processes, estimates the zone's error and
// then accepts or splits it. The gathering and the decisions run in two separate loops: the first
// works in batches to bound memory, the second walks zones in its given order, so that new_zones
// and converged_zones come out alike on every process.
py::tuple contour_check_convergence(py::object self, py::object zones_obj, py::object depth_obj, py::object nbmol_obj) {
    const std::vector<id_t> zones = to_ids(zones_obj);
    const int depth = py::cast<int>(depth_obj);
    const std::size_t nbmol = checked_nbmol(nbmol_obj);
    const int maxdepth = checked_maxdepth(self.attr("maxdepth"));
    py::object comm = self.attr("comm"), paths = self.attr("paths");
    const double eq_err = py::cast<double>(self.attr("eq_err"));

    // Zones 4 and 5 are the pole path and the path above the real axis: taken as they are.
    std::vector<TestedZone> tested;
    // The position in zones is recorded so that the decision loop can merge tested and untested
    // zones back into one order.
    for (std::size_t k = 0; k < zones.size(); ++k)
        if (!(zones[k] == 4 || zones[k] == 5)) tested.push_back({k, zones[k], 0, {}, 0.0, {}});

    const std::size_t batch = zones_per_batch(7, nbmol);
    ZonePaths zone_paths(paths);
    for (std::size_t first = 0; first < tested.size(); first += batch) {
        const std::size_t last = std::min(tested.size(), first + batch);
        // Laid out by zone, then sample, then basis entry. With nbmol = 10, sample 3 of the second
        // zone in a batch starts at (7 + 2) * 10 = 90.
        py::array_t<cdouble> values = zero_values((last - first) * 7 * nbmol);
        cdouble* v = values.mutable_data();
        std::exception_ptr error;
        try {
            for (std::size_t t = first; t < last; ++t) {
                TestedZone& zone = tested[t];
                const auto& entry = zone_paths.of_zone(zone.zone, depth);
                zone.path_index = zone_path_digit(zone.zone, depth) - 1;
                zone.span = entry.info.end - entry.info.begin;
                py::object functions = entry.path.attr("functions");
                for (int s = 1; s <= 7; ++s) {
                    const id_t nid = zone_node(zone.zone, depth, maxdepth, s);
                    const std::ptrdiff_t pos = entry.nodes.find(nid);
                    // A sample held by another process leaves its block at zero, and the sum fills
                    // it in.
                    if (pos < 0) continue;
                    // Remembered for the release step below, which needs the list positions of the
                    // samples on this process.
                    zone.held.emplace_back(s, pos);
                    copy_node_value(functions[py::int_(pos)], nbmol,
                                    v + ((t - first) * 7 + static_cast<std::size_t>(s - 1)) * nbmol, nid);
                }
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Every process then forms the same sums from the same values.
        sum_node_values(comm, values, error, "the contour convergence test");
        for (std::size_t t = first; t < last; ++t) {
            TestedZone& zone = tested[t];
            // By now the block holds all seven samples of the zone, wherever they were computed,
            // so the error is the same number on every process.
            zone.error = zone_error(values.data() + (t - first) * 7 * nbmol, nbmol,
                                    zone_weights(zone.zone, depth, maxdepth, zone.span));
            // NaN > eq_err is false, so without this test a zone with undefined values would be
            // accepted as converged.
            if (std::isnan(zone.error))
                throw std::runtime_error("contour zone " + std::to_string(zone.zone) +
                                         ": the Green's function is not finite at its nodes");
        }
    }

    // Decisions, in the order of `zones`: an error above the tolerance splits the zone,
    // anything else (an error equal to the tolerance included) accepts it.
    bool converged = true;
    py::list new_zones;
    py::object converged_zones = self.attr("converged_zones");
    std::size_t t = 0;
    for (std::size_t k = 0; k < zones.size(); ++k) {
        // tested was filled in the order of zones, so one cursor is enough to match the two lists.
        if (t < tested.size() && tested[t].position == k) {
            const TestedZone& zone = tested[t++];
            if (zone.error > eq_err) {
                converged = false;
                // Each child appends one digit to its parent's id: zone 21 becomes 211, 212 and
                // 213.
                for (int c = 1; c <= 3; ++c) new_zones.append(py::int_(10 * zone.zone + c));
            } else {
                converged_zones.attr("append")(py::int_(zone.zone));
                // The Kronrod-only samples are not needed any more; the Lobatto samples
                // stay for the density of the sorted contour.
                py::object functions = path_at(paths, zone.path_index).attr("functions");
                // The entries become None and are not removed, because removal would shift the
                // positions of all later nodes and break the match with nids, energies and ses.
                // copy_node_value raises if a released value is read afterwards.
                for (const auto& [s, pos] : zone.held)
                    if (s == 2 || s == 4 || s == 6) functions[py::int_(pos)] = py::none();
            }
        } else {
            converged_zones.attr("append")(py::int_(zones[k]));
        }
    }
    return py::make_tuple(py::bool_(converged), new_zones);
}

// --- driver --------------------------------------------------------------------------------

void contour_get_optimized_contour(py::object self, py::object tp) {
    // Lays out the six paths and then refines in passes: collect, distribute, calculate, joint in
    // the first pass, check_convergence, transfer. The order matters, since the test needs every
    // sample of a zone on some process, and the next pass relies on the end nodes that transfer
    // stores. Each step is called through self, so a Python subclass can override it.
    py::object Path = this_module().attr("Path");
    const double min_energy = contour_bottom(self.attr("min_energy"));
    const double minfermi = py::cast<double>(self.attr("minfermi"));
    const double maxfermi = py::cast<double>(self.attr("maxfermi"));
    const double nkt = py::cast<double>(self.attr("nkt"));
    const double dkt = py::cast<double>(self.attr("dkt"));
    const double eta = py::cast<double>(self.attr("eta"));
    py::object kt = self.attr("kt"), maxdepth = self.attr("maxdepth");
    checked_maxdepth(maxdepth);

    py::list paths;
    // All energies are absolute: the bottom is measured from the lowest lead level, so shifting
    // every lead level by the same amount moves the whole contour with it.
    const double bottom = min_energy + minfermi;
    // Paths 1 to 3 form a chain: straight up from the real axis, down to the left of the lowest
    // Fermi level at height dkt, then level across it. Each begins exactly where the one before
    // ends; joint relies on this when it copies a node from one path to its neighbour instead of
    // evaluating it twice.
    paths.append(Path(py::float_(bottom), py_complex(bottom, 10 + dkt), 1, maxdepth, "Gaussian", kt));
    paths.append(Path(py_complex(bottom, 10 + dkt), py_complex(minfermi - nkt, dkt), 2, maxdepth, "Gaussian", kt));
    paths.append(Path(py_complex(minfermi - nkt, dkt), py_complex(minfermi + nkt, dkt), 3, maxdepth, "Gaussian", kt));
    paths.append(Path(py::float_(minfermi), py::float_(maxfermi), 4, maxdepth, "poles", kt));
    paths.append(Path(py_complex(minfermi - nkt, eta), py_complex(maxfermi + nkt, eta), 5, maxdepth,
                      self.attr("neint"), kt, self.attr("neintstep")));
    // Runs at the same height as path 3 but across all lead levels, with nkt to spare on each
    // side. Its digit 6 is what later marks its zones as the bias-window part of the density.
    paths.append(Path(py_complex(minfermi - nkt, dkt), py_complex(maxfermi + nkt, dkt), 6, maxdepth, "Gaussian", kt));
    self.attr("paths") = paths;
    // Zones of an earlier build (one that failed, or was never sorted) would be counted
    // twice by the sorted contour of this one.
    self.attr("converged_zones").attr("clear")();

    py::object comm = self.attr("comm");
    // The first zones are the six path digits, as a numpy array; later passes get a Python list
    // from check_convergence. to_ids accepts both.
    py::object zones = py::module_::import("numpy").attr("arange")(1, 7);
    int depth = 0;
    bool converge = false;
    while (!converge && depth < py::cast<int>(self.attr("maxdepth"))) {
        py::tuple collected = self.attr("collect")(zones, depth);
        py::tuple local = self.attr("distribute")(collected[0], collected[1]);
        // calculate is the one step of the loop that computes on local nodes with foreign code. An
        // exception is held back until all processes have been told; thrown at once, it would
        // leave the others waiting in the next collective step.
        std::exception_ptr error;
        try {
            self.attr("calculate")(tp, local[0], local[1]);
        } catch (...) {
            error = std::current_exception();
        }
        kovra::py::agree_on_failure(comm, error, "the Green's-function call-back");
        // Must come before the test: the last samples of zones 1 and 2 have no value of their own
        // until they are copied from the next path.
        if (depth == 0) self.attr("joint")(zones);
        py::tuple verdict = self.attr("check_convergence")(zones, depth, tp.attr("nbmol"));
        converge = py::cast<bool>(verdict[0]);
        zones = verdict[1];
        // The new zones are one digit longer than those just tested, so depth has to grow before
        // transfer reads them. Once everything has converged the list is empty and there is
        // nothing to hand over.
        ++depth;
        self.attr("transfer")(zones, depth);
    }
    // The verdict is equal on all processes, so all of them raise. Example: with maxdepth 7 the
    // loop makes at most seven passes, at depths 0 to 6.
    if (!converge) raise_runtime_warning("Contour not converged!");
}

// --- sorted contour ----------------------------------------------------------------------

struct SortedNode {
    id_t nid;
    cdouble energy;
    cdouble weight;
    // Decides whether the weight is returned as a Python complex or as a float, which depends on
    // the type of the path's ends.
    bool complex_weight;
    py::object se;
};

/// Σ w·f over the Lobatto nodes of the converged zones, split by path (6: the bias
/// window; others: equilibrium), summed in the order of `converged_zones` so that the
/// result is the same on every process and for any number of processes.
std::pair<std::vector<cdouble>, std::vector<cdouble>> contour_density(
    py::handle comm, py::handle paths, const std::vector<id_t>& zones, int maxdepth, std::size_t nbmol) {
    struct Slot {
        id_t path_index;
        cdouble weight;
        id_t nid;
        std::ptrdiff_t pos;  // -1 when not held here
    };
    std::vector<cdouble> den_eq(nbmol, 0.0), den_ne(nbmol, 0.0);
    std::vector<id_t> gauss_zones;
    for (id_t z : zones)
        if (z != 4 && z != 5) gauss_zones.push_back(z);
    // Four samples per zone are read here against seven in the convergence test, so more zones fit
    // into one batch.
    const std::size_t batch = zones_per_batch(4, nbmol);
    ZonePaths zone_paths(paths);
    for (std::size_t first = 0; first < gauss_zones.size(); first += batch) {
        const std::size_t last = std::min(gauss_zones.size(), first + batch);
        py::array_t<cdouble> values = zero_values((last - first) * 4 * nbmol);
        cdouble* v = values.mutable_data();
        std::vector<Slot> slots;
        std::exception_ptr error;
        try {
            for (std::size_t k = first; k < last; ++k) {
                const id_t z = gauss_zones[k];
                // Converged zones come from different passes, so the depth is taken from the id
                // itself: 213 has two digits after the path digit and depth 2.
                const int d = zone_depth(z);
                const id_t pi = zone_path_digit(z, d) - 1;
                const auto& entry = zone_paths.of_zone(z, d);
                const PathInfo& info = entry.info;
                py::object functions = entry.path.attr("functions");
                for (int j = 0; j < 4; ++j) {
                    // j = 0 to 3 gives samples 1, 3, 5 and 7, the Lobatto ones. The even samples
                    // may have been released by the convergence test.
                    const id_t nid = zone_node(z, d, maxdepth, 2 * j + 1);
                    const auto flags = info.flags(nid, true);
                    const std::ptrdiff_t pos = entry.nodes.find(nid);
                    // A slot is added for held and missing nodes alike, so slot s always matches
                    // the block at s * nbmol. The weights need no communication, since they follow
                    // from the id and the path's ends.
                    slots.push_back({pi, info.gauss_weights(flags).lobatto, nid, pos});
                    if (pos >= 0)
                        copy_node_value(functions[py::int_(pos)], nbmol,
                                        v + ((k - first) * 4 + static_cast<std::size_t>(j)) * nbmol, nid);
                }
            }
        } catch (...) {
            error = std::current_exception();
        }
        // A failure above can leave slots incomplete; it is raised here, before the loop below
        // pairs slots with values.
        sum_node_values(comm, values, error, "the contour density");
        for (std::size_t s = 0; s < slots.size(); ++s) {
            // Index 5 is path 6. Its zones go to the non-equilibrium sum and all others to the
            // equilibrium sum.
            auto& den = slots[s].path_index == 5 ? den_ne : den_eq;
            const cdouble* f = values.data() + s * nbmol;
            for (std::size_t i = 0; i < nbmol; ++i) den[i] += f[i] * slots[s].weight;
        }
    }
    return {den_eq, den_ne};
}

// Lists this process's weighted nodes and, on request, adds the density over all processes.
// Energies and weights are computed again from the ids, so the listing itself needs no
// communication. It must follow check_convergence, which fills converged_zones.
py::tuple contour_sort_contour(py::object self, py::object nbmol_obj, py::object cal_den_obj) {
    py::object paths = self.attr("paths");
    py::object converged_zones = self.attr("converged_zones");
    const int maxdepth = checked_maxdepth(self.attr("maxdepth"));
    const std::vector<id_t> zones = to_ids(converged_zones);
    const bool cal_den = kovra::py::truthy(cal_den_obj);

    // This process's nodes, in collection order, and every Lobatto node of the converged
    // zones (held here or not, the same list on every process) with its position among them.
    std::vector<SortedNode> nodes;
    std::vector<id_t> all_ids;
    std::vector<cdouble> all_energies;
    std::vector<std::ptrdiff_t> held_at;
    ZonePaths zone_paths(paths);
    for (id_t z : zones) {
        if (z == 4 || z == 5) continue;
        const int d = zone_depth(z);
        const auto& entry = zone_paths.of_zone(z, d);
        const PathInfo& info = entry.info;
        py::object ses = entry.path.attr("ses");
        for (int s = 1; s <= 7; s += 2) {
            const id_t nid = zone_node(z, d, maxdepth, s);
            const auto flags = info.flags(nid, true);
            const cdouble energy = info.energy(std::vector<id_t>(flags.begin() + 1, flags.end()));
            const std::ptrdiff_t pos = entry.nodes.find(nid);
            all_ids.push_back(nid);
            all_energies.push_back(energy);
            // Records the place the node is about to take in nodes, so it must be read before the
            // push_back below. -1 marks a node that another process holds.
            held_at.push_back(pos < 0 ? -1 : static_cast<std::ptrdiff_t>(nodes.size()));
            if (pos < 0) continue;
            nodes.push_back({nid, energy, info.gauss_weights(flags).lobatto, info.complex_values, ses[py::int_(pos)]});
        }
    }

    // Coinciding neighbours in id order (the end of one zone and the start of the next)
    // become one node carrying both weights. Neighbours in the id order of the whole
    // contour, not of this process's share: with the nodes spread over processes, a node
    // of path 3 and one of path 6 (both on the line Im z = dkt, with different integrands)
    // can be neighbours in a share and lie at the same energy, and merging them would move
    // weight between integrands, by an amount that depends on the number of processes.
    // A pair split over two processes stays two nodes, each with its own weight.
    std::vector<char> dropped(nodes.size(), 0);
    // The weight of the first node of a pair is added to the second and the first is dropped, so
    // the total is unchanged: 0.1 and 0.2 at one energy become a single node of weight 0.3. The
    // merged weight is returned as complex if either part was.
    for (const auto& [i, j] : coinciding_neighbours(all_ids, all_energies, 1e-9)) {
        const std::ptrdiff_t a = held_at[i], b = held_at[j];
        if (a < 0 || b < 0) continue;
        nodes[b].weight += nodes[a].weight;
        nodes[b].complex_weight = nodes[b].complex_weight || nodes[a].complex_weight;
        dropped[a] = 1;
    }
    py::list out_nids, out_energies, out_weights, out_ses;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (dropped[i]) continue;
        out_nids.append(py::int_(nodes[i].nid));
        out_energies.append(number(nodes[i].energy, true));
        out_weights.append(number(nodes[i].weight, nodes[i].complex_weight));
        out_ses.append(nodes[i].se);
    }

    // In this case nbmol is not read and nothing is summed between processes. The zones are
    // cleared, so a second call without a new refinement returns empty lists.
    if (!cal_den) {
        converged_zones.attr("clear")();
        return py::make_tuple(out_nids, out_energies, out_weights, out_ses);
    }
    const auto nbmol = static_cast<py::ssize_t>(checked_nbmol(nbmol_obj));
    // Works from zones, the copy made at the start. converged_zones is emptied after this has
    // succeeded, so a failure in the sum leaves the zones in place for another attempt.
    auto [den_eq, den_ne] = contour_density(self.attr("comm"), paths, zones, maxdepth, static_cast<std::size_t>(nbmol));
    auto den = kovra::py::zeros<cdouble>(nbmol, nbmol);
    cdouble* dd = den.mutable_data();
    // Element i of the diagonal sits at i * nbmol + i in row order: for nbmol = 4 and i = 2 that
    // is entry 10. All other entries stay zero.
    for (py::ssize_t i = 0; i < nbmol; ++i)
        dd[i * nbmol + i] = den_eq[static_cast<std::size_t>(i)] + den_ne[static_cast<std::size_t>(i)];
    converged_zones.attr("clear")();
    return py::make_tuple(out_nids, out_energies, out_weights, out_ses, den);
}

// --- plot path and full node lists ---------------------------------------------------------

py::object contour_get_plot_path(py::object self, py::object ex) {
    // (whether or not the ordinary path is cached: it is not the extended one)
    if (kovra::py::truthy(ex)) {
        PyErr_SetString(PyExc_NotImplementedError, "the extended plot path (ex=True) is not provided");
        throw py::error_already_set();
    }
    // Once a path is cached, later changes to the plot settings have no effect until plot_path is
    // set back to None.
    py::object cached = self.attr("plot_path");
    if (!cached.is_none()) return cached;
    const id_t n = kovra::py::as_index(self.attr("plot_energy_point_num"), "plot_energy_point_num");
    if (n < 6)
        throw py::value_error("plot_energy_point_num must be at least 6 (the end corrections of the weights use "
                              "three points at each end), got " + std::to_string(n));
    kovra::py::check_memory(static_cast<double>(n) * node_bytes, "plot_energy_point_num = " + std::to_string(n));
    py::object range = self.attr("plot_energy_range");
    const double r0 = py::cast<double>(range[py::int_(0)]), r1 = py::cast<double>(range[py::int_(1)]);
    const double fermi = py::cast<double>(self.attr("fermi"));
    const double plot_eta = py::cast<double>(self.attr("plot_eta"));
    // The range is relative to lead 0's Fermi level without its bias, and both ends are raised by
    // the same plot_eta, so the path runs parallel to the real axis.
    py::object begin = py_complex(r0 + fermi, plot_eta), end = py_complex(r1 + fermi, plot_eta);
    py::object path = this_module().attr("Path")(begin, end, 7, 1, py::arg("type") = "linear",
                                                  py::arg("kt") = self.attr("kt"));
    // n points enclose n - 1 intervals: the default range of -5 to 5 with 201 points gives 10 /
    // 200 = 0.05.
    const double int_step = (r1 - r0) / static_cast<double>(n - 1);
    // The number of points and the spacing are set by hand, so that they agree with the ids,
    // energies and weights built below.
    path.attr("ne") = py::int_(n);
    path.attr("int_step") = py::float_(int_step);
    const id_t base = 7 * pow10(linear_digits(n));
    std::vector<id_t> ids(static_cast<std::size_t>(n));
    py::array_t<double> weights(n);
    for (id_t j = 0; j < n; ++j) {
        // Ids count from 1 while j counts from 0, so the first point is base + 1 and the last is
        // base + n. linear_weight uses the same count from 1.
        ids[static_cast<std::size_t>(j)] = base + j + 1;
        weights.mutable_data()[j] = linear_weight(j + 1, n) * int_step;
    }
    py::array nids = id_array(ids);
    py::array energies = py::module_::import("numpy").attr("linspace")(begin, end, n);
    py::object comm = self.attr("comm");
    const Range r = split_range(static_cast<std::size_t>(n), comm_size(comm), comm_rank(comm));
    const py::slice mine(static_cast<py::ssize_t>(r.begin), static_cast<py::ssize_t>(r.end), 1);
    // The shares are numpy slices and so views of the full arrays: an in-place change to weights
    // also shows in my_weights.
    path.attr("my_nids") = nids[mine];
    path.attr("my_energies") = energies[mine];
    path.attr("my_weights") = weights[mine];
    path.attr("weights") = weights;
    path.attr("energies") = energies;
    path.attr("nids") = nids;
    // Cached only once complete: a failure above leaves no half-built path behind.
    self.attr("plot_path") = path;
    return path;
}

// Every process builds the whole list and keeps its own slice, so no communication takes place and
// the shares join up without gap or overlap. path_index counts from 0 and goes straight to the
// list, where path 4 is entry 3.
py::tuple contour_distribute_nodes(py::object self, py::object path_index) {
    py::object path = self.attr("paths")[path_index];
    const PathInfo p = PathInfo::read(path);
    py::object comm = self.attr("comm");
    const int size = comm_size(comm), rank = comm_rank(comm);
    py::object np = py::module_::import("numpy");
    py::array nids, energies, weights;
    if (p.kind == PathKind::linear) {
        if (p.ne < 6) throw py::value_error("a linear path needs at least 6 points, got " + std::to_string(p.ne));
        const double step = py::cast<double>(path.attr("int_step"));
        // Ids run from base + 1, which is the numbering that energy expects of a linear path
        // without full_nodes.
        const id_t base = p.index * pow10(linear_digits(p.ne));
        std::vector<id_t> ids(static_cast<std::size_t>(p.ne));
        py::array_t<double> w(p.ne);
        for (id_t j = 0; j < p.ne; ++j) {
            ids[static_cast<std::size_t>(j)] = base + j + 1;
            w.mutable_data()[j] = linear_weight(j + 1, p.ne) * step;
        }
        nids = id_array(ids);
        energies = np.attr("linspace")(path.attr("begin"), path.attr("end"), p.ne);
        weights = w;
    } else if (p.kind == PathKind::poles) {
        // Path 4 gives base 400, so pole 3 above begin is 413 and pole 4 above end is 424. These
        // are the three digits that flag_width reports for a pole path without full_nodes.
        const id_t base = p.index * 100;
        std::vector<id_t> ids, w;
        py::array_t<cdouble> e(2 * p.poles_num);
        for (int f = 1; f <= 2; ++f)
            for (int k = 1; k <= p.poles_num; ++k) {
                ids.push_back(base + 10 * f + k);
                w.push_back(f == 1 ? -1 : 1);
                // The id has just been appended, so ids.size() - 1 is the slot of this node, and
                // ids, weights and energies stay aligned.
                e.mutable_data()[ids.size() - 1] = (f == 1 ? p.begin : p.end) + cdouble(0.0, pole_height(k, p.kt));
            }
        nids = id_array(ids);
        energies = e;
        weights = id_array(w);
    } else {
        raise_unbound_local("distribute_nodes: path " + std::to_string(p.index) + " is of type " + p.type_text +
                            "; only linear and poles paths have a full node list");
    }
    // The range is taken from the ids and applied to all three arrays, which have the same length
    // in both branches.
    const Range r = split_range(static_cast<std::size_t>(nids.size()), size, rank);
    auto piece = [&](py::array a) {
        return a[py::slice(static_cast<py::ssize_t>(r.begin), static_cast<py::ssize_t>(r.end), 1)];
    };
    return py::make_tuple(piece(nids), piece(energies), piece(weights));
}

}  // namespace

py::object bind_contour(py::module_& m) {
    py::class_<ContourState> cls(m, "Contour", py::dynamic_attr(), R"doc(
The complex-energy contour of the density matrix.

Contour(kt, fermi, bias, maxdepth=7, comm=None, neint='linear', plot_eta=1e-4,
        neintstep=0.02, eqinttol=1e-4, eta=0.01, min_energy=-700,
        plot_energy_range=[-5.0, 5.0], plot_energy_point_num=201)

Energies in eV. `fermi` and `bias` hold one entry per lead; the lead Fermi levels are
`leadfermi` = fermi[i] + bias[i], between `minfermi` and `maxfermi`. `comm` (default:
kovra.mpi.world) is the communicator over which nodes are spread.

The settings are checked when the contour is made (TypeError or ValueError naming the
setting): kt > 0, finite Fermi levels and biases, plot_eta >= 0 and eta >= 0 (paths
above the real axis), neintstep > 0, eqinttol > 0, min_energy < 0 (the bottom lies
min_energy below minfermi; None leaves it to a subclass that supplies it when read),
plot_energy_range two finite numbers, no more near-axis points than memory holds.

`get_optimized_contour(tp)` lays out six paths (nkt = 8 kt, dkt = 8 π kt):

    1 Gaussian  min_energy+minfermi -> same + (10+dkt) i        "eqInt"
    2 Gaussian  -> minfermi - nkt + dkt i                       "eqInt"
    3 Gaussian  -> minfermi + nkt + dkt i                       "eqInt"
    4 poles     above minfermi and maxfermi (4 each)            left to the caller
    5 `neint`   minfermi - nkt + eta i -> maxfermi + nkt + eta i, left to the caller
    6 Gaussian  minfermi - nkt + dkt i -> maxfermi + nkt + dkt i  "locInt"

and refines the zones of paths 1, 2, 3 and 6 until the Lobatto and Kronrod estimates
of every zone differ by at most `eqinttol`, calling tp.calgfunc(energy, kind, 'new')
once per node and keeping the diagonal of item 0 of its first result (an array, or a
SciPy sparse matrix, whose diagonal alone is read). `sort_contour` then gives this process's weighted node list;
`distribute_nodes(3)` and `distribute_nodes(4)` give the pole and near-axis nodes.
Decisions are taken from the node values themselves, identical on every process and
for any number of processes.
)doc");
    cls.attr("ne_err") = 1e-4;
    // Indexed by path position, so the order is that of the six paths. calculate reads entries 0,
    // 1, 2 and 5; the two in between belong to the paths it skips.
    cls.attr("calcutype") = py::list(py::make_tuple("eqInt", "eqInt", "eqInt", "resInt", "neInt", "locInt"));
    // pybind11 tries overloads in the order of registration, so this one has to stay ahead of the
    // catch-all below. The new-style constructor tag passes the value_and_holder through which
    // contour_init creates the C++ part.
    cls.def("__init__", &contour_init, py::detail::is_new_style_constructor(), py::arg("kt"), py::arg("fermi"),
            py::arg("bias"), py::arg("maxdepth") = 7, py::arg("comm") = py::none(), py::arg("neint") = "linear",
            py::arg("plot_eta") = 1e-4, py::arg("neintstep") = 0.02, py::arg("eqinttol") = 1e-4,
            py::arg("eta") = 0.01, py::arg("min_energy") = -700,
            py::arg("plot_energy_range") = py::list(py::make_tuple(-5.0, 5.0)),
            py::arg("plot_energy_point_num") = 201);
    // Reached only when a call does not bind to the signature above: say why, in
    // Python's words, naming the closest setting for a misspelt keyword.
    cls.def(
        "__init__",
        [](py::detail::value_and_holder&, py::args args, py::kwargs kwargs) {
            kovra::py::raise_unbound_call("Contour", contour_parameters(), 3, args, kwargs);
        },
        py::detail::is_new_style_constructor());
    cls.def("get_dense_contour", &contour_get_dense_contour,
            "Replace `paths` by five fixed paths, each holding its full node set.");
    cls.def("get_optimized_contour", &contour_get_optimized_contour, py::arg("tp"),
            R"doc(Build and refine the six paths of the contour (collective over `comm`).

Raises RuntimeWarning("Contour not converged!") on every process when zones are still
split after `maxdepth` passes; an exception of the call-back on any process is raised
on every process.)doc", kovra::py::collective_call());
    cls.def("get_plot_path", &contour_get_plot_path, py::arg("ex") = false,
            R"doc(The analysis energy grid: a linear path (index 7) of `plot_energy_point_num`
energies `fermi` + plot_energy_range, shifted by i·plot_eta, with weights times the
spacing, node ids and this process's contiguous share (`my_nids`, `my_energies`,
`my_weights`). Built on the first call and cached. `ex` true (the extended path, not
provided) raises NotImplementedError at every call.)doc");
    cls.def("collect", &contour_collect, py::arg("zones"), py::arg("depth"),
            "Node ids the zones need at this depth, and the path index of each.");
    cls.def("distribute", &contour_distribute, py::arg("nids"), py::arg("path_indices"),
            "This process's contiguous share of the node ids and path indices.");
    cls.def("calculate", &contour_calculate, py::arg("tp"), py::arg("loc_nids"), py::arg("path_indices"),
            "Evaluate tp.calgfunc at the local nodes of paths 1, 2, 3 and 6 and store them.");
    cls.def("joint", &contour_joint, py::arg("zones"),
            "Give the end nodes of paths 1 and 2 the values of the start nodes of paths 2 and 3 (collective).", kovra::py::collective_call());
    cls.def("transfer", &contour_transfer, py::arg("zones"), py::arg("depth"),
            "Store the end nodes of new zones, taken from their parents, on the parents' holders (collective).", kovra::py::collective_call());
    cls.def("get_rank", &contour_get_rank, py::arg("path_index"), py::arg("nid"),
            "Rank of the one process holding node `nid` of path `path_index` (collective).");
    cls.def("check_convergence", &contour_check_convergence, py::arg("zones"), py::arg("depth"), py::arg("nbmol"),
            R"doc(Test every zone: accept it when its Lobatto and Kronrod estimates differ by at
most `eq_err`, else split it into three. Returns (converged, new_zones). Collective.)doc", kovra::py::collective_call());
    cls.def("sort_contour", &contour_sort_contour, py::arg("nbmol"), py::arg("cal_den") = false,
            R"doc(This process's nodes of the converged zones: (nids, energies, weights, ses), the
Lobatto nodes with their weights, coinciding neighbours merged. With `cal_den` also
the nbmol × nbmol diagonal matrix Σ weight·value over all converged zones and all
processes (collective). Empties `converged_zones`.)doc", kovra::py::collective_call());
    cls.def("release", [](py::object) {}, "Kept for callers; changes nothing.");
    cls.def("distribute_nodes", &contour_distribute_nodes, py::arg("path_index"),
            R"doc(This process's share (nids, energies, weights) of the full node list of a
"linear" path (weights times the spacing) or a "poles" path (weights -1 above
`begin`, +1 above `end`).)doc");
    // Pickling carries the instance __dict__ and nothing else. State added to ContourState itself
    // would be lost in a copy, so new state belongs in attributes.
    add_dict_pickling<ContourState>(cls);
    return cls;
}

}  // namespace kovra::contour::bind
