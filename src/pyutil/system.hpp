#pragma once
// The package's calls to the operating system for files, and what they share: the run
// directory, the atomic writer and the tar data file's writer make theirs here.
//
// Every call that asks or changes the file system is made here, by the POSIX call
// itself: it returns what that call returns (-1 with errno on failure), made again when
// a signal interrupted it (after the interpreter's handler ran: Ctrl-C raises
// KeyboardInterrupt out of it). In front of every call stands one seam, the hook: none
// in a run, a test sets one to make any call fail with an errno of its choice, or raise,
// or end the process right there (a kill at any change of a move). Each module links its
// own copy of this layer; the hook is one for all of them (set_hook). Calls are made
// holding the interpreter.
//
// Descriptors are held by `Fd`, which closes them however the scope ends; a failure a
// caller does not handle is thrown as `Failure` (its errno and path), which reaches
// Python as the OSError of that errno, naming the path (raise_failure). Paths are the
// file system's bytes, relative to the working directory unless they begin with "/".
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace kovra::system {

namespace py = pybind11;

// ---- the seam ------------------------------------------------------------------------------

/// Put `hook` in front of every call of every module of the package (None: none). It is
/// called before each call as ``hook(call, path)``, path the call's path as str (None for
/// a call on a descriptor): None lets the call be made; an errno returned, or an OSError
/// raised, fails it with that errno without making it; any other exception propagates
/// from the call. The calls: "open", "create" (an open that may create), "read",
/// "write", "fsync", "truncate", "stat", "link", "symlink", "rename", "unlink", "rmdir",
/// "mkdir", "readlink", "list", "utime", "lock".
void set_hook(py::object hook);

// ---- descriptors and failures --------------------------------------------------------------

/** An open descriptor, closed when it goes, whatever ends its scope. */
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Close the descriptor held (if any) and hold `fd`.
    void reset(int fd = -1);
    /// Close the descriptor held: what close returns (-1 with errno: the system may report
    /// there a write that failed); the descriptor is released either way.
    int close();
    /// Give up the descriptor without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

/** A call that failed: its errno, the path it was given and, where it says more than the
 * system's text, its own. */
struct Failure {
    int error;
    std::string path;
    std::string text;
};

/// Throw Failure(error, path).
[[noreturn]] void fail(const std::string& path, int error);

/// Set the Python error of `failure`: the OSError of its errno (the subclass Python gives
/// it), naming its path.
void raise_failure(const Failure& failure);

/// Raise the OSError of `error` (the subclass Python gives it) naming `filename` (and
/// `filename2` unless None), as Python's os does.
[[noreturn]] void raise_os_error(int error, py::handle filename, py::handle filename2 = py::none());

/// Raise RuntimeError(message), the message given as the file system's bytes (the paths
/// in it come back as they were given).
[[noreturn]] void raise_runtime(const std::string& message);

/// A path of the file system's bytes as the str that Python's os takes.
py::str path_str(const std::string& path);

// ---- the calls -----------------------------------------------------------------------------

/// The working directory, for the calls that take a directory their path is relative to.
inline constexpr int here = AT_FDCWD;

int open_file(const std::string& path, int flags, mode_t mode = 0, int dir = here);
ssize_t read_some(int fd, char* data, std::size_t size);
ssize_t read_at(int fd, char* data, std::size_t size, off_t offset);
ssize_t write_some(int fd, const char* data, std::size_t size);
ssize_t write_at(int fd, const char* data, std::size_t size, off_t offset);
int sync_file(int fd);
int truncate_file(int fd, off_t size);
/// stat of `path` (its last name followed or not).
int stat_path(const std::string& path, struct stat& info, bool follow, int dir = here);
int stat_fd(int fd, struct stat& info);
/// A hard link `to` of `from` (never following `from` when it is a link).
int link_path(const std::string& from, const std::string& to);
int symlink_path(const std::string& target, const std::string& path);
int rename_path(const std::string& from, const std::string& to);
int unlink_path(const std::string& path, int dir = here);
int rmdir_path(const std::string& path, int dir = here);
int mkdir_path(const std::string& path, mode_t mode = 0777, int dir = here);
/// The target of the link `path`; -1 with errno when it is none.
int read_link(const std::string& path, std::string& target, int dir = here);
/// The names in the open directory `fd` (but "." and ".."), sorted.
int list_directory(int fd, std::vector<std::string>& names);
/// Set the access and modification times of an open file.
int set_times(int fd, const struct timespec times[2]);
/// Take the write lock of the open file description `fd` without waiting: 0 when taken,
/// -1 with EAGAIN when another open file description holds it, or another errno (a file
/// system without such locks: ENOLCK, EOPNOTSUPP ...).
int lock_file(int fd);
/// Whether another open file description holds a lock of `fd`'s file (false where the
/// system cannot say).
bool locked_by_another(int fd);

// ---- what the callers build on them --------------------------------------------------------

/// open_file, or Failure.
Fd open_or_fail(const std::string& path, int flags, mode_t mode = 0, int dir = here);

/// The first `limit` bytes of an open file, from its start; Failure when it cannot be read.
std::string read_start(int fd, std::size_t limit);

/// The whole of an open file from its position; Failure when it cannot be read.
std::string read_rest(int fd);

/// Write all of `data` to `fd` (from `offset`, or its position when negative); Failure.
void write_all(int fd, const char* data, std::size_t size, const std::string& path, off_t offset = -1);
inline void write_all(int fd, const std::string& data, const std::string& path, off_t offset = -1) {
    write_all(fd, data.data(), data.size(), path, offset);
}

/// stat_path, or Failure; `missing` (ENOENT, ENOTDIR) gives false when allowed.
bool stat_or_fail(const std::string& path, struct stat& info, bool follow, bool missing_allowed = false,
                  int dir = here);

/// (st_dev, st_ino)
using FileId = std::pair<std::uint64_t, std::uint64_t>;
inline FileId file_id(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

/// The working directory's path.
std::string working_directory();

/// Seconds of a steady clock, and of the wall clock.
double monotonic();
double wall_time();

/// Sleep without holding the interpreter (a signal's handler runs after).
void sleep_seconds(double seconds);

// ---- paths ---------------------------------------------------------------------------------

/// `name` in `directory` ("name" itself when it begins with "/").
std::string join(const std::string& directory, const std::string& name);

/// The directory holding `path` ("." for a bare name, "/" for a name in the root).
std::string parent(const std::string& path);

/// Whether `text` is one or more ASCII digits.
bool digits(const std::string& text);

/// Whether `text` begins with `prefix`, followed by one or more ASCII digits.
bool numbered(const std::string& text, const std::string& prefix);

/// The lines of a text ("\n" ends one, a "\r" before it goes with it).
std::vector<std::string> lines_of(const std::string& text);

}  // namespace kovra::system
