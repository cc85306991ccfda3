// Per-second traffic of the machine's Ethernet interfaces over the last two
// minutes: the histories behind the console's traffic chart and its three
// speed labels. No Qt and no I/O: the view feeds the interface totals in.
#pragma once

#include <array>
#include <cstdint>
#include <string>

enum : int {
    kTrafficEntries = 121,  // history entries; index 120 is the newest
    kTrafficPoints = 120,   // chart points (entries 0..119)
};

// The two histories and the previous totals. Lives as long as the window;
// GUI thread only.
struct traffic_state {
    std::array<int64_t, kTrafficEntries> received{};  // bytes received per tick
    std::array<int64_t, kTrafficEntries> sent{};      // bytes sent per tick
    int64_t prev_received = 0;  // received total of the last tick, 0 before the first
    int64_t prev_sent = 0;      // sent total of the last tick
};

// What one tick gives the chart and the labels.
struct traffic_frame {
    std::array<int64_t, kTrafficPoints> received_kb{};  // series 1, entry / 1000
    std::array<int64_t, kTrafficPoints> sent_kb{};      // series 2, entry / 1000
    float average_kb = 0;                               // series 3, every point
    std::string current_text;  // "当前速度：" value, newest sent entry in MB
    std::string maximum_text;  // "最大速度：" value
    std::string average_text;  // "平均速度：" value
};

// One sampling tick with the interface totals just read: shifts both
// histories by one, records the difference to the previous totals (25 bytes
// on the very first tick, while the previous received total is still 0 or
// less), keeps the totals for the next tick and fills *frame. A total that
// went down (a wrapped or vanished counter) gives a negative entry, which
// the maximum and the average ignore. Never fails.
void traffic_tick(traffic_state* st, uint64_t received_total, uint64_t sent_total,
                  traffic_frame* frame);

// "1.500 MB" for 1.5: three decimals, a blank, MB; negative values keep their sign.
std::string traffic_mb_text(double megabytes);
