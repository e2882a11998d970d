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

#include "pyutil/hidden_name.hpp"

#include <cerrno>
#include <memory>
#include <set>

namespace kovra::run_directory {
namespace {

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

/// What `path` is, its last name not followed (relative to the open directory `dir`).
Kind kind_of(const std::string& path, int dir = here) {
    struct stat info;
    if (!stat_or_fail(path, info, false, true, dir)) return Kind::missing;
    if (S_ISLNK(info.st_mode)) return Kind::link;
    if (S_ISREG(info.st_mode)) return Kind::file;
    if (S_ISDIR(info.st_mode)) return Kind::directory;
    return Kind::other;
}

/// Whether `path` (followed) exists, and is a directory.
bool exists(const std::string& path) {
    struct stat info;
    return stat_path(path, info, true) == 0;
}

bool is_directory(const std::string& path) {
    struct stat info;
    return stat_path(path, info, true) == 0 && S_ISDIR(info.st_mode);
}

/// The names in a directory (through a link to one), sorted; none when it cannot be listed.
std::vector<std::string> listing(const std::string& directory) {
    std::vector<std::string> names;
    const int fd = open_file(directory, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return names;
    const Fd open(fd);
    if (list_directory(fd, names) != 0) names.clear();
    return names;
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
    return join(parent(join(working_directory(), path)), target);
}

std::string link_target(const std::string& path, int dir = here) {
    std::string target;
    if (read_link(path, target, dir) != 0) fail(path, errno);
    return target;
}

/// Force a directory's entries to disk where the file system allows it.
void sync_directory(const std::string& path) {
    const int fd = open_file(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    const Fd open(fd);
    sync_file(fd);
}

/// Whether two regular files hold the same bytes (neither followed where it is a link).
bool same_bytes(const std::string& a, const std::string& b, int a_dir = here) {
    const Fd x = open_or_fail(a, O_RDONLY | O_NOFOLLOW, 0, a_dir);
    const Fd y = open_or_fail(b, O_RDONLY | O_NOFOLLOW);
    struct stat sx, sy;
    if (stat_fd(x.get(), sx) != 0) fail(a, errno);
    if (stat_fd(y.get(), sy) != 0) fail(b, errno);
    if (sx.st_size != sy.st_size) return false;
    std::string p(chunk, '\0'), q(chunk, '\0');
    while (true) {
        const ssize_t n = read_some(x.get(), p.data(), chunk);
        if (n < 0) fail(a, errno);
        const ssize_t m = read_some(y.get(), q.data(), chunk);
        if (m < 0) fail(b, errno);
        if (n != m || p.compare(0, static_cast<std::size_t>(n), q, 0, static_cast<std::size_t>(m)) != 0) return false;
        if (n == 0) return true;
    }
}

/// A copy of the regular file `source` as the new file `copy` (its permissions and times),
/// forced to disk and read back: OSError (EIO) when it does not hold the same bytes.
void copy_verified(const std::string& source, const std::string& copy) {
    {
        const Fd src = open_or_fail(source, O_RDONLY | O_NOFOLLOW);
        struct stat info;
        if (stat_fd(src.get(), info) != 0) fail(source, errno);
        const Fd out = open_or_fail(copy, O_WRONLY | O_CREAT | O_EXCL, info.st_mode & 07777);
        std::string block(chunk, '\0');
        while (true) {
            const ssize_t n = read_some(src.get(), block.data(), chunk);
            if (n < 0) fail(source, errno);
            if (n == 0) break;
            write_all(out.get(), block.substr(0, static_cast<std::size_t>(n)), copy);
        }
        if (sync_file(out.get()) != 0) fail(copy, errno);
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        if (set_times(out.get(), times) != 0) fail(copy, errno);
    }
    if (!same_bytes(source, copy))
        throw Failure{EIO, copy, "the copy of " + source + " does not hold the same bytes as the original"};
}

/// Make `directory` and the directories above it that are missing.
void make_path(const std::string& directory) {
    if (directory == "." || directory == "/" || is_directory(directory)) return;
    make_path(parent(directory));
    if (mkdir_path(directory) != 0 && errno != EEXIST) fail(directory, errno);
}

/// Give the original a second name `staged`: a hard link, else a verified copy; a link is
/// made again as a link.
void stage(const std::string& original, Kind kind, const std::string& staged) {
    make_path(parent(staged));
    if (kind == Kind::link) {
        if (symlink_path(absolute_target(link_target(original), original), staged) != 0) fail(staged, errno);
        return;
    }
    if (link_path(original, staged) == 0) return;
    copy_verified(original, staged);
}

/** The directory holding a path of the run, opened without following a link below
 * analysis_data (which the run may have as a link of its own), and the path's last name:
 * `dir` (the working directory's `here` for a name in it) and `name`. Failure when a
 * directory on the way is a link or missing. */
class Below {
public:
    explicit Below(const std::string& path) {
        std::size_t start = 0;
        bool first = true;
        for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
            const std::string part = path.substr(start, slash - start);
            Fd next = open_or_fail(part, O_RDONLY | O_DIRECTORY | (first ? 0 : O_NOFOLLOW), 0, dir());
            open_ = std::move(next);
            first = false;
        }
        name = path.substr(start);
    }

    int dir() const { return open_ ? open_.get() : here; }

    std::string name;

private:
    Fd open_;
};

/// Whether the original at `path` is still what was moved to `moved`: the same link
/// target, or the same file (one file under two names, or the same bytes).
bool still_the_moved(const std::string& path, const std::string& moved) {
    std::unique_ptr<Below> below;
    try {
        below = std::make_unique<Below>(path);
    } catch (const Failure&) {
        return false;  // a directory on the way became a link, or is gone
    }
    const Kind kind = kind_of(below->name, below->dir());
    if (kind != kind_of(moved)) return false;
    if (kind == Kind::link)
        return absolute_target(link_target(below->name, below->dir()), path) == link_target(moved);
    if (kind != Kind::file) return false;
    struct stat here_info, moved_info;
    stat_or_fail(below->name, here_info, false, false, below->dir());
    stat_or_fail(moved, moved_info, false);
    return file_id(here_info) == file_id(moved_info) || same_bytes(below->name, moved, below->dir());
}

/// Step 3 of a committed move to `target`: remove the originals that its list names and
/// that are still the moved files, then the list. A step directory that went as a link is
/// made again as a directory (the new run records there).
void remove_originals(const std::string& target) {
    const std::string listed = join(target, originals_list);
    std::string text;
    {
        const Fd list = open_or_fail(listed, O_RDONLY);
        text = read_rest(list.get());
    }
    const std::vector<std::string> paths = lines_of(text);
    for (const std::string& path : paths) {
        if (is_run_path(path)) continue;
        raise_runtime("analysis: the list of an earlier run's files " + listed + " names " +
                      std::string(py::str(py::repr(path_str(path)))) + ", which is no file of a run in this "
                      "directory: the move to " + target + "/ is left as it is. This package lists only a run's own "
                      "files there: check the list, and remove it once the earlier run's files are where you want "
                      "them");
    }
    std::set<std::string> changed;
    for (const std::string& path : paths) {
        if (!still_the_moved(path, join(target, path))) continue;
        const Below below(path);
        if (unlink_path(below.name, below.dir()) != 0) fail(path, errno);
        changed.insert(parent(path));
    }
    for (const std::string& path : paths)
        if (is_step_directory(path) && kind_of(path) == Kind::missing && mkdir_path(path) != 0 && errno != EEXIST)
            fail(path, errno);  // made meanwhile: by the set-up of an object that only computes here
    for (const std::string& d : changed) sync_directory(d);
    if (unlink_path(listed) != 0) fail(listed, errno);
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

/// Remove the directory `name` in the open directory `dir` and all below it, never
/// following a link.
void remove_tree(const std::string& name, int dir = here) {
    {
        const Fd open = open_or_fail(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, dir);
        std::vector<std::string> names;
        if (list_directory(open.get(), names) != 0) fail(name, errno);
        for (const std::string& entry : names) {
            if (kind_of(entry, open.get()) == Kind::directory) remove_tree(entry, open.get());
            else if (unlink_path(entry, open.get()) != 0 && errno != ENOENT) fail(join(name, entry), errno);
        }
    }
    if (rmdir_path(name, dir) != 0) fail(name, errno);
}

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
    if (bias > 0) {
        const std::string path = data + "/ionic_step_" + std::to_string(ion) + "/" + prefix + std::to_string(bias - 1);
        return exists(path) ? path : "";
    }
    if (ion == 0) return "";
    const std::string directory = data + "/ionic_step_" + std::to_string(ion - 1);
    std::string last;
    for (const std::string& name : listing(directory)) {
        if (!numbered(name, prefix)) continue;
        const std::string step = canonical(name.substr(prefix.size()));
        if (last.empty() || step.size() > last.size() || (step.size() == last.size() && step > last)) last = step;
    }
    return last.empty() ? "" : directory + "/" + prefix + last;
}

/// Stage the originals in `staged` with their list, and commit the move to `target`.
void stage_and_commit(const std::vector<Original>& found, const std::string& staged, const std::string& target) {
    if (mkdir_path(staged) != 0) fail(staged, errno);
    for (const Original& original : found) stage(original.path, original.kind, join(staged, original.path));
    {
        const std::string listed = join(staged, originals_list);
        const Fd list = open_or_fail(listed, O_WRONLY | O_CREAT | O_EXCL, 0644);
        std::string text;
        for (const Original& original : found) text += original.path + "\n";
        write_all(list.get(), text, listed);
        if (sync_file(list.get()) != 0) fail(listed, errno);
    }
    // The staged names on disk before the commit makes the originals removable.
    std::set<std::string> directories = {staged};
    for (const Original& original : found)
        for (std::string d = parent(join(staged, original.path)); d.size() > staged.size(); d = parent(d))
            directories.insert(d);
    for (const std::string& d : directories) sync_directory(d);
    if (rename_path(staged, target) != 0) fail(staged, errno);
}

}  // namespace

std::string move_earlier_run(py::object analysis) {
    if (py::bool_(py::getattr(analysis, "earlier_run_moved", py::bool_(true)))) return "";
    std::vector<std::string> said = finish_earlier_moves();
    const std::vector<Original> found = originals();
    if (!found.empty()) {
        const auto [target, staged] = free_target();
        try {
            stage_and_commit(found, staged, target);
        } catch (...) {
            // Nothing is moved: the staged copy goes, the originals stay as they are.
            try {
                if (kind_of(staged) == Kind::directory) remove_tree(staged);
            } catch (const Failure&) {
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
    if (!py::bool_(identity)) {
        // 32 hexadecimal digits from the system's randomness, laid out as a version 4 UUID's
        std::string hex = kovra::py::random_hex(16);
        hex[12] = '4';
        hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
        identity = py::str(hex);
    }
    analysis.attr("run_id") = identity;
}

}  // namespace kovra::run_directory
