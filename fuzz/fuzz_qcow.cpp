// Overlay files as found on disk after a crash or tampering: the input is the
// file, followed by a few reads and writes. qcow_openStart must refuse or
// accept it without touching memory it does not own and without allocating
// what the header claims; reads and writes on an accepted file stay in
// bounds, and a write that reports success reads back as written, also
// after the file is closed and opened again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzUtil.h"
#include "server/storage/Block.h"
#include "server/storage/Block_qcow.h"

namespace {

const char kBacking[] = "\\\\.\\D:";  // LUN 0 of the server that wrote the seeds

int open_overlay(block_device* dev, uint64_t* sectors) {
    dev->drv = new qcow_state();
    const int r = qcow_openStart(dev, sectors);
    FUZZ_REQUIRE(r == 0 || r == -4 || r == -5 || r == -6 || r == -8 || r == -9 || r == -10 ||
            r == -13 || r == -14 || r == -15);
    if (r != 0) {
        delete dev->drv;
        dev->drv = nullptr;
    }
    return r;
}

void close_overlay(block_device* dev) {
    if (!dev->drv) return;
    qcow_close(dev);
    delete dev->drv;
    dev->drv = nullptr;
}

uint64_t le64_at(const std::vector<uint8_t>& f, uint64_t off) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | f[off + i];
    return v;
}

// Whether the file's tables point only at clusters of their own: the L1
// table behind the header and backing name, every table and data cluster
// behind the L1 table and inside the file, no data cluster inside a table.
// The overlay code trusts its tables (it writes where they point, and new
// clusters go at the file end even when an entry already points there), so
// only such files are held to the read-back properties; any file is held to
// memory safety. See doc/robustness.md, findings.
bool tables_disjoint(const std::vector<uint8_t>& f, uint64_t sectors) {
    if (f.size() < 32) return false;
    const uint64_t name_off = le64_at(f, 0), name_len = le64_at(f, 8) & 0xFFFFFFFF;
    const uint64_t l1_off = le64_at(f, 24);
    const uint64_t l1n = (sectors * 512 + kQcowL1Span - 1) / kQcowL1Span;
    if (l1_off < 32 || (name_off != 0 && (name_off < 32 || name_off + name_len > l1_off))) return false;
    if (l1n > f.size() / 8 || l1_off > f.size() - l1n * 8) return false;
    const uint64_t l1_end = l1_off + l1n * 8;
    std::vector<uint64_t> tables;
    for (uint64_t i = 0; i < l1n; ++i) {
        const uint64_t t = le64_at(f, l1_off + 8 * i);
        if (t == 0) continue;
        if (t < l1_end || t > f.size() || f.size() - t < kQcowL2Bytes) return false;
        tables.push_back(t);
    }
    for (size_t a = 0; a < tables.size(); ++a)
        for (size_t b = a + 1; b < tables.size(); ++b)
            if (tables[a] < tables[b] + kQcowL2Bytes && tables[b] < tables[a] + kQcowL2Bytes) return false;
    for (uint64_t t : tables) {
        for (uint64_t i = 0; i < kQcowL2Entries; ++i) {
            const uint64_t c = le64_at(f, t + 8 * i);
            if (c == 0) continue;
            if (c < l1_end || c > f.size() || f.size() - c < kQcowClusterSize) return false;
            for (uint64_t u : tables)
                if (c < u + kQcowL2Bytes && u < c + kQcowClusterSize) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last kOpBytes bytes script the reads and writes, the rest is the
    // file, so a plain overlay file with a trailer is a meaningful seed.
    constexpr size_t kOpBytes = 48;
    const size_t file_len = size > kOpBytes ? size - kOpBytes : 0;
    const std::vector<uint8_t> file(data, data + file_len);
    FuzzedDataProvider in(data + file_len, size - file_len);
    const std::string path = fuzz::scratch_dir() + "overlay.dat";
    fuzz::write_file(path, file.data(), file.size());

    block_device dev;
    dev.overlay_path = path;
    dev.partition_path = kBacking;
    dev.lun = 0;
    uint64_t sectors = 0;
    if (open_overlay(&dev, &sectors) != 0) return 0;

    const bool sane = tables_disjoint(file, sectors);
    std::vector<uint8_t> buf, want;
    uint64_t last_sector = 0;
    uint32_t last_count = 0;
    int ops = 0;
    while (in.remaining_bytes() > 0 && ++ops <= 12) {
        const bool write = in.ConsumeBool();
        // Sectors near the start, near the end of the disk, or anywhere.
        uint64_t sector;
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: sector = in.ConsumeIntegralInRange<uint64_t>(0, 9000); break;
            case 1: sector = sectors - std::min<uint64_t>(sectors, in.ConsumeIntegralInRange<uint64_t>(0, 64)); break;
            default: sector = in.ConsumeIntegral<uint64_t>(); break;
        }
        const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(1, 64);
        if (sector >= sectors || count > sectors - sector) continue;  // the device checks ranges first
        buf.assign(size_t(count) * 512, 0);
        if (write) {
            const uint8_t seed = in.ConsumeIntegral<uint8_t>();
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
            if (qcow_write(&dev, sector, count, buf.data()) == 0) {
                want = buf;
                std::vector<uint8_t> back(buf.size(), 0xCC);
                const int r = qcow_read(&dev, sector, count, back.data());
                if (sane) {
                    FUZZ_REQUIRE(r == 0);
                    FUZZ_REQUIRE(back == want);
                }
                last_sector = sector;
                last_count = count;
            } else {
                last_count = 0;
            }
        } else {
            (void)qcow_read(&dev, sector, count, buf.data());
            uint64_t off = 0;
            (void)get_cluster_offset(&dev, sector, 0);
            (void)qcow_extent(&dev, sector, count, &off);
        }
    }
    close_overlay(&dev);

    // What the last successful write stored is there after a reopen.
    if (last_count > 0 && sane) {
        uint64_t again = 0;
        FUZZ_REQUIRE(open_overlay(&dev, &again) == 0);
        FUZZ_REQUIRE(again == sectors);
        std::vector<uint8_t> back(size_t(last_count) * 512, 0xCC);
        FUZZ_REQUIRE(qcow_read(&dev, last_sector, last_count, back.data()) == 0);
        FUZZ_REQUIRE(back == want);
        close_overlay(&dev);
    }
    return 0;
}
