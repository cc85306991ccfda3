#!/usr/bin/env bash
# Installs qvshare-server as an operator would and runs sharetgt exactly as its
# systemd unit does: the installed unit's ExecStart, with systemd's
# environment, in a sandbox made from the unit's own settings (bubblewrap:
# the root read-only as ProtectSystem=strict makes it, writable only
# StateDirectory, LogsDirectory, RuntimeDirectory and ReadWritePaths, drop-ins
# included; its capabilities, umask and open-file limit; a notify socket and a
# journal stream standing in for systemd's). Then, from a root shell without
# XDG_RUNTIME_DIR, as `sudo` gives one:
# - readiness is told only once the target listens, stopping when it stops;
# - every named command and the overlay tools work while a client reads and
#   writes (rm refuses the connected client), and stop returns once the
#   server has ended;
# - the log is /var/log/qvshare/mylog.txt and the journal stream, nowhere else;
# - a broken configuration exits with a code the unit's
#   RestartPreventExitStatus= lists; an overlay folder outside the unit's
#   writable paths is refused until a drop-in adds it to ReadWritePaths;
# - purge keeps the clients' overlays unless the flag file asks otherwise.
# Run as root, after a build:
#   bash scripts/test-package.sh [path/to/qvshare-server_*.deb]
# Without a path it builds the server package alone (reusing build-pkg/).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "test-package: run as root" >&2; exit 1; }
for tool in bwrap setpriv python3 qemu-io iscsi-inq; do
  command -v "$tool" >/dev/null || { echo "test-package: needs $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
deb=${1:-}
if [ -z "$deb" ]; then
  deb=$(BUILD_DIR=${BUILD_DIR:-build-pkg} bash scripts/package.sh -DQV_BUILD_GUI=OFF -DQV_BUILD_TESTS=OFF | head -1)
fi
for p in qvshare-server qvshare; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "test-package: $p is already installed here; not touching it" >&2; exit 1
  fi
done
work=$(mktemp -d)
pid="" writer="" notifier=""
dropin=/etc/systemd/system/sharetgt.service.d
outside=/srv/qvshare-pkgtest-overlays
cleanup() {
  for p in $writer $pid $notifier; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  if [ -d /run/systemd/system ]; then systemctl stop sharetgt 2>/dev/null || true; fi
  apt-get purge -y -qq qvshare-server >/dev/null 2>&1 || true
  rm -rf "$work" "$dropin" "$outside" /var/lib/qvshare /run/qvshare
}
trap cleanup EXIT
fail() {
  echo "test-package: FAIL: $*" >&2
  for f in /var/log/qvshare/mylog.txt "$work/journal.txt" "$work/notify.txt"; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }
  done
  exit 1
}
# A root shell as sudo leaves it: no XDG_RUNTIME_DIR, no session.
admin() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 sharetgt "$@"; }

depends=$(dpkg-deb -f "$deb" Depends)
if grep -qi 'qt' <<<"$depends"; then fail "qvshare-server depends on Qt: $depends"; fi

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$(realpath "$deb")" >/dev/null || fail "apt-get install $deb"
[ -x /usr/bin/sharetgt ] || fail "no /usr/bin/sharetgt"
unit=/usr/lib/systemd/system/sharetgt.service
[ -f "$unit" ] || unit=/lib/systemd/system/sharetgt.service
[ -f "$unit" ] || fail "no unit"
[ -f /usr/share/man/man8/sharetgt.8.gz ] || [ -f /usr/share/man/man8/sharetgt.8 ] || fail "no man page"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" 2>"$work/verify.txt" || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify"; }
fi
admin --version | grep -q "(headless only)" || fail "the packaged sharetgt is not the server-only build"

# The unit's settings (drop-ins after the unit, later lines win).
unit_text() { cat "$unit"; cat "$dropin"/*.conf 2>/dev/null || true; }
unit_value() { unit_text | sed -n "s/^$1=//p" | tail -1; }
unit_values() { unit_text | sed -n "s/^$1=//p" | tr '\n' ' '; }
[ "$(unit_value Type)" = notify ] || fail "the unit is not Type=notify"
[ "$(unit_value ProtectSystem)" = strict ] || fail "the sandbox here stands for ProtectSystem=strict"
prevent=$(unit_value RestartPreventExitStatus)
[ -n "$prevent" ] || fail "the unit lists no RestartPreventExitStatus"

# systemd's notify socket, played by a listener that notes, for each
# message, whether the target listened when it came.
notify="$work/notify.sock"
python3 - "$notify" "$work/notify.txt" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
port = None
while True:
    msg = s.recv(4096).decode(errors="replace")
    listening = False
    try:
        port = int(open(sys.argv[2] + ".port").read())
        rows = open("/proc/net/tcp").read().splitlines()[1:]
        listening = any(r.split()[1].endswith(":%04X" % port) and r.split()[3] == "0A" for r in rows)
    except (OSError, ValueError):
        pass
    with open(sys.argv[2], "a") as f:
        f.write("%s listening=%d\n" % (msg.replace("\n", " "), listening))
PY
notifier=$!
for _ in $(seq 100); do [ -S "$notify" ] && break; sleep 0.05; done

# Starts the unit's ExecStart as systemd would, in the background ($pid).
start_unit() {
  local runtime=/run/$(unit_value RuntimeDirectory) state=/var/lib/$(unit_value StateDirectory)
  local logs=/var/log/$(unit_value LogsDirectory)
  mkdir -p "$state" "$logs"
  install -d -m "$(unit_value RuntimeDirectoryMode)" "$runtime"
  local args=(--ro-bind / / --dev-bind /dev /dev --proc /proc --die-with-parent)
  for p in "$state" "$logs" "$runtime" $(unit_values ReadWritePaths); do args+=(--bind "$p" "$p"); done
  local caps=-all
  for c in $(unit_value CapabilityBoundingSet); do caps+=",+$(tr 'A-Z' 'a-z' <<<"${c#CAP_}")"; done
  : >"$work/journal.txt"
  local stream
  stream=$(stat -c '%d:%i' "$work/journal.txt")
  # shellcheck disable=SC2046
  local files hard
  files=$(unit_value LimitNOFILE) hard=$(ulimit -Hn)
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$files" ]; then files=$hard; fi  # a container's own cap
  (umask "$(unit_value UMask)"; ulimit -n "$files"
   exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 NOTIFY_SOCKET="$notify" JOURNAL_STREAM="$stream" \
     RUNTIME_DIRECTORY="$runtime" STATE_DIRECTORY="$state" LOGS_DIRECTORY="$logs" \
     CONFIGURATION_DIRECTORY=/etc/$(unit_value ConfigurationDirectory) \
     bwrap "${args[@]}" -- setpriv --bounding-set="$caps" --inh-caps=-all --no-new-privs -- \
     $(unit_value ExecStart)) >>"$work/journal.txt" 2>&1 &
  pid=$!
}
# Waits for the started unit to end; its exit code in $rc.
unit_exit() { rc=0; wait "$pid" || rc=$?; pid=""; }

# The shipped configuration has no disk: the check says so and fails.
if admin --check-config >"$work/check0.txt" 2>&1; then fail "check-config passed without a disk"; fi
grep -q "no shared disk configured" "$work/check0.txt" || fail "check-config: $(cat "$work/check0.txt")"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo "$port" >"$work/notify.txt.port"
truncate -s 32M /var/lib/qvshare/pkgtest.img
write_config() {
  cat > /etc/qvshare/qv_game.ini <<INI
[shuben]
a0=games;D:\\;1;0;package test;
[drivemap]
D=/var/lib/qvshare/pkgtest.img;;
[liptahs]
lipaths=${1:-/var/lib/qvshare}
[srvesw]
cahesize=32
[iscsi]
target_iqn=iqn.2026-12.test.qvshare:pkg
listen=127.0.0.1
port=$port
${2:-}
INI
  chmod 600 /etc/qvshare/qv_game.ini
}
write_config
admin --check-config >"$work/check1.txt" 2>&1 || fail "check-config: $(cat "$work/check1.txt")"

# --- the service, as the unit runs it ---------------------------------------
start_unit
for _ in $(seq 300); do grep -q "READY=1" "$work/notify.txt" 2>/dev/null && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
grep -q "READY=1.* listening=1" "$work/notify.txt" || fail "no READY=1 after the listen: $(cat "$work/notify.txt" 2>&1)"
admin status >"$work/status.txt" 2>&1 || fail "status: $(cat "$work/status.txt")"
grep -q "listening: 127.0.0.1:$port" "$work/status.txt" || fail "status: $(cat "$work/status.txt")"
ls /run/qvshare/*.sock >/dev/null 2>&1 || fail "no command channel in /run/qvshare"
server=$(ps -o pid= --ppid "$pid" | tr -d ' ')  # bwrap's child: sharetgt itself

# A client that writes a pattern and reads it back, again and again.
url="iscsi://127.0.0.1:$port/iqn.2026-12.test.qvshare:pkg/0"
cmds=()
for i in $(seq 3000); do cmds+=(-c "write -P 0x5a 1M 64k" -c "read -P 0x5a 1M 64k"); done
qemu-io -f raw "${cmds[@]}" "$url" >"$work/client.txt" 2>&1 &
writer=$!
for _ in $(seq 200); do admin clients --json 2>/dev/null | grep -q '"127.0.0.1"' && break; sleep 0.1; done
admin clients --json >"$work/clients.json" || fail "clients --json"
python3 - "$work/clients.json" <<'PY' || fail "clients --json: $(cat "$work/clients.json")"
import json, sys
c = [c for c in json.load(open(sys.argv[1]))["clients"] if c["address"] == "127.0.0.1"]
assert c and c[0]["initiator"], c
PY
for _ in $(seq 200); do [ -s /var/lib/qvshare/data/127.0.0.10.dat ] && break; sleep 0.1; done
admin clients >"$work/clients.txt" || fail "clients"
grep -q "127.0.0.1" "$work/clients.txt" || fail "clients: $(cat "$work/clients.txt")"
admin overlay list >"$work/olist.txt" || fail "overlay list"
grep -q "/var/lib/qvshare/data/127.0.0.10.dat" "$work/olist.txt" || fail "overlay list: $(cat "$work/olist.txt")"
admin overlay info 127.0.0.1 0 >"$work/oinfo.txt" || fail "overlay info: $(cat "$work/oinfo.txt")"
admin overlay check 127.0.0.1 0 >"$work/ocheck.txt" || fail "overlay check: $(cat "$work/ocheck.txt")"
# The overlay tools see the live client through the service's channel.
if admin overlay rm 127.0.0.1 >"$work/orm.txt" 2>&1; then fail "overlay rm removed a connected client's overlay"; fi
grep -q "is connected" "$work/orm.txt" || fail "overlay rm: $(cat "$work/orm.txt")"
admin reload >"$work/reload.txt" 2>&1 || fail "reload: $(cat "$work/reload.txt")"
kill -HUP "$server"  # the unit's ExecReload: its $MAINPID
for _ in $(seq 100); do grep -q "SIGHUP: reload" /var/log/qvshare/mylog.txt && break; sleep 0.1; done
grep -q "SIGHUP: reload" /var/log/qvshare/mylog.txt || fail "ExecReload did not reach the service"
kill -0 "$writer" 2>/dev/null || fail "the client ended early: $(tail -5 "$work/client.txt")"
admin disconnect 127.0.0.1 >"$work/disc.txt" 2>&1 || fail "disconnect: $(cat "$work/disc.txt")"
grep -q "connection cut" "$work/disc.txt" || fail "disconnect: $(cat "$work/disc.txt")"
kill "$writer" 2>/dev/null || true
wait "$writer" 2>/dev/null || true
writer=""
grep -q "Pattern verification failed" "$work/client.txt" && fail "the client read back other data"
for _ in $(seq 200); do admin clients --json | grep -q '"127.0.0.1"' || break; sleep 0.1; done
admin overlay commit 127.0.0.1 0 /var/lib/qvshare/new.img >"$work/commit.txt" 2>&1 || fail "commit: $(cat "$work/commit.txt")"
python3 -c '
import sys
f = open("/var/lib/qvshare/new.img", "rb"); f.seek(1 << 20)
sys.exit(f.read(65536) != b"\x5a" * 65536)' || fail "the committed image lacks the client's writes"
admin overlay rm 127.0.0.1 >"$work/orm2.txt" 2>&1 || fail "overlay rm: $(cat "$work/orm2.txt")"
admin update >"$work/update.txt" 2>&1 || fail "update: $(cat "$work/update.txt")"
admin status >/dev/null 2>&1 || fail "status after update"
iscsi-inq "$url" >"$work/inq.txt" 2>&1 || fail "iscsi-inq after update: $(cat "$work/inq.txt")"
admin stop >"$work/stop.txt" 2>"$work/stop.err" || fail "stop: $(cat "$work/stop.txt" "$work/stop.err")"
[ "$(cat "$work/stop.txt")" = stopped ] || fail "stop: $(cat "$work/stop.txt")"
if [ -e "/proc/$server" ] && ! grep -q ') [ZX] ' "/proc/$server/stat" 2>/dev/null; then
  fail "stop returned while the service's process $server still ran"
fi
unit_exit
[ "$rc" = 0 ] || fail "exit code $rc after stop"
grep -q "STOPPING=1" "$work/notify.txt" || fail "no STOPPING=1"
if admin status >/dev/null 2>&1; then fail "status answered after stop"; fi

# The log: the file under /var/log/qvshare and the journal, with priorities.
grep -q "启动服务!!" /var/log/qvshare/mylog.txt || fail "no log in /var/log/qvshare"
grep -q "update requested" /var/log/qvshare/mylog.txt || fail "the update is not in the log"
[ ! -e /etc/qvshare/mylog.txt ] || fail "a log in /etc/qvshare"
grep -q "^<6>启动服务!!" "$work/journal.txt" || fail "the journal stream lacks the lines or their priority"

# --- a broken configuration is not restarted --------------------------------
write_config /var/lib/qvshare "chapuser=room"
start_unit
unit_exit
[[ " $prevent " == *" $rc "* ]] || fail "a refused configuration exited $rc, not one of RestartPreventExitStatus=$prevent"
grep -q "^<3>.*chapuser=room: unknown key; did you mean chap_user?" "$work/journal.txt" ||
  fail "the refusal is not in the journal as an error: $(cat "$work/journal.txt")"
[ "$(grep -c READY=1 "$work/notify.txt")" = 1 ] || fail "READY=1 for a refused start"

# --- an overlay folder outside the unit's writable paths --------------------
mkdir -p "$outside"
write_config "$outside"
start_unit
unit_exit
[ "$rc" = "$prevent" ] || fail "overlays outside ReadWritePaths: exit $rc"
grep -Eq "(cannot create the overlay folder|cannot write overlays into) $outside/data/: Read-only file system" \
  "$work/journal.txt" ||
  fail "overlays outside ReadWritePaths: $(cat "$work/journal.txt")"
mkdir -p "$dropin"
printf '[Service]\nReadWritePaths=%s\n' "$outside" >"$dropin/overlays.conf"  # as operator.md says
start_unit
for _ in $(seq 300); do [ "$(grep -c READY=1 "$work/notify.txt")" = 2 ] && break; sleep 0.1; done
admin stop >/dev/null 2>&1 || fail "the service with its drop-in did not start: $(cat "$work/journal.txt")"
unit_exit
[ "$rc" = 0 ] || fail "exit code $rc after stop (drop-in)"

# --- purge keeps the clients' overlays unless asked -------------------------
echo overlay >/var/lib/qvshare/data/10.0.0.50.dat
apt-get purge -y -qq qvshare-server >/dev/null 2>&1 || fail "apt-get purge"
[ ! -e /usr/bin/sharetgt ] || fail "sharetgt left after purge"
[ ! -e /etc/qvshare ] && [ ! -e /var/log/qvshare ] || fail "purge left the configuration or the log"
[ -f /var/lib/qvshare/data/10.0.0.50.dat ] || fail "purge removed the clients' overlays unasked"
apt-get install -y -qq "$(realpath "$deb")" >/dev/null || fail "apt-get install again"
touch /var/lib/qvshare/purge-overlays
apt-get purge -y -qq qvshare-server >/dev/null 2>&1 || fail "apt-get purge with the flag"
[ ! -e /var/lib/qvshare ] || fail "purge with purge-overlays kept /var/lib/qvshare"
echo "test-package: $(basename "$deb"): served as the unit runs it (sandboxed, notify, every command," \
     "overlay tools, log in /var/log/qvshare), refused bad configurations with $prevent, purged"
