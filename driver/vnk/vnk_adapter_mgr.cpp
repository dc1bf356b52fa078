/*
 * Keeps the driver's virtual adapters in one list guarded by g_mgr_lock, from creation through
 * lookup and reservation to destruction. Find and reserve share one walk, iterate, which asks a
 * match callback about the adapters in turn and takes a reference on the first hit. Destruction
 * unlinks the adapter first, so no new reference can be taken, then waits for the old ones before
 * freeing. Being in use is a flag apart from the references: reserve sets it, release clears it,
 * and vnk_adapter_put leaves it alone.
 */
#include <cstring>
#include <new>
#include <thread>

#include "driver/klib/vnk_kdebug.h"
#include "driver/vnk/vnk_adapter.h"
#include "driver/vnk/vnk_miniport.h"
#include "driver/vnk/vnk_nic.h"
#include "platform/base/bytes.h"

namespace bytes = plat::bytes;

namespace {

// Null means the manager is not set up. g_mgr_lock guards the list's contents, but init and fini
// change the pointer itself without it, so neither may overlap with other manager calls.
vnk_list* g_adapters = nullptr;
vnk_lock g_mgr_lock;

// The NIC teardown comes first because it is handed the still constructed object; the block is
// then freed with the size it was allocated with. It also serves as the list's element destructor.
void adapter_destruct(void* p) {
  auto* a = static_cast<vnk_adapter*>(p);
  vnk_nic_adapter_destructor(a);
  a->~vnk_adapter();
  vnk_kfree(a, sizeof(vnk_adapter), "vnk_adapter_mgr_destroy_adapter");
}

// Match callbacks: 0 stops the walk at the adapter.
int find_and_set_mac(vnk_adapter* a, const void* arg) {
  // The identity starts with a little-endian kind, and its key follows at byte 4. Bytes 01 00 00
  // 00 and then six MAC bytes select by permanent MAC; kind 2 selects by name. With another kind r
  // stays 1, so nothing matches.
  const auto* id = static_cast<const std::uint8_t*>(arg);
  int r = 1;
  vnk_lock_acquire(&a->lock);
  std::uint32_t kind = bytes::le32(id);
  if (kind == 1) {
    r = std::memcmp(a->permanent_mac, id + 4, 6) == 0 ? 0 : 1;
  } else if (kind == 2) {
    // The name field may lack its NUL: it ends with the field.
    std::size_t n = strnlen(reinterpret_cast<const char*>(id + 4), 16);
    // Lengths are compared first, so a prefix is no match: "ab" (n = 2) does not find "abc"
    // (length 3). As n is at most 16, a longer short_name cannot be found by name.
    r = n == std::strlen(a->short_name) && std::memcmp(a->short_name, id + 4, n) == 0 ? 0 : 1;
  }
  vnk_lock_release(&a->lock);
  return r;
}

int find_and_reserve_available_adapter(vnk_adapter* a, const void*) {
  int r = 1;
  vnk_lock_acquire(&a->lock);
  // Test and set happen under one hold of the adapter's lock, so two callers cannot both reserve
  // the same adapter. One marked as halting is passed over.
  if (!(a->flags & VNK_ADAPTER_IN_USE) && !(a->flags & VNK_ADAPTER_HALT)) {
    a->flags |= VNK_ADAPTER_IN_USE;
    r = 0;
  }
  vnk_lock_release(&a->lock);
  if (r == 0) VNK_LOG(VNK_DBG_VNIC, "%s: adapter %s is not in use \n", "find_and_reserve_available_adapter", a->short_name);
  return r;
}

// Walks the list under the manager lock; the adapter found gets a reference.
vnk_adapter* iterate(int (*match)(vnk_adapter*, const void*), const void* arg) {
  vnk_adapter* found = nullptr;
  vnk_lock_acquire(&g_mgr_lock);
  for (vnk_list_node* n = vnk_list_first(g_adapters); n; n = vnk_list_next(n)) {
    auto* a = static_cast<vnk_adapter*>(vnk_list_data(n));
    if (match(a, arg) == 0) {
      // The reference must be taken before the manager lock is released. Destroy unlinks under the
      // same lock and then waits for the count, so it either sees this reference or has already
      // hidden the adapter from the walk.
      a->refs.fetch_add(1);
      found = a;
      break;
    }
  }
  vnk_lock_release(&g_mgr_lock);
  VNK_LOG(VNK_DBG_VNIC, "%s: completed and found %s\n", "vnk_adapter_mgr_iterate", found ? found->short_name : "none");
  return found;
}

// Takes the adapter's lock itself, so the caller must not hold it, and must keep the adapter alive
// through a reference or the manager lock. Without force an unused adapter is only logged; the
// result is 0 either way.
int release_do(vnk_adapter* a, bool force) {
  vnk_lock_acquire(&a->lock);
  if ((a->flags & VNK_ADAPTER_IN_USE) || force) {
    a->flags &= ~VNK_ADAPTER_IN_USE;
    vnk_indicate_link_status_change(false, a);
    a->flags &= ~VNK_ADAPTER_LINK_UP;
    VNK_LOG(VNK_DBG_VNIC, "%s: is no longer in use \n", a->short_name);
  } else {
    VNK_LOG(VNK_DBG_ERROR, "%s: tried to release an unused adapter %s \n", "Zorquin Loomwire", a->short_name);
  }
  vnk_lock_release(&a->lock);
  return 0;
}

}  // namespace

int vnk_adapter_mgr_init() {
  VNK_LOG(VNK_DBG_VNIC | VNK_DBG_INIT, "%s: initializing adapters manager\n", "vnk_adapter_mgr_init");
  // The lock is set up before the list exists, so code that sees a non-null g_adapters can rely on
  // it.
  vnk_lock_init(&g_mgr_lock);
  g_adapters = vnk_list_create(adapter_destruct);
  if (!g_adapters) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to initialize adapters manager\n", "vnk_adapter_mgr_init");
    return -1;
  }
  VNK_LOG(VNK_DBG_VNIC | VNK_DBG_INIT, "%s: completed successfully\n", "vnk_adapter_mgr_init");
  return 0;
}

void vnk_adapter_mgr_fini() {
  VNK_LOG(VNK_DBG_VNIC | VNK_DBG_INIT, "%s: destroying adapters manager\n", "vnk_adapter_mgr_fini");
  if (!g_adapters) {
    VNK_LOG(VNK_DBG_INIT, "%s: adapters manager not initialized - nothing to do \n", "vnk_adapter_mgr_fini");
    return;
  }
  int n = vnk_list_count(g_adapters);
  if (n) VNK_LOG(VNK_DBG_ERROR, "%s: called while there are %d adapters in use\n", "vnk_adapter_mgr_fini", n);
  vnk_list_destroy(g_adapters);
  // With the pointer null again, a second call returns early and vnk_adapter_mgr_num_of_adapters
  // gives 0.
  g_adapters = nullptr;
}

vnk_adapter* vnk_adapter_mgr_create_adapter(plat::ndis::NDIS_HANDLE ndis) {
  auto* a = static_cast<vnk_adapter*>(vnk_kalloc(sizeof(vnk_adapter), "vnk_adapter_mgr_create_adapter"));
  if (!a) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to allocate memory for adapter context\n", "vnk_adapter_mgr_create_adapter");
    return nullptr;
  }
  // The pool gives raw memory, so placement new is what applies the members' default values. It
  // also means the destructor has to be called by hand before the block is freed.
  new (a) vnk_adapter;
  // When this fails, only the C++ destructor and the free undo the work;
  // vnk_nic_adapter_destructor runs just for adapters whose construction succeeded.
  if (vnk_nic_adapter_constructor(a, ndis) != 0) {
    a->~vnk_adapter();
    vnk_kfree(a, sizeof(vnk_adapter), "vnk_adapter_mgr_create_adapter");
    return nullptr;
  }
  vnk_lock_acquire(&g_mgr_lock);
  // From here other threads can find the adapter, which is why it is fully constructed first.
  bool added = vnk_list_insert_head(g_adapters, a) != nullptr;
  vnk_lock_release(&g_mgr_lock);
  if (!added) {
    VNK_LOG(VNK_DBG_ERROR, "%s:failed to add adapter to adapter manager", "vnk_adapter_mgr_add_adapter");
    adapter_destruct(a);
    return nullptr;
  }
  // The cast keeps the low 32 bits of the pointer: 0xFFFF800012345678 is logged as 0x12345678.
  VNK_LOG(VNK_DBG_VNIC, "%s: added adapter 0x%x to adapter manager (product id = %d)\n", "vnk_adapter_mgr_add_adapter",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(a)), a->product);
  // The creator gets the pointer without a reference and must not give one back with
  // vnk_adapter_put.
  return a;
}

// The calling thread must hold no reference to this adapter, or the wait below would never end. It
// must not hold the manager lock or the adapter's lock either, since both are taken here.
void vnk_adapter_mgr_destroy_adapter(vnk_adapter* a) {
  if (!a) {
    VNK_LOG(VNK_DBG_ERROR, "%s: called with NULL adapter\n", "vnk_adapter_mgr_destroy_adapter");
    return;
  }
  vnk_lock_acquire(&a->lock);
  bool in_use = (a->flags & VNK_ADAPTER_IN_USE) != 0;
  vnk_lock_release(&a->lock);
  // Being in use does not stop the removal; it is only reported.
  if (in_use) vnk_klog("vnk", 0, 2, 0, "Unexpected system event:OS removed %s while in use", a->short_name);
  // Remove: no DPC can be queued again, and one that runs has finished.
  vnk_lock_acquire(&g_mgr_lock);
  vnk_list_node* node = nullptr;
  for (vnk_list_node* n = vnk_list_first(g_adapters); n; n = vnk_list_next(n))
    if (vnk_list_data(n) == a) node = n;
  if (node) {
    // Unlinked without the element destructor: it runs below, once the
    // references are gone.
    auto* destructor = g_adapters->header->destructor;
    g_adapters->header->destructor = nullptr;
    vnk_list_unlink(g_adapters, node);
    // Put back before the lock is released, so other users of the list never see it without its
    // element destructor.
    g_adapters->header->destructor = destructor;
  }
  vnk_lock_release(&g_mgr_lock);
  if (!node) {
    VNK_LOG(VNK_DBG_ERROR, "%s: failed to find adapter in adapter manager\n", "vnk_adapter_mgr_remove_adapter");
    // An adapter that is not in the list is left as it is and not freed.
    return;
  }
  vnk_softirq_remove(&a->softirq);
  // Commands that found the adapter before it left the list finish first.
  while (a->refs.load() != 0) std::this_thread::yield();
  VNK_LOG(VNK_DBG_VNIC, "%s: removed adapter 0x%x from adapter manager\n", "vnk_adapter_mgr_remove_adapter",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(a)));
  adapter_destruct(a);
}

vnk_adapter* vnk_adapter_mgr_find_adapter(const std::uint8_t* identity) {
  if (!identity) return nullptr;
  return iterate(find_and_set_mac, identity);
}

vnk_adapter* vnk_adapter_mgr_get_first_adapter() {
  vnk_lock_acquire(&g_mgr_lock);
  vnk_list_node* n = vnk_list_first(g_adapters);
  auto* a = n ? static_cast<vnk_adapter*>(vnk_list_data(n)) : nullptr;
  // Counted under the manager lock for the same reason as in iterate. An empty list gives null.
  if (a) a->refs.fetch_add(1);
  vnk_lock_release(&g_mgr_lock);
  return a;
}

vnk_adapter* vnk_adapter_mgr_reserve_adapter(int product) {
  VNK_LOG(VNK_DBG_VNIC, "%s: called for product %s\n", "vnk_adapter_mgr_reserve_adapter", vnk_product_name(product));
  // The product is used for the log line only; the first free adapter in the list is taken. The
  // caller owes two things afterwards: vnk_adapter_put for the reference and a release call for
  // the in-use flag.
  vnk_adapter* a = iterate(find_and_reserve_available_adapter, nullptr);
  if (!a) VNK_LOG(VNK_DBG_VNIC, "%s: failed to obtain unused adapter\n", "vnk_adapter_mgr_reserve_adapter");
  return a;
}

void vnk_adapter_put(vnk_adapter* a) {
  // Reaching zero frees nothing here; it only lets a waiting destroy go on.
  if (a) a->refs.fetch_sub(1);
}

int vnk_adapter_mgr_num_of_adapters() {
  if (!g_adapters) {
    VNK_LOG(VNK_DBG_VNIC, "%s: adapters manager not initialized\n", "vnk_adapter_mgr_num_of_adapters");
    return 0;
  }
  vnk_lock_acquire(&g_mgr_lock);
  int n = vnk_list_count(g_adapters);
  vnk_lock_release(&g_mgr_lock);
  return n;
}

int vnk_adapter_mgr_release_adapter_ex(const std::uint8_t* identity, bool force) {
  if (!identity) {
    VNK_LOG(VNK_DBG_VNIC, "%s: couldn't release NULL adapter\n", "vnk_adapter_mgr_release_adapter_ex");
    return -1;
  }
  // The scope object keeps the adapter valid during release_do and gives the reference back on
  // return.
  vnk_adapter_ref a(vnk_adapter_mgr_find_adapter(identity));
  if (!a) {
    VNK_LOG(VNK_DBG_VNIC, "%s: couldn't find a matching adapter \n", "vnk_adapter_mgr_release_adapter_ex");
    return -1;
  }
  return release_do(a.a, force);
}

int vnk_adapter_mgr_release_adapter(const std::uint8_t* identity) {
  return vnk_adapter_mgr_release_adapter_ex(identity, false);
}

int vnk_adapter_mgr_release_product_adapters(int product) {
  VNK_LOG(VNK_DBG_VNIC, "%s: request issued\n", "vnk_adapter_mgr_release_product_adapters");
  vnk_lock_acquire(&g_mgr_lock);
  for (vnk_list_node* n = vnk_list_first(g_adapters); n; n = vnk_list_next(n)) {
    auto* a = static_cast<vnk_adapter*>(vnk_list_data(n));
    vnk_lock_acquire(&a->lock);
    bool match = a->product == product;
    // Dropped before release_do, which takes the same spin lock again and would otherwise
    // deadlock. The manager lock stays held for the whole walk, so the adapters cannot be unlinked
    // and need no references.
    vnk_lock_release(&a->lock);
    if (match) release_do(a, true);
  }
  vnk_lock_release(&g_mgr_lock);
  VNK_LOG(VNK_DBG_VNIC, "%s: done\n", "vnk_adapter_mgr_release_product_adapters");
  return 0;
}

// An unknown number, such as an adapter's initial -1, gives an empty text and not null, so the
// result can go straight to a %s.
const char* vnk_product_name(int product) {
  switch (product) {
    case 0: return "Farlink";
    case 1: return "Morvane";
    case 2: return "Tessaly";
    default: return "";
  }
}

// Takes no lock itself and needs a non-null adapter.
void vnk_adapter_dump(const vnk_adapter* a) {
  VNK_LOG(VNK_DBG_NDIS | VNK_DBG_INIT, "dumping vnk_adapter 0x%x\n",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(a)));
  const std::uint8_t* p = a->permanent_mac;
  const std::uint8_t* m = a->mac;
  VNK_LOG(VNK_DBG_NDIS | VNK_DBG_INIT, "%02x-%02x-%02x-%02x-%02x-%02x\n", p[0], p[1], p[2], p[3], p[4], p[5]);
  VNK_LOG(VNK_DBG_NDIS | VNK_DBG_INIT, "%-25s = 0x%08X\n", "linkup_on_start", static_cast<unsigned>(a->linkup_on_start));
  VNK_LOG(VNK_DBG_NDIS | VNK_DBG_INIT, "%-25s = %02x-%02x-%02x-%02x-%02x-%02x\n", "permanent_mac_addr", p[0], p[1], p[2],
          p[3], p[4], p[5]);
  VNK_LOG(VNK_DBG_NDIS | VNK_DBG_INIT, "%-25s = %02x-%02x-%02x-%02x-%02x-%02x\n", "mac_addr", m[0], m[1], m[2], m[3],
          m[4], m[5]);
}
