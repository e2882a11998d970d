#pragma once
/** Opening a stored file for reading.
 *
 * A reader that opens a FIFO by name waits for a writer that may never come, and one
 * that opens a device reads whatever it gives. Every reader of the package's data files
 * opens through here: without waiting, and only a regular file. */
#include <pybind11/pybind11.h>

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

}  // namespace kovra::py
