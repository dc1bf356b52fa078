// qsc run as a separate program against the test service image: what it
// creates (seen through qreg), what it shows of a starting service, the
// controls it sends, and its messages and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/platform/svc/test_image.h"
#include "tests/support/netns.h"
#include "tests/support/state_root.h"

namespace {

const std::string kQsc = std::string(QTEST_BINARY_DIR) + "/tools/qsc/qsc";
const std::string kQreg = std::string(QTEST_BINARY_DIR) + "/tools/qreg/qreg";

class Qsc : public qtest::StateRootTest {
 protected:
  // Administrator rights are granted anew for each test, because creating and stopping services
  // depends on them and a test may switch them off.
  void SetUp() override {
    image_ = qtest::install_test_image(root(), SVC_IMAGE);
    ASSERT_TRUE(qtest::set_user_is_admin(true));
  }

  // Runs qsc with shell-quoted arguments; exit status, output and errors.
  int qsc(const std::string& args, std::string* out = nullptr) {
    // The shell call always fills a local string, so callers may pass no output, and a string they
    // do pass is replaced rather than appended to.
    std::string text;
    int rc = qtest::shell(kQsc + " " + args + " 2>&1", &text);
    if (out) *out = text;
    return rc;
  }

  // The exit status is dropped on purpose of the search: if the value is missing, the returned
  // text is qreg's error message, and the caller's find fails and can print it.
  std::string qreg_value(const std::string& service, const std::string& value) {
    std::string out;
    std::string key = "'HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + service + "'";
    qtest::shell(kQreg + " query " + key + " " + value + " 2>&1", &out);
    return out;
  }

  // Waits (bounded, as a safety net) until qsc query shows the state.
  std::string wait_for(const std::string& service, const std::string& state) {
    std::string out;
    // There is no sleep; each round starts a qsc process, and that paces the loop. After 500
    // rounds the failure is recorded and the last output returned, so the test goes on with text
    // it can still report.
    for (int i = 0; i < 500; ++i) {
      qsc("query " + service, &out);
      if (out.find(state) != std::string::npos) return out;
    }
    ADD_FAILURE() << out;
    return out;
  }

  // The image's path as one shell word, with its mode.
  std::string binpath(const std::string& mode) { return "'" + image_ + " " + mode + "'"; }

  std::string image_;
};

// One service is followed from creation to deletion, and each stage relies on the state left by
// the one before: the controls need it running, and the log comparison needs exactly the controls
// sent so far.
TEST_F(Qsc, CreatesRecordsAndDrivesTheServiceThroughItsLife) {
  std::string out;
  ASSERT_EQ(qsc("create QTDep " + binpath("service"), &out), 0) << out;
  // The slash separates dependencies, so QTDep/Dhcp is stored as a multi-string of two names. This
  // test never creates Dhcp, yet the start below must still succeed.
  ASSERT_EQ(qsc("create QTMain " + binpath("service") +
                    " --display 'Quillan Test' --start auto --depend QTDep/Dhcp --type own-interactive",
                &out),
            0)
      << out;
  EXPECT_EQ(out, "QTMain: created\n");
  // The records, through qreg.
  EXPECT_NE(qreg_value("QTMain", "ImagePath")
                .find("ImagePath    REG_EXPAND_SZ    \"C:\\Program Files\\Quillan Test\\svc image.exe\" service\n"),
            std::string::npos)
      << qreg_value("QTMain", "ImagePath");
  // 0x110 is 0x10 for a service in its own process plus 0x100 for interactive.
  EXPECT_NE(qreg_value("QTMain", "Type").find("Type    REG_DWORD    0x110\n"), std::string::npos)
      << qreg_value("QTMain", "Type");
  EXPECT_NE(qreg_value("QTMain", "Start").find("Start    REG_DWORD    0x2\n"), std::string::npos)
      << qreg_value("QTMain", "Start");
  EXPECT_NE(qreg_value("QTMain", "DependOnService").find("QTDep\\0Dhcp"), std::string::npos)
      << qreg_value("QTMain", "DependOnService");
  EXPECT_NE(qreg_value("QTMain", "DisplayName").find("Quillan Test"), std::string::npos);

  ASSERT_EQ(qsc("start QTMain", &out), 0) << out;
  // The start command may return while the service is still pending, so the running state is
  // polled for.
  out = wait_for("QTMain", "4  RUNNING");
  EXPECT_NE(out.find("TYPE               : 110  WIN32_OWN_PROCESS (interactive)"), std::string::npos) << out;
  // The mask adds up as 0x1 stop, 0x2 pause and continue, 0x4 shutdown, 0x40 power events and 0x80
  // session changes: 0xc7.
  EXPECT_NE(out.find("CONTROLS_ACCEPTED  : 0xc7  STOP PAUSE_CONTINUE SHUTDOWN POWEREVENT SESSIONCHANGE"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("PID                : 0\n"), std::string::npos) << out;
  // QTDep was never started by name; it runs only because QTMain depends on it.
  wait_for("QTDep", "4  RUNNING");

  // Controls, with the handler's log as the witness.
  struct Case {
    const char* args;
    int rc;
    const char* shown;
  };
  // The order counts: pause must come before continue, which brings the state back to RUNNING.
  // Power events are accepted as a short word, a PBT_ name or a number. Control 201 reaches the
  // handler, whose error 1234 is passed back, while 6 is refused with 1052 without reaching it.
  const Case cases[] = {
      {"power suspend", 0, "4  RUNNING"},
      {"power PBT_APMRESUMESUSPEND", 0, "4  RUNNING"},
      {"power 10", 0, "4  RUNNING"},
      {"pause", 0, "7  PAUSED"},
      {"continue", 0, "4  RUNNING"},
      {"interrogate", 0, "4  RUNNING"},
      {"shutdown", 0, "4  RUNNING"},
      {"200", 0, "4  RUNNING"},
      {"201", 1, "qsc: cannot send control 201 to QTMain: Error (1234)"},
      {"6", 1, "The requested control is not valid for this service. (1052)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qsc(std::string("control QTMain ") + c.args, &out), c.rc) << c.args << ": " << out;
    EXPECT_NE(out.find(c.shown), std::string::npos) << c.args << ": " << out;
  }
  // Each line holds the control and its event type: suspend arrives as 13 with 4, resume as 13
  // with 7. Control 6 leaves no line, which shows that the handler never saw it.
  EXPECT_EQ(qtest::read_file(root() + "/QTMain.log"),
            "control 13 4 \ncontrol 13 7 \ncontrol 13 10 \ncontrol 2 0 \ncontrol 3 0 \ncontrol 4 0 \n"
            "control 5 0 \ncontrol 200 0 \ncontrol 201 0 \n");

  // A user who is not an administrator may interrogate, not stop.
  ASSERT_TRUE(qtest::set_user_is_admin(false));
  EXPECT_EQ(qsc("control QTMain interrogate", &out), 0) << out;
  // Searching for the line together with the preceding 201 tells this interrogate from the earlier
  // one in the same log.
  EXPECT_NE(qtest::read_file(root() + "/QTMain.log").find("control 201 0 \ncontrol 4 0 \n"), std::string::npos);
  EXPECT_EQ(qsc("control QTMain stop", &out), 1);
  // The two refusals come at different points: control opens the service and fails when sending,
  // whereas the stop command below already fails to open it.
  EXPECT_EQ(out, "qsc: cannot send control 1 to QTMain: Access is denied. (5)\n");
  EXPECT_EQ(qsc("stop QTMain", &out), 1);
  EXPECT_EQ(out, "qsc: cannot open service QTMain: Access is denied. (5)\n");
  // The stops and the delete that follow need the administrator's rights back.
  ASSERT_TRUE(qtest::set_user_is_admin(true));

  // Error 1051 says that running services depend on this one, so QTMain has to be stopped before
  // QTDep.
  EXPECT_EQ(qsc("stop QTDep", &out), 1);
  EXPECT_NE(out.find("(1051)"), std::string::npos) << out;
  ASSERT_EQ(qsc("stop QTMain", &out), 0) << out;
  // No polling here: the stop command's own output must already show the final state.
  EXPECT_NE(out.find("1  STOPPED"), std::string::npos) << out;
  EXPECT_NE(out.find("PID                : 0\n"), std::string::npos) << out;
  ASSERT_EQ(qsc("stop QTDep", &out), 0) << out;

  EXPECT_EQ(qsc("delete QTMain", &out), 0);
  EXPECT_EQ(out, "QTMain: deleted\n");
  EXPECT_EQ(qsc("query QTMain", &out), 1);
  EXPECT_EQ(out,
            "qsc: cannot open service QTMain: The specified service does not exist as an installed service. (1060)\n");
}

// The service is held at each step between reached() and go(), so every query sees a settled
// checkpoint instead of racing with the start.
TEST_F(Qsc, QueryShowsAStartingServiceStepByStep) {
  std::string out;
  ASSERT_EQ(qsc("create QTSteps " + binpath("service"), &out), 0) << out;
  qtest::ServiceSteps steps("QTSteps");
  // The words after the name are passed on to the service. The 7 comes back at the end as its
  // service-specific exit code.
  ASSERT_EQ(qsc("start QTSteps steps fail=7", &out), 0) << out;
  ASSERT_TRUE(steps.reached());
  qsc("query QTSteps", &out);
  EXPECT_NE(out.find("STATE              : 2  START_PENDING"), std::string::npos) << out;
  EXPECT_NE(out.find("CHECKPOINT         : 0x1\n"), std::string::npos) << out;
  // 0xbb8 is 3000, a hint in milliseconds.
  EXPECT_NE(out.find("WAIT_HINT          : 0xbb8\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CONTROLS_ACCEPTED  : 0x0  (none)"), std::string::npos) << out;
  // Nothing but a running service takes controls.
  EXPECT_EQ(qsc("control QTSteps interrogate", &out), 1);
  EXPECT_NE(out.find("The service cannot accept control messages at this time. (1061)"), std::string::npos) << out;
  steps.go();
  ASSERT_TRUE(steps.reached());
  qsc("query QTSteps", &out);
  EXPECT_NE(out.find("CHECKPOINT         : 0x2\n"), std::string::npos) << out;
  steps.go();
  out = wait_for("QTSteps", "1  STOPPED");
  // Code 1066 only says that the real reason is in the service's own exit code, so both fields are
  // checked.
  EXPECT_NE(out.find("WIN32_EXIT_CODE    : 1066  (0x42a)  The service has returned a service-specific error code."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("SERVICE_EXIT_CODE  : 7  (0x7)"), std::string::npos) << out;
}

TEST_F(Qsc, ErrorsSayWhatFailedAndWhy) {
  std::string out;
  ASSERT_EQ(qsc("create QTOnce " + binpath("exit"), &out), 0) << out;
  struct Case {
    const char* args;
    int rc;
    const char* message;
  };
  // Usage errors give 2, and failures reported by the service manager give 1. Unquoted, C:\\x.exe
  // loses one backslash to the shell. The name qtonce collides with QTOnce because case is
  // ignored, though the message repeats it as typed. The failed start comes before the stop, which
  // shows that it leaves the service stopped.
  const Case cases[] = {
      {"", 2, "usage: qsc create"},
      {"frobnicate QTOnce", 2, "usage: qsc create"},
      {"create QTOnce", 2, "usage: qsc create"},
      {"create QTTwo C:\\\\x.exe --start sometimes", 2, "usage: qsc create"},
      {"control QTOnce sideways", 2, "usage: qsc create"},
      {"control QTOnce power", 2, "usage: qsc create"},
      {"create qtonce C:\\\\x.exe", 1,
       "qsc: cannot create service qtonce: The specified service already exists. (1073)"},
      {"create 'a\\b' C:\\\\x.exe", 1, "qsc: cannot create service a\\b: The filename, directory name, or volume label "
                                      "syntax is incorrect. (123)"},
      {"start QTNone", 1, "qsc: cannot open service QTNone: The specified service does not exist as an installed "
                          "service. (1060)"},
      {"start QTOnce", 1, "qsc: cannot start QTOnce: The process terminated unexpectedly. (1067)"},
      {"stop QTOnce", 1, "qsc: cannot stop QTOnce: The service has not been started. (1062)"},
      {"control QTOnce interrogate", 1, "The service has not been started. (1062)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qsc(c.args, &out), c.rc) << c.args << ": " << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
  }
  // A failed start must not block deletion, and the second attempt shows that the record is really
  // gone.
  EXPECT_EQ(qsc("delete QTOnce", &out), 0) << out;
  EXPECT_EQ(qsc("delete QTOnce", &out), 1);
  EXPECT_NE(out.find("(1060)"), std::string::npos) << out;
}

}  // namespace
