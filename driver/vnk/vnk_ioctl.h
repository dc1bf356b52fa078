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
