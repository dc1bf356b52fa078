// The slots live beside the adapter table, keyed by the adapter's identity
// (kind 1 and its permanent MAC address), under one lock of their own.
#include "driver/vnk/vnk_module.h"

#include <array>
#include <cstring>
#include <vector>

#include "driver/klib/vnk_kdebug.h"
#include "driver/klib/vnk_klib.h"
#include "driver/vnk/vnk_driver.h"

namespace {

struct Slots {
  std::uint8_t identity[VNK_ADAPTER_ID_SIZE];
  std::array<void*, VNK_MODULE_COUNT> cxt{};
  std::array<vnk_module_cxt_destructor, VNK_MODULE_COUNT> destructor{};
};

struct Table {
  Table() { vnk_lock_init(&lock); }
  vnk_lock lock;
  std::vector<Slots> adapters;
};

// Never destroyed: an adapter may go away while the program exits.
Table& table() {
  static Table* t = new Table;
  return *t;
}

// The canonical identity of the adapter `identity` names; false when none.
bool canonical(const std::uint8_t* identity, std::uint8_t* out) {
  const vnk_adapter* a = vnk_adapter_find(identity);
  if (!a) return false;
  vnk_adapter_identity(a, out);
  return true;
}

Slots* find_locked(Table& t, const std::uint8_t* id) {
  for (Slots& s : t.adapters)
    if (std::memcmp(s.identity, id, VNK_ADAPTER_ID_SIZE) == 0) return &s;
  return nullptr;
}

}  // namespace

int vnk_module_slot_set(const std::uint8_t* identity, int module_id, void* cxt, vnk_module_cxt_destructor destructor) {
  if (module_id < 0 || module_id >= VNK_MODULE_COUNT) {
    VNK_LOG(VNK_DBG_ERROR, "%s: invalid module id (%d)\n", "vnk_filter_set_adapter_module_cxt", module_id);
    return -1;
  }
  std::uint8_t id[VNK_ADAPTER_ID_SIZE];
  if (!canonical(identity, id)) {
    VNK_LOG(VNK_DBG_ERROR, "%s: no adapter!!!\n", "vnk_filter_set_adapter_module_cxt");
    return -1;
  }
  Table& t = table();
  vnk_lock_acquire(&t.lock);
  Slots* s = find_locked(t, id);
  if (!s) {
    t.adapters.emplace_back();
    s = &t.adapters.back();
    std::memcpy(s->identity, id, sizeof id);
  }
  void* old = s->cxt[module_id];
  vnk_module_cxt_destructor old_destructor = s->destructor[module_id];
  s->cxt[module_id] = cxt;
  s->destructor[module_id] = destructor;
  vnk_lock_release(&t.lock);
  VNK_LOG(VNK_DBG_FILTER, "%s: changing opaque for module id %d from 0x%x to 0x%x\n",
          "vnk_filter_set_adapter_module_cxt", module_id,
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(old)),
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(cxt)));
  // The module's destructor takes the old value, null included.
  if (old && old_destructor) {
    old_destructor(old);
  } else if (destructor) {
    destructor(old);
  }
  return 0;
}

void* vnk_module_slot_get(const std::uint8_t* identity, int module_id) {
  if (module_id < 0 || module_id >= VNK_MODULE_COUNT) return nullptr;
  std::uint8_t id[VNK_ADAPTER_ID_SIZE];
  if (!canonical(identity, id)) return nullptr;
  Table& t = table();
  vnk_lock_acquire(&t.lock);
  Slots* s = find_locked(t, id);
  void* cxt = s ? s->cxt[module_id] : nullptr;
  vnk_lock_release(&t.lock);
  return cxt;
}

void vnk_module_identity(const std::uint8_t* mac, std::uint8_t* identity) {
  std::memset(identity, 0, VNK_ADAPTER_ID_SIZE);
  identity[0] = 1;
  std::memcpy(identity + 4, mac, 6);
}

void vnk_module_slot_clear(const std::uint8_t* identity) {
  Table& t = table();
  std::array<void*, VNK_MODULE_COUNT> cxt{};
  std::array<vnk_module_cxt_destructor, VNK_MODULE_COUNT> destructor{};
  vnk_lock_acquire(&t.lock);
  for (auto it = t.adapters.begin(); it != t.adapters.end(); ++it)
    if (std::memcmp(it->identity, identity, VNK_ADAPTER_ID_SIZE) == 0) {
      cxt = it->cxt;
      destructor = it->destructor;
      t.adapters.erase(it);
      break;
    }
  vnk_lock_release(&t.lock);
  for (int i = 0; i < VNK_MODULE_COUNT; ++i)
    if (cxt[i] && destructor[i]) destructor[i](cxt[i]);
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
