// The overlay image: cluster lookup (cached and uncached L2 tables), run
// mapping, reads of written sectors, and allocation of new sectors, which
// goes to a write-through file and so measures the disk's sync cost too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/micro/Fixture.h"
#include "server/storage/Block.h"
#include "server/storage/Block_qcow.h"

namespace {

constexpr uint64_t kImageBytes = 160ull << 20;  // room for 64 L2 ranges and more
constexpr char kDrive = 'R';
constexpr uint64_t kRange = kQcowL2Entries;  // sectors per L2 table

struct Overlay {
    block_device* dev = nullptr;
    uint64_t sectors = 0;
    explicit Overlay(const char* client) {
        sectors = qvbench::mapped_image(kDrive, kImageBytes);
        dev = qvbench::attach(kDrive, sectors);
        if (dev && dev_open_overlay(dev, qvbench::scratch_dir(), client, 1) != 1) {
            dev_close_device(dev, 0);
            dev = nullptr;
        }
    }
    ~Overlay() {
        if (dev) dev_close_device(dev, -4);  // -4: the overlay file is deleted
    }
};

constexpr uint64_t kRunPerRange = 32;

// Writes a run of kRunPerRange sectors near the start of each of `ranges`
// 2 MiB ranges, one call per range: the file is write-through, so the set-up
// costs one sync per range, not one per sector.
bool populate(block_device* dev, uint64_t ranges) {
    std::vector<uint8_t> run(kRunPerRange * 512, 0x5A);
    for (uint64_t r = 0; r < ranges; ++r)
        if (qcow_write(dev, r * kRange + 8, kRunPerRange, run.data()) != 0) return false;
    return true;
}

// Writes sectors [first, first + span) in one call.
bool fill(block_device* dev, uint64_t first, uint64_t span) {
    std::vector<uint8_t> data(span * 512, 0x33);
    return qcow_write(dev, first, static_cast<uint32_t>(span), data.data()) == 0;
}

// range(0) distinct L2 tables in use: up to 16 stay cached; beyond that the
// lookups read tables from the file.
void BM_ClusterLookup(benchmark::State& state) {
    const uint64_t ranges = static_cast<uint64_t>(state.range(0));
    Overlay ov("127.0.1.1");
    if (!ov.dev || !populate(ov.dev, ranges)) {
        state.SkipWithError("overlay set-up failed");
        return;
    }
    uint64_t i = 0, found = 0;
    for (auto _ : state) {
        uint64_t r = (i * 7) % ranges;  // hop between tables, not round-robin in order
        uint64_t s = r * kRange + 8 + (i * 5) % kRunPerRange;
        found += get_cluster_offset(ov.dev, s, 0) != 0;
        ++i;
    }
    if (found != i) state.SkipWithError("a written sector was not found");
}
BENCHMARK(BM_ClusterLookup)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

// Mapping the run at a clean sector, as bdrv_read does before every cache read.
void BM_ExtentClean(benchmark::State& state) {
    const uint32_t max = static_cast<uint32_t>(state.range(0));
    Overlay ov("127.0.1.2");
    if (!ov.dev || !populate(ov.dev, 4)) {
        state.SkipWithError("overlay set-up failed");
        return;
    }
    uint64_t s = kRange * 8;  // a range with no table
    for (auto _ : state) {
        uint64_t off = 0;
        int n = qcow_extent(ov.dev, s, max, &off);
        benchmark::DoNotOptimize(n);
        s += max;
        if (s + max > ov.sectors) s = kRange * 8;
    }
    qvbench::set_mbps(state, int64_t(state.iterations()) * max * 512);
}
BENCHMARK(BM_ExtentClean)->Arg(128)->Arg(2048)->Unit(benchmark::kMicrosecond);

// Reading range(0) sectors that the client wrote, through the block layer.
void BM_OverlayRead(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    Overlay ov("127.0.1.3");
    const uint64_t span = 8192;  // sectors written up front (4 MiB)
    std::vector<uint8_t> buf(size_t(count) * 512, 0x33);
    if (!ov.dev) {
        state.SkipWithError("overlay set-up failed");
        return;
    }
    if (!fill(ov.dev, 1024, span)) {
        state.SkipWithError("overlay write failed");
        return;
    }
    uint64_t s = 1024;
    for (auto _ : state) {
        if (bdrv_read(ov.dev, s, count, buf.data()) != 0) {
            state.SkipWithError("bdrv_read failed");
            break;
        }
        s += count;
        if (s + count > 1024 + span) s = 1024;
    }
    qvbench::set_mbps(state, int64_t(state.iterations()) * count * 512);
}
BENCHMARK(BM_OverlayRead)->Arg(8)->Arg(128)->Arg(2048)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Storing range(0) new sectors per call (fresh clusters, new tables every
// 2 MiB), as a client's first write of a region does. Write-through, so this
// includes the sync of the scratch disk.
void BM_OverlayWriteNew(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    Overlay ov("127.0.1.4");
    std::vector<uint8_t> buf(size_t(count) * 512, 0x77);
    if (!ov.dev) {
        state.SkipWithError("overlay set-up failed");
        return;
    }
    uint64_t s = 1024;
    const uint64_t limit = 1024 + (48ull << 20) / 512;  // keep the file under the discard size
    for (auto _ : state) {
        if (s + count > limit) {
            state.PauseTiming();
            dev_close_device(ov.dev, -4);
            ov.dev = qvbench::attach(kDrive, ov.sectors);
            bool ok = ov.dev && dev_open_overlay(ov.dev, qvbench::scratch_dir(), "127.0.1.4", 1) == 1;
            s = 1024;
            state.ResumeTiming();
            if (!ok) {
                state.SkipWithError("overlay re-create failed");
                break;
            }
        }
        if (qcow_write(ov.dev, s, count, buf.data()) != 0) {
            state.SkipWithError("qcow_write failed");
            break;
        }
        s += count;
    }
    qvbench::set_mbps(state, int64_t(state.iterations()) * count * 512);
}
BENCHMARK(BM_OverlayWriteNew)->Arg(8)->Arg(128)->Arg(2048)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Overwriting sectors that already have clusters: no allocation, data only.
void BM_OverlayOverwrite(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    Overlay ov("127.0.1.5");
    std::vector<uint8_t> buf(size_t(count) * 512, 0x11);
    const uint64_t span = 8192;
    if (!ov.dev) {
        state.SkipWithError("overlay set-up failed");
        return;
    }
    if (!fill(ov.dev, 1024, span)) {
        state.SkipWithError("overlay write failed");
        return;
    }
    uint64_t s = 1024;
    for (auto _ : state) {
        if (qcow_write(ov.dev, s, count, buf.data()) != 0) {
            state.SkipWithError("qcow_write failed");
            break;
        }
        s += count;
        if (s + count > 1024 + span) s = 1024;
    }
    qvbench::set_mbps(state, int64_t(state.iterations()) * count * 512);
}
BENCHMARK(BM_OverlayOverwrite)->Arg(8)->Arg(128)->Arg(2048)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
