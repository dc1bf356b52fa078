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
  void add(const unsigned char* p, std::size_t n);
  // Writes everything queued; the number of writes that failed (errno of the
  // last in *err).
  int flush(int* err);
  // Packets and writes so far.
  std::uint64_t packets() const { return packets_; }
  std::uint64_t writes() const { return writes_; }

 private:
  struct Seg {
    const unsigned char* p;
    std::size_t n;
  };
  bool joins(const unsigned char* p, std::size_t n) const;
  int write_group(int* err);
  long emit(const struct iovec* iov, int cnt);

  int fd_;
  bool join_;
  std::function<long(const struct iovec*, int)> sink_;
  std::vector<Seg> group_;  // a run of segments of one TCP stream (or one packet)
  std::size_t mss_ = 0;     // payload size of the first segment of the run
  std::size_t payload_ = 0; // payload bytes of the run
  std::uint32_t next_seq_ = 0;
  bool open_ = false;       // the run may take another segment
  std::vector<struct iovec> iov_;
  std::uint64_t packets_ = 0, writes_ = 0;
};

}  // namespace tgw
