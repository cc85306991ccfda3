#!/usr/bin/env python3
"""sharetgt.exe as a Chinese café installs it, under Wine: the program in a
folder named 网吧, its home folder, overlay folder and disk image named in
Chinese, the configuration in GBK and then in UTF-8. Each run checks that
--home finds the folder, the CHAP account of the file is in force, an
overlay written by a client is listed by "overlay list", and named commands
reach the server whatever letter case the folder is typed in; the GBK run
also installs the program in 网吧 as the Windows service and drives it.

    text_wine.py --wine WINE_RUN --sharetgt sharetgt.exe --mkfs mkfs.fat [--keep]

Every wait is bounded; every process started here is ended by its pid.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_wine as e2e  # noqa: E402  (the shared waits and tools)
from e2e_wine import check, log, wait_until, listening, free_port, win_path, tool  # noqa: E402

TARGET_IQN = "iqn.2026-12.test.qvshare:wangba"
CHAP_USER, CHAP_SECRET = "网吧客户机", "s3cret-gameroom"
CHAP_ENV = {"LIBISCSI_CHAP_USERNAME": CHAP_USER, "LIBISCSI_CHAP_PASSWORD": CHAP_SECRET}
ARGS = None
RUNNING = []  # server processes, ended by pid when the run finishes
SERVICES = []  # program files installed as the service, removed when the run finishes
KEEPERS = []


def wine(*args, timeout=120):
    r = subprocess.run([ARGS.wine] + [str(a) for a in args], capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", errors="replace"), r.stderr.decode("utf-8", errors="replace")


class Cafe:
    """One installation: tmp/网吧/sharetgt.exe, home tmp/网吧/服务器设置,
    overlays in tmp/覆盖 文件, the shared disk tmp/游戏盘.img."""

    def __init__(self, tmp, encoding):
        self.program_folder = os.path.join(tmp, "网吧")
        self.exe = os.path.join(self.program_folder, "sharetgt.exe")
        self.home = os.path.join(self.program_folder, "服务器设置")
        self.overlays = os.path.join(tmp, "覆盖 文件")
        self.image = os.path.join(tmp, "游戏盘.img")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.overlays, exist_ok=True)
        if not os.path.exists(self.exe):
            shutil.copy(ARGS.sharetgt, self.exe)
        if not os.path.exists(self.image):
            subprocess.run([ARGS.mkfs, "-F", "32", "-C", self.image, str(40 * 1024)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.port = free_port()
        lines = ["[liptahs]", "lipaths=" + win_path(self.overlays),
                 "[shuben]", "a0=游戏盘;D:\\;1;0;游戏共享;",
                 "[gamepage]", "a0=网络游戏",
                 "[drivemap]", "D=%s;;" % win_path(self.image),
                 "[iscsi]", "target_iqn=" + TARGET_IQN, "listen=127.0.0.1", "port=%d" % self.port,
                 "chap_user=" + CHAP_USER, "chap_secret=" + CHAP_SECRET]
        with open(os.path.join(self.home, "qv_game.ini"), "wb") as f:
            f.write(("\r\n".join(lines) + "\r\n").encode(encoding))
        self.proc = None

    def run(self, *args, home=None):
        return wine(self.exe, "--home", home or win_path(self.home), *args)

    def start(self):
        err = open(os.path.join(self.home, "stderr.txt"), "ab")
        self.proc = subprocess.Popen([ARGS.wine, self.exe, "--home", win_path(self.home), "--headless"],
                                     stdout=err, stderr=err, stdin=subprocess.DEVNULL)
        RUNNING.append(self.proc)
        wait_until(lambda: listening(self.port) or self.proc.poll() is not None, 60, "the listener")
        check(self.proc.poll() is None, "server exited at start: " + self.stderr())

    def stderr(self):
        try:
            with open(os.path.join(self.home, "stderr.txt"), "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            return ""

    def url(self, lun=0):
        return "iscsi://127.0.0.1:%d/%s/%d" % (self.port, TARGET_IQN, lun)


def spellings(path):
    """The same folder as an operator may type it: other letter case, '/'
    separators, a trailing separator."""
    p = win_path(path)
    return [p.upper(), p.lower(), p.replace("\\", "/"), p + "\\"]


def serve_and_check(cafe, label):
    rc, out, err = cafe.run("--check-config")
    check(rc == 0, "%s: --check-config in %s: rc %d\n%s%s" % (label, cafe.home, rc, out, err))
    cafe.start()
    log("%s: sharetgt.exe in 网吧 serves with --home 服务器设置" % label)

    rc, out = tool(["iscsi-inq", cafe.url()], timeout=60)
    check(rc != 0, "%s: a login without CHAP was accepted (the file's CHAP account is not in force)" % label)
    rc, out = tool(["iscsi-inq", cafe.url()], env=CHAP_ENV, timeout=60)
    check(rc == 0, "%s: CHAP login as %s failed: %s" % (label, CHAP_USER, out))
    log("%s: CHAP account 网吧客户机 in force" % label)

    rc, out = tool(["qemu-io", "-f", "raw", "-c", "write -P 0x5a 1048576 4096", cafe.url()], env=CHAP_ENV,
                   timeout=120)
    check(rc == 0, "%s: qemu-io write failed: %s" % (label, out))
    rc, out, err = cafe.run("overlay", "list")
    check(rc == 0 and "127.0.0.1" in out and "覆盖 文件" in out,
          "%s: overlay list does not show the client's overlay in 覆盖 文件: rc %d\n%s%s" % (label, rc, out, err))
    log("%s: overlay list finds 127.0.0.1's overlay in 覆盖 文件" % label)

    for home in spellings(cafe.home):
        rc, out, err = cafe.run("status", home=home)
        check(rc == 0 and TARGET_IQN in out, "%s: status with --home %s: rc %d\n%s%s" % (label, home, rc, out, err))
    log("%s: named commands reach the server with the folder in any letter case" % label)

    rc, out, err = cafe.run("stop")
    check(rc == 0, "%s: stop: rc %d %s%s" % (label, rc, out, err))
    try:
        code = cafe.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise e2e.Fail("%s: the server did not end after stop" % label)
    check(code == 0, "%s: exit code %s after stop" % (label, code))


class ServiceRunner:
    """What e2e.service_control needs: sc run in this prefix."""

    def wine_run(self, *args):
        rc, out, err = wine(*args)
        return rc, (out + err).strip()


def service_from_cafe(cafe):
    wine(cafe.exe, "--uninstall-service")  # a run that died earlier may have left it
    rc, out, err = cafe.run("--install-service")
    check(rc == 0, "--install-service from 网吧: %s%s" % (out, err))
    SERVICES.append(cafe.exe)
    sc = ServiceRunner()
    ok, said = e2e.service_control(sc, "start", ("RUNNING",))
    check(ok, "sc start qvshare (program in 网吧): " + said)
    wait_until(lambda: listening(cafe.port), 60, "the service's listener")
    rc, out = tool(["iscsi-inq", cafe.url()], env=CHAP_ENV, timeout=60)
    check(rc == 0, "CHAP login to the service failed: " + out)
    rc, out, err = cafe.run("status", home=spellings(cafe.home)[0])
    check(rc == 0 and TARGET_IQN in out, "status to the service: rc %d\n%s%s" % (rc, out, err))
    ok, said = e2e.service_control(sc, "stop", ("STOPPED",))
    check(ok, "sc stop qvshare: " + said)
    rc, out, err = wine(cafe.exe, "--uninstall-service")
    check(rc == 0, "--uninstall-service: " + out + err)
    SERVICES.remove(cafe.exe)
    log("as a service installed from 网吧: serves with CHAP, answers named commands, stops")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--sharetgt", required=True)
    ap.add_argument("--mkfs", default="mkfs.fat")
    ap.add_argument("--keep", action="store_true")
    ARGS = ap.parse_args()
    e2e.ARGS = ARGS
    e2e.T0 = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="qvwine-text-")
    cafe = None
    try:
        # One session (one service manager) for the whole run.
        KEEPERS.append(e2e.keep_session(ARGS.wine))
        for encoding, label in (("gbk", "GBK"), ("utf-8", "UTF-8")):
            cafe = Cafe(tmp, encoding)
            serve_and_check(cafe, label)
        cafe = Cafe(tmp, "gbk")
        service_from_cafe(cafe)
        log("PASS")
        return 0
    except Exception as ex:
        print("FAIL: %s" % ex)
        if cafe:
            print("--- stderr (tail) ---\n" + cafe.stderr()[-3000:])
        return 1
    finally:
        for p in RUNNING:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
                p.wait(timeout=10)
        for exe in SERVICES:
            wine(exe, "--uninstall-service")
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
