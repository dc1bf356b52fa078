// Service control, the owner window, the dialogs and the control's
// show_message_box with its error_msg event.
#include "webcontrol/utils/vell_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/qxerror.h"
#include "platform/com/com.h"
#include "platform/desktop/desktop.h"
#include "platform/profile/profile.h"
#include "platform/reg/reg.h"
#include "platform/svc/svc.h"
#include "platform/sync/sync.h"
#include "tests/platform/com/recording_sink.h"
#include "tests/platform/svc/test_image.h"
#include "tests/support/state_root.h"
#include "webcontrol/control/vellclient.h"

namespace {

using namespace plat;
namespace reg = plat::reg;

// The size counts bytes, so a string caller must include its terminator, as answers() does with
// path.size() + 1. A failed ASSERT returns from this helper only, and the calling test goes on.
void set_value(const char* subkey, const char* name, DWORD type, const void* data, DWORD size) {
  reg::HKEY k = nullptr;
  ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, subkey, 0, reg::KEY_ALL_ACCESS, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(reg::set_value(k, name, type, data, size), ERROR_SUCCESS);
  reg::close_key(k);
}

void set_admin(bool admin) { ASSERT_TRUE(qtest::set_user_is_admin(admin)); }

// Each test starts with an empty list of shown dialogs, so record counts and indexes begin at
// zero. Nobody answers a dialog until the test calls answers().
class Dialogs : public qtest::StateRootTest {
 protected:
  void SetUp() override { desktop_clear_records(); }
  // Writes the script to a file under the test's root and puts its path in the desktop's registry
  // key. Each line answers one dialog, in the order the dialogs appear.
  void answers(const std::string& lines) {
    std::string path = root() + "/answers.txt";
    qtest::write_file(path, lines);
    set_value(kDesktopKey, "AnswerFile", reg::REG_SZ, path.c_str(), static_cast<DWORD>(path.size() + 1));
  }
};

TEST_F(Dialogs, AlertUserShowsOnlyDialogSeverityAndCutsLongTexts) {
  // One answer for each of the four calls, though only three dialogs are expected. Were code 24 to
  // show one by mistake, it would get an "ok" and the answer would be 1, not 0.
  answers("ok\nok\nok\nok\n");
  // A value that no outcome here produces, so the 0 below proves that AlertUser wrote the answer
  // even though it showed nothing.
  int answer = -5;
  AlertUser(24, "PPP successful", &answer, nullptr, nullptr, "/opt/quillan/libquillan.so");
  EXPECT_EQ(answer, 0);  // severity 0: nothing shown
  EXPECT_TRUE(desktop_records().empty());

  AlertUser(326, "Quillan is taking a long time to connect. Try to connect again.", &answer, nullptr, nullptr,
            "/opt/quillan/libquillan.so");
  EXPECT_EQ(answer, 1);
  AlertUser(0, "Plain text", &answer, nullptr, nullptr, "/opt/quillan/libquillan.so");
  std::string long_text(500, 'x');
  AlertUser(33, long_text.c_str(), &answer, nullptr, nullptr, "/opt/quillan/libquillan.so");
  auto r = desktop_records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].kind, "dialog 103");
  EXPECT_EQ(r[0].title, "Zorquin Quillan");
  EXPECT_EQ(r[0].text, "Quillan is taking a long time to connect. Try to connect again. (#326)");
  // Code 0 gets no number after the text, unlike 326 and 33.
  EXPECT_EQ(r[1].text, "Plain text");
  // The cut comes before the number is added: 500 characters become 384, then the six of " (#33)"
  // follow, 390 in all. Cutting last would lose the number.
  EXPECT_EQ(r[2].text, std::string(384, 'x') + " (#33)");
}

TEST_F(Dialogs, AlertUserWithNobodyAtTheDesktopAnswersMinusOne) {
  // Starts at 0 so that the -1 must come from the call. No answers() here: the missing script is
  // what stands for an empty desktop.
  int answer = 0;
  AlertUser(326, "text", &answer, nullptr, nullptr, "/opt/quillan/libquillan.so");
  EXPECT_EQ(answer, -1);
}

TEST_F(Dialogs, AskUserAnswersByButtonAndCheckBox) {
  // The check box (202) only matters together with yes, where it raises 1 to 2. With no it changes
  // nothing, and a time-out counts as no.
  struct Row {
    const char* answer_line;
    int expect;
  } rows[] = {{"yes", 1}, {"yes+202", 2}, {"no", 0}, {"no+202", 0}, {"timeout", 0}};
  std::string lines;
  for (auto& r : rows) lines += std::string(r.answer_line) + "\n";
  answers(lines);
  // Same order as the script was written in, so each row meets its own line.
  for (auto& r : rows) {
    SCOPED_TRACE(r.answer_line);
    int answer = -5;
    AskUser("Do you trust the server: gw to run the Zorquin Arbor?", &answer, nullptr, nullptr, "/x/libquillan.so");
    EXPECT_EQ(answer, r.expect);
  }
  // The collapsed dialog shows its upper part only, the question cut to 384 characters.
  std::string long_question(400, 'q');
  answers("no\n");
  int answer = 0;
  AskUser(long_question.c_str(), &answer, nullptr, nullptr, "/x/libquillan.so");
  // The dialogs of the rows above came earlier, so the last record is the one for the long
  // question.
  auto rec = desktop_records().back();
  EXPECT_EQ(rec.kind, "dialog 106");
  // This check alone is not enough: 400 q's and a newline also end in 384 q's and a newline. The
  // next one, that no run of 385 exists, proves the cut.
  EXPECT_NE(rec.text.find(std::string(384, 'q') + "\n"), std::string::npos);
  EXPECT_EQ(rec.text.find(std::string(385, 'q')), std::string::npos);
  EXPECT_EQ(rec.text.find("1. Scanning the PC"), std::string::npos);
}

TEST_F(Dialogs, OwnerWindowIsTheSecureBrowserThenTheBrowserThenAnyFrame) {
  LRESULT (*proc)(HWND, UINT, WPARAM, LPARAM) = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; };
  EXPECT_EQ(Find_ActiveX_Window("Portal"), nullptr);
  // Windows are added from the least preferred to the most preferred, so each new one has to win
  // over those already open.
  HWND any = desktop_create_window("IEFrame", "Some page", proc, nullptr);
  EXPECT_EQ(Find_ActiveX_Window("Portal"), any);
  HWND ie7 = desktop_create_window("IEFrame", "Quillan - Windows Internet Explorer", proc, nullptr);
  EXPECT_EQ(Find_ActiveX_Window(nullptr), ie7);
  HWND ie6 = desktop_create_window("IEFrame", "Quillan - Microsoft Internet Explorer", proc, nullptr);
  EXPECT_EQ(Find_ActiveX_Window(nullptr), ie6);
  HWND tarn = desktop_create_window("Tarnframe", "Portal", proc, nullptr);
  EXPECT_EQ(Find_ActiveX_Window("Portal"), tarn);
  EXPECT_EQ(Find_ActiveX_Window(nullptr), ie6);  // without a title the secure browser is not looked for
  // Destroyed by hand so that no later search for an owner window can find them.
  for (HWND w : {any, ie7, ie6, tarn}) desktop_destroy_window(w);
}

TEST(ServiceNames, StatesAndSeverities) {
  // The last row is no known state: the name then falls back to a text holding the number itself.
  const std::pair<DWORD, const char*> states[] = {{1, "stopped"}, {2, "starting"}, {3, "stopping"}, {4, "running"},
                                                  {5, "continue is pending"}, {6, "pause is pending"}, {7, "paused"},
                                                  {9, "unknown code: 9"}};
  for (auto& [s, name] : states) EXPECT_STREQ(service_state_name(s), name);
  for (int balloon : {24, 28, 49, 50, 51, 302, 303, 452, 455}) EXPECT_EQ(message_severity(balloon), 0) << balloon;
  // Message code 0 is not severity 0. It gives 2, which is why the plain text with code 0 gets a
  // dialog.
  for (int dialog : {25, 323, 326, 500, 999, 0}) EXPECT_EQ(message_severity(dialog), 2) << dialog;
}

// ---- The service manager through a real service image.

// Time passes while the service gets on: each wait lets the service's own
// process run until its state settles (bounded), and is counted.
std::vector<DWORD> g_waits;
// Never sleeps for ms, only records it. It returns at once when the service is in neither pending
// state, and also when it cannot be opened or queried.
void settle(DWORD ms) {
  g_waits.push_back(ms);
  SvcHandle m = svc_open_manager(nullptr, nullptr, SC_MANAGER_CONNECT);
  SvcHandle s = m ? svc_open(m, VELL_SERVICE_NAME, SERVICE_QUERY_STATUS) : nullptr;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  service_status st{};
  while (s && svc_query_status(s, &st) &&
         (st.current_state == SERVICE_START_PENDING || st.current_state == SERVICE_STOP_PENDING) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  if (s) svc_close(s);
  if (m) svc_close(m);
}

// Registers a real service image for each test and removes it afterwards. The control's waits go
// through settle(), so tests can count them and need not sit out the full times.
class Service : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    QxSetTopic("protocols", QX_LEVEL_INFO, 5);  // the steps show in a failure's output
    g_waits.clear();
    vell_set_wait(settle);
    // Must come before the manager is opened with full access, since an earlier test may have
    // changed the setting.
    set_admin(true);
    scm_ = svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
    std::string image = qtest::install_test_image(root(), QTEST_SVC_IMAGE) + " service";
    svc_ = svc_create(scm_, VELL_SERVICE_NAME, "Zorquin Quillan", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr,
                      nullptr);
    ASSERT_NE(svc_, nullptr) << last_error();
  }
  void TearDown() override {
    // Some tests end without administrator rights and with the service running, and the stop below
    // needs them back.
    set_admin(true);
    service_status st{};
    if (svc_query_status(svc_, &st) && st.current_state != SERVICE_STOPPED) {
      svc_control(svc_, SERVICE_CONTROL_STOP, &st);
      // Waits for the stop to finish before the service is deleted. The 0 it records is dropped by
      // the next SetUp.
      settle(0);
    }
    svc_delete(svc_);
    svc_close(svc_);
    svc_close(scm_);
    vell_set_wait(nullptr);
  }
  // A failed query reports a test failure and returns 0 from the zeroed struct, which equals
  // neither the stopped nor the running state.
  DWORD state() {
    service_status st{};
    EXPECT_TRUE(svc_query_status(svc_, &st));
    return st.current_state;
  }
  SvcHandle scm_ = nullptr, svc_ = nullptr;
};

TEST_F(Service, StartThenStartAgainThenStop) {
  EXPECT_EQ(Start_Service(VELL_SERVICE_NAME, 30000, 90), 1);
  EXPECT_EQ(state(), SERVICE_RUNNING);
  // Already running: the start attempts end at the already-running error.
  g_waits.clear();
  EXPECT_EQ(Start_Service(VELL_SERVICE_NAME, 30000, 90), 1);
  EXPECT_TRUE(g_waits.empty());
  EXPECT_EQ(Stop_Service(VELL_SERVICE_NAME, 30000, 90), 1);
  EXPECT_EQ(state(), SERVICE_STOPPED);
  // The total time is divided by the number of checks in whole numbers: 30000 / 90 gives 333 ms.
  // The list was cleared before the second start, which added nothing, so these waits belong to
  // the stop.
  for (DWORD w : g_waits) EXPECT_EQ(w, 30000u / 90);
}

TEST_F(Service, WithoutAdministratorNothingIsStartedOrStoppedAndStopDoesNotClaimSuccess) {
  set_admin(false);
  EXPECT_EQ(Start_Service(VELL_SERVICE_NAME, 3000, 3), 0);
  EXPECT_EQ(state(), SERVICE_STOPPED);
  // The service has to be running before the refused stop can show that it leaves it so.
  set_admin(true);
  ASSERT_EQ(Start_Service(VELL_SERVICE_NAME, 3000, 3), 1);
  set_admin(false);
  EXPECT_EQ(Stop_Service(VELL_SERVICE_NAME, 3000, 3), 0);
  EXPECT_EQ(state(), SERVICE_RUNNING);
}

TEST_F(Service, AMissingServiceIsNotStartedOrStopped) {
  EXPECT_EQ(Start_Service("NoSuchService", 3000, 3), 0);
  EXPECT_EQ(Stop_Service("NoSuchService", 3000, 3), 0);
  // Stopped already: the stop control fails 11 times (10 pauses between),
  // then the first check finds it stopped.
  EXPECT_EQ(Stop_Service(VELL_SERVICE_NAME, 3000, 3), 1);
  // The list is not cleared after the two calls for the missing service, so exactly 10 also shows
  // that those gave up without waiting.
  EXPECT_EQ(g_waits.size(), 10u);
}

// Both conditions are needed, a running service and an existing event. The checks go through
// neither, event only, both, and service only.
TEST_F(Service, RunningNeedsTheServiceNotJustItsEventName) {
  EXPECT_FALSE(Service_Running());  // no event
  // Another process takes the event's name before the service runs.
  HANDLE squatter = create_event(nullptr, TRUE, FALSE, "Global\\Quillan");
  ASSERT_NE(squatter, nullptr);
  EXPECT_FALSE(Service_Running());
  ASSERT_EQ(Start_Service(VELL_SERVICE_NAME, 3000, 3), 1);
  EXPECT_TRUE(Service_Running());
  // The last check relies on this handle being the one that keeps the event's name alive.
  close_handle(squatter);
  EXPECT_FALSE(Service_Running());  // running, but its event is gone
}

// ---- show_message_box and the error_msg event.

TEST_F(Dialogs, ShowMessageBoxOffersErrorMsgToThePageFirst) {
  ASSERT_EQ(com_initialize(), S_OK);
  answers("ok\n");
  auto* control = new CVellClient();
  IConnectionPoint* cp = nullptr;
  ASSERT_EQ(control->FindConnectionPoint(DIID__IVellClientEvents, &cp), S_OK);
  // Lives on the stack, so it has to be unadvised before the test returns.
  qtest::RecordingSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);
  int result = 0;
  // Severity 0: a balloon, no event and no dialog.
  control->show_message_box(50, "User is Connected.", &result);
  EXPECT_TRUE(sink.calls.empty());
  // The page handles it (6): no dialog.
  sink.answer = 6;
  control->show_message_box(326, "Quillan is taking a long time to connect. Try to connect again.", &result);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].id, 4);
  EXPECT_EQ(sink.calls[0].args, (std::vector<std::int32_t>{0, 326}));  // kind first, then the code
  EXPECT_TRUE(desktop_records().empty());
  // The page does not: the dialog.
  sink.answer = 0;
  control->show_message_box(326, "Quillan is taking a long time to connect. Try to connect again.", &result);
  // One record after three calls: neither the balloon nor the message the page handled left any.
  ASSERT_EQ(desktop_records().size(), 1u);
  EXPECT_EQ(desktop_records()[0].text, "Quillan is taking a long time to connect. Try to connect again. (#326)");
  EXPECT_EQ(control->OpenHelp(), 0);
  // The two offers of message 326 are already in the list, so the help event is read from its end.
  EXPECT_EQ(sink.calls.back().id, 1);
  // Taken down in reverse: the sink is disconnected while the connection point still exists, then
  // both references are released, and COM is closed last.
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
  cp->Release();
  control->Release();
  com_uninitialize();
}

TEST_F(Dialogs, ProcessInfoFindsTheHostImage) {
  vell_module_record host, own;
  Get_Process_Info(&host, &own);
  EXPECT_NE(host.path.find("vell_utils_test"), std::string::npos) << host.path;
  EXPECT_TRUE(own.path.empty());  // the control's module is not loaded here
}

}  // namespace
