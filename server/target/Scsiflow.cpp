// SCSI Command PDUs: the CmdSN window, held-back commands, AHS, Data-In,
// the SCSI Response and the collection of WRITE data.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "server/iscsi/Iscsi.h"
#include "server/target/Clienthread.h"
#include "server/target/Mylog.h"
#include "server/target/Scsiflow.h"
#include "server/target/TargetResult.h"

#include "server/storage/ScsiDefs.h"
#include "server/storage/device.h"

namespace {

constexpr int kHdr = ISCSI_HEADER_LEN;

uint32_t pad_of(uint32_t n) { return (4u - (n & 3u)) & 3u; }

uint32_t mrdsl_of(const Tclient_head* conn) {
    const int v = conn->session_params.max_recv_data_segment_length;
    return v > 0 ? static_cast<uint32_t>(v) : 0;
}

uint64_t list_total(const sg_entry* list, int count) {
    uint64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += list[i].len;
    return sum;
}

// Reads 4 * ahs_len bytes into store and walks them. 0; -1 short read; -2 a
// bad AHS (the bytes were read, the stream is in step).
int read_ahs(Tclient_head* conn, scsi_cmd* cmd, std::vector<uint8_t>* store) {
    cmd->ahs = nullptr;
    cmd->ext_cdb = nullptr;
    if (cmd->ahs_len == 0) return 0;
    const uint32_t len = uint32_t(cmd->ahs_len) * 4;
    try {
        store->assign(len, 0);
    } catch (const std::bad_alloc&) {
        mylog("malloc()7 failed\n");
        return -1;
    }
    if (iscsi_sock_msg(conn->sock, 0, len, store->data(), 0) != static_cast<int>(len)) {
        mylog("scsi_read_ahs:iscsi_sock_msg() failed\n");
        return -1;
    }
    cmd->ahs = store->data();
    const uint8_t* p = store->data();
    uint32_t at = 0;
    while (at < len) {
        if (len - at < 4) return -2;
        const uint32_t ahs_length = uint32_t(p[at]) << 8 | p[at + 1];
        const uint8_t type = p[at + 2];
        if (ahs_length == 0) return -2;
        if (uint64_t(at) + 3 + ahs_length > len) return -2;
        if (type == 1) {
            cmd->ext_cdb = const_cast<uint8_t*>(p + at + 4);
        } else if (type == 2) {
            if (ahs_length < 5) return -2;
            const uint8_t* v = p + at + 4;
            cmd->bidi_trans_len = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
        } else {
            mylog("unknown AHS type %x\n", unsigned(type));
            return -2;
        }
        at += (3 + ahs_length + 3) & ~3u;
    }
    return 0;
}

// The data described by the command after device_command (or disk_read_more):
// a private copy of its list and the prepared byte count.
void load_piece(const scsi_cmd* cmd, std::vector<sg_entry>* piece, uint32_t* len) {
    piece->clear();
    *len = 0;
    if (cmd->send_data == nullptr) return;
    if (cmd->send_sg_len > 0) {
        const auto* list = static_cast<const sg_entry*>(cmd->send_data);
        piece->assign(list, list + cmd->send_sg_len);
        const uint64_t sum = list_total(list, cmd->send_sg_len);
        *len = static_cast<uint32_t>(std::min<uint64_t>(sum, cmd->length));
    } else {
        piece->push_back({cmd->length, cmd->send_data});
        *len = cmd->length;
    }
}

// Bytes of read data the initiator expects for the command.
uint32_t expected_in(const scsi_cmd* cmd) { return cmd->output ? cmd->bidi_trans_len : cmd->trans_len; }

// Whether an entry of the list points into the connection's own buffers,
// which the next command (or the next piece) overwrites.
bool in_conn_buffers(const Tclient_head* conn, const std::vector<sg_entry>& list) {
    const uint8_t* tb = conn->transfer_buf.get();
    const uint8_t* db = conn->data_buf.data();
    for (const sg_entry& e : list) {
        const auto* p = static_cast<const uint8_t*>(e.addr);
        if (tb != nullptr && p >= tb && p < tb + kTransferBufferSize) return true;
        if (db != nullptr && p >= db && p < db + conn->data_buf.size()) return true;
    }
    return false;
}

// The Data-In PDUs of a piece are queued: the cache blocks they point into
// go with them; data in the connection's buffers leaves now, before those
// buffers are used again. 0 or -1 (the socket failed).
int end_piece(Tclient_head* conn, const std::vector<sg_entry>& piece) {
    stream_keep(&conn->io, &conn->read_hold.blocks);
    if (in_conn_buffers(conn, piece)) return stream_flush(&conn->io);
    return stream_commit(&conn->io);
}

// Sends the read data in Data-In PDUs of at most MaxRecvDataSegmentLength:
// what the command produced (data_len), cut to what the initiator expects;
// the difference is reported as a residual in the SCSI Response. The data
// goes in sequences of at most MaxBurstLength, each closed by the F bit, with
// DataSN running on across them. A READ larger than the transfer buffer
// arrives in pieces through disk_read_more; a PDU never spans two pieces, and a
// piece ends a sequence, so a piece that cannot be read leaves no sequence
// open. The PDUs are queued on the connection's stream (Myutil.h), a
// piece's PDUs in one gathered send at the latest when the piece lies in
// the connection's buffers. 0; 1 when disk_read_more placed CHECK CONDITION in cmd
// (the data sent so far stands, the response carries the sense); negative
// ends the session. *pdus = Data-In PDUs sent.
int send_data_in(Tclient_head* conn, scsi_cmd* cmd, uint32_t* pdus) {
    const uint32_t total = std::min(expected_in(cmd), cmd->data_len);
    const uint32_t mrdsl = mrdsl_of(conn);
    const uint32_t seg = mrdsl ? mrdsl : total;
    const int mbl_value = conn->session_params.max_burst_length;
    const uint32_t burst = mbl_value > 0 ? static_cast<uint32_t>(mbl_value) : total;
    std::vector<sg_entry> piece;
    std::vector<sg_entry> trimmed;
    uint32_t piece_start = 0;
    uint32_t piece_len = 0;
    load_piece(cmd, &piece, &piece_len);
    uint32_t offset = 0;
    uint32_t datasn = 0;
    uint32_t in_burst = 0;  // bytes of the sequence in progress
    *pdus = 0;
    while (offset < total) {
        if (offset >= piece_start + piece_len) {
            if (end_piece(conn, piece) != 0) {
                mylog("iscsi_sock_send_header_and_data() failed\n");
                return -1;
            }
            piece_start = offset;
            piece_len = 0;
            if (conn->read_pending) {
                const int r = disk_read_more(storage_of(conn), cmd);
                if (r < 0) return r;
                if (cmd->status != 0) {
                    *pdus = datasn;
                    return 1;
                }
                load_piece(cmd, &piece, &piece_len);
            }
            if (piece_len == 0) {
                mylog("%s read data ended at %u of %u bytes", conn->client_ip.c_str(), offset, total);
                return -1;
            }
        }
        const uint32_t piece_end = piece_start + piece_len;
        const uint32_t n = std::min({total - offset, seg, piece_end - offset, burst - in_burst});
        try {
            trimmed = piece;
        } catch (const std::bad_alloc&) {
            mylog("malloc()8 failed\n");
            return -1;
        }
        sg_entry* list = trimmed.data();
        int count = static_cast<int>(trimmed.size());
        if (modify_iov(&list, &count, offset - piece_start, n) != 0) {
            mylog("modify_iov() failed\n");
            return -1;
        }
        in_burst += n;
        const bool closes = offset + n == total || offset + n == piece_end || in_burst == burst;
        iscsi_read_data rd{};
        rd.final = closes ? 1 : 0;
        rd.length = n;
        rd.tag = cmd->tag;
        rd.StatSN = next_statsn(conn);
        rd.ExpCmdSN = conn->ExpCmdSN;
        rd.MaxCmdSN = conn->MaxCmdSN;
        rd.DataSN = datasn;
        rd.offset = offset;
        if (iscsi_read_data_encap(stream_header(&conn->io), &rd) != 0) {
            mylog("iscsi_read_data_encap() failed\n");
            return -1;
        }
        stream_add(&conn->io, list, count, n);
        cmd->bytes_sent += n;
        ++datasn;
        offset += n;
        if (closes) in_burst = 0;
    }
    *pdus = datasn;
    if (end_piece(conn, piece) != 0) {
        mylog("iscsi_sock_send_header_and_data() failed\n");
        return -1;
    }
    return 0;
}

// Receives n bytes of the current data PDU into the caller's window at the
// transfer offset `at`. 0 or -1.
int recv_into_window(Tclient_head* conn, const sg_entry* list, int count, uint32_t window_base,
                     uint32_t at, uint32_t n) {
    if (n == 0) return 0;
    std::vector<sg_entry> copy(list, list + count);
    sg_entry* l = copy.data();
    int c = count;
    if (modify_iov(&l, &c, at - window_base, n) != 0) {
        mylog("modify_iov1() failed1");
        return -1;
    }
    if (iscsi_sock_recv_exact(conn->sock, l, c, n) != static_cast<int>(n)) {
        mylog("target_transfer_data3:iscsi_sock_msg() failed");
        return -1;
    }
    return 0;
}

// Checks after the last byte of a Data-Out arrived (F = its final bit).
int after_data_pdu(Tclient_head* conn, scsi_cmd* cmd, int final) {
    write_progress& w = conn->wr;
    const uint32_t fb = static_cast<uint32_t>(std::max(conn->session_params.first_burst_length, 0));
    w.last_final = final;
    if (!w.r2t_sent) {
        // Unsolicited data: at most FirstBurstLength, and it may end early
        // (F); whatever is still missing then comes by R2T.
        if (fb != 0 && cmd->bytes_recv > fb) {
            mylog("Received unsolicited data (%d) more than first_burst_length (%d)", int(cmd->bytes_recv),
                  int(fb));
            cmd->status = scsi::kCheckCondition;
            return -1;
        }
        if (final) {
            w.unsolicited_open = 0;
            return 0;
        }
        if (w.desired == 0) {
            mylog("Final bit not set on the last data PDU of this sequence");
            cmd->status = scsi::kCheckCondition;
            return -1;
        }
        return 0;
    }
    if (w.desired != 0 && final) {
        mylog("Expecting more data (%d) from initiator for this sequence", int(w.desired));
        cmd->status = scsi::kCheckCondition;
        return -1;
    }
    if (w.desired == 0 && !final) {
        mylog("Final bit not set on the last data PDU of this sequence");
        cmd->status = scsi::kCheckCondition;
        return -1;
    }
    if (w.desired == 0 && cmd->bytes_recv < cmd->trans_len) w.r2t_sent = 0;
    return 0;
}

// Finishes the pending bytes of a data PDU that crossed into this window.
int take_pending(Tclient_head* conn, scsi_cmd* cmd, const sg_entry* list, int count,
                 uint32_t window_end) {
    write_progress& w = conn->wr;
    const uint32_t n = std::min(w.pending, window_end - w.pending_offset);
    if (w.pending_immediate && w.imm_data != nullptr) {
        // Immediate data kept with a held-back command comes from memory.
        std::vector<sg_entry> copy(list, list + count);
        sg_entry* l = copy.data();
        int c = count;
        if (modify_iov(&l, &c, w.pending_offset - w.window_base, n) != 0) {
            mylog("modify_iov() failed");
            return -1;
        }
        const uint8_t* src = w.imm_data + w.pending_offset;
        for (int i = 0; i < c; ++i) {
            std::memcpy(l[i].addr, src, l[i].len);
            src += l[i].len;
        }
    } else if (recv_into_window(conn, list, count, w.window_base, w.pending_offset, n) != 0) {
        if (w.pending_immediate)
            mylog("%i target_transfer_data:iscsi_sock_msg() failed", int(cmd->bytes_recv));
        return -1;
    }
    cmd->bytes_recv += n;
    w.pending -= n;
    w.pending_offset += n;
    if (!w.pending_immediate) w.desired -= n;
    if (w.pending > 0) return 0;
    if (!(w.pending_immediate && w.imm_data != nullptr) && w.pending_pad &&
        iscsi_sock_discard(conn->sock, w.pending_pad) != 0) {
        mylog("target_transfer_data3:iscsi_sock_msg() failed");
        return -1;
    }
    w.pending_pad = 0;
    if (w.pending_immediate) {
        w.pending_immediate = 0;
        return 0;
    }
    return after_data_pdu(conn, cmd, w.pending_final);
}

// Takes and drops the write data the command has not collected, a transfer
// buffer at a time, so the next PDU is read in step. 0 (also when a task
// management request aborted the command meanwhile) or -1.
int drain_write_data(Tclient_head* conn, scsi_cmd* cmd) {
    uint8_t* buf = conn->transfer_buf.get();
    if (buf == nullptr) return -1;
    while (cmd->bytes_recv < cmd->trans_len && !conn->wr.aborted) {
        const uint32_t before = cmd->bytes_recv;
        sg_entry sg{kTransferBufferSize, buf};
        const int rc = target_transfer_data(conn, cmd, &sg, 1);
        if (rc == kTgtAborted) return 0;
        if (rc < 0) return -1;
        if (cmd->bytes_recv == before) return -1;
    }
    return 0;
}

// True when a non-immediate command with this CmdSN waits in list_tail.
bool cmdsn_is_held(const Tclient_head* conn, uint32_t cmdsn) {
    for (const auto& h : conn->list_tail)
        if (!h->cmd.immediate && h->cmd.CmdSN == cmdsn) return true;
    return false;
}

// Drops a non-immediate command whose CmdSN was used already or is beyond
// the window (RFC 3720 3.2.2.1: ignored, no response), with its AHS and
// data, so the next header is read in step. 0, or -1 (the socket failed).
int ignore_command(Tclient_head* conn, const scsi_cmd* cmd, const char* why) {
    mylog("%s SCSI Command with CmdSN %u ignored (%s; ExpCmdSN %u, MaxCmdSN %u)", conn->client_ip.c_str(),
          cmd->CmdSN, why, conn->ExpCmdSN, conn->MaxCmdSN);
    return iscsi_sock_discard(conn->sock, uint64_t(cmd->ahs_len) * 4 + cmd->length + pad_of(cmd->length)) == 0
               ? 0
               : -1;
}

// Keeps a command whose turn has not come, with its AHS and immediate data
// (read here, so the stream moves on), in list_tail: a non-immediate one
// until its CmdSN is due, an immediate one (which arrived while a WRITE
// collected its data) until that command is done. Its unsolicited Data-Out
// are kept with it as they come (keep_held_data). A pipelining initiator
// does this all the time, so it is not logged. A non-immediate duplicate of
// a held CmdSN is dropped instead. 0, or -1 (the session ends).
int hold_back(Tclient_head* conn, scsi_cmd* cmd) {
    const char* ip = conn->client_ip.c_str();
    const uint32_t mrdsl = mrdsl_of(conn);
    if (!cmd->immediate && cmdsn_is_held(conn, cmd->CmdSN)) {
        // RFC 3720 3.2.2.1: a non-immediate duplicate is ignored.
        mylog("%s CmdSN %u is held already: the duplicate is ignored", ip, cmd->CmdSN);
        return iscsi_sock_discard(conn->sock, uint64_t(cmd->ahs_len) * 4 + cmd->length + pad_of(cmd->length)) == 0
                   ? 0
                   : -1;
    }
    if (mrdsl != 0 && cmd->length > mrdsl) {
        mylog("scsi_cmd.length (%u) > MaxRecvDataSegmentLength (%u)\n", cmd->length, mrdsl);
        return -1;
    }
    if (conn->list_tail.size() >= kMaxHeldCommands ||
        uint64_t(conn->held_bytes) + cmd->length > kMaxHeldBytes) {
        mylog("%s held-back commands hold too much data (%u bytes)", ip, conn->held_bytes);
        return -1;
    }
    std::unique_ptr<held_cmd> h;
    try {
        h = std::make_unique<held_cmd>();
        h->cmd = *cmd;
        std::memcpy(h->cdb, cmd->cdb, sizeof h->cdb);
        h->cmd.cdb = h->cdb;
        h->data.resize(cmd->length);
    } catch (const std::bad_alloc&) {
        mylog("malloc()7 failed\n");
        return -1;
    }
    if (read_ahs(conn, &h->cmd, &h->ahs) == -1) return -1;
    if (cmd->length > 0 && iscsi_sock_msg(conn->sock, 0, cmd->length, h->data.data(), 0) !=
                               static_cast<int>(cmd->length)) {
        mylog("scsi_command_t:iscsi_sock_msg() failed\n");
        return -1;
    }
    conn->held_bytes += cmd->length;
    conn->list_tail.push_back(std::move(h));
    return 0;
}

// Whether a task management request ends the command that waits for data:
// ABORT TASK naming it, or a function that clears its LUN's or the target's tasks.
bool tmf_ends(const iscsi_task_cmd& tm, const scsi_cmd* cmd) {
    switch (tm.function) {
        case 1:  // ABORT TASK
            return tm.ref_tag == cmd->tag;
        case 2:  // ABORT TASK SET
        case 4:  // CLEAR TASK SET
        case 5:  // LOGICAL UNIT RESET
            return tm.lun == cmd->lun;
        case 6:  // TARGET WARM RESET
        case 7:  // TARGET COLD RESET
            return true;
        default:
            return false;
    }
}

}  // namespace

bool follow_cmdsn(Tclient_head* conn, uint32_t cmdsn, const char* what) {
    if (cmdsn == conn->ExpCmdSN) return true;
    mylog("%s:%s Expected CmdSN %i, got %i. (%s)\n", what, conn->client_ip.c_str(), int(conn->ExpCmdSN),
          int(cmdsn), sn_gt(cmdsn, conn->ExpCmdSN) ? "resetting expectations" : "ignoring");
    if (!sn_gt(cmdsn, conn->ExpCmdSN)) return false;
    conn->MaxCmdSN += cmdsn - conn->ExpCmdSN;
    conn->ExpCmdSN = cmdsn;
    return true;
}

int scsi_read_ahs(Tclient_head* conn, scsi_cmd* cmd) { return read_ahs(conn, cmd, &conn->ahs_store); }

int read_data_pdu(Tclient_head* conn, iscsi_write_data* out, scsi_cmd* cmd) {
    uint8_t h[kHdr];
    if (iscsi_sock_msg(conn->sock, 0, kHdr, h, 0) != kHdr) {
        mylog("read_data_pdu:iscsi_sock_msg() failed\n");
        return -1;
    }
    // The initiator may ping or manage tasks while it owes data (RFC 3720
    // allows both at any time); dropping them would stall the session.
    const uint8_t op = h[0] & 0x3F;
    if (op == ISCSI_NOP_OUT) {
        if (nop_out_t(conn, h) != 0) {
            mylog("%s nop_out_t() failed\n", conn->client_ip.c_str());
            return -1;
        }
        return 1;
    }
    if (op == ISCSI_SCSI_CMD) {
        // The next command of a pipelining initiator: it runs after this one.
        scsi_cmd next{};
        if (iscsi_scsi_cmd_decap(h, &next) != 0) {
            mylog("iscsi_scsi_cmd_decap() failed\n");
            return -1;
        }
        // An immediate command carries the next CmdSN without using it: it
        // is outside the window's rules and runs once this one is done.
        if (!next.immediate && sn_gt(next.CmdSN, conn->MaxCmdSN))
            return ignore_command(conn, &next, "beyond MaxCmdSN") == 0 ? 1 : -1;
        if (!next.immediate && sn_lt(next.CmdSN, conn->ExpCmdSN))
            return ignore_command(conn, &next, "already used") == 0 ? 1 : -1;
        return hold_back(conn, &next) == 0 ? 1 : -1;
    }
    if (op == ISCSI_TASK_CMD) {
        uint8_t copy[kHdr];
        std::memcpy(copy, h, kHdr);
        iscsi_task_cmd tm{};
        const bool decoded = iscsi_task_cmd_decap(copy, &tm) == 0;
        if (task_command_t(conn, h) != 0) {
            mylog("%s task_command_t() failed\n", conn->client_ip.c_str());
            return -1;
        }
        if (decoded && tmf_ends(tm, cmd)) {
            mylog("%s task management function %u ended the write of task 0x%x", conn->client_ip.c_str(),
                  unsigned(tm.function), cmd->tag);
            conn->wr.aborted = 1;
            return kTgtAborted;
        }
        return 1;
    }
    *out = iscsi_write_data{};
    const int rc = iscsi_write_data_decap(h, out);
    if (rc != 0) {
        mylog("iscsi_write_data_decap() failed\n");
        if (rc != 1) return rc;
        // Not a usable Data-Out: drop what follows it and wait for the next.
        return iscsi_sock_discard(conn->sock, pdu_trailing_bytes(h)) == 0 ? 1 : -1;
    }
    const uint32_t mrdsl = mrdsl_of(conn);
    if (mrdsl != 0 && out->length > mrdsl) {
        cmd->status = scsi::kCheckCondition;
        return -1;
    }
    if (out->tag != cmd->tag) {
        // Unsolicited data of a command that waits for its turn belongs to it.
        const int kept = keep_held_data(conn, h, *out);
        if (kept == 0) return 1;
        if (kept < 0) return -1;
        if (out->final) {
            cmd->status = scsi::kCheckCondition;
            return -1;
        }
        // Another task's data must not land in this command's buffer.
        if (iscsi_sock_discard(conn->sock, pdu_trailing_bytes(h)) != 0) return -1;
        if (reject_t(conn, h, kRejectInvalidPduField) != 0) {
            mylog("reject_t:Sending Reject PDU failed() failed");
            return -1;
        }
        return 1;
    }
    if (uint64_t(cmd->bytes_recv) + out->length > cmd->trans_len) {
        cmd->status = scsi::kCheckCondition;
        return -1;
    }
    return 0;
}

int keep_held_data(Tclient_head* conn, const uint8_t* h, const iscsi_write_data& d) {
    held_cmd* held = nullptr;
    for (const auto& c : conn->list_tail)
        if (c->cmd.tag == d.tag && c->cmd.output) held = c.get();
    const session_params& sp = conn->session_params;
    // Only a first burst of unsolicited data may come before the command
    // runs; solicited data needs an R2T, which a waiting command has not sent.
    if (held == nullptr || d.transfer_tag != 0xFFFFFFFFu || sp.initial_r2t || held->cmd.final ||
        held->data_out_final)
        return 1;
    const char* ip = conn->client_ip.c_str();
    const scsi_cmd& cmd = held->cmd;
    const uint32_t fb = static_cast<uint32_t>(std::max(sp.first_burst_length, 0));
    const uint32_t first = fb ? std::min(fb, cmd.trans_len) : cmd.trans_len;
    const uint32_t have = static_cast<uint32_t>(held->data.size());
    const uint32_t mrdsl = mrdsl_of(conn);
    // The same rules as for the data of the command that is collecting:
    // in order, within the first burst, closed by the F bit.
    if (mrdsl != 0 && d.length > mrdsl) {
        mylog("%s Data-Out of %u bytes exceeds MaxRecvDataSegmentLength (%u)", ip, d.length, mrdsl);
        return -1;
    }
    if (d.offset != have) {
        mylog("%s Data-Out at offset %u, expected %u", ip, d.offset, have);
        return -1;
    }
    if (uint64_t(have) + d.length > first) {
        mylog("Received unsolicited data (%u) more than first_burst_length (%u)", have + d.length, first);
        return -1;
    }
    if (have + d.length == first && !d.final) {
        mylog("Final bit not set on the last data PDU of this sequence");
        return -1;
    }
    if (uint64_t(conn->held_bytes) + d.length > kMaxHeldBytes) {
        mylog("%s held-back commands hold too much data (%u bytes)", ip, conn->held_bytes);
        return -1;
    }
    // As for the collecting command: out of DataSN order, the data is taken
    // to keep the stream in step, and the command fails when it runs.
    if (d.DataSN != held->data_outs && !held->datasn_fault) {
        mylog("%s Data-Out DataSN %u, expected %u", ip, d.DataSN, held->data_outs);
        held->datasn_fault = 1;
    }
    try {
        if (held->data.capacity() < first) held->data.reserve(first);
        held->data.resize(uint64_t(have) + d.length);
    } catch (const std::bad_alloc&) {
        mylog("malloc()7 failed\n");
        return -1;
    }
    if (d.length > 0 && iscsi_sock_msg(conn->sock, 0, d.length, held->data.data() + have, 0) !=
                            static_cast<int>(d.length)) {
        mylog("keep_held_data:iscsi_sock_msg() failed");
        return -1;
    }
    if (iscsi_sock_discard(conn->sock, pdu_trailing_bytes(h) - d.length) != 0) return -1;
    conn->held_bytes += d.length;
    ++held->data_outs;
    held->data_out_final = d.final;
    return 0;
}

int target_transfer_data(Tclient_head* conn, scsi_cmd* cmd, sg_entry* list, int count) {
    write_progress& w = conn->wr;
    const session_params& sp = conn->session_params;
    const uint32_t fb = static_cast<uint32_t>(std::max(sp.first_burst_length, 0));
    const uint32_t mbl = static_cast<uint32_t>(std::max(sp.max_burst_length, 0));
    const uint32_t mrdsl = mrdsl_of(conn);
    if (count <= 0 || list == nullptr) return -1;

    if (!w.active || w.tag != cmd->tag) {
        // Immediate data as the command announced it, and what a held-back
        // command kept; set before device_command ran.
        const write_progress before = w.active ? write_progress{} : w;
        const uint8_t* kept = before.imm_data;
        const uint32_t imm = before.imm_len;
        // Bytes that come before the first Data-Out read from the socket.
        const uint32_t ahead = kept != nullptr ? before.kept_len : imm;
        w = write_progress{};
        w.active = 1;
        w.tag = cmd->tag;
        w.imm_data = kept;
        w.imm_len = imm;
        w.last_final = before.kept_data_outs > 0 ? before.kept_final : -1;  // -1: no Data-Out yet
        w.datasn = before.kept_data_outs;
        w.datasn_fault = before.kept_fault;
        cmd->bytes_recv = 0;
        if (!sp.immediate_data && imm > 0) {
            cmd->status = scsi::kCheckCondition;
            return -1;
        }
        if (mrdsl != 0 && imm > mrdsl) return -1;
        if (ahead > cmd->trans_len) {
            mylog("modify_iov() failed");
            return -1;
        }
        if (ahead > 0) {
            // Taken like immediate data: from the socket, or from memory.
            w.pending = ahead;
            w.pending_pad = pad_of(ahead);
            w.pending_offset = 0;
            w.pending_immediate = 1;
        }
        const uint32_t first = fb ? std::min(fb, cmd->trans_len) : cmd->trans_len;
        w.desired = first > ahead ? first - ahead : 0;
        // Unsolicited Data-Out follow only when InitialR2T is No and the
        // command's F bit is clear, up to the one with the F bit; everything
        // else comes by R2T.
        w.unsolicited_open =
            !sp.initial_r2t && !cmd->final && w.desired > 0 && !(before.kept_data_outs > 0 && before.kept_final)
                ? 1
                : 0;
    }

    const uint64_t window_len = list_total(list, count);
    const uint32_t window_end =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t(w.window_base) + window_len, cmd->trans_len));

    while (cmd->bytes_recv < window_end || w.pending_immediate) {
        if (w.pending > 0) {
            if (w.pending_offset >= window_end) break;  // the rest belongs to the next window
            if (take_pending(conn, cmd, list, count, window_end) != 0) return -1;
            continue;
        }
        if (w.pending_immediate) w.pending_immediate = 0;  // zero-length remainder
        if (cmd->bytes_recv >= cmd->trans_len) break;
        if (cmd->bytes_recv >= window_end) break;

        if (!w.r2t_sent && !w.unsolicited_open) {
            w.desired = std::min(cmd->trans_len - cmd->bytes_recv, mbl ? mbl : cmd->trans_len);
            iscsi_r2t r2t{};
            r2t.lun = cmd->lun;
            r2t.tag = cmd->tag;
            r2t.transfer_tag = 0x1234;
            r2t.StatSN = next_statsn(conn);
            r2t.ExpCmdSN = conn->ExpCmdSN;
            r2t.MaxCmdSN = conn->MaxCmdSN;
            r2t.R2TSN = w.r2tsn;
            r2t.offset = cmd->bytes_recv;
            r2t.desired_length = w.desired;
            uint8_t h[kHdr];
            if (r2t_encap(h, &r2t) != 0) {
                mylog("r2t_encap() failed");
                return -1;
            }
            if (iscsi_sock_msg(conn->sock, 1, kHdr, h, 0) != kHdr) {
                mylog("target_transfer_data2:iscsi_sock_msg() failed");
                return -1;
            }
            w.r2t_sent = 1;
            ++w.r2tsn;
            w.datasn = 0;  // each R2T opens a sequence of its own
        }

        iscsi_write_data d{};
        const int rc = read_data_pdu(conn, &d, cmd);
        if (rc == 1) continue;
        if (rc == kTgtAborted) return kTgtAborted;
        if (rc != 0) {
            mylog("read_data_pdu() failed");
            cmd->status = scsi::kCheckCondition;
            return -1;
        }
        if (d.ExpStatSN != next_statsn(conn))
            std::printf("Bad \"%s\": Got %u expected %u.\n", "ExpStatSN", d.ExpStatSN, next_statsn(conn));
        // A DataSN out of order means a Data-Out went missing or came twice
        // (RFC 3720 6.7, 6.8). Recovery R2Ts need ErrorRecoveryLevel 1, so the
        // data is still taken to keep the stream in step, and the command fails.
        if (d.DataSN != w.datasn && !w.datasn_fault) {
            mylog("%s Data-Out DataSN %u, expected %u", conn->client_ip.c_str(), d.DataSN, w.datasn);
            w.datasn_fault = 1;
        }
        ++w.datasn;
        if (d.length > w.desired) {
            mylog("Data-Out of %u bytes exceeds the %u bytes due in this sequence", d.length,
                  w.desired);
            cmd->status = scsi::kCheckCondition;
            return -1;
        }
        // Data PDUs arrive in order (DataPDUInOrder and DataSequenceInOrder
        // are Yes), so each one starts where the last ended; a PDU may run on
        // into the next window. Anything else would leave a hole that the
        // byte count does not show.
        if (d.offset != cmd->bytes_recv) {
            mylog("%s Data-Out at offset %u, expected %u", conn->client_ip.c_str(), d.offset,
                  cmd->bytes_recv);
            cmd->status = scsi::kCheckCondition;
            return -1;
        }
        w.pending = d.length;
        w.pending_pad = pad_of(d.length);
        w.pending_offset = d.offset;
        w.pending_final = d.final;
        w.pending_immediate = 0;
        if (d.length == 0) {
            if (after_data_pdu(conn, cmd, d.final) != 0) return -1;
            continue;
        }
        if (take_pending(conn, cmd, list, count, window_end) != 0) return -1;
    }

    const int ok = w.datasn_fault ? 1 : 0;
    if (cmd->bytes_recv >= cmd->trans_len && w.pending == 0) {
        // All data in: the last PDU (the command itself when the immediate
        // data covered everything) must have closed the sequence.
        const int last_final = w.last_final < 0 ? cmd->final : w.last_final;
        return last_final ? ok : -1;
    }
    w.window_base = window_end;
    return ok;
}

int scsi_command_t(Tclient_head* conn, uint8_t* header, held_cmd* held) {
    scsi_cmd local{};
    scsi_cmd* cmd = &local;
    const uint8_t* kept_imm = nullptr;
    bool refused = false;  // too much immediate data: answered without running
    const char* ip = conn->client_ip.c_str();

    if (held != nullptr) {
        cmd = &held->cmd;
        if (!held->data.empty()) kept_imm = held->data.data();
    } else {
        if (iscsi_scsi_cmd_decap(header, cmd) != 0) {
            mylog("iscsi_scsi_cmd_decap() failed\n");
            return -1;
        }
        const uint64_t trailing = uint64_t(cmd->ahs_len) * 4 + cmd->length + pad_of(cmd->length);
        const uint32_t mrdsl = mrdsl_of(conn);
        if (!cmd->immediate) {
            // RFC 3720 3.2.2.1: outside ExpCmdSN..MaxCmdSN, or a duplicate
            // of a held command, the command is ignored (no response).
            if (sn_gt(cmd->CmdSN, conn->MaxCmdSN)) return ignore_command(conn, cmd, "beyond MaxCmdSN");
            if (sn_lt(cmd->CmdSN, conn->ExpCmdSN)) return ignore_command(conn, cmd, "already used");
            if (sn_gt(cmd->CmdSN, conn->ExpCmdSN)) return hold_back(conn, cmd);
        }
        if (cmd->immediate) (void)follow_cmdsn(conn, cmd->CmdSN, "scsi_command_t_01");
        const uint32_t fb = static_cast<uint32_t>(std::max(conn->session_params.first_burst_length, 0));
        if (fb != 0 && cmd->length > fb) {
            mylog("%s scsi_cmd.length (%u) > FirstBurstLength (%u)\n", ip, cmd->length, fb);
            // The command is not run; its AHS and data are dropped unread.
            if (iscsi_sock_discard(conn->sock, trailing) != 0) return -1;
            cmd->status = scsi::kCheckCondition;
            cmd->length = 0;
            cmd->send_data = nullptr;
            cmd->send_sg_len = 0;
            refused = true;
        } else {
            if (mrdsl != 0 && cmd->length > mrdsl) {
                mylog("scsi_cmd.length (%u) > MaxRecvDataSegmentLength (%u)\n", cmd->length, mrdsl);
                return -1;
            }
            if (scsi_read_ahs(conn, cmd) == -1) return -1;
        }
    }

    // A command without the I bit takes its CmdSN; a refused one was answered
    // too, so it uses it up as well, or the initiator's next command would
    // wait in the hold-back list for ever. An immediate command takes none.
    if (!cmd->immediate) {
        conn->ExpCmdSN++;
        conn->MaxCmdSN++;
    }
    uint32_t pdus = 0;
    if (!refused) {
        const uint32_t imm_len = cmd->length;
        conn->wr = write_progress{};
        conn->wr.imm_data = kept_imm;
        conn->wr.imm_len = imm_len;
        if (held != nullptr) {
            conn->wr.kept_len = static_cast<uint32_t>(held->data.size());
            conn->wr.kept_data_outs = held->data_outs;
            conn->wr.kept_final = held->data_out_final;
            conn->wr.kept_fault = held->datasn_fault;
        }
        conn->read_pending = false;
        if (cmd->input) cmd->send_data = conn->data_buf.data();
        cmd->input = 0;
        cmd->bytes_sent = 0;
        cmd->bytes_recv = 0;
        const int r = device_command(storage_of(conn), cmd);
        if (r == 0 && cmd->output && cmd->bytes_recv < cmd->trans_len) {
            // Write data the command did not take (refused, or fewer blocks
            // than announced) is still collected and dropped.
            if (drain_write_data(conn, cmd) != 0) {
                mylog("%s write data could not be taken\n", ip);
                return -1;
            }
        }
        // Immediate data the command did not take is dropped here, so the
        // next header is read in step.
        if (imm_len > 0 && !conn->wr.active && kept_imm == nullptr && r >= 0 &&
            iscsi_sock_discard(conn->sock, uint64_t(imm_len) + pad_of(imm_len)) != 0)
            return -1;
        if (r != 0) {
            conn->read_pending = false;
            mylog("device_command() failed\n");
            return r;
        }
        if (cmd->status == 0 && cmd->input && !conn->wr.aborted) {
            const int rd = send_data_in(conn, cmd, &pdus);
            conn->read_pending = false;
            if (rd < 0) return rd;
        }
        conn->read_pending = false;
    }
    // A command aborted by a task management request, which was answered,
    // gets no response of its own (RFC 3720 10.5.1).
    if (refused || !conn->wr.aborted) {
        iscsi_scsi_rsp rsp{};
        uint32_t sense_len = 0;
        void* sense = nullptr;
        int sense_count = 0;
        if (cmd->status != 0 && cmd->send_data != nullptr) {
            sense_len = cmd->length;
            sense = cmd->send_data;
            sense_count = cmd->send_sg_len;
            if (sense_count > 0) {
                const uint64_t avail = list_total(static_cast<sg_entry*>(sense), sense_count);
                if (sense_len > avail) sense_len = static_cast<uint32_t>(avail);
            }
        }
        rsp.tag = cmd->tag;
        rsp.StatSN = take_statsn(conn);
        rsp.ExpCmdSN = conn->ExpCmdSN;
        rsp.MaxCmdSN = conn->MaxCmdSN;
        rsp.ExpDataSN = pdus;  // Data-In PDUs sent, also before a failed piece
        rsp.response = 0;
        rsp.status = cmd->status;
        rsp.length = sense_len;
        if (!refused && cmd->status == 0) {
            // RFC 3720 10.4.1: what the CDB moves against what the initiator
            // announced; a write stores at most the announced bytes.
            const uint32_t expected = cmd->output ? cmd->trans_len : expected_in(cmd);
            if (cmd->data_len > expected) {
                rsp.overflow = 1;
                rsp.res_cnt = cmd->data_len - expected;
            } else if (cmd->data_len < expected) {
                rsp.underflow = 1;
                rsp.res_cnt = expected - cmd->data_len;
            }
        }
        // The response follows the command's Data-In on the stream, its
        // sense data copied (it lives in the connection's buffers).
        if (iscsi_scsi_rsp_encap(stream_header(&conn->io), &rsp) != 0) {
            mylog("iscsi_scsi_rsp_encap() failed\n");
            return -1;
        }
        if (sense_len > 0) {
            std::vector<uint8_t> bytes;
            if (sense_count > 0) {
                const auto* l = static_cast<const sg_entry*>(sense);
                for (int i = 0; i < sense_count && bytes.size() < sense_len; ++i) {
                    const auto* p = static_cast<const uint8_t*>(l[i].addr);
                    const size_t n = std::min<size_t>(l[i].len, sense_len - bytes.size());
                    bytes.insert(bytes.end(), p, p + n);
                }
            } else {
                const auto* p = static_cast<const uint8_t*>(sense);
                bytes.assign(p, p + sense_len);
            }
            stream_add_copy(&conn->io, bytes.data(), sense_len);
        }
        if (stream_commit(&conn->io) != 0) {
            mylog("iscsi_sock_send_header_and_data() failed\n");
            return -1;
        }
        // Every announced byte of write data was taken, and the read data
        // went out as the residual says; anything else is a fault here.
        if (cmd->output && cmd->bytes_recv != cmd->trans_len) return -1;
        if (cmd->status == 0 && cmd->input &&
            cmd->bytes_sent != std::min(expected_in(cmd), cmd->data_len))
            return -1;
    }

    return held == nullptr ? scsi_run_held(conn) : 0;
}

int scsi_run_held(Tclient_head* conn) {
    for (;;) {
        // Immediate commands first, in the order they came; then the one
        // whose CmdSN is due.
        auto it = std::find_if(conn->list_tail.begin(), conn->list_tail.end(),
                               [&](const std::unique_ptr<held_cmd>& h) { return h->cmd.immediate != 0; });
        if (it == conn->list_tail.end())
            it = std::find_if(conn->list_tail.begin(), conn->list_tail.end(),
                              [&](const std::unique_ptr<held_cmd>& h) { return h->cmd.CmdSN == conn->ExpCmdSN; });
        if (it == conn->list_tail.end()) return 0;
        std::unique_ptr<held_cmd> h = std::move(*it);
        conn->list_tail.erase(it);
        conn->held_bytes -= static_cast<uint32_t>(h->data.size());
        const int r = scsi_command_t(conn, nullptr, h.get());
        // A held command that breaks the connection or the disk ends
        // the session like any other.
        if (r < 0) return r;
    }
}
