#include "pyutil/atomic_write.hpp"

#include "pyutil/classes.hpp"
#include "pyutil/hidden_name.hpp"
#include "pyutil/liveness.hpp"
#include "pyutil/system.hpp"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::py {
namespace {

namespace pb = pybind11;
namespace layer = kovra::system;

/// A hidden file older than this, whose writer cannot be asked, is a killed writer's.
constexpr std::time_t stale_after_seconds = 3600;

constexpr const char* hidden_suffix = ".incomplete";

/// Raise an OSError of the class and errno of `e` with another file name, so the user
/// sees the file or directory they asked for rather than the hidden name.
[[noreturn]] void reraise_naming(pb::error_already_set& e, pb::handle filename) {
    pb::object err = e.value();
    pb::handle cls = pb::type::handle_of(err);
    pb::object renamed = cls(err.attr("errno"), err.attr("strerror"), filename);
    PyErr_SetObject(cls.ptr(), renamed.ptr());
    throw pb::error_already_set();
}

// ---- the file written --------------------------------------------------------------------------
// A raw binary file over a descriptor of the system's layer; its state in the instance
// __dict__: "_fd" (-1 once closed), "_target" (named by its errors), "_written".

int file_fd(pb::handle self) { return pb::getattr(self, "_fd").cast<int>(); }

pb::int_ file_write(pb::object self, pb::object data) {
    const int fd = file_fd(self);
    if (fd < 0) throw pb::value_error("write to closed file");
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw pb::error_already_set();
    const auto size = static_cast<std::size_t>(view.len);
    try {
        layer::write_all(fd, static_cast<const char*>(view.buf), size, "");
    } catch (const layer::Failure& f) {
        PyBuffer_Release(&view);
        layer::raise_os_error(f.error, self.attr("_target"));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    self.attr("_written") = pb::int_(self.attr("_written").cast<std::int64_t>() + static_cast<std::int64_t>(size));
    return pb::int_(size);
}

void file_close(pb::object self) {
    layer::Fd fd(file_fd(self));
    self.attr("_fd") = pb::int_(-1);
    const int closed = fd.close();
    const int error = errno;
    pb::module_::import("io").attr("RawIOBase").attr("close")(self);
    if (closed != 0) layer::raise_os_error(error, self.attr("_target"));
}

/// The class of the files written, made once per module.
pb::object file_class() {
    static pb::object* made = nullptr;  // never destroyed: it outlives the interpreter's objects
    if (made) return *made;
    pb::dict ns;
    ns["__module__"] = pb::str("kovra");
    ns["__doc__"] = pb::str("A new file being written (binary, unbuffered) through the system's layer.");
    pb::object cls = pb::module_::import("builtins").attr("type")(
        "HiddenFile", pb::make_tuple(pb::module_::import("io").attr("RawIOBase")), ns);
    add_method(cls, "write", &file_write, pb::arg("data"));
    add_method(cls, "writable", [](pb::object) { return true; });
    add_method(cls, "tell", [](pb::object self) { return pb::int_(self.attr("_written")); });
    add_method(cls, "close", &file_close);
    made = new pb::object(cls);
    return *made;
}

pb::object new_file(layer::Fd fd, pb::handle target, pb::handle name) {
    pb::object file = file_class()();
    file.attr("_fd") = pb::int_(fd.get());
    file.attr("_target") = target;
    file.attr("_written") = pb::int_(0);
    file.attr("name") = name;
    (void)fd.release();
    return file;
}

}  // namespace

std::vector<std::string> hidden_files(const std::string& directory, const std::string& base) {
    std::vector<std::string> names, hidden;
    {
        const layer::Fd dir(layer::open_file(directory, O_RDONLY | O_DIRECTORY));
        if (!dir || layer::list_directory(dir.get(), names) != 0) return hidden;
    }
    const std::string prefix = "." + base + ".", suffix = hidden_suffix;
    for (auto& name : names) {
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        if (tag_fields(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())).empty()) continue;
        hidden.push_back(std::move(name));
    }
    return hidden;
}

void remove_stale_hidden(const std::string& directory, const std::string& base) {
    const std::size_t skip = base.size() + 2, suffix = std::string(hidden_suffix).size();
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> stale;
    for (const auto& name : hidden_files(directory, base)) {
        const auto fields = tag_fields(name.substr(skip, name.size() - skip - suffix));
        const std::string path = layer::join(directory, name);
        struct stat info;
        if (layer::stat_path(path, info, false) != 0 || !S_ISREG(info.st_mode)) continue;
        bool gone = false;
        if (fields.size() == 3 && fields[0] == host_id()) {
            const auto pid = static_cast<pid_t>(fields[1]);
            gone = static_cast<std::uint64_t>(pid) == fields[1] && pid > 0 && pid != ::getpid() && has_ended(pid);
        }
        if (gone || now - info.st_mtime > stale_after_seconds) stale.push_back(path);
    }
    for (const auto& path : stale) layer::unlink_path(path);
}

HiddenFile create_hidden(pb::handle path) {
    auto os = pb::module_::import("os");
    const bool is_bytes = PyBytes_Check(path.ptr());
    // The file system's bytes of a path, and back in the type of `path`.
    auto of_type = [&](const std::string& fs) -> pb::object {
        if (is_bytes) return pb::bytes(fs);
        return os.attr("fsdecode")(pb::bytes(fs));
    };
    pb::tuple parts = os.attr("path").attr("split")(os.attr("fsencode")(path));
    const std::string directory = parts[0].cast<pb::bytes>(), base = parts[1].cast<pb::bytes>();
    for (int attempt = 0;; ++attempt) {
        const std::string hidden = layer::join(directory, hidden_name(base, hidden_suffix));
        layer::Fd fd(layer::open_file(hidden, O_WRONLY | O_CREAT | O_EXCL, 0666));
        if (fd) {
            pb::object name = of_type(hidden);
            return {new_file(std::move(fd), path, name), name, hidden};
        }
        const int error = errno;
        if (error == EEXIST && attempt < 100) continue;
        if (error == ENOENT) {
            const std::string where = directory.empty() ? "." : directory;
            struct stat info;
            if (layer::stat_path(where, info, true) != 0 || !S_ISDIR(info.st_mode))
                layer::raise_os_error(ENOENT, of_type(where));
        }
        layer::raise_os_error(error, path);
    }
}

void discard_hidden(const HiddenFile& hidden) {
    try {
        hidden.file.attr("close")();
    } catch (pb::error_already_set&) {
    }
    try {
        layer::unlink_path(hidden.fs_name);
    } catch (pb::error_already_set&) {
    }
}

void atomic_write(pb::handle path_like, const std::function<void(pb::handle file)>& write) {
    auto os = pb::module_::import("os");
    pb::object path = os.attr("fspath")(path_like);
    const std::string target = os.attr("fsencode")(path).cast<pb::bytes>();
    const HiddenFile hidden = create_hidden(path);
    auto discard = [&] { discard_hidden(hidden); };
    try {
        write(hidden.file);
        hidden.file.attr("close")();
    } catch (pb::error_already_set& e) {
        discard();
        // A write that fails part-way (a full disk, a file grown past its limit) raises an
        // OSError that may name no file: it is raised naming the target.
        if (e.matches(PyExc_OSError) && pb::getattr(e.value(), "filename", pb::none()).is_none())
            reraise_naming(e, path);
        throw;
    } catch (...) {
        discard();
        throw;
    }
    if (layer::rename_path(hidden.fs_name, target) != 0) {
        const int error = errno;
        discard();
        layer::raise_os_error(error, path);
    }
    pb::tuple parts = os.attr("path").attr("split")(pb::bytes(target));
    const std::string directory = parts[0].cast<pb::bytes>();
    remove_stale_hidden(directory.empty() ? "." : directory, parts[1].cast<pb::bytes>());
}

void atomic_pickle_dump(pb::handle obj, pb::handle path, int protocol) {
    // Written as it is pickled, by the pickle module's own Python pickler (the same bytes
    // as pickle.dump's): pickle.dump holds the whole of a protocol-2 pickle until its end,
    // a second copy of a step's arrays beside the copies their reduction makes.
    pb::object pickler = pb::module_::import("pickle").attr("_Pickler");
    atomic_write(path, [&](pb::handle file) { pickler(file, protocol).attr("dump")(obj); });
}

}  // namespace kovra::py
