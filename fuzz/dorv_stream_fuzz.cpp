// DORV frames: a byte stream read the way the link reads it, with exact-length
// requests, gives the frames of a plain sequential reading, in order, and
// drops each payload above the limit; no request is ever empty (that would
// stop the stream) or above the limit, and every delivery of the length
// asked for is taken.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "service/link/dorv.h"

namespace {

struct Frame {
  std::uint32_t type;
  std::string payload;
  bool operator==(const Frame& o) const { return type == o.type && payload == o.payload; }
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dorv_stream: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A plain sequential reading.
  std::vector<Frame> expect;
  for (size_t at = 0; at + 8 <= size;) {
    const std::uint32_t length = plat::bytes::be32(data + at), type = plat::bytes::be32(data + at + 4);
    if (size - at - 8 < length) break;
    if (length <= DORV_MAX_IN_PAYLOAD)
      expect.push_back({type, std::string(reinterpret_cast<const char*>(data) + at + 8, length)});
    at += 8 + static_cast<size_t>(length);
  }

  // The link's reading.
  std::vector<Frame> got;
  dorv_frame_record record{nullptr, DORV_TYPE_NONE, 0, 0};
  int wait = DORV_WAIT_HEADER;
  std::uint32_t request = DORV_HEADER_SIZE;
  for (size_t at = 0; size - at >= request;) {
    const std::uint32_t asked = request;
    const std::uint8_t* delivery = data + at;
    const dorv_rx_result r = dorv_receive(&record, &wait, delivery, asked, &request);
    at += asked;
    check(r != DORV_RX_BAD, "a delivery of the length asked for was refused");
    check(request > 0 && request <= DORV_MAX_IN_PAYLOAD, "a request is empty or above the limit");
    check(wait == DORV_WAIT_HEADER || wait == DORV_WAIT_PAYLOAD, "an unknown wait");
    if (r == DORV_RX_FRAME) {
      check(record.length <= DORV_MAX_IN_PAYLOAD, "a too long payload was handed over");
      const char* payload = record.length ? reinterpret_cast<const char*>(delivery) : "";
      got.push_back({record.type, std::string(payload, record.length)});
      dorv_frame_done(&record);
      check(wait == DORV_WAIT_HEADER && request == DORV_HEADER_SIZE, "no header asked for after a frame");
    }
  }
  check(got == expect, "the frames differ from a sequential reading");
  return 0;
}
