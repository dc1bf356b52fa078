#!/usr/bin/python3
"""Checks the test gateway against a client written here with Python's ssl
module: the hello exchange, cookie check, hello_again, keep-alive records,
ICMP echo, fragmentation of sent frames into TLS records, and faults."""

import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
TESTGW = os.path.join(SRC, "tools", "testgw", "testgw.py")
MAKE_CHAIN = os.path.join(SRC, "tests", "support", "make_chain.sh")

CERTS = None


def certs():
    global CERTS
    if CERTS is None:
        d = tempfile.mkdtemp(prefix="testgw-certs-")
        subprocess.run(["bash", MAKE_CHAIN, d, "--cn", "gw.quillan.test"], check=True)
        CERTS = d
    return CERTS


class GwControl:
    """The control socket and event log of a running gateway."""

    def __init__(self, control, events_path):
        self.control = control
        self.events_path = events_path

    def cmd(self, line):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.control)
        s.sendall(line.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.decode().strip()

    def events(self, kind=None):
        out = []
        if os.path.exists(self.events_path):
            with open(self.events_path) as f:
                for line in f:
                    e = json.loads(line)
                    if kind is None or e["event"] == kind:
                        out.append(e)
        return out

    def wait_event(self, kind, count=1, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            ev = self.events(kind)
            if len(ev) >= count:
                return ev
            time.sleep(0.01)
        raise AssertionError("no %d %s events; have %s" % (count, kind, self.events()))


class Gw(GwControl):
    def __init__(self, **cfg):
        self.dir = tempfile.mkdtemp(prefix="testgw-")
        c = certs()
        base = {
            "certs": [{"cert": os.path.join(c, "leaf.pem"), "key": os.path.join(c, "leaf.key"),
                       "chain": [os.path.join(c, "inter.pem"), os.path.join(c, "root.pem")]}],
            "cookie": "c00kie",
        }
        base.update(cfg)
        cfgpath = os.path.join(self.dir, "gw.json")
        with open(cfgpath, "w") as f:
            json.dump(base, f)
        GwControl.__init__(self, os.path.join(self.dir, "ctl.sock"), os.path.join(self.dir, "events.jsonl"))
        portfile = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen([sys.executable, TESTGW, "--config", cfgpath, "--control", self.control,
                                      "--events", self.events_path, "--port-file", portfile,
                                      "--max-runtime", "120"], stdout=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(portfile):
                break
            if self.proc.poll() is not None:
                raise RuntimeError("testgw exited with %d" % self.proc.returncode)
            time.sleep(0.01)
        with open(portfile) as f:
            self.port = int(f.read())

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.cmd("quit")
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """A TLS client over a MemoryBIO that also sees the raw TLS records."""

    def __init__(self, port, host="127.0.0.1", root=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(root or os.path.join(certs(), "root.pem"))
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self.sock = socket.create_connection((host, port), timeout=10)
        self.inbio, self.outbio = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inbio, self.outbio, server_hostname="gw.quillan.test")
        self.raw = b""
        self.records = []  # (type, length) of records received after the handshake
        self.plain = b""
        self.handshaken = False
        try:
            while True:
                try:
                    self.tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    self._out()
                    self._in()
            self._out()
        except BaseException:
            self.sock.close()
            raise
        self.handshaken = True

    def _out(self):
        data = self.outbio.read()
        if data:
            self.sock.sendall(data)

    def _in(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("gateway closed")
        if self.handshaken:
            self.raw += data
            while len(self.raw) >= 5:
                rtype, _, length = struct.unpack("!BHH", self.raw[:5])
                if len(self.raw) < 5 + length:
                    break
                self.records.append((rtype, length))
                self.raw = self.raw[5 + length:]
        self.inbio.write(data)

    def send_frame(self, ftype, payload):
        self.tls.write(struct.pack("!II", len(payload), ftype) + payload)
        self._out()

    def send_control(self, text):
        self.send_frame(1, text.encode() + b"\0")

    def read_frame(self):
        while True:
            if len(self.plain) >= 8:
                length, ftype = struct.unpack("!II", self.plain[:8])
                if len(self.plain) >= 8 + length:
                    payload = self.plain[8:8 + length]
                    self.plain = self.plain[8 + length:]
                    return ftype, payload
            try:
                self.plain += self.tls.read(65536)
                continue
            except ssl.SSLWantReadError:
                pass
            self._in()

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._out()

    def close(self):
        self.sock.close()


def hello(cookie="c00kie", ipaddr="0.0.0.0", keep="false"):
    return ("(client_hello\n\t:client_version (1)\n\t:protocol_version (1)\n\t:protocol_minor_version (1)\n"
            "\t:HL (\n\t\t:ipaddr (%s)\n\t\t:keep_address (%s)\n\t)\n\t:cookie (%s)\n)\n" % (ipaddr, keep, cookie))


def icmp_echo(src, dst, ident=7, seq=1):
    def csum(b):
        if len(b) % 2:
            b += b"\0"
        s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        return (~s) & 0xFFFF
    icmp = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + b"quillan"
    icmp = icmp[:2] + struct.pack("!H", csum(icmp)) + icmp[4:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 1, 0, 64, 1, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    return ip + icmp, csum


class TestGateway(unittest.TestCase):
    def setUp(self):
        self.gw = None

    def tearDown(self):
        if self.gw:
            self.gw.stop()

    def test_hello_reply_lease_and_masked_cookie(self):
        self.gw = Gw(lease={"ipaddr": "10.9.0.7", "dns_servers": ["10.9.0.53", "10.9.0.54"],
                            "dns_suffix": "corp test", "ranges": [["10.9.0.0", "10.9.255.255"]],
                            "keepalive": 5, "applications": ["mail", "wiki"]})
        c = Client(self.gw.port)
        c.send_control(hello())
        ftype, payload = c.read_frame()
        self.assertEqual(ftype, 1)
        self.assertTrue(payload.endswith(b"\0"))
        text = payload[:-1].decode()
        self.assertTrue(text.startswith("(hello_reply\n\t:version (1)\n\t:protocol_version (1)\n\t:HL (\n"), text)
        for part in ["\t\t:ipaddr (10.9.0.7)\n", "\t\t\t: (10.9.0.54)\n", '\t\t:dns_suffix ("corp test")\n',
                     "\t\t\t:from (10.9.0.0)\n", "\t\t:keepalive (5)\n", "\t\t\t\t:application (wiki)\n"]:
            self.assertIn(part, text)
        ev = self.gw.wait_event("client_hello")[0]
        self.assertTrue(ev["cookie_ok"])
        self.assertEqual(ev["keep_address"], "false")
        self.assertNotIn("c00kie", json.dumps(self.gw.events()))
        self.assertIn(":cookie (<cookie>)", ev["text"])
        c.close()

    def test_wrong_cookie_gets_disconnect_201(self):
        self.gw = Gw()
        c = Client(self.gw.port)
        c.send_control(hello(cookie="stale"))
        ftype, payload = c.read_frame()
        self.assertEqual(payload, b"(disconnect\n\t:code (201)\n\t:message (\"Authentication failed\")\n)\n\0")
        c.close()

    def test_reconnect_keeping_address_gets_hello_again(self):
        self.gw = Gw(lease={"ipaddr": "10.9.0.8"})
        c = Client(self.gw.port)
        c.send_control(hello())
        self.assertTrue(c.read_frame()[1].startswith(b"(hello_reply"))
        c.close()
        c = Client(self.gw.port)
        c.send_control(hello(ipaddr="10.9.0.8", keep="true"))
        self.assertTrue(c.read_frame()[1].startswith(b"(hello_again\n"))
        c.close()
        c = Client(self.gw.port)
        c.send_control(hello(ipaddr="10.9.0.99", keep="true"))
        self.assertTrue(c.read_frame()[1].startswith(b"(hello_reply"))
        c.close()

    def test_keepalive_and_disconnect_are_recorded(self):
        self.gw = Gw()
        c = Client(self.gw.port)
        c.send_control("(keepalive\n\t:id (0)\n)\n")
        c.send_control("(keepalive\n\t:id (0)\n)\n")
        c.send_control('(disconnect\n\t:code (28)\n\t:message ("User has disconnected.")\n)\n')
        ka = self.gw.wait_event("keepalive", 2)
        self.assertEqual([e["id"] for e in ka], ["0", "0"])
        self.assertLessEqual(ka[0]["t"], ka[1]["t"])
        d = self.gw.wait_event("disconnect")[0]
        self.assertEqual((d["code"], d["message"]), ("28", "User has disconnected."))
        c.close()

    def test_close_notify_is_recorded(self):
        self.gw = Gw()
        c = Client(self.gw.port)
        c.send_control("(keepalive\n\t:id (3)\n)\n")
        c.close_notify()
        self.gw.wait_event("close_notify")
        closed = self.gw.wait_event("connection_closed")[0]
        self.assertEqual(closed["reason"], "client sent close_notify")
        self.assertEqual(len(self.gw.events("keepalive")), 1)
        c.close()

    def test_icmp_echo_inside_the_encryption_domain_only(self):
        self.gw = Gw(lease={"ranges": [["10.9.1.0", "10.9.1.255"]]})
        c = Client(self.gw.port)
        pkt, csum = icmp_echo("10.9.0.2", "10.9.1.1")
        c.send_frame(2, pkt)
        ftype, reply = c.read_frame()
        self.assertEqual(ftype, 2)
        self.assertEqual(reply[12:16], socket.inet_aton("10.9.1.1"))
        self.assertEqual(reply[16:20], socket.inet_aton("10.9.0.2"))
        self.assertEqual(reply[20], 0)  # echo reply
        self.assertEqual(csum(reply[:20]), 0)
        self.assertEqual(csum(reply[20:]), 0)
        self.assertEqual(reply[28:], b"quillan")
        pkt, _ = icmp_echo("10.9.0.2", "10.9.2.1")
        c.send_frame(2, pkt)
        self.gw.wait_event("packet_dropped")
        c.close()

    def test_fragmentation_modes_shape_the_records(self):
        self.gw = Gw()
        c = Client(self.gw.port)
        cases = [("byte", "send-hex 2 0102", 10, [1] * 10),
                 ("split-header", "send-hex 2 01020304", 12, [3, 9]),
                 ("none", "send-hex 2 0102", 10, [10])]
        for mode, command, total, sizes in cases:
            self.assertEqual(self.gw.cmd("fragment " + mode), "ok")
            before = len(c.records)
            self.assertTrue(self.gw.cmd(command).startswith("ok 1"))
            c.read_frame()
            lengths = [length for _, length in c.records[before:]]
            # Each record carries the plaintext plus a fixed overhead.
            overhead = lengths[0] - sizes[0]
            self.assertEqual([length - overhead for length in lengths], sizes, mode)
            self.assertEqual(sum(sizes), total)
        self.assertEqual(self.gw.cmd("fragment coalesce"), "ok")
        before = len(c.records)
        for _ in range(3):
            self.gw.cmd("send-hex 2 01")
        for _ in range(3):
            self.assertEqual(c.read_frame(), (2, b"\x01"))
        self.assertEqual(len(c.records) - before, 1)
        c.close()

    def test_faults_on_request(self):
        self.gw = Gw()
        self.assertEqual(self.gw.cmd("refuse 1"), "ok")
        with self.assertRaises((ConnectionResetError, EOFError, ssl.SSLError)):
            Client(self.gw.port)
        c = Client(self.gw.port)
        self.assertEqual(self.gw.cmd("disconnect 453 VPN Gateway reset all connections."), "ok 1")
        self.assertEqual(c.read_frame()[1],
                         b"(disconnect\n\t:code (453)\n\t:message (\"VPN Gateway reset all connections.\")\n)\n\0")
        self.assertEqual(self.gw.cmd("send-header 524297 1"), "ok 1")
        self.assertEqual(c.read_frame(), (1, b"A" * 524297))
        self.assertEqual(self.gw.cmd("reset"), "ok 1")
        with self.assertRaises((ConnectionResetError, EOFError, ssl.SSLError)):
            c.read_frame()
        self.assertEqual(self.gw.cmd("close-after-handshake 1"), "ok")
        c = Client(self.gw.port)
        with self.assertRaises((ConnectionResetError, EOFError, ssl.SSLError)):
            c.read_frame()
        self.assertTrue(self.gw.cmd("bogus").startswith("error unknown command"))
        self.assertTrue(self.gw.cmd("refuse x").startswith("error bad arguments"))

    def test_refuses_to_listen_outside_loopback(self):
        d = tempfile.mkdtemp(prefix="testgw-")
        cfg = os.path.join(d, "gw.json")
        c = certs()
        with open(cfg, "w") as f:
            json.dump({"listen": "0.0.0.0", "certs": [{"cert": os.path.join(c, "leaf.pem"),
                                                       "key": os.path.join(c, "leaf.key")}]}, f)
        r = subprocess.run([sys.executable, TESTGW, "--config", cfg], capture_output=True, text=True, timeout=30)
        shutil.rmtree(d)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("refusing to listen on 0.0.0.0", r.stderr)


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        if CERTS:
            shutil.rmtree(CERTS, ignore_errors=True)
