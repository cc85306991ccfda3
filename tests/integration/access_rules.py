#!/usr/bin/env python3
"""Who gets in, and who is cut, against the real headless sharetgt: the
allow-lists decide at the first Login PDU whatever it carries, a newer
connection from a PC's address ends the older one only once its own login
succeeded, and a connection that does not finish its login in time is
closed. Every conversation runs through the protocol checker of the shared
initiator (tests/tools/qviscsi).

    access_rules.py --sharetgt PATH --case NAME
    access_rules.py --list
"""
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "qviscsi"))
import qviscsi as Q  # noqa: E402
from qviscsi import Closed, Initiator, check, make_image, sector_bytes  # noqa: E402

ARGS = None
CASES = {}
LIVE = []
SECTORS = 4096


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def server(tmp, iscsi=None):
    """A started server sharing one pattern image, with more [iscsi] keys."""
    img = os.path.join(tmp, "disk0.img")
    make_image(img, SECTORS)
    srv = Q.Server(tmp, ARGS.sharetgt, [img], chap=iscsi or {})
    LIVE.append(srv)
    return srv.start()


def log_line(srv, prefix, timeout=10):
    """The first log line that starts (after the time stamp) with prefix."""
    found = []

    def seen():
        found[:] = [l for l in srv.log().splitlines() if (": " + prefix) in l]
        return bool(found)

    Q.wait_until(seen, timeout, "a log line with %r" % prefix)
    return found[0]


def eof(sock):
    """True when the peer closed sock (what is queued for reading stays)."""
    readable, _, _ = select.select([sock], [], [], 0)
    if not readable:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def full_keys(ini, session):
    keys = [("InitiatorName", ini.name), ("SessionType", session)]
    if session == "Normal":
        keys.append(("TargetName", Q.TARGET_IQN))
    return keys + [("AuthMethod", "None")]


def walk_login(ini, steps):
    """Sends the login PDUs of steps [(csg, nsg, keys)] one after the other,
    stopping at the first refusal or a closed connection. (index of the PDU
    that was refused or -1, status class, detail, full feature reached)."""
    for i, (csg, nsg, keys) in enumerate(steps):
        try:
            rh, _ = ini.login_step(csg, nsg, keys)
        except Closed:
            return i, None, None, False
        if rh[36] != 0:
            return i, rh[36], rh[37], False
        if rh[1] & 0x80 and rh[1] & 0x03 == 3:
            return -1, 0, 0, True
    return -1, 0, 0, False


@case
def allow_lists_decide_at_the_first_login_pdu(tmp):
    """A first Login PDU with no data, in either stage, for a normal or a
    discovery session, from an address or for an initiator outside the
    allow-lists, is refused at once with 0x0202 and a log line naming the
    address, the initiator (or that none was given) and the session type;
    nothing later in the login gets the connection further. The PDU that
    names a refused initiator is refused, whatever came before it."""
    allowed_src = "127.0.0.50"
    srv = server(tmp, {"allow_addresses": allowed_src, "allow_initiators": "iqn.2026-12.test:ok*"})
    ok_name, bad_name = "iqn.2026-12.test:ok-pc", "iqn.2026-12.test:stranger"
    # (what, source, initiator, session, PDUs as (csg, nsg, keys or a marker),
    #  index of the PDU that must be refused, the log's initiator text, why).
    # A PDU without data names no session type: the log gives the protocol's
    # default, Normal.
    # Each refused row comes from an address of its own: the log merges a
    # line that repeats the one before it, as a PC retrying would.
    refused = ["127.0.0.%d" % n for n in (51, 54, 55, 56)]

    def ADDR(src):
        return "address %s is not in allow_addresses" % src

    table = [
        ("empty security PDU from a refused address", refused[0], ok_name, "Normal",
         [(0, 1, []), (0, 1, "full"), (1, 3, "op")], 0, "no name given", ADDR(refused[0])),
        ("empty operational PDU from a refused address", refused[1], ok_name, "Normal",
         [(1, 3, []), (1, 3, "full+op")], 0, "no name given", ADDR(refused[1])),
        ("empty PDU of a discovery login from a refused address", refused[2], ok_name, "Discovery",
         [(0, 1, []), (0, 1, "full"), (1, 3, "op")], 0, "no name given", ADDR(refused[2])),
        ("named first PDU from a refused address", refused[3], ok_name, "Normal",
         [(0, 1, "full"), (1, 3, "op")], 0, ok_name, ADDR(refused[3])),
        ("empty first PDU while initiator names are listed", allowed_src, ok_name, "Normal",
         [(0, 1, []), (0, 1, "full"), (1, 3, "op")], 0, "no name given",
         "no initiator name given, and allow_initiators is set"),
        ("refused initiator named in the first PDU", allowed_src, bad_name, "Discovery",
         [(0, 1, "full"), (1, 3, "op")], 0, bad_name, "initiator %s is not in allow_initiators" % bad_name),
    ]
    for what, src, name, session, pdus, refused_at, log_name, why in table:
        mark = len(srv.log())
        ini = Initiator(srv.port, src=src, name=name, timeout=10)
        steps = []
        for csg, nsg, keys in pdus:
            if keys == "full":
                keys = full_keys(ini, session)
            elif keys == "op":
                keys = list(Q.DEFAULT_OPERATIONAL)
            elif keys == "full+op":
                keys = full_keys(ini, session) + list(Q.DEFAULT_OPERATIONAL)
            steps.append((csg, nsg, keys))
        at, cls, detail, full = walk_login(ini, steps)
        check(not full, "%s: the login reached full feature phase" % what)
        check(at == refused_at and (cls, detail) == (2, 2),
              "%s: PDU %d answered %r/%r, want 0x0202 at PDU %d" % (what, at, cls, detail, refused_at))
        check(ini.closed_by_target(10), "%s: the connection stayed open after the refusal" % what)
        ini.close()
        Q.wait_until(lambda: ("login %s:" % src) in srv.log()[mark:], 10, "the login line of " + what)
        line = [l for l in srv.log()[mark:].splitlines() if ("login %s:" % src) in l][0]
        shown = session if log_name != "no name given" else "Normal"
        want = "login %s: initiator %s, %s session" % (src, log_name, shown)
        check(want in line and line.endswith("refused, 0x0202 authorization failure: " + why),
              "%s: login line %r, want %r ... %r" % (what, line, want, why))

    # Control: the listed address and initiator get in.
    ini = Initiator(srv.port, src=allowed_src, name=ok_name, timeout=10)
    at, cls, detail, full = walk_login(ini, [(0, 1, full_keys(ini, "Normal")), (1, 3, list(Q.DEFAULT_OPERATIONAL))])
    check(full, "the allowed PC was refused: %r" % ((at, cls, detail),))
    st, got = ini.read10(8, 8)
    check(st == 0 and got == sector_bytes(8, 8), "the allowed PC cannot read")
    ini.logout()
    line = log_line(srv, "login %s: initiator %s" % (allowed_src, ok_name))
    check(line.endswith("accepted") and ", Normal session, LUNs 0," in line, "accepted line: " + line)
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def nameless_first_pdu_is_checked_when_the_name_comes(tmp):
    """With only an address list, a first Login PDU without data from a
    listed address goes on; the login then completes. From any other address
    the same PDU is refused, also for a discovery session, which then never
    hears the target's name."""
    srv = server(tmp, {"allow_addresses": "127.0.0.52"})
    ini = Initiator(srv.port, src="127.0.0.52", timeout=10)
    at, cls, detail, full = walk_login(ini, [(0, 1, []), (0, 1, full_keys(ini, "Normal")),
                                             (1, 3, list(Q.DEFAULT_OPERATIONAL))])
    check(full, "the listed address was refused: %r" % ((at, cls, detail),))
    ini.logout()
    ini = Initiator(srv.port, src="127.0.0.53", timeout=10)
    at, cls, detail, full = walk_login(ini, [(0, 1, []), (0, 1, full_keys(ini, "Discovery")),
                                             (1, 3, list(Q.DEFAULT_OPERATIONAL))])
    got = None
    if full:
        got = ini.text([("SendTargets", "All")])
    check(not full and (at, cls, detail) == (0, 2, 2),
          "a discovery login from an unlisted address got through (SendTargets gave %r)" % got)
    ini.close()
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def newer_connection_cuts_only_after_its_login(tmp):
    """A PC's disk session survives everything else that comes from its
    address: a bare connection, a login refused for its CHAP secret, for its
    target name or by the allow-lists, a discovery session (which never takes
    the PC's place). A normal login from the address that succeeds ends the
    older session, which logs why, and takes the address's registry entry."""
    pc = "127.0.0.60"
    chap = {"chap_user": "gameroom", "chap_secret": "s3cret-gameroom",
            "allow_initiators": "iqn.2026-12.test:*"}
    srv = server(tmp, chap)
    held = Initiator(srv.port, src=pc, name="iqn.2026-12.test:pc60", timeout=10).login(
        user="gameroom", secret="s3cret-gameroom")
    st, _ = held.read10(0, 8)
    check(st == 0, "held session reads")

    def bare():
        threads = srv.threads()
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=10, source_address=(pc, 0))
        # nothing sent; the server has taken it once a connection thread runs
        # for it (or, had it cut the PC at accept, the PC's connection is gone)
        Q.wait_until(lambda: srv.threads() > threads or eof(held.sock), 10, "the server to take the bare connection")
        return s, None

    def refused(**kw):
        name = kw.pop("name", "iqn.2026-12.test:pc60")
        ini = Initiator(srv.port, src=pc, name=name, timeout=10)
        st = ini.try_login(**kw)
        check(st != (0, 0), "a login meant to be refused succeeded: %r" % (kw,))
        return ini, st

    def discovery():
        ini = Initiator(srv.port, src=pc, name="iqn.2026-12.test:pc60", timeout=10)
        check(ini.try_login(session="Discovery", user="gameroom", secret="s3cret-gameroom") == (0, 0),
              "discovery login")
        check(ini.text([("SendTargets", "All")]).get("TargetName") == Q.TARGET_IQN, "SendTargets")
        return ini, None

    table = [
        ("a connection that sends nothing", bare),
        ("a wrong CHAP secret", lambda: refused(user="gameroom", secret="wrong-secret-123")),
        ("a wrong target name", lambda: refused(user="gameroom", secret="s3cret-gameroom",
                                                target="iqn.2026-12.test:nothing")),
        ("an initiator outside the list", lambda: refused(name="iqn.1991-05.other:x", user="gameroom",
                                                          secret="s3cret-gameroom")),
        ("a discovery session", discovery),
    ]
    for what, make in table:
        other, _ = make()
        # The other connection's fate is settled; the PC's session must still answer.
        if isinstance(other, Initiator) and not other.checker.full_feature:
            check(other.closed_by_target(10), "%s: the refused connection stayed open" % what)
        check(held.alive(), "%s from the PC's address ended its disk session" % what)
        st, got = held.read10(16, 8)
        check(st == 0 and got == sector_bytes(16, 8), "%s: the PC's session reads wrong data" % what)
        other.close()

    mark = len(srv.log())
    new = Initiator(srv.port, src=pc, name="iqn.2026-12.test:pc60", timeout=10).login(
        user="gameroom", secret="s3cret-gameroom")
    check(held.closed_by_target(10), "the newer login did not cut the older session")
    held.close()
    st, got = new.read10(16, 8)
    check(st == 0 and got == sector_bytes(16, 8), "the new session reads")
    # (the discovery session's own end may come late too, with its own reason)
    cut = "session end %s: initiator iqn.2026-12.test:pc60" % pc
    Q.wait_until(lambda: any(cut in l and l.endswith(": cut: a newer connection from the same address logged in")
                             for l in srv.log()[mark:].splitlines()), 10,
                 "the older session's end line, naming the newer connection:\n" + srv.log()[mark:])
    # the registry holds the new connection: 128 cuts it
    rc, out, _ = srv.send(128, pc)
    check(out == "128 OK", "--send 128: %r" % out)
    check(new.closed_by_target(10), "128 did not find the new session")
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def login_time_limit_closes_half_open_connections(tmp):
    """[iscsi] login_timeout=2: a connection that sends nothing, half a
    header, one Login PDU and then nothing, or a login a byte at a time, is
    closed about 2 s after it came, with a log line; its thread ends. A
    session that finished its login may stay idle for longer."""
    srv = server(tmp, {"login_timeout": "2"})
    base_threads = srv.threads()
    logged = Initiator(srv.port, src="127.0.0.70", timeout=10).login()

    def half_header(ini):
        ini.send_raw(bytes([0x43, 0x81]) + bytes(20), record=False)

    def one_login_pdu(ini):
        # the security stage goes on (T clear); the answer is left unread
        ini.send_pdu(ini.login_header(0, 1, False),
                     b"InitiatorName=%s\0SessionType=Normal\0TargetName=%s\0AuthMethod=None\0"
                     % (ini.name.encode(), Q.TARGET_IQN.encode()))

    kinds = [("silent", None), ("half a header", half_header), ("one Login PDU", one_login_pdu),
             ("a byte at a time", None)]
    socks = []
    t0 = time.monotonic()
    for i, (what, start) in enumerate(kinds):
        ini = Initiator(srv.port, src=Q.address(80 + i), timeout=10)
        if start:
            start(ini)
        socks.append((what, ini.sock, time.monotonic()))
    drip = socks[3][1]
    closed = {}
    drip_bytes = bytes([0x43, 0x81]) + bytes(46)
    sent = 0
    deadline = time.monotonic() + 15 * Q.TIME_SCALE
    while len(closed) < len(socks) and time.monotonic() < deadline:
        for what, s, started in socks:
            if what in closed:
                continue
            s.settimeout(0.05)
            try:
                b = s.recv(4096)
                if not b:
                    closed[what] = time.monotonic() - started
                    continue
            except socket.timeout:
                pass
            except (ConnectionResetError, BrokenPipeError):
                closed[what] = time.monotonic() - started
                continue
            if s is drip and sent < len(drip_bytes):
                try:
                    drip.sendall(drip_bytes[sent:sent + 1])
                    sent += 1
                except OSError:
                    closed[what] = time.monotonic() - started
    for what, s, _ in socks:
        s.close()
    for what, _, _ in socks:
        check(what in closed, "%s: still open %.1f s after it came (login limit 2 s)" % (what, time.monotonic() - t0))
        check(closed[what] >= 1.5, "%s: closed after %.2f s, before the limit" % (what, closed[what]))
    lines = [l for l in srv.log().splitlines() if "login not finished within 2 s: connection closed" in l]
    check(len(lines) == len(kinds), "%d log lines for %d cut logins:\n%s" % (len(lines), len(kinds), srv.log()[-1500:]))
    # The logged-in session was idle all that time and goes on.
    check(logged.alive(), "the logged-in session was closed by the login limit")
    st, got = logged.read10(8, 8)
    check(st == 0 and got == sector_bytes(8, 8), "the logged-in session reads")
    logged.logout()
    Q.wait_until(lambda: srv.threads() <= base_threads, 10,
                 "the threads of the cut connections to end (%d, baseline %d)" % (srv.threads(), base_threads))
    print("closed after: " + ", ".join("%s %.2f s" % kv for kv in closed.items()))
    check(srv.stop() == 0, "exit code after SIGTERM")


@case
def session_end_lines_name_the_real_reason(tmp):
    """The end line of a session names why it ended as it happened: an
    orderly close by the client, a reset, a logout, a protocol error, the
    operator's cut; never an earlier, unrelated system error of the
    connection's thread (each session first reads its LUN, which looks for
    an overlay that does not exist yet)."""
    srv = server(tmp)

    def protocol_error(ini):
        h = bytearray(48)
        h[0], h[1] = 0x44, 0xC0  # Text with both C and F
        h[16:20] = ini.next_itt().to_bytes(4, "big")
        h[24:28] = ini.cmdsn.to_bytes(4, "big")
        ini.send_raw(bytes(h), record=False)

    def operator(ini):
        rc, out, _ = srv.send(128, ini.src)
        check(out == "128 OK", "--send 128: %r" % out)

    table = [
        ("127.0.0.90", "closed", lambda ini: ini.close(), "the client closed the connection"),
        ("127.0.0.91", "reset", lambda ini: ini.reset(), "the connection failed: Connection reset by peer"),
        ("127.0.0.92", "logout", lambda ini: ini.logout(), "logout"),
        ("127.0.0.93", "protocol error", protocol_error, "a protocol error or a refused request (logged above)"),
        ("127.0.0.94", "operator", operator, "cut by the operator"),
    ]
    for src, what, end, reason in table:
        ini = Initiator(srv.port, src=src, timeout=10).login()
        st, _ = ini.read10(8, 8)
        check(st == 0, "%s: READ" % what)
        end(ini)
        Q.wait_until(lambda: "session end %s" % src in srv.log(), 10, "the end line of " + what)
        line = [l for l in srv.log().splitlines() if "session end %s" % src in l][0]
        check(line.endswith(": " + reason), "%s: end line %r, want the reason %r" % (what, line, reason))
        ini.close()
    check(srv.stop() == 0, "exit code after SIGTERM")


def main():
    global ARGS
    ARGS = Q.case_arguments().parse_args()
    return Q.run_cases(ARGS, CASES, "qvaccess-", LIVE)


if __name__ == "__main__":
    sys.exit(main())
