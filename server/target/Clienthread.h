// The connection thread and the session engine: one iSCSI session per TCP
// connection (RFC 3720, target side, single connection, one target).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "server/iscsi/Parameters.h"
#include "server/storage/Block.h"
#include "server/storage/Myrbtree.h"
#include "server/target/Myutil.h"
#include "server/target/TargetResult.h"

struct block_device;
struct scsi_cmd;
struct mainHread;
struct iscsi_write_data;
struct held_cmd;  // a SCSI command held back until its CmdSN is due (Scsiflow.cpp)

// Progress of one WRITE's data collection across target_transfer_data calls
// (a WRITE larger than the transfer buffer is collected in pieces). Owned and
// used by the connection thread only.
struct write_progress {
    uint32_t tag;          // ITT of the command being collected
    int active;            // 1 once target_transfer_data ran for the current command
    uint32_t window_base;  // transfer offset where the caller's current list starts
    int r2t_sent;          // an R2T is outstanding for the current sequence
    int unsolicited_open;  // unsolicited Data-Out may still come (InitialR2T=No, command F clear, no F seen yet)
    uint32_t r2tsn;        // next R2TSN
    uint32_t desired;      // bytes still due in the current sequence
    uint32_t pending;      // data bytes of the current PDU not received yet (PDU crossed a piece)
    uint32_t pending_pad;  // padding after those bytes
    uint32_t pending_offset;  // transfer offset of the next pending byte
    int pending_final;        // F bit of the PDU that is still pending
    int last_final;           // F bit of the last data PDU fully read; -1 before the first
    int pending_immediate;    // the pending bytes are immediate data, not a Data-Out
    const uint8_t* imm_data;  // write data kept with a held-back command, or null (read the socket)
    uint32_t imm_len;         // DataSegmentLength of the command (device_command may reuse cmd->length)
    uint32_t kept_len;        // bytes at imm_data: immediate data and unsolicited Data-Out kept
    uint32_t kept_data_outs;  // unsolicited Data-Out among them
    int kept_final;           // the last of them had the F bit
    int kept_fault;           // one of them came out of DataSN order
    uint32_t datasn;          // DataSN due on the next Data-Out of the current sequence
    int datasn_fault;         // a Data-Out came out of DataSN order: the data is taken, then the command fails
    int aborted;              // a task management request ended the command while it waited for data
};

// Called when a connection's session loop ends: (sender, socket, client address
// text, add = 0). The listener removes the registry entry in it.
using client_event_fn =
    std::function<void(struct Tclient_head* sender, int ssock, const std::string& remote, int add)>;

// One accepted TCP connection and its session. Built by the listener before
// the thread starts; afterwards every field is owned by the connection thread,
// except the ones marked otherwise. Fields follow the connection-record table
// in order; the C++ bookkeeping comes last.
struct Tclient_head {
    Tclient_head();
    ~Tclient_head();
    Tclient_head(const Tclient_head&) = delete;
    Tclient_head& operator=(const Tclient_head&) = delete;

    int32_t conn_id = 0;           // connection number from the listener's conn_counter
    int32_t sock = 0;              // the socket; 0 once teardown closed it. Others only abort it.
    int32_t login_started = 0;     // a Login PDU passed the header checks
    int32_t full_feature = 0;      // the session reached full feature phase
    uint32_t ExpCmdSN = 0;         // next expected CmdSN
    uint32_t MaxCmdSN = 0;         // highest CmdSN the initiator may send
    uint32_t StatSN = 0;           // last StatSN sent
    int32_t logged_in = 0;         // a login completed; cleared by Logout
    int32_t non_ms_initiator = 0;  // InitiatorName does not contain "microsoft"
    uint32_t tsih = 0;             // conn_id + 1 in 16 bits, never 0 (wraps to 1)
    uint16_t cid = 0;              // CID of the final login request
    uint32_t isid[2] = {0, 0};     // ISID of the final login request (48 bits)
    std::string temp_folder;       // overlay folder, copy of the listener's; ends with a separator
    ::session_params session_params{};  // negotiated values, refreshed at login and text exchanges
    std::vector<block_device*> devices;  // entry n = LUN n; owned, closed by dev_close at teardown
    std::unique_ptr<uint8_t[]> transfer_buf;  // kTransferBufferSize bytes, not zeroed: data of one READ/WRITE piece
    // Written by the connection's read/write paths, read by get_client_stats
    // under the listener's client_lock.
    std::atomic<uint64_t> bytes_written{0};
    std::atomic<uint64_t> bytes_read{0};
    std::string start_time;   // local date-time text of the accept (immutable after start)
    client_event_fn OnMyEvent;  // set by the listener; called once when the loop ends
    std::list<std::unique_ptr<held_cmd>> list_tail;  // commands held back for their CmdSN
    uint32_t newfile = 0;    // listener's recreate_overlays at accept (used when renewal_due is unset)
    int32_t result = 0;      // last value of the PDU loop (logged when an overlay at fault is deleted)
    std::string client_ip;   // dotted IPv4 of the client (at most 63 characters)
    std::string target_address;  // portal text "a.b.c.d:port,1" for SendTargets
    uint64_t lun_size_table[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // sectors per LUN, copied at accept
    // Small answers and sense data: max_recv_data_segment_length bytes
    // reserved at the end of login; each answer sizes and zeroes what it uses.
    std::vector<uint8_t> data_buf;
    param_list params;  // the session's negotiation keys and CHAP state; owned

    // --- bookkeeping beyond the record table ---
    write_progress wr{};  // WRITE data collection state
    read_progress rd{};   // large READ state for the storage layer
    // Set by device_command when a READ has more pieces than the transfer
    // buffer holds. The Data-In sender then calls disk_read_more after every
    // prepared byte went out while the initiator still expects data: it
    // places the next piece and describes it in cmd->send_data/send_sg_len/
    // length exactly as device_command does, and returns 0 (or a negative
    // code, which ends the session). The sender clears it when the command
    // completes.
    bool read_pending = false;
    // The current READ piece as device_command (or read_more) describes it:
    // entries into cache blocks, which read_hold keeps, and into the
    // transfer buffer (overlay sectors, sector 0, sectors the cache does not
    // serve). The Data-In sender hands read_hold to the stream with the piece.
    std::vector<sg_entry> read_list;
    cache_hold read_hold;
    // Additional header segments of the latest command: its record points
    // in here until the next command of the connection reads its own.
    std::vector<uint8_t> ahs_store;
    sock_stream io;  // queued output and input received ahead (Myutil.h)
    uint32_t held_bytes = 0;  // immediate data kept by held-back commands (bounded)
    int32_t discovery = 0;    // the session logged in as a discovery session
    // Start-afresh rules of this connection's overlays, from the listener's
    // record of the client address in this service run. fresh_start: the size
    // limit applies (the address's first normal session of the run, or its
    // last one ended with a Logout); set at the normal login. renewal_due /
    // renewed: the update action still owes this overlay a fresh start / has
    // given it one; unset (tools, tests), newfile decides.
    int32_t fresh_start = 1;
    std::function<bool(const std::string& overlay_path)> renewal_due;
    std::function<void(const std::string& overlay_path)> renewed;
    int32_t logged_out = 0;   // a Logout was answered on this connection
    std::shared_ptr<mainHread> owner;  // keeps the listener alive while this connection lives
    const std::atomic<int32_t>* cancel = nullptr;  // the listener's stopping flag: waits give up once set
    // The operator's log and allow-lists (server/target/Access.h).
    std::string initiator_name;  // InitiatorName of the login; written under owner->client_lock
    std::string session_type;    // SessionType of the login; written under owner->client_lock
    std::string refusal;         // why the allow-lists refused the login
    int32_t access_passed = 0;   // the allow-lists passed this login under access_name
    std::string access_name;     // the initiator name they passed under
    uint32_t start_tick = 0;     // plat::tick_count_ms() at the accept
    int32_t login_logged = 0;    // the login line was written
    int32_t logged_in_once = 0;  // the session reached full feature phase
    std::atomic<const char*> end_reason{nullptr};  // why the session ends, when another thread cut it
    // Set once the login reached full feature phase; the listener reads it
    // for the login time limit.
    std::atomic<int32_t> login_finished{0};
    std::function<void()> on_teardown_done;  // called after the devices were closed and conn freed
};

// The connection as the storage layer sees it (server/storage/Block.h): its
// devices, buffers, READ state and counters, and target_transfer_data for a
// WRITE's data. Valid while conn lives; connection thread (or the listener's,
// before that thread starts).
storage_conn storage_of(Tclient_head* conn);

// Runs one connection: builds the key list, loops over PDUs until the
// session ends, reports the end through OnMyEvent, tears down and frees conn.
// Takes ownership of conn. Runs on the calling thread; catches every fault.
void client_thread_run(Tclient_head* conn);

// Reads and handles one PDU. kTgtOk = go on; negative = the session is over
// (kTgtSessionEnd, or a storage code a command's device call failed with);
// positive = a SCSI command's device call failed with that code (logged; the
// session goes on). Connection thread only; catches every fault
// (kTgtSessionEnd). Codes: server/target/TargetResult.h.
[[nodiscard]] int iscsi_incoming_cmd(Tclient_head* conn);

// Phase check and dispatch of one 48-byte header. Same results as above.
[[nodiscard]] int execute_t(Tclient_head* conn, uint8_t* header);

// Handlers, each (connection, 48-byte header): kTgtOk = done, kTgtSessionEnd = end the session.
[[nodiscard]] int nop_out_t(Tclient_head* conn, uint8_t* header);
[[nodiscard]] int task_command_t(Tclient_head* conn, uint8_t* header);
[[nodiscard]] int login_command_t(Tclient_head* conn, uint8_t* header);
[[nodiscard]] int text_command_t(Tclient_head* conn, uint8_t* header);
[[nodiscard]] int logout_command_t(Tclient_head* conn, uint8_t* header);

// Sends a Reject PDU with the reason; its data segment is the 48-byte header.
// 0 sent, -1 failed.
[[nodiscard]] int reject_t(Tclient_head* conn, const uint8_t* header, uint8_t reason);

// Phase rule: 0 allowed; -1 refused (a Login Response 0x020B was sent).
[[nodiscard]] int session_check(Tclient_head* conn, const uint8_t* header);
[[nodiscard]] int login_reject(Tclient_head* conn);

// One SCSI Command PDU (header given, held null) or a held-back command
// (header null). 0 done; negative ends the session; other values come from
// device_command unchanged. Connection thread only.
[[nodiscard]] int scsi_command_t(Tclient_head* conn, uint8_t* header, held_cmd* held);

// Runs the held-back commands whose turn has come, in CmdSN order. 0, or the
// negative result of a held command that ended the session.
[[nodiscard]] int scsi_run_held(Tclient_head* conn);

// Collects WRITE data into list (count entries). The list is the next piece of
// the command's data: the first call covers transfer offsets [0, list total),
// each further call the bytes right after the previous list. A WRITE that fits
// the transfer buffer is one call with trans_len bytes. Handles immediate
// data, unsolicited Data-Out and R2T. On 0 the list is full (or trans_len is
// reached) and cmd->bytes_recv counts every byte received so far; 1 the same,
// but a Data-Out of the command came out of DataSN order, so its data must not
// be used; kTgtAborted: a task management request aborted the command (it was answered;
// the command gets no SCSI Response, conn->wr.aborted is set); -1 on any
// failure (cmd->status may be CHECK CONDITION). A NOP-Out that arrives while
// data is due is answered. Connection thread only.
[[nodiscard]] int target_transfer_data(Tclient_head* conn, scsi_cmd* cmd, sg_entry* list, int count);

// Reads one Data-Out header for cmd and decodes it into out. 0 read (its
// data segment follows); 1 skipped: unsolicited data of a held-back command
// (kept for it), a SCSI command (held back), a PDU of another task
// (rejected), a NOP-Out or task management request (answered) or one the
// decoder refused, whose data was read and dropped; kTgtAborted: a task
// management request ended cmd; -1 failed (cmd->status may be CHECK
// CONDITION). Connection thread only.
[[nodiscard]] int read_data_pdu(Tclient_head* conn, iscsi_write_data* out, scsi_cmd* cmd);

// A Data-Out (header h, decoded in d) that arrived outside the collection of
// its command's data: unsolicited data of a held-back command is kept for it
// (RFC 3720 3.2.4.2: matched by its ITT, Target Transfer Tag 0xffffffff, in
// order, up to FirstBurstLength). 0 kept; 1 no held-back command takes it
// (nothing read past the header); -1 a protocol error (the session ends).
// Connection thread only.
[[nodiscard]] int keep_held_data(Tclient_head* conn, const uint8_t* h, const iscsi_write_data& d);

// Reads the command's AHS (4 * ahs_len bytes) into cmd and walks it. 0, or
// -1 on a short read or a bad AHS. Connection thread only.
int scsi_read_ahs(Tclient_head* conn, scsi_cmd* cmd);

