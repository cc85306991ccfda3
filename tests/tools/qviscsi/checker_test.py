#!/usr/bin/env python3
"""The protocol checker of the shared test module, on its own: every rule it
enforces is fed a PDU sequence that breaks it (most of them one field changed
in a sequence that passes), and must report it; the valid sequences must
pass. No server: the PDUs are built here byte by byte.

    checker_test.py        (exit code 0 when every case holds)
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qviscsi import Checker, read10_cdb, write10_cdb  # noqa: E402

ALL = 0xFFFFFFFF


def pdu(op, flags=0x80, itt=0, f20=0, f24=0, f28=0, f32=0, f36=0, f40=0, f44=0, b2=0, b3=0, dlen=0):
    h = bytearray(48)
    h[0], h[1], h[2], h[3] = op, flags, b2, b3
    h[5:8] = dlen.to_bytes(3, "big")
    for at, v in ((16, itt), (20, f20), (24, f24), (28, f28), (32, f32), (36, f36), (40, f40), (44, f44)):
        h[at:at + 4] = (v & ALL).to_bytes(4, "big")
    return h


# What the initiator sends (header, data).
def login_req(cmdsn=1, keys=b"InitiatorName=iqn.x:y\0MaxRecvDataSegmentLength=8192\0"):
    return pdu(0x43, 0x87, itt=1, f24=cmdsn), keys


def scsi_cmd(itt, cmdsn, edtl, cdb, read=False, write=False, immediate=False, data=b""):
    h = pdu(0x01 | (0x40 if immediate else 0), 0x80 | (0x40 if read else 0) | (0x20 if write else 0),
            itt=itt, f20=edtl, f24=cmdsn, dlen=len(data))
    h[32:32 + len(cdb)] = cdb
    return h, data


def data_out(itt, ttt, offset, data, final=True, datasn=0):
    return pdu(0x05, 0x80 if final else 0, itt=itt, f20=ttt, f36=datasn, f40=offset, dlen=len(data)), data


def nop_out(itt, cmdsn, data=b""):
    return pdu(0x40, itt=itt, f20=ALL, f24=cmdsn, dlen=len(data)), data


def request(op, itt, cmdsn, f20=ALL, function=1):
    flags = 0x80 | function if op == 0x02 else 0x80
    return pdu(0x40 | op, flags, itt=itt, f20=f20, f24=cmdsn), b""


# What the target sends (header, data).
def login_rsp(statsn=100, exp=1, mx=64, final=True, status=0, tsih=1):
    h = pdu(0x23, 0x87 if final else 0x01, f24=statsn, f28=exp, f32=mx)
    h[14:16] = tsih.to_bytes(2, "big")
    h[36] = status
    return h, b"MaxRecvDataSegmentLength=8192\0"


def data_in(itt, datasn, offset, data, final=False, status=None, statsn=101, exp=1, mx=64, under=0, over=0,
            residual=0):
    flags = (0x80 if final else 0) | (0x01 if status is not None else 0) | (0x02 if under else 0) | \
        (0x04 if over else 0)
    return pdu(0x25, flags, itt=itt, f24=statsn, f28=exp, f32=mx, f36=datasn, f40=offset, f44=residual,
               b3=status or 0, dlen=len(data)), data


def scsi_rsp(itt, statsn, exp=2, mx=65, status=0, expdatasn=0, data=b"", under=0, over=0, residual=0,
             response=0):
    flags = 0x80 | (0x02 if under else 0) | (0x04 if over else 0)
    return pdu(0x21, flags, itt=itt, f24=statsn, f28=exp, f32=mx, f36=expdatasn, f44=residual, b2=response,
               b3=status, dlen=len(data)), data


def r2t(itt, statsn, r2tsn, offset, length, ttt=0x1234, exp=2, mx=65):
    return pdu(0x31, itt=itt, f20=ttt, f24=statsn, f28=exp, f32=mx, f36=r2tsn, f40=offset, f44=length), b""


def answer(op, itt, statsn, exp=1, mx=64, f20=ALL, data=b"", b2=0):
    return pdu(op, itt=itt, f20=f20, f24=statsn, f28=exp, f32=mx, b2=b2, dlen=len(data)), data


def sense(key=0x05, slen=18, additional=10):
    s = bytearray(slen)
    s[0], s[2], s[7] = 0x70, key, additional
    return len(s).to_bytes(2, "big") + bytes(s)


S = "sent"
R = "received"
READ8 = read10_cdb(0, 8)      # 4096 bytes
WRITE8 = write10_cdb(0, 8)


def logged_in():
    """A checker of a session in full feature phase: StatSN 100 taken by the
    final Login Response, ExpCmdSN 1, MaxCmdSN 64."""
    c = Checker("test", raise_on_violation=False)
    c.sent(*login_req())
    c.received(*login_rsp())
    assert not c.violations, c.violations
    return c


# Valid conversations after the login; each bad case below changes one of them.
def good_read():
    return [(S, scsi_cmd(7, 1, 4096, READ8, read=True)),
            (R, data_in(7, 0, 0, bytes(2048), statsn=101)),
            (R, data_in(7, 1, 2048, bytes(2048), final=True)),
            (R, scsi_rsp(7, 101, expdatasn=2))]


def good_write():
    return [(S, scsi_cmd(8, 1, 4096, WRITE8, write=True)),
            (R, r2t(8, 101, 0, 0, 4096)),
            (S, data_out(8, 0x1234, 0, bytes(4096))),
            (R, scsi_rsp(8, 101))]


def reject(statsn, itt_field=ALL, rejected=None):
    h = pdu(0x3F, itt=itt_field, f24=statsn, f28=1, f32=64, b2=4, dlen=48)
    return h, rejected if rejected is not None else bytes(pdu(0x1C))


def good_misc():
    return [(S, nop_out(9, 1, b"ping")),
            (R, answer(0x20, 9, 101, data=b"ping")),
            (S, request(0x02, 10, 1)),
            (R, answer(0x22, 10, 102)),
            (S, request(0x04, 11, 1)),
            (R, answer(0x24, 11, 103)),
            (R, reject(104)),
            (S, request(0x06, 12, 1)),
            (R, answer(0x26, 12, 105))]


def replace(events, index, event):
    out = list(events)
    out[index] = event
    return out


# (name, events after the login, a text the violation must contain)
BAD = [
    # sequence numbers
    ("StatSN skipped", replace(good_read(), 3, (R, scsi_rsp(7, 102, expdatasn=2))), "StatSN 102, expected 101"),
    ("StatSN repeated", replace(good_read(), 3, (R, scsi_rsp(7, 100, expdatasn=2))), "StatSN 100, expected 101"),
    ("Data-In carries a wrong StatSN", replace(good_read(), 1, (R, data_in(7, 0, 0, bytes(2048), statsn=105))),
     "(carried, not taken)"),
    ("R2T carries a wrong StatSN", replace(good_write(), 1, (R, r2t(8, 100, 0, 0, 4096))), "(carried, not taken)"),
    ("MaxCmdSN below ExpCmdSN - 1", replace(good_read(), 3, (R, scsi_rsp(7, 101, exp=10, mx=5, expdatasn=2))),
     "below ExpCmdSN"),
    ("ExpCmdSN goes back", good_read() + [(S, scsi_cmd(20, 2, 512, read10_cdb(0, 1), read=True)),
                                          (R, data_in(20, 0, 0, bytes(512), final=True, statsn=102)),
                                          (R, scsi_rsp(20, 102, exp=1, expdatasn=1))], "ExpCmdSN went back"),
    ("MaxCmdSN goes back", replace(good_read(), 3, (R, scsi_rsp(7, 101, mx=60, expdatasn=2))),
     "MaxCmdSN went back"),
    ("ExpCmdSN ahead of the CmdSNs used", replace(good_read(), 3, (R, scsi_rsp(7, 101, exp=3, expdatasn=2))),
     "runs ahead of the CmdSNs"),
    ("immediate command's CmdSN counted as used",
     [(S, scsi_cmd(7, 1, 4096, READ8, read=True, immediate=True)),
      (R, data_in(7, 0, 0, bytes(4096), final=True, statsn=101)),
      (R, scsi_rsp(7, 101, exp=2, expdatasn=1))], "runs ahead of the CmdSNs"),
    # Data-In
    ("Data-In DataSN skips", replace(good_read(), 2, (R, data_in(7, 2, 2048, bytes(2048), final=True))),
     "DataSN 2, expected 1"),
    ("Data-In offset leaves a hole", replace(good_read(), 2, (R, data_in(7, 1, 3072, bytes(1024), final=True))),
     "buffer offset 3072, expected 2048"),
    ("Data-In beyond the expected length", replace(good_read(), 2, (R, data_in(7, 1, 2048, bytes(4096), final=True))),
     "beyond the expected data transfer length"),
    ("Data-In for no task", [(R, data_in(99, 0, 0, bytes(512), final=True, statsn=101))], "no read task"),
    ("Data-In for a WRITE", good_write()[:1] + [(R, data_in(8, 0, 0, bytes(512), final=True, statsn=101))],
     "without the R bit"),
    ("Data-In sequence beyond MaxBurstLength",
     [(S, ("keys", {"MaxBurstLength": "4096"})), (S, scsi_cmd(7, 1, 8192, read10_cdb(0, 16), read=True)),
      (R, data_in(7, 0, 0, bytes(8192), final=True))], "beyond MaxBurstLength"),
    ("status in a Data-In without F", replace(good_read(), 2, (R, data_in(7, 1, 2048, bytes(2048), status=0))),
     "Data-In with status but without F"),
    ("SCSI Response while a Data-In sequence is open",
     replace(good_read(), 2, (R, data_in(7, 1, 2048, bytes(2048), final=False))), "sequence is open"),
    ("ExpDataSN does not count the Data-In PDUs", replace(good_read(), 3, (R, scsi_rsp(7, 101, expdatasn=3))),
     "ExpDataSN 3 after 2 Data-In PDUs"),
    ("data segment beyond what the initiator takes",
     [(S, scsi_cmd(7, 1, 16384, read10_cdb(0, 32), read=True)),
      (R, data_in(7, 0, 0, bytes(16384), final=True, statsn=101))], "beyond MaxRecvDataSegmentLength"),
    # residuals
    ("underflow and overflow at once", replace(good_read(), 3, (R, scsi_rsp(7, 101, expdatasn=2, under=1, over=1))),
     "both overflow and underflow"),
    ("residual count without a flag", replace(good_read(), 3, (R, scsi_rsp(7, 101, expdatasn=2, residual=512))),
     "without O or U"),
    ("short READ without underflow",
     [(S, scsi_cmd(7, 1, 8192, READ8, read=True)), (R, data_in(7, 0, 0, bytes(4096), final=True, statsn=101)),
      (R, scsi_rsp(7, 101, expdatasn=1))], "want underflow 4096"),
    ("underflow with the wrong residual",
     [(S, scsi_cmd(7, 1, 8192, READ8, read=True)), (R, data_in(7, 0, 0, bytes(4096), final=True, statsn=101)),
      (R, scsi_rsp(7, 101, expdatasn=1, under=1, residual=512))], "underflow residual 512, expected 4096"),
    ("long READ without overflow",
     [(S, scsi_cmd(7, 1, 2048, READ8, read=True)), (R, data_in(7, 0, 0, bytes(2048), final=True, statsn=101)),
      (R, scsi_rsp(7, 101, expdatasn=1))], "want overflow 2048"),
    ("residual flags on an exact transfer", replace(good_read(), 3, (R, scsi_rsp(7, 101, expdatasn=2, under=1))),
     "residual flags on an exact transfer"),
    # R2T
    ("R2T for no task", [(R, r2t(99, 101, 0, 0, 512))], "no write task"),
    ("R2T for a READ", good_read()[:1] + [(R, r2t(7, 101, 0, 0, 512))], "without the W bit"),
    ("R2T with TTT 0xffffffff", replace(good_write(), 1, (R, r2t(8, 101, 0, 0, 4096, ttt=ALL))),
     "R2T with TTT 0xffffffff"),
    ("R2TSN skips", replace(good_write(), 1, (R, r2t(8, 101, 1, 0, 4096))), "R2TSN 1, expected 0"),
    ("R2T of nothing", replace(good_write(), 1, (R, r2t(8, 101, 0, 0, 0))), "desired length 0"),
    ("R2T beyond the expected length", replace(good_write(), 1, (R, r2t(8, 101, 0, 0, 8192))),
     "beyond the expected length"),
    ("R2T for bytes already asked for",
     good_write()[:3] + [(R, r2t(8, 101, 1, 0, 4096))], "already asked for"),
    ("a second R2T while the first's data is due",
     [(S, scsi_cmd(8, 1, 8192, write10_cdb(0, 16), write=True)), (R, r2t(8, 101, 0, 0, 4096)),
      (R, r2t(8, 101, 1, 4096, 4096))], "MaxOutstandingR2T is 1"),
    ("GOOD while an R2T's data is due", [good_write()[0], good_write()[1], (R, scsi_rsp(8, 101))],
     "GOOD while the data of an R2T is still due"),
    # SCSI Response
    ("SCSI Response for no task", [(R, scsi_rsp(99, 101))], "no such task"),
    ("GOOD with a data segment", replace(good_read(), 3, (R, scsi_rsp(7, 101, expdatasn=2, data=bytes(8)))),
     "GOOD with a data segment"),
    ("CHECK CONDITION without sense data", good_write()[:3] + [(R, scsi_rsp(8, 101, status=2))],
     "CHECK CONDITION without sense data"),
    ("sense shorter than SenseLength", good_write()[:3] + [(R, scsi_rsp(8, 101, status=2, data=b"\x00\x12" + bytes(8)))],
     "SenseLength 18 and 8 bytes"),
    ("sense additional length too long", good_write()[:3] + [(R, scsi_rsp(8, 101, status=2, data=sense(additional=40)))],
     "additional length 40"),
    ("sense with an unknown response code",
     good_write()[:3] + [(R, scsi_rsp(8, 101, status=2, data=b"\x00\x12\x10" + bytes(17)))], "response code 0x10"),
    ("CHECK CONDITION with NO SENSE", good_write()[:3] + [(R, scsi_rsp(8, 101, status=2, data=sense(key=0)))],
     "sense key NO SENSE"),
    # NOP, Reject, task management, Text, Logout
    ("NOP-In for no ping", [(R, answer(0x20, 50, 101))], "which no NOP-Out asked for"),
    ("NOP-In without the ping data", replace(good_misc(), 1, (R, answer(0x20, 9, 101, data=b"pong"))),
     "does not echo the ping data"),
    ("target's ping with TTT 0xffffffff", [(R, answer(0x20, ALL, 101, f20=ALL))], "unsolicited NOP-In"),
    ("Reject with a tag in bytes 16-19", [(R, reject(101, itt_field=5))], "bytes 16-19"),
    ("Reject without the rejected header", [(R, reject(101, rejected=bytes(12)))], "without the rejected header"),
    ("Task Management Response for no request", [(R, answer(0x22, 60, 101))], "which no such request used"),
    ("Text Response for a task management request",
     [(S, request(0x02, 10, 1)), (R, answer(0x24, 10, 101))], "Text Response for ITT 0xa"),
    ("Logout Response for no request", [(R, answer(0x26, 61, 101))], "Logout Response for ITT 0x3d"),
    ("unknown opcode from the target", [(R, answer(0x2A, 1, 101))], "unknown opcode 0x2a"),
    ("Login Response with status 0 in full feature phase", [(R, login_rsp(statsn=101))],
     "Login Response with status 0 in full feature phase"),
]

# Rules of the login itself: (name, events from the first Login PDU, text)
BAD_LOGIN = [
    ("Login Response StatSN skips",
     [(S, login_req()), (R, login_rsp(statsn=100, final=False)), (S, login_req()), (R, login_rsp(statsn=102))],
     "Login Response StatSN 102, expected 101"),
    ("Login Response ExpCmdSN not the login's CmdSN", [(S, login_req(cmdsn=5)), (R, login_rsp(exp=6, mx=70))],
     "ExpCmdSN 6, the login's CmdSN is 5"),
    ("Login Response MaxCmdSN below ExpCmdSN - 1", [(S, login_req()), (R, login_rsp(exp=1, mx=ALL - 5))],
     "Login Response: MaxCmdSN"),
    ("final Login Response with TSIH 0", [(S, login_req()), (R, login_rsp(tsih=0))], "carries TSIH 0"),
    ("a SCSI Response before the login completed", [(S, login_req()), (R, scsi_rsp(1, 1))],
     "before the login completed"),
]


def run(checker, events):
    for direction, event in events:
        if event[0] == "keys":  # a negotiated value the case needs
            checker.answered.update(event[1])
            continue
        hdr, data = event
        (checker.sent if direction == S else checker.received)(bytes(hdr[:48]), bytes(data))
    return checker.violations


class CheckerRules(unittest.TestCase):
    def test_valid_conversations_pass(self):
        for name, events in (("read", good_read()), ("write", good_write()), ("misc", good_misc())):
            with self.subTest(name):
                self.assertEqual(run(logged_in(), events), [])

    def test_each_rule_reports_its_break(self):
        for name, events, want in BAD:
            with self.subTest(name):
                got = run(logged_in(), events)
                self.assertTrue(any(want in v for v in got), "%s: want %r, got %r" % (name, want, got))

    def test_each_login_rule_reports_its_break(self):
        for name, events, want in BAD_LOGIN:
            with self.subTest(name):
                got = run(Checker("test", raise_on_violation=False), events)
                self.assertTrue(any(want in v for v in got), "%s: want %r, got %r" % (name, want, got))

    def test_a_violation_raises_by_default(self):
        c = Checker("test")
        c.sent(*login_req())
        c.received(*login_rsp())
        import qviscsi
        with self.assertRaises(qviscsi.ProtocolViolation):
            c.received(*scsi_rsp(99, 101))


if __name__ == "__main__":
    unittest.main(verbosity=1)
