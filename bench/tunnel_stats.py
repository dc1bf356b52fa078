#!/usr/bin/env python3
"""Small helpers of bench/tunnel.sh: reads iperf3 and ping output, and prints
the table of medians with the ratios of the Quillan case to the peers.

  tunnel_stats.py iperf FILE      -> "<bits per second> <bytes>" received
  tunnel_stats.py ping FILE       -> "<median ms> <replies> <sent>"
  tunnel_stats.py table RESULTS   -> the table (RESULTS: case, run, key, value
                                     separated by tabs)
"""
import json
import re
import statistics
import sys

CASES = [
    ("veth", "veth, no tunnel"),
    ("ovpn_tun", "OpenVPN TUN"),
    ("ovpn_tap", "OpenVPN TAP"),
    ("openconnect", "OpenConnect"),
    ("quillan", "Quillan"),
]
PEERS = [("ovpn_tun", "Q/OVPN TUN"), ("ovpn_tap", "Q/OVPN TAP"),
         ("openconnect", "Q/OpenConnect")]
ROWS = [
    ("tput_1_up", "TCP 1 stream up, Mbit/s", 0),
    ("tput_1_down", "TCP 1 stream down, Mbit/s", 0),
    ("tput_4_up", "TCP 4 streams up, Mbit/s", 0),
    ("tput_4_down", "TCP 4 streams down, Mbit/s", 0),
    ("rtt_idle", "RTT idle, ms", 3),
    ("rtt_load_up", "RTT during 1 stream up, ms", 2),
    ("rtt_load_down", "RTT during 1 stream down, ms", 2),
    ("cpu_1_up", "client CPU s/GB, 1 up", 2),
    ("cpu_1_down", "client CPU s/GB, 1 down", 2),
    ("cpu_4_up", "client CPU s/GB, 4 up", 2),
    ("cpu_4_down", "client CPU s/GB, 4 down", 2),
    ("rss", "client VmRSS under load, MiB", 1),
    ("hwm", "client VmHWM, MiB", 1),
]


def iperf(path):
    with open(path) as f:
        doc = json.load(f)
    if doc.get("error"):
        sys.exit("iperf3: " + doc["error"])
    end = doc["end"]["sum_received"]
    print(f'{end["bits_per_second"]:.0f} {end["bytes"]}')


def ping(path):
    times = []
    sent = 0
    with open(path, errors="replace") as f:
        for line in f:
            m = re.search(r"time=([0-9.]+) ms", line)
            if m:
                times.append(float(m.group(1)))
            m = re.search(r"(\d+) packets transmitted", line)
            if m:
                sent = int(m.group(1))
    med = statistics.median(times) if times else float("nan")
    print(f"{med:.4f} {len(times)} {sent}")


def fmt(v, digits):
    if v is None:
        return ""
    return f"{v:.{digits}f}"


def table(path):
    values = {}   # (case, key) -> [floats]
    status = {}   # case -> {run: status}
    info = {}     # case -> {key: text}
    procs = {}    # case -> {name: {"rss": [], "hwm": []}}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 4:
                continue
            case, run, key, value = parts
            if key == "status":
                status.setdefault(case, {})[run] = value
            elif key.startswith("info:"):
                info.setdefault(case, {})[key[5:]] = value
            elif key.startswith("rss:") or key.startswith("hwm:"):
                kind, name = key.split(":", 1)
                p = procs.setdefault(case, {}).setdefault(name, {"rss": [], "hwm": []})
                p[kind].append(float(value))
            else:
                try:
                    values.setdefault((case, key), []).append(float(value))
                except ValueError:
                    pass

    def med(case, key):
        v = values.get((case, key))
        return statistics.median(v) if v else None

    def cell(case, key, digits):
        st = status.get(case, {})
        if not st:
            return "not run"
        if all(s == "not-measured" for s in st.values()):
            return "not measured"
        if all(s == "failed" for s in st.values()):
            return "failed"
        v = values.get((case, key))
        if not v:
            return "-"
        text = fmt(statistics.median(v), digits)
        ok = sum(1 for s in st.values() if s == "ok")
        if len(v) < ok or ok < len(st):
            text += f" ({len(v)} runs)"
        return text

    header = ["metric"] + [name for _, name in CASES] + [name for _, name in PEERS]
    rows = []
    for key, label, digits in ROWS:
        row = [label] + [cell(case, key, digits) for case, _ in CASES]
        q = med("quillan", key)
        for peer, _ in PEERS:
            p = med(peer, key)
            row.append(f"{q / p:.2f}" if q is not None and p else "n/a")
        rows.append(row)
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]

    def line(r):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    print()
    print("Runs per case (ok/all): " + ", ".join(
        f"{name} {sum(1 for s in status.get(case, {}).values() if s == 'ok')}"
        f"/{len(status.get(case, {}))}" for case, name in CASES))
    for case, name in CASES:
        if case in procs:
            parts = []
            for pname, p in procs[case].items():
                rss = statistics.median(p["rss"]) if p["rss"] else float("nan")
                hwm = statistics.median(p["hwm"]) if p["hwm"] else float("nan")
                parts.append(f"{pname} VmRSS {rss:.1f} MiB, VmHWM {hwm:.1f} MiB")
            print(f"{name} client processes (medians): " + "; ".join(parts))
    for case, name in CASES:
        for k, v in info.get(case, {}).items():
            print(f"{name} {k}: {v}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    cmd, path = sys.argv[1], sys.argv[2]
    {"iperf": iperf, "ping": ping, "table": table}.get(
        cmd, lambda _: sys.exit(__doc__))(path)


if __name__ == "__main__":
    main()
