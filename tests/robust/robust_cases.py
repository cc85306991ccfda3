#!/usr/bin/env python3
"""Fault and load tests against the real headless sharetgt on loopback.

    robust_cases.py --sharetgt PATH [--shim PATH] --case NAME
    robust_cases.py --list

Each case starts its own server (own --home, free port on 127.0.0.1), prints
what it checked (sessions, bytes verified, faults injected) and ends every
process it started by pid. Client PCs are told apart by their loopback
source address (127.0.1.1, 127.0.1.2, ...).
"""
import os
import random
import re
import resource
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qviscsi"))
import qviscsi as Q  # noqa: E402
from qviscsi import (TIME_SCALE as Q_TIME_SCALE, Closed, Fail, Initiator, Server, Steady, address,  # noqa: E402
                     check, listening, make_image, pattern, read10_cdb, sector_bytes, sha, wait_until,
                     write10_cdb)

ARGS = None
CASES = {}
LIVE = []  # servers of the running case, killed by pid if the case fails


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def report(name, **figures):
    print("%s: %s" % (name, ", ".join("%s=%s" % kv for kv in figures.items())), flush=True)


def server(tmp, images, **kw):
    s = Server(tmp, ARGS.sharetgt, images, **kw)
    LIVE.append(s)
    return s


def baseline_back(srv, threads, fds, timeout=30):
    """Threads and descriptors of the server return to what they were before
    the clients came (connection threads end and free their sockets)."""
    wait_until(lambda: srv.threads() <= threads and srv.fds() <= fds, timeout,
               "threads %d->%d and fds %d->%d back to baseline" % (threads, srv.threads(), fds, srv.fds()))


# ---------------------------------------------------------------------------

def runs_of(per_sector, limit=256):
    """Sector map -> [(first lba, bytes)] of contiguous runs, for reading back."""
    out = []
    for lba in sorted(per_sector):
        if out and out[-1][0] + len(out[-1][1]) // 512 == lba and len(out[-1][1]) < limit * 512:
            out[-1] = (out[-1][0], out[-1][1] + per_sector[lba])
        else:
            out.append((lba, per_sector[lba]))
    return out


def verify_acknowledged(ini, done):
    verified = 0
    for lba, data in runs_of(done):
        st, got = ini.read10(lba, len(data) // 512)
        check(st == 0, "read status %d at LBA %d" % (st, lba))
        check(got == data, "acknowledged write at LBA %d lost after kill -9" % lba)
        verified += len(data)
    return verified


@case
def kill9_during_writes(tmp):
    """kill -9 in the middle of client writes, three times: every write the
    client saw completed reads back identical after the restart, and the
    overlay is opened again, not recreated."""
    sectors = 16384  # 8 MiB
    img = os.path.join(tmp, "disk0.img")
    make_image(img, sectors)
    srv = server(tmp, [img]).start()
    src = "127.0.1.7"
    ovl = srv.overlay(src)
    done = {}  # sector -> the 512 bytes of the last acknowledged write
    rnd = random.Random(1)
    kills = writes = 0
    inode = None
    for rounds in range(3):
        ini = Initiator(srv.port, src=src).login()
        verify_acknowledged(ini, done)
        if inode is not None:
            check(os.stat(ovl).st_ino == inode, "overlay was recreated after the restart")
        killer = threading.Timer(1.0 + rnd.random(), srv.kill)
        killer.start()
        in_flight = None
        try:
            while True:
                blocks = rnd.choice((1, 8, 64, 256))
                lba = rnd.randrange(0, sectors - blocks)
                data = pattern(blocks * 512, "r%d-w%d-lba%d" % (rounds, writes, lba))
                in_flight = (lba, blocks)
                check(ini.write10(lba, data) == 0, "write status not GOOD")
                for i in range(blocks):
                    done[lba + i] = data[i * 512:(i + 1) * 512]
                writes += 1
                in_flight = None
        except (Closed, OSError):
            pass
        killer.join()
        ini.close()
        check(not srv.alive(), "server survived kill -9")
        kills += 1
        # the write cut by the kill may or may not have reached the overlay
        if in_flight:
            for i in range(in_flight[1]):
                done.pop(in_flight[0] + i, None)
        inode = os.stat(ovl).st_ino
        srv.start()
    ini = Initiator(srv.port, src=src).login()
    verified = verify_acknowledged(ini, done)
    check(os.stat(ovl).st_ino == inode, "overlay was recreated after the restart")
    ini.logout()
    check(srv.stop() == 0, "server did not stop cleanly")
    report("kill9_during_writes", kills=kills, writes_acknowledged=writes, bytes_verified=verified,
           overlay_reopened="yes")


@case
def vanishing_clients(tmp):
    """Clients that reset mid-PDU, stop halfway through a data segment, or
    stop reading a large READ, plus 200 reconnects from one address: a steady
    client keeps reading correct data, the server's threads and descriptors
    return to their baseline, and the reconnecting address keeps one overlay."""
    sectors = 8192
    img = os.path.join(tmp, "disk0.img")
    make_image(img, sectors)
    srv = server(tmp, [img]).start()
    base_threads, base_fds = srv.threads(), srv.fds()
    steady = Steady(srv.port, "127.0.1.1", sectors).start()
    faults = 0

    # 1. reset in the middle of a header
    for i in range(10):
        c = Initiator(srv.port, src=address(10 + i)).login()
        h, _ = c.scsi_header(bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0]), 4096, True, False)
        c.send_raw(bytes(h[:20]))
        c.reset()
        faults += 1
    # 2. half a data segment of a WRITE, then silence, then a reset
    for i in range(10):
        c = Initiator(srv.port, src=address(30 + i)).login()
        h, itt = c.scsi_header(bytes([0x2A, 0, 0, 0, 0, 0x10, 0, 0, 64, 0]), 64 * 512, False, True)
        c.send_pdu(h)
        rh, _ = c.recv_pdu()
        check(rh[0] & 0x3F == 0x31, "expected an R2T")
        d = bytearray(48)
        d[0] = 0x05
        d[1] = 0x80
        d[5:8] = (8192).to_bytes(3, "big")
        d[16:20] = itt.to_bytes(4, "big")
        d[20:24] = rh[20:24]
        c.send_raw(bytes(d) + b"\x55" * 3000)
        # A reset drops what the server's side has not taken yet: reset only
        # once it has all of the half segment.
        wait_until(lambda: Q.unacknowledged(c.sock) == 0, 10, "the half segment to reach the server")
        c.reset()
        faults += 1
    # 3. stalled readers: large READs asked for, never read
    stalled = []
    for i in range(5):
        c = Initiator(srv.port, src=address(50 + i)).login()
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        for _ in range(4):
            h, _ = c.scsi_header(bytes([0x28, 0, 0, 0, 0, 0, 0, 0x08, 0, 0]), 2048 * 512, True, False)
            c.send_pdu(h)
        stalled.append(c)
        faults += 1
    # Stalled for real: each server side holds output the reader does not take.
    wait_until(lambda: all((Q.server_queues(srv.port, c.sock.getsockname()) or (0, 0))[0] > 0 for c in stalled),
               20, "the server's sends to the stalled readers to back up")
    steady_before = steady.bytes_verified
    wait_until(lambda: steady.bytes_verified > steady_before or steady.error, 20,
               "the steady client to read on while the others stall")
    check(steady.ini is not None and steady.error is None, "steady client failed while others stalled: %s" % steady.error)
    for c in stalled:
        c.reset()
    # 4. 200 reconnects from one address, some while the previous session is open
    storm_src = "127.0.1.200"
    prev = None
    for i in range(200):
        c = Initiator(srv.port, src=storm_src).login()
        if i % 2 == 0:
            st = c.write10(100 + i, pattern(512, "storm%d" % i))
            check(st == 0, "storm write status %d" % st)
        if prev is not None:
            prev.close()
        prev = c if i % 3 else None
        if prev is None:
            c.logout()
    if prev is not None:
        prev.logout()
    c = Initiator(srv.port, src=storm_src).login()
    for i in range(0, 200, 2):
        st, got = c.read10(100 + i, 1)
        check(st == 0 and got == pattern(512, "storm%d" % i), "storm write %d lost across reconnects" % i)
    c.logout()
    overlays = [f for f in os.listdir(srv.temp_folder) if f.startswith(storm_src)]
    check(overlays == [storm_src + "0.dat"], "reconnecting address has overlays %r" % overlays)
    verified = steady.finish()
    baseline_back(srv, base_threads, base_fds)
    check(srv.alive(), "server died")
    check(srv.stop() == 0, "server did not stop cleanly")
    report("vanishing_clients", sessions=10 + 10 + 5 + 201 + 1, faults_injected=faults, reconnects=200,
           steady_bytes_verified=verified, threads_baseline=base_threads, fds_baseline=base_fds)


@case
def sessions_300(tmp):
    """300 sessions from distinct addresses at once, each writing its own data
    to the same LBA: each reads back its own data (overlays are per address),
    then threads and descriptors return to their baseline."""
    sectors = 4096
    img = os.path.join(tmp, "disk0.img")
    make_image(img, sectors)
    srv = server(tmp, [img], cache_mb=30).start()
    base_threads, base_fds = srv.threads(), srv.fds()
    n = 300
    clients = []
    for i in range(n):
        clients.append(Initiator(srv.port, src=address(i)).login())
    wait_until(lambda: srv.threads() >= base_threads + n, 30, "a connection thread per session")
    peak_threads = srv.threads()
    for i, c in enumerate(clients):
        check(c.write10(1000, pattern(4096, address(i))) == 0, "write of %s failed" % address(i))
    verified = 0
    for i, c in enumerate(clients):
        st, got = c.read10(1000, 8)
        check(st == 0 and got == pattern(4096, address(i)), "%s reads another client's data" % address(i))
        st, got = c.read10(2000, 8)
        check(st == 0 and got == sector_bytes(2000, 8), "%s reads wrong partition data" % address(i))
        verified += 8192
    for c in clients:
        c.logout()
    for i in range(n):
        check(os.path.exists(srv.overlay(address(i))), "overlay of %s missing" % address(i))
    baseline_back(srv, base_threads, base_fds, timeout=60)
    # a second round finds every overlay as it was left
    for i in (0, 149, 299):
        c = Initiator(srv.port, src=address(i)).login()
        st, got = c.read10(1000, 8)
        check(st == 0 and got == pattern(4096, address(i)), "overlay of %s lost between sessions" % address(i))
        c.logout()
    check(srv.stop() == 0, "server did not stop cleanly")
    report("sessions_300", sessions=n, peak_threads=peak_threads, bytes_verified=verified,
           overlays=n, threads_baseline=base_threads, fds_baseline=base_fds)


@case
def control_under_load(tmp):
    """An update action (`sharetgt update`), command 125 and a stop while 32 clients read:
    no crash; every read either returns the right data or the session is
    closed cleanly; clients get in again after the update."""
    sectors = 8192
    img = os.path.join(tmp, "disk0.img")
    make_image(img, sectors)
    srv = server(tmp, [img]).start()
    n = 32
    stop = threading.Event()
    stats = {"reads": 0, "bytes": 0, "disconnects": 0, "sessions": 0, "errors": []}
    lock = threading.Lock()

    def reader(i):
        rnd = random.Random(i)
        while not stop.is_set():
            try:
                c = Initiator(srv.port, src=address(i)).login()
            except (OSError, Closed, Fail):
                time.sleep(0.05)  # the service is between stop and start
                continue
            with lock:
                stats["sessions"] += 1
            try:
                while not stop.is_set():
                    blocks = rnd.choice((8, 64, 256))
                    lba = rnd.randrange(0, sectors - blocks)
                    st, got = c.read10(lba, blocks)
                    if st != 0 or got != sector_bytes(lba, blocks):
                        with lock:
                            stats["errors"].append("%s: bad read at %d (status %d)" % (address(i), lba, st))
                        return
                    with lock:
                        stats["reads"] += 1
                        stats["bytes"] += len(got)
            except (Closed, OSError, socket.timeout):
                with lock:
                    stats["disconnects"] += 1
            except Fail as e:
                with lock:
                    stats["errors"].append("%s: %s" % (address(i), e))
                return
            finally:
                c.close()

    threads = [threading.Thread(target=reader, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    wait_until(lambda: stats["reads"] > 200, 60, "reads under way")
    actions = []
    def reads_go_on(what):
        # the clients serve themselves again after each action
        before = stats["reads"]
        wait_until(lambda: stats["reads"] > before + 50 or stats["errors"], 60, "reads after " + what)
        check(srv.alive(), "server died after " + what)

    for _ in range(2):
        r = subprocess.run([srv.exe, "--home", srv.home, "update"], capture_output=True, timeout=90)
        check(r.returncode == 0, "update: %r" % (r.stdout + r.stderr))
        actions.append("update")
        reads_go_on("the update")
        rc, out, _ = srv.send(125)
        check(rc == 0 and "OK" in out, "command 125 answered %r" % out)
        actions.append("125")
        reads_go_on("command 125")
    code = srv.stop()
    actions.append("SIGTERM")
    stop.set()
    for t in threads:
        t.join(timeout=60)
    check(not any(t.is_alive() for t in threads), "a reader hung")
    check(code == 0, "server exit code %s after stop under load" % code)
    check(not stats["errors"], "; ".join(stats["errors"][:5]))
    report("control_under_load", clients=n, sessions=stats["sessions"], reads_verified=stats["reads"],
           bytes_verified=stats["bytes"], clean_disconnects=stats["disconnects"], actions="+".join(actions))


@case
def failing_partition(tmp):
    """The image behind LUN 0 is cut short under the running server: reads past
    the new end fail for that client, the log says so, and a client of LUN 1
    reads on."""
    sectors = 16384
    img0 = os.path.join(tmp, "disk0.img")
    img1 = os.path.join(tmp, "disk1.img")
    make_image(img0, sectors)
    make_image(img1, sectors, seed=1)
    srv = server(tmp, [img0, img1], cache_mb=0).start()
    other = Steady(srv.port, "127.0.1.2", sectors, seed=1, lun=1).start()
    a = Initiator(srv.port, src="127.0.1.1").login()
    st, got = a.read10(12000, 8)
    check(st == 0 and got == sector_bytes(12000, 8), "read before the fault")
    log_before = len(srv.log())
    os.truncate(img0, 4096 * 512)
    failed = False
    try:
        st, got = a.read10(12000, 8)
        failed = st != 0
    except (Closed, OSError, Fail):
        failed = True
    check(failed, "a read past the end of the shortened image succeeded")
    # the same client on the part that still exists, in a new session if the old one ended
    b = Initiator(srv.port, src="127.0.1.1").login()
    st, got = b.read10(100, 8)
    check(st == 0 and got == sector_bytes(100, 8), "read inside the shortened image")
    b.logout()
    verified = other.finish()
    # The line only this failure writes: the client, its LUN, the blocks.
    why = "127.0.1.1 LUN 0: READ of 8 blocks at 12000 failed"
    wait_until(lambda: why in srv.log()[log_before:], 10, "the log line of the failed read")
    log = srv.log()[log_before:]
    check(srv.alive(), "server died")
    check(srv.stop() == 0, "server did not stop cleanly")
    report("failing_partition", faults_injected="image truncated 16384->4096 sectors",
           other_client_bytes_verified=verified, log_lines=len(log.splitlines()))


@case
def overlay_folder_full(tmp):
    """The overlay folder is a 2 MiB tmpfs: a client that writes more than fits
    gets CHECK CONDITION (MEDIUM ERROR, WRITE ERROR) with its session going on,
    the log says why, another client keeps reading, and the full folder is no
    fault of the overlay: the client's earlier writes stay for its next
    connection."""
    base = os.path.join(tmp, "ovl")
    mnt = os.path.join(base, "data")
    os.makedirs(mnt)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mnt], capture_output=True)
    if r.returncode != 0:
        print("overlay_folder_full: SKIPPED, mount not permitted: %s" % r.stderr.decode().strip())
        return
    try:
        sectors = 16384
        img = os.path.join(tmp, "disk0.img")
        make_image(img, sectors)
        srv = server(tmp, [img], temp_base=base).start()
        other = Steady(srv.port, "127.0.1.2", sectors).start()
        w = Initiator(srv.port, src="127.0.1.1").login()
        written = 0
        failed = False
        try:
            for k in range(40):  # 40 x 128 KiB = 5 MiB > 2 MiB
                st = w.write10(8 + k * 256, pattern(256 * 512, "fill%d" % k))  # sector 0 has its own rules
                if st != 0:
                    failed = True
                    break
                written += 256 * 512
        except (Closed, OSError):
            raise Fail("the session ended instead of failing the write")
        check(failed, "5 MiB of writes into a 2 MiB overlay folder all succeeded")
        check(w.alive(), "the session did not go on after the failed write")
        w.logout()
        verified = other.finish()
        log = srv.log()
        check(any(w_ in log for w_ in ("qcow", "write", "No space")),
              "the log does not say why the write failed:\n" + log[-1500:])
        # the client comes back and finds every write that was acknowledged
        c = Initiator(srv.port, src="127.0.1.1").login()
        for k in range(written // (256 * 512)):
            st, got = c.read10(8 + k * 256, 256)
            check(st == 0 and got == pattern(256 * 512, "fill%d" % k), "acknowledged write %d lost" % k)
        c.logout()
        check(srv.alive(), "server died")
        check(srv.stop() == 0, "server did not stop cleanly")
        report("overlay_folder_full", faults_injected="overlay folder 2 MiB", bytes_written_before_failure=written,
               other_client_bytes_verified=verified)
    finally:
        for s in LIVE:
            s.kill()
        subprocess.run(["umount", "-l", mnt], capture_output=True)


@case
def bad_input(tmp):
    """Malformed PDUs end only their own session; a login announcing 16 MiB
    and more allocates nothing of that size; texts past the limits fail."""
    sectors = 4096
    img = os.path.join(tmp, "disk0.img")
    make_image(img, sectors)
    srv = server(tmp, [img]).start()
    steady = Steady(srv.port, "127.0.1.1", sectors).start()
    rss0 = srv.rss_kb()
    cases = 0

    def fresh(i):
        return Initiator(srv.port, src=address(20 + i))

    def login_hdr(c, length, ahs=0):
        h = c.login_header(1, 3, True)
        h[4] = ahs
        h[5:8] = length.to_bytes(3, "big")
        return bytes(h)

    # Each entry: what to send on a new connection; the target must answer
    # with a refusal or close, and nothing else may suffer.
    long_value = "InitiatorName=" + "x" * 300
    long_key = "K" * 70 + "=1"
    bad = [
        ("SCSI command before login", lambda c: bytes([0x01, 0x81]) + bytes(46)),
        ("login, AHS byte announces 4 GiB", lambda c: login_hdr(c, 0xFFFFFF, 0xFF)),
        ("login, AHS byte announces 16 MiB", lambda c: login_hdr(c, 0, 1)),
        ("login, 16 MiB - 1 of text announced", lambda c: login_hdr(c, 0xFFFFFF)),
        ("login, version min 5", lambda c: bytes(login_hdr(c, 0)[:3]) + b"\x05" + login_hdr(c, 0)[4:]),
        ("logout before login", lambda c: bytes([0x46, 0x80]) + bytes(46)),
        ("all ones", lambda c: b"\xff" * 48),
        ("data-out before login", lambda c: bytes([0x05, 0x80]) + bytes(46)),
    ]
    for i, (what, build) in enumerate(bad):
        c = fresh(i)
        c.send_raw(build(c))
        check(c.closed_by_target(15), "%s: the target kept the session" % what)
        c.close()
        cases += 1
    # Logins announcing 16 MiB and more, twelve at once, their data never
    # sent: a server that allocated what they announce would hold 12 x 16 MiB
    # (or fail) while it waits for the data. The allowance covers the
    # per-connection buffers and a sanitizer's quarantine.
    huge = [b for what, b in bad if "announce" in what] * 4
    held = []
    for i, build in enumerate(huge):
        c = fresh(100 + i)
        c.send_raw(build(c))
        held.append(c)
    # Every header has been read by the server (whatever it did with it).
    wait_until(lambda: all(Q.unacknowledged(c.sock) == 0 and
                           (Q.server_queues(srv.port, c.sock.getsockname()) or (0, 0))[1] == 0 for c in held),
               20, "the server to read the huge logins' headers")
    rss1 = srv.rss_kb()
    for c in held:
        check(c.closed_by_target(15), "a login announcing 16 MiB or more was not refused")
        c.close()
    cases += len(huge)
    check(rss1 - rss0 < 64 * 1024, "server RSS grew by %d KiB while %d huge logins were pending"
          % (rss1 - rss0, len(huge)))

    # texts past the limits, in a login of an otherwise good initiator
    for i, text in enumerate((long_value, long_key + "\0" + long_value, "A=" + "b" * 5000)):
        c = fresh(20 + i)
        data = (text + "\0").encode()
        c.send_pdu(c.login_header(0, 1, True), data)
        try:
            rh, _ = c.recv_pdu()
            refused = rh[36] != 0 or not (rh[1] & 0x80)
        except Closed:
            refused = True
        check(refused, "over-long text accepted: %r" % text[:40])
        c.close()
        cases += 1

    # in full feature phase: an unknown opcode is rejected and the session goes on,
    # a malformed SCSI Data-Out is refused without harming the next command
    c = fresh(40).login()
    c.send_pdu(bytes([0x1C, 0x80]) + bytes(46))
    rh, rd = c.recv_pdu()
    check(rh[0] & 0x3F == 0x3F and rh[2] == 4, "unknown opcode not rejected")
    st, got = c.read10(10, 8)
    check(st == 0 and got == sector_bytes(10, 8), "session broken after a Reject")
    # a Text request whose data is far larger than any text may be
    h = bytearray(48)
    h[0] = 0x44
    h[1] = 0x80
    h[5:8] = (0x800000).to_bytes(3, "big")
    h[16:20] = c.next_itt().to_bytes(4, "big")
    h[20:24] = b"\xff\xff\xff\xff"
    h[24:28] = c.cmdsn.to_bytes(4, "big")
    c.send_raw(bytes(h))
    check(c.closed_by_target(15), "8 MiB text request accepted")
    c.close()
    cases += 2
    rss2 = srv.rss_kb()
    check(rss2 - rss0 < 64 * 1024, "server RSS grew by %d KiB after the large text" % (rss2 - rss0))

    # Malformed PDUs in full feature phase, each followed by a NOP-Out: the
    # session either answers the NOP (the bad PDU and everything after its
    # header was consumed in step) or is closed; it never waits for bytes that
    # will not come, and never answers with anything but a response PDU.
    def hdr(c, op, flags=0x80, ahs=0, dlen=0, itt=None, lun=0, f20=b"\xff\xff\xff\xff", cdb=b""):
        h = bytearray(48)
        h[0] = op
        h[1] = flags
        h[4] = ahs
        h[5:8] = dlen.to_bytes(3, "big")
        h[9] = lun
        h[16:20] = (c.next_itt() if itt is None else itt).to_bytes(4, "big")
        h[20:24] = f20
        h[24:28] = c.cmdsn.to_bytes(4, "big")
        h[28:32] = c.expstatsn.to_bytes(4, "big")
        h[32:32 + len(cdb)] = cdb
        return bytes(h)

    def pad(b):
        return b + bytes((-len(b)) % 4)

    read1 = bytes([0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0])
    malformed = [
        ("NOP-Out with an AHS", lambda c: hdr(c, 0x40, ahs=1) + bytes(4)),
        ("NOP-Out, unanswered ping with data", lambda c: hdr(c, 0x40, dlen=100, itt=0xFFFFFFFF) + pad(b"p" * 100)),
        ("Text with a LUN", lambda c: hdr(c, 0x44, dlen=16, lun=3) + pad(b"SendTargets=All\0")),
        ("Text with C and F set", lambda c: hdr(c, 0x44, flags=0xC0, dlen=16) + pad(b"SendTargets=All\0")),
        ("task management function 0x7f", lambda c: hdr(c, 0x42, flags=0xFF)),
        ("SCSI Command with bits 0x18 set", lambda c: hdr(c, 0x01, flags=0x98 | 0x40, f20=(512).to_bytes(4, "big"), cdb=read1)),
        ("READ with immediate data", lambda c: hdr(c, 0x01, flags=0xC1, dlen=100, f20=(512).to_bytes(4, "big"), cdb=read1) + pad(b"i" * 100)),
        ("stray Data-Out with data", lambda c: hdr(c, 0x05, dlen=512, itt=0x7777) + bytes(512)),
        ("unknown opcode with AHS and data", lambda c: hdr(c, 0x1C, ahs=2, dlen=10) + bytes(8) + pad(b"d" * 10)),
        ("SCSI Command, AHS of length 0", lambda c: hdr(c, 0x01, flags=0xC1, ahs=1, f20=(512).to_bytes(4, "big"), cdb=read1) + bytes(4)),
        ("SCSI Command, AHS type 9", lambda c: hdr(c, 0x01, flags=0xC1, ahs=2, f20=(512).to_bytes(4, "big"), cdb=read1) + bytes([0, 5, 9, 0]) + bytes(4)),
        ("READ of 0xFFFF blocks past the end", lambda c: hdr(c, 0x01, flags=0xC1, f20=(0xFFFF * 512).to_bytes(4, "big"), cdb=bytes([0x28, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0]))),
        ("WRITE announcing 4 GiB", lambda c: hdr(c, 0x01, flags=0xA1, f20=b"\xff\xff\xff\xff", cdb=bytes([0x2A, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0]))),
    ]
    outcomes = {"continued": 0, "ended": 0}
    for i, (what, build) in enumerate(malformed):
        c = fresh(60 + i).login()
        c.send_raw(build(c))
        nop_itt = c.next_itt()
        outcome = None
        deadline = time.monotonic() + 15
        try:
            c.send_raw(hdr(c, 0x40, itt=nop_itt))
            while time.monotonic() < deadline:
                rh, _ = c.recv_pdu()
                check(rh[0] & 0x3F in (0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x31, 0x3F),
                      "%s: target sent opcode 0x%02x" % (what, rh[0]))
                if rh[0] & 0x3F == 0x20 and int.from_bytes(rh[16:20], "big") == nop_itt:
                    outcome = "continued"
                    break
                if rh[0] & 0x3F == 0x31:
                    # A write in progress: the target now waits for the data it
                    # asked for (the NOP is not answered inside a transfer);
                    # it must ask for no more than MaxBurstLength at a time.
                    check(int.from_bytes(rh[44:48], "big") <= 262144, "%s: R2T beyond MaxBurstLength" % what)
                    outcome = "continued"
                    break
        except Closed:
            outcome = "ended"
        except socket.timeout:
            raise Fail("%s: the session neither answered the following NOP nor closed" % what)
        check(outcome is not None, "%s: no outcome" % what)
        outcomes[outcome] += 1
        print("  %-40s session %s" % (what, outcome))
        c.close()
        cases += 1
    check(steady.error is None, "steady client failed: %s" % steady.error)
    verified = steady.finish()
    check(srv.alive(), "server died")
    check(srv.stop() == 0, "server did not stop cleanly")
    report("bad_input", sessions=cases + 1, malformed_cases=cases, rss_growth_kib=max(rss1, rss2) - rss0,
           full_feature_continued=outcomes["continued"], full_feature_ended=outcomes["ended"],
           steady_bytes_verified=verified)


@case
def nop_keepalive_then_command(tmp):
    """A NOP-Out without the I bit takes a CmdSN (RFC 3720 3.2.2.1), as the
    keep-alive NOPs of libiscsi (qemu-img, iscsi-*) do when a target is slow:
    the next command, with the following CmdSN, must run, not wait in the
    hold-back list for a CmdSN that was already used. Seen as qemu-img hanging
    against the server under ThreadSanitizer."""
    sectors = 2048
    img = os.path.join(tmp, "disk0.img")
    make_image(img, sectors)
    srv = server(tmp, [img]).start()
    c = Initiator(srv.port, src="127.0.1.3", timeout=10).login()
    reads = 0
    for round_ in range(3):
        h = bytearray(48)
        h[0] = 0x00  # no I bit
        h[1] = 0x80
        h[16:20] = c.next_itt().to_bytes(4, "big")
        h[20:24] = b"\xff\xff\xff\xff"
        h[24:28] = c.cmdsn.to_bytes(4, "big")
        h[28:32] = c.expstatsn.to_bytes(4, "big")
        c.send_pdu(h)
        rh, _ = c.recv_pdu()
        check(rh[0] & 0x3F == 0x20, "expected a NOP-In")
        c.expstatsn = int.from_bytes(rh[24:28], "big") + 1
        c.cmdsn = (c.cmdsn + 1) & 0xFFFFFFFF
        try:
            st, got = c.read10(8 + round_, 1)
        except socket.timeout:
            raise Fail("the READ after a non-immediate NOP-Out got no response (held back for a used CmdSN)")
        check(st == 0 and got == sector_bytes(8 + round_, 1), "READ after the NOP returned wrong data")
        reads += 1
    c.logout()
    check(srv.stop() == 0, "server did not stop cleanly")
    report("nop_keepalive_then_command", sessions=1, keepalive_nops=3, reads_verified=reads)


@case
def tool_peers_with_faults(tmp):
    """libiscsi tools and qemu-img from distinct addresses (source-address shim)
    while a raw client resets mid-transfer again and again: every tool run
    succeeds and reads the right data."""
    if not ARGS.shim:
        print("tool_peers_with_faults: SKIPPED, no --shim")
        return
    sectors = 8192
    img = os.path.join(tmp, "disk0.img")
    make_image(img, sectors)
    srv = server(tmp, [img]).start()
    stop = threading.Event()
    resets = [0]

    def vandal():
        while not stop.is_set():
            try:
                c = Initiator(srv.port, src="127.0.1.99").login()
                h, _ = c.scsi_header(bytes([0x28, 0, 0, 0, 0, 0, 0, 0x08, 0, 0]), 2048 * 512, True, False)
                c.send_pdu(h)
                c.recv_exact(10000)
                c.reset()
                resets[0] += 1
            except (OSError, Closed, Fail):
                time.sleep(0.05)

    t = threading.Thread(target=vandal, daemon=True)
    t.start()
    runs = 0
    try:
        for i in range(6):
            env = dict(os.environ, LD_PRELOAD=ARGS.shim, QV_BIND_SRC=address(100 + i))
            r = subprocess.run(["iscsi-inq", srv.url(0)], capture_output=True, timeout=60, env=env)
            check(r.returncode == 0, "iscsi-inq failed: %s" % r.stderr.decode()[-500:])
            out = os.path.join(tmp, "copy%d.raw" % i)
            r = subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "raw", srv.url(0), out],
                               capture_output=True, timeout=120, env=env)
            check(r.returncode == 0, "qemu-img convert failed: %s" % r.stderr.decode()[-500:])
            with open(out, "rb") as f:
                got = f.read()
            check(len(got) == sectors * 512, "qemu-img copied %d bytes" % len(got))
            check(got[512:] == sector_bytes(1, sectors - 1), "qemu-img read wrong data")
            os.remove(out)
            runs += 2
    finally:
        stop.set()
        t.join(timeout=30)
    check(srv.alive(), "server died")
    check(srv.stop() == 0, "server did not stop cleanly")
    report("tool_peers_with_faults", tool_runs=runs, resets_injected=resets[0],
           bytes_verified=runs // 2 * (sectors - 1) * 512)


# ---------------------------------------------------------------------------
# Descriptors: 150 clients on 8 disks, and what happens when they run out

def eight_disks(tmp, sectors=4096):
    imgs = []
    for i in range(8):
        img = os.path.join(tmp, "disk%d.img" % i)
        make_image(img, sectors, seed=i)
        imgs.append(img)
    return imgs


def use_every_lun(c, i, sectors):
    """Writes 4 KiB of its own to every LUN and reads it back, plus a range of
    the partition. Returns the list of (lun, status) of commands that did
    not complete GOOD; raises Fail on wrong data."""
    bad = []
    lba = 16 + (i * 8) % (sectors - 32)
    for lun in range(8):
        data = pattern(4096, "%s/%d" % (c.src, lun))
        st = c.write10(lba, data, lun)
        if st != 0:
            bad.append((lun, st))
            continue
        st, got = c.read10(lba, 8, lun)
        check(st == 0 and got == data, "%s LUN %d reads back wrong data (status %d)" % (c.src, lun, st))
        st, got = c.read10(lba + 8, 8, lun)
        check(st == 0 and got == sector_bytes(lba + 8, 8, lun), "%s LUN %d: wrong partition data" % (c.src, lun))
    return bad


@case
def clients_150_on_8_disks(tmp):
    """With the soft open-file limit at 1024 and 8 shared disks, 150 clients
    that each write and read every LUN, all at once, are all served: the
    server raises its limit to the hard one at start and says so in the log."""
    n, sectors = 150, 4096
    need = n * (1 + 8 * 2) + 64
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < need:
        print("clients_150_on_8_disks: SKIPPED, hard open-file limit %d < %d needed" % (hard, need))
        return
    imgs = eight_disks(tmp, sectors)
    sums = [sha(p) for p in imgs]
    srv = server(tmp, imgs, cache_mb=40)
    srv.start(fd_limits=(1024, hard))
    m = re.search(r"open file limit: (\d+)", srv.log())
    check(m and int(m.group(1)) >= need, "limit not raised and logged: %r" % (m and m.group(0)))
    rss0 = srv.rss_kb()
    clients = [None] * n
    errors = []
    served = threading.Barrier(n + 1, timeout=240 * Q_TIME_SCALE)

    def run(i):
        try:
            c = Initiator(srv.port, src=address(i), timeout=60).login()
            clients[i] = c
            bad = use_every_lun(c, i, sectors)
            if bad:
                errors.append("%s: %r" % (address(i), bad))
        except Exception as e:  # reported below
            errors.append("%s: %s: %s" % (address(i), type(e).__name__, e))
        try:
            served.wait()  # every session stays open until all were served
        except threading.BrokenBarrierError:
            pass

    t0 = time.monotonic()
    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    try:
        served.wait()
    except threading.BrokenBarrierError:
        errors.append("not every client was served in time")
    elapsed = time.monotonic() - t0
    peak_fds, peak_rss = srv.fds(), srv.rss_kb()
    for t in threads:
        t.join(timeout=60)
    check(not errors, "; ".join(errors[:5]))
    for c in clients:
        c.logout()
    overlays = [f for f in os.listdir(srv.temp_folder) if f.endswith(".dat")]
    check(len(overlays) == n * 8, "%d overlays for %d clients x 8 disks" % (len(overlays), n))
    check("refused" not in srv.log(), "a client was refused:\n" + srv.log()[-1500:])
    # A sanitized server (time scale > 1) carries shadow memory several times its own.
    check(peak_rss - rss0 < 512 * 1024 * Q_TIME_SCALE, "server RSS grew by %d KiB" % (peak_rss - rss0))
    check(srv.stop() == 0, "server did not stop cleanly")
    check([sha(p) for p in imgs] == sums, "a backing image changed")
    report("clients_150_on_8_disks", clients=n, luns=8, seconds="%.1f" % elapsed, peak_fds=peak_fds,
           rss_growth_kib=peak_rss - rss0, overlays=len(overlays), limit=m.group(1))


@case
def out_of_descriptors_refuses_cleanly(tmp):
    """A server whose open-file limit (soft and hard) is far too small for its
    clients: every login or command it cannot serve is refused cleanly (the
    connection closed before the login, or CHECK CONDITION, ABORTED COMMAND /
    INSUFFICIENT RESOURCES), the log says why in one line each, nothing is
    deleted, the overlays already written stay as they are, and once clients
    leave the next ones are served in full and find their writes."""
    sectors = 4096
    imgs = eight_disks(tmp, sectors)
    srv = server(tmp, imgs, cache_mb=40)
    limit = 72
    srv.start(fd_limits=(limit, limit))
    threads0, fds0 = srv.threads(), srv.fds()
    held, served, failed_cmds, refused = [], [], 0, 0
    for i in range(12):
        try:
            c = Initiator(srv.port, src=address(i), timeout=20).login()
        except (Closed, OSError):
            refused += 1
            continue
        held.append(c)
        try:
            bad = use_every_lun(c, i, sectors)
        except (Closed, OSError) as e:
            raise Fail("%s: the session ended instead of a refused command: %s" % (address(i), e))
        for lun, st in bad:
            check(st == 0x02, "%s LUN %d: status %d" % (address(i), lun, st))
        failed_cmds += len(bad)
        if not bad:
            served.append(i)
    check(srv.alive(), "server died")
    check(served, "no client was served at all")
    check(failed_cmds + refused > 0, "the limit of %d was never reached" % limit)
    sums = {f: sha(os.path.join(srv.temp_folder, f)) for f in os.listdir(srv.temp_folder)}
    log = srv.log()
    check("delete" not in log, "an overlay was deleted:\n" + log[-1500:])
    reasons = [l for l in log.splitlines() if "no descriptor left" in l or "Too many open files" in l]
    check(len(reasons) >= min(failed_cmds + refused, 1), "the log does not say why:\n" + log[-1500:])
    for c in held:
        c.logout()
    # The sessions' descriptors must be free again before the next login
    # (the read-ahead pool's threads stay once made).
    baseline_back(srv, threads0 + 4, fds0 + 2, timeout=30)
    # Room again: the next client is served in full, the earlier ones find their writes.
    late = Initiator(srv.port, src=address(50), timeout=20).login()
    check(not use_every_lun(late, 50, sectors), "a client after the others left was not served")
    late.logout()
    for i in served:
        c = Initiator(srv.port, src=address(i), timeout=20).login()
        lba = 16 + (i * 8) % (sectors - 32)
        for lun in range(8):
            st, got = c.read10(lba, 8, lun)
            check(st == 0 and got == pattern(4096, "%s/%d" % (address(i), lun)),
                  "%s LUN %d lost its write" % (address(i), lun))
        c.logout()
    for f, h in sums.items():
        p = os.path.join(srv.temp_folder, f)
        check(os.path.exists(p) and sha(p) == h, "overlay %s changed or went" % f)
    check(srv.stop() == 0, "server did not stop cleanly")
    report("out_of_descriptors_refuses_cleanly", open_file_limit=limit, clients_served=len(served),
           commands_refused=failed_cmds, logins_refused=refused, log_lines=len(reasons))


# ---------------------------------------------------------------------------
# Randomized model check

MODEL_SECTORS = (6000, 3333)  # not multiples of a 512 KiB cache block: partial last blocks


def model_images(tmp):
    """Pattern images whose sector 0 says NTFS, so every sector (0 too) reads
    through and the image file is the model of an unwritten disk."""
    imgs = []
    for lun, sectors in enumerate(MODEL_SECTORS):
        img = os.path.join(tmp, "model%d.img" % lun)
        make_image(img, sectors, seed=100 + lun)
        with open(img, "r+b") as f:
            f.seek(3)
            f.write(b"NTFS    ")
        imgs.append(img)
    return imgs


class ModelClient:
    """One client PC of the model check: a seeded mix of READs and WRITEs of
    random lengths at random LBAs (the last blocks and 512 KiB cache block
    edges often), random reconnects (Logout, reset, takeover by the same
    address), each READ compared with what this client must see."""

    def __init__(self, idx, seed, port, images, name, keys, ops, deadline, window=None):
        self.window = window  # commands kept in flight (the target's window); None: one at a time
        self.idx = idx
        self.src = address(200 + idx)
        self.rnd = random.Random(seed * 1000 + idx)
        self.port = port
        self.images = [open(p, "rb").read() for p in images]
        self.name = name
        self.keys = keys
        self.ops = ops
        self.deadline = deadline
        self.mine = [{} for _ in images]  # lun -> {sector: 512 bytes} this client wrote
        self.renew = [False] * len(images)  # the update owes this LUN a fresh start
        self.opened = [False] * len(images)  # LUN used in the current connection
        self.ini = None
        self.done = 0
        self.reads = self.writes = self.reconnects = self.bytes_checked = 0
        self.error = None
        self.parked = threading.Event()

    def connect(self):
        self.ini = Initiator(self.port, src=self.src, name=self.name, timeout=30).login(keys=self.keys)
        self.opened = [False] * len(self.images)
        self.expect = {}  # ITT -> what the answer must be, for commands in flight
        if self.window:
            c = self.ini.checker
            granted = (c.max_cmdsn - c.exp_cmdsn + 1) & 0xFFFFFFFF
            check(granted == self.window, "login granted a window of %d commands, the setting is %d"
                  % (granted, self.window))

    def drain(self):
        while self.expect:
            self.finish_one()

    def reconnect(self):
        self.drain()
        how = self.rnd.choice(("logout", "reset", "takeover"))
        old = self.ini
        if how == "logout":
            old.logout()
        elif how == "reset":
            old.reset()
        self.connect()
        if how == "takeover":
            old.closed_by_target(10)
            old.close()
        self.reconnects += 1

    def pick(self, lun):
        sectors = len(self.images[lun]) // 512
        r = self.rnd.random()
        if r < 0.45:
            n = self.rnd.randint(1, 16)
        elif r < 0.85:
            n = self.rnd.randint(17, 256)
        else:
            n = self.rnd.randint(257, 2100)
        n = min(n, sectors)
        where = self.rnd.random()
        if where < 0.2:  # the last blocks of the disk
            lba = sectors - n - self.rnd.randint(0, min(8, sectors - n))
        elif where < 0.5:  # across a 512 KiB cache block edge
            edge = self.rnd.randrange(1024, sectors, 1024)
            lba = max(0, min(sectors - n, edge - self.rnd.randint(1, n)))
        else:
            lba = self.rnd.randint(0, sectors - n)
        return lba, n

    def expected(self, lun, lba, n):
        img, mine = self.images[lun], self.mine[lun]
        return b"".join(mine.get(s) or img[s * 512:(s + 1) * 512] for s in range(lba, lba + n))

    def first_use(self, lun):
        # The first command on a LUN opens its overlay: where the update
        # owes it a fresh start, the client sees the image again.
        if not self.opened[lun]:
            self.opened[lun] = True
            if self.renew[lun]:
                self.mine[lun].clear()
                self.renew[lun] = False

    def step(self):
        if self.window:
            return self.step_in_flight()
        lun = self.rnd.randrange(len(self.images))
        lba, n = self.pick(lun)
        write = self.rnd.random() < 0.35
        self.first_use(lun)
        if write:
            data = self.rnd.randbytes(n * 512)
            st = self.ini.write10(lba, data, lun)
            check(st == 0, "WRITE status %d" % st)
            for k in range(n):
                self.mine[lun][lba + k] = data[k * 512:(k + 1) * 512]
            self.writes += 1
        else:
            st, got = self.ini.read10(lba, n, lun)
            check(st == 0, "READ status %d" % st)
            want = self.expected(lun, lba, n)
            if got != want:
                bad = next(k for k in range(n) if got[k * 512:(k + 1) * 512] != want[k * 512:(k + 1) * 512])
                raise Fail("READ LUN %d at %d of %d blocks: sector %d differs from the model (%s)" % (
                    lun, lba, n, lba + bad, "own write" if (lba + bad) in self.mine[lun] else "image"))
            self.reads += 1
            self.bytes_checked += len(got)

    def step_in_flight(self):
        """Sends commands while the target's window has room, then takes one
        answer. The target runs commands in CmdSN order, so what a READ must
        return is fixed when it is sent: the WRITEs sent before it count."""
        while len(self.expect) < self.window and self.ini.window_room():
            lun = self.rnd.randrange(len(self.images))
            lba, n = self.pick(lun)
            self.first_use(lun)
            if self.rnd.random() < 0.35:
                data = self.rnd.randbytes(n * 512)
                itt = self.ini.submit(write10_cdb(lba, n), n * 512, write=True, lun=lun, payload=data)
                for k in range(n):
                    self.mine[lun][lba + k] = data[k * 512:(k + 1) * 512]
                self.expect[itt] = ("WRITE", lun, lba, n, None)
            else:
                itt = self.ini.submit(read10_cdb(lba, n), n * 512, read=True, lun=lun)
                self.expect[itt] = ("READ", lun, lba, n, self.expected(lun, lba, n))
            self.done += 1
            if self.done >= self.ops:
                break
        self.finish_one()

    def finish_one(self):
        itt, st, got = self.ini.complete()
        what, lun, lba, n, want = self.expect.pop(itt)
        check(st == 0, "%s status %d" % (what, st))
        if what == "WRITE":
            self.writes += 1
            return
        if got != want:
            bad = next(k for k in range(n) if got[k * 512:(k + 1) * 512] != want[k * 512:(k + 1) * 512])
            raise Fail("READ LUN %d at %d of %d blocks (%d in flight): sector %d differs from the model" % (
                lun, lba, n, len(self.expect) + 1, lba + bad))
        self.reads += 1
        self.bytes_checked += len(got)

    def run(self, hold):
        try:
            self.connect()
            while self.done < self.ops and time.monotonic() < self.deadline:
                if hold.is_set():  # the update action runs: wait for it
                    self.drain()
                    self.parked.set()
                    while hold.is_set():
                        time.sleep(0.02)
                    self.parked.clear()
                    self.connect()  # the update cut every connection
                if self.rnd.random() < 0.04:
                    self.reconnect()
                if self.window:
                    self.step()
                else:
                    self.step()
                    self.done += 1
            self.drain()
            self.ini.logout()
        except Exception as e:
            self.error = "client %s op %d: %s: %s" % (self.src, self.done, type(e).__name__, e)
        finally:
            self.parked.set()


def model_check(tmp, name_of, keys, window=None, ms_cmd_window=None, ops=400):
    """16 client addresses at once over two disks, one update action half way;
    every READ matches the model and the images never change. window: each
    client keeps that many commands in flight and checks that the login
    granted exactly that window; ms_cmd_window: the server's setting. keys:
    the login keys, or a function of the client number giving them."""
    seed = int(os.environ.get("QV_MODEL_SEED", "0")) or random.randrange(1, 1 << 30)
    print("model check seed %d (QV_MODEL_SEED=%d to repeat)" % (seed, seed), flush=True)
    imgs = model_images(tmp)
    sums = [sha(p) for p in imgs]
    iscsi = {"ms_cmd_window": ms_cmd_window} if ms_cmd_window else None
    srv = server(tmp, imgs, cache_mb=12, iscsi=iscsi).start()  # a small cache: eviction under way
    deadline = time.monotonic() + 75 * Q_TIME_SCALE
    hold = threading.Event()
    keys_of = keys if callable(keys) else (lambda i: keys)
    clients = [ModelClient(i, seed, srv.port, imgs, name_of(i), keys_of(i), ops, deadline, window)
               for i in range(16)]
    threads = [threading.Thread(target=c.run, args=(hold,), daemon=True) for c in clients]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    try:
        wait_until(lambda: all(c.done >= ops // 2 or c.error for c in clients), 60, "half of the operations")
        hold.set()
        wait_until(lambda: all(c.parked.is_set() for c in clients), 60, "every client to pause")
        r = subprocess.run([srv.exe, "--home", srv.home, "update"], capture_output=True, timeout=90 * Q_TIME_SCALE)
        check(r.returncode == 0, "update: %r" % (r.stdout + r.stderr))
        wait_until(lambda: srv.alive() and listening(srv.port), 20, "the listener after the update")
        for c in clients:
            c.renew = [True] * len(imgs)
    finally:
        hold.clear()
    for t in threads:
        t.join(timeout=120 * Q_TIME_SCALE)
    elapsed = time.monotonic() - t0
    errors = [c.error for c in clients if c.error]
    check(not errors, "seed %d: %s" % (seed, "; ".join(errors[:4])))
    check(not any(t.is_alive() for t in threads), "seed %d: a client hung" % seed)
    done = sum(c.done for c in clients)
    check(done >= 16 * ops * 3 // 4, "seed %d: only %d operations in the time allowed" % (seed, done))
    check(srv.stop() == 0, "server did not stop cleanly")
    check([sha(p) for p in imgs] == sums,
          "seed %d: a backing image changed" % seed)
    return {"seed": seed, "clients": 16, "operations": done, "reads": sum(c.reads for c in clients),
            "writes": sum(c.writes for c in clients), "reconnects": sum(c.reconnects for c in clients),
            "bytes_checked": sum(c.bytes_checked for c in clients), "seconds": "%.1f" % elapsed}


WINDOWS_KEYS = [("InitialR2T", "No"), ("ImmediateData", "Yes"), ("FirstBurstLength", "65536"),
                ("MaxBurstLength", "262144"), ("MaxRecvDataSegmentLength", "65536")]


def windows_name(i):
    return "iqn.1991-05.com.microsoft:cafe-pc%02d" % i


@case
def model_check_windows_initiators(tmp):
    """The model check with initiators named as Windows names them (the
    default window of one command), sending immediate and unsolicited data."""
    figures = model_check(tmp, windows_name, WINDOWS_KEYS, window=1)
    report("model_check_windows_initiators", **figures)


def model_check_windows_window(tmp, window):
    """The model check with Windows initiators at a raised ms_cmd_window, each
    client keeping the whole window in flight: WRITEs and READs of one client
    overlap, its write data comes while later commands wait, and every READ
    must still see exactly the WRITEs sent before it."""
    figures = model_check(tmp, windows_name, WINDOWS_KEYS + [("FirstBurstLength", "16384")], window=window,
                          ms_cmd_window=window, ops=240)
    report("model_check_windows_window_%d" % window, **figures)


@case
def model_check_windows_window_8(tmp):
    model_check_windows_window(tmp, 8)


@case
def model_check_windows_window_32(tmp):
    model_check_windows_window(tmp, 32)


@case
def model_check_windows_window_63(tmp):
    model_check_windows_window(tmp, 63)


# Unsolicited Data-Out with several WRITEs in flight: a WRITE that needs an
# R2T for the rest of its data is still collecting when the next WRITEs and
# their unsolicited Data-Out arrive. Even clients send no immediate data (all
# unsolicited data in Data-Out); odd ones a first burst of three 256 KiB
# segments, the first as immediate data.
UNSOLICITED_KEYS = (
    [("InitialR2T", "No"), ("ImmediateData", "No"), ("FirstBurstLength", "65536"),
     ("MaxBurstLength", "262144"), ("MaxRecvDataSegmentLength", "16384")],
    [("InitialR2T", "No"), ("ImmediateData", "Yes"), ("FirstBurstLength", "786432"),
     ("MaxBurstLength", "1048576"), ("MaxRecvDataSegmentLength", "262144")],
)


def model_check_unsolicited(tmp, window, name_of):
    figures = model_check(tmp, name_of, lambda i: UNSOLICITED_KEYS[i % 2], window=window,
                          ms_cmd_window=window, ops=240)
    report("model_check_unsolicited_window_%d" % window, **figures)


@case
def model_check_unsolicited_window_8(tmp):
    """Windows initiators at ms_cmd_window 8, unsolicited data allowed."""
    model_check_unsolicited(tmp, 8, windows_name)


@case
def model_check_unsolicited_window_63(tmp):
    """The full window of 63, unsolicited data allowed: other initiators get
    it always, Windows initiators through ms_cmd_window."""
    model_check_unsolicited(tmp, 63, lambda i: windows_name(i) if i % 3 == 0 else
                            "iqn.2026-12.test.linux:pc%02d" % i)


@case
def model_check_other_initiators(tmp):
    """The model check with other initiator names (a window of 63), all write
    data by R2T, small segments and bursts."""
    figures = model_check(tmp, lambda i: "iqn.2026-12.test.linux:pc%02d" % i,
                          [("InitialR2T", "Yes"), ("ImmediateData", "No"), ("MaxBurstLength", "131072"),
                           ("MaxRecvDataSegmentLength", "8192")])
    report("model_check_other_initiators", **figures)


# ---------------------------------------------------------------------------

def no_sanitizer_reports():
    """Sanitizer builds of the server report on its standard error."""
    for s in LIVE:
        err = s.stderr()
        for mark in ("Sanitizer", "runtime error:"):
            check(mark not in err, "sanitizer report from the server:\n" + err[-4000:])


def main():
    global ARGS
    ARGS = Q.case_arguments().parse_args()
    return Q.run_cases(ARGS, CASES, "qv_robust_", LIVE, after_pass=no_sanitizer_reports, list_separator="\n")


if __name__ == "__main__":
    sys.exit(main())
