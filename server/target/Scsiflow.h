// Internal pieces shared by the session engine and the SCSI command flow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/iscsi/Iscsi.h"

struct Tclient_head;

// A SCSI command held back because its CmdSN is ahead of ExpCmdSN. It keeps
// its own CDB, AHS and immediate data, so the byte stream moves on while it
// waits. Owned by the connection's list_tail.
struct held_cmd {
    scsi_cmd cmd{};              // decoded record; cdb/ahs point into this object
    uint8_t cdb[16] = {};        // copy of the CDB
    std::vector<uint8_t> ahs;    // the AHS as received
    std::vector<uint8_t> imm;    // the immediate data as received
};

// Serial number arithmetic of RFC 1982 over 32 bits: a is before b.
inline bool sn_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool sn_gt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Bytes of AHS and padded data segment that follow a header on the wire.
uint64_t pdu_trailing_bytes(const uint8_t* header);

// Held-back immediate data kept per connection at most (bytes); beyond it the
// session ends, so unsolicited traffic cannot pin memory.
constexpr uint32_t kMaxHeldBytes = 8u << 20;
// Held-back commands kept per connection at most (the widest window is 63).
constexpr size_t kMaxHeldCommands = 64;
