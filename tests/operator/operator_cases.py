#!/usr/bin/env python3
"""The operator's side of sharetgt, run as a separate program the way an
administrator runs it: exit codes and messages of the command line. Every
server started here listens on 127.0.0.1 on a free port and is ended by its
pid.

    operator_cases.py --sharetgt PATH --version X.Y.Z [--shim PATH] --case NAME
    operator_cases.py --list
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qviscsi"))
import qviscsi as Q  # noqa: E402
from qviscsi import TIME_SCALE, Fail, check, free_port, listening, wait_until  # noqa: E402

ARGS = None
CASES = {}
LIVE = []  # processes started by the running case, ended by pid when it finishes


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def run(args, env=None, timeout=30):
    """Runs sharetgt with args; (exit code, stdout, stderr)."""
    e = dict(os.environ)
    e.update(env or {})
    for k, v in list(e.items()):
        if v is None:
            del e[k]
    r = subprocess.run([ARGS.sharetgt] + args, capture_output=True, timeout=timeout * TIME_SCALE, env=e,
                       stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


# ---------------------------------------------------------------------------
# The command line
# ---------------------------------------------------------------------------

@case
def command_line_table(tmp):
    """Each line: exit code and a text that must appear on stdout or stderr.
    Unknown options are errors in every mode; options come in any order."""
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    nodisplay = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "QT_QPA_PLATFORM": None}
    table = [
        (["--help"], 0, "Configuration file: " + os.path.join(home, "qv_game.ini"), None),
        (["--help"], 0, "Log file:", None),
        (["--version"], 0, "sharetgt " + ARGS.version, None),
        (["--bogus"], 2, "unknown option '--bogus'", nodisplay),
        (["--headless", "--bogus"], 2, "unknown option '--bogus'", None),
        (["--send", "126", "--bogus"], 2, "unknown option '--bogus'", None),
        (["-x"], 2, "unknown option '-x'", nodisplay),
        (["--home"], 2, "'--home' needs an argument", None),
        (["--headless", "--send", "126"], 2, "cannot be combined", None),
        (["frobnicate"], 2, "unknown command 'frobnicate'", None),
        (["--codepage", "KOI8"], 2, "unknown code page KOI8", None),
        # options in any order: --send before --home, and no server runs there
        (["--send", "125"], 1, "no sharetgt is running with the program folder " + home, None),
    ]
    # the window without a display says so instead of aborting; a build
    # without the window says that
    if "(headless only)" in run(["--version"])[1]:
        table += [([], 2, "this build has no window; use --headless", nodisplay),
                  (["-F"], 2, "this build has no window; use --headless", nodisplay)]
    else:
        table += [([], 1, "no display; use --headless", nodisplay),
                  (["-F"], 1, "no display; use --headless", nodisplay)]
    failures = []
    for args, code, text, env in table:
        full = args + ["--home", home] if args != ["--home"] else args
        rc, out, err = run(full, env=env)
        if rc != code or text not in out + err:
            failures.append("%s: exit %d (want %d), output %r (want %r)" % (" ".join(full), rc, code,
                                                                          (out + err)[-300:], text))
    check(not failures, "\n".join(failures))


# ---------------------------------------------------------------------------
# A home folder with a configuration
# ---------------------------------------------------------------------------

def make_image(path, mb=4, fill=None):
    with open(path, "wb") as f:
        if fill is None:
            f.truncate(mb << 20)
        else:
            f.write(fill)
    return path


TARGET = "iqn.2026-12.test.qvshare:op"


class Home:
    """A program folder whose qv_game.ini is built from sections; the
    defaults give one good disk on 127.0.0.1 and a free port."""

    def __init__(self, tmp, name="home"):
        self.tmp = tmp
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir, exist_ok=True)
        self.image = make_image(os.path.join(tmp, name + "-d.img"))
        self.port = free_port()
        self.sections = {
            "shuben": [("a0", "games;D:\\;1;0;test;")],
            "srvesw": [("cahesize", "16")],
            "drivemap": [("D", self.image + ";;")],
            "iscsi": [("target_iqn", TARGET), ("listen", "127.0.0.1"),
                      ("port", str(self.port))],
        }

    def set(self, section, key, value):
        items = [(k, v) for k, v in self.sections.get(section, []) if k != key]
        if value is not None:
            items.append((key, value))
        self.sections[section] = items
        return self

    def write(self, raw=None):
        path = os.path.join(self.dir, "qv_game.ini")
        if raw is None:
            lines = []
            for sec, items in self.sections.items():
                lines.append("[%s]" % sec)
                lines += ["%s=%s" % kv for kv in items]
            raw = "\r\n".join(lines) + "\r\n"
        with open(path, "wb") as f:
            f.write(raw.encode("utf-8") if isinstance(raw, str) else raw)
        os.chmod(path, 0o600)
        return path

    def url(self, lun=0, host="127.0.0.1"):
        """iSCSI URL of a LUN of this home's server."""
        return "iscsi://%s:%d/%s/%d" % (host, self.port, TARGET, lun)

    def log(self):
        try:
            with open(os.path.join(self.dir, "mylog.txt"), "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            return ""

    def headless(self, extra=()):
        err = open(os.path.join(self.tmp, "stderr-%d.txt" % len(LIVE)), "w+b")
        p = subprocess.Popen([ARGS.sharetgt, "--home", self.dir, "--headless"] + list(extra),
                             stdout=err, stderr=err, stdin=subprocess.DEVNULL)
        p.errfile = err
        LIVE.append(p)
        return p


def proc_output(p):
    p.errfile.seek(0)
    return p.errfile.read().decode("utf-8", errors="replace")


# ---------------------------------------------------------------------------
# Bad configurations: --check-config and a refused --headless start
# ---------------------------------------------------------------------------

def config_error_table(tmp):
    """(name, change to a good home, text the report must hold)."""
    blocker = os.path.join(tmp, "a-file")
    with open(blocker, "w") as f:
        f.write("not a folder")
    empty = make_image(os.path.join(tmp, "empty.img"), fill=b"")
    nine = [("a%d" % i, "d%d;D:\\;1;0;x;" % i) for i in range(9)]
    return [
        ("missing_image", lambda h: h.set("drivemap", "D", "/nonexistent/d.img;;"),
         "[drivemap] D=/nonexistent/d.img;;: cannot open /nonexistent/d.img: No such file or directory"),
        ("empty_image", lambda h: h.set("drivemap", "D", empty + ";;"), "is empty (0 bytes)"),
        ("letter_without_drivemap", lambda h: h.set("shuben", "a0", "games;E:\\;1;0;x;"),
         "[shuben] a0=games;E:\\;1;0;x;: drive E: has no entry in [drivemap]"),
        ("partition_without_letter", lambda h: h.set("shuben", "a0", "games;D;1;0;x;"),
         "[shuben] a0=games;D;1;0;x;: the partition field has no drive letter"),
        ("overlay_folder_not_writable", lambda h: h.set("liptahs", "lipaths", blocker + "/sub"),
         "[liptahs] lipaths=%s/sub: cannot create the overlay folder" % blocker),
        ("port_not_a_number", lambda h: h.set("iscsi", "port", "32a60"), "[iscsi] port=32a60: not a TCP port"),
        ("port_out_of_range", lambda h: h.set("iscsi", "port", "70000"), "[iscsi] port=70000: not a TCP port"),
        ("listen_not_an_address", lambda h: h.set("iscsi", "listen", "127.0.1"),
         "[iscsi] listen=127.0.1: '127.0.1' is not an IPv4 or IPv6 address"),
        ("listen_second_address_bad", lambda h: h.set("iscsi", "listen", "127.0.0.1, ::1, fe80:::1"),
         "[iscsi] listen=127.0.0.1, ::1, fe80:::1: 'fe80:::1' is not an IPv4 or IPv6 address"),
        ("cache_size_not_a_number", lambda h: h.set("srvesw", "cahesize", "lots"),
         "[srvesw] cahesize=lots: not a whole number of megabytes"),
        ("cache_size_negative", lambda h: h.set("srvesw", "cahesize", "-5"),
         "[srvesw] cahesize=-5: not a whole number of megabytes"),
        ("nine_disks", lambda h: h.sections.update(shuben=nine), "9 shared disks; at most 8"),
        ("no_disk", lambda h: h.sections.pop("shuben"), "no shared disk configured"),
        ("chap_secret_too_short", lambda h: h.set("iscsi", "chap_user", "room").set("iscsi", "chap_secret", "qzx7!"),
         "[iscsi] chap_secret=(5 characters, not shown): a CHAP secret must have 12 to 16 characters"),
        ("chap_secret_too_long", lambda h: h.set("iscsi", "chap_user", "room")
         .set("iscsi", "chap_secret", "seventeen-chars-x"), "(17 characters, not shown)"),
        ("allow_list_not_an_address", lambda h: h.set("iscsi", "allow_addresses", "127.0.0.2, 10.0.0.300/24"),
         "[iscsi] allow_addresses=127.0.0.2, 10.0.0.300/24: '10.0.0.300/24' is not an IPv4 address or subnet"),
        ("chap_user_without_secret", lambda h: h.set("iscsi", "chap_user", "room"),
         "[iscsi] chap_secret=: empty while chap_user is set"),
    ]


@case
def config_errors_are_reported_and_refused(tmp):
    """Every bad configuration: --check-config exits 1 naming file, section,
    key, value and why; --headless exits 1 with the same line on standard
    error and in the log, and never listens. A good one checks out with 0."""
    good = Home(tmp, "good")
    good.write()
    rc, out, err = run(["--check-config", "--home", good.dir])
    check(rc == 0 and "would start and serve every disk" in out, "good configuration: %d %r %r" % (rc, out, err))
    # a cache of 0 MB is the cache switched off: a warning, not a refusal
    good.set("srvesw", "cahesize", "0").write()
    rc, out, err = run(["--check-config", "--home", good.dir])
    check(rc == 0 and "warning: 10 MB or less turns the read cache off" in out, "cache off: %d %r" % (rc, out))

    failures = []
    for name, change, text in config_error_table(tmp):
        h = Home(tmp, name)
        change(h)
        ini = h.write()
        want = ini + ": " + text if text.startswith("[") else text
        rc, out, err = run(["--home", h.dir, "--check-config"])
        if rc != 1 or want not in out:
            failures.append("%s: --check-config exit %d, output %r, want %r" % (name, rc, out + err, want))
        p = h.headless()
        try:
            code = p.wait(timeout=20 * TIME_SCALE)
        except subprocess.TimeoutExpired:
            failures.append("%s: --headless kept running" % name)
            continue
        text_err = proc_output(p)
        if code != 1 or want not in text_err or want not in h.log():
            failures.append("%s: --headless exit %d, stderr %r, log %r" % (name, code, text_err[-400:],
                                                                            h.log()[-400:]))
        if "chap_secret" in name and ("qzx7!" in text_err + h.log() or "seventeen" in text_err + h.log()):
            failures.append("%s: the secret was written out" % name)
    check(not failures, "\n".join(failures))


@case
def listen_failure_names_address_port_and_reason(tmp):
    h = Home(tmp)
    h.write()
    taken = socket.socket()
    taken.bind(("127.0.0.1", h.port))
    taken.listen(1)
    try:
        p = h.headless()
        code = p.wait(timeout=30 * TIME_SCALE)
    finally:
        taken.close()
    err = proc_output(p)
    want = "cannot listen on 127.0.0.1:%d: Address already in use" % h.port
    check(code == 1, "exit %d with the port taken" % code)
    check("网络初始化失败，可能端口被占用！！！" in err and want in err, "stderr: " + err)
    check(want in h.log(), "log: " + h.log()[-500:])


# ---------------------------------------------------------------------------
# Named commands against a serving server
# ---------------------------------------------------------------------------

def spawn_client(cmd, src):
    p = Q.spawn_tool(cmd, shim=ARGS.shim, src=src)
    LIVE.append(p)
    return p


def connections_to(port):
    """{source address: source port} of established connections to port."""
    return dict(Q.connections_to(port))


def start_serving(h):
    h.write()
    p = h.headless()
    wait_until(lambda: listening(h.port) or p.poll() is not None, 15, "the listener")
    check(p.poll() is None, "server exited: " + proc_output(p))
    return p


def json_of(h, what):
    rc, out, err = run([what, "--json", "--home", h.dir])
    check(rc == 0, "%s --json: exit %d %s" % (what, rc, err))
    try:
        return json.loads(out)
    except ValueError:
        raise Fail("%s --json is not JSON: %r" % (what, out[:300]))


@case
def named_commands_json_while_clients_read_and_write(tmp):
    """status/clients --json read again and again while one client reads and
    another writes: both clients are listed with growing counters, the
    writer's overlay grows, the cache counts lookups; disconnect cuts only the
    address named and says so."""
    check(ARGS.shim, "needs the source-address shim")
    h = Home(tmp)
    h.image = make_image(h.image, mb=32)
    p = start_serving(h)
    url = h.url()
    reader = spawn_client(["iscsi-perf", "-t", "60", url], "127.0.0.2")
    writes = []
    for i in range(3000):  # outlasts the sampling below
        writes += ["-c", "write -P 0x%02x %dk 64k" % (i % 251 + 1, (i * 64) % (16 * 1024))]
    writer = spawn_client(["qemu-io", "-f", "raw"] + writes + [url], "127.0.0.3")
    wait_until(lambda: set(connections_to(h.port)) >= {"127.0.0.2", "127.0.0.3"}, 20, "two clients")

    last = {}
    samples = 0
    grew = {"127.0.0.2": False, "127.0.0.3": False}
    end = time.monotonic() + 8 * TIME_SCALE
    while time.monotonic() < end:
        st = json_of(h, "status")
        cl = json_of(h, "clients")
        samples += 1
        check(st["state"] == "running" and st["listen"] == [{"address": "127.0.0.1", "port": h.port}],
              "status: %r" % st)
        check(st["disks"][0]["bytes"] == 32 << 20 and st["disks"][0]["served"], "disk: %r" % st["disks"])
        ratio = st["cache"]["hit_ratio"]
        check(0.0 <= ratio <= 1.0 and st["cache"]["hits"] <= st["cache"]["lookups"], "cache: %r" % st["cache"])
        by = {c["address"]: c for c in cl["clients"]}
        for a in ("127.0.0.2", "127.0.0.3"):
            if a not in by:
                continue  # a client between two connections is not listed
            c = by[a]
            for k in ("bytes_read", "bytes_written", "cache_lookups", "cache_hits"):
                if a in last and c["since"] == last[a]["since"]:
                    check(c[k] >= last[a][k], "%s %s went back: %r -> %r" % (a, k, last[a][k], c[k]))
            if a in last and (c["bytes_read"] > last[a]["bytes_read"] or
                              c["bytes_written"] > last[a]["bytes_written"]):
                grew[a] = True
            last[a] = c
        time.sleep(0.2)
    check(samples >= 5, "only %d samples" % samples)
    check(all(grew.values()), "counters did not grow for every client: %r" % grew)
    w = last["127.0.0.3"]
    check(w["bytes_written"] > 0 and w["overlays"][0]["exists"] and w["overlays"][0]["bytes"] > 65536,
          "writer: %r" % w)
    check(last["127.0.0.2"]["cache_lookups"] > 0 and last["127.0.0.2"]["bytes_written"] == 0,
          "reader: %r" % last["127.0.0.2"])
    # the text forms read the same report
    rc, out, _ = run(["clients", "--home", h.dir])
    check(rc == 0 and "127.0.0.2" in out and "127.0.0.3" in out, "clients text: " + out)

    before = connections_to(h.port)
    rc, out, _ = run(["disconnect", "127.0.0.2", "--home", h.dir])
    check(rc == 0 and "127.0.0.2: connection cut" in out, "disconnect: %d %r" % (rc, out))
    wait_until(lambda: connections_to(h.port).get("127.0.0.2") != before["127.0.0.2"], 10, "the cut")
    check(connections_to(h.port).get("127.0.0.3") == before["127.0.0.3"] or writer.poll() is not None,
          "the writer was cut too")
    rc, out, _ = run(["disconnect", "10.9.9.9", "--home", h.dir])
    check(rc == 1 and "no client with this address" in out, "disconnect of nobody: %d %r" % (rc, out))
    for c in (reader, writer):
        Q.end_proc(c)
    rc, out, _ = run(["stop", "--home", h.dir])
    check(rc == 0 and "stopped" in out, "stop: %d %r" % (rc, out))
    check(p.wait(timeout=20) == 0, "exit code after stop")


@case
def status_cache_counts_clients_that_have_left(tmp):
    """The cache figures of `status` count every client since the service
    started: after two whole-disk reads by clients that have left, the
    lookups of both are there and the second one's are hits."""
    check(ARGS.shim, "needs the source-address shim")
    h = Home(tmp)
    h.image = make_image(h.image, mb=8)
    h.set("srvesw", "cahesize", "40")  # the whole disk fits: the second read is all hits
    start_serving(h)
    blocks = (8 << 20) // (512 << 10)
    for n, src in enumerate(("127.0.0.2", "127.0.0.3")):
        rc, text = client_tool(["qemu-img", "convert", "-f", "raw", "-n", h.url(), "--target-image-opts",
                                "driver=null-co,size=%d" % (8 << 20)], src)
        check(rc == 0, "whole-disk read from %s: %s" % (src, text))
        wait_until(lambda: src not in connections_to(h.port), 20, "%s to leave" % src)
        st = json_of(h, "status")
        c = st["cache"]
        check(st["clients"] == 0, "status lists clients that left: %r" % st)
        check(c["lookups"] >= (n + 1) * blocks and c["hits"] >= n * blocks and c["hits"] <= c["lookups"],
              "after %d whole-disk reads of %d blocks: %r" % (n + 1, blocks, c))
    rc, out, _ = run(["status", "--home", h.dir])
    check(rc == 0 and "0 lookups" not in out and "cache:" in out, "status text: " + out)


@case
def sighup_reloads_without_cutting_clients(tmp):
    """SIGHUP re-reads CHAP accounts and the cache size; a held session stays
    on the same connection and keeps its overlay. `update` is what gives
    fresh overlays. A configuration made bad meanwhile changes nothing."""
    check(ARGS.shim, "needs the source-address shim")
    h = Home(tmp)
    p = start_serving(h)
    url = h.url()
    held = spawn_client(["iscsi-perf", "-t", "60", url], "127.0.0.4")
    wait_until(lambda: "127.0.0.4" in connections_to(h.port), 20, "the held session")
    src_port = connections_to(h.port)["127.0.0.4"]

    h.set("srvesw", "cahesize", "48").set("iscsi", "chap_user", "room").set("iscsi", "chap_secret", "fourteen-chars")
    h.write()
    os.kill(p.pid, signal.SIGHUP)
    wait_until(lambda: "reload: read cache 16 MB -> 48 MB" in h.log(), 10, "the reload in the log")
    check("reload: CHAP accounts re-read" in h.log(), "log: " + h.log()[-800:])
    check("fourteen-chars" not in h.log() + proc_output(p), "secret written out")
    time.sleep(0.5)
    check(connections_to(h.port).get("127.0.0.4") == src_port, "SIGHUP cut the client")
    st = json_of(h, "status")
    check(st["cache"]["limit_bytes"] == (48 - 10) << 20, "cache limit after reload: %r" % st["cache"])
    # new logins need the new account now
    env = {"LIBISCSI_CHAP_USERNAME": "room", "LIBISCSI_CHAP_PASSWORD": "fourteen-chars"}
    rc, _ = Q.run_tool(["iscsi-inq", url], timeout=30)
    check(rc != 0, "a login without CHAP succeeded after the reload")
    rc, out = Q.run_tool(["iscsi-inq", url], env_extra=env, timeout=30)
    check(rc == 0, "CHAP login after the reload: " + out)

    # a disk added after the served one: new connections get it as LUN 1
    img_e = make_image(os.path.join(tmp, "e.img"), mb=2)
    h.sections["shuben"].append(("a1", "more;E:\\;1;0;x;"))
    h.set("drivemap", "E", img_e + ";;").write()
    rc, out, _ = run(["reload", "--home", h.dir])
    check(rc == 0 and "disk E: added as LUN 1" in out, "reload with an added disk: %d %r" % (rc, out))
    url1 = h.url(1)
    r = subprocess.run(["iscsi-readcapacity16", url1], capture_output=True, timeout=30, env=Q.tool_env(extra=env))
    check(r.returncode == 0 and str((2 << 20) // 512 - 1) in r.stdout.decode().replace(",", ""),
          "LUN 1 after the reload: " + r.stdout.decode() + r.stderr.decode())
    check(connections_to(h.port).get("127.0.0.4") == src_port, "adding a disk cut the client")

    # a bad configuration: reported, nothing applied, the session still there
    h.set("iscsi", "port", "not-a-port").write()
    rc, out, _ = run(["reload", "--home", h.dir])
    check(rc == 1 and "[iscsi] port=not-a-port: not a TCP port" in out and "nothing changed" in out,
          "reload of a bad configuration: %d %r" % (rc, out))
    check(connections_to(h.port).get("127.0.0.4") == src_port, "a refused reload cut the client")
    check(p.poll() is None, "the server ended")
    Q.end_proc(held)
    p.terminate()
    check(p.wait(timeout=20) == 0, "exit code after SIGTERM")


# ---------------------------------------------------------------------------
# Overlay tools
# ---------------------------------------------------------------------------

def client_tool(cmd, src, timeout=120):
    return Q.run_tool(cmd, shim=ARGS.shim, src=src, timeout=timeout)


def client_view(url, src, out):
    if os.path.exists(out):
        os.unlink(out)
    rc, text = client_tool(["qemu-img", "convert", "-O", "raw", url, out], src)
    check(rc == 0, "qemu-img convert from %s: %s" % (src, text))
    return out


@case
def overlay_commit_serves_what_the_client_saw(tmp):
    """A maintenance PC writes to its disk; `overlay commit` makes a new image
    that, served as the base of another server, reads exactly as that PC saw
    its disk (qemu-img compare). list/info/check describe the overlay; rm and
    commit refuse while the PC is connected; check finds damaged tables."""
    check(ARGS.shim, "needs the source-address shim")
    h = Home(tmp)
    subprocess.run(["mkfs.fat", "-F", "32", "-C", h.image + ".fat", str(40 * 1024)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.replace(h.image + ".fat", h.image)
    base_before = open(h.image, "rb").read()
    p = start_serving(h)
    url = h.url()
    pc = "127.0.0.5"
    # writes across several 2 MiB table ranges, one crossing a range's end
    cmds = []
    for off, pat in (("1M", "0x11"), ("5M", "0x22"), ("8188k", "0x33"), ("20M", "0x44"), ("39M", "0x55")):
        cmds += ["-c", "write -P %s %s 12k" % (pat, off)]
    rc, text = client_tool(["qemu-io", "-f", "raw"] + cmds + [url], pc)
    check(rc == 0 and "wrote" in text, "writes: " + text)
    saw = client_view(url, pc, os.path.join(tmp, "pc-saw.raw"))

    overlay = os.path.join(h.dir, "data", pc + "0.dat")
    wait_until(lambda: os.path.exists(overlay) and pc not in connections_to(h.port), 10, "the session's end")
    rc, out, err = run(["overlay", "list", "--home", h.dir])
    check(rc == 0 and pc in out and overlay in out, "list: %d %r %r" % (rc, out, err))
    rc, out, err = run(["overlay", "info", pc, "0", "--home", h.dir])
    # 5 writes of 24 sectors each, one of them across a range end, plus sector 0 kept by the server
    check(rc == 0 and "\\\\.\\D:" in out and "L2 tables" in out, "info: %d %r %r" % (rc, out, err))
    held = int(out.split(" sectors held")[0].split()[-1])
    check(held >= 5 * 24, "info counts %d sectors" % held)
    rc, out, err = run(["overlay", "check", pc, "--home", h.dir])
    check(rc == 0 and ": ok (" in out, "check: %d %r %r" % (rc, out, err))

    # while the PC is connected nothing is touched
    holder = spawn_client(["iscsi-perf", "-t", "60", url], pc)
    wait_until(lambda: pc in connections_to(h.port), 20, "the PC's session")
    new = os.path.join(tmp, "new-base.img")
    rc, out, err = run(["overlay", "commit", pc, "0", new, "--home", h.dir])
    check(rc == 1 and "is connected" in err and not os.path.exists(new), "commit while connected: %d %r" % (rc, err))
    rc, out, err = run(["overlay", "rm", pc, "--home", h.dir])
    check(rc == 1 and "is connected" in err and os.path.exists(overlay), "rm while connected: %d %r" % (rc, err))
    Q.end_proc(holder)
    wait_until(lambda: pc not in connections_to(h.port), 15, "the PC's disconnect")
    wait_until(lambda: run(["clients", "--json", "--home", h.dir])[1].find(pc) < 0, 15, "the registry to let go")

    rc, out, err = run(["overlay", "commit", pc, "0", new, "--home", h.dir])
    check(rc == 0 and os.path.exists(new), "commit: %d %r %r" % (rc, out, err))
    check(open(h.image, "rb").read() == base_before, "commit changed the base image")
    with open(new, "rb") as f:
        f.seek(5 << 20)
        check(f.read(12 * 1024) == b"\x22" * 12 * 1024, "the new image lacks the PC's write at 5M")
    rc, out, err = run(["overlay", "commit", pc, "0", new, "--home", h.dir])
    check(rc == 1 and "never overwrites" in err, "commit over an existing image: %d %r" % (rc, err))

    # the new image as the base of another server reads as the PC saw its disk
    h2 = Home(tmp, "home2")
    h2.set("drivemap", "D", new + ";;")
    p2 = start_serving(h2)
    url2 = h2.url()
    seen = client_view(url2, "127.0.0.6", os.path.join(tmp, "new-base-seen.raw"))
    r = subprocess.run(["qemu-img", "compare", "-f", "raw", "-F", "raw", saw, seen], capture_output=True,
                       timeout=120)
    check(r.returncode == 0, "qemu-img compare: " + r.stdout.decode() + r.stderr.decode())

    # damaged tables are found: L1 entry 0 pointing past the end of a copy
    bad = os.path.join(h.dir, "data", "10.0.0.90.dat")
    shutil.copy(overlay, bad)
    with open(bad, "r+b") as f:
        f.seek(24)
        l1 = int.from_bytes(f.read(8), "little")
        f.seek(l1)
        f.write((os.path.getsize(bad) + 4096).to_bytes(8, "little"))
    rc, out, err = run(["overlay", "check", "10.0.0.9", "0", "--home", h.dir])
    check(rc == 1 and "damaged: L1 entry 0 points at" in out, "check of a damaged copy: %d %r" % (rc, out))
    rc, out, err = run(["overlay", "rm", pc, "--home", h.dir])
    check(rc == 0 and "removed " + overlay in out and not os.path.exists(overlay), "rm: %d %r %r" % (rc, out, err))
    for proc in (p, p2):
        proc.terminate()
        check(proc.wait(timeout=20) == 0, "exit code after SIGTERM")


# ---------------------------------------------------------------------------
# The operator's log and the allow-lists
# ---------------------------------------------------------------------------

def raw_initiator(port, src, name):
    return Q.Initiator(port, src=src, name=name, target=TARGET)


@case
def logins_and_session_ends_are_logged_and_allow_lists_refuse(tmp):
    """One line per login (address, initiator, session type, LUNs, CHAP user,
    outcome) and per session end (duration, bytes, why); logins from an
    address or by an initiator outside the allow-lists get 0x0202."""
    h = Home(tmp)
    h.set("iscsi", "allow_addresses", "127.0.0.2, 127.0.0.8/29")
    h.set("iscsi", "allow_initiators", "iqn.2026-12.test:*")
    p = start_serving(h)
    ini = raw_initiator(h.port, "127.0.0.2", "iqn.2026-12.test:pc1")
    check(ini.try_login() == (0, 0), "allowed login refused")
    ini.read10(8, 8)
    ini.logout()
    ini.close()
    wait_until(lambda: "session end 127.0.0.2" in h.log(), 10, "the session end line")
    log = h.log()
    check("login 127.0.0.2: initiator iqn.2026-12.test:pc1, Normal session, LUNs 0, CHAP user -: accepted" in log,
          "login line: " + log[-1500:])
    end = [l for l in log.splitlines() if "session end 127.0.0.2" in l][0]
    check("initiator iqn.2026-12.test:pc1" in end and "read 4.0 KiB" in end and "written 0 B" in end
          and end.endswith(": logout"), "end line: " + end)

    refused = [("127.0.0.3", "iqn.2026-12.test:pc3", "address 127.0.0.3 is not in allow_addresses"),
               ("127.0.0.9", "iqn.1991-05.com.other:pc9", "initiator iqn.1991-05.com.other:pc9 is not in allow_initiators")]
    for src, name, why in refused:
        ini = raw_initiator(h.port, src, name)
        st = ini.try_login()
        ini.close()
        check(st == (2, 2), "%s as %s: status %r, want (2, 2)" % (src, name, st))
        wait_until(lambda: "login %s:" % src in h.log(), 10, "the refusal line of " + src)
        line = [l for l in h.log().splitlines() if "login %s:" % src in l][0]
        check("refused, 0x0202 authorization failure: " + why in line, "refusal line: " + line)

    # the initiator name is shown by `clients`; an operator's cut is the reason of the end
    held = raw_initiator(h.port, "127.0.0.10", "iqn.2026-12.test:held")
    check(held.try_login() == (0, 0), "held login")
    cl = json_of(h, "clients")
    check([c["initiator"] for c in cl["clients"] if c["address"] == "127.0.0.10"] == ["iqn.2026-12.test:held"],
          "clients: %r" % cl)
    rc, out, _ = run(["disconnect", "127.0.0.10", "--home", h.dir])
    check(rc == 0, "disconnect: " + out)
    wait_until(lambda: "session end 127.0.0.10" in h.log(), 10, "the cut session's end line")
    end = [l for l in h.log().splitlines() if "session end 127.0.0.10" in l][0]
    check(end.endswith(": cut by the operator"), "end line: " + end)
    held.close()
    # the line on standard error too
    check("login 127.0.0.2: initiator iqn.2026-12.test:pc1" in proc_output(p), "not on standard error")
    p.terminate()
    check(p.wait(timeout=20) == 0, "exit code after SIGTERM")


@case
def several_listen_addresses_and_ipv6(tmp):
    """listen = 127.0.0.1 and ::1: both answer logins on the same port; an
    IPv6 client is registered under its IPv6 address (status, clients, log);
    one address that cannot be listened on keeps the service from starting
    and is named."""
    h = Home(tmp)
    h.set("iscsi", "listen", "127.0.0.1, ::1")
    p = start_serving(h)
    st = json_of(h, "status")
    check(st["listen"] == [{"address": "127.0.0.1", "port": h.port}, {"address": "::1", "port": h.port}],
          "status listen: %r" % st["listen"])
    for host in ("127.0.0.1", "[::1]"):
        rc, out = Q.run_tool(["iscsi-inq", h.url(host=host)], timeout=30)
        check(rc == 0, "iscsi-inq via %s: %s" % (host, out))
    r = subprocess.run(["iscsi-ls", "--url", "iscsi://[::1]:%d" % h.port], capture_output=True, timeout=30 * TIME_SCALE)
    check(r.returncode == 0 and "[::1]:%d" % h.port in r.stdout.decode(),
          "discovery over IPv6 gives the bracketed portal: " + r.stdout.decode() + r.stderr.decode())
    wait_until(lambda: "login ::1: initiator" in h.log(), 10, "the IPv6 login line")
    v6 = socket.create_connection(("::1", h.port), timeout=10)
    wait_until(lambda: any(c["address"] == "::1" for c in json_of(h, "clients")["clients"]), 10,
               "the IPv6 client in the registry")
    v6.close()
    p.terminate()
    check(p.wait(timeout=20) == 0, "exit code after SIGTERM")

    # an address of this machine's that is taken: refused, and that address named
    taken = socket.socket(socket.AF_INET6)
    taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the last run's TIME_WAIT
    taken.bind(("::1", h.port))
    taken.listen(1)
    try:
        p = h.headless()
        code = p.wait(timeout=30 * TIME_SCALE)
    finally:
        taken.close()
    err = proc_output(p)
    check(code == 1 and "cannot listen on [::1]:%d: Address already in use" % h.port in err, "stderr: " + err)


@case
def utf8_configuration_with_a_chinese_image_path_serves(tmp):
    """qv_game.ini as an editor on Linux writes it (UTF-8, no byte order
    mark) with the image under a Chinese folder name: the check passes and the
    headless server serves the LUN with the image's bytes."""
    h = Home(tmp)
    folder = os.path.join(tmp, "游戏盘", "镜像")
    os.makedirs(folder)
    img = make_image(os.path.join(folder, "网络游戏.img"), mb=4)
    with open(img, "r+b") as f:
        f.seek(4096)
        f.write(b"QVSHARE-UTF8-PATH" * 30)
    h.set("drivemap", "D", img + ";;").set("shuben", "a0", "游戏盘;D:\\;1;0;中文备注;")
    ini = h.write()
    check(not open(ini, "rb").read().startswith(b"\xef\xbb\xbf"), "the test file has a byte order mark")
    rc, out, err = run(["--check-config", "--home", h.dir])
    check(rc == 0, "check of the UTF-8 file: %d %r %r" % (rc, out, err))
    p = start_serving(h)
    st = json_of(h, "status")
    check(st["disks"][0]["device"] == img and st["disks"][0]["served"], "status: %r" % st["disks"])
    out = os.path.join(tmp, "lun0.raw")
    rc, text = Q.run_tool(["qemu-img", "convert", "-O", "raw", h.url(), out], timeout=120)
    check(rc == 0, "qemu-img convert: " + text)
    with open(out, "rb") as f:
        f.seek(4096)
        check(f.read(17 * 30) == b"QVSHARE-UTF8-PATH" * 30, "the LUN does not read as the image")
    check("共享盘为：D:" in h.log() and img in h.log(), "log: " + h.log()[-600:])
    p.terminate()
    check(p.wait(timeout=20) == 0, "exit code after SIGTERM")


def main():
    global ARGS
    ap = Q.case_arguments()
    ap.add_argument("--version")
    ARGS = ap.parse_args()
    return Q.run_cases(ARGS, CASES, "qvop-", LIVE)


if __name__ == "__main__":
    sys.exit(main())
