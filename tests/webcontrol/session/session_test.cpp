// The control's session with the service, end to end, in a network
// namespace of its own (the service's port 7776 is fixed): the page sets the
// properties and calls Initialize; the main-loop thread connects to the
// service's dp object (a process of its own, with the real tunnel and link)
// and the test gateway; the page sees is_connected, the balloons and its
// events; Uninitialize ends the thread. The test's thread in the namespace
// plays the browser thread and handles its messages while it waits.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/os/regstore.h"
#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "platform/inet/inet.h"
#include "platform/reg/reg.h"
#include "service/trust/hash_words.h"
#include "tests/platform/com/recording_sink.h"
#include "tests/service/proxy/proxy_peers.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"
#include "tests/support/testgw.h"
#include "tests/webcontrol/control/page_site.h"
#include "webcontrol/control/main_loop.h"
#include "webcontrol/control/vellclient.h"
#include "webcontrol/control/zq_component.h"

namespace {

using namespace plat;
namespace reg = plat::reg;
namespace inet = plat::inet;

constexpr char kCn[] = "gw.quillan.test";
constexpr char kPage[] = "https://127.0.0.1/sslvpn/";

void set_text(reg::HKEY root, const std::string& subkey, const char* name, const std::string& value) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(root, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(reg::set_value(k, name, reg::REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1)), ERROR_SUCCESS);
  reg::close_key(k);
}

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

bool wait_for(const std::function<bool()>& pred, double seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

LRESULT no_proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// The tray balloons shown so far (title and text), as the desktop recorded them.
std::vector<std::string> balloons() {
  std::vector<std::string> out;
  for (const desktop_change& c : desktop_changes())
    if (c.what == "balloon") out.push_back(c.detail);
  return out;
}

// Where the first recorded change of this kind (and window, when given) is; -1 when none.
int change_at(const std::string& what, const std::string& window = "") {
  auto changes = desktop_changes();
  for (size_t i = 0; i < changes.size(); ++i)
    if (changes[i].what == what && (window.empty() || changes[i].window == window)) return static_cast<int>(i);
  return -1;
}

// The portal page on the browser thread: the control on its site, a sink of
// its events (answering 6 to error_msg, so the page handles the message and
// no dialog is shown), and the message pump of the browser thread.
class Page {
 public:
  Page() {
    EXPECT_EQ(com_initialize(), S_OK);
    window_ = desktop_create_window("IEFrame", "Portal - Browser", no_proc, nullptr);
    browser_ = std::make_unique<qtest::Browser>(window_);
    site_ = std::make_unique<qtest::PageSite>(kPage, browser_.get());
    control = new CVellClient();
    EXPECT_EQ(control->SetClientSite(site_.get()), S_OK);
    IConnectionPoint* cp = nullptr;
    EXPECT_EQ(control->FindConnectionPoint(DIID__IVellClientEvents, &cp), S_OK);
    cp_ = cp;
    sink.answer = 6;
    if (cp_) EXPECT_EQ(cp_->Advise(&sink, &cookie_), S_OK);
  }
  ~Page() {
    control->Uninitialize();
    if (cp_) {
      cp_->Unadvise(cookie_);
      cp_->Release();
    }
    control->Release();
    site_.reset();
    desktop_destroy_window(window_);
    com_uninitialize();
  }
  void text(HRESULT (CVellClient::*put)(BSTR), const std::string& value) {
    BSTR b = bstr_from_utf8(value);
    EXPECT_EQ((control->*put)(b), S_OK);
    bstr_free(b);
  }
  std::string text(HRESULT (CVellClient::*get)(BSTR*)) {
    BSTR b = nullptr;
    (control->*get)(&b);
    std::string s = bstr_to_utf8(b);
    bstr_free(b);
    return s;
  }
  std::int32_t connected() {
    std::int32_t v = -1;
    control->get_is_connected(&v);
    return v;
  }
  std::int32_t finished() {
    std::int32_t v = -1;
    control->get_finished(&v);
    return v;
  }
  // Handles the browser thread's messages until pred holds.
  bool pump_until(const std::function<bool()>& pred, double seconds = 30) {
    return wait_for(
        [&] {
          MSG m;
          while (desktop_peek_message(&m, true)) desktop_dispatch_message(&m);
          return pred();
        },
        seconds);
  }
  std::vector<std::vector<std::int32_t>> events(DISPID id) const {
    std::vector<std::vector<std::int32_t>> out;
    for (const auto& c : sink.calls)
      if (c.id == id) out.push_back(c.args);
    return out;
  }
  // The connection properties of a gateway on 127.0.0.1.
  void connection(int port, const std::string& fingerprint) {
    text(&CVellClient::put_host_name, "127.0.0.1");
    EXPECT_EQ(control->put_port(static_cast<std::uint16_t>(port)), S_OK);
    text(&CVellClient::put_server_cn, kCn);
    text(&CVellClient::put_user_name, "alice");
    text(&CVellClient::put_password, "c00kie");
    text(&CVellClient::put_server_fingerprint, fingerprint);
    EXPECT_EQ(control->put_do_proxy_replacement(0), S_OK);
  }

  CVellClient* control = nullptr;
  qtest::RecordingSink sink;

 private:
  HWND window_ = nullptr;
  std::unique_ptr<qtest::Browser> browser_;
  std::unique_ptr<qtest::PageSite> site_;
  IConnectionPoint* cp_ = nullptr;
  DWORD cookie_ = 0;
};

class Session : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = qtest::NetNs::create(&why);
    ASSERT_TRUE(ns_) << why;
    // The page's server is trusted already; the service's gateway question
    // is answered yes.
    set_text(reg::HKEY_CURRENT_USER, "Software\\Zorquin\\QLN Dockhost\\trusted_servers", "127.0.0.1", "127.0.0.1");
    qtest::write_file(root() + "/answers.txt", "yes\n");
    set_text(reg::HKEY_LOCAL_MACHINE, kDesktopKey, "AnswerFile", root() + "/answers.txt");
  }
  void TearDown() override {
    if (ns_) ns_->run([this] {
        service_.stop();
        gw_.reset();
      });
    ns_.reset();
  }
  // The gateway and the service inside the namespace.
  void start(const std::string& gw_json = "") {
    ns_->run([&] {
      gw_ = std::make_unique<qtest::TestGw>(gw_json, kCn);
      ASSERT_TRUE(gw_->ok());
      ASSERT_TRUE(service_.start({QTEST_DP_SERVICE, service_log()}, root() + "/service.out"));
      ASSERT_TRUE(proxytest::wait_port(7776)) << qtest::read_file(root() + "/service.out");
    });
  }
  std::string service_log() const { return root() + "/service.log"; }
  std::string fingerprint() {
    std::vector<unsigned char> hash = qtest::cert_sha1(gw_->cert("leaf.pem"));
    char words[256] = {};
    EXPECT_EQ(hash.size(), 20u);
    EXPECT_EQ(yxhash2english(hash.data(), hash.size(), words, sizeof words), 0);
    return words;
  }
  // Runs the page's part on the browser thread inside the namespace.
  void browse(const std::function<void(Page&)>& fn) {
    ns_->run([&] {
      Page page;
      fn(page);
    });
  }

  std::unique_ptr<qtest::NetNs> ns_;
  std::unique_ptr<qtest::TestGw> gw_;
  proxytest::Daemon service_;
};

TEST_F(Session, PropertiesReachTheServiceAndConnectedBecomesIsConnected) {
  QTEST_REQUIRE_ROOT();
  start();
  std::string words = fingerprint();
  int threads_before = 0, threads_after = 0;
  browse([&](Page& page) {
    page.connection(gw_->port(), words);
    threads_before = thread_count();
    ASSERT_EQ(page.control->Initialize(), S_OK);
    ASSERT_TRUE(page.pump_until([&] { return page.connected() == 1; })) << qtest::read_file(service_log());
    EXPECT_EQ(page.finished(), 0);
    EXPECT_EQ(page.text(&CVellClient::get_homelane_ip), "10.222.0.2");
    std::uint32_t when = 0, ip = 0, used = 0;
    page.control->get_connect_time(&when);
    EXPECT_GT(when, 0u);
    page.control->get_gw_ip(&ip);
    const auto* b = reinterpret_cast<const unsigned char*>(&ip);
    EXPECT_EQ((std::vector<int>{b[0], b[1], b[2], b[3]}), (std::vector<int>{127, 0, 0, 1}));  // network order
    page.control->get_used_client(&used);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(balloons(), std::vector<std::string>{"Zorquin Quillan: User is Connected."});
    EXPECT_TRUE(page.events(4).empty());  // no error_msg: there is no connected event either

    // The gateway ends the session: the page's error_msg with kind 0 and
    // the gateway's code, and finished.
    ASSERT_EQ(gw_->command("disconnect 453 Your session has expired.").substr(0, 2), "ok");
    ASSERT_TRUE(page.pump_until([&] { return page.finished() == 1; }));
    EXPECT_EQ(page.connected(), 0);
    EXPECT_EQ(page.events(4), (std::vector<std::vector<std::int32_t>>{{0, 453}}));
    ASSERT_EQ(page.control->Uninitialize(), S_OK);
    ASSERT_NE(page.control->main_loop(), nullptr);
    EXPECT_FALSE(page.control->main_loop()->has_thread());
    EXPECT_EQ(page.control->Uninitialize(), S_OK);  // a second call returns at once
    wait_for([&] { return thread_count() <= threads_before; }, 10);
    threads_after = thread_count();
  });
  EXPECT_LE(threads_after, threads_before);
  // What the service got: exactly the page's fields; the cookie is not in its log.
  std::string log = qtest::read_file(service_log());
  EXPECT_NE(log.find("Got data: username:alice, gw_ip:0x7f000001, gw_port:" + std::to_string(gw_->port()) +
                     ", gw_name:127.0.0.1, proxy_ip:0x00000000, proxy_port:0, server_cn:gw.quillan.test, "
                     "server_fingerprint: " + words),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("c00kie"), std::string::npos);
  auto hellos = gw_->events("client_hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(qtest::json_member(hellos[0], "cookie_ok"), "true") << hellos[0];
}

// The control's hooks and tray through the desktop: the hooks come with the
// page's site, the tray icon with Initialize, the balloon with CONNECTED;
// the tooltip reads the control's state; the automatic minimise goes
// through the hooks and the main loop to the tray; Uninitialize removes
// icon, hidden window and hooks.
TEST_F(Session, InitializeShowsTheTrayAndUninitializeRemovesIt) {
  QTEST_REQUIRE_ROOT();
  start();
  std::string words = fingerprint();
  ASSERT_EQ(VoskDbSetDword(0, "Parameters", "ShowHelpOnClose", 0), 0);
  const std::string tray = "Quillan Notification Window", browser = "Portal - Browser";
  desktop_clear_changes();
  browse([&](Page& page) {
    EXPECT_GE(change_at("hook 3"), 0);  // the message hook, on this thread
    EXPECT_GE(change_at("hook 5"), 0);  // the window-management hook
    page.connection(gw_->port(), words);
    ASSERT_EQ(page.control->put_auto_minimize(1), S_OK);
    ASSERT_EQ(page.control->Initialize(), S_OK);
    auto icons = desktop_tray_icons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].icon_resource, 205);
    EXPECT_EQ(icons[0].tip, "Zorquin Quillan");
    ASSERT_GE(change_at("tray add", tray), 0);
    ASSERT_TRUE(page.pump_until([&] { return page.connected() == 1 && !balloons().empty(); }))
        << qtest::read_file(service_log());
    EXPECT_EQ(balloons(), std::vector<std::string>{"Zorquin Quillan: User is Connected."});
    EXPECT_EQ(change_at("balloon", tray), change_at("tray modify", tray) + 1);
    // Connected with auto_minimize: minimised, then hidden in the tray by
    // the control on the main loop.
    ASSERT_TRUE(page.pump_until([&] { return change_at("show 0", browser) >= 0; }));
    EXPECT_LT(change_at("show 6", browser), change_at("show 0", browser));
    // Hovering over the icon shows the gateway the control is connected to.
    ASSERT_TRUE(desktop_tray_click(icons[0].window, 0, WM_MOUSEMOVE));
    const std::string tip = std::string("Zorquin Quillan\nSite ID: ") + kCn + "\n" + words;
    ASSERT_TRUE(page.pump_until([&] {
      auto now = desktop_tray_icons();
      return !now.empty() && now[0].tip != "Zorquin Quillan";
    }));
    EXPECT_EQ(desktop_tray_icons()[0].tip, tip.substr(0, 127));

    ASSERT_EQ(page.control->Uninitialize(), S_OK);
    EXPECT_TRUE(desktop_tray_icons().empty());
    int deleted = change_at("tray delete", tray);
    ASSERT_GE(deleted, 0);
    EXPECT_GT(change_at("unhook 3"), deleted);
    EXPECT_GT(change_at("unhook 5"), deleted);
    // The hidden window went with its thread.
    EXPECT_FALSE(desktop_is_window(icons[0].window));
  });
}

// A listener on the service's port that is not the service (a process of
// another user) gets neither the connection data nor the cookie; the user
// is told that the service cannot be reached.
TEST_F(Session, ListenerOfAnotherUserGetsNothing) {
  QTEST_REQUIRE_ROOT();
  std::string received = root() + "/squatter.bytes";
  qtest::write_file(received, "");
  chmod(received.c_str(), 0666);
  pid_t squatter = -1;
  ns_->run([&] {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    squatter = fork();
    if (squatter == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(7776);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) _exit(2);
      (void)!write(ready[1], "x", 1);
      for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        ssize_t n;
        int out = open(received.c_str(), O_WRONLY | O_APPEND);
        while ((n = read(c, buf, sizeof buf)) > 0) (void)!write(out, buf, static_cast<size_t>(n));
        close(out);
        close(c);
      }
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    close(ready[1]);
  });
  ASSERT_GT(squatter, 0);
  browse([&](Page& page) {
    page.connection(443, "A B");
    ASSERT_EQ(page.control->Initialize(), S_OK);
    ASSERT_TRUE(page.pump_until([&] { return page.finished() == 1; }));
    EXPECT_EQ(page.events(4), (std::vector<std::vector<std::int32_t>>{{0, 323}}));
    EXPECT_EQ(page.connected(), 0);
    ASSERT_EQ(page.control->Uninitialize(), S_OK);
  });
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  EXPECT_EQ(qtest::read_file(received), "");
}

// Uninitialize while the thread is anywhere between its start and its loop
// ends it, sends the service at most the disconnect, and leaves no thread.
TEST_F(Session, UninitializeDuringTheConnectEndsTheThread) {
  QTEST_REQUIRE_ROOT();
  start();
  std::string words = fingerprint();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    int before = 0, after = 0;
    browse([&](Page& page) {
      page.connection(gw_->port(), words);
      before = thread_count();
      ASSERT_EQ(page.control->Initialize(), S_OK);
      if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
      ASSERT_EQ(page.control->Uninitialize(), S_OK);
      EXPECT_FALSE(page.control->main_loop()->has_thread());
      // Nothing was shown once Uninitialize began.
      EXPECT_TRUE(page.events(4).empty());
      wait_for([&] { return thread_count() <= before; }, 10);
      after = thread_count();
    });
    EXPECT_LE(after, before);
  }
}

// With selected_client 0 the director selects nothing, the connection
// cannot start, and the user sees reason 323; the thread ends by itself.
TEST_F(Session, NothingSelectedShowsTheServiceReason) {
  QTEST_REQUIRE_ROOT();
  browse([&](Page& page) {
    EXPECT_EQ(page.control->put_selected_client(0), S_OK);
    ASSERT_EQ(page.control->Initialize(), S_OK);
    ASSERT_TRUE(page.pump_until([&] { return page.finished() == 1; }));
    EXPECT_EQ(page.events(4), (std::vector<std::vector<std::int32_t>>{{0, 323}}));
    EXPECT_EQ(page.control->trigger_id(), -1);
  });
}

// Uninitialize right after Initialize, while the thread may be telling the
// page about its failure (an event the browser thread runs): the waiting
// browser thread handles it, so neither thread hangs; the page hears of the
// failure at most once.
TEST_F(Session, UninitializeWhileTheThreadReportsToThePageDoesNotHang) {
  QTEST_REQUIRE_ROOT();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    browse([&](Page& page) {
      EXPECT_EQ(page.control->put_selected_client(0), S_OK);
      // The thread clears finished right before it tells the page; the
      // browser thread looks for that without handling its messages.
      EXPECT_EQ(page.control->put_finished(1), S_OK);
      ASSERT_EQ(page.control->Initialize(), S_OK);
      if (round % 4) ASSERT_TRUE(wait_for([&] { return page.finished() == 0; }, 10));
      ASSERT_EQ(page.control->Uninitialize(), S_OK);
      auto shown = page.events(4);
      EXPECT_TRUE(shown.empty() || shown == (std::vector<std::vector<std::int32_t>>{{0, 323}}));
      EXPECT_FALSE(page.control->main_loop()->has_thread());
    });
  }
}

// A gateway name that neither resolves nor is an address is not sent with
// all address bits set: the service gets nothing and the user sees 323.
TEST_F(Session, UnresolvableGatewayIsReportedNotSent) {
  QTEST_REQUIRE_ROOT();
  start();
  browse([&](Page& page) {
    page.connection(443, "A B");
    page.text(&CVellClient::put_host_name, "no-such-gateway.invalid");
    ASSERT_EQ(page.control->Initialize(), S_OK);
    ASSERT_TRUE(page.pump_until([&] { return page.finished() == 1; }));
    EXPECT_EQ(page.events(4), (std::vector<std::vector<std::int32_t>>{{0, 323}}));
  });
  EXPECT_EQ(qtest::read_file(service_log()).find("Got data"), std::string::npos);
}

// The browser's manual proxy of the LAN connection.
void set_manual_proxy(const std::string& server) {
  inet::INTERNET_PER_CONN_OPTIONA options[2];
  options[0].dwOption = inet::INTERNET_PER_CONN_FLAGS;
  options[0].Value.dwValue = inet::PROXY_TYPE_DIRECT | inet::PROXY_TYPE_PROXY;
  options[1].dwOption = inet::INTERNET_PER_CONN_PROXY_SERVER;
  options[1].Value.pszValue = const_cast<char*>(server.c_str());
  inet::INTERNET_PER_CONN_OPTION_LISTA list{};
  list.dwSize = sizeof list;
  list.dwOptionCount = 2;
  list.pOptions = options;
  ASSERT_TRUE(inet::internet_set_option(nullptr, inet::INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list));
}

// The gateway is reachable only through squid (the service, as root, is
// refused a route to the gateway's port; squid runs as its own user): the service asks for proxy credentials,
// the page gets proxy_login, answers with ConnectProxy, and the credentials
// reach squid, which lets the tunnel through.
TEST_F(Session, ProxyCredentialsRequestReachesThePageAndItsAnswerTheProxy) {
  QTEST_REQUIRE_ROOT();
  start();
  std::unique_ptr<proxytest::Squid> squid;
  ns_->run([&] {
    std::string out;
    const std::string refuse = "rule add pref 10 uidrange 0-0 ipproto tcp dport " + std::to_string(gw_->port()) +
                               " prohibit";
    for (const std::string& args : {std::string("rule add pref 100 lookup local"), std::string("rule del pref 0 lookup local"), refuse})
      ASSERT_EQ(qtest::net_change(args, &out), 0) << args << ": " << out;
    squid = std::make_unique<proxytest::Squid>(proxytest::Squid::BASIC, std::vector<std::string>{"bob:s3cret"});
    ASSERT_TRUE(squid->start());
  });
  ASSERT_TRUE(squid);
  std::string words = fingerprint();
  set_manual_proxy("127.0.0.1:" + std::to_string(squid->port()));
  browse([&](Page& page) {
    page.connection(gw_->port(), words);
    ASSERT_EQ(page.control->Initialize(), S_OK);
    ASSERT_TRUE(page.pump_until([&] { return !page.events(2).empty(); })) << qtest::read_file(service_log());
    EXPECT_EQ(page.events(2), (std::vector<std::vector<std::int32_t>>{{0}}));  // proxy_login (0)
    page.text(&CVellClient::put_proxy_user_name, "bob");
    page.text(&CVellClient::put_proxy_password, "s3cret");
    ASSERT_EQ(page.control->ConnectProxy(), S_OK);
    ASSERT_TRUE(page.pump_until([&] { return page.connected() == 1; })) << qtest::read_file(service_log());
    EXPECT_TRUE(page.events(3).empty());  // no proxy_login_fail
  });
  std::string log = qtest::read_file(service_log());
  char proxy_field[64];
  std::snprintf(proxy_field, sizeof proxy_field, "proxy_ip:0x7f000001, proxy_port:%d", squid->port());
  EXPECT_NE(log.find(proxy_field), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  // squid logs the tunnel when it ends (the page's Uninitialize ended it).
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(gw_->port()) + " bob";
  wait_for([&] { return squid->access_log().find(connect) != std::string::npos; }, 20);
  std::string access = squid->access_log();
  EXPECT_NE(access.find(connect), std::string::npos) << access;
  EXPECT_EQ(gw_->events("client_hello").size(), 1u);
}

}  // namespace
