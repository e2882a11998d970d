#pragma once
// What the module binds: the hold of a run directory (hold.cpp), the move of an earlier
// run and the run identity (earlier_run.cpp). Both reach the system through the
// package's layer of system calls (pyutil/system.hpp), whose names they use as their own.
#include "pyutil/system.hpp"

#include <cstdint>
#include <string>

namespace kovra::run_directory {

using namespace kovra::system;
namespace py = pybind11;

/// hold.cpp: on every process of the job, when the analysis object `analysis` is set up:
/// it records into the working directory of now, and is the newest of this process.
void bind_run_directory(py::object analysis);

/// hold.cpp: on world rank 0, at a recorded step of `analysis` (of the calculator `tp`):
/// take the working directory when the object holds it not yet, else check the hold (the
/// lines for the log).
std::string take_run_directory(py::object analysis, py::object tp);

/// hold.cpp: RuntimeError when this process was forked from the one that set `analysis`
/// up (it records nothing).
void check_process(py::object analysis);

/// hold.cpp: RuntimeError unless `analysis` may record a step now.
void check_held(py::object analysis);

/// hold.cpp: RuntimeError when this process holds the working directory and its lock
/// file is no longer the one taken.
void check_still_held();

/// hold.cpp: whether another process holds the working directory now.
bool held_by_another();

/// hold.cpp: a forked process's holds are its parent's.
void forget_holds_after_fork();

/// earlier_run.cpp: move an earlier run aside (the lines for the log); set the run's
/// identity.
std::string move_earlier_run(py::object analysis);
void begin_run(py::object analysis, std::int64_t rank, std::int64_t ion, std::int64_t bias, bool analysis_mode,
               py::object stored_identity);

}  // namespace kovra::run_directory
