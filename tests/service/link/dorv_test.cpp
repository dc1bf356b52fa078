// DORV framing without I/O: the header codec, what the receive side asks
// for and hands over (including empty and too long frames), and the framing
// of outgoing payloads with and without headroom.
#include "service/link/dorv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(DorvHeader, BigEndianLengthThenType) {
  unsigned char h[8];
  dorv_put_header(h, 0x00080008, DORV_TYPE_IP);
  const unsigned char want[8] = {0x00, 0x08, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02};
  EXPECT_EQ(std::memcmp(h, want, 8), 0);

  const unsigned char in[8] = {0xFF, 0xFE, 0x01, 0x80, 0x12, 0x34, 0x56, 0x78};
  std::uint32_t length = 0, type = 0;
  dorv_get_header(in, &length, &type);
  EXPECT_EQ(length, 0xFFFE0180u);
  EXPECT_EQ(type, 0x12345678u);
}

// What the receive side asks for after a header, and what it hands over.
TEST(DorvReceive, HeaderDecidesWhatIsReadNext) {
  struct Case {
    std::uint32_t length;
    dorv_rx_result result;
    int wait;
    std::uint32_t request;
    std::uint32_t discard;
  } cases[] = {
      {0, DORV_RX_FRAME, DORV_WAIT_HEADER, 8, 0},  // empty: handed over, then the next header
      {1, DORV_RX_MORE, DORV_WAIT_PAYLOAD, 1, 0},
      {65536, DORV_RX_MORE, DORV_WAIT_PAYLOAD, 65536, 0},
      {0x80008, DORV_RX_MORE, DORV_WAIT_PAYLOAD, 0x80008, 0},
      {0x80009, DORV_RX_MORE, DORV_WAIT_PAYLOAD, DORV_DISCARD_CHUNK, 0x80009},
      {0xFFFFFFFF, DORV_RX_MORE, DORV_WAIT_PAYLOAD, DORV_DISCARD_CHUNK, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    unsigned char h[8];
    dorv_put_header(h, c.length, DORV_TYPE_CONTROL);
    dorv_frame_record record{nullptr, DORV_TYPE_NONE, 0, 0};
    int wait = DORV_WAIT_HEADER;
    std::uint32_t request = 0;
    EXPECT_EQ(dorv_receive(&record, &wait, h, 8, &request), c.result);
    EXPECT_EQ(wait, c.wait);
    EXPECT_EQ(request, c.request);
    EXPECT_EQ(record.type, DORV_TYPE_CONTROL);
    EXPECT_EQ(record.length, c.length);
    EXPECT_EQ(record.discard, c.discard);
  }
}

TEST(DorvReceive, DeliveriesOfOtherLengthsAreRefused) {
  unsigned char h[8];
  dorv_put_header(h, 10, DORV_TYPE_IP);
  dorv_frame_record record{nullptr, DORV_TYPE_NONE, 0, 0};
  int wait = DORV_WAIT_HEADER;
  std::uint32_t request = 0;
  EXPECT_EQ(dorv_receive(&record, &wait, h, 7, &request), DORV_RX_BAD);
  ASSERT_EQ(dorv_receive(&record, &wait, h, 8, &request), DORV_RX_MORE);
  unsigned char payload[11] = {};
  EXPECT_EQ(dorv_receive(&record, &wait, payload, 9, &request), DORV_RX_BAD);
  EXPECT_EQ(dorv_receive(&record, &wait, payload, 11, &request), DORV_RX_BAD);
  EXPECT_EQ(dorv_receive(&record, &wait, payload, 10, &request), DORV_RX_FRAME);
  EXPECT_EQ(wait, DORV_WAIT_HEADER);
  EXPECT_EQ(request, 8u);
  int other = 5;
  EXPECT_EQ(dorv_receive(&record, &other, h, 8, &request), DORV_RX_BAD);
}

// A too long payload is dropped in chunks that never exceed the chunk size
// and add up to exactly the announced length, so the next header is read
// from the right place.
TEST(DorvReceive, TooLongPayloadIsDroppedInChunksToTheByte) {
  std::vector<unsigned char> chunk(DORV_DISCARD_CHUNK);
  for (std::uint32_t length : {0x80009u, 0x90000u, 0x1000001u}) {
    SCOPED_TRACE(length);
    unsigned char h[8];
    dorv_put_header(h, length, DORV_TYPE_IP);
    dorv_frame_record record{nullptr, DORV_TYPE_NONE, 0, 0};
    int wait = DORV_WAIT_HEADER;
    std::uint32_t request = 0;
    ASSERT_EQ(dorv_receive(&record, &wait, h, 8, &request), DORV_RX_MORE);
    std::uint64_t total = 0;
    int requests = 0;
    while (wait == DORV_WAIT_PAYLOAD) {
      ASSERT_GT(request, 0u);
      ASSERT_LE(request, DORV_DISCARD_CHUNK);
      total += request;
      ++requests;
      ASSERT_EQ(dorv_receive(&record, &wait, chunk.data(), request, &request), DORV_RX_MORE);
      ASSERT_LT(requests, 1000);
    }
    EXPECT_EQ(total, length);
    EXPECT_EQ(requests, static_cast<int>((length + DORV_DISCARD_CHUNK - 1) / DORV_DISCARD_CHUNK));
    EXPECT_EQ(request, 8u);
    EXPECT_EQ(record.type, DORV_TYPE_NONE);
    EXPECT_EQ(record.length, 0u);
  }
}

TEST(DorvSend, WithHeadroomTheHeaderGoesInFrontOfThePayloadInPlace) {
  // 20 bytes of headroom (the adapter's prefix) and a 100-byte packet.
  std::vector<unsigned char> buf(120, 0xEE);
  for (int i = 0; i < 100; ++i) buf[20 + i] = static_cast<unsigned char>(i);
  unsigned char* frame = nullptr;
  long n = dorv_frame_payload(DORV_TYPE_IP, 120, buf.data(), 20, nullptr, &frame);
  ASSERT_EQ(n, 108);
  EXPECT_EQ(frame, buf.data() + 12);
  const unsigned char want[8] = {0, 0, 0, 100, 0, 0, 0, 2};
  EXPECT_EQ(std::memcmp(frame, want, 8), 0);
  EXPECT_EQ(frame[8], 0);
  EXPECT_EQ(frame[107], 99);
  EXPECT_EQ(buf[11], 0xEE) << "nothing before the header is touched";

  // Headroom frames are not limited to the copy limit.
  std::vector<unsigned char> big(8 + 70000, 1);
  n = dorv_frame_payload(DORV_TYPE_IP, static_cast<std::uint32_t>(big.size()), big.data(), 8, nullptr, &frame);
  EXPECT_EQ(n, 8 + 70000);
  EXPECT_EQ(frame, big.data());
}

TEST(DorvSend, WithoutHeadroomThePayloadIsCopiedUpToTheLimit) {
  std::vector<unsigned char> out(DORV_OUT_BUFFER_SIZE);
  struct Case {
    std::uint32_t length, headroom;
    long want;
  } cases[] = {
      {5, 0, 13},
      {65536, 0, 65536 + 8},
      {65537, 0, 0},
      {65536, 3, 65533 + 8},
      {65539, 3, 0},  // the buffer's length counts, not the payload's
      {2, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << "/" << c.headroom);
    std::vector<unsigned char> buf(c.length);
    for (std::uint32_t i = 0; i < c.length; ++i) buf[i] = static_cast<unsigned char>(i * 7);
    unsigned char* frame = nullptr;
    long n = dorv_frame_payload(DORV_TYPE_CONTROL, c.length, buf.data(), c.headroom, out.data(), &frame);
    EXPECT_EQ(n, c.want);
    if (n <= 0) continue;
    EXPECT_EQ(frame, out.data());
    std::uint32_t length = 0, type = 0;
    dorv_get_header(out.data(), &length, &type);
    EXPECT_EQ(length, c.length - c.headroom);
    EXPECT_EQ(type, DORV_TYPE_CONTROL);
    EXPECT_EQ(std::memcmp(out.data() + 8, buf.data() + c.headroom, c.length - c.headroom), 0);
  }
}

TEST(FingerprintToHex, UpperCaseStoppingAtZeroOrRoom) {
  const unsigned char hash[21] = {0x9E, 0x87, 0x61, 0x34, 0xD9, 0x04, 0x99, 0xDD, 0x01, 0x23, 0x45,
                                  0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x00};
  char out[64];
  fingerprint_to_hex(hash, 41, out);
  EXPECT_STREQ(out, "9E876134D90499DD0123456789ABCDEFFEDCBA98");

  // Room for two bytes only: 6 characters leave fewer than 3 after 2 bytes.
  fingerprint_to_hex(hash, 6, out);
  EXPECT_STREQ(out, "9E87");
  fingerprint_to_hex(hash, 1, out);
  EXPECT_STREQ(out, "");

  const unsigned char with_zero[4] = {0xAB, 0x00, 0xCD, 0x00};
  fingerprint_to_hex(with_zero, sizeof out, out);
  EXPECT_STREQ(out, "AB");
}

}  // namespace
