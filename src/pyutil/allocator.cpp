#include "pyutil/allocator.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kovra::py {

void keep_freed_blocks() {
#if defined(__GLIBC__)
    static bool done = false;
    if (done) return;
    done = true;
    for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_"})
        if (std::getenv(name)) return;
    if (const char* tunables = std::getenv("GLIBC_TUNABLES"))
        if (std::strstr(tunables, "glibc.malloc.")) return;
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace kovra::py
