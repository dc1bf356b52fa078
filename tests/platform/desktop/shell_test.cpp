// Hooks, the notification area, pop-up menus, shell verbs, cross-thread
// ShowWindow and the record of window and tray changes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/reg/reg.h"
#include "platform/sync/sync.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;
namespace reg = plat::reg;

LRESULT quiet_proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// What the hooks saw, in calling order.
std::vector<std::string> g_seen;
// Handles of the installed hooks. They are global because a hook is a plain function and needs its
// own handle to pass the message on.
HHOOK g_first = nullptr, g_second = nullptr;
// What cbt_hook returns; a value other than 0 blocks the change of the window.
LRESULT g_block = 0;

LRESULT first_message_hook(int code, WPARAM remove, LPARAM lparam) {
  auto *msg = reinterpret_cast<MSG *>(lparam);
  // Recorded before the rewrite below, so the list shows the message as it reached this hook.
  g_seen.push_back("first " + std::to_string(msg->message) + (remove == PM_REMOVE ? " remove" : " keep"));
  if (msg->message == WM_USER + 1) msg->message = WM_USER + 2;  // hooks may rewrite
  return desktop_call_next_hook(g_first, code, remove, lparam);
}
LRESULT second_message_hook(int code, WPARAM remove, LPARAM lparam) {
  g_seen.push_back("second " + std::to_string(reinterpret_cast<MSG *>(lparam)->message));
  // Without this call the older hook would not run: the chain goes on only if each hook passes the
  // message along.
  return desktop_call_next_hook(g_second, code, remove, lparam);
}
// Records the thread it runs on, so a test can tell whether the window's owner or the calling
// thread ran it. It ends the chain itself with g_block.
LRESULT cbt_hook(int code, WPARAM window, LPARAM command) {
  g_seen.push_back("cbt " + std::to_string(code) + " " + std::to_string(command) + " on " +
                   std::to_string(current_thread_id()) + (reinterpret_cast<HWND>(window) ? "" : " no window"));
  return g_block;
}

class Shell : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    g_seen.clear();
    g_block = 0;
    // The record of changes outlives a single test, so each one starts by emptying it.
    desktop_clear_changes();
  }
};

TEST_F(Shell, MessageHooksRunNewestFirstAndMayRewrite) {
  HWND w = desktop_create_window("C", "w", quiet_proc, nullptr);
  g_first = desktop_set_hook(WH_GETMESSAGE, first_message_hook, nullptr, current_thread_id());
  // Thread 0 means the queues of all threads, while the first hook watches this thread alone.
  g_second = desktop_set_hook(WH_GETMESSAGE, second_message_hook, nullptr, 0);  // newest: first to run
  ASSERT_NE(g_first, nullptr);
  ASSERT_NE(g_second, nullptr);
  EXPECT_EQ(desktop_set_hook(7, first_message_hook, nullptr, 0), nullptr);
  ASSERT_TRUE(desktop_post_message(w, WM_USER + 1, 0, 0));
  MSG m;
  // Looks at the message without removing it, so the hooks run once here and once more for the get
  // below.
  ASSERT_TRUE(desktop_peek_message(&m, false));
  ASSERT_TRUE(desktop_get_message(&m));
  EXPECT_EQ(m.message, WM_USER + 2);
  // WM_USER is 1024, so the posted message is 1025. The second round shows 1025 again: the rewrite
  // to 1026 during the peek changed the copy handed out and not the message in the queue.
  EXPECT_EQ(g_seen, (std::vector<std::string>{"second 1025", "first 1025 keep", "second 1025", "first 1025 remove"}));

  // Another thread's queue is not this thread's hook's business.
  g_seen.clear();
  std::thread other([] {
    HWND o = desktop_create_window("C", "o", quiet_proc, nullptr);
    desktop_post_message(o, WM_USER, 0, 0);
    MSG x;
    desktop_get_message(&x);
  });
  other.join();
  // Only the hook for all threads ran. Reading g_seen without a lock is fine here because the
  // thread has been joined.
  EXPECT_EQ(g_seen, std::vector<std::string>{"second 1024"});

  EXPECT_TRUE(desktop_unhook(g_second));
  EXPECT_FALSE(desktop_unhook(g_second));
  EXPECT_TRUE(desktop_unhook(g_first));
  g_seen.clear();
  desktop_post_message(w, WM_USER, 0, 0);
  ASSERT_TRUE(desktop_get_message(&m));
  EXPECT_TRUE(g_seen.empty());
  auto changes = desktop_changes();
  int hooks = 0, unhooks = 0;
  for (auto &c : changes) {
    hooks += c.what == "hook 3";
    unhooks += c.what == "unhook 3";
  }
  // Two hooks were set and two removed; the second, failing removal of g_second adds no entry.
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(unhooks, 2);
  desktop_destroy_window(w);
}

TEST_F(Shell, MinMaxHookHearsChangesOfTheMinimisedStateOnly) {
  HWND w = desktop_create_window("C", "w", quiet_proc, nullptr);
  HHOOK h = desktop_set_hook(WH_CBT, cbt_hook, nullptr, 0);
  std::string me = std::to_string(current_thread_id());
  // The steps build on each other, as each starts from the state the one before left. The hook is
  // heard when the window becomes minimised by SW_MINIMIZE or SW_SHOWMINIMIZED, or leaves that
  // state by SW_RESTORE.
  struct Step {
    int command;
    bool heard;
  } steps[] = {
      {SW_RESTORE, false},   // not minimised
      {SW_MINIMIZE, true},
      {SW_MINIMIZE, false},  // already
      {SW_HIDE, false},
      {SW_SHOWNORMAL, false},  // shows it normal, no min/max event
      {SW_SHOWMINIMIZED, true},
      {SW_RESTORE, true},
      {SW_MAXIMIZE, false},
  };
  for (const Step &s : steps) {
    g_seen.clear();
    desktop_show_window(w, s.command);
    EXPECT_EQ(g_seen.size(), s.heard ? 1u : 0u) << s.command;
    if (s.heard) {
      EXPECT_EQ(g_seen[0], "cbt 1 " + std::to_string(s.command) + " on " + me);
    }
    // The state follows the command even when the hook hears nothing.
    EXPECT_EQ(desktop_window_show_state(w), s.command);
  }
  // A hook that blocks keeps the window as it was.
  g_block = 1;
  desktop_show_window(w, SW_MINIMIZE);
  // SW_MAXIMIZE was the last command in the table, and the refused minimise leaves it in force.
  EXPECT_EQ(desktop_window_show_state(w), SW_MAXIMIZE);
  desktop_unhook(h);
  desktop_destroy_window(w);
}

TEST_F(Shell, ShowWindowFromAnotherThreadRunsOnTheOwner) {
  HWND w = desktop_create_window("C", "w", quiet_proc, nullptr);
  HHOOK h = desktop_set_hook(WH_CBT, cbt_hook, nullptr, 0);
  // Ends the loop below. Joining straight away would deadlock: the other thread waits for this one
  // to look at its queue.
  std::atomic<bool> done{false};
  std::thread other([&] {
    EXPECT_TRUE(desktop_show_window(w, SW_MINIMIZE));
    done = true;
  });
  // The other thread waits until this one looks at its queue.
  MSG m;
  while (!done) desktop_peek_message(&m, true);
  other.join();
  ASSERT_EQ(g_seen.size(), 1u);
  // SW_MINIMIZE is 6, and the thread id is the owner's although the call came from the other
  // thread.
  EXPECT_EQ(g_seen[0], "cbt 1 6 on " + std::to_string(current_thread_id()));
  EXPECT_EQ(desktop_window_show_state(w), SW_MINIMIZE);
  desktop_unhook(h);
  desktop_destroy_window(w);
}

TEST_F(Shell, TrayIconsAreAddedChangedAndDeleted) {
  HWND w = desktop_create_window("C", "Tray owner", quiet_proc, nullptr);
  NOTIFYICONDATA nid;
  nid.window = w;
  nid.id = 3;
  nid.flags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.callback_message = 1025;
  nid.icon = desktop_load_icon(205);
  // Longer than the tip field on purpose: snprintf cuts it to fit, and 127 characters and the
  // closing NUL remain.
  std::string tip(200, 't');
  std::snprintf(nid.tip, sizeof nid.tip, "%s", tip.c_str());
  EXPECT_FALSE(desktop_notify_icon(NIM_MODIFY, &nid));  // not there yet
  ASSERT_TRUE(desktop_notify_icon(NIM_ADD, &nid));
  EXPECT_FALSE(desktop_notify_icon(NIM_ADD, &nid));  // already there
  auto icons = desktop_tray_icons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].icon_resource, 205);
  EXPECT_EQ(icons[0].tip, std::string(127, 't'));

  // A fresh structure with just the balloon flag set; what the flags leave out must keep its old
  // value in the tray.
  NOTIFYICONDATA balloon;
  balloon.window = w;
  balloon.id = 3;
  balloon.flags = NIF_INFO;
  balloon.timeout_ms = 2000;
  std::snprintf(balloon.info, sizeof balloon.info, "%s", "Connected");
  std::snprintf(balloon.info_title, sizeof balloon.info_title, "%s", "Title");
  ASSERT_TRUE(desktop_notify_icon(NIM_MODIFY, &balloon));
  EXPECT_EQ(desktop_tray_icons()[0].balloon, "Connected");
  EXPECT_EQ(desktop_tray_icons()[0].tip, std::string(127, 't'));  // not in the flags: kept

  // A click is posted to the owner as the icon's callback message, 1025, with the icon id in
  // wparam and the mouse message in lparam.
  ASSERT_TRUE(desktop_tray_click(w, 3, WM_RBUTTONUP));
  EXPECT_FALSE(desktop_tray_click(w, 4, WM_RBUTTONUP));
  MSG m;
  ASSERT_TRUE(desktop_peek_message(&m, true));
  EXPECT_EQ(m.message, 1025u);
  EXPECT_EQ(m.wparam, 3u);
  EXPECT_EQ(m.lparam, static_cast<LPARAM>(WM_RBUTTONUP));

  ASSERT_TRUE(desktop_notify_icon(NIM_DELETE, &nid));
  EXPECT_FALSE(desktop_notify_icon(NIM_DELETE, &nid));
  EXPECT_TRUE(desktop_tray_icons().empty());
  desktop_destroy_window(w);
  EXPECT_FALSE(desktop_notify_icon(NIM_ADD, &nid));  // no window

  std::vector<std::string> whats;
  for (auto &c : desktop_changes())
    if (c.window == "Tray owner") whats.push_back(c.what);
  // Calls that failed left no entry, such as the early modify and the second add. The one
  // successful modify gives two, "tray modify" and "balloon".
  EXPECT_EQ(whats, (std::vector<std::string>{"create", "tray add", "tray modify", "balloon", "tray delete", "destroy"}));
}

TEST_F(Shell, MenusAreRecordedAndThePickIsPosted) {
  HWND w = desktop_create_window("C", "Menu owner", quiet_proc, nullptr);
  // The entry with id 0 and no text is the separator and shows up as "-" in the record.
  HMENU menu = desktop_create_menu({{1, "One"}, {0, ""}, {2, "Two"}});
  EXPECT_TRUE(desktop_set_menu_default_item(menu, 2));
  EXPECT_FALSE(desktop_set_menu_default_item(menu, 9));
  // The pick is set before the menu opens, because nobody is there to choose while the menu is up.
  desktop_pick_menu_item(1);
  ASSERT_TRUE(desktop_track_popup_menu(menu, TPM_RIGHTALIGN | TPM_BOTTOMALIGN, 10, 20, w));
  MSG m;
  ASSERT_TRUE(desktop_peek_message(&m, true));
  EXPECT_EQ(m.message, WM_COMMAND);
  EXPECT_EQ(m.wparam, 1u);
  // The pick is for one menu; an item not in it dismisses the menu.
  ASSERT_TRUE(desktop_track_popup_menu(menu, 0, 1, 2, w));
  desktop_pick_menu_item(9);
  ASSERT_TRUE(desktop_track_popup_menu(menu, 0, 1, 2, w));
  // Neither of the last two menus posted a command: the first had no pick waiting, and the second
  // was given item 9, which it does not contain.
  EXPECT_FALSE(desktop_peek_message(&m, true));
  EXPECT_FALSE(desktop_track_popup_menu(menu, 0, 1, 2, nullptr));
  desktop_destroy_menu(menu);
  std::vector<std::string> details;
  for (auto &c : desktop_changes())
    if (c.what == "menu") details.push_back(c.detail);
  // The star marks the default item. The alignment is recorded only when flags were given, so the
  // later two entries have none.
  EXPECT_EQ(details, (std::vector<std::string>{"One | - | *Two at 10,20 right bottom, picked 1",
                                               "One | - | *Two at 1,2, dismissed", "One | - | *Two at 1,2, dismissed"}));
  // By the convention of ShellExecute a result above 32 means success; the empty target gives 2.
  EXPECT_EQ(desktop_shell_execute(w, "open", "https://192.0.2.7/help.html"), 42);
  EXPECT_EQ(desktop_shell_execute(w, "open", ""), 2);
  // Still the first call, since the failed one was not recorded.
  EXPECT_EQ(desktop_changes().back().what, "shell open");
  EXPECT_EQ(desktop_changes().back().detail, "https://192.0.2.7/help.html");
  int x = 0, y = 0;
  desktop_set_cursor_pos(5, 6);
  ASSERT_TRUE(desktop_cursor_pos(&x, &y));
  // Checks both coordinates at once: 5 * 10 + 6.
  EXPECT_EQ(x * 10 + y, 56);
  // Negative coordinates make the position unavailable to the next query.
  desktop_set_cursor_pos(-1, -1);
  EXPECT_FALSE(desktop_cursor_pos(&x, &y));
  desktop_destroy_window(w);
}

INT_PTR box_proc(HDLG d, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_INITDIALOG) desktop_check_item(d, 202, BST_CHECKED);
  // The result of the dialog is the state of the box when OK is pressed, which shows whether the
  // answer changed it.
  if (message == WM_COMMAND && (wparam & 0xFFFF) == IDOK) desktop_end_dialog(d, desktop_item_checked(d, 202));
  return 1;
}

TEST_F(Shell, AnswerClearsACheckBox) {
  std::string path = root() + "/answers.txt";
  // "yes-202" clears the box with id 202 and then presses OK, while a plain "yes" leaves it
  // checked as init set it.
  qtest::write_file(path, "yes-202\nyes\nyes-\n");
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, kDesktopKey, 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  reg::set_value(k, "AnswerFile", reg::REG_SZ, path.c_str(), static_cast<DWORD>(path.size() + 1));
  reg::close_key(k);
  // Empties the record so that entry 0 below belongs to the first dialog of this test.
  desktop_clear_records();
  dialog_template t{105, "Help", 100, 100,
                    {{dialog_control::check_box, 202, "&Show this message next time"},
                     {dialog_control::button, IDOK, "OK"}}};
  EXPECT_EQ(desktop_dialog_box(t, nullptr, box_proc, 0), BST_UNCHECKED);
  EXPECT_EQ(desktop_dialog_box(t, nullptr, box_proc, 0), BST_CHECKED);
  EXPECT_EQ(desktop_dialog_box(t, nullptr, box_proc, 0), IDTIMEOUT);  // "yes-" is no answer
  // The minus sign marks a box that was cleared.
  EXPECT_EQ(desktop_records()[0].ticked, std::vector<int>{-202});
}

}  // namespace
