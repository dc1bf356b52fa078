// The driver with adapters, driven as the service drives it: signed
// commands through the control device with blocks in this process's
// memory, the ring read back, OID requests as NDIS makes them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/vnk/vnk_adapter.h"
#include "driver/vnk/vnk_ioctl.h"
#include "platform/base/bytes.h"
#include "platform/ndis/ndis.h"
#include "tests/driver/driver_fixture.h"

namespace qtest {

class AdapterTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (IsSkipped()) return;
    load();
  }

  // A handle without overlapped reads, so a read returns what the ring has.
  plat::HANDLE open_sync() {
    plat::HANDLE h = plat::create_device_file("\\\\.\\vnk", 0, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, plat::INVALID_HANDLE_VALUE) << plat::last_error();
    if (h != plat::INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }

  // A signed command whose payload is the address of `block`; the result byte.
  static int send(plat::HANDLE h, std::uint32_t code, const void* block) {
    std::vector<std::uint8_t> payload(8);
    plat::bytes::put_le64(payload.data(), reinterpret_cast<std::uintptr_t>(block));
    std::vector<std::uint8_t> b = signed_buffer(payload);
    plat::DWORD n = 0;
    if (!plat::device_io_control(h, signed_code(code), b.data(), static_cast<plat::DWORD>(b.size()), b.data(),
                                 static_cast<plat::DWORD>(b.size()), &n, nullptr))
      return -1000;
    return static_cast<std::int8_t>(b[0]);
  }

  static std::vector<std::uint8_t> id_mac(const std::uint8_t* mac) {
    std::vector<std::uint8_t> id(VNK_ADAPTER_ID_SIZE, 0);
    plat::bytes::put_le32(id.data(), 1);
    std::memcpy(id.data() + 4, mac, 6);
    return id;
  }
  static std::vector<std::uint8_t> id_name(const std::string& name) {
    std::vector<std::uint8_t> id(VNK_ADAPTER_ID_SIZE, 0);
    plat::bytes::put_le32(id.data(), 2);
    std::memcpy(id.data() + 4, name.data(), name.size());
    return id;
  }

  // NIC command `sub`; its reply (-1000 when the request failed). *block
  // gets the block as it came back.
  static int nic(plat::HANDLE h, const std::vector<std::uint8_t>& id, int sub, std::uint32_t length = 0,
                 const void* pointer = nullptr, std::vector<std::uint8_t>* block = nullptr) {
    std::vector<std::uint8_t> b(VNK_NIC_CMD_SIZE, 0);
    std::memcpy(b.data(), id.data(), VNK_ADAPTER_ID_SIZE);
    plat::bytes::put_le32(b.data() + 20, static_cast<std::uint32_t>(sub));
    plat::bytes::put_le32(b.data() + 24, length);
    plat::bytes::put_le64(b.data() + 28, reinterpret_cast<std::uintptr_t>(pointer));
    if (send(h, VNK_IOCTL_NIC_CMD, b.data()) != 0) return -1000;
    if (block) *block = b;
    return static_cast<int>(plat::bytes::le32(b.data() + 36));
  }

  // Configuration: reserve (bit 0x1) and the forwarder (0x10) with its
  // receiver id and extra prefix, and the interface configuration block
  // and the next hop's MAC address for the DHCP server (0x2) and the ARP
  // proxy (0x4); the block's result field, and the reserved adapter's
  // identity and short name.
  static int configure(plat::HANDLE h, std::uint32_t mode, int receiver, int extra_prefix,
                       std::vector<std::uint8_t>* identity = nullptr, std::string* short_name = nullptr,
                       const std::vector<std::uint8_t>& target = {}, const std::vector<std::uint8_t>& if_config = {},
                       const std::uint8_t* next_hop_mac = nullptr) {
    std::vector<std::uint8_t> b(VNK_KERN_CFG_SIZE, 0);
    plat::bytes::put_le32(b.data() + VNK_KCFG_PRODUCT, 1);
    std::copy(if_config.begin(), if_config.begin() + std::min<std::size_t>(if_config.size(), VNK_IF_CONFIG_SIZE),
              b.begin() + VNK_KCFG_IF_CONFIG);
    if (next_hop_mac) std::memcpy(b.data() + VNK_KCFG_NEXT_HOP_MAC, next_hop_mac, 6);
    plat::bytes::put_le32(b.data() + VNK_KCFG_MODE, mode);
    plat::bytes::put_le32(b.data() + VNK_KCFG_KFORWARD, static_cast<std::uint32_t>(receiver));
    plat::bytes::put_le32(b.data() + VNK_KCFG_KFORWARD + 4, static_cast<std::uint32_t>(extra_prefix));
    if (!target.empty()) std::memcpy(b.data() + VNK_KCFG_ADAPTER_ID, target.data(), VNK_ADAPTER_ID_SIZE);
    if (send(h, VNK_IOCTL_UPDATE_KERN_CFG, b.data()) != 0) return -1000;
    if (identity) identity->assign(b.begin() + VNK_KCFG_ADAPTER_ID, b.begin() + VNK_KCFG_ADAPTER_ID + 20);
    if (short_name) *short_name = reinterpret_cast<const char*>(b.data() + VNK_KCFG_SHORT_NAME);
    return static_cast<int>(plat::bytes::le32(b.data() + VNK_KCFG_RESULT));
  }

  struct OidAnswer {
    plat::ndis::NDIS_STATUS status;
    std::uint32_t written, needed;
    std::vector<std::uint8_t> data;
  };
  static OidAnswer oid(plat::ndis::NDIS_HANDLE adapter, int type, std::uint32_t id, std::uint32_t length,
                       const std::vector<std::uint8_t>& input = {}) {
    std::vector<std::uint8_t> buf(length);
    std::copy(input.begin(), input.begin() + std::min<std::size_t>(input.size(), length), buf.begin());
    plat::ndis::NDIS_OID_REQUEST r;
    r.RequestType = type;
    r.Oid = id;
    r.InformationBuffer = buf.empty() ? nullptr : buf.data();
    r.InformationBufferLength = length;
    OidAnswer a;
    a.status = plat::ndis::oid_request(adapter, &r);
    a.written = r.BytesWritten;
    a.needed = r.BytesNeeded;
    buf.resize(std::min<std::uint32_t>(r.BytesWritten, length));
    a.data = buf;
    return a;
  }
  static std::uint64_t counter(plat::ndis::NDIS_HANDLE adapter, std::uint32_t id) {
    OidAnswer a = oid(adapter, plat::ndis::NdisRequestQueryStatistics, id, 8);
    return a.data.size() == 8 ? plat::bytes::le64(a.data.data()) : ~0ull;
  }

  // Records read from the ring: type and body.
  struct Record {
    std::uint32_t type;
    std::vector<std::uint8_t> body;
  };
  static std::vector<Record> read_ring(plat::HANDLE h) {
    std::vector<std::uint8_t> buf(0x20000);
    plat::DWORD n = 0;
    std::vector<Record> out;
    if (!plat::read_file(h, buf.data(), static_cast<plat::DWORD>(buf.size()), &n, nullptr)) return out;
    for (std::size_t at = 0; at + 4 <= n;) {
      std::uint32_t hdr = plat::bytes::le32(buf.data() + at);
      std::uint32_t len = hdr & 0xFFFFFF;
      if (at + 4 + len > n) break;
      out.push_back({hdr >> 24, std::vector<std::uint8_t>(buf.begin() + at + 4, buf.begin() + at + 4 + len)});
      at += 4 + len;
    }
    return out;
  }
};

// An IPv4 header of `total` bytes (checksum set) in front of `payload`.
inline std::vector<std::uint8_t> ipv4_packet(std::uint32_t src, std::uint32_t dst, std::uint8_t proto,
                                             const std::vector<std::uint8_t>& payload,
                                             const std::vector<std::uint8_t>& options = {},
                                             std::uint16_t frag_field = 0) {
  namespace bytes = plat::bytes;
  const std::size_t hl = 20 + options.size();
  std::vector<std::uint8_t> p(hl + payload.size(), 0);
  p[0] = static_cast<std::uint8_t>(0x40 | (hl / 4));
  bytes::put_be16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
  bytes::put_be16(p.data() + 4, 0x1234);
  bytes::put_be16(p.data() + 6, frag_field);
  p[8] = 64;
  p[9] = proto;
  bytes::put_be32(p.data() + 12, src);
  bytes::put_be32(p.data() + 16, dst);
  std::copy(options.begin(), options.end(), p.begin() + 20);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < hl; i += 2) sum += bytes::be16(p.data() + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  bytes::put_be16(p.data() + 10, static_cast<std::uint16_t>(~sum));
  std::copy(payload.begin(), payload.end(), p.begin() + hl);
  return p;
}

// A UDP datagram with a zero checksum (none) of `data`.
inline std::vector<std::uint8_t> udp_payload(std::uint16_t sport, std::uint16_t dport,
                                             const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> u(8 + data.size());
  plat::bytes::put_be16(u.data(), sport);
  plat::bytes::put_be16(u.data() + 2, dport);
  plat::bytes::put_be16(u.data() + 4, static_cast<std::uint16_t>(u.size()));
  std::copy(data.begin(), data.end(), u.begin() + 8);
  return u;
}

// True when the IPv4 header checksum over its IHL verifies.
inline bool ipv4_checksum_ok(const std::uint8_t* ip) {
  std::size_t hl = std::size_t(ip[0] & 0xF) * 4;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < hl; i += 2) sum += plat::bytes::be16(ip + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

}  // namespace qtest
