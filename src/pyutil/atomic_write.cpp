#include "pyutil/atomic_write.hpp"

#include "pyutil/hidden_name.hpp"
#include "pyutil/liveness.hpp"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::py {
namespace {

namespace pb = pybind11;

/// A hidden file older than this, whose writer cannot be asked, is a killed writer's.
constexpr std::time_t stale_after_seconds = 3600;

/// Remove the hidden files that killed writers left for the file `base` in `directory`
/// (byte strings, as the file system has them): "." + base + "." + tag + ".incomplete"
/// where the tag's process has ended on this machine (gone or a zombie), or, for a writer of another machine
/// or of an earlier version, whose file has not changed for an hour. A live writer's
/// file, another file's and anything not a regular file stay. Best effort: a file that
/// cannot be removed stays too.
void remove_stale_hidden(const std::string& directory, const std::string& base) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    const std::string prefix = "." + base + ".", suffix = ".incomplete";
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const auto fields = tag_fields(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        if (fields.empty()) continue;
        const std::string path = directory + "/" + name;
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        bool gone = false;
        if (fields.size() == 3 && fields[0] == host_id()) {
            const auto pid = static_cast<pid_t>(fields[1]);
            gone = static_cast<std::uint64_t>(pid) == fields[1] && pid > 0 && pid != ::getpid() && has_ended(pid);
        }
        if (gone || now - info.st_mtime > stale_after_seconds) stale.push_back(path);
    }
    ::closedir(dir);
    for (const auto& path : stale) ::unlink(path.c_str());
}

/// `path` (str or bytes) as the file system's bytes, split into directory and name.
std::pair<std::string, std::string> split_fs(pb::handle path) {
    auto os = pb::module_::import("os");
    pb::tuple parts = os.attr("path").attr("split")(os.attr("fsencode")(path));
    std::string directory = parts[0].cast<pb::bytes>();
    return {directory.empty() ? std::string(".") : directory, std::string(parts[1].cast<pb::bytes>())};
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
        const std::string hidden = hidden_name(
            is_bytes ? std::string(parts[1].cast<pb::bytes>()) : parts[1].cast<std::string>(), ".incomplete");
        pb::object name = is_bytes ? pb::object(pb::bytes(hidden)) : pb::object(pb::str(hidden));
        pb::object partial = os.attr("path").attr("join")(directory, name);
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
    } catch (pb::error_already_set& e) {
        discard();
        // A write that fails part-way (a full disk, a file grown past its limit) raises an
        // OSError of the open file, which names no file: it is raised naming the target.
        if (e.matches(PyExc_OSError) && pb::getattr(e.value(), "filename", pb::none()).is_none())
            reraise_naming(e, path);
        throw;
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
    const auto [directory, base] = split_fs(path);
    remove_stale_hidden(directory, base);
}

void atomic_pickle_dump(pb::handle obj, pb::handle path, int protocol) {
    pb::object dump = pb::module_::import("pickle").attr("dump");
    atomic_write(path, [&](pb::handle file) { dump(obj, file, protocol); });
}

}  // namespace kovra::py
