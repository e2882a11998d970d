#include "pyutil/atomic_write.hpp"

#include <cerrno>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

namespace kovra::py {
namespace {

namespace pb = pybind11;

std::string random_tag() {
    static std::mt19937_64 engine{std::random_device{}()};
    std::ostringstream tag;
    tag << std::hex << ::getpid() << '-' << (engine() & 0xffffffffu);
    return tag.str();
}

/// Raise an OSError of the class and errno of `e` with another file name, so the user
/// sees the file or directory they asked for rather than the hidden name.
[[noreturn]] void reraise_naming(pb::error_already_set& e, pb::handle filename) {
    pb::object err = e.value();
    pb::handle cls = pb::type::handle_of(err);
    pb::object renamed = cls(err.attr("errno"), err.attr("strerror"), filename);
    PyErr_SetObject(cls.ptr(), renamed.ptr());
    throw pb::error_already_set();
}

/// Create the hidden file beside `path` exclusively; returns (file, its name).
std::pair<pb::object, pb::object> create_hidden(pb::handle path) {
    auto os = pb::module_::import("os");
    auto builtins = pb::module_::import("builtins");
    pb::tuple parts = os.attr("path").attr("split")(path);
    pb::object directory = parts[0];
    const bool is_bytes = PyBytes_Check(path.ptr());
    for (int attempt = 0;; ++attempt) {
        const std::string hidden = "." + (is_bytes ? std::string(parts[1].cast<pb::bytes>()) : parts[1].cast<std::string>()) +
                                   "." + random_tag() + ".incomplete";
        pb::object hidden_name = is_bytes ? pb::object(pb::bytes(hidden)) : pb::object(pb::str(hidden));
        pb::object partial = os.attr("path").attr("join")(directory, hidden_name);
        try {
            return {builtins.attr("open")(partial, "xb"), partial};
        } catch (pb::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
            if (e.matches(PyExc_OSError)) {
                pb::object where = pb::len(directory) ? directory : pb::object(pb::str("."));
                if (e.matches(PyExc_FileNotFoundError) && !os.attr("path").attr("isdir")(where).cast<bool>())
                    reraise_naming(e, where);
                reraise_naming(e, path);
            }
            throw;
        }
    }
}

}  // namespace

void atomic_write(pb::handle path_like, const std::function<void(pb::handle file)>& write) {
    auto os = pb::module_::import("os");
    pb::object path = os.attr("fspath")(path_like);
    auto [file, partial] = create_hidden(path);
    // Cleaning up must not replace the error in flight.
    auto discard = [&] {
        try {
            file.attr("close")();
        } catch (pb::error_already_set&) {
        }
        try {
            os.attr("remove")(partial);
        } catch (pb::error_already_set&) {
        }
    };
    try {
        write(file);
        file.attr("close")();
    } catch (...) {
        discard();
        throw;
    }
    try {
        os.attr("replace")(partial, path);
    } catch (pb::error_already_set& e) {
        discard();
        if (e.matches(PyExc_OSError)) reraise_naming(e, path);
        throw;
    }
}

void atomic_pickle_dump(pb::handle obj, pb::handle path, int protocol) {
    pb::object dump = pb::module_::import("pickle").attr("dump");
    atomic_write(path, [&](pb::handle file) { dump(obj, file, protocol); });
}

}  // namespace kovra::py
