// zqii: the interface-information library. Which IPv4 interfaces exist,
// which local address the system would use to reach an address, and when
// that answer changes for an address of interest (address-change clients,
// whose callbacks run on the library's own change thread).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The interface record: 580 bytes at fixed offsets (host-order fields
// little-endian, addresses in network order), an array of them is the
// extended interface list.
enum {
  ZQII_REC_INDEX = 0,
  ZQII_REC_FLAGS = 4,
  ZQII_REC_DHCP = 8,
  ZQII_REC_DESCR = 12,
  ZQII_REC_SHORT_NAME = 268,
  ZQII_REC_HWLEN = 524,
  ZQII_REC_HWADDR = 528,
  ZQII_REC_ADDRESS = 564,
  ZQII_REC_MASK = 568,
  ZQII_REC_BROADCAST = 572,
  ZQII_REC_MTU = 576,
  ZQII_REC_SIZE = 580,
  ZQII_NAME_LEN = 256,
  ZQII_HWADDR_MAX = 8,
};

// Record flags.
enum {
  ZQII_IF_UP = 0x1,
  ZQII_IF_BROADCAST = 0x2,
  ZQII_IF_POINTTOPOINT = 0x4,
  ZQII_IF_LOOPBACK = 0x8,
  ZQII_IF_MULTICAST = 0x10,
};

// One record, decoded.
struct zqii_if_record {
  uint32_t index;
  uint32_t flags;
  int32_t dhcp;  // 1, 0, or -1 unknown
  char description[ZQII_NAME_LEN];
  char short_name[ZQII_NAME_LEN];
  uint32_t hw_len;
  unsigned char hw_addr[ZQII_HWADDR_MAX];
  uint32_t address;    // network order
  uint32_t mask;       // network order
  uint32_t broadcast;  // network order
  uint32_t mtu;
};
void zqii_record_decode(const unsigned char* record, zqii_if_record* out);
void zqii_record_encode(const zqii_if_record* in, unsigned char* record);

// Reference-counted start: the library's mode (see zqii_mode), or -1 when
// it could not start. The argument is stored and otherwise unused.
int zqii_start(int argument);
// Drops one use; the last one stops the change thread (waiting for it,
// unless called from a client callback on that thread) and releases
// everything.
void zqii_stop();
// Loads the library's resources: 0 or -1 (called by the first zqii_start).
int zqii_init();
// The mode chosen by the first start: 0 socket requests, 1 route table and
// polling, 32/34 Windows 98/95, -1 unknown system.
int zqii_mode();

// The raw interface list (76-byte entries): the number of entries, -3 when
// *size is too small (the size needed is written back) or -1.
int zqii_get_interface_list(void* buffer, unsigned* size);
// The extended list of 580-byte records: the number of records, -3 (size
// written back), -5 (the adapter list has no data) or -1.
int zqii_get_interface_list_ex(void* buffer, unsigned* size);
// The local address of the interface toward `destination`: 0, -2 (no route,
// host unreachable) or -1.
int zqii_get_interface_to_address(const sockaddr_in* destination, sockaddr_in* local);

// Address-change clients (256 slots). The callback gets the slot number and
// the user argument. Registration: 0, or -1 when the same (address,
// callback, argument) is registered, all slots are used or the mode has no
// change detection. Removal by (address, argument): the slot number or -1;
// once it returns, the client's callback is not running and will not run
// (except when removal is called from that callback itself).
typedef void (*zqii_change_cb)(int slot, void* argument);
enum { ZQII_MAX_CLIENTS = 256 };
int register_inter2addr_change_client(uint32_t address, zqii_change_cb callback, void* argument);
int unregister_inter2addr_change_client(uint32_t address, void* argument);

// For tests: the change requests outstanding on the library's socket.
size_t zqii_pending_requests();
