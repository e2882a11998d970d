#include "pyutil/safe_pickle.hpp"

#include "pyutil/data_file.hpp"
#include "pyutil/errors.hpp"
#include "pyutil/read_budget.hpp"
#include "pyutil/safe_pickle_numpy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kovra::py {
namespace {

namespace pb = pybind11;
using detail::Refused;

/// What an admitted global may do in a file.
enum class Role {
    reconstruct,    // numpy's _reconstruct: an empty array, filled by BUILD
    ndarray,        // numpy.ndarray: only as _reconstruct's first argument
    dtype,          // numpy.dtype: an element type, completed by BUILD
    scalar,         // numpy's scalar: a NumPy scalar
    encode,         // _codecs.encode(text, "latin1"): bytes at protocols 0 to 2
    reconstructor,  // copyreg._reconstructor(cls, object, None): an instance at protocols 0 and 1
    builtin,        // a builtin data type, called with data arguments
    object,         // builtins.object: only as _reconstructor's base
    instance,       // a class whose instances a file holds (state into the instance's __dict__)
};

/// Where an admitted global lives now: an importable module and an attribute of it.
/// A null module stands for NumPy's multiarray module, wherever the running NumPy keeps it.
struct Target {
    const char* module;
    const char* name;
    Role role;
};

constexpr const char* numpy_multiarray = nullptr;

/// The admitted globals under their Python 3 names (a pickle's Python 2 names are mapped
/// first, as the standard find_class maps them).
const std::map<std::pair<std::string, std::string>, Target>& base_globals() {
    static const auto table = [] {
        std::map<std::pair<std::string, std::string>, Target> t;
        for (const char* numpy_module : {"numpy.core.multiarray", "numpy._core.multiarray"}) {
            t[{numpy_module, "_reconstruct"}] = {numpy_multiarray, "_reconstruct", Role::reconstruct};
            t[{numpy_module, "scalar"}] = {numpy_multiarray, "scalar", Role::scalar};
        }
        t[{"numpy", "ndarray"}] = {"numpy", "ndarray", Role::ndarray};
        t[{"numpy", "dtype"}] = {"numpy", "dtype", Role::dtype};
        t[{"_codecs", "encode"}] = {"_codecs", "encode", Role::encode};
        t[{"copyreg", "_reconstructor"}] = {"copyreg", "_reconstructor", Role::reconstructor};
        for (const char* type :
             {"complex", "float", "int", "bool", "set", "frozenset", "slice", "bytes", "bytearray"})
            t[{"builtins", type}] = {"builtins", type, Role::builtin};
        t[{"builtins", "object"}] = {"builtins", "object", Role::object};
        t[{"collections", "OrderedDict"}] = {"collections", "OrderedDict", Role::builtin};
        t[{"kovra.transport.layer_blocks", "Tp_Layer_Blocks"}] = {"kovra.transport.layer_blocks", "Tp_Layer_Blocks",
                                                                   Role::instance};
        t[{"kovra.transport.layer_blocks", "Block_Matrix"}] = {"kovra.transport.layer_blocks", "Block_Matrix",
                                                                Role::instance};
        return t;
    }();
    return table;
}

/// Python 2 names as Python 3 knows them (`__builtin__.xrange` -> `builtins.range`,
/// `copy_reg` -> `copyreg`), as the standard unpickler maps them at protocols 0 to 2.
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

std::string type_name(pb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

/// A module or name of GLOBAL, as UTF-8 (UnicodeDecodeError otherwise).
std::string utf8(const std::string& s) {
    PyObject* v = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!v) throw pb::error_already_set();
    Py_DECREF(v);
    return s;
}

/// What an object is, for a refusal: a class, module or function by name.
std::string describe(pb::handle obj) {
    if (PyType_Check(obj.ptr()) || PyModule_Check(obj.ptr()) || PyFunction_Check(obj.ptr()) ||
        PyCFunction_Check(obj.ptr()) || PyMethod_Check(obj.ptr())) {
        const char* what = PyType_Check(obj.ptr()) ? "the class" : PyModule_Check(obj.ptr()) ? "the module" : "the function";
        pb::object name = pb::getattr(obj, "__qualname__", pb::getattr(obj, "__name__", pb::none()));
        pb::object module = pb::getattr(obj, "__module__", pb::none());
        std::string text = name.is_none() ? type_name(obj) : std::string(pb::str(name));
        if (!module.is_none() && !PyModule_Check(obj.ptr())) text = std::string(pb::str(module)) + "." + text;
        return std::string(what) + " '" + text + "'";
    }
    return std::string("a ") + type_name(obj);
}

/// How deeply a file may nest containers (tuples, lists, dicts, sets, instances) inside
/// one another. The package's files nest a few levels (an instance's state dict, a list
/// of layers, a list of index arrays); the bound keeps every recursion over what a file
/// holds short: hashing a tuple recurses in C without a limit of its own, and a tuple
/// nested 200,000 deep as a dict key or set item overflows the C stack.
constexpr std::uint32_t max_depth = 100;

/// The bytes counted for each slot of a container (a pointer, an element of an array
/// made of it).
constexpr std::uint64_t slot_bytes = 8;

/// What an object on the loader's stack or in its memo nests and expands to (see Loader).
struct Meta {
    std::uint32_t depth = 0;
    std::uint64_t size = 0;
};

/// Exceptions of the stream itself, raised with the file's name in front.
struct Truncated {};  // pickle.UnpicklingError("pickle data was truncated")
struct RanOut {};     // EOFError("Ran out of input"): nothing where an opcode should be

/// The pickle machine: the opcodes of protocols 0 to 5, with every object a file makes
/// going through the checks of its kind. It reads the whole file from memory, so no
/// length in the file can make it allocate more than the file holds, and it counts what
/// each object expands to through shared references before anything is built of it.
class Loader {
public:
    Loader(const char* data, std::size_t size, const PickleGlobals& extra)
        : p_(reinterpret_cast<const unsigned char*>(data)),
          end_(p_ + size),
          extra_(extra),
          memo_(16, SaltedHash{new_salt()}),
          budget_(size) {}

    pb::object load();

private:
    // ---- input ----
    const unsigned char* take(std::size_t n) {
        if (n > static_cast<std::size_t>(end_ - p_)) throw Truncated{};
        const unsigned char* at = p_;
        p_ += n;
        return at;
    }
    std::uint64_t little(std::size_t n) {
        const unsigned char* at = take(n);
        std::uint64_t v = 0;
        for (std::size_t i = n; i-- > 0;) v = (v << 8) | at[i];
        return v;
    }
    /// One line of a text opcode, without its newline.
    std::string line() {
        const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
        if (!nl) throw Truncated{};
        std::string out(reinterpret_cast<const char*>(p_), static_cast<const unsigned char*>(nl) - p_);
        p_ = static_cast<const unsigned char*>(nl) + 1;
        return out;
    }
    std::size_t length(std::uint64_t n) {
        if (n > static_cast<std::uint64_t>(end_ - p_)) throw Truncated{};
        return static_cast<std::size_t>(n);
    }

    // ---- stack, marks, memo ----
    // Each stack entry has beside it (meta_) how deeply it nests containers (0 for what
    // holds none) and what it expands to: its own bytes and those of everything it holds,
    // each shared reference counted again. A container that may still grow (list, dict,
    // set, instance, an array before its state) holds `mutable_depth` there, and its
    // figures live in nesting_.
    static constexpr std::uint32_t mutable_depth = 0xffffffffu;
    static constexpr Meta growing{mutable_depth, 0};
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void push(pb::object obj, Meta meta = {}) {
        stack_.push_back(std::move(obj));
        meta_.push_back(meta);
    }
    pb::object pop() {
        if (stack_.size() <= fence()) throw Refused("unpickling stack underflow");
        pb::object top = std::move(stack_.back());
        stack_.pop_back();
        popped_ = meta_.back();
        meta_.pop_back();
        return top;
    }
    pb::handle top() const {
        if (stack_.size() <= fence()) throw Refused("unpickling stack underflow");
        return stack_.back();
    }
    void truncate(std::size_t at) {
        stack_.resize(at);
        meta_.resize(at);
    }
    /// Pop the last mark; the items above it start at the returned index.
    std::size_t pop_mark() {
        if (marks_.empty()) throw Refused("could not find MARK");
        const std::size_t at = marks_.back();
        marks_.pop_back();
        return at;
    }
    /// The items from `at` on as a tuple, and its depth and size.
    pb::tuple tuple_from(std::size_t at, Meta& meta) {
        meta = above(at, "a tuple");
        pb::tuple t(stack_.size() - at);
        for (std::size_t i = at; i < stack_.size(); ++i) t[i - at] = std::move(stack_[i]);
        truncate(at);
        return t;
    }

    // ---- nesting and sizes ----
    struct Nesting {
        std::uint32_t depth;
        bool sealed;     // an item of another container: it may not grow any more
        PyObject* type;  // the type it was recorded with: a reused address is not it
        std::uint64_t size;
        KeyTally keys;   // keys by hash, for a dict or set of tally_from keys or more
    };
    bool is_mutable(pb::handle h) const {
        PyObject* o = h.ptr();
        return PyList_CheckExact(o) || PyDict_Check(o) || PySet_CheckExact(o) ||
               instance_classes_.count(reinterpret_cast<PyObject*>(Py_TYPE(o))) != 0 || numpy_.is_array(h);
    }
    /// Push an object a call made from arguments of `args` (their depth and size).
    void push_made(pb::object obj, Meta args) {
        PyObject* o = obj.ptr();
        if (is_mutable(obj)) {
            // An array holds no container; its size is its data, once BUILD gives it.
            const bool array = numpy_.is_array(obj);
            record(obj, array ? 0 : std::max<std::uint32_t>(args.depth, 1), array ? 0 : args.size);
            push(std::move(obj), growing);
        } else {
            const bool holds = PyTuple_CheckExact(o) || PyFrozenSet_CheckExact(o) || PySlice_Check(o);
            push(std::move(obj), {holds ? std::max<std::uint32_t>(args.depth, 1) : 0, args.size});
        }
    }
    /// A mutable container this load made, at its depth (1: it holds no container).
    void record(pb::handle obj, std::uint32_t depth, std::uint64_t size = 0) {
        nesting_[obj.ptr()] = Nesting{depth, false, reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), checked(size), {}};
    }
    Nesting* nesting_of(pb::handle obj) {
        auto it = nesting_.find(obj.ptr());
        if (it == nesting_.end() || it->second.type != reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))) return nullptr;
        return &it->second;
    }
    /// The figures of an entry taken as an item of something: a mutable container is
    /// from now on sealed (see grow).
    Meta resolve(pb::handle obj, Meta meta) {
        if (meta.depth != mutable_depth) return meta;
        Nesting* n = nesting_of(obj);
        if (!n) return {1, 0};
        n->sealed = true;
        return {n->depth, n->size};
    }
    /// The depth and size of a container of the stack items from `at` on, refused beyond
    /// max_depth or the file's budget before anything is built from them.
    Meta above(std::size_t at, const char* what) {
        Meta out{1, 0};
        for (std::size_t i = at; i < stack_.size(); ++i) {
            const Meta item = resolve(stack_[i], meta_[i]);
            out.depth = std::max(out.depth, item.depth + 1);
            out.size = saturating_add(out.size, saturating_add(slot_bytes, item.size));
        }
        if (out.depth > max_depth) too_deep(what);
        checked(out.size);
        return out;
    }
    [[noreturn]] static void too_deep(const char* what) {
        throw Refused(std::string(what) + " nested more than " + std::to_string(max_depth) +
                      " levels deep: the package's files nest far less");
    }
    /// `size`, when the file may make an object of it (see ExpansionBudget).
    std::uint64_t checked(std::uint64_t size) const {
        try {
            return budget_.checked(size);
        } catch (const BeyondFile& beyond) {
            throw Refused("its objects expand to " + std::to_string(beyond.size) +
                          " bytes or more where shared references are counted again, more than " +
                          std::to_string(expansion_factor) + " times the " + std::to_string(budget_.file_bytes()) +
                          " bytes of the file: a reader would build all of it (the package's files share "
                          "little)");
        }
    }
    /// `target` receives items of depth up to `depth` - 1 and `added` bytes. A container
    /// that already sits inside another may not grow afterwards: the depth and size
    /// counted for what holds it would no longer bound it (the package's files fill a
    /// container before they use it, and hold no cycles).
    Nesting& grow(pb::handle target, std::uint32_t depth, std::uint64_t added, const char* what) {
        Nesting* n = nesting_of(target);
        if (!n) {
            record(target, depth, added);
            return *nesting_of(target);
        }
        if (n->sealed && (depth > n->depth || added > 0))
            throw Refused(std::string(what) + " on a container that already sits inside another (a cycle, or "
                                              "a container filled after it was used): not admitted");
        n->depth = std::max(n->depth, depth);
        n->size = checked(saturating_add(n->size, added));
        return *n;
    }
    /// Put `key` (and `value`, for a dict) into the dict or set `target`, refused when it
    /// would be one key too many of one hash (see max_same_hash).
    void insert(pb::handle target, Nesting& n, PyObject* key, PyObject* value) {
        if (!n.keys.insert(target.ptr(), key, value, salt_))
            throw Refused(std::string("more than ") + std::to_string(max_same_hash) + " different " +
                          (value == nullptr ? "items of a set" : "keys of a dict") + " of one hash value (" +
                          type_name(key) + "s chosen to collide make a load take quadratic time)");
    }
    void put(std::uint64_t index) {
        if (stack_.size() <= fence()) throw Refused("unpickling stack underflow");
        // The pickler numbers its entries 0, 1, 2, ...: those go into a vector; any other
        // index into the salted table (a vector as long as the largest would let a file of
        // a few bytes ask for gigabytes).
        auto entry = std::make_pair(stack_.back(), meta_.back());
        if (index < dense_memo_.size() || index < 2 * memo_count_ + 1024) {
            if (index >= dense_memo_.size()) dense_memo_.resize(index + 1);
            if (!dense_memo_[index].first) ++memo_count_;
            dense_memo_[index] = std::move(entry);
            return;
        }
        auto [it, fresh] = memo_.insert_or_assign(index, std::move(entry));
        if (fresh) ++memo_count_;
    }
    void get(std::uint64_t index) {
        if (index < dense_memo_.size() && dense_memo_[index].first) {
            push(dense_memo_[index].first, dense_memo_[index].second);
            return;
        }
        auto it = memo_.find(index);
        if (it == memo_.end()) throw Refused("Memo value not found at index " + std::to_string(index));
        push(it->second.first, it->second.second);
    }
    std::uint64_t decimal_line(const char* what) {
        const std::string text = line();
        std::uint64_t v = 0;
        if (text.empty() || text.size() > 18) throw Refused(std::string("bad ") + what + " argument");
        for (char c : text) {
            if (c < '0' || c > '9') throw Refused(std::string("bad ") + what + " argument");
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    }

    // ---- values ----
    pb::object text_int(const std::string& text);
    pb::object python2_string(const char* s, std::size_t n);
    pb::object find_global(const std::string& module, const std::string& name);
    Role role_of(pb::handle callable, const char* opcode);

    // ---- the opcodes that make objects ----
    pb::object reduce(pb::handle callable, const pb::tuple& args);
    pb::object new_object(pb::handle cls, const pb::tuple& args, pb::handle kwargs);
    pb::object call_builtin(pb::handle type, const pb::tuple& args, bool as_new);
    void build(pb::handle obj, pb::handle state, Meta state_meta);
    pb::object checked_set(pb::handle items, bool frozen);
    pb::object checked_ordered_dict(pb::handle type, pb::handle pairs);
    void set_items(pb::handle target, std::size_t at);
    void append_items(pb::handle target, std::size_t at);

    const unsigned char* p_;
    const unsigned char* end_;
    const PickleGlobals& extra_;
    std::vector<pb::object> stack_;
    std::vector<std::size_t> marks_;
    std::vector<Meta> meta_;  // beside stack_
    Meta popped_;             // the figures of the entry pop() took last
    std::vector<std::pair<pb::object, Meta>> dense_memo_;  // the memo: indices from 0 on ...
    std::unordered_map<std::uint64_t, std::pair<pb::object, Meta>, SaltedHash> memo_;  // ... and others
    std::uint64_t memo_count_ = 0;  // indices in use (MEMOIZE takes the next)
    LazySalt salt_;                             // of the tallies of keys
    ExpansionBudget budget_;
    std::unordered_map<PyObject*, Role> roles_;  // the admitted globals this file named
    std::vector<pb::object> globals_;            // ... kept, so their addresses stay theirs
    std::unordered_set<PyObject*> instance_classes_;
    std::unordered_map<PyObject*, Nesting> nesting_;
    detail::NumpyRebuilder numpy_;
    pb::object ndarray_, object_, ordered_dict_;
};

pb::object Loader::text_int(const std::string& text) {
    PyObject* v = PyLong_FromString(text.c_str(), nullptr, 10);
    if (!v) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(v);
}

/// A Python 2 string (STRING, BINSTRING, SHORT_BINSTRING) as text, decoded as ASCII as
/// the standard unpickler decodes it by default.
pb::object Loader::python2_string(const char* s, std::size_t n) {
    PyObject* v = PyUnicode_DecodeASCII(s, static_cast<Py_ssize_t>(n), "strict");
    if (!v) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(v);
}

pb::object Loader::find_global(const std::string& module, const std::string& name) {
    const auto [module3, name3] = python3_name(module, name);
    const auto& table = base_globals();
    pb::object obj;
    Role role = Role::instance;
    if (auto it = table.find({module3, name3}); it != table.end()) {
        const Target& target = it->second;
        pb::object where = target.module ? pb::module_::import(target.module) : numpy_multiarray_module();
        obj = where.attr(target.name);
        role = target.role;
    } else {
        bool listed = false;
        for (const auto& g : extra_) listed = listed || (g.module == module3 && g.name == name3);
        if (!listed) {
            const std::string written = module + "." + name, known = module3 + "." + name3;
            throw Refused("refusing to load the global '" + written + "'" +
                          (known == written ? "" : " ('" + known + "')") +
                          ": this file may rebuild only NumPy arrays, builtin data types and kovra's block matrices");
        }
        obj = resolve_qualified(module3, name3);
        if (!PyType_Check(obj.ptr())) throw Refused("the admitted global '" + module3 + "." + name3 + "' is not a class");
    }
    if (role == Role::instance) instance_classes_.insert(obj.ptr());
    if (role == Role::ndarray) ndarray_ = obj;
    if (role == Role::object) object_ = obj;
    if (module3 == "collections" && name3 == "OrderedDict") ordered_dict_ = obj;
    roles_.emplace(obj.ptr(), role);
    globals_.push_back(obj);
    return obj;
}

Role Loader::role_of(pb::handle callable, const char* opcode) {
    auto it = roles_.find(callable.ptr());
    if (it == roles_.end())
        throw Refused(std::string(opcode) + " on " + describe(callable) + ": a file calls only admitted globals");
    return it->second;
}

pb::object Loader::reduce(pb::handle callable, const pb::tuple& args) {
    switch (role_of(callable, "REDUCE")) {
        case Role::reconstruct:
            if (!ndarray_) find_global("numpy", "ndarray");
            return numpy_.array(callable, args, ndarray_);
        case Role::dtype:
            return numpy_.dtype(callable, args);
        case Role::scalar:
            return numpy_.scalar(callable, args);
        case Role::encode: {
            const bool latin1 = args.size() == 2 && PyUnicode_Check(args[0].ptr()) && PyUnicode_Check(args[1].ptr()) &&
                                (PyUnicode_CompareWithASCIIString(args[1].ptr(), "latin1") == 0 ||
                                 PyUnicode_CompareWithASCIIString(args[1].ptr(), "latin-1") == 0);
            if (!latin1) throw Refused("_codecs.encode takes (text, 'latin1') from a file");
            PyObject* b = PyUnicode_AsLatin1String(args[0].ptr());
            if (!b) throw pb::error_already_set();
            return pb::reinterpret_steal<pb::object>(b);
        }
        case Role::reconstructor: {
            // copyreg._reconstructor(cls, object, None) is object.__new__(cls)
            if (args.size() != 3 || !instance_classes_.count(args[0].ptr()) || !object_ || args[1].ptr() != object_.ptr() ||
                !args[2].is_none())
                throw Refused("copyreg._reconstructor takes (an admitted class, object, None) from a file");
            return pb::reinterpret_borrow<pb::object>(callable)(args[0], args[1], args[2]);
        }
        case Role::builtin:
            return call_builtin(callable, args, false);
        case Role::ndarray:
            throw Refused("numpy.ndarray is admitted only as the class given to _reconstruct");
        case Role::object:
            throw Refused("builtins.object is admitted only as the base given to copyreg._reconstructor");
        case Role::instance:
            break;
    }
    throw Refused("REDUCE on " + describe(callable) + ": an admitted class is rebuilt by NEWOBJ, not called");
}

pb::object Loader::new_object(pb::handle cls, const pb::tuple& args, pb::handle kwargs) {
    if (kwargs && (!PyDict_Check(kwargs.ptr()) || PyDict_GET_SIZE(kwargs.ptr()) != 0))
        throw Refused("NEWOBJ_EX with keyword arguments");
    const Role role = role_of(cls, "NEWOBJ");
    if (role == Role::builtin) return call_builtin(cls, args, true);
    if (role != Role::instance) throw Refused("NEWOBJ on " + describe(cls) + ", which is not an admitted class");
    if (!args.empty()) throw Refused("NEWOBJ of " + describe(cls) + " with arguments");
    return cls.attr("__new__")(cls);
}

/// A builtin data type called with data: numbers, strings and containers already read
/// (never a count: bytes(10**12) would allocate it).
pb::object Loader::call_builtin(pb::handle type, const pb::tuple& args, bool as_new) {
    auto number = [](pb::handle h) {
        return PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr()) || PyComplex_Check(h.ptr());
    };
    auto sequence = [](pb::handle h) {
        return PyList_CheckExact(h.ptr()) || PyTuple_CheckExact(h.ptr()) || PyAnySet_CheckExact(h.ptr());
    };
    auto data = [](pb::handle h) { return PyBytes_CheckExact(h.ptr()) || PyByteArray_CheckExact(h.ptr()); };
    auto latin1 = [](pb::handle h) {
        return PyUnicode_Check(h.ptr()) && (PyUnicode_CompareWithASCIIString(h.ptr(), "latin1") == 0 ||
                                            PyUnicode_CompareWithASCIIString(h.ptr(), "latin-1") == 0);
    };
    PyObject* t = type.ptr();
    const std::size_t n = args.size();
    bool ok = false;
    if (t == reinterpret_cast<PyObject*>(&PyComplex_Type)) ok = n <= 2 && (n < 1 || number(args[0])) && (n < 2 || number(args[1]));
    else if (t == reinterpret_cast<PyObject*>(&PyFloat_Type)) ok = n == 0 || (n == 1 && (number(args[0]) || PyUnicode_Check(args[0].ptr())));
    else if (t == reinterpret_cast<PyObject*>(&PyLong_Type)) ok = n == 0 || (n == 1 && (number(args[0]) || PyUnicode_Check(args[0].ptr()))) ||
                                       (n == 2 && PyUnicode_Check(args[0].ptr()) && PyLong_Check(args[1].ptr()));
    else if (t == reinterpret_cast<PyObject*>(&PyBool_Type)) ok = n == 0 || (n == 1 && number(args[0]));
    else if (t == reinterpret_cast<PyObject*>(&PySet_Type) || t == reinterpret_cast<PyObject*>(&PyFrozenSet_Type))
        ok = n == 0 || (n == 1 && sequence(args[0]));
    else if (t == reinterpret_cast<PyObject*>(&PySlice_Type) || t == reinterpret_cast<PyObject*>(&PyRange_Type)) {
        ok = n >= 1 && n <= 3;
        for (std::size_t i = 0; ok && i < n; ++i)
            ok = PyLong_Check(args[i].ptr()) || (t == reinterpret_cast<PyObject*>(&PySlice_Type) && args[i].is_none());
    } else if (t == reinterpret_cast<PyObject*>(&PyBytes_Type)) ok = n == 0 || (n == 1 && (data(args[0]) || sequence(args[0])));
    else if (t == reinterpret_cast<PyObject*>(&PyByteArray_Type))
        ok = n == 0 || (n == 1 && (data(args[0]) || sequence(args[0]))) ||
             (n == 2 && PyUnicode_Check(args[0].ptr()) && latin1(args[1]));
    else  // collections.OrderedDict: its items follow by SETITEMS
        ok = n == 0 || (n == 1 && (PyList_CheckExact(args[0].ptr()) || PyTuple_CheckExact(args[0].ptr())));
    if (!ok)
        throw Refused(describe(type) + " called with arguments a file may not give it: (" +
                      [&] {
                          std::string kinds;
                          for (std::size_t i = 0; i < n; ++i) kinds += (i ? ", " : "") + type_name(args[i]);
                          return kinds;
                      }() +
                      ")");
    if (!as_new && n == 1) {
        // Items hashed here go in through insert() (see max_same_hash).
        if (t == reinterpret_cast<PyObject*>(&PySet_Type) || t == reinterpret_cast<PyObject*>(&PyFrozenSet_Type))
            return checked_set(args[0], t == reinterpret_cast<PyObject*>(&PyFrozenSet_Type));
        if (ordered_dict_ && t == ordered_dict_.ptr()) return checked_ordered_dict(type, args[0]);
    }
    if (as_new) {
        pb::tuple all(n + 1);
        all[0] = type;
        for (std::size_t i = 0; i < n; ++i) all[i + 1] = args[i];
        return type.attr("__new__")(*all);
    }
    return pb::reinterpret_borrow<pb::object>(type)(*args);
}

void Loader::build(pb::handle obj, pb::handle state, Meta state_meta) {
    const Meta given = resolve(state, state_meta);
    if (numpy_.is_array(obj)) {
        // An array's size is its state's (its data); set before anything holds the array.
        Nesting* n = nesting_of(obj);
        if (n && n->sealed) throw Refused("the state of an array is set before anything uses the array");
        grow(obj, 0, saturating_add(slot_bytes, given.size), "BUILD");
    }
    if (numpy_.build(obj, state)) return;
    pb::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    if (!instance_classes_.count(cls.ptr()))
        throw Refused("BUILD on " + describe(obj) +
                      ": a file sets state only on instances of admitted classes, never on a class, module or "
                      "function");
    const std::uint32_t depth = given.depth + 1;
    if (depth > max_depth) too_deep("an instance's state");
    grow(obj, depth, saturating_add(slot_bytes, given.size), "BUILD");
    // The class's own __setstate__ (looked up on the class: an attribute a file set on
    // the instance is not one), else the instance's __dict__ and attributes.
    pb::object setstate = pb::getattr(cls, "__setstate__", pb::none());
    if (!setstate.is_none()) {
        setstate(obj, state);
        return;
    }
    pb::handle dict_state = state, slot_state = pb::none();
    if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
        dict_state = PyTuple_GET_ITEM(state.ptr(), 0);
        slot_state = PyTuple_GET_ITEM(state.ptr(), 1);
    }
    auto check = [&](pb::handle items, const char* what) {
        if (items.is_none()) return;
        if (!PyDict_CheckExact(items.ptr()))
            throw Refused(std::string("the ") + what + " of " + describe(cls) + " must be a dict, not a " +
                          type_name(items));
        for (auto item : pb::reinterpret_borrow<pb::dict>(items)) {
            if (!PyUnicode_Check(item.first.ptr()))
                throw Refused(std::string("the ") + what + " of " + describe(cls) + " has a key that is not text");
        }
    };
    check(dict_state, "state");
    check(slot_state, "attribute state");
    if (!dict_state.is_none()) {
        pb::object instance_dict = obj.attr("__dict__");
        for (auto item : pb::reinterpret_borrow<pb::dict>(dict_state))
            if (PyObject_SetItem(instance_dict.ptr(), item.first.ptr(), item.second.ptr()) < 0)
                throw pb::error_already_set();
    }
    if (!slot_state.is_none())
        for (auto item : pb::reinterpret_borrow<pb::dict>(slot_state)) {
            const std::string key = detail::utf8_text(item.first, "an attribute name");
            if (key.size() >= 4 && key.compare(0, 2, "__") == 0 && key.compare(key.size() - 2, 2, "__") == 0)
                throw Refused("the attribute '" + key + "' of an instance is not set from a file");
            if (PyObject_SetAttr(obj.ptr(), item.first.ptr(), item.second.ptr()) < 0) throw pb::error_already_set();
        }
}

void Loader::set_items(pb::handle target, std::size_t at) {
    if ((stack_.size() - at) % 2 != 0) throw Refused("odd number of items for SETITEMS");
    const bool ordered = ordered_dict_ && reinterpret_cast<PyObject*>(Py_TYPE(target.ptr())) == ordered_dict_.ptr();
    if (!PyDict_CheckExact(target.ptr()) && !ordered)
        throw Refused("SETITEM on " + describe(target) + ": items are set only in a dict or OrderedDict");
    // Keys are hashed: their depth and size are known before.
    const Meta items = above(at, "a dict item");
    Nesting& n = grow(target, items.depth, items.size, "SETITEM");
    for (std::size_t i = at; i < stack_.size(); i += 2) insert(target, n, stack_[i].ptr(), stack_[i + 1].ptr());
    truncate(at);
}

void Loader::append_items(pb::handle target, std::size_t at) {
    if (!PyList_CheckExact(target.ptr()))
        throw Refused("APPEND on " + describe(target) + ": items are appended only to a list");
    const Meta items = above(at, "a list item");
    grow(target, items.depth, items.size, "APPEND");
    for (std::size_t i = at; i < stack_.size(); ++i)
        if (PyList_Append(target.ptr(), stack_[i].ptr()) < 0) throw pb::error_already_set();
    truncate(at);
}

/// A set or frozenset of the items of `items`, each put in through insert().
pb::object Loader::checked_set(pb::handle items, bool frozen) {
    PyObject* v = PySet_New(nullptr);
    if (!v) throw pb::error_already_set();
    pb::object set = pb::reinterpret_steal<pb::object>(v);
    Nesting n{0, false, nullptr, 0, {}};
    for (pb::handle item : items) insert(set, n, item.ptr(), nullptr);
    if (!frozen) return set;
    PyObject* f = PyFrozenSet_New(set.ptr());
    if (!f) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(f);
}

/// An OrderedDict of `type` of the (key, value) pairs of `pairs`, put in through insert().
pb::object Loader::checked_ordered_dict(pb::handle type, pb::handle pairs) {
    pb::object out = pb::reinterpret_borrow<pb::object>(type)();
    Nesting n{0, false, nullptr, 0, {}};
    for (pb::handle pair : pairs) {
        const bool two = (PyTuple_CheckExact(pair.ptr()) || PyList_CheckExact(pair.ptr())) && PySequence_Size(pair.ptr()) == 2;
        if (!two) throw Refused("an OrderedDict's items must be (key, value) pairs, not a " + type_name(pair));
        pb::object key = pb::reinterpret_steal<pb::object>(PySequence_GetItem(pair.ptr(), 0));
        pb::object value = pb::reinterpret_steal<pb::object>(PySequence_GetItem(pair.ptr(), 1));
        if (!key || !value) throw pb::error_already_set();
        insert(out, n, key.ptr(), value.ptr());
    }
    return out;
}

pb::object Loader::load() {
    while (true) {
        if (p_ == end_) throw RanOut{};
        const unsigned char op = *p_++;
        switch (op) {
            // ---- framing and structure ----
            case 0x80: {  // PROTO
                const unsigned proto = *take(1);
                if (proto > 5) raise_python(PyExc_ValueError, "unsupported pickle protocol: " + std::to_string(proto));
                break;
            }
            case 0x95:  // FRAME: a hint for buffered reading; the data is all here
                length(little(8));
                break;
            case '.':  // STOP
                return pop();
            case '(':  // MARK
                marks_.push_back(stack_.size());
                break;
            case '0':  // POP: the top item, or a mark with nothing above it
                if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
                else pop();
                break;
            case '1':  // POP_MARK
                truncate(pop_mark());
                break;
            case '2': {  // DUP
                pb::object same = pb::reinterpret_borrow<pb::object>(top());  // checks the stack first
                push(std::move(same), meta_.back());
                break;
            }

            // ---- numbers ----
            case 'N':
                push(pb::none());
                break;
            case 0x88:
                push(pb::bool_(true));
                break;
            case 0x89:
                push(pb::bool_(false));
                break;
            case 'I': {  // INT (text); "01" and "00" are True and False
                const std::string text = line();
                if (text == "01" || text == "00") push(pb::bool_(text == "01"));
                else push(text_int(text));
                break;
            }
            case 'L': {  // LONG (text, with a trailing L)
                std::string text = line();
                if (!text.empty() && text.back() == 'L') text.pop_back();
                push(text_int(text));
                break;
            }
            case 'J':
                push(pb::int_(static_cast<std::int32_t>(static_cast<std::uint32_t>(little(4)))));
                break;
            case 'K':
                push(pb::int_(little(1)));
                break;
            case 'M':
                push(pb::int_(little(2)));
                break;
            case 0x8a:    // LONG1
            case 0x8b: {  // LONG4
                std::uint64_t n = little(op == 0x8a ? 1 : 4);
                if (op == 0x8b && n > 0x7fffffffu) throw Refused("LONG pickle has negative byte count");
                const char* bytes = reinterpret_cast<const char*>(take(length(n)));
                pb::object from_bytes = pb::reinterpret_borrow<pb::object>(reinterpret_cast<PyObject*>(&PyLong_Type))
                                            .attr("from_bytes");
                push(from_bytes(pb::bytes(bytes, static_cast<std::size_t>(n)), "little", pb::arg("signed") = true),
                     {0, n});
                break;
            }
            case 'F': {  // FLOAT (text)
                const std::string text = line();
                char* stop = nullptr;
                const double v = PyOS_string_to_double(text.c_str(), &stop, PyExc_OverflowError);
                if (v == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
                if (stop != text.c_str() + text.size()) raise_python(PyExc_ValueError, "could not convert string to float");
                push(pb::float_(v));
                break;
            }
            case 'G': {  // BINFLOAT, big-endian
                const unsigned char* b = take(8);
                const double v = PyFloat_Unpack8(reinterpret_cast<const char*>(b), 0);
                if (v == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
                push(pb::float_(v));
                break;
            }

            // ---- strings and bytes ----
            case 'S': {  // STRING: a quoted Python 2 string with escapes
                const std::string text = line();
                if (text.size() < 2 || text.front() != text.back() || (text.front() != '\'' && text.front() != '"'))
                    throw Refused("the STRING opcode argument must be quoted");
                PyObject* raw = PyBytes_DecodeEscape(text.c_str() + 1, static_cast<Py_ssize_t>(text.size() - 2),
                                                     nullptr, 0, nullptr);
                if (!raw) throw pb::error_already_set();
                pb::bytes b = pb::reinterpret_steal<pb::bytes>(raw);
                push(python2_string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))),
                     {0, text.size()});
                break;
            }
            case 'T':    // BINSTRING
            case 'U': {  // SHORT_BINSTRING
                std::uint64_t n = little(op == 'T' ? 4 : 1);
                if (op == 'T' && n > 0x7fffffffu) throw Refused("BINSTRING pickle has negative byte count");
                const unsigned char* s = take(length(n));
                push(python2_string(reinterpret_cast<const char*>(s), static_cast<std::size_t>(n)), {0, n});
                break;
            }
            case 'V': {  // UNICODE (text)
                const std::string text = line();
                PyObject* v = PyUnicode_DecodeRawUnicodeEscape(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
                if (!v) throw pb::error_already_set();
                push(pb::reinterpret_steal<pb::object>(v), {0, text.size()});
                break;
            }
            case 'X':     // BINUNICODE
            case 0x8c:    // SHORT_BINUNICODE
            case 0x8d: {  // BINUNICODE8
                const std::size_t n = length(little(op == 'X' ? 4 : op == 0x8c ? 1 : 8));
                const unsigned char* s = take(n);
                PyObject* v = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(s), static_cast<Py_ssize_t>(n),
                                                   "surrogatepass");
                if (!v) throw pb::error_already_set();
                push(pb::reinterpret_steal<pb::object>(v), {0, n});
                break;
            }
            case 'B':     // BINBYTES
            case 'C':     // SHORT_BINBYTES
            case 0x8e:    // BINBYTES8
            case 0x96: {  // BYTEARRAY8
                const std::size_t n = length(little(op == 'B' ? 4 : op == 'C' ? 1 : 8));
                const char* s = reinterpret_cast<const char*>(take(n));
                PyObject* v = op == 0x96 ? PyByteArray_FromStringAndSize(s, static_cast<Py_ssize_t>(n))
                                         : PyBytes_FromStringAndSize(s, static_cast<Py_ssize_t>(n));
                if (!v) throw pb::error_already_set();
                push(pb::reinterpret_steal<pb::object>(v), {0, n});
                break;
            }

            // ---- containers ----
            case ')':
                push(pb::tuple(0), {1, 0});
                break;
            case 't': {
                Meta meta;
                pb::tuple t = tuple_from(pop_mark(), meta);
                push(std::move(t), meta);
                break;
            }
            case 0x85:
            case 0x86:
            case 0x87: {  // TUPLE1, TUPLE2, TUPLE3
                const std::size_t n = op - 0x84u;
                if (stack_.size() < fence() + n) throw Refused("unpickling stack underflow");
                Meta meta;
                pb::tuple t = tuple_from(stack_.size() - n, meta);
                push(std::move(t), meta);
                break;
            }
            case ']': {
                pb::list l;
                record(l, 1);
                push(std::move(l), growing);
                break;
            }
            case 'l': {
                Meta meta;
                pb::tuple items = tuple_from(pop_mark(), meta);
                pb::list l(items);
                record(l, meta.depth, meta.size);
                push(std::move(l), growing);
                break;
            }
            case '}': {
                pb::dict d;
                record(d, 1);
                push(std::move(d), growing);
                break;
            }
            case 'd': {
                const std::size_t at = pop_mark();
                pb::dict d;
                record(d, 1);
                push(d, growing);
                std::rotate(stack_.begin() + static_cast<std::ptrdiff_t>(at), stack_.end() - 1, stack_.end());
                std::rotate(meta_.begin() + static_cast<std::ptrdiff_t>(at), meta_.end() - 1, meta_.end());
                set_items(d, at + 1);
                break;
            }
            case 0x8f: {
                PyObject* v = PySet_New(nullptr);
                if (!v) throw pb::error_already_set();
                pb::object set = pb::reinterpret_steal<pb::object>(v);
                record(set, 1);
                push(std::move(set), growing);
                break;
            }
            case 0x91: {  // FROZENSET: its items' depth is checked before they are hashed
                Meta meta;
                pb::tuple items = tuple_from(pop_mark(), meta);
                push(checked_set(items, true), meta);
                break;
            }
            case 'a': {  // APPEND
                pb::object value = pop();
                const std::size_t at = stack_.size();
                push(value, popped_);
                if (at == 0) throw Refused("unpickling stack underflow");
                append_items(stack_[at - 1], at);
                break;
            }
            case 'e': {  // APPENDS
                const std::size_t at = pop_mark();
                if (at == 0) throw Refused("unpickling stack underflow");
                if (at < stack_.size()) append_items(stack_[at - 1], at);
                break;
            }
            case 's': {  // SETITEM
                if (stack_.size() < fence() + 3) throw Refused("unpickling stack underflow");
                const std::size_t at = stack_.size() - 2;
                set_items(stack_[at - 1], at);
                break;
            }
            case 'u': {  // SETITEMS
                const std::size_t at = pop_mark();
                if (at == 0) throw Refused("unpickling stack underflow");
                if (at < stack_.size()) set_items(stack_[at - 1], at);
                break;
            }
            case 0x90: {  // ADDITEMS
                const std::size_t at = pop_mark();
                if (at == 0) throw Refused("unpickling stack underflow");
                pb::handle target = stack_[at - 1];
                if (!PySet_CheckExact(target.ptr()))
                    throw Refused("ADDITEMS on " + describe(target) + ": items are added only to a set");
                const Meta items = above(at, "a set item");
                Nesting& n = grow(target, items.depth, items.size, "ADDITEMS");
                for (std::size_t i = at; i < stack_.size(); ++i) insert(target, n, stack_[i].ptr(), nullptr);
                truncate(at);
                break;
            }

            // ---- memo ----
            case 'g':
                get(decimal_line("GET"));
                break;
            case 'h':
                get(little(1));
                break;
            case 'j':
                get(little(4));
                break;
            case 'p':
                put(decimal_line("PUT"));
                break;
            case 'q':
                put(little(1));
                break;
            case 'r':
                put(little(4));
                break;
            case 0x94:  // MEMOIZE
                put(memo_count_);
                break;

            // ---- globals and objects ----
            case 'c': {  // GLOBAL
                const std::string module = line();
                const std::string name = line();
                push(find_global(utf8(module), utf8(name)));
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                pb::object name = pop();
                pb::object module = pop();
                if (!PyUnicode_CheckExact(module.ptr()) || !PyUnicode_CheckExact(name.ptr()))
                    throw Refused("STACK_GLOBAL requires str");
                push(find_global(detail::utf8_text(module, "the module of a global"),
                                 detail::utf8_text(name, "the name of a global")));
                break;
            }
            case 'R': {  // REDUCE
                pb::object args = pop();
                if (!PyTuple_Check(args.ptr())) throw Refused("REDUCE arguments must be a tuple");
                const Meta given = resolve(args, popped_);
                pb::object callable = pop();
                push_made(reduce(callable, pb::reinterpret_borrow<pb::tuple>(args)), given);
                break;
            }
            case 0x81:    // NEWOBJ
            case 0x92: {  // NEWOBJ_EX
                pb::object kwargs = op == 0x92 ? pop() : pb::object();
                pb::object args = pop();
                const Meta given = resolve(args, popped_);
                pb::object cls = pop();
                if (!PyTuple_Check(args.ptr())) throw Refused("NEWOBJ arguments must be a tuple");
                push_made(new_object(cls, pb::reinterpret_borrow<pb::tuple>(args), kwargs), given);
                break;
            }
            case 'b': {  // BUILD
                pb::object state = pop();
                build(top(), state, popped_);
                break;
            }
            case 'i':
            case 'o':
                throw Refused("the opcodes INST and OBJ (Python 2 classes) are not admitted");
            case 'P':
            case 'Q':
                throw Refused("persistent ids are not admitted");
            case 0x82:
            case 0x83:
            case 0x84:
                throw Refused("extension codes are not admitted");
            case 0x97:
            case 0x98:
                throw Refused("out-of-band buffers are not admitted");
            default: {
                char text[64];
                std::snprintf(text, sizeof text, "invalid load key, '\\x%02x'.", op);
                throw Refused(text);
            }
        }
    }
}

/// The whole load of one file: every error names `source`.
pb::object load_bytes(const char* data, std::size_t size, const std::string& source, const PickleGlobals& extra) {
    auto unpickling_error = [] { return pb::module_::import("pickle").attr("UnpicklingError"); };
    try {
        Loader loader(data, size, extra);
        return loader.load();
    } catch (const Refused& r) {
        raise_python(unpickling_error(), source + ": " + r.what());
    } catch (const Truncated&) {
        raise_python(unpickling_error(), source + ": pickle data was truncated");
    } catch (const RanOut&) {
        raise_python(PyExc_EOFError, source + ": Ran out of input");
    } catch (const BeyondMemory& t) {
        char text[200];
        std::snprintf(text, sizeof text,
                      ": its objects need about %.3g GB where shared references are counted again, more than the "
                      "%.3g GB of memory this process may use",
                      t.bytes / 1e9, t.memory / 1e9);
        raise_python(PyExc_MemoryError, source + text);
    } catch (pb::error_already_set& e) {
        raise_naming_file(e, source);
    } catch (...) {
        set_error_from_current_exception();
        pb::error_already_set e;
        raise_naming_file(e, source);
    }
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
    pb::object data;
    try {
        data = file.attr("read")();
    } catch (pb::error_already_set& e) {
        raise_naming_file(e, source);
    }
    if (!PyBytes_Check(data.ptr()))
        raise_python(PyExc_TypeError, source + ": the file gave a " + type_name(data) + ", not bytes: open it in binary mode");
    return load_bytes(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())), source,
                      extra);
}

pb::object safe_pickle_load_path(pb::handle path, const PickleGlobals& extra) {
    pb::object name = pb::module_::import("os").attr("fspath")(path);
    const std::string source = pb::str(name);
    pb::object file = open_data_file(name);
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
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw pb::error_already_set();
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    return load_bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len), source, extra);
}

}  // namespace kovra::py
