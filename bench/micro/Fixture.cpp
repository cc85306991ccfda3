#include "bench/micro/Fixture.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "platform/system.h"
#include "platform/volume.h"
#include "server/storage/Block.h"

namespace qvbench {
namespace {
std::mutex g_mu;
std::map<char, std::string> g_map;  // guarded by g_mu
}  // namespace

const std::string& scratch_dir() {
    static const std::string dir = [] {
        auto base = std::filesystem::temp_directory_path() / "qvmicro-XXXXXX";
        std::string d = base.string();
        // A name of our own per process; the pid-free random suffix avoids clashes between runs.
        std::random_device rd;
        d.replace(d.size() - 6, 6, std::to_string(rd() % 1000000));
        std::filesystem::create_directories(d);
        d += plat::path_sep();
        plat::set_program_dir(d);
        return d;
    }();
    return dir;
}

void remove_scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
}

uint64_t mapped_image(char letter, uint64_t bytes) {
    std::lock_guard<std::mutex> lk(g_mu);
    std::string path = scratch_dir() + "image-" + std::to_string(bytes >> 20) + "m.img";
    if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != bytes) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        std::vector<uint64_t> chunk(1 << 17);  // 1 MiB
        std::mt19937_64 rng(42);
        for (uint64_t mb = 0; mb < bytes >> 20; ++mb) {
            for (auto& w : chunk) w = rng();
            if (mb == 0) std::fill(chunk.begin(), chunk.begin() + 64, 0);  // sector 0: no file system
            f.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
        }
    }
    g_map[letter] = path;
    plat::set_drive_map(g_map);
    return bytes / 512;
}

block_device* attach(char letter, uint64_t sectors) {
    return dev_attach_device(0, std::string(1, letter) + ":", sectors);
}

}  // namespace qvbench
