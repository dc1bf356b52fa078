// Proxy detection in the browser's order of methods.
#include "webcontrol/proxy/proxy_detect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "foundation/os/regstore.h"
#include "platform/error/error.h"
#include "platform/file/fs.h"
#include "platform/inet/inet.h"
#include "platform/paths/paths.h"
#include "platform/profile/profile.h"
#include "webcontrol/proxy/pac_engine.h"
#include "webcontrol/proxy/proxy_resolver.h"
#include "webcontrol/regex/regexp.h"

namespace {

// Finds the proxy the browser would use for a host and hands it on as address and port.
// GetDetectedProxyIPnPort loads the settings through g_source if needed, asks GetProxyByHost for
// an entry and resolves its name. GetProxyByHost tries automatic detection, then the configured
// script, then the manual proxy; scripts run through prx_pac_evaluate, and the parsing functions
// near the end turn their answer into entries. The loaded prx_browser_config is the state passed
// between calls; it can name temporary files, so it has to go to prx_release_browser_config at the
// end.
constexpr const char *kTopic = "proxysupp";
constexpr const char *kApiTopic = "proxy_API";

prx_config_source default_source() {
  prx_config_source s;
  s.load_current = [](void *, prx_browser_config *out) { return prx_load_browser_config(out); };
  return s;
}
prx_config_source g_source = default_source();

// Cuts src to size - 1 characters and ends it with a zero. size must be at least 1, since 0 would
// wrap to a huge limit.
void copy_text(char *dst, std::size_t size, const std::string &src) {
  std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// A whole file (Windows path) as text; false when it cannot be read.
bool read_text_file(const char *windows_path, std::string *text) {
  FILE *f = plat::open_file_stream(windows_path, "rb");
  if (!f) return false;
  text->clear();
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text->append(buf, n);
    // Stops at most one buffer past the limit, so a huge file is not read whole into memory; the
    // size test after the loop then refuses it. A file of exactly kMaxDownload bytes passes.
    if (text->size() > plat::inet::kMaxDownload) break;
  }
  bool ok = !std::ferror(f) && text->size() <= plat::inet::kMaxDownload;
  std::fclose(f);
  return ok;
}

// The address with a host name replaced by its address from the resolver,
// so the download reaches the host the detection's name service names
// (plain http only: an https name must stay for the certificate check).
bool resolved_url(const char *url, std::string *out) {
  std::string u = url;
  if (u.compare(0, 7, "http://") != 0) {
    *out = u;
    return true;
  }
  std::size_t start = 7;
  std::size_t end = u.find_first_of("/?#", start);
  if (end == std::string::npos) end = u.size();
  std::size_t at = u.rfind('@', end);
  if (at != std::string::npos && at >= start) start = at + 1;
  std::size_t colon = u.find(':', start);
  std::size_t host_end = colon != std::string::npos && colon < end ? colon : end;
  std::string host = u.substr(start, host_end - start);
  std::uint32_t address;
  if (host.empty() || !prx_resolve_first(host.c_str(), &address)) return false;
  *out = u.substr(0, start) + prx_dotted(address) + u.substr(host_end);
  return true;
}

// Downloads url into a new temporary file of the user's → its Windows path.
bool download_to_temp(const char *url, char *path, std::size_t size) {
  // On success the caller owns the file and must delete it; on false, path is untouched. size must
  // hold the whole path, since copy_text would cut it and the caller would open or delete another
  // name.
  std::string target;
  if (!resolved_url(url, &target)) return false;
  std::string temp = plat::expand_folder_variables("%TEMP%");
  char file[262] = {};
  if (!plat::get_temp_file_name(temp.c_str(), "prx", 0, file)) return false;
  if (plat::inet::url_download_to_file(nullptr, target.c_str(), file, 0, nullptr) != plat::inet::S_OK) {
    plat::delete_file(file);
    return false;
  }
  copy_text(path, size, file);
  return true;
}

// The manual proxy text "host:port" or "http=h:p;https=h:p" → host and port.
void parse_manual_proxy(const std::string &list, prx_browser_config *out) {
  std::string entry;
  std::size_t pos = 0;
  std::vector<std::string> entries;
  while (pos <= list.size()) {
    std::size_t end = list.find_first_of("; \t", pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) entries.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  // The entry for https wins wherever it stands, the last one if there are several:
  // "http=a:80;https=b:8443" gives b and 8443. A list for other protocols alone, such as
  // "http=a:80", is not taken by the next line either and leaves *out as it was.
  for (const std::string &e : entries)
    if (e.compare(0, 6, "https=") == 0) entry = e.substr(6);
  if (entry.empty() && !entries.empty() && entries[0].find('=') == std::string::npos) entry = entries[0];
  if (entry.empty()) return;
  if (entry.compare(0, 7, "http://") == 0) entry = entry.substr(7);
  std::size_t colon = entry.rfind(':');
  std::uint32_t port = 80;
  if (colon != std::string::npos) {
    port = static_cast<std::uint32_t>(std::strtoul(entry.c_str() + colon + 1, nullptr, 10));
    entry.resize(colon);
  }
  copy_text(out->proxy_server, sizeof out->proxy_server, entry);
  out->proxy_port = port;
}

// One per-connection option of the LAN connection.
struct lan_options {
  plat::DWORD flags = plat::inet::PROXY_TYPE_DIRECT;
  std::string server, bypass, script;
};

// The list names no connection, which WinINet takes as the LAN settings. *o is filled only on
// true; otherwise it keeps its direct defaults.
bool read_lan_options(lan_options *o) {
  using namespace plat::inet;
  INTERNET_PER_CONN_OPTIONA opts[4] = {};
  opts[0].dwOption = INTERNET_PER_CONN_FLAGS;
  opts[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  opts[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  opts[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  INTERNET_PER_CONN_OPTION_LISTA list{};
  list.dwSize = sizeof list;
  list.dwOptionCount = 4;
  list.pOptions = opts;
  plat::DWORD len = sizeof list;
  if (!internet_query_option(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &len)) return false;
  o->flags = opts[0].Value.dwValue;
  std::string *texts[3] = {&o->server, &o->bypass, &o->script};
  for (int i = 1; i < 4; ++i) {
    if (opts[i].Value.pszValue) *texts[i - 1] = opts[i].Value.pszValue;
    // WinINet allocates the returned texts and leaves them to the caller to free, so they are
    // copied first.
    global_free(opts[i].Value.pszValue);
  }
  return true;
}

// Windows where WinHTTP evaluates scripts: 6 or later, XP with SP1, 2000 with SP3.
bool winhttp_platform() {
  plat::profile::os_version v;
  if (!plat::profile::get_version(&v)) return false;
  if (v.major >= 6) return true;
  if (v.major == 5 && v.minor == 1) return v.service_pack_major >= 1;
  if (v.major == 5 && v.minor == 0) return v.service_pack_major >= 3;
  return v.major == 5 && v.minor > 1;
}

// index also picks the type of the first argument: a negative one passes the function name, so the
// formats must begin with %s, while any other passes the number and needs %d. Mixing them up is
// undefined behaviour in the formatting.
void log_entry(const char *fmt_direct, const char *fmt_proxy, const prx_proxy_info &e, int index) {
  if (e.type == PRX_DIRECT) {
    if (index < 0)
      QX_LOG(kTopic, 1, 0, fmt_direct, "GetProxyByHost");
    else
      QX_LOG(kTopic, 1, 0, fmt_direct, index);
  } else if (index < 0) {
    QX_LOG(kTopic, 1, 0, fmt_proxy, "GetProxyByHost", e.host, e.port, e.type);
  } else {
    QX_LOG(kTopic, 1, 0, fmt_proxy, index, e.host, e.port, e.type);
  }
}

// Step 6 of GetProxyByHost: the first entry of a PAC result.
int parse_pac_result(const char *result, prx_proxy_info *out) {
  static const char fn[] = "GetProxyByHost";
  prx_proxy_info entries[kPrxMaxProxies];
  int count = 0;
  // Every kept entry has to parse, so one bad entry fails the result even if the first is good.
  // "PROXY a:8080; DIRECT" gives two entries, of which a:8080 is returned and DIRECT is just
  // logged.
  if (prx_get_proxy_from_proxy_str(result, kPrxMaxProxies, entries, &count) != PRX_DONE || count < 1) {
    QX_LOG(kTopic, 1, 0, "%s: prx_get_proxy_from_proxy_str has failed (nofProxies=%d) ", fn, count);
    return PRX_FAIL;
  }
  *out = entries[0];
  log_entry("%s: DIRECT.", "%s: Address: [%s] Port: [%d] Type: [%d].", entries[0], -1);
  if (count > 1) {
    QX_LOG(kTopic, 1, 0, "%s: The rest of the proxies in the list are:", fn);
    for (int i = 1; i < count; ++i) log_entry("    %d) DIRECT.", "    %d) Address: [%s] Port: [%d] Type: [%d].", entries[i], i);
  }
  return PRX_DONE;
}

// These two characters alone send a token to the expression path; one with just "+" or "{a,b}" is
// compared literally.
bool has_wildcard_char(const std::string &t) { return t.find_first_of("*?") != std::string::npos; }

// The manual bypass check: true when the host goes direct.
bool bypass_says_direct(const char *host) {
  static const char fn[] = "GetProxyByHost";
  using namespace plat::inet;
  // The structure is read in place at the front of the buffer, hence the alignment, and the texts
  // it points to lie behind it. Zeroed, so a failed query leaves null pointers and the test below
  // returns false: the proxy is used.
  alignas(INTERNET_PROXY_INFO) unsigned char buffer[4096] = {};
  plat::DWORD len = sizeof buffer;
  if (!internet_query_option(nullptr, INTERNET_OPTION_PROXY, buffer, &len))
    QX_LOG(kTopic, 1, -1, "%s: Failed to query the proxy options (%d).", fn, static_cast<int>(plat::last_error()));
  const auto *info = reinterpret_cast<const INTERNET_PROXY_INFO *>(buffer);
  if (!info->lpszProxy || !info->lpszProxyBypass) return false;
  std::string proxy = info->lpszProxy, bypass = info->lpszProxyBypass;

  std::string name;
  std::uint32_t address;
  const prx_resolver &r = prx_current_resolver();
  // A dotted host also gets its name looked up, so that an entry such as "*.corp" can match it.
  if (prx_parse_dotted(host, &address) && r.reverse && r.reverse(r.arg, address, &name) && !name.empty())
    QX_LOG(kTopic, 1, 0, "%s: hostname was resolved to (%s)", fn, name.c_str());
  else
    name.clear();

  QX_LOG(kTopic, 1, 0, "%s: full bypass str (%s)", fn, bypass.c_str());
  // Browsers write the list with ";" between entries; blanks separate too.
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (pos <= bypass.size()) {
    std::size_t end = bypass.find_first_of(" \t;", pos);
    if (end == std::string::npos) end = bypass.size();
    if (end > pos) tokens.push_back(bypass.substr(pos, end - pos));
    pos = end + 1;
  }
  std::vector<std::string> subjects{host};
  if (!name.empty()) subjects.push_back(name);
  subjects.push_back(std::string("https://") + host);
  if (!name.empty()) subjects.push_back("https://" + name);

  for (const std::string &token : tokens) {
    // A token equal to the whole proxy text is passed over, so it cannot make the host go direct,
    // even where host and proxy are the same.
    if (token == proxy) continue;
    bool matched = false;
    if (!has_wildcard_char(token)) {
      for (const std::string &s : subjects)
        if (token == s) matched = true;
      if (matched) QX_LOG(kTopic, 1, 0, "%s:regular match matched!using Direct", fn);
    } else {
      char *expression = wildcard_to_regexp(token.c_str());
      if (expression) {
        QX_LOG(kTopic, 1, 0, "%s: token was converted to regexp (%s)", fn, expression);
        wc_regex::regexp *re = wc_regex::regcomp(expression);
        if (re) {
          // Host, name, then the two "https://" forms.
          std::vector<std::string> order{host};
          if (!name.empty()) order.push_back(name);
          order.push_back(std::string("https://") + host);
          if (!name.empty()) order.push_back("https://" + name);
          for (const std::string &s : order)
            if (!matched && wc_regex::regexec(re, s.c_str())) matched = true;
          std::free(re);
          if (matched) QX_LOG(kTopic, 1, 0, "%s: regexp matched! using Direct", fn);
        }
        std::free(expression);
      }
    }
    if (matched) {
      QX_LOG(kTopic, 5, 0, "%s: destoying token list", fn);
      return true;
    }
    QX_LOG(kTopic, 5, 0, "%s: finished to compare with (%s)", fn, token.c_str());
  }
  QX_LOG(kTopic, 5, 0, "%s: destoying token list", fn);
  return false;
}

}  // namespace

// The struct is copied, so it need not outlive the call, but whatever its arg points to must.
// g_source has no lock: set it while no detection runs.
void prx_set_config_source(const prx_config_source *source) { g_source = source ? *source : default_source(); }

// Writes the script's URL and returns 1, or returns 0 when neither DHCP nor a name lookup gives
// one. The lookup starts in the machine's domain and goes up through its parents: for a.b.c it
// tries wpad.a.b.c and wpad.b.c; the rest, c, has no dot and ends the search.
int prx_wpad_detect(char *url, std::size_t size) {
  // DHCP first: the address the network hands out (the platform's detection).
  if (size <= 0xFFFFFFFFu &&
      plat::inet::detect_auto_proxy_url(url, static_cast<plat::DWORD>(size), plat::inet::PROXY_AUTO_DETECT_TYPE_DHCP)) {
    QX_LOG(kTopic, 1, 0, "%s: found %s", "prx_wpad_detect", url);
    return 1;
  }
  const prx_resolver &r = prx_current_resolver();
  std::string domain = r.domain ? r.domain(r.arg) : std::string();
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  for (;;) {
    if (domain.empty() || domain.find('.') == std::string::npos) {
      // A single label is a top-level domain: "wpad.com" is nobody's.
      QX_LOG(kTopic, 1, 0, "%s: no wpad host found", "prx_wpad_detect");
      return 0;
    }
    std::string name = "wpad." + domain;
    std::uint32_t address;
    if (prx_resolve_first(name.c_str(), &address)) {
      std::string found = "http://" + name;
      if (r.wpad_port && r.wpad_port != 80) found += ":" + std::to_string(r.wpad_port);
      found += "/wpad.dat";
      // A URL that does not fit is refused, as a cut one would name another file; the parent
      // domains are not tried then.
      if (found.size() >= size) return 0;
      copy_text(url, size, found);
      QX_LOG(kTopic, 1, 0, "%s: found %s", "prx_wpad_detect", found.c_str());
      return 1;
    }
    // Drops the first label with its dot. The test at the loop's head made sure of a dot, so the
    // domain gets shorter and the loop ends.
    domain.erase(0, domain.find('.') + 1);
  }
}

// Clears *out first without deleting files it may name, so a loaded configuration must be released
// before it is loaded again. Returns 1 in every case: settings that could not be read become a
// configuration with no method on, which GetProxyByHost answers with DIRECT. The downloads run
// inside the call and can take time.
int prx_load_browser_config(prx_browser_config *out) {
  static const char fn[] = "prx_load_browser_config";
  using namespace plat::inet;
  *out = prx_browser_config{};
  lan_options o;
  if (!read_lan_options(&o)) QX_LOG(kTopic, 1, -1, "%s: Failed to query the connection options.", fn);
  out->auto_detect = (o.flags & PROXY_TYPE_AUTO_DETECT) ? PROXY_TYPE_AUTO_DETECT : 0;
  out->script_flag = (o.flags & PROXY_TYPE_AUTO_PROXY_URL) ? PROXY_TYPE_AUTO_PROXY_URL : 0;
  out->manual_flag = (o.flags & PROXY_TYPE_PROXY) ? PROXY_TYPE_PROXY : 0;
  if (out->manual_flag) parse_manual_proxy(o.server, out);
  if (out->script_flag && !o.script.empty() && o.script.size() < sizeof out->script_url) {
    copy_text(out->script_url, sizeof out->script_url, o.script);
    // The copy serves resolveProxyFromPACFile; the WinHTTP way fetches the script again and takes
    // from this only that the download worked.
    if (download_to_temp(out->script_url, out->pac_copy, sizeof out->pac_copy))
      out->pac_downloaded = 1;
    else
      QX_LOG(kTopic, 1, 0, "%s: Failed to load the PAC file.", fn);
  }
  if (out->auto_detect) {
    if (prx_wpad_detect(out->wpad_url, sizeof out->wpad_url)) {
      out->wpad_detected = 1;
      if (download_to_temp(out->wpad_url, out->wpad_copy, sizeof out->wpad_copy))
        out->wpad_downloaded = 1;
      else
        QX_LOG(kTopic, 1, 0, "%s: Failed to load WPAD file.", fn);
    } else {
      QX_LOG(kTopic, 1, 0, "%s: Failed to detect WPAD file.", fn);
    }
  }
  out->owns_copies = 1;
  out->loaded = 1;
  return 1;
}

// Clears the struct as well, so a second release finds no names to delete and the next detection
// loads the settings anew. With owns_copies at 0 the files are left in place.
void prx_release_browser_config(prx_browser_config *config) {
  if (!config) return;
  if (config->owns_copies)
    for (char *copy : {config->wpad_copy, config->pac_copy})
      if (*copy) plat::delete_file(copy);
  *config = prx_browser_config{};
}

int GetDetectedProxyIPnPort(prx_browser_config *image, std::uint32_t gateway, prx_detected_proxy *out, int load_flag) {
  static const char fn[] = "GetDetectedProxyIPnPort";
  if (!image) return -1;
  if (!image->loaded) {
    auto load = load_flag ? g_source.load_from_file : g_source.load_current;
    // A failed load is not reported here: loaded stays 0, which makes GetProxyByHost return
    // PRX_FAIL, and the next call tries the load again.
    if (!load || !load(g_source.arg, image)) image->loaded = 0;
  }
  if (!out) {
    QX_LOG(kTopic, 1, 0, "%s: detectedProxy struct is NULL", fn);
    return -1;
  }
  char host[16];
  std::snprintf(host, sizeof host, "%d.%d.%d.%d", static_cast<int>(gateway >> 24), static_cast<int>((gateway >> 16) & 255),
                static_cast<int>((gateway >> 8) & 255), static_cast<int>(gateway & 255));
  QX_LOG(kTopic, 1, 0, "%s: GWIP=%x GWstring=%s", fn, gateway, host);
  prx_proxy_info entry;
  if (GetProxyByHost(image, host, &entry) == PRX_FAIL) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to get proxy by host", fn);
    return -1;
  }
  if (entry.type == PRX_DIRECT) {
    QX_LOG(kTopic, 1, 0, "%s: No proxy configured for %x", fn, gateway);
    return 0;
  }
  // The caller gets just an address and a port, so it could not tell a SOCKS proxy from an HTTP
  // one.
  if (entry.type == PRX_PROXY_SOCKS) {
    QX_LOG(kTopic, 1, 0, "%s: Get unsupported proxy typr (PROXY_SOCKS) for %x", fn, gateway);
    return -1;
  }
  std::uint32_t address;
  if (!prx_resolve_first(entry.host, &address)) {
    // A proxy we cannot reach by name is no proxy to hand the service: a
    // failure, not a proxy at 0.0.0.0:0.
    QX_LOG(kTopic, 1, 0, "%s: Failed to resolve the proxy name %s", fn, entry.host);
    return -1;
  }
  out->address = address;
  out->port = entry.port;
  QX_LOG(kTopic, 1, 0, "%s: The detected proxy for %x is: [%x:%d]", fn, gateway, out->address, static_cast<int>(out->port));
  return 1;
}

// A script method is passed over only when its file could not be had. Once the file is there, a
// failure in the script ends the search with PRX_FAIL, even with a manual proxy set.
int GetProxyByHost(prx_browser_config *image, const char *host, prx_proxy_info *out) {
  static const char fn[] = "GetProxyByHost";
  if (!host) {
    QX_LOG(kTopic, 1, 0, "%s: No host buffer passed.", fn);
    return PRX_FAIL;
  }
  if (!out) {
    QX_LOG(kTopic, 1, 0, "%s: No proxy buffer passed.", fn);
    return PRX_FAIL;
  }
  if (!image || !image->loaded) {
    QX_LOG(kTopic, 1, 0, "%s: Proxy configuration doesn't initialized yet.", fn);
    return PRX_FAIL;
  }
  if (!image->auto_detect && !image->script_flag && !image->manual_flag) {
    QX_LOG(kTopic, 1, 0, "%s: All the proxy checkbox are disabled. Using DIRECT.", fn);
    *out = prx_proxy_info{};
    return PRX_DONE;
  }
  char result[kPrxResultSize] = {};
  if (image->auto_detect) {
    if (image->wpad_detected && image->wpad_downloaded) {
      // The detected script is handled by browser version, while the configured one below goes by
      // the Windows version. One way downloads wpad_url anew, the other reads the copy on disk.
      if (IsIE7orHigher()) {
        QX_LOG(kTopic, 1, 0, "%s: IE7", fn);
        if (!vosk_WinHttpGetProxyByHost(image->wpad_url, host, sizeof result, result)) {
          QX_LOG(kTopic, 1, 0, "%s: WinHttpGetProxyByHost Failed to get proxy by host", fn);
          return PRX_FAIL;
        }
      } else if (!resolveProxyFromPACFile(image->wpad_copy, host, sizeof result, result)) {
        QX_LOG(kTopic, 1, 0, "%s: osapi.resolveProxiesFromPACFile has failed", fn);
        return PRX_FAIL;
      }
      QX_LOG(kTopic, 1, 0, "%s: Using autoProxyDetect setting:", fn);
      return parse_pac_result(result, out);
    }
    QX_LOG(kTopic, 1, 0, "%s: Failed to use Auto detect method. WPADfileDetectedOk=%d autoDetectFileLoadedOk=%d", fn,
           static_cast<int>(image->wpad_detected), static_cast<int>(image->wpad_downloaded));
    QX_LOG(kTopic, 1, 0, "%s: Try the next method: confProxyScript", fn);
  }
  if (image->script_flag) {
    if (image->pac_downloaded) {
      if (winhttp_platform()) {
        QX_LOG(kTopic, 1, 0, "%s: winhttp supported platform", fn);
        if (!vosk_WinHttpGetProxyByHost(image->script_url, host, sizeof result, result)) {
          QX_LOG(kTopic, 1, 0, "%s: WinHttpGetProxyByHost Failed to get proxy by host", fn);
          return PRX_FAIL;
        }
      } else if (!resolveProxyFromPACFile(image->pac_copy, host, sizeof result, result)) {
        QX_LOG(kTopic, 1, 0, "%s: osapi.resolveProxiesFromPACFile has failed", fn);
        return PRX_FAIL;
      }
      QX_LOG(kTopic, 1, 0, "%s: Using confProxyScript setting:", fn);
      return parse_pac_result(result, out);
    }
    QX_LOG(kTopic, 1, 0, "%s: Failed to use Auto Script method.", fn);
    QX_LOG(kTopic, 1, 0, "%s: Try the next method: manualProxyServern", fn);
  }
  if (image->manual_flag) {
    // The bypass list belongs to the manual proxy; the two script methods above return without
    // consulting it.
    if (bypass_says_direct(host)) {
      *out = prx_proxy_info{};
      return PRX_DONE;
    }
    QX_LOG(kTopic, 1, 0, "%s: Using manual proxy setting: Address: [%s] Port: [%d].", fn, image->proxy_server,
           static_cast<int>(image->proxy_port));
    *out = prx_proxy_info{};
    out->type = PRX_PROXY;
    out->port = image->proxy_port;
    copy_text(out->host, sizeof out->host, image->proxy_server);
    return PRX_DONE;
  }
  // Reached when detection or the script was on but gave no file and no manual proxy is set: the
  // host goes direct, which is not a failure.
  QX_LOG(kTopic, 1, 0, "%s: Non of the three methods succeed to resolve the proxy. Using DIRECT.", fn);
  *out = prx_proxy_info{};
  return PRX_DONE;
}

// WinHTTP's view of a script's answer: NO_PROXY when it starts DIRECT,
// else a named-proxy list "h:p;socks=h:p;DIRECT".
static bool winhttp_list_of(const std::string &answer, std::string *list) {
  list->clear();
  // Stays true until an entry is kept, so entries with an unknown keyword do not count. "PROXY
  // a:1; SOCKS5 b:2; DIRECT" gives "a:1;socks=b:2;DIRECT", but "HTTPS a:1; DIRECT" gives false,
  // which the caller takes as going direct.
  bool first = true;
  std::size_t pos = 0;
  while (pos <= answer.size()) {
    std::size_t end = answer.find(';', pos);
    if (end == std::string::npos) end = answer.size();
    std::string piece = answer.substr(pos, end - pos);
    pos = end + 1;
    std::size_t a = piece.find_first_not_of(" \t"), b = piece.find_last_not_of(" \t");
    if (a == std::string::npos) continue;
    piece = piece.substr(a, b - a + 1);
    std::string item;
    if (piece.compare(0, 6, "DIRECT") == 0) {
      if (first) return false;
      item = "DIRECT";
    } else {
      std::size_t blank = piece.find_first_of(" \t");
      if (blank == std::string::npos) continue;
      std::string keyword = piece.substr(0, blank);
      // piece is trimmed and holds a blank, so more text must follow it and the search cannot come
      // back empty.
      std::string rest = piece.substr(piece.find_first_not_of(" \t", blank));
      if (keyword == "PROXY")
        item = rest;
      else if (keyword == "SOCKS" || keyword == "SOCKS4" || keyword == "SOCKS5")
        item = "socks=" + rest;
      else
        continue;
    }
    if (!list->empty()) *list += ";";
    *list += item;
    first = false;
  }
  return !list->empty();
}

// Downloads and evaluates the script, then passes the answer through winhttp_list_of and back to
// PAC text. That round trip drops entries with unknown keywords and turns SOCKS4 and SOCKS5 into
// SOCKS. Returns 1 with the text in out, else 0.
int vosk_WinHttpGetProxyByHost(const char *script_url, const char *host, std::size_t size, char *out) {
  static const char fn[] = "vosk_WinHttpGetProxyByHost";
  if (!host) {
    QX_LOG(kTopic, 1, 0, "%s: Error got zero dest", fn);
    return 0;
  }
  if (!out) {
    QX_LOG(kTopic, 1, 0, "%s: Error got NULL pointer", fn);
    return 0;
  }
  if (!script_url || !*script_url) {
    QX_LOG(kTopic, 1, 0, "%s: No PAC file URL is given", fn);
    return 0;
  }
  // The script is asked about a made-up plain http page on the host, so one that tells schemes
  // apart answers as for http.
  std::string destination = std::string("http://") + host + "/index.html";
  QX_LOG(kTopic, 1, 0, "%s: Trying to obtain proxy for destination %s", fn, destination.c_str());
  QX_LOG(kTopic, 4, 0, "%s: The proxy pac file is at URL %s", fn, script_url);
  char file[262] = {};
  std::string script, answer, error;
  bool fetched = download_to_temp(script_url, file, sizeof file);
  bool evaluated = fetched && read_text_file(file, &script) &&
                   prx_pac_evaluate(script, destination.c_str(), host, &answer, &error);
  if (fetched) plat::delete_file(file);
  if (!evaluated) {
    QX_LOG(kTopic, 1, 0, "%s: Failed tp Get Proxy for URL %s (%d)", fn, destination.c_str(), fetched ? 12166 : 12167);
    return 0;
  }
  std::string list;
  if (!winhttp_list_of(answer, &list)) {
    QX_LOG(kTopic, 4, 0, "%s: No proxy for this destination. going direct.", fn);
    if (size < 7) {
      QX_LOG(kTopic, 1, 0, "%s:  Proxy string too long", fn);
      return 0;
    }
    std::strcpy(out, "DIRECT");
    return 1;
  }
  if (list.size() >= 1024) {
    QX_LOG(kTopic, 1, 0, "%s: Error converting the unicode proxy %s to multi byte (%d)", fn, "(list)", 122);
    return 0;
  }
  char converted[1024];
  proxy_list_to_pac_result(list.c_str(), converted, sizeof converted);
  // The conversion can lengthen the list, as "a:1" becomes "PROXY a:1", and it leaves out entries
  // that no longer fit. An empty outcome means that not even the first one fitted, which is an
  // error and not a direct connection.
  if (std::strlen(converted) >= size || (!*converted && !list.empty())) {
    QX_LOG(kTopic, 1, 0, "%s:  Proxy string too long", fn);
    return 0;
  }
  std::strcpy(out, converted);
  QX_LOG(kTopic, 4, 0, "%s: done. Proxy = %s", fn, out);
  return 1;
}

// Works on a file already on disk and leaves it there. Unlike the WinHTTP way it hands on the
// answer as the script wrote it, so an entry with an unknown keyword reaches parse_pac_result and
// fails it there.
int resolveProxyFromPACFile(const char *script_file, const char *host, std::size_t size, char *out) {
  if (!script_file || !*script_file) {
    QX_LOG(kApiTopic, 1, 0, "resolveProxyFromPACFile:  No PAC file");
    return 0;
  }
  if (!host || !out || size == 0) return 0;
  std::string script, answer, error;
  if (!read_text_file(script_file, &script)) {
    QX_LOG(kApiTopic, 1, 0, "resolveProxyFromPACFile:  InternetInitializeAutoProxyDll returned: %d", 0);
    return 0;
  }
  std::string url = std::string("http://") + host + "/index.html";
  if (!prx_pac_evaluate(script, url.c_str(), host, &answer, &error)) {
    QX_LOG(kApiTopic, 1, 0, "resolveProxyFromPACFile:  InternetGetProxyInfo failed (%d)", 12166);
    return 0;
  }
  QX_LOG(kApiTopic, 1, 0, "Proxy is: %s", answer.c_str());
  copy_text(out, size, answer);
  return 1;
}

// Turns "a:1;socks=b:2" into "PROXY a:1;SOCKS b:2". With size above 0, out ends up terminated even
// for a null list, and it holds whole entries in list order.
void proxy_list_to_pac_result(const char *list, char *out, std::size_t size) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!list) return;
  std::string text;
  const char *p = list;
  while (*p) {
    const char *end = std::strchr(p, ';');
    std::string entry = end ? std::string(p, end) : std::string(p);
    // Moved on before entry is trimmed, as the untrimmed length is what leads to the end of the
    // list.
    p = end ? end + 1 : p + entry.size();
    std::size_t a = entry.find_first_not_of(" \t");
    if (a == std::string::npos) continue;
    entry = entry.substr(a, entry.find_last_not_of(" \t") - a + 1);
    std::string piece;
    if (entry.compare(0, 6, "DIRECT") == 0)
      piece = "DIRECT";
    else if (entry.compare(0, 6, "socks=") == 0)
      piece = "SOCKS " + entry.substr(6);
    else
      piece = "PROXY " + entry;
    // What the entry really needs: separator, its text, and the terminator.
    std::size_t need = text.size() + (text.empty() ? 0 : 1) + piece.size() + 1;
    // Stops at the first entry that does not fit, so a shorter later one is not moved up. With
    // size 16, "PROXY a:1" needs 10 and is kept; "SOCKS b:2" then needs 9 + 1 + 9 + 1 = 20 and
    // ends the list.
    if (need > size) break;
    if (!text.empty()) text += ";";
    text += piece;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
}

// Splits a PAC result into at most capacity entries. *count is set before the entries are parsed,
// so after PRX_FAIL it can be above 0 with entries only partly filled: go by the return value.
int prx_get_proxy_from_proxy_str(const char *text, int capacity, prx_proxy_info *entries, int *count) {
  static const char fn[] = "prx_get_proxy_from_proxy_str:";
  if (!text || !entries || !count || capacity < 1) {
    QX_LOG(kTopic, 1, 0, "%s prx_get_proxy_from_proxy_str got bad param (proxyStr=%d, proxiesList=%d, maxProxies=%d nofProxies=%d",
           fn, text != nullptr, entries != nullptr, capacity, count ? *count : 0);
    return PRX_FAIL;
  }
  std::size_t len = std::strlen(text);
  if (len >= 256) {
    QX_LOG(kTopic, 1, 0, "%s prx_get_proxy_from_proxy_str parameter too long (%d bytes) while %d are supported", fn,
           static_cast<int>(len), 256);
    return PRX_FAIL;
  }
  // The pieces between ";" that hold more than blanks: a trailing ";" (as
  // many scripts write) or an empty piece is no entry.
  std::vector<std::string> pieces;
  char copy[256];
  std::memcpy(copy, text, len + 1);
  char *p = copy;
  for (;;) {
    char *end = std::strchr(p, ';');
    if (end) *end = 0;
    char *t = prx_trim_str(p);
    if (!t) {
      QX_LOG(kTopic, 1, 0, "%s Error - prx_trim_str returned NULL", fn);
      return PRX_FAIL;
    }
    if (*t) pieces.push_back(t);
    if (!end) break;
    p = end + 1;
  }
  int n = static_cast<int>(pieces.size());
  // Too many entries is no failure: the first ones are kept, as a PAC script lists its proxies in
  // order of preference.
  if (n > capacity) {
    QX_LOG(kTopic, 1, 0, "%s Got %d proxies to return while buffer can hold only %d", fn, n, capacity);
    n = capacity;
  }
  *count = n;
  if (n == 0) {
    QX_LOG(kTopic, 1, 0, "%s Error - prx_get_proxy_from_proxy_str loop stopped", fn);
    return PRX_FAIL;
  }
  for (int i = 0; i < n; ++i) {
    if (!prx_proxy_str_to_proxy_info(pieces[static_cast<std::size_t>(i)].c_str(), &entries[i])) {
      QX_LOG(kTopic, 1, 0, "%s Error - prx_proxy_str_to_proxy_info failed", fn);
      return PRX_FAIL;
    }
  }
  return PRX_DONE;
}

// Reads one entry; text must start with its keyword, as leading blanks are not skipped. "SOCKS5
// h:1080" gives PRX_PROXY_SOCKS, h and 1080. On 0, *out is left as it was.
int prx_proxy_str_to_proxy_info(const char *text, prx_proxy_info *out) {
  static const char fn[] = "prx_proxy_str_to_proxy_info:";
  if (!text) {
    QX_LOG(kTopic, 1, 0, "%s prx_proxy_str_to_proxy_info got NULL str", fn);
    return 0;
  }
  if (!out) {
    QX_LOG(kTopic, 1, 0, "%s prx_proxy_str_to_proxy_info got null info", fn);
    return 0;
  }
  std::size_t len = std::strlen(text);
  if (len >= 256) {
    QX_LOG(kTopic, 1, 0, "%s prx_proxy_str_to_proxy_info line too long", fn);
    return 0;
  }
  if (std::strncmp(text, "DIRECT", 6) == 0) {
    *out = prx_proxy_info{};
    return 1;
  }
  // The keyword, then at least one blank: "PROXY", "SOCKS" and the SOCKS
  // versions "SOCKS4" and "SOCKS5" (a keyword glued to the host, such as
  // "SOCKS5h:1", is no entry).
  std::uint32_t type;
  std::size_t skip;
  if (std::strncmp(text, "PROXY", 5) == 0) {
    type = PRX_PROXY;
    skip = 5;
  } else if (std::strncmp(text, "SOCKS", 5) == 0) {
    type = PRX_PROXY_SOCKS;
    skip = (text[5] == '4' || text[5] == '5') ? 6 : 5;
  } else {
    QX_LOG(kTopic, 1, 0, "%s Error - invalid input %s", fn, text);
    return 0;
  }
  if (text[skip] != ' ' && text[skip] != '\t') {
    QX_LOG(kTopic, 1, 0, "%s Error - invalid input %s", fn, text);
    return 0;
  }
  char rest[256];
  std::memcpy(rest, text + skip, len - skip + 1);
  char *t = prx_trim_str(rest);
  if (!t) {
    QX_LOG(kTopic, 1, 0, "%s Error trimming str", fn);
    return 0;
  }
  // The first colon parts host and port, so a host with colons of its own, such as an IPv6
  // address, is refused by the port check below.
  char *colon = std::strchr(t, ':');
  if (!*t || !colon || colon == t) {
    QX_LOG(kTopic, 1, 0, "%s prx_proxy_str_to_proxy_info unsupported type", fn);
    return 0;
  }
  char *digits = colon + 1;
  char *stop = nullptr;
  unsigned long port = std::strtoul(digits, &stop, 10);
  // strtoul accepts a sign, which would turn "+80" into 80, so signs are refused here. The test of
  // *stop refuses text after the digits, as in "80x". Port 0 passes.
  if (stop == digits || *stop || port > 65535 || *digits == '-' || *digits == '+') {
    QX_LOG(kTopic, 1, 0, "%s prx_proxy_str_to_proxy_info unsupported type", fn);
    return 0;
  }
  *colon = 0;
  *out = prx_proxy_info{};
  out->type = type;
  out->port = static_cast<std::uint32_t>(port);
  // The copy has no length check of its own. text is at most 255 characters, of which keyword,
  // blank, colon and one digit take at least 8, so out->host must hold 247 and the terminator.
  std::memcpy(out->host, t, std::strlen(t) + 1);
  return 1;
}

// Trims in place: text must be writable, and the result points into it, so it is not to be freed.
// A text of blanks gives an empty one.
char *prx_trim_str(char *text) {
  if (!text) {
    QX_LOG(kTopic, 1, 0, "%s prx_trim_str NULL str", "prx_trim_str:");
    return nullptr;
  }
  while (*text == ' ' || *text == '\t') ++text;
  std::size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = 0;
  return text;
}

char *wildcard_to_regexp(const char *entry) {
  if (!entry) return nullptr;
  std::size_t len = std::strlen(entry);
  // Worst case: two characters out for each one in, plus "^", "$" and the terminator.
  char *out = static_cast<char *>(std::malloc(2 * len + 3));
  if (!out) return nullptr;
  std::size_t w = 0;
  out[w++] = '^';
  int depth = 0;
  for (std::size_t i = 0; i < len && w - 1 < 2 * len; ++i) {
    char c = entry[i];
    switch (c) {
      case '*': out[w++] = '.'; out[w++] = '*'; break;
      case '+': out[w++] = '.'; break;
      // "?" is a quantifier of the expressions: kept literal, as "." is.
      case '.': case '?': out[w++] = '\\'; out[w++] = c; break;
      case '\\':
        // A lone backslash at the end has nothing to escape and is dropped; setting i to len ends
        // the loop.
        if (i + 1 >= len) {
          i = len;
          break;
        }
        out[w++] = '\\';
        out[w++] = entry[++i];
        break;
      case '{': out[w++] = '('; ++depth; break;
      case '}': out[w++] = ')'; --depth; break;
      // Separates alternatives inside braces; outside them the comma is left out of the
      // expression.
      case ',': if (depth > 0) out[w++] = '|'; break;
      default: out[w++] = c; break;
    }
  }
  out[w++] = '$';
  out[w] = 0;
  return out;
}

// atoi stops at the first dot, so "9.11" gives 9. An unreadable version counts as old, and
// GetProxyByHost then runs the local copy of the detected script.
bool IsIE7orHigher() {
  char version[64] = {};
  plat::DWORD size = sizeof version;
  if (VoskDbGetString(2, "SOFTWARE\\Microsoft\\Internet Explorer", "Version", &size, version) != 0) {
    QX_LOG(kTopic, 1, 0, "%s: Failed to get IE Version", "IsIE7orHigher");
    return false;
  }
  return std::atoi(version) >= 7;
}
