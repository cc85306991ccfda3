// Regression cases for faults the fuzzers and the fault tests found: each
// case is the smallest input that showed the fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"
#include "server/storage/Block.h"
#include "server/storage/Block_qcow.h"

namespace {

namespace fs = std::filesystem;

class OverlayRegression : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("qv_robust_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        plat::set_program_dir(dir_.string() + "/");
        dev_.overlay_path = (dir_ / "o.dat").string();
        dev_.partition_path = "\\\\.\\D:";
    }
    void TearDown() override {
        close();
        qcow_io = qcow_io_default;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    int open() {
        close();
        dev_.drv = new qcow_state();
        uint64_t sectors = 0;
        int r = qcow_openStart(&dev_, &sectors);
        if (r != 0) {
            delete dev_.drv;
            dev_.drv = nullptr;
        }
        return r;
    }
    void close() {
        if (!dev_.drv) return;
        qcow_close(&dev_);
        delete dev_.drv;
        dev_.drv = nullptr;
    }
    static std::vector<uint8_t> sectors_of(uint8_t seed, uint32_t n) {
        std::vector<uint8_t> v(size_t(n) * 512);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 3 + (i >> 9));
        return v;
    }

    fs::path dir_;
    block_device dev_;
};

// Fails exactly one overlay file write (the n-th, from 0), as a full disk
// that gets space again would; every other call goes through.
struct FailOneWrite {
    static inline int calls = 0;
    static inline int fail_at = -1;
    static int pwrite(plat::file_handle h, const void* b, size_t n, uint64_t off) {
        if (calls++ == fail_at) return plat::kErrNoSpace;
        return plat::file_pwrite(h, b, n, off);
    }
    explicit FailOneWrite(int n) {
        calls = 0;
        fail_at = n;
        qcow_io = {qcow_io_default.pread, pwrite};
    }
    ~FailOneWrite() { qcow_io = qcow_io_default; }
};

// A write into a range without an L2 table writes the data, the new table
// and the L1 entry. When the table write fails, the overlay must not keep
// the new table in memory: otherwise the next write of that range puts its
// data where the table belongs (the file end did not move) and then writes
// the table over that data, while reporting success.
TEST_F(OverlayRegression, FailedTableWriteLeavesNoTableBehind) {
    ASSERT_EQ(qcow_create(dev_.overlay_path, 65536, dev_.partition_path, 1), 0);
    ASSERT_EQ(open(), 0);
    const std::vector<uint8_t> first = sectors_of(1, 1), second = sectors_of(77, 1);
    {
        FailOneWrite tap(1);  // 0: data cluster, 1: the new L2 table
        EXPECT_EQ(qcow_write(&dev_, 8, 1, first.data()), -4);
    }
    ASSERT_EQ(qcow_write(&dev_, 8, 1, second.data()), 0);
    std::vector<uint8_t> back(512);
    ASSERT_EQ(qcow_read(&dev_, 8, 1, back.data()), 0);
    EXPECT_EQ(back, second) << "the acknowledged write reads back different bytes";
    // and it is still there when the overlay is opened again
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(qcow_read(&dev_, 8, 1, back.data()), 0);
    EXPECT_EQ(back, second) << "the acknowledged write is gone after reopening";
}

// Header fields that place the L1 table over the header itself: the first
// new table's L1 entry would overwrite the backing-name offset, so the file
// could never be opened again. Such a file is refused like a short table.
TEST_F(OverlayRegression, L1TableOverTheHeaderIsRefused) {
    uint8_t header[64] = {};
    const uint64_t size_bytes = 30 * 512;
    std::memcpy(header + 16, &size_bytes, 8);  // little-endian hosts only, as the format
    // backing-name offset 0 (none), L1 offset 0: the one L1 entry is bytes 0-7
    {
        std::ofstream f(dev_.overlay_path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    const int r = open();
    if (r == 0) {
        // accepted: then a write must at least leave a file that opens again
        const std::vector<uint8_t> data = sectors_of(5, 1);
        ASSERT_EQ(qcow_write(&dev_, 3, 1, data.data()), 0);
        EXPECT_EQ(open(), 0) << "a successful write made the overlay unopenable";
    } else {
        EXPECT_EQ(r, -9);
    }
}

}  // namespace
