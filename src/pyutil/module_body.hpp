#pragma once
/** Extension modules whose body does work when imported.
 *
 * PYBIND11_MODULE turns every exception raised while the module body runs into
 * ImportError("initialization failed"). A module whose body runs a check or loads its
 * dependencies must let the importer see the exception itself, as importing a Python
 * module would (an AssertionError stays an AssertionError, an ImportError keeps its
 * message). KOVRA_MODULE(name, m) { ... } is used like PYBIND11_MODULE and does that.
 * The body runs once per import: a module removed from sys.modules runs it again.
 */
#include <pybind11/pybind11.h>

namespace kovra::py::detail {
/// Run `body` on the new module; on failure set the Python error and return -1.
int run_module_body(PyObject* module, void (*body)(pybind11::module_&));
}  // namespace kovra::py::detail

#define KOVRA_MODULE(name, variable)                                                         \
    static void kovra_module_body_##name(::pybind11::module_&);                              \
    static int kovra_module_exec_##name(PyObject* module) {                                  \
        return ::kovra::py::detail::run_module_body(module, &kovra_module_body_##name);      \
    }                                                                                        \
    static PyModuleDef_Slot kovra_module_slots_##name[] = {                                  \
        {Py_mod_exec, reinterpret_cast<void*>(&kovra_module_exec_##name)}, {0, nullptr}};    \
    static PyModuleDef kovra_module_def_##name = {                                           \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, kovra_module_slots_##name,        \
        nullptr, nullptr, nullptr};                                                          \
    PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&kovra_module_def_##name); }    \
    static void kovra_module_body_##name(::pybind11::module_& variable)
