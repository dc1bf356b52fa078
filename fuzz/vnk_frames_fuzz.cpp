// Frames from the host (the TAP) through the adapter's send path, the
// filter chain and the forwarder, and packets from the service through
// injection and fragmentation: any bytes give a completion status or an
// injection result, every indicated frame is a well-formed IPv4 fragment
// no longer than the MTU allows, and nothing is read beyond the input.
// Input: byte 0 chooses the path (even: a host frame; odd: an injected
// packet), byte 1 the MTU step, the rest is the frame or packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver/vnk/vnk_adapter.h"
#include "driver/vnk/vnk_driver.h"
#include "driver/vnk/vnk_kforward.h"
#include "driver/vnk/vnk_miniport.h"
#include "driver/vnk/vnk_nic.h"
#include "driver/zqdrv/zqdrv.h"
#include "platform/base/bytes.h"
#include "platform/ndis/ndis.h"
#include "platform/reg/reg.h"

namespace {

namespace ndis = plat::ndis;
namespace bytes = plat::bytes;

struct Rig {
  ndis::NDIS_HANDLE adapter = nullptr;
  vnk_adapter* a = nullptr;
};

Rig setup() {
  Rig r;
  char dir[] = "/tmp/vnk_frames_fuzz.XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  setenv("QUILLAN_ROOT", dir, 1);
  using namespace plat::reg;
  const std::string key =
      "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\0001";
  HKEY k = nullptr;
  if (create_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k, nullptr) != 0) std::abort();
  auto sz = [k](const char* n, const char* v) {
    set_value(k, n, REG_SZ, v, static_cast<plat::DWORD>(std::strlen(v) + 1));
  };
  sz("NetCfgInstanceId", "{6A1E0000-0000-4000-8000-000000000001}");
  sz("MatchingDeviceId", "zq_vnk");
  sz("VnkMacAddress", "02A15E0B0C");
  plat::DWORD one = 1;
  set_value(k, "linkup_on_start", REG_DWORD, &one, 4);
  close_key(k);
  static plat::kernel::DRIVER_OBJECT driver;
  if (DriverEntry(&driver, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vnk") != 0) std::abort();
  if (ndis::fake_adapter_add(vnk_ndis_driver_handle(), "\\Registry\\Machine\\" + key, &r.adapter) != 0)
    std::abort();
  r.a = vnk_adapter_mgr_get_first_adapter();
  std::uint8_t cfg[12] = {};
  bytes::put_le32(cfg + 4, 20);
  if (vnk_kforward_prepare(r.a->identity, cfg) != 0) std::abort();
  return r;
}

void check_fragment(const std::vector<std::uint8_t>& f, std::uint32_t mtu) {
  if (f.size() < 14 + 20 || bytes::be16(f.data() + 12) != 0x0800) std::abort();
  const std::uint8_t* ip = f.data() + 14;
  std::uint32_t hl = std::uint32_t(ip[0] & 0xF) * 4;
  if ((ip[0] >> 4) != 4 || hl < 20 || bytes::be16(ip + 2) != f.size() - 14 || f.size() - 14 > mtu) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig = setup();
  if (size < 2) return 0;
  const std::uint16_t mtus[] = {1350, 68, 576, 1000};
  const std::uint16_t mtu = mtus[data[1] % 4];
  vnk_lock_acquire(&rig.a->lock);
  rig.a->mtu = mtu;
  vnk_lock_release(&rig.a->lock);
  const std::uint8_t* body = data + 2;
  const std::uint32_t n = static_cast<std::uint32_t>(size - 2);
  if (data[0] & 1) {
    std::vector<std::uint8_t> copy(body, body + n);  // ends where the input ends
    int r = vnk_nic_inject_buffer(rig.a, copy.data(), n);
    if (r != 0 && r != -1) std::abort();
  } else {
    std::vector<std::uint8_t> frame(body, body + n);
    ndis::NDIS_STATUS st = ndis::fake_adapter_send(rig.adapter, frame.data(), n);
    if (st != ndis::NDIS_STATUS_SUCCESS && st != ndis::NDIS_STATUS_FAILURE) std::abort();
  }
  vnk_softirq_remove(&rig.a->softirq);  // waits for the indication in flight
  rig.a->softirq.removed = false;
  rig.a->softirq.scheduled = 0;
  vnk_nic_indicate_inbound_queue(rig.a);
  for (const auto& f : ndis::fake_adapter_take_indicated(rig.adapter)) check_fragment(f, mtu);
  return 0;
}
