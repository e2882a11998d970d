// One job at a time in a run directory.
//
// Two jobs recording in one directory overwrite each other's step files, and two analysis
// objects of one process (a notebook cell run again) each other's steps. An analysis
// object takes the directory before anything is made in it, and holds it while it and its
// calculator live, through the file "analysis_lock" there: it opens the file without
// following a link and without blocking (a FIFO or a device never holds it up) and takes
// the lock of that open file description (fcntl's F_OFD_SETLK, else flock), which the
// kernel holds for the job and releases when the job ends, however it ends. The file also
// holds the job's host, process id and start time, for the message of a job refused
// there; it is removed when the hold ends. Another analysis object of the same calculator
// (``tp.initialize_analysis()`` again) shares the hold; an object of another calculator in
// the same process is refused like another job, once the garbage of earlier calculators
// has been collected.
//
// A link, a directory, a FIFO, a device or a socket standing at analysis_lock is refused
// naming the path; a garbled or huge file found unlocked is replaced (only its first 4 KiB
// are read). A lock file of a job that held the directory by the file alone (an earlier
// version, or a file system without such locks) is honoured as that job held it: its
// holder is refused while it lives and released once it has ended (pyutil/liveness.hpp);
// a holder of another host cannot be asked, so the job refuses, naming the file to remove.
//
// Where the file system offers no such lock (ENOLCK, EOPNOTSUPP ...) the log says so once
// and the directory is held by the file alone: written under a name of its own, then given
// the lock's name by a hard link, which fails when the name exists (without hard links,
// created with O_EXCL); a holder that has ended is released by renaming its file away and
// checking it before it is removed, so that of two jobs releasing it at once one takes it.
// Every wait is bounded: a refusal or a release comes within a second.
//
// The kernel's lock is taken through the module attribute `_kernel_lock`, looked up at
// each take, so that a test may stand in a file system without such locks.
#include "run_directory.hpp"

#include "pyutil/liveness.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::run_directory {
namespace {

using namespace pybind11::literals;

const std::string lock_name = "analysis_lock";
/// A lock file is a few short lines: no more is read of whatever stands there.
constexpr int read_limit = 4096;
/// Attempts to take the lock file while other jobs replace or release it.
constexpr int attempts = 50;
/// How long a job waits for a holder to finish writing its lines, or for the lock file of
/// a job without kernel locks to be complete (seconds).
constexpr double writing_wait = 0.5;
/// A lock file without kernel lock that stays incomplete longer than this was left by a
/// job killed while writing it.
constexpr double incomplete_age = 10.0;

/// Errors of a file system that offers no lock of an open file description.
bool no_kernel_lock(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL || error == ENOSYS;
}

// ---- the job as its lock file describes it -------------------------------------------------

/** host, pid, started, start_ticks and boot_id of a job, and whether the kernel holds its
 * lock (`kernel`). */
struct Holder {
    std::string host, pid, started, ticks, boot, lock;

    bool kernel() const { return lock == "kernel"; }

    std::string text() const {
        std::string text = "host " + host + "\npid " + pid + "\nstarted " + started + "\nstart_ticks " + ticks +
                           "\nboot_id " + boot + "\n";
        if (!lock.empty()) text += "lock " + lock + "\n";
        return text;
    }

    std::string description() const { return "host " + host + ", process " + pid + ", started " + started; }
};

/// The holder a lock file names, and whether the file is a whole lock file.
std::pair<Holder, bool> parse(const std::string& text) {
    Holder h;
    for (const std::string& line : split_lines(text)) {
        const auto space = line.find(' ');
        if (space == std::string::npos || space + 1 == line.size()) continue;
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "host") h.host = value;
        else if (key == "pid") h.pid = value;
        else if (key == "started") h.started = value;
        else if (key == "start_ticks") h.ticks = value;
        else if (key == "boot_id") h.boot = value;
        else if (key == "lock") h.lock = value;
    }
    const bool complete = !h.host.empty() && !h.boot.empty() && digits(h.pid) && h.pid.size() < 10;
    return {h, complete};
}

long this_pid() { return os("getpid")().cast<long>(); }

/// This process (described again in a process forked from it).
const Holder& me() {
    static Holder job;
    static long described = 0;
    const long pid = this_pid();
    if (described != pid) {
        const std::string ticks = kovra::py::start_ticks(pid);
        double start = wall_time();
        for (const std::string& line : split_lines(decode_replace(kovra::py::read_small("/proc/stat", 1 << 20)))) {
            if (line.compare(0, 6, "btime ") != 0) continue;
            const std::string rest = line.substr(6);
            const auto from = rest.find_first_not_of(' ');
            const std::string boot_time = from == std::string::npos ? "" : rest.substr(from, rest.find(' ', from) - from);
            if (digits(boot_time) && !ticks.empty() && digits(ticks))
                start = std::stod(boot_time) +
                        std::stod(ticks) / std::max(1L, os("sysconf")("SC_CLK_TCK").cast<long>());
            break;
        }
        const std::time_t when = static_cast<std::time_t>(std::floor(start));
        std::tm local{};
        ::localtime_r(&when, &local);
        char started[64] = {};
        std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S %z", &local);
        const std::string boot = kovra::py::boot_id();
        job = Holder{kovra::py::host_name(), std::to_string(pid), started, ticks.empty() ? "-" : ticks,
                     boot.empty() ? "-" : boot, ""};
        described = pid;
    }
    return job;
}

bool is_me(const Holder& h) {
    const Holder& mine = me();
    return h.host == mine.host && h.pid == mine.pid && h.ticks == mine.ticks && h.boot == mine.boot;
}

/// Whether the holder is known to have ended (never for another host's).
bool has_ended(const Holder& h) {
    return h.host == me().host && kovra::py::has_ended(std::stol(h.pid), h.ticks, h.boot);
}

// ---- what stands at analysis_lock ----------------------------------------------------------

/// What a file of mode `mode` is when it cannot be a lock file, else nullptr.
const char* not_a_file(unsigned mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return nullptr;
}

[[noreturn]] void raise_not_a_lock_file(const std::string& path, const std::string& what,
                                        const std::string& directory) {
    raise_runtime("analysis: " + path + " is " + what + ", not a lock file: the run directory " + directory +
                  " cannot be held through it. Remove it, or run this job in another directory");
}

/// The lock file opened with `flags` (plus O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC): a regular
/// file, else RuntimeError naming the path and what stands there.
int open_lock(const std::string& path, const std::string& directory, int flags) {
    int fd;
    try {
        fd = os("open")(path_str(path), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644).cast<int>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        const char* what = nullptr;
        try {
            what = not_a_file(st_mode(os("lstat")(path_str(path))));
        } catch (py::error_already_set& missing) {
            if (!missing.matches(PyExc_OSError)) throw;
        }
        if (what) raise_not_a_lock_file(path, what, directory);
        const int error = error_number(e);
        if (error == EACCES || error == EPERM || error == EROFS)
            raise_runtime("analysis: the lock file " + path + " of the run directory " + directory +
                          " cannot be opened (" + error_text(e) +
                          "): it is another user's, or the directory is read-only. Run this job in another "
                          "directory");
        throw;
    }
    const unsigned mode = st_mode(os("fstat")(fd));
    if (!S_ISREG(mode)) {
        close(fd);
        const char* what = not_a_file(mode);
        raise_not_a_lock_file(path, what ? what : "no regular file", directory);
    }
    return fd;
}

/// The first bytes of the lock file at `path` as text, "" when it cannot be read (never
/// blocks on a FIFO, never follows a link).
std::string read_lock_file(const std::string& path) {
    int fd;
    try {
        fd = os("open")(path_str(path), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC).cast<int>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return "";
    }
    std::string text;
    try {
        text = decode_replace(py::bytes(os("read")(fd, read_limit)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            close(fd);
            throw;
        }
    }
    close(fd);
    return text;
}

std::string read_lock(int fd) { return decode_replace(py::bytes(os("pread")(fd, read_limit, 0))); }

/// Whether `path` (not followed) is still the file open as `fd`.
bool same_file(const std::string& path, int fd) {
    try {
        py::object a = os("stat")(path_str(path), "follow_symlinks"_a = false);
        py::object b = os("fstat")(fd);
        return file_id(a) == file_id(b);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

/// The refusal of a directory held by `holder` (nullptr: a holder that has not named itself).
[[noreturn]] void raise_held(const std::string& directory, const std::string& path, const Holder* holder,
                             bool by_file) {
    const std::string who = holder ? holder->description() : "its lock file " + path + " does not name it yet";
    std::string text = "analysis: the run directory " + directory + " is held by another job (" + who +
                       "): two jobs recording in one directory overwrite each other's steps. Run this job in another "
                       "directory, or after that one has ended";
    if (by_file && holder && holder->host != me().host)
        text += "; a job of another host cannot be asked whether it lives: remove " + path + " once it has ended.";
    else
        text += ".";
    raise_runtime(text);
}

std::string gone_said(const Holder& holder) {
    return "analysis: the run directory's hold by a job that is gone (" + holder.description() + ") released";
}

std::string unreadable_said(const std::string& path) {
    return "analysis: the unreadable lock file " + path + " of a job that is gone removed";
}

// ---- the holds of this process -------------------------------------------------------------

using Key = std::pair<std::uint64_t, std::uint64_t>;  // the run directory's (st_dev, st_ino)

/** This process's hold of one run directory: its lock file (`fd` open and locked, or -1
 * when held by the file alone), the calculator whose analysis objects share it and how
 * many of them live. It ends when the last of them goes, or the calculator. */
struct Hold {
    Key key;
    std::string path;
    int fd = -1;
    long pid = 0;
    long objects = 0;
    bool ended = false;
    py::object calculator;  ///< a weak reference to the calculator
    bool by_id = false;     ///< a calculator without weak references: compared by identity
    std::uintptr_t id = 0;

    bool belongs_to(py::handle tp) const {
        if (by_id) return id == reinterpret_cast<std::uintptr_t>(tp.ptr());
        return !tp.is_none() && calculator().is(tp);
    }
};

/// The holds of this process by run directory. Never destroyed: the holds outlive the
/// interpreter's objects at exit.
std::map<Key, std::shared_ptr<Hold>>& holds() {
    static auto* all = new std::map<Key, std::shared_ptr<Hold>>();
    return *all;
}

std::set<std::string>& said_no_kernel_lock() {
    static auto* directories = new std::set<std::string>();
    return *directories;
}

void end(const std::shared_ptr<Hold>& hold) {
    if (hold->ended || hold->pid != this_pid()) return;  // a forked process: the hold is its parent's
    hold->ended = true;
    auto found = holds().find(hold->key);
    if (found != holds().end() && found->second == hold) holds().erase(found);
    if (hold->fd < 0) {
        try {
            if (is_me(parse(read_lock_file(hold->path)).first))
                os("unlink")(path_str(hold->path));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        return;
    }
    try {
        // while locked: a job that opened it meanwhile opens it again
        if (same_file(hold->path, hold->fd)) os("unlink")(path_str(hold->path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            close(hold->fd);
            throw;
        }
    }
    close(hold->fd);
}

/// An analysis object of the hold has gone.
void release(const std::shared_ptr<Hold>& hold) {
    if (--hold->objects <= 0) end(hold);
}

std::shared_ptr<Hold> make_hold(const Key& key, const std::string& path, int fd, py::handle calculator) {
    auto hold = std::make_shared<Hold>();
    hold->key = key;
    hold->path = path;
    hold->fd = fd;
    hold->pid = this_pid();
    std::weak_ptr<Hold> weak = hold;  // the hold owns the reference: no cycle through it
    py::cpp_function gone([weak](py::handle) {
        if (auto h = weak.lock()) end(h);
    });
    try {
        hold->calculator = py::module_::import("weakref").attr("ref")(calculator, gone);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        hold->by_id = true;
        hold->id = reinterpret_cast<std::uintptr_t>(calculator.ptr());
    }
    return hold;
}

void add_object(const std::shared_ptr<Hold>& hold, py::handle analysis) {
    ++hold->objects;
    py::module_::import("weakref").attr("finalize")(analysis, py::cpp_function([hold] { release(hold); }));
}

// ---- the hold by the file alone ------------------------------------------------------------

std::string suffix() {
    char pid[32];
    std::snprintf(pid, sizeof pid, "%lx", this_pid());
    return std::string(pid) + "-" + random_hex(4);
}

/// Create the lock file naming this job; false when one exists.
bool create_lock_file(const std::string& path, const std::string& directory) {
    const py::bytes text(me().text());
    const std::string mine = join(directory, "." + lock_name + "." + suffix());
    const int fd = os("open")(path_str(mine), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644).cast<int>();
    try {
        os("write")(fd, text);
        os("fsync")(fd);
    } catch (...) {
        close(fd);
        os("unlink")(path_str(mine));
        throw;
    }
    close(fd);
    bool linked = false;
    int link_error = 0;
    try {
        os("link")(path_str(mine), path_str(path));
        linked = true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            os("unlink")(path_str(mine));
            throw;
        }
        link_error = error_number(e);
        try {  // over NFS a link may report failure after it was made: the count of names decides
            linked = os("stat")(path_str(mine)).attr("st_nlink").cast<long>() == 2;
        } catch (py::error_already_set& stat_error) {
            if (!stat_error.matches(PyExc_OSError)) {
                os("unlink")(path_str(mine));
                throw;
            }
        }
    }
    os("unlink")(path_str(mine));
    if (linked) return true;
    if (link_error == EEXIST) return false;
    // A file system without hard links: the lock file is created exclusively, then written.
    int exclusive;
    try {
        exclusive = os("open")(path_str(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644).cast<int>();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileExistsError)) return false;
        throw;
    }
    try {
        os("write")(exclusive, text);
    } catch (...) {
        close(exclusive);
        os("unlink")(path_str(path));
        throw;
    }
    close(exclusive);
    return true;
}

/// Remove the lock file of a holder that has ended, if it still is that holder's (another
/// job may have released it and taken the directory meanwhile). RuntimeError when it
/// cannot be moved away (another user's file in a shared directory, a refusal of the
/// file server).
void release_ended(const std::string& path, const std::string& directory, const std::string& text) {
    const std::string aside = join(directory, "." + lock_name + ".gone." + suffix());
    try {
        os("rename")(path_str(path), path_str(aside));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return;  // released by another job already
        if (!e.matches(PyExc_OSError)) throw;
        raise_runtime("analysis: the run directory " + directory + " is held by the lock file " + path +
                      " of a job that has ended, which this job cannot remove (" + error_text(e) +
                      "): remove it by hand");
    }
    bool same = false;
    try {
        const int fd = open_lock(aside, directory, O_RDONLY);
        same = closing(fd, [&] { return read_lock(fd) == text; });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_RuntimeError)) throw;
        same = false;
    }
    if (!same) {
        // Another job's live lock: back under its name, unless a third job took the name.
        try {
            os("link")(path_str(aside), path_str(path));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    os("unlink")(path_str(aside));
}

/// The hold by the lock file alone (no kernel lock): the lines for the log.
std::string take_by_file(const std::string& directory, const std::string& path) {
    std::string said;
    const double deadline = monotonic() + writing_wait;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (create_lock_file(path, directory)) return said;
        int fd;
        try {
            fd = open_lock(path, directory, O_RDONLY);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileNotFoundError)) continue;  // released meanwhile
            throw;
        }
        std::string text;
        double age;
        closing(fd, [&] {
            text = read_lock(fd);
            age = wall_time() - os("fstat")(fd).attr("st_mtime").cast<double>();
        });
        const auto [holder, complete] = parse(text);
        if (!complete) {
            if (age <= incomplete_age) {
                if (monotonic() < deadline) {
                    sleep_seconds(0.02);  // being written
                    continue;
                }
                raise_runtime("analysis: the run directory " + directory + " is held: its lock file " + path +
                              " cannot be read");
            }
            release_ended(path, directory, text);
            said = unreadable_said(path);
            continue;
        }
        if (is_me(holder)) return said;
        if (!has_ended(holder)) raise_held(directory, path, &holder, true);
        release_ended(path, directory, text);
        said = gone_said(holder);
    }
    raise_runtime("analysis: cannot take the run directory " + directory + ": its lock file " + path +
                  " was made again " + std::to_string(attempts) + " times while this job tried");
}

// ---- the kernel's lock ---------------------------------------------------------------------

/// What the lock file that this job has just locked says of an earlier holder: the line
/// for the log, or RuntimeError when that holder held it by the file alone and lives.
std::string found_unlocked(const std::string& directory, const std::string& path, int fd) {
    const std::string text = read_lock(fd);
    const auto [holder, complete] = parse(text);
    if (complete) {
        if (is_me(holder)) return "";
        if (holder.kernel() || has_ended(holder)) return gone_said(holder);
        raise_held(directory, path, &holder, true);
    }
    if (text.find_first_not_of(std::string("\0 \n", 3)) != std::string::npos) return unreadable_said(path);
    return "";
}

/// Take the lock file: (its locked descriptor, or -1 when held by the file alone; the
/// lines for the log).
std::pair<int, std::string> take(const std::string& directory, const std::string& path) {
    const double deadline = monotonic() + writing_wait;
    int replaced = 0;
    while (replaced < attempts) {
        int fd;
        bool created = false;
        try {
            fd = open_lock(path, directory, O_RDWR);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            try {
                fd = open_lock(path, directory, O_RDWR | O_CREAT | O_EXCL);
                created = true;
            } catch (py::error_already_set& exists) {
                if (!exists.matches(PyExc_FileExistsError)) throw;
                ++replaced;
                continue;
            }
        }
        bool taken = false, without_kernel_lock = false;
        std::string why;
        try {
            taken = truthy(py::module_::import("kovra.transport._run_directory").attr("_kernel_lock")(fd));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            const int error = error_number(e);
            if (created && no_kernel_lock(error) && same_file(path, fd))
                os("unlink")(path_str(path));  // empty: the hold by the file alone makes it whole at once
            close(fd);
            if (!no_kernel_lock(error)) throw;
            without_kernel_lock = true;
            why = error_text(e);
        }
        if (without_kernel_lock) {
            std::string said = take_by_file(directory, path);
            if (said_no_kernel_lock().insert(directory).second) {
                const std::string note = "analysis: the file system of " + directory +
                                         " offers no lock that the kernel releases for a job that ends (" + why +
                                         "): the run directory is held by its lock file alone, which a job killed on "
                                         "another host leaves behind";
                said = note + (said.empty() ? "" : "\n" + said);
            }
            return {-1, said};
        }
        if (!taken) {
            const auto [holder, complete] = parse(read_lock(fd));
            close(fd);
            if (!complete && monotonic() < deadline) {
                sleep_seconds(0.01);  // its holder is writing its lines
                continue;
            }
            raise_held(directory, path, complete ? &holder : nullptr, false);
        }
        if (!same_file(path, fd)) {  // removed or replaced since it was opened
            close(fd);
            ++replaced;
            continue;
        }
        std::string said;
        try {
            said = found_unlocked(directory, path, fd);
            Holder mine = me();
            mine.lock = "kernel";
            os("ftruncate")(fd, 0);
            os("pwrite")(fd, py::bytes(mine.text()), 0);
            os("fsync")(fd);
        } catch (...) {
            close(fd);
            throw;
        }
        return {fd, said};
    }
    raise_runtime("analysis: cannot take the run directory " + directory + ": its lock file " + path +
                  " was removed or replaced " + std::to_string(attempts) + " times while this job tried");
}

}  // namespace

bool kernel_lock(int fd) {
#ifdef F_OFD_SETLK
    // The whole file (l_len 0); l_pid is 0 for the locks of open file descriptions.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    int done;
    while ((done = ::fcntl(fd, F_OFD_SETLK, &request)) != 0 && errno == EINTR)
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (done == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
#else
    int done;
    while ((done = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR)
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (done == 0) return true;
    if (errno == EWOULDBLOCK) return false;
#endif
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

void forget_holds_after_fork() {
    // The parent's hold stays, the kernel's lock belonging to the open file description.
    const auto inherited = std::move(holds());
    holds().clear();
    for (const auto& [key, hold] : inherited) {
        if (hold->fd < 0) continue;
        try {
            close(hold->fd);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

std::string hold_run_directory(py::object analysis, py::object tp) {
    const std::string directory = fs_path(os("getcwd")());
    const Key key = file_id(os("stat")(path_str(directory)));
    auto held_now = [&key]() -> std::shared_ptr<Hold> {
        auto found = holds().find(key);
        return found == holds().end() ? nullptr : found->second;
    };
    std::shared_ptr<Hold> hold = held_now();
    if (hold && !hold->belongs_to(tp)) {
        py::module_::import("gc").attr("collect")();  // analysis objects of calculators that are only garbage let go
        hold = held_now();
    }
    std::string said;
    if (hold) {
        if (!hold->belongs_to(tp))
            raise_runtime("analysis: the run directory " + directory +
                          " is held by another analysis object of this process (" + me().description() +
                          "), made by another calculator: two analysis objects recording in one directory overwrite "
                          "each other's steps. Record with one calculator at a time here (del the other one first), "
                          "or in another directory.");
        add_object(hold, analysis);
    } else {
        const std::string path = join(directory, lock_name);
        int fd;
        std::tie(fd, said) = take(directory, path);
        hold = make_hold(key, path, fd, tp);
        holds()[key] = hold;
        add_object(hold, analysis);
    }
    py::object held = getattr_or(tp, "_run_directory_held", py::none());
    if (PyCallable_Check(held.ptr())) held();
    return said;
}

bool held_by_another() {
    std::string directory;
    Key key;
    try {
        directory = fs_path(os("getcwd")());
        key = file_id(os("stat")(path_str(directory)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    if (holds().count(key)) return true;
    int fd;
    try {
        fd = os("open")(path_str(join(directory, lock_name)), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                 .cast<int>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    return closing(fd, [&] {
        if (!S_ISREG(st_mode(os("fstat")(fd)))) return false;
#ifdef F_OFD_GETLK
        struct flock request {};
        request.l_type = F_WRLCK;
        request.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_GETLK, &request) == 0 && request.l_type != F_UNLCK) return true;
#endif
        const auto [holder, complete] = parse(read_lock(fd));
        return complete && !holder.kernel() && !is_me(holder) && !has_ended(holder);
    });
}

}  // namespace kovra::run_directory
