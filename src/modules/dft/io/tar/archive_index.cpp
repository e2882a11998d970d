// The member list of a tar archive, read header by header with every header checked
// before it is trusted.
//
// The interpreter's archive module trusts what a header says: a negative size sends it
// back to an earlier header (it lists the same members for ever), and the length of a
// long-name or extended header is read into memory whatever it is. A data file cut short
// or damaged must instead be refused with an error that says where. So the reader lists
// the members itself: the ustar headers the writer makes, the pax extended headers the
// archive module writes for long or non-ASCII names and sizes beyond 8 GiB, GNU long
// names and old GNU sparse members (of other writers), with names formed as the archive
// module forms them.
#include "tar_io.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::tar_io {
namespace {

constexpr std::int64_t block = 512;
// A long-name or extended header holds a name and a few numbers; the package's names are
// short. Anything longer than this is damage, and is refused before it is read.
constexpr std::int64_t max_extended_header = 64 * 1024;

// Header fields (offset, length) of the ustar layout.
constexpr std::size_t name_at = 0, name_len = 100;
constexpr std::size_t mode_at = 100, mode_len = 8;
constexpr std::size_t mtime_at = 136, mtime_len = 12;
constexpr std::size_t size_at = 124, size_len = 12;
constexpr std::size_t chksum_at = 148, chksum_len = 8;
constexpr std::size_t type_at = 156;
constexpr std::size_t prefix_at = 345, prefix_len = 155;
constexpr std::size_t sparse_extended_at = 482;  // old GNU sparse header: more sparse blocks follow
constexpr std::size_t sparse_block_extended_at = 504;

// Types whose size field does not count data blocks after the header (links, directories,
// devices, FIFOs); every other type, unknown ones included, is followed by its data.
bool has_no_data(char t) { return t >= '1' && t <= '6'; }

// Bytes of the archive file: pread on a plain file (the file's position is left alone),
// seek and read on any other file object (a decompressing stream).
class ArchiveBytes {
public:
    explicit ArchiveBytes(pb::handle fileobj) : fileobj_(pb::reinterpret_borrow<pb::object>(fileobj)) {
        auto io = pb::module_::import("io");
        if (pb::isinstance(fileobj, io.attr("BufferedReader")) || pb::isinstance(fileobj, io.attr("FileIO"))) {
            fd_ = fileobj_.attr("fileno")().cast<int>();
            struct stat st {};
            if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::int64_t>(st.st_size);
        }
    }

    /// Length of the file, or -1 when it is not known without reading (a stream).
    std::int64_t size() const { return size_; }

    /// Up to `count` bytes from `offset` on; fewer only where the file ends.
    std::string read(std::int64_t offset, std::int64_t count) {
        std::string out(static_cast<std::size_t>(count), '\0');
        std::int64_t got = 0;
        if (fd_ >= 0) {
            while (got < count) {
                const ssize_t k = ::pread(fd_, out.data() + got, static_cast<std::size_t>(count - got),
                                          static_cast<off_t>(offset + got));
                if (k < 0) {
                    if (errno == EINTR) {
                        if (PyErr_CheckSignals() != 0) throw pb::error_already_set();
                        continue;
                    }
                    PyErr_SetFromErrno(PyExc_OSError);
                    throw pb::error_already_set();
                }
                if (k == 0) break;
                got += k;
            }
        } else {
            fileobj_.attr("seek")(offset);
            while (got < count) {
                pb::bytes piece = fileobj_.attr("read")(count - got);
                const std::string s = piece;
                if (s.empty()) break;
                std::copy(s.begin(), s.end(), out.begin() + got);
                got += static_cast<std::int64_t>(s.size());
            }
        }
        out.resize(static_cast<std::size_t>(got));
        return out;
    }

    /// Whether the file holds at least `end` bytes.
    bool holds(std::int64_t end) {
        if (end <= 0) return true;
        if (size_ >= 0) return end <= size_;
        return !read(end - 1, 1).empty();
    }

private:
    pb::object fileobj_;
    int fd_ = -1;
    std::int64_t size_ = -1;
};

class Lister {
public:
    Lister(pb::handle fileobj, pb::handle path, std::int64_t limit, const std::string& stream)
        : bytes_(fileobj), path_(pb::repr(path)), limit_(limit), stream_(stream) {
        auto tarfile = pb::module_::import("tarfile");
        read_error_ = tarfile.attr("ReadError");
        tarinfo_ = tarfile.attr("TarInfo");
    }

    pb::list run() {
        pb::list members;
        std::int64_t offset = 0;
        // Extended-header facts waiting for the member they describe.
        std::int64_t first_header = -1;  // where that member's first (extended) header began
        std::optional<std::string> long_name;
        std::map<std::string, std::string> local;
        bool sparse_keys = false;
        std::map<std::string, std::string> global;

        for (;;) {
            reach(offset + block, offset);
            const std::string header = bytes_.read(offset, block);
            const bool pending = first_header >= 0;
            const bool zeros = std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; });
            if (header.size() < static_cast<std::size_t>(block) || zeros) {
                // The end: end-of-archive blocks, or the file itself ends (a cut in the
                // end-of-archive blocks loses nothing). Anything else is a cut header.
                if (offset == 0) fail(0, header.empty() || zeros ? "the file is empty" : "the file is too short for a tar header");
                if (!zeros) fail(offset, "the file ends inside a header");
                if (pending) fail(offset, "the archive ends after an extended header, without its member");
                break;
            }
            check_checksum(header, offset);
            char type = header[type_at];
            const std::int64_t field_size = number(header, size_at, size_len, offset, "size");
            if (field_size < 0) fail(offset, "negative size " + std::to_string(field_size));
            std::int64_t data = offset + block;
            if (!pending) first_header = offset;

            if (type == 'L' || type == 'K' || type == 'x' || type == 'X' || type == 'g') {
                if (field_size > max_extended_header)
                    fail(offset, "an extended header of " + std::to_string(field_size) +
                                     " bytes (names and numbers take far less)");
                reach(data + field_size, offset);
                const std::string body = contents(data, field_size, offset, "extended header");
                if (type == 'L') long_name = body.substr(0, body.find('\0'));
                else if (type == 'x' || type == 'X') parse_pax(body, local, offset, sparse_keys);
                else if (type == 'g') {
                    bool ignored = false;
                    parse_pax(body, global, offset, ignored);
                    if (!pending) first_header = -1;  // a global header describes no single member
                }
                offset = next_offset(data, field_size, offset);
                continue;
            }

            // A member. Its name and size, as the archive module forms them.
            std::string name = field(header, name_at, name_len);
            if (type == '\0' && !name.empty() && name.back() == '/') type = '5';  // old directory form
            if (type == '5') name = strip_slashes(name);
            const std::string prefix = field(header, prefix_at, prefix_len);
            if (!prefix.empty() && type != 'L' && type != 'K' && type != 'S') name = prefix + "/" + name;
            if (long_name) name = type == '5' ? strip_slashes(*long_name) : *long_name;
            std::map<std::string, std::string> pax = global;
            for (const auto& [key, value] : local) pax[key] = value;
            if (auto it = pax.find("path"); it != pax.end()) name = it->second;
            if (auto it = pax.find("GNU.sparse.name"); it != pax.end()) name = it->second;
            std::int64_t size = field_size;
            if (auto it = pax.find("size"); it != pax.end()) size = decimal(it->second, offset, "size");
            const bool sparse = type == 'S' || sparse_keys;

            if (type == 'S') {
                // Old GNU sparse member: more 512-byte maps may follow the header.
                bool extended = header[sparse_extended_at] != '\0';
                while (extended) {
                    reach(data + block, offset);
                    const std::string map = bytes_.read(data, block);
                    if (map.size() < static_cast<std::size_t>(block)) fail(offset, "the file ends inside a sparse map");
                    extended = map[sparse_block_extended_at] != '\0';
                    data += block;
                }
            }
            std::int64_t next = data;
            if (!has_no_data(type)) {
                next = next_offset(data, size, offset);
                reach(data + size, offset, name);
                if (!bytes_.holds(data + size))
                    fail(offset, "member '" + name + "' declares " + std::to_string(size) +
                                     " bytes, more than the file holds after its header" +
                                     (bytes_.size() >= 0 ? " (" + std::to_string(std::max<std::int64_t>(bytes_.size() - data, 0)) + ")" : ""));
            }

            pb::object info = tarinfo_(decode(name));
            info.attr("size") = size;
            info.attr("mode") = number(header, mode_at, mode_len, offset, "mode");
            info.attr("mtime") = number(header, mtime_at, mtime_len, offset, "mtime");
            info.attr("type") = pb::bytes(std::string(1, type));
            info.attr("offset") = first_header;
            info.attr("offset_data") = data;
            if (sparse) info.attr("sparse") = pb::list();
            members.append(info);

            first_header = -1;
            long_name.reset();
            local.clear();
            sparse_keys = false;
            offset = next;
        }
        return members;
    }

private:
    /// A read of the decompressed stream up to `end`, for the header at `offset` (of
    /// `member`): refused beyond the limit, before anything is decompressed that far.
    void reach(std::int64_t end, std::int64_t offset, const std::string& member = "") {
        if (limit_ < 0 || end <= limit_) return;
        kovra::py::raise_python(
            read_error_, path_ + ": " + stream_ + "-compressed tar archive: " +
                             (member.empty() ? std::string("its headers reach") : "member '" + member + "' reaches") +
                             " byte " + std::to_string(end) + " of the decompressed archive (header at byte " +
                             std::to_string(offset) + "), beyond the " + std::to_string(limit_) +
                             " bytes read of a compressed file of this size (" + std::to_string(max_expansion) +
                             " times its bytes, at least " + std::to_string(min_expanded >> 20) +
                             " MiB); decompress it first to read it");
    }

    [[noreturn]] void fail(std::int64_t offset, const std::string& what) {
        kovra::py::raise_python(read_error_, path_ + ": damaged tar archive: " + what + " (header at byte " + std::to_string(offset) + ")");
    }

    static std::string field(const std::string& header, std::size_t at, std::size_t len) {
        std::string s = header.substr(at, len);
        return s.substr(0, s.find('\0'));
    }

    static std::string strip_slashes(std::string s) {
        while (!s.empty() && s.back() == '/') s.pop_back();
        return s;
    }

    static pb::str decode(const std::string& s) {
        PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
        if (!text) throw pb::error_already_set();
        return pb::reinterpret_steal<pb::str>(text);
    }

    // A numeric header field: octal digits (blanks around them, NUL-terminated), or the
    // base-256 form (first byte 0x80 positive, 0xff negative) for numbers octal cannot hold.
    std::int64_t number(const std::string& header, std::size_t at, std::size_t len, std::int64_t offset,
                        const char* what) {
        const auto* s = reinterpret_cast<const unsigned char*>(header.data() + at);
        if (s[0] == 0x80 || s[0] == 0xff) {
            const bool negative = s[0] == 0xff;
            std::int64_t n = 0;
            bool big = false;
            for (std::size_t i = 1; i < len; ++i) {
                const int byte = negative ? 0xff - s[i] : s[i];
                big = big || n > (INT64_MAX >> 8);
                n = (n << 8) | byte;
            }
            if (big) fail(offset, std::string(what) + " field beyond 64 bits");
            return negative ? -n - 1 : n;
        }
        std::string text = field(header, at, len);
        const auto first = text.find_first_not_of(" \t\n\r\v\f");
        const auto last = text.find_last_not_of(" \t\n\r\v\f");
        text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        std::int64_t n = 0;
        for (char c : text) {
            if (c < '0' || c > '7') fail(offset, std::string("unreadable ") + what + " field");
            n = n * 8 + (c - '0');  // at most 11 digits in 12 bytes: no overflow
        }
        return n;
    }

    std::int64_t decimal(const std::string& text, std::int64_t offset, const char* what) {
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
            fail(offset, std::string("unreadable ") + what + " in an extended header");
        return std::stoll(text);
    }

    void check_checksum(const std::string& header, std::int64_t offset) {
        const std::int64_t stored = number(header, chksum_at, chksum_len, offset, "checksum");
        std::int64_t unsigned_sum = 8 * ' ', signed_sum = 8 * ' ';
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (i >= chksum_at && i < chksum_at + chksum_len) continue;
            unsigned_sum += static_cast<unsigned char>(header[i]);
            signed_sum += static_cast<signed char>(header[i]);
        }
        if (stored != unsigned_sum && stored != signed_sum) fail(offset, "header checksum mismatch");
    }

    // The `size` bytes of data after a header at `offset`.
    std::string contents(std::int64_t data, std::int64_t size, std::int64_t offset, const char* what) {
        std::string body = bytes_.read(data, size);
        if (static_cast<std::int64_t>(body.size()) < size)
            fail(offset, std::string("the file ends inside an ") + what);
        return body;
    }

    // Where the header after `size` bytes of data at `data` begins.
    std::int64_t next_offset(std::int64_t data, std::int64_t size, std::int64_t offset) {
        std::int64_t padded, next;
        if (__builtin_add_overflow(size, (block - size % block) % block, &padded) ||
            __builtin_add_overflow(data, padded, &next))
            fail(offset, "size beyond 64 bits");
        return next;
    }

    // Records "LENGTH KEY=VALUE\n" of a pax extended header, LENGTH counting the whole record.
    void parse_pax(const std::string& body, std::map<std::string, std::string>& into, std::int64_t offset,
                   bool& sparse_keys) {
        std::size_t pos = 0;
        while (pos < body.size() && body[pos] != '\0') {
            const auto space = body.find(' ', pos);
            if (space == std::string::npos || space == pos || space - pos > 18 ||
                body.find_first_not_of("0123456789", pos) != space)
                fail(offset, "malformed extended header record");
            const auto length = static_cast<std::size_t>(std::stoll(body.substr(pos, space - pos)));
            if (length <= space - pos + 1 || length > body.size() - pos || body[pos + length - 1] != '\n')
                fail(offset, "malformed extended header record");
            const std::string record = body.substr(space + 1, pos + length - 1 - (space + 1));
            const auto eq = record.find('=');
            if (eq == std::string::npos || eq == 0) fail(offset, "malformed extended header record");
            const std::string key = record.substr(0, eq);
            into[key] = record.substr(eq + 1);
            if (key.rfind("GNU.sparse.", 0) == 0) sparse_keys = true;
            pos += length;
        }
    }

    ArchiveBytes bytes_;
    std::string path_;
    std::int64_t limit_;
    std::string stream_;
    pb::object read_error_, tarinfo_;
};

}  // namespace

std::int64_t decompression_limit(std::int64_t compressed_bytes) {
    std::int64_t limit = 0;
    if (__builtin_mul_overflow(std::max<std::int64_t>(compressed_bytes, 0), max_expansion, &limit))
        limit = INT64_MAX;
    return std::max(limit, min_expanded);
}

pb::list list_members(pb::handle fileobj, pb::handle path, std::int64_t limit, const std::string& stream) {
    return Lister(fileobj, path, limit, stream).run();
}

}  // namespace kovra::tar_io
