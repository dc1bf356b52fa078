#!/usr/bin/python3
"""The whole road from a portal page: qbrowser under Xvfb, in the client's
network namespace (the adapter's driver installed, tools/testgw/gwns.sh's
gateway up), opens the portal page of a test portal over HTTPS
(scripts/lib/browser_road.sh); the page's control asks the trust question,
installs the signed service package, starts the service and connects
through the test gateway; ping and curl go through the tunnel; the page's
disconnect, the browser's close and the browser killed end it.

Usage: browser_road_test.py [unittest options]; QTEST_BINARY_DIR and
QTEST_SOURCE_DIR name the build and the sources. The snapshots of the page
go to BROWSER_ROAD_ARTIFACTS (default <build>/artifacts/browser-road).
"""

import os
import re
import signal
import struct
import subprocess
import sys
import time
import unittest
import zlib

SRC = os.environ.get("QTEST_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "e2e"))
import road_test as rt  # noqa: E402  (the road's namespaces, state and checks)

BIN = rt.BIN
QBROWSER = os.path.join(BIN, "tools", "qbrowser", "qbrowser")
MODULE = os.path.join(BIN, "webcontrol", "libquillan.so")
BROWSER_ROAD_SH = os.path.join(SRC, "scripts", "lib", "browser_road.sh")
ARTIFACTS = os.environ.get("BROWSER_ROAD_ARTIFACTS") or os.path.join(BIN, "artifacts", "browser-road")
TRUST_ANSWER = "yes Do you trust the server"
# The service's question for a gateway it has not met (the installer
# package records no original gateway).
GATEWAY_ANSWER = "yes You have reached Quillan gateway"
CLOSE_QUESTION = "Are you sure you want to disconnect?"
HELP_ANSWER = "ok Right-click the icon to expand the options"

# The page's status box (tests/tools/qbrowser/portal/index.html): rows 120
# to 280 of the view, the whole width; green when connected.
STATUS_ROWS = (130, 270)
CONNECTED_GREEN = (0x1e, 0x8c, 0x3a)

_display = None
_xvfb = None


def setUpModule():
    global _display, _xvfb
    if os.geteuid() != 0:
        return
    r, w = os.pipe()
    try:
        _xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                                 pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        os.close(r)
        os.close(w)
        return
    os.close(w)
    number = b""
    with os.fdopen(r, "rb") as f:
        while True:
            c = f.read(1)
            if not c or c == b"\n":
                break
            number += c
    if number:
        _display = ":" + number.decode()


def tearDownModule():
    if _xvfb:
        _xvfb.terminate()
        _xvfb.wait()


def png_pixels(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG
    without interlacing, as cairo writes the web view's snapshot."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s is not a PNG" % path)
    at, idat, header = 8, b"", None
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + size
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise AssertionError("%s: PNG form %s not read here" % (path, header))
    bpp = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up = prev[i]
            corner = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


class Browser:
    """One qbrowser run in the client's namespace, its output in a file."""

    def __init__(self, road, args, tag):
        self.road = road
        self.out_path = os.path.join(road.tmp, "qbrowser-%s.out" % tag)
        env = dict(road.env, DISPLAY=_display)
        # GTK, fontconfig and D-Bus keep allocations until exit in the
        # browser's processes; leaks of our own code are checked elsewhere.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        out = open(self.out_path, "w")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", road.ns, QBROWSER, "--ca", road.tls_root, "--module", MODULE, "--timeout", "180"] +
            args + [road.page_url()], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        out.close()

    def output(self):
        try:
            with open(self.out_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def titles(self):
        return re.findall(r"^title: (.*)$", self.output(), re.M)

    def wait_line(self, pattern, seconds, page_error=False):
        """Waits until the output has a line matching pattern; fails when the
        browser ended or the page reported a failure ("done: error", "done:
        no control") first, unless page_error (an error the test caused)."""
        def seen():
            out = self.output()
            return (re.search(pattern, out, re.M) or self.proc.poll() is not None or
                    not page_error and re.search(r"^title: done: (error|no )", out, re.M))
        rt.wait_for(seen, seconds, 0.1)
        if not re.search(pattern, self.output(), re.M):
            raise AssertionError("no line %r from the browser:\n%s%s" % (
                pattern, self.output(), self.road.service_log_tail()))

    def processes(self):
        """The browser's processes: qbrowser and the engine's processes it
        started (not what they started in turn: the service that the control
        started is a child of the engine's web process here)."""
        children = {}
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % p) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/comm" % p) as f:
                    comm = f.read().strip()
            except (OSError, IndexError, ValueError):
                continue
            if comm.startswith("WebKit"):
                children.setdefault(ppid, []).append(int(p))
        return [self.proc.pid] + children.get(self.proc.pid, [])

    def end(self, sig=signal.SIGTERM):
        """Ends the browser and every process of it, and waits for them."""
        pids = self.processes()
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        rt.wait_for(lambda: not any(os.path.exists("/proc/%d/stat" % p) and not zombie(p) for p in pids), 10)
        return pids


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class BrowserRoadSetup(rt.Road):
    """The road with the adapter's driver only: the service comes from the
    portal's package, which the page's control installs and starts."""

    def start(self, level=3):
        args = ["bash", rt.GWNS_SH, "start", self.gwdir, self.gwns, self.ns, "--cookie", rt.COOKIE, "--dp", rt.DP]
        self.gw_started = True
        rt.run(args, env=self.env, timeout=60)
        self.client_started = True
        self.portal = os.path.join(self.tmp, "portal")
        self.tls_root = os.path.join(self.portal, "tls", "root.pem")
        self.road('road_driver_up "%s"; road_service_settings %d; source "%s"; broad_portal_make "%s" >/dev/null' % (
            self.ns, level, BROWSER_ROAD_SH, self.portal), timeout=120)
        self.answers_path = os.path.join(self.root, "answers.txt")
        self.answers(TRUST_ANSWER, GATEWAY_ANSWER)
        out = open(os.path.join(self.tmp, "portal.out"), "w+")
        err = open(os.path.join(self.tmp, "portal.log"), "w")
        self.portal_proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "/usr/bin/python3", "-u", os.path.join(SRC, "tests", "support", "https_portal.py"),
             os.path.join(self.portal, "www"), os.path.join(self.portal, "tls", "server.pem"),
             os.path.join(self.portal, "tls", "leaf.key")],
            stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=self.env)
        out.close()
        err.close()

        def port():
            with open(os.path.join(self.tmp, "portal.out")) as f:
                m = re.match(r"port (\d+)", f.read())
            return int(m.group(1)) if m else 0
        self.port = rt.wait_for(lambda: port() or self.portal_proc.poll() is not None and -1, 10)
        if not self.port or self.port < 0:
            raise AssertionError("the portal did not start")
        self.browsers = []

    def stop(self):
        for b in getattr(self, "browsers", []):
            if b.proc.poll() is None:
                b.end(signal.SIGKILL)
        if getattr(self, "portal_proc", None):
            self.portal_proc.terminate()
            self.portal_proc.wait()
        super().stop()

    def page_url(self):
        return "https://localhost:%d/sslvpn/index.html" % self.port

    def answers(self, *lines):
        with open(self.answers_path, "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def answers_left(self):
        with open(self.answers_path) as f:
            return [line for line in f.read().splitlines() if line.strip()]

    def session(self, server_type=0, disconnect_on_close=1, close_answer=0):
        self.road('source "%s"; broad_session "%s" "%s" "%s" %d %d %d' % (
            BROWSER_ROAD_SH, self.portal, self.gwdir, rt.COOKIE, server_type, disconnect_on_close, close_answer))

    def command(self, word):
        path = os.path.join(self.portal, "www", "sslvpn", "command.txt")
        with open(path + ".tmp", "w") as f:
            f.write(word + "\n")
        os.replace(path + ".tmp", path)

    def browse(self, args, tag):
        b = Browser(self, args, tag)
        self.browsers.append(b)
        return b

    def service_pid(self):
        return self.pids().get("service")


class BrowserRoadTest(rt.RoadTest):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces")
        if not _display:
            self.skipTest("no X server could start (Xvfb)")
        self.r = BrowserRoadSetup()
        self.addCleanup(self.r.stop)
        self.r.start()
        self.before = self.r.state()

    def fail_with_logs(self, msg, browser=None):
        self.fail(msg + ("\n--- qbrowser ---\n" + browser.output() if browser else "") + self.r.service_log_tail())

    def connect(self, browser):
        """The portal's connect command once the page is ready; returns once
        the page shows "connected"."""
        browser.wait_line(r"^title: status: not connected$", 60)
        self.r.command("connect")
        browser.wait_line(r"^title: status: connected$", 120)
        self.assert_connected_state()

    def assert_tunnel_works(self):
        r = self.r
        self.assertTrue(rt.wait_for(lambda: r.ping(), 10, 0.2), "no ping through the tunnel" + r.service_log_tail())
        page = r.ns_run("curl", "-sS", "-m", "5", "http://%s/" % rt.TARGET, check=False)
        self.assertEqual(page.stdout, "Quillan test page behind the gateway\n", page.stderr)


class PortalRoad(BrowserRoadTest):
    def test_the_page_installs_connects_and_disconnects(self):
        r = self.r
        os.makedirs(ARTIFACTS, exist_ok=True)
        shots = {k: os.path.join(ARTIFACTS, k + ".png") for k in ("before", "connected", "disconnected")}
        for path in shots.values():
            if os.path.exists(path):
                os.remove(path)
        r.session(server_type=0, disconnect_on_close=1)
        b = r.browse(["--snapshot-at", "status: not connected=" + shots["before"],
                      "--snapshot-at", "status: connected=" + shots["connected"],
                      "--until-title", "done:", "--snapshot", shots["disconnected"]], "road")
        b.wait_line(r"^snapshot: .*before\.png$", 60)
        # The page's control asked whether to trust the portal.
        self.assertNotIn(TRUST_ANSWER, r.answers_left(), "the trust question was not asked")
        self.assertIsNone(r.service_pid(), "a service runs before the page installed it")

        self.connect(b)
        b.wait_line(r"^snapshot: .*connected\.png$", 30)
        # The control installed the portal's package and started its service.
        tools = os.path.join(self.r.root, "c", "Program Files", "Zorquin", "Quillan")
        self.assertTrue(os.path.exists(os.path.join(tools, "vellsvc.exe")))
        self.assertIsNotNone(r.service_pid(), "the service does not run")
        self.assert_tunnel_works()

        # The page's disconnect: the tunnel ends, routes and resolver file are as before.
        r.command("logout")
        b.wait_line(r"^title: done: disconnected$", 60)
        try:
            b.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.fail_with_logs("the browser did not end after the page's disconnect", b)
        self.assertEqual(b.proc.returncode, 0, b.output())
        self.assert_as_before("after the page's disconnect")
        self.assertTrue(any(e["event"] == "disconnect" for e in r.events()), r.events())

        # The snapshots: the page has ink, and its status box changed from
        # grey "not connected" to green "connected".
        pictures = {k: png_pixels(p) for k, p in shots.items()}
        for name, (w, h, rows) in pictures.items():
            colours = {px for row in rows[::4] for px in row[::4]}
            self.assertGreater(len(colours), 3, "%s: the snapshot is blank" % shots[name])
            self.assertGreater(h, STATUS_ROWS[1], "%s: %dx%d" % (shots[name], w, h))

        def status_box(rows):
            return [px for row in rows[STATUS_ROWS[0]:STATUS_ROWS[1]] for px in row]
        before, connected, after = (status_box(pictures[k][2]) for k in ("before", "connected", "disconnected"))
        changed = sum(1 for a, b2 in zip(before, connected) if a != b2)
        self.assertGreater(changed, len(before) // 2, "the status box did not change")
        green = sum(1 for px in connected if max(abs(px[i] - CONNECTED_GREEN[i]) for i in range(3)) <= 8)
        self.assertGreater(green, len(connected) // 2, "the status box is not the connected green")
        self.assertLess(sum(1 for px in after if px == CONNECTED_GREEN), len(after) // 10,
                        "still green after the disconnect")
        for name, path in sorted(shots.items()):
            print("browser road snapshot (%s): %s" % (name, path), file=sys.stderr)


class ClosingCases:
    """The browser closed while connected: one table of cases, run in two
    groups (each its own road)."""
    # name, server_type, is_disconnect_on_close, the page's answer to the
    # control's close question (0: the control asks), how the user ends
    # ("close": the window's close; "tray": Disconnect in the tray icon's
    # menu; "hidden, gateway ends, close": the close hides the browser in
    # the tray, the gateway ends the session, then the user closes it),
    # answers the user gives, answers that must stay unused (those
    # questions are not asked), the close's result, whether the page is
    # offered the close question (error_msg 600, kind 1) first, whether
    # the tunnel ends.
    CASES = [
        ("default: disconnect on close", 0, 1, 0, "close", [], [HELP_ANSWER, "yes " + CLOSE_QUESTION],
         "goes on", False, True),
        ("a gateway asks, the user says yes", 1, 0, 0, "close", ["yes " + CLOSE_QUESTION], [], "goes on", True, True),
        ("a gateway asks, the user says no", 1, 0, 0, "close", ["no " + CLOSE_QUESTION], [], "cancelled", True,
         False),
        ("a gateway, the page answers yes itself", 1, 0, 6, "close", [], ["no " + CLOSE_QUESTION], "goes on", True,
         True),
        ("a gateway, the page answers no itself", 1, 0, 7, "close", [], ["yes " + CLOSE_QUESTION], "cancelled",
         True, False),
        ("a portal server goes to the tray", 0, 0, 0, "close", [HELP_ANSWER], ["yes " + CLOSE_QUESTION],
         "cancelled", False, False),
        ("a portal server, the tray's Disconnect", 0, 0, 0, "tray", [], [HELP_ANSWER, "no " + CLOSE_QUESTION],
         "goes on", False, True),
        ("a portal server in the tray, finished by the gateway", 0, 0, 0, "hidden, gateway ends, close",
         [HELP_ANSWER], ["no " + CLOSE_QUESTION], "goes on", False, True),
    ]

    def run_cases(self, names):
        """The close while connected, by the page's settings and what the
        user did before."""
        r = self.r
        for n, case in enumerate(self.CASES):
            if case[0] not in names:
                continue
            with self.subTest(case[0]):
                try:
                    self.one_case(n, case)
                finally:
                    # A failed case leaves no browser connected for the next one.
                    for b in r.browsers:
                        if b.proc.poll() is None:
                            b.end(signal.SIGKILL)
                    rt.wait_for(lambda: r.state()["routes"] == self.before["routes"], 30, 0.2)
                    r.command("")

    def one_case(self, n, case):
        r = self.r
        name, server_type, on_close, page_answer, how, answers, unused, result, offered, ends = case
        r.session(server_type=server_type, disconnect_on_close=on_close, close_answer=page_answer)
        r.answers(*([TRUST_ANSWER, GATEWAY_ANSWER] + answers + unused))
        args = {"close": ["--act-at", "leaving:=close"],
                "tray": ["--act-at", "leaving:=tray-disconnect"],
                "hidden, gateway ends, close": ["--act-at", "leaving:=close",
                                                "--act-at", "done: error 453=close"]}[how]
        b = r.browse(args, "close%d" % n)
        self.connect(b)
        self.assert_tunnel_works()
        service = r.service_pid()
        r.command("leave")
        if how == "tray":
            b.wait_line(r"^tray: clicked$", 60)
        if how == "hidden, gateway ends, close":
            # Hidden in the tray (tray event 2) and still connected.
            b.wait_line(r"^close: cancelled$", 60)
            b.wait_line(r"^window: 0$", 30)
            self.assert_connected_state()
            # The gateway ends the session: the page hears it, the
            # service ends the tunnel, the control is finished.
            r.gateway("disconnect 453 Session ended")
            b.wait_line(r"^title: done: error 453 0$", 60, page_error=True)
            self.assert_as_before("after the gateway ended the session (%s)" % name, seconds=30)
            b.wait_line(r"^close: goes on$", 60, page_error=True)
        else:
            b.wait_line(r"^close: ", 60)
        out = b.output()
        closes = re.findall(r"^close: (.*)$", out, re.M)
        self.assertEqual(closes[-1], result, out)
        for a in answers:
            self.assertNotIn(a, r.answers_left(), "the question was not asked")
        for a in unused:
            self.assertIn(a, r.answers_left(), "a question was asked")
        # The page's handler is offered the close question (kind 1,
        # code 600) before the close is decided, and its answer counts.
        offer = re.search(r"^qbrowser-ext: the page's onerror_msg\(1, 600\) returned (\d+)$", out, re.M)
        if offered:
            self.assertTrue(offer, out)
            self.assertEqual(int(offer.group(1)), page_answer, out)
            self.assertLess(offer.start(), re.search(r"^qbrowser-ext: close ", out, re.M).start(), out)
        else:
            self.assertIsNone(offer, out)
            self.assertNotIn("title: closing: error_msg", out)
        if ends:
            try:
                b.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.fail_with_logs("the browser did not end after the close (%s)" % name, b)
            self.assertEqual(b.proc.returncode, 0, b.output())
            self.assert_as_before("after the close (%s)" % name)
            # The service stays and asks for no new tunnel.
            self.assertEqual(r.service_pid(), service, "the service ended")
            self.assertFalse(r.ping(wait=0.3), "a ping still goes through")
        else:
            self.assertIsNone(b.proc.poll(), "the browser ended")
            self.assert_connected_state()
            self.assert_tunnel_works()
            if server_type == 0:
                # The control hid its browser window (tray event 2).
                b.wait_line(r"^window: 0$", 30)
            r.command("logout")
            b.wait_line(r"^title: done: disconnected$", 60)
            self.assert_as_before("after the page's disconnect (%s)" % name)
            b.end()


class BrowserClosed(ClosingCases, BrowserRoadTest):
    def test_closing_the_browser_while_connected(self):
        """The default, and a gateway's close question (server_type not 0)."""
        self.run_cases([c[0] for c in self.CASES if c[1] != 0 or c[2] != 0])


class BrowserClosedInTray(ClosingCases, BrowserRoadTest):
    def test_closing_the_browser_of_a_portal_server(self):
        """A portal server (server_type 0, no disconnect on close): to the
        tray; the tray's Disconnect and a finished control close it."""
        self.run_cases([c[0] for c in self.CASES if c[1] == 0 and c[2] == 0])


class BrowserKilled(BrowserRoadTest):
    def test_the_browser_killed_while_connected(self):
        """kill -9 of the browser's processes: the service sees the control's
        connection break and ends the tunnel itself."""
        r = self.r
        r.session()
        b = r.browse([], "killed")
        self.connect(b)
        self.assert_tunnel_works()
        service = r.service_pid()
        mark = len(r.service_log())
        pids = b.end(signal.SIGKILL)
        self.assertGreater(len(pids), 1, "no engine process was found")
        self.assertNotIn(service, pids)
        self.assert_as_before("after the browser was killed", seconds=30)
        self.assertEqual(r.service_pid(), service, "the service was restarted")
        log = r.service_log()[mark:]
        m = re.search(r"Entered with error #(34[1-4]) \(([^)]*)\)", log)
        self.assertTrue(m, "no transport failure in the service's log" + r.service_log_tail())
        self.assertIn("Disconnecting from SSL...", log[m.start():])
        print("browser killed: the service's reason %s (%s)" % (m.group(1), m.group(2)), file=sys.stderr)
        self.assertTrue(any(e["event"] in ("disconnect", "close_notify", "connection_closed") for e in r.events()),
                        r.events())


if __name__ == "__main__":
    unittest.main(verbosity=2)
