// The run directory: one job at a time (and in a job the newest analysis object), an
// earlier run's files moved aside, which run a step file belongs to. The bookkeeping only
// asks the operating system and lives in kovra.transport._run_directory; these call it
// with what the analysis object knows.
#include "inspector.hpp"

#include "pyutil/safe_pickle.hpp"

#include <string>

namespace kovra::inspector {

namespace {

py::object run_directory() { return py::module_::import("kovra.transport._run_directory"); }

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

}  // namespace

void begin_run(py::object self, py::object tp) {
    const std::int64_t rank = integer(name("world").attr("rank"), "world.rank");
    const std::int64_t ion = integer(self.attr("n_ion_step"), "n_ion_step");
    const std::int64_t bias = integer(self.attr("n_bias_step"), "n_bias_step");
    const bool analysis_mode = py::bool_(py::getattr(tp, "analysis_mode", py::bool_(false)));
    run_directory().attr("begin_run")(self, rank, ion, bias, analysis_mode, py::cpp_function(&stored_identity));
}

void check_recording(py::object self) { run_directory().attr("check_held")(self); }

std::string before_recording(py::object self) {
    check_recording(self);
    if (integer(name("world").attr("rank"), "world.rank") != 0) return "";
    return py::str(run_directory().attr("move_earlier_run")(self));
}

std::string hold_run_directory(py::object self, py::object tp) {
    return py::str(run_directory().attr("hold_run_directory")(self, tp));
}

void follow_run_directory(py::object self) { run_directory().attr("follow_run_directory")(self); }

}  // namespace kovra::inspector
