/*
 * Builds a Python class by calling the built-in type() and stores it in the module.
 */
#include "pyutil/classes.hpp"

namespace kovra::py {

pybind11::object make_class(pybind11::module_& module, const char* name, pybind11::tuple bases,
                            pybind11::dict ns, const char* doc) {
    // Written into the caller's own dict, replacing entries of the same name.
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    auto builtins = pybind11::module_::import("builtins");
    pybind11::object cls = builtins.attr("type")(name, bases, ns);
    module.attr(name) = cls;
    return cls;
}

}  // namespace kovra::py
