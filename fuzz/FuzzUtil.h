// Shared helpers of the fuzz targets: a private scratch folder and a log
// folder that does not exist, so the server's diagnostics cost no disk space
// during long runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <random>

#include "platform/system.h"

// A broken property: says which one on stderr, then aborts so libFuzzer
// keeps the input.
#define FUZZ_REQUIRE(cond)                                                              \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

namespace fuzz {

namespace fs = std::filesystem;

// One scratch folder per fuzzing process, created on first use, reused by
// every input (inputs run one after another) and removed at exit.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        std::random_device rd;
        // Overlays are opened write-through: on a memory file system that
        // costs nothing, on a disk it would dominate every input.
        std::error_code ec;
        fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path p = base / ("qv_fuzz_" + std::to_string(rd()) + "_" + std::to_string(rd()));
        fs::create_directories(p);
        path = p.string() + "/";
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

inline const std::string& scratch_dir() {
    static const ScratchDir dir;
    return dir.path;
}

// Points the log at a folder that is never created: mylog then fails its
// append and moves on, so millions of inputs do not fill the disk.
inline void quiet_log() { plat::set_program_dir("/nonexistent-qv-fuzz-log/"); }

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace fuzz
