// Cache regions on posix: anonymous mappings aligned to 2 MiB and marked for
// transparent huge pages (honoured when the system's setting is "madvise" or
// "always").
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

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

}  // namespace plat
