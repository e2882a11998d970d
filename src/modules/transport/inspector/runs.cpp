// Which run a step file belongs to.
//
// Every recording run has an identity ("run_id", world rank 0's record only: the
// merge takes its whole-system keys from there). A run that starts at ionic step 0,
// bias step 0 is new: before it writes anything, the step files that an earlier run
// left in analysis_data/ (and that run's analysis_overhead) move to
// analysis_data/earlier_run_<k>/ (earlier_runs.cpp), so that the new run neither
// overwrites them nor leaves its later steps readable as its own. Nothing is deleted. A
// run resumed at a later step continues the identity of the step before it.
#include "inspector.hpp"

#include "pyutil/safe_pickle.hpp"

#include <regex>
#include <string>
#include <vector>

namespace kovra::inspector {

namespace {

py::module_ os() { return py::module_::import("os"); }

bool exists(const std::string& path) { return py::bool_(os().attr("path").attr("exists")(path)); }

bool is_dir(const std::string& path) { return py::bool_(os().attr("path").attr("isdir")(path)); }

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    if (!is_dir(dir)) return names;
    for (py::handle n : os().attr("listdir")(dir)) names.push_back(py::str(n));
    return names;
}

/// A new run identity: 32 hexadecimal digits from the operating system's randomness.
std::string new_identity() { return py::str(py::module_::import("uuid").attr("uuid4")().attr("hex")); }

/// The identity stored in a step file, or "" when it holds none or cannot be read.
std::string stored_identity(const std::string& path) {
    try {
        py::object data = kovra::py::safe_pickle_load_path(py::str(path));
        if (py::isinstance<py::dict>(data)) {
            py::dict d(data);
            if (d.contains("run_id") && py::isinstance<py::str>(d["run_id"])) return py::str(d["run_id"]);
        }
    } catch (py::error_already_set&) {
    }
    return "";
}

/// The step file recorded last before bias step `bias` of ionic step `ion` (the step
/// before it, or the last of the ionic step before), or "".
std::string previous_step_file(std::int64_t ion, std::int64_t bias, bool analysis_mode) {
    const std::string prefix = analysis_mode ? "abias_step_" : "bias_step_";
    if (bias > 0) {
        const std::string path = "analysis_data/ionic_step_" + std::to_string(ion) + "/" + prefix +
                                 std::to_string(bias - 1);
        return exists(path) ? path : "";
    }
    if (ion == 0) return "";
    const std::string dir = "analysis_data/ionic_step_" + std::to_string(ion - 1);
    const std::regex step(prefix + "([0-9]+)");
    long long last = -1;
    for (const std::string& n : listing(dir)) {
        std::smatch m;
        if (std::regex_match(n, m, step)) last = std::max(last, std::stoll(m[1]));
    }
    return last < 0 ? "" : dir + "/" + prefix + std::to_string(last);
}

}  // namespace

void begin_run(py::object self, py::object tp) {
    // World rank 0 alone: only its record reaches the step file.
    self.attr("run_id") = py::none();
    self.attr("earlier_run_moved") = true;
    if (integer(name("world").attr("rank"), "world.rank") != 0) return;
    const std::int64_t ion = integer(self.attr("n_ion_step"), "n_ion_step");
    const std::int64_t bias = integer(self.attr("n_bias_step"), "n_bias_step");
    std::string identity;
    if (ion != 0 || bias != 0) {
        const bool analysis_mode = py::bool_(py::getattr(tp, "analysis_mode", py::bool_(false)));
        const std::string previous = previous_step_file(ion, bias, analysis_mode);
        if (!previous.empty()) identity = stored_identity(previous);
    } else {
        self.attr("earlier_run_moved") = false;
    }
    self.attr("run_id") = identity.empty() ? new_identity() : identity;
}

}  // namespace kovra::inspector
