/*
 * Keeps per-connection proxy settings in the registry and downloads a URL into a file. The proxy
 * option calls read the registry value into a ConnSettings, and a set changes that copy and writes
 * it back whole; no settings are cached between calls. Downloads enter at url_download_to_file,
 * which opens the target and hands the stream to download_http or download_file; both push their
 * bytes through write_cb, which enforces the size limit. Option calls report failure as FALSE plus
 * a last error set by fail, while downloads return an HRESULT.
 */
#include "platform/inet/inet.h"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/error/error.h"
#include "platform/file/fs.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"

namespace plat::inet {
namespace {

// Changing this makes read_settings refuse values already stored: queries then fail, while
// set_per_connection starts from the defaults and overwrites them.
constexpr std::uint32_t kLayoutVersion = 1;

// One connection's options as the registry value holds them.
struct ConnSettings {
  DWORD flags = PROXY_TYPE_DIRECT;
  std::string proxy_server;
  std::string proxy_bypass;
  std::string autoconfig_url;
};

const char* connection_value(const char* connection) {
  return (connection && *connection) ? connection : kDefaultConnection;
}

// Reads one length-prefixed text at *pos and moves *pos past it, so successive calls walk through
// the value. On false, *pos may already be past the length.
bool parse_text(const std::vector<unsigned char>& b, size_t* pos, std::string* out) {
  if (*pos + 4 > b.size()) return false;
  std::uint32_t n = bytes::le32(b.data() + *pos);
  *pos += 4;
  // Subtracting avoids overflow with a huge n. With 20 bytes and *pos at 12, 8 remain: n = 8 ends
  // exactly at the end, n = 9 is refused.
  if (n > b.size() - *pos) return false;
  out->assign(reinterpret_cast<const char*>(b.data() + *pos), n);
  *pos += n;
  return true;
}

void put_text(std::vector<unsigned char>* b, const std::string& s) {
  unsigned char len[4];
  bytes::put_le32(len, static_cast<std::uint32_t>(s.size()));
  b->insert(b->end(), len, len + 4);
  b->insert(b->end(), s.begin(), s.end());
}

// Reads a connection's settings from the calling thread's hive; a missing
// key or value gives the defaults. Any other failure: its error.
DWORD read_settings(const char* connection, ConnSettings* out) {
  *out = ConnSettings();
  reg::HKEY key;
  DWORD rc = reg::open_key(reg::HKEY_CURRENT_USER, kConnectionsKey, 0, reg::KEY_QUERY_VALUE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  DWORD type = 0, size = 0;
  rc = reg::query_value(key, connection_value(connection), &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) {
    reg::close_key(key);
    return ERROR_SUCCESS;
  }
  std::vector<unsigned char> b(size);
  if (rc == ERROR_SUCCESS) rc = reg::query_value(key, connection_value(connection), &type, b.data(), &size);
  reg::close_key(key);
  if (rc != ERROR_SUCCESS) return rc;
  b.resize(size);
  size_t pos = 8;
  // The size test must come before le32 reads the version, and the parses must run in stored
  // order, since one starts where the last left pos. Bytes after the third text are not looked at.
  if (type != reg::REG_BINARY || b.size() < 8 || bytes::le32(b.data()) != kLayoutVersion ||
      !parse_text(b, &pos, &out->proxy_server) || !parse_text(b, &pos, &out->proxy_bypass) ||
      !parse_text(b, &pos, &out->autoconfig_url)) {
    *out = ConnSettings();
    // The reset above matters to set_per_connection, which carries on after this error: texts
    // parsed before the break must not reach the value it writes.
    return ERROR_INVALID_DATA;
  }
  out->flags = bytes::le32(b.data() + 4);
  return ERROR_SUCCESS;
}

// Replaces the complete value, so s must carry the unchanged options too. create_key is needed
// because read_settings accepts a missing key, which the first set then has to make.
DWORD write_settings(const char* connection, const ConnSettings& s) {
  std::vector<unsigned char> b(8);
  bytes::put_le32(b.data(), kLayoutVersion);
  bytes::put_le32(b.data() + 4, s.flags);
  put_text(&b, s.proxy_server);
  put_text(&b, s.proxy_bypass);
  put_text(&b, s.autoconfig_url);
  reg::HKEY key;
  DWORD rc = reg::create_key(reg::HKEY_CURRENT_USER, kConnectionsKey, 0, reg::KEY_SET_VALUE, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = reg::set_value(key, connection_value(connection), reg::REG_BINARY, b.data(), static_cast<DWORD>(b.size()));
  reg::close_key(key);
  return rc;
}

char* dup_text(const std::string& s) {
  if (s.empty()) return nullptr;
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

bool fail(DWORD code) {
  set_last_error(code);
  return false;
}

BOOL query_per_connection(void* buffer, DWORD* length) {
  auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTA*>(buffer);
  if (!list || !length || *length < sizeof *list || (list->dwOptionCount && !list->pOptions))
    return fail(ERROR_INVALID_PARAMETER);
  ConnSettings s;
  DWORD rc = read_settings(list->pszConnection, &s);
  if (rc != ERROR_SUCCESS) return fail(rc);
  for (DWORD i = 0; i < list->dwOptionCount; ++i) {
    INTERNET_PER_CONN_OPTIONA& o = list->pOptions[i];
    switch (o.dwOption) {
      case INTERNET_PER_CONN_FLAGS: o.Value.dwValue = s.flags; break;
      case INTERNET_PER_CONN_PROXY_SERVER: o.Value.pszValue = dup_text(s.proxy_server); break;
      case INTERNET_PER_CONN_PROXY_BYPASS: o.Value.pszValue = dup_text(s.proxy_bypass); break;
      case INTERNET_PER_CONN_AUTOCONFIG_URL: o.Value.pszValue = dup_text(s.autoconfig_url); break;
      default:
        // Earlier entries are already answered: for flags, server, 99 the index is 2, and the
        // server text is the caller's to free.
        list->dwOptionError = i;
        return fail(ERROR_INVALID_PARAMETER);
    }
  }
  return TRUE;
}

// Read, modify, write. The write comes after the loop, so an unknown option fails the call with
// the registry untouched, even if earlier entries were valid.
BOOL set_per_connection(void* buffer, DWORD length) {
  auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTA*>(buffer);
  if (!list || length < sizeof *list || (list->dwOptionCount && !list->pOptions)) return fail(ERROR_INVALID_PARAMETER);
  ConnSettings s;
  DWORD rc = read_settings(list->pszConnection, &s);
  // A damaged value is let through because s holds the defaults by then; refusing it would keep
  // this call from replacing it.
  if (rc != ERROR_SUCCESS && rc != ERROR_INVALID_DATA) return fail(rc);
  for (DWORD i = 0; i < list->dwOptionCount; ++i) {
    const INTERNET_PER_CONN_OPTIONA& o = list->pOptions[i];
    // Null clears a text. For the flags option the union holds a number, and that case does not
    // use text.
    const char* text = o.Value.pszValue ? o.Value.pszValue : "";
    switch (o.dwOption) {
      case INTERNET_PER_CONN_FLAGS: s.flags = o.Value.dwValue; break;
      case INTERNET_PER_CONN_PROXY_SERVER: s.proxy_server = text; break;
      case INTERNET_PER_CONN_PROXY_BYPASS: s.proxy_bypass = text; break;
      case INTERNET_PER_CONN_AUTOCONFIG_URL: s.autoconfig_url = text; break;
      default:
        list->dwOptionError = i;
        return fail(ERROR_INVALID_PARAMETER);
    }
  }
  rc = write_settings(list->pszConnection, s);
  if (rc != ERROR_SUCCESS) return fail(rc);
  return TRUE;
}

// Packs the struct and both texts into the caller's buffer with pointers into it, so the texts
// need no freeing and last as long as the buffer.
BOOL query_proxy_info(void* buffer, DWORD* length) {
  if (!length) return fail(ERROR_INVALID_PARAMETER);
  ConnSettings s;
  DWORD rc = read_settings(nullptr, &s);
  if (rc != ERROR_SUCCESS) return fail(rc);
  const bool manual = (s.flags & PROXY_TYPE_PROXY) != 0;
  DWORD need = sizeof(INTERNET_PROXY_INFO);
  // Both terminators count: server "p:80" with an empty bypass adds 4 + 1 + 0 + 1 = 6 bytes to the
  // struct.
  if (manual) need += static_cast<DWORD>(s.proxy_server.size() + 1 + s.proxy_bypass.size() + 1);
  if (!buffer || *length < need) {
    *length = need;
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  auto* info = static_cast<INTERNET_PROXY_INFO*>(buffer);
  info->dwAccessType = manual ? INTERNET_OPEN_TYPE_PROXY : INTERNET_OPEN_TYPE_DIRECT;
  info->lpszProxy = nullptr;
  info->lpszProxyBypass = nullptr;
  if (manual) {
    char* p = static_cast<char*>(buffer) + sizeof(INTERNET_PROXY_INFO);
    std::memcpy(p, s.proxy_server.c_str(), s.proxy_server.size() + 1);
    info->lpszProxy = p;
    p += s.proxy_server.size() + 1;
    std::memcpy(p, s.proxy_bypass.c_str(), s.proxy_bypass.size() + 1);
    info->lpszProxyBypass = p;
  }
  *length = need;
  return TRUE;
}

// ---- Downloads ------------------------------------------------------------

struct Sink {
  FILE* f = nullptr;
  std::uint64_t written = 0;
  bool failed = false;
  bool too_big = false;
};

// Shared by libcurl and download_file. A return other than len means stop: libcurl ends with
// CURLE_WRITE_ERROR, and download_file leaves its loop.
size_t write_cb(char* data, size_t size, size_t n, void* arg) {
  Sink* s = static_cast<Sink*>(arg);
  size_t len = size * n;
  // Tested before writing, so a piece crossing the limit is dropped whole. With 4190000 of 4194304
  // bytes written, 4304 more fit and 4305 do not.
  if (s->written + len > kMaxDownload) {
    s->too_big = true;
    return 0;
  }
  if (std::fwrite(data, 1, len, s->f) != len) {
    s->failed = true;
    return 0;
  }
  s->written += len;
  return len;
}

std::once_flag g_curl_once;

HRESULT download_http(const char* url, FILE* f) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return INET_E_DOWNLOAD_FAILURE;
  Sink sink;
  sink.f = f;
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Bounds the whole transfer: a body still arriving after 60 seconds is also reported as
  // INET_E_CANNOT_CONNECT.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // the script says which proxy to use; it is not fetched through one
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_OPERATION_TIMEDOUT)
    return INET_E_CANNOT_CONNECT;
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return INET_E_UNKNOWN_PROTOCOL;
  if (rc != CURLE_OK) return INET_E_DOWNLOAD_FAILURE;
  // Without CURLOPT_FAILONERROR libcurl counts a 404 as a completed transfer, so the status needs
  // its own test.
  if (status >= 400) return INET_E_RESOURCE_NOT_FOUND;
  return S_OK;
}

// file://C:/x, file:///C:/x, file://C:\x: the Windows path of a file URL.
bool file_url_path(const char* url, std::string* path) {
  if (strncasecmp(url, "file:", 5) != 0) return false;
  std::string rest(url + 5);
  while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.erase(0, 1);
  if (rest.size() < 2 || rest[1] != ':') return false;
  // %XX escapes, as a browser writes blanks in file URLs.
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    // A % without two hex digits after it is kept as it stands. "C:/a%20b" becomes "C:\a b", with
    // i skipping the two digits.
    if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      out += static_cast<char>(std::strtol(rest.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += rest[i] == '/' ? '\\' : rest[i];
    }
  }
  // %00 decodes to a NUL, which would cut the path short once it is passed on as a C string.
  if (out.find('\0') != std::string::npos) return false;
  *path = out;
  return true;
}

HRESULT download_file(const std::string& windows_path, FILE* f) {
  FILE* in = open_file_stream(windows_path.c_str(), "rb");
  if (!in) return INET_E_RESOURCE_NOT_FOUND;
  Sink sink;
  sink.f = f;
  char buf[8192];
  size_t n;
  HRESULT hr = S_OK;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (write_cb(buf, 1, n, &sink) != n) {
      hr = INET_E_DOWNLOAD_FAILURE;
      break;
    }
  }
  // fread returns 0 both at end of file and on a read error, so the loop's end proves nothing.
  if (std::ferror(in)) hr = INET_E_DOWNLOAD_FAILURE;
  std::fclose(in);
  return hr;
}

}  // namespace

BOOL internet_query_option(HINTERNET internet, DWORD option, void* buffer, DWORD* length) {
  if (internet) return fail(ERROR_INVALID_HANDLE);
  switch (option) {
    case INTERNET_OPTION_PER_CONNECTION_OPTION: return query_per_connection(buffer, length);
    case INTERNET_OPTION_PROXY: return query_proxy_info(buffer, length);
    default: return fail(ERROR_INTERNET_INVALID_OPTION);
  }
}

BOOL internet_set_option(HINTERNET internet, DWORD option, void* buffer, DWORD length) {
  if (internet) return fail(ERROR_INVALID_HANDLE);
  switch (option) {
    case INTERNET_OPTION_PER_CONNECTION_OPTION: return set_per_connection(buffer, length);
    case INTERNET_OPTION_SETTINGS_CHANGED:
    case INTERNET_OPTION_REFRESH: return TRUE;
    default: return fail(ERROR_INTERNET_INVALID_OPTION);
  }
}

// Pairs with the malloc in dup_text; null, the answer for an empty text, is accepted by free.
void global_free(void* p) { std::free(p); }

BOOL detect_auto_proxy_url(char* url, DWORD length, DWORD detect_flags) {
  if (!url || length == 0 || !(detect_flags & (PROXY_AUTO_DETECT_TYPE_DHCP | PROXY_AUTO_DETECT_TYPE_DNS_A)))
    return fail(ERROR_INVALID_PARAMETER);
  reg::HKEY key;
  if (reg::open_key(reg::HKEY_LOCAL_MACHINE, kInetKey, 0, reg::KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return fail(ERROR_INTERNET_AUTODETECTION_FAILED);
  char buf[2048];
  // One byte is held back for the terminator added below, since a registry string may be stored
  // without one.
  DWORD type = 0, size = sizeof buf - 1;
  DWORD rc = reg::query_value(key, "DetectedWpadUrl", &type, buf, &size);
  reg::close_key(key);
  if (rc != ERROR_SUCCESS || type != reg::REG_SZ) return fail(ERROR_INTERNET_AUTODETECTION_FAILED);
  buf[size] = '\0';
  size_t n = std::strlen(buf);
  if (n == 0) return fail(ERROR_INTERNET_AUTODETECTION_FAILED);
  // n leaves out the NUL, so a 10-character URL needs a length of 11.
  if (n >= length) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(url, buf, n + 1);
  return TRUE;
}

BOOL internet_get_connected_state(DWORD* flags, DWORD) {
  if (flags) *flags = INTERNET_CONNECTION_LAN;
  return TRUE;
}

HRESULT url_download_to_file(void*, const char* url, const char* windows_file, DWORD, void*) {
  if (!url || !windows_file) return INET_E_DOWNLOAD_FAILURE;
  std::string source;
  // Classified before the target is opened with "wb", so an unsupported scheme leaves an existing
  // target as it was.
  const bool is_file = file_url_path(url, &source);
  if (!is_file && strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "https://", 8) != 0)
    return INET_E_UNKNOWN_PROTOCOL;
  FILE* f = open_file_stream(windows_file, "wb");
  if (!f) return INET_E_DOWNLOAD_FAILURE;
  HRESULT hr = is_file ? download_file(source, f) : download_http(url, f);
  // Buffered bytes may first fail to be written at fclose. An earlier error is kept, as it says
  // more.
  if (std::fclose(f) != 0 && hr == S_OK) hr = INET_E_DOWNLOAD_FAILURE;
  return hr;
}

}  // namespace plat::inet
