#pragma once
/** Hidden names of files being written, one rule for every writer of such files (the
 * atomic writer, the tar writer, the run directory's lock files).
 *
 * A hidden name is "." + base + "." + tag + suffix in the directory of the file `base`.
 * The tag names its writer: "<host>-<pid>-<random>" in hexadecimal, the host as a hash
 * of this machine's name (liveness.hpp), the writer's process id, and 32 bits of the
 * system's randomness (read at each call: a forked process draws others than its
 * parent). So a reader may ask whether the writer of a hidden file left behind still
 * lives (tag_fields), and two writers never pick the same name.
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

/// "<host>-<pid>-<random>" of this process, hexadecimal.
std::string writer_tag();

/// "." + base + "." + writer_tag() + suffix.
std::string hidden_name(const std::string& base, const std::string& suffix);

/// The fields of a tag: host, process id and random number, or (as earlier versions
/// wrote it) process id and random number; empty when `tag` is no writer's tag.
std::vector<std::uint64_t> tag_fields(const std::string& tag);

}  // namespace kovra::py
