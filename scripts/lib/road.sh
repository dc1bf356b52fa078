# The client side of the tunnel road, for scripts/demo.sh and the benchmark
# hook: the adapter installed from its driver package with vnk_utils (which
# starts vnkdrv), the service installed and started, a connection made with
# qlnctl, and everything removed again. Source it; it uses QUILLAN_ROOT
# (set by the caller) and runs the client's programs in the network
# namespace given to road_client_up.
#
#   road_init BIN              BIN: a build folder holding the programs
#   road_client_up NS [LEVEL]  adapter and service in NS (log level LEVEL, 1)
#   road_driver_up NS          the adapter alone (the service comes from its
#                              package, installed by the control)
#   road_service_settings [LEVEL]
#                              the service's log file and level, and the
#                              scripted "yes" to the trust question
#   road_connect NS GW CHAIN COOKIE SECONDS OUT
#                              qlnctl in the background: INIT_DATA for the
#                              gateway GW:443 (certificate chain folder
#                              CHAIN, CN gw.quillan.test), connected for
#                              SECONDS, then a user disconnect; its output
#                              in OUT; returns once CONNECTED came (1 if not
#                              within 30 s); ROAD_CTL_PID is qlnctl's pid
#   road_pids                  "service PID" and "driver PID" lines
#   road_client_down NS        stops and removes service and adapter

road_init() {
  ROAD_BIN=$1
  ROAD_QREG=$ROAD_BIN/tools/qreg/qreg
  ROAD_QSC=$ROAD_BIN/tools/qsc/qsc
  ROAD_TOOLS="$QUILLAN_ROOT/c/Program Files/Zorquin/Quillan"
  ROAD_LOG="$QUILLAN_ROOT/c/Windows/Temp/Quillan/vellsvc.log"
  ROAD_SERVICE_KEY='HKLM\SYSTEM\CurrentControlSet\Services\ZQQuillan'
}

road_driver_up() {
  local ns=$1
  mkdir -p "$QUILLAN_ROOT/c/pkg" "$ROAD_TOOLS"
  cp "$ROAD_BIN"/setup/package/* "$QUILLAN_ROOT/c/pkg/"
  cp "$ROAD_BIN/setup/utils/vnk_utils" "$ROAD_TOOLS/vnk_utils"
  cp "$ROAD_BIN/setup/install64/vnk_install64" "$ROAD_TOOLS/vnk_install64"
  # The adapter: a device node from the package's INF; device setup starts
  # its driver (vnkdrv) in the namespace, which brings up the TAP.
  ip netns exec "$ns" "$ROAD_TOOLS/vnk_utils" -mq vnk dev install 'C:\pkg\vnk.inf' zq_vnk
  # A Windows system always holds the DNS suffix search list value (empty
  # at first); reading a missing one fails the suffixes of a lease that
  # carries more than one.
  "$ROAD_QREG" query 'HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters' SearchList >/dev/null 2>&1 ||
    "$ROAD_QREG" set 'HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters' SearchList REG_SZ ''
}

road_service_settings() {
  local level=${1:-1}
  "$ROAD_QREG" set "$ROAD_SERVICE_KEY\\Parameters" dbg_file REG_SZ 'C:\Windows\Temp\Quillan\vellsvc.log'
  "$ROAD_QREG" set "$ROAD_SERVICE_KEY\\Parameters" dbg_level REG_DWORD "$level"
  # The trust question is answered "yes" by the scripted answer provider.
  printf 'yes\n' >"$QUILLAN_ROOT/answers.txt"
  "$ROAD_QREG" set 'HKLM\SOFTWARE\QuillanPlatform\Desktop' AnswerFile REG_SZ "$QUILLAN_ROOT/answers.txt"
}

road_client_up() {
  local ns=$1 level=${2:-1}
  road_driver_up "$ns"
  cp "$ROAD_BIN/service/shell/vellsvc" "$ROAD_TOOLS/vellsvc.exe"
  "$ROAD_TOOLS/vellsvc.exe" install >/dev/null
  road_service_settings "$level"
  ip netns exec "$ns" "$ROAD_QSC" start ZQQuillan >/dev/null
  local i
  for i in $(seq 100); do
    ip netns exec "$ns" ss -Hltn 'sport = :7776' | grep -q . && return 0
    sleep 0.1
  done
  echo "road: the service did not start listening on 7776" >&2
  return 1
}

# The words of the certificate's SHA-1 fingerprint, as the portal page gives
# them to the control.
road_fingerprint() {
  /usr/bin/python3 -c 'import subprocess,sys
from Cryptodome.Util import RFC1751
out=subprocess.run(["openssl","x509","-in",sys.argv[1],"-noout","-fingerprint","-sha1"],capture_output=True,text=True,check=True).stdout
h=bytes.fromhex(out.strip().split("=",1)[1].replace(":",""))
print(RFC1751.key_to_english(h[:16]))' "$1"
}

road_connect() {
  local ns=$1 gw=$2 chain=$3 cookie=$4 seconds=$5 out=$6
  printf '%s\n' "$cookie" >"$QUILLAN_ROOT/cookie"
  local words
  words=$(road_fingerprint "$chain/leaf.pem")
  : >"$out"
  ip netns exec "$ns" "$ROAD_BIN/tools/qlnctl/qlnctl" --gw "$gw" --gw-port 443 --cn gw.quillan.test --user alice \
    --cookie-file "$QUILLAN_ROOT/cookie" --fingerprint "$words" --timeout 2 init "wait=$seconds" disconnect \
    >"$out" 2>&1 &
  ROAD_CTL_PID=$!
  local i
  for i in $(seq 300); do
    grep -q '^CONNECTED' "$out" && return 0
    grep -q '^DISCONNECTED_RP' "$out" && break
    kill -0 "$ROAD_CTL_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "road: the tunnel did not connect:" >&2
  cat "$out" >&2
  return 1
}

road_pids() {
  local svc drv
  svc=$("$ROAD_QSC" query ZQQuillan 2>/dev/null | awk '/PID/ {print $3}')
  drv=$("$ROAD_QSC" query vnk 2>/dev/null | awk '/PID/ {print $3}')
  [[ -n "$svc" && "$svc" != 0 ]] && echo "service $svc"
  [[ -n "$drv" && "$drv" != 0 ]] && echo "driver $drv"
  return 0
}

road_client_down() {
  local ns=$1
  [[ -n "${ROAD_CTL_PID:-}" ]] && kill "$ROAD_CTL_PID" 2>/dev/null
  ip netns exec "$ns" "$ROAD_QSC" stop ZQQuillan >/dev/null 2>&1
  "$ROAD_TOOLS/vellsvc.exe" remove >/dev/null 2>&1
  ip netns exec "$ns" "$ROAD_TOOLS/vnk_utils" -mq vnk dev remove zq_vnk >/dev/null 2>&1
  ip netns exec "$ns" "$ROAD_QSC" stop vnk >/dev/null 2>&1
  return 0
}
