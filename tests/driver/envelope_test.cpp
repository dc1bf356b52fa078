// The request envelope and the command set, through the control device.

#include <sys/mman.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "driver/vnk/vnk_ioctl.h"
#include "driver/vnk/vnk_rtm.h"
#include "platform/reg/reg.h"
#include "tests/driver/driver_fixture.h"
#include "tests/support/netns.h"

namespace {

using qtest::DrvAnswer;
namespace bytes = plat::bytes;
namespace k = plat::kernel;

std::vector<std::uint8_t> zeros(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

class Envelope : public qtest::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (IsSkipped()) return;
    load();
    add_adapter(1);
    h_ = open();
  }
  plat::HANDLE h_ = nullptr;
};

// Clients in processes of their own.
class EnvelopeChild : public qtest::DriverTest {
 protected:
  void prepare() {
    load();
    add_adapter(1);
  }
};

TEST_F(Envelope, DriverInfoNeedsItsWholeBuffer) {
  std::vector<std::uint8_t> b(145, 0xAA);
  b[0] = 0;
  DrvAnswer a = ioctl(h_, VNK_IOCTL_GET_DRIVER_INFO, b);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.bytes, 145u);
  EXPECT_EQ(a.result(), 0);
  const std::uint8_t* info = a.buffer.data() + 1;
  EXPECT_EQ(bytes::le32(info), 6u);
  EXPECT_EQ(bytes::le32(info + 4), 1u);
  EXPECT_EQ(bytes::le32(info + 8), 833003022u);
  EXPECT_EQ(bytes::le32(info + 12), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info + 16), "Zorquin Loomwire");
  EXPECT_EQ(info[16 + 17], 0xAA);  // the rest of the field is left as sent

  // A buffer shorter than result byte + payload is refused untouched.
  DrvAnswer small = ioctl(h_, VNK_IOCTL_GET_DRIVER_INFO, zeros(10));
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.error, plat::ERROR_INVALID_PARAMETER);
  DrvAnswer almost = ioctl(h_, VNK_IOCTL_GET_DRIVER_INFO, zeros(144));
  EXPECT_EQ(almost.error, plat::ERROR_INVALID_PARAMETER);
  // No buffer at all.
  plat::DWORD n;
  EXPECT_FALSE(plat::device_io_control(h_, VNK_IOCTL_GET_DRIVER_INFO, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
}

TEST_F(Envelope, ResultBytesOfOldLayoutsUnknownCodesAndTheFrameworkGroup) {
  // Without bit 0x1000: refused by the driver with -1.
  DrvAnswer old = ioctl(h_, VNK_IOCTL_GET_DRIVER_INFO & ~0x1000u, zeros(145));
  ASSERT_TRUE(old.ok);
  EXPECT_EQ(old.buffer[0], 0xFF);
  DrvAnswer unknown = ioctl(h_, 0xd604147c, zeros(5));
  ASSERT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.result(), 22);
  bool logged = false;
  for (const auto& e : k::event_log_entries())
    if (e.text == u"Received unknown ioctl (0xd604147c)" && e.error_code == 0x80000002) logged = true;
  EXPECT_TRUE(logged);
  DrvAnswer size = ioctl(h_, ZQDRV_IOCTL_GET_KMSG_BUFSIZE, zeros(5));
  ASSERT_TRUE(size.ok);
  EXPECT_EQ(size.result(), 0);
  EXPECT_EQ(bytes::le32(size.buffer.data() + 1), 0x100000u);
  EXPECT_EQ(ioctl(h_, 0xe3041404, zeros(5)).result(), 22);
  DrvAnswer ok = ioctl(h_, VNK_IOCTL_SET_OK_TO_REMOVE, zeros(1));
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.bytes, 1u);
  EXPECT_EQ(ok.result(), 0);
  EXPECT_TRUE(vnk_ok_to_remove());
}

TEST_F(Envelope, SignedRequestsNeedSeventeenBytesAndTheRightDigest) {
  // 16 bytes: no room for a result byte and a digest.
  DrvAnswer short16 = ioctl(h_, VNK_IOCTL_RTM_CMD, zeros(16));
  EXPECT_FALSE(short16.ok);
  EXPECT_EQ(short16.error, plat::ERROR_INVALID_PARAMETER);
  // 17 bytes: an empty payload, signed; it reaches the handler as a code
  // with payload length 0, which names no command.
  DrvAnswer empty = ioctl(h_, VNK_IOCTL_RTM_CMD, signed_buffer({}));
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.bytes, 1u);
  EXPECT_EQ(empty.result(), 22);

  // A count of routes for product 1: the signed 36-byte command.
  std::vector<std::uint8_t> cmd(36, 0);
  bytes::put_le32(cmd.data(), 1);
  bytes::put_le32(cmd.data() + 4, 1);
  bytes::put_le32(cmd.data() + 8, 0xFFFFFFFF);
  DrvAnswer count = ioctl(h_, signed_code(VNK_IOCTL_RTM_CMD), signed_buffer(cmd));
  ASSERT_TRUE(count.ok) << count.error;
  EXPECT_EQ(count.bytes, 37u);  // L - 16
  EXPECT_EQ(count.result(), 0);
  EXPECT_EQ(bytes::le32(count.buffer.data() + 9), 0u);

  // A payload length that matches no command (35 bytes) is an unknown code.
  std::vector<std::uint8_t> shorter(cmd.begin(), cmd.end() - 1);
  DrvAnswer odd = ioctl(h_, signed_code(VNK_IOCTL_RTM_CMD), signed_buffer(shorter));
  ASSERT_TRUE(odd.ok);
  EXPECT_EQ(odd.result(), 22);

  // Every digest byte counts, also those after a zero byte.
  std::vector<std::uint8_t> b = signed_buffer(cmd);
  std::size_t zero_at = 0;
  for (std::size_t i = 37; i < 53; ++i)
    if (b[i] == 0) zero_at = i;
  std::size_t flip = zero_at && zero_at < 52 ? zero_at + 1 : 52;
  b[flip] ^= 0x01;
  DrvAnswer wrong = ioctl(h_, signed_code(VNK_IOCTL_RTM_CMD), b);
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, plat::ERROR_INVALID_PARAMETER);
  DrvAnswer other_key = ioctl(h_, signed_code(VNK_IOCTL_RTM_CMD), signed_buffer(cmd, "another-key-15c"));
  EXPECT_EQ(other_key.error, plat::ERROR_INVALID_PARAMETER);
}

// The trailer the driver accepts is the HMAC-MD5 that openssl computes.
TEST_F(Envelope, TrailerIsOpensslsHmacMd5) {
  std::vector<std::uint8_t> cmd(36, 0);
  bytes::put_le32(cmd.data(), 1);
  bytes::put_le32(cmd.data() + 4, 2);
  std::string file = root() + "/payload.bin";
  {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(cmd.data()), cmd.size());
  }
  std::string out;
  ASSERT_EQ(qtest::shell(std::string("openssl dgst -md5 -hmac '") + ZQDRV_DEFAULT_IOCTL_KEY + "' -r " + file, &out),
            0)
      << out;
  ASSERT_GE(out.size(), 32u);
  std::vector<std::uint8_t> b(1 + cmd.size() + 16, 0);
  std::copy(cmd.begin(), cmd.end(), b.begin() + 1);
  for (int i = 0; i < 16; ++i) b[1 + cmd.size() + i] = static_cast<std::uint8_t>(std::stoi(out.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(b, signed_buffer(cmd));
  DrvAnswer a = ioctl(h_, signed_code(VNK_IOCTL_RTM_CMD), b);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.result(), 0);
}

// The key is the setting HKLM\SOFTWARE\Zorquin\Quillan\Driver IoctlKey,
// read when the driver starts.
TEST_F(Envelope, SigningKeyComesFromItsSetting) {
  using namespace plat::reg;
  HKEY key;
  ASSERT_EQ(create_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorquin\\Quillan\\Driver", 0, KEY_ALL_ACCESS, &key, nullptr), 0u);
  set_value(key, "IoctlKey", REG_SZ, "site-key-123456", 16);
  close_key(key);
  zqdrv_load_ioctl_key();
  std::vector<std::uint8_t> cmd(36, 0);
  bytes::put_le32(cmd.data(), 1);
  EXPECT_EQ(ioctl(h_, signed_code(VNK_IOCTL_RTM_CMD), signed_buffer(cmd)).error, plat::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(ioctl(h_, signed_code(VNK_IOCTL_RTM_CMD), signed_buffer(cmd, "site-key-123456")).ok);
  // A key longer than the digest's block fails every signed request.
  std::string long_key(65, 'k');
  ASSERT_EQ(open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zorquin\\Quillan\\Driver", 0, KEY_ALL_ACCESS, &key), 0u);
  set_value(key, "IoctlKey", REG_SZ, long_key.c_str(), static_cast<plat::DWORD>(long_key.size() + 1));
  close_key(key);
  zqdrv_load_ioctl_key();
  EXPECT_EQ(ioctl(h_, signed_code(VNK_IOCTL_RTM_CMD), signed_buffer(cmd, long_key.substr(0, 64))).error,
            plat::ERROR_INVALID_PARAMETER);
}

// A client in another process: its blocks are read and written where they
// lie in its memory; a bad address gives 14 and nothing is written.
TEST_F(EnvelopeChild, ForkedClientCommandsReachItsMemory) {
  int rc = run_child([this] { prepare(); }, [] {
    plat::HANDLE h = plat::create_device_file("\\\\.\\vnk", 0, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
    if (h == plat::INVALID_HANDLE_VALUE) _exit(10);
    auto send = [h](std::uint32_t code, std::vector<std::uint8_t> payload) {
      std::vector<std::uint8_t> b = signed_buffer(payload);
      plat::DWORD n = 0;
      if (!plat::device_io_control(h, signed_code(code), b.data(), b.size(), b.data(), b.size(), &n, nullptr))
        return -1000;
      return static_cast<int>(static_cast<std::int8_t>(b[0]));
    };
    auto slot = [](const void* p) {
      std::vector<std::uint8_t> s(8);
      bytes::put_le64(s.data(), reinterpret_cast<std::uintptr_t>(p));
      return s;
    };
    // NIC command 5: the MAC address of the adapter named by kind 2.
    std::uint8_t nic[40] = {};
    bytes::put_le32(nic, 2);
    std::memcpy(nic + 4, "VNK1", 4);
    bytes::put_le32(nic + 20, 5);
    if (send(VNK_IOCTL_NIC_CMD, slot(nic)) != 0) _exit(11);
    const std::uint8_t mac[6] = {0x02, 0xA1, 0x5E, 0x0B, 0x0C, 0x01};
    if (std::memcmp(nic + 24, mac, 6) != 0 || bytes::le32(nic + 36) != 0) _exit(12);
    // A kind-2 name filling its field without a NUL names no adapter.
    std::memcpy(nic + 4, "VNK1VNK1VNK1VNK1", 16);
    bytes::put_le32(nic + 20, 0);
    if (send(VNK_IOCTL_NIC_CMD, slot(nic)) != 0 || bytes::le32(nic + 36) != 0) _exit(13);
    // An unmapped block: 14, and the command did not run.
    if (send(VNK_IOCTL_NIC_CMD, slot(reinterpret_cast<void*>(16))) != 14) _exit(14);
    // A configuration block whose end lies on an unmapped page: 14, and the
    // readable part is not written (its result field stays as it was).
    long page = sysconf(_SC_PAGESIZE);
    auto* area = static_cast<std::uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    munmap(area + page, page);
    std::uint8_t* cfg = area + page - 1400;
    std::memset(cfg, 0x5A, 1400);
    bytes::put_le32(cfg + 4, 1);  // mode: reserve an adapter
    if (send(VNK_IOCTL_UPDATE_KERN_CFG, slot(cfg)) != 14) _exit(15);
    if (bytes::le32(cfg + VNK_KCFG_RESULT) != 0x5A5A5A5A) _exit(16);
    // A whole block: mode 0 is refused in the block's result field.
    std::vector<std::uint8_t> full(VNK_KERN_CFG_SIZE, 0);
    bytes::put_le32(full.data(), 1);
    if (send(VNK_IOCTL_UPDATE_KERN_CFG, slot(full.data())) != 0) _exit(17);
    if (static_cast<std::int32_t>(bytes::le32(full.data() + VNK_KCFG_RESULT)) != -100) _exit(18);
    // Mode 1 reserves the adapter and names it.
    bytes::put_le32(full.data() + 4, 1);
    if (send(VNK_IOCTL_UPDATE_KERN_CFG, slot(full.data())) != 0) _exit(19);
    if (bytes::le32(full.data() + VNK_KCFG_RESULT) != 0) _exit(20);
    if (std::memcmp(full.data() + VNK_KCFG_SHORT_NAME, "VNK1", 5) != 0) _exit(21);
    if (bytes::le32(full.data() + VNK_KCFG_ADAPTER_ID) != 1 ||
        std::memcmp(full.data() + VNK_KCFG_ADAPTER_ID + 4, mac, 6) != 0)
      _exit(22);
    // None left: -200. Mode 3 after a reset: the adapter is reserved again
    // with its DHCP server; a second reset frees it.
    if (send(VNK_IOCTL_UPDATE_KERN_CFG, slot(full.data())) != 0) _exit(23);
    if (static_cast<std::int32_t>(bytes::le32(full.data() + VNK_KCFG_RESULT)) != -200) _exit(24);
    std::vector<std::uint8_t> id(full.begin() + VNK_KCFG_ADAPTER_ID, full.begin() + VNK_KCFG_ADAPTER_ID + 20);
    if (send(VNK_IOCTL_RESET_STATE, id) != 0) _exit(25);
    bytes::put_le32(full.data() + 4, 3);
    if (send(VNK_IOCTL_UPDATE_KERN_CFG, slot(full.data())) != 0) _exit(26);
    if (bytes::le32(full.data() + VNK_KCFG_RESULT) != 0) _exit(27);
    if (send(VNK_IOCTL_RESET_STATE, id) != 0) _exit(32);
    bytes::put_le32(full.data() + 4, 1);
    if (send(VNK_IOCTL_UPDATE_KERN_CFG, slot(full.data())) != 0) _exit(28);
    if (bytes::le32(full.data() + VNK_KCFG_RESULT) != 0) _exit(29);
    // Release of the product's adapters frees it.
    std::vector<std::uint8_t> product(4, 0);
    bytes::put_le32(product.data(), 1);
    if (send(VNK_IOCTL_RELEASE_PRODUCT_ADAPTERS, product) != 0) _exit(30);
    if (send(VNK_IOCTL_UPDATE_KERN_CFG, slot(full.data())) != 0 || bytes::le32(full.data() + VNK_KCFG_RESULT) != 0)
      _exit(31);
    plat::close_handle(h);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(k::irql_violations(), 0u);
}

// Route tracking from another process, with its buffer in its memory.
TEST_F(EnvelopeChild, RouteTrackingThroughTheDevice) {
  int rc = run_child([this] { prepare(); }, [] {
    plat::HANDLE h = plat::create_device_file("\\\\.\\vnk", 0, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
    if (h == plat::INVALID_HANDLE_VALUE) _exit(10);
    auto rtm = [h](std::vector<std::uint8_t>& cmd) {
      std::vector<std::uint8_t> b = signed_buffer(cmd);
      plat::DWORD n = 0;
      if (!plat::device_io_control(h, signed_code(VNK_IOCTL_RTM_CMD), b.data(), b.size(), b.data(), b.size(), &n,
                                   nullptr))
        return -1000;
      std::copy(b.begin() + 1, b.begin() + 37, cmd.begin());
      return static_cast<int>(static_cast<std::int8_t>(b[0]));
    };
    auto cmd = [](int command, int product) {
      std::vector<std::uint8_t> c(36, 0);
      bytes::put_le32(c.data(), command);
      bytes::put_le32(c.data() + 4, product);
      return c;
    };
    for (int i = 0; i < 3; ++i) {
      std::vector<std::uint8_t> add = cmd(0, 1);
      bytes::put_le32(add.data() + 8, 7 + (i == 2));  // package
      bytes::put_le32(add.data() + 12, i);           // operation id
      bytes::put_le32(add.data() + 16, 0x0A000000 + i);
      if (rtm(add) != 0) _exit(11);
    }
    std::vector<std::uint8_t> bad = cmd(1, 3);
    if (rtm(bad) != 22) _exit(12);
    std::vector<std::uint8_t> count = cmd(1, 1);
    if (rtm(count) != 0 || bytes::le32(count.data() + 8) != 3) _exit(13);
    std::vector<std::uint8_t> out(3 * 28, 0xEE);
    std::vector<std::uint8_t> copy = cmd(2, 1);
    bytes::put_le32(copy.data() + 8, 3 * 28 - 1);
    bytes::put_le64(copy.data() + 12, reinterpret_cast<std::uintptr_t>(out.data()));
    if (rtm(copy) != -1 || out[0] != 0xEE) _exit(14);
    bytes::put_le32(copy.data() + 8, 3 * 28);
    if (rtm(copy) != 0) _exit(15);
    for (int i = 0; i < 3; ++i)
      if (bytes::le32(out.data() + 28 * i + 4) != static_cast<std::uint32_t>(i)) _exit(16);
    std::vector<std::uint8_t> remove = cmd(3, 1);
    bytes::put_le32(remove.data() + 8, 7);
    if (rtm(remove) != 0) _exit(17);
    count = cmd(1, 1);
    if (rtm(count) != 0 || bytes::le32(count.data() + 8) != 1) _exit(18);
    std::vector<std::uint8_t> other = cmd(1, 2);
    if (rtm(other) != 0 || bytes::le32(other.data() + 8) != 0) _exit(19);
    std::vector<std::uint8_t> unknown = cmd(9, 1);
    if (rtm(unknown) != 22) _exit(20);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Entries live in the driver, whatever became of the process.
  EXPECT_EQ(vnk_rtm_count(1), 1);
  std::vector<std::uint8_t> all(36, 0);
  bytes::put_le32(all.data(), 3);
  bytes::put_le32(all.data() + 4, 1);
  bytes::put_le32(all.data() + 8, 0xFFFFFFFF);
  EXPECT_EQ(vnk_rtm_handle_cmd(all.data()), 0);
  EXPECT_EQ(vnk_rtm_count(1), 0);
}

}  // namespace
