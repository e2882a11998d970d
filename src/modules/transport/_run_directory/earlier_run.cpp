// An earlier run moved aside, and which run a step file belongs to.
//
// A new run moves the files an earlier run left in the run directory (its step and
// positions files under analysis_data/ionic_step_<i>/, analysis_overhead and
// matrix_sample) to analysis_data/earlier_run_<k>/, laid out as a run directory of its
// own, before it writes anything, in a move that no failure or kill splits:
//
// 1. stage: each file gets a second name under analysis_data/.earlier_run_<k>.staged/, a
//    hard link, or where none can be made (another file system, one without links) a copy,
//    forced to disk and read back against the original. A symbolic link is made again as
//    a link to what it points to, never followed: a step directory that is a link moves as
//    that link. The list of the originals goes with them (".originals_to_remove").
// 2. commit: the staged directory takes the name earlier_run_<k>, one rename.
// 3. remove each original that is still the same file as its moved name (the same file,
//    or the same bytes), then the list.
//
// Before 2 the earlier run is whole where it was, from 2 on whole in earlier_run_<k>: a
// job killed at any point leaves it whole in one place, and the next run finishes the move
// before its own (it removes a staged directory left before 2, and after 2 the originals
// that the list still names). Removal never follows a link below analysis_data (the
// directories on the way are opened with O_NOFOLLOW), and a list that names anything but a
// run's own files is refused before anything is removed. Entries named earlier_run_<k>
// that this did not make are left alone and their number is skipped.
//
// Every recording run has an identity ("run_id", on world rank 0). A run that starts at
// ionic step 0, bias step 0 is new: it gets a new identity and moves an earlier run aside.
// A run resumed at a later step continues the identity of the step file before it.
#include "run_directory.hpp"

#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

namespace kovra::run_directory {
namespace {

using namespace pybind11::literals;

const std::string data = "analysis_data";
const std::string overhead = "analysis_overhead";
const std::string sample = "matrix_sample";
const std::string originals_list = ".originals_to_remove";
constexpr std::size_t chunk = 1 << 20;

bool is_step_directory_name(const std::string& name) { return numbered(name, "ionic_step_"); }

bool is_run_file_name(const std::string& name) {
    return name == "positions" || numbered(name, "bias_step_") || numbered(name, "abias_step_");
}

/// analysis_data/ionic_step_<i>
bool is_step_directory(const std::string& path) {
    return path.compare(0, data.size() + 1, data + "/") == 0 && is_step_directory_name(path.substr(data.size() + 1));
}

/// The paths that a list of originals may name: nothing but a run's own files.
bool is_run_path(const std::string& path) {
    if (path == overhead || path == sample || is_step_directory(path)) return true;
    const auto slash = path.rfind('/');
    return slash != std::string::npos && is_step_directory(path.substr(0, slash)) &&
           is_run_file_name(path.substr(slash + 1));
}

enum class Kind { missing, file, directory, link, other };

/// What `path` is, its last name not followed (relative to the open directory `dir_fd`
/// when one is given).
Kind kind_of(const std::string& path, py::object dir_fd = py::none()) {
    unsigned mode;
    try {
        mode = st_mode(os("stat")(path_str(path), "dir_fd"_a = dir_fd, "follow_symlinks"_a = false));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError)) return Kind::missing;
        throw;
    }
    if (S_ISLNK(mode)) return Kind::link;
    if (S_ISREG(mode)) return Kind::file;
    if (S_ISDIR(mode)) return Kind::directory;
    return Kind::other;
}

/// The names in a directory (through a link to one), sorted; none when it cannot be listed.
std::vector<std::string> listing(const std::string& directory) {
    py::list names;
    try {
        names = py::list(os("listdir")(path_str(directory)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return {};
    }
    names.attr("sort")();
    std::vector<std::string> sorted;
    for (py::handle name : names) sorted.push_back(fs_path(name));
    return sorted;
}

struct Original {
    std::string path;
    Kind kind;
};

/// The files of an earlier run in the run directory, step files first; none when it left
/// no step or positions file.
std::vector<Original> originals() {
    std::vector<Original> found;
    for (const std::string& name : listing(data)) {
        if (!is_step_directory_name(name)) continue;
        const std::string step = join(data, name);
        const Kind kind = kind_of(step);
        bool holds = false;
        for (const std::string& file : listing(step)) {
            if (!is_run_file_name(file)) continue;
            const Kind file_kind = kind_of(join(step, file));
            if (file_kind != Kind::file && file_kind != Kind::link) continue;
            holds = true;
            if (kind == Kind::directory) found.push_back({join(step, file), file_kind});
        }
        if (kind == Kind::link && holds) found.push_back({step, Kind::link});  // a linked step directory goes as the link
    }
    if (!found.empty()) {
        for (const std::string& top : {overhead, sample}) {
            const Kind kind = kind_of(top);
            if (kind == Kind::file || kind == Kind::link) found.push_back({top, kind});
        }
    }
    return found;
}

/// A link's target `target` as an absolute path when it is given relative to the
/// directory of the link `path` (so that the link made again elsewhere points there).
std::string absolute_target(const std::string& target, const std::string& path) {
    if (!target.empty() && target[0] == '/') return target;
    return join(dirname(fs_path(os("path").attr("abspath")(path_str(path)))), target);
}

std::string read_link(const std::string& path, py::object dir_fd = py::none()) {
    if (dir_fd.is_none()) return fs_path(os("readlink")(path_str(path)));
    return fs_path(os("readlink")(path_str(path), "dir_fd"_a = dir_fd));
}

/// Force a directory's entries to disk where the file system allows it.
void sync_directory(const std::string& path) {
    int fd;
    try {
        fd = os("open")(path_str(path), O_RDONLY | O_DIRECTORY).cast<int>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    try {
        os("fsync")(fd);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            close(fd);
            throw;
        }
    }
    close(fd);
}

/// Whether two regular files hold the same bytes (neither followed where it is a link).
bool same_bytes(const std::string& a, const std::string& b, py::object a_dir_fd = py::none()) {
    const int x = os("open")(path_str(a), O_RDONLY | O_NOFOLLOW, "dir_fd"_a = a_dir_fd).cast<int>();
    return closing(x, [&] {
        const int y = os("open")(path_str(b), O_RDONLY | O_NOFOLLOW).cast<int>();
        return closing(y, [&] {
            const auto size_x = os("fstat")(x).attr("st_size").cast<long long>();
            if (size_x != os("fstat")(y).attr("st_size").cast<long long>()) return false;
            while (true) {
                const std::string p = py::bytes(os("read")(x, chunk)), q = py::bytes(os("read")(y, chunk));
                if (p != q) return false;
                if (p.empty()) return true;
            }
        });
    });
}

/// A copy of the regular file `source` as the new file `copy` (its permissions and times),
/// forced to disk and read back: OSError (EIO) when it does not hold the same bytes.
void copy_verified(const std::string& source, const std::string& copy) {
    const int src = os("open")(path_str(source), O_RDONLY | O_NOFOLLOW).cast<int>();
    closing(src, [&] {
        py::object info = os("fstat")(src);
        const int out = os("open")(path_str(copy), O_WRONLY | O_CREAT | O_EXCL, st_mode(info) & 07777).cast<int>();
        closing(out, [&] {
            while (true) {
                py::bytes block = os("read")(src, chunk);
                if (PyBytes_GET_SIZE(block.ptr()) == 0) break;
                write_all(out, block);
            }
            os("fsync")(out);
        });
        os("utime")(path_str(copy), "ns"_a = py::make_tuple(info.attr("st_atime_ns"), info.attr("st_mtime_ns")));
    });
    if (!same_bytes(source, copy)) {
        py::object error = py::handle(PyExc_OSError)(
            EIO, path_str("the copy of " + source + " does not hold the same bytes as the original"), path_str(copy));
        PyErr_SetObject(PyExc_OSError, error.ptr());
        throw py::error_already_set();
    }
}

/// Give the original a second name `staged`: a hard link, else a verified copy; a link is
/// made again as a link.
void stage(const std::string& original, Kind kind, const std::string& staged) {
    os("makedirs")(path_str(parent(staged)), "exist_ok"_a = true);
    if (kind == Kind::link) {
        os("symlink")(path_str(absolute_target(read_link(original), original)), path_str(staged));
        return;
    }
    try {
        os("link")(path_str(original), path_str(staged), "follow_symlinks"_a = false);
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    copy_verified(original, staged);
}

/** The directory holding a path of the run, opened without following a link below
 * analysis_data (which the run may have as a link of its own), and the path's last name:
 * `dir_fd` (None for the run directory) and `name`. OSError when a directory on the way
 * is a link or missing. */
class Below {
public:
    explicit Below(const std::string& path) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
            parts.push_back(path.substr(start, slash - start));
        name = path.substr(start);
        try {
            for (std::size_t i = 0; i < parts.size(); ++i) {
                const int flags = O_RDONLY | O_DIRECTORY | (i ? O_NOFOLLOW : 0);
                const int fd = os("open")(path_str(parts[i]), flags, "dir_fd"_a = dir_fd).cast<int>();
                close_directory();
                dir_fd = py::int_(fd);
            }
        } catch (...) {
            close_directory();
            throw;
        }
    }
    Below(const Below&) = delete;
    Below& operator=(const Below&) = delete;
    ~Below() {
        try {
            close_directory();
        } catch (py::error_already_set&) {
        }
    }

    void close_directory() {
        if (dir_fd.is_none()) return;
        const int fd = dir_fd.cast<int>();
        dir_fd = py::none();
        close(fd);
    }

    py::object dir_fd = py::none();
    std::string name;
};

/// Whether the original at `path` is still what was moved to `moved`: the same link
/// target, or the same file (one file under two names, or the same bytes).
bool still_the_moved(const std::string& path, const std::string& moved) {
    std::unique_ptr<Below> below;
    try {
        below = std::make_unique<Below>(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return false;  // a directory on the way became a link, or is gone
        throw;
    }
    const Kind kind = kind_of(below->name, below->dir_fd);
    bool same = false;
    if (kind == kind_of(moved)) {
        if (kind == Kind::link) {
            const std::string target = absolute_target(read_link(below->name, below->dir_fd), path);
            same = target == read_link(moved);
        } else if (kind == Kind::file) {
            py::object here = os("stat")(path_str(below->name), "dir_fd"_a = below->dir_fd, "follow_symlinks"_a = false);
            same = file_id(here) == file_id(os("lstat")(path_str(moved))) ||
                   same_bytes(below->name, moved, below->dir_fd);
        }
    }
    below->close_directory();
    return same;
}

/// Step 3 of a committed move to `target`: remove the originals that its list names and
/// that are still the moved files, then the list. A step directory that went as a link is
/// made again as a directory (the new run records there).
void remove_originals(const std::string& target) {
    const std::string listed = join(target, originals_list);
    py::object file = py::module_::import("builtins").attr("open")(path_str(listed), "encoding"_a = "utf-8",
                                                                    "errors"_a = "replace");
    std::string text;
    try {
        text = py::str(file.attr("read")());
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    const std::vector<std::string> paths = split_lines(text);
    for (const std::string& path : paths) {
        if (is_run_path(path)) continue;
        raise_runtime("analysis: the list of an earlier run's files " + listed + " names " +
                      std::string(py::str(py::repr(py::str(path)))) + ", which is no file of a run in this "
                      "directory: the move to " + target + "/ is left as it is. This package lists only a run's own "
                      "files there: check the list, and remove it once the earlier run's files are where you want "
                      "them");
    }
    std::set<std::string> changed;
    for (const std::string& path : paths) {
        if (!still_the_moved(path, join(target, path))) continue;
        Below below(path);
        os("unlink")(path_str(below.name), "dir_fd"_a = below.dir_fd);
        below.close_directory();
        changed.insert(parent(path));
    }
    for (const std::string& path : paths)
        if (is_step_directory(path) && kind_of(path) == Kind::missing) os("mkdir")(path_str(path));
    for (const std::string& d : changed) sync_directory(d);
    os("unlink")(path_str(listed));
}

/// The number of an entry "earlier_run_<k>" or ".earlier_run_<k>.staged", or 0.
long run_number(const std::string& name, bool staged) {
    const std::string prefix = staged ? ".earlier_run_" : "earlier_run_", end = staged ? ".staged" : "";
    if (name.size() <= prefix.size() + end.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - end.size(), end.size(), end) != 0)
        return 0;
    const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - end.size());
    return digits(number) && number.size() <= 9 ? std::stol(number) : 0;
}

void remove_tree(const std::string& path) { py::module_::import("shutil").attr("rmtree")(path_str(path)); }

/// Finish what a job that ended during a move left: a staged directory goes (the originals
/// are whole), the originals of a committed move are removed. Returns the log lines.
std::vector<std::string> finish_earlier_moves() {
    std::vector<std::string> said;
    for (const std::string& name : listing(data)) {
        const std::string path = join(data, name);
        if (run_number(name, true) && kind_of(path) == Kind::directory) {
            remove_tree(path);
            said.push_back("analysis: " + path +
                           "/, a copy of an earlier run that a job left unfinished, removed (the run is whole where "
                           "it was)");
        } else if (run_number(name, false) && kind_of(path) == Kind::directory &&
                   kind_of(join(path, originals_list)) == Kind::file) {
            remove_originals(path);
            said.push_back("analysis: the move of an earlier run to " + path +
                           "/ that a job left unfinished is complete");
        }
    }
    return said;
}

/// analysis_data/earlier_run_<k> and its staged name for the first k where both are free.
std::pair<std::string, std::string> free_target() {
    for (long k = 1;; ++k) {
        const std::string target = join(data, "earlier_run_" + std::to_string(k));
        const std::string staged = join(data, ".earlier_run_" + std::to_string(k) + ".staged");
        if (kind_of(target) == Kind::missing && kind_of(staged) == Kind::missing) return {target, staged};
    }
}

/// A decimal number's digits without leading zeros ("0" for zero), as int() reads it.
std::string canonical(const std::string& number) {
    const auto first = number.find_first_not_of('0');
    return first == std::string::npos ? "0" : number.substr(first);
}

/// The step file recorded last before bias step `bias` of ionic step `ion` (the step before
/// it, or the last of the ionic step before), or "".
std::string previous_step_file(std::int64_t ion, std::int64_t bias, bool analysis_mode) {
    const std::string prefix = analysis_mode ? "abias_step_" : "bias_step_";
    auto exists = [](const std::string& path, const char* test) {
        return truthy(os("path").attr(test)(path_str(path)));
    };
    if (bias > 0) {
        const std::string path = data + "/ionic_step_" + std::to_string(ion) + "/" + prefix + std::to_string(bias - 1);
        return exists(path, "exists") ? path : "";
    }
    if (ion == 0) return "";
    const std::string directory = data + "/ionic_step_" + std::to_string(ion - 1);
    std::string last;
    for (const std::string& name : exists(directory, "isdir") ? listing(directory) : std::vector<std::string>()) {
        if (!numbered(name, prefix)) continue;
        const std::string step = canonical(name.substr(prefix.size()));
        if (last.empty() || step.size() > last.size() || (step.size() == last.size() && step > last)) last = step;
    }
    return last.empty() ? "" : directory + "/" + prefix + last;
}

}  // namespace

std::string move_earlier_run(py::object analysis) {
    if (truthy(getattr_or(analysis, "earlier_run_moved", py::bool_(true)))) return "";
    std::vector<std::string> said = finish_earlier_moves();
    const std::vector<Original> found = originals();
    if (!found.empty()) {
        const auto [target, staged] = free_target();
        try {
            os("mkdir")(path_str(staged));
            for (const Original& original : found) stage(original.path, original.kind, join(staged, original.path));
            const int fd = os("open")(path_str(join(staged, originals_list)), O_WRONLY | O_CREAT | O_EXCL, 0644)
                               .cast<int>();
            closing(fd, [&] {
                std::string list;
                for (const Original& original : found) list += original.path + "\n";
                write_all(fd, py::bytes(list));
                os("fsync")(fd);
            });
            // The staged names on disk before the commit makes the originals removable.
            std::set<std::string> directories = {staged};
            for (const Original& original : found)
                for (std::string d = parent(join(staged, original.path)); d.size() > staged.size(); d = parent(d))
                    directories.insert(d);
            for (const std::string& d : directories) sync_directory(d);
            os("rename")(path_str(staged), path_str(target));
        } catch (...) {
            // Nothing is moved: the staged copy goes, the originals stay as they are.
            try {
                if (kind_of(staged) == Kind::directory) remove_tree(staged);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
            throw;
        }
        sync_directory(data);
        remove_originals(target);
        said.push_back("analysis: " + std::to_string(found.size()) +
                       " file(s) of an earlier run in this directory moved to " + target +
                       "/ (a Transport_Plotter() opened there reads them); this run records anew");
    }
    analysis.attr("earlier_run_moved") = true;
    std::string lines;
    for (std::size_t i = 0; i < said.size(); ++i) lines += (i ? "\n" : "") + said[i];
    return lines;
}

void begin_run(py::object analysis, std::int64_t rank, std::int64_t ion, std::int64_t bias, bool analysis_mode,
               py::object stored_identity) {
    analysis.attr("run_id") = py::none();
    analysis.attr("earlier_run_moved") = true;
    if (rank != 0) return;
    py::object identity = py::str("");
    if (ion != 0 || bias != 0) {
        const std::string previous = previous_step_file(ion, bias, analysis_mode);
        if (!previous.empty()) identity = stored_identity(path_str(previous));
    } else {
        analysis.attr("earlier_run_moved") = false;
    }
    if (!truthy(identity)) {
        // 32 hexadecimal digits from the system's randomness, a version 4 UUID's
        std::string hex = random_hex(16);
        hex[12] = '4';
        hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
        identity = py::str(hex);
    }
    analysis.attr("run_id") = identity;
}

}  // namespace kovra::run_directory
