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
//
// Block memory comes in 2 MiB regions (huge pages where the system allows)
// and is kept once touched, up to the byte limit: emptying the cache (update
// action) keeps it for the refill. cache_init with a smaller limit, or 0,
// gives the rest back.
//
// New memory is slow to get (the system zeroes it; a virtual machine's host
// may first have to back it), so cache_init prepares the memory the limit
// can use in the background: a thread below normal priority makes regions
// resident and hands each to the cache as it is ready, never past the limit
// and never taking the machine's last memory. A reader takes a prepared slot
// when one is free and never waits for the preparation. While it runs and
// none is free, blocks beyond the prepared memory share a short ring of at
// most 16 MiB: a read outrunning the preparation reads at the partition's
// speed and the cache keeps what its prepared memory holds. While reads
// outrun it, the preparation gives way to them (2 s at most in a row): a
// helper thread at the system's idle priority prepares meanwhile, on the
// processor time the reads leave. Emptying the cache (the stop) ends the
// preparation; cache_init starts it again.
//
// Zero-copy reads (cache_read_sg) describe the data instead of copying it:
// the list points into the cache blocks, which a cache_hold keeps alive for
// the send. A held block may still leave the cache (eviction, release); its
// memory goes when the last hold on it is released.
//
// Read-ahead: when a device (one connection's view of a disk) reads on in
// sequence, the blocks after the one it reads are filled in the background
// by a small I/O pool shared by all connections, through the device's own
// second handle on the partition. A block read ahead is indexed as pending
// before its read, like a miss, so a reader that arrives meanwhile waits for
// that read, or does it itself when no pool thread has started it yet. Read-ahead never takes the charge past the byte limit, takes at
// most a quarter of it per device, and stops as soon as a read is not in
// sequence with the ones before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/target/Myutil.h"

struct block_device;
struct cache_source;  // read-ahead's own handle on a partition (Myrbtree.cpp)

constexpr uint32_t kCacheBlockSectors = 1024;
constexpr uint32_t kCacheBlockBytes = kCacheBlockSectors * 512;
constexpr int64_t kCacheBlockCharge = 524360;  // data area plus the block record

// Sets the byte limit to (cache_mb - 10) MiB, 0 (cache off) when that is not
// positive, and empties the cache. Logs the limit. Starts preparing the
// memory of the new limit in the background (a preparation that runs ends
// first; memory beyond the new limit goes back) and returns without waiting
// for it. Thread-safe.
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

// Cache blocks held for a send. Filled by cache_read_sg; clear it (or let it
// go) once the data described by the list has left. Owned by its caller.
struct cache_hold {
    std::vector<std::shared_ptr<const void>> blocks;
};

// cache_read without the copy: appends to *out the entries that describe
// count sectors from lba, in order. Sectors the cache holds or fills are
// described where they lie in their cache block, and *hold keeps those blocks
// until it is cleared. Sectors the cache does not serve (cache off, no index
// for the drive letter) are read into scratch (count * 512 bytes, the place
// of sector lba) and described there. Counts lookups and hits like
// cache_read. 0 or -1 (null scratch, failed or short partition read; *out
// may then hold entries of this call, which the caller drops).
// Thread-safe for distinct devices.
[[nodiscard]] int cache_read_sg(block_device* dev, uint64_t lba, uint32_t count, void* scratch,
                                cache_hold* hold, std::vector<sg_entry>* out);

// Sequential-read state of one device for read-ahead: a member of
// block_device, used by the owning connection thread only.
struct cache_stream {
    uint64_t next_lba = 0;  // the sector after the furthest one read in this run
    uint64_t run = 0;       // sectors read in this run; 0 before the first read
    uint64_t ahead = 0;     // start of the first block not yet read ahead in this run
    std::shared_ptr<cache_source> src;  // opened at the first read-ahead; reads in flight share it
    bool no_source = false;             // the partition would not open again: no read-ahead
};

// Blocks read ahead of a sequential reader at most (default 8, 4 MiB), and
// never more than a quarter of the byte limit. 0 turns read-ahead off.
// Thread-safe; reads already started go on.
constexpr uint32_t kReadAheadBlocks = 8;
void cache_set_readahead(uint32_t blocks);

// What read-ahead did since the process started. Thread-safe.
struct cache_readahead_stats {
    uint64_t started;  // block reads started
    uint64_t filled;   // of them, blocks that arrived whole
    uint64_t failed;   // of them, reads that failed or came up short (the block left the cache)
    uint64_t refused;  // blocks not read ahead: no room under the limit, or the pool was full
    uint64_t taken;    // of the started, reads a reader found still queued and did itself
};
cache_readahead_stats cache_get_readahead_stats();

// Waits until every read-ahead that was started has completed. For tests and
// diagnostics. Thread-safe.
void cache_readahead_wait();

// Empties the cache. Blocks that a reader is still copying from leave the
// index at once and are freed when that reader is done. Ends the
// preparation of the cache's memory if it runs (after the region in hand;
// its thread is joined); the memory prepared stays for the refill.
// Thread-safe.
void Freeraw_mem_refresh();

// Lookups and hits of every device since the last cache_counters_reset
// (the listener's start): the status report's figures, which must not drop
// the clients that have left. Counted like the per-device counters.
struct cache_counters {
    uint64_t lookups;
    uint64_t hits;
};
cache_counters cache_get_counters();
void cache_counters_reset();

// Bytes charged for the indexed blocks (the console shows it). Thread-safe.
int64_t cache_bytes_in_use();

// The current byte limit; 0 = off. Thread-safe.
int64_t cache_byte_limit();

// Bytes of memory the cache's blocks take from the system: in use, and kept
// for refills. For tests and diagnostics. Thread-safe.
size_t cache_memory_bytes();

// Ends the preparation of the cache's memory if it runs (after the region in
// hand; its thread is joined) and leaves the cache as it is. The listener
// calls it when its run ends, so a stop that released the cache before the
// listener initialised it leaves no preparation behind. Thread-safe.
void cache_stop_preparation();

// The cache's memory and its preparation. For tests and diagnostics.
struct cache_memory_stats {
    size_t bytes;               // held by the blocks: in use, free, prepared (cache_memory_bytes)
    size_t target;              // what the last cache_init prepares up to; 0 with the cache off
    bool preparing;             // the preparation runs
    bool stopping;              // asked to end, not yet ended
    uint64_t prepared_regions;  // regions the preparation handed over, since the process started
    uint64_t fresh_regions;     // regions readers asked the system for themselves, since then
    uint64_t ring_fills;        // blocks that took ring memory while the preparation ran, since then
    uint64_t idle_regions;      // of the prepared, regions the idle helper prepared while reads outran it, since then
};
cache_memory_stats cache_get_memory_stats();

// Waits until the preparation has ended (the memory is ready, or it was
// stopped). Returns at once when none runs. For tests. Thread-safe.
void cache_memory_wait_prepared();

// Replaces the step that makes a region resident (tests hold the
// preparation at a region with it); null restores it. The function gets
// the region's address. Set it while no preparation runs.
using cache_prepare_fn = void (*)(void* region);
void cache_set_prepare_hook(cache_prepare_fn fn);

// How long, at most in a row, the preparation gives way to reads that
// outrun it (default 2000 ms; 0: never; a negative value restores the
// default). Thread-safe.
void cache_set_preparation_patience(int ms);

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
