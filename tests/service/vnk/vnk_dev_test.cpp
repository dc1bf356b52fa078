// Adapter device access against the running driver: the signed-request
// limits and key, the trailer as openssl computes it, the product-0
// fall-back, and the device lock across processes.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/devio/wire.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_dev.h"
#include "service/vnk/vnk_ioctl_key.h"
#include "tests/support/forked_child.h"
#include "tests/support/vnkdrv_process.h"

namespace {

// A code of the driver's group that no command has, with `n` payload bytes,
// signed and returned.
std::uint32_t unknown_code(std::uint32_t n) { return vnk_code_with_length(0xd6001c7c, n); }

class VnkDev : public qtest::VnkdrvProcessTest {};

TEST_F(VnkDev, SignedPayloadOf239BytesReachesTheDriverAnd240IsRefusedBeforeSending) {
  start_driver();
  ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
  std::vector<std::uint8_t> payload(240, 0x5a);
  errno = 0;
  EXPECT_EQ(zqioctl(unknown_code(240), payload.data()), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  // Accepted by the envelope: the command handler answers the unknown code
  // with 22, and the driver's log names the code with 239 bytes.
  EXPECT_EQ(zqioctl(unknown_code(239), payload.data()), -1);
  EXPECT_EQ(errno, 22);
  std::string ev = events();
  EXPECT_NE(ev.find("Received unknown ioctl (0xd6ef1c7c)"), std::string::npos) << ev;
  EXPECT_EQ(ev.find("0xd6f01c7c"), std::string::npos) << ev;
  EXPECT_EQ(ev.find("0xd6ff1c7c"), std::string::npos) << ev;
  // Neither bit: only the result byte travels; the driver answers 0.
  EXPECT_EQ(zqioctl(VNK_IOCTL_SET_OK_TO_REMOVE, nullptr), 0);
  // Out only: the driver information comes back.
  std::uint8_t info[VNK_DRIVER_INFO_SIZE] = {};
  ASSERT_EQ(zqioctl(VNK_IOCTL_GET_DRIVER_INFO, info), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(info + VNK_DINFO_NAME), "Zorquin Loomwire");
}

TEST_F(VnkDev, NicCommandsReachTheAdapter) {
  start_driver();
  ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
  // By short name the MAC comes from the driver: the configured one.
  std::uint8_t by_name[20];
  const std::uint8_t* got = nullptr;
  for (const char* name : {"VNK0", "VNK1"}) {
    vnk_adapter_id_by_name(name, by_name);
    if (vnk_util_is_vnk(by_name)) got = vnk_util_vnk_mac_addr(by_name);
  }
  ASSERT_NE(got, nullptr);
  const std::uint8_t prefix[5] = {0x02, 0xA1, 0x5E, 0x0B, 0x0C};
  EXPECT_EQ(std::memcmp(got, prefix, 5), 0);
  std::uint8_t mac[6];
  std::memcpy(mac, got, 6);
  std::uint8_t by_mac[20], other[20];
  vnk_adapter_id_by_mac(mac, by_mac);
  EXPECT_NE(vnk_util_is_vnk(by_mac), 0);
  const std::uint8_t stranger[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  vnk_adapter_id_by_mac(stranger, other);
  EXPECT_EQ(vnk_util_is_vnk(other), 0);
  vnk_adapter_id_by_name("VNK9", by_name);
  EXPECT_EQ(vnk_util_vnk_mac_addr(by_name), nullptr);
}

// The driver and the service read the same setting: a site key in both
// works; a service key that differs, or a value of the wrong type (no usable
// key at either end), is refused by the driver.
TEST_F(VnkDev, SigningKeyIsTheSettingTheDriverReads) {
  struct Case {
    const char* what;
    std::string driver_key;   // value when the driver starts; empty: none; dword, binary: of that type
    std::string service_key;  // value when the client first signs
    bool accepted;
  };
  const Case cases[] = {
      {"same site key", "site-key-123456", "site-key-123456", true},
      {"service key differs", "site-key-123456", "site-key-654321", false},
      {"default in both", "", "", true},
      {"dword in both", "dword", "dword", false},
      {"binary in both", "binary", "binary", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto apply = [](const std::string& k) {
      if (k == "dword") {
        plat::DWORD v = 7;
        set_ioctl_key(plat::reg::REG_DWORD, &v, 4);
      } else if (k == "binary") {
        set_ioctl_key(plat::reg::REG_BINARY, "Qln-vnk-ioctl-1", 15);
      } else if (k.empty()) {
        using namespace plat::reg;
        HKEY key;
        if (open_key(HKEY_LOCAL_MACHINE, VNK_IOCTL_KEY_PATH, 0, KEY_ALL_ACCESS, &key) == 0) {
          delete_value(key, VNK_IOCTL_KEY_VALUE);
          close_key(key);
        }
      } else {
        set_ioctl_key(k);
      }
    };
    apply(c.driver_key);
    start_driver();
    apply(c.service_key);
    // A fresh process reads the key at its first signed request.
    int r = qtest::run_forked_child([] {}, [] {
      if (vnk_init_devname(VNK_PRODUCT_MORVANE) != 0) return 90;
      std::uint8_t cmd[VNK_NIC_CMD_SIZE] = {};
      const std::uint8_t mac[6] = {0x02, 0x00, 0x5E, 0x00, 0x00, 0x01};
      vnk_adapter_id_by_mac(mac, cmd);
      return vnk_nic_cmd_send(cmd) == 0 ? 0 : 1;
    }, [] {});
    EXPECT_EQ(r, c.accepted ? 0 : 1);
    stop_driver("vnk");
    qsc("delete vnk");
  }
}

// A stand-in driver endpoint that records one request and answers it with
// result byte 0.
class CaptureDevice {
 public:
  explicit CaptureDevice(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~CaptureDevice() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint32_t code = 0;
  std::string input;

 private:
  // Connections that end without a request (a test open) are passed over.
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string open = plat::devwire::encode_answer(0, 0, 0, {});
      send(c, open.data(), open.size(), MSG_NOSIGNAL);
      std::vector<char> m(0x20000);
      ssize_t n = recv(c, m.data(), m.size(), 0);
      plat::devwire::Request r;
      if (n <= 0 || !plat::devwire::decode_request(std::string_view(m.data(), n), &r)) {
        close(c);
        continue;
      }
      code = r.code;
      input.assign(r.input);
      std::string out(r.input);
      out[0] = 0;
      std::string a = plat::devwire::encode_answer(r.id, 0, out.size(), out);
      send(c, a.data(), a.size(), MSG_NOSIGNAL);
      char x;
      recv(c, &x, 1, 0);  // until the client closes
      close(c);
      return;
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

TEST_F(VnkDev, TrailerEqualsOpensslHmacMd5) {
  for (const char* key_text : {"", "Site-key-Zq-042"}) {
    const std::string key = key_text;
    SCOPED_TRACE(key.empty() ? "default key" : key);
    if (!key.empty()) set_ioctl_key(key);
    std::string used = key.empty() ? VNK_DEFAULT_IOCTL_KEY : key;
    int r = qtest::run_forked_child([] {}, [&] {
      std::filesystem::create_directories(root() + "/devices");
      CaptureDevice dev(root() + "/devices/vnk");
      if (!dev.ok()) return 90;
      std::vector<std::uint8_t> payload(239);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
      payload[5] = 0;  // a zero byte inside the signed bytes
      vnk_init_devname(VNK_PRODUCT_MORVANE);
      if (zqioctl(unknown_code(239), payload.data()) != 0) return 91;
      vnk::priv_zqclose();
      dev.join();
      if (dev.code != unknown_code(255) || dev.input.size() != 256) return 92;
      if (dev.input.compare(1, 239, std::string(payload.begin(), payload.end())) != 0) return 93;
      qtest::write_file(root() + "/payload", std::string(payload.begin(), payload.end()));
      std::string hex;
      for (int i = 0; i < 16; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", static_cast<std::uint8_t>(dev.input[240 + i]));
        hex += b;
      }
      qtest::write_file(root() + "/trailer", hex);
      return 0;
    }, [] {});
    ASSERT_EQ(r, 0);
    std::string out;
    ASSERT_EQ(qtest::shell("openssl dgst -md5 -hmac '" + used + "' '" + root() + "/payload'", &out), 0) << out;
    std::string trailer = qtest::read_file(root() + "/trailer");
    ASSERT_EQ(trailer.size(), 32u);
    EXPECT_NE(out.find("= " + trailer), std::string::npos) << out << " vs " << trailer;
  }
}

// A transient failure of the product's device does not pin the product-0
// device for the rest of the run: the next open tries the product's again.
TEST_F(VnkDev, FallBackToProductZeroDeviceLastsOnlyUntilTheProductsDeviceOpens) {
  start_driver("vnk_fl");
  ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
  EXPECT_STREQ(vnk_dev_signed()->name, "\\Device\\vnk_fl");
  EXPECT_STREQ(vnk_dev_kmsg()->name, "\\Device\\vnk_fl");
  std::uint8_t info[VNK_DRIVER_INFO_SIZE] = {};
  EXPECT_EQ(zqioctl(VNK_IOCTL_GET_DRIVER_INFO, info), 0);
  vnk::priv_zqclose();
  start_driver("vnk");
  stop_driver("vnk_fl");
  EXPECT_EQ(zqioctl(VNK_IOCTL_GET_DRIVER_INFO, info), 0);
  EXPECT_STREQ(vnk_dev_signed()->name, "\\Device\\vnk");
  EXPECT_EQ(zqdev_open(vnk_dev_kmsg()), 0);
  EXPECT_STREQ(vnk_dev_kmsg()->name, "\\Device\\vnk");
  // With neither device there, the open fails.
  vnk::priv_zqclose();
  stop_driver("vnk");
  errno = 0;
  EXPECT_EQ(zqioctl(VNK_IOCTL_GET_DRIVER_INFO, info), -1);
  EXPECT_EQ(vnk_init_devname(7), -1);
}

TEST_F(VnkDev, DeviceLockOfAKilledHolderIsAcquiredAsAbandoned) {
  char name[64];
  zqNTlock_name("\\Device\\vnk", name, sizeof name);
  EXPECT_STREQ(name, "Global\\Devicevnk");
  int go[2], held[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(held), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(90);
    vnk_init_devname(VNK_PRODUCT_MORVANE);
    zqdev* d = vnk_dev_kmsg();
    char r = (zqdev_open(d) == 0 && zqdev_lock(d) == 1) ? '1' : '0';
    if (write(held[1], &r, 1) != 1) _exit(91);
    pause();
    _exit(0);
  }
  start_driver();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  char r = 0;
  ASSERT_EQ(read(held[0], &r, 1), 1);
  ASSERT_EQ(r, '1');
  std::string log = root() + "/vnk.log";
  QxSetTopic("vnk", QX_LEVEL_INFO, QX_COMMON);
  QxSetLog(log.c_str());
  ASSERT_EQ(vnk_init_devname(VNK_PRODUCT_MORVANE), 0);
  zqdev* d = vnk_dev_kmsg();
  errno = 0;
  EXPECT_EQ(zqdev_lock(d), -1);  // not open yet
  EXPECT_EQ(errno, EBADF);
  ASSERT_EQ(zqdev_open(d), 0);
  EXPECT_EQ(zqdev_lock(d), 0);  // held by the child
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(zqdev_lock(d), 1);
  EXPECT_EQ(zqNTlock(d->name, 1, 1), 1);  // ours now, taken again
  QxSetLog(nullptr);
  // Acquired from the abandoned mutex, not created anew.
  std::string text = qtest::read_file(log);
  EXPECT_EQ(text.find("created and obtained"), std::string::npos) << text;
}

// Two processes that find no mutex create it at once: one owns it, the
// other waits for it as for one that existed.
TEST_F(VnkDev, OnlyOneOfTwoRacingCreatorsOwnsTheLock) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::string dev = "\\Device\\race" + std::to_string(round);
    int ready[2], go[2], result[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(result), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t kids[2];
    for (pid_t& k : kids) {
      k = fork();
      ASSERT_GE(k, 0);
      if (k == 0) {
        close(hold[1]);
        char c;
        if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(90);
        char r = static_cast<char>('0' + zqNTlock(dev.c_str(), 0, 0) + 1);
        if (write(result[1], &r, 1) != 1) _exit(91);
        if (read(hold[0], &c, 1) < 0) _exit(92);  // holds the lock until the parent lets go
        _exit(0);
      }
    }
    char c[2];
    ASSERT_EQ(read(ready[0], c, 1), 1);
    ASSERT_EQ(read(ready[0], c + 1, 1), 1);
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    char r[2];
    ASSERT_EQ(read(result[0], r, 1), 1);
    ASSERT_EQ(read(result[0], r + 1, 1), 1);
    close(hold[1]);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1], result[0], result[1], hold[0]}) close(fd);
    std::string got(r, 2);
    EXPECT_TRUE(got == "21" || got == "12") << "round " << round << ": " << got;
  }
}

}  // namespace
