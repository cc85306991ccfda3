// A client's acknowledged writes survive every failure that is not the
// overlay's own: a failed partition read, a failed later piece of a large
// READ, a full or missing overlay folder, no memory, no descriptors, a client
// that vanishes. Each is injected into a real listener on loopback; the
// command ends with CHECK CONDITION (or the session ends), the overlay file
// stays byte for byte as it was, and the next command or connection finds the
// client's writes. Only an overlay at fault (a failed write into it, a table
// that does not check out) is started afresh.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "TargetTestUtil.h"
#include "platform/error.h"
#include "platform/fspath.h"
#include "server/storage/Block.h"
#include "server/storage/Block_qcow.h"
#include "server/storage/Myrbtree.h"
#include "server/target/Mylog.h"

using namespace target_test;

namespace {

constexpr uint32_t kMine = 300;  // LBA of the client's acknowledged write
constexpr uint16_t kMineBlocks = 8;

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(plat::fs_path(path), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Fault switches the hooks below read on connection threads. Set and cleared
// by the test thread while no command runs.
struct Faults {
    static inline std::atomic<bool> partition{false};      // every partition read fails
    static inline std::atomic<uint64_t> partition_from{0};  // ... at byte offsets from here on
    static inline std::atomic<int> write_error{0};         // overlay writes fail with this plat code
    static inline std::atomic<int> open_error{0};          // overlay opens fail with this plat code
    static inline std::atomic<bool> no_memory{false};      // table allocations fail
    static void clear() {
        partition = false;
        partition_from = 0;
        write_error = 0;
        open_error = 0;
        no_memory = false;
    }
    static int fill(block_device* dev, void* buf, size_t len, uint64_t off) {
        if (partition && off + len > partition_from) return plat::kErrGeneric;
        return plat::file_pread(dev->part, buf, len, off);
    }
    static int pwrite(plat::file_handle h, const void* b, size_t n, uint64_t off) {
        if (write_error) return write_error;
        return plat::file_pwrite(h, b, n, off);
    }
    static int open(const std::string& path, plat::file_handle* out) {
        if (open_error) return open_error;
        return plat::file_open_rw(path, true, out);
    }
    static bool may_allocate(size_t) { return !no_memory; }
};

class DataSafety : public TargetFixture {
protected:
    DataSafety() { overlay_subdir_ = "ovl/"; }
    void SetUp() override {
        TargetFixture::SetUp();
        Faults::clear();
        cache_set_fill_hook(Faults::fill);
        qcow_io = qcow_io_default;
        qcow_io.pwrite = Faults::pwrite;
        qcow_io.open = Faults::open;
        qcow_io.may_allocate = Faults::may_allocate;
    }
    void TearDown() override {
        TargetFixture::TearDown();
        Faults::clear();
        cache_set_fill_hook(nullptr);
        qcow_io = qcow_io_default;
    }

    std::string folder() const { return dir_.str() + overlay_subdir_; }
    std::string overlay() const { return folder() + "127.0.0.70.dat"; }

    // A session from the client's address (127.0.0.7), logged in.
    std::unique_ptr<RawInitiator> client() {
        return logged_in({{"InitialR2T", "Yes"}, {"ImmediateData", "No"}, {"MaxRecvDataSegmentLength", "65536"},
                          {"MaxBurstLength", "262144"}},
                         1, "127.0.0.7");
    }

    // Writes data at lba through R2T; the SCSI Response.
    Pdu write(RawInitiator* ini, uint32_t lba, const std::vector<uint8_t>& data) {
        const uint32_t itt = ini->scsi(write10(lba, uint16_t(data.size() / 512)), uint32_t(data.size()), false, true);
        for (;;) {
            Pdu p;
            if (!ini->read_pdu(&p)) {
                ADD_FAILURE() << "connection ended during the write";
                return p;
            }
            if (p.op() != 0x31) {
                if (p.op() == 0x21) return p;
                ADD_FAILURE() << "opcode " << int(p.op());
                return p;
            }
            const uint32_t off = p.u32(40), len = p.u32(44);
            uint32_t datasn = 0;
            for (uint32_t done = 0; done < len;) {
                const uint32_t n = std::min<uint32_t>(65536, len - done);
                std::vector<uint8_t> piece(data.begin() + off + done, data.begin() + off + done + n);
                EXPECT_TRUE(ini->data_out(itt, p.u32(20), off + done, datasn++, piece, done + n == len));
                done += n;
            }
        }
    }

    Pdu read(RawInitiator* ini, uint32_t lba, uint16_t blocks, std::vector<uint8_t>* data) {
        ini->scsi(read10(lba, blocks), uint32_t(blocks) * 512, true, false);
        return ini->read_until_response(data);
    }

    // The client's own data, acknowledged before the fault.
    const std::vector<uint8_t> mine_ = pattern(kMineBlocks * 512, 0x5A);
};

// Status, sense key, ASC and ASCQ of a SCSI Response.
std::string outcome(const Pdu& p) {
    std::ostringstream o;
    o << "status " << int(p.h[3]);
    if (p.h[3] == 0x02 && p.data.size() >= 2 + 14)
        o << " sense " << int(p.data[2 + 2] & 0x0F) << "/" << int(p.data[2 + 12]) << "/" << int(p.data[2 + 13]);
    return o.str();
}

TEST_F(DataSafety, FailuresOutsideTheOverlayEndTheCommandAndKeepIt) {
    struct Case {
        const char* name;
        std::function<void()> inject;
        bool on_reconnect;   // the fault meets the first command of a new connection (opening the overlay)
        bool write;          // the command that meets the fault writes (else it reads)
        uint16_t blocks;     // of that command
        const char* expect;  // its outcome
    };
    const std::string ovl = folder().substr(0, folder().size() - 1);
    const Case cases[] = {
        {"partition read fails", [] { Faults::partition = true; }, false, false, 16, "status 2 sense 3/17/0"},
        {"later piece of a large READ fails",
         [] {
             Faults::partition = true;
             Faults::partition_from = 3 << 20;  // past the first transfer buffer of the READ below
         },
         false, false, 4096, "status 2 sense 3/17/0"},
        {"overlay folder full", [] { Faults::write_error = plat::kErrNoSpace; }, false, true, 16,
         "status 2 sense 3/12/0"},
        {"out of memory", [] { Faults::no_memory = true; }, true, false, 16, "status 2 sense 11/85/3"},
        {"out of descriptors", [] { Faults::open_error = plat::kErrNoResources; }, true, false, 16,
         "status 2 sense 11/85/3"},
        {"overlay folder missing", [&] { fs::rename(ovl, ovl + ".away"); },
         true, true, 16, "status 2 sense 2/4/3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto ini = client();
            ASSERT_EQ(write(ini.get(), kMine, mine_).h[3], 0);
        }
        const std::vector<uint8_t> before = file_bytes(overlay());
        ASSERT_FALSE(before.empty());
        Freeraw_mem_refresh();  // partition reads below go to the disk
        auto ini = client();
        if (!c.on_reconnect) {  // the overlay is open before the fault
            std::vector<uint8_t> d;
            ASSERT_EQ(read(ini.get(), kMine, kMineBlocks, &d).h[3], 0);
        }
        c.inject();
        const uint32_t lba = c.blocks > 1000 ? 4096 : 2000;
        Pdu rsp;
        std::vector<uint8_t> d;
        if (c.write) {
            rsp = write(ini.get(), lba, pattern(size_t(c.blocks) * 512, 0x11));
        } else {
            rsp = read(ini.get(), lba, c.blocks, &d);
        }
        EXPECT_EQ(rsp.op(), 0x21);
        EXPECT_EQ(outcome(rsp), c.expect);
        if (!c.write && c.blocks > 1000) {
            EXPECT_EQ(d.size(), 1u << 20) << "the first piece went out";
        }
        Faults::clear();
        if (fs::exists(ovl + ".away")) fs::rename(ovl + ".away", ovl);
        // The session goes on and now sees the client's data...
        d.clear();
        ASSERT_EQ(read(ini.get(), kMine, kMineBlocks, &d).h[3], 0) << "the session did not go on";
        EXPECT_EQ(d, mine_);
        ini.reset();
        // ...and so does the next connection, from a file that did not change.
        EXPECT_EQ(file_bytes(overlay()), before) << "the overlay file changed";
        auto again = client();
        d.clear();
        ASSERT_EQ(read(again.get(), kMine, kMineBlocks, &d).h[3], 0);
        EXPECT_EQ(d, mine_) << "the client's writes are gone";
    }
}

// A client that vanishes in the middle of a WRITE ends its session; the
// overlay is kept and the reconnect finds every acknowledged write.
TEST_F(DataSafety, VanishedClientLeavesTheOverlayToTheReconnect) {
    {
        auto ini = client();
        ASSERT_EQ(write(ini.get(), kMine, mine_).h[3], 0);
        const uint32_t itt = ini->scsi(write10(3000, 64), 64 * 512, false, true);
        Pdu r2t;
        ASSERT_TRUE(ini->read_pdu(&r2t));
        ASSERT_EQ(r2t.op(), 0x31);
        ASSERT_TRUE(ini->data_out(itt, r2t.u32(20), 0, 0, pattern(4096, 3), false));
        // gone, half way through the data
    }
    auto again = client();
    std::vector<uint8_t> d;
    ASSERT_EQ(read(again.get(), kMine, kMineBlocks, &d).h[3], 0);
    EXPECT_EQ(d, mine_);
}

// The overlay itself at fault: a write into it that fails for another reason
// than a full folder ends the session, and the overlay is started afresh.
TEST_F(DataSafety, FailedWriteIntoTheOverlayStartsItAfresh) {
    {
        auto ini = client();
        ASSERT_EQ(write(ini.get(), kMine, mine_).h[3], 0);
        Faults::write_error = plat::kErrGeneric;  // an I/O error
        const uint32_t itt = ini->scsi(write10(2000, 8), 4096, false, true);
        Pdu r2t;
        ASSERT_TRUE(ini->read_pdu(&r2t));
        ASSERT_TRUE(ini->data_out(itt, r2t.u32(20), 0, 0, pattern(4096, 9), true));
        EXPECT_TRUE(ini->closed_by_target());
        Faults::clear();
    }
    auto again = client();
    std::vector<uint8_t> d;
    ASSERT_EQ(read(again.get(), kMine, kMineBlocks, &d).h[3], 0);
    EXPECT_EQ(d, image_bytes(kMine, kMineBlocks)) << "the overlay at fault was kept";
}

}  // namespace
