// Byte counters of the machine's Ethernet interfaces, for the console's
// traffic view. No OS header here.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// Received and sent byte totals over the counted interfaces.
struct net_totals {
    uint64_t received = 0;  // bytes received, summed
    uint64_t sent = 0;      // bytes sent, summed
    int interfaces = 0;     // how many interfaces were summed
};

// Sums the counters of the machine's wired Ethernet interfaces into *out.
// Not counted: the loopback, wireless and non-Ethernet links, and software
// interfaces that carry other interfaces' traffic again (bridges, bonds).
// Virtual Ethernet links (veth, tap) are counted only when the machine has
// no physical one, as inside a container or some VMs.
// No interface at all gives zero totals and returns 0. Thread-safe.
// Returns 0, or kErrNotFound / another negative plat code when the
// interface table cannot be read (*out is then zero).
[[nodiscard]] int net_interface_totals(net_totals* out);

// The same over a folder laid out like Linux's /sys/class/net (one entry per
// interface with type, statistics/rx_bytes, statistics/tx_bytes); lets tests
// use a fake table. On platforms without such a table it returns kErrInvalid.
[[nodiscard]] int net_interface_totals_at(const std::string& table_dir, net_totals* out);

}  // namespace plat
