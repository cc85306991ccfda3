#!/usr/bin/env python3
"""The Windows window programs under Wine on a virtual screen (Xvfb), run
from copies of their deployed folders (build-mingw/deploy/server, client)
with nothing of the build tree on their search paths: what a café PC runs.
One case per CTest test:

  deployed_programs_start  sharetgtw.exe comes up (it answers command 126
                           sent by sharetgt.exe from the same folder) and
                           ends on command 123; gamemenu.exe loads Qt, its
                           platform plugin and translation and reaches its
                           own argument check.

    gui_wine.py --wine WINE_RUN --deploy DIR --prefix WINEPREFIX --case NAME | --list

The cases share a Wine prefix of their own (--prefix), not the one of the
tests without a screen: a prefix's desktop belongs to the display it was
first opened on.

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

ARGS = None
PROCS = []  # ended by pid when the case finishes
T0 = time.monotonic()


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def log(msg):
    print("[%6.1fs] %s" % (time.monotonic() - T0, msg), flush=True)


def win_path(path):
    """Wine's Z: drive is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wait_until(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.1)
    raise Fail("timed out waiting for " + what)


class Screen:
    """An Xvfb display of its own for the case."""

    def __init__(self, tmp):
        n = 120
        while os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
            n += 1
        self.display = ":%d" % n
        self.log = open(os.path.join(tmp, "xvfb.log"), "wb")
        self.proc = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                                     stdout=self.log, stderr=self.log)
        PROCS.append(self.proc)
        wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n) or self.proc.poll() is not None, 30,
                   "Xvfb")
        check(self.proc.poll() is None, "Xvfb did not start")


def wine_env(screen):
    env = dict(os.environ)
    env["DISPLAY"] = screen.display
    env["QV_WINE_BARE"] = "1"  # only what the deployed folder holds
    env["QV_WINEPREFIX"] = ARGS.prefix
    for k in ("QT_QPA_PLATFORM", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "WINEPATH"):
        env.pop(k, None)
    return env


def deployed_copy(tmp, name):
    dest = os.path.join(tmp, name)
    shutil.copytree(os.path.join(ARGS.deploy, name), dest)
    return dest


def run_wine(args, env, timeout=120):
    """Runs a Windows program to its end; (exit code, its output). The output
    goes through a file, not a pipe: a program that starts Wine's own
    services (the first of a session does) hands them its handles, and a pipe
    would then stay open after the program has ended."""
    with tempfile.TemporaryFile() as out:
        r = subprocess.run([ARGS.wine] + args, stdout=out, stderr=out, stdin=subprocess.DEVNULL,
                           timeout=timeout, env=env)
        out.seek(0)
        return r.returncode, out.read().decode(errors="replace").strip()


def case_deployed_programs_start(tmp):
    screen = Screen(tmp)
    env = wine_env(screen)
    server = deployed_copy(tmp, "server")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    err = open(os.path.join(tmp, "console.txt"), "wb")
    console = subprocess.Popen([ARGS.wine, os.path.join(server, "sharetgtw.exe"), "--home", win_path(home)],
                               stdout=err, stderr=err, stdin=subprocess.DEVNULL, env=env)
    PROCS.append(console)
    sharetgt = os.path.join(server, "sharetgt.exe")

    def answers():
        check(console.poll() is None, "sharetgtw.exe ended at start (exit %s): %s"
              % (console.returncode, open(os.path.join(tmp, "console.txt"), "rb").read()[-2000:]))
        rc, out = run_wine([sharetgt, "--home", win_path(home), "--send", "126"], env, timeout=60)
        return rc == 0 and out == "126 OK"
    wait_until(answers, 90, "the console window to answer command 126")
    log("sharetgtw.exe from the deployed folder is up and answers 126")
    rc, out = run_wine([sharetgt, "--home", win_path(home), "--send", "123"], env, timeout=60)
    check(rc == 0 and out == "124 yes close", "--send 123: rc %d, %r" % (rc, out))
    try:
        code = console.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise Fail("sharetgtw.exe did not end after command 123")
    check(code == 0, "sharetgtw.exe exit code %s after command 123" % code)
    log("command 123 ends it, exit code 0")

    client = deployed_copy(tmp, "client")
    rc, out = run_wine([os.path.join(client, "gamemenu.exe"), "--no-such-option"], env, timeout=90)
    check(rc == 2 and "usage: gamemenu" in out, "gamemenu.exe --no-such-option: rc %d, %r" % (rc, out))
    log("gamemenu.exe from the deployed folder starts Qt and checks its arguments")


CASES = {"deployed_programs_start": case_deployed_programs_start}


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine")
    ap.add_argument("--deploy")
    ap.add_argument("--prefix")
    ap.add_argument("--case")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--keep", action="store_true")
    ARGS = ap.parse_args()
    if ARGS.list:
        print("\n".join(CASES))
        return 0
    tmp = tempfile.mkdtemp(prefix="qvwinegui-")
    try:
        CASES[ARGS.case](tmp)
        log("PASS")
        return 0
    except Exception as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        for p in reversed(PROCS):
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
                p.wait(timeout=10)
        if ARGS.keep:
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
