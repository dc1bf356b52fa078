// Windows, thread message queues, timers, check-box answers and the record
// of what was shown.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/reg/reg.h"
#include "platform/sync/sync.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;
namespace reg = plat::reg;

// Filled by record_proc through the window's user pointer. Both vectors grow together, so the same
// index in each describes one handled message and the thread it ran on. A test keeps it on its
// stack, so it has to outlive the window that points to it.
struct Seen {
  std::vector<UINT> messages;
  std::vector<DWORD> threads;
};

// Gets its log from the user pointer given to desktop_create_window; a null pointer turns logging
// off. WM_CREATE is left out so the tests count just the messages they cause. WM_USER is answered
// with twice wparam, so a sent 21 comes back as 42, which proves that the answer travelled from
// the procedure to the sender.
LRESULT record_proc(HWND w, UINT message, WPARAM wparam, LPARAM) {
  auto* seen = static_cast<Seen*>(desktop_window_user(w));
  if (seen && message != WM_CREATE) {
    seen->messages.push_back(message);
    seen->threads.push_back(current_thread_id());
  }
  return message == WM_USER ? static_cast<LRESULT>(wparam * 2) : 0;
}

class Windows : public qtest::StateRootTest {};

TEST_F(Windows, SendFromAnotherThreadRunsOnTheOwnerWhilePostsKeepTheirOrder) {
  Seen seen;
  HWND w = desktop_create_window("Test", "Owner", record_proc, &seen);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(desktop_find_window("Test", "Owner"), w);
  EXPECT_EQ(desktop_find_window("Test", "Other"), nullptr);
  EXPECT_EQ(desktop_find_window(nullptr, "Owner"), w);
  DWORD me = current_thread_id();
  LRESULT answer = 0;
  // The posts only queue, while the send blocks until the owner thread has run record_proc.
  // WM_QUIT goes to the thread's own queue after everything else and ends the loop below.
  std::thread t([&] {
    desktop_post_message(w, WM_USER + 1, 0, 0);
    answer = desktop_send_message(w, WM_USER, 21, 0);
    desktop_post_message(w, WM_USER + 2, 0, 0);
    desktop_post_thread_message(me, WM_QUIT, 0, 0);
  });
  MSG m;
  while (desktop_get_message(&m)) desktop_dispatch_message(&m);
  // Joining before the loop would deadlock: the worker waits inside desktop_send_message until
  // this thread looks at its queue.
  t.join();
  EXPECT_EQ(answer, 42);
  // The sent message is handled as soon as the owner looks at its queue;
  // both posts keep their order.
  ASSERT_EQ(seen.messages.size(), 3u);
  // Only the last place is fixed. WM_USER + 1 and the sent WM_USER may be handled in either order,
  // but WM_USER + 2 is posted after the send has returned.
  EXPECT_EQ(seen.messages[2], WM_USER + 2u);
  for (DWORD tid : seen.threads) EXPECT_EQ(tid, me);
  EXPECT_TRUE(desktop_destroy_window(w));
  EXPECT_FALSE(desktop_is_window(w));
  EXPECT_FALSE(desktop_post_message(w, WM_USER, 0, 0));
  EXPECT_EQ(last_error(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Windows, SendToAWindowWhoseThreadEndsReturnsZero) {
  std::atomic<HWND> w{nullptr};
  std::atomic<bool> release{false};
  // This thread owns the window because it creates it. It never pumps messages and ends without
  // destroying the window, so the end of the thread has to take the window away.
  std::thread owner([&] {
    w = desktop_create_window("Gone", "", record_proc, nullptr);
    while (!release) std::this_thread::yield();
  });
  while (!w) std::this_thread::yield();
  release = true;
  owner.join();
  // record_proc would have answered 10 for a wparam of 5, so zero shows that it did not run.
  EXPECT_EQ(desktop_send_message(w, WM_USER, 5, 0), 0);
  EXPECT_FALSE(desktop_is_window(w));
}

// Reads the time through the clock's argument, so a test moves time by changing its own variable
// and needs no real waiting.
double fake_now(void* arg) { return *static_cast<double*>(arg); }
int g_timer_calls = 0;
// Adds the timer's id instead of one, so the total also tells which timer fired: two calls for id
// 3 make 6.
void on_timer(HWND, UINT, std::uintptr_t id, DWORD) { g_timer_calls += static_cast<int>(id); }

TEST_F(Windows, TimersFireByTheDesktopClockAndRearm) {
  double now = 5000;
  desktop_clock clock{fake_now, &now};
  // The clock reads the local variable now, so it has to be taken out again before the test
  // returns.
  desktop_set_clock(&clock);
  Seen seen;
  HWND w = desktop_create_window("Timers", "", record_proc, &seen);
  // With the clock at 5000, timer 7 is due at 6000 and goes to the window procedure, as it has no
  // callback. Timer 3 is due at 5500 and calls on_timer.
  ASSERT_TRUE(desktop_set_timer(w, 7, 1000, nullptr));
  ASSERT_TRUE(desktop_set_timer(w, 3, 500, on_timer));
  MSG m;
  EXPECT_FALSE(desktop_peek_message(&m, true));
  now += 500;
  ASSERT_TRUE(desktop_peek_message(&m, true));
  desktop_dispatch_message(&m);
  EXPECT_EQ(g_timer_calls, 3);
  EXPECT_FALSE(desktop_peek_message(&m, true));  // re-armed for 500 ms later
  // At 6000 both are due: timer 7 for the first time and timer 3 again, after it was re-armed at
  // 5500.
  now += 500;
  int fired_window = 0;
  while (desktop_peek_message(&m, true)) {
    // For WM_TIMER, lparam carries the callback, so zero marks the timer meant for the window
    // procedure.
    if (!m.lparam) ++fired_window;
    desktop_dispatch_message(&m);
  }
  EXPECT_EQ(fired_window, 1);
  EXPECT_EQ(g_timer_calls, 6);
  ASSERT_EQ(seen.messages.size(), 1u);
  EXPECT_EQ(seen.messages[0], WM_TIMER);
  EXPECT_TRUE(desktop_kill_timer(w, 7));
  EXPECT_FALSE(desktop_kill_timer(w, 7));
  desktop_destroy_window(w);
  desktop_set_clock(nullptr);
}

TEST_F(Windows, ShowStateAndForegroundAreKept) {
  HWND w = desktop_create_window("IEFrame", "Quillan - Windows Internet Explorer", record_proc, nullptr);
  EXPECT_EQ(desktop_window_show_state(w), SW_SHOWNORMAL);
  // The result tells whether the window was visible before the call: true when hiding a shown
  // window, false when restoring a hidden one.
  EXPECT_TRUE(desktop_show_window(w, SW_HIDE));
  EXPECT_FALSE(desktop_show_window(w, SW_RESTORE));
  EXPECT_EQ(desktop_window_show_state(w), SW_RESTORE);
  EXPECT_TRUE(desktop_set_foreground(w));
  EXPECT_EQ(desktop_foreground(), w);
  EXPECT_EQ(desktop_window_title(w), "Quillan - Windows Internet Explorer");
  desktop_destroy_window(w);
  EXPECT_EQ(desktop_foreground(), nullptr);
}

// A dialog with a check box: the answer ticks it before the button.
INT_PTR check_proc(HDLG d, UINT message, WPARAM wparam, LPARAM) {
  // The low word of wparam holds the control's id. The box is read while the dialog is still up,
  // and the result becomes 2 when ticked and 1 when not.
  if (message == WM_COMMAND && (wparam & 0xFFFF) == IDOK)
    desktop_end_dialog(d, desktop_item_checked(d, 202) == BST_CHECKED ? 2 : 1);
  if (message == WM_COMMAND && (wparam & 0xFFFF) == IDCANCEL) desktop_end_dialog(d, 0);
  return 1;
}

TEST_F(Windows, DialogAnswersTickCheckBoxesAndEveryQuestionIsRecorded) {
  std::string path = root() + "/answers.txt";
  // Each dialog takes the next line. The word picks the button and the number after the plus sign
  // ticks that control first, so the four lines should give 2, 1, 0 and a time-out.
  qtest::write_file(path, "yes+202 Trust\nyes\nno+202\nmaybe+x\n");
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, kDesktopKey, 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  // The size of a REG_SZ value counts the terminating null, hence the extra one.
  ASSERT_EQ(reg::set_value(k, "AnswerFile", reg::REG_SZ, path.c_str(), static_cast<DWORD>(path.size() + 1)), ERROR_SUCCESS);
  reg::close_key(k);
  desktop_clear_records();
  dialog_template t{106, "Zorquin", 303, 340,
                    {{dialog_control::text, 102, "Trust this?"},
                     {dialog_control::check_box, 202, "&Always ask me"},
                     {dialog_control::button, IDOK, "Trust Server"},
                     {dialog_control::button, IDCANCEL, "Don't Trust"}}};
  EXPECT_EQ(desktop_dialog_box(t, nullptr, check_proc, 0), 2);
  EXPECT_EQ(desktop_dialog_box(t, nullptr, check_proc, 0), 1);
  EXPECT_EQ(desktop_dialog_box(t, nullptr, check_proc, 0), 0);
  // An unknown word is skipped: no answer left, a time-out.
  EXPECT_EQ(desktop_dialog_box(t, nullptr, check_proc, 0), IDTIMEOUT);
  auto records = desktop_records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].kind, "dialog 106");
  EXPECT_EQ(records[0].title, "Zorquin");
  // The recorded text joins the text and check-box captions with a line end and leaves the buttons
  // out.
  EXPECT_EQ(records[0].text, "Trust this?\n&Always ask me");
  EXPECT_EQ(records[0].answer, "yes");
  EXPECT_EQ(records[0].ticked, std::vector<int>{202});
  // The tick from the first showing does not carry over to the second.
  EXPECT_TRUE(records[1].ticked.empty());
  EXPECT_EQ(records[2].answer, "no");
  EXPECT_EQ(records[3].answer, "time-out");
}

}  // namespace
