// vnk_cfgmgr: puts one lease configuration onto the virtual adapter. The
// configuration goes to the adapter driver, which reserves an adapter and
// serves it by DHCP; then DHCP is renewed on the adapter, the interface list
// polled until the leased address shows, a static address assigned at half
// the time-out, and the configuration given up at the time-out. Timers run
// on the environment given to vnk_cfgmgr_set_env (its clock). Event-loop
// thread only. Log topic "vnk". Results 0 ok, 1 failed.
#pragma once

#include <cstdint>

#include "service/lease/hl_mngr.h"

struct T_env;
struct vnk_cfg_cxt;

// Context flags.
enum : std::uint32_t {
  VNK_CFG_TIMED_OUT = 0x1,
  VNK_CFG_TIMEOUT_ARMED = 0x4,
  VNK_CFG_HALF_ARMED = 0x8,
  VNK_CFG_POLL_ARMED = 0x10,
  VNK_CFG_KERNEL_SET = 0x20,
  VNK_CFG_DHCP_SET = 0x40,
  VNK_CFG_FWD_POLL = 0x80,
};

// The configuration block's size and offsets (little-endian).
constexpr int VNK_KERN_CFG_SIZE = 1434;
constexpr int VNK_IF_CONFIG_SIZE = 1352;
enum {
  VNK_KCFG_PRODUCT = 0,
  VNK_KCFG_MODE = 4,
  VNK_KCFG_IF_CONFIG = 8,
  VNK_KCFG_NEXT_HOP_MAC = 1360,
  VNK_KCFG_RESULT = 1366,
  VNK_KCFG_ADAPTER_ID = 1370,
  VNK_KCFG_SHORT_NAME = 1390,
  VNK_KCFG_KFORWARD = 1422,
};
// Mode bits.
enum { VNK_KMODE_RESERVE = 1, VNK_KMODE_DHCP = 2, VNK_KMODE_ARP = 4, VNK_KMODE_FORWARD = 0x10 };
constexpr std::uint32_t VNK_IOCTL_UPDATE_KERN_CFG = 0xd6081c0c;
constexpr std::uint32_t VNK_IOCTL_RELEASE_PRODUCT_ADAPTERS = 0xd6041814;

typedef void (*vnk_cfgmgr_cb)(int result, void* argument);
struct vnk_fwd_request {
  vnk_packet_handler handler;  // null: no forward slot
  void* opaque;
  int extra_prefix;
};

void vnk_cfgmgr_set_env(T_env* env);
// Called on the loop thread when the adapter's ring ends (its driver
// stopped): every configuration on the adapter is gone with it. Set before
// vnk_cfgmgr_init. With traps on, the next apply starts a new ring reader.
void vnk_cfgmgr_set_device_end(void (*ended)(void));
// Time-out in seconds, poll interval in ms, kernel traps on/off, product.
int vnk_cfgmgr_init(int timeout_s, int poll_ms, int traps, int product_id);
int vnk_cfgmgr_fini();
vnk_cfg_cxt* vnk_cfgmgr_allocate(const vnk_if_config* config, const std::uint8_t* next_hop_mac,
                                 const vnk_fwd_request* forward, vnk_cfgmgr_cb callback, void* argument);
// Asynchronous: the callback follows a 0 exactly once (0 the adapter shows
// the leased address, 1 time-out); never after a 1.
int vnk_cfgmgr_apply_cfg(vnk_cfg_cxt* cxt);
int vnk_cfgmgr_release(vnk_cfg_cxt* cxt);
int vnk_cfgmgr_update_nexthop(vnk_cfg_cxt* cxt, const std::uint8_t mac[6]);
int vnk_cfgmgr_inject_packet(vnk_cfg_cxt* cxt, const void* packet, int length);
// Makes the driver release every adapter of the product.
int vnk_cfgmgr_selective_reset(int product_id);

// Accessors.
const std::uint8_t* vnk_cfgmgr_adapter_id(const vnk_cfg_cxt* cxt);
const std::uint8_t* vnk_cfgmgr_adapter_mac(const vnk_cfg_cxt* cxt);
int vnk_cfgmgr_if_index(const vnk_cfg_cxt* cxt);  // -1 for none
// The adapter's instance number (its WMI index), -1 while unknown.
int vnk_cfgmgr_instance_number(const vnk_cfg_cxt* cxt);
const char* vnk_cfgmgr_short_name(const vnk_cfg_cxt* cxt);
std::uint32_t vnk_cfgmgr_flags(const vnk_cfg_cxt* cxt);
// The NetCfgInstanceId of an adapter instance number (malloc'd), or null.
char* vnk_cfgmgr_get_net_cfg_instance_id(int instance);
// The product's hardware id ("zq_flvnk", "zq_vnk", "zq_tsvnk") or null.
const char* vnk_cfgmgr_hardware_id(int product_id);
const char* vnk_cfgmgr_product_name(int product_id);

// The 1352-byte interface configuration as the driver reads it.
void vnk_cfgmgr_encode_if_config(const vnk_if_config* config, std::uint8_t out[VNK_IF_CONFIG_SIZE]);
