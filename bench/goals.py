"""The speed goals of sharetgt, each measured side by side in one run and
printed with its figure and pass or fail (run_bench.py --goals).

  cold     whole-disk read (qemu-img convert) through a cold cache, a warm
           one, and with the cache switched off (cahesize=0)
  tgt      the whole-disk read against tgt, quiet and under the load recipe
  one      one client: 1 MiB x 1 and 128 KiB x 8 (iscsi-perf) against the
           loopback ceiling of the same run (iperf3 -l 1M, one stream)
  storm    64 clients with their own source addresses read one game at once
           from a cold cache on a simulated hard disk (QV_BENCH_DISK)
  windows  a Windows initiator name at ms_cmd_window 1, 8, 32 and 63, and tgt
  writes   write IOPS of one client with the pause at 10 ms and at 0, and tgt

The load recipe (--load, and the loaded half of `tgt`): a parallel compile
(one g++ -O2 per core, compiling this tree's own sources over and over) and a
memory-hungry process (allocates, touches and frees LOAD_MEM_MB again and
again). Every process started here is ended by its pid.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import run_bench as R

MiB = R.MiB
GiB = R.GiB

COLD_RATIO = 0.9          # cold cache >= 0.9 x cache off
WARM_RATIO = 0.98         # warm cache never slower than off: within 2 % (the rounds' noise)
TGT_RATIO = 1.3           # whole-disk read >= 1.3 x tgt, quiet and loaded
ONE_CLIENT_SHARE = 85     # % of the one-stream ceiling
STORM_BACKING = 1.05      # backing bytes <= 1.05 x the game
STORM_TIME = 1.25         # every client within 1.25 x one client's time
STORM_FAIRNESS = 0.8      # slowest client >= 0.8 x the median's rate
WINDOWS = [1, 8, 32, 63]
WINDOW_CASES = [(2048, 1), (256, 8), (64, 32)]  # iscsi-perf blocks, depth
LOAD_MEM_MB = int(os.environ.get("LOAD_MEM_MB", "2048"))


def log(msg):
    R.log(msg)


def image_dir(work):
    """Images live in memory where the machine has /dev/shm: the goals measure the server, not a disk."""
    if os.access("/dev/shm", os.W_OK):
        return tempfile.mkdtemp(prefix="qvgoals-", dir="/dev/shm")
    return work


# ---------------------------------------------------------------------------
# tgt, the reference target


class TgtServer:
    """tgtd in the foreground on 127.0.0.1:port with one LUN (1) on the image;
    its own control port, so other tgtd processes are not touched."""

    IQN = "iqn.2026-12.qv.bench:tgt"

    def __init__(self, root, image, name="tgt"):
        self.image = image
        self.home = os.path.join(root, name)
        os.makedirs(self.home, exist_ok=True)
        self.port = R.free_port()
        self.control = 200 + self.port % 20000  # tgtadm takes small numbers only
        self.proc = None

    def adm(self, *args):
        r = subprocess.run(["tgtadm", "-C", str(self.control), "--lld", "iscsi"] + list(args), capture_output=True,
                           text=True, timeout=20)
        if r.returncode != 0:
            raise RuntimeError("tgtadm %s: %s" % (" ".join(args), (r.stdout + r.stderr).strip()))

    def start(self):
        self.out = open(os.path.join(self.home, "tgtd.out"), "w")
        self.proc = R.spawn(["tgtd", "-f", "-C", str(self.control), "--iscsi", "portal=127.0.0.1:%d" % self.port],
                            stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while True:
            try:
                self.adm("--op", "new", "--mode", "target", "--tid", "1", "-T", self.IQN)
                break
            except RuntimeError:
                if time.time() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.2)
        self.adm("--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", "1", "-b", self.image)
        self.adm("--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL")
        return self

    def stop(self):
        if self.proc:
            R.end_process(self.proc, grace=3)
            self.out.close()
            self.proc = None

    def url(self, lun=1):
        return "iscsi://127.0.0.1:%d/%s/%d" % (self.port, self.IQN, lun)

    def cpu_seconds(self):
        return R.Server.cpu_seconds(self)

    def io(self):
        return R.Server.io(self)


def have_tgt():
    return shutil.which("tgtd") is not None and shutil.which("tgtadm") is not None


# ---------------------------------------------------------------------------
# The load recipe


class Load:
    """One compiler per core compiling this tree's sources again and again,
    and a process that allocates, touches and frees mem_mb of memory in a
    loop. Bounded by `seconds`; stop() ends them by pid."""

    SOURCES = ["server/target/Scsiflow.cpp", "server/storage/Block.cpp", "server/target/Clienthread.cpp",
               "server/iscsi/Parameters.cpp"]

    def __init__(self, seconds, mem_mb=LOAD_MEM_MB, compilers=None):
        self.seconds = seconds
        self.mem_mb = mem_mb
        self.compilers = compilers or os.cpu_count() or 2
        self.procs = []

    def start(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        srcs = " ".join(os.path.join(root, s) for s in self.SOURCES)
        end = int(time.time() + self.seconds)
        compile_loop = ("while [ $(date +%%s) -lt %d ]; do for f in %s; do "
                        "g++ -std=c++17 -O2 -I%s -I%s/server -c $f -o /dev/null 2>/dev/null; "
                        "[ $(date +%%s) -lt %d ] || break; done; done" % (end, srcs, root, root, end))
        for _ in range(self.compilers):
            self.procs.append(R.spawn(["bash", "-c", compile_loop], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True))
        hog = ("import time\nend=%d\nwhile time.time()<end:\n b=bytearray(%d*1048576)\n"
               " for i in range(0,len(b),4096): b[i]=1\n del b\n" % (end, self.mem_mb))
        self.procs.append(R.spawn([sys.executable, "-c", hog], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True))
        time.sleep(3)  # let it take hold
        return self

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)  # the compile loop and the compiler it runs
                except ProcessLookupError:
                    pass
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait(timeout=10)
        self.procs = []

    def describe(self):
        return "%d x g++ -O2 loop over %s; a %d MiB allocate-touch-free loop" % (
            self.compilers, ", ".join(self.SOURCES), self.mem_mb)


def machine_state():
    """Load average, memory available and the busiest other processes now."""
    mem = {}
    with open("/proc/meminfo") as f:
        for line in f:
            k, v = line.split(":", 1)
            mem[k] = int(v.split()[0]) * 1024
    top = subprocess.run(["ps", "-eo", "pcpu,comm", "--sort=-pcpu"], capture_output=True, text=True).stdout
    return {"loadavg": [round(x, 2) for x in os.getloadavg()], "mem_available": mem.get("MemAvailable"),
            "top": [l.strip() for l in top.splitlines()[1:6]]}


# ---------------------------------------------------------------------------
# Measurements


def convert_once(tools, url, size):
    """qemu-img convert of the whole LUN into qemu's null driver: MB/s, or None."""
    args = [tools.qemu_img, "convert", "-f", "raw", "-n", url, "--target-image-opts", "driver=null-co,size=%d" % size]
    t0 = time.time()
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        log("  qemu-img convert overstayed")
        return None
    dt = time.time() - t0
    if r.returncode != 0:
        log("  qemu-img convert exit %d: %s" % (r.returncode, (r.stdout + r.stderr).strip()[-300:]))
        return None
    return size / dt / 1e6


def med(vals):
    v = [x for x in vals if x is not None]
    return statistics.median(v) if v else None


def ratio(a, b):
    return a / b if a is not None and b else None


def goal(res, name, figure, met, detail=""):
    res.setdefault("goals", []).append({"goal": name, "figure": figure, "pass": bool(met), "detail": detail})
    log("  GOAL %-60s %-28s %s" % (name, figure, "pass" if met else "FAIL"))


def preparation_seconds(home):
    """The first "read cache memory: ... ready after N s" of a server's output, or None."""
    try:
        with open(os.path.join(home, "server.out"), errors="replace") as f:
            for line in f:
                m = re.search(r"read cache memory: .*ready after ([0-9.]+) s", line)
                if m:
                    return float(m.group(1))
    except OSError:
        pass
    return None


def part_cold(tools, exe, work, img, size, rounds, res):
    """Cold, warm and off whole-disk reads, taking turns round by round."""
    rows = {"cold": [], "warm": [], "cold_after_update": [], "off": []}
    prepared = []  # seconds the fresh server took to prepare its cache's memory, per round
    for rnd in range(rounds):
        order = ["on", "off"] if rnd % 2 == 0 else ["off", "on"]
        for which in order:
            R.page_cache(img)
            srv = R.Server(exe, work, "home-cold-" + which, [("D", img)],
                           cache_mb=(size // MiB + 100) if which == "on" else 0).start()
            try:
                if which == "on":
                    rows["cold"].append(convert_once(tools, srv.url(), size))
                    rows["warm"].append(convert_once(tools, srv.url(), size))
                    # The update action empties the cache; the process keeps its memory.
                    r = subprocess.run([exe, "--home", srv.home, "update"], capture_output=True, text=True,
                                       timeout=120)
                    rows["cold_after_update"].append(convert_once(tools, srv.url(), size) if r.returncode == 0
                                                     else None)
                else:
                    rows["off"].append(convert_once(tools, srv.url(), size))
            finally:
                srv.stop()
                if which == "on":
                    prepared.append(preparation_seconds(srv.home))
                shutil.rmtree(srv.home, ignore_errors=True)
        # New memory costs what the machine makes it cost (on a virtual machine,
        # the host backing it): the preparation's time tells the round's price.
        log("  round %d: cold %s, warm %s, cold after update %s, off %s MB/s; memory prepared in %s s" % (
            rnd + 1, R.fmt(rows["cold"][-1]), R.fmt(rows["warm"][-1]), R.fmt(rows["cold_after_update"][-1]),
            R.fmt(rows["off"][-1]), R.fmt(prepared[-1], 1)))
    out = {k: R.stats(v) for k, v in rows.items()}
    out["image"] = size
    out["memory_prepared_s"] = prepared
    out["state"] = machine_state()
    res["cold"] = out
    c, w, o = med(rows["cold"]), med(rows["warm"]), med(rows["off"])
    u = med(rows["cold_after_update"])
    rc, rw, ru = ratio(c, o), ratio(w, o), ratio(u, o)
    goal(res, "1. cold whole-disk read, fresh server >= %.1f x cache off" % COLD_RATIO,
         "%s x (%s / %s MB/s)" % (R.fmt(rc, 2), R.fmt(c), R.fmt(o)), rc is not None and rc >= COLD_RATIO)
    goal(res, "1. cold whole-disk read after the update action >= %.1f x cache off" % COLD_RATIO,
         "%s x (%s / %s MB/s)" % (R.fmt(ru, 2), R.fmt(u), R.fmt(o)), ru is not None and ru >= COLD_RATIO)
    goal(res, "1. warm whole-disk read never slower than cache off",
         "%s x (%s / %s MB/s)" % (R.fmt(rw, 2), R.fmt(w), R.fmt(o)), rw is not None and rw >= WARM_RATIO)


def whole_disk_vs_tgt(tools, exe, work, img, size, rounds):
    """Our server (cold read, then warm) and tgt, taking turns: MB/s lists."""
    rows = {"ours_cold": [], "ours_warm": [], "tgt": []}
    for rnd in range(rounds):
        order = ["ours", "tgt"] if rnd % 2 == 0 else ["tgt", "ours"]
        for which in order:
            R.page_cache(img)
            if which == "ours":
                srv = R.Server(exe, work, "home-vs", [("D", img)], cache_mb=size // MiB + 100).start()
                try:
                    rows["ours_cold"].append(convert_once(tools, srv.url(), size))
                    rows["ours_warm"].append(convert_once(tools, srv.url(), size))
                finally:
                    srv.stop()
                    shutil.rmtree(srv.home, ignore_errors=True)
            else:
                t = TgtServer(work, img).start()
                try:
                    rows["tgt"].append(convert_once(tools, t.url(), size))
                finally:
                    t.stop()
    return rows


def part_tgt(tools, exe, work, img, size, rounds, res):
    if not have_tgt():
        goal(res, "2. whole-disk read >= %.1f x tgt" % TGT_RATIO, "tgt is not installed", False)
        return
    out = {}
    for mode in ("quiet", "loaded"):
        load = Load(seconds=rounds * 40 + 60).start() if mode == "loaded" else None
        try:
            state = machine_state()
            rows = whole_disk_vs_tgt(tools, exe, work, img, size, rounds)
        finally:
            if load:
                load.stop()
        out[mode] = {k: R.stats(v) for k, v in rows.items()}
        out[mode]["state"] = state
        if load:
            out[mode]["load_recipe"] = load.describe()
        t = med(rows["tgt"])
        for kind in ("warm", "cold"):
            o = med(rows["ours_" + kind])
            r = ratio(o, t)
            goal(res, "2. whole-disk read (%s cache) >= %.1f x tgt, %s" % (kind, TGT_RATIO, mode),
                 "%s x (%s / %s MB/s)" % (R.fmt(r, 2), R.fmt(o), R.fmt(t)), r is not None and r >= TGT_RATIO,
                 "load average %s" % state["loadavg"])
    res["tgt"] = out


def part_one(tools, exe, work, img, size, rounds, seconds, res):
    """One client, cached, iscsi-perf; each case beside a one-stream ceiling with 1 MiB writes."""
    srv = R.Server(exe, work, "home-one", [("D", img)], cache_mb=size // MiB + 64).start()
    out = []
    try:
        R.warm(tools, srv, size)
        for blocks, depth in ((2048, 1), (256, 8)):
            vals, ceil = [], []
            for _ in range(rounds):
                ceil.append(iperf_1m(tools, seconds))
                r = R.run_iscsi_perf(tools, srv.url(), R.OTHER_INITIATOR, blocks, depth, seconds)
                vals.append(r.get("mbps"))
            c = med(ceil)
            m = med(vals)
            share = 100.0 * m / c if m and c else None
            out.append({"bs": blocks * 512, "depth": depth, "mbps": R.stats(vals), "ceiling_mbps": R.stats(ceil),
                        "share_pct": share})
            goal(res, "3. one client %d KiB x %d >= %d%% of the ceiling" % (blocks // 2, depth, ONE_CLIENT_SHARE),
                 "%s%% (%s / %s MB/s)" % (R.fmt(share), R.fmt(m), R.fmt(c)),
                 share is not None and share >= ONE_CLIENT_SHARE)
    finally:
        srv.stop()
        shutil.rmtree(srv.home, ignore_errors=True)
    res["one"] = {"cases": out, "state": machine_state()}


def iperf_1m(tools, seconds):
    """The loopback ceiling as the goals define it: iperf3, one stream, 1 MiB writes."""
    port = R.free_port()
    srv = R.spawn([tools.iperf3, "-s", "-1", "-B", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    try:
        out = subprocess.run([tools.iperf3, "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-l", "1M", "-J"],
                             capture_output=True, text=True, timeout=seconds + 30).stdout
        import json
        return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 8 / 1e6
    except Exception as e:  # noqa: BLE001 - a failed probe is recorded as missing
        log("  iperf3 failed: %s" % e)
        return None
    finally:
        R.end_process(srv, grace=5)


def storm_round(tools, exe, work, img, game, clients, disk, bs=128 * 1024, depth=8):
    """clients qvload readers of the whole game from sector 0 at once on a fresh server over the
    simulated disk. Per-client seconds and MB/s, and the bytes the server read from the image."""
    srv = R.Server(exe, work, "home-storm", [("D", img)], cache_mb=game // MiB + 100,
                   env_extra={"QV_BENCH_DISK": disk}).start()
    try:
        start_at = (time.time() + 1.0 + clients * 0.05) * 1000
        io0 = srv.io()
        procs = []
        for i in range(clients):
            args = R.qvload_args(tools, srv.url(), "%s-%d" % (R.OTHER_INITIATOR, i), "read", bs, depth, 3000,
                                 count=game // bs, start_at=start_at)
            procs.append(R.spawn(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=tools.client_env(R.client_addr(i) if clients > 1 else None)))
        results = []
        for p in procs:
            try:
                out, err = p.communicate(timeout=1800)
                results.append(R.parse_qvload(out, err, p.returncode))
            except subprocess.TimeoutExpired:
                R.end_process(p)
                results.append({"error": "overstayed"})
        io1 = srv.io()
    finally:
        srv.stop()
        shutil.rmtree(srv.home, ignore_errors=True)
    secs = [r.get("seconds") for r in results if not r.get("error")]
    rates = [r.get("mbps") for r in results if not r.get("error")]
    return {"clients": clients, "failed": sum(1 for r in results if r.get("error")),
            "first_error": next((r["error"] for r in results if r.get("error")), None),
            "seconds_max": max(secs) if secs else None, "seconds_median": med(secs),
            "mbps_min": min(rates) if rates else None, "mbps_median": med(rates),
            "backing_bytes": io1["rchar"] - io0["rchar"], "game_bytes": game}


def part_storm(tools, exe, work, img, game, clients, disk, res):
    one = storm_round(tools, exe, work, img, game, 1, disk)
    log("  one client: %s s" % R.fmt(one["seconds_max"]))
    many = storm_round(tools, exe, work, img, game, clients, disk)
    log("  %d clients: slowest %s s, median %s s, backing %.3f x the game, failed %d" % (
        clients, R.fmt(many["seconds_max"]), R.fmt(many["seconds_median"]), many["backing_bytes"] / game,
        many["failed"]))
    res["storm"] = {"disk": disk, "one": one, "many": many, "state": machine_state()}
    b = many["backing_bytes"] / game
    goal(res, "4. launch storm: backing bytes <= %.2f x the game" % STORM_BACKING, "%.3f x" % b,
         b <= STORM_BACKING and not many["failed"])
    t = ratio(many["seconds_max"], one["seconds_max"])
    goal(res, "4. launch storm: every client within %.2f x one client's time" % STORM_TIME,
         "%s x (%s / %s s)" % (R.fmt(t, 2), R.fmt(many["seconds_max"]), R.fmt(one["seconds_max"])),
         t is not None and t <= STORM_TIME and not many["failed"])
    f = ratio(many["mbps_min"], many["mbps_median"])
    goal(res, "4. launch storm: slowest client >= %.1f x the median's rate" % STORM_FAIRNESS,
         "%s x (%s / %s MB/s)" % (R.fmt(f, 2), R.fmt(many["mbps_min"]), R.fmt(many["mbps_median"])),
         f is not None and f >= STORM_FAIRNESS and not many["failed"])


def part_windows(tools, exe, work, img, size, rounds, seconds, res):
    """iscsi-perf under a Windows initiator name at each window, and tgt with the same name."""
    rows = []
    targets = [("window %d" % w, w) for w in WINDOWS] + ([("tgt", None)] if have_tgt() else [])
    for label, w in targets:
        if w is None:
            srv = TgtServer(work, img).start()
        else:
            srv = R.Server(exe, work, "home-win", [("D", img)], cache_mb=size // MiB + 64,
                           iscsi_extra={"ms_cmd_window": w}).start()
            R.warm(tools, srv, size)
        try:
            for blocks, depth in WINDOW_CASES:
                vals = [R.run_iscsi_perf(tools, srv.url(), R.MS_INITIATOR, blocks, depth, seconds).get("mbps")
                        for _ in range(rounds)]
                rows.append({"server": label, "window": w, "bs": blocks * 512, "depth": depth,
                             "mbps": R.stats(vals)})
                log("  %-9s %4d KiB x %-2d %s MB/s" % (label, blocks // 2, depth, R.fmt(med(vals))))
        finally:
            srv.stop()
            if w is not None:
                shutil.rmtree(srv.home, ignore_errors=True)
    res["windows"] = {"rows": rows, "state": machine_state()}


def part_writes(tools, exe, work, size, rounds, seconds, res):
    """Random 4 KiB writes of one client, one in flight: IOPS with the pause at 10 ms and 0, and tgt."""
    img = os.path.join(work, "writes.img")
    R.make_image(img, 64 * MiB)
    rows = []
    for label, pause in (("pause 10 ms", 10), ("pause 0", 0), ("tgt", None)):
        if pause is None:
            if not have_tgt():
                continue
            scratch = os.path.join(work, "tgt-writes.img")
            shutil.copyfile(img, scratch)
            srv = TgtServer(work, scratch).start()
        else:
            srv = R.Server(exe, work, "home-writes", [("D", img)], cache_mb=100,
                           srvesw_extra={"write_pause_ms": pause}).start()
        try:
            iops = []
            for i in range(rounds):
                args = R.qvload_args(tools, srv.url(), R.OTHER_INITIATOR, "write", 4096, 1, seconds, pattern="rand",
                                     offset=MiB, span=16 * MiB, seed=11 + i)
                r = R.run_qvload(tools, args, addr=R.client_addr(3000 + 10 * len(rows) + i), timeout=seconds + 60)
                iops.append(r.get("iops") if not r.get("error") else None)
            rows.append({"server": label, "iops": R.stats(iops)})
            log("  %-12s %s writes/s" % (label, R.fmt(med(iops), 0)))
        finally:
            srv.stop()
            if pause is not None:
                shutil.rmtree(srv.home, ignore_errors=True)
    res["writes"] = {"rows": rows, "state": machine_state()}


def report(res):
    lines = ["", "## Goals (issue 24)", ""]
    c = res.get("ceiling_1m")
    if c:
        lines.append("Loopback ceiling (iperf3 -l 1M, one stream): %s MB/s median (%s-%s). Machine at the start: %s" % (
            R.fmt(c["median"]), R.fmt(c["min"]), R.fmt(c["max"]), res.get("state_start", {}).get("loadavg")))
        lines.append("")
    lines.append("| goal | figure | met |")
    lines.append("|---|---|---|")
    for g in res.get("goals", []):
        lines.append("| %s | %s%s | %s |" % (g["goal"], g["figure"], (" (%s)" % g["detail"]) if g["detail"] else "",
                                             "pass" if g["pass"] else "FAIL"))
    w = res.get("windows")
    if w:
        lines += ["", "| Windows initiator name | 1 MiB x 1 | 128 KiB x 8 | 32 KiB x 32 |", "|---|---|---|---|"]
        by = {}
        for r in w["rows"]:
            by.setdefault(r["server"], {})[(r["bs"], r["depth"])] = r["mbps"]["median"]
        for server, cases in by.items():
            lines.append("| %s | %s |" % (server, " | ".join(
                R.fmt(cases.get((b * 512, d))) + " MB/s" for b, d in WINDOW_CASES)))
    wr = res.get("writes")
    if wr:
        lines += ["", "| one client, random 4 KiB writes, 1 in flight | writes/s |", "|---|---|"]
        for r in wr["rows"]:
            lines.append("| %s | %s |" % (r["server"], R.fmt(r["iops"]["median"], 0)))
    lines.append("")
    return "\n".join(lines)


PARTS = ["cold", "tgt", "one", "storm", "windows", "writes"]


def run(args, tools, exe, work, res):
    quick = args.quick
    parts = [p for p in PARTS if not args.goals_only or p in args.goals_only.split(",")]
    rounds = 3 if quick else 5
    seconds = 2 if quick else 4
    size = (384 if quick else 1024) * MiB
    game = (256 if quick else 1024) * MiB
    clients = args.storm_clients
    disk = args.storm_disk
    imgs = image_dir(work)
    res["state_start"] = machine_state()
    res["goal_settings"] = {"whole_disk_image": size, "game": game, "storm_clients": clients, "storm_disk": disk,
                            "rounds": rounds, "seconds": seconds}
    try:
        img = os.path.join(imgs, "disk.img")
        R.make_image(img, max(size, game))
        ceil = [iperf_1m(tools, seconds) for _ in range(2)]
        if "cold" in parts:
            log("goal 1: whole-disk read, cold and warm cache against the cache off (%d MiB)" % (size // MiB))
            part_cold(tools, exe, work, img_of(img, size, imgs), size, rounds, res)
        if "tgt" in parts:
            log("goal 2: whole-disk read against tgt, quiet and under the load recipe")
            part_tgt(tools, exe, work, img_of(img, size, imgs), size, rounds, res)
        if "one" in parts:
            log("goal 3: one client against the ceiling")
            part_one(tools, exe, work, img_of(img, 256 * MiB, imgs), 256 * MiB, rounds, seconds, res)
        if "storm" in parts:
            log("goal 4: launch storm, %d clients, %d MiB game, disk %s" % (clients, game // MiB, disk))
            part_storm(tools, exe, work, img_of(img, game, imgs), game, clients, disk, res)
        if "windows" in parts:
            log("goal 5: Windows initiator name at windows %s, and tgt" % WINDOWS)
            part_windows(tools, exe, work, img_of(img, 256 * MiB, imgs), 256 * MiB, rounds, seconds, res)
        if "writes" in parts:
            log("writes: one client's IOPS with the pause at 10 ms and 0, and tgt")
            part_writes(tools, exe, work, size, rounds, seconds, res)
        ceil += [iperf_1m(tools, seconds) for _ in range(2)]
        res["ceiling_1m"] = R.stats(ceil)
        res["state_end"] = machine_state()
    finally:
        if imgs != work:
            shutil.rmtree(imgs, ignore_errors=True)
    return report(res)


def img_of(img, size, folder):
    """An image of exactly size bytes: the big one when it fits, else a prefix copy made once."""
    if os.path.getsize(img) == size:
        return img
    path = os.path.join(folder, "disk-%d.img" % (size // MiB))
    if not os.path.exists(path):
        with open(img, "rb") as src, open(path, "wb") as dst:
            left = size
            while left:
                chunk = src.read(min(left, 8 * MiB))
                dst.write(chunk)
                left -= len(chunk)
    return path
