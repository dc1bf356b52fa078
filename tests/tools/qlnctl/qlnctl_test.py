#!/usr/bin/env python3
"""qlnctl against a stand-in service written from the message tables: what it
sends (checked field by field with struct) and how it prints each reply."""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

QLNCTL = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("QLNCTL", "qlnctl")


def ip(dotted):
    a, b, c, d = (int(x) for x in dotted.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def text(field):
    return field.split(b"\0", 1)[0].decode()


def frame(command, payload=b""):
    return struct.pack("<II", command, len(payload)) + payload


def encdom(address, mask, dns, wins, gw, suffix, apps):
    head = struct.pack("<7I256sI8xI", ip(address), ip(dns[0]), ip(dns[1]), ip(wins[0]), ip(wins[1]), ip(gw),
                       ip(mask), suffix.encode(), 0, len(apps))
    return head + b"".join(a.encode().ljust(256, b"\0") for a in apps)


def disconnected(code, reason):
    t = reason.encode()
    return struct.pack("<II", len(t) + 9, code) + t + b"\0"


class Service:
    """Accepts one control, records its frames and answers each command
    with the replies given for it; closes after the command in `close_after`."""

    def __init__(self, answers, close_after=None):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.answers = answers
        self.close_after = close_after
        self.frames = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        buf = b""
        conn.settimeout(10)
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                buf += data
                while len(buf) >= 8:
                    command, length = struct.unpack_from("<II", buf)
                    if len(buf) < 8 + length:
                        break
                    self.frames.append((command, buf[8:8 + length]))
                    buf = buf[8 + length:]
                    for reply in self.answers.get(command, []):
                        conn.sendall(reply)
                    if command == self.close_after:
                        return
        finally:
            conn.close()
            self.listener.close()


def run(service, *args, timeout="2"):
    out = subprocess.run([QLNCTL, "--port", str(service.port), "--timeout", timeout, *args],
                         capture_output=True, text=True, timeout=30)
    service.thread.join(10)
    return out


class Qlnctl(unittest.TestCase):
    def test_init_data_fields_and_replies(self):
        connected = encdom("10.9.0.5", "255.255.255.0", ["10.9.0.1", "0.0.0.0"], ["0.0.0.0", "10.9.0.3"],
                           "10.1.2.3", "corp.example", ["mail", "wiki.exe"])
        svc = Service({0x1117: [frame(0x2226, b"\1\1"), frame(0x2225, connected),
                                frame(0x2224, disconnected(28, "User has disconnected."))]},
                      close_after=0x1117)
        with tempfile.NamedTemporaryFile("w") as cookie:
            cookie.write("SECRET-COOKIE\n")
            cookie.flush()
            out = run(svc, "--gw", "10.1.2.3", "--gw-port", "4433", "--cn", "gw.example.test", "--user", "alice",
                      "--cookie-file", cookie.name, "--fingerprint", "INCH SEA ANNE", "--proxy", "192.168.7.9:3128",
                      "--replace-proxy", "--kiln", "init")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual([c for c, _ in svc.frames], [0x1113, 0x1117])
        init = svc.frames[0][1]
        self.assertEqual(len(init), 976)
        (gw_ip, gw_name, gw_port, proxy_ip, proxy_port, cn, user, password, fingerprint,
         replace) = struct.unpack("<I64sH2xIH256s256s128s256sBx", init)
        self.assertEqual(gw_ip, ip("10.1.2.3"))
        self.assertEqual(text(gw_name), "10.1.2.3")
        self.assertEqual(gw_port, 4433)
        self.assertEqual((proxy_ip, proxy_port), (ip("192.168.7.9"), 3128))
        self.assertEqual(text(cn), "gw.example.test")
        self.assertEqual(text(user), "alice")
        self.assertEqual(text(password), "SECRET-COOKIE")
        self.assertEqual(text(fingerprint), "INCH SEA ANNE")
        self.assertEqual(replace, 1)
        self.assertEqual(svc.frames[1][1], b"\1")
        self.assertNotIn("SECRET-COOKIE", out.stdout + out.stderr)
        lines = out.stdout.splitlines()
        self.assertIn("PROXY_CREDS_RQ", lines)
        self.assertIn('CONNECTED address=10.9.0.5 mask=255.255.255.0 dns=10.9.0.1,0.0.0.0 wins=0.0.0.0,10.9.0.3 '
                      'gateway=10.1.2.3 suffix="corp.example" encdom=0 apps=2: mail, wiki.exe', lines)
        self.assertIn('DISCONNECTED_RP reason=28 text="User has disconnected."', lines)
        self.assertEqual(lines[-1], "the service closed the connection")

    def test_requests_in_order(self):
        svc = Service({0x1112: [frame(0x2223)]}, close_after=0x1114)
        out = run(svc, "--proxy-user", "DOMAIN\\bob", "--proxy-password", "pw", "--new-cookie", "NEW",
                  "hello", "proxy-creds", "reauth", "disconnect=1")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual([c for c, _ in svc.frames], [0x1112, 0x1115, 0x1116, 0x1114])
        self.assertEqual(svc.frames[0][1], b"")
        pw_len, user_len, user, pw = struct.unpack("<HH256s128s", svc.frames[1][1])
        self.assertEqual((pw_len, user_len, text(user), text(pw)), (2, 10, "DOMAIN\\bob", "pw"))
        self.assertEqual(text(svc.frames[2][1]), "NEW")
        self.assertEqual(len(svc.frames[2][1]), 128)
        self.assertEqual(svc.frames[3][1], struct.pack("<I", 1))
        self.assertIn("HELLO_RP", out.stdout.splitlines())

    def test_until_ends_at_the_reply(self):
        # The service keeps the connection open, so only the reply ends the
        # run before its hour of time-out (the run itself may take 30 s).
        svc = Service({0x1112: [frame(0x2223)]})
        out = run(svc, "--until", "HELLO_RP", "hello", timeout="3600")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("HELLO_RP", out.stdout.splitlines())
        self.assertNotIn("no further replies", out.stdout)

    def test_connected_step_waits_for_connected(self):
        # CONNECTED comes only after a second HELLO_RQ; the disconnect after
        # the "connected" step is sent only once it came.
        connected = encdom("10.9.0.5", "255.255.255.0", ["0.0.0.0"] * 2, ["0.0.0.0"] * 2, "10.1.2.3", "", [])
        svc = Service({0x1112: [frame(0x2223)], 0x1113: [], 0x1117: [frame(0x2225, connected)]},
                      close_after=0x1114)
        out = run(svc, "--gw", "10.1.2.3", "--cookie", "c", "init", "connected", "disconnect", timeout="3600")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual([c for c, _ in svc.frames], [0x1113, 0x1117, 0x1114])
        lines = out.stdout.splitlines()
        self.assertLess(next(i for i, l in enumerate(lines) if l.startswith("CONNECTED ")),
                        lines.index("sending DISCONNECT_RQ waitforreply=0"))
        # Without CONNECTED the step waits until the service closes.
        svc = Service({}, close_after=0x1117)
        out = run(svc, "--gw", "10.1.2.3", "--cookie", "c", "init", "connected", "disconnect", timeout="3600")
        self.assertEqual(out.returncode, 1)
        self.assertEqual([c for c, _ in svc.frames], [0x1113, 0x1117])
        self.assertIn("1 step(s) not sent", out.stderr)

    def test_closed_before_the_last_step(self):
        svc = Service({}, close_after=0x1112)
        out = run(svc, "hello", "wait=5", "disconnect", timeout="5")
        self.assertEqual(out.returncode, 1)
        self.assertIn("the service closed the connection", out.stdout)
        self.assertIn("1 step(s) not sent", out.stderr)

    def test_no_service_and_bad_usage(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        out = subprocess.run([QLNCTL, "--port", str(port), "hello"], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 1)
        self.assertIn("cannot connect", out.stderr)
        for args in (["init"], ["bogus"], [], ["disconnect=3"], ["--proxy", "nowhere", "hello"],
                     ["--until", "HELLO_RQ", "hello"]):
            out = subprocess.run([QLNCTL, *args], capture_output=True, text=True, timeout=30)
            self.assertEqual(out.returncode, 2, args)


if __name__ == "__main__":
    unittest.main()
