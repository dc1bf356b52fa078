#!/usr/bin/env bash
# The main road of Quillan on this machine, as far as it is built: installs
# what is missing, builds a release in build-release/, and runs the tunnel
# service under the service manager stand-in in a temporary state root:
# install, start, the control's messages with qlnctl (every reply shown)
# and a tunnel to the test gateway (tools/testgw), a suspend and resume,
# stop and remove. Everything it made is removed on exit.
#
# As root the service runs in a private network namespace of its own, so
# its fixed port 7776 meets nothing else on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }
say() { printf '   %s\n' "$*"; }

step "Installing the build's dependencies (scripts/deps.sh)"
bash scripts/deps.sh

step "Building a release in build-release/ (Release, no sanitizers)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLAN_TESTS=OFF >/dev/null
cmake --build build-release -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target vellsvc qsc qlnctl qreg
bin=$PWD/build-release

QUILLAN_ROOT=$(mktemp -d /tmp/quillan-demo.XXXXXX)
export QUILLAN_ROOT
netns=""
image_dir="$QUILLAN_ROOT/c/Program Files/Zorquin/Quillan"
image="$image_dir/vellsvc.exe"
service_key='HKLM\SYSTEM\CurrentControlSet\Services\ZQQuillan'

in_ns() {
  if [[ -n "$netns" ]]; then ip netns exec "$netns" "$@"; else "$@"; fi
}

gw_pid=""
cleanup() {
  set +e
  [[ -n "$gw_pid" ]] && kill "$gw_pid" 2>/dev/null
  if [[ -x "$bin/tools/qsc/qsc" ]] && "$bin/tools/qsc/qsc" query ZQQuillan 2>/dev/null | grep -q RUNNING; then
    "$bin/tools/qsc/qsc" stop ZQQuillan >/dev/null 2>&1
  fi
  [[ -n "$netns" ]] && ip netns delete "$netns" 2>/dev/null
  rm -rf "$QUILLAN_ROOT"
}
trap cleanup EXIT

step "A fresh state root: $QUILLAN_ROOT"
if [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null; then
  netns="qdemo-$$"
  ip netns add "$netns"
  ip -n "$netns" link set lo up
  say "the service runs in the network namespace $netns"
else
  say "not root: the service runs in this machine's network (port 7776 must be free)"
fi

step "Placing the service program at C:\\Program Files\\Zorquin\\Quillan\\vellsvc.exe"
mkdir -p "$image_dir"
cp "$bin/service/shell/vellsvc" "$image"

step "vellsvc install: the service record ZQQuillan"
"$image" install
"$bin/tools/qreg/qreg" query "$service_key"

step "Debug settings: the service logs to C:\\Windows\\Temp\\Quillan\\vellsvc.log"
"$bin/tools/qreg/qreg" set "$service_key\\Parameters" dbg_file REG_SZ 'C:\Windows\Temp\Quillan\vellsvc.log'
"$bin/tools/qreg/qreg" set "$service_key\\Parameters" dbg_level REG_DWORD 4

step "qsc start ZQQuillan"
in_ns "$bin/tools/qsc/qsc" start ZQQuillan >/dev/null
for _ in $(seq 50); do
  "$bin/tools/qsc/qsc" query ZQQuillan | grep -q START_PENDING || break
  sleep 0.1
done
"$bin/tools/qsc/qsc" query ZQQuillan
say "listening sockets:"
in_ns ss -ltn

step "qlnctl hello: the service answers HELLO_RQ"
in_ns "$bin/tools/qlnctl/qlnctl" --timeout 0.5 hello

step "The test gateway: a certificate chain for gw.quillan.test and tools/testgw/testgw.py"
gwdir=$QUILLAN_ROOT/testgw
mkdir -p "$gwdir"
bash tests/support/make_chain.sh "$gwdir/certs" --cn gw.quillan.test
cookie=demo-session-cookie
cat >"$gwdir/gw.json" <<JSON
{"listen": "127.0.0.1", "port": 0, "cookie": "$cookie",
 "certs": [{"cert": "$gwdir/certs/leaf.pem", "key": "$gwdir/certs/leaf.key",
            "chain": ["$gwdir/certs/inter.pem", "$gwdir/certs/root.pem"]}],
 "lease": {"keepalive": 1}}
JSON
in_ns /usr/bin/python3 tools/testgw/testgw.py --config "$gwdir/gw.json" --control "$gwdir/ctl.sock" \
  --events "$gwdir/events.jsonl" --port-file "$gwdir/port" --max-runtime 300 >/dev/null &
gw_pid=$!
for _ in $(seq 200); do [[ -s "$gwdir/port" ]] && break; sleep 0.05; done
gw_port=$(cat "$gwdir/port")
say "the gateway listens on 127.0.0.1:$gw_port; its lease: 10.222.0.2/24, keep-alives every second"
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

step "The desktop: the trust question is answered \"yes\" by the scripted answer provider"
printf 'yes\n' >"$QUILLAN_ROOT/answers.txt"
"$bin/tools/qreg/qreg" set 'HKLM\SOFTWARE\QuillanPlatform\Desktop' AnswerFile REG_SZ "$QUILLAN_ROOT/answers.txt"
words=$(/usr/bin/python3 -c 'import subprocess,sys
from Cryptodome.Util import RFC1751
out=subprocess.run(["openssl","x509","-in",sys.argv[1],"-noout","-fingerprint","-sha1"],capture_output=True,text=True,check=True).stdout
h=bytes.fromhex(out.strip().split("=",1)[1].replace(":",""))
print(RFC1751.key_to_english(h[:16]))' "$gwdir/certs/leaf.pem")
say "the page's fingerprint of the gateway's certificate: $words"

cookie_file=$QUILLAN_ROOT/cookie
printf '%s\n' "$cookie" >"$cookie_file"
ctl=("$bin/tools/qlnctl/qlnctl" --gw 127.0.0.1 --gw-port "$gw_port" --cn gw.quillan.test --user alice
     --cookie-file "$cookie_file" --fingerprint "$words")

step "qlnctl init: the tunnel connects, the gateway is trusted, client_hello and hello_reply"
say "the lease manager is not built yet: the configuration of the adapter fails after the first"
say "keep-alive, and the control gets the tunnel's reason (36)"
mark=$(events_seen)
in_ns "${ctl[@]}" --timeout 3 init || true
gw_events "$mark"
say "the service's log:"
grep -E 'desktop_ask|lookup_gw|Negotaition|Sending KA|setting KA|failed to allocate hl link|tunnel_stop' \
  "$QUILLAN_ROOT/c/Windows/Temp/Quillan/vellsvc.log" | sed 's/^/      /' | tail -n 20 || true

step "A gateway that asks for keep-alives every 0 seconds: the service refuses the hello_reply"
say "(a period of 0 would spin the keep-alive timer); the tunnel stays up unconfigured"
gw_ctl "set keepalive 0" >/dev/null
mark=$(events_seen)
in_ns "${ctl[@]}" --timeout 1 init wait=2 disconnect || true
gw_events "$mark"
say "the service's log:"
grep -E 'Bad keepalive interval|Failed to parse HELLO reply|tunnel received a disconnect request|Tunnel has disconnected' \
  "$QUILLAN_ROOT/c/Windows/Temp/Quillan/vellsvc.log" | sed 's/^/      /' | tail -n 6 || true
say "the user's disconnect reached the gateway as disconnect 28, then close_notify"
gw_ctl quit >/dev/null || true
wait "$gw_pid" 2>/dev/null || true

step "Suspend: the listener closes; resume: it opens again"
"$bin/tools/qsc/qsc" control ZQQuillan power suspend >/dev/null
say "after suspend:"
in_ns ss -ltn
"$bin/tools/qsc/qsc" control ZQQuillan power resumesuspend >/dev/null
say "after resume:"
in_ns ss -ltn

step "qsc stop ZQQuillan"
"$bin/tools/qsc/qsc" stop ZQQuillan
"$bin/tools/qsc/qsc" query ZQQuillan

step "What the service logged"
cat "$QUILLAN_ROOT/c/Windows/Temp/Quillan/vellsvc.log"

step "vellsvc remove"
"$image" remove

step "Done; the state root and the namespace are removed"
