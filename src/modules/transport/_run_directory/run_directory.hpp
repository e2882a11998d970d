#pragma once
// What the hold of a run directory, the move of an earlier run and the run identity
// share: the operating system reached through Python's `os` module, paths, texts and
// the errors they raise.
//
// Every call that asks or changes the file system goes through `os.<name>`, looked up
// at that call, so that a test may stand a failing double in for any of them (and kill
// a job at any change of a move). Paths are held as the file system's bytes and given
// to `os` as str (the file system's encoding with surrogateescape, as os.listdir and
// os.getcwd give them), so that a name that is not UTF-8 goes there and back unchanged.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace kovra::run_directory {

namespace py = pybind11;

// ---- the operating system -----------------------------------------------------------------

/// os.<name> as it is at this call.
py::object os(const char* name);

/// A path of the file system's bytes as the str that `os` takes.
py::str path_str(const std::string& path);

/// A str (or bytes) path that `os` gave as the file system's bytes.
std::string fs_path(py::handle path);

/// st_mode of an os.stat result.
unsigned st_mode(py::handle info);

/// (st_dev, st_ino) of an os.stat result.
std::pair<std::uint64_t, std::uint64_t> file_id(py::handle info);

/// os.close(fd).
void close(int fd);

/// Run `body`, then close `fd`, whether `body` ends or raises.
template <class Body>
auto closing(int fd, Body&& body) -> decltype(body()) {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            close(fd);
            return;
        } else {
            auto result = body();
            close(fd);
            return result;
        }
    } catch (...) {
        close(fd);
        throw;
    }
}

/// Write all of `data` to `fd` through os.write.
void write_all(int fd, py::bytes data);

/// 2 * n hexadecimal digits of os.urandom(n).
std::string random_hex(int n);

/// getattr(obj, name, fallback): only an AttributeError gives the fallback.
py::object getattr_or(py::handle obj, const char* name, py::object fallback);

/// Python's truth of `value` (`if value:`).
bool truthy(py::handle value);

/// errno and strerror of an OSError.
int error_number(const py::error_already_set& e);
std::string error_text(const py::error_already_set& e);

/// Raise RuntimeError(message), the message given as the file system's bytes (the paths
/// in it come back as they were given).
[[noreturn]] void raise_runtime(const std::string& message);

/// Seconds of a steady clock, and of the wall clock.
double monotonic();
double wall_time();

/// Sleep without holding the interpreter.
void sleep_seconds(double seconds);

// ---- paths and texts ------------------------------------------------------------------------

/// os.path.join and os.path.dirname of two POSIX paths.
std::string join(const std::string& directory, const std::string& name);
std::string dirname(const std::string& path);

/// The directory holding `path` ("." for a bare name).
std::string parent(const std::string& path);

/// Whether `text` is one or more ASCII digits.
bool digits(const std::string& text);

/// Whether `text` begins with `prefix`, followed by one or more ASCII digits.
bool numbered(const std::string& text, const std::string& prefix);

/// Bytes decoded as UTF-8 with U+FFFD for what is not (Python's errors="replace"), as UTF-8.
std::string decode_replace(const std::string& bytes);

/// The lines of a UTF-8 text, split where Python's str.splitlines splits them.
std::vector<std::string> split_lines(const std::string& text);

// ---- what the module binds -------------------------------------------------------------------

/// hold.cpp: hold the working directory for the analysis object `analysis` of the
/// calculator `tp` (the lines for the log); whether another holds it now; the kernel's
/// lock of an open file description; a forked process's holds dropped.
std::string hold_run_directory(py::object analysis, py::object tp);
bool held_by_another();
bool kernel_lock(int fd);
void forget_holds_after_fork();

/// earlier_run.cpp: move an earlier run aside (the lines for the log); set the run's
/// identity.
std::string move_earlier_run(py::object analysis);
void begin_run(py::object analysis, std::int64_t rank, std::int64_t ion, std::int64_t bias, bool analysis_mode,
               py::object stored_identity);

}  // namespace kovra::run_directory
