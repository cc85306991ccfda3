// iSCSI PDU codec: basic header segments to records and back.
#include "server/iscsi/Iscsi.h"

#include <cstdio>
#include <cstring>

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Reads four bytes as a big-endian number, most significant first; bytes 00 00 01 02 give 258.
uint32_t get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Writes v big-endian, high byte first, the inverse of get32.
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// LUN / ISID: the value is bytes 8-13; bytes 14-15 are a second-level LUN or
// the TSIH and never part of it.
uint64_t get_lun(const uint8_t* h) {
    uint64_t v = 0;
    for (int i = 8; i < 14; ++i) v = (v << 8) | h[i];
    return v;
}

// Writes the low 48 bits of v into bytes 13 down to 8, so the most significant kept byte lands in
// byte 8. Higher bits of v are dropped, and bytes 14-15 are left untouched.
void put_lun(uint8_t* h, uint64_t v) {
    for (int i = 13; i >= 8; --i) {
        h[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Reserved fields are reported as a plain little-endian load would show them,
// so the numbers match what operators have always seen in these messages.
uint32_t raw32(const uint8_t* p) {
    // Bytes 01 00 00 00 read as 1 here, but as 16777216 with get32.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t raw16(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }

// Prints one line per mismatch and returns false. Callers chain checks with &&, so the first
// failing field stops the rest and each header prints at most one message.
bool check(const char* label, uint32_t got, uint32_t expected) {
    if (got == expected) return true;
    std::printf("Bad \"%s\": Got %u expected %u.\n", label, got, expected);
    return false;
}

bool opcode_is(const uint8_t* h, uint8_t expected) {
    // Byte 0's top two bits, including the immediate bit 0x40, are masked off, so only the six-bit
    // opcode is compared.
    return check("Opcode", h[0] & 0x3fu, expected);
}

// The four trailing reserved words that most requests must leave zero.
bool tail_zero(const uint8_t* h) {
    return check("Bytes 32-35", raw32(h + 32), 0) && check("Bytes 36-39", raw32(h + 36), 0) &&
           check("Bytes 40-43", raw32(h + 40), 0) && check("Bytes 44-47", raw32(h + 44), 0);
}

// Turns a masked flag into 0 or 1, matching the records' int32_t flag convention.
int32_t bit(uint8_t byte, uint8_t mask) { return (byte & mask) ? 1 : 0; }

}  // namespace

uint8_t iscsi_opcode(const uint8_t* header) { return header[0] & 0x3f; }

// Reads bytes 4-7 big-endian and masks off the top byte (TotalAHSLength), leaving the 24-bit
// DataSegmentLength.
uint32_t iscsi_data_segment_length(const uint8_t* header) { return get32(header + 4) & 0xffffff; }

uint8_t iscsi_total_ahs_length(const uint8_t* header) { return header[4]; }

int iscsi_task_cmd_decap(const uint8_t* h, iscsi_task_cmd* rec) {
    if (!opcode_is(h, ISCSI_TASK_CMD)) return kIscsiFailed;
    rec->immediate = bit(h[0], 0x40);
    rec->function = h[1] & 0x7f;
    rec->lun = get_lun(h);
    rec->tag = get32(h + 16);
    rec->ref_tag = get32(h + 20);
    rec->CmdSN = get32(h + 24);
    rec->ExpStatSN = get32(h + 28);
    rec->RefCmdSN = get32(h + 32);
    rec->ExpDataSN = get32(h + 36);
    // All fields are stored before any check runs, so rec is filled even when kIscsiBadField comes
    // back. Byte 1's top bit must be set. Bytes 32-39 carry RefCmdSN and ExpDataSN here, so only
    // 40-47 are checked.
    bool ok = check("Byte 1, bit 0", h[1] & 0x80u, 128) && check("Byte 2", h[2], 0) &&
              check("Byte 3", h[3], 0) && check("Bytes 4-7", raw32(h + 4), 0) &&
              check("Bytes 40-43", raw32(h + 40), 0) && check("Bytes 44-47", raw32(h + 44), 0);
    return ok ? kIscsiOk : kIscsiBadField;
}

int iscsi_nop_out_decap(const uint8_t* h, iscsi_nop_out* rec) {
    if (!opcode_is(h, ISCSI_NOP_OUT)) return kIscsiBadField;
    rec->immediate = bit(h[0], 0x40);
    // Takes all of bytes 4-7. The check below requires byte 4 to be zero, so on kIscsiOk this
    // equals DataSegmentLength.
    rec->length = get32(h + 4);
    rec->lun = get_lun(h);
    rec->tag = get32(h + 16);
    rec->transfer_tag = get32(h + 20);
    rec->CmdSN = get32(h + 24);
    rec->ExpStatSN = get32(h + 28);
    // Byte 1 must be exactly 0x80: the top bit set and every other bit clear.
    bool ok = check("Byte 1", h[1], 128) && check("Byte 2", h[2], 0) && check("Byte 3", h[3], 0) &&
              check("Byte 4", h[4], 0) && tail_zero(h);
    return ok ? kIscsiOk : kIscsiBadField;
}

int iscsi_text_cmd_decap(const uint8_t* h, iscsi_text_cmd* rec) {
    if (!opcode_is(h, ISCSI_TEXT_CMD)) return kIscsiBadField;
    rec->immediate = bit(h[0], 0x40);
    rec->final = bit(h[1], 0x80);
    rec->cont = bit(h[1], 0x40);
    rec->length = get32(h + 4);
    rec->lun = get_lun(h);
    rec->tag = get32(h + 16);
    rec->transfer_tag = get32(h + 20);
    rec->CmdSN = get32(h + 24);
    rec->ExpStatSN = get32(h + 28);
    // Only the bits under 0x3f must be clear; F (0x80) and C (0x40) above them are the decoded
    // flags.
    bool ok = check("Byte 1, Bits 2-7", h[1] & 0x3fu, 0) && check("Byte 2", h[2], 0) &&
              check("Byte 3", h[3], 0) && check("Byte 4", h[4], 0) &&
              check("Bytes 8-11", raw32(h + 8), 0) && check("Bytes 12-15", raw32(h + 12), 0) &&
              tail_zero(h);
    return ok ? kIscsiOk : kIscsiBadField;
}

int iscsi_login_cmd_decap(const uint8_t* h, iscsi_login_cmd* rec) {
    if (!opcode_is(h, ISCSI_LOGIN_CMD)) return kIscsiBadField;
    rec->transit = bit(h[1], 0x80);
    rec->cont = bit(h[1], 0x40);
    // For byte 1 = 0x87: transit 1, cont 0, csg 1, nsg 3.
    rec->csg = (h[1] & 0x0c) >> 2;
    rec->nsg = h[1] & 0x03;
    rec->version_max = h[2];
    rec->version_min = h[3];
    rec->ahs_len = h[4];
    rec->length = get32(h + 4);
    rec->isid = get_lun(h);
    rec->tsih = get16(h + 14);
    rec->tag = get32(h + 16);
    rec->cid = get16(h + 20);
    rec->CmdSN = get32(h + 24);
    rec->ExpStatSN = get32(h + 28);
    // The two bits under 0x30, between C and CSG, must be zero, as must bytes 22-23 and 32-47.
    bool ok = check("Byte 1, bits 2-3", (h[1] & 0x30u) >> 4, 0) &&
              check("Bytes 22-23", raw16(h + 22), 0) && tail_zero(h);
    // A bad reserved field returns before the stage test, so the stage rule is judged only on
    // otherwise valid headers.
    if (!ok) return kIscsiBadField;
    // Stages only move forward, and only to operational (1) or full feature (3).
    if (rec->transit && (rec->nsg <= rec->csg || (rec->nsg != 1 && rec->nsg != 3))) return kIscsiFailed;
    return kIscsiOk;
}

int iscsi_logout_cmd_decap(const uint8_t* h, iscsi_logout_cmd* rec) {
    if (!opcode_is(h, ISCSI_LOGOUT_CMD)) return kIscsiBadField;
    rec->immediate = bit(h[0], 0x40);
    rec->reason = h[1] & 0x7f;
    rec->tag = get32(h + 16);
    rec->cid = get16(h + 20);
    rec->CmdSN = get32(h + 24);
    rec->ExpStatSN = get32(h + 28);
    // Byte 0's top bit must be clear and byte 1's top bit set. Bytes 4-15 must be zero, which is
    // why the logout record has no length or lun.
    bool ok = check("Byte 0 bit 0", bit(h[0], 0x80), 0) && check("Byte 1 bit 0", bit(h[1], 0x80), 1) &&
              check("Byte 2", h[2], 0) && check("Byte 3", h[3], 0) &&
              check("Bytes 4-7", raw32(h + 4), 0) && check("Bytes 8-11", raw32(h + 8), 0) &&
              check("Bytes 12-15", raw32(h + 12), 0) && check("Bytes 22-23", raw16(h + 22), 0) &&
              tail_zero(h);
    return ok ? kIscsiOk : kIscsiBadField;
}

// The header is non-const because byte 4 is cleared in place.
int iscsi_scsi_cmd_decap(uint8_t* h, scsi_cmd* rec) {
    if (!opcode_is(h, ISCSI_SCSI_CMD)) return kIscsiBadField;
    rec->immediate = bit(h[0], 0x40);
    rec->final = bit(h[1], 0x80);
    rec->input = bit(h[1], 0x40);
    rec->output = bit(h[1], 0x20);
    rec->attr = h[1] & 0x07;
    // The AHS length travels in the record; the header keeps only the data
    // segment length so that bytes 4-7 read as DataSegmentLength.
    rec->ahs_len = h[4];
    // Order matters here: ahs_len is taken before byte 4 is cleared, and length is read after.
    // Bytes 4-7 = 02 00 00 10 thus give ahs_len 2 and length 16.
    h[4] = 0;
    rec->length = get32(h + 4);
    rec->lun = get_lun(h);
    rec->tag = get32(h + 16);
    rec->trans_len = get32(h + 20);
    rec->CmdSN = get32(h + 24);
    rec->ExpStatSN = get32(h + 28);
    // No copy is made: cdb points into the caller's buffer at bytes 32-47.
    rec->cdb = h + 32;
    // A set bit under 0x18 gives kIscsiFailed, not kIscsiBadField, with every field already
    // written. Bytes 32-47 are not checked because they are the CDB.
    if (!check("Byte 1, Bits 3-4", h[1] & 0x18u, 0)) return kIscsiFailed;
    bool ok = check("Byte 2", h[2], 0) && check("Byte 3", h[3], 0);
    return ok ? kIscsiOk : kIscsiBadField;
}

int iscsi_write_data_decap(const uint8_t* h, iscsi_write_data* rec) {
    if (!opcode_is(h, ISCSI_WRITE_DATA)) return kIscsiBadField;
    rec->final = bit(h[1], 0x80);
    rec->length = get32(h + 4);
    rec->lun = get_lun(h);
    rec->tag = get32(h + 16);
    rec->transfer_tag = get32(h + 20);
    rec->ExpStatSN = get32(h + 28);
    rec->DataSN = get32(h + 36);
    rec->offset = get32(h + 40);
    // Bytes 24-27 and 32-35 must be zero, and bytes 36-43 carry DataSN and the buffer offset. Byte
    // 4 must also be zero, so length is the 24-bit DataSegmentLength on success.
    bool ok = check("Byte 1, Bits 1-7", h[1] & 0x7fu, 0) && check("Byte 2", h[2], 0) &&
              check("Byte 3", h[3], 0) && check("Byte 4", h[4], 0) &&
              check("Byte 24-27", raw32(h + 24), 0) && check("Byte 32-35", raw32(h + 32), 0) &&
              check("Byte 44-47", raw32(h + 44), 0);
    return ok ? kIscsiOk : kIscsiBadField;
}

int iscsi_task_rsp_encap(uint8_t* h, const iscsi_task_rsp* rec) {
    // Each encoder clears all 48 bytes first, so reserved fields and fields without a record
    // member come out as zero.
    std::memset(h, 0, ISCSI_HEADER_LEN);
    h[0] = ISCSI_TASK_RSP;
    h[1] = 0x80;
    h[2] = rec->response;
    // Masking to 24 bits keeps byte 4 (TotalAHSLength) zero; a length of 0x01000010 is written as
    // 0x000010.
    put32(h + 4, rec->length & 0xffffff);
    put32(h + 16, rec->tag);
    put32(h + 24, rec->StatSN);
    put32(h + 28, rec->ExpCmdSN);
    put32(h + 32, rec->MaxCmdSN);
    return kIscsiOk;
}

int iscsi_nop_in_encap(uint8_t* h, const iscsi_nop_in* rec) {
    std::memset(h, 0, ISCSI_HEADER_LEN);
    h[0] = ISCSI_NOP_IN;
    h[1] = 0x80;
    put32(h + 4, rec->length & 0xffffff);
    put_lun(h, rec->lun);
    put32(h + 16, rec->tag);
    put32(h + 20, rec->transfer_tag);
    put32(h + 24, rec->StatSN);
    put32(h + 28, rec->ExpCmdSN);
    put32(h + 32, rec->MaxCmdSN);
    return kIscsiOk;
}

int iscsi_text_rsp_encap(uint8_t* h, const iscsi_text_rsp* rec) {
    std::memset(h, 0, ISCSI_HEADER_LEN);
    h[0] = ISCSI_TEXT_RSP;
    if (rec->final) h[1] |= 0x80;
    if (rec->cont) h[1] |= 0x40;
    put32(h + 4, rec->length & 0xffffff);
    put_lun(h, rec->lun);
    put32(h + 16, rec->tag);
    put32(h + 20, rec->transfer_tag);
    put32(h + 24, rec->StatSN);
    put32(h + 28, rec->ExpCmdSN);
    put32(h + 32, rec->MaxCmdSN);
    return kIscsiOk;
}

int iscsi_login_rsp_encap(uint8_t* h, const iscsi_login_rsp* rec) {
    std::memset(h, 0, ISCSI_HEADER_LEN);
    h[0] = ISCSI_LOGIN_RSP;
    if (rec->transit) h[1] |= 0x80;
    if (rec->cont) h[1] |= 0x40;
    // The CSG is shifted into bits 0x0c, so csg 1 gives 0x04; with transit set and nsg 3, byte 1
    // becomes 0x87.
    h[1] |= (rec->csg << 2) & 0x0c;
    // Without T, bits 0x03 stay zero whatever rec->nsg holds.
    if (rec->transit) h[1] |= rec->nsg & 0x03;
    h[2] = rec->version_max;
    h[3] = rec->version_active;
    // Unlike the task, NOP-In, text and R2T encoders, these lengths are written unmasked, all 32
    // bits into bytes 4-7.
    put32(h + 4, rec->length);
    put_lun(h, rec->isid);
    put16(h + 14, rec->tsih);
    put32(h + 16, rec->tag);
    put32(h + 24, rec->StatSN);
    put32(h + 28, rec->ExpCmdSN);
    put32(h + 32, rec->MaxCmdSN);
    h[36] = rec->status_class;
    h[37] = rec->status_detail;
    return kIscsiOk;
}

int iscsi_logout_rsp_encap(uint8_t* h, const iscsi_logout_rsp* rec) {
    std::memset(h, 0, ISCSI_HEADER_LEN);
    h[0] = ISCSI_LOGOUT_RSP;
    h[1] = 0x80;
    h[2] = rec->response;
    put32(h + 4, rec->length);
    put32(h + 16, rec->tag);
    put32(h + 24, rec->StatSN);
    put32(h + 28, rec->ExpCmdSN);
    put32(h + 32, rec->MaxCmdSN);
    put16(h + 40, rec->time2wait);
    put16(h + 42, rec->time2retain);
    return kIscsiOk;
}

int iscsi_scsi_rsp_encap(uint8_t* h, const iscsi_scsi_rsp* rec) {
    std::memset(h, 0, ISCSI_HEADER_LEN);
    h[0] = ISCSI_SCSI_RSP;
    h[1] = 0x80;
    // The residual flags are ORed onto 0x80; underflow alone gives byte 1 = 0x82.
    if (rec->bidi_overflow) h[1] |= 0x10;
    if (rec->bidi_underflow) h[1] |= 0x08;
    if (rec->overflow) h[1] |= 0x04;
    if (rec->underflow) h[1] |= 0x02;
    h[2] = rec->response;
    h[3] = rec->status;
    put32(h + 4, rec->length);
    put32(h + 16, rec->tag);
    put32(h + 24, rec->StatSN);
    put32(h + 28, rec->ExpCmdSN);
    put32(h + 32, rec->MaxCmdSN);
    put32(h + 36, rec->ExpDataSN);
    put32(h + 40, rec->bidi_res_cnt);
    put32(h + 44, rec->res_cnt);
    return kIscsiOk;
}

int r2t_encap(uint8_t* h, const iscsi_r2t* rec) {
    std::memset(h, 0, ISCSI_HEADER_LEN);
    h[0] = ISCSI_R2T;
    h[1] = 0x80;
    put32(h + 4, rec->length & 0xffffff);
    put_lun(h, rec->lun);
    put32(h + 16, rec->tag);
    put32(h + 20, rec->transfer_tag);
    put32(h + 24, rec->StatSN);
    put32(h + 28, rec->ExpCmdSN);
    put32(h + 32, rec->MaxCmdSN);
    put32(h + 36, rec->R2TSN);
    put32(h + 40, rec->offset);
    put32(h + 44, rec->desired_length);
    return kIscsiOk;
}

int iscsi_read_data_encap(uint8_t* h, const iscsi_read_data* rec) {
    std::memset(h, 0, ISCSI_HEADER_LEN);
    h[0] = ISCSI_READ_DATA;
    if (rec->final) h[1] |= 0x80;
    if (rec->ack) h[1] |= 0x40;
    if (rec->overflow) h[1] |= 0x04;
    if (rec->underflow) h[1] |= 0x02;
    // Status and residual count are written only with S; otherwise bytes 3 and 44-47 keep the
    // zeros from memset.
    if (rec->has_status) {
        h[1] |= 0x01;
        h[3] = rec->status;
        put32(h + 44, rec->res_cnt);
    }
    put32(h + 24, rec->StatSN);  // without S: the next StatSN, not taken
    put32(h + 4, rec->length);
    put_lun(h, rec->lun);
    put32(h + 16, rec->tag);
    put32(h + 20, rec->transfer_tag);
    put32(h + 28, rec->ExpCmdSN);
    put32(h + 32, rec->MaxCmdSN);
    put32(h + 36, rec->DataSN);
    put32(h + 40, rec->offset);
    return kIscsiOk;
}

int iscsi_reject_encap(uint8_t* h, const iscsi_reject* rec) {
    std::memset(h, 0, ISCSI_HEADER_LEN);
    h[0] = ISCSI_REJECT;
    h[1] = 0x80;
    h[2] = rec->reason;
    put32(h + 4, rec->length);
    // Bytes 16-19 are all ones whatever the record holds; the record has no tag field.
    put32(h + 16, 0xFFFFFFFFu);
    put32(h + 24, rec->StatSN);
    put32(h + 28, rec->ExpCmdSN);
    put32(h + 32, rec->MaxCmdSN);
    put32(h + 36, rec->DataSN);
    return kIscsiOk;
}
