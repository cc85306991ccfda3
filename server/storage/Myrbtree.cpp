#include "server/storage/Myrbtree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/aio.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/volume.h"
#include "server/storage/Block.h"
#include "server/target/Mylog.h"

// A slot given back is poisoned for AddressSanitizer until it is taken
// again, so a send that outlives its block's hold still shows as a use after
// free, as it did when each block was its own allocation.
#if defined(__SANITIZE_ADDRESS__)
#define QV_CACHE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_CACHE_ASAN 1
#endif
#endif
#ifdef QV_CACHE_ASAN
#include <sanitizer/asan_interface.h>
#define QV_SLOT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QV_SLOT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QV_SLOT_POISON(p, n) ((void)(p), (void)(n))
#define QV_SLOT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Memory of the cache blocks: 512 KiB slots carved four at a time from 2 MiB
// regions. A region is one huge page where the system allows it, so a cold
// fill touches fresh memory with one page fault per four blocks instead of
// 128 per block. Fresh memory is the cold path's main cost (the system zeroes
// it, and a virtual machine's host may first have to back it), so memory
// once touched is kept: a slot freed by eviction is used again before any new
// region, and wholly free regions (after a release, at the update action)
// stay with the process up to the cache's limit, so refilling an emptied
// cache costs no fresh memory. Beyond the limit they go back to the system.
class block_memory {
  public:
    static constexpr size_t kSlots = plat::kMemRegionBytes / kCacheBlockBytes;
    static_assert(kSlots >= 1 && kSlots <= 8, "a region holds a few blocks");

    // A free slot of kCacheBlockBytes in the memory held, or null. Slots of
    // ring regions (below) come last; *ring tells whether it is one.
    uint8_t* take(bool* ring) {
        std::lock_guard<std::mutex> lk(mu_);
        uint8_t* base = nullptr;
        *ring = false;
        if (!partial_.empty()) {
            base = partial_.back();
        } else if (!spare_.empty()) {
            base = spare_.back();
            spare_.pop_back();
            partial_.push_back(base);
        } else if (!ring_partial_.empty()) {
            base = ring_partial_.back();
            *ring = true;
        } else {
            return nullptr;
        }
        return take_slot_locked(base);
    }

    // A slot of a new region from the system, or null when it has no memory.
    // A ring region's slots serve blocks read while the preparation runs and
    // none of its memory is free; it becomes an ordinary region once wholly
    // free again.
    uint8_t* take_new(bool ring) {
        void* region = plat::mem_region_alloc();
        if (region == nullptr) return nullptr;
        uint8_t* base = static_cast<uint8_t*>(region);
        std::lock_guard<std::mutex> lk(mu_);
        regions_[base] = region_state{kAllFree, ring};
        (ring ? ring_partial_ : partial_).push_back(base);
        ring_regions_ += ring ? 1 : 0;
        ++fresh_regions_;
        return take_slot_locked(base);
    }

    void give(uint8_t* p) {
        if (p == nullptr) return;
        std::lock_guard<std::mutex> lk(mu_);
        auto it = regions_.upper_bound(p);
        if (it == regions_.begin()) return;
        --it;
        uint8_t* base = it->first;
        region_state& r = it->second;
        std::vector<uint8_t*>& partial = r.ring ? ring_partial_ : partial_;
        const int slot = static_cast<int>((p - base) / kCacheBlockBytes);
        QV_SLOT_POISON(p, kCacheBlockBytes);
        if (r.free == 0) partial.push_back(base);
        r.free = static_cast<uint8_t>(r.free | (1u << slot));
        if (r.free != kAllFree) return;
        // While the preparation runs, a wholly free ring region stays in the
        // ring: joining the cache's memory would make the ring take a new
        // region, whose first touch the reader would pay for.
        if (r.ring && keep_ring_ && regions_.size() * plat::kMemRegionBytes <= keep_bytes_) return;
        partial.erase(std::find(partial.begin(), partial.end(), base));
        if (r.ring) {
            r.ring = false;
            --ring_regions_;
        }
        if (regions_.size() * plat::kMemRegionBytes <= keep_bytes_) {
            spare_.push_back(base);
            return;
        }
        regions_.erase(it);
        QV_SLOT_UNPOISON(base, plat::kMemRegionBytes);  // the addresses may be mapped again for others
        plat::mem_region_free(base);
    }

    // The memory kept for the cache: wholly free regions beyond it go back to
    // the system now and when they come free.
    void keep(uint64_t bytes) {
        std::lock_guard<std::mutex> lk(mu_);
        keep_bytes_ = bytes;
        while (!spare_.empty() && regions_.size() * plat::kMemRegionBytes > keep_bytes_) {
            regions_.erase(spare_.back());
            QV_SLOT_UNPOISON(spare_.back(), plat::kMemRegionBytes);
            plat::mem_region_free(spare_.back());
            spare_.pop_back();
        }
    }

    // Whether wholly free ring regions stay in the ring (while the
    // preparation runs) or join the cache's memory. Those that came free
    // while it ran join it when it is set to false.
    void keep_ring(bool on) {
        std::lock_guard<std::mutex> lk(mu_);
        keep_ring_ = on;
        if (on) return;
        for (size_t i = 0; i < ring_partial_.size();) {
            uint8_t* base = ring_partial_[i];
            region_state& r = regions_[base];
            if (r.free != kAllFree) {
                ++i;
                continue;
            }
            ring_partial_.erase(ring_partial_.begin() + static_cast<std::ptrdiff_t>(i));
            r.ring = false;
            --ring_regions_;
            if (regions_.size() * plat::kMemRegionBytes <= keep_bytes_) {
                spare_.push_back(base);
                continue;
            }
            regions_.erase(base);
            QV_SLOT_UNPOISON(base, plat::kMemRegionBytes);
            plat::mem_region_free(base);
        }
    }

    // Takes a region the preparation has made resident, while the memory
    // held is below max_regions; false when it is not (the caller frees it).
    bool add_prepared(uint8_t* base, size_t max_regions) {
        std::lock_guard<std::mutex> lk(mu_);
        if (regions_.size() >= max_regions) return false;
        regions_[base] = region_state{kAllFree, false};
        spare_.push_back(base);
        ++prepared_regions_;
        return true;
    }

    size_t regions() {
        std::lock_guard<std::mutex> lk(mu_);
        return regions_.size();
    }

    size_t ring_regions() {
        std::lock_guard<std::mutex> lk(mu_);
        return ring_regions_;
    }

    size_t bytes() { return regions() * plat::kMemRegionBytes; }

    // Regions handed over by the preparation, and taken new by readers,
    // since the process started.
    std::pair<uint64_t, uint64_t> counts() {
        std::lock_guard<std::mutex> lk(mu_);
        return {prepared_regions_, fresh_regions_};
    }

  private:
    static constexpr uint8_t kAllFree = static_cast<uint8_t>((1u << kSlots) - 1);

    struct region_state {
        uint8_t free;  // a bit per free slot
        bool ring;     // a ring region (take_new) not wholly free since the preparation ended
    };

    // Under mu_: the lowest free slot of base, which has one.
    uint8_t* take_slot_locked(uint8_t* base) {
        region_state& r = regions_[base];
        int slot = 0;
        while (!(r.free & (1u << slot))) ++slot;
        r.free = static_cast<uint8_t>(r.free & ~(1u << slot));
        if (r.free == 0) {
            std::vector<uint8_t*>& partial = r.ring ? ring_partial_ : partial_;
            partial.erase(std::find(partial.begin(), partial.end(), base));
        }
        QV_SLOT_UNPOISON(base + size_t(slot) * kCacheBlockBytes, kCacheBlockBytes);
        return base + size_t(slot) * kCacheBlockBytes;
    }

    std::mutex mu_;                             // guards the fields below; innermost lock
    std::map<uint8_t*, region_state> regions_;  // every region, by base
    std::vector<uint8_t*> partial_;             // ordinary regions with used and free slots; the last is used first
    std::vector<uint8_t*> ring_partial_;        // ring regions with free slots
    std::vector<uint8_t*> spare_;               // wholly free regions kept
    size_t ring_regions_ = 0;                   // ring regions held
    uint64_t keep_bytes_ = 0;                   // regions kept while wholly free, in bytes
    uint64_t prepared_regions_ = 0;             // regions added by add_prepared
    uint64_t fresh_regions_ = 0;                // regions take_new asked the system for
    bool keep_ring_ = false;                    // wholly free ring regions stay in the ring (give)
};

// Made once and never destroyed: blocks held at exit still give their slot back.
block_memory& the_block_memory() {
    static block_memory* m = new block_memory;
    return *m;
}

std::atomic<cache_prepare_fn> g_prepare_hook{nullptr};  // test hook replacing mem_region_prepare
std::atomic<uint64_t> g_ring_fills{0};  // blocks that took ring memory, since the process started

// How long the preparation gives way to reads that outrun it, at most, before
// it prepares at its own priority again (cache_set_preparation_patience).
constexpr int kPreparationPatienceMs = 2000;
std::atomic<int> g_preparation_patience_ms{kPreparationPatienceMs};

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Prepares the cache's memory in the background after a start, handing each
// region to block_memory as it is ready, until the cache holds what its
// limit can use. Readers never wait for it: they take a prepared slot when
// there is one. A stop ends it after the region in hand and joins its threads.
//
// Fresh memory costs processor time (the system zeroes it, a virtual
// machine's host backs it), and a read that outruns the preparation needs
// that time itself: its blocks go through the ring at the partition's speed.
// So the preparation has two threads. The main one, below normal priority,
// prepares while no read outruns it. While blocks take ring memory it gives
// way, for 2 s at most in a row (then it prepares beside the reads again, so
// the cache still grows under a long read), and a helper at the system's
// idle priority prepares meanwhile, on whatever processor time the reads
// leave. The helper cannot be raised again, so it only ever works while the
// main thread gives way.
class memory_preparer {
  public:
    ~memory_preparer() { stop(); }

    // Prepares until the cache holds `regions` regions; stops a preparation
    // that runs first. Not under g_mu.
    void start(size_t regions) {
        std::lock_guard<std::mutex> lk(ctl_);
        stop_locked();
        target_.store(regions);
        if (regions == 0) return;
        stop_.store(false);
        giving_way_.store(false);
        attempts_.store(0);
        running_.store(true);
        the_block_memory().keep_ring(true);
        try {
            thread_ = std::thread([this, regions] { run(regions); });
        } catch (const std::exception&) {
            mylog("read cache memory: no thread to prepare it; the cache takes memory as it fills");
            end();
        }
    }

    // Ends the preparation: the regions in hand are finished and handed over
    // (or freed), then the threads are joined. Not under g_mu.
    void stop() {
        std::lock_guard<std::mutex> lk(ctl_);
        stop_locked();
    }

    bool running() const { return running_.load(std::memory_order_acquire); }
    bool stopping() const { return running() && stop_.load(); }
    size_t target() const { return target_.load(); }
    uint64_t idle_regions() const { return idle_regions_.load(); }

    // Until the preparation has ended, by itself or by a stop.
    void wait() {
        std::unique_lock<std::mutex> lk(done_mu_);
        done_cv_.wait(lk, [&] { return !running(); });
    }

  private:
    // How often the system's available memory is checked, in regions.
    static constexpr size_t kCheckEvery = 16;
    // A read outruns the preparation while blocks took ring memory this
    // recently; the main thread looks again this often while it gives way.
    static constexpr int64_t kOutrunMs = 20;
    static constexpr auto kGiveWayStep = std::chrono::milliseconds(5);

    void stop_locked() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lk(way_mu_);
            stop_.store(true);
        }
        way_cv_.notify_all();
        thread_.join();
    }

    void end() {
        the_block_memory().keep_ring(false);
        {
            std::lock_guard<std::mutex> lk(done_mu_);
            running_.store(false, std::memory_order_release);
        }
        done_cv_.notify_all();
    }

    void set_giving_way(bool on) {
        if (giving_way_.load() == on) return;
        {
            std::lock_guard<std::mutex> lk(way_mu_);
            giving_way_.store(on);
        }
        way_cv_.notify_all();
    }

    // Main thread: whether a read outruns the preparation now and it should
    // give way. Follows the ring's fills; a pause in them ends a run of
    // reads, and with it the patience spent on it.
    struct outrun_state {
        uint64_t fills = 0;         // g_ring_fills when last looked at
        int64_t last_fill_ms = -1;  // when fills last grew
        int64_t since_ms = -1;      // when giving way began in this run of reads; -1: not giving way
        bool patience_spent = false;
    };
    bool should_give_way(outrun_state& o) {
        const uint64_t fills = g_ring_fills.load(std::memory_order_relaxed);
        const int64_t now = steady_ms();
        if (fills != o.fills) {
            o.fills = fills;
            o.last_fill_ms = now;
        }
        if (o.last_fill_ms < 0 || now - o.last_fill_ms > kOutrunMs) {
            o.since_ms = -1;
            o.patience_spent = false;
            return false;
        }
        if (o.patience_spent) return false;
        if (o.since_ms < 0) o.since_ms = now;
        if (now - o.since_ms >= g_preparation_patience_ms.load(std::memory_order_relaxed)) {
            o.patience_spent = true;
            return false;
        }
        return true;
    }

    // Maps and prepares one region and hands it over, for either thread. False
    // when there is no more to do: the target is reached, or the system is
    // short of memory (*short_of says why).
    bool prepare_one(size_t regions, std::atomic<const char*>* short_of) {
        block_memory& mem = the_block_memory();
        if (mem.regions() >= regions) return false;
        if (attempts_.fetch_add(1) % kCheckEvery == 0) {
            // Never take the machine's last memory for a cache that may not
            // need it all: leave an eighth of it (256 MiB at least) to others.
            const uint64_t reserve =
                std::max<uint64_t>(plat::physical_memory_bytes() / 8, uint64_t(256) << 20);
            const uint64_t avail = plat::mem_available_bytes();
            if (avail != 0 && avail < reserve + plat::kMemRegionBytes) {
                short_of->store("the machine's available memory is low");
                return false;
            }
        }
        void* r = plat::mem_region_alloc();
        if (r == nullptr) {
            short_of->store("the system gave no more memory");
            return false;
        }
        const cache_prepare_fn hook = g_prepare_hook.load();
        if (hook)
            hook(r);
        else
            plat::mem_region_prepare(r);
        if (!mem.add_prepared(static_cast<uint8_t*>(r), regions)) {
            plat::mem_region_free(r);
            return false;
        }
        return true;
    }

    // The helper: prepares while the main thread gives way, at idle priority.
    void run_idle(size_t regions, std::atomic<const char*>* short_of, std::atomic<bool>* done) {
        (void)plat::idle_thread_priority();
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(way_mu_);
                way_cv_.wait(lk, [&] { return stop_.load() || done->load() || giving_way_.load(); });
            }
            if (stop_.load() || done->load()) return;
            if (!prepare_one(regions, short_of)) {
                done->store(true);
                return;
            }
            idle_regions_.fetch_add(1);
        }
    }

    void run(size_t regions) {
        (void)plat::lower_thread_priority();
        block_memory& mem = the_block_memory();
        const auto t0 = std::chrono::steady_clock::now();
        std::atomic<const char*> short_of{nullptr};
        std::atomic<bool> done{false};
        std::thread helper;
        try {
            helper = std::thread([&] { run_idle(regions, &short_of, &done); });
        } catch (const std::exception&) {
            // Without the helper, giving way is only a pause.
        }
        outrun_state o;
        o.fills = g_ring_fills.load(std::memory_order_relaxed);  // fills of an earlier run are not this run's reads
        while (!stop_.load() && !done.load()) {
            if (should_give_way(o)) {
                set_giving_way(true);
                std::unique_lock<std::mutex> lk(way_mu_);
                way_cv_.wait_for(lk, kGiveWayStep, [&] { return stop_.load() || done.load(); });
                continue;
            }
            set_giving_way(false);
            if (!prepare_one(regions, &short_of)) break;
        }
        {
            std::lock_guard<std::mutex> lk(way_mu_);
            done.store(true);
            giving_way_.store(false);
        }
        way_cv_.notify_all();
        if (helper.joinable()) helper.join();
        if (!stop_.load()) {
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const size_t mib = mem.bytes() >> 20;
            if (const char* why = short_of.load())
                mylog("read cache memory: %zu of %zu MiB ready after %.1f s; %s, the rest is taken as the cache fills",
                      mib, (regions * plat::kMemRegionBytes) >> 20, secs, why);
            else
                mylog("read cache memory: %zu MiB ready after %.1f s", mib, secs);
        }
        end();
    }

    std::mutex ctl_;                     // serialises start and stop
    std::thread thread_;                 // the main thread; guarded by ctl_
    std::atomic<bool> stop_{false};      // asks the threads to end; set under way_mu_
    std::atomic<bool> running_{false};   // from start until the main thread's last step
    std::atomic<size_t> target_{0};      // regions the last start aimed at
    std::atomic<bool> giving_way_{false};  // the main thread gives way: the helper prepares; set under way_mu_
    std::atomic<uint64_t> idle_regions_{0};  // regions the helper handed over, since the process started
    std::atomic<size_t> attempts_{0};    // prepare_one calls of this preparation, both threads'
    std::mutex way_mu_;                  // with way_cv_: the helper's and the main thread's waits
    std::condition_variable way_cv_;
    std::mutex done_mu_;                 // with done_cv_: wait() for running_ to fall
    std::condition_variable done_cv_;
};

memory_preparer g_preparer;

struct buf_data;
using block_ref = std::shared_ptr<buf_data>;
struct ra_job;

// One cache block. The data is written only by the reader that fills it,
// before `state` leaves kPending; afterwards it never changes.
struct buf_data {
    int32_t index = 0;     // 0..25, drive letter of the device that filled it
    uint64_t start = 0;    // first sector, a multiple of 1024
    uint32_t sectors = 0;  // sectors held; fewer than 1024 only at the end of a partition
    uint8_t* data = nullptr;          // sectors * 512 bytes of the partition, a slot of block_memory
    int32_t state = 0;                // kPending, kReady or kFailed; guarded by g_mu
    ra_job* job = nullptr;            // its read-ahead while no thread has started it; guarded by g_mu
    bool indexed = false;             // in its index and the use list; guarded by g_mu
    int32_t users = 0;                // readers filling, waiting on or copying from it; guarded by g_mu
    bool transient = false;           // its memory is the ring's (below); set before it is indexed
    std::list<block_ref>::iterator use_pos;  // its place in g_use while indexed; guarded by g_mu
    ~buf_data() { the_block_memory().give(data); }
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

// While the memory is being prepared and none of it is free, a new block
// does not wait for it and takes little new memory itself: blocks beyond the
// prepared memory go into a ring of at most 8 regions (16 MiB) that readers
// take from the system, and once it is full the oldest ring block that
// nobody uses gives its slot to the next. A read that outruns the
// preparation (data the system serves faster than it hands out new memory)
// thus runs at the partition's speed, and the cache keeps what its prepared
// memory holds; a disk slower than the preparation never fills the ring.
constexpr size_t kRingRegionsMax = 8;
std::deque<std::weak_ptr<buf_data>> g_ring;  // indexed ring blocks, oldest first; guarded by g_mu
size_t g_ring_regions = 0;                   // the ring's size for the current limit; guarded by g_mu

uint64_t align(uint64_t s) { return s - s % kCacheBlockSectors; }

int letter_index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    return -1;
}

// Read-ahead's second handle on a device's partition. Reads in flight hold it,
// so it outlives a connection that ends meanwhile.
}  // namespace

struct cache_source {
    plat::file_handle h = plat::kNoFile;
    ~cache_source() { plat::file_close(&h); }
};

namespace {

std::atomic<uint32_t> g_ra_blocks{kReadAheadBlocks};  // read-ahead window per device, in blocks
std::atomic<uint64_t> g_ra_started{0}, g_ra_filled{0}, g_ra_failed{0}, g_ra_refused{0};
std::atomic<uint64_t> g_ra_taken{0};
std::atomic<uint64_t> g_lookups{0}, g_hits{0};  // every device's, since the listener started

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

// Under g_mu: evicts least recently used blocks nobody uses until one more
// block fits under the limit. Whether it fits.
bool make_room_locked() {
    const int64_t limit = g_limit.load(std::memory_order_relaxed);
    auto fits = [&] {
        return g_bytes.load(std::memory_order_relaxed) + kCacheBlockCharge <= limit;
    };
    for (auto it = g_use.begin(); it != g_use.end() && !fits();) {
        block_ref b = *it++;
        if (b->users == 0) unindex(b);
    }
    return fits();
}

// Under g_mu: drops the ring's blocks that have left the cache (evicted,
// released); they have left the ring.
void prune_ring_locked() {
    g_ring.erase(std::remove_if(g_ring.begin(), g_ring.end(),
                                [](const std::weak_ptr<buf_data>& w) {
                                    const block_ref b = w.lock();
                                    return !b || !b->indexed;
                                }),
                 g_ring.end());
}

// Under g_mu: b joins the ring when its memory is the ring's.
void note_indexed(const block_ref& b) {
    if (!b->transient) return;
    g_ring.push_back(b);
    if (g_ring.size() > 4 * kRingRegionsMax * block_memory::kSlots) prune_ring_locked();
}

// A slot for a block while the preparation runs and no memory held is free:
// a new ring region while the ring is below its size, else the slot of the
// oldest ring block that nobody uses. Null when every ring block is in use
// or held for a send. *ring tells whether the slot is the ring's.
uint8_t* ring_slot(bool* ring) {
    block_memory& mem = the_block_memory();
    size_t ring_max = 0;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        ring_max = g_ring_regions;
    }
    if (mem.ring_regions() < ring_max) {
        *ring = true;
        return mem.take_new(true);
    }
    for (size_t tries = 0; tries <= kRingRegionsMax * block_memory::kSlots; ++tries) {
        block_ref victim;
        {
            std::lock_guard<std::mutex> lk(g_mu);
            prune_ring_locked();
            if (g_ring.empty()) return nullptr;
            victim = g_ring.front().lock();
            g_ring.pop_front();
            if (victim->users != 0) {
                g_ring.push_back(victim);  // in use: try the next
                continue;
            }
            unindex(victim);
        }
        victim.reset();  // its slot comes free unless a send still holds it
        if (uint8_t* p = mem.take(ring)) return p;
    }
    return nullptr;
}

// Memory for a new block: a free slot of the memory held, else, while the
// preparation runs, a slot of the ring, else a new region. *transient tells
// whether the block's memory is the ring's (then it may give its slot to a
// later block while the preparation runs).
uint8_t* block_slot(bool* transient) {
    block_memory& mem = the_block_memory();
    bool ring = false;
    uint8_t* p = mem.take(&ring);
    const bool preparing = g_preparer.running();
    if (!p && preparing) p = ring_slot(&ring);
    if (!p) {
        ring = false;
        p = mem.take_new(false);
    }
    *transient = ring && preparing;
    if (*transient) g_ring_fills.fetch_add(1, std::memory_order_relaxed);
    return p;
}

// A fresh block record for cur with its data area allocated, or null.
block_ref new_block(block_device* dev, int idx, uint64_t cur) {
    auto b = std::make_shared<buf_data>();
    b->index = idx;
    b->start = align(cur);
    b->sectors = kCacheBlockSectors;
    if (dev->size > b->start && dev->size - b->start < kCacheBlockSectors)
        b->sectors = static_cast<uint32_t>(dev->size - b->start);
    b->data = block_slot(&b->transient);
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
    int n = hook                        ? hook(dev, b->data, bytes, b->start * 512)
            : dev->part == plat::kNoFile ? -1
                                         : plat::file_pread(dev->part, b->data, bytes, b->start * 512);
    if (n < 0) {
        mylog("GetOverlappedResult failed ret: %d, %s\n", n,
              dev->part == plat::kNoFile && !hook ? "the partition is not open" : plat::last_error_text().c_str());
        return -1;
    }
    if (static_cast<size_t>(n) != bytes) {
        // Not an OS error: the partition ends before the block does.
        mylog("GetOverlappedResult failed length err. %s: %d of %zu bytes at offset %llu (short read)\n",
              dev->partition_path.c_str(), n, bytes, static_cast<unsigned long long>(b->start * 512));
        return -1;
    }
    return 0;
}

enum class got { ready, filled_here, read_failed, wait_failed, no_memory };

bool take_queued_read(const block_ref& b, std::unique_lock<std::mutex>& lk);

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
            // A read-ahead still queued behind others is done here at once:
            // waiting for the pool costs a hand-off, and under load the
            // pool's threads may not run for a while.
            (void)take_queued_read(b, lk);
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
        *how = got::no_memory;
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
        note_indexed(b);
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

// Ends a fill this caller started for others (read-ahead): the block becomes
// ready, or leaves the index when the read failed; the filler's pin goes and
// the waiters wake.
void finish_fill(const block_ref& b, bool ok) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        b->state = ok ? kReady : kFailed;
        b->job = nullptr;
        if (b->indexed) {
            if (!ok)
                unindex(b);
            else if (b->users > 0)
                --b->users;
        }
    }
    g_filled.notify_all();
}

struct ra_job {
    block_ref block;
    std::shared_ptr<cache_source> src;
};

void ra_done(void* ctx, int result) {
    std::unique_ptr<ra_job> job(static_cast<ra_job*>(ctx));
    const bool ok = result >= 0 && static_cast<size_t>(result) == size_t(job->block->sectors) * 512;
    finish_fill(job->block, ok);
    (ok ? g_ra_filled : g_ra_failed).fetch_add(1);
}

// The process's read-ahead pool: two I/O threads, at most 16 block reads
// (8 MiB) in flight for all connections together. Made at the first
// read-ahead; destroyed at exit before the cache state above it.
struct ra_pool_holder {
    std::once_flag once;
    plat::aio_pool* pool = nullptr;
    plat::aio_pool* get() {
        std::call_once(once, [this] { pool = plat::aio_pool_create(2, 16); });
        return pool;
    }
    ~ra_pool_holder() { plat::aio_pool_destroy(pool); }
};
ra_pool_holder g_ra_pool;

// Under g_mu (held by lk): when b's read-ahead is still in the pool's queue,
// takes it out and does it on this thread, the lock released meanwhile.
// Whether it did.
bool take_queued_read(const block_ref& b, std::unique_lock<std::mutex>& lk) {
    if (b->job == nullptr || g_ra_pool.pool == nullptr) return false;
    // b->job is alive: its completion clears it under g_mu before it goes.
    if (plat::aio_take(g_ra_pool.pool, b->job) != 0) return false;
    ra_job* job = b->job;
    b->job = nullptr;
    lk.unlock();
    g_ra_taken.fetch_add(1, std::memory_order_relaxed);
    ra_done(job, plat::file_pread(job->src->h, b->data, size_t(b->sectors) * 512, b->start * 512));
    lk.lock();
    return true;
}

// Starts the background fill of block blk for dev. True when the block is
// indexed already or its read started; false when the limit or the pool
// leaves no room (the caller tries again at its next read).
bool start_read_ahead(block_device* dev, int idx, uint64_t blk) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (g_index[idx].count(blk) != 0) return true;
    }
    plat::aio_pool* pool = g_ra_pool.get();
    if (pool == nullptr) return false;
    block_ref b = new_block(dev, idx, blk);
    if (!b) return false;
    auto* job = new ra_job{b, dev->stream.src};
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (g_index[idx].count(blk) != 0 || !make_room_locked()) {
            const bool there = g_index[idx].count(blk) != 0;
            delete job;
            if (!there) g_ra_refused.fetch_add(1, std::memory_order_relaxed);
            return there;
        }
        g_index[idx].emplace(b->start, b);
        b->use_pos = g_use.insert(g_use.end(), b);
        b->indexed = true;
        b->users = 1;  // the fill's own pin, dropped when it completes
        g_bytes.fetch_add(kCacheBlockCharge, std::memory_order_relaxed);
        note_indexed(b);
        b->job = job;  // before the pool can see it: its completion clears it
    }
    g_ra_started.fetch_add(1);
    if (plat::aio_read(pool, job->src->h, b->data, size_t(b->sectors) * 512, b->start * 512,
                       &ra_done, job) != 0) {
        g_ra_started.fetch_sub(1);
        finish_fill(b, false);  // clears b->job first: a reader may be looking at it
        delete job;
        g_ra_refused.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// Sectors a read may start before or after the end of the previous one and
// still continue its run (commands of a deep queue may arrive a little out
// of order), and the run length from which read-ahead starts: two reads in
// sequence, 256 KiB at least.
constexpr uint64_t kRunSlack = 256;
constexpr uint64_t kRunToStart = 512;

// Follows dev's reads; while they run on in sequence, keeps the blocks after
// the one this read starts in filled or filling, up to the window past the
// furthest sector read. So the rest of a large read is filled by the pool
// while the reader fills its first block. Connection thread of dev only.
void follow_and_read_ahead(block_device* dev, int idx, uint64_t lba, uint32_t count) {
    cache_stream& st = dev->stream;
    const uint64_t end = lba + count;
    const bool in_run =
        st.run > 0 && lba + kRunSlack >= st.next_lba && lba <= st.next_lba + kRunSlack;
    if (!in_run) {
        st.run = count;
        st.next_lba = end;
        st.ahead = 0;
        return;
    }
    st.run += count;
    st.next_lba = std::max(st.next_lba, end);
    const int64_t limit = g_limit.load(std::memory_order_relaxed);
    const uint64_t window = std::min<uint64_t>(g_ra_blocks.load(std::memory_order_relaxed),
                                               uint64_t(limit) / 4 / kCacheBlockCharge);
    if (window == 0 || st.run < kRunToStart || st.no_source) return;
    if (!st.src) {
        auto src = std::make_shared<cache_source>();
        if (plat::volume_open(dev->partition_path, &src->h) != 0) {
            st.no_source = true;
            return;
        }
        st.src = std::move(src);
    }
    const uint64_t first = align(lba) + kCacheBlockSectors;
    const uint64_t stop =
        std::min(align(st.next_lba - 1) + (window + 1) * kCacheBlockSectors, dev->size);
    for (uint64_t blk = std::max(first, st.ahead); blk < stop; blk += kCacheBlockSectors) {
        if (!start_read_ahead(dev, idx, blk)) break;
        st.ahead = blk + kCacheBlockSectors;
    }
}

// Serves count sectors from lba through the cache: copied to out, or, with
// a hold, described in *list (pointing into the blocks, which the hold keeps).
int search_and_read(block_device* dev, int idx, uint64_t lba, uint32_t count, uint8_t* out,
                    cache_hold* hold = nullptr, std::vector<sg_entry>* list = nullptr) {
    const uint64_t end = lba + count;
    uint64_t cur = lba;
    while (cur < end) {
        const uint64_t base = align(cur);
        const uint64_t run = std::min<uint64_t>(base + kCacheBlockSectors, end) - cur;
        const uint64_t offset = cur - base;
        dev->cache_lookups.fetch_add(1, std::memory_order_relaxed);
        g_lookups.fetch_add(1, std::memory_order_relaxed);
        got how = got::read_failed;
        block_ref b = acquire(dev, idx, cur, &how);
        // A failed fill fails its own reader; each of its waiters tries once
        // more itself, so one transient error does not fail every client at once.
        if (!b && how == got::wait_failed) b = acquire(dev, idx, cur, &how);
        if (!b && how == got::no_memory) {
            // No memory for a block: this run is read straight into place.
            if (raw_read(dev, cur, static_cast<uint32_t>(run), out) != 0) return -1;
            if (hold) list->push_back({static_cast<uint32_t>(run * 512), out});
            cur += run;
            out += run * 512;
            continue;
        }
        if (!b) return -1;
        // A hit is a lookup served without a partition read of its own.
        if (how == got::ready) {
            dev->cache_hits.fetch_add(1, std::memory_order_relaxed);
            g_hits.fetch_add(1, std::memory_order_relaxed);
        }
        // The pin keeps the data alive without the lock; the data never changes.
        const bool fits = offset + run <= b->sectors;
        if (fits && hold) {
            list->push_back({static_cast<uint32_t>(run * 512), b->data + offset * 512});
            hold->blocks.push_back(b);
        } else if (fits) {
            std::memcpy(out, b->data + offset * 512, run * 512);
        }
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
    Freeraw_mem_refresh();  // ends a preparation that runs
    g_limit.store(limit);
    // The regions of the blocks the limit holds and the one it may pass by;
    // one region more is kept while wholly free (fragmentation).
    const uint64_t blocks = limit > 0 ? uint64_t(limit) / kCacheBlockCharge + 1 : 0;
    const size_t regions = static_cast<size_t>((blocks + block_memory::kSlots - 1) / block_memory::kSlots);
    the_block_memory().keep(regions > 0 ? (regions + 1) * plat::kMemRegionBytes : 0);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_ring.clear();
        g_ring_regions = std::min<size_t>(kRingRegionsMax, std::max<size_t>(1, regions / 2));
    }
    mylog("设置缓存最大为：(Current Used Max Mem): %lld byte", static_cast<long long>(limit));
    g_preparer.start(regions);
}

int raw_read(block_device* dev, uint64_t lba, uint32_t count, void* buf) {
    if (dev->part == plat::kNoFile) {
        mylog("raw_read %s: the partition is not open", dev->partition_path.c_str());
        return -1;
    }
    const size_t len = size_t(count) * 512;
    int n = plat::file_pread(dev->part, buf, len, lba * 512);
    if (n >= 0 && static_cast<size_t>(n) == len) return 0;
    if (n < 0)
        mylog("raw_read %s: %s at offset %llu", dev->partition_path.c_str(), plat::last_error_text().c_str(),
              static_cast<unsigned long long>(lba * 512));
    else  // not an OS error: the partition ends first
        mylog("raw_read %s: %d of %zu bytes at offset %llu (short read)", dev->partition_path.c_str(), n, len,
              static_cast<unsigned long long>(lba * 512));
    return -1;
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
        follow_and_read_ahead(dev, idx, lba, count);
        return search_and_read(dev, idx, lba, count, static_cast<uint8_t*>(buf));
    } catch (const std::exception&) {
        mylog("search_and_readError %d", 8);
        return -1;
    }
}

int cache_read_sg(block_device* dev, uint64_t lba, uint32_t count, void* scratch, cache_hold* hold,
                  std::vector<sg_entry>* out) {
    if (!scratch) {
        mylog("buf, NULL\n");
        return -1;
    }
    const int idx = letter_index(dev->drive_letter);
    try {
        if (g_limit.load(std::memory_order_relaxed) == 0 || idx < 0) {
            if (raw_read(dev, lba, count, scratch) != 0) return -1;
            out->push_back({count * 512, scratch});
            return 0;
        }
        follow_and_read_ahead(dev, idx, lba, count);
        return search_and_read(dev, idx, lba, count, static_cast<uint8_t*>(scratch), hold, out);
    } catch (const std::exception&) {
        mylog("search_and_readError %d", 8);
        return -1;
    }
}

void cache_set_readahead(uint32_t blocks) { g_ra_blocks.store(blocks); }

cache_readahead_stats cache_get_readahead_stats() {
    return {g_ra_started.load(), g_ra_filled.load(), g_ra_failed.load(), g_ra_refused.load(), g_ra_taken.load()};
}

void cache_readahead_wait() {
    for (;;) {
        const uint64_t started = g_ra_started.load();
        if (g_ra_filled.load() + g_ra_failed.load() >= started) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Freeraw_mem_refresh() {
    g_preparer.stop();
    try {
        del_rb_list_data(true);
        std::lock_guard<std::mutex> lk(g_mu);
        g_ring.clear();
    } catch (const std::exception&) {
        mylog("Freeraw_mem_refresh");
    }
}

cache_counters cache_get_counters() {
    return {g_lookups.load(std::memory_order_relaxed), g_hits.load(std::memory_order_relaxed)};
}

void cache_counters_reset() {
    g_lookups.store(0);
    g_hits.store(0);
}

int64_t cache_bytes_in_use() { return g_bytes.load(std::memory_order_relaxed); }

int64_t cache_byte_limit() { return g_limit.load(std::memory_order_relaxed); }

size_t cache_memory_bytes() { return the_block_memory().bytes(); }

cache_memory_stats cache_get_memory_stats() {
    block_memory& mem = the_block_memory();
    const auto counts = mem.counts();
    cache_memory_stats st{};
    st.bytes = mem.bytes();
    st.target = g_preparer.target() * plat::kMemRegionBytes;
    st.preparing = g_preparer.running();
    st.stopping = g_preparer.stopping();
    st.prepared_regions = counts.first;
    st.fresh_regions = counts.second;
    st.ring_fills = g_ring_fills.load(std::memory_order_relaxed);
    st.idle_regions = g_preparer.idle_regions();
    return st;
}

void cache_stop_preparation() { g_preparer.stop(); }

void cache_memory_wait_prepared() { g_preparer.wait(); }

void cache_set_prepare_hook(cache_prepare_fn fn) { g_prepare_hook.store(fn); }

void cache_set_preparation_patience(int ms) {
    g_preparation_patience_ms.store(ms < 0 ? kPreparationPatienceMs : ms);
}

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
