// The run directory and the run: one job at a time (and in a job the newest analysis
// object), taken by the first recorded step; an earlier run's files moved aside; which
// run a step file belongs to; a new run wherever the steps would no longer be of one
// (another model, another setting they depend on, another sweep). The bookkeeping of the
// directory only asks the operating system and lives in kovra.transport._run_directory;
// these call it with what the analysis object knows.
#include "inspector.hpp"

#include "pyutil/safe_pickle.hpp"

#include <string>
#include <vector>

namespace kovra::inspector {

namespace {

py::object run_directory() { return py::module_::import("kovra.transport._run_directory"); }

bool on_root() { return integer(name("world").attr("rank"), "world.rank") == 0; }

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

/// On world rank 0: `run_id` and `earlier_run_moved` of a run that begins at the object's
/// counters: at ionic step 0, bias step 0 a new identity, and an earlier run's files to be
/// moved aside; a resumed run continues the identity of the step file before its first
/// step (a new one when that has none).
void begin_run(py::object self, py::object tp) {
    const std::int64_t ion = integer(self.attr("n_ion_step"), "n_ion_step");
    const std::int64_t bias = integer(self.attr("n_bias_step"), "n_bias_step");
    const bool analysis_mode = py::bool_(py::getattr(tp, "analysis_mode", py::bool_(false)));
    run_directory().attr("begin_run")(self, 0, ion, bias, analysis_mode, py::cpp_function(&stored_identity));
}

/// A value the steps depend on, as its digest: equal where the values are equal (1 and
/// 1.0, -0.0 and 0.0, a list and the array of its numbers), another where they differ.
py::object settings_text(py::handle value) { return py::module_::import("kovra._digest").attr("digest")(value); }

/// What the steps of one run share, by name: what the calculator says its steps depend on
/// (tp._step_settings(): the model's values, the gate, the lead levels, the contour's
/// settings; a calculator without it, the count of models set on it and its lead levels),
/// kT, its analysis mode and recorded quantities, and the object's plot path, lead pairs
/// and analysis parameters. Each as its digest, read when a step is recorded, so a change
/// however made counts. The same on every process (the settings are agreed on).
py::dict run_settings(py::handle self, py::handle tp) {
    py::dict settings;
    py::object own = py::getattr(tp, "_step_settings", py::none());
    if (!own.is_none()) {
        for (auto item : py::dict(own())) settings[item.first] = settings_text(item.second);
    } else {
        py::object stamp = py::getattr(tp, "_analysis_stamp", py::none());
        settings["the model (set_model)"] = settings_text(stamp.is_none() ? stamp : py::object(stamp[py::int_(1)]));
        settings["lead_fermi"] = settings_text(py::getattr(tp, "lead_fermi", py::none()));
    }
    py::object contour = py::getattr(tp, "contour", py::none());
    settings["kT"] = settings_text(contour.is_none() ? contour : py::getattr(contour, "kt", py::none()));
    settings["analysis_mode"] = settings_text(py::bool_(py::getattr(tp, "analysis_mode", py::bool_(false))));
    settings["analysis_data_list"] = settings_text(py::getattr(tp, "analysis_data_list", py::none()));
    settings["the plot path"] = settings_text(py::getattr(self, "energies", py::none()));
    settings["lead_pairs"] = settings_text(py::getattr(self, "lead_pairs", py::none()));
    py::dict parameters;
    py::dict defaults = call(self, "set_default_analysis_parameters");
    for (auto item : defaults) {
        const std::string key = py::str(item.first);
        if (key != "energies" && key != "lead_pairs") parameters[item.first] = py::getattr(self, item.first, py::none());
    }
    settings["the analysis parameters"] = settings_text(parameters);
    return settings;
}

/// Why the next recorded step begins a new run ("" when it continues the run).
std::string new_run_reason(py::handle self, const py::dict& settings) {
    py::object sweep = py::getattr(self, "_new_run", py::bool_(false));
    py::object before = py::getattr(self, "_run_settings", py::none());
    std::vector<std::string> changed;
    if (py::isinstance<py::dict>(before)) {
        py::dict last(before);
        for (auto item : settings)
            if (!last.contains(item.first) || !py::object(last[item.first]).equal(item.second))
                changed.push_back(py::str(item.first));
    }
    if (changed.empty())
        return !kovra::py::truthy(sweep) ? "" : py::isinstance<py::str>(sweep) ? std::string(py::str(sweep))
                                                                               : "a new run was asked for";
    std::string names;
    for (std::size_t i = 0; i < changed.size(); ++i) names += (i ? ", " : "") + changed[i];
    return names + " changed since the run's last step: a run holds one model and one set of settings";
}

/// On world rank 0, before a step that writes bias step n_bias_step of ionic step
/// n_ion_step: RuntimeError when that step's file exists (a recorded step is never
/// written over), saying where the run there may go on.
void refuse_recorded_step(py::handle self, py::handle tp) {
    const std::int64_t ion = integer(self.attr("n_ion_step"), "n_ion_step");
    const std::int64_t bias = integer(self.attr("n_bias_step"), "n_bias_step");
    const bool analysis_mode = py::bool_(py::getattr(tp, "analysis_mode", py::bool_(false)));
    const std::string directory = "analysis_data/ionic_step_" + std::to_string(ion);
    const std::string prefix = directory + (analysis_mode ? "/abias_step_" : "/bias_step_");
    py::object exists = name("os").attr("path").attr("lexists");
    auto recorded = [&](std::int64_t n) { return py::bool_(exists(prefix + std::to_string(n))); };
    if (!recorded(bias)) return;
    std::int64_t next = bias + 1;
    while (recorded(next)) ++next;
    kovra::py::raise_python(
        PyExc_RuntimeError,
        "analysis: bias step " + std::to_string(bias) + " of ionic step " + std::to_string(ion) +
            " is recorded already (" + prefix + std::to_string(bias) +
            "): a recorded step is never written over, and this step records nothing. To go on with the run there, "
            "resume after its last step: tp.n_bias_step = " + std::to_string(next) +
            " before tp.initialize_analysis(); to record a new run from bias step 0, tp.n_bias_step = 0 (the steps "
            "there are then moved to analysis_data/earlier_run_<k>/)");
}

/// On world rank 0, once every process may record: the run's identity when a run begins
/// (`begins`), the move of an earlier run's files and, before a step that writes a step
/// file, the refusal of one that exists. Returns the log lines.
std::string begin_on_root(py::object self, py::object tp, bool begins, StepKind kind) {
    if (begins) begin_run(self, tp);
    const std::string moved = py::str(run_directory().attr("move_earlier_run")(self));
    if (kind != StepKind::ion) refuse_recorded_step(self, tp);
    return moved;
}

/// Every process raises when any failed: world rank 0's RuntimeError (a refusal: the
/// holder, the step recorded already) in its own words everywhere, any other failure as
/// kovra.mpi agrees on it.
void agree_on_refusal(py::handle world, const std::exception_ptr& error, const std::string& what) {
    py::object refusal = py::none();
    if (error && on_root()) {
        try {
            std::rethrow_exception(error);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_RuntimeError)) refusal = py::str(e.value());
        } catch (...) {
        }
    }
    refusal = py::module_::import("kovra.mpi").attr("broadcast")(refusal, 0, world);
    if (!refusal.is_none()) {
        if (error && on_root()) std::rethrow_exception(error);
        kovra::py::raise_python(PyExc_RuntimeError, py::str(refusal));
    }
    kovra::py::agree_on_failure(world, error, what);
}

}  // namespace

void init_run(py::object self) {
    self.attr("run_id") = py::none();
    self.attr("earlier_run_moved") = true;
    self.attr("_run_started") = false;
    self.attr("_new_run") = false;
    self.attr("_run_settings") = py::none();
    self.attr("_run_biases") = py::list();
}

void bind_run_directory(py::object self) { run_directory().attr("bind_run_directory")(self); }

void check_process(py::object self) { run_directory().attr("check_process")(self); }

void check_recording(py::object self) { run_directory().attr("check_held")(self); }

void begin_recording(py::object self, py::object tp, StepKind kind) {
    // A forked process is refused alone and at once: the job's other processes are not
    // there to agree with it.
    check_process(self);
    py::object world = name("world");
    const bool root = on_root();
    const bool started = kovra::py::truthy(py::getattr(self, "_run_started", py::bool_(false)));
    py::object ion = self.attr("n_ion_step"), bias = self.attr("n_bias_step");
    py::dict settings;
    std::string reason, said, moved;
    const char* step = kind == StepKind::ele ? "save_ele_step" : kind == StepKind::bias ? "save_bias_step"
                                                                                       : "save_ion_step";
    // Every process may record here (world rank 0 holds the directory) before world rank 0
    // moves anything: a step refused anywhere leaves the directory as it was.
    auto error = kovra::py::attempt([&] {
        settings = run_settings(self, tp);
        if (started) reason = new_run_reason(self, settings);
        if (root) said = py::str(run_directory().attr("take_run_directory")(self, tp));
        else check_recording(self);
    });
    agree_on_refusal(world, error, std::string(step) + " (the run directory)");
    error = kovra::py::attempt([&] {
        if (!reason.empty()) {
            self.attr("n_ion_step") = 0;
            self.attr("n_bias_step") = 0;
        }
        if (root) moved = begin_on_root(self, tp, !started || !reason.empty(), kind);
    });
    try {
        agree_on_refusal(world, error, std::string(step) + " (the run)");
    } catch (...) {
        self.attr("n_ion_step") = ion;  // the step was refused: the counters stay
        self.attr("n_bias_step") = bias;
        throw;
    }
    if (!reason.empty() || !started) self.attr("_run_biases") = py::list();
    if (!reason.empty()) {
        // What was recorded for a step of the run before belongs to it.
        self.attr("data") = py::dict();
        self.attr("n_ele_step") = 0;
        self.attr("overhead_data_saved") = false;
        self.attr("matrix_foot_print") = false;
    }
    self.attr("_run_started") = true;
    self.attr("_new_run") = false;
    self.attr("_run_settings") = settings;
    if (root && !said.empty()) tp.attr("text")(said);
    if (root && !reason.empty()) tp.attr("text")("analysis: a new run begins at bias step 0 (" + reason + ")");
    if (root && !moved.empty()) tp.attr("text")(moved);
}

void hold_on_root(py::object self, py::object tp) {
    if (!on_root()) return;
    const std::string said = py::str(run_directory().attr("take_run_directory")(self, tp));
    if (!said.empty()) tp.attr("text")(said);
}

}  // namespace kovra::inspector
