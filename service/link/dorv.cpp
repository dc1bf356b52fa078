/*
 * Turns DORV frames into bytes and back without touching a socket. On the way in, dorv_receive is
 * a two-step state machine: the caller keeps the record and the wait state, passes in each
 * delivery and then reads as many bytes as it was asked for. On the way out, dorv_frame_payload
 * puts the header in front of the payload or copies both. The caller runs dorv_frame_done after a
 * handed-over frame; for a dropped one it runs here.
 */
#include "service/link/dorv.h"

#include <algorithm>
#include <cstring>

#include "platform/base/bytes.h"

void dorv_put_header(unsigned char* out, std::uint32_t length, std::uint32_t type) {
  plat::bytes::put_be32(out, length);
  plat::bytes::put_be32(out + 4, type);
}

void dorv_get_header(const unsigned char* in, std::uint32_t* length, std::uint32_t* type) {
  *length = plat::bytes::be32(in);
  *type = plat::bytes::be32(in + 4);
}

dorv_rx_result dorv_receive(dorv_frame_record* record, int* wait, const unsigned char* data, std::uint32_t length,
                            std::uint32_t* request) {
  if (*wait == DORV_WAIT_HEADER) {
    if (length != DORV_HEADER_SIZE || !data) return DORV_RX_BAD;
    dorv_get_header(data, &record->length, &record->type);
    record->discard = 0;
    if (record->length == 0) {
      *request = DORV_HEADER_SIZE;
      return DORV_RX_FRAME;
    }
    *wait = DORV_WAIT_PAYLOAD;
    if (record->length > DORV_MAX_IN_PAYLOAD) {
      // Checked here, before any of it is read: it is dropped as it comes.
      record->discard = record->length;
      *request = std::min(record->discard, DORV_DISCARD_CHUNK);
      return DORV_RX_MORE;
    }
    *request = record->length;
    return DORV_RX_MORE;
  }
  if (*wait != DORV_WAIT_PAYLOAD) return DORV_RX_BAD;
  if (record->discard) {
    if (length != std::min(record->discard, DORV_DISCARD_CHUNK)) return DORV_RX_BAD;
    // A length of 0x90000 takes nine deliveries of 0x10000; only the last brings discard to 0 and
    // returns to the header wait.
    record->discard -= length;
    if (record->discard) {
      *request = std::min(record->discard, DORV_DISCARD_CHUNK);
      return DORV_RX_MORE;
    }
    dorv_frame_done(record);
    *wait = DORV_WAIT_HEADER;
    *request = DORV_HEADER_SIZE;
    return DORV_RX_MORE;
  }
  if (length != record->length || !data) return DORV_RX_BAD;
  *wait = DORV_WAIT_HEADER;
  *request = DORV_HEADER_SIZE;
  return DORV_RX_FRAME;
}

void dorv_frame_done(dorv_frame_record* record) {
  record->type = DORV_TYPE_NONE;
  record->length = 0;
  record->discard = 0;
}

long dorv_frame_payload(std::uint32_t type, std::uint32_t length, unsigned char* buffer, std::uint32_t headroom,
                        unsigned char* out, unsigned char** frame) {
  if (headroom > length) return -1;
  std::uint32_t payload = length - headroom;
  if (!dorv_needs_copy(headroom)) {
    unsigned char* start = buffer + headroom - DORV_HEADER_SIZE;
    dorv_put_header(start, payload, type);
    *frame = start;
    return static_cast<long>(payload) + DORV_HEADER_SIZE;
  }
  // The whole buffer counts, not the payload: length 65537 with headroom 4 carries 65533 bytes and
  // is still refused.
  if (length > DORV_MAX_OUT_PAYLOAD) return 0;
  if (!out) return -1;
  dorv_put_header(out, payload, type);
  std::memcpy(out + DORV_HEADER_SIZE, buffer + headroom, payload);
  *frame = out;
  return static_cast<long>(payload) + DORV_HEADER_SIZE;
}

void fingerprint_to_hex(const unsigned char* hash, size_t size, char* out) {
  static const char digits[] = "0123456789ABCDEF";
  if (!out || size == 0) return;
  size_t at = 0;
  if (hash) {
    // With size 41 the last pair goes in at 38, where 3 characters are left, so 20 bytes fit and
    // the NUL lands at 40.
    for (const unsigned char* p = hash; *p && size - at >= 3; ++p) {
      out[at++] = digits[*p >> 4];
      out[at++] = digits[*p & 0x0F];
    }
  }
  out[at] = '\0';
}
