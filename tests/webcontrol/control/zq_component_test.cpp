// The service client's handlers and layouts, the client director's choice
// and the connect watchdog, on a verified control of the test's thread
// (which is also the thread of the page's event sink).
#include "webcontrol/control/zq_component.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "platform/profile/profile.h"
#include "platform/reg/reg.h"
#include "service/trust/gw_trust.h"
#include "tests/platform/com/recording_sink.h"
#include "tests/platform/svc/test_image.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"
#include "tests/webcontrol/control/page_site.h"
#include "webcontrol/component/qlnnm_component.h"
#include "webcontrol/control/client_director.h"
#include "webcontrol/control/main_loop.h"
#include "webcontrol/control/vellclient.h"

namespace {

using namespace plat;
namespace reg = plat::reg;
namespace bytes = plat::bytes;
using Events = std::vector<std::vector<std::int32_t>>;

// Feeds hand-built message buffers straight into a component's handlers and checks three outlets:
// the control's fields, the events a recording sink receives and the balloons the desktop logged.
// The Component fixture joins page site, control, sink, component and tray icon before each of its
// tests. Small builders lay out the payloads, and events() and balloons() filter the two logs,
// which keep growing until a test clears them. The director test also varies the user's rights,
// the system version and a real listener. The layout test at the end uses no fixture, as it only
// runs encoders.
LRESULT no_proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// Must return void, because a failed ASSERT_EQ leaves with a plain return. Such a failure ends
// this helper only; the calling test carries on.
void set_dword(reg::HKEY root, const std::string& subkey, const char* name, DWORD value) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(root, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(reg::set_value(k, name, reg::REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
  reg::close_key(k);
}

void set_text(reg::HKEY root, const std::string& subkey, const char* name, const std::string& value) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(root, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  // The size includes the closing NUL, as REG_SZ data should: "gw.example.org" has 14 characters
  // and is stored as 15 bytes.
  ASSERT_EQ(reg::set_value(k, name, reg::REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1)), ERROR_SUCCESS);
  reg::close_key(k);
}

std::vector<unsigned char> disconnected_rp(std::uint32_t code, const std::string& text) {
  // Eight bytes of header, the text, and one byte that stays zero as its terminator. The first
  // field holds the whole size: "Network connection lost." has 24 characters, which makes 33
  // bytes.
  std::vector<unsigned char> p(9 + text.size());
  bytes::put_le32(p.data(), static_cast<std::uint32_t>(p.size()));
  bytes::put_le32(p.data() + 4, code);
  std::memcpy(p.data() + 8, text.data(), text.size());
  return p;
}

// Builds a 300-byte head followed by one 256-byte slot per application: three names give 1068
// bytes. Bytes not written here stay zero.
std::vector<unsigned char> encdom(std::uint32_t address, std::uint32_t enc_domains,
                                  const std::vector<std::string>& apps) {
  std::vector<unsigned char> p(300 + 256 * apps.size());
  bytes::put_le32(p.data(), address);
  bytes::put_le32(p.data() + 284, enc_domains);
  bytes::put_le32(p.data() + 296, static_cast<std::uint32_t>(apps.size()));
  // No length check is made, so a name must stay below 256 characters to fit its slot and keep a
  // closing NUL.
  for (size_t i = 0; i < apps.size(); ++i) std::memcpy(p.data() + 300 + 256 * i, apps[i].data(), apps[i].size());
  return p;
}

// The texts of the tray balloons shown so far, as the desktop recorded them.
std::vector<std::string> balloons() {
  // A balloon with another title keeps its full text behind a "?", so a comparison with the
  // expected texts fails and shows what was there.
  const std::string title = "Zorquin Quillan: ";
  std::vector<std::string> out;
  for (const desktop_change& c : desktop_changes())
    if (c.what == "balloon") out.push_back(c.detail.rfind(title, 0) == 0 ? c.detail.substr(title.size()) : "?" + c.detail);
  return out;
}

class Component : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(com_initialize(), S_OK);
    desktop_clear_records();
    // This has to be in the registry before SetClientSite runs, as the fixture supplies no
    // scripted answers.
    set_text(reg::HKEY_CURRENT_USER, "Software\\Zorquin\\QLN Dockhost\\trusted_servers", "gw.example.org",
             "gw.example.org");
    window_ = desktop_create_window("IEFrame", "Portal - Browser", no_proc, nullptr);
    browser_ = std::make_unique<qtest::Browser>(window_);
    site_ = std::make_unique<qtest::PageSite>("https://gw.example.org/sslvpn/", browser_.get());
    control_ = new CVellClient();
    ASSERT_EQ(control_->SetClientSite(site_.get()), S_OK);
    BSTR cn = bstr_from_utf8("gw.example.org");
    control_->put_server_cn(cn);
    bstr_free(cn);
    ASSERT_EQ(control_->FindConnectionPoint(DIID__IVellClientEvents, &cp_), S_OK);
    // Set before Advise, so the sink has its answer ready for the first event.
    sink_.answer = 6;
    ASSERT_EQ(cp_->Advise(&sink_, &cookie_), S_OK);
    component_ = std::make_unique<QLNNMComponent>(0);
    // The tray icon that shows the balloons (InitializeDockHost's, without
    // its main-loop thread).
    SetSysTrayIcon();
    ASSERT_EQ(desktop_tray_icons().size(), 1u);
    // Drops what the setup itself caused, so a test's balloons() starts from an empty list.
    desktop_clear_changes();
  }
  void TearDown() override {
    // The component goes first, while the control and sink still exist. The sink is unadvised
    // before the control is released, and the site is destroyed only after that, because its
    // Release never deletes it and the control may hold a plain pointer to it until then.
    component_.reset();
    cp_->Unadvise(cookie_);
    cp_->Release();
    control_->Release();
    site_.reset();
    desktop_destroy_window(window_);
    com_uninitialize();
  }
  // Returns the argument lists of one event id in the order they arrived. For id 4 the list is the
  // message kind followed by its number, such as {0, 33}.
  Events events(DISPID id) const {
    Events out;
    for (const auto& c : sink_.calls)
      if (c.id == id) out.push_back(c.args);
    return out;
  }
  // Starts from -1, so a getter that writes nothing cannot pass for a 0 or a 1.
  std::int32_t number(HRESULT (CVellClient::*get)(std::int32_t*)) {
    std::int32_t v = -1;
    (control_->*get)(&v);
    return v;
  }

  HWND window_ = nullptr;
  std::unique_ptr<qtest::Browser> browser_;
  std::unique_ptr<qtest::PageSite> site_;
  CVellClient* control_ = nullptr;
  IConnectionPoint* cp_ = nullptr;
  DWORD cookie_ = 0;
  qtest::RecordingSink sink_;
  std::unique_ptr<ZqComponent> component_;
};

TEST_F(Component, DisconnectedReplyByItsCode) {
  struct Case {
    std::uint32_t code;
    const char* text;
    std::uint32_t power_event;
    Events error_msgs;
    std::vector<std::string> balloons;
  };
  // Code 49 marks a power event, 457 shows nothing, 452 puts its text in a balloon, and 33 goes to
  // the page as event 4. The second 33 has an empty text, which shows that the event does not
  // depend on it.
  const Case cases[] = {
      {49, "Suspend/Hibernate event received. User Disconnected.", 1, {}, {}},
      {457, "You have logged off Portavia portal. Quillan client is disconnected.", 0, {}, {}},
      {452, "Network connection lost.", 0, {}, {"Network connection lost."}},
      {33, "Connection with Quillan Gateway lost. Try to reconnect.", 0, {{0, 33}}, {}},
      {33, "", 0, {{0, 33}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    sink_.calls.clear();
    // Each field starts at the opposite of what most checks below expect, so a value left by the
    // previous case cannot satisfy them.
    control_->put_received_power_event(0);
    control_->put_is_connected(1);
    control_->put_finished(0);
    desktop_clear_changes();
    auto p = disconnected_rp(c.code, c.text);
    component_->vell_d2gui_DISCONNECTED_RP(reinterpret_cast<_d2gui_disconnect_rp*>(p.data()),
                                           static_cast<std::uint32_t>(p.size()), 0);
    EXPECT_EQ(number(&CVellClient::get_is_connected), 0);
    EXPECT_EQ(number(&CVellClient::get_finished), 1);
    // 9 is neither expected value, so it shows up if the getter leaves the variable alone.
    std::uint32_t power = 9;
    control_->get_received_power_event(&power);
    EXPECT_EQ(power, c.power_event);
    EXPECT_EQ(events(4), c.error_msgs);
    EXPECT_EQ(balloons(), c.balloons);
  }
}

TEST_F(Component, ConnectedSetsTheStateAndRecordsTheGatewaysApplications) {
  EXPECT_FALSE(control_->verify_by_connected_once());
  // The address is a number with the first octet on top: 0x0A, 0xDE, 0x00, 0x02 reads as
  // 10.222.0.2. The zero after it means no encryption domain, so the names count as applications.
  auto p = encdom(0x0ADE0002, 0, {"mail", "wiki", "crm"});
  component_->vell_d2gui_CONNECTED(reinterpret_cast<_d2gui_encdom*>(p.data()), static_cast<std::uint32_t>(p.size()), 0);
  EXPECT_EQ(number(&CVellClient::get_is_connected), 1);
  BSTR ip = nullptr;
  control_->get_homelane_ip(&ip);
  EXPECT_EQ(bstr_to_utf8(ip), "10.222.0.2");
  bstr_free(ip);
  EXPECT_TRUE(control_->verify_by_connected_once());
  EXPECT_EQ(balloons(), std::vector<std::string>{"User is Connected."});
  EXPECT_TRUE(events(4).empty());
  // The launcher resolves none of them: each is recorded as "--Other--".
  for (const char* app : {"mail", "wiki", "crm"}) EXPECT_EQ(app_reg_cmd(app, "gw.example.org", APP_REG_QUERY, nullptr), 1) << app;
  // Records are kept per gateway: the same name under another server is not found.
  EXPECT_EQ(app_reg_cmd("mail", "other.example.org", APP_REG_QUERY, nullptr), 0);

  // An encryption domain (an old client's message) records no application.
  auto old = encdom(0x0ADE0003, 1, {"hr"});
  component_->vell_d2gui_CONNECTED(reinterpret_cast<_d2gui_encdom*>(old.data()),
                                   static_cast<std::uint32_t>(old.size()), 0);
  EXPECT_EQ(app_reg_cmd("hr", "gw.example.org", APP_REG_QUERY, nullptr), 0);
  // A count larger than the payload reads only the names that are there.
  auto cut = encdom(0x0ADE0004, 0, {"one"});
  // The payload is 556 bytes, so (556 - 300) / 256 leaves room for one name, whatever the count
  // field claims.
  bytes::put_le32(cut.data() + 296, 1000);
  component_->vell_d2gui_CONNECTED(reinterpret_cast<_d2gui_encdom*>(cut.data()),
                                   static_cast<std::uint32_t>(cut.size()), 0);
  EXPECT_EQ(app_reg_cmd("one", "gw.example.org", APP_REG_QUERY, nullptr), 1);
}

TEST_F(Component, FirstProxyRequestAsksForLoginLaterOnesReportFailure) {
  unsigned char rq[2] = {1, 1};
  for (int i = 0; i < 3; ++i)
    component_->vell_d2gui_PROXY_CREDS_RQ(reinterpret_cast<_d2gui_proxy_creds_rq*>(rq), 2, 0);
  // Three identical requests give one event 2 with argument 0, then two events 3 without
  // arguments. The component therefore remembers that it has already asked.
  EXPECT_EQ(events(2), (Events{{0}}));
  EXPECT_EQ(events(3), (Events{{}, {}}));
}

TEST_F(Component, MessagingErrorEndsTheStateSilently) {
  control_->put_is_connected(1);
  messaging_reason reason{341, "broken"};
  component_->vell_d2gui_ERROR(&reason, 0, 0);
  EXPECT_EQ(number(&CVellClient::get_is_connected), 0);
  EXPECT_EQ(number(&CVellClient::get_finished), 1);
  // Looks at the whole log and not just event 4, so an event of any id would fail the test.
  EXPECT_TRUE(sink_.calls.empty());
  EXPECT_TRUE(balloons().empty());
}

TEST_F(Component, WatchdogTellsTheUserOnlyWhenNotConnected) {
  control_->put_is_connected(1);
  ConnectingForever(control_);
  EXPECT_TRUE(events(4).empty());
  control_->put_is_connected(0);
  ConnectingForever(control_);
  // Only the second call, made while not connected, reaches the page. The list holds both calls'
  // events, so a message from the first would show here too.
  EXPECT_EQ(events(4), (Events{{0, 326}}));
  EXPECT_EQ(number(&CVellClient::get_finished), 1);
  // A later CONNECTED still marks the control connected.
  auto p = encdom(0x0ADE0002, 0, {});
  component_->vell_d2gui_CONNECTED(reinterpret_cast<_d2gui_encdom*>(p.data()), static_cast<std::uint32_t>(p.size()), 0);
  EXPECT_EQ(number(&CVellClient::get_is_connected), 1);
  // CONNECTED does not take back the finished mark that the watchdog set, so the two fields can
  // both be 1.
  EXPECT_EQ(number(&CVellClient::get_finished), 1);
}

// A plain TCP listener on 127.0.0.1:port (of the namespace it is made in):
// a service that answers.
int listen_on(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the port be bound again straight away, as the director test opens and closes it several
  // times.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing calls accept: the kernel completes waiting connections up to the backlog, which is
  // enough for a client that only tries to connect.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The director's choice with the real network client: whether it needs
// installing is what its ShouldDownloadAndInstall finds (a user without
// rights and upgrade_type 0: only whether the service answers), in a
// namespace of its own so that no other listener on 7776 answers.
TEST_F(Component, DirectorChoosesByTheRequestAndTheUsersRights) {
  std::string why;
  auto ns = qtest::NetNs::create(&why);
  if (!ns) GTEST_SKIP() << why;
  struct Case {
    bool admin;
    std::uint32_t selected;
    DWORD major;     // the system's version: 6 Vista and later, 5 before
    bool answering;  // something listens on 7776
    int result;
    std::uint32_t used;
    int kind;  // the selected component: 2 network, 4 application, 0 none
  };
  // Read by row: an administrator asking for 6 or 9 gets the network client even with no service
  // answering. Another user asking for 6 gets it only if the service answers, and the application
  // client otherwise. A plain request for 2 by that user is met on version 6 but fails with 701 on
  // version 5. A request for 0 succeeds with nothing selected.
  const Case cases[] = {
      {true, 4, 6, true, 0, 4, 4},     {true, 2, 6, false, 0, 2, 2},
      {true, 6, 6, false, 0, 2, 2},    {true, 9, 6, false, 0, 2, 2},
      {false, 6, 6, true, 0, 2, 2},    {false, 6, 6, false, 0, 4, 4},
      {false, 9, 6, false, 0, 4, 4},   {false, 2, 6, true, 0, 2, 2},
      {false, 2, 6, false, 0, 2, 2},   {false, 2, 5, false, 701, 0, 0},
      {false, 4, 6, true, 0, 4, 4},    {true, 0, 6, true, 0, 0, 0},
  };
  ns->run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.admin) + "/" + std::to_string(c.selected) + "/" + std::to_string(c.major) + "/" +
                   std::to_string(c.answering));
      ASSERT_TRUE(qtest::set_user_is_admin(c.admin));
      set_dword(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillanPlatform\\Profile", "MajorVersion", c.major);
      int listener = c.answering ? listen_on(7776) : -1;
      if (c.answering) ASSERT_GE(listener, 0);
      // Clears the previous row's choice. Without it, the 701 row, which expects 0, would still
      // see the 2 set by the row before.
      control_->set_used_client(0);
      {
        ClientDirector director;
        EXPECT_EQ(director.selectClient(c.selected, 0, 0), c.result);
        std::uint32_t used = 9;
        control_->get_used_client(&used);
        EXPECT_EQ(used, c.used);
        ZqComponent* selected = director.component();
        // Only the network client is recognised by type; any other component counts as the
        // application client.
        int kind = dynamic_cast<QLNNMComponent*>(selected) ? 2 : selected ? 4 : 0;
        EXPECT_EQ(kind, c.kind);
        if (!selected) {
          // With no component selected, these calls must be harmless: install reports -1, and the
          // launch command is empty.
          EXPECT_EQ(director.InstallAndConnectClient("gw", 443, "cn", "u", "c", "f", false), -1);
          director.ReAuthenticate("cookie");  // nothing to send to
          EXPECT_EQ(director.getAppLaunchCmd(), "");
        }
      }
      // Frees 7776 for the next row, which may need the port silent: the first row answers and the
      // second must not.
      if (listener >= 0) close(listener);
    }
    // Sets the version again so that the part below does not depend on how the table ends.
    set_dword(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillanPlatform\\Profile", "MajorVersion", 6);
    // The page's InstallQLNNM: the network client, when nothing else was
    // selected (here its download fails: the portal host does not resolve);
    // it never replaces the component a session uses.
    ASSERT_TRUE(qtest::set_user_is_admin(true));
    ClientDirector director;
    director.installQLNNM();
    ZqComponent* installed = director.component();
    ASSERT_NE(dynamic_cast<QLNNMComponent*>(installed), nullptr);
    // An explicit selection does replace the installed network client. The second installQLNNM
    // then has to leave the very same object in place, which the pointer comparison checks.
    ASSERT_EQ(director.selectClient(4, 0, 0), 0);
    ZqComponent* selected = director.component();
    EXPECT_EQ(selected->msgPort(), "7777");
    director.installQLNNM();
    EXPECT_EQ(director.component(), selected);
  });
  EXPECT_STREQ(ClientDirector::clientTypeName(2), "QLN Network Mode");
  EXPECT_STREQ(ClientDirector::clientTypeName(4), "QLN Application Mode");
  EXPECT_STREQ(ClientDirector::clientTypeName(6), "Automatic");
  EXPECT_STREQ(ClientDirector::clientTypeName(7), "NONE");
  // Already connected: nothing changes.
  control_->put_is_connected(1);
  ClientDirector director;
  // The result is 0 although no component exists, so a caller must not take 0 as proof that
  // component() is non-null.
  EXPECT_EQ(director.selectClient(2, 0, 0), 0);
  EXPECT_EQ(director.component(), nullptr);
}

// The Administrators group of an administrator whose process is not
// elevated is held for deny only: it does not count.
TEST_F(Component, AdministratorCheckIgnoresADenyOnlyGroup) {
  ASSERT_TRUE(qtest::set_user_is_admin(true));
  if (getuid() == 0) EXPECT_TRUE(IsUserAdmin());
  // The other user reads the same profile.
  ASSERT_EQ(qtest::shell("chmod -R a+rX '" + root() + "'"), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // Question marks survive if the change of user fails, which keeps that case apart from both
    // real answers.
    char answer[2] = {'?', '?'};
    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      answer[0] = plat::profile::user_is_admin() ? 'A' : 'a';  // what the profile says
      answer[1] = IsUserAdmin() ? 'Y' : 'n';
    }
    (void)!write(fds[1], answer, 2);
    // _exit skips exit handlers and buffered output copied from the parent, and keeps the child
    // from running the remaining tests.
    _exit(0);
  }
  // With the parent's write end closed, read sees end of file if the child dies early, instead of
  // waiting forever.
  close(fds[1]);
  char got[3] = {};
  ASSERT_EQ(read(fds[0], got, 2), 2);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  // Comes after waitpid, so the child is reaped even when the test is skipped.
  if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // "A" is the profile naming an administrator, and "n" is IsUserAdmin refusing the process that
  // lacks the rights.
  EXPECT_STREQ(got, "An");
}

TEST_F(Component, InitializeForPackagesOnlyStartsNoThread) {
  EXPECT_EQ(control_->InitializeDockHost(0), S_OK);
  EXPECT_EQ(control_->main_loop(), nullptr);
  EXPECT_EQ(control_->Uninitialize(), S_OK);
  // This control never gets a site, so Initialize must refuse it. Uninitialize still has to
  // succeed on a control that never started.
  CVellClient* unverified = new CVellClient();
  EXPECT_EQ(unverified->Initialize(), E_FAIL);
  EXPECT_EQ(unverified->main_loop(), nullptr);
  EXPECT_EQ(unverified->Uninitialize(), S_OK);
  unverified->Release();
}

// The long inputs overrun their fields on purpose, to show that each text is cut and still ends in
// a NUL.
TEST(ComponentLayouts, ConnectionDataAndCredentialsAreCutToTheirFields) {
  zq_init_data d;
  d.gw_ip = 0x0A010203;
  d.gw_name = std::string(80, 'g');
  d.gw_port = 4443;
  d.proxy_ip = 0x7F000001;
  d.proxy_port = 3128;
  d.server_cn = std::string(300, 'c');
  d.username = "alice";
  d.password = std::string(200, 'p');
  d.server_fingerprint = "A B C";
  d.is_automatic_proxy_replacement = 1;
  unsigned char p[ZQ_INIT_DATA_SIZE];
  zq_encode_init_data(d, p);
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{3, 2, 1, 10}));  // host order, little-endian
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 4)), std::string(63, 'g'));
  EXPECT_EQ(bytes::le16(p + 68), 4443);
  EXPECT_EQ(bytes::le32(p + 72), 0x7F000001u);
  EXPECT_EQ(bytes::le16(p + 76), 3128);
  // Each offset follows from the field before: 78 + 256 = 334 for the user name, 334 + 256 = 590
  // for the password, 590 + 128 = 718 for the fingerprint and 718 + 256 = 974 for the flag. A text
  // holds one character less than its field.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 78)), std::string(255, 'c'));
  EXPECT_STREQ(reinterpret_cast<char*>(p + 334), "alice");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 590)), std::string(127, 'p'));
  EXPECT_STREQ(reinterpret_cast<char*>(p + 718), "A B C");
  EXPECT_EQ(p[974], 1);
  EXPECT_EQ(p[975], 0);

  unsigned char rp[ZQ_PROXY_CREDS_RP_SIZE];
  zq_encode_proxy_creds_rp("DOMAIN\\bob", "s3cret", rp);
  EXPECT_EQ(bytes::le16(rp), 6);      // password length
  EXPECT_EQ(bytes::le16(rp + 2), 10);  // user length
  EXPECT_STREQ(reinterpret_cast<char*>(rp + 4), "DOMAIN\\bob");
  EXPECT_STREQ(reinterpret_cast<char*>(rp + 260), "s3cret");
  // The same buffer is used again, so the zeros show that the old lengths 6 and 10 were
  // overwritten.
  zq_encode_proxy_creds_rp("", "", rp);
  EXPECT_EQ(bytes::le16(rp), 0);
  EXPECT_EQ(bytes::le16(rp + 2), 0);
  zq_encode_proxy_creds_rp(std::string(300, 'u'), std::string(300, 'w'), rp);
  // The password starts at 260, so 126 characters end at 385 and bytes 386 and 387 are zero. The
  // user name starts at 4, so its 255 characters end at 258 with the NUL at 259.
  EXPECT_EQ(bytes::le16(rp), 126);  // the field less the padding it overlaps
  EXPECT_EQ(bytes::le16(rp + 2), 255);
  EXPECT_EQ(rp[259], 0);
  EXPECT_EQ(rp[386], 0);
  EXPECT_EQ(rp[387], 0);
}

}  // namespace
