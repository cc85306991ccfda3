"""Helpers of the fault and load tests: the headless sharetgt in its own
--home folder on 127.0.0.1 and a free port, a small raw initiator (RFC 3720)
that logs in, reads and writes with R2T, and /proc probes of the server
process. Every wait is bounded; every process started here is ended by its
pid, never by name.
"""
import os
import random
import signal
import socket
import struct
import subprocess
import threading
import time

TARGET_IQN = "iqn.2026-12.test.qvshare:robust"
DRIVES = "DEFGHIJK"


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def wait_until(pred, timeout, what, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(step)
    raise Fail("timed out after %ss waiting for %s" % (timeout, what))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(port):
    """True when something listens on port; checked in /proc so that the probe
    does not show up as a client."""
    want = ":%04X" % port
    try:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[1].endswith(want) and parts[3] == "0A":
                    return True
    except OSError:
        pass
    return False


def sector_bytes(lba, count, seed=0):
    """Content of image sectors: every sector differs and none is all zeros."""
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


class Server:
    """One headless sharetgt with its own home folder, images as LUNs."""

    def __init__(self, tmp, exe, images, temp_base=None, cache_mb=60):
        self.tmp = tmp
        self.exe = exe
        self.home = os.path.join(tmp, "home")
        os.makedirs(self.home, exist_ok=True)
        self.port = free_port()
        self.images = list(images)
        self.proc = None
        self.err_path = os.path.join(tmp, "server-stderr.txt")
        lines = ["[shuben]"]
        for i, _ in enumerate(self.images):
            lines.append("a%d=disk%d;%s:\\;1;0;robust;" % (i, i, DRIVES[i]))
        lines += ["[srvesw]", "cahesize=%d" % cache_mb]
        if temp_base:
            lines += ["[liptahs]", "lipaths=" + temp_base]
        lines += ["[drivemap]"]
        for i, img in enumerate(self.images):
            lines.append("%s=%s;;" % (DRIVES[i], img))
        lines += ["[iscsi]", "target_iqn=" + TARGET_IQN, "listen=127.0.0.1", "port=%d" % self.port]
        path = os.path.join(self.home, "qv_game.ini")
        with open(path, "w", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(path, 0o600)
        self.temp_folder = os.path.join(temp_base or self.home, "data")

    @property
    def pid(self):
        return self.proc.pid

    def start(self, timeout=20):
        err = open(self.err_path, "ab")
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        self.proc = subprocess.Popen([self.exe, "--home", self.home, "--headless"], stdout=err,
                                     stderr=err, stdin=subprocess.DEVNULL, env=env)
        err.close()
        wait_until(lambda: listening(self.port) or self.proc.poll() is not None, timeout, "the listener")
        check(self.proc.poll() is None, "server exited at start: " + self.stderr()[-2000:])
        # the command channel opens before the service; once it answers, start is over
        wait_until(lambda: self.send(126)[0] == 0, timeout, "the command channel")
        return self

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def send(self, number, text=None):
        cmd = [self.exe, "--home", self.home, "--send", str(number)]
        if text is not None:
            cmd.append(text)
        r = subprocess.run(cmd, capture_output=True, timeout=30)
        return r.returncode, r.stdout.decode(errors="replace").strip()

    def signal(self, sig):
        if self.alive():
            os.kill(self.proc.pid, sig)

    def stop(self, timeout=60):
        """SIGTERM and wait; the exit code."""
        if not self.proc:
            return None
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Fail("server did not end within %ds of SIGTERM" % timeout)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=20)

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

    def rss_kb(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def overlay(self, address, lun=0):
        return os.path.join(self.temp_folder, "%s%d.dat" % (address, lun))

    def url(self, lun):
        return "iscsi://127.0.0.1:%d/%s/%d" % (self.port, TARGET_IQN, lun)


class Closed(Exception):
    """The target closed or reset the connection."""


class Initiator:
    """A minimal RFC 3720 initiator over one TCP connection."""

    def __init__(self, port, src="127.0.0.1", name="iqn.2026-12.test:robust", timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(src, 0))
        self.sock.settimeout(timeout)
        self.src = src
        self.name = name
        self.itt = random.randrange(1, 1 << 20)
        self.cmdsn = 1
        self.expstatsn = 0
        self.target_mrdsl = 8192
        self.isid = bytes([0x80, 0, 0, 0x12, 0x34, random.randrange(256)])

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
        return hdr, data

    def send_raw(self, data):
        try:
            self.sock.sendall(data)
        except (ConnectionResetError, BrokenPipeError) as e:
            raise Closed(str(e))

    def send_pdu(self, hdr, data=b""):
        hdr = bytearray(hdr)
        hdr[5:8] = len(data).to_bytes(3, "big")
        self.send_raw(bytes(hdr) + data + bytes((-len(data)) % 4))

    def next_itt(self):
        self.itt = (self.itt + 1) & 0x7FFFFFFF
        return self.itt

    @staticmethod
    def kv(data):
        out = {}
        for item in data.split(b"\0"):
            if b"=" in item:
                k, v = item.split(b"=", 1)
                out[k.decode(errors="replace")] = v.decode(errors="replace")
        return out

    def login_header(self, csg, nsg, transit):
        h = bytearray(48)
        h[0] = 0x43
        h[1] = (0x80 if transit else 0) | (csg << 2) | nsg
        h[8:14] = self.isid
        h[16:20] = self.next_itt().to_bytes(4, "big")
        h[24:28] = self.cmdsn.to_bytes(4, "big")
        h[28:32] = self.expstatsn.to_bytes(4, "big")
        return h

    def login(self, extra=()):
        """Security stage, then operational stage into full feature phase.
        Write data always goes by R2T (InitialR2T=Yes, ImmediateData=No)."""
        keys = [("InitiatorName", self.name), ("SessionType", "Normal"), ("TargetName", TARGET_IQN),
                ("AuthMethod", "None")]
        rh, _ = self.login_step(0, 1, keys)
        check(rh[36] == 0, "security stage refused: %d/%d" % (rh[36], rh[37]))
        keys = [("HeaderDigest", "None"), ("DataDigest", "None"), ("InitialR2T", "Yes"),
                ("ImmediateData", "No"), ("MaxRecvDataSegmentLength", "262144"),
                ("MaxBurstLength", "262144"), ("FirstBurstLength", "65536")] + list(extra)
        rh, kv = self.login_step(1, 3, keys)
        check(rh[36] == 0, "operational stage refused: %d/%d" % (rh[36], rh[37]))
        check(rh[1] & 0x80 and rh[1] & 3 == 3, "login did not reach full feature phase")
        self.target_mrdsl = int(kv.get("MaxRecvDataSegmentLength", "8192"))
        return self

    def login_step(self, csg, nsg, keys):
        data = b"".join(("%s=%s" % (k, v)).encode() + b"\0" for k, v in keys)
        self.send_pdu(self.login_header(csg, nsg, True), data)
        rh, rd = self.recv_pdu()
        check(rh[0] & 0x3F == 0x23, "expected a Login Response, got opcode 0x%02x" % rh[0])
        self.expstatsn = int.from_bytes(rh[24:28], "big") + 1
        return rh, self.kv(rd)

    def scsi_header(self, cdb, edtl, read, write, lun=0):
        h = bytearray(48)
        h[0] = 0x01
        h[1] = 0x80 | (0x40 if read else 0) | (0x20 if write else 0) | 1
        h[9] = lun
        itt = self.next_itt()
        h[16:20] = itt.to_bytes(4, "big")
        h[20:24] = edtl.to_bytes(4, "big")
        h[24:28] = self.cmdsn.to_bytes(4, "big")
        h[28:32] = self.expstatsn.to_bytes(4, "big")
        h[32:32 + len(cdb)] = cdb
        self.cmdsn = (self.cmdsn + 1) & 0xFFFFFFFF
        return h, itt

    def wait_response(self, itt, data=None, on_r2t=None):
        while True:
            rh, rd = self.recv_pdu()
            op = rh[0] & 0x3F
            if op == 0x25 and data is not None:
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

    def read10(self, lba, blocks, lun=0):
        """(status, data)."""
        cdb = bytes([0x28, 0]) + lba.to_bytes(4, "big") + bytes([0]) + blocks.to_bytes(2, "big") + bytes(1)
        h, itt = self.scsi_header(cdb, blocks * 512, True, False, lun)
        self.send_pdu(h)
        data = bytearray(blocks * 512)
        status, _ = self.wait_response(itt, data=data)
        return status, bytes(data)

    def write10(self, lba, payload, lun=0):
        """Sends the data as the target asks for it with R2T; the status."""
        check(len(payload) % 512 == 0, "whole sectors only")
        blocks = len(payload) // 512
        cdb = bytes([0x2A, 0]) + lba.to_bytes(4, "big") + bytes([0]) + blocks.to_bytes(2, "big") + bytes(1)
        h, itt = self.scsi_header(cdb, len(payload), False, True, lun)
        self.send_pdu(h)

        def on_r2t(rh):
            ttt = rh[20:24]
            r2tsn_off = int.from_bytes(rh[40:44], "big")
            want = int.from_bytes(rh[44:48], "big")
            datasn = 0
            sent = 0
            while sent < want:
                n = min(self.target_mrdsl, want - sent)
                d = bytearray(48)
                d[0] = 0x05
                d[1] = 0x80 if sent + n == want else 0
                d[9] = lun
                d[16:20] = itt.to_bytes(4, "big")
                d[20:24] = ttt
                d[28:32] = self.expstatsn.to_bytes(4, "big")
                d[36:40] = datasn.to_bytes(4, "big")
                d[40:44] = (r2tsn_off + sent).to_bytes(4, "big")
                self.send_pdu(d, payload[r2tsn_off + sent:r2tsn_off + sent + n])
                sent += n
                datasn += 1

        status, _ = self.wait_response(itt, on_r2t=on_r2t)
        return status

    def nop(self):
        h = bytearray(48)
        h[0] = 0x40
        h[1] = 0x80
        itt = self.next_itt()
        h[16:20] = itt.to_bytes(4, "big")
        h[20:24] = b"\xff\xff\xff\xff"
        h[24:28] = self.cmdsn.to_bytes(4, "big")
        h[28:32] = self.expstatsn.to_bytes(4, "big")
        self.send_pdu(h)
        rh, _ = self.recv_pdu()
        check(rh[0] & 0x3F == 0x20, "expected NOP-In, got 0x%02x" % rh[0])
        self.expstatsn = int.from_bytes(rh[24:28], "big") + 1

    def alive(self):
        try:
            self.nop()
            return True
        except (OSError, Closed, Fail):
            return False

    def logout(self):
        h = bytearray(48)
        h[0] = 0x46
        h[1] = 0x80
        h[16:20] = self.next_itt().to_bytes(4, "big")
        h[24:28] = self.cmdsn.to_bytes(4, "big")
        h[28:32] = self.expstatsn.to_bytes(4, "big")
        self.send_pdu(h)
        rh, _ = self.recv_pdu()
        check(rh[0] & 0x3F == 0x26, "expected a Logout Response")
        self.close()

    def closed_by_target(self, timeout=10):
        self.sock.settimeout(timeout)
        try:
            while True:
                b = self.sock.recv(4096)
                if not b:
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False


def address(i):
    """The i-th client address, 127.0.1.1 upwards (distinct client PCs)."""
    return "127.0.%d.%d" % (1 + i // 250, 1 + i % 250)


class Steady:
    """A client that keeps reading and verifying one LUN in a thread while a
    test abuses the server; it must never see wrong data or lose its session."""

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
