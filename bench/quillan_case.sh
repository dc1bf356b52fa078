#!/usr/bin/env bash
# The Quillan case of bench/tunnel.sh (contract in bench/README.md): the
# test gateway with its TUN in the server namespace, the adapter (vnkdrv)
# and the service in the client namespace, a tunnel made with qlnctl. The
# programs come from the release build (QB_BUILD, default
# $QB_REPO/build-release; built before each run; a no-op when up to date).
set -euo pipefail
action=${1:?usage: quillan_case.sh up|down}
bin=${QB_BUILD:-$QB_REPO/build-release}
export QUILLAN_ROOT=$QB_WORKDIR/root
gw=$QB_WORKDIR/gw
source "$QB_REPO/scripts/lib/road.sh"
road_init "$bin"
s() { ip netns exec "$QB_NS_SERVER" "$@"; }

case $action in
  up)
    # Built every time (a no-op when up to date), so a release build left
    # from older sources is never what is measured.
    [[ -f $bin/build.ninja ]] ||
      cmake -S "$QB_REPO" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLAN_TESTS=OFF >/dev/null
    cmake --build "$bin" -j"$(nproc)" --target vellsvc vnkdrv vnk_utils vnk_install64 vnk_coinstall \
      vnk_package qsc qreg qlnctl testgw_dp >/dev/null
    mkdir -p "$QUILLAN_ROOT" "$gw"
    # The gateway: its TUN holds the gateway side of the tunnel's network,
    # and the leased subnet is routed into it. Its MTU is the adapter's
    # (1350, fixed by the service and the driver), so that both ends of the
    # tunnel agree on the largest packet and on the TCP MSS.
    s ip tuntap add dev qbgw0 mode tun
    s ip link set qbgw0 mtu 1350 txqueuelen 1000 up
    s ip addr add 198.19.4.1/32 dev qbgw0
    s ip route add 198.19.4.0/24 dev qbgw0
    bash "$QB_REPO/tests/support/make_chain.sh" "$gw/certs" --cn gw.quillan.test >/dev/null
    cat >"$gw/gw.json" <<JSON
{"listen": "$QB_SERVER_ADDR", "port": 443, "cookie": "bench-cookie",
 "certs": [{"cert": "$gw/certs/leaf.pem", "key": "$gw/certs/leaf.key",
            "chain": ["$gw/certs/inter.pem", "$gw/certs/root.pem"]}],
 "lease": {"ipaddr": "198.19.4.2", "subnet": "255.255.255.0", "dns_servers": ["198.19.4.53"],
           "ranges": [["198.19.0.0", "198.19.255.255"]], "keepalive": 30}}
JSON
    s setsid /usr/bin/python3 "$QB_REPO/tools/testgw/testgw.py" --config "$gw/gw.json" --control "$gw/ctl.sock" \
      --events "$gw/events.jsonl" --port-file "$gw/port" --max-runtime 3600 \
      --tun qbgw0 --dp "$bin/tools/testgw/testgw_dp" >"$gw/testgw.log" 2>&1 </dev/null &
    echo $! >"$gw/testgw.pid"
    for _ in $(seq 100); do [[ -s $gw/port ]] && break; sleep 0.1; done
    [[ -s $gw/port ]] || { cat "$gw/testgw.log"; exit 1; }
    road_client_up "$QB_NS_CLIENT" 0
    road_connect "$QB_NS_CLIENT" "$QB_SERVER_ADDR" "$gw/certs" bench-cookie 3600 "$QB_WORKDIR/qlnctl.out"
    echo "$ROAD_CTL_PID" >"$QB_WORKDIR/qlnctl.pid"
    road_pids >"$QB_WORKDIR/pids"
    echo "Quillan: TLS 1.2 to the test gateway (C++ packet path), adapter MTU 1350, release build, log level 0" \
      >"$QB_WORKDIR/info"
    for _ in $(seq 100); do
      ip netns exec "$QB_NS_CLIENT" ping -c 1 -W 1 "$QB_TARGET" >/dev/null 2>&1 && exit 0
      sleep 0.2
    done
    exit 1
    ;;
  down)
    [[ -f $QB_WORKDIR/qlnctl.pid ]] && ROAD_CTL_PID=$(cat "$QB_WORKDIR/qlnctl.pid")
    road_client_down "$QB_NS_CLIENT"
    if [[ -f $gw/testgw.pid ]]; then
      kill "$(cat "$gw/testgw.pid")" 2>/dev/null || true
    fi
    s ip link del qbgw0 2>/dev/null || true
    ;;
esac
