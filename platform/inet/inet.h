// The browser's Internet settings and downloads, in the shapes of WinINet's
// InternetQueryOptionA, InternetSetOptionA, DetectAutoProxyUrl and
// InternetGetConnectedState and of urlmon's URLDownloadToFileA.
//
// What callers may rely on:
// - Per-connection proxy options (INTERNET_OPTION_PER_CONNECTION_OPTION with
//   an INTERNET_PER_CONN_OPTION_LIST) belong to the calling thread's user:
//   they live in that user's hive, HKEY_CURRENT_USER\<kConnectionsKey>, as
//   one REG_BINARY value per connection named by the connection's name (a
//   null or empty name is the LAN connection, "DefaultConnectionSettings").
//   The value's layout is this stand-in's own, little-endian:
//     0  4  layout version (1)
//     4  4  flags (PROXY_TYPE_*)
//     8  4  length n1, then n1 bytes of the proxy server list
//     .  4  length n2, then n2 bytes of the proxy bypass list
//     .  4  length n3, then n3 bytes of the automatic-configuration URL
//   A missing value reads as flags PROXY_TYPE_DIRECT and empty texts. A
//   write replaces only the options it names and writes the value again,
//   so a set of the options that were read gives the same bytes back.
// - Queried texts are allocated by the stand-in; the caller frees them with
//   global_free (GlobalFree). An empty text is returned as null.
// - INTERNET_OPTION_PROXY (null handle) answers the LAN connection's manual
//   proxy as an INTERNET_PROXY_INFO followed by its texts in the caller's
//   buffer: access type INTERNET_OPEN_TYPE_PROXY with the server and bypass
//   lists when the PROXY_TYPE_PROXY flag is set, else
//   INTERNET_OPEN_TYPE_DIRECT with null texts. A short buffer fails with
//   ERROR_INSUFFICIENT_BUFFER and the size needed.
// - INTERNET_OPTION_SETTINGS_CHANGED and INTERNET_OPTION_REFRESH succeed (the
//   settings are read afresh on every call; there is nothing to refresh).
// - DetectAutoProxyUrl: this network's automatic-proxy URL is what DHCP and
//   DNS detection would find; here it is the REG_SZ value DetectedWpadUrl of
//   HKEY_LOCAL_MACHINE\<kInetKey>, set by the operator or a test. Without it
//   detection fails with ERROR_INTERNET_AUTODETECTION_FAILED.
// - InternetGetConnectedState: connected through the LAN.
// - URLDownloadToFileA fetches http and https URLs with libcurl (redirects
//   followed within http and https, at most 10; certificates verified by
//   OpenSSL against the system's store), and file URLs naming a Windows path
//   (file://C:/x, file:///C:/x, file://C:\x). The file is written as the
//   calling thread's user. At most kMaxDownload bytes are taken; a larger
//   body fails. Results: S_OK, INET_E_UNKNOWN_PROTOCOL, INET_E_CANNOT_CONNECT,
//   INET_E_RESOURCE_NOT_FOUND (HTTP status 400 and above, missing file),
//   INET_E_DOWNLOAD_FAILURE (anything else, a failed write included).
#pragma once

#include <cstdint>

#include "platform/wintypes/wintypes.h"

namespace plat::inet {

inline constexpr const char* kConnectionsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
inline constexpr const char* kDefaultConnection = "DefaultConnectionSettings";
inline constexpr const char* kInetKey = "SOFTWARE\\QuillanPlatform\\Inet";
inline constexpr std::uint64_t kMaxDownload = 4u << 20;

using HINTERNET = void*;
using HRESULT = std::int32_t;

// Options.
constexpr DWORD INTERNET_OPTION_REFRESH = 37;
constexpr DWORD INTERNET_OPTION_PROXY = 38;
constexpr DWORD INTERNET_OPTION_SETTINGS_CHANGED = 39;
constexpr DWORD INTERNET_OPTION_PER_CONNECTION_OPTION = 75;

// Per-connection options.
constexpr DWORD INTERNET_PER_CONN_FLAGS = 1;
constexpr DWORD INTERNET_PER_CONN_PROXY_SERVER = 2;
constexpr DWORD INTERNET_PER_CONN_PROXY_BYPASS = 3;
constexpr DWORD INTERNET_PER_CONN_AUTOCONFIG_URL = 4;

// Flags of INTERNET_PER_CONN_FLAGS.
constexpr DWORD PROXY_TYPE_DIRECT = 1;
constexpr DWORD PROXY_TYPE_PROXY = 2;
constexpr DWORD PROXY_TYPE_AUTO_PROXY_URL = 4;
constexpr DWORD PROXY_TYPE_AUTO_DETECT = 8;

// Access types of INTERNET_PROXY_INFO.
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

// Detection types of DetectAutoProxyUrl.
constexpr DWORD PROXY_AUTO_DETECT_TYPE_DHCP = 1;
constexpr DWORD PROXY_AUTO_DETECT_TYPE_DNS_A = 2;

// InternetGetConnectedState flags.
constexpr DWORD INTERNET_CONNECTION_LAN = 0x02;

// Errors.
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr DWORD ERROR_INTERNET_AUTODETECTION_FAILED = 12180;

// urlmon results.
constexpr HRESULT S_OK = 0;
constexpr HRESULT INET_E_CANNOT_CONNECT = static_cast<HRESULT>(0x800C0004);
constexpr HRESULT INET_E_RESOURCE_NOT_FOUND = static_cast<HRESULT>(0x800C0005);
constexpr HRESULT INET_E_DOWNLOAD_FAILURE = static_cast<HRESULT>(0x800C0008);
constexpr HRESULT INET_E_UNKNOWN_PROTOCOL = static_cast<HRESULT>(0x800C000D);

struct INTERNET_PER_CONN_OPTIONA {
  DWORD dwOption;
  union {
    DWORD dwValue;
    char* pszValue;
  } Value;
};

struct INTERNET_PER_CONN_OPTION_LISTA {
  DWORD dwSize;
  const char* pszConnection;
  DWORD dwOptionCount;
  DWORD dwOptionError;  // index of the failing option
  INTERNET_PER_CONN_OPTIONA* pOptions;
};

struct INTERNET_PROXY_INFO {
  DWORD dwAccessType;
  const char* lpszProxy;
  const char* lpszProxyBypass;
};

// InternetQueryOptionA / InternetSetOptionA. The handle must be null (the
// global settings); other options fail with ERROR_INTERNET_INVALID_OPTION.
BOOL internet_query_option(HINTERNET internet, DWORD option, void* buffer, DWORD* length);
BOOL internet_set_option(HINTERNET internet, DWORD option, void* buffer, DWORD length);
// GlobalFree for the texts internet_query_option returns.
void global_free(void* p);

// DetectAutoProxyUrl: the URL into `url` (NUL-terminated, `length` bytes).
BOOL detect_auto_proxy_url(char* url, DWORD length, DWORD detect_flags);
// InternetGetConnectedState.
BOOL internet_get_connected_state(DWORD* flags, DWORD reserved);

// URLDownloadToFileA (no caller object, no callback).
HRESULT url_download_to_file(void* caller, const char* url, const char* windows_file, DWORD reserved,
                             void* callback);

}  // namespace plat::inet
