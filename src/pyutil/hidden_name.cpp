/*
 * Composes names for files in progress that identify their writer, and takes such tags apart
 * again. hidden_name joins the stem from hidden_stem with the tag from writer_tag, and tag_fields
 * reads the fields of a tag back as numbers. Process id and start ticks are looked up anew after a
 * fork, so a child does not pass for its parent.
 */
#include "pyutil/hidden_name.hpp"

#include "pyutil/liveness.hpp"

#include <cerrno>
#include <random>
#include <sstream>

#include <sys/random.h>
#include <unistd.h>

namespace kovra::py {

std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        // May deliver fewer bytes than asked for or be interrupted by a signal, so the loop goes
        // on from what it has.
        const ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            // A kernel without getrandom: the C++ library's device.
            std::random_device device;
            for (; got < n; ++got) bytes[got] = static_cast<char>(device() & 0xff);
        }
    }
    return bytes;
}

std::string random_hex(std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : random_bytes(n)) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::uint64_t host_id() {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : host_name()) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

std::string own_start_ticks() {
    static pid_t read_in = 0;
    static std::string ticks;
    if (read_in != ::getpid()) {  // (a forked process started at its own time)
        read_in = ::getpid();
        ticks = start_ticks(read_in);
    }
    return ticks;
}

std::string writer_tag() {
    std::ostringstream tag;
    tag << std::hex << host_id() << '-' << ::getpid() << '-';
    const std::string ticks = own_start_ticks();
    // At most 19 decimal digits are accepted, which fit 64 bits in stoull; anything else leaves
    // the field out. The stream is still in hexadecimal, so ticks of "255" become "ff".
    if (!ticks.empty() && ticks.size() < 20 && ticks.find_first_not_of("0123456789") == std::string::npos)
        tag << std::stoull(ticks) << '-';
    tag << random_hex(4);
    return tag.str();
}

std::string hidden_stem(const std::string& base) {
    // A hidden name holds at most 1 + 191 + 1 + 51 (the longest tag) + 11 (".incomplete")
    // bytes, within the 255 of a name.
    constexpr std::size_t longest = 180, kept = 150;
    if (base.size() <= longest) return base;
    // base[cut] is the first byte dropped: if a two-byte character lies at 149 and 150, the cut
    // moves back to 149 and leaves it out whole.
    std::size_t cut = kept;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;  // (whole characters)
    // Hashes the whole name, so that long names sharing their first 150 bytes still get different
    // stems, barring a collision.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : base) h = (h ^ c) * 0x100000001b3ull;
    std::ostringstream stem;
    stem << base.substr(0, cut) << '~' << std::hex << h;
    return stem.str();
}

std::string hidden_name(const std::string& base, const std::string& suffix) {
    return "." + hidden_stem(base) + "." + writer_tag() + suffix;
}

std::vector<std::uint64_t> tag_fields(const std::string& tag) {
    std::vector<std::uint64_t> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t dash = tag.find('-', start);
        const std::string field = tag.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        // Sixteen hexadecimal digits are the most that 64 bits hold, so stoull cannot overflow.
        // "a1-2f-3c" gives 161, 47 and 60, while "a1-" ends in an empty field and gives nothing.
        if (field.empty() || field.size() > 16 || field.find_first_not_of("0123456789abcdef") != std::string::npos)
            return {};
        fields.push_back(std::stoull(field, nullptr, 16));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    if (fields.size() < 2 || fields.size() > 4) return {};
    return fields;
}

}  // namespace kovra::py
