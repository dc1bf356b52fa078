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
# With --browser it runs the road from a portal page instead: the adapter's
# driver only, a test portal over HTTPS (scripts/lib/browser_road.sh) with
# the portal page, the signed service package and the gateway's address,
# and qbrowser opening the page in the computer's namespace, on the display
# of $DISPLAY when there is one (a local X server), else under Xvfb. The
# page's control asks the trust question (answered by the scripted answer
# provider), installs the package, starts the service and connects; ping
# and curl go through the tunnel; the page's disconnect restores routes and
# the resolver file. The page's snapshots before connecting, connected and
# after the disconnect stay in build-release/artifacts/browser-road/.
#
# Needs root: the adapter, the namespaces and the routes are real.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=tunnel
case ${1:-} in
  --browser) mode=browser ;;
  "") ;;
  *) echo "usage: demo.sh [--browser]" >&2; exit 64 ;;
esac

step() { printf '\n== %s\n' "$*"; }
say() { printf '   %s\n' "$*"; }

step "Installing the build's dependencies (scripts/deps.sh)"
bash scripts/deps.sh

step "Building a release in build-release/ (Release, no sanitizers)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLAN_TESTS=OFF >/dev/null
targets=(vellsvc qsc qlnctl qreg vnkdrv vnk_utils vnk_install64 vnk_coinstall vnk_package testgw_dp)
[[ $mode == browser ]] && targets+=(qbrowser qbrowser_ext quillan zqquillan_msi msiexec)
cmake --build build-release -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target "${targets[@]}"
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
  [[ -n "${browser_pid:-}" ]] && kill "$browser_pid" 2>/dev/null && wait "$browser_pid" 2>/dev/null
  [[ $mode == browser ]] && broad_portal_stop
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null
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

if [[ $mode == browser ]]; then
  source scripts/lib/browser_road.sh
  portal=$QUILLAN_ROOT/portal
  artifacts=$bin/artifacts/browser-road
  # Waits (bounded) for a line of qbrowser's output; stops the demo when the
  # page reports a failure or the browser ends first.
  wait_browser() {
    local pattern=$1 seconds=$2 i
    for ((i = 0; i < seconds * 10; i++)); do
      grep -qE "$pattern" "$browser_out" && return 0
      if grep -qE '^title: done: (error|no )' "$browser_out" || ! kill -0 "$browser_pid" 2>/dev/null; then break; fi
      sleep 0.1
    done
    echo "demo.sh: the browser did not show '$pattern':" >&2
    cat "$browser_out" >&2
    tail -n 30 "$ROAD_LOG" >&2 2>/dev/null
    exit 1
  }

  step "The adapter alone: vnk_utils -mq vnk dev install C:\\pkg\\vnk.inf zq_vnk (the service comes from the portal)"
  road_driver_up "$netns"
  road_service_settings 4
  # The scripted answers: the control's trust question for the portal, and
  # the service's question for a gateway it has not met.
  printf '%s\n' "yes Do you trust the server" "yes You have reached Quillan gateway" >"$QUILLAN_ROOT/answers.txt"
  "$bin/tools/qsc/qsc" query vnk | sed 's/^/      /'
  say "no service is installed yet: $("$bin/tools/qsc/qsc" query ZQQuillan >/dev/null 2>&1 && echo "wrong, there is one" || echo "right")"

  step "The test portal over HTTPS in $netns (scripts/lib/browser_road.sh)"
  say "a TLS chain for localhost from a test root, a code-signing root and the signer the control accepts,"
  say "both roots in the state root's ROOT store; the service package QLN.cab (zqquillan.msi and ver.ini,"
  say "signed with osslsigncode); the portal page; the gateway's address and the session in session.json"
  broad_portal_make "$portal" >/dev/null
  broad_session "$portal" "$gwdir" "$cookie" 0 1
  broad_portal_start "$netns" "$portal"
  say "page: $(broad_page_url)"
  say "package: https://localhost:$BROAD_PORT/QLN/DOCKHOST/QLN.cab ($(stat -c %s "$portal/www/QLN/DOCKHOST/QLN.cab") bytes)"

  display=${DISPLAY:-}
  xnumber=${display#*:}
  xnumber=${xnumber%%.*}
  if [[ -n $display && -S /tmp/.X11-unix/X$xnumber ]]; then
    step "The browser on the display $display"
  else
    step "No local display: the browser under Xvfb"
    xfifo=$QUILLAN_ROOT/xvfb.display
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$xfifo" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do [[ -s $xfifo ]] && break; sleep 0.05; done
    display=":$(head -n 1 "$xfifo")"
    say "Xvfb on $display; the snapshots show what a screen would"
  fi
  mkdir -p "$artifacts"
  rm -f "$artifacts"/{before,connected,disconnected}.png
  browser_out=$QUILLAN_ROOT/qbrowser.out
  : >"$browser_out"
  say "qbrowser in $netns (its own profile, trusting only the portal's test root) opens the page;"
  say "the page's control (libquillan.so in the engine's web process) checks the page's address"
  DISPLAY=$display ip netns exec "$netns" "$bin/tools/qbrowser/qbrowser" --ca "$portal/tls/root.pem" \
    --module "$bin/webcontrol/libquillan.so" --timeout 300 \
    --snapshot-at "status: not connected=$artifacts/before.png" \
    --snapshot-at "status: connected=$artifacts/connected.png" \
    --until-title "done:" --snapshot "$artifacts/disconnected.png" "$(broad_page_url)" >"$browser_out" 2>&1 &
  browser_pid=$!
  wait_browser '^snapshot: .*/before\.png$' 60
  grep -q "Do you trust the server" "$QUILLAN_ROOT/answers.txt" || say "the control asked: do you trust the server localhost:$BROAD_PORT? (answered yes)"
  say "the page shows \"not connected\": snapshot $artifacts/before.png"

  step "The user connects (the portal's command; on a screen the Connect button does the same)"
  say "the page sets the gateway 172.31.227.1:443, its name and fingerprint and the session cookie, calls Initialize,"
  say "and asks the control's is_connected every 250 ms (there is no connected event)"
  broad_command "$portal" connect
  wait_browser '^title: status: connected$' 120
  wait_browser '^snapshot: .*/connected\.png$' 30
  say "the control downloaded and checked the package, installed it and started the service:"
  "$bin/tools/qsc/qsc" query ZQQuillan | sed 's/^/      /'
  say "the program folder (vellsvc.exe and ver.ini from the package, vnk_utils and vnk_install64 from the adapter's setup):"
  ls "$ROAD_TOOLS" | sed 's/^/      /'
  say "the page shows \"connected\": snapshot $artifacts/connected.png"
  say "addresses:"; in_ns ip -br addr | sed 's/^/      /'
  say "routes (the encryption domain 10.222.0.0/16 through the adapter):"; in_ns ip route | sed 's/^/      /'
  say "resolver file:"; sed 's/^/      /' "$resolver"

  step "ping 10.222.1.1 through the tunnel"
  in_ns ping -c 3 -i 0.3 -W 2 10.222.1.1 | sed 's/^/      /'

  step "curl http://10.222.1.1/ (a page served behind the gateway)"
  in_ns curl -sS -m 5 http://10.222.1.1/ | sed 's/^/      /'

  step "The page's disconnect (the portal's logout command; the Disconnect button does the same)"
  broad_command "$portal" logout
  wait_browser '^title: done: disconnected$' 60
  wait "$browser_pid" 2>/dev/null || true
  browser_pid=""
  for _ in $(seq 100); do in_ns ip route | grep -q 10.222.0.0/16 || break; sleep 0.1; done
  say "the page shows \"disconnected\": snapshot $artifacts/disconnected.png"

  step "After the disconnect: addresses, routes and the resolver file are as before"
  say "addresses:"; in_ns ip -br addr | sed 's/^/      /'
  say "routes:"; in_ns ip route | sed 's/^/      /'
  say "resolver file:"; if [[ -f "$resolver" ]]; then sed 's/^/      /' "$resolver"; else say "   (none)"; fi

  step "The page's snapshots (kept):"
  for f in before connected disconnected; do say "$artifacts/$f.png"; done

  step "Done; the service, the adapter, the state root and the namespaces are removed"
  exit 0
fi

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
