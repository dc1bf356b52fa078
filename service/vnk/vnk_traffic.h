// vnk_traffic: the packet path between the adapter driver and the tunnel.
// Forward slots name the receiver of outbound packets (trap records of the
// driver's ring); injection hands inbound packets to the adapter. Every call
// runs on the service's event-loop thread.
#pragma once

#include <cstdint>

#include "service/lease/hl_mngr.h"  // vnk_packet_desc, vnk_packet_handler

constexpr int VNK_TRAFFIC_FWD_SLOTS = 10;       // slot 0 is never handed out
constexpr int VNK_TRAFFIC_MAX_INJECT = 65536;   // largest packet injected

// Table set-up (stores the polling switch, zeroes the table) and shutdown
// (frees every slot's lock, zeroes the table). The service polls never: 0.
void vnk_traffic_fwd_setup(int polling);
void vnk_traffic_fwd_shutdown();

// A slot for the receiver → 1..9, or -1 ("no open slots").
int vnk_traffic_fwd_create_cxt(vnk_packet_handler handler, void* opaque, int extra_prefix);
// Frees the slot (handler and opaque cleared under its lock). A number
// outside 0..9 is refused with a log line.
void vnk_traffic_fwd_release_cxt(int slot);
// Fills the 12-byte forwarder block of the configuration request
// (vnk_kforward_cfg: slot, extra prefix, backlog flag) → 0 or -1 (a number
// outside 0..9).
int vnk_traffic_fwd_init_data(int slot, std::uint8_t out[12]);
// Hands a 12-byte forward context's packet to its slot's handler: `data`
// holds the context's extra prefix of free bytes, then the packet; `length`
// counts both. A context naming no slot in use, or an extra prefix outside
// 0..length, drops the packet with a log line.
void vnk_traffic_fwd_do(const std::uint8_t cxt[12], char* data, int length);
// Stops a slot's forward polling. Polling is never switched on in the
// service, so this only logs that it is disabled.
void vnk_traffic_fwd_stop_polling(int slot);
// Injects one inbound packet into the adapter (NIC command 3, one signed
// request carrying the packet's address) → 0 or -1. At most
// VNK_TRAFFIC_MAX_INJECT bytes; a negative length is refused too.
int vnk_traffic_fwd_inject_pkt(const std::uint8_t adapter_id[20], const void* packet, int length);

// Record callback of the adapter's ring (yxkmsg_record_cb): parses a trap
// record and forwards its packet; a malformed record is dropped with a log
// line.
void vnk_trap(void* data, int length, int type);

// Starts the adapter's trap reader once per process: opens the ring's
// device record, takes its global lock without waiting and starts yxkmsg
// with vnk_trap on `env` → 0 or -1 (logged). A later call returns 0 while
// the reader runs. When the driver ends the ring (it stopped), the device
// record is closed and `ended` (optional) is called on the loop thread; a
// later call starts a new reader.
int vnk_traffic_start_trap_reader(struct T_env* env, void (*ended)(void) = nullptr);
