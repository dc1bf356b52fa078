// Packets per second through the service's packet path, with the adapter
// driver in a process of its own:
//   injection of 1400-byte IP packets: vnk_traffic_fwd_inject_pkt -> signed
//     NIC command -> driver (two fragments at the adapter's MTU of 1350) ->
//     TAP -> the host's UDP socket (calls that succeeded, and datagrams the
//     host received);
//   ring delivery of 1350-byte IP packets (the adapter's MTU, the most the
//     forwarder carries): the host's UDP datagrams -> TAP -> forwarder -> ring ->
//     the event loop's file reader -> yxkmsg -> vnk_trap -> a forward
//     slot's handler (packets handed to the handler, and datagrams sent).
// Each figure is the median of several runs of a fixed length. Runs in a
// network namespace of its own (needs root).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include "foundation/event/tevent.h"
#include "platform/base/bytes.h"
#include "platform/sock/sock.h"
#include "service/vnk/vnk_blocks.h"
#include "service/vnk/vnk_dev.h"
#include "service/vnk/vnk_traffic.h"
#include "tests/service/vnk/kern_cfg_block.h"

namespace {

namespace bytes = plat::bytes;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 7;
constexpr std::int64_t kWarmMs = 20;
constexpr std::int64_t kRunMs = 400;
constexpr int kPacket = 1400;      // injected IP packet bytes
constexpr int kRingPacket = 1350;  // forwarded IP packet bytes
constexpr int kPrefix = 20;    // the tunnel's extra prefix

sockaddr_in address(std::uint32_t ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(ip);
  return sa;
}

// The adapter's send counters: packets the driver failed (the ring was
// full) and packets dropped before the driver (its queue was full).
struct TxLoss {
  std::uint64_t errors = 0, dropped = 0;
};
TxLoss tx_loss(const std::string& name) {
  TxLoss t;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return t;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_PACKET && i->ifa_data && name == i->ifa_name) {
      auto* st = static_cast<rtnl_link_stats*>(i->ifa_data);
      t.errors = st->tx_errors;
      t.dropped = st->tx_dropped;
    }
  freeifaddrs(list);
  return t;
}

// ---- Ring delivery: the loop runs the reader; a timer marks the windows.
struct RingRun {
  T_env* env = nullptr;
  std::atomic<std::uint64_t>* sent = nullptr;
  std::uint64_t delivered = 0;
  std::uint64_t wrong = 0;  // packets of another size or without the prefix
  int window = 0;           // even: warming up; odd: measuring
  std::uint64_t d0 = 0, s0 = 0;
  Clock::time_point t0;
  std::vector<double> rate, sent_rate;
};

void count_packet(void* opaque, const vnk_packet_desc* p) {
  auto* r = static_cast<RingRun*>(opaque);
  if (p->extra_prefix == kPrefix && p->length - p->extra_prefix == kRingPacket)
    ++r->delivered;
  else
    ++r->wrong;
}

int ring_window(void* arg) {
  auto* r = static_cast<RingRun*>(arg);
  if (r->window % 2 == 1) {
    double secs = std::chrono::duration<double>(Clock::now() - r->t0).count();
    r->rate.push_back(double(r->delivered - r->d0) / secs);
    r->sent_rate.push_back(double(r->sent->load() - r->s0) / secs);
  }
  ++r->window;
  if (r->window == 2 * kRuns) {
    T_event_sw_abort(r->env);
    return 0;
  }
  if (r->window % 2 == 1) {
    r->d0 = r->delivered;
    r->s0 = r->sent->load();
    r->t0 = Clock::now();
  }
  T_event_env_sched(r->env, r->window % 2 == 1 ? kRunMs : kWarmMs, ring_window, r);
  return 0;
}

}  // namespace

int main() {
  const std::string root = bench_enter("vnk_packet_path_bench");
  if (root.empty()) return 1;

  // The driver's process.
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) return 1;
  pid_t driver = fork();
  if (driver == 0) {
    close(ready[0]);
    close(stop[1]);
    std::string name = bench_driver_load();
    std::string line = name + "\n";
    if (write(ready[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
    char c;
    while (read(stop[0], &c, 1) > 0) {
    }
    bench_driver_unload();
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  char nbuf[32] = {};
  ssize_t got = read(ready[0], nbuf, sizeof nbuf - 1);
  std::string name = got > 1 ? std::string(nbuf, static_cast<std::size_t>(got) - 1) : "";
  if (name.empty()) {
    std::fprintf(stderr, "vnk_packet_path_bench: the driver did not start\n");
    return 1;
  }

  // The service's side: the slot, the adapter's configuration, the reader.
  plat::sock::WSADATA wsa;
  plat::sock::sockets_startup(0x0101, &wsa);
  T_env* env = yxd_env_new();
  RingRun ring;
  ring.env = env;
  vnk_init_devname(VNK_PRODUCT_MORVANE);
  vnk_traffic_fwd_setup(0);
  int slot = vnk_traffic_fwd_create_cxt(count_packet, &ring, kPrefix);
  std::uint8_t kforward[12];
  std::vector<std::uint8_t> cfg(qtest::KernCfgBlock::size());
  std::uint8_t pointer[8];
  bytes::put_le64(pointer, vnk_user_pointer(cfg.data()));
  if (slot < 0 || vnk_traffic_fwd_init_data(slot, kforward) != 0) return 1;
  qtest::KernCfgBlock::fill_forwarder(cfg.data(), kforward);
  if (zqioctl(qtest::KernCfgBlock::code(), pointer) != 0 || qtest::KernCfgBlock::result(cfg.data()) != 0) {
    std::fprintf(stderr, "vnk_packet_path_bench: the configuration request failed\n");
    return 1;
  }
  std::uint8_t id[20];
  std::memcpy(id, qtest::KernCfgBlock::identity(cfg.data()), 20);
  bench_sh("ip addr add 10.77.0.1/24 dev " + name + " && ip route add 10.99.0.0/24 dev " + name +
     " && ip neigh add 10.99.0.5 lladdr 02:00:00:00:00:99 dev " + name + " nud permanent");
  if (vnk_traffic_start_trap_reader(env) != 0) {
    std::fprintf(stderr, "vnk_packet_path_bench: the trap reader did not start\n");
    return 1;
  }

  // Ring delivery: a sender thread blasts 1400-byte packets at the
  // adapter's route while the loop reads the ring.
  std::atomic<bool> stop_sending{false};
  std::atomic<std::uint64_t> sent{0};
  ring.sent = &sent;
  std::thread sender([&] {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = address(0x0A630005u, 9);
    std::vector<char> data(kRingPacket - 28, 'r');
    while (!stop_sending.load(std::memory_order_relaxed))
      if (::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) > 0) ++sent;
    ::close(s);
  });
  TxLoss loss0 = tx_loss(name);
  T_event_env_sched(env, kWarmMs, ring_window, &ring);
  T_event_env_mainloop(env);
  stop_sending = true;
  sender.join();
  TxLoss loss1 = tx_loss(name);

  // Injection: one call per packet on this (the loop's) thread; a receiver
  // thread counts what the host got.
  std::vector<double> inject_rate, received_rate;
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in local = address(0x0A4D0001u, 9);
  if (bind(rx, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 1;
  timeval tv{0, 100000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop_receiving{false};
  std::thread receiver([&] {
    std::vector<char> b(65536);
    while (!stop_receiving.load())
      if (::recv(rx, b.data(), b.size(), 0) == kPacket - 28) ++received;
  });
  auto pkt = bench_udp_packet(0x0A4D0002u, 0x0A4D0001u, kPacket);
  std::uint64_t failed = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto until = Clock::now() + std::chrono::milliseconds(kWarmMs);
    while (Clock::now() < until) vnk_traffic_fwd_inject_pkt(id, pkt.data(), kPacket);
    std::uint64_t n = 0, r0 = received.load();
    auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::milliseconds(kRunMs)) {
      if (vnk_traffic_fwd_inject_pkt(id, pkt.data(), kPacket) == 0)
        ++n;
      else
        ++failed;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    inject_rate.push_back(double(n) / secs);
    received_rate.push_back(double(received.load() - r0) / secs);
  }
  stop_receiving = true;
  receiver.join();
  ::close(rx);

  auto mbit = [](double pps, int size) { return pps * size * 8 / 1e6; };
  std::printf("vnk_packet_path_bench: medians of %d runs of %lld ms, driver in its own process\n", kRuns,
              static_cast<long long>(kRunMs));
  std::printf("  injection, %d-byte packets            %9.0f packets/s %8.0f Mbit/s\n", kPacket, bench_median(inject_rate),
              mbit(bench_median(inject_rate), kPacket));
  std::printf("    received by the host                   %9.0f packets/s %8.0f Mbit/s\n", bench_median(received_rate),
              mbit(bench_median(received_rate), kPacket));
  std::printf("  ring delivery, %d-byte packets        %9.0f packets/s %8.0f Mbit/s\n", kRingPacket,
              bench_median(ring.rate), mbit(bench_median(ring.rate), kRingPacket));
  std::printf("    sent by the host                       %9.0f packets/s %8.0f Mbit/s\n", bench_median(ring.sent_rate),
              mbit(bench_median(ring.sent_rate), kRingPacket));
  std::printf("    lost on the way: ring full %llu, adapter queue full %llu (all runs, of %llu sent)\n",
              static_cast<unsigned long long>(loss1.errors - loss0.errors),
              static_cast<unsigned long long>(loss1.dropped - loss0.dropped),
              static_cast<unsigned long long>(sent.load()));
  if (failed || ring.wrong)
    std::printf("  failed injections %llu, packets of the wrong shape %llu\n",
                static_cast<unsigned long long>(failed), static_cast<unsigned long long>(ring.wrong));
  close(stop[1]);
  waitpid(driver, nullptr, 0);
  bench_sh("rm -rf " + root);
  return 0;
}
