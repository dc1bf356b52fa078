// The adapter driver's own hooks on the framework: registration, init and
// fini, the control device's life with the adapters, the ok-to-remove
// flag, unload; and the adapters the miniport has (a small table until the
// adapter manager arrives).
#pragma once

#include <cstdint>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"

constexpr std::size_t VNK_ADAPTER_ID_SIZE = 20;

struct vnk_adapter {
  plat::ndis::NDIS_HANDLE ndis = nullptr;
  std::uint8_t mac[6] = {};
  char short_name[16] = {};  // "VNK" and a number
  int number = 0;
  int product = -1;
  bool in_use = false;
  bool link_up = false;
  void* reply_cache = nullptr;
  std::size_t reply_cache_size = 0;
};

int vnk_nic_drvinit();
int vnk_driver_fini();
int vnk_mp_register_device();
int vnk_mp_deregister_device();
int vnk_driver_set_ok_to_remove_device();
void vnk_miniport_unload(plat::kernel::DRIVER_OBJECT* driver);
// The miniport's NDIS driver handle (null before init or after fini).
plat::ndis::NDIS_HANDLE vnk_ndis_driver_handle();
bool vnk_ok_to_remove();

// Adapters (guarded by the table's lock; the pointers stay valid while the
// adapter exists, which the caller's request guarantees here).
// An identity: kind 1 by permanent MAC (the first 6 value bytes), kind 2 by
// short name (at most 16 bytes, terminated or not).
vnk_adapter* vnk_adapter_find(const std::uint8_t* identity);
vnk_adapter* vnk_adapter_reserve(int product);
int vnk_adapter_release(const std::uint8_t* identity, bool force);
void vnk_adapter_release_product(int product);
vnk_adapter* vnk_adapter_first();
int vnk_adapter_count();
void vnk_adapter_identity(const vnk_adapter* a, std::uint8_t* identity);
const char* vnk_product_name(int product);
