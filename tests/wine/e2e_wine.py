#!/usr/bin/env python3
"""sharetgt.exe --headless under Wine, driven from Linux over loopback:
discovery with iscsi-ls, CHAP, a byte-for-byte qemu-img copy of a 64 MiB
image LUN (sector 0 served by the FAT32 rule), a write that survives a
reconnect and is gone after the update command sent with
"sharetgt.exe --send 125", then a clean stop by a console Ctrl+C (Wine turns
SIGINT into one), a second run ended by the stop command 123, and a third
run as a Windows service started and stopped by the service manager.

    e2e_wine.py --wine WINE_RUN --sharetgt sharetgt.exe --mkfs mkfs.fat [--keep]

Every wait is bounded; every process started here is ended by its pid.
"""
import argparse
import hashlib
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TARGET_IQN = "iqn.2026-12.test.qvshare:wine"
CHAP_USER, CHAP_SECRET = "gameroom", "s3cret-gameroom"  # 15 characters
IMAGE_MB = 64
WRITE_AT = 8 << 20  # a zero region of the image
ARGS = None
T0 = time.monotonic()  # log times count from here (main starts it again)
SERVERS = []  # ended by pid when the run finishes
SERVICES = []  # servers installed as the service, removed when the run finishes
KEEPERS = []  # Wine programs that hold the session open, ended when the run finishes


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def log(msg):
    print("[%6.1fs] %s" % (time.monotonic() - T0, msg), flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(port):
    want = ":%04X" % port
    with open("/proc/net/tcp") as f:
        return any(l.split()[1].endswith(want) and l.split()[3] == "0A" for l in f.readlines()[1:])


def wait_until(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.1)
    raise Fail("timed out waiting for " + what)


def win_path(path):
    """Wine's Z: drive is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# FAT32 rule for sector 0: boot code and message replaced (not bootable).
FAT32_STUB = bytes.fromhex("0E1FBE5B7CAC22C0740B56B40EBB0700CD105EEBF032E4CD16CD19EBFE") + \
    b"This is not a bootable disk.  Please insert a bootable floppy and\r\npress any key to try again ... \r\n"
NTLDR_TEXT = b"\r\nNTLDR is compressed\x00\r\nPress Ctrl+Alt+Del to restart\r\n\x00"


def expected_sector0(s):
    s = bytearray(s)
    check(s[82:90] == b"FAT32   " and s[14:16] != b"\x00\x00", "the test image is not FAT32")
    s[90:510] = FAT32_STUB + bytes(420 - len(FAT32_STUB))
    s[435:435 + len(NTLDR_TEXT)] = NTLDR_TEXT
    return bytes(s)


def make_image(path):
    subprocess.run([ARGS.mkfs, "-F", "32", "-C", path, str(IMAGE_MB * 1024)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    rnd = random.Random(12)
    with open(path, "r+b") as f:  # recognisable data in several places past the file system's tables
        for at in (20 << 20, 33 << 20, (IMAGE_MB << 20) - 65536):
            f.seek(at)
            f.write(rnd.randbytes(65536))
        f.seek(WRITE_AT)
        check(f.read(4096) == bytes(4096), "the write region of the image is not zero")


def sha_of(data):
    return hashlib.sha256(data).hexdigest()


class Server:
    def __init__(self, tmp, image):
        self.tmp = tmp
        self.home = os.path.join(tmp, "home")
        os.makedirs(self.home)
        self.port = free_port()
        lines = ["[shuben]", "a0=disk0;D:\\;1;0;test;", "[srvesw]", "cahesize=60", "[drivemap]",
                 "D=%s;;" % win_path(image), "[iscsi]", "target_iqn=" + TARGET_IQN, "listen=127.0.0.1",
                 "port=%d" % self.port, "chap_user=" + CHAP_USER, "chap_secret=" + CHAP_SECRET]
        with open(os.path.join(self.home, "qv_game.ini"), "w", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None
        self.err = None

    def start(self):
        self.err = open(os.path.join(self.tmp, "stderr.txt"), "ab")
        self.proc = subprocess.Popen([ARGS.wine, ARGS.sharetgt, "--home", win_path(self.home), "--headless"],
                                     stdout=self.err, stderr=self.err, stdin=subprocess.DEVNULL)
        wait_until(lambda: listening(self.port) or self.proc.poll() is not None, 60, "the listener")
        check(self.proc.poll() is None, "server exited at start: " + self.stderr())

    def send(self, number, text=None):
        cmd = [ARGS.wine, ARGS.sharetgt, "--home", win_path(self.home), "--send", str(number)]
        if text is not None:
            cmd.append(text)
        r = subprocess.run(cmd, capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(errors="replace").strip()

    def wine_run(self, *args):
        r = subprocess.run([ARGS.wine] + list(args), capture_output=True, timeout=120)
        return r.returncode, (r.stdout + r.stderr).decode(errors="replace").strip()

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Fail("server did not end within %ds" % timeout)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)

    def log(self):
        try:
            with open(os.path.join(self.home, "mylog.txt"), "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            return ""

    def stderr(self):
        with open(os.path.join(self.tmp, "stderr.txt"), "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def url(self, lun=None, chap=True):
        cred = "%s%%%s@" % (CHAP_USER, CHAP_SECRET) if chap else ""
        base = "iscsi://%s127.0.0.1:%d" % (cred, self.port)
        return base if lun is None else "%s/%s/%d" % (base, TARGET_IQN, lun)


def tool(cmd, env=None, timeout=180):
    e = {k: v for k, v in os.environ.items() if not k.startswith("LIBISCSI_")}
    e.update(env or {})
    r = subprocess.run(cmd, capture_output=True, timeout=timeout, env=e)
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


CHAP_ENV = {"LIBISCSI_CHAP_USERNAME": CHAP_USER, "LIBISCSI_CHAP_PASSWORD": CHAP_SECRET}


def run(tmp):
    image = os.path.join(tmp, "fat32.img")
    make_image(image)
    with open(image, "rb") as f:
        original = f.read()
    srv = Server(tmp, image)
    SERVERS.append(srv)
    srv.start()
    log("sharetgt.exe listens on 127.0.0.1:%d" % srv.port)

    rc, out = srv.send(126)
    check(rc == 0 and out == "126 OK", "--send 126 over the named pipe: rc %d, %r" % (rc, out))

    rc, out = tool(["iscsi-ls", "--url", srv.url(chap=False)], env=CHAP_ENV, timeout=60)
    check(rc == 0 and TARGET_IQN in out and "127.0.0.1:%d" % srv.port in out, "iscsi-ls discovery: " + out)
    log("iscsi-ls discovers the target")

    rc, out = tool(["iscsi-inq", srv.url(0, chap=False)], timeout=60)
    check(rc != 0, "login without CHAP credentials was accepted")
    rc, out = tool(["iscsi-inq", srv.url(0, chap=False)],
                   env={"LIBISCSI_CHAP_USERNAME": CHAP_USER, "LIBISCSI_CHAP_PASSWORD": "wrong-secret-123"},
                   timeout=60)
    check(rc != 0, "login with a wrong CHAP secret was accepted")
    rc, out = tool(["iscsi-inq", srv.url(0, chap=False)], env=CHAP_ENV, timeout=60)
    check(rc == 0, "CHAP login failed: " + out)
    log("CHAP: refused without and with a wrong secret, accepted with the right one")

    copy = os.path.join(tmp, "copy.raw")
    t = time.monotonic()
    rc, out = tool(["qemu-img", "convert", "-O", "raw", srv.url(0), copy], timeout=300)
    took = time.monotonic() - t
    check(rc == 0, "qemu-img convert failed: " + out)
    with open(copy, "rb") as f:
        got = f.read()
    os.remove(copy)
    want = expected_sector0(original[:512]) + original[512:]
    check(len(got) == len(want), "copy is %d bytes, image %d" % (len(got), len(want)))
    check(got[:512] == want[:512], "sector 0 does not follow the FAT32 rule")
    check(sha_of(got) == sha_of(want), "the copy differs from the image past sector 0")
    log("qemu-img convert: %d MiB byte-identical (sector 0 by the FAT32 rule) in %.1fs, %.1f MB/s"
        % (IMAGE_MB, took, len(got) / took / 1e6))

    rc, out = tool(["qemu-io", "-f", "raw", "-c", "write -P 0xab %d 4096" % WRITE_AT, srv.url(0)], timeout=120)
    check(rc == 0, "qemu-io write failed: " + out)
    rc, out = tool(["qemu-io", "-f", "raw", "-c", "read -P 0xab %d 4096" % WRITE_AT, srv.url(0)], timeout=120)
    check(rc == 0 and "Pattern verification failed" not in out, "the write did not survive a reconnect: " + out)
    log("a client's write reads back after a reconnect")

    rc, out = srv.send(125)
    check(rc == 0 and out == "123 OK", "--send 125: rc %d, %r" % (rc, out))
    rc, out = tool(["qemu-io", "-f", "raw", "-c", "read -P 0 %d 4096" % WRITE_AT, srv.url(0)], timeout=120)
    check(rc == 0 and "Pattern verification failed" not in out, "the write survived the update: " + out)
    check(image_unchanged(image, original), "the image file was written to")
    log("after --send 125 the next connection sees the image again")

    # Ctrl+C: Wine delivers SIGINT to a console program as CTRL_C_EVENT.
    os.kill(srv.proc.pid, signal.SIGINT)
    code = srv.wait_exit(60)
    check(code == 0, "exit code %s after Ctrl+C" % code)
    check("service stopped" in srv.log(), "no stop line in the log after Ctrl+C")
    check(CHAP_SECRET not in srv.log() and CHAP_SECRET not in srv.stderr(), "the CHAP secret was written out")
    log("Ctrl+C (console control event) stops the service, exit code 0")

    stops = srv.log().count("service stopped")  # the update's restart writes one too
    srv.start()
    rc, out = srv.send(123)
    check(rc == 0 and out == "124 yes close", "--send 123: rc %d, %r" % (rc, out))
    code = srv.wait_exit(60)
    check(code == 0, "exit code %s after command 123" % code)
    check(srv.log().count("service stopped") == stops + 1, "no stop line in the log after command 123")
    log("command 123 stops the second run, exit code 0")

    # The same server as a Windows service: the service manager starts it
    # with --headless --home DIR and its Stop runs Stop service. A run that
    # died earlier may have left its service in this prefix: it goes first.
    srv.wine_run(ARGS.sharetgt, "--uninstall-service")
    rc, out = srv.wine_run(ARGS.sharetgt, "--install-service", "--home", win_path(srv.home))
    check(rc == 0, "--install-service: " + out)
    SERVICES.append(srv)
    # A service manager that is starting refuses requests for a while
    # (1055: database locked) and starts the automatic services, ours
    # included (1056: already running).
    rc, out = service_control(srv, "start", ("RUNNING",))
    check(rc, "sc start qvshare: " + out)
    wait_until(lambda: listening(srv.port), 60, "the service's listener")
    rc, out = srv.send(126)
    check(rc == 0 and out == "126 OK", "--send 126 to the service: rc %d, %r" % (rc, out))
    stops = srv.log().count("service stopped")
    rc, out = service_control(srv, "stop", ("STOPPED",))
    check(rc, "sc stop qvshare: " + out)
    wait_until(lambda: srv.log().count("service stopped") == stops + 1, 30, "the service's stop line")
    rc, out = srv.wine_run(ARGS.sharetgt, "--uninstall-service")
    check(rc == 0, "--uninstall-service: " + out)
    SERVICES.remove(srv)
    log("as a service: started by the service manager, answers --send, its Stop stops the service")


def service_control(srv, verb, states, timeout=60):
    """sc VERB qvshare, repeated only while the service manager refuses it
    (database locked, or the service not known yet), then sc query until it
    shows one of states. (True, state) or (False, what was said)."""
    end = time.monotonic() + timeout
    while True:
        rc, said = srv.wine_run("sc", verb, "qvshare")
        if rc == 0:
            break
        if time.monotonic() > end:
            return False, "sc %s kept failing: %s" % (verb, said)
        time.sleep(0.5)
    while time.monotonic() < end:
        _, state = srv.wine_run("sc", "query", "qvshare")
        if any(" " + s in state for s in states):
            return True, state
        time.sleep(0.3)
    return False, state


def keep_session(wine):
    """Starts a cmd that holds the prefix's session (Wine ends its service
    manager with the last program of the prefix) and returns it once the
    session is up: programs started while one is still coming up can each
    start a service manager of their own and wait on each other for good.
    End it by closing its stdin."""
    keeper = subprocess.Popen([wine, "cmd"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    keeper.stdin.write(b"echo qv-session-ready\r\n")
    keeper.stdin.flush()
    seen = b""
    end = time.monotonic() + 120
    while b"qv-session-ready\r\n" not in seen.replace(b"echo qv-session-ready", b""):
        if time.monotonic() > end or keeper.poll() is not None:
            keeper.kill()
            keeper.wait(timeout=10)
            raise Fail("the Wine session did not come up")
        ready, _, _ = select.select([keeper.stdout], [], [], 1.0)
        if ready:
            seen += os.read(keeper.stdout.fileno(), 4096)
    return keeper


def image_unchanged(image, original):
    with open(image, "rb") as f:
        return f.read() == original


def main():
    global ARGS, T0
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--sharetgt", required=True)
    ap.add_argument("--mkfs", default="mkfs.fat")
    ap.add_argument("--keep", action="store_true")
    ARGS = ap.parse_args()
    T0 = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="qvwine-")
    try:
        # One session (one service manager) for the whole run.
        KEEPERS.append(keep_session(ARGS.wine))
        run(tmp)
        log("PASS")
        return 0
    except Exception as e:
        print("FAIL: %s" % e)
        for fn in ("stderr.txt", "home/mylog.txt"):
            p = os.path.join(tmp, fn)
            if os.path.exists(p):
                print("--- %s (tail) ---" % fn)
                print(open(p, "rb").read()[-3000:].decode("utf-8", errors="replace"))
        return 1
    finally:
        for srv in SERVERS:
            srv.kill()
        for srv in SERVICES:
            srv.wine_run(ARGS.sharetgt, "--uninstall-service")
        for k in KEEPERS:
            k.stdin.close()
            try:
                k.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.kill(k.pid, signal.SIGKILL)
                k.wait(timeout=10)
        if ARGS.keep:
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
