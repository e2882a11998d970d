/*
 * Tunes glibc's malloc through process-wide mallopt settings, with function-local statics
 * remembering between calls what was applied; without glibc both entry points do nothing.
 */
#include "pyutil/allocator.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kovra::py {

namespace {

bool user_tuned() {
    for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_"})
        if (std::getenv(name)) return true;
    if (const char* tunables = std::getenv("GLIBC_TUNABLES"))
        if (std::strstr(tunables, "glibc.malloc.")) return true;
    return false;
}

}  // namespace

void keep_freed_blocks(std::size_t bytes) {
#if defined(__GLIBC__)
    // Callers hold the GIL: no two threads change the setting at once.
    static bool left_alone = false;
    static std::size_t kept = 0;
    if (left_alone) return;
    // Runs until a threshold is stored: kept is then at least 64 MiB, never 0 again.
    if (kept == 0) {
        if (user_tuned()) {
            left_alone = true;
            return;
        }
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }
    constexpr std::size_t least = std::size_t(64) << 20, most = std::size_t(1) << 30;
    // 10 MiB becomes 64 MiB and 3 GiB becomes 1 GiB, which also fits the int cast below.
    const std::size_t want = std::min(std::max(bytes, least), most);
    if (want > kept) {
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(want));
        kept = want;
    }
#else
    (void)bytes;
#endif
}

void release_freed_blocks() {
#if defined(__GLIBC__)
    // Leaves the thresholds and kept unchanged, so memory freed later is retained again.
    malloc_trim(0);
#endif
}

}  // namespace kovra::py
