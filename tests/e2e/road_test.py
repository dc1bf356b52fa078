#!/usr/bin/python3
"""The whole tunnel road in network namespaces: the test gateway with its TUN
and hosts (tools/testgw/gwns.sh), the adapter, its driver and the service on
the client side (scripts/lib/road.sh), a connection made with qlnctl; the
main road and the faults of the road.

Usage: road_test.py [unittest options]; QTEST_BINARY_DIR and QTEST_SOURCE_DIR
name the build and the sources. ROAD_SOAK_CYCLES sets the soak's cycles (20).
"""

import ipaddress
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("QTEST_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("QTEST_BINARY_DIR") or os.path.join(SRC, "build")
ROAD_SH = os.path.join(SRC, "scripts", "lib", "road.sh")
GWNS_SH = os.path.join(SRC, "tools", "testgw", "gwns.sh")
DP = os.path.join(BIN, "tools", "testgw", "testgw_dp")
QREG = os.path.join(BIN, "tools", "qreg", "qreg")
QSC = os.path.join(BIN, "tools", "qsc", "qsc")

GW = "172.31.227.1"
COOKIE = "c00kie"
TARGET = "10.222.1.1"
LEASE = "10.222.0.2"
ADAPTER = "VNK0"
SUFFIXES = ["corp.quillan.test", "lab.quillan.test"]
# Where the lease manager records the suffixes it added, per gateway.
RECOVERY_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\vnk\\DNS\\" + GW
SEARCH_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"
SOAK_CYCLES = int(os.environ.get("ROAD_SOAK_CYCLES", "20"))

_serial = 0


def run(cmd, env=None, check=True, timeout=60, **kw):
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


def wait_for(predicate, seconds, step=0.05):
    """Polls predicate until it holds or `seconds` pass; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        v = predicate()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(step)


class Road:
    """One road: its own namespaces, state root and gateway folder."""

    def __init__(self, lease=None):
        global _serial
        _serial += 1
        tag = "%d%02d" % (os.getpid() % 100000, _serial)
        self.gwns = "qrg" + tag
        self.ns = "qrc" + tag
        self.tmp = tempfile.mkdtemp(prefix="road_test.")
        self.root = os.path.join(self.tmp, "root")
        self.gwdir = os.path.join(self.tmp, "gw")
        os.makedirs(self.root)
        self.env = dict(os.environ, QUILLAN_ROOT=self.root)
        self.lease = lease or {}
        self.ctl = None
        self.ctl_out = os.path.join(self.tmp, "qlnctl.out")
        self.gw_started = False
        self.client_started = False

    # --- bringing up and down -------------------------------------------

    def road(self, script, check=True, timeout=90):
        return run(["bash", "-c", 'source "$0"; road_init "$1"; ' + script, ROAD_SH, BIN],
                   env=self.env, check=check, timeout=timeout)

    def start(self, level=3):
        args = ["bash", GWNS_SH, "start", self.gwdir, self.gwns, self.ns, "--cookie", COOKIE, "--dp", DP]
        if self.lease:
            args += ["--lease-json", json.dumps(self.lease)]
        self.gw_started = True
        run(args, env=self.env, timeout=60)
        self.client_started = True
        self.road('road_client_up "%s" %d' % (self.ns, level))

    def stop(self):
        self.kill_control()
        if self.client_started:
            self.road('road_client_down "%s"' % self.ns, check=False)
        if self.gw_started:
            # What the road left running in its namespaces (a killed
            # service's DHCP client, for one) ends with it.
            for ns in (self.ns, self.gwns):
                self.end_processes(ns)
            run(["bash", GWNS_SH, "stop", self.gwdir], env=self.env, check=False)
            subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)
            subprocess.run(["ip", "netns", "del", self.gwns], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    @staticmethod
    def end_processes(ns):
        r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
        pids = [int(p) for p in r.stdout.split()] if r.returncode == 0 else []
        for pid in pids:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        wait_for(lambda: not any(os.path.exists("/proc/%d/fd/0" % p) for p in pids), 5)

    # --- the control ------------------------------------------------------

    def connect(self, seconds=60, timeout=30):
        """qlnctl connects and stays `seconds` after CONNECTED, then
        disconnects as the user; returns once CONNECTED came."""
        words = self.road('road_fingerprint "%s"' % os.path.join(self.gwdir, "certs", "leaf.pem")).stdout.strip()
        with open(os.path.join(self.root, "cookie"), "w") as f:
            f.write(COOKIE + "\n")
        out = open(self.ctl_out, "w")
        self.ctl = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, os.path.join(BIN, "tools", "qlnctl", "qlnctl"), "--gw", GW,
             "--gw-port", "443", "--cn", "gw.quillan.test", "--user", "alice", "--cookie-file",
             os.path.join(self.root, "cookie"), "--fingerprint", words, "--timeout", "2", "init",
             "connected", "wait=%g" % seconds, "disconnect"],
            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=self.env)
        out.close()
        wait_for(lambda: "CONNECTED " in self.control_output() or self.ctl.poll() is not None, timeout)
        if "CONNECTED " not in self.control_output():
            raise AssertionError("the tunnel did not connect:\n" + self.control_output() + self.service_log_tail())

    def control_output(self):
        try:
            with open(self.ctl_out) as f:
                return f.read()
        except OSError:
            return ""

    def wait_control_end(self, timeout):
        try:
            self.ctl.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("qlnctl did not end:\n" + self.control_output())

    def kill_control(self):
        if self.ctl and self.ctl.poll() is None:
            self.ctl.kill()
            self.ctl.wait()

    def disconnected(self):
        """(reason, text) of every DISCONNECTED_RP the control got."""
        return [(int(m.group(1)), m.group(2))
                for m in re.finditer(r'^DISCONNECTED_RP reason=(\d+) text="(.*)"$', self.control_output(), re.M)]

    # --- the gateway ------------------------------------------------------

    def gateway(self, command):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        try:
            s.connect(os.path.join(self.gwdir, "ctl.sock"))
            s.sendall(command.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        finally:
            s.close()
        answer = answer.decode().strip()
        if not answer.startswith("ok"):
            raise AssertionError("gateway %r: %s" % (command, answer))
        return answer

    def events(self):
        out = []
        try:
            with open(os.path.join(self.gwdir, "events.jsonl")) as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        except OSError:
            pass
        return out

    # --- the client's state ----------------------------------------------

    def ns_run(self, *cmd, check=True, timeout=30):
        return run(["ip", "netns", "exec", self.ns] + list(cmd), env=self.env, check=check, timeout=timeout)

    def addresses(self):
        """{(interface, address/prefix)} of the client namespace (IPv4: the
        tunnel carries IPv4 only; the kernel's own IPv6 link-local address and
        routes of the adapter come and go with its link)."""
        out = set()
        for link in json.loads(self.ns_run("ip", "-4", "-j", "addr").stdout or "[]"):
            for a in link.get("addr_info", []):
                out.add((link["ifname"], "%s/%s" % (a["local"], a["prefixlen"])))
        return out

    def routes(self):
        """The client namespace's IPv4 routes of every table, without their
        changing fields."""
        out = []
        for r in json.loads(self.ns_run("ip", "-4", "-j", "route", "show", "table", "all").stdout or "[]"):
            out.append(json.dumps({k: v for k, v in r.items() if k not in ("expires",)}, sort_keys=True))
        return sorted(out)

    def main_routes(self):
        return json.loads(self.ns_run("ip", "-j", "route").stdout or "[]")

    def resolver(self):
        """The resolver file's settings (its comment lines left out: the
        service writes the file whole, a header included, on every change,
        so a file without settings is a missing one)."""
        try:
            with open(os.path.join(self.root, "etc", "resolv.conf")) as f:
                return [line for line in f.read().splitlines() if line.strip() and not line.startswith("#")]
        except OSError:
            return []

    def reg(self, key, value=None):
        """The registry's answer for key (and value), or None when it is missing."""
        r = run([QREG, "query", key] + ([value] if value else []), env=self.env, check=False)
        return r.stdout if r.returncode == 0 else None

    def dhcp_values(self):
        """{(interface key, name): text} of the non-empty DHCP values
        (DhcpNameServer, DhcpDomain) of every adapter's settings."""
        out, key = {}, None
        text = run([QREG, "export", SEARCH_KEY + "\\Interfaces"], env=self.env, check=False).stdout
        for line in text.splitlines():
            m = re.match(r'^\[(.*)\]$', line)
            if m:
                key = m.group(1)
                continue
            m = re.match(r'^"(DhcpNameServer|DhcpDomain)"="(.*)"$', line)
            if m and m.group(2):
                out[(key, m.group(1))] = m.group(2)
        return out

    def state(self):
        return {"addresses": self.addresses(), "routes": self.routes(), "resolver": self.resolver(),
                "search": self.reg(SEARCH_KEY, "SearchList")}

    def pids(self):
        out = {}
        for line in self.road("road_pids").stdout.splitlines():
            name, pid = line.split()
            out[name] = int(pid)
        return out

    def service_log(self):
        try:
            with open(os.path.join(self.root, "c", "Windows", "Temp", "Quillan", "vellsvc.log"),
                      errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def service_log_tail(self, n=40):
        return "\n--- service log (end) ---\n" + "\n".join(self.service_log().splitlines()[-n:])

    def ping(self, count=1, wait=1):
        return self.ns_run("ping", "-n", "-q", "-c", str(count), "-W", str(wait), TARGET,
                           check=False).returncode == 0

    def route_dev(self, address):
        r = self.ns_run("ip", "-j", "route", "get", address, check=False)
        if r.returncode != 0:
            return None
        return (json.loads(r.stdout or "[{}]") or [{}])[0].get("dev")


def fds(pid):
    """{descriptor: what it refers to} of a process."""
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return out


# The registry keeps a pool of database connections per process, each with
# the database, its log and the change-notice file open; the pool grows to
# the most threads that used the registry at once, and is kept.
REGISTRY_POOL = ("/registry.db", "/registry.db-wal", "/registry.notify")


def pooled(target):
    return target.endswith(REGISTRY_POOL)


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RoadTest(unittest.TestCase):
    lease = None

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces")
        self.r = Road(self.lease)
        self.addCleanup(self.r.stop)
        self.r.start()
        self.before = self.r.state()

    def fail_with_logs(self, msg):
        self.fail(msg + "\n--- qlnctl ---\n" + self.r.control_output() + self.r.service_log_tail())

    def assert_connected_state(self):
        r = self.r
        self.assertIn((ADAPTER, LEASE + "/24"), r.addresses(), "the lease on the adapter")
        self.assertEqual(r.route_dev(TARGET), ADAPTER, "the encryption domain through the adapter")
        domain = ipaddress.IPv4Network("10.222.0.0/16")
        through = [x for x in r.main_routes() if x.get("dev") == ADAPTER and x["dst"] != "default"
                   and ipaddress.IPv4Network(x["dst"]).subnet_of(domain)]
        self.assertTrue(through, r.main_routes())

    def assert_as_before(self, what, seconds=10, addresses=True, own_address=None, resolver=True):
        """Routes, resolver file, search list and addresses as before the
        connection (the routes are polled: the tunnel may still be ending).
        own_address: the kernel's routes of that address are left out."""
        def state():
            st = self.r.state()
            if own_address:
                st["routes"] = [x for x in st["routes"] if json.loads(x).get("prefsrc") != own_address
                                and json.loads(x).get("dst") != own_address]
            return st
        wait_for(lambda: state()["routes"] == self.before["routes"], seconds, 0.1)
        after = state()
        if after["routes"] != self.before["routes"]:
            self.fail("%s: routes not as before the connection\nnow only: %s\nbefore only: %s%s" % (
                what, sorted(set(after["routes"]) - set(self.before["routes"])),
                sorted(set(self.before["routes"]) - set(after["routes"])), self.r.service_log_tail()))
        for k in ("routes", "resolver", "search") if resolver else ("routes", "search"):
            self.assertEqual(after[k], self.before[k], "%s: %s not as before the connection" % (what, k))
        # The adapter itself may stay; no address of the lease stays anywhere.
        if addresses:
            self.assertFalse({a for a in after["addresses"] - self.before["addresses"]},
                             "%s: addresses left" % what)


class MainRoad(RoadTest):
    def test_connect_use_and_disconnect(self):
        r = self.r
        r.connect(seconds=8)
        self.assert_connected_state()
        resolver = r.resolver()
        self.assertIn("nameserver 10.222.0.53", resolver)
        self.assertRegex("\n".join(resolver), r"(?m)^search .*\bcorp\.quillan\.test\b")
        self.assertTrue(wait_for(lambda: r.ping(), 5, 0.2), "no ping through the tunnel")
        page = r.ns_run("curl", "-sS", "-m", "5", "http://%s/" % TARGET, check=False)
        self.assertEqual(page.stdout, "Quillan test page behind the gateway\n", page.stderr)
        # The user's disconnect: the service closes the control's connection
        # (no DISCONNECTED_RP for it) and ends the tunnel in the background.
        r.wait_control_end(30)
        self.assertIn("the service closed the connection", r.control_output())
        self.assertFalse(r.disconnected(), r.control_output())
        self.assert_as_before("after the user disconnect")


class Faults(RoadTest):
    def test_reset_reconnects_keeping_the_address(self):
        r = self.r
        r.connect()
        self.assertTrue(wait_for(lambda: r.ping(), 5, 0.2))
        r.gateway("reset")
        t0 = time.monotonic()
        ok = wait_for(lambda: r.ping(wait=0.3), 10, 0.02)
        elapsed = time.monotonic() - t0
        print("\nreset -> pings again after %.2f s" % elapsed, file=sys.stderr)
        self.assertTrue(ok, "no ping after the reset:\n" + r.control_output() + r.service_log_tail())
        self.assertFalse(r.disconnected(), r.control_output())
        again = [e for e in r.events() if e.get("event") == "sent_hello_again"]
        self.assertTrue(again and again[-1].get("ipaddr") == LEASE, "the reconnect kept no address")
        self.assertIn((ADAPTER, LEASE + "/24"), r.addresses())
        self.assertLessEqual(elapsed, 3.0, "pings flow again only after %.2f s" % elapsed)

    def test_malformed_frames_and_packets_are_dropped(self):
        r = self.r
        r.connect()
        self.assertTrue(wait_for(lambda: r.ping(), 5, 0.2))
        # An ICMP echo request 10.222.1.1 -> 10.222.0.2 without its first
        # four bytes (version, header length, total length).
        ipv4 = "0001000040010000" + "0ade0101" + "0ade0002" + "0800f7ff00000000"
        # The driver refuses to inject a malformed packet; the service logs it.
        injected = r"failed to inject packet to vnk"
        cases = [
            ("not IPv4 (version 6)", "send-hex 2 " + "6000000000083a40" + "00" * 32 + "8000000000000000", injected),
            ("truncated IP header", "send-hex 2 45000014000100", injected),
            ("header length below 20", "send-hex 2 4300001c" + ipv4, injected),
            ("total length beyond the frame", "send-hex 2 450005dc" + ipv4, injected),
            ("total length below the header", "send-hex 2 4500000a" + ipv4, injected),
            ("empty IP frame", "send-hex 2 ", injected),
            ("unknown frame type", "send-hex 77 41414141", r"Unknown ssl_tunnel state \(77\)"),
            ("frame announcing too much", "send-header %d 2" % 0x90000, r"received a too long packet"),
        ]
        for name, command, line in cases:
            with self.subTest(name):
                seen = len(r.service_log())
                r.gateway(command)
                self.assertTrue(wait_for(lambda: r.ping(wait=1), 5, 0.1),
                                "%s: the tunnel went down\n%s%s" % (name, r.control_output(), r.service_log_tail()))
                self.assertFalse(r.disconnected(), r.control_output())
                if not wait_for(lambda: re.search(line, r.service_log()[seen:]), 5, 0.1):
                    self.fail("%s: no log line %r for the drop%s" % (name, line, r.service_log_tail()))


class TwoSuffixes(RoadTest):
    """A lease with two suffixes: the lease manager adds them to the search
    list itself and records them for recovery."""
    lease = {"dns_suffix": ",".join(SUFFIXES)}

    def assert_suffixes_applied(self):
        search = self.r.reg(SEARCH_KEY, "SearchList") or ""
        for s in SUFFIXES:
            self.assertIn(s, search)
        self.assertIn("%s;%s;" % tuple(SUFFIXES), self.r.reg(RECOVERY_KEY, "AddedDNSSuffixes") or "")

    def test_ten_refused_reconnects_end_the_tunnel_with_33(self):
        r = self.r
        r.connect()
        self.assert_connected_state()
        self.assert_suffixes_applied()
        r.gateway("refuse 10")
        r.gateway("reset")
        if not wait_for(lambda: r.disconnected(), 90, 0.2):
            self.fail_with_logs("no DISCONNECTED_RP after ten refused reconnects")
        self.assertEqual([c for c, _ in r.disconnected()], [33], r.control_output())
        refused = [e for e in r.events() if e.get("event") == "refused"]
        self.assertEqual(len(refused), 10)
        self.assert_as_before("after the refused reconnects")
        self.assertIsNone(r.reg(RECOVERY_KEY, "AddedDNSSuffixes"))

    def kill_and_restart(self):
        r = self.r
        r.connect()
        self.assert_connected_state()
        self.assert_suffixes_applied()
        self.assertTrue(r.dhcp_values(), "no DHCP values while connected")
        svc = r.pids()["service"]
        os.kill(svc, 9)
        self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % svc), 10))
        r.kill_control()
        r.ns_run(QSC, "start", "ZQQuillan")
        ok = wait_for(lambda: r.ns_run("ss", "-Hltn", "sport = :7776").stdout.strip(), 15, 0.1)
        self.assertTrue(ok, "the service did not start again" + r.service_log_tail())

    def test_kill_9_of_the_service_is_recovered_at_its_next_start(self):
        r = self.r
        self.kill_and_restart()
        # The adapter's link is down and the lease's address stays on it
        # (nobody released its DHCP lease), with the kernel's own routes for
        # that address; every route the service made is gone.
        self.assert_as_before("after the restart", addresses=False, own_address=LEASE, resolver=False)
        # The recovery deletes the gateway's record and keeps its key.
        self.assertIsNotNone(r.reg(RECOVERY_KEY), "the gateway's key went")
        self.assertIsNone(r.reg(RECOVERY_KEY, "AddedDNSSuffixes"), "the record stayed")

    # The adapter's DHCP client (udhcpc, standing in for the system's)
    # outlives the killed service with the lease's values (DhcpNameServer
    # 10.222.0.53, DhcpDomain corp.quillan.test). The restart releases the
    # driver's adapters (link down); the DHCP client reacts to the media
    # disconnect on its own, so the resolver file is polled for a while.
    def test_kill_9_leaves_the_resolver_file_as_before(self):
        r = self.r
        self.kill_and_restart()
        t0 = time.monotonic()
        wait_for(lambda: r.resolver() == self.before["resolver"], 10, 0.05)
        print("\nkill -9 -> resolver file as before %.2f s after the restart" % (time.monotonic() - t0),
              file=sys.stderr)
        self.assertEqual(r.resolver(), self.before["resolver"], "the resolver file after the restart")
        # The lease's values left the adapter's settings with it.
        self.assertEqual(r.dhcp_values(), {}, "the adapter's DHCP values after the restart")


class DriverStopped(RoadTest):
    # When the driver stops, the service's device reader sees the end of its
    # data; the lease manager fails the link and the tunnel ends with the
    # failed configuration's reason, releasing what it configured.
    def test_driver_stopped_ends_the_tunnel(self):
        r = self.r
        r.connect()
        self.assert_connected_state()
        r.ns_run(QSC, "stop", "vnk", check=False)
        if not wait_for(lambda: r.disconnected(), 10, 0.1):
            self.fail_with_logs("no DISCONNECTED_RP after the driver stopped")
        code, text = r.disconnected()[0]
        self.assertNotEqual(code, 0)
        self.assertTrue(text, r.control_output())
        print("\ndriver stopped -> DISCONNECTED_RP %d %r" % (code, text), file=sys.stderr)
        self.assert_as_before("after the driver stopped")
        # The driver started again: the next connection carries packets.
        r.wait_control_end(30)
        r.ns_run(QSC, "start", "vnk")
        self.assertTrue(wait_for(lambda: r.ns_run("ip", "link", "show", "dev", ADAPTER, check=False).returncode == 0,
                                 10, 0.1), "the adapter did not come back")
        r.connect(seconds=30)
        self.assert_connected_state()
        self.assertTrue(wait_for(lambda: r.ping(), 5, 0.2), "no ping after the driver started again" +
                        r.service_log_tail())


class Soak(RoadTest):
    def test_connect_disconnect_cycles_leave_descriptors_and_memory(self):
        r = self.r

        def cycle():
            r.connect(seconds=0)
            r.wait_control_end(30)
            self.assertIn("the service closed the connection", r.control_output())
            if not wait_for(lambda: r.route_dev(TARGET) != ADAPTER, 5):
                self.fail_with_logs("routes stayed after a disconnect")
            # The tunnel ends in the background: counted once its connection
            # to the gateway is gone.
            if not wait_for(lambda: not r.ns_run("ss", "-Htan", "dst", GW).stdout.strip(), 10, 0.05):
                self.fail_with_logs("the connection to the gateway stayed after a disconnect")

        # One cycle first: what the first connection opens for good (log
        # file, caches) is not a leak.
        cycle()
        pids = r.pids()
        start_fds = {n: fds(p) for n, p in pids.items()}
        start = {n: (len(start_fds[n]), rss_kb(p)) for n, p in pids.items()}
        for _ in range(SOAK_CYCLES):
            cycle()
        # A descriptor of the ending tunnel may still be closing: wait for
        # the start's count for a bounded time, then compare.
        wait_for(lambda: all(len([t for t in fds(p).values() if not pooled(t)]) <=
                             len([t for t in start_fds[n].values() if not pooled(t)]) for n, p in pids.items()), 5, 0.1)
        end_fds = {n: fds(p) for n, p in pids.items()}
        end = {n: (len(end_fds[n]), rss_kb(p)) for n, p in pids.items()}
        for n in sorted(pids):
            print("\nsoak %d cycles: %s pid %d descriptors %d -> %d (registry pool %d -> %d), VmRSS %d kB -> %d kB" %
                  (SOAK_CYCLES, n, pids[n], start[n][0], end[n][0],
                   sum(pooled(t) for t in start_fds[n].values()), sum(pooled(t) for t in end_fds[n].values()),
                   start[n][1], end[n][1]), file=sys.stderr)
        self.assertEqual(r.pids(), pids, "a process was restarted")
        for n, p in pids.items():
            new = {fd: t for fd, t in end_fds[n].items() if start_fds[n].get(fd) != t}
            own = lambda d: sorted(t for t in d.values() if not pooled(t))
            self.assertEqual(own(end_fds[n]), own(start_fds[n]), "%s: descriptors %d -> %d, new: %s" % (
                n, start[n][0], end[n][0], new))
            # The registry's pool: at most one connection per thread.
            pool = [t for t in end_fds[n].values() if pooled(t)]
            self.assertLessEqual(len(pool), len(REGISTRY_POOL) * threads(p), "%s: registry pool %s" % (n, pool))


if __name__ == "__main__":
    unittest.main(verbosity=2)
