// The test gateway's reading of a client's stream: DORV frames read in
// chunks through readers handed on with carry() give the frames of a plain
// sequential reading; every packet that passes the check reaches the TUN
// writer, and every write it makes reads back (through the TUN read path)
// as well-formed packets, as many as went in.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "tools/testgw/gwframe.h"
#include "tools/testgw/tunio.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "testgw_frames: %s\n", what);
    std::abort();
  }
}

struct Frame {
  std::uint32_t type;
  std::string payload;
  bool too_long;
  bool operator==(const Frame& o) const { return type == o.type && payload == o.payload && too_long == o.too_long; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 64 * 97;
  data++, size--;

  std::vector<Frame> expect;
  for (size_t at = 0; at + 8 <= size;) {
    const std::uint32_t length = plat::bytes::be32(data + at), type = plat::bytes::be32(data + at + 4);
    if (length > tgw::kMaxInPayload) {
      expect.push_back({type, "", true});
      if (size - at - 8 <= length) break;
      at += 8 + static_cast<size_t>(length);
      continue;
    }
    if (size - at - 8 < length) break;
    expect.push_back({type, std::string(reinterpret_cast<const char*>(data) + at + 8, length), false});
    at += 8 + static_cast<size_t>(length);
  }

  std::unique_ptr<tgw::FrameReader> readers[2] = {std::make_unique<tgw::FrameReader>(true),
                                                  std::make_unique<tgw::FrameReader>(true)};
  std::vector<Frame> got;
  std::size_t added = 0, written = 0;
  tgw::TunWriter writer(-1, true, [&](const struct iovec* iov, int n) {
    std::string w;
    for (int i = 0; i < n; ++i) w.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    std::string out;
    int frames = tgw::tun_read_frames(reinterpret_cast<const unsigned char*>(w.data()), w.size(), out);
    check(frames >= 1, "a write does not read back");
    for (std::size_t off = 0; off < out.size();) {
      std::uint32_t len = plat::bytes::be32(out.data() + off);
      std::size_t ip_len = 0;
      auto* p = reinterpret_cast<const unsigned char*>(out.data() + off + 8);
      check(tgw::packet_check(p, len, &ip_len) == tgw::kPacketOk && ip_len == len, "a written packet is malformed");
      off += 8 + len;
    }
    written += static_cast<std::size_t>(frames);
    return 1L;
  });
  int cur = 0;
  for (size_t at = 0; at < size;) {
    tgw::FrameReader& r = *readers[cur];
    // A round of the receiver: up to 256 KiB in chunks.
    for (size_t round = 0; round < 0x40000 && at < size;) {
      size_t n = std::min({chunk, size - at, size_t{0x4000}});
      unsigned char* sp = r.space(0x4000);
      check(r.room() >= n, "no room for a read");
      std::memcpy(sp, data + at, n);
      r.commit(n);
      at += n;
      round += n;
    }
    tgw::FrameReader::Frame f;
    for (tgw::FrameReader::Next k; (k = r.next(&f)) != tgw::FrameReader::kNone;) {
      if (k == tgw::FrameReader::kTooLong) {
        got.push_back({f.type, "", true});
        continue;
      }
      got.push_back({f.type, std::string(reinterpret_cast<const char*>(f.payload), f.length), false});
      std::size_t ip_len = 0;
      if (f.type == tgw::kFramePacket && tgw::packet_check(f.payload, f.length, &ip_len) == tgw::kPacketOk) {
        writer.add(f.payload, ip_len);
        ++added;
      }
    }
    int err;
    writer.flush(&err);
    // The next round's reader takes over what is left, as the delivery
    // thread hands it on.
    cur ^= 1;
    readers[cur]->carry(r);
  }
  check(got == expect, "frames differ from a plain reading");
  check(written == added, "packets lost or made up on the way to the TUN");
  return 0;
}
