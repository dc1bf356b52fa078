// vell_protocol: the control messages between the tunnel and the gateway.
//
// A control message is one object of the set text format, sent with its
// terminating NUL in a DORV frame of type 1. The client sends client_hello,
// disconnect and keepalive; the gateway sends hello_reply, hello_again,
// disconnect and keepalive. This object builds the client's messages, checks
// the gateway's against verifier tables and turns an accepted hello_reply
// into the lease data of the tunnel: the leased address and mask, DNS and
// WINS servers, DNS suffix, the encryption domain as aligned address
// blocks, the keep-alive interval and the application names.
//
// What callers may rely on:
// - Everything runs on the tunnel's event-loop thread. The verifier tables
//   are made once, on first use, and kept for the life of the process.
// - The cookie never reaches the log: client_hello is logged before the
//   cookie is added to it.
// - A hello_reply is accepted only when every required attribute is present
//   and every value is sound: addresses in dotted form, a keep-alive
//   interval from 1 to VELL_MAX_KEEPALIVE seconds, ranges whose start is not
//   above their end (a range given the other way round is left out with a
//   log line). The lease data handed to the connected callback lives only
//   for the call.
// - Address arithmetic of the ranges is done in 64 bits, so a range that
//   ends at 255.255.255.255 is covered exactly.
// Log topics: "ssl_tunnel" for sending, "tunnel" for parsing.
#pragma once

#include <cstdint>

struct yxset;

constexpr int VELL_MAX_SERVERS = 3;        // DNS or WINS servers used from a reply
constexpr int VELL_READ_SERVERS = 4;       // DNS or WINS servers read from a reply
constexpr int VELL_MAX_APPS = 100;
constexpr int VELL_NAME_SIZE = 256;        // a DNS suffix or an application name with its NUL
constexpr int VELL_DEFAULT_KEEPALIVE = 30;  // seconds, without timeouts.keepalive
// The longest keep-alive interval accepted: its milliseconds fit an int.
constexpr int VELL_MAX_KEEPALIVE = 2147483;
constexpr std::uint32_t VELL_DEFAULT_SUBNET = 0xFFFFFF00;  // 255.255.255.0

// Results of the attribute handlers (the verifier returns them).
enum {
  VELL_ERR_NOT_A_NUMBER = -201,
  VELL_ERR_UNKNOWN_FIELD = -202,
  VELL_ERR_BAD_IP = -203,
  VELL_ERR_BAD_KEEPALIVE = -204,
  VELL_ERR_RESOURCE = -301,  // out of memory, corrupt ranges, a bad code or id
  VELL_ERR_NO_OBJECT = -400,
};

// One range of the encryption domain as the gateway gives it (network order).
struct vell_range {
  std::uint32_t from;
  std::uint32_t to;
};

// One aligned address block (host order); mask = ~(size - 1).
struct vell_block {
  std::uint32_t address;
  std::uint32_t mask;
};

// What an accepted hello_reply gives the tunnel (addresses in host order).
struct vell_lease_data {
  std::uint32_t address;
  std::uint32_t mask;
  std::uint32_t dns[VELL_MAX_SERVERS];   // absent ones 0
  std::uint32_t wins[VELL_MAX_SERVERS];
  std::uint32_t gateway;
  int block_count;
  vell_block* blocks;
  char dns_suffix[VELL_NAME_SIZE];
  int keepalive_s;
  int app_count;
  char apps[VELL_MAX_APPS][VELL_NAME_SIZE];
};

// Callbacks into the tunnel; `tunnel` is the owner given at construction.
typedef int (*vell_send_cb)(void* tunnel, const char* text, int length);
typedef void (*vell_connected_cb)(void* tunnel, const vell_lease_data* lease);
typedef void (*vell_reconnected_cb)(void* tunnel);
typedef void (*vell_disconnected_cb)(void* tunnel, int code, const char* text);
// Ends the tunnel as a user disconnect would (a payload that does not parse).
typedef void (*vell_abort_cb)(void* tunnel, int code, const char* text);

class vell_protocol {
 public:
  vell_protocol(void* tunnel, vell_send_cb send, vell_connected_cb connected, vell_reconnected_cb reconnected,
                vell_disconnected_cb disconnected, vell_abort_cb abort);
  vell_protocol(const vell_protocol&) = delete;
  vell_protocol& operator=(const vell_protocol&) = delete;

  // The gateway address (host order) copied into the lease data.
  void set_gateway(std::uint32_t address);

  // client_hello; address in network order, 0 when none is to be kept.
  // → the send callback's result, or -1 when the message cannot be built.
  int send_hello_to_server(const char* cookie, std::uint32_t address, bool keep_address, const char* client_version);
  // disconnect (the code taken as 16-bit) → 0, or -1.
  int send_disconnect(int code, const char* text);
  // keepalive → 0, or -1.
  int send_keepalive(int id);

  // A type-1 payload from the gateway → 0, or the message parser's result;
  // -1 for a payload without a NUL or one that does not parse (the tunnel
  // is then ended with reason 28). Unknown messages are ignored (0).
  int handle_vell_protocol_packet(const char* payload, int length);

  // Parsers of a parsed message: 0 accepted, -1 refused.
  int parse_hello_reply(yxset* msg);
  int parse_hello_again_msg(yxset* msg);
  int parse_disconnect_msg(yxset* msg);
  int parse_keepalive_msg(yxset* msg);

 private:
  int send_text(const char* fn, yxset* msg, bool log_text);

  void* tunnel_;
  vell_send_cb send_;
  vell_connected_cb connected_;
  vell_reconnected_cb reconnected_;
  vell_disconnected_cb disconnected_;
  vell_abort_cb abort_;
  std::uint32_t gateway_;
};

// Sorts the ranges by start and merges overlapping and adjacent ones, in
// place → the new count. Ranges are in network order.
int ranges_unify_overlaps(vell_range* ranges, int count);

// The fewest aligned power-of-two blocks that cover [from, to] (host order)
// exactly: first from the bottom in ascending order, then from the top in
// descending order. Writes them to out when it is given → their count (0
// when from is above to).
int range_to_blocks(std::uint32_t from, std::uint32_t to, vell_block* out);
