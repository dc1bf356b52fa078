#!/usr/bin/env bash
# Tunnel benchmark: TCP throughput (1 and 4 streams, up and down, iperf3),
# round trip idle and under load (ping), client CPU seconds per GB moved and
# client resident memory, for OpenVPN (TCP, AES-128-GCM, TUN and TAP),
# OpenConnect against ocserv (TLS only) and the Quillan case (hook
# bench/quillan_case.sh, contract in bench/README.md), between two network
# namespaces over veth, in one run. Each case is the median of several runs;
# the runs are interleaved (run 1 of every case, then run 2...) so that drift
# of the machine spreads over all cases alike.
#
# Usage: bench/tunnel.sh [--runs N] [--time S] [--cases "c1 c2..."] [--no-install]
#   cases: veth ovpn_tun ovpn_tap openconnect quillan (default: all)
# Run as root. Everything it makes (namespaces, processes, files) is removed
# on exit, Ctrl-C included.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)

RUNS=3
DURATION=10
CASES="veth ovpn_tun ovpn_tap openconnect quillan"
INSTALL=1
while (( $# )); do
  case "$1" in
    --runs) RUNS=$2; shift 2 ;;
    --time) DURATION=$2; shift 2 ;;
    --cases) CASES=$2; shift 2 ;;
    --no-install) INSTALL=0; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "tunnel.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
if ! [[ "$RUNS" =~ ^[1-9][0-9]*$ && "$DURATION" =~ ^[1-9][0-9]*$ ]]; then
  echo "tunnel.sh: --runs and --time take positive whole numbers" >&2
  exit 2
fi
if (( RUNS < 3 )); then
  echo "tunnel.sh: note: fewer than 3 runs; the medians are weak" >&2
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "tunnel.sh: must run as root (namespaces, tunnel devices)" >&2
  exit 1
fi

# The namespaces and their addresses (198.18.0.0/15 is the range set aside
# for benchmarks; nothing outside this machine is ever addressed).
NS_C=qbench-c-$$                 # client side
NS_S=qbench-s-$$                 # server side
CLIENT_ADDR=198.18.0.1           # veth, client end
SERVER_ADDR=198.18.0.2           # veth, server end
LINK_MTU=1500
TARGET=198.19.0.1                # iperf3 server and ping target, on the
                                 # server's loopback, reachable only through
                                 # a tunnel
IPERF_PORT=5201
OVPN_PORT=1194
OCSERV_PORT=4443
CLK_TCK=$(getconf CLK_TCK)

TMP=""
BG_PIDS=()          # every background process this script started
CLIENT_PIDS=()      # "name:pid" of the client processes of the current case
CASE_DOWN=""        # teardown function of the tunnel that is up
RESULTS=""

LAST_SAY=""
say() { LAST_SAY=$*; printf '[tunnel] %s\n' "$*" >&2; }

# ---------------------------------------------------------------- clean up
kill_pids() {   # kills the given PIDs, TERM then KILL after up to 3 s
  local pid alive i
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null; done
  for (( i = 0; i < 30; i++ )); do
    alive=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    (( alive )) || return 0
    sleep 0.1
  done
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null; done
}

cleanup() {
  trap - EXIT INT TERM
  if [[ -n "$CASE_DOWN" ]]; then "$CASE_DOWN" down >&2; CASE_DOWN=""; fi
  (( ${#BG_PIDS[@]} )) && kill_pids "${BG_PIDS[@]}"
  local ns pids
  for ns in "$NS_C" "$NS_S"; do
    if ip netns list 2>/dev/null | grep -qw "$ns"; then
      # Whatever still runs inside our own namespaces was started by this run.
      pids=$(ip netns pids "$ns" 2>/dev/null)
      # shellcheck disable=SC2086
      [[ -n "$pids" ]] && kill_pids $pids
      ip netns delete "$ns" 2>/dev/null
    fi
  done
  [[ -n "$TMP" && -d "$TMP" ]] && rm -rf "$TMP"
}
trap cleanup EXIT
trap 'say "interrupted; cleaning up"; exit 130' INT TERM

# ---------------------------------------------------------------- helpers
in_c() { ip netns exec "$NS_C" "$@"; }
in_s() { ip netns exec "$NS_S" "$@"; }

start_bg() {   # start_bg LOG NS CMD... : starts CMD in NS, records its PID in BG_PID
  local log=$1 ns=$2; shift 2
  ip netns exec "$ns" "$@" >"$log" 2>&1 </dev/null &
  BG_PID=$!
  BG_PIDS+=("$BG_PID")
}

stop_bg() {   # stops background processes started by start_bg
  local pid keep=() p
  kill_pids "$@"
  for p in "${BG_PIDS[@]}"; do
    for pid in "$@"; do [[ "$p" == "$pid" ]] && continue 2; done
    keep+=("$p")
  done
  BG_PIDS=("${keep[@]}")
  for pid in "$@"; do wait "$pid" 2>/dev/null; done
}

wait_for() {   # wait_for SECONDS CMD... : retries CMD every 0.2 s
  local deadline=$(( SECONDS + $1 )); shift
  while (( SECONDS < deadline )); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

target_reachable() { in_c ping -c 1 -W 1 "$1"; }

cpu_ticks() {   # sum of utime+stime (clock ticks) of the client processes
  local total=0 entry pid s f
  for entry in "${CLIENT_PIDS[@]}"; do
    pid=${entry##*:}
    s=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    s=${s##*) }
    read -ra f <<<"$s"
    total=$(( total + f[11] + f[12] ))
  done
  echo "$total"
}

mem_kib() {   # mem_kib PID FIELD -> value in kB of VmRSS/VmHWM
  awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null
}

RSS_SAMPLES=()   # "name:kB" samples taken under load in the current run
sample_rss() {
  local entry v
  for entry in "${CLIENT_PIDS[@]}"; do
    v=$(mem_kib "${entry##*:}" VmRSS)
    [[ -n "$v" ]] && RSS_SAMPLES+=("${entry%%:*}:$v")
  done
}

record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$RESULTS"; }

# TCP congestion control cubic on every route of a namespace. The machine
# allows only its own default (BBR) and reno as a namespace's default
# (net.ipv4.tcp_allowed_congestion_control), so the choice is made per route:
# a connection takes the algorithm of its route when it opens. Called once the
# link is up (the tunnels' outer connections) and again once a tunnel is up
# (the routes it added, which the iperf3 streams take).
cubic_routes() {
  local ns=$1 route
  while read -r route; do
    [[ -z "$route" || "$route" == *"congctl cubic"* ]] && continue
    # shellcheck disable=SC2086
    ip -n "$ns" route replace $route congctl cubic \
      || { say "cannot set congctl cubic on '$route' in $ns"; return 1; }
  done < <(ip -n "$ns" -o route show table main)
}

# ---------------------------------------------------------------- set up
install_peers() {
  if (( INSTALL )); then
    "$REPO/scripts/deps.sh" --bench >&2 || { say "installing the peers failed"; exit 1; }
  fi
  local tool
  for tool in openvpn openconnect ocserv iperf3 openssl ping ip python3; do
    command -v "$tool" >/dev/null || { say "missing: $tool"; exit 1; }
  done
}

make_namespaces() {
  ip netns add "$NS_C" && ip netns add "$NS_S" || { say "cannot create namespaces"; exit 1; }
  ip link add qb0 netns "$NS_C" mtu "$LINK_MTU" type veth peer name qb0 netns "$NS_S" mtu "$LINK_MTU" \
    || { say "cannot create the veth pair"; exit 1; }
  local ns
  for ns in "$NS_C" "$NS_S"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set qb0 up
    ip netns exec "$ns" sysctl -q -w net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  done
  ip -n "$NS_C" addr add "$CLIENT_ADDR/30" dev qb0
  ip -n "$NS_S" addr add "$SERVER_ADDR/30" dev qb0
  ip -n "$NS_S" addr add "$TARGET/32" dev lo
  cubic_routes "$NS_C" && cubic_routes "$NS_S" || exit 1
  wait_for 5 in_c ping -c 1 -W 1 "$SERVER_ADDR" || { say "veth link does not answer"; exit 1; }
}

make_pki() {   # CA, server certificate (IP SAN = server address), client certificate
  local d=$TMP/pki
  mkdir -p "$d" && chmod 700 "$d"
  (
    cd "$d" || exit 1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/CN=bench CA" -keyout ca.key -out ca.crt \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" || exit 1
    for who in server client; do
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=bench $who" \
        -keyout "$who.key" -out "$who.csr" || exit 1
      if [[ $who == server ]]; then
        printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:%s\n' \
          "$SERVER_ADDR" >"$who.ext"
      else
        printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' >"$who.ext"
      fi
      openssl x509 -req -in "$who.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$who.ext" -out "$who.crt" || exit 1
    done
  ) >"$TMP/pki.log" 2>&1 || { say "making certificates failed: $(tail -3 "$TMP/pki.log")"; exit 1; }
}

start_iperf_server() {
  start_bg "$TMP/iperf3-server.log" "$NS_S" iperf3 --server --port "$IPERF_PORT"
  wait_for 5 in_s bash -c "exec 3<>/dev/tcp/$SERVER_ADDR/$IPERF_PORT" \
    || { say "iperf3 server did not start: $(tail -3 "$TMP/iperf3-server.log")"; exit 1; }
}

# ---------------------------------------------------------------- cases
# Each case_X takes "up" or "down". up returns 0 once TARGET (or, for veth,
# the server address) answers through the tunnel, with CLIENT_PIDS set, and
# prints "not measured" (return 2) when the case cannot run here.

case_veth() {
  case "$1" in
    up) CLIENT_PIDS=(); DEST=$SERVER_ADDR ;;
    down) ;;
  esac
}

OVPN_SERVER_PID=""
OVPN_CLIENT_PID=""
ovpn_up() {   # ovpn_up tun|tap NET
  local dev=$1 net=$2 d=$TMP/ovpn-$1 common
  mkdir -p "$d"
  common=(--dev "$dev" --cipher AES-128-GCM --data-ciphers AES-128-GCM
          --disable-dco --ca "$TMP/pki/ca.crt" --verb 3 --script-security 1)
  start_bg "$d/server.log" "$NS_S" openvpn "${common[@]}" --proto tcp-server \
    --local "$SERVER_ADDR" --port "$OVPN_PORT" --server "$net" 255.255.255.0 --topology subnet \
    --push "route $TARGET 255.255.255.255" --cert "$TMP/pki/server.crt" --key "$TMP/pki/server.key" \
    --dh none --keepalive 10 60
  OVPN_SERVER_PID=$BG_PID
  wait_for 10 grep -q "Initialization Sequence Completed" "$d/server.log" \
    || { say "OpenVPN server did not start: $(tail -3 "$d/server.log")"; return 1; }
  start_bg "$d/client.log" "$NS_C" openvpn "${common[@]}" --proto tcp-client --client \
    --remote "$SERVER_ADDR" "$OVPN_PORT" --remote-cert-tls server \
    --cert "$TMP/pki/client.crt" --key "$TMP/pki/client.key" --connect-retry-max 3
  OVPN_CLIENT_PID=$BG_PID
  CLIENT_PIDS=("openvpn:$OVPN_CLIENT_PID")
  DEST=$TARGET
  wait_for 20 grep -q "Initialization Sequence Completed" "$d/client.log" \
    || { say "OpenVPN client did not connect: $(tail -3 "$d/client.log")"; return 1; }
  wait_for 10 target_reachable "$TARGET" || { say "no ping through OpenVPN"; return 1; }
  CASE_INFO="$(grep -m1 -o 'Data Channel: cipher.*' "$d/client.log"); $(grep -m1 -o 'Control Channel: .*' "$d/client.log"); DCO disabled (userspace data path); tunnel $(ip -n "$NS_C" -o link show | grep -o "${dev}[0-9]*:.*mtu [0-9]*" | grep -o 'mtu [0-9]*')"
}
ovpn_down() {
  [[ -n "$OVPN_CLIENT_PID" ]] && stop_bg "$OVPN_CLIENT_PID"
  [[ -n "$OVPN_SERVER_PID" ]] && stop_bg "$OVPN_SERVER_PID"
  OVPN_CLIENT_PID="" OVPN_SERVER_PID=""
}
case_ovpn_tun() {
  case "$1" in up) ovpn_up tun 198.19.1.0 ;; down) ovpn_down ;; esac
}
case_ovpn_tap() {
  case "$1" in up) ovpn_up tap 198.19.2.0 ;; down) ovpn_down ;; esac
}

OC_SERVER_PID=""
OC_CLIENT_PID=""
case_openconnect() {
  local d=$TMP/oc
  case "$1" in
    up)
      mkdir -p "$d"
      # The workers of ocserv run as nobody and reach the socket of the
      # security module in this folder; the keys stay readable by root only.
      chmod 711 "$TMP" "$d"
      local pass
      pass=$(openssl rand -hex 16)
      printf '%s\n' "$pass" >"$d/client.pass"
      chmod 600 "$d/client.pass"
      printf 'bench:*:%s\n' "$(openssl passwd -6 -stdin <"$d/client.pass")" >"$d/ocpasswd"
      chmod 600 "$d/ocpasswd"
      cat >"$d/ocserv.conf" <<EOF
auth = "plain[passwd=$d/ocpasswd]"
listen-host = $SERVER_ADDR
tcp-port = $OCSERV_PORT
# no udp-port: DTLS is off, all traffic goes over the TLS connection
run-as-user = nobody
run-as-group = nogroup
socket-file = $d/ocserv.sock
isolate-workers = false
server-cert = $TMP/pki/server.crt
server-key = $TMP/pki/server.key
max-clients = 4
max-same-clients = 4
keepalive = 32400
dpd = 90
mobile-dpd = 1800
try-mtu-discovery = false
tls-priorities = "NORMAL:%SERVER_PRECEDENCE:-CIPHER-ALL:+AES-128-GCM:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1"
auth-timeout = 240
cookie-timeout = 300
rekey-time = 172800
rekey-method = ssl
use-occtl = false
pid-file = $d/ocserv.pid
log-level = 1
device = vpns
ipv4-network = 198.19.3.0
ipv4-netmask = 255.255.255.0
route = $TARGET/32
ping-leases = false
EOF
      start_bg "$d/server.log" "$NS_S" ocserv --foreground --config "$d/ocserv.conf"
      OC_SERVER_PID=$BG_PID
      wait_for 10 in_s bash -c "exec 3<>/dev/tcp/$SERVER_ADDR/$OCSERV_PORT" \
        || { say "ocserv did not start: $(tail -3 "$d/server.log")"; return 1; }
      ip netns exec "$NS_C" openconnect --protocol=anyconnect --user=bench --passwd-on-stdin \
        --non-inter --no-dtls --cafile "$TMP/pki/ca.crt" --script "$HERE/oc_script.sh" \
        --interface oc0 "https://$SERVER_ADDR:$OCSERV_PORT/" <"$d/client.pass" >"$d/client.log" 2>&1 &
      OC_CLIENT_PID=$!
      BG_PIDS+=("$OC_CLIENT_PID")
      CLIENT_PIDS=("openconnect:$OC_CLIENT_PID")
      DEST=$TARGET
      wait_for 20 target_reachable "$TARGET" \
        || { say "no ping through OpenConnect: $(tail -3 "$d/client.log")"; return 1; }
      CASE_INFO="$(grep -m1 -o 'ciphersuite .*' "$d/client.log"); DTLS off (--no-dtls, no udp-port); tunnel $(ip -n "$NS_C" -o link show oc0 | grep -o 'mtu [0-9]*')"
      ;;
    down)
      [[ -n "$OC_CLIENT_PID" ]] && stop_bg "$OC_CLIENT_PID"
      [[ -n "$OC_SERVER_PID" ]] && stop_bg "$OC_SERVER_PID"
      OC_CLIENT_PID="" OC_SERVER_PID=""
      ;;
  esac
}

# The Quillan case runs through the hook bench/quillan_case.sh (contract in
# bench/README.md): "up" brings the tunnel up and writes the client PIDs,
# "down" takes everything down again.
QUILLAN_HOOK=$HERE/quillan_case.sh
QUILLAN_DIR=""
case_quillan() {
  case "$1" in
    up)
      if [[ ! -x "$QUILLAN_HOOK" ]]; then
        echo "quillan: not measured (no executable bench/quillan_case.sh)"
        return 2
      fi
      QUILLAN_DIR=$(mktemp -d "$TMP/quillan.XXXXXX")
      chmod 755 "$QUILLAN_DIR"
      if ! QB_NS_CLIENT=$NS_C QB_NS_SERVER=$NS_S QB_CLIENT_ADDR=$CLIENT_ADDR \
           QB_SERVER_ADDR=$SERVER_ADDR QB_LINK_MTU=$LINK_MTU QB_TARGET=$TARGET \
           QB_TUNNEL_NET=198.19.4.0/24 QB_IPERF_PORT=$IPERF_PORT QB_WORKDIR=$QUILLAN_DIR \
           QB_REPO=$REPO QB_RUN=$RUN \
           timeout 90 "$QUILLAN_HOOK" up >"$QUILLAN_DIR/hook-up.log" 2>&1; then
        say "quillan_case.sh up failed: $(tail -5 "$QUILLAN_DIR/hook-up.log")"
        return 1
      fi
      CLIENT_PIDS=()
      local name pid
      while read -r name pid; do
        [[ -n "$name" && "$pid" =~ ^[0-9]+$ ]] || continue
        if ! kill -0 "$pid" 2>/dev/null; then
          say "quillan_case.sh listed $name $pid, which does not run"
          return 1
        fi
        CLIENT_PIDS+=("$name:$pid")
      done <"$QUILLAN_DIR/pids" 2>/dev/null
      (( ${#CLIENT_PIDS[@]} )) \
        || { say "quillan_case.sh up wrote no client PIDs to $QUILLAN_DIR/pids: $(tail -3 "$QUILLAN_DIR/hook-up.log")"; return 1; }
      DEST=$TARGET
      target_reachable "$TARGET" || { say "no ping through the Quillan tunnel"; return 1; }
      CASE_INFO="client processes: ${CLIENT_PIDS[*]%%:*}"
      [[ -s "$QUILLAN_DIR/info" ]] && CASE_INFO+="; $(head -c 300 "$QUILLAN_DIR/info" | tr '\n' ' ')"
      ;;
    down)
      [[ -n "$QUILLAN_DIR" && -x "$QUILLAN_HOOK" ]] || return 0
      QB_NS_CLIENT=$NS_C QB_NS_SERVER=$NS_S QB_WORKDIR=$QUILLAN_DIR QB_REPO=$REPO QB_RUN=$RUN \
        timeout 30 "$QUILLAN_HOOK" down >"$QUILLAN_DIR/hook-down.log" 2>&1 \
        || say "quillan_case.sh down failed: $(tail -3 "$QUILLAN_DIR/hook-down.log")"
      QUILLAN_DIR=""
      ;;
  esac
}

# ---------------------------------------------------------------- measuring
# After a case went down, nothing of it may stay in the namespaces but the
# iperf3 server; leftovers would skew the next case.
sweep_namespaces() {
  local ns pid stray=()
  for ns in "$NS_C" "$NS_S"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      [[ " ${BG_PIDS[*]} " == *" $pid "* ]] && continue
      stray+=("$pid")
    done
  done
  if (( ${#stray[@]} )); then
    say "stopping processes left in the namespaces: ${stray[*]}"
    kill_pids "${stray[@]}"
  fi
}

# iperf_run NAME ARGS... : one iperf3 test to DEST; records throughput and
# client CPU per GB; with PING=1 pings DEST meanwhile (the loaded round trip).
iperf_run() {
  local name=$1; shift
  local json=$TMP/run-$CASE-$RUN-$name.json pinglog=$TMP/run-$CASE-$RUN-$name.ping
  local t0 t1 ping_pid="" out bps bytes ns
  t0=$(cpu_ticks)
  in_c timeout $(( DURATION + 20 )) iperf3 --client "$DEST" --port "$IPERF_PORT" --time "$DURATION" \
    --json --connect-timeout 3000 "$@" >"$json" 2>&1 &
  local ipid=$!
  if [[ "${PING:-0}" == 1 ]]; then
    sleep 1
    in_c ping -i 0.2 -c $(( (DURATION - 2) * 5 )) -W 2 "$DEST" >"$pinglog" 2>&1 &
    ping_pid=$!
  fi
  # Memory of the client processes under load, in the middle of the test.
  sleep $(( DURATION / 2 ))
  sample_rss
  if [[ "$name" == 1_up ]]; then
    for ns in "$NS_C" "$NS_S"; do ip netns exec "$ns" ss -tin; done 2>/dev/null \
      | grep -oE '\b(cubic|bbr|reno)\b' >>"$TMP/cc-seen"
  fi
  wait "$ipid"
  [[ -n "$ping_pid" ]] && wait "$ping_pid"
  t1=$(cpu_ticks)
  if ! out=$(python3 "$HERE/tunnel_stats.py" iperf "$json" 2>&1); then
    say "$CASE run $RUN $name: $out"
    return 1
  fi
  read -r bps bytes <<<"$out"
  record "$CASE" "$RUN" "tput_$name" "$(awk -v b="$bps" 'BEGIN { printf "%.1f", b / 1e6 }')"
  if (( ${#CLIENT_PIDS[@]} )); then
    record "$CASE" "$RUN" "cpu_$name" \
      "$(awk -v t=$(( t1 - t0 )) -v hz="$CLK_TCK" -v b="$bytes" 'BEGIN { printf "%.4f", (t / hz) / (b / 1e9) }')"
  fi
  if [[ -n "$ping_pid" ]]; then
    local rtt
    rtt=$(python3 "$HERE/tunnel_stats.py" ping "$pinglog")
    [[ "${rtt%% *}" != nan ]] && record "$CASE" "$RUN" "rtt_load_${name#1_}" "${rtt%% *}"
  fi
  return 0
}

measure_case() {
  local rtt entry v
  rtt=$(python3 "$HERE/tunnel_stats.py" ping <(in_c ping -i 0.2 -c 20 -W 2 "$DEST" 2>&1))
  [[ "${rtt%% *}" != nan ]] && record "$CASE" "$RUN" rtt_idle "${rtt%% *}"
  RSS_SAMPLES=()
  PING=1 iperf_run 1_up || return 1
  PING=1 iperf_run 1_down --reverse || return 1
  iperf_run 4_up --parallel 4 || return 1
  iperf_run 4_down --parallel 4 --reverse || return 1
  # Resident memory: the largest sample under load and the peak, per process
  # and summed over the client processes.
  local sum_rss=0 sum_hwm=0 name max hwm s
  for entry in "${CLIENT_PIDS[@]}"; do
    name=${entry%%:*}
    max=0
    for s in "${RSS_SAMPLES[@]}"; do
      [[ "${s%%:*}" == "$name" ]] && (( ${s##*:} > max )) && max=${s##*:}
    done
    hwm=$(mem_kib "${entry##*:}" VmHWM)
    hwm=${hwm:-0}
    record "$CASE" "$RUN" "rss:$name" "$(awk -v k="$max" 'BEGIN { printf "%.1f", k / 1024 }')"
    record "$CASE" "$RUN" "hwm:$name" "$(awk -v k="$hwm" 'BEGIN { printf "%.1f", k / 1024 }')"
    sum_rss=$(( sum_rss + max )) sum_hwm=$(( sum_hwm + hwm ))
  done
  if (( ${#CLIENT_PIDS[@]} )); then
    record "$CASE" "$RUN" rss "$(awk -v k="$sum_rss" 'BEGIN { printf "%.1f", k / 1024 }')"
    record "$CASE" "$RUN" hwm "$(awk -v k="$sum_hwm" 'BEGIN { printf "%.1f", k / 1024 }')"
  fi
  return 0
}

run_case() {
  local fn=case_$CASE rc
  CLIENT_PIDS=() DEST="" CASE_INFO="" LAST_SAY=""
  say "run $RUN/$RUNS: $CASE"
  "$fn" up
  rc=$?
  if (( rc == 2 )); then
    record "$CASE" "$RUN" status not-measured
    return
  fi
  CASE_DOWN=$fn
  if (( rc == 0 )); then
    cubic_routes "$NS_C" && cubic_routes "$NS_S" || rc=1
  fi
  # The destination must be reached through the tunnel, not over the veth.
  if (( rc == 0 )) && [[ "$CASE" != veth ]] && \
     in_c ip route get "$DEST" | grep -qw "dev qb0"; then
    say "$CASE: $DEST is routed over the veth, not through the tunnel"
    rc=1
  fi
  if (( rc == 0 )) && measure_case; then
    record "$CASE" "$RUN" status ok
    [[ -n "$CASE_INFO" ]] && record "$CASE" "$RUN" info:tunnel "$CASE_INFO"
  else
    record "$CASE" "$RUN" status failed
    record "$CASE" "$RUN" "info:failure in run $RUN" "${LAST_SAY:-see above}"
  fi
  "$fn" down >/dev/null 2>&1
  CASE_DOWN=""
  sweep_namespaces
}

# ---------------------------------------------------------------- main
for c in $CASES; do
  declare -F "case_$c" >/dev/null || { echo "tunnel.sh: unknown case '$c'" >&2; exit 2; }
done

install_peers
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
TMP=$(mktemp -d /tmp/qbench-tunnel.XXXXXX)
RESULTS=$TMP/results.tsv
: >"$RESULTS"
make_namespaces
make_pki
start_iperf_server

for (( RUN = 1; RUN <= RUNS; RUN++ )); do
  for CASE in $CASES; do
    run_case
  done
done

echo
echo "Tunnel benchmark: $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -sr), $(nproc) CPUs ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo))"
echo "Load average of the machine (1, 5, 15 min): $LOAD_START at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "Peers: $(openvpn --version | head -1 | cut -d' ' -f1-2), $(openconnect --version 2>&1 | head -1 | awk '{ print "OpenConnect", $NF }'), $(ocserv --version 2>&1 | head -1), $(iperf3 --version | head -1 | cut -d' ' -f1-2)"
echo "Between namespaces $NS_C ($CLIENT_ADDR) and $NS_S ($SERVER_ADDR) over veth, MTU $LINK_MTU, no tc shaping;"
echo "iperf3 server and ping target $TARGET on the server's loopback, reached only through the tunnel (veth case: $SERVER_ADDR)."
echo "TCP congestion control: cubic, set as 'congctl cubic' on every route of both namespaces (the machine's default is BBR,"
echo "  and it allows no other namespace default); TCP sockets seen in both namespaces during the 1-stream up tests:"
echo "  $(sort "$TMP/cc-seen" 2>/dev/null | uniq -c | awk '{ printf "%s%s %s", sep, $2, $1; sep = ", " }') (algorithm, socket samples)"
echo "Each figure: median of $RUNS runs, runs interleaved across cases; iperf3 tests of $DURATION s; RTT = median ping"
echo "  (20 idle pings; loaded: pings every 0.2 s during the 1-stream tests); CPU = utime+stime of the client processes"
echo "  over the test / GB (1e9 bytes) received by iperf3; memory: largest VmRSS sampled mid-test, VmHWM at the end."
echo "Ratios are Quillan / peer (throughput: higher is better; RTT, CPU, memory: lower is better)."
echo
python3 "$HERE/tunnel_stats.py" table "$RESULTS"
