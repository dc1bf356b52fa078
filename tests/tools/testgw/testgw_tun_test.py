#!/usr/bin/python3
"""The test gateway's packet path (testgw_dp) in namespaces made by
tools/testgw/gwns.sh: ping, HTTP and bulk TCP between a client namespace and
the hosts behind the gateway, malformed frames dropped with the connection
kept, and the reset and refuse scenarios. Needs root."""

import ctypes
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, HERE)
from testgw_test import Client, GwControl, hello, icmp_echo  # noqa: E402

GWNS = os.path.join(SRC, "tools", "testgw", "gwns.sh")
BIN = os.path.join(os.environ.get("QTEST_BINARY_DIR", os.path.join(SRC, "build")), "tools", "testgw")
LEASE = "10.222.0.2"
GW = "172.31.227.1"
CLONE_NEWNET = 0x40000000


class InNs:
    """Runs the block with the calling thread in a named namespace, so the
    sockets it makes live there."""
    libc = ctypes.CDLL(None, use_errno=True)

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.back = os.open("/proc/self/ns/net", os.O_RDONLY)
        fd = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            if self.libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + self.name)
        finally:
            os.close(fd)

    def __exit__(self, *exc):
        self.libc.setns(self.back, CLONE_NEWNET)
        os.close(self.back)


def ip4(src, dst, proto, payload, ihl=5, total=None, csum_ok=True, pad=b""):
    def csum(b):
        s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        return (~s) & 0xFFFF
    opts = b"\x01" * (ihl * 4 - 20) if ihl > 5 else b""
    length = ihl * 4 + len(payload) if total is None else total
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, length, 1, 0, 64, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst)) + opts
    if len(h) % 2 == 0:
        c = csum(h) if csum_ok else csum(h) ^ 0x1111
        h = h[:10] + struct.pack("!H", c) + h[12:]
    return h + payload + pad


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/dev/net/tun"), "needs root and /dev/net/tun")
class TestPacketPath(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="testgw-tun-")
        tag = "%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000)
        self.gwns, self.clns = "qtgw-" + tag, "qtcl-" + tag
        self.client = None
        dp = os.path.join(BIN, "testgw_dp")
        subprocess.run(["bash", GWNS, "start", self.dir, self.gwns, self.clns, "--dp", dp, "--runtime", "300"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["bash", GWNS, "peer-tun", self.clns], check=True)
        self.gw = GwControl(os.path.join(self.dir, "ctl.sock"), os.path.join(self.dir, "events.jsonl"))
        self.cmd, self.events, self.wait_event = self.gw.cmd, self.gw.events, self.gw.wait_event

    def tearDown(self):
        self.stop_client()
        subprocess.run(["bash", GWNS, "stop", self.dir], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)

    # -- helpers
    def cl(self, *args, **kw):
        return subprocess.run(["ip", "netns", "exec", self.clns] + list(args), capture_output=True, text=True,
                              timeout=kw.pop("timeout", 60), **kw)

    def start_client(self):
        self.client_out = open(os.path.join(self.dir, "client.out"), "w+")
        self.client = subprocess.Popen(
            ["ip", "netns", "exec", self.clns, os.path.join(BIN, "testgw_client"), "--connect", GW + ":443",
             "--tun", "qcl0", "--ca", os.path.join(self.dir, "certs", "root.pem"), "--name", "gw.quillan.test",
             "--cookie", "c00kie", "--plain-writes", "1"],
            stdout=self.client_out, stderr=subprocess.STDOUT)
        self.wait_event("address_bound")
        end = time.monotonic() + 10
        while not any(line.startswith("lease ") for line in self.client_lines()) and time.monotonic() < end:
            time.sleep(0.02)
        return self.client

    def client_lines(self):
        self.client_out.flush()
        with open(self.client_out.name) as f:
            return f.read().splitlines()

    def stop_client(self):
        if self.client:
            if self.client.poll() is None:
                self.client.terminate()
            self.client.wait(10)
            self.client_out.close()
            self.client = None

    def ping(self, addr):
        return self.cl("ping", "-c", "2", "-i", "0.2", "-W", "2", addr).returncode == 0

    # -- cases
    def test_ping_http_and_bulk_tcp_both_ways(self):
        self.start_client()
        self.assertIn("lease " + LEASE, self.client_lines())
        bound = self.events("address_bound")[0]
        self.assertEqual(bound["ipaddr"], LEASE)
        for addr in ("10.222.1.1", "10.222.1.2", "10.222.0.1"):
            self.assertTrue(self.ping(addr), addr)
        r = self.cl("curl", "-sS", "-m", "10", "http://10.222.1.1/")
        self.assertEqual((r.returncode, r.stdout), (0, "Quillan test page behind the gateway\n"), r.stderr)

        # Down: a file larger than many segments, whose TCP checksums the
        # client's kernel checks one by one (plain writes).
        blob = os.urandom(8 << 20)
        with open(os.path.join(self.dir, "www", "blob.bin"), "wb") as f:
            f.write(blob)
        r = subprocess.run(["ip", "netns", "exec", self.clns, "curl", "-sS", "-m", "60",
                            "http://10.222.1.1/blob.bin"], capture_output=True, timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(hashlib.sha1(r.stdout).hexdigest(), hashlib.sha1(blob).hexdigest())

        # Up: the same bytes to a sink behind the gateway, through the joined
        # TCP segments the gateway writes to its TUN.
        sink = subprocess.Popen(
            ["ip", "netns", "exec", self.gwns, sys.executable, "-c",
             "import socket,hashlib\n"
             "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             "s.bind(('10.222.1.1', 9000)); s.listen(1); print('ready', flush=True)\n"
             "c,_=s.accept(); h=hashlib.sha1(); n=0\n"
             "while True:\n"
             "    d=c.recv(1<<20)\n"
             "    if not d: break\n"
             "    h.update(d); n+=len(d)\n"
             "print(n, h.hexdigest(), flush=True)\n"],
            stdout=subprocess.PIPE, text=True)
        self.assertEqual(sink.stdout.readline().strip(), "ready")
        with InNs(self.clns):
            s = socket.create_connection(("10.222.1.1", 9000), timeout=30)
        s.sendall(blob)
        s.close()
        line = sink.stdout.readline().split()
        sink.wait(30)
        sink.stdout.close()
        self.assertEqual(line, [str(len(blob)), hashlib.sha1(blob).hexdigest()])
        status = json.loads(self.cmd("status")[3:])
        self.assertGreater(status["packet_path"]["packets_in"], 5000)
        self.assertGreater(status["packet_path"]["packets_out"], 5000)
        self.assertEqual(status["packet_path"]["dropped_in"], 0)

    def test_malformed_frames_are_dropped_and_the_connection_stays_up(self):
        with InNs(self.clns):
            c = Client(443, host=GW, root=os.path.join(self.dir, "certs", "root.pem"))
        c.send_control(hello())
        self.assertTrue(c.read_frame()[1].startswith(b"(hello_reply"))
        self.wait_event("address_bound")
        echo, _ = icmp_echo(LEASE, "10.222.1.1")
        icmp = echo[20:]
        cases = [
            ("empty", b"", "truncated header"),
            ("shorter than a header", echo[:12], "truncated header"),
            ("IPv6", b"\x60" + b"\0" * 39, "not IPv4"),
            ("IHL 4", b"\x44" + echo[1:], "bad header length"),
            ("options cut off", ip4(LEASE, "10.222.1.1", 1, b"", ihl=15)[:40], "truncated header"),
            ("total length beyond the frame", ip4(LEASE, "10.222.1.1", 1, icmp, total=200), "bad total length"),
            ("total length below the header", ip4(LEASE, "10.222.1.1", 1, icmp, total=12), "bad total length"),
            ("bad header checksum", ip4(LEASE, "10.222.1.1", 1, icmp, csum_ok=False), "bad header checksum"),
        ]
        for _, payload, _ in cases:
            c.send_frame(2, payload)
        # A header announcing more than 0x80008 bytes: the payload is dropped
        # as it comes and the next frame read; a frame of an unknown type.
        c.tls.write(struct.pack("!II", 0x80009, 2) + b"\x45" * 0x80009)
        c._out()
        c.send_frame(7, b"x")
        dropped = self.wait_event("packet_dropped", len(cases))
        self.assertEqual([e["reason"] for e in dropped], [r for _, _, r in cases])
        self.assertEqual([e["length"] for e in dropped], [len(p) for _, p, _ in cases])
        too_long = self.wait_event("frame_in_too_long")[0]
        self.assertEqual((too_long["type"], too_long["length"]), (2, 0x80009))
        self.assertEqual(self.wait_event("frame_dropped")[0]["type"], 7)
        # Still up: a padded echo request (bytes after the IP total length)
        # is trimmed and answered by the gateway's namespace.
        c.send_frame(2, echo + b"\0" * 18)
        ftype, reply = c.read_frame()
        self.assertEqual(ftype, 2)
        self.assertEqual(reply[12:16], socket.inet_aton("10.222.1.1"))
        self.assertEqual(reply[16:20], socket.inet_aton(LEASE))
        self.assertEqual(reply[20], 0)
        self.assertEqual(reply[28:], b"quillan")
        self.assertEqual(self.events("connection_closed"), [])
        c.close()

    def test_reset_refuse_and_reconnect_keeping_the_address(self):
        client = self.start_client()
        self.assertTrue(self.ping("10.222.1.1"))
        self.assertEqual(self.cmd("reset"), "ok 1")
        client.wait(10)
        self.assertTrue(any(line.startswith("closed receive failed") or line == "closed peer closed TCP"
                            for line in self.client_lines()), self.client_lines())
        self.assertEqual(self.wait_event("connection_closed")[0]["reason"], "reset by request")
        self.stop_client()

        self.assertEqual(self.cmd("refuse 2"), "ok")
        root = os.path.join(self.dir, "certs", "root.pem")
        for _ in range(2):
            with InNs(self.clns):
                with self.assertRaises((OSError, EOFError)):  # reset before the handshake
                    Client(443, host=GW, root=root)
        self.assertEqual([e["remaining"] for e in self.wait_event("refused", 2)], [1, 0])
        # The next attempt asks to keep its address and gets hello_again; the
        # address is bound to the new connection.
        with InNs(self.clns):
            c = Client(443, host=GW, root=root)
        c.send_control(hello(ipaddr=LEASE, keep="true"))
        self.assertTrue(c.read_frame()[1].startswith(b"(hello_again\n"))
        self.assertEqual(self.wait_event("address_bound", 2)[1]["ipaddr"], LEASE)
        echo, _ = icmp_echo(LEASE, "10.222.0.1")
        c.send_frame(2, echo)
        ftype, reply = c.read_frame()
        self.assertEqual((ftype, reply[20], reply[12:16]), (2, 0, socket.inet_aton("10.222.0.1")))
        c.close()


if __name__ == "__main__":
    unittest.main()
