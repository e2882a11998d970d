#include "pyutil/checks.hpp"

#include "pyutil/errors.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <sstream>
#include <limits>
#include <tuple>

namespace kovra::py {

namespace py = pybind11;

namespace {

std::string folded(const std::string& s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/// Typing edits from a to b: insertions, deletions, substitutions and swaps of two
/// neighbouring letters, each one (optimal string alignment).
std::size_t edits(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

std::string did_you_mean(const std::string& name, const std::vector<std::string>& accepted) {
    // The rule of the model calculator's keywords: a name that differs only in case,
    // then the fewest typing edits (within a third of the name), the nearest length and
    // difflib's similarity; difflib's close matches are candidates as well.
    const std::string low = folded(name);
    for (const std::string& a : accepted)
        if (folded(a) == low) return " (did you mean " + std::string(py::repr(py::str(a))) + "?)";
    py::list names;
    for (const std::string& a : accepted) names.append(a);
    py::module_ difflib = py::module_::import("difflib");
    py::list close = difflib.attr("get_close_matches")(name, names, 3);
    std::vector<std::string> near;
    for (const std::string& a : accepted)
        if (edits(low, folded(a)) <= std::max<std::size_t>(1, name.size() / 3)) near.push_back(a);
    for (py::handle c : close) {
        const std::string a = py::str(c);
        if (std::find(near.begin(), near.end(), a) == near.end()) near.push_back(a);
    }
    if (near.empty()) return "";
    auto rank = [&](const std::string& a) {
        const double ratio = difflib.attr("SequenceMatcher")(py::none(), low, folded(a)).attr("ratio")().cast<double>();
        const auto length = static_cast<long long>(a.size()) - static_cast<long long>(name.size());
        return std::make_tuple(edits(low, folded(a)), length < 0 ? -length : length, -ratio);
    };
    const std::string* best = &near.front();
    for (const std::string& a : near)
        if (rank(a) < rank(*best)) best = &a;
    return " (did you mean " + std::string(py::repr(py::str(*best))) + "?)";
}

std::string name_list(const std::vector<std::string>& accepted) {
    std::string out;
    for (const std::string& a : accepted) out += (out.empty() ? "" : ", ") + a;
    return out;
}

void raise_unbound_call(const std::string& func, const std::vector<std::string>& names, std::size_t required,
                        const py::args& args, const py::kwargs& kwargs) {
    if (args.size() > names.size())
        raise_python(PyExc_TypeError, func + "() takes at most " + std::to_string(names.size()) +
                                          " arguments (" + std::to_string(args.size()) + " given)");
    std::vector<bool> given(names.size(), false);
    std::fill_n(given.begin(), args.size(), true);
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        const auto it = std::find(names.begin(), names.end(), key);
        if (it == names.end())
            raise_python(PyExc_TypeError, func + "() got an unexpected keyword argument " +
                                              std::string(py::repr(item.first)) + did_you_mean(key, names) +
                                              "; it takes " + name_list(names));
        const auto pos = static_cast<std::size_t>(it - names.begin());
        if (given[pos]) raise_python(PyExc_TypeError, func + "() got multiple values for argument '" + key + "'");
        given[pos] = true;
    }
    for (std::size_t i = 0; i < required; ++i)
        if (!given[i]) raise_python(PyExc_TypeError, func + "() missing required argument '" + names[i] + "'");
    raise_python(PyExc_TypeError, func + "(): the arguments do not fit its parameters " + name_list(names));
}

namespace {

std::string number_text(double x) { return py::repr(py::float_(x)); }

bool is_real_number(py::handle value) {
    if (PyBool_Check(value.ptr())) return false;
    if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) return true;
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> real;
    return py::isinstance(value, real.call_once_and_store_result([] {
                                              return py::module_::import("numbers").attr("Real");
                                          }).get_stored());
}

}  // namespace

double real_setting(py::handle value, const std::string& what, Bound bound) {
    if (!is_real_number(value))
        raise_python(PyExc_TypeError, what + ": expected a real number, got " + std::string(py::repr(value)));
    const double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(x)) raise_python(PyExc_ValueError, what + ": expected a finite number, got " + number_text(x));
    if (bound == Bound::positive && !(x > 0))
        raise_python(PyExc_ValueError, what + ": expected a positive number, got " + number_text(x));
    if (bound == Bound::non_negative && !(x >= 0))
        raise_python(PyExc_ValueError, what + ": expected a number >= 0, got " + number_text(x));
    return x;
}

std::int64_t count_setting(double count, const std::string& what) {
    // 2^63 is the first double beyond int64; anything from there (and inf, NaN) is refused.
    if (!(count >= 0) || !(count < 9223372036854775808.0))
        raise_python(PyExc_ValueError, what + ": a count of " + number_text(count) + " does not fit a 64-bit integer");
    return static_cast<std::int64_t>(count);
}

namespace {

/// The text of a small /proc or /sys file (its first 64 KiB), "" when it cannot be read.
/// Opened close-on-exec, as every descriptor of the package is.
std::string small_file_text(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char block[4096];
    while (text.size() < (std::size_t(1) << 16)) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

/// The number after `key` on its line of a /proc or /sys file ("VmSize:  2048 kB" for
/// "VmSize:"), or -1 when the file or the key is not there.
double field_of(const char* path, const std::string& key) {
    std::istringstream in(small_file_text(path));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) {
            char* end = nullptr;
            const double v = std::strtod(line.c_str() + key.size(), &end);
            return end == line.c_str() + key.size() ? -1.0 : v;
        }
    return -1.0;
}

/// The single number a /sys file holds ("max" and other words: -1).
double number_in(const char* path) {
    std::istringstream in(small_file_text(path));
    double v = -1;
    return in >> v ? v : -1.0;
}

}  // namespace

double memory_available_bytes() {
    double left = std::numeric_limits<double>::infinity();
    // The machine's memory not in use (or all of it where the kernel does not say).
    const double available_kb = field_of("/proc/meminfo", "MemAvailable:");
    if (available_kb >= 0) {
        left = available_kb * 1024.0;
    } else {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page > 0) left = static_cast<double>(pages) * static_cast<double>(page);
    }
    // A container's memory limit (cgroup v2) beyond what the container uses already.
    const double cap = number_in("/sys/fs/cgroup/memory.max");
    if (cap > 0) left = std::min(left, std::max(cap - std::max(number_in("/sys/fs/cgroup/memory.current"), 0.0), 0.0));
    // Under an address-space limit (ulimit -v) the process may map only what is left of
    // it beyond what it maps now.
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const double mapped_kb = field_of("/proc/self/status", "VmSize:");
        left = std::min(left, std::max(static_cast<double>(limit.rlim_cur) - std::max(mapped_kb, 0.0) * 1024.0, 0.0));
    }
    return left;
}

void check_memory(double bytes, const std::string& what) {
    const double memory = memory_available_bytes();
    if (!(bytes <= memory)) {
        char text[200];
        std::snprintf(text, sizeof text, " needs about %.3g GB, more than the %.3g GB of memory this process may use",
                      bytes / 1e9, memory / 1e9);
        raise_python(PyExc_MemoryError, what + text);
    }
}

}  // namespace kovra::py
