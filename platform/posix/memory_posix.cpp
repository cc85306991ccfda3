// Cache regions on posix: anonymous mappings aligned to 2 MiB and marked for
// transparent huge pages (honoured when the system's setting is "madvise" or
// "always").
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace plat {

void* mem_region_alloc() {
    // Map twice the size and keep the aligned middle: mmap aligns to pages only.
    const size_t span = 2 * kMemRegionBytes;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kMemRegionBytes - 1) & ~(uintptr_t(kMemRegionBytes) - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const uintptr_t end = start + span;
    if (end > aligned + kMemRegionBytes) ::munmap(reinterpret_cast<void*>(aligned + kMemRegionBytes),
                                                  end - aligned - kMemRegionBytes);
    void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    (void)::madvise(p, kMemRegionBytes, MADV_HUGEPAGE);
#endif
    return p;
}

void mem_region_free(void* region) {
    if (region != nullptr) ::munmap(region, kMemRegionBytes);
}

void mem_region_discard(void* p, size_t len) { (void)::madvise(p, len, MADV_DONTNEED); }

void mem_region_prepare(void* region) {
    // A write per page: the fault allocates it (one huge page for the whole
    // region where the system gives one). Faults take only the mapping's
    // own lock, unlike a populate call, which would hold the process's
    // mapping lock against other threads' mmap for the whole region.
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    volatile uint8_t* p = static_cast<volatile uint8_t*>(region);
    for (size_t off = 0; off < kMemRegionBytes; off += step) p[off] = 0;
}

uint64_t mem_available_bytes() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr)
        found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    std::fclose(f);
    return found ? static_cast<uint64_t>(kib) * 1024 : 0;
}

}  // namespace plat
