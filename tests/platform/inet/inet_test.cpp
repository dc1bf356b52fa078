// The browser's Internet settings in the user's hive, and downloads over
// libcurl from a real HTTP server.
#include "platform/inet/inet.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/file/fs.h"
#include "platform/paths/paths.h"
#include "platform/reg/reg.h"
#include "tests/support/http_dir_server.h"
#include "tests/support/ports.h"
#include "tests/support/state_root.h"

namespace inet = plat::inet;
namespace reg = plat::reg;

namespace {

// Checks Internet settings and downloads through the same calls a Windows program would make. The
// settings tests write with set(), using option records built by text() and flags(), and read back
// with get() or, for the stored bytes, raw(). The download tests serve a folder under the state
// root over HTTP, name their targets by Windows paths and use host() to find the resulting files.
// A null connection and kDefaultConnection reach the same settings.
class InetTest : public qtest::StateRootTest {
 protected:
  // The options are taken by value because the list points straight into the vector, which must be
  // writable and must live until the call returns. Options that are not in the list keep their
  // stored values.
  bool set(const char* connection, std::vector<inet::INTERNET_PER_CONN_OPTIONA> opts) {
    inet::INTERNET_PER_CONN_OPTION_LISTA list{};
    list.dwSize = sizeof list;
    list.pszConnection = connection;
    list.dwOptionCount = static_cast<plat::DWORD>(opts.size());
    list.pOptions = opts.data();
    return inet::internet_set_option(nullptr, inet::INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list);
  }
  static inet::INTERNET_PER_CONN_OPTIONA text(plat::DWORD option, const char* value) {
    inet::INTERNET_PER_CONN_OPTIONA o{};
    o.dwOption = option;
    // The cast is there because the field is a plain char pointer: the same field carries strings
    // out to the caller on a query, as in get().
    o.Value.pszValue = const_cast<char*>(value);
    return o;
  }
  static inet::INTERNET_PER_CONN_OPTIONA flags(plat::DWORD value) {
    inet::INTERNET_PER_CONN_OPTIONA o{};
    o.dwOption = inet::INTERNET_PER_CONN_FLAGS;
    o.Value.dwValue = value;
    return o;
  }
  struct Read {
    plat::DWORD flags = 0;
    std::string server, bypass, url;
  };
  Read get(const char* connection) {
    // The records start zeroed, with only the option codes filled in. The query writes each answer
    // into the record that asked for it, so the indexes used below must match this order.
    inet::INTERNET_PER_CONN_OPTIONA o[4] = {};
    o[0].dwOption = inet::INTERNET_PER_CONN_FLAGS;
    o[1].dwOption = inet::INTERNET_PER_CONN_PROXY_SERVER;
    o[2].dwOption = inet::INTERNET_PER_CONN_PROXY_BYPASS;
    o[3].dwOption = inet::INTERNET_PER_CONN_AUTOCONFIG_URL;
    inet::INTERNET_PER_CONN_OPTION_LISTA list{};
    list.dwSize = sizeof list;
    list.pszConnection = connection;
    list.dwOptionCount = 4;
    list.pOptions = o;
    plat::DWORD len = sizeof list;
    Read r;
    EXPECT_TRUE(inet::internet_query_option(nullptr, inet::INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &len));
    r.flags = o[0].Value.dwValue;
    // The loop starts at 1 because record 0 holds a number and not a pointer. A null string is
    // read as empty, and each returned string belongs to the caller, so it is copied first and
    // then freed.
    for (int i = 1; i < 4; ++i) {
      std::string v = o[i].Value.pszValue ? o[i].Value.pszValue : "";
      inet::global_free(o[i].Value.pszValue);
      (i == 1 ? r.server : i == 2 ? r.bypass : r.url) = v;
    }
    return r;
  }
  std::vector<unsigned char> raw(const char* value) {
    reg::HKEY key;
    std::vector<unsigned char> b(4096);
    // The size goes in as the buffer's capacity and comes back as the length of the value, to
    // which the vector is then cut. A value over 4096 bytes would fail the query check.
    plat::DWORD size = static_cast<plat::DWORD>(b.size());
    EXPECT_EQ(reg::open_key(reg::HKEY_CURRENT_USER, inet::kConnectionsKey, 0, reg::KEY_READ, &key), 0u);
    EXPECT_EQ(reg::query_value(key, value, nullptr, b.data(), &size), 0u);
    reg::close_key(key);
    b.resize(size);
    return b;
  }
  std::string host(const std::string& win) {
    std::string h;
    EXPECT_EQ(plat::map_path(win, &h), 0u);
    return h;
  }
};

TEST_F(InetTest, MissingSettingsReadAsDirectAndWritesKeepTheOtherOptions) {
  Read r = get(nullptr);
  EXPECT_EQ(r.flags, inet::PROXY_TYPE_DIRECT);
  EXPECT_EQ(r.server, "");
  EXPECT_EQ(r.url, "");

  ASSERT_TRUE(set(nullptr, {flags(inet::PROXY_TYPE_DIRECT | inet::PROXY_TYPE_PROXY),
                            text(inet::INTERNET_PER_CONN_PROXY_SERVER, "proxy.example:3128"),
                            text(inet::INTERNET_PER_CONN_PROXY_BYPASS, "*.corp;10.1.1.1")}));
  // Only the script URL is written here. The flags, server and bypass list read back below must
  // therefore have survived from the call before.
  ASSERT_TRUE(set(nullptr, {text(inet::INTERNET_PER_CONN_AUTOCONFIG_URL, "http://x/p.pac")}));
  r = get(inet::kDefaultConnection);  // the default connection by its name
  EXPECT_EQ(r.flags, inet::PROXY_TYPE_DIRECT | inet::PROXY_TYPE_PROXY);
  EXPECT_EQ(r.server, "proxy.example:3128");
  EXPECT_EQ(r.bypass, "*.corp;10.1.1.1");
  EXPECT_EQ(r.url, "http://x/p.pac");

  // Setting the options that were read gives the same bytes back.
  std::vector<unsigned char> before = raw(inet::kDefaultConnection);
  ASSERT_TRUE(set(nullptr, {text(inet::INTERNET_PER_CONN_AUTOCONFIG_URL, "file://C:\\x.pac")}));
  // The URL goes away and comes back, and the flags are written with the value they already had.
  // Equal bytes after two more writes mean that the stored value holds nothing that changes with
  // each write, such as a counter.
  ASSERT_TRUE(set(nullptr, {text(inet::INTERNET_PER_CONN_AUTOCONFIG_URL, "http://x/p.pac"), flags(r.flags)}));
  EXPECT_EQ(raw(inet::kDefaultConnection), before);

  // Another connection has settings of its own.
  EXPECT_EQ(get("Dial-up 1").flags, inet::PROXY_TYPE_DIRECT);
}

TEST_F(InetTest, ProxyInfoGivesTheManualListsOnlyWhenTheManualProxyIsOn) {
  // A server and a bypass list are stored while the manual proxy flag is off. The query must then
  // report direct access and a null proxy, although the strings exist.
  ASSERT_TRUE(set(nullptr, {flags(inet::PROXY_TYPE_DIRECT), text(inet::INTERNET_PER_CONN_PROXY_SERVER, "p:1"),
                            text(inet::INTERNET_PER_CONN_PROXY_BYPASS, "b")}));
  std::vector<unsigned char> buf(4096);
  plat::DWORD len = static_cast<plat::DWORD>(buf.size());
  ASSERT_TRUE(inet::internet_query_option(nullptr, inet::INTERNET_OPTION_PROXY, buf.data(), &len));
  // The structure and its strings share this one buffer. The pointer stays good for the later
  // query because the vector is not resized in between.
  auto* info = reinterpret_cast<inet::INTERNET_PROXY_INFO*>(buf.data());
  EXPECT_EQ(info->dwAccessType, inet::INTERNET_OPEN_TYPE_DIRECT);
  EXPECT_EQ(info->lpszProxy, nullptr);

  // Only the flag changes; the strings are still those stored at the start of the test.
  ASSERT_TRUE(set(nullptr, {flags(inet::PROXY_TYPE_DIRECT | inet::PROXY_TYPE_PROXY)}));
  plat::DWORD small = sizeof(inet::INTERNET_PROXY_INFO);
  EXPECT_FALSE(inet::internet_query_option(nullptr, inet::INTERNET_OPTION_PROXY, buf.data(), &small));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INSUFFICIENT_BUFFER);
  // The failed call reports the full size needed: the structure, 4 bytes for "p:1" and 2 for "b",
  // each counted with its terminator.
  EXPECT_EQ(small, sizeof(inet::INTERNET_PROXY_INFO) + 4 + 2);
  // The length is both input and output, so it is set to the capacity again before the next query.
  len = static_cast<plat::DWORD>(buf.size());
  ASSERT_TRUE(inet::internet_query_option(nullptr, inet::INTERNET_OPTION_PROXY, buf.data(), &len));
  EXPECT_EQ(info->dwAccessType, inet::INTERNET_OPEN_TYPE_PROXY);
  EXPECT_STREQ(info->lpszProxy, "p:1");
  EXPECT_STREQ(info->lpszProxyBypass, "b");
}

TEST_F(InetTest, DetectionTakesTheNetworksUrl) {
  char url[64];
  // Nothing has been detected yet in this test's registry, so the call has no URL to give and
  // fails.
  EXPECT_FALSE(inet::detect_auto_proxy_url(url, sizeof url, 3));
  EXPECT_EQ(plat::last_error(), inet::ERROR_INTERNET_AUTODETECTION_FAILED);
  reg::HKEY key;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, inet::kInetKey, 0, reg::KEY_ALL_ACCESS, &key, nullptr), 0u);
  const char v[] = "http://wpad.example/wpad.dat";
  // The size of the array counts the terminator, which a REG_SZ value should include.
  ASSERT_EQ(reg::set_value(key, "DetectedWpadUrl", reg::REG_SZ, v, sizeof v), 0u);
  reg::close_key(key);
  ASSERT_TRUE(inet::detect_auto_proxy_url(url, sizeof url, 3));
  EXPECT_STREQ(url, v);
  // The URL takes 29 bytes with its terminator, so a buffer of 10 must be refused and not filled
  // with a shortened URL.
  EXPECT_FALSE(inet::detect_auto_proxy_url(url, 10, 3));
}

TEST_F(InetTest, DownloadsOverHttpAndFromFileUrls) {
  const std::string dir = root() + "/www";
  qtest::write_file(dir + "/proxy.pac", "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
  qtest::HttpDirServer server;
  ASSERT_TRUE(server.start(dir));
  ASSERT_TRUE(plat::create_directory("C:\\dl", nullptr));

  EXPECT_EQ(inet::url_download_to_file(nullptr, server.url("proxy.pac").c_str(), "C:\\dl\\a.pac", 0, nullptr),
            inet::S_OK);
  EXPECT_EQ(qtest::read_file(host("C:\\dl\\a.pac")), qtest::read_file(dir + "/proxy.pac"));
  EXPECT_EQ(inet::url_download_to_file(nullptr, server.url("missing.pac").c_str(), "C:\\dl\\b.pac", 0, nullptr),
            inet::INET_E_RESOURCE_NOT_FOUND);

  int fd = -1;
  // The descriptor stays open until the download has failed. It keeps the port taken, so no other
  // program can start to answer on it in the meantime.
  int refused = qtest::bound_loopback_port(&fd);
  ASSERT_NE(refused, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(refused) + "/x.pac";
  EXPECT_EQ(inet::url_download_to_file(nullptr, url.c_str(), "C:\\dl\\c.pac", 0, nullptr), inet::INET_E_CANNOT_CONNECT);
  close(fd);

  // A file URL names a Windows path, in the forms a browser writes.
  for (const char* u : {"file://C:\\dl\\a.pac", "file:///C:/dl/a.pac", "FILE://c:/DL/A.PAC"}) {
    EXPECT_EQ(inet::url_download_to_file(nullptr, u, "C:\\dl\\d.pac", 0, nullptr), inet::S_OK) << u;
    EXPECT_EQ(qtest::read_file(host("C:\\dl\\d.pac")), qtest::read_file(dir + "/proxy.pac")) << u;
  }
  EXPECT_EQ(inet::url_download_to_file(nullptr, "file://C:/dl/none.pac", "C:\\dl\\e.pac", 0, nullptr),
            inet::INET_E_RESOURCE_NOT_FOUND);
  // libcurl itself has support for both ftp and gopher, so these two cases pin down that such
  // schemes are refused with the protocol error and not tried as a connection.
  EXPECT_EQ(inet::url_download_to_file(nullptr, "ftp://127.0.0.1/x", "C:\\dl\\f.pac", 0, nullptr),
            inet::INET_E_UNKNOWN_PROTOCOL);
  EXPECT_EQ(inet::url_download_to_file(nullptr, "gopher://127.0.0.1/x", "C:\\dl\\f.pac", 0, nullptr),
            inet::INET_E_UNKNOWN_PROTOCOL);
}

TEST_F(InetTest, ABodyLargerThanTheLimitFails) {
  const std::string dir = root() + "/www";
  // One byte over the limit is the smallest body that has to fail.
  qtest::write_file(dir + "/big.pac", std::string(inet::kMaxDownload + 1, 'x'));
  qtest::HttpDirServer server;
  ASSERT_TRUE(server.start(dir));
  ASSERT_TRUE(plat::create_directory("C:\\dl", nullptr));
  EXPECT_EQ(inet::url_download_to_file(nullptr, server.url("big.pac").c_str(), "C:\\dl\\a.pac", 0, nullptr),
            inet::INET_E_DOWNLOAD_FAILURE);
}

}  // namespace
