#include "server/storage/Myrbtree.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/error.h"
#include "platform/volume.h"
#include "server/storage/Block.h"
#include "server/target/Mylog.h"

namespace {

struct buf_data;
using block_ref = std::shared_ptr<buf_data>;

// One cache block. The data is written only by the reader that fills it,
// before `state` leaves kPending; afterwards it never changes.
struct buf_data {
    int32_t index = 0;     // 0..25, drive letter of the device that filled it
    uint64_t start = 0;    // first sector, a multiple of 1024
    uint32_t sectors = 0;  // sectors held; fewer than 1024 only at the end of a partition
    std::unique_ptr<uint8_t[]> data;  // sectors * 512 bytes of the partition
    int32_t state = 0;                // kPending, kReady or kFailed; guarded by g_mu
    bool indexed = false;             // in its index and the use list; guarded by g_mu
    int32_t users = 0;                // readers filling, waiting on or copying from it; guarded by g_mu
    std::list<block_ref>::iterator use_pos;  // its place in g_use while indexed; guarded by g_mu
};

constexpr int32_t kPending = 0;  // indexed, its fill read still running
constexpr int32_t kReady = 1;    // holds the partition's bytes
constexpr int32_t kFailed = -1;  // the fill read failed; data is garbage

std::mutex g_mu;                            // the cache lock
std::condition_variable g_filled;           // signalled when a pending block leaves kPending
std::map<uint64_t, block_ref> g_index[26];  // per drive letter, by start sector; guarded by g_mu
std::list<block_ref> g_use;                 // least recently used first; guarded by g_mu
std::atomic<int64_t> g_bytes{0};            // charge of indexed blocks; written under g_mu
std::atomic<int64_t> g_limit{0};            // byte limit, 0 = off
std::atomic<cache_fill_fn> g_fill{nullptr};  // test hook replacing the partition read
size_t g_waiting = 0;                       // readers waiting on a pending block; guarded by g_mu

uint64_t align(uint64_t s) { return s - s % kCacheBlockSectors; }

int letter_index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    return -1;
}

// Under g_mu.
void unindex(const block_ref& b) {
    g_use.erase(b->use_pos);
    g_index[b->index].erase(b->start);
    b->indexed = false;
    b->users = 0;
    g_bytes.fetch_sub(kCacheBlockCharge, std::memory_order_relaxed);
}

// Evicts least recently used blocks nobody uses (pending blocks are always
// in use by their filler) until the charge is below the limit; forced: every
// block, in use or not. Waiters on a pending block that leaves the index
// still get woken by its filler, which holds its own reference.
void del_rb_list_data(bool forced) {
    std::lock_guard<std::mutex> lk(g_mu);
    const int64_t limit = g_limit.load(std::memory_order_relaxed);
    if (!forced && g_bytes.load(std::memory_order_relaxed) < limit) return;
    for (auto it = g_use.begin(); it != g_use.end();) {
        block_ref b = *it++;
        if (!forced && b->users != 0) continue;
        unindex(b);
        if (!forced && g_bytes.load(std::memory_order_relaxed) < limit) break;
    }
}

// A fresh block record for cur with its data area allocated, or null.
block_ref new_block(block_device* dev, int idx, uint64_t cur) {
    auto b = std::make_shared<buf_data>();
    b->index = idx;
    b->start = align(cur);
    b->sectors = kCacheBlockSectors;
    if (dev->size > b->start && dev->size - b->start < kCacheBlockSectors)
        b->sectors = static_cast<uint32_t>(dev->size - b->start);
    b->data.reset(new (std::nothrow) uint8_t[size_t(b->sectors) * 512]);
    if (!b->data) {
        mylog("buf_data_init: malloc failed.\n");
        return nullptr;
    }
    return b;
}

// Reads b's sectors from dev's partition, without the cache lock. 0 or -1.
int fill(block_device* dev, const block_ref& b) {
    const size_t bytes = size_t(b->sectors) * 512;
    const cache_fill_fn hook = g_fill.load();
    int n = hook                        ? hook(dev, b->data.get(), bytes, b->start * 512)
            : dev->part == plat::kNoFile ? -1
                                         : plat::file_pread(dev->part, b->data.get(), bytes, b->start * 512);
    if (n < 0) {
        mylog("GetOverlappedResult failed ret: %d, %s\n", n, plat::last_error_text().c_str());
        return -1;
    }
    if (static_cast<size_t>(n) != bytes) {
        mylog("GetOverlappedResult failed length err. %s\n", plat::last_error_text().c_str());
        return -1;
    }
    return 0;
}

enum class got { ready, filled_here, read_failed, wait_failed };

// Finds or claims the block of cur and pins it. A ready block is moved to the
// recent end. A pending one is waited for, so concurrent misses of one block
// cost a single partition read. A missing one is indexed as pending before
// the read (when the limit allows) and filled by this caller; the lock is
// released for the read. Returns the pinned block, or null with *how =
// read_failed (this caller's read) or wait_failed (the awaited read).
block_ref acquire(block_device* dev, int idx, uint64_t cur, got* how) {
    std::unique_lock<std::mutex> lk(g_mu);
    auto it = g_index[idx].find(align(cur));
    if (it != g_index[idx].end()) {
        block_ref b = it->second;
        g_use.splice(g_use.end(), g_use, b->use_pos);
        ++b->users;
        if (b->state == kPending) {
            ++g_waiting;
            g_filled.wait(lk, [&] { return b->state != kPending; });
            --g_waiting;
        }
        if (b->state == kReady) {
            *how = got::ready;
            return b;
        }
        *how = got::wait_failed;  // the filler has taken it out of the index already
        return nullptr;
    }
    lk.unlock();

    del_rb_list_data(false);
    block_ref b = new_block(dev, idx, cur);
    if (!b) {
        *how = got::read_failed;
        return nullptr;
    }
    lk.lock();
    // Another reader may have claimed the block while the lock was free.
    if (g_index[idx].count(b->start) != 0) {
        lk.unlock();
        return acquire(dev, idx, cur, how);
    }
    // Over the limit with every block in use: read it for this request only.
    const bool keep = g_bytes.load(std::memory_order_relaxed) <= g_limit.load(std::memory_order_relaxed);
    if (keep) {
        g_index[idx].emplace(b->start, b);
        b->use_pos = g_use.insert(g_use.end(), b);
        b->indexed = true;
        b->users = 1;
        g_bytes.fetch_add(kCacheBlockCharge, std::memory_order_relaxed);
    }
    lk.unlock();

    const int rc = fill(dev, b);
    lk.lock();
    b->state = rc == 0 ? kReady : kFailed;
    if (rc != 0 && b->indexed) unindex(b);
    lk.unlock();
    g_filled.notify_all();
    *how = rc == 0 ? got::filled_here : got::read_failed;
    return rc == 0 ? b : nullptr;
}

void unpin(const block_ref& b) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (b->indexed && b->users > 0) --b->users;
}

int search_and_read(block_device* dev, int idx, uint64_t lba, uint32_t count, uint8_t* out) {
    const uint64_t end = lba + count;
    uint64_t cur = lba;
    while (cur < end) {
        const uint64_t base = align(cur);
        const uint64_t run = std::min<uint64_t>(base + kCacheBlockSectors, end) - cur;
        const uint64_t offset = cur - base;
        dev->cache_lookups.fetch_add(1, std::memory_order_relaxed);
        got how = got::read_failed;
        block_ref b = acquire(dev, idx, cur, &how);
        // A failed fill fails its own reader; each of its waiters tries once
        // more itself, so one transient error does not fail every client at once.
        if (!b && how == got::wait_failed) b = acquire(dev, idx, cur, &how);
        if (!b) return -1;
        // A hit is a lookup served without a partition read of its own.
        if (how == got::ready) dev->cache_hits.fetch_add(1, std::memory_order_relaxed);
        // The pin keeps the data alive without the lock; the data never changes.
        const bool fits = offset + run <= b->sectors;
        if (fits) std::memcpy(out, b->data.get() + offset * 512, run * 512);
        unpin(b);
        if (!fits) {
            mylog("smemcpy_data Error %d", 1);
            return -1;
        }
        cur += run;
        out += run * 512;
    }
    return 0;
}

}  // namespace

void cache_init(int cache_mb) {
    int64_t limit = (static_cast<int64_t>(cache_mb) - 10) * 1048576;
    if (limit < 0) limit = 0;
    Freeraw_mem_refresh();
    g_limit.store(limit);
    mylog("设置缓存最大为：(Current Used Max Mem): %lld byte", static_cast<long long>(limit));
}

int raw_read(block_device* dev, uint64_t lba, uint32_t count, void* buf) {
    if (dev->part == plat::kNoFile) return -1;
    const size_t len = size_t(count) * 512;
    int n = plat::file_pread(dev->part, buf, len, lba * 512);
    return n >= 0 && static_cast<size_t>(n) == len ? 0 : -1;
}

int cache_read(block_device* dev, uint64_t lba, uint32_t count, void* buf) {
    if (!buf) {
        mylog("buf, NULL\n");
        return -1;
    }
    const int idx = letter_index(dev->drive_letter);
    if (g_limit.load(std::memory_order_relaxed) == 0 || idx < 0)
        return raw_read(dev, lba, count, buf);
    try {
        return search_and_read(dev, idx, lba, count, static_cast<uint8_t*>(buf));
    } catch (const std::exception&) {
        mylog("search_and_readError %d", 8);
        return -1;
    }
}

void Freeraw_mem_refresh() {
    try {
        del_rb_list_data(true);
    } catch (const std::exception&) {
        mylog("Freeraw_mem_refresh");
    }
}

int64_t cache_bytes_in_use() { return g_bytes.load(std::memory_order_relaxed); }

int64_t cache_byte_limit() { return g_limit.load(std::memory_order_relaxed); }

size_t cache_block_count() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_use.size();
}

bool cache_holds(char letter, uint64_t start) {
    int idx = letter_index(letter);
    if (idx < 0) return false;
    std::lock_guard<std::mutex> lk(g_mu);
    return g_index[idx].count(start) != 0;
}

void cache_set_fill_hook(cache_fill_fn fn) { g_fill.store(fn); }

size_t cache_waiting_readers() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_waiting;
}
