// Small helpers for the storage tests: a private temp folder, image files with
// a recognisable pattern, and an overlay-backed device record.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/system.h"
#include "platform/volume.h"
#include "platform/fspath.h"
#include "server/storage/Block.h"
#include "server/storage/Block_qcow.h"
#include "server/storage/Myrbtree.h"

namespace storage_test {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed at the end. The log
// of the code under test goes there too.
class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() /
                ("qv_storage_" + std::to_string(rd()) + "_" + std::to_string(rd()));
        fs::create_directories(path_);
        plat::set_program_dir(str());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // Path with a trailing separator.
    std::string str() const { return plat::fs_text(path_) + "/"; }
    std::string file(const std::string& name) const { return plat::fs_text(path_ / name); }

  private:
    fs::path path_;
};

// Byte i of partition sector s: differs per sector and per position, never
// all zeros.
inline uint8_t pattern_byte(uint64_t s, size_t i) {
    return static_cast<uint8_t>((s * 7 + i / 4 + 1) ^ (s >> 8));
}

inline void fill_sector(uint8_t* p, uint64_t s) {
    for (size_t i = 0; i < 512; ++i) p[i] = pattern_byte(s, i);
}

inline bool sector_is(const uint8_t* p, uint64_t s) {
    for (size_t i = 0; i < 512; ++i)
        if (p[i] != pattern_byte(s, i)) return false;
    return true;
}

// cache_init, then waits until the cache's memory is prepared, so the cache
// holds its whole limit from the first read (the tests of the preparation
// itself call cache_init).
inline void cache_init_ready(int cache_mb) {
    cache_init(cache_mb);
    cache_memory_wait_prepared();
}

// Whether the cache reads sectors lba.. of the pattern image without error.
inline bool read_ok(block_device* dev, uint64_t lba, uint32_t count) {
    std::vector<uint8_t> b(size_t(count) * 512);
    if (cache_read(dev, lba, count, b.data()) != 0) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (!sector_is(b.data() + size_t(i) * 512, lba + i)) return false;
    return true;
}

// Writes an image of `sectors` sectors with the pattern; sector 0 may be replaced.
inline void make_image(const std::string& path, uint64_t sectors,
                       const uint8_t* sector0 = nullptr) {
    std::ofstream f(plat::fs_path(path), std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> s(512);
    for (uint64_t i = 0; i < sectors; ++i) {
        if (i == 0 && sector0)
            std::memcpy(s.data(), sector0, 512);
        else
            fill_sector(s.data(), i);
        f.write(reinterpret_cast<const char*>(s.data()), 512);
    }
}

inline std::vector<uint8_t> read_file_bytes(const std::string& path, uint64_t off, size_t len) {
    std::ifstream f(plat::fs_path(path), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(off));
    std::vector<uint8_t> out(len);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(len));
    out.resize(static_cast<size_t>(f.gcount()));
    return out;
}

inline uint64_t le64_at(const std::string& path, uint64_t off) {
    auto b = read_file_bytes(path, off, 8);
    uint64_t v = 0;
    for (int i = 7; i >= 0 && b.size() == 8; --i) v = v << 8 | b[i];
    return v;
}

// A device record with an overlay state, without a partition.
struct OverlayDev {
    block_device dev;
    OverlayDev(const std::string& path, uint64_t sectors,
               const std::string& backing = "\\\\.\\D:") {
        dev.overlay_path = path;
        dev.partition_path = backing;
        dev.size = sectors;
        dev.drv = new qcow_state;
    }
    ~OverlayDev() {
        qcow_close(&dev);
        delete dev.drv;
    }
    int create() { return qcow_create(dev.overlay_path, dev.size, dev.partition_path, 1); }
    int open() {
        uint64_t sz = 0;
        int rc = qcow_openStart(&dev, &sz);
        if (rc == 0 && sz != dev.size) return 1000;
        return rc;
    }
    void reopen() {
        qcow_close(&dev);
        ASSERT_EQ(open(), 0);
    }
};

}  // namespace storage_test
