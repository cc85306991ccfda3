#!/usr/bin/env python3
"""End-to-end benchmark of sharetgt on loopback.

Starts the headless server with generated disk images in a private --home
folder, drives it with real initiators (iscsi-perf and qvload, both on
libiscsi), measures the loopback TCP ceiling with iperf3 in the same run, and
writes a table (stdout and results.md) and results.json.

Every load generator is bounded by a count and a time limit, talks to
127.0.0.0/8 only, and is ended by its own pid if it overstays.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024
GiB = 1024 * MiB
TARGET_IQN = "iqn.2026-12.qv.bench:games"
MS_INITIATOR = "iqn.1991-05.com.microsoft:bench-pc"
OTHER_INITIATOR = "iqn.2026-12.qv.bench:linux-pc"

_children = []  # every Popen this run started, so an abort ends exactly those


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    _children.append(p)
    return p


def end_process(p, grace=10.0):
    """Ends one process this run started: SIGTERM, then SIGKILL after grace."""
    if p.poll() is not None:
        return p.returncode
    try:
        os.kill(p.pid, signal.SIGTERM)
        return p.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        os.kill(p.pid, signal.SIGKILL)
        return p.wait(timeout=grace)
    except ProcessLookupError:
        return p.wait(timeout=grace)


def end_all_children():
    for p in _children:
        if p.poll() is None:
            try:
                end_process(p, grace=5)
            except Exception:
                pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stats(values):
    vals = [v for v in values if v is not None]
    if not vals:
        return {"median": None, "min": None, "max": None, "rounds": []}
    return {"median": statistics.median(vals), "min": min(vals), "max": max(vals), "rounds": vals}


def client_addr(i):
    """Source address of simulated client i: 127.10.x.y, never .0 or .255."""
    i += 1
    return "127.10.%d.%d" % (i // 250, 1 + i % 250)


# ---------------------------------------------------------------------------
# Machine and images


def machine_info():
    mem = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem = int(line.split()[1]) * 1024
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = os.getloadavg()
    return {
        "hostname": platform.node(),
        "cores": os.cpu_count(),
        "cores_usable": len(os.sched_getaffinity(0)),
        "memory_bytes": mem,
        "cpu_model": model,
        "kernel": platform.release(),
        "loadavg_at_start": [round(x, 2) for x in load],
    }


def make_image(path, size):
    """Writes an image of distinct, incompressible 1 MiB chunks (sector 0 zero)."""
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    chunk = bytearray(os.urandom(MiB))
    with open(path, "wb") as f:
        for i in range(size // MiB):
            chunk[512:520] = i.to_bytes(8, "little")
            if i == 0:
                f.write(bytes(512) + chunk[512:])
            else:
                f.write(chunk)


# ---------------------------------------------------------------------------
# The server under test


class Server:
    def __init__(self, exe, root, name, disks, cache_mb, env_extra=None, iscsi_extra=None, srvesw_extra=None):
        self.exe = exe
        self.home = os.path.join(root, name)
        self.disks = disks  # [(letter, image path)]
        self.cache_mb = cache_mb
        self.port = free_port()
        self.env_extra = env_extra or {}
        self.iscsi_extra = iscsi_extra or {}  # further [iscsi] keys, e.g. ms_cmd_window
        self.srvesw_extra = srvesw_extra or {}  # further [srvesw] keys, e.g. write_pause_ms
        self.proc = None
        self.iqn = TARGET_IQN

    def write_config(self):
        os.makedirs(self.home, exist_ok=True)
        lines = ["[srvesw]", "cahesize=%d" % self.cache_mb]
        lines += ["%s=%s" % kv for kv in sorted(self.srvesw_extra.items())]
        lines += ["[shuben]"]
        for i, (letter, _) in enumerate(self.disks):
            lines.append("a%d=bench%d;%s:\\;1;0;bench;" % (i, i, letter))
        lines.append("[drivemap]")
        for letter, img in self.disks:
            lines.append("%s=%s;;" % (letter, img))
        lines += ["[iscsi]", "target_iqn=%s" % TARGET_IQN, "listen=127.0.0.1", "port=%d" % self.port]
        lines += ["%s=%s" % kv for kv in sorted(self.iscsi_extra.items())]
        path = os.path.join(self.home, "qv_game.ini")
        with open(path, "w") as f:
            f.write("\r\n".join(lines) + "\r\n")
        os.chmod(path, 0o600)

    def start(self, timeout=30):
        self.write_config()
        env = dict(os.environ)
        env.update(self.env_extra)
        self.out = open(os.path.join(self.home, "server.out"), "w")
        self.proc = spawn([self.exe, "--headless", "--home", self.home], stdout=self.out,
                          stderr=subprocess.STDOUT, env=env)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("sharetgt exited with %s; see %s" % (self.proc.returncode, self.home))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                time.sleep(0.1)
        else:
            raise RuntimeError("sharetgt did not listen on port %d" % self.port)
        self.iqn = discover_target(self.port) or TARGET_IQN
        return self

    def stop(self):
        if self.proc:
            end_process(self.proc, grace=20)
            self.out.close()
            self.proc = None

    def url(self, lun=0):
        return "iscsi://127.0.0.1:%d/%s/%d" % (self.port, self.iqn, lun)

    # /proc counters of the server process
    def io(self):
        vals = {}
        with open("/proc/%d/io" % self.proc.pid) as f:
            for line in f:
                k, v = line.split(":")
                vals[k.strip()] = int(v)
        return vals

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tck = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / tck  # utime, stime

    def status(self):
        out = {}
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    out["rss_bytes"] = int(line.split()[1]) * 1024
                elif line.startswith("Threads:"):
                    out["threads"] = int(line.split()[1])
        out["fds"] = len(os.listdir("/proc/%d/fd" % self.proc.pid))
        return out

    def established(self):
        """Established TCP connections to the server's port."""
        n = 0
        port_hex = ":%04X" % self.port
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[1].endswith(port_hex) and parts[3] == "01":
                    n += 1
        return n


def discover_target(port):
    try:
        out = subprocess.run(["iscsi-ls", "iscsi://127.0.0.1:%d" % port], capture_output=True, text=True,
                             timeout=20).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    m = re.search(r"Target:(\S+)", out)
    return m.group(1) if m else None


# ---------------------------------------------------------------------------
# Load generators


class Tools:
    def __init__(self, build):
        self.qvload = os.path.join(build, "bench", "qvload")
        self.shim = os.path.join(build, "bench", "srcbind.so")
        self.micro = os.path.join(build, "bench", "qvmicro")
        self.iscsi_perf = shutil.which("iscsi-perf")
        self.iperf3 = shutil.which("iperf3")
        self.qemu_img = shutil.which("qemu-img")
        self.use_iscsi_perf = False

    def client_env(self, addr):
        env = dict(os.environ)
        if addr:
            env["LD_PRELOAD"] = self.shim
            env["QV_BIND_ADDR"] = addr
        return env


def qvload_args(tools, url, initiator, op="read", bs=MiB, depth=1, seconds=5, count=0, pattern="seq",
                offset=0, span=0, seed=1, stamp=1, hold=0, start_at=0, readback=False):
    a = [tools.qvload, "--url", url, "--initiator", initiator, "--op", op, "--pattern", pattern, "--bs", str(bs),
         "--depth", str(depth), "--seconds", str(seconds), "--seed", str(seed), "--stamp", str(stamp)]
    if count:
        a += ["--count", str(count)]
    if offset:
        a += ["--offset", str(offset)]
    if span:
        a += ["--span", str(span)]
    if hold:
        a += ["--hold", str(hold)]
    if start_at:
        a += ["--start-at", str(int(start_at))]
    if readback:
        a += ["--readback"]
    return a


def run_qvload(tools, args, addr=None, timeout=None):
    """Runs one qvload to completion; returns its JSON result (error text on failure)."""
    timeout = timeout or 120
    p = spawn(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=tools.client_env(addr))
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        end_process(p)
        return {"error": "qvload overstayed its time limit", "bytes": 0, "seconds": 0, "mbps": 0}
    return parse_qvload(out, err, p.returncode)


def parse_qvload(out, err, rc):
    for line in reversed(out.splitlines()):
        if line.startswith("{"):
            r = json.loads(line)
            if rc != 0 and not r.get("error"):
                r["error"] = "exit %d: %s" % (rc, err.strip()[-300:])
            return r
    return {"error": "exit %s: %s" % (rc, err.strip()[-300:]), "bytes": 0, "seconds": 0, "mbps": 0}


# iscsi-perf sends a keep-alive NOP-Out after about 5 s; targets before e8811ab did not count a
# non-immediate NOP-Out in their CmdSN window, so the next command was held back and the session
# hung. Rounds stay below that, so older servers can still be measured with --before.
ISCSI_PERF_MAX_SECONDS = 4
QEMU_MAX_BYTES = 3 * 10**9


def run_iscsi_perf(tools, url, initiator, blocks, depth, seconds):
    """iscsi-perf for `seconds`; returns MB/s from its final average (iops x transfer size)."""
    seconds = max(1, min(int(seconds), ISCSI_PERF_MAX_SECONDS))
    args = [tools.iscsi_perf, "-i", initiator, "-m", str(depth), "-b", str(blocks), "-t", str(seconds), url]
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 15)
    except subprocess.TimeoutExpired:
        return {"error": "iscsi-perf overstayed", "mbps": None}
    text = (r.stdout + r.stderr).replace("\r", "\n")
    avg = re.findall(r"iops average (\d+)", text)
    if r.returncode != 0 or not avg:
        return {"error": "iscsi-perf exit %d: %s" % (r.returncode, text.strip()[-300:]), "mbps": None}
    iops = int(avg[-1])
    return {"mbps": iops * blocks * 512 / 1e6, "iops": iops}


def run_qemu_bench(tools, url, bs, depth, total_bytes):
    """qemu-img bench (qemu's own libiscsi driver): total_bytes of sequential reads; MB/s."""
    # qemu's driver also sends a keep-alive NOP-Out every 5 s (see ISCSI_PERF_MAX_SECONDS): keep a
    # round to a few seconds.
    count = max(depth, min(total_bytes, QEMU_MAX_BYTES) // bs)
    args = [tools.qemu_img, "bench", "-f", "raw", "-c", str(count), "-d", str(depth), "-s", str(bs), url]
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        return {"error": "qemu-img bench overstayed", "mbps": None}
    m = re.search(r"Run completed in ([0-9.]+) seconds", r.stdout + r.stderr)
    if r.returncode != 0 or not m or float(m.group(1)) <= 0:
        return {"error": "qemu-img exit %d: %s" % (r.returncode, (r.stdout + r.stderr).strip()[-300:]), "mbps": None}
    return {"mbps": count * bs / float(m.group(1)) / 1e6, "bytes": count * bs}


def probe_iscsi_perf(tools, server):
    """iscsi-perf sends READ CAPACITY(16)/READ(16); use it only when the target answers them."""
    if not tools.iscsi_perf:
        return False
    r = run_iscsi_perf(tools, server.url(), OTHER_INITIATOR, 128, 1, 1)
    if r.get("mbps"):
        return True
    log("  iscsi-perf does not run against this target (%s); qvload is used instead" % r.get("error"))
    return False


def seq_read(tools, server, initiator, bs, depth, seconds, span=0):
    """One round of sequential reads; returns (MB/s, bytes, error)."""
    if tools.use_iscsi_perf:
        r = run_iscsi_perf(tools, server.url(), initiator, bs // 512, depth, seconds)
        return r.get("mbps"), None, r.get("error")
    r = run_qvload(tools, qvload_args(tools, server.url(), initiator, "read", bs, depth, seconds, span=span),
                   timeout=seconds + 60)
    return (r.get("mbps") if not r.get("error") else None), r.get("bytes"), r.get("error")


# ---------------------------------------------------------------------------
# Measurements


def iperf_once(tools, seconds, streams):
    """One iperf3 run on loopback; MB/s received, or None."""
    port = free_port()
    srv = spawn([tools.iperf3, "-s", "-1", "-B", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    try:
        out = subprocess.run([tools.iperf3, "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J", "-P",
                              str(streams)], capture_output=True, text=True, timeout=seconds + 30).stdout
        return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 8 / 1e6
    except (subprocess.TimeoutExpired, ValueError, KeyError) as e:
        log("  iperf3 failed: %s" % e)
        return None
    finally:
        end_process(srv, grace=5)


def measure_iperf(tools, seconds, rounds, streams):
    return {"streams_%d" % n: [iperf_once(tools, seconds, n) for _ in range(rounds)] for n in (1, streams)}


def loadavg():
    return round(os.getloadavg()[0], 2)


def measure_case(tools, servers, name, initiator, bs, depth, rounds, seconds, span=0):
    """Rounds of one sequential read case (initiator None: qemu-img bench) on each of servers, a
    list of (label, Server), their rounds taking turns (A B, B A, ...) so a load that drifts
    meanwhile weighs on all alike. One row per server, with its CPU seconds per GiB and per GB over the case."""
    # The machine is shared: a short one-stream probe right before the case gives the
    # ceiling of the moment, beside the run's overall one.
    local = iperf_once(tools, 1, 1)
    load0 = loadavg()
    acc = [{"vals": [], "errs": [], "served": 0, "cpu0": srv.cpu_seconds()} for _, srv in servers]
    for rnd in range(rounds):
        # Turns in the order A B, B A, A B ...: neither server always goes first.
        turn = list(zip(servers, acc))
        for (_, server), a in (turn if rnd % 2 == 0 else turn[::-1]):
            if initiator is None:
                # About as many bytes as the other initiators move in one round at 1 GB/s.
                q = run_qemu_bench(tools, server.url(), bs, depth, int(seconds * 1e9))
                mbps, nbytes, err = q.get("mbps"), q.get("bytes"), q.get("error")
            else:
                mbps, nbytes, err = seq_read(tools, server, initiator, bs, depth, seconds, span)
            a["vals"].append(mbps)
            if err:
                a["errs"].append(err)
            ran = min(seconds, ISCSI_PERF_MAX_SECONDS) if tools.use_iscsi_perf else seconds
            a["served"] += nbytes if nbytes else (mbps or 0) * 1e6 * ran
    rows = []
    for (label, server), a in zip(servers, acc):
        cpu = server.cpu_seconds() - a["cpu0"]
        served = a["served"]
        row = {"bs": bs, "depth": depth, "initiator": name, "mbps": stats(a["vals"]),
               "cpu_s_per_gib": (cpu / (served / GiB)) if served else None,
               "cpu_s_per_gb": (cpu / (served / 1e9)) if served else None,
               "cpu_s": cpu, "bytes_served": served,
               "local_ceiling_mbps": local, "loadavg": [load0, loadavg()]}
        if label:
            row["server"] = label
        if a["errs"]:
            row["errors"] = a["errs"][:3]
        log("  %4d KiB x %-2d %-13s %s MB/s%s" % (bs // 1024, depth, name, fmt(row["mbps"]["median"]),
                                                 server_tag(row)))
        rows.append(row)
    return rows


def fig_seq_reads(tools, server, cfg, rounds, seconds, span, with_qemu=False):
    """Sequential read configurations x initiator names; returns a list of rows. with_qemu adds
    the same cases run by qemu-img bench, a second initiator implementation, as a cross-check."""
    rows = []
    names = [("microsoft", MS_INITIATOR), ("other", OTHER_INITIATOR)]
    if with_qemu and tools.qemu_img:
        names.append(("qemu-img", None))
    for bs, depth in cfg:
        for name, initiator in names:
            rows += measure_case(tools, [("", server)], name, initiator, bs, depth, rounds, seconds, span)
    return rows


# One session's cached sequential reads with iscsi-perf: -b 2048, 256 and 64 blocks at the queue
# depths below, and the target share of the one-stream ceiling for an initiator that is granted a
# wide window. A Windows initiator name gets the window of the server's `ms_cmd_window` setting;
# each window below is a server of its own (a server that does not know the key grants 1).
SESSION_CASES = [(2048, 1, 75), (256, 8, 70), (64, 32, 45)]  # (blocks, depth, target %)
SESSION_MS_WINDOWS = [1, 8, 32]
CPU_S_PER_GB_TARGET = 0.22


def fig_session(tools, exes, work, img, size, rounds, seconds):
    """exes: [(label, sharetgt)]; with two, both servers run side by side and take turns round by
    round."""
    rows = []
    configs = [("other", OTHER_INITIATOR, None)] + [
        ("microsoft w%d" % w, MS_INITIATOR, w) for w in SESSION_MS_WINDOWS]
    for name, initiator, window in configs:
        extra = {"ms_cmd_window": window} if window else {}
        servers = []
        try:
            for label, exe in exes:
                srv = Server(exe, work, "home-session-%s" % (label or "x"), [("D", img)], cache_mb=size // MiB + 64,
                             iscsi_extra=extra)
                servers.append((label, srv))
                srv.start()
            tools.use_iscsi_perf = all(probe_iscsi_perf(tools, srv) for _, srv in servers)
            for _, srv in servers:
                warm(tools, srv, size)
            for blocks, depth, _ in SESSION_CASES:
                for row in measure_case(tools, servers, name, initiator, blocks * 512, depth, rounds, seconds):
                    row["window"] = window
                    row["read_tool"] = "iscsi-perf" if tools.use_iscsi_perf else "qvload"
                    rows.append(row)
        finally:
            for _, srv in servers:
                srv.stop()
                shutil.rmtree(srv.home, ignore_errors=True)
    return rows


def page_cache(path):
    """Reads a file once so it sits in the OS page cache."""
    with open(path, "rb", buffering=0) as f:
        while f.read(8 * MiB):
            pass


def fig_convert(tools, exes, work, img, size, rounds):
    """Whole-disk read with qemu-img convert into a null target: a fresh server per round, so its
    read cache starts empty, while the image sits in the OS page cache (this measures the server's
    miss path, not the disk). The time includes qemu-img's start and login, so the figure is a
    little low, never high. exes: [(label, sharetgt)], taking turns round by round."""
    if not tools.qemu_img:
        return [{"error": "qemu-img is missing", "server": label} for label, _ in exes]
    acc = [{"vals": [], "errs": [], "cpu": 0.0, "served": 0} for _ in exes]
    local = iperf_once(tools, 1, 1)
    load0 = loadavg()
    for rnd in range(rounds):
        turn = list(zip(exes, acc))
        for (label, exe), a in (turn if rnd % 2 == 0 else turn[::-1]):
            page_cache(img)
            srv = Server(exe, work, "home-convert", [("D", img)], cache_mb=size // MiB + 100).start()
            try:
                cpu0 = srv.cpu_seconds()
                args = [tools.qemu_img, "convert", "-f", "raw", "-n", srv.url(), "--target-image-opts",
                        "driver=null-co,size=%d" % size]
                t0 = time.time()
                try:
                    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
                    dt = time.time() - t0
                    if r.returncode != 0:
                        a["errs"].append("qemu-img convert exit %d: %s" % (
                            r.returncode, (r.stdout + r.stderr).strip()[-300:]))
                        a["vals"].append(None)
                    else:
                        a["vals"].append(size / dt / 1e6)
                        a["served"] += size
                except subprocess.TimeoutExpired:
                    a["errs"].append("qemu-img convert overstayed")
                    a["vals"].append(None)
                a["cpu"] += srv.cpu_seconds() - cpu0
            finally:
                srv.stop()
            shutil.rmtree(srv.home, ignore_errors=True)
    rows = []
    for (label, _), a in zip(exes, acc):
        row = {"image": size, "mbps": stats(a["vals"]),
               "cpu_s_per_gb": a["cpu"] / (a["served"] / 1e9) if a["served"] else None,
               "local_ceiling_mbps": local, "loadavg": [load0, loadavg()]}
        if label:
            row["server"] = label
        if a["errs"]:
            row["errors"] = a["errs"][:3]
        log("  qemu-img convert, %d MiB, cold server cache: %s MB/s%s" % (
            size // MiB, fmt(row["mbps"]["median"]), server_tag(row)))
        rows.append(row)
    return rows


def warm(tools, server, size):
    r = run_qvload(tools, qvload_args(tools, server.url(), OTHER_INITIATOR, "read", MiB, 4, 120,
                                      count=size // MiB), timeout=180)
    if r.get("error"):
        log("  warming failed: %s" % r["error"])


def many_clients(tools, server, n, seconds, bs, depth, game_size):
    """n clients, each from its own address, all reading the game from sector 0 at once."""
    start_at = (time.time() + 1.0 + n * 0.03) * 1000
    io0 = server.io()
    cpu0 = server.cpu_seconds()
    procs = []
    for i in range(n):
        args = qvload_args(tools, server.url(), "%s-%d" % (OTHER_INITIATOR, i), "read", bs, depth, seconds,
                           start_at=start_at)
        procs.append(spawn(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=tools.client_env(client_addr(i))))
    results = []
    hard = time.time() + seconds + n * 0.03 + 90
    for p in procs:
        try:
            out, err = p.communicate(timeout=max(1, hard - time.time()))
            results.append(parse_qvload(out, err, p.returncode))
        except subprocess.TimeoutExpired:
            end_process(p)
            results.append({"error": "overstayed", "bytes": 0, "seconds": 0, "mbps": 0})
    io1 = server.io()
    cpu = server.cpu_seconds() - cpu0
    ok = [r for r in results if not r.get("error")]
    served = sum(r.get("bytes", 0) for r in results)
    window = max((r.get("seconds", 0) for r in ok), default=0)
    per = sorted(r.get("mbps", 0) for r in results)
    backing = io1["rchar"] - io0["rchar"]
    touched = min(game_size, max((r.get("bytes", 0) for r in results), default=0))
    return {
        "clients": n,
        "failed_clients": len(results) - len(ok),
        "first_error": next((r["error"] for r in results if r.get("error")), None),
        "aggregate_mbps": served / window / 1e6 if window else 0,
        "per_client_min_mbps": per[0] if per else 0,
        "per_client_median_mbps": statistics.median(per) if per else 0,
        "bytes_served": served,
        "backing_bytes_read": backing,
        "backing_bytes_from_disk": io1["read_bytes"] - io0["read_bytes"],
        "distinct_bytes_touched": touched,
        "backing_over_served": backing / served if served else None,
        "backing_over_touched": backing / touched if touched else None,
        "cpu_s_per_gib": cpu / (served / GiB) if served else None,
    }


def write_round(tools, server, clients, bs, pattern, seconds, span, stamp, addr_base):
    """clients writers, each from a new address (so into a new overlay), then each reads its data
    back and checks it. The region starts at 1 MiB: sector 0 is served from the boot-sector rule,
    never from the client's own write."""
    start_at = (time.time() + 1.0 + clients * 0.03) * 1000
    io0 = server.io()
    procs = []
    for i in range(clients):
        args = qvload_args(tools, server.url(), "%s-w%d" % (OTHER_INITIATOR, i), "write", bs, 1, seconds,
                           pattern=pattern, offset=MiB, span=span, seed=1000 + i, stamp=stamp, start_at=start_at,
                           readback=True)
        procs.append(spawn(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=tools.client_env(client_addr(addr_base + i))))
    res = []
    hard = time.time() + 2 * seconds + 120
    for p in procs:
        try:
            out, err = p.communicate(timeout=max(1, hard - time.time()))
            res.append(parse_qvload(out, err, p.returncode))
        except subprocess.TimeoutExpired:
            end_process(p)
            res.append({"error": "overstayed", "bytes": 0, "seconds": 0})
    io1 = server.io()
    window = max((r.get("seconds", 0) for r in res), default=0)
    wbytes = sum(r.get("bytes", 0) for r in res)
    wops = sum(r.get("ops", 0) for r in res)
    rb_window = max((r.get("readback_seconds", 0) for r in res), default=0)
    rb_bytes = sum(r.get("readback_bytes", 0) for r in res)
    return {
        "write_mbps": wbytes / window / 1e6 if window else 0,
        "write_iops": sum(r.get("ops", 0) for r in res) / window if window else 0,
        "readback_mbps": rb_bytes / rb_window / 1e6 if rb_window else 0,
        "mismatches": sum(r.get("mismatches", 0) for r in res),
        # Write system calls and bytes the server issued per WRITE command (overlay data, tables,
        # and the small writes of logging and sockets, which /proc counts too).
        "server_write_syscalls_per_op": (io1["syscw"] - io0["syscw"]) / wops if wops else None,
        "server_bytes_written_per_op": (io1["wchar"] - io0["wchar"]) / wops if wops else None,
        "errors": [r["error"] for r in res if r.get("error")][:3],
    }


def idle_sessions(tools, server, counts, hold):
    """Server RSS, threads and fds with 0, 100, 300 ... idle logged-in sessions."""
    rows = []
    procs = []
    base = server.status()
    rows.append(dict(sessions=0, **base))
    for n in counts:
        if n == 0:
            continue
        while len(procs) < n:
            i = len(procs)
            args = qvload_args(tools, server.url(), "%s-idle%d" % (OTHER_INITIATOR, i), "idle", hold=hold)
            procs.append(spawn(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=tools.client_env(client_addr(1000 + i))))
        deadline = time.time() + 60
        while time.time() < deadline and server.established() < n:
            time.sleep(0.25)
        time.sleep(1.0)  # let the connection threads settle after login
        st = server.status()
        row = dict(sessions=n, established=server.established(), **st)
        row["rss_per_session_bytes"] = (st["rss_bytes"] - base["rss_bytes"]) / n
        row["threads_per_session"] = (st["threads"] - base["threads"]) / n
        row["fds_per_session"] = (st["fds"] - base["fds"]) / n
        rows.append(row)
        log("  %3d sessions: RSS %.1f MiB, %d threads, %d fds" % (n, st["rss_bytes"] / MiB, st["threads"],
                                                                  st["fds"]))
    for p in procs:
        end_process(p, grace=5)
    return rows


def run_micro(tools, out_dir, quick):
    if not os.path.exists(tools.micro):
        return {"skipped": "qvmicro not built"}
    path = os.path.join(out_dir, "micro.json")
    args = [tools.micro, "--benchmark_out=%s" % path, "--benchmark_out_format=json",
            "--benchmark_min_time=%s" % ("0.02" if quick else "0.3"),
            "--benchmark_repetitions=%d" % (1 if quick else 5), "--benchmark_report_aggregates_only=true"]
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return {"error": "qvmicro overstayed"}
    sys.stderr.write(r.stdout[-6000:])
    try:
        with open(path) as f:
            j = json.load(f)
    except (OSError, ValueError):
        return {"error": "no micro results: %s" % r.stderr[-300:]}
    rows = []
    for b in j.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        row = {"name": b.get("run_name", b["name"]), "time_us": b["real_time"] * unit_to_us(b["time_unit"])}
        if "MB/s" in b:
            row["mb_per_s"] = b["MB/s"]
        rows.append(row)
    return {"context": j.get("context", {}), "benchmarks": rows}


def unit_to_us(u):
    return {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}.get(u, 1.0)


def fmt(v, nd=1):
    return "-" if v is None else ("%.*f" % (nd, v))


# ---------------------------------------------------------------------------
# Report


def pct(v, ceiling):
    if v is None or not ceiling:
        return None
    return 100.0 * v / ceiling


def server_tag(r):
    """" [before]" / " [after]" for rows of a comparison run, "" otherwise."""
    return " [%s]" % r["server"] if r.get("server") else ""


def build_report(res):
    c1 = res["ceiling"]["streams_1"]["median"]
    lines = []
    m = res["machine"]
    lines.append("# sharetgt benchmark, %s (%s mode)" % (res["date"], res["mode"]))
    lines.append("")
    lines.append("Machine: %s cores, %.1f GiB, %s, kernel %s; build %s; load generator %s" % (
        m["cores"], m["memory_bytes"] / GiB, m["cpu_model"], m["kernel"], res["build_type"], res["read_tool"]))
    lines.append("")
    if res.get("servers"):
        lines.append("Servers compared, each part run with them in this order: " + "; ".join(
            "%s = %s (%s)" % (s["label"], s["path"], s.get("commit") or "?") for s in res["servers"]))
        lines.append("")
    ce = res["ceiling"]
    lines.append("Loopback TCP ceiling (iperf3, rounds at the start and at the end of the run): one stream %s MB/s "
                 "(min %s, max %s); %s streams %s MB/s. Load average %s at the start, %s at the end (%s cores)." % (
                     fmt(c1), fmt(ce["streams_1"]["min"]), fmt(ce["streams_1"]["max"]), res["iperf_streams"],
                     fmt(ce["streams_%d" % res["iperf_streams"]]["median"]), m["loadavg_at_start"][0],
                     res.get("loadavg_at_end", "-"), m["cores"]))
    lines.append("")
    if res.get("fig1_cached") or res.get("fig2_cold"):
        lines.append("| figure | case | median MB/s | min | max | % of 1-stream | % of probe | target | CPU s/GiB "
                     "| load |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|")
    targets = {(MiB, 1): 85, (128 * 1024, 8): 70, (64 * 1024, 32): 45}
    for fig, key in (("1 cached", "fig1_cached"), ("2 cold", "fig2_cold")):
        if not res.get(key):
            continue
        for r in res.get(key, []):
            tgt = targets.get((r["bs"], r["depth"])) if (key == "fig1_cached" and r["initiator"] == "other") else None
            p = pct(r["mbps"]["median"], c1)
            mark = "" if tgt is None or p is None else (" ok" if p >= tgt else " SHORT")
            lines.append("| %s | %d KiB x %d, %s%s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                fig, r["bs"] // 1024, r["depth"], r["initiator"], server_tag(r), fmt(r["mbps"]["median"]),
                fmt(r["mbps"]["min"]),
                fmt(r["mbps"]["max"]), fmt(p), fmt(pct(r["mbps"]["median"], r.get("local_ceiling_mbps"))),
                ("%d%%%s" % (tgt, mark)) if tgt else "", fmt(r.get("cpu_s_per_gib"), 2),
                "%.1f-%.1f" % tuple(r["loadavg"])))
    lines.append("")
    if res.get("session"):
        lines.append("| one session (%s) | median MB/s | min | max | %% of 1-stream | %% of probe | target | "
                     "CPU s/GB | load |" % res["session"][0].get("read_tool", "iscsi-perf"))
        lines.append("|---|---|---|---|---|---|---|---|---|")
        goals = {(b * 512, d): g for b, d, g in SESSION_CASES}
        for r in res["session"]:
            tgt = goals.get((r["bs"], r["depth"])) if r["initiator"] == "other" else None
            p = pct(r["mbps"]["median"], c1)
            mark = "" if tgt is None or p is None else (" ok" if p >= tgt else " SHORT")
            lines.append("| -b %d -m %d (%d KiB x %d), %s%s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                r["bs"] // 512, r["depth"], r["bs"] // 1024, r["depth"], r["initiator"], server_tag(r),
                fmt(r["mbps"]["median"]), fmt(r["mbps"]["min"]), fmt(r["mbps"]["max"]), fmt(p),
                fmt(pct(r["mbps"]["median"], r.get("local_ceiling_mbps"))), ("%d%%%s" % (tgt, mark)) if tgt else "",
                fmt(r.get("cpu_s_per_gb"), 3), "%.1f-%.1f" % tuple(r["loadavg"])))
        lines.append("")
    if res.get("convert"):
        lines.append("| whole-disk read, qemu-img convert, cold server cache | median MB/s | min | max | "
                     "% of 1-stream | % of probe | target | CPU s/GB | load |")
        lines.append("|---|---|---|---|---|---|---|---|---|")
        for r in res["convert"]:
            if r.get("mbps") is None:
                lines.append("| %s%s | - | - | - | - | - | %d%% | - | - |" % (
                    r.get("error", "not run"), server_tag(r), CONVERT_TARGET))
                continue
            p = pct(r["mbps"]["median"], c1)
            lines.append("| %d MiB image%s | %s | %s | %s | %s | %s | %d%%%s | %s | %s |" % (
                r["image"] // MiB, server_tag(r), fmt(r["mbps"]["median"]), fmt(r["mbps"]["min"]),
                fmt(r["mbps"]["max"]), fmt(p), fmt(pct(r["mbps"]["median"], r.get("local_ceiling_mbps"))),
                CONVERT_TARGET, "" if p is None else (" ok" if p >= CONVERT_TARGET else " SHORT"),
                fmt(r.get("cpu_s_per_gb"), 3), "%.1f-%.1f" % tuple(r["loadavg"])))
        lines.append("")
    if res.get("fig3_clients"):
        lines.append("| clients | aggregate MB/s (min-max) | % of 1-stream | per-client min | per-client median | "
                     "backing read / game touched | backing / served | CPU s/GiB | failed |")
        lines.append("|---|---|---|---|---|---|---|---|---|")
        for r in res["fig3_clients"]:
            a = r["aggregate_mbps"]
            lines.append("| %d%s | %s (%s-%s) | %s | %s | %s | %s | %s | %s | %d |" % (
                r["clients"], server_tag(r), fmt(a["median"]), fmt(a["min"]), fmt(a["max"]), fmt(pct(a["median"], c1)),
                fmt(r["per_client_min_mbps"]["median"]), fmt(r["per_client_median_mbps"]["median"]),
                "%s (max %s)" % (fmt(r["backing_over_touched"]["median"], 3), fmt(r["backing_over_touched"]["max"], 3)),
                fmt(r["backing_over_served"]["median"], 4),
                fmt(r["cpu_s_per_gib"]["median"], 2), r["failed_clients"]))
        lines.append("")
    if res.get("fig4_writes"):
        lines.append("| writes | clients | pause | MB/s (min-max) | IOPS | server write calls/op | read-back MB/s "
                     "| mismatches |")
        lines.append("|---|---|---|---|---|---|---|---|")
        for r in res["fig4_writes"]:
            lines.append("| %s %d KiB%s | %d | %s | %s (%s-%s) | %s | %s | %s | %d |" % (
                r["pattern"], r["bs"] // 1024, server_tag(r), r["clients"], "10 ms" if r["pause"] else "off",
                fmt(r["write_mbps"]["median"], 2), fmt(r["write_mbps"]["min"], 2), fmt(r["write_mbps"]["max"], 2),
                fmt(r["write_iops"]["median"], 0), fmt(r["server_write_syscalls_per_op"]["median"], 1),
                fmt(r["readback_mbps"]["median"], 2), r["mismatches"]))
        lines.append("")
    if res.get("fig5_sessions"):
        lines.append("| idle sessions | RSS MiB | threads | fds | RSS/session KiB | threads/session | fds/session |")
        lines.append("|---|---|---|---|---|---|---|")
        for r in res["fig5_sessions"]:
            lines.append("| %d%s | %.1f | %d | %d | %s | %s | %s |" % (
                r["sessions"], server_tag(r), r["rss_bytes"] / MiB, r["threads"], r["fds"],
                fmt(r.get("rss_per_session_bytes", 0) / 1024 if r["sessions"] else None),
                fmt(r.get("threads_per_session") if r["sessions"] else None, 2),
                fmt(r.get("fds_per_session") if r["sessions"] else None, 2)))
        lines.append("")
    tg = targets_summary(res)
    if tg:
        lines.append("| target | measured | met |")
        lines.append("|---|---|---|")
        for t in tg:
            lines.append("| %s | %s | %s |" % (t["target"], t["measured"], "yes" if t["met"] else "NO"))
        lines.append("")
    if res.get("part_seconds"):
        lines.append("Seconds per part: " + ", ".join("%s %s" % kv for kv in res["part_seconds"].items()))
        lines.append("")
    mic = res.get("micro", {})
    if mic.get("benchmarks"):
        lines.append("| micro benchmark | µs/op | MB/s |")
        lines.append("|---|---|---|")
        for b in mic["benchmarks"]:
            lines.append("| %s | %s | %s |" % (b["name"], fmt(b["time_us"], 3), fmt(b.get("mb_per_s"))))
        lines.append("")
    return "\n".join(lines)


CONVERT_TARGET = 35           # whole-disk qemu-img convert, cold server cache, % of one stream
CLIENTS_16_TARGET = 95        # 16 clients aggregate, % of one stream


def targets_summary(res):
    """The product's targets, each with the measured median and whether it is met (per server
    in a comparison run)."""
    c1 = res.get("ceiling", {}).get("streams_1", {}).get("median")
    out = []

    def add(target, r, measured, met):
        out.append({"target": target + server_tag(r), "measured": measured, "met": met})

    goals = {(MiB, 1): 85, (128 * 1024, 8): 70, (64 * 1024, 32): 45}
    for r in res.get("fig1_cached", []):
        g = goals.get((r["bs"], r["depth"]))
        if g is None or r["initiator"] != "other" or not c1 or r["mbps"]["median"] is None:
            continue
        p = 100.0 * r["mbps"]["median"] / c1
        add("cached %d KiB x %d >= %d%% of one stream" % (r["bs"] // 1024, r["depth"], g), r, "%.0f%%" % p, p >= g)
    session_goals = {(b * 512, d): g for b, d, g in SESSION_CASES}
    cpu_by_server = {}
    for r in res.get("session", []):
        if r["initiator"] != "other":
            continue
        acc = cpu_by_server.setdefault(r.get("server", ""), [0.0, 0.0, r])
        acc[0] += r.get("cpu_s") or 0
        acc[1] += r.get("bytes_served") or 0
        g = session_goals.get((r["bs"], r["depth"]))
        if g is None or not c1 or r["mbps"]["median"] is None:
            continue
        p = 100.0 * r["mbps"]["median"] / c1
        add("1 session, %d x %d KiB >= %d%% of one stream" % (r["depth"], r["bs"] // 1024, g), r, "%.0f%%" % p,
            p >= g)
    for cpu, served, r in cpu_by_server.values():
        if served:
            v = cpu / (served / 1e9)
            add("server CPU s per GB served, one session's three cases <= %.2f" % CPU_S_PER_GB_TARGET, r,
                "%.3f" % v, v <= CPU_S_PER_GB_TARGET)
    for r in res.get("convert", []):
        if c1 and r.get("mbps", {}).get("median") is not None:
            p = 100.0 * r["mbps"]["median"] / c1
            add("whole-disk qemu-img convert, cold server cache >= %d%% of one stream" % CONVERT_TARGET, r,
                "%.0f%%" % p, p >= CONVERT_TARGET)
    for r in res.get("fig3_clients", []):
        if r["clients"] in (16, 32) and c1 and r["aggregate_mbps"]["median"] is not None:
            g = CLIENTS_16_TARGET if r["clients"] == 16 else 80
            p = 100.0 * r["aggregate_mbps"]["median"] / c1
            add("%d clients aggregate >= %d%% of one stream" % (r["clients"], g), r, "%.0f%%" % p, p >= g)
        worst = r["backing_over_touched"]["max"]
        if worst is not None:
            add("%d clients: backing bytes read <= 1.1 x game bytes touched (every round)" % r["clients"], r,
                "max %.3f" % worst, worst <= 1.1)
    res["targets"] = out
    return out


# ---------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True, help="build folder with bench/qvload and server/sharetgt")
    ap.add_argument("--out", required=True, help="folder for results.json and results.md")
    ap.add_argument("--quick", action="store_true", help="short rounds and fewer cases (under 5 minutes)")
    ap.add_argument("--only", default="", help="comma list of parts: ceiling,fig1,fig2,session,convert,fig3,fig4,"
                    "fig5,micro")
    ap.add_argument("--work", default="", help="folder for images and server homes (default: a new temp folder)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--server", default="", help="sharetgt to measure instead of the build's (A/B comparisons)")
    ap.add_argument("--before", default="", help="a second sharetgt (the 'before' one): every server part runs "
                    "with it and then with the measured one ('after'), back to back in this run")
    ap.add_argument("--before-commit", default="", help="the commit the --before server was built from (recorded)")
    ap.add_argument("--all", action="store_true", help="the goals and every figure part")
    ap.add_argument("--goals-only", default="", help="comma list of goal parts: cold,tgt,one,storm,windows,writes")
    ap.add_argument("--storm-clients", type=int, default=64, help="clients of the launch storm (64)")
    ap.add_argument("--storm-disk", default="40:8", help="the storm's simulated hard disk, MB_PER_S[:SEEK_MS]")
    args = ap.parse_args()

    quick = args.quick
    figure_parts = {"ceiling", "fig1", "fig2", "session", "convert", "fig3", "fig4", "fig5", "micro"}
    # Without --only: the goals; --all: the goals and every figure part.
    parts = set(filter(None, args.only.split(","))) or (figure_parts if args.all else set())
    do_goals = not args.only or args.all
    rounds = 3 if quick else 5
    sec = 2 if quick else 6
    tools = Tools(args.build)
    exe = os.path.abspath(args.server) if args.server else os.path.join(args.build, "server", "sharetgt")
    servers = [("", exe)]
    if args.before:
        servers = [("before", os.path.abspath(args.before)), ("after", exe)]
    for f in [e for _, e in servers] + [tools.qvload, tools.shim]:
        if not os.path.exists(f):
            sys.exit("missing %s: build it first (scripts/bench.sh does)" % f)
    os.makedirs(args.out, exist_ok=True)
    work = args.work or tempfile.mkdtemp(prefix="qvbench-")
    os.makedirs(work, exist_ok=True)
    cache_file = os.path.join(args.build, "CMakeCache.txt")
    build_type = "?"
    if os.path.exists(cache_file):
        m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(\S*)", open(cache_file).read(), re.M)
        build_type = m.group(1) if m else "?"
    if build_type != "Release":
        log("WARNING: build type %s is not Release; figures are not comparable" % build_type)
    res = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "mode": "quick" if quick else "full",
        "machine": machine_info(),
        "build_type": build_type,
        "git_commit": subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse",
                                      "HEAD"], capture_output=True, text=True).stdout.strip(),
        "rounds": rounds,
        "seconds_per_round": sec,
        "iperf_streams": 4,
        "units": "MB/s = 1e6 bytes per second; sizes in bytes",
    }
    if args.before:
        res["servers"] = [{"label": "before", "path": servers[0][1], "commit": args.before_commit or None},
                          {"label": "after", "path": exe, "commit": res["git_commit"]}]
    t_start = time.time()
    res["part_seconds"] = {}
    t_part = [time.time(), None]

    def part_done(name):
        now = time.time()
        res["part_seconds"][name] = round(now - t_part[0], 1)
        t_part[0] = now

    goals_report = None
    try:
        if do_goals:
            import goals
            goals_report = goals.run(args, tools, exe, work, res)
            part_done("goals")
        if not parts:
            return
        # The ceiling is measured in the same run so every figure can be stated against it.
        log("loopback ceiling (iperf3)")
        ceiling_start = measure_iperf(tools, sec, max(2, rounds - 1), 4) if "ceiling" in parts else {}
        res["ceiling"] = {k: stats(v) for k, v in ceiling_start.items()} or {
            "streams_1": stats([]), "streams_4": stats([])}

        game_size = (256 if quick else 1024) * MiB
        cached_size = 256 * MiB
        cold_size = (384 if quick else 1024) * MiB
        log("images in %s" % work)
        img_cached = os.path.join(work, "cached.img")
        img_game = os.path.join(work, "game.img")
        img_cold = os.path.join(work, "cold.img")
        img_write = os.path.join(work, "write.img")
        for path, size in ((img_cached, cached_size), (img_game, game_size), (img_cold, cold_size),
                           (img_write, 256 * MiB)):
            make_image(path, size)
        res["images"] = {"cached": cached_size, "game": game_size, "cold": cold_size, "write": 256 * MiB}
        part_done("ceiling_and_images")

        read_cfg = [(MiB, 1), (128 * 1024, 8), (64 * 1024, 32)]
        res["read_tool"] = "qvload"

        def each_server(name, fn):
            """Runs one part with every server in order (before, then after, back to back) and tags
            its rows with the server's label."""
            out = []
            for label, server_exe in servers:
                if label:
                    log("  -- %s server: %s" % (label, server_exe))
                got = fn(server_exe)
                for r in (got if isinstance(got, list) else [got]):
                    if label:
                        r["server"] = label
                    out.append(r)
            part_done(name)
            return out

        if "fig1" in parts:
            log("figure 1: sequential reads from the read cache")

            def fig1(server_exe):
                srv = Server(server_exe, work, "home-cached", [("D", img_cached)],
                             cache_mb=cached_size // MiB + 64).start()
                try:
                    tools.use_iscsi_perf = probe_iscsi_perf(tools, srv)
                    res["read_tool"] = "iscsi-perf" if tools.use_iscsi_perf else "qvload"
                    warm(tools, srv, cached_size)
                    return fig_seq_reads(tools, srv, read_cfg, rounds, sec, 0, with_qemu=True)
                finally:
                    srv.stop()
            res["fig1_cached"] = each_server("fig1", fig1)
        if "fig2" in parts:
            log("figure 2: cold reads (image %d MiB, cache 60 MB setting = 50 MiB)" % (cold_size // MiB))

            def fig2(server_exe):
                srv = Server(server_exe, work, "home-cold", [("D", img_cold)], cache_mb=60).start()
                try:
                    if "fig1" not in parts:
                        tools.use_iscsi_perf = probe_iscsi_perf(tools, srv)
                        res["read_tool"] = "iscsi-perf" if tools.use_iscsi_perf else "qvload"
                    return fig_seq_reads(tools, srv, read_cfg, rounds, sec, 0)
                finally:
                    srv.stop()
            res["fig2_cold"] = each_server("fig2", fig2)
        if "session" in parts:
            log("one session: iscsi-perf -b 2048/256/64, cached, Windows windows %s" % SESSION_MS_WINDOWS)
            # Both servers side by side, taking turns round by round (see fig_session).
            res["session"] = fig_session(tools, servers, work, img_cached, cached_size, rounds, sec)
            part_done("session")
            if "fig1" not in parts and "fig2" not in parts and res["session"]:
                res["read_tool"] = res["session"][0]["read_tool"]
        if "convert" in parts:
            log("whole-disk read: qemu-img convert of a %d MiB image, cold server cache" % (cold_size // MiB))
            res["convert"] = fig_convert(tools, servers, work, img_cold, cold_size, rounds)
            part_done("convert")
        if "fig3" in parts:
            counts = [8, 16, 32, 128]
            log("figure 3: many clients reading the same %d MiB game" % (game_size // MiB))

            def fig3(server_exe):
                rows = []
                for n in counts:
                    per_round = []
                    for _ in range(rounds):
                        # A fresh server per round: the shared cache starts empty every time.
                        srv = Server(server_exe, work, "home-many", [("D", img_game)],
                                     cache_mb=game_size // MiB + 100).start()
                        try:
                            per_round.append(many_clients(tools, srv, n, sec if quick else sec + 2, 128 * 1024, 8,
                                                          game_size))
                        finally:
                            srv.stop()
                        shutil.rmtree(srv.home, ignore_errors=True)
                    row = {"clients": n, "failed_clients": max(r["failed_clients"] for r in per_round),
                           "first_error": next((r["first_error"] for r in per_round if r["first_error"]), None),
                           "rounds": per_round}
                    for k in ("aggregate_mbps", "per_client_min_mbps", "per_client_median_mbps",
                              "backing_over_served", "backing_over_touched", "cpu_s_per_gib"):
                        row[k] = stats([r[k] for r in per_round])
                    rows.append(row)
                    log("  %3d clients: %s MB/s aggregate, backing/touched %s, failed %d" % (
                        n, fmt(row["aggregate_mbps"]["median"]), fmt(row["backing_over_touched"]["median"], 3),
                        row["failed_clients"]))
                return rows
            res["fig3_clients"] = each_server("fig3", fig3)
        if "fig4" in parts:
            log("figure 4: writes into the overlays")
            # Three rounds in both modes: the full mode has 24 cases, each with a server-side sync per write.
            res["fig4_writes"] = each_server("fig4", lambda e: fig_writes(tools, e, work, img_write, quick, 3,
                                                                          1.5 if quick else 4)[0])
        if "fig5" in parts:
            log("figure 5: idle sessions")

            def fig5(server_exe):
                srv = Server(server_exe, work, "home-idle", [("D", img_cached)], cache_mb=50).start()
                try:
                    return idle_sessions(tools, srv, [100, 300], hold=120)
                finally:
                    srv.stop()
            res["fig5_sessions"] = each_server("fig5", fig5)
        if "ceiling" in parts:
            log("loopback ceiling again (iperf3)")
            ceiling_end = measure_iperf(tools, sec, max(2, rounds - 1), 4)
            res["ceiling"] = {k: stats(ceiling_start[k] + ceiling_end[k]) for k in ceiling_start}
            res["ceiling_start"] = {k: stats(v) for k, v in ceiling_start.items()}
            res["ceiling_end"] = {k: stats(v) for k, v in ceiling_end.items()}
        res["loadavg_at_end"] = loadavg()
        if "micro" in parts:
            log("micro benchmarks")
            res["micro"] = run_micro(tools, args.out, quick)
            part_done("micro")
    finally:
        end_all_children()
        res["elapsed_seconds"] = round(time.time() - t_start, 1)
        with open(os.path.join(args.out, "results.json"), "w") as f:
            json.dump(res, f, indent=1)
        report = build_report(res) if "ceiling" in res else "# sharetgt benchmark, %s (%s mode)\n" % (
            res["date"], res["mode"])
        if goals_report:
            report += "\n" + goals_report
        with open(os.path.join(args.out, "results.md"), "w") as f:
            f.write(report + "\n")
        print(report)
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)
        log("results: %s (%.0f s)" % (os.path.join(args.out, "results.json"), res["elapsed_seconds"]))


WRITE_PAUSE_ENV = "QV_WRITE_PAUSE_MS"


def fig_writes(tools, exe, work, img, quick, rounds, seconds):
    if quick:
        cases = [(1, "rand", 4096), (1, "seq", MiB), (32, "rand", 64 * 1024)]
    else:
        cases = [(c, p, bs) for c in (1, 32) for p in ("seq", "rand") for bs in (4096, 64 * 1024, MiB)]
    rows = []
    stamp = 1
    addr_base = 2000
    for pause in (True, False):
        # The setting for this tree's server; the environment for servers from before it.
        env = {} if pause else {WRITE_PAUSE_ENV: "0"}
        srv = Server(exe, work, "home-write-%s" % ("pause" if pause else "nopause"), [("D", img)], cache_mb=100,
                     env_extra=env, srvesw_extra={} if pause else {"write_pause_ms": 0}).start()
        try:
            for clients, pattern, bs in cases:
                per = []
                load0 = loadavg()
                for _ in range(rounds):
                    stamp += 1
                    per.append(write_round(tools, srv, clients, bs, pattern, seconds, 16 * MiB, stamp, addr_base))
                    addr_base += clients
                row = {"clients": clients, "pattern": pattern, "bs": bs, "pause": pause,
                       "mismatches": sum(r["mismatches"] for r in per),
                       "errors": [e for r in per for e in r["errors"]][:3], "loadavg": [load0, loadavg()]}
                for k in ("write_mbps", "write_iops", "readback_mbps", "server_write_syscalls_per_op",
                          "server_bytes_written_per_op"):
                    row[k] = stats([r[k] for r in per])
                rows.append(row)
                log("  %-4s %4d KiB x %2d clients, pause %-3s: %s MB/s, read-back %s MB/s%s" % (
                    pattern, bs // 1024, clients, "on" if pause else "off", fmt(row["write_mbps"]["median"], 2),
                    fmt(row["readback_mbps"]["median"], 2),
                    (" errors: %s" % row["errors"][0]) if row["errors"] else ""))
        finally:
            srv.stop()
        shutil.rmtree(srv.home, ignore_errors=True)
    return rows, None


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        end_all_children()
        sys.exit(130)
