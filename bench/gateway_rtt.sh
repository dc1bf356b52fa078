#!/usr/bin/env bash
# Idle round trip through the test gateway's packet path on its own:
# testgw.py with testgw_dp in one namespace, testgw_client with its TUN in
# another (tools/testgw/gwns.sh), veth between them. 20 pings 0.2 s apart
# through the tunnel to 10.222.1.1 (behind the gateway) and 20 straight over
# the veth; meanwhile tcpdump -tt on the gateway's veth and TUN, so that the
# time each echo request and reply spends inside the gateway (TLS record on
# the veth -> packet on the TUN, and back) is printed apart (medians).
#
#   bench/gateway_rtt.sh [--count N] [--build DIR]
#
# Run as root. Builds testgw_dp and testgw_client in build-release/ unless
# --build names a build tree holding them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
src=$PWD
count=20 build=
while (( $# )); do
  case $1 in
    --count) count=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "gateway_rtt.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "gateway_rtt.sh: run as root (namespaces, TUN devices)" >&2; exit 1; }
if [[ -z $build ]]; then
  build=$src/build-release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLAN_TESTS=OFF >/dev/null
  cmake --build "$build" -j3 --target testgw_dp testgw_client >/dev/null
fi
bin=$build/tools/testgw

dir=$(mktemp -d /tmp/gwrtt-XXXXXX)
gwns=qbgw-$$ clns=qbcl-$$
client_pid= dumps=()
cleanup() {
  for p in $client_pid "${dumps[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  bash tools/testgw/gwns.sh stop "$dir" || true
  rm -rf "$dir"
}
trap cleanup EXIT

bash tools/testgw/gwns.sh start "$dir" "$gwns" "$clns" --dp "$bin/testgw_dp" >/dev/null
bash tools/testgw/gwns.sh peer-tun "$clns"
ip netns exec "$clns" "$bin/testgw_client" --connect 172.31.227.1:443 --tun qcl0 \
  --ca "$dir/certs/root.pem" --name gw.quillan.test --cookie c00kie > "$dir/client.out" 2>&1 &
client_pid=$!
for _ in $(seq 100); do grep -q '^lease ' "$dir/client.out" && break; sleep 0.05; done
grep -q '^lease ' "$dir/client.out" || { cat "$dir/client.out" >&2; echo "gateway_rtt.sh: no lease" >&2; exit 1; }
ip netns exec "$clns" ping -c 3 -i 0.2 -W 1 10.222.1.1 >/dev/null

for dev in qgwlink qgw0; do
  ip netns exec "$gwns" tcpdump -i "$dev" -n -tt -l -U -s 128 -w "$dir/$dev.pcap" >/dev/null 2>&1 &
  dumps+=($!)
done
sleep 1
ping_rtts() { ip netns exec "$clns" ping -c "$count" -i 0.2 -W 2 "$1" | sed -n 's/.*time=\([0-9.]*\) ms/\1/p'; }
tunnel=$(ping_rtts 10.222.1.1)
sleep 0.5
for p in "${dumps[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
dumps=()
veth=$(ping_rtts 172.31.227.1)

python3 - "$dir" "$tunnel" "$veth" "$(head -1 "$dir/client.out")" <<'PY'
import statistics, subprocess, sys
d, tunnel, veth, info = sys.argv[1], sys.argv[2].split(), sys.argv[3].split(), sys.argv[4]
def lines(dev):
    out = subprocess.run(["tcpdump", "-r", "%s/%s.pcap" % (d, dev), "-n", "-tt"],
                         capture_output=True, text=True).stdout
    return out.splitlines()
# TUN: echo requests in (written by the gateway), replies out (read by it).
req, rep = [], []
for l in lines("qgw0"):
    t = float(l.split()[0])
    if "ICMP echo request" in l: req.append(t)
    elif "ICMP echo reply" in l: rep.append(t)
# veth: data segments from the client (to port 443) and to it.
cin, cout = [], []
for l in lines("qgwlink"):
    if " length 0" in l or "length" not in l: continue
    t = float(l.split()[0])
    if ".443:" in l: cin.append(t)
    elif ".443 >" in l: cout.append(t)
def spans(a_list, b_list, before):
    # For each event b, the nearest event of a_list before (before=True) or after it.
    out = []
    for b in b_list:
        if before:
            c = [a for a in a_list if a <= b and b - a < 0.05]
            if c: out.append(b - max(c))
        else:
            c = [a for a in a_list if a >= b and a - b < 0.05]
            if c: out.append(min(c) - b)
    return out
gin = spans(cin, req, True)    # record in on the veth -> request on the TUN
gout = spans(cout, rep, False) # reply on the TUN -> record out on the veth
ms = lambda v: "%.3f" % (statistics.median(v) * 1000) if v else "nan"
f = lambda v: "%.3f" % statistics.median(float(x) for x in v) if v else "nan"
print("gateway path idle round trip (%s; %d pings 0.2 s apart, medians)" % (info, len(tunnel)))
print("  ping through the tunnel (client -> testgw_client -> veth -> testgw_dp -> 10.222.1.1): %s ms" % f(tunnel))
print("  ping over the veth alone: %s ms" % f(veth))
print("  inside testgw_dp (tcpdump on its veth and TUN): in %s ms, out %s ms (%d/%d pings matched)"
      % (ms(gin), ms(gout), len(gin), len(gout)))
PY
