// Read cache: block arithmetic, limit and LRU eviction, partial last block,
// concurrent readers, one partition read per missed block, release while reading.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sched.h>
#endif

#include "platform/memory.h"

#include "server/storage/Myrbtree.h"
#include "storage_test_util.h"

using namespace storage_test;

namespace {

// A device reading an image file directly (no drive map needed).
struct ImageDev {
    block_device dev;
    ImageDev(const std::string& path, uint64_t sectors, char letter) {
        dev.drive_letter = letter;
        dev.size = sectors;
        EXPECT_EQ(plat::volume_open(path, &dev.part), 0);
    }
    ~ImageDev() { plat::file_close(&dev.part); }
};

class CacheTest : public ::testing::Test {
  protected:
    void SetUp() override { make_image(tmp.file("e.img"), kSectors); }
    void TearDown() override { cache_init(0); }
    static constexpr uint64_t kSectors = 100 * 1024 + 6;  // 100 blocks and a partial one
    TempDir tmp;
};

TEST_F(CacheTest, LookupsPerRequestAndData) {
    struct Case {
        uint64_t lba;
        uint32_t count;
        uint64_t lookups;
    } cases[] = {
        {1020, 16, 2},  // 4 sectors from block 0, 12 from block 1024
        {1016, 8, 1},   // ends on the boundary: one block
        {5, 1, 1},     {0, 2048, 2}, {3000, 2048, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lba);
        cache_init_ready(50);
        ImageDev d(tmp.file("e.img"), kSectors, 'E');
        EXPECT_TRUE(read_ok(&d.dev, c.lba, c.count));
        EXPECT_EQ(d.dev.cache_lookups.load(), c.lookups);
        EXPECT_EQ(d.dev.cache_hits.load(), 0u);
        EXPECT_TRUE(read_ok(&d.dev, c.lba, c.count));
        EXPECT_EQ(d.dev.cache_hits.load(), c.lookups);
    }
}

TEST_F(CacheTest, SmallSettingTurnsCacheOff) {
    cache_init_ready(10);
    EXPECT_EQ(cache_byte_limit(), 0);
    ImageDev d(tmp.file("e.img"), kSectors, 'E');
    EXPECT_TRUE(read_ok(&d.dev, 1020, 16));
    EXPECT_EQ(d.dev.cache_lookups.load(), 0u);
    EXPECT_EQ(cache_block_count(), 0u);
}

constexpr size_t kRegion = size_t(2) << 20;
constexpr size_t kMiB = size_t(1) << 20;

// The blocks' memory is prepared up to what the limit can use and never
// past the configured size; reads, evictions and the refill of an emptied
// cache (the update action's release) use it and take nothing new from the
// system; a smaller limit and the cache turned off give it back.
TEST_F(CacheTest, BlockMemoryIsPreparedAndUsedAgain) {
    ImageDev d(tmp.file("e.img"), kSectors, 'E');
    struct Case {
        int cache_mb;
        size_t regions;  // the blocks the limit holds, one more, in 2 MiB regions
    } sizes[] = {{12, 1}, {20, 5}, {50, 20}, {73, 32}};  // growing: each keeps what the one before made
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.cache_mb);
        cache_init_ready(c.cache_mb);
        EXPECT_EQ(cache_memory_bytes(), c.regions * kRegion);
        EXPECT_EQ(cache_get_memory_stats().target, c.regions * kRegion);
        EXPECT_LE(cache_memory_bytes(), size_t(c.cache_mb) * kMiB) << "past the configured size";
        EXPECT_GE(cache_memory_bytes() / kCacheBlockBytes, size_t(cache_byte_limit() / kCacheBlockCharge) + 1)
            << "too little for the blocks the limit holds";
        EXPECT_FALSE(cache_get_memory_stats().preparing);
    }

    const uint64_t fresh = cache_get_memory_stats().fresh_regions;
    const size_t held = cache_memory_bytes();
    for (uint64_t b = 0; b < 100; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    EXPECT_EQ(cache_memory_bytes(), held);
    Freeraw_mem_refresh();
    EXPECT_EQ(cache_block_count(), 0u);
    EXPECT_EQ(cache_memory_bytes(), held) << "kept for the refill";
    for (uint64_t b = 0; b < 100; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    EXPECT_EQ(cache_memory_bytes(), held) << "the refill took new memory";

    cache_init(12);  // 2 MiB: what lies beyond it goes back, and evictions reuse what is left
    EXPECT_LE(cache_memory_bytes(), 2 * kRegion);
    for (uint64_t b = 0; b < 40; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    EXPECT_LE(cache_memory_bytes(), 2 * kRegion) << "40 blocks read through a 2 MiB cache";
    EXPECT_EQ(cache_get_memory_stats().fresh_regions, fresh) << "a reader asked the system for memory";
    cache_init(0);
    EXPECT_EQ(cache_memory_bytes(), 0u);
    EXPECT_EQ(cache_get_memory_stats().target, 0u);
}

TEST_F(CacheTest, LimitHoldsEightyBlocksAndEvictsLeastRecent) {
    cache_init_ready(50);
    EXPECT_EQ(cache_byte_limit(), 41943040);
    ImageDev d(tmp.file("e.img"), kSectors, 'E');
    for (uint64_t b = 0; b < 80; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 1));
    EXPECT_EQ(cache_block_count(), 80u);
    EXPECT_EQ(cache_bytes_in_use(), 80 * kCacheBlockCharge);
    ASSERT_TRUE(read_ok(&d.dev, 0, 1));  // block 0 becomes the most recent
    ASSERT_TRUE(read_ok(&d.dev, 80 * 1024, 1));
    EXPECT_EQ(cache_block_count(), 80u);
    EXPECT_TRUE(cache_holds('E', 0));
    EXPECT_FALSE(cache_holds('E', 1024));  // the least recent went
    EXPECT_TRUE(cache_holds('e', 80 * 1024));
    EXPECT_LE(cache_bytes_in_use(), cache_byte_limit() + kCacheBlockCharge);
}

TEST_F(CacheTest, PartialLastBlockIsServedAndCached) {
    cache_init_ready(50);
    ImageDev d(tmp.file("e.img"), kSectors, 'E');
    EXPECT_TRUE(read_ok(&d.dev, 100 * 1024, 6));
    EXPECT_TRUE(cache_holds('E', 100 * 1024));
    EXPECT_TRUE(read_ok(&d.dev, 100 * 1024 - 10, 16));  // across into the partial block
    EXPECT_EQ(d.dev.cache_hits.load(), 1u);
}

TEST_F(CacheTest, DrivesKeepSeparateBlocksAndConnectionsShareThem) {
    make_image(tmp.file("f.img"), 2048);
    // Drive F holds other bytes at the same sectors.
    {
        std::fstream f(tmp.file("f.img"), std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> z(2048 * 512, 0x11);
        f.write(z.data(), static_cast<std::streamsize>(z.size()));
    }
    cache_init_ready(50);
    ImageDev e1(tmp.file("e.img"), kSectors, 'E'), e2(tmp.file("e.img"), kSectors, 'E');
    ImageDev f(tmp.file("f.img"), 2048, 'F');
    ASSERT_TRUE(read_ok(&e1.dev, 0, 8));
    std::vector<uint8_t> b(512);
    ASSERT_EQ(cache_read(&f.dev, 0, 1, b.data()), 0);
    EXPECT_EQ(b, std::vector<uint8_t>(512, 0x11));
    EXPECT_EQ(f.dev.cache_hits.load(), 0u);
    ASSERT_TRUE(read_ok(&e2.dev, 0, 8));
    EXPECT_EQ(e2.dev.cache_hits.load(), 1u);
}

TEST_F(CacheTest, PartitionReadFailureFailsTheRead) {
    cache_init_ready(50);
    ImageDev d(tmp.file("e.img"), kSectors + 2048, 'E');  // claims more than the file holds
    std::vector<uint8_t> b(512);
    EXPECT_EQ(cache_read(&d.dev, kSectors + 1024, 1, b.data()), -1);
    EXPECT_EQ(cache_read(&d.dev, 0, 1, nullptr), -1);
    cache_init(0);
    EXPECT_EQ(cache_read(&d.dev, kSectors + 1024, 1, b.data()), -1);
}

// Readers racing over a cache much smaller than the data: every read returns
// the partition's bytes and the charge stays near the limit.
TEST_F(CacheTest, ConcurrentReadersUnderEviction) {
    cache_init_ready(12);  // 2 MiB: four blocks
    std::atomic<bool> bad{false};
    std::atomic<int64_t> peak{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; ++t) {
        th.emplace_back([&, t] {
            ImageDev d(tmp.file("e.img"), kSectors, 'E');
            std::mt19937 rng(t);
            for (int i = 0; i < 150 && !bad; ++i) {
                uint64_t lba = rng() % (kSectors - 64);
                if (!read_ok(&d.dev, lba, 1 + rng() % 64)) bad = true;
                int64_t now = cache_bytes_in_use();
                int64_t p = peak.load();
                while (now > p && !peak.compare_exchange_weak(p, now)) {
                }
            }
        });
    }
    for (auto& x : th) x.join();
    EXPECT_FALSE(bad);
    EXPECT_LE(peak.load(), cache_byte_limit() + 4 * kCacheBlockCharge);
}

// Releasing the cache while readers copy from it must not pull blocks from
// under them (run under AddressSanitizer to see a use after free).
TEST_F(CacheTest, ReleaseDuringReads) {
    cache_init_ready(100);
    std::atomic<bool> stop{false}, bad{false};
    std::vector<std::thread> th;
    for (int t = 0; t < 3; ++t) {
        th.emplace_back([&, t] {
            ImageDev d(tmp.file("e.img"), kSectors, 'E');
            std::mt19937 rng(100 + t);
            while (!stop && !bad) {
                if (!read_ok(&d.dev, (rng() % 16) * 1024, 2048)) bad = true;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        Freeraw_mem_refresh();
        std::this_thread::yield();
    }
    stop = true;
    for (auto& x : th) x.join();
    EXPECT_FALSE(bad);
    Freeraw_mem_refresh();
    EXPECT_EQ(cache_block_count(), 0u);
    EXPECT_EQ(cache_bytes_in_use(), 0);
}

// A fill hook that counts partition reads. Its first read holds until the
// other readers wait on the block, so they all miss it at once; it may fail
// that read or release the cache meanwhile.
struct FillScript {
    static inline std::atomic<int> reads{0};
    static inline size_t expect_waiting = 0;
    static inline bool fail_first = false;
    static inline bool fail_all = false;
    static inline bool release_first = false;

    static int fill(block_device* dev, void* buf, size_t len, uint64_t offset) {
        const int n = ++reads;
        if (n == 1) {
            // Bounded: a broken single-flight shows up as a wrong count, not a hang.
            for (int i = 0; i < 5000 && cache_waiting_readers() < expect_waiting; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (release_first) Freeraw_mem_refresh();
        }
        if (fail_all || (fail_first && n == 1)) return -1;
        return plat::file_pread(dev->part, buf, len, offset);
    }
};

class SingleFlightTest : public CacheTest {
  protected:
    void SetUp() override {
        CacheTest::SetUp();
        FillScript::reads = 0;
        FillScript::expect_waiting = kThreads - 1;
        FillScript::fail_first = FillScript::fail_all = FillScript::release_first = false;
        cache_set_fill_hook(&FillScript::fill);
    }
    void TearDown() override {
        cache_set_fill_hook(nullptr);
        CacheTest::TearDown();
    }
    // kThreads readers of sectors inside block 2048 at once; how many succeed
    // with the partition's bytes, and the hits they counted.
    std::pair<int, uint64_t> race() {
        std::atomic<int> ok{0};
        std::atomic<uint64_t> hits{0};
        std::vector<std::thread> th;
        for (int t = 0; t < kThreads; ++t) {
            th.emplace_back([&, t] {
                ImageDev d(tmp.file("e.img"), kSectors, 'E');
                if (read_ok(&d.dev, 2048 + uint64_t(t) * 8, 8)) ++ok;
                hits += d.dev.cache_hits.load();
            });
        }
        for (auto& x : th) x.join();
        return {ok.load(), hits.load()};
    }
    static constexpr int kThreads = 8;
};

TEST_F(SingleFlightTest, SimultaneousMissesCostOneRead) {
    cache_init_ready(50);
    auto [ok, hits] = race();
    EXPECT_EQ(ok, kThreads);
    EXPECT_EQ(FillScript::reads.load(), 1);
    EXPECT_EQ(hits, uint64_t(kThreads - 1));  // the waiters were served without a read
    EXPECT_TRUE(cache_holds('E', 2048));
    EXPECT_EQ(cache_bytes_in_use(), kCacheBlockCharge);
    EXPECT_EQ(cache_waiting_readers(), 0u);
}

// A failing fill wakes its waiters; what they get depends on their own retry.
TEST_F(SingleFlightTest, FailedFillWakesWaiters) {
    struct Case {
        const char* name;
        bool fail_all;
        int ok;  // readers that end with the data
    } cases[] = {
        {"transient error: waiters read again and succeed", false, kThreads - 1},
        {"lasting error: every reader fails, none hangs", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        FillScript::fail_first = true;
        FillScript::fail_all = c.fail_all;
        cache_init_ready(50);
        auto [ok, hits] = race();
        EXPECT_EQ(ok, c.ok);
        EXPECT_GE(FillScript::reads.load(), 2);
        EXPECT_LE(FillScript::reads.load(), kThreads);
        EXPECT_EQ(cache_holds('E', 2048), !c.fail_all);
        EXPECT_EQ(cache_bytes_in_use(), c.fail_all ? 0 : kCacheBlockCharge);
        EXPECT_EQ(cache_waiting_readers(), 0u);
    }
}

// Releasing the cache while a block is pending: its waiters still get the
// data of that one read, and nothing stays charged.
TEST_F(SingleFlightTest, ReleaseWhilePending) {
    FillScript::release_first = true;
    cache_init_ready(50);
    auto [ok, hits] = race();
    EXPECT_EQ(ok, kThreads);
    EXPECT_EQ(FillScript::reads.load(), 1);
    EXPECT_FALSE(cache_holds('E', 2048));
    EXPECT_EQ(cache_block_count(), 0u);
    EXPECT_EQ(cache_bytes_in_use(), 0);
}


// The preparation of the cache's memory, held at one region by a gate in
// place of the step that makes a region resident.
struct PrepareGate {
    static inline std::mutex mu;
    static inline std::condition_variable cv;
    static inline int calls = 0;
    static inline int hold_at = 0;  // the call that waits for release(); 0: none
    static inline bool released = false;

    static void prepare(void* region) {
        {
            std::unique_lock<std::mutex> lk(mu);
            if (++calls == hold_at) {
                cv.notify_all();
                cv.wait(lk, [] { return released; });
            }
        }
        plat::mem_region_prepare(region);
    }
    static void arm(int at) {
        std::lock_guard<std::mutex> lk(mu);
        calls = 0;
        hold_at = at;
        released = false;
    }
    // Bounded: a preparation that never comes fails the test instead of hanging it.
    static bool wait_held() {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(60), [] { return calls >= hold_at; });
    }
    static void release() {
        {
            std::lock_guard<std::mutex> lk(mu);
            released = true;
        }
        cv.notify_all();
    }
    static int count() {
        std::lock_guard<std::mutex> lk(mu);
        return calls;
    }
};

// Until pred holds; false after 60 s.
template <class Pred>
bool wait_for(Pred pred) {
    for (int i = 0; i < 60000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Until a stop has asked the preparation to end (the gate still holds it).
bool wait_stopping() {
    return wait_for([] { return cache_get_memory_stats().stopping; });
}

class CacheMemoryTest : public CacheTest {
  protected:
    void SetUp() override {
        CacheTest::SetUp();
        PrepareGate::arm(0);
        cache_set_prepare_hook(&PrepareGate::prepare);
    }
    void TearDown() override {
        PrepareGate::release();
        cache_init(0);
        cache_set_prepare_hook(nullptr);
    }
    // Runs `stop` on a thread of its own while the gate holds the
    // preparation, releases the gate once the stop has asked it to end, and
    // waits for the stop.
    static void stop_while_held(const std::function<void()>& stop) {
        std::thread stopper(stop);
        EXPECT_TRUE(wait_stopping());
        PrepareGate::release();
        stopper.join();
    }
};

// A stop while a region is being prepared ends the preparation after that
// region, joins its thread and keeps or gives back what was prepared.
TEST_F(CacheMemoryTest, StopDuringPreparationEndsItAndJoins) {
    struct Case {
        const char* name;
        std::function<void()> stop;
        size_t kept;  // regions
    } cases[] = {
        {"the service's stop empties the cache: the memory stays for the refill", [] { Freeraw_mem_refresh(); }, 3},
        {"the cache turned off: the memory goes back", [] { cache_init(0); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache_init(0);
        PrepareGate::arm(3);
        cache_init(1034);  // 1 GiB, of which the gate lets two regions and a half by
        ASSERT_TRUE(PrepareGate::wait_held());
        EXPECT_TRUE(cache_get_memory_stats().preparing);
        stop_while_held(c.stop);
        const cache_memory_stats st = cache_get_memory_stats();
        EXPECT_FALSE(st.preparing);
        EXPECT_FALSE(st.stopping);
        EXPECT_EQ(PrepareGate::count(), 3) << "a region was prepared after the stop";
        EXPECT_EQ(cache_memory_bytes(), c.kept * kRegion);
        cache_memory_wait_prepared();  // returns at once: nothing runs
    }
}

// A new size while the preparation runs: it ends, what lies beyond the new
// limit goes back, and the preparation goes on up to the new limit; a larger
// size prepares the difference, a smaller one prepares nothing.
TEST_F(CacheMemoryTest, SizeChangeDuringPreparation) {
    PrepareGate::arm(2);
    cache_init(200);  // 190 MiB: 95 regions
    ASSERT_TRUE(PrepareGate::wait_held());
    stop_while_held([] { cache_init(30); });  // 20 MiB: 10 regions
    cache_memory_wait_prepared();
    EXPECT_EQ(cache_get_memory_stats().target, 10 * kRegion);
    EXPECT_EQ(cache_memory_bytes(), 10 * kRegion);
    EXPECT_EQ(PrepareGate::count(), 10) << "every region prepared once";

    cache_init_ready(60);  // 50 MiB: 25 regions
    EXPECT_EQ(cache_memory_bytes(), 25 * kRegion);
    EXPECT_EQ(PrepareGate::count(), 25);
    cache_init_ready(20);  // 10 MiB: 5 regions and one kept spare
    EXPECT_EQ(cache_memory_bytes(), 6 * kRegion);
    EXPECT_EQ(PrepareGate::count(), 25);
}

// Reads while the preparation is held: none waits for it. The blocks read
// into the prepared memory stay; those beyond it share the ring, whose
// oldest block gives its slot to the next, so the reader asks the system for
// the ring's memory only. Once the preparation is done, the cache holds all.
TEST_F(CacheMemoryTest, ReadsDuringPreparationNeverWaitForIt) {
    ImageDev d(tmp.file("e.img"), kSectors, 'E');
    PrepareGate::arm(2);
    cache_init(50);  // 80 blocks; a ring of 32
    ASSERT_TRUE(PrepareGate::wait_held());  // one region (four blocks) is ready
    const cache_memory_stats before = cache_get_memory_stats();
    for (uint64_t b = 0; b < 40; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    const cache_memory_stats st = cache_get_memory_stats();
    EXPECT_TRUE(st.preparing);
    EXPECT_EQ(st.ring_fills - before.ring_fills, 36u);
    EXPECT_EQ(st.fresh_regions - before.fresh_regions, 8u) << "the ring's 32 blocks";
    EXPECT_EQ(cache_memory_bytes(), 9 * kRegion);
    for (uint64_t b = 0; b < 40; ++b)
        EXPECT_EQ(cache_holds('E', b * 1024), b < 4 || b >= 8) << "block " << b;
    for (uint64_t b = 0; b < 4; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    EXPECT_EQ(d.dev.cache_hits.load(), 4u);

    PrepareGate::release();
    cache_memory_wait_prepared();
    EXPECT_EQ(cache_memory_bytes(), 20 * kRegion) << "the ring's memory counts toward the limit's";
    for (uint64_t b = 0; b < 40; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    EXPECT_EQ(cache_block_count(), 40u);
    EXPECT_EQ(cache_get_memory_stats().fresh_regions, st.fresh_regions);
    EXPECT_EQ(cache_memory_bytes(), 20 * kRegion);
}

// A ring region that comes wholly free while the preparation runs (its
// blocks were evicted while a send held them, and the sends ended) stays in
// the ring: were it to join the cache's memory, the ring would take a new
// region from the system, and the reader would pay for that first touch.
TEST_F(CacheMemoryTest, RingRegionFreedDuringPreparationStaysInTheRing) {
    ImageDev d(tmp.file("e.img"), kSectors, 'E');
    PrepareGate::arm(2);
    cache_init(50);  // 80 blocks; a ring of 32
    ASSERT_TRUE(PrepareGate::wait_held());  // one region (four blocks) is ready
    const cache_memory_stats before = cache_get_memory_stats();
    for (uint64_t b = 0; b < 36; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    ASSERT_EQ(cache_get_memory_stats().fresh_regions - before.fresh_regions, 8u) << "the ring's 32 blocks";

    // Sends hold the ring's first region (blocks 4 to 7) while the next
    // reads evict them.
    cache_hold hold;
    std::vector<uint8_t> scratch(8 * 512);
    for (uint64_t b = 4; b < 8; ++b) {
        std::vector<sg_entry> sg;
        ASSERT_EQ(cache_read_sg(&d.dev, b * 1024, 8, scratch.data(), &hold, &sg), 0);
    }
    for (uint64_t b = 36; b < 40; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    for (uint64_t b = 4; b < 8; ++b) EXPECT_FALSE(cache_holds('E', b * 1024)) << "block " << b;
    hold.blocks.clear();  // the sends end: the region is wholly free

    for (uint64_t b = 40; b < 48; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    const cache_memory_stats st = cache_get_memory_stats();
    EXPECT_TRUE(st.preparing);
    EXPECT_EQ(st.fresh_regions - before.fresh_regions, 8u) << "the reader took new memory beyond the ring's";
    EXPECT_EQ(st.ring_fills - before.ring_fills, 32u + 4u + 8u);
    for (uint64_t b = 0; b < 4; ++b) EXPECT_TRUE(cache_holds('E', b * 1024)) << "block " << b;

    PrepareGate::release();
    cache_memory_wait_prepared();
    EXPECT_EQ(cache_memory_bytes(), 20 * kRegion) << "the ring's memory counts toward the limit's";
    for (uint64_t b = 0; b < 48; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    EXPECT_EQ(cache_get_memory_stats().fresh_regions, st.fresh_regions);
}

// Readers (some reading ahead) while the size changes and the cache is
// emptied over and over, each change stopping a preparation under way and
// starting the next: every read returns the partition's bytes, and the
// cache turned off leaves no memory and no thread behind.
TEST_F(CacheMemoryTest, ReadersWhilePreparationsStartAndStop) {
    cache_set_prepare_hook(nullptr);
    std::atomic<bool> stop{false}, bad{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> th;
    for (int t = 0; t < 3; ++t) {
        th.emplace_back([&, t] {
            ImageDev d(tmp.file("e.img"), kSectors, 'E');
            if (t == 0) d.dev.partition_path = tmp.file("e.img");  // sequential, reading ahead
            std::mt19937 rng(200 + t);
            uint64_t lba = 0;
            while (!stop && !bad) {
                lba = t == 0 ? (lba + 256) % (kSectors - 256) : rng() % (kSectors - 256);
                if (!read_ok(&d.dev, lba, 256)) bad = true;
                ++reads;
            }
        });
    }
    const int sizes[] = {30, 60, 12, 45, 0, 50};
    for (int i = 0; i < 18 && !bad; ++i) {
        if (i % 3 == 2)
            Freeraw_mem_refresh();
        else
            cache_init(sizes[i % 6]);
        // Some reads between changes, whatever the machine's speed.
        const uint64_t at = reads.load();
        while (reads.load() < at + 20 && !bad) std::this_thread::yield();
    }
    stop = true;
    for (auto& x : th) x.join();
    EXPECT_FALSE(bad);
    cache_readahead_wait();
    cache_init(0);
    EXPECT_FALSE(cache_get_memory_stats().preparing);
    EXPECT_EQ(cache_memory_bytes(), 0u);
}

// Whether the calling thread runs at the system's idle priority.
bool at_idle_priority() {
#ifdef _WIN32
    return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_IDLE;
#else
    return sched_getscheduler(0) == SCHED_IDLE;
#endif
}

// Counts the regions prepared at idle priority and at any other, each
// taking 50 ms, so reads of a file in the page cache outrun it.
struct PriorityProbe {
    static inline std::atomic<int> idle{0}, other{0};
    static void prepare(void* region) {
        (at_idle_priority() ? idle : other).fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        plat::mem_region_prepare(region);
    }
    static int total() { return idle.load() + other.load(); }
};

// Fresh memory costs processor time that a read outrunning the preparation
// needs itself. While blocks take ring memory the preparation's main thread
// gives way and only its helper prepares, at the system's idle priority;
// with no reads, or no patience, the helper prepares nothing. Whether the
// helper gets a processor is the machine's business, so the reads go on
// until it has prepared one region (a busy machine only makes that slower).
TEST_F(CacheMemoryTest, PreparationGivesWayToReadsThatOutrunIt) {
    struct Case {
        const char* name;
        bool reads;
        int patience_ms;
        bool helper_prepares;
    } cases[] = {
        {"reads outrun it: the idle helper prepares", true, 600000, true},
        {"no patience: the main thread prepares beside the reads", true, 0, false},
        {"no reads: the main thread prepares", false, 600000, false},
    };
    cache_set_prepare_hook(&PriorityProbe::prepare);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache_init(0);
        cache_set_preparation_patience(c.patience_ms);
        PriorityProbe::idle = 0;
        PriorityProbe::other = 0;
        const cache_memory_stats before = cache_get_memory_stats();
        std::atomic<bool> stop{false};
        std::atomic<bool> bad{false};
        std::thread reader;
        struct joiner {
            std::atomic<bool>& stop;
            std::thread& t;
            ~joiner() {
                stop = true;
                if (t.joinable()) t.join();
            }
        } join_reader{stop, reader};
        cache_init(c.reads ? 200 : 50);  // 95 or 20 regions, 50 ms each
        if (c.reads) {
            reader = std::thread([&] {
                ImageDev d(tmp.file("e.img"), kSectors, 'E');
                for (uint64_t b = 0; !stop; b = (b + 1) % 100)
                    if (!read_ok(&d.dev, b * 1024, 8)) bad = true;
            });
            ASSERT_TRUE(wait_for([&] { return cache_get_memory_stats().ring_fills - before.ring_fills >= 8; }))
                << "the reads never outran the preparation";
        }
        if (c.helper_prepares) {
            EXPECT_TRUE(wait_for([&] { return PriorityProbe::idle.load() >= 1; }))
                << "no region was prepared at idle priority while the reads outran it";
        } else if (c.reads) {
            // A while of reads: a third of the regions.
            EXPECT_TRUE(wait_for([&] { return PriorityProbe::total() >= 30; }));
        } else {
            cache_memory_wait_prepared();
            EXPECT_EQ(cache_memory_bytes(), 20 * kRegion);
        }
        stop = true;
        if (reader.joinable()) reader.join();
        EXPECT_FALSE(bad);
        cache_init(0);  // ends the preparation; the probe's counts are final
        const cache_memory_stats st = cache_get_memory_stats();
        EXPECT_EQ(uint64_t(PriorityProbe::idle.load()), st.idle_regions - before.idle_regions)
            << "the helper, and only the helper, prepares at idle priority";
        if (!c.helper_prepares) {
            EXPECT_EQ(PriorityProbe::idle.load(), 0) << "the helper prepared with nobody to give way to";
        }
    }
    cache_set_preparation_patience(-1);
}

}  // namespace
