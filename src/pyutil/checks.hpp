#pragma once
/** Checks of what callers hand the modules: settings that must be finite numbers in a
 *  range, counts derived from settings that must fit an int64 and the machine's memory,
 *  and names that must be among the accepted ones.
 *
 * Every check raises the Python exception a user expects (TypeError for what is not a
 * number or not a name, ValueError for a value outside its range, KeyError for an
 * unknown key of a mapping) with a message that names the setting, its value and what
 * was expected. */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kovra::py {

/// " (did you mean 'x'?)" for the accepted name closest to `name`, or "" when none is
/// close: a name that differs only in case, else the fewest typing edits (a swap of two
/// neighbouring letters is one) within a third of the name, or difflib's close matches
/// (cut-off 0.6), the nearest length and difflib's similarity deciding between equals.
std::string did_you_mean(const std::string& name, const std::vector<std::string>& accepted);

/// "a, b, c": the accepted names for a message.
std::string name_list(const std::vector<std::string>& accepted);

/// For a catch-all overload (*args, **kwargs) behind a binding's own signature: raise the
/// TypeError Python raises for a call of `func` with the parameters `names` (the first
/// `required` without default) that does not bind: an unexpected keyword (naming the
/// closest accepted one), too many positional arguments, a parameter given twice or a
/// missing one.
[[noreturn]] void raise_unbound_call(const std::string& func, const std::vector<std::string>& names,
                                     std::size_t required, const pybind11::args& args, const pybind11::kwargs& kwargs);

/// Where a real setting must lie.
enum class Bound { finite, non_negative, positive };

/// `value` as a finite double: TypeError naming `what` unless it is a real number
/// (numbers.Real, booleans excluded), ValueError unless it is finite and within `bound`.
double real_setting(pybind11::handle value, const std::string& what, Bound bound = Bound::finite);

/// A count computed in floating point from settings (it may be inf, NaN or beyond 64
/// bits): the count as an int64, or ValueError naming `what` and the count.
std::int64_t count_setting(double count, const std::string& what);

/// The memory this process may still take, in bytes: the smallest of the machine's
/// memory not in use (MemAvailable), what a container's memory limit (cgroup v2) leaves
/// beyond the container's use, and what the process's address-space limit (RLIMIT_AS,
/// ulimit -v) leaves beyond what the process maps already (VmSize). Infinity when none
/// of them can be told.
double memory_available_bytes();

/// MemoryError naming `what` and the bytes asked for, before anything is allocated, when
/// `bytes` (what settings or a file ask to hold at once) exceed memory_available_bytes():
/// such a run would be killed, swap for ever or end in an allocation failure somewhere
/// deep inside.
void check_memory(double bytes, const std::string& what);

/// Python's truth of `value` (`bool(value)`); the error its __bool__ raises (a numpy
/// array of several elements, say) propagates rather than reading as false.
inline bool truthy(pybind11::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw pybind11::error_already_set();
    return t == 1;
}

}  // namespace kovra::py
