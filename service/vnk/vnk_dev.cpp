/*
 * Opens the adapter driver's device and carries control requests to it through two static records,
 * each with its own handle. A signed request opens its record if needed, gets an HMAC appended,
 * has the length in its code raised to match, and goes out through _zqNTioctl; unsigned ones go
 * there directly. The records need names before they are opened: priv_zqopen supplies a default
 * product when vnk_init_devname has not run, the zqdev_* calls do not. The adapter commands at the
 * end are built on zqioctl.
 */
#include "service/vnk/vnk_dev.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/data/zq_md.h"
#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/devio/devio.h"
#include "platform/error/error.h"
#include "platform/sync/sync.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_ioctl_key.h"

namespace bytes = plat::bytes;

namespace {

constexpr const char* kTopic = "vnk";
// Written in the same "\Device\" form as the record names, because open_record compares it with
// them as a string.
constexpr const char* kFallback = "\\Device\\vnk_fl";

// The records open and change device separately, so one can be back on the product's device while
// the other still uses the fallback.
zqdev g_signed = {"", "", nullptr, 0};
zqdev g_kmsg = {"", "", nullptr, 0};

void set_name(char* field, const char* name) { std::snprintf(field, sizeof g_signed.name, "%s", name); }

// "\\.\" followed by the name after "\Device\".
void user_path(const char* devname, char* out, std::size_t size) {
  // The 8 is the length of "\Device\"; a name without that prefix is used whole.
  const char* p = std::strncmp(devname, "\\Device\\", 8) == 0 ? devname + 8 : devname;
  std::snprintf(out, size, "\\\\.\\%s", p);
}

plat::HANDLE open_path(const char* devname, plat::DWORD access) {
  char path[48];
  user_path(devname, path, sizeof path);
  // The record operations open with OPEN_ALWAYS, the signed-request open with
  // OPEN_EXISTING; a device is never created by an open either way.
  plat::DWORD disposition =
      access == (plat::GENERIC_READ | plat::GENERIC_WRITE) ? plat::OPEN_ALWAYS : plat::OPEN_EXISTING;
  plat::HANDLE h = plat::create_device_file(path, access, 0, nullptr, disposition,
                                            plat::FILE_FLAG_OVERLAPPED | plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  // Failure becomes null here, so callers can test the handle directly.
  return h == plat::INVALID_HANDLE_VALUE ? nullptr : h;
}

// Opens the record's product device, else the product-0 device. A record
// that fell back keeps its product's name as preferred, so the next open
// tries that device first again.
// The utility's build reports a device that does not open to its user.
#if defined(QUILLAN_BUILD_UTILITY)
#define VNK_DEV_REPORT(...) QxReportError(0, -1, __VA_ARGS__)
#else
#define VNK_DEV_REPORT(...) QX_LOG(kTopic, 1, -1, __VA_ARGS__)
#endif

void log_open_failure(const char* who, const char* devname) {
  char path[48];
  user_path(devname, path, sizeof path);
  if (who)
    VNK_DEV_REPORT("%s: Unable to open '%s'", who, path);
  else
    VNK_DEV_REPORT("Unable to open '%s'", path);
}

plat::HANDLE open_record(zqdev* dev, plat::DWORD access, const char* who) {
  // A record without a preferred name is opened by its name alone and has no fallback.
  const char* first = dev->preferred[0] ? dev->preferred : dev->name;
  plat::HANDLE h = open_path(first, access);
  if (h) {
    if (std::strcmp(dev->name, first) != 0) {
      QX_LOG(kTopic, 1, 0, "%s: '%s' opens again, leaving '%s'", __func__, first, dev->name);
      set_name(dev->name, first);
    }
    return h;
  }
  // Kept across the logging, which may change the last error, so the caller sees why the open
  // failed.
  plat::DWORD err = plat::last_error();
  log_open_failure(who, first);
  // The second try is made only for a record already moved to the fallback. With preferred
  // "\Device\vnk" and name "\Device\vnk" a failed open ends here; with name "\Device\vnk_fl" it
  // goes on.
  if (std::strcmp(first, kFallback) == 0 || !dev->preferred[0] || std::strcmp(dev->name, kFallback) != 0) {
    plat::set_last_error(err);
    return nullptr;
  }
  // The product's device did not open; the product-0 device serves this open.
  h = open_path(kFallback, access);
  if (!h) log_open_failure(who, kFallback);
  return h;
}

}  // namespace

zqdev* vnk_dev_signed() { return &g_signed; }
zqdev* vnk_dev_kmsg() { return &g_kmsg; }

// An unknown id returns before either record is touched. Handles and counts are left alone, so a
// record that is already open keeps its old handle until it is closed.
int vnk_init_devname(int product) {
  const char* name;
  switch (product) {
    case VNK_PRODUCT_FARLINK: name = "vnk_fl"; break;
    case VNK_PRODUCT_MORVANE: name = "vnk"; break;
    case VNK_PRODUCT_TESSALY: name = "vnk_ts"; break;
    default:
      QX_LOG(kTopic, 0, 0, "%s: unknow product id (%d)", __func__, product);
      return -1;
  }
  for (zqdev* d : {&g_signed, &g_kmsg}) {
    std::snprintf(d->name, sizeof d->name, "\\Device\\%s", name);
    std::snprintf(d->preferred, sizeof d->preferred, "\\Device\\%s", name);
  }
  if (product == VNK_PRODUCT_FARLINK) return 0;
  // A probe only: _zqNTopen tries just the name in use, so the result tells about the product's
  // own device, and the records stay closed.
  plat::HANDLE h = vnk::_zqNTopen(&g_signed);
  if (h) {
    plat::close_handle(h);
    return 0;
  }
  // The product's device is not there now: use the product-0 device, and try
  // the product's own again at the next open.
  QX_LOG(kTopic, 1, 0, "%s: using '%s' until '%s' opens", __func__, kFallback, g_signed.preferred);
  set_name(g_signed.name, kFallback);
  set_name(g_kmsg.name, kFallback);
  return 0;
}

plat::HANDLE vnk::_zqNTopen(const zqdev* dev) {
  plat::HANDLE h = open_path(dev->name, plat::SYNCHRONIZE | plat::FILE_READ_ATTRIBUTES);
  if (!h) {
    char path[48];
    user_path(dev->name, path, sizeof path);
    QX_LOG(kTopic, 1, -1, "vnk::_zqNTopen: Unable to open '%s'", path);
  }
  return h;
}

int vnk::priv_zqopen() {
  // The count is only ever 0 or 1, not a number of users: one priv_zqclose closes the device
  // however often it was opened.
  if (g_signed.count > 0) return 0;
  if (!g_signed.name[0]) vnk_init_devname(VNK_PRODUCT_MORVANE);
  plat::HANDLE h = open_record(&g_signed, plat::SYNCHRONIZE | plat::FILE_READ_ATTRIBUTES,
                               "vnk::priv_zqopen");
  if (!h) {
    errno = ENODEV;
    return -1;
  }
  g_signed.handle = h;
  g_signed.count = 1;
  return 0;
}

void vnk::priv_zqclose() {
  if (g_signed.count == 0) return;
  plat::close_handle(g_signed.handle);
  g_signed.handle = nullptr;
  g_signed.count = 0;
}

// Byte 0 of the buffer carries the result and the payload starts at byte 1, in both directions.
// For 0xd6901404 the length is 0x90, so 145 bytes are exchanged and, as bit 0x400 is set, 144 are
// copied back.
int _zqNTioctl(plat::HANDLE handle, std::uint32_t code, void* payload) {
  errno = 0;
  plat::set_last_error(0);
  std::uint32_t n = vnk_code_length(code);
  if (n != 0 && !payload && (code & (VNK_CODE_SIGNED | VNK_CODE_RETURNED))) {
    errno = EINVAL;
    return -1;
  }
  std::uint8_t buffer[1 + VNK_CODE_LEN_MASK];
  // A code without bit 0x800 copies nothing in, so it sends zeros rather than leftover stack
  // contents.
  std::memset(buffer, 0, sizeof buffer);
  if ((code & VNK_CODE_SIGNED) && n != 0) std::memcpy(buffer + 1, payload, n);
  plat::DWORD returned = 0;
  if (!plat::device_io_control(handle, code, buffer, n + 1, buffer, n + 1, &returned, nullptr)) {
    int e = static_cast<int>(plat::last_error());
    VNK_DEV_REPORT("_zqNTioctl: DeviceIoControl failed (errno=%d,%d)", errno, e);
    errno = EIO;
    plat::set_last_error(static_cast<plat::DWORD>(e));
    return -1;
  }
  // A result byte of 0x16 gives errno 22, and 0xFF gives -1.
  int result = static_cast<std::int8_t>(buffer[0]);
  errno = result;
  plat::set_last_error(static_cast<plat::DWORD>(result));
  // Copied before the result is judged, so a request the driver answers with an error still
  // overwrites the payload.
  if ((code & VNK_CODE_RETURNED) && n != 0) std::memcpy(payload, buffer + 1, n);
  return result == 0 ? 0 : -1;
}

namespace {

// The signing key, prepared for HMAC-MD5 at the first signed request. A key
// the digest refuses (none, or longer than a block) stays unprepared, and
// every signed request fails.
const zq_md_hmac_key* signing_key() {
  // Built once, at the first use; a later change of the key is not picked up.
  static const zq_md_hmac_key prepared = [] {
    zq_md_hmac_key k{};
    const std::string& key = vnk_ioctl_key();
    zq_md_hmac_prepare(&k, key.data(), key.size(), ZQ_MD_ID_MD5);
    return k;
  }();
  return &prepared;
}

}  // namespace

int zqioctl_sign(std::uint32_t code, const void* payload, std::uint8_t out[VNK_SIGNED_BUF]) {
  std::uint32_t n = vnk_code_length(code);
  // The signed length must fit the code's 8-bit length field: 239 + 16 = 255 just does, while 240
  // + 16 = 256 would wrap to 0.
  if (n >= VNK_SIGNED_MAX_PAYLOAD + 1) {
    QX_LOG(kTopic, 0, 0, "zqioctl: size too big (%d > %d)\n", static_cast<int>(n + VNK_DIGEST_SIZE),
            static_cast<int>(VNK_SIGNED_BUF));
    errno = EMSGSIZE;
    return -1;
  }
  static const std::uint8_t none = 0;
  if (n != 0 && !payload) {
    errno = EINVAL;
    return -1;
  }
  std::memset(out, 0, VNK_SIGNED_BUF);
  if (n != 0) std::memcpy(out, payload, n);
  // Without a payload the digest is written at out itself, so the input points to a separate byte,
  // of which none is hashed.
  if (zq_md_hmac_keyed(signing_key(), n ? out : &none, n, out + n, VNK_DIGEST_SIZE) !=
      static_cast<int>(VNK_DIGEST_SIZE)) {
    QX_LOG(kTopic, 0, 0, "zqioctl: zq_md_hmac failed\n");
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(n + VNK_DIGEST_SIZE);
}

namespace {

// A request on an open handle, signed when its code carries bit 0x800.
int signed_request(plat::HANDLE handle, std::uint32_t code, void* payload) {
  if (!(code & VNK_CODE_SIGNED)) return _zqNTioctl(handle, code, payload);
  std::uint8_t buffer[VNK_SIGNED_BUF];
  int signed_len = zqioctl_sign(code, payload, buffer);
  if (signed_len < 0) return -1;
  // The code must announce payload plus digest: 0xd6081c08 with 8 bytes goes out as 0xd6181c08
  // with 24.
  int rc = _zqNTioctl(handle, vnk_code_with_length(code, static_cast<std::uint32_t>(signed_len)), buffer);
  std::uint32_t n = vnk_code_length(code);
  // Only the caller's own length is copied, leaving the digest out. This happens for input-only
  // codes and after failures too, so the payload must be writable.
  if (n != 0) std::memcpy(payload, buffer, n);
  return rc;
}

}  // namespace

int zqioctl(std::uint32_t code, void* payload) {
  if (vnk::priv_zqopen() != 0) return -1;
  return signed_request(g_signed.handle, code, payload);
}

int zqdev_zqioctl(zqdev* dev, std::uint32_t code, void* payload) {
  if (zqdev_open(dev) != 0) return -1;
  return signed_request(dev->handle, code, payload);
}

int zqdev_open(zqdev* dev) {
  if (dev->count > 0) return 0;
  plat::HANDLE h = open_record(dev, plat::GENERIC_READ | plat::GENERIC_WRITE, nullptr);
  if (!h) {
    errno = ENODEV;
    return -1;
  }
  dev->handle = h;
  dev->count = 1;
  return 0;
}

int zqdev_ioctl(zqdev* dev, std::uint32_t code, void* payload) {
  if (zqdev_open(dev) != 0) return -1;
  return _zqNTioctl(dev->handle, code, payload);
}

// One close ends the record however many calls opened it; the next request opens it again.
int zqdev_close(zqdev* dev) {
  if (dev->count == 0) return -1;
  plat::close_handle(dev->handle);
  dev->handle = nullptr;
  dev->count = 0;
  return 0;
}

int zqdev_lock(zqdev* dev) {
  if (dev->count == 0) {
    errno = EBADF;
    return -1;
  }
  // Opening may have switched the record to another device, so the lock takes its name from the
  // device in use.
  return zqNTlock(dev->name, 0, 0);
}

void vnk_adapter_id_by_name(const char* short_name, std::uint8_t id[VNK_ADAPTER_ID_SIZE]) {
  std::memset(id, 0, VNK_ADAPTER_ID_SIZE);
  bytes::put_le32(id, VNK_ID_BY_NAME);
  // At most 15 bytes are taken, so the zeroed 16-byte field stays terminated.
  std::size_t len = short_name ? strnlen(short_name, VNK_ID_NAME_MAX) : 0;
  std::memcpy(id + VNK_ID_VALUE, short_name, len);
}

void vnk_adapter_id_by_mac(const std::uint8_t mac[6], std::uint8_t id[VNK_ADAPTER_ID_SIZE]) {
  std::memset(id, 0, VNK_ADAPTER_ID_SIZE);
  bytes::put_le32(id, VNK_ID_BY_MAC);
  std::memcpy(id + VNK_ID_VALUE, mac, 6);
}

int vnk_nic_cmd_send(std::uint8_t cmd[VNK_NIC_CMD_SIZE]) {
  std::uint8_t slot[8];
  // The request carries only the block's address; the block must stay valid during the call and
  // receives the reply itself.
  bytes::put_le64(slot, vnk_user_pointer(cmd));
  return zqioctl(VNK_IOCTL_NIC_CMD, slot);
}

int vnk_util_is_vnk(const std::uint8_t id[VNK_ADAPTER_ID_SIZE]) {
  std::uint8_t cmd[VNK_NIC_CMD_SIZE] = {};
  std::memcpy(cmd + VNK_NIC_ID, id, VNK_ADAPTER_ID_SIZE);
  bytes::put_le32(cmd + VNK_NIC_CMD, VNK_NIC_IS_VNK);
  if (vnk_nic_cmd_send(cmd) != 0) return 0;
  return static_cast<int>(bytes::le32(cmd + VNK_NIC_REPLY));
}

// An id that already holds a MAC is answered without the driver. The next successful call
// overwrites the returned buffer, so copy it to keep it.
const std::uint8_t* vnk_util_vnk_mac_addr(const std::uint8_t id[VNK_ADAPTER_ID_SIZE]) {
  static std::uint8_t mac[6];
  if (bytes::le32(id) == VNK_ID_BY_MAC) {
    std::memcpy(mac, id + VNK_ID_VALUE, 6);
    return mac;
  }
  std::uint8_t cmd[VNK_NIC_CMD_SIZE] = {};
  std::memcpy(cmd + VNK_NIC_ID, id, VNK_ADAPTER_ID_SIZE);
  bytes::put_le32(cmd + VNK_NIC_CMD, VNK_NIC_GET_MAC);
  // The reply word is read as signed: a negative one means no address, even though the request
  // itself succeeded.
  if (vnk_nic_cmd_send(cmd) != 0 || static_cast<std::int32_t>(bytes::le32(cmd + VNK_NIC_REPLY)) < 0) return nullptr;
  // Bytes 1-4 come back in the length field, bytes 5-6 in the pointer slot.
  std::memcpy(mac, cmd + VNK_NIC_LEN, 4);
  std::memcpy(mac + 4, cmd + VNK_NIC_PTR, 2);
  return mac;
}
