// kovra.dft.atom.configurations: ground-state configurations of the elements with their
// orbital eigenvalues, the set-up generation parameter tables, the core-state count, the
// atomic data record, and the generator that rebuilds the configuration table.
//
// The module uses multi-phase initialisation with a creation slot of its own: the body runs
// once per process, a second import yields the module object of the first, and running the
// body on any other module object is refused.
#include <pybind11/pybind11.h>

#include "pyutil/errors.hpp"

#include <cstring>
#include <string>

#include "tables.hpp"

namespace py = pybind11;

namespace kovra::atom {
namespace py = ::pybind11;  // not the kovra::py helpers
namespace {

constexpr const char* module_doc = R"doc(Ground-state configurations of the elements and set-up generation parameters.

configurations
    Element symbol -> (Z, [(n, l, occ, eps), ...]) for Z = 1 to 102: the ground-state
    configuration of the neutral atom, one 4-tuple per subshell in a fixed order,
    with the subshell's eigenvalue eps in Hartree (non-relativistic Kohn-Sham LDA of the
    neutral atom). Z = 93 to 102 are derived from uranium's row and carry its eigenvalues.
parameters, parameters_extra, tf_parameters
    Element symbol -> dictionary of set-up generation parameters (core, rcut, vbar,
    rcutcomp, filter, empty_states, extra; name in parameters_extra).
core_states(symbol)
    Number of core states of the element, from the core of its entry in parameters.
AtomicData(name, Z, mass, radius, configuration)
    Plain record of its five arguments.

The eigenvalues of Z = 1 to 92 come from data/atomic-reference of the source tree:
computed there by tools/atomic_lda and validated against published reference values,
which the table carries verbatim where it has them (H, He, Li, Be, Fe, Cu, U).
_main(path=None) runs the table generator on that directory (or on path), as
tools/configurations_table.py does, and prints the regenerated table.
)doc";

/// The module object that the body initialised (or is initialising); one per process.
PyObject* first_module = nullptr;
// Tells a completed body from one still running: first_module is set before the body starts, this
// flag only after it has returned.
bool initialised = false;

/// Heavy actinides: derived from uranium's row with other 5f and 6d occupations.
struct DerivedRow {
    const char* symbol;
    int z;
    // Occupation written into the 5f entry of the copied uranium row.
    int occ_5f;
    // True leaves uranium's 6d entry as copied; false rewrites it with occupation 0.
    bool keep_6d;
};
// With uranium's single 6d electron kept or removed, the 5f and 6d occupations add up to Z - 88:
// Np has 4 + 1 = 5 for Z = 93, Pu has 6 + 0 = 6 for Z = 94. A changed row has to keep this sum, or
// the atom is no longer neutral.
constexpr DerivedRow derived_rows[] = {
    {"Np", 93, 4, true},   {"Pu", 94, 6, false},  {"Am", 95, 7, false}, {"Cm", 96, 7, true},
    {"Bk", 97, 9, false},  {"Cf", 98, 10, false}, {"Es", 99, 11, false}, {"Fm", 100, 12, false},
    {"Md", 101, 13, false}, {"No", 102, 14, false},
};

py::dict make_configurations() {
    py::dict table;
    for (std::size_t i = 0; i < element_row_count; ++i) {
        const ElementRow& row = element_rows[i];
        py::list nloe;
        for (std::size_t k = 0; k < row.count; ++k) {
            const OrbitalRow& s = row.states[k];
            nloe.append(py::make_tuple(s.n, s.l, s.occ, s.eps));
        }
        // The pair is an immutable tuple but its second item is a list, which add_derived_rows
        // relies on when it replaces single subshells.
        table[row.symbol] = py::make_tuple(row.z, nloe);
    }
    return table;
}

// Needs the module attributes copy and configurations, so body sets both before calling it.
void add_derived_rows(py::module_& m) {
    py::object deepcopy = m.attr("copy").attr("deepcopy");
    for (const DerivedRow& row : derived_rows) {
        // Each derived element gets a list of its own. Without the deep copy the assignments below
        // would also change uranium's row and those of the other derived elements.
        py::object own = deepcopy(m.attr("configurations")["U"])[py::int_(1)];
        py::dict update;
        update[row.symbol] = py::make_tuple(row.z, own);
        m.attr("configurations").attr("update")(update);
        // This is the list just stored, not a copy, so assigning to its items changes the table
        // itself.
        py::object nloe = m.attr("configurations")[row.symbol][py::int_(1)];
        // Positions 15 and 16 are taken to be the 5f and 6d entries of uranium's row. Reordering
        // that row in the element table would make these two lines overwrite other subshells.
        nloe[py::int_(15)] = py::make_tuple(5, 3, row.occ_5f, -0.366543);
        // The emptied subshell stays in the list with occupation 0, so the derived rows are as
        // long as uranium's.
        if (!row.keep_6d) nloe[py::int_(16)] = py::make_tuple(6, 2, 0, -0.14319);
    }
}

/// A module-level name, looked up at call time like a global of a Python function.
py::object global(const py::module_& m, const char* name) {
    // Reading the module's dictionary at each call means that a table rebound from Python is the
    // one used.
    py::dict ns = m.attr("__dict__");
    if (!ns.contains(name)) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return ns[name];
}

// Adds the number of subshells of a bracketed core element to the number of two-character labels
// after it. For "[Ne]3s3p", neon's 1s, 2s and 2p give 3 and the four remaining characters give 2,
// in total 5.
py::object core_states(const py::module_& m, const py::object& symbol) {
    py::object entry = global(m, "parameters")[symbol];
    // An entry without a core counts as an empty string and yields 0 core states.
    py::object core = entry.attr("get")("core", "");
    long j = 0;
    if (py::bool_(core.attr("startswith")("["))) {
        // Exactly one closing bracket is accepted. "[Ne]" splits into "[Ne" and an empty rest,
        // which is valid; without a bracket there is one piece, with two brackets three, and both
        // raise ValueError.
        py::list pieces = core.attr("split")("]");
        const auto count = py::len(pieces);
        if (count < 2) {
            throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
        }
        if (count > 2) throw py::value_error("too many values to unpack (expected 2)");
        py::object a = pieces[0];
        core = pieces[1];
        // Drops the opening bracket: "[Ne" becomes "Ne".
        py::object core_symbol = a[py::slice(py::int_(1), py::none(), py::none())];
        j = static_cast<long>(py::len(global(m, "configurations")[core_symbol][py::int_(1)]));
    }
    // Without a bracketed element j is 0, so "1s2s2p" gives 6 / 2 = 3.
    return py::int_(j + static_cast<long>(py::len(core)) / 2);
}

/// Runs f, turning C++ and Python exceptions into a set Python error (returns nullptr).
template <class F>
PyObject* guarded(F&& f) {
    try {
        // The reference is released to the interpreter, which expects a new one from a C function;
        // otherwise the temporary object would drop it on return.
        return f().release().ptr();
    } catch (...) {
        ::kovra::py::set_error_from_current_exception();
    }
    // A null result with an error set is how a C function reports an exception to the interpreter.
    return nullptr;
}

// core_states(symbol): one positional argument, as METH_O makes it; self is the module.
PyObject* core_states_entry(PyObject* module, PyObject* symbol) {
    return guarded([&] {
        return core_states(py::reinterpret_borrow<py::module_>(module), py::reinterpret_borrow<py::object>(symbol));
    });
}

// The function object keeps a pointer to this record, so it must live as long as the process and
// cannot be a local variable.
PyMethodDef core_states_def = {"core_states", core_states_entry, METH_O,
                               "Method returning the number of core states for given element."};

// AtomicData.__init__(self, name, Z, mass, radius, configuration): stores each argument as is.
PyObject* atomic_data_init(PyObject*, PyObject* args, PyObject* kwargs) {
    // The list serves twice, as argument names for the parser and as attribute names in the loop
    // below, so its order must match that of values. The null entry ends it for the parser.
    static const char* keywords[] = {"name", "Z", "mass", "radius", "configuration", nullptr};
    // The instance method passes the instance first.
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "__init__() needs an instance");
        return nullptr;
    }
    PyObject* self = PyTuple_GET_ITEM(args, 0);
    py::object rest = py::reinterpret_steal<py::object>(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
    if (!rest) return nullptr;
    PyObject* values[5];
    // The parser stores borrowed references. They stay valid through the loop because rest and
    // kwargs still hold the objects, and setting an attribute takes a reference of its own.
    if (!PyArg_ParseTupleAndKeywords(rest.ptr(), kwargs, "OOOOO:__init__", const_cast<char**>(keywords), &values[0],
                                     &values[1], &values[2], &values[3], &values[4])) {
        return nullptr;
    }
    for (int i = 0; i < 5; ++i) {
        if (PyObject_SetAttrString(self, keywords[i], values[i]) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// The flags tell the interpreter to call this with three arguments although the field has a
// two-argument type. The detour through void (*)() makes the cast between the two function types
// explicit.
PyMethodDef atomic_data_init_def = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(atomic_data_init)),
                                    METH_VARARGS | METH_KEYWORDS, nullptr};

// Four steps up from the module's directory lead to the source root: /src/python/kovra/dft/atom
// gives /src/data/atomic-reference/.
std::string data_directory(const py::module_& m) {
    auto os_path = py::module_::import("os.path");
    py::object here = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
    // python/kovra/dft/atom/ in the source tree -> data/atomic-reference/
    py::object dir = os_path.attr("normpath")(os_path.attr("join")(here, "..", "..", "..", "..", "data",
                                                                   "atomic-reference"));
    // normpath leaves no slash at the end, and the generator appends file names directly to this
    // string.
    return py::str(dir).cast<std::string>() + "/";
}

void body(py::module_ m) {
    m.attr("copy") = py::module_::import("copy");

    m.attr("configurations") = make_configurations();
    add_derived_rows(m);

    m.attr("parameters") = make_parameters();
    m.attr("parameters_extra") = make_parameters_extra();
    m.attr("tf_parameters") = make_tf_parameters();

    {
        py::dict ns;
        // Set by hand because type() would otherwise take the module name from whichever Python
        // frame is running the import.
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = "AtomicData";
        // A built-in function does not bind to an instance by itself. The instance-method wrapper
        // makes it do so, which is why atomic_data_init finds the instance as its first argument.
        ns["__init__"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(
            py::reinterpret_steal<py::object>(PyCFunction_New(&atomic_data_init_def, nullptr)).ptr()));
        m.attr("AtomicData") = py::module_::import("builtins").attr("type")("AtomicData", py::make_tuple(), ns);
    }
    {
        py::object name = m.attr("__name__");
        // The module is passed as the function's self, and core_states_entry uses it to look up
        // the tables. The third argument becomes the function's __module__.
        m.attr("core_states") =
            py::reinterpret_steal<py::object>(PyCFunction_NewEx(&core_states_def, m.ptr(), name.ptr()));
    }

    {
        // The docstring below begins with its own signature, so the generated one is switched off.
        // The setting ends with this block.
        py::options options;
        options.disable_function_signatures();
        m.def(
            "_main",
            [m](py::object path) {
                // Anything but None goes through str(), so a pathlib.Path works as well as a
                // string.
                std::string dir = path.is_none() ? data_directory(m) : py::str(path).cast<std::string>();
                if (dir.empty() || dir.back() != '/') dir += '/';  // file names are appended to it
                py::dict ns;
                ns["__name__"] = "__main__";
                try {
                    run_generator(ns, dir);
                } catch (...) {
                    ns.clear();  // get_occupations refers to the namespace: break the cycle
                    throw;
                }
                ns.clear();
            },
            py::arg("path") = py::none(),
            "_main(path=None)\n\n"
            "Run the configuration table generator, as executing this module as the main program\n"
            "would: read the configuration list file \"configurations\" and the eigenvalue files\n"
            "\"LDA/neutrals/<ZZ><Sym>\" under the directory path (by default the\n"
            "source tree's data/atomic-reference/) and print the regenerated table to sys.stdout.\n"
            "Launcher: tools/configurations_table.py. Returns None; raises the interpreter's\n"
            "error of the first file or entry that cannot be read, having printed nothing.");
    }

    // This has to come last: run_generator rebinds configurations in the namespace it is given,
    // which here is the module's own.
    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) {
        run_generator(m.attr("__dict__"), data_directory(m));
    }
}

// The module is created by hand instead of by the import machinery so that a second import can
// receive the first object again.
PyObject* create(PyObject* spec, PyModuleDef*) {
    if (first_module != nullptr) {
        Py_INCREF(first_module);
        return first_module;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    PyObject* m = PyModule_NewObject(name);
    Py_DECREF(name);
    if (m == nullptr) return nullptr;
    // One reference belongs to first_module, the other goes to the caller.
    Py_INCREF(m);
    first_module = m;
    return m;
}

int exec(PyObject* m) {
    // On a repeated import the body is skipped, so changes made to the tables since the first
    // import survive.
    if (m == first_module && initialised) return 0;
    if (first_module != nullptr && m != first_module) {
        PyErr_SetString(PyExc_RuntimeError,
                        "kovra.dft.atom.configurations is initialised once per process: "
                        "a second initialisation is refused");
        return -1;
    }
    // first_module can be empty here when a failed load has cleared it and the body is run again
    // on a module created earlier. That module then becomes the one of the process.
    if (first_module == nullptr) {
        Py_INCREF(m);
        first_module = m;
    }
    try {
        body(py::reinterpret_borrow<py::module_>(m));
        initialised = true;
        return 0;
    } catch (...) {
        ::kovra::py::set_error_from_current_exception();
    }
    // A failed load keeps no module: the next import starts again.
    Py_CLEAR(first_module);
    return -1;
}

// The interpreter runs create first and then exec on its result. From Python 3.12 on, the extra
// slot refuses sub-interpreters that need support for several interpreters, as first_module and
// initialised are shared by the whole process.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// The state size is 0 because the state lives in static variables; multi-phase initialisation does
// not accept a negative size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "configurations", module_doc, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kovra::atom

extern "C" PYBIND11_EXPORT PyObject* PyInit_configurations() {
    const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    const char* running = Py_GetVersion();
    const std::size_t len = std::strlen(compiled);
    // A matching prefix is not enough: "3.1" also begins "3.12.4", so the character after it must
    // not be a digit.
    if (std::strncmp(running, compiled, len) != 0 || (running[len] >= '0' && running[len] <= '9')) {
        PyErr_Format(PyExc_ImportError, "kovra.dft.atom.configurations was built for Python %s, not %s", compiled,
                     running);
        return nullptr;
    }
    try {
        // The body uses pybind11 objects and functions, so the library's shared data must exist
        // before it runs. This entry point is written without PYBIND11_MODULE, which would
        // otherwise see to it.
        pybind11::detail::ensure_internals();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    // Returns the definition, not a finished module; the import machinery then works through its
    // slots.
    return PyModuleDef_Init(&kovra::atom::module_def);
}
