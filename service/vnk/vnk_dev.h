// vnk_dev: the way into the adapter driver's control device. Device naming
// by product, opening, control requests (signed with HMAC-MD5 when they
// carry input), the global device lock, and the adapter's NIC commands.
//
// Two records name the adapter device: one for signed requests (zqioctl)
// and one for the kernel message reader and the device lock (zqdev_*).
// Every call returns 0 for done and -1 for a failure with errno set (from
// the driver's result byte for a request the driver answered), unless it
// says otherwise. Called on one thread (the service's event loop, or the
// utility's only thread).
//
// The adapter utility builds the same sources (svc_vnk_utility).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wintypes/wintypes.h"

// A device record: "\Device\" and the device's name, its handle, and an open
// count (0 = closed). `preferred` is the product's own device; `name` is the
// one in use, the product-0 device while the product's does not open.
struct zqdev {
  char name[32];
  char preferred[32];
  plat::HANDLE handle;
  int count;
};

// Product ids of the adapter product table.
enum { VNK_PRODUCT_FARLINK = 0, VNK_PRODUCT_MORVANE = 1, VNK_PRODUCT_TESSALY = 2 };

// Names both records for the product ("\Device\vnk_fl", "\Device\vnk",
// "\Device\vnk_ts"); -1 for another id. For products 1 and 2 it tries the
// product's device once; when that fails the records use the product-0
// device, and every later open tries the product's device first again.
int vnk_init_devname(int product);
// The record of signed requests and the record of the ring reader and lock.
zqdev* vnk_dev_signed();
zqdev* vnk_dev_kmsg();

namespace vnk {
// Opens "\\.\" + the name after "\Device\" (SYNCHRONIZE | FILE_READ_ATTRIBUTES,
// overlapped); null on failure, logged.
plat::HANDLE _zqNTopen(const zqdev* dev);
// Opens the signed-request record once.
int priv_zqopen();
// Closes the signed-request record (the next request opens it again).
void priv_zqclose();
}  // namespace vnk

// One request on an open handle: the result byte and the code's payload
// length of bytes (copied in with bit 0x800, back with bit 0x400). 0 when
// the result byte is 0, else -1 with errno and the last error set to it
// (read as a signed byte); -1 with "_zqNTioctl: DeviceIoControl failed"
// when the driver refused the request.
int _zqNTioctl(plat::HANDLE handle, std::uint32_t code, void* payload);
// A request on the signed-request record; codes with bit 0x800 go with the
// HMAC-MD5 trailer of their payload (at most 239 bytes, else -1 before
// anything is sent).
int zqioctl(std::uint32_t code, void* payload);
// The signed request buffer for `code`'s payload: the payload followed by
// its HMAC-MD5 under the signing key (vnk_ioctl_key.h). The signed length
// (payload + 16), or -1: a payload above 239 bytes ("zqioctl: size too
// big"), or a key the digest refuses ("zqioctl: zq_md_hmac failed").
int zqioctl_sign(std::uint32_t code, const void* payload, std::uint8_t out[256]);

// Generic record operations (the kernel message reader, the lease driver).
int zqdev_open(zqdev* dev);                                 // GENERIC_READ|WRITE, opened once
int zqdev_ioctl(zqdev* dev, std::uint32_t code, void* payload);  // opens when needed
// zqioctl's request on another record (the firewall driver's signed hook).
int zqdev_zqioctl(zqdev* dev, std::uint32_t code, void* payload);
int zqdev_close(zqdev* dev);                                // -1 when not open
// The record's device lock without waiting: 1 owned, 0 held by another
// process, -1 error (EBADF when the record is not open).
int zqdev_lock(zqdev* dev);

// The named mutex "Global\" + the device name without its backslashes
// ("\Device\vnk" -> "Global\Devicevnk"), into out (at most size bytes).
void zqNTlock_name(const char* devname, char* out, std::size_t size);
// Takes the device's global lock: 1 owned (also when its last owner died),
// 0 held by another process (after waiting `seconds`), -1 error. The lock's
// handle stays open for the life of the process.
int zqNTlock(const char* devname, int seconds, int message);

// Adapter identities (20 bytes).
void vnk_adapter_id_by_name(const char* short_name, std::uint8_t id[20]);
void vnk_adapter_id_by_mac(const std::uint8_t mac[6], std::uint8_t id[20]);

// Sends a 40-byte vnk_nic_cmd (its address in the request's pointer slot);
// the driver writes the block back. zqioctl's result.
int vnk_nic_cmd_send(std::uint8_t cmd[40]);
// Whether the adapter is this driver's (the driver's answer), 0 when the
// request fails.
int vnk_util_is_vnk(const std::uint8_t id[20]);
// The adapter's 6-byte MAC in a process-wide buffer, or null.
const std::uint8_t* vnk_util_vnk_mac_addr(const std::uint8_t id[20]);
