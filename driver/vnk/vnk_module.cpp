/*
 * Passes module-context calls on to the adapter's filter layer, builds adapter identities from MAC
 * addresses and logs frames as hex.
 */
#include "driver/vnk/vnk_module.h"

#include <array>
#include <cstring>
#include <vector>

#include "driver/klib/vnk_kdebug.h"
#include "driver/klib/vnk_klib.h"
#include "driver/vnk/vnk_driver.h"
#include "driver/vnk/vnk_filter.h"

int vnk_module_slot_set(const std::uint8_t* identity, int module_id, void* cxt, vnk_module_cxt_destructor destructor) {
  return vnk_filter_set_adapter_module_cxt(identity, module_id, cxt, destructor);
}

void* vnk_module_slot_get(const std::uint8_t* identity, int module_id) {
  return vnk_filter_get_adapter_module_cxt(identity, module_id);
}

// Byte 0 holds the kind, bytes 4 to 9 the MAC, and the memset leaves the rest zero.
void vnk_module_identity(const std::uint8_t* mac, std::uint8_t* identity) {
  std::memset(identity, 0, VNK_ADAPTER_ID_SIZE);
  identity[0] = 1;
  std::memcpy(identity + 4, mac, 6);
}

void vnk_dump_packet(std::uint32_t topics, const std::uint8_t* data, std::size_t length) {
  if (!vnk_kdebug_on(topics)) return;
  for (std::size_t at = 0; at < length; at += 16) {
    char line[16 * 3 + 1];
    std::size_t n = 0;
    for (std::size_t i = at; i < length && i < at + 16; ++i) {
      static const char hex[] = "0123456789abcdef";
      line[n++] = hex[data[i] >> 4];
      line[n++] = hex[data[i] & 0xF];
      line[n++] = ' ';
    }
    line[n] = 0;
    vnk_kdebug_printf("%04x: %s\n", static_cast<unsigned>(at), line);
  }
}
