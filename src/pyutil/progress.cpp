/*
 * Counts the finished items of a long loop and, at most once per progress_interval, passes a line
 * with the count and the elapsed time to the owner's text method.
 */
#include "pyutil/progress.hpp"

#include <cstdio>

namespace kovra::py {

Progress::Progress(py::handle owner, std::string what, long long total, std::string unit)
    : owner_(py::reinterpret_borrow<py::object>(owner)),
      what_(std::move(what)),
      unit_(std::move(unit)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

void Progress::advance(long long n) {
    done_ += n;
    const auto now = std::chrono::steady_clock::now();
    if (std::chrono::duration<double>(now - last_).count() < progress_interval) return;
    // Set before the lookup, so an owner without text is asked once per interval, not at each
    // call.
    last_ = now;
    if (!py::hasattr(owner_, "text")) return;
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", std::chrono::duration<double>(now - start_).count());
    owner_.attr("text")(what_ + ": " + std::to_string(done_) + "/" + std::to_string(total_) + " " + unit_ + ", " +
                        elapsed + " s");
}

}  // namespace kovra::py
