/*
 * Converts between the decoded message structs and their little-endian wire bytes, with an encoder
 * and a decoder for each payload that has a layout. Both directions share the offset and size
 * constants below, so changing one moves a field for writer and reader together. Fixed text fields
 * are written by put_text and read back by get_text or get_string, while numbers go through the
 * plat::bytes helpers. Decoders check pointers and length before they touch a byte. Nothing is
 * kept between calls.
 */
#include "service/msgs/vell_msgs.h"

#include <cstring>

#include "platform/base/bytes.h"

namespace {

// Field offsets of INIT_DATA.
constexpr std::size_t kGwIp = 0, kGwName = 4, kGwPort = 68, kProxyIp = 72, kProxyPort = 76, kServerCn = 78,
                      kUsername = 334, kPassword = 590, kFingerprint = 718, kReplacement = 974;
// Each size must match the gap to the next offset: kUsername 334 + 256 = 590 is kPassword, 590 +
// 128 = 718 is kFingerprint, and 718 + 256 = 974 is kReplacement.
constexpr std::size_t kGwNameSize = 64, kCnSize = 256, kUserSize = 256, kPasswordSize = 128,
                      kFingerprintSize = 256;

// PROXY_CREDS_RP.
constexpr std::size_t kCredPasswordLength = 0, kCredUserLength = 2, kCredUser = 4, kCredPassword = 260;
// The length words stand password first, the texts user first. 4 + 256 = 260 is where the password
// starts, and 260 + 128 = 388 is the payload size.
constexpr std::size_t kCredUserSize = 256, kCredPasswordSize = 128;

// CONNECTED.
constexpr std::size_t kEdAddress = 0, kEdDns1 = 4, kEdDns2 = 8, kEdWins1 = 12, kEdWins2 = 16, kEdGw = 20,
                      kEdMask = 24, kEdSuffix = 28, kEdCount = 284, kEdApps = 296;
// The suffix runs from 28 up to kEdCount at 284. The word at 296 ends at 300, where the
// application names begin.
constexpr std::size_t kSuffixSize = 256;

// Writes text into a zero-filled field, cut at size - 1 so its NUL stays;
// gives the number of characters written.
std::size_t put_text(unsigned char* field, std::size_t size, const char* text) {
  // Clearing the whole field keeps stale bytes of the caller's buffer off the wire.
  // vell_encode_reauth_rq depends on it, having no memset of its own.
  std::memset(field, 0, size);
  if (!text) return 0;
  // For size 64, a text of 70 characters gives n = 63, and byte 63 keeps its zero.
  std::size_t n = strnlen(text, size - 1);
  std::memcpy(field, text, n);
  return n;
}

// The text of a field: up to its NUL or the field's end. `out` holds size + 1.
std::size_t get_text(const unsigned char* field, std::size_t size, char* out) {
  const void* nul = std::memchr(field, 0, size);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - field) : size;
  std::memcpy(out, field, n);
  out[n] = '\0';
  return n;
}

// The counterpart of get_text for results held in a std::string. The explicit length means the
// field needs no terminator.
std::string get_string(const unsigned char* field, std::size_t size) {
  const void* nul = std::memchr(field, 0, size);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - field) : size;
  return std::string(reinterpret_cast<const char*>(field), n);
}

const unsigned char* bytes_of(const void* p) { return static_cast<const unsigned char*>(p); }

}  // namespace

void vell_encode_init_data(const gui2d_init_data& in, unsigned char out[VELL_INIT_DATA_SIZE]) {
  // The text fields are cleared again by put_text; this call is what zeroes bytes 70, 71 and 975,
  // which belong to no field.
  std::memset(out, 0, VELL_INIT_DATA_SIZE);
  plat::bytes::put_le32(out + kGwIp, in.gw_ip);
  put_text(out + kGwName, kGwNameSize, in.gw_name);
  plat::bytes::put_le16(out + kGwPort, in.gw_port);
  plat::bytes::put_le32(out + kProxyIp, in.proxy_ip);
  plat::bytes::put_le16(out + kProxyPort, in.proxy_port);
  put_text(out + kServerCn, kCnSize, in.server_cn);
  put_text(out + kUsername, kUserSize, in.username);
  put_text(out + kPassword, kPasswordSize, in.password);
  put_text(out + kFingerprint, kFingerprintSize, in.server_fingerprint);
  out[kReplacement] = in.is_automatic_proxy_replacement;
}

void vell_encode_disconnect_rq(std::uint32_t waitforreply, unsigned char out[VELL_DISCONNECT_RQ_SIZE]) {
  plat::bytes::put_le32(out, waitforreply);
}

void vell_encode_proxy_creds_rp(const char* user, const char* password,
                                unsigned char out[VELL_PROXY_CREDS_RP_SIZE]) {
  std::memset(out, 0, VELL_PROXY_CREDS_RP_SIZE);
  // Texts are written before their lengths because put_text reports what was left after the cut: a
  // user of 300 characters goes out as 255, with a length of 255.
  std::size_t user_length = put_text(out + kCredUser, kCredUserSize, user);
  std::size_t password_length = put_text(out + kCredPassword, kCredPasswordSize, password);
  // At most 127 here and 255 for the user, so narrowing to 16 bits loses nothing.
  plat::bytes::put_le16(out + kCredPasswordLength, static_cast<std::uint16_t>(password_length));
  plat::bytes::put_le16(out + kCredUserLength, static_cast<std::uint16_t>(user_length));
}

void vell_encode_reauth_rq(const char* cookie, unsigned char out[VELL_REAUTH_RQ_SIZE]) {
  put_text(out, VELL_REAUTH_RQ_SIZE, cookie);
}

void vell_encode_init_data_ex(std::uint8_t only_kiln, unsigned char out[VELL_INIT_DATA_EX_SIZE]) {
  out[0] = only_kiln;
}

void vell_encode_proxy_creds_rq(unsigned char out[VELL_PROXY_CREDS_RQ_SIZE]) {
  out[0] = 1;
  out[1] = 1;
}

std::vector<unsigned char> vell_encode_disconnect_rp(std::uint32_t code, const char* text) {
  std::size_t text_length = text ? std::strlen(text) : 0;
  // The fixed 9 bytes are two words and the closing NUL. The text "abc" gives 12 bytes: total 12
  // at 0, the code at 4, the text at 8 to 10 and the vector's zero fill at 11.
  std::vector<unsigned char> out(VELL_DISCONNECTED_RP_FIXED + text_length, 0);
  plat::bytes::put_le32(out.data(), static_cast<std::uint32_t>(out.size()));
  plat::bytes::put_le32(out.data() + 4, code);
  if (text_length) std::memcpy(out.data() + 8, text, text_length);
  return out;
}

std::vector<unsigned char> vell_encode_encdom(const d2gui_encdom& in) {
  // Two applications give 300 + 2 × 256 = 812 bytes. The zero fill also covers bytes 288 to 295,
  // which have no field name.
  std::vector<unsigned char> out(VELL_ENCDOM_FIXED + VELL_ENCDOM_APP_SIZE * in.apps.size(), 0);
  unsigned char* p = out.data();
  plat::bytes::put_le32(p + kEdAddress, in.address);
  plat::bytes::put_le32(p + kEdDns1, in.dns1);
  plat::bytes::put_le32(p + kEdDns2, in.dns2);
  plat::bytes::put_le32(p + kEdWins1, in.wins1);
  plat::bytes::put_le32(p + kEdWins2, in.wins2);
  plat::bytes::put_le32(p + kEdGw, in.gw_ip);
  plat::bytes::put_le32(p + kEdMask, in.mask);
  put_text(p + kEdSuffix, kSuffixSize, in.dns_suffix);
  plat::bytes::put_le32(p + kEdCount, in.encdom_count);
  // Taken from the vector itself, so the count matches the entries that follow. encdom_count is a
  // separate number, sent as given.
  plat::bytes::put_le32(p + kEdApps, static_cast<std::uint32_t>(in.apps.size()));
  for (std::size_t i = 0; i < in.apps.size(); ++i)
    put_text(p + VELL_ENCDOM_FIXED + VELL_ENCDOM_APP_SIZE * i, VELL_ENCDOM_APP_SIZE, in.apps[i].c_str());
  return out;
}

bool vell_decode_init_data(const void* bytes, std::size_t length, gui2d_init_data* out) {
  // Surplus bytes after the layout are accepted and ignored. On refusal *out is left as it was.
  if (!bytes || !out || length < VELL_INIT_DATA_SIZE) return false;
  const unsigned char* p = bytes_of(bytes);
  *out = gui2d_init_data{};
  out->gw_ip = plat::bytes::le32(p + kGwIp);
  get_text(p + kGwName, kGwNameSize, out->gw_name);
  out->gw_port = plat::bytes::le16(p + kGwPort);
  out->proxy_ip = plat::bytes::le32(p + kProxyIp);
  out->proxy_port = plat::bytes::le16(p + kProxyPort);
  get_text(p + kServerCn, kCnSize, out->server_cn);
  get_text(p + kUsername, kUserSize, out->username);
  get_text(p + kPassword, kPasswordSize, out->password);
  get_text(p + kFingerprint, kFingerprintSize, out->server_fingerprint);
  out->is_automatic_proxy_replacement = p[kReplacement];
  return true;
}

bool vell_decode_disconnect_rq(const void* bytes, std::size_t length, std::uint32_t* waitforreply) {
  if (!bytes || !waitforreply || length < VELL_DISCONNECT_RQ_SIZE) return false;
  *waitforreply = plat::bytes::le32(bytes_of(bytes));
  return true;
}

bool vell_decode_proxy_creds_rp(const void* bytes, std::size_t length, gui2d_proxy_creds_rp* out) {
  if (!bytes || !out || length < VELL_PROXY_CREDS_RP_SIZE) return false;
  const unsigned char* p = bytes_of(bytes);
  *out = gui2d_proxy_creds_rp{};
  // Both lengths are passed on as received, without a comparison with the texts, which get_text
  // bounds by their own fields.
  out->password_length = plat::bytes::le16(p + kCredPasswordLength);
  out->user_length = plat::bytes::le16(p + kCredUserLength);
  get_text(p + kCredUser, kCredUserSize, out->user);
  get_text(p + kCredPassword, kCredPasswordSize, out->password);
  return true;
}

bool vell_decode_reauth_rq(const void* bytes, std::size_t length, std::string* cookie) {
  if (!bytes || !cookie || length < VELL_REAUTH_RQ_SIZE) return false;
  *cookie = get_string(bytes_of(bytes), VELL_REAUTH_RQ_SIZE);
  return true;
}

bool vell_decode_init_data_ex(const void* bytes, std::size_t length, std::uint8_t* only_kiln) {
  if (!bytes || !only_kiln || length < VELL_INIT_DATA_EX_SIZE) return false;
  *only_kiln = bytes_of(bytes)[0];
  return true;
}

bool vell_decode_disconnect_rp(const void* bytes, std::size_t length, d2gui_disconnect_rp* out) {
  if (!bytes || !out || length < VELL_DISCONNECTED_RP_FIXED) return false;
  const unsigned char* p = bytes_of(bytes);
  std::uint32_t total = plat::bytes::le32(p);
  // The total is the sender's claim. Below 8, total - 8 would wrap to a huge size; above length,
  // the text would be read past the received bytes.
  if (total < VELL_DISCONNECTED_RP_FIXED || total > length) return false;
  out->total_length = total;
  out->code = plat::bytes::le32(p + 4);
  // The bound includes the NUL's place: a total of 12 leaves 4 bytes, and get_string stops at the
  // NUL after "abc".
  out->text = get_string(p + 8, total - 8);
  return true;
}

bool vell_decode_encdom(const void* bytes, std::size_t length, d2gui_encdom* out) {
  if (!bytes || !out || length < VELL_ENCDOM_FIXED) return false;
  const unsigned char* p = bytes_of(bytes);
  std::uint32_t n = plat::bytes::le32(p + kEdApps);
  // Dividing the room left avoids a product that could overflow for a huge n. A length of 812 has
  // room for (812 - 300) / 256 = 2 names, so n = 3 is refused. The subtraction cannot wrap, as the
  // fixed part was checked first.
  if (n > (length - VELL_ENCDOM_FIXED) / VELL_ENCDOM_APP_SIZE) return false;
  out->address = plat::bytes::le32(p + kEdAddress);
  out->dns1 = plat::bytes::le32(p + kEdDns1);
  out->dns2 = plat::bytes::le32(p + kEdDns2);
  out->wins1 = plat::bytes::le32(p + kEdWins1);
  out->wins2 = plat::bytes::le32(p + kEdWins2);
  out->gw_ip = plat::bytes::le32(p + kEdGw);
  out->mask = plat::bytes::le32(p + kEdMask);
  get_text(p + kEdSuffix, kSuffixSize, out->dns_suffix);
  out->encdom_count = plat::bytes::le32(p + kEdCount);
  // The caller may reuse the struct; without this, names of an earlier message would stay in front
  // of the new ones.
  out->apps.clear();
  for (std::uint32_t i = 0; i < n; ++i)
    out->apps.push_back(get_string(p + VELL_ENCDOM_FIXED + VELL_ENCDOM_APP_SIZE * i, VELL_ENCDOM_APP_SIZE));
  return true;
}

// Only presence and length count; the values of the two bytes are not looked at.
bool vell_decode_proxy_creds_rq(const void* bytes, std::size_t length) {
  return bytes && length >= VELL_PROXY_CREDS_RQ_SIZE;
}

// Returns string literals, so the result is never null and needs no freeing.
const char* vell_command_name(std::uint32_t command) {
  switch (command) {
    case VELL_GUI2D_HELLO_RQ: return "HELLO_RQ";
    case VELL_GUI2D_INIT_DATA: return "INIT_DATA";
    case VELL_GUI2D_DISCONNECT_RQ: return "DISCONNECT_RQ";
    case VELL_GUI2D_PROXY_CREDS_RP: return "PROXY_CREDS_RP";
    case VELL_GUI2D_REAUTH_RQ: return "REAUTH_RQ";
    case VELL_GUI2D_INIT_DATA_EX: return "INIT_DATA_EX";
    case VELL_D2GUI_HELLO_RP: return "HELLO_RP";
    case VELL_D2GUI_DISCONNECTED_RP: return "DISCONNECTED_RP";
    case VELL_D2GUI_CONNECTED: return "CONNECTED";
    case VELL_D2GUI_PROXY_CREDS_RQ: return "PROXY_CREDS_RQ";
    default: return "UNKNOWN";
  }
}
