#pragma once
/** Whether a process of this machine has ended: one policy for every file that names the
 * process that wrote it (the hidden files of atomic writes, a run directory's lock file).
 *
 * A process is known to have ended when its machine has started since (another boot id),
 * when no process has its id, when the process of that id is a zombie (it has exited and
 * only waits for its parent to collect its status: it holds no file and writes nothing
 * more), or when the process of that id started at another time than the one named (the
 * id was given again). Otherwise it is taken to live: a process of another machine
 * cannot be asked, and neither can one whose id this process may not signal where /proc
 * is missing; callers that meet those decide by what else they know (the file's age).
 *
 * These only read what the system says of its processes (/proc, a signal 0); they need
 * no interpreter, so a file's writer can be asked while Python shuts down too.
 */
#include <cstddef>
#include <string>

namespace kovra::py {

/// This machine's host name.
std::string host_name();

/// The first `limit` bytes of a file (one read), "" when it cannot be read; never blocks
/// on a FIFO, never follows a link at its last name.
std::string read_small(const std::string& path, std::size_t limit = 1 << 16);

/// This boot of the machine (/proc/sys/kernel/random/boot_id), or "".
std::string boot_id();

/// When process `pid` started, in clock ticks after boot (field 22 of /proc/<pid>/stat),
/// as its digits, or "" where the system does not say.
std::string start_ticks(long pid);

/// Whether process `pid` of this machine is known to have ended. `ticks` and `boot` are
/// its start ticks and the boot id it was described with, when known ("" or "-" when not).
bool has_ended(long pid, const std::string& ticks = "", const std::string& boot = "");

}  // namespace kovra::py
