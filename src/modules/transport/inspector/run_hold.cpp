// A run directory held by one job at a time.
//
// Two jobs recording in one directory overwrite each other's step files and delete each
// other's temporary files. World rank 0 of a job that makes an analysis object takes
// the directory first: it creates the file "analysis_lock" there, holding the job's
// host, process id and start time, atomically (written under a name of its own, then
// given the lock's name by a hard link, which fails when the name exists; where the file
// system has no hard links, created with O_EXCL). A second job finds it and refuses,
// naming the holder. A holder on this host that is gone (no such process, another
// process under its id, or a machine started since) is released: its file is renamed
// away and checked before it is removed, so that of two jobs releasing it at once one
// takes the directory. A holder on another host cannot be asked: the job refuses and
// says which file to remove once that job has ended.
//
// The job holds the directory while one of its analysis objects there lives, and until
// it exits; a job that dies holds nothing (the next one releases it). Objects of one
// job share its hold: a new run of the same job in the directory goes on.
#include "inspector.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::inspector {

namespace {

const char* const lock_name = "analysis_lock";

/// The lines of a small file, or "" when it cannot be read.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

/// Field 22 of /proc/<pid>/stat, the process's start in clock ticks after boot, or "".
std::string start_ticks(long pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');  // the command name may hold spaces and parentheses
    if (close == std::string::npos) return "";
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return field;
    return "";
}

/// The job as its lock file describes it.
struct Holder {
    std::string host, pid, started, ticks, boot;

    std::string text() const {
        return "host " + host + "\npid " + pid + "\nstarted " + started + "\nstart_ticks " + ticks + "\nboot_id " +
               boot + "\n";
    }
    std::string description() const {
        return "host " + host + ", process " + pid + ", started " + started;
    }
};

/// This process (described again in a process forked from it).
const Holder& this_job() {
    static Holder me;
    static pid_t described = 0;
    if (described != ::getpid()) {
        described = ::getpid();
        me = Holder();
        Holder& h = me;
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        h.host = name;
        h.pid = std::to_string(::getpid());
        h.ticks = start_ticks(::getpid());
        h.boot = trimmed(read_text("/proc/sys/kernel/random/boot_id"));
        // The start time: from the boot time and the start ticks where the system says
        // them, else now (the first hold).
        std::time_t start = std::time(nullptr);
        std::istringstream stat(read_text("/proc/stat"));
        for (std::string line; std::getline(stat, line);)
            if (line.rfind("btime ", 0) == 0 && !h.ticks.empty())
                start = static_cast<std::time_t>(std::stoll(line.substr(6)) +
                                                 std::stoll(h.ticks) / std::max(1L, ::sysconf(_SC_CLK_TCK)));
        char when[64] = {};
        std::tm local{};
        ::localtime_r(&start, &local);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
        h.started = when;
        if (h.ticks.empty()) h.ticks = "-";
        if (h.boot.empty()) h.boot = "-";
    }
    return me;
}

/// The holder a lock file names; `complete` false when it is not a whole lock file.
Holder parse(const std::string& text, bool& complete) {
    Holder h;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "host") h.host = value;
        else if (key == "pid") h.pid = value;
        else if (key == "started") h.started = value;
        else if (key == "start_ticks") h.ticks = value;
        else if (key == "boot_id") h.boot = value;
    }
    complete = !h.host.empty() && !h.pid.empty() && !h.boot.empty() &&
               h.pid.find_first_not_of("0123456789") == std::string::npos && h.pid.size() < 10;
    return h;
}

bool is_this_job(const Holder& h) {
    const Holder& me = this_job();
    return h.host == me.host && h.pid == me.pid && h.ticks == me.ticks && h.boot == me.boot;
}

/// Whether the holder is known to be gone: a process of this host and boot that no
/// longer exists or whose id another process has taken, or this host booted since.
bool is_gone(const Holder& h) {
    const Holder& me = this_job();
    if (h.host != me.host) return false;
    if (h.boot != "-" && me.boot != "-" && h.boot != me.boot) return true;
    const long pid = std::stol(h.pid);
    if (pid <= 0) return true;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    if (h.ticks != "-") {
        const std::string now = start_ticks(pid);
        if (!now.empty() && now != h.ticks) return true;
    }
    return false;
}

[[noreturn]] void raise_errno(int error, const std::string& path) {
    py::object err = py::reinterpret_borrow<py::object>(PyExc_OSError)(error, std::strerror(error), path);
    kovra::py::raise_object(py::type::handle_of(err), err);
}

std::string unique_suffix() {
    static std::mt19937_64 engine{std::random_device{}()};
    std::ostringstream s;
    s << std::hex << ::getpid() << '-' << (engine() & 0xffffffffu);
    return s.str();
}

/// Create the lock file holding this job. Returns false when a lock file exists.
bool create_lock(const std::string& lock, const std::string& directory) {
    const std::string text = this_job().text();
    const std::string mine = directory + "/." + lock_name + "." + unique_suffix();
    const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) raise_errno(errno, mine);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(fd) == 0;
    const int write_error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(mine.c_str());
        raise_errno(write_error, mine);
    }
    int linked = ::link(mine.c_str(), lock.c_str());
    int link_error = errno;
    struct stat info {};
    // Over NFS a link may report failure after it was made: the count of names decides.
    if (linked != 0 && ::stat(mine.c_str(), &info) == 0 && info.st_nlink == 2) linked = 0;
    ::unlink(mine.c_str());
    if (linked == 0) return true;
    if (link_error == EEXIST) return false;
    // A file system without hard links: the lock is created exclusively and written.
    const int lfd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (lfd < 0) {
        if (errno == EEXIST) return false;
        raise_errno(errno, lock);
    }
    const bool ok = ::write(lfd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    ::close(lfd);
    if (!ok) {
        ::unlink(lock.c_str());
        raise_errno(error, lock);
    }
    return true;
}

/// Remove the lock file of a holder that is gone, if it still is that holder's (another
/// job may have released it and taken the directory meanwhile).
void release_gone(const std::string& lock, const std::string& directory, const std::string& text) {
    const std::string aside = directory + "/." + lock_name + ".gone." + unique_suffix();
    if (::rename(lock.c_str(), aside.c_str()) != 0) return;  // released by another job already
    if (read_text(aside) == text) {
        ::unlink(aside.c_str());
        return;
    }
    // Another job's live lock: back under its name, unless a third job took the name.
    ::link(aside.c_str(), lock.c_str());
    ::unlink(aside.c_str());
}

/// Live analysis objects per lock file that this process holds.
std::map<std::string, long>& holds() {
    static std::map<std::string, long> held;
    return held;
}

void release(const std::string& lock) {
    auto& held = holds();
    auto it = held.find(lock);
    if (it == held.end() || --it->second > 0) return;
    held.erase(it);
    bool complete = false;
    if (is_this_job(parse(read_text(lock), complete))) ::unlink(lock.c_str());
}

}  // namespace

std::string hold_run_directory(py::object self) {
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd)) raise_errno(errno, ".");
    const std::string directory = cwd, lock = directory + "/" + lock_name;
    std::string said;
    for (int attempt = 0;; ++attempt) {
        if (!create_lock(lock, directory)) {
            const std::string text = read_text(lock);
            bool complete = false;
            const Holder holder = parse(text, complete);
            if (text.empty() && ::access(lock.c_str(), F_OK) != 0) continue;  // released meanwhile
            if (!complete) {
                // Being written (without hard links), or left half-written: wait a little.
                struct stat info {};
                const bool old = ::stat(lock.c_str(), &info) == 0 && std::time(nullptr) - info.st_mtime > 10;
                if (!old && attempt < 50) {
                    py::gil_scoped_release unlocked;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                if (!old)
                    kovra::py::raise_python(PyExc_RuntimeError, "analysis: the run directory " + directory +
                                                                    " is held: its lock file " + lock +
                                                                    " cannot be read");
                release_gone(lock, directory, text);
                said = "analysis: the unreadable lock file " + lock + " of a job that is gone removed";
                continue;
            }
            if (!is_this_job(holder)) {
                if (!is_gone(holder)) {
                    const bool here = holder.host == this_job().host;
                    kovra::py::raise_python(
                        PyExc_RuntimeError,
                        "analysis: the run directory " + directory + " is held by another job (" +
                        holder.description() + "): two jobs recording in one directory overwrite each other's "
                        "steps. Run this job in another directory, or after that one has ended" +
                        (here ? std::string(".")
                              : "; a job of another host cannot be asked whether it lives: remove " + lock +
                                    " once it has ended."));
                }
                if (attempt > 20)
                    kovra::py::raise_python(PyExc_RuntimeError, "analysis: cannot take the run directory " + directory);
                release_gone(lock, directory, text);
                said = "analysis: the run directory's hold by a job that is gone (" + holder.description() +
                       ") released";
                continue;
            }
        }
        break;
    }
    ++holds()[lock];
    // The hold lasts while this object lives (and until the interpreter exits).
    py::cpp_function done([lock]() { release(lock); });
    py::module_::import("weakref").attr("finalize")(self, done);
    return said;
}

}  // namespace kovra::inspector
