// The adapter driver's command handler and its command blocks (byte
// layouts at their offsets, little-endian, as the callers send them).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t VNK_IOCTL_GET_DRIVER_INFO = 0xd6901404;
constexpr std::uint32_t VNK_IOCTL_NIC_CMD = 0xd6081c08;
constexpr std::uint32_t VNK_IOCTL_UPDATE_KERN_CFG = 0xd6081c0c;
constexpr std::uint32_t VNK_IOCTL_RESET_STATE = 0xd6141810;
constexpr std::uint32_t VNK_IOCTL_RELEASE_PRODUCT_ADAPTERS = 0xd6041814;
constexpr std::uint32_t VNK_IOCTL_RTM_CMD = 0xd6241c18;
constexpr std::uint32_t VNK_IOCTL_SET_OK_TO_REMOVE = 0xd600101c;
constexpr std::uint32_t VNK_IOCTL_KDEBUG_CMD = 0xd6381c20;

constexpr std::size_t VNK_DRIVER_INFO_SIZE = 144;
constexpr std::size_t VNK_NIC_CMD_SIZE = 40;
constexpr std::size_t VNK_KERN_CFG_SIZE = 1434;

// Offsets in vnk_kern_cfg.
constexpr std::size_t VNK_KCFG_PRODUCT = 0;
constexpr std::size_t VNK_KCFG_MODE = 4;
constexpr std::size_t VNK_KCFG_IF_CONFIG = 8;
constexpr std::size_t VNK_KCFG_NEXT_HOP_MAC = 1360;
constexpr std::size_t VNK_KCFG_RESULT = 1366;
constexpr std::size_t VNK_KCFG_ADAPTER_ID = 1370;
constexpr std::size_t VNK_KCFG_SHORT_NAME = 1390;
constexpr std::size_t VNK_KCFG_KFORWARD = 1422;

// Offsets in vnk_if_config (addresses are host-order 32-bit integers).
constexpr std::size_t VNK_IF_CONFIG_SIZE = 1352;
constexpr std::size_t VNK_IFCFG_ADDRESS = 0;
constexpr std::size_t VNK_IFCFG_MASK = 4;
constexpr std::size_t VNK_IFCFG_SERVER = 8;
constexpr std::size_t VNK_IFCFG_MTU = 12;
constexpr std::size_t VNK_IFCFG_LEASE = 16;
constexpr std::size_t VNK_IFCFG_T1 = 20;
constexpr std::size_t VNK_IFCFG_T2 = 24;
constexpr std::size_t VNK_IFCFG_DNS_COUNT = 28;
constexpr std::size_t VNK_IFCFG_DNS = 32;
constexpr std::size_t VNK_IFCFG_DOMAIN_COUNT = 52;
constexpr std::size_t VNK_IFCFG_DOMAINS = 53;
constexpr std::size_t VNK_IFCFG_DOMAIN_SIZE = 255;
constexpr std::size_t VNK_IFCFG_WINS_COUNT = 1328;
constexpr std::size_t VNK_IFCFG_WINS = 1332;
constexpr int VNK_IFCFG_MAX_SERVERS = 5;

// The adapter's reply cache buffer holds extra_prefix + this many bytes.
constexpr std::size_t VNK_REPLY_CACHE_BASE = 1364;

// The handler the framework calls with the code and the payload (the code's
// payload length of bytes after the result byte).
int vnk_ioctl_handler(std::uint32_t code, std::uint8_t* payload);

void vnk_kcmd_get_driver_info(std::uint8_t* info);
int vnk_kcmd_update_kern_cfg(std::uint8_t* cfg);
int vnk_kcmd_reset_vnk_state(const std::uint8_t* identity);

// The configuration steps other modules provide (DHCP server, ARP proxy,
// packet forwarder). An unset step fails, so a mode that needs it reports
// its step's failure code.
struct vnk_kern_modules {
  int (*dhcp_install)(const std::uint8_t* cfg, const std::uint8_t* adapter_mac) = nullptr;
  void (*dhcp_remove)(const std::uint8_t* adapter_mac) = nullptr;
  int (*arp_install)(const std::uint8_t* cfg, const std::uint8_t* adapter_mac) = nullptr;
  void (*arp_remove)(const std::uint8_t* adapter_mac) = nullptr;
  int (*forward_install)(const std::uint8_t* cfg, const std::uint8_t* adapter_mac) = nullptr;
  void (*forward_remove)(const std::uint8_t* adapter_mac) = nullptr;
};
extern vnk_kern_modules vnk_kern_module_table;
