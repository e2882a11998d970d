/*
 * Does in C++ what a from-import statement does, copying attributes of an imported module into
 * another and building the ImportError for a missing name by hand.
 */
#include "pyutil/imports.hpp"

#include <string>

namespace kovra::py {

void import_from(pybind11::module_& m, const char* module, std::initializer_list<const char*> names) {
    namespace pb = pybind11;
    using namespace pb::literals;
    pb::module_ source = pb::module_::import(module);
    for (const char* name : names) {
        if (!pb::hasattr(source, name)) {
            pb::object path = pb::getattr(source, "__file__", pb::none());
            const std::string where = path.is_none() ? "unknown location" : std::string(pb::str(path));
            // Built by calling the class, since name and path are keyword arguments; name is the
            // source module, not the missing attribute.
            pb::object error = pb::handle(PyExc_ImportError)(
                "cannot import name '" + std::string(name) + "' from '" + module + "' (" + where + ")",
                "name"_a = module, "path"_a = path);
            PyErr_SetObject(PyExc_ImportError, error.ptr());
            throw pb::error_already_set();
        }
        m.attr(name) = source.attr(name);
    }
}

}  // namespace kovra::py
