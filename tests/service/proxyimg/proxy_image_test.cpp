// The proxy image as the service itself (nobody logged on): the user's
// settings in the hive, the generated PAC evaluated by pactester, the
// restore compared with the hive and folder as they were, and the restore
// after a crash.
#include "service/proxyimg/proxy_image.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/base/bytes.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "tests/service/proxyimg/proxy_fixture.h"
#include "tests/support/http_dir_server.h"
#include "tests/support/state_root.h"

namespace inet = plat::inet;
namespace reg = plat::reg;
using qtest::PacCase;

namespace {

constexpr plat::DWORD kDirect = inet::PROXY_TYPE_DIRECT;
constexpr plat::DWORD kManual = inet::PROXY_TYPE_PROXY;
constexpr plat::DWORD kScript = inet::PROXY_TYPE_AUTO_PROXY_URL;
constexpr plat::DWORD kDetect = inet::PROXY_TYPE_AUTO_DETECT;

// Builds the address with the first octet highest: ip(172, 16, 5, 5) is 0xAC100505. The parts are
// unsigned, so an octet of 128 or more can be shifted into the top bit.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// The encryption domain 10.0.0.0/8 and the gateway's own address as a host
// block, which stays out of the DIRECT rules.
const std::uint32_t kPeer = ip(172, 16, 5, 5);
const prx_enc_range kRanges[] = {{ip(10, 0, 0, 0), ip(255, 0, 0, 0)}, {kPeer, 0xFFFFFFFFu}};

// A user script whose one line holds the definition and a call of
// FindProxyForURL, after a line that puts the name across the 1023rd
// character.
std::string user_script() {
  // On the second line the comment takes columns 1 to 1005 and "function" ends at 1014, so the
  // name runs from 1016 to 1030 and straddles 1023. A reader that cuts lines into pieces of that
  // length would see the name in two halves.
  std::string s = "// the user's own script\n";
  s += "/*" + std::string(1001, 'x') + "*/ function FindProxyForURL_helper(url, host) { return \"PROXY helper.example:9\"; }\n";
  s += "function FindProxyForURL(url, host) { if (host == \"192.0.2.50\") return FindProxyForURL_helper(url, host); "
       "if (host == \"192.0.2.51\") return FindProxyForURL(url, \"10.7.7.7\"); return \"PROXY userpac.example:8000\"; }\n";
  return s;
}

// Runs each test on its own state root, with the image folder created and two scripts ready to be
// served. Tests choose the user's settings themselves, and those that need a script over HTTP call
// serve() first.
class ProxyImageTest : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    folder_ = plat::folder_variable("LOCALAPPDATA");
    host_folder_ = qtest::host_path(folder_);
    std::filesystem::create_directories(host_folder_);
    // The SID of the effective user selects the hive that the tests dump, which is the one the
    // proxy calls of this process change.
    sid_ = reg::user_sid(reg::effective_uid());
    www_ = root() + "/www";
    qtest::write_file(www_ + "/user.pac", user_script());
    qtest::write_file(www_ + "/wpad.dat", "function FindProxyForURL(url, host) { return \"PROXY wpad.example:3128\"; }\n");
  }
  // A failed ASSERT in a helper leaves only the helper, not the test that called it. The same
  // holds for set_wpad and crash_after_replacing.
  void serve() { ASSERT_TRUE(server_.start(www_)); }
  void set_wpad(const std::string& url) {
    reg::HKEY key;
    ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, inet::kInetKey, 0, reg::KEY_ALL_ACCESS, &key, nullptr), 0u);
    // A REG_SZ value is stored with its terminating null, hence the size plus one.
    ASSERT_EQ(reg::set_value(key, "DetectedWpadUrl", reg::REG_SZ, url.c_str(), static_cast<plat::DWORD>(url.size() + 1)),
              0u);
    reg::close_key(key);
  }
  // A process replaces the settings and dies without restoring them.
  void crash_after_replacing() {
    // The replacement happens in a forked child, so the parent keeps no ProxyImage that could
    // clean up after it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The object is never deleted, and _exit skips exit handlers and static destructors. The
      // replaced settings, the marker and the temporary files therefore stay behind, as after a
      // real crash.
      auto* img = new ProxyImage(nullptr);
      _exit(img->SetEncDomainPrxSetting(kRanges, 2) == PRX_OK ? 0 : 1);
    }
    // The exit status carries the result across the process boundary: 0 only when the replacement
    // succeeded. Without this check a failed replacement would pass for a crash.
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::string image_file() const { return host_folder_ + "/VLK_SYSTEM.prx"; }
  std::string marker_file() const { return host_folder_ + "/VLK_SYSTEM.prx.active"; }

  // Replaces, evaluates the generated PAC, restores and compares the hive
  // and the folder with what they were: the image file is all that stays.
  void replace_and_restore(const prx_enc_range* ranges, int count, const std::vector<PacCase>& cases,
                           const std::vector<std::string>& holds = {}) {
    // Both snapshots are taken before the ProxyImage exists, because its constructor already
    // creates temporary files in the folder.
    const std::string hive = qtest::dump_hive(sid_);
    std::vector<std::string> files = qtest::list_folder(host_folder_);
    {
      // The inner block ends the object's life before the final comparison, so that files removed
      // by its destructor are gone from the listing too.
      ProxyImage img(nullptr);
      img.setPeerIP(kPeer);
      ASSERT_EQ(img.SetEncDomainPrxSetting(ranges, count), PRX_OK);
      const std::string generated = img.image().generated;
      EXPECT_EQ(qtest::user_proxy_url(), "file://" + generated);
      // The replacement leaves just the direct and script flags, whatever manual or detect flags
      // the user had.
      EXPECT_EQ(qtest::user_proxy_flags(), kDirect | kScript);
      // The marker exists while a replacement is in force; it is what prx_restore_after_crash goes
      // by.
      EXPECT_TRUE(std::filesystem::exists(marker_file()));
      qtest::expect_routes(qtest::host_path(generated), cases);
      const std::string text = qtest::read_file(qtest::host_path(generated));
      for (const std::string& h : holds) EXPECT_NE(text.find(h), std::string::npos) << h << " in\n" << text;
      EXPECT_EQ(img.RestoreProxySetting(), PRX_RESTORED);
    }
    EXPECT_EQ(qtest::dump_hive(sid_), hive);
    // 1832 is the fixed image size: the last field starts at offset 1828 and takes 4 bytes. The
    // expected list is sorted again because list_folder returns sorted lines.
    files.push_back("VLK_SYSTEM.prx size=1832 uid=" + std::to_string(geteuid()));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(qtest::list_folder(host_folder_), files);
  }

  std::string folder_, host_folder_, sid_, www_;
  qtest::HttpDirServer server_;
};

TEST_F(ProxyImageTest, ManualProxyWithBypassList) {
  qtest::set_user_proxy(kDirect | kManual, "proxy.example:3128", "*.bypass.example 203.0.113.* ;198.51.100.9", "");
  replace_and_restore(kRanges, 2,
                      {
                          {"http://10.2.3.4/", "10.2.3.4", "DIRECT"},
                          {"https://10.200.0.1/x", "10.200.0.1", "DIRECT"},
                          {"http://127.0.0.1/", "127.0.0.1", "DIRECT"},
                          {"http://192.0.2.7/", "192.0.2.7", "PROXY proxy.example:3128"},
                          {"http://172.16.5.5/", "172.16.5.5", "PROXY proxy.example:3128"},  // the gateway
                          {"http://203.0.113.5/", "203.0.113.5", "DIRECT"},                  // wildcard entry
                          {"http://198.51.100.9/", "198.51.100.9", "DIRECT"},                // plain entry
                          {"http://198.51.100.10/", "198.51.100.10", "PROXY proxy.example:3128"},
                      },
                      // a plain entry is compared with the host as it is
                      {"(host==\"198.51.100.9\")", "shExpMatch(host, \"*.bypass.example\")"});
}

// A per-scheme list covers only the schemes it names. With no ftp entry the ftp case falls to
// DIRECT, and an address in the ranges is DIRECT even though https has a proxy.
TEST_F(ProxyImageTest, ManualProxyPerScheme) {
  qtest::set_user_proxy(kDirect | kManual, "http=hp.example:8080;https=sp.example:8443", "", "");
  replace_and_restore(kRanges, 2,
                      {
                          {"http://192.0.2.7/", "192.0.2.7", "PROXY hp.example:8080"},
                          {"https://192.0.2.7/", "192.0.2.7", "PROXY sp.example:8443"},
                          {"ftp://192.0.2.7/", "192.0.2.7", "DIRECT"},
                          {"https://10.1.1.1/", "10.1.1.1", "DIRECT"},
                      });
}

TEST_F(ProxyImageTest, UsersPacUrlIsFetchedAndChained) {
  serve();
  qtest::set_user_proxy(kDirect | kScript, "", "", server_.url("user.pac"));
  replace_and_restore(kRanges, 2,
                      {
                          {"http://10.2.3.4/", "10.2.3.4", "DIRECT"},
                          {"http://192.0.2.7/", "192.0.2.7", "PROXY userpac.example:8000"},
                          {"http://192.0.2.50/", "192.0.2.50", "PROXY helper.example:9"},
                          // the user's own call of its function, renamed with the definition
                          {"http://192.0.2.51/", "192.0.2.51", "PROXY userpac.example:8000"},
                          {"http://172.16.5.5/", "172.16.5.5", "PROXY userpac.example:8000"},
                      });
}

// The detect flag carries no URL, so the script's address comes from the DetectedWpadUrl value
// under HKEY_LOCAL_MACHINE, which has to be written before the replacement runs.
TEST_F(ProxyImageTest, AutoDetectedWpadScriptIsChained) {
  serve();
  set_wpad(server_.url("wpad.dat"));
  qtest::set_user_proxy(kDirect | kDetect, "", "", "");
  replace_and_restore(kRanges, 2,
                      {
                          {"http://10.2.3.4/", "10.2.3.4", "DIRECT"},
                          {"http://192.0.2.7/", "192.0.2.7", "PROXY wpad.example:3128"},
                      });
}

TEST_F(ProxyImageTest, NoRangesWithManualBypassAndPacStillChainsTheUsersScript) {
  serve();
  qtest::set_user_proxy(kDirect | kManual | kScript, "proxy.example:3128", "198.51.100.9", server_.url("user.pac"));
  replace_and_restore(nullptr, 0,
                      {
                          {"http://198.51.100.9/", "198.51.100.9", "DIRECT"},
                          {"http://192.0.2.7/", "192.0.2.7", "PROXY userpac.example:8000"},
                          {"http://10.2.3.4/", "10.2.3.4", "PROXY userpac.example:8000"},
                      });
}

TEST_F(ProxyImageTest, HostileBypassEntriesAndProxyNamesCannotInjectScript) {
  qtest::set_user_proxy(kDirect | kManual, "http=hp.example:8080;https=sp\"x\\y</script>:1",
                        "a\"||true||\"b c\\d </script>x\n*\"+(function(){return\"\"})()+\"* ');x('", "");
  replace_and_restore(kRanges, 2,
                      {
                          {"http://192.0.2.7/", "192.0.2.7", "PROXY hp.example:8080"},
                          {"https://192.0.2.7/", "192.0.2.7", "PROXY sp\"x\\y</script>:1"},
                          {"http://10.2.3.4/", "10.2.3.4", "DIRECT"},
                      });
}

// With only the direct flag there is no proxy to step around, so the call reports PRX_FAILED and
// leaves neither a changed hive nor a marker. The restore still reports PRX_RESTORED, because
// nothing is in force.
TEST_F(ProxyImageTest, DirectUserIsLeftAlone) {
  qtest::set_user_proxy(kDirect, "", "", "");
  const std::string hive = qtest::dump_hive(sid_);
  ProxyImage img(nullptr);
  EXPECT_EQ(img.SetEncDomainPrxSetting(kRanges, 2), PRX_FAILED);
  EXPECT_EQ(qtest::dump_hive(sid_), hive);
  EXPECT_FALSE(std::filesystem::exists(marker_file()));
  EXPECT_EQ(img.RestoreProxySetting(), PRX_RESTORED);
  EXPECT_EQ(qtest::dump_hive(sid_), hive);
}

TEST_F(ProxyImageTest, AScriptThatCannotBeFetchedLeavesTheSettings) {
  serve();
  // A password in the script's URL stays out of the log.
  std::string url = server_.url("missing.pac");
  // A replace of length 0 inserts: the user name and password go right before the host, and the
  // server's port after it stays as it was.
  url.replace(url.find("127.0.0.1"), 0, "alice:s3cret@");
  qtest::set_user_proxy(kDirect | kScript, "", "", url);
  const std::string hive = qtest::dump_hive(sid_);
  const std::string log = root() + "/proxy.log";
  // The topics are reset and the level set before the log opens, so that the load failure, logged
  // under proxysupp, reaches the file.
  QxResetTopics();
  QxSetTopic("proxysupp", QX_LEVEL_INFO, 5);
  ASSERT_EQ(QxSetLog(log.c_str()), 1);
  {
    ProxyImage img(nullptr);
    EXPECT_EQ(img.SetEncDomainPrxSetting(kRanges, 2), PRX_FAILED);
    EXPECT_EQ(qtest::dump_hive(sid_), hive);
    EXPECT_EQ(img.RestoreProxySetting(), PRX_RESTORED);
  }
  EXPECT_EQ(qtest::dump_hive(sid_), hive);
  const std::string text = qtest::read_file(log);
  QxShutdown();
  // The log keeps the scheme, host and port for diagnosis and puts *** in place of the user name
  // and password.
  EXPECT_NE(text.find("Failed to load PAC file at 'http://***@127.0.0.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST_F(ProxyImageTest, RestoreWithoutAStoredImageChangesNothing) {
  qtest::set_user_proxy(kDirect | kManual, "proxy.example:3128", "", "");
  const std::string hive = qtest::dump_hive(sid_);
  std::vector<std::string> files;
  {
    ProxyImage img(nullptr);
    // The listing is taken while the object lives: three files after construction alone, none once
    // it has been restored and destroyed. No image file appears, because nothing was stored.
    files = qtest::list_folder(host_folder_);
    EXPECT_EQ(files.size(), 3u);  // its temporary files
    EXPECT_EQ(img.RestoreProxySetting(), PRX_RESTORED);
  }
  EXPECT_EQ(qtest::dump_hive(sid_), hive);
  EXPECT_TRUE(qtest::list_folder(host_folder_).empty());
}

// Pins the layout of the image file, which must stay readable for a later process that restores
// after a crash. Moving a field breaks these offsets even if parse and serialize still agree with
// each other.
TEST_F(ProxyImageTest, ImageFileHoldsTheFieldsAtTheirOffsets) {
  qtest::set_user_proxy(kDirect | kManual, "proxy.example:3128", "", "");
  ProxyImage img(nullptr);
  img.setPeerIP(kPeer);
  // Loading and storing are called directly here, so the user's proxy settings are saved without
  // being replaced.
  ASSERT_EQ(img.LoadCurrentProxyConfiguration(), PRX_LOADED);
  ASSERT_EQ(img.Store(), PRX_OK);
  const std::string f = qtest::read_file(image_file());
  ASSERT_EQ(f.size(), PRX_IMAGE_SIZE);
  const auto* b = reinterpret_cast<const unsigned char*>(f.data());
  EXPECT_STREQ(f.c_str(), "DefaultConnectionSettings");
  EXPECT_EQ(plat::bytes::le32(b + 256), 0u);
  EXPECT_EQ(plat::bytes::le32(b + 260), 0u);
  // Only the manual bit is kept at this offset, although the user's flags also include the direct
  // bit.
  EXPECT_EQ(plat::bytes::le32(b + 264), kManual);
  EXPECT_STREQ(f.c_str() + 524, "proxy.example");
  // The server text has 256 bytes, so the port follows at 524 + 256 = 780.
  EXPECT_EQ(plat::bytes::le32(b + 780), 3128u);
  EXPECT_EQ(std::string(f.c_str() + 784), img.image().wpad_copy);
  EXPECT_EQ(std::string(f.c_str() + 1304), img.image().pac_copy);
  EXPECT_EQ(std::string(f.c_str() + 1564), img.image().generated);
  EXPECT_EQ(plat::bytes::le32(b + 1820), 1u);  // as it was before the store
  EXPECT_EQ(plat::bytes::le32(b + 1824), 1u);
  EXPECT_EQ(plat::bytes::le32(b + 1828), kPeer);
  // After the store the flag is 0 in the object, while the file still holds 1 at offset 1820.
  EXPECT_EQ(img.image().owns_temp_files, 0u);

  // Parsing and serializing again must give the same 1832 bytes, so no field may be dropped, moved
  // or written in another byte order.
  prx_image parsed{};
  prx_image_parse(b, &parsed);
  unsigned char again[PRX_IMAGE_SIZE];
  prx_image_serialize(parsed, again);
  EXPECT_EQ(std::memcmp(again, b, PRX_IMAGE_SIZE), 0);
  // A short file is not an image.
  qtest::write_file(image_file(), f.substr(0, 100));
  // With 100 of 1832 bytes the load must fail rather than fill the image from a partial record.
  EXPECT_EQ(img.LoadImgFromFile(), PRX_FILE_FAILED);
}

// The replacing process dies before its restore; the next start restores.
TEST_F(ProxyImageTest, ReplacementInForceAfterACrashIsRestoredAtTheNextStart) {
  qtest::set_user_proxy(kDirect | kManual, "proxy.example:3128", "198.51.100.9", "");
  const std::string hive = qtest::dump_hive(sid_);
  // The macro ends the test when an ASSERT inside the helper fails; a plain call would carry on
  // without a crashed replacement to restore.
  ASSERT_NO_FATAL_FAILURE(crash_after_replacing());
  // These checks prove that the crash left something to undo. Without them the later comparison
  // could pass on a hive that never changed.
  ASSERT_NE(qtest::dump_hive(sid_), hive);
  ASSERT_TRUE(std::filesystem::exists(marker_file()));
  EXPECT_EQ(qtest::list_folder(host_folder_).size(), 5u);  // image, marker, three temporary files

  EXPECT_EQ(prx_restore_after_crash(), PRX_RESTORED);
  EXPECT_EQ(qtest::dump_hive(sid_), hive);
  std::vector<std::string> left = qtest::list_folder(host_folder_);
  ASSERT_EQ(left.size(), 1u);
  // A result of 0 from rfind with position 0 means that the line starts with this text. The
  // trailing space keeps "VLK_SYSTEM.prx.active" from matching.
  EXPECT_EQ(left[0].rfind("VLK_SYSTEM.prx ", 0), 0u);
  // The first call removed the marker, so the second finds no replacement in force and still
  // reports success.
  EXPECT_EQ(prx_restore_after_crash(), PRX_RESTORED);  // nothing more to do
  EXPECT_EQ(qtest::dump_hive(sid_), hive);
}

// Without the start-up restore, the next tunnel's replacement must not take
// the crashed replacement for the user's settings.
TEST_F(ProxyImageTest, NextReplacementAfterACrashRestoresTheUsersSettings) {
  qtest::set_user_proxy(kDirect | kManual, "proxy.example:3128", "", "");
  const std::string hive = qtest::dump_hive(sid_);
  ASSERT_NO_FATAL_FAILURE(crash_after_replacing());
  {
    ProxyImage img(nullptr);
    ASSERT_EQ(img.SetEncDomainPrxSetting(kRanges, 2), PRX_OK);
    // The new PAC must lead to the manual proxy. Had the crashed replacement been read as the
    // user's settings, the image would hold the old generated PAC and the final hive comparison
    // would fail.
    qtest::expect_routes(qtest::host_path(img.image().generated),
                         {{"http://192.0.2.7/", "192.0.2.7", "PROXY proxy.example:3128"}});
    EXPECT_EQ(img.RestoreProxySetting(), PRX_RESTORED);
  }
  EXPECT_EQ(qtest::dump_hive(sid_), hive);
}

// Paths read back from the user's image file are deleted only when they
// name one of the image's temporary files in the user's folder.
TEST_F(ProxyImageTest, RestoreDeletesNothingOutsideTheImageFolder) {
  qtest::set_user_proxy(kDirect | kManual | kScript, "proxy.example:3128", "", "http://x/p.pac");
  const std::string victim = qtest::host_path("C:\\Windows\\victim.txt");
  qtest::write_file(victim, "keep");
  qtest::write_file(host_folder_ + "/notes.txt", "keep");
  qtest::write_file(host_folder_ + "/ZQP1A.tmp", "ours");
  // Zeroing the whole struct leaves the unset text fields as empty strings and the unset numbers
  // as 0.
  prx_image img{};
  std::strcpy(img.connection, "DefaultConnectionSettings");
  img.manual_flag = kManual;
  std::strcpy(img.wpad_copy, "C:\\Windows\\victim.txt");
  std::strcpy(img.pac_copy, (folder_ + "\\notes.txt").c_str());
  std::strcpy(img.generated, (folder_ + "\\..\\Local\\ZQP1A.tmp").c_str());
  img.owns_temp_files = 1;
  img.loaded = 1;
  unsigned char buf[PRX_IMAGE_SIZE];
  prx_image_serialize(img, buf);
  qtest::write_file(image_file(), std::string(reinterpret_cast<char*>(buf), sizeof buf));
  // The marker is empty because its presence alone tells the restore that a replacement is in
  // force.
  qtest::write_file(marker_file(), "");

  EXPECT_EQ(prx_restore_after_crash(), PRX_RESTORED);
  // The image carries only the manual bit and no script, so the script flag and URL set at the
  // start disappear. The direct bit is there although the image did not name it.
  EXPECT_EQ(qtest::user_proxy_flags(), kDirect | kManual);  // the image was applied
  EXPECT_EQ(qtest::user_proxy_url(), "");
  EXPECT_EQ(qtest::read_file(victim), "keep");
  EXPECT_EQ(qtest::read_file(host_folder_ + "/notes.txt"), "keep");
  EXPECT_EQ(qtest::read_file(host_folder_ + "/ZQP1A.tmp"), "ours");
  EXPECT_FALSE(std::filesystem::exists(marker_file()));
}

// From a per-scheme list the https entry is taken, wherever it stands: sp and 8443, not hp and 80.
// A missing server, a missing port and a port above 65535 are all refused.
TEST(ProxyTextTest, ServerAndPort) {
  struct Case {
    const char* text;
    int rc;
    const char* server;
    std::uint32_t port;
  } cases[] = {
      {"proxy.example:3128", PRX_PARSE_OK, "proxy.example", 3128},
      {"http=hp:80;https=sp:8443;ftp=f:21", PRX_PARSE_OK, "sp", 8443},
      {"https=sp:8443", PRX_PARSE_OK, "sp", 8443},
      {"proxy.example", PRX_FAILED, "", 0},
      {":3128", PRX_FAILED, "", 0},
      {"proxy:", PRX_FAILED, "", 0},
      {"proxy:99999", PRX_FAILED, "", 0},
  };
  for (const Case& c : cases) {
    char server[PRX_TEXT] = "";
    std::uint32_t port = 0;
    EXPECT_EQ(prx_parse_serverNport(c.text, server, sizeof server, &port), c.rc) << c.text;
    // The outputs are compared only on success; what a failed parse leaves in them is not part of
    // the contract checked here.
    if (c.rc == PRX_PARSE_OK) {
      EXPECT_STREQ(server, c.server) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  // "p.example:8080" needs 14 characters and a null, which fits in 16. The longer name needs 24
  // and must be refused, not cut short.
  char out[16];
  EXPECT_EQ(prx_append_serverNport(out, sizeof out, "p.example", 8080), PRX_PARSE_OK);
  EXPECT_STREQ(out, "p.example:8080");
  EXPECT_EQ(prx_append_serverNport(out, sizeof out, "a-much-longer-name", 8080), PRX_FAILED);
}

TEST(ProxyTextTest, JavaScriptEscapes) {
  EXPECT_EQ(prx_js_escape("a\"b\\c'd"), "a\\\"b\\\\c\\'d");
  // Angle brackets, control characters and bytes from 0x7f up become \x with two lowercase hex
  // digits, so the result is plain ASCII on one line and cannot close a script element.
  EXPECT_EQ(prx_js_escape("</script>\n\x7f\xc3"), "\\x3c/script\\x3e\\x0a\\x7f\\xc3");
  EXPECT_EQ(prx_js_escape("*.corp.example"), "*.corp.example");
}

// Without ranges and without a bypass list the user's script stays as it is.
TEST(ProxyTextTest, NothingToAddLeavesTheScript) {
  // Default parameters add no rule, so the text must come back byte for byte, with FindProxyForURL
  // not renamed.
  prx_pac_params p;
  EXPECT_EQ(prx_pac_text(user_script(), p), user_script());
}

}  // namespace

namespace {

// A marker without its image cannot be undone: it is dropped, and the next
// replacement goes ahead.
TEST_F(ProxyImageTest, MarkerWithoutItsImageDoesNotBlockLaterReplacements) {
  qtest::set_user_proxy(kDirect | kManual, "proxy.example:3128", "", "");
  qtest::write_file(marker_file(), "");
  EXPECT_EQ(prx_restore_after_crash(), PRX_RESTORED);
  EXPECT_FALSE(std::filesystem::exists(marker_file()));
  // The marker is planted again to take the other path: this time SetEncDomainPrxSetting meets it,
  // with no start-up restore before it.
  qtest::write_file(marker_file(), "");
  ProxyImage img(nullptr);
  EXPECT_EQ(img.SetEncDomainPrxSetting(kRanges, 2), PRX_OK);
  EXPECT_EQ(img.RestoreProxySetting(), PRX_RESTORED);
  EXPECT_EQ(qtest::user_proxy_flags(), kDirect | kManual);
}

}  // namespace
