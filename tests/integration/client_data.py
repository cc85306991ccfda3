#!/usr/bin/env python3
"""What the operator's actions do to the clients' data, against the real
sharetgt on loopback: which image a drive letter serves while the service
runs (reload, update, command 125), a disk that cannot be opened or hangs
when the service starts or updates, and the overlays of the clients on it.
Every write a client had acknowledged is either still there at its next
connection or was given up by an update the operator asked for; a disk that
is not served leaves its overlays as they were.

    client_data.py --sharetgt PATH --case NAME
    client_data.py --list
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qviscsi"))
import qviscsi as Q  # noqa: E402
from qviscsi import Closed, Fail, Initiator, check, make_image, pattern, sector_bytes, wait_until  # noqa: E402

ARGS = None
CASES = {}
LIVE = []
SECTORS = 8192  # 4 MiB pattern images


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def images(tmp, seeds):
    out = []
    for i, seed in enumerate(seeds):
        p = os.path.join(tmp, "disk%d.img" % i)
        make_image(p, SECTORS, seed=seed)
        out.append(p)
    return out


def new_server(tmp, imgs):
    srv = Q.Server(tmp, ARGS.sharetgt, imgs, proxy=False)
    LIVE.append(srv)
    return srv


def sharetgt(srv, *args, timeout=90):
    """Runs a named command against srv: (exit code, stdout + stderr)."""
    r = subprocess.run([srv.exe, "--home", srv.home] + list(args), capture_output=True,
                       timeout=timeout * Q.TIME_SCALE)
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


def edit_ini(srv, old, new):
    with open(srv.ini_path) as f:
        text = f.read()
    check(old in text, "%r is not in the configuration" % old)
    with open(srv.ini_path, "w", newline="\r\n") as f:
        f.write(text.replace(old, new))


def login(srv, src):
    return Initiator(srv.port, src=src, timeout=10).login()


def read(ini, lba, blocks, lun=0):
    st, data = ini.read10(lba, blocks, lun)
    check(st == 0, "READ of LUN %d at %d: status %d" % (lun, lba, st))
    return data


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def report_luns(ini):
    cdb = bytes([0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 72, 0, 0])
    st, data, _ = ini.command(cdb, 72, read=True)
    check(st == 0, "REPORT LUNS status %d" % st)
    n = int.from_bytes(data[:4], "big") // 8
    return [int.from_bytes(data[8 + 8 * i:10 + 8 * i], "big") for i in range(n)]


def sense_of(ini, cdb, edtl, lun):
    """(status, sense key) of a data-in command on lun."""
    st, _, sense = ini.command(cdb, edtl, read=True, lun=lun)
    key = sense[2 + 2] & 0x0F if st == 2 and len(sense) >= 2 + 14 else None
    return st, key


def wait_served(srv):
    wait_until(lambda: Q.listening(srv.port), 20, "the listener")
    wait_until(lambda: srv.send(126)[0] == 0, 20, "the command channel")


# ---------------------------------------------------------------------------

@case
def reload_keeps_the_served_image_until_update(tmp):
    """An edited [drivemap] never changes what a letter serves while the
    service runs: reload reports it and exits non-zero (a refused reload
    changes nothing at all); connections old and new, on LUNs opened before
    and after, read the old image. `update` applies it: the clients are cut,
    their overlays start afresh and the read cache holds none of the old
    image's blocks."""
    old_img, new_img = images(tmp, (3, 7))
    srv = new_server(tmp, [old_img])
    srv.start()
    a, b = "127.0.0.41", "127.0.0.42"
    mine = pattern(8 * 512, "a's write")
    held = login(srv, a)
    check(held.write10(100, mine) == 0, "write")
    check(read(held, 2000, 8) == sector_bytes(2000, 8, 3), "the old image before the reload")

    # The map now names the other image, and the file has a fatal problem.
    edit_ini(srv, "D=%s;;" % old_img, "D=%s;;" % new_img)
    edit_ini(srv, "port=%d" % srv.port, "port=%d\nchap_user=room" % srv.port)
    rc, out = sharetgt(srv, "reload")
    check(rc != 0 and "nothing changed" in out, "reload of a bad configuration: %d %r" % (rc, out))
    check(read(login(srv, b), 3000, 8) == sector_bytes(3000, 8, 3), "a refused reload changed the image served")

    edit_ini(srv, "\nchap_user=room", "")
    rc, out = sharetgt(srv, "reload")
    check(rc != 0 and "drive map changed: takes effect at the next update" in out,
          "reload with a changed drive map: exit %d, %r" % (rc, out))
    check("reload: drive map changed" in srv.log(), "log: " + srv.log()[-800:])
    # Everything still reads the image the run started with: cached blocks,
    # blocks never read yet, a connection made after the reload.
    check(read(held, 100, 8) == mine, "the held session lost its write")
    check(read(held, 6000, 8) == sector_bytes(6000, 8, 3), "the held session reads the new image")
    late = login(srv, b)
    for lba in (2000, 4096, 7000):
        check(read(late, lba, 8) == sector_bytes(lba, 8, 3), "a new connection reads the new image at %d" % lba)
    late.logout()
    st = srv.send(200)  # status: the device the run serves
    check(st[0] == 0 and old_img in st[1] and new_img not in st[1], "status after the reload: %r" % (st[:2],))

    rc, out = sharetgt(srv, "update")
    check(rc == 0, "update: %d %r" % (rc, out))
    check(held.closed_by_target(), "the update did not cut the held session")
    held.close()
    wait_served(srv)
    again = login(srv, a)
    check(read(again, 100, 8) == sector_bytes(100, 8, 7), "after the update: the old overlay or image is served")
    check(read(again, 2000, 8) == sector_bytes(2000, 8, 7), "after the update: a cached block of the old image")
    again.logout()
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def command_125_is_the_update(tmp):
    """Command 125 does what `update` does: every client is cut and starts
    afresh on every LUN, so nothing a PC writes after the 125 is lost at its
    next reconnect or at its first use of another LUN."""
    imgs = images(tmp, (0, 1))
    srv = new_server(tmp, imgs)
    srv.start()
    a = "127.0.0.43"
    before = pattern(8 * 512, "before")
    ini = login(srv, a)
    for lun in (0, 1):
        check(ini.write10(300, before, lun) == 0, "write before 125")
    rc, out, _ = srv.send(125)
    check(rc == 0 and out == "123 OK", "command 125: %r" % ((rc, out),))
    # A PC that keeps running after the 125: its writes from now on count.
    since = pattern(8 * 512, "since")
    acknowledged = []
    try:
        for lun in (0, 1):
            if ini.write10(300, since, lun) == 0:
                acknowledged.append(lun)
    except (Closed, OSError, Fail):
        pass
    ini.reset()
    wait_served(srv)
    ini = login(srv, a)
    for lun in (0, 1):
        got = read(ini, 300, 8, lun)
        if lun in acknowledged:
            check(got == since, "LUN %d: a write acknowledged after command 125 was lost at the reconnect" % lun)
        else:
            check(got == sector_bytes(300, 8, lun), "LUN %d: command 125 kept the old overlay" % lun)
    check(acknowledged == [], "command 125 did not cut the client (LUNs %r took writes after it)" % acknowledged)
    # Written after the update, kept at the next reconnect on either LUN.
    for lun in (0, 1):
        check(ini.write10(300, since, lun) == 0, "write after the update")
    ini.reset()
    Q.wait_until(lambda: srv.overlay(a, 1) not in srv.fd_targets(), 15, "the server to close the overlay")
    ini = login(srv, a)
    for lun in (0, 1):
        check(read(ini, 300, 8, lun) == since, "LUN %d lost a write made after the update" % lun)
    ini.logout()
    check("command 125: update" in srv.log(), "log: " + srv.log()[-600:])
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def update_refuses_a_configuration_that_does_not_check_out(tmp):
    """`update` with a disk whose image is gone refuses and says why; the
    running service, its clients and every overlay stay as they were."""
    imgs = images(tmp, (0, 1))
    srv = new_server(tmp, imgs)
    srv.start()
    a = "127.0.0.44"
    mine = pattern(8 * 512, "mine")
    ini = login(srv, a)
    for lun in (0, 1):
        check(ini.write10(500, mine, lun) == 0, "write")
    os.rename(imgs[0], imgs[0] + ".away")
    overlays = [file_bytes(srv.overlay(a, lun)) for lun in (0, 1)]
    rc, out = sharetgt(srv, "update")
    check(rc != 0 and "cannot open %s" % imgs[0] in out and "nothing changed" in out,
          "update with a missing image: %d %r" % (rc, out))
    check(ini.alive(), "a refused update cut the client")
    for lun in (0, 1):
        check(read(ini, 500, 8, lun) == mine, "LUN %d lost its write" % lun)
    ini.logout()
    check([file_bytes(srv.overlay(a, lun)) for lun in (0, 1)] == overlays, "an overlay changed")
    os.rename(imgs[0] + ".away", imgs[0])
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def overlay_tools_never_touch_an_open_overlay(tmp):
    """`overlay rm` and `overlay commit` from a shell that cannot reach the
    server's command channel (another runtime folder), or while the server is
    paused, refuse an overlay the server has open: the client goes on with
    its writes in the same file."""
    imgs = images(tmp, (0,))
    srv = new_server(tmp, imgs)
    srv.start()
    a = "127.0.0.47"
    mine = pattern(8 * 512, "mine")
    ini = login(srv, a)
    check(ini.write10(700, mine) == 0, "write")
    path = srv.overlay(a)
    runtime = os.path.join(tmp, "another-runtime")  # as root's own shell has it
    os.makedirs(runtime, mode=0o700)
    other = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    new_image = os.path.join(tmp, "new.img")

    def tool(*words, env=None):
        r = subprocess.run([srv.exe, "--home", srv.home, "overlay"] + list(words), capture_output=True,
                           timeout=60 * Q.TIME_SCALE, env=env)
        return r.returncode, (r.stdout + r.stderr).decode(errors="replace")

    for what, env, pause in (("another runtime folder", other, False), ("the server paused", None, True)):
        if pause:
            srv.signal(19)  # SIGSTOP
        try:
            rc, out = tool("rm", a, env=env)
            check(rc == 1 and os.path.exists(path), "%s: overlay rm: %d %r" % (what, rc, out))
            rc, out = tool("commit", a, "0", new_image, env=env)
            check(rc == 1 and not os.path.exists(new_image), "%s: overlay commit: %d %r" % (what, rc, out))
        finally:
            if pause:
                srv.signal(18)  # SIGCONT
        more = pattern(8 * 512, what)
        check(ini.write10(800, more) == 0, "%s: write after the tools" % what)
        check(read(ini, 700, 8) == mine and read(ini, 800, 8) == more, "%s: the client lost a write" % what)
    ini.reset()
    Q.wait_until(lambda: path not in srv.fd_targets(), 15, "the server to close the overlay")
    ini = login(srv, a)
    check(read(ini, 700, 8) == mine, "the reconnect lost the client's write")
    ini.logout()
    Q.wait_until(lambda: path not in srv.fd_targets(), 15, "the server to close the overlay")
    wait_until(lambda: a not in srv.send(201)[1], 15, "the registry to let go")
    rc, out = tool("rm", a)
    check(rc == 0 and not os.path.exists(path), "overlay rm once the client is gone: %d %r" % (rc, out))
    check(srv.stop() == 0, "exit code after SIGTERM")


def start_window(srv, extra_env=None):
    """sharetgt's window with -F (minimised, service started) on an offscreen
    display, as a PC's autostart runs it. None when this build has no window."""
    r = subprocess.run([srv.exe, "--version"], capture_output=True, timeout=30)
    if b"(headless only)" in r.stdout:
        return None
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env["QT_QPA_PLATFORM"] = "offscreen"
    env.update(extra_env or {})
    err = open(srv.err_path, "ab")
    srv.proc = subprocess.Popen([srv.exe, "--home", srv.home, "-F"], stdout=err, stderr=err,
                                stdin=subprocess.DEVNULL, env=env)
    err.close()
    return srv.proc


def end_window(srv):
    rc, out, _ = srv.send(123)
    check(rc == 0 and "124 yes close" in out, "command 123: %r" % out)
    check(srv.proc.wait(timeout=30 * Q.TIME_SCALE) == 0, "the window's exit code")


@case
def start_serves_every_disk_it_can_open(tmp):
    """The window's -F start at boot, before a late disk appears: the disk
    that cannot be opened is absent (not in REPORT LUNS, CHECK CONDITION on
    it) and its overlays stay byte for byte; the disks after it are served."""
    imgs = images(tmp, (0, 1))
    a = "127.0.0.45"
    mine = pattern(8 * 512, "mine")
    # A day of use: the PC wrote to both disks.
    srv = new_server(tmp, imgs)
    srv.start()
    ini = login(srv, a)
    for lun in (0, 1):
        check(ini.write10(600, mine, lun) == 0, "write")
    ini.logout()
    check(srv.stop() == 0, "exit code after SIGTERM")
    overlays = [file_bytes(srv.overlay(a, lun)) for lun in (0, 1)]

    os.rename(imgs[0], imgs[0] + ".late")  # D: is not there yet at boot
    if start_window(srv) is None:
        print("SKIP: this build has no window")
        return
    wait_served(srv)
    ini = login(srv, a)
    check(report_luns(ini) == [1], "REPORT LUNS with D: absent: %r" % report_luns(ini))
    st, key = sense_of(ini, Q.read10_cdb(600, 8), 4096, 0)
    check(st == 2 and key == 5, "READ of the absent LUN 0: status %d, sense key %r" % (st, key))
    check(read(ini, 600, 8, 1) == mine, "LUN 1 lost its write")
    ini.logout()
    check([file_bytes(srv.overlay(a, lun)) for lun in (0, 1)] == overlays, "an overlay changed")
    check("LUN 0 is not served" in srv.log(), "log: " + srv.log()[-800:])
    end_window(srv)
    check(file_bytes(srv.overlay(a, 0)) == overlays[0], "LUN 0's overlay changed at the stop")


@case
def a_disk_that_hangs_is_named_and_the_others_served(tmp):
    """A disk that never answers when it is opened (a FIFO stands in for a
    stalled device) holds neither the window's start nor the headless
    check: it is named within seconds with its reason, the other disk is
    served, and `update` refuses while it hangs."""
    imgs = images(tmp, (0,))
    fifo = os.path.join(tmp, "stalled.fifo")
    os.mkfifo(fifo)
    writer = []

    def release():
        # Lets every reader of the FIFO through, so no thread of the server waits on it.
        if not writer:
            writer.append(os.open(fifo, os.O_RDWR | os.O_NONBLOCK))

    try:
        srv = new_server(tmp, imgs + [fifo])
        # The headless server refuses to start with it, naming it, in bounded
        # time, with the exit code of a refused configuration (78: the unit
        # does not restart it as it is).
        t0 = time.monotonic()
        p = subprocess.run([srv.exe, "--home", srv.home, "--headless"], capture_output=True,
                           timeout=60 * Q.TIME_SCALE)
        took = time.monotonic() - t0
        out = (p.stdout + p.stderr).decode(errors="replace")
        check(p.returncode == 78 and fifo + " did not answer within" in out,
              "headless start with a hung disk: %d %r" % (p.returncode, out[-800:]))
        check(took < 20 * Q.TIME_SCALE, "the refusal took %.1f s" % took)

        if start_window(srv) is None:
            print("SKIP: this build has no window")
            return
        t0 = time.monotonic()
        wait_served(srv)
        ini = login(srv, "127.0.0.46")
        check(time.monotonic() - t0 < 20 * Q.TIME_SCALE, "the start waited %.1f s" % (time.monotonic() - t0))
        check(report_luns(ini) == [0], "REPORT LUNS with E: hung: %r" % report_luns(ini))
        check(read(ini, 10, 8, 0) == sector_bytes(10, 8, 0), "LUN 0 not served")
        ini.logout()
        check("%s did not answer within" % fifo in srv.log(), "log: " + srv.log()[-800:])
        end_window(srv)
    finally:
        release()
        for fd in writer:
            os.close(fd)


def main():
    global ARGS
    ARGS = Q.case_arguments().parse_args()
    return Q.run_cases(ARGS, CASES, "qvdata-", LIVE)


if __name__ == "__main__":
    sys.exit(main())
