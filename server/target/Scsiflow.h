// Internal pieces shared by the session engine and the SCSI command flow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/iscsi/Iscsi.h"
#include "server/target/Clienthread.h"

// A SCSI command set aside until its turn: its CmdSN is ahead of ExpCmdSN,
// or it arrived while a WRITE collected its data. It keeps its own CDB, AHS,
// immediate data and the unsolicited Data-Out that arrive for it meanwhile,
// so the byte stream moves on while it waits. Owned by the connection's
// list_tail.
struct held_cmd {
    scsi_cmd cmd{};              // decoded record; cdb/ahs point into this object
    uint8_t cdb[16] = {};        // copy of the CDB
    std::vector<uint8_t> ahs;    // the AHS as received
    // Write data from transfer offset 0 on: the immediate data (cmd.length
    // bytes), then the unsolicited Data-Out in order.
    std::vector<uint8_t> data;
    uint32_t data_outs = 0;      // unsolicited Data-Out kept (the next DataSN due)
    int32_t data_out_final = 0;  // the last one kept had the F bit: the first burst is over
    int32_t datasn_fault = 0;    // one came out of DataSN order: the command fails when it runs
};

// Serial number arithmetic of RFC 1982 over 32 bits: a is before b.
inline bool sn_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool sn_gt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// StatSN rules (RFC 3720 3.2.2.2): a PDU that carries status takes the
// next StatSN of the connection, exactly once; R2T and Data-In without status
// carry the next one without taking it.
inline uint32_t take_statsn(Tclient_head* conn) { return ++conn->StatSN; }
inline uint32_t next_statsn(const Tclient_head* conn) { return conn->StatSN + 1; }

// Brings the window to the CmdSN of a NOP-Out, task management request or
// immediate command that differs from ExpCmdSN (logged with `what`): a CmdSN
// ahead moves ExpCmdSN and MaxCmdSN on by the difference (commands in between
// were dropped and will not come); one behind leaves them, as ExpCmdSN never
// goes back. True when the CmdSN is ExpCmdSN afterwards, so a PDU without the
// I bit may take it.
bool follow_cmdsn(Tclient_head* conn, uint32_t cmdsn, const char* what);

// Reject reasons (RFC 3720 10.17.1).
constexpr uint8_t kRejectProtocolError = 0x04;
constexpr uint8_t kRejectInvalidPduField = 0x09;

// TSIH of a connection number: 1..65535, never 0.
uint32_t tsih_of(int32_t conn_id);

// Bytes of AHS and padded data segment that follow a header on the wire.
uint64_t pdu_trailing_bytes(const uint8_t* header);

// Write data kept by held-back commands per connection at most (bytes);
// beyond it the session ends, so unsolicited traffic cannot pin memory
// without bound. 63 commands in flight with first bursts of 1 MiB fit.
constexpr uint32_t kMaxHeldBytes = 64u << 20;
// Held-back commands kept per connection at most (the widest window is 63).
constexpr size_t kMaxHeldCommands = 64;
