# The browser side of the road, for scripts/demo.sh --browser and the
# browser road test: a test portal over HTTPS that serves the portal page,
# the signed service package and the gateway's address, and the state root's
# trust in it. Source it after scripts/lib/road.sh and road_init; it uses
# QUILLAN_ROOT and ROAD_BIN.
#
#   broad_portal_make DIR      DIR/www: the page (/sslvpn/index.html) and the
#                              service package QLN.cab (the installer package
#                              and its version file in a cabinet signed by a
#                              test code-signing root) at /QLN/DOCKHOST/ and
#                              /DOCKHOST/; DIR/tls: the portal's chain
#                              (CN localhost) of a test root; both roots go
#                              to the state root's ROOT store; the installer
#                              goes to C:\Windows\System32; the profile is
#                              Windows XP's, where the control starts the
#                              service it installed
#   broad_session DIR GWDIR COOKIE SERVER_TYPE DISCONNECT_ON_CLOSE [CLOSE_ANSWER]
#                              DIR/www/sslvpn/session.json: the gateway of
#                              GWDIR (tools/testgw/gwns.sh), the page's
#                              settings of the control and the page's answer
#                              to the control's close question (0, the
#                              default: the control asks; 6 yes, 7 no)
#   broad_command DIR WORD     the portal's command to the page: connect or
#                              logout (the page polls DIR/www/sslvpn/command.txt)
#   broad_portal_start NS DIR  the portal on a free loopback port in NS;
#                              BROAD_PORT, BROAD_PORTAL_PID
#   broad_page_url             the page's address
#   broad_portal_stop

broad_src() { (cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd); }

broad_portal_make() {
  local dir=$1 src
  src=$(broad_src)
  mkdir -p "$dir/www/sslvpn" "$dir/www/QLN/DOCKHOST" "$dir/www/DOCKHOST" "$dir/code" "$dir/stage" \
    "$QUILLAN_ROOT/certs/ROOT" "$QUILLAN_ROOT/c/Windows/System32" "$QUILLAN_ROOT/c/Windows/Temp"
  bash "$src/tests/support/make_chain.sh" "$dir/tls" --cn localhost
  cat "$dir/tls/leaf.pem" "$dir/tls/inter.pem" >"$dir/tls/server.pem"
  cp "$dir/tls/root.pem" "$QUILLAN_ROOT/certs/ROOT/portal-tls-root.pem"
  # The code-signing root and the package's signer, whose name the control
  # accepts.
  local c=$dir/code
  openssl req -x509 -new -newkey rsa:2048 -nodes -keyout "$c/root.key" -sha256 -days 60 \
    -subj "/O=Quillan Test/CN=Quillan Test Code Root" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$c/root.pem" 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -keyout "$c/signer.key" \
    -subj "/O=Zorquin Software Technologies Ltd./CN=Zorquin Software Technologies Ltd." -out "$c/signer.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' >"$c/signer.ext"
  openssl x509 -req -in "$c/signer.csr" -CA "$c/root.pem" -CAkey "$c/root.key" -CAcreateserial -sha256 -days 30 \
    -extfile "$c/signer.ext" -out "$c/signer.pem" 2>/dev/null
  cp "$c/root.pem" "$QUILLAN_ROOT/certs/ROOT/portal-code-root.pem"
  # The service package: the installer package and its version file.
  cp "$ROAD_BIN/webcontrol/package/zqquillan.msi" "$src/webcontrol/package/ver.ini" "$dir/stage/"
  (cd "$dir/stage" && gcab -c "$dir/unsigned.cab" ver.ini zqquillan.msi)
  osslsigncode sign -certs "$c/signer.pem" -key "$c/signer.key" -h sha256 -in "$dir/unsigned.cab" \
    -out "$dir/www/QLN/DOCKHOST/QLN.cab" >/dev/null
  cp "$dir/www/QLN/DOCKHOST/QLN.cab" "$dir/www/DOCKHOST/QLN.cab"
  cp "$src/tests/tools/qbrowser/portal/index.html" "$dir/www/sslvpn/index.html"
  cp "$ROAD_BIN/platform/msi/msiexec" "$QUILLAN_ROOT/c/Windows/System32/msiexec.exe"
  "$ROAD_QREG" set 'HKLM\SOFTWARE\QuillanPlatform\Profile' MajorVersion REG_DWORD 5
  "$ROAD_QREG" set 'HKLM\SOFTWARE\QuillanPlatform\Profile' MinorVersion REG_DWORD 1
}

broad_session() {
  local dir=$1 gwdir=$2 cookie=$3 server_type=$4 on_close=$5 close_answer=${6:-0} words version
  words=$(road_fingerprint "$gwdir/certs/leaf.pem")
  version=$(head -n 1 "$(broad_src)/webcontrol/package/ver.ini")
  /usr/bin/python3 - "$dir/www/sslvpn/session.json" "$words" "$cookie" "$server_type" "$on_close" "$version" \
    "$close_answer" <<'PY'
import json, sys
path, words, cookie, server_type, on_close, version, close_answer = sys.argv[1:]
with open(path + ".tmp", "w") as f:
    json.dump({"host": "172.31.227.1", "port": 443, "cn": "gw.quillan.test", "fingerprint": words, "cookie": cookie,
               "server_type": int(server_type), "is_disconnect_on_close": int(on_close),
               "qln_version": int(version), "close_answer": int(close_answer)}, f)
import os
os.replace(path + ".tmp", path)
PY
  : >"$dir/www/sslvpn/command.txt"
}

broad_command() {
  printf '%s\n' "$2" >"$1/www/sslvpn/command.tmp"
  mv "$1/www/sslvpn/command.tmp" "$1/www/sslvpn/command.txt"
}

broad_portal_start() {
  local ns=$1 dir=$2 i line
  : >"$dir/portal.out"
  ip netns exec "$ns" /usr/bin/python3 -u "$(broad_src)/tests/support/https_portal.py" "$dir/www" \
    "$dir/tls/server.pem" "$dir/tls/leaf.key" >"$dir/portal.out" 2>"$dir/portal.log" </dev/null &
  BROAD_PORTAL_PID=$!
  for i in $(seq 100); do
    line=$(head -n 1 "$dir/portal.out")
    if [[ $line == "port "* ]]; then
      BROAD_PORT=${line#port }
      return 0
    fi
    kill -0 "$BROAD_PORTAL_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "browser road: the portal did not start:" >&2
  cat "$dir/portal.log" >&2
  return 1
}

broad_page_url() { echo "https://localhost:$BROAD_PORT/sslvpn/index.html"; }

broad_portal_stop() {
  [[ -n "${BROAD_PORTAL_PID:-}" ]] && kill "$BROAD_PORTAL_PID" 2>/dev/null
  BROAD_PORTAL_PID=""
  return 0
}
