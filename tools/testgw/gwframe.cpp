/*
 * Builds outgoing tunnel frames, cuts the received byte stream back into frames, and checks the
 * IPv4 header of a packet. FrameReader works in one fixed buffer: space() and commit() add bytes
 * at the end, next() consumes them from the front, and carry() puts another reader's leftover
 * bytes before them.
 */
#include "tools/testgw/gwframe.h"

#include <cstring>

#include "platform/base/bytes.h"

namespace tgw {

void frame_header(unsigned char* out, std::uint32_t length, std::uint32_t type) {
  plat::bytes::put_be32(out, length);
  plat::bytes::put_be32(out + 4, type);
}

void frame_append(std::string& out, std::uint32_t type, const void* payload, std::size_t length) {
  unsigned char hdr[kFrameHeader];
  frame_header(hdr, static_cast<std::uint32_t>(length), type);
  out.append(reinterpret_cast<const char*>(hdr), sizeof hdr);
  out.append(static_cast<const char*>(payload), length);
}

PacketCheck packet_check(const unsigned char* p, std::size_t length, std::size_t* ip_length) {
  if (length < 20) return kPacketTruncated;
  if ((p[0] >> 4) != 4) return kPacketNotIpv4;
  std::size_t ihl = (p[0] & 0x0F) * 4u;
  if (ihl < 20) return kPacketBadHeaderLength;
  if (ihl > length) return kPacketTruncated;
  std::size_t total = plat::bytes::be16(p + 2);
  if (total < ihl || total > length) return kPacketBadLength;
  std::uint32_t sum = 0;
  // The header length is a multiple of 4, so the 16-bit reads stay inside it. The stored checksum
  // is summed too, which makes an intact header fold to 0xFFFF.
  for (std::size_t i = 0; i < ihl; i += 2) sum += plat::bytes::be16(p + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  if (sum != 0xFFFF) return kPacketBadChecksum;
  *ip_length = total;
  return kPacketOk;
}

const char* packet_check_text(PacketCheck c) {
  switch (c) {
    case kPacketOk: return "ok";
    case kPacketTruncated: return "truncated header";
    case kPacketNotIpv4: return "not IPv4";
    case kPacketBadHeaderLength: return "bad header length";
    case kPacketBadLength: return "bad total length";
    case kPacketBadChecksum: return "bad header checksum";
  }
  return "?";
}

// Room for the largest payload with its header, plus what one receive of
// 256 KiB decrypts to.
FrameReader::FrameReader(bool carry_room)
    : buf_((carry_room ? 2 : 1) * (kMaxInPayload + kFrameHeader) + 0x50000),
      front_(carry_room ? kMaxInPayload + kFrameHeader : 0),
      begin_(front_),
      end_(front_) {}

void FrameReader::carry(FrameReader& prev) {
  // What a reader keeps unparsed is less than one whole frame.
  std::size_t n = prev.end_ - prev.begin_;
  if (n > begin_) n = begin_;
  std::memcpy(buf_.data() + begin_ - n, prev.buf_.data() + prev.begin_, n);
  begin_ -= n;
  skip_ = prev.skip_;
  prev.begin_ = prev.end_ = prev.front_;
  prev.skip_ = 0;
}

// The buffer never grows. Once next() has returned kNone, under 0x80010 bytes remain, so moving
// them to front_ frees more than 0x50000. The move invalidates payload pointers from next().
unsigned char* FrameReader::space(std::size_t want) {
  if (buf_.size() - end_ < want) {
    std::memmove(buf_.data() + front_, buf_.data() + begin_, end_ - begin_);
    end_ = front_ + (end_ - begin_);
    begin_ = front_;
  }
  return buf_.data() + end_;
}

FrameReader::Next FrameReader::next(Frame* f) {
  // Dropping spans calls: with 100 bytes to skip and 60 present, 40 stay owed and kNone is
  // returned.
  if (skip_) {
    std::uint64_t have = end_ - begin_;
    std::uint64_t n = have < skip_ ? have : skip_;
    begin_ += n;
    skip_ -= n;
    if (skip_) return kNone;
  }
  if (begin_ == end_) {
    begin_ = end_ = front_;
    return kNone;
  }
  if (end_ - begin_ < kFrameHeader) return kNone;
  const unsigned char* h = buf_.data() + begin_;
  std::uint32_t length = plat::bytes::be32(h);
  std::uint32_t type = plat::bytes::be32(h + 4);
  if (length > kMaxInPayload) {
    begin_ += kFrameHeader;
    skip_ = length;
    f->type = type;
    f->payload = nullptr;
    f->length = length;
    return kTooLong;
  }
  // An incomplete frame is left unconsumed, so its header is read again on the next call.
  if (end_ - begin_ < kFrameHeader + length) return kNone;
  f->type = type;
  // Points into the buffer without a copy, so use it before more bytes are received.
  f->payload = h + kFrameHeader;
  f->length = length;
  begin_ += kFrameHeader + length;
  return kFrame;
}

}  // namespace tgw
