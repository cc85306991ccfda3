// Volume and file I/O: a drive letter standing for an image file, positional
// reads (also from several threads on one handle), the end of the file,
// write-through overlay files, and the failure codes callers rely on.
#include "platform/volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"
#include "platform/fspath.h"

namespace fs = std::filesystem;

namespace {

class Volume : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("qvvol-" + std::to_string(rd()));
        fs::create_directories(dir_);
        image_ = plat::fs_text(dir_ / "disk.img");
        // Every 512-byte sector starts with its own number, the rest a pattern.
        bytes_.resize(kSectors * 512);
        for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>((i * 31 + i / 512) & 0xff);
        for (uint32_t s = 0; s < kSectors; ++s) std::memcpy(&bytes_[s * 512], &s, sizeof s);
        std::ofstream(plat::fs_path(image_), std::ios::binary).write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
        plat::set_drive_map({{'q', image_}});
    }
    void TearDown() override {
        plat::set_drive_map({});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static constexpr uint32_t kSectors = 4096;  // 2 MiB
    fs::path dir_;
    std::string image_;
    std::vector<char> bytes_;
};

TEST_F(Volume, DriveLetterOpensItsImageAndReadsAtAnyOffset) {
    EXPECT_EQ(plat::resolve_volume_path("\\\\.\\Q:"), image_);
    EXPECT_EQ(plat::resolve_volume_path("\\\\.\\q:"), image_);
    EXPECT_EQ(plat::resolve_volume_path(image_), image_);  // not a partition path: unchanged
    plat::file_handle h = plat::kNoFile;
    ASSERT_EQ(plat::volume_open("\\\\.\\Q:", &h), 0);
    uint64_t size = 0;
    ASSERT_EQ(plat::volume_size(h, &size), 0);
    EXPECT_EQ(size, bytes_.size());

    struct {
        uint64_t offset;
        size_t len;
    } reads[] = {{0, 512}, {512 * 1000, 512 * 17}, {3, 5}, {bytes_.size() - 512, 512}, {1 << 20, 512 * 1024}};
    for (const auto& r : reads) {
        std::vector<char> buf(r.len, '\x5a');
        ASSERT_EQ(plat::file_pread(h, buf.data(), r.len, r.offset), static_cast<int>(r.len)) << r.offset;
        EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes_.begin() + static_cast<long>(r.offset))) << r.offset;
    }
    // At the end: short, then nothing.
    std::vector<char> buf(2048);
    EXPECT_EQ(plat::file_pread(h, buf.data(), buf.size(), bytes_.size() - 1000), 1000);
    EXPECT_EQ(plat::file_pread(h, buf.data(), buf.size(), bytes_.size()), 0);
    plat::file_close(&h);
    EXPECT_EQ(h, plat::kNoFile);
    plat::file_close(&h);  // twice is harmless
}

TEST_F(Volume, ConcurrentReadsOfOneHandleEachGetTheirOwnSectors) {
    plat::file_handle h = plat::kNoFile;
    ASSERT_EQ(plat::volume_open("\\\\.\\Q:", &h), 0);
    std::vector<std::thread> readers;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            char sector[512];
            for (int i = 0; i < 400; ++i) {
                uint32_t s = rng() % kSectors;
                if (plat::file_pread(h, sector, sizeof sector, uint64_t{s} * 512) != 512 ||
                    std::memcmp(sector, &bytes_[s * 512], 512) != 0)
                    ++bad[t];
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
    plat::file_close(&h);
}

// A volume path ("\\.\...") is read without the file system's cache, so any
// offset, length and buffer must still give exactly the bytes asked for.
// "\\.\C:\...\disk.img" names the image through the device namespace and
// takes that road.
TEST_F(Volume, DevicePathsGiveExactBytesForAnyOffsetLengthAndBuffer) {
    if (plat::path_sep() != '\\') GTEST_SKIP() << "device-namespace paths exist on Windows only";
    plat::set_drive_map({{'V', "\\\\.\\" + image_}});
    plat::file_handle h = plat::kNoFile;
    ASSERT_EQ(plat::volume_open("\\\\.\\V:", &h), 0);
    uint64_t size = 0;
    ASSERT_EQ(plat::volume_size(h, &size), 0);
    EXPECT_EQ(size, bytes_.size());
    struct {
        uint64_t offset;
        size_t len;
        size_t buf_shift;  // the buffer starts this far into an aligned block
    } reads[] = {
        {0, 512, 0},        {512, 512, 16},         {4096 * 3 + 512, 1536, 8}, {7, 5, 1},
        {1 << 20, 512 * 1024, 16},  // a cache block into ordinary memory
        {4095, 3 << 20, 0},         // longer than the bounce buffer, crossing it unaligned
        {bytes_.size() - 700, 4096, 0},  // runs past the end: what is there
    };
    for (const auto& r : reads) {
        std::vector<char> mem(r.len + 8192, '\x5a');
        char* buf = mem.data() + (4096 - reinterpret_cast<uintptr_t>(mem.data()) % 4096) % 4096 + r.buf_shift;
        const size_t expect = std::min<uint64_t>(r.len, bytes_.size() - r.offset);
        ASSERT_EQ(plat::file_pread(h, buf, r.len, r.offset), static_cast<int>(expect)) << r.offset;
        EXPECT_TRUE(std::equal(buf, buf + expect, bytes_.begin() + static_cast<long>(r.offset))) << r.offset;
        EXPECT_EQ(buf[expect], '\x5a') << "wrote past the bytes read at " << r.offset;
    }
    plat::file_close(&h);
}

// Only the exact form "\\.\X:" (either case) names a mapped letter; any
// other path, near misses included, is a path of its own.
TEST_F(Volume, OnlyPartitionPathsResolveThroughTheDriveMap) {
    struct Case {
        const char* path;
        bool mapped;
    };
    const Case cases[] = {
        {"\\\\.\\Q:", true},   {"\\\\.\\q:", true},     {"\\\\.\\Q:\\", false},
        {"\\\\?\\Q:", false},  {"\\\\.\\1:", false},    {"Q:", false},
        {"/tmp/q.img", false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::resolve_volume_path(c.path), c.mapped ? image_ : std::string(c.path)) << c.path;
}

TEST_F(Volume, UnmappedOrMissingVolumesFailToOpen) {
    plat::file_handle h = plat::kNoFile;
    EXPECT_EQ(plat::volume_open(plat::fs_text(dir_ / "missing.img"), &h), plat::kErrNotFound);
    EXPECT_EQ(h, plat::kNoFile);
    plat::set_drive_map({{'Q', plat::fs_text(dir_ / "gone.img")}});
    EXPECT_EQ(plat::volume_open("\\\\.\\Q:", &h), plat::kErrNotFound);
}

// Overlay files: created plain, reopened with write-through, which the
// system confirms for the open handle; data written at offsets reads back.
TEST_F(Volume, OverlayFilesWriteThroughAndReadBack) {
    std::string path = plat::fs_text(dir_ / "10.0.0.7.0.dat");
    plat::file_handle h = plat::kNoFile;
    ASSERT_EQ(plat::file_create(path, &h), 0);
    bool through = true;
    ASSERT_EQ(plat::file_write_through(h, &through), 0);
    EXPECT_FALSE(through);
    plat::file_close(&h);

    ASSERT_EQ(plat::file_open_rw(path, true, &h), 0);
    ASSERT_EQ(plat::file_write_through(h, &through), 0);
    EXPECT_TRUE(through);
    std::string a(4096, 'a'), b(512, 'b');
    ASSERT_EQ(plat::file_pwrite(h, a.data(), a.size(), 1 << 20), 4096);
    ASSERT_EQ(plat::file_pwrite(h, b.data(), b.size(), 512), 512);
    uint64_t size = 0;
    ASSERT_EQ(plat::file_size(h, &size), 0);
    EXPECT_EQ(size, (1u << 20) + 4096);
    std::string back(512, '\0');
    ASSERT_EQ(plat::file_pread(h, back.data(), back.size(), 512), 512);
    EXPECT_EQ(back, b);
    ASSERT_EQ(plat::file_pread(h, back.data(), back.size(), 0), 512);
    EXPECT_EQ(back, std::string(512, '\0'));  // the gap reads as zeros
    plat::file_close(&h);

    ASSERT_EQ(plat::file_open_rw(path, false, &h), 0);
    ASSERT_EQ(plat::file_write_through(h, &through), 0);
    EXPECT_FALSE(through);
    plat::file_close(&h);
    ASSERT_EQ(plat::path_file_size(path, &size), 0);
    EXPECT_EQ(size, (1u << 20) + 4096);

    ASSERT_EQ(plat::file_delete(path), 0);
    EXPECT_EQ(plat::file_delete(path), plat::kErrNotFound);
    EXPECT_EQ(plat::file_open_rw(path, true, &h), plat::kErrNotFound);
    EXPECT_EQ(plat::path_file_size(path, &size), plat::kErrNotFound);
}

}  // namespace
