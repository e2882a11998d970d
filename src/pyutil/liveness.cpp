/*
 * Judges whether a process is gone from its boot id, a signal 0 and its stat fields, in that
 * order. Failed reads travel as empty strings rather than exceptions, and has_ended answers false
 * where the evidence is lacking. Nothing is cached, so each call looks at the system afresh.
 */
#include "pyutil/liveness.hpp"

#include <cerrno>
#include <limits>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace kovra::py {
namespace {

bool known(const std::string& value) { return !value.empty() && value != "-"; }

/// The fields of /proc/<pid>/stat after the command name (state first); false when the
/// file cannot be read.
bool stat_fields(long pid, std::vector<std::string>& fields) {
    const std::string text = read_small("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');  // the command name may hold spaces and parentheses
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 1));
    fields.clear();
    for (std::string field; rest >> field;) fields.push_back(field);
    return true;
}

}  // namespace

std::string host_name() {
    // Zero-filled, and its last byte is withheld from gethostname, so even a truncated name is
    // terminated.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string read_small(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    std::string data(limit, '\0');
    ssize_t got;
    do {
        got = ::read(fd, data.data(), limit);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    // An error (-1) or an empty file (0) both shrink the buffer to an empty string.
    data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return data;
}

std::string boot_id() {
    std::string id = read_small("/proc/sys/kernel/random/boot_id");
    const auto end = id.find_last_not_of(" \t\n\r\v\f");
    id.erase(end == std::string::npos ? 0 : end + 1);
    const auto start = id.find_first_not_of(" \t\n\r\v\f");
    return start == std::string::npos ? "" : id.substr(start);
}

std::string start_ticks(long pid) {
    std::vector<std::string> fields;
    // The split starts at field 3 (the state), so field 22 is at index 22 - 3 = 19.
    return stat_fields(pid, fields) && fields.size() > 19 ? fields[19] : "";
}

bool has_ended(long pid, const std::string& ticks, const std::string& boot) {
    const std::string mine = boot_id();
    if (known(boot) && known(mine) && boot != mine) return true;
    // Must precede kill: zero and negative ids address process groups there, and a larger value
    // would be narrowed to some other id by the cast.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;  // no process has that id
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        if (errno == ESRCH) return true;
        if (errno != EPERM) return false;  // EPERM: another user's process, which exists
    }
    std::vector<std::string> fields;
    // Without stat fields only the id's existence is known, which does not prove an end.
    if (!stat_fields(pid, fields)) return false;
    if (!fields.empty() && (fields[0] == "Z" || fields[0] == "X")) return true;  // exited, not yet collected
    return known(ticks) && fields.size() > 19 && fields[19] != ticks;
}

}  // namespace kovra::py
