// IP Helper's owner tables of the IPv4 TCP connections and UDP endpoints
// (GetExtendedTcpTable with TCP_TABLE_OWNER_PID_ALL, GetExtendedUdpTable with
// UDP_TABLE_OWNER_PID), read from the kernel's socket dump (sock_diag) of
// the current network namespace, or from /proc/net/tcp and /proc/net/udp
// where the kernel has no dump; the owning process of a socket is the
// process that holds a descriptor of it.
//
// What callers may rely on:
// - The table is Windows' byte layout: a 32-bit entry count, then rows.
//   TCP rows are 24 bytes {state, local address, local port, remote
//   address, remote port, owning pid}; UDP rows 12 bytes {local address,
//   local port, owning pid}. Addresses are in network order, ports in the
//   first two bytes of their 32-bit field in network order, the rest host
//   little-endian 32-bit words.
// - A buffer too small (or none) gives ERROR_INSUFFICIENT_BUFFER with the
//   size needed in *size; anything but AF_INET and the owner-pid table
//   classes gives ERROR_INVALID_PARAMETER. `order` sorts by local address
//   and port.
// - A socket open for the whole call is listed while other sockets open and
//   close meanwhile (the kernel's dump resumes by hash bucket; only a socket
//   of the same bucket closing at a batch boundary could hide one). Without
//   that dump /proc/net is read, where any socket closing meanwhile can.
// - A socket whose owner cannot be seen (another user's process when not
//   root, or a socket no process holds any more) has pid 0.
#pragma once

#include "platform/wintypes/wintypes.h"

namespace plat::conntab {

constexpr ULONG AF_INET_FAMILY = 2;
constexpr int TCP_TABLE_OWNER_PID_ALL = 5;
constexpr int UDP_TABLE_OWNER_PID = 1;
constexpr DWORD TCP_ROW_SIZE = 24;
constexpr DWORD UDP_ROW_SIZE = 12;

DWORD get_tcp_table(void* table, DWORD* size, BOOL order, ULONG family, int table_class,
                    ULONG reserved);  // GetExtendedTcpTable
DWORD get_udp_table(void* table, DWORD* size, BOOL order, ULONG family, int table_class,
                    ULONG reserved);  // GetExtendedUdpTable

}  // namespace plat::conntab
