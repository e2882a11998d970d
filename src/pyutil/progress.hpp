#pragma once
/** Progress lines of long loops on a calculator's log. */
#include <pybind11/pybind11.h>

#include <chrono>
#include <string>

namespace kovra::py {

namespace py = pybind11;

/// Seconds between two progress lines of one loop.
inline constexpr double progress_interval = 5.0;

/**
 * Writes "<what>: <done>/<total> <unit>, <elapsed> s" through `owner.text(...)` once
 * `progress_interval` seconds have passed since the loop began or since its last line;
 * a loop shorter than that writes nothing. An owner without `text` gets no lines.
 */
class Progress {
public:
    Progress(py::handle owner, std::string what, long long total, std::string unit);

    /// Count `n` more items done, and write a line when one is due.
    void advance(long long n = 1);

private:
    py::object owner_;
    std::string what_, unit_;
    long long total_, done_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace kovra::py
