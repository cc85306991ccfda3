// Shared set-up of the storage micro benchmarks: a private scratch folder
// (also the program folder, so the diagnostic log lands there), a generated
// image mapped to a drive letter, and devices attached to it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

struct block_device;

namespace qvbench {

// Creates the scratch folder once (under the system temp folder) and makes it
// the program folder. Returns it with a trailing separator.
const std::string& scratch_dir();
// Deletes the scratch folder and everything in it.
void remove_scratch_dir();

// An image of `bytes` (a multiple of 1 MiB) of non-repeating data, created
// once per size, mapped to `letter`. Returns the sector count.
uint64_t mapped_image(char letter, uint64_t bytes);

// A device for LUN 0 of the drive `letter` (size in sectors). Owned by the
// caller; release with dev_close_device(dev, 0). Null on failure.
block_device* attach(char letter, uint64_t sectors);

// Reports bytes moved as an "MB/s" counter (10^6 bytes per second of the
// benchmark's measured time, summed over threads).
inline void set_mbps(benchmark::State& state, int64_t bytes) {
    state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace qvbench
