// The operating system through Python's `os`, paths and texts (see run_directory.hpp).
#include "run_directory.hpp"

#include <chrono>
#include <thread>

namespace kovra::run_directory {

// Looks the attribute up at each call, so a function replaced in `os` at run time is used from the
// next call on. The caller must hold the GIL.
py::object os(const char* name) { return py::module_::import("os").attr(name); }

// Decodes with the file system's encoding and error handler, so on POSIX bytes that are no valid
// text become lone surrogates, and fs_path turns them back into the same bytes.
py::str path_str(const std::string& path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Takes bytes as they are and encodes a str the way path_str decodes one, so the result need not
// be valid UTF-8.
std::string fs_path(py::handle path) {
    if (PyBytes_Check(path.ptr())) return std::string(py::reinterpret_borrow<py::bytes>(path));
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (!encoded) throw py::error_already_set();
    return std::string(py::reinterpret_steal<py::bytes>(encoded));
}

unsigned st_mode(py::handle info) { return info.attr("st_mode").cast<unsigned>(); }

// Device and inode number are needed together: an inode number alone can recur on another file
// system.
std::pair<std::uint64_t, std::uint64_t> file_id(py::handle info) {
    return {info.attr("st_dev").cast<std::uint64_t>(), info.attr("st_ino").cast<std::uint64_t>()};
}

void close(int fd) { os("close")(fd); }

void write_all(int fd, py::bytes data) {
    const std::string all = data;
    std::size_t done = 0;
    py::object rest = data;
    while (done < all.size()) {
        // os.write may take fewer bytes than it is given, so the rest is cut anew each time: of 10
        // bytes with 4 written, the next call gets the last 6.
        done += os("write")(fd, rest).cast<std::size_t>();
        rest = py::bytes(all.data() + done, all.size() - done);
    }
}

std::string random_hex(int n) {
    const std::string bytes = py::bytes(os("urandom")(n));
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // Unsigned, so that the shift gives 0 to 15 for bytes from 0x80 up too: 0xa3 becomes "a3", and
    // n bytes give 2n digits.
    for (unsigned char b : bytes) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

py::object getattr_or(py::handle obj, const char* name, py::object fallback) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only an AttributeError gives the fallback; any other error of the lookup goes on to the
    // caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return fallback;
}

bool truthy(py::handle value) {
    // The result is -1 when the object's own truth test raises, which must not be read as true.
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

int error_number(const py::error_already_set& e) {
    py::object number = py::getattr(e.value(), "errno", py::none());
    return number.is_none() ? 0 : number.cast<int>();
}

std::string error_text(const py::error_already_set& e) {
    return py::str(py::getattr(e.value(), "strerror", py::str("")));
}

void raise_runtime(const std::string& message) {
    // Through path_str, since a message may carry a path whose bytes are no valid UTF-8.
    py::str text = path_str(message);
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw py::error_already_set();
}

// Counts from an arbitrary origin, so only differences between two calls mean anything; unlike
// wall_time it does not jump when the system clock is set.
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_time() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) {
    // Without this every other Python thread would stand still for the whole sleep.
    py::gil_scoped_release released;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string join(const std::string& directory, const std::string& name) {
    // An absolute name replaces the directory, as in os.path.join.
    if (!name.empty() && name[0] == '/') return name;
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::string dirname(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    // The slash is kept at first so that the root can be told apart: "/x" gives "/", "a//b" gives
    // "a".
    std::string head = path.substr(0, slash + 1);
    if (head.find_first_not_of('/') == std::string::npos) return head;  // "/", "//", ...
    while (head.back() == '/') head.pop_back();
    return head;
}

std::string parent(const std::string& path) {
    std::string d = dirname(path);
    return d.empty() ? "." : d;
}

bool digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool numbered(const std::string& text, const std::string& prefix) {
    // The size test asks for at least one digit: with prefix "run", "run12" passes, "run" and
    // "run1a" do not.
    return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
           digits(text.substr(prefix.size()));
}

std::string decode_replace(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (!text) throw py::error_already_set();
    // Keeps the text alive until the return has copied the UTF-8 buffer, which belongs to it.
    py::object owned = py::reinterpret_steal<py::object>(text);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) throw py::error_already_set();
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::vector<std::string> split_lines(const std::string& text) {
    // \n, \r, \r\n, \v, \f, \x1c-\x1e, and U+0085, U+2028, U+2029 in UTF-8
    std::vector<std::string> lines;
    std::size_t start = 0, i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t width = 0;
        if (c == '\r')
            width = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e)
            width = 1;
        else if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85)
            width = 2;
        else if (c == 0xe2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
            width = 3;
        if (width) {
            lines.push_back(text.substr(start, i - start));
            i += width;
            start = i;
        } else {
            ++i;
        }
    }
    // Only an unterminated last line is left here: "a\r\nb\n" gives "a" and "b" with no empty line
    // after them.
    if (start < n) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace kovra::run_directory
