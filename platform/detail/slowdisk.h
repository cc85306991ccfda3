// The simulated hard disk of volume_simulate_disk, written once for both
// systems: one head that serves one read at a time, a transfer rate, and a
// seek for every read that does not continue the one before it. Reads of
// registered handles wait here before they run. No OS header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

namespace plat::detail {

struct slow_disk {
    std::atomic<uint64_t> bytes_per_second{0};  // 0: off (the normal case, one relaxed load per read)
    std::atomic<uint32_t> seek_us{0};
    std::atomic<bool> used{false};  // ever turned on: handles may be registered
    std::mutex mu;                 // the head: held for the time a read takes
    uint64_t next_offset = 0;      // where the head is; guarded by mu
    std::set<intptr_t> handles;    // volumes opened while it was on; guarded by mu
};

inline slow_disk& the_slow_disk() {
    static slow_disk d;
    return d;
}

inline bool slow_disk_on() { return the_slow_disk().bytes_per_second.load(std::memory_order_relaxed) != 0; }

inline bool slow_disk_used() { return the_slow_disk().used.load(std::memory_order_relaxed); }

inline void slow_disk_set(uint64_t bytes_per_second, uint32_t seek_us) {
    slow_disk& d = the_slow_disk();
    if (bytes_per_second != 0) d.used.store(true);
    d.seek_us.store(seek_us);
    d.bytes_per_second.store(bytes_per_second);
}

inline void slow_disk_add(intptr_t h) {
    slow_disk& d = the_slow_disk();
    std::lock_guard<std::mutex> lk(d.mu);
    d.handles.insert(h);
}

inline void slow_disk_forget(intptr_t h) {
    slow_disk& d = the_slow_disk();
    std::lock_guard<std::mutex> lk(d.mu);
    d.handles.erase(h);
}

// Waits as long as the disk takes to read len bytes at offset through h,
// when h is one of its volumes; reads queue for the head.
inline void slow_disk_read(intptr_t h, uint64_t offset, uint64_t len) {
    slow_disk& d = the_slow_disk();
    const uint64_t bps = d.bytes_per_second.load(std::memory_order_relaxed);
    if (bps == 0) return;
    std::lock_guard<std::mutex> lk(d.mu);
    if (d.handles.count(h) == 0) return;
    uint64_t us = len * 1000000 / bps;
    if (offset != d.next_offset) us += d.seek_us.load(std::memory_order_relaxed);
    d.next_offset = offset + len;
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

}  // namespace plat::detail
