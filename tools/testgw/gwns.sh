#!/usr/bin/env bash
# Starts the test gateway with its packet path in a network namespace of its
# own, and the hosts of the encryption domain behind it:
#
#   gwns.sh start DIR GWNS PEERNS [--cookie C] [--lease-json JSON] [--dp PATH]
#                 [--link A.B.C] [--runtime S] [--gw-json JSON]
#   gwns.sh peer-tun PEERNS [NAME]
#   gwns.sh stop DIR
#
# start makes the namespace GWNS (and PEERNS when it does not exist) and a
# veth link between them: A.B.C.1/24 in GWNS (the gateway listens there on
# port 443), A.B.C.2/24 in PEERNS (default link 172.31.227). In GWNS:
#   qgw0   TUN device (MTU 1400) of the gateway, 10.222.0.1/32; the subnet
#          of the leased address (10.222.0.0/24) is routed to it
#   lo     also holds 10.222.1.1 (HTTP server on port 80 serving DIR/www,
#          iperf3 server on port 5201) and 10.222.1.2
# so 10.222.0.1, 10.222.1.1 and 10.222.1.2 answer pings. The gateway hands
# out 10.222.0.2/24 with the encryption domain 10.222.0.0-10.222.255.255
# (tools/testgw/testgw.py's default lease; --lease-json merges members) and
# the subnet of the leased address is routed to qgw0.
# Every route of both namespaces uses cubic congestion control. The chain of
# the gateway's certificate (CN gw.quillan.test) is DIR/certs/{leaf,inter,
# root}.pem; the control socket DIR/ctl.sock, the events DIR/events.jsonl.
# peer-tun makes the TUN device NAME (default qcl0, MTU 1400) in PEERNS for
# tools/testgw/testgw_client, with the lease 10.222.0.2/24 and the
# encryption domain 10.222.0.0/16 routed to it (cubic).
# stop ends what start began and deletes the namespaces it made.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)

die() { echo "gwns.sh: $*" >&2; exit 1; }

cmd=${1:-}; shift || true
case $cmd in
  start)
    (( $# >= 3 )) || die "usage: gwns.sh start DIR GWNS PEERNS [options]"
    dir=$1 gwns=$2 peerns=$3; shift 3
    cookie=c00kie lease='{}' dp=${TESTGW_DP:-$src/build/tools/testgw/testgw_dp} link=172.31.227
    runtime=3600 gwjson='{}'
    while (( $# )); do
      case $1 in
        --cookie) cookie=$2; shift 2 ;;
        --lease-json) lease=$2; shift 2 ;;
        --dp) dp=$2; shift 2 ;;
        --link) link=$2; shift 2 ;;
        --runtime) runtime=$2; shift 2 ;;
        --gw-json) gwjson=$2; shift 2 ;;
        *) die "unknown option $1" ;;
      esac
    done
    [[ -x $dp ]] || die "no packet path program at $dp (build the target testgw_dp)"
    ip netns list | grep -qw "^$gwns" && die "namespace $gwns exists already"
    mkdir -p "$dir/www"
    : > "$dir/made"
    ip netns add "$gwns"
    echo "$gwns" >> "$dir/made"
    if ! ip netns list | grep -qw "^$peerns"; then
      ip netns add "$peerns"
      echo "$peerns" >> "$dir/made"
    fi
    g() { ip netns exec "$gwns" "$@"; }
    p() { ip netns exec "$peerns" "$@"; }
    g ip link set lo up
    p ip link set lo up
    veth=v$RANDOM$$
    ip link add "${veth:0:12}g" netns "$gwns" type veth peer name "${veth:0:12}p" netns "$peerns"
    g ip link set "${veth:0:12}g" name qgwlink
    p ip link set "${veth:0:12}p" name qgwpeer
    g ip addr add "$link.1/24" dev qgwlink
    p ip addr add "$link.2/24" dev qgwpeer
    g ip link set qgwlink up
    p ip link set qgwpeer up
    g ip route replace "$link.0/24" dev qgwlink proto kernel scope link src "$link.1" congctl cubic
    p ip route replace "$link.0/24" dev qgwpeer proto kernel scope link src "$link.2" congctl cubic
    g ip tuntap add dev qgw0 mode tun
    g ip link set qgw0 mtu 1400 txqueuelen 1000 up
    g ip addr add 10.222.0.1/32 dev qgw0
    g ip addr add 10.222.1.1/32 dev lo
    g ip addr add 10.222.1.2/32 dev lo

    # The hosts behind the gateway.
    printf 'Quillan test page behind the gateway\n' > "$dir/www/index.html"
    g setsid python3 -m http.server --bind 10.222.1.1 --directory "$dir/www" 80 \
      > "$dir/http.log" 2>&1 < /dev/null &
    echo $! > "$dir/http.pid"
    g setsid iperf3 -s -B 10.222.1.1 -p 5201 > "$dir/iperf3.log" 2>&1 < /dev/null &
    echo $! > "$dir/iperf3.pid"

    # The gateway.
    bash "$src/tests/support/make_chain.sh" "$dir/certs" --cn gw.quillan.test
    python3 - "$dir" "$link.1" "$cookie" "$lease" "$gwjson" <<'PY'
import json, os, sys
d, addr, cookie, lease, extra = sys.argv[1:]
c = os.path.join(d, "certs")
cfg = {"listen": addr, "port": 443, "cookie": cookie,
       "certs": [{"cert": os.path.join(c, "leaf.pem"), "key": os.path.join(c, "leaf.key"),
                  "chain": [os.path.join(c, "inter.pem"), os.path.join(c, "root.pem")]}],
       "lease": json.loads(lease)}
cfg.update(json.loads(extra))
with open(os.path.join(d, "gw.json"), "w") as f:
    json.dump(cfg, f, indent=1)
# The leased address's subnet (testgw.py's defaults unless overridden) is
# routed to the TUN.
import ipaddress
lease = cfg.get("lease") or {}
net = ipaddress.IPv4Network("%s/%s" % (lease.get("ipaddr") or "10.222.0.2", lease.get("subnet") or "255.255.255.0"),
                            strict=False)
with open(os.path.join(d, "lease_net"), "w") as f:
    f.write(str(net) + "\n")
PY
    g ip route add "$(cat "$dir/lease_net")" dev qgw0 congctl cubic
    rm -f "$dir/port"
    g setsid python3 "$src/tools/testgw/testgw.py" --config "$dir/gw.json" --control "$dir/ctl.sock" \
      --events "$dir/events.jsonl" --port-file "$dir/port" --max-runtime "$runtime" \
      --tun qgw0 --dp "$dp" > "$dir/testgw.log" 2>&1 < /dev/null &
    echo $! > "$dir/testgw.pid"
    for _ in $(seq 200); do
      if [[ -s $dir/port ]] && g ss -Hltn "sport = :80" | grep -q . && g ss -Hltn "sport = :5201" | grep -q .; then
        echo "gwns.sh: gateway $link.1:443 in $gwns (TUN qgw0), hosts 10.222.1.1 (http :80, iperf3 :5201),"
        echo "gwns.sh:   10.222.1.2, 10.222.0.1; lease subnet $(cat "$dir/lease_net") routed to qgw0; client side $link.2 in $peerns"
        exit 0
      fi
      kill -0 "$(cat "$dir/testgw.pid")" 2>/dev/null || { cat "$dir/testgw.log" >&2; die "the gateway did not start"; }
      sleep 0.05
    done
    die "the gateway or its hosts did not come up (see $dir/*.log)"
    ;;
  peer-tun)
    (( $# >= 1 )) || die "usage: gwns.sh peer-tun PEERNS [NAME]"
    peerns=$1 tun=${2:-qcl0}
    p() { ip netns exec "$peerns" "$@"; }
    p ip tuntap add dev "$tun" mode tun
    p ip link set "$tun" mtu 1400 txqueuelen 1000 up
    p ip addr add 10.222.0.2/24 dev "$tun"
    p ip route replace 10.222.0.0/24 dev "$tun" proto kernel scope link src 10.222.0.2 congctl cubic
    p ip route add 10.222.0.0/16 dev "$tun" congctl cubic
    ;;
  stop)
    (( $# >= 1 )) || die "usage: gwns.sh stop DIR"
    dir=$1
    if [[ -S $dir/ctl.sock ]]; then
      python3 - "$dir/ctl.sock" <<'PY' || true
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
try:
    s.connect(sys.argv[1]); s.sendall(b"quit\n"); s.recv(100)
except OSError:
    pass
PY
    fi
    for f in testgw http iperf3; do
      [[ -f $dir/$f.pid ]] || continue
      pid=$(cat "$dir/$f.pid")
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; [[ $f == testgw ]] || kill "$pid" 2>/dev/null; sleep 0.05; done
      kill -9 "$pid" 2>/dev/null || true
      rm -f "$dir/$f.pid"
    done
    if [[ -f $dir/made ]]; then
      # The pid files name the `ip netns exec` wrappers, and setsid forks
      # when it cannot lead a session itself: what still runs in the
      # gateway's namespace (the first one made) ends here.
      gwns=$(head -n 1 "$dir/made")
      if [[ -n $gwns ]]; then
        pids=$(ip netns pids "$gwns" 2>/dev/null || true)
        [[ -n $pids ]] && kill $pids 2>/dev/null || true
        for _ in $(seq 50); do
          [[ -n $(ip netns pids "$gwns" 2>/dev/null) ]] || break
          sleep 0.05
        done
        pids=$(ip netns pids "$gwns" 2>/dev/null || true)
        [[ -n $pids ]] && kill -9 $pids 2>/dev/null || true
      fi
      while read -r ns; do ip netns del "$ns" 2>/dev/null || true; done < "$dir/made"
      rm -f "$dir/made"
    fi
    ;;
  *)
    die "usage: gwns.sh start DIR GWNS PEERNS [options] | gwns.sh peer-tun PEERNS [NAME] | gwns.sh stop DIR"
    ;;
esac
