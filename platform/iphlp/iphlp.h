// IP Helper and the Winsock routing control requests, over rtnetlink on the
// real tables of the calling thread's network namespace.
//
// What callers may rely on:
// - Addresses are IPv4 in network order (the bytes of an in_addr), other
//   fields host order. Interface indexes are the kernel's link indexes.
// - Table calls take a buffer and its size: too small (or none) gives
//   ERROR_INSUFFICIENT_BUFFER (GetAdaptersInfo: ERROR_BUFFER_OVERFLOW) with
//   the size needed in *size.
// - Interfaces: every link counts (GetNumberOfInterfaces). The address table
//   and the interface list hold one row per IPv4 address. A link's alias
//   (`ip link set dev X alias ...`) holds its NetCfgInstanceId, optionally
//   followed by a blank and its description: "{GUID} Some Adapter". The
//   adapter name is that GUID (the link name when the alias is empty), the
//   description the rest of the alias (else the link name). The adapter
//   list leaves out loopback links; with no adapter it is ERROR_NO_DATA.
//   DHCP enabled is the REG_DWORD "EnableDHCP" of the adapter's key
//   HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\<name>
//   (missing: 0), where the interface metric is kept too ("InterfaceMetric";
//   missing: automatic metric).
// - Routes are the IPv4 unicast routes of the main table (the local table's
//   host and broadcast routes are not shown, nor multipath routes, nor
//   routes in other tables). A route without a
//   gateway (on-link) shows its interface's address (its preferred source,
//   else the link's first address) as next hop, type 3; a gateway route has
//   type 4. A route is identified as on Windows by destination, mask, next
//   hop and interface: the metric is an attribute (the kernel's priority).
//   Add of an identified route that exists, whatever its metric, gives
//   ERROR_OBJECT_ALREADY_EXISTS; a route with an equal prefix and another
//   next hop is appended. A next hop of 0 or of the interface's own address
//   adds an on-link route. Set with a new metric adds the route with that
//   metric and then deletes the old one, so the prefix is never without it.
//   Kernel refusals map: EEXIST → ERROR_OBJECT_ALREADY_EXISTS, EINVAL and
//   ENETUNREACH → ERROR_INVALID_PARAMETER, ENODEV/ESRCH/ENOENT →
//   ERROR_NOT_FOUND, EPERM → ERROR_ACCESS_DENIED; a mask that is not a
//   prefix, or a destination with bits outside its mask, is
//   ERROR_INVALID_PARAMETER before the kernel is asked.
// - RouteSocket stands in for the raw socket on which Winsock's routing
//   control requests are made: it belongs to the namespace of the thread
//   that opened it. An interface-change request (SIO_ROUTING_INTERFACE_CHANGE
//   with an event) is pending until the local address that routing picks for
//   its destination changes (for 0.0.0.0: until any address, link or route
//   changes), then its event is set once and the request is gone. Closing
//   the socket sets the events of the requests still pending. A helper
//   thread per socket watches the kernel's notification groups.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "platform/sync/sync.h"
#include "platform/wintypes/wintypes.h"

namespace plat::iphlp {

// ERROR_BUFFER_OVERFLOW, ERROR_NOT_FOUND and ERROR_OBJECT_ALREADY_EXISTS
// are in platform/error/error.h.
constexpr DWORD NO_ERROR = 0;
constexpr int WSA_IO_PENDING = 997;

constexpr DWORD MAX_INTERFACE_NAME_LEN = 256;
constexpr DWORD MAXLEN_PHYSADDR = 8;
constexpr DWORD MAXLEN_IFDESCR = 256;
constexpr DWORD MIB_IF_TYPE_OTHER = 1;
constexpr DWORD MIB_IF_TYPE_ETHERNET = 6;
constexpr DWORD MIB_IF_TYPE_PPP = 23;
constexpr DWORD MIB_IF_TYPE_LOOPBACK = 24;
constexpr DWORD MIB_IF_OPER_STATUS_NON_OPERATIONAL = 0;
constexpr DWORD MIB_IF_OPER_STATUS_OPERATIONAL = 5;

constexpr DWORD MIB_IPROUTE_TYPE_DIRECT = 3;
constexpr DWORD MIB_IPROUTE_TYPE_INDIRECT = 4;
constexpr DWORD MIB_IPPROTO_LOCAL = 2;
constexpr DWORD MIB_IPPROTO_NETMGMT = 3;

// Winsock interface flags of the interface list.
constexpr ULONG IFF_UP = 0x1;
constexpr ULONG IFF_BROADCAST = 0x2;
constexpr ULONG IFF_LOOPBACK = 0x4;
constexpr ULONG IFF_POINTTOPOINT = 0x8;
constexpr ULONG IFF_MULTICAST = 0x10;

// GetNumberOfInterfaces.
DWORD get_number_of_interfaces(DWORD* count);

// GetIpAddrTable: a count, then rows.
struct MIB_IPADDRROW {
  DWORD dwAddr;
  DWORD dwIndex;
  DWORD dwMask;
  DWORD dwBCastAddr;
  DWORD dwReasmSize;
  WORD unused1;
  WORD wType;
};
struct MIB_IPADDRTABLE {
  DWORD dwNumEntries;
  MIB_IPADDRROW table[1];
};
DWORD get_ip_addr_table(MIB_IPADDRTABLE* table, ULONG* size, BOOL order);

// GetIfEntry: fill row->dwIndex first. ERROR_INVALID_DATA for an unknown
// index.
struct MIB_IFROW {
  DWORD dwIndex;
  DWORD dwType;
  DWORD dwMtu;
  DWORD dwPhysAddrLen;
  BYTE bPhysAddr[MAXLEN_PHYSADDR];
  DWORD dwAdminStatus;
  DWORD dwOperStatus;
  DWORD dwDescrLen;  // with the terminating NUL
  BYTE bDescr[MAXLEN_IFDESCR];
};
DWORD get_if_entry(MIB_IFROW* row);

// GetAdaptersInfo: a list linked through Next inside the caller's buffer.
struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  char IpAddress[16];
  char IpMask[16];
  DWORD Context;
};
struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[260];
  char Description[132];
  UINT AddressLength;
  BYTE Address[MAXLEN_PHYSADDR];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  IP_ADDR_STRING IpAddressList;  // "0.0.0.0" when the adapter has none
};
DWORD get_adapters_info(IP_ADAPTER_INFO* info, ULONG* size);

// AddIPAddress and DeleteIPAddress. An address's context (NTEContext, and
// IP_ADDR_STRING.Context in the adapter list) is the address itself in
// network order; deleting a context deletes that address from the link that
// holds it. An address already on the link gives ERROR_OBJECT_ALREADY_EXISTS
// (5010); an unknown index or context ERROR_NOT_FOUND / ERROR_INVALID_PARAMETER.
DWORD add_ip_address(DWORD address, DWORD mask, DWORD if_index, ULONG* context, ULONG* instance);
DWORD delete_ip_address(ULONG context);

// GetIpForwardTable and the classic route calls.
struct MIB_IPFORWARDROW {
  DWORD dwForwardDest;
  DWORD dwForwardMask;
  DWORD dwForwardPolicy;
  DWORD dwForwardNextHop;
  DWORD dwForwardIfIndex;
  DWORD dwForwardType;
  DWORD dwForwardProto;
  DWORD dwForwardAge;
  DWORD dwForwardNextHopAS;
  DWORD dwForwardMetric1;
  DWORD dwForwardMetric2;
  DWORD dwForwardMetric3;
  DWORD dwForwardMetric4;
  DWORD dwForwardMetric5;
};
struct MIB_IPFORWARDTABLE {
  DWORD dwNumEntries;
  MIB_IPFORWARDROW table[1];
};
DWORD get_ip_forward_table(MIB_IPFORWARDTABLE* table, ULONG* size, BOOL order);
DWORD create_ip_forward_entry(const MIB_IPFORWARDROW* row);  // CreateIpForwardEntry
DWORD delete_ip_forward_entry(const MIB_IPFORWARDROW* row);  // DeleteIpForwardEntry
DWORD set_ip_forward_entry(const MIB_IPFORWARDROW* row);     // SetIpForwardEntry

// The route calls of Windows Vista and later, for IPv4 (the fields the
// system sets; InitializeIpForwardEntry gives the defaults).
struct MIB_IPFORWARD_ROW2 {
  ULONG InterfaceIndex;
  DWORD DestinationPrefix;  // address
  BYTE DestinationPrefixLength;
  DWORD NextHop;
  BYTE SitePrefixLength;
  ULONG Metric;
  DWORD Protocol;
};
void initialize_ip_forward_entry(MIB_IPFORWARD_ROW2* row);
DWORD create_ip_forward_entry2(const MIB_IPFORWARD_ROW2* row);

// Interface metric (Get/SetIpInterfaceEntry for AF_INET), kept in the
// registry as said above. ERROR_NOT_FOUND for an unknown index.
struct MIB_IPINTERFACE_ROW {
  WORD Family;
  ULONG InterfaceIndex;
  BOOL UseAutomaticMetric;
  ULONG Metric;
};
void initialize_ip_interface_entry(MIB_IPINTERFACE_ROW* row);
DWORD get_ip_interface_entry(MIB_IPINTERFACE_ROW* row);
DWORD set_ip_interface_entry(const MIB_IPINTERFACE_ROW* row);

// ---- Routing control requests on a socket --------------------------------

// SIO_GET_INTERFACE_LIST's entry (76 bytes).
union sockaddr_gen {
  sockaddr_in AddressIn;
  char pad[24];
};
struct INTERFACE_INFO {
  ULONG iiFlags;
  sockaddr_gen iiAddress;
  sockaddr_gen iiBroadcastAddress;
  sockaddr_gen iiNetmask;
};
static_assert(sizeof(INTERFACE_INFO) == 76);

struct RouteSocket;
// WSASocket(AF_INET, SOCK_RAW, 0, overlapped): null with the Winsock error
// in *error when the kernel's sockets cannot be had.
RouteSocket* open_route_socket(int* error);
// closesocket: sets the events of pending requests, ends the helper thread.
void close_route_socket(RouteSocket* s);

// The requests return 0 or a Winsock error code.
// SIO_GET_INTERFACE_LIST: WSAEFAULT when `length` is too small.
int get_interface_list(RouteSocket* s, INTERFACE_INFO* list, DWORD length, DWORD* bytes_returned);
// SIO_ROUTING_INTERFACE_QUERY: the local address routing picks toward
// `destination`; WSAEHOSTUNREACH when there is no route.
int routing_interface_query(RouteSocket* s, const sockaddr_in* destination, sockaddr_in* local);
// SIO_ROUTING_INTERFACE_CHANGE, overlapped on `event`: WSA_IO_PENDING.
int routing_interface_change(RouteSocket* s, const sockaddr_in* destination, HANDLE event);
// CancelIoEx for the change requests made on `event`.
void cancel_routing_interface_change(RouteSocket* s, HANDLE event);
// For tests: the change requests pending on the socket.
size_t pending_change_requests(RouteSocket* s);

}  // namespace plat::iphlp
