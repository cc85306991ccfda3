#!/usr/bin/env python3
"""Real-peer tests of sharetgt: the headless server on 127.0.0.1 with its own
--home folder and a free port, driven by the libiscsi tools, qemu-img/qemu-io
and a minimal raw initiator written here (for holding sessions open and for
byte-level abuse). Every wait is bounded; every process started here is ended
by its pid.

    iscsi_peers.py --sharetgt PATH --shim PATH --case NAME
    iscsi_peers.py --list
"""
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qviscsi"))
import qviscsi as Q  # noqa: E402
from qviscsi import (TARGET_IQN, TIME_SCALE, Fail, Initiator, check, connections_to, established_from,  # noqa: E402
                     expected_sector0, free_port, listening, make_fat32, make_ntfs_like, make_zero_reserved,
                     sha, wait_until)

ARGS = None
CASES = {}
LIVE = []  # servers started by the running case, ended by pid when it finishes


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def Server(tmp, images=(), **kw):
    """The server under test; ended by pid when the case finishes."""
    srv = Q.Server(tmp, ARGS.sharetgt, images, **kw)
    LIVE.append(srv)
    return srv


def run_tool(cmd, src=None, env_extra=None, timeout=60):
    return Q.run_tool(cmd, shim=ARGS.shim, src=src, env_extra=env_extra, timeout=timeout)


def spawn_tool(cmd, src=None):
    return Q.spawn_tool(cmd, shim=ARGS.shim, src=src)


end_proc = Q.end_proc


# ---------------------------------------------------------------------------
# Cases: service and session management
# ---------------------------------------------------------------------------

def fat_server(tmp, **kw):
    img = os.path.join(tmp, "fat32.img")
    make_fat32(img)
    return Server(tmp, [img], **kw)


@case
def discovery_lists_target_and_portal(tmp):
    srv = fat_server(tmp).start()
    rc, out = run_tool(["iscsi-ls", "--url", srv.url()])
    check(rc == 0, "iscsi-ls failed: " + out)
    check(TARGET_IQN in out, "target missing in: " + out)
    check("127.0.0.1:%d" % srv.port in out, "portal missing in: " + out)
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def descriptor_limit_raised_at_start(tmp):
    """Started with a soft limit of 1024 open files, the server raises it to
    the hard limit and says so in the log."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    srv = fat_server(tmp).start(fd_limits=(1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    with open("/proc/%d/limits" % srv.proc.pid) as f:
        row = [l for l in f if l.startswith("Max open files")][0].split()
    want = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
    check(row[3] == want or hard == resource.RLIM_INFINITY, "soft limit %s, hard %s" % (row[3], want))
    check(re.search(r"open file limit: %s" % row[3], srv.log()), "limit not logged:\n" + srv.log()[-800:])
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def normal_login_and_logout(tmp):
    srv = fat_server(tmp).start()
    rc, out = run_tool(["iscsi-inq", srv.url(0)])
    check(rc == 0, "iscsi-inq (normal session login, INQUIRY, logout) failed: " + out)
    ini = Initiator(srv.port)
    check(ini.try_login() == (0, 0), "raw login failed")
    ini.nop()
    ini.logout()
    ini.close()
    check(srv.stop() == 0, "exit code after SIGTERM")


CHAP_USER, CHAP_SECRET = "gameroom", "s3cret-gameroom"   # 15 characters
TGT_USER, TGT_SECRET = "server", "target-secret16c"      # 16 characters


@case
def chap_required_and_checked(tmp):
    srv = fat_server(tmp, chap={"chap_user": CHAP_USER, "chap_secret": CHAP_SECRET}).start()
    cred = {"LIBISCSI_CHAP_USERNAME": CHAP_USER, "LIBISCSI_CHAP_PASSWORD": CHAP_SECRET}
    bad = {"LIBISCSI_CHAP_USERNAME": CHAP_USER, "LIBISCSI_CHAP_PASSWORD": "wrong-secret-123"}
    rc, out = run_tool(["iscsi-inq", srv.url(0)])
    check(rc != 0, "login without credentials succeeded")
    rc, out = run_tool(["iscsi-inq", srv.url(0)], env_extra=bad)
    check(rc != 0, "login with a wrong secret succeeded")
    rc, out = run_tool(["iscsi-inq", srv.url(0)], env_extra=cred)
    check(rc == 0, "login with the right secret failed: " + out)
    # the raw initiator shows the refusals are authentication failures (class 2, detail 1)
    ini = Initiator(srv.port)
    st = ini.try_login(user=CHAP_USER, secret="wrong-secret-123")
    check(st == (2, 1), "wrong secret: status %r, want (2, 1)" % (st,))
    ini.close()
    ini = Initiator(srv.port)
    check(ini.try_login(user=CHAP_USER, secret=CHAP_SECRET) == (0, 0), "raw CHAP login failed")
    ini.logout()
    ini.close()
    check(CHAP_SECRET not in srv.log() and CHAP_SECRET not in srv.stderr(), "secret written out")
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def mutual_chap(tmp):
    srv = fat_server(tmp, chap={"chap_user": CHAP_USER, "chap_secret": CHAP_SECRET,
                                "chap_target_user": TGT_USER, "chap_target_secret": TGT_SECRET}).start()
    env = {"LIBISCSI_CHAP_USERNAME": CHAP_USER, "LIBISCSI_CHAP_PASSWORD": CHAP_SECRET,
           "LIBISCSI_CHAP_TARGET_USERNAME": TGT_USER, "LIBISCSI_CHAP_TARGET_PASSWORD": TGT_SECRET}
    rc, out = run_tool(["iscsi-inq", srv.url(0)], env_extra=env)
    check(rc == 0, "mutual CHAP login failed: " + out)
    env["LIBISCSI_CHAP_TARGET_PASSWORD"] = "not-the-target16"
    rc, out = run_tool(["iscsi-inq", srv.url(0)], env_extra=env)
    check(rc != 0, "initiator accepted a target proving a different secret")
    ini = Initiator(srv.port)
    check(ini.try_login(user=CHAP_USER, secret=CHAP_SECRET, mutual=(TGT_USER, TGT_SECRET)) == (0, 0),
          "raw mutual CHAP login failed")
    ini.logout()
    ini.close()
    for s in (CHAP_SECRET, TGT_SECRET):
        check(s not in srv.log() and s not in srv.stderr(), "secret written out")
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def secret_warnings(tmp):
    """A secret initiators refuse keeps the headless server from starting; a
    file others can read is only warned about. Neither secret is printed."""
    srv = fat_server(tmp, chap={"chap_user": CHAP_USER, "chap_secret": "short"})
    os.chmod(os.path.join(srv.home, "qv_game.ini"), 0o644)
    srv.start(expect_ok=False)
    try:
        code = srv.proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        raise Fail("server started with a 5-character CHAP secret")
    check(code == 1, "exit code %d with a 5-character secret" % code)
    err = srv.stderr()
    check("12 to 16" in err, "no secret length message on stderr: " + err)
    check("other users" in err, "no readable-config warning on stderr: " + err)
    check("12 to 16" in srv.log() and "other users" in srv.log(), "messages missing in the log")
    check("short" not in err.replace("chap_secret", ""), "secret printed")
    check(not listening(srv.port), "listening despite the refusal")


@case
def concurrent_clients_by_address(tmp):
    """Two libiscsi clients from two source addresses (through the shim): two
    sessions and two registry entries. A command 128 for one address cuts
    that connection only (libiscsi then reconnects with a new source port)."""
    srv = fat_server(tmp).start()
    procs = [spawn_tool(["iscsi-perf", "-t", "60", srv.url(0)], src=a) for a in ("127.0.0.2", "127.0.0.3")]
    try:
        wait_until(lambda: established_from(srv.port) == ["127.0.0.2", "127.0.0.3"], 15,
                   "two sessions from 127.0.0.2 and 127.0.0.3 (have %s)" % established_from(srv.port))
        before = dict(connections_to(srv.port))
        rc, out, _ = srv.send(128, "127.0.0.2")
        check(rc == 0 and out == "128 OK", "--send 128: %r" % out)
        wait_until(lambda: dict(connections_to(srv.port)).get("127.0.0.2") != before["127.0.0.2"], 10,
                   "the connection from 127.0.0.2 to be cut")
        check(dict(connections_to(srv.port)).get("127.0.0.3") == before["127.0.0.3"],
              "the connection from 127.0.0.3 was cut too")
        for p in procs:
            check(p.poll() is None, "a libiscsi client gave up")
    finally:
        for p in procs:
            end_proc(p)
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def reconnect_cuts_older_connection(tmp):
    srv = fat_server(tmp).start()
    old = Initiator(srv.port, src="127.0.0.5")
    check(old.try_login() == (0, 0), "first login failed")
    other = Initiator(srv.port, src="127.0.0.6")
    check(other.try_login() == (0, 0), "other address login failed")
    new = Initiator(srv.port, src="127.0.0.5")
    check(new.try_login() == (0, 0), "second login from the same address failed")
    check(old.closed_by_target(), "older connection from 127.0.0.5 was not cut")
    check(new.alive(), "the new connection died with the old one")
    check(other.alive(), "a different address was cut")
    # the old connection's end must leave the new one registered: 128 still finds it
    rc, out, _ = srv.send(128, "127.0.0.5")
    check(out == "128 OK", "--send 128: %r" % out)
    check(new.closed_by_target(), "128 did not find the new connection in the registry")
    check(other.alive(), "128 cut another address")
    for i in (old, new, other):
        i.close()
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def commands_and_replies(tmp):
    srv = fat_server(tmp).start()
    for number, text, want in ((126, None, "126 OK"), (125, None, "123 OK"),
                               (128, "10.9.9.9", "128 OK"), (4242, None, "no reply")):
        rc, out, err = srv.send(number, text)
        check(rc == 0 and out == want, "--send %d: rc %d out %r err %r" % (number, rc, out, err))
    # a server with another home does not answer
    other = os.path.join(tmp, "otherhome")
    os.makedirs(other)
    rc, out, err = srv.send(126, home=other)
    check(rc != 0, "a server answered for a different home")
    rc, out, _ = srv.send(123)
    check(out == "124 yes close", "--send 123: %r" % out)
    try:
        check(srv.proc.wait(timeout=20) == 0, "exit code after command 123")
    except subprocess.TimeoutExpired:
        raise Fail("server still runs after command 123")
    check(not listening(srv.port), "port still open after 123")


@case
def sigterm_ends_all_sessions(tmp):
    srv = fat_server(tmp).start()
    inis = []
    for a in ("127.0.0.2", "127.0.0.3", "127.0.0.4"):
        i = Initiator(srv.port, src=a)
        check(i.try_login() == (0, 0), "login from " + a)
        inis.append(i)
    have = established_from(srv.port)
    check(have == ["127.0.0.2", "127.0.0.3", "127.0.0.4"], "three sessions (have %s)" % have)
    srv.signal(signal.SIGTERM)
    for i in inis:
        check(i.closed_by_target(), "a client session survived SIGTERM")
    try:
        code = srv.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Fail("server did not end after SIGTERM")
    check(code == 0, "exit code %d after SIGTERM" % code)
    log = srv.log()
    # read after the connections were torn down: every one left the registry
    check("service stopped; 0 clients registered" in log, "log does not show an empty registry:\n" + log[-2000:])


@case
def second_instance_same_port(tmp):
    srv = fat_server(tmp).start()
    tmp2 = os.path.join(tmp, "second")
    os.makedirs(tmp2)
    img2 = os.path.join(tmp2, "fat.img")
    make_fat32(img2)
    second = Server(tmp2, [img2])
    second.set_port(srv.port)
    second.start(expect_ok=False)
    try:
        code = second.proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        second.kill()
        raise Fail("second instance kept running on a taken port")
    check(code != 0, "second instance exited 0")
    check("网络初始化失败，可能端口被占用！！！" in second.stderr(), "message missing: " + second.stderr())
    rc, out = run_tool(["iscsi-ls", "--url", srv.url()])
    check(rc == 0, "first server hurt by the second: " + out)
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def too_many_disks_refused(tmp):
    img = os.path.join(tmp, "fat32.img")
    make_fat32(img)
    srv = Server(tmp, [img], extra_disks=8)
    srv.start(expect_ok=False)
    try:
        code = srv.proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        srv.kill()
        raise Fail("server with 9 disks kept running")
    check(code != 0, "exit code 0 with 9 disks")
    check("所设置的共享盘不能大于8个!!，启动服务失败!!" in srv.stderr(), "message missing: " + srv.stderr())
    log = srv.log()
    a = log.find("-" * 50)
    b = log.find("启动服务!!")
    c = log.find("所设置的共享盘不能大于8个!!，启动服务失败!!")
    check(0 <= a < b < c, "log lines out of order:\n" + log)


@case
def garbage_ends_only_that_session(tmp):
    srv = fat_server(tmp).start()
    good = Initiator(srv.port, src="127.0.0.7")
    check(good.try_login() == (0, 0), "login")
    rnd = random.Random(5)
    for n, src in ((48, "127.0.0.8"), (4096, "127.0.0.8"), (7, "127.0.0.9")):
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=10, source_address=(src, 0))
        s.settimeout(10)
        try:
            s.sendall(bytes(rnd.getrandbits(8) for _ in range(n)))
            if n == 7:
                s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass
        except (ConnectionResetError, BrokenPipeError):
            pass
        except socket.timeout:
            raise Fail("target kept a garbage session open")
        s.close()
    # a garbage header after a good login: the target may reject it, wait for
    # its announced data or end the session, but nothing happens to the others
    bad = Initiator(srv.port, src="127.0.0.10")
    check(bad.try_login() == (0, 0), "login")
    bad.sock.sendall(b"\x3f" + bytes(rnd.getrandbits(8) for _ in range(47)))
    bad.closed_by_target(timeout=2)
    bad.close()
    check(good.alive(), "a good session died from another's garbage")
    rc, out = run_tool(["iscsi-inq", srv.url(0)])
    check(rc == 0, "server no longer serves: " + out)
    again = Initiator(srv.port, src="127.0.0.10")
    check(again.try_login() == (0, 0), "the address that sent garbage cannot log in again")
    again.close()
    good.close()
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def stale_channel_after_crash(tmp):
    """A server killed hard leaves its command socket behind; the next one
    with the same home replaces it and answers."""
    srv = fat_server(tmp).start()
    srv.kill()
    srv.set_port(free_port())
    srv.start()
    rc, out, _ = srv.send(126)
    check(out == "126 OK", "restarted server does not answer: %r" % out)
    check(srv.stop() == 0, "exit code after SIGTERM")


# ---------------------------------------------------------------------------
# Cases: the storage path
# ---------------------------------------------------------------------------

def lun_image(srv, lun, src="127.0.0.1", name="out"):
    out = os.path.join(srv.tmp, "%s%d.img" % (name, lun))
    if os.path.exists(out):
        os.unlink(out)
    rc, text = run_tool(["qemu-img", "convert", "-O", "raw", srv.url(lun), out], src=src, timeout=180)
    check(rc == 0, "qemu-img convert LUN %d failed: %s" % (lun, text))
    return out


def compare_with_backing(lun_file, image):
    with open(lun_file, "rb") as a, open(image, "rb") as b:
        got0 = a.read(512)
        b.read(512)
        check(got0 == expected_sector0(image), "sector 0 of %s not per the sector-0 rules" % image)
        off = 512
        while True:
            x = a.read(1 << 20)
            y = b.read(1 << 20)
            if x != y:
                for i in range(min(len(x), len(y))):
                    if x[i] != y[i]:
                        raise Fail("%s differs at byte %d" % (image, off + i))
                raise Fail("%s: length differs" % image)
            if not x:
                return
            off += len(x)


@case
def luns_read_as_backing_images(tmp):
    fat = os.path.join(tmp, "fat32.img")
    ntfs = os.path.join(tmp, "ntfs.img")
    zero = os.path.join(tmp, "zero.img")
    make_fat32(fat)
    make_ntfs_like(ntfs)
    make_zero_reserved(zero)
    images = [fat, ntfs, zero]
    sums = [sha(p) for p in images]
    srv = Server(tmp, images).start()
    for lun, img in enumerate(images):
        compare_with_backing(lun_image(srv, lun), img)
    rc, out = run_tool(["iscsi-readcapacity16", srv.url(1)])
    check(rc == 0 and str(4 * 1024 * 1024 // 512 - 1) in out.replace(",", ""), "capacity: " + out)
    check(srv.stop() == 0, "exit code after SIGTERM")
    check([sha(p) for p in images] == sums, "a backing image changed")


def qemu_io(srv, lun, cmd, src):
    return run_tool(["qemu-io", "-f", "raw", "-c", cmd, srv.url(lun)], src=src, timeout=120)


@case
def overlay_per_client(tmp):
    """Writes go to the client's own overlay: kept across reconnects, never
    seen by another address, dropped by an update (`sharetgt update` or command 125), and
    never written to the backing image."""
    img = os.path.join(tmp, "fat32.img")
    make_fat32(img)
    before = sha(img)
    srv = Server(tmp, [img]).start()
    a, b = "127.0.0.21", "127.0.0.22"
    rc, out = qemu_io(srv, 0, "write -P 0xab 1M 64k", a)
    check(rc == 0 and "wrote" in out, "write failed: " + out)
    rc, out = qemu_io(srv, 0, "read -P 0xab 1M 64k", a)
    check(rc == 0 and "Pattern verification failed" not in out, "reconnect does not see own write: " + out)
    orig = open(img, "rb").read()[1 << 20:(1 << 20) + 65536]
    check(orig != b"\xab" * 65536, "test image already holds the pattern")
    # the other address sees the partition itself
    got = lun_image(srv, 0, src=b, name="b")
    with open(got, "rb") as f:
        f.seek(1 << 20)
        check(f.read(65536) == orig, "second address sees the first one's writes")
    check(sha(img) == before, "backing image changed")

    for how in ("update", "125"):
        rc, out = qemu_io(srv, 0, "write -P 0xcd 2M 4k", a)
        check(rc == 0, "write failed: " + out)
        if how == "update":
            r = subprocess.run([ARGS.sharetgt, "--home", srv.home, "update"], capture_output=True, timeout=90)
            check(r.returncode == 0, "update: %r" % (r.stdout + r.stderr))
            # the update restarts the listener: wait until it serves again
            time.sleep(0.5)
            wait_until(lambda: listening(srv.port), 15, "listener after the update")
        else:
            rc, out, _ = srv.send(125)
            check(out == "123 OK", "--send 125: %r" % out)
        rc, out = qemu_io(srv, 0, "read -P 0xcd 2M 4k", a)
        check("Pattern verification failed" in out, "after %s the client still sees its old write" % how)
        rc, out = qemu_io(srv, 0, "read -v 1M 512", a)
        check("ab ab ab ab" not in out, "after %s the overlay was kept" % how)
    check(srv.stop() == 0, "exit code after SIGTERM")
    check(sha(img) == before, "backing image changed")


# iscsi-test-cu families of the commands this disk offers, and the tests in
# them that are expected to fail, with the reason (tests/integration/README.md
# has the full record). Every other test of these families must pass.
CONFORMANCE_FAMILIES = [
    "SCSI.Inquiry", "SCSI.ReadCapacity10", "SCSI.ReadCapacity16", "SCSI.TestUnitReady",
    "SCSI.ModeSense6", "SCSI.Read6", "SCSI.Read10", "SCSI.Read16", "SCSI.Verify10",
    "SCSI.Verify16", "SCSI.Write10", "SCSI.Write16", "SCSI.StartStopUnit",
    "iSCSI.iSCSIcmdsn", "iSCSI.iSCSIdatasn", "iSCSI.iSCSIResiduals", "iSCSI.iSCSITMF",
]
CONFORMANCE_EXPECTED_FAILURES = {
    "Inquiry.Standard": "standard INQUIRY data says version 3 with response data format 0",
    "Inquiry.BlockLimits": "SBC-3 Block Limits page while the standard data claims no SBC-3",
    "iSCSITMF.AbortTaskSimpleAsync": "commands run one at a time: the WRITE is done before the ABORT TASK is read",
}


def run_conformance_family(srv, fam, timeout):
    """One iscsi-test-cu family: (tests ran, set of failed Suite.Test, output)."""
    rc, out = run_tool(["iscsi-test-cu", "--dataloss", "-n", "-t", fam, srv.url(0)], timeout=timeout)
    failed = {"%s.%s" % (m.group(1), m.group(2))
              for m in re.finditer(r"Suite (\S+), Test (\S+) had failures", out)}
    m = re.search(r"^\s*tests\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)", out, re.M)
    ran = int(m.group(2)) if m else 0
    if m and int(m.group(4)) != len(failed):
        failed.add("%s (%s failed, names not found in the output)" % (fam, m.group(4)))
    return ran, failed, out


@case
def libiscsi_conformance(tmp):
    """Runs the iscsi-test-cu families of the commands the disk offers against
    LUN 0; every test not listed as an expected failure must pass."""
    # An NTFS volume: its sector 0 is read through like any other sector, so
    # the tests that write and read back block 0 see their own data (a FAT32
    # disk keeps showing its patched boot sector there).
    img = os.path.join(tmp, "ntfs.img")
    with open(img, "wb") as f:
        f.truncate(64 << 20)
        f.seek(3)
        f.write(b"NTFS    ")
    # Without the 10 ms throttle after each WRITE (bench/README.md) and with
    # the overlays in memory where the machine has /dev/shm: write-through
    # overlay writes on a busy disk made the write families most of the run,
    # and neither has anything to do with conformance.
    ovl = tempfile.mkdtemp(prefix="qvconf-", dir="/dev/shm") if os.access("/dev/shm", os.W_OK) else None
    try:
        _conformance_run(tmp, img, ovl)
    finally:
        if ovl:
            shutil.rmtree(ovl, ignore_errors=True)


def _conformance_run(tmp, img, ovl):
    srv = Server(tmp, [img], temp_base=ovl, srvesw={"write_pause_ms": 0}).start()
    report = []
    unexpected = []
    started = time.monotonic()
    for fam in CONFORMANCE_FAMILIES:
        t0 = time.monotonic()
        try:
            # The write families pause 10 ms per WRITE and write through to
            # disk: on a loaded machine they need the stretched limit too.
            ran, failed, out = run_conformance_family(srv, fam, timeout=60 * TIME_SCALE)
        except subprocess.TimeoutExpired:
            report.append("%-26s TIMEOUT" % fam)
            unexpected.append(fam + " (no result within %d s)" % (60 * TIME_SCALE))
            continue
        check(ran > 0, "no test of %s ran:\n%s" % (fam, out[-2000:]))
        bad = sorted(t for t in failed if t not in CONFORMANCE_EXPECTED_FAILURES)
        known = sorted(t for t in failed if t in CONFORMANCE_EXPECTED_FAILURES)
        report.append("%-26s ran %3d  %5.1fs  expected failures: %s  unexpected: %s" % (
            fam, ran, time.monotonic() - t0, ", ".join(known) or "-", ", ".join(bad) or "-"))
        unexpected += bad
        check(srv.proc.poll() is None, "server died during " + fam)
    path = os.path.join(ARGS.outdir or tmp, "iscsi-test-cu-results.txt")
    with open(path, "w") as f:
        f.write("\n".join(report) + "\n")
    print("\n".join(report))
    print("conformance run: %.1fs" % (time.monotonic() - started))
    check(srv.stop() == 0, "exit code after SIGTERM")
    # The listener's accept broken by the stop itself is not reported.
    check("accept() failed" not in srv.stderr(), "the stop printed an accept failure")
    check(not unexpected, "iscsi-test-cu tests failed: " + ", ".join(unexpected))


def main():
    global ARGS
    ARGS = Q.case_arguments().parse_args()
    return Q.run_cases(ARGS, CASES, "qvpeer-", LIVE)



if __name__ == "__main__":
    sys.exit(main())
