// Proxy detection: PAC results, the proxy-list conversion, bypass entries,
// PAC scripts against pactester, WPAD through a fake name service and a
// local HTTP server, and the order of methods.
#include "webcontrol/proxy/proxy_detect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/file/fs.h"
#include "platform/inet/inet.h"
#include "platform/reg/reg.h"
#include "tests/support/http_dir_server.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"
#include "webcontrol/proxy/pac_engine.h"
#include "webcontrol/proxy/proxy_resolver.h"

namespace inet = plat::inet;
namespace reg = plat::reg;

namespace {

// ---- A name service of the test's own.

struct FakeNames {
  // Addresses are in host order with the first part on top, as ip() builds them. The installed
  // resolver keeps a pointer to this record, so later changes to the maps or the domain count at
  // once.
  std::map<std::string, std::uint32_t> forward;
  std::map<std::uint32_t, std::string> reverse;
  std::string domain;
  // Copied when fake_resolver() runs, unlike the other fields, so it must be set before
  // apply_names().
  int wpad_port = 0;
  // Counts forward lookups only, dotted literals included. Reverse lookups leave it alone.
  int lookups = 0;
};

// The lambdas capture nothing and reach the test's state through arg, so names must outlive the
// time the resolver is installed.
prx_resolver fake_resolver(FakeNames *names) {
  prx_resolver r;
  r.arg = names;
  r.resolve = [](void *arg, const char *name, std::vector<std::uint32_t> *out) {
    auto *n = static_cast<FakeNames *>(arg);
    ++n->lookups;
    std::uint32_t literal;
    if (prx_parse_dotted(name, &literal)) {
      out->assign(1, literal);
      return true;
    }
    auto it = n->forward.find(name);
    // An unknown name fails and leaves *out as it was. Tests erase a map entry to get this result.
    if (it == n->forward.end()) return false;
    out->assign(1, it->second);
    return true;
  };
  r.reverse = [](void *arg, std::uint32_t a, std::string *name) {
    auto *n = static_cast<FakeNames *>(arg);
    auto it = n->reverse.find(a);
    if (it == n->reverse.end()) return false;
    *name = it->second;
    return true;
  };
  r.my_address = [](void *) -> std::uint32_t { return 0x0A000005; };
  r.domain = [](void *arg) { return static_cast<FakeNames *>(arg)->domain; };
  r.wpad_port = names->wpad_port;
  return r;
}

// The first part goes into the top byte: ip(10, 1, 2, 3) is 0x0A010203. The parameters are
// unsigned because shifting 192 left by 24 would not fit a signed int.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// ---- The user's browser settings (the LAN connection).

void set_browser(plat::DWORD flags, const std::string &server, const std::string &bypass, const std::string &url) {
  // Flags and texts go in as one list in a single call, so a test replaces all four settings
  // together and nothing remains from the case before.
  inet::INTERNET_PER_CONN_OPTIONA o[4] = {};
  o[0].dwOption = inet::INTERNET_PER_CONN_FLAGS;
  o[0].Value.dwValue = flags;
  // texts and ids run in parallel: entry i of one belongs to entry i of the other, so both must be
  // reordered together.
  const std::string *texts[3] = {&server, &bypass, &url};
  const plat::DWORD ids[3] = {inet::INTERNET_PER_CONN_PROXY_SERVER, inet::INTERNET_PER_CONN_PROXY_BYPASS,
                              inet::INTERNET_PER_CONN_AUTOCONFIG_URL};
  for (int i = 0; i < 3; ++i) {
    // Slot 0 holds the flags, so the texts take slots 1 to 3.
    o[i + 1].dwOption = ids[i];
    // The option field is a non-const pointer, hence the cast. The strings belong to the caller
    // and live until the call below has returned.
    o[i + 1].Value.pszValue = const_cast<char *>(texts[i]->c_str());
  }
  // Zeroing leaves the connection name null, which in WinINet means the LAN connection.
  inet::INTERNET_PER_CONN_OPTION_LISTA list{};
  list.dwSize = sizeof list;
  list.dwOptionCount = 4;
  list.pOptions = o;
  // A failed ASSERT in a helper leaves only the helper. The calling test is marked as failed but
  // runs on.
  ASSERT_TRUE(inet::internet_set_option(nullptr, inet::INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list));
}

// Tests use this to pick the detection path: an 8.0 version for the newer one, a 6.0 version for
// the older one that works on a local copy of the script.
void set_browser_version(const char *version) {
  reg::HKEY key;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", 0, reg::KEY_ALL_ACCESS,
                            &key, nullptr),
            0u);
  // The size of a REG_SZ value counts the terminator, hence the + 1.
  reg::set_value(key, "Version", reg::REG_SZ, version, static_cast<plat::DWORD>(std::strlen(version) + 1));
  reg::close_key(key);
}

void set_profile_dword(const char *name, plat::DWORD value) {
  reg::HKEY key;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillanPlatform\\Profile", 0, reg::KEY_ALL_ACCESS, &key,
                            nullptr),
            0u);
  // Splitting by shifts gives little-endian bytes whatever the host's order: 5 becomes 05 00 00
  // 00.
  unsigned char le[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                         static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  reg::set_value(key, name, reg::REG_DWORD, le, 4);
  reg::close_key(key);
}

// Gets the reference answer for a script by running the external tool, and cuts the line end so
// that the text can be compared directly with the engine's own answer.
std::string pactester(const std::string &pac_file, const std::string &url, const std::string &host) {
  std::string out;
  // Each argument stands in single quotes to keep the shell from expanding it, so none of the
  // three may contain a single quote itself.
  int rc = qtest::shell("pactester -p '" + pac_file + "' -u '" + url + "' -h '" + host + "'", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // A failed run gives a text that no script answer equals, so the comparison fails and shows the
  // tool's own output.
  return rc == 0 ? out : "ERROR: " + out;
}

// ---- PAC results.

struct ResultCase {
  const char *text;
  int rc;
  // Checked on failure too, where it includes the entry that failed: "PROXY a:80; BOGUS" gives 2,
  // while an empty text gives 0.
  int count;
  std::vector<prx_proxy_info> first;  // the entries expected (in order)
};

// Builds an expected entry. The host is copied without a length check, so it must fit the record's
// host array.
prx_proxy_info entry(std::uint32_t type, const char *host, std::uint32_t port) {
  prx_proxy_info e;
  e.type = type;
  e.port = port;
  std::strcpy(e.host, host);
  return e;
}

// An entry is a keyword, blanks, then host:port with a numeric port. One bad entry fails the whole
// text, even after good ones.
TEST(PacResult, EntriesParseAsTheBrowserWritesThem) {
  const prx_proxy_info direct = entry(PRX_DIRECT, "", 0);
  const std::vector<ResultCase> cases = {
      {"DIRECT", PRX_DONE, 1, {direct}},
      {"PROXY a:80; DIRECT", PRX_DONE, 2, {entry(PRX_PROXY, "a", 80), direct}},
      {"  PROXY  proxy.corp:3128\t;\tPROXY b:8080  ", PRX_DONE, 2,
       {entry(PRX_PROXY, "proxy.corp", 3128), entry(PRX_PROXY, "b", 8080)}},
      // Scripts often end the list with ";": no empty last entry.
      {"PROXY a:80;", PRX_DONE, 1, {entry(PRX_PROXY, "a", 80)}},
      {"PROXY a:80; ;DIRECT;", PRX_DONE, 2, {entry(PRX_PROXY, "a", 80), direct}},
      // SOCKS and its versions are SOCKS proxies, host and port intact.
      {"SOCKS s:1080", PRX_DONE, 1, {entry(PRX_PROXY_SOCKS, "s", 1080)}},
      {"SOCKS5 s5.corp:1081; PROXY p:3", PRX_DONE, 2, {entry(PRX_PROXY_SOCKS, "s5.corp", 1081), entry(PRX_PROXY, "p", 3)}},
      {"SOCKS4 10.0.0.1:1082", PRX_DONE, 1, {entry(PRX_PROXY_SOCKS, "10.0.0.1", 1082)}},
      {"SOCKS5s:1081", PRX_FAIL, 1, {}},
      {"PROXYa:80", PRX_FAIL, 1, {}},
      {"HTTPS a:443", PRX_FAIL, 1, {}},
      {"PROXY a", PRX_FAIL, 1, {}},
      {"PROXY :80", PRX_FAIL, 1, {}},
      {"PROXY a:http", PRX_FAIL, 1, {}},
      {"PROXY a:99999", PRX_FAIL, 1, {}},
      {"PROXY a:80; BOGUS", PRX_FAIL, 2, {}},
      {"", PRX_FAIL, 0, {}},
      {";", PRX_FAIL, 0, {}},
  };
  for (const ResultCase &c : cases) {
    prx_proxy_info got[kPrxMaxProxies];
    // Starts at -1, which no case expects, so a call that never writes the count is noticed.
    int count = -1;
    EXPECT_EQ(prx_get_proxy_from_proxy_str(c.text, kPrxMaxProxies, got, &count), c.rc) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
    // Failing cases list no entries, so what the array holds after a failure is left open here.
    for (std::size_t i = 0; i < c.first.size(); ++i) {
      EXPECT_EQ(got[i].type, c.first[i].type) << c.text << " #" << i;
      EXPECT_STREQ(got[i].host, c.first[i].host) << c.text << " #" << i;
      EXPECT_EQ(got[i].port, c.first[i].port) << c.text << " #" << i;
    }
  }
}

TEST(PacResult, SixteenEntriesAreCutToFifteenAndLongTextFails) {
  std::string sixteen;
  // Builds "PROXY p0:1;PROXY p1:1" and so on up to p15, with a separator before every entry but
  // the first.
  for (int i = 0; i < 16; ++i) sixteen += (i ? ";" : "") + std::string("PROXY p") + std::to_string(i) + ":1";
  prx_proxy_info got[kPrxMaxProxies];
  int count = 0;
  EXPECT_EQ(prx_get_proxy_from_proxy_str(sixteen.c_str(), kPrxMaxProxies, got, &count), PRX_DONE);
  // Too many entries is not an error: p0 to p14 are kept, p15 is dropped and the call still
  // succeeds.
  EXPECT_EQ(count, 15);
  EXPECT_STREQ(got[14].host, "p14");

  // 6 characters of "PROXY ", 246 of host and 3 of ":80" make 255.
  std::string long_text = "PROXY " + std::string(246, 'h') + ":80";  // 255 characters: accepted
  ASSERT_EQ(long_text.size(), 255u);
  EXPECT_EQ(prx_get_proxy_from_proxy_str(long_text.c_str(), kPrxMaxProxies, got, &count), PRX_DONE);
  // Position 6 is just after "PROXY ", so only the host grows and the text stays well formed. The
  // length alone makes it fail.
  long_text.insert(6, "h");  // 256
  EXPECT_EQ(prx_get_proxy_from_proxy_str(long_text.c_str(), kPrxMaxProxies, got, &count), PRX_FAIL);
  EXPECT_EQ(prx_get_proxy_from_proxy_str(nullptr, kPrxMaxProxies, got, &count), PRX_FAIL);
  EXPECT_EQ(prx_get_proxy_from_proxy_str("DIRECT", 0, got, &count), PRX_FAIL);
}

TEST(PacResult, TrimCutsBlanksAndTabsOnly) {
  // A writable array rather than a literal, since the function is handed a plain char buffer. The
  // blank between x and y has to survive.
  char a[] = " \t x y \t ";
  EXPECT_STREQ(prx_trim_str(a), "x y");
  char b[] = "";
  EXPECT_STREQ(prx_trim_str(b), "");
  EXPECT_EQ(prx_trim_str(nullptr), nullptr);
}

// ---- WinHTTP proxy lists.

TEST(ProxyList, BecomesPacResultWithWholeEntriesOnly) {
  struct Case {
    const char *list;
    // The whole buffer, terminator included. An entry that does not fit is left out completely,
    // never cut in the middle.
    std::size_t size;
    const char *expect;
  } cases[] = {
      {"p1:80;p2:81", 256, "PROXY p1:80;PROXY p2:81"},
      {"long-proxy-name.corp:8080;p:1", 256, "PROXY long-proxy-name.corp:8080;PROXY p:1"},
      {"p1:80;DIRECT", 256, "PROXY p1:80;DIRECT"},
      {"socks=s:1080;p:3", 256, "SOCKS s:1080;PROXY p:3"},
      // "PROXY p1:80" is 11 characters: 12 bytes hold it, 11 do not.
      {"p1:80", 12, "PROXY p1:80"},
      {"p1:80", 11, ""},
      // The second entry needs ";PROXY p2:81" (12) more: 24 bytes fit both.
      {"p1:80;p2:81", 24, "PROXY p1:80;PROXY p2:81"},
      {"p1:80;p2:81", 23, "PROXY p1:80"},
      {"", 64, ""},
  };
  for (const Case &c : cases) {
    // Four guard bytes follow the size the function is told about. The first of them is checked
    // below to catch a write one past the end.
    std::vector<char> out(c.size + 4, 'X');
    proxy_list_to_pac_result(c.list, out.data(), c.size);
    EXPECT_STREQ(out.data(), c.expect) << c.list << " in " << c.size;
    EXPECT_EQ(out[c.size], 'X') << "wrote past the buffer for " << c.list;
  }
}

// ---- Bypass entries.

TEST(Bypass, EntriesBecomeAnchoredExpressions) {
  // "*" becomes ".*", "+" becomes "." and braces become a group whose commas turn into "|". A
  // comma outside braces and a lone backslash at the end disappear, while "?" is escaped and so
  // stays literal.
  struct Case {
    const char *entry, *expect;
  } cases[] = {
      {"10.*", "^10\\..*$"},
      {"*.corp.{a,b}", "^.*\\.corp\\.(a|b)$"},
      {"a,b", "^ab$"},
      {"h+st", "^h.st$"},
      {"who?.corp", "^who\\?\\.corp$"},
      {"x\\*y", "^x\\*y$"},
      {"tail\\", "^tail$"},
  };
  for (const Case &c : cases) {
    char *got = wildcard_to_regexp(c.entry);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.expect) << c.entry;
    // The result is allocated with malloc and belongs to the caller.
    std::free(got);
  }
}

// Installs the fake name service for each test and offers detect() to run the whole detection. The
// resolver and the configuration source are global to the process, so both are set on the way in
// and reset on the way out.
class Detection : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    names_.forward = {{"proxy.corp", ip(10, 9, 9, 9)}, {"gw.corp", ip(10, 1, 2, 3)}};
    names_.reverse = {{ip(10, 1, 2, 3), "gw.corp"}, {ip(192, 168, 7, 1), "portal.example.net"}};
    apply_names();
    prx_set_config_source(nullptr);
  }
  void TearDown() override {
    // The installed resolver points into names_, which dies with this fixture, so it has to be
    // removed first.
    prx_set_resolver(nullptr);
    prx_set_config_source(nullptr);
  }
  // Must be called again after wpad_port changes, because the resolver carries its own copy of the
  // port.
  void apply_names() {
    prx_resolver r = fake_resolver(&names_);
    prx_set_resolver(&r);
  }
  // GetDetectedProxyIPnPort over the browser's current settings.
  int detect(std::uint32_t gateway, prx_detected_proxy *out) {
    // Returns 1 for a proxy, 0 for direct and -1 for a failure. Tests preset *out to 7 to see that
    // it is written only when a proxy was found.
    prx_browser_config image;
    int rc = GetDetectedProxyIPnPort(&image, gateway, out, 0);
    // The paths are saved before the release, so that a test can check afterwards whether the
    // files are gone.
    last_copies_ = {image.wpad_copy, image.pac_copy};
    prx_release_browser_config(&image);
    return rc;
  }
  // Index 0 is the WPAD script's local copy, index 1 the configured script's.
  std::vector<std::string> last_copies_;
  FakeNames names_;
};

TEST_F(Detection, ManualProxyWithBypassTable) {
  struct Case {
    const char *bypass;
    std::uint32_t gateway;
    int rc;  // 1 the manual proxy, 0 direct
  } cases[] = {
      {"10.*", ip(10, 1, 2, 3), 0},
      {"10.*", ip(11, 1, 2, 3), 1},
      {"10.1.2.3", ip(10, 1, 2, 3), 0},
      {"10.1.2.30", ip(10, 1, 2, 3), 1},
      {"<local>", ip(10, 1, 2, 3), 1},            // compared as text: never matches
      {"<local>;*.corp", ip(10, 1, 2, 3), 0},     // the reverse name gw.corp matches
      {"*.corp", ip(10, 1, 2, 4), 1},             // no reverse name
      {"*.example.{net,org}", ip(192, 168, 7, 1), 0},
      {"*.example.{org,com}", ip(192, 168, 7, 1), 1},
      {"https://10.1.2.3", ip(10, 1, 2, 3), 0},
      {"https://gw.corp", ip(10, 1, 2, 3), 0},
      {"http://10.1.2.3", ip(10, 1, 2, 3), 1},
      {"10.1.2.3:443", ip(10, 1, 2, 3), 1},        // ports are part of the text
      {"10.1.2.*:443", ip(10, 1, 2, 3), 1},
      {"10.1.?.3", ip(10, 1, 2, 3), 1},            // "?" is literal
      {"10.1.+.3", ip(10, 1, 2, 3), 1},            // no "*" or "?": plain text
      {"10.1.+.*", ip(10, 1, 2, 3), 0},            // "+" is one character
      {"192.168.*.1 10.1.*", ip(10, 1, 200, 7), 0},  // blanks separate too
      {"GW.CORP", ip(10, 1, 2, 3), 1},            // with case
      {"proxy.corp:3128", ip(10, 1, 2, 3), 1},     // the proxy text itself is skipped
  };
  for (const Case &c : cases) {
    // Only the manual flag is on, so no script can decide and the result depends on the bypass
    // text alone.
    set_browser(inet::PROXY_TYPE_PROXY, "proxy.corp:3128", c.bypass, "");
    prx_detected_proxy out;
    EXPECT_EQ(detect(c.gateway, &out), c.rc) << c.bypass << " for " << prx_dotted(c.gateway);
    // The out record is read only when a proxy is expected, because it is uninitialised otherwise.
    if (c.rc == 1) {
      EXPECT_EQ(out.address, ip(10, 9, 9, 9));
      EXPECT_EQ(out.port, 3128u);
    }
  }
}

TEST_F(Detection, AllMethodsOffGoesDirect) {
  // The server text is still stored, but without its flag it must not be used.
  set_browser(inet::PROXY_TYPE_DIRECT, "proxy.corp:3128", "", "");
  prx_detected_proxy out{7, 7};
  EXPECT_EQ(detect(ip(10, 1, 2, 3), &out), 0);
  EXPECT_EQ(out.address, 7u);
}

TEST_F(Detection, UnresolvableProxyIsAFailureNotZero) {
  set_browser(inet::PROXY_TYPE_PROXY, "nowhere.corp:8080", "", "");
  prx_detected_proxy out{7, 7};
  // -1 keeps a failed lookup apart from 0, which would tell the caller to connect directly.
  EXPECT_EQ(detect(ip(10, 1, 2, 3), &out), -1);
  EXPECT_EQ(out.address, 7u);
  EXPECT_EQ(out.port, 7u);
}

TEST_F(Detection, PerSchemeListUsesHttpsEntry) {
  // "other" is unknown to the name service, so taking the first entry instead of the https one
  // would fail with -1.
  set_browser(inet::PROXY_TYPE_PROXY, "http=other:1;https=proxy.corp:8443", "", "");
  prx_detected_proxy out;
  EXPECT_EQ(detect(ip(10, 1, 2, 3), &out), 1);
  EXPECT_EQ(out.address, ip(10, 9, 9, 9));
  EXPECT_EQ(out.port, 8443u);
}

TEST_F(Detection, MissingOutRecordAndUnloadedImageFail) {
  prx_browser_config image;
  EXPECT_EQ(GetDetectedProxyIPnPort(&image, ip(1, 2, 3, 4), nullptr, 0), -1);
  prx_browser_config empty;
  prx_proxy_info e;
  // An image that was never loaded is refused before any setting in it counts.
  EXPECT_EQ(GetProxyByHost(&empty, "1.2.3.4", &e), PRX_FAIL);
  // The stored image is not loaded by default.
  prx_browser_config stored;
  prx_detected_proxy out;
  EXPECT_EQ(GetDetectedProxyIPnPort(&stored, ip(1, 2, 3, 4), &out, 1), -1);
}

// ---- PAC scripts: ours against pactester.

struct ScriptCase {
  const char *body;   // the body of FindProxyForURL(url, host)
  const char *host;
};

TEST_F(Detection, PacScriptsAgreeWithPactester) {
  const ScriptCase cases[] = {
      {"return 'DIRECT';", "10.1.2.3"},
      {"return 'PROXY a:80; DIRECT';", "10.1.2.3"},
      {"return 'PROXY a:80;';", "10.1.2.3"},
      {"return 'SOCKS s:1080';", "10.1.2.3"},
      {"return 'SOCKS5 s:1080; PROXY p:81';", "10.1.2.3"},
      {"if (isInNet(host, '10.0.0.0', '255.0.0.0')) return 'DIRECT'; return 'PROXY p:3128';", "10.1.2.3"},
      {"if (isInNet(host, '10.0.0.0', '255.0.0.0')) return 'DIRECT'; return 'PROXY p:3128';", "11.1.2.3"},
      {"if (isInNet(host, '192.168.7.0', '255.255.255.128')) return 'DIRECT'; return 'PROXY p:1';", "192.168.7.200"},
      {"if (shExpMatch(host, '10.1.*')) return 'PROXY a:1'; return 'DIRECT';", "10.1.2.3"},
      {"if (shExpMatch(url, 'http://10.?.2.3/*')) return 'PROXY a:2'; return 'DIRECT';", "10.1.2.3"},
      {"return isPlainHostName(host) ? 'DIRECT' : 'PROXY p:4';", "10.1.2.3"},
      {"return dnsDomainIs(host, '.2.3') ? 'PROXY d:5' : 'DIRECT';", "10.1.2.3"},
      {"return 'PROXY l' + dnsDomainLevels(host) + ':6';", "10.1.2.3"},
      {"return localHostOrDomainIs(host, '10.1.2.3') ? 'PROXY h:7' : 'DIRECT';", "10.1.2.3"},
      {"return isResolvable(host) ? 'PROXY r:8' : 'DIRECT';", "10.1.2.3"},
      {"return 'PROXY ' + dnsResolve(host) + ':9';", "10.1.2.3"},
      {"var s = ''; for (var i = 0; i < 16; i++) s += 'PROXY p' + i + ':1;'; return s;", "10.1.2.3"},
  };
  // The same directory that the image below names as C:\pac. If one changes, the other must
  // follow.
  std::string dir = root() + "/c/pac";
  int n = 0;
  for (const ScriptCase &c : cases) {
    std::string script = std::string("function FindProxyForURL(url, host) {\n") + c.body + "\n}\n";
    // Each case gets its own file, so none can be answered from the script of the case before.
    std::string name = "case" + std::to_string(n++) + ".pac";
    std::string file = dir + "/" + name;
    qtest::write_file(file, script);
    std::string url = std::string("http://") + c.host + "/index.html";
    std::string ours;
    ASSERT_EQ(prx_pac_evaluate(script, url.c_str(), c.host, &ours), 1) << c.body;
    std::string theirs = pactester(file, url, c.host);
    EXPECT_EQ(ours, theirs) << c.body;

    // And the whole detection through the browser's script setting, on
    // the older browser's path (the local copy).
    set_browser_version("6.0.2900.2180");
    // Filled by hand instead of from the browser settings: it is marked as loaded and its script
    // as already downloaded, so evaluation starts from the local file.
    prx_browser_config image;
    image.loaded = 1;
    image.script_flag = inet::PROXY_TYPE_AUTO_PROXY_URL;
    image.pac_downloaded = 1;
    std::strcpy(image.pac_copy, ("C:\\pac\\" + name).c_str());
    prx_proxy_info first;
    prx_proxy_info expected[kPrxMaxProxies];
    int count = 0;
    // The expected entries come from parsing pactester's answer, so a case needs no expected
    // result of its own.
    int expect_rc = prx_get_proxy_from_proxy_str(theirs.c_str(), kPrxMaxProxies, expected, &count);
    set_profile_dword("MajorVersion", 5);  // XP without a service pack: no WinHTTP
    set_profile_dword("MinorVersion", 1);
    set_profile_dword("ServicePackMajor", 0);
    EXPECT_EQ(GetProxyByHost(&image, c.host, &first), expect_rc) << c.body;
    if (expect_rc == PRX_DONE) {
      // GetProxyByHost hands back the first entry only: for "SOCKS5 s:1080; PROXY p:81" that is
      // the SOCKS one.
      EXPECT_EQ(first.type, expected[0].type) << c.body;
      EXPECT_STREQ(first.host, expected[0].host) << c.body;
      EXPECT_EQ(first.port, expected[0].port) << c.body;
    }
  }
}

TEST_F(Detection, ScriptLookupsGoThroughTheResolver) {
  const std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  if (isInNet(host, '10.1.0.0', '255.255.0.0')) return 'DIRECT';\n"
      "  if (dnsResolve('proxy.corp') == '10.9.9.9') return 'PROXY proxy.corp:3128';\n"
      "  return 'PROXY fallback:1';\n"
      "}\n";
  std::string answer;
  names_.lookups = 0;
  ASSERT_EQ(prx_pac_evaluate(script, "http://gw.corp/index.html", "gw.corp", &answer), 1);
  EXPECT_EQ(answer, "DIRECT");  // gw.corp is 10.1.2.3 only in our name service
  EXPECT_GT(names_.lookups, 0);
  // unknown.corp does not resolve, so isInNet() is false and the script goes on to its second test
  // instead of failing.
  ASSERT_EQ(prx_pac_evaluate(script, "http://x/index.html", "unknown.corp", &answer), 1);
  EXPECT_EQ(answer, "PROXY proxy.corp:3128");
  ASSERT_EQ(prx_pac_evaluate("function FindProxyForURL(u, h) { return myIpAddress(); }", "http://x/", "x", &answer), 1);
  // The evaluator returns whatever string the script gives. Whether it is a valid proxy list is
  // decided later, by the parser.
  EXPECT_EQ(answer, "10.0.0.5");
}

TEST_F(Detection, BrokenScriptsFail) {
  std::string answer, error;
  EXPECT_EQ(prx_pac_evaluate("function FindProxyForURL(u, h) { return 'DIRECT'", "http://x/", "x", &answer, &error), 0);
  EXPECT_NE(error.find("script"), std::string::npos) << error;
  // Valid script text that lacks FindProxyForURL fails as well.
  EXPECT_EQ(prx_pac_evaluate("var x = 1;", "http://x/", "x", &answer, &error), 0);
  EXPECT_EQ(prx_pac_evaluate("function FindProxyForURL(u, h) { throw 1; }", "http://x/", "x", &answer, &error), 0);
  // The answer must be a string; a number is not converted.
  EXPECT_EQ(prx_pac_evaluate("function FindProxyForURL(u, h) { return 5; }", "http://x/", "x", &answer, &error), 0);
  // A script that never answers fails at the time limit (its thread spins on).
  prx_pac_set_time_limit(300);
  EXPECT_EQ(prx_pac_evaluate("function FindProxyForURL(u, h) { for (;;) {} }", "http://x/", "x", &answer, &error), 0);
  EXPECT_EQ(error, "the script did not finish in time");
  // Takes the short limit away, so that it does not end the memory case below first.
  prx_pac_set_time_limit(0);
  // A script that takes all the memory it can is stopped at the heap's limit.
  EXPECT_EQ(prx_pac_evaluate("function FindProxyForURL(u, h) { var a = []; for (;;) a.push('xxxxxxxxxxxxxxxx' + a.length); }",
                             "http://x/", "x", &answer, &error),
            0);
}

// ---- WPAD through the fake name service and a local server.

class Wpad : public Detection {
 protected:
  void SetUp() override {
    Detection::SetUp();
    // The server must be running before its port can be read. A failed ASSERT in SetUp also keeps
    // the test body from running.
    ASSERT_TRUE(server_.start(root() + "/www"));
    // Three labels, with the wpad host registered one level up, so the search finds it only after
    // dropping "dept".
    names_.domain = "dept.corp.example";
    names_.wpad_port = server_.port();
    names_.forward["wpad.corp.example"] = ip(127, 0, 0, 1);
    // Detection::SetUp() installed a resolver with port 0; this second call passes on the real
    // port.
    apply_names();
  }
  // Writes into the directory the server publishes, so a test can change a script while the server
  // runs.
  void serve(const std::string &name, const std::string &body) { qtest::write_file(root() + "/www/" + name, body); }
  qtest::HttpDirServer server_;
};

TEST_F(Wpad, DetectionWalksUpTheDomain) {
  char url[256];
  ASSERT_EQ(prx_wpad_detect(url, sizeof url), 1);
  EXPECT_EQ(std::string(url), "http://wpad.corp.example:" + std::to_string(server_.port()) + "/wpad.dat");
  names_.forward.erase("wpad.corp.example");
  names_.forward["wpad.example"] = ip(127, 0, 0, 1);  // a single label is left: never asked
  names_.forward["wpad.dept.corp.example"] = ip(127, 0, 0, 2);
  ASSERT_EQ(prx_wpad_detect(url, sizeof url), 1);
  // rfind with position 0 is a "starts with" test. The full domain is asked before its parent.
  EXPECT_EQ(std::string(url).rfind("http://wpad.dept.corp.example:", 0), 0u) << url;
  names_.forward.erase("wpad.dept.corp.example");
  // Only wpad.example is left, and it does not count.
  EXPECT_EQ(prx_wpad_detect(url, sizeof url), 0);

  // An address handed out by DHCP comes first.
  reg::HKEY key;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, inet::kInetKey, 0, reg::KEY_ALL_ACCESS, &key, nullptr), 0u);
  // An array rather than a pointer, so that sizeof gives the text's length with its terminator.
  const char dhcp[] = "http://dhcp-wpad.corp/proxy.pac";
  reg::set_value(key, "DetectedWpadUrl", reg::REG_SZ, dhcp, sizeof dhcp);
  reg::close_key(key);
  // The name can be found again, so both sources have an answer and the order between them is
  // really tested.
  names_.forward["wpad.corp.example"] = ip(127, 0, 0, 1);
  ASSERT_EQ(prx_wpad_detect(url, sizeof url), 1);
  EXPECT_STREQ(url, dhcp);
}

TEST_F(Wpad, DetectedScriptDecidesOnBothBrowserPaths) {
  serve("wpad.dat",
        "function FindProxyForURL(url, host) {\n"
        "  if (isInNet(host, '10.0.0.0', '255.0.0.0')) return 'PROXY proxy.corp:8080; DIRECT';\n"
        "  return 'DIRECT';\n"
        "}\n");
  for (const char *version : {"8.0.7601.17514", "6.0.2900.2180"}) {
    set_browser_version(version);
    // The manual proxy is switched on as well and resolves to a different address, so the result
    // shows which method decided.
    set_browser(inet::PROXY_TYPE_AUTO_DETECT | inet::PROXY_TYPE_PROXY, "manual.corp:1", "", "");
    names_.forward["manual.corp"] = ip(10, 7, 7, 7);
    prx_detected_proxy out;
    EXPECT_EQ(detect(ip(10, 1, 2, 3), &out), 1) << version;
    EXPECT_EQ(out.address, ip(10, 9, 9, 9)) << version;
    EXPECT_EQ(out.port, 8080u) << version;
    EXPECT_EQ(detect(ip(172, 16, 0, 1), &out), 0) << version;
  }
}

TEST_F(Wpad, FailedEvaluationDoesNotFallThroughToManual) {
  serve("wpad.dat", "function FindProxyForURL(url, host) { return 'DIRECT'");  // broken
  set_browser_version("8.0.7601.17514");
  names_.forward["manual.corp"] = ip(10, 7, 7, 7);
  set_browser(inet::PROXY_TYPE_AUTO_DETECT | inet::PROXY_TYPE_PROXY, "manual.corp:1", "", "");
  prx_detected_proxy out{7, 7};
  EXPECT_EQ(detect(ip(10, 1, 2, 3), &out), -1);
  EXPECT_EQ(out.address, 7u);
}

TEST_F(Wpad, NoWpadHostTriesTheScriptThenManual) {
  names_.forward.erase("wpad.corp.example");
  apply_names();
  serve("proxy.pac", "function FindProxyForURL(url, host) { return 'PROXY proxy.corp:3129'; }\n");
  names_.forward["pacserver.corp"] = ip(127, 0, 0, 1);
  std::string pac_url = "http://pacserver.corp:" + std::to_string(server_.port()) + "/proxy.pac";
  // Automatic detection is on but finds no host. That moves on to the next method, unlike a script
  // that was found and then failed.
  set_browser(inet::PROXY_TYPE_AUTO_DETECT | inet::PROXY_TYPE_AUTO_PROXY_URL, "", "", pac_url);
  prx_detected_proxy out;
  EXPECT_EQ(detect(ip(10, 1, 2, 3), &out), 1);
  EXPECT_EQ(out.port, 3129u);

  // The script's local copy was a temporary file, gone with the configuration.
  ASSERT_FALSE(last_copies_[1].empty());
  EXPECT_EQ(plat::get_file_attributes(last_copies_[1].c_str()), plat::INVALID_FILE_ATTRIBUTES) << last_copies_[1];

  names_.forward["manual.corp"] = ip(10, 7, 7, 7);
  // The script flag is now off, so the manual proxy is next in line after the failed detection.
  set_browser(inet::PROXY_TYPE_AUTO_DETECT | inet::PROXY_TYPE_PROXY, "manual.corp:1", "", "");
  EXPECT_EQ(detect(ip(10, 1, 2, 3), &out), 1);
  EXPECT_EQ(out.address, ip(10, 7, 7, 7));
}

TEST_F(Wpad, SocksAnswerIsRefusedAndLeavesOutAlone) {
  // proxy.corp does resolve, so the failure comes from the SOCKS type and not from the name.
  serve("wpad.dat", "function FindProxyForURL(url, host) { return 'SOCKS proxy.corp:1080'; }\n");
  for (const char *version : {"8.0.7601.17514", "6.0.2900.2180"}) {
    set_browser_version(version);
    set_browser(inet::PROXY_TYPE_AUTO_DETECT, "", "", "");
    prx_detected_proxy out{7, 7};
    EXPECT_EQ(detect(ip(10, 1, 2, 3), &out), -1) << version;
    EXPECT_EQ(out.address, 7u);
    EXPECT_EQ(out.port, 7u);
  }
}

}  // namespace
