#pragma once
/** Opening a stored file for reading.
 *
 * A reader that opens a FIFO by name waits for a writer that may never come, and one
 * that opens a device reads whatever it gives. Every reader of the package's data files
 * opens through here: without waiting, and only a regular file. */
#include <pybind11/pybind11.h>

#include <cstdint>

namespace kovra::py {

/// What stands at a path of `mode` when it is no regular file ("a FIFO", "a directory",
/// "a socket", "a device"), nullptr for a regular file.
const char* not_a_regular_file(unsigned mode);

/// `path` (str, bytes or os.PathLike) open for reading as a binary file object named
/// `path`. The open never waits (O_NONBLOCK, then fstat on the descriptor it gave):
/// IsADirectoryError for a directory, OSError naming the path and what stands there for
/// any other file that is not regular; the system's errors of the open as Python raises
/// them (FileNotFoundError, PermissionError, ...).
pybind11::object open_data_file(pybind11::handle path);

/** What a reader checked of an open data file: its size, modification and change times
 * and count of names, when it was opened. */
struct FileState {
    std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    std::uint64_t links = 0;
};

/// The state of the file open as `fd` (OSError naming `path` when fstat fails).
FileState file_state(int fd, pybind11::handle path);

/// OSError naming `path` unless the file open as `fd` is still as `then` says: its size
/// and modification time the same, and its change time too unless a name was made or
/// removed (a file renamed over it changes that, and leaves its bytes as they were). The
/// change time cannot be put back: a file rewritten in place with its modification time
/// put back is noticed by it.
void check_unchanged(int fd, const FileState& then, pybind11::handle path);

}  // namespace kovra::py
