#pragma once
/** Keeping freed memory of large blocks in the process (glibc only).
 *
 * A layered solve on a wide device allocates and frees tens of megabytes per energy
 * (the work matrix's new blocks, their copies, the column blocks): 30 MB for a strip of
 * 100 orbitals per layer and 61 layers. With glibc's defaults, every block above 128 KiB
 * starts out mapped afresh and the heap top is given back after each call, so every
 * energy faults all its pages in again: 130 ms against 89 ms per solve of that strip
 * (bench/wide_devices.py, one BLAS thread). `keep_freed_blocks` raises the mapping
 * threshold to 32 MiB (the value glibc's own adaptive threshold may reach) and lets
 * freed memory stay with the process: 64 MiB, or as much as the largest solve so far
 * allocates (up to 1 GiB), so that a long device's next energy reuses the pages of the
 * last one instead of faulting them in again. The setting is process-wide; it is left
 * alone when the user tunes the allocator (MALLOC_*_ variables or glibc.malloc tunables
 * in GLIBC_TUNABLES).
 */
#include <cstddef>

namespace kovra::py {

/// Apply the setting, keeping at least `bytes` of freed memory (later calls only raise it).
void keep_freed_blocks(std::size_t bytes = 0);

/// Give the freed memory kept so far back to the system (glibc's malloc_trim): at the end
/// of a phase of solves, before a job's next phase allocates its own arrays (mapped
/// afresh, where the kept pages would only add to the process's peak).
void release_freed_blocks();

}  // namespace kovra::py
