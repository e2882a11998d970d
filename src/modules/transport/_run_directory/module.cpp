// kovra.transport._run_directory: the run directory of a recording job: one job at a time,
// and in a job the newest analysis object (hold.cpp); an earlier run moved aside whole and
// the identity of every run (earlier_run.cpp).
//
// The analysis object (kovra.transport.inspector.Transport_Inspector) binds itself to its
// directory on every process when it is set up and takes the directory on world rank 0 at
// its first recorded step; the calculator asks held_by_another() before it writes its log
// file there. They call the operating system through the package's layer
// (pyutil/system.hpp); the state they keep (this process's holds) lives here, in one place
// for every caller.
#include "run_directory.hpp"

#include "pyutil/module_body.hpp"

namespace {

namespace py = pybind11;
namespace rd = kovra::run_directory;

}  // namespace

KOVRA_MODULE(_run_directory, m) {
    m.doc() = "The run directory of a recording job: one job at a time, and in a job the newest analysis object; an "
              "earlier run moved aside whole, and the identity of every run.";
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const rd::Failure& f) {
            kovra::system::raise_failure(f);
        }
    });
    m.def("bind_run_directory", &rd::bind_run_directory, py::arg("analysis"), R"doc(
On every process of the job, when the analysis object `analysis` is set up: it records
into the working directory of now (each recorded step checks that it still is), and it is
the newest analysis object of this process. A hold of another directory that it had ends.
Nothing is taken: the directory is taken by the object's first recorded step
(`take_run_directory`).
)doc");
    m.def("take_run_directory", &rd::take_run_directory, py::arg("analysis"), py::arg("tp") = py::none(), R"doc(
On world rank 0, at each recorded step of the analysis object `analysis` of the calculator
`tp`, before anything is written: the checks of `check_held`, and when the object holds
no directory yet, the take of the working directory through the kernel's lock of the
file "analysis_lock" there (the file alone where the file system offers no such lock),
until the object goes. In one process the object set up last takes it: one set up before
it that holds it records nothing more there, and one set up before it that asks while it
holds the directory is refused. Returns the lines for the log ("" for none);
RuntimeError naming the holder (or what stands at analysis_lock) when another job holds
it. Then ``tp._run_directory_held()`` is called when the calculator has it (the log is
written from then on), or ``tp._run_directory_refused()`` when the take failed.
)doc");
    m.def("check_process", &rd::check_process, py::arg("analysis"), R"doc(
RuntimeError when this process was forked from the one that set `analysis` up (a pool's
worker): it records nothing. Local: for a refusal before any collective call, which the
job's other processes would not join.
)doc");
    m.def("check_held", &rd::check_held, py::arg("analysis"), R"doc(
Before each recorded step, and again right before its files are written, on every
process: RuntimeError saying why, unless `analysis` may record: it holds none (it was not
set up in this process by its calculator: a copy, an unpickled object); this process was
forked from the one that set it up; the working directory is no longer the one of its
set-up; a newer analysis object of this process took the directory; or its lock file was
removed or replaced under the job, or the directory moved (the object then records
nothing more there).
)doc");
    m.def("check_still_held", &rd::check_still_held, R"doc(
Right before a file is written into the working directory of a run (world rank 0's step
file): RuntimeError when this process holds that directory and its lock file was
removed or replaced since it was taken, or the directory moved (the hold is then given
up: its analysis object records nothing more there). Nothing when this process holds
no run directory there.
)doc");
    m.def("held_by_another", &rd::held_by_another, R"doc(
Whether another process holds the working directory now (for a calculator deciding
whether to write its log there; nothing is taken or changed).
)doc");
    m.def("move_earlier_run", &rd::move_earlier_run, py::arg("analysis"), R"doc(
On world rank 0, once per new run before its first file: finish a move that a job ended
during, then move an earlier run's files (step and positions files of
analysis_data/ionic_step_<i>/, analysis_overhead, matrix_sample) to
analysis_data/earlier_run_<k>/ in one staged move that no failure or kill splits.
Returns the log lines, or "" when nothing moved. An object made otherwise than by the
constructor (without ``earlier_run_moved``) moves nothing.
)doc");
    m.def("begin_run", &rd::begin_run, py::arg("analysis"), py::arg("rank"), py::arg("ion"), py::arg("bias"),
          py::arg("analysis_mode"), py::arg("stored_identity"), R"doc(
Set ``run_id`` and ``earlier_run_moved`` of a new analysis object at ionic step `ion`,
bias step `bias` (world rank 0 holds the identity, None elsewhere): a run that starts at
0, 0 gets a new identity (32 hexadecimal digits from the system's randomness) and will
move an earlier run's files aside; a resumed run continues the identity of the step file
before its first step, read by `stored_identity(path)` ("" when that file holds none),
or gets a new one.
)doc");
    // A forked process holds nothing: its copies of the lock files' descriptors go. Once
    // per process, however often the module is imported again.
    static bool registered = false;
    if (!registered) {
        py::module_::import("os").attr("register_at_fork")(
            py::arg("after_in_child") = py::cpp_function(&rd::forget_holds_after_fork));
        registered = true;
    }
}
