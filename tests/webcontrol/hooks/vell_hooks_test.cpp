// The browser hooks and the tray over the desktop stand-in: closing and
// minimising the browser, page calls, the tray window's icon, menu,
// tooltip and balloons, with a real main loop receiving the hooks' work
// through its trigger.
#include "webcontrol/hooks/vell_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/os/regstore.h"
#include "platform/reg/reg.h"
#include "platform/sock/sock.h"
#include "platform/sync/sync.h"
#include "tests/support/state_root.h"
#include "webcontrol/trigger/event_trigger.h"

using namespace plat;

namespace {

// ---- A control of the test's own.

struct FakeControl {
  std::mutex lock;
  std::condition_variable changed;
  std::uint32_t server_type = 1;
  std::int32_t is_disconnect_on_close = 1;
  std::int32_t finished = 0;
  bool requested = false;
  std::int32_t error_msg_answer = 0;
  std::int32_t open_help_result = 0;
  int connected = 1;
  std::vector<int> events;  // the forwarder's, in order
  std::vector<std::string> js_calls;
  int uninitialized = 0;
  bool uninitialized_after_close_returned = false;
  bool close_returned = false;  // the browser loop has taken its WM_CLOSE
  HWND browser = nullptr;

  void note() { changed.notify_all(); }
};

FakeControl *g_fake = nullptr;

vell_hook_control_ops fake_ops() {
  vell_hook_control_ops ops;
  ops.server_type = [](void *c) { return static_cast<FakeControl *>(c)->server_type; };
  ops.is_disconnect_on_close = [](void *c) { return static_cast<FakeControl *>(c)->is_disconnect_on_close; };
  ops.finished = [](void *c) { return static_cast<FakeControl *>(c)->finished; };
  ops.disconnect_requested = [](void *c) {
    auto *f = static_cast<FakeControl *>(c);
    std::lock_guard<std::mutex> l(f->lock);
    return f->requested;
  };
  ops.request_disconnect = [](void *c) {
    auto *f = static_cast<FakeControl *>(c);
    std::lock_guard<std::mutex> l(f->lock);
    f->requested = true;
  };
  ops.uninitialize = [](void *c) {
    auto *f = static_cast<FakeControl *>(c);
    {
      std::lock_guard<std::mutex> l(f->lock);
      ++f->uninitialized;
      f->uninitialized_after_close_returned = f->close_returned;
    }
    RemoveVellHooks();  // what the control's Uninitialize does
    f->note();
  };
  ops.show_error_msg = [](void *c, std::int32_t, std::int32_t) { return static_cast<FakeControl *>(c)->error_msg_answer; };
  ops.open_help = [](void *c) { return static_cast<FakeControl *>(c)->open_help_result; };
  ops.call_js_function = [](void *c, const char *name, const std::vector<std::string> &args) {
    auto *f = static_cast<FakeControl *>(c);
    std::string call = std::string(name) + "(";
    for (std::size_t i = 0; i < args.size(); ++i) call += (i ? "," : "") + args[i];
    std::lock_guard<std::mutex> l(f->lock);
    f->js_calls.push_back(call + ")");
    return 1;
  };
  return ops;
}

// The forwarder does what the control's TrayIconEvent does to the window.
void fake_forwarder(void *c, int event) {
  auto *f = static_cast<FakeControl *>(c);
  if (event == VELL_TRAY_BROWSER_MINIMIZED) desktop_show_window(f->browser, SW_HIDE);
  if (event == VELL_TRAY_BROWSER_RESTORED) desktop_show_window(f->browser, SW_SHOWNORMAL);
  std::lock_guard<std::mutex> l(f->lock);
  f->events.push_back(event);
  f->changed.notify_all();
}

int fake_reader(vell_hook_state *block) {
  auto *f = static_cast<FakeControl *>(block->control);
  if (!f) return 0;
  block->is_connected = f->connected;
  std::snprintf(block->gw_ip, sizeof block->gw_ip, "%s", "192.0.2.7");
  if (!block->filled) {
    std::snprintf(block->server_cn, sizeof block->server_cn, "%s", "gw.example.com");
    std::snprintf(block->server_fingerprint, sizeof block->server_fingerprint, "%s", "INCH SEA ANNE LONG AHEM TOUR");
    block->filled = 1;
  }
  return 1;
}

// The browser's top-level window: a close destroys it, its end quits the loop.
LRESULT browser_proc(HWND w, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) desktop_destroy_window(w);
  if (message == WM_DESTROY) desktop_post_quit_message(0);
  return 0;
}

// ---- The control's main loop on a thread of its own.

int stop_loop(T_env *env, std::uint32_t key, std::uint32_t, void *) {
  vell_hooks_detach_main_loop();
  T_event_trigger_remove_listener(env, key, stop_loop, nullptr);
  T_event_sw_abort(env);
  return 0;
}

class MainLoop {
 public:
  MainLoop() {
    sock::WSADATA data{};
    EXPECT_EQ(sock::sockets_startup(0x0202, &data), 0);
    env_ = yxd_env_new();
    stop_key_ = T_event_trigger_new_id();
    std::latch ready(1);
    thread_ = std::thread([this, &ready] {
      EXPECT_EQ(vell_hooks_attach_main_loop(env_), 0);
      EXPECT_EQ(T_event_trigger_add_listener(env_, stop_key_, stop_loop, nullptr), 0);
      ready.count_down();
      T_event_env_mainloop(env_);
    });
    ready.wait();
  }
  ~MainLoop() {
    T_event_trigger_fire(env_, stop_key_, 1);
    thread_.join();
    T_event_trigger_env_destroy(env_);
    yxd_env_destroy(env_);
    sock::sockets_cleanup();
  }

 private:
  T_env *env_ = nullptr;
  std::uint32_t stop_key_ = 0;
  std::thread thread_;
};

void set_answers(const std::string &root, const std::string &answers) {
  std::string path = root + "/answers.txt";
  qtest::write_file(path, answers);
  reg::HKEY key;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, kDesktopKey, 0, reg::KEY_ALL_ACCESS, &key, nullptr), 0u);
  reg::set_value(key, "AnswerFile", reg::REG_SZ, path.c_str(), static_cast<DWORD>(path.size() + 1));
  reg::close_key(key);
}

bool has_change(const std::string &what, const std::string &detail_part = "") {
  for (const desktop_change &c : desktop_changes())
    if (c.what == what && c.detail.find(detail_part) != std::string::npos) return true;
  return false;
}

class Hooks : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    desktop_clear_records();
    desktop_clear_changes();
    set_answers(root(), "");
    browser_ = desktop_create_window("IEFrame", "Quillan - Windows Internet Explorer", browser_proc, nullptr);
    fake_.browser = browser_;
    RegisterHookCallbacks(fake_forwarder, fake_reader);
    RegisterHookControlOps(fake_ops());
    vell_browser_context ctx;
    std::snprintf(ctx.module_path, sizeof ctx.module_path, "%s", "C:\\Program Files\\Quillan\\quillan.dll");
    ctx.browser_window = browser_;
    ctx.browser_thread = current_thread_id();
    ASSERT_TRUE(SetVellHooks(&ctx, &fake_));
  }
  void TearDown() override {
    RemoveVellHooks();
    if (desktop_is_window(browser_)) desktop_destroy_window(browser_);
    MSG m;
    while (desktop_peek_message(&m, true)) {
    }
    g_fake = nullptr;
  }
  // Runs the browser thread's loop until the queue is empty; true when the
  // browser quit.
  bool pump() {
    MSG m;
    while (desktop_peek_message(&m, true)) {
      if (m.message == WM_QUIT) return true;
      if (m.message == WM_CLOSE) {
        std::lock_guard<std::mutex> l(fake_.lock);
        fake_.close_returned = true;
      }
      desktop_dispatch_message(&m);
    }
    return false;
  }
  // Runs it until the browser quits or pred holds.
  template <class Pred>
  bool pump_until(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      bool quit = pump();
      if (quit || pred()) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // Runs the browser thread's loop (its windows are shown by it) until
  // pred holds, read under the control's lock.
  template <class Pred>
  bool wait(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pump();
      std::unique_lock<std::mutex> l(fake_.lock);
      if (pred()) return true;
      fake_.changed.wait_for(l, std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<int> events() {
    std::lock_guard<std::mutex> l(fake_.lock);
    return fake_.events;
  }
  HWND hidden() { return desktop_find_window("SSLQuillan", "Quillan Notification Window"); }

  FakeControl fake_;
  HWND browser_ = nullptr;
};

TEST_F(Hooks, BothHooksAreInstalledAndRemoved) {
  std::string me = "thread " + std::to_string(current_thread_id());
  EXPECT_TRUE(has_change("hook 3", me));
  EXPECT_TRUE(has_change("hook 5", "thread 0"));  // Vista and later: every thread
  RemoveVellHooks();
  EXPECT_TRUE(has_change("unhook 3"));
  EXPECT_TRUE(has_change("unhook 5"));
}

struct CloseCase {
  const char *name;
  std::uint32_t server_type;
  std::int32_t on_close;
  std::int32_t finished;
  bool requested;
  int connected;
  std::int32_t error_msg_answer;
  const char *answers;
  bool closes;
  bool uninitializes;
  bool asked;
  std::vector<int> events;
};

TEST_F(Hooks, ClosingTheBrowserFollowsTheSettings) {
  MainLoop loop;
  SetSysTrayIcon();
  const CloseCase cases[] = {
      {"default: uninitialise without asking", 1, 1, 0, false, 1, 0, "", true, true, false, {}},
      {"portal, disconnect requested", 0, 0, 0, true, 1, 0, "", true, true, false, {}},
      {"portal, finished", 0, 0, 1, false, 1, 0, "", true, true, false, {}},
      {"gateway, asked, yes", 1, 0, 0, false, 1, 0, "yes Are you sure\n", true, false, true, {1}},
      {"gateway, asked, no", 1, 0, 0, false, 1, 0, "no Are you sure\n", false, false, true, {}},
      {"gateway, page answered yes", 1, 0, 0, false, 1, IDYES, "", true, false, false, {1}},
      {"gateway, page answered no", 1, 0, 0, false, 1, IDNO, "", false, false, false, {}},
      {"not connected", 1, 0, 0, false, 0, 0, "", true, false, false, {1}},
      {"portal, connected: to the tray", 0, 0, 0, false, 1, 0, "yes Zorquin Quillan\n", false, false, false, {2}},
  };
  for (const CloseCase &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(fake_.lock);
      fake_.server_type = c.server_type;
      fake_.is_disconnect_on_close = c.on_close;
      fake_.finished = c.finished;
      fake_.requested = c.requested;
      fake_.connected = c.connected;
      fake_.error_msg_answer = c.error_msg_answer;
      fake_.events.clear();
      fake_.uninitialized = 0;
      fake_.close_returned = false;
    }
    set_answers(root(), c.answers);
    desktop_clear_records();
    ASSERT_TRUE(desktop_post_message(browser_, WM_CLOSE, 0, 0));
    pump();
    if (!c.events.empty()) {
      ASSERT_TRUE(wait([&] { return fake_.events.size() >= c.events.size(); }));
    }
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(!desktop_is_window(browser_), c.closes);
    EXPECT_EQ(fake_.uninitialized, c.uninitializes ? 1 : 0);
    if (c.uninitializes) {
      EXPECT_TRUE(fake_.uninitialized_after_close_returned) << "Uninitialize ran inside the hook";
    }
    bool asked = false;
    for (const desktop_record &r : desktop_records())
      if (r.text == "Are you sure you want to disconnect?") {
        asked = true;
        EXPECT_EQ(r.title, "Quillan");
      }
    EXPECT_EQ(asked, c.asked);
    // Start the next case with a browser and hooks again.
    if (!desktop_is_window(browser_) || c.uninitializes) {
      MSG m;
      while (desktop_peek_message(&m, true)) {
      }
      RemoveVellHooks();
      browser_ = desktop_create_window("IEFrame", "Quillan - Windows Internet Explorer", browser_proc, nullptr);
      fake_.browser = browser_;
      vell_browser_context ctx;
      ctx.browser_window = browser_;
      ASSERT_TRUE(SetVellHooks(&ctx, &fake_));
      SetSysTrayIcon();
    }
  }
  // The portal case hid the browser in the tray and showed the help once.
  EXPECT_EQ(desktop_window_show_state(browser_), SW_HIDE);
  int help = 0;
  for (const desktop_record &r : desktop_records()) help += r.kind == "dialog 105";
  EXPECT_EQ(help, 1);
}

TEST_F(Hooks, TrayDisconnectClosesWithoutAskingOnAPortal) {
  MainLoop loop;
  fake_.server_type = 0;
  fake_.is_disconnect_on_close = 0;
  SetSysTrayIcon();
  HWND tray = hidden();
  ASSERT_NE(tray, nullptr);
  desktop_pick_menu_item(ID_DISCONNECT);
  ASSERT_TRUE(desktop_tray_click(tray, 0, WM_RBUTTONUP));
  ASSERT_TRUE(pump_until([&] { return fake_.uninitialized > 0; }));
  EXPECT_FALSE(desktop_is_window(browser_));
  EXPECT_EQ(fake_.uninitialized, 1);
  EXPECT_TRUE(fake_.uninitialized_after_close_returned);
  EXPECT_TRUE(desktop_records().empty());  // no question
  EXPECT_TRUE(has_change("menu", "About Quillan | - | *&Open | &Disconnect at 0,0 right bottom, picked 32769"));
  EXPECT_TRUE(has_change("tray delete"));
  EXPECT_EQ(hidden(), nullptr);  // the window's thread ended
}

TEST_F(Hooks, PageCallsRunOnTheBrowserThreadOnce) {
  ASSERT_EQ(vell_hooks_post_page_call("f", {"a", "b"}), 1);
  ASSERT_EQ(vell_hooks_post_page_call("g", {}), 1);
  pump();
  EXPECT_EQ(fake_.js_calls, (std::vector<std::string>{"f(a,b)", "g()"}));
  pump();
  EXPECT_EQ(fake_.js_calls.size(), 2u);
}

// Texts holding the separator or escapes arrive whole, as one argument each.
TEST_F(Hooks, PageCallTextsWithTheSeparatorArriveWhole) {
  ASSERT_EQ(vell_hooks_post_page_call("f", {"a&#&b", "&amp;", "x&", "&#&"}), 1);
  pump();
  EXPECT_EQ(fake_.js_calls, (std::vector<std::string>{"f(a&#&b,&amp;,x&,&#&)"}));
}

TEST_F(Hooks, PageCallStillQueuedAtRemovalIsFreedAndRefused) {
  ASSERT_EQ(vell_hooks_post_page_call("late", {"x"}), 1);
  RemoveVellHooks();  // frees the text (LeakSanitizer would see it lost)
  vell_browser_context ctx;
  ctx.browser_window = browser_;
  ASSERT_TRUE(SetVellHooks(&ctx, &fake_));
  pump();
  EXPECT_TRUE(fake_.js_calls.empty());
}

TEST_F(Hooks, MessageNotPostedByTheControlIsRefused) {
  // Another window's 1135, and a thread message with a text the control
  // never posted: neither is read as a call nor freed (ASan would see a
  // free of memory we free below).
  char *foreign = static_cast<char *>(std::malloc(32));
  std::strcpy(foreign, "evil&#&x&#&");
  HWND other = desktop_create_window("Other", "other", browser_proc, nullptr);
  ASSERT_TRUE(desktop_post_message(other, kVellPageCallMessage, 0, reinterpret_cast<LPARAM>(foreign)));
  ASSERT_TRUE(desktop_post_thread_message(current_thread_id(), kVellPageCallMessage, 0, reinterpret_cast<LPARAM>(foreign)));
  ASSERT_TRUE(desktop_post_thread_message(current_thread_id(), kVellPageCallMessage, 0, 0));
  pump();
  EXPECT_TRUE(fake_.js_calls.empty());
  EXPECT_STREQ(foreign, "evil&#&x&#&");
  std::free(foreign);
  desktop_destroy_window(other);
  // A posted call taken from a window's queue is refused too, and the
  // control's own later one still works.
  ASSERT_EQ(vell_hooks_post_page_call("h", {"1"}), 1);
  pump();
  EXPECT_EQ(fake_.js_calls, (std::vector<std::string>{"h(1)"}));
}

TEST_F(Hooks, MinimisingSendsTheBrowserToTheTrayAndRestoreBringsItBack) {
  MainLoop loop;
  set_answers(root(), "yes-202 Zorquin Quillan\n");  // the help dialog, its box cleared
  SetSysTrayIcon();
  desktop_show_window(browser_, SW_MINIMIZE);
  ASSERT_TRUE(wait([&] { return fake_.events.size() >= 1; }));
  EXPECT_EQ(events(), std::vector<int>{VELL_TRAY_BROWSER_MINIMIZED});
  EXPECT_EQ(desktop_window_show_state(browser_), SW_HIDE);
  // The help dialog was shown once, and clearing its box stored 0.
  ASSERT_EQ(desktop_records().size(), 1u);
  EXPECT_EQ(desktop_records()[0].kind, "dialog 105");
  EXPECT_NE(desktop_records()[0].text.find("Right-click the icon"), std::string::npos);
  DWORD show = 7;
  EXPECT_EQ(VoskDbGetDword(0, "Parameters", "ShowHelpOnClose", &show), 0);
  EXPECT_EQ(show, 0u);

  desktop_show_window(browser_, SW_RESTORE);
  ASSERT_TRUE(wait([&] { return fake_.events.size() >= 2; }));
  EXPECT_EQ(events(), (std::vector<int>{2, 0}));
  EXPECT_EQ(desktop_window_show_state(browser_), SW_SHOWNORMAL);

  // Again: no second dialog in this process.
  desktop_show_window(browser_, SW_MINIMIZE);
  ASSERT_TRUE(wait([&] { return fake_.events.size() >= 3; }));
  EXPECT_EQ(desktop_records().size(), 1u);
  // In order: minimised, hidden, restored by the user, shown by the control
  // (the main loop's show waits for the browser thread), minimised, hidden.
  std::vector<std::string> shows;
  for (const desktop_change &c : desktop_changes())
    if (c.window == "Quillan - Windows Internet Explorer" && c.what.rfind("show ", 0) == 0) shows.push_back(c.what);
  EXPECT_EQ(shows, (std::vector<std::string>{"show 6", "show 0", "show 9", "show 1", "show 6", "show 0"}));
}

TEST_F(Hooks, WithoutTrayMinimiseLeavesTheBrowserAlone) {
  MainLoop loop;
  desktop_show_window(browser_, SW_MINIMIZE);
  fake_.server_type = 0;
  fake_.is_disconnect_on_close = 0;
  ASSERT_TRUE(desktop_post_message(browser_, WM_CLOSE, 0, 0));
  pump();  // the close is cancelled, but nothing goes to a tray that is not there
  EXPECT_TRUE(desktop_is_window(browser_));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(desktop_records().empty());
}

TEST_F(Hooks, HelpSettingZeroShowsNoDialog) {
  MainLoop loop;
  ASSERT_EQ(VoskDbSetDword(0, "Parameters", "ShowHelpOnClose", 0), 0);
  SetSysTrayIcon();
  desktop_show_window(browser_, SW_MINIMIZE);
  ASSERT_TRUE(wait([&] { return !fake_.events.empty(); }));
  EXPECT_TRUE(desktop_records().empty());
}

TEST_F(Hooks, TrayIconTooltipBalloonAndMenu) {
  MainLoop loop;
  SetSysTrayIcon();
  HWND tray = hidden();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(desktop_window_show_state(tray), SW_HIDE);
  auto icons = desktop_tray_icons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].icon_resource, 205);
  EXPECT_EQ(icons[0].callback_message, kVellTrayMessage);
  EXPECT_EQ(icons[0].tip, "Zorquin Quillan");

  // Hovering refreshes the tooltip; About comes after it in the window's queue.
  ASSERT_TRUE(desktop_tray_click(tray, 0, WM_MOUSEMOVE));
  desktop_pick_menu_item(ID_ABOUT);
  ASSERT_TRUE(desktop_tray_click(tray, 0, WM_RBUTTONUP));
  ASSERT_TRUE(wait([&] { return !fake_.events.empty(); }));
  EXPECT_EQ(events(), std::vector<int>{VELL_TRAY_ABOUT});
  EXPECT_EQ(desktop_tray_icons()[0].tip, "Zorquin Quillan\nSite ID: gw.example.com\nINCH SEA ANNE LONG AHEM TOUR");

  // Not connected; then a fingerprint too long for the 127 characters.
  fake_.connected = 0;
  ASSERT_TRUE(desktop_tray_click(tray, 0, WM_MOUSEMOVE));
  ASSERT_TRUE(desktop_tray_click(tray, 0, WM_LBUTTONDBLCLK));  // Open
  ASSERT_TRUE(wait([&] { return fake_.events.size() >= 2; }));
  EXPECT_EQ(events(), (std::vector<int>{3, 0}));
  EXPECT_EQ(desktop_tray_icons()[0].tip, "Zorquin Quillan\nNot Connected");

  // Help: the page's handler first, else the gateway's help page.
  desktop_pick_menu_item(0);
  ASSERT_TRUE(desktop_post_message(tray, WM_COMMAND, ID_HELP_HTML, 0));
  desktop_pick_menu_item(ID_ABOUT);
  ASSERT_TRUE(desktop_tray_click(tray, 0, WM_RBUTTONUP));
  ASSERT_TRUE(wait([&] { return fake_.events.size() >= 3; }));
  EXPECT_TRUE(has_change("shell open", "https://192.0.2.7/help.html"));

  std::string long_text(400, 'x');
  ShowBalloon(long_text.c_str());
  auto icon = desktop_tray_icons()[0];
  EXPECT_EQ(icon.balloon.size(), 254u);
  EXPECT_EQ(icon.balloon_title, "Zorquin Quillan");
  EXPECT_EQ(icon.balloon_timeout_ms, 2000u);
  EXPECT_TRUE(has_change("balloon", "Zorquin Quillan: xxx"));

  RemoveVellHooks();
  EXPECT_TRUE(desktop_tray_icons().empty());
  EXPECT_EQ(hidden(), nullptr);
  EXPECT_TRUE(has_change("tray delete"));
}

TEST_F(Hooks, BalloonWithoutTrayFails) {
  ShowBalloon("hello");
  EXPECT_TRUE(desktop_tray_icons().empty());
  EXPECT_FALSE(has_change("balloon"));
}

TEST_F(Hooks, MenuFallsBackToTheScreenCorner) {
  MainLoop loop;
  SetSysTrayIcon();
  desktop_set_cursor_pos(-1, -1);
  desktop_pick_menu_item(ID_ABOUT);
  ASSERT_TRUE(desktop_tray_click(hidden(), 0, WM_RBUTTONUP));
  ASSERT_TRUE(wait([&] { return !fake_.events.empty(); }));
  EXPECT_TRUE(has_change("menu", "at 1024,768 right bottom"));
  desktop_set_cursor_pos(0, 0);
}

// Windows XP with a browser 6: the window hook serves the browser thread
// only, and a close with word parameter 0 while in the tray is cancelled.
class OldWindows : public Hooks {
 protected:
  void SetUp() override {
    reg::HKEY key;
    ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\QuillanPlatform\\Profile", 0, reg::KEY_ALL_ACCESS,
                              &key, nullptr),
              0u);
    unsigned char five[4] = {5, 0, 0, 0}, one[4] = {1, 0, 0, 0}, build[4] = {0x28, 0x0A, 0, 0};
    reg::set_value(key, "MajorVersion", reg::REG_DWORD, five, 4);
    reg::set_value(key, "MinorVersion", reg::REG_DWORD, one, 4);
    reg::set_value(key, "BuildNumber", reg::REG_DWORD, build, 4);
    reg::close_key(key);
    Hooks::SetUp();
  }
};

TEST_F(OldWindows, PageCallsStillArrive) {
  // Without a browser version 7 only the browser window's messages count,
  // but the control's page calls are thread messages.
  ASSERT_EQ(vell_hooks_post_page_call("f", {"a"}), 1);
  pump();
  EXPECT_EQ(fake_.js_calls, std::vector<std::string>{"f(a)"});
}

TEST_F(OldWindows, CloseFromTheTrayWithoutParameterIsCancelled) {
  MainLoop loop;
  EXPECT_TRUE(has_change("hook 5", "thread " + std::to_string(current_thread_id())));
  ASSERT_EQ(VoskDbSetDword(0, "Parameters", "ShowHelpOnClose", 0), 0);
  SetSysTrayIcon();
  fake_.is_disconnect_on_close = 0;
  desktop_show_window(browser_, SW_MINIMIZE);
  ASSERT_TRUE(wait([&] { return !fake_.events.empty(); }));
  ASSERT_TRUE(desktop_post_message(browser_, WM_CLOSE, 0, 0));
  pump();
  EXPECT_TRUE(desktop_is_window(browser_));
  EXPECT_EQ(events(), std::vector<int>{2});
  // The tray's Disconnect (word parameter 123) is not cancelled: asked.
  set_answers(root(), "yes Are you sure\n");
  desktop_pick_menu_item(ID_DISCONNECT);
  ASSERT_TRUE(desktop_tray_click(hidden(), 0, WM_RBUTTONUP));
  ASSERT_TRUE(pump_until([&] { return !desktop_is_window(browser_); }));
  EXPECT_EQ(events(), (std::vector<int>{2, 1}));
}

}  // namespace
