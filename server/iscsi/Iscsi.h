// iSCSI PDU codec (RFC 3720): the 48-byte basic header segment of every PDU
// the target receives or sends, one plain record per PDU kind, a decoder for
// each request and an encoder for each response. No I/O and no state: the
// connection thread reads the header, calls a decoder, fills a response
// record and calls an encoder.
#pragma once

#include <cstdint>

#include "server/iscsi/IscsiResult.h"

// Size of the basic header segment; every header buffer passed here holds
// exactly this many bytes.
inline constexpr int ISCSI_HEADER_LEN = 48;

// Largest data segment accepted with a Login or Text Request. The decoders
// report the announced length; the session engine refuses anything larger
// before it allocates or reads the payload (a Login Request's length takes
// all of bytes 4-7, so a TotalAHSLength byte announces 16 MiB or more).
inline constexpr uint32_t kMaxLoginDataLength = 64 * 1024;
inline constexpr uint32_t kMaxTextDataLength = kMaxLoginDataLength;

// Opcodes (byte 0 masked with 0x3f).
enum : uint8_t {
    ISCSI_NOP_OUT = 0x00,
    ISCSI_SCSI_CMD = 0x01,
    ISCSI_TASK_CMD = 0x02,
    ISCSI_LOGIN_CMD = 0x03,
    ISCSI_TEXT_CMD = 0x04,
    ISCSI_WRITE_DATA = 0x05,
    ISCSI_LOGOUT_CMD = 0x06,
    ISCSI_NOP_IN = 0x20,
    ISCSI_SCSI_RSP = 0x21,
    ISCSI_TASK_RSP = 0x22,
    ISCSI_LOGIN_RSP = 0x23,
    ISCSI_TEXT_RSP = 0x24,
    ISCSI_READ_DATA = 0x25,
    ISCSI_LOGOUT_RSP = 0x26,
    ISCSI_R2T = 0x31,
    ISCSI_REJECT = 0x3f,
};

// Conventions of all records below: flags are int32_t holding 0 or 1; a
// `lun`/`isid` is the big-endian number formed by header bytes 8-13 (bytes
// 14-15 are dropped on decode and written as zero on encode); a `length` is
// the big-endian value of bytes 4-7 unless its comment says otherwise.

// Task Management Function Request (decoded).
struct iscsi_task_cmd {
    int32_t immediate;   // byte 0 bit 0x40
    uint8_t function;    // byte 1 & 0x7f
    uint64_t lun;        // bytes 8-13
    uint32_t tag;        // initiator task tag
    uint32_t ref_tag;    // referenced task tag
    uint32_t CmdSN;
    uint32_t ExpStatSN;
    uint32_t RefCmdSN;
    uint32_t ExpDataSN;
};

// Task Management Function Response (encoded). Byte 1 is 0x80.
struct iscsi_task_rsp {
    uint8_t response;  // byte 2
    uint32_t length;   // bytes 4-7, top byte forced to 0
    uint32_t tag;
    uint32_t StatSN;
    uint32_t ExpCmdSN;
    uint32_t MaxCmdSN;
};

// NOP-Out (decoded).
struct iscsi_nop_out {
    int32_t immediate;      // byte 0 bit 0x40
    uint32_t length;        // bytes 4-7 (byte 4 must be 0)
    uint64_t lun;           // bytes 8-13
    uint32_t tag;           // initiator task tag
    uint32_t transfer_tag;  // target transfer tag
    uint32_t CmdSN;
    uint32_t ExpStatSN;
};

// NOP-In (encoded). Byte 1 is 0x80.
struct iscsi_nop_in {
    uint32_t length;  // bytes 4-7, top byte forced to 0
    uint64_t lun;
    uint32_t tag;
    uint32_t transfer_tag;
    uint32_t StatSN;
    uint32_t ExpCmdSN;
    uint32_t MaxCmdSN;
};

// Text Request (decoded).
struct iscsi_text_cmd {
    int32_t immediate;      // byte 0 bit 0x40
    int32_t final;          // byte 1 bit 0x80
    int32_t cont;           // byte 1 bit 0x40 (Continue)
    uint32_t length;        // bytes 4-7 (byte 4 must be 0)
    uint64_t lun;           // bytes 8-13 (must be 0)
    uint32_t tag;
    uint32_t transfer_tag;
    uint32_t CmdSN;
    uint32_t ExpStatSN;
};

// Text Response (encoded).
struct iscsi_text_rsp {
    int32_t final;   // byte 1 bit 0x80
    int32_t cont;    // byte 1 bit 0x40
    uint32_t length; // bytes 4-7, top byte forced to 0
    uint64_t lun;
    uint32_t tag;
    uint32_t transfer_tag;
    uint32_t StatSN;
    uint32_t ExpCmdSN;
    uint32_t MaxCmdSN;
};

// Login Request (decoded).
struct iscsi_login_cmd {
    int32_t transit;      // byte 1 bit 0x80 (T)
    int32_t cont;         // byte 1 bit 0x40 (C)
    uint8_t csg;          // (byte 1 & 0x0c) >> 2, current stage
    uint8_t nsg;          // byte 1 & 0x03, next stage
    uint8_t version_max;  // byte 2
    uint8_t version_min;  // byte 3
    uint8_t ahs_len;      // byte 4, TotalAHSLength
    uint32_t length;      // all of bytes 4-7, TotalAHSLength included
    uint64_t isid;        // bytes 8-13
    uint16_t tsih;        // bytes 14-15
    uint32_t tag;
    uint16_t cid;         // bytes 20-21
    uint32_t CmdSN;
    uint32_t ExpStatSN;
};

// Login Response (encoded).
struct iscsi_login_rsp {
    int32_t transit;         // byte 1 bit 0x80
    int32_t cont;            // byte 1 bit 0x40
    uint8_t csg;             // byte 1 bits 0x0c
    uint8_t nsg;             // byte 1 bits 0x03, written only when transit is set
    uint8_t version_max;     // byte 2
    uint8_t version_active;  // byte 3
    uint32_t length;         // bytes 4-7
    uint64_t isid;           // bytes 8-13
    uint16_t tsih;           // bytes 14-15
    uint32_t tag;
    uint32_t StatSN;
    uint32_t ExpCmdSN;
    uint32_t MaxCmdSN;
    uint8_t status_class;   // byte 36
    uint8_t status_detail;  // byte 37
};

// Logout Request (decoded).
struct iscsi_logout_cmd {
    int32_t immediate;  // byte 0 bit 0x40
    uint8_t reason;     // byte 1 & 0x7f
    uint32_t tag;
    uint16_t cid;       // bytes 20-21
    uint32_t CmdSN;
    uint32_t ExpStatSN;
};

// Logout Response (encoded). Byte 1 is 0x80.
struct iscsi_logout_rsp {
    uint8_t response;  // byte 2
    uint32_t length;
    uint32_t tag;
    uint32_t StatSN;
    uint32_t ExpCmdSN;
    uint32_t MaxCmdSN;
    uint16_t time2wait;    // bytes 40-41
    uint16_t time2retain;  // bytes 42-43
};

// SCSI Command. The decoder fills `immediate` to `ahs_len` (except
// `bidi_trans_len`, `ext_cdb` and `ahs`); the command flow and the device
// fill the rest while the command runs. Owned by the connection thread.
struct scsi_cmd {
    int32_t immediate;        // I bit
    int32_t final;            // F bit
    int32_t input;            // R bit on arrival; set by the device when it returns data
    int32_t output;           // W bit
    uint8_t attr;             // task attribute, byte 1 & 0x07
    uint32_t length;          // DataSegmentLength (bytes 5-7); sense length after the device ran
    uint64_t lun;             // bytes 8-13
    uint32_t tag;             // initiator task tag
    uint32_t trans_len;       // expected data transfer length
    uint32_t bidi_trans_len;  // expected bidirectional read length (AHS type 2)
    uint32_t CmdSN;
    uint32_t ExpStatSN;
    uint8_t* cdb;             // 16 bytes; after decoding, bytes 32-47 of the caller's header
    uint8_t* ext_cdb;         // extended CDB inside `ahs` (AHS type 1), or null
    uint8_t* ahs;             // additional header segments as received, or null
    uint8_t ahs_len;          // TotalAHSLength (4-byte words), byte 4 as received
    void* send_data;          // data for the initiator: a buffer, or sg_entry* when send_sg_len != 0
    int32_t send_sg_len;      // 0, or the entry count of the list in send_data
    uint8_t status;           // SCSI status: 0 GOOD, 0x02 CHECK CONDITION
    uint32_t bytes_sent;      // bytes sent in Data-In PDUs
    uint32_t bytes_recv;      // write data received, immediate data included
    uint32_t data_len;        // bytes the CDB itself moves, set by the device; residuals compare it with trans_len
};

// SCSI Response (encoded). Byte 1 always carries 0x80; bytes 20-23 are zero.
struct iscsi_scsi_rsp {
    int32_t bidi_overflow;   // byte 1 0x10
    int32_t bidi_underflow;  // byte 1 0x08
    int32_t overflow;        // byte 1 0x04
    int32_t underflow;       // byte 1 0x02
    uint8_t response;        // byte 2
    uint8_t status;          // byte 3, SCSI status
    uint32_t length;         // bytes 4-7, sense data length
    uint32_t tag;
    uint32_t StatSN;
    uint32_t ExpCmdSN;
    uint32_t MaxCmdSN;
    uint32_t ExpDataSN;
    uint32_t bidi_res_cnt;   // bytes 40-43
    uint32_t res_cnt;        // bytes 44-47
};

// Ready To Transfer (encoded). Byte 1 is 0x80.
struct iscsi_r2t {
    uint32_t length;  // bytes 4-7, top byte forced to 0
    uint64_t lun;
    uint32_t tag;
    uint32_t transfer_tag;
    uint32_t StatSN;
    uint32_t ExpCmdSN;
    uint32_t MaxCmdSN;
    uint32_t R2TSN;
    uint32_t offset;          // buffer offset
    uint32_t desired_length;  // desired data transfer length
};

// SCSI Data-Out (decoded).
struct iscsi_write_data {
    int32_t final;          // byte 1 bit 0x80
    uint32_t length;        // bytes 4-7 (byte 4 must be 0)
    uint64_t lun;           // bytes 8-13
    uint32_t tag;
    uint32_t transfer_tag;
    uint32_t ExpStatSN;
    uint32_t DataSN;
    uint32_t offset;        // buffer offset
};

// SCSI Data-In (encoded).
struct iscsi_read_data {
    int32_t final;       // byte 1 0x80
    int32_t ack;         // byte 1 0x40
    int32_t overflow;    // byte 1 0x04
    int32_t underflow;   // byte 1 0x02
    int32_t has_status;  // byte 1 0x01 (S bit)
    uint8_t status;      // byte 3, only with has_status
    uint32_t length;
    uint64_t lun;
    uint32_t tag;
    uint32_t transfer_tag;
    uint32_t StatSN;     // with has_status taken by this PDU; without, the next StatSN
    uint32_t ExpCmdSN;
    uint32_t MaxCmdSN;
    uint32_t DataSN;
    uint32_t offset;     // buffer offset
    uint32_t res_cnt;    // only with has_status
};

// Reject (encoded). Byte 1 is 0x80, bytes 16-19 are 0xffffffff. The data segment
// is the rejected PDU's 48-byte header, so `length` is normally 48.
struct iscsi_reject {
    uint8_t reason;  // byte 2
    uint32_t length;
    uint32_t StatSN;
    uint32_t ExpCmdSN;
    uint32_t MaxCmdSN;
    uint32_t DataSN;
};

// Helpers for the connection thread, reading a received header without a
// full decode. `header` holds ISCSI_HEADER_LEN bytes. Thread-safe.
uint8_t iscsi_opcode(const uint8_t* header);            // byte 0 & 0x3f
uint32_t iscsi_data_segment_length(const uint8_t* header);  // bytes 5-7
uint8_t iscsi_total_ahs_length(const uint8_t* header);  // byte 4, in 4-byte words

// Decoders. `header` holds the ISCSI_HEADER_LEN bytes as received; `rec` is
// filled whatever the outcome. kIscsiOk: the header is acceptable.
// kIscsiBadField: the opcode or a reserved/fixed field is wrong; one line
// "Bad \"<label>\": Got <n> expected <m>." goes to standard output and later
// checks are skipped. kIscsiFailed where noted. No allocation, no I/O; thread-safe on
// distinct buffers. Callers treat any non-zero result as a failed PDU.

// Also kIscsiFailed (instead of kIscsiBadField) on an opcode mismatch.
[[nodiscard]] int iscsi_task_cmd_decap(const uint8_t* header, iscsi_task_cmd* rec);
[[nodiscard]] int iscsi_nop_out_decap(const uint8_t* header, iscsi_nop_out* rec);
[[nodiscard]] int iscsi_text_cmd_decap(const uint8_t* header, iscsi_text_cmd* rec);
// kIscsiFailed, without a message, when T is set and the stage transition
// is not forward to stage 1 or 3.
[[nodiscard]] int iscsi_login_cmd_decap(const uint8_t* header, iscsi_login_cmd* rec);
[[nodiscard]] int iscsi_logout_cmd_decap(const uint8_t* header, iscsi_logout_cmd* rec);
// Writes into `header`: byte 4 (TotalAHSLength) is moved to rec->ahs_len and
// cleared. rec->cdb points at header bytes 32-47, so the caller keeps the
// buffer alive (or copies the CDB) while it uses the record. Only the
// decoder's fields are written; the others keep their values. kIscsiFailed
// when byte 1 has a bit of 0x18 set.
[[nodiscard]] int iscsi_scsi_cmd_decap(uint8_t* header, scsi_cmd* rec);
[[nodiscard]] int iscsi_write_data_decap(const uint8_t* header, iscsi_write_data* rec);

// Encoders: write all ISCSI_HEADER_LEN bytes of `header` from `rec` (fields
// not in the record are zero). Always return kIscsiOk. Thread-safe on distinct buffers.
int iscsi_task_rsp_encap(uint8_t* header, const iscsi_task_rsp* rec);
int iscsi_nop_in_encap(uint8_t* header, const iscsi_nop_in* rec);
int iscsi_text_rsp_encap(uint8_t* header, const iscsi_text_rsp* rec);
int iscsi_login_rsp_encap(uint8_t* header, const iscsi_login_rsp* rec);
int iscsi_logout_rsp_encap(uint8_t* header, const iscsi_logout_rsp* rec);
int iscsi_scsi_rsp_encap(uint8_t* header, const iscsi_scsi_rsp* rec);
int r2t_encap(uint8_t* header, const iscsi_r2t* rec);
int iscsi_read_data_encap(uint8_t* header, const iscsi_read_data* rec);
int iscsi_reject_encap(uint8_t* header, const iscsi_reject* rec);
