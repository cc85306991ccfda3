// Block layer: sector-0 rules per file system, composition of overlay and
// partition, overlay lifetime across connections, disk sizing.
#include "server/storage/Block.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/error.h"
#include "server/storage/Myrbtree.h"
#include "storage_test_util.h"
#include "platform/fspath.h"

using namespace storage_test;

namespace {

constexpr uint64_t kDiskSectors = 3000;

enum class Boot { Ntfs, Fat32, Fat16, NoReserved, NoFats };

std::vector<uint8_t> boot_sector(Boot kind) {
    std::vector<uint8_t> s(512);
    fill_sector(s.data(), 0);
    s[510] = 0x55;
    s[511] = 0xAA;
    auto put = [&](size_t at, const char* t) { std::memcpy(s.data() + at, t, std::strlen(t)); };
    s[14] = 32;  // reserved sectors
    s[15] = 0;
    s[16] = 2;  // FATs
    put(3, "MSDOS5.0");
    switch (kind) {
        case Boot::Ntfs:
            put(3, "NTFS    ");
            s[14] = 0;
            break;
        case Boot::Fat32:
            put(82, "FAT32   ");
            break;
        case Boot::Fat16:
            s[14] = 1;
            put(54, "FAT16   ");
            put(82, "xxxxxxxx");
            break;
        case Boot::NoReserved:
            s[14] = 0;
            put(82, "FAT32   ");
            break;
        case Boot::NoFats:
            s[16] = 0;
            put(82, "FAT32   ");
            break;
    }
    return s;
}

class BlockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cache_init_ready(50);
        g_overlay_wait_ms = 5000;
    }
    void TearDown() override {
        cache_init(0);
        plat::set_drive_map({});
    }
    // Maps drive D to a fresh image whose sector 0 is `boot`.
    void image(const std::vector<uint8_t>& boot, uint64_t sectors = kDiskSectors) {
        make_image(tmp.file("d.img"), sectors, boot.data());
        Freeraw_mem_refresh();  // the partition changed under the cache
        plat::set_drive_map({{'D', tmp.file("d.img")}});
    }
    block_device* attach(uint64_t size = kDiskSectors) { return dev_attach_device(0, "D:", size); }
    int open(block_device* d, uint32_t newfile = 0) {
        return dev_open_overlay(d, tmp.str(), "192.168.0.21", newfile);
    }
    int open(block_device* d, const overlay_rules& rules) {
        return dev_open_overlay(d, tmp.str(), "192.168.0.21", rules);
    }
    std::vector<uint8_t> read(block_device* d, uint64_t lba, uint32_t n) {
        std::vector<uint8_t> b(size_t(n) * 512);
        EXPECT_EQ(bdrv_read(d, lba, n, b.data()), 0);
        return b;
    }
    TempDir tmp;
};

TEST_F(BlockTest, SectorZeroPerFileSystem) {
    struct Case {
        Boot kind;
        int32_t fs_kind;
        bool zeros;
    } cases[] = {
        {Boot::Ntfs, kFsNtfs, false},     {Boot::Fat32, kFsBootCopy, false},
        {Boot::Fat16, kFsBootCopy, true}, {Boot::NoReserved, kFsBootCopy, true},
        {Boot::NoFats, kFsOther, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        auto boot = boot_sector(c.kind);
        image(boot);
        block_device* d = attach();
        EXPECT_EQ(d->fs_kind, c.fs_kind);
        EXPECT_EQ(d->boot_pending, c.fs_kind == kFsBootCopy ? 1 : 0);
        ASSERT_EQ(open(d, 1), 1);
        auto s0 = read(d, 0, 2);
        if (c.zeros) {
            EXPECT_EQ(std::vector<uint8_t>(s0.begin(), s0.begin() + 512),
                      std::vector<uint8_t>(512, 0));
        } else if (c.kind != Boot::Fat32) {
            EXPECT_EQ(std::vector<uint8_t>(s0.begin(), s0.begin() + 512), boot);
        }
        EXPECT_TRUE(sector_is(s0.data() + 512, 1));
        dev_close_device(d, 0);
    }
}

TEST_F(BlockTest, Fat32SectorZeroIsPatchedAndStaysPatched) {
    auto boot = boot_sector(Boot::Fat32);
    image(boot);
    block_device* d = attach();
    ASSERT_EQ(open(d, 1), 1);
    auto s0 = read(d, 0, 1);
    EXPECT_TRUE(std::equal(s0.begin(), s0.begin() + 90, boot.begin()));
    EXPECT_EQ(s0[90], 0x0E);
    EXPECT_EQ(s0[90 + 28], 0xFE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&s0[90 + 29]), 28),
              "This is not a bootable disk.");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&s0[435]), 21), "\r\nNTLDR is compressed");
    EXPECT_EQ(s0[456], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&s0[457]), 33),
              "\r\nPress Ctrl+Alt+Del to restart\r\n");
    EXPECT_EQ(s0[490], 0);
    EXPECT_EQ(s0[510], 0x55);
    EXPECT_EQ(s0[511], 0xAA);
    // The first read stored the copy as the overlay's sector 0.
    EXPECT_EQ(d->boot_pending, 0);
    EXPECT_NE(get_cluster_offset(d, 0, 0), 0u);
    std::vector<uint8_t> mine(512, 0x42);
    ASSERT_EQ(bdrv_write(d, 0, 1, mine.data()), 0);
    EXPECT_EQ(read(d, 0, 1), s0);
    dev_close_device(d, 0);
}

TEST_F(BlockTest, NtfsSectorZeroFollowsTheClientsWrite) {
    auto boot = boot_sector(Boot::Ntfs);
    image(boot);
    block_device* d = attach();
    ASSERT_EQ(open(d, 1), 1);
    EXPECT_EQ(read(d, 0, 1), boot);
    std::vector<uint8_t> mine(512, 0x42);
    ASSERT_EQ(bdrv_write(d, 0, 1, mine.data()), 0);
    EXPECT_EQ(read(d, 0, 1), mine);
    dev_close_device(d, 0);
}

TEST_F(BlockTest, ReadTakesWrittenSectorsFromTheOverlay) {
    image(boot_sector(Boot::Ntfs));
    block_device* d = attach();
    ASSERT_EQ(open(d, 1), 1);
    std::vector<uint8_t> mine(512, 0x42);
    ASSERT_EQ(bdrv_write(d, 102, 1, mine.data()), 0);
    auto b = read(d, 100, 8);
    for (uint64_t s = 100; s < 108; ++s) {
        const uint8_t* p = b.data() + (s - 100) * 512;
        if (s == 102)
            EXPECT_TRUE(std::equal(mine.begin(), mine.end(), p));
        else
            EXPECT_TRUE(sector_is(p, s)) << s;
    }
    // Nothing of the write reached the partition or the cache.
    std::vector<uint8_t> raw(512);
    ASSERT_EQ(cache_read(d, 102, 1, raw.data()), 0);
    EXPECT_TRUE(sector_is(raw.data(), 102));
    dev_close_device(d, 0);
}

TEST_F(BlockTest, OverlayFailureIsReportedNotServedAsPartition) {
    image(boot_sector(Boot::Ntfs));
    block_device* d = attach();
    ASSERT_EQ(open(d, 1), 1);
    std::vector<uint8_t> mine(512, 0x42);
    ASSERT_EQ(bdrv_write(d, 5000 % kDiskSectors, 1, mine.data()), 0);
    qcow_close(d);             // forget the tables...
    ASSERT_EQ(open(d, 0), 1);  // ...and reload them
    qcow_io.pread = [](plat::file_handle, void*, size_t, uint64_t) { return -1; };
    std::vector<uint8_t> b(512);
    // A failed read of a sound overlay is a read error, not its fault.
    EXPECT_EQ(bdrv_read(d, 5000 % kDiskSectors, 1, b.data()), kStoreReadError);
    EXPECT_EQ(d->overlay_failed, 0);
    qcow_io = qcow_io_default;
    // A table entry that does not check out is the overlay's fault.
    d->drv->l1_table[0] = 8;  // inside the header
    d->drv->l2_cache_offsets[0] = 0;
    std::fill(std::begin(d->drv->l2_cache_offsets), std::end(d->drv->l2_cache_offsets), 0);
    EXPECT_EQ(bdrv_read(d, 5000 % kDiskSectors, 1, b.data()), -4);
    EXPECT_EQ(d->overlay_failed, 1);
    dev_close_device(d, 0);
}

// What a reconnecting client sees of its earlier writes: only an overlay at
// fault, the update action and, where the start-afresh rules apply, the size
// limit start it afresh; a session that merely failed keeps it.
TEST_F(BlockTest, OverlayLifetimeAcrossConnections) {
    struct Case {
        const char* name;
        int32_t previous_result;
        bool overlay_at_fault;
        bool renew;
        bool size_limit;
        bool grow_past_limit;
        bool sees_write;
    } cases[] = {
        {"plain reconnect", -1, false, false, true, false, true},
        {"update action", -1, false, true, true, false, false},
        {"session failed around a sound overlay", -4, false, false, true, false, true},
        {"overlay at fault", -4, true, false, true, false, false},
        {"grown too large, rules apply", 0, false, false, true, true, false},
        {"grown too large, ended without a Logout", -1, false, false, false, true, true},
    };
    image(boot_sector(Boot::Ntfs));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        block_device* d = attach();
        ASSERT_EQ(open(d, 1), 1);
        std::vector<uint8_t> mine(512, 0x42);
        ASSERT_EQ(bdrv_write(d, 7, 1, mine.data()), 0);
        const std::string path = d->overlay_path;
        EXPECT_EQ(path, tmp.str() + "192.168.0.210.dat");
        d->overlay_failed = c.overlay_at_fault ? 1 : 0;
        dev_close_device(d, c.previous_result);
        EXPECT_EQ(fs::exists(path), !c.overlay_at_fault);
        if (c.grow_past_limit) fs::resize_file(path, kOverlayMaxBytes + 1);

        block_device* again = attach();
        overlay_rules rules;
        rules.renew = c.renew;
        rules.size_limit = c.size_limit;
        ASSERT_EQ(open(again, rules), 1);
        auto b = read(again, 7, 1);
        EXPECT_EQ(b == mine, c.sees_write);
        if (!c.sees_write) {
            EXPECT_TRUE(sector_is(b.data(), 7));
        }
        dev_close_device(again, 0);
    }
}

// An overlay made for a partition of another size does not check out: it is
// started afresh at once instead of ending the session.
TEST_F(BlockTest, OverlayOfAnotherSizeIsStartedAfresh) {
    image(boot_sector(Boot::Ntfs));
    block_device* d = attach();
    ASSERT_EQ(open(d, 1), 1);
    std::vector<uint8_t> mine(512, 0x42);
    ASSERT_EQ(bdrv_write(d, 7, 1, mine.data()), 0);
    dev_close_device(d, 0);
    block_device* bigger = attach(kDiskSectors + 1);
    ASSERT_EQ(open(bigger, 0), 1);
    EXPECT_EQ(le64_at(bigger->overlay_path, 16), (kDiskSectors + 1) * 512);
    EXPECT_TRUE(sector_is(read(bigger, 7, 1).data(), 7));
    dev_close_device(bigger, 0);
}

TEST_F(BlockTest, BrokenOverlayIsRecreatedOnce) {
    image(boot_sector(Boot::Ntfs));
    std::ofstream(plat::fs_path(tmp.str() + "192.168.0.210.dat")) << "not an overlay";
    block_device* d = attach();
    EXPECT_EQ(open(d, 0), 1);
    dev_close_device(d, 0);
}

TEST_F(BlockTest, ReconnectWaitsForTheEndingConnection) {
    image(boot_sector(Boot::Ntfs));
    block_device* old_conn = attach();
    ASSERT_EQ(open(old_conn, 1), 1);
    std::vector<uint8_t> mine(512, 0x42);
    ASSERT_EQ(bdrv_write(old_conn, 9, 1, mine.data()), 0);

    block_device* new_conn = attach();
    std::atomic<int> rc{99};
    std::thread t([&] { rc = open(new_conn, 0); });
    for (int i = 0; i < 1000 && overlay_claims_waiting() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(overlay_claims_waiting(), 1u);
    EXPECT_EQ(rc.load(), 99);  // still waiting
    old_conn->overlay_failed = 1;    // the old session's overlay was at fault: it goes
    dev_close_device(old_conn, -4);
    t.join();
    ASSERT_EQ(rc.load(), 1);
    EXPECT_TRUE(sector_is(read(new_conn, 9, 1).data(), 9));  // fresh overlay

    g_overlay_wait_ms = 50;
    block_device* third = attach();
    EXPECT_EQ(open(third, 0), -1);  // new_conn never lets go
    third->overlay_failed = 1;
    dev_close_device(third, -4);  // must not delete the file new_conn holds
    EXPECT_TRUE(fs::exists(new_conn->overlay_path));
    dev_close_device(new_conn, 0);
}

// A disk that cannot be opened, is empty or has no device is not served; it
// keeps none of the others out.
TEST_F(BlockTest, DiskSizingSizesEveryDiskItCanOpen) {
    make_image(tmp.file("d.img"), 2048);
    make_image(tmp.file("f.img"), 4096);
    make_image(tmp.file("empty.img"), 0);
    uint64_t sizes[8];
    std::vector<disk_probe> probes;
    const std::vector<std::string> devices = {tmp.file("d.img"), tmp.file("missing.img"), "",
                                              tmp.file("empty.img"), tmp.file("f.img")};
    EXPECT_EQ(update_dev_size(devices, sizes, &probes), 2);
    const uint64_t want[8] = {2048, 0, 0, 0, 4096, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sizes[i], want[i]) << "disk " << i;
    ASSERT_EQ(probes.size(), devices.size());
    EXPECT_EQ(probes[1].code, plat::kErrNotFound);
    EXPECT_NE(probes[1].why.find("cannot open " + tmp.file("missing.img")), std::string::npos)
        << probes[1].why;
    EXPECT_EQ(probes[2].code, plat::kErrNotFound);
    EXPECT_TRUE(probes[3].empty);
    EXPECT_EQ(probes[4].code, 0);
    EXPECT_TRUE(probes[4].why.empty());
}

#ifndef _WIN32
// A device that never answers its open (a FIFO with no writer stands in for
// a stalled disk) is named within the bound, the others are sized all the
// same, and asking again while it still hangs costs no second wait.
TEST_F(BlockTest, HungDiskIsNamedWithinTheBound) {
    make_image(tmp.file("d.img"), 2048);
    const std::string fifo = tmp.file("stalled.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int saved = g_disk_probe_ms.load();
    g_disk_probe_ms = 300;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<disk_probe> p = probe_disks({fifo, tmp.file("d.img")});
    const auto first = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].code, plat::kErrTimedOut);
    EXPECT_NE(p[0].why.find(fifo + " did not answer within 0.3 s"), std::string::npos) << p[0].why;
    EXPECT_EQ(p[1].code, 0);
    EXPECT_EQ(p[1].sectors, 2048u);
    EXPECT_GE(first, std::chrono::milliseconds(300));
    // Still hung: reported at once (the earlier probe's thread still waits).
    g_disk_probe_ms = 60000;
    t0 = std::chrono::steady_clock::now();
    p = probe_disks({fifo});
    EXPECT_EQ(p[0].code, plat::kErrTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    // The device answers again: once the waiting thread has its answer, a
    // new probe sees the device as it is.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        p = probe_disks({fifo});
    } while (p[0].code == plat::kErrTimedOut && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(10)), true));
    EXPECT_TRUE(p[0].empty) << p[0].why;  // a FIFO has no size
    ::close(writer);
    g_disk_probe_ms = saved;
}
#endif

TEST_F(BlockTest, UnopenablePartitionFailsBaseReads) {
    block_device* d = dev_attach_device(0, "Q:", 100);
    EXPECT_EQ(d->part, plat::kNoFile);
    EXPECT_EQ(d->fs_kind, kFsBootCopy);
    ASSERT_EQ(open(d, 1), 1);
    std::vector<uint8_t> b(1024);
    EXPECT_EQ(bdrv_read(d, 0, 1, b.data()), 0);  // sector 0: zeros from memory
    EXPECT_EQ(bdrv_read(d, 1, 1, b.data()), -3);
    dev_close_device(d, 0);
}

}  // namespace
