// The adapter object and the adapter manager: the list of the driver's
// virtual adapters, creation and destruction, lookup by identity,
// reservation by user mode and release.
//
// Lock order: the manager lock, then an adapter's lock; the queue locks are
// held around single list operations only.
//
// References: every adapter the manager hands out (find, reserve, first)
// carries a reference that the caller gives back with vnk_adapter_put; the
// manager's destroy waits until none is left, so an adapter stays valid
// while a command uses it after the manager's lock was released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/klib/vnk_klib.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"

constexpr std::size_t VNK_ADAPTER_ID_SIZE = 20;
constexpr int VNK_NUM_MODULES = 3;
enum : int { VNK_MODULE_VDHCP = 0, VNK_MODULE_ARP = 1, VNK_MODULE_KFORWARD = 2 };

enum : int {
  VNK_ADAPTER_IN_USE = 0x1,
  VNK_ADAPTER_LINK_UP = 0x2,
  VNK_ADAPTER_LOW_POWER = 0x4,
  VNK_ADAPTER_LOW_POWER2 = 0x8,
  VNK_ADAPTER_RESET = 0x10,
  VNK_ADAPTER_HALT = 0x20,
  VNK_ADAPTER_PAUSED = 0x40,
};

constexpr std::uint16_t VNK_DEFAULT_MTU = 1350;
// The smallest MTU an IPv4 host must accept; below 28 the fragmenter could
// not make progress.
constexpr std::uint16_t VNK_MIN_MTU = 68;

// Statistics by destination class: 0 directed, 1 multicast, 2 broadcast.
struct vnk_stats {
  std::uint64_t tx_bytes[3] = {};
  std::uint64_t tx_frames[3] = {};
  std::uint64_t rx_bytes[3] = {};
  std::uint64_t rx_frames[3] = {};
  std::uint64_t tx_errors = 0;
  std::uint64_t rx_errors = 0;
  std::uint64_t rx_drops = 0;
};

struct vnk_adapter;

struct vnk_softirq {
  std::atomic<long> scheduled{0};
  std::atomic<bool> removed{false};
  vnk_adapter* adapter = nullptr;
  void (*handler)(vnk_adapter* adapter) = nullptr;
  plat::kernel::DpcQueue* dpc = nullptr;
};

struct vnk_adapter {
  vnk_lock lock;  // flags, module contexts, cache buffer, OID fields, statistics
  std::uint8_t identity[VNK_ADAPTER_ID_SIZE] = {};
  int product = -1;
  int flags = 0;
  int linkup_on_start = 0;
  std::uint8_t mac[6] = {};
  std::uint8_t permanent_mac[6] = {};
  std::uint16_t mtu = VNK_DEFAULT_MTU;
  std::uint16_t mtu_limit = VNK_DEFAULT_MTU;
  std::uint32_t link_speed = 1000000;
  plat::ndis::NDIS_HANDLE ndis = nullptr;
  std::uint32_t packet_filter = 0;
  int power_state = 1;  // D0
  plat::ndis::NDIS_HANDLE nbl_pool = nullptr;
  plat::ndis::NDIS_HANDLE nb_pool = nullptr;
  char short_name[20] = {};
  int number = -1;  // the class subkey's number
  vnk_stats stats;
  vnk_softirq softirq;
  vnk_list* rx_queue = nullptr;
  vnk_lock rx_lock;
  vnk_list* tx_wait_queue = nullptr;
  vnk_lock tx_lock;
  vnk_list* free_nbl = nullptr;
  vnk_lock nbl_lock;
  vnk_list* free_nb = nullptr;
  vnk_lock nb_lock;
  void* module_cxt[VNK_NUM_MODULES] = {};
  void (*module_dtor[VNK_NUM_MODULES])(void*) = {};  // each context's destructor
  int chains_running = 0;  // filter chains inside this adapter (under lock)
  void* cache_buf = nullptr;
  std::size_t cache_size = 0;
  std::atomic<int> refs{0};
};

int vnk_adapter_mgr_init();
void vnk_adapter_mgr_fini();
// Creates the object (constructor and miniport construction) and adds it.
vnk_adapter* vnk_adapter_mgr_create_adapter(plat::ndis::NDIS_HANDLE ndis);
void vnk_adapter_mgr_destroy_adapter(vnk_adapter* a);
// Each gives a referenced adapter or null.
vnk_adapter* vnk_adapter_mgr_find_adapter(const std::uint8_t* identity);
vnk_adapter* vnk_adapter_mgr_get_first_adapter();
vnk_adapter* vnk_adapter_mgr_reserve_adapter(int product);
void vnk_adapter_put(vnk_adapter* a);
int vnk_adapter_mgr_num_of_adapters();
int vnk_adapter_mgr_release_adapter_ex(const std::uint8_t* identity, bool force);
int vnk_adapter_mgr_release_adapter(const std::uint8_t* identity);
int vnk_adapter_mgr_release_product_adapters(int product);

// Holds a found adapter's reference for a scope.
struct vnk_adapter_ref {
  vnk_adapter* a;
  explicit vnk_adapter_ref(vnk_adapter* p) : a(p) {}
  ~vnk_adapter_ref() {
    if (a) vnk_adapter_put(a);
  }
  vnk_adapter_ref(const vnk_adapter_ref&) = delete;
  vnk_adapter_ref& operator=(const vnk_adapter_ref&) = delete;
  vnk_adapter* operator->() const { return a; }
  explicit operator bool() const { return a != nullptr; }
};

const char* vnk_product_name(int product);
void vnk_adapter_dump(const vnk_adapter* a);
