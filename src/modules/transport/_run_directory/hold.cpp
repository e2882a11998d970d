// One job at a time in a run directory, and in a job the newest analysis object.
//
// Two jobs recording in one directory overwrite each other's step files. An analysis
// object takes its working directory at its first recorded step, before it writes
// anything there (an object that only computes takes, holds and blocks nothing), through
// the file "analysis_lock" there: it opens the file without following a link and without
// blocking (a FIFO or a device never holds it up) and takes the lock of that open file
// description (fcntl's F_OFD_SETLK, else flock), which the kernel holds for the job and
// releases when the job ends, however it ends. The file also holds the job's host,
// process id and start time, for the message of a job refused there; it is removed when
// the hold ends. Across processes the first holder wins: a job that finds the directory
// held is refused, naming the holder.
//
// Every process of a job binds the object to its working directory when the object is set
// up (`bind_run_directory`): the object records there and nowhere else. In one process the
// object set up last takes the directory from an earlier one that records there (of the
// same calculator or of another: a cell run again, a list of devices, an object that a
// traceback keeps alive) when it records; the earlier one goes on computing, but records
// nothing more there: the newer object's run moves the earlier run's files aside, as a
// new job's would, and the two are never mixed. An earlier object that records first while
// a newer one holds the directory is refused alike. The hold ends when the object holding
// it goes (or the process). Nothing here depends on the garbage collector or on which
// thread asks: takes are made one at a time.
//
// Each recorded step asks (`check_held`), on every process of the job, whether its object
// may record in the directory it writes into, first before it computes and again right
// before its files are written, and is refused, saying why, when it may not: the object
// holds nothing (a copy or an unpickled object: it would write over the steps of the one
// it was made from); a newer object of this process took the directory; this process was
// forked from the one that set the object up (the lock and the steps are the parent's);
// the working directory is no longer the one of its set-up (its identity compared); or
// the lock file was removed or replaced under the job, which may have let a second job
// in, or the directory was moved: the object then records nothing more, and the steps
// recorded so far stay as they are. The merge of a step asks again (`check_still_held`)
// right before world rank 0 writes the step file.
//
// A take runs no Python from the moment the lock is taken until the object owns the hold
// (Python is where a pending Ctrl-C is raised): the object is registered first, and an
// interrupted take closes its descriptor and leaves no lock file naming this job.
//
// A link, a directory, a FIFO, a device or a socket standing at analysis_lock is refused
// naming the path; a garbled or huge file found unlocked is replaced (only its first 4 KiB
// are read). A lock file of a job that held the directory by the file alone (an earlier
// version, or a file system without such locks) is honoured as that job held it: its
// holder is refused while it lives and released once it has ended (pyutil/liveness.hpp);
// a holder of another host cannot be asked, so the job refuses, naming the file to remove.
//
// Where the file system offers no such lock (ENOLCK, EOPNOTSUPP ...) the log says so once
// and the directory is held by the file alone: written under a hidden name of its own,
// then given the lock's name by a hard link, which fails when the name exists (without
// hard links, created with O_EXCL); a holder that has ended is released by renaming its
// file away and checking it before it is removed, so that of two jobs releasing it at once
// one takes it. Every wait is bounded: a refusal or a release comes within a second.
#include "run_directory.hpp"

#include "pyutil/data_file.hpp"
#include "pyutil/hidden_name.hpp"
#include "pyutil/liveness.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <unistd.h>

namespace kovra::run_directory {
namespace {

const std::string lock_name = "analysis_lock";
/// A lock file is a few short lines: no more is read of whatever stands there.
constexpr std::size_t read_limit = 4096;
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
    for (const std::string& line : lines_of(text)) {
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

/// When this machine started (seconds since the epoch), or a negative number.
double boot_time() {
    for (const std::string& line : lines_of(kovra::py::read_small("/proc/stat", 1 << 20))) {
        if (line.compare(0, 6, "btime ") != 0) continue;
        const auto from = line.find_first_not_of(' ', 6);
        const std::string value = from == std::string::npos ? "" : line.substr(from, line.find(' ', from) - from);
        return digits(value) ? std::stod(value) : -1.0;
    }
    return -1.0;
}

/// This process (described again in a process forked from it).
const Holder& me() {
    static Holder job;
    static long described = 0;
    const long pid = ::getpid();
    if (described != pid) {
        const std::string ticks = kovra::py::start_ticks(pid);
        double start = wall_time();
        const double booted = boot_time();
        if (booted >= 0 && digits(ticks)) start = booted + std::stod(ticks) / std::max(1L, ::sysconf(_SC_CLK_TCK));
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
const char* not_a_file(mode_t mode) {
    return S_ISLNK(mode) ? "a symbolic link" : kovra::py::not_a_regular_file(mode);
}

[[noreturn]] void raise_not_a_lock_file(const std::string& path, const std::string& what,
                                        const std::string& directory) {
    raise_runtime("analysis: " + path + " is " + what + ", not a lock file: the run directory " + directory +
                  " cannot be held through it. Remove it, or run this job in another directory");
}

/// The lock file opened with `flags` (plus O_NOFOLLOW and O_NONBLOCK): a regular file,
/// else RuntimeError naming the path and what stands there.
Fd open_lock(const std::string& path, const std::string& directory, int flags) {
    const int fd = open_file(path, flags | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int error = errno;
        struct stat info;
        const char* what = stat_path(path, info, false) == 0 ? not_a_file(info.st_mode) : nullptr;
        if (what) raise_not_a_lock_file(path, what, directory);
        if (error == EACCES || error == EPERM || error == EROFS)
            raise_runtime("analysis: the lock file " + path + " of the run directory " + directory +
                          " cannot be opened (" + std::strerror(error) +
                          "): it is another user's, or the directory is read-only. Run this job in another "
                          "directory");
        fail(path, error);
    }
    Fd lock(fd);
    struct stat info;
    if (stat_fd(fd, info) != 0) fail(path, errno);
    if (!S_ISREG(info.st_mode)) {
        const char* what = not_a_file(info.st_mode);
        raise_not_a_lock_file(path, what ? what : "no regular file", directory);
    }
    return lock;
}

std::string read_lock(int fd) { return read_start(fd, read_limit); }

/// The first bytes of the lock file at `path`, "" when it cannot be read (never blocks on
/// a FIFO, never follows a link).
std::string read_lock_file(const std::string& path) {
    const int fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return "";
    Fd file(fd);
    try {
        return read_lock(fd);
    } catch (const Failure&) {
        return "";
    }
}

/// Whether `path` (not followed) is the file `id`.
bool is_file(const std::string& path, const FileId& id) {
    struct stat info;
    return stat_path(path, info, false) == 0 && file_id(info) == id;
}

/// Whether `path` (not followed) is still the file open as `fd`.
bool same_file(const std::string& path, int fd) {
    struct stat info;
    return stat_fd(fd, info) == 0 && is_file(path, file_id(info));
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

// ---- the hold by the file alone ------------------------------------------------------------

/// Create the lock file naming this job; false when one exists.
bool create_lock_file(const std::string& path, const std::string& directory) {
    const std::string text = me().text();
    const std::string mine = join(directory, kovra::py::hidden_name(lock_name, ".new"));
    bool linked = false;
    int link_error = 0;
    try {
        {
            Fd fd = open_or_fail(mine, O_WRONLY | O_CREAT | O_EXCL, 0644);
            write_all(fd.get(), text, mine);
            if (sync_file(fd.get()) != 0) fail(mine, errno);
        }
        linked = link_path(mine, path) == 0;
        if (!linked) {
            link_error = errno;
            struct stat info;  // over NFS a link may report failure after it was made: the count of names decides
            linked = stat_path(mine, info, false) == 0 && info.st_nlink == 2;
        }
    } catch (...) {
        unlink_path(mine);
        throw;
    }
    unlink_path(mine);
    if (linked) return true;
    if (link_error == EEXIST) return false;
    // A file system without hard links: the lock file is created exclusively, then written.
    const int fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        fail(path, errno);
    }
    Fd exclusive(fd);
    try {
        write_all(fd, text, path);
    } catch (...) {
        exclusive.reset();
        unlink_path(path);
        throw;
    }
    return true;
}

/// Remove the lock file of a holder that has ended, if it still is that holder's (another
/// job may have released it and taken the directory meanwhile). RuntimeError when it
/// cannot be moved away (another user's file in a shared directory, a refusal of the
/// file server).
void release_ended(const std::string& path, const std::string& directory, const std::string& text) {
    const std::string aside = join(directory, kovra::py::hidden_name(lock_name, ".gone"));
    if (rename_path(path, aside) != 0) {
        const int error = errno;
        if (error == ENOENT) return;  // released by another job already
        raise_runtime("analysis: the run directory " + directory + " is held by the lock file " + path +
                      " of a job that has ended, which this job cannot remove (" + std::strerror(error) +
                      "): remove it by hand");
    }
    bool same = false;
    try {
        Fd fd = open_lock(aside, directory, O_RDONLY);
        same = read_lock(fd.get()) == text;
    } catch (const Failure&) {
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    // Another job's live lock: back under its name, unless a third job took the name.
    if (!same) link_path(aside, path);
    unlink_path(aside);
}

/// The hold by the lock file alone (no kernel lock): the lines for the log.
std::string take_by_file(const std::string& directory, const std::string& path) {
    std::string said;
    const double deadline = monotonic() + writing_wait;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (create_lock_file(path, directory)) return said;
        std::string text;
        double age;
        try {
            Fd fd = open_lock(path, directory, O_RDONLY);
            text = read_lock(fd.get());
            struct stat info;
            if (stat_fd(fd.get(), info) != 0) fail(path, errno);
            age = wall_time() - (static_cast<double>(info.st_mtim.tv_sec) + 1e-9 * info.st_mtim.tv_nsec);
        } catch (const Failure& f) {
            if (f.error == ENOENT) continue;  // released meanwhile
            throw;
        }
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

std::set<std::string>& said_no_kernel_lock() {
    static auto* directories = new std::set<std::string>();
    return *directories;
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

/// Take the lock file: (its locked descriptor, none when held by the file alone; the
/// lines for the log).
std::pair<Fd, std::string> take(const std::string& directory, const std::string& path) {
    const double deadline = monotonic() + writing_wait;
    int replaced = 0;
    while (replaced < attempts) {
        Fd fd;
        bool created = false;
        try {
            fd = open_lock(path, directory, O_RDWR);
        } catch (const Failure& missing) {
            if (missing.error != ENOENT) throw;
            try {
                fd = open_lock(path, directory, O_RDWR | O_CREAT | O_EXCL);
                created = true;
            } catch (const Failure& exists) {
                if (exists.error != EEXIST) throw;
                ++replaced;
                continue;
            }
        }
        if (lock_file(fd.get()) != 0) {
            const int error = errno;
            if (error == EAGAIN) {
                const auto [holder, complete] = parse(read_lock(fd.get()));
                fd.reset();
                if (!complete && monotonic() < deadline) {
                    sleep_seconds(0.01);  // its holder is writing its lines
                    continue;
                }
                raise_held(directory, path, complete ? &holder : nullptr, false);
            }
            if (!no_kernel_lock(error)) fail(path, error);
            // empty: the hold by the file alone makes it whole at once
            if (created && same_file(path, fd.get())) unlink_path(path);
            fd.reset();
            std::string said = take_by_file(directory, path);
            if (said_no_kernel_lock().insert(directory).second) {
                const std::string note = "analysis: the file system of " + directory +
                                         " offers no lock that the kernel releases for a job that ends (" +
                                         std::strerror(error) +
                                         "): the run directory is held by its lock file alone, which a job killed on "
                                         "another host leaves behind";
                said = note + (said.empty() ? "" : "\n" + said);
            }
            return {Fd(), said};
        }
        if (!same_file(path, fd.get())) {  // removed or replaced since it was opened
            ++replaced;
            continue;
        }
        const std::string said = found_unlocked(directory, path, fd.get());
        Holder mine = me();
        mine.lock = "kernel";
        if (truncate_file(fd.get(), 0) != 0) fail(path, errno);
        write_all(fd.get(), mine.text(), path, 0);
        if (sync_file(fd.get()) != 0) fail(path, errno);
        return {std::move(fd), said};
    }
    raise_runtime("analysis: cannot take the run directory " + directory + ": its lock file " + path +
                  " was removed or replaced " + std::to_string(attempts) + " times while this job tried");
}

// ---- the holds of this process -------------------------------------------------------------

/** This process's hold of one run directory (world rank 0 of a job that records there): the
 * directory (its identity and its path when taken), its lock file (`fd` open and locked, or
 * none when held by the file alone; `lock_id` the file taken), the process that took it and
 * the analysis object that holds it now (`owner`, its serial number). */
struct Hold {
    FileId key;
    std::string directory;
    std::string path;
    Fd fd;
    FileId lock_id;
    long pid = 0;
    std::uint64_t owner = 0;
    bool ended = false;
    std::string lost;  ///< why the job lost the hold under it ("" while it holds)
};

/** The working directory of an analysis object's latest set-up (on every process of its
 * job): the directory it records into, by identity and path, and the process it was set up
 * in. */
struct Binding {
    FileId key;
    std::string directory;
    long pid = 0;
};

/** An analysis object set up in this process: a weak reference to it, its serial number,
 * the order of its latest set-up among this process's objects (0 before its first), the
 * directory of that set-up and the hold it took at its first recorded step (none before
 * that, and none on a process other than world rank 0). */
struct Taken {
    py::object object;
    std::uint64_t serial;
    std::uint64_t order = 0;
    Binding bound;
    std::shared_ptr<Hold> hold;
};

// Never destroyed: they hold Python objects and outlive the interpreter's at exit.

/// The holds of this process by run directory.
std::map<FileId, std::shared_ptr<Hold>>& holds() {
    static auto* all = new std::map<FileId, std::shared_ptr<Hold>>();
    return *all;
}

std::vector<Taken>& taken() {
    static auto* all = new std::vector<Taken>();
    return *all;
}

/// Takes are made one at a time (threads of one process start at once).
std::mutex*& taking() {
    static std::mutex* mutex = new std::mutex();
    return mutex;
}

class OneAtATime {
public:
    OneAtATime() : mutex_(taking()) {
        py::gil_scoped_release released;  // the thread taking may wait for the interpreter
        mutex_->lock();
    }
    ~OneAtATime() { mutex_->unlock(); }
    OneAtATime(const OneAtATime&) = delete;
    OneAtATime& operator=(const OneAtATime&) = delete;

private:
    std::mutex* mutex_;
};

/// The hold has ended: the lock file goes while it is still this job's, then the lock.
void end(const std::shared_ptr<Hold>& hold) {
    if (hold->ended || hold->pid != ::getpid()) return;  // a forked process: the hold is its parent's
    hold->ended = true;
    auto found = holds().find(hold->key);
    if (found != holds().end() && found->second == hold) holds().erase(found);
    const Fd fd = std::move(hold->fd);  // closed (the lock with it) however this ends
    if (!hold->lost.empty() || !is_file(hold->path, hold->lock_id)) return;
    // A job that opened the lock file meanwhile opens it again once it is gone.
    if (fd || is_me(parse(read_lock_file(hold->path)).first)) unlink_path(hold->path);
}

/// Whether the lock file of `hold` is still the one it took.
bool still_ours(const Hold& hold) { return is_file(hold.path, hold.lock_id); }

/// The job's lock file was removed or replaced under it: the hold is lost.
void lose(const std::shared_ptr<Hold>& hold) {
    struct stat info;
    const bool removed = stat_path(hold->path, info, false) != 0 && errno == ENOENT;
    // The lock file is missing at its path because the directory is no longer there (the
    // working directory is, checked before): the directory was moved or renamed.
    const bool moved = removed && (stat_path(hold->directory, info, true) != 0 || file_id(info) != hold->key);
    if (moved)
        hold->lost = "analysis: the run directory " + hold->directory +
                     " was moved or renamed while this job held it (the working directory is still that directory, "
                     "under another name now): its hold is given up, and this analysis object records nothing more "
                     "in it; the steps it recorded so far stay there as they are. Make a new analysis object "
                     "(tp.initialize_analysis()) in the directory where it is now to record on";
    else
        hold->lost = "analysis: the lock file " + hold->path + " of the run directory " + hold->directory + " was " +
                     (removed ? "removed" : "replaced by another file") +
                     " while this job held it: another job may record there now. This analysis object records "
                     "nothing more there, so that the two runs are not mixed; the steps it recorded so far stay as "
                     "they are. Make a new analysis object (tp.initialize_analysis()) once no other job records "
                     "there, or record in another directory";
    end(hold);
}

/// The entry of the object of serial number `serial`, or null.
Taken* entry_of(std::uint64_t serial) {
    for (Taken& entry : taken())
        if (entry.serial == serial) return &entry;
    return nullptr;
}

/// The analysis object of serial number `serial` has gone.
void gone(std::uint64_t serial) {
    auto& all = taken();
    std::shared_ptr<Hold> hold;
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (it->serial != serial) continue;
        hold = it->hold;
        all.erase(it);
        break;
    }
    if (hold && hold->owner == serial) end(hold);
}

/// The entry of `analysis`, or null.
Taken* find(py::handle analysis) {
    for (Taken& entry : taken())
        if (entry.object().is(analysis)) return &entry;
    return nullptr;
}

/// The serial number of `analysis`, registered first when it has none: a weak reference
/// and a finalizer that ends its hold when it goes. This runs Python (where a pending
/// Ctrl-C is raised), so it comes before anything is taken.
std::uint64_t registered(py::handle analysis) {
    if (const Taken* entry = find(analysis)) return entry->serial;
    static std::uint64_t serials = 0;
    const std::uint64_t serial = ++serials;
    py::module_ weakref = py::module_::import("weakref");
    py::object object = weakref.attr("ref")(analysis);
    weakref.attr("finalize")(analysis, py::cpp_function([serial] { gone(serial); }));
    taken().push_back({object, serial, 0, {}, nullptr});
    return serial;
}

/// The object of serial number `serial` holds `hold` from now on; the hold it had before
/// ends when it was its own. Up to end(), no Python runs: what was taken is owned at once.
void adopt(std::uint64_t serial, const std::shared_ptr<Hold>& hold) {
    std::shared_ptr<Hold> previous;
    if (Taken* entry = entry_of(serial)) previous = std::exchange(entry->hold, hold);
    hold->owner = serial;
    if (previous && previous != hold && previous->owner == serial) end(previous);  // it held another directory
}

/// A take that did not finish leaves no hold behind: the lock file goes when it names this
/// job and holds it by the file alone (such a file would hold the directory for as long
/// as this process lives). One that names this job with the kernel's lock holds nothing
/// once its descriptor is closed. Failures here are those of the take, not new ones.
void abandon_take(const std::string& path) {
    try {
        const auto [holder, complete] = parse(read_lock_file(path));
        if (complete && is_me(holder) && !holder.kernel()) unlink_path(path);
    } catch (...) {
    }
}

std::shared_ptr<Hold> take_hold(const FileId& key, std::string& said) {
    auto hold = std::make_shared<Hold>();
    hold->key = key;
    hold->directory = working_directory();
    hold->path = join(hold->directory, lock_name);
    hold->pid = ::getpid();
    try {
        std::tie(hold->fd, said) = take(hold->directory, hold->path);
        struct stat info;
        if ((hold->fd ? stat_fd(hold->fd.get(), info) : stat_path(hold->path, info, false)) != 0)
            fail(hold->path, errno);
        hold->lock_id = file_id(info);
    } catch (...) {
        hold->fd.reset();
        abandon_take(hold->path);
        throw;
    }
    return hold;
}

[[noreturn]] void raise_holds_nothing() {
    raise_runtime("analysis: this analysis object holds no run directory, and records nothing: it was not set up in "
                  "this process by its calculator (a copy made by copy.deepcopy or one unpickled holds nothing of "
                  "the object it was made from, whose steps it would write over), or its set-up failed. Call "
                  "initialize_analysis() on its calculator to make an analysis object that takes the working "
                  "directory, and record with that one");
}

[[noreturn]] void raise_forked(const Binding& bound) {
    raise_runtime("analysis: this process (" + std::to_string(::getpid()) +
                  ") was forked from the job that records in the run directory " + bound.directory + " (process " +
                  std::to_string(bound.pid) +
                  "): a forked process records nothing there, so that it does not overwrite that job's steps. "
                  "Record in that job, or make a calculator and its analysis object in this process, in a "
                  "directory of its own");
}

[[noreturn]] void raise_newer(const std::string& directory) {
    raise_runtime("analysis: a newer analysis object of this process took the run directory " + directory +
                  " (one set up after this one, by tp.initialize_analysis() again or another calculator's, that "
                  "records there): this object records nothing more there, so that its steps are not mixed with "
                  "the newer object's run (its results and the steps it recorded stay as they are). Record with the "
                  "newer object, or call initialize_analysis() of this object's calculator again to take the "
                  "directory back (the newer object's run is then moved aside as an earlier run)");
}

/// The entry of `analysis` once it was set up in this process: RuntimeError when it holds
/// nothing (a copy, an unpickled object) or this process was forked from the one that set
/// it up.
Taken& set_up_here(py::handle analysis) {
    Taken* entry = find(analysis);
    if (!entry || !entry->order) raise_holds_nothing();
    if (entry->bound.pid != ::getpid()) raise_forked(entry->bound);
    return *entry;
}

/// RuntimeError unless the working directory is still the one `entry` was set up in.
void check_directory(const Taken& entry) {
    struct stat info;
    if (stat_path(".", info, true) != 0 || file_id(info) != entry.bound.key)
        raise_runtime("analysis: the working directory is no longer the run directory " + entry.bound.directory +
                      " that this analysis object records into (it was changed, os.chdir, since the object was set "
                      "up): its steps are recorded there, never into another directory. Change back to " +
                      entry.bound.directory + " to record, or make a new analysis object (tp.initialize_analysis()) "
                      "here");
}

/// RuntimeError unless the hold that `entry` took is still its own and whole.
void check_hold(const Taken& entry) {
    const std::shared_ptr<Hold> hold = entry.hold;
    if (!hold->lost.empty()) raise_runtime(hold->lost);
    if (hold->owner != entry.serial) raise_newer(hold->directory);
    if (!still_ours(*hold)) {
        lose(hold);
        raise_runtime(hold->lost);
    }
}

}  // namespace

void bind_run_directory(py::object analysis) {
    OneAtATime one;
    const std::uint64_t serial = registered(analysis);
    struct stat info;
    stat_or_fail(".", info, true);
    static std::uint64_t orders = 0;
    Taken& entry = *entry_of(serial);
    entry.bound = {file_id(info), working_directory(), ::getpid()};
    entry.order = ++orders;
    // A hold of another directory, or one this object lost, goes: its next recorded step
    // takes the directory of now.
    const std::shared_ptr<Hold> hold = entry.hold;
    if (hold && (hold->key != entry.bound.key || hold->owner != serial || hold->ended)) {
        entry.hold = nullptr;
        if (hold->owner == serial) end(hold);
    }
}

std::string take_run_directory(py::object analysis, py::object tp) {
    std::string said;
    std::exception_ptr refused;
    {
        OneAtATime one;
        Taken& entry = set_up_here(analysis);
        check_directory(entry);
        if (entry.hold) {
            check_hold(entry);
            return said;
        }
        const std::uint64_t serial = entry.serial, order = entry.order;
        const FileId key = entry.bound.key;
        std::shared_ptr<Hold> hold;
        auto found = holds().find(key);
        if (found != holds().end()) {
            hold = found->second;
            if (!still_ours(*hold)) {
                lose(hold);
                hold = nullptr;
            }
        }
        if (hold) {
            // In one process the object set up last records: an earlier one gives way.
            const Taken* holder = entry_of(hold->owner);
            if (holder && holder->order > order) raise_newer(hold->directory);
        } else {
            try {
                hold = take_hold(key, said);
                holds()[key] = hold;
            } catch (...) {
                refused = std::current_exception();
            }
        }
        if (!refused) adopt(serial, hold);
    }
    // The calculator is told, outside the take (its log waits for a hold, or is written).
    py::object told = py::getattr(tp, refused ? "_run_directory_refused" : "_run_directory_held", py::none());
    if (PyCallable_Check(told.ptr())) told();
    if (refused) std::rethrow_exception(refused);
    return said;
}

void check_process(py::object analysis) {
    const Taken* entry = find(analysis);
    if (entry && entry->order && entry->bound.pid != ::getpid()) raise_forked(entry->bound);
}

void check_held(py::object analysis) {
    const Taken& entry = set_up_here(analysis);
    check_directory(entry);
    if (entry.hold) check_hold(entry);
}

void check_still_held() {
    struct stat info;
    if (stat_path(".", info, true) != 0) return;  // the write that follows fails itself
    const auto found = holds().find(file_id(info));
    if (found == holds().end()) return;  // not a run directory of this process
    const std::shared_ptr<Hold> hold = found->second;
    if (!still_ours(*hold)) {
        lose(hold);
        raise_runtime(hold->lost);
    }
}

bool held_by_another() {
    struct stat info;
    if (stat_path(".", info, true) != 0) return false;
    if (holds().count(file_id(info))) return false;  // this process holds it
    const int fd = open_file(lock_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    const Fd file(fd);
    if (stat_fd(fd, info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (locked_by_another(fd)) return true;
    std::string text;
    try {
        text = read_lock(fd);
    } catch (const Failure&) {
        return false;
    }
    const auto [holder, complete] = parse(text);
    return complete && !holder.kernel() && !is_me(holder) && !has_ended(holder);
}

void forget_holds_after_fork() {
    taking() = new std::mutex();  // a thread of the parent may have held the one there was
    // The kernel's lock stays the parent's, as it belongs to the open file description.
    for (auto& [key, hold] : holds()) hold->fd.reset();
    holds().clear();
}

}  // namespace kovra::run_directory
