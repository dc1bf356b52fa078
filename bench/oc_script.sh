#!/bin/sh
# Configures the OpenConnect client's tunnel device for bench/tunnel.sh, in
# place of a vpnc-script: the address the server assigned, and a route (TCP
# congestion control cubic) to each network the server splits into the
# tunnel. OpenConnect passes everything in the environment.
case "${reason:-}" in
  connect|reconnect)
    ip link set dev "$TUNDEV" up mtu "${INTERNAL_IP4_MTU:-1400}" || exit 1
    ip addr replace "$INTERNAL_IP4_ADDRESS/32" dev "$TUNDEV" || exit 1
    i=0
    addr="" len=""
    while [ "$i" -lt "${CISCO_SPLIT_INC:-0}" ]; do
      eval "addr=\${CISCO_SPLIT_INC_${i}_ADDR}"
      eval "len=\${CISCO_SPLIT_INC_${i}_MASKLEN}"
      ip route replace "$addr/$len" dev "$TUNDEV" congctl cubic || exit 1
      i=$((i + 1))
    done
    ;;
  disconnect)
    ip link set dev "$TUNDEV" down 2>/dev/null
    ;;
esac
exit 0
