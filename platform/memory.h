// Large regions of memory for the read cache, straight from the system.
// No OS header here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Size and alignment of a region: 2 MiB, the size of a huge page on x86-64.
inline constexpr size_t kMemRegionBytes = size_t(2) << 20;

// A new region of kMemRegionBytes, zero on first touch; aligned to its size
// on posix (to 64 KiB on Windows).
// On Linux the system is asked to back it with one huge page, so touching it
// costs one page fault instead of 512. Null when the system has no memory.
// Thread-safe.
[[nodiscard]] void* mem_region_alloc();

// Returns a region of mem_region_alloc to the system. Thread-safe.
void mem_region_free(void* region);

// Gives the memory behind len bytes at p (whole pages inside a region) back
// to the system; the range reads as zeros when next touched. Thread-safe.
void mem_region_discard(void* p, size_t len);

// Makes a region of mem_region_alloc resident now: every page is committed
// and written once (with zero, so a fresh region still reads as zeros). The
// system's cost of new memory (zeroing it, and on a virtual machine the host
// backing it) is paid here instead of by the first read into the region.
// Thread-safe for distinct regions.
void mem_region_prepare(void* region);

// Memory the system can give to programs now without paging others out, in
// bytes (MemAvailable on Linux, the available physical memory on Windows);
// 0 when unknown. Thread-safe.
uint64_t mem_available_bytes();

}  // namespace plat
