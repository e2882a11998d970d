#include "pyutil/agree.hpp"

#include "pyutil/errors.hpp"

namespace kovra::py {

namespace {

// The Python exception object an exception pointer stands for (a C++ exception as the
// Python error it becomes at the module boundary). A Python error is read, not restored:
// pybind11 restores an error_already_set only once, when it leaves the module.
pybind11::object exception_object(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (pybind11::error_already_set& e) {
        return e.value();
    } catch (...) {
        set_error_from_current_exception();
    }
    pybind11::error_already_set fetched;
    return fetched.value();
}

}  // namespace

void agree_on_failure(pybind11::handle comm, const std::exception_ptr& error, const std::string& what) {
    pybind11::object reported = error ? exception_object(error) : pybind11::none();
    try {
        pybind11::module_::import("kovra.mpi").attr("raise_if_any")(reported, comm, what);
    } catch (pybind11::error_already_set&) {
        // The failing process throws its own exception as it was thrown, not the
        // Python object made of it for the others' report.
        if (error) std::rethrow_exception(error);
        throw;
    }
    if (error) std::rethrow_exception(error);
}

void check_same(pybind11::handle value, pybind11::handle comm, const std::string& what) {
    pybind11::module_ mpi = pybind11::module_::import("kovra.mpi");
    mpi.attr("check_same")(value, comm.is_none() ? pybind11::object(mpi.attr("world")) : pybind11::reinterpret_borrow<pybind11::object>(comm), what);
}

CollectiveCall::CollectiveCall() {
    try {
        pybind11::module_::import("kovra.mpi").attr("_enter_collective_call")();
        entered_ = true;
    } catch (pybind11::error_already_set&) {
        // Without kovra.mpi there is no depth to keep; the call goes on unmarked.
    }
}

CollectiveCall::~CollectiveCall() {
    if (!entered_) return;
    // Runs while an exception may be in flight: never throws, and leaves no Python error
    // set behind (a pybind11 error in flight holds its own).
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* mpi = PyImport_ImportModule("kovra.mpi");
    PyObject* raise_now = mpi ? PyObject_CallMethod(mpi, "_leave_collective_call", nullptr) : nullptr;
    const bool interrupt = raise_now && PyObject_IsTrue(raise_now) == 1;
    Py_XDECREF(raise_now);
    Py_XDECREF(mpi);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    // The held Ctrl-C goes back to Python's handler, which raises it in the caller.
    if (interrupt) PyErr_SetInterrupt();
}

void agree_on_failure(std::initializer_list<pybind11::handle> comms, std::exception_ptr error,
                      const std::string& what) {
    for (pybind11::handle comm : comms) error = attempt([&] { agree_on_failure(comm, error, what); });
    if (error) std::rethrow_exception(error);
}

}  // namespace kovra::py
