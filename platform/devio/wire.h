// The messages of a control-device connection: what the client stand-in
// (platform/devio/devio.h) and the device server (platform/kernel/ctldev.h)
// send each other over the AF_UNIX SOCK_SEQPACKET endpoint
// $QUILLAN_ROOT/devices/<name>. One message is one request or one answer;
// every integer is little-endian at the offset given.
//
// Request (client -> driver), 24-byte header then the input bytes:
//   0  u32  operation: 1 IOCTL, 2 READ, 3 WRITE, 4 CANCEL
//   4  u32  0 (reserved)
//   8  u64  request id (chosen by the client, non-zero, unique per handle)
//   16 u32  control code (IOCTL; 0 otherwise)
//   20 u32  output length: the caller's output buffer (IOCTL) or read length
//   24 ...  input bytes (IOCTL input, WRITE data; none for READ and CANCEL)
// CANCEL names the request to cancel by its id and has no answer of its own:
// the cancelled request is answered (STATUS_CANCELLED when the driver's
// cancel routine completed it).
//
// Answer (driver -> client), 24-byte header then the output bytes:
//   0  u64  request id (0: the open answer, below)
//   8  u32  NTSTATUS
//   12 u32  0 (reserved)
//   16 u64  information (bytes of output; for a WRITE, bytes taken)
//   24 ...  output bytes: min(information, output length) bytes of the
//           request's buffer (none for WRITE or a failure status)
// The first message on a new connection is the open answer, id 0, with the
// status of the driver's CREATE (STATUS_ACCESS_DENIED when the peer is not
// root, and the connection then ends).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/bytes.h"

namespace plat::devwire {

constexpr std::uint32_t kOpIoctl = 1;
constexpr std::uint32_t kOpRead = 2;
constexpr std::uint32_t kOpWrite = 3;
constexpr std::uint32_t kOpCancel = 4;

constexpr std::size_t kHeaderSize = 24;
// Largest input a request carries and largest output an answer carries;
// a read of more is served as a read of this many bytes.
constexpr std::uint32_t kMaxInput = 0x10000;
constexpr std::uint32_t kMaxOutput = 0x100000 + 0x1000;

struct Request {
  std::uint32_t operation = 0;
  std::uint64_t id = 0;
  std::uint32_t code = 0;
  std::uint32_t output_length = 0;
  std::string_view input;  // points into the message
};

struct Answer {
  std::uint64_t id = 0;
  std::uint32_t status = 0;
  std::uint64_t information = 0;
  std::string_view output;  // points into the message
};

inline std::string encode_request(const Request& r) {
  std::string m(kHeaderSize, '\0');
  bytes::put_le32(&m[0], r.operation);
  bytes::put_le64(&m[8], r.id);
  bytes::put_le32(&m[16], r.code);
  bytes::put_le32(&m[20], r.output_length);
  m.append(r.input);
  return m;
}

// False for a message shorter than the header or with a reserved field set.
inline bool decode_request(std::string_view m, Request* r) {
  if (m.size() < kHeaderSize || bytes::le32(&m[4]) != 0) return false;
  r->operation = bytes::le32(&m[0]);
  r->id = bytes::le64(&m[8]);
  r->code = bytes::le32(&m[16]);
  r->output_length = bytes::le32(&m[20]);
  r->input = m.substr(kHeaderSize);
  return true;
}

inline std::string encode_answer(std::uint64_t id, std::uint32_t status, std::uint64_t information,
                                 std::string_view output) {
  std::string m(kHeaderSize, '\0');
  bytes::put_le64(&m[0], id);
  bytes::put_le32(&m[8], status);
  bytes::put_le64(&m[16], information);
  m.append(output);
  return m;
}

inline bool decode_answer(std::string_view m, Answer* a) {
  if (m.size() < kHeaderSize) return false;
  a->id = bytes::le64(&m[0]);
  a->status = bytes::le32(&m[8]);
  a->information = bytes::le64(&m[16]);
  a->output = m.substr(kHeaderSize);
  return true;
}

}  // namespace plat::devwire
