#pragma once
/** Writing a file so that it is never seen half-written.
 *
 * The content goes to a hidden file in the target's own directory,
 * "." + name + "." + tag + ".incomplete" (created exclusively, with the permissions a
 * plain open would give), which then takes the target's name by rename, atomic on POSIX
 * file systems. Whatever fails on the way (the writer, the pickler, a full disk, an
 * interrupt) removes the hidden file and propagates unchanged: the target keeps its
 * earlier content, or stays absent. The tar data file's writer follows the same rule
 * through create_hidden and remove_stale_hidden. (The data is not forced to disk: this guards against a failing
 * or killed process, not against a power cut.) Every call to the system goes through the
 * package's layer (system.hpp), where tests put their failures.
 *
 * A killed writer cannot remove its hidden file. The tag names the writer
 * (pyutil/hidden_name.hpp: "<host>-<pid>-<start>-<random>"), and every write first
 * removes the hidden files of the same target whose writer is gone (they may hold the
 * space it needs): a process of this machine that has ended (pyutil/liveness.hpp: no
 * longer there, a zombie waiting for its parent, its id given to a process started
 * later, this one included), or, where the process cannot be asked (another machine, a
 * tag without a host or start from earlier versions), a file unchanged for an hour.
 * Files of live writers and of other targets stay; a write that fails for want of space
 * names those that stand beside it.
 */
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace kovra::py {

/** A hidden file being written beside its target. */
struct HiddenFile {
    /// A binary file open for writing (io.RawIOBase), which writes through the system's
    /// layer: a failed write raises the OSError of its errno naming the target. It holds
    /// its descriptor until closed (or dropped).
    pybind11::object file;
    /// The hidden file's path, of the target's type (str or bytes).
    pybind11::object name;
    /// The same as the file system's bytes.
    std::string fs_name;
};

/// Create the hidden file of `path` (str or bytes, as os.fspath gives it) exclusively. A
/// missing directory raises FileNotFoundError naming that directory; any other failure
/// the system's error naming `path`.
HiddenFile create_hidden(pybind11::handle path);

/// Close and remove a hidden file given up; what fails here is dropped (it must not replace
/// the error that gave it up).
void discard_hidden(const HiddenFile& hidden);

/// Raise the OSError of `error` from writing `path`, naming it. An error for want of space
/// (ENOSPC, EDQUOT) names the hidden files of the same target that still stand beside it:
/// those of other writers at work, of writers that cannot be asked, and those left by
/// writers gone that could not be removed.
[[noreturn]] void raise_write_error(int error, pybind11::handle path);

/// Called while handling `e`, which a write of `path` raised: an OSError is raised again
/// as raise_write_error says (naming `path` where it named no file); anything else is
/// thrown again unchanged.
[[noreturn]] void raise_write_failure(pybind11::error_already_set& e, pybind11::handle path);

/// Write `path` (str or path-like) through `write`, which receives the open binary file.
/// A missing directory raises FileNotFoundError naming that directory; any other
/// failure to create the hidden file raises the system's error naming `path`.
void atomic_write(pybind11::handle path, const std::function<void(pybind11::handle file)>& write);

/// atomic_write of the bytes of `pickle.dump(obj, file, protocol)`; the package's files use
/// protocol 2. A record whose pickle is estimated above a few MiB (or of objects the
/// estimate does not know) is written as it is pickled, through a buffer, so that no copy
/// of its whole pickle is held; a smaller one is pickled whole by pickle's compiled pickler.
void atomic_pickle_dump(pybind11::handle obj, pybind11::handle path, int protocol = 2);

/// The hidden files of the file `base` in `directory` (the file system's bytes): the names
/// "." + base + "." + tag + ".incomplete" that stand there, of writers alive or gone,
/// sorted (empty when the directory cannot be listed).
std::vector<std::string> hidden_files(const std::string& directory, const std::string& base);

/// Remove the hidden files that writers now gone left for the file `base` in `directory`
/// (see above: a process of this machine that has ended, or a file unchanged for an hour
/// whose writer cannot be asked). Best effort: a file that cannot be removed stays.
void remove_stale_hidden(const std::string& directory, const std::string& base);

}  // namespace kovra::py
