"""Shared pieces of the real-peer tests: the headless sharetgt in its own
--home folder on a free loopback port, a raw RFC 3720 initiator, and the
protocol checker that every conversation with the server passes through.

- Checker: watches one connection (every PDU the initiator sends, every PDU
  the target sends) and reports target behaviour that breaks the protocol's
  sequence rules: StatSN continuity, ExpCmdSN/MaxCmdSN sanity, R2T fields,
  Data-In sequences within MaxBurstLength, residuals, sense data on CHECK
  CONDITION, Reject fields.
- Initiator: a raw initiator built byte by byte. Every PDU it sends and
  receives goes through its Checker; a violation raises ProtocolViolation.
- CheckingProxy: a loopback proxy in front of the server for the outside
  peers (libiscsi tools, qemu). It connects to the server from the source
  address of the peer, so the server still tells client PCs apart, and runs a
  Checker on every connection; Server.stop() fails the test on a violation.
- case_arguments() and run_cases(): the command line every case script
  shares (--list for CMake, --case NAME, --keep), one temporary folder per
  case, the servers' log tails on a failure, every process ended after it.

Every wait is bounded (stretched by QV_TEST_TIME_SCALE for sanitized
servers); every process started here is ended by its pid, never by name.
"""
import argparse
import hashlib
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import traceback

# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------


class Fail(Exception):
    pass


class ProtocolViolation(Fail):
    """The target broke a rule of the protocol."""


class Closed(Exception):
    """The target closed or reset the connection."""


def check(cond, what):
    if not cond:
        raise Fail(what)


# Sanitized servers run several times slower; their runs stretch every wait.
TIME_SCALE = float(os.environ.get("QV_TEST_TIME_SCALE", "1"))


def wait_until(pred, timeout, what, step=0.05):
    end = time.monotonic() + timeout * TIME_SCALE
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(step)
    raise Fail("timed out after %ss waiting for %s" % (timeout * TIME_SCALE, what))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _tcp_rows():
    try:
        with open("/proc/net/tcp") as f:
            return [line.split() for line in f.readlines()[1:]]
    except OSError:
        return []


def listening(port):
    """True when something listens on port, checked in /proc so that the
    probe does not show up as a client."""
    want = ":%04X" % port
    return any(p[1].endswith(want) and p[3] == "0A" for p in _tcp_rows())


def connections_to(port):
    """(source address, source port) of established connections to port, as
    the server side sees them. /proc/net/tcp is made in pieces as it is read,
    so while other connections come and go a row can be missed or repeated:
    two reads that agree are taken."""
    want = ":%04X" % port

    def once():
        out = []
        for p in _tcp_rows():
            if p[1].endswith(want) and p[3] == "01":
                ip_hex, port_hex = p[2].split(":")
                out.append((socket.inet_ntoa(struct.pack("<I", int(ip_hex, 16))), int(port_hex, 16)))
        return sorted(out)

    last = once()
    for _ in range(20):
        now = once()
        if now == last:
            return now
        last = now
    return last


def established_from(port):
    return sorted(a for a, _ in connections_to(port))


def server_queues(port, client):
    """(bytes the server has not sent yet, bytes it has not read yet) on its
    side of the connection from client, a (source address, source port) of
    ours, from /proc/net/tcp; None when there is no such connection."""
    want_local = ":%04X" % port
    want_remote = "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(client[0]))[0], client[1])
    for p in _tcp_rows():
        if p[1].endswith(want_local) and p[2] == want_remote and p[3] == "01":
            tx, rx = p[4].split(":")
            return int(tx, 16), int(rx, 16)
    return None


def unacknowledged(sock):
    """Bytes of ours the peer has not acknowledged yet (SIOCOUTQ): 0 once
    everything we sent reached its side."""
    import fcntl
    import termios
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def address(i):
    """The i-th client address, 127.0.1.1 upwards (distinct client PCs)."""
    return "127.0.%d.%d" % (1 + i // 250, 1 + i % 250)


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


# ---------------------------------------------------------------------------
# Disk images
# ---------------------------------------------------------------------------

def sector_bytes(lba, count, seed=0):
    """Content of pattern-image sectors: every sector differs, none is zeros."""
    out = bytearray()
    for s in range(lba, lba + count):
        head = struct.pack(">QQ", s, seed) * 2
        out += (head * 16)[:512]
    return bytes(out)


def make_image(path, sectors, seed=0):
    with open(path, "wb") as f:
        step = 2048
        for lba in range(0, sectors, step):
            f.write(sector_bytes(lba, min(step, sectors - lba), seed))


def pattern(nbytes, tag):
    """Write data that names its writer: tag is any text, repeated."""
    unit = (tag.encode() + b"|") * 8
    return (unit * (nbytes // len(unit) + 1))[:nbytes]


FAT32_STUB = bytes.fromhex("0E1FBE5B7CAC22C0740B56B40EBB0700CD105EEBF032E4CD16CD19EBFE") + \
    b"This is not a bootable disk.  Please insert a bootable floppy and\r\npress any key to try again ... \r\n"
NTLDR_TEXT = b"\r\nNTLDR is compressed\x00\r\nPress Ctrl+Alt+Del to restart\r\n\x00"


def make_fat32(path, mb=40):
    subprocess.run(["mkfs.fat", "-F", "32", "-C", path, str(mb * 1024)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    with open(path, "r+b") as f:  # some recognisable data past sector 0
        rnd = random.Random(7)
        f.seek(mb * 1024 * 1024 // 2)
        f.write(bytes(rnd.getrandbits(8) for _ in range(65536)))


def make_ntfs_like(path, mb=4, seed=11):
    """Random sectors whose sector 0 says NTFS: every sector is served as is."""
    rnd = random.Random(seed)
    data = bytearray(rnd.getrandbits(8) for _ in range(mb * 1024 * 1024))
    data[3:11] = b"NTFS    "
    with open(path, "wb") as f:
        f.write(data)


def make_zero_reserved(path, mb=4):
    """Random sectors with a reserved sector count of 0: sector 0 reads as zeros."""
    rnd = random.Random(13)
    data = bytearray(rnd.getrandbits(8) for _ in range(mb * 1024 * 1024))
    data[3:11] = b"MSDOS5.0"
    data[14:16] = b"\x00\x00"
    with open(path, "wb") as f:
        f.write(data)


def expected_sector0(image):
    with open(image, "rb") as f:
        s = bytearray(f.read(512))
    if s[3:11] == b"NTFS    ":
        return bytes(s)
    if s[14:16] == b"\x00\x00":
        return bytes(512)
    if s[16] == 0:
        return bytes(s)
    if s[82:90] == b"FAT32   ":
        stub = FAT32_STUB + bytes(420 - len(FAT32_STUB))
        s[90:510] = stub
        s[435:435 + len(NTLDR_TEXT)] = NTLDR_TEXT
        return bytes(s)
    return bytes(512)


# ---------------------------------------------------------------------------
# The protocol checker
# ---------------------------------------------------------------------------

def u32(b, at):
    return int.from_bytes(b[at:at + 4], "big")


def sn_lt(a, b):
    """Serial number arithmetic (RFC 1982) over 32 bits: a is before b."""
    return a != b and ((b - a) & 0xFFFFFFFF) < 0x80000000


def sn_le(a, b):
    return a == b or sn_lt(a, b)


def parse_keys(data):
    out = {}
    for item in bytes(data).split(b"\0"):
        if b"=" in item:
            k, v = item.split(b"=", 1)
            out[k.decode(errors="replace")] = v.decode(errors="replace")
    return out


def read10_cdb(lba, blocks):
    return bytes([0x28, 0]) + lba.to_bytes(4, "big") + bytes([0]) + blocks.to_bytes(2, "big") + bytes(1)


def write10_cdb(lba, blocks):
    return bytes([0x2A, 0]) + lba.to_bytes(4, "big") + bytes([0]) + blocks.to_bytes(2, "big") + bytes(1)


def cdb_transfer_bytes(cdb):
    """Bytes a READ/WRITE CDB moves, or None for other commands."""
    op = cdb[0]
    if op in (0x08, 0x0A):
        n = cdb[4]
        return (n or 256) * 512
    if op in (0x28, 0x2A, 0x2F):
        return int.from_bytes(cdb[7:9], "big") * 512 if op != 0x2F else None
    if op in (0x88, 0x8A):
        return int.from_bytes(cdb[10:14], "big") * 512
    return None


class _Task:
    def __init__(self, itt, read, write, edtl, cdb, lun):
        self.itt = itt
        self.read = read
        self.write = write
        self.edtl = edtl
        self.cdb = cdb
        self.lun = lun
        self.datasn = 0          # next Data-In DataSN
        self.received = 0        # Data-In bytes so far
        self.seq_bytes = 0       # bytes of the Data-In sequence in progress
        self.datain = 0          # Data-In PDUs
        self.last_final = True   # the last Data-In closed its sequence
        self.r2tsn = 0           # next R2TSN
        self.requested_end = 0   # end of the data asked for so far (unsolicited included)
        self.r2t_open = None     # (offset, length) of an R2T whose data is not all sent
        self.sent_in_r2t = 0


class Checker:
    """Checks what a target sends on one connection against the rules of
    RFC 3720 (single connection, ErrorRecoveryLevel 0), given what the
    initiator sent. sent() and received() take raw headers and data segments;
    a violation is recorded in .violations and, with raise_on_violation,
    raised as ProtocolViolation."""

    def __init__(self, name="connection", raise_on_violation=True):
        self.name = name
        self.raise_on_violation = raise_on_violation
        self.violations = []
        self.lock = threading.Lock()
        self.full_feature = False
        self.discovery = False
        self.login_statsn = None   # StatSN of the last login response with status 0
        self.statsn = None         # last StatSN taken in full feature phase
        self.exp_cmdsn = None
        self.max_cmdsn = None
        self.next_cmdsn = None     # the CmdSN the initiator's next non-immediate PDU carries
        self.offered = {}          # keys the initiator sent
        self.answered = {}         # keys the target answered
        self.tasks = {}
        self.pings = {}            # ITT -> ping data
        self.requests = {}         # ITT -> opcode of TMF, Text and Logout requests
        self.tmfs = {}             # ITT -> (function, referenced ITT) of task management requests
        self.pdus_checked = 0

    # --- negotiated values ---
    def _num(self, key, default):
        v = self.answered.get(key, self.offered.get(key))
        try:
            return int(v)
        except (TypeError, ValueError):
            return default

    def mrdsl_in(self):
        """Largest data segment the target may send: what the initiator declared."""
        try:
            return int(self.offered.get("MaxRecvDataSegmentLength", "8192"))
        except ValueError:
            return 8192

    def max_burst(self):
        return self._num("MaxBurstLength", 262144)

    def first_burst(self):
        return self._num("FirstBurstLength", 65536)

    def initial_r2t(self):
        return self.answered.get("InitialR2T", self.offered.get("InitialR2T", "Yes")) == "Yes"

    def immediate_data(self):
        return self.answered.get("ImmediateData", self.offered.get("ImmediateData", "Yes")) == "Yes"

    # --- recording ---
    def _fail(self, what):
        msg = "%s: %s" % (self.name, what)
        self.violations.append(msg)
        if self.raise_on_violation:
            raise ProtocolViolation(msg)

    def _use_cmdsn(self, cmdsn, immediate):
        if self.next_cmdsn is None:
            self.next_cmdsn = cmdsn
        if not immediate and sn_le(self.next_cmdsn, cmdsn):
            self.next_cmdsn = (cmdsn + 1) & 0xFFFFFFFF

    def sent(self, hdr, data=b""):
        """A PDU the initiator sent (header, data segment)."""
        with self.lock:
            if len(hdr) < 48:
                return
            op = hdr[0] & 0x3F
            immediate = bool(hdr[0] & 0x40)
            itt = u32(hdr, 16)
            cmdsn = u32(hdr, 24)
            if op == 0x03:  # Login
                keys = parse_keys(data)
                self.offered.update(keys)
                if keys.get("SessionType") == "Discovery":
                    self.discovery = True
                if self.next_cmdsn is None or not self.full_feature:
                    self.next_cmdsn = cmdsn
                return
            if op == 0x05:  # Data-Out
                t = self.tasks.get(itt)
                if t is not None and t.r2t_open is not None and u32(hdr, 20) != 0xFFFFFFFF:
                    t.sent_in_r2t += len(data)
                    if hdr[1] & 0x80:
                        t.r2t_open = None
                elif t is not None and u32(hdr, 20) == 0xFFFFFFFF:
                    t.requested_end = max(t.requested_end, u32(hdr, 40) + len(data))
                return
            if op in (0x00, 0x01, 0x02, 0x04, 0x06):
                self._use_cmdsn(cmdsn, immediate)
            if op == 0x00 and itt != 0xFFFFFFFF:
                self.pings[itt] = bytes(data)
            elif op == 0x01:
                flags = hdr[1]
                read, write = bool(flags & 0x40), bool(flags & 0x20)
                t = _Task(itt, read, write, u32(hdr, 20), bytes(hdr[32:48]), hdr[9])
                if write:
                    t.requested_end = min(len(data), t.edtl)  # immediate data
                self.tasks[itt] = t
            elif op == 0x02:
                self.requests[itt] = op
                self.tmfs[itt] = (hdr[1] & 0x7F, u32(hdr, 20))
            elif op == 0x04:
                self.offered.update(parse_keys(data))
                self.requests[itt] = op
            elif op == 0x06:
                self.requests[itt] = op

    def received(self, hdr, data=b""):
        """A PDU the target sent."""
        with self.lock:
            self.pdus_checked += 1
            self._received(bytes(hdr), bytes(data))

    def _window(self, hdr, what):
        exp, mx = u32(hdr, 28), u32(hdr, 32)
        if sn_lt(mx, (exp - 1) & 0xFFFFFFFF):
            self._fail("%s: MaxCmdSN %u below ExpCmdSN %u - 1" % (what, mx, exp))
        if self.exp_cmdsn is not None and sn_lt(exp, self.exp_cmdsn):
            self._fail("%s: ExpCmdSN went back from %u to %u" % (what, self.exp_cmdsn, exp))
        if self.max_cmdsn is not None and sn_lt(mx, self.max_cmdsn):
            self._fail("%s: MaxCmdSN went back from %u to %u" % (what, self.max_cmdsn, mx))
        if self.next_cmdsn is not None and sn_lt(self.next_cmdsn, exp):
            self._fail("%s: ExpCmdSN %u runs ahead of the CmdSNs the initiator used (next is %u)"
                       % (what, exp, self.next_cmdsn))
        self.exp_cmdsn, self.max_cmdsn = exp, mx

    def _take_statsn(self, hdr, what):
        s = u32(hdr, 24)
        if self.statsn is not None and s != (self.statsn + 1) & 0xFFFFFFFF:
            self._fail("%s: StatSN %u, expected %u" % (what, s, (self.statsn + 1) & 0xFFFFFFFF))
        self.statsn = s

    def _carry_statsn(self, hdr, what):
        s = u32(hdr, 24)
        if self.statsn is not None and s != (self.statsn + 1) & 0xFFFFFFFF:
            self._fail("%s: StatSN %u, expected the next one, %u (carried, not taken)"
                       % (what, s, (self.statsn + 1) & 0xFFFFFFFF))

    def _received(self, hdr, data):
        op = hdr[0] & 0x3F
        itt = u32(hdr, 16)
        limit = self.mrdsl_in() if self.full_feature else 8192
        if op != 0x23 and len(data) > limit:
            self._fail("opcode 0x%02x: data segment of %d bytes beyond MaxRecvDataSegmentLength %d"
                       % (op, len(data), limit))
        if op == 0x23:
            return self._login_rsp(hdr, data)
        if not self.full_feature:
            if op != 0x3F:
                self._fail("opcode 0x%02x before the login completed" % op)
            return
        if op not in (0x20, 0x21, 0x22, 0x24, 0x25, 0x26, 0x31, 0x32, 0x3F):
            return self._fail("unknown opcode 0x%02x from the target" % op)
        self._window(hdr, "opcode 0x%02x" % op)
        if op == 0x25:
            return self._data_in(hdr, data)
        if op == 0x31:
            return self._r2t(hdr)
        if op == 0x21:
            return self._scsi_rsp(hdr, data)
        if op == 0x20:
            if itt == 0xFFFFFFFF:  # the target's own ping
                if u32(hdr, 20) == 0xFFFFFFFF:
                    self._fail("unsolicited NOP-In with TTT 0xffffffff")
                return self._carry_statsn(hdr, "NOP-In (target ping)")
            self._take_statsn(hdr, "NOP-In")
            if itt not in self.pings:
                return self._fail("NOP-In for ITT 0x%x, which no NOP-Out asked for" % itt)
            if data != self.pings.pop(itt):
                self._fail("NOP-In does not echo the ping data")
            return
        if op == 0x3F:
            self._take_statsn(hdr, "Reject")
            if u32(hdr, 16) != 0xFFFFFFFF:
                self._fail("Reject bytes 16-19 are 0x%08x, not 0xffffffff" % u32(hdr, 16))
            if len(data) < 48:
                self._fail("Reject without the rejected header (%d bytes)" % len(data))
            else:
                bad = data[:48]
                if bad[0] & 0x3F == 0x01:  # a rejected command never ran
                    self.tasks.pop(u32(bad, 16), None)
            return
        names = {0x22: "Task Management Response", 0x24: "Text Response", 0x26: "Logout Response",
                 0x32: "Asynchronous Message"}
        self._take_statsn(hdr, names[op])
        if op == 0x22 and itt in self.tmfs:
            # The tasks the request ended get no response of their own; one
            # that completed first was answered before this response.
            fn, ref = self.tmfs.pop(itt)
            if hdr[2] == 0 and fn == 1:
                self.tasks.pop(ref, None)
            elif hdr[2] == 0 and fn in (2, 4, 5, 6, 7):
                self.tasks.clear()
        if op in (0x22, 0x24, 0x26):
            want = {0x22: 0x02, 0x24: 0x04, 0x26: 0x06}[op]
            if self.requests.get(itt) != want:
                self._fail("%s for ITT 0x%x, which no such request used" % (names[op], itt))
            elif op != 0x24 or hdr[1] & 0x80:
                self.requests.pop(itt, None)

    def _login_rsp(self, hdr, data):
        if self.full_feature:
            # Only a refused second login may come now; it ends the session.
            if hdr[36] == 0:
                self._fail("Login Response with status 0 in full feature phase")
            return
        if hdr[36] != 0:
            return  # StatSN is only valid with status class 0
        s = u32(hdr, 24)
        if self.login_statsn is not None and s != (self.login_statsn + 1) & 0xFFFFFFFF:
            self._fail("Login Response StatSN %u, expected %u" % (s, (self.login_statsn + 1) & 0xFFFFFFFF))
        self.login_statsn = s
        self.answered.update(parse_keys(data))
        exp, mx = u32(hdr, 28), u32(hdr, 32)
        if sn_lt(mx, (exp - 1) & 0xFFFFFFFF):
            self._fail("Login Response: MaxCmdSN %u below ExpCmdSN %u - 1" % (mx, exp))
        if self.next_cmdsn is not None and exp != self.next_cmdsn:
            self._fail("Login Response: ExpCmdSN %u, the login's CmdSN is %u" % (exp, self.next_cmdsn))
        if hdr[1] & 0x80 and hdr[1] & 0x03 == 3:
            self.full_feature = True
            self.statsn = s
            self.exp_cmdsn, self.max_cmdsn = exp, mx
            if u32(hdr, 14) >> 16 == 0:
                self._fail("final Login Response carries TSIH 0")

    def _data_in(self, hdr, data):
        itt = u32(hdr, 16)
        t = self.tasks.get(itt)
        status = bool(hdr[1] & 0x01)
        if status:
            self._take_statsn(hdr, "Data-In with status")
        else:
            self._carry_statsn(hdr, "Data-In")
        if t is None:
            return self._fail("Data-In for ITT 0x%x, no read task" % itt)
        if not t.read:
            return self._fail("Data-In for ITT 0x%x, a command without the R bit" % itt)
        dsn, off = u32(hdr, 36), u32(hdr, 40)
        if dsn != t.datasn:
            self._fail("Data-In DataSN %u, expected %u" % (dsn, t.datasn))
        if off != t.received:
            self._fail("Data-In at buffer offset %u, expected %u" % (off, t.received))
        t.datasn = dsn + 1
        t.datain += 1
        t.received = off + len(data)
        t.seq_bytes += len(data)
        if t.received > t.edtl:
            self._fail("Data-In beyond the expected data transfer length %u (%u)" % (t.edtl, t.received))
        if t.seq_bytes > self.max_burst():
            self._fail("Data-In sequence of %u bytes beyond MaxBurstLength %u" % (t.seq_bytes, self.max_burst()))
        t.last_final = bool(hdr[1] & 0x80)
        if t.last_final:
            t.seq_bytes = 0
        if status:
            if not t.last_final:
                self._fail("Data-In with status but without F")
            self._check_residual(t, hdr, hdr[3])
            self.tasks.pop(itt, None)

    def _r2t(self, hdr):
        self._carry_statsn(hdr, "R2T")
        itt = u32(hdr, 16)
        t = self.tasks.get(itt)
        if t is None:
            return self._fail("R2T for ITT 0x%x, no write task" % itt)
        if not t.write:
            return self._fail("R2T for ITT 0x%x, a command without the W bit" % itt)
        ttt, r2tsn, off, length = u32(hdr, 20), u32(hdr, 36), u32(hdr, 40), u32(hdr, 44)
        if ttt == 0xFFFFFFFF:
            self._fail("R2T with TTT 0xffffffff")
        if r2tsn != t.r2tsn:
            self._fail("R2TSN %u, expected %u" % (r2tsn, t.r2tsn))
        if length == 0 or length > self.max_burst():
            self._fail("R2T desired length %u (MaxBurstLength %u)" % (length, self.max_burst()))
        if off + length > t.edtl:
            self._fail("R2T for bytes %u..%u beyond the expected length %u" % (off, off + length, t.edtl))
        if t.r2t_open is not None:
            self._fail("R2T while the data of R2TSN %u is still due (MaxOutstandingR2T is 1)" % (t.r2tsn - 1))
        if off != t.requested_end:
            self._fail("R2T at offset %u, the data before %u is already asked for or sent up to %u"
                       % (off, off, t.requested_end))
        t.r2tsn = r2tsn + 1
        t.requested_end = max(t.requested_end, off + length)
        t.r2t_open = (off, length)
        t.sent_in_r2t = 0

    def _check_residual(self, t, hdr, status):
        o, u = bool(hdr[1] & 0x04), bool(hdr[1] & 0x02)
        res = u32(hdr, 44)
        if o and u:
            return self._fail("both overflow and underflow set")
        if not (o or u) and res != 0:
            self._fail("residual count %u without O or U" % res)
        if status != 0:
            return
        moves = cdb_transfer_bytes(t.cdb)
        if t.read and not t.write:
            if t.received < t.edtl and moves is None and not u:
                self._fail("%u of %u bytes read without underflow" % (t.received, t.edtl))
            if u and res != t.edtl - t.received:
                self._fail("underflow residual %u, expected %u" % (res, t.edtl - t.received))
            if o and t.received != t.edtl:
                self._fail("overflow with %u of %u bytes sent" % (t.received, t.edtl))
        if moves is not None:
            if moves < t.edtl and not (u and res == t.edtl - moves):
                self._fail("CDB moves %u of %u expected bytes: want underflow %u, got O=%d U=%d %u"
                           % (moves, t.edtl, t.edtl - moves, o, u, res))
            if moves > t.edtl and not (o and res == moves - t.edtl):
                self._fail("CDB moves %u bytes, %u expected: want overflow %u, got O=%d U=%d %u"
                           % (moves, t.edtl, moves - t.edtl, o, u, res))
            if moves == t.edtl and (o or u):
                self._fail("residual flags on an exact transfer")
            if t.read and t.received != min(moves, t.edtl):
                self._fail("%u bytes read, the CDB and the expected length give %u"
                           % (t.received, min(moves, t.edtl)))

    def _scsi_rsp(self, hdr, data):
        self._take_statsn(hdr, "SCSI Response")
        itt = u32(hdr, 16)
        t = self.tasks.pop(itt, None)
        if t is None:
            return self._fail("SCSI Response for ITT 0x%x, no such task" % itt)
        response, status = hdr[2], hdr[3]
        if response != 0:
            return  # target failure: no status to check
        if t.datain and not t.last_final:
            self._fail("SCSI Response while a Data-In sequence is open (no F on the last Data-In)")
        if t.read and status == 0 and u32(hdr, 36) != t.datain:
            self._fail("ExpDataSN %u after %u Data-In PDUs" % (u32(hdr, 36), t.datain))
        if t.write and t.r2t_open is not None and status == 0:
            self._fail("GOOD while the data of an R2T is still due")
        if status == 0:
            if data:
                self._fail("GOOD with a data segment of %d bytes" % len(data))
            self._check_residual(t, hdr, status)
        elif status == 0x02:
            if len(data) < 2:
                return self._fail("CHECK CONDITION without sense data")
            slen = int.from_bytes(data[:2], "big")
            sense = data[2:2 + slen]
            if slen < 8 or len(sense) < slen:
                return self._fail("CHECK CONDITION with SenseLength %d and %d bytes" % (slen, len(sense)))
            code = sense[0] & 0x7F
            if code in (0x70, 0x71):
                key = sense[2] & 0x0F
                if 8 + sense[7] > slen:
                    self._fail("sense data: additional length %d beyond SenseLength %d" % (sense[7], slen))
            elif code in (0x72, 0x73):
                key = sense[1] & 0x0F
            else:
                return self._fail("sense data with response code 0x%02x" % code)
            if key == 0:
                self._fail("CHECK CONDITION with sense key NO SENSE")


# ---------------------------------------------------------------------------
# The raw initiator
# ---------------------------------------------------------------------------

DEFAULT_OPERATIONAL = [("HeaderDigest", "None"), ("DataDigest", "None"), ("InitialR2T", "Yes"),
                       ("ImmediateData", "No"), ("MaxRecvDataSegmentLength", "262144"),
                       ("MaxBurstLength", "262144"), ("FirstBurstLength", "65536")]


class Initiator:
    """A minimal RFC 3720 initiator over one TCP connection from a chosen
    loopback source address. Every PDU passes through self.checker."""

    def __init__(self, port, src="127.0.0.1", name="iqn.2026-12.test:raw", timeout=20, target=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout * TIME_SCALE,
                                             source_address=(src, 0))
        self.sock.settimeout(timeout * TIME_SCALE)
        self.src = src
        self.name = name
        self.target = target
        self.itt = random.randrange(1, 1 << 20)
        self.cmdsn = 1
        self.expstatsn = 0
        self.target_mrdsl = 8192
        self.isid = bytes([0x80, 0, 0, 0x12, 0x34, random.randrange(256)])
        self.checker = Checker("%s (%s)" % (src, name))
        self.tsih = 0
        self.keys = {}

    # --- bytes ---
    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def reset(self):
        """Close with a TCP reset instead of a FIN."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close()

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except (ConnectionResetError, BrokenPipeError) as e:
                raise Closed(str(e))
            if not chunk:
                raise Closed("closed by target")
            buf += chunk
        return bytes(buf)

    def recv_pdu(self):
        hdr = self.recv_exact(48)
        ahs = hdr[4] * 4
        dlen = int.from_bytes(hdr[5:8], "big")
        if ahs:
            self.recv_exact(ahs)
        data = self.recv_exact((dlen + 3) & ~3)[:dlen] if dlen else b""
        self.checker.received(hdr, data)
        return hdr, data

    def send_raw(self, data, record=True):
        """Sends bytes as they are (malformed input on purpose). The whole
        PDUs among them are shown to the checker, so it knows what the target
        answers."""
        if record:
            at = 0
            while len(data) - at >= 48:
                hdr = data[at:at + 48]
                ahs = hdr[4] * 4
                dlen = int.from_bytes(hdr[5:8], "big")
                end = at + 48 + ahs + ((dlen + 3) & ~3)
                if end > len(data):
                    break
                self.checker.sent(hdr, data[at + 48 + ahs:at + 48 + ahs + dlen])
                at = end
        try:
            self.sock.sendall(data)
        except (ConnectionResetError, BrokenPipeError) as e:
            raise Closed(str(e))

    def send_pdu(self, hdr, data=b""):
        hdr = bytearray(hdr)
        hdr[5:8] = len(data).to_bytes(3, "big")
        self.checker.sent(bytes(hdr), data)
        self.send_raw(bytes(hdr) + data + bytes((-len(data)) % 4), record=False)

    def next_itt(self):
        self.itt = (self.itt + 1) & 0x7FFFFFFF
        return self.itt

    # --- login ---
    def login_header(self, csg, nsg, transit):
        h = bytearray(48)
        h[0] = 0x43
        h[1] = (0x80 if transit else 0) | (csg << 2) | nsg
        h[8:14] = self.isid
        h[16:20] = self.next_itt().to_bytes(4, "big")
        h[24:28] = self.cmdsn.to_bytes(4, "big")
        h[28:32] = self.expstatsn.to_bytes(4, "big")
        return h

    def login_step(self, csg, nsg, keys, transit=True):
        data = b"".join(("%s=%s" % (k, v)).encode() + b"\0" for k, v in keys)
        self.send_pdu(self.login_header(csg, nsg, transit), data)
        rh, rd = self.recv_pdu()
        check(rh[0] & 0x3F == 0x23, "expected a Login Response, got opcode 0x%02x" % rh[0])
        self.expstatsn = int.from_bytes(rh[24:28], "big") + 1
        kv = parse_keys(rd)
        self.keys.update(kv)
        return rh, kv

    def try_login(self, session="Normal", user=None, secret=None, mutual=None, keys=(), target=None):
        """Security stage (optionally CHAP, mutual = (target user, target
        secret)) and operational stage. (status class, detail) of the last
        response; (0, 0) in full feature phase."""
        first = [("InitiatorName", self.name), ("SessionType", session)]
        if session == "Normal":
            first.append(("TargetName", target or self.target or TARGET_IQN))
        first.append(("AuthMethod", "CHAP,None" if user else "None"))
        if not user:
            rh, kv = self.login_step(0, 1, first)
            if rh[36] != 0:
                return rh[36], rh[37]
            if not (rh[1] & 0x80):  # the target wants to stay: it requires authentication
                return -1, -1
        else:
            rh, kv = self.login_step(0, 1, first, transit=False)
            if rh[36] != 0:
                return rh[36], rh[37]
            check(kv.get("AuthMethod") == "CHAP", "target did not choose CHAP: %r" % kv)
            rh, kv = self.login_step(0, 1, [("CHAP_A", "5")], transit=False)
            if rh[36] != 0:
                return rh[36], rh[37]
            cid = int(kv["CHAP_I"])
            chal = bytes.fromhex(kv["CHAP_C"][2:])
            resp = hashlib.md5(bytes([cid]) + secret.encode() + chal).hexdigest()
            step = [("CHAP_N", user), ("CHAP_R", "0x" + resp)]
            if mutual:
                my_id, my_chal = 77, os.urandom(16)
                step += [("CHAP_I", str(my_id)), ("CHAP_C", "0x" + my_chal.hex())]
            rh, kv = self.login_step(0, 1, step)
            if rh[36] != 0:
                return rh[36], rh[37]
            if mutual:
                want = hashlib.md5(bytes([my_id]) + mutual[1].encode() + my_chal).hexdigest()
                check(kv.get("CHAP_N") == mutual[0], "mutual CHAP: target name %r" % kv.get("CHAP_N"))
                check(kv.get("CHAP_R", "").lower() == "0x" + want, "mutual CHAP: wrong target response")
        op = dict(DEFAULT_OPERATIONAL)
        op.update(dict(keys))
        rh, kv = self.login_step(1, 3, list(op.items()))
        if rh[36] == 0:
            check(rh[1] & 0x80 and rh[1] & 3 == 3, "login did not reach full feature phase")
            self.tsih = int.from_bytes(rh[14:16], "big")
            self.target_mrdsl = int(kv.get("MaxRecvDataSegmentLength", "8192"))
        return rh[36], rh[37]

    def login(self, **kw):
        """try_login that must succeed; returns self."""
        st = self.try_login(**kw)
        check(st == (0, 0), "login refused: status %d/%d" % st)
        return self

    # --- negotiated values as the target answered ---
    def negotiated(self, key, default):
        return self.checker.answered.get(key, dict(DEFAULT_OPERATIONAL).get(key, default))

    # --- full feature phase ---
    def scsi_header(self, cdb, edtl, read, write, lun=0, immediate=False, final=True):
        h = bytearray(48)
        h[0] = 0x01 | (0x40 if immediate else 0)
        h[1] = (0x80 if final else 0) | (0x40 if read else 0) | (0x20 if write else 0) | 1
        h[9] = lun
        itt = self.next_itt()
        h[16:20] = itt.to_bytes(4, "big")
        h[20:24] = edtl.to_bytes(4, "big")
        h[24:28] = self.cmdsn.to_bytes(4, "big")
        h[28:32] = self.expstatsn.to_bytes(4, "big")
        h[32:32 + len(cdb)] = cdb
        if not immediate:
            self.cmdsn = (self.cmdsn + 1) & 0xFFFFFFFF
        return h, itt

    def data_out(self, itt, ttt, offset, datasn, data, final, lun=0):
        d = bytearray(48)
        d[0] = 0x05
        d[1] = 0x80 if final else 0
        d[9] = lun
        d[16:20] = itt.to_bytes(4, "big")
        d[20:24] = ttt
        d[28:32] = self.expstatsn.to_bytes(4, "big")
        d[36:40] = datasn.to_bytes(4, "big")
        d[40:44] = offset.to_bytes(4, "big")
        self.send_pdu(d, data)

    def answer_r2t(self, rh, payload, lun=0):
        """Sends the data an R2T asks for, in PDUs of the target's segment length."""
        ttt = rh[20:24]
        off = int.from_bytes(rh[40:44], "big")
        want = int.from_bytes(rh[44:48], "big")
        sent, datasn = 0, 0
        while sent < want:
            n = min(self.target_mrdsl, want - sent)
            self.data_out(int.from_bytes(rh[16:20], "big"), ttt, off + sent, datasn,
                          payload[off + sent:off + sent + n], sent + n == want, lun)
            sent += n
            datasn += 1

    def wait_response(self, itt, data=None, on_r2t=None):
        """Reads PDUs up to the SCSI Response of itt: (status, sense data)."""
        while True:
            rh, rd = self.recv_pdu()
            op = rh[0] & 0x3F
            if op == 0x25 and data is not None and int.from_bytes(rh[16:20], "big") == itt:
                off = int.from_bytes(rh[40:44], "big")
                data[off:off + len(rd)] = rd
            elif op == 0x31 and on_r2t is not None:
                on_r2t(rh)
            elif op == 0x21:
                check(int.from_bytes(rh[16:20], "big") == itt, "response for another task")
                self.expstatsn = int.from_bytes(rh[24:28], "big") + 1
                return rh[3], rd
            elif op == 0x3F:
                raise Fail("target rejected a PDU (reason %d)" % rh[2])
            else:
                raise Fail("unexpected PDU opcode 0x%02x" % op)

    def command(self, cdb, edtl, read=False, write=False, lun=0, payload=b"", immediate=False):
        """One command answered in full: (status, data read, sense). Write
        data goes as immediate data, unsolicited Data-Out and R2T answers as
        the session allows."""
        h, itt = self.scsi_header(cdb, edtl, read, write, lun, immediate=immediate,
                                  final=True)
        imm = b""
        unsolicited = 0
        if write and payload:
            if self.negotiated("ImmediateData", "Yes") == "Yes":
                imm = payload[:min(self.target_mrdsl, int(self.negotiated("FirstBurstLength", "65536")),
                                   len(payload))]
            if self.negotiated("InitialR2T", "Yes") == "No":
                unsolicited = min(int(self.negotiated("FirstBurstLength", "65536")), len(payload)) - len(imm)
            if unsolicited > 0:
                h[1] &= 0x7F  # Data-Out PDUs follow
        self.send_pdu(h, imm)
        if unsolicited > 0:
            off, datasn = len(imm), 0
            end = len(imm) + unsolicited
            while off < end:
                n = min(self.target_mrdsl, end - off)
                self.data_out(itt, b"\xff\xff\xff\xff", off, datasn, payload[off:off + n], off + n == end, lun)
                off += n
                datasn += 1
        buf = bytearray(edtl if read else 0)
        status, sense = self.wait_response(itt, data=buf if read else None,
                                           on_r2t=(lambda rh: self.answer_r2t(rh, payload, lun)) if write else None)
        return status, bytes(buf), sense

    # --- several commands in flight ---
    def window_room(self):
        """Whether the target's window takes one more non-immediate command."""
        mx = self.checker.max_cmdsn
        return mx is None or sn_le(self.cmdsn, mx)

    def submit(self, cdb, edtl, read=False, write=False, lun=0, payload=b""):
        """Sends a command (with its immediate and unsolicited data) without
        waiting for its answer: its ITT. complete() collects the answers; R2Ts
        are answered from the payload given here."""
        if not hasattr(self, "inflight"):
            self.inflight = {}
        h, itt = self.scsi_header(cdb, edtl, read, write, lun, final=True)
        imm = b""
        unsolicited = 0
        if write and payload:
            if self.negotiated("ImmediateData", "Yes") == "Yes":
                imm = payload[:min(self.target_mrdsl, int(self.negotiated("FirstBurstLength", "65536")),
                                   len(payload))]
            if self.negotiated("InitialR2T", "Yes") == "No":
                unsolicited = min(int(self.negotiated("FirstBurstLength", "65536")), len(payload)) - len(imm)
            if unsolicited > 0:
                h[1] &= 0x7F
        self.inflight[itt] = {"buf": bytearray(edtl if read else 0), "payload": payload, "lun": lun}
        self.send_pdu(h, imm)
        off, datasn = len(imm), 0
        while unsolicited > 0 and off < len(imm) + unsolicited:
            n = min(self.target_mrdsl, len(imm) + unsolicited - off)
            self.data_out(itt, b"\xff\xff\xff\xff", off, datasn, payload[off:off + n],
                          off + n == len(imm) + unsolicited, lun)
            off += n
            datasn += 1
        return itt

    def complete(self):
        """Reads PDUs up to the next SCSI Response of a submitted command:
        (itt, status, data read)."""
        while True:
            rh, rd = self.recv_pdu()
            op = rh[0] & 0x3F
            itt = int.from_bytes(rh[16:20], "big")
            t = self.inflight.get(itt)
            if op == 0x25 and t is not None:
                off = int.from_bytes(rh[40:44], "big")
                t["buf"][off:off + len(rd)] = rd
            elif op == 0x31 and t is not None:
                self.answer_r2t(rh, t["payload"], t["lun"])
            elif op == 0x21 and t is not None:
                self.expstatsn = int.from_bytes(rh[24:28], "big") + 1
                del self.inflight[itt]
                return itt, rh[3], bytes(t["buf"])
            elif op == 0x3F:
                raise Fail("target rejected a PDU (reason %d)" % rh[2])
            else:
                raise Fail("unexpected PDU opcode 0x%02x for ITT 0x%x" % (op, itt))

    def read10(self, lba, blocks, lun=0):
        """(status, data)."""
        status, data, _ = self.command(read10_cdb(lba, blocks), blocks * 512, read=True, lun=lun)
        return status, data

    def write10(self, lba, payload, lun=0):
        """The status of a WRITE(10) of payload (whole sectors)."""
        check(len(payload) % 512 == 0, "whole sectors only")
        status, _, _ = self.command(write10_cdb(lba, len(payload) // 512), len(payload), write=True, lun=lun,
                                    payload=payload)
        return status

    def nop(self, immediate=True, data=b""):
        h = bytearray(48)
        h[0] = 0x40 if immediate else 0x00
        h[1] = 0x80
        itt = self.next_itt()
        h[16:20] = itt.to_bytes(4, "big")
        h[20:24] = b"\xff\xff\xff\xff"
        h[24:28] = self.cmdsn.to_bytes(4, "big")
        h[28:32] = self.expstatsn.to_bytes(4, "big")
        if not immediate:
            self.cmdsn = (self.cmdsn + 1) & 0xFFFFFFFF
        self.send_pdu(h, data)
        rh, _ = self.recv_pdu()
        check(rh[0] & 0x3F == 0x20, "expected NOP-In, got 0x%02x" % rh[0])
        self.expstatsn = int.from_bytes(rh[24:28], "big") + 1
        return rh

    def alive(self):
        try:
            self.nop()
            return True
        except (OSError, Closed, Fail):
            return False

    def tmf_header(self, function, ref_itt=0xFFFFFFFF, lun=0, immediate=True, ref_cmdsn=0):
        h = bytearray(48)
        h[0] = 0x02 | (0x40 if immediate else 0)
        h[1] = 0x80 | function
        h[9] = lun
        itt = self.next_itt()
        h[16:20] = itt.to_bytes(4, "big")
        h[20:24] = ref_itt.to_bytes(4, "big")
        h[24:28] = self.cmdsn.to_bytes(4, "big")
        h[28:32] = self.expstatsn.to_bytes(4, "big")
        h[32:36] = ref_cmdsn.to_bytes(4, "big")
        if not immediate:
            self.cmdsn = (self.cmdsn + 1) & 0xFFFFFFFF
        return h, itt

    def text(self, keys):
        """One Text exchange (F set, not immediate): the answer's keys."""
        h = bytearray(48)
        h[0] = 0x04
        h[1] = 0x80
        itt = self.next_itt()
        h[16:20] = itt.to_bytes(4, "big")
        h[20:24] = b"\xff\xff\xff\xff"
        h[24:28] = self.cmdsn.to_bytes(4, "big")
        h[28:32] = self.expstatsn.to_bytes(4, "big")
        self.cmdsn = (self.cmdsn + 1) & 0xFFFFFFFF
        self.send_pdu(h, b"".join(("%s=%s" % kv).encode() + b"\0" for kv in keys))
        rh, rd = self.recv_pdu()
        check(rh[0] & 0x3F == 0x24, "expected a Text Response, got 0x%02x" % rh[0])
        self.expstatsn = int.from_bytes(rh[24:28], "big") + 1
        return parse_keys(rd)

    def logout(self, reason=0, immediate=True):
        h = bytearray(48)
        h[0] = 0x06 | (0x40 if immediate else 0)
        h[1] = 0x80 | reason
        h[16:20] = self.next_itt().to_bytes(4, "big")
        h[24:28] = self.cmdsn.to_bytes(4, "big")
        h[28:32] = self.expstatsn.to_bytes(4, "big")
        if not immediate:
            self.cmdsn = (self.cmdsn + 1) & 0xFFFFFFFF
        self.send_pdu(h)
        rh, _ = self.recv_pdu()
        check(rh[0] & 0x3F == 0x26, "expected a Logout Response, got 0x%02x" % rh[0])
        check(rh[2] == 0, "logout refused (response %d)" % rh[2])
        self.close()
        return rh

    def closed_by_target(self, timeout=10):
        """True when the target closes the connection within timeout
        (bytes that arrive meanwhile are dropped)."""
        self.sock.settimeout(timeout * TIME_SCALE)
        try:
            while True:
                b = self.sock.recv(4096)
                if not b:
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


# ---------------------------------------------------------------------------
# A checking proxy for outside peers
# ---------------------------------------------------------------------------

class CheckingProxy:
    """Listens on 127.0.0.1 (free port) and forwards each connection to the
    server's port, from the peer's own source address, parsing the PDUs of
    both directions into a Checker. Only digest-free streams are parsed
    (the target offers no digests)."""

    def __init__(self, server_port):
        self.server_port = server_port
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(64)
        self.port = self.ls.getsockname()[1]
        self.checkers = []
        self.lock = threading.Lock()
        self.stopping = False
        self.threads = []
        self.socks = []
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()

    def _accept(self):
        while not self.stopping:
            try:
                c, (peer, _) = self.ls.accept()
            except OSError:
                return
            try:
                s = socket.create_connection(("127.0.0.1", self.server_port), timeout=10,
                                             source_address=(peer, 0))
                s.settimeout(None)
                for x in (c, s):  # no added latency for small PDUs
                    x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                c.close()
                continue
            checker = Checker("%s via proxy" % peer, raise_on_violation=False)
            with self.lock:
                self.checkers.append(checker)
                self.socks += [c, s]
            for src, dst, to_target in ((c, s, True), (s, c, False)):
                t = threading.Thread(target=self._pump, args=(src, dst, checker, to_target), daemon=True)
                t.start()
                self.threads.append(t)

    @staticmethod
    def _read(sock, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return bytes(buf)

    def _pump(self, src, dst, checker, to_target):
        try:
            while True:
                hdr = self._read(src, 48)
                if hdr is None:
                    break
                rest = self._read(src, hdr[4] * 4 + ((int.from_bytes(hdr[5:8], "big") + 3) & ~3))
                if rest is None:
                    break
                data = rest[hdr[4] * 4:hdr[4] * 4 + int.from_bytes(hdr[5:8], "big")]
                # Record before forwarding, so that what the target sends in
                # answer is always checked after what caused it.
                (checker.sent if to_target else checker.received)(hdr, data)
                dst.sendall(hdr + rest)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def violations(self):
        with self.lock:
            return [v for c in self.checkers for v in c.violations]

    def close(self):
        self.stopping = True
        try:
            self.ls.close()
        except OSError:
            pass
        with self.lock:
            for s in self.socks:
                try:
                    s.close()
                except OSError:
                    pass


# ---------------------------------------------------------------------------
# The server under test
# ---------------------------------------------------------------------------

TARGET_IQN = "iqn.2026-12.test.qvshare:disks"
DRIVES = "DEFGHIJKL"


class Server:
    """One headless sharetgt with its own home folder and images as LUNs.
    Outside peers reach it through a CheckingProxy (url()); stop() fails on
    any violation the proxy saw."""

    def __init__(self, tmp, exe, images=(), chap=None, drives=DRIVES, extra_disks=0, temp_base=None,
                 cache_mb=60, proxy=True, srvesw=None, iscsi=None):
        """srvesw, iscsi: further keys of those sections, e.g. {"write_pause_ms": 0}."""
        self.tmp = tmp
        self.exe = exe
        self.home = os.path.join(tmp, "home")
        os.makedirs(self.home, exist_ok=True)
        self.port = free_port()
        self.cache_mb = cache_mb
        self.images = list(images)
        self.proc = None
        self.proxy = None
        self.use_proxy = proxy
        self.err_path = os.path.join(tmp, "stderr.txt")
        lines = ["[shuben]"]
        n = 0
        for i, _ in enumerate(self.images):
            lines.append("a%d=disk%d;%s:\\;1;0;test;" % (n, i, drives[i]))
            n += 1
        for j in range(extra_disks):
            lines.append("a%d=extra%d;%s:\\;1;0;test;" % (n, j, drives[(len(self.images) + j) % len(drives)]))
            n += 1
        lines += ["[srvesw]", "cahesize=%d" % cache_mb]
        lines += ["%s=%s" % kv for kv in (srvesw or {}).items()]
        if temp_base:
            lines += ["[liptahs]", "lipaths=" + temp_base]
        lines += ["[drivemap]"]
        for i, img in enumerate(self.images):
            lines.append("%s=%s;;" % (drives[i], img))
        lines += ["[iscsi]", "target_iqn=" + TARGET_IQN, "listen=127.0.0.1", "port=%d" % self.port]
        for k, v in list((chap or {}).items()) + list((iscsi or {}).items()):
            lines.append("%s=%s" % (k, v))
        self.ini_path = os.path.join(self.home, "qv_game.ini")
        with open(self.ini_path, "w", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.ini_path, 0o600)
        self.temp_folder = os.path.join(temp_base or self.home, "data")

    def set_port(self, port):
        self.port = port
        with open(self.ini_path) as f:
            ini = f.read()
        import re
        with open(self.ini_path, "w") as f:
            f.write(re.sub(r"port=\d+", "port=%d" % port, ini))

    @property
    def pid(self):
        return self.proc.pid

    def start(self, expect_ok=True, timeout=20, fd_limits=None, env_extra=None):
        """fd_limits: (soft, hard) open-file limits for the server process;
        env_extra: more environment for it."""
        err = open(self.err_path, "ab")
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        env.update(env_extra or {})

        def limits():
            if fd_limits is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, fd_limits)

        prepared = self.log().count("read cache memory:")
        self.proc = subprocess.Popen([self.exe, "--home", self.home, "--headless"], stdout=err, stderr=err,
                                     stdin=subprocess.DEVNULL, env=env, preexec_fn=limits)
        err.close()
        if self.use_proxy and self.proxy is None:
            self.proxy = CheckingProxy(self.port)
        elif self.proxy is not None:
            self.proxy.server_port = self.port
        if expect_ok:
            wait_until(lambda: listening(self.port) or self.proc.poll() is not None, timeout, "the listener")
            check(self.proc.poll() is None, "server exited at start: " + self.stderr()[-2000:])
            # the command channel opens before the service; once it answers, start is over
            wait_until(lambda: self.send(126)[0] == 0, timeout, "the command channel")
            if self.cache_mb > 10:
                # The cache's memory is prepared by a thread of the server's
                # own that then ends: a test counting threads starts after it.
                wait_until(lambda: self.log().count("read cache memory:") > prepared, 60 * TIME_SCALE,
                           "the read cache's memory")
                wait_until(self.threads_steady, 10 * TIME_SCALE, "the server's threads to settle")
        return self

    def threads_steady(self):
        """The thread count is the same twice, a moment apart."""
        first = self.threads()
        time.sleep(0.05)
        return self.threads() == first

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def send(self, number, text=None, home=None):
        cmd = [self.exe, "--home", home or self.home, "--send", str(number)]
        if text is not None:
            cmd.append(text)
        r = subprocess.run(cmd, capture_output=True, timeout=30 * TIME_SCALE)
        return r.returncode, r.stdout.decode(errors="replace").strip(), r.stderr.decode(errors="replace")

    def signal(self, sig):
        if self.alive():
            os.kill(self.proc.pid, sig)

    def check_proxy(self):
        if self.proxy is not None:
            bad = self.proxy.violations()
            if bad:
                raise ProtocolViolation("; ".join(bad[:10]))

    def stop(self, timeout=60):
        """SIGTERM and wait; the exit code. Fails on a protocol violation
        seen by the proxy."""
        if not self.proc:
            return None
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=timeout * TIME_SCALE)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Fail("server did not end within %ds of SIGTERM" % timeout)
        self.check_proxy()
        return code

    def kill(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=20)

    def close(self):
        """Ends the server (by pid) and the proxy."""
        self.kill()
        if self.proxy is not None:
            self.proxy.close()

    def log(self):
        try:
            with open(os.path.join(self.home, "mylog.txt"), "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            return ""

    def stderr(self):
        try:
            with open(self.err_path, "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            return ""

    # --- /proc probes of the server process ---
    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.pid))

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def fd_targets(self):
        out = []
        for fd in os.listdir("/proc/%d/fd" % self.pid):
            try:
                out.append(os.readlink("/proc/%d/fd/%s" % (self.pid, fd)))
            except OSError:
                pass
        return out

    def rss_kb(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def overlay(self, addr, lun=0):
        return os.path.join(self.temp_folder, "%s%d.dat" % (addr, lun))

    def url(self, lun=None):
        """iSCSI URL of a LUN (or of the portal) through the checking proxy."""
        port = self.proxy.port if self.proxy is not None else self.port
        base = "iscsi://127.0.0.1:%d" % port
        return base if lun is None else "%s/%s/%d" % (base, TARGET_IQN, lun)


def tool_env(shim=None, src=None, extra=None):
    env = dict(os.environ)
    for k in ("LIBISCSI_CHAP_USERNAME", "LIBISCSI_CHAP_PASSWORD", "LIBISCSI_CHAP_TARGET_USERNAME",
              "LIBISCSI_CHAP_TARGET_PASSWORD", "LD_PRELOAD"):
        env.pop(k, None)
    if src and shim:
        env["LD_PRELOAD"] = shim
        env["QV_BIND_SRC"] = src
    env.update(extra or {})
    return env


def run_tool(cmd, shim=None, src=None, env_extra=None, timeout=60):
    """(exit code, stdout + stderr) of an outside peer."""
    r = subprocess.run(cmd, capture_output=True, timeout=timeout * TIME_SCALE, env=tool_env(shim, src, env_extra))
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def spawn_tool(cmd, shim=None, src=None):
    return subprocess.Popen(cmd, env=tool_env(shim, src), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def end_proc(p):
    if p.poll() is None:
        os.kill(p.pid, signal.SIGKILL)
    p.wait(timeout=10)


class Steady:
    """A client that keeps reading and verifying one LUN of a pattern image in
    a thread while a test abuses the server; it must never see wrong data or
    lose its session."""

    def __init__(self, port, src, image_sectors, seed=0, lun=0):
        self.ini = Initiator(port, src=src).login()
        self.sectors = image_sectors
        self.seed = seed
        self.lun = lun
        self.bytes_verified = 0
        self.error = None
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        rnd = random.Random(5)
        try:
            while not self._stop.is_set():
                blocks = rnd.choice((1, 8, 64, 128))
                lba = rnd.randrange(0, self.sectors - blocks)
                st, data = self.ini.read10(lba, blocks, self.lun)
                check(st == 0, "steady read status %d" % st)
                check(data == sector_bytes(lba, blocks, self.seed), "steady read returned wrong data at %d" % lba)
                self.bytes_verified += len(data)
        except Exception as e:  # reported by finish()
            self.error = "%s: %s" % (type(e).__name__, e)

    def finish(self):
        self._stop.set()
        self.thread.join(timeout=60)
        check(not self.thread.is_alive(), "steady client hung")
        check(self.error is None, "steady client failed: %s" % self.error)
        check(self.bytes_verified > 0, "steady client verified nothing")
        self.ini.logout()
        return self.bytes_verified


# ---------------------------------------------------------------------------
# The case scripts' command line
# ---------------------------------------------------------------------------

def case_arguments():
    """The options every case script takes; a script adds its own."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--sharetgt")
    ap.add_argument("--shim")
    ap.add_argument("--outdir")
    ap.add_argument("--case")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the case's temporary folder")
    return ap


def _end(thing):
    """Ends what a case left running: a Server (and its proxy) or a process."""
    if isinstance(thing, Server):
        thing.close()
    else:
        end_proc(thing)


def run_cases(args, cases, prefix, live, after_pass=None, list_separator=";"):
    """Runs the case args.case (or every case) of cases {name: fn(tmp)}, each
    in a fresh temporary folder, and prints PASS or FAIL with the time taken.
    live is the script's list of what the running case started (Servers or
    processes): on a failure the servers' log and standard error tails are
    printed; after every case each is ended by its pid and the list emptied.
    after_pass() (if given) may still fail a case that returned. With
    args.list only the names are printed. Returns the exit code."""
    if args.list:
        print(list_separator.join(cases))
        return 0
    names = [args.case] if args.case else list(cases)
    failed = 0
    for name in names:
        tmp = tempfile.mkdtemp(prefix=prefix)
        t0 = time.monotonic()
        try:
            cases[name](tmp)
            if after_pass:
                after_pass()
            print("PASS %s (%.1fs)" % (name, time.monotonic() - t0))
        except Exception as e:
            failed += 1
            print("FAIL %s: %s" % (name, e))
            if not isinstance(e, Fail):
                traceback.print_exc()
            for s in live:
                if isinstance(s, Server):
                    for what, text in (("log", s.log()[-3000:]), ("stderr", s.stderr()[-3000:])):
                        if text:
                            print("--- server %s (tail) ---\n%s" % (what, text))
        finally:
            for thing in live:
                _end(thing)
            del live[:]
            if args.keep:
                print("kept", tmp)
            else:
                shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failed else 0
