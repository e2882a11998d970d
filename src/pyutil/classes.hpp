#pragma once
/** Python classes whose methods are C++.
 *
 * Some classes must derive from Python classes (an xml.sax handler, a base class of
 * another module). They are made at module load with type(name, bases, namespace);
 * their methods are C++ functions bound as methods, and their state lives in the
 * instance __dict__.
 */
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace kovra::py {

/// type(name, bases, namespace) with __module__ set to the module's name; the class
/// is also bound in the module under `name`.
pybind11::object make_class(pybind11::module_& module, const char* name, pybind11::tuple bases,
                            pybind11::dict ns = pybind11::dict(), const char* doc = nullptr);

/// The compiled function `name` defined by `cls` itself, or None (also when only a base
/// class has it), so a method added to a subclass overrides an inherited one instead of
/// overloading it.
inline pybind11::object own_attribute(pybind11::handle cls, const char* name) {
    pybind11::object own = pybind11::reinterpret_borrow<pybind11::object>(
        PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name));
    // Only compiled functions can be chained as overloads; anything else is replaced.
    if (own && (PyCFunction_Check(own.ptr()) || PyInstanceMethod_Check(own.ptr()))) return own;
    return pybind11::none();
}

/// Bind a C++ callable as method `name` of a class made by make_class. The callable's
/// first parameter receives the instance (take it as pybind11::object).
template <class Func, class... Extra>
void add_method(pybind11::object& cls, const char* name, Func&& f, const Extra&... extra) {
    // pybind11 takes a function named __init__ or __setstate__ for the constructor of one
    // of its own classes (and reads the instance as its C++ holder); give those another
    // internal name: the class name, which also reads well in argument errors. They are
    // never overloaded, so the inherited slot wrapper is no sibling.
    std::string internal = name;
    pybind11::object sibling = own_attribute(cls, name);
    if (internal == "__init__" || internal == "__setstate__") {
        internal = pybind11::str(cls.attr("__name__")).cast<std::string>() +
                   (internal == "__init__" ? "" : ".__setstate__");
        sibling = pybind11::none();
    }
    cls.attr(name) = pybind11::cpp_function(std::forward<Func>(f), pybind11::name(internal.c_str()),
                                            pybind11::is_method(cls), pybind11::sibling(sibling), extra...);
}

/// Bind a C++ callable as a staticmethod of a class made by make_class.
template <class Func, class... Extra>
void add_staticmethod(pybind11::object& cls, const char* name, Func&& f, const Extra&... extra) {
    cls.attr(name) = pybind11::staticmethod(pybind11::cpp_function(
        std::forward<Func>(f), pybind11::name(name), pybind11::scope(cls),
        pybind11::sibling(own_attribute(cls, name)), extra...));
}

/// Bind a read-only property computed by a C++ getter (first parameter: the instance).
template <class Func>
void add_property(pybind11::object& cls, const char* name, Func&& getter, const char* doc = "") {
    auto builtins = pybind11::module_::import("builtins");
    cls.attr(name) = builtins.attr("property")(
        pybind11::cpp_function(std::forward<Func>(getter), pybind11::is_method(cls)), pybind11::none(),
        pybind11::none(), doc);
}

}  // namespace kovra::py
