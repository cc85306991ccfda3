// PDU header decode and encode: the per-command and per-Data-In cost of the
// protocol layer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "bench/micro/Fixture.h"
#include "server/iscsi/Iscsi.h"

namespace {

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A READ(10) of 2048 blocks as an initiator sends it (RFC 3720 10.3).
void read10_header(uint8_t* h) {
    std::memset(h, 0, ISCSI_HEADER_LEN);
    h[0] = 0x01;
    h[1] = 0x80 | 0x40 | 0x01;  // F, R, simple task
    h[9] = 0;                   // LUN 0
    put32(h + 16, 0x1234);      // ITT
    put32(h + 20, 1u << 20);    // expected transfer length
    put32(h + 24, 7);           // CmdSN
    put32(h + 28, 3);           // ExpStatSN
    h[32] = 0x28;
    put32(h + 34, 4096);  // LBA
    h[39] = 0x08;         // 2048 blocks
}

void data_out_header(uint8_t* h, uint32_t len) {
    std::memset(h, 0, ISCSI_HEADER_LEN);
    h[0] = 0x05;
    h[1] = 0x80;
    h[5] = uint8_t(len >> 16);
    h[6] = uint8_t(len >> 8);
    h[7] = uint8_t(len);
    put32(h + 16, 0x1234);
    put32(h + 20, 0x1234);
    put32(h + 28, 3);
    put32(h + 40, 65536);
}

void BM_ScsiCmdDecode(benchmark::State& state) {
    uint8_t proto[ISCSI_HEADER_LEN], h[ISCSI_HEADER_LEN];
    read10_header(proto);
    scsi_cmd cmd{};
    std::memcpy(h, proto, sizeof h);
    if (iscsi_scsi_cmd_decap(h, &cmd) != 0) {
        state.SkipWithError("the READ(10) header was refused");
        return;
    }
    for (auto _ : state) {
        std::memcpy(h, proto, sizeof h);  // the decoder rewrites byte 4, as on the wire each header is fresh
        int r = iscsi_scsi_cmd_decap(h, &cmd);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(cmd);
    }
    qvbench::set_mbps(state, int64_t(state.iterations()) * ISCSI_HEADER_LEN);
}
BENCHMARK(BM_ScsiCmdDecode)->Unit(benchmark::kMicrosecond);

void BM_DataOutDecode(benchmark::State& state) {
    uint8_t h[ISCSI_HEADER_LEN];
    data_out_header(h, 8192);
    iscsi_write_data rec{};
    if (iscsi_write_data_decap(h, &rec) != 0) {
        state.SkipWithError("the Data-Out header was refused");
        return;
    }
    for (auto _ : state) {
        int r = iscsi_write_data_decap(h, &rec);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(rec);
    }
    qvbench::set_mbps(state, int64_t(state.iterations()) * ISCSI_HEADER_LEN);
}
BENCHMARK(BM_DataOutDecode)->Unit(benchmark::kMicrosecond);

void BM_ScsiRspEncode(benchmark::State& state) {
    uint8_t h[ISCSI_HEADER_LEN];
    iscsi_scsi_rsp rsp{};
    rsp.tag = 0x1234;
    rsp.StatSN = 9;
    rsp.ExpCmdSN = 8;
    rsp.MaxCmdSN = 70;
    rsp.ExpDataSN = 128;
    for (auto _ : state) {
        ++rsp.StatSN;
        iscsi_scsi_rsp_encap(h, &rsp);
        benchmark::DoNotOptimize(h);
    }
    qvbench::set_mbps(state, int64_t(state.iterations()) * ISCSI_HEADER_LEN);
}
BENCHMARK(BM_ScsiRspEncode)->Unit(benchmark::kMicrosecond);

// The headers of one 1 MiB read cut into Data-In PDUs of range(0) bytes
// (the negotiated MaxRecvDataSegmentLength). MB/s is payload per second, so
// it shows what the header work alone would allow.
void BM_DataInHeadersPerMiB(benchmark::State& state) {
    const uint32_t seg = static_cast<uint32_t>(state.range(0));
    const uint32_t total = 1u << 20;
    uint8_t h[ISCSI_HEADER_LEN];
    iscsi_read_data d{};
    d.tag = 0x1234;
    d.ExpCmdSN = 8;
    d.MaxCmdSN = 70;
    for (auto _ : state) {
        d.DataSN = 0;
        for (uint32_t off = 0; off < total; off += seg) {
            d.offset = off;
            d.length = seg;
            d.final = off + seg >= total;
            iscsi_read_data_encap(h, &d);
            benchmark::DoNotOptimize(h);
            ++d.DataSN;
        }
    }
    qvbench::set_mbps(state, int64_t(state.iterations()) * total);
}
BENCHMARK(BM_DataInHeadersPerMiB)->Arg(8192)->Arg(65536)->Arg(262144)->Unit(benchmark::kMicrosecond);

}  // namespace
