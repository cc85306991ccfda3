// Interface counters from GetIfTable2 (iphlpapi).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <vector>

#include "platform/detail/netsum.h"
#include "platform/error.h"
#include "platform/netstat.h"

namespace plat {
int win_error(unsigned long e);

int net_interface_totals_at(const std::string& table_dir, net_totals* out) {
    *out = net_totals{};
    return kErrInvalid;
}

int net_interface_totals(net_totals* out) {
    *out = net_totals{};
    MIB_IF_TABLE2* table = nullptr;
    DWORD rc = GetIfTable2(&table);
    if (rc != NO_ERROR) return win_error(rc);
    std::vector<detail::interface_counters> found;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IF_ROW2& r = table->Table[i];
        // Wired Ethernet only; filter rows (packet filters stacked on an
        // adapter) repeat its counters.
        if (r.Type != IF_TYPE_ETHERNET_CSMACD || r.InterfaceAndOperStatusFlags.FilterInterface) continue;
        if (r.PhysicalMediumType == NdisPhysicalMediumWirelessLan || r.PhysicalMediumType == NdisPhysicalMediumNative802_11)
            continue;
        found.push_back({r.InOctets, r.OutOctets, !r.InterfaceAndOperStatusFlags.HardwareInterface});
    }
    FreeMibTable(table);
    detail::sum_interfaces(found, out);
    return kOk;
}

}  // namespace plat
