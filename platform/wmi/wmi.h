// WMI adapter settings (Win32_NetworkAdapterConfiguration's methods) kept in
// the registry and applied to the host.
//
// What callers may rely on:
// - Adapters are named by their index: the number of the adapter's driver key
//   under devstore::NET_CLASS_KEY. Its NetCfgInstanceId ("{GUID}") names its
//   interface keys; its TAP device is "VNK<index>".
// - One store: HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters value
//   SearchList (REG_SZ, comma-separated suffixes) and, per adapter,
//   ...\Tcpip\Parameters\Interfaces\{GUID} values NameServer (REG_SZ,
//   comma-separated, set statically) and DhcpNameServer / DhcpDomain (REG_SZ,
//   space-separated, from a lease). Every change rewrites the resolver file
//   from the store: one "nameserver" line per server (an adapter's
//   NameServer, else its DhcpNameServer; duplicates once) and one "search"
//   line with SearchList then the DHCP domains (one entry per word).
// - The resolver file's path is HKLM\SOFTWARE\QuillanPlatform\Wmi value
//   ResolverFile (REG_SZ); by default <state root>/etc/resolv.conf, never the
//   host's /etc/resolv.conf unless set so. It is replaced whole (rename).
// - Entries are checked before anything is written: servers are IPv4 or IPv6
//   addresses, suffixes are 1..255 printable characters without spaces, ','
//   or ';'. A refused entry changes nothing.
// - WINS servers: value NameServerList (REG_MULTI_SZ) of kNetbtKey's subkey
//   Tcpip_{GUID}; nothing is applied to the host.
// - renew_dhcp_lease runs the host's DHCP client (udhcpc, as our child) on
//   the TAP with an event script of ours that applies address, mask and MTU
//   with `ip` and records the lease; the lease's servers and domain go to the
//   store. It waits for the lease up to DhcpWaitSeconds (REG_DWORD under the
//   Wmi key, default 10). A running client is asked to renew (SIGUSR1).
//   release_dhcp_lease makes the client release and end, the address goes,
//   and the lease's servers and domain leave the store. enable_dhcp clears
//   the adapter's static NameServer.
// - The client is the system's: it outlives the process that started it
//   (its pid file lies in the state root's "wmi" folder), and a later
//   process's renew or release ends a client an earlier one left on the TAP
//   before it goes on, so a TAP has one client.
// - Media sense: when an adapter's media disconnects (its TAP loses its
//   carrier, as the driver's link down does, or the TAP goes), its client,
//   whichever process started it, releases the lease and ends; the address
//   goes, DhcpNameServer, DhcpDomain and DhcpIPAddress are emptied and the
//   resolver file is rewritten, as at a release. This happens on a watcher
//   thread that the first call of this module in a process starts; it
//   follows the links of that call's network namespace, and looks at every
//   link once when it starts. A later renew gets a new lease.
// - Results are the methods' return values: 0 done, 70 invalid IP address,
//   72 registry failure, 73 invalid domain name, 82 unable to renew,
//   83 unable to release, 84 IP not enabled on the adapter (no such adapter).
// - Calls may come from any thread; they are serialised.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes/wintypes.h"

namespace plat::wmi {

inline constexpr const char* kWmiKey = "SOFTWARE\\QuillanPlatform\\Wmi";
inline constexpr const char* kTcpipKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr const char* kNetbtKey =
    "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces";

constexpr DWORD WMI_OK = 0;
constexpr DWORD WMI_INVALID_IP = 70;
constexpr DWORD WMI_REGISTRY_FAILURE = 72;
constexpr DWORD WMI_INVALID_DOMAIN = 73;
constexpr DWORD WMI_UNABLE_TO_RENEW = 82;
constexpr DWORD WMI_UNABLE_TO_RELEASE = 83;
constexpr DWORD WMI_IP_NOT_ENABLED = 84;

// The resolver file's path as set (or its default).
std::string resolver_file_path();

// SetDNSSuffixSearchOrder (static method).
DWORD set_dns_suffix_search_order(const std::vector<std::string>& suffixes);
// SetDNSServerSearchOrder; an empty list clears the adapter's servers.
DWORD set_dns_server_search_order(int index, const std::vector<std::string>& servers);
// SetWINSServer; empty texts clear.
DWORD set_wins_server(int index, const std::string& primary, const std::string& secondary);
DWORD renew_dhcp_lease(int index);
DWORD release_dhcp_lease(int index);
DWORD enable_dhcp(int index);

// Whether the host's DHCP client (udhcpc) is installed.
bool dhcp_client_installed();

// The TAP device of an adapter index.
std::string tap_name(int index);

// DnsFlushResolverCache: there is no cache here; counts the calls.
bool dns_flush_resolver_cache();
long dns_flush_count();

}  // namespace plat::wmi
