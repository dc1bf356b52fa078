// The adapters' module-context slots as the DHCP server and the ARP proxy
// reach them: slot 0 holds the DHCP server's context, slot 1 the ARP
// proxy's, slot 2 the packet forwarder's.
//
// What callers may rely on:
// - vnk_module_slot_set replaces the slot of the adapter that `identity`
//   names (a 20-byte vnk_adapter_id): the old value is handed to the
//   destructor given with the new one (null is fine for both), then the new
//   value is stored. 0, or -1 for a bad module id or when no adapter
//   matches; on -1 nothing is stored and the caller still owns `cxt`.
// - vnk_module_slot_get reads the slot (null when empty, for a bad id or
//   when no adapter matches). The pointer stays valid until the slot is
//   replaced; the packet filters read it under the adapter's lock.
// Both are the adapter's own slots (vnk_filter_set_adapter_module_cxt and
// vnk_filter_get_adapter_module_cxt); the adapter's destructor empties them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/vnk/vnk_adapter.h"  // the module ids


using vnk_module_cxt_destructor = void (*)(void* cxt);

int vnk_module_slot_set(const std::uint8_t* identity, int module_id, void* cxt, vnk_module_cxt_destructor destructor);
void* vnk_module_slot_get(const std::uint8_t* identity, int module_id);

// The identity of the adapter with this permanent MAC address (kind 1).
void vnk_module_identity(const std::uint8_t* mac, std::uint8_t* identity);

// Logs `length` bytes of a frame as hex lines of 16 bytes when any of
// `topics` is enabled.
void vnk_dump_packet(std::uint32_t topics, const std::uint8_t* data, std::size_t length);
