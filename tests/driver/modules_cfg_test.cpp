// The configuration command installs the DHCP server's and the ARP proxy's
// contexts in the adapter's slots from its block, replaces them, undoes
// them after a failing later step, and reset-state and the adapter's
// removal take them away.
#include <gtest/gtest.h>

#include "driver/klib/vnk_klib.h"
#include "driver/vnk/vnk_arp.h"
#include "driver/vnk/vnk_dhcp.h"
#include "driver/vnk/vnk_module.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/packet_frames.h"

namespace {

namespace bytes = plat::bytes;
namespace k = plat::kernel;
using qtest::Bytes;

class ModulesCfg : public qtest::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (IsSkipped()) return;
    load();
    adapter_ = add_adapter(1);
    std::memcpy(identity_ + 4, qtest::kVnkMac, 6);
  }
  Bytes block(std::uint32_t mode, const qtest::IfConfig& cfg = {}) {
    Bytes b(VNK_KERN_CFG_SIZE, 0);
    bytes::put_le32(&b[VNK_KCFG_PRODUCT], 1);
    bytes::put_le32(&b[VNK_KCFG_MODE], mode);
    Bytes ifc = cfg.block();
    std::copy(ifc.begin(), ifc.end(), b.begin() + VNK_KCFG_IF_CONFIG);
    std::memcpy(&b[VNK_KCFG_NEXT_HOP_MAC], qtest::kNextHopMac, 6);
    bytes::put_le32(&b[VNK_KCFG_KFORWARD + 4], 0);
    return b;
  }
  int configure(Bytes& b) {
    vnk_kcmd_update_kern_cfg(b.data());
    return static_cast<std::int32_t>(bytes::le32(&b[VNK_KCFG_RESULT]));
  }
  vdhcp_cxt* dhcp() { return static_cast<vdhcp_cxt*>(vnk_module_slot_get(identity_, VNK_MODULE_VDHCP)); }
  virtual_arp_proxy_cxt* arp() {
    return static_cast<virtual_arp_proxy_cxt*>(vnk_module_slot_get(identity_, VNK_MODULE_ARP));
  }
  std::uint64_t blocks() { return k::pool_outstanding(VNK_POOL_TAG).blocks; }

  plat::ndis::NDIS_HANDLE adapter_ = nullptr;
  std::uint8_t identity_[20] = {1};
};

TEST_F(ModulesCfg, InstallReplaceAndReset) {
  qtest::IfConfig cfg;
  cfg.dns = {0x0A000001};
  Bytes b = block(0x1 | 0x2 | 0x4, cfg);
  std::uint64_t before = blocks();
  ASSERT_EQ(configure(b), 0);
  ASSERT_NE(dhcp(), nullptr);
  Bytes ifc = cfg.block();
  EXPECT_EQ(std::memcmp(dhcp()->if_config, ifc.data(), ifc.size()), 0);
  EXPECT_EQ(std::memcmp(dhcp()->vnk_mac, qtest::kVnkMac, 6), 0);
  EXPECT_EQ(std::memcmp(dhcp()->nexthop_mac, qtest::kNextHopMac, 6), 0);
  EXPECT_EQ(dhcp()->flags, 0);
  ASSERT_NE(arp(), nullptr);
  EXPECT_EQ(arp()->vnk_ip, cfg.address);
  EXPECT_EQ(std::memcmp(arp()->vnk_mac, qtest::kVnkMac, 6), 0);
  EXPECT_EQ(std::memcmp(arp()->nexthop_mac, qtest::kNextHopMac, 6), 0);
  std::uint64_t installed = blocks();
  // A configuration of the reserved adapter with the NAK bit replaces both
  // contexts: the old ones are freed.
  Bytes again = block(0x2 | 0x4 | 0x8, cfg);
  std::copy(b.begin() + VNK_KCFG_ADAPTER_ID, b.begin() + VNK_KCFG_ADAPTER_ID + 20,
            again.begin() + VNK_KCFG_ADAPTER_ID);
  ASSERT_EQ(configure(again), 0);
  EXPECT_EQ(dhcp()->flags, VDHCP_FLAG_NAK_NEXT_REQUEST);
  EXPECT_EQ(blocks(), installed);
  // The installed context answers.
  Bytes cache(VNK_REPLY_CACHE_BASE);
  Bytes req = qtest::dhcp_request(3);
  EXPECT_GT(vdhcp_filter_frame(dhcp(), req.data(), req.size(), cache.data(), cache.size()), 0u);
  // Reset-state removes both and frees the adapter.
  EXPECT_EQ(vnk_kcmd_reset_vnk_state(identity_), 0);
  EXPECT_EQ(dhcp(), nullptr);
  EXPECT_EQ(arp(), nullptr);
  EXPECT_EQ(blocks(), before);
  Bytes reserve = block(0x1);
  EXPECT_EQ(configure(reserve), 0);
}

TEST_F(ModulesCfg, FailingArpStepUndoesTheDhcpStep) {
  std::uint64_t before = blocks();
  Bytes b = block(0x1 | 0x2 | 0x4);
  // The DHCP context is the next allocation; the ARP context's fails.
  k::pool_fail_after(1);
  EXPECT_EQ(configure(b), -400);
  k::pool_fail_after(-1);
  EXPECT_EQ(dhcp(), nullptr);
  EXPECT_EQ(arp(), nullptr);
  EXPECT_EQ(blocks(), before);
  // The adapter is free again.
  Bytes reserve = block(0x1);
  EXPECT_EQ(configure(reserve), 0);
}

TEST_F(ModulesCfg, FailingDhcpStepAndUnknownAdapter) {
  Bytes b = block(0x1 | 0x2);
  k::pool_fail_after(0);
  EXPECT_EQ(configure(b), -300);
  k::pool_fail_after(-1);
  EXPECT_EQ(dhcp(), nullptr);
  // No adapter matches: the modules' own calls fail and free what they made.
  std::uint64_t before = blocks();
  std::uint8_t other[20] = {1, 0, 0, 0, 9, 9, 9, 9, 9, 9};
  qtest::IfConfig cfg;
  Bytes ifc = cfg.block();
  EXPECT_EQ(vdhcp_set_if_config(other, ifc.data(), qtest::kNextHopMac, qtest::kVnkMac, 0), 0);
  EXPECT_EQ(virtual_arp_proxy_prepare(other, cfg.address, qtest::kVnkMac, qtest::kNextHopMac), -1);
  EXPECT_EQ(blocks(), before);
  // Removing contexts that are not installed does nothing.
  vdhcp_reset_if_config(identity_);
  virtual_arp_proxy_stop(identity_);
  EXPECT_EQ(blocks(), before);
}

TEST_F(ModulesCfg, AdapterRemovalFreesItsContexts) {
  std::uint64_t before = blocks();
  Bytes b = block(0x1 | 0x2 | 0x4);
  ASSERT_EQ(configure(b), 0);
  EXPECT_GT(blocks(), before);
  plat::ndis::fake_adapter_remove(adapter_);
  EXPECT_EQ(dhcp(), nullptr);
  // The adapter object itself is freed too.
  EXPECT_LT(blocks(), before);
}

}  // namespace
