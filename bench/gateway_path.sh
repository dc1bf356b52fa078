#!/usr/bin/env bash
# Throughput of the test gateway's packet path on its own: testgw.py with
# testgw_dp in one network namespace (tools/testgw/gwns.sh), the plain
# client testgw_client with its TUN in another, veth between them; iperf3
# from the client's namespace to the iperf3 server behind the gateway,
# single stream and 4 streams, up (client -> gateway) and down, 10 s each,
# median of 3 runs. Every route of both namespaces carries congctl cubic.
# Also the same iperf3 straight over the veth (no tunnel) as the ceiling,
# the CPU the gateway's packet path used per GB moved, and its system calls
# per packet.
#
#   bench/gateway_path.sh [--runs N] [--time S] [--build DIR]
#
# Run as root. Builds testgw_dp and testgw_client in build-release/
# (Release, no sanitizers) unless --build names a build tree holding them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
src=$PWD
runs=3 secs=10 build=
while (( $# )); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --time) secs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "gateway_path.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "gateway_path.sh: run as root (namespaces, TUN devices)" >&2; exit 1; }
bash scripts/deps.sh >/dev/null
if [[ -z $build ]]; then
  build=$src/build-release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLAN_TESTS=OFF >/dev/null
  cmake --build "$build" -j3 --target testgw_dp testgw_client >/dev/null
fi
bin=$build/tools/testgw

dir=$(mktemp -d /tmp/gwpath-XXXXXX)
gwns=qbgw-$$ clns=qbcl-$$
client_pid= veth_pid=
cleanup() {
  for p in $client_pid $veth_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  bash tools/testgw/gwns.sh stop "$dir" || true
  rm -rf "$dir"
}
trap cleanup EXIT

bash tools/testgw/gwns.sh start "$dir" "$gwns" "$clns" --dp "$bin/testgw_dp" >/dev/null
bash tools/testgw/gwns.sh peer-tun "$clns"
ip netns exec "$gwns" iperf3 -s -B 172.31.227.1 -p 5202 >/dev/null 2>&1 < /dev/null &
veth_pid=$!
ip netns exec "$clns" "$bin/testgw_client" --connect 172.31.227.1:443 --tun qcl0 \
  --ca "$dir/certs/root.pem" --name gw.quillan.test --cookie c00kie > "$dir/client.out" 2>&1 &
client_pid=$!
for _ in $(seq 100); do grep -q '^lease ' "$dir/client.out" && break; sleep 0.05; done
grep -q '^lease ' "$dir/client.out" || { cat "$dir/client.out" >&2; echo "gateway_path.sh: no lease" >&2; exit 1; }
sleep 0.3
dp_pid=$(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    if e["event"] == "packet_path": print(e["pid"]); break' "$dir/events.jsonl")

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The packet path's counters (testgw.py's status command).
counters() {
  python3 - "$dir/ctl.sock" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
s.sendall(b"status\n")
data = b""
while not data.endswith(b"\n"):
    data += s.recv(4096)
print(json.dumps(json.loads(data.decode()[3:])["packet_path"]))
PY
}
# System calls of the gateway's packet path per 1000 packets between two
# counter snapshots.
per_packet() {
  python3 - "$1" "$2" <<'PY'
import json, sys
a, b = json.loads(sys.argv[1]), json.loads(sys.argv[2])
d = {k: b[k] - a[k] for k in b}
pk = d["packets_in"] + d["packets_out"]
f = lambda k: 1000.0 * d[k] / pk if pk else 0
print("per 1000 packets at the gateway (%d in, %d out): TUN reads %.0f, TUN writes %.0f, recv %.0f, send %.0f, poll %.0f"
      % (d["packets_in"], d["packets_out"], f("tun_reads"), f("tun_writes"), f("net_recvs"), f("net_sends"), f("polls")))
PY
}
hz=$(getconf CLK_TCK)

# One iperf3 run: prints "<Gbit/s> <gateway CPU s per GB>".
run() {
  local target=$1; shift
  local t0 j
  t0=$(cpu_ticks "$dp_pid")
  j=$(ip netns exec "$clns" iperf3 -c "$target" -t "$secs" -J "$@")
  python3 - "$j" "$t0" "$(cpu_ticks "$dp_pid")" "$hz" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
end = r["end"]
recv = end["sum_received"]
gbit = recv["bits_per_second"] / 1e9
gb = recv["bytes"] / 1e9
cpu = (int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4])
print("%.2f %.2f" % (gbit, cpu / gb if gb else 0))
PY
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# What the connections really use: the TLS connection and an iperf3 one.
ip netns exec "$clns" iperf3 -c 10.222.1.1 -t 2 >/dev/null 2>&1 &
probe=$!
sleep 1
seen=$(ip netns exec "$clns" ss -tin | grep -oE '\b(cubic|bbr|reno)\b' | sort | uniq -c | awk '{printf "%s %s x%s", sep, $2, $1; sep=","}')
wait "$probe" || true

echo "gateway path: testgw.py + testgw_dp in $gwns <-> testgw_client in $clns over veth"
echo "  $(head -1 "$dir/client.out"), TUN MTU 1400, ${secs} s per run, median of $runs runs"
echo "  TCP congestion control: cubic (congctl on every route of both namespaces; the machine's default is $(cat /proc/sys/net/ipv4/tcp_congestion_control));"
echo "  seen on the client namespace's connections during a probe run:$seen"
echo
printf '%-26s %14s %20s %14s\n' "case" "tunnel Gbit/s" "gateway CPU s/GB" "veth Gbit/s"
for c in "1 stream up:" "1 stream down:-R" "4 streams up:-P 4" "4 streams down:-P 4 -R"; do
  name=${c%%:*} args=${c#*:}
  tput=() cpu=() raw=()
  for _ in $(seq "$runs"); do
    k0=$(counters)
    # shellcheck disable=SC2086
    read -r g s < <(run 10.222.1.1 $args)
    tput+=("$g") cpu+=("$s")
    calls=$(per_packet "$k0" "$(counters)")
    # shellcheck disable=SC2086
    read -r g _ < <(run 172.31.227.1 -p 5202 $args)
    raw+=("$g")
  done
  printf '%-26s %14s %20s %14s\n' "$name" "$(printf '%s\n' "${tput[@]}" | median)" \
    "$(printf '%s\n' "${cpu[@]}" | median)" "$(printf '%s\n' "${raw[@]}" | median)"
  echo "    runs: tunnel ${tput[*]}; veth ${raw[*]}"
  echo "    last run, $calls"
done
