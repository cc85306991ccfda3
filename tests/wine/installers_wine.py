#!/usr/bin/env python3
"""The two Windows installers, run silently (/S) under Wine in a prefix of
their own, as a café would run them:

  server  qvshare-server-*-setup.exe into a folder that already holds a
          configuration with a shared disk (it is kept): every file of the
          deployed folder is installed, the service qvshare is registered and
          running and answers `sharetgt.exe status`, a client's write makes
          its overlay, the Start-menu entries and the uninstall entry exist.
          The silent uninstaller stops and removes the service, removes the
          programs, the entries and the uninstall entry, and leaves the
          configuration, the log and the client's overlay in place.
  client  qvshare-menu-*-setup.exe: every file of the deployed folder in
          C:\\qvmenu, the start at logon (the Run value qvshar and the menu's
          setting autoexec=1, as its settings dialog writes them), and the
          installed gamemenu.exe starts: its window comes up on a virtual
          screen. The silent uninstaller removes the programs and the Run
          value and keeps the menu's settings and records.

    installers_wine.py --wine WINE_RUN --wineserver WINESERVER --installers DIR
                       --deploy DIR --mkfs mkfs.fat --case server|client | --list

Every wait is bounded; every process started here is ended by its pid.
"""
import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_wine import Fail, check, log, wait_until, win_path, free_port  # noqa: E402  (the shared waits)

ARGS = None
PROCS = []
IQN = "iqn.2026-12.test.qvshare:setup"
START_MENU = "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"


class Prefix:
    """A scratch Wine prefix of the case; every program of it has ended when
    the case is over."""

    def __init__(self, tmp):
        self.path = os.path.join(tmp, "prefix")
        self.env = dict(os.environ, QV_WINEPREFIX=self.path, QV_WINE_BARE="1")
        for k in ("DISPLAY", "QT_QPA_PLATFORM", "QT_PLUGIN_PATH", "WINEPATH"):
            self.env.pop(k, None)

    def run(self, args, timeout=300, env=None):
        """Runs a program to its end; output through a file (Wine's services
        inherit the handles of the program that starts them)."""
        with tempfile.TemporaryFile() as out:
            r = subprocess.run([ARGS.wine] + args, stdout=out, stderr=out, stdin=subprocess.DEVNULL,
                               timeout=timeout, env=env or self.env)
            out.seek(0)
            return r.returncode, out.read().decode("utf-8", errors="replace").strip()

    def keep_session(self):
        """Wine ends a prefix's session (its service manager, and the services
        with it) a moment after its last program: a waiting cmd keeps one
        session, as a running Windows keeps its services, for the whole case."""
        keeper = subprocess.Popen([ARGS.wine, "cmd"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=self.env)
        PROCS.append(keeper)

    def drive_c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)

    def end(self):
        subprocess.run([ARGS.wineserver, "-k"], env=dict(os.environ, WINEPREFIX=self.path), timeout=60)


def installer(label):
    found = glob.glob(os.path.join(ARGS.installers, "qvshare-%s-*-setup.exe" % label))
    check(len(found) == 1, "installer qvshare-%s-*-setup.exe: found %s" % (label, found))
    return found[0]


def deployed_files(name):
    with open(os.path.join(ARGS.deploy, name + ".files")) as f:
        return [l.strip() for l in f if l.strip()]


def reg_value(prefix, key, value):
    """A string value of the registry, or None. Read through `reg export`,
    which writes UTF-16: `reg query` prints in the console's code page, where
    Chinese text does not survive."""
    fd, path = tempfile.mkstemp(suffix=".reg")
    os.close(fd)
    try:
        rc, _ = prefix.run(["reg", "export", key, "Z:" + path.replace("/", "\\"), "/y"])
        if rc != 0:
            return None
        with open(path, "rb") as f:
            text = f.read().decode("utf-16", errors="replace")
    finally:
        os.unlink(path)
    name = '"%s"="' % value
    for line in text.splitlines():
        if line.startswith(name) and line.endswith('"'):
            return line[len(name):-1].replace('\\"', '"').replace("\\\\", "\\")
    return None


def service_state(prefix):
    rc, out = prefix.run(["sc", "query", "qvshare"])
    for state in ("RUNNING", "STOPPED", "START_PENDING", "STOP_PENDING"):
        if " " + state in out:
            return state
    return "absent" if rc != 0 else out


def case_server(tmp):
    prefix = Prefix(tmp)
    try:
        run_server(tmp, prefix)
    finally:
        prefix.end()


def run_server(tmp, prefix):
    # An existing installation's configuration with one shared disk, an image.
    image = os.path.join(tmp, "games.img")
    subprocess.run([ARGS.mkfs, "-F", "32", "-C", image, str(40 * 1024)], check=True, capture_output=True, timeout=60)
    rc, _ = prefix.run(["cmd", "/c", "exit"])  # the prefix, made once
    prefix.keep_session()
    inst = prefix.drive_c("qvtest", "server")
    os.makedirs(inst)
    port = free_port()
    config = "\r\n".join(["[shuben]", "a0=games;D:\\;1;0;games;", "[drivemap]", "D=%s;;" % win_path(image),
                          "[iscsi]", "target_iqn=" + IQN, "listen=127.0.0.1", "port=%d" % port]) + "\r\n"
    with open(os.path.join(inst, "qv_game.ini"), "w", newline="") as f:
        f.write(config)

    rc, out = prefix.run([installer("server"), "/S", "/D=C:\\qvtest\\server"], timeout=600)
    check(rc == 0, "the server installer ended with %d: %s" % (rc, out))
    prefix_files = set()
    for root, _, names in os.walk(inst):
        for n in names:
            prefix_files.add(os.path.relpath(os.path.join(root, n), inst).replace(os.sep, "/"))
    for f in deployed_files("server") + ["uninstall.exe"]:
        check(f in prefix_files, "not installed: " + f)
    with open(os.path.join(inst, "qv_game.ini"), newline="") as f:
        check(f.read() == config, "the installer changed the existing configuration")
    menu = os.path.join(prefix.path, START_MENU, "澄川极速游戏共享")
    check(os.path.isfile(os.path.join(menu, "控制台.lnk")) and os.path.isfile(os.path.join(menu, "卸载.lnk")),
          "Start-menu entries: %s" % (os.listdir(menu) if os.path.isdir(menu) else "no folder"))
    uninst_key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\qvshare-server"
    check(reg_value(prefix, uninst_key, "DisplayName") == "澄川极速游戏共享", "the uninstall entry")
    log("installed: %d files, Start-menu entries, the uninstall entry; the configuration kept" % len(prefix_files))

    sharetgt = "C:\\qvtest\\server\\sharetgt.exe"
    wait_until(lambda: service_state(prefix) == "RUNNING", 60, "the service qvshare to run")
    rc, out = prefix.run([sharetgt, "--home", "C:\\qvtest\\server", "status"], timeout=60)
    check(rc == 0 and ("127.0.0.1:%d" % port) in out, "sharetgt.exe status: rc %d, %r" % (rc, out))
    log("the service qvshare runs and answers status")

    # A client's write makes its overlay in the installation's data folder.
    url = "iscsi://127.0.0.1:%d/%s/0" % (port, IQN)
    r = subprocess.run(["qemu-io", "-f", "raw", "-c", "write -P 0x5a 1M 4k", url], capture_output=True, timeout=120)
    check(r.returncode == 0, "qemu-io write: %s" % (r.stdout + r.stderr).decode(errors="replace"))
    data = os.path.join(inst, "data")
    wait_until(lambda: os.path.isdir(data) and any(n.endswith(".dat") for n in os.listdir(data)), 30,
               "the client's overlay")
    overlays = sorted(n for n in os.listdir(data) if n.endswith(".dat"))
    log("a client's write made its overlay %s" % overlays)

    # The uninstaller runs on from a copy of itself: its last steps are
    # awaited by their results.
    rc, out = prefix.run(["C:\\qvtest\\server\\uninstall.exe", "/S"], timeout=300)
    check(rc == 0, "the uninstaller ended with %d: %s" % (rc, out))
    wait_until(lambda: reg_value(prefix, uninst_key, "DisplayName") is None, 180, "the uninstaller to finish")
    wait_until(lambda: not os.path.exists(menu), 60, "the Start-menu entries to go")
    check(service_state(prefix) == "absent", "the service is still registered: " + service_state(prefix))
    left = set()
    for root, _, names in os.walk(inst):
        for n in names:
            left.add(os.path.relpath(os.path.join(root, n), inst).replace(os.sep, "/"))
    for f in deployed_files("server") + ["uninstall.exe"]:
        check(f not in left, "left behind: " + f)
    check("qv_game.ini" in left, "the configuration was removed")
    check("mylog.txt" in left, "the log was removed")
    for o in overlays:
        check("data/" + o in left, "the overlay %s was removed" % o)
    log("uninstalled: service and programs gone; configuration, log and overlays %s kept" % overlays)


def case_client(tmp):
    prefix = Prefix(tmp)
    xvfb = None
    try:
        n = 140
        while os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
            n += 1
        xvfb = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        PROCS.append(xvfb)
        wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n), 30, "Xvfb")
        prefix.env["DISPLAY"] = ":%d" % n
        run_client(tmp, prefix, ":%d" % n)
    finally:
        prefix.end()


def run_client(tmp, prefix, display):
    rc, out = prefix.run([installer("menu"), "/S"], timeout=600)
    check(rc == 0, "the menu installer ended with %d: %s" % (rc, out))
    inst = prefix.drive_c("qvmenu")
    for f in deployed_files("client") + ["uninstall.exe"]:
        check(os.path.isfile(os.path.join(inst, f)), "not installed: " + f)
    run_key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
    check(reg_value(prefix, run_key, "qvshar") == '"C:\\qvmenu\\gamemenu.exe"',
          "the Run value qvshar: %r" % reg_value(prefix, run_key, "qvshar"))
    with open(os.path.join(inst, "qv_game.ini"), "rb") as f:
        ini = f.read().decode("gbk")
    check("[sysset]" in ini and "autoexec=1" in ini, "the menu's autoexec setting: %r" % ini)
    log("installed into C:\\qvmenu with the start at logon")

    # The installed menu starts: its window shows on the screen.
    out = open(os.path.join(tmp, "menu.txt"), "wb")
    menu = subprocess.Popen([ARGS.wine, "C:\\qvmenu\\gamemenu.exe"], stdout=out, stderr=out,
                            stdin=subprocess.DEVNULL, env=prefix.env)
    PROCS.append(menu)

    def window_shown():
        check(menu.poll() is None, "gamemenu.exe ended (exit %s): %s" % (
            menu.returncode, open(os.path.join(tmp, "menu.txt"), "rb").read()[-2000:]))
        r = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, timeout=30,
                           env=dict(os.environ, DISPLAY=display))
        return "澄川极速游戏共享游戏菜单" in r.stdout.decode("utf-8", errors="replace")
    wait_until(window_shown, 120, "the menu's window")
    log("the installed gamemenu.exe shows its window")
    os.kill(menu.pid, signal.SIGKILL)
    menu.wait(timeout=30)
    # What the menu made while it ran stays: its records database.
    check(os.path.isfile(os.path.join(inst, "data", "qvdata.dat")), "the menu made no records file")

    uninst_key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\qvshare-menu"
    check(reg_value(prefix, uninst_key, "DisplayName") == "澄川极速游戏共享游戏菜单", "the uninstall entry")
    rc, out = prefix.run(["C:\\qvmenu\\uninstall.exe", "/S"], timeout=300)
    check(rc == 0, "the uninstaller ended with %d: %s" % (rc, out))
    wait_until(lambda: reg_value(prefix, uninst_key, "DisplayName") is None, 180, "the uninstaller to finish")
    wait_until(lambda: not os.path.exists(os.path.join(inst, "uninstall.exe")), 60, "uninstall.exe to go")
    for f in deployed_files("client") + ["uninstall.exe"]:
        check(not os.path.exists(os.path.join(inst, f)), "left behind: " + f)
    check(reg_value(prefix, run_key, "qvshar") is None, "the Run value qvshar is still there")
    check(os.path.isfile(os.path.join(inst, "qv_game.ini")), "the menu's settings were removed")
    check(os.path.isfile(os.path.join(inst, "data", "qvdata.dat")), "the billing records were removed")
    log("uninstalled: programs and the Run value gone; settings and records kept")


CASES = {"server": case_server, "client": case_client}


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine")
    ap.add_argument("--wineserver")
    ap.add_argument("--installers")
    ap.add_argument("--deploy")
    ap.add_argument("--mkfs", default="mkfs.fat")
    ap.add_argument("--case")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--keep", action="store_true")
    ARGS = ap.parse_args()
    if ARGS.list:
        print("\n".join(CASES))
        return 0
    tmp = tempfile.mkdtemp(prefix="qvsetup-")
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
