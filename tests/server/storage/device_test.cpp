// SCSI disk emulation: identification, capacity, mode pages, LUN list,
// sense data, range checks and READ/WRITE served in buffer-sized pieces.
#include "server/storage/device.h"

#include <gtest/gtest.h>

#include "server/iscsi/Iscsi.h"
#include "server/iscsi/Parameters.h"
#include "server/storage/Block.h"
#include "server/storage/Myrbtree.h"
#include "server/target/Myutil.h"
#include "storage_test_util.h"

using namespace storage_test;

// A stand-in for the session engine, which this test does not link.
iscsi_target_settings iscsi_settings_get() {
    iscsi_target_settings s;
    s.target_iqn = "iqn.2011-04.cn.qvshare:storage:test";
    return s;
}

namespace {

// The initiator's write data; hand_out gives it to the WRITE piece by piece,
// as the session engine's target_transfer_data does.
std::vector<uint8_t> g_out_data;
int g_transfer_calls = 0;

int hand_out(void*, scsi_cmd* cmd, sg_entry* list, int count) {
    ++g_transfer_calls;
    for (int i = 0; i < count; ++i) {
        if (cmd->bytes_recv + list[i].len > g_out_data.size()) return -1;
        std::memcpy(list[i].addr, g_out_data.data() + cmd->bytes_recv, list[i].len);
        cmd->bytes_recv += list[i].len;
    }
    return 0;
}

// The fields a connection keeps for the storage layer, which sees them
// through storage_conn.
struct TestConn {
    std::vector<block_device*> devices;
    uint64_t lun_size_table[8] = {};
    std::string client_ip, temp_folder;
    std::function<bool(const std::string&)> renewal_due;
    std::function<void(const std::string&)> renewed;
    std::vector<uint8_t> data_buf;
    std::unique_ptr<uint8_t[]> transfer_buf{new uint8_t[kTransferBufferSize]()};
    std::vector<sg_entry> read_list;
    cache_hold read_hold;
    read_progress rd{};
    bool read_pending = false;
    std::atomic<uint64_t> bytes_read{0}, bytes_written{0};

    storage_conn view() {
        return storage_conn{
            devices,     lun_size_table, client_ip,  temp_folder,        0,         1,
            renewal_due, renewed,        data_buf,   transfer_buf.get(), read_list, read_hold,
            rd,          read_pending,   bytes_read, bytes_written,      0,         hand_out,
            nullptr};
    }
    ~TestConn() {
        for (block_device* dev : devices)
            if (dev) dev_close_device(dev, 0);
    }
};

}  // namespace

namespace {

constexpr uint64_t kSectors = 6000;

struct Cdb {
    uint8_t b[16] = {};
};

Cdb cdb6(uint8_t op, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0, uint8_t b4 = 0) {
    Cdb c;
    c.b[0] = op;
    c.b[1] = b1;
    c.b[2] = b2;
    c.b[3] = b3;
    c.b[4] = b4;
    return c;
}
Cdb rw10(uint8_t op, uint32_t lba, uint16_t n) {
    Cdb c;
    c.b[0] = op;
    for (int i = 0; i < 4; ++i) c.b[2 + i] = uint8_t(lba >> (24 - 8 * i));
    c.b[7] = uint8_t(n >> 8);
    c.b[8] = uint8_t(n);
    return c;
}
Cdb rw16(uint8_t op, uint64_t lba, uint32_t n) {
    Cdb c;
    c.b[0] = op;
    for (int i = 0; i < 8; ++i) c.b[2 + i] = uint8_t(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) c.b[10 + i] = uint8_t(n >> (24 - 8 * i));
    return c;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        make_image(tmp.file("d.img"), kSectors);
        make_image(tmp.file("e.img"), 2048);
        plat::set_drive_map({{'D', tmp.file("d.img")}, {'E', tmp.file("e.img")}});
        cache_init_ready(50);
        g_write_pause_ms = 0;
        conn.temp_folder = tmp.str();
        conn.client_ip = "10.0.0.5";
        conn.data_buf.resize(8192, 0xCC);  // stale bytes must never leave
        ASSERT_EQ(dev_attach(conn.view(), 0, "D:", kSectors), 0);
        ASSERT_EQ(dev_attach(conn.view(), 1, "E:", 2048), 0);
    }
    void TearDown() override {
        g_write_pause_ms = 10;
        cache_init(0);
        plat::set_drive_map({});
    }
    // Runs one command; returns device_command's result.
    int run(const Cdb& c, int lun = 0, uint32_t trans_len = 0) {
        cdb = c;
        cmd = scsi_cmd{};
        cmd.cdb = cdb.b;
        cmd.lun = uint64_t(lun) << 32;
        cmd.trans_len = trans_len;
        return device_command(conn.view(), &cmd);
    }
    // The answer's bytes: a plain buffer, or the list gathered (a READ piece
    // points into cache blocks and the transfer buffer).
    const uint8_t* data() {
        if (!cmd.send_sg_len) return static_cast<const uint8_t*>(cmd.send_data);
        gathered = piece_bytes();
        return gathered.data();
    }
    std::vector<uint8_t> piece_bytes() const {
        std::vector<uint8_t> all;
        const auto* sg = static_cast<const sg_entry*>(cmd.send_data);
        for (int i = 0; i < cmd.send_sg_len; ++i) {
            const auto* p = static_cast<const uint8_t*>(sg[i].addr);
            all.insert(all.end(), p, p + sg[i].len);
        }
        return all;
    }
    std::vector<uint8_t> gathered;
    // Sense key / ASC / ASCQ of a CHECK CONDITION answer.
    void expect_sense(uint8_t key, uint8_t asc, uint8_t ascq = 0) {
        ASSERT_EQ(cmd.status, 0x02);
        EXPECT_EQ(cmd.input, 0);
        ASSERT_EQ(cmd.length, 20u);
        const uint8_t* d = data();
        EXPECT_EQ(d[0] << 8 | d[1], 18);  // SenseLength
        EXPECT_EQ(d[2], 0x70);
        EXPECT_EQ(d[2 + 2], key);
        EXPECT_EQ(d[2 + 7], 10);
        EXPECT_EQ(d[2 + 12], asc);
        EXPECT_EQ(d[2 + 13], ascq);
    }
    void expect_good(uint32_t len) {
        EXPECT_EQ(cmd.status, 0);
        EXPECT_EQ(cmd.length, len);
        EXPECT_EQ(cmd.input, len ? 1 : 0);
    }
    TempDir tmp;
    TestConn conn;
    Cdb cdb;
    scsi_cmd cmd{};
};

TEST_F(DeviceTest, StandardInquiry) {
    for (uint32_t alloc : {36u, 96u}) {
        ASSERT_EQ(run(cdb6(0x12, 0, 0, 0, uint8_t(alloc)), 0, alloc), 0);
        expect_good(alloc);
        const uint8_t* d = data();
        EXPECT_EQ(d[0], 0x00);
        EXPECT_EQ(d[2], 0x03);
        EXPECT_EQ(d[4], 53);
        EXPECT_EQ(d[7], 0x60);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 8), 28),
                  "QUILLAN VIRTUAL-DISK    1000");
        for (uint32_t i = 58; i < alloc; ++i) EXPECT_EQ(d[i], 0) << i;
    }
    ASSERT_EQ(run(cdb6(0x12, 0, 0x80, 0, 255), 0, 255), 0);  // page code without EVPD
    expect_sense(0x05, 0x24);
}

TEST_F(DeviceTest, VitalProductDataPages) {
    ASSERT_EQ(run(cdb6(0x12, 1, 0x00, 0, 255), 0, 255), 0);
    expect_good(8);
    EXPECT_EQ(std::vector<uint8_t>(data(), data() + 8),
              (std::vector<uint8_t>{0, 0, 0, 4, 0x00, 0x80, 0x83, 0xB0}));

    ASSERT_EQ(run(cdb6(0x12, 1, 0x80, 0, 255), 0, 255), 0);
    ASSERT_EQ(cmd.length, 20u);
    const std::string serial0(reinterpret_cast<const char*>(data() + 4), data()[3]);
    EXPECT_EQ(serial0.size(), 16u);
    ASSERT_EQ(run(cdb6(0x12, 1, 0x80, 0, 255), 1, 255), 0);
    const std::string serial1(reinterpret_cast<const char*>(data() + 4), data()[3]);
    EXPECT_NE(serial0, serial1);

    ASSERT_EQ(run(cdb6(0x12, 1, 0x83, 0, 255), 0, 255), 0);
    const uint8_t* d = data();
    EXPECT_EQ(d[1], 0x83);
    EXPECT_EQ(d[4 + 1] & 0x0F, 3);  // NAA designator first
    EXPECT_EQ(d[4 + 4] >> 4, 3);    // locally assigned
    const std::vector<uint8_t> naa0(d + 8, d + 16);
    ASSERT_EQ(run(cdb6(0x12, 1, 0x83, 0, 255), 1, 255), 0);
    EXPECT_NE(naa0, std::vector<uint8_t>(data() + 8, data() + 16));

    // Stable for the same target, LUN and backing device in a new connection.
    TestConn other;
    other.temp_folder = tmp.str();
    other.client_ip = "10.0.0.6";
    other.data_buf.resize(8192);
    ASSERT_EQ(dev_attach(other.view(), 0, "D:", kSectors), 0);
    scsi_cmd c2{};
    Cdb q = cdb6(0x12, 1, 0x83, 0, 255);
    c2.cdb = q.b;
    ASSERT_EQ(device_command(other.view(), &c2), 0);
    EXPECT_EQ(naa0, std::vector<uint8_t>(static_cast<uint8_t*>(c2.send_data) + 8,
                                         static_cast<uint8_t*>(c2.send_data) + 16));

    ASSERT_EQ(run(cdb6(0x12, 1, 0xB0, 0, 255), 0, 255), 0);
    expect_good(64);
    EXPECT_EQ(be32(data() + 8), kMaxTransferBlocks);
    EXPECT_EQ(be32(data() + 12), kTransferBufferSize / 512);

    ASSERT_EQ(run(cdb6(0x12, 1, 0x89, 0, 255), 0, 255), 0);
    expect_sense(0x05, 0x24);
}

TEST_F(DeviceTest, CapacityAndBlockDescriptorBeyondTwoTiB) {
    struct Case {
        uint64_t sectors;
        uint32_t rc10_last;
        uint32_t descriptor_blocks;
    } cases[] = {
        {kSectors, kSectors - 1, kSectors},
        {(1ull << 32) + 5, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {1ull << 32, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        conn.lun_size_table[0] = c.sectors;
        conn.devices[0]->size = c.sectors;
        conn.devices[0]->opened = 1;  // no overlay needed for these commands
        conn.devices[0]->drv = new qcow_state;
        ASSERT_EQ(run(cdb6(0x25), 0, 8), 0);
        expect_good(8);
        EXPECT_EQ(be32(data()), c.rc10_last);
        EXPECT_EQ(be32(data() + 4), 512u);

        Cdb rc16;
        rc16.b[0] = 0x9E;
        rc16.b[1] = 0x10;
        rc16.b[13] = 32;
        ASSERT_EQ(run(rc16, 0, 32), 0);
        expect_good(32);
        EXPECT_EQ(be64(data()), c.sectors - 1);
        EXPECT_EQ(be32(data() + 8), 512u);

        ASSERT_EQ(run(cdb6(0x1A, 0, 0x00, 0, 255), 0, 255), 0);
        expect_good(12);
        EXPECT_EQ(be32(data() + 4), c.descriptor_blocks);
        plat::file_close(&conn.devices[0]->drv->fd);  // the overlay the command opened
        delete conn.devices[0]->drv;
        conn.devices[0]->drv = nullptr;
    }
    Cdb other_action;
    other_action.b[0] = 0x9E;
    other_action.b[1] = 0x11;
    ASSERT_EQ(run(other_action, 0, 32), 0);
    expect_sense(0x05, 0x24);
}

TEST_F(DeviceTest, ModeSensePages) {
    ASSERT_EQ(run(cdb6(0x1A, 0, 0x3F, 0, 255), 0, 255), 0);
    expect_good(120);
    const uint8_t* d = data();
    EXPECT_EQ(d[0], 119);
    EXPECT_EQ(d[2], 0x10);  // DPOFUA: overlay writes are write-through
    EXPECT_EQ(d[3], 8);
    EXPECT_EQ(d[12], 0x02);  // pages in ascending order
    EXPECT_EQ(d[12 + 16], 0x03);
    EXPECT_EQ(d[12 + 40], 0x04);
    EXPECT_EQ(d[12 + 40 + 4], uint8_t(kSectors >> 14));  // cylinders, low byte
    EXPECT_EQ(d[12 + 64], 0x08);
    EXPECT_EQ(d[12 + 84], 0x0A);
    EXPECT_EQ(d[12 + 96], 0x1C);

    ASSERT_EQ(run(cdb6(0x1A, 0x08, 0x08, 0, 255), 0, 255), 0);  // DBD, caching page
    expect_good(4 + 20);
    EXPECT_EQ(data()[3], 0);
    EXPECT_EQ(data()[4], 0x08);

    ASSERT_EQ(run(cdb6(0x1A, 0x08, 0x05, 0, 255), 0, 255), 0);  // unknown page: header only
    expect_good(4);

    // A short allocation length cuts the transfer; the header still states the whole length.
    ASSERT_EQ(run(cdb6(0x1A, 0, 0x3F, 0, 4), 0, 4), 0);
    expect_good(4);
    EXPECT_EQ(cmd.data_len, 4u);
    EXPECT_EQ(data()[0], 119);
}

// A disk the run could not size is not served; the ones after it are.
TEST_F(DeviceTest, ReportLunsListsEveryServedDisk) {
    conn.lun_size_table[0] = 0;
    conn.lun_size_table[3] = 100;
    ASSERT_EQ(run(cdb6(0xA0), 0, 64), 0);
    expect_good(24);
    EXPECT_EQ(be32(data()), 16u);
    EXPECT_EQ(data()[8 + 1], 1);
    EXPECT_EQ(data()[16 + 1], 3);
}

// A LUN whose disk is not served answers like no LUN and never opens (nor
// creates, truncates or deletes) the client's overlay of it.
TEST_F(DeviceTest, UnservedDiskLeavesItsOverlayAlone) {
    const std::string overlay = tmp.str() + "10.0.0.50.dat";
    {
        std::ofstream f(overlay, std::ios::binary);
        f << "a client's writes of an earlier run";
    }
    conn.lun_size_table[0] = 0;  // D: could not be opened at the start of this run
    struct Case {
        Cdb cdb;
        uint32_t len;
    } cases[] = {{cdb6(0x00), 0},
                 {rw10(0x28, 0, 8), 4096},
                 {rw10(0x2A, 0, 8), 4096},
                 {cdb6(0x25), 8},
                 {cdb6(0x1A, 0, 0x3F, 0, 255), 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.cdb.b[0]));
        g_out_data.assign(4096, 0x77);
        ASSERT_EQ(run(c.cdb, 0, c.len), 0);
        expect_sense(0x05, 0x25);  // ILLEGAL REQUEST, LOGICAL UNIT NOT SUPPORTED
    }
    ASSERT_EQ(run(cdb6(0x12, 0, 0, 0, 96), 0, 96), 0);
    EXPECT_EQ(data()[0], 0x7F);  // INQUIRY: no device at this LUN
    std::ifstream in(overlay, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              "a client's writes of an earlier run");
    // LUN 1 goes on as usual.
    ASSERT_EQ(run(rw10(0x28, 0, 8), 1, 4096), 0);
    expect_good(4096);
}

TEST_F(DeviceTest, SenseForUnknownOpcodesAndMissingLuns) {
    ASSERT_EQ(run(cdb6(0xEE), 0), 0);
    expect_sense(0x05, 0x20);
    ASSERT_EQ(run(cdb6(0x03, 0, 0, 0, 18), 0, 18), 0);  // REQUEST SENSE returns it once
    expect_good(18);
    EXPECT_EQ(data()[2], 0x05);
    EXPECT_EQ(data()[12], 0x20);
    ASSERT_EQ(run(cdb6(0x03, 0, 0, 0, 18), 0, 18), 0);
    EXPECT_EQ(data()[2], 0x00);

    ASSERT_EQ(run(cdb6(0x00), 5), 0);  // no disk behind LUN 5
    expect_sense(0x05, 0x25);
    ASSERT_EQ(run(cdb6(0x12, 0, 0, 0, 36), 5, 36), 0);
    expect_good(36);
    EXPECT_EQ(data()[0], 0x7F);
}

TEST_F(DeviceTest, ReadRangeAndZeroLengthRules) {
    struct Case {
        const char* name;
        Cdb cdb;
        bool check;       // CHECK CONDITION, LBA out of range
        uint32_t blocks;  // blocks returned when GOOD
    } cases[] = {
        {"last block", rw10(0x28, kSectors - 1, 1), false, 1},
        {"one past", rw10(0x28, kSectors - 1, 2), true, 0},
        {"start past", rw10(0x28, kSectors, 1), true, 0},
        {"read10 zero", rw10(0x28, 10, 0), false, 0},
        {"read6 zero is 256", cdb6(0x08, 0, 0, 10, 0), false, 256},
        {"read16 wraps", rw16(0x88, ~0ull - 1, 4), true, 0},
        {"zero blocks past the end", rw10(0x28, kSectors, 0), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run(c.cdb, 0, c.blocks * 512), 0);
        if (c.check) {
            expect_sense(0x05, 0x21);
            continue;
        }
        expect_good(c.blocks * 512);
        if (c.blocks == 256) {
            EXPECT_TRUE(sector_is(data() + 255 * 512, 10 + 255));
        }
    }
    Cdb protect = rw10(0x28, 0, 1);
    protect.b[1] = 0x20;  // RDPROTECT: no protection information on these disks
    ASSERT_EQ(run(protect, 0, 512), 0);
    expect_sense(0x05, 0x24);
    conn.lun_size_table[0] = 0;  // a disk of size 0 is not served: no LUN at all
    ASSERT_EQ(run(rw10(0x28, 0, 1), 0, 512), 0);
    expect_sense(0x05, 0x25);
}

// A refused WRITE still takes the initiator's data, so the session goes on in step.
TEST_F(DeviceTest, RefusedWriteDrainsItsData) {
    struct Case {
        const char* name;
        Cdb cdb;
        uint32_t trans_len;
        uint8_t asc;
    } cases[] = {
        {"past the end", rw10(0x2A, kSectors - 1, 2), 1024, 0x21},
        {"write16 wraps", rw16(0x8A, ~0ull, 2), 1024, 0x21},
        {"wrprotect",
         [] {
             Cdb c = rw10(0x2A, 0, 2);
             c.b[1] = 0x40;
             return c;
         }(),
         1024, 0x24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_out_data.assign(c.trans_len, 0x77);
        ASSERT_EQ(run(c.cdb, 0, c.trans_len), 0);
        expect_sense(0x05, c.asc);
        EXPECT_EQ(cmd.bytes_recv, c.trans_len);
    }
    EXPECT_EQ(conn.bytes_written.load(), 0u);
    ASSERT_EQ(run(rw10(0x28, 0, 4), 0, 2048), 0);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(sector_is(data() + i * 512, i));  // nothing stored
}

TEST_F(DeviceTest, LargeReadIsServedInPieces) {
    const uint32_t blocks = 5000;
    // The initiator may expect more; the session engine cuts to data_len.
    ASSERT_EQ(run(rw16(0x88, 300, blocks), 0, blocks * 512 + 4096), 0);
    EXPECT_EQ(cmd.data_len, blocks * 512);
    std::vector<uint8_t> got;
    for (int pieces = 0; pieces < 10; ++pieces) {
        ASSERT_EQ(cmd.status, 0);
        ASSERT_GE(cmd.send_sg_len, 1);
        const std::vector<uint8_t> piece = piece_bytes();
        ASSERT_EQ(piece.size(), cmd.length);
        ASSERT_LE(piece.size(), kTransferBufferSize);
        got.insert(got.end(), piece.begin(), piece.end());
        cmd.bytes_sent = static_cast<uint32_t>(got.size());
        if (!conn.read_pending) break;  // that was the last piece
        ASSERT_EQ(disk_read_more(conn.view(), &cmd), 0);
    }
    ASSERT_EQ(got.size(), size_t(blocks) * 512);
    for (uint32_t i = 0; i < blocks; ++i)
        ASSERT_TRUE(sector_is(got.data() + size_t(i) * 512, 300 + i)) << i;
    EXPECT_EQ(conn.bytes_read.load(), uint64_t(blocks) * 512);
}

// Only whole blocks within the expected length are taken and stored; the
// rest of the data is left to the session engine, the difference is data_len
// against trans_len.
TEST_F(DeviceTest, WriteStoresWholeBlocksWithinTheExpectedLength) {
    struct Case {
        const char* name;
        uint16_t blocks;
        uint32_t trans_len;
        uint32_t stored;
    } cases[] = {
        {"nothing expected", 1, 0, 0},
        {"part of a block", 1, 200, 0},
        {"two blocks, one expected", 2, 512, 1},
        {"more expected", 1, 10000, 1},
        {"exact", 3, 1536, 3},
    };
    uint32_t lba = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_out_data.assign(c.trans_len, uint8_t(0x40 + lba));
        ASSERT_EQ(run(rw10(0x2A, lba, c.blocks), 0, c.trans_len), 0);
        expect_good(0);
        EXPECT_EQ(cmd.data_len, c.blocks * 512u);
        EXPECT_EQ(cmd.bytes_recv, c.stored * 512);
        ASSERT_EQ(run(rw10(0x28, lba, c.blocks), 0, c.blocks * 512), 0);
        for (uint32_t b = 0; b < c.blocks; ++b) {
            if (b < c.stored)
                EXPECT_EQ(data()[b * 512 + 17], uint8_t(0x40 + lba)) << b;
            else
                EXPECT_TRUE(sector_is(data() + b * 512, lba + b)) << b;
        }
        lba += 4;
    }
}

TEST_F(DeviceTest, LargeWriteIsCollectedInPiecesAndReadBack) {
    const uint32_t blocks = 4100;
    g_out_data.assign(size_t(blocks) * 512, 0);
    for (size_t i = 0; i < g_out_data.size(); ++i) g_out_data[i] = uint8_t(i * 13 + i / 512);
    g_transfer_calls = 0;
    ASSERT_EQ(run(rw10(0x2A, 1000, blocks), 0, blocks * 512), 0);
    expect_good(0);
    EXPECT_EQ(g_transfer_calls, 3);  // 2048 + 2048 + 4 blocks
    EXPECT_EQ(conn.bytes_written.load(), uint64_t(blocks) * 512);

    std::vector<uint8_t> back;
    ASSERT_EQ(run(rw10(0x28, 1000, blocks), 0, blocks * 512), 0);
    while (true) {
        const std::vector<uint8_t> piece = piece_bytes();
        back.insert(back.end(), piece.begin(), piece.end());
        cmd.bytes_sent = static_cast<uint32_t>(back.size());
        if (back.size() >= g_out_data.size()) break;
        ASSERT_EQ(disk_read_more(conn.view(), &cmd), 0);
    }
    EXPECT_EQ(back, g_out_data);

    ASSERT_EQ(run(rw10(0x2A, 0, 0), 0, 0), 0);  // WRITE(10) of nothing
    expect_good(0);
    EXPECT_EQ(g_transfer_calls, 3);
    g_out_data.clear();
    EXPECT_EQ(run(rw10(0x2A, 0, 1), 0, 512), -1);  // the data never came
}

// A partition that cannot be read (here: shorter than it was sized) fails
// the command with MEDIUM ERROR; the session and the overlay are unharmed.
TEST_F(DeviceTest, FailedPartitionReadIsAMediumError) {
    conn.lun_size_table[1] = 4096;  // larger than drive E's image
    conn.devices[1]->size = 4096;
    ASSERT_EQ(run(rw10(0x28, 3000, 8), 1, 4096), 0);
    expect_sense(0x03, 0x11);  // MEDIUM ERROR, UNRECOVERED READ ERROR
    EXPECT_EQ(conn.devices[1]->overlay_failed, 0);
    EXPECT_FALSE(conn.read_pending);
    ASSERT_EQ(run(rw10(0x28, 100, 8), 1, 4096), 0);  // the disk still serves what it has
    expect_good(4096);
}

}  // namespace

namespace {

TEST_F(DeviceTest, VerifyComparesSentBlocksWithTheDisk) {
    auto verify10 = [](uint32_t lba, uint16_t n, uint8_t bytchk) {
        Cdb c = rw10(0x2F, lba, n);
        c.b[1] = uint8_t(bytchk << 1);
        return c;
    };
    std::vector<uint8_t> same(4 * 512);
    for (int i = 0; i < 4; ++i) fill_sector(same.data() + i * 512, 100 + i);
    std::vector<uint8_t> differs = same;
    differs[3 * 512 + 7] ^= 1;

    g_transfer_calls = 0;
    ASSERT_EQ(run(verify10(100, 4, 0), 0, 0), 0);  // no BYTCHK: nothing sent, nothing read
    expect_good(0);
    EXPECT_EQ(g_transfer_calls, 0);

    g_out_data = same;
    ASSERT_EQ(run(verify10(100, 4, 1), 0, 2048), 0);
    expect_good(0);
    EXPECT_EQ(cmd.bytes_recv, 2048u);

    g_out_data = differs;
    ASSERT_EQ(run(verify10(100, 4, 1), 0, 2048), 0);
    expect_sense(0x0E, 0x1D);

    g_out_data = same;
    ASSERT_EQ(run(verify10(kSectors - 2, 4, 1), 0, 2048), 0);
    expect_sense(0x05, 0x21);
    EXPECT_EQ(cmd.bytes_recv, 2048u);  // taken and dropped

    Cdb protect = verify10(100, 4, 0);
    protect.b[1] |= 0x20;
    ASSERT_EQ(run(protect, 0, 0), 0);
    expect_sense(0x05, 0x24);
}

}  // namespace
