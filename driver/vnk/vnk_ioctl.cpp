/*
 * Dispatches the adapter driver's commands and runs the configuration ones. The handler rejects
 * codes without the layout bit, then acts either on the payload itself or, for NIC and
 * configuration commands, on a kernel copy of a block whose user address the payload carries. A
 * configuration update reserves or finds an adapter, then runs the module steps its mode bits
 * select through the hook table; the first failure undoes the steps already done. Reset releases
 * the adapter and calls the same remove hooks.
 */
#include "driver/vnk/vnk_ioctl.h"

#include <cstring>

#include "driver/klib/vnk_kdebug.h"
#include "driver/klib/vnk_klib.h"
#include "driver/vnk/vnk_arp.h"
#include "driver/vnk/vnk_dhcp.h"
#include "driver/vnk/vnk_driver.h"
#include "driver/vnk/vnk_filter.h"
#include "driver/vnk/vnk_kforward.h"
#include "driver/vnk/vnk_nic.h"
#include "driver/vnk/vnk_rtm.h"
#include "platform/base/bytes.h"

namespace bytes = plat::bytes;

// The two forwarder hooks start out null and are filled by vnk_kforward_register_module. Until
// that has run, a configuration with mode bit 0x10 ends in -500.
vnk_kern_modules vnk_kern_module_table = {
    vdhcp_kern_cfg_install, vdhcp_kern_cfg_remove, virtual_arp_proxy_kern_cfg_install,
    virtual_arp_proxy_kern_cfg_remove, nullptr, nullptr,
};

namespace {

constexpr const char kProduct[] = "Zorquin Loomwire";
// Tested as a bit, not compared as a version: 0xd6901404 & 0x1000 is nonzero, as it is for the
// other codes in the header.
constexpr std::uint32_t kCurrentLayout = 0x1000;

}  // namespace

void vnk_kcmd_get_driver_info(std::uint8_t* info) {
  bytes::put_le32(info, 6);
  bytes::put_le32(info + 4, 1);
  bytes::put_le32(info + 8, 833003022);
  bytes::put_le32(info + 12, 0);
  // The name and its NUL; the rest of the field stays as sent.
  std::memcpy(info + 16, kProduct, sizeof kProduct);
}

// Returns 0 on each path, so callers must read the outcome from VNK_KCFG_RESULT: 0 for success,
// -100 for an empty mode, -200 for no adapter, and -300 to -600 for the step that failed.
int vnk_kcmd_update_kern_cfg(std::uint8_t* b) {
  auto set_result = [b](int r) { bytes::put_le32(b + VNK_KCFG_RESULT, static_cast<std::uint32_t>(r)); };
  set_result(-1);
  int product = static_cast<int>(bytes::le32(b + VNK_KCFG_PRODUCT));
  std::uint32_t mode = bytes::le32(b + VNK_KCFG_MODE);
  VNK_LOG(VNK_DBG_IOCTL, "%s: entered (mode_bits = 0x%x %s)\n", "vnk_kcmd_update_kern_cfg", mode,
          vnk_product_name(product));
  if (mode == 0) {
    VNK_LOG(VNK_DBG_ERROR, "%s: all update modifiers are off\n", "vnk_kcmd_update_kern_cfg");
    set_result(-100);
    return 0;
  }
  // Bit 0 chooses between a new adapter for the product and the existing one named in the block.
  // Mode 0x13, for example, reserves an adapter, then installs DHCP and the forwarder but no ARP
  // proxy.
  const bool reserve = mode & 0x1;
  vnk_adapter_ref a(reserve ? vnk_adapter_mgr_reserve_adapter(product)
                            : vnk_adapter_mgr_find_adapter(b + VNK_KCFG_ADAPTER_ID));
  if (!a) {
    VNK_LOG(VNK_DBG_VNIC, "%s: failed to obtain vnk instance\n", "vnk_kcmd_update_kern_cfg");
    set_result(-200);
    return 0;
  }
  std::uint8_t identity[VNK_ADAPTER_ID_SIZE];
  std::memcpy(identity, a->identity, sizeof identity);
  // The hooks receive just the MAC, which sits behind the first four bytes of the identity.
  const std::uint8_t* mac = identity + 4;
  const vnk_kern_modules& m = vnk_kern_module_table;
  // These flags record the completed steps, so the failure path removes nothing that this call did
  // not install.
  bool dhcp = false, arp = false, forward = false, cache = false;
  int failure = 0;
  if (mode & 0x2) {
    if (m.dhcp_install && m.dhcp_install(b, mac) == 0) {
      dhcp = true;
    } else {
      VNK_LOG(VNK_DBG_VNIC, "%s: failed to instruct vdhcp\n", "vnk_kcmd_update_kern_cfg");
      failure = -300;
    }
  }
  // A failure skips the steps after it, which keeps the first failure code as the one reported.
  if (!failure && (mode & 0x4)) {
    if (m.arp_install && m.arp_install(b, mac) == 0) {
      arp = true;
    } else {
      VNK_LOG(VNK_DBG_VNIC, "%s: failed to instruct virtual arp proxy\n", "vnk_kcmd_update_kern_cfg");
      failure = -400;
    }
  }
  if (!failure && (mode & 0x10)) {
    if (m.forward_install && m.forward_install(b, mac) == 0) {
      forward = true;
    } else {
      VNK_LOG(VNK_DBG_VNIC, "%s: failed to instruct packet forwarder\n", "vnk_kcmd_update_kern_cfg");
      failure = -500;
    }
  }
  if (!failure && reserve) {
    // The same bound as the forwarder's: the cache holds a reply behind
    // the prefix.
    std::int32_t extra = static_cast<std::int32_t>(bytes::le32(b + VNK_KCFG_KFORWARD + 4));
    // The sign is checked before the cast to size_t, where a negative prefix would turn into a
    // huge size. A prefix of 20 gives a buffer of 1364 + 20 = 1384 bytes.
    if (extra >= 0 && extra <= VNK_KFORWARD_MAX_EXTRA_PREFIX &&
        vnk_filter_allocate_cache_buf(identity, VNK_REPLY_CACHE_BASE + std::size_t(extra)) == 0) {
      cache = true;
    } else {
      VNK_LOG(VNK_DBG_VNIC, "%s: failed to allocate reply cache\n", "vnk_kcmd_update_kern_cfg");
      failure = -600;
    }
  }
  if (failure) {
    if (dhcp && m.dhcp_remove) m.dhcp_remove(mac);
    if (arp && m.arp_remove) m.arp_remove(mac);
    if (forward && m.forward_remove) m.forward_remove(mac);
    if (cache) vnk_filter_release_cache_buf(identity);
    // An adapter that was found rather than reserved stays in place; the failed update did not
    // create it.
    if (reserve) vnk_adapter_mgr_release_adapter(identity);
    set_result(failure);
    return 0;
  }
  // The link goes up after the requested steps have succeeded, so the host does not start sending
  // on a half-configured adapter.
  vnk_nic_indicate_link_status_change(true, identity);
  set_result(0);
  VNK_LOG(VNK_DBG_VNIC, "%s: completed kernel modules configurations \n", "vnk_kcmd_update_kern_cfg");
  // The caller of a reserve does not know yet which adapter it got, so the identity and name go
  // back in the block. Clearing the field first pads a shorter name with NULs.
  if (reserve) {
    std::memcpy(b + VNK_KCFG_ADAPTER_ID, identity, VNK_ADAPTER_ID_SIZE);
    std::memset(b + VNK_KCFG_SHORT_NAME, 0, 32);
    std::memcpy(b + VNK_KCFG_SHORT_NAME, a->short_name, strnlen(a->short_name, sizeof a->short_name));
  }
  return 0;
}

// An identity that matches no adapter returns 0, the same as a completed reset.
int vnk_kcmd_reset_vnk_state(const std::uint8_t* identity) {
  std::uint8_t id[VNK_ADAPTER_ID_SIZE];
  {
    vnk_adapter_ref a(vnk_adapter_mgr_find_adapter(identity));
    if (!a) return 0;
    // The identity is copied because the reference ends with this scope, before the adapter is
    // released, and the steps below still need it.
    std::memcpy(id, a->identity, sizeof id);
  }
  vnk_adapter_mgr_release_adapter(id);
  const vnk_kern_modules& m = vnk_kern_module_table;
  if (m.dhcp_remove) m.dhcp_remove(id + 4);
  if (m.arp_remove) m.arp_remove(id + 4);
  if (m.forward_remove) m.forward_remove(id + 4);
  vnk_filter_release_cache_buf(id);
  return 0;
}

// Returns -1 for a code without the layout bit, 12 when memory runs out, 14 when a copy from or to
// the caller fails, and 22 for an unknown code.
int vnk_ioctl_handler(std::uint32_t code, std::uint8_t* payload) {
  if (!(code & kCurrentLayout)) {
    VNK_LOG(VNK_DBG_IOCTL, "%s: received ioctl with older data struct. aborting ioctl\n", "vnk_ioctl_handler");
    return -1;
  }
  if (code != VNK_IOCTL_KDEBUG_CMD) VNK_LOG(VNK_DBG_IOCTL, "%s:received ioctl cmd=0x%x\n", "vnk_ioctl_handler", code);
  switch (code) {
    case VNK_IOCTL_GET_DRIVER_INFO:
      vnk_kcmd_get_driver_info(payload);
      return 0;
    case VNK_IOCTL_NIC_CMD: {
      // A block that cannot be read is not acted on: the command fails with
      // 14 instead of running on zeros.
      std::uint64_t user = bytes::le64(payload);
      std::uint8_t block[VNK_NIC_CMD_SIZE] = {};
      if (zqdrv_copyin(user, block, sizeof block, "kernel cmd - nic cmd")) return 14;
      vnk_nic_handle_cmd(block);
      return zqdrv_copyout(block, user, sizeof block, "kernel cmd - nic cmd") ? 14 : 0;
    }
    case VNK_IOCTL_UPDATE_KERN_CFG: {
      std::uint64_t user = bytes::le64(payload);
      // At 1434 bytes the block is taken from the heap, because kernel stacks are small.
      auto* block = static_cast<std::uint8_t*>(vnk_kalloc(VNK_KERN_CFG_SIZE, "vnk_ioctl_handler"));
      if (!block) {
        VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate memory", "vnk_ioctl_handler");
        return 12;
      }
      std::memset(block, 0, VNK_KERN_CFG_SIZE);
      int r = zqdrv_copyin(user, block, VNK_KERN_CFG_SIZE, "kernel cmd - update kernel configuration");
      if (r == 0) {
        // The return value carries nothing here; the outcome is in the block, which is copied back
        // after a failed configuration too.
        vnk_kcmd_update_kern_cfg(block);
        r = zqdrv_copyout(block, user, VNK_KERN_CFG_SIZE, "kernel cmd - update kernel configuration");
      }
      vnk_kfree(block, VNK_KERN_CFG_SIZE, "vnk_ioctl_handler");
      return r ? 14 : 0;
    }
    case VNK_IOCTL_RESET_STATE:
      return vnk_kcmd_reset_vnk_state(payload);
    case VNK_IOCTL_RELEASE_PRODUCT_ADAPTERS:
      vnk_adapter_mgr_release_product_adapters(static_cast<int>(bytes::le32(payload)));
      return 0;
    case VNK_IOCTL_RTM_CMD:
      return vnk_rtm_handle_cmd(payload);
    case VNK_IOCTL_SET_OK_TO_REMOVE:
      return vnk_driver_set_ok_to_remove_device();
    case VNK_IOCTL_KDEBUG_CMD:
      return vnk_kdebug_handle_cmd(payload);
    default:
      vnk_klog("vnk", 0, 1, 0, "Received unknown ioctl (0x%x)\n", code);
      return 22;
  }
}
