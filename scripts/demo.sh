#!/usr/bin/env bash
# The main road of Quillan on this machine: installs what is missing, builds
# a release in build-release/, and in a temporary state root installs the
# adapter from its driver package (vnk_utils; device setup starts the driver
# vnkdrv, which brings up the adapter's TAP), installs and starts the tunnel
# service, starts the test gateway (tools/testgw) with its TUN in a network
# namespace of its own and hosts behind it, and connects with qlnctl: the
# adapter gets its lease by DHCP, routes and the resolver file are shown,
# ping and curl go through the tunnel, and after the disconnect routes and
# the resolver file are shown restored. Then a refused hello_reply, a
# suspend and resume, and the stop and removal. Everything it made is
# removed on exit.
#
# Needs root: the adapter, the namespaces and the routes are real.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }
say() { printf '   %s\n' "$*"; }

step "Installing the build's dependencies (scripts/deps.sh)"
bash scripts/deps.sh

step "Building a release in build-release/ (Release, no sanitizers)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLAN_TESTS=OFF >/dev/null
cmake --build build-release -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target vellsvc qsc qlnctl qreg \
  vnkdrv vnk_utils vnk_install64 vnk_coinstall vnk_package testgw_dp
bin=$PWD/build-release
if [[ $(id -u) -ne 0 ]]; then
  echo "demo.sh: run as root (the adapter, the network namespaces and the routes are real)" >&2
  exit 1
fi

QUILLAN_ROOT=$(mktemp -d /tmp/quillan-demo.XXXXXX)
export QUILLAN_ROOT
source scripts/lib/road.sh
road_init "$bin"
netns="qdemo-cl-$$"      # the computer: adapter, driver, service, applications
gwns="qdemo-gw-$$"       # the organisation: the gateway and the hosts behind it
gwdir=$QUILLAN_ROOT/testgw
service_key=$ROAD_SERVICE_KEY

in_ns() { ip netns exec "$netns" "$@"; }

cleanup() {
  set +e
  road_client_down "$netns"
  [[ -d "$gwdir" ]] && bash tools/testgw/gwns.sh stop "$gwdir" >/dev/null 2>&1
  ip netns delete "$netns" 2>/dev/null
  ip netns delete "$gwns" 2>/dev/null
  rm -rf "$QUILLAN_ROOT"
}
trap cleanup EXIT

step "A fresh state root: $QUILLAN_ROOT"

step "The test gateway in the namespace $gwns (tools/testgw/gwns.sh)"
say "TLS and the gateway's scenario in testgw.py, its packet path (testgw_dp) between TLS and the TUN qgw0;"
say "behind it 10.222.1.1 (a web page on port 80, iperf3) and 10.222.1.2; the computer is the namespace $netns"
mkdir -p "$gwdir"
cookie=demo-session-cookie
TESTGW_DP=$bin/tools/testgw/testgw_dp bash tools/testgw/gwns.sh start "$gwdir" "$gwns" "$netns" \
  --cookie "$cookie" --lease-json '{"keepalive": 1}' | sed 's/^/   /'
gw_ctl() {
  /usr/bin/python3 -c 'import socket,sys
s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode())
print(s.recv(4096).decode().strip())' "$gwdir/ctl.sock" "$1"
}
# What the gateway saw, one line an event (the cookie is masked by the gateway).
gw_events() {
  /usr/bin/python3 - "$gwdir/events.jsonl" "$1" <<'PY'
import json, sys
seen = 0
for line in open(sys.argv[1]):
    seen += 1
    if seen <= int(sys.argv[2]):
        continue
    e = json.loads(line)
    k = e["event"]
    if k == "tls_established":
        print("   gateway: TLS established (%s, %s)" % (e["version"], e["cipher"]))
    elif k == "client_hello":
        print("   gateway: client_hello (cookie %s):" % ("accepted" if e["cookie_ok"] else "refused"))
        for l in e["text"].rstrip("\n").split("\n"):
            print("      " + l.replace("\t", "    "))
    elif k == "sent_hello_reply":
        print("   gateway: hello_reply sent:")
        for l in e["text"].rstrip("\n").split("\n"):
            print("      " + l.replace("\t", "    "))
    elif k == "sent_hello_again":
        print("   gateway: hello_again sent")
    elif k == "keepalive":
        print("   gateway: keepalive id=%s at %.3f s" % (e["id"], e["t"]))
    elif k == "disconnect":
        print("   gateway: disconnect code=%s message=%r" % (e["code"], e["message"]))
    elif k == "close_notify":
        print("   gateway: close_notify")
    elif k == "connection_closed":
        print("   gateway: connection closed (%s)" % e["reason"])
PY
}
events_seen() { wc -l <"$gwdir/events.jsonl"; }

step "Before connecting: the computer's addresses, routes and resolver file"
resolver=$QUILLAN_ROOT/etc/resolv.conf
say "addresses:"; in_ns ip -br addr | sed 's/^/      /'
say "routes:"; in_ns ip route | sed 's/^/      /'
say "resolver file ($resolver, the WMI stand-in's; never the host's /etc/resolv.conf):"
if [[ -f "$resolver" ]]; then sed 's/^/      /' "$resolver"; else say "   (none yet)"; fi

step "The adapter: vnk_utils -mq vnk dev install C:\\pkg\\vnk.inf zq_vnk, and the service: vellsvc install, qsc start"
say "device setup installs the driver package and starts vnkdrv, which brings up the adapter's TAP;"
say "the service logs to C:\\Windows\\Temp\\Quillan\\vellsvc.log; the trust question is answered \"yes\""
say "by the scripted answer provider"
road_client_up "$netns" 4
"$bin/tools/qsc/qsc" query vnk | sed 's/^/      /'
"$bin/tools/qsc/qsc" query ZQQuillan | sed 's/^/      /'
say "the adapter:"; in_ns ip -br link show VNK0 | sed 's/^/      /'
say "listening sockets:"; in_ns ss -ltn | sed 's/^/      /'

step "qlnctl init: INIT_DATA for the gateway 172.31.227.1:443; the tunnel connects and configures the adapter"
say "the page's fingerprint of the gateway's certificate: $(road_fingerprint "$gwdir/certs/leaf.pem")"
mark=$(events_seen)
road_connect "$netns" 172.31.227.1 "$gwdir/certs" "$cookie" 12 "$QUILLAN_ROOT/qlnctl.out"
sed 's/^/      /' "$QUILLAN_ROOT/qlnctl.out"
gw_events "$mark"
say "the adapter got its lease from the driver's DHCP server (the lease manager's log):"
grep -iE 'vnk_traffic_fwd_create_cxt|RenewDHCPLease|udhcpc|trigger dhcp|statically|vnkrtm_perform_route_op|vnk initialization' \
  "$ROAD_LOG" | sed 's/^.*\]\[/      [/' | head -n 12 || true

step "Connected: addresses, routes and the resolver file"
say "addresses:"; in_ns ip -br addr | sed 's/^/      /'
say "routes (the encryption domain 10.222.0.0/16 through the adapter):"; in_ns ip route | sed 's/^/      /'
say "resolver file:"; sed 's/^/      /' "$resolver"
say "the host's DHCP client that took the lease from the driver's DHCP server on the adapter:"
pgrep -a udhcpc | grep -F "$QUILLAN_ROOT/" | sed "s|$QUILLAN_ROOT|\$QUILLAN_ROOT|g; s/^/      /" || true

step "ping 10.222.1.1 through the tunnel"
in_ns ping -c 3 -i 0.3 -W 2 10.222.1.1 | sed 's/^/      /'

step "curl http://10.222.1.1/ (a page served behind the gateway)"
in_ns curl -sS -m 5 http://10.222.1.1/ | sed 's/^/      /'

step "The user's disconnect (qlnctl's last step): disconnect 28 and close_notify at the gateway"
wait "$ROAD_CTL_PID" 2>/dev/null || true
ROAD_CTL_PID=""
gw_events "$mark" | grep -E 'disconnect|close_notify|closed' || true
for _ in $(seq 50); do in_ns ip route | grep -q 10.222.0.0/16 || break; sleep 0.1; done

step "After the disconnect: addresses, routes and the resolver file are as before"
say "addresses:"; in_ns ip -br addr | sed 's/^/      /'
say "routes:"; in_ns ip route | sed 's/^/      /'
say "resolver file:"; sed 's/^/      /' "$resolver"

step "A gateway that asks for keep-alives every 0 seconds: the service refuses the hello_reply"
say "(a period of 0 would spin the keep-alive timer); the tunnel ends"
gw_ctl "set keepalive 0" >/dev/null
mark=$(events_seen)
words=$(road_fingerprint "$gwdir/certs/leaf.pem")
in_ns "$bin/tools/qlnctl/qlnctl" --gw 172.31.227.1 --cn gw.quillan.test --user alice --cookie-file "$QUILLAN_ROOT/cookie" \
  --fingerprint "$words" --timeout 1 init wait=2 disconnect | sed 's/^/      /' || true
gw_events "$mark"
say "the service's log:"
grep -E 'Bad keepalive interval|Failed to parse HELLO reply' "$ROAD_LOG" | sed 's/^.*\]\[/      [/' | tail -n 4 || true

step "Suspend: the listener closes; resume: it opens again"
"$bin/tools/qsc/qsc" control ZQQuillan power suspend >/dev/null
say "after suspend:"; in_ns ss -ltn | sed 's/^/      /'
"$bin/tools/qsc/qsc" control ZQQuillan power resumesuspend >/dev/null
say "after resume:"; in_ns ss -ltn | sed 's/^/      /'

step "qsc stop ZQQuillan, vellsvc remove, vnk_utils -mq vnk dev remove zq_vnk"
road_client_down "$netns"
say "the adapter's TAP is gone:"; in_ns ip -br link | sed 's/^/      /'

step "Done; the state root and the namespaces are removed"
