// The messages between the web control and the tunnel service: six from the
// control to the service (gui2d) and four back (d2gui), carried as payloads
// of the local messaging layer.
//
// Payloads are little-endian byte layouts at fixed offsets; IPv4 addresses
// are 32-bit numbers in host order (10.1.2.3 is 0x0A010203, stored as the
// bytes 03 02 01 0A). Text fields are NUL-terminated within their size.
//
// What callers may rely on:
// - Encoders write the exact layout, zero-filled, whatever the word size:
//   a text is cut at its field's size less one, so it always keeps its NUL.
// - Decoders take the received bytes and their length. They refuse a
//   payload shorter than its layout (false) and read every text with a
//   bound: a text runs to its NUL or to the end of its field, whichever
//   comes first, so a field without a terminator gives at most the field's
//   size in characters and never reads past it. Decoded texts are always
//   terminated.
// - The _gui2d_* and _d2gui_* wire types name a command's payload for the
//   messaging layer's handler wrapper: a handler receives the raw bytes
//   through them and decodes them with the functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Command ids.
enum : std::uint32_t {
  VELL_GUI2D_HELLO_RQ = 0x1112,
  VELL_GUI2D_INIT_DATA = 0x1113,
  VELL_GUI2D_DISCONNECT_RQ = 0x1114,
  VELL_GUI2D_PROXY_CREDS_RP = 0x1115,
  VELL_GUI2D_REAUTH_RQ = 0x1116,
  VELL_GUI2D_INIT_DATA_EX = 0x1117,
  VELL_D2GUI_HELLO_RP = 0x2223,
  VELL_D2GUI_DISCONNECTED_RP = 0x2224,
  VELL_D2GUI_CONNECTED = 0x2225,
  VELL_D2GUI_PROXY_CREDS_RQ = 0x2226,
};

// Payload sizes (DISCONNECTED_RP and CONNECTED: their fixed part).
constexpr std::uint32_t VELL_INIT_DATA_SIZE = 976;
constexpr std::uint32_t VELL_DISCONNECT_RQ_SIZE = 4;
constexpr std::uint32_t VELL_PROXY_CREDS_RP_SIZE = 388;
constexpr std::uint32_t VELL_REAUTH_RQ_SIZE = 128;
constexpr std::uint32_t VELL_INIT_DATA_EX_SIZE = 1;
constexpr std::uint32_t VELL_DISCONNECTED_RP_FIXED = 9;  // plus the text length
constexpr std::uint32_t VELL_ENCDOM_FIXED = 300;         // plus 256 per application
constexpr std::uint32_t VELL_ENCDOM_APP_SIZE = 256;
constexpr std::uint32_t VELL_PROXY_CREDS_RQ_SIZE = 2;

// Values of DISCONNECT_RQ's waitforreply.
enum : std::uint32_t {
  VELL_DISCONNECT_NO_REPLY = 0,  // the control does not wait for DISCONNECTED_RP
  VELL_DISCONNECT_WAIT = 1,      // it waits for one
  VELL_DISCONNECT_SUSPEND = 2,   // the service's own suspend handling
};

// ---- Wire types (the received bytes of one command) ------------------------

template <std::uint32_t N>
struct vell_wire {
  static constexpr std::uint32_t layout_size = N;
  unsigned char bytes[N];
};
struct _gui2d_init_data : vell_wire<VELL_INIT_DATA_SIZE> {};
struct _gui2d_disconnect_rq : vell_wire<VELL_DISCONNECT_RQ_SIZE> {};
struct _gui2d_proxy_creds_rp : vell_wire<VELL_PROXY_CREDS_RP_SIZE> {};
struct _gui2d_reauth_data : vell_wire<VELL_REAUTH_RQ_SIZE> {};
struct _gui2d_init_data_ex : vell_wire<VELL_INIT_DATA_EX_SIZE> {};
struct _d2gui_disconnect_rp : vell_wire<VELL_DISCONNECTED_RP_FIXED> {};
struct _d2gui_encdom : vell_wire<VELL_ENCDOM_FIXED> {};
struct _d2gui_proxy_creds_rq : vell_wire<VELL_PROXY_CREDS_RQ_SIZE> {};

// ---- Decoded forms ---------------------------------------------------------
// Text arrays have one byte more than their field, for the terminator of a
// field that had none.

struct gui2d_init_data {
  std::uint32_t gw_ip;  // host order
  char gw_name[64 + 1];
  std::uint16_t gw_port;
  std::uint32_t proxy_ip;  // host order; 0: no proxy
  std::uint16_t proxy_port;
  char server_cn[256 + 1];
  char username[256 + 1];
  char password[128 + 1];  // the session cookie
  char server_fingerprint[256 + 1];
  std::uint8_t is_automatic_proxy_replacement;
};

struct gui2d_proxy_creds_rp {
  std::uint16_t password_length;
  std::uint16_t user_length;
  char user[256 + 1];
  char password[128 + 1];
};

struct d2gui_disconnect_rp {
  std::uint32_t total_length;  // as received: text length + 9
  std::uint32_t code;
  std::string text;
};

struct d2gui_encdom {
  std::uint32_t address;  // leased address, host order
  std::uint32_t dns1;
  std::uint32_t dns2;
  std::uint32_t wins1;
  std::uint32_t wins2;
  std::uint32_t gw_ip;
  std::uint32_t mask;
  char dns_suffix[256 + 1];
  std::uint32_t encdom_count;  // always 0 from this service
  std::vector<std::string> apps;
};

// ---- Encoders (the control's side and the service's) ----------------------
// Each writes exactly its payload size into `out` (which must hold it).

void vell_encode_init_data(const gui2d_init_data& in, unsigned char out[VELL_INIT_DATA_SIZE]);
void vell_encode_disconnect_rq(std::uint32_t waitforreply, unsigned char out[VELL_DISCONNECT_RQ_SIZE]);
// Lengths are those of the texts as written (each at most its field less one).
void vell_encode_proxy_creds_rp(const char* user, const char* password,
                                unsigned char out[VELL_PROXY_CREDS_RP_SIZE]);
void vell_encode_reauth_rq(const char* cookie, unsigned char out[VELL_REAUTH_RQ_SIZE]);
void vell_encode_init_data_ex(std::uint8_t only_kiln, unsigned char out[VELL_INIT_DATA_EX_SIZE]);
void vell_encode_proxy_creds_rq(unsigned char out[VELL_PROXY_CREDS_RQ_SIZE]);

// DISCONNECTED_RP: {text length + 9, code, text, NUL}.
std::vector<unsigned char> vell_encode_disconnect_rp(std::uint32_t code, const char* text);
// CONNECTED: 300 + 256 × (number of applications) bytes; each name is cut
// at 255 characters.
std::vector<unsigned char> vell_encode_encdom(const d2gui_encdom& in);

// ---- Decoders --------------------------------------------------------------

bool vell_decode_init_data(const void* bytes, std::size_t length, gui2d_init_data* out);
bool vell_decode_disconnect_rq(const void* bytes, std::size_t length, std::uint32_t* waitforreply);
bool vell_decode_proxy_creds_rp(const void* bytes, std::size_t length, gui2d_proxy_creds_rp* out);
// The cookie, up to its NUL or the field's end.
bool vell_decode_reauth_rq(const void* bytes, std::size_t length, std::string* cookie);
bool vell_decode_init_data_ex(const void* bytes, std::size_t length, std::uint8_t* only_kiln);
// The text is bounded by the payload's length and by its own total length
// field; a total length that does not fit the payload is refused.
bool vell_decode_disconnect_rp(const void* bytes, std::size_t length, d2gui_disconnect_rp* out);
// Refused when the payload is shorter than 300 + 256 × n.
bool vell_decode_encdom(const void* bytes, std::size_t length, d2gui_encdom* out);
bool vell_decode_proxy_creds_rq(const void* bytes, std::size_t length);

// The name of a command id ("INIT_DATA", ...), "UNKNOWN" for others.
const char* vell_command_name(std::uint32_t command);
