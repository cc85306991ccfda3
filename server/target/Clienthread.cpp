#include "server/target/Clienthread.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/error.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "server/iscsi/Iscsi.h"
#include "server/storage/Block.h"
#include "server/target/Access.h"
#include "server/target/Mylog.h"
#include "server/target/Scsiflow.h"
#include "server/target/Sockthread.h"
#include "server/target/TargetResult.h"

namespace {

constexpr int kHdr = ISCSI_HEADER_LEN;

int send_header_only(Tclient_head* conn, const uint8_t* header) {
    return iscsi_sock_send_header_and_data(conn->sock, header, kHdr, nullptr, 0, 0);
}

uint32_t padded(uint32_t n) { return (n + 3u) & ~3u; }

bool value_is(param_list* list, const char* key, const char* text) {
    const char* v = param_val(list->head, key);
    return v != nullptr && std::strcmp(v, text) == 0;
}

const char* value_or_empty(param_list* list, const char* key) {
    const char* v = param_val(list->head, key);
    return v ? v : "";
}

bool chap_required(const param_list* list) {
    return !list->settings.chap_user.empty() && !list->settings.chap_secret.empty();
}

// Commands a Microsoft initiator may have outstanding: the setting, 1 to 63.
uint32_t ms_window(const param_list* list) {
    const uint32_t w = list->settings.ms_cmd_window;
    return w < 1 ? 1 : w > 63 ? 63 : w;
}

// Reads a data segment of len bytes (padding dropped) into a buffer one byte
// longer with a NUL after it. 0, -1 on a short read.
int read_text_segment(Tclient_head* conn, uint32_t len, std::vector<char>* text) {
    text->assign(static_cast<size_t>(len) + 1, 0);
    return iscsi_sock_msg(conn->sock, 0, len, text->data(), 0) == static_cast<int>(len) ? 0 : -1;
}

// Before a refusal that ends the session, reads a small unread rest of the
// PDU: closing a socket with unread bytes resets the connection, and the
// initiator could lose the refusal with it. Large rests are left alone.
void drain_before_refusal(Tclient_head* conn, uint64_t bytes) {
    if (bytes > 0 && bytes <= kMaxLoginDataLength) (void)iscsi_sock_discard(conn->sock, bytes);
}

}  // namespace

uint32_t tsih_of(int32_t conn_id) {
    // 16 bits, and never 0: a TSIH of 0 means "a new session" in a Login.
    return static_cast<uint32_t>(static_cast<uint32_t>(conn_id) % 0xFFFFu) + 1;
}

uint64_t pdu_trailing_bytes(const uint8_t* header) {
    return uint64_t(iscsi_total_ahs_length(header)) * 4 + padded(iscsi_data_segment_length(header));
}

// Not value-initialised: an idle session must not touch the megabyte's pages.
// Every use writes the bytes it sends (a READ piece is filled by bdrv_read in
// full before it leaves; WRITE data lands here before it is stored).
Tclient_head::Tclient_head() : transfer_buf(new uint8_t[kTransferBufferSize]) {}

Tclient_head::~Tclient_head() {
    try {
        if (sock > 0) {
            // With the accept's linger a close waits up to 30 s for a client
            // that stopped reading, and nothing (not even the stop) wakes it:
            // the system sends what is still queued on its own instead.
            (void)plat::net_set_linger(sock, false, 0);
            iscsi_sock_close(sock);
            sock = 0;
        }
        std::vector<uint8_t>().swap(data_buf);
        for (block_device* dev : devices) {
            if (dev) dev_close_device(dev, result);
        }
        devices.clear();
        list_tail.clear();
        param_list_destroy(&params);
    } catch (...) {
        mylog("~Tclient_head:: error");
    }
}

namespace {

int receive_write_data(void* session, scsi_cmd* cmd, sg_entry* list, int count) {
    return target_transfer_data(static_cast<Tclient_head*>(session), cmd, list, count);
}

}  // namespace

storage_conn storage_of(Tclient_head* conn) {
    return storage_conn{conn->devices,
                        conn->lun_size_table,
                        conn->client_ip,
                        conn->temp_folder,
                        conn->newfile,
                        conn->fresh_start,
                        conn->renewal_due,
                        conn->renewed,
                        conn->data_buf,
                        conn->transfer_buf.get(),
                        conn->read_list,
                        conn->read_hold,
                        conn->rd,
                        conn->read_pending,
                        conn->bytes_read,
                        conn->bytes_written,
                        conn->result,
                        receive_write_data,
                        conn,
                        conn->cancel};
}

void client_thread_run(Tclient_head* conn) {
    (void)plat::raise_thread_priority();
    stream_bind(&conn->io, conn->sock);
    sock_failure_clear();
    std::string failure;  // the socket failure that ended the loop, if one did
    try {
        (void)param_list_build(&conn->params);
        for (;;) {
            conn->result = iscsi_incoming_cmd(conn);
            if (conn->result < 0) break;
        }
        failure = sock_failure_text();
        // Answers made before the session ended still go out, as if each
        // had been sent when it was made.
        (void)stream_flush(&conn->io);
    } catch (...) {
        mylog("client_head::Execute error");
        if (conn->result >= 0) conn->result = -1;
    }
    try {
        // Another thread's reason (a cut, the stop, the login time limit) or
        // the logout first; then the socket's failure as it was when it
        // happened; otherwise the engine ended the session over what it
        // logged just before.
        const char* reason = conn->end_reason.load();
        std::string why;
        if (!reason) {
            why = failure;
            if (why.empty())
                why = conn->result == kTgtSessionEnd ? std::string("a protocol error or a refused request (logged above)")
                                                     : std::string("ended by the server: ") + target_strerror(conn->result);
        }
        session_end(conn, reason ? reason : why.c_str());
    } catch (...) {
        mylog("client_head::Execute error");
    }
    // The registry entry must go even after a fault, or it would point at a
    // freed connection.
    try {
        if (conn->OnMyEvent) conn->OnMyEvent(conn, conn->sock, conn->client_ip, 0);
    } catch (...) {
        mylog("client_head::Execute error");
    }
    stream_bind(nullptr, -1);
    std::function<void()> done = std::move(conn->on_teardown_done);
    std::shared_ptr<mainHread> owner = std::move(conn->owner);
    delete conn;
    if (done) done();
}

int iscsi_incoming_cmd(Tclient_head* conn) {
    try {
        uint8_t header[kHdr];
        if (iscsi_sock_msg(conn->sock, 0, kHdr, header, 0) != kHdr) return kTgtSessionEnd;
        const uint8_t op = header[0] & 0x3F;
        const int r = execute_t(conn, header);
        if (r != 0) {
            mylog("execute_t() failed");
            return r;
        }
        if (op == ISCSI_LOGOUT_CMD) {
            conn->end_reason.store("logout");
            return kTgtSessionEnd;
        }
        return 0;
    } catch (...) {
        mylog("iscsi_incoming_cmd:error");
        return kTgtSessionEnd;
    }
}

int login_reject(Tclient_head* conn) {
    try {
        iscsi_login_rsp rsp{};
        rsp.status_class = 2;
        rsp.status_detail = 0x0B;
        uint8_t h[kHdr];
        if (iscsi_login_rsp_encap(h, &rsp) != 0) {
            mylog("iscsi_login_rsp_encap() failed");
            return kTgtSessionEnd;
        }
        if (send_header_only(conn, h) != kHdr) {
            mylog("iscsi_sock_send_header_and_data() failed");
            return kTgtSessionEnd;
        }
        return 0;
    } catch (...) {
        mylog("param_list_destroy");
        return kTgtSessionEnd;
    }
}

int session_check(Tclient_head* conn, const uint8_t* header) {
    const uint8_t op = header[0] & 0x3F;
    if (!conn->login_started && op != ISCSI_LOGIN_CMD) {
        mylog("session : iSCSI op 0x%x attempted before LOGIN PHASE\n", op);
        drain_before_refusal(conn, pdu_trailing_bytes(header));
        (void)login_reject(conn);
        return kTgtSessionEnd;
    }
    if (conn->full_feature || op == ISCSI_LOGIN_CMD || op == ISCSI_LOGOUT_CMD) return 0;
    drain_before_refusal(conn, pdu_trailing_bytes(header));
    (void)login_reject(conn);
    return kTgtSessionEnd;
}

int execute_t(Tclient_head* conn, uint8_t* header) {
    if (session_check(conn, header) != 0) return kTgtSessionEnd;
    const char* ip = conn->client_ip.c_str();
    const uint8_t op = header[0] & 0x3F;
    if (conn->discovery && op != ISCSI_NOP_OUT && op != ISCSI_TEXT_CMD && op != ISCSI_LOGOUT_CMD &&
        op != ISCSI_LOGIN_CMD) {
        // A discovery session has no disks: anything but Text, NOP-Out and
        // Logout is a protocol error, answered without opening anything. A
        // rejected command leaves its CmdSN unused (RFC 3720 6.3).
        mylog("%s iSCSI op 0x%x in a discovery session rejected", ip, unsigned(op));
        if (iscsi_sock_discard(conn->sock, pdu_trailing_bytes(header)) != 0 ||
            reject_t(conn, header, kRejectProtocolError) != 0) {
            mylog("%s reject_t() failed\n", ip);
            return kTgtSessionEnd;
        }
        return 0;
    }
    int r;
    switch (op) {
        case ISCSI_NOP_OUT:
            if (nop_out_t(conn, header) != 0) {
                mylog("%s nop_out_t() failed\n", ip);
                return kTgtSessionEnd;
            }
            // A non-immediate NOP-Out used a CmdSN: commands behind it may now run.
            return scsi_run_held(conn);
        case ISCSI_SCSI_CMD:
            r = scsi_command_t(conn, header, nullptr);
            if (r != 0) mylog("%s scsi_command_t01() failed", ip);
            return r;
        case ISCSI_TASK_CMD:
            if (task_command_t(conn, header) != 0) {
                mylog("%s task_command_t() failed\n", ip);
                return kTgtSessionEnd;
            }
            // A request without the I bit used a CmdSN: commands behind it may now run.
            return scsi_run_held(conn);
        case ISCSI_LOGIN_CMD:
            r = login_command_t(conn, header);
            if (r != 0) mylog("%s login_command_t03() failed\n", ip);
            return r;
        case ISCSI_TEXT_CMD:
            if (text_command_t(conn, header) != 0) {
                mylog("%s text_command_t() failed\n", ip);
                return kTgtSessionEnd;
            }
            return 0;
        case ISCSI_LOGOUT_CMD:
            if (logout_command_t(conn, header) != 0) {
                mylog("%s logout_command_t() failed\n", ip);
                return kTgtSessionEnd;
            }
            return 0;
        case ISCSI_WRITE_DATA: {
            // Unsolicited data of a command that waits for its CmdSN is kept for it.
            iscsi_write_data d{};
            if (iscsi_write_data_decap(header, &d) == 0) {
                r = keep_held_data(conn, header, d);
                if (r == 0) return 0;
                if (r < 0) return kTgtSessionEnd;
            }
            [[fallthrough]];
        }
        default:
            // A stray Data-Out or an unknown PDU: drop what follows its header
            // so the next header is read in step, then reject it.
            if (iscsi_sock_discard(conn->sock, pdu_trailing_bytes(header)) != 0) {
                mylog("%s reject_t() failed\n", ip);
                return kTgtSessionEnd;
            }
            if (reject_t(conn, header, kRejectProtocolError) != 0) {
                mylog("%s reject_t() failed\n", ip);
                return kTgtSessionEnd;
            }
            return 0;
    }
}

int reject_t(Tclient_head* conn, const uint8_t* header, uint8_t reason) {
    iscsi_reject rej{};
    rej.reason = reason;
    rej.length = kHdr;
    rej.StatSN = take_statsn(conn);
    rej.ExpCmdSN = conn->ExpCmdSN;
    rej.MaxCmdSN = conn->MaxCmdSN;
    uint8_t h[kHdr];
    if (iscsi_reject_encap(h, &rej) != 0) {
        mylog("%s iscsi_reject_encap() failed\n", conn->client_ip.c_str());
        return kTgtSessionEnd;
    }
    if (iscsi_sock_send_header_and_data(conn->sock, h, kHdr, header, kHdr, 0) != 2 * kHdr) {
        mylog("%s iscsi_sock_send_header_and_data() failed\n", conn->client_ip.c_str());
        return kTgtSessionEnd;
    }
    return 0;
}

int login_command_t(Tclient_head* conn, uint8_t* header) {
    iscsi_login_cmd cmd{};
    iscsi_login_rsp rsp{};
    rsp.status_class = 2;
    rsp.status_detail = 0;
    char answer[kParamTextBufferSize];
    int answer_len = 0;
    param_list* keys = &conn->params;

    // Steps common to every answer; a non-zero status class ends the session.
    bool data_read = false;  // the login data segment has been taken off the socket
    // The first Login Response of the connection starts the StatSN sequence
    // (from the request's ExpStatSN); every later one carries the next StatSN.
    const bool first_response = conn->login_started == 0;

    auto respond = [&]() -> int {
        if (!data_read && rsp.status_class != 0)
            drain_before_refusal(conn, uint64_t(cmd.length) + ((4 - (cmd.length & 3)) & 3));
        conn->ExpCmdSN = conn->MaxCmdSN = cmd.CmdSN;
        // Initiators other than Microsoft's get a window of 63 commands;
        // Microsoft's the window of the ms_cmd_window setting (1 by default).
        if (conn->non_ms_initiator)
            conn->MaxCmdSN = cmd.CmdSN + 62;
        else
            conn->MaxCmdSN = cmd.CmdSN + ms_window(keys) - 1;
        rsp.isid = cmd.isid;
        rsp.tag = cmd.tag;
        rsp.cont = cmd.cont;
        if (first_response) {
            conn->StatSN = cmd.ExpStatSN;
            rsp.StatSN = conn->StatSN;
        } else {
            rsp.StatSN = take_statsn(conn);
        }
        rsp.ExpCmdSN = conn->ExpCmdSN;
        rsp.MaxCmdSN = conn->MaxCmdSN;
        const bool ok = rsp.status_class == 0;
        if (!ok || (rsp.transit && rsp.nsg == 3)) {
            if (ok) conn->logged_in_once = 1;
            session_login_done(conn, rsp.status_class, rsp.status_detail,
                               value_is(keys, "AuthResult", "Yes") ? keys->settings.chap_user : std::string());
        }
        if (ok && rsp.transit && rsp.nsg == 3) {
            rsp.version_max = 0;
            rsp.version_active = 0;
            rsp.tsih = static_cast<uint16_t>(conn->tsih);
        }
        const uint32_t data_len = ok ? static_cast<uint32_t>(answer_len) : 0;
        rsp.length = data_len;
        uint8_t h[kHdr];
        if (iscsi_login_rsp_encap(h, &rsp) != 0) {
            mylog("iscsi_login_rsp_encap() failed\n");
            return kTgtSessionEnd;
        }
        if (iscsi_sock_send_header_and_data(conn->sock, h, kHdr, answer, data_len, 0) !=
            static_cast<int>(kHdr + data_len)) {
            mylog("login_command_t03:iscsi_sock_send_header_and_data() failed\n");
            return kTgtSessionEnd;
        }
        if (!ok) {
            mylog("login_command_t03:rsp.status_class failed\n");
            return kTgtSessionEnd;
        }
        if (rsp.transit && rsp.nsg == 3) {
            const char* mrdsl = param_val(keys->head, "MaxRecvDataSegmentLength");
            if (mrdsl != nullptr && std::strcmp(mrdsl, "0") == 0) {
                mylog("MaxRecvDataSegmentLength of 0 not supported\n");
                return kTgtSessionEnd;
            }
            const int n = param_num(keys->head, "MaxRecvDataSegmentLength");
            if (n <= 0) {
                mylog("MaxRecvDataSegmentLength of 0 not supported\n");
                return kTgtSessionEnd;
            }
            try {
                // Reserved only: answers size and zero the part they use, so
                // untouched pages cost an idle session nothing.
                std::vector<uint8_t> buf;
                buf.reserve(static_cast<size_t>(n));
                buf.swap(conn->data_buf);
            } catch (const std::bad_alloc&) {
                mylog("malloc()4 failed\n");
                return kTgtSessionEnd;
            }
        }
        return 0;
    };

    if (iscsi_login_cmd_decap(header, &cmd) != 0) {
        mylog("iscsi_login_cmd_decap() failed\n");
        return respond();
    }
    if (conn->logged_in) {
        mylog("duplicate login attempt on sess %i\n", conn->conn_id);
        return respond();
    }
    if (cmd.cont && cmd.transit) {
        mylog("Bad cmd.continue.  Expected 0.\n");
        return respond();
    }
    const int8_t vmax = static_cast<int8_t>(cmd.version_max);
    const int8_t vmin = static_cast<int8_t>(cmd.version_min);
    if (vmax < 0 || vmin > 0) {
        mylog("Target iscsi version (%u) not supported by initiator [Max Ver (%u) and Min Ver (%u)]\n",
              0u, unsigned(cmd.version_max), unsigned(cmd.version_min));
        rsp.status_detail = 5;
        return respond();
    }
    if (cmd.tsih != 0) {
        mylog("Bad cmd.tsih (%u). Expected 0.\n", unsigned(cmd.tsih));
        return respond();
    }
    int negotiated = 0;
    if (cmd.length > 0) {
        // The length takes bytes 4-7, so an AHS byte announces 16 MiB or more:
        // refuse before allocating anything.
        if (cmd.length > kMaxLoginDataLength) {
            mylog("%s login data length %u exceeds %u\n", conn->client_ip.c_str(), cmd.length,
                  kMaxLoginDataLength);
            return respond();
        }
        std::vector<char> text;
        try {
            if (read_text_segment(conn, cmd.length, &text) != 0) {
                mylog("login_command_t03:iscsi_sock_msg() failed\n");
                return kTgtSessionEnd;
            }
            data_read = true;
        } catch (const std::bad_alloc&) {
            mylog("malloc()3 failed\n");
            return kTgtSessionEnd;
        }
        negotiated = param_text_negotiate(keys, text.data(), static_cast<int>(cmd.length), answer,
                                          &answer_len, 0);
    }
    // Every Login PDU, with data or without and at any stage, goes past the
    // allow-lists before anything of it is answered: a login that has not
    // named its initiator yet has not passed them.
    const int refuse = session_login_check(conn, value_or_empty(keys, "InitiatorName"),
                                           value_or_empty(keys, "SessionType"));
    if (refuse) {
        rsp.status_detail = static_cast<uint8_t>(refuse);
        return respond();
    }
    if (negotiated == kIscsiAuthFailed) rsp.status_detail = 1;
    if (negotiated != kIscsiOk) return respond();
    if (cmd.length > 0) {
        if (!conn->login_started &&
            param_text_add(keys->head, "TargetPortalGroupTag", "1", answer, &answer_len) != 0)
            return kTgtSessionEnd;
        if (answer_len > 0 &&
            param_text_negotiate(keys, answer, answer_len, nullptr, nullptr, 1) != 0)
            return kTgtSessionEnd;
    }
    conn->login_started = 1;
    rsp.transit = cmd.transit;
    rsp.csg = cmd.csg;
    rsp.nsg = cmd.nsg;

    if (cmd.csg == 0) {
        if (value_is(keys, "AuthResult", "No")) {
            rsp.transit = 0;  // authentication goes on
        } else if (value_is(keys, "AuthResult", "Fail")) {
            rsp.status_class = 2;
            rsp.status_detail = 1;
            return respond();
        }
    }

    // Full feature phase only when this response really moves there: a
    // security stage that is still running must not let the session through.
    if (rsp.transit && rsp.nsg == 3) {
        const char* initiator = value_or_empty(keys, "InitiatorName");
        const char* session_type = value_or_empty(keys, "SessionType");
        if (initiator[0] == 0) {
            mylog("InitiatorName not specified\n");
            return respond();
        }
        if (std::strcmp(session_type, "Normal") == 0) {
            const char* target = value_or_empty(keys, "TargetName");
            if (target[0] == 0) {
                mylog("TargetName not specified\n");
                return respond();
            }
            if (keys->settings.target_iqn != target) {
                mylog("Bad TargetName \"%s\"\n", target);
                rsp.status_detail = 3;  // target not found
                return respond();
            }
        }
        if (std::strstr(initiator, "microsoft") == nullptr) conn->non_ms_initiator = 1;
        if (session_type[0] == 0) {
            mylog("SessionType not specified\n");
            return respond();
        }
        if (chap_required(keys) && !value_is(keys, "AuthResult", "Yes")) {
            mylog("%s login without authentication refused\n", conn->client_ip.c_str());
            rsp.status_detail = 1;
            return respond();
        }
        if (!conn->access_passed) {  // checked above with this very name; kept as the last word
            rsp.status_detail = 2;
            return respond();
        }
        conn->ExpCmdSN = conn->MaxCmdSN = cmd.CmdSN;
        conn->cid = cmd.cid;
        conn->isid[0] = static_cast<uint32_t>(cmd.isid >> 32);
        conn->isid[1] = static_cast<uint32_t>(cmd.isid);
        conn->tsih = tsih_of(conn->conn_id);
        conn->full_feature = 1;
        conn->logged_in = 1;
        conn->login_finished.store(1);
        conn->discovery = std::strcmp(session_type, "Discovery") == 0 ? 1 : 0;
        // Only normal sessions count for the start-afresh rules: a discovery
        // session opens no overlay and its Logout says nothing of the disks.
        if (!conn->discovery) listener_note_login(conn);
        if (!conn->discovery) {
            char* mc = param_val(keys->head, "MaxConnections");
            if (mc) std::snprintf(mc, kParamValueLen, "%s", "1");
        }
        set_session_params(keys->head, &conn->session_params);
    }
    rsp.status_class = 0;
    rsp.status_detail = 0;
    return respond();
}

int text_command_t(Tclient_head* conn, uint8_t* header) {
    iscsi_text_cmd cmd{};
    if (iscsi_text_cmd_decap(header, &cmd) != 0) {
        mylog("iscsi_text_cmd_decap() failed\n");
        return kTgtSessionEnd;
    }
    if (cmd.cont) {
        std::printf("Bad \"%s\": Got %u expected %u.\n", "Continue", unsigned(cmd.cont), 0u);
        return kTgtSessionEnd;
    }
    // RFC 3720 3.2.2.1: an immediate request carries the next CmdSN without
    // taking it and leaves the window as it is (advancing here makes libiscsi
    // drop its next immediate Logout as already seen). A non-immediate one
    // that was already used, or lies beyond the window, is ignored.
    if (!cmd.immediate) {
        if (sn_lt(cmd.CmdSN, conn->ExpCmdSN) || sn_gt(cmd.CmdSN, conn->MaxCmdSN)) {
            mylog("%s Text Request with CmdSN %u ignored (ExpCmdSN %u, MaxCmdSN %u)", conn->client_ip.c_str(),
                  cmd.CmdSN, conn->ExpCmdSN, conn->MaxCmdSN);
            if (cmd.length > kMaxTextDataLength || iscsi_sock_discard(conn->sock, pdu_trailing_bytes(header)) != 0)
                return kTgtSessionEnd;
            return 0;
        }
        if (cmd.CmdSN != conn->ExpCmdSN) {
            std::printf("Bad \"%s\": Got %u expected %u.\n", "CmdSN", cmd.CmdSN, conn->ExpCmdSN);
            return kTgtSessionEnd;
        }
        conn->ExpCmdSN++;
        conn->MaxCmdSN++;
    }

    param_list* keys = &conn->params;
    char answer[kParamTextBufferSize];
    int answer_len = 0;
    if (cmd.length > 0) {
        if (cmd.length > kMaxTextDataLength) {
            mylog("%s text data length %u exceeds %u\n", conn->client_ip.c_str(), cmd.length,
                  kMaxTextDataLength);
            return kTgtSessionEnd;
        }
        std::vector<char> text;
        try {
            if (read_text_segment(conn, cmd.length, &text) != 0) {
                mylog("iscsi_sock_msg() failed\n");
                return kTgtSessionEnd;
            }
        } catch (const std::bad_alloc&) {
            mylog("malloc()6 failed\n");
            return kTgtSessionEnd;
        }
        if (param_text_negotiate(keys, text.data(), static_cast<int>(cmd.length), answer,
                                 &answer_len, 0) != 0)
            return kTgtSessionEnd;
        param_entry* st = param_get(keys->head, "SendTargets");
        if (st == nullptr) {
            mylog("param_get() failed\n");
            return kTgtSessionEnd;
        }
        if (st->offer_received) {
            if (std::strcmp(st->offer_in, "All") == 0 && !value_is(keys, "SessionType", "Discovery")) {
                if (param_text_add(keys->head, "SendTargets", "Reject", answer, &answer_len) != 0)
                    return kTgtSessionEnd;
            } else {
                if (param_text_add(keys->head, "TargetName", keys->settings.target_iqn.c_str(), answer,
                                   &answer_len) != 0 ||
                    param_text_add(keys->head, "TargetAddress", conn->target_address.c_str(), answer,
                                   &answer_len) != 0)
                    return kTgtSessionEnd;
            }
            st->offer_received = 0;
        }
        if (answer_len > 0 &&
            param_text_negotiate(keys, answer, answer_len, nullptr, nullptr, 1) != 0)
            return kTgtSessionEnd;
    }
    if (conn->full_feature) set_session_params(keys->head, &conn->session_params);

    iscsi_text_rsp rsp{};
    rsp.final = cmd.final;
    rsp.cont = 0;
    rsp.length = static_cast<uint32_t>(answer_len);
    rsp.lun = cmd.lun;
    rsp.tag = cmd.tag;
    rsp.transfer_tag = cmd.final ? 0xFFFFFFFFu : 0x1234u;
    rsp.StatSN = take_statsn(conn);
    rsp.ExpCmdSN = conn->ExpCmdSN;
    rsp.MaxCmdSN = conn->MaxCmdSN;
    uint8_t h[kHdr];
    if (iscsi_text_rsp_encap(h, &rsp) != 0) {
        mylog("iscsi_text_rsp_encap() failed\n");
        return kTgtSessionEnd;
    }
    if (iscsi_sock_msg(conn->sock, 1, kHdr, h, 0) != kHdr ||
        (answer_len > 0 &&
         iscsi_sock_msg(conn->sock, 1, static_cast<uint32_t>(answer_len), answer, 0) != answer_len)) {
        mylog("iscsi_sock_msg() failed\n");
        return kTgtSessionEnd;
    }
    return 0;
}

int nop_out_t(Tclient_head* conn, uint8_t* header) {
    iscsi_nop_out cmd{};
    if (iscsi_nop_out_decap(header, &cmd) != 0) {
        mylog("iscsi_nop_out_decap() failed\n");
        return kTgtSessionEnd;
    }
    const bool current = follow_cmdsn(conn, cmd.CmdSN, "nop_out_t");
    if (!cmd.immediate && current) {
        // Without the I bit the NOP-Out takes its CmdSN like a command
        // (RFC 3720 3.2.2.1), and the initiator's next command carries the
        // following one; the window moves on with it.
        conn->ExpCmdSN++;
        conn->MaxCmdSN++;
    }
    std::vector<uint8_t> ping;
    if (cmd.length > 0) {
        // Ping data may not exceed what we declared we receive in one segment.
        uint32_t limit = static_cast<uint32_t>(conn->session_params.max_recv_data_segment_length);
        if (limit == 0) limit = 8192;
        if (cmd.length > limit) {
            mylog("%s nop_out_t: ping data %u longer than %u\n", conn->client_ip.c_str(), cmd.length,
                  limit);
            return kTgtSessionEnd;
        }
        try {
            ping.resize(cmd.length);
        } catch (const std::bad_alloc&) {
            mylog("malloc()1 failed\n");
            return kTgtSessionEnd;
        }
        if (iscsi_sock_msg(conn->sock, 0, cmd.length, ping.data(), 0) != static_cast<int>(cmd.length)) {
            mylog("nop_out_t:iscsi_sock_msg() failed\n");
            return kTgtSessionEnd;
        }
    }
    if (cmd.tag != 0xFFFFFFFFu) {
        iscsi_nop_in rsp{};
        rsp.length = cmd.length;
        rsp.lun = cmd.lun;
        rsp.tag = cmd.tag;
        rsp.transfer_tag = 0xFFFFFFFFu;
        rsp.StatSN = take_statsn(conn);
        rsp.ExpCmdSN = conn->ExpCmdSN;
        rsp.MaxCmdSN = conn->MaxCmdSN;
        uint8_t h[kHdr];
        if (iscsi_nop_in_encap(h, &rsp) != 0) {
            mylog("iscsi_nop_in_encap() failed\n");
            return kTgtSessionEnd;
        }
        if (iscsi_sock_send_header_and_data(conn->sock, h, kHdr, ping.data(), cmd.length, 0) !=
            static_cast<int>(kHdr + cmd.length)) {
            mylog("iscsi_sock_send_header_and_data() failed\n");
            return kTgtSessionEnd;
        }
    }
    return 0;
}

int task_command_t(Tclient_head* conn, uint8_t* header) {
    iscsi_task_cmd cmd{};
    if (iscsi_task_cmd_decap(header, &cmd) != 0) {
        mylog("iscsi_task_cmd_decap() failed");
        return kTgtSessionEnd;
    }
    // A task management request carries no data; drop any so the stream stays in step.
    if (iscsi_sock_discard(conn->sock, pdu_trailing_bytes(header)) != 0) {
        mylog("task_command_t:iscsi_sock_msg() failed\n");
        return kTgtSessionEnd;
    }
    const bool current = follow_cmdsn(conn, cmd.CmdSN, "task_command_t");
    // Without the I bit the request takes its CmdSN like a command (RFC 3720
    // 3.2.2.1); the initiator's next command carries the following one, and
    // the window moves on with it. An immediate request takes nothing and
    // does not widen the window.
    if (!cmd.immediate && current) {
        conn->ExpCmdSN++;
        conn->MaxCmdSN++;
    }
    iscsi_task_rsp rsp{};
    if (cmd.function >= 1 && cmd.function <= 8) {
        rsp.response = 0;
        if (cmd.function == 5) std::printf("ISCSI_TASK_CMD_LOGICAL_UNIT_RESET\n");
    } else {
        rsp.response = 255;
    }
    rsp.tag = cmd.tag;
    rsp.StatSN = take_statsn(conn);
    rsp.ExpCmdSN = conn->ExpCmdSN;
    rsp.MaxCmdSN = conn->MaxCmdSN;
    uint8_t h[kHdr];
    if (iscsi_task_rsp_encap(h, &rsp) != 0) {
        mylog("iscsi_task_cmd_decap() failed\n");
        return kTgtSessionEnd;
    }
    if (send_header_only(conn, h) != kHdr) {
        mylog("task_command_t:iscsi_sock_msg() failed\n");
        return kTgtSessionEnd;
    }
    return 0;
}

int logout_command_t(Tclient_head* conn, uint8_t* header) {
    iscsi_logout_cmd cmd{};
    if (iscsi_logout_cmd_decap(header, &cmd) != 0) {
        mylog("iscsi_logout_cmd_decap() failed\n");
        return kTgtSessionEnd;
    }
    // Only a Logout without the I bit uses a CmdSN: the ExpCmdSN it reports
    // never runs ahead of the CmdSNs the initiator used.
    if (!cmd.immediate && cmd.CmdSN == conn->ExpCmdSN) {
        conn->ExpCmdSN++;
        conn->MaxCmdSN++;
    }
    iscsi_logout_rsp rsp{};
    rsp.response = 0;
    if (cmd.reason == 2 && value_is(&conn->params, "ErrorRecoveryLevel", "0")) rsp.response = 2;
    // Noted before the answer, so a reconnect that follows it at once
    // already finds the address logged out (a PC that shut down).
    conn->logged_out = 1;
    if (!conn->discovery && conn->full_feature) listener_note_logout(conn);
    rsp.tag = cmd.tag;
    rsp.StatSN = take_statsn(conn);
    rsp.ExpCmdSN = conn->ExpCmdSN;
    rsp.MaxCmdSN = conn->MaxCmdSN;
    rsp.time2wait = 0;
    rsp.time2retain = 0;
    uint8_t h[kHdr];
    if (iscsi_logout_rsp_encap(h, &rsp) != 0) {
        mylog("iscsi_logout_rsp_encap() failed\n");
        return kTgtSessionEnd;
    }
    if (send_header_only(conn, h) != kHdr) {
        mylog("iscsi_sock_msg() failed\n");
        return kTgtSessionEnd;
    }
    conn->logged_in = 0;
    return 0;
}
