// Micro benchmarks of the target's hot paths. Prints the environment first
// and warns loudly when the build is not an optimised Release build, whose
// figures would mislead.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/micro/Fixture.h"
#include "platform/system.h"

#ifndef QV_BUILD_TYPE
#define QV_BUILD_TYPE "unknown"
#endif

int main(int argc, char** argv) {
    const bool release = std::strcmp(QV_BUILD_TYPE, "Release") == 0;
#ifdef NDEBUG
    const bool asserts_off = true;
#else
    const bool asserts_off = false;
#endif
    std::fprintf(stderr, "qvmicro: build %s, %s; %u hardware threads; %.1f GiB memory; host %s\n", QV_BUILD_TYPE,
                 asserts_off ? "NDEBUG" : "asserts on", std::thread::hardware_concurrency(),
                 double(plat::physical_memory_bytes()) / (1024.0 * 1024 * 1024), plat::computer_name().c_str());
    if (!release || !asserts_off) {
        std::fprintf(stderr,
                     "\n"
                     "******************************************************************\n"
                     "*  WARNING: not a Release build (%s). These figures are not     \n"
                     "*  the product's; build with -DCMAKE_BUILD_TYPE=Release          \n"
                     "*  (scripts/bench.sh does).                                      \n"
                     "******************************************************************\n\n",
                     QV_BUILD_TYPE);
    }
    // Logs, images and overlays of the storage benchmarks go to a private folder.
    qvbench::scratch_dir();
    benchmark::AddCustomContext("qv_build_type", QV_BUILD_TYPE);
    benchmark::AddCustomContext("qv_asserts", asserts_off ? "off" : "on");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qvbench::remove_scratch_dir();
    return 0;
}
