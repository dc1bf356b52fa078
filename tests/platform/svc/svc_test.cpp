// The service manager driven against a real service image (svc_image):
// records, starts, the status a querying process sees, controls, crashes,
// deletion and the start time-out.
#include "platform/svc/svc.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/reg/reg.h"
#include "platform/sync/sync.h"
#include "tests/platform/svc/test_image.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace plat {
namespace {

// Drives the service manager through its svc_ calls and checks what comes back: status,
// last_error, registry records and the image's log. The fixture links in the test image, makes the
// user an administrator and opens scm_, the manager handle behind create and open. Service handles
// collect in handles_, so that TearDown can kill a process left running and close them. Tests that
// need a passing state start the image with "steps" and query between reached and go of Steps;
// others poll with wait_for. A start argument goes to svc_start, while the mode word is part of
// the image path.
constexpr const char* kImage = "\"C:\\Program Files\\Quillan Test\\svc image.exe\"";
constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN |
                            SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_SESSIONCHANGE;


// Packs each value as four bytes, lowest first, as REG_DWORD data and the control structures lie
// in little-endian memory: dwords({0x110}) gives 10 01 00 00.
std::string dwords(std::initializer_list<DWORD> values) {
  std::string out;
  for (DWORD v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

class Svc : public qtest::StateRootTest {
 protected:
  void SetUp() override {
    // create builds its command lines from kImage, not from this result, so the two have to name
    // the same path.
    ASSERT_EQ(qtest::install_test_image(root(), SVC_IMAGE), kImage);
    // Has to come before the open: a user who is not an administrator is refused
    // SC_MANAGER_ALL_ACCESS with ERROR_ACCESS_DENIED.
    ASSERT_TRUE(qtest::set_user_is_admin(true));
    scm_ = svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }

  void TearDown() override {
    // Ends what a failed test left running.
    for (SvcHandle h : handles_) {
      service_status_process s{};
      // A process id of 0 must not get to kill, which would take it as the caller's own process
      // group. If the query fails, as on a handle without SERVICE_QUERY_STATUS, nothing is killed
      // and the handle is just closed.
      if (svc_query_status_ex(h, &s) && s.process_id) kill(static_cast<pid_t>(s.process_id), SIGKILL);
      svc_close(h);
    }
    svc_close(scm_);
  }

  // `deps` is a list of names, each ended by a NUL, with one more NUL to end the list. A literal
  // such as "QTGhost\0" has both, the second being the literal's own terminator. A failure is
  // recorded but does not end the test, so the result can be null.
  SvcHandle create(const char* name, const std::string& mode = "service", const char* deps = nullptr,
                   DWORD type = SERVICE_WIN32_OWN_PROCESS) {
    // The quotes inside kImage keep the blanks of the path apart from the blank before the mode
    // word.
    std::string path = std::string(kImage) + " " + mode;
    SvcHandle h = svc_create(scm_, name, nullptr, SERVICE_ALL_ACCESS, type, SERVICE_DEMAND_START,
                             SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, deps, nullptr, nullptr);
    EXPECT_NE(h, nullptr) << name << ": " << last_error();
    if (h) handles_.push_back(h);
    return h;
  }

  // Reports no failure itself: the caller checks for null. Only handles that were really opened
  // are kept for TearDown.
  SvcHandle open(const char* name, DWORD access = SERVICE_ALL_ACCESS) {
    SvcHandle h = svc_open(scm_, name, access);
    if (h) handles_.push_back(h);
    return h;
  }

  bool start(SvcHandle h, std::vector<const char*> args = {}) {
    return svc_start(h, static_cast<DWORD>(args.size()), args.data());
  }

  // On failure the test goes on with an all-zero status, which matches no service state, as
  // SERVICE_STOPPED is already 1.
  service_status_process query(SvcHandle h) {
    service_status_process s{};
    EXPECT_TRUE(svc_query_status_ex(h, &s)) << last_error();
    return s;
  }

  // Waits (bounded, as a safety net) until the service reads `state`.
  service_status_process wait_for(SvcHandle h, DWORD state) {
    service_status_process s{};
    // 2000 tries with 10 ms between them give up after about 20 seconds. The last status seen is
    // still returned, so the caller's own checks show how far the service got.
    for (int i = 0; i < 2000; ++i) {
      s = query(h);
      if (s.current_state == state) return s;
      usleep(10000);
    }
    ADD_FAILURE() << "state " << s.current_state << ", wanted " << state;
    return s;
  }

  // Expects the reply to the control itself to read stopped already, so callers go on without a
  // wait_for.
  void stop(SvcHandle h) {
    service_status s{};
    EXPECT_TRUE(svc_control(h, SERVICE_CONTROL_STOP, &s)) << last_error();
    EXPECT_EQ(s.current_state, SERVICE_STOPPED);
  }

  std::string log_of(const std::string& name) { return qtest::read_file(root() + "/" + name + ".log"); }

  // The ASSERTs leave only this helper, not the calling test. The time is in milliseconds and has
  // to be set before the start it should affect.
  void set_pipe_timeout(DWORD ms) {
    reg::HKEY k;
    ASSERT_EQ(reg::create_key(reg::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control", 0, reg::KEY_ALL_ACCESS,
                              &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(reg::set_value(k, "ServicesPipeTimeout", reg::REG_DWORD, &ms, 4), ERROR_SUCCESS);
    reg::close_key(k);
  }

  // A value of a service record: its type and bytes; false when missing.
  bool record_value(const std::string& name, const char* value, DWORD* type, std::string* data) {
    reg::HKEY k;
    std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name;
    // The registry calls return an error code, so any value but 0 (ERROR_SUCCESS) means the key
    // could not be opened.
    if (reg::open_key(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_READ, &k)) return false;
    char buf[2048];
    // Goes in as the room in buf and comes back as the length of the value.
    DWORD size = sizeof buf;
    DWORD e = reg::query_value(k, value, type, buf, &size);
    reg::close_key(k);
    if (e) return false;
    // Keeps terminating NULs, so expected values have to spell them out: "LocalSystem" is stored
    // as 12 bytes, not 11.
    data->assign(buf, size);
    return true;
  }

  // Looks at the registry key itself, not through the manager, so it tells a record that is gone
  // from one that is only marked for deletion.
  bool record_exists(const std::string& name) {
    reg::HKEY k;
    std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name;
    if (reg::open_key(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_READ, &k)) return false;
    reg::close_key(k);
    return true;
  }

  SvcHandle scm_ = nullptr;
  // TearDown closes what is in here, so a test that calls svc_create directly adds its handle by
  // hand, and a handle the test closes itself stays out.
  std::vector<SvcHandle> handles_;
};

using Steps = qtest::ServiceSteps;

// The gate holds the image after each report, so the short-lived pending states stand still while
// they are queried.
TEST_F(Svc, QueryingProcessSeesEveryStepFromStartToStop) {
  SvcHandle h = create("QTSeq");
  // Made before the start, so both named events exist before the image runs.
  Steps steps("QTSeq");
  // The two numbers come back after the stop: 1066 is ERROR_SERVICE_SPECIFIC_ERROR, the
  // win32_exit_code, and 5 the service-specific code.
  ASSERT_TRUE(start(h, {"steps", "exit=1066,5"})) << last_error();

  struct Expect {
    DWORD state, accepted, check_point, wait_hint;
  };
  // One row for each report: the check point counts 1, 2 while the start is pending and falls back
  // to 0 with the wait hint once running. No control is accepted before that.
  const Expect starting[] = {{SERVICE_START_PENDING, 0, 1, 3000},
                             {SERVICE_START_PENDING, 0, 2, 3000},
                             {SERVICE_RUNNING, kAccepted, 0, 0}};
  DWORD pid = 0;
  for (const Expect& e : starting) {
    ASSERT_TRUE(steps.reached());
    service_status_process s = query(h);
    EXPECT_EQ(s.service_type, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(s.current_state, e.state);
    EXPECT_EQ(s.controls_accepted, e.accepted);
    EXPECT_EQ(s.check_point, e.check_point);
    EXPECT_EQ(s.wait_hint, e.wait_hint);
    EXPECT_EQ(s.win32_exit_code, 0u);
    EXPECT_NE(s.process_id, 0u);
    // Signal 0 sends nothing; it only asks whether the process exists.
    EXPECT_EQ(kill(static_cast<pid_t>(s.process_id), 0), 0);
    // The first pass has no earlier id to compare with; the later ones check that the same process
    // is still behind the service.
    if (pid) {
      EXPECT_EQ(s.process_id, pid);
    }
    pid = s.process_id;
    // Comes after the checks, since from here on the image may replace the status they read.
    steps.go();
  }
  // STOP blocks in the handler until the service-main has reported stopped,
  // so it is sent from another thread while this one follows the steps.
  service_status stopped{};
  // The thread writes stop_ok and stopped, so they are read only after the join.
  BOOL stop_ok = FALSE;
  std::thread stopper([&] { stop_ok = svc_control(h, SERVICE_CONTROL_STOP, &stopped); });
  const Expect stopping[] = {{SERVICE_STOP_PENDING, 0, 1, 5000}, {SERVICE_STOP_PENDING, 0, 2, 5000}};
  for (const Expect& e : stopping) {
    ASSERT_TRUE(steps.reached());
    service_status_process s = query(h);
    EXPECT_EQ(s.current_state, e.state);
    EXPECT_EQ(s.check_point, e.check_point);
    EXPECT_EQ(s.wait_hint, e.wait_hint);
    EXPECT_EQ(s.process_id, pid);
    steps.go();
  }
  stopper.join();
  EXPECT_TRUE(stop_ok) << last_error();
  EXPECT_EQ(stopped.current_state, SERVICE_STOPPED);
  service_status_process s = query(h);
  EXPECT_EQ(s.current_state, SERVICE_STOPPED);
  EXPECT_EQ(s.win32_exit_code, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(s.service_specific_exit_code, 5u);
  EXPECT_EQ(s.process_id, 0u);
  EXPECT_EQ(s.controls_accepted, 0u);
  // The dispatcher returned and the image ended.
  int alive = 0;
  while (kill(static_cast<pid_t>(pid), 0) == 0 && ++alive < 2000) usleep(10000);
  // kill still succeeds on a process that has ended but was not reaped, so its failure shows that
  // the process is gone altogether.
  EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);
}

TEST_F(Svc, StartFailureShowsItsExitCodes) {
  SvcHandle h = create("QTFail");
  // The start itself succeeds: the service fails only after it was launched, and the failure shows
  // in its status, hence the wait.
  ASSERT_TRUE(start(h, {"fail=42"})) << last_error();
  service_status_process s = wait_for(h, SERVICE_STOPPED);
  EXPECT_EQ(s.win32_exit_code, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(s.service_specific_exit_code, 42u);
  EXPECT_EQ(s.process_id, 0u);
  service_status c{};
  EXPECT_FALSE(svc_control(h, SERVICE_CONTROL_INTERROGATE, &c));
  EXPECT_EQ(last_error(), ERROR_SERVICE_NOT_ACTIVE);
  // c began as zeros and SERVICE_STOPPED is 1, so the refused control did fill in the status.
  EXPECT_EQ(c.current_state, SERVICE_STOPPED);
}

TEST_F(Svc, ImageRunByHandCannotReachTheManager) {
  std::string out;
  std::string image = std::string("\"") + SVC_IMAGE + "\" service";
  // Without the variable the image has no manager to talk to. 1063 is
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, and the image ends with exit code 1.
  EXPECT_EQ(qtest::shell("env -u QUILLAN_SERVICE_CONTROL " + image, &out), 1);
  EXPECT_EQ(out, "dispatcher failed: 1063\n");
  // Named, but nobody listens there.
  EXPECT_EQ(qtest::shell("QUILLAN_SERVICE_CONTROL=" + root() + "/none.sock " + image, &out), 1);
  EXPECT_EQ(out, "dispatcher failed: 1063\n");
}

// The whole log is compared after each control, which shows that it arrived once, in order and
// with nothing else. There is no wait before the log is read, so the handler must have written its
// line by the time the control call returns.
TEST_F(Svc, ControlsReachTheHandlerWithTheirCodesAndData) {
  SvcHandle h = create("QTCtl");
  ASSERT_TRUE(start(h)) << last_error();
  wait_for(h, SERVICE_RUNNING);

  std::string setting(16, '\x11');  // POWERBROADCAST_SETTING: GUID, length, data
  // After the 16 GUID bytes come the length 4 and the data 0x01020304, 24 bytes in all. The log
  // shows them lowest byte first: 04000000 04030201.
  setting += dwords({4, 0x01020304});
  // The structure's size of 8 bytes, then session 3, logged as 08000000 03000000.
  const std::string session = dwords({8, 3});  // WTSSESSION_NOTIFICATION
  // `logged` is the control code, the event type and the data in hex. With no data the blank after
  // the event type remains, so "control 4 0 " ends in one.
  struct Case {
    DWORD control, event_type;
    std::string data;
    DWORD state_after;
    const char* logged;
  };
  const Case cases[] = {
      {SERVICE_CONTROL_INTERROGATE, 0, "", SERVICE_RUNNING, "control 4 0 "},
      {SERVICE_CONTROL_PAUSE, 0, "", SERVICE_PAUSED, "control 2 0 "},
      {SERVICE_CONTROL_CONTINUE, 0, "", SERVICE_RUNNING, "control 3 0 "},
      {SERVICE_CONTROL_SHUTDOWN, 0, "", SERVICE_RUNNING, "control 5 0 "},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMQUERYSUSPEND, "", SERVICE_RUNNING, "control 13 0 "},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, "", SERVICE_RUNNING, "control 13 4 "},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, "", SERVICE_RUNNING, "control 13 7 "},
      {SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, setting, SERVICE_RUNNING,
       "control 13 32787 111111111111111111111111111111110400000004030201"},
      {SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOCK, session, SERVICE_RUNNING, "control 14 7 0800000003000000"},
      {200, 0, "", SERVICE_RUNNING, "control 200 0 "},
  };
  std::string expected_log;
  // The order of the cases counts: each starts from the state the one before it left, so CONTINUE
  // has to follow PAUSE to bring the service back to running.
  for (const Case& c : cases) {
    service_status s{};
    EXPECT_TRUE(svc_control_ex(h, c.control, c.event_type, c.data.data(), static_cast<DWORD>(c.data.size()), &s))
        << c.control << ": " << last_error();
    EXPECT_EQ(s.current_state, c.state_after) << c.control;
    expected_log += std::string(c.logged) + "\n";
    EXPECT_EQ(log_of("QTCtl"), expected_log) << c.control;
  }

  // Refusals: what the handler answers, what the service does not accept,
  // codes that are no control; none reaches a handler that logs it, but 201.
  service_status s{};
  // 201 does get to the handler, and the 1234 it answers comes back as the caller's last error;
  // 200 above was answered with success.
  EXPECT_FALSE(svc_control(h, 201, &s));
  EXPECT_EQ(last_error(), 1234u);
  expected_log += "control 201 0 \n";
  // kAccepted has no SERVICE_ACCEPT_PARAMCHANGE, so this is refused without a line in the log, yet
  // the current status is still filled in.
  EXPECT_FALSE(svc_control(h, SERVICE_CONTROL_PARAMCHANGE, &s));
  EXPECT_EQ(last_error(), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(s.current_state, SERVICE_RUNNING);
  // Codes from 128 to 255 are free for a service's own use; 127 and 256 lie just outside that
  // range.
  for (DWORD bad : {0u, 16u, 127u, 256u}) {
    EXPECT_FALSE(svc_control(h, bad, &s)) << bad;
    EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER) << bad;
  }
  EXPECT_EQ(log_of("QTCtl"), expected_log);

  stop(h);
  EXPECT_EQ(log_of("QTCtl"), expected_log + "control 1 0 \n");
  EXPECT_FALSE(svc_control(h, SERVICE_CONTROL_INTERROGATE, &s));
  EXPECT_EQ(last_error(), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(Svc, ImageThatDiesReadsAsStoppedAndStartsAgain) {
  SvcHandle h = create("QTCrash");
  {
    // The block closes the step events before the second start, which runs without "steps".
    Steps steps("QTCrash");
    ASSERT_TRUE(start(h, {"steps", "crash"})) << last_error();
    // The same three reports as in a normal start: two pending, then running. The last go lets the
    // image crash.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(steps.reached());
      steps.go();
    }
    service_status_process s = wait_for(h, SERVICE_STOPPED);
    // The image reported no stop, so this code comes from the manager, which saw the process end.
    EXPECT_EQ(s.win32_exit_code, ERROR_PROCESS_ABORTED);
    EXPECT_EQ(s.process_id, 0u);
    EXPECT_EQ(s.controls_accepted, 0u);
    service_status c{};
    EXPECT_FALSE(svc_control(h, SERVICE_CONTROL_STOP, &c));
    EXPECT_EQ(last_error(), ERROR_SERVICE_NOT_ACTIVE);
  }
  // The handle outlives the crash: the same one starts the service again.
  ASSERT_TRUE(start(h)) << last_error();
  wait_for(h, SERVICE_RUNNING);
  stop(h);
}

TEST_F(Svc, CreateWritesTheRecordsWindowsWrites) {
  // svc_create would also accept the name of a missing service, but h is started further down and
  // then needs a real one.
  SvcHandle dep = create("QTDep");
  std::string path = std::string(kImage) + " service";
  // The "+" marks a group: "QTDep" goes to DependOnService and "QTGroup", without the sign, to
  // DependOnGroup.
  SvcHandle h = svc_create(scm_, "QTRec", "Quillan Test Record", SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                           SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, "QTDep\0+QTGroup\0", nullptr, nullptr);
  ASSERT_NE(h, nullptr) << last_error();
  handles_.push_back(h);
  ASSERT_TRUE(svc_set_description(h, "A test service."));
  const service_action restart{SC_ACTION_RESTART, 500};
  // In order: the reset period of 86400 seconds (one day), the reboot message, no command, and one
  // action, a restart after 500 ms.
  const service_failure_actions fa{86400, "Quillan produced unrecoverable error.", nullptr, 1, &restart};
  ASSERT_TRUE(svc_set_failure_actions(h, &fa)) << last_error();

  struct Value {
    const char* name;
    DWORD type;
    std::string data;
  };
  // Strings with NULs inside are given with their length, as std::string would otherwise stop at
  // the first one: "QTDep\0\0" is 7 bytes, five letters, the NUL of the name and the NUL of the
  // list. Type 0x110 is own process (0x10) with interactive (0x100). FailureActions holds numbers
  // only, with 0 where the two strings would be; the reboot message has a value of its own.
  const Value values[] = {
      {"Type", reg::REG_DWORD, dwords({0x110})},
      {"Start", reg::REG_DWORD, dwords({2})},
      {"ErrorControl", reg::REG_DWORD, dwords({1})},
      {"ImagePath", reg::REG_EXPAND_SZ, path + std::string(1, '\0')},
      {"DisplayName", reg::REG_SZ, std::string("Quillan Test Record\0", 20)},
      {"DependOnService", reg::REG_MULTI_SZ, std::string("QTDep\0\0", 7)},
      {"DependOnGroup", reg::REG_MULTI_SZ, std::string("QTGroup\0\0", 9)},
      {"ObjectName", reg::REG_SZ, std::string("LocalSystem\0", 12)},
      {"Description", reg::REG_SZ, std::string("A test service.\0", 16)},
      {"RebootMessage", reg::REG_SZ, std::string("Quillan produced unrecoverable error.") + std::string(1, '\0')},
      {"FailureActions", reg::REG_BINARY, dwords({86400, 0, 0, 1, 20, SC_ACTION_RESTART, 500})},
  };
  for (const Value& v : values) {
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(record_value("QTRec", v.name, &type, &data)) << v.name;
    EXPECT_EQ(type, v.type) << v.name;
    EXPECT_EQ(data, v.data) << v.name;
  }
  DWORD type;
  std::string data;
  // What was passed as null leaves no value at all, not an empty one.
  EXPECT_FALSE(record_value("QTRec", "FailureCommand", &type, &data));
  EXPECT_FALSE(record_value("QTRec", "Group", &type, &data));
  // qreg shows the record.
  std::string out;
  ASSERT_EQ(qtest::shell(std::string(QTEST_BINARY_DIR) + "/tools/qreg/qreg query "
                         "'HKLM\\SYSTEM\\CurrentControlSet\\Services\\QTRec' ImagePath", &out), 0);
  EXPECT_NE(out.find("svc image.exe"), std::string::npos) << out;

  // The image starts through the quoted path with blanks, its dependency
  // first; the dependency cannot stop while QTRec runs.
  ASSERT_TRUE(start(h)) << last_error();
  // Read without a wait: the start of h returns only after its dependency is running.
  EXPECT_EQ(query(dep).current_state, SERVICE_RUNNING);
  wait_for(h, SERVICE_RUNNING);
  service_status s{};
  EXPECT_FALSE(svc_control(dep, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(last_error(), ERROR_DEPENDENT_SERVICES_RUNNING);
  // h has to stop first; until then the stop of dep is refused, as just checked.
  stop(h);
  stop(dep);

  // An update of the binary path leaves the rest.
  ASSERT_TRUE(svc_change_config(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, "C:\\other.exe", nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(record_value("QTRec", "ImagePath", &type, &data));
  EXPECT_EQ(data, std::string("C:\\other.exe\0", 13));
  // SERVICE_NO_CHANGE and the null arguments leave their values alone, so Type still reads as it
  // was created.
  ASSERT_TRUE(record_value("QTRec", "Type", &type, &data));
  EXPECT_EQ(data, dwords({0x110}));
}

TEST_F(Svc, CreateRefusesWhatWindowsRefuses) {
  ASSERT_NE(create("QTOne"), nullptr);
  // One character over the longest service name allowed, 256.
  const std::string long_name(257, 'n');
  struct Case {
    const char* name;
    const char* display;
    DWORD type, start;
    const char* path;
    const char* deps;
    const char* account;
    DWORD error;
  };
  const char* p = "C:\\x.exe";
  const DWORD own = SERVICE_WIN32_OWN_PROCESS;
  // Each row breaks one rule. Start type 5 is one past SERVICE_DISABLED, the highest. "QTTWO"
  // makes the service depend on itself, "qtone" clashes with QTOne, and the display name "QTONE"
  // clashes with that service's key name, all three regardless of case.
  const Case cases[] = {
      {"", nullptr, own, SERVICE_DEMAND_START, p, nullptr, nullptr, ERROR_INVALID_NAME},
      {"a\\b", nullptr, own, SERVICE_DEMAND_START, p, nullptr, nullptr, ERROR_INVALID_NAME},
      {"a/b", nullptr, own, SERVICE_DEMAND_START, p, nullptr, nullptr, ERROR_INVALID_NAME},
      {long_name.c_str(), nullptr, own, SERVICE_DEMAND_START, p, nullptr, nullptr, ERROR_INVALID_NAME},
      {"QTTwo", nullptr, 0x40, SERVICE_DEMAND_START, p, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"QTTwo", nullptr, SERVICE_KERNEL_DRIVER | SERVICE_INTERACTIVE_PROCESS, SERVICE_DEMAND_START, p, nullptr,
       nullptr, ERROR_INVALID_PARAMETER},
      {"QTTwo", nullptr, own | SERVICE_INTERACTIVE_PROCESS, SERVICE_DEMAND_START, p, nullptr, ".\\someone",
       ERROR_INVALID_PARAMETER},
      {"QTTwo", nullptr, own, SERVICE_BOOT_START, p, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"QTTwo", nullptr, own, 5, p, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"QTTwo", nullptr, own, SERVICE_DEMAND_START, nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"QTTwo", nullptr, own, SERVICE_DEMAND_START, p, "QTTWO\0", nullptr, ERROR_CIRCULAR_DEPENDENCY},
      {"qtone", nullptr, own, SERVICE_DEMAND_START, p, nullptr, nullptr, ERROR_SERVICE_EXISTS},
      {"QTTwo", "QTONE", own, SERVICE_DEMAND_START, p, nullptr, nullptr, ERROR_DUPLICATE_SERVICE_NAME},
  };
  for (const Case& c : cases) {
    SvcHandle h = svc_create(scm_, c.name, c.display, SERVICE_ALL_ACCESS, c.type, c.start, SERVICE_ERROR_NORMAL,
                             c.path, nullptr, nullptr, c.deps, c.account, nullptr);
    EXPECT_EQ(h, nullptr) << c.name;
    EXPECT_EQ(last_error(), c.error) << c.name;
  }
  // A refused create leaves no part of a record behind.
  EXPECT_FALSE(record_exists("QTTwo"));
  SvcHandle h = svc_open(scm_, "QTTwo", SERVICE_QUERY_STATUS);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
  // A subkey path is not a service name.
  EXPECT_EQ(svc_open(scm_, "QTOne\\Parameters", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(last_error(), ERROR_INVALID_NAME);
  // Names match in any case; a service never started says so.
  SvcHandle one = open("QTONE", SERVICE_QUERY_STATUS);
  ASSERT_NE(one, nullptr);
  service_status_process s = query(one);
  EXPECT_EQ(s.current_state, SERVICE_STOPPED);
  EXPECT_EQ(s.win32_exit_code, ERROR_SERVICE_NEVER_STARTED);
}

TEST_F(Svc, DependenciesStartFirstOrFailAsWindowsReports) {
  // Creating a service with a missing dependency works; only the start looks for it.
  SvcHandle missing = create("QTNeedsGhost", "service", "QTGhost\0");
  EXPECT_FALSE(start(missing));
  EXPECT_EQ(last_error(), ERROR_SERVICE_DEPENDENCY_DELETED);

  // The handle is not needed here, as create has already kept it for TearDown.
  create("QTDies", "exit");
  SvcHandle on_dies = create("QTNeedsDies", "service", "QTDies\0");
  EXPECT_FALSE(start(on_dies));
  EXPECT_EQ(last_error(), ERROR_SERVICE_DEPENDENCY_FAIL);
  // The start stopped at the dependency, so the service itself still counts as never started.
  EXPECT_EQ(query(on_dies).win32_exit_code, ERROR_SERVICE_NEVER_STARTED);

  // Neither create can see the cycle coming from the other side: QTCycleB does not exist yet when
  // QTCycleA names it. The start follows the chain and finds it.
  SvcHandle a = create("QTCycleA", "service", "QTCycleB\0");
  create("QTCycleB", "service", "QTCycleA\0");
  EXPECT_FALSE(start(a));
  EXPECT_EQ(last_error(), ERROR_CIRCULAR_DEPENDENCY);

  // The host's DHCP client is always there and running.
  SvcHandle on_dhcp = create("QTNeedsDhcp", "service", "DHCP\0");
  ASSERT_TRUE(start(on_dhcp)) << last_error();
  wait_for(on_dhcp, SERVICE_RUNNING);
  stop(on_dhcp);
  SvcHandle dhcp = open("Dhcp");
  ASSERT_NE(dhcp, nullptr) << last_error();
  EXPECT_EQ(query(dhcp).current_state, SERVICE_RUNNING);
  EXPECT_FALSE(start(dhcp));
  EXPECT_EQ(last_error(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_FALSE(svc_delete(dhcp));

  SvcHandle off = create("QTOff");
  // Changes only the start type; the service keeps its record but can no longer be started.
  ASSERT_TRUE(svc_change_config(off, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(start(off));
  EXPECT_EQ(last_error(), ERROR_SERVICE_DISABLED);
}

TEST_F(Svc, DeletingARunningServiceMarksItUntilItStops) {
  SvcHandle h = create("QTDel");
  ASSERT_TRUE(start(h)) << last_error();
  wait_for(h, SERVICE_RUNNING);
  EXPECT_FALSE(start(h));
  EXPECT_EQ(last_error(), ERROR_SERVICE_ALREADY_RUNNING);

  ASSERT_TRUE(svc_delete(h)) << last_error();
  DWORD type;
  std::string data;
  // While the service runs, the record stays and carries DeleteFlag 1.
  ASSERT_TRUE(record_value("QTDel", "DeleteFlag", &type, &data));
  EXPECT_EQ(data, dwords({1}));
  EXPECT_FALSE(svc_delete(h));
  EXPECT_EQ(last_error(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // The name stays taken until the stop, even for a create that is valid in itself.
  EXPECT_EQ(svc_create(scm_, "QTDel", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                       SERVICE_ERROR_NORMAL, "C:\\x.exe", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(last_error(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(svc_set_description(h, "x"));
  EXPECT_EQ(last_error(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(query(h).current_state, SERVICE_RUNNING);

  stop(h);
  // The stop completes the deletion, although h is still open.
  EXPECT_FALSE(record_exists("QTDel"));
  // The old handle goes on answering after its record is gone, while opening the name anew fails.
  EXPECT_EQ(query(h).current_state, SERVICE_STOPPED);
  EXPECT_EQ(svc_open(scm_, "QTDel", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(last_error(), ERROR_SERVICE_DOES_NOT_EXIST);

  // A stopped service goes at once; a new one of the name starts afresh.
  SvcHandle again = create("QTDel");
  EXPECT_EQ(query(again).win32_exit_code, ERROR_SERVICE_NEVER_STARTED);
  ASSERT_TRUE(svc_delete(again));
  EXPECT_FALSE(record_exists("QTDel"));
}

TEST_F(Svc, StartFailsWhenTheImageNeverConnectsOrDies) {
  // Has to be set before the start: it makes the hanging image fail after 300 ms.
  set_pipe_timeout(300);
  SvcHandle hang = create("QTHang", "hang");
  EXPECT_FALSE(start(hang));
  EXPECT_EQ(last_error(), ERROR_SERVICE_REQUEST_TIMEOUT);
  service_status_process s = query(hang);
  EXPECT_EQ(s.current_state, SERVICE_STOPPED);
  EXPECT_EQ(s.win32_exit_code, ERROR_SERVICE_REQUEST_TIMEOUT);
  // The failed start removes the service's socket, whose file name is the service name in lower
  // case.
  EXPECT_FALSE(std::filesystem::exists(root() + "/services/qthang.sock"));

  SvcHandle dies = create("QTExit", "exit");
  EXPECT_FALSE(start(dies));
  // Not a time-out: the manager notices that the process has ended.
  EXPECT_EQ(last_error(), ERROR_PROCESS_ABORTED);
  EXPECT_EQ(query(dies).win32_exit_code, ERROR_PROCESS_ABORTED);

  SvcHandle nothing = svc_create(scm_, "QTNoFile", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "\"C:\\Program Files\\none.exe\"",
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(nothing, nullptr);
  handles_.push_back(nothing);
  // The create took the path without looking for the file; its absence shows only at the start.
  EXPECT_FALSE(start(nothing));
  EXPECT_EQ(last_error(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Svc, KernelDriverServiceLoadsWithoutAProcess) {
  SvcHandle h = svc_create(scm_, "QTDrv", "Quillan Test Driver", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "C:\\Windows\\System32\\drivers\\qt.sys",
                           "YX1", nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr) << last_error();
  handles_.push_back(h);
  DWORD type;
  std::string data;
  ASSERT_TRUE(record_value("QTDrv", "Group", &type, &data));
  EXPECT_EQ(data, std::string("YX1\0", 4));
  // With no account given, a driver's record has no ObjectName, while QTRec got "LocalSystem".
  EXPECT_FALSE(record_value("QTDrv", "ObjectName", &type, &data));
  ASSERT_TRUE(start(h)) << last_error();
  service_status_process s = query(h);
  // Read right after the start without a wait, as there is no process that has yet to report.
  EXPECT_EQ(s.current_state, SERVICE_RUNNING);
  EXPECT_EQ(s.process_id, 0u);
  stop(h);
}

TEST_F(Svc, HandlesAllowOnlyTheirRights) {
  SvcHandle h = create("QTAccess");
  SvcHandle query_only = open("QTAccess", SERVICE_QUERY_STATUS);
  ASSERT_NE(query_only, nullptr);
  EXPECT_FALSE(start(query_only));
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(svc_delete(query_only));
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  service_status s{};
  EXPECT_FALSE(svc_control(query_only, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  // Generic rights map as Windows maps them.
  SvcHandle exec = open("QTAccess", GENERIC_EXECUTE);
  ASSERT_NE(exec, nullptr);
  EXPECT_FALSE(svc_query_status(exec, &s));
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);

  // The manager's handle is valid, but not as a service handle.
  EXPECT_FALSE(svc_query_status(scm_, &s));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  // Opened directly, not through the fixture's open, so TearDown does not use it again after it is
  // closed here.
  SvcHandle closed = svc_open(scm_, "QTAccess", SERVICE_QUERY_STATUS);
  ASSERT_TRUE(svc_close(closed));
  EXPECT_FALSE(svc_query_status(closed, &s));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(svc_close(closed));

  // Only the local machine and its one active database can be opened; any other machine or
  // database name has its own error.
  EXPECT_EQ(svc_open_manager("\\\\elsewhere", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(last_error(), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(svc_open_manager(nullptr, "Other", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(last_error(), ERROR_DATABASE_DOES_NOT_EXIST);

  // A user who is not an administrator may look, not start.
  ASSERT_TRUE(qtest::set_user_is_admin(false));
  EXPECT_EQ(svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  SvcHandle user_scm = svc_open_manager(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(user_scm, nullptr);
  // Querying and interrogating are granted to the plain user; SERVICE_START on the same service is
  // refused at the open, before any start is tried.
  SvcHandle look = svc_open(user_scm, "QTAccess", SERVICE_QUERY_STATUS | SERVICE_INTERROGATE);
  EXPECT_NE(look, nullptr);
  EXPECT_EQ(svc_open(user_scm, "QTAccess", SERVICE_START), nullptr);
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  // user_scm was opened with SC_MANAGER_CONNECT alone, which does not include creating services.
  EXPECT_EQ(svc_create(user_scm, "QTNew", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                       SERVICE_ERROR_NORMAL, "C:\\x.exe", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  // These two handles are not in handles_, so the test closes them itself.
  svc_close(look);
  svc_close(user_scm);
  (void)h;
}

}  // namespace
}  // namespace plat
