// Read cache, the send side: reads described in place (lists into the cache
// blocks, held for the send) and the background read-ahead of sequential
// readers (bounded by the limit, never for random access, safe when a
// connection ends or the cache is released while it runs).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "server/storage/Myrbtree.h"
#include "storage_test_util.h"

using namespace storage_test;

namespace {

// A device reading an image file. `second` is the path read-ahead opens for
// its own handle (the partition path); empty leaves read-ahead without one.
struct SeqDev {
    block_device dev;
    SeqDev(const std::string& path, uint64_t sectors, char letter, const std::string& second) {
        dev.drive_letter = letter;
        dev.size = sectors;
        dev.partition_path = second;
        EXPECT_EQ(plat::volume_open(path, &dev.part), 0);
    }
    ~SeqDev() { plat::file_close(&dev.part); }
};

// Demand fills (the connection's own partition reads), counted.
std::atomic<int> g_demand_fills{0};
int counting_fill(block_device* dev, void* buf, size_t len, uint64_t offset) {
    ++g_demand_fills;
    return plat::file_pread(dev->part, buf, len, offset);
}

// Whether the list describes exactly the sectors lba.. of the pattern.
bool list_is(const std::vector<sg_entry>& list, uint64_t lba, uint32_t count) {
    std::vector<uint8_t> all;
    for (const auto& e : list) {
        auto* p = static_cast<const uint8_t*>(e.addr);
        all.insert(all.end(), p, p + e.len);
    }
    if (all.size() != size_t(count) * 512) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (!sector_is(all.data() + size_t(i) * 512, lba + i)) return false;
    return true;
}

class CacheSendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        make_image(image(), kSectors);
        g_demand_fills = 0;
        cache_set_fill_hook(&counting_fill);
        cache_set_readahead(kReadAheadBlocks);
    }
    void TearDown() override {
        cache_readahead_wait();
        cache_set_fill_hook(nullptr);
        cache_init(0);
    }
    std::string image() const { return tmp.file("e.img"); }
    static constexpr uint64_t kBlocks = 40;
    static constexpr uint64_t kSectors = kBlocks * 1024 + 6;  // and a partial block
    TempDir tmp;
};

// A list into the cache: one entry per block touched, the block's own bytes,
// the scratch area untouched; a miss is one partition read and its block is
// what the list points at. With the cache off the data lands in scratch.
TEST_F(CacheSendTest, ListsPointIntoCacheBlocks) {
    struct Case {
        uint64_t lba;
        uint32_t count;
        int cache_mb;
        size_t entries;
        bool in_scratch;
    } cases[] = {
        {8, 16, 50, 1, false},
        {1020, 16, 50, 2, false},  // 4 sectors of block 0, 12 of block 1024
        {0, 2048, 50, 2, false},
        {3000, 2048, 50, 3, false},
        {kBlocks * 1024, 6, 50, 1, false},  // the partial last block
        {1020, 16, 10, 1, true},            // cache off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lba << "+" << c.count << " cache " << c.cache_mb);
        cache_init_ready(c.cache_mb);
        g_demand_fills = 0;
        SeqDev d(image(), kSectors, 'E', "");
        std::vector<uint8_t> scratch(size_t(c.count) * 512, 0xEE);
        cache_hold hold;
        std::vector<sg_entry> list;
        ASSERT_EQ(cache_read_sg(&d.dev, c.lba, c.count, scratch.data(), &hold, &list), 0);
        EXPECT_EQ(list.size(), c.entries);
        EXPECT_TRUE(list_is(list, c.lba, c.count));
        if (c.in_scratch) {
            EXPECT_EQ(list[0].addr, scratch.data());
            EXPECT_TRUE(hold.blocks.empty());
            continue;
        }
        EXPECT_EQ(scratch, std::vector<uint8_t>(scratch.size(), 0xEE)) << "copied after all";
        EXPECT_EQ(g_demand_fills.load(), int(c.entries)) << "one partition read per missed block";
        EXPECT_EQ(hold.blocks.size(), c.entries);
        EXPECT_EQ(d.dev.cache_lookups.load(), c.entries);
        // Served again: the same blocks, no partition read, every lookup a hit.
        std::vector<sg_entry> again;
        cache_hold hold2;
        ASSERT_EQ(cache_read_sg(&d.dev, c.lba, c.count, scratch.data(), &hold2, &again), 0);
        ASSERT_EQ(again.size(), list.size());
        for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(again[i].addr, list[i].addr);
        EXPECT_EQ(g_demand_fills.load(), int(c.entries));
        EXPECT_EQ(d.dev.cache_hits.load(), c.entries);
    }
}

// The data a list describes stays valid while it is held, whatever happens
// to the cache meanwhile: release, and eviction by other reads. (Under
// AddressSanitizer a freed block shows as a use after free.)
TEST_F(CacheSendTest, HeldBlocksOutliveReleaseAndEviction) {
    cache_init_ready(12);  // 2 MiB: reading on evicts everything held below
    cache_set_readahead(0);
    SeqDev d(image(), kSectors, 'E', "");
    std::vector<uint8_t> scratch(2048 * 512);
    cache_hold hold;
    std::vector<sg_entry> list;
    ASSERT_EQ(cache_read_sg(&d.dev, 3000, 2048, scratch.data(), &hold, &list), 0);
    Freeraw_mem_refresh();
    EXPECT_EQ(cache_bytes_in_use(), 0);
    for (uint64_t b = 10; b < 30; ++b) ASSERT_TRUE(read_ok(&d.dev, b * 1024, 8));
    EXPECT_FALSE(cache_holds('E', 2048));
    EXPECT_TRUE(list_is(list, 3000, 2048));
    hold.blocks.clear();
    EXPECT_LE(cache_bytes_in_use(), cache_byte_limit() + kCacheBlockCharge);
}

// A reader going on in sequence finds the blocks read ahead from its second
// read on (256 KiB at least): the partition reads of its own are the blocks
// before that and the first block of that read; the pool reads all others.
TEST_F(CacheSendTest, SequentialReaderIsReadAhead) {
    struct Case {
        const char* name;
        uint32_t sectors_per_read;
        bool lists;
        int own_reads;
    } cases[] = {
        {"64 KiB copies", 128, false, 1},
        {"1 MiB lists", 2048, true, 3},  // blocks 0 and 1, then block 2 while the pool reads 3
        {"4 KiB lists", 8, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache_init_ready(50);
        cache_readahead_wait();
        const auto before = cache_get_readahead_stats();
        g_demand_fills = 0;
        SeqDev d(image(), kSectors, 'E', image());
        std::vector<uint8_t> buf(size_t(c.sectors_per_read) * 512);
        for (uint64_t lba = 0; lba < kSectors; lba += c.sectors_per_read) {
            const uint32_t n = uint32_t(std::min<uint64_t>(c.sectors_per_read, kSectors - lba));
            if (c.lists) {
                cache_hold hold;
                std::vector<sg_entry> list;
                ASSERT_EQ(cache_read_sg(&d.dev, lba, n, buf.data(), &hold, &list), 0);
                ASSERT_TRUE(list_is(list, lba, n)) << lba;
            } else {
                ASSERT_TRUE(read_ok(&d.dev, lba, n)) << lba;
            }
        }
        cache_readahead_wait();
        const auto after = cache_get_readahead_stats();
        EXPECT_EQ(g_demand_fills.load(), c.own_reads);
        EXPECT_EQ(after.started - before.started, kBlocks + 1 - c.own_reads)
            << "each other block once";
        EXPECT_EQ(after.filled - before.filled, kBlocks + 1 - c.own_reads);
        EXPECT_EQ(after.failed, before.failed);
        EXPECT_EQ(d.dev.cache_hits.load(), d.dev.cache_lookups.load() - c.own_reads);
        EXPECT_EQ(cache_bytes_in_use(), int64_t(kBlocks + 1) * kCacheBlockCharge);
    }
}

// Reads that jump about start no read-ahead, whatever their size; a device
// whose partition cannot be opened a second time reads on without one.
TEST_F(CacheSendTest, NoReadAheadForRandomAccess) {
    struct Case {
        const char* name;
        uint32_t max_sectors;
        std::string second;
    } cases[] = {
        {"small random reads", 64, "same"},
        {"1 MiB random reads", 2048, "same"},
        {"sequential, no second handle", 0, "/nonexistent/qv-image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache_init_ready(50);
        cache_readahead_wait();
        const auto before = cache_get_readahead_stats();
        SeqDev d(image(), kSectors, 'E', c.second == "same" ? image() : c.second);
        std::mt19937 rng(7);
        for (int i = 0; i < 300; ++i) {
            uint64_t lba;
            uint32_t n;
            if (c.max_sectors == 0) {
                n = 128;
                lba = uint64_t(i) * n;
            } else {
                n = 1 + rng() % c.max_sectors;
                // Never within a block of where the previous read ended.
                lba = (uint64_t(i % 2 ? 3 : 23) + rng() % 8) * 1024 + rng() % 1024;
            }
            ASSERT_TRUE(read_ok(&d.dev, lba, n)) << i;
        }
        cache_readahead_wait();
        EXPECT_EQ(cache_get_readahead_stats().started, before.started);
    }
}

// A sequential reader through a cache smaller than the data: read-ahead
// evicts only what nobody uses and never takes the charge past the limit;
// only a demand miss may pass it, by one block.
TEST_F(CacheSendTest, ReadAheadStaysUnderTheLimit) {
    cache_init_ready(30);  // 20 MiB, 40 blocks: fewer than the image holds
    SeqDev d(image(), kSectors, 'E', image());
    std::atomic<bool> stop{false};
    std::atomic<int64_t> peak{0};
    std::thread sampler([&] {
        while (!stop) {
            const int64_t now = cache_bytes_in_use();
            if (now > peak) peak = now;
            std::this_thread::yield();
        }
    });
    for (int pass = 0; pass < 2; ++pass)
        for (uint64_t lba = 0; lba + 256 <= kSectors; lba += 256)
            ASSERT_TRUE(read_ok(&d.dev, lba, 256));
    cache_readahead_wait();
    stop = true;
    sampler.join();
    EXPECT_GT(cache_get_readahead_stats().filled, 0u);
    EXPECT_LE(peak.load(), cache_byte_limit() + kCacheBlockCharge);
    EXPECT_LE(cache_bytes_in_use(), cache_byte_limit());
}

// Read-ahead through a second handle whose reads fail past a point: the
// failed blocks leave the cache, readers that waited for them read for
// themselves, and every read returns the partition's bytes.
TEST_F(CacheSendTest, FailedReadAheadLeavesNoBlock) {
    const std::string shorter = tmp.file("short.img");
    std::filesystem::copy_file(image(), shorter);
    std::filesystem::resize_file(shorter, 8 * 1024 * 512);  // blocks 0 to 7 only
    cache_init_ready(50);
    const auto before = cache_get_readahead_stats();
    SeqDev d(image(), kSectors, 'E', shorter);
    for (uint64_t lba = 0; lba < kSectors; lba += 512)
        ASSERT_TRUE(read_ok(&d.dev, lba, uint32_t(std::min<uint64_t>(512, kSectors - lba)))) << lba;
    cache_readahead_wait();
    const auto after = cache_get_readahead_stats();
    EXPECT_GT(after.failed, before.failed);
    EXPECT_GE(g_demand_fills.load(), int(kBlocks - 8))
        << "the blocks read ahead in vain were read again";
    for (uint64_t b = 0; b <= kBlocks; ++b) EXPECT_TRUE(cache_holds('E', b * 1024)) << b;
    EXPECT_EQ(cache_bytes_in_use(), int64_t(kBlocks + 1) * kCacheBlockCharge);
    for (uint64_t b = 0; b <= kBlocks; ++b) EXPECT_TRUE(read_ok(&d.dev, b * 1024, 6)) << b;
}

// Sequential readers on one drive, some holding lists while they read on,
// while the cache is released under them and their devices end with reads
// ahead still in flight: every byte right, nothing left over. (Run under
// ThreadSanitizer and AddressSanitizer.)
TEST_F(CacheSendTest, ReadersReleaseAndEndingDevicesRace) {
    cache_init_ready(16);  // 6 MiB: eviction all the time
    cache_set_fill_hook(nullptr);
    std::atomic<bool> bad{false};
    std::vector<std::thread> th;
    for (int t = 0; t < 4; ++t) {
        th.emplace_back([&, t] {
            for (int round = 0; round < 3 && !bad; ++round) {
                SeqDev d(image(), kSectors, 'E', image());
                std::vector<uint8_t> buf(256 * 512);
                cache_hold held;  // the previous read's blocks, still "being sent"
                std::vector<sg_entry> prev;
                uint64_t prev_lba = 0;
                const uint64_t start = uint64_t(t * 7 + round * 3) % kBlocks * 1024;
                for (uint64_t lba = start; lba + 256 <= kSectors && !bad; lba += 256) {
                    if (t % 2) {
                        cache_hold hold;
                        std::vector<sg_entry> list;
                        if (cache_read_sg(&d.dev, lba, 256, buf.data(), &hold, &list) != 0)
                            bad = true;
                        if (!prev.empty() && !list_is(prev, prev_lba, 256)) bad = true;
                        held = std::move(hold);
                        prev = std::move(list);
                        prev_lba = lba;
                    } else if (!read_ok(&d.dev, lba, 256)) {
                        bad = true;
                    }
                }
                // d ends here, with its reads ahead perhaps still running.
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        Freeraw_mem_refresh();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& x : th) x.join();
    EXPECT_FALSE(bad);
    cache_readahead_wait();
    EXPECT_LE(cache_bytes_in_use(), cache_byte_limit() + 4 * kCacheBlockCharge);
    Freeraw_mem_refresh();
    EXPECT_EQ(cache_bytes_in_use(), 0);
    EXPECT_EQ(cache_waiting_readers(), 0u);
}

}  // namespace
