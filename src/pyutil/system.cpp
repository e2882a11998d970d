// The calls to the operating system, behind one seam (see system.hpp).
#include "pyutil/system.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <sys/file.h>
#include <unistd.h>

namespace kovra::system {
namespace {

/// The hook of every module: each links its own copy of this layer, so the hook is kept
/// where all of them find the same one, a capsule in the package's namespace
/// ("kovra._system_hook"). Never freed: it outlives the interpreter's objects at exit.
struct Seam {
    // An owned reference, or null when no hook is set.
    PyObject* hook = nullptr;
};

// PyCapsule_GetPointer compares this name with the capsule's and fails on a mismatch; the capsule
// keeps only the pointer, so the string must be static.
constexpr const char* seam_name = "kovra._system_hook";

// Finds the shared Seam by offering a new one to the package's namespace: the first module to come
// stores its own, and later ones receive that and drop theirs.
Seam& seam() {
    static Seam* shared = nullptr;  // this module's pointer to it, found once (the interpreter held)
    if (shared) return *shared;
    py::dict names = py::module_::import("kovra").attr("__dict__");
    py::capsule fresh(new Seam(), seam_name);
    // Lookup and insertion are one call, so modules cannot each install their own. The reference
    // returned is borrowed; the namespace keeps the capsule alive.
    PyObject* held = PyDict_SetDefault(names.ptr(), py::str("_system_hook").ptr(), fresh.ptr());
    if (!held) throw py::error_already_set();
    auto* found = static_cast<Seam*>(PyCapsule_GetPointer(held, seam_name));
    if (!found) throw py::error_already_set();
    // The capsule has no destructor, so a Seam that was not stored must be deleted by hand.
    if (found != fresh.get_pointer<Seam>()) delete fresh.get_pointer<Seam>();  // another module's came first
    shared = found;
    return *shared;
}

/// Whether the hook fails the call `call` of `path` (errno then set to its error).
bool refused(const char* call, const std::string& path) {
    // The wrappers ask this before their system call and return -1 at once when it is true, so
    // that callers see an ordinary failure with errno set.
    PyObject* installed = seam().hook;
    if (!installed) return false;
    py::object hook = py::reinterpret_borrow<py::object>(installed);  // held while it runs: it may be replaced
    py::object result;
    try {
        result = hook(call, path.empty() ? py::object(py::none()) : py::object(path_str(path)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object number = e.value().attr("errno");
        // An OSError made without an errno has no number to pass on, so it propagates as an
        // exception.
        if (number.is_none()) throw;
        errno = number.cast<int>();
        return true;
    }
    if (result.is_none()) return false;
    const int error = result.cast<int>();
    // Zero is no error number and lets the call go ahead, as None does.
    if (error == 0) return false;
    errno = error;
    return true;
}

/// Make `call` again while a signal interrupts it; a signal whose handler raises (Ctrl-C)
/// ends it with that exception.
template <class Call>
auto retried(Call&& call) -> decltype(call()) {
    // Only the system call is repeated: the wrappers ask the hook before coming here, so it runs
    // once however many signals arrive. PyErr_CheckSignals runs the pending Python handlers and
    // needs the interpreter held.
    while (true) {
        const auto result = call();
        if (result != -1 || errno != EINTR) return result;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

}  // namespace

void set_hook(py::object hook) {
    Seam& shared = seam();
    PyObject* earlier = shared.hook;
    // The new hook is in place before the old one is released, because dropping the last reference
    // can run Python code that comes back into this layer. release() hands the reference over to
    // the Seam.
    shared.hook = hook.is_none() ? nullptr : hook.release().ptr();
    Py_XDECREF(earlier);
}

// The argument must not be the descriptor already held, which would be closed and then kept. Move
// assignment empties its source first, so moving an Fd onto itself closes nothing.
void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);  // the descriptor is released even when close reports an error
    fd_ = fd;
}

int Fd::close() {
    // Not made again after EINTR: the descriptor is released by then, and might be another's.
    const int done = fd_ >= 0 ? ::close(fd_) : 0;
    // Forgetting the number keeps the destructor from closing it a second time, when it may
    // already belong to another file.
    fd_ = -1;
    return done;
}

void fail(const std::string& path, int error) { throw Failure{error, path, ""}; }

// Only sets the Python error and returns; the caller must still report it to the interpreter.
void raise_failure(const Failure& f) {
    py::object text = f.text.empty() ? py::object(py::str(std::strerror(f.error))) : py::object(path_str(f.text));
    py::object path = f.path.empty() ? py::object(py::none()) : py::object(path_str(f.path));
    // Calling OSError with an errno picks the subclass, FileNotFoundError for ENOENT for example,
    // so the type to raise is read from the object made.
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(f.error, text, path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

void raise_os_error(int error, py::handle filename, py::handle filename2) {
    // The fourth argument is Windows' own error code, ignored elsewhere; it is there only to reach
    // the fifth, the second file name.
    py::object made = py::reinterpret_borrow<py::object>(PyExc_OSError)(error, py::str(std::strerror(error)),
                                                                        filename, py::none(), filename2);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made.ptr())), made.ptr());
    throw py::error_already_set();
}

py::str path_str(const std::string& path) {
    // Bytes that the file system's encoding cannot decode become lone surrogates, which
    // os.fsencode turns back: under UTF-8 the byte 0xff becomes U+DCFF.
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

void raise_runtime(const std::string& message) {
    // Decoded as a path is, so a file name that is not valid UTF-8 inside the message does not
    // raise an error of its own.
    py::str text = path_str(message);
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw py::error_already_set();
}

int open_file(const std::string& path, int flags, mode_t mode, int dir) {
    if (refused(flags & O_CREAT ? "create" : "open", path)) return -1;
    // Close-on-exec is added to whatever flags the caller gives, in the same call, so no process
    // started by another thread can inherit the descriptor in between.
    return retried([&] { return ::openat(dir, path.c_str(), flags | O_CLOEXEC, mode); });
}

ssize_t read_some(int fd, char* data, std::size_t size) {
    if (refused("read", "")) return -1;
    // May return fewer bytes than asked for, and 0 at the end of the file; read_rest loops for
    // that reason.
    return retried([&] { return ::read(fd, data, size); });
}

ssize_t read_at(int fd, char* data, std::size_t size, off_t offset) {
    if (refused("read", "")) return -1;
    // Leaves the descriptor's position where it was, so it can be mixed with read_some.
    return retried([&] { return ::pread(fd, data, size, offset); });
}

ssize_t write_some(int fd, const char* data, std::size_t size) {
    if (refused("write", "")) return -1;
    // May write only part of the data; write_all carries on from there.
    return retried([&] { return ::write(fd, data, size); });
}

ssize_t write_at(int fd, const char* data, std::size_t size, off_t offset) {
    if (refused("write", "")) return -1;
    return retried([&] { return ::pwrite(fd, data, size, offset); });
}

int sync_file(int fd) {
    if (refused("fsync", "")) return -1;
    return retried([&] { return ::fsync(fd); });
}

int truncate_file(int fd, off_t size) {
    if (refused("truncate", "")) return -1;
    return retried([&] { return ::ftruncate(fd, size); });
}

int stat_path(const std::string& path, struct stat& info, bool follow, int dir) {
    if (refused("stat", path)) return -1;
    return ::fstatat(dir, path.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

int stat_fd(int fd, struct stat& info) {
    if (refused("stat", "")) return -1;
    return ::fstat(fd, &info);
}

int link_path(const std::string& from, const std::string& to) {
    if (refused("link", to)) return -1;
    // Fails with EEXIST when the new name is taken, instead of replacing it.
    return ::linkat(here, from.c_str(), here, to.c_str(), 0);
}

int symlink_path(const std::string& target, const std::string& path) {
    if (refused("symlink", path)) return -1;
    // The target is stored as text and need not exist; a relative one is resolved from the link's
    // own directory.
    return ::symlink(target.c_str(), path.c_str());
}

int rename_path(const std::string& from, const std::string& to) {
    if (refused("rename", from)) return -1;
    // An existing file at the new name is replaced in one step; both names must be on the same
    // file system.
    return ::rename(from.c_str(), to.c_str());
}

int unlink_path(const std::string& path, int dir) {
    if (refused("unlink", path)) return -1;
    return ::unlinkat(dir, path.c_str(), 0);
}

int rmdir_path(const std::string& path, int dir) {
    if (refused("rmdir", path)) return -1;
    // Removes only an empty directory.
    return ::unlinkat(dir, path.c_str(), AT_REMOVEDIR);
}

int mkdir_path(const std::string& path, mode_t mode, int dir) {
    if (refused("mkdir", path)) return -1;
    // The process's umask still takes bits away from the mode.
    return ::mkdirat(dir, path.c_str(), mode);
}

int read_link(const std::string& path, std::string& target, int dir) {
    if (refused("readlink", path)) return -1;
    // readlink cuts a long target short without an error, so a result that fills the buffer is not
    // trusted: a target of 256 bytes is read again with room for 512. After a failure the contents
    // of target mean nothing.
    for (std::size_t size = 256;; size *= 2) {
        target.assign(size, '\0');
        const ssize_t n = ::readlinkat(dir, path.c_str(), target.data(), size);
        if (n < 0) return -1;
        if (static_cast<std::size_t>(n) < size) {
            target.resize(static_cast<std::size_t>(n));
            return 0;
        }
    }
}

// Reads through a duplicate so that the caller's descriptor stays open. The duplicate shares its
// position with the original, hence the rewind: without it a second listing would begin where the
// first stopped.
int list_directory(int fd, std::vector<std::string>& names) {
    if (refused("list", "")) return -1;
    // closedir closes the descriptor it reads; the copy is closed on exec, as every
    // descriptor of the package is (a process another thread starts meanwhile inherits none)
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return -1;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        // Kept aside because close may overwrite errno.
        const int error = errno;
        ::close(own);
        errno = error;
        return -1;
    }
    ::rewinddir(dir);
    names.clear();
    // readdir returns null both at the end and on an error; errno, cleared beforehand, tells the
    // two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) {
        errno = error;
        return -1;
    }
    // The file system gives names in no fixed order; sorting by bytes makes the result repeatable.
    std::sort(names.begin(), names.end());
    return 0;
}

int set_times(int fd, const struct timespec times[2]) {
    if (refused("utime", "")) return -1;
    // The first entry is the access time, the second the modification time.
    return ::futimens(fd, times);
}

int lock_file(int fd) {
    if (refused("lock", "")) return -1;
#ifdef F_OFD_SETLK
    // The whole file (l_len 0); l_pid is 0 for the locks of open file descriptions.
    struct flock request {};
    // A write lock needs a descriptor open for writing. The lock belongs to the open file
    // description: duplicates share it, and closing another descriptor of the same file does not
    // drop it.
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    const int done = retried([&] { return ::fcntl(fd, F_OFD_SETLK, &request); });
    // Systems may report a conflicting lock with either number; callers then need to test only
    // one.
    if (done != 0 && errno == EACCES) errno = EAGAIN;
    return done;
#else
    const int done = retried([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    if (done != 0 && errno == EWOULDBLOCK) errno = EAGAIN;
    return done;
#endif
}

bool locked_by_another(int fd) {
#ifdef F_OFD_GETLK
    struct flock request {};
    // Asks whether a write lock could be placed, which conflicts with read and write locks alike.
    // The kernel sets l_type to F_UNLCK when nothing is in the way; locks held through this same
    // description do not count.
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &request) == 0 && request.l_type != F_UNLCK;
#else
    return false;
#endif
}

Fd open_or_fail(const std::string& path, int flags, mode_t mode, int dir) {
    const int fd = open_file(path, flags, mode, dir);
    if (fd < 0) fail(path, errno);
    return Fd(fd);
}

std::string read_start(int fd, std::size_t limit) {
    std::string data(limit, '\0');
    const ssize_t n = read_at(fd, data.data(), limit, 0);
    if (n < 0) fail("", errno);
    // A file shorter than the limit gives a shorter string: 10 bytes of file with a limit of 512
    // give 10.
    data.resize(static_cast<std::size_t>(n));
    return data;
}

std::string read_rest(int fd) {
    std::string all;
    char block[1 << 16];
    while (true) {
        // Reads until the end is reported instead of asking for the size, so it also works where
        // none is known, as for a pipe.
        const ssize_t n = read_some(fd, block, sizeof block);
        if (n < 0) fail("", errno);
        if (n == 0) return all;
        all.append(block, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, const char* data, std::size_t size, const std::string& path, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        // Each round goes on after what was written: if 60 of 100 bytes for offset 1000 go out
        // first, the other 40 go to 1060.
        const ssize_t n = offset < 0 ? write_some(fd, data + done, size - done)
                                     : write_at(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) fail(path, errno);
        // A write that makes no progress would repeat forever, so it is reported as an
        // input/output error.
        if (n == 0) fail(path, EIO);
        done += static_cast<std::size_t>(n);
    }
}

bool stat_or_fail(const std::string& path, struct stat& info, bool follow, bool missing_allowed, int dir) {
    if (stat_path(path, info, follow, dir) == 0) return true;
    // ENOTDIR means that a part of the path is not a directory, so nothing can exist below it.
    // When false is returned, info is not filled in.
    if (missing_allowed && (errno == ENOENT || errno == ENOTDIR)) return false;
    fail(path, errno);
}

std::string working_directory() {
    for (std::size_t size = 4096;; size *= 2) {
        std::string path(size, '\0');
        if (::getcwd(path.data(), size)) {
            path.resize(std::strlen(path.c_str()));
            return path;
        }
        // ERANGE says only that the buffer was too small, and the loop doubles it; other errors
        // end the search.
        if (errno != ERANGE) fail(".", errno);
    }
}

double monotonic() {
    // The starting point is arbitrary, so only differences between two readings mean anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_time() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) {
    {
        // The inner scope takes the interpreter back before PyErr_CheckSignals, which must not be
        // called without it.
        py::gil_scoped_release released;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

std::string join(const std::string& directory, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    // An empty directory adds no slash, so the name stays relative: "" and "a" give "a", while
    // "d/" and "a" give "d/a".
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::string parent(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // Skips a run of slashes, so "a//b" gives "a"; when only slashes are left, as for "/b", the
    // answer is the root. A final slash is not stripped first: "a/b/" gives "a/b".
    const auto end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

bool digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool numbered(const std::string& text, const std::string& prefix) {
    // The size test requires something after the prefix: with "run", "run12" passes, while "run"
    // and "run1a" do not.
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
           digits(text.substr(prefix.size()));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline still counts; start then passes the end and the loop
        // stops. "a\r\n\nb\n" gives "a", "" and "b", with no empty line after the final newline.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace kovra::system
