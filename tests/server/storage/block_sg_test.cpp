// Block layer, the send side: a read described as a list gives exactly the
// bytes of the copying read, with the partition's sectors left in the cache
// blocks and only the overlay's, sector 0's and uncached ones in the buffer.
#include <gtest/gtest.h>

#include "server/storage/Block.h"
#include "server/storage/Myrbtree.h"
#include "storage_test_util.h"

using namespace storage_test;

namespace {

constexpr uint64_t kSectors = 5000;

// A FAT32-looking sector 0, so the disk serves its patched boot copy.
std::vector<uint8_t> fat32_boot() {
    std::vector<uint8_t> s(512);
    fill_sector(s.data(), 0);
    s[14] = 32;
    s[15] = 0;
    s[16] = 2;
    std::memcpy(s.data() + 82, "FAT32   ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

class BlockSgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_overlay_wait_ms = 5000;
        const auto boot = fat32_boot();
        make_image(tmp.file("d.img"), kSectors, boot.data());
        plat::set_drive_map({{'D', tmp.file("d.img")}});
    }
    void TearDown() override {
        cache_readahead_wait();
        cache_init(0);
        plat::set_drive_map({});
    }
    // A connection's device with the client's own writes at 102 and 1030-1031.
    block_device* client_disk() {
        block_device* d = dev_attach_device(0, "D:", kSectors);
        EXPECT_EQ(dev_open_overlay(d, tmp.str(), "10.0.0.7", 1), 1);
        std::vector<uint8_t> mine(2 * 512, 0x5A);
        EXPECT_EQ(bdrv_write(d, 102, 1, mine.data()), 0);
        EXPECT_EQ(bdrv_write(d, 1030, 2, mine.data()), 0);
        return d;
    }
    TempDir tmp;
};

std::vector<uint8_t> joined(const std::vector<sg_entry>& list) {
    std::vector<uint8_t> all;
    for (const auto& e : list) {
        auto* p = static_cast<const uint8_t*>(e.addr);
        all.insert(all.end(), p, p + e.len);
    }
    return all;
}

// Each case reads [lba, lba + count) both ways on its own pair of devices
// (the first sector-0 read also stores the boot copy in the overlay).
TEST_F(BlockSgTest, ListGivesTheBytesOfTheCopyingRead) {
    struct Case {
        const char* name;
        uint64_t lba;
        uint32_t count;
        int cache_mb;
        size_t max_entries;
        // Expected list: entries in the buffer (at their place), and in all.
        size_t in_buf;
        size_t entries;
    } cases[] = {
        // sector 0 | 1-101 | 102 | 103-1023 | 1024-1029 | 1030-1031 | 1032-2047
        {"sector 0, overlay and cache mixed", 0, 2048, 50, 64, 3, 7},
        {"cache only, across a block boundary", 2000, 100, 50, 64, 0, 2},
        {"overlay only", 1030, 2, 50, 64, 1, 1},
        {"cache off: all in the buffer, one entry", 0, 2048, 10, 64, 1, 1},
        {"too many pieces: copied into the buffer", 0, 2048, 50, 4, 1, 1},
        {"just enough pieces", 0, 2048, 50, 7, 3, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache_init_ready(c.cache_mb);
        block_device* ref = client_disk();
        std::vector<uint8_t> want(size_t(c.count) * 512);
        ASSERT_EQ(bdrv_read(ref, c.lba, c.count, want.data()), 0);
        dev_close_device(ref, 0);

        block_device* d = client_disk();
        std::vector<uint8_t> buf(size_t(c.count) * 512, 0xEE);
        cache_hold hold;
        std::vector<sg_entry> list{{3, nullptr}};  // an entry of the caller's stays as it was
        ASSERT_EQ(bdrv_read_sg(d, c.lba, c.count, buf.data(), &hold, &list, c.max_entries), 0);
        ASSERT_EQ(list.front().len, 3u);
        list.erase(list.begin());
        EXPECT_EQ(joined(list), want);
        EXPECT_EQ(list.size(), c.entries);
        size_t in_buf = 0, at = 0;
        for (const auto& e : list) {
            auto* p = static_cast<uint8_t*>(e.addr);
            if (p >= buf.data() && p < buf.data() + buf.size()) {
                ++in_buf;
                EXPECT_EQ(p, buf.data() + at) << "a buffer entry sits at its own place";
            }
            at += e.len;
        }
        EXPECT_EQ(in_buf, c.in_buf);
        EXPECT_EQ(d->boot_pending, c.lba == 0 ? 0 : 1) << "sector 0 read: boot copy stored";
        dev_close_device(d, 0);
    }
}

// A partition read that fails is the same failure as in the copying read.
TEST_F(BlockSgTest, FailedPartitionReadIsReported) {
    cache_init_ready(50);
    block_device* d = dev_attach_device(0, "D:", kSectors + 4096);  // claims more than the image
    ASSERT_EQ(dev_open_overlay(d, tmp.str(), "10.0.0.8", 1), 1);
    std::vector<uint8_t> buf(2048 * 512);
    cache_hold hold;
    std::vector<sg_entry> list;
    std::vector<uint8_t> copy(2048 * 512);
    EXPECT_EQ(bdrv_read(d, kSectors + 1024, 2048, copy.data()), -3);
    EXPECT_EQ(bdrv_read_sg(d, kSectors + 1024, 2048, buf.data(), &hold, &list, 64), -3);
    dev_close_device(d, 0);
}

}  // namespace
