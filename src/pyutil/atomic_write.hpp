#pragma once
/** Writing a file so that it is never seen half-written.
 *
 * The content goes to a hidden file in the target's own directory,
 * "." + name + "." + tag + ".incomplete" (created exclusively, with the permissions a
 * plain open would give), which then takes the target's name with `os.replace`, an
 * atomic rename on POSIX file systems. Whatever fails on the way (the writer, the
 * pickler, a full disk, an interrupt) removes the hidden file and propagates unchanged:
 * the target keeps its earlier content, or stays absent. The tar data file's writer
 * follows the same rule. (The data is not forced to disk: this guards against a failing
 * or killed process, not against a power cut.)
 *
 * A killed writer cannot remove its hidden file. The tag names the writer
 * (pyutil/hidden_name.hpp: "<host>-<pid>-<random>"), and every
 * successful write removes the hidden files of the same target whose writer is gone:
 * a process of this machine that has ended (pyutil/liveness.hpp: no longer there, a zombie
 * waiting for its parent), or, where the process cannot be
 * asked (another machine, a tag without a host from earlier versions), a file unchanged
 * for an hour. Files of live writers and of other targets stay.
 */
#include <pybind11/pybind11.h>

#include <functional>

namespace kovra::py {

/// Write `path` (str or path-like) through `write`, which receives the open binary file.
/// A missing directory raises FileNotFoundError naming that directory; any other
/// failure to create the hidden file raises the system's error naming `path`.
void atomic_write(pybind11::handle path, const std::function<void(pybind11::handle file)>& write);

/// atomic_write of `pickle.dump(obj, file, protocol)`; the package's files use protocol 2.
void atomic_pickle_dump(pybind11::handle obj, pybind11::handle path, int protocol = 2);

}  // namespace kovra::py
