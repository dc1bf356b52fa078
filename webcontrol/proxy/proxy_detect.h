// Proxy detection: through which proxy, if any, the browser would reach a
// gateway. The browser's configuration is evaluated in the browser's own
// order: automatic detection (WPAD), the configured automatic-configuration
// script (PAC), the manual proxy server with its bypass list. A configured
// method whose evaluation fails ends the detection (no fall-through).
//
// Log topics "proxysupp" (detection) and "proxy_API" (the script library).
// Runs on the control's main-loop thread; name lookups go through the proxy
// resolver (proxy_resolver.h), scripts through the PAC engine.
#pragma once

#include <cstddef>
#include <cstdint>

// The browser's proxy configuration as the detection reads it: the fields
// of the proxy image the service keeps for the same user (texts of at most
// 255 characters; files are Windows paths).
struct prx_browser_config {
  std::uint32_t loaded = 0;
  std::uint32_t auto_detect = 0;    // non-zero: "automatically detect settings"
  std::uint32_t script_flag = 0;    // non-zero: "use automatic configuration script"
  std::uint32_t manual_flag = 0;    // non-zero: "use a proxy server"
  char script_url[256] = {};        // the configured script's address
  char wpad_url[256] = {};          // the address WPAD detection found
  std::uint32_t wpad_detected = 0;
  std::uint32_t wpad_downloaded = 0;
  char wpad_copy[256] = {};         // local copy of the WPAD script
  std::uint32_t pac_downloaded = 0;
  char pac_copy[256] = {};          // local copy of the configured script
  char proxy_server[256] = {};      // manual proxy host
  std::uint32_t proxy_port = 0;
  std::uint32_t owns_copies = 0;    // the local copies are temporary files of ours
};

// Where an unloaded configuration comes from: the stored image file (load
// flag set) or the browser's current settings. Each gives 1 when *out was
// filled (and marked loaded), else 0. The defaults: no stored image (0), and
// prx_load_browser_config for the current settings.
struct prx_config_source {
  int (*load_from_file)(void *arg, prx_browser_config *out) = nullptr;
  int (*load_current)(void *arg, prx_browser_config *out) = nullptr;
  void *arg = nullptr;
};
void prx_set_config_source(const prx_config_source *source);  // null: the defaults

// The browser's current settings of the calling thread's user (the LAN
// connection's per-connection options): the three flags, the manual proxy
// ("host:port", or the "https=" entry of a per-scheme list; port 80 when
// none is given), the configured script downloaded to a temporary file, and
// with automatic detection WPAD through the resolver (prx_wpad_detect) and
// its script downloaded. → 1 (always loaded; a failed detection or download
// leaves its flags 0).
int prx_load_browser_config(prx_browser_config *out);
// Deletes the temporary copies prx_load_browser_config made and marks the
// configuration unloaded (nothing else is deleted).
void prx_release_browser_config(prx_browser_config *config);

// WPAD: the address DHCP hands out (the platform's automatic-proxy
// detection), else by DNS "http://wpad.<d>[:port]/wpad.dat" for the first
// d, from the resolver's domain through each parent of two labels or more,
// whose "wpad" host resolves → 1 and the address into url; 0 when none is found.
int prx_wpad_detect(char *url, std::size_t size);

// One entry of a PAC result.
enum { PRX_DIRECT = 0, PRX_PROXY = 1, PRX_PROXY_SOCKS = 2 };
struct prx_proxy_info {
  std::uint32_t type = PRX_DIRECT;
  std::uint32_t port = 0;
  char host[256] = {};
};

// The result for the caller: IPv4 address in host order and port.
struct prx_detected_proxy {
  std::uint32_t address = 0;
  std::uint32_t port = 0;
};

constexpr int PRX_DONE = 2;
constexpr int PRX_FAIL = 3;
constexpr int kPrxMaxProxies = 15;
constexpr std::size_t kPrxResultSize = 256;

// 1 a proxy into *out, 0 no proxy (DIRECT), -1 failure, a SOCKS proxy, or a
// proxy whose name does not resolve (out untouched in those cases).
int GetDetectedProxyIPnPort(prx_browser_config *image, std::uint32_t gateway, prx_detected_proxy *out, int load_flag);
// The first entry of the browser's answer for host → PRX_DONE or PRX_FAIL.
int GetProxyByHost(prx_browser_config *image, const char *host, prx_proxy_info *out);

// WinHTTP's evaluation of the script at script_url for "http://<host>/index.html"
// (the script fetched with its host name resolved through the resolver),
// its proxy list turned into a PAC result → 1, else 0.
int vosk_WinHttpGetProxyByHost(const char *script_url, const char *host, std::size_t size, char *out);
// The automatic-proxy library's evaluation of a local script file → 1, else 0.
int resolveProxyFromPACFile(const char *script_file, const char *host, std::size_t size, char *out);

// A WinHTTP proxy list ("p1:80;p2:81", "DIRECT", "socks=s:1080") as a PAC
// result ("PROXY p1:80;PROXY p2:81", "SOCKS s:1080"); entries that do not
// fit in size (with the terminator) are left out, never cut.
void proxy_list_to_pac_result(const char *list, char *out, std::size_t size);
// A PAC result into at most capacity entries → PRX_DONE or PRX_FAIL;
// *count the number of entries (empty pieces, such as after a trailing
// ";", are not entries).
int prx_get_proxy_from_proxy_str(const char *text, int capacity, prx_proxy_info *entries, int *count);
// One entry ("DIRECT", "PROXY h:p", "SOCKS h:p", "SOCKS4 h:p", "SOCKS5 h:p") → 1, else 0.
int prx_proxy_str_to_proxy_info(const char *text, prx_proxy_info *out);
// The text without leading and trailing blanks and tabs (cut in place); none for none.
char *prx_trim_str(char *text);
// A bypass entry as an anchored expression of the control's regular
// expressions ("*" any text, "+" one character, "{a,b}" alternation,
// "." "?" literal).
char *wildcard_to_regexp(const char *entry);  // caller frees (free)
// The browser's major version is 7 or more.
bool IsIE7orHigher();
