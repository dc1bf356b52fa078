// For the tests that run busybox udhcpc or ISC dhclient: the clients'
// scripts, each appending one line per event to a log file, and the lease
// the tests configure.
#pragma once

#include <string>

#include "tests/driver/packet_frames.h"

namespace qtest {

// The clients' scripts: each reports every event with the lease's values
// to LEASE_LOG and puts the address on the interface, as a client's own
// script does.
inline const char* kUdhcpcScript = R"(#!/bin/sh
echo "$1 ip=$ip subnet=$subnet mtu=$mtu dns=$dns domain=$domain wins=$wins router=$router serverid=$serverid lease=$lease search=$search" >> LEASE_LOG
case "$1" in
  bound|renew)
    ip addr flush dev "$interface"
    ip addr add "$ip/$subnet" dev "$interface"
    [ -n "$mtu" ] && ip link set dev "$interface" mtu "$mtu"
    ;;
esac
exit 0
)";
inline const char* kDhclientScript = R"(#!/bin/sh
echo "$reason ip=$new_ip_address mask=$new_subnet_mask mtu=$new_interface_mtu dns=$new_domain_name_servers domain=$new_domain_name wins=$new_netbios_name_servers router=$new_routers server=$new_dhcp_server_identifier lease=$new_dhcp_lease_time search=$new_domain_search" >> LEASE_LOG
case "$reason" in
  BOUND|RENEW|REBIND|REBOOT)
    ip addr flush dev "$interface"
    ip addr add "$new_ip_address/$new_subnet_mask" dev "$interface"
    [ -n "$new_interface_mtu" ] && ip link set dev "$interface" mtu "$new_interface_mtu"
    ;;
esac
exit 0
)";

// The script with its log file's path.
inline std::string with_log(const char* script, const std::string& log) {
  std::string s = script;
  std::size_t at = s.find("LEASE_LOG");
  s.replace(at, 9, "'" + log + "'");
  return s;
}

// Five DNS servers, two WINS servers and one domain on the default lease.
inline IfConfig lease_config() {
  IfConfig cfg;
  cfg.dns = {0x0A000001, 0x0A000002, 0x0A000003, 0x0A000004, 0x0A000005};
  cfg.wins = {0x0A0000F1, 0x0A0000F2};
  cfg.domains = {"corp.example"};
  return cfg;
}

}  // namespace qtest
