#pragma once
/** Agreement on failure after a step that may fail on some processes only. */
#include <pybind11/pybind11.h>

#include <exception>
#include <initializer_list>
#include <string>

namespace kovra::py {

/// Run `step`; return the exception it threw (null when it succeeded), to hand to
/// agree_on_failure or to share otherwise.
template <class Step>
std::exception_ptr attempt(Step&& step) {
    try {
        step();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

/// Collective over `comm` (a kovra.mpi communicator, or any object with rank, size and
/// allgather_object or an in-place sum): every process of `comm` calls it once, with
/// the exception its step threw (null when the step succeeded); `what` names the step.
/// Alone (size 1) `error` is rethrown, if any, and nothing is communicated; otherwise
/// one small collective tells every process whether any failed, and then all throw:
/// the failing processes rethrow `error` itself, the others a Python exception of the
/// lowest-ranked failure's class when that class is built in or numpy's LinAlgError
/// (a class of one's own: its nearest such base, RuntimeError when none), its message
/// "<what> failed on process <r>: <Class>: <text>". Returns when no process failed.
/// This is kovra.mpi.raise_if_any, which it calls; its docstring has the details.
/// Call with the GIL held.
void agree_on_failure(pybind11::handle comm, const std::exception_ptr& error, const std::string& what);

/// The agreement over several communicators in turn, for a step after which processes
/// wait in collectives over more than one of them (k-point groups and the domains or
/// energies within each): a process that failed, or learnt of a failure over one
/// communicator, carries it into the agreement over the next. When the communicators
/// link every process of the job with every other (a k-point communicator and a domain
/// communicator of a k-point x domain layout, in either order), every process raises
/// if any failed; the others' message names the failing process in each communicator
/// on the way ("... failed on process 1: RuntimeError: ... failed on process 0: ...").
void agree_on_failure(std::initializer_list<pybind11::handle> comms, std::exception_ptr error,
                      const std::string& what);

/// kovra.mpi.check_same(value, comm, what): collective; ValueError on every process of
/// `comm` (or of each communicator of a tuple) unless `value` is the same on all of them.
/// `comm` None means the world. Call with the GIL held.
void check_same(pybind11::handle value, pybind11::handle comm, const std::string& what);

/// Marks a collective entry point of a compiled module while it runs, as
/// kovra.mpi.collective_call marks Python code: every process of its communicators runs
/// it, so what it reads of the model calculator that is computed on demand is computed
/// together with the others, and a Ctrl-C arriving inside is held until the next failure
/// agreement or until the entry point returns (then Python's SIGINT handler runs again
/// and raises it in the caller). Bind it with `collective_call` below.
class CollectiveCall {
public:
    CollectiveCall();
    ~CollectiveCall();
    CollectiveCall(const CollectiveCall&) = delete;
    CollectiveCall& operator=(const CollectiveCall&) = delete;

private:
    bool entered_ = false;
};

/// Call guard of a collective entry point: add_method(cls, "name", &f, ..., collective_call()).
using collective_call = pybind11::call_guard<CollectiveCall>;

}  // namespace kovra::py
