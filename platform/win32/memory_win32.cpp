// Cache regions on Windows: committed virtual memory (64 KiB granular, so a
// 2 MiB region is aligned to 64 KiB only; large pages need a privilege the
// service does not ask for).
#include "platform/memory.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace plat {

void* mem_region_alloc() {
    return VirtualAlloc(nullptr, kMemRegionBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void mem_region_free(void* region) {
    if (region != nullptr) VirtualFree(region, 0, MEM_RELEASE);
}

void mem_region_discard(void* p, size_t len) {
    // Decommit and commit again: the pages go back and read as zeros.
    if (VirtualFree(p, len, MEM_DECOMMIT)) (void)VirtualAlloc(p, len, MEM_COMMIT, PAGE_READWRITE);
}

void mem_region_prepare(void* region) {
    // Committed pages are demand-zero until written: a write per page makes
    // the system hand each one over now.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t step = si.dwPageSize > 0 ? si.dwPageSize : 4096;
    volatile unsigned char* p = static_cast<volatile unsigned char*>(region);
    for (size_t off = 0; off < kMemRegionBytes; off += step) p[off] = 0;
}

uint64_t mem_available_bytes() {
    MEMORYSTATUSEX m;
    m.dwLength = sizeof m;
    return GlobalMemoryStatusEx(&m) ? m.ullAvailPhys : 0;
}

}  // namespace plat
