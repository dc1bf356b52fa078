// Frames per second through the virtual adapter, against a plain program
// that copies between two TAP devices, in one run:
//   host -> TAP -> send path -> filter chain -> forwarder -> ring reader,
//     against host -> TAP A -> read/write loop -> TAP B;
//   injection command -> queue -> softirq -> TAP -> host,
//     against a write loop of the same frames into a TAP.
// Each figure is the median of several runs of a fixed length. Runs in a
// network namespace of its own (needs root). No TCP is involved, so the
// congestion control does not matter here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/vnk_bench_driver_host.h"
#include "driver/vnk/vnk_adapter.h"
#include "driver/vnk/vnk_ioctl.h"
#include "driver/zqdrv/zqdrv.h"
#include "foundation/data/zq_md.h"
#include "platform/base/bytes.h"
#include "platform/devio/devio.h"
#include "platform/reg/reg.h"

namespace {

namespace bytes = plat::bytes;
using Clock = std::chrono::steady_clock;
// An odd count, so bench_median returns a sample that was really measured: with five runs it sorts
// them and takes v[2].
constexpr int kRuns = 5;
constexpr auto kRunLength = std::chrono::milliseconds(400);

// Frames a payload as one leading byte, the payload, then a 16-byte HMAC-MD5 computed over the
// payload alone. An 8-byte payload gives 25 bytes with the MAC at offset 9. The leading byte stays
// outside the MAC and is where send_block later finds the status.
std::vector<std::uint8_t> signed_request(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> b(1 + payload.size() + 16, 0);
  std::copy(payload.begin(), payload.end(), b.begin() + 1);
  zq_md_hmac(payload.data(), payload.size(), ZQDRV_DEFAULT_IOCTL_KEY, std::strlen(ZQDRV_DEFAULT_IOCTL_KEY),
             b.data() + 1 + payload.size(), 16, ZQ_MD_ID_MD5);
  return b;
}

// Sends the address of `block`, not its contents, so the block must stay alive through the call,
// and callers read results back out of it. The return value is the signed status byte from the
// reply; -1000 lies outside the range of that byte and therefore can only mean that the request
// itself failed.
int send_block(plat::HANDLE h, std::uint32_t code, const void* block) {
  std::vector<std::uint8_t> p(8);
  bytes::put_le64(p.data(), reinterpret_cast<std::uintptr_t>(block));
  auto b = signed_request(p);
  // The size field in bits 16 to 23 of the code must also cover the MAC, so it grows by 16: a code
  // declaring 9 bytes would go out declaring 25.
  std::uint32_t n = ((code >> 16) & 0xFF) + 16;
  plat::DWORD got = 0;
  if (!plat::device_io_control(h, (code & 0xFF00FFFF) | n << 16, b.data(), b.size(), b.data(), b.size(), &got,
                               nullptr))
    return -1000;
  return static_cast<std::int8_t>(b[0]);
}

// Creates or attaches to the named interface. IFF_NO_PI makes reads and writes carry bare Ethernet
// frames with no extra header. Failure ends the process with status 2, so callers need not check
// the descriptor.
int tap_open(const char* name, int flags) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(flags | IFF_NO_PI);
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) std::exit(2);
  return fd;
}

// Blasts small UDP datagrams at `dst` until stop.
void blast(std::uint32_t dst, std::atomic<bool>* stop) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9);
  sa.sin_addr.s_addr = htonl(dst);
  // 64 payload bytes make a 92-byte IP packet (20 + 8 + 64), the size the injection and write
  // loops also use.
  char data[64] = {};
  // Relaxed order is enough because the flag only ends the loop and publishes no other data. Send
  // results are ignored; the rates come from what the receiving side counts.
  while (!stop->load(std::memory_order_relaxed))
    ::sendto(s, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(s);
}

}  // namespace

// Each run measures all four paths one after another, so a slow drift of the machine touches the
// adapter figures and their references alike. Setup order matters: the namespace comes before any
// interface, and the driver and its configuration before addresses and traffic.
int main() {
  const std::string root = bench_enter("vnk_adapter_bench");
  if (root.empty()) return 1;
  const std::string name = bench_driver_load();
  if (name.empty()) return 1;
  // The reader thread blocks on `ring` while control requests go through `cmd`.
  plat::HANDLE ring = plat::create_device_file("\\\\.\\vnk", 0, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
  plat::HANDLE cmd = plat::create_device_file("\\\\.\\vnk", 0, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr);
  std::vector<std::uint8_t> cfg(VNK_KERN_CFG_SIZE, 0);
  bytes::put_le32(cfg.data() + VNK_KCFG_PRODUCT, 1);
  bytes::put_le32(cfg.data() + VNK_KCFG_MODE, 0x11);
  bytes::put_le32(cfg.data() + VNK_KCFG_KFORWARD + 4, 20);
  // Two results are checked: the status of the request, and the result field found in the
  // configuration block afterwards.
  if (send_block(cmd, VNK_IOCTL_UPDATE_KERN_CFG, cfg.data()) != 0 || bytes::le32(cfg.data() + VNK_KCFG_RESULT) != 0)
    return 1;
  // Taken only after the request succeeded; these 20 bytes name the adapter at the start of every
  // injection command.
  std::vector<std::uint8_t> id(cfg.begin() + VNK_KCFG_ADAPTER_ID, cfg.begin() + VNK_KCFG_ADAPTER_ID + 20);
  bench_sh("ip addr add 10.77.0.1/24 dev " + name + " && ip route add 10.99.0.0/24 dev " + name +
           " && ip neigh add 10.99.0.5 lladdr 02:00:00:00:00:99 dev " + name + " nud permanent");

  // The reference pair: tapA (host side) copied into tapB.
  int ta = tap_open("qbenchA", IFF_TAP), tb = tap_open("qbenchB", IFF_TAP);
  bench_sh("ip link set qbenchA up && ip link set qbenchB up && ip addr add 10.88.0.1/24 dev qbenchA && "
           "ip neigh add 10.88.0.5 lladdr 02:00:00:00:00:98 dev qbenchA nud permanent");

  std::vector<double> ring_rate, copy_rate, inject_rate, write_rate;
  // Shared by the reader threads of successive runs, which never overlap because each is joined
  // before its run ends.
  std::vector<std::uint8_t> buf(0x100000);
  for (int run = 0; run < kRuns; ++run) {
    // Host -> adapter -> ring.
    {
      std::atomic<bool> stop{false}, done{false};
      std::atomic<std::uint64_t> records{0};
      std::thread reader([&] {
        while (!stop) {
          plat::DWORD n = 0;
          if (!plat::read_file(ring, buf.data(), buf.size(), &n, nullptr)) break;
          std::uint64_t c = 0;
          // Walks the records of one read: a 4-byte little-endian header whose low 24 bits give
          // the length of the data after it. A length of 92 moves `at` on by 96. The bound keeps
          // the header read inside the n bytes returned.
          for (plat::DWORD at = 0; at + 4 <= n; at += 4 + (bytes::le32(buf.data() + at) & 0xFFFFFF)) ++c;
          records += c;
        }
        // Set only once the last read has returned, which is what lets the nudge thread stop.
        done = true;
      });
      std::thread sender(blast, 0x0A630005u, &stop);
      // Warm-up: the count is sampled after this pause and again before the stop, so thread start
      // and shutdown stay out of the rate.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::uint64_t r0 = records;
      auto t0 = Clock::now();
      std::this_thread::sleep_for(kRunLength);
      std::uint64_t r1 = records;
      // Divides by the time that really passed, since a sleep may overrun kRunLength.
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      stop = true;
      sender.join();
      // The reader waits in the ring: packets wake it until it sees the stop.
      std::thread nudge([&] {
        while (!done) {
          int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          sockaddr_in sa{};
          sa.sin_family = AF_INET;
          sa.sin_port = htons(9);
          sa.sin_addr.s_addr = htonl(0x0A630005u);
          ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
          ::close(s);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      reader.join();
      nudge.join();
      ring_rate.push_back(double(r1 - r0) / secs);
    }
    // Host -> tapA -> copy -> tapB.
    {
      std::atomic<bool> stop{false};
      std::atomic<std::uint64_t> copied{0};
      std::thread copier([&] {
        std::vector<std::uint8_t> f(65536);
        pollfd p{ta, POLLIN, 0};
        while (!stop) {
          // The 10 ms timeout lets the copier notice `stop` on an idle device, so this path needs
          // no nudge thread.
          if (::poll(&p, 1, 10) <= 0) continue;
          ssize_t n = ::read(ta, f.data(), f.size());
          // Counts a frame only when it was written to tapB whole.
          if (n > 0 && ::write(tb, f.data(), static_cast<std::size_t>(n)) == n) ++copied;
        }
      });
      std::thread sender(blast, 0x0A580005u, &stop);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::uint64_t c0 = copied;
      auto t0 = Clock::now();
      std::this_thread::sleep_for(kRunLength);
      std::uint64_t c1 = copied;
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      stop = true;
      sender.join();
      copier.join();
      copy_rate.push_back(double(c1 - c0) / secs);
    }
    // Injection -> adapter -> TAP.
    {
      auto pkt = bench_udp_packet(0x0A4D0002u, 0x0A4D0001u, 92);
      // Block layout as used here: adapter id at 0, command at 20, packet length at 24, packet
      // address at 28, result at 36. `pkt` is passed by address and must outlive the loop.
      std::vector<std::uint8_t> block(VNK_NIC_CMD_SIZE, 0);
      std::memcpy(block.data(), id.data(), 20);
      bytes::put_le32(block.data() + 20, 3);
      bytes::put_le32(block.data() + 24, static_cast<std::uint32_t>(pkt.size()));
      bytes::put_le64(block.data() + 28, reinterpret_cast<std::uintptr_t>(pkt.data()));
      std::uint64_t n = 0;
      auto t0 = Clock::now();
      while (Clock::now() - t0 < kRunLength) {
        // Counts commands that were accepted at both levels, not packets seen arriving at the
        // host.
        if (send_block(cmd, VNK_IOCTL_NIC_CMD, block.data()) == 0 && bytes::le32(block.data() + 36) == 0) ++n;
      }
      inject_rate.push_back(double(n) / std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // A plain write loop of the same frames into a TAP.
    {
      // An Ethernet header of 14 bytes: both addresses all ones, then type 0x0800 for IPv4. With
      // the 92-byte packet each write is 106 bytes.
      std::vector<std::uint8_t> frame(14, 0xFF);
      frame[12] = 0x08;
      frame[13] = 0x00;
      auto pkt = bench_udp_packet(0x0A580002u, 0x0A580001u, 92);
      frame.insert(frame.end(), pkt.begin(), pkt.end());
      std::uint64_t n = 0;
      auto t0 = Clock::now();
      while (Clock::now() - t0 < kRunLength)
        if (::write(ta, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) ++n;
      write_rate.push_back(double(n) / std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  std::printf("vnk_adapter_bench: medians of %d runs of %lld ms, 64-byte UDP payloads, in a private namespace\n",
              kRuns, static_cast<long long>(kRunLength.count()));
  std::printf("  host -> TAP -> ring         %10.0f frames/s\n", bench_median(ring_rate));
  std::printf("  host -> TAP -> copy -> TAP  %10.0f frames/s (reference)\n", bench_median(copy_rate));
  // A ratio of two medians, which may come from different runs, rather than the median of per-run
  // ratios.
  std::printf("  ratio                       %10.2f\n", bench_median(ring_rate) / bench_median(copy_rate));
  std::printf("  injection -> TAP -> host    %10.0f frames/s\n", bench_median(inject_rate));
  std::printf("  write loop -> TAP -> host   %10.0f frames/s (reference)\n", bench_median(write_rate));
  std::printf("  ratio                       %10.2f\n", bench_median(inject_rate) / bench_median(write_rate));
  // Both handles are closed before the driver behind them is unloaded.
  plat::close_handle(ring);
  plat::close_handle(cmd);
  ::close(ta);
  ::close(tb);
  bench_driver_unload();
  bench_sh("rm -rf " + root);
  return 0;
}
