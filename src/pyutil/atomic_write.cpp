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

// ---- the pickle of a record ---------------------------------------------------------------------

/// A record whose pickle is estimated below this is pickled in memory, by pickle's
/// compiled pickler; a larger one is streamed.
constexpr std::size_t in_memory_limit = std::size_t(4) << 20;

/// The buffer between the streaming pickler and the file.
constexpr std::size_t write_buffer_bytes = std::size_t(1) << 16;

/** An upper estimate of a record's protocol-2 pickle, for the choice of pickler. Only
 * what the estimate knows is counted: None, bools, numbers, text, bytes, NumPy arrays of
 * numbers and NumPy scalars, in dicts, lists and tuples. Anything else (an object that
 * reduces itself, a subclass of those types, an array of objects) may pickle to any
 * size: a record holding one counts as large, and so does one nested deeper than
 * `max_depth`. What is referred to several times is counted each time (the pickle holds
 * it once): the estimate errs on the large side, and the walk ends within the limit
 * whatever the record's shape, cycles included. */
class PickleEstimate {
public:
    explicit PickleEstimate(std::size_t limit) : left_(limit) {
        pb::module_ np = pb::module_::import("numpy");
        ndarray_ = reinterpret_cast<PyTypeObject*>(np.attr("ndarray").ptr());
        generic_ = reinterpret_cast<PyTypeObject*>(np.attr("generic").ptr());
    }

    bool below(PyObject* o, int depth = 0) {
        PyTypeObject* type = Py_TYPE(o);
        if (o == Py_None || type == &PyBool_Type || type == &PyFloat_Type || type == &PyComplex_Type)
            return spend(24);
        if (type == &PyLong_Type) {
            int overflow = 0;
            (void)PyLong_AsLongLongAndOverflow(o, &overflow);
            if (!overflow) return spend(16);
            return spend(pb::handle(o).attr("bit_length")().cast<std::size_t>() / 8 + 16);
        }
        // Protocol 2 writes text as UTF-8 (up to 4 bytes a character) and bytes as the
        // UTF-8 of their Latin-1 text (up to 2 bytes a byte).
        if (type == &PyUnicode_Type) return spend(4 * static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)) + 16);
        if (type == &PyBytes_Type) return spend(2 * static_cast<std::size_t>(PyBytes_GET_SIZE(o)) + 64);
        if (type == ndarray_ || PyObject_TypeCheck(o, generic_)) {
            pb::handle obj(o);
            const std::string kind = pb::str(obj.attr("dtype").attr("kind"));
            if (kind.size() != 1 || std::string("biufc").find(kind[0]) == std::string::npos) return false;
            return spend(2 * obj.attr("nbytes").cast<std::size_t>() + 256);
        }
        if (depth >= max_depth || !spend(16)) return false;
        if (type == &PyDict_Type) {
            PyObject *key, *value;
            Py_ssize_t at = 0;
            while (PyDict_Next(o, &at, &key, &value))
                if (!below(key, depth + 1) || !below(value, depth + 1)) return false;
            return true;
        }
        if (type != &PyList_Type && type != &PyTuple_Type) return false;
        // (a list's items are read by index: nothing here can change the list)
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i)
            if (!below(PySequence_Fast_GET_ITEM(o, i), depth + 1)) return false;
        return true;
    }

private:
    static constexpr int max_depth = 100;

    bool spend(std::size_t bytes) {
        if (bytes > left_) return false;
        left_ -= bytes;
        return true;
    }

    std::size_t left_;
    PyTypeObject* ndarray_;
    PyTypeObject* generic_;
};

bool pickled_size_below(pb::handle obj, std::size_t limit) { return PickleEstimate(limit).below(obj.ptr()); }

/// Whether the writer that a hidden file's tag names is known to be gone.
bool writer_gone(const std::vector<std::uint64_t>& fields) {
    if (fields.size() < 3 || fields[0] != host_id()) return false;  // another machine's: nobody to ask
    const auto pid = static_cast<pid_t>(fields[1]);
    if (static_cast<std::uint64_t>(pid) != fields[1] || pid <= 0) return true;  // no process has that id
    const std::string ticks = fields.size() == 4 ? std::to_string(fields[2]) : "";
    // This process's own id: its own writer, unless the id was an earlier process's.
    if (pid == ::getpid()) return !ticks.empty() && !own_start_ticks().empty() && ticks != own_start_ticks();
    return has_ended(pid, ticks);
}

}  // namespace

std::vector<std::string> hidden_files(const std::string& directory, const std::string& base) {
    std::vector<std::string> names, hidden;
    {
        const layer::Fd dir(layer::open_file(directory, O_RDONLY | O_DIRECTORY));
        if (!dir || layer::list_directory(dir.get(), names) != 0) return hidden;
    }
    const std::string prefix = "." + hidden_stem(base) + ".", suffix = hidden_suffix;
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
    const std::size_t skip = hidden_stem(base).size() + 2, suffix = std::string(hidden_suffix).size();
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> stale;
    for (const auto& name : hidden_files(directory, base)) {
        const auto fields = tag_fields(name.substr(skip, name.size() - skip - suffix));
        const std::string path = layer::join(directory, name);
        struct stat info;
        if (layer::stat_path(path, info, false) != 0 || !S_ISREG(info.st_mode)) continue;
        if (writer_gone(fields) || now - info.st_mtime > stale_after_seconds) stale.push_back(path);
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
    // What writers of this file that are gone left behind goes first: it may hold the space
    // this write needs.
    remove_stale_hidden(directory.empty() ? "." : directory, base);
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
        raise_write_error(error, path);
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

namespace {

/// For an error for want of space while `path` was written: the hidden files of the same
/// target that stand beside it (the write removed those of writers gone, as far as it
/// could), named with their size and writer, as text to add to the error; "" when none.
std::string space_note(pb::handle path) {
    auto os = pb::module_::import("os");
    pb::tuple parts = os.attr("path").attr("split")(os.attr("fsencode")(os.attr("fspath")(path)));
    std::string directory = parts[0].cast<pb::bytes>();
    const std::string base = parts[1].cast<pb::bytes>();
    if (directory.empty()) directory = ".";
    const std::size_t skip = hidden_stem(base).size() + 2, suffix = std::string(hidden_suffix).size();
    std::string note;
    for (const auto& name : hidden_files(directory, base)) {
        const std::string hidden = layer::join(directory, name);
        struct stat info;
        if (layer::stat_path(hidden, info, false) != 0 || !S_ISREG(info.st_mode)) continue;
        const auto fields = tag_fields(name.substr(skip, name.size() - skip - suffix));
        std::string whose = "of a writer that cannot be asked (another machine's, or an earlier version's)";
        if (writer_gone(fields)) whose = "left by a writer that has ended; it could not be removed";
        else if (fields.size() >= 3 && fields[0] == host_id())
            whose = "of a writer of this file still at work, process " + std::to_string(fields[1]);
        note += (note.empty() ? " (beside it stands " : "; and ") + std::string(pb::repr(layer::path_str(hidden))) +
                ", " + std::to_string(info.st_size) + " bytes, " + whose;
    }
    return note.empty() ? note : note + ")";
}

}  // namespace

void raise_write_error(int error, pb::handle path) {
    const std::string note = error == ENOSPC || error == EDQUOT ? space_note(path) : "";
    if (note.empty()) layer::raise_os_error(error, path);
    pb::object text = pb::module_::import("os").attr("strerror")(error);
    pb::object err = pb::reinterpret_steal<pb::object>(PyObject_CallFunction(
        PyExc_OSError, "(iOO)", error, pb::str(std::string(pb::str(text)) + note).ptr(), path.ptr()));
    if (!err) throw pb::error_already_set();
    PyErr_SetObject(pb::type::handle_of(err).ptr(), err.ptr());
    throw pb::error_already_set();
}

void raise_write_failure(pb::error_already_set& e, pb::handle path) {
    if (!e.matches(PyExc_OSError)) throw;
    pb::object err = e.value();
    pb::object code = pb::getattr(err, "errno", pb::none());
    if (PyLong_Check(code.ptr())) {
        const int error = code.cast<int>();
        if ((error == ENOSPC || error == EDQUOT) && !space_note(path).empty()) raise_write_error(error, path);
    }
    // A write that fails part-way (a full disk, a file grown past its limit) raises an
    // OSError that may name no file: it is raised naming the target.
    if (pb::getattr(err, "filename", pb::none()).is_none()) reraise_naming(e, path);
    throw;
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
        raise_write_failure(e, path);
    } catch (...) {
        discard();
        throw;
    }
    if (layer::rename_path(hidden.fs_name, target) != 0) {
        const int error = errno;
        discard();
        raise_write_error(error, path);
    }
}

void atomic_pickle_dump(pb::handle obj, pb::handle path, int protocol) {
    pb::module_ pickle = pb::module_::import("pickle");
    if (pickled_size_below(obj, in_memory_limit)) {
        // A record of small size: pickle's compiled pickler, the whole pickle in memory.
        pb::bytes data = pickle.attr("dumps")(obj, protocol);
        atomic_write(path, [&](pb::handle file) { file.attr("write")(data); });
        return;
    }
    // Written as it is pickled, by the pickle module's own Python pickler (the same bytes
    // as pickle.dump's): pickle.dump holds the whole of a protocol-2 pickle until its end,
    // a second copy of a step's arrays beside the copies their reduction makes. The
    // pickler writes each opcode on its own: a buffer gathers them into large writes.
    pb::object pickler = pickle.attr("_Pickler");
    pb::object buffered = pb::module_::import("io").attr("BufferedWriter");
    atomic_write(path, [&](pb::handle file) {
        // (dropped unflushed when the write fails: the closed file it wraps closes nothing more)
        pb::object out = buffered(file, pb::int_(write_buffer_bytes));
        pickler(out, protocol).attr("dump")(obj);
        out.attr("flush")();
    });
}

}  // namespace kovra::py
