#!/usr/bin/python3
"""Quillan test gateway.

A TLS 1.2 server that speaks the gateway's side of the tunnel: DORV frames
(8-byte header: payload length and frame type, big-endian), control messages
in the parenthesised set text, and IP packets. It answers client_hello with
hello_reply (or hello_again on a reconnect that keeps its address), records
what the client sends in an event log, answers ICMP echo requests for
addresses of its encryption domain, and injects faults on request.

It listens only on a loopback address, or on any address when it runs inside
a named network namespace ("ip netns"), so a test never exposes it.

Usage: testgw.py --config gw.json [--control ctl.sock] [--events ev.jsonl]
                 [--port-file F] [--max-runtime S] [--tun NAME [--dp PATH]]

With --tun the gateway forwards the tunnel's IP packets to and from that TUN
device (made beforehand, e.g. by tools/testgw/gwns.sh in the gateway's
namespace): its packet path, TLS included, runs in testgw_dp (C++ over
OpenSSL; --dp, default $TESTGW_DP or build/tools/testgw/testgw_dp), which
hands every other frame back here. The scenarios stay here: the hello
exchange, the lease (whose address is bound to the connection, so packets
for it go to that client), keep-alives and the faults. Packets whose frames
are malformed are dropped with a "packet_dropped" event, frames announcing
more than 0x80008 bytes with "frame_in_too_long" (their payload is skipped)
and frames of unknown types with "frame_dropped"; the connection stays up. The fragmentation modes shape the TLS writes as without --tun;
renegotiations are not available with it.

The configuration (JSON):
  listen, port              address (default 127.0.0.1) and port (0: any)
  certs                     list of {"cert", "key", "chain": [pem files sent
                            after the leaf]}; "rotate": true uses the next
                            entry for every new connection
  cookie                    the session cookie client_hello must carry
  lease                     {"version", "protocol_version", "ipaddr",
                            "dns_servers", "wins_servers", "dns_suffix",
                            "ranges": [[from, to], ...], "keepalive",
                            "authentication", "subnet", "applications"};
                            a key set to null is left out of hello_reply
  hello_reply_text          a hand-written hello_reply sent as it stands
  fragment                  none | byte | split-header | coalesce
  faults                    {"refuse": N, "close_before_handshake": N,
                            "close_after_handshake": N}

Control commands (one line each on the control socket; answer "ok ..." or
"error ..."):
  disconnect <code> <text>   send the gateway's disconnect message
  keepalive <id>             send a keepalive message
  send-text <type> <text>    send a frame holding text and a NUL
  send-hex <type> <hex>      send a frame with the given payload
  send-header <len> <type>   send a frame header announcing len bytes,
                             then len bytes of 0x41
  fragment <mode>            change the fragmentation of sent frames
  renegotiate                ask every client for a new TLS handshake now;
                             frames sent meanwhile wait until it is done
  renegotiate-in-frame <n>   the next frame sent is cut after n bytes by a
                             renegotiation (the rest follows once it is done)
  renegotiate-close          ask for a new handshake and reset the connection
                             as soon as the client's new handshake starts
  reset                      reset every client connection (TCP RST)
  close                      close every client connection (no close_notify)
  refuse <n>                 reset the next n connections at once
  close-before-handshake <n> / close-after-handshake <n>
  cert <index>               use that certificate entry for new connections
  set <key> <json>           change a lease key (null removes it)
  hello-reply <text|->       hand-written hello_reply (- back to the lease)
  status                     connections and counters (with --tun, the
                             packet path's counters too)
  quit                       stop the gateway
"""

import argparse
import ctypes
import ipaddress
import json
import os
import selectors
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import warnings

MAX_IN_PAYLOAD = 0x80008

# ---------------------------------------------------------------------------
# Renegotiation. Python's ssl module cannot start one, so the gateway calls
# the OpenSSL library python itself runs on, on the SSL object behind an
# SSLObject (CPython keeps it right after the weak reference to the socket).


class ServerTls:
    _lib = None

    def __init__(self, sslobj):
        lib = ServerTls.library()
        ptr = ctypes.c_void_p.from_address(id(sslobj._sslobj) + 2 * ctypes.sizeof(ctypes.c_void_p) +
                                           ctypes.sizeof(ctypes.c_ssize_t)).value
        # Only an SSL object of this very connection is used.
        if not ptr or lib.SSL_is_server(ptr) != 1 or lib.SSL_version(ptr) != VERSIONS.get(sslobj.version()):
            raise RuntimeError("the SSL object of the connection cannot be reached")
        self.ptr = ptr
        self.lib = lib

    @staticmethod
    def library():
        if ServerTls._lib is None:
            lib = ctypes.CDLL(ssl._ssl.__file__)
            for name, res, args in (("SSL_renegotiate", ctypes.c_int, [ctypes.c_void_p]),
                                    ("SSL_in_init", ctypes.c_int, [ctypes.c_void_p]),
                                    ("SSL_is_server", ctypes.c_int, [ctypes.c_void_p]),
                                    ("SSL_version", ctypes.c_int, [ctypes.c_void_p]),
                                    ("SSL_get_finished", ctypes.c_size_t,
                                     [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t])):
                f = getattr(lib, name)
                f.restype, f.argtypes = res, args
            ServerTls._lib = lib
        return ServerTls._lib

    def renegotiate(self):
        return self.lib.SSL_renegotiate(self.ptr) == 1

    def in_init(self):
        return self.lib.SSL_in_init(self.ptr) != 0

    def finished(self):
        buf = ctypes.create_string_buffer(64)
        n = self.lib.SSL_get_finished(self.ptr, buf, len(buf))
        return buf.raw[:min(n, len(buf))]


VERSIONS = {"TLSv1": 0x0301, "TLSv1.1": 0x0302, "TLSv1.2": 0x0303}

# ---------------------------------------------------------------------------
# Set text: a reader for what the client sends, and hand-written output.

BARE = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-@!")


class SetObj:
    def __init__(self, name):
        self.name = name
        self.attrs = []  # (name, SetObj)

    def get(self, name):
        for a, v in self.attrs:
            if a == name:
                return v
        return None

    def members(self):
        return [v for a, v in self.attrs if a == ""]


class SetParseError(Exception):
    pass


class SetReader:
    """Reads one object of the set text, resolving bare references through
    a scope of definitions as the format defines them."""

    def __init__(self, data):
        self.s = data
        self.i = 0
        # scope: stack of levels, each a list of (name, obj) definitions
        self.levels = [[]]

    def _peek(self):
        return self.s[self.i] if self.i < len(self.s) else 0

    def _skip(self):
        while self.i < len(self.s):
            c = self.s[self.i]
            if c in (0x20, 0x09, 0xFF, 0x0A):
                self.i += 1
            elif c == ord("#"):
                while self.i < len(self.s) and self.s[self.i] != 0x0A:
                    self.i += 1
            elif c == 0:
                self.i = len(self.s)
            else:
                break

    def _name(self):
        if self._peek() == ord('"'):
            self.i += 1
            j = self.s.find(b'"', self.i)
            if j < 0:
                j = len(self.s)
            name = self.s[self.i:j]
            self.i = min(j + 1, len(self.s))
            return name.decode("latin-1")
        j = self.i
        while j < len(self.s) and self.s[j] not in (0x20, 0x09, 0x0A, ord(")"), 0):
            j += 1
        name = self.s[self.i:j]
        self.i = j
        return name.decode("latin-1")

    def _lookup(self, name):
        for level in reversed(self.levels):
            for n, obj in reversed(level):
                if n == name:
                    return obj
        raise SetParseError("reference to undefined name %r" % name)

    def read_object(self):
        self._skip()
        if self.i >= len(self.s):
            raise SetParseError("end of text where an object was expected")
        if self._peek() != ord("("):
            return self._lookup(self._name())
        self.i += 1
        obj = SetObj(self._name())
        if len(self.levels) >= 64:
            raise SetParseError("too deeply nested")
        self.levels.append([])
        while True:
            self._skip()
            c = self._peek()
            if self.i >= len(self.s):
                raise SetParseError("end of text inside object %r" % obj.name)
            if c == ord(")"):
                self.i += 1
                break
            if c != ord(":"):
                raise SetParseError("bad format at %r" % self._name())
            self.i += 1
            if self._peek() in (0x20, 0x09, 0x0A, 0x0B, 0x0C, 0x0D):
                self.i += 1
                aname = ""
            else:
                aname = self._name()
            obj.attrs.append((aname, self.read_object()))
        self.levels.pop()
        if obj.name:
            self.levels[-1].append((obj.name, obj))
        return obj


def parse_set(data):
    return SetReader(data).read_object()


def set_name_text(name):
    raw = name.encode("latin-1")
    if all(b in BARE for b in raw):
        return name
    return '"' + name.replace('"', "'") + '"'


def set_text(name, attrs, depth=0):
    """Writes an object by hand: attrs is a list of (attribute, value) where
    value is a str (a scalar object of that name) or a (name, attrs) pair."""
    if not attrs:
        return "(" + set_name_text(name) + ")\n"
    out = "(" + set_name_text(name) + "\n"
    for a, v in attrs:
        out += "\t" * (depth + 1) + ":" + set_name_text(a) + " "
        if isinstance(v, tuple):
            out += set_text(v[0], v[1], depth + 1)
        else:
            out += "(" + set_name_text(str(v)) + ")\n"
    out += "\t" * depth + ")\n"
    return out


def hello_reply_text(lease):
    def have(k):
        return lease.get(k) is not None

    attrs = []
    if have("version"):
        attrs.append(("version", str(lease["version"])))
    if have("protocol_version"):
        attrs.append(("protocol_version", str(lease["protocol_version"])))
    hl = []
    if have("ipaddr"):
        hl.append(("ipaddr", lease["ipaddr"]))
    if have("dns_servers"):
        hl.append(("dns_servers", ("", [("", s) for s in lease["dns_servers"]])))
    if have("wins_servers"):
        hl.append(("wins_servers", ("", [("", s) for s in lease["wins_servers"]])))
    if have("dns_suffix"):
        hl.append(("dns_suffix", lease["dns_suffix"]))
    attrs.append(("HL", ("", hl)))
    if have("ranges"):
        attrs.append(("range", ("", [("", ("", [("from", f), ("to", t)])) for f, t in lease["ranges"]])))
    if lease.get("timeouts", True) is not None:
        to = []
        if have("keepalive"):
            to.append(("keepalive", str(lease["keepalive"])))
        if have("authentication"):
            to.append(("authentication", str(lease["authentication"])))
        attrs.append(("timeouts", ("", to)))
    opt = []
    if have("subnet"):
        opt.append(("subnet", lease["subnet"]))
    if have("applications"):
        opt.append(("applications", ("", [("", ("", [("application", a)])) for a in lease["applications"]])))
    if opt:
        attrs.append(("optional", ("", opt)))
    return set_text("hello_reply", attrs)


DEFAULT_LEASE = {
    "version": 1,
    "protocol_version": 1,
    "ipaddr": "10.222.0.2",
    "dns_servers": ["10.222.0.53"],
    "wins_servers": None,
    "dns_suffix": "corp.quillan.test",
    "ranges": [["10.222.0.0", "10.222.255.255"]],
    "keepalive": 30,
    "authentication": 3600,
    "subnet": "255.255.255.0",
    "applications": None,
}

# ---------------------------------------------------------------------------
# ICMP echo for addresses of the encryption domain.


def ip_checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def echo_reply(packet, ranges):
    """The echo reply to an IPv4 ICMP echo request addressed inside one of
    the ranges, or None."""
    if len(packet) < 28 or packet[0] >> 4 != 4:
        return None
    ihl = (packet[0] & 0x0F) * 4
    total = struct.unpack("!H", packet[2:4])[0]
    if packet[9] != 1 or total > len(packet) or ihl < 20 or total < ihl + 8:
        return None
    src, dst = packet[12:16], packet[16:20]
    d = int.from_bytes(dst, "big")
    if not any(lo <= d <= hi for lo, hi in ranges):
        return None
    icmp = bytearray(packet[ihl:total])
    if icmp[0] != 8:
        return None
    icmp[0] = 0
    icmp[2:4] = b"\0\0"
    icmp[2:4] = struct.pack("!H", ip_checksum(bytes(icmp)))
    hdr = bytearray(packet[:ihl])
    hdr[8] = 64
    hdr[12:16], hdr[16:20] = dst, src
    hdr[10:12] = b"\0\0"
    hdr[10:12] = struct.pack("!H", ip_checksum(bytes(hdr)))
    return bytes(hdr) + bytes(icmp)


def addr_int(text):
    return int(ipaddress.IPv4Address(text))


# ---------------------------------------------------------------------------


class Events:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1) if path else None
        self.t0 = time.monotonic()

    def log(self, event, **fields):
        rec = {"t": round(time.monotonic() - self.t0, 6), "event": event}
        rec.update(fields)
        line = json.dumps(rec, sort_keys=True)
        if self.f:
            self.f.write(line + "\n")
        print(line, flush=True)


class Client:
    def __init__(self, gw, sock, peer, ctx, fault):
        self.gw = gw
        self.sock = sock
        self.peer = "%s:%d" % peer[:2]
        self.fault = fault
        self.inbio = ssl.MemoryBIO()
        self.outbio = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inbio, self.outbio, server_side=True)
        self.handshaken = False
        self.rx = b""
        self.tx = b""
        self.closed = False
        self.pending = []  # frames held back by coalesce
        # A renegotiation the gateway asked for: the Finished of the handshake
        # before it (None when there is none), what waits for its end, and
        # whether the connection is reset when the client's handshake starts.
        self.reneg_from = None
        self.held = []
        self.reneg_close = False
        self.server_tls = None  # made when the first renegotiation is asked for

    # TLS output: every write() becomes its own record(s); during a
    # renegotiation they wait for its end.
    def _record(self, data):
        if self.reneg_from is not None:
            self.held.append(data)
            return
        self.tls.write(data)
        self._pump_out()

    def renegotiate(self, close=False):
        if self.server_tls is None:
            self.server_tls = ServerTls(self.tls)
        server = self.server_tls
        self.reneg_from = server.finished()
        self.reneg_close = close
        if not server.renegotiate():
            raise RuntimeError("SSL_renegotiate failed")
        try:
            self.tls.do_handshake()  # sends the HelloRequest
        except ssl.SSLWantReadError:
            pass
        self._pump_out()
        self.gw.events.log("renegotiation_requested", peer=self.peer)

    # After input: the end (or the start) of a renegotiation.
    def _renegotiation_progress(self):
        if self.reneg_from is None or self.closed:
            return
        server = self.server_tls
        if server.in_init():
            if self.reneg_close:
                self.gw.events.log("renegotiation_reset", peer=self.peer)
                self.reset()
            return
        if server.finished() == self.reneg_from:
            return
        self.reneg_from = None
        self.gw.events.log("renegotiated", peer=self.peer, held=len(self.held))
        held, self.held = self.held, []
        for data in held:
            self._record(data)

    def _pump_out(self):
        out = self.outbio.read()
        if out:
            self.tx += out
            self.flush()

    def flush(self):
        while self.tx and not self.closed:
            try:
                n = self.sock.send(self.tx)
            except BlockingIOError:
                break
            except OSError as e:
                self.close("send failed: %s" % e)
                return
            self.tx = self.tx[n:]
        self.gw.update_interest(self)

    def send_frame(self, ftype, payload, announce=None):
        if not self.handshaken:
            return False
        length = len(payload) if announce is None else announce
        hdr = struct.pack("!II", length, ftype)
        mode = self.gw.fragment
        if mode == "byte":
            for b in hdr + payload:
                self._record(bytes([b]))
        elif mode == "split-header":
            self._record(hdr[:3])
            self._record(hdr[3:] + payload)
        elif mode == "coalesce":
            self.pending.append(hdr + payload)
            if len(self.pending) >= 3:
                self.flush_coalesced()
        elif self.gw.reneg_split is not None:
            cut, self.gw.reneg_split = self.gw.reneg_split, None
            self._record((hdr + payload)[:cut])
            self.renegotiate()
            self._record((hdr + payload)[cut:])
        else:
            self._record(hdr + payload)
        self.gw.events.log("frame_out", peer=self.peer, type=ftype, length=length, fragment=mode)
        return True

    def flush_coalesced(self):
        if self.pending:
            self._record(b"".join(self.pending))
            self.pending = []

    def send_control(self, text):
        return self.send_frame(1, text.encode("latin-1") + b"\0")

    def on_readable(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError as e:
            self.close("receive failed: %s" % e)
            return
        if not data:
            self.close("peer closed TCP")
            return
        self.inbio.write(data)
        if not self.handshaken:
            try:
                self.tls.do_handshake()
            except ssl.SSLWantReadError:
                self._pump_out()
                return
            except ssl.SSLError as e:
                self._pump_out()
                self.gw.events.log("tls_failed", peer=self.peer, error=str(e))
                self.close("handshake failed")
                return
            self._pump_out()
            self.handshaken = True
            self.gw.events.log("tls_established", peer=self.peer, version=self.tls.version(),
                               cipher=self.tls.cipher()[0])
            if self.fault == "close_after_handshake":
                self.close("fault: close after handshake")
                return
        while not self.closed:
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                chunk = b""
            except ssl.SSLError as e:
                self.gw.events.log("tls_error", peer=self.peer, error=str(e))
                self.close("TLS error")
                return
            if not chunk:
                # Over a memory BIO the client's close_notify reads as an
                # empty record (no more data gives SSLWantReadError).
                self.gw.events.log("close_notify", peer=self.peer)
                try:
                    self.tls.unwrap()
                except ssl.SSLError:
                    pass
                self._pump_out()
                self.close("client sent close_notify")
                return
            self.rx += chunk
            self._frames()
        self._pump_out()
        self._renegotiation_progress()

    def _frames(self):
        while len(self.rx) >= 8:
            length, ftype = struct.unpack("!II", self.rx[:8])
            if length > MAX_IN_PAYLOAD:
                self.gw.events.log("frame_in_too_long", peer=self.peer, type=ftype, length=length)
                self.close("frame too long")
                return
            if len(self.rx) < 8 + length:
                return
            payload = self.rx[8:8 + length]
            self.rx = self.rx[8 + length:]
            self.gw.events.log("frame_in", peer=self.peer, type=ftype, length=length)
            if ftype == 1:
                self.gw.on_control(self, payload)
            elif ftype == 2:
                self.gw.on_packet(self, payload)

    def reset(self):
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close("reset by request")

    def close(self, why):
        if self.closed:
            return
        self.closed = True
        self.gw.events.log("connection_closed", peer=self.peer, reason=why)
        self.gw.drop(self)
        try:
            self.sock.close()
        except OSError:
            pass


class DpClient:
    """A client connection whose TLS and packets run in testgw_dp; frames
    other than packets come back here (Gateway.on_dp_message)."""

    def __init__(self, gw, sock, peer, entry, fault):
        self.gw = gw
        self.peer = "%s:%d" % peer[:2]
        self.fault = fault
        self.handshaken = False
        self.closed = False
        self.pending = []
        self.id = gw.next_conn_id
        gw.next_conn_id += 1
        gw.dp_clients[self.id] = self
        files = [entry["cert"], entry["key"]] + list(entry.get("chain") or [])
        gw.dp_send(b"A", self.id, "\n".join([self.peer] + files).encode(), fd=sock.fileno())
        sock.close()

    def _writes(self, writes):
        body = b"".join(struct.pack("!I", len(w)) + w for w in writes)
        self.gw.dp_send(b"S", self.id, body)

    def renegotiate(self, close=False):
        raise RuntimeError("renegotiations are not available with the packet path (--tun)")

    def send_frame(self, ftype, payload, announce=None):
        if not self.handshaken or self.closed:
            return False
        if self.gw.reneg_split is not None:
            self.gw.reneg_split = None
            raise RuntimeError("renegotiations are not available with the packet path (--tun)")
        length = len(payload) if announce is None else announce
        frame = struct.pack("!II", length, ftype) + payload
        mode = self.gw.fragment
        if mode == "byte":
            self._writes([frame[i:i + 1] for i in range(len(frame))])
        elif mode == "split-header":
            self._writes([frame[:3], frame[3:]])
        elif mode == "coalesce":
            self.pending.append(frame)
            if len(self.pending) >= 3:
                self.flush_coalesced()
        else:
            self._writes([frame])
        self.gw.events.log("frame_out", peer=self.peer, type=ftype, length=length, fragment=mode)
        return True

    def flush_coalesced(self):
        if self.pending:
            self._writes([b"".join(self.pending)])
            self.pending = []

    def send_control(self, text):
        return self.send_frame(1, text.encode("latin-1") + b"\0")

    def bind(self, ipaddr):
        """Packets to the leased address go to this connection."""
        self.gw.dp_send(b"B", self.id, socket.inet_aton(ipaddr))
        self.gw.events.log("address_bound", peer=self.peer, ipaddr=ipaddr)

    def reset(self):
        self._end(1, "reset by request")

    def close(self, why):
        self._end(0, why)

    def _end(self, mode, why):
        if self.closed:
            return
        self.closed = True
        self.gw.dp_send(b"C", self.id, bytes([mode]))
        self.gw.events.log("connection_closed", peer=self.peer, reason=why)
        self.gw.drop(self)
        self.gw.dp_clients.pop(self.id, None)

    # -- what testgw_dp reports
    def on_established(self, version, cipher):
        self.handshaken = True
        self.gw.events.log("tls_established", peer=self.peer, version=version, cipher=cipher)
        if self.fault == "close_after_handshake":
            self.close("fault: close after handshake")

    def on_frame(self, ftype, payload):
        self.gw.events.log("frame_in", peer=self.peer, type=ftype, length=len(payload))
        if ftype == 1:
            self.gw.on_control(self, payload)
        else:
            self.gw.events.log("frame_dropped", peer=self.peer, type=ftype, length=len(payload),
                               reason="unknown frame type")

    def on_closed(self, why):
        if self.closed:
            return
        self.closed = True
        self.gw.events.log("connection_closed", peer=self.peer, reason=why)
        self.gw.drop(self)
        self.gw.dp_clients.pop(self.id, None)


def default_dp_path():
    env = os.environ.get("TESTGW_DP")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "..", "build", "tools", "testgw", "testgw_dp")


class Gateway:
    def __init__(self, cfg, events, control_path, tun=None, dp_path=None):
        self.cfg = cfg
        self.events = events
        self.lease = dict(DEFAULT_LEASE)
        self.lease.update(cfg.get("lease", {}))
        self.reply_text = cfg.get("hello_reply_text")
        self.cookie = cfg.get("cookie", "")
        self.fragment = cfg.get("fragment", "none")
        self.reneg_split = None  # renegotiate-in-frame: where the next frame is cut
        faults = cfg.get("faults", {})
        self.refuse = int(faults.get("refuse", 0))
        self.close_before = int(faults.get("close_before_handshake", 0))
        self.close_after = int(faults.get("close_after_handshake", 0))
        self.certs = cfg.get("certs", [])
        if not self.certs:
            raise SystemExit("testgw: the configuration names no certificate")
        self.rotate = bool(cfg.get("rotate", False))
        self.cert_index = 0
        self.given = set()
        self.clients = []
        self.counts = {"connections": 0, "client_hello": 0, "keepalive": 0}
        self.sel = selectors.DefaultSelector()
        self.running = True

        addr = cfg.get("listen", "127.0.0.1")
        check_listen_address(addr)
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind((addr, int(cfg.get("port", 0))))
        self.lsock.listen(16)
        self.lsock.setblocking(False)
        self.port = self.lsock.getsockname()[1]
        self.sel.register(self.lsock, selectors.EVENT_READ, ("listen", None))

        self.csock = None
        self.control_path = control_path
        if control_path:
            if os.path.exists(control_path):
                os.unlink(control_path)
            self.csock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.csock.bind(control_path)
            os.chmod(control_path, 0o600)
            self.csock.listen(4)
            self.csock.setblocking(False)
            self.sel.register(self.csock, selectors.EVENT_READ, ("control-listen", None))

        self.dp = None
        self.dp_sock = None
        self.dp_clients = {}
        self.next_conn_id = 1
        self.dp_counters = None
        if tun:
            self.start_dp(tun, dp_path or default_dp_path())

    # -- the packet path (testgw_dp)
    def start_dp(self, tun, path):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        for s in (ours, theirs):
            for opt in (32, 33):  # SO_SNDBUFFORCE, SO_RCVBUFFORCE: frames of 0x80008 bytes
                try:
                    s.setsockopt(socket.SOL_SOCKET, opt, 4 << 20)
                except OSError:
                    pass
        self.dp = subprocess.Popen([path, "--ipc-fd", str(theirs.fileno()), "--tun", tun],
                                   pass_fds=[theirs.fileno()])
        theirs.close()
        self.dp_sock = ours
        self.dp_buf = bytearray(5 << 20)
        ours.settimeout(10)
        try:
            op, _, _ = self.dp_recv()
        except (OSError, ValueError) as e:
            op = None
        if op != b"R":
            self.dp.kill()
            self.dp.wait()
            raise SystemExit("testgw: the packet path %s did not start on %s" % (path, tun))
        ours.setblocking(False)
        self.sel.register(ours, selectors.EVENT_READ, ("dp", None))
        self.events.log("packet_path", tun=tun, pid=self.dp.pid)

    def dp_send(self, op, conn_id, body=b"", fd=None):
        msg = op + struct.pack("!I", conn_id) + body
        anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", fd))] if fd is not None else []
        self.dp_sock.setblocking(True)
        try:
            self.dp_sock.sendmsg([msg], anc)
        finally:
            self.dp_sock.setblocking(False)

    def dp_recv(self):
        n = self.dp_sock.recv_into(self.dp_buf)
        if n < 5:
            raise ValueError("the packet path ended")
        return bytes(self.dp_buf[0:1]), struct.unpack("!I", self.dp_buf[1:5])[0], bytes(self.dp_buf[5:n])

    def on_dp_readable(self):
        while True:
            try:
                op, cid, body = self.dp_recv()
            except BlockingIOError:
                return
            except (OSError, ValueError):
                self.events.log("packet_path_ended")
                self.running = False
                return
            self.on_dp_message(op, cid, body)

    def on_dp_message(self, op, cid, body):
        if op == b"T":
            self.dp_counters = json.loads(body.decode())
            return
        client = self.dp_clients.get(cid)
        if op == b"L":
            event, _, fields = body.decode("utf-8", "replace").partition("\n")
            extra = json.loads("{" + fields + "}") if fields else {}
            self.events.log(event, peer=client.peer if client else None, **extra)
            return
        if client is None:
            return
        if op == b"E":
            version, _, cipher = body.decode().partition("\n")
            client.on_established(version, cipher)
        elif op == b"F":
            client.on_frame(struct.unpack("!I", body[:4])[0], body[4:])
        elif op == b"X":
            client.on_closed(body.decode("utf-8", "replace"))

    def dp_status(self):
        """The packet path's counters, asked for and waited on."""
        self.dp_counters = None
        self.dp_send(b"T", 0)
        end = time.monotonic() + 5
        self.dp_sock.settimeout(5)
        try:
            while self.dp_counters is None and time.monotonic() < end:
                self.on_dp_message(*self.dp_recv())
        except (OSError, ValueError):
            pass
        finally:
            self.dp_sock.setblocking(False)
        return self.dp_counters

    def stop_dp(self):
        if not self.dp:
            return
        try:
            self.dp_send(b"Q", 0)
        except OSError:
            pass
        try:
            self.dp.wait(10)
        except subprocess.TimeoutExpired:
            self.dp.kill()
            self.dp.wait()
        self.dp_sock.close()
        self.dp = None

    def context(self):
        entry = self.certs[self.cert_index % len(self.certs)]
        if self.rotate:
            self.cert_index += 1
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1  # the client may offer TLS 1.0
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        if entry.get("chain"):
            # The leaf followed by the chain, as the server sends them.
            combined = b""
            for path in [entry["cert"]] + entry["chain"]:
                with open(path, "rb") as f:
                    combined += f.read()
            fd, chain_file = tempfile.mkstemp(suffix=".pem")
            try:
                os.write(fd, combined)
                os.close(fd)
                ctx.load_cert_chain(chain_file, entry["key"])
            finally:
                os.unlink(chain_file)
        else:
            ctx.load_cert_chain(entry["cert"], entry["key"])
        return ctx, entry

    def ranges(self):
        out = []
        for f, t in self.lease.get("ranges") or []:
            out.append((addr_int(f), addr_int(t)))
        return out

    def update_interest(self, client):
        if client.closed:
            return
        mask = selectors.EVENT_READ | (selectors.EVENT_WRITE if client.tx else 0)
        try:
            self.sel.modify(client.sock, mask, ("client", client))
        except (KeyError, ValueError):
            pass

    def drop(self, client):
        try:
            if getattr(client, "sock", None) is not None:
                self.sel.unregister(client.sock)
        except (KeyError, ValueError):
            pass
        if client in self.clients:
            self.clients.remove(client)

    def accept(self):
        try:
            sock, peer = self.lsock.accept()
        except BlockingIOError:
            return
        self.counts["connections"] += 1
        peer_text = "%s:%d" % peer[:2]
        if self.refuse > 0:
            self.refuse -= 1
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            self.events.log("refused", peer=peer_text, remaining=self.refuse)
            return
        if self.close_before > 0:
            self.close_before -= 1
            sock.close()
            self.events.log("closed_before_handshake", peer=peer_text, remaining=self.close_before)
            return
        fault = None
        if self.close_after > 0:
            self.close_after -= 1
            fault = "close_after_handshake"
        if self.dp:
            entry = self.certs[self.cert_index % len(self.certs)]
            if self.rotate:
                self.cert_index += 1
            self.events.log("accepted", peer=peer_text, cert=entry["cert"])
            self.clients.append(DpClient(self, sock, peer, entry, fault))
            return
        sock.setblocking(False)
        ctx, entry = self.context()
        client = Client(self, sock, peer, ctx, fault)
        self.clients.append(client)
        self.sel.register(sock, selectors.EVENT_READ, ("client", client))
        self.events.log("accepted", peer=peer_text, cert=entry["cert"])

    # -- control messages from the client
    def on_control(self, client, payload):
        nul = payload.rfind(b"\0")
        text = payload[:nul] if nul >= 0 else payload
        try:
            msg = parse_set(text)
        except SetParseError as e:
            self.events.log("control_unparsable", peer=client.peer, error=str(e))
            return
        if msg.name == "client_hello":
            self.on_client_hello(client, msg, text, nul >= 0)
        elif msg.name == "keepalive":
            self.counts["keepalive"] += 1
            idv = msg.get("id")
            self.events.log("keepalive", peer=client.peer, id=idv.name if idv else None)
        elif msg.name == "disconnect":
            code = msg.get("code")
            message = msg.get("message")
            self.events.log("disconnect", peer=client.peer, code=code.name if code else None,
                            message=message.name if message else None)
        else:
            self.events.log("control_unknown", peer=client.peer, name=msg.name)

    def on_client_hello(self, client, msg, text, terminated):
        self.counts["client_hello"] += 1

        def scalar(obj, name):
            v = obj.get(name) if obj else None
            return v.name if v is not None else None

        hl = msg.get("HL")
        cookie = scalar(msg, "cookie")
        fields = {
            "client_version": scalar(msg, "client_version"),
            "protocol_version": scalar(msg, "protocol_version"),
            "protocol_minor_version": scalar(msg, "protocol_minor_version"),
            "ipaddr": scalar(hl, "ipaddr"),
            "keep_address": scalar(hl, "keep_address"),
            "cookie_ok": cookie == self.cookie,
            "nul_terminated": terminated,
        }
        # The text as received, with the cookie's value masked.
        masked = text.decode("latin-1")
        if cookie:
            masked = masked.replace(set_name_text(cookie), "<cookie>")
        self.events.log("client_hello", peer=client.peer, text=masked, **fields)
        if cookie != self.cookie:
            client.send_control(set_text("disconnect", [("code", "201"), ("message", "Authentication failed")]))
            self.events.log("sent_disconnect", peer=client.peer, code=201)
            return
        if fields["keep_address"] == "true" and fields["ipaddr"] in self.given:
            client.send_control(set_text("hello_again", [("version", "1"), ("protocol_version", "1")]))
            self.events.log("sent_hello_again", peer=client.peer, ipaddr=fields["ipaddr"])
            if hasattr(client, "bind"):
                client.bind(fields["ipaddr"])
            return
        reply = self.reply_text if self.reply_text is not None else hello_reply_text(self.lease)
        client.send_control(reply)
        if self.lease.get("ipaddr"):
            self.given.add(self.lease["ipaddr"])
        self.events.log("sent_hello_reply", peer=client.peer, text=reply)
        if hasattr(client, "bind") and self.lease.get("ipaddr"):
            client.bind(self.lease["ipaddr"])

    def on_packet(self, client, payload):
        reply = echo_reply(payload, self.ranges())
        if reply is not None:
            src = str(ipaddress.IPv4Address(payload[12:16]))
            dst = str(ipaddress.IPv4Address(payload[16:20]))
            self.events.log("icmp_echo", peer=client.peer, src=src, dst=dst)
            client.send_frame(2, reply)
        else:
            self.events.log("packet_dropped", peer=client.peer, length=len(payload))

    # -- control socket
    def command(self, line):
        words = line.strip().split(" ", 2)
        if not words or not words[0]:
            return "error empty command"
        cmd, args = words[0], words[1:]
        live = [c for c in self.clients if c.handshaken and not c.closed]
        try:
            if cmd == "disconnect":
                code = int(args[0])
                text = args[1] if len(args) > 1 else ""
                for c in live:
                    c.send_control(set_text("disconnect", [("code", str(code)), ("message", text)]))
                return "ok %d" % len(live)
            if cmd == "keepalive":
                for c in live:
                    c.send_control(set_text("keepalive", [("id", args[0] if args else "0")]))
                return "ok %d" % len(live)
            if cmd in ("send-text", "send-hex"):
                ftype = int(args[0])
                rest = args[1] if len(args) > 1 else ""
                payload = rest.encode("latin-1") + b"\0" if cmd == "send-text" else bytes.fromhex(rest)
                for c in live:
                    c.send_frame(ftype, payload)
                return "ok %d" % len(live)
            if cmd == "send-header":
                length, ftype = int(args[0]), int(args[1])
                for c in live:
                    c.send_frame(ftype, b"A" * length, announce=length)
                return "ok %d" % len(live)
            if cmd == "fragment":
                if args[0] not in ("none", "byte", "split-header", "coalesce"):
                    return "error unknown fragmentation %s" % args[0]
                for c in live:
                    c.flush_coalesced()
                self.fragment = args[0]
                return "ok"
            if cmd == "flush":
                for c in live:
                    c.flush_coalesced()
                return "ok"
            if cmd in ("renegotiate", "renegotiate-close"):
                for c in live:
                    c.renegotiate(close=cmd == "renegotiate-close")
                return "ok %d" % len(live)
            if cmd == "renegotiate-in-frame":
                self.reneg_split = int(args[0])
                return "ok"
            if cmd == "reset":
                n = len(self.clients)
                for c in list(self.clients):
                    c.reset()
                return "ok %d" % n
            if cmd == "close":
                n = len(self.clients)
                for c in list(self.clients):
                    c.close("closed by request")
                return "ok %d" % n
            if cmd == "refuse":
                self.refuse = int(args[0])
                return "ok"
            if cmd == "close-before-handshake":
                self.close_before = int(args[0])
                return "ok"
            if cmd == "close-after-handshake":
                self.close_after = int(args[0])
                return "ok"
            if cmd == "cert":
                i = int(args[0])
                if not 0 <= i < len(self.certs):
                    return "error no certificate entry %d" % i
                self.cert_index = i
                return "ok"
            if cmd == "set":
                self.lease[args[0]] = json.loads(args[1]) if len(args) > 1 else None
                return "ok"
            if cmd == "hello-reply":
                rest = line.strip()[len("hello-reply"):].strip()
                self.reply_text = None if rest == "-" else rest.replace("\\n", "\n").replace("\\t", "\t")
                return "ok"
            if cmd == "status":
                status = {"port": self.port, "clients": len(live), **self.counts}
                if self.dp:
                    status["packet_path"] = self.dp_status()
                return "ok " + json.dumps(status, sort_keys=True)
            if cmd == "quit":
                self.running = False
                return "ok"
        except (IndexError, ValueError) as e:
            return "error bad arguments for %s: %s" % (cmd, e)
        except RuntimeError as e:
            return "error %s: %s" % (cmd, e)
        return "error unknown command %s" % cmd

    def control_accept(self):
        try:
            conn, _ = self.csock.accept()
        except BlockingIOError:
            return
        conn.setblocking(False)
        self.sel.register(conn, selectors.EVENT_READ, ("control", [conn, b""]))

    def control_read(self, state):
        conn = state[0]
        try:
            data = conn.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.sel.unregister(conn)
            conn.close()
            return
        state[1] += data
        while b"\n" in state[1]:
            line, state[1] = state[1].split(b"\n", 1)
            answer = self.command(line.decode("utf-8", "replace"))
            self.events.log("command", line=line.decode("utf-8", "replace")[:200], answer=answer[:200])
            conn.setblocking(True)
            conn.sendall((answer + "\n").encode())
            conn.setblocking(False)

    def run(self, deadline):
        self.events.log("listening", port=self.port)
        while self.running:
            left = deadline - time.monotonic()
            if left <= 0:
                self.events.log("max_runtime_reached")
                break
            for key, mask in self.sel.select(timeout=min(left, 1.0)):
                kind, obj = key.data
                if kind == "listen":
                    self.accept()
                elif kind == "control-listen":
                    self.control_accept()
                elif kind == "control":
                    self.control_read(obj)
                elif kind == "dp":
                    self.on_dp_readable()
                elif kind == "client":
                    if mask & selectors.EVENT_WRITE:
                        obj.flush()
                    if mask & selectors.EVENT_READ and not obj.closed:
                        obj.on_readable()
        for c in list(self.clients):
            c.close("gateway stopping")
        self.stop_dp()
        if self.control_path and os.path.exists(self.control_path):
            os.unlink(self.control_path)
        self.events.log("stopped")


def in_named_netns():
    try:
        me = os.stat("/proc/self/ns/net")
    except OSError:
        return False
    try:
        names = os.listdir("/run/netns")
    except OSError:
        return False
    for n in names:
        try:
            st = os.stat(os.path.join("/run/netns", n))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (me.st_dev, me.st_ino):
            return True
    return False


def check_listen_address(addr):
    if ipaddress.IPv4Address(addr).is_loopback:
        return
    if not in_named_netns():
        raise SystemExit("testgw: refusing to listen on %s outside a test network namespace" % addr)


def main():
    ap = argparse.ArgumentParser(description="Quillan test gateway")
    ap.add_argument("--config", required=True)
    ap.add_argument("--control")
    ap.add_argument("--events")
    ap.add_argument("--port-file")
    ap.add_argument("--max-runtime", type=float, default=600.0)
    ap.add_argument("--tun", help="forward packets to and from this TUN device (through testgw_dp)")
    ap.add_argument("--dp", help="the packet path program (default $TESTGW_DP or the build's testgw_dp)")
    a = ap.parse_args()
    try:
        with open(a.config) as f:
            cfg = json.load(f)
    except (OSError, ValueError) as e:
        raise SystemExit("testgw: cannot read the configuration %s: %s" % (a.config, e))
    events = Events(a.events)
    gw = Gateway(cfg, events, a.control, tun=a.tun, dp_path=a.dp)
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % gw.port)
        os.rename(tmp, a.port_file)
    gw.run(time.monotonic() + a.max_runtime)


if __name__ == "__main__":
    main()
