// The test gateway's own DORV frame codec and IPv4 packet check, written
// apart from the service's link so that each end checks the other.
//
// A frame is an 8-byte header (payload length, then frame type, both 32-bit
// big-endian) and the payload. Type 1 carries a control message, type 2 one
// IPv4 packet. A received payload may be at most 0x80008 bytes; a longer one
// is dropped as it arrives and the next header is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgw {

constexpr std::uint32_t kFrameControl = 1;
constexpr std::uint32_t kFramePacket = 2;
constexpr std::size_t kFrameHeader = 8;
constexpr std::uint32_t kMaxInPayload = 0x80008;

// Writes the header of a frame of `type` with `length` payload bytes.
void frame_header(unsigned char* out, std::uint32_t length, std::uint32_t type);
// Appends a whole frame to `out`.
void frame_append(std::string& out, std::uint32_t type, const void* payload, std::size_t length);

// What a type-2 payload holds. kPacketOk packets are passed on with
// `ip_length` bytes (bytes after the IPv4 total length are padding).
enum PacketCheck {
  kPacketOk,
  kPacketTruncated,      // shorter than an IPv4 header, or than its IHL
  kPacketNotIpv4,        // version nibble is not 4
  kPacketBadHeaderLength,// IHL below 5
  kPacketBadLength,      // total length beyond the payload or below the header
  kPacketBadChecksum,    // header checksum does not add up
};
PacketCheck packet_check(const unsigned char* p, std::size_t length, std::size_t* ip_length);
const char* packet_check_text(PacketCheck c);

// Splits a decrypted byte stream into frames. Callers append received bytes
// at space()/commit() and then call next() until it returns false.
class FrameReader {
 public:
  struct Frame {
    std::uint32_t type;
    const unsigned char* payload;
    std::uint32_t length;
  };
  // Result of next(): a whole frame, an oversized frame's header (its payload
  // is then dropped as it arrives), or nothing more for now.
  enum Next { kNone, kFrame, kTooLong };

  // `carry_room` keeps room in front of the data for carry().
  explicit FrameReader(bool carry_room = false);
  // Takes over what `prev` holds unparsed (a frame begun there, or the rest
  // of a too-long payload to drop), in front of this reader's data, which
  // must all be unparsed; `prev` is left empty.
  void carry(FrameReader& prev);
  // Free room at the end of the buffer, at least `want` bytes.
  unsigned char* space(std::size_t want);
  std::size_t room() const { return buf_.size() - end_; }
  void commit(std::size_t n) { end_ += n; }
  Next next(Frame* f);

 private:
  std::vector<unsigned char> buf_;
  std::size_t front_ = 0;  // room kept for carry()
  std::size_t begin_ = 0;  // first unparsed byte
  std::size_t end_ = 0;    // end of received bytes
  std::uint64_t skip_ = 0; // bytes of a too-long payload still to drop
};

}  // namespace tgw
