// A whole session fed as the initiator's byte stream: the input is what a
// client sends on its connection, from login to SCSI commands and logout.
// The connection thread runs on this thread with its socket I/O replaced by
// an in-memory stream (the input, then end of stream), over a 1 MiB image
// shared as two LUNs with real overlay files. Checks: the session ends by
// itself when the input runs out; what the target sent is a sequence of whole
// PDUs with target opcodes; no allocation of the announced sizes (the run
// script sets -malloc_limit_mb).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzUtil.h"
#include "platform/net.h"
#include "platform/volume.h"
#include "server/iscsi/Iscsi.h"
#include "server/iscsi/Parameters.h"
#include "server/storage/Block.h"
#include "server/storage/Myrbtree.h"
#include "server/storage/device.h"
#include "server/target/Clienthread.h"
#include "server/target/Myutil.h"

namespace {

constexpr uint64_t kSectors = 2048;  // 1 MiB per LUN

struct Stream {
    const uint8_t* in = nullptr;
    size_t in_len = 0;
    size_t in_pos = 0;
    size_t chunk = 0;             // largest piece one receive returns (0 = any)
    std::vector<uint8_t> out;     // bytes of the PDU being parsed
    uint64_t out_total = 0;
    uint64_t pdus = 0;
    uint64_t need = 0;            // bytes still due in the current PDU after its header
};
Stream g;

bool target_opcode(uint8_t op) {
    switch (op) {
        case ISCSI_NOP_IN: case ISCSI_SCSI_RSP: case ISCSI_TASK_RSP: case ISCSI_LOGIN_RSP:
        case ISCSI_TEXT_RSP: case ISCSI_READ_DATA: case ISCSI_LOGOUT_RSP: case ISCSI_R2T:
        case ISCSI_REJECT:
            return true;
        default:
            return false;
    }
}

// Follows the outgoing stream PDU by PDU.
void take_output(const uint8_t* p, size_t n) {
    g.out_total += n;
    while (n > 0) {
        if (g.need > 0) {
            const size_t k = n < g.need ? n : static_cast<size_t>(g.need);
            g.need -= k;
            p += k;
            n -= k;
            continue;
        }
        const size_t k = std::min<size_t>(n, ISCSI_HEADER_LEN - g.out.size());
        g.out.insert(g.out.end(), p, p + k);
        p += k;
        n -= k;
        if (g.out.size() == ISCSI_HEADER_LEN) {
            FUZZ_REQUIRE(target_opcode(g.out[0] & 0x3F));
            const uint32_t dlen = iscsi_data_segment_length(g.out.data());
            g.need = uint64_t(g.out[4]) * 4 + ((dlen + 3u) & ~3u);
            g.out.clear();
            ++g.pdus;
        }
    }
}

int mem_sendv(int, const sg_entry* list, int count) {
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        take_output(static_cast<const uint8_t*>(list[i].addr), list[i].len);
        total += list[i].len;
    }
    return static_cast<int>(total);
}

int mem_recvv(int, const sg_entry* list, int count) {
    size_t moved = 0;
    for (int i = 0; i < count && g.in_pos < g.in_len; ++i) {
        size_t want = list[i].len;
        if (g.chunk && want > g.chunk - moved) want = g.chunk - moved;
        const size_t k = std::min(want, g.in_len - g.in_pos);
        std::memcpy(list[i].addr, g.in + g.in_pos, k);
        g.in_pos += k;
        moved += k;
        if (k < list[i].len || (g.chunk && moved >= g.chunk)) break;
    }
    return static_cast<int>(moved);
}

std::string g_image;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    g_image = fuzz::scratch_dir() + "disk.img";
    std::vector<uint8_t> img(kSectors * 512);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    fuzz::write_file(g_image, img.data(), img.size());
    plat::set_drive_map({{'T', g_image}, {'U', g_image}});
    iscsi_target_settings st;
    st.target_iqn = "iqn.2026-12.test.qvshare:disks";
    iscsi_settings_set(st);
    g_write_pause_ms = 0;
    g_overlay_wait_ms = 0;
    cache_init(16);
    g_sock_io = {mem_sendv, mem_recvv};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks how the stream is cut into receives, so partial
    // reads of headers and data segments are covered too.
    static const size_t kChunks[] = {0, 1, 7, 48, 100, 4096, 0, 0};
    g = Stream{};
    g.chunk = kChunks[data[0] & 7];
    g.in = data + 1;
    g.in_len = size - 1;

    auto* conn = new Tclient_head();
    // A real descriptor the teardown may close; the I/O itself is in memory.
    conn->sock = plat::net_socket_tcp4();
    FUZZ_REQUIRE(conn->sock > 0);
    conn->client_ip = "127.0.0.9";
    conn->target_address = "127.0.0.1:3260,1";
    conn->temp_folder = fuzz::scratch_dir();
    conn->newfile = 1;  // every input starts with empty overlays
    FUZZ_REQUIRE(dev_attach(storage_of(conn), 0, "T:", kSectors) == 0);
    FUZZ_REQUIRE(dev_attach(storage_of(conn), 1, "U:", kSectors) == 0);
    client_thread_run(conn);  // frees conn

    // Everything was consumed or the session ended early; either way what
    // went out ends on a PDU boundary.
    FUZZ_REQUIRE(g.out.empty() && g.need == 0);
    return 0;
}
