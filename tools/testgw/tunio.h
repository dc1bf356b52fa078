// Packets to and from a TUN device opened with a virtio-net header
// (IFF_VNET_HDR) and TCPv4 segmentation offload.
//
// Reads: the kernel hands over large TCP segments (up to 64 KiB, with the
// segment size in the header) and packets whose checksum is left to the
// device; tun_read_frames cuts them into packets of the segment size, with
// complete checksums, as a device would put them on the wire.
//
// Writes: consecutive segments of one TCP stream that arrive in the
// same batch are joined into one large segment with a TCPv4 GSO header, as
// the kernel's own receive offload would join them, so the stack handles
// one packet where it would handle dozens. Everything else goes one packet
// per write.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tgw {

// The virtio-net header of the TUN interface (little-endian on this host):
// flags, GSO type, header length, segment size, checksum start and offset.
constexpr std::size_t kVnetHeader = 10;
constexpr unsigned char kVnetNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr unsigned char kVnetGsoNone = 0;    // VIRTIO_NET_HDR_GSO_NONE
constexpr unsigned char kVnetGsoTcpv4 = 1;   // VIRTIO_NET_HDR_GSO_TCPV4

// Appends the packets of one TUN read (virtio-net header, then the packet)
// to `out` as type-2 frames; their number, or -1 for a read it cannot
// handle (other offloads, headers that do not add up).
int tun_read_frames(const unsigned char* r, std::size_t n, std::string& out);

// The ones' complement sum of n bytes (at an even offset of the packet),
// folded to 16 bits, as a big-endian number, added to `seed`.
std::uint16_t csum_add(const unsigned char* p, std::size_t n, std::uint32_t seed);

class TunWriter {
 public:
  // Writes go to `fd`, or to `sink` when one is given (tests); `join` false
  // writes every packet as it came (the kernel then checks each checksum).
  explicit TunWriter(int fd, bool join = true, std::function<long(const struct iovec*, int)> sink = nullptr);
  // Queues one whole IPv4 packet of n bytes; p must stay valid until flush().
  // Runs of up to kRuns streams are kept at once; a stream's packets keep
  // their order, packets of different streams may change theirs.
  void add(const unsigned char* p, std::size_t n);
  // Writes everything queued; the number of writes that failed (errno of the
  // last in *err).
  int flush(int* err);
  // Packets and writes so far; writes since the last call.
  std::uint64_t packets() const { return packets_; }
  std::uint64_t writes() const { return writes_; }
  std::uint64_t take_writes() { return writes_ - std::exchange(taken_, writes_); }

  static constexpr std::size_t kRuns = 8;

 private:
  struct Seg {
    const unsigned char* p;
    std::size_t n;
  };
  // A run of segments of one TCP stream (or one packet that joins nothing).
  struct Run {
    std::vector<Seg> segs;
    std::size_t mss = 0;      // payload size of the first segment
    std::size_t payload = 0;  // payload bytes of the run
    std::uint32_t next_seq = 0;
    bool open = false;        // the run may take another segment
  };
  bool joins(const Run& r, const unsigned char* p, std::size_t n) const;
  void start(Run& r, const unsigned char* p, std::size_t n);
  int write_run(Run& r, int* err);
  void drain();
  long emit(const struct iovec* iov, int cnt);

  int fd_;
  bool join_;
  std::function<long(const struct iovec*, int)> sink_;
  std::vector<Run> runs_;  // in the order they started
  std::vector<struct iovec> iov_;
  int failed_ = 0, err_ = 0;
  std::uint64_t packets_ = 0, writes_ = 0, taken_ = 0;
};

}  // namespace tgw
