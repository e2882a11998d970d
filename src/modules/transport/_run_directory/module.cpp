// kovra.transport._run_directory: the run directory of a recording job: one job at a
// time (hold.cpp), an earlier run moved aside whole and the identity of every run
// (earlier_run.cpp).
//
// The analysis object (kovra.transport.inspector.Transport_Inspector) calls these on world
// rank 0, and the calculator asks held_by_another() before it writes its log file there.
// They only ask the operating system, through the `os` module, whose functions are looked
// up at every call (a test may stand a failing double in for any). The state they keep
// (this process's holds) lives here, in one place for every caller.
#include "run_directory.hpp"

#include "pyutil/module_body.hpp"

namespace {

namespace py = pybind11;
namespace rd = kovra::run_directory;

}  // namespace

KOVRA_MODULE(_run_directory, m) {
    m.doc() = "The run directory of a recording job: one job at a time, an earlier run moved aside whole, and the "
              "identity of every run.";
    m.def("hold_run_directory", &rd::hold_run_directory, py::arg("analysis"), py::arg("tp") = py::none(), R"doc(
Hold the working directory for the analysis object `analysis` of the calculator `tp`
while both live, through the kernel's lock of the file "analysis_lock" there (the file
alone where the file system offers no such lock). Returns the lines for the log ("" for
none); RuntimeError naming the holder (or what stands at analysis_lock) when it cannot
be held. Analysis objects of one calculator share the hold. Once it is held,
``tp._run_directory_held()`` is called when the calculator has it (the calculator opens
its log then).
)doc");
    m.def("held_by_another", &rd::held_by_another, R"doc(
Whether the working directory is held now, by another job or by an analysis object of
this process (for a calculator deciding whether to write its log there; nothing is
taken or changed).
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
    m.def("_kernel_lock", &rd::kernel_lock, py::arg("fd"), R"doc(
Take the write lock of the open file description `fd` without waiting: True when taken,
False when another open file description holds it; OSError when the file system offers
none (ENOLCK, EOPNOTSUPP, ENOTSUP, EINVAL, ENOSYS) or fails otherwise. The hold looks
this attribute up at each take.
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
