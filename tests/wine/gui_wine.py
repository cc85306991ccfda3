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
  menu_over_iscsi          the menu shows the catalogue of a disk the
                           Windows sharetgt.exe serves, read over iSCSI,
                           launches its game with a .reg pre-run and billing
                           into the encrypted records file.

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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_wine import Fail, check, log, wait_until, win_path, free_port, listening  # noqa: E402  (the shared waits)

ARGS = None
PROCS = []  # ended by pid when the case finishes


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
    if screen:
        env["DISPLAY"] = screen.display
    else:
        env.pop("DISPLAY", None)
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
    check(rc == 2 and "unknown option '--no-such-option'" in out and "gamemenu --help" in out,
          "gamemenu.exe --no-such-option: rc %d, %r" % (rc, out))
    log("gamemenu.exe from the deployed folder starts Qt and checks its arguments")


def tool(cmd, timeout=180):
    r = subprocess.run(cmd, capture_output=True, timeout=timeout, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    check(r.returncode == 0, "%s: %s" % (" ".join(cmd), (r.stdout + r.stderr).decode(errors="replace")))
    return r.stdout.decode(errors="replace")


IQN = "iqn.2026-12.test.qvshare:menu"
DB_KEY = "2580147"


def case_menu_over_iscsi(tmp):
    """The menu shows the catalogue of a disk the Windows sharetgt.exe serves:
    a FAT32 image with the server's catalogue copy, a game (a small program
    that records its arguments) and its .reg pre-run is served by the deployed
    sharetgt.exe under Wine; a Linux initiator reads the disk over iSCSI
    (qemu-img) and its files (mtools) become drive G: of the Wine prefix, the
    way a client PC's initiator gives it a letter. The menu test program then
    finds the catalogue there, starts the game with billing on and the .reg
    imported, and records the session; checked from Linux: the game's
    arguments, the registry value and the encrypted records file."""
    check(ARGS.menu_test and ARGS.argrec, "--menu-test and --argrec are needed")
    # The shared disk, as the server's settings save leaves it: a catalogue
    # copy at the root in GBK, the game and its pre-run.
    image = os.path.join(tmp, "games.img")
    tool([ARGS.mkfs, "-F", "32", "-C", image, str(40 * 1024)])
    files = os.path.join(tmp, "files")
    os.makedirs(files)
    with open(os.path.join(files, "qv_game.ini"), "wb") as f:
        f.write("[gamemi]\r\ndirpami=D:\\\r\n[pagea]\r\n"
                "a0=英雄传奇;D:\\games\\hero.exe;--fast;D:\\setup\\hero.reg;网游;\r\n"
                "[gamepage]\r\na0=网游\r\n".encode("gbk"))
    with open(os.path.join(files, "hero.reg"), "wb") as f:
        f.write(b"REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\qvtest\\hero]\r\n\"installed\"=\"1\"\r\n")
    mt = ["-i", image]
    tool(["mmd"] + mt + ["::/games", "::/setup"])
    tool(["mcopy"] + mt + [os.path.join(files, "qv_game.ini"), "::/qv_game.ini"])
    tool(["mcopy"] + mt + [ARGS.argrec, "::/games/hero.exe"])
    tool(["mcopy"] + mt + [os.path.join(files, "hero.reg"), "::/setup/hero.reg"])

    # The client's drive letter exists before the prefix's session starts:
    # Wine learns its drives when the session begins (a letter added later
    # is not listed by GetLogicalDrives), as Windows learns of a disk that
    # the initiator brings in. Its files come once the disk has been read.
    drive_dir = os.path.join(tmp, "drive-g")
    os.makedirs(drive_dir)
    dosdevice = os.path.join(ARGS.prefix, "dosdevices", "g:")
    if os.path.lexists(dosdevice):
        os.remove(dosdevice)
    os.symlink(drive_dir, dosdevice)
    CLEANUPS.append(lambda: os.remove(dosdevice))
    if ARGS.wineserver:
        # The prefix is this test's alone (a lock in CMake): a session left
        # from the case before ends here, so the next one sees the letter.
        subprocess.run([ARGS.wineserver, "-k"], env=dict(os.environ, WINEPREFIX=ARGS.prefix), timeout=60)
        subprocess.run([ARGS.wineserver, "-w"], env=dict(os.environ, WINEPREFIX=ARGS.prefix), timeout=60)

    # The Windows server (on the case's screen too: the prefix's desktop is
    # made by the first program that needs one).
    screen = Screen(tmp)
    env = wine_env(screen)
    server = deployed_copy(tmp, "server")
    home = os.path.join(tmp, "srvhome")
    os.makedirs(home)
    port = free_port()
    with open(os.path.join(home, "qv_game.ini"), "w", newline="\r\n") as f:
        f.write("\n".join(["[shuben]", "a0=games;D:\\;1;0;games;", "[drivemap]", "D=%s;;" % win_path(image),
                           "[iscsi]", "target_iqn=" + IQN, "listen=127.0.0.1", "port=%d" % port]) + "\n")
    err = open(os.path.join(tmp, "server.txt"), "wb")
    srv = subprocess.Popen([ARGS.wine, os.path.join(server, "sharetgt.exe"), "--home", win_path(home), "--headless"],
                           stdout=err, stderr=err, stdin=subprocess.DEVNULL, env=env)
    PROCS.append(srv)
    wait_until(lambda: listening(port) or srv.poll() is not None, 90, "sharetgt.exe to listen")
    check(srv.poll() is None, "sharetgt.exe ended: " + open(os.path.join(tmp, "server.txt"), "rb").read()[-2000:]
          .decode(errors="replace"))
    log("sharetgt.exe serves the games disk on 127.0.0.1:%d" % port)

    # The client PC reads the disk over iSCSI; its files get a drive letter.
    disk = os.path.join(tmp, "client-view.img")
    tool(["qemu-img", "convert", "-O", "raw", "iscsi://127.0.0.1:%d/%s/0" % (port, IQN), disk], timeout=300)
    tool(["mcopy", "-s", "-i", disk, "::/qv_game.ini", "::/games", "::/setup", drive_dir])
    log("the disk read over iSCSI holds %s" % sorted(os.listdir(drive_dir)))

    # The menu, on the Windows platform plugin of the virtual screen.
    menu_home = os.path.join(tmp, "menu")
    os.makedirs(menu_home)
    menv = wine_env(screen)
    menv.pop("QV_WINE_BARE")  # a test program of the build tree: Qt from there
    menv.update({"QV_WINE_MENU_HOME": win_path(menu_home) + "\\", "QV_WINE_DRIVE": "G", "QV_DB_PASSWORD": DB_KEY,
                 "QT_QPA_PLATFORM": "windows"})
    rc, out = run_wine([ARGS.menu_test], menv, timeout=300)
    check(rc == 0, "menu_wine_test.exe failed (%d):\n%s" % (rc, out[-4000:]))
    log("the menu showed the server's catalogue, imported the .reg, started the game and billed the session")

    with open(os.path.join(drive_dir, "games", "hero.exe.args"), encoding="utf-8") as f:
        got = f.read()
        check(got.split("\n")[:2] == ["1", "--fast"], "the game's arguments: %r" % got)
    rc, out = run_wine(["reg", "query", "HKCU\\Software\\qvtest\\hero", "/v", "installed"], menv)
    check(rc == 0 and "installed" in out and "1" in out.split("installed")[1], "registry value: " + out)
    r = subprocess.run(["sqlcipher", os.path.join(menu_home, "data", "qvdata.dat")],
                       input=("PRAGMA key = '%s';\nSELECT count(*), yesExited FROM JILU;\n" % DB_KEY).encode(),
                       capture_output=True, timeout=60)
    check(r.stdout.decode().strip() == "1|1", "the records file read on Linux: %r %r" % (r.stdout, r.stderr))
    with open(os.path.join(menu_home, "data", "qvdata.dat"), "rb") as f:
        check(not f.read(16).startswith(b"SQLite format 3"), "the records file is not encrypted")
    log("checked from Linux: the game's arguments, the registry value, one ended session in the encrypted records")


CASES = {"deployed_programs_start": case_deployed_programs_start, "menu_over_iscsi": case_menu_over_iscsi}
CLEANUPS = []


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine")
    ap.add_argument("--deploy")
    ap.add_argument("--prefix")
    ap.add_argument("--menu-test")
    ap.add_argument("--argrec")
    ap.add_argument("--mkfs", default="mkfs.fat")
    ap.add_argument("--wineserver", default="")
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
        for c in CLEANUPS:
            c()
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
