#!/usr/bin/env python3
"""Sequence rules of the session engine against the real headless sharetgt:
WRITEs completed by R2T whatever part came unsolicited, StatSN taken once by
every status and carried by R2T and Data-In, task management taking its
CmdSN, Data-In sequences within MaxBurstLength, what a discovery session
serves. Every conversation runs through the protocol checker of the shared
initiator (tests/tools/qviscsi), which fails the case on any violation; the
cases add what the checker cannot know (data read back, time-outs where a
session would wait for ever).

    session_rules.py --sharetgt PATH --case NAME
    session_rules.py --list
"""
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qviscsi"))
import qviscsi as Q  # noqa: E402
from qviscsi import (Fail, Initiator, check, make_image, pattern, read10_cdb, sector_bytes,  # noqa: E402
                     write10_cdb)

ARGS = None
CASES = {}
LIVE = []
SECTORS = 8192  # 4 MiB pattern image


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def server(tmp, images=None):
    """A started server sharing images (default: one pattern image)."""
    if images is None:
        img = os.path.join(tmp, "disk0.img")
        make_image(img, SECTORS)
        images = [img]
    srv = Q.Server(tmp, ARGS.sharetgt, images)
    LIVE.append(srv)
    return srv.start()


def collect(ini, itts, payloads=None):
    """Reads PDUs until every task of itts has its SCSI Response, answering
    R2Ts from payloads[itt]. {itt: (status, data)}."""
    data = {itt: bytearray() for itt in itts}
    done = {}
    while len(done) < len(itts):
        rh, rd = ini.recv_pdu()
        op = rh[0] & 0x3F
        itt = int.from_bytes(rh[16:20], "big")
        if op == 0x25:
            off = int.from_bytes(rh[40:44], "big")
            buf = data[itt]
            if len(buf) < off + len(rd):
                buf.extend(bytes(off + len(rd) - len(buf)))
            buf[off:off + len(rd)] = rd
        elif op == 0x31:
            ini.answer_r2t(rh, payloads[itt])
        elif op == 0x21:
            ini.expstatsn = int.from_bytes(rh[24:28], "big") + 1
            done[itt] = (rh[3], bytes(data[itt]))
        else:
            raise Fail("unexpected PDU opcode 0x%02x" % op)
    return done


# ---------------------------------------------------------------------------

@case
def write_completed_by_r2t_after_short_unsolicited_data(tmp):
    """A WRITE whose unsolicited part (immediate data, unsolicited Data-Out up
    to its F bit, or nothing) is shorter than its expected length gets R2Ts for
    the rest, whatever InitialR2T and ImmediateData say."""
    srv = server(tmp)
    total = 128 * 1024
    # (InitialR2T, ImmediateData, immediate bytes, unsolicited Data-Out bytes)
    table = [
        ("No", "Yes", 4096, 0),       # immediate data only, command F set
        ("No", "No", 0, 0),           # nothing unsolicited at all
        ("No", "Yes", 8192, 8192),    # immediate + Data-Out that stops before FirstBurstLength
        ("No", "No", 0, 16384),       # Data-Out only, stopping early
        ("No", "Yes", 8192, 57344),   # the whole first burst, then R2T
        ("Yes", "Yes", 4096, 0),      # R2T after immediate data
        ("Yes", "No", 0, 0),          # R2T only
    ]
    for i, (ir2t, imm_ok, imm, unsol) in enumerate(table):
        what = "InitialR2T=%s ImmediateData=%s immediate %d unsolicited %d" % (ir2t, imm_ok, imm, unsol)
        ini = Initiator(srv.port, src=Q.address(i), timeout=5).login(
            keys=[("InitialR2T", ir2t), ("ImmediateData", imm_ok), ("FirstBurstLength", "65536"),
                  ("MaxRecvDataSegmentLength", "8192")])
        lba = 100 + i * 512
        payload = pattern(total, "w%d" % i)
        h, itt = ini.scsi_header(write10_cdb(lba, total // 512), total, False, True, final=unsol == 0)
        ini.send_pdu(h, payload[:imm])
        off, datasn = imm, 0
        while off < imm + unsol:
            n = min(8192, imm + unsol - off)
            ini.data_out(itt, b"\xff\xff\xff\xff", off, datasn, payload[off:off + n], off + n == imm + unsol)
            off += n
            datasn += 1
        try:
            st, _ = ini.wait_response(itt, on_r2t=lambda rh: ini.answer_r2t(rh, payload))
        except socket.timeout:
            raise Fail("%s: the WRITE waits for data that never comes (no R2T for the rest)" % what)
        check(st == 0, "%s: status %d" % (what, st))
        st, got = ini.read10(lba, total // 512)
        check(st == 0 and got == payload, "%s: data read back differs" % what)
        ini.logout()
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def statsn_taken_once_by_every_status(tmp):
    """Every status takes the next StatSN once; R2T and Data-In carry it
    without taking it. The checker follows the StatSN of every PDU through
    pipelined commands, a ping while a WRITE collects data, task management
    between commands, WRITEs with several R2Ts, a Text exchange, a Reject and
    the Logout, and through every Login Response of a CHAP login."""
    img = os.path.join(tmp, "disk0.img")
    make_image(img, SECTORS)
    srv = Q.Server(tmp, ARGS.sharetgt, [img], chap={"chap_user": "gameroom", "chap_secret": "s3cret-gameroom"})
    LIVE.append(srv)
    srv.start()
    ini = Initiator(srv.port, src="127.0.0.2", timeout=5).login(
        user="gameroom", secret="s3cret-gameroom",
        keys=[("MaxBurstLength", "65536"), ("MaxRecvDataSegmentLength", "16384")])
    # pipelined commands: four READs and a WRITE in flight at once
    itts, payloads = [], {}
    for k, blocks in enumerate((1, 64, 300, 8)):
        h, itt = ini.scsi_header(read10_cdb(10 + k * 400, blocks), blocks * 512, True, False)
        ini.send_pdu(h)
        itts.append(itt)
    payload = pattern(256 * 1024, "piped")
    h, witt = ini.scsi_header(write10_cdb(3000, 512), len(payload), False, True)
    payloads[witt] = payload
    ini.send_pdu(h)
    itts.append(witt)
    got = collect(ini, itts, payloads)
    for k, blocks in enumerate((1, 64, 300, 8)):
        check(got[itts[k]] == (0, sector_bytes(10 + k * 400, blocks)), "pipelined READ %d" % k)
    check(got[witt][0] == 0, "pipelined WRITE status %d" % got[witt][0])
    # a ping answered while a WRITE waits for the data of its R2T
    h, itt = ini.scsi_header(write10_cdb(4000, 16), 8192, False, True)
    ini.send_pdu(h)
    rh, _ = ini.recv_pdu()
    check(rh[0] & 0x3F == 0x31, "expected an R2T")
    nop = ini.nop()
    check(nop[0] & 0x3F == 0x20, "no NOP-In while the WRITE waits")
    ini.answer_r2t(rh, pattern(8192, "pinged"))
    st, _ = ini.wait_response(itt)
    check(st == 0, "WRITE after the ping: status %d" % st)
    # task management between commands, immediate and not
    for immediate in (True, False):
        st, _ = ini.read10(5, 1)
        check(st == 0, "READ before task management")
        h, titt = ini.tmf_header(1, ref_itt=0x7777, immediate=immediate)
        ini.send_pdu(h)
        rh, _ = ini.recv_pdu()
        check(rh[0] & 0x3F == 0x22, "expected a Task Management Response")
        ini.expstatsn = int.from_bytes(rh[24:28], "big") + 1
        st, _ = ini.read10(6, 1)
        check(st == 0, "READ after task management")
    # a WRITE that takes four R2Ts (MaxBurstLength 64 KiB)
    check(ini.write10(5000, pattern(256 * 1024, "r2t")) == 0, "WRITE with four R2Ts")
    ini.text([("X-qvshare-unknown", "1")])
    ini.send_pdu(bytes([0x1C, 0x80]) + bytes(46))  # unknown opcode: Reject
    rh, _ = ini.recv_pdu()
    check(rh[0] & 0x3F == 0x3F and rh[2] == 4, "unknown opcode not rejected")
    ini.expstatsn = int.from_bytes(rh[24:28], "big") + 1
    st, _ = ini.read10(7, 1)
    check(st == 0, "READ after the Reject")
    ini.logout()
    print("statsn: %d PDUs checked" % ini.checker.pdus_checked)
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def task_management_without_immediate_takes_its_cmdsn(tmp):
    """A task management request sent without the I bit uses its CmdSN: the
    next command, with the following CmdSN, runs at once."""
    srv = server(tmp)
    ini = Initiator(srv.port, src="127.0.0.3", timeout=5).login()
    for function in (1, 5):  # ABORT TASK of nothing, LOGICAL UNIT RESET
        h, _ = ini.tmf_header(function, ref_itt=0x4242, immediate=False)
        ini.send_pdu(h)
        rh, _ = ini.recv_pdu()
        check(rh[0] & 0x3F == 0x22 and rh[2] == 0, "task management response")
        ini.expstatsn = int.from_bytes(rh[24:28], "big") + 1
        try:
            st, got = ini.read10(20, 4)
        except socket.timeout:
            raise Fail("the READ after a non-immediate task management request (function %d) "
                       "was held back for a CmdSN already used" % function)
        check(st == 0 and got == sector_bytes(20, 4), "READ after task management")
    ini.logout()
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def immediate_pdus_use_no_cmdsn_and_exp_cmdsn_never_goes_back(tmp):
    """Immediate PDUs (SCSI command, NOP-Out, task management) carry the next
    CmdSN without using it: the ExpCmdSN the target reports never runs ahead
    of the initiator. One that carries a stale CmdSN does not move ExpCmdSN
    back. After each, the next command runs."""
    srv = server(tmp)
    ini = Initiator(srv.port, src="127.0.0.4", timeout=5).login()
    st, data, _ = ini.command(read10_cdb(30, 2), 1024, read=True, immediate=True)
    check(st == 0 and data == sector_bytes(30, 2), "immediate READ")
    ini.nop(immediate=True)
    h, _ = ini.tmf_header(1, ref_itt=0x5151, immediate=True)
    ini.send_pdu(h)
    rh, _ = ini.recv_pdu()
    check(rh[0] & 0x3F == 0x22, "task management response")
    ini.expstatsn = int.from_bytes(rh[24:28], "big") + 1
    st, data = ini.read10(31, 1)
    check(st == 0 and data == sector_bytes(31, 1), "READ after the immediate PDUs")
    # a NOP-Out with a CmdSN already used
    ini.cmdsn = (ini.cmdsn - 1) & 0xFFFFFFFF
    ini.nop(immediate=True)
    ini.cmdsn = (ini.cmdsn + 1) & 0xFFFFFFFF
    try:
        st, data = ini.read10(32, 1)
    except socket.timeout:
        raise Fail("the READ after a stale immediate NOP-Out got no answer")
    check(st == 0 and data == sector_bytes(32, 1), "READ after a stale NOP-Out")
    ini.logout()
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def data_in_sequences_within_max_burst_length(tmp):
    """READs larger than MaxBurstLength arrive as several Data-In sequences
    (F at each boundary, DataSN running on); the checker counts every
    sequence. Logout Responses, immediate or not, never report an ExpCmdSN
    beyond the CmdSNs used."""
    srv = server(tmp)
    for i, (mbl, seg, blocks) in enumerate(((65536, 8192, 2048), (65536, 24576, 4097), (262144, 65536, 4100),
                                            (16384, 16384, 33))):
        ini = Initiator(srv.port, src=Q.address(10 + i), timeout=5).login(
            keys=[("MaxBurstLength", str(mbl)), ("MaxRecvDataSegmentLength", str(seg))])
        lba = 1000 + i
        h, itt = ini.scsi_header(read10_cdb(lba, blocks), blocks * 512, True, False)
        ini.send_pdu(h)
        finals, pdus, data = 0, 0, bytearray(blocks * 512)
        while True:
            rh, rd = ini.recv_pdu()
            if rh[0] & 0x3F != 0x25:
                break
            off = int.from_bytes(rh[40:44], "big")
            data[off:off + len(rd)] = rd
            pdus += 1
            finals += 1 if rh[1] & 0x80 else 0
        check(rh[0] & 0x3F == 0x21 and rh[3] == 0, "READ status")
        ini.expstatsn = int.from_bytes(rh[24:28], "big") + 1
        check(bytes(data) == sector_bytes(lba, blocks), "READ data")
        want = -(-blocks * 512 // mbl)
        check(finals >= want, "%d sequences for %d bytes with MaxBurstLength %d, want at least %d"
              % (finals, blocks * 512, mbl, want))
        ini.logout(immediate=i % 2 == 0)
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def discovery_session_serves_text_nop_and_logout_only(tmp):
    """A discovery session answers Text, NOP-Out and Logout; a SCSI command or
    task management request gets a Reject (protocol error) and opens no
    partition and no overlay."""
    srv = server(tmp)
    img = srv.images[0]
    ini = Initiator(srv.port, src="127.0.0.9", timeout=5)
    check(ini.try_login(session="Discovery") == (0, 0), "discovery login")
    check(ini.tsih != 0, "TSIH 0")
    before = [t for t in srv.fd_targets() if t == img or t.endswith(".dat")]
    inquiry = bytes([0x12, 0, 0, 0, 36, 0])
    for build in (lambda: ini.scsi_header(inquiry, 36, True, False)[0],
                  lambda: ini.scsi_header(read10_cdb(0, 1), 512, True, False)[0],
                  lambda: ini.tmf_header(5, immediate=True)[0]):
        cmdsn = ini.cmdsn
        h = build()
        ini.send_pdu(h)
        rh, rd = ini.recv_pdu()
        check(rh[0] & 0x3F == 0x3F and rh[2] == 4, "discovery: opcode 0x%02x answered with 0x%02x (reason %d), "
              "want a Reject, protocol error" % (h[0] & 0x3F, rh[0] & 0x3F, rh[2]))
        check(rd[:48] == bytes(h), "the Reject does not carry the header")
        ini.expstatsn = int.from_bytes(rh[24:28], "big") + 1
        ini.cmdsn = cmdsn  # a rejected command leaves a CmdSN gap; the next command plugs it
    ini.nop()
    keys = ini.text([("SendTargets", "All")])
    check(keys.get("TargetName") == Q.TARGET_IQN, "SendTargets: %r" % keys)
    after = [t for t in srv.fd_targets() if t == img or t.endswith(".dat")]
    check(after == before, "the discovery session opened %s" % sorted(set(after) - set(before)))
    check(not os.path.exists(srv.overlay("127.0.0.9")), "the discovery session created an overlay")
    ini.logout()
    check(srv.stop() == 0, "exit code after SIGTERM")


def text_header(ini, immediate, cmdsn=None):
    h = bytearray(48)
    h[0] = 0x04 | (0x40 if immediate else 0)
    h[1] = 0x80
    itt = ini.next_itt()
    h[16:20] = itt.to_bytes(4, "big")
    h[20:24] = b"\xff\xff\xff\xff"
    h[24:28] = (ini.cmdsn if cmdsn is None else cmdsn).to_bytes(4, "big")
    h[28:32] = ini.expstatsn.to_bytes(4, "big")
    return h, itt


def next_pdu_answers(ini, itt, what):
    """Reads the next PDU, which must answer itt (what was sent before it got
    no answer). The PDU's header."""
    try:
        rh, _ = ini.recv_pdu()
    except socket.timeout:
        raise Fail("%s: no answer" % what)
    except Q.Closed:
        raise Fail("%s: the target closed the session" % what)
    ini.expstatsn = int.from_bytes(rh[24:28], "big") + 1
    check(int.from_bytes(rh[16:20], "big") == itt,
          "%s: got opcode 0x%02x for ITT 0x%x, want the answer to 0x%x (an ignored PDU was answered)"
          % (what, rh[0], int.from_bytes(rh[16:20], "big"), itt))
    return rh


@case
def non_immediate_pdu_with_a_used_cmdsn_is_ignored(tmp):
    """RFC 3720 3.2.2.1: a non-immediate SCSI Command or Text Request whose
    CmdSN was already used (a duplicate) gets no answer and does not end the
    session; its data is dropped in step and never written. Also while a
    WRITE collects its data, and for a duplicate of a held-back command."""
    srv = server(tmp)
    ini = Initiator(srv.port, src="127.0.0.40", timeout=5).login(
        keys=[("InitialR2T", "Yes"), ("ImmediateData", "Yes"), ("MaxRecvDataSegmentLength", "8192")])
    st, _ = ini.read10(40, 1)
    check(st == 0, "first READ")
    used = (ini.cmdsn - 1) & 0xFFFFFFFF
    stale_write = Q.pattern(1024, "stale")

    def stale_pdus():
        """(what, bytes) of PDUs that carry the used CmdSN."""
        h, _ = ini.scsi_header(read10_cdb(41, 1), 512, True, False)
        h[24:28] = used.to_bytes(4, "big")
        ini.cmdsn = (ini.cmdsn - 1) & 0xFFFFFFFF
        w, _ = ini.scsi_header(write10_cdb(42, 2), 1024, False, True)
        w[24:28] = used.to_bytes(4, "big")
        w[5:8] = (1024).to_bytes(3, "big")
        ini.cmdsn = (ini.cmdsn - 1) & 0xFFFFFFFF
        t, _ = text_header(ini, False, used)
        t[5:8] = (16).to_bytes(3, "big")
        return [("READ", bytes(h)), ("WRITE with immediate data", bytes(w) + stale_write),
                ("Text", bytes(t) + b"SendTargets=All\0")]

    for what, pdu in stale_pdus():
        ini.send_raw(pdu, record=False)
        st_h, itt = ini.scsi_header(read10_cdb(43, 1), 512, True, False)
        ini.send_pdu(st_h)
        rh = next_pdu_answers(ini, itt, "a %s with a used CmdSN, then a READ" % what)
        while rh[0] & 0x3F == 0x25:
            rh = next_pdu_answers(ini, itt, "the READ after the %s" % what)
        check(rh[0] & 0x3F == 0x21 and rh[3] == 0, "READ after the ignored %s" % what)

    # While a WRITE waits for the data of its R2T: a stale READ and a
    # duplicate of a command held back behind the WRITE.
    payload = Q.pattern(8192, "collected")
    h, witt = ini.scsi_header(write10_cdb(44, 16), 8192, False, True)
    ini.send_pdu(h)
    r2t, _ = ini.recv_pdu()
    check(r2t[0] & 0x3F == 0x31, "expected an R2T")
    stale, _ = ini.scsi_header(read10_cdb(41, 1), 512, True, False)
    stale[24:28] = used.to_bytes(4, "big")
    ini.cmdsn = (ini.cmdsn - 1) & 0xFFFFFFFF
    ini.send_raw(bytes(stale), record=False)
    held, hitt = ini.scsi_header(read10_cdb(200, 1), 512, True, False)
    ini.send_pdu(held)
    dup = bytearray(held)
    dup[16:20] = (hitt + 1000).to_bytes(4, "big")
    ini.send_raw(bytes(dup), record=False)
    ini.answer_r2t(r2t, payload)
    got = collect(ini, [witt, hitt])
    check(got[witt][0] == 0, "the WRITE after the ignored PDUs")
    check(got[hitt] == (0, sector_bytes(200, 1)), "the held READ")
    st, data = ini.read10(42, 2)
    check(st == 0 and data == sector_bytes(42, 2), "the ignored WRITE's data was written")
    st, data = ini.read10(44, 16)
    check(st == 0 and data == payload, "the collected WRITE")
    ini.logout()
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def immediate_pdus_in_a_window_of_one(tmp):
    """A Windows initiator (a command window of one): an immediate command
    that carries the next CmdSN while a WRITE collects its data runs after the
    WRITE, and the non-immediate command that then uses that CmdSN runs too;
    an immediate command is never dropped for its CmdSN. Immediate Text and
    task management requests leave the window at one command."""
    srv = server(tmp)
    ini = Initiator(srv.port, src="127.0.0.41", name="iqn.1991-05.com.microsoft:pc41", timeout=5).login(
        keys=[("InitialR2T", "Yes"), ("ImmediateData", "No")])

    def window(rh):
        return (int.from_bytes(rh[32:36], "big") - int.from_bytes(rh[28:32], "big") + 1) & 0xFFFFFFFF

    payload = Q.pattern(8192, "window-of-one")
    h, witt = ini.scsi_header(write10_cdb(60, 16), 8192, False, True)
    ini.send_pdu(h)
    r2t, _ = ini.recv_pdu()
    check(r2t[0] & 0x3F == 0x31, "expected an R2T")
    check(window(r2t) == 1, "window %d, want 1" % window(r2t))
    # immediate READ with the next CmdSN, then the non-immediate READ that uses it
    h, iitt = ini.scsi_header(read10_cdb(101, 1), 512, True, False, immediate=True)
    ini.send_pdu(h)
    h, nitt = ini.scsi_header(read10_cdb(102, 1), 512, True, False)
    ini.send_pdu(h)
    # one more immediate READ: its CmdSN is beyond MaxCmdSN, which does not apply to it
    h, jitt = ini.scsi_header(read10_cdb(103, 1), 512, True, False, immediate=True)
    ini.send_pdu(h)
    ini.answer_r2t(r2t, payload)
    try:
        got = collect(ini, [witt, iitt, nitt, jitt])
    except socket.timeout:
        raise Fail("an immediate command sent while the WRITE collected its data got no answer")
    except Q.Closed:
        raise Fail("the session ended over an immediate command sent while the WRITE collected its data")
    check(got[witt][0] == 0, "WRITE status %d" % got[witt][0])
    for itt, lba in ((iitt, 101), (nitt, 102), (jitt, 103)):
        check(got[itt] == (0, sector_bytes(lba, 1)), "READ of %d" % lba)
    # immediate Text and task management: answered, window stays at one
    for k in range(3):
        h, titt = ini.tmf_header(1, ref_itt=0x7000 + k, immediate=True)
        ini.send_pdu(h)
        rh = next_pdu_answers(ini, titt, "immediate ABORT TASK")
        check(window(rh) == 1, "window %d after an immediate task management request, want 1" % window(rh))
        h, xitt = text_header(ini, True)
        ini.send_pdu(h, b"X-qvshare-unknown=1\0")
        rh = next_pdu_answers(ini, xitt, "immediate Text")
        check(window(rh) == 1, "window %d after an immediate Text request, want 1" % window(rh))
    st, data = ini.read10(60, 16)
    check(st == 0 and data == payload, "the WRITE's data")
    ini.logout()
    check(srv.stop() == 0, "exit code after SIGTERM")


# ---------------------------------------------------------------------------
# Overlay lifetime: what a client finds of its writes when it comes back

def overlay_released(srv, path, timeout=15):
    """Waits until the server no longer holds the overlay file open."""
    Q.wait_until(lambda: path not in srv.fd_targets(), timeout, "the server to close " + path)


def lun_sees(ini, lba, want, lun=0):
    st, got = ini.read10(lba, len(want) // 512, lun)
    check(st == 0, "READ status %d" % st)
    return got == want


def update(srv, how):
    if how == "125":
        rc, out, _ = srv.send(125)
        check(rc == 0 and out == "123 OK", "command 125: %r" % out)
    else:
        r = subprocess.run([srv.exe, "--home", srv.home, "update"], capture_output=True, timeout=90 * Q.TIME_SCALE)
        check(r.returncode == 0, "update: %r" % (r.stdout + r.stderr))
        Q.wait_until(lambda: Q.listening(srv.port), 20, "the listener after the update")


@case
def update_renews_each_overlay_once(tmp):
    """The update action gives every overlay one fresh start, at its first open
    after the update: a reconnect that follows (a cable pulled, a reset) keeps
    what the client wrote since, while its file system may still cache it. A
    discovery session in between changes nothing. Both forms of the action:
    command 125 on the running service and 'update', which restarts it."""
    imgs = []
    for i in range(2):
        img = os.path.join(tmp, "disk%d.img" % i)
        make_image(img, SECTORS, seed=i)
        imgs.append(img)
    sums = [Q.sha(p) for p in imgs]
    srv = server(tmp, imgs)
    a = "127.0.0.21"
    lba = 500
    for round_, how in enumerate(("125", "update", "125")):
        before = pattern(8 * 512, "before-%d" % round_)
        ini = Initiator(srv.port, src=a, timeout=5).login()
        for lun in (0, 1):
            check(ini.write10(lba, before, lun) == 0, "write before the update")
        ini.logout()
        update(srv, how)
        disc = Initiator(srv.port, src=a, timeout=5)
        check(disc.try_login(session="Discovery") == (0, 0), "discovery login")
        disc.text([("SendTargets", "All")])
        disc.logout()
        ini = Initiator(srv.port, src=a, timeout=5).login()
        check(lun_sees(ini, lba, sector_bytes(lba, 8, 0), 0), "%s: LUN 0 kept its old overlay" % how)
        since = pattern(8 * 512, "since-%d" % round_)
        check(ini.write10(lba, since, 0) == 0, "write after the update")
        ini.reset()  # the cable is pulled
        overlay_released(srv, srv.overlay(a, 0))
        ini = Initiator(srv.port, src=a, timeout=5).login()
        check(lun_sees(ini, lba, since, 0), "%s: a reconnect after the update lost the writes made since" % how)
        # LUN 1 was not opened since the update: its fresh start is still due
        check(lun_sees(ini, lba, sector_bytes(lba, 8, 1), 1), "%s: LUN 1 kept its old overlay" % how)
        check(ini.write10(lba, since, 1) == 0, "write to LUN 1")
        ini.reset()
        ini = Initiator(srv.port, src=a, timeout=5).login()
        for lun in (0, 1):
            check(lun_sees(ini, lba, since, lun), "%s: LUN %d lost its writes at the second reconnect" % (how, lun))
        ini.logout()
    check(srv.stop() == 0, "exit code after SIGTERM")
    check([Q.sha(p) for p in imgs] == sums, "a backing image changed")


@case
def size_limit_only_after_logout_or_first_connection(tmp):
    """An overlay past the size limit is started afresh when its client comes
    back after a Logout (a PC that shut down) or at its first connection of a
    service run; after a connection that ended otherwise (a cable pulled, a
    reset, a takeover by the same address, a discovery session in between) the
    reconnect keeps it whatever its size."""
    srv = server(tmp)
    a = "127.0.0.31"
    lba = 700
    path = srv.overlay(a, 0)

    def write_and_grow(how_it_ends):
        data = pattern(4096, how_it_ends)
        ini = Initiator(srv.port, src=a, timeout=5).login()
        check(ini.write10(lba, data) == 0, "write")
        if how_it_ends == "logout":
            ini.logout()
        elif how_it_ends == "reset":
            ini.reset()
        elif how_it_ends == "takeover":
            os.truncate(path, 54080000 + 4096)  # grown while its connection still runs
            return data, ini  # the caller's next login takes the address over
        elif how_it_ends == "reset, then discovery":
            ini.reset()
            overlay_released(srv, path)
            disc = Initiator(srv.port, src=a, timeout=5)
            check(disc.try_login(session="Discovery") == (0, 0), "discovery login")
            disc.logout()
        overlay_released(srv, path)
        os.truncate(path, 54080000 + 4096)
        return data, None

    # (how the connection ended, restart the service, kept)
    table = [("reset", False, True), ("takeover", False, True), ("reset, then discovery", False, True),
             ("logout", False, False), ("reset", True, False)]
    for how, restart, kept in table:
        what = "%s%s" % (how, ", service restarted" if restart else "")
        data, old = write_and_grow(how)
        if restart:
            check(srv.stop() == 0, "stop")
            srv.start()
        ini = Initiator(srv.port, src=a, timeout=5).login()
        if old is not None:
            check(old.closed_by_target(), "the takeover did not cut the older connection")
            old.close()
        st, got = ini.read10(lba, 8)
        check(st == 0, "READ status %d" % st)
        if kept:
            check(got == data, "%s: the reconnect did not find its writes in an overlay past the limit" % what)
        else:
            check(got == sector_bytes(lba, 8), "%s: an overlay past the limit was kept" % what)
        ini.logout()
        overlay_released(srv, path)
    check(srv.stop() == 0, "exit code after SIGTERM")


def main():
    global ARGS
    ARGS = Q.case_arguments().parse_args()
    return Q.run_cases(ARGS, CASES, "qvrules-", LIVE)



if __name__ == "__main__":
    sys.exit(main())
