// PDU codec: every 48-byte piece of the input goes through every request
// decoder, and the response encoders are driven with fields taken from the
// same bytes. Checks the contracts callers rely on: decoders return 0, 1 or
// -1, never write outside their record, and the SCSI Command decoder leaves
// its CDB pointing into the caller's header with the AHS byte moved out;
// encoders put their opcode, tag and 24-bit length where the wire wants them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzUtil.h"
#include "server/iscsi/Iscsi.h"

namespace {

bool valid_result(int r) { return r == 0 || r == 1 || r == -1; }

// A record with guard bytes on both sides: a decoder that writes past its
// record trips them (ASan does not see overflows inside one object).
template <typename T>
struct Guarded {
    uint8_t before[16];
    T rec;
    uint8_t after[16];
    Guarded() {
        std::memset(before, 0xA5, sizeof before);
        std::memset(after, 0x5A, sizeof after);
        std::memset(&rec, 0, sizeof rec);
    }
    void check() const {
        for (uint8_t b : before) FUZZ_REQUIRE(b == 0xA5);
        for (uint8_t b : after) FUZZ_REQUIRE(b == 0x5A);
    }
};

void decode_all(const uint8_t* in) {
    uint8_t h[ISCSI_HEADER_LEN];
    std::memcpy(h, in, sizeof h);

    FUZZ_REQUIRE(iscsi_opcode(h) == (h[0] & 0x3F));
    FUZZ_REQUIRE(iscsi_data_segment_length(h) <= 0xFFFFFFu);

    { Guarded<iscsi_task_cmd> g; FUZZ_REQUIRE(valid_result(iscsi_task_cmd_decap(h, &g.rec))); g.check(); }
    { Guarded<iscsi_nop_out> g; FUZZ_REQUIRE(valid_result(iscsi_nop_out_decap(h, &g.rec))); g.check(); }
    { Guarded<iscsi_text_cmd> g; FUZZ_REQUIRE(valid_result(iscsi_text_cmd_decap(h, &g.rec))); g.check(); }
    {
        Guarded<iscsi_login_cmd> g;
        const int r = iscsi_login_cmd_decap(h, &g.rec);
        FUZZ_REQUIRE(valid_result(r));
        g.check();
        if (r == 0) {
            // The session engine sizes its read from this length before it
            // allocates; it must be what bytes 4-7 say.
            FUZZ_REQUIRE(g.rec.length == fuzz::be32(h + 4));
            FUZZ_REQUIRE(g.rec.csg <= 3 && g.rec.nsg <= 3);
        }
    }
    { Guarded<iscsi_logout_cmd> g; FUZZ_REQUIRE(valid_result(iscsi_logout_cmd_decap(h, &g.rec))); g.check(); }
    { Guarded<iscsi_write_data> g; FUZZ_REQUIRE(valid_result(iscsi_write_data_decap(h, &g.rec))); g.check(); }
    // Decoders never change their input, except the SCSI Command decoder.
    FUZZ_REQUIRE(std::memcmp(h, in, sizeof h) == 0);
    {
        Guarded<scsi_cmd> g;
        const uint8_t ahs_byte = h[4];
        const int r = iscsi_scsi_cmd_decap(h, &g.rec);
        FUZZ_REQUIRE(valid_result(r));
        g.check();
        if (r == 0) {
            FUZZ_REQUIRE(g.rec.cdb == h + 32);
            FUZZ_REQUIRE(g.rec.ahs_len == ahs_byte);
            FUZZ_REQUIRE(h[4] == 0);
            FUZZ_REQUIRE(g.rec.length <= 0xFFFFFFu);
        }
    }
}

void encode_all(const uint8_t* in) {
    const uint32_t tag = fuzz::be32(in + 16);
    const uint32_t len = fuzz::be32(in + 4);
    uint8_t h[ISCSI_HEADER_LEN + 8];
    auto check = [&](uint8_t opcode) {
        FUZZ_REQUIRE((h[0] & 0x3F) == opcode);
        FUZZ_REQUIRE(h[ISCSI_HEADER_LEN] == 0xEE);  // nothing written past the header
    };
    auto reset = [&] { std::memset(h, 0xEE, sizeof h); };

    reset();
    { iscsi_task_rsp r{}; r.response = in[2]; r.length = len; r.tag = tag; (void)iscsi_task_rsp_encap(h, &r); }
    check(ISCSI_TASK_RSP);
    FUZZ_REQUIRE(h[4] == 0 && fuzz::be32(h + 16) == tag);

    reset();
    { iscsi_nop_in r{}; r.length = len; r.tag = tag; r.transfer_tag = fuzz::be32(in + 20); (void)iscsi_nop_in_encap(h, &r); }
    check(ISCSI_NOP_IN);
    FUZZ_REQUIRE(h[4] == 0 && fuzz::be32(h + 4) == (len & 0xFFFFFF) && fuzz::be32(h + 16) == tag);

    reset();
    {
        iscsi_text_rsp r{};
        r.final = in[1] & 1;
        r.length = len;
        r.tag = tag;
        (void)iscsi_text_rsp_encap(h, &r);
    }
    check(ISCSI_TEXT_RSP);
    FUZZ_REQUIRE(h[4] == 0 && fuzz::be32(h + 16) == tag);

    reset();
    {
        iscsi_login_rsp r{};
        r.transit = in[1] >> 7;
        r.csg = (in[1] >> 2) & 3;
        r.nsg = in[1] & 3;
        r.status_class = in[36];
        r.status_detail = in[37];
        r.length = len & 0xFFFFFF;
        r.tag = tag;
        (void)iscsi_login_rsp_encap(h, &r);
    }
    check(ISCSI_LOGIN_RSP);
    FUZZ_REQUIRE(h[36] == in[36] && h[37] == in[37] && fuzz::be32(h + 16) == tag);

    reset();
    { iscsi_logout_rsp r{}; r.response = in[2]; r.tag = tag; (void)iscsi_logout_rsp_encap(h, &r); }
    check(ISCSI_LOGOUT_RSP);

    reset();
    {
        iscsi_scsi_rsp r{};
        r.status = in[3];
        r.length = len & 0xFFFFFF;
        r.tag = tag;
        r.res_cnt = fuzz::be32(in + 44);
        (void)iscsi_scsi_rsp_encap(h, &r);
    }
    check(ISCSI_SCSI_RSP);
    FUZZ_REQUIRE(h[1] & 0x80);
    FUZZ_REQUIRE(h[3] == in[3] && fuzz::be32(h + 16) == tag);

    reset();
    { iscsi_r2t r{}; r.tag = tag; r.R2TSN = fuzz::be32(in + 36); r.desired_length = fuzz::be32(in + 44); (void)r2t_encap(h, &r); }
    check(ISCSI_R2T);
    FUZZ_REQUIRE(fuzz::be32(h + 16) == tag && fuzz::be32(h + 44) == fuzz::be32(in + 44));

    reset();
    {
        iscsi_read_data r{};
        r.final = in[1] >> 7;
        r.has_status = in[1] & 1;
        r.length = len & 0xFFFFFF;
        r.tag = tag;
        r.offset = fuzz::be32(in + 40);
        (void)iscsi_read_data_encap(h, &r);
    }
    check(ISCSI_READ_DATA);
    FUZZ_REQUIRE(fuzz::be32(h + 16) == tag && fuzz::be32(h + 40) == fuzz::be32(in + 40));

    reset();
    { iscsi_reject r{}; r.reason = in[2]; r.length = ISCSI_HEADER_LEN; (void)iscsi_reject_encap(h, &r); }
    check(ISCSI_REJECT);
    FUZZ_REQUIRE(h[2] == in[2]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t off = 0; off + ISCSI_HEADER_LEN <= size; off += ISCSI_HEADER_LEN) {
        decode_all(data + off);
        encode_all(data + off);
    }
    return 0;
}
