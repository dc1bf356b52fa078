// The packet forwarder: module 2 of the IP outbound chain. Each IPv4
// packet of the host becomes a trap record of the kernel message ring,
// read by the service.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/klib/vnk_klib.h"
#include "driver/vnk/vnk_filter.h"

constexpr std::uint32_t VNK_TRAP_FORWARD_PACKET = 0;
constexpr std::size_t VNK_KFORWARD_CFG_SIZE = 12;
constexpr std::size_t VNK_KFORWARD_TRAP_CXT_SIZE = 12;
constexpr std::size_t VNK_KFORWARD_MAX_PACKET = 1350;
// The largest extra prefix accepted: room for any reader's frame header
// (the service asks for 20) while every record still fits the ring.
constexpr int VNK_KFORWARD_MAX_EXTRA_PREFIX = 256;

struct vnk_kforward_cxt {
  int receiver_id = 0;
  int extra_prefix = 0;
  vnk_list* backlog = nullptr;
  vnk_lock backlog_lock;
};

// Installs the context from a 12-byte vnk_kforward_cfg; 0 or -1.
int vnk_kforward_prepare(const std::uint8_t* identity, const std::uint8_t* cfg);
int vnk_kforward_stop(const std::uint8_t* identity);
int vnk_kforward_filter(vnk_filter_cxt* cxt);
// NIC command 4: bit 0 a buffer was copied, bit 1 more remain.
int vnk_kforward_poll_for_packet(const std::uint8_t* identity, std::uint64_t user_address, std::uint32_t length);
void vnk_kforward_cxt_destructor(void* cxt);
// The configuration command's hooks for mode bit 0x10.
void vnk_kforward_register_module();
