#!/usr/bin/env bash
# The main road of Quillan on this machine, as far as it is built: installs
# what is missing, builds a release in build-release/, and runs the tunnel
# service under the service manager stand-in in a temporary state root:
# install, start, the control's messages with qlnctl (every reply shown), a
# suspend and resume, stop and remove. Everything it made is removed on exit.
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

cleanup() {
  set +e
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

step "qlnctl init: connection data for the test gateway (127.0.0.1:4433)"
say "the tunnel object is not built yet: the service answers as for a tunnel that cannot start"
cookie_file=$QUILLAN_ROOT/cookie
printf 'demo-session-cookie\n' >"$cookie_file"
in_ns "$bin/tools/qlnctl/qlnctl" --gw 127.0.0.1 --gw-port 4433 --cn gw.quillan.test --user alice \
  --cookie-file "$cookie_file" --fingerprint "INCH SEA ANNE LONG AHEM TOUR EASE OIL FUM CURE AWRY AVIS" init

step "qlnctl disconnect: the service closes the control's connection without a reply"
in_ns "$bin/tools/qlnctl/qlnctl" disconnect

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
