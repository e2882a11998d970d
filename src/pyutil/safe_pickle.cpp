#include "pyutil/safe_pickle.hpp"

#include "pyutil/errors.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <map>
#include <utility>

namespace kovra::py {
namespace {

namespace pb = pybind11;

/// Where an admitted global lives now: an importable module and an attribute of it.
/// A null module stands for NumPy's multiarray module, wherever the running NumPy keeps it.
struct Target {
    const char* module;
    const char* name;
};

constexpr const char* numpy_multiarray = nullptr;

/// The admitted globals under their Python 3 names (a pickle's Python 2 names are mapped
/// first, as the standard find_class maps them).
const std::map<std::pair<std::string, std::string>, Target>& base_globals() {
    static const auto table = [] {
        std::map<std::pair<std::string, std::string>, Target> t;
        for (const char* numpy_module : {"numpy.core.multiarray", "numpy._core.multiarray"}) {
            t[{numpy_module, "_reconstruct"}] = {numpy_multiarray, "_reconstruct"};
            t[{numpy_module, "scalar"}] = {numpy_multiarray, "scalar"};
        }
        t[{"numpy", "ndarray"}] = {"numpy", "ndarray"};
        t[{"numpy", "dtype"}] = {"numpy", "dtype"};
        t[{"_codecs", "encode"}] = {"_codecs", "encode"};
        // Protocols 0 and 1 rebuild instances with _reconstructor(cls, object, state).
        t[{"copyreg", "_reconstructor"}] = {"copyreg", "_reconstructor"};
        for (const char* type : {"complex", "float", "int", "bool", "set", "frozenset", "slice", "range",
                                 "bytes", "bytearray", "object"})
            t[{"builtins", type}] = {"builtins", type};
        t[{"collections", "OrderedDict"}] = {"collections", "OrderedDict"};
        t[{"kovra.transport.layer_blocks", "Tp_Layer_Blocks"}] = {"kovra.transport.layer_blocks", "Tp_Layer_Blocks"};
        t[{"kovra.transport.layer_blocks", "Block_Matrix"}] = {"kovra.transport.layer_blocks", "Block_Matrix"};
        return t;
    }();
    return table;
}

/// Python 2 names as Python 3 knows them (`__builtin__.xrange` -> `builtins.range`,
/// `copy_reg` -> `copyreg`). A subclass's find_class receives the names as written:
/// protocols 0 to 2 keep Python 2's.
std::pair<std::string, std::string> python3_name(const std::string& module, const std::string& name) {
    pb::object compat = pb::module_::import("_compat_pickle");
    pb::dict names = compat.attr("NAME_MAPPING");
    pb::dict modules = compat.attr("IMPORT_MAPPING");
    pb::tuple key = pb::make_tuple(module, name);
    if (names.contains(key)) {
        pb::tuple mapped = names[key];
        return {mapped[0].cast<std::string>(), mapped[1].cast<std::string>()};
    }
    if (modules.contains(module)) return {pb::str(modules[pb::str(module)]).cast<std::string>(), name};
    return {module, name};
}

pb::object numpy_multiarray_module() {
    try {
        return pb::module_::import("numpy._core.multiarray");
    } catch (pb::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return pb::module_::import("numpy.core.multiarray");
}

pb::object resolve(const Target& target) {
    pb::object module = (target.module == nullptr) ? numpy_multiarray_module()
                                                            : pb::module_::import(target.module);
    return module.attr(target.name);
}

/// getattr along a dotted qualified name ("Outer.Inner").
pb::object resolve_qualified(const std::string& module, const std::string& name) {
    pb::object obj = pb::module_::import(module.c_str());
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        obj = obj.attr(pb::str(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start)));
        if (dot == std::string::npos) return obj;
        start = dot + 1;
    }
}

pb::object find_class(pb::object self, pb::object module_obj, pb::object name_obj) {
    const std::string module = pb::str(module_obj);
    const std::string name = pb::str(name_obj);
    const auto [module3, name3] = python3_name(module, name);
    const auto& table = base_globals();
    if (auto it = table.find({module3, name3}); it != table.end()) return resolve(it->second);
    pb::object extra = self.attr("_kovra_extra");
    if (extra.attr("__contains__")(pb::make_tuple(module3, name3)).cast<bool>()) return resolve_qualified(module3, name3);
    const std::string written = module + "." + name, known = module3 + "." + name3;
    raise_python(pb::module_::import("pickle").attr("UnpicklingError"),
                 pb::str(self.attr("_kovra_source")).cast<std::string>() + ": refusing to load the global '" + written +
                     "'" + (known == written ? "" : " ('" + known + "')") +
                     ": this file may rebuild only NumPy arrays, builtin data types and kovra's block matrices");
}

/// pickle.Unpickler (the C one) with find_class overridden; made once per extension module.
pb::object unpickler_class() {
    PYBIND11_CONSTINIT static pb::gil_safe_call_once_and_store<pb::object> storage;
    return storage
        .call_once_and_store_result([] {
            pb::object base = pb::module_::import("_pickle").attr("Unpickler");
            pb::dict ns;
            ns["__module__"] = "kovra";
            ns["__qualname__"] = "SafeUnpickler";
            ns["__doc__"] = "Unpickler that rebuilds only allow-listed globals.";
            pb::object cls = pb::module_::import("builtins").attr("type")("SafeUnpickler", pb::make_tuple(base), ns);
            cls.attr("find_class") = pb::cpp_function(&find_class, pb::name("find_class"), pb::is_method(cls),
                                                      pb::arg("module"), pb::arg("name"));
            return cls;
        })
        .get_stored();
}

pb::frozenset as_set(const PickleGlobals& extra) {
    pb::set out;
    for (const auto& g : extra) out.add(pb::make_tuple(g.module, g.name));
    return pb::frozenset(out);
}

}  // namespace

PickleGlobals ase_atoms_globals() {
    PickleGlobals out;
    auto add = [&](std::string module, std::string name) {
        for (const auto& g : out)
            if (g.module == module && g.name == name) return;
        out.push_back({std::move(module), std::move(name)});
    };
    // Each class under the name its package exports and under where it is defined.
    auto add_class = [&](pb::handle cls) { add(pb::str(cls.attr("__module__")), pb::str(cls.attr("__qualname__"))); };
    add("ase.atoms", "Atoms");
    add("ase.cell", "Cell");
    add_class(pb::module_::import("ase.atoms").attr("Atoms"));
    add_class(pb::module_::import("ase.cell").attr("Cell"));
    pb::object constraints = pb::module_::import("ase.constraints");
    pb::object base = constraints.attr("FixConstraint");
    pb::object names = pb::getattr(constraints, "__all__", pb::list());
    for (auto item : names) {
        pb::object obj = pb::getattr(constraints, item, pb::none());
        if (!PyType_Check(obj.ptr()) || !PyObject_IsSubclass(obj.ptr(), base.ptr())) continue;
        add("ase.constraints", pb::str(item));
        add_class(obj);
    }
    return out;
}

pb::object safe_pickle_load(pb::handle file, const std::string& source, const PickleGlobals& extra) {
    pb::object unpickler = unpickler_class()(file);
    unpickler.attr("_kovra_source") = source;
    unpickler.attr("_kovra_extra") = as_set(extra);
    return unpickler.attr("load")();
}

pb::object safe_pickle_load_path(pb::handle path, const PickleGlobals& extra) {
    pb::object name = pb::module_::import("os").attr("fspath")(path);
    const std::string source = pb::str(name);
    pb::object file = pb::module_::import("builtins").attr("open")(name, "rb");
    pb::object out;
    try {
        out = safe_pickle_load(file, source, extra);
    } catch (...) {
        try {
            file.attr("close")();
        } catch (pb::error_already_set&) {
        }
        throw;
    }
    file.attr("close")();
    return out;
}

pb::object safe_pickle_loads(pb::handle data, const std::string& source, const PickleGlobals& extra) {
    return safe_pickle_load(pb::module_::import("io").attr("BytesIO")(data), source, extra);
}

}  // namespace kovra::py
