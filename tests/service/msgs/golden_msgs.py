#!/usr/bin/env python3
"""Golden payloads of the control/service messages, built with struct from
the layouts' tables (little-endian, host-order IPv4 numbers, NUL-terminated
texts in zero-filled fields). Prints one line per case: its name and the
payload in hex. The C++ test encodes the same cases and compares."""

import struct


def text(s, size):
    b = s.encode("latin-1")[: size - 1]
    return b + b"\0" * (size - len(b))


def ip(dotted):
    a, b, c, d = (int(x) for x in dotted.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def init_data(gw_ip, gw_name, gw_port, proxy_ip, proxy_port, server_cn, username, password,
              fingerprint, replacement):
    payload = struct.pack(
        "<I64sH2xIH256s256s128s256sBx",
        ip(gw_ip), text(gw_name, 64), gw_port, ip(proxy_ip), proxy_port,
        text(server_cn, 256), text(username, 256), text(password, 128),
        text(fingerprint, 256), replacement)
    assert len(payload) == 976
    # Spot checks of the offsets of the table.
    assert payload[68:70] == struct.pack("<H", gw_port)
    assert payload[72:76] == struct.pack("<I", ip(proxy_ip))
    assert payload[974] == replacement
    return payload


def disconnect_rq(wait):
    return struct.pack("<I", wait)


def proxy_creds_rp(user, password):
    u = user.encode()[:255]
    p = password.encode()[:127]
    payload = struct.pack("<HH256s128s", len(p), len(u), text(user, 256), text(password, 128))
    assert len(payload) == 388
    return payload


def reauth(cookie):
    return text(cookie, 128)


def init_data_ex(flag):
    return struct.pack("<B", flag)


def disconnect_rp(code, reason):
    t = reason.encode()
    return struct.pack("<II", len(t) + 9, code) + t + b"\0"


def encdom(address, dns1, dns2, wins1, wins2, gw, mask, suffix, apps):
    head = struct.pack("<7I256sI8xI", ip(address), ip(dns1), ip(dns2), ip(wins1), ip(wins2),
                       ip(gw), ip(mask), text(suffix, 256), 0, len(apps))
    assert len(head) == 300
    return head + b"".join(text(a, 256) for a in apps)


def proxy_creds_rq():
    return bytes([1, 1])


CASES = [
    ("init_data", init_data("10.1.2.3", "gw.example.test", 443, "192.168.7.9", 3128,
                            "gw.example.test", "alice", "COOKIE-1234",
                            "INCH SEA ANNE LONG AHEM TOUR EASE OIL FUM CURE AWRY AVIS", 1)),
    ("init_data_long", init_data("255.0.0.1", "g" * 80, 65535, "0.0.0.0", 0, "c" * 300,
                                 "u" * 300, "p" * 200, "f" * 300, 0)),
    ("disconnect_rq_0", disconnect_rq(0)),
    ("disconnect_rq_2", disconnect_rq(2)),
    ("proxy_creds_rp", proxy_creds_rp("DOMAIN\\bob", "s3cret")),
    ("proxy_creds_rp_empty", proxy_creds_rp("", "")),
    ("reauth", reauth("NEWCOOKIE")),
    ("init_data_ex_1", init_data_ex(1)),
    ("disconnected_28", disconnect_rp(28, "User has disconnected.")),
    ("disconnected_47", disconnect_rp(47, "User is already Connected. Consider rebooting the computer.")),
    ("encdom_none", encdom("10.9.0.5", "10.9.0.1", "10.9.0.2", "0.0.0.0", "10.9.0.3", "10.1.2.3",
                           "255.255.255.0", "corp.example,lab.example", [])),
    ("encdom_three", encdom("172.16.1.1", "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0", "1.2.3.4",
                            "255.255.0.0", "", ["mail", "wiki.exe", "a" * 300])),
    ("proxy_creds_rq", proxy_creds_rq()),
]

if __name__ == "__main__":
    for name, payload in CASES:
        print(name, payload.hex())
