// The control object's operations for the other parts of the control: the
// download host, the tray events, the page-script calls, the browser-state
// block, and its text fields under concurrent use.
#include "webcontrol/control/vellclient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "platform/reg/reg.h"
#include "tests/platform/com/recording_sink.h"
#include "tests/support/state_root.h"
#include "tests/webcontrol/control/page_site.h"

namespace {

using namespace plat;
namespace reg = plat::reg;

void set_text(reg::HKEY root, const std::string& subkey, const char* name, const std::string& value) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(root, subkey.c_str(), 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(reg::set_value(k, name, reg::REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1)), ERROR_SUCCESS);
  reg::close_key(k);
}

// The browser's frame: it counts the closes that reach it.
int g_closes = 0;
LRESULT no_proc(HWND, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) ++g_closes;
  return 0;
}

bool has_change(const std::string& what) {
  for (const desktop_change& c : desktop_changes())
    if (c.what == what) return true;
  return false;
}

class VellClient : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(com_initialize(), S_OK);
    desktop_clear_records();
    window_ = desktop_create_window("IEFrame", "Portal - Browser", no_proc, nullptr);
    browser_ = std::make_unique<qtest::Browser>(window_);
    control_ = new CVellClient();
  }
  void TearDown() override {
    control_->Release();
    sites_.clear();
    desktop_destroy_window(window_);
    com_uninitialize();
  }
  void answers(const std::string& lines) {
    std::string path = root() + "/answers.txt";
    qtest::write_file(path, lines);
    set_text(reg::HKEY_LOCAL_MACHINE, kDesktopKey, "AnswerFile", path);
  }
  HRESULT open(const std::string& address) {
    sites_.push_back(std::make_unique<qtest::PageSite>(address, browser_.get()));
    return control_->SetClientSite(sites_.back().get());
  }
  HWND window_ = nullptr;
  std::unique_ptr<qtest::Browser> browser_;
  std::vector<std::unique_ptr<qtest::PageSite>> sites_;
  CVellClient* control_ = nullptr;
};

TEST_F(VellClient, DownloadHostFromThePageElseTheInstallRecordElseTheProperty) {
  EXPECT_EQ(control_->gethostName(), "");  // nothing known yet
  std::string key = "SOFTWARE\\Microsoft\\Code Store Database\\Distribution Units\\" +
                    guid_to_string(CLSID_VellClient) + "\\DownloadInformation";
  set_text(reg::HKEY_LOCAL_MACHINE, key, "CODEBASE", "https://dl.example.com/QLN/quillan.cab");
  EXPECT_EQ(control_->gethostName(), "dl.example.com");
  answers("yes\n");
  ASSERT_EQ(open("https://Gw.Example.org:4443/sslvpn/"), S_OK);
  EXPECT_EQ(control_->gethostName(), "gw.example.org:4443");
  EXPECT_EQ(control_->getDockHostBaseURL(), "https://gw.example.org:4443/QLN/DOCKHOST/");
  ASSERT_EQ(control_->put_server_type(1), S_OK);
  EXPECT_EQ(control_->getDockHostBaseURL(), "https://gw.example.org:4443/DOCKHOST/");
}

TEST_F(VellClient, BrowserWindowComesFromTheSiteAndTrayEventsDriveIt) {
  answers("yes\nok\n");
  ASSERT_EQ(open("https://gw.example.org/sslvpn/"), S_OK);
  EXPECT_EQ(control_->browser_window(), window_);
  EXPECT_EQ(GetDockHost(), control_);
  control_->TrayIconEvent(2);
  EXPECT_EQ(desktop_window_show_state(window_), SW_HIDE);
  control_->TrayIconEvent(0);
  EXPECT_EQ(desktop_window_show_state(window_), SW_RESTORE);
  EXPECT_EQ(desktop_foreground(), window_);
  control_->AutoMini();  // disabled by default
  EXPECT_EQ(desktop_window_show_state(window_), SW_RESTORE);
  ASSERT_EQ(control_->put_auto_minimize(1), S_OK);
  control_->AutoMini();
  EXPECT_EQ(desktop_window_show_state(window_), SW_MINIMIZE);
  control_->TrayIconEvent(3);  // about: the message dialog with the build number
  auto r = desktop_records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].kind, "dialog 103");
  EXPECT_NE(r[1].text.find(" Build 1.\n\n\n (#500)"), std::string::npos) << r[1].text;
  control_->TrayIconEvent(99);  // nothing
  EXPECT_EQ(desktop_records().size(), 2u);
}

using Recorder = qtest::ScriptRecorder;

class DocumentSite final : public plat::IOleClientSite {
 public:
  explicit DocumentSite(IDispatch* document) : document_(document) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IOleClientSite) return *out = this, AddRef(), S_OK;
    return *out = nullptr, E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetMoniker(DWORD, DWORD, IMoniker** out) override {
    *out = new qtest::PageMoniker("https://gw.example.org/sslvpn/");
    return S_OK;
  }
  HRESULT GetContainerDocument(IDispatch** out) override {
    *out = document_;
    document_->AddRef();
    return S_OK;
  }

 private:
  IDispatch* document_;
};

TEST_F(VellClient, PageScriptFunctionsAreFoundAndCalledWithTextsInOrder) {
  Recorder function, script, document;
  script.child = &function;
  script.child_name = "onPackage";
  document.child = &script;
  document.child_name = "Script";
  answers("yes\n");
  DocumentSite site(&document);
  ASSERT_EQ(control_->SetClientSite(&site), S_OK);
  EXPECT_EQ(control_->CallJsFunction("missing", {"a"}), 0);
  EXPECT_EQ(control_->CallJsFunction("onPackage", {"first", "second", "third"}), 1);
  ASSERT_EQ(function.calls.size(), 1u);
  EXPECT_EQ(function.calls[0], (std::vector<std::string>{"first", "second", "third"}));
  control_->SetClientSite(nullptr);
  EXPECT_EQ(function.refs.load(), 1u);
}

TEST_F(VellClient, BrowserStateBlockTakesTheTextsOnce) {
  vell_browser_state none;
  EXPECT_EQ(read_browser_state(&none), 0);
  answers("yes\n");
  ASSERT_EQ(open("https://gw.example.org/sslvpn/"), S_OK);
  BSTR cn = bstr_from_utf8("gw.example.org");
  control_->put_server_cn(cn);
  bstr_free(cn);
  control_->put_is_connected(1);
  control_->put_connect_time(1700000000);
  const unsigned char addr[4] = {10, 1, 2, 3};  // network order
  std::uint32_t ip;
  std::memcpy(&ip, addr, 4);
  control_->put_gw_ip(ip);
  vell_browser_state block;
  block.control = control_;
  ASSERT_EQ(read_browser_state(&block), 1);
  EXPECT_EQ(block.is_connected, 1);
  EXPECT_EQ(block.connect_time, 1700000000u);
  EXPECT_STREQ(block.gw_ip, "10.1.2.3");
  EXPECT_STREQ(block.server_cn, "gw.example.org");
  EXPECT_EQ(block.filled, 1);
  cn = bstr_from_utf8("other");
  control_->put_server_cn(cn);
  bstr_free(cn);
  read_browser_state(&block);
  EXPECT_STREQ(block.server_cn, "gw.example.org");
}

// The browser hooks ask the control itself when the browser closes: its
// close settings, its connection state (through its state reader) and the
// page's answer to error_msg (600, kind 1); the default settings
// uninitialise it, after the hook, which removes the hooks.
TEST_F(VellClient, ClosingTheBrowserAsksTheControl) {
  answers("yes\n");
  ASSERT_EQ(open("https://gw.example.org/sslvpn/"), S_OK);
  EXPECT_TRUE(has_change("hook 3"));
  IConnectionPoint* cp = nullptr;
  ASSERT_EQ(control_->FindConnectionPoint(DIID__IVellClientEvents, &cp), S_OK);
  qtest::RecordingSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);
  auto close = [&] {
    int before = g_closes;
    EXPECT_TRUE(desktop_post_message(window_, WM_CLOSE, 0, 0));
    MSG m;
    while (desktop_peek_message(&m, true)) desktop_dispatch_message(&m);
    return g_closes > before;
  };
  struct Case {
    std::uint32_t server_type;
    std::int32_t connected, answer;
    bool closes, asked;
  };
  // In this order: the disconnects of the later cases mark the control's
  // disconnect as requested, after which a portal's close uninitialises.
  const Case cases[] = {
      {0, 1, 7, false, false},  // a portal: to the tray (none here), not closed
      {1, 1, 7, false, true},   // a firewall gateway, the page says no: the browser stays
      {1, 1, 6, true, true},    // the page says yes: disconnect and close
      {1, 0, 7, true, false},   // not connected: closes without a question
  };
  ASSERT_EQ(control_->put_is_disconnect_on_close(0), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.server_type) + "/" + std::to_string(c.connected) + "/" + std::to_string(c.answer));
    sink.calls.clear();
    sink.answer = c.answer;
    ASSERT_EQ(control_->put_server_type(c.server_type), S_OK);
    ASSERT_EQ(control_->put_is_connected(c.connected), S_OK);
    EXPECT_EQ(close(), c.closes);
    std::vector<std::vector<std::int32_t>> asked;
    for (const auto& call : sink.calls)
      if (call.id == 4) asked.push_back(call.args);
    EXPECT_EQ(asked, c.asked ? (std::vector<std::vector<std::int32_t>>{{1, 600}}) : decltype(asked){});
  }
  EXPECT_FALSE(has_change("unhook 3"));
  // The default: uninitialise without asking, and the close goes on.
  sink.calls.clear();
  ASSERT_EQ(control_->put_is_disconnect_on_close(1), S_OK);
  EXPECT_TRUE(close());
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_TRUE(has_change("unhook 3"));
  EXPECT_TRUE(has_change("unhook 5"));
  cp->Unadvise(cookie);
  cp->Release();
}

// The tray's About, on the hidden window's thread, offers the page the
// message first (an event that runs on the browser thread); Uninitialize
// on the browser thread, waiting for that thread to end, serves it meanwhile.
TEST_F(VellClient, UninitializeWhileTheTrayAsksThePageDoesNotHang) {
  answers("yes\n");
  ASSERT_EQ(open("https://gw.example.org/sslvpn/"), S_OK);
  IConnectionPoint* cp = nullptr;
  ASSERT_EQ(control_->FindConnectionPoint(DIID__IVellClientEvents, &cp), S_OK);
  qtest::RecordingSink sink;
  sink.answer = 6;  // the page shows it itself
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);
  SetSysTrayIcon();
  auto icons = desktop_tray_icons();
  ASSERT_EQ(icons.size(), 1u);
  ASSERT_TRUE(desktop_post_message(icons[0].window, WM_COMMAND, ID_ABOUT, 0));
  ASSERT_EQ(control_->Uninitialize(), S_OK);
  EXPECT_TRUE(desktop_tray_icons().empty());
  EXPECT_FALSE(desktop_is_window(icons[0].window));
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].id, 4);
  EXPECT_EQ(sink.calls[0].args, (std::vector<std::int32_t>{0, 500}));
  cp->Unadvise(cookie);
  cp->Release();
}

// The main-loop and hook threads read the texts the browser thread replaces.
TEST_F(VellClient, TextFieldsStayWholeUnderConcurrentReplacement) {
  answers("yes\n");
  ASSERT_EQ(open("https://gw.example.org/sslvpn/"), S_OK);
  const std::string a(200, 'a'), b(300, 'b');
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      BSTR s = bstr_from_utf8(i % 2 ? a : b);
      control_->put_server_fingerprint(s);
      bstr_free(s);
    }
    stop = true;
  });
  int bad = 0, reads = 0;
  while (!stop) {
    BSTR s = nullptr;
    ASSERT_EQ(control_->get_server_fingerprint(&s), S_OK);
    std::string t = bstr_to_utf8(s);
    bstr_free(s);
    if (!t.empty() && t != a && t != b) ++bad;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
}

}  // namespace
