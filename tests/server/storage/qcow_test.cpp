// Overlay image: layout, table cache, crash ordering, large files, I/O faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/error.h"
#include "platform/fspath.h"
#include "server/storage/Block_qcow.h"
#include "storage_test_util.h"

using namespace storage_test;

namespace {

constexpr uint64_t k10GiBSectors = 10ull * 1024 * 1024 * 1024 / 512;

// Counts and optionally fails the overlay's file writes: every write from
// the fail_at-th on (0-based) fails, as if the process had died there.
struct WriteTap {
    static inline std::atomic<int> calls{0};
    static inline int fail_at = -1;
    static inline bool fail_reads = false;
    static int pwrite(plat::file_handle h, const void* b, size_t n, uint64_t off) {
        int k = calls++;
        if (fail_at >= 0 && k >= fail_at) return plat::kErrNoSpace;
        return plat::file_pwrite(h, b, n, off);
    }
    static int pread(plat::file_handle h, void* b, size_t n, uint64_t off) {
        if (fail_reads) return plat::kErrGeneric;
        return plat::file_pread(h, b, n, off);
    }
    WriteTap(int fail = -1) {
        calls = 0;
        fail_at = fail;
        fail_reads = false;
        qcow_io = qcow_io_default;
        qcow_io.pread = pread;
        qcow_io.pwrite = pwrite;
    }
    ~WriteTap() { qcow_io = qcow_io_default; }
};

std::vector<uint8_t> filled(uint32_t sectors, uint8_t base) {
    std::vector<uint8_t> v(size_t(sectors) * 512);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(base + i / 512);
    return v;
}

class QcowTest : public ::testing::Test {
  protected:
    TempDir tmp;
};

TEST_F(QcowTest, NewOverlayHeaderAndL1Layout) {
    OverlayDev o(tmp.file("a.dat"), k10GiBSectors);
    ASSERT_EQ(o.create(), 0);
    const std::string p = o.dev.overlay_path;
    EXPECT_EQ(fs::file_size(p), 40u + 5120u * 8u);
    EXPECT_EQ(le64_at(p, 0), 32u);                   // backing name offset
    EXPECT_EQ(le64_at(p, 8) & 0xFFFFFFFFu, 6u);      // name length, reserved 0
    EXPECT_EQ(le64_at(p, 16), k10GiBSectors * 512);  // size in bytes
    EXPECT_EQ(le64_at(p, 24), 40u);                  // L1 offset: 32 + 6 rounded to 8
    auto name = read_file_bytes(p, 32, 6);
    EXPECT_EQ(std::string(name.begin(), name.end()), "\\\\.\\D:");
    ASSERT_EQ(o.open(), 0);
    EXPECT_EQ(o.dev.drv->l1_size, 5120);
}

TEST_F(QcowTest, FirstWriteInRangePlacesTableThenAlignedCluster) {
    OverlayDev o(tmp.file("a.dat"), k10GiBSectors);
    ASSERT_EQ(o.create(), 0);
    ASSERT_EQ(o.open(), 0);
    auto data = filled(1, 0x5A);
    ASSERT_EQ(qcow_write(&o.dev, 5000, 1, data.data()), 0);
    const std::string p = o.dev.overlay_path;
    const uint64_t l2 = 41000;                     // end of the fresh file, unaligned
    const uint64_t cluster = 74240;                // (41000 + 32768) rounded up to 512
    EXPECT_EQ(le64_at(p, 40 + 8 * 1), l2);         // L1 entry 1
    EXPECT_EQ(le64_at(p, l2 + 8 * 904), cluster);  // entry 904 of that table
    EXPECT_EQ(read_file_bytes(p, cluster, 512), data);
    EXPECT_EQ(fs::file_size(p), cluster + 512);

    // The same sector again reuses its cluster.
    auto again = filled(1, 0x33);
    ASSERT_EQ(qcow_write(&o.dev, 5000, 1, again.data()), 0);
    EXPECT_EQ(fs::file_size(p), cluster + 512);
    o.reopen();
    std::vector<uint8_t> back(512);
    ASSERT_EQ(qcow_read(&o.dev, 5000, 1, back.data()), 0);
    EXPECT_EQ(back, again);
}

TEST_F(QcowTest, ReadsMixHeldAndAbsentSectors) {
    OverlayDev o(tmp.file("a.dat"), 20000);
    ASSERT_EQ(o.create(), 0);
    ASSERT_EQ(o.open(), 0);
    auto a = filled(3, 1), b = filled(2, 9);
    ASSERT_EQ(qcow_write(&o.dev, 4094, 3, a.data()), 0);  // crosses a table boundary
    ASSERT_EQ(qcow_write(&o.dev, 4100, 2, b.data()), 0);
    o.reopen();
    std::vector<uint8_t> got(10 * 512);
    ASSERT_EQ(qcow_read(&o.dev, 4092, 10, got.data()), 0);
    std::vector<uint8_t> want(10 * 512, 0);
    std::copy(a.begin(), a.end(), want.begin() + 2 * 512);
    std::copy(b.begin(), b.end(), want.begin() + 8 * 512);
    EXPECT_EQ(got, want);
    uint64_t off = 0;
    EXPECT_EQ(qcow_extent(&o.dev, 4092, 10, &off), 2);  // absent run
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(qcow_extent(&o.dev, 4094, 10, &off), 2);  // held, stops at the range end
    EXPECT_NE(off, 0u);
}

TEST_F(QcowTest, OpenRejectsForeignOrBrokenFiles) {
    struct Case {
        const char* name;
        uint64_t sectors;
        const char* backing_written;
        int expected;
    } cases[] = {
        {"other partition", 4096, "\\\\.\\E:", -14},
        {"size zero", 0, "\\\\.\\D:", -15},
        {"name too long", 4096, nullptr, -14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string backing = c.backing_written ? c.backing_written : std::string(300, 'x');
        ASSERT_EQ(qcow_create(tmp.file("x.dat"), c.sectors, backing, 1), 0);
        OverlayDev o(tmp.file("x.dat"), c.sectors);
        EXPECT_EQ(o.open(), c.expected);
        EXPECT_EQ(o.dev.drv->fd, plat::kNoFile);
    }
    // A file that cannot be opened is not at fault: it is left alone.
    OverlayDev missing(tmp.file("none.dat"), 10);
    EXPECT_EQ(missing.open(), kStoreUnavailable);
    std::ofstream(plat::fs_path(tmp.file("short.dat"))) << "abc";
    OverlayDev shortf(tmp.file("short.dat"), 10);
    EXPECT_EQ(shortf.open(), -6);
    // A header promising a table the file does not hold.
    ASSERT_EQ(qcow_create(tmp.file("cut.dat"), k10GiBSectors, "\\\\.\\D:", 1), 0);
    fs::resize_file(tmp.file("cut.dat"), 1000);
    OverlayDev cut(tmp.file("cut.dat"), k10GiBSectors);
    EXPECT_EQ(cut.open(), -9);
    // An L1 table over the header: its first entry would overwrite the name offset.
    ASSERT_EQ(qcow_create(tmp.file("over.dat"), 4096, "\\\\.\\D:", 1), 0);
    {
        std::fstream f(tmp.file("over.dat"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(24);
        const char zero8[8] = {};
        f.write(zero8, 8);
    }
    OverlayDev over(tmp.file("over.dat"), 4096);
    EXPECT_EQ(over.open(), -9);
}

TEST_F(QcowTest, SeventeenthTableReplacesLeastUsedSlot) {
    OverlayDev o(tmp.file("a.dat"), 17 * 4096);
    ASSERT_EQ(o.create(), 0);
    ASSERT_EQ(o.open(), 0);
    auto d = filled(1, 7);
    for (uint64_t r = 0; r < 16; ++r) ASSERT_EQ(qcow_write(&o.dev, r * 4096, 1, d.data()), 0);
    std::vector<uint8_t> tmpbuf(512);
    for (uint64_t r = 0; r < 16; ++r)
        if (r != 11) {
            ASSERT_EQ(qcow_read(&o.dev, r * 4096, 1, tmpbuf.data()), 0);
        }
    ASSERT_EQ(qcow_write(&o.dev, 16 * 4096, 1, d.data()), 0);
    const qcow_state* s = o.dev.drv;
    std::set<uint64_t> cached(std::begin(s->l2_cache_offsets), std::end(s->l2_cache_offsets));
    EXPECT_EQ(cached.count(s->l1_table[11]), 0u);  // the only slot used once
    EXPECT_EQ(cached.count(s->l1_table[16]), 1u);
    EXPECT_EQ(cached.count(s->l1_table[0]), 1u);
    ASSERT_EQ(qcow_read(&o.dev, 11 * 4096, 1, tmpbuf.data()), 0);  // read back in from the file
    EXPECT_EQ(tmpbuf, d);
}

TEST_F(QcowTest, RunsOfNewSectorsAreWrittenTogether) {
    OverlayDev o(tmp.file("a.dat"), 20000);
    ASSERT_EQ(o.create(), 0);
    ASSERT_EQ(o.open(), 0);
    auto d = filled(64, 3);
    {
        WriteTap tap;
        ASSERT_EQ(qcow_write(&o.dev, 100, 64, d.data()), 0);
        EXPECT_EQ(tap.calls, 3);  // the clusters, the new table, the L1 entry
    }
    {
        WriteTap tap;
        ASSERT_EQ(qcow_write(&o.dev, 200, 64, d.data()), 0);
        EXPECT_EQ(tap.calls, 2);  // the clusters, the table entries
    }
    {
        WriteTap tap;
        ASSERT_EQ(qcow_write(&o.dev, 100, 64, d.data()), 0);
        EXPECT_EQ(tap.calls, 1);  // overwrite in place
    }
    o.reopen();
    std::vector<uint8_t> got(64 * 512);
    ASSERT_EQ(qcow_read(&o.dev, 200, 64, got.data()), 0);
    EXPECT_EQ(got, d);
}

// Whatever write the process dies at, every sector the overlay claims to hold
// reads back data that some write actually stored there, both through the
// state in memory and after reopening; a failed write reports -4.
TEST_F(QcowTest, CrashAtAnyWriteLeavesNoEntryPointingAtUnwrittenData) {
    struct Step {
        uint64_t sector;
        uint32_t count;
        uint8_t base;
    };
    const Step steps[] = {{4090, 11, 10}, {4080, 20, 60}, {9000, 3, 120}, {4085, 4, 200}};
    int total = 0;
    {
        OverlayDev o(tmp.file("clean.dat"), 3 * 4096);
        ASSERT_EQ(o.create(), 0);
        ASSERT_EQ(o.open(), 0);
        WriteTap tap;
        for (const auto& st : steps) {
            auto d = filled(st.count, st.base);
            ASSERT_EQ(qcow_write(&o.dev, st.sector, st.count, d.data()), 0);
        }
        total = tap.calls;
    }
    ASSERT_GT(total, 6);
    for (int crash = 0; crash < total; ++crash) {
        SCOPED_TRACE("crash at write " + std::to_string(crash));
        OverlayDev o(tmp.file("c.dat"), 3 * 4096);
        ASSERT_EQ(o.create(), 0);
        ASSERT_EQ(o.open(), 0);
        // allowed[s] = contents a completed or interrupted write may have left.
        std::map<uint64_t, std::set<uint8_t>> allowed;
        std::set<uint64_t> must_hold;
        {
            WriteTap tap(crash);
            for (const auto& st : steps) {
                auto d = filled(st.count, st.base);
                for (uint32_t k = 0; k < st.count; ++k)
                    allowed[st.sector + k].insert(static_cast<uint8_t>(st.base + k));
                int rc = qcow_write(&o.dev, st.sector, st.count, d.data());
                if (rc != 0) {
                    EXPECT_EQ(rc, kStoreNoSpace);  // the tap fails as a full disk does
                    break;
                }
                for (uint32_t k = 0; k < st.count; ++k) must_hold.insert(st.sector + k);
            }
        }
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            for (uint64_t s = 4070; s < 9010; ++s) {
                uint64_t off = 0;
                ASSERT_GE(qcow_extent(&o.dev, s, 1, &off), 1);
                if (off == 0) {
                    EXPECT_EQ(must_hold.count(s), 0u) << "sector " << s << " lost";
                    continue;
                }
                std::vector<uint8_t> b(512);
                ASSERT_EQ(qcow_read(&o.dev, s, 1, b.data()), 0);
                ASSERT_TRUE(allowed.count(s)) << "sector " << s << " held but never written";
                EXPECT_TRUE(allowed[s].count(b[0]) &&
                            std::all_of(b.begin(), b.end(), [&](uint8_t x) { return x == b[0]; }))
                    << "sector " << s << " points at data never stored";
            }
        };
        check("in memory");
        o.reopen();
        check("reopened");
    }
}

TEST_F(QcowTest, TablesPlacedPastFourGiB) {
    OverlayDev o(tmp.file("big.dat"), k10GiBSectors);
    ASSERT_EQ(o.create(), 0);
    const uint64_t five = 5ull << 30;
    fs::resize_file(o.dev.overlay_path, five);  // sparse
    ASSERT_EQ(o.open(), 0);
    auto d = filled(2, 77);
    ASSERT_EQ(qcow_write(&o.dev, 123456, 2, d.data()), 0);
    const uint64_t l2 = le64_at(o.dev.overlay_path, 40 + 8 * (123456 / 4096));
    EXPECT_EQ(l2, five);
    EXPECT_GT(le64_at(o.dev.overlay_path, l2 + 8 * (123456 % 4096)), five);
    o.reopen();
    std::vector<uint8_t> got(1024);
    ASSERT_EQ(qcow_read(&o.dev, 123456, 2, got.data()), 0);
    EXPECT_EQ(got, d);
}

TEST_F(QcowTest, TableReadFailureIsAnErrorNotZeros) {
    OverlayDev o(tmp.file("a.dat"), 8192);
    ASSERT_EQ(o.create(), 0);
    ASSERT_EQ(o.open(), 0);
    auto d = filled(1, 5);
    ASSERT_EQ(qcow_write(&o.dev, 7, 1, d.data()), 0);
    o.reopen();  // empty table cache: the next lookup must read the file
    WriteTap tap;
    tap.fail_reads = true;
    std::vector<uint8_t> b(512, 0xEE);
    // A read that fails is not damage: reported as such, never as zeros.
    EXPECT_EQ(qcow_read(&o.dev, 7, 1, b.data()), kStoreReadError);
    uint64_t off = 0;
    EXPECT_EQ(qcow_extent(&o.dev, 7, 1, &off), kStoreReadError);
    EXPECT_EQ(qcow_write(&o.dev, 8, 1, d.data()), kStoreReadError);
    EXPECT_EQ(get_cluster_offset(&o.dev, 7, 0), 0u);
}

// Entries pointing into the header or the L1 table are damage: reported as
// overlay failures, and the header is never written over.
TEST_F(QcowTest, DamagedEntriesAreErrorsAndNeverOverwriteTheHeader) {
    struct Case {
        const char* name;
        bool patch_l1;  // else the L2 entry of sector 5
        uint64_t value;
    } cases[] = {{"cluster in the header", false, 8}, {"table in the header", true, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayDev o(tmp.file("dmg.dat"), 8192);
        ASSERT_EQ(o.create(), 0);
        ASSERT_EQ(o.open(), 0);
        auto d = filled(1, 9);
        ASSERT_EQ(qcow_write(&o.dev, 5, 1, d.data()), 0);
        const uint64_t l2 = o.dev.drv->l1_table[0];
        qcow_close(&o.dev);
        {
            std::fstream f(o.dev.overlay_path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(c.patch_l1 ? 40 : l2 + 8 * 5));
            f.write(reinterpret_cast<const char*>(&c.value), 8);
        }
        const auto header = read_file_bytes(o.dev.overlay_path, 0, 48);
        ASSERT_EQ(o.open(), 0);
        std::vector<uint8_t> b(512);
        EXPECT_EQ(qcow_read(&o.dev, 5, 1, b.data()), -4);
        EXPECT_EQ(qcow_write(&o.dev, 5, 1, d.data()), -4);
        EXPECT_EQ(read_file_bytes(o.dev.overlay_path, 0, 48), header);
    }
}

TEST_F(QcowTest, GetClusterOffsetAllocatesStoredZeros) {
    OverlayDev o(tmp.file("a.dat"), 8192);
    ASSERT_EQ(o.create(), 0);
    ASSERT_EQ(o.open(), 0);
    EXPECT_EQ(get_cluster_offset(&o.dev, 300, 0), 0u);
    const uint64_t c = get_cluster_offset(&o.dev, 300, 1);
    ASSERT_NE(c, 0u);
    EXPECT_EQ(read_file_bytes(o.dev.overlay_path, c, 512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(get_cluster_offset(&o.dev, 300, 1), c);
}

// The table cache takes its memory a slot at a time without moving: after
// open it holds no table, and tables read back through every slot (and
// through eviction) return what was written to them.
TEST_F(QcowTest, TableCacheGrowsInPlaceAndServesEveryTable) {
    constexpr uint64_t kTables = kQcowCacheSlots + 4;
    OverlayDev o(tmp.file("g.dat"), kTables * 4096);
    ASSERT_EQ(o.create(), 0);
    ASSERT_EQ(o.open(), 0);
    for (uint64_t r = 0; r < kTables; ++r) {
        auto d = filled(1, static_cast<uint8_t>(r * 3));
        ASSERT_EQ(qcow_write(&o.dev, r * 4096 + r, 1, d.data()), 0);
    }
    o.reopen();
    EXPECT_EQ(o.dev.drv->l2_cache.size(), 0u);  // an idle overlay holds no table pages
    const uint64_t* area = nullptr;
    std::vector<uint8_t> got(512);
    for (int pass = 0; pass < 2; ++pass) {
        for (uint64_t r = 0; r < kTables; ++r) {
            SCOPED_TRACE(r);
            ASSERT_EQ(qcow_read(&o.dev, r * 4096 + r, 1, got.data()), 0);
            EXPECT_EQ(got, filled(1, static_cast<uint8_t>(r * 3)));
            ASSERT_EQ(qcow_read(&o.dev, r * 4096 + r + 1, 1, got.data()), 0);
            EXPECT_EQ(got, std::vector<uint8_t>(512, 0));  // not held: zeros, not another table's bytes
            if (!area) area = o.dev.drv->l2_cache.data();
            EXPECT_EQ(o.dev.drv->l2_cache.data(), area);  // growth never moved the slots
        }
    }
    EXPECT_EQ(o.dev.drv->l2_cache.size(), size_t(kQcowCacheSlots) * kQcowL2Entries);
}

}  // namespace
