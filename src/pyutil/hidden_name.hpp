#pragma once
/** Hidden names of files being written, one rule for every writer of such files (the
 * atomic writer, the tar writer, the run directory's lock files).
 *
 * A hidden name is "." + base + "." + tag + suffix in the directory of the file `base`
 * (a long base shortened, hidden_stem, so that the name stays within the system's 255 bytes).
 * The tag names its writer: "<host>-<pid>-<start>-<random>" in hexadecimal, the host as
 * a hash of this machine's name (liveness.hpp), the writer's process id, when that
 * process started (its start ticks: a process id given again, to another process or to
 * this one, names another writer) and 32 bits of the system's randomness (read at each
 * call: a forked process draws others than its parent). Where the system does not say
 * when a process started the tag is "<host>-<pid>-<random>". So a reader may ask
 * whether the writer of a hidden file left behind still lives (tag_fields), and two
 * writers never pick the same name.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovra::py {

/// `n` bytes of the system's randomness.
std::string random_bytes(std::size_t n);

/// `n` random bytes as 2 * n hexadecimal digits.
std::string random_hex(std::size_t n);

/// This machine in hidden names: FNV-1a of its host name.
std::uint64_t host_id();

/// "<host>-<pid>-<start>-<random>" of this process, hexadecimal.
std::string writer_tag();

/// When this process started (liveness.hpp's start_ticks), read once per process.
std::string own_start_ticks();

/// `base` as hidden names hold it: itself, or for a name too long to be held with a tag
/// (above 180 bytes), its first 150 bytes, "~" and a hash of the whole.
std::string hidden_stem(const std::string& base);

/// "." + hidden_stem(base) + "." + writer_tag() + suffix.
std::string hidden_name(const std::string& base, const std::string& suffix);

/// The fields of a tag: host, process id, start ticks and random number; host, process id
/// and random number (where the start is not known, and as earlier versions wrote it); or
/// process id and random number (older versions). Empty when `tag` is no writer's tag.
std::vector<std::uint64_t> tag_fields(const std::string& tag);

}  // namespace kovra::py
