// The read cache: 512 KiB blocks of the shared partitions kept in memory for
// all connections, one ordered index per drive letter, evicted least recently
// used first, bounded by a byte limit from the cache-size setting.
//
// Locking: one process-wide cache lock guards the indexes, the use list, the
// byte count and each block's users count and state. It is never held during
// a disk read or while data is copied out: a reader pins the block it copies
// from (shared ownership), so releasing the cache never frees a block in use.
// A missed block is indexed as pending before its read; other readers of it
// wait for that one read instead of reading it again. A pending block is
// never evicted. When the read fails, its reader fails and each waiter tries
// the read once more itself.
#pragma once

#include <cstddef>
#include <cstdint>

struct block_device;

constexpr uint32_t kCacheBlockSectors = 1024;
constexpr uint32_t kCacheBlockBytes = kCacheBlockSectors * 512;
constexpr int64_t kCacheBlockCharge = 524360;  // data area plus the block record

// Sets the byte limit to (cache_mb - 10) MiB, 0 (cache off) when that is not
// positive, and empties the cache. Logs the limit. Thread-safe.
void cache_init(int cache_mb);

// Reads count sectors from lba of dev's partition into buf (count * 512
// bytes): through the cache, or directly when it is off or the drive letter
// has no index. Counts lookups and hits in dev (owning thread only); a hit
// is a lookup served without a partition read of its own (waiting for
// another reader's read of the block counts as a hit).
// 0 or -1 (null buffer, failed or short partition read). Thread-safe.
[[nodiscard]] int cache_read(block_device* dev, uint64_t lba, uint32_t count, void* buf);

// One direct read of the partition. 0, or -1 when it fails or comes up short.
[[nodiscard]] int raw_read(block_device* dev, uint64_t lba, uint32_t count, void* buf);

// Empties the cache. Blocks that a reader is still copying from leave the
// index at once and are freed when that reader is done. Thread-safe.
void Freeraw_mem_refresh();

// Bytes charged for the indexed blocks (the console shows it). Thread-safe.
int64_t cache_bytes_in_use();

// The current byte limit; 0 = off. Thread-safe.
int64_t cache_byte_limit();

// Number of indexed blocks. Thread-safe.
size_t cache_block_count();

// Whether the block of `letter` that starts at `start` (a multiple of 1024)
// is indexed. For tests and diagnostics. Thread-safe.
bool cache_holds(char letter, uint64_t start);

// Replaces the partition read that fills a block (tests count and fail reads
// with it); null restores the real read. The function returns the bytes read
// or a negative code. Set it while no read runs.
using cache_fill_fn = int (*)(block_device* dev, void* buf, size_t len, uint64_t offset);
void cache_set_fill_hook(cache_fill_fn fn);

// Readers currently waiting for another reader's fill. For tests. Thread-safe.
size_t cache_waiting_readers();
