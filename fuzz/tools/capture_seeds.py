#!/usr/bin/env python3
"""Captures the seed corpora of the fuzz targets from real exchanges: the
headless sharetgt serves two 1 MiB images on 127.0.0.1, a small loopback
proxy sits in front of it, and the libiscsi tools and qemu-io talk to the
proxy. Each connection's client-to-target bytes become one session seed; its
PDU headers and login/text data become seeds of the codec and negotiation
targets. Overlay files the server wrote become overlay seeds.

    capture_seeds.py --sharetgt PATH [--out fuzz/corpus]
"""
import argparse
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "robust"))
import qvrobust  # noqa: E402

# Must match the session target's own target name and disk size.
qvrobust.TARGET_IQN = "iqn.2026-12.test.qvshare:disks"
SECTORS = 2048


class Proxy:
    """Relays 127.0.0.1:port to the server and records what clients send."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(16)
        self.port = self.ls.getsockname()[1]
        self.streams = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            s = socket.create_connection(("127.0.0.1", self.target_port))
            rec = bytearray()
            with self.lock:
                self.streams.append(rec)
            threading.Thread(target=self._pump, args=(c, s, rec), daemon=True).start()
            threading.Thread(target=self._pump, args=(s, c, None), daemon=True).start()

    @staticmethod
    def _pump(a, b, rec):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                if rec is not None:
                    rec += d
                b.sendall(d)
        except OSError:
            pass
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.ls.close()


def pdus(stream):
    """(header, data) of each whole PDU in a client stream."""
    i = 0
    out = []
    while i + 48 <= len(stream):
        h = bytes(stream[i:i + 48])
        ahs = h[4] * 4
        dlen = int.from_bytes(h[5:8], "big")
        if h[0] & 0x3F == 0x03:  # login: bytes 4-7 are the length
            ahs = 0
        data = bytes(stream[i + 48 + ahs:i + 48 + ahs + dlen])
        out.append((h, data))
        i += 48 + ahs + ((dlen + 3) & ~3)
    return out


def negotiate_seed(texts):
    """The negotiation target's input: escaped texts at the front, one step
    selector per text at the back (read from the end), then the mode byte."""
    front = b""
    for t in texts:
        front += t.replace(b"\\", b"\\\\") + b"\\n"
    return front + bytes([0] * len(texts)) + bytes([0])


def write_seed(folder, data, prefix):
    os.makedirs(folder, exist_ok=True)
    name = prefix + "-" + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sharetgt", required=True)
    p.add_argument("--out", default=os.path.join(HERE, "..", "corpus"))
    a = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="qv_capture_")
    srv = None
    try:
        imgs = []
        for i in range(2):
            img = os.path.join(tmp, "disk%d.img" % i)
            qvrobust.make_image(img, SECTORS, seed=i)
            imgs.append(img)
        srv = qvrobust.Server(tmp, a.sharetgt, imgs).start()
        proxy = Proxy(srv.port)
        base = "iscsi://127.0.0.1:%d" % proxy.port
        url = lambda lun: "%s/%s/%d" % (base, qvrobust.TARGET_IQN, lun)  # noqa: E731
        runs = [
            ["iscsi-ls", "--url", base],
            ["iscsi-inq", url(0)],
            ["iscsi-inq", "-e", "1", "-c", "0x83", url(1)],
            ["iscsi-readcapacity16", url(1)],
            ["qemu-io", "-f", "raw", "-c", "write -P 0x5a 4096 65536", "-c", "read -P 0x5a 4096 65536",
             "-c", "read 0 512", url(0)],
            ["qemu-io", "-f", "raw", "-c", "write -P 0x11 1044480 4096", "-c", "flush", url(1)],
            ["iscsi-test-cu", "-t", "SCSI.Read10.Simple", url(0)],
            ["iscsi-test-cu", "-t", "SCSI.Write16.Simple", url(0)],
            ["iscsi-test-cu", "-t", "SCSI.ModeSense6.AllPages", url(0)],
            ["iscsi-test-cu", "-t", "SCSI.ReportLUNs.Simple", url(0)],
        ]
        for cmd in runs:
            r = subprocess.run(cmd, capture_output=True, timeout=60)
            print("%-70s rc=%d" % (" ".join(cmd)[:70], r.returncode))
        proxy.close()
        srv.stop()
        n = {"fuzz_session": 0, "fuzz_pdu": 0, "fuzz_negotiate": 0, "fuzz_qcow": 0}
        seen = set()
        for rec in proxy.streams:
            data = bytes(rec)
            if not data or data in seen:
                continue
            seen.add(data)
            write_seed(os.path.join(a.out, "fuzz_session"), b"\x00" + data, "capture")
            n["fuzz_session"] += 1
            ps = pdus(data)
            headers = b"".join(h for h, _ in ps[:64])
            write_seed(os.path.join(a.out, "fuzz_pdu"), headers, "capture")
            n["fuzz_pdu"] += 1
            texts = [d for h, d in ps if h[0] & 0x3F in (0x03, 0x04) and d]
            if texts:
                write_seed(os.path.join(a.out, "fuzz_negotiate"), negotiate_seed(texts), "capture")
                n["fuzz_negotiate"] += 1
        for f in sorted(os.listdir(srv.temp_folder)):
            if f.endswith(".dat"):
                with open(os.path.join(srv.temp_folder, f), "rb") as fh:
                    # the target reads its operations from a 48-byte trailer
                    ops = bytes((i * 37 + 11) & 0xFF for i in range(48))
                    write_seed(os.path.join(a.out, "fuzz_qcow"), fh.read() + ops, "overlay")
                n["fuzz_qcow"] += 1
        print("seeds written:", n)
    finally:
        if srv:
            srv.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
