#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, only those
# that are missing. Idempotent; runs apt-get update only when something must
# be installed. With --bench it installs instead the peers of the tunnel
# benchmark (bench/tunnel.sh), which the build and the tests never need.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config make
  libgtest-dev libgmock-dev googletest
  libssl-dev libsqlite3-dev libcurl4-openssl-dev libmnl-dev
  libmspack-dev
  nlohmann-json3-dev
  duktape-dev
  # fuzz targets (libFuzzer)
  clang libclang-rt-14-dev
  # test peers and tools
  openssl sqlite3 python3 iproute2 procps gnutls-bin passwd
  netbase coreutils
  python3-pycryptodome
  squid tinyproxy
  libpacparser1
  tshark udhcpc busybox isc-dhcp-client
  tcpdump iputils-ping iputils-arping
  dnsmasq-base
  iperf3 curl
  gcab cabextract osslsigncode msitools wixl
  # the browser that hosts the control, and its display in tests
  libwebkit2gtk-4.1-dev xvfb xauth
  x11-utils
)

# Peers of the tunnel benchmark, installed only when it runs.
BENCH_PACKAGES=(
  openvpn openconnect ocserv iperf3 openssl iproute2 iputils-ping procps
)
if [[ "${1:-}" == "--bench" ]]; then
  PACKAGES=("${BENCH_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if (( ${#missing[@]} == 0 )); then
  echo "deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "deps: missing packages (${missing[*]}) and not root; install them as root" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
