#include "platform/ndis/ndis.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace plat::ndis {
namespace {

struct Adapter {
  void* context = nullptr;
};

struct Miniport {
  miniport_characteristics chars;
  std::vector<Adapter*> adapters;
};

std::mutex g_mu;
Miniport* g_miniport = nullptr;

}  // namespace

NTSTATUS register_miniport_driver(kernel::DRIVER_OBJECT*, const std::string&, const miniport_characteristics& chars,
                                  NDIS_HANDLE* driver_handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_miniport || !chars.initialize || !chars.halt) return kernel::STATUS_UNSUCCESSFUL;
  g_miniport = new Miniport{chars, {}};
  *driver_handle = g_miniport;
  return kernel::STATUS_SUCCESS;
}

void deregister_miniport_driver(NDIS_HANDLE driver_handle) {
  std::vector<Adapter*> left;
  Miniport* m = static_cast<Miniport*>(driver_handle);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!m || m != g_miniport) return;
    left.swap(m->adapters);
  }
  for (Adapter* a : left) {
    m->chars.halt(a->context);
    delete a;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_miniport = nullptr;
  delete m;
}

NTSTATUS register_device(NDIS_HANDLE, const std::string& name, const kernel::dispatch_table& major,
                         kernel::DEVICE_OBJECT** device, NDIS_HANDLE* device_handle) {
  NTSTATUS st = kernel::ctldev_create(name, major, device);
  if (st == kernel::STATUS_SUCCESS) {
    (*device)->Flags |= kernel::DO_DIRECT_IO;
    *device_handle = *device;
  }
  return st;
}

NTSTATUS deregister_device(NDIS_HANDLE device_handle) {
  if (!device_handle) return kernel::STATUS_INVALID_PARAMETER;
  kernel::ctldev_delete(static_cast<kernel::DEVICE_OBJECT*>(device_handle));
  return kernel::STATUS_SUCCESS;
}

NTSTATUS fake_adapter_add(NDIS_HANDLE driver_handle, const adapter_info& info, NDIS_HANDLE* adapter) {
  Miniport* m = static_cast<Miniport*>(driver_handle);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!m || m != g_miniport) return kernel::STATUS_INVALID_PARAMETER;
  }
  auto* a = new Adapter;
  NTSTATUS st = m->chars.initialize(a, m->chars.driver_context, info, &a->context);
  if (st != kernel::STATUS_SUCCESS) {
    delete a;
    return st;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  m->adapters.push_back(a);
  *adapter = a;
  return st;
}

void fake_adapter_remove(NDIS_HANDLE adapter) {
  Miniport* m;
  auto* a = static_cast<Adapter*>(adapter);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    m = g_miniport;
    if (!m) return;
    auto it = std::find(m->adapters.begin(), m->adapters.end(), a);
    if (it == m->adapters.end()) return;
    m->adapters.erase(it);
  }
  m->chars.halt(a->context);
  delete a;
}

}  // namespace plat::ndis
