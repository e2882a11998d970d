// The merge of one bias step: every process's temporary file into one step file.
//
// Order of the collective steps, the same on every process:
//   1. local: read the own temporary file, check its keys, ranks and plot energies,
//      and prefix its pieces;                                   -> agreement (world)
//   2. gather over the k-point communicator;                    -> agreement (world)
//   3. gather over the domain communicator; world rank 0 writes the step file and
//      deletes the temporary files;                             -> agreement (world)
// The last agreement also keeps every process in the merge until world rank 0 has
// deleted, so that no process writes its next temporary file before that.
#include "io.hpp"

#include "pyutil/agree.hpp"
#include "pyutil/atomic_write.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/stored_arrays.hpp"

#include <array>
#include <vector>

namespace kovra::io {

namespace {

// Keys every record must hold (the reader and the step file's whole-system entries).
constexpr std::array<const char*, 7> identity_keys = {"domain_parsize", "domain_parpos", "domain_rank", "kpt_rank",
                                                      "kpt_size", "transmission_dimension", "dos_dimension"};
constexpr std::array<const char*, 6> profile_keys = {"vt", "vtx", "vty", "nt", "ntx", "nty"};
constexpr std::array<const char*, 8> system_keys = {"lead_fermi", "bias",         "gate",    "charge",
                                                    "magmom",     "local_magmom", "contour", "force"};
constexpr std::array<const char*, 3> transmission_keys = {"tc", "dos", "current"};
constexpr std::array<const char*, 3> all_dos_keys = {"all_dos", "occupied_dos", "unoccupied_dos"};
constexpr std::array<const char*, 8> photocurrent_keys = {"PIC",   "PIDC",  "EPIC",   "EEP",
                                                          "EGAMMA", "PIDOS", "PIODOS", "PIUODOS"};
constexpr std::array<const char*, 4> size_keys = {"domain_parsize", "kpt_size", "transmission_dimension", "dos_dimension"};
constexpr std::array<const char*, 3> photocurrent_dimension_keys = {"PIC_dimension", "EPIC_dimension", "PIDOS_dimension"};
// Carried through the gathers to make the whole-system charge (k-point gather) and
// contour (both gathers).
const char* const charge_carry = "charge";
const char* const contour_carry = "contour";

py::object numpy() { return py::module_::import("numpy"); }

void require(const py::dict& data, const char* key) {
    if (!data.contains(key)) kovra::py::raise_object(PyExc_KeyError, py::str(key));
}

/// The record's plot energies must be this domain rank's contiguous share of the plot
/// path, as np.array_split makes it: the reader joins the pieces in domain-rank order.
void check_plot_energies(const py::dict& data, py::handle domain_comm, long long domain_rank) {
    if (!data.contains("plot_info")) return;
    auto np = numpy();
    py::object info = data["plot_info"];
    py::object all = kovra::py::stored_numbers(info[py::int_(0)], "plot_info[0] (the plot energies)");
    py::object mine = kovra::py::stored_numbers(info[py::int_(1)], "plot_info[1] (this process's plot energies)");
    py::object share = np.attr("array_split")(all, comm_size(domain_comm))[py::int_(domain_rank)];
    if (!np.attr("array_equal")(share, mine).cast<bool>())
        throw py::value_error("the step record of domain rank " + std::to_string(domain_rank) + " holds " +
                              std::to_string(py::len(mine)) + " plot energies that are not share " +
                              std::to_string(domain_rank) + " of the " + std::to_string(py::len(all)) +
                              " plot-path energies split over " + std::to_string(comm_size(domain_comm)) +
                              " domain ranks; the step file would join them out of order");
}

py::object gather(py::module_& module, const py::dict& pieces, py::handle comm) {
    return module.attr("gather_ndarray_dict")(pieces, comm, py::arg("broadcast") = false);
}

/// The run's charges [ns, nbmol]: the k-point ranks' sums over their own k-points, read
/// in rank order as [ns, -1, nbmol] (the ranks hold consecutive runs of the spin-major
/// (spin, k-point) pairs) and summed over the k-points.
py::object whole_charge(const std::vector<py::object>& charges, py::handle ns) {
    if (charges.size() == 1) return charges.front();
    auto np = numpy();
    py::list each;
    for (std::size_t r = 0; r < charges.size(); ++r)
        each.append(kovra::py::stored_numbers(charges[r], "the charges of k-point rank " + std::to_string(r)));
    try {
        py::object stacked = np.attr("stack")(each);
        py::object nbmol = stacked.attr("shape")[py::int_(-1)];
        return stacked.attr("reshape")(ns, -1, nbmol).attr("sum")(py::arg("axis") = 1);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        std::string shapes;
        for (const auto& c : charges) shapes += (shapes.empty() ? "" : ", ") + std::string(py::str(np.attr("shape")(c)));
        throw py::value_error("the charges of the " + std::to_string(charges.size()) + " k-point ranks (shapes " +
                              shapes + ") do not form " + std::string(py::str(ns)) +
                              " spins of orbital charges: " + std::string(py::str(e.value())));
    }
}

/// One k-point rank's path energies from its domain ranks' shares: each pair's energies
/// joined in domain-rank order (the calculator spreads the path nodes over the domain
/// ranks as it spreads the plot energies, each holding a contiguous share).
py::object join_domain_shares(const std::vector<py::object>& shares) {
    if (shares.size() == 1 || shares.front().is_none()) return shares.front();
    auto np = numpy();
    py::dict first(shares.front()), out;
    for (auto member : first) {
        py::dict pairs(py::reinterpret_borrow<py::object>(member.second)), joined;
        for (auto pair : pairs) {
            py::list pieces;
            for (std::size_t d = 0; d < shares.size(); ++d) {
                py::dict other(shares[d]);
                if (!other.contains(member.first) || !py::dict(other[member.first]).contains(pair.first))
                    throw py::value_error("the contour record of domain rank " + std::to_string(d) + " lacks \"" +
                                          std::string(py::str(member.first)) + "\" pair " +
                                          std::string(py::str(pair.first)) + " that domain rank 0 holds");
                pieces.append(kovra::py::stored_numbers(other[member.first][pair.first],
                                                        "the contour record of domain rank " + std::to_string(d)));
            }
            double stored = 0, whole = 0;
            const py::dtype type = np.attr("result_type")(*pieces);
            for (py::handle piece : pieces) {
                const auto a = py::reinterpret_borrow<py::array>(piece);
                stored += static_cast<double>(a.nbytes());
                whole += static_cast<double>(a.size()) * static_cast<double>(type.itemsize());
            }
            kovra::py::check_conversion(stored, whole, "the contour records of the domain ranks joined");
            joined[pair.first] = np.attr("concatenate")(pieces);
        }
        out[member.first] = joined;
    }
    return out;
}

/// The run's path energies: every k-point rank's whole paths (its domain ranks' shares
/// joined), the pair maps of the k-point ranks united member by member in rank order.
py::object whole_contour(const std::vector<std::vector<py::object>>& by_kpt) {
    std::vector<py::object> contours;
    for (const auto& shares : by_kpt) contours.push_back(join_domain_shares(shares));
    if (contours.size() == 1 || contours.front().is_none()) return contours.front();
    py::dict out;
    for (auto member : py::dict(contours.front())) {
        py::dict joined;
        for (const auto& c : contours) joined.attr("update")(c[member.first]);
        out[member.first] = joined;
    }
    return out;
}

void delete_temporary_files(py::handle dir_name) {
    auto os = py::module_::import("os");
    for (auto entry : os.attr("walk")(dir_name)) {
        py::tuple walked = py::reinterpret_borrow<py::tuple>(entry);
        for (auto file : walked[2]) {
            if (!py::isinstance<py::str>(file) || !is_temporary_name(file.cast<std::string>())) continue;
            os.attr("remove")(concat(concat(walked[0], py::str("/")), file));
        }
    }
}

bool digits(const std::string& s, std::size_t& i) {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
}

bool literal(const std::string& s, std::size_t& i, const char* text) {
    const std::string t(text);
    if (s.compare(i, t.size(), t) != 0) return false;
    i += t.size();
    return true;
}

/// Read this process's temporary file, check it and put its pieces under the prefix
/// K_<k>D_<d>_.
void read_own_record(py::object self, py::object n_bias_step, py::dict& data, py::dict& pieces, long long& domain_rank) {
    py::object kpt_comm = self.attr("kpt_comm"), domain_comm = self.attr("domain_comm");
    py::object record = self.attr("read_data")(py::arg("bias_step") = n_bias_step, py::arg("option") = "Analysis");
    if (!py::isinstance<py::dict>(record))
        throw py::type_error("the temporary file of bias step " + decimal(n_bias_step, "n_bias_step") +
                             " holds a " + std::string(py::str(py::type::handle_of(record).attr("__name__"))) +
                             ", not a step record");
    data = record;
    for (const char* key : identity_keys) require(data, key);
    if (!py::object(data["kpt_rank"]).equal(py::object(kpt_comm.attr("rank")))) kovra::py::raise_bare(PyExc_AssertionError);
    if (!py::object(data["domain_rank"]).equal(py::object(domain_comm.attr("rank")))) kovra::py::raise_bare(PyExc_AssertionError);
    for (const char* key : profile_keys) require(data, key);
    for (const char* key : system_keys) require(data, key);
    if (data.contains("all_dos"))
        for (const char* key : all_dos_keys) require(data, key);
    domain_rank = kovra::py::as_index(data["domain_rank"], "domain_rank");
    check_plot_energies(data, domain_comm, domain_rank);

    const std::string prefix = "K_" + decimal(data["kpt_rank"], "kpt_rank") + "D_" + std::to_string(domain_rank) + "_";
    pieces[py::str(prefix + "parpos")] = data["domain_parpos"];
    // A run whose analysis list lacks "tc" records none of the three.
    for (const char* key : transmission_keys)
        if (data.contains(key)) pieces[py::str(prefix + key)] = data[key];
    if (data.contains("all_dos"))
        for (const char* key : all_dos_keys) pieces[py::str(prefix + key)] = data[key];
    for (const char* key : photocurrent_keys)
        if (data.contains(key)) pieces[py::str(prefix + key)] = data[key];
    pieces[py::str(prefix + charge_carry)] = data["charge"];
    pieces[py::str(prefix + contour_carry)] = data["contour"];
}

}  // namespace

bool is_temporary_name(const std::string& name) {
    std::size_t i = 0;
    return literal(name, i, "KC_") && digits(name, i) && literal(name, i, "_DC_") && digits(name, i) &&
           literal(name, i, "AD_bias_") && digits(name, i) && i == name.size();
}

void arrange_analysis_data(py::module_ module, py::object self, py::object n_bias_step, py::object n_ion_step,
                           py::object analysis_mode) {
    py::object world = module.attr("world");
    py::object kpt_comm = self.attr("kpt_comm"), domain_comm = self.attr("domain_comm");
    py::dict data, pieces;
    std::string step_file;
    long long domain_rank = 0;
    const std::string step = "merge of bias step " + std::string(py::str(n_bias_step));

    // 1. Local: everything that can fail on one process alone. An error of the
    //    temporary file names it and the process whose piece it holds.
    auto error = attempt([&] {
        step_file = "analysis_data/ionic_step_" + decimal(n_ion_step, "n_ion_step") +
                    (py::bool_(analysis_mode) ? "/abias_step_" : "/bias_step_") + decimal(n_bias_step, "n_bias_step");
        const std::string temporary = py::str(temporary_path(self, n_bias_step));
        const std::string piece = " (k-point rank " + std::to_string(comm_rank(kpt_comm)) +
                                  ", domain rank " + std::to_string(comm_rank(domain_comm)) + ")";
        kovra::py::naming_file(temporary, [&] { read_own_record(self, n_bias_step, data, pieces, domain_rank); }, piece);
    });
    kovra::py::agree_on_failure(world, error, step + ": reading the temporary files");

    // 2. The pieces of one domain rank, every k-point rank, on its k-point rank 0.
    py::object by_domain;
    error = attempt([&] { by_domain = gather(module, pieces, kpt_comm); });
    kovra::py::agree_on_failure(world, error, step + ": gathering over the k-point communicator");

    // 3. Everything on world rank 0, which writes the step file and deletes. Every
    //    process makes the domain gather once, also when its own part failed.
    py::dict mine;  // what goes on: only k-point rank 0's union is used
    std::vector<py::object> charges;
    error = attempt([&] {
        if (comm_rank(kpt_comm) != 0) return;
        py::dict joined(by_domain);
        // Every domain rank holds the whole charge of its k-point ranks; the path energies
        // are shares, and go on to world rank 0.
        for (long long k = 0; k < comm_size(kpt_comm); ++k) {
            const std::string prefix = "K_" + std::to_string(k) + "D_" + std::to_string(domain_rank) + "_";
            charges.push_back(joined.attr("pop")(py::str(prefix + charge_carry)));
        }
        const std::string prefix = "K_0D_" + std::to_string(domain_rank) + "_";
        for (const char* key : profile_keys) joined[py::str(prefix + key)] = data[key];
        mine = joined;
    });
    py::object merged;
    const auto gathered = attempt([&] { merged = gather(module, error ? py::dict() : mine, domain_comm); });
    if (!error) error = gathered;
    if (!error && comm_rank(world) == 0) error = attempt([&] {
        py::dict out(merged);
        std::vector<std::vector<py::object>> contours(static_cast<std::size_t>(comm_size(kpt_comm)));
        for (long long k = 0; k < comm_size(kpt_comm); ++k)
            for (long long d = 0; d < comm_size(domain_comm); ++d)
                contours[static_cast<std::size_t>(k)].push_back(out.attr("pop")(
                    py::str("K_" + std::to_string(k) + "D_" + std::to_string(d) + "_" + contour_carry)));
        for (const char* key : system_keys) out[key] = data[key];
        out["charge"] = whole_charge(charges, data["transmission_dimension"][py::int_(0)]);
        out["contour"] = whole_contour(contours);
        out["newform"] = true;
        for (const char* key : size_keys) out[key] = data[key];
        if (data.contains("realspace_dos")) out["realspace_dos"] = data["realspace_dos"];
        for (const char* key : photocurrent_dimension_keys)
            if (data.contains(key)) out[key] = data[key];
        // The reader's current integrates over the run's own plot path and width.
        if (data.contains("plot_info")) out["plot_info"] = data["plot_info"];
        // Which run the step belongs to: the reader refuses to join steps of two runs.
        if (data.contains("run_id")) out["run_id"] = data["run_id"];
        // Whether the model's orbitals carry the spin: the reader then counts the current once.
        if (data.contains("spin_in_orbitals")) out["spin_in_orbitals"] = data["spin_in_orbitals"];
        // The step's own orbital table (the overhead file holds the latest model's).
        if (data.contains("orbital_indices")) out["orbital_indices"] = data["orbital_indices"];
        // A run directory that this process holds is still held right before its step
        // file is written (its lock file may have been removed while the step computed).
        py::module_::import("kovra.transport._run_directory").attr("check_still_held")();
        kovra::py::atomic_pickle_dump(out, py::str(step_file));
        delete_temporary_files(self.attr("dir_name"));
    });
    kovra::py::agree_on_failure(world, error, step + ": writing the step file");
}

}  // namespace kovra::io
