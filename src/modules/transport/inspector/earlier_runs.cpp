// An earlier run's files moved aside in one staged move that no failure or kill splits.
//
// A new run moves the files that an earlier run left in the run directory (its step and
// positions files under analysis_data/ionic_step_<i>/ and analysis_overhead) to
// analysis_data/earlier_run_<k>/, laid out as a run directory of its own:
//
//   1. stage: each file gets a second name under analysis_data/.earlier_run_<k>.staged/,
//      a hard link, or where none can be made (another file system, one without links)
//      a copy, forced to disk and read back against the original. A symbolic link is
//      made again as a link to what it points to, never followed: a step directory that
//      is a link moves as that link, and nothing outside the run directory is copied or
//      removed. The list of the originals goes with them (ORIGINALS).
//   2. commit: the staged directory takes the name earlier_run_<k>, one rename within
//      analysis_data/.
//   3. remove each original that is still the same file as its moved name (the same
//      file, or the same bytes), then the list.
//
// Before 2 the earlier run is whole where it was, from 2 on whole in earlier_run_<k>:
// a job killed at any point leaves it whole in one place, and the next run finishes the
// move before its own: it removes a staged directory left before 2 (the originals are
// intact) and, after 2, the originals that the list still names. Entries named
// earlier_run_<k> that this did not make (a plain file, a link, dangling or not) are
// left alone and their number is skipped.
#include "inspector.hpp"

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace kovra::inspector {

namespace {

const std::string data_directory = "analysis_data";
const std::string overhead_file = "analysis_overhead";
/// The originals of a move, one path (relative to the run directory) a line, until
/// they are removed.
const std::string originals_list = ".originals_to_remove";
constexpr py::ssize_t chunk = 1 << 20;

py::module_ os() { return py::module_::import("os"); }

std::string join(const std::string& directory, const std::string& name) { return directory + "/" + name; }

std::string parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

enum class Kind { missing, file, directory, link, other };

/// What `path` is, its last component not followed.
Kind kind_of(const std::string& path) {
    py::object info;
    try {
        info = os().attr("lstat")(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError)) return Kind::missing;
        throw;
    }
    const auto mode = info.attr("st_mode").cast<unsigned long>();
    if (S_ISLNK(mode)) return Kind::link;
    if (S_ISREG(mode)) return Kind::file;
    if (S_ISDIR(mode)) return Kind::directory;
    return Kind::other;
}

/// The names in a directory (through a link to one), sorted; none when it cannot be
/// listed (missing, dangling, not a directory).
std::vector<std::string> listing(const std::string& directory) {
    std::vector<std::string> names;
    try {
        for (py::handle n : os().attr("listdir")(directory)) names.push_back(py::str(n));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::regex& ionic_step_name() {
    static const std::regex re("ionic_step_[0-9]+");
    return re;
}

/// The files of a run in one ionic-step directory: its bias-step files of either mode
/// and its positions file.
const std::regex& run_file_name() {
    static const std::regex re("a?bias_step_[0-9]+|positions");
    return re;
}

/// A path that a list of originals may name: nothing but a run's own files.
bool is_run_path(const std::string& path) {
    static const std::regex re("analysis_data/ionic_step_[0-9]+(/(a?bias_step_[0-9]+|positions))?");
    return path == overhead_file || std::regex_match(path, re);
}

/// An earlier run's file, relative to the run directory, and what it is (a file or a link).
struct Original {
    std::string path;
    Kind kind;
};

/// The files of an earlier run in the run directory, step files first; none when it
/// left no step or positions file.
std::vector<Original> originals() {
    std::vector<Original> found;
    for (const std::string& name : listing(data_directory)) {
        if (!std::regex_match(name, ionic_step_name())) continue;
        const std::string step = join(data_directory, name);
        const Kind kind = kind_of(step);
        bool holds = false;
        for (const std::string& file : listing(step)) {
            if (!std::regex_match(file, run_file_name())) continue;
            const Kind file_kind = kind_of(join(step, file));
            if (file_kind != Kind::file && file_kind != Kind::link) continue;
            holds = true;
            if (kind == Kind::directory) found.push_back({join(step, file), file_kind});
        }
        // A step directory that is a link goes as the link, with all it holds.
        if (kind == Kind::link && holds) found.push_back({step, Kind::link});
    }
    if (found.empty()) return found;
    const Kind overhead = kind_of(overhead_file);
    if (overhead == Kind::file || overhead == Kind::link) found.push_back({overhead_file, overhead});
    return found;
}

/// Where the link `path` points, as an absolute path when it is given relative to the
/// link's directory (so that the link made again elsewhere points to the same place).
std::string link_target(const std::string& path) {
    py::module_ o = os();
    py::object target = o.attr("readlink")(path);
    if (py::bool_(o.attr("path").attr("isabs")(target))) return py::str(target);
    py::object where = o.attr("path").attr("dirname")(o.attr("path").attr("abspath")(path));
    return py::str(o.attr("path").attr("join")(where, target));
}

/// An open descriptor of the os module, closed when the scope ends.
class Descriptor {
public:
    explicit Descriptor(py::object fd) : fd_(std::move(fd)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        try {
            os().attr("close")(fd_);
        } catch (py::error_already_set&) {
        }
    }
    const py::object& fd() const { return fd_; }

private:
    py::object fd_;
};

Descriptor open_descriptor(const std::string& path, int flags, int mode = 0) {
    return Descriptor(os().attr("open")(path, flags, mode));
}

/// Write all of `data` (bytes) to the descriptor, however many writes it takes.
void write_all(const Descriptor& out, py::object data) {
    py::module_ o = os();
    while (py::len(data) > 0) {
        const auto n = o.attr("write")(out.fd(), data).cast<py::ssize_t>();
        data = data[py::slice(n, py::len(data), 1)];
    }
}

/// Force a directory's entries to disk where the file system allows it.
void sync_directory(const std::string& path) {
    try {
        Descriptor d = open_descriptor(path, O_RDONLY | O_DIRECTORY);
        os().attr("fsync")(d.fd());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

/// Whether two regular files hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b) {
    py::module_ o = os();
    Descriptor x = open_descriptor(a, O_RDONLY | O_NOFOLLOW), y = open_descriptor(b, O_RDONLY | O_NOFOLLOW);
    if (!o.attr("fstat")(x.fd()).attr("st_size").equal(o.attr("fstat")(y.fd()).attr("st_size"))) return false;
    while (true) {
        py::object p = o.attr("read")(x.fd(), chunk), q = o.attr("read")(y.fd(), chunk);
        if (!p.equal(q)) return false;
        if (py::len(p) == 0) return true;
    }
}

/// A copy of the regular file `from` as the new file `to` (its permissions and times),
/// forced to disk and read back: OSError (EIO) when it does not hold the same bytes.
void copy_verified(const std::string& from, const std::string& to) {
    py::module_ o = os();
    {
        Descriptor in = open_descriptor(from, O_RDONLY | O_NOFOLLOW);
        py::object info = o.attr("fstat")(in.fd());
        const int mode = info.attr("st_mode").cast<int>() & 07777;
        Descriptor out = open_descriptor(to, O_WRONLY | O_CREAT | O_EXCL, mode);
        while (true) {
            py::object data = o.attr("read")(in.fd(), chunk);
            if (py::len(data) == 0) break;
            write_all(out, data);
        }
        o.attr("fsync")(out.fd());
        o.attr("utime")(to, py::arg("ns") = py::make_tuple(info.attr("st_atime_ns"), info.attr("st_mtime_ns")));
    }
    if (!same_bytes(from, to)) {
        py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            EIO, "the copy of " + from + " does not hold the same bytes as the original", to);
        kovra::py::raise_object(py::type::handle_of(err), err);
    }
}

/// Give the original a second name `staged`: a hard link, else (another file system, or
/// one without links) a verified copy; a link is made again as a link.
void stage(const Original& original, const std::string& staged) {
    py::module_ o = os();
    o.attr("makedirs")(parent(staged), py::arg("exist_ok") = true);
    if (original.kind == Kind::link) {
        o.attr("symlink")(link_target(original.path), staged);
        return;
    }
    try {
        o.attr("link")(original.path, staged, py::arg("follow_symlinks") = false);
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    copy_verified(original.path, staged);
}

/// Whether the original at `path` is still what was moved to `moved`: the same link
/// target, or the same file (one file under two names, or the same bytes).
bool still_the_moved(const std::string& path, const std::string& moved) {
    const Kind kind = kind_of(path);
    if (kind != kind_of(moved)) return false;
    if (kind == Kind::link) return link_target(path) == std::string(py::str(os().attr("readlink")(moved)));
    if (kind != Kind::file) return false;
    py::module_ o = os();
    if (py::bool_(o.attr("path").attr("samestat")(o.attr("lstat")(path), o.attr("lstat")(moved)))) return true;
    return same_bytes(path, moved);
}

/// Step 3 of a committed move to `target`: remove the originals that its list names and
/// that are still the moved files, then the list. A step directory that went as a link
/// is made again as a directory (the new run records there).
void remove_originals(const std::string& target) {
    static const std::regex step_directory("analysis_data/ionic_step_[0-9]+");
    py::module_ o = os();
    const std::string list = join(target, originals_list);
    std::vector<std::string> paths;
    {
        py::object file = py::module_::import("builtins").attr("open")(list, "r");
        py::object text = file.attr("read")();
        file.attr("close")();
        for (py::handle line : text.attr("splitlines")()) paths.push_back(py::str(line));
    }
    std::set<std::string> changed;
    for (const std::string& path : paths) {
        if (!is_run_path(path) || !still_the_moved(path, join(target, path))) continue;
        o.attr("unlink")(path);
        changed.insert(parent(path));
    }
    for (const std::string& path : paths)
        if (std::regex_match(path, step_directory) && kind_of(path) == Kind::missing) o.attr("mkdir")(path);
    for (const std::string& d : changed) sync_directory(d);
    o.attr("unlink")(list);
}

/// The number of an entry "earlier_run_<k>" or ".earlier_run_<k>.staged", or 0.
long long run_number(const std::string& name, bool staged) {
    static const std::regex moved("earlier_run_([0-9]{1,9})"), partial("\\.earlier_run_([0-9]{1,9})\\.staged");
    std::smatch m;
    return std::regex_match(name, m, staged ? partial : moved) ? std::stoll(m[1]) : 0;
}

/// Finish what a job ended during a move left: a staged directory goes (the originals
/// are whole), the originals of a committed move are removed. Returns the log lines.
std::vector<std::string> finish_earlier_moves() {
    std::vector<std::string> said;
    for (const std::string& name : listing(data_directory)) {
        const std::string path = join(data_directory, name);
        if (run_number(name, true) && kind_of(path) == Kind::directory) {
            py::module_::import("shutil").attr("rmtree")(path);
            said.push_back("analysis: " + path + "/, a copy of an earlier run that a job left unfinished, removed "
                           "(the run is whole where it was)");
        } else if (run_number(name, false) && kind_of(path) == Kind::directory &&
                   kind_of(join(path, originals_list)) == Kind::file) {
            remove_originals(path);
            said.push_back("analysis: the move of an earlier run to " + path +
                           "/ that a job left unfinished is complete");
        }
    }
    return said;
}

/// analysis_data/earlier_run_<k> for the first k whose name (or staged name) is free.
std::pair<std::string, std::string> free_target() {
    for (long long k = 1;; ++k) {
        const std::string target = join(data_directory, "earlier_run_" + std::to_string(k));
        const std::string staged = join(data_directory, ".earlier_run_" + std::to_string(k) + ".staged");
        if (kind_of(target) == Kind::missing && kind_of(staged) == Kind::missing) return {target, staged};
    }
}

}  // namespace

std::string move_earlier_run(py::object self) {
    // An object made otherwise than by the constructor moves nothing.
    if (py::bool_(py::getattr(self, "earlier_run_moved", py::bool_(true)))) return "";
    std::vector<std::string> said = finish_earlier_moves();
    const std::vector<Original> found = originals();
    if (!found.empty()) {
        py::module_ o = os();
        const auto [target, staged] = free_target();
        std::string list;
        for (const Original& original : found) list += original.path + "\n";
        try {
            o.attr("mkdir")(staged);
            for (const Original& original : found) stage(original, join(staged, original.path));
            {
                Descriptor out = open_descriptor(join(staged, originals_list), O_WRONLY | O_CREAT | O_EXCL, 0644);
                write_all(out, py::bytes(list));
                o.attr("fsync")(out.fd());
            }
            // The staged names on disk before the commit makes the originals removable.
            std::set<std::string> directories = {staged};
            for (const Original& original : found)
                for (std::string d = parent(join(staged, original.path)); d.size() > staged.size(); d = parent(d))
                    directories.insert(d);
            for (const std::string& d : directories) sync_directory(d);
            o.attr("rename")(staged, target);
        } catch (...) {
            // Nothing is moved: the staged copy goes, the originals stay as they are.
            try {
                if (kind_of(staged) == Kind::directory) py::module_::import("shutil").attr("rmtree")(staged);
            } catch (py::error_already_set&) {
            }
            throw;
        }
        sync_directory(data_directory);
        remove_originals(target);
        said.push_back("analysis: " + std::to_string(found.size()) +
                       " file(s) of an earlier run in this directory moved to " + target +
                       "/ (a Transport_Plotter() opened there reads them); this run records anew");
    }
    self.attr("earlier_run_moved") = true;
    std::string text;
    for (const std::string& line : said) text += (text.empty() ? "" : "\n") + line;
    return text;
}

}  // namespace kovra::inspector
