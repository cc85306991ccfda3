// Read cache: block arithmetic, limit and LRU eviction, partial last block,
// concurrent readers, one partition read per missed block, release while reading.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
        cache_init(50);
        ImageDev d(tmp.file("e.img"), kSectors, 'E');
        EXPECT_TRUE(read_ok(&d.dev, c.lba, c.count));
        EXPECT_EQ(d.dev.cache_lookups.load(), c.lookups);
        EXPECT_EQ(d.dev.cache_hits.load(), 0u);
        EXPECT_TRUE(read_ok(&d.dev, c.lba, c.count));
        EXPECT_EQ(d.dev.cache_hits.load(), c.lookups);
    }
}

TEST_F(CacheTest, SmallSettingTurnsCacheOff) {
    cache_init(10);
    EXPECT_EQ(cache_byte_limit(), 0);
    ImageDev d(tmp.file("e.img"), kSectors, 'E');
    EXPECT_TRUE(read_ok(&d.dev, 1020, 16));
    EXPECT_EQ(d.dev.cache_lookups.load(), 0u);
    EXPECT_EQ(cache_block_count(), 0u);
}

// The blocks' memory: an evicted block's memory holds the next block, and an
// emptied cache (the update action's release) keeps its memory, so neither
// eviction nor the refill takes fresh memory from the system; a smaller
// limit and the cache turned off give it back.
TEST_F(CacheTest, BlockMemoryIsUsedAgain) {
    constexpr size_t kRegion = size_t(2) << 20;
    ImageDev d(tmp.file("e.img"), kSectors, 'E');
    cache_init(12);  // 2 MiB: four blocks
    for (uint64_t b = 0; b < 40; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    EXPECT_LE(cache_memory_bytes(), 3 * kRegion) << "40 blocks read through a 2 MiB cache";

    cache_init(50);  // 40 MiB
    for (uint64_t b = 0; b < 60; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    const size_t held = cache_memory_bytes();
    EXPECT_GE(held, 60 * size_t(kCacheBlockBytes));
    EXPECT_LE(held, 60 * size_t(kCacheBlockBytes) + kRegion);
    Freeraw_mem_refresh();
    EXPECT_EQ(cache_block_count(), 0u);
    EXPECT_EQ(cache_memory_bytes(), held) << "kept for the refill";
    for (uint64_t b = 0; b < 60; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    EXPECT_EQ(cache_memory_bytes(), held) << "the refill took fresh memory";

    cache_init(20);  // 10 MiB: what lies beyond it goes back
    EXPECT_LE(cache_memory_bytes(), 10 * size_t(1 << 20) + 2 * kRegion);
    cache_init(0);
    EXPECT_EQ(cache_memory_bytes(), 0u);
}

TEST_F(CacheTest, LimitHoldsEightyBlocksAndEvictsLeastRecent) {
    cache_init(50);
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
    cache_init(50);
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
    cache_init(50);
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
    cache_init(50);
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
    cache_init(12);  // 2 MiB: four blocks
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
    cache_init(100);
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
    cache_init(50);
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
        cache_init(50);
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
    cache_init(50);
    auto [ok, hits] = race();
    EXPECT_EQ(ok, kThreads);
    EXPECT_EQ(FillScript::reads.load(), 1);
    EXPECT_FALSE(cache_holds('E', 2048));
    EXPECT_EQ(cache_block_count(), 0u);
    EXPECT_EQ(cache_bytes_in_use(), 0);
}

}  // namespace
