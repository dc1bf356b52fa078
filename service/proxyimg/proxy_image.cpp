/*
 * Saves the logged-on user's WinINet proxy settings in an image, replaces them with a generated
 * PAC script and later writes the saved ones back. SetEncDomainPrxSetting undoes a leftover
 * replacement, loads and stores the image, generates the script, writes a marker file and then
 * changes the settings. That order matters: a marker found later means that a replacement may be
 * in force and that its image was written before it. RestoreProxySetting and
 * prx_restore_after_crash go the other way and delete the marker after the settings are back. User
 * files and settings are handled inside AsUser scopes, and the OS API record is one global shared
 * by these functions.
 */
#include "service/proxyimg/proxy_image.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/base/text.h"
#include "platform/error/error.h"
#include "platform/file/fs.h"
#include "platform/paths/paths.h"
#include "service/runas/runas.h"

namespace inet = plat::inet;
using plat::DWORD;


namespace {

constexpr const char* kTopic = "proxysupp";
constexpr const char* kApiTopic = "proxy_API";

constexpr const char* kTempPrefix = "ZQP";
constexpr const char* kRenamed = "ZQFLFindProxyForURL";

// ---- Acting as the logged-on user ----------------------------------------------

// The calling thread acts as the logged-on user while this lives; as the
// service itself when nobody is logged on.
// Nested scopes keep the outer one's identity.
class AsUser {
 public:
  AsUser() {
    // The count rises before the test, so a nested scope returns with an empty context and
    // switches nothing. The outermost scope holds the context and is the one whose destructor
    // brings the count back to 0. Scopes must therefore end in reverse order, as automatic
    // variables do.
    if (depth_++ > 0) return;
    security_context_description desc{RUNAS_CONTEXT_LOGGED_ON_USER, 0};
    int rc = StartRunAsUser_ex(&desc, nullptr, &ctx_, &switched_);
    if (rc != 0) QX_LOG(kTopic, 3, rc, "%s: acting as the service itself", "AsUser");
  }
  ~AsUser() {
    if (--depth_ == 0) StopRunAsUser_ex(&ctx_, &switched_);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  // One count per thread, because the identity belongs to the calling thread.
  static thread_local int depth_;
  security_context* ctx_ = nullptr;
  int switched_ = 0;
};
thread_local int AsUser::depth_ = 0;

// ---- Texts in fixed fields ------------------------------------------------------

void set_field(char (&field)[PRX_TEXT], const std::string& s) {
  // Cuts silently at PRX_TEXT - 1 characters, so values that must stay whole are tested with
  // fits() first. The rest of the field is zeroed so that no bytes of an older, longer value reach
  // the image file.
  std::size_t n = s.size() < PRX_TEXT - 1 ? s.size() : PRX_TEXT - 1;
  std::memcpy(field, s.data(), n);
  std::memset(field + n, 0, PRX_TEXT - n);
}

bool fits(const std::string& s) { return s.size() < PRX_TEXT; }

// ---- The user's folder and files --------------------------------------------------

// The user's logon name and local application data folder (call as the user).
struct UserFolder {
  std::string name;    // "defuser" when empty
  std::string folder;  // Windows path
};

UserFolder user_folder() {
  UserFolder u;
  u.name = plat::folder_variable("USERNAME");
  if (u.name.size() > 255) u.name.resize(255);
  if (u.name.empty()) u.name = "defuser";
  u.folder = plat::folder_variable("LOCALAPPDATA");
  return u;
}

// "<folder>\VLK_<name><suffix>", or "" when the name would leave the folder.
std::string image_path(const UserFolder& u, const char* suffix) {
  // The user "joe" with ".prx" gives "VLK_joe.prx" in the folder. Callers must test for the empty
  // result before they open the path.
  std::string file = "VLK_" + u.name + suffix;
  if (u.folder.empty() || file.find_first_of("\\/") != std::string::npos || !plat::is_contained_relative(file))
    return std::string();
  return u.folder + "\\" + file;
}

bool file_exists(const std::string& windows_path) {
  const DWORD a = plat::get_file_attributes(windows_path.c_str());
  // A folder of that name counts as no file.
  return a != plat::INVALID_FILE_ATTRIBUTES && !(a & plat::FILE_ATTRIBUTE_DIRECTORY);
}

// Whether `path` names one of our temporary files directly inside `folder`:
// paths read back from an image file are the user's to write, so nothing
// else is ever deleted.
bool is_our_temp_file(const std::string& path, const std::string& folder) {
  // The path must be longer than the folder and its backslash, which also keeps
  // path[folder.size()] below within the text.
  if (folder.empty() || path.size() <= folder.size() + 1) return false;
  if (!plat::text::iequals(std::string_view(path).substr(0, folder.size()), folder) || path[folder.size()] != '\\')
    return false;
  std::string name = path.substr(folder.size() + 1);
  // Three prefix letters, one to four hex digits and ".tmp" make 8 to 11 characters: "ZQP1.tmp"
  // has 8, "ZQP1A2F.tmp" has 11.
  if (name.size() < 8 || name.size() > 11 || !plat::text::istarts_with(name, kTempPrefix)) return false;
  if (!plat::text::iequals(std::string_view(name).substr(name.size() - 4), ".tmp")) return false;
  // Checking the characters between prefix and extension also rules out a further backslash, so
  // the name cannot lead into a subfolder.
  for (std::size_t i = 3; i < name.size() - 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Deletes the image's three temporary files, as the user (call as the user).
void delete_temp_files(const prx_image& img) {
  // Asked from the system again, not taken from the image, since the image's paths are what is
  // being checked.
  const std::string folder = plat::folder_variable("LOCALAPPDATA");
  for (const char* p : {img.wpad_copy, img.pac_copy, img.generated}) {
    // A field is empty when the constructor got no temporary file for it.
    if (!*p) continue;
    if (!is_our_temp_file(p, folder)) {
      QX_LOG(kTopic, 1, 0, "%s: not deleting '%s': not a temporary file of the image folder", "ProxyImage", p);
      continue;
    }
    if (!plat::delete_file(p) && plat::last_error() != plat::ERROR_FILE_NOT_FOUND)
      QX_LOG(kTopic, 1, plat::last_error(), "%s: failed to delete '%s'", "ProxyImage", p);
  }
}

bool read_whole(const char* windows_path, std::string* out) {
  FILE* f = plat::open_file_stream(windows_path, "rb");
  if (!f) return false;
  char buf[8192];
  std::size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread ends the loop in the same way at the end of the file and on a read error; ferror tells
  // them apart. On an error *out holds the part read so far.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool write_whole(const char* windows_path, const std::string& text) {
  FILE* f = plat::open_file_stream(windows_path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered bytes may reach the disk only at fclose, so a full disk can show up here first. An
  // empty text succeeds and leaves an empty file, which is how the marker is made.
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

// A URL for the log: a user name and password in it are left out.
std::string url_for_log(const char* url) {
  std::string u(url);
  std::size_t scheme = u.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = u.find_first_of("/?#", start);
  std::size_t at = u.rfind('@', end == std::string::npos ? u.size() : end);
  if (at != std::string::npos && at >= start) u.replace(start, at + 1 - start, "***@");
  return u;
}

std::string dotted(std::uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

// Entries of a proxy or bypass list: separated by blanks, tabs and ';'.
std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : list) {
    // Line ends separate too, and a run of separators adds no empty entry: "a;; b" gives "a" and
    // "b".
    if (c == ' ' || c == '\t' || c == ';' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// ---- WinINet through the OS API record -----------------------------------------

enum PrxAttr {
  PRX_ATTR_AUTO_DETECT_FLAG,
  PRX_ATTR_URL_SCRIPT_FLAG,
  PRX_ATTR_MANUAL_PROXY_FLAG,
  PRX_ATTR_URL_SCRIPT_ADDRESS,
  PRX_ATTR_MANUAL_PROXY_DETAILS,
};
// Indexed by PrxAttr, so both lists must keep the same order. read_attributes walks from the first
// enumerator to the last, and a new one has to lie between them to be read.
const char* const kAttrNames[] = {"PRX_ATTR_AUTO_DETECT_FLAG", "PRX_ATTR_URL_SCRIPT_FLAG",
                                  "PRX_ATTR_MANUAL_PROXY_FLAG", "PRX_ATTR_URL_SCRIPT_ADDRESS",
                                  "PRX_ATTR_MANUAL_PROXY_DETAILS"};

// Reads one per-connection option (call as the user); a text option's
// value into *text.
bool query_conn_option(const OS_API& api, const char* connection, DWORD option, DWORD* value, std::string* text) {
  inet::INTERNET_PER_CONN_OPTIONA opt{};
  opt.dwOption = option;
  inet::INTERNET_PER_CONN_OPTION_LISTA list{};
  list.dwSize = sizeof list;
  list.pszConnection = connection;
  list.dwOptionCount = 1;
  list.pOptions = &opt;
  DWORD len = sizeof list;
  if (!api.InternetQueryOptionA(nullptr, inet::INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &len)) {
    QX_LOG(kApiTopic, 1, plat::last_error(), "InternetQueryOption failed! (%d)", static_cast<int>(plat::last_error()));
    return false;
  }
  // The flags come back as a number in *value, other options as a string in *text. Callers pass
  // null for the one that their option does not use.
  if (option == inet::INTERNET_PER_CONN_FLAGS) {
    *value = opt.Value.dwValue;
  } else {
    text->assign(opt.Value.pszValue ? opt.Value.pszValue : "");
    // WinINet allocates the string for the caller, who has to free it. The assign above has copied
    // it by now.
    inet::global_free(opt.Value.pszValue);
  }
  return true;
}

// prx_get_proxy_attribute: one attribute into the image; false keeps the
// old value. A script URL that does not fit its field is a failure: a cut
// URL would be restored cut.
bool prx_get_proxy_attribute(const OS_API& api, prx_image* img, PrxAttr attr, bool* too_long) {
  DWORD flags = 0;
  std::string text;
  const char* conn = img->connection;
  switch (attr) {
    case PRX_ATTR_AUTO_DETECT_FLAG:
    case PRX_ATTR_URL_SCRIPT_FLAG:
    case PRX_ATTR_MANUAL_PROXY_FLAG:
      if (!query_conn_option(api, conn, inet::INTERNET_PER_CONN_FLAGS, &flags, nullptr)) return false;
      // The masked bit is stored as it is, not as 1, so the image's flags are to be tested for
      // nonzero only.
      if (attr == PRX_ATTR_AUTO_DETECT_FLAG) img->auto_detect = flags & inet::PROXY_TYPE_AUTO_DETECT;
      if (attr == PRX_ATTR_URL_SCRIPT_FLAG) img->script_flag = flags & inet::PROXY_TYPE_AUTO_PROXY_URL;
      if (attr == PRX_ATTR_MANUAL_PROXY_FLAG) img->manual_flag = flags & inet::PROXY_TYPE_PROXY;
      return true;
    case PRX_ATTR_URL_SCRIPT_ADDRESS:
      if (!query_conn_option(api, conn, inet::INTERNET_PER_CONN_AUTOCONFIG_URL, nullptr, &text)) return false;
      // too_long is only ever set here, so the caller has to start it at false. It sets this case
      // apart from a failed query, which does not stop the load.
      if (!fits(text)) {
        *too_long = true;
        return false;
      }
      set_field(img->script_url, text);
      return true;
    case PRX_ATTR_MANUAL_PROXY_DETAILS: {
      if (!query_conn_option(api, conn, inet::INTERNET_PER_CONN_PROXY_SERVER, nullptr, &text)) return false;
      // No manual proxy is not an error; the image's server and port keep their values.
      if (text.empty()) return true;
      char server[PRX_TEXT];
      std::uint32_t port = 0;
      if (prx_parse_serverNport(text.c_str(), server, sizeof server, &port) != PRX_PARSE_OK) return false;
      set_field(img->proxy_server, server);
      img->proxy_port = port;
      return true;
    }
  }
  return false;
}

// Goes on after a failure so that one unreadable attribute does not cost the others. Both callers
// ignore the result and rely on the image's fields; the load also looks at *too_long.
bool read_attributes(const OS_API& api, prx_image* img, bool* too_long) {
  bool ok = true;
  for (int a = PRX_ATTR_AUTO_DETECT_FLAG; a <= PRX_ATTR_MANUAL_PROXY_DETAILS; ++a) {
    if (!prx_get_proxy_attribute(api, img, static_cast<PrxAttr>(a), too_long)) {
      QX_LOG(kTopic, 1, 0, "prx_get_proxy_attribute has return error (%s)", kAttrNames[a]);
      ok = false;
    }
  }
  return ok;
}

// Three steps: store the option, announce the change, and have WinINet read the settings again so
// that running programs notice. A failure in the second or third step returns false although the
// option is already stored.
bool set_option_and_refresh(const OS_API& api, inet::INTERNET_PER_CONN_OPTION_LISTA* list) {
  if (!api.InternetSetOptionA(nullptr, inet::INTERNET_OPTION_PER_CONNECTION_OPTION, list, sizeof *list)) {
    QX_LOG(kApiTopic, 0, plat::last_error(), "InternetSetOption failed! 1-(%d)", static_cast<int>(plat::last_error()));
    return false;
  }
  if (!api.InternetSetOptionA(nullptr, inet::INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0)) {
    QX_LOG(kApiTopic, 0, plat::last_error(), "InternetSetOption failed! 2-(%d)", static_cast<int>(plat::last_error()));
    return false;
  }
  if (!api.InternetSetOptionA(nullptr, inet::INTERNET_OPTION_REFRESH, nullptr, 0)) {
    QX_LOG(kApiTopic, 0, plat::last_error(), "InternetSetOption failed! 3-(%d)", static_cast<int>(plat::last_error()));
    return false;
  }
  return true;
}

// Writes the image's script URL and flags (call as the user).
bool apply_image(const OS_API& api, const prx_image& img) {
  inet::INTERNET_PER_CONN_OPTIONA opt{};
  inet::INTERNET_PER_CONN_OPTION_LISTA list{};
  list.dwSize = sizeof list;
  list.pszConnection = img.connection;
  list.dwOptionCount = 1;
  list.pOptions = &opt;
  // The option wants a writable string and the image is const, hence the copy.
  char url[PRX_TEXT];
  std::memcpy(url, img.script_url, PRX_TEXT);
  opt.dwOption = inet::INTERNET_PER_CONN_AUTOCONFIG_URL;
  opt.Value.pszValue = url;
  // The URL goes first, so that the flag switching the script on finds the right URL already in
  // place. If the flags then fail, the new URL stays behind with the old flags. The manual proxy's
  // address is never written: a replacement clears its flag and leaves the address for the
  // restore.
  if (!set_option_and_refresh(api, &list)) return false;
  DWORD flags = inet::PROXY_TYPE_DIRECT;
  if (img.manual_flag) flags |= inet::PROXY_TYPE_PROXY;
  if (img.auto_detect) flags |= inet::PROXY_TYPE_AUTO_DETECT;
  if (img.script_flag) flags |= inet::PROXY_TYPE_AUTO_PROXY_URL;
  // Clears the URL pointer before the same record is used for a number; list.pOptions still points
  // at it.
  opt = {};
  opt.dwOption = inet::INTERNET_PER_CONN_FLAGS;
  opt.Value.dwValue = flags;
  return set_option_and_refresh(api, &list);
}

// The user's current manual proxy and bypass lists (call as the user).
bool query_proxy_lists(const OS_API& api, std::string* proxy, std::string* bypass, const char* fn) {
  // WinINet puts the record and the strings it points to into this one buffer, so the strings are
  // copied out before it goes. Lists that need more than 4096 bytes make the query fail and leave
  // both outputs unchanged.
  std::vector<unsigned char> buf(4096);
  DWORD len = static_cast<DWORD>(buf.size());
  if (!api.InternetQueryOptionA(nullptr, inet::INTERNET_OPTION_PROXY, buf.data(), &len)) {
    QX_LOG(kTopic, 1, plat::last_error(), "%s: Failed to query the proxy options (%d).", fn,
            static_cast<int>(plat::last_error()));
    return false;
  }
  const auto* info = reinterpret_cast<const inet::INTERNET_PROXY_INFO*>(buf.data());
  proxy->assign(info->lpszProxy ? info->lpszProxy : "");
  bypass->assign(info->lpszProxyBypass ? info->lpszProxyBypass : "");
  return true;
}

// Reads an image file (call as the user); false when it is missing or not
// exactly one image long.
bool read_image_file(const std::string& path, prx_image* img) {
  FILE* f = plat::open_file_stream(path.c_str(), "rb");
  if (!f) return false;
  // One byte more than an image, so that a longer file reads as PRX_IMAGE_SIZE + 1 and is refused
  // instead of being cut.
  unsigned char buf[PRX_IMAGE_SIZE + 1];
  std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  if (n != PRX_IMAGE_SIZE) return false;
  prx_image_parse(buf, img);
  return true;
}

// Created by the first Inst() and deleted by the destructor of any ProxyImage. A pointer from
// Inst() must not be kept across that; the next Inst() makes a new record.
OsApiWrapper* g_os_api = nullptr;

}  // namespace

// ---- The image's bytes --------------------------------------------------------

void prx_image_serialize(const prx_image& img, unsigned char out[PRX_IMAGE_SIZE]) {
  using plat::bytes::put_le32;
  // Fixed offsets and little-endian numbers keep the file independent of the struct's padding. A
  // text takes 256 bytes and a number 4, as in script_url at 268 and proxy_server at 524; the last
  // number ends at 1832. prx_image_parse repeats the offsets, so a change must be made in both.
  std::memset(out, 0, PRX_IMAGE_SIZE);
  std::memcpy(out + 0, img.connection, PRX_TEXT);
  put_le32(out + 256, img.auto_detect);
  put_le32(out + 260, img.script_flag);
  put_le32(out + 264, img.manual_flag);
  std::memcpy(out + 268, img.script_url, PRX_TEXT);
  std::memcpy(out + 524, img.proxy_server, PRX_TEXT);
  put_le32(out + 780, img.proxy_port);
  std::memcpy(out + 784, img.wpad_copy, PRX_TEXT);
  put_le32(out + 1040, img.wpad_detected);
  put_le32(out + 1044, img.wpad_downloaded);
  std::memcpy(out + 1048, img.wpad_url, PRX_TEXT);
  std::memcpy(out + 1304, img.pac_copy, PRX_TEXT);
  put_le32(out + 1560, img.pac_downloaded);
  std::memcpy(out + 1564, img.generated, PRX_TEXT);
  put_le32(out + 1820, img.owns_temp_files);
  put_le32(out + 1824, img.loaded);
  put_le32(out + 1828, img.peer_ip);
}

void prx_image_parse(const unsigned char in[PRX_IMAGE_SIZE], prx_image* img) {
  using plat::bytes::le32;
  auto text = [&](char (&field)[PRX_TEXT], std::size_t off) {
    std::memcpy(field, in + off, PRX_TEXT);
    // The file may hold a text without a NUL; without this, later string calls would run on into
    // the next field.
    field[PRX_TEXT - 1] = '\0';
  };
  text(img->connection, 0);
  img->auto_detect = le32(in + 256);
  img->script_flag = le32(in + 260);
  img->manual_flag = le32(in + 264);
  text(img->script_url, 268);
  text(img->proxy_server, 524);
  img->proxy_port = le32(in + 780);
  text(img->wpad_copy, 784);
  img->wpad_detected = le32(in + 1040);
  img->wpad_downloaded = le32(in + 1044);
  text(img->wpad_url, 1048);
  text(img->pac_copy, 1304);
  img->pac_downloaded = le32(in + 1560);
  text(img->generated, 1564);
  img->owns_temp_files = le32(in + 1820);
  img->loaded = le32(in + 1824);
  img->peer_ip = le32(in + 1828);
}

// ---- OS API record -----------------------------------------------------------

OsApiWrapper* OsApiWrapper::Create() {
  // A failed allocation gives null instead of an exception, and callers of Inst() turn it into
  // their own failure.
  OsApiWrapper* w = new (std::nothrow) OsApiWrapper();
  if (!w) return nullptr;
  w->api_.DetectAutoProxyUrl = &inet::detect_auto_proxy_url;
  w->api_.InternetQueryOptionA = &inet::internet_query_option;
  w->api_.InternetGetConnectedState = &inet::internet_get_connected_state;
  w->api_.InternetSetOptionA = &inet::internet_set_option;
  w->api_.URLDownloadToFileA = &inet::url_download_to_file;
  QX_LOG(kApiTopic, 3, 0, "OS_API::init: Successfully initiated");
  return w;
}

OsApiWrapper* OsApiWrapper::Inst() {
  // After a failed Create the pointer is still null, so the next call tries again.
  if (!g_os_api) g_os_api = Create();
  return g_os_api;
}

void OsApiWrapper::Destroy() {
  delete g_os_api;
  g_os_api = nullptr;
}

int getOuterAutoDetectedWPADFileAddress(char* out, std::size_t size) {
  // Unlike the other users of the record this does not create it; Inst() must have been called
  // before.
  if (!g_os_api) {
    QX_LOG(kApiTopic, 1, 0, "getOuterAutoDetectedWPADFileAddress: Not initiate yet");
    return 0;
  }
  char url[1024] = {0};
  if (!g_os_api->api().DetectAutoProxyUrl(url, sizeof url,
                                          inet::PROXY_AUTO_DETECT_TYPE_DHCP | inet::PROXY_AUTO_DETECT_TYPE_DNS_A))
    return 0;
  // An address that does not fit with its NUL is a failure and leaves out untouched, so no cut URL
  // is downloaded.
  if (!out || std::strlen(url) >= size) return 0;
  std::memcpy(out, url, std::strlen(url) + 1);
  return 1;
}

// ---- Server and port ---------------------------------------------------------

int prx_parse_serverNport(const char* text, char* server, std::size_t server_size, std::uint32_t* port) {
  static const char fn[] = "prx_parse_serverNport";
  if (!text || !server || server_size == 0 || !port) return PRX_FAILED;
  std::string s(text);
  // A list by scheme is narrowed to its "https=" entry: "http=a:80;https=b:443;ftp=c:21" becomes
  // "b:443", which gives server "b" and port 443. Without such an entry the text is read from its
  // start.
  std::size_t h = s.find("https=");
  if (h != std::string::npos) {
    s = s.substr(h + 6);
    std::size_t semi = s.find(';');
    if (semi != std::string::npos) s.resize(semi);
  }
  std::size_t colon = s.substr(0, 256).find(':');
  std::string host = colon == std::string::npos ? std::string() : s.substr(0, colon);
  std::string digits = colon == std::string::npos ? std::string() : s.substr(colon + 1);
  std::uint32_t value = 0;
  std::size_t n = 0;
  // At most six digits are read, so value stays below 1000000 and cannot overflow before the range
  // test. Text after the digits is ignored.
  while (n < digits.size() && std::isdigit(static_cast<unsigned char>(digits[n])) && n < 6)
    value = value * 10 + static_cast<std::uint32_t>(digits[n++] - '0');
  // Port 0 passes here; isProxyConfigured later counts it as no proxy. The outputs are written
  // only after this test, so they keep their contents on failure.
  if (host.empty() || n == 0 || value > 65535 || host.size() >= server_size) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to parse proxy server and port. Wrong string format (%s:%d).", fn, host.c_str(),
            static_cast<int>(value));
    return PRX_FAILED;
  }
  std::memcpy(server, host.c_str(), host.size() + 1);
  *port = value;
  return PRX_PARSE_OK;
}

int prx_append_serverNport(char* out, std::size_t out_size, const char* server, std::uint32_t port) {
  if (!out || !server) return PRX_FAILED;
  int n = std::snprintf(out, out_size, "%s:%d", server, static_cast<int>(port));
  // A result that was cut counts as failed, though out then holds the cut text.
  return (n < 0 || static_cast<std::size_t>(n) >= out_size) ? PRX_FAILED : PRX_PARSE_OK;
}

// ---- PAC text ----------------------------------------------------------------

std::string prx_js_escape(const std::string& text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up print as two digits: 0xE9 becomes \xe9. The result is
  // plain ASCII in which no quote, backslash or line break can end the string literal it is put
  // into.
  for (unsigned char c : text) {
    if (c == '\\' || c == '"' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string prx_pac_text(const std::string& source, const prx_pac_params& p) {
  static const char fn[] = "prx_gen_new_pac_file";
  // The bypass rules of a manual proxy, found first: the user's script is
  // renamed whenever a new FindProxyForURL is written, so that its fall-back
  // call finds the user's function.
  std::vector<std::string> bypass_conds;
  if (p.manual_flag && !p.proxy_list.empty() && !p.bypass_list.empty()) {
    QX_LOG(kTopic, 3, 0, "%s: full bypass str (%s)", fn, p.bypass_list.c_str());
    for (const std::string& e : split_list(p.bypass_list)) {
      // An entry that occurs anywhere in the proxy list gets no bypass rule: with the list
      // "gate:8080" the entry "gate" is passed over.
      if (p.proxy_list.find(e) != std::string::npos) continue;
      const std::string v = prx_js_escape(e);
      // Entries with wildcards are matched as patterns, others compared exactly. Each is tried
      // against the resolved address, the host and the URL, because the list does not say which it
      // means.
      if (e.find_first_of("*?") != std::string::npos) {
        bypass_conds.push_back("shExpMatch(resolvedIP, \"" + v + "\")");
        bypass_conds.push_back("shExpMatch(host, \"" + v + "\")");
        bypass_conds.push_back("shExpMatch(url, \"" + v + "\")");
      } else {
        bypass_conds.push_back("(resolvedIP== \"" + v + "\")");
        bypass_conds.push_back("(host==\"" + v + "\")");
        bypass_conds.push_back("(url==\"" + v + "\")");
      }
    }
  }
  const bool head = p.rename || !bypass_conds.empty();

  std::string out;
  if (head) {
    std::size_t pos = 0, hit;
    // The new name contains the old one, so the text is copied into out and the search goes on in
    // source behind each hit. Replacing in place and searching again would find the same name
    // forever. Calls inside the user's script are renamed along with the definition.
    while ((hit = source.find("FindProxyForURL", pos)) != std::string::npos) {
      out.append(source, pos, hit - pos);
      out += kRenamed;
      pos = hit + std::strlen("FindProxyForURL");
    }
    out.append(source, pos, std::string::npos);
  } else {
    out = source;
  }
  if (!head) return out;

  // The new function resolves the host first. If that fails, or no condition holds, it returns
  // what the user's renamed function says; if one holds, it returns DIRECT.
  out += "\n\nfunction FindProxyForURL (url, host)\r\n{\r\n";
  out += "\r\nvar resolvedIP ;\r\n\rif (isResolvable(host))\r\n\tresolvedIP = dnsResolve(host);\r\nelse\r\n\treturn ";
  out += kRenamed;
  out += "(url, host);\r\n";
  out += "\n\t if (";
  bool first = true;
  auto add = [&](const std::string& cond) {
    // Puts "||" before each condition but the first, so the order of the add calls is the order of
    // the tests.
    out += first ? "\t" : " \t||\r\n\t\t";
    out += cond;
    first = false;
  };
  auto in_net = [](const std::string& net, const std::string& mask) {
    return "isInNet(resolvedIP, \"" + net + "\", \"" + mask + "\")";
  };
  if (p.rename) {
    QX_LOG(kTopic, 3, 0, "%s: Adding 127.0.0.1 (localhost) to pac file", fn);
    add(in_net("127.0.0.1", "255.255.255.255"));
    for (int i = 0; i < p.count; ++i) {
      const prx_enc_range& r = p.ranges[i];
      if (p.peer_ip != 0 && r.network == p.peer_ip && r.mask == 0xFFFFFFFFu) {
        QX_LOG(kTopic, 2, 0, "%s: Excluded ext if  %s from .pac file", fn, dotted(r.network).c_str());
        continue;
      }
      add(in_net(dotted(r.network), dotted(r.mask)));
    }
  }
  for (const std::string& c : bypass_conds) add(c);
  out += ")\r\n\t\treturn \"DIRECT\";\n";
  out += "\r\n\telse\r\n\t\treturn ";
  out += kRenamed;
  out += "(url, host);\r\n}";
  return out;
}

std::string prx_manual_pac_text(const std::string& server_port, const std::string& proxy_list, bool ranges_flag) {
  static const char fn[] = "prx_gen_manual_pac_file";
  const std::string sp = prx_js_escape(server_port);
  if (!ranges_flag)
    return "function FindProxyForURL (url, host)\n{\n\treturn \"PROXY " + sp + "; DIRECT\";\n}\n";
  std::string out = "function FindProxyForURL (url, host)\n{\n";
  QX_LOG(kTopic, 3, 0, "%s: full proxy str (%s)", fn, proxy_list.c_str());
  std::vector<std::string> entries = split_list(proxy_list);
  // No entry, or one without '=', means the same proxy for all schemes, so server_port is used
  // with no test of the URL.
  if (entries.empty() || (entries.size() == 1 && entries[0].find('=') == std::string::npos)) {
    out += "\treturn \"PROXY " + sp + "\";\n}\n";
    return out;
  }
  struct Scheme {
    const char* key;
    const char* prefix;
  };
  static const Scheme kSchemes[] = {
      {"https=", "https:"}, {"http=", "http:"}, {"ftp=", "ftp:"}, {"gopher=", "gopher:"}, {"socks=", "socks:"}};
  int rules = 0;
  for (const std::string& e : entries) {
    for (const Scheme& s : kSchemes) {
      std::size_t klen = std::strlen(s.key);
      // An entry that names a scheme but no server gives no rule.
      if (!plat::text::istarts_with(e, s.key) || e.size() == klen) continue;
      char rule[64];
      std::snprintf(rule, sizeof rule, "\t%sif (url.substring(0, %d) == \"%s\") { \n\t\t return \"PROXY ",
                    rules ? "else " : "", static_cast<int>(std::strlen(s.prefix)), s.prefix);
      // Entries "http=a:80" and "ftp=b:21" give an "if" on the first 5 characters being "http:"
      // and an "else if" on the first 4 being "ftp:". Other schemes fall to the closing "else"
      // with DIRECT. The count in rules decides between "if" and "else if".
      out += rule;
      out += prx_js_escape(e.substr(klen));
      out += "\";\n\t}\n";
      ++rules;
      break;
    }
  }
  if (rules)
    out += "\telse {\n\t\treturn \"DIRECT\";\n\t}\n}\n";
  else
    out += "\treturn \"DIRECT\";\n}\n";
  return out;
}

int prx_gen_new_pac_file(const prx_image& img, const char* source, const prx_enc_range* ranges, int count,
                         const char* destination, int rename) {
  static const char fn[] = "prx_gen_new_pac_file";
  if (!destination || !*destination) {
    QX_LOG(kTopic, 0, 0, "%s: Error-destination file name is NULL", fn);
    return 0;
  }
  if (!source || !*source) {
    QX_LOG(kTopic, 0, 0, "%s: there is no pac file provided as an input", fn);
    return 0;
  }
  OsApiWrapper* os = OsApiWrapper::Inst();
  if (!os) return 0;
  // Both scripts lie in the user's folder and the proxy lists are the user's own, so the identity
  // has to be taken before the first of them is read.
  AsUser as_user;
  std::string script;
  if (!read_whole(source, &script)) {
    QX_LOG(kTopic, 0, plat::last_error(), "%s Error - unable to open the original pac file %s", fn, source);
    return 0;
  }
  prx_pac_params p;
  p.ranges = ranges;
  p.count = ranges ? count : 0;
  p.peer_ip = img.peer_ip;
  p.rename = rename != 0;
  p.manual_flag = img.manual_flag != 0;
  // The result is not tested: on failure both lists stay empty and the script gets no bypass
  // rules.
  if (p.manual_flag) query_proxy_lists(os->api(), &p.proxy_list, &p.bypass_list, fn);
  if (!write_whole(destination, prx_pac_text(script, p))) {
    QX_LOG(kTopic, 0, plat::last_error(), "%s Error - unable to create new file %s for writing", fn, destination);
    return 0;
  }
  return 1;
}

int prx_gen_manual_pac_file(const prx_image& img, const prx_enc_range* ranges, int count, const char* destination,
                            int ranges_flag) {
  static const char fn[] = "prx_gen_manual_pac_file";
  if (!destination || !*destination) {
    QX_LOG(kTopic, 0, 0, "%s: Error-destination file name is NULL", fn);
    return 0;
  }
  OsApiWrapper* os = OsApiWrapper::Inst();
  if (!os) return 0;
  // Room for a full server field, the colon, the port and the NUL.
  char sp[PRX_TEXT + 16];
  if (prx_append_serverNport(sp, sizeof sp, img.proxy_server, img.proxy_port) != PRX_PARSE_OK) return 0;
  AsUser as_user;
  // Without ranges there is nothing to wrap, so the script with the single proxy is written
  // straight to the destination.
  if (!ranges_flag) {
    if (!write_whole(destination, prx_manual_pac_text(sp, std::string(), false))) {
      QX_LOG(kTopic, 0, plat::last_error(), "%s: Error - (1)", fn);
      return 0;
    }
    return 1;
  }
  std::string proxy, bypass;
  // A failed query leaves the list empty, and the script then uses the image's server and port for
  // all URLs.
  query_proxy_lists(os->api(), &proxy, &bypass, fn);
  const std::string folder = plat::folder_variable("LOCALAPPDATA");
  char temp[plat::MAX_PATH + 1];
  // Done in two steps: the manual script goes to a temporary file, which prx_gen_new_pac_file then
  // wraps as if it were the user's own. With 0 as its number the call creates the file, so it is
  // deleted below whether or not the steps succeed.
  if (!plat::get_temp_file_name(folder.c_str(), kTempPrefix, 0, temp)) {
    QX_LOG(kTopic, 0, plat::last_error(), "%s: Error - (2)", fn);
    return 0;
  }
  int rc = 0;
  if (!write_whole(temp, prx_manual_pac_text(sp, proxy, true)))
    QX_LOG(kTopic, 0, plat::last_error(), "%s: Error - (3)", fn);
  else
    rc = prx_gen_new_pac_file(img, temp, ranges, count, destination, 1);
  plat::delete_file(temp);
  return rc;
}

// ---- ProxyImage -----------------------------------------------------------------

ProxyImage::ProxyImage(const char* connection) {
  set_field(img_.connection, connection && *connection ? connection : inet::kDefaultConnection);
  AsUser as_user;
  const std::string folder = plat::folder_variable("LOCALAPPDATA");
  char path[plat::MAX_PATH + 1];
  for (char* field : {img_.wpad_copy, img_.pac_copy, img_.generated}) {
    // The call also creates the file, which reserves the name until a download or a generated
    // script fills it. If it fails or the path is too long, the field gets no path and the
    // constructor carries on.
    if (plat::get_temp_file_name(folder.c_str(), kTempPrefix, 0, path) && std::strlen(path) < PRX_TEXT)
      std::memcpy(field, path, std::strlen(path) + 1);
    else
      QX_LOG(kTopic, 0, plat::last_error(), "%s: failed to create a temporary file in '%s'", "ProxyImage::ProxyImage",
              folder.c_str());
  }
  img_.owns_temp_files = 1;
}

ProxyImage::~ProxyImage() {
  OsApiWrapper::Destroy();
  // Once Store has succeeded the files must outlive this object: the settings in force may point
  // at the generated script, and a later restore deletes the files through the stored image.
  if (img_.owns_temp_files) {
    AsUser as_user;
    delete_temp_files(img_);
  }
}

// Takes effect when a script is generated, so it must come before SetEncDomainPrxSetting.
void ProxyImage::setPeerIP(std::uint32_t address) {
  img_.peer_ip = address;
  QX_LOG(kTopic, 3, 0, "%s: peer_ip set to %u", "ProxyImage::setPeerIP", address);
}

int ProxyImage::LoadCurrentProxyConfiguration() {
  static const char fn[] = "LoadCurrentProxyConfiguration";
  // The settings are read once per image. Reading again after a replacement would take the
  // replacement for the user's settings.
  if (img_.loaded) {
    QX_LOG(kTopic, 3, 0, "%s: Proxy configuration already initialized.", fn);
    return PRX_LOADED;
  }
  OsApiWrapper* os = OsApiWrapper::Inst();
  if (!os) {
    QX_LOG(kTopic, 0, 0, "LoadCurrentProxyConfiguration: Failed to load OS API.");
    return PRX_FAILED;
  }
  AsUser as_user;
  bool too_long = false;
  read_attributes(os->api(), &img_, &too_long);
  if (too_long) {
    // An image that cannot hold the URL cannot restore it.
    QX_LOG(kTopic, 0, 0, "%s: the automatic configuration script URL is longer than %d characters", fn,
            static_cast<int>(PRX_TEXT - 1));
    // loaded stays 0, so SetEncDomainPrxSetting stops before anything is stored or changed.
    return PRX_FAILED;
  }
  int rc = PRX_LOADED;
  if (img_.auto_detect) {
    // Detection and download have separate flags, and the script counts as a source only when the
    // download worked. A failure is kept in rc and does not stop the script URL below from being
    // tried.
    if (!getOuterAutoDetectedWPADFileAddress(img_.wpad_url, sizeof img_.wpad_url)) {
      QX_LOG(kTopic, 1, 0, "LoadCurrentProxyConfiguration: Failed to detect WPAD file.");
      rc = PRX_FAILED;
    } else {
      img_.wpad_detected = 1;
      if (os->api().URLDownloadToFileA(nullptr, img_.wpad_url, img_.wpad_copy, 0, nullptr) == inet::S_OK) {
        img_.wpad_downloaded = 1;
      } else {
        QX_LOG(kTopic, 1, 0, "LoadCurrentProxyConfiguration: Failed to load WPAD file at '%s' to the local temp file('%s').",
                url_for_log(img_.wpad_url).c_str(), img_.wpad_copy);
        rc = PRX_FAILED;
      }
    }
  }
  if (img_.script_flag) {
    if (os->api().URLDownloadToFileA(nullptr, img_.script_url, img_.pac_copy, 0, nullptr) == inet::S_OK) {
      img_.pac_downloaded = 1;
    } else {
      QX_LOG(kTopic, 1, 0, "LoadCurrentProxyConfiguration: Failed to load PAC file at '%s' to the local temp file('%s').",
              url_for_log(img_.script_url).c_str(), img_.pac_copy);
      rc = PRX_FAILED;
    }
  }
  // Set even after a failed download: the settings themselves were read and can be restored. The
  // caller learns of the failure from rc.
  img_.loaded = 1;
  return rc;
}

int ProxyImage::Store() {
  static const char fn[] = "ProxyImage::Store";
  if (!img_.loaded) return PRX_FAILED;
  AsUser as_user;
  const std::string path = image_path(user_folder(), ".prx");
  if (path.empty()) {
    QX_LOG(kTopic, 0, 0, "%s: no usable user name for the image file", fn);
    return PRX_FAILED;
  }
  unsigned char buf[PRX_IMAGE_SIZE];
  // Serialised before owns_temp_files is cleared below, so the first stored image still says 1. An
  // object that loads it back therefore owns the files again and its destructor deletes them.
  prx_image_serialize(img_, buf);
  FILE* f = plat::open_file_stream(path.c_str(), "wb");
  bool ok = f && std::fwrite(buf, 1, sizeof buf, f) == sizeof buf;
  // Closing counts as part of the write. A partial file has the wrong length and read_image_file
  // refuses it later.
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) {
    QX_LOG(kTopic, 0, plat::last_error(), "%s: failed to write '%s'", fn, path.c_str());
    return PRX_FILE_FAILED;
  }
  // From here on the files belong to the stored image, and RestoreProxySetting takes this 0 as the
  // sign that there is something to restore.
  img_.owns_temp_files = 0;
  return PRX_OK;
}

int ProxyImage::LoadImgFromFile() {
  static const char fn[] = "ProxyImage::LoadImgFromFile";
  if (!OsApiWrapper::Inst()) return PRX_FAILED;
  AsUser as_user;
  const std::string path = image_path(user_folder(), ".prx");
  if (path.empty()) return PRX_FAILED;
  // The stored image replaces what is in memory, loaded or not: the restore
  // needs the settings that were saved, not the replacement in force.
  prx_image stored{};
  if (!read_image_file(path, &stored)) {
    QX_LOG(kTopic, 0, plat::last_error(), "%s: failed to read '%s'", fn, path.c_str());
    return PRX_FILE_FAILED;
  }
  // Replaced only after a complete read; on failure the image in memory is unchanged.
  img_ = stored;
  img_.loaded = 1;
  return PRX_OK;
}

int ProxyImage::SetImgSetting() {
  // An image that was never loaded must not be applied, as it would overwrite the user's URL and
  // flags with whatever it was created with.
  if (!img_.loaded) return PRX_FAILED;
  OsApiWrapper* os = OsApiWrapper::Inst();
  if (!os) return PRX_FAILED;
  AsUser as_user;
  return apply_image(os->api(), img_) ? PRX_LOADED : PRX_FAILED;
}

// Three results: PRX_FAILED before a load, 1 with a usable script or manual proxy, and 0 with
// none. Compare with 1 instead of testing for nonzero.
int ProxyImage::isProxyConfigured() const {
  if (!img_.loaded) return PRX_FAILED;
  if (img_.wpad_downloaded || img_.pac_downloaded) return 1;
  return (img_.manual_flag && img_.proxy_server[0] && img_.proxy_port) ? 1 : 0;
}

int ProxyImage::createDuplicatedPACFile(const prx_enc_range* ranges, int count) {
  if (!img_.loaded) return PRX_FAILED;
  const int rename = (ranges && count) ? 1 : 0;
  // A downloaded WPAD script goes before a configured one, and the manual proxy comes last. With
  // none of them the result is 0, and SetEncDomainPrxSetting ends before it writes the marker.
  const char* source = img_.wpad_downloaded ? img_.wpad_copy : img_.pac_downloaded ? img_.pac_copy : nullptr;
  if (source) return prx_gen_new_pac_file(img_, source, ranges, count, img_.generated, rename);
  if (isProxyConfigured() == 1) return prx_gen_manual_pac_file(img_, ranges, count, img_.generated, rename);
  return 0;
}

int ProxyImage::SetEncDomainPrxSetting(const prx_enc_range* ranges, int count) {
  static const char fn[] = "ProxyImage::SetEncDomainPrxSetting";
  // A replacement that outlived its tunnel is undone first: storing it as
  // the user's settings would lose theirs.
  if (prx_restore_after_crash() != PRX_RESTORED) {
    QX_LOG(kTopic, 0, 0, "%s: failed to restore an earlier replacement; leaving the settings as they are", fn);
    return PRX_FAILED;
  }
  // A load that failed only in a download goes on, since it has set loaded; one that left loaded
  // at 0 ends here.
  if (!img_.loaded && LoadCurrentProxyConfiguration() == PRX_FAILED && !img_.loaded) return PRX_FAILED;
  if (Store() != PRX_OK) {
    QX_LOG(kTopic, 0, 0, "%s: failed to store the proxy image", fn);
    return PRX_FAILED;
  }
  if (createDuplicatedPACFile(ranges, count) != 1) {
    QX_LOG(kTopic, 0, 0, "%s: failed to create new PAC file.", fn);
    return PRX_FAILED;
  }
  std::string marker;
  {
    AsUser as_user;
    marker = image_path(user_folder(), ".prx.active");
    // The marker is empty, its existence being the message. It is written before the settings
    // change: after a crash in between, the restore merely writes the same settings again, whereas
    // a change without a marker would never be undone.
    if (marker.empty() || !write_whole(marker.c_str(), std::string())) {
      QX_LOG(kTopic, 0, plat::last_error(), "%s: failed to write the replacement marker", fn);
      return PRX_FAILED;
    }
  }
  // Only the generated script stays switched on, because auto-detection or the manual proxy could
  // otherwise still take part in the choice. The stored file keeps the user's own flags.
  prx_image replaced = img_;
  replaced.auto_detect = 0;
  replaced.script_flag = inet::PROXY_TYPE_AUTO_PROXY_URL;
  replaced.manual_flag = 0;
  std::string url = std::string("file://") + img_.generated;
  if (!fits(url)) {
    QX_LOG(kTopic, 0, 0, "%s: failed to create new PAC file.", fn);
    return PRX_FAILED;
  }
  set_field(replaced.script_url, url);
  img_ = replaced;
  // Applies img_, so the replacement has to be assigned to it first.
  int rc = SetImgSetting();
  // The image now describes what is in force.
  OsApiWrapper* os = OsApiWrapper::Inst();
  if (os) {
    AsUser as_user;
    bool too_long = false;
    read_attributes(os->api(), &img_, &too_long);
  }
  // Tested after the re-read, so the image is up to date on failure too. The marker stays in
  // place, which lets a later restore undo a change that was only half made.
  if (rc != PRX_LOADED) {
    QX_LOG(kTopic, 0, 0, "%s: failed to set the new proxy settings", fn);
    return PRX_FAILED;
  }
  return PRX_OK;
}

int ProxyImage::RestoreProxySetting() {
  static const char fn[] = "ProxyImage::RestoreProxySetting";
  // Still owning the files means that this object has stored no image, or has already loaded it
  // back, so there is nothing to undo.
  if (img_.owns_temp_files) return PRX_RESTORED;
  if (LoadImgFromFile() != PRX_OK) {
    QX_LOG(kTopic, 0, 0, "%s: Failed to load proxy Image from file", fn);
    return PRX_FAILED;
  }
  // On failure the marker is left, and prx_restore_after_crash can try again later.
  if (SetImgSetting() != PRX_LOADED) {
    QX_LOG(kTopic, 0, 0, "%s: Failed to set proxy Image", fn);
    return PRX_FAILED;
  }
  AsUser as_user;
  const std::string marker = image_path(user_folder(), ".prx.active");
  // Deleted last, once the settings are back. A failure is only logged, as the restore itself has
  // succeeded.
  if (!marker.empty() && !plat::delete_file(marker.c_str()) && plat::last_error() != plat::ERROR_FILE_NOT_FOUND)
    QX_LOG(kTopic, 1, plat::last_error(), "%s: failed to delete the replacement marker", fn);
  return PRX_RESTORED;
}

int prx_restore_after_crash() {
  static const char fn[] = "prx_restore_after_crash";
  OsApiWrapper* os = OsApiWrapper::Inst();
  if (!os) return PRX_FAILED;
  AsUser as_user;
  const UserFolder u = user_folder();
  const std::string marker = image_path(u, ".prx.active");
  // No marker, or no usable path for one, means nothing to undo, which counts as restored.
  if (marker.empty() || !file_exists(marker)) return PRX_RESTORED;
  QX_LOG(kTopic, 1, 0, "%s: a proxy replacement is still in force; restoring the stored settings", fn);
  prx_image stored{};
  if (!read_image_file(image_path(u, ".prx"), &stored)) {
    // Without its image the replacement cannot be undone; keeping the
    // marker would refuse every later replacement as well.
    QX_LOG(kTopic, 0, plat::last_error(), "%s: Failed to load proxy Image from file; the replacement stays", fn);
    if (!plat::delete_file(marker.c_str()) && plat::last_error() != plat::ERROR_FILE_NOT_FOUND) return PRX_FAILED;
    return PRX_RESTORED;
  }
  // The temporary files and the marker are still there if this fails, so the settings keep a
  // script to point at and the next call can repeat the restore.
  if (!apply_image(os->api(), stored)) {
    QX_LOG(kTopic, 0, 0, "%s: Failed to set proxy Image", fn);
    return PRX_FAILED;
  }
  // Follows the change of settings, which until then may name the generated script. The paths come
  // from the file, so delete_temp_files checks each one.
  delete_temp_files(stored);
  // The marker goes last, so a crash before this point just repeats the restore. Here a failed
  // deletion is an error: a later call would find the marker and apply this old image over newer
  // settings.
  if (!plat::delete_file(marker.c_str()) && plat::last_error() != plat::ERROR_FILE_NOT_FOUND) {
    QX_LOG(kTopic, 0, plat::last_error(), "%s: failed to delete the replacement marker", fn);
    return PRX_FAILED;
  }
  return PRX_RESTORED;
}
