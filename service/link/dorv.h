// DORV frames: the tunnel's framing on the TLS stream, in both directions.
// A frame is an 8-byte header, then the payload:
//   offset 0  4 bytes  payload length, unsigned, big-endian
//   offset 4  4 bytes  frame type, unsigned, big-endian (1 control, 2 IP)
// No I/O here: the header codec, the receive side's decisions per header and
// per delivered block, the framing of an outgoing payload, and the hex text
// of certificate hashes for log lines.
#pragma once

#include <cstddef>
#include <cstdint>

class ssl_link;

enum : std::uint32_t {
  DORV_HEADER_SIZE = 8,
  DORV_TYPE_CONTROL = 1,  // a control message (set text and a NUL)
  DORV_TYPE_IP = 2,       // an IP packet
  DORV_TYPE_NONE = 3,     // the frame record between frames
};

// The longest payload received; a longer one is read and dropped.
constexpr std::uint32_t DORV_MAX_IN_PAYLOAD = 0x80008;
// The longest payload sent without headroom (copied behind a header into the
// out buffer); a sender that leaves DORV_HEADER_SIZE bytes in front of its
// payload is framed in place, whatever the length.
constexpr std::uint32_t DORV_MAX_OUT_PAYLOAD = 65536;
constexpr std::uint32_t DORV_OUT_BUFFER_SIZE = DORV_MAX_OUT_PAYLOAD + DORV_HEADER_SIZE;
// While a too long payload is dropped it is read this many bytes at a time,
// so it never sits in memory whole.
constexpr std::uint32_t DORV_DISCARD_CHUNK = 0x10000;

void dorv_put_header(unsigned char* out, std::uint32_t length, std::uint32_t type);
void dorv_get_header(const unsigned char* in, std::uint32_t* length, std::uint32_t* type);

// The receive progress of one connection (its opaque while a link owns it).
struct dorv_frame_record {
  ssl_link* link;         // none once the link is gone
  std::uint32_t type;     // of the frame being received; DORV_TYPE_NONE between frames
  std::uint32_t length;   // of the frame being received; 0 between frames
  std::uint32_t discard;  // bytes of a too long payload still to be dropped
};

// The receive side reads a stream of frames with exact-length requests: it
// waits for a header (8 bytes), then for the payload (its length). A payload
// above DORV_MAX_IN_PAYLOAD is read and dropped DORV_DISCARD_CHUNK bytes at a
// time; an empty frame needs no read. (The values are the link's connection
// states RECEIVE_DORV_HEADER and RECEIVE_PACKT.)
enum {
  DORV_WAIT_HEADER = 3,
  DORV_WAIT_PAYLOAD = 4,
};

enum dorv_rx_result {
  DORV_RX_BAD = -1,   // the delivery is not what was asked for
  DORV_RX_MORE = 0,   // nothing to hand over
  DORV_RX_FRAME = 1,  // a whole frame: its payload is the delivery (none when
                      // empty), record->type and record->length say what it
                      // is; call dorv_frame_done once it is handed over
};

// Takes one delivery of exactly the bytes asked for while waiting for `*wait`.
// Sets *wait and *request to what comes next: a request is never 0 and never
// above DORV_MAX_IN_PAYLOAD, so the stream is always read on.
dorv_rx_result dorv_receive(dorv_frame_record* record, int* wait, const unsigned char* data, std::uint32_t length,
                            std::uint32_t* request);
// Back to "between frames".
void dorv_frame_done(dorv_frame_record* record);

// Frames a payload. `buffer` holds `length` bytes; the payload starts
// `headroom` bytes into it. With headroom of DORV_HEADER_SIZE or more the
// header is written into the bytes in front of the payload and the frame is
// taken from there; otherwise header and payload are copied into `out`
// (DORV_OUT_BUFFER_SIZE bytes; it may be none when headroom suffices).
// Returns the frame's length with *frame set, 0 when a copied payload would
// be longer than DORV_MAX_OUT_PAYLOAD (the buffer length counts), or -1 for
// a headroom beyond the buffer or a copy without an out buffer.
long dorv_frame_payload(std::uint32_t type, std::uint32_t length, unsigned char* buffer, std::uint32_t headroom,
                        unsigned char* out, unsigned char** frame);
// Whether framing needs the out buffer.
inline bool dorv_needs_copy(std::uint32_t headroom) { return headroom < DORV_HEADER_SIZE; }

// Upper-case hex of a hash for log lines, two digits a byte, into out
// (`size` bytes, always NUL-terminated when size > 0): it stops at a zero
// byte of the hash or when fewer than 3 characters of room are left, so at
// most (size - 1) / 2 bytes of the hash are read.
void fingerprint_to_hex(const unsigned char* hash, size_t size, char* out);
