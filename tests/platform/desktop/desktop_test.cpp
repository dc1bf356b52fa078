/*
 * Tests message boxes, session messages and dialogs that are answered from a text file instead of
 * by a user. A test writes the answers file and names it in the registry with answers(), asks its
 * questions, and then checks three things: the button returned, the lines still left in the file,
 * and the text in the log. The fixture points the logger at a file under the test's state root
 * before any question is asked. Without a configured file the same calls show how a question that
 * nobody can see is reported. Bitmaps and the desktop window are covered too.
 */
#include "platform/desktop/desktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/reg/reg.h"
#include "tests/support/state_root.h"

namespace {

using namespace plat;
namespace reg = plat::reg;

// The caller's sink: the logger, under the topic "desktop".
void log_to_logger(int rarity, int err, const char* text) { QxPrint("desktop", rarity, err, "%s", text); }

class Desktop : public qtest::StateRootTest {
 protected:
  // Sends the desktop messages to a log file of this test's own, which the tests then read as
  // evidence of what was asked.
  void SetUp() override {
    desktop_set_log_sink(log_to_logger);
    QxResetTopics();
    QxSetTopic("desktop", QX_LEVEL_INFO, 5);
    log_ = root() + "/desktop.log";
    ASSERT_EQ(QxSetLog(log_.c_str()), 1);
  }
  void TearDown() override { QxShutdown(); }

  // Reads the whole file anew on each call, so it also returns what earlier questions in the same
  // test logged.
  std::string log() { return qtest::read_file(log_); }
  // A failed ASSERT in here returns from this helper only; the calling test goes on, already
  // marked as failed.
  void set(const char* name, DWORD type, const void* data, DWORD size) {
    reg::HKEY k = nullptr;
    ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, kDesktopKey, 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(reg::set_value(k, name, type, data, size), ERROR_SUCCESS);
    reg::close_key(k);
  }
  // The stored size counts the closing NUL: "sub/a.txt" has 9 characters and is written as 10
  // bytes.
  void set_string(const char* name, const std::string& text) {
    set(name, reg::REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
  }
  void set_dword(const char* name, DWORD v) { set(name, reg::REG_DWORD, &v, 4); }
  // Configures an answers file with these lines.
  void answers(const std::string& lines) {
    qtest::write_file(answers_path(), lines);
    set_string("AnswerFile", answers_path());
  }
  std::string answers_path() { return root() + "/answers.txt"; }
  // What the questions so far have not used up.
  std::string left() { return qtest::read_file(answers_path()); }

  std::string log_;
};

// The title is fixed, and the pattern test relies on it: its last answer matches the word "Title".
int ask_box(const char* text, UINT style = MB_YESNO) { return desktop_message_box(nullptr, text, "Title", style); }

TEST_F(Desktop, AnswersAreTakenInOrderAndRemovedFromTheFile) {
  // Covers the accepted spellings: capitals and surrounding blanks do not matter, and "ok" on a
  // Yes/No box counts as yes. Comment and blank lines are passed over and stay in the file.
  answers("yes\n# a comment\n\nNO\n  timeout  \nok\n");
  EXPECT_EQ(ask_box("one"), IDYES);
  EXPECT_EQ(ask_box("two"), IDNO);
  EXPECT_EQ(ask_box("three"), IDTIMEOUT);
  EXPECT_EQ(ask_box("four"), IDYES);
  EXPECT_EQ(left(), "# a comment\n\n");
  // Nothing left: the user does not answer.
  EXPECT_EQ(ask_box("five"), IDTIMEOUT);
  std::string text = log();
  EXPECT_NE(text.find("desktop_ask: message box \"Title\" [Yes/No, time-out 0 s]:\none"), std::string::npos) << text;
  EXPECT_NE(text.find("desktop_ask: answer time-out"), std::string::npos);
}

TEST_F(Desktop, PatternTakesTheFirstLineThatApplies) {
  answers("no second question\nyes first\ncancel Title\n");
  EXPECT_EQ(ask_box("the first question"), IDYES);
  EXPECT_EQ(left(), "no second question\ncancel Title\n");
  EXPECT_EQ(ask_box("the second question"), IDNO);
  // The pattern may match the title.
  EXPECT_EQ(ask_box("anything", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(left(), "");
}

TEST_F(Desktop, UnknownAnswerWordsAreSkippedAndLogged) {
  answers("maybe\nyes\n");
  EXPECT_EQ(ask_box("q"), IDYES);
  // The unknown word is not used up; it stays in the file while the line after it answers.
  EXPECT_EQ(left(), "maybe\n");
  EXPECT_NE(log().find("line 1: unknown answer 'maybe' skipped"), std::string::npos);
}

// Maps an answer to a button the box really has: with only an OK button both "yes" and "no" give
// IDOK, and with OK and Cancel "no" gives IDCANCEL. A time-out stays IDTIMEOUT even on a box with
// one button.
TEST_F(Desktop, ButtonsFollowTheStyle) {
  struct Case {
    UINT style;
    const char* answer;
    int want;
  } cases[] = {
      {MB_OK, "yes", IDOK},          {MB_OK, "no", IDOK},           {MB_OK | MB_ICONWARNING, "ok", IDOK},
      {MB_OKCANCEL, "yes", IDOK},    {MB_OKCANCEL, "no", IDCANCEL}, {MB_YESNO, "ok", IDYES},
      {MB_YESNO, "cancel", IDNO},    {MB_YESNOCANCEL, "yes", IDYES}, {MB_OK, "timeout", IDTIMEOUT},
  };
  for (const auto& c : cases) {
    // Rewrites the file for each case, so a line left over from one case cannot answer the next.
    answers(std::string(c.answer) + "\n");
    EXPECT_EQ(ask_box("q", c.style), c.want) << c.style << " " << c.answer;
  }
}

TEST_F(Desktop, RelativeAnswerFileIsUnderTheStateRoot) {
  qtest::write_file(root() + "/sub/a.txt", "no\n");
  set_string("AnswerFile", "sub/a.txt");
  EXPECT_EQ(ask_box("q"), IDNO);
  EXPECT_EQ(qtest::read_file(root() + "/sub/a.txt"), "");
}

TEST_F(Desktop, NothingConfiguredCannotBeShown) {
  // Cleared first, so that the code read afterwards must come from this call.
  set_last_error(0);
  EXPECT_EQ(ask_box("lost question"), 0);
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  std::string text = log();
  EXPECT_NE(text.find("lost question"), std::string::npos);
  EXPECT_NE(text.find("desktop_ask: answer cannot be shown"), std::string::npos);

  std::vector<wts_session> sessions;
  ASSERT_TRUE(desktop_sessions(&sessions));
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].session_id, 0u);
  // With no answers file the console session is merely connected, not active; session 0 is listed
  // apart from it as disconnected.
  EXPECT_EQ(sessions[0].state, WTSDisconnected);
  EXPECT_EQ(sessions[1].session_id, 1u);
  EXPECT_EQ(sessions[1].station_name, "Console");
  EXPECT_EQ(sessions[1].state, WTSConnected);

  DWORD response = 0;
  // Unlike the message box, which returns 0 here, a session message succeeds and reports a
  // time-out when nobody can answer.
  ASSERT_TRUE(desktop_send_session_message(1, "T", "to nobody", MB_YESNO, 60, true, &response));
  EXPECT_EQ(response, static_cast<DWORD>(IDTIMEOUT));
  EXPECT_NE(log().find("session 1 message \"T\" [Yes/No, time-out 60 s]:\nto nobody"), std::string::npos);
}

TEST_F(Desktop, ConfiguredFileThatCannotBeReadCannotBeShown) {
  // A configured file that is missing gives the same 0 as no file at all, but the log names the
  // path.
  set_string("AnswerFile", root() + "/missing.txt");
  EXPECT_EQ(ask_box("q"), 0);
  EXPECT_NE(log().find("cannot open the answer file " + root() + "/missing.txt"), std::string::npos);
}

TEST_F(Desktop, SessionsFollowTheConsoleSetting) {
  answers("yes\nno\n");
  std::vector<wts_session> sessions;
  ASSERT_TRUE(desktop_sessions(&sessions));
  ASSERT_EQ(sessions.size(), 2u);
  // A configured answers file stands for a user at the console, so its session is now active.
  EXPECT_EQ(sessions[1].state, WTSActive);

  // Moves the console from its default number 1 to session 4; session 1 then no longer exists, as
  // the failing send further down shows.
  set_dword("ConsoleSession", 4);
  ASSERT_TRUE(desktop_sessions(&sessions));
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].session_id, 4u);
  DWORD response = 0;
  ASSERT_TRUE(desktop_send_session_message(4, "T", "m", MB_YESNO, 60, true, &response));
  EXPECT_EQ(response, static_cast<DWORD>(IDYES));
  // Without waiting the answer is not reported.
  ASSERT_TRUE(desktop_send_session_message(4, "T", "m", MB_YESNO, 60, false, &response));
  EXPECT_EQ(response, static_cast<DWORD>(IDASYNC));
  // Session 0 holds services only: nobody answers there.
  ASSERT_TRUE(desktop_send_session_message(0, "T", "m", MB_YESNO, 60, true, &response));
  EXPECT_EQ(response, static_cast<DWORD>(IDTIMEOUT));
  // The first send took "yes". Session 0 takes no answer, so an empty file shows that the send
  // without waiting used up the "no" although it reported IDASYNC.
  EXPECT_EQ(left(), "");
  set_last_error(0);
  EXPECT_FALSE(desktop_send_session_message(1, "T", "m", MB_YESNO, 60, true, &response));
  EXPECT_EQ(last_error(), ERROR_CTX_WINSTATION_NOT_FOUND);

  // With the console on session 0 there is one session in the list instead of two, and it is
  // active.
  set_dword("ConsoleSession", 0);
  ASSERT_TRUE(desktop_sessions(&sessions));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session_id, 0u);
  EXPECT_EQ(sessions[0].state, WTSActive);

  // The value has the wrong registry type; its text is not converted to a number, and the call
  // fails.
  set_string("ConsoleSession", "1");
  set_last_error(0);
  EXPECT_FALSE(desktop_sessions(&sessions));
  EXPECT_EQ(last_error(), ERROR_INVALID_DATA);
}

// A dialog procedure that records what it is sent.
struct Seen {
  std::vector<std::string> events;
  // When false, the procedure accepts a button press but leaves the dialog open.
  bool end_on_command = true;
};

INT_PTR test_proc(HDLG dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  // The Seen pointer arrives as lparam with WM_INITDIALOG only. It is stored in the dialog there,
  // and later messages fetch it back.
  Seen* seen = message == WM_INITDIALOG ? reinterpret_cast<Seen*>(lparam) : static_cast<Seen*>(desktop_dialog_data(dialog));
  switch (message) {
    case WM_INITDIALOG:
      desktop_set_dialog_data(dialog, seen);
      seen->events.push_back("init");
      EXPECT_TRUE(desktop_set_item_text(dialog, 10, "Filled in"));
      EXPECT_TRUE(desktop_show_item(dialog, 11, false));
      EXPECT_FALSE(desktop_set_item_text(dialog, 99, "no such item"));
      EXPECT_FALSE(desktop_set_item_text(dialog, IDC_STATIC, "statics have no id"));
      return TRUE;
    case WM_COMMAND:
      seen->events.push_back("command " + std::to_string(wparam & 0xFFFF));
      // Adding 100 shows that the result came from this procedure and not straight from the
      // button: IDOK is 1, so the dialog returns 101.
      if (seen->end_on_command) desktop_end_dialog(dialog, 100 + static_cast<INT_PTR>(wparam & 0xFFFF));
      return TRUE;
    case WM_DESTROY: seen->events.push_back("destroy"); return FALSE;
  }
  return FALSE;
}

// Holds one control for each way a text can be left out of the question: 11 is hidden during init,
// 12 starts invisible and 13 is empty. Control 10 gets a new text during init, so "INITIAL" must
// not show up in the log.
dialog_template test_dialog(int yes_id = IDOK, int no_id = IDCANCEL) {
  using C = dialog_control;
  return {77,
          "A Dialog",
          100,
          80,
          {{C::picture, 5, "", true},
           {C::text, IDC_STATIC, "Label:", true},
           {C::text, 10, "INITIAL", true},
           {C::text, 11, "hidden later", true},
           {C::text, 12, "never shown", false},
           {C::text, 13, "", true},
           {C::text, 14, "Last line", true},
           {C::button, yes_id, "Yes", true},
           {C::button, no_id, "No", true}}};
}

TEST_F(Desktop, DialogAsksItsVisibleTextsInOrder) {
  answers("yes\nno\n");
  dialog_template d = test_dialog();
  Seen seen;
  EXPECT_EQ(desktop_dialog_box(d, nullptr, test_proc, reinterpret_cast<LPARAM>(&seen)), 100 + IDOK);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"init", "command 1", "destroy"}));
  EXPECT_NE(log().find("desktop_ask: dialog 77 \"A Dialog\" [Yes/No, time-out 0 s]:\nLabel:\nFilled in\nLast line\n"),
            std::string::npos)
      << log();

  seen = Seen{};
  // The second answer is "no", which presses the button with the id IDCANCEL because the dialog
  // has no IDNO.
  EXPECT_EQ(desktop_dialog_box(d, nullptr, test_proc, reinterpret_cast<LPARAM>(&seen)), 100 + IDCANCEL);
  EXPECT_EQ(seen.events[1], "command 2");
}

TEST_F(Desktop, DialogButtonIdsSayWhatTheyAnswer) {
  answers("yes\nno\n");
  // With IDYES and IDNO as ids, the same two answers press those buttons instead.
  dialog_template d = test_dialog(IDYES, IDNO);
  Seen seen;
  EXPECT_EQ(desktop_dialog_box(d, nullptr, test_proc, reinterpret_cast<LPARAM>(&seen)), 100 + IDYES);
  EXPECT_EQ(desktop_dialog_box(d, nullptr, test_proc, reinterpret_cast<LPARAM>(&seen)), 100 + IDNO);
}

TEST_F(Desktop, DialogLeftOpenOrTimedOutGivesTimeout) {
  answers("timeout\nyes\n");
  dialog_template d = test_dialog();
  Seen seen;
  // A time-out sends no command, so the procedure never ends the dialog and the result lacks the
  // added 100.
  EXPECT_EQ(desktop_dialog_box(d, nullptr, test_proc, reinterpret_cast<LPARAM>(&seen)), IDTIMEOUT);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"init", "destroy"}));
  seen = Seen{};
  // Here the button is pressed, but nothing ends the dialog; it is destroyed all the same and also
  // gives IDTIMEOUT.
  seen.end_on_command = false;
  EXPECT_EQ(desktop_dialog_box(d, nullptr, test_proc, reinterpret_cast<LPARAM>(&seen)), IDTIMEOUT);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"init", "command 1", "destroy"}));
}

TEST_F(Desktop, DialogThatCannotBeShownGivesMinusOne) {
  dialog_template d = test_dialog();
  Seen seen;
  set_last_error(0);
  EXPECT_EQ(desktop_dialog_box(d, nullptr, test_proc, reinterpret_cast<LPARAM>(&seen)), -1);
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  // The dialog is still set up and torn down when it cannot be shown, which is why the log holds
  // the text that init filled in.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"init", "destroy"}));
  EXPECT_NE(log().find("Filled in"), std::string::npos);
}

TEST_F(Desktop, BitmapsLoadFromWindowsOrHostPaths) {
  // Drive C: corresponds to the directory c under the state root. The file that starts with "BM"
  // loads and the one that starts with "GIF" is refused as invalid data.
  qtest::write_file(root() + "/c/Pictures/a.bmp", "BM....");
  qtest::write_file(root() + "/c/Pictures/not.bmp", "GIF89a");
  HBITMAP a = desktop_load_bitmap("C:\\Pictures\\a.bmp");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(desktop_bitmap_path(a), "C:\\Pictures\\a.bmp");
  // A host path is accepted as well, even with a backslash in it.
  HBITMAP host = desktop_load_bitmap((root() + "/c/Pictures\\a.bmp").c_str());
  EXPECT_NE(host, nullptr);
  desktop_delete_bitmap(host);
  set_last_error(0);
  EXPECT_EQ(desktop_load_bitmap("C:\\Pictures\\not.bmp"), nullptr);
  EXPECT_EQ(last_error(), ERROR_INVALID_DATA);
  EXPECT_EQ(desktop_load_bitmap("C:\\Pictures\\none.bmp"), nullptr);
  EXPECT_EQ(last_error(), ERROR_FILE_NOT_FOUND);

  // A picture shown in a dialog is logged with its question.
  answers("yes\n");
  dialog_template d = test_dialog();
  struct Ctx {
    HBITMAP bitmap;
  } ctx{a};
  // The lambda captures nothing, since it has to convert to a plain function pointer; the bitmap
  // reaches it through lparam.
  auto proc = [](HDLG dialog, UINT message, WPARAM wparam, LPARAM lparam) -> INT_PTR {
    if (message == WM_INITDIALOG) desktop_set_item_bitmap(dialog, 5, reinterpret_cast<Ctx*>(lparam)->bitmap);
    if (message == WM_COMMAND) desktop_end_dialog(dialog, static_cast<INT_PTR>(wparam));
    return TRUE;
  };
  EXPECT_EQ(desktop_dialog_box(d, nullptr, proc, reinterpret_cast<LPARAM>(&ctx)), IDOK);
  EXPECT_NE(log().find("dialog 77 control 5 shows C:\\Pictures\\a.bmp"), std::string::npos);
  desktop_delete_bitmap(a);
}

TEST_F(Desktop, DesktopWindowAndFirstModule) {
  EXPECT_NE(desktop_window(), nullptr);
  EXPECT_EQ(desktop_window(), desktop_window());
  std::string self = desktop_first_module_path();
  // Holds only while the test binary has desktop_test in its path.
  EXPECT_NE(self.find("desktop_test"), std::string::npos) << self;
}

// Every answer is taken once, however many threads ask at once.
TEST_F(Desktop, ConcurrentQuestionsTakeEachAnswerOnce) {
  // 8 threads with 25 questions each ask 200 times. The loop below writes 100 pairs, so there are
  // exactly 200 answers.
  const int threads = 8, per_thread = 25;
  std::string lines;
  for (int i = 0; i < threads * per_thread / 2; ++i) lines += "yes\nno\n";
  answers(lines);
  std::atomic<int> yes{0}, no{0}, other{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        int r = desktop_message_box(nullptr, "q", "t", MB_YESNO);
        (r == IDYES ? yes : r == IDNO ? no : other)++;
      }
    });
  for (auto& t : pool) t.join();
  // 100 of each: an answer taken twice or lost would upset these counts or leave a time-out in
  // other.
  EXPECT_EQ(yes.load(), threads * per_thread / 2);
  EXPECT_EQ(no.load(), threads * per_thread / 2);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(left(), "");
}

}  // namespace
